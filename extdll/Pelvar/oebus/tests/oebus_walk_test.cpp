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
    _devdef* dv =
        drv->OneDevice(("SERNUMB=OEVP_001234 REVERS=0 RESP=7000 " + settings + "PATH=" + folder.path() + "/").c_str());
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
        // The value archives hold nothing: the corrector's "no data" answer.
        clock.Advance(1000);
        return Answer(noData, B({0, 0}));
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
      if (code == 13 && s.windows.back().second == spoiledWindow) {
        // The window's answer comes spoiled every time.
        clock.Advance(static_cast<uint32_t>(row / 8 + 1));
        std::string bad = Answer(code, Block(0, {}));
        bad.back() = static_cast<char>(bad.back() ^ 0x5A);
        return bad;
      }
      if (silentArchive && (code == 11 || code == 13)) {
        // The corrector's "no data" answer.
        clock.Advance(1000);
        return Answer(noData, B({0, 0}));
      }
      if ((code == 12 || code == 14) && endByNoData && left.empty()) {
        // The chain's last block announced more: "no data" follows.
        clock.Advance(1000);
        return Answer(noData, B({0, 0}));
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
      return Answer(code, Block(left.empty() && (!endByNoData || recs.empty()) ? 0 : 1, recs));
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
  // The corrector's answer to a window without records: 0x05 "В заданном
  // интервале нет данных" (0x07, 0x09, 0x0B, 0x0D the same text), 0xE4
  // "Архив пуст на заданном интервале".
  int noData = 0x05;
  int badContinuations = 0;  // continuations still to answer with a bad check sum
  // A chain's last block of records announces one more, which the
  // corrector answers with "no data" (noData): the window holds no more.
  bool endByNoData = false;
  std::vector<std::string> jobs{"JOB=1,6001", "JOB=1,7001"};  // the kernel's jobs
  std::string settings;  // more of the device's settings ("KEY=value ")
  uint32_t spoiledWindow = 1;  // an intervention window whose answer is always spoiled
};

// Three sessions from four days back: each archive goes on where the last
// session left it (the newest record it filed), no request goes out after
// the step's bound, the sessions the bound cut end -12 with the jobs left,
// and the third reaches the present: every event and intervention is
// filed, once (only the newest record of a cut chain is read again), and
// each day carries its marker. The same whether a chain's last block says
// it is the last, or announces one more that the corrector answers with
// "no data": no record follows, the window is read and the walk moves past.
TEST_F(OEBusWalks, EventsAndInterventionsGoOnWhereTheLastSessionLeftThemAndReachNow) {
  for (const bool byNoData : {false, true}) {
    SCOPED_TRACE(byNoData ? "chains ended by a \"no data\" continuation" : "chains ended by their last block");
    walk = {};
    silentArchive = false;
    endByNoData = byNoData;
    clock.SetWall(kNow);
    const uint32_t from = kNow - 4 * kDay;
    std::map<int, std::map<uint32_t, int>> got;  // kind -> record time -> times filed
    std::set<uint32_t> marks6, marks7;
    std::vector<int> results;
    std::map<int, uint32_t> last;  // kind -> newest record filed so far
    bool endedByNoData = false;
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
        if (text.find("больше записей нет") != std::string::npos) endedByNoData = true;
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
        // Events fall at half past, interventions on the hour; a record filed
        // again is only the newest one an earlier session filed.
        const int kind = t % kH == 0 ? 6 : 7;
        if (++got[kind][t] > 1) {
          EXPECT_EQ(t, last[kind]) << "filed twice: " << t;
        }
      }
      for (const int k : {6, 7})
        if (!got[k].empty()) last[k] = got[k].rbegin()->first;
    }
    EXPECT_EQ(endedByNoData, byNoData);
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
    // Without a walk kept the same answer says the same: the windows from the
    // read pointer hold nothing, are read, and each walk moves past them.
    walk = {};
    const Session fresh = Run(from);
    EXPECT_GT(fresh.result, 0);
    ASSERT_EQ(fresh.windows.size(), 2u);
    for (const auto& [code, start] : fresh.windows) EXPECT_EQ(start, from) << code;
    for (const uint32_t archive : {6u, 7u}) EXPECT_GT(WalkPosOf(walk.pos, archive), from) << archive;
  }
}

