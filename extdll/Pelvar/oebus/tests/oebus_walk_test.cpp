// The event and intervention walks of an OE bus corrector as the kernel's
// sessions run them: each session a new driver instance that knows only what
// the kernel keeps for the device (the read pointer, and per archive where
// its walk got to: "READPTR=... POS=", handed back as "WALK=... POS="). The
// corrector's archives fill on its clock while it is read; each block takes
// a share of the step's bound (one request of the docs' row), so that the
// bound cuts a session after a few blocks.
#include <algorithm>
#include <map>
#include <memory>
#include <set>

#include "OEBusFixture.h"
#include "session/Steps.h"
#include "tests/KeptPositions.h"
#include "tests/MemoryLine.h"

namespace {

using namespace oebt;

constexpr uint32_t kH = 3600;
constexpr uint32_t kDay = 86400;
constexpr uint32_t kNow = 1425990600;  // 2015-03-10 12:30 UTC

uint32_t Le32At(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(s.at(at + i))) << (8 * i);
  return v;
}
// A device time back to the computer's (minutes since 2000, seconds).
uint32_t FromDevTime(uint32_t v) { return kEpoch + (v >> 8) * 60 + (v & 0xFF); }

class OEBusWalks : public ::testing::Test {
 protected:
  void SetUp() override {
    Kernel().ReduceSecond.store(&Reduce);
    dayHour = 0;
  }
  // What the corrector holds: an event every 2 hours (at half past) and an
  // intervention every 3 hours (on the hour) from 20 days back, each once
  // its moment has passed.
  static std::vector<uint32_t> Times(int kind, uint32_t from, uint32_t to) {
    const uint32_t every = kind == 7 ? 2 * kH : 3 * kH;
    const uint32_t origin = kNow - 20 * kDay + (kind == 7 ? 0 : 1800);
    std::vector<uint32_t> out;
    for (uint32_t t = origin; t <= to; t += every)
      if (t >= from) out.push_back(t);
    return out;
  }
  struct Session {
    int result = 0;
    std::vector<std::pair<int, uint32_t>> windows;  // {first-block code, start}
    std::vector<std::string> requests;
    std::vector<std::pair<uint32_t, std::string>> messages;
    bool requestAfterBound = false;
  };
  // One session of the event (7001) and intervention (6001) jobs from
  // `from`; `taken` false: killed before its values were taken.
  // `req` not 0: a session without kernel jobs, its own jobs queued for
  // those request bits as the session's start queues them.
  Session Run(uint32_t from, bool taken = true, uint16_t req = 0) {
    Session s;
    auto drv = std::make_unique<MemoryLine<PelvarDriver>>();
    _devdef* dv = drv->OneDevice(("SERNUMB=OEVP_001234 REVERS=0 RESP=7000 PATH=" + folder.path() + "/").c_str());
    PelvarPlc* pl = PelvarDriver::Plc(dv);
    pl->type = 28;
    strcpy(pl->serial, pl->SERNUMB);
    dv->readPtr = from;
    dv->walk = walk;
    dv->walkHanded = true;
    if (req) {
      dv->req = req;
      drv->CorrectorJobs(dv);
    } else {
      for (const std::string& job : jobs) {
        std::string text = job;
        EXPECT_EQ(drv->DevString(dv, text.data()), 1);
      }
    }
    const uint64_t row = drv->OEBusRequestMs();
    // The chain under way: its records left to send.
    std::vector<uint32_t> left;
    int kind = 0;
    drv->answer = [&, row](const std::string& w) {
      if (drv->LineLeft() == 0) s.requestAfterBound = true;
      s.requests.push_back(w);
      const int code = static_cast<unsigned char>(w.at(5));
      if (code < 11 || code > 14) {
        // The value archives: "В заданном интервале нет данных"
        clock.Advance(1000);
        return Answer(0x05, B({0, 0}));
      }
      if ((code == 12 || code == 14) && badContinuations > 0) {
        // A continuation whose check sum came spoiled.
        --badContinuations;
        clock.Advance(static_cast<uint32_t>(row / 8 + 1));
        std::string bad = Answer(code, Block(1, {}));
        bad.back() = static_cast<char>(bad.back() ^ 0x5A);
        return bad;
      }
      if (code == 11 || code == 13) {
        kind = code == 11 ? 7 : 6;
        const uint32_t start = FromDevTime(Le32At(w, 6)), end = FromDevTime(Le32At(w, 10));
        s.windows.emplace_back(code, start);
        left = Times(kind, start, std::min(end, static_cast<uint32_t>(ts::Now())));
      }
      if (silentArchive && (code == 11 || code == 13)) {
        // "В заданном интервале нет данных"
        clock.Advance(1000);
        return Answer(0x05, B({0, 0}));
      }
      std::vector<std::string> recs;
      for (int i = 0; i < 5 && !left.empty(); ++i) {
        const uint32_t t = left.front();
        left.erase(left.begin());
        recs.push_back(kind == 7 ? EventRecord(t, 0, 0, 0, 0) : Intervention(t, 24, B({1, 0, 0, 0}), B({2, 0, 0, 0})));
      }
      // Each block takes an eighth of the step's bound and a little more:
      // the eighth comes once the bound passed and is not read.
      clock.Advance(static_cast<uint32_t>(row / 8 + 1));
      return Answer(code, Block(left.empty() ? 0 : 1, recs));
    };
    s.result = drv->StoredValues(dv, 1);
    s.messages = tst::Drain(*drv);
    if (taken) {
      tst::KeepPositions(s.messages, 1, &walk);
      // The windows set aside, as the kernel keeps the lines that say them.
      for (const auto& [type, text] : s.messages) {
        if (type != MSG_KERNEL || text.rfind("READPTR=1 ", 0) != 0) continue;
        std::string line = text;
        KeyPar pairs[8];
        WalkState w;
        if (Syntax(line.data(), pairs, 8) >= 2 && ReadWalkState(pairs, &w) && w.hasAside) walk.aside = w.aside;
      }
    }
    return s;
  }

