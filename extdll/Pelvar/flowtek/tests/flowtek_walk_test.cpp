// The archive walks as the kernel's sessions run them: each session a new
// driver instance that knows only what the kernel keeps for the device (the
// read pointer, and per archive where its walk got to: "READPTR=... POS=",
// handed back as "WALK=... POS="). The computer's archives fill on its clock
// while it is read; each answer takes a share of the step's bound, so that
// the bound cuts a session after a few windows.
#include <algorithm>
#include <ctime>
#include <map>
#include <memory>
#include <set>

#include "FlowtekFixture.h"
#include "tests/KeptPositions.h"

namespace {

using namespace flt;

constexpr uint32_t kH = 3600;
constexpr uint32_t kDay = 86400;

// A request's window start by its code (six date bytes, or fewer for the
// hourly and daily archives), on the UTC clock of these tests.
uint32_t WindowStart(int code, const std::string& data) {
  const auto b = [&](size_t i) { return static_cast<int>(static_cast<unsigned char>(data.at(i))); };
  struct tm f {};
  f.tm_mon = b(1) - 1;
  f.tm_mday = b(2);
  f.tm_year = b(3) + 100;
  if (code == 0x10) {
    f.tm_mon = b(2) - 1;
    f.tm_mday = b(3);
    f.tm_year = b(4) + 100;
    f.tm_hour = b(5);
    f.tm_min = b(6);
    f.tm_sec = b(7);
  } else if (code == 0x25) {
    f.tm_hour = b(4);
  }
  return static_cast<uint32_t>(timegm(&f));
}
uint32_t WindowEnd(int code, const std::string& data) {
  // The end follows the start in the same form.
  const size_t n = code == 0x10 ? 6 : code == 0x25 ? 4 : 3;
  std::string moved = data;
  moved.erase(code == 0x10 ? 2 : 1, n);
  return WindowStart(code, moved);
}

std::string Date6(uint32_t t) {
  const time_t tt = t;
  struct tm f {};
  gmtime_r(&tt, &f);
  return Date(f.tm_year + 1900, f.tm_mon + 1, f.tm_mday, f.tm_hour, f.tm_min, f.tm_sec);
}

int Period(int code) { return code == 0x24 ? static_cast<int>(kDay) : static_cast<int>(kH); }
uint32_t Kind(int code) { return code == 0x10 ? 3 : code == 0x25 ? 4 : 5; }

class FlowtekWalks : public FlowtekMemory {
 protected:
  struct Session {
    int result = 0;
    std::vector<std::pair<int, uint32_t>> windows;  // {code, start} asked
    std::vector<bool> over;  // by window: its first period was over when asked
    std::vector<std::pair<uint32_t, std::string>> messages;
  };
  // One session from `from` with what the kernel keeps; `taken` false: the
  // session is killed before its values are taken (nothing of it is kept).
  // The hourly window starting at `silent` is never answered.
  Session Run(uint32_t from, bool taken = true, uint32_t silent = 0) {
    Session s;
    auto drv = std::make_unique<MemoryLine<PelvarDriver>>();
    _devdef* dv = drv->OneDevice("SERNUMB=FLT_000001 REVERS=0 RESP=7000");
    PelvarPlc* pl = PelvarDriver::Plc(dv);
    pl->type = 26;
    pl->flowInterval = kH;
    strcpy(pl->serial, pl->SERNUMB);
    dv->readPtr = from;
    dv->walk = walk;
    dv->walkHanded = true;
    dv->req = REQ_ARC;
    const uint64_t row = drv->FlowRequestMs(pl->TRYCONN);
    drv->answer = [&, row](const std::string& w) {
      const int code = static_cast<unsigned char>(w.at(13));
      const std::string data = w.substr(14, w.size() - 16);
      std::string ans;
      if (code == 0x10 || code == 0x24 || code == 0x25) {
        const uint32_t start = WindowStart(code, data), end = WindowEnd(code, data);
        s.windows.emplace_back(code, start);
        s.over.push_back(start + static_cast<uint32_t>(Period(code)) <= static_cast<uint32_t>(ts::Now()));
        if (code == 0x25 && start == silent) return std::string();
        // The records whose period is over on the computer's clock, at most
        // seven an answer (its length is one byte).
        std::string recs;
        int n = 0;
        const uint32_t now = static_cast<uint32_t>(ts::Now());
        for (uint32_t t = start; t < end && t + static_cast<uint32_t>(Period(code)) <= now && n < 7;
             t += static_cast<uint32_t>(Period(code)), ++n)
          recs += Record(Date6(t), static_cast<float>(t % 100000), 1, 2, static_cast<float>(Kind(code)));
        ans = Answer(code, Bytes({0, n}) + (code == 0x10 ? Bytes({0}) : "") + recs);
      }
      // Each answer takes an eighth of the step's bound and a little more:
      // the eighth comes once the bound passed and is not read.
      clock.Advance(static_cast<uint32_t>(row / 8 + 1));
      return ans;
    };
    drv->CorrectorJobs(dv);
    s.result = drv->StoredValues(dv, 1);
    s.messages = tst::Drain(*drv);
    if (taken) {
      tst::KeepPositions(s.messages, 1, &walk);
      // The days set aside, as the kernel keeps the lines that say them.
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
  WalkState walk;
};

// Three sessions of a computer with operative (hourly), hourly and daily
// archives from two days back: each archive goes on where the last session
// left it, no window is asked twice, each record is filed once and before
// the position that passes it is reported, and the third session reaches
// the present.
TEST_F(FlowtekWalks, EachArchiveGoesOnWhereTheLastSessionLeftItAndReachesNow) {
  const uint32_t from = kNow - 2 * kDay - 1800;  // 12:00
  std::map<uint32_t, std::set<uint32_t>> filed;  // MemInd -> times
  std::set<std::pair<int, uint32_t>> done;
  std::pair<int, uint32_t> cut{0, 0};
  bool hasCut = false;
  std::vector<int> results;
  for (int session = 1; session <= 3; ++session) {
    SCOPED_TRACE(session);
    const Session s = Run(from);
    results.push_back(s.result);
    // No window is asked again whose answer came and held a period that was
    // over: only the one the bound cut (its answer came too late) and one of
    // a period still running.
    for (size_t i = 0; i < s.windows.size(); ++i) {
      const auto& w = s.windows[i];
      EXPECT_FALSE(done.count(w)) << "asked again: " << w.first << " " << w.second;
      const bool cutHere = s.result == -12 && i + 1 == s.windows.size();
      if (s.over[i] && !cutHere) done.insert(w);
    }
    // Where the bound cut, the next session goes on.
    if (hasCut) {
      EXPECT_TRUE(std::find(s.windows.begin(), s.windows.end(), cut) != s.windows.end());
    }
    hasCut = s.result == -12 && !s.windows.empty();
    if (hasCut) cut = s.windows.back();
    // Values before the position that passes them.
    std::map<uint32_t, uint32_t> reported;  // archive -> position said so far
    for (auto& [type, text] : s.messages) {
      if (type != MSG_KERNEL) continue;
      if (text.rfind("READPTR=1 ", 0) == 0) {
        std::string line = text;
        KeyPar pairs[8];
        WalkState w;
        ASSERT_GE(Syntax(line.data(), pairs, 8), 2);
        ASSERT_TRUE(ReadWalkState(pairs, &w));
        for (const WalkPos& p : w.pos) reported[p.archive] = p.t;
        continue;
      }
      if (text.rfind("NEWOBJ=", 0) != 0) continue;
      const Pub v{static_cast<uint32_t>(strtoul(text.c_str() + 7, nullptr, 10)), text};
      if (v.mid != 3001 && v.mid != 4001 && v.mid != 5001) continue;
      const uint32_t archive = v.mid / 1000;
      EXPECT_GE(v.time(), reported[archive]) << "filed behind its position: " << text;
      EXPECT_TRUE(filed[v.mid].insert(v.time()).second) << "filed twice: " << text;
    }
  }
  EXPECT_EQ(results[0], -12);
  EXPECT_EQ(results[1], -12);
  EXPECT_GT(results[2], 0);
  // Every record whose period was over by the end is filed: the walks reached
  // the present.
  const uint32_t end = static_cast<uint32_t>(ts::Now());
  const struct {
    uint32_t mid;
    int code;
  } archives[] = {{3001, 0x10}, {4001, 0x25}, {5001, 0x24}};
  for (const auto& a : archives) {
    SCOPED_TRACE(a.mid);
    const uint32_t period = static_cast<uint32_t>(Period(a.code));
    const int by = a.code == 0x24 ? 6 : static_cast<int>(period);
    const uint32_t first = Reduce(from, by, a.code == 0x24 ? 1 : 0);
    const uint32_t last = Reduce(end, by, -1);
    ASSERT_FALSE(filed[a.mid].empty());
    EXPECT_EQ(*filed[a.mid].begin(), first);
    EXPECT_EQ(*filed[a.mid].rbegin(), last);
    EXPECT_EQ(filed[a.mid].size(), (last - first) / period + 1);
    EXPECT_EQ(WalkPosOf(walk.pos, a.mid / 1000), last + period);
  }
}

// An hourly window the computer never answers, whose silence takes what
// is left of the step's bound, holds no session for ever: it is set aside,
// the archive's walk goes on with it even once caught up, each later
// session that asks it again counts a try whether or not the bound cut it,
// and the third gives it up; no session ends with the silence's -8, and the
// sessions after it end well without asking it.
TEST_F(FlowtekWalks, ASilentWindowIsGivenUpAfterItsSessions) {
  const uint32_t from = kNow - 2 * kDay - 1800;  // 08.03 12:00
  // The second hourly window: the first answer holds seven hours.
  const uint32_t silent = from + 7 * kH;
  std::vector<int> results;
  std::vector<int> asked;  // the sessions that asked it
  for (int session = 1; session <= 8; ++session) {
    SCOPED_TRACE(session);
    const Session s = Run(from, true, silent);
    results.push_back(s.result);
    if (std::count(s.windows.begin(), s.windows.end(), std::make_pair(0x25, silent))) asked.push_back(session);
    EXPECT_NE(s.result, -8);
  }
  ASSERT_EQ(asked.size(), 3u);
  for (size_t i = asked.back(); i < results.size(); ++i) EXPECT_EQ(results[i], 1) << "session " << i + 1;
  EXPECT_TRUE(walk.aside.empty());
}

// A session killed before its values were taken keeps nothing: the next
// one asks the same windows again, from where the kernel's walk stood.
TEST_F(FlowtekWalks, ASessionKilledBeforeItsValuesWereTakenLeavesThePositionsAsTheyWere) {
  const uint32_t from = kNow - 2 * kDay - 1800;
  const Session first = Run(from);
  ASSERT_FALSE(first.windows.empty());
  const WalkState before = walk;
  ASSERT_FALSE(before.pos.empty());
  const Session killed = Run(from, false);
  EXPECT_EQ(walk, before);
  const Session again = Run(from);
  ASSERT_FALSE(killed.windows.empty());
  ASSERT_FALSE(again.windows.empty());
  EXPECT_EQ(again.windows.front(), killed.windows.front());
  // And it started where the first session left that archive.
  const auto& [code, start] = killed.windows.front();
  EXPECT_EQ(start, WalkPosOf(before.pos, Kind(code)));
}

// A read that asks the stored periods again is handed no positions: it
// reads from its `from`, and a position only moves on.
TEST_F(FlowtekWalks, WithoutPositionsHandedTheWalkStartsAtTheReadPointer) {
  const uint32_t from = kNow - 2 * kDay - 1800;
  Run(from);
  const WalkState kept = walk;
  walk = {};
  const Session s = Run(from);
  ASSERT_FALSE(s.windows.empty());
  EXPECT_EQ(s.windows.front(), std::make_pair(0x10, from));
  ASSERT_FALSE(kept.pos.empty());
  EXPECT_LT(s.windows.front().second, kept.pos.front().t);
}

// The computer's clock set back (or the computer's): positions kept after
// its time hold no archive's walk. The hourly archives are asked from the
// start of the computer's current day, the daily one from its last
// accounting day over, and the periods over since are filed; the positions
// moved back with the walks, so a session later that day goes on from
// where the first left each archive.
TEST_F(FlowtekWalks, PositionsKeptAfterTheComputersClockHoldNoWalk) {
  const uint32_t from = kNow - 2 * kDay - 1800;
  for (const uint32_t archive : {3u, 4u, 5u}) MoveWalkPos(&walk.pos, archive, kNow + 5 * kDay);
  // Early in the day: each session's windows fit its bound.
  clock.Advance(17 * kH * 1000);
  for (int session = 1; session <= 2; ++session) {
    SCOPED_TRACE(session);
    const uint32_t now = static_cast<uint32_t>(ts::Now());
    const uint32_t day = Reduce(now, 1, 0);
    const WalkState handed = walk;
    const Session s = Run(from);
    EXPECT_GT(s.result, 0);
    std::map<int, uint32_t> first;  // code -> first window asked
    for (const auto& [code, start] : s.windows) first.emplace(code, start);
    std::map<int, uint32_t> want = {{0x10, day}, {0x25, day}};
    if (session == 1) want[0x24] = Reduce(now, 6, -1);
    // (Later, the daily archive has nothing new until its day is over.)
    if (session > 1)
      for (auto& [code, start] : want) start = WalkPosOf(handed.pos, Kind(code));
    for (const auto& [code, start] : want) EXPECT_EQ(first[code], start) << code;
    // Every hour from there that was over is filed, in both hourly archives.
    std::map<uint32_t, std::set<uint32_t>> filed;
    for (auto& [type, text] : s.messages) {
      if (type != MSG_KERNEL || text.rfind("NEWOBJ=", 0) != 0) continue;
      const Pub v{static_cast<uint32_t>(strtoul(text.c_str() + 7, nullptr, 10)), text};
      if (v.mid == 3001 || v.mid == 4001 || v.mid == 5001) filed[v.mid].insert(v.time());
    }
    for (const uint32_t mid : {3001u, 4001u})
      for (uint32_t t = want[mid == 3001 ? 0x10 : 0x25]; t + kH <= now; t += kH)
        EXPECT_TRUE(filed[mid].count(t)) << mid << " " << t;
    if (session == 1) {
      EXPECT_TRUE(filed[5001].count(Reduce(now, 6, -1)));
    }
    clock.Advance(6 * kH * 1000);
  }
}

// The computer's clock 10 days behind the positions kept (set back after
// they were kept): each archive's walk starts at the start of the
// computer's current day (the daily archive: its last accounting day over)
// and its kept position moves back there ("POSBACK=", taken as the kernel
// takes it), so that sessions two days apart, each a new driver instance
// fed only by what the kernel keeps, file every period that ended in
// between: none is lost. From then on the positions move on behind the
// walks (a session the bound cut is followed by one that goes on).
TEST_F(FlowtekWalks, APositionAfterTheComputersClockMovesBackAndLosesNoPeriod) {
  const uint32_t from = kNow - 2 * kDay - 1800;
  for (const uint32_t archive : {3u, 4u, 5u}) MoveWalkPos(&walk.pos, archive, kNow + 10 * kDay);
  clock.Advance(17 * kH * 1000);  // 05:30
  const uint32_t first = static_cast<uint32_t>(ts::Now());
  std::map<uint32_t, std::set<uint32_t>> filed;  // MemInd -> times
  int posBacks = 0;                              // pointer lines saying POSBACK
  const auto take = [&](const Session& s) {
    for (auto& [type, text] : s.messages) {
      if (type != MSG_KERNEL) continue;
      if (text.rfind("READPTR=", 0) == 0 && text.find(" POSBACK=") != std::string::npos) ++posBacks;
      if (text.rfind("NEWOBJ=", 0) != 0) continue;
      const Pub v{static_cast<uint32_t>(strtoul(text.c_str() + 7, nullptr, 10)), text};
      if (v.mid == 3001 || v.mid == 4001 || v.mid == 5001) filed[v.mid].insert(v.time());
    }
  };
  int last = 0;
  for (int session = 1; session <= 3; ++session) {
    SCOPED_TRACE(session);
    const Session s = Run(from);
    take(s);
    last = s.result;
    // The kept positions lie behind the computer's clock from the first
    // session on.
    for (const uint32_t archive : {3u, 4u, 5u})
      EXPECT_LE(WalkPosOf(walk.pos, archive), static_cast<uint32_t>(ts::Now())) << archive;
    if (session == 1) {
      EXPECT_GT(posBacks, 0);
    }
    clock.Advance(2 * kDay * 1000);
  }
  // The walk started behind its position once only: the later sessions go on
  // from where the kernel keeps them, and catch up (a session reads about
  // two days of one archive within its bound).
  const int firstSessions = posBacks;
  for (int more = 0; more < 12 && last <= 0; ++more) {
    SCOPED_TRACE(more);
    const Session s = Run(from);
    take(s);
    last = s.result;
  }
  EXPECT_GT(last, 0);
  EXPECT_EQ(posBacks, firstSessions);
  const uint32_t end = static_cast<uint32_t>(ts::Now());
  const uint32_t day = Reduce(first, 1, 0);
  for (const uint32_t mid : {3001u, 4001u}) {
    SCOPED_TRACE(mid);
    for (uint32_t t = day; t + kH <= end; t += kH) EXPECT_TRUE(filed[mid].count(t)) << "never filed: " << t;
  }
  for (uint32_t t = Reduce(first, 6, -1); t + kDay <= end; t += kDay)
    EXPECT_TRUE(filed[5001].count(t)) << "never filed: " << t;
}

}  // namespace