// Walks whose kept positions lie before the look-back (MAXDAYS=2) start at
// its start, where the corrector holds no record and says so ("no data in
// the interval", "archive empty"): that is an answer, not a failure to ask
// again until the line counts as poor. Each archive's first block is asked
// once, the session ends well, and each walk's position moves past the
// window, so that the next session (a new driver instance fed only by what
// the kernel keeps) goes on from there: no session is held. Every archive
// kind, by the kernel's jobs (dated from before the look-back) and by the
// corrector's own, with each of the corrector's "no data" codes.
TEST_F(OEBusWalks, AKeptPositionBeforeTheLookBackHoldsNoWalk) {
  struct Row {
    bool own;  // the corrector's own jobs (no kernel jobs)
    int code;
  };
  const Row rows[] = {{false, 0x05}, {false, 0x07}, {false, 0x09}, {false, 0x0B}, {false, 0x0D}, {false, 0xE4},
                      {true, 0x05},  {true, 0x07},  {true, 0xE4}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.own) + " " + std::to_string(row.code));
    noData = row.code;
    silentArchive = true;
    settings = "MAXDAYS=2 ";
    const uint32_t old = static_cast<uint32_t>(ts::Now()) - 10 * kDay;
    walk = {};
    for (uint32_t archive = 3; archive <= 7; ++archive) MoveWalkPos(&walk.pos, archive, old);
    jobs = {"JOB=" + std::to_string(old) + ",3001", "JOB=" + std::to_string(old) + ",4001",
            "JOB=" + std::to_string(old) + ",5001", "JOB=1,6001", "JOB=1,7001"};
    const std::vector<int> firsts = row.own ? std::vector<int>{5, 7, 9} : std::vector<int>{5, 7, 9, 11, 13};
    for (int session = 1; session <= 2; ++session) {
      SCOPED_TRACE(session);
      const uint32_t lookBack = static_cast<uint32_t>(ts::Now()) - 2 * kDay;
      const WalkState handed = walk;
      const Session s = Run(old, true, row.own ? REQ_ARC : 0);
      EXPECT_GT(s.result, 0);
      EXPECT_FALSE(s.requestAfterBound);
      for (const int first : firsts) {
        SCOPED_TRACE(first);
        const uint32_t archive = first == 5 ? 5 : first == 7 ? 4 : first == 9 ? 3 : first == 11 ? 7 : 6;
        std::vector<uint32_t> starts;
        for (const std::string& w : s.requests)
          if (static_cast<unsigned char>(w.at(5)) == first) starts.push_back(FromDevTime(Le32At(w, 6)));
        // (The daily and hourly archives caught up in the first session:
        // their period runs, no job of their own is due.)
        if (session == 2 && row.own && (first == 5 || first == 7) && starts.empty()) continue;
        ASSERT_EQ(starts.size(), 1u);
        EXPECT_GE(starts[0], lookBack);
        // The corrector's own jobs and the events and interventions go on
        // where the last session left their walk.
        if (session == 2 && (row.own || first >= 11)) {
          EXPECT_EQ(starts[0], WalkPosOf(handed.pos, archive));
        }
        EXPECT_GT(WalkPosOf(walk.pos, archive), lookBack);
      }
    }
  }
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

// A window set aside, then a session of the kernel's jobs naming only
// another archive (the hourly values): it does not try the window (no job
// asks it), nor does it end -12 naming it; the next session of
// the interventions tries it.
TEST_F(OEBusWalks, ASessionOfOtherArchivesLeavesAWindowSetAsideForItsOwn) {
  const uint32_t from = kNow - 30 * kH;
  MoveWalkPos(&walk.pos, 3, kNow - 120);
  MoveWalkPos(&walk.pos, 4, kNow - 1800);
  MoveWalkPos(&walk.pos, 5, kNow);
  jobs = {"JOB=1,6001"};
  badContinuations = 1;
  Run(from);
  ASSERT_EQ(walk.aside.size(), 1u);
  const WalkDay aside = walk.aside.front();
  clock.Advance(kH * 1000);
  jobs = {"JOB=" + std::to_string(kNow - 2 * kH) + ",4001"};
  const Session other = Run(from);
  EXPECT_TRUE(std::none_of(other.windows.begin(), other.windows.end(),
                           [](const std::pair<int, uint32_t>& w) { return w.first == 13; }));
  // (The corrector holds no hourly value there: -18, its own failure.)
  EXPECT_NE(other.result, steps::kBoundReached);
  for (auto& [type, text] : other.messages) EXPECT_EQ(text.find("days set aside"), std::string::npos) << text;
  ASSERT_EQ(walk.aside.size(), 1u);
  EXPECT_EQ(walk.aside.front().tries, aside.tries);
  jobs = {"JOB=1,6001"};
  const Session own = Run(from);
  EXPECT_TRUE(std::any_of(own.windows.begin(), own.windows.end(), [&](const std::pair<int, uint32_t>& w) {
    return w.first == 13 && w.second == aside.day;
  }));
  EXPECT_TRUE(walk.aside.empty());
}

