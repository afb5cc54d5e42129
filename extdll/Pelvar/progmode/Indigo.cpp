// INDIGO meters: the registers of identity, clock, configuration, billing
// sets and real-time values, their descriptions, and the load profile.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "../Codecs.h"
#include "../link/Link.h"
#include "../session/Steps.h"
#include "ProgMode.h"
#include "times.h"

// Decodes the hexadecimal register answers of INDIGO meters into published values and reads their
// load profile day by day. Indigo() first checks the answer's length against Needed(), then
// decodes by register group or by exact register. The answers build on each other through the
// PelvarPlc: a 0xCE00 answer fills a billing set whose time, digit code, map codes and factors the
// value registers and ReadLoad() use, so it has to be decoded before them. The 0xD000 answer
// supplies the channel mask and period that steer ReadLoad().
const char* const PelvarUnits0[7] = {"kWh", "kWh", "kVAh", "kVAh", "kvarh", "kvarh", "kVAh"};
// Indexed like PelvarUnits0, by the low three bits of a map code. Both tables have seven entries,
// so an index of 7 must be rejected before either is used.
const char* const PelvarUnits1[7] = {"Import kWh",   "Export kWh",   "Import kVAh",    "Export kVAh",
                                     "Import kvarh", "Export kvarh", "Configured kVAh"};
// The index is the profile channel: the bit in channelMask and the channel digit of the request in
// ReadLoad(). This table, ChUnits and the loop limit of 15 there have to stay in step.
const char* const ChNames[15] = {"kWh Import",       "kWh Export",       "kVAh Import",      "kVAh Export",
                                 "kvarh Import",     "kvarh Export",     "kvarh Quadrant 1", "kvarh Quadrant 2",
                                 "kvarh Quadrant 3", "kvarh Quadrant 4", "Configured kVAh",  "Auxilary Input 1",
                                 "Auxilary Input 2", "Status Flags",     "EDAM flags"};
const char* const ChUnits[15] = {"kWh",   "kWh",   "kVAh",  "kVAh", "kvarh", "kvarh", "kvarh", "kvarh",
                                 "kvarh", "kvarh", "kVAh",  "",     "",      "BYTE",  "BYTE"};

// The digit code sets the decimal places, 5 minus the code: v = 12345 with code 3 is divided by
// 100 and gives 123.45. A code above 5 gives 0.
double Dig2Float(uint32_t v, uint8_t digits) {
  static const double kDivisor[6] = {100000, 10000, 1000, 100, 10, 1};
  return digits < 6 ? v / kDivisor[digits] : 0.0;
}

