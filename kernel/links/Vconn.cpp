// Vconn: non-blocking TCP/UDP link with event handlers and a queue, proxy
// handshakes and the command-port emulation of a serial device server.
#include "links/Vconn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Clock.h"
#include "Cp1251.h"
#include "base/Portable.h"

namespace {

// Event tags: a number private to the process, one per link.
std::atomic<uint32_t> gNextTag{1};

// A null text counts as empty. The result is cut to size - 1 characters and terminated, so
// "abcdef" copied into 4 bytes gives "abc"; size must be at least 1.
void CopyText(char* out, size_t size, const char* text) {
  size_t i = 0;
  for (; text && text[i] && i + 1 < size; ++i) out[i] = text[i];
  out[i] = 0;
}

// The IPv4 address of `host`: a host beginning with a letter is looked up
// by name, anything else must be a dotted address.
bool Resolve(const char* host, in_addr* out) {
  // A lookup by name can block the caller, although the sockets themselves are non-blocking.
  // AI_NUMERICHOST keeps an ill-formed address from causing such a lookup.
  addrinfo hints{};
  hints.ai_family = AF_INET;
  if (!std::isalpha(static_cast<unsigned char>(*host))) hints.ai_flags = AI_NUMERICHOST;
  addrinfo* res = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) return false;
  *out = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
  freeaddrinfo(res);
  return true;
}

void CloseSocket(int& s) {
  if (s >= 0) {
    // Blocking again, so close does not drop what is still queued to send.
    const int fl = fcntl(s, F_GETFL);
    if (fl >= 0) fcntl(s, F_SETFL, fl & ~O_NONBLOCK);
    close(s);
  }
  // Resetting the reference makes a second call, such as Vclose followed by the destructor, do
  // nothing instead of closing a descriptor number that may belong to something else by then.
  s = -1;
}

}  // namespace

// Slot 0 is reserved: it is named NONSTD and its value is the name last passed to MakeNONSTD,
// which is how OnNONSTD learns what changed.
Vconn::Vconn() : tag(gNextTag.fetch_add(1)) { CopyText(slotName_[0], kSlotName, "NONSTD"); }

Vconn::~Vconn() {
  Vclose();
  // The main link owns its command-port companion, which merely points back. The back pointer is
  // cleared before the delete, so the companion's own destructor does not reach into a main link
  // that is being destroyed.
  if (companion_) {
    if (kind_ == kLinkCommandPort) {
      companion_->companion_ = nullptr;
    } else {
      companion_->companion_ = nullptr;
      delete companion_;
    }
    companion_ = nullptr;
  }
}

// ---- handlers ----

void Vconn::PostText(uint32_t code, const char* text) {
  que.Post(code, tag, nullptr, text, static_cast<int>(std::strlen(text) + 1));
}

// A command port consumes its bytes itself. Other links turn what is waiting into one kVcData
// event whose length prefix is in the machine's own byte order.
void Vconn::OnCANREAD() {
  if (kind_ == kLinkCommandPort) {
    CommandPort();
    return;
  }
  const int n = RcPending(DataSocket());
  if (n <= 0) return;
  // Ten waiting bytes need a 14-byte block. The prefix is filled from Vread's result, which may be
  // less than RcPending announced.
  std::vector<uint8_t> block(static_cast<size_t>(n) + 4);
  const int got = Vread(block.data() + 4, n);
  if (got <= 0) return;
  const uint32_t len = static_cast<uint32_t>(got);
  std::memcpy(block.data(), &len, 4);
  que.Post(kVcData, tag, nullptr, block.data(), got + 4);
}

// The changed name comes from slot 0 and its value is looked up again, so the event carries the
// text as stored. Setting COM.SPEED to 9600 posts "COM.SPEED = 9600".
void Vconn::OnNONSTD() {
  char value[kSlotValue] = "";
  if (Vgetpar(slotValue_[0], value) != 1) value[0] = 0;
  char text[kSlotName + kSlotValue + 8];
  std::snprintf(text, sizeof text, "%s = %s", slotValue_[0], value);
  PostText(kVcNamedValue, text);
}

void Vconn::OnCANWRITE() {}

