// C12.19 tables: the configuration kept for the session, the meter clock,
// and the register values under the driver's ids.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "Brumo.h"
#include "Clock.h"

namespace {

struct CodeRow {
  int code;
  const char* name;
};

// Source names, ended by the code 255.
const CodeRow Code[] = {
    {0, "Активная энергия приём A+"},
    {1, "Рективная энергия приём R+"},
    {2, "Активная энергия отдача A-"},
    {3, "Реактивная энергия отдача R-"},
    {4, "Реактивная энергия квадранта Q1"},
    {5, "Реактивная энергия квадранта Q2"},
    {6, "Реактивная энергия квадранта Q3"},
    {7, "Реактивная энергия квадранта Q4"},
    {12, "Активная энергия суммарная (Приём+Отдача)"},
    {13, "Активная энергия сетевая (Приём-Отдача)"},
    {14, "Реактивная энергия Q1+Q4"},
    {15, "Реактивная энергия Q2+Q3"},
    {16, "Реактивная энергия суммарная"},
    {20, "Реактивная энергия сетевая"},
    {21, "Полная энергия приём"},
    {25, "Полная энергия отдача"},
    {30, "Полная энергия суммарная"},
    {50, "Частота"},
    {51, "Ток по фазе 1"},
    {52, "Ток по фазе 2"},
    {53, "Ток по фазе 3"},
    {54, "Напряжение по фазе 1"},
    {55, "Напряжение по фазе 2"},
    {56, "Напряжение по фазе 3"},
    {57, "Активная мощность фазы 1"},
    {58, "Активная мощность фазы 2"},
    {59, "Активная мощность фазы 3"},
    {60, "Полная мощность фазы 1"},
    {61, "Полная мощность фазы 2"},
    {62, "Полная мощность фазы 3"},
    {64, "PHab (grad)"},
    {65, "PHac (grad)"},
    {167, "Cos Fi фаза А"},
    {168, "Cos Fi фаза B"},
    {169, "Cos Fi фаза C"},
    {170, "Cos Fi общ"},
    {171, "PFa (grad)"},
    {172, "PFb (grad)"},
    {173, "PFc (grad)"},
    {178, "Реактивная мощность фазы 1"},
    {179, "Реактивная мощность фазы 2"},
    {180, "Реактивная мощность фазы 3"},
    {255, nullptr},
};

// n little-endian bytes, sign-extended from the top bit of the last.
int64_t SignedLe(const unsigned char* b, int n) {
  // FE FF FF with n = 3 builds 0xFFFFFE, and the set top bit fills the upper bytes to give -2.
  // Eight bytes need no fill, and a shift by 64 would be undefined. n must be at least 1.
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | b[i];
  if (n < 8 && (b[n - 1] & 0x80)) v |= ~uint64_t{0} << (8 * n);
  return static_cast<int64_t>(v);
}

// A value times 10^exp10, the no-value marker kept.
Reading Scaled(Reading v, int exp10) { return NoInfo(&v.value) ? v : ScaledTen(v, exp10); }

constexpr uint8_t kRegDateTime = 0x02;  // REG_FUNC1: end date-time / demand time
constexpr uint8_t kRegSeason = 0x01;
constexpr uint8_t kRegCumDemand = 0x10;
constexpr uint8_t kRegContCumDemand = 0x20;
constexpr uint8_t kRegTimeRemaining = 0x40;
constexpr uint8_t kSelfReadSeq = 0x02;  // REG_FUNC2

}  // namespace

// Byte length of a number format. Formats that ValFormat cannot decode still have a length here,
// so their fields can be stepped over; codes 12 to 15 fit the four-bit field but give 0.
int LenFormat(int code) {
  static const int kLen[] = {8, 4, 12, 6, 4, 6, 4, 3, 4, 5, 6, 8};
  return code >= 0 && code <= 11 ? kLen[code] : 0;
}

