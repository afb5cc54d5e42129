/*
 * Checks the time helpers against fixed calendar answers: cutting a stamp to its period, period
 * numbers, date parsing, conversions between record formats, stamp arithmetic and zone conversion.
 * Stamps are seconds since 1970 in UTC, but many helpers work on local wall-clock time, so tests
 * that depend on it pin a zone first and then turn texts into stamps with L and stamps back into
 * text with Show. Tables of cases run in loops, often under two zones with the same expected text.
 * The accounting-period settings are global state, which the fixture puts back after each test.
 * Tests that need the present time or the tick install a fake clock, which must outlive its guard.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "TzPin.h"
#include "Clock.h"
#include "base/TIMES.h"
#include "TsError.h"

namespace {

// In the 2021 cases Moscow stays at UTC+3 while Berlin moves between UTC+1 and UTC+2. Equal
// answers in both show that a result follows the local calendar and not a fixed offset.
const char* const kZones[] = {"Europe/Moscow", "Europe/Berlin"};

// Local wall clock "YYYY-MM-DD HH:MM[:SS]" in the pinned zone.
uint32_t L(const char* text) {
  // A text without seconds fills five fields and leaves ss at its initial 0, so "2021-03-28 15:00"
  // means 15:00:00. The stamp depends on the zone in force, so the pin has to come before the
  // call.
  int y = 0, m = 0, d = 0, hh = 0, mm = 0, ss = 0;
  std::sscanf(text, "%d-%d-%d %d:%d:%d", &y, &m, &d, &hh, &mm, &ss);
  return MakeSec(y, m, d, hh, mm, ss);
}

// Gives local time in the pinned zone, so a failed comparison prints a readable date instead of a
// number of seconds.
std::string Show(uint32_t t) {
  char buf[128];
  FormatTime(buf, "%Y-%m-%d %H:%M:%S", t);
  return buf;
}

// Restores the accounting-period settings a test changes.
class Times : public ::testing::Test {
 protected:
  // Hour 9 and day 1 are the values that the tests without their own SetCalcPeriods call expect
  // for periods 6 and 7. Without this reset, a test that changes them would alter the results of
  // later ones.
  void TearDown() override { SetCalcPeriods(9, 1); }
};

// Periods 1 to 5 are day, month, quarter, year and week from Monday; 6 and 7 are the accounting
// day and month; larger values are lengths in seconds, and 0 leaves the time as it is. The shift
// then moves by whole periods, forward when positive.
struct ReduceCase {
  const char* in;
  int period, shift;
  const char* out;
};

TEST_F(Times, ReduceSecondPeriodsInBothZones) {
  // Several dates sit on clock changes. In Berlin 28 March 2021 has 23 hours, so midnight plus
  // 86400 seconds would give 01:00 on the 29th, not the expected 00:00. Shifts also cross year
  // ends: 15 November with period 3 starts from 1 October, and one quarter more is 1 January 2022.
  const ReduceCase cases[] = {
      {"2021-03-28 15:00", 1, 0, "2021-03-28 00:00:00"},
      {"2021-03-28 15:00", 1, 1, "2021-03-29 00:00:00"},
      {"2021-03-29 10:00", 1, -1, "2021-03-28 00:00:00"},
      {"2021-10-31 12:00", 1, 1, "2021-11-01 00:00:00"},
      {"2021-12-31 23:59:59", 1, 1, "2022-01-01 00:00:00"},
      {"2024-03-01 01:00", 1, -1, "2024-02-29 00:00:00"},
      {"2021-03-31 23:30", 2, 0, "2021-03-01 00:00:00"},
      {"2021-02-10 10:00", 2, -3, "2020-11-01 00:00:00"},
      {"2024-02-29 10:00", 2, 12, "2025-02-01 00:00:00"},
      {"2021-11-15 10:00", 3, 1, "2022-01-01 00:00:00"},
      {"2021-02-15 10:00", 3, -1, "2020-10-01 00:00:00"},
      {"2021-08-31 10:00", 3, 0, "2021-07-01 00:00:00"},
      {"2037-06-01 10:00", 4, 0, "2037-01-01 00:00:00"},
      {"2037-06-01 10:00", 4, 1, "2038-01-01 00:00:00"},
      {"2020-02-29 10:00", 4, -1, "2019-01-01 00:00:00"},
      {"2021-03-28 15:00", 5, 0, "2021-03-22 00:00:00"},  // Sunday: the Monday before
      {"2021-03-22 00:00", 5, 0, "2021-03-22 00:00:00"},
      {"2021-03-28 15:00", 5, 1, "2021-03-29 00:00:00"},
      {"2021-01-02 12:00", 5, -1, "2020-12-21 00:00:00"},
      {"2021-03-28 08:59", 6, 0, "2021-03-27 09:00:00"},
      {"2021-03-28 09:00", 6, 0, "2021-03-28 09:00:00"},
      {"2021-03-28 08:59", 6, 1, "2021-03-28 09:00:00"},
      {"2021-01-01 08:00", 6, 0, "2020-12-31 09:00:00"},
      {"2021-04-01 08:00", 7, 0, "2021-03-01 09:00:00"},
      {"2021-04-01 09:00", 7, 0, "2021-04-01 09:00:00"},
      {"2021-01-01 05:00", 7, 0, "2020-12-01 09:00:00"},
      {"2021-12-15 12:00", 7, 1, "2022-01-01 09:00:00"},
      {"2021-03-28 15:17:42", 900, 0, "2021-03-28 15:15:00"},
      {"2021-03-28 15:17:42", 0, 5, "2021-03-28 15:17:42"},
  };
  // The pin comes before the inner loop because L and Show both read the local zone.
  for (const char* zone : kZones) {
    tk::TzPin pin(zone);
    for (const auto& c : cases)
      EXPECT_EQ(Show(ReduceSecond(L(c.in), c.period, c.shift)), c.out)
          << zone << " " << c.in << " period " << c.period << " shift " << c.shift;
  }
}

TEST_F(Times, ReduceSecondWithOtherAccountingSettings) {
  // The accounting day now begins at 06:00 and the accounting month on the 25th at that hour. So
  // 25 March 05:00 still belongs to the month begun on 25 February, and an hour later the new one
  // starts.
  SetCalcPeriods(6, 25);
  const ReduceCase cases[] = {
      {"2021-03-28 05:59", 6, 0, "2021-03-27 06:00:00"},
      {"2021-03-28 06:00", 6, -1, "2021-03-27 06:00:00"},
      {"2021-03-25 05:00", 7, 0, "2021-02-25 06:00:00"},
      {"2021-03-25 06:00", 7, 0, "2021-03-25 06:00:00"},
      {"2021-01-10 12:00", 7, 0, "2020-12-25 06:00:00"},
      {"2021-12-26 12:00", 7, 1, "2022-01-25 06:00:00"},
  };
  for (const char* zone : kZones) {
    tk::TzPin pin(zone);
    for (const auto& c : cases)
      EXPECT_EQ(Show(ReduceSecond(L(c.in), c.period, c.shift)), c.out) << zone << " " << c.in;
  }
  // Hour 24, day 29 and day 0 are out of range. A month start on the 29th would have no date in
  // February of a common year.
  EXPECT_THROW(SetCalcPeriods(24, 1), TsError);
  EXPECT_THROW(SetCalcPeriods(9, 29), TsError);
  EXPECT_THROW(SetCalcPeriods(9, 0), TsError);
  // Both settings packed into one number: 6 * 100 + 25 = 625. The refused calls must leave the
  // earlier pair whole, with neither half changed.
  EXPECT_EQ(CALCDAYH.load() * 100 + CALCMOND.load(), 625);
}

TEST_F(Times, ReduceSecondPlainPeriodsAndLimits) {
  // Plain periods count from stamp 0: 7205 is cut to 7200, and one period back is 3600. The next
  // case cuts 1000 to 0, and a step back from there would be negative, so the answer is 0.
  EXPECT_EQ(ReduceSecond(7205, 3600, -1), 3600u);
  EXPECT_EQ(ReduceSecond(1000, 3600, -1), 0u);
  EXPECT_EQ(ReduceSecond(UINT32_MAX - 10, 3600, 1), 0u);  // beyond 32 bits: no time
  EXPECT_EQ(ReduceSecond(1000, -1, 0), 0u);  // a negative period is a huge one
  tk::TzPin pin("Europe/Berlin");
  uint32_t t = L("2021-03-28 15:00");
  // 2021 + 85 = 2106, whose first of January still fits in 32 unsigned bits, as the range ends in
  // February of that year. One year more does not fit, and 52 years back is 1969, so both give 0.
  EXPECT_EQ(Show(ReduceSecond(t, 4, 85)), "2106-01-01 00:00:00");
  EXPECT_EQ(ReduceSecond(t, 4, 86), 0u);
  EXPECT_EQ(ReduceSecond(t, 4, -52), 0u);  // before 1970
  // Huge shifts come back at once.
  for (int period = 1; period <= 7; ++period) {
    // The extreme shifts would overflow if multiplied by a period length, and INT_MIN can't even
    // be negated as an int. The range check has to come before such arithmetic, and must not walk
    // period by period.
    EXPECT_EQ(ReduceSecond(t, period, INT_MAX), 0u) << period;
    EXPECT_EQ(ReduceSecond(t, period, INT_MIN), 0u) << period;
  }
}

// A jump of k periods lands where k single steps land.
TEST_F(Times, ReduceSecondJumpEqualsSteps) {
  // Settings other than the usual 9 and 1 make periods 6 and 7 start at 07:00 and on the 3rd, so
  // the jump must honour them as well.
  SetCalcPeriods(7, 3);
  for (const char* zone : kZones) {
    tk::TzPin pin(zone);
    // In Berlin this is inside the hour that occurs twice when summer time ends, the hardest start
    // for a jump; in Moscow it is an ordinary time.
    const uint32_t t = L("2020-10-25 02:30");
    for (int period = 1; period <= 7; ++period) {
      for (int k : {-200, -37, 37, 200}) {
        // Only the yearly period leaves the range with 200 steps. Even 200 quarters back is 50
        // years, from October 2020 to October 1970.
        if (period == 4 && (k > 50 || k < -50)) continue;  // stay inside 1970..2106
        uint32_t r = ReduceSecond(t, period, 0);
        // The walk begins at the start of the current period, and each step takes the previous
        // result as its input. An error of an hour at any clock change would therefore carry on
        // and show up in the comparison.
        for (int i = 0; i < (k < 0 ? -k : k); ++i) r = ReduceSecond(r, period, k < 0 ? -1 : 1);
        EXPECT_EQ(Show(ReduceSecond(t, period, k)), Show(r)) << zone << " period " << period << " k " << k;
      }
    }
  }
}

TEST_F(Times, Second2IndInBothZones) {
  struct Case {
    const char* in;
    // The index counts local calendar periods from 1970, so March 2021 is month 51 * 12 + 2 = 614,
    // and the last quarter of 2037 is 67 * 4 + 3 = 271. Period 6 gives the previous day's number
    // before 09:00. Day numbers go on past 2037, whereas a stamp or a plain period then gives
    // DT_ERROR.
    int period, index;
  } cases[] = {
      {"2021-03-28 00:30", 1, 18714},
      {"2021-03-28 23:30", 1, 18714},
      {"2021-03-28 08:59", 6, 18713},
      {"2021-03-28 09:00", 6, 18714},
      {"2021-03-28 12:00", 5, 2673},
      {"2021-03-28 12:00", 2, 614},
      {"2021-04-01 08:00", 7, 614},  // before 09:00 on the 1st: still March
      {"2021-04-01 09:00", 7, 615},
      {"2021-01-01 08:59", 7, 611},
      {"2037-12-31 23:00", 2, 815},
      {"2037-12-31 23:00", 3, 271},
      {"2037-12-31 23:00", 4, 67},
      {"2021-03-28 12:00", 0, 1616932800},  // the wall clock as a stamp
      {"2021-03-28 12:00", 3600, 1616932800 / 3600},
      {"2038-06-01 12:00", 1, 24988},
      {"2038-06-01 12:00", 0, DT_ERROR},  // no stamp beyond 2037
      {"2038-06-01 12:00", 3600, DT_ERROR},
  };
  for (const char* zone : kZones) {
    tk::TzPin pin(zone);
    for (const auto& c : cases)
      EXPECT_EQ(Second2Ind(L(c.in), c.period), c.index) << zone << " " << c.in << " period " << c.period;
  }
}

TEST_F(Times, Second2IndGmtCountsUtc) {
  tk::TzPin pin("Europe/Berlin");
  const uint32_t noon = 1616932800;  // 2021-03-28 12:00 UTC
  // Indexed by period: the stamp itself, then days, months, quarters, years and weeks. Here 204 is
  // 51 years of four quarters, with March still in the first one.
  const int want[] = {static_cast<int>(noon), 18714, 614, 204, 51, 2673};
  for (int p = 0; p <= 5; ++p) EXPECT_EQ(Second2IndGmt(noon, p), want[p]) << p;
  EXPECT_EQ(Second2IndGmt(noon, 900), static_cast<int>(noon / 900));
  // 2021-03-31 22:30 UTC is already April in Berlin.
  const uint32_t late = 1617229800;
  EXPECT_EQ(Second2IndGmt(late, 2), 614);
  EXPECT_EQ(Second2Ind(late, 2), 615);
  // The accounting periods follow the local clock even in the GMT variant, so both functions must
  // agree for 6 and 7 although they differ for the calendar month just above.
  EXPECT_EQ(Second2IndGmt(late, 6), Second2Ind(late, 6));
  EXPECT_EQ(Second2IndGmt(late, 7), Second2Ind(late, 7));
}

TEST_F(Times, SystemTimeRecords) {
  for (const char* zone : kZones) {
    tk::TzPin pin(zone);
    // A Sunday on which Berlin changes to summer time, two hours after the change, which checks
    // both the offset and the weekday 0 expected below.
    const uint32_t t = L("2033-03-27 04:05:06");
    SYSTEMTIME st;
    Second2SystemTime(t, &st);
    const SYSTEMTIME want{2033, 3, 0, 27, 4, 5, 6, 0};
    // The record starts uninitialised and is compared byte for byte, so Second2SystemTime has to
    // set every field, the weekday and the milliseconds included.
    EXPECT_EQ(std::memcmp(&st, &want, sizeof st), 0) << zone;
    // Milliseconds are dropped, not rounded: 999 must not raise the result to the next second.
    st.wMilliseconds = 999;
    st.wDayOfWeek = 5;  // ignored
    EXPECT_EQ(SystemTime2Second(&st), t) << zone;
    st.wYear = 1969;
    EXPECT_EQ(SystemTime2Second(&st), 0u);
  }
  // A null record means the present time, read from the installed clock. The clock is declared
  // before its guard so that the guard is destroyed first.
  ts::FakeClock clock(1700000000);
  ts::ScopedClock guard(&clock);
  EXPECT_EQ(SystemTime2Second(nullptr), 1700000000u);
}

TEST_F(Times, OleDates) {
  // The whole part counts days from 30 December 1899 and the fraction is the time of day. Before
  // that date the fraction still grows with the hour but is subtracted: 29 December at 06:00 is
  // day -1 with 0.25, written -1.25 and not -0.75.
  struct Case {
    int y, m, d, hh, mm, ss;
    int ok;
    double ole;
  } cases[] = {
      {1899, 12, 30, 0, 0, 0, 1, 0.0},     {1899, 12, 29, 6, 0, 0, 1, -1.25},
      {1900, 1, 1, 0, 0, 0, 1, 2.0},       {2021, 3, 28, 12, 0, 0, 1, 44283.5},
      {2024, 2, 29, 18, 0, 0, 1, 45351.75}, {2021, 2, 29, 0, 0, 0, 0, 0},
      {10000, 1, 1, 0, 0, 0, 0, 0},        {2021, 13, 1, 0, 0, 0, 0, 0},
      {2021, 4, 31, 0, 0, 0, 0, 0},        {2021, 4, 0, 0, 0, 0, 0, 0},
      {2021, 4, 1, 24, 0, 0, 0, 0},        {2021, 4, 1, 0, 60, 0, 0, 0},
  };
  for (auto c : cases) {
    // The marker shows that a refused date leaves the output untouched, as v must still be -999
    // when ok is 0.
    double v = -999;
    EXPECT_EQ(OleDateFromTm(c.y, c.m, c.d, c.hh, c.mm, c.ss, &v), c.ok) << c.y << "-" << c.m << "-" << c.d;
    EXPECT_DOUBLE_EQ(v, c.ok ? c.ole : -999) << c.y << "-" << c.m << "-" << c.d;
  }
  for (const char* zone : kZones) {
    tk::TzPin pin(zone);
    // The value comes from the wall clock, so noon gives .5 in either zone although the two stamps
    // differ.
    EXPECT_DOUBLE_EQ(Second2OLE(L("2021-03-28 12:00")), 44283.5) << zone;
  }
}

TEST_F(Times, ScanDateKeywordsAndTexts) {
  // A number after DAY or MONTH counts backwards, so with the clock at 29 March DAY1 is the 28th
  // and DAY-3 is 1 April. This is the reverse of ReduceSecond2, where a positive number goes
  // forward.
  struct Case {
    const char* text;
    const char* out;  // local, or "" for no time
  } cases[] = {
      {"CURDAY", "2021-03-29 00:00:00"},
      {"curday", "2021-03-29 00:00:00"},
      {"LastDay", "2021-03-28 00:00:00"},
      {"DAY0", "2021-03-29 00:00:00"},
      {"DAY1", "2021-03-28 00:00:00"},
      {"DAY-3", "2021-04-01 00:00:00"},
      {"DAY31", "2021-02-26 00:00:00"},
      {"DAY+400", "2020-02-23 00:00:00"},
      {"LASTMON", "2021-02-01 00:00:00"},
      {"MONTH0", "2021-03-01 00:00:00"},
      {"MONTH3", "2020-12-01 00:00:00"},
      {"MONTH-10", "2022-01-01 00:00:00"},
      {"day1", ""},  // DAY and MONTH only in capitals
      {"DAYX", ""},
      {"DAY99999999", ""},
      {"2021-03-28", "2021-03-28 00:00:00"},
      {"21.3.28T12:30", "2021-03-28 12:30:00"},
      {"20371231T235959", "2037-12-31 23:59:59"},
      {"2038-01-19T12:00:00", "2038-01-19 12:00:00"},
      {"2024/2/29", "2024-02-29 00:00:00"},
      {"1969-06-01", ""},
      {"", ""},
  };
  for (const char* zone : kZones) {
    tk::TzPin pin(zone);
    // Set after the pin, since L needs the zone. The date is the day after Berlin's spring change,
    // so DAY1 has to cross a day of 23 hours.
    ts::FakeClock clock(L("2021-03-29 10:00"));
    ts::ScopedClock guard(&clock);
    for (const auto& c : cases) {
      uint32_t t = ScanDate(c.text);
      // A stamp of 0 stands for no time and is shown as an empty text; passing it to Show would
      // print a date in 1970.
      EXPECT_EQ(t ? Show(t) : std::string(), c.out) << zone << " " << c.text;
    }
  }
  EXPECT_EQ(ScanDate(nullptr), 0u);
}

TEST_F(Times, ParseDateFields) {
  // The fields count says how many numbers were found, not which ones: "2021" and "T12" both give
  // 1. Whatever is not found gets a default, which is 1 for month and day and 0 for the rest, the
  // year included.
  struct Case {
    const char* text;
    int fields, y, m, d, hh, mm, ss;
  } cases[] = {
      {"2015.07.01T12:30:45", 6, 2015, 7, 1, 12, 30, 45},
      {"20150701", 3, 2015, 7, 1, 0, 0, 0},
      {"2015-07-01T123045", 6, 2015, 7, 1, 12, 30, 45},
      {"2015/7/1T12:30", 5, 2015, 7, 1, 12, 30, 0},
      {"2015-07-01T12:30:45123", 6, 2015, 7, 1, 12, 30, 45},  // seconds with milliseconds
      {"2015-07-01T12:30:45.500", 6, 2015, 7, 1, 12, 30, 45},
      {"2021", 1, 2021, 1, 1, 0, 0, 0},
      {"T12", 1, 0, 1, 1, 12, 0, 0},
      {"", 0, 0, 1, 1, 0, 0, 0},
      {"day1", 0, 0, 1, 1, 0, 0, 0},
  };
  for (auto c : cases) {
    // Left uninitialised so that the comparison also proves that ParseDate sets all six outputs
    // when it finds nothing.
    int y, m, d, hh, mm, ss;
    EXPECT_EQ(ParseDate(c.text, &y, &m, &d, &hh, &mm, &ss), c.fields) << c.text;
    EXPECT_EQ(std::vector<int>({y, m, d, hh, mm, ss}), std::vector<int>({c.y, c.m, c.d, c.hh, c.mm, c.ss}))
        << c.text;
  }
  // A digit run far longer than any date must neither overrun a buffer nor spoil the fields before
  // it. The same call shows that outputs which are not wanted may be null.
  std::string longText = "2015-07-01T12:30:45" + std::string(300, '9');
  int y;
  EXPECT_EQ(ParseDate(longText.c_str(), &y, nullptr, nullptr, nullptr, nullptr, nullptr), 6);
  EXPECT_EQ(y, 2015);
  EXPECT_EQ(ParseDate(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
}

TEST_F(Times, ReduceSecond2AndDigits) {
  tk::TzPin pin("Europe/Berlin");
  // The time is first cut to the start of its unit and then moved: "HOUR-1" takes 15:30 to 15:00
  // and then to 14:00. Keywords match in any case, and text after the number is ignored.
  const uint32_t t = L("2021-03-28 15:30");
  struct Case {
    const char* text;
    const char* out;
  } cases[] = {
      {"HOUR-1", "2021-03-28 14:00:00"}, {"hour2", "2021-03-28 17:00:00"},
      {"DAY1", "2021-03-29 00:00:00"},   {"day-1", "2021-03-27 00:00:00"},
      {"Month-1", "2021-02-01 00:00:00"}, {"MONTH+0 rest", "2021-03-01 00:00:00"},
  };
  for (auto c : cases) EXPECT_EQ(Show(ReduceSecond2(t, c.text)), c.out) << c.text;
  // A keyword needs a number directly after it, so a missing one, a letter or a blank is refused,
  // as is a number too large to hold. The error value differs from a stamp of 0.
  for (const char* bad : {"WEEK1", "HOUR", "HOURx", "DAY 1", "", "MONTH99999999999"})
    EXPECT_EQ(ReduceSecond2(t, bad), REDUCE_BAD_TEXT) << bad;
  EXPECT_EQ(ReduceSecond2(t, nullptr), REDUCE_BAD_TEXT);

  // No character breaks the rule in an empty text, so it counts as digits; a sign does break it.
  EXPECT_EQ(IsPureDigit(""), 1);
  EXPECT_EQ(IsPureDigit("0123456789"), 1);
  EXPECT_EQ(IsPureDigit("12a"), 0);
  EXPECT_EQ(IsPureDigit("-1"), 0);
}

TEST_F(Times, LocalStampsAndClockShifts) {
  // The local stamp is the UTC stamp plus the zone's offset at that moment. The shift is -1 in the
  // hour after the clock went forward, 1 in the hour after it went back and 0 at ordinary times;
  // -100 marks a stamp it can't judge.
  struct Case {
    const char* zone;
    uint32_t utc;
    int32_t local;
    int shift;
  } cases[] = {
      {"Europe/Berlin", 1616932800, 1616932800 + 7200, 0},  // 2021-03-28 14:00 CEST
      {"Europe/Berlin", 1616895000, 1616895000 + 7200, -1},  // 03:30, after the spring change
      {"Europe/Berlin", 1635643800, 1635643800 + 3600, 1},  // 02:30 for the second time
      {"Europe/Berlin", 1635640200, 1635640200 + 7200, 0},  // 02:30 for the first time
      {"Europe/Moscow", 1616932800, 1616932800 + 10800, 0},
      {"Europe/Moscow", 2145905999, 2145916799, 0},  // last second of 2037
      {"Europe/Moscow", 2145906000, DT_ERROR, -100},
  };
  for (auto c : cases) {
    tk::TzPin pin(c.zone);
    EXPECT_EQ(ToLocal(c.utc), c.local) << c.zone << " " << c.utc;
    EXPECT_EQ(CheckShift(c.utc), c.shift) << c.zone << " " << c.utc;
    // The repeated autumn hour has two readings; the others read back exactly.
    bool repeated = c.utc == 1635643800 || c.utc == 1635640200;
    if (c.local != DT_ERROR && !repeated) {
      EXPECT_EQ(ToGrinv(c.local), c.utc) << c.zone << " " << c.utc;
    }
  }
  EXPECT_EQ(CheckShift(100), -100);
  // Weekdays count from Sunday as 0, so stamp 0, a Thursday, gives 4.
  EXPECT_EQ(Tm2DayOfWeek(0), 4);
  EXPECT_EQ(Tm2DayOfWeek(1616932800), 0);
}

TEST_F(Times, CP56AndSixByteFields) {
  tk::TzPin pin("Europe/Berlin");
  const uint32_t summer = 1625133600;  // 2021-07-01 10:00 UTC, 12:00 CEST
  cp56 cp;
  Mrk2CP(&cp, summer + 15);
  // The first two bytes hold milliseconds within the minute, low byte first: 15 seconds is 15000,
  // or 0x3A98. The top bit of the hour marks summer time, and the year is stored without its
  // century.
  const uint8_t want[7] = {0x98, 0x3A, 0, 12 | 0x80, 1, 7, 21};
  EXPECT_EQ(std::memcmp(&cp, want, 7), 0);
  EXPECT_EQ(CP2Mrk(&cp), summer + 15);
  const uint32_t winter = 1610708400;  // 2021-01-15 11:00 UTC
  Mrk2CP(&cp, winter);
  // In winter the hour byte is a plain 12. CP2Mrk relies on that bit to choose the offset, so
  // losing it in summer would move the time by an hour.
  EXPECT_EQ(cp.hour, 12);
  EXPECT_EQ(CP2Mrk(&cp), winter);
  MakeCP56(&cp, 2037, 12, 31, 23, 59, 59);  // year byte 137: the runtime's year
  EXPECT_EQ(Show(CP2Mrk(&cp)), "2037-12-31 23:59:59");

  // The six bytes are day, month, year minus 1900, hour, minute and second, so 2015 is stored as
  // 115. The local variant below differs by Berlin's two summer hours.
  uint8_t dt[6];
  _Mrk2DtTmGMT(1435708800, dt);  // 2015-07-01 00:00 UTC
  EXPECT_EQ(std::vector<uint8_t>(dt, dt + 6), std::vector<uint8_t>({1, 7, 115, 0, 0, 0}));
  Mrk2DtTm(1435708800, dt);
  EXPECT_EQ(std::vector<uint8_t>(dt, dt + 6), std::vector<uint8_t>({1, 7, 115, 2, 0, 0}));
  Mrk2DtTm(summer, dt);
  EXPECT_EQ(dt[2], 121);
  // A null record is replaced by the first moment of 1970, so the output is still filled.
  tm2DtTm(dt, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(dt, dt + 6), std::vector<uint8_t>({1, 1, 70, 0, 0, 0}));
}

TEST_F(Times, FormatsAndDifferences) {
  tk::TzPin pin("Europe/Berlin");
  char buf[128];
  EXPECT_EQ(FormatTime(buf, "%Y-%m-%d %H:%M:%S", 1616932800), 19);
  EXPECT_STREQ(buf, "2021-03-28 14:00:00");
  EXPECT_EQ(FormatTimeGMT(buf, "%Y-%m-%d %H:%M", 1616932800), 16);
  EXPECT_STREQ(buf, "2021-03-28 12:00");
  // Longer than the buffer of 128 that callers here supply. The formatter then returns 0 and
  // leaves an empty text, not a cut one.
  std::string tooLong(200, 'x');
  EXPECT_EQ(FormatTime(buf, tooLong.c_str(), 0), 0);
  EXPECT_STREQ(buf, "");

  // Whole hours from the first time to the second, cut towards zero: 7199 / 3600 is 1. The widest
  // gap must stay positive, so the difference can't be taken in a signed 32-bit number.
  EXPECT_EQ(std_diff(0, 7199), 1);
  EXPECT_EQ(std_diff(7199, 0), -1);
  EXPECT_EQ(std_diff(0, UINT32_MAX), static_cast<int>(UINT32_MAX / 3600));
  // These two results match units of 900 seconds: 1800 gives 2, and 1799 gives 1 with the sign of
  // the direction.
  EXPECT_EQ(vstd_diff(0, 1800), 2);
  EXPECT_EQ(vstd_diff(1799, 0), -1);

  ts::FakeClock clock(0, 0xFFFFFF00ull);
  ts::ScopedClock guard(&clock);
  // The tick is 0xFFFFFF00 here and 0x200 after the advance. Unsigned subtraction drops the carry
  // and still gives 0x300, where a signed or wider one would not.
  uint32_t tick0 = ts::TickCount();
  clock.Advance(0x300);
  EXPECT_EQ(CheckTick(tick0), 0x300u);  // across the wrap of the tick
}

TEST_F(Times, StampArithmetic) {
  const int32_t jan31 = DTDef(31, 1, 2021, 10, 0, 0);
  // Fields are added first and the date is normalised afterwards, so 31 January plus a month
  // becomes 31 February and then 3 March. The last column counts hundredths of an hour: 50 is 1800
  // seconds, added after the 601 minutes back to 23:59.
  struct Case {
    int days, months, years, hours, minutes, seconds, hundredths;
    int32_t want;
  } cases[] = {
      {0, 1, 0, 0, 0, 0, 0, DTDef(3, 3, 2021, 10, 0, 0)},  // 31 February carries
      {335, 0, 0, 0, 0, 0, 0, DTDef(1, 1, 2022, 10, 0, 0)},
      {0, 0, 16, 0, 0, 0, 0, DTDef(31, 1, 2037, 10, 0, 0)},
      {0, 0, 17, 0, 0, 0, 0, DT_ERROR},  // 2038
      {0, 0, -119, 0, 0, 0, 0, DTDef(31, 1, 1902, 10, 0, 0)},
      {0, 0, -2000, 0, 0, 0, 0, DT_ERROR},  // year 21 stays year 21
      {0, 0, 0, 14, 0, 0, 0, DTDef(1, 2, 2021, 0, 0, 0)},
      {0, 0, 0, 0, -601, 0, 50, DTDef(30, 1, 2021, 23, 59, 0) + 1800},
  };
  for (auto c : cases) {
    // DTInc changes its argument in place and also returns it, so each case starts from a fresh
    // copy. An error is stored there too.
    int32_t t = jan31;
    EXPECT_EQ(DTInc(&t, c.days, c.months, c.years, c.hours, c.minutes, c.seconds, c.hundredths), c.want)
        << c.days << " " << c.months << " " << c.years;
    EXPECT_EQ(t, c.want);
  }
  EXPECT_EQ(DTInc(nullptr, 1, 0, 0, 0, 0, 0, 0), DT_ERROR);

  // Parts 0 to 5 run from year to second, and 6 sets minutes and seconds from hundredths of an
  // hour, so 50 means half past. A year below 100 gets its century, month 13 carries into the next
  // January, and an unknown part changes nothing.
  struct PartCase {
    int value, part;
    int32_t want;
  } parts[] = {
      {2024, 0, DTDef(31, 1, 2024, 10, 0, 0)}, {24, 0, DTDef(31, 1, 2024, 10, 0, 0)},
      {2038, 0, DT_ERROR},                     {13, 1, DTDef(31, 1, 2022, 10, 0, 0)},
      {28, 2, DTDef(28, 1, 2021, 10, 0, 0)},   {23, 3, DTDef(31, 1, 2021, 23, 0, 0)},
      {7, 4, DTDef(31, 1, 2021, 10, 7, 0)},    {59, 5, DTDef(31, 1, 2021, 10, 0, 59)},
      {50, 6, DTDef(31, 1, 2021, 10, 30, 0)},  {0, 9, jan31},
  };
  for (auto c : parts) {
    int32_t t = jan31;
    EXPECT_EQ(DTDefPart(&t, c.value, c.part), c.want) << c.value << " part " << c.part;
  }
  EXPECT_EQ(DTDefPart(nullptr, 2025, 0), DTDef(1, 1, 2025, 0, 0, 0));

  const int32_t t = DTDef(28, 3, 2021, 5, 30, 18);
  // Part 6 reads hundredths of an hour, cut down: 30:18 is 1818 seconds, and 1818 * 100 / 3600 is
  // 50.5, so 50. An unknown part reads as 0.
  const int want[] = {2021, 3, 28, 5, 30, 18, 50, 0};
  for (int part = 0; part < 8; ++part) EXPECT_EQ(DT2Part(t, part), want[part]) << part;

  // Calendar days are compared, not seconds: one second across midnight gives 1, while 23 hours
  // within a day give 0. Stamps below zero must round down, so -1 belongs to the day before 1970.
  EXPECT_EQ(dt_rel(DTDef(28, 3, 2021, 23, 59, 59), DTDef(29, 3, 2021, 0, 0, 0)), 1);
  EXPECT_EQ(dt_rel(DTDef(29, 3, 2021, 0, 0, 0), DTDef(28, 3, 2021, 23, 0, 0)), -1);
  EXPECT_EQ(dt_rel(DTDef(29, 3, 2021, 0, 0, 0), DTDef(29, 3, 2021, 23, 0, 0)), 0);
  EXPECT_EQ(dt_rel(-1, 0), 1);
  EXPECT_EQ(dt_diff(-1, 0), 1);
  // 17 years of 365 days are 6205, and the leap days of 2020, 2024, 2028, 2032 and 2036 make it
  // 6210.
  EXPECT_EQ(dt_diff(DTDefDate(1, 1, 2020), DTDefDate(1, 1, 2037)), 6210);
  EXPECT_EQ(dt_diff(DT_ERROR, 0), DT_ERROR);
}

// Zone conversions with a zone record and with the local zone (tz null) agree.
TEST_F(Times, ZoneConversions) {
  // Fields run year, month, weekday, day, then the time. In Berlin, 01:00 UTC on 31 October is the
  // second 02:00 on the wall, and the first was at 00:00 UTC, so firstHour is 0. A value of -1
  // means that the hour occurs once.
  struct Case {
    const char* zone;
    SYSTEMTIME utc, local;
    int firstHour;  // a repeated local hour: UTC hour of its first occurrence
  } cases[] = {
      {"Europe/Berlin", {2021, 3, 0, 28, 0, 59, 59, 250}, {2021, 3, 0, 28, 1, 59, 59, 250}, -1},
      {"Europe/Berlin", {2021, 3, 0, 28, 1, 0, 0, 0}, {2021, 3, 0, 28, 3, 0, 0, 0}, -1},
      {"Europe/Berlin", {2021, 10, 0, 31, 0, 30, 0, 0}, {2021, 10, 0, 31, 2, 30, 0, 0}, 0},
      {"Europe/Berlin", {2021, 10, 0, 31, 1, 0, 0, 0}, {2021, 10, 0, 31, 2, 0, 0, 0}, 0},
      {"Europe/Berlin", {2021, 12, 5, 31, 23, 30, 0, 0}, {2022, 1, 6, 1, 0, 30, 0, 0}, -1},
      {"Europe/Berlin", {2033, 7, 5, 1, 10, 0, 0, 0}, {2033, 7, 5, 1, 12, 0, 0, 0}, -1},
      {"Europe/Moscow", {2021, 7, 4, 1, 22, 0, 0, 0}, {2021, 7, 5, 2, 1, 0, 0, 0}, -1},
      {"Australia/Sydney", {2021, 1, 5, 15, 1, 0, 0, 0}, {2021, 1, 5, 15, 12, 0, 0, 0}, -1},
      {"Australia/Sydney", {2021, 7, 4, 1, 2, 0, 0, 0}, {2021, 7, 4, 1, 12, 0, 0, 0}, -1},
      {"Australia/Sydney", {2021, 4, 6, 3, 15, 59, 0, 0}, {2021, 4, 0, 4, 2, 59, 0, 0}, 15},
      {"Australia/Sydney", {2021, 4, 6, 3, 16, 0, 0, 0}, {2021, 4, 0, 4, 2, 0, 0, 0}, 15},
  };
  for (const auto& c : cases) {
    tk::TzPin pin(c.zone);
    TIME_ZONE_INFORMATION tz;
    // The record is fetched for the year of the case, because the dates of the clock changes
    // differ from year to year.
    GetSystemZone(&tz, c.utc.wYear);
    const TIME_ZONE_INFORMATION* zones[] = {&tz, nullptr};
    for (const TIME_ZONE_INFORMATION* z : zones) {
      const char* how = z ? "record" : "local zone";
      SYSTEMTIME out;
      ASSERT_EQ(SystemTimeToTzSpecificLocalTime2(z, &c.utc, &out), 1);
      // A full byte comparison, so the weekday must be worked out anew when the date changes, and
      // the milliseconds must be carried over.
      EXPECT_EQ(std::memcmp(&out, &c.local, sizeof out), 0)
          << c.zone << " " << how << " " << c.utc.wHour << " -> " << out.wHour << ":" << out.wMinute;
      // A repeated hour reads as its first occurrence (daylight time) with a
      // record; mktime may pick either.
      if (!z && c.firstHour >= 0) continue;
      ASSERT_EQ(TzSpecificLocalTimeToSystemTime2(z, &c.local, &out), 1);
      SYSTEMTIME back = c.utc;
      // A repeated hour can't return to its second occurrence, so the expected UTC hour is moved
      // to the first one.
      if (c.firstHour >= 0) back.wHour = static_cast<uint16_t>(c.firstHour);
      EXPECT_EQ(std::memcmp(&out, &back, sizeof out), 0)
          << c.zone << " " << how << " back " << c.local.wHour << " -> " << out.wHour;
    }
  }
}

TEST_F(Times, ZoneConversionRefusals) {
  TIME_ZONE_INFORMATION tz{};
  // Biases are minutes to add to local time to get UTC, so -60 is one hour ahead, and the daylight
  // bias comes on top of it.
  tz.Bias = -60;
  tz.DaylightBias = -60;
  // With year 0 a change date is a rule: month, weekday and which such weekday in the month, where
  // 5 means the last one. Six has no meaning, so the record is refused with EINVAL, even for a
  // July time far from either change.
  tz.DaylightDate = SYSTEMTIME{0, 3, 0, 5, 2, 0, 0, 0};
  tz.StandardDate = SYSTEMTIME{0, 10, 0, 6, 3, 0, 0, 0};  // week 6
  SYSTEMTIME utc{2021, 7, 0, 1, 12, 0, 0, 0}, out;
  errno = 0;
  EXPECT_EQ(SystemTimeToTzSpecificLocalTime2(&tz, &utc, &out), 0);
  EXPECT_EQ(errno, EINVAL);
  tz.StandardDate.wDay = 5;
  EXPECT_EQ(SystemTimeToTzSpecificLocalTime2(&tz, &utc, &out), 1);
  // 12:00 UTC plus 60 minutes of bias and 60 of daylight time.
  EXPECT_EQ(out.wHour, 14);
  SYSTEMTIME bad{2021, 13, 0, 1, 0, 0, 0, 0};
  EXPECT_EQ(SystemTimeToTzSpecificLocalTime2(&tz, &bad, &out), 0);
  bad = SYSTEMTIME{2021, 2, 0, 29, 0, 0, 0, 0};
  EXPECT_EQ(TzSpecificLocalTimeToSystemTime2(nullptr, &bad, &out), 0);
  // Without transitions only the bias counts.
  TIME_ZONE_INFORMATION plain{};
  // The change dates are zero, so the daylight bias must be left out: 12:00 plus 180 minutes is
  // 15:00, not 16:00.
  plain.Bias = -180;
  plain.DaylightBias = -60;
  EXPECT_EQ(SystemTimeToTzSpecificLocalTime2(&plain, &utc, &out), 1);
  EXPECT_EQ(out.wHour, 15);
}

// The exports resolve by name in the shared library and agree with the code.
TEST_F(Times, ExportsByName) {
  const char* dir = std::getenv("TESMORA_BUILD_DIR");
  // Without the variable the test fails instead of being skipped, so the build has to set it.
  ASSERT_NE(dir, nullptr);
  std::string path = std::string(dir) + "/lib/libTesmora.so";
  void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  tk::TzPin pin("Europe/Berlin");
  const uint32_t t = 1617229800;  // 2021-03-31 22:30 UTC, April in Berlin
  // dlsym returns an untyped pointer, so these casts must match the exported signatures by hand;
  // the compiler can't notice a difference.
  auto reduce = reinterpret_cast<uint32_t (*)(uint32_t, int, int)>(dlsym(lib, "ReduceSecond"));
  auto ind = reinterpret_cast<int (*)(uint32_t, int)>(dlsym(lib, "Second2Ind"));
  auto indGmt = reinterpret_cast<int (*)(uint32_t, int)>(dlsym(lib, "Second2IndGmt"));
  auto toSt = reinterpret_cast<void (*)(uint32_t, SYSTEMTIME*)>(dlsym(lib, "Second2SystemTime"));
  auto fromSt = reinterpret_cast<uint32_t (*)(const SYSTEMTIME*)>(dlsym(lib, "SystemTime2Second"));
  auto ole = reinterpret_cast<double (*)(uint32_t)>(dlsym(lib, "Second2OLE"));
  auto scan = reinterpret_cast<uint32_t (*)(const char*)>(dlsym(lib, "ScanDate"));
  ASSERT_TRUE(reduce && ind && indGmt && toSt && fromSt && ole && scan);
  for (int period : {1, 2, 3, 4, 5, 6, 7, 3600}) {
    // Periods 6 and 7 depend on the accounting settings, so the results agree only while the
    // library and the test hold the same ones. This test leaves them alone.
    EXPECT_EQ(reduce(t, period, -2), ReduceSecond(t, period, -2)) << period;
    EXPECT_EQ(ind(t, period), Second2Ind(t, period)) << period;
    EXPECT_EQ(indGmt(t, period), Second2IndGmt(t, period)) << period;
  }
  SYSTEMTIME st;
  toSt(t, &st);
  EXPECT_EQ(st.wMonth, 4);
  EXPECT_EQ(fromSt(&st), t);
  EXPECT_DOUBLE_EQ(ole(t), Second2OLE(t));
  EXPECT_EQ(scan("2021-04-01T00:30"), t);
  // Hidden helpers stay hidden.
  EXPECT_EQ(dlsym(lib, "DTDefDate"), nullptr);
  EXPECT_EQ(dlsym(lib, "ReduceSecond2"), nullptr);
  dlclose(lib);
}

}  // namespace