void Vconn::OnERROR() {
  char text[256];
  CopyText(text, sizeof text, error_ ? errorText_ : "NO ERROR");
  PostText(kVcError, text);
}

void Vconn::OnCONNECT() { que.Post(kVcConnected, tag, nullptr, nullptr, 0); }

// Closing comes first, so a reader of the event finds State() at -1. Vclose leaves the queue
// alone, and data posted earlier can still be read.
void Vconn::OnDISCONNECT() {
  Vclose();
  que.Post(kVcDisconnected, tag, nullptr, nullptr, 0);
}

// ---- errors and named values ----

int Vconn::_SetError(int notify, int code, const char* text) {
  status_ |= kVsError;
  error_ = code;
  // The text is kept also without notification, so Verror tells the reason.
  CopyText(errorText_, sizeof errorText_, text);
  if (notify) {
    // The main link's queue is the one ConnectLink reads, so a command port hands its error there.
    // The main link has another kind, so the call ends in its OnERROR and does not bounce back.
    if (kind_ == kLinkCommandPort && companion_) companion_->_SetError(notify, code, text);
    else OnERROR();
  }
  return code;
}

int Vconn::SetError(int notify, int code, const char* format, ...) {
  // The text is built in a local buffer because an argument may be errorText_ itself, as in the
  // proxy handshakes, and _SetError overwrites that member.
  char text[kErrorText];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  return _SetError(notify, code, text);
}

int Vconn::Verror(char* out) {
  if (out) CopyText(out, kErrorText, error_ ? errorText_ : "NO ERROR");
  return error_;
}

void Vconn::MakeNONSTD(const char* name, const char* value, int notify) {
  if (!name) name = "";
  CopyText(slotValue_[0], kSlotValue, name);
  int slot = -1;
  // A known name reuses its slot, otherwise the first free one is taken. With the 31 usable slots
  // full a new name is not stored, and Vgetpar answers -10021 for it.
  for (int i = 1; i < kSlots && slot < 0; ++i)
    if (slotName_[i][0] && Cp1251StrICmp(slotName_[i], name) == 0) slot = i;
  for (int i = 1; i < kSlots && slot < 0; ++i)
    if (!slotName_[i][0]) slot = i;
  if (slot > 0) {
    CopyText(slotName_[slot], kSlotName, name);
    CopyText(slotValue_[slot], kSlotValue, value);
  }
  if (notify) OnNONSTD();
}

int Vconn::Vgetpar(const char* name, char* out) {
  if (!name) return -10021;
  for (int i = 0; i < kSlots; ++i)
    if (slotName_[i][0] && Cp1251StrICmp(slotName_[i], name) == 0) {
      if (out) CopyText(out, kSlotValue, slotValue_[i]);
      return 1;
    }
  return -10021;
}

// ---- open and close ----

