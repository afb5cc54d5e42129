/*
 * Gives tests scoped resources, child processes under a time limit, and access to build files and
 * logs. The scope classes acquire in their constructors and undo it in their destructors, so a
 * test that leaves early still cleans up. Child and Program keep a pid and a status that stays
 * negative until the process is reaped; both wait through ReapWithin, which kills a process that
 * overruns its limit. The list of functions for the end of the run is state shared by the whole
 * process: AtEndOfRun fills it under a mutex and tesmora_testkit_end_of_run empties it.
 */
#include "TestKit.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "Process.h"

namespace tk {
namespace {

// Folds a waitpid status into one number: exit(3) gives 3, death by SIGKILL (9) gives 137. An
// ended process never yields a negative number, so Child and Program can read status_ < 0 as not
// reaped yet.
int ExitStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Blocks without a limit, so callers send SIGKILL first. A signal that interrupts the wait only
// restarts it; any other error gives -1.
int Reap(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return ExitStatus(status);
}

// Reaps pid within the bound; one that has not ended by then is killed (and
// said so), so that a hung child fails its test instead of hanging it.
int ReapWithin(pid_t pid, int timeoutMs) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int status = 0;
    const pid_t got = waitpid(pid, &status, WNOHANG);
    if (got == pid) return ExitStatus(status);
    if (got < 0 && errno != EINTR) return -1;
    // The clock is read after waitpid, so even a limit of 0 ms collects a child that has already
    // ended.
    if (std::chrono::steady_clock::now() >= until) break;
    usleep(2000);
  }
  std::fprintf(stderr, "testkit: process %d did not end within %d ms: killed\n", static_cast<int>(pid), timeoutMs);
  // The pid is still unreaped here and so cannot belong to another process. If the child ended
  // just before the kill, Reap still returns its real exit code.
  kill(pid, SIGKILL);
  return Reap(pid);
}

// In process 4711 the first call gives "tst4711_0_". The closing underscore matters: without it
// the prefix ending in 1 would also match the objects of scope 10.
std::string NextShmPrefix() {
  static std::atomic<int> counter{0};
  return "tst" + std::to_string(getpid()) + "_" + std::to_string(counter.fetch_add(1)) + "_";
}

}  // namespace

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/tesmora-XXXXXX";
  // mkdtemp replaces the X's in place, so templ holds the real name afterwards.
  if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

EnvGuard::EnvGuard(const char* name, const char* value) : name_(name) {
  // The old value is copied before setenv, which may invalidate the pointer getenv returned. had_
  // tells a variable that was set but empty from one that was unset.
  if (const char* old = std::getenv(name)) {
    had_ = true;
    old_ = old;
  }
  if (value) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
}