Reading ValFormat(int code, const unsigned char* b) {
  switch (code) {
    case 0: {
      // The bit pattern is joined in an integer and copied with memcpy, so b needs no alignment:
      // 00 00 00 00 00 00 F0 3F gives 1.0.
      uint64_t u = 0;
      for (int i = 7; i >= 0; --i) u = (u << 8) | b[i];
      double d;
      memcpy(&d, &u, sizeof d);
      return d;
    }
    case 1: {
      uint32_t u = 0;
      for (int i = 3; i >= 0; --i) u = (u << 8) | b[i];
      float f;
      memcpy(&f, &u, sizeof f);
      return f;
    }
    case 7:
    case 8:
    case 9:
    case 10:
    case 11:
      return static_cast<double>(SignedLe(b, LenFormat(code)));
    default: {
      // Fixed-point and text formats are not decoded: no value, not 0.
      double v;
      NoInfoSet(&v);
      return v;
    }
  }
}

// Picks one of two formats packed in byte 2 of table 0: which 1 is the low half, any other value
// the high half. A byte of 0x47 gives 3 bytes for format 7 and 4 bytes for format 4. Table 0 must
// have been decoded first.
int LenType(const BrumoPlc* p, int which) {
  const int code = which == 1 ? (p->t0[2] & 0x0F) : (p->t0[2] >> 4);
  return LenFormat(code);
}

// The half is chosen as in LenType; the two must agree, or values would be read with the wrong
// stride.
Reading ValType(const BrumoPlc* p, int which, const unsigned char* bytes) {
  const int code = which == 1 ? (p->t0[2] & 0x0F) : (p->t0[2] >> 4);
  return ValFormat(code, bytes);
}

// out needs room for 64 bytes. A code without a name is printed in hex, 26 as [1A]; 255 ends the
// search and so prints as [FF].
char* PrintName(int code, char* out) {
  for (const CodeRow* r = Code; r->code != 255; ++r)
    if (r->code == code) {
      snprintf(out, 64, "%s", r->name);
      return out;
    }
  snprintf(out, 64, "[%02X]", code & 0xFF);
  return out;
}

uint16_t SwapW(uint16_t v) { return static_cast<uint16_t>((v << 8) | (v >> 8)); }
uint32_t SwapDW(uint32_t v) {
  return (uint32_t{SwapW(static_cast<uint16_t>(v))} << 16) | SwapW(static_cast<uint16_t>(v >> 16));
}

// Picks the decoder by table number. Tables 22 and 27 are kept raw, as lists of source numbers
// that Registers and Table28 look up by position.
int BrumoDriver::Decode(_devdef* dev, int table, const unsigned char* d, int n) {
  BrumoPlc* p = Plc(dev);
  if (!p || n < 0) return SesErr(-14, "Нет устройства");
  switch (table) {
    case 0: return Table0(dev, d, n);
    case 1: return Table1(dev, d, n);
    case 5: return Table5(dev, d, n);
    case 10: return Table10(dev, d, n);
    case 21: return Table21(dev, d, n);
    case 22:
      // n22 counts the bytes really kept, and Registers publishes no summation beyond it. Clearing
      // first removes the tail of a longer earlier list.
      p->n22 = std::min(n, static_cast<int>(sizeof p->t22));
      memset(p->t22, 0, sizeof p->t22);
      memcpy(p->t22, d, static_cast<size_t>(p->n22));
      return 1;
    case 27:
      p->n27 = std::min(n, static_cast<int>(sizeof p->t27));
      memset(p->t27, 0, sizeof p->t27);
      memcpy(p->t27, d, static_cast<size_t>(p->n27));
      return 1;
    case 23:
    case 24:
    case 25:
    case 26: return Registers(dev, table, d, n);
    case 28: return Table28(dev, d, n);
    case 55: return Table55(dev, d, n);
    case 61: return Table61(dev, d, n);
    case 62: return Table62(dev, d, n);
    case 63: return Table63(dev, d, n);
    case 64: return Table64(dev, d, n);
    case 71: return Table71(dev, d, n);
    case 76: return Table76(dev, d, n);
    default: return 1;  // 15 and the tables without a decoder
  }
}

