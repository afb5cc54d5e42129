// The TOU classes 11, 12 and 13 of both meter families (energies and
// demands per quantity block and rate, current, previous and season
// readings) and the per-phase instantaneous measurements.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "Clock.h"
#include "Holmvat.h"

namespace {

// The data answer's header: STX, command, status, one byte, length.
constexpr int kHeader = 5;
// Type 5: one rate record, one block of four rates, one stored data set.
constexpr int kRate5 = 21;
constexpr int kBlock5 = 84;
// A four-block set is 4 * 84 bytes of blocks, 28 bytes of quadrant energies (4 * 7) and 2 bytes of
// power factor, 366 in all.
constexpr int kSet5 = 366;
// Type 123: one block and one rate record; the class's length.
constexpr int kBlock123 = 62;
// A block opens with a 3-byte total and then holds four of these records: 3 + 4 * 14 = 59 of its
// 62 bytes are read.
constexpr int kRate123 = 14;
constexpr int kTou123 = 496;
// Resends of a measurement the meter is still working on.
constexpr int kBusyRepeats = 10;

const char* Title(int cls) {
  switch (cls) {
    case 11: return "TOU текущего чтения";
    case 12: return "TOU предыдущего чтения";
    default: return "TOU предыдущего сезона";
  }
}

// Slot 0 stays null because measurement indexes start at 1, so the index selects its name
// directly.
const char* const kMeasurementNames[25] = {
    nullptr,
    "[1] frequency",
    "[2] current*10",
    "[3] total power factor (arithmetic)",
    "[4] kVA",
    "[5] current",
    "[6] voltage",
    "[7] kVAR",
    "[8] power factor angle",
    "[9] kW",
    "[10] 2nd harmonic current magnitude",
    "[11] voltage angle",
    "[12] current angle",
    "[13] percent 2nd harmonic voltage",
    "[14] total power kVARs",
    "[15] total power kW",
    "[16] total VA (vectorial)",
    "[17] total power factor (0..1)",
    "[18] total power factor angle (0..360)",
    "[19] V THD",
    "[20] I THD",
    "[21] arithmetic total power kVA",
    "[22] arithmetic total kVAR",
    "[23] total power factor (arithmetic)",
    "[24] single phase power factor (0..1)",
};

bool AllZero(const unsigned char* b, int n) {
  for (int i = 0; i < n; ++i)
    if (b[i]) return false;
  return true;
}

// Five packed-BCD bytes year, month, day, hour, minute (seconds 0).
uint32_t DemandTime(const unsigned char* b) {
  const unsigned char t[6] = {b[0], b[1], b[2], b[3], b[4], 0};
  return BcdTime(t);
}

}  // namespace

// The table serves 0 to 6 places; outside that range the power is computed, so a negative n
// multiplies: n = -2 gives 100.
double Scale(int n) { return n >= 0 && n <= 6 ? kScale[n] : std::pow(10.0, -n); }

double Scaled(double digits, int places) { return ScaledTen(digits, -places).value; }

uint32_t Reduce(uint32_t t, int period, int shift) {
  // The kernel's function is loaded once, so the pointer tested is the pointer called. Without one
  // the time passes through unchanged.
  ReduceSecond_t f = Kernel().ReduceSecond.load();
  return f ? f(t, period, shift) : t;
}

uint32_t HolmvatDriver::MeterNow(const HolmvatPlc* p) {
  // The sum is taken in 64 bits because the offset is signed: a meter behind the PC has a negative
  // one.
  return static_cast<uint32_t>(int64_t{NowSec()} + p->clockOffset);
}

void HolmvatDriver::PrintNamed(_devdef* dev, uint32_t code, int index, int archive, double value, uint32_t time,
                               const std::string& name, const std::string& unit, int period) {
  HolmvatPlc* p = Plc(dev);
  {
    ExtLock g(this, __LINE__);
    // These pointers borrow the caller's strings and are not copied here. The strings, temporaries
    // included, live until the call of PrintNamed ends, which covers PrintLG below. An empty
    // string becomes null.
    p->ovName = name.empty() ? nullptr : name.c_str();
    p->ovUnit = unit.empty() ? nullptr : unit.c_str();
    p->ovPeriod = period;
  }
  PrintLG(dev, code, static_cast<uint32_t>(index), static_cast<uint32_t>(archive), value, time);
}

