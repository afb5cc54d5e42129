// What the answers of EMP, EMS, GEM, LZQM and EPQM meters hold, and how
// their values are published (catalogue rows of type 7).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "../Codecs.h"
#include "../MemInd.h"
#include "../Pelvar.h"
#include "Clock.h"
#include "IEC1142.h"
#include "times.h"

namespace {

// IEC1142Decode at the end is the entry: it wraps one answer in an Answer and hands it to the
// function of its table, which publishes through Pub. The functions also leave state in PelvarPlc
// for later answers: table 0 sets the type, ratios and profile period that the other tables scale
// and date by. Today's answer of table 6 fills the daily block and then asks for table 8, whose
// registers CheckBOF combines with the daily and monthly blocks into readings at the start of the
// day and month. Type 11 goes to EpqsDecode instead.
uint32_t PcNow() { return static_cast<uint32_t>(ts::Now()); }

// One answer of one read, with the publishing shortcuts.
struct Answer {
  PelvarDriver& drv;
  _devdef* dev;
  PelvarPlc* p;
  unsigned char* d;
  int n;
  uint32_t now;
  // The device's clock as the request went out: the meter wrote the answer
  // then.
  uint32_t asked;

  // The readers take the low byte first (0x34 0x12 gives 0x1234) and do not look at n, so the
  // table function must have checked the length before.
  uint32_t U16(int k) const { return d[k] | d[k + 1] << 8; }
  uint32_t U24(int k) const { return U16(k) | static_cast<uint32_t>(d[k + 2]) << 16; }
  uint32_t U32(int k) const { return U24(k) | static_cast<uint32_t>(d[k + 3]) << 24; }
  // A signed exponent byte.
  int Exp(int k) const { return static_cast<signed char>(d[k]); }
  float Ieee(int k) const {
    // The bits are put together as an integer first and then copied, which makes the result
    // independent of the host's byte order and of the answer's alignment.
    const uint32_t bits = U32(k);
    float f;
    memcpy(&f, &bits, sizeof f);
    return f;
  }
  // Whether the answer holds the bytes the table needs; logs when not.
  bool Has(int tab, int bytes) const {
    // A longer answer passes; tables that need an exact length compare n themselves.
    if (n >= bytes) return true;
    drv.DLLMessage(2, "Таблица 0x%02X: ожидалось %d байт, пришло %d\n", tab, bytes, n);
    return false;
  }
  // PrintLG with one-shot overrides (attribute, unit, period) when given.
  uint32_t Pub(uint32_t group, uint32_t index, uint32_t archive, Reading v, uint32_t t, int attr = 0,
               const char* unit = nullptr, int period = -1) const {
    {
      // The lock covers the overrides and is released before PrintLG. An attribute of 0, a null
      // unit or a negative period leaves its override as it was, so a period of 0 counts as given.
      ExtLock g(&drv, __LINE__);
      if (attr) p->ovAttr = attr;
      if (unit) p->ovUnit = unit;
      if (period >= 0) p->ovPeriod = period;
    }
    return drv.PrintLG(dev, group, index, archive, v, t);
  }
};

// ---- table 0: date and time, identification

int Identification(const Answer& a) {
  PelvarDriver& drv = a.drv;
  PelvarPlc* p = a.p;
  const unsigned char* d = a.d;
  drv.DLLMessage(MSG_KERNEL, "KEY=SERIAL SN=%s ID=%d VAL=%u TYPE=S", LineWord(p->SERNUMB).c_str(), a.dev->id,
                 p->DEVNUM);
  // Cleared first, so that an answer without a known period does not keep the old one; Profile
  // decodes nothing while it is 0.
  p->profilePeriod = 0;
  const auto periodByCode = [&](int code) {
    switch (code) {
      case 1: return 3600;
      case 2: return 1800;
      case 4: return 900;
      default: return 0;
    }
  };
  bool status = false;
  // The length of the answer tells the kind of meter, and the type stored here decides how the
  // later tables are read. An unknown length leaves the type as it was and ends in an error.
  switch (a.n) {
    case 15:
      p->type = 12;
      snprintf(p->serial, sizeof p->serial, "EMS%06u", p->DEVNUM);
      drv.DLLMessage(2, "lp_const=%d WhMask=%d Ki=%f Ku=%f err=%d", d[4], d[5], a.Ieee(6), a.Ieee(10), d[14]);
      // The byte counts minutes: 30 gives 1800 seconds. The types with a status word carry a code
      // instead, turned into seconds further down.
      p->profilePeriod = static_cast<uint16_t>(60 * d[4]);
      p->pulseConst = d[5];
      break;
    case 8:
    case 9:
      p->type = 7;
      snprintf(p->serial, sizeof p->serial, "EMP%06u", p->DEVNUM);
      drv.DLLMessage(2, "lp_const=%d type=%d state=%04X", d[6], d[7], a.U16(4));
      if (a.n == 9) drv.DLLMessage(2, "vers=%d", d[8]);
      status = true;
      break;
    case 7:
      p->type = 35;
      snprintf(p->serial, sizeof p->serial, "GEM%06u", p->DEVNUM);
      drv.DLLMessage(2, "int_period=%d WhMask=0x%02X err=0x%02X", d[4], d[5], d[6]);
      p->pulseConst = BCD2Int(d + 5, 1);
      break;
    case 14:
      p->type = 13;
      snprintf(p->serial, sizeof p->serial, "EMP%06u", p->DEVNUM);
      p->Es = d[13];
      // Both ratios are fixed point with eight fraction bits: 0x0180 gives 1.5.
      p->Ki = a.U16(11) / 256.0;
      p->Ku = a.U16(9) / 256.0;
      drv.DLLMessage(2, "lp_const=%d type=0x%02X vers=0x%02X state=0x%04X Ku=%g Ki=%g Es=%d", d[6], d[7], d[8],
                     a.U16(4), p->Ku, p->Ki, p->Es);
      status = true;
      break;
    default:
      return drv.SesErr(-14, "Не распознан тип устройства");
  }
  // Comes after the type and serial are filled in and before the status bits go out, so a device
  // that fails the check publishes none of them.
  const int r = drv.CheckDevice(a.dev, nullptr);
  if (r <= 0) return r;
  const uint32_t meterTime = EmpDTime(a.U32(0));
  if (status) {
    const uint32_t word = a.U16(4), now = PcNow();
    // Each of the 16 bits is published at its own index, set or not, and dated by the PC's clock,
    // not the meter's.
    for (uint32_t i = 0; i < 16; i++) a.Pub(1, i, 0, (word & BtMsk[i]) ? 1.0 : 0.0, now);
    p->profilePeriod = static_cast<uint16_t>(periodByCode(d[6]));
  }
  drv.CheckStdParameter(a.dev, meterTime, 500);
  char text[64];
  FormatTime(text, " Meter time %x %X\n", meterTime);
  drv.DLLMessage(2, "%s", text);
  return 1;
}

int Table0(const Answer& a, int idx0) {
  PelvarDriver& drv = a.drv;
  PelvarPlc* p = a.p;
  unsigned char* d = a.d;
  const int id = a.dev->id;
  const std::string sn = LineWord(p->SERNUMB);
  // An answer of another length than its case expects is passed over and still returns 1; of these
  // cases, Identification alone can return an error.
  switch (idx0) {
    case 0:
      return Identification(a);
    case 1:
      if (a.n != 33) break;
      // Ends the two 16-byte texts, at 1 and at 17, inside the answer itself; each gives up its
      // last byte, and the buffer must be writable.
      d[16] = d[32] = 0;
      drv.DLLMessage(2, "Vers=%d MeterType=%s UserCode=%s", d[0], reinterpret_cast<char*>(d + 1),
                     reinterpret_cast<char*>(d + 17));
      drv.DLLMessage(MSG_KERNEL, "KEY=VERS SN=%s ID=%d VAL=\"%s\" TYPE=S", sn.c_str(), id,
                     Quoted(reinterpret_cast<char*>(d + 1)).c_str());
      drv.DLLMessage(MSG_KERNEL, "KEY=USER SN=%s ID=%d VAL=\"%s\" TYPE=S", sn.c_str(), id,
                     Quoted(reinterpret_cast<char*>(d + 17)).c_str());
      break;
    case 2:
      if (a.n != 11) break;
      drv.DLLMessage(2, "state=0x%04X sez_laikas=%d tarifNr=%d inf=0x%02X crypt=0x%02X\n", a.U16(4), d[6], d[7],
                     d[9], d[10]);
      break;
    case 3: {
      if (a.n != 20) break;
      // The place text fills the answer; it ends there at the latest.
      char place[21];
      memcpy(place, d, 20);
      place[20] = 0;
      drv.DLLMessage(MSG_KERNEL, "KEY=PLACE SN=%s ID=%d VAL=\"%s\" TYPE=S", sn.c_str(), id, Quoted(place).c_str());
      break;
    }
    case 4:
      if (a.n != 15) break;
      // These ratios and Cmom scale the values of Table1 for type 35, so this answer has to be
      // decoded before that one.
      p->Ki = ExpFloat(a.U32(0));
      p->Ku = ExpFloat(a.U32(4));
      p->Cmom = static_cast<uint16_t>(a.U16(8));
      drv.DLLMessage(2, "Ki=%f Ku=%f Cmom=%d\n", p->Ki, p->Ku, p->Cmom);
      drv.DLLMessage(MSG_KERNEL, "KEY=KOEFU ID=%d VAL=%g TYPE=S", id, p->Ku);
      drv.DLLMessage(MSG_KERNEL, "KEY=KOEFI ID=%d VAL=%g TYPE=S", id, p->Ki);
      break;
    case 6:
      if (a.Has(0, 7)) drv.DLLMessage(2, "Маска параметризации = 0x%04X\n", a.U16(5));
      break;
    default:
      break;
  }
  return 1;
}

// ---- table 1: service parameters

void Table1(const Answer& a, int idx0) {
  PelvarPlc* p = a.p;
  const unsigned char* d = a.d;
  if (p->type == 12) return;
  if (p->type == 35) {
    if (idx0 != 1 || a.n != 18) return;
    // A zero period word or an unknown power divisor gives no value.
    if (a.U16(10)) a.Pub(0x0A, 40, 0, 1048576.0 / a.U16(10), a.now);
    a.Pub(0x0A, 49, 0, a.U16(8) / 65536.0, a.now);
    a.Pub(0x0A, 50, 0, a.U16(12) * p->Ku, a.now);
    a.Pub(0x0A, 51, 0, a.U32(14) * p->Ki / 65536.0, a.now);
    if (p->Cmom) a.Pub(0x0A, 52, 0, static_cast<double>(a.U32(4)) / p->Cmom, a.now);
    return;
  }
  // The last field read is the word at 27, hence 29 bytes.
  if (!a.Has(1, 29)) return;
  const uint32_t now = PcNow();
  const auto flag = [&](int k, uint32_t index) {
    const uint32_t v = a.U32(k);
    // A packed time with year 0 marks an event that did not happen; the others are published as 1
    // at the event's own time.
    if (EmpYear(v)) a.Pub(9, index, 0, 1.0, EmpDTime(v));
  };
  flag(6, 9);
  flag(10, 10);
  a.Pub(9, 11, 0, d[14], now);
  flag(15, 12);
  a.Pub(9, 13, 0, d[19], EmpDTime(a.U32(15)));
  flag(20, 3);
  a.Pub(9, 2, 0, d[24], now);
  // A duration in seconds, from minutes at 27 and seconds at 26, with a started second counted
  // whole: 2 minutes, 5 seconds and a nonzero byte 25 give 126.
  a.Pub(9, 1, 0, 60.0 * a.U16(27) + d[26] + (d[25] ? 1 : 0), now);
}

// ---- tables 2 to 5: daily load profile

void Profile(const Answer& a, int tab, int idx0, int idx1) {
  PelvarDriver& drv = a.drv;
  PelvarPlc* p = a.p;
  const unsigned char* d = a.d;
  const uint32_t period = p->profilePeriod;
  // The period is a divisor and the step of the loops below, so 0 must not get past here.
  if (period == 0) {
    drv.DLLMessage(2, "Период профиля не известен, профиль не разбирается\n");
    return;
  }
  // The low seven bits of idx0 count days back, and the top bit asks for the second half of the
  // day: 0x81 is yesterday's second half.
  uint32_t t = ReducePeriod(a.now, 1, -(idx0 & 0x7F));
  const bool active = tab < 4;
  const bool second = (idx0 & 0x80) != 0;
  // One leading byte, then a word for each interval; type 12 has no leading byte and overrides
  // both figures.
  int count = (a.n - 1) / 2, first = 1;
  const char* unit = nullptr;
  switch (p->type) {
    case 12:
      count = a.n / 2;
      first = 0;
      unit = active ? "kW" : "kVar";
      // Type 12 answers in blocks of eight intervals: idx1 = 2 with a period of 1800 starts at
      // 08:00.
      t += 8u * static_cast<uint32_t>(idx1) * period;
      break;
    case 7:
      unit = active ? "kW*h" : "kVar*h";
      if (second) {
        uint8_t f[6];
        Mrk2DtTm(t, f);
        // Noon is built from the calendar date, not by adding 12 hours, which would miss it on a
        // day when the clocks change.
        t = MakeSec(f[2] + 1900, f[1], f[0], 12, 0, 0);
      }
      break;
    case 13:
      unit = active ? "kW*h" : "kVar*h";
      if (second) t += 48 * period;
      break;
    case 8:
    case 35:
      break;
    default:
      return;
  }
  if (p->type != 12) {
    char key[16];
    snprintf(key, sizeof key, "%d", tab);
    // The object id of index 0 in the table's archive, the key under which the jobs are queued; it
    // must agree with how the catalogue numbers its objects.
    const uint32_t id = 1001u + 400u * CalcInd(key);
    // The jobs of the intervals this answer holds (a half day's request
    // holds half of the day) that ended on the meter's clock: a day over
    // and held whole is done whole; the jobs of the others stay due (those
    // of the other half day for its own request, those of the intervals
    // still running or to come).
    const uint32_t day = ReducePeriod(t, 1, 0), next = ReducePeriod(t, 1, 1);
    // Taken in 64 bits so that the end of the held span cannot wrap. With 24 words of 1800 seconds
    // from midnight it is noon, short of the next day, so the jobs are removed one interval at a
    // time.
    const uint64_t held = uint64_t{t} + uint64_t{static_cast<uint32_t>(std::max(count, 0))} * period;
    if (t == day && held >= next && next <= a.asked) {
      drv.QueDelAllPeriod(a.dev, id, t, 1);
    } else {
      for (uint32_t u = t; u < held && u < next && u + period <= a.asked; u += period)
        drv.QueDelAllPeriod(a.dev, id, u, static_cast<int>(period));
    }
  }
  // The intervals over as the meter wrote the answer: one that ended while
  // it was on its way still ran in it (its value not final).
  for (int i = 0; i < count && t + period <= a.asked; i++, t += period) {
    const uint32_t w = a.U16(first + 2 * i);
    double v;
    switch (p->type) {
      case 12:
        // 0xFFFF stands for no value. Otherwise the interval's pulses become mean power: 100
        // pulses with a constant of 50 and a period of 1800 give 100 * 50 * 2 / 10000 = 1 kW.
        if (w == 0xFFFF)
          NoInfoSet(&v);
        else
          v = w * static_cast<double>(p->pulseConst) * (3600.0 / period) / 10000.0;
        break;
      case 7:
        // The top four bits are a left shift of the low twelve: 0x2064 is 100 << 2 = 400, and with
        // exponent byte 0 that makes 0.4.
        v = ScaledTen(static_cast<double>((w & 0x0FFFu) << (w >> 12)), a.Exp(0) - 3).value;
        break;
      case 13: {
        // Byte 0 is a multiplier here, not an exponent; the power of ten comes from Es, which
        // Identification stored.
        v = ScaledTen(w * static_cast<double>(d[0]) * p->Ku * p->Ki, p->Es - 4).value;
        char when[64];
        FormatTime(when, "%Y/%m/%d %H:%M", t);
        drv.DLLMessage(2, "%s  %04X\n", when, w);
        break;
      }
      default:
        v = ScaledTen(w, a.Exp(0)).value;
        break;
    }
    a.Pub(static_cast<uint32_t>(tab), 0, (t - a.now) / period, v, t, 0, unit, static_cast<int>(period));
  }
}

// ---- table 6: energy of the day by zones

void Daily(const Answer& a, int idx0, int idx1) {
  PelvarPlc* p = a.p;
  // One exponent byte and sixteen 3-byte counts, four zones for each of four channels.
  if (!a.Has(6, 49)) return;
  const uint32_t t = idx0 == 0 ? a.now : ReducePeriod(a.now, 1, -idx0);
  p->dayDecimals = a.Exp(0) + 3;
  a.drv.DLLMessage(2, "СуточнаяЭнергия: %d знака после запятой\n", p->dayDecimals);
  // Counts and their sum are scaled by dividing by the exact power of ten,
  // so that a value reads as the meter's digits.
  const int e = a.Exp(0) - 3;
  const uint32_t archive = static_cast<uint32_t>(idx0);
  for (int c = 0; c < 4; c++) {
    PelvarPlc::EmpBlock& b = p->daily[c];
    // Today's values alone are kept, with the time of the read, for CheckBOF; past days are just
    // published.
    if (idx0 == 0) b.time = a.now;
    int64_t sum = 0;
    for (int k = 0; k < 4; k++) {
      // Channel 1, zone 2 is read at offset 19 and published at index 12; index 4 of each ten
      // holds the channel's total.
      const uint32_t count = a.U24(1 + 3 * (4 * c + k));
      const double v = ScaledTen(count, e).value;
      a.Pub(6, 10 * c + k, archive, v, t);
      if (idx0 == 0) b.value[k] = v;
      sum += count;
    }
    const double total = ScaledTen(sum, e).value;
    a.Pub(6, 10 * c + 4, archive, total, t, 5);
    if (idx0 == 0) b.total = total;
  }
  // Must follow the loop: decoding table 8 runs CheckBOF, which takes the daily blocks just filled
  // from the registers.
  if (idx0 == 0) a.drv.IEC1142Data(a.dev, 8, 0, idx1);
}

// ---- table 7: energy of the month

void Monthly(const Answer& a, int idx0, int idx1) {
  PelvarPlc* p = a.p;
  // These types answer with one channel, named by idx1, in 16 bytes without an exponent byte; the
  // others send all four behind one.
  const bool oneChannel = p->type == 12 || p->type == 35;
  if (oneChannel ? !a.Has(7, 16) : !a.Has(7, 65)) return;
  // idx1 becomes an index into the channel blocks, so it is bounded before use.
  if (oneChannel && (idx1 < 0 || idx1 > 3)) return;
  const uint32_t t = idx0 == 0 ? a.now : ReducePeriod(a.now, 2, -idx0);
  const uint32_t archive = static_cast<uint32_t>(idx0);
  const int from = oneChannel ? idx1 : 0, to = oneChannel ? idx1 : 3;
  for (int c = from; c <= to; c++) {
    PelvarPlc::EmpBlock& b = p->monthly[c];
    if (idx0 == 0) b.time = a.now;
    const int e = oneChannel ? (p->type == 12 ? -2 : -3) : a.Exp(0) - 3;
    int64_t sum = 0;
    for (int k = 0; k < 4; k++) {
      const int64_t count = oneChannel ? BCD2Int(a.d + 4 * k, 4) : BCD2Int(a.d + 1 + 4 * (4 * c + k), 4);
      const double v = ScaledTen(count, e).value;
      const uint32_t id = a.Pub(7, 10 * c + k, archive, v, t);
      if (idx0 == 0) b.value[k] = v;
      // The value for this month is now published, so the jobs waiting for it are dropped; the
      // total has an id of its own and is cleared below.
      a.drv.QueDelAllPeriod(a.dev, id, t, 2);
      sum += count;
    }
    const double total = ScaledTen(sum, e).value;
    const uint32_t id = a.Pub(7, 10 * c + 4, archive, total, t, 5);
    if (idx0 == 0) b.total = total;
    a.drv.QueDelAllPeriod(a.dev, id, t, 2);
  }
}

// ---- table 8: cumulative energy registers

void Cumulative(const Answer& a, int idx1) {
  PelvarPlc* p = a.p;
  const bool oneChannel = p->type == 12 || p->type == 35;
  if (oneChannel ? !a.Has(8, 24) : !a.Has(8, 97)) return;
  if (oneChannel && (idx1 < 0 || idx1 > 3)) return;
  p->cumDecimals = oneChannel ? 4 : a.Exp(0) + 3;
  const int from = oneChannel ? idx1 : 0, to = oneChannel ? idx1 : 3;
  for (int c = from; c <= to; c++) {
    // The old block is saved before it is overwritten, because CheckBOF interpolates between the
    // two reads.
    p->prevCum[c] = p->cum[c];
    PelvarPlc::EmpBlock& b = p->cum[c];
    b.time = a.now;
    const int e = oneChannel ? -4 : a.Exp(0) - 3;
    int64_t sum = 0;
    for (int k = 0; k < 4; k++) {
      // Twelve digits: converted in 64 bits, exactly.
      const int64_t count = oneChannel ? BCD2Int64(a.d + 6 * k, 6) : BCD2Int64(a.d + 1 + 6 * (4 * c + k), 6);
      const double v = ScaledTen(count, e).value;
      a.Pub(8, 10 * c + k, 0, v, a.now);
      b.value[k] = v;
      sum += count;
    }
    const double total = ScaledTen(sum, e).value;
    a.Pub(8, 10 * c + 4, 0, total, a.now, 5);
    b.total = total;
    // Called once the channel's block is complete. After the first read the saved block still has
    // time 0 and CheckBOF returns at once.
    CheckBOF(p, c);
  }
  a.drv.DLLMessage(2, "СуммарнаяЭнергия: %d знака после запятой\n", p->cumDecimals);
}

// ---- table 9: instantaneous values

void Instant(const Answer& a) {
  PelvarDriver& drv = a.drv;
  const unsigned char* d = a.d;
  // Two exponent bytes, twelve 4-byte floats, a word and two single bytes make 54.
  if (a.n != 54) {
    drv.DLLMessage(2, "Ожидался блок tmomentdata (%d), пришло %d байт\n", 54, a.n);
    return;
  }
  drv.DLLMessage(2, "Quadrant=%d (0:A+R+ 1:A+R- 2:A-R+ 3:A-R-)\n", d[52]);
  a.Pub(0x0A, 54, 0, d[52], a.now);
  const int sign = d[53];
  drv.DLLMessage(2, "PhaseSign=0x%02X (P1 P2 P3 x Q1 Q2 Q3 x)\n", sign);
  a.Pub(0x0A, 53, 0, sign, a.now);
  for (int g = 0; g < 4; g++) {
    for (int ph = 0; ph < 3; ph++) {
      // The meter's float scaled by its power of ten.
      Reading f = ExpFloat(a.U32(2 + 4 * (3 * g + ph)));
      // Voltage takes the exponent at 0, current the one at 1, and power, being their product, the
      // sum of both.
      if (g == 2) {
        f = ScaledTen(f, a.Exp(0));
        drv.DLLMessage(2, "U%d=%f ", ph + 1, f.value);
      } else if (g == 3) {
        f = ScaledTen(f, a.Exp(1));
        drv.DLLMessage(2, "I%d=%f ", ph + 1, f.value);
      } else {
        f = ScaledTen(f, a.Exp(0) + a.Exp(1));
        // P1 is tested by 0x80 and Q3 by 0x80 >> 6 = 0x02; the unused bits 0x10 and 0x01 are
        // passed over.
        if (sign & (0x80 >> (ph + 4 * g))) f.value = -f.value;
        drv.DLLMessage(2, "%c%d=%f ", g == 0 ? 'P' : 'Q', ph + 1, f.value);
      }
      a.Pub(0x0A, 10 * g + ph, 0, f, a.now);
    }
    drv.DLLMessage(2, "\n");
  }
  // The word counts hundredths: 4999 gives 49.99.
  a.Pub(0x0A, 40, 0, ScaledTen(a.U16(50), -2).value, a.now);
}

// ---- tables 0x0A and 0x0B: journals

void Journal(const Answer& a, int idx1) {
  const unsigned char* d = a.d;
  // An event at a packed time whose day field is 0 did not happen.
  const auto at = [&](int k, uint32_t index, double v) {
    const uint32_t t = a.U32(k);
    if (EmpDay(t)) a.Pub(9, index, 0, v, EmpDTime(t));
  };
  if (a.p->type != 12) {
    // Each entry is a pair of packed times, published as 1 at the first and 0 at the second. An
    // incomplete entry at the end is ignored.
    for (int i = 0; i + 8 <= a.n; i += 8) {
      at(i, 0, 1.0);
      at(i + 4, 0, 0.0);
    }
    return;
  }
  // For type 12 idx1 names the journal, and each has a layout of its own.
  switch (idx1) {
    case 0:
      if (!a.Has(0x0A, 8)) return;
      at(0, 8, 1.0);
      at(4, 8, 0.0);
      break;
    case 1:
      if (a.Has(0x0A, 5)) at(0, 6, d[4]);
      break;
    case 2:
      if (a.Has(0x0A, 6)) at(2, 7, d[1]);
      break;
    case 3:
      if (!a.Has(0x0A, 10)) return;
      at(0, 2, a.U16(4));
      // A duration in seconds, like the one Table1 publishes at the same index: seconds at 7,
      // minutes at 8.
      at(0, 1, d[7] + 60.0 * a.U16(8));
      break;
    default:
      break;
  }
}

void PhaseJournal(const Answer& a) {
  // Entries of five bytes, a packed time and a value; one with day 0 is skipped and a cut one at
  // the end is not read.
  for (int i = 0; i + 5 <= a.n; i += 5) {
    const uint32_t t = a.U32(i);
    if (EmpDay(t)) a.Pub(9, 6, 0, a.d[i + 4], EmpDTime(t));
  }
}

// ---- table 0x0D: maximum demand of the day

void DayDemand(const Answer& a, int idx0, int idx1) {
  // Four words three bytes apart, at 0, 3, 6 and 9, so the last ends at byte 10; the bytes between
  // them are not used.
  if (!a.Has(0x0D, 11)) return;
  const uint32_t t = ReducePeriod(a.now, 1, -idx0);
  for (int k = 0; k < 4; k++) a.Pub(0x0D, k + 10 * idx1, static_cast<uint32_t>(idx0), a.U16(3 * k), t);
}

}  // namespace

