// One open link: its transport (serial line or socket), an optional AT
// modem in front, the received bytes, and the thread that connects the link,
// reads what arrives and delivers the events.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "LinkString.h"
#include "Tavro.h"

namespace tavro {

class Link : public std::enable_shared_from_this<Link> {
 public:
  // Opens the device or socket and starts the link's thread: 0, or an
  // error code with the reason in *error.
  int Open(const LinkSpec& spec, int handle, std::string* error);
  ~Link();
  // Ends the thread and closes everything; no event follows.
  int Close();

  int Read(void* buf, int n);
  int Write(const void* buf, int n);
  int GetPar(const char* name, char* out);
  int SetPar(const char* text);
  int Control(int code, intptr_t arg);
  int Stat(int what);
  void SetEvent(int mask, V_CALLBACK cb, void* context);
  int Error(char* out);
  int Trace(const char* text);

 private:
  enum State { kConnecting, kUp, kDown };
  static constexpr size_t kRxMax = 65536;

  void Run();
  bool Connect();
  bool ConnectTcp();
  bool Dial();
  void DataLoop();
  void HangUp();
  // Waits for fd (or only the wake pipe when fd < 0): 1 ready, 0 time-out,
  // -1 stop asked, -2 poll failed.
  int Wait(int fd, short events, int timeoutMs);
  bool Stopping() const { return quit_ || abort_ || disconnect_; }
  void Wake();
  // Calls the event's callback; an event without one waits in pending_
  // until Vsetevent gives it one (the opener sets them after Vopen).
  void Fire(int event);
  void DeliverPending();
  // After the link went down: serves pending events until Vclose.
  void Idle();
  void Fail(int code, const std::string& text);
  int SetOne(const std::string& key, const std::string& value);
  // Writes all bytes within the write time-out: count written or an error.
  int RawWrite(const unsigned char* p, int n);
  // Reads into rx_; false when the peer is gone.
  bool Receive();
  // Modem exchange: sends cmd (unless empty) and reads lines until one of
  // the final answers.
  // 1 with the line, 0 time-out, -1 stop asked, -2 the line failed.
  int Command(const std::string& cmd, int timeoutMs, std::string* line);
  void TraceBytes(const char* dir, const unsigned char* p, int n);
  void TraceLine(const std::string& text);

  LinkSpec spec_;
  Frame frame_;
  int handle_ = -1;
  int fd_ = -1;  // serial line, connected socket, or listening socket until a peer comes
  int listenFd_ = -1;
  int wake_[2] = {-1, -1};
  bool serial_ = false;
  sockaddr_storage peer_{};
  socklen_t peerLen_ = 0;
  bool dtr_ = true, rts_ = true;

  std::atomic<int> state_{kConnecting};
  std::atomic<bool> quit_{false}, abort_{false}, disconnect_{false}, hangingUp_{false};
  std::atomic<int> writeTimeoutMs_{1000}, drainTimeoutMs_{1000}, escapeGuardMs_{1000};
  short revents_ = 0;  // of the last Wait, on the link's thread

  std::mutex mu_;  // rx_, error, callbacks, the line settings
  std::string rx_;
  std::string modemIn_;  // modem answers not yet taken (link's thread)
  int errCode_ = 0;
  std::string errText_;
  V_CALLBACK cb_[7] = {};
  void* ctx_[7] = {};
  int pending_ = 0;
  std::mutex writeMu_;
  std::mutex traceMu_;
  FILE* trace_ = nullptr;
  std::thread thread_;
};

}  // namespace tavro