// Writes a readable description of a register for a device of type 2 and leaves the text empty for
// other types and for registers it does not know. Exact registers are tried first, then the
// numbered ranges.
void PrintQuery(_devdef* dev, uint32_t reg, int, uint32_t, char* out, size_t size) {
  out[0] = 0;
  const PelvarPlc* p = PelvarDriver::Plc(dev);
  if (!p || p->type != 2 || size == 0) return;
  const unsigned lo = reg & 0xFF, lo4 = reg & 0x0F;
  switch (reg) {
    case 0xC100: snprintf(out, size, "Meter Identity"); return;
    case 0xC110: snprintf(out, size, "Power Fail Index"); return;
    case 0xC152: snprintf(out, size, "Status Register"); return;
    case 0xC154: snprintf(out, size, "Programming Index"); return;
    case 0xC200: snprintf(out, size, "Meter Status"); return;
    case 0xC300: snprintf(out, size, "Manufacturing Notes"); return;
    case 0xC400: snprintf(out, size, "Default Status"); return;
    case 0xC500: snprintf(out, size, "Customer Notes"); return;
    case 0xC700: snprintf(out, size, "Date & Time (BMT)"); return;
    case 0xC701: snprintf(out, size, "Date & Time (local)"); return;
    case 0xC800: snprintf(out, size, "Auxiliary Input"); return;
    case 0xC801: snprintf(out, size, "Summation Registers"); return;
    case 0xC900: snprintf(out, size, "General Meter Data"); return;
    case 0xCF00: snprintf(out, size, "Calibration Settings"); return;
    case 0xD000: snprintf(out, size, "Metering Definition"); return;
    case 0xD300: snprintf(out, size, "CTVT Definition"); return;
    case 0xE400: snprintf(out, size, "RealTime Data"); return;
    default: break;
  }
  // The ranges are matched by masking off the index, which is printed in decimal: 0xC60A gives
  // Command #10.
  if ((reg & ~0x0Fu) == 0xC600) snprintf(out, size, "Command #%u", lo4);
  else if ((reg & ~0xFFu) == 0xCA00) snprintf(out, size, "Total Registers #%u", lo);
  else if ((reg & ~0xFFu) == 0xCB00) snprintf(out, size, "Historical Rate Registers #%u", lo);
  else if ((reg & ~0xFFu) == 0xCC00) snprintf(out, size, "Demand Registers #%u", lo);
  else if ((reg & ~0xFFu) == 0xCD00) snprintf(out, size, "Default Registers #%u", lo);
  else if ((reg & ~0xFFu) == 0xCE00) snprintf(out, size, "Meter Data #%u", lo);
  else if ((reg & ~0xFFu) == 0xD100 && lo4 == 0) snprintf(out, size, "Tariff Description #%u", lo >> 4);
  else if ((reg & ~0x0Fu) == 0xD800) snprintf(out, size, "Billing Period Definition #%u", lo4);
}

namespace {

// The data as hexadecimal numbers at character offsets.
struct Hexes {
  // The length is not checked here; Indigo() compares it with Needed() before the first read.
  const char* s;
  // Both the offset and the count are in characters, two to a byte: U(8, 4) reads bytes 4 and 5.
  uint32_t U(int off, int n) const { return static_cast<uint32_t>(Hex2Int64(s + off, n)); }
  uint32_t U32(int off) const { return U(off, 8); }
  uint32_t U16(int off) const { return U(off, 4); }
};

// Characters of data a register's decoding reads; 0 for a register
// without a handler.
int Needed(uint32_t reg) {
  // The low byte selects a billing set, 0 for the present one and up to 16 for past ones. This
  // limit also bounds the index into indigoSets when a 0xCE00 answer is stored.
  const uint32_t group = reg & ~0xFFu, h = reg & 0xFF;
  if (h <= 16) {
    switch (group) {
      // These lengths follow the decoding in Indigo() and have to change with it: here eleven
      // values of eight characters, and for 0xCC00 eight values plus four times.
      case 0xCA00: return 88;
      case 0xCB00: return h > 0 ? 128 : 0;
      case 0xCC00: return 96;
      case 0xCD00: return 32;
      case 0xCE00: return 76;
      default: break;
    }
  }
  switch (reg) {
    case 0xC100: return 54;
    case 0xC200: return 8;
    case 0xC600: return 4;
    case 0xC701: return 24;
    case 0xC900: return 8;
    case 0xD000: return 24;
    case 0xD300: return 50;
    case 0xDF00: return 2;
    // Nine values of eight characters, seven of four and one of two make 72 + 28 + 2 = 102.
    case 0xE400: return 102;
    default: return 0;
  }
}

// The text of n bytes given as hexadecimal characters, trailing blanks cut.
bool HexTextBytes(const char* hex, int n, char* out) {
  // The buffer needs n + 1 bytes, since the terminating zero is written behind the text.
  if (!Hex2Bin(reinterpret_cast<unsigned char*>(out), n, hex)) return false;
  out[n] = 0;
  while (n > 0 && out[n - 1] == ' ') out[--n] = 0;
  return true;
}

// The clock is encoded twice: 24 hexadecimal characters give twelve ASCII digits, and these give
// six two-digit fields from year to second. Characters 323430333134 thus stand for 240314, which
// is 14 March 2024.
int TimeRegister(PelvarDriver& d, const progmode::Answer& a) {
  char text[13];
  if (!Hex2Bin(reinterpret_cast<unsigned char*>(text), 12, a.data)) return d.SesErr(-10, "Не hex-цифры!");
  text[12] = 0;
  if (!progmode::Digits(text, 12)) return d.SesErr(-10, "Не hex-цифры!");
  int f[6];
  for (int i = 0; i < 6; i++) f[i] = (text[2 * i] - '0') * 10 + (text[2 * i + 1] - '0');
  SYSTEMTIME st{};
  // Two-digit years below 90 belong to the 2000s, the others to the 1900s: 89 is 2089 and 90 is
  // 1990.
  st.wYear = static_cast<uint16_t>(f[0] + (f[0] < 90 ? 2000 : 1900));
  st.wMonth = static_cast<uint16_t>(f[1]);
  st.wDay = static_cast<uint16_t>(f[2]);
  st.wHour = static_cast<uint16_t>(f[3]);
  st.wMinute = static_cast<uint16_t>(f[4]);
  st.wSecond = static_cast<uint16_t>(f[5]);
  const uint32_t t = ConvToSec(&st);
  if (t == 0) return d.SesErr(-17, "date/time integrity error");
  return progmode::ClockRule(d, a.dev, t, true);
}

// A map code with a unit entry (0xFF is "not used"; low bits 7 have none).
bool HasUnit(unsigned code) { return code != 0xFF && (code & 7) != 7; }

}  // namespace

