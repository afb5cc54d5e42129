// lrzsz's sx as the XMODEM sender of a test's device: `sx -X -q FILE` on a
// process of its own, its standard input and output given as descriptors
// (a pty's master side, or pipes of a relay).
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "PgServer.h"  // InCi

extern char** environ;

namespace tk {

// The path of sx, empty when it is not installed.
inline std::string SxPath() {
  for (const char* dir : {"/usr/bin/", "/bin/", "/usr/local/bin/"}) {
    const std::string p = std::string(dir) + "sx";
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

class Sx {
 public:
  // sx reading `in` and writing `out` (the same descriptor for a pty).
  Sx(int in, int out, const std::string& file) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in, 0);
    posix_spawn_file_actions_adddup2(&fa, out, 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    const std::string sx = SxPath();
    char* argv[] = {const_cast<char*>("sx"), const_cast<char*>("-X"), const_cast<char*>("-q"),
                    const_cast<char*>(file.c_str()), nullptr};
    ok_ = posix_spawn(&pid_, sx.c_str(), &fa, nullptr, argv, environ) == 0;
    posix_spawn_file_actions_destroy(&fa);
  }
  Sx(int master, const std::string& file) : Sx(master, master, file) {}
  ~Sx() { Wait(); }
  Sx(const Sx&) = delete;
  Sx& operator=(const Sx&) = delete;
  bool started() const { return ok_; }
  // sx's exit code; -1 when it did not run.
  int Wait() {
    if (!ok_ || pid_ <= 0) return status_;
    int st = 0;
    waitpid(pid_, &st, 0);
    pid_ = 0;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return status_;
  }
  // Ends sx at once.
  void Kill() {
    if (ok_ && pid_ > 0) kill(pid_, SIGKILL);
    Wait();
  }

 private:
  pid_t pid_ = 0;
  bool ok_ = false;
  int status_ = -1;
};

}  // namespace tk

// Fails in CI, skips elsewhere, when sx is missing.
#define TK_NEED_SX()                                                        \
  if (!tk::SxPath().empty()) {                                              \
  } else if (tk::InCi()) {                                                  \
    FAIL() << "sx of lrzsz is not installed";                               \
  } else {                                                                  \
    GTEST_SKIP() << "sx of lrzsz is not installed (Debian package lrzsz)"; \
  }
