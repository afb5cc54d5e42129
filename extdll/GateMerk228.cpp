// The two envelopes with a CRC-24 header: the GSM gateway MERK228 and the
// power-line concentrator DASKO (WR225).
#include <algorithm>
#include <cstring>
#include <vector>

#include "Clock.h"
#include "Gateway_impl.h"

namespace gw {

namespace {

constexpr int kHead = 8;

// REVERS 0 and the gateway mode for the device, unless its FLAGS keep them.
void GsmRevers(_devdef* dev) {
  if (dev->plc && (dev->plc->FLAGS & PLC_KEEP_REVERS)) return;
  dev->REVERS = 0;
  dev->gateMode = 1;
}

void ResetCounters(gate& g) {
  g.sent = g.expected = 0;
  g.rxCount = 0;
}

// The configuration command and its 4-byte answer.
int Configure(driver& d, _devdef* dev, gate& g, int k) {
  const unsigned char cmd[4] = {1, g.p2[0], g.p2[1], g.p2[2]};
  int r = d.GateWrite(dev, cmd, 4, 0, k);
  if (r <= 0) return r;
  unsigned char ans[4];
  r = ReadExact(d, dev, k, ans, 4, static_cast<uint32_t>(dev->RESP));
  return r < 0 ? r : 1;
}

}  // namespace

int Merk228Write(driver& d, _devdef* dev, gate& g, const unsigned char* buf, int n, int mode, int k) {
  if (n < 0 || n > 0xFFFF - kHead - 1) return d.SesErr(-19, "GSM-шлюз: длина PAYLOAD %d", n);
  std::vector<unsigned char> f(static_cast<size_t>(n) + kHead + 1);
  PutU16(&f[3], g.sent++);
  PutU16(&f[5], static_cast<unsigned>(n));
  f[7] = mode == 0 ? 0 : static_cast<unsigned char>(g.p1);
  if (n) memcpy(&f[kHead], buf, static_cast<size_t>(n));
  f[static_cast<size_t>(kHead + n)] = SumLess1(buf, n);
  PutCrc24(&f[0], &f[3], 5);
  return d.GateWrite(dev, f.data(), static_cast<int>(f.size()), mode, k + 1);
}

int Merk228Read(driver& d, _devdef* dev, gate& g, uint32_t timeoutMs, unsigned char* buf, int n, int k) {
  if (const int given = TakeBuffered(g, buf, n)) return given;
  // The packet begins within the caller's time and ends within its longest
  // bytes at the meter's speed.
  PieceWait piece(d, timeoutMs, kHead + kRxSize + 1, false);
  unsigned char h[kHead];
  int got = 0;
  int r = ReadPiece(d, dev, k + 1, h, kHead, piece, &got, kRxSize + 1);
  if (r < 0) {
    if (got > 0 && r == -8) {
      // The packet the gateway numbered began: its rest is thrown away
      // before the next request, and the next packet bears the next number.
      ++g.expected;
      return d.SesErr(-8, "Заголовок Мерк228 принят не полностью");
    }
    return r == -8 ? d.SesErr(-8, "Истекло время ожидания") : r;
  }
  // Slides one byte at a time until the header's CRC matches.
  while (!CrcMatches(h, h + 3, 5)) {
    // A line full of bytes that never make a header ends with the time.
    if (d.stop.load()) return d.SesErr(-5, "break");
    if (piece.TimedOut()) {
      d.GateCutRest(dev, k + 1, kRxSize + 1);
      return d.SesErr(-8, "Заголовок Мерк228 принят не полностью");
    }
    memmove(h, h + 1, kHead - 1);
    r = ReadPiece(d, dev, k + 1, h + kHead - 1, 1, piece, nullptr, kRxSize + 1);
    if (r < 0) return r == -8 ? d.SesErr(-8, "Заголовок Мерк228 принят не полностью") : r;
  }
  const unsigned number = GetU16(h + 3);
  const int len = static_cast<int>(GetU16(h + 5));
  if (number != g.expected) {
    d.DLLMessage(MSG_INFO, "Несовпадение №пакета - пришёл №%d, ожидался №%d\n", static_cast<int>(number),
                 static_cast<int>(g.expected));
    // The count goes on from the gateway's: one packet lost whole, or a
    // number spent on a stray byte taken for a cut header, fails this
    // exchange only, not every later one.
    g.expected = static_cast<uint16_t>(number + 1);
    return d.SesErr(-19, "Не совпадает номер конверта GSM-шлюза");
  }
  ++g.expected;
  if (len == 0) return d.SesErr(-17, "GSM-шлюз: отсутствуют PAYLOAD-данные от оконечного устройства");
  if (len > kRxSize) return d.SesErr(-19, "GSM-шлюз: длина PAYLOAD %d больше %d", len, kRxSize);
  unsigned char p[kRxSize + 1];
  r = ReadPiece(d, dev, k + 1, p, len + 1, piece);
  if (r < 0) return r == -8 ? d.SesErr(-8, "Истекло время ожидания") : r;
  if (SumLess1(p, len) != p[len]) return d.SesErr(-19, "GSM-шлюз: контр.сумма PAYLOAD-данных");
  Keep(g, p, len);
  return TakeBuffered(g, buf, n);
}

int Merk228OpenPort(driver& d, _devdef* dev, gate& g, int k) {
  ResetCounters(g);
  d.DLLMessage(MSG_INFO, "GSM-шлюз: команда настройки RS-485\n");
  int r = Configure(d, dev, g, k);
  if (r != 1) return r;
  d.DLLMessage(MSG_INFO, "GSM-шлюз: чтение версии ПО/RSSI/BER\n");
  const unsigned char ver = 0x80;
  r = d.GateWrite(dev, &ver, 1, 0, k);
  if (r <= 0) return r;
  unsigned char ans[4];
  r = ReadExact(d, dev, k, ans, 4, static_cast<uint32_t>(dev->RESP));
  if (r < 0) return r;
  d.signalLevel = ans[2] <= 31 ? -113 + 2 * ans[2] : -113;
  d.DLLMessage(MSG_INFO, "Soft v.%d RSSI=%d BER=%d\n", ans[1], d.signalLevel, ans[3]);
  if (!(dev->plc && (dev->plc->FLAGS & PLC_KEEP_REVERS))) {
    ExtLock lock(&d, __LINE__);
    for (_devdef* x = d.devs; x; x = x->next) {
      x->REVERS = 0;
      x->gateMode = 1;
    }
  }
  return 1;
}

int Merk228OpenDev(driver& d, _devdef* dev, gate& g, int k) {
  GsmRevers(dev);
  ResetCounters(g);
  return Configure(d, dev, g, k);
}

// ---- DASKO

namespace {

// The meter's address inside concentrator commands.
void MeterAddress(_devdef* dev, unsigned char out[4]) { Int2BCD4(dev->plc ? dev->plc->DEVNUM : 0, out); }

}  // namespace

int DaskoWrite(driver& d, _devdef* dev, gate&, const unsigned char* buf, int n, int k) {
  if (n < 0 || n > 255 - 8) return d.SesErr(-4, "DASKO: длина %d больше кадра", n);
  unsigned char cmd[256];
  cmd[0] = 0x00;
  cmd[1] = 0x00;
  int r = d.WR225(dev, cmd, 2, k, 3);
  if (r != 2) return r < 0 ? r : d.SesErr(-10, "DASKO: Ошибка записи конфигурации FLAGS=00");
  cmd[0] = 0x1B;
  MeterAddress(dev, cmd + 1);
  cmd[5] = 0x00;
  cmd[6] = 0x40;
  if (n) memcpy(cmd + 7, buf, static_cast<size_t>(n));
  r = d.WR225(dev, cmd, n + 7, k, 3);
  if (r != 6) return r < 0 ? r : d.SesErr(-10, "DASKO: Ошибка записи");
  cmd[0] = 0x00;
  cmd[1] = 0x08;
  r = d.WR225(dev, cmd, 2, k, 3);
  if (r != 2) return r < 0 ? r : d.SesErr(-10, "DASKO: Ошибка записи конфигурации FLAGS=08");
  return n;
}

int DaskoRead(driver& d, _devdef* dev, gate&, uint32_t timeoutMs, unsigned char* buf, int n, int k) {
  const uint32_t t0 = ts::TickCount();
  for (;;) {
    unsigned char cmd[256];
    cmd[0] = 0x9C;
    MeterAddress(dev, cmd + 1);
    cmd[5] = 0x00;
    const int r = d.WR225(dev, cmd, 6, k, 3);
    if (r < 0) return r;
    if (r > 13) {
      const int take = std::min(r - 13, n);
      memcpy(buf, cmd + 13, static_cast<size_t>(take));
      return take;
    }
    // 12 bytes: nothing from the meter yet.
    if (ts::TicksSince(t0) >= timeoutMs) return d.SesErr(-8, "Нет ответа");
  }
}

int DaskoOpenDev(driver& d, _devdef* dev, gate&, int k) {
  unsigned char cmd[256];
  cmd[0] = 0x97;
  MeterAddress(dev, cmd + 1);
  const int r = d.WR225(dev, cmd, 5, k, 3);
  if (r < 0) return r;
  if (r == 8) {
    d.DLLMessage(MSG_INFO, "Счётчик %d : VER=%d.%d HP=%d\n", dev->plc ? static_cast<int>(dev->plc->DEVNUM) : 0,
                 cmd[5] >> 4, cmd[5] & 15, cmd[6]);
    return 1;
  }
  if (r == 1) return d.SesErr(-10, "Устройство недоступно");
  return d.SesErr(-10, "Отсутствует информация об устройстве");
}

}  // namespace gw

