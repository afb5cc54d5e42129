/*
 * Runs one link over a serial line, TCP or UDP on a thread of its own. Open prepares the
 * descriptor and starts Run, which connects, dials if a modem is set, then reads into rx_ and
 * fires events until a stop or a lost peer, and at last idles to serve events that still lack a
 * callback. Callers' threads take bytes out with Read, write straight to the descriptor through
 * RawWrite, and stop the loop by setting an atomic flag first and then writing to the wake pipe.
 * Callbacks run on the link's thread with mu_ released, so they may call back into the link.
 */
#include "Link.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "Serial.h"

namespace tavro {
namespace {

// The trace line of a line that refuses the parity bit of its frame.
const std::string kNoParity = "NO PARITY: the line has no parity bit and runs without it, FRAME=";

// The steady clock keeps time-outs right when the system time is changed.
uint64_t NowMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// Turns one event bit into its slot in cb_ and ctx_: 4 gives 2. Fire uses the result as an index
// without a check, so it must be given exactly one of the seven bits.
int EventIndex(int event) {
  for (int i = 0; i < 7; ++i)
    if (event == (1 << i)) return i;
  return -1;
}

// Polls one descriptor without the wake pipe (for callers' threads).
int PollFd(int fd, short events, int timeoutMs) {
  pollfd p{fd, events, 0};
  for (;;) {
    int r = poll(&p, 1, timeoutMs);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

// Sets bit 7 in software for 7-bit frames. With 'E', 0x41 has two ones and stays 0x41, while 0x43
// has three and becomes 0xC3. A parity other than 'N' and 'E' is treated as odd.
unsigned char WithParity(unsigned char b, char parity) {
  b &= 0x7F;
  if (parity == 'N') return b;
  const bool odd = __builtin_popcount(b) & 1;
  const bool set = parity == 'E' ? odd : !odd;
  return set ? static_cast<unsigned char>(b | 0x80) : b;
}

// CONNECT is matched by its start because modems may add to it, as in "CONNECT 9600"; the other
// answers must match whole. RING counts as final so that Dial can wait for a call with an empty
// command.
bool IsFinal(const std::string& line) {
  static const char* const kFinal[] = {"OK", "ERROR", "NO CARRIER", "BUSY", "NO DIALTONE",
                                       "NO DIAL TONE", "NO ANSWER", "RING"};
  if (line.rfind("CONNECT", 0) == 0) return true;
  for (const char* f : kFinal)
    if (line == f) return true;
  return false;
}

// Expects upper case, which SetPar provides. *on is left alone when the value is not known.
bool OnOff(const std::string& v, bool* on) {
  if (v == "ON" || v == "1") *on = true;
  else if (v == "OFF" || v == "0") *on = false;
  else return false;
  return true;
}

std::string Upper(std::string s) {
  // toupper is undefined for negative values, so a plain char must pass through unsigned char
  // first.
  for (char& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// On an error return the descriptors opened so far stay in the members, and the destructor closes
// them.
int Link::Open(const LinkSpec& spec, int handle, std::string* error) {
  spec_ = spec;
  handle_ = handle;
  // Non-blocking on both ends: the loops that empty the pipe stop when nothing is left, and Wake
  // cannot hang on a full pipe.
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    *error = std::string("pipe: ") + strerror(errno);
    return V_ERR_OPEN;
  }
  if (!spec.trace.empty()) {
    trace_ = fopen(spec.trace.c_str(), "ae");
    if (!trace_) {
      *error = "cannot open the trace file " + spec.trace + ": " + strerror(errno);
      return V_ERR_OPEN;
    }
  }
  if (spec.transport == Transport::kSerial) {
    serial_ = true;
    if (!ParseFrame(spec.frame, &frame_) || !serial::KnownFlow(spec.flow)) {
      *error = "bad FRAME or FLOW";
      return V_ERR_LINKSTR;
    }
    fd_ = serial::Open(serial::DevicePath(spec.com), error);
    if (fd_ < 0) return V_ERR_OPEN;
    bool noParity = false;
    if (!serial::Configure(fd_, spec.speed, frame_, spec.flow, error, &noParity)) return V_ERR_OPEN;
    if (noParity) TraceLine(kNoParity + spec.frame);
    // Brings the lines to the state that dtr_ and rts_ start with, which GetPar reports.
    serial::SetLine(fd_, TIOCM_DTR | TIOCM_RTS, true, error);
  } else if (spec.host.empty() || spec.host == "*") {
    // Wait for a peer on the port: both address families where the system
    // has IPv6, else IPv4.
    const int type = spec.transport == Transport::kTcp ? SOCK_STREAM : SOCK_DGRAM;
    int s = -1;
    // IPv6 comes first because, with IPV6_V6ONLY off, that one socket takes IPv4 peers too. The
    // IPv4 round is only a fallback.
    for (int family : {AF_INET6, AF_INET}) {
      addrinfo hints{};
      hints.ai_family = family;
      hints.ai_socktype = type;
      hints.ai_flags = AI_PASSIVE;
      addrinfo* res = nullptr;
      int g = getaddrinfo(nullptr, std::to_string(spec.port).c_str(), &hints, &res);
      if (g != 0) {
        *error = std::string("getaddrinfo: ") + gai_strerror(g);
        continue;
      }
      s = socket(res->ai_family, res->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      int one = 1, zero = 0;
      bool ok = s >= 0;
      if (ok) {
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (family == AF_INET6) setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
        ok = bind(s, res->ai_addr, res->ai_addrlen) == 0 &&
             (spec.transport != Transport::kTcp || listen(s, 1) == 0);
      }
      freeaddrinfo(res);
      if (ok) break;
      *error = "port " + std::to_string(spec.port) + ": " + strerror(errno);
      if (s >= 0) close(s);
      s = -1;
      if (errno == EADDRINUSE || errno == EACCES) break;
    }
    if (s < 0) return V_ERR_OPEN;
    (spec.transport == Transport::kTcp ? listenFd_ : fd_) = s;
  }
  // The thread holds a shared_ptr to the link, so the object outlives Run even if the callers drop
  // theirs. Link must therefore be owned by a shared_ptr before Open is called.
  thread_ = std::thread([self = shared_from_this()] { self->Run(); });
  return 0;
}

// The last reference may be the one held by the link's own thread, and then this runs on that
// thread, where a join would wait for itself; hence the detach.
Link::~Link() {
  if (thread_.joinable()) thread_.detach();
  for (int fd : {fd_, listenFd_, wake_[0], wake_[1]})
    if (fd >= 0) close(fd);
  if (trace_) fclose(trace_);
}

// Stops the thread but closes no descriptor; that is left to the destructor. quit_ is set before
// the wake so that the woken thread finds it.
int Link::Close() {
  quit_ = true;
  Wake();
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id())
      thread_.detach();  // closed from one of its own events
    else
      thread_.join();
  }
  return 0;
}

void Link::Wake() {
  const char c = 1;
  if (write(wake_[1], &c, 1) < 0) {
    // the pipe is full: a wake is pending anyway
  }
}

// Polls the wake pipe along with fd, so a flag set by a caller is noticed at once. The deadline is
// fixed on entry and wakes do not extend it: woken after 300 of 1000 ms, it waits 700 more.
// Pending callbacks can run from here, also while the link is still connecting or dialing.
int Link::Wait(int fd, short events, int timeoutMs) {
  const uint64_t end = NowMs() + static_cast<uint64_t>(std::max(timeoutMs, 0));
  for (;;) {
    // HangUp itself runs after disconnect_ is set and needs waits that last; without hangingUp_
    // each of them would return -1 at once. Quit and abort still cut them short.
    if (quit_ || abort_ || (disconnect_ && !hangingUp_)) return -1;
    pollfd p[2] = {{wake_[0], POLLIN, 0}, {fd, events, 0}};
    int left = timeoutMs < 0 ? -1 : static_cast<int>(std::max<int64_t>(0, int64_t(end) - int64_t(NowMs())));
    int r = poll(p, fd >= 0 ? 2 : 1, left);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -2;
    }
    if (p[0].revents) {
      char buf[64];
      // The pipe must be emptied, or the next poll would return at once for the old byte.
      while (read(wake_[0], buf, sizeof buf) > 0) {
      }
      DeliverPending();
      // Back to the top, since the wake may have come with a stop flag.
      continue;
    }
    if (r == 0) return 0;
    // Kept for Receive, which looks for POLLHUP when a serial read gives no bytes.
    revents_ = p[1].revents;
    return 1;
  }
}

// The callback is copied under mu_ and called after its release, because it may call Read or
// SetEvent, which take the same mutex. Pending events are bits, not a count: three CANREAD events
// without a callback arrive later as one.
void Link::Fire(int event) {
  const int i = EventIndex(event);
  V_CALLBACK cb;
  void* ctx;
  {
    std::lock_guard<std::mutex> g(mu_);
    cb = cb_[i];
    ctx = ctx_[i];
    if (!cb) {
      pending_ |= event;
      return;
    }
  }
  cb(handle_, ctx);
}

// Takes only those pending events that now have a callback; the rest keep their bits. The calls go
// in bit order, and quit_ is checked before each because an earlier callback may have closed the
// link.
void Link::DeliverPending() {
  V_CALLBACK cb[7] = {};
  void* ctx[7] = {};
  {
    std::lock_guard<std::mutex> g(mu_);
    for (int i = 0; i < 7; ++i)
      if ((pending_ & (1 << i)) && cb_[i]) {
        pending_ &= ~(1 << i);
        cb[i] = cb_[i];
        ctx[i] = ctx_[i];
      }
  }
  for (int i = 0; i < 7 && !quit_; ++i)
    if (cb[i]) cb[i](handle_, ctx[i]);
}

// Blocks without a time-out. SetEvent wakes it when a pending event gets a callback, and Close
// wakes it to end the thread.
void Link::Idle() {
  while (!quit_) {
    pollfd p{wake_[0], POLLIN, 0};
    if (poll(&p, 1, -1) < 0 && errno != EINTR) return;
    char buf[64];
    while (read(wake_[0], buf, sizeof buf) > 0) {
    }
    if (!quit_) DeliverPending();
  }
}

// Takes mu_, so it must not be called with that mutex held. Each failure replaces the one before.
void Link::Fail(int code, const std::string& text) {
  {
    std::lock_guard<std::mutex> g(mu_);
    errCode_ = code;
    errText_ = text;
  }
  TraceLine("ERROR " + text);
}

// ---- the link's thread

void Link::Run() {
  bool ok = Connect() && (spec_.dialer == Dialer::kNone || Dial());
  if (!ok) {
    state_ = kDown;
    // Closed while connecting: the thread ends with no event, not even an error.
    if (quit_) return;
    // A stop asked for by the caller is reported as a disconnect. Connect and Dial record no error
    // for it, so it is set here.
    if (abort_ || disconnect_) {
      Fail(V_ERR_ABORTED, "connect aborted");
      Fire(V_EV_DISCONNECT);
    } else {
      Fire(V_EV_ERROR);
    }
    Idle();
    return;
  }
  // Must come before the CONNECT event, because a Write made from that callback is refused unless
  // the state is kUp.
  state_ = kUp;
  TraceLine("CONNECT");
  Fire(V_EV_CONNECT);
  Fire(V_EV_CANWRITE);
  DataLoop();
  Idle();
}

// A serial line is already open. A UDP socket waiting on its port is ready as it stands, and its
// peer is learnt from incoming datagrams. A listening TCP socket waits without limit for one peer.
// Otherwise the link calls out through ConnectTcp.
bool Link::Connect() {
  if (serial_) return true;
  if (spec_.transport == Transport::kUdp) {
    if (fd_ >= 0) return true;  // waiting on the port
  } else if (listenFd_ >= 0) {
    for (;;) {
      int r = Wait(listenFd_, POLLIN, -1);
      if (r < 0) return r == -1 ? false : (Fail(V_ERR_CONNECT, "poll failed"), false);
      peerLen_ = sizeof peer_;
      int s = accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer_), &peerLen_,
                      SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (s >= 0) {
        fd_ = s;
        // The link serves a single peer, so the listener goes once one has been accepted.
        close(listenFd_);
        listenFd_ = -1;
        return true;
      }
      // These errors only mean there is no connection to take now, for example because the peer
      // gave up between poll and accept, so the wait goes on.
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNABORTED && errno != EINTR) {
        Fail(V_ERR_CONNECT, std::string("accept: ") + strerror(errno));
        return false;
      }
    }
  }
  return ConnectTcp();
}

// Serves UDP as well: connecting the datagram socket fixes its peer, so peerLen_ stays 0 and
// RawWrite sends without an address. Addresses are tried in turn, each with the full time-out: two
// silent ones at 5000 ms can take 10 seconds.
bool Link::ConnectTcp() {
  const bool tcp = spec_.transport == Transport::kTcp;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = tcp ? SOCK_STREAM : SOCK_DGRAM;
  addrinfo* res = nullptr;
  const std::string where = spec_.host + ":" + std::to_string(spec_.port);
  int g = getaddrinfo(spec_.host.c_str(), std::to_string(spec_.port).c_str(), &hints, &res);
  if (g != 0) {
    Fail(V_ERR_CONNECT, where + ": " + gai_strerror(g));
    return false;
  }
  const int timeout = spec_.connectTimeoutMs > 0 ? spec_.connectTimeoutMs : 60000;
  std::string why = "no address";
  int code = V_ERR_CONNECT;
  for (addrinfo* a = res; a && !Stopping(); a = a->ai_next) {
    int s = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (s < 0) {
      why = strerror(errno);
      continue;
    }
    if (connect(s, a->ai_addr, a->ai_addrlen) == 0) {
      fd_ = s;
      break;
    }
    if (errno != EINPROGRESS) {
      why = strerror(errno);
      close(s);
      continue;
    }
    int r = Wait(s, POLLOUT, timeout);
    int err = 0;
    socklen_t len = sizeof err;
    // Being writable only says that the attempt is over; SO_ERROR tells whether it succeeded.
    if (r == 1 && getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) {
      fd_ = s;
      break;
    }
    close(s);
    if (r == 0) {
      why = "no connection within " + std::to_string(timeout) + " ms";
      code = V_ERR_TIMEOUT;
    } else if (r == 1) {
      why = strerror(err);
    }
  }
  freeaddrinfo(res);
  if (fd_ >= 0) {
    int one = 1;
    if (tcp) setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return true;
  }
  // After a stop Run records the abort itself, so no error is set here.
  if (!Stopping()) Fail(code, where + ": " + why);
  return false;
}

// Reads past echoes and other lines until IsFinal accepts one. For "AT\r\r\nOK\r\n" it skips the
// line "AT" and returns "OK". Bytes behind the final line stay in modemIn_ for the next command,
// or for Dial to hand on as data. The time-out covers the whole exchange, not each line.
int Link::Command(const std::string& cmd, int timeoutMs, std::string* line) {
  if (!cmd.empty()) {
    TraceLine("AT> " + cmd);
    std::string out = cmd + "\r";
    if (RawWrite(reinterpret_cast<const unsigned char*>(out.data()), static_cast<int>(out.size())) < 0)
      return -2;
  }
  const uint64_t end = NowMs() + static_cast<uint64_t>(timeoutMs);
  for (;;) {
    // A whole line in what has come?
    size_t eol = modemIn_.find_first_of("\r\n");
    while (eol != std::string::npos) {
      std::string l = modemIn_.substr(0, eol);
      // After an ordinary line all the following line ends are dropped. After CONNECT only one CR
      // LF is, since what follows is already the peer's data: "CONNECT\r\n\nAB" leaves "\nAB".
      size_t skip = eol + 1;
      while (skip < modemIn_.size() && (modemIn_[skip] == '\n' || modemIn_[skip] == '\r') &&
             l.rfind("CONNECT", 0) != 0)
        ++skip;
      if (l.rfind("CONNECT", 0) == 0 && modemIn_[eol] == '\r' && skip < modemIn_.size() &&
          modemIn_[skip] == '\n')
        ++skip;
      modemIn_.erase(0, skip);
      while (!l.empty() && l.back() == ' ') l.pop_back();
      if (!l.empty()) TraceLine("AT< " + l);
      if (IsFinal(l)) {
        *line = l;
        return 1;
      }
      eol = modemIn_.find_first_of("\r\n");
    }
    const int64_t left = int64_t(end) - int64_t(NowMs());
    if (left <= 0) return 0;
    int r = Wait(fd_, POLLIN, static_cast<int>(left));
    if (r == 0) return 0;
    if (r < 0) return r;
    char buf[256];
    ssize_t n = read(fd_, buf, sizeof buf);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return -2;
    if (n > 0) modemIn_.append(buf, static_cast<size_t>(n));
  }
}

// Each step needs an answer that starts with the wanted word, so BUSY in place of CONNECT fails
// the call. With "*" as the phone it waits for RING and answers with ATA instead of dialing.
bool Link::Dial() {
  const int kCmd = 5000;
  std::string line;
  // A result of -1 sets no error here, because Run reports the stop.
  auto step = [&](const std::string& cmd, int timeout, const char* want) {
    int r = Command(cmd, timeout, &line);
    if (r == 1 && line.rfind(want, 0) == 0) return true;
    if (r == 1)
      Fail(V_ERR_MODEM, "modem: " + (cmd.empty() ? std::string("wait") : cmd) + " -> " + line);
    else if (r == 0)
      Fail(V_ERR_TIMEOUT, "modem: no answer to " + (cmd.empty() ? std::string("wait") : cmd));
    else if (r == -2)
      Fail(V_ERR_IO, "modem: line failed");
    return false;
  };
  if (!step("AT", kCmd, "OK")) return false;
  if (!spec_.init.empty() && !step(spec_.init, kCmd, "OK")) return false;
  if (spec_.phone == "*") {
    if (!step("", spec_.dialTimeoutMs, "RING")) return false;
    if (!step("ATA", spec_.dialTimeoutMs, "CONNECT")) return false;
  } else {
    // Phone 123 becomes "ATDT123" for tone dialing and "ATDP123" for pulse; a GSM modem gets plain
    // ATD.
    const char* d = spec_.dialer == Dialer::kGsm ? "ATD" : spec_.pulse ? "ATDP" : "ATDT";
    if (!step(d + spec_.phone, spec_.dialTimeoutMs, "CONNECT")) return false;
  }
  // What came behind the CONNECT line is data.
  std::lock_guard<std::mutex> g(mu_);
  rx_ += modemIn_;
  modemIn_.clear();
  return true;
}

void Link::DataLoop() {
  for (;;) {
    if (quit_) return;
    if (abort_ || disconnect_) {
      HangUp();
      // Close may have come during the hang-up, and after it no event may follow.
      if (quit_) return;
      TraceLine("DISCONNECT");
      Fire(V_EV_DISCONNECT);
      return;
    }
    bool full;
    {
      std::lock_guard<std::mutex> g(mu_);
      // With a full buffer fd is not polled and the loop looks again every 10 ms, leaving the
      // bytes to the system until Read makes room. The limit is soft: at 65535 bytes one more read
      // of 4096 can bring rx_ to 69631.
      full = rx_.size() >= kRxMax;
    }
    int r = Wait(full ? -1 : fd_, POLLIN, full ? 10 : -1);
    if (r != 1) continue;
    if (!Receive()) {
      state_ = kDown;
      Fail(V_ERR_IO, "the peer closed the link");
      TraceLine("DISCONNECT");
      Fire(V_EV_DISCONNECT);
      return;
    }
  }
}

bool Link::Receive() {
  unsigned char buf[4096];
  ssize_t n;
  if (spec_.transport == Transport::kUdp) {
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    // A link waiting on a UDP port replies to whoever sent the latest datagram.
    if (n >= 0 && (spec_.host.empty() || spec_.host == "*")) {
      std::lock_guard<std::mutex> g(mu_);
      peer_ = from;
      peerLen_ = len;
    }
    // ECONNREFUSED reports that an earlier datagram found no one listening; for UDP that does not
    // end the link.
    if (n < 0) return errno == EAGAIN || errno == EINTR || errno == ECONNREFUSED;
  } else {
    n = read(fd_, buf, sizeof buf);
    if (n < 0) return errno == EAGAIN || errno == EINTR;
    // Zero bytes from a TCP socket means that the peer closed it. On a serial line it is the end
    // only if the last poll also showed a hang-up.
    if (n == 0) return serial_ && !(revents_ & POLLHUP);
  }
  if (n == 0) return true;
  {
    std::lock_guard<std::mutex> g(mu_);
    // Strips the parity bit, so 0xC3 is stored as 0x43. The lock is needed because SetOne can
    // change frame_ from another thread.
    if (serial_ && frame_.bits == 7)
      for (ssize_t i = 0; i < n; ++i) buf[i] &= 0x7F;
    rx_.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
  }
  TraceBytes("<--", buf, static_cast<int>(n));
  Fire(V_EV_CANREAD);
  return true;
}

// Waits for queued output within the drain time-out, then makes the modem hang up, then shuts the
// socket. An abort skips the modem part and ends the draining at its next wait.
void Link::HangUp() {
  hangingUp_ = true;
  // Let the output leave first.
  const uint64_t end = NowMs() + static_cast<uint64_t>(drainTimeoutMs_.load());
  for (;;) {
    int queued = 0;
    if (ioctl(fd_, serial_ ? TIOCOUTQ : SIOCOUTQ, &queued) != 0 || queued <= 0 || NowMs() >= end) break;
    if (Wait(-1, 0, 10) < 0) break;
  }
  if (spec_.dialer != Dialer::kNone && !abort_) {
    std::string error;
    if (serial_) {
      // Dropping DTR for half a second tells many modems to hang up; raising it again makes the
      // line ready for use.
      serial::SetLine(fd_, TIOCM_DTR, false, &error);
      Wait(-1, 0, 500);
      serial::SetLine(fd_, TIOCM_DTR, true, &error);
    }
    // The escape to command mode, for modems that ignore DTR.
    const int guard = std::clamp(escapeGuardMs_.load(), 0, 5000);
    std::string line;
    // A modem takes "+++" as an escape only with silence around it, otherwise it passes as data.
    // Wait gives 0 only when the full guard time has gone by, so a stop breaks off the sequence.
    if (Wait(-1, 0, guard) == 0 && RawWrite(reinterpret_cast<const unsigned char*>("+++"), 3) == 3 &&
        Wait(-1, 0, guard) == 0)
      Command("ATH", 2000, &line);
  }
  state_ = kDown;
  // Shut down but not closed: a caller's thread may still be using the descriptor, and its number
  // must not be reused before the destructor runs.
  if (fd_ >= 0 && !serial_) shutdown(fd_, SHUT_RDWR);
}

// ---- operations of the callers

int Link::RawWrite(const unsigned char* p, int n) {
  // Held for the whole call, so bytes from two writing threads do not mix. Waiting for the lock
  // does not count against the time-out, which starts below.
  std::lock_guard<std::mutex> g(writeMu_);
  const uint64_t end = NowMs() + static_cast<uint64_t>(std::max(writeTimeoutMs_.load(), 0));
  int done = 0;
  while (done < n) {
    ssize_t w;
    if (spec_.transport == Transport::kUdp) {
      sockaddr_storage to;
      socklen_t len;
      {
        std::lock_guard<std::mutex> lk(mu_);
        to = peer_;
        len = peerLen_;
      }
      // A length of 0 means the socket is connected. A UDP write goes out as one datagram, so it
      // is complete after one successful call.
      w = len ? sendto(fd_, p, static_cast<size_t>(n), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), len)
              : send(fd_, p, static_cast<size_t>(n), MSG_NOSIGNAL);
      if (w >= 0) return n;
    } else if (serial_) {
      w = write(fd_, p + done, static_cast<size_t>(n - done));
    } else {
      // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE,
      // which would by default end the process.
      w = send(fd_, p + done, static_cast<size_t>(n - done), MSG_NOSIGNAL);
    }
    if (w > 0) {
      done += static_cast<int>(w);
      continue;
    }
    if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      Fail(V_ERR_IO, std::string("write: ") + strerror(errno));
      // Bytes that did leave are reported as a short count; the error is then seen only through
      // Error.
      return done ? done : V_ERR_IO;
    }
    const int64_t left = int64_t(end) - int64_t(NowMs());
    if (left <= 0 || PollFd(fd_, POLLOUT, static_cast<int>(left)) <= 0) {
      Fail(V_ERR_IO, "write time-out");
      return done ? done : V_ERR_IO;
    }
  }
  return done;
}