int Vconn::_Vopen(const char* link) {
  // An open link stays as it is even when the link text differs, so a change of target needs
  // Vclose first. A failed open leaves state_ negative and may be retried.
  if (state_ > 0) return state_;
  // The first polls must ask for writability, since that is how _Processing notices that a
  // client's connect has finished.
  writePending_ = 1;
  status_ = 0;
  // Events left from an earlier connection would be taken for new ones; an old kVcDisconnected,
  // for example, would end ConnectLink's wait.
  que.Clear();
  if (!link) link = "";

  // Failure exits close what was opened so far and keep the error code as state_, which is also
  // the return value.
  auto fail = [&](int code) {
    CloseSocket(acceptSock_);
    CloseSocket(sock_);
    state_ = code;
    return code;
  };

  const char* proto = std::strstr(link, "TCP:");
  sockType_ = SOCK_STREAM;
  if (!proto) {
    proto = std::strstr(link, "UDP:");
    sockType_ = SOCK_DGRAM;
  }
  if (!proto) return fail(_SetError(0, -10010, "can support 'TCP: or UDP:' only"));
  // atoi stops at the first non-digit, so "TCP:4001/SOCKET:*" gives port 4001.
  port_ = std::atoi(proto + 4);

  if (const char* s = std::strstr(link, "SOCKET:")) {
    // The host runs to the next blank or '/' (a link may name more parts behind it).
    const size_t n = std::min<size_t>(std::strcspn(s + 7, " \t/"), sizeof host_ - 1);
    std::memcpy(host_, s + 7, n);
    host_[n] = 0;
  } else if (std::strstr(link, "RAS:")) {
    // No dial-up networking on this system.
    MakeNONSTD("RAS.STATE", "ERROR", 0);
    return fail(SetError(0, -20001, "RAS error '%s'", "dial-up networking is not available"));
  } else {
    return fail(SetError(0, -10010, "unsupported '%s'", link));
  }

  sock_ = socket(AF_INET, sockType_ | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (sock_ < 0) return fail(SetError(0, -20003, "error %d while socket()", errno));
  const int on = 1;
  // Allows a listener to bind again while earlier connections of its port are still in TIME_WAIT.
  setsockopt(sock_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);

  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port_));
  listen_ = std::strcmp(host_, "*") == 0;
  if (listen_) {
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(sock_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
      return fail(SetError(0, -20003, "error %d while bind()", errno));
    // A datagram socket has no connections to listen for: it receives as bound.
    if (sockType_ == SOCK_STREAM && listen(sock_, 5) != 0)
      return fail(SetError(0, -20003, "error %d while listen()", errno));
  } else {
    if (!Resolve(host_, &sa.sin_addr)) return fail(SetError(0, -20003, "error gethostbyname(%s)", host_));
    // A non-blocking connect normally reports EINPROGRESS and completes later. Even an immediate
    // success leaves kVsConnected unset, so in both cases _Processing sets it and calls OnCONNECT.
    if (connect(sock_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0)
      MakeNONSTD("TCP.WARNING", "ALREADY CONNECTED", 0);
    else if (errno != EINPROGRESS && errno != EAGAIN)
      return fail(SetError(0, -20003, "error %d while connect()", errno));
  }
  status_ |= kVsOpen;

  if (const char* m = std::strstr(link, "MOXSIM:")) {
    kind_ = kLinkMain;
    // The companion is created once and kept across reopenings. If it is still open, its _Vopen
    // returns at once and its old listener stays.
    if (!companion_) {
      companion_ = new Vconn;
      companion_->companion_ = this;
      companion_->kind_ = kLinkCommandPort;
    }
    char cmdLink[64];
    std::snprintf(cmdLink, sizeof cmdLink, "TCP:%d/SOCKET:*", std::atoi(m + 7));
    if (companion_->_Vopen(cmdLink) < 0) {
      char text[kErrorText];
      companion_->Verror(text);
      status_ &= ~kVsOpen;
      return fail(SetError(0, -20003, "error '%s' while open Moxa control", text));
    }
  }
  state_ = 1;
  return 1;
}

// An accepted connection survives this and can still be read and written, but _Processing returns
// early while sock_ is -1, so no further events come from polling.
void Vconn::CloseListener() { CloseSocket(sock_); }

void Vconn::Vclose() {
  CloseSocket(acceptSock_);
  CloseSocket(sock_);
  // A state of -1 lets _Vopen start over, and clearing cmdFill_ drops a half-received command that
  // would garble the next connection. The companion is not closed here.
  state_ = -1;
  cmdFill_ = 0;
  status_ = (status_ & ~kVsOpen) | kVsClosed;
}

int Vconn::LocalPort() const {
  if (sock_ < 0) return -1;
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (getsockname(sock_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return -1;
  return ntohs(sa.sin_port);
}

// ---- data ----

int Vconn::RcPending(int sock) {
  if (sock < 0) return _SetError(0, -10016, "RcPending(): port not connected");
  int n = 0;
  if (ioctl(sock, FIONREAD, &n) != 0) return _SetError(0, -10016, "RcPending: ioctlsocket() error");
  return n;
}

int Vconn::Vread(void* buf, int n) {
  if (!(status_ & kVsConnected) || DataSocket() < 0) return _SetError(1, -10016, "port not connected");
  if (n <= 0) return 0;
  // Zero covers both "nothing waiting" and the end of the stream. Callers can't tell them apart
  // here; _Processing does, and reports the disconnect.
  const ssize_t got = recv(DataSocket(), buf, static_cast<size_t>(n), MSG_DONTWAIT);
  if (got < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
    return SetError(1, -10016, "error %d while recv()", errno);
  }
  received_ += static_cast<uint32_t>(got);
  return static_cast<int>(got);
}

int Vconn::Vwrite(const void* buf, int n) {
  if (!(status_ & kVsConnected) || DataSocket() < 0) return _SetError(1, -10016, "port not connected");
  // Arms the write event again: _Processing polls for room and calls OnCANWRITE once.
  writePending_ = 1;
  const char* p = static_cast<const char*>(buf);
  int done = 0;
  int stalls = 0;
  // A full send queue is waited out for a while, so a frame is never cut.
  while (done < n) {
    // MSG_NOSIGNAL makes a write to a closed connection return an error instead of raising
    // SIGPIPE, whose default action ends the process.
    const ssize_t w = send(DataSocket(), p + done, static_cast<size_t>(n - done), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w > 0) {
      done += static_cast<int>(w);
      stalls = 0;
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    // Up to 100 waits of 100 ms, about 10 seconds, are allowed without progress; a successful send
    // starts the count afresh.
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && ++stalls <= 100) {
      pollfd pf{DataSocket(), POLLOUT, 0};
      poll(&pf, 1, 100);
      continue;
    }
    return SetError(1, -10016, "error %d while send()", w < 0 ? errno : EAGAIN);
  }
  sent_ += static_cast<uint32_t>(done);
  return done;
}

int Vconn::Vctl(uint32_t cmd, uintptr_t) {
  switch (cmd) {
    // Shutting down instead of closing keeps the descriptor, so the next _Processing sees the end
    // of the stream and goes through OnDISCONNECT. HostDelete waits for that event.
    case 8:
      status_ |= kVsDisconnectAsked;
      if (DataSocket() >= 0) shutdown(DataSocket(), SHUT_RDWR);
      return 1;
    // Throws away the input waiting on the socket without counting it in received_.
    case 0x202015: {
      char buf[1024];
      const int s = DataSocket();
      if (s >= 0)
        while (recv(s, buf, sizeof buf, MSG_DONTWAIT) > 0) {
        }
      return 1;
    }
    case 0x202011:
    case 0x202012:
    case 0x202013:
    case 0x202014:
      return 1;
    default:
      return -10099;
  }
}

// ---- polling ----

void Vconn::_Processing(int pause, int notify) {
  if (pause > 0) ts::SleepMs(static_cast<uint32_t>(pause));
  if (state_ <= 0 || sock_ < 0) return;
  const bool connected = status_ & kVsConnected;
  // Until a connection exists the listening or connecting socket is polled, afterwards the one
  // that carries the data.
  const int fd = connected ? DataSocket() : sock_;
  // A connected socket is writable nearly all the time, so POLLOUT is requested just while a write
  // event is owed; otherwise each poll would report it.
  pollfd pf{fd, static_cast<short>(POLLIN | POLLPRI | (writePending_ ? POLLOUT : 0)), 0};
  const int r = poll(&pf, 1, 0);
  if (r < 0) {
    if (errno != EINTR) SetError(notify, -20003, "error %d while select()", errno);
    return;
  }
  if (r == 0) return;
  // A refused or failed connect shows up here. Reading SO_ERROR also clears it on the socket, so
  // the code is taken once and handed to SetError.
  if (pf.revents & POLLERR) {
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err && err != EAGAIN && err != EWOULDBLOCK) {
      SetError(notify, -20003, "Windows Sockets error %d", err);
      return;
    }
  }

  if (!connected) {
    bool now = false;
    if (listen_ && sockType_ == SOCK_STREAM) {
      // A readable listener has a connection waiting. If accept4 yields none, the link stays
      // unconnected and the next round tries again.
      if (pf.revents & POLLIN) {
        acceptSock_ = accept4(sock_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        now = acceptSock_ >= 0;
      }
    } else if (listen_) {
      now = true;
    } else {
      now = (pf.revents & POLLOUT) != 0;
    }
    if (!now) return;
    // Flags of an earlier connection are cleared together with setting kVsConnected, before
    // OnCONNECT runs, so the handler may already read and write.
    status_ = (status_ & ~(kVsDataSeen | kVsError | kVsPeerClosed | kVsDisconnectAsked)) | kVsConnected;
    if (notify) OnCONNECT();
    if (acceptSock_ >= 0) return;  // the accepted socket is polled from the next round on
  }

  if (pf.revents & (POLLIN | POLLHUP)) {
    const int n = RcPending(fd);
    if (n < 0) return;
    // A stream that is readable with zero bytes waiting has been closed by the peer. An empty
    // datagram looks the same, so for UDP a hang-up is required as well.
    if (n == 0 && (sockType_ == SOCK_STREAM || (pf.revents & POLLHUP))) {
      status_ = (status_ & ~kVsConnected) | kVsPeerClosed | kVsDisconnectAsked;
      // The command connection belongs to the data connection, so it is shut down too; the
      // companion's own poll then sees the end and closes it.
      if (companion_ && kind_ == kLinkMain) {
        companion_->status_ |= kVsDisconnectAsked;
        if (companion_->DataSocket() >= 0) shutdown(companion_->DataSocket(), SHUT_RDWR);
      }
      // Runs even without `notify`, because this handler is what closes the sockets.
      OnDISCONNECT();
      return;
    }
    if (n > 0) {
      status_ |= kVsDataSeen;
      if (notify) OnCANREAD();
    }
  }
  // A handler above may have closed the link, hence the test of state_.
  if ((pf.revents & POLLOUT) && writePending_ && state_ > 0) {
    writePending_ = 0;
    if (notify) OnCANWRITE();
  }
}

int Vconn::ConnectLink(const char* link, char* err) {
  const uint32_t start = ts::TickCount();
  char text[kErrorText];
  if (_Vopen(link) < 0) {
    Verror(text);
    // The limits keep the message inside kErrorText: 200 + 250 characters, 27 fixed ones, at most
    // 11 for the number and the terminator make 489 of 512 bytes.
    std::snprintf(err, kErrorText, "ConnectLink().Vopen(%.200s) : [%d] %.250s", link ? link : "", error_, text);
    DebugMsg("%s", err);
    return 0;
  }
  bool ended = false;
  std::snprintf(err, kErrorText, "wait timeout");
  while (!ended && ts::TicksSince(start) < connectWait_) {
    _Processing(10, 1);
    // The command port has no thread here, so it is polled along with the main link to answer
    // commands during the wait.
    if (kind_ == kLinkMain && companion_) companion_->_Processing(0, 1);
    while (!ended && que.Count() > 0) {
      _msgque* m = que._get(1);
      if (!m) break;
      switch (m->code) {
        case kVcConnected:
          zelque::FreeMsg(m);
          return 1;
        case kVcDisconnected:
          std::snprintf(err, kErrorText, "Disconnected");
          ended = true;
          break;
        case kVcShutdown:
          std::snprintf(err, kErrorText, "TV_SHUTDOWN");
          ended = true;
          break;
        case kVcError:
          std::snprintf(err, kErrorText, "%.*s", static_cast<int>(m->length), reinterpret_cast<char*>(m->data()));
          ended = true;
          break;
        // Events other than these, such as data or named values, are dropped while waiting. Events
        // queued behind kVcConnected stay for the caller.
        default:
          break;
      }
      zelque::FreeMsg(m);
    }
  }
  Vclose();
  DebugMsg("%s", err);
  ts::SleepMs(200);
  return 0;
}

int Vconn::GetPeer(char* text, in_addr* addr, char* name, int* port) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (DataSocket() < 0 || getpeername(DataSocket(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return -1;
  const uint8_t* b = reinterpret_cast<const uint8_t*>(&sa.sin_addr);
  if (text) std::sprintf(text, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
  if (addr) *addr = sa.sin_addr;
  if (name && getnameinfo(reinterpret_cast<sockaddr*>(&sa), len, name, 256, nullptr, 0, 0) != 0) name[0] = 0;
  if (port) *port = sa.sin_port;
  return 0;
}

// ---- proxies ----

int Vconn::VSOCKS4(uint8_t cmd, uint16_t port, const char* host, const char* user) {
  if (!host) host = "";
  if (!user) user = "";
  in_addr ip{};
  if (!Resolve(host, &ip)) return SetError(1, -10016, "SOCKS4: gethostbyname(%s) error", host);
  // Eight fixed bytes, the user name and its terminator: "bob" makes a 12-byte request.
  std::vector<uint8_t> req(9 + std::strlen(user));
  req[0] = 4;
  req[1] = cmd;
  // The port goes high byte first, so 1080 is sent as 4, 56. The address is already in network
  // order and is copied as it is.
  req[2] = static_cast<uint8_t>(port >> 8);
  req[3] = static_cast<uint8_t>(port);
  std::memcpy(&req[4], &ip, 4);
  std::memcpy(&req[8], user, std::strlen(user) + 1);
  const int w = Vwrite(req.data(), static_cast<int>(req.size()));
  if (w < 0) return w;
  // About 5 seconds in steps of 10 ms. The reply is read directly, without _Processing, so it does
  // not reach OnCANREAD as link data.
  for (int i = 0; i < 500; ++i) {
    ts::SleepMs(10);
    const int n = RcPending(DataSocket());
    if (n < 0) return SetError(1, -10016, "%s", errorText_);
    if (n == 0) continue;
    // The buffer is larger than the 8 bytes expected so that an overlong reply is noticed by its
    // length.
    uint8_t reply[72];
    const int got = Vread(reply, sizeof reply);
    if (got < 0) return got;
    if (got != 8) return SetError(1, -10016, "SOCKS4: bad reply packet length (%d)", got);
    if (reply[0] != 0) return SetError(1, -10016, "SOCKS4: bad reply packet VN value (%d)", reply[0]);
    if (reply[1] != 90) return SetError(1, -10016, "SOCKS4: result code (%d)", reply[1]);
    return 1;
  }
  return SetError(1, -10016, "SOCKS4: timeout");
}

int Vconn::VHTTPCONNECT(uint16_t port, const char* host) {
  if (!host) host = "";
  char req[320];
  const int len = std::snprintf(req, sizeof req, "CONNECT %.256s:%d HTTP/1.0\n\n", host, port);
  const int w = Vwrite(req, len + 1);
  if (w < 0) return w;
  for (int i = 0; i < 500; ++i) {
    ts::SleepMs(10);
    const int n = RcPending(DataSocket());
    if (n < 0) return SetError(1, -10016, "%s", errorText_);
    if (n == 0) continue;
    char answer[2048];
    const int got = Vread(answer, 2047);
    if (got < 0) return got;
    answer[got] = 0;
    // Upper case makes the test for "HTTP/" independent of the proxy's spelling.
    for (int k = 0; k < got; ++k) answer[k] = static_cast<char>(std::toupper(static_cast<unsigned char>(answer[k])));
    // In "HTTP/1.0 200 OK" the status number starts at offset 9; an answer under 10 bytes has no
    // digit there.
    if (got < 10 || std::strncmp(answer, "HTTP/", 5) != 0 || std::atoi(answer + 9) != 200) {
      std::printf("==== proxy answer: ====\n%s\n", answer);
      return SetError(1, -10016, "VHTTPCONNECT: bad answer");
    }
    return 1;
  }
  return SetError(1, -10016, "VHTTPCONNECT: timeout");
}

// ---- command-port emulation ----

int MoxaRateVal(int index) {
  static const int kRates[] = {300,    600,    1200,   2400, 4800, 4800, 9600, 19200, 38400, 57600,
                               115200, 230400, 460800, 921600, 150, 134, 110, 75,   50};
  // Negative indexes land here too: CommandPort passes -1 for a value that does not fit an int.
  if (index < 0 || index >= static_cast<int>(sizeof kRates / sizeof kRates[0])) return 9600;
  return kRates[index];
}

void MoxaFrame(uint8_t mode, char* out) {
  static const char kParity[] = {'N', 'E', 'O', '?'};
  // Bits 0-1 give the data bits, bits 3-4 the parity and bit 2 the stop bits. Mode 0x0B has 3, 1
  // and 0 there and gives "8E1".
  out[0] = static_cast<char>('5' + (mode & 3));
  out[1] = kParity[(mode & 0x18) >> 3];
  out[2] = (mode & 4) ? '2' : '1';
  out[3] = 0;
}

void Vconn::CommandPort() {
  const int room = kCmdBuf - cmdFill_;
  const int got = Vread(cmd_ + cmdFill_, room);
  if (got <= 0) return;
  cmdFill_ += got;
  Vconn* main = companion_;
  auto set = [&](const char* name, const char* value) {
    // Values are stored on the main link, whose queue gets the events. Without a main link the
    // commands are still answered.
    if (main) main->MakeNONSTD(name, value, 1);
  };
  auto speed = [&](int index) {
    char text[16];
    std::snprintf(text, sizeof text, "%d", MoxaRateVal(index));
    set("COM.SPEED", text);
  };
  auto frame = [&](uint8_t mode) {
    char text[4];
    MoxaFrame(mode, text);
    set("COM.FRAME", text);
  };
  auto lines = [&](uint8_t dtr, uint8_t rts) {
    dtr_ = dtr;
    rts_ = rts;
    set("COM.DTR", dtr ? "ON" : "OFF");
    set("COM.RTS", rts ? "ON" : "OFF");
  };

  int pos = 0;
  // A command is a code, a length n and n bytes. The loop stops at an incomplete one, which stays
  // for the next read. Bytes 0x10 2 6 3 set COM.FRAME to "8N1" and COM.SPEED to 9600, and are
  // answered with 0x10 'O' 'K'.
  while (cmdFill_ - pos >= 2 && cmdFill_ - pos >= 2 + cmd_[pos + 1]) {
    const uint8_t code = cmd_[pos];
    const int n = cmd_[pos + 1];
    const uint8_t* d = cmd_ + pos + 2;
    uint8_t answer[8] = {code, 'O', 'K'};
    int answerLen = 3;
    switch (code) {
      case 0x10:
        // Too few arguments leave the settings alone, yet the command is still answered.
        if (n >= 2) {
          frame(d[1]);
          speed(d[0]);
        }
        break;
      case 0x11:
      case 0x14:
      case 0x18:
      case 0x30:
      case 0x32:
        break;
      case 0x12:
        if (n >= 2) lines(d[0], d[1]);
        break;
      case 0x13: {
        const uint8_t a[] = {0x13, 0x03, 0x01, 0x01, 0x00};
        std::memcpy(answer, a, sizeof a);
        answerLen = sizeof a;
        break;
      }
      case 0x17:
        if (n >= 4) {
          // The index is 32 bits, low byte first. The cast on the top byte keeps the shift out of
          // the sign bit.
          const uint32_t index = d[0] | d[1] << 8 | d[2] << 16 | static_cast<uint32_t>(d[3]) << 24;
          speed(index > 0x7FFFFFFF ? -1 : static_cast<int>(index));
        }
        break;
      case 0x2C: {
        if (n >= 4) {
          frame(d[1]);
          lines(d[2], d[3]);
          speed(d[0]);
        }
        const uint8_t a[] = {0x2C, 0x03, 0x01, 0x01, 0x01};
        std::memcpy(answer, a, sizeof a);
        answerLen = sizeof a;
        break;
      }
      case 0x2F: {
        const uint8_t a[] = {0x2F, 0x02, 0x00, 0x00};
        std::memcpy(answer, a, sizeof a);
        answerLen = sizeof a;
        break;
      }
      default:
        DebugMsg("Unsupported ASPP_CMD_xxx=0x%02X", code);
        break;
    }
    Vwrite(answer, answerLen);
    pos += 2 + n;
  }
  if (pos > 0) {
    // Moves an unfinished command to the front, where the next read continues it.
    std::memmove(cmd_, cmd_ + pos, static_cast<size_t>(cmdFill_ - pos));
    cmdFill_ -= pos;
  }
  // Every command fits the buffer (at most 257 bytes): a full buffer cannot happen.
}
