#include "cache/CurCashProcess.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <tuple>

#include "base/Log.h"
#include "base/Settings.h"
#include "cache/Atoms.h"
#include "Clock.h"
#include "tests/ConsumerFixture.h"
#include "tests/DataAway.h"
#include "cache/GetOIdInfo.h"
#include "cache/Notif.h"
#include "db/quvdb.h"
#include "drivers/ReadPointers.h"
#include "main/OidStr.h"
#include "calc/vplc.h"

namespace {

// What the consumer handed to the modules beside it.
struct Seen {
  static inline std::vector<std::pair<uint32_t, std::string>> alarms;  // data word, line
  static inline std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> depend3, depend4;
  static inline std::vector<std::pair<uint32_t, uint32_t>> calcs;
  static inline std::map<uint32_t, std::vector<uint32_t>> bases;
  static inline ts::FakeClock* clock = nullptr;
  static inline uint32_t jobMs = 0;
  static inline uint32_t throwAt = 0;

  static void Reset() {
    alarms.clear();
    depend3.clear();
    depend4.clear();
    calcs.clear();
    bases.clear();
    clock = nullptr;
    jobMs = 0;
    throwAt = 0;
  }
  static ConsumerSeams Seams() {
    ConsumerSeams s;
    s.alarmView = [](uint32_t word, const char* line) { alarms.emplace_back(word, line ? line : "<none>"); };
    s.checkDepend3 = [](void* p, uint32_t from, uint32_t to, quvdb*) {
      depend3.emplace_back(static_cast<cashcnf*>(p)->oid, from, to);
      return 1;
    };
    s.checkDepend4 = [](void* p, uint32_t from, uint32_t to, quvdb*) {
      depend4.emplace_back(static_cast<cashcnf*>(p)->oid, from, to);
      return 1;
    };
    s.calcJob = [](tesmora*, cashcnf* e, uint32_t t) {
      if (clock) clock->Advance(jobMs);
      if (t == throwAt) throw std::runtime_error("group list");
      calcs.emplace_back(e->oid, t);
      return 1;
    };
    s.bases = [](uint32_t child, std::vector<uint32_t>* out) { *out = bases[child]; };
    return s;
  }
};

class Consumer : public ConsumerTest {
 protected:
  void SetUp() override {
    ConsumerTest::SetUp();
    Sql(DbFile("TESMORACNF"), R"(
INSERT INTO TB_Devices(DevId,IsBranch,SerialNumb,Name,ConnId,TmFrom) VALUES (1,0,'SN-1','Meter one',0,500);
INSERT INTO TB_Objects(ObjId,Type,DevId,Name,MemInd,Period,Calc,CalcId,Koeff,EnableReact,Min1,Min2,Max1,Max2,
  ReactAlrm,ReactWarn,ReactNorm,DisableTrend,DcPoint) VALUES
 (5,1,1,'Voltage',1004,0,0,0,1,1,10,0,90,100,3,2,1,0,0),
 (6,1,1,'Energy',1008,3600,0,0,2,0,0,0,0,0,0,0,0,0,11),
 (7,1,1,'Ref',1012,3600,6,6,1,0,0,0,0,0,0,0,0,0,0),
 (8,1,1,'NoTrend',1016,3600,0,0,1,0,0,0,0,0,0,0,0,1,0),
 (9,1,1,'Raw',1020,3600,0,0,0,0,0,0,0,0,0,0,0,0,0),
 (10,1,1,'Calc',1024,3600,1,0,1,0,0,0,0,0,0,0,0,0,0);
)");
    data_.SetThrow(0);
    cnf_.SetThrow(0);
    ASSERT_EQ(data_.Open("Tesmora"), 1);
    ASSERT_EQ(GetOIdInfo(&cnf_, kKindDevice), 1);
    ASSERT_EQ(GetOIdInfo(&cnf_, kKindParam), 1);
    InstallCurrentReads();
    InstallConsumer();
    BecomeMain();
    Seen::Reset();
    SetConsumerSeams(Seen::Seams());
    TREND = 2;
    CashQue->bNoGui = 1;
  }
  void TearDown() override {
    SetConsumerSeams(ConsumerSeams{});
    CCResetJobs();
    Quv.SetDB(nullptr);
    data_.Close();
    cnf_.Close();
    Seen::Reset();
    ConsumerTest::TearDown();
  }

  // Runs the consumer until the ring is empty; the number of posts taken.
  int Run() {
    int n = 0;
    while (CurCashProcess(&data_, &cnf_)) ++n;
    return n;
  }
  static cashcnf* P(uint32_t id) { return CurCashGet(kKindParam, id, 0); }
  // Stored values of the block store as "time=value".
  std::vector<std::string> Stored(uint32_t oid) {
    static std::vector<std::string>* out;
    std::vector<std::string> v;
    out = &v;
    Quv.SetDB(data_.Block());
    Quv.ProcTrend(oid, 0, 0xFFFFFFF0, [](void*, uint32_t, uint32_t t, double* x, uint32_t*) {
      char b[64];
      std::snprintf(b, sizeof b, "%u=%g", t, *x);
      out->push_back(b);
      return 0;
    }, nullptr);
    return v;
  }
  std::vector<std::string> TrendRows(uint32_t oid) {
    char sql[128];
    std::snprintf(sql, sizeof sql, "SELECT DT||'='||IFNULL(Val,'NULL') FROM Trend WHERE ObjId=%u ORDER BY DT", oid);
    return Column("TESMORA", sql);
  }

