/*
 * Checks that a fake clock, in force while its guard lives, moves by sleeps and Advance alone, and
 * that the system clock really passes the time slept.
 */
#include <gtest/gtest.h>

#include "Clock.h"

TEST(Clock, FakeClockMovesOnlyWhenTold) {
  ts::FakeClock fake(1700000000, 5000);
  ts::ScopedClock guard(&fake);
  EXPECT_EQ(ts::TickCount(), 5000u);
  EXPECT_EQ(ts::Now(), 1700000000);
  ts::SleepMs(130000);  // a 130 s wait takes no time
  EXPECT_EQ(ts::TickCount(), 135000u);
  EXPECT_EQ(ts::Now(), 1700000130);
}

TEST(Clock, TickWrapsAt32Bits) {
  ts::FakeClock fake(0, 0xFFFFFFF0ull);
  ts::ScopedClock guard(&fake);
  // 0xFFFFFFF0 plus 0x20 wraps to 0x10.
  uint32_t before = ts::TickCount();
  fake.Advance(0x20);
  EXPECT_EQ(ts::TickCount() - before, 0x20u);  // unsigned difference survives the wrap
}

TEST(Clock, SystemClockIsMonotonic) {
  uint64_t a = ts::GetClock().MonotonicMs();
  ts::SleepMs(2);
  EXPECT_GE(ts::GetClock().MonotonicMs(), a + 2);
}