  tk::TzPin tz{"UTC"};
  ts::FakeClock clock{kNow};
  ts::ScopedClock scoped{&clock};
  tst::SessionKernel kernel;
  tk::TempDir folder;
  WalkState walk;
  bool silentArchive = false;  // the corrector has no record in any window asked
  int badContinuations = 0;  // continuations still to answer with a bad check sum
  std::vector<std::string> jobs{"JOB=1,6001", "JOB=1,7001"};  // the kernel's jobs
};

// Three sessions from four days back: each archive goes on where the last
// session left it (the newest record it filed), no request goes out after
// the step's bound, the sessions the bound cut end -12 with the jobs left,
// and the third reaches the present: every event and intervention is
// filed, and each day carries its marker.
TEST_F(OEBusWalks, EventsAndInterventionsGoOnWhereTheLastSessionLeftThemAndReachNow) {
  const uint32_t from = kNow - 4 * kDay;
  std::map<int, std::set<uint32_t>> got;  // kind -> record times filed
  std::set<uint32_t> marks6, marks7;
  std::vector<int> results;
  std::map<int, uint32_t> last;  // kind -> newest record filed so far
  for (int session = 1; session <= 3; ++session) {
    SCOPED_TRACE(session);
    const WalkState handed = walk;
    const Session s = Run(from);
    results.push_back(s.result);
    EXPECT_FALSE(s.requestAfterBound);
    // Each archive's first window starts where the kernel keeps its walk (a
    // chain cut short: at the newest record it filed, read again), or at the
    // read pointer; nothing before it is left unfiled (checked at the end).
    std::set<int> seen;
    for (const auto& [code, start] : s.windows) {
      const int kind = code == 11 ? 7 : 6;
      if (!seen.insert(kind).second) continue;
      const uint32_t kept = WalkPosOf(handed.pos, static_cast<uint32_t>(kind));
      EXPECT_EQ(start, std::max(kept, from)) << code;
      if (last.count(kind)) {
        EXPECT_GE(start, last[kind]) << code;
      }
    }
    for (auto& [type, text] : s.messages) {
      if (type != MSG_KERNEL) continue;
      const size_t at = text.find(" TM=");
      if (at == std::string::npos) continue;
      const uint32_t t = static_cast<uint32_t>(std::stoul(text.substr(at + 4)));
      if (text.rfind("NEWOBJ=7000 ", 0) == 0) marks7.insert(t);
      if (text.rfind("NEWOBJ=6000 ", 0) == 0) marks6.insert(t);
    }
    for (auto& [type, text] : s.messages) {
      if (type != MSG_KERNEL || text.rfind("NEWOBJ=1004 ", 0) != 0) continue;
      const size_t at = text.find(" TM=");
      const uint32_t t = static_cast<uint32_t>(std::stoul(text.substr(at + 4)));
      // Events fall at half past, interventions on the hour.
      got[t % kH == 0 ? 6 : 7].insert(t);
    }
    for (const int k : {6, 7})
      if (!got[k].empty()) last[k] = *got[k].rbegin();
  }
  EXPECT_EQ(results[0], steps::kBoundReached);
  EXPECT_EQ(results[1], steps::kBoundReached);
  EXPECT_GT(results[2], 0);
  const uint32_t end = static_cast<uint32_t>(ts::Now());
  for (const int k : {6, 7}) {
    SCOPED_TRACE(k);
    const std::vector<uint32_t> all = Times(k, from, end);
    for (uint32_t t : all) EXPECT_TRUE(got[k].count(t)) << "never filed: " << t;
    EXPECT_GE(WalkPosOf(walk.pos, static_cast<uint32_t>(k)), all.back());
  }
  // A marker on every day from the read pointer's.
  const auto marked = [](const std::set<uint32_t>& marks, uint32_t day) {
    return std::any_of(marks.begin(), marks.end(), [&](uint32_t m) { return m - m % kDay == day; });
  };
  for (uint32_t day = from - from % kDay; day < end; day += kDay) {
    EXPECT_TRUE(marked(marks7, day)) << day;
    EXPECT_TRUE(marked(marks6, day)) << day;
  }

  // A walk that reached the present goes on from there: a corrector with
  // nothing new since ("no data in the interval") ends the session well.
  silentArchive = true;
  const WalkState reached = walk;
  const Session quiet = Run(from);
  EXPECT_GT(quiet.result, 0);
  ASSERT_EQ(quiet.windows.size(), 2u);
  for (const auto& [code, start] : quiet.windows) EXPECT_EQ(start, WalkPosOf(reached.pos, code == 11 ? 7u : 6u));
  // Without a walk kept, the same answer is the failure it always was.
  walk = {};
  EXPECT_EQ(Run(from).result, -18);
}