// An intervention window set aside whose continuation comes spoiled every
// time: sessions of stored values only each give it its one try, say it,
// and end -12 naming it, until its tries are spent; then it is given up
// (said with its span), no longer asked, and the sessions end well. A
// window set aside that the look-back passed meanwhile is given up unasked.
TEST_F(OEBusWalks, AWindowSetAsideThatKeepsFailingIsGivenUpBySessionsOfStoredValues) {
  const uint32_t from = kNow - 30 * kH;
  MoveWalkPos(&walk.pos, 3, kNow - 120);
  MoveWalkPos(&walk.pos, 4, kNow - 1800);
  MoveWalkPos(&walk.pos, 5, kNow);
  jobs = {"JOB=1,6001"};
  badContinuations = 1;
  const Session first = Run(from);
  ASSERT_EQ(walk.aside.size(), 1u);
  const WalkDay aside = walk.aside.front();
  EXPECT_EQ(first.result, steps::kBoundReached);
  badContinuations = 0;
  spoiledWindow = aside.day;
  const auto count = [](const Session& s, const std::string& text) {
    int n = 0;
    for (auto& [type, line] : s.messages) n += line.find(text) != std::string::npos;
    return n;
  };
  int tries = 0, given = 0;
  for (int session = 0; session < 5; ++session) {
    SCOPED_TRACE(session);
    clock.Advance(kH * 1000);
    const Session s = Run(from, true, REQ_ARC);
    EXPECT_FALSE(s.requestAfterBound);
    const bool asked = std::any_of(s.windows.begin(), s.windows.end(), [&](const std::pair<int, uint32_t>& w) {
      return w.first == 13 && w.second == aside.day;
    });
    tries += asked;
    given += count(s, "не прочитаны и пропущены");
    if (walk.aside.empty()) {
      // Its last try (or none after it): the session ends well.
      EXPECT_GT(s.result, 0) << session;
      EXPECT_EQ(count(s, "days set aside"), 0);
    } else {
      EXPECT_TRUE(asked);
      EXPECT_EQ(s.result, steps::kBoundReached);
      EXPECT_GE(count(s, "1 days set aside: archive 6"), 1);
    }
  }
  // The session that set it aside was its first.
  EXPECT_EQ(tries, static_cast<int>(walk_aside::kSessions) - 1);
  EXPECT_EQ(given, 1);
  EXPECT_TRUE(walk.aside.empty());

  // Set aside again, then the look-back passes it before the next session.
  walk.aside = {aside};
  settings = "MAXDAYS=1 ";
  clock.SetWall(aside.day + 3 * kDay);
  // The minute and hourly archives' positions stay where they were, before
  // the look-back now: their walks start at its start, where the corrector
  // has nothing ("no data"), read; each asked once, none held.
  const uint32_t lookBack = aside.day + 2 * kDay;
  spoiledWindow = 1;
  const Session late = Run(from, true, REQ_ARC);
  EXPECT_TRUE(std::none_of(late.windows.begin(), late.windows.end(), [&](const std::pair<int, uint32_t>& w) {
    return w.first == 13 && w.second == aside.day;
  }));
  EXPECT_TRUE(walk.aside.empty());
  EXPECT_GT(late.result, 0);
  for (const int code : {7, 9}) {
    const auto asked = std::count_if(late.requests.begin(), late.requests.end(),
                                     [&](const std::string& w) { return static_cast<unsigned char>(w.at(5)) == code; });
    EXPECT_EQ(asked, 1) << code;
  }
  for (const uint32_t archive : {3u, 4u}) EXPECT_GT(WalkPosOf(walk.pos, archive), lookBack) << archive;
}

}  // namespace
