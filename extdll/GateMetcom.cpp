// METCOM: a half-duplex radio modem keyed with RTS; numbered blocks with
// acknowledgements.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "Clock.h"
#include "Gateway_impl.h"

namespace gw {

namespace {

constexpr int kHead = 13;
constexpr unsigned char SOH = 0x01, STX = 0x02, ETX = 0x03;

unsigned char Xor(const unsigned char* p, int n) {
  unsigned char x = 0;
  for (int i = 0; i < n; ++i) x ^= p[i];
  return x;
}

// 0x01 '1' devnum S R length and the XOR of bytes 1..11.
void Head(unsigned char* h, int devnum, char s, char r, const char* length) {
  char text[16];
  snprintf(text, sizeof text, "1%05d%c%c%.3s", devnum % 100000, s, r, length);
  h[0] = SOH;
  memcpy(h + 1, text, 11);
  h[12] = Xor(h + 1, 11);
}

// Sends with RTS on: 300 ms before, the sending time at 1200 baud after.
int Keyed(driver& d, _devdef* dev, const unsigned char* p, int n, int k, uint32_t after) {
  d.Vsetpar("COM.RTS=ON");
  d.Sleep2(300);
  const int r = d.GateWrite(dev, p, n, 1, k + 1);
  d.Sleep2(after);
  d.Vsetpar("COM.RTS=OFF");
  return r;
}

uint32_t SendTime(int n) { return static_cast<uint32_t>(n) * 10000 / 1200 + 100; }

// The 14-byte block without data: the query and the acknowledgement.
int Short(driver& d, _devdef* dev, gate& g, char s, char r, int k) {
  unsigned char b[kHead + 1];
  Head(b, g.p1, s, r, "000");
  b[kHead] = ETX;
  return Keyed(d, dev, b, kHead + 1, k, 300);
}

}  // namespace

int MetcomWrite(driver& d, _devdef* dev, gate& g, const unsigned char* buf, int n, int k) {
  if (n < 0 || n + 3 > 999) return d.SesErr(-4, "METCOM: длина %d больше блока", n);
  g.S = g.S % 9 + 1;
  g.lastBlock = 0;
  g.blockAsked = 0;
  g.rxCount = 0;
  std::vector<unsigned char> b(static_cast<size_t>(kHead + n + 3));
  char length[8];
  snprintf(length, sizeof length, "%03d", n + 3);
  Head(b.data(), g.p1, static_cast<char>('0' + g.S), static_cast<char>('0' + g.R), length);
  b[kHead] = STX;
  if (n) memcpy(&b[kHead + 1], buf, static_cast<size_t>(n));
  b[static_cast<size_t>(kHead + 1 + n)] = ETX;
  b.back() = static_cast<unsigned char>(Xor(buf, n) ^ ETX);
  const std::vector<unsigned char> shown = d.Shown(buf, n);
  d.DLLMessage(MSG_TRACE, ">S%dR%d '%.*s'\n", g.S, g.R, n, reinterpret_cast<const char*>(shown.data()));
  return Keyed(d, dev, b.data(), static_cast<int>(b.size()), k, SendTime(static_cast<int>(b.size())));
}

int MetcomRead(driver& d, _devdef* dev, gate& g, uint32_t timeoutMs, unsigned char* buf, int n, int k) {
  if (const int given = TakeBuffered(g, buf, n)) return given;
  if (g.lastBlock) return 0;
  // The block an acknowledgement asked for is read now, not left behind.
  if (g.blockAsked) {
    g.blockAsked = 0;
    d.GateCutRest(dev, k + 1, 0);
  }
  // The block begins within the caller's time and ends within its longest
  // bytes at the meter's speed.
  PieceWait piece(d, timeoutMs, kHead + kRxSize, false);
  unsigned char h[kHead];
  int r = ReadPiece(d, dev, k + 1, h, kHead, piece, nullptr, kRxSize);
  if (r < 0) return r;
  for (unsigned char& c : h) c &= 0x7F;
  if (h[0] != SOH) return d.SesErr(-10, "Ошибка в заголовоке METCOM");
  if (Xor(h + 1, 12) != 0) return d.SesErr(-7, "Нарушена cs заголовка METCOM");
  const bool last = h[1] == '0';
  int len = 0;
  for (int i = 9; i < 12; ++i) {
    if (h[i] < '0' || h[i] > '9') return d.SesErr(-10, "Ошибка в заголовоке METCOM");
    len = len * 10 + (h[i] - '0');
  }
  if (len < 3 || len > kRxSize) return d.SesErr(-10, "Ошибка в заголовоке METCOM: длина %d", len);
  g.R = h[7] >= '0' && h[7] <= '9' ? h[7] - '0' : 0;
  d.DLLMessage(MSG_TRACE, "<S%cR%c %dbytes\n", h[7], h[8], len);
  unsigned char data[kRxSize];
  r = ReadPiece(d, dev, k + 1, data, len, piece);
  if (r < 0) return r;
  if (Xor(data + 1, len - 1) != 0) return d.SesErr(-7, "Ошибка cs блока данных");
  const unsigned char* end = std::find(data + 1, data + len, ETX);
  const int payload = static_cast<int>(end - (data + 1));
  Keep(g, data + 1, payload);
  if (last) {
    g.lastBlock = 1;
  } else if (d.LineLeft() == 0) {
    // No acknowledgement asks for the next block once the step's bound
    // passed (the block took it): the reader finds the bound passed and
    // ends the answer there; the gateway waits.
  } else {
    d.DLLMessage(MSG_TRACE, ">S%dR%d kvit\n", g.S, g.R);
    const int w = Short(d, dev, g, static_cast<char>('0' + g.S), static_cast<char>('0' + g.R), k);
    if (w <= 0) return w;
    // The next block comes: one whole block left to come, should the
    // reader end the answer before it reads it (its deadline, or more than
    // the longest answer came).
    g.blockAsked = 1;
    d.GateCutRest(dev, k + 1, kHead + kRxSize);
  }
  return TakeBuffered(g, buf, n);
}

int MetcomOpenDev(driver& d, _devdef* dev, gate& g, int k) {
  d.parity = 'N';
  d.Sleep2(200);
  g.S = g.R = 0;
  g.lastBlock = 0;
  g.blockAsked = 0;
  g.rxCount = 0;
  d.DLLMessage(MSG_TRACE, ">S0R? init\n");
  const int w = Short(d, dev, g, '0', '?', k);
  if (w <= 0) return w;
  unsigned char ans[kHead + 1];
  const int r = ReadExact(d, dev, k + 1, ans, kHead + 1, static_cast<uint32_t>(std::max(dev->RESP, 0)));
  return r < 0 ? r : 1;
}

}  // namespace gw