// Decodes one stored or current data set of a type 5 meter. On success the result is the number of
// jobs deleted, which may well be 0, so callers treat only a negative result as failure.
int HolmvatDriver::ReadTOU(_devdef* dev, int cls, const unsigned char* data, int len, uint32_t time, int period,
                           int archive) {
  HolmvatPlc* p = Plc(dev);
  const bool four = (p->GROUP1 & 4) != 0;
  const int blocks = four ? 4 : 2;
  // The blocks, the quadrant energies and, with four blocks, the power factor.
  const int need = four ? kSet5 : blocks * kBlock5 + 28;
  if (len < need) return SesErr(-10, "Unsupported Class%d length", cls);
  const char* title = Title(cls);
  // Class 11 keeps its reading time. The other classes arrive with a time in the period the set
  // covers and are filed with a shift of one period forward.
  if (cls != 11) time = Reduce(time, period, 1);
  // Energies come in millionths of the unit at the meter's scale.
  const int energy = p->DPLOCE + 6;
  const int demand = p->DPLOCD;
  char text[256], block[96];
  for (int b = 0; b < blocks; ++b) {
    const int q = p->blkcf[b];
    const AlphaQuantity* row = FindQuantity(q);
    BlockName(block, sizeof block, q, b + 1);
    const std::string unit = QuantityUnit(q);
    for (int r = 0; r < 4; ++r) {
      const unsigned char* rec = data + kBlock5 * b + kRate5 * r;
      const char letter = static_cast<char>('A' + r);
      // Each rate owns four consecutive indexes: energy, maximum demand, cumulative and coincident
      // demand. Block 1, rate 2 starts at 16 + 8 = 24; the last rate ends at 63, below the
      // quadrant totals from 65.
      const int index = 16 * b + 4 * r;
      snprintf(text, sizeof text, "%s//Rate %c energy, %s (block %d)", title, letter, row->name, b + 1);
      PrintNamed(dev, cls, index, archive, Scaled(Bcd2Int64(rec, 7), energy), time, text, unit + "h", period);
      // A maximum demand is published at its own moment, not at the set's time, so a record with
      // an empty date or one that converts to 0 has nothing to file it under and is left out.
      if (!AllZero(rec + 10, 5)) {
        if (const uint32_t at = DemandTime(rec + 10)) {
          snprintf(text, sizeof text, "%s//Rate %c max demand, %s", title, letter, block);
          PrintNamed(dev, cls, index + 1, archive, Scaled(Bcd2Int64(rec + 7, 3), demand), at, text, unit, period);
        }
      }
      snprintf(text, sizeof text, "%s//Rate %c cumulative demand, %s", title, letter, block);
      PrintNamed(dev, cls, index + 2, archive, Scaled(Bcd2Int64(rec + 15, 3), demand), time, text, unit, period);
      snprintf(text, sizeof text, "%s//Rate %c Coincident demand, %s", title, letter, block);
      PrintNamed(dev, cls, index + 3, archive, Scaled(Bcd2Int64(rec + 18, 3), demand), time, text, unit, period);
    }
  }
  for (int k = 0; k < 4; ++k) {
    // The meter's order runs backwards: the first energy, index 65, is quadrant 4 and the last,
    // index 68, is quadrant 1.
    snprintf(text, sizeof text, "%s//Total energy in Quadrant %d", title, 4 - k);
    PrintNamed(dev, cls, 65 + k, archive, Scaled(Bcd2Int64(data + kBlock5 * blocks + 7 * k, 7), energy), time, text,
               "kVARh", period);
  }
  if (four) {
    snprintf(text, sizeof text, "%s//Average power factor since last demand reset", title);
    // Three decimal places: the digits 0950 give 0.95.
    PrintNamed(dev, cls, 69, archive, Scaled(Bcd2Int64(data + 364, 2), 3), time, text, "", period);
    QueDelClass(dev, CalcMemInd(static_cast<uint32_t>(cls), 69, archive));
  }
  return QueDelClass(dev, CalcMemInd(static_cast<uint32_t>(cls), 0, archive));
}

// Dates a monthly set from its own contents: the first demand date that is not empty gives year
// and month, and the rest is forced to the first day, 00:00. A demand of the 17th at 14:30 thus
// yields the 1st of that month. 0 means the set holds no demand date.
uint32_t HolmvatDriver::FirstDemandTime(const HolmvatPlc* p, const unsigned char* set) {
  const int blocks = (p->GROUP1 & 4) ? 4 : 2;
  for (int b = 0; b < blocks; ++b)
    for (int r = 0; r < 4; ++r) {
      const unsigned char* at = set + kBlock5 * b + kRate5 * r + 10;
      if (AllZero(at, 5)) continue;
      const unsigned char first[6] = {at[0], at[1], 0x01, 0, 0, 0};
      return BcdTime(first);
    }
  return 0;
}