// A session killed before its values were taken keeps nothing: the next
// one asks the same windows again.
TEST_F(OEBusWalks, ASessionKilledBeforeItsValuesWereTakenLeavesThePositionsAsTheyWere) {
  const uint32_t from = kNow - 10 * kDay;
  Run(from);
  const WalkState before = walk;
  ASSERT_FALSE(before.pos.empty());
  const Session killed = Run(from, false);
  EXPECT_EQ(walk, before);
  const Session again = Run(from);
  ASSERT_FALSE(killed.windows.empty());
  ASSERT_FALSE(again.windows.empty());
  EXPECT_EQ(again.windows.front(), killed.windows.front());
}

// A step cut by its bound sends no request after it and ends -12 saying
// which jobs are left, whatever its last read gave.
TEST_F(OEBusWalks, AStepCutByItsBoundEndsMinus12WithNoRequestAfterIt) {
  const Session s = Run(kNow - 60 * kDay);
  EXPECT_EQ(s.result, steps::kBoundReached);
  EXPECT_FALSE(s.requestAfterBound);
  // Eight blocks fit (the eighth's answer came too late); none more asked.
  EXPECT_EQ(s.requests.size(), 8u);
  bool said = false;
  for (auto& [type, text] : s.messages) said |= text.find("bound reached, 2 jobs from") != std::string::npos;
  EXPECT_TRUE(said);
}

// The corrector's clock set back (or the computer's): positions kept after
// its time hold no walk. Each archive is asked from the start of the
// current day, and the events and interventions since are filed; the
// positions moved back with the walks, so a later session goes on from
// where the first left each archive.
TEST_F(OEBusWalks, PositionsKeptAfterTheClockHoldNoWalk) {
  const uint32_t from = kNow - kDay;
  for (const uint32_t archive : {6u, 7u}) MoveWalkPos(&walk.pos, archive, kNow + 5 * kDay);
  for (int session = 1; session <= 2; ++session) {
    SCOPED_TRACE(session);
    const uint32_t now = static_cast<uint32_t>(ts::Now());
    const uint32_t day = now - now % kDay;
    const WalkState handed = walk;
    const Session s = Run(from);
    EXPECT_GT(s.result, 0);
    ASSERT_EQ(s.windows.size(), 2u);
    for (const auto& [code, start] : s.windows)
      EXPECT_EQ(start, session == 1 ? day : WalkPosOf(handed.pos, code == 11 ? 7u : 6u)) << code;
    std::set<uint32_t> got;
    for (auto& [type, text] : s.messages) {
      if (type != MSG_KERNEL || text.rfind("NEWOBJ=1004 ", 0) != 0) continue;
      got.insert(static_cast<uint32_t>(std::stoul(text.substr(text.find(" TM=") + 4))));
    }
    for (const int k : {6, 7})
      for (uint32_t t : Times(k, session == 1 ? day : WalkPosOf(handed.pos, static_cast<uint32_t>(k)), now))
        EXPECT_TRUE(got.count(t)) << k << " never filed: " << t;
    clock.Advance(3 * kH * 1000);
  }
}

