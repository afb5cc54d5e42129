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
  // Another link without the key keeps it.
  d.AddDevInfo(1, "RESP=100");
  EXPECT_EQ(dev->MAXDAYS, 5);
  const struct {
    const char* value;
    int32_t days;
  } good[] = {{"1", 1}, {"30", 30}, {"007", 7}, {"3650", 3650}};
  for (const auto& c : good) {
    d.AddDevInfo(1, (std::string("MAXDAYS=") + c.value).c_str());
    EXPECT_EQ(dev->MAXDAYS, c.days) << c.value;
    EXPECT_TRUE(tst::Drain(d).empty()) << c.value;
  }
}

// Anything but a plain count of days from 1 to 3650 keeps the 63 days, said
// in one line that names the key and its text.
TEST(ExtdllReadPointer, AKeyTypedWrongKeepsTheDefault) {
  ts::FakeClock clock(kNow);
  ts::ScopedClock use(&clock);
  TestDriver d;
  _devdef* dev = d.AddDevInfo(1, "MAXDAYS=5");
  for (const char* bad : {"abc", "", "0x10", "-5", "6O", "99999999999", "0", "3651", "+7", "1.5"}) {
    d.AddDevInfo(1, (std::string("RESP=100 MAXDAYS=") + bad + " TOUT=3").c_str());
    EXPECT_EQ(dev->MAXDAYS, 63) << bad;
    dev->readPtr = 0;
    EXPECT_EQ(d.ReadPointer(dev), kNow - 63 * kDay) << bad;
    const auto messages = tst::Drain(d);
    ASSERT_EQ(messages.size(), 1u) << bad;
    EXPECT_EQ(messages[0].first, static_cast<uint32_t>(MSG_WARNING));
    EXPECT_EQ(messages[0].second,
              std::string("Ключ MAXDAYS='") + bad + "' не принят (нужно число дней от 1 до 3650): действует 63 дн.\n");
    d.AddDevInfo(1, "MAXDAYS=5");
  }
}

// A walk that a job places starts at the job's time, but no further back
// than the look-back; a moved start is logged.
TEST(ExtdllReadPointer, AJobsWalkStartsWithinTheLookBack) {
  ts::FakeClock clock(kNow);
  ts::ScopedClock use(&clock);
  TestDriver d;
  _devdef* dev = d.AddDevInfo(1, "MAXDAYS=10");
  dev->readPtr = kNow - 365 * kDay;  // the read pointer does not matter
  EXPECT_EQ(d.WalkStart(dev, kNow - 3 * kDay), kNow - 3 * kDay);
  EXPECT_EQ(d.WalkStart(dev, kNow - 10 * kDay), kNow - 10 * kDay);
  EXPECT_TRUE(tst::Drain(d).empty());
  EXPECT_EQ(d.WalkStart(dev, kNow - 365 * kDay), kNow - 10 * kDay);
  EXPECT_EQ(d.WalkStart(dev, 100, kNow - kDay), kNow - 11 * kDay);
  const auto messages = tst::Drain(d);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].first, static_cast<uint32_t>(MSG_WARNING));
  EXPECT_NE(messages[0].second.find("перенесено"), std::string::npos) << messages[0].second;
}

}  // namespace

// Lines lost on the way to the kernel (its ring stayed full past the wait)
// may have held values read before the walk moved: no pointer or archive
// position is said for the rest of that session, so the next one reads
// them again; once the session ended (with its failure), the next
// session's walk is said again.
TEST(ExtdllReadPointer, NoWalkIsSaidPastLinesTheKernelNeverGot) {
  ts::FakeClock clock(kNow);
  ts::ScopedClock use(&clock);
  TestDriver d;
  _devdef* dev = d.AddDevInfo(1, "");
  ASSERT_NE(dev, nullptr);
  d.ringWaitMs = 0;  // the kernel takes nothing meanwhile
  const auto walkLines = [&] {
    int n = 0;
    for (const auto& [type, text] : tst::Drain(d)) n += type == MSG_KERNEL && text.rfind("READPTR=1 ", 0) == 0;
    return n;
  };
  dev->readPtr = kNow - 3 * kDay;
  d.ReportWalk(dev);
  EXPECT_EQ(walkLines(), 1);
  const std::string value(2000, '7');  // 140 of them overfill the ring
  for (int i = 0; i < 140; ++i) d.DLLMessage(MSG_KERNEL, "ARC=%s OID=5 TM=%u", value.c_str(), kNow - 2 * kDay);
  tst::Drain(d);  // room again, the lines that found none are gone
  dev->readPtr = kNow - kDay;
  d.ReportWalk(dev);
  d.ArchiveReached(dev, 4, kNow - kDay);
  EXPECT_EQ(walkLines(), 0);
  d.SessionEnd(dev, 1);  // fails, naming the lines lost
  tst::Drain(d);
  d.ReportWalk(dev);
  EXPECT_EQ(walkLines(), 1);
}

// A walk longer than a message may be (40 days set aside at their most
// tries, 99 archives each moved back behind the position handed) is said in
// lines that each fit a message: each archive's position on its own, then
// the rest; read as the kernel reads them, they give the walk whole.
TEST(ExtdllReadPointer, AWalkLongerThanAMessageIsSaidInLinesThatFit) {
  ts::FakeClock clock(kNow);
  ts::ScopedClock use(&clock);
  TestDriver d;
  _devdef* dev = d.AddDevInfo(1, "");
  ASSERT_NE(dev, nullptr);
  dev->readPtr = kNow - kDay;
  dev->walkHanded = true;
  dev->walk.hasAside = true;
  for (uint32_t i = 0; i < kWalkAsideMost; ++i) dev->walk.aside.push_back({UINT32_MAX - 100 + i, kWalkTriesMost, 0});
  std::vector<WalkPos> kept;  // what the kernel keeps: the positions handed
  for (uint32_t a = 1; a <= kWalkArchiveLast; ++a) {
    dev->walk.pos.push_back({a, kNow - kDay + a});
    dev->walk.posBack.push_back({a, UINT32_MAX - a});
    kept.push_back({a, UINT32_MAX - a});
  }
  ASSERT_GT(("READPTR=1" + WriteWalkState(dev->walk)).size(), static_cast<size_t>(kMsgMaxText));
  d.ReportWalk(dev);
  WalkState rest;
  int lines = 0;
  for (const auto& [type, text] : tst::Drain(d)) {
    if (type != MSG_KERNEL || text.rfind("READPTR=1 ", 0) != 0) continue;
    ++lines;
    EXPECT_LT(text.size(), static_cast<size_t>(kMsgMaxText)) << text;
    std::string line = text;
    KeyPar pairs[12];
    WalkState w;
    ASSERT_GE(KeySyntax(line.data(), pairs, 12), 2) << text;
    ASSERT_TRUE(ReadWalkState(pairs, &w)) << text;
    KeepWalkPos(&kept, w);
    if (w.ptr) rest = w;
  }
  EXPECT_EQ(lines, static_cast<int>(kWalkArchiveLast) + 1);
  EXPECT_EQ(kept, dev->walk.pos);
  EXPECT_EQ(rest.ptr, kNow - kDay);
  EXPECT_EQ(rest.aside, dev->walk.aside);
}