int HolmvatDriver::DecodeTou5(_devdef* dev, HolmvatPlc* p, int cls, const unsigned char* d, int L) {
  // The moment the class was asked for takes precedence; the meter's present clock stands in when
  // none was noted.
  const uint32_t now = p->classAsked ? p->classAsked : MeterNow(p);
  if (cls == 11) return ReadTOU(dev, 11, d, L, ReadingTime(now), 0, 0) < 0 ? -10 : 1;
  if (cls == 13) {
    const int period = p->TERM == 0 ? 2 : 3;
    return ReadTOU(dev, 13, d, L, Reduce(now, period, -1), period, 1) < 0 ? -10 : 1;
  }
  if (L < 2) return SesErr(-10, "Unsupported Class12 length");
  const int msndx = d[0], msstat = d[1];
  DLLMessage(MSG_INFO, "MSNDX=0x%02X MSSTAT=0x%02X\n", msndx, msstat);
  const int n = msstat >> 4;
  // The stored sets the answer holds.
  const int sets = (L - 2) / kSet5;
  auto set = [&](int s) { return d + 2 + kSet5 * s; };
  // With no count of stored sets the data after the two status bytes is a single reading. It is
  // passed with its real length, so a shorter two-block answer is accepted too.
  if (n == 0) {
    const int period = p->TERM == 0 ? 1 : 2;
    return ReadTOU(dev, 12, d + 2, L - 2, Reduce(now, period, -1), period, 1) < 0 ? -10 : 1;
  }
  // The n sets form a ring and the index points at the oldest. With n = 3 and a low nibble of 4, s
  // starts at 1, and sets 1, 2, 0 are filed with shifts -3, -2, -1. A set the answer lacks still
  // uses up its day.
  int s = (msndx & 0x0F) % n;
  if (p->TERM == 0) {
    for (int k = -n; k <= -1; ++k) {
      if (s < sets) ReadTOU(dev, 12, set(s), kSet5, Reduce(now, 1, k), 1, 1);
      if (++s == n) s = 0;
    }
    return 1;
  }
  // A month per set, the newest behind the index; twelve sets at most.
  s = msndx & 0x0F;
  for (int k = 0; k < 12; ++k) {
    const uint32_t t = s < sets ? FirstDemandTime(p, set(s)) : 0;
    if (t == 0) {
      DLLMessage(MSG_INFO, "----/--\n");
    } else {
      char month[16];
      FormatTime(month, "%Y/%m", t);
      DLLMessage(MSG_INFO, "%s\n", month);
      ReadTOU(dev, 12, set(s), kSet5, t, 2, 1);
    }
    if (++s >= 12) s = 0;
    // The high nibble is where the walk stops, tested after the step: 0x52 reads sets 2, 3 and 4.
    // Equal nibbles go round the whole ring, since the start is met again only after twelve steps.
    if (s == (msndx >> 4)) break;
  }
  return 1;
}