// Both format refusals come before t0 is touched, so a rejected table leaves the earlier settings
// in place. Byte 2, the last one required, holds the number formats for LenType.
int BrumoDriver::Table0(_devdef* dev, const unsigned char* d, int n) {
  BrumoPlc* p = Plc(dev);
  if (n < 3) return SesErr(-19, "Неправильный размер (%dбайт) таблицы ожидалось %dбайт", n, 20);
  // The decoders read little-endian numbers and binary date fields only.
  if (d[0] & 0x01) return SesErr(-14, "Неподдерживаемый формат данных: старший байт первым");
  if ((d[1] & 0x07) == 1) return SesErr(-14, "Неподдерживаемый формат данных: время в BCD");
  memset(p->t0, 0, sizeof p->t0);
  memcpy(p->t0, d, static_cast<size_t>(std::min(n, static_cast<int>(sizeof p->t0))));
  return 1;
}

int BrumoDriver::Table1(_devdef* dev, const unsigned char* d, int n) {
  BrumoPlc* p = Plc(dev);
  if (n < 32) return SesErr(-19, "Неправильный размер (%dбайт) таблицы ожидалось %dбайт", n, 32);
  {
    ExtLock g(this, __LINE__);
    // Characters overwrite the zeros in place, and blanks or zero bytes leave them: five spaces
    // and 12345 give ELS0000012345.
    char serial[14] = "ELS0000000000";
    for (int i = 0; i < 10; ++i) {
      const unsigned char c = d[22 + i];
      if (c != ' ' && c != 0) serial[3 + i] = static_cast<char>(c);
    }
    snprintf(p->serial, sizeof p->serial, "%s", serial);
    p->type = 47;
  }
  // Runs after serial and type are stored and the lock is released. A result below 1 ends the
  // table before the identity lines are reported, and OpenDev stops with it.
  const int r = CheckDevice(dev, nullptr);
  if (r < 1) return r;

  char model[9] = {};
  memcpy(model, d + 4, 8);
  for (size_t k = strlen(model); k > 0 && model[k - 1] == ' '; --k) model[k - 1] = 0;
  const std::string sn = LineWord(p->SERNUMB);
  DLLMessage(MSG_KERNEL, "KEY=SERIAL  ID=%d VAL=%s TYPE=S", dev->id, LineWord(p->serial + 3).c_str());
  DLLMessage(MSG_KERNEL, "KEY=VERS SN=%s ID=%d VAL=%d.%d TYPE=S", sn.c_str(), dev->id, d[14], d[15]);
  DLLMessage(MSG_KERNEL, "KEY=TYPE SN=%s ID=%d VAL=\"%s %d.%d\" TYPE=S", sn.c_str(), dev->id, Quoted(model).c_str(),
             d[12], d[13]);
  DLLMessage(MSG_KERNEL, "KEY=DEVNUM SN=%s ID=%d VAL=%d TYPE=S", sn.c_str(), dev->id, static_cast<int>(p->DEVNUM));
  return 1;
}

int BrumoDriver::Table5(_devdef* dev, const unsigned char* d, int n) {
  BrumoPlc* p = Plc(dev);
  char place[21] = {};
  memcpy(place, d, static_cast<size_t>(std::min(n, 20)));
  for (size_t k = strlen(place); k > 0 && place[k - 1] == ' '; --k) place[k - 1] = 0;
  DLLMessage(MSG_KERNEL, "KEY=PLACE SN=%s ID=%d VAL=\"%s\" TYPE=S", LineWord(p->SERNUMB).c_str(), dev->id,
             Quoted(place).c_str());
  return 1;
}

int BrumoDriver::Table10(_devdef* dev, const unsigned char* d, int n) {
  BrumoPlc* p = Plc(dev);
  if (n < 8) return SesErr(-19, "Неправильный размер (%dбайт) таблицы ожидалось %dбайт", n, 8);
  memcpy(p->t10, d, sizeof p->t10);
  DLLMessage(MSG_INFO, "SourceFlags=0x%02X\n", d[0]);
  DLLMessage(MSG_INFO, "UOMEntrNum=%d\n", d[1]);
  DLLMessage(MSG_INFO, "DemandCtlEntrNum=%d\n", d[2]);
  DLLMessage(MSG_INFO, "DataCtlLen=%d\n", d[3]);
  DLLMessage(MSG_INFO, "DataCtlEntrNum=%d\n", d[4]);
  DLLMessage(MSG_INFO, "ConstEntrNum=%d\n", d[5]);
  DLLMessage(MSG_INFO, "ConstSel=%d\n", d[6]);
  DLLMessage(MSG_INFO, "SourcesNum=%d\n", d[7]);
  return 1;
}

