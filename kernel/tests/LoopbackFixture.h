// Small loopback peers for link tests: a one-connection TCP server run by a
// thread, and blocking helpers on raw sockets.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace lb {

// A listening socket on 127.0.0.1 with a port chosen by the system.
inline int Listen(int* port, int type = SOCK_STREAM) {
  int s = socket(AF_INET, type, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  if (type == SOCK_STREAM) listen(s, 5);
  socklen_t len = sizeof sa;
  getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len);
  *port = ntohs(sa.sin_port);
  return s;
}

inline int Connect(int port, int type = SOCK_STREAM) {
  int s = socket(AF_INET, type, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(s);
    return -1;
  }
  return s;
}

// Reads exactly n bytes (or fewer when the peer closes or 5 s pass).
inline std::string ReadN(int s, size_t n) {
  std::string out;
  while (out.size() < n) {
    pollfd pf{s, POLLIN, 0};
    if (poll(&pf, 1, 5000) <= 0) break;
    char buf[4096];
    const ssize_t got = recv(s, buf, std::min(sizeof buf, n - out.size()), 0);
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

inline void Send(int s, const std::string& bytes) { send(s, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

// Accepts one connection and runs `serve` on it in a thread of its own.
class OneShotServer {
 public:
  explicit OneShotServer(std::function<void(int)> serve) {
    listener_ = Listen(&port_);
    thread_ = std::thread([this, serve] {
      pollfd pf{listener_, POLLIN, 0};
      if (poll(&pf, 1, 10000) <= 0) return;
      const int c = accept(listener_, nullptr, nullptr);
      if (c < 0) return;
      serve(c);
      close(c);
    });
  }
  ~OneShotServer() {
    shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    close(listener_);
  }
  int port() const { return port_; }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace lb
