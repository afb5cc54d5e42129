/*
 * Answers questions about processes and threads from /proc and starts programs in a session of
 * their own. The queries share a few helpers that read a whole /proc file and pick out a field; a
 * process that is gone or can't be read yields false, 0, -1 or an empty result. SpawnDetached
 * opens the child's files in the parent, forks, puts them in place in the child and runs the
 * program, while a pipe carries the pid and an exec error back. The caller's own pid and tid come
 * from a per-thread cache that a fork invalidates.
 */
#include "Process.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ts {
namespace {

// Raised in each forked child, so that ids cached before the fork no longer match.
std::atomic<uint32_t> g_forkGeneration{0};

void OnForkChild() { g_forkGeneration.fetch_add(1); }

struct IdCache {
  uint32_t generation = ~0u;
  uint32_t pid = 0;
  uint32_t tid = 0;
};

const IdCache& Ids() {
  // The handler is registered before the first cache is filled, so no cached ids can miss a fork.
  // The starting generation ~0u differs from 0 and forces the first fill.
  static const int registered = pthread_atfork(nullptr, nullptr, OnForkChild);
  (void)registered;
  thread_local IdCache cache;
  uint32_t gen = g_forkGeneration.load(std::memory_order_relaxed);
  if (cache.generation != gen) {
    cache.pid = static_cast<uint32_t>(getpid());
    cache.tid = static_cast<uint32_t>(syscall(SYS_gettid));
    cache.generation = gen;
  }
  return cache;
}

bool ReadSmallFile(const char* path, std::string* out) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out->clear();
  char buf[4096];
  for (;;) {
    // Read to the end in pieces, since /proc files report no useful size beforehand.
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out->append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return true;
}

// Fields of /proc/<pid>/stat after the command name: [0] state, [19] start time.
bool StatFields(uint32_t pid, char* state, uint64_t* startTicks) {
  if (pid == 0) return false;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%u/stat", pid);
  std::string text;
  if (!ReadSmallFile(path, &text)) return false;
  // The command name may itself hold spaces and brackets, as in "42 (a) b) S 1"; only the last ')'
  // ends it, and two characters further stands the state.
  size_t close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return false;
  const char* p = text.c_str() + close + 2;
  if (state) *state = *p;
  // Nineteen blanks lie between the state and the start time, which counts clock ticks since boot.
  for (int field = 0; field < 19; ++field) {
    p = std::strchr(p, ' ');
    if (!p) return false;
    ++p;
  }
  if (startTicks) *startTicks = std::strtoull(p, nullptr, 10);
  return true;
}

int64_t BootTime() {
  static const int64_t boot = [] {
    std::string text;
    if (!ReadSmallFile("/proc/stat", &text)) return int64_t{0};
    size_t at = text.find("\nbtime ");
    return at == std::string::npos ? int64_t{0} : static_cast<int64_t>(std::strtoll(text.c_str() + at + 7, nullptr, 10));
  }();
  return boot;
}

// Value of a "Key:" line of /proc/<pid>/status, with its first number.
bool StatusNumber(uint32_t pid, const char* key, uint64_t* value) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%u/status", pid);
  std::string text;
  if (!ReadSmallFile(path, &text)) return false;
  // The leading line break and the colon make the key match a whole line label, not part of
  // another.
  std::string needle = std::string("\n") + key + ":";
  size_t at = text.find(needle);
  if (at == std::string::npos) return false;
  *value = std::strtoull(text.c_str() + at + needle.size(), nullptr, 10);
  return true;
}

