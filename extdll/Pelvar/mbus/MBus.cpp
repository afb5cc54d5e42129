// M-Bus (EN 13757-2 frames, EN 13757-3 records) and the Apator heat meter:
// one REQ_UD2 exchange, the data records traced, eight values published
// from the fixed positions of this meter's answer.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "Clock.h"
#include "../Codecs.h"
#include "../Pelvar.h"

namespace {

constexpr int kFrameL = 100;  // this meter's L field: 106 bytes in all
constexpr int kFrame = kFrameL + 6;
constexpr int kSumAt = kFrameL + 4;  // position of the checksum
constexpr int kRecords = 19;  // first data record

// The quantity of a VIF (bit 7 cleared): false for a coding the meter
// family does not use.
struct Quantity {
  const char* name;
  const char* unit;
  int exp10;  // the value is scaled by this power of ten, dividing exactly
  double factor = 1;  // then by this (the time units)
};

bool VifQuantity(int v, Quantity* q) {
  const int n = v & 7, b = v & 3;
  static const double kTime[4] = {1.0 / 3600, 1.0 / 60, 1, 24};
  if (v <= 0x07) *q = {"Энергия", "Wh", n - 3};
  else if (v <= 0x0F) *q = {"Энергия", "Дж", n};
  else if (v <= 0x17) *q = {"Объём", "m3", n - 6};
  else if (v <= 0x1F) *q = {"Масса", "kg", n - 3};
  else if (v <= 0x23) *q = {"Время во включенном состоянии", "час", 0, kTime[b]};
  else if (v <= 0x27) *q = {"Время работы", "час", 0, kTime[b]};  // the same units as the on-time
  else if (v <= 0x2F) *q = {"Мощность", "Wt", n - 3};
  else if (v <= 0x37) *q = {"Мощность", "Дж/ч", n};
  else if (v <= 0x3F) *q = {"Объемный расход", "m3/ч", n - 6};
  else if (v >= 0x58 && v <= 0x5B) *q = {"Температура прямого потока", "gradC", b - 3};
  else if (v >= 0x5C && v <= 0x5F) *q = {"Температура обратного потока", "gradC", b - 3};
  else if (v >= 0x68 && v <= 0x6B) *q = {"Давление", "кПа", b - 1};
  else if (v == 0x6C || v == 0x6D) *q = {"Дата", "", 0};
  else if (v == 0x6E || v == 0x6F) *q = {"", "", 0};
  else if (v >= 0x78 && v != 0x7C) *q = {"AnyVIF", "", 0};  // 0x7C: plain-text unit
  else return false;
  return true;
}

// n bytes as an unsigned number or as BCD digits, in the record's order.
uint32_t Number(const unsigned char* p, int n, bool msbFirst) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | p[msbFirst ? i : n - 1 - i];
  return v;
}
uint32_t Digits(const unsigned char* p, int n, bool msbFirst) { return msbFirst ? BCD2Int2(p, n) : BCD2Int(p, n); }

}  // namespace

