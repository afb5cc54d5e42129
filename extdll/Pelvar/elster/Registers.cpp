// The decoding of the Elster registers' answers in ReadData: energies and
// TOU registers, network values, the clock, the serial, the profile blocks
// and the billing sets.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "../Codecs.h"
#include "../progmode/ProgMode.h"
#include "Elster.h"
#include "times.h"

namespace {

using Answer = PelvarDriver::ProgAnswer;

// Big-endian and signed, unlike the little-endian Le32: FF FF FC 18 gives -1000.
int32_t Be32(const unsigned char* p) {
  return static_cast<int32_t>(static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
                              static_cast<uint32_t>(p[2]) << 8 | p[3]);
}
uint16_t Be16(const unsigned char* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// The decoders of one answer: the bytes of its data (a zero byte after
// them) and where they go.
class Decoder {
 public:
  // The answer and its bytes are kept by reference and pointer, not copied, so both must outlive
  // the decoder.
  Decoder(PelvarDriver& d, const Answer& a, const unsigned char* b) : d_(d), a_(a), p_(a.p), b_(b) {}

  // The answer holds at least `need` bytes; else -10 and nothing is taken.
  int Need(int need) {
    if (a_.n >= need) return 1;
    return d_.SesErr(-10, "Регистр %u: %d байт данных вместо %d", a_.reg, a_.n, need);
  }

  // The values of cumulative register `reg` that the type's table has
  // rows for, at `time`.
  int Cumulative(uint32_t reg, uint32_t time) {
    int need = 0;
    // The length needed follows from the last offset that has a row: with rows at 0, 8 and 24 it
    // is 32. A register without rows needs nothing and files nothing.
    for (uint32_t off = 0; off < 64; off += 8)
      if (FindElsterDef(p_->type, reg, off)->reg) need = static_cast<int>(off) + 8;
    if (const int r = Need(need); r <= 0) return r;
    for (uint32_t off = 0; off < 64; off += 8) {
      const a1140def* row = FindElsterDef(p_->type, reg, off);
      // The object number is the register times 100 plus the byte offset, so 507001 at offset 8
      // files as 50700108, the numbering A1700History also uses.
      if (row->reg) d_.PrintV(a_.dev, reg * 100 + off, 0, row->unit, elster::Energy(b_ + off), time, "%s", row->name);
    }
    return 1;
  }

  int Tou() {
    if (const int r = Need(64); r <= 0) return r;
    // Objects are numbered by byte offset, not by TOU number: TOU1 is 50800100 and TOU8 is
    // 50800156.
    for (uint32_t off = 0; off < 64; off += 8)
      d_.PrintV(a_.dev, 50800100 + off, 0, nullptr, elster::Energy(b_ + off), a_.now, "TOU%u", off / 8 + 1);
    return 1;
  }

  int MultiUtility() {
    if (const int r = Need(32); r <= 0) return r;
    for (int k = 1; k <= 4; k++) {
      uint64_t u = 0;
      // The eight bytes come lowest first, so the loop starts from the highest one. They are a
      // plain binary integer, not BCD as in Energy. The object number ends in k, not in the
      // offset.
      for (int i = 7; i >= 0; i--) u = u << 8 | b_[8 * (k - 1) + i];
      const double v = static_cast<double>(static_cast<int64_t>(u));
      d_.PrintV(a_.dev, 51600100 + static_cast<uint32_t>(k), 0, nullptr, v, a_.now, "MultiUtility регистр №%d", k);
      d_.DLLMessage(MSG_INFO, "MultiUtility регистр №%d = %g\n", k, v);
    }
    return 1;
  }

  int Blocks() {
    if (const int r = Need(2); r <= 0) return r;
    // ReadLP_A1140 takes the number of blocks to read from here, right after the read of 551001 or
    // 554001. The count is big-endian: 01 02 is 258.
    p_->blockCount = Be16(b_);
    return 1;
  }

  // A load-profile block appended to the data set (the first one empties it).
  int ProfileBlock() {
    try {
      // Blocks are appended in the order of arrival, so they must be read upward from 550001
      // without repeats for the records to join up across block borders.
      if (a_.reg == 550001) p_->dataSet.clear();
      std::vector<unsigned char>& s = p_->dataSet;
      // Growing by at least 4096 bytes saves a reallocation per block: with 64-byte blocks, one
      // growth serves 64 of them.
      if (s.capacity() < s.size() + static_cast<size_t>(a_.n))
        s.reserve(s.size() + std::max<size_t>(static_cast<size_t>(a_.n), 4096));
      s.insert(s.end(), b_, b_ + a_.n);
    } catch (const std::bad_alloc&) {
      // Swapping with an empty vector gives the memory back, which clear() need not do, and leaves
      // no partial profile to parse.
      std::vector<unsigned char>().swap(p_->dataSet);
      return d_.SesErr(-11, "realloc() error");
    }
    return 1;
  }

  int Network1() {
    if (const int r = Need(64); r <= 0) return r;
    const uint32_t base = 60600100;
    // The frequency is in tenths: 01 F4 is 500, so 50 Hz. It takes the last two of the 64 bytes
    // required above.
    const double f = Be16(b_ + 62) / 10.0;
    d_.PrintV(a_.dev, base + 62, 0, "Hz", f, a_.now, "Частота сети");
    d_.DLLMessage(MSG_INFO, "Частота сети %g Hz\n", f);
    struct Group {
      uint32_t off;
      int count;
      double div;
      const char* unit;
      const char* names[4];
      const char* log;
    };
    static const Group groups[] = {
        {0, 4, 1000, "kW", {"Активная мощность", "Активная мощность ф1", "Активная мощность ф2", "Активная мощность ф3"},
         "P=%g Pa=%g Pb=%g Pc=%g\n"},
        {16, 4, 1000, "kVar",
         {"Реактивная мощность", "Реактивная мощность ф1", "Реактивная мощность ф2", "Реактивная мощность ф3"},
         "Q=%g Qa=%g Qb=%g Qc=%g\n"},
        {32, 4, 1000, "kVar", {"Полная мощность", "Полная мощность ф1", "Полная мощность ф2", "Полная мощность ф3"},
         "S=%g Sa=%g Sb=%g Sc=%g\n"},
        {48, 3, 10, "A", {"Ток ф1", "Ток ф2", "Ток ф3", nullptr}, "Ia=%g Ib=%g Ic=%g\n"},
    };
    for (const Group& g : groups) {
      double v[4] = {};
      for (int i = 0; i < g.count; i++) {
        // Each value is four bytes wide, and its offset also numbers the object: the second
        // current lies at 52 and files as 60600152.
        const uint32_t off = g.off + 4 * static_cast<uint32_t>(i);
        v[i] = Be32(b_ + off) / g.div;
        d_.PrintV(a_.dev, base + off, 0, g.unit, v[i], a_.now, "%s", g.names[i]);
      }
      // The format for currents has three conversions and the others four, so the number of
      // arguments must follow the group's count.
      if (g.count == 4)
        d_.DLLMessage(MSG_INFO, g.log, v[0], v[1], v[2], v[3]);
      else
        d_.DLLMessage(MSG_INFO, g.log, v[0], v[1], v[2]);
    }
    return 1;
  }

  int Network2() {
    if (const int r = Need(30); r <= 0) return r;
    const uint32_t base = 60600200;
    auto put = [&](uint32_t off, const char* unit, double v, const char* name) {
      d_.PrintV(a_.dev, base + off, 0, unit, v, a_.now, "%s", name);
    };
    static const char* const kU[] = {"Фаза A. Напряжение", "Фаза B. Напряжение", "Фаза C. Напряжение"};
    double u[3];
    for (uint32_t i = 0; i < 3; i++) put(2 * i, "V", u[i] = Be16(b_ + 2 * i) / 10.0, kU[i]);
    d_.DLLMessage(MSG_INFO, "Ua=%g Ub=%g Uc=%g\n", u[0], u[1], u[2]);
    static const char* const kK[] = {"Коэф.мощности, суммарный", "Коэф.мощности, ф1", "Коэф.мощности, ф2",
                                     "Коэф.мощности, ф3"};
    double k[4];
    // Power factors are signed thousandths: FC 18 is -1000, so -1. The cast to int16_t is what
    // keeps the sign.
    for (uint32_t i = 0; i < 4; i++)
      put(6 + 2 * i, nullptr, k[i] = static_cast<int16_t>(Be16(b_ + 6 + 2 * i)) / 1000.0, kK[i]);
    d_.DLLMessage(MSG_INFO, "K=%g Ka=%g Kb=%g Kc=%g\n", k[0], k[1], k[2], k[3]);
    static const char* const kPhi[] = {"Угол фазы1", "Угол фазы2", "Угол фазы3"};
    double phi[3];
    for (uint32_t i = 0; i < 3; i++) {
      const unsigned char* at = b_ + 14 + 4 * i;
      phi[i] = Be32(at) / 10.0;
      // An angle whose bytes begin 00 FF is not filed as a value, though the log line below still
      // prints the number computed from it.
      if (!(at[0] == 0x00 && at[1] == 0xFF)) put(14 + 4 * i, "grad", phi[i], kPhi[i]);
    }
    d_.DLLMessage(MSG_INFO, "PHIa=%g PHIb=%g PHIc=%g\n", phi[0], phi[1], phi[2]);
    // These two angles are 16-bit and signed, and unlike the phase angles they are not divided by
    // ten.
    const double a12 = static_cast<int16_t>(Be16(b_ + 26)), a13 = static_cast<int16_t>(Be16(b_ + 28));
    put(26, "grad", a12, "Угол L1->L2");
    put(28, "grad", a13, "Угол L1->L3");
    d_.DLLMessage(MSG_INFO, "Угол(L1-L2)=%g Угол(L1-L3)=%g\n", a12, a13);
    return 1;
  }

  int PortOption() {
    if (const int r = Need(2); r <= 0) return r;
    // In the remote byte bits 0 to 2 index the rate, bit 3 selects E or N, bit 4 eight data bits
    // instead of seven, and bit 5 enables the port: 2D reads as enabled, rate index 5, 7E.
    const unsigned l = b_[0], r = b_[1];
    d_.DLLMessage(MSG_INFO, "Communication port option: Local 0x%02X (max %dbod) Remote 0x%02X (%s, %dbod, %d%c)\n", l,
                  PelvarDriver::IECrates[l & 7], r, (r & 0x20) ? "enable" : "disable", PelvarDriver::IECrates[r & 7],
                  7 + static_cast<int>((r >> 4) & 1), (r & 8) ? 'E' : 'N');
    return 1;
  }

  int ProfileZone() {
    // No length is demanded: an answer without data reads the zero byte after it and logs GMT. The
    // result is only logged here.
    d_.DLLMessage(MSG_INFO, "Данные ГН хранятся относительно '%s'\n", (b_[0] & 1) ? "localtime" : "GMT");
    return 1;
  }

  int Serial() {
    // The data is printed as a C string, ended by the zero byte that ElsterRegister adds; snprintf
    // cuts it to the size of the field.
    snprintf(p_->serial, sizeof p_->serial, "GEC%s", reinterpret_cast<const char*>(b_));
    return progmode::IdentRule(d_, a_.dev, nullptr);
  }

  int Clock() {
    if (const int r = Need(7); r <= 0) return r;
    // BCD fields run from seconds up to the year, and the masks strip the upper bits of day and
    // month. Bytes 30 45 12 15 03 xx 24 give 2024-03-15 12:45:30; byte 5 is not used.
    const uint32_t t =
        MakeSec(Bcd(b_[6]) + 2000, Bcd(b_[4] & 0x1F), Bcd(b_[3] & 0x3F), Bcd(b_[2]), Bcd(b_[1]), Bcd(b_[0]));
    if (t == 0) return d_.SesErr(-17, "date/time integrity error");
    return progmode::ClockRule(d_, a_.dev, t, true);
  }

  int TimeAdjust() {
    if (const int r = Need(2); r <= 0) return r;
    // Sign and magnitude, not two's complement: 80 05 is -5 and 00 05 is 5.
    const int v = ((b_[0] & 0x7F) << 8) + b_[1];
    p_->timeAdjust = (b_[0] & 0x80) ? -v : v;
    p_->a1140Correcting = p_->timeAdjust != 0;
    d_.DLLMessage(MSG_INFO, "Time Adjustment Control %d\n", p_->timeAdjust);
    return 1;
  }

  // Register 543001 + k.
  int Billing(uint32_t k) {
    if (p_->type != 39) {
      // A1700: into slot k mod 12 of the data set, where the history reader
      // takes it; the slot holds nothing of an earlier answer.
      const uint32_t slot = k % 12;
      // The minimum lengths match what A1700History takes: its last time ends at byte 39 of slot
      // 11, and slots 0 and 1 hold eight and two energies of 8 bytes.
      if (const int r = Need(slot == 11 ? 39 : slot == 1 ? 16 : slot == 0 ? 64 : 0); r <= 0) return r;
      try {
        // Twelve slots of 64 bytes. A larger data set is not shrunk, so bytes beyond 768 may
        // belong to something else.
        if (p_->dataSet.size() < 768) p_->dataSet.resize(768);
      } catch (const std::bad_alloc&) {
        std::vector<unsigned char>().swap(p_->dataSet);
        return d_.SesErr(-11, "realloc() error");
      }
      unsigned char* at = p_->dataSet.data() + 64 * slot;
      memset(at, 0, 64);
      // Longer answers are cut to 64 bytes so that they do not run into the next slot.
      memcpy(at, b_, static_cast<size_t>(std::min(a_.n, 64)));
      return 1;
    }
    // An A1140 set spans eight registers: k = 15 is part 7 of set 1, logged as billing set 2.
    const uint32_t set = k / 8;
    switch (k % 8) {
      case 7: {
        if (const int r = Need(9); r <= 0) return r;
        // The time is kept for the later answers of the same set, whose parts carry none of their
        // own; part 7 must therefore be read before them.
        p_->billingTime = MrkOfA1140(elster::Le32(b_ + 5), 0);
        char when[64];
        FormatTime(when, "%x %X", p_->billingTime);
        d_.DLLMessage(MSG_INFO, "Billing set %u [%s] Trig=0x%02X\n", set + 1, when, b_[4]);
        return 1;
      }
      case 0: case 1:
        // The parts reuse the table rows and object numbers of 507001 and 507002; only the billing
        // time tells them from current readings.
        return Cumulative(507001 + k % 8, p_->billingTime);
      case 4: {
        if (const int r = Need(16); r <= 0) return r;
        memcpy(p_->touSources, b_, 16);
        std::string text;
        char one[8];
        for (int i = 0; i < 16; i++) text += (snprintf(one, sizeof one, " %02X", b_[i]), one);
        d_.DLLMessage(MSG_INFO, "TOU Sources:%s\n", text.c_str());
        return 1;
      }
      case 2:
        return TouBilling(0);
      case 3:
        // TOU registers 9 to 16: objects of their own after those of 1 to 8.
        return TouBilling(8);
      default:
        return 1;
    }
  }

 private:
  // TOU registers first + 1 .. first + 8 of a billing set, each by the
  // register source the TOU sources give it.
  int TouBilling(uint32_t first) {
    if (const int r = Need(64); r <= 0) return r;
    for (uint32_t off = 0; off < 64; off += 8) {
      const unsigned source = p_->touSources[first + off / 8];
      // A source of FF is skipped silently. Others above 15 get a warning, since A1140RegCnf has
      // just 16 rows.
      if (source == 0xFF) continue;
      if (source > 15) {
        d_.DLLMessage(MSG_WARNING, "TOU%u: неизвестный источник 0x%02X\n", first + off / 8 + 1, source);
        continue;
      }
      const a1140cnf& src = A1140RegCnf[source];
      const double v = elster::Energy(b_ + off);
      const uint32_t tou = first + off / 8 + 1;
      d_.DLLMessage(MSG_INFO, "%s (TOU%u) = %g\n", src.name, tou, v);
      // With first = 8 the numbers start at 50800164, right after 50800156 of TOU8.
      d_.PrintV(a_.dev, 50800100 + 8 * first + off, 0, src.unit, v, p_->billingTime, "%s (TOU%u)", src.name, tou);
    }
    return 1;
  }

  PelvarDriver& d_;
  const Answer& a_;
  PelvarPlc* p_;
  const unsigned char* b_;
};

}  // namespace

int PelvarDriver::ElsterRegister(const ProgAnswer& a) {
  // The extra zero byte ends the text for Serial and gives ProfileZone a byte to read when the
  // answer is empty.
  std::vector<unsigned char> bytes(static_cast<size_t>(a.n) + 1, 0);
  if (!Hex2Bin(bytes.data(), a.n, a.data)) return SesErr(-10, "Не hex-цифры!");
  Decoder dec(*this, a, bytes.data());
  const uint32_t reg = a.reg;
  switch (reg) {
    case 507001: case 507002: return dec.Cumulative(reg, a.now);
    case 508001: return dec.Tou();
    case 516001: return dec.MultiUtility();
    case 551001: case 554001: return dec.Blocks();
    case 606001: return dec.Network1();
    case 606002: return dec.Network2();
    case 687001: return dec.PortOption();
    case 778001: return dec.ProfileZone();
    case 798001: return dec.Serial();
    case 861001: return dec.Clock();
    case 862001: return dec.TimeAdjust();
    default: break;
  }
  // Profile blocks 550001 on and billing registers 543001 on, each up to
  // the next thousand (the command has three hexadecimal digits for them).
  if (reg >= 550001 && reg < 551000) return dec.ProfileBlock();
  // The offset k is split into set and part by Billing, by twelve or by eight according to the
  // meter's type.
  if (reg >= 543001 && reg < 544000) return dec.Billing(reg - 543001);
  // An unknown register is logged but returns 1, so the caller does not see it as a failed read.
  DLLMessage(MSG_WARNING, "Обработка регистра %u не поддерживается\n", reg);
  return 1;
}
