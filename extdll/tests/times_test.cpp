// The drivers' time library under pinned time zones.
#include "times.h"

#include <gtest/gtest.h>

#include <cstring>

#include "Clock.h"
#include "TestDriver.h"

namespace {

using tst::TzPin;

// Builds the expected values without any time zone. AbsDay0 takes the day first and counts from
// 1970: 1 July 2015 is day 16617. The sum is 64-bit so that dates past 2038 do not overflow before
// the cast.
uint32_t Utc(int y, int mo, int d, int h, int mi, int s) {
  return static_cast<uint32_t>(((int64_t{AbsDay0(d, mo, y)} * 24 + h) * 60 + mi) * 60 + s);
}

TEST(DrvTimes, LastSundays) {
  struct Case {
    int year, month, day;
  };
  // The rows cover dates before 1970 and a leap February. Year 15 cannot show whether it is read
  // as 15 or 2015: the Gregorian calendar repeats every 400 years, so both give the 29th.
  const Case cases[] = {{2015, 3, 29}, {2015, 10, 25}, {2024, 2, 25}, {1969, 12, 28},
                        {2037, 12, 27}, {1902, 1, 26},  {15, 3, 29}};
  for (const Case& c : cases) EXPECT_EQ(GetLastSunday(c.year, c.month), c.day) << c.year << "-" << c.month;
}

// Biases are minutes added to local time to get UTC: -120 is two hours ahead, and -60 more makes
// three in summer. In the transition dates the year is 0, so the day field 5 means the last such
// weekday of the month, not the 5th.
TIME_ZONE_INFORMATION EasternEurope() {
  TIME_ZONE_INFORMATION tz{};
  tz.Bias = -120;
  tz.StandardBias = 0;
  tz.DaylightBias = -60;
  tz.DaylightDate = SYSTEMTIME{0, 3, 0, 5, 3, 0, 0, 0};  // last Sunday of March, 03:00
  tz.StandardDate = SYSTEMTIME{0, 10, 0, 5, 4, 0, 0, 0};  // last Sunday of October, 04:00
  return tz;
}

TEST(DrvTimes, MakeSec3ReadsTheZonesRules) {
  TzPin pin("UTC");  // the zone record decides, not TZ
  const TIME_ZONE_INFORMATION tz = EasternEurope();
  struct Case {
    int mo, d, h, mi, s;
    uint32_t utc;
  };
  // In March, 02:59:59 is still standard time and loses two hours, while 03:00:00 is already
  // summer time and loses three, so its UTC value is the earlier one. In October the change to two
  // hours comes at 03:00, so no local time yields 00:00:00 to 00:59:59 UTC that day.
  const Case cases[] = {
      {7, 1, 12, 0, 0, Utc(2015, 7, 1, 9, 0, 0)},
      {1, 15, 12, 0, 0, Utc(2015, 1, 15, 10, 0, 0)},
      {3, 29, 2, 59, 59, Utc(2015, 3, 29, 0, 59, 59)},
      {3, 29, 3, 0, 0, Utc(2015, 3, 29, 0, 0, 0)},
      {10, 25, 2, 59, 59, Utc(2015, 10, 24, 23, 59, 59)},
      // The hour before the end occurs twice: read as standard time.
      {10, 25, 3, 0, 0, Utc(2015, 10, 25, 1, 0, 0)},
      {10, 25, 3, 59, 59, Utc(2015, 10, 25, 1, 59, 59)},
      {10, 25, 4, 0, 0, Utc(2015, 10, 25, 2, 0, 0)},
  };
  for (const Case& c : cases)
    EXPECT_EQ(MakeSec3(2015, c.mo, c.d, c.h, c.mi, c.s, &tz), c.utc) << c.mo << "-" << c.d << " " << c.h;
  EXPECT_EQ(MakeSec3(15, 7, 1, 12, 0, 0, &tz), Utc(2015, 7, 1, 9, 0, 0));

  // Transition months of 0 mean no summer time, so July uses the plain bias: 12:00 less five
  // hours.
  TIME_ZONE_INFORMATION flat{};
  flat.Bias = -300;
  flat.StandardBias = 0;
  EXPECT_EQ(MakeSec3(2015, 7, 1, 12, 0, 0, &flat), Utc(2015, 7, 1, 7, 0, 0));

  // Without a zone record the process's zone decides, hence the second pin.
  TzPin berlin("Europe/Berlin");
  EXPECT_EQ(MakeSec3(2015, 7, 1, 12, 0, 0, nullptr), Utc(2015, 7, 1, 10, 0, 0));
}

TEST(DrvTimes, TickDistanceInEitherDirection) {
  ts::FakeClock clock(1600000000, 0x100);
  ts::ScopedClock use(&clock);
  EXPECT_EQ(CheckTick(0x100 + 500), 500u);  // ahead of the tick count
  // The distance is the shorter way round the 32-bit counter: 0x100 - 0x40 is 0xC0, and from
  // 0xFFFFFF00 it is 0x100 up to the wrap plus 0x100 after it.
  EXPECT_EQ(CheckTick(0x40), 0xC0u);
  EXPECT_EQ(CheckTick(0xFFFFFF00u), 0x200u);  // across the wrap
}

TEST(DrvTimes, SixByteFields) {
  TzPin pin("Asia/Tokyo");
  uint8_t dt[6];
  const uint32_t t = Utc(2015, 7, 1, 0, 0, 0);
  Mrk2DtTmGMT(t, dt);
  // The bytes are day, month, year less 1900, hour, minute, second.
  EXPECT_EQ(std::vector<uint8_t>(dt, dt + 6), (std::vector<uint8_t>{1, 7, 115, 0, 0, 0}));
  Mrk2DtTm(t, dt);
  EXPECT_EQ(std::vector<uint8_t>(dt, dt + 6), (std::vector<uint8_t>{1, 7, 115, 9, 0, 0}));
  // The 0xAA fill shows that the zeros expected next were really written, not left over.
  memset(dt, 0xAA, sizeof dt);
  Mrk2DtTmGMT(0x80000000u, dt);
  EXPECT_EQ(std::vector<uint8_t>(dt, dt + 6), std::vector<uint8_t>(6, 0));
  memset(dt, 0xAA, sizeof dt);
  tm2DtTm(dt, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(dt, dt + 6), std::vector<uint8_t>(6, 0));

  EXPECT_EQ(ToLocal(t), t + 9 * 3600);
}

TEST(DrvTimes, FormattedTimesAreBounded) {
  TzPin pin("Europe/Moscow");
  const uint32_t t = Utc(2015, 7, 1, 9, 5, 7);
  char out[64];
  EXPECT_EQ(FormatTime(out, "%d.%m.%Y %H:%M:%S", t), 19);
  EXPECT_STREQ(out, "01.07.2015 12:05:07");
  FormatTimeGMT(out, "%H:%M:%S", t);
  EXPECT_STREQ(out, "09:05:07");
  FormatTimeGMT(out, "%H:%M:%S", 0x80000000u);
  EXPECT_STREQ(out, "(none)");
  // At most 64 bytes are used, whatever the caller says.
  char big[200];
  // A result that does not fit gives an empty string and 0, not a cut text, even though big has
  // room for it.
  std::string fmt(100, 'x');
  EXPECT_EQ(FormatTime(big, sizeof big, fmt.c_str(), t), 0);
  EXPECT_STREQ(big, "");
  // The size comes from the array itself; here the text is cut to three characters and the
  // terminator.
  char tiny[4];
  FormatTimeGMT(tiny, "%H", 0x80000000u);
  EXPECT_STREQ(tiny, "(no");
}

TEST(DrvTimes, Cp56Fields) {
  TzPin pin("Europe/Berlin");
  cp56 cp;
  Mrk2CP(&cp, Utc(2015, 7, 1, 10, 34, 56));  // 12:34:56 summer time
  // The ms field holds the seconds too: 56 * 1000.
  EXPECT_EQ(cp.ms, 56000);
  EXPECT_EQ(cp.min, 34);
  EXPECT_EQ(cp.hour, 12);  // no summer-time bit
  EXPECT_EQ(cp.day, 1);
  EXPECT_EQ(cp.mon, 7);
  EXPECT_EQ(cp.year, 115);

  cp.ms = 56789;
  int32_t dt = 0;
  uint16_t ms = 0;
  EXPECT_EQ(SetDatum(&dt, &ms, &cp), DTDef(1, 7, 2015, 12, 34, 56));
  EXPECT_EQ(dt, DTDef(1, 7, 2015, 12, 34, 56));
  // The whole field comes back, seconds included, while dt drops the fraction.
  EXPECT_EQ(ms, 56789);

  // MakeCP56 and Mrk2CP agree on the year byte.
  cp56 made;
  MakeCP56(&made, 2015, 7, 1, 12, 34, 56);
  EXPECT_EQ(made.year, 115);

  ts::FakeClock clock(Utc(2015, 1, 2, 3, 4, 5));
  ts::ScopedClock use(&clock);
  // A null cp56 means the clock's present time in local form, 03:04:05 UTC being 04:04:05 in
  // Berlin; a null dt is skipped.
  EXPECT_EQ(SetDatum(nullptr, &ms, nullptr), DTDef(2, 1, 2015, 4, 4, 5));
  EXPECT_EQ(ms, 5000);
}

TEST(DrvTimes, PeriodIndices) {
  TzPin pin("Asia/Tokyo");
  const uint32_t t = Utc(2015, 7, 1, 20, 0, 0);  // July 2 in Tokyo
  struct Case {
    int period;
    int index;
  };
  // Periods 1 to 5 count local days, months, quarters, years and weeks. July 2015 is month 45 * 12
  // + 6 = 546 and quarter 45 * 4 + 2 = 182. Week 0 starts on Monday 5 January 1970, so day 16618
  // gives (16618 - 4) / 7 = 2373. Periods 7 and 3600 divide the UTC seconds with no zone offset.
  const Case cases[] = {{0, static_cast<int>(t)}, {1, 16618},         {2, 546},      {3, 182},
                        {4, 45},                  {5, 2373},          {7, 205111542}, {3600, static_cast<int>(t / 3600)}};
  for (const Case& c : cases) EXPECT_EQ(Second2IndGmt(t, c.period), c.index) << c.period;
  for (int period : {1, 2, 5, 6, 7, 900})
    EXPECT_EQ(Second_to_Ind(t, period), PeriodIndex(t, period, 9, 1)) << period;
  EXPECT_EQ(Kernel().Second2Ind.load(), &Second_to_Ind);
}

TEST(DrvTimes, CalendarRecords) {
  TzPin pin("Europe/Berlin");
  SYSTEMTIME st;
  Date2SYSTEMTIME(2015, 7, 1, 12, 30, 15, &st);
  EXPECT_EQ(st.wYear, 2015);
  EXPECT_EQ(st.wMonth, 7);
  // The weekday is left at 0 and not computed: 1 July 2015 was a Wednesday, which would be 3.
  EXPECT_EQ(st.wDayOfWeek, 0);
  EXPECT_EQ(st.wDay, 1);
  EXPECT_EQ(st.wHour, 12);
  EXPECT_EQ(st.wMinute, 30);
  EXPECT_EQ(st.wSecond, 15);
  EXPECT_EQ(st.wMilliseconds, 0);
  EXPECT_EQ(ConvToSec(&st), Utc(2015, 7, 1, 10, 30, 15));
  // Month and year are both out of range here, so the 0 does not show which of them was refused.
  st.wMonth = 13;
  st.wYear = 1700;
  EXPECT_EQ(ConvToSec(&st), 0u);

  ts::FakeClock clock(1234567890);
  ts::ScopedClock use(&clock);
  EXPECT_EQ(ConvToSec(nullptr), 1234567890u);
}

}  // namespace