// Handlers vanish at exec, but ignored signals and the blocked mask are inherited, so the new
// program would start with the caller's settings.
void ResetSignalsForExec() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s) {
    if (s != SIGKILL && s != SIGSTOP) sigaction(s, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

bool WriteAll(int fd, const void* data, size_t len) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    ssize_t n = write(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// Reads exactly len bytes; false on end of file.
bool ReadAll(int fd, void* data, size_t len) {
  char* p = static_cast<char*>(data);
  while (len > 0) {
    ssize_t n = read(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// A program killed by a signal gives 128 plus its number, as shells do: SIGKILL (9) gives 137. -1
// means that no exit status was to be had.
int WaitExit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

uint32_t CurrentProcessId() { return Ids().pid; }
uint32_t CurrentThreadId() { return Ids().tid; }

uint64_t ProcessStartTicks(uint32_t pid) {
  uint64_t ticks = 0;
  return StatFields(pid, nullptr, &ticks) ? ticks : 0;
}

int64_t ProcessStartTime(uint32_t pid) {
  uint64_t ticks = 0;
  if (!StatFields(pid, nullptr, &ticks)) return 0;
  long hz = sysconf(_SC_CLK_TCK);
  // With 100 ticks a second, a start at tick 12345 counts as 123 whole seconds after boot.
  return BootTime() + static_cast<int64_t>(ticks / static_cast<uint64_t>(hz > 0 ? hz : 100));
}

bool ProcessAlive(uint32_t pid) {
  // A larger number would turn negative as a pid_t, and kill takes those for process groups.
  if (pid == 0 || pid > 0x7fffffffu) return false;
  // Signal 0 only tests; EPERM still proves that the process exists. A zombie passes this test
  // too, so the state is read next.
  if (kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  char state = 0;
  if (!StatFields(pid, &state, nullptr)) return false;
  return state != 'Z' && state != 'X' && state != 'x';
}

bool ProcessAlive(uint32_t pid, uint64_t startTicks) {
  if (!ProcessAlive(pid)) return false;
  // Pids are reused, so the start time tells the process meant from a later one with its number; 0
  // skips that check.
  return startTicks == 0 || ProcessStartTicks(pid) == startTicks;
}

bool ThreadAlive(uint32_t pid, uint32_t tid) {
  if (pid == 0 || tid == 0 || pid > 0x7fffffffu || tid > 0x7fffffffu) return false;
  char path[80];
  std::snprintf(path, sizeof path, "/proc/%u/task/%u/stat", pid, tid);
  std::string text;
  if (!ReadSmallFile(path, &text)) return false;
  size_t close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return false;
  const char state = text[close + 2];
  return state != 'Z' && state != 'X' && state != 'x';
}

std::vector<uint32_t> ListProcesses() {
  std::vector<uint32_t> pids;
  DIR* dir = opendir("/proc");
  if (!dir) return pids;
  while (dirent* e = readdir(dir)) {
    char* end = nullptr;
    unsigned long v = std::strtoul(e->d_name, &end, 10);
    // Takes purely numeric names: "1234" passes, "self" and "12a" don't.
    if (end != e->d_name && *end == '\0' && v > 0) pids.push_back(static_cast<uint32_t>(v));
  }
  closedir(dir);
  std::sort(pids.begin(), pids.end());
  return pids;
}

bool ProcessMemory(uint32_t pid, uint64_t* workingSet, uint64_t* peakWorkingSet) {
  uint64_t rss = 0, hwm = 0;
  // Kernel threads have no such lines and give false.
  if (!StatusNumber(pid, "VmRSS", &rss) || !StatusNumber(pid, "VmHWM", &hwm)) return false;
  if (workingSet) *workingSet = rss * 1024;  // the figures are in kB
  if (peakWorkingSet) *peakWorkingSet = hwm * 1024;
  return true;
}

int ProcessHandleCount(uint32_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%u/fd", pid);
  DIR* dir = opendir(path);
  if (!dir) return -1;
  int n = 0;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(dir);
  return pid == CurrentProcessId() ? n - 1 : n;  // our own listing holds one more
}

bool ProcessUserName(uint32_t pid, std::string* name) {
  uint64_t uid = 0;
  if (pid == 0 || !StatusNumber(pid, "Uid", &uid)) return false;
  passwd pw{};
  passwd* found = nullptr;
  // The strings of pw point into this buffer, so the name is copied out before it goes.
  std::vector<char> buf(16384);
  if (getpwuid_r(static_cast<uid_t>(uid), &pw, buf.data(), buf.size(), &found) != 0 || !found) return false;
  *name = found->pw_name;
  return true;
}

std::string ProcessExePath(uint32_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%u/exe", pid);
  char target[4096];
  ssize_t n = readlink(path, target, sizeof target - 1);
  if (n <= 0) return {};
  return std::string(target, static_cast<size_t>(n));
}

// Runs in the parent, so a file that can't be opened is reported through errno before any fork. An
// empty path opens nothing for that stream.
bool PrepareChildIo(const ChildIo& io, ChildFds* fds) {
  *fds = ChildFds{};
  fds->closeRest = io.closeRest;
  if (!io.in.empty() && (fds->in = open(io.in.c_str(), O_RDONLY | O_CLOEXEC)) < 0) return false;
  if (!io.out.empty() &&
      (fds->out = open(io.out.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0660)) < 0) {
    // Closing the input file may change errno, which the caller reads.
    const int err = errno;
    ReleaseChildIo(fds);
    errno = err;
    return false;
  }
  return true;
}

void ReleaseChildIo(ChildFds* fds) {
  if (fds->in >= 0) close(fds->in);
  if (fds->out >= 0) close(fds->out);
  fds->in = fds->out = -1;
}

bool ApplyChildIo(const ChildFds& fds) {
  // The copies stay open across exec, the originals close there; a file
  // opened right at its place (ours was closed) only loses its close-on-exec.
  auto place = [](int from, int to) {
    return from == to ? fcntl(to, F_SETFD, 0) == 0 : dup2(from, to) == to;
  };
  if (fds.in >= 0 && !place(fds.in, 0)) return false;
  if (fds.out >= 0 && (!place(fds.out, 1) || !place(fds.out, 2))) return false;
  if (!fds.closeRest) return true;
  // Every descriptor above the standard ones closes on exec: those still
  // needed until then (a report pipe) keep working.
#ifdef SYS_close_range
  constexpr unsigned kCloseRangeCloexec = 1u << 2;
  // Fails where the kernel lacks the call or the flag; the loop below then marks the descriptors
  // one by one.
  if (syscall(SYS_close_range, 3u, ~0u, kCloseRangeCloexec) == 0) return true;
#endif
  rlimit lim{};
  const rlim_t top = getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY ? lim.rlim_cur : 65536;
  for (rlim_t fd = 3; fd < top; ++fd) {
    const int flags = fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  }
  return true;
}

// With wait, the first child becomes the program itself, so its exit code can be collected.
// Without it, a middle process forks the program and exits, so the program isn't the caller's
// child and leaves it no zombie.
SpawnResult SpawnDetached(const std::vector<std::string>& argv, bool wait, const ChildIo& io) {
  SpawnResult r;
  if (argv.empty() || argv[0].empty()) {
    r.error = EINVAL;
    return r;
  }
  ChildFds fds;
  if (!PrepareChildIo(io, &fds)) {
    r.error = errno;
    return r;
  }
  // Everything the children use is prepared here: after fork only
  // async-signal-safe calls are made.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int report[2];  // the started program's pid, then errno if exec failed
  if (pipe2(report, O_CLOEXEC) != 0) {
    r.error = errno;
    ReleaseChildIo(&fds);
    return r;
  }
  pid_t first = fork();
  if (first < 0) {
    r.error = errno;
    close(report[0]);
    close(report[1]);
    ReleaseChildIo(&fds);
    return r;
  }
  if (first == 0) {
    close(report[0]);
    setsid();
    // Leaving without a word on the pipe makes the parent report ECHILD.
    if (!ApplyChildIo(fds)) _exit(127);
    pid_t prog = wait ? 0 : fork();
    if (prog < 0) _exit(127);
    if (prog > 0) {  // the middle process: says who was started and leaves
      uint32_t id = static_cast<uint32_t>(prog);
      WriteAll(report[1], &id, sizeof id);
      _exit(0);
    }
    if (wait) {
      uint32_t id = static_cast<uint32_t>(getpid());
      WriteAll(report[1], &id, sizeof id);
    }
    ResetSignalsForExec();
    execv(args[0], args.data());
    int err = errno;
    WriteAll(report[1], &err, sizeof err);
    _exit(127);
  }
  // With its own write end open, the parent would never see end of file below.
  close(report[1]);
  ReleaseChildIo(&fds);
  uint32_t id = 0;
  int execError = 0;
  bool gotId = ReadAll(report[0], &id, sizeof id);
  // A successful exec closes the pipe's write end, so end of file here means that the program was
  // started.
  bool failed = gotId && ReadAll(report[0], &execError, sizeof execError);
  close(report[0]);
  // Collects the middle process, which exits as soon as it has reported.
  if (!wait) WaitExit(first);
  if (!gotId) {
    r.error = ECHILD;
    if (wait) WaitExit(first);
    return r;
  }
  r.pid = id;
  if (failed) {
    r.error = execError;
    if (wait) WaitExit(first);
    return r;
  }
  r.started = true;
  if (wait) r.exitCode = WaitExit(first);
  return r;
}

}  // namespace ts