int Link::Write(const void* buf, int n) {
  if (n < 0 || (n > 0 && !buf)) return V_ERR_PARAM;
  if (state_ != kUp) return V_ERR_IO;
  if (n == 0) return 0;
  const auto* p = static_cast<const unsigned char*>(buf);
  // Parity bits are set in a copy, so the caller's buffer stays unchanged.
  std::string out(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
  {
    std::lock_guard<std::mutex> g(mu_);
    if (serial_ && frame_.bits == 7)
      for (char& c : out) c = static_cast<char>(WithParity(static_cast<unsigned char>(c), frame_.parity));
  }
  const auto* q = reinterpret_cast<const unsigned char*>(out.data());
  // mu_ has to be free by now, because RawWrite takes it for a UDP peer and on failure.
  int r = RawWrite(q, n);
  if (r > 0) TraceBytes("-->", q, r);
  return r;
}

// Does not wait: 0 means nothing has come yet. Bytes received before the link went down can still
// be read, and the error shows once they are gone.
int Link::Read(void* buf, int n) {
  if (n < 0 || (n > 0 && !buf)) return V_ERR_PARAM;
  std::lock_guard<std::mutex> g(mu_);
  const size_t k = std::min(rx_.size(), static_cast<size_t>(n));
  if (k == 0) return state_ == kDown ? V_ERR_IO : 0;
  memcpy(buf, rx_.data(), k);
  rx_.erase(0, k);
  return static_cast<int>(k);
}

int Link::Stat(int what) {
  switch (what) {
    case V_STAT_INPUT: {
      std::lock_guard<std::mutex> g(mu_);
      return static_cast<int>(rx_.size());
    }
    case V_STAT_LINKUP:
      return state_ == kUp ? 1 : 0;
    default:
      return V_ERR_CONTROL;
  }
}

int Link::Control(int code, intptr_t arg) {
  // Time values are held between 0 and 600000 ms before narrowing to int, so -5 becomes 0.
  const int ms = static_cast<int>(std::clamp<intptr_t>(arg, 0, 600000));
  switch (code) {
    case V_DISCONNECT:
      TraceLine("V_DISCONNECT");
      disconnect_ = true;
      Wake();
      return 0;
    case V_ABORT:
      TraceLine("V_ABORT");
      abort_ = true;
      Wake();
      return 0;
    case V_WRITE_TIMEOUT:
      writeTimeoutMs_ = ms;
      return 0;
    case V_DRAIN_TIMEOUT:
      drainTimeoutMs_ = ms;
      return 0;
    case V_ESCAPE_GUARD:
      escapeGuardMs_ = ms;
      return 0;
    case V_CONNECTED:
      return 0;
    case V_PURGE_INPUT: {
      std::lock_guard<std::mutex> g(mu_);
      rx_.clear();
      // Drops what the serial driver still holds too, or old bytes would turn up in rx_ after the
      // purge.
      if (serial_ && fd_ >= 0) tcflush(fd_, TCIFLUSH);
      return 0;
    }
    case V_PURGE_OUTPUT:
      if (serial_ && fd_ >= 0) tcflush(fd_, TCOFLUSH);
      return 0;
    default:
      return V_ERR_CONTROL;
  }
}

int Link::GetPar(const char* name, char* out) {
  if (!name || !out) return V_ERR_PARAM;
  const std::string key = Upper(strncmp(name, "COM.", 4) == 0 || strncmp(name, "com.", 4) == 0
                                    ? std::string(name + 4)
                                    : std::string(name));
  std::string v;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (!serial_) return V_ERR_PARAM;
    if (key == "SPEED") v = std::to_string(spec_.speed);
    else if (key == "FRAME") v = spec_.frame;
    else if (key == "FLOW") v = spec_.flow;
    else if (key == "DTR") v = dtr_ ? "ON" : "OFF";
    else if (key == "RTS") v = rts_ ? "ON" : "OFF";
    else return V_ERR_PARAM;
  }
  // The caller's buffer must hold 64 bytes; a longer value is cut to 63 characters.
  snprintf(out, 64, "%s", v.c_str());
  return static_cast<int>(strlen(out));
}

