// Where a reader of stored values starts: the device's read pointer, no
// further back than the device's MAXDAYS days.
#include <gtest/gtest.h>

#include "Clock.h"
#include "TestDriver.h"

namespace {

using tst::TestDriver;

constexpr uint32_t kNow = 1773145800;  // 2026-03-10 12:30 UTC
constexpr uint32_t kDay = 86400;

TEST(ExtdllReadPointer, NeverSetOrOldStartsAtTheLookBack) {
  ts::FakeClock clock(kNow);
  ts::ScopedClock use(&clock);
  TestDriver d;
  _devdef* dev = d.AddDevInfo(1, "");
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(dev->MAXDAYS, 63);
  const struct {
    uint32_t ptr;
    uint32_t from;
  } cases[] = {
      {0, kNow - 63 * kDay},                    // never set
      {1, kNow - 63 * kDay},                    // years back
      {kNow - 63 * kDay - 1, kNow - 63 * kDay},  // a second too old
      {kNow - 63 * kDay, kNow - 63 * kDay},     // just inside
      {kNow - 3 * kDay, kNow - 3 * kDay},       // recent: as the kernel set it
      {kNow + 60, kNow + 60},                   // ahead of now
  };
  for (const auto& c : cases) {
    dev->readPtr = c.ptr;
    EXPECT_EQ(d.ReadPointer(dev), c.from) << c.ptr;
  }
  // The limit moves with the clock.
  dev->readPtr = 0;
  clock.Advance(uint64_t{kDay} * 1000);
  EXPECT_EQ(d.ReadPointer(dev), kNow - 62 * kDay);
}

TEST(ExtdllReadPointer, TheDeviceKeySetsTheDays) {
  ts::FakeClock clock(kNow);
  ts::ScopedClock use(&clock);
  TestDriver d;
  _devdef* dev = d.AddDevInfo(1, "MAXDAYS=5");
  EXPECT_EQ(d.ReadPointer(dev), kNow - 5 * kDay);
  dev->readPtr = kNow - kDay;
  EXPECT_EQ(d.ReadPointer(dev), kNow - kDay);
  // Another link without the key keeps it; 0 reads nothing before now; a
  // span longer than the clock's age leaves the pointer as set.
  d.AddDevInfo(1, "RESP=100");
  EXPECT_EQ(dev->MAXDAYS, 5);
  d.AddDevInfo(1, "MAXDAYS=0");
  EXPECT_EQ(d.ReadPointer(dev), kNow);
  d.AddDevInfo(1, "MAXDAYS=-4");
  EXPECT_EQ(d.ReadPointer(dev), kNow);
  d.AddDevInfo(1, "MAXDAYS=2000000000");
  dev->readPtr = 0;
  EXPECT_EQ(d.ReadPointer(dev), 0u);
}

}  // namespace