int BrumoDriver::Table21(_devdef* dev, const unsigned char* d, int n) {
  BrumoPlc* p = Plc(dev);
  if (n < 10) return SesErr(-19, "Неправильный размер (%dбайт) таблицы ожидалось %dбайт", n, 10);
  // These counts and flags feed the size arithmetic in Registers and Table28, so table 21 has to
  // be read before either.
  memcpy(p->t21, d, sizeof p->t21);
  DLLMessage(MSG_INFO, "NBR_SELF_READS     =%d\n", d[T21_SELF_READS]);
  DLLMessage(MSG_INFO, "NBR_SUMMATIONS     =%d\n", d[T21_SUMMATIONS]);
  DLLMessage(MSG_INFO, "NBR_DEMANDS        =%d\n", d[T21_DEMANDS]);
  DLLMessage(MSG_INFO, "NBR_COIN_VALUES    =%d\n", d[T21_COIN_VALUES]);
  DLLMessage(MSG_INFO, "NBR_OCCUR          =%d\n", d[T21_OCCUR]);
  DLLMessage(MSG_INFO, "NBR_TIERS          =%d\n", d[T21_TIERS]);
  DLLMessage(MSG_INFO, "NBR_PRESENT_DEMANDS=%d\n", d[T21_PRESENT_DEMANDS]);
  DLLMessage(MSG_INFO, "NBR_PRESENT_VALUES =%d\n", d[T21_PRESENT_VALUES]);
  return 1;
}

int BrumoDriver::Table55(_devdef* dev, const unsigned char* d, int n) {
  BrumoPlc* p = Plc(dev);
  if (n < 7) return SesErr(-19, "Неправильный размер (%dбайт) таблицы ожидалось %dбайт", n, 9);
  const int year = d[0], month = d[1], day = d[2], hour = d[3], minute = d[4], second = d[5];
  p->t55qual = d[6];
  // Range checks come before the conversion, and a result of 0 from MakeSec2 is treated as invalid
  // too. Either way the table returns 1, so an unset meter clock does not stop the sign-on.
  const bool valid = month >= 1 && month <= 12 && day >= 1 && day <= 31 && hour < 24 && minute < 60 && second < 60;
  const uint32_t t = valid ? MakeSec2(year, month, day, hour, minute, second, -1) : 0;
  if (t == 0) {
    // A clock difference from an invalid time would be about -now.
    DLLMessage(MSG_INFO, "Met.time неверное %02d/%02d/%02d %02d:%02d:%02d\n", day, month, year, hour, minute, second);
    return 1;
  }
  CheckStdParameter(dev, t, 500);
  char text[64];
  FormatTime(text, "%d/%m/%Y %H:%M:%S", t);
  const int q = p->t55qual;
  DLLMessage(MSG_INFO, "Met.time %s DST=%d GMT=%d TmZnApplied=%d DSTApplied=%d\n", text, (q >> 3) & 1, (q >> 4) & 1,
             (q >> 5) & 1, (q >> 6) & 1);
  return 1;
}

// Publishes one value under two ids, by source number and by list position. ovNoNewObj is set
// between the two calls, and the lock covers only that write. Names pass through %s so that a
// percent sign in them is not taken as a format.
void BrumoDriver::PublishPair(_devdef* dev, uint32_t bySource, uint32_t byPosition, Reading value, uint32_t time,
                              const char* sourceName, const char* positionName) {
  PrintV(dev, bySource, 0, nullptr, value, time, "%s", sourceName);
  {
    ExtLock g(this, __LINE__);
    Plc(dev)->ovNoNewObj = 1;
  }
  PrintV(dev, byPosition, 0, nullptr, value, time, "%s", positionName);
}