int PelvarDriver::MBusScan(_devdef*, const unsigned char* rec, int avail, int msbFirst) {
  if (avail < 1) return SesErr(-14, "Запись M-Bus выходит за пределы данных");
  int i = 0;
  const unsigned char dif = rec[i++];
  if (dif == 0x2F) return 1;  // filler
  if (dif == 0x0F || dif == 0x1F) return 0;  // manufacturer data up to the end
  char suffix[64] = "";
  if (dif & 0x80) {
    if (i >= avail) return SesErr(-14, "Запись M-Bus выходит за пределы данных");
    const unsigned char dife = rec[i++];
    if (dife & 0x80) return SesErr(-14, "Не распознан DIF=0x%02X DIFE=0x%02X", dif, dife);
    if (dife & 0x0F) return SesErr(-14, "Не распознан DIF=0x%02X DIFE=0x%02X (НомерПамяти)", dif, dife);
    if (dife & 0x40) snprintf(suffix, sizeof suffix, " Unit%d", 1);
    if (const int tariff = (dife >> 4) & 3)
      snprintf(suffix + strlen(suffix), sizeof suffix - strlen(suffix), " Тариф%d", tariff);
  }
  if (i >= avail) return SesErr(-14, "Запись M-Bus выходит за пределы данных");
  const unsigned char vif = rec[i++];
  if (vif & 0x80) {  // the VIFE chain is stepped over whole
    unsigned char e;
    do {
      if (i >= avail) return SesErr(-14, "Запись M-Bus выходит за пределы данных");
      e = rec[i++];
    } while (e & 0x80);
  }
  const int v = vif & 0x7F;
  Quantity q{};
  if (!VifQuantity(v, &q)) return SesErr(-14, "Не распознан VIF=0x%0X", vif);
  int len;
  switch (dif & 0x0F) {
    case 0x0: len = 0; break;
    case 0x2: len = 2; break;
    case 0x4: len = 4; break;
    case 0xA: len = 2; break;
    case 0xC: len = 4; break;
    default: return SesErr(-14, "Не распознан DIF");
  }
  if (i + len > avail) return SesErr(-14, "Запись M-Bus выходит за пределы данных");
  const unsigned char* data = rec + i;
  const bool msb = msbFirst != 0;
  double value = 1;  // no value: the trace shows the scale alone
  switch (dif & 0x0F) {
    case 0x2:
      if (v == 0x6C) {  // type G date
        const uint32_t d = Number(data, 2, msb);
        DLLMessage(2, "Дата %02d/%02d/%02d\n", static_cast<int>(d & 0x1F), static_cast<int>(d >> 8 & 0x0F),
                   static_cast<int>((d >> 5 & 7) + 8 * (d >> 12 & 0x0F)));
        return i + len;
      }
      break;
    case 0x4:
      value = Number(data, 4, msb);
      if (v == 0x6D) {  // type F date and time
        const uint32_t d = static_cast<uint32_t>(value);
        DLLMessage(2, "Дата %02d/%02d/%02d %02d:%02d\n", static_cast<int>(d >> 16 & 0x1F),
                   static_cast<int>(d >> 24 & 0x0F), static_cast<int>((d >> 21 & 7) + 8 * (d >> 28 & 0x0F)),
                   static_cast<int>(d >> 8 & 0x1F), static_cast<int>(d & 0x3F));
        return i + len;
      }
      break;
    case 0xA:
    case 0xC:
      value = Digits(data, len, msb);
      break;
  }
  DLLMessage(2, "%s%s=%f , %s\n", q.name, suffix, ScaledTen(value, q.exp10).value * q.factor, q.unit);
  return i + len;
}

