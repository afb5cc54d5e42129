// The main of every test program. The program runs in an installation of its
// own whatever the environment names: HOME, the settings store (whose data
// path, pattern, archive and web folders lie beside it), the temporary
// folder (TMPDIR) and the shared-name prefix are set to a fresh temporary
// folder before any test runs, the plug-in folder of an installation is
// forgotten, and the folder and the shared objects of the prefix are removed
// at the end. Fixtures that need an installation of their own still make one
// inside.
//
// A watcher process ends what the program leaves when it dies, killed
// (SIGKILL, CTest's time limit) or not: every process that carries the
// program's mark in its environment (servers, command-line hosts, forked
// children and the database servers of the test kit, which it lets their
// own watchers stop first), the folder and the shared objects.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../Installation.h"

// The test kit's end of a run (its database servers stop), when the
// program links it.
extern "C" __attribute__((weak)) void tesmora_testkit_end_of_run();

namespace {

[[noreturn]] void Fail(const char* what, const std::string& path) {
  std::fprintf(stderr, "test main: %s %s: %s\n", what, path.c_str(), std::strerror(errno));
  std::exit(2);
}

constexpr char kRunMark[] = "TESMORA_TEST_RUN";
constexpr char kOuterMarks[] = "TESMORA_TEST_OUTER_RUNS";
// Set (to the pid) when the program starts itself again with its marks.
constexpr char kAgain[] = "TESMORA_TEST_AGAIN";

struct Installation {
  std::string folder;
  std::string prefix;
};

Installation Install() {
  // Plug-ins come from the build, and a set-up is never a repeated one.
  unsetenv("TESMORA_PLUGINS");
  unsetenv("TESMORA_SETUP_AGAIN");
  const char* tmp = std::getenv("TMPDIR");
  std::string folder = std::string(tmp && *tmp ? tmp : "/tmp") + "/tesmora-test-XXXXXX";
  if (!mkdtemp(folder.data())) Fail("can't make", folder);
  const std::string home = folder + "/home", data = folder + "/data", registry = folder + "/registry.ini",
                    temp = folder + "/tmp";
  for (const std::string& dir : {home, data, temp})
    if (mkdir(dir.c_str(), 0700) != 0) Fail("can't make", dir);
  // Database servers of the test kit run under their own account in
  // folders under TMPDIR: they pass through, without reading.
  chmod(folder.c_str(), 0711);
  chmod(temp.c_str(), 0711);
  {
    std::ofstream reg(registry);
    reg << tk::InstallationStore(data);
    if (!reg.good()) Fail("can't write", registry);
  }
  chmod(registry.c_str(), 0600);
  const std::string prefix = "tsm" + std::to_string(getpid()) + "_";
  // The mark of this program's processes; a program started inside another
  // test program keeps the outer marks too.
  std::string outer;
  if (const char* run = std::getenv(kRunMark)) outer = run;
  if (const char* more = std::getenv(kOuterMarks); more && *more) outer += std::string(":") + more;
  if (!outer.empty()) setenv(kOuterMarks, outer.c_str(), 1);
  setenv(kRunMark, folder.c_str(), 1);
  // The original temporary folder: where kept logs of a failed test go
  // when there is no build folder.
  if (!std::getenv("TESMORA_TEST_KEEP_DIR")) setenv("TESMORA_TEST_KEEP_DIR", tmp && *tmp ? tmp : "/tmp", 1);
  setenv("TMPDIR", temp.c_str(), 1);
  setenv("HOME", home.c_str(), 1);
  setenv("TESMORA_REGISTRY", registry.c_str(), 1);
  setenv("TESMORA_SHM_PREFIX", prefix.c_str(), 1);
  return {folder, prefix};
}

// Shared objects of the program: its own prefix and the test kit's
// per-test prefixes (TestKit.cpp), both made of its pid.
void Remove(const Installation& in, pid_t program) {
  std::error_code ec;
  std::filesystem::remove_all(in.folder, ec);
  const std::string scoped = "tst" + std::to_string(program) + "_";
  for (const auto& e : std::filesystem::directory_iterator("/dev/shm", ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(in.prefix, 0) == 0 || name.rfind(scoped, 0) == 0) std::filesystem::remove(e.path(), ec);
  }
}

// The processes whose environment carries the mark of the folder (as the
// program's own or an outer mark), but this one; in *db those that are the
// test kit's database servers or their watchers.
std::vector<pid_t> Marked(const std::string& folder, std::vector<pid_t>* db) {
  std::vector<pid_t> found;
  const std::string own = std::string(kRunMark) + "=" + folder, outer = std::string(kOuterMarks) + "=";
  DIR* proc = opendir("/proc");
  if (!proc) return found;
  while (dirent* e = readdir(proc)) {
    const pid_t pid = std::atoi(e->d_name);
    if (pid <= 0 || pid == getpid()) continue;
    std::ifstream in("/proc/" + std::string(e->d_name) + "/environ", std::ios::binary);
    bool marked = false, isDb = false;
    for (std::string var; std::getline(in, var, '\0');) {
      if (var == own) marked = true;
      else if (var.rfind(outer, 0) == 0 && (":" + var.substr(outer.size()) + ":").find(":" + folder + ":") != std::string::npos)
        marked = true;
      else if (var.rfind("TESMORA_TEST_DB=", 0) == 0)
        isDb = true;
    }
    if (!marked) continue;
    found.push_back(pid);
    if (isDb && db) db->push_back(pid);
  }
  closedir(proc);
  return found;
}

// The watcher's work once the program has gone.
void CleanUp(const Installation& in, pid_t program) {
  using namespace std::chrono;
  // The test's own processes first: they may hold the database watchers'
  // pipes, and they are what a test that ended can no longer stop.
  std::vector<pid_t> db;
  for (pid_t pid : Marked(in.folder, &db))
    if (std::find(db.begin(), db.end(), pid) == db.end()) kill(pid, SIGKILL);
  // The database servers' watchers stop them cleanly (their shared memory
  // goes with them); what is left after that is killed.
  const auto until = steady_clock::now() + seconds(30);
  std::vector<pid_t> left;
  while (!(left = Marked(in.folder, nullptr)).empty() && steady_clock::now() < until) {
    db.clear();
    Marked(in.folder, &db);
    for (pid_t pid : left)
      if (std::find(db.begin(), db.end(), pid) == db.end()) kill(pid, SIGKILL);
    std::this_thread::sleep_for(milliseconds(20));
  }
  for (pid_t pid : left) kill(pid, SIGKILL);
  Remove(in, program);
}

// Starts the watcher: a process of its own session that holds nothing of
// the program's (no output, no links) and waits for the program to end.
void Watch(const Installation& in) {
  const pid_t program = getpid();
  const pid_t pid = fork();
  if (pid != 0) return;
  setsid();
  const int null = open("/dev/null", O_RDWR);
  for (int fd = 0; fd < 3; ++fd) dup2(null, fd);
  if (DIR* fds = opendir("/proc/self/fd")) {
    std::vector<int> open;
    while (dirent* e = readdir(fds))
      if (const int fd = std::atoi(e->d_name); fd > 2) open.push_back(fd);
    closedir(fds);
    for (int fd : open) close(fd);
  }
  // The watcher is no process of the program: its mark goes.
  unsetenv(kRunMark);
  unsetenv(kOuterMarks);
  signal(SIGINT, SIG_IGN);
  signal(SIGTERM, SIG_IGN);
  while (getppid() == program) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  CleanUp(in, program);
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  // A death test's child started anew runs in its parent's installation.
  bool deathChild = false;
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--gtest_internal_run_death_test", 31) == 0) deathChild = true;
  Installation in;
  if (!deathChild) {
    // The program starts again at once with its installation in its
    // environment: only what a program was started with shows in
    // /proc/PID/environ, which the watcher reads, also of its forked
    // children. The pid stays; so do the folder and the prefix.
    const std::string self = std::to_string(getpid());
    const char* again = std::getenv(kAgain);
    if (again && self == again) {
      in = {std::getenv(kRunMark), std::getenv("TESMORA_SHM_PREFIX")};
      unsetenv(kAgain);
    } else {
      in = Install();
      setenv(kAgain, self.c_str(), 1);
      execv("/proc/self/exe", argv);
      unsetenv(kAgain);  // not started again: the watcher sees less
    }
    Watch(in);
  }
  testing::InitGoogleTest(&argc, argv);
  const pid_t self = getpid();
  const int rc = RUN_ALL_TESTS();
  if (getpid() == self && !in.folder.empty()) {
    if (tesmora_testkit_end_of_run) tesmora_testkit_end_of_run();
    Remove(in, self);
  }
  return rc;
}