// Decodes tables 23 to 26, which share one record layout: header, then a block for the total and
// one per tier. Only the summations at the start of each block are published; demand and
// coincident values are measured just to step over them. Tables 0, 21 and 22 must have been
// decoded.
int BrumoDriver::Registers(_devdef* dev, int table, const unsigned char* d, int n) {
  static const char* const kMarkerNames[] = {"%s//ЧТЕНИЕ РЕГИСТРОВ ПРЕД.СЕЗОНА",
                                             "%s//ЧТЕНИЕ РЕГИСТРОВ СБРОСА ПО ТРЕБОВАНИЮ",
                                             "%s//ЧТЕНИЕ РЕГИСТРОВ АВТОЧТЕНИЯ"};
  static const char kStored[] = "Сохраненные значения";
  BrumoPlc* p = Plc(dev);
  const uint8_t f1 = p->t21[T21_FUNC1], f2 = p->t21[T21_FUNC2];
  const int occur = p->t21[T21_OCCUR];
  const int sums = p->t21[T21_SUMMATIONS], tiers = p->t21[T21_TIERS];
  const int L1 = LenType(p, 1), L2 = LenType(p, 2);
  // A meter's counts can describe tables far beyond any answer: 64 bits.
  const int64_t D = ((f1 & kRegDateTime) ? 5 * occur : 0) + ((f1 & kRegCumDemand) ? L1 : 0) +
                    ((f1 & kRegContCumDemand) ? L1 : 0) + L2 * occur;
  // With 4 summations of 6 bytes and no demands or coincident values, B is 24; two tiers make
  // three blocks, so a table 23 record is 1 + 72 = 73 bytes.
  const int64_t B = int64_t{sums} * L1 + p->t21[T21_DEMANDS] * D + int64_t{p->t21[T21_COIN_VALUES]} * occur * L2;
  const bool stored = table != 23;
  // Stored records carry the date and season that the flags announce: with both flags the header
  // is 1 + 5 + 1 = 7 bytes.
  const int H = stored ? 1 + ((f1 & kRegDateTime) ? 5 : 0) + ((f1 & kRegSeason) ? 1 : 0) : 1;
  const int S = (table == 26 && (f2 & kSelfReadSeq)) ? 2 : 0;
  const int T = table == 26 ? 6 : 0;
  const int R = table == 26 ? p->t21[T21_SELF_READS] : 1;

  if (stored) PrintV(dev, table * 10000 + 9999, 0, nullptr, 1, NowSec(), kMarkerNames[table - 24], kStored);

  const int64_t record = S + H + (tiers + 1) * B;
  const int64_t expected = record * R + T;
  // The exact match is what keeps the pointer arithmetic below inside the answer.
  if (n != expected)
    return SesErr(-19, "Неправильный размер (%dбайт) таблицы ожидалось %lldбайт", n, static_cast<long long>(expected));
  // The answer holds all R self reads, but d[1] tells how many to walk; R caps it so that no
  // record beyond the buffer is read.
  const int walked = table == 26 ? std::min<int>(d[1], R) : R;

  // Ids above these would reach other registers' ids; a summation beyond the
  // kept sources has no known source.
  const int sumsOut = std::min({sums, p->n22, kMaxPosition + 1});
  const int tiersOut = std::min(tiers, kMaxTier);
  if (sumsOut < sums || tiersOut < tiers)
    DLLMessage(MSG_WARNING, "Таблица %d: опубликованы %d из %d регистров, %d из %d тарифов\n", table, sumsOut, sums,
               tiersOut, tiers);

  for (int r = 0; r < walked; ++r) {
    const unsigned char* rec = d + T + r * record;
    if (S == 2) DLLMessage(MSG_INFO, "SELF_READ_SEQ_NBR=%d  ", rec[0] | (rec[1] << 8));
    uint32_t time;
    if (!stored) {
      // Current values get the host time moved by the clock offset; the cast lets a negative
      // offset subtract by wraparound.
      time = ReadingTime(NowSec() + static_cast<uint32_t>(p->clockOffset));
    } else {
      if (!(f1 & kRegDateTime)) {
        DLLMessage(MSG_INFO, "ОТСУТСВУЕТ МЕТКА ВРЕМЕНИ! Данные игнорируются!\n");
        continue;
      }
      const unsigned char* dt = rec + S;
      // A month outside 1 to 12 marks an empty record; the walk goes on to the next.
      if (dt[1] == 0 || dt[1] > 12) {
        DLLMessage(MSG_INFO, "ДАННЫЕ ОТСУТСВУЮТ!\n");
        continue;
      }
      time = MakeSec(dt[0], dt[1], dt[2], dt[3], dt[4], 0);
      char text[64];
      FormatTime(text, "%d/%m/%Y %H:%M", time);
      DLLMessage(MSG_INFO, "%s\n", text);
    }
    for (int t = 0; t <= tiersOut; ++t) {
      for (int j = 0; j < sumsOut; ++j) {
        // t * B skips whole blocks, demands included, and j * L1 the earlier summations. A raw
        // 1234567 becomes 1.234567.
        const Reading v = Scaled(ValType(p, 1, rec + S + H + t * B + j * L1), -6);
        const int source = p->t22[j];
        char src[64];
        PrintName(source, src);
        char byName[160], byPos[160], tier[24] = "всего";
        if (t) snprintf(tier, sizeof tier, "Тариф%d", t);
        snprintf(byName, sizeof byName, "Сумм.регистр %s, %s", src, tier);
        snprintf(byPos, sizeof byPos, "Сумм.регистр%d %s, %s", j + 1, src, tier);
        // Source 12 in tier 1 gets 235121; position 4 in tier 1 gets 230401. Ten ids per source
        // and a hundred per position leave room for the tier digit.
        const uint32_t idSource = 235000 + 10 * source + t, idPos = 230000 + 100 * j + t;
        PublishPair(dev, idSource, idPos, v, time, byName, byPos);
        // Stored values go out as two pairs: first under the current registers' ids with the
        // record's time, then under ids 10000 higher.
        if (stored) {
          const std::string storedName = std::string(kStored) + "//" + byName;
          const std::string storedPos = std::string(kStored) + "//" + byPos;
          PublishPair(dev, idSource + 10000, idPos + 10000, v, time, storedName.c_str(), storedPos.c_str());
        }
      }
    }
  }
  return 1;
}

