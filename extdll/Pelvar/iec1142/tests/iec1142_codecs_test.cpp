// The IEC 1142 table catalogue and the value codecs of the Elgama meters.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>

#include "Iec1142Fixture.h"
#include "TzPin.h"
#include "iec1142/IEC1142.h"

namespace {

using iec::Packed;

TEST(Iec1142Codecs, TableCatalogue) {
  // The index equal to the table count reaches one row past the last named table: the end mark.
  EXPECT_EQ(IEC1142Tp[kIec1142Tables].number, 0xFFFFFFFFu);
  EXPECT_STREQ(IEC1142Types(0x00), "Дата и время счетчика");
  EXPECT_STREQ(IEC1142Types(0x0E), "Максимальная мощность за месяц");
  EXPECT_STREQ(IEC1142Types(0x17), "Профиль мощности S-");
  EXPECT_STREQ(IEC1142Types(0x18), "Профиль энергии A+");
  EXPECT_STREQ(IEC1142Types(0x3A), "Энергия на конец суток (EPQSim)");
  EXPECT_STREQ(IEC1142Types(0x4F), "Профиль своб.прогр.канала №16");
  EXPECT_STREQ(IEC1142Types(0x90), "Таймеры EPQS");
  // 0x0F and 0x22 are gaps between rows, 0x91 is past the last one tested. As 32 unsigned bits -1
  // equals the end mark's number, and it too must give the placeholder text.
  for (int unknown : {0x0F, 0x22, 0x91, -1}) EXPECT_STREQ(IEC1142Types(unknown), "???") << unknown;
  // Numbers rise through the catalogue: no row hides another.
  for (int i = 1; i < kIec1142Tables; i++) EXPECT_LT(IEC1142Tp[i - 1].number, IEC1142Tp[i].number) << i;
}

TEST(Iec1142Codecs, PackedDateTime) {
  // EmpDTime reads the fields as local time; with UTC pinned, gmtime_r below gives the same fields
  // back.
  tk::TzPin tz("UTC");
  struct Case {
    uint32_t packed;
    const char* local;
  } cases[] = {
      {Packed(24, 3, 14, 23, 59, 58), "2024-03-14 23:59:58"},
      {Packed(49, 12, 31, 0, 0, 0), "2049-12-31 00:00:00"},  // below 50: this century
      {Packed(99, 12, 31, 23, 0, 0), "1999-12-31 23:00:00"},  // 50 and above: the last century
      {Packed(15, 6, 28, 13, 45, 31) | 0, "2015-06-28 13:45:30"},  // two-second steps
  };
  for (const Case& c : cases) {
    const time_t t = static_cast<time_t>(EmpDTime(c.packed));
    char text[32];
    struct tm f {};
    gmtime_r(&t, &f);
    strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &f);
    EXPECT_STREQ(text, c.local) << std::hex << c.packed;
  }
  // 1950 lies before what the seconds can count.
  EXPECT_EQ(EmpDTime(Packed(50, 1, 1, 0, 0, 0)), 0u);
  // The fields are the meter's local time.
  tk::TzPin vilnius("Europe/Vilnius");
  // Vilnius is three hours ahead of UTC in June, so the offset has to include summer time.
  EXPECT_EQ(EmpDTime(Packed(15, 6, 28, 13, 45, 30)), 1435488330u);  // 10:45:30 UTC
}

TEST(Iec1142Codecs, ExponentByteFloat) {
  for (float f : {1.0f, 230.25f, -0.015625f, 0.0f}) {
    uint32_t ieee;
    memcpy(&ieee, &f, sizeof ieee);
    // The exponent moves up one bit; the meter's bit 23 is left over.
    const uint32_t meter = (ieee & 0x7F800000u) << 1 | (ieee & 0x007FFFFFu) | 0x00800000u;
    // 1.0f is 0x3F800000 and becomes 0x7F800000 here, which plain IEEE would read as infinity. The
    // masks drop the sign, so a negative input comes back positive.
    EXPECT_EQ(ExpFloat(meter), f < 0 ? -f : f) << f;
  }
}

TEST(Iec1142Codecs, ValueFormatAndUnit) {
  const mltplf m{0x80000000u, 1, 2, 'k'};  // 1.5 / 100
  // The first field is a fraction of 2^32 added to the second: (0.5 + 1) / 10^2 * 1000 = 15.
  EXPECT_DOUBLE_EQ(ValEPQS(1000, m), 15.0);
  EXPECT_DOUBLE_EQ(ValEPQS(-1000, m), -15.0);
  const mltplf big{0, 3, 255, ' '};  // the exponent is unsigned
  // Taken as a signed byte, 255 would be -1 and the result 30.
  EXPECT_DOUBLE_EQ(ValEPQS(1, big), 3e-255);
  char out[16];
  EXPECT_STREQ(DimEPQS("W*h", m, out, sizeof out), "kW*h");
  EXPECT_STREQ(DimEPQS("W*h", big, out, sizeof out), "W*h");
  // Four bytes hold three characters and the terminator, so the unit is cut.
  EXPECT_STREQ(DimEPQS("Var*h", m, out, 4), "kVa");
}

TEST(Iec1142Codecs, Rounding) {
  struct Case {
    double x;
    // Negative digits round left of the point. Mode 0 takes a half upwards (1250 to 1300, -1.25 to
    // -1.2), mode 1 gives 1200.
    int digits, mode;
    double want;
  } cases[] = {
      {105.04999, 4, 0, 105.05}, {2.345, 2, 1, 2.34},   {-1.25, 1, 0, -1.2},
      {1250, -2, 0, 1300},       {1250, -2, 1, 1200},   {0.123456789, 9, 0, 0.123456789},
      {7e9, -9, 0, 7e9},
  };
  for (const Case& c : cases) EXPECT_NEAR(Round(c.x, c.digits, c.mode), c.want, 1e-9) << c.x << " " << c.digits;
  // Nine digits either way are accepted above; ten is the first count refused.
  for (int digits : {10, -10, 1000}) {
    try {
      Round(1.0, digits, 0);
      ADD_FAILURE() << digits;
    } catch (const RoundError& e) {
      EXPECT_STREQ(e.what(), "Round(x,n) error");
    }
  }
}

TEST(Iec1142Codecs, TwelveDigitBcdIsExact) {
  const unsigned char max[6] = {0x99, 0x99, 0x99, 0x99, 0x99, 0x99};
  EXPECT_EQ(BCD2Int64(max, 6), 999999999999ull);
  // The lowest digit pair comes first: 00 90 12 34 56 78 read backwards. Both values need more
  // than 32 bits.
  const unsigned char v[6] = {0x78, 0x56, 0x34, 0x12, 0x90, 0x00};
  EXPECT_EQ(BCD2Int64(v, 6), 9012345678ull);
}

TEST(Iec1142Codecs, ChannelTables) {
  EXPECT_STREQ(EN[3], "R-");
  EXPECT_STREQ(ChanEPQS[7], "S-");
  EXPECT_STREQ(ChanEPQSdim[6], "VA*h");
  EXPECT_STREQ(ChanEPQSdimLP[7], "VA");
  // Index 7 still has a power unit and 8 an energy unit, in step with catalogue tables 0x17 and
  // 0x18.
  EXPECT_STREQ(ChanEPQSdimLP[8], "W*h");
  for (int i = 0; i < 16; i++) EXPECT_EQ(BtMsk[i], 1u << i);
}

}  // namespace
