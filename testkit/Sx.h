// lrzsz's sx as the XMODEM sender of a test's device: `sx -X -q FILE` on a
// process of its own, its standard input and output given as descriptors
// (a pty's master side, or pipes of a relay).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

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
  Sx(int in, int out, const std::string& file) { Spawn(in, out, file); }
  // sx on a pty's master side. sx flushes its line after the receiver's 'C'
  // and as it ends; on the master side a flush throws away what the driver
  // has not read yet (sx's last block or its EOT), and sx's line settings
  // would become the driver's. So sx talks over a socket pair that a thread
  // relays to and from the master.
  Sx(int master, const std::string& file) {
    if (!isatty(master)) {
      Spawn(master, master, file);
      return;
    }
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
    Spawn(sv[1], sv[1], file);
    close(sv[1]);
    if (!ok_) {
      close(sv[0]);
      return;
    }
    relay_ = std::thread([master, sock = sv[0]] {
      Relay(master, sock);
      close(sock);
    });
  }
  ~Sx() { Wait(); }
  Sx(const Sx&) = delete;
  Sx& operator=(const Sx&) = delete;
  bool started() const { return ok_; }
  // sx's exit code; -1 when it did not run. What sx wrote has reached the
  // master side once this returns.
  int Wait() {
    if (ok_ && pid_ > 0) {
      int st = 0;
      waitpid(pid_, &st, 0);
      pid_ = 0;
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    if (relay_.joinable()) relay_.join();
    return status_;
  }
  // Ends sx at once.
  void Kill() {
    if (ok_ && pid_ > 0) kill(pid_, SIGKILL);
    Wait();
  }

 private:
  void Spawn(int in, int out, const std::string& file) {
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
  // Bytes both ways until sx closed its end (it ended or was killed); what
  // the driver sends after that is left on the master side.
  static void Relay(int master, int sock) {
    bool hungUp = false;  // no driver on the pty now: look again soon
    for (;;) {
      pollfd p[2] = {{hungUp ? -1 : master, POLLIN, 0}, {sock, POLLIN, 0}};
      if (poll(p, 2, hungUp ? 20 : -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      char buf[512];
      if (p[1].revents) {
        const ssize_t n = read(sock, buf, sizeof buf);
        if (n <= 0) return;
        if (!WriteAll(master, buf, static_cast<size_t>(n))) return;
        continue;  // sx's bytes first: its end may close behind them
      }
      hungUp = false;
      if (p[0].revents & POLLIN) {
        const ssize_t n = read(master, buf, sizeof buf);
        if (n > 0) send(sock, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
        else hungUp = true;
      } else if (p[0].revents) {
        hungUp = true;
      }
    }
  }
  static bool WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
      const ssize_t n = write(fd, data, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }

  pid_t pid_ = 0;
  bool ok_ = false;
  int status_ = -1;
  std::thread relay_;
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
