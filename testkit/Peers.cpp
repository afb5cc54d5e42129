/*
 * Plays the far end of serial and network links with real descriptors: a raw pseudo-terminal and
 * loopback servers, each server on a thread of its own. Tests drive the terminal directly, with
 * reads bounded by a deadline. The server threads block in WaitReadable on their socket and on a
 * stop pipe; a destructor writes one byte to that pipe, joins the thread and only then closes the
 * descriptors. Ports are picked by the kernel through BoundSocket and read back for the test.
 */
#include "Peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace tk {
namespace {

// Taken from the steady clock, so setting the system time does not move a deadline.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// 1 when fd is readable, 0 on time-out, -1 when stop was signalled.
int WaitReadable(int fd, int stopFd, int timeoutMs) {
  pollfd p[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
  int r = poll(p, stopFd >= 0 ? 2 : 1, timeoutMs);
  if (r <= 0) return 0;
  // Stop is looked at first: when both descriptors are ready, the thread ends instead of serving
  // once more.
  if (stopFd >= 0 && p[1].revents) return -1;
  return 1;
}

int BoundSocket(int type, int* port) {
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind");
  socklen_t len = sizeof a;
  // The address was bound with port 0, which lets the kernel choose; getsockname tells which port
  // it took.
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

}  // namespace

Pty::Pty() {
  if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
  termios t{};
  tcgetattr(slave_, &t);
  // Raw mode turns off echo, line editing and newline translation, so binary bytes cross the
  // terminal unchanged.
  cfmakeraw(&t);
  tcsetattr(slave_, TCSANOW, &t);
  slavePath_ = ttyname(slave_);
  fcntl(master_, F_SETFD, FD_CLOEXEC);
  fcntl(slave_, F_SETFD, FD_CLOEXEC);
}

Pty::~Pty() {
  if (master_ >= 0) close(master_);
  if (slave_ >= 0) close(slave_);
}

bool Pty::Write(const std::string& bytes) {
  return write(master_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

std::string Pty::Read(size_t n, int timeoutMs) {
  std::string got;
  const int64_t end = NowMs() + timeoutMs;
  while (got.size() < n) {
    // One deadline covers all rounds: with 5000 ms given and the first bytes after 2000, 3000
    // remain for the rest.
    int left = static_cast<int>(end - NowMs());
    if (left <= 0 || WaitReadable(master_, -1, left) != 1) break;
    char buf[256];
    ssize_t r = read(master_, buf, std::min(sizeof buf, n - got.size()));
    if (r <= 0) break;
    got.append(buf, static_cast<size_t>(r));
  }
  return got;
}

std::string Pty::ReadUntil(const std::string& text, int timeoutMs) {
  std::string got;
  const int64_t end = NowMs() + timeoutMs;
  while (got.find(text) == std::string::npos) {
    int left = static_cast<int>(end - NowMs());
    if (left <= 0 || WaitReadable(master_, -1, left) != 1) break;
    char c;
    // One byte at a time, so that nothing after the text is consumed and the next Read still finds
    // it.
    if (read(master_, &c, 1) != 1) break;
    got += c;
  }
  return got;
}

void Pty::HangUp() {
  if (slave_ >= 0) close(slave_);
  // The -1 keeps the destructor from closing a number that may belong to another descriptor by
  // then.
  slave_ = -1;
  if (master_ >= 0) close(master_);
  master_ = -1;
}

void EchoUntilClosed(int fd) {
  char buf[1024];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return;
    if (write(fd, buf, static_cast<size_t>(n)) != n) return;
  }
}

TcpPeer::TcpPeer(Serve serve) {
  listen_ = BoundSocket(SOCK_STREAM, &port_);
  listen(listen_, 4);
  if (pipe2(stopPipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (!serve) serve = EchoUntilClosed;
  // Connections are served one after another; while serve runs, further clients wait in the listen
  // queue.
  thread_ = std::thread([this, serve] {
    for (;;) {
      if (WaitReadable(listen_, stopPipe_[0], -1) != 1) return;
      int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++accepted_;
      {
        std::lock_guard<std::mutex> g(currentLock_);
        current_ = fd;
      }
      serve(fd);
      {
        std::lock_guard<std::mutex> g(currentLock_);
        // Cleared before close, under the lock, so the destructor cannot shut down a descriptor
        // number that has been reused.
        current_ = -1;
      }
      close(fd);
    }
  });
}

TcpPeer::~TcpPeer() {
  if (write(stopPipe_[1], "x", 1) != 1) {
  }
  {
    std::lock_guard<std::mutex> g(currentLock_);
    // The stop byte wakes only the poll; shutdown ends a read in which serve is blocked on the
    // connection. The descriptor itself is left for the thread to close.
    if (current_ >= 0) shutdown(current_, SHUT_RDWR);
  }
  thread_.join();
  close(listen_);
  close(stopPipe_[0]);
  close(stopPipe_[1]);
}

UdpEcho::UdpEcho() {
  fd_ = BoundSocket(SOCK_DGRAM, &port_);
  if (pipe2(stopPipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  thread_ = std::thread([this] {
    for (;;) {
      if (WaitReadable(fd_, stopPipe_[0], -1) != 1) return;
      char buf[2048];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n > 0) sendto(fd_, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  });
}

UdpEcho::~UdpEcho() {
  if (write(stopPipe_[1], "x", 1) != 1) {
  }
  // Joined before the closes, since the thread still polls these descriptors until it sees the
  // stop byte.
  thread_.join();
  close(fd_);
  close(stopPipe_[0]);
  close(stopPipe_[1]);
}

int FreePort() {
  int port = 0;
  int fd = BoundSocket(SOCK_STREAM, &port);
  close(fd);
  return port;
}

}  // namespace tk