int IEC1142Decode(PelvarDriver& drv, _devdef* dev, int tab, int idx0, int idx1, unsigned char* d, int n,
                  uint32_t now, uint32_t asked) {
  PelvarPlc* p = PelvarDriver::Plc(dev);
  switch (p->type) {
    case 7: case 8: case 12: case 13: case 35:
      break;
    case 11:
      return EpqsDecode(drv, dev, tab, idx0, idx1, d, n, now);
    default:
      // A type or table not known here is no error: the answer is passed over and the caller gets
      // 1.
      return 1;
  }
  // An asked time of 0, or one not before now, falls back to now, so asked is at most now and
  // Profile takes no interval that ends later.
  const Answer a{drv, dev, p, d, n, now, asked && asked < now ? asked : now};
  switch (tab) {
    case 0: return Table0(a, idx0);
    case 1: Table1(a, idx0); break;
    case 2: case 3: case 4: case 5: Profile(a, tab, idx0, idx1); break;
    case 6: Daily(a, idx0, idx1); break;
    case 7: Monthly(a, idx0, idx1); break;
    case 8: Cumulative(a, idx1); break;
    case 9: Instant(a); break;
    case 0x0A: Journal(a, idx1); break;
    case 0x0B: PhaseJournal(a); break;
    case 0x0D: DayDemand(a, idx0, idx1); break;
    default: break;
  }
  return 1;
}