EnvGuard::~EnvGuard() {
  if (had_) {
    setenv(name_.c_str(), old_.c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

// prefix_ must stay declared before env_, as env_ is initialized from it.
ShmScope::ShmScope() : prefix_(NextShmPrefix()), env_("TESMORA_SHM_PREFIX", prefix_.c_str()) {}

ShmScope::~ShmScope() {
  for (const std::string& name : Objects()) shm_unlink(("/" + prefix_ + name).c_str());
}

std::vector<std::string> ShmScope::Objects() const {
  std::vector<std::string> names;
  DIR* dir = opendir("/dev/shm");
  if (!dir) return names;
  while (dirent* e = readdir(dir)) {
    if (std::strncmp(e->d_name, prefix_.c_str(), prefix_.size()) == 0) names.emplace_back(e->d_name + prefix_.size());
  }
  closedir(dir);
  return names;
}

// The child leaves through _exit, so it runs none of the exit handlers and static destructors it
// inherited from the test program. Stdio buffers are not flushed either: fn must flush what it
// prints.
Child::Child(const std::function<int()>& fn) {
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    int code = 99;
    try {
      code = fn();
    } catch (...) {
      code = 99;
    }
    _exit(code);
  }
}

Child::~Child() {
  if (pid_ > 0 && status_ < 0) {
    kill(pid_, SIGKILL);
    Reap(pid_);
  }
}

int Child::Wait(int timeoutMs) {
  if (status_ < 0 && pid_ > 0) status_ = ReapWithin(pid_, timeoutMs);
  return status_;
}

void Child::Kill(int sig) {
  // Signals only while the child is unreaped, since afterwards the pid may belong to another
  // process. The result still has to be collected by Wait or the destructor.
  if (pid_ > 0 && status_ < 0) kill(pid_, sig);
}

int RunInChild(const std::function<int()>& fn) {
  Child child(fn);
  return child.Wait();
}

std::unique_ptr<Child> ChildStartedAfter(pid_t pid) {
  const uint64_t first = ts::ProcessStartTicks(static_cast<uint32_t>(pid));
  if (first == 0) return nullptr;
  std::unique_ptr<Child> later;
  const bool found = WaitFor([&] {
    // Each round forks the new child before the assignment destroys the previous one, which kills
    // and reaps it. With first at tick 500, a child of tick 500 is dropped and one of tick 501 is
    // kept.
    later = std::make_unique<Child>([] {
      pause();
      return 0;
    });
    uint64_t start = 0;
    WaitFor([&] { return (start = ts::ProcessStartTicks(static_cast<uint32_t>(later->pid()))) != 0; });
    return start > first;
  });
  return found ? std::move(later) : nullptr;
}

Program::Program(const std::vector<std::string>& argv) {
  int in[2], out[2];
  // Close-on-exec keeps these ends out of programs started later; a stray copy of the write end
  // would keep this program's input from ever ending. The dup2 copies on 0 and 1 survive the exec.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    execv(args[0], args.data());
    _exit(127);
  }
  // The parent drops the child's ends; if it kept out[1] open, ReadLine would never see the end of
  // the output.
  close(in[0]);
  close(out[1]);
  in_ = in[1];
  out_ = out[0];
}

Program::~Program() {
  if (in_ >= 0) close(in_);
  if (out_ >= 0) close(out_);
  if (pid_ > 0 && status_ < 0) {
    kill(pid_, SIGKILL);
    Reap(pid_);
  }
}

bool Program::WriteLine(const std::string& line) {
  std::string text = line + "\n";
  return in_ >= 0 && write(in_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// Bytes after the newline wait in buffered_ for the next call: reading "a\nbc" returns "a" and
// keeps "bc". Buffered lines are served before the clock is checked, so they come even with a
// limit of 0. An unfinished last line is not returned.
bool Program::ReadLine(std::string* line, int timeoutMs) {
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    size_t nl = buffered_.find('\n');
    if (nl != std::string::npos) {
      *line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return true;
    }
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The nanosecond part may be negative and still sums correctly: from 1.9 s to 2.1 s is 1000 -
    // 800 = 200 ms.
    long spent = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    if (spent >= timeoutMs || out_ < 0) return false;
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeoutMs - spent)) <= 0) continue;
    char buf[4096];
    ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
    buffered_.append(buf, static_cast<size_t>(n));
  }
}

void Program::CloseInput() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

int Program::Wait(int timeoutMs) {
  // A program that reads its input to the end finishes only once this pipe closes. Its output is
  // not read here, so callers expecting more than a pipe holds should read it first.
  CloseInput();
  if (status_ < 0 && pid_ > 0) status_ = ReapWithin(pid_, timeoutMs);
  return status_;
}

// MAP_SHARED lets the parent see what forked children write, provided the mapping was made before
// the fork. FreeSharedScratch needs the same size.
void* SharedScratch(size_t size) {
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::runtime_error("mmap failed");
  return p;
}

void FreeSharedScratch(void* p, size_t size) { munmap(p, size); }

bool WaitFor(const std::function<bool()>& pred, int timeoutMs) {
  // The time limit counts what the checks take too: a check that runs a
  // program must not stretch it many times over.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // Checked before the clock, so pred runs at least once and a success that comes late still
    // counts.
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    usleep(5000);
  }
}

namespace {

const char kBuildHint[] =
    ": run the test under CTest or scripts/test-whole, or set TESMORA_BUILD_DIR to the build folder";

}  // namespace

std::string BuildDir() {
  const char* dir = std::getenv("TESMORA_BUILD_DIR");
  if (dir && *dir) return dir;
  if (access("CMakeCache.txt", F_OK) != 0)
    throw std::runtime_error("TESMORA_BUILD_DIR is not set and the current folder is no build folder" +
                             std::string(kBuildHint));
  return ".";
}