int PelvarDriver::ReadApator(_devdef* dev) {
  PelvarPlc* p = Plc(dev);
  if (!p) return 0;
  unsigned char a[256] = {};
  const unsigned char addr = static_cast<unsigned char>(p->DEVNUM);
  const unsigned char req[5] = {0x10, 0x7B, addr, static_cast<unsigned char>(0x7B + addr), 0x16};
  const int w = GateWrite(dev, req, sizeof req, 1, 0);
  if (w <= 0) return w;

  // The answer, until it is whole or RESP and its bytes at the meter's speed
  // have passed; what came then is checked as it stands.
  const uint32_t resp = Receiving::AnswerLimit(*this, static_cast<uint32_t>(dev->RESP > 0 ? dev->RESP : 7000), kFrame);
  const uint32_t t0 = ts::TickCount();
  int got = 0, need = 4;
  while (got < need) {
    const uint32_t used = ts::TicksSince(t0);
    if (used >= resp) break;
    const int r = GateRead(dev, resp - used, a + got, need - got, 0);
    if (r == -8) break;
    if (r < 0) return r;
    got += r;
    if (need == 4 && got >= 4) {
      if (a[0] != 0x68 || a[3] != 0x68) return SesErr(-10, "Не распознан открывающий флаг 0x68");
      if (a[1] != a[2]) return SesErr(-10, "Длины кадра M-Bus различны (%d, %d)", a[1], a[2]);
      if (a[1] != kFrameL) return SesErr(-14, "Неподдерживаемая длина кадра M-Bus L=%d", a[1]);
      need = kFrame;
    }
  }
  if (a[kFrame - 1] != 0x16) return SesErr(-10, "Не распознан закрывающий флаг 0x16");
  unsigned char sum = 0;
  for (int i = 4; i < kSumAt; ++i) sum = static_cast<unsigned char>(sum + a[i]);
  if (sum != a[kSumAt]) return SesErr(-7, "Нарушена контрольная сумма");
  // The fixed positions assume the 12-byte header of a variable data answer.
  if (a[6] != 0x72 && a[6] != 0x76) return SesErr(-14, "Неподдерживаемый ответ M-Bus CI=0x%02X", a[6]);

  const uint32_t now = NowSec();
  DLLMessage(2, "DEVNUM=%d\n", a[5]);
  const uint32_t sn = BCD2Int2(a + 7, 4);
  DLLMessage(2, "SN=%u\n", sn);
  snprintf(p->serial, sizeof p->serial, "APT%08u", sn);
  char name[96];
  snprintf(name, sizeof name, "Теплосчётчик %s", p->serial);
  const int c = CheckDevice(dev, name);
  if (c < 1) return c;
  DLLMessage(2, "Err=%d\n", a[16]);

  // Mode 2 (CI bit 2) gives the records most significant byte first.
  const int msbFirst = (a[6] & 0x04) != 0;
  for (int at = kRecords; at < kSumAt;) {
    const int n = MBusScan(dev, a + at, kSumAt - at, msbFirst);
    if (n < 0) return n;
    if (n == 0) break;
    at += n;
  }

  // The fixed positions, first byte most significant.
  struct Field {
    int at, bytes;
    bool bcd;
    const char* trace;
    int bracket, brackets;  // the bytes shown in brackets
    uint32_t memind;  // 0: traced only
    const char* name;
    int exp10;  // the meter's digits divided exactly by this power of ten
  };
  static const Field kFields[] = {
      {25, 4, true, "Teplo=%d [%X,%X]\n", 23, 2, 1, "Тепло", 0},
      {32, 4, true, "Teplo2=%d [%X,%X,%X]\n", 29, 3, 2, "Тепло2", 0},
      {38, 4, true, "Vol=%d   [%X,%X]\n", 36, 2, 8, "Vol", 0},
      {45, 4, false, "Imp1=%X  [%X,%X,%X]\n", 42, 3, 0, nullptr, 0},
      {52, 4, false, "Imp2=%X  [%X,%X,%X]\n", 49, 3, 0, nullptr, 0},
      {59, 4, false, "Imp3=%X  [%X,%X,%X]\n", 56, 3, 0, nullptr, 0},
      {66, 4, false, "Imp4=%X  [%X,%X,%X]\n", 63, 3, 0, nullptr, 0},
      {72, 2, true, "Prz=%d   [%X,%X]\n", 70, 2, 3, "Prz", 0},
      {76, 2, true, "Moc=%d   [%X,%X]\n", 74, 2, 4, "Moc", 0},
      {80, 2, true, "Temp1=%d [%X,%X]\n", 78, 2, 5, "Температура1", -1},
      {84, 2, true, "Temp2=%d [%X,%X]\n", 82, 2, 7, "Температура2", -1},
      {88, 4, true, "Work=%d  [%X,%X]\n", 86, 2, 6, "Время работы", 0},
      {94, 4, false, "Work0=%X [%X,%X]\n", 92, 2, 0, nullptr, 0},
      {100, 4, false, "Test=%X [%X,%X]\n", 98, 2, 0, nullptr, 0},
  };
  for (const Field& f : kFields) {
    const uint32_t v = f.bcd ? BCD2Int2(a + f.at, f.bytes) : Number(a + f.at, f.bytes, true);
    const unsigned char* b = a + f.bracket;
    if (f.brackets == 3)
      DLLMessage(2, f.trace, v, b[0], b[1], b[2]);
    else
      DLLMessage(2, f.trace, v, b[0], b[1]);
    if (f.memind) PrintV(dev, f.memind, 0, nullptr, ScaledTen(v, f.exp10).value, now, "%s", f.name);
  }
  return 1;
}
