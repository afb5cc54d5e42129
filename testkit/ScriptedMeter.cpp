// The scripted meter (see ScriptedMeter.h).
#include "ScriptedMeter.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "Checks.h"

namespace tk {

// One unit of an expect or send line, built by Elements. Only the fields of its kind count: byte
// for Byte, check and from for Check, ms for Pause. A check value is not stored; it is computed
// while the step plays, from the bytes that really passed.
struct ScriptedMeter::Element {
  enum Kind { Byte, Any, Check, Pause } kind;
  unsigned char byte = 0;
  int check = 0;  // 0 bcc, 1 crc-x25, 2 crc-arc, 3 crc-modbus, 4 crc-xmodem, 5 bcc-sum, 6 bcc-sum20
  // Pauses take no room in this count, so it indexes directly into the bytes matched or sent by
  // the step.
  size_t from = 0;  // the checked range starts at this byte of the line
  int ms = 0;
};

// One parsed script line; line is kept so that failures during play can name it.
struct ScriptedMeter::Step {
  enum Kind { Expect, Send, Reply, Pause, Silence, Timeout, Parity, Hangup, Speed, Baud } kind;
  int line = 0;
  std::vector<Element> elements;
  // Milliseconds for pause, silence and timeout; for speed and baud the same field holds the line
  // speed.
  int ms = 0;
  // Looked up only when the step plays, so On may be called after the script was parsed.
  std::string name;
  char parity = 'N';
};

namespace {

// Deadlines are kept in microseconds, so that a silence or a wait of n ms
// lasts n ms, not up to a millisecond less.
int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Widened before the multiplication: the longest wait a script may name, 3600000 ms, is 3600000000
// us and would overflow a 32-bit int.
int64_t After(int ms) { return NowUs() + int64_t{ms} * 1000; }

// What is left to a deadline, in whole milliseconds rounded up (0: passed).
int64_t LeftMs(int64_t deadline) {
  const int64_t left = deadline - NowUs();
  // With 1 us left this gives 1, with 1001 us it gives 2. Rounding down would report a deadline as
  // passed while part of a millisecond was still left.
  return left <= 0 ? 0 : (left + 999) / 1000;
}

// The index is the byte value: "CR" stands at 13. DEL (127) lies outside this run, so Literal
// handles it by itself.
const char* const kNames[] = {"NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL", "BS",  "HT",  "LF",
                              "VT",  "FF",  "CR",  "SO",  "SI",  "DLE", "DC1", "DC2", "DC3", "DC4", "NAK",
                              "SYN", "ETB", "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US"};

// Leaves the constructor as an exception, so a faulty script is reported before any of it plays.
[[noreturn]] void Bad(int line, const std::string& what) {
  throw std::invalid_argument("script line " + std::to_string(line) + ": " + what);
}

// Splits a line into tokens; quoted text stays one token with its quotes.
std::vector<std::string> Tokens(const std::string& text, int line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (c == '#') {
      // A # opens a comment only where a token could start; inside quoted text or in the middle of
      // a bare token it is an ordinary character.
      break;
    } else if (c == '"') {
      size_t k = i + 1;
      while (k < text.size() && text[k] != '"') k += text[k] == '\\' ? 2 : 1;
      // A backslash takes the next character with it, so \" does not end the text. That step of
      // two can carry k beyond the end, hence >= and not ==.
      if (k >= text.size()) Bad(line, "unterminated text");
      out.push_back(text.substr(i, k + 1 - i));
      i = k + 1;
    } else {
      size_t k = i;
      while (k < text.size() && !isspace(static_cast<unsigned char>(text[k]))) ++k;
      out.push_back(text.substr(i, k - i));
      i = k;
    }
  }
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The bytes of a quoted token with C escapes.
std::string Unescape(const std::string& tok, int line) {
  std::string out;
  // Runs between the two quotes. Tokens has paired each backslash with the character after it, so
  // the ++i below cannot land on the closing quote.
  for (size_t i = 1; i + 1 < tok.size(); ++i) {
    char c = tok[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    c = tok[++i];
    switch (c) {
      case 'r': out += '\r'; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'v': out += '\v'; break;
      case 'x': {
        // Takes at most two digits, unlike C: \x0241 is the byte 02 followed by the text 41. The
        // bound i + 2 < size keeps the closing quote out.
        int v = 0, n = 0;
        while (n < 2 && i + 1 + 1 < tok.size() && HexDigit(tok[i + 1]) >= 0) v = v * 16 + HexDigit(tok[++i]), ++n;
        if (n == 0) Bad(line, "\\x without digits");
        out += static_cast<char>(v);
        break;
      }
      default:
        if (c >= '0' && c <= '7') {
          int v = c - '0', n = 1;
          while (n < 3 && i + 1 + 1 < tok.size() && tok[i + 1] >= '0' && tok[i + 1] <= '7') v = v * 8 + (tok[++i] - '0'), ++n;
          out += static_cast<char>(v);
        } else {
          out += c;  // \\ \" \' \?
        }
    }
  }
  return out;
}

// A token of literal bytes (text, control name or hexadecimal); false when
// the token is none of them.
bool Literal(const std::string& tok, int line, std::string* out) {
  // False means only that the token has another form, which leaves the caller free to try its own
  // words. A token that has one of these forms but is malformed throws instead.
  if (tok.size() >= 2 && tok.front() == '"') {
    *out = Unescape(tok, line);
    return true;
  }
  if (tok.size() > 2 && tok.front() == '<' && tok.back() == '>') {
    const std::string name = tok.substr(1, tok.size() - 2);
    for (int i = 0; i < 32; ++i)
      if (name == kNames[i]) {
        *out = std::string(1, static_cast<char>(i));
        return true;
      }
    if (name == "DEL") {
      *out = "\x7F";
      return true;
    }
    // Anything in angle brackets must be a known name; it is not handed back to the caller as some
    // other token.
    Bad(line, "unknown name " + tok);
  }
  if (tok.size() > 2 && tok[0] == '0' && (tok[1] == 'x' || tok[1] == 'X')) {
    const std::string digits = tok.substr(2);
    if (digits.size() % 2) Bad(line, "odd number of hexadecimal digits in " + tok);
    out->clear();
    // Two digits make a byte, in written order: 0x0D0A gives 0D, then 0A.
    for (size_t i = 0; i < digits.size(); i += 2) {
      const int hi = HexDigit(digits[i]), lo = HexDigit(digits[i + 1]);
      if (hi < 0 || lo < 0) Bad(line, "bad hexadecimal " + tok);
      *out += static_cast<char>(hi * 16 + lo);
    }
    return true;
  }
  return false;
}

// Expects the command and its argument as exactly two tokens; t[0] serves the messages.
int Number(const std::vector<std::string>& t, int line) {
  if (t.size() != 2) Bad(line, t[0] + " takes one number");
  char* end = nullptr;
  const long v = strtol(t[1].c_str(), &end, 10);
  // *end refuses trailing characters such as 12x. A number too big for long comes back from strtol
  // as its limit, which the upper bound refuses too.
  if (*end || v < 0 || v > 3600000) Bad(line, "bad number " + t[1]);
  return static_cast<int>(v);
}

// Elements of the byte tokens t[from...].
std::vector<ScriptedMeter::Element> Elements(const std::vector<std::string>& t, size_t from, int line, bool expect) {
  using E = ScriptedMeter::Element;
  std::vector<E> out;
  size_t pos = 0;  // bytes of the line so far
  // Without a mark a CRC covers the line from its first byte, while a bcc starts after the first
  // SOH or STX, or at the first byte when there is neither.
  size_t bccFrom = 0, crcFrom = 0;
  bool marked = false, framed = false;
  for (size_t i = from; i < t.size(); ++i) {
    const std::string& tok = t[i];
    std::string bytes;
    if (Literal(tok, line, &bytes)) {
      for (unsigned char b : bytes) {
        out.push_back(E{E::Byte, b});
        ++pos;
        // Only the first start character counts. In <SOH> "R1" <STX> "A" <ETX> bcc the range
        // starts at offset 1, so the later STX is part of the checked bytes. A | seen earlier
        // switches this rule off.
        if (!marked && !framed && (b == 0x01 || b == 0x02)) {
          framed = true;
          bccFrom = pos;
        }
      }
    } else if (tok == "??") {
      // A send has no value to write for it, and Send relies on meeting only bytes, checks and
      // pauses.
      if (!expect) Bad(line, "?? only matches received bytes");
      out.push_back(E{E::Any});
      ++pos;
    } else if (tok == "|") {
      marked = true;
      // Moves both ranges to the next byte; a later | moves them again for the checks after it.
      bccFrom = crcFrom = pos;
    } else if (tok == "bcc" || tok == "crc-x25" || tok == "crc-arc" || tok == "crc-modbus" || tok == "crc-xmodem" ||
               tok == "bcc-sum" || tok == "bcc-sum20") {
      E e{E::Check};
      // The last branch gives 4 to the two sum kinds as well; the next two lines then replace it
      // with 5 or 6.
      e.check = tok == "bcc" ? 0 : tok == "crc-x25" ? 1 : tok == "crc-arc" ? 2 : tok == "crc-modbus" ? 3 : 4;
      if (tok == "bcc-sum") e.check = 5;
      if (tok == "bcc-sum20") e.check = 6;
      const bool oneByte = e.check == 0 || e.check >= 5;
      e.from = oneByte ? bccFrom : crcFrom;
      out.push_back(e);
      // The check's own bytes count, because Expect and Send also add them to the text that later
      // offsets index. This length must agree with what CheckBytes returns.
      pos += oneByte ? 1 : 2;
    } else if (tok.size() > 1 && tok[0] == '~') {
      if (expect) Bad(line, "~N only splits what is sent");
      E e{E::Pause};
      // Builds the two-token form Number wants, so that ~50 obeys the same limits as pause 50.
      e.ms = Number({"~", tok.substr(1)}, line);
      out.push_back(e);
    } else {
      Bad(line, "unknown token " + tok);
    }
  }
  // Also reached by a line holding only a | or an empty quoted text, as neither adds an element.
  if (out.empty()) Bad(line, t[0] + " without bytes");
  return out;
}

// The kinds are the numbers given in Elements; 4 falls to the default. Kinds 0, 5 and 6 give one
// byte, in step with oneByte there.
std::string CheckBytes(int kind, const std::string& over) {
  switch (kind) {
    case 0: return std::string(1, static_cast<char>(Bcc(over)));
    case 1: return Le16(CrcX25(over));
    case 2: return Le16(CrcArc(over));
    case 3: return Le16(CrcModbus(over));
    case 5: return std::string(1, static_cast<char>(BccSum(over, false)));
    case 6: return std::string(1, static_cast<char>(BccSum(over, true)));
    default: return Be16(CrcXmodem(over));
  }
}

// Makes seven data bits plus a parity bit in software, dropping the top bit of b. For 0x43, which
// has three ones, E gives C3 and O gives 43; for 0x41, with two ones, E gives 41 and O gives C1.
unsigned char WithParity(unsigned char b, char parity) {
  if (parity != 'E' && parity != 'O') return b;
  b &= 0x7F;
  const bool odd = __builtin_popcount(b) & 1;
  const bool set = parity == 'E' ? odd : !odd;
  return static_cast<unsigned char>(set ? (b | 0x80) : b);
}

// The termios code of a line speed; 0 for none.
speed_t SpeedCode(int baud) {
  static const std::pair<int, speed_t> kCodes[] = {{300, B300},     {600, B600},     {1200, B1200},  {2400, B2400},
                                                   {4800, B4800},   {9600, B9600},   {19200, B19200}, {38400, B38400},
                                                   {57600, B57600}, {115200, B115200}};
  for (const auto& [b, code] : kCodes)
    if (b == baud) return code;
  return 0;
}

}  // namespace

// Parses the whole script before anything plays. Blank and comment lines make no step but are
// counted, so reported line numbers match the script text.
ScriptedMeter::ScriptedMeter(const std::string& script) {
  std::istringstream in(script);
  std::string text;
  int line = 0;
  bool ended = false;
  while (std::getline(in, text)) {
    ++line;
    const std::vector<std::string> t = Tokens(text, line);
    if (t.empty()) continue;
    // Run returns at a hangup, so a step after it could not play.
    if (ended) Bad(line, "a step after hangup");
    Step s{};
    s.line = line;
    const std::string& cmd = t[0];
    if (cmd == "expect" || cmd == "send") {
      s.kind = cmd == "expect" ? Step::Expect : Step::Send;
      s.elements = Elements(t, 1, line, s.kind == Step::Expect);
    } else if (cmd == "send-hdlc" || cmd == "expect-hdlc") {
      if (t.size() < 4) Bad(line, cmd + " DEST SRC CONTROL [INFO...]");
      std::string dest, src, control, info, part;
      if (!Literal(t[1], line, &dest) || !Literal(t[2], line, &src) || !Literal(t[3], line, &control) ||
          control.size() != 1)
        Bad(line, cmd + " takes address bytes and one control byte");
      for (size_t i = 4; i < t.size(); ++i) {
        if (!Literal(t[i], line, &part)) Bad(line, "information must be literal bytes: " + t[i]);
        info += part;
      }
      s.kind = cmd == "send-hdlc" ? Step::Send : Step::Expect;
      // The frame is computed once, here, and stored as plain bytes; Expect and Send then treat it
      // like any other line.
      for (unsigned char b : HdlcFrame(dest, src, static_cast<uint8_t>(control[0]), info))
        s.elements.push_back(Element{Element::Byte, b});
    } else if (cmd == "reply") {
      if (t.size() != 2) Bad(line, "reply NAME");
      s.kind = Step::Reply;
      s.name = t[1];
    } else if (cmd == "pause" || cmd == "silence" || cmd == "timeout") {
      s.kind = cmd == "pause" ? Step::Pause : cmd == "silence" ? Step::Silence : Step::Timeout;
      s.ms = Number(t, line);
    } else if (cmd == "speed" || cmd == "baud") {
      s.kind = cmd == "speed" ? Step::Speed : Step::Baud;
      s.ms = Number(t, line);
      // Refusing unlisted speeds here means that Speed later compares against a real code, not the
      // 0 for none.
      if (!SpeedCode(s.ms)) Bad(line, "no line speed " + t[1]);
    } else if (cmd == "parity") {
      // The length is tested first, so that t[1][0] exists and a longer word such as EO is
      // refused.
      if (t.size() != 2 || t[1].size() != 1 || std::string("EON").find(t[1][0]) == std::string::npos)
        Bad(line, "parity E, O or N");
      s.kind = Step::Parity;
      s.parity = t[1][0];
    } else if (cmd == "hangup") {
      if (t.size() != 1) Bad(line, "hangup takes nothing");
      s.kind = Step::Hangup;
      ended = true;
    } else {
      Bad(line, "unknown step " + cmd);
    }
    steps_.push_back(std::move(s));
  }
  // Made after parsing: when a bad script throws, the destructor does not run, and there is no
  // descriptor to close yet.
  if (pipe2(stopPipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
}

// The order matters: the stop wakes the thread, the join waits until it has left, and only then
// are the descriptors it polls closed. A reply function still running delays the join until it
// returns.
ScriptedMeter::~ScriptedMeter() {
  Stop();
  if (thread_.joinable()) thread_.join();
  close(stopPipe_[0]);
  close(stopPipe_[1]);
}

// A second function under the same name replaces the first. The map has no lock, so register the
// functions before the script starts playing.
void ScriptedMeter::On(const std::string& name, Reply fn) { replies_[name] = std::move(fn); }

// Plays the script in the calling thread; Start runs the same method in a thread of its own. A
// script plays once: after its end a further call returns false.
bool ScriptedMeter::Play(int fd, std::function<void()> hangup) {
  {
    // A stopped script that never started has ended: it plays no more.
    std::lock_guard<std::mutex> g(m_);
    if (finished_) return false;
    started_ = true;
  }
  // Ends both directions but leaves fd open for its owner to close. shutdown works on sockets
  // only, so another kind of link needs its own function.
  if (!hangup) hangup = [fd] { shutdown(fd, SHUT_RDWR); };
  const bool ok = Run(fd, hangup);
  // An odd still_ means the meter is standing still. ReadMore adds to it in pairs, so it is even
  // here, and one more leaves it odd. This comes before finished_ is set, so whoever Wait releases
  // finds it done.
  if (!(still_ & 1)) ++still_;  // for good
  std::lock_guard<std::mutex> g(m_);
  ok_ = ok;
  finished_ = true;
  done_.notify_all();
  return ok;
}

// Call it at most once: assigning to a std::thread that is still joinable terminates the process.
// The descriptor must stay open until the script has ended.
void ScriptedMeter::Start(int fd, std::function<void()> hangup) {
  thread_ = std::thread([this, fd, hangup] { Play(fd, hangup); });
}

// Returns only when the script has ended, so it can take longer than timeoutMs.
bool ScriptedMeter::Wait(int timeoutMs) {
  {
    std::unique_lock<std::mutex> g(m_);
    if (!done_.wait_for(g, std::chrono::milliseconds(timeoutMs), [this] { return finished_; })) {
      // Set before the stop: Fail keeps the first report, so the failure the stop causes in the
      // running step does not hide the timeout.
      if (report_.empty()) report_ = started_ ? "the script did not end in time" : "the script never started";
      // Stop locks the same mutex, which is not recursive; holding it here would deadlock.
      g.unlock();
      Stop();
      g.lock();
      // A running script sees the stop at its next wait on the link; one
      // in a reply function of the test ends when that returns.
      done_.wait(g, [this] { return finished_; });
    }
  }
  if (thread_.joinable()) thread_.join();
  return ok();
}

// The byte is not read back, so the pipe stays readable and each later poll on it returns at once:
// a stop holds for the rest of the script.
void ScriptedMeter::Stop() {
  const char c = 1;
  if (write(stopPipe_[1], &c, 1) < 0) {
  }
  // A script that never started ends here: nothing else would end it.
  std::lock_guard<std::mutex> g(m_);
  if (!started_ && !finished_) {
    if (report_.empty()) report_ = "the script was stopped before it started";
    finished_ = true;
    ok_ = false;
    if (!(still_ & 1)) ++still_;
    done_.notify_all();
  }
}

bool ScriptedMeter::ok() const {
  std::lock_guard<std::mutex> g(m_);
  return finished_ && ok_;
}

bool ScriptedMeter::finished() const {
  std::lock_guard<std::mutex> g(m_);
  return finished_;
}

// Tells whether everything written on either side has been taken by the other: taken against
// written_ for meter to driver, given against read_ for driver to meter.
bool ScriptedMeter::Quiet(const std::function<uint64_t()>& taken, const std::function<uint64_t()>& given) const {
  // The meter's counts hold while it stands still; the driver's are read
  // in between, so that both sides balanced at one moment.
  const uint64_t still = still_.load();
  if (!(still & 1)) return false;
  const bool balanced = taken() == written_.load() && given() == read_.load();
  // Comparing the number, not just its oddness, catches a meter that woke and went back to waiting
  // during the reads: 5 would have become 7.
  return balanced && still_.load() == still;
}

std::string ScriptedMeter::report() const {
  std::lock_guard<std::mutex> g(m_);
  return report_;
}

std::string ScriptedMeter::received() const {
  std::lock_guard<std::mutex> g(m_);
  return received_;
}

// For reports: the bytes 02 41 become "02 41", with a blank before each byte but the first.
std::string ScriptedMeter::HexOf(const std::string& bytes) {
  std::string out;
  char b[4];
  for (unsigned char c : bytes) {
    snprintf(b, sizeof b, out.empty() ? "%02X" : " %02X", c);
    out += b;
  }
  return out;
}

std::string ScriptedMeter::HexToken(const std::string& bytes) {
  // The result is meant to be readable by Literal, which does not accept a bare 0x.
  if (bytes.empty()) return "";
  std::string out = "0x";
  char b[4];
  for (unsigned char c : bytes) {
    snprintf(b, sizeof b, "%02X", c);
    out += b;
  }
  return out;
}

// Keeps the first failure and returns false, so that a step can end with return Fail(...). It
// takes m_, so the caller must not hold it.
bool ScriptedMeter::Fail(const std::string& text) {
  std::lock_guard<std::mutex> g(m_);
  if (report_.empty()) report_ = text;
  return false;
}

// Waits once for input. Returns 0 when the deadline has passed, -1 when the link ended or a stop
// came, and 1 otherwise, which does not promise that pending_ grew.
int ScriptedMeter::ReadMore(int fd, int64_t deadline, bool still) {
  const int64_t left = LeftMs(deadline);
  if (left <= 0) return 0;
  pollfd p[2] = {{fd, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
  // Odd only during the poll itself. With still false the count stays even, and Quiet does not
  // take the wait for a standstill.
  if (still) ++still_;
  const int ready = poll(p, 2, static_cast<int>(left));
  if (still) ++still_;
  if (ready <= 0) return 1;  // the caller looks at the deadline again
  // Tested before the data, so a driver that keeps sending cannot hold off a stop.
  if (p[1].revents) return -1;
  char buf[256];
  const ssize_t n = read(fd, buf, sizeof buf);
  if (n <= 0) return -1;
  if (!packets_) {
    pending_.append(buf, static_cast<size_t>(n));
  } else if (buf[0] == TIOCPKT_DATA) {
    // In packet mode each read starts with a status byte; TIOCPKT_DATA says that line data follow
    // it, so that byte must not reach pending_.
    pending_.append(buf + 1, static_cast<size_t>(n - 1));
  } else if (buf[0] & TIOCPKT_FLUSHREAD) {
    // The driver's side discarded its input. The Baud step compares this count with the one taken
    // by the last Expect.
    ++flushes_;
  }
  return 1;
}

bool ScriptedMeter::Speed(int fd, const Step& s) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) return Fail("line " + std::to_string(s.line) + ": the link is no serial line");
  // On a pseudo-terminal's master side tcgetattr shows the settings of the other end, so this is
  // the speed the driver chose. Only the output speed is compared.
  if (cfgetospeed(&t) == SpeedCode(s.ms)) return true;
  std::string now = "an unknown speed";
  for (int b : {300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200})
    if (SpeedCode(b) == cfgetospeed(&t)) now = std::to_string(b) + " Bd";
  return Fail("line " + std::to_string(s.line) + ": the line runs at " + now + ", not " + std::to_string(s.ms) + " Bd");
}

// Delivers one byte, first from what earlier reads left over. Returns 1 with the byte, 0 when time
// ran out, -1 for an ended link or a stop, and -2 for a parity error described in parityError_.
int ScriptedMeter::Next(int fd, int64_t deadline, unsigned char* byte, bool still) {
  while (pending_.empty()) {
    const int r = ReadMore(fd, deadline, still);
    if (r <= 0) return r;
  }
  unsigned char b = static_cast<unsigned char>(pending_[0]);
  pending_.erase(0, 1);
  // Counted when a step consumes the byte, not when it is read from the link, so Quiet stays false
  // while bytes wait in pending_.
  ++read_;
  if (parity_ == 'E' || parity_ == 'O') {
    const bool odd = __builtin_popcount(b) & 1;
    // The ones of all eight bits are counted, parity bit included. On an even line C3 has four and
    // passes as 43, while a bare 43 has three and is an error.
    if (odd != (parity_ == 'O')) {
      char t[96];
      snprintf(t, sizeof t, "parity error: received %02X on an %s-parity line", b, parity_ == 'E' ? "even" : "odd");
      parityError_ = t;
      return -2;
    }
    b &= 0x7F;
  }
  {
    // Tests call received() from another thread while the script plays. The text holds the bytes
    // without their parity bit.
    std::lock_guard<std::mutex> g(m_);
    received_ += static_cast<char>(b);
  }
  *byte = b;
  return 1;
}

// Compares byte by byte and stops at the first difference. The received bytes stay in *matched,
// from which Run serves a later reply step.
bool ScriptedMeter::Expect(int fd, const Step& s, std::string* matched) {
  matched->clear();
  // A status comes before data that waits beside it: a flush the driver
  // made after these bytes may be read before them.
  flushesAtExpect_ = flushes_;
  std::string expected;  // for the report: ?? as 3F ..
  auto pattern = [&s] {
    std::string out;
    for (const Element& e : s.elements) {
      if (!out.empty()) out += ' ';
      out += e.kind == Element::Any ? "??" : e.kind == Element::Check ? (e.check == 0 || e.check >= 5 ? "bcc" : "crc crc") : HexOf(std::string(1, static_cast<char>(e.byte)));
    }
    return out;
  };
  // One deadline for the whole line; bytes that trickle in do not extend it.
  const int64_t deadline = After(timeoutMs_);
  for (const Element& e : s.elements) {
    std::string want;
    if (e.kind == Element::Byte) want = std::string(1, static_cast<char>(e.byte));
    if (e.kind == Element::Check) want = CheckBytes(e.check, matched->substr(e.from));
    const size_t n = e.kind == Element::Byte || e.kind == Element::Any ? 1 : want.size();
    for (size_t k = 0; k < n; ++k) {
      unsigned char b;
      const int r = Next(fd, deadline, &b);
      const std::string where = "line " + std::to_string(s.line) + ": offset " + std::to_string(matched->size());
      if (r == -2) return Fail(where + ": " + parityError_);
      if (r <= 0)
        return Fail(where + ": " + (r == 0 ? "nothing more came in time" : "the link ended") +
                    "; expected " + pattern() + "; received " + HexOf(*matched));
      // For Any, want is empty; testing the kind first keeps want[k] from being read.
      if (e.kind != Element::Any && static_cast<unsigned char>(want[k]) != b)
        return Fail(where + ": expected " + HexOf(want.substr(k, 1)) + ", received " +
                    HexOf(std::string(1, static_cast<char>(b))) + "; expected " + pattern() + "; received " +
                    HexOf(*matched + static_cast<char>(b)));
      *matched += static_cast<char>(b);
    }
  }
  return true;
}

// Adds the parity and writes everything, returning an empty string on success or the reason it
// could not.
std::string ScriptedMeter::Write(int fd, const std::string& bytes) {
  std::string out;
  for (unsigned char b : bytes) out += static_cast<char>(WithParity(b, parity_));
  // Counting afterwards would let the driver's count run ahead of written_ for a moment. What
  // could not be written is taken off again at the end.
  written_ += out.size();  // before the peer can take them
  // Without blocking: a driver that takes nothing more (the link full)
  // holds the meter until a stop, or as long as an expect waits.
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0 && !(flags & O_NONBLOCK)) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  std::string failure;
  size_t done = 0;
  int64_t deadline = After(timeoutMs_);
  while (done < out.size()) {
    const ssize_t n = write(fd, out.data() + done, out.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      // Each progress renews the wait, so the limit applies to a driver that takes nothing, not to
      // a long answer.
      deadline = After(timeoutMs_);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      failure = "the link ended";
      break;
    }
    const int64_t left = LeftMs(deadline);
    if (left <= 0) {
      failure = "the driver took nothing for " + std::to_string(timeoutMs_) + " ms (" +
                std::to_string(out.size() - done) + " bytes left to write)";
      break;
    }
    pollfd p[2] = {{fd, POLLOUT, 0}, {stopPipe_[0], POLLIN, 0}};
    // A poll that times out or is interrupted just goes round again; the next write or the
    // deadline decides.
    if (poll(p, 2, static_cast<int>(left)) > 0 && p[1].revents) {
      failure = "stopped while writing";
      break;
    }
  }
  // The flag belongs to the open file, which other descriptors may share, so a blocking link is
  // made blocking again, after a failure too.
  if (flags >= 0 && !(flags & O_NONBLOCK)) fcntl(fd, F_SETFL, flags);
  written_ -= out.size() - done;  // never written
  return failure;
}

bool ScriptedMeter::Send(int fd, const Step& s, const std::string& extra) {
  const std::string where = "line " + std::to_string(s.line) + ": ";
  // line collects the step's bytes from its start for the checks; chunk holds those not yet
  // written. A pause empties only chunk, so a check after ~N still covers the bytes before it.
  std::string line = extra, chunk;
  for (const Element& e : s.elements) {
    if (e.kind == Element::Pause) {
      if (const std::string why = Write(fd, chunk); !why.empty()) return Fail(where + why);
      chunk.clear();
      pollfd p{stopPipe_[0], POLLIN, 0};
      // Polling the stop pipe serves as a sleep that a stop can cut short.
      if (poll(&p, 1, e.ms) > 0) return Fail(where + "stopped");
      continue;
    }
    // Checks are computed over the bytes without parity, since Write adds that later, to the check
    // bytes as well.
    const std::string bytes = e.kind == Element::Byte ? std::string(1, static_cast<char>(e.byte))
                                                      : CheckBytes(e.check, line.substr(e.from));
    line += bytes;
    chunk += bytes;
  }
  if (const std::string why = Write(fd, chunk); !why.empty()) return Fail(where + why);
  return true;
}

// Plays the steps in order and ends at the first that fails. matched outlives its step, so a reply
// gets the text of the last expect, even with other steps in between.
bool ScriptedMeter::Run(int fd, const std::function<void()>& hangup) {
  std::string matched;
  // A speed switch shows on a pseudo-terminal's master side as the flush
  // that follows it: packet mode reports it.
  for (const Step& s : steps_) {
    int on = 1;
    if (s.kind == Step::Baud && !packets_ && ioctl(fd, TIOCPKT, &on) != 0)
      return Fail("line " + std::to_string(s.line) + ": the link is no pseudo-terminal");
    // Switched on before the first step, so that flushes are counted from the start, and only for
    // scripts with a baud step; others can run on a link that is no pseudo-terminal.
    if (s.kind == Step::Baud) packets_ = true;
  }
  for (const Step& s : steps_) {
    const std::string where = "line " + std::to_string(s.line) + ": ";
    switch (s.kind) {
      case Step::Expect:
        if (!Expect(fd, s, &matched)) return false;
        break;
      case Step::Send:
        if (!Send(fd, s, "")) return false;
        break;
      case Step::Reply: {
        auto it = replies_.find(s.name);
        if (it == replies_.end()) return Fail(where + "no function " + s.name);
        // Called in the playing thread with no lock held, so it may use received(). An empty
        // answer sends nothing and is no failure.
        const std::string answer = it->second(matched);
        if (answer.empty()) break;
        if (const std::string why = Write(fd, answer); !why.empty()) return Fail(where + why);
        break;
      }
      case Step::Pause: {
        pollfd p{stopPipe_[0], POLLIN, 0};
        if (poll(&p, 1, s.ms) > 0) return Fail(where + "stopped");
        break;
      }
      case Step::Silence: {
        // Real time: what follows the silence comes without the driver.
        unsigned char b;
        // Here 0, the deadline passing, is the success. Bytes left in pending_ by an earlier step
        // break the silence as well.
        const int r = Next(fd, After(s.ms), &b, false);
        if (r == 1) return Fail(where + "the driver sent " + HexOf(std::string(1, static_cast<char>(b))) + " during silence");
        if (r == -2) return Fail(where + parityError_);
        if (r < 0) return Fail(where + "the link ended during silence");
        break;
      }
      case Step::Timeout:
        // Holds until the next timeout step, for expects, for writes that make no progress and for
        // the wait for a speed switch.
        timeoutMs_ = s.ms;
        break;
      case Step::Parity:
        parity_ = s.parity;
        break;
      case Step::Speed:
        if (!Speed(fd, s)) return false;
        break;
      case Step::Baud: {
        const int64_t deadline = After(timeoutMs_);
        // Compared with the count from the start of the last expect, so a flush that was already
        // read during that expect still counts.
        while (flushes_ == flushesAtExpect_) {
          const int r = ReadMore(fd, deadline, true);
          if (r == 0) return Fail(where + "the driver switched no speed in time");
          if (r < 0) return Fail(where + "the link ended before the speed switch");
        }
        // ReadMore only collects bytes here. What it gathered up to the flush was sent too early,
        // and is reported before the speed is looked at.
        if (!pending_.empty())
          return Fail(where + "the driver sent " + HexOf(pending_) + " before the speed switch");
        // The flush shows only that something happened; this confirms that the line now runs at
        // the wanted speed.
        if (!Speed(fd, s)) return false;
        break;
      }
      case Step::Hangup:
        hangup();
        return true;
    }
  }
  return true;
}

}  // namespace tk