// ---- readings at the start of the day and month

void CheckBOF(PelvarPlc* p, int c) {
  PelvarDriver& drv = *p->drv;
  _devdef* dev = p->device;
  const PelvarPlc::EmpBlock &cur = p->cum[c], &prev = p->prevCum[c], &day = p->daily[c], &month = p->monthly[c];
  // A time of 0 means the registers have not been read yet; two reads are needed.
  if (cur.time == 0 || prev.time == 0) return;
  const auto publish = [&](uint32_t index, double v, uint32_t t) {
    {
      ExtLock g(&drv, __LINE__);
      // Set anew for each value, as the override serves one PrintLG.
      p->ovAttr = 2;
    }
    drv.PrintLG(dev, 8, 10u * static_cast<uint32_t>(c) + index, 0, v, t);
  };
  char when[64];

  // Two reads at one time cannot be interpolated between.
  bool sameTime = false;
  for (int k = 0; k < 4; k++) sameTime |= cur.time == prev.time && cur.value[k] != prev.value[k];
  // The daily read must lie between the two register reads; a day never read has time 0 and is
  // refused here. Equal times with equal values may pass, since the division below is skipped
  // then.
  if (day.time < prev.time || day.time > cur.time || sameTime) {
    drv.DLLMessage(2, "Отказ расчёта на нач.суток (плохая метка суточного)\n");
  } else {
    const uint32_t t = ReducePeriod(day.time, 1, 0);
    FormatTime(when, "%Y/%m/%d", t);
    drv.DLLMessage(2, "Расчёт показаний %s на начало суток %s\n", EN[c], when);
    double sum = 0;
    for (int k = 0; k < 4; k++) {
      double x = cur.value[k];
      if (prev.value[k] != cur.value[k]) {
        // The register at the moment of the daily read, on a straight line between the reads: 100
        // at second 0 and 110 at second 100 give 104 at second 40.
        x = prev.value[k] + (cur.value[k] - prev.value[k]) * static_cast<double>(day.time - prev.time) /
                                static_cast<double>(cur.time - prev.time);
        x = Round(x, p->cumDecimals, 0);
        drv.DLLMessage(2, "Показ.нараст.итогом(Зона%d) %g,%g => берём %g\n", k + 1, prev.value[k], cur.value[k], x);
      }
      // Taking off the energy used since midnight leaves the register at midnight: 104 less 5
      // gives 99.
      const double v = x - day.value[k];
      publish(static_cast<uint32_t>(k), v, t);
      sum += v;
    }
    publish(4, sum, t);
  }

  if (prev.time <= month.time && month.time <= cur.time) {
    const uint32_t t = ReducePeriod(month.time, 2, 0);
    FormatTime(when, "%Y/%m/%d", t);
    drv.DLLMessage(2, "Расчёт показаний %s на начало месяца %s\n", EN[c], when);
    double sum = 0;
    for (int k = 0; k < 4; k++) {
      // No interpolation here: the month's energy is taken from the latest registers as they
      // stand.
      const double v = cur.value[k] - month.value[k];
      publish(static_cast<uint32_t>(k), v, t);
      sum += v;
    }
    publish(4, sum, t);
  } else {
    drv.DLLMessage(2, "Отказ расчёта на нач.месяца (плохая метка месячного)\n");
  }
}