namespace progmode {

// Decodes one answer. A register unknown to Needed() ends with -14 and too short an answer with
// -10; a longer one is accepted and its surplus ignored.
int Indigo(PelvarDriver& d, const Answer& a) {
  PelvarPlc* p = a.p;
  _devdef* dev = a.dev;
  const int need = Needed(a.reg);
  if (need == 0) return d.SesErr(-14);
  if (a.len < need) return d.SesErr(-10, "Неправильная длина ответа (%d)", a.len);
  const Hexes x{a.data};
  const uint32_t group = a.reg & ~0xFFu;
  const int h = static_cast<int>(a.reg & 0xFF);
  // The set has the same number as the register's low byte, so 0xCB03 is scaled and labelled with
  // what 0xCE03 delivered earlier.
  const PelvarPlc::IndigoSet& set = p->indigoSets[h <= 16 ? h : 0];
  const uint8_t digits = set.raw[10];
  // The present readings' time: the meter's, never after the computer's.
  const uint32_t meterNow = ReadingTime(a.now + static_cast<uint32_t>(p->clockOffset));
  char name[160];

  // Set 0 holds the present totals, stamped with the meter's time. A past set is published twice
  // at its billing time: once marked 1, and once marked 0 like a present reading.
  if (group == 0xCA00) {
    for (uint32_t i = 0; i < 11; i++) {
      const double v = Dig2Float(x.U32(8 * static_cast<int>(i)), digits);
      if (h != 0) {
        d.PrintLG(dev, 0xCA00, i, 1, v, set.time);
        d.PrintLG(dev, 0xCA00, i, 0, v, set.time);
      } else {
        d.PrintLG(dev, 0xCA00, i, 0, v, meterNow);
      }
    }
    return 1;
  }
  if (group == 0xCB00) {
    for (uint32_t j = 0; j < 16; j++) {
      // Four rates share one map code. For j = 6 the name says register 2, rate 3, and the code is
      // raw[34].
      const unsigned r = set.raw[33 + j / 4];
      int len = snprintf(name, sizeof name, "Tarrif Register %u rate%u ", j / 4 + 1, j % 4 + 1);
      if (r == 0xFF) {
        d.DLLMessage(MSG_INFO, "%s OFF", name);
        continue;
      }
      // Low bits of 7 would index past the seven-entry unit tables, so such a register is only
      // logged.
      if (!HasUnit(r)) {
        d.DLLMessage(MSG_INFO, "%s: map code 0x%02X without a unit", name, r);
        continue;
      }
      const double v = Dig2Float(x.U32(8 * static_cast<int>(j)), digits);
      // The unit is appended at the saved length, after the checks, so the messages above show the
      // name without it.
      snprintf(name + len, sizeof name - static_cast<size_t>(len), "(%s)", PelvarUnits1[r & 7]);
      d.DLLMessage(MSG_INFO, "%s %g", name, v);
      p->ovUnit = PelvarUnits0[r & 7];
      p->ovName = name;
      d.PrintLG(dev, 0xCB00, j, 1, v, set.time);
    }
    return 1;
  }
  if (group == 0xCC00) {
    for (uint32_t j = 0; j < 8; j++) {
      // The four maxima and their four cumulative values share the map codes: j = 1 and j = 5 both
      // use raw[30].
      const unsigned c = set.raw[29 + (j & 3)];
      if (c == 0xFF) continue;
      if ((c & 7) == 7) {
        d.DLLMessage(MSG_INFO, "Maximum demand %u: map code 0x%02X without a unit", (j & 3) + 1, c);
        continue;
      }
      // Everything in set 0 takes the present time. In a past set the maxima, j = 0 to 3, carry
      // their own times behind the eight values, while the cumulative ones take the billing time.
      // A time of 0 skips the value.
      uint32_t t = h == 0 ? meterNow : j <= 3 ? x.U32(64 + 8 * static_cast<int>(j)) : set.time;
      if (t == 0) continue;
      const double v = Dig2Float(x.U32(8 * static_cast<int>(j)), digits);
      snprintf(name, sizeof name, "%sMaximum demand %u (%s)%s", j > 3 ? "Cumulative " : "", (j & 3) + 1,
               PelvarUnits1[c & 7], h == 0 ? " - текущее" : "");
      p->ovUnit = PelvarUnits0[c & 7];
      p->ovName = name;
      d.PrintLG(dev, 0xCC00, j, static_cast<uint32_t>(h), v, t);
    }
    // The first two values are published again under arguments 8 and 9, whatever their map codes
    // say. In a past set they take the billing time here, not the time of the maximum.
    for (uint32_t i = 8; i <= 9; i++) {
      const double v = Dig2Float(x.U32(i == 8 ? 0 : 8), digits);
      d.PrintLG(dev, 0xCC00, i, h != 0, v, h != 0 ? set.time : meterNow);
    }
    return 1;
  }
  if (group == 0xCD00) {
    for (uint32_t j = 0; j < 4; j++) {
      const double v = Dig2Float(x.U32(8 * static_cast<int>(j)), digits);
      d.PrintLG(dev, 0xCD00, j, h != 0, v, h != 0 ? set.time : meterNow);
    }
    return 1;
  }
  if (group == 0xCE00) {
    // Stored for the other registers of the same set: raw keeps the whole answer, including the
    // digit code and the map codes, while time and factors are decoded once here.
    PelvarPlc::IndigoSet& s = p->indigoSets[h];
    if (!Hex2Bin(s.raw, 38, a.data)) return d.SesErr(-10, "Не hex-цифры!");
    s.time = ToGrinv(static_cast<int32_t>(x.U32(0)));
    s.factor[0] = static_cast<uint16_t>(x.U16(8));
    s.factor[1] = static_cast<uint16_t>(x.U16(12));
    char when[64];
    FormatTime(when, "%d/%m/%Y %H:%M:%S", s.time);
    d.DLLMessage(MSG_INFO, "Billing period event timestamp - %s", when);
    return 1;
  }
  switch (a.reg) {
    case 0xC100: {
      // Each buffer has one byte more than its field, twelve and fifteen characters, for the
      // terminating zero.
      char serial[13], model[16];
      if (!HexTextBytes(a.data, 12, serial) || !HexTextBytes(a.data + 24, 15, model))
        return d.SesErr(-10, "Не hex-цифры!");
      Copy(p->serial, sizeof p->serial, serial);
      Copy(p->model, sizeof p->model, model);
      d.DLLMessage(MSG_INFO, " Meter: %s  Type: %s", serial, model);
      // The kernel lines name the device by its configured SERNUMB; the serial just read travels
      // as the value.
      const std::string sn = LineWord(p->SERNUMB);
      d.DLLMessage(MSG_KERNEL, "KEY=VERS SN=%s ID=%d VAL=\"%s\" TYPE=S", sn.c_str(), dev->id, Quoted(model).c_str());
      d.DLLMessage(MSG_KERNEL, "KEY=SERIAL SN=%s ID=%d VAL=\"%s\" TYPE=S", sn.c_str(), dev->id,
                   Quoted(serial).c_str());
      // The identity check comes last because the serial and model must already be stored on the
      // PelvarPlc.
      return IdentRule(d, dev, nullptr);
    }
    case 0xC200:
      // The raw number is divided by 3600, so 7200 is published as 2. Its time is the computer's,
      // unlike the readings stamped with meterNow.
      d.PrintLG(dev, 0xC200, 0, 0, x.U32(0) / 3600.0, a.now);
      return 1;
    case 0xC600:
      // Only the low twelve bits form the address, as three hexadecimal digits: 0x1A2B gives A2B.
      snprintf(p->DEVADDR, sizeof p->DEVADDR, "%03X", x.U16(0) & 0xFFF);
      d.DLLMessage(MSG_INFO, "DEVADDR=%s", p->DEVADDR);
      return 1;
    case 0xC701:
      return TimeRegister(d, a);
    case 0xC900: {
      const uint32_t resets = x.U16(0);
      // The count is capped at 16, the highest past set that Needed() accepts: 40 resets still
      // give 16.
      p->indigoHist = static_cast<int32_t>(resets < 16 ? resets : 16);
      d.DLLMessage(MSG_INFO, "Кол-во сбросов MD = %u", resets);
      d.DLLMessage(MSG_INFO, "Кол-во перепрогр. = %u", x.U16(4));
      return 1;
    }
    case 0xD000:
      p->channelMask = static_cast<uint16_t>(x.U16(16));
      // The period is in minutes; ReadLoad() multiplies it by 60 and refuses 0.
      p->profilePeriod = static_cast<uint16_t>(x.U(22, 2));
      return 1;
    case 0xD300:
      if (!Hex2Bin(p->ctvt, 25, a.data)) return d.SesErr(-10, "Не hex-цифры!");
      p->ctFactor = static_cast<uint16_t>(x.U16(0));
      p->vtFactor = static_cast<uint16_t>(x.U16(4));
      return 1;
    case 0xDF00: {
      const uint32_t b = x.U(0, 2);
      char rate[32];
      // Codes 0 to 5 index IECrates. The other values have to be caught before that lookup, with
      // 0xFF meaning the interface is off.
      if (b == 0xFF) snprintf(rate, sizeof rate, "OFF");
      else if (b > 5) snprintf(rate, sizeof rate, "??? bod");
      else snprintf(rate, sizeof rate, "%d bod", PelvarDriver::IECrates[b]);
      d.DLLMessage(MSG_INFO, "ИНТЕРФЕЙС RS232 %s", rate);
      return 1;
    }
    case 0xE400: {
      const uint8_t d0 = p->indigoSets[0].raw[10];
      for (uint32_t i = 0; i < 9; i++) {
        const uint32_t v = x.U32(8 * static_cast<int>(i));
        // The first three values are scaled by the digit code of set 0; the other six are
        // published as they come.
        d.PrintLG(dev, 0xE400, i, 0, i < 3 ? Dig2Float(v, d0) : v, meterNow);
      }
      for (uint32_t k = 0; k < 7; k++) {
        const uint32_t v = x.U16(72 + 4 * static_cast<int>(k));
        // Arguments continue at 9. The seventh short value is in hundredths, so 5000 is published
        // as 50 under argument 15, and the last byte is scaled likewise under 16.
        d.PrintLG(dev, 0xE400, 9 + k, 0, k < 6 ? v : v / 100.0, meterNow);
      }
      d.PrintLG(dev, 0xE400, 16, 0, x.U(100, 2) / 100.0, meterNow);
      return 1;
    }
    default:
      // Reached only if a register gets a length in Needed() but no case here, so a new register
      // has to be added in both places.
      return d.SesErr(-14);
  }
}

}  // namespace progmode