// Present demands come first in the table and are skipped; only the present values after them are
// published.
int BrumoDriver::Table28(_devdef* dev, const unsigned char* d, int n) {
  BrumoPlc* p = Plc(dev);
  const int tmFormat = p->t0[1] & 0x07;
  const int L1 = LenType(p, 1), L2 = LenType(p, 2);
  int entry = L2;
  // Each demand may carry a remaining time whose length follows the time format. With 4-byte
  // demands, the flag set and format 2, an entry is 7 bytes, so two demands put the values at
  // offset 14.
  if (p->t21[T21_FUNC1] & kRegTimeRemaining) entry += tmFormat == 1 || tmFormat == 2 ? 3 : tmFormat == 3 ? 4 : 0;
  const int demands = p->t21[T21_PRESENT_DEMANDS], values = p->t21[T21_PRESENT_VALUES];
  const int start = demands * entry;
  const int expected = start + values * L1;
  if (n < expected) return SesErr(-19, "Неправильный размер (%dбайт) таблицы ожидалось %dбайт", n, expected);
  // Table 27 lists the demand sources before those of the values. With 20 sources, 4 demands and
  // 18 values, 16 are known; fewer sources than demands gives 0.
  const int known = std::max(0, std::min(values, p->n27 - demands));
  const int out = std::min(known, kMaxPosition + 1);
  if (out < values)
    DLLMessage(MSG_WARNING, "Таблица 28: опубликованы %d из %d параметров\n", out, values);
  const uint32_t now = NowSec();
  for (int j = 0; j < out; ++j) {
    const Reading v = Scaled(ValType(p, 1, d + start + j * L1), -4);
    const int source = p->t27[demands + j];
    char src[64];
    PrintName(source, src);
    char byName[160], byPos[160];
    snprintf(byName, sizeof byName, "Мгновенные//Пар-р %s", src);
    snprintf(byPos, sizeof byPos, "Мгновенные//Параметр %s", src);
    // Source 54 at position 3 gets 285054 and 280300. All values share one host time, without the
    // clock offset used in Registers.
    PublishPair(dev, 285000 + source, 280000 + 100 * j, v, now, byName, byPos);
  }
  return 1;
}
