// A device whose read pointer the kernel never set (0) is read no further
// back than its MAXDAYS (63 days unless set), by every reader that walks
// from the read pointer; a recent read pointer is kept as it is.
#include <algorithm>
#include <string>

#include "readout/Obis.h"
#include "session/Steps.h"
#include "StepFixture.h"

namespace {

using LookBack = StepTest;
using S = ReaderStandIn;

constexpr uint32_t kFrom = 1773145800 - 63 * 86400;  // 63 days before the steps' clock: 2026-01-06 12:30

int Count(const Calls& calls, const std::string& prefix) {
  return static_cast<int>(
      std::count_if(calls.begin(), calls.end(), [&](const std::string& c) { return c.rfind(prefix, 0) == 0; }));
}

// The walks by day: at most one read a day from 63 days back up to today
// (the ELVIN, EKT, POTOK-DN and SL7000 walks are counted on their scripted
// meters).
TEST_F(LookBack, DayWalksOfAFreshDevice) {
  const struct {
    uint32_t type;
    const char* devstr;
    const char* read;  // the call made once a day
    int most;          // days from the read pointer's day to today
  } cases[] = {
      {39, "SERNUMB=S1", "ReadLP_A1140 ", 64},
      {38, "SERNUMB=S1", "ReadNIK 1-0:1.10.0*", 63},
      {7, "SERNUMB=S1 PROTMODE=20", "IEC1142Data 0x2 ", 64},
      {11, "SERNUMB=S1 PROTMODE=21", "IEC1142Data 0x10 ", 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.read) + " of type " + std::to_string(c.type));
    d.Reset();
    _devdef* dev = Device(c.type, c.devstr);
    PelvarDriver::Plc(dev)->elvinOptions = 0;
    ASSERT_EQ(dev->readPtr, 0u);
    d.StoredValues(dev, 1);
    const int n = Count(d.calls, c.read);
    EXPECT_GE(n, c.most - 1);
    EXPECT_LE(n, c.most);
  }
}

// The NIK storage index names the day; one byte holds it, so no walk or job
// may reach index 256, which the meter reads as index 0 (today).
TEST_F(LookBack, NikDaysStayInTheStorageIndex) {
  _devdef* dev = Device(38, "SERNUMB=S1 MAXDAYS=400");
  // The kernel takes the walk's pointer lines as they come.
  d.onCall = [&](const std::string&) { tst::Drain(d); };
  d.StoredValues(dev, 1);
  d.onCall = nullptr;
  EXPECT_EQ(Count(d.calls, "ReadNIK 1-0:1.10.0*255 "), 1);
  EXPECT_EQ(Count(d.calls, "ReadNIK 1-0:1.10.0*0 "), 0);
  EXPECT_EQ(Count(d.calls, "ReadNIK 1-0:1.10.0*"), 255);

  // A job 256 days back cannot be named: set aside unread; one 255 days
  // back is read (within a look-back that reaches it).
  d.Reset();
  dev = Device(38, "SERNUMB=S1 MAXDAYS=400");
  const uint32_t daily = Cosem2Memind(1, 0, 1, 10, 0, 0);
  Job(dev, kNow - 256 * kDay, daily);
  Job(dev, kNow - 255 * kDay, daily);
  EXPECT_EQ(d.StoredValues(dev, 1), 1);
  EXPECT_EQ(d.calls, (Calls{"ReadNIK 1-0:1.10.0*255 3 2"}));
  EXPECT_TRUE(Pending(dev).empty());
}

// The IEC 1142 day index goes out as one byte too.
TEST_F(LookBack, Iec1142DaysStayInTheOneByteIndex) {
  _devdef* dev = Device(11, "SERNUMB=S1 PROTMODE=21 MAXDAYS=400");
  Job(dev, kNow - 256 * kDay, 1600);
  Job(dev, kNow - 255 * kDay, 1600);
  EXPECT_EQ(d.StoredValues(dev, 1), 1);
  Calls want;
  for (int code = 0x10; code <= 0x1F; ++code) want.push_back(Iec(code, 255, -1));
  EXPECT_EQ(d.calls, want);
  EXPECT_TRUE(Pending(dev).empty());

  d.Reset();
  dev = Device(7, "SERNUMB=S1 PROTMODE=20 MAXDAYS=400");
  Job(dev, kNow - 256 * kDay, steps::KeyId("2") + 1);
  Job(dev, kNow - 255 * kDay, steps::KeyId("2") + 1);
  EXPECT_EQ(d.StoredValues(dev, 1), 1);
  EXPECT_EQ(d.calls, (Calls{Iec(2, 255, -1)}));
}

