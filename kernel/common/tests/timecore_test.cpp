/*
 * Checks the calendar and clock arithmetic against tables of known moments. Two scales are in
 * play: signed day-and-time stamps, which carry a wall clock reading without a zone and fail as
 * DT_ERROR, and unsigned UTC seconds, where 0 stands for no time. Conversions between local time
 * and UTC depend on the process's zone, so those tests hold a TzPin while they call them, and the
 * test that asks about today also installs a fake clock.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Clock.h"
#include "TimeCore.h"
#include "TzPin.h"

namespace {

// Years 0 to 69 belong to 2000 and up, 70 to 99 to the 1900s, and from 100 on the value counts
// from 1900, so 120 is 2020. Full years such as 1902 pass unchanged.
TEST(TimeCore, OneYearRuleForEveryForm) {
  struct Case {
    int in, out;
  } cases[] = {{0, 2000},    {15, 2015},   {20, 2020},   {37, 2037},   {69, 2069},
               {70, 1970},   {99, 1999},   {100, 2000},  {120, 2020},  {137, 2037},
               {1902, 1902}, {1970, 1970}, {2020, 2020}, {2037, 2037}, {2040, 2040}};
  for (auto c : cases) {
    EXPECT_EQ(FullYear(c.in), c.out) << c.in;
    EXPECT_EQ(DTyy2yyyy(c.in), c.out) << c.in;
    // Day numbers and stamps read the year the same way.
    EXPECT_EQ(AbsDay0(1, 3, c.in), AbsDay0(1, 3, c.out)) << c.in;
    // For 2040 both sides are DT_ERROR, so this line shows equal treatment there, not a valid
    // date.
    EXPECT_EQ(DTDefDate(1, 3, c.in), DTDefDate(1, 3, c.out)) << c.in;
  }
}

// The range is symmetric: 1902 to 1969 and 1970 to 2037 both have 68 years with 17 leap days,
// 24837 days. Hence 1 January 1902 is exactly -DT_LIMIT, while DT_LIMIT itself, the first second
// of 2038, is already outside.
TEST(TimeCore, DTDefDateTable) {
  struct Case {
    int day, month, year;
    int32_t stamp;
  } cases[] = {
      {1, 1, 1970, 0},
      {31, 12, 2015, 1451520000},
      {1, 1, 2020, 1577836800},
      {1, 1, 20, 1577836800},
      {1, 1, 120, 1577836800},
      {29, 2, 2024, 1709164800},
      {31, 12, 2037, 2145830400},
      {1, 1, 1902, -DT_LIMIT},
      {1, 1, 1969, -31536000},
      {1, 14, 2023, 1706745600},  // February 2024
      {0, 3, 2024, 1709164800},  // day 0 of March = 29 February
      {1, 1, 2040, DT_ERROR},  // beyond 2037: invalid, not 1940
      {1, 1, 1901, DT_ERROR},  // before 1902: invalid, not 2001
      {1, 13, 2037, DT_ERROR},  // carried into 2038
      {1, 0, 1902, DT_ERROR},  // carried into 1901
      {40000, 1, 2037, DT_ERROR},  // days beyond the range
  };
  for (auto c : cases)
    EXPECT_EQ(DTDefDate(c.day, c.month, c.year), c.stamp) << c.day << "." << c.month << "." << c.year;
  EXPECT_EQ(DTDefDate(1, 13, 2015), DTDefDate(1, 1, 2016));
  EXPECT_EQ(DTDef(31, 12, 2037, 23, 59, 59), DT_LIMIT - 1);
  // Hour 24 lands on DT_LIMIT, one second past the last valid stamp, and is refused rather than
  // returned.
  EXPECT_EQ(DTDef(31, 12, 2037, 24, 0, 0), DT_ERROR);
  EXPECT_EQ(DTDef(1, 1, 2040, 1, 0, 0), DT_ERROR);  // no error value plus an hour
}

TEST(TimeCore, DTStampParts) {
  // Days are rounded down, not towards zero: second -1 is 23:59:59 on 31 December 1969 and belongs
  // to day -1. Truncating division would put it in day 0.
  EXPECT_EQ(DT2Days(-1), -1);
  EXPECT_EQ(DT2Days(-86400), -1);
  EXPECT_EQ(DT2Days(-86401), -2);
  EXPECT_EQ(DT2Days(86399), 0);
  EXPECT_EQ(DT2Days(DT_LIMIT), DT_ERROR);
  EXPECT_EQ(DTDefDays(-DT_MAX_DAYS), -DT_LIMIT);
  EXPECT_EQ(DTDefDays(DT_MAX_DAYS), DT_ERROR);
  EXPECT_FALSE(DTValid(DT_ERROR));
  EXPECT_TRUE(DTValid(-DT_LIMIT));
  EXPECT_FALSE(DTValid(DT_LIMIT));

  int32_t t = DTDef(28, 3, 2021, 5, 30, 18);
  EXPECT_EQ(DTGetDate(t), DTDefDate(28, 3, 2021));
  EXPECT_EQ(DTGetTime(t), 5 * 3600 + 30 * 60 + 18);
  // The time of day stays within 0 to 86399 for stamps before 1970 as well.
  EXPECT_EQ(DTGetTime(-1), 86399);
  int d, m, y, hh, mm, ss, hund;
  DT2DateAndTime(t, &d, &m, &y, &hh, &mm, &ss, &hund);
  // The stamp holds whole seconds, yet hund is expected to be 50, so it must not be taken as a
  // measured fraction.
  EXPECT_EQ(std::vector<int>({d, m, y, hh, mm, ss, hund}), std::vector<int>({28, 3, 2021, 5, 30, 18, 50}));
  DT2Date(DT_ERROR, &d, &m, &y);
  EXPECT_EQ(std::vector<int>({d, m, y}), std::vector<int>({0, 0, 0}));
  DT2Date(t, nullptr, &m, nullptr);  // outputs may be left out
  EXPECT_EQ(m, 3);
}

TEST(TimeCore, DT2DateInvertsDTDefDateOverTheWholeRange) {
  for (int days = -DT_MAX_DAYS; days < DT_MAX_DAYS; days += 3) {
    int d, m, y;
    // The extra 4321 seconds (01:12:01) must vanish in the date. On negative days this again needs
    // rounding down, or the date would come out one day late.
    DT2Date(days * 86400 + 4321, &d, &m, &y);
    ASSERT_EQ(DTDefDate(d, m, y), days * 86400) << days;
    ASSERT_GE(y, DT_MIN_YEAR);
    ASSERT_LE(y, DT_MAX_YEAR);
  }
}

TEST(TimeCore, MonthLengthsAndDayNumbers) {
  // Months outside 1 to 12 carry into the neighbouring years before the length is taken. Month 14
  // of 2023 is February 2024, 29 days; month 0 of 2024 is December 2023, so month -10 is February
  // 2023, 28 days.
  struct Case {
    int month, year, len;
  } lens[] = {{2, 2024, 29}, {2, 2100, 28}, {2, 2000, 29}, {2, 2021, 28}, {4, 2021, 30},
              {13, 2023, 31}, {14, 2023, 29}, {0, 2024, 31}, {-10, 2024, 28}};
  for (auto c : lens) EXPECT_EQ(DTMonthLen(c.month, c.year), c.len) << c.month << "/" << c.year;
  // Gregorian leap years counted from year 1: 492 multiples of 4, less 19 centuries, plus 4
  // multiples of 400, gives 477.
  EXPECT_EQ(numleapyears(1970), 477);
  EXPECT_EQ(numleapyears(2021), 490);

  EXPECT_EQ(AbsDay0(1, 1, 1970), 0);
  EXPECT_EQ(AbsDay0(1, 3, 2016), 16861);
  EXPECT_EQ(AbsDay0(1, 1, 2020), 18262);
  EXPECT_EQ(AbsDay0(1, 13, 2019), 18262);
  // Day numbers are not bound to the stamp range: 2050 is valid here, though DTDefDate refuses
  // years after 2037.
  EXPECT_EQ(AbsDay0(31, 12, 2050), 29584);
  EXPECT_EQ(AbsDay0(1, 1, 1950), -7305);  // 1950 is 1950, not 2050
  EXPECT_EQ(MakeSecGMT(2020, 1, 1, 0, 0, 0), 1577836800u);
  EXPECT_EQ(MakeSecGMT(37, 12, 31, 23, 59, 59), 2145916799u);
  EXPECT_EQ(MakeSecGMT(2106, 2, 7, 6, 28, 15), 4294967295u);
  EXPECT_EQ(MakeSecGMT(2106, 2, 7, 6, 28, 16), 0u);
  // A plain conversion to unsigned would turn this second, -1, into 4294967295, a far future time;
  // 0 is expected instead.
  EXPECT_EQ(MakeSecGMT(1969, 12, 31, 23, 59, 59), 0u);
}

TEST(TimeCore, DateStepping) {
  struct Case {
    // NextDay returns a value and so does not match this pointer type; the lambdas in the table
    // drop its result.
    void (*step)(int*, int*, int*);
    int d, m, y, d2, m2, y2;
  } cases[] = {
      {[](int* d, int* m, int* y) { NextDay(d, m, y); }, 31, 12, 2019, 1, 1, 2020},
      {[](int* d, int* m, int* y) { NextDay(d, m, y); }, 28, 2, 2024, 29, 2, 2024},
      {[](int* d, int* m, int* y) { NextDay(d, m, y); }, 28, 2, 2023, 1, 3, 2023},
      {PrevDay, 1, 3, 2024, 29, 2, 2024},
      {PrevDay, 1, 1, 2020, 31, 12, 2019},
      {NextWeek, 26, 2, 2024, 4, 3, 2024},
      {NextWeek, 28, 12, 2036, 4, 1, 2037},
      {PrevWeek, 4, 3, 2024, 26, 2, 2024},
      {PrevWeek, 3, 1, 2021, 27, 12, 2020},
  };
  for (auto c : cases) {
    int d = c.d, m = c.m, y = c.y;
    c.step(&d, &m, &y);
    EXPECT_EQ(std::vector<int>({d, m, y}), std::vector<int>({c.d2, c.m2, c.y2}))
        << c.d << "." << c.m << "." << c.y;
  }
  int d = 31, m = 1, y = 2024;
  EXPECT_EQ(NextDay(&d, &m, &y), 31);  // the old month's length
  m = 12, y = 2029;
  NextMon(&m, &y);
  // Packs month and year into one number to check both at once: 1 * 10000 + 2030 = 12030.
  EXPECT_EQ(m * 10000 + y, 12030);
}

TEST(TimeCore, MakeCP56Bytes) {
  cp56 cp;
  MakeCP56(&cp, 2021, 3, 28, 2, 30, 15);
  const uint8_t want[7] = {0x98, 0x3A, 30, 2, 28, 3, 121};  // 15,000 ms little-endian
  // Compares raw bytes, so the order and packing of the struct's fields are checked along with the
  // values.
  EXPECT_EQ(std::memcmp(&cp, want, 7), 0);
  // A full year is stored less 1900 (2021 gives 121), but a two-digit year is stored as given.
  MakeCP56(&cp, 21, 3, 28, 2, 30, 15);
  EXPECT_EQ(cp.year, 21);
}

// Local conversions under two zones: one with daylight saving, one without.
struct LocalCase {
  const char* zone;
  int y, m, d, hh, mm, ss;
  uint32_t utc;
};

TEST(TimeCore, MakeSecUnderPinnedZones) {
  // The same wall clock time gives different seconds by zone: noon on 1 July 2021 is 09:00 UTC in
  // Moscow (UTC+3) and 10:00 UTC in Berlin (UTC+2 in summer), 3600 seconds later.
  const LocalCase cases[] = {
      {"Europe/Moscow", 2021, 7, 1, 12, 0, 0, 1625130000},
      {"Europe/Moscow", 21, 7, 1, 12, 0, 0, 1625130000},
      {"Europe/Moscow", 2021, 1, 15, 12, 0, 0, 1610701200},
      {"Europe/Moscow", 2037, 12, 31, 23, 59, 59, 2145905999},
      {"Europe/Berlin", 2021, 7, 1, 12, 0, 0, 1625133600},
      {"Europe/Berlin", 121, 7, 1, 12, 0, 0, 1625133600},
      {"Europe/Berlin", 2021, 1, 15, 12, 0, 0, 1610708400},
      {"Europe/Berlin", 2020, 13, 15, 12, 0, 0, 1610708400},  // month 13: January next year
      {"Europe/Berlin", 2021, 3, 28, 0, 0, 0, 1616886000},
      {"Europe/Berlin", 2021, 3, 28, 3, 30, 0, 1616895000},
      {"Europe/Berlin", 1969, 12, 31, 0, 0, 0, 0},  // before 1970: no time
      {"Europe/Berlin", 2107, 1, 1, 0, 0, 0, 0},  // beyond 32 bits
  };
  for (const auto& c : cases) {
    tk::TzPin pin(c.zone);
    EXPECT_EQ(MakeSec(c.y, c.m, c.d, c.hh, c.mm, c.ss), c.utc) << c.zone << " " << c.y << "-" << c.m;
    // An expected 0 means the fields were refused, so there is no moment to convert back.
    if (c.utc) {
      int32_t dt = DTDef(c.d, c.m, c.y, c.hh, c.mm, c.ss);
      if (c.m <= 12) {
        EXPECT_EQ(ToGrinv(dt), c.utc) << c.zone << " " << c.y;
      }
      SYSTEMTIME st;
      tm2SYSTEMTIME(c.utc, &st);
      // Month 13 of 2020 comes back as January 2021, hence the added year.
      EXPECT_EQ(st.wYear, static_cast<uint16_t>(FullYear(c.y) + (c.m > 12)));
      EXPECT_EQ(st.wHour, c.hh);
      EXPECT_EQ(st.wMilliseconds, 0);
    }
  }
  tk::TzPin pin("Europe/Berlin");
  // The repeated autumn hour: the flag picks the occurrence.
  EXPECT_EQ(MakeSec2(2021, 10, 31, 2, 30, 0, 1), 1635640200u);
  // Flag 1 takes the summer occurrence of 02:30 (00:30 UTC), flag 0 the winter one (01:30 UTC),
  // 3600 seconds later.
  EXPECT_EQ(MakeSec2(2021, 10, 31, 2, 30, 0, 0), 1635643800u);
  EXPECT_EQ(ToGrinv(DT_ERROR), 0u);
}

// Fields that name no moment give 0 rather than a rolled-over time; a
// month one year out is carried, once.
TEST(TimeCore, MakeSecRefusesImpossibleFields) {
  tk::TzPin pin("Europe/Berlin");
  const int bad[][6] = {{2021, 4, 31, 0, 0, 0},  {2021, 2, 29, 0, 0, 0}, {2021, 3, 0, 0, 0, 0},
                        {2021, 3, 1, 24, 0, 0},  {2021, 3, 1, 0, 60, 0}, {2021, 3, 1, 0, 0, 60},
                        {2021, 25, 1, 0, 0, 0},  {12, 34, 56, 78, 90, 0}, {2021, 3, 1, -1, 0, 0}};
  for (const auto& f : bad) {
    EXPECT_EQ(MakeSec(f[0], f[1], f[2], f[3], f[4], f[5]), 0u) << f[0] << "-" << f[1] << "-" << f[2] << " " << f[3];
    EXPECT_EQ(MakeSec2(f[0], f[1], f[2], f[3], f[4], f[5], 0), 0u);
  }
  EXPECT_EQ(MakeSec(2024, 2, 29, 0, 0, 0), 1709161200u);
  EXPECT_EQ(MakeSec(2021, 0, 15, 12, 0, 0), MakeSec(2020, 12, 15, 12, 0, 0));
  // The equality above would also hold if both calls had failed with 0; this rules that out.
  EXPECT_NE(MakeSec(2020, 12, 15, 12, 0, 0), 0u);
}

TEST(TimeCore, SystemTimeFieldsOnDstDay) {
  tk::TzPin pin("Europe/Berlin");
  SYSTEMTIME st;
  tm2SYSTEMTIME(1616895000, &st);  // 2021-03-28 01:30 UTC
  // Weekday 0 is Sunday. The hour is 3 because 01:30 UTC falls after the change at 01:00 UTC, when
  // Berlin is already at UTC+2.
  const SYSTEMTIME want{2021, 3, 0, 28, 3, 30, 0, 0};
  EXPECT_EQ(std::memcmp(&st, &want, sizeof st), 0);
}

TEST(TimeCore, ShortDays) {
  struct Case {
    const char* zone;
    // The expected hour is local: 1 is the last hour before the clock jumps from 02:00 to 03:00.
    // Berlin and Moscow both give 1 although they change at different UTC moments; -1 means that
    // no hour is skipped that day.
    int d, m, y, hour;
  } cases[] = {
      {"Europe/Berlin", 28, 3, 2021, 1},  {"Europe/Berlin", 27, 3, 2033, 1},
      {"Europe/Berlin", 31, 10, 2021, -1},  // a long day is not a summer day
      {"Europe/Berlin", 1, 6, 2021, -1},  {"Europe/Moscow", 28, 3, 2021, -1},
      {"Europe/Moscow", 28, 3, 2010, 1},  // Moscow still changed its clocks then
  };
  for (auto c : cases) {
    tk::TzPin pin(c.zone);
    EXPECT_EQ(Is2SummerDay(c.d, c.m, c.y), c.hour) << c.zone << " " << c.d << "." << c.m << "." << c.y;
  }
}

TEST(TimeCore, DaylightChangingToday) {
  struct Case {
    const char* zone;
    // UTC seconds, but the day is judged in local time: 1616886000 is midnight in Berlin on 28
    // March, so one second earlier is still the 27th, a day without a change.
    int64_t now;
    int changing;
  } cases[] = {
      {"Europe/Berlin", 1616932800, 1},  // 2021-03-28 12:00 UTC
      {"Europe/Berlin", 1635681600, 1},  // 2021-10-31 12:00 UTC
      {"Europe/Berlin", 1635595200, 0},  // 2021-10-30
      {"Europe/Berlin", 1616886000 - 1, 0},  // last second of 27 March
      {"Europe/Moscow", 1616932800, 0},
  };
  for (auto c : cases) {
    tk::TzPin pin(c.zone);
    ts::FakeClock clock(c.now);
    // Declared after the clock it points to, so it is destroyed first and never outlasts it.
    ts::ScopedClock guard(&clock);
    EXPECT_EQ(IsDaylightChanging(), c.changing) << c.zone << " " << c.now;
  }
}

// Keeps only the low byte of each unit, which is enough for ASCII zone names such as CEST.
std::string Narrow(const char16_t* s) {
  std::string out;
  for (; *s; ++s) out += static_cast<char>(*s);
  return out;
}

TEST(TimeCore, ZoneRecordFromTzdata) {
  {
    tk::TzPin pin("Europe/Berlin");
    TIME_ZONE_INFORMATION tz;
    ASSERT_EQ(GetSystemZone(&tz, 2021), 1);
    // Biases are minutes to add to local time to reach UTC, so UTC+1 is -60. DaylightBias comes on
    // top of it: -120 in summer.
    EXPECT_EQ(tz.Bias, -60);
    EXPECT_EQ(tz.StandardBias, 0);
    EXPECT_EQ(tz.DaylightBias, -60);
    // Year 0 marks a yearly rule, and day 5 with weekday 0 means the last Sunday of the month. The
    // hours are wall clock time just before the change: 2 in spring, 3 in autumn.
    const SYSTEMTIME start{0, 3, 0, 5, 2, 0, 0, 0}, end{0, 10, 0, 5, 3, 0, 0, 0};
    EXPECT_EQ(std::memcmp(&tz.DaylightDate, &start, sizeof start), 0);
    EXPECT_EQ(std::memcmp(&tz.StandardDate, &end, sizeof end), 0);
    EXPECT_EQ(Narrow(tz.StandardName), "CET");
    EXPECT_EQ(Narrow(tz.DaylightName), "CEST");
    EXPECT_EQ(GetSystemZone(&tz, 37), 1);
  }
  {
    tk::TzPin pin("Europe/Moscow");
    TIME_ZONE_INFORMATION tz;
    EXPECT_EQ(GetSystemZone(&tz, 2021), 0);
    EXPECT_EQ(tz.Bias, -180);
    EXPECT_EQ(tz.StandardDate.wMonth, 0);
    EXPECT_EQ(GetSystemZone(&tz, 2014), 0);  // an offset change, but no daylight saving
    // Moscow went from UTC+4 to UTC+3 in October 2014; the record carries the later offset.
    EXPECT_EQ(tz.Bias, -180);
    ASSERT_EQ(GetSystemZone(&tz, 2010), 1);
    EXPECT_EQ(tz.Bias, -180);
    EXPECT_EQ(tz.DaylightBias, -60);
    EXPECT_EQ(tz.DaylightDate.wMonth, 3);
    EXPECT_EQ(tz.DaylightDate.wHour, 2);
    EXPECT_EQ(tz.StandardDate.wMonth, 10);
    EXPECT_EQ(tz.StandardDate.wHour, 3);
  }
}

}  // namespace

namespace {

// Accounting periods with settings passed in, as the drivers' fallback does.
TEST(TimeCore, PeriodIndexWithGivenAccountingStart) {
  struct Case {
    uint32_t utc;
    // Period 6 starts its day at dayHour, while period 1 does not: at 08:00 local with dayHour 9
    // it already gives 18714, the day number of 28 March. Period 7 counts months from January
    // 1970, turning over on monthDay at dayHour: February 2021 is 51 * 12 + 1 = 613, and it lasts
    // until 25 March 06:00.
    int period, dayHour, monthDay, index;
  } cases[] = {
      {1616903940, 6, 6, 25, 18713},  // 2021-03-28 05:59 CEST: still 27 March
      {1616904000, 6, 6, 25, 18714},  // 06:00
      {1616630400, 7, 6, 25, 613},  // 2021-03-25 01:00 CET: still February's
      {1616648400, 7, 6, 25, 614},  // 2021-03-25 06:00 CET
      {1616911200, 5, 9, 1, 2673},
      {1616911200, 1, 9, 1, 18714},
  };
  tk::TzPin pin("Europe/Berlin");
  for (auto c : cases)
    EXPECT_EQ(PeriodIndex(c.utc, c.period, c.dayHour, c.monthDay), c.index) << c.utc << " " << c.period;
}

}  // namespace