// The corrector's clock 10 days behind the positions kept (set back after
// they were kept): each walk starts at the start of the current day and its
// kept position moves back there ("POSBACK=", taken as the kernel takes
// it), so that sessions two days apart, each a new driver instance fed only
// by what the kernel keeps, file every event and intervention of the days
// in between: none is lost. From then on the positions move on behind the
// walks (a session the bound cut is followed by one that goes on).
TEST_F(OEBusWalks, APositionAfterTheClockMovesBackAndLosesNoRecord) {
  const uint32_t from = kNow - kDay;
  for (const uint32_t archive : {6u, 7u}) MoveWalkPos(&walk.pos, archive, kNow + 10 * kDay);
  const uint32_t day = kNow - kNow % kDay;
  std::set<uint32_t> got;
  int posBacks = 0;  // pointer lines saying POSBACK
  const auto take = [&](const Session& s) {
    EXPECT_FALSE(s.requestAfterBound);
    for (auto& [type, text] : s.messages) {
      if (type != MSG_KERNEL) continue;
      if (text.rfind("READPTR=", 0) == 0 && text.find(" POSBACK=") != std::string::npos) ++posBacks;
      if (text.rfind("NEWOBJ=1004 ", 0) != 0) continue;
      got.insert(static_cast<uint32_t>(std::stoul(text.substr(text.find(" TM=") + 4))));
    }
  };
  int last = 0;
  for (int session = 1; session <= 4; ++session) {
    SCOPED_TRACE(session);
    const Session s = Run(from);
    take(s);
    last = s.result;
    if (session == 1) {
      ASSERT_FALSE(s.windows.empty());
      for (const auto& [code, start] : s.windows) EXPECT_EQ(start, day) << code;
      EXPECT_GT(posBacks, 0);
    }
    for (const uint32_t archive : {6u, 7u})
      EXPECT_LE(WalkPosOf(walk.pos, archive), static_cast<uint32_t>(ts::Now())) << archive;
    clock.Advance(2 * kDay * 1000);
  }
  const int firstSessions = posBacks;
  for (int more = 0; more < 8 && last <= 0; ++more) {
    SCOPED_TRACE(more);
    const Session s = Run(from);
    take(s);
    last = s.result;
  }
  EXPECT_GT(last, 0);
  EXPECT_EQ(posBacks, firstSessions);
  const uint32_t end = static_cast<uint32_t>(ts::Now());
  for (const int k : {6, 7})
    for (uint32_t t : Times(k, day, end)) EXPECT_TRUE(got.count(t)) << k << " never filed: " << t;
}

// An intervention window set aside in a session that read the current
// values (the kernel's jobs of "now") gets its try in the next session even
// when that one reads only stored values (its own jobs, no current ones):
// the window is asked and read, no longer set aside, and that session ends
// well instead of -12 naming it.
TEST_F(OEBusWalks, AWindowSetAsideIsTriedByASessionOfStoredValuesOnly) {
  const uint32_t from = kNow - 30 * kH;
  // The value archives caught up: only the minute archive asks, from its
  // position, and finds nothing new.
  MoveWalkPos(&walk.pos, 3, kNow - 120);
  MoveWalkPos(&walk.pos, 4, kNow - 1800);
  MoveWalkPos(&walk.pos, 5, kNow);
  jobs = {"JOB=1,6001"};
  badContinuations = 1;
  const Session first = Run(from);
  ASSERT_EQ(walk.aside.size(), 1u);
  const WalkDay aside = walk.aside.front();
  EXPECT_EQ(aside.archive, 6u);
  EXPECT_EQ(first.result, steps::kBoundReached);
  bool named = false;
  for (auto& [type, text] : first.messages) named |= text.find("1 days set aside: archive 6") != std::string::npos;
  EXPECT_TRUE(named);

  clock.Advance(kH * 1000);
  const Session second = Run(from, true, REQ_ARC);
  EXPECT_FALSE(second.requestAfterBound);
  const bool asked = std::any_of(second.windows.begin(), second.windows.end(),
                                 [&](const std::pair<int, uint32_t>& w) { return w.first == 13 && w.second == aside.day; });
  EXPECT_TRUE(asked);
  EXPECT_TRUE(walk.aside.empty());
  EXPECT_GT(second.result, 0);
}

}  // namespace
