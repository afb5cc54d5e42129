// Peers for link tests: a pseudo-terminal whose far end the test plays, and
// loopback TCP and UDP servers that echo or follow a script.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace tk {

// A pseudo-terminal: the link opens slavePath(); the test reads and writes
// the master side. The slave stays open here too, so the far end never
// hangs up by itself.
class Pty {
 public:
  Pty();
  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;
  const std::string& slavePath() const { return slavePath_; }
  int master() const { return master_; }
  bool Write(const std::string& bytes);
  // Reads until n bytes came or timeoutMs passed; what came.
  std::string Read(size_t n, int timeoutMs = 5000);
  // Reads until the text came (returns all read) or timeoutMs passed.
  std::string ReadUntil(const std::string& text, int timeoutMs = 5000);
  // Ends the far side: the link sees a hang-up.
  void HangUp();

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string slavePath_;
};

// A loopback TCP server on a free port; each accepted connection is served
// by `serve` (default: echo until the peer closes) on the server's thread.
class TcpPeer {
 public:
  using Serve = std::function<void(int fd)>;
  explicit TcpPeer(Serve serve = nullptr);
  ~TcpPeer();
  TcpPeer(const TcpPeer&) = delete;
  TcpPeer& operator=(const TcpPeer&) = delete;
  int port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  int listen_ = -1;
  int port_ = 0;
  int stopPipe_[2] = {-1, -1};
  std::atomic<int> accepted_{0};
  std::mutex currentLock_;
  int current_ = -1;  // the connection being served
  std::thread thread_;
};

// A loopback UDP server on a free port that sends every datagram back.
class UdpEcho {
 public:
  UdpEcho();
  ~UdpEcho();
  UdpEcho(const UdpEcho&) = delete;
  UdpEcho& operator=(const UdpEcho&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  int stopPipe_[2] = {-1, -1};
  std::thread thread_;
};

// A port nobody listens on (bound, then closed).
int FreePort();

// Echoes on fd until the peer closes it.
void EchoUntilClosed(int fd);

}  // namespace tk