int HolmvatDriver::DecodeTou123(_devdef* dev, HolmvatPlc* p, int cls, const unsigned char* d, int L) {
  // The exact length is what keeps the fixed offsets below inside the buffer; the six blocks
  // decoded end at byte 372.
  if (L != kTou123) return SesErr(-10, "Unsupported Class11 length");
  const uint32_t now = p->classAsked ? p->classAsked : MeterNow(p);
  uint32_t time = ReadingTime(now);  // class 11: the present registers
  int period = 0, archive = 0;
  if (cls == 12) {
    time = Reduce(now, 1, 0);
    period = 1;
    archive = 1;
  } else if (cls == 13) {
    time = Reduce(now, 2, 0);
    period = 2;
    archive = 1;
  }
  const char* title = Title(cls);
  const int energy = p->DPLOCE;
  const int demand = p->DPLOCD;
  uint32_t lastTotal = 0;
  char text[256], block[96];
  for (int b = 0; b < 6; ++b) {
    const int q = p->blkcf[b];
    // An unconfigured block is skipped, yet the indexes still follow b, so the other blocks keep
    // their numbers.
    if (q == 0) continue;
    const unsigned char* blk = d + kBlock123 * b;
    BlockName(block, sizeof block, q, b + 1);
    const std::string unit = QuantityUnit(q);
    const double total = Scaled(Bcd2Int64(blk, 3), energy);
    snprintf(text, sizeof text, "%s//Total energy, %s", title, block);
    PrintNamed(dev, cls, 13 * b, archive, total, time, text, unit + "h", period);
    lastTotal = CalcMemInd(static_cast<uint32_t>(cls), 13 * b, archive);
    // The previous-reading registers are also filed as class 11, archive 0, at the start of the
    // day, without a name or unit of their own and with period -1.
    if (cls == 12) PrintNamed(dev, 11, 13 * b, 0, total, time, "", "", -1);
    for (int r = 0; r < 4; ++r) {
      const unsigned char* rec = blk + 3 + kRate123 * r;
      const char letter = static_cast<char>('A' + r);
      const double e = Scaled(Bcd2Int64(rec, 3), energy);
      snprintf(text, sizeof text, "%s//Rate %c energy, [%d] %s", title, letter, b + 1, block);
      // Thirteen indexes per block: the total, then energy and maximum demand for each rate. Block
      // 1, rate 2 has its energy at 13 + 1 + 6 = 20 and its demand at 21.
      PrintNamed(dev, cls, 13 * b + 1 + 3 * r, archive, e, time, text, unit + "h", period);
      if (cls == 12) PrintNamed(dev, 11, 13 * b + 1 + 3 * r, 0, e, time, "", "", -1);
      if (AllZero(rec + 9, 5)) continue;
      if (const uint32_t at = DemandTime(rec + 9)) {
        snprintf(text, sizeof text, "%s//Rate %c max demand, %s", title, letter, block);
        PrintNamed(dev, cls, 13 * b + 2 + 3 * r, archive, Scaled(Bcd2Int64(rec + 3, 3), demand), at, text, unit, period);
      }
    }
  }
  // Any published total can stand for the class here; index 0 is used when every block was
  // skipped.
  QueDelClass(dev, lastTotal ? lastTotal : CalcMemInd(static_cast<uint32_t>(cls), 0, archive));
  return 1;
}

// A result of 1 means the request is settled, not that a value was published: a meter without the
// four-block option and a refusal by the meter both return it, and RunJobs then deletes the job.
int HolmvatDriver::ReadMeasurement(_devdef* dev, int index, int phase) {
  HolmvatPlc* p = Plc(dev);
  if (!p || !(p->GROUP1 & 4)) return 1;
  curDev = dev;
  DLLMessage(MSG_INFO, "Read measurement %d for phase %d .. ", index, phase);
  const uint8_t request[] = {0x1C, 0x01, 0x00, 0x03, static_cast<uint8_t>(index), static_cast<uint8_t>(2 * phase), 0x00};
  std::vector<unsigned char> a;
  int status = 0;
  for (int busy = 0;; ++busy) {
    SendCommand(request, sizeof request);
    a = ReceiveBlock(&status, 0);
    if (status <= 0) {
      DLLMessage(MSG_INFO, "\n");
      return SesErr(status, "bad answer");
    }
    // Status 12 is the busy answer. The request goes out at most 11 times, and a meter still busy
    // after that falls through to the refusal below.
    if (a[2] != 12 || busy == kBusyRepeats) break;
  }
  if (a[2] != 0) {
    char buf[16];
    DLLMessage(MSG_INFO, " NAK(%s)\n", StatusText(a[2], buf, sizeof buf));
    return 1;
  }
  if (status < kHeader + 6) return SesErr(-10, "bad answer");
  const unsigned char* v = a.data() + kHeader;
  const uint32_t whole = static_cast<uint32_t>(v[0]) << 24 | v[1] << 16 | v[2] << 8 | v[3];
  // The value is a 32-bit whole part and a fraction in 65536ths, high byte first: 00 00 00 E6 80
  // 00 is 230 + 0.5 = 230.5.
  const double value = whole + (v[4] << 8 | v[5]) / 65536.0;
  char name[96];
  if (index >= 1 && index <= 24)
    snprintf(name, sizeof name, "Мгновенные значения//[phase %c] %s", 'A' + phase, kMeasurementNames[index]);
  else
    snprintf(name, sizeof name, "Мгновенные значения//[phase %c] [%d]", 'A' + phase, index);
  // RunJobs takes this code apart again, so an index must stay below 30: phase 2, index 9 gives
  // 169, and 69 / 30 and 69 % 30 return 2 and 9. The time is the PC's, not the meter's.
  PrintNamed(dev, static_cast<uint32_t>(100 + 30 * phase + index), 0, 0, value, NowSec(), name, "", 0);
  DLLMessage(MSG_INFO, " %f\n", value);
  return 1;
}