  tesmora data_;
  tesmora cnf_;
};

using Strings = std::vector<std::string>;

TEST_F(Consumer, EventStatesFollowTheLimits) {
  cashcnf* v = P(5);  // Min2 0, Min1 10, Max1 90, Max2 100
  struct Case {
    double value;
    int state;
    uint32_t ev;
    const char* text;
  } cases[] = {
      {5, 1, 1, "[Meter one]  ПРЕДУПР:  'Voltage': 5 < 10"},
      {100, 2, 1, "[Meter one]  ПРЕДУПР:  'Voltage': 100 > 90"},
      {100.5, 4, 2, "[Meter one]  ТРЕВОГА:  'Voltage': 100.5 > 100"},
      {-1, 3, 2, "[Meter one]  ТРЕВОГА:  'Voltage': -1 < 0"},
      {90, 0, 0, "[Meter one]  НОРМА:  'Voltage': 90"},
      {10, 0, 0, ""},  // normal and unchanged: nothing to tell
  };
  uint32_t t = 1000;
  int prev = 0;
  for (const Case& c : cases) {
    int o = -1, n = -1;
    char text[256];
    ASSERT_EQ(ObtainCur(v, ++t, c.value, &o, &n, 3, text), 1) << c.value;
    EXPECT_EQ(o, prev) << c.value;
    EXPECT_EQ(n, c.state) << c.value;
    EXPECT_EQ(+v->EvState, c.ev) << c.value;
    EXPECT_STREQ(text, c.text);
    prev = n;
  }
  EXPECT_EQ(v->flags2 & (kF2HasValue | kF2Changed), kF2HasValue | kF2Changed);

  // Older, or the same in time, value and attribute: nothing changes.
  EXPECT_EQ(ObtainCur(v, t - 1, 50, nullptr, nullptr, 3, nullptr), 0);
  EXPECT_EQ(ObtainCur(v, t, 10, nullptr, nullptr, 3, nullptr), 0);
  EXPECT_EQ(ObtainCur(v, t, 10, nullptr, nullptr, 4, nullptr), 1);
  EXPECT_EQ(+v->aCur, 4u);
  // A no-value keeps the state; the same no-value again is no change.
  double ni;
  SetNI(&ni);
  ObtainCur(v, ++t, 95, nullptr, nullptr, 3, nullptr);
  int o = -1, n = -1;
  EXPECT_EQ(ObtainCur(v, ++t, ni, &o, &n, 3, nullptr), 1);
  EXPECT_EQ(o, 2);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(+v->EvState, 1u);
  EXPECT_TRUE(IsNI(&v->vCur));
  EXPECT_EQ(ObtainCur(v, t, ni, nullptr, nullptr, 3, nullptr), 0);
  // The text is bounded to the buffer it is given.
  char small[16];
  std::memset(small, 'x', sizeof small);
  ASSERT_EQ(ObtainCur(v, ++t, 5, nullptr, nullptr, 3, small, sizeof small), 1);
  EXPECT_STREQ(small, "[Meter one]  ПР");
  // Without limits checking every value is normal, and no line is made.
  char none[16] = "x";
  EXPECT_EQ(ObtainCur(P(6), 1000, 1e9, &o, &n, 3, none, sizeof none), 1);
  EXPECT_EQ(n, 0);
  EXPECT_STREQ(none, "");
}

TEST_F(Consumer, AlarmLinesAndReactionsComeOnlyWithANewState) {
  ts::FakeClock clock(1700000000);
  ts::ScopedClock scoped(&clock);
  const struct {
    double value;
    bool line;
  } steps[] = {{50, false}, {5, true}, {-1, true}, {-2, false}, {50, true}};
  uint32_t t = 1000;
  for (auto& s : steps) {
    Seen::alarms.clear();
    ASSERT_EQ(CurCashPost(5, ++t, s.value, 3), 1);
    Run();
    EXPECT_EQ(Seen::alarms.size(), s.line ? 1u : 0u) << s.value;
  }
  // The last line: back to normal clears the event.
  ASSERT_EQ(Seen::alarms.size(), 1u);
  EXPECT_EQ(Seen::alarms[0].first, 5u);
  EXPECT_EQ(Seen::alarms[0].second, "<none>");
  EXPECT_EQ(+P(5)->EvState, 0u);
  EXPECT_EQ(+P(5)->oEvText, 0u);
  const std::string log = LogText();
  EXPECT_EQ(Count(log, "CAT=6 PRI=1 MSG=[Meter one]  ПРЕДУПР:  'Voltage': 5 < 10"), 1u) << log;
  EXPECT_EQ(Count(log, "CAT=6 PRI=2 MSG=[Meter one]  ТРЕВОГА:  'Voltage': -1 < 0"), 1u) << log;
  EXPECT_EQ(Count(log, "ТРЕВОГА:  'Voltage': -2"), 0u) << log;
  EXPECT_EQ(Count(log, "CAT=6 PRI=0 MSG=[Meter one]  НОРМА:  'Voltage': 50"), 1u) << log;

  // The alarm line and the event as the entry records them.
  MsgAlarm(nullptr, 5, 2, 1700000000, "[Meter one]  ТРЕВОГА");
  ASSERT_EQ(Seen::alarms.size(), 2u);
  EXPECT_EQ(Seen::alarms[1].first, 0x02000005u);
  EXPECT_EQ(Seen::alarms[1].second, "[14/11/2023 22:13:20]  [Meter one]  ТРЕВОГА");
  EXPECT_EQ(+P(5)->EvState, 2u);
  EXPECT_EQ(+P(5)->EvDT, 1700000000u);
  EXPECT_EQ(Text(P(5)->oEvText), "[Meter one]  ТРЕВОГА");
  // Other objects reach only the window.
  MsgAlarm(nullptr, kKindPort | 3, 1, 1700000000, "port");
  EXPECT_EQ(Seen::alarms.back().first, 0x31000003u);
  MsgAlarm(nullptr, 5, 1, 1700000000, "");
  EXPECT_EQ(+P(5)->EvState, 0u);
  EXPECT_EQ(+P(5)->oEvText, 0u);
}

TEST_F(Consumer, ArchiveValuesAreFiledAndGateKept) {
  cashcnf* e = P(6);  // Period 3600, Koeff 2, device TmFrom 500
  struct Post {
    uint32_t oid;
    uint32_t time;
    double value;
    uint32_t attr;
  } posts[] = {
      {kPostArchive | 6, 1000, 1.5, 3},
      {kPostArchive | 6, 4600, 0.75, kAttrRaw | 3},  // raw: times Koeff
      {kPostArchive | 6, 400, 9, 3},                 // older than TmFrom
      {kPostArchive | 6, 8200, 9, kAttrDiscard | 3},
      {kPostArchive | 6, 7000, 4, kAttrNoTrend | 3},  // current, not stored
      {kPostArchive | 9, 1000, 7, kAttrRaw},          // Koeff 0 keeps the raw value
      {kPostArchive | 8, 1000, 8, 3},                 // no stored values
      {kPostArchive | 7, 1000, 6, 3},                 // a reference passes on
      {kPostCurrent | 6, 7100, 5, 3},
  };
  for (const Post& p : posts) ASSERT_EQ(CurCashPost(p.oid, p.time, p.value, p.attr), 1);
  EXPECT_EQ(Run(), static_cast<int>(std::size(posts)));
  Quv.Save();
  EXPECT_EQ(TrendRows(6), (Strings{"1000=1.5", "4600=1.5"}));
  EXPECT_EQ(Stored(6), (Strings{"1000=1.5", "4600=1.5"}));
  EXPECT_EQ(+e->tCur, 7100u);
  EXPECT_EQ(+e->vCur, 5.0);
  EXPECT_EQ(+P(9)->vCur, 7.0);
  EXPECT_EQ(+P(9)->aCur, 0u);
  EXPECT_EQ(Stored(9), (Strings{"1000=7"}));
  EXPECT_TRUE(Stored(8).empty());
  EXPECT_EQ(+P(8)->vCur, 8.0);
  EXPECT_TRUE(Stored(7).empty());
  EXPECT_EQ(+P(7)->vCur, 6.0);
  using D = std::tuple<uint32_t, uint32_t, uint32_t>;
  EXPECT_EQ(Seen::depend3, (std::vector<D>{{6, 1000, 1000}, {6, 4600, 4600}, {6, 7000, 7000}, {9, 1000, 1000},
                                          {7, 1000, 1000}}));
  EXPECT_EQ(TrafficTrend0.load() >= 3u, true);

  // TREND 1 writes rows only for parameters with a period; 0 none at all.
  TREND = 1;
  CurCashPost(kPostArchive | 5, 2000, 1, 3);
  CurCashPost(kPostArchive | 9, 2000, 1, 3);
  TREND = 0;
  Run();
  EXPECT_TRUE(TrendRows(5).empty());
  EXPECT_EQ(TrendRows(9), (Strings{"1000=7"}));
  TREND = 1;
  CurCashPost(kPostArchive | 5, 3000, 1, 3);
  CurCashPost(kPostArchive | 9, 3000, 1, 3);
  Run();
  EXPECT_TRUE(TrendRows(5).empty());
  EXPECT_EQ(TrendRows(9), (Strings{"1000=7", "3000=1"}));
  // An engine with multi-row inserts gets the write buffer.
  data_.Block()->enableMultiInsert = 1;
  CurCashPost(kPostArchive | 9, 5000, 2, 3);
  Run();
  EXPECT_EQ(data_.Block()->trendCount, 1);
  EXPECT_EQ(ODBC_FlushTrend(data_.Block()), 1);
  EXPECT_EQ(TrendRows(9), (Strings{"1000=7", "3000=1", "5000=2"}));
}

TEST_F(Consumer, AnUnknownParameterIsLookedForOnce) {
  Sql(DbFile("TESMORACNF"),
      "INSERT INTO TB_Objects(ObjId,Type,DevId,Name,Period,Koeff) VALUES (11,1,1,'Late',3600,1)");
  CurCashPost(kPostCurrent | 11, 1000, 3, 3);
  CurCashPost(kPostCurrent | 12, 1000, 3, 3);
  CurCashPost(kPostCurrent | 0, 1000, 3, 3);
  EXPECT_EQ(Run(), 3);
  ASSERT_NE(P(11), nullptr);
  EXPECT_EQ(+P(11)->vCur, 3.0);
  EXPECT_EQ(P(12), nullptr);
  const std::string trace = TraceLines();
  EXPECT_EQ(Count(trace, "CurCashProcess(oid=12): CurCashGet() error"), 1u) << trace;
  EXPECT_EQ(Count(trace, "CurCashProcess(oid=0): CurCashGet() error"), 1u) << trace;
  EXPECT_NE(P(5), nullptr);  // a post without an id reloads nothing
  // A value dropped is a value lost: the log names its id.
  const std::string log = LogText();
  EXPECT_EQ(Count(log, "PRI=2 MSG=CurCashProcess(): oid=12 is not in the configuration, its post (kind 0, time 1000) "
                       "was dropped"),
            1u)
      << log;
  EXPECT_EQ(Count(log, "oid=0 is not in the configuration"), 1u) << log;
}

// A flood of posts to an object that is no parameter (here one deleted
// from the configuration) is said once, then once a minute with the count
// of the others; another object has lines of its own.
TEST_F(Consumer, TenThousandPostsToAnObjectThatIsNoParameterLeaveAFewLogLines) {
  ts::FakeClock clock;
  ts::ScopedClock use(&clock);
  constexpr uint32_t kPosts = 10000;
  for (uint32_t i = 0; i < kPosts; ++i) {
    ASSERT_EQ(CurCashPost(kPostCurrent | 40, 1000 + i, i, 3), 1);
    if (i == kPosts / 2) CurCashPost(kPostCurrent | 41, 1000, 1, 3);
  }
  EXPECT_EQ(Run(), static_cast<int>(kPosts) + 1);
  clock.Advance(kLogRepeatsMs);
  LogRepeatsFlush();
  const std::string log = LogText();
  EXPECT_EQ(Count(log, "oid=40 is not in the configuration"), 2u) << log;
  EXPECT_EQ(Count(log, "MSG=CurCashProcess(): oid=40 is not in the configuration, its post (kind 0, time 1000) was "
                       "dropped\n"),
            1u)
      << log;
  EXPECT_EQ(Count(log, "oid=40 is not in the configuration, its post (kind 0, time 10999) was dropped (ещё 9999 раз "
                       "за 60 с)"),
            1u)
      << log;
  EXPECT_EQ(Count(log, "oid=41 is not in the configuration"), 1u) << log;
}

TEST_F(Consumer, ValuesOfAnotherProcessReachTheCacheTheTablesAndAClientOnce) {
  struct Shared {
    std::atomic<int> subscribed;
    std::atomic<int> consumed;
    uint32_t seen[8];
    int nSeen;
  };
  auto* sh = static_cast<Shared*>(tk::SharedScratch(sizeof(Shared)));
  tk::Child client([sh] {
    if (!Remap()) return 10;
    notif* ch = NotifCreate();
    if (!ch) return 11;
    NotifSet(ch, CurCashGet(kKindParam, 5, 0), 0);
    NotifSet(ch, CurCashGet(kKindParam, 6, 0), 0);
    sh->subscribed = 1;
    if (!tk::WaitFor([sh] { return sh->consumed.load() != 0; })) return 12;
    while (cashcnf* e = NotifChk(ch)) {
      if (sh->nSeen < 8) sh->seen[sh->nSeen] = e->oid;
      ++sh->nSeen;
    }
    NotifClose(ch);
    return 0;
  });
  ASSERT_TRUE(tk::WaitFor([sh] { return sh->subscribed.load() != 0; }));
  const int produced = tk::RunInChild([] {
    if (!Remap()) return 10;
    int ok = 1;
    ok &= CurCashPost(kPostCurrent | 5, 1000, 50, 3);
    ok &= ODBC_Add2Trend2(nullptr, 6, 1000, 1.25, 3);
    ok &= CurCashPost(kPostArchive | 6, 4600, 0.63, kAttrRaw | 3);
    ok &= CurCashPost(kPostCurrent | 5, 1100, 95, 3);
    ok &= CurCashPost(kPostCurrent | 9, 1100, 1, 3);  // not subscribed
    return ok ? 0 : 1;
  });
  ASSERT_EQ(produced, 0);
  EXPECT_EQ(Run(), 5);
  sh->consumed = 1;
  ASSERT_EQ(client.Wait(), 0);
  ASSERT_EQ(sh->nSeen, 2);
  EXPECT_EQ(sh->seen[0], 5u);
  EXPECT_EQ(sh->seen[1], 6u);
  tk::FreeSharedScratch(sh, sizeof(Shared));

  EXPECT_EQ(+P(5)->EvState, 1u);
  EXPECT_EQ(TrendRows(6), (Strings{"1000=1.25", "4600=1.26"}));
  Quv.Save();
  EXPECT_EQ(Stored(6), (Strings{"1000=1.25", "4600=1.26"}));
  uint32_t t = 0;
  double x = 0;
  EXPECT_EQ(ODBC_GetCurrent(nullptr, 6, nullptr, &t, &x), 1);  // one decimal place
  EXPECT_EQ(t, 4600u);
  EXPECT_DOUBLE_EQ(x, 1.3);
  EXPECT_EQ(TrafficCurrent0.load() >= 5u, true);
}

// ---- calculation jobs ----

TEST_F(Consumer, JobsQueueInOrderAndRunWhenTheirMarkerComes) {
  cashcnf* c = P(10);
  const uint32_t before = CounterCalcs.load();
  for (uint32_t t : {3000u, 1000u, 2000u, 1000u}) CCAddJob1(c, t);
  EXPECT_EQ(CCJobs(c), (std::vector<uint32_t>{1000, 2000, 3000}));
  EXPECT_EQ(+c->nJobs, 3u);
  EXPECT_GE(+c->szJobs, 3u);
  EXPECT_EQ(CounterCalcs.load() - before, 3u);
  std::vector<cashpost> posts = TakeAll();
  ASSERT_EQ(posts.size(), 1u);  // one marker for the list
  EXPECT_EQ(+posts[0].oid, kPostCalc | 10);
  EXPECT_EQ(+posts[0].time, 0u);

  // On the main thread a posted job goes straight into the list.
  ASSERT_EQ(CurCashPost(kPostCalc | 10, 4000, 0, 0), 1);
  EXPECT_EQ(CCJobs(c).size(), 4u);
  EXPECT_TRUE(TakeAll().empty());
  // From another process it comes through the ring.
  ASSERT_EQ(tk::RunInChild([] { return Remap() && CurCashPost(kPostCalc | 10, 500, 0, 0) ? 0 : 1; }), 0);
  Run();
  EXPECT_EQ(CCJobs(c), (std::vector<uint32_t>{500, 1000, 2000, 3000, 4000}));

  const uint32_t total = CalcsTotal.load();
  CurCashPost(kPostCalc | 10, 0, 0, 0);
  Run();
  using J = std::pair<uint32_t, uint32_t>;
  EXPECT_EQ(Seen::calcs, (std::vector<J>{{10, 500}, {10, 1000}, {10, 2000}, {10, 3000}, {10, 4000}}));
  EXPECT_TRUE(CCJobs(c).empty());
  EXPECT_EQ(+c->nJobs, 0u);
  EXPECT_EQ(CalcsTotal.load() - total, 5u);
  EXPECT_EQ(CounterCalcs.load(), before);
  EXPECT_EQ(CCResetJobs(), 0u);
}

TEST_F(Consumer, AValueWhoseJobsHaveNotRunStaysInTheJournalAndQueuesThemAgainAfterARestart) {
  ConsumerSeams seams = Seen::Seams();
  // The base 6 makes a job of the calculated parameter 10 due.
  seams.checkDepend3 = [](void*, uint32_t from, uint32_t, quvdb*) {
    CCAddJob1(P(10), from);
    return 1;
  };
  SetConsumerSeams(seams);
  PostJournalKeep(true);
  ASSERT_EQ(CurCashPost(kPostCurrent | 5, 1000, 50, 0), 1);
  ASSERT_EQ(CurCashProcess(&data_, &cnf_), 1);
  const uint32_t beforeBase = PostJournalMark();
  EXPECT_EQ(CurCashCommitMark(), beforeBase);  // nothing queued: all that was taken
  ASSERT_EQ(CurCashPost(kPostArchive | 6, 7200, 12.5, 3), 1);
  ASSERT_EQ(CurCashPost(kPostCurrent | 5, 1100, 51, 0), 1);
  ASSERT_EQ(CurCashProcess(&data_, &cnf_), 1);  // the base value: its job waits for the marker
  ASSERT_EQ(CurCashProcess(&data_, &cnf_), 1);
  EXPECT_EQ(CCJobs(P(10)), std::vector<uint32_t>{7200});
  EXPECT_EQ(CurCashCommitMark(), beforeBase);
  ASSERT_EQ(Quv.Save(), 1);
  PostJournalCommit(CurCashCommitMark());
  EXPECT_EQ(PostJournalUnsaved(), 2u);  // the base value and the current value

  // A crash here: the next main thread knows no jobs and takes the rest again.
  CCResetJobs();
  EXPECT_EQ(PostJournalReplay(), 3u);  // and the marker, not taken yet
  EXPECT_EQ(Run(), 4);  // the marker of the lost list finds nothing; the new one runs the job
  EXPECT_EQ(Seen::calcs, (std::vector<std::pair<uint32_t, uint32_t>>{{10, 7200}}));
  EXPECT_EQ(Stored(6), Strings{"7200=12.5"});  // filed twice, stored once
  EXPECT_EQ(TrendRows(6), Strings{"7200=12.5"});
  EXPECT_EQ(+P(5)->tCur, 1100u);  // the older current value again changes nothing
  EXPECT_EQ(double{P(5)->vCur}, 51.0);
  EXPECT_EQ(CurCashCommitMark(), PostJournalMark());
  PostJournalCommit(CurCashCommitMark());
  EXPECT_EQ(PostJournalUnsaved(), 0u);
  PostJournalKeep(false);
}

TEST_F(Consumer, LongJobsGiveWayAndTheRestKeepsItsOrder) {
  ts::FakeClock clock(1700000000);
  ts::ScopedClock scoped(&clock);
  Seen::clock = &clock;
  Seen::jobMs = 1000;
  Seen::throwAt = 3;  // one job fails: dropped, the others go on
  cashcnf* c = P(10);
  for (uint32_t t = 1; t <= 10; ++t) CCAddJob1(c, t);
  ASSERT_EQ(CurCashProcess(&data_, &cnf_), 1);  // the marker
  EXPECT_EQ(Seen::calcs, (std::vector<std::pair<uint32_t, uint32_t>>{{10, 1}, {10, 2}, {10, 4}}));
  EXPECT_EQ(CCJobs(c), (std::vector<uint32_t>{5, 6, 7, 8, 9, 10}));
  EXPECT_EQ(CounterCalcs.load(), 6u);
  std::vector<cashpost> again = TakeAll();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(+again[0].oid, kPostCalc | 10);
  EXPECT_EQ(Count(LogText(), "CalcJob(oid=10, tm=3): group list"), 1u) << LogText();

  // A backlog in the ring makes the jobs wait.
  Seen::calcs.clear();
  cashque* q = CashQue;
  q->Post[q->iPostWr] = cashpost{kPostCalc | 10, 0, {}, 0};
  q->iPostWr += 0xA002;
  q->nPost += 0xA002;
  ASSERT_EQ(CurCashProcess(&data_, &cnf_), 1);
  EXPECT_TRUE(Seen::calcs.empty());
  EXPECT_EQ(CCJobs(c).size(), 6u);
  EXPECT_EQ(+q->nPost, 0xA002u);  // the marker is back
  q->iPostRd = q->iPostWr = q->nPost = 0;
  EXPECT_EQ(CCResetJobs(), 6u);
  EXPECT_EQ(+c->nJobs, 0u);
  EXPECT_EQ(+c->pJobs, 0u);
}

TEST_F(Consumer, AResultThatFindsTheDatabaseAwayWaitsAndIsStoredOnceItIsBack) {
  DataAway::Name(DbFile("TESMORA"));
  ConsumerSeams seams = Seen::Seams();
  // The job's result is queued, then the data database goes away.
  seams.calcJob = [](tesmora* data, cashcnf* e, uint32_t t) {
    Seen::calcs.emplace_back(e->oid, t);
    return DataAway::QueueThenGo(data, e, t);
  };
  SetConsumerSeams(seams);
  const uint32_t retry = DbRetryMs;
  DbRetryMs = 0;
  CCAddJob1(P(10), 7200);
  ASSERT_EQ(CurCashProcess(&data_, &cnf_), 1);  // the marker runs the job
  ASSERT_EQ(Seen::calcs.size(), 1u);
  EXPECT_EQ(CurCashOwnWaiting(), 1u);
  EXPECT_TRUE(CurCashStalled());
  ASSERT_EQ(CurCashPost(kPostArchive | 6, 3600, 1.5, 0), 1);
  EXPECT_EQ(CurCashProcess(&data_, &cnf_), 0);  // still away: nothing is taken
  EXPECT_EQ(+CashQue->nPost, 1u);

  ASSERT_TRUE(DataAway::Back());
  EXPECT_EQ(Run(), 2);  // the waiting result first, then the post
  DbRetryMs = retry;
  EXPECT_EQ(CurCashOwnWaiting(), 0u);
  EXPECT_FALSE(CurCashStalled());
  EXPECT_EQ(Stored(10), Strings{"7200=4.5"});
  EXPECT_EQ(Stored(6), Strings{"3600=1.5"});
  const std::string log = LogText();
  EXPECT_EQ(Count(log, "БД Tesmora недоступна: ожидают записи 1 значений"), 1u) << log;
  EXPECT_EQ(Count(log, "БД Tesmora снова доступна"), 1u) << log;
}

// A slice of five jobs in which the data database goes away after the
// first: its result waits to be filed, the other four stay due, and the
// journal keeps the base value that made them due until they are made.
TEST_F(Consumer, JobsThatFindTheDatabaseAwayStayDueAndAreMadeOnceItIsBack) {
  DataAway::Name(DbFile("TESMORA"));
  ConsumerSeams seams = Seen::Seams();
  seams.checkDepend3 = [](void* base, uint32_t from, uint32_t, quvdb*) {
    if (static_cast<cashcnf*>(base) != P(6)) return 0;
    for (uint32_t k = 0; k < 5; ++k) CCAddJob1(P(10), from + k * 3600);
    return 1;
  };
  seams.calcJob = [](tesmora* data, cashcnf* e, uint32_t t) {
    Seen::calcs.emplace_back(e->oid, t);
    if (Seen::calcs.size() == 1) return DataAway::QueueThenGo(data, e, t);
    // As a calculation does: without its input read, nothing is written.
    if (!data->Execute("SELECT DATABLOCK FROM Trend2 WHERE ObjId=6") || data->Fetch() != 0) return 0;
    return CurCashPost(kPostArchive | e->oid, t, 4.5, 0);
  };
  SetConsumerSeams(seams);
  const uint32_t retry = DbRetryMs;
  DbRetryMs = 0;
  PostJournalKeep(true);
  const uint32_t base = PostJournalMark();
  ASSERT_EQ(CurCashPost(kPostArchive | 6, 7200, 1.5, 0), 1);
  ASSERT_EQ(CurCashProcess(&data_, &cnf_), 1);  // the base value makes five jobs due
  ASSERT_EQ(Quv.Save(), 1);
  PostJournalCommit(CurCashCommitMark());
  EXPECT_EQ(PostJournalUnsaved(), 1u);

  EXPECT_EQ(CurCashProcess(&data_, &cnf_), 0);  // the marker: one job, then the database goes
  EXPECT_EQ(Seen::calcs.size(), 1u);
  EXPECT_EQ(CCJobs(P(10)), (std::vector<uint32_t>{10800, 14400, 18000, 21600}));
  EXPECT_EQ(CurCashOwnWaiting(), 1u);
  EXPECT_TRUE(CurCashStalled());
  EXPECT_EQ(CurCashCommitMark(), base);
  EXPECT_EQ(CurCashProcess(&data_, &cnf_), 0);  // still away: the jobs wait

  ASSERT_TRUE(DataAway::Back());
  EXPECT_EQ(Run(), 2);  // the waiting result, then the marker again
  DbRetryMs = retry;
  EXPECT_EQ(Seen::calcs.size(), 5u);  // the first job is not made twice
  EXPECT_TRUE(CCJobs(P(10)).empty());
  EXPECT_EQ(Stored(10), (Strings{"7200=4.5", "10800=4.5", "14400=4.5", "18000=4.5", "21600=4.5"}));
  EXPECT_EQ(CurCashCommitMark(), PostJournalMark());
  const std::string log = LogText();
  EXPECT_EQ(Count(log, "БД Tesmora недоступна: ожидают записи"), 1u) << log;
  EXPECT_EQ(Count(log, "БД Tesmora снова доступна"), 1u) << log;
  PostJournalKeep(false);
}

TEST_F(Consumer, AListWhoseMarkerWasLostIsSweptUp) {
  ts::FakeClock clock(1700000000);
  ts::ScopedClock scoped(&clock);
  cashque* q = CashQue;
  q->iPostWr = q->nPost = kPostFull;  // the main thread's posts are dropped now
  CCAddJob1(P(10), 1000);
  EXPECT_EQ(+q->nPost, kPostFull);
  q->iPostRd = q->iPostWr = q->nPost = 0;
  EXPECT_EQ(CCSweepJobs(), 1);
  EXPECT_EQ(CCSweepJobs(), 0);  // its marker is on the way
  EXPECT_EQ(Run(), 1);
  EXPECT_EQ(Seen::calcs.size(), 1u);

  // The idle consumer sweeps by itself, once a second.
  q->iPostWr = q->nPost = kPostFull;
  CCAddJob1(P(10), 2000);
  q->iPostRd = q->iPostWr = q->nPost = 0;
  clock.Advance(1500);
  EXPECT_EQ(CurCashProcess(&data_, &cnf_), 0);
  EXPECT_EQ(+q->nPost, 1u);
  EXPECT_EQ(Run(), 1);
  EXPECT_EQ(Seen::calcs.size(), 2u);
}

// ---- interval requests ----

TEST_F(Consumer, RefreshQueuesDependentsOrPassesToTheInputs) {
  Seen::bases[10] = {5, 6};
  ASSERT_EQ(ODBC_Refresh(6, 1000, 2000, 0), 1);  // primary: its dependents
  ASSERT_EQ(ODBC_Refresh(10, 1000, 2000, 9), 1);  // calculated: own values go, inputs refresh
  EXPECT_EQ(CurCashProcess(&data_, &cnf_), 1);
  using D = std::tuple<uint32_t, uint32_t, uint32_t>;
  EXPECT_EQ(Seen::depend4, (std::vector<D>{{6, 1000, 2000}}));
  EXPECT_EQ(CurCashProcess(&data_, &cnf_), 1);
  std::vector<cashpost> p = TakeAll();
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(+p[0].oid, kPostDelete | 10);
  EXPECT_EQ(+p[1].oid, kPostInputs | 5);
  EXPECT_EQ(+p[2].oid, kPostInputs | 6);
  for (const cashpost& x : p) {
    EXPECT_EQ(+x.time, 1000u);
    EXPECT_EQ(x.value.lo, 2000u);
    EXPECT_EQ(x.value.hi, 9u);
  }
  // An inputs refresh of a calculated parameter deletes nothing of its own.
  CurCashPost2(kPostInputs | 10, 1000, p[0].value, 0);
  EXPECT_EQ(CurCashProcess(&data_, &cnf_), 1);
  p = TakeAll();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(+p[0].oid, kPostInputs | 5);
  for (cashpost& x : p) CurCashPost2(x.oid, x.time, x.value, 0);
  Run();
  EXPECT_EQ(Seen::depend4, (std::vector<D>{{6, 1000, 2000}, {5, 1000, 2000}, {6, 1000, 2000}}));
  const std::string trace = TraceLines();
  EXPECT_EQ(Count(trace, "oid=10: OIDDEL"), 1u) << trace;
  EXPECT_NE(trace.find("oid=6: OIDREFRESH from 01/01/70 to 01/01/70"), std::string::npos) << trace;
}

TEST_F(Consumer, DeletionRemovesStoredValuesOfTheInterval) {
  for (uint32_t t : {1000u, 2000u, 3000u, 70000u}) CurCashPost(kPostArchive | 6, t, t / 1000.0, 3);
  Run();
  _qodbc* q = Open("Tesmora");
  ASSERT_EQ(ODBC_Execute(q, "DELETE=6 FROM=2000 TO=70000"), 1);
  ASSERT_EQ(ODBC_Delete(9, 0, 100), 1);  // nothing there: no log line
  EXPECT_EQ(Run(), 2);
  EXPECT_EQ(TrendRows(6), (Strings{"1000=1", "70000=70"}));
  Quv.Save();
  EXPECT_EQ(Stored(6), (Strings{"1000=1", "70000=70"}));
  const std::string log = LogText();
  EXPECT_EQ(Count(log, "OIDDEL OID=6 удалено 2 значений в интервале [01/01/70 00:33:20; 01/01/70 19:26:40["), 1u)
      << log;
  EXPECT_EQ(Count(log, "OIDDEL OID=9"), 0u);
}

// A delete the Trend table refuses deletes nothing: the interval's values
// stay in the table and in the block store, and the log says so; once the
// table takes it again, the same delete goes whole.
TEST_F(Consumer, ADeletionTheTrendTableRefusesDeletesNothingAndIsSaid) {
  for (uint32_t t : {1000u, 2000u, 3000u, 70000u}) CurCashPost(kPostArchive | 6, t, t / 1000.0, 3);
  Run();
  _qodbc* q = Open("Tesmora");
  ASSERT_EQ(ODBC_Execute(q, "CREATE TRIGGER refuse BEFORE DELETE ON Trend BEGIN SELECT RAISE(ABORT, 'kept'); END"),
            1)
      << q->error;
  ASSERT_EQ(ODBC_Delete(6, 2000, 70000), 1);
  EXPECT_EQ(Run(), 1);
  const Strings all{"1000=1", "2000=2", "3000=3", "70000=70"};
  EXPECT_EQ(TrendRows(6), all);
  Quv.Save();
  EXPECT_EQ(Stored(6), all);
  std::string log = LogText();
  EXPECT_EQ(Count(log, "OIDDEL OID=6: таблица Trend не удалила значения в интервале [01/01/70 00:33:20; 01/01/70 "
                       "19:26:40["),
            1u)
      << log;
  EXPECT_EQ(Count(log, "OIDDEL OID=6 удалено"), 0u) << log;
  ASSERT_EQ(ODBC_Execute(q, "DROP TRIGGER refuse"), 1) << q->error;
  ASSERT_EQ(ODBC_Delete(6, 2000, 70000), 1);
  EXPECT_EQ(Run(), 1);
  EXPECT_EQ(TrendRows(6), (Strings{"1000=1", "70000=70"}));
  Quv.Save();
  EXPECT_EQ(Stored(6), (Strings{"1000=1", "70000=70"}));
  log = LogText();
  EXPECT_EQ(Count(log, "OIDDEL OID=6 удалено 2 значений"), 1u) << log;
}

// Values the Trend table refuses once they were taken from the ring (a
// trigger) re-open the kept walk of their parameter's device at the earliest
// refused time, one row at a time and a batch the engine refused whole
// alike, so that the next session reads them again; the log says so. Values
// the table takes re-open nothing.
TEST_F(Consumer, ValuesTheTrendTableRefusesReopenTheWalkOfTheirDevice) {
  _qodbc* q = Open("Tesmora");
  const auto keep = [](uint32_t t) {
    WalkState w;
    w.ptr = t;
    ASSERT_EQ(KeepWalk(1, "SN-1", w), 1);
  };
  keep(100000);
  ASSERT_EQ(ODBC_Execute(q, "CREATE TRIGGER refuse BEFORE INSERT ON Trend WHEN NEW.DT IN (36000, 63000) BEGIN "
                            "SELECT RAISE(ABORT, 'refused by the test'); END"),
            1)
      << q->error;
  for (uint32_t t : {32400u, 36000u, 39600u}) CurCashPost(kPostArchive | 6, t, 1, 3);
  Run();
  EXPECT_EQ(TrendRows(6), (Strings{"32400=1", "39600=1"}));
  WalkState w = KeptWalk(1, "SN-1");
  EXPECT_EQ(w.ptr, 36000u);
  EXPECT_EQ(w.reopenGen, 1u);
  EXPECT_EQ(Count(LogText(), "Обход устройства 1 открыт заново с "), 1u) << LogText();

  // A batch the table refused whole goes again row by row: only the row it
  // refuses is refused, and the walk goes back to it; the others are filed.
  keep(200000);
  data_.Block()->enableMultiInsert = 1;
  for (uint32_t i = 0; i < kTrendBatch; ++i) CurCashPost(kPostArchive | (i % 2 ? 9 : 6), 60000 + i * 100, 2, 3);
  Run();
  EXPECT_EQ(Count(LogText(), "таблица Trend не приняла 1 значений (refused by the test)"), 2u) << LogText();
  EXPECT_EQ(Count(LogText(), "таблица Trend не приняла 50 значений"), 0u) << LogText();
  EXPECT_EQ(TrendRows(6).size(), 2u + kTrendBatch / 2 - 1);
  EXPECT_EQ(TrendRows(9).size(), kTrendBatch / 2);
  w = KeptWalk(1, "SN-1");
  EXPECT_EQ(w.ptr, 63000u);
  EXPECT_EQ(w.reopenGen, 2u);

  // Filed: nothing re-opened.
  ASSERT_EQ(ODBC_Execute(q, "DROP TRIGGER refuse"), 1) << q->error;
  keep(300000);
  for (uint32_t i = 0; i < kTrendBatch; ++i) CurCashPost(kPostArchive | 6, 250000 + i * 100, 3, 3);
  data_.Block()->enableMultiInsert = 0;
  CurCashPost(kPostArchive | 9, 250000, 3, 3);
  Run();
  EXPECT_EQ(TrendRows(9).back(), "250000=3");
  w = KeptWalk(1, "SN-1");
  EXPECT_EQ(w.ptr, 300000u);
  EXPECT_EQ(w.reopenGen, 2u);
}

// A Trend row the database could not be asked about (another program holds
// the file's write lock past the busy time-out) is refused by nobody: its
// value waits in the ring, nothing is counted, no walk re-opened, and once
// the lock is let go of it is filed.
TEST_F(Consumer, ATrendRowHeldUpByAnotherProgramsLockWaitsAndIsFiledOnceLetGo) {
  WalkState walk;
  walk.ptr = 100000;
  ASSERT_EQ(KeepWalk(1, "SN-1", walk), 1);
  ASSERT_EQ(data_.Execute("PRAGMA busy_timeout=50"), 1);
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open_v2(DbFile("TESMORA").c_str(), &other, SQLITE_OPEN_READWRITE | SQLITE_OPEN_PRIVATECACHE,
                            nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  const cashrefused before = CurCashRefused();
  const uint32_t retry = DbRetryMs;
  DbRetryMs = 0;
  PostJournalKeep(true);  // as the server keeps it
  ASSERT_EQ(CurCashPost(kPostArchive | 6, 32400, 1, 3), 1);
  EXPECT_EQ(CurCashProcess(&data_, &cnf_), 0);
  EXPECT_TRUE(CurCashStalled());
  EXPECT_EQ(+CashQue->nPost, 1u);
  EXPECT_EQ(CurCashRefused().trend, before.trend) << LogText();
  EXPECT_EQ(KeptReadPointer(1, "SN-1"), 100000u) << LogText();
  EXPECT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close_v2(other);
  EXPECT_EQ(Run(), 1);
  DbRetryMs = retry;
  EXPECT_FALSE(CurCashStalled());
  EXPECT_EQ(TrendRows(6), Strings{"32400=1"});
  EXPECT_EQ(CurCashRefused().trend, before.trend);
  EXPECT_EQ(KeptReadPointer(1, "SN-1"), 100000u);
  ASSERT_EQ(Quv.Save(), 1);
  PostJournalCommit(CurCashCommitMark());
  PostJournalKeep(false);
}

// The same through the write buffer: the batch that meets the lock stays
// whole in the block, the value that filled it waits in the ring, and once
// the lock is let go of every value is filed once, none refused.
TEST_F(Consumer, ATrendBatchHeldUpByAnotherProgramsLockWaitsWholeAndIsFiledOnce) {
  ASSERT_EQ(data_.Execute("PRAGMA busy_timeout=50"), 1);
  data_.Block()->enableMultiInsert = 1;
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open_v2(DbFile("TESMORA").c_str(), &other, SQLITE_OPEN_READWRITE | SQLITE_OPEN_PRIVATECACHE,
                            nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  const cashrefused before = CurCashRefused();
  const uint32_t retry = DbRetryMs;
  DbRetryMs = 0;
  PostJournalKeep(true);
  constexpr uint32_t kPosts = kTrendBatch + 10;
  for (uint32_t i = 0; i < kPosts; ++i) ASSERT_EQ(CurCashPost(kPostArchive | 6, 100000 + i * 3600, i, 3), 1);
  Run();
  EXPECT_TRUE(CurCashStalled());
  EXPECT_EQ(data_.Block()->trendCount, kTrendBatch - 1);
  EXPECT_EQ(+CashQue->nPost, kPosts - (kTrendBatch - 1));
  EXPECT_EQ(CurCashRefused().trend, before.trend) << LogText();
  EXPECT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close_v2(other);
  Run();
  EXPECT_EQ(ODBC_FlushTrend(data_.Block()), 1);
  DbRetryMs = retry;
  EXPECT_FALSE(CurCashStalled());
  Strings want;
  for (uint32_t i = 0; i < kPosts; ++i) want.push_back(std::to_string(100000 + i * 3600) + "=" + std::to_string(i));
  EXPECT_EQ(TrendRows(6), want);
  EXPECT_EQ(CurCashRefused().trend, before.trend);
  data_.Block()->enableMultiInsert = 0;
  ASSERT_EQ(Quv.Save(), 1);
  PostJournalCommit(CurCashCommitMark());
  PostJournalKeep(false);
}

// The flush at a turn's end: rows the table refused leave the batch, are
// counted and re-open their walk, and the turn is settled (it may be
// committed, though not every row was written); rows that meet another
// program's lock stay in the batch, and the turn is not settled until they
// are written.
TEST_F(Consumer, AFlushWhoseRowsWereOnlyRefusedIsSettledOneWaitingForALockIsNot) {
  WalkState walk;
  walk.ptr = 100000;
  ASSERT_EQ(KeepWalk(1, "SN-1", walk), 1);
  _qodbc* q = Open("Tesmora");
  ASSERT_EQ(ODBC_Execute(q, "CREATE TRIGGER refuse BEFORE INSERT ON Trend WHEN NEW.DT=36000 BEGIN "
                            "SELECT RAISE(ABORT, 'refused by the test'); END"),
            1)
      << q->error;
  data_.Block()->enableMultiInsert = 1;
  const cashrefused before = CurCashRefused();
  for (uint32_t t : {32400u, 36000u, 39600u}) CurCashPost(kPostArchive | 6, t, 1, 3);
  Run();
  ASSERT_EQ(data_.Block()->trendCount, 3);
  bool settled = false;
  EXPECT_FALSE(CurCashFlushTrend(&data_, &settled));
  EXPECT_TRUE(settled);
  EXPECT_EQ(data_.Block()->trendCount, 0);
  EXPECT_EQ(TrendRows(6), (Strings{"32400=1", "39600=1"}));
  EXPECT_EQ(CurCashRefused().trend - before.trend, 1u);
  EXPECT_EQ(KeptWalk(1, "SN-1").ptr, 36000u);

  // Held up by another program's lock: nothing refused, the rows wait.
  ASSERT_EQ(data_.Execute("PRAGMA busy_timeout=50"), 1);
  data_.Block()->enableMultiInsert = 1;
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open_v2(DbFile("TESMORA").c_str(), &other, SQLITE_OPEN_READWRITE | SQLITE_OPEN_PRIVATECACHE,
                            nullptr),
            SQLITE_OK);
  CurCashPost(kPostArchive | 6, 43200, 2, 3);
  Run();
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_FALSE(CurCashFlushTrend(&data_, &settled));
  EXPECT_FALSE(settled);
  EXPECT_EQ(data_.Block()->trendCount, 1);
  EXPECT_EQ(CurCashRefused().trend - before.trend, 1u);
  EXPECT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close_v2(other);
  EXPECT_TRUE(CurCashFlushTrend(&data_, &settled));
  EXPECT_TRUE(settled);
  EXPECT_EQ(TrendRows(6), (Strings{"32400=1", "39600=1", "43200=2"}));
  data_.Block()->enableMultiInsert = 0;
}

// Values the Trend table always refuses (a constraint the rows never meet)
// re-open the walk of their device in the sessions that read them, and
// once three sessions' values of that time were refused, they are given
// up: the walk is left where it got to, the log names the span, and the
// refusal is still counted. A second refusal in a session already held
// there counts no session; a refusal at another time re-opens again.
TEST_F(Consumer, ValuesTheTrendTableAlwaysRefusesAreGivenUpAfterThreeSessions) {
  _qodbc* q = Open("Tesmora");
  ASSERT_EQ(ODBC_Execute(q, "CREATE TRIGGER refuse BEFORE INSERT ON Trend WHEN NEW.Val < 0 BEGIN "
                            "SELECT RAISE(ABORT, 'out of range'); END"),
            1)
      << q->error;
  // One session: it read 10:00..11:00 and moved its pointer past them; the
  // values of 10:00 and 10:30 do not meet the table's rule.
  const auto session = [&] {
    WalkState w;
    w.ptr = 43200;
    ASSERT_EQ(KeepWalk(1, "SN-1", w), 1);
    for (uint32_t t : {36000u, 37800u, 39600u}) CurCashPost(kPostArchive | 6, t, t == 39600 ? 1 : -1, 3);
    CurCashPost(kPostArchive | 9, 36000, -1, 3);  // the same time again, held already
    Run();
  };
  const uint32_t refusedBefore = CurCashRefused().trend;
  for (uint32_t n = 1; n < kWalkAsideSessions; ++n) {
    session();
    const WalkState w = KeptWalk(1, "SN-1");
    EXPECT_EQ(w.ptr, 36000u) << n;
    EXPECT_EQ(w.reopenTries, n);
  }
  EXPECT_EQ(Count(LogText(), "пропущены"), 0u) << LogText();
  session();
  WalkState w = KeptWalk(1, "SN-1");
  EXPECT_EQ(w.ptr, 43200u);
  EXPECT_EQ(w.reopenTries, kWalkAsideSessions);
  EXPECT_EQ(Count(LogText(), "Значения устройства 1 с 01.01.1970 10:00:00 до 01.01.1970 10:30:00 база данных не "
                             "приняла, сеансов: 3; обход с них не открывается заново, они пропущены"),
            1u)
      << LogText();
  EXPECT_EQ(CurCashRefused().trend - refusedBefore, 3u * kWalkAsideSessions);
  EXPECT_EQ(TrendRows(6), (Strings{"39600=1"}));

  // Values refused at another time re-open the walk again.
  CurCashPost(kPostArchive | 6, 40000, -2, 3);
  Run();
  w = KeptWalk(1, "SN-1");
  EXPECT_EQ(w.ptr, 40000u);
  EXPECT_EQ(w.reopenTries, 1u);
}

// A session's values may be refused after the device's next session
// opened (the server files them later): that refusal is the earlier
// session's. The next session's note comes through the ring behind them,
// so it counts only a refusal after it: each session counts once, and the
// values are given up after three sessions, not two.
TEST_F(Consumer, ALateRefusalOfASessionsValuesCountsThatSessionNotTheNextOne) {
  ConsumerSeams seams = Seen::Seams();
  seams.command = OidStrProcess;
  SetConsumerSeams(seams);
  _qodbc* q = Open("Tesmora");
  ASSERT_EQ(ODBC_Execute(q, "CREATE TRIGGER refuse BEFORE INSERT ON Trend WHEN NEW.Val < 0 BEGIN "
                            "SELECT RAISE(ABORT, 'out of range'); END"),
            1)
      << q->error;
  WalkState past;
  past.ptr = 43200;
  ASSERT_EQ(KeepWalk(1, "SN-1", past), 1);
  const auto opens = [] { ASSERT_EQ(Send2MainThread(nullptr, "REOPENED=1", 0, 0), 1); };
  // Session 1 read 10:00 and went past; its value is refused.
  CurCashPost(kPostArchive | 6, 36000, -1, 3);
  Run();
  EXPECT_EQ(KeptWalk(1, "SN-1").reopenTries, 1u);
  // Another of its values of that time waited in the ring while session 2
  // opened: refused, it still counts session 1, already counted.
  CurCashPost(kPostArchive | 9, 36000, -1, 3);
  opens();
  Run();
  WalkState w = KeptWalk(1, "SN-1");
  EXPECT_EQ(w.ptr, 36000u);
  EXPECT_EQ(w.reopenTries, 1u);
  // Session 2's own values, refused before its report: its try.
  CurCashPost(kPostArchive | 6, 36000, -1, 3);
  Run();
  w = KeptWalk(1, "SN-1");
  EXPECT_EQ(w.ptr, 36000u);
  EXPECT_EQ(w.reopenTries, 2u);
  EXPECT_EQ(Count(LogText(), "пропущены"), 0u) << LogText();
  // Session 3 reads them again and gets past: the third try gives them up.
  opens();
  ASSERT_EQ(KeepWalk(1, "SN-1", past), 1);
  CurCashPost(kPostArchive | 6, 36000, -1, 3);
  Run();
  w = KeptWalk(1, "SN-1");
  EXPECT_EQ(w.ptr, 43200u);
  EXPECT_EQ(w.reopenTries, kWalkAsideSessions);
  EXPECT_EQ(Count(LogText(), "сеансов: 3; обход с них не открывается заново, они пропущены"), 1u) << LogText();
}

TEST_F(Consumer, FunctionsWorkOnTheStoredValuesOfTheInterval) {
  const uint32_t h10 = 1700042400;  // 10:00 UTC
  for (uint32_t t : {h10, h10 + 1200, h10 + 3900, h10 + 3960}) CurCashPost(kPostArchive | 6, t, 1, 3);
  for (uint32_t t : {h10, h10 + 60, h10 + 120}) CurCashPost(kPostArchive | 9, t, t - h10, 3);
  Run();
  ASSERT_EQ(ODBC_Func(6, h10, h10 + 7200, 2), 1);  // first point of each hour stays
  ASSERT_EQ(ODBC_Func(9, h10 + 60, h10 + 120, 1), 1);
  ASSERT_EQ(ODBC_Func(9, h10, h10 + 120, 7), 1);  // unknown: nothing
  Run();
  char want[64];
  std::snprintf(want, sizeof want, "%u=1", h10);
  Strings six = Stored(6);
  ASSERT_EQ(six.size(), 2u);
  EXPECT_EQ(six[0], want);
  std::snprintf(want, sizeof want, "%u=1", h10 + 3900);
  EXPECT_EQ(six[1], want);
  EXPECT_EQ(Stored(9).size(), 2u);
  const std::string log = LogText();
  EXPECT_EQ(Count(log, "FUNC_1ST_HOUR OID=6 удалено 2 значений"), 1u) << log;
  EXPECT_EQ(Count(log, "FUNC_DEL OID=9 удалено 1 значений"), 1u) << log;
}

// Functions that find nothing to do fill no log: the first is said, the
// repeats are counted and said once the minute is over.
TEST_F(Consumer, RepeatedEmptyFunctionsAreSaidOnceAMinuteWithTheirCount) {
  ts::FakeClock clock;
  ts::ScopedClock scoped(&clock);
  const uint32_t h10 = 1700042400;
  const size_t before = Count(LogText(), "FUNC_DEL OID=");
  for (uint32_t i = 0; i < 3000; ++i) ASSERT_EQ(ODBC_Func(i % 2 ? 6 : 9, h10 + i, h10 + i + 1, 1), 1);
  Run();
  EXPECT_EQ(Count(LogText(), "FUNC_DEL OID="), before + 1);
  clock.Advance(kLogRepeatsMs);
  LogRepeatsFlush();
  const std::string log = LogText();
  EXPECT_EQ(Count(log, "FUNC_DEL OID="), before + 2) << log;
  EXPECT_EQ(Count(log, "(ещё 2999 раз за 60 с)"), 1u) << log;
}

TEST_F(Consumer, FuncV3V4MovesValuesOnlyOnceTheCopyIsStored) {
  const uint32_t t0 = 1700042400;
  for (uint32_t i = 0; i < 5; ++i) CurCashPost(kPostArchive | 6, t0 + 600 * i, 10 + i, 3);
  Run();
  // Without its table the copy cannot be stored: nothing is deleted.
  Exec(Open("Tesmora"), "ALTER TABLE Trend4 RENAME TO Trend4x");
  ASSERT_EQ(ODBC_Func(6, t0, t0 + 1800, 3), 1);
  Run();
  EXPECT_EQ(Stored(6).size(), 5u);
  EXPECT_EQ(Count(LogText(), "FUNC_V3_V4 OID=6 копия не записана"), 1u) << LogText();
  Exec(Open("Tesmora"), "ALTER TABLE Trend4x RENAME TO Trend4");

  ASSERT_EQ(ODBC_Func(6, t0, t0 + 1800, 3), 1);
  Run();
  EXPECT_EQ(Stored(6).size(), 2u);
  EXPECT_EQ(Column("TESMORA", "SELECT SUM(Cnt) FROM Trend4 WHERE ObjId=6"), (Strings{"3"}));
  const std::string log = LogText();
  EXPECT_EQ(Count(log, "FUNC_V3_V4 OID=6 скопировано 3 значений"), 1u) << log;
  EXPECT_EQ(Count(log, "FUNC_V3_V4 OID=6 удалено 3 значений"), 1u) << log;
}

TEST_F(Consumer, CommandLinesWithoutAHandlerAreAnsweredAndFreed) {
  const uint16_t waited = MyAddAtom("NEWDEV=1");
  const uint16_t posted = MyAddAtom("QMSG=hello");
  cashval w;
  w.lo = waited;
  w.hi = 1;
  CurCashPost2(kPostString, 0, w, 0);
  w.lo = posted;
  w.hi = 0;
  CurCashPost2(kPostString, 0, w, 0);
  EXPECT_EQ(Run(), 2);
  char buf[64] = "";
  MyGetAtomName(waited, buf, sizeof buf);
  EXPECT_STREQ(buf, "EXIT=0");
  buf[0] = 'x';
  MyGetAtomName(posted, buf, sizeof buf);
  EXPECT_STREQ(buf, "");
  MyDeleteAtom(waited);
}

}  // namespace