std::string BuildFile(const std::string& path) {
  const std::string file = BuildDir() + "/" + path;
  if (access(file.c_str(), F_OK) != 0) throw std::runtime_error("no " + file + kBuildHint + " (and build it)");
  return file;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  // Flushing before the test brings out write errors that buffering would hide until the stream
  // closes.
  return static_cast<bool>(out.flush());
}

std::string TailOf(const std::string& text, size_t n) {
  return text.size() > n ? text.substr(text.size() - n) : text;
}

std::string KeepFiles(const std::string& what, const std::vector<std::string>& files) {
  static std::atomic<int> counter{0};
  std::string base;
  if (const char* build = std::getenv("TESMORA_BUILD_DIR"); build && *build) {
    base = std::string(build) + "/Testing/kept";
  } else {
    const char* keep = std::getenv("TESMORA_TEST_KEEP_DIR");
    base = std::string(keep && *keep ? keep : "/tmp") + "/tesmora-kept";
  }
  std::error_code ec;
  std::filesystem::create_directories(base, ec);
  // For example "pg-4711-0". Pids recur between runs, so an older folder of that name is removed
  // first.
  const std::string dir = base + "/" + what + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
  std::filesystem::remove_all(dir, ec);
  if (!std::filesystem::create_directory(dir, ec)) return "";
  for (const std::string& f : files) {
    if (access(f.c_str(), R_OK) != 0) continue;
    // Files are stored by their last path component, so of two with the same name the later one
    // wins. A failed copy is passed over and the rest are still tried.
    std::filesystem::copy_file(f, dir + "/" + std::filesystem::path(f).filename().string(),
                               std::filesystem::copy_options::overwrite_existing, ec);
  }
  return dir;
}

pid_t StartWatcher(const std::string& script, int* fd) {
  *fd = -1;
  int fds[2];
  // The watcher also inherits the write end, and close-on-exec drops it at execl. Otherwise the
  // shell would hold its own input open and never see it end.
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    // In its own session the watcher is spared a Ctrl-C meant for the test program's process
    // group.
    setsid();
    dup2(fds[0], 0);  // dup2 clears close-on-exec
    // It holds no output of the test program's (CTest waits for that).
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, 1);
      dup2(null, 2);
    }
    setenv("TESMORA_TEST_DB", "1", 1);
    execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[0]);
  if (pid < 0) {
    close(fds[1]);
    return -1;
  }
  *fd = fds[1];
  return pid;
}

namespace {
std::mutex gEndLock;
std::vector<std::function<void()>> gAtEnd;
}  // namespace

void AtEndOfRun(std::function<void()> fn) {
  std::lock_guard<std::mutex> g(gEndLock);
  gAtEnd.push_back(std::move(fn));
}

// env replaces itself with the program, so the pid of the started process remains that of the
// program.
std::vector<std::string> AsDbProcess(const std::vector<std::string>& argv) {
  std::vector<std::string> v = {"/usr/bin/env", "TESMORA_TEST_DB=1"};
  v.insert(v.end(), argv.begin(), argv.end());
  return v;
}

pid_t SpawnLogged(const std::vector<std::string>& argv, const std::string& log, bool ownSession) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    if (ownSession) setsid();
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    const int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, 0);
    execvp(args[0], args.data());
    // A failed exec appears as exit code 127 from the child; SpawnLogged returns -1 only when fork
    // fails.
    _exit(127);
  }
  return pid;
}

// Waits without a time limit, and gives -1 for a program killed by a signal, unlike ExitStatus.
int RunLogged(const std::vector<std::string>& argv, const std::string& log) {
  const pid_t pid = SpawnLogged(argv, log);
  if (pid < 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace tk

// Called by the test programs' main (testkit/main) when it ends.
extern "C" void tesmora_testkit_end_of_run() {
  std::vector<std::function<void()>> fns;
  {
    std::lock_guard<std::mutex> g(tk::gEndLock);
    // The functions are taken out under the lock and run without it, so one that calls AtEndOfRun
    // does not deadlock. What it adds is not run by this call.
    fns.swap(tk::gAtEnd);
  }
  for (auto it = fns.rbegin(); it != fns.rend(); ++it) (*it)();
}