// Holds mu_ throughout, so it sets the error fields directly; Fail would lock the mutex a second
// time. A setting is stored only after the device has accepted it.
int Link::SetOne(const std::string& name, const std::string& value) {
  const std::string key = name.rfind("COM.", 0) == 0 ? name.substr(4) : name;
  std::lock_guard<std::mutex> g(mu_);
  std::string error;
  if (!serial_) {
    errCode_ = V_ERR_PARAM;
    errText_ = name + ": not a serial line";
    return V_ERR_PARAM;
  }
  bool ok = true, on = false;
  if (key == "SPEED") {
    char* end = nullptr;
    long speed = strtol(value.c_str(), &end, 10);
    // The whole value must be a number: "9600X" stops strtol at the X and is refused.
    ok = end && !*end && speed > 0 && speed < 10000000 &&
         serial::SetSpeed(fd_, static_cast<int>(speed), &error);
    if (ok) spec_.speed = static_cast<int>(speed);
  } else if (key == "FRAME") {
    Frame f;
    bool noParity = false;
    ok = ParseFrame(value, &f) && serial::Configure(fd_, spec_.speed, f, spec_.flow, &error, &noParity);
    if (ok && noParity) TraceLine(kNoParity + value);
    if (ok) {
      frame_ = f;
      spec_.frame = value;
    }
  } else if (key == "FLOW") {
    bool noParity = false;
    ok = serial::Configure(fd_, spec_.speed, frame_, value, &error, &noParity);
    if (ok && noParity) TraceLine(kNoParity + spec_.frame);
    if (ok) spec_.flow = value;
  } else if (key == "DTR" || key == "RTS") {
    ok = OnOff(value, &on) && serial::SetLine(fd_, key == "DTR" ? TIOCM_DTR : TIOCM_RTS, on, &error);
    if (ok) (key == "DTR" ? dtr_ : rts_) = on;
  } else {
    errCode_ = V_ERR_PARAM;
    errText_ = "unknown parameter " + name;
    return V_ERR_PARAM;
  }
  if (ok) return 0;
  errCode_ = V_ERR_PARAM;
  errText_ = name + "=" + value + (error.empty() ? "" : ": " + error);
  return V_ERR_PARAM;
}

