// Load profile and event log: the ring of profile blocks read forward from
// the block holding the time asked, interval times and states, the event texts; then the session
// parts that serve them: kernel commands, job dispatch, clock correction.
#include <ctime>

#include "BrumoFixture.h"
#include "SessionHarness.h"

namespace brumo_test {
namespace {

uint32_t Utc(int y, int mo, int day, int h, int mi, int s = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = day;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return static_cast<uint32_t>(timegm(&tm));
}

class BrumoProfile : public BrumoMem {
 protected:
  void SetUp() override {
    BrumoMem::SetUp();
    clock.SetWall(Utc(2023, 11, 14, 11, 5));  // 12:05 in Berlin (winter)
  }
  // One table read answered (by `to`, else the fixture's driver).
  void Serve(const Bytes& data, MemBrumo* to = nullptr) {
    MemBrumo& m = to ? *to : d;
    m.replies.push_back(kAck + Answer(TableAnswer(data)));
    m.replies.push_back("");
  }
  // Simple and extended interval status, one channel, 4 intervals of 15
  // minutes per block: 6 + 4 * 3 bytes a block.
  void Description(int blocks, int validBlocks, int lastBlock, int intFmt = 2, MemBrumo* to = nullptr) {
    Serve(Le(0, 4) + Le(0xC00, 2) + B({0}) + Le(blocks, 2) + Le(4, 2) + B({1, 15}), to);
    Serve(B({0, 0, 0, intFmt}) + Le(1, 2) + Le(10, 2), to);  // source 0, scalar 1, divisor 10
    Serve(B({0}) + Le(validBlocks, 2) + Le(lastBlock, 2) + Le(9, 4) + Le(0, 2) + Le(4, 2), to);
  }
  // A block's end time alone, as the search for a block reads it.
  void ServeHead(const Bytes& block, MemBrumo* to = nullptr) { Serve(block.substr(0, 5), to); }
  // The whole step's bound.
  uint32_t Bound() { return d.LpStepMs(dev); }
  // A block ending at the hour h (local wall clock): status bits, then per
  // interval {extended status, value}.
  static Bytes Block(int h, int statusBits, const int (&st)[4], const int (&v)[4]) {
    Bytes b = B({23, 11, 14, h, 0, statusBits});
    for (int k = 0; k < 4; ++k) b += B({st[k]}) + Le(static_cast<uint16_t>(v[k]), 2);
    return b;
  }
  // The tables of the reads sent, with the offset of partial reads.
  std::vector<std::pair<int, int>> Reads(const MemBrumo* of = nullptr) const {
    std::vector<std::pair<int, int>> out;
    for (const Bytes& w : (of ? *of : d).writes) {
      if (w.size() < 9) continue;
      const auto* u = reinterpret_cast<const unsigned char*>(w.data());
      if (u[6] == 0x30) out.push_back({(u[7] << 8) | u[8], -1});
      if (u[6] == 0x3F) out.push_back({(u[7] << 8) | u[8], (u[9] << 16) | (u[10] << 8) | u[11]});
    }
    return out;
  }
  std::vector<std::pair<uint32_t, double>> Published(uint32_t id) const {
    std::vector<std::pair<uint32_t, double>> out;
    for (const auto& x : d.pubs)
      if (x.id == id) out.push_back({x.time, x.value});
    return out;
  }
  tk::TzPin berlin{"Europe/Berlin"};
};

constexpr int kNone[4] = {0, 0, 0, 0};

// The block holding `from` is found by the blocks' end times (the newest's
// first, then the one its intervals point at, then the one before that,
// which ends before `from`); the blocks are then read oldest first.
TEST_F(BrumoProfile, FindsTheBlockHoldingFromAndReadsForward) {
  Description(4, 4, 1);
  const Bytes newest = Block(12, 0x0F, kNone, {1, 2, 3, 4});  // block 1: 11:00 .. 11:45
  const Bytes older = Block(11, 0x0F, kNone, {5, 6, 7, 8});  // block 0: 10:00 .. 10:45
  ServeHead(newest);
  ServeHead(older);
  ServeHead(Block(10, 0x0F, kNone, {0, 0, 0, 0}));  // block 3: ends 10:00, before `from`
  Serve(older);
  Serve(newest);
  ASSERT_EQ(d.ReadLP(dev, Utc(2023, 11, 14, 9, 0), Bound(), false), 1) << LastError();
  const std::vector<std::pair<int, int>> want = {{61, -1}, {62, -1}, {63, -1}, {64, 18}, {64, 0},
                                                 {64, 54},  {64, 0},  {64, 18}};
  EXPECT_EQ(Reads(), want);
  const auto v = Published(645000);
  ASSERT_EQ(v.size(), 8u);
  EXPECT_EQ(v[0], std::make_pair(Utc(2023, 11, 14, 9, 45), 80.0));  // raw 8 x divisor 10 / scalar 1
  EXPECT_EQ(v[3].first, Utc(2023, 11, 14, 9, 0));
  EXPECT_EQ(v[4], std::make_pair(Utc(2023, 11, 14, 10, 45), 40.0));
  EXPECT_EQ(v[5].first, Utc(2023, 11, 14, 10, 30));
  EXPECT_EQ(v[7].first, Utc(2023, 11, 14, 10, 0));
  EXPECT_EQ(Published(640000).size(), 8u);
  const MemBrumo::Pub* byPos = d.Find(640000);
  ASSERT_NE(byPos, nullptr);
  EXPECT_TRUE(byPos->noNew);
  EXPECT_EQ(byPos->name, "Графики нагрузки//ГН Канал1 Активная энергия приём A+");
  EXPECT_EQ(d.Find(645000)->name, "Графики нагрузки//ГН Активная энергия приём A+");
}

// The pointer each session's lines leave with the kernel (0: none).
uint32_t KeptPointer(const std::vector<std::pair<uint32_t, std::string>>& m) {
  uint32_t kept = 0;
  for (const auto& [type, text] : m) {
    unsigned t = 0;
    if (type == MSG_KERNEL && sscanf(text.c_str(), "READPTR=1 TM=%u", &t) == 1) kept = t;
  }
  return kept;
}

// The stored-values walk moves the read pointer past each block it filed,
// and to the interval running when it began once the newest was: the next
// session, a new driver instance handed only that pointer, reads the blocks
// written since, not the whole look-back again, and files nothing twice.
TEST_F(BrumoProfile, TheWalkGoesOnFromThePointerItLeftInTheNextSession) {
  Description(4, 2, 1);
  const Bytes newest = Block(12, 0x0F, kNone, {1, 2, 3, 4});  // block 1: 11:00 .. 11:45
  const Bytes older = Block(11, 0x0F, kNone, {5, 6, 7, 8});  // block 0: 10:00 .. 10:45
  ServeHead(newest);
  ServeHead(older);
  Serve(older);
  Serve(newest);
  Messages();
  ASSERT_EQ(d.WalkLP(dev), 1) << LastError();
  EXPECT_EQ(Published(645000).size(), 8u);
  const auto m = Messages();
  EXPECT_EQ(Count(m, "READPTR=1 TM=" + std::to_string(Utc(2023, 11, 14, 10, 0))), 1);  // past block 0
  const uint32_t kept = KeptPointer(m);
  EXPECT_EQ(kept, Utc(2023, 11, 14, 11, 0));  // 12:00, running at 12:05

  // An hour later the meter has written the block of 12:00 .. 12:45.
  clock.SetWall(Utc(2023, 11, 14, 12, 5));
  MemBrumo next;
  next.portState = PORT_CONNECTED;
  _devdef* dev2 = next.AddDevInfo(1, "SERNUMB=ELS0000123456");
  ASSERT_EQ(next.AddDevInfoEx(dev2), 1);
  next.curDev = dev2;
  dev2->readPtr = kept;
  Description(4, 3, 2, 2, &next);
  ServeHead(Block(13, 0x0F, kNone, {9, 10, 11, 12}), &next);
  ServeHead(Block(12, 0x0F, kNone, {1, 2, 3, 4}), &next);  // block 1 ends at the pointer
  Serve(Block(13, 0x0F, kNone, {9, 10, 11, 12}), &next);  // block 2
  ASSERT_EQ(next.WalkLP(dev2), 1);
  const std::vector<std::pair<int, int>> want = {{61, -1}, {62, -1}, {63, -1}, {64, 36}, {64, 18}, {64, 36}};
  EXPECT_EQ(Reads(&next), want);
  std::vector<uint32_t> times;
  for (const auto& x : next.pubs)
    if (x.id == 645000) times.push_back(x.time);
  const std::vector<uint32_t> filed = {Utc(2023, 11, 14, 11, 45), Utc(2023, 11, 14, 11, 30),
                                       Utc(2023, 11, 14, 11, 15), Utc(2023, 11, 14, 11, 0)};
  EXPECT_EQ(times, filed);
  EXPECT_EQ(KeptPointer(tst::Drain(next)), Utc(2023, 11, 14, 12, 0));
}

// A pointer kept after the meter's clock (the clock set back since): the
// walk reads from the start of the meter's day, not just the newest block,
// and the pointer moves back with it (BACK= the pointer handed), then on to
// the interval running.
TEST_F(BrumoProfile, APointerAfterTheMetersClockWalksFromTheMetersDay) {
  tst::SessionKernel kernel;  // the kernel's period arithmetic
  const uint32_t ahead = Utc(2023, 11, 15, 6, 0);
  dev->readPtr = ahead;
  Description(4, 2, 1);
  const Bytes newest = Block(12, 0x0F, kNone, {1, 2, 3, 4});  // block 1: 11:00 .. 11:45
  const Bytes older = Block(11, 0x0F, kNone, {5, 6, 7, 8});  // block 0: 10:00 .. 10:45
  ServeHead(newest);
  ServeHead(older);
  Serve(older);
  Serve(newest);
  Messages();
  ASSERT_EQ(d.WalkLP(dev), 1) << LastError();
  EXPECT_EQ(Published(645000).size(), 8u);
  const auto m = Messages();
  const std::string back = " BACK=" + std::to_string(ahead);
  EXPECT_EQ(Count(m, "READPTR=1 TM=" + std::to_string(Utc(2023, 11, 13, 23, 0)) + back), 1);
  EXPECT_EQ(Count(m, "READPTR=1 TM=" + std::to_string(Utc(2023, 11, 14, 11, 0)) + back), 1);
  EXPECT_EQ(KeptPointer(m), Utc(2023, 11, 14, 11, 0));
}

// A block reaching before the look-back's first day files none of its
// intervals before that day.
TEST_F(BrumoProfile, NothingBeforeTheLookBacksFirstDayIsFiled) {
  tst::SessionKernel kernel;  // the kernel's day arithmetic
  dev->MAXDAYS = 1;  // back to 13.11. 12:05, its day from 00:00 (Berlin)
  Description(4, 2, 1);
  const Bytes newest = Block(12, 0x0F, kNone, {1, 2, 3, 4});  // block 1: 14.11. 11:00 .. 11:45
  Bytes old = B({23, 11, 13, 0, 30, 0x0F});  // block 0: 12.11. 23:30 .. 13.11. 00:15
  for (int k = 0; k < 4; ++k) old += B({0}) + Le(static_cast<uint16_t>(5 + k), 2);
  ServeHead(newest);
  ServeHead(old);
  Serve(old);
  Serve(newest);
  ASSERT_EQ(d.ReadLP(dev, 0, Bound(), false), 1) << LastError();
  const std::vector<std::pair<int, int>> want = {{61, -1}, {62, -1}, {63, -1}, {64, 18}, {64, 0}, {64, 0}, {64, 18}};
  EXPECT_EQ(Reads(), want);
  const auto v = Published(645000);
  ASSERT_EQ(v.size(), 6u);
  for (const auto& [t, value] : v) EXPECT_GE(t, Utc(2023, 11, 12, 23, 0));
}

// A walk that failed moves no pointer: the next session reads those blocks
// again.
TEST_F(BrumoProfile, AFailedWalkLeavesThePointer) {
  Description(4, 2, 1);
  ServeHead(Block(12, 0x0F, kNone, {1, 2, 3, 4}));
  ServeHead(Block(11, 0x0F, kNone, {5, 6, 7, 8}));
  d.replies.push_back(kAck + Answer(TableAnswer(B({1, 2, 3}))));  // block 0 too short
  d.replies.push_back("");
  Messages();
  EXPECT_LT(d.WalkLP(dev), 1);
  EXPECT_EQ(KeptPointer(Messages()), 0u);
  EXPECT_EQ(dev->readPtr, 0u);
}

TEST_F(BrumoProfile, AWrappedRingIsReadForwardFromTheBlockHoldingFrom) {
  Description(4, 4, 0);
  const Bytes newest = Block(12, 0x0F, kNone, {1, 2, 3, 4});  // block 0
  const Bytes older = Block(11, 0x0F, kNone, {5, 6, 7, 8});  // block 3
  ServeHead(newest);
  ServeHead(older);
  ServeHead(Block(10, 0x0F, kNone, {0, 0, 0, 0}));  // block 2, before `from`
  Serve(older);
  Serve(newest);
  ASSERT_EQ(d.ReadLP(dev, Utc(2023, 11, 14, 9, 30), Bound(), false), 1) << LastError();
  const std::vector<std::pair<int, int>> want = {{61, -1}, {62, -1}, {63, -1}, {64, 0},
                                                 {64, 54},  {64, 36},  {64, 54}, {64, 0}};
  EXPECT_EQ(Reads(), want);
}

TEST_F(BrumoProfile, IntervalStates) {
  Description(1, 1, 0);
  // ends 12:15: 12:00 still runs; 11:45 no data; 11:30 summer-time flag with
  // the 0x82 state; 11:15 with attribute 9.
  const int st[4] = {0x20, 0x92, 0, 0};
  Bytes block = Block(12, 0x0B, st, {1, 2, 3, 4});
  block[4] = 15;
  ServeHead(block);
  Serve(block);
  Messages();
  ASSERT_EQ(d.ReadLP(dev, 0, Bound(), false), 1) << LastError();
  const auto v = Published(645000);
  ASSERT_EQ(v.size(), 2u);
  // 11:30 with the daylight flag is 10:30 local summer time = 09:30 UTC,
  // and the 0x82 state takes one hour more.
  EXPECT_EQ(v[0].first, Utc(2023, 11, 14, 8, 30));
  EXPECT_EQ(v[1].first, Utc(2023, 11, 14, 10, 15));
  const auto m = Messages();
  EXPECT_EQ(Count(m, "NODATA"), 1);
  int attr9 = 0;
  for (auto& [type, text] : m)
    if (text.rfind("NEWOBJ=645000", 0) == 0) attr9 += text.find("TM=" + std::to_string(Utc(2023, 11, 14, 10, 15)) + " ATTR=9") != std::string::npos;
  EXPECT_EQ(attr9, 1);
}

TEST_F(BrumoProfile, AnEmptyProfileReadsNoBlock) {
  Description(4, 0, 3);
  ASSERT_EQ(d.ReadLP(dev, 0, Bound(), false), 1);
  EXPECT_EQ(Reads().size(), 3u);
  EXPECT_TRUE(d.pubs.empty());
}

TEST_F(BrumoProfile, AnotherIntervalFormatIsRefused) {
  Description(1, 1, 0, 4);
  ServeHead(Block(12, 0x0F, kNone, {1, 2, 3, 4}));
  Serve(Block(12, 0x0F, kNone, {1, 2, 3, 4}));
  EXPECT_EQ(d.ReadLP(dev, 0, Bound(), false), -14);
  EXPECT_TRUE(d.pubs.empty());
}

TEST_F(BrumoProfile, AShortBlockFails) {
  Description(1, 1, 0);
  ServeHead(Block(12, 0x0F, kNone, {1, 2, 3, 4}));
  Serve(Block(12, 0x0F, kNone, {1, 2, 3, 4}).substr(0, 17));
  EXPECT_EQ(d.ReadLP(dev, 0, Bound(), false), -19);
  EXPECT_TRUE(d.pubs.empty());
}

TEST_F(BrumoProfile, EventLog) {
  Serve(B({0x01, 30, 8, 0, 0}) + Le(0, 2) + Le(3, 2));
  ASSERT_EQ(d.Read(dev, BrumoDriver::SVC_READ, 71), 1);
  EXPECT_EQ(p->eventEntry, 14u);
  auto entry = [](int number, int code) {
    return B({23, 11, 14, 10, 20, 30}) + Le(number, 2) + Le(0, 2) + Le(0, 2) + Le(code, 2);
  };
  Serve(B({0}) + Le(3, 2) + Le(2, 2) + Le(3, 4) + Le(0, 2) + entry(7, 0x0802) + entry(8, 300) + entry(9, 0xF000));
  Messages();
  ASSERT_EQ(d.Read(dev, BrumoDriver::SVC_READ, 76), 1) << LastError();
  std::vector<std::string> logs;
  for (const std::string& l : tst::KernelLines(d))
    if (l.rfind("DEVLOGS=", 0) == 0) logs.push_back(l);
  const std::string tm = std::to_string(Utc(2023, 11, 14, 9, 20, 30));
  ASSERT_EQ(logs.size(), 3u);
  EXPECT_EQ(logs[0], "DEVLOGS=1 LEV=1 CODE=2050 TM=" + tm + " TEXT=\"00007  Крышка счётчика снята\"");
  EXPECT_EQ(logs[1], "DEVLOGS=1 LEV=2 CODE=300 TM=" + tm + " TEXT=\"00008  Событие 300\"");
  EXPECT_EQ(logs[2], "DEVLOGS=1 LEV=2 CODE=0 TM=" + tm + " TEXT=\"00009  No Event\"");
  EXPECT_NE(d.Find(769999), nullptr);
}

TEST_F(BrumoProfile, KernelCommandsAndQueue) {
  char job[] = "JOB=1700000000,230001", zero[] = "JOB=0,5", std[] = "JOB=1700000000,502", write[] = "WRITE=1.5,7",
       synch[] = "SYNCH=1", junk[] = "HELLO";
  EXPECT_EQ(d.DevString(dev, zero), 1);
  EXPECT_EQ(p->jobMode, 1);
  EXPECT_EQ(p->jobs.Count(), 0u);
  EXPECT_EQ(d.DevString(dev, job), 1);
  EXPECT_EQ(d.DevString(dev, job), 1);
  EXPECT_EQ(d.DevString(dev, std), 1);
  EXPECT_EQ(p->jobs.Count(), 1u);
  EXPECT_EQ(d.DevString(dev, write), 0);
  EXPECT_EQ(d.DevString(dev, junk), 0);
  p->AUTOSYNCH = 2;
  EXPECT_EQ(d.DevString(dev, synch), 1);
  EXPECT_EQ(p->AUTOSYNCH, 0);
  EXPECT_NE(p->synch, 0);
}

// A profile job of time 1 (a current value) reads the newest block, the
// one holding now: not the whole look-back from 1970 moved to MAXDAYS.
TEST_F(BrumoProfile, AProfileJobOfNowReadsTheNewestBlock) {
  p->jobMode = 1;
  ASSERT_EQ(d.QueAdd(dev, 645000, 1), 1);
  Description(4, 4, 1);
  ServeHead(Block(12, 0x0F, kNone, {1, 2, 3, 4}));
  Serve(Block(12, 0x0F, kNone, {1, 2, 3, 4}));  // block 1: 11:00 .. 11:45, before now
  Messages();
  EXPECT_EQ(d.Reads(dev), 1) << LastError();
  const std::vector<std::pair<int, int>> want = {{61, -1}, {62, -1}, {63, -1}, {64, 18}, {64, 18}};
  EXPECT_EQ(Reads(), want);
  for (const auto& [type, text] : Messages()) EXPECT_EQ(text.find("1970"), std::string::npos) << text;
  EXPECT_EQ(Published(645000).size(), 4u);
}

TEST_F(BrumoProfile, JobsAreServedByTable) {
  p->jobMode = 1;
  ASSERT_EQ(d.QueAdd(dev, 230001, 5), 1);
  ASSERT_EQ(d.QueAdd(dev, 645000, Utc(2023, 11, 14, 9, 0)), 1);
  ASSERT_EQ(d.QueAdd(dev, 769999, 5), 1);
  Serve(B({0}));  // table 23 of no registers
  Serve(Le(0, 4) + Le(0, 2) + B({0}) + Le(0, 2) + Le(0, 2) + B({0, 15}));  // an empty profile
  Serve(B({2}));
  Serve(Bytes(13, '\0'));
  Serve(B({0, 0, 0, 0, 0}) + Le(0, 2) + Le(0, 2));
  Serve(B({0}) + Le(0, 2) + Le(0, 2) + Le(0, 4) + Le(0, 2));
  EXPECT_EQ(d.Reads(dev), 1) << LastError();
  const std::vector<std::pair<int, int>> want = {{23, -1}, {61, -1}, {62, -1}, {63, -1}, {71, -1}, {76, -1}};
  EXPECT_EQ(Reads(), want);
  EXPECT_EQ(p->jobMode, 0);
  EXPECT_EQ(p->jobs.Count(), 0u);
}

// A job whose table the meter refuses in every pass is work left undone:
// the session fails with -12 however its other jobs went, and says how many
// jobs were left.
TEST_F(BrumoProfile, AJobLeftUndoneFailsTheSessionWithMinus12) {
  p->jobMode = 1;
  ASSERT_EQ(d.QueAdd(dev, 230001, 5), 1);
  ASSERT_EQ(d.QueAdd(dev, 280001, 5), 1);
  Serve(B({0}));  // table 23 of no registers
  for (int pass = 0; pass < 3; ++pass) {
    d.replies.push_back(kAck + Answer(B({0x02})));  // table 28: service not supported
    d.replies.push_back("");
  }
  EXPECT_EQ(d.Reads(dev), -12) << LastError();
  const std::vector<std::pair<int, int>> want = {{23, -1}, {28, -1}, {28, -1}, {28, -1}};
  EXPECT_EQ(Reads(), want);
  EXPECT_EQ(dev->endCode, -12);
  EXPECT_EQ(p->jobs.Count(), 0u);
}

class BrumoClock : public BrumoMem {
 protected:
  // Meter 70 s ahead, at second 30 of its minute.
  void SetUp() override {
    BrumoMem::SetUp();
    clock.SetWall(Utc(2023, 11, 14, 10, 58, 20));
    p->clockKnown = 1;
    p->clockOffset = 70;
    p->synch = 1;
  }
  Bytes Written() const {
    for (const Bytes& w : d.writes)
      if (w.size() > 8 && static_cast<unsigned char>(w[6]) == 0x40) return w.substr(11, 14);
    return "";
  }
  std::string Report() {
    for (auto& [type, text] : Messages())
      if (text.rfind("*** КОРРЕКТИРОВКА ВРЕМЕНИ: ", 0) == 0) return text.substr(strlen("*** КОРРЕКТИРОВКА ВРЕМЕНИ: "));
    return "";
  }
};

TEST_F(BrumoClock, PartialCorrectionStaysInTheMinute) {
  p->AUTOSYNCH = 2;
  d.replies = {kAck + Answer(B({0})), ""};
  d.CorrectClock(dev);
  // the meter is set back 29 s: 10:59:01 (UTC zone pinned)
  EXPECT_EQ(Hex(Written()), Hex(B({0x0A, 0, 1, 1, 0, 0, 0, 10, 59, 1, 0, 0, 0, 0})));
  EXPECT_EQ(Report(), "[1] 29 секунд");
  EXPECT_EQ(p->clockKnown, 0u);
  EXPECT_EQ(p->synch, 0);
  // The load profile read after it counts on the meter's new time.
  EXPECT_EQ(p->clockOffset, 41);
}

TEST_F(BrumoClock, OneShotModeRefusesWhatCrossesTheMinute) {
  p->AUTOSYNCH = 1;
  d.CorrectClock(dev);
  EXPECT_TRUE(d.writes.empty());
  EXPECT_EQ(Report(), "[1] ОТКАЗ: невозможно провести однократную корректировку");
}

TEST_F(BrumoClock, SynchSetsDateAndTime) {
  char synch[] = "SYNCH=1";
  ASSERT_EQ(d.DevString(dev, synch), 1);
  d.replies = {kAck + Answer(B({0})), ""};
  Messages();
  d.CorrectClock(dev);
  EXPECT_EQ(Hex(Written()), Hex(B({0x0A, 0, 1, 3, 23, 11, 14, 10, 58, 20, 0, 0, 0, 0})));
  bool alarm = false;
  for (const std::string& l : tst::KernelLines(d))
    alarm |= l == "ALARM=0 LEV=1 TXT=\"ELS0000123456: Выполнена Корректировка времени (70 секунд)\"";
  EXPECT_TRUE(alarm);
  EXPECT_EQ(p->clockOffset, 0);
}

TEST_F(BrumoClock, UnknownClockAndRefusedWrite) {
  p->clockKnown = 0;
  p->AUTOSYNCH = 2;
  d.CorrectClock(dev);
  EXPECT_EQ(Report(), "[-14] It's impossible to synchronize because the time is not known");
  p->clockKnown = 1;
  p->AUTOSYNCH = 0;
  d.replies = {kAck + Answer(B({0x03})), ""};
  d.CorrectClock(dev);
  bool alarm = false;
  for (const std::string& l : tst::KernelLines(d))
    alarm |= l == "ALARM=0 LEV=1 TXT=\"ELS0000123456: Корректировка времени не выполнена, ошибка (-18)\"";
  EXPECT_TRUE(alarm);
  EXPECT_EQ(p->clockOffset, 70);  // refused: the meter's clock as it was
}

}  // namespace
}  // namespace brumo_test

namespace brumo_test {
namespace {

TEST_F(BrumoMem, APortThatDoesNotConnectEndsTheSessionWithoutTermination) {
  d.portState = PORT_CLOSED;
  dev->req = REQ_CUR;
  int r = 0;
  Messages();
  ASSERT_TRUE(d.Session(dev, &r));
  EXPECT_EQ(r, -21);
  EXPECT_TRUE(d.writes.empty());
  EXPECT_EQ(dev->req, 0);
  EXPECT_EQ(Count(Messages(), "ERR=-21"), 1);
}

}  // namespace
}  // namespace brumo_test
