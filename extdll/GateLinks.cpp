// The envelopes of routing and radio links: RDM, KYL, CDMA and the IP
// telemetry server IPT.
#include <algorithm>
#include <cstring>
#include <vector>

#include "Clock.h"
#include "Gateway_impl.h"

namespace gw {

// ---- RDM

namespace {

// The byte that makes the sum of the bytes 0.
unsigned char ZeroSum(const unsigned char* p, int n) {
  // Only the low byte of the negated sum remains: for 01 02 the sum is 3 and the result FD, and 01
  // + 02 + FD is 0 modulo 256.
  unsigned s = 0;
  for (int i = 0; i < n; ++i) s += p[i];
  return static_cast<unsigned char>(0u - s);
}

// A verdict, not the sum: 0 when the bytes, their check byte included, add up to 0 modulo 256,
// otherwise 1.
unsigned char Sum(const unsigned char* p, int n) { return static_cast<unsigned char>(ZeroSum(p, n) == 0 ? 0 : 1); }

}  // namespace

int RdmWrite(driver& d, _devdef* dev, gate& g, const unsigned char* buf, int n, int mode, int k) {
  // Payload lengths above 255 keep their high bits in bits 3..5 of byte 0.
  if (n < 0 || n > 0x7FF) return d.SesErr(-4, "RDM-шлюз: длина %d", n);
  const int route = g.p1;
  std::vector<unsigned char> f(static_cast<size_t>(route + 3 + n + 1));
  // The route length is stored less two in three bits, so it must lie in 2..9. For a route of 2
  // and 300 payload bytes (0x12C), this byte is 08 and the length byte below is 2C.
  f[0] = static_cast<unsigned char>(((route - 2) & 7) | ((n >> 8) << 3));
  memcpy(&f[1], g.p2, static_cast<size_t>(route));
  f[static_cast<size_t>(route + 1)] = static_cast<unsigned char>(n);
  // Covers byte 0, the route and the length byte, so it has to come after all of them are set. The
  // payload has its own check byte at the end.
  f[static_cast<size_t>(route + 2)] = ZeroSum(f.data(), route + 2);
  if (n) memcpy(&f[static_cast<size_t>(route + 3)], buf, static_cast<size_t>(n));
  f.back() = ZeroSum(buf, n);
  return d.GateWrite(dev, f.data(), static_cast<int>(f.size()), mode, k + 1);
}

// What an earlier frame left over is handed out first; the line is read only when nothing is
// buffered.
int RdmRead(driver& d, _devdef* dev, gate& g, uint32_t timeoutMs, unsigned char* buf, int n, int k) {
  if (const int given = TakeBuffered(g, buf, n)) return given;
  // The frame begins within the caller's time and ends within its longest
  // bytes (nine route bytes and a full buffer) at the meter's speed.
  constexpr int kFrameMost = 9 + 3 + kRxSize + 1;
  PieceWait piece(d, timeoutMs, kFrameMost, false);
  unsigned char f[kFrameMost + 4];
  // Six bytes make the shortest frame: two route bytes, three of header and an empty payload's
  // check byte. Reading that many first cannot run into a following frame.
  int r = ReadPiece(d, dev, k + 1, f, 6, piece, nullptr, kFrameMost - 6);
  if (r < 0) return r;
  const int route = (f[0] & 7) + 2;
  const int len = f[route + 1] + (f[0] & 0x38) * 32;
  const int total = route + 3 + len + 1;
  if (len > kRxSize) return d.SesErr(-4, "RDM-шлюз: длина %d больше %d", len, kRxSize);
  if (total > 6) {
    r = ReadPiece(d, dev, k + 1, f + 6, total - 6, piece);
    if (r < 0) return r;
  }
  if (Sum(f, route + 3)) return d.SesErr(-7, "RDM-шлюз: Контр.сумма заголовка");
  if (Sum(f + route + 3, len + 1)) return d.SesErr(-7, "RDM-шлюз: Контр.сумма инф.части");
  Keep(g, f + route + 3, len);
  // An empty payload is a valid frame and gives 0, not an error.
  if (!len) return 0;
  return TakeBuffered(g, buf, n);
}

// ---- KYL

int KylOpenDev(driver& d, _devdef* dev, gate& g, int k) {
  // p2 and p3 hold these numbers as raw bytes, hence the copies.
  int32_t r1, r2;
  memcpy(&r1, g.p2, sizeof r1);
  memcpy(&r2, g.p3, sizeof r2);
  // The third value keeps r2 in the low three bits and p4 above them: p4 = 1 and r2 = 3 give 0B.
  const unsigned char regs[3][2] = {
      {0x07, static_cast<unsigned char>(g.p1)},
      {0x03, static_cast<unsigned char>(r1)},
      {0x0F, static_cast<unsigned char>(g.p4 * 8 + r2)},
  };
  for (const auto& rv : regs) {
    // The last byte is the sum of the bytes after 55 AA, modulo 256: for the pair 07, 05 it is 03
    // + 07 + 05 = 0F.
    const unsigned char cmd[7] = {0x55, 0xAA, 0x03, rv[0], rv[1], 0x00,
                                  static_cast<unsigned char>((0x03 + rv[0] + rv[1]) & 0xFF)};
    int r = d.GateWrite(dev, cmd, 7, 0, k + 1);
    if (r <= 0) return r;
    unsigned char ans[6];
    // Each command waits for its six answer bytes before the next is sent; a failure stops the
    // sequence at once.
    r = ReadExact(d, dev, k + 1, ans, 6, static_cast<uint32_t>(dev->RESP));
    if (r < 0) return r;
  }
  return 1;
}

// ---- CDMA

int CdmaOpenDev(driver& d, _devdef* dev, gate& g, int k) {
  constexpr int kAnswerMost = 128;
  // p1 remembers that the connection stands, so later calls return 1 without any traffic. The body
  // runs at most once, as each way through it ends in a break or a return.
  while (!g.p1) {
    char hello[80];
    const int len = snprintf(hello, sizeof hello, "ACK%s%c", reinterpret_cast<const char*>(g.p2), '\n');
    int r = d.GateWrite(dev, reinterpret_cast<const unsigned char*>(hello), len, 0, k + 1);
    if (r <= 0) return r;
    // The answer may come in pieces: it is judged once its first three
    // bytes or its line end came.
    char ans[kAnswerMost + 1] = {};
    int have = 0;
    PieceWait piece(d, 50000, kAnswerMost, false);
    while (have < 3 && !memchr(ans, '\n', static_cast<size_t>(have))) {
      r = d.GateRead(dev, std::max<uint32_t>(piece.Left(), 1), reinterpret_cast<unsigned char*>(ans) + have,
                     kAnswerMost - have, k + 1);
      // An error after some bytes came does not hide them: the partial answer is judged below and
      // shown in the message. With nothing received, the error itself is returned.
      if (r < 0) {
        if (have == 0) return r;
        break;
      }
      if (r > 0) {
        piece.Began();
        have += r;
      } else if (piece.TimedOut()) {
        break;
      } else {
        // Nothing came but time is left; the pause keeps the loop from spinning.
        d.Sleep2(10);
      }
    }
    // Only the first three characters count, so "CONNECT" passes. A line cut short, such as "N"
    // and a line end, falls through to the error.
    if (have >= 3 && memcmp(ans, "CON", 3) == 0) {
      g.p1 = 1;
      break;
    }
    return d.SesErr(-23, "Ошибка шлюза %s", ans);
  }
  return 1;
}

// ---- IPT

namespace {

enum : unsigned {
  kPublicLogin = 0xC001,
  kPublicLoginResponse = 0x4001,
  kConnectionOpen = 0x9003,
  kConnectionOpenResponse = 0x1003,
};
constexpr int kIptHead = 8;

// The length field counts the 8 header bytes too: a body of 5 gives 13. The message number is the
// low byte of g.sent and wraps after 255.
std::vector<unsigned char> Message(gate& g, unsigned command, const std::vector<unsigned char>& body) {
  std::vector<unsigned char> m(kIptHead + body.size());
  PutU16(&m[0], command);
  m[2] = static_cast<unsigned char>(g.sent++);
  m[3] = 0;
  PutU32(&m[4], static_cast<uint32_t>(m.size()));
  std::copy(body.begin(), body.end(), m.begin() + kIptHead);
  return m;
}

void AddText(std::vector<unsigned char>& body, const char* text) {
  body.insert(body.end(), text, text + strlen(text));
  body.push_back(0);
}

// One answer: its command and body (at most the receive buffer).
int Answer(driver& d, _devdef* dev, int k, bool skipEsc, unsigned* command, std::vector<unsigned char>* body) {
  const uint32_t resp = static_cast<uint32_t>(std::max(dev->RESP, 0));
  // One message: it begins within RESP and ends within its longest bytes
  // (a leading ESC, the header and a full buffer) at the meter's speed.
  PieceWait piece(d, resp, 1 + kIptHead + kRxSize, false);
  unsigned char h[kIptHead];
  // The first byte is read alone because it may be an ESC standing before the header; in that case
  // the header's first byte is read again in its place.
  int r = ReadPiece(d, dev, k + 1, h, 1, piece);
  if (r < 0) return r;
  if (skipEsc && h[0] == ESC) {
    r = ReadPiece(d, dev, k + 1, h, 1, piece, nullptr, kIptHead - 1 + kRxSize);
    if (r < 0) return r;
  }
  r = ReadPiece(d, dev, k + 1, h + 1, kIptHead - 1, piece, nullptr, kRxSize);
  if (r < 0) return r;
  const uint32_t total = GetU32(h + 4);
  // The lower bound is tested first since the subtraction is unsigned and would wrap for a total
  // under 8. The upper bound limits the allocation below to the receive buffer's size.
  if (total < kIptHead || total - kIptHead > static_cast<uint32_t>(kRxSize))
    return d.SesErr(-10, "IPT-сервер: длина сообщения %u", total);
  body->assign(total - kIptHead, 0);
  if (!body->empty()) {
    r = ReadPiece(d, dev, k + 1, body->data(), static_cast<int>(body->size()), piece);
    if (r < 0) return r;
  }
  *command = GetU16(h);
  return 1;
}

}  // namespace

int IptOpenPort(driver& d, _devdef* dev, gate& g, int k) {
  // p1 tracks the session: 2 while logging in, 3 once the login is accepted, 4 once IptOpenDev has
  // a connection. IptWrite sends data only in state 4.
  g.p1 = 2;
  // Half an ESC pair left from an earlier session must not change the first byte of this one.
  g.escPending = 0;
  std::vector<unsigned char> body;
  AddText(body, g.p3);
  AddText(body, g.iptPassword);
  const std::vector<unsigned char> m = Message(g, kPublicLogin, body);
  int w;
  {
    // The block limits this object's life to the one write that carries the password.
    TraceSecret hide(&d, reinterpret_cast<const unsigned char*>(g.iptPassword), static_cast<int>(strlen(g.iptPassword)));
    w = d.GateWrite(dev, m.data(), static_cast<int>(m.size()), 0, k + 1);
  }
  if (w <= 0) return w;
  unsigned command = 0;
  const int r = Answer(d, dev, k, false, &command, &body);
  if (r != 1) return r;
  if (command != kPublicLoginResponse) return d.SesErr(-10, "Ожидалась команда IptPublicLoginResponse");
  // An empty body becomes -1, so it is refused like any code other than 1.
  const int code = body.empty() ? -1 : body[0];
  if (code != 1) return d.SesErr(-15, "IPT-сервер отверг команду PublicLogin(%s), ошибка %d", g.p3, code);
  g.p1 = 3;
  return 1;
}

int IptOpenDev(driver& d, _devdef* dev, gate& g, int k) {
  if (g.p1 == 4) return 1;
  std::vector<unsigned char> body;
  AddText(body, g.iptNumber);
  std::vector<unsigned char> m = Message(g, kConnectionOpen, body);
  // Commands go out behind a single ESC, whereas IptWrite doubles each ESC in data; that is how
  // the two differ on the one stream.
  m.insert(m.begin(), ESC);
  const int w = d.GateWrite(dev, m.data(), static_cast<int>(m.size()), 0, k + 1);
  if (w <= 0) return w;
  unsigned command = 0;
  const int r = Answer(d, dev, k, true, &command, &body);
  if (r != 1) return r;
  if (command != kConnectionOpenResponse) return d.SesErr(-10, "Ожидалась команда IptConnectionOpenResponse");
  const int code = body.empty() ? -1 : body[0];
  if (code != 1) return d.SesErr(-15, "IPT-сервер:ConnectionOpen(%s), ошибка %d", g.iptNumber, code);
  g.p1 = 4;
  return 1;
}

int IptWrite(driver& d, _devdef* dev, gate& g, const unsigned char* buf, int n, int mode, int k) {
  // Mode 0 passes through unescaped and needs no open connection.
  if (mode == 0) return d.GateWrite(dev, buf, n, mode, k + 1);
  if (g.p1 != 4) return d.SesErr(-9, "IPT-сервер: соединение с %s не открыто", g.iptNumber);
  std::vector<unsigned char> out;
  out.reserve(static_cast<size_t>(std::max(n, 0)) * 2);
  for (int i = 0; i < n; ++i) {
    out.push_back(buf[i]);
    if (buf[i] == ESC) out.push_back(ESC);
  }
  return d.GateWrite(dev, out.data(), static_cast<int>(out.size()), mode, k + 1);
}

int IptRead(driver& d, _devdef* dev, gate& g, uint32_t timeoutMs, unsigned char* buf, int n, int k) {
  const uint32_t t0 = ts::TickCount();
  for (;;) {
    // Each round gets only what is left of the caller's time, and 0 once it is used up, as the
    // unsigned difference would otherwise wrap.
    const uint32_t used = ts::TicksSince(t0);
    const int r = d.GateRead(dev, used >= timeoutMs ? 0 : timeoutMs - used, buf, n, k + 1);
    if (r <= 0) return r;
    // ESC drops out; the byte after it is taken as it is.
    int out = 0;
    // Compacts in place: out never passes i, so no unread byte is overwritten. escPending lives in
    // the gate because a pair can be split between reads: ESC in one and ESC 41 in the next give
    // ESC 41.
    for (int i = 0; i < r; ++i) {
      if (!g.escPending && buf[i] == ESC) {
        g.escPending = 1;
        continue;
      }
      g.escPending = 0;
      buf[out++] = buf[i];
    }
    // A read that held only a lone ESC leaves nothing to return, and 0 would look like silence, so
    // the loop reads on.
    if (out) return out;
  }
}

}  // namespace gw