// Takes items such as "speed=9600, dtr=off" and applies them one by one. If the second fails, the
// first stays in force. A text with no items is an error.
int Link::SetPar(const char* text) {
  if (!text) return V_ERR_PARAM;
  std::string s(text);
  size_t i = 0;
  int items = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == ',' || s[i] == '\t')) ++i;
    if (i == s.size()) break;
    size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != ',' && s[j] != '\t') ++j;
    std::string item = s.substr(i, j - i);
    i = j;
    size_t eq = item.find('=');
    if (eq == std::string::npos || eq == 0) return V_ERR_PARAM;
    int r = SetOne(Upper(item.substr(0, eq)), Upper(item.substr(eq + 1)));
    if (r) return r;
    TraceLine("SET " + item);
    ++items;
  }
  return items ? 0 : V_ERR_PARAM;
}

// A null callback removes the old one, and later events then wait in pending_. The wake lets the
// link's thread deliver what had been waiting; nothing is called from here.
void Link::SetEvent(int mask, V_CALLBACK cb, void* context) {
  bool wake;
  {
    std::lock_guard<std::mutex> g(mu_);
    for (int i = 0; i < 7; ++i)
      if (mask & (1 << i)) {
        cb_[i] = cb;
        ctx_[i] = context;
      }
    wake = cb && (pending_ & mask);
  }
  if (wake) Wake();
}