using namespace gw;

int driver::WR225(_devdef* dev, unsigned char* buf, int n, int k, int what) {
  gate* g = At(dev, k);
  if (!g || g->type != GATE_DASKO) return SesErr(-23, "Нет шлюза DASKO");
  if (what & 2) {
    if (n < 0 || n > 255) return SesErr(-4, "DASKO: длина %d больше кадра", n);
    unsigned char f[255 + 9];
    PutU16(f + 3, 0xFFFF);
    PutU16(f + 5, static_cast<unsigned>(g->p1));
    f[7] = static_cast<unsigned char>(n);
    if (n) memcpy(f + 8, buf, static_cast<size_t>(n));
    f[8 + n] = SumLess1(buf, n);
    PutCrc24(f, f + 3, 5);
    const int r = GateWrite(dev, f, n + 9, 1, k + 1);
    if (r <= 0) return SesErr(r < 0 ? r : -9, "Ошибка передачи %d", r);
  }
  if (!(what & 1)) return 0;
  // The frame begins within RESP and ends within that and its longest bytes
  // (a payload of 255) at the meter's speed.
  const uint32_t resp = static_cast<uint32_t>(std::max(dev->RESP, 0));
  constexpr int kFrameMost = 255 + 9;
  PieceWait piece(*this, resp, kFrameMost, false);
  bool began = false;
  unsigned char f[kFrameMost];
  int have = 0;
  for (;;) {
    const int want = have < 8 ? 8 : f[7] + 9;
    if (have >= want) break;
    const uint32_t left = std::min(piece.Left(), LineLeft());
    if (left == 0) {
      // A frame that began leaves its rest (up to its longest) on the line.
      if (began) GateCutRest(dev, k + 1, want - have + (have < 8 ? kFrameMost - 8 : 0));
      return SesErr(-8, "За время %d mc принято %d байт", static_cast<int>(began ? piece.Limit() : resp), have);
    }
    const int r = GateRead(dev, left, f + have, want - have, k + 1);
    if (r < 0 && r != -8) return SesErr(r, "Ошибка приёма %d", r);
    if (r > 0) {
      piece.Began();
      began = true;
      have += r;
      if (have >= 8 && !CrcMatches(f, f + 3, 5)) return SesErr(-7, "Ошибка контр.суммы заголовка");
    }
  }
  const unsigned from = GetU16(f + 3);
  if (from != static_cast<unsigned>(g->p1))
    return SesErr(-10, "Пришёл ответ от концентратора %d (0x%04X)", static_cast<int>(from), from);
  const int len = f[7];
  if (SumLess1(f + 8, len) != f[8 + len]) return SesErr(-7, "Ошибка контр.суммы PAYLOAD");
  // Receiving only: the caller's n bounds the answer; a full exchange
  // leaves it in the command's buffer, which holds 255 bytes.
  const int take = std::min(len, what == 1 ? std::max(n, 0) : 255);
  memcpy(buf, f + 8, static_cast<size_t>(take));
  return take;
}