// Readers handed the start of their walk get the look-back, not 1970.
TEST_F(LookBack, ReadersGivenTheStart) {
  const struct {
    uint32_t type;
    std::string call;
  } cases[] = {
      {9, S::Fmt("ReadLP_LG %u %u 1", kFrom, kFrom - 12 * 3600 - 1800 + 86400)},  // its first day
      {9, S::Fmt("ReadLP_LG %u %u 98", kFrom, kNow)},
      {42, S::Fmt("ReadLP_LG %u %u 211", kFrom, kNow)},
      {10, S::Fmt("DlmsGroupLGZ 10 %u", kFrom)},  // its first day
      {56, S::Fmt("ReadMETCOM E6 %u %u", kFrom, kToday - 62 * kDay)},  // a day at most
      {3, S::Fmt("ReadHist_SL7000 %u", kFrom)},
      {2, S::Fmt("ReadLoad %u day", kFrom - 12 * 3600 - 1800)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    d.Reset();
    _devdef* dev = Device(c.type);
    PelvarDriver::Plc(dev)->groupMask = 0x20;
    d.StoredValues(dev, 1);
    EXPECT_EQ(Count(d.calls, c.call), 1);
  }
}

// Kernel jobs dated before the look-back (MAXDAYS) read from it: in every
// job loop, jobs a week and forty days older than the look-back ask the
// meter exactly what one job at the look-back asks, once (no request names
// an older day, so no older value can be filed), and the move is said once.
TEST_F(LookBack, JobsOlderThanTheLookBackReadFromIt) {
  const struct {
    const char* name;
    uint32_t type;
    const char* devstr;
    uint32_t id;
  } cases[] = {
      {"EKT energies", 119, "SERNUMB=S1", 30001},
      {"EKT profile", 119, "SERNUMB=S1", 40001},
      {"A1140 profile", 39, "SERNUMB=S1", 550000},
      {"SL7000 profile", 3, "SERNUMB=S1", Cosem2Memind(0, 0, 99, 1, 0, 255)},
      {"SL7000 billing", 3, "SERNUMB=S1", Cosem2Memind(0, 1, 98, 1, 0, 255)},
      {"Landis+Gyr profile", 9, "SERNUMB=S1", 1},
      {"LZQJ-XC profile", 42, "SERNUMB=S1", 1},
      {"EPQS daily", 11, "SERNUMB=S1 PROTMODE=21", 1600},
      {"EPQS monthly", 11, "SERNUMB=S1 PROTMODE=21", 3200},
      {"IEC 1142 profile", 7, "SERNUMB=S1 PROTMODE=20", steps::KeyId("2") + 1},
      {"NIK daily", 38, "SERNUMB=S1", Cosem2Memind(1, 0, 1, 10, 0, 0)},
      {"POTOK-DN", 122, "SERNUMB=S1", 30001},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = [&](std::vector<uint32_t> times, int* said) {
      d.Reset();
      _devdef* dev = Device(c.type, c.devstr);
      for (uint32_t t : times) Job(dev, t, c.id);
      tst::Drain(d);
      d.StoredValues(dev, 1);
      *said = 0;
      for (auto& [type, text] : tst::Drain(d)) *said += text.find("MAXDAYS") != std::string::npos;
      return d.calls;
    };
    int said = 0;
    const Calls atLookBack = run({kFrom}, &said);
    EXPECT_EQ(said, 0);
    ASSERT_FALSE(atLookBack.empty());
    EXPECT_EQ(run({kFrom - 40 * kDay, kFrom - 7 * kDay}, &said), atLookBack);
    EXPECT_EQ(said, 1);
  }
}

TEST_F(LookBack, ARecentReadPointerIsKept) {
  _devdef* dev = Device(119, "SERNUMB=S1 MAXDAYS=1");
  dev->readPtr = kToday - 3 * kDay;  // older than the key allows: a day back
  d.StoredValues(dev, 1);
  EXPECT_EQ(Count(d.calls, "ReadEKT 40000 "), 2);
  d.Reset();
  dev = Device(119);
  dev->readPtr = kToday - 3 * kDay;
  d.StoredValues(dev, 1);
  EXPECT_EQ(d.calls[1], "ReadEKT 30000 - 06.03.26");
  EXPECT_EQ(Count(d.calls, "ReadEKT 40000 "), 4);
}

// A corrector never read before queues its jobs of 63 days (one for the
// read pointer, one an hour, one a day) and serves every one of them.
TEST_F(LookBack, CorrectorQueueOf63Days) {
  _devdef* dev = Device(31);
  dev->req = REQ_ARC;
  d.CorrectorJobs(dev);
  const std::vector<QueEntry> q = Pending(dev);
  const auto of = [&](uint32_t id) {
    return std::count_if(q.begin(), q.end(), [&](const QueEntry& e) { return e.id == id; });
  };
  // Hours 13:00 of 6 January to 11:00 today; days 7 January to yesterday.
  const int hours = 63 * 24 - 1, days = 62;
  EXPECT_EQ(of(3001), 1);
  EXPECT_EQ(of(4001), hours);
  EXPECT_EQ(of(5001), days);
  ASSERT_EQ(q.size(), 1u + hours + days);
  EXPECT_EQ(std::min_element(q.begin(), q.end(), [](auto& a, auto& b) { return a.time < b.time; })->time, kFrom);

  EXPECT_EQ(d.StoredValues(dev, 1), 1);
  EXPECT_EQ(Count(d.calls, "OE22Data 3 "), 1);
  EXPECT_EQ(Count(d.calls, "OE22Data 4 "), hours);
  EXPECT_EQ(Count(d.calls, "OE22Data 5 "), days);
  EXPECT_TRUE(Pending(dev).empty());
}

}  // namespace