// Reading the error does not clear it. A non-null out must have room for 256 bytes.
int Link::Error(char* out) {
  std::lock_guard<std::mutex> g(mu_);
  if (out) snprintf(out, 256, "%s", errText_.c_str());
  return errCode_;
}

int Link::Trace(const char* text) {
  TraceLine(text ? text : "");
  return 0;
}

// ---- trace file

void Link::TraceLine(const std::string& text) {
  std::lock_guard<std::mutex> g(traceMu_);
  if (!trace_) return;
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm t{};
  localtime_r(&ts.tv_sec, &t);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &t);
  fprintf(trace_, "%s.%03ld %s\n", stamp, ts.tv_nsec / 1000000, text.c_str());
  // Flushed after each line, so the trace is complete up to a crash of the process.
  fflush(trace_);
}

void Link::TraceBytes(const char* dir, const unsigned char* p, int n) {
  // trace_ is set before the thread starts and stays the same until the destructor, so this early
  // exit needs no lock. It saves building the hex text when there is no trace.
  if (!trace_) return;
  std::string line = dir;
  char hex[4];
  for (int i = 0; i < n; ++i) {
    snprintf(hex, sizeof hex, " %02X", p[i]);
    line += hex;
  }
  TraceLine(line);
}

}  // namespace tavro
