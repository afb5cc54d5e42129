// Vconn: the kernel's own network link, a non-blocking TCP or UDP socket as
// client or listener, with the calls of a comms-library link. Events reach
// the six virtual handlers; the default handlers post them to the object's
// queue, where a waiting thread reads them.
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "zelque.h"

// Queue events of a link: p1 is the link's event tag.
enum : uint32_t {
  kVcConnected = 0x8000,
  kVcData = 0x8001,          // data: u32 length, bytes
  kVcDisconnected = 0x8002,
  kVcError = 0x8003,         // data: error text
  kVcNamedValue = 0x8004,    // data: "name = value"
  kVcShutdown = 0x8005,
};

// Status bits.
enum : uint32_t {
  kVsOpen = 1,
  kVsConnected = 2,
  kVsDataSeen = 4,
  kVsError = 8,
  kVsPeerClosed = 16,
  kVsDisconnectAsked = 32,
  kVsClosed = 64,
};

// Link kinds.
enum : int { kLinkPlain = 0, kLinkMain = 1, kLinkCommandPort = 2, kLinkDialUp = 3 };

class Vconn {
 public:
  static constexpr int kSlots = 32;
  static constexpr int kSlotName = 32;
  static constexpr int kSlotValue = 256;
  static constexpr int kErrorText = 512;
  static constexpr int kCmdBuf = 512;

  Vconn();
  virtual ~Vconn();
  Vconn(const Vconn&) = delete;
  Vconn& operator=(const Vconn&) = delete;

  virtual void OnCANREAD();
  virtual void OnNONSTD();
  virtual void OnCANWRITE();
  virtual void OnERROR();
  virtual void OnCONNECT();
  virtual void OnDISCONNECT();

  // 1 open (also when already open), or a negative error.
  int _Vopen(const char* link);
  void Vclose();
  void CloseListener();
  // Bytes read of what is waiting (never blocks), or a negative error.
  int Vread(void* buf, int n);
  // Bytes sent, or a negative error.
  int Vwrite(const void* buf, int n);
  int Write(const void* buf, int n) { return Vwrite(buf, n); }
  // Bytes waiting on `sock`, or a negative error (set without notification).
  int RcPending(int sock);
  int Vctl(uint32_t cmd, uintptr_t arg);
  // 1 with the value copied (kSlotValue bytes at most), -10021 no such name.
  int Vgetpar(const char* name, char* out);
  void MakeNONSTD(const char* name, const char* value, int notify);
  // The last error code; its text ("NO ERROR" for 0) into `out` when given
  // (kErrorText bytes at most).
  int Verror(char* out);
  int SetError(int notify, int code, const char* format, ...) __attribute__((format(printf, 4, 5)));
  int _SetError(int notify, int code, const char* text);
  // One poll of the socket (after a pause of `pause` ms when positive).
  void _Processing(int pause, int notify);
  // Opens and waits for the connection: 1 connected, 0 failed with the
  // reason in `err` (kErrorText bytes at least).
  int ConnectLink(const char* link, char* err);
  // The peer's address text, bytes, host name (up to 256) and port (network
  // byte order); each output is optional. 0, or -1 without a peer.
  int GetPeer(char* text, in_addr* addr, char* name, int* port);
  // Proxy handshakes on a connected link: 1 granted, else a negative error.
  int VSOCKS4(uint8_t cmd, uint16_t port, const char* host, const char* user);
  int VHTTPCONNECT(uint16_t port, const char* host);

  uint32_t Status() const { return status_; }
  int State() const { return state_; }
  int Kind() const { return kind_; }
  Vconn* Companion() const { return companion_; }
  int Port() const { return port_; }
  // The port a listener is bound to (useful with port 0), or -1.
  int LocalPort() const;
  uint32_t Received() const { return received_; }
  uint32_t Sent() const { return sent_; }
  void SetConnectWait(uint32_t ms) { connectWait_ = ms; }

  zelque que;
  uint32_t tag;  // first parameter of every posted event

 protected:
  // The socket data travels on: the accepted one of a listener, else the socket.
  int DataSocket() const { return acceptSock_ >= 0 ? acceptSock_ : sock_; }
  void PostText(uint32_t code, const char* text);
  // Command-port companion: answers the commands collected so far.
  void CommandPort();

  int error_ = 0;
  char errorText_[kErrorText] = "";
  char host_[257] = "";
  int sock_ = -1;
  int acceptSock_ = -1;
  int sockType_ = 0;
  int port_ = 0;
  int kind_ = kLinkPlain;
  Vconn* companion_ = nullptr;
  bool listen_ = false;
  int writePending_ = 1;
  int state_ = -1;
  char slotName_[kSlots][kSlotName] = {};
  char slotValue_[kSlots][kSlotValue] = {};
  uint8_t cmd_[kCmdBuf] = {};
  int cmdFill_ = 0;
  uint8_t dtr_ = 0;
  uint8_t rts_ = 0;
  uint32_t connectWait_ = 60000;
  uint32_t received_ = 0;
  uint32_t sent_ = 0;
  uint32_t status_ = 0;
};

// Baud rate of a command-port rate index (9600 beyond the table).
int MoxaRateVal(int index);
// Frame text of a command-port mode byte ("8N1" for 3); `out` holds 4 bytes.
void MoxaFrame(uint8_t mode, char* out);
