// Basics that tests share: temporary folders, environment and shared-name
// scopes, forked children and started programs.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tk {

// A fresh folder under $TMPDIR (or /tmp), removed with its contents at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// Sets an environment variable (nullptr: unsets it) for one scope.
class EnvGuard {
 public:
  EnvGuard(const char* name, const char* value);
  ~EnvGuard();
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  std::string name_;
  std::string old_;
  bool had_ = false;
};

// Shared-object names of this test's own: TESMORA_SHM_PREFIX is set to a
// prefix made of the pid and a counter; every shared object with that
// prefix is removed at the end.
class ShmScope {
 public:
  ShmScope();
  ~ShmScope();
  const std::string& prefix() const { return prefix_; }
  // Names of the shared objects that exist with the prefix (prefix removed).
  std::vector<std::string> Objects() const;

 private:
  std::string prefix_;
  EnvGuard env_;
};

// How long a test waits for a child process or program to end before it
// kills it: far beyond any test's need, well within CTest's limit.
constexpr int kEndBoundMs = 180000;

// A forked child that runs fn and exits with its result (99 when it throws).
class Child {
 public:
  explicit Child(const std::function<int()>& fn);
  ~Child();  // kills and reaps a child still running
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t pid() const { return pid_; }
  // Exit code, or 128 + signal when killed. A child still running after
  // timeoutMs is killed (SIGKILL, said on stderr).
  int Wait(int timeoutMs = kEndBoundMs);
  void Kill(int sig);

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

// Runs fn in a forked child; its exit code (128 + signal when killed).
int RunInChild(const std::function<int()>& fn);

// A live child (waiting in pause()) that started in a later clock tick than
// process pid: what a reuse of pid's id would look like to a record that
// keeps pid and its start. A real reuse comes only after the pid counter went
// round the whole pid space, never within the tick the first process started
// in; a child forked at once may share that tick, so children are made until
// one started later, whatever the tick's length. nullptr when none did in 10 s.
std::unique_ptr<Child> ChildStartedAfter(pid_t pid);

// A started program with pipes to its standard input and output.
class Program {
 public:
  explicit Program(const std::vector<std::string>& argv);
  ~Program();  // kills and reaps it when still running
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  pid_t pid() const { return pid_; }
  bool WriteLine(const std::string& line);
  // Next line of output without its line end; false at end or after timeoutMs.
  bool ReadLine(std::string* line, int timeoutMs = 10000);
  void CloseInput();
  // Closes its input; the exit code as Child::Wait gives it.
  int Wait(int timeoutMs = kEndBoundMs);

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffered_;
  int status_ = -1;
};

// Memory shared with forked children, zeroed.
void* SharedScratch(size_t size);
void FreeSharedScratch(void* p, size_t size);

// Waits (really) until pred holds, polling every 5 ms; false once timeoutMs
// have passed, the time the checks took included.
bool WaitFor(const std::function<bool()>& pred, int timeoutMs = 10000);

// $TESMORA_BUILD_DIR, or "." when unset and the current folder is the
// build folder; else throws std::runtime_error saying what is missing.
std::string BuildDir();
// A file of the build ("bin/TesmoraHost", "lib/Pelvar.so"); throws
// std::runtime_error naming it when it is not there.
std::string BuildFile(const std::string& path);

// A file's whole content ("" when it cannot be read), and the last n
// characters of a text (for error messages that quote a log).
std::string ReadFile(const std::string& path);
// Writes the text as the file's whole content: false when it cannot.
bool WriteFile(const std::string& path, const std::string& text);
std::string TailOf(const std::string& text, size_t n = 1500);

// Copies the files (those that exist) of a failed test's helper `what`
// (e.g. "pg") into a new folder kept after the run: under the build folder's
// Testing/kept when there is one, else under the temporary folder the
// program was started with. The folder, or "" when nothing could be kept.
std::string KeepFiles(const std::string& what, const std::vector<std::string>& files);

// Starts a watcher: `sh -c script` in a session of its own, with standard
// input the read end of a pipe whose write end this process keeps (not
// inherited by programs it starts), so that the script's first command
// (`cat >/dev/null`) ends when this process closes it or dies. The script
// runs marked as a database helper for the test program's own watcher
// (testkit/main). The watcher's pid and the write end in *fd, or -1.
pid_t StartWatcher(const std::string& script, int* fd);
// Runs fn when the test program's main ends, before its folder goes (the
// database servers, whose folders lie in it, stop there), in the reverse
// order of the calls.
void AtEndOfRun(std::function<void()> fn);

// The marked form of argv for the processes of a test database server.
std::vector<std::string> AsDbProcess(const std::vector<std::string>& argv);

// Starts argv (looked up in PATH) with standard output and error in `log`
// and standard input from /dev/null, in a session of its own when asked:
// the child's pid, or -1. RunLogged waits for it: its exit code, or -1.
pid_t SpawnLogged(const std::vector<std::string>& argv, const std::string& log, bool ownSession = false);
int RunLogged(const std::vector<std::string>& argv, const std::string& log);

}  // namespace tk
