// The clock-correction decision as a table: the computer's time, the zone,
// the difference and the limits given, the verdict, the reason and the
// correction checked.
#include <gtest/gtest.h>

#include <string>

#include "ClockRule.h"
#include "TestDriver.h"
#include "times.h"

namespace {

// Feeds clock differences to TimeCorrectionRule and checks the verdict, the code, the message and,
// for a correction, its size and the meter's resulting time. A table row names the wall clock the
// meter shows, and the computer's time is worked back from it by subtracting the difference, so a
// row can aim at one second of a minute or one hour of a change day. The zone is pinned before
// such a time is built.
struct Case {
  const char* what;
  // The meter's local wall clock (2026, Europe/Berlin) and its difference.
  int month, day, hour, minute, second;
  int32_t d;
  // 0 takes the whole difference whatever MAXCORR says; 1 refuses where 2 would postpone, as the
  // two rows at second 3 show.
  int32_t autosynch;
  int32_t maxcorr;
  ClockVerdict verdict;
  const char* text;
  // Seconds taken off the meter's clock, negative to move it forward; compared only when the
  // verdict is Correct.
  int32_t corr;
};

// The computer's time at which the meter shows the wall clock of the case.
uint32_t Now(const Case& c) { return MakeSec(2026, c.month, c.day, c.hour, c.minute, c.second) - c.d; }

TEST(ClockRule, Table) {
  tst::TzPin tz("Europe/Berlin");
  using V = ClockVerdict;
  // Outside mode 0 a correction stays inside the meter's minute. At second 40 with MAXCORR 8 the
  // clock goes back to 32, but at second 3 only 2 seconds are left down to second 1, so it waits.
  // Forward, second 50 stops at 57, hence -7 despite MAXCORR 40.
  const Case cases[] = {
      {"d within MINDELTA", 6, 10, 12, 0, 30, 5, 2, 8, V::Refused, "ОТКАЗ: DiffTime(5) < MINDELTA(5)", 0},
      {"negative d within MINDELTA", 6, 10, 12, 0, 30, -5, 0, 8, V::Refused, "ОТКАЗ: DiffTime(-5) < MINDELTA(5)", 0},
      {"beyond MAXDELTA", 6, 10, 12, 0, 30, 400, 2, 8, V::Refused, "ОТКАЗ: DiffTime(400) > MAXDELTA2(360)", 0},
      {"mode 0 sets the computer's time", 6, 10, 12, 0, 30, 400, 0, 8, V::Correct, "400 секунд", 400},
      {"mode 0 ignores the second", 6, 10, 12, 0, 58, 30, 0, 8, V::Correct, "30 секунд", 30},
      {"MAXCORR bounds", 6, 10, 12, 0, 40, 30, 2, 8, V::Correct, "8 секунд", 8},
      {"MAXCORR bounds backwards", 6, 10, 12, 0, 20, -30, 2, 8, V::Correct, "-8 секунд", -8},
      {"raised to second 1", 6, 10, 12, 0, 3, 30, 2, 8, V::Postponed, "ОТЛОЖЕНО: в данный момент малорезультативно", 0},
      {"one-shot impossible", 6, 10, 12, 0, 3, 30, 1, 8, V::Refused,
       "ОТКАЗ: невозможно провести однократную корректировку", 0},
      {"one-shot possible", 6, 10, 12, 0, 40, 30, 1, 8, V::Correct, "8 секунд", 8},
      {"forward past second 57", 6, 10, 12, 0, 50, -30, 2, 40, V::Correct, "-7 секунд", -7},
      {"second 56", 6, 10, 12, 0, 56, 30, 2, 8, V::Postponed, "ОТЛОЖЕНО: окончание минуты", 0},
      {"second 0", 6, 10, 12, 1, 0, 30, 2, 8, V::Postponed, "ОТЛОЖЕНО: окончание минуты", 0},
      {"second 55", 6, 10, 12, 0, 55, 30, 2, 8, V::Correct, "8 секунд", 8},
      {"03:59 on a change day", 3, 29, 3, 59, 30, 30, 2, 8, V::Refused, "ОТКАЗ: переход летнее/зимнее время", 0},
      {"04:00 on a change day", 3, 29, 4, 0, 30, 30, 2, 8, V::Correct, "8 секунд", 8},
      {"03:59 in autumn", 10, 25, 3, 59, 30, 30, 2, 8, V::Refused, "ОТКАЗ: переход летнее/зимнее время", 0},
      {"03:59 the day before", 3, 28, 3, 59, 30, 30, 2, 8, V::Correct, "8 секунд", 8},
      {"IEC 1142 with MAXCORR 40", 6, 10, 12, 0, 40, 30, 2, 40, V::Correct, "30 секунд", 30},
  };
  for (const Case& c : cases) {
    ClockInput in;
    in.known = true;
    in.d = c.d;
    in.AUTOSYNCH = c.autosynch;
    in.MAXCORR = c.maxcorr;
    in.now = Now(c);
    const ClockDecision r = TimeCorrectionRule(in);
    EXPECT_EQ(r.verdict, c.verdict) << c.what;
    EXPECT_EQ(r.code, 1) << c.what;
    EXPECT_STREQ(r.text, c.text) << c.what;
    if (c.verdict == V::Correct) {
      EXPECT_EQ(r.corr, c.corr) << c.what;
      // T is the time the meter is to show: with d = 30 and corr = 8 it is now + 22, so the
      // meter's second 40 becomes 32.
      EXPECT_EQ(r.T, in.now + static_cast<uint32_t>(c.d - c.corr)) << c.what;
    }
  }
}

// d and now are filled in but known is not, so the 100 seconds must not be judged.
TEST(ClockRule, UnknownClock) {
  ClockInput in;
  in.d = 100;
  in.now = 1780000000;
  const ClockDecision r = TimeCorrectionRule(in);
  EXPECT_EQ(r.verdict, ClockVerdict::Unknown);
  EXPECT_EQ(r.code, -14);
  EXPECT_STREQ(r.text, "It's impossible to synchronize because the time is not known");
}

TEST(ClockRule, JoinedLimitsWithoutMaxCorr) {
  tst::TzPin tz("UTC");
  const uint32_t noon = MakeSec(2026, 6, 10, 12, 0, 0);
  ClockVariant v;
  v.limitCorr = false;
  v.joinedLimits = true;
  ClockInput in;
  in.known = true;
  in.AUTOSYNCH = 2;
  struct Case {
    int32_t d;
    int32_t autosynch;
    int second;  // of the meter
    ClockVerdict verdict;
    const char* text;
  } cases[] = {
      {3, 2, 30, ClockVerdict::Refused, "ОТКАЗ: 3 <> ]5,360]"},
      {361, 2, 30, ClockVerdict::Refused, "ОТКАЗ: 361 <> ]5,360]"},
      {3, 0, 30, ClockVerdict::Correct, "3 секунд"},  // mode 0 has no MINDELTA test
      {30, 2, 45, ClockVerdict::Correct, "30 секунд"},  // no MAXCORR
  };
  for (const Case& c : cases) {
    in.d = c.d;
    in.AUTOSYNCH = c.autosynch;
    // The meter shows noon plus `second`: for d = 361 it stands at 12:00:30 and the computer at
    // 11:54:29.
    in.now = noon + static_cast<uint32_t>(c.second) - static_cast<uint32_t>(c.d);
    const ClockDecision r = TimeCorrectionRule(in, v);
    EXPECT_EQ(r.verdict, c.verdict) << c.d;
    EXPECT_STREQ(r.text, c.text) << c.d;
  }
}

}  // namespace