// Reads the load profile from the day of `from` up to today, oldest day first, or just that one
// day with oneDay. For each chosen channel it sends one request per day, acknowledges block after
// block and publishes each finished interval. A failed exchange ends the whole read at once, with
// the intervals before it already published.
int PelvarDriver::ReadLoad(_devdef* dev, uint32_t from, bool oneDay) {
  PelvarPlc* p = Plc(dev);
  if (!p) return 0;
  const uint32_t now = NowSec();
  int days = static_cast<int>(now / 86400) - static_cast<int>(from / 86400);
  // One day of a walk: the days back from the meter's own day, as the
  // kernel counts days (a day of the walk starts at local midnight).
  if (oneDay)
    days = steps::Index(now + static_cast<uint32_t>(p->clockOffset), 1) - steps::Index(from, 1);
  // The request carries the days back in three hexadecimal digits.
  if (days > 0xFFF) days = 0xFFF;
  // A start later than today asks for today, day 0.
  if (days < 0) days = 0;
  // Read anew on each call, since the answer sets the channel mask and period used below.
  if (ReadData(dev, 0xD000, -1, 0) == 0) return 0;
  const uint32_t period = p->profilePeriod;
  // A period of 0 would make the interval length 0, and the rounding to the current interval would
  // divide by it.
  if (period == 0) return SesErr(-10, "Неизвестен период профиля");
  const PelvarPlc::IndigoSet& set0 = p->indigoSets[0];
  // The two factors form one number, the second in ten-thousandths: 1 and 5000 give 1.5, and 1.5 /
  // 50 = 0.03, so a raw 100 is published as 3. They come from the 0xCE00 answer of set 0.
  const double scale = (set0.factor[0] + set0.factor[1] / 10000.0) / 50.0;
  // How many blocks a day's answer spans for each period. The loop below waits for exactly this
  // many and sends one acknowledgement fewer.
  int blocks;
  switch (period) {
    case 5: blocks = 10; break;
    case 10: blocks = 5; break;
    case 15: blocks = 4; break;
    case 20: blocks = 3; break;
    case 30: case 45: blocks = 2; break;
    default: blocks = 1; break;
  }
  const uint32_t step = period * 60;
  const uint32_t meterNow = now + static_cast<uint32_t>(p->clockOffset);
  // The start of the interval still running on the meter. With 15 minutes at 10:37 this is 10:30,
  // so 10:15 is the last interval published.
  const uint32_t currentSlot = meterNow - meterNow % step;
  char block[2048];
  for (int k = days; k >= (oneDay ? days : 0); k--) {
    for (int c = 0; c < 15; c++) {
      if (!(p->channelMask & (1u << c))) continue;
      // Kernel jobs choose the channels of a read over several days; a day
      // of the walk is read whole (every channel), since the read pointer
      // moves past it for all of them.
      bool pick = true;
      if (!oneDay) {
        // The job queue is read under the lock. An empty queue picks every channel; otherwise a
        // channel needs a job under its number plus one, the same number given to ovMemInd below.
        ExtLock g(this, __LINE__);
        if (!p->jobs.Snapshot(true).empty()) pick = p->jobs.FindMID(static_cast<uint32_t>(c + 1), true) >= 0;
      }
      if (!pick) continue;
      char cmd[32];
      // The %c puts the control character STX, code 2, after R3. Three hexadecimal digits for the
      // days back and one for the channel follow: day 5 and channel 10 give 005A, then (0001).
      snprintf(cmd, sizeof cmd, "R3%c%03X%X(%04d)", 2, static_cast<unsigned>(k), static_cast<unsigned>(c), 1);
      // No request once the step's bound passed; a cut answer's rest goes first.
      if (!DrainCut(dev)) return NoTryLeft(0);
      Send(1);
      // Cleared after the leading SOH, code 1, so that SOH stays out of the check character
      // SendBCC sends.
      sendCheck = 0;
      Say(cmd);
      SendBCC();
      char shown[128];
      PrepareString(cmd, shown, sizeof shown);
      DLLMessage(MSG_INFO, "\n*** Command %s\n", shown);
      DLLMessage(MSG_TRACE, ">>>  %s\n", shown);

      uint32_t t0 = 0;
      char name[128] = "";
      // Counts on across the blocks of a day, so the second block continues the times where the
      // first stopped.
      int slot = 0;
      for (int b = 0; b < blocks; b++) {
        const int r = WaitAnsw(2 * static_cast<uint32_t>(dev->RESP), block, sizeof block);
        if (r <= 0) return SesErr(r, "no answer while wait interval recording data");
        if (!isxdigit(static_cast<unsigned char>(block[1])) || !isxdigit(static_cast<unsigned char>(block[2])) ||
            !isxdigit(static_cast<unsigned char>(block[3])))
          return SesErr(-10, "bad data len in interval recording data");
        // A length field of FFF marks the end of the data and leaves the whole function, not just
        // this block.
        if (Hex2Int64(block + 1, 3) == 0xFFF) return SesErr(1, "end data");
        const char* data = block + 4;
        if (*data == '(') data++;
        const char* close = strchr(data, ')');
        if (!close) return SesErr(-10, "absent ')' in interval recording data");
        int len = static_cast<int>(close - data);
        // Each reading is four hexadecimal characters, so any other remainder means a damaged
        // block.
        if (len % 4 != 0) return SesErr(-10, "bad data len in interval recording data");
        if (b == 0) {
          if (len < 4) return SesErr(-10, "bad data len in interval recording data");
          // Only the first block starts with the date: day in bits 0 to 4, month in bits 5 to 8,
          // year above. 0x306E is day 14, month 3, year 24.
          const uint32_t w = static_cast<uint32_t>(Hex2Int64(data, 4));
          const int day = static_cast<int>(w & 0x1F), month = static_cast<int>((w >> 5) & 0xF),
                    year = static_cast<int>(w >> 9);
          t0 = MakeSec2(year, month, day, 0, 0, 0, 0);
          DLLMessage(MSG_INFO, "\n%02d/%02d/%02d - %s\n", day, month, year, ChNames[c]);
          snprintf(name, sizeof name, "Графики нагрузки//Канал %d  %s", c + 1, ChNames[c]);
          // Skipping the date word makes the first reading slot 0, the interval that starts at
          // midnight.
          data += 4;
          len -= 4;
        }
        for (int i = 0; i < len; i += 4, slot++) {
          const uint32_t v = static_cast<uint32_t>(Hex2Int64(data + i, 4));
          const uint32_t t = t0 + static_cast<uint32_t>(slot) * step;
          // An invalid date leaves t0 at 0: its readings are dropped, but the blocks are still
          // received and acknowledged to the end.
          if (t0 == 0 || t >= currentSlot) continue;
          char when[64];
          FormatTime(when, "%d/%m/%Y %H:%M:%S", t);
          DLLMessage(MSG_INFO, "%s : %u\n", when, v);
          // The overrides are set before each PrintLG call because one register number serves all
          // channels. The log line above shows the raw reading; the published value is scaled.
          p->ovUnit = ChUnits[c];
          p->ovName = name;
          p->ovMemInd = static_cast<uint32_t>(c + 1);
          p->ovPeriod = static_cast<int32_t>(step);
          PrintLG(dev, 0, static_cast<uint32_t>(b), 1, v * scale, t);
        }
        // The last block gets no ACK, since an ACK, code 6, asks the meter for another one.
        if (b == blocks - 1) continue;
        // No ACK asks for the next block once the step's bound passed: the
        // day stays due.
        if (LineLeft() == 0) return NoTryLeft(0);
        SendNow(6);
      }
      DLLMessage(MSG_INFO, "\n");
    }
  }
  return 1;
}
