// Aggregate functions: the arithmetic over runs of points, then the same
// functions over values stored in the block store of a real SQLite file,
// read through ODBC_Aggregate, DBReadAndAgregate and formulas.
#include "db/AggFunc.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cache/CashQue.h"
#include "db/CheckDBfull.h"
#include "tests/DbFixture.h"
#include "TzPin.h"
#include "base/Settings.h"
#include "TsError.h"
#include "db/quvdb.h"
#include "db/tesmoradb.h"
#include "calc/vplc.h"

namespace {

// This is a UTC midnight (19675 whole days of 86400 s), so At(10) is ten in the morning with no
// remainder to correct for.
constexpr uint32_t kDay = 1699920000;  // 2023-11-14 00:00:00 UTC
constexpr uint32_t At(int h, int m = 0) { return kDay + h * 3600 + m * 60; }

// One stored value: its time in seconds and the value. Lists of these are written in time order,
// except in the cases that test wrong order.
struct Pt {
  uint32_t t;
  double v;
};

// One aggregate result: the return code or point count, the value, and the time that goes with it.
// Both the expected and the computed side use it, so the two can be compared field by field.
struct Out {
  long ret;
  double value;
  uint32_t time;
};

// Prints the time as a signed offset from kDay, so At(10) shows as +36000. The unsigned difference
// wraps for earlier times, and the cast to int turns it into a negative offset.
std::string Show(const Out& o) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "ret=%ld value=%.10g time=%+d", o.ret, o.value, static_cast<int>(o.time - kDay));
  return buf;
}

// ---- the arithmetic alone ----

Out RunPoints(uint32_t func, uint32_t from, uint32_t to, const std::vector<Pt>& pts, const Pt* before = nullptr,
        double coef = 0) {
  // Drives one calculation without a database: AggStart sets up the context, AggBefore optionally
  // hands over the value that held before the interval, then each point goes through the callback
  // and AggEnd gives the result. The value before must go in ahead of the points, as it is older
  // than they are.
  dbraa c;
  AggStart(&c, 5, func, from, to, coef);
  if (before) AggBefore(&c, before->t, before->v);
  for (const Pt& p : pts)
    if (DBReadAndAgregate_CB(p.t, p.v, &c) == 4) break;
  Out o{};
  o.ret = AggEnd(&c, &o.value, &o.time);
  return o;
}

// The interval is 10:00 to 11:00 unless a case says otherwise, with the start included and the end
// excluded. The return value is mostly the number of points that counted, and functions without a
// time of their own answer the interval's start.
TEST(AggregateArithmetic, FunctionsOverRunsOfPoints) {
  const uint32_t f = At(10), t = At(11);
  // The values before are passed by address and outlive the table. before5 with a start of 10:15
  // gives 5 * 900 s up to the point at 10:30, then 7 * 1800 s to the end, which is 17100.
  const Pt before5{At(10), 5};
  const Pt before1{At(9), 1};
  const Pt before0{At(9), 0};
  const Pt before5n{At(9), 5};
  const std::vector<Pt> none;
  // The points at 9:59 and 11:00 lie outside the interval; either would become the minimum if it
  // counted. The four inside sum to 3 + 1 + 1 + 2.6 = 7.6, and the minimum 1 occurs twice, so the
  // earlier time, 10:10, is expected.
  const std::vector<Pt> mixed = {{At(9, 59), 0}, {At(10, 5), 3}, {At(10, 10), 1}, {At(10, 20), 1},
                                 {At(10, 30), 2.6}, {At(11), -1}};
  // The changes are 0 to 1, 1 to 0 and 0 to 1, with the repeated 1 ignored: CNT is 3, CNT0 is 1
  // and CNT1 is 2. The leading 0 is no change, while a leading 1 in the later cases counts as one.
  const std::vector<Pt> states = {{At(10, 5), 0}, {At(10, 10), 1}, {At(10, 20), 1}, {At(10, 30), 0}, {At(10, 40), 1}};
  // One row of the table. The edge cases worth knowing: a counter that falls from 150 to 20 adds
  // 21 to DIF, so 50 + 21 = 71; a step that crosses an edge of the interval adds only its share by
  // time, so half of 100 at each end gives 100; SHARP at 10:00 between 10 at 9:00 and 20 at 11:00
  // gives 15.
  struct Case {
    const char* name;
    uint32_t func, from, to;
    std::vector<Pt> pts;
    const Pt* before;
    double coef;
    Out expect;
  } cases[] = {
      {"AVG of nothing", kAggAvg, f, t, none, nullptr, 0, {0, 0, f}},
      {"MIN of nothing", kAggMin, f, t, none, nullptr, 0, {0, 0, f}},
      {"MAX of nothing", kAggMax, f, t, none, nullptr, 0, {0, 0, f}},
      {"MIN, first on ties", kAggMin, f, t, mixed, nullptr, 0, {4, 1, At(10, 10)}},
      {"MAX", kAggMax, f, t, mixed, nullptr, 0, {4, 3, At(10, 5)}},
      {"MIN beyond 1e11", kAggMin, f, t, {{At(10, 1), 2e11}, {At(10, 2), 1.5e11}}, nullptr, 0, {2, 1.5e11, At(10, 2)}},
      {"MAX below -1e11", kAggMax, f, t, {{At(10, 1), -2e11}, {At(10, 2), -1.5e11}}, nullptr, 0,
       {2, -1.5e11, At(10, 2)}},
      {"AVG", kAggAvg, f, t, mixed, nullptr, 0, {4, 7.6 / 4, f}},
      {"SUM", kAggSum, f, t, mixed, nullptr, 0, {4, 7.6, f}},
      {"FIRST", kAggFirst, f, t, mixed, nullptr, 0, {1, 3, At(10, 5)}},
      {"LAST", kAggLast, f, t, mixed, nullptr, 0, {4, 2.6, At(10, 30)}},
      {"TM_FIRST", kAggTmFirst, f, t, mixed, nullptr, 0, {1, double(At(10, 5)), At(10, 5)}},
      {"TM_LAST", kAggTmLast, f, t, mixed, nullptr, 0, {4, double(At(10, 30)), At(10, 30)}},
      {"POINT_CNT", kAggPointCnt, f, t, mixed, nullptr, 0, {4, 4, f}},
      {"ROUND", kAggRound, f, t, mixed, nullptr, 0, {4, 3, f}},
      {"PROJ", kAggProj, f, t, mixed, nullptr, 0.5, {4, 3.8, f}},
      {"unknown id as LAST without a time", 0x40, f, t, mixed, nullptr, 0, {4, 2.6, f}},
      {"INTG", kAggIntg, f, t, {{At(10), 5}, {At(10, 30), 7}}, nullptr, 0, {2, 21600, f}},
      {"AVGTM", kAggAvgTm, f, t, {{At(10), 5}, {At(10, 30), 7}}, nullptr, 0, {2, 6, f}},
      {"INTG ends after the interval", kAggIntg, f, t, {{At(10), 5}, {At(10, 30), 7}, {At(11, 30), 100}}, nullptr,
       0, {2, 21600, f}},
      {"INTG from a value before", kAggIntg, At(10, 15), t, {{At(10, 30), 7}}, &before5, 0, {2, 17100, At(10, 15)}},
      {"INTG of a value before only", kAggIntg, f, t, none, &before1, 0, {1, 3600, f}},
      {"CNT", kAggCnt, f, t, states, nullptr, 0, {5, 3, f}},
      {"CNT0", kAggCnt0, f, t, states, nullptr, 0, {5, 1, f}},
      {"CNT1", kAggCnt1, f, t, states, nullptr, 0, {5, 2, f}},
      {"CNT, first value 1", kAggCnt, f, t, {{At(10, 5), 1}}, nullptr, 0, {1, 1, f}},
      {"CNT1, first value 1", kAggCnt1, f, t, {{At(10, 5), 1}}, nullptr, 0, {1, 1, f}},
      {"TM1", kAggTm1, f, t, {{At(10), 1}, {At(10, 20), 0}}, nullptr, 0, {2, 1200, f}},
      {"TM0", kAggTm0, f, t, {{At(10), 1}, {At(10, 20), 0}}, nullptr, 0, {2, 2400, f}},
      {"TM1 of a state before only", kAggTm1, f, t, none, &before1, 0, {1, 3600, f}},
      {"TM0 of a state before only", kAggTm0, f, t, none, &before0, 0, {1, 3600, f}},
      {"TM1 of a non-zero state before", kAggTm1, f, t, none, &before5n, 0, {1, 3600, f}},
      {"TM1 with points before the start", kAggTm1, f, t, {{At(9, 30), 1}, {At(9, 40), 0}, {At(9, 50), 1}, {At(10, 30), 0}},
       &before1, 0, {1, 1800, f}},
      {"TM1 stops at the end", kAggTm1, f, t, {{At(10, 30), 1}, {At(11, 30), 0}}, nullptr, 0, {1, 1800, f}},
      {"DIF with a counter restart", kAggDif, f, t, {{At(10, 5), 100}, {At(10, 10), 150}, {At(10, 20), 20}}, nullptr,
       0, {3, 71, f}},
      {"DIF shares of the edge steps", kAggDif, f, At(12), {{At(9), 100}, {At(11), 200}, {At(13), 300}}, nullptr, 0,
       {2, 100, f}},
      {"SHARP", kAggSharp, f, At(12), {{At(9), 10}, {At(11), 20}}, nullptr, 0, {1, 15, f}},
      {"SHARP at the start", kAggSharp, f, At(12), {{At(9), 10}, {At(10), 12}, {At(11), 20}}, nullptr, 0, {1, 12, f}},
      {"SHARP without a point inside", kAggSharp, f, t, {{At(9), 10}, {At(11), 20}}, nullptr, 0, {0, 0, f}},
      {"SHARP without a point before", kAggSharp, f, At(12), {{At(11), 20}}, nullptr, 0, {0, 0, f}},
      {"out of order", kAggSum, f, t, {{At(10, 10), 1}, {At(10, 5), 2}}, nullptr, 0, {-1, 0, f}},
      {"out of order before the interval", kAggSum, f, t, {{At(9, 10), 1}, {At(9, 5), 2}}, nullptr, 0, {0, 0, f}},
  };
  for (const Case& c : cases) {
    const Out got = RunPoints(c.func, c.from, c.to, c.pts, c.before, c.coef);
    EXPECT_EQ(got.ret, c.expect.ret) << c.name << ": " << Show(got);
    // The tolerance is absolute for small values and relative for large ones: 1e-9 around 1, but
    // 150 around 1.5e11. Times are compared exactly on their own.
    EXPECT_NEAR(got.value, c.expect.value, 1e-9 * std::max(1.0, std::fabs(c.expect.value))) << c.name;
    EXPECT_EQ(got.time, c.expect.time) << c.name << ": " << Show(got);
  }
}

// The callback answers 4 once further points cannot change the result, so that a reader can stop
// early. FIRST settles on the point at 10:05, the second one; INTG needs the point at 11:30 to
// know that the interval is over; SUM takes all five.
TEST(AggregateArithmetic, SettledFunctionsStopReading) {
  const std::vector<Pt> pts = {{At(9), 1}, {At(10, 5), 2}, {At(10, 6), 3}, {At(11, 30), 4}, {At(12), 5}};
  struct {
    uint32_t func;
    // Points handed over, including the one that was answered with 4.
    size_t read;
  } cases[] = {{kAggFirst, 2}, {kAggTmFirst, 2}, {kAggSharp, 2}, {kAggIntg, 4}, {kAggDif, 4}, {kAggSum, 5}};
  for (const auto& c : cases) {
    dbraa ctx;
    AggStart(&ctx, 5, c.func, At(10), At(11), 0);
    size_t n = 0;
    while (n < pts.size() && DBReadAndAgregate_CB(pts[n].t, pts[n].v, &ctx) != 4) ++n;
    // The loop leaves n on the point that was answered with 4, so n + 1 were read. When nothing
    // stops it, n is already 5 and the minimum keeps the count from becoming 6.
    EXPECT_EQ(std::min(n + 1, pts.size()), c.read) << c.func;
  }
}

TEST(AggregateNames, LookedUpIgnoringCase) {
  EXPECT_EQ(GetFunkId("MIN"), kAggMin);
  EXPECT_EQ(GetFunkId("avgtm"), kAggAvgTm);
  EXPECT_EQ(GetFunkId("Tm_Last"), kAggTmLast);
  EXPECT_EQ(GetFunkId("VALUE"), kAggValue);
  EXPECT_EQ(GetFunkId("first0"), kAggFirst0);
  EXPECT_EQ(GetFunkId("FORMULA"), kFnFormula);
  EXPECT_EQ(GetFunkId("LPSHARP2"), kFnLpSharp2);
  // A known name followed by more letters must not match, and neither an empty nor a null name may
  // find an entry.
  EXPECT_EQ(GetFunkId("MINI"), kNoFunc);
  EXPECT_EQ(GetFunkId(""), kNoFunc);
  EXPECT_EQ(GetFunkId(nullptr), kNoFunc);
  // 34 entries; every id from 0 to 0x21 once.
  std::vector<int> seen(0x22);
  int n = 0;
  for (const aggfunc* f = AggFunc; f->name; ++f, ++n) {
    // This has to be an assertion that ends the test, because the id indexes seen on the next
    // line.
    ASSERT_LT(f->id, 0x22u) << f->name;
    ++seen[f->id];
  }
  EXPECT_EQ(n, 34);
  // 0x22 is 34, so 34 counters that are exactly 1 mean there is no gap and no duplicate among the
  // ids.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), 0x22);
  // These pin positions in the table as well as ids, so inserting or reordering entries fails
  // here.
  EXPECT_EQ(AggFunc[20].id, kAggValue);
  EXPECT_EQ(AggFunc[22].id, kFnLpCalc);
}

// ---- over the block store of a real data database ----

bool CacheParam(uint32_t oid, QuvParam* out) {
  // Parameter descriptions come from the cache instead of the database. An oid that no test
  // created gives false, as 999 does in ExportAnswersCodes.
  cashcnf* e = CurCashGet(kKindParam, oid, 0);
  if (!e) return false;
  *out = QuvParam{};
  out->flags2 = e->flags2;
  out->Period = e->Period;
  out->Calc = e->Calc;
  out->CalcId = e->CalcId;
  out->Koeff = e->Koeff;
  return true;
}

// Inputs of each formula parameter by its id, in the order of @1, @2 and so on. It is global
// because the hook InputOf reads it; SetUp empties it so that no test sees another's inputs.
std::map<uint32_t, std::vector<uint32_t>> gInputs;
cashcnf* InputOf(cashcnf* par, uint32_t n) {
  auto it = gInputs.find(par->oid & kIdMask);
  // n counts from 1, so @2 reads index 1. A number beyond the list gives null, which the
  // calculator reports as an unknown variable, as for @5 with two inputs.
  if (it == gInputs.end() || n > it->second.size()) return nullptr;
  return CurCashGet(kKindParam, it->second[n - 1], 0);
}

// Gives each test a fresh data database with its tables, an object cache and a block store, joined
// by hooks: the store asks CacheParam for parameters and formulas ask InputOf for inputs. A test
// calls Param to create a parameter, Put to store its points and Aggregate to read them back
// through the export.
class AggregateDb : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    QuvInstallOdbc();
    // MaxObjects is global, so the old value is kept for TearDown to put back.
    savedMax_ = MaxObjects;
    MaxObjects = 2000;
    ASSERT_EQ(CurCashQueInit(), 1);
    q_ = Open("Tesmora");
    ASSERT_NE(q_, nullptr);
    {
      // The session only borrows q_, so leaving this scope ends the session and keeps the block
      // open for the store and the tests.
      tesmora db(q_);
      for (const tblst* t = TblsTESMORA; t->name; ++t) CheckTable(&db, t->name, t->cols);
    }
    SetQuvParamSource(CacheParam);
    store_ = std::make_unique<quvdb>();
    store_->SetDB(q_);
    gInputs.clear();
    FormulaInput = InputOf;
  }
  void TearDown() override {
    // The hook gets a function that answers null instead of a null pointer, so a late call still
    // has something to call.
    FormulaInput = [](cashcnf*, uint32_t) -> cashcnf* { return nullptr; };
    // The store goes first, while the block it works on and the cache behind its parameter source
    // still exist.
    store_.reset();
    SetQuvParamSource(nullptr);
    CurCashQueFree();
    MaxObjects = savedMax_;
    DbTest::TearDown();
  }

  cashcnf* Param(uint32_t id, uint16_t period = 0) {
    cashcnf* e = CurCashGet(kKindParam, id, 1);
    EXPECT_NE(e, nullptr);
    e->Period = period;
    // A factor of 1 leaves stored values unscaled, so the expected numbers follow directly from
    // the points.
    e->Koeff = 1;
    return e;
  }
  void Put(uint32_t oid, const std::vector<Pt>& pts) {
    for (const Pt& p : pts) store_->Add(oid, p.t, p.v, 0, p.t);
    // Save writes out what Add has collected, so that the reads that follow find it in the
    // database. A failure here ends only Put, not the calling test.
    ASSERT_EQ(store_->Save(), 1);
  }
  Out Aggregate(uint32_t oid, uint32_t func, uint32_t from, uint32_t to, double coef = 0) {
    Out o{};
    // The value argument works in both directions: it carries the coefficient in and the result
    // out.
    o.value = coef;
    // An arbitrary time that no case expects, so a call that leaves the time unwritten is noticed.
    o.time = 12345;
    o.ret = ODBC_Aggregate(q_, oid, from, to, func, &o.time, &o.value);
    return o;
  }

  _qodbc* q_ = nullptr;
  std::unique_ptr<quvdb> store_;
  int savedMax_ = 0;
  tk::TzPin tz_{"UTC"};  // for the whole test
};

TEST_F(AggregateDb, EdgeCasesThroughTheExport) {
  const uint32_t f = At(10), t = At(11);
  Param(1);  // nothing stored
  Param(2);
  Put(2, {{At(10), 5}, {At(10, 30), 7}});
  Param(3);
  Put(3, {{At(9), 5}, {At(10, 30), 7}});
  Param(4);
  // The 3 at 9:50 lies before the interval and does not serve as the starting state: if it did,
  // the 0 at 10:05 would be one more change and CNT would be 4 instead of 3.
  Put(4, {{At(9, 50), 3}, {At(10, 5), 0}, {At(10, 10), 1}, {At(10, 20), 1}, {At(10, 30), 0}, {At(10, 40), 1}});
  Param(5);
  Put(5, {{At(10), 1}, {At(10, 20), 0}});
  Param(6);
  Put(6, {{At(9), 1}});
  Param(7);
  Put(7, {{At(10, 5), 100}, {At(10, 10), 150}, {At(10, 20), 20}});
  Param(8);
  Put(8, {{At(9), 10}, {At(11), 20}});
  Param(9);
  // Three values around the start tell the lookups apart. VALUE at 10:00 takes the 6 stored
  // exactly then, not the 8 one second later; at 9:45 it falls back to the 4 from 9:30, where
  // FIRST0 finds nothing because it wants a value at the start itself.
  Put(9, {{At(9, 30), 4}, {At(10), 6}, {At(10, 0) + 1, 8}});
  struct Case {
    const char* name;
    uint32_t oid, func, from, to;
    Out expect;
  } cases[] = {
      {"AVG of nothing", 1, kAggAvg, f, t, {0, 0, f}},
      {"MIN of nothing", 1, kAggMin, f, t, {0, 0, f}},
      {"INTG", 2, kAggIntg, f, t, {2, 21600, f}},
      {"AVGTM", 2, kAggAvgTm, f, t, {2, 6, f}},
      {"INTG from a value before", 3, kAggIntg, At(10, 15), t, {2, 5 * 900 + 7 * 1800, At(10, 15)}},
      {"CNT", 4, kAggCnt, f, t, {5, 3, f}},
      {"CNT0", 4, kAggCnt0, f, t, {5, 1, f}},
      {"CNT1", 4, kAggCnt1, f, t, {5, 2, f}},
      {"TM1", 5, kAggTm1, f, t, {2, 1200, f}},
      {"TM1 of a state before only", 6, kAggTm1, f, t, {1, 3600, f}},
      {"DIF", 7, kAggDif, f, t, {3, 71, f}},
      {"SHARP", 8, kAggSharp, f, At(12), {1, 15, f}},
      {"SHARP without a point inside", 8, kAggSharp, f, t, {0, 0, f}},
      {"VALUE at the start", 9, kAggValue, f, t, {1, 6, f}},
      {"VALUE before the start", 9, kAggValue, At(9, 45), t, {1, 4, At(9, 45)}},
      {"VALUE of nothing", 9, kAggValue, At(9), t, {0, 0, At(9)}},
      {"FIRST0", 9, kAggFirst0, f, t, {1, 6, f}},
      {"FIRST0 without a value at the start", 9, kAggFirst0, At(9, 45), t, {0, 0, At(9, 45)}},
      {"MIN", 9, kAggMin, At(9), t, {3, 4, At(9, 30)}},
  };
  for (const Case& c : cases) {
    const Out got = Aggregate(c.oid, c.func, c.from, c.to);
    EXPECT_EQ(got.ret, c.expect.ret) << c.name << ": " << Show(got) << " " << q_->error;
    EXPECT_NEAR(got.value, c.expect.value, 1e-9) << c.name;
    EXPECT_EQ(got.time, c.expect.time) << c.name << ": " << Show(got);
  }
}

}  // namespace

TEST_F(AggregateDb, WindowCoversTheParametersPeriodsAndStopsAtTheEnd) {
  // An hourly state, read for part of an hour: points earlier in the hour
  // are in time order, and the state after the interval is not counted.
  Param(20, 3600);
  // From 10:15 to 10:45 the state is 0 for the first 5 minutes, carried over from 10:10, and then
  // 1 for 25 minutes: 300 s and 1500 s. Only the point at 10:20 is inside, hence the return value
  // 1.
  Put(20, {{At(10), 1}, {At(10, 10), 0}, {At(10, 20), 1}, {At(10, 50), 0}});
  const Out tm1 = Aggregate(20, kAggTm1, At(10, 15), At(10, 45));
  EXPECT_EQ(tm1.ret, 1) << Show(tm1);
  EXPECT_EQ(tm1.value, 1500);
  const Out tm0 = Aggregate(20, kAggTm0, At(10, 15), At(10, 45));
  EXPECT_EQ(tm0.value, 300);
  const Out intg = Aggregate(20, kAggIntg, At(10, 15), At(10, 45));
  EXPECT_GT(intg.ret, 0);
  EXPECT_EQ(intg.value, 1500);
  // Points of the widened window outside the interval do not count.
  const Out avg = Aggregate(20, kAggAvg, At(10, 15), At(10, 45));
  // Averaging all four stored points would give 0.5; the single point inside gives 1.
  EXPECT_EQ(avg.ret, 1);
  EXPECT_EQ(avg.value, 1);
  // DIF reads up to 100 days around the interval for its edge steps.
  Param(21);
  // The counter rises by 100 over 100 days, and the interval is one of those days, so its share is
  // 1. Neither point is inside the interval.
  Put(21, {{At(10) - 50 * 86400, 100}, {At(10) + 50 * 86400, 200}});
  const Out dif = Aggregate(21, kAggDif, At(10), At(10) + 86400);
  EXPECT_EQ(dif.ret, 1) << Show(dif);
  EXPECT_NEAR(dif.value, 1, 1e-9);
}

TEST_F(AggregateDb, ExportAnswersCodes) {
  Param(2);
  Put(2, {{At(10), 5}, {At(10, 30), 7}});
  uint32_t tm = 0;
  double v = 0;
  EXPECT_EQ(ODBC_Aggregate(nullptr, 2, At(10), At(11), kAggIntg, &tm, &v), -1);
  _qodbc bad{};
  // A block is recognised by its self pointer, which holds its own address; a block without it is
  // refused with 0, while a null block gives -1.
  bad.self = nullptr;
  EXPECT_EQ(ODBC_Aggregate(&bad, 2, At(10), At(11), kAggIntg, &tm, &v), 0);
  EXPECT_EQ(ODBC_Aggregate(q_, 999, At(10), At(11), kAggIntg, &tm, &v), -2);
  EXPECT_NE(TraceLines().find("ODBC_GetTrend(): unknown ObjId"), std::string::npos);
  // Time and value may be left out.
  EXPECT_EQ(ODBC_Aggregate(q_, 2, At(10), At(11), kAggIntg, nullptr, nullptr), 2);
  // A block on another database is read beside and stays the caller's.
  _qodbc* cnf = Open("TesmoraCNF");
  ASSERT_NE(cnf, nullptr);
  v = 0;
  EXPECT_EQ(ODBC_Aggregate(cnf, 2, At(10), At(11), kAggIntg, &tm, &v), 2) << cnf->error;
  EXPECT_EQ(v, 21600);
  // The read went to the data database, yet the caller's block must still be valid and able to run
  // statements on its own database.
  EXPECT_EQ(cnf->self, cnf);
  EXPECT_EQ(ODBC_Execute(cnf, "SELECT 1"), 1) << cnf->error;
  // The session class reaches the export.
  tesmora db(q_);
  // The value is cleared before each call, so that a result left from the call before cannot pass
  // the check.
  v = 0;
  EXPECT_EQ(db.Aggregate(2, At(10), At(11), kAggAvgTm, &tm, &v), 2);
  EXPECT_EQ(v, 6);
  // A remote block goes to the remote kernel.
  static uint32_t seen[4];
  // The remote entry point is replaced for one call and put back afterwards, since it is shared by
  // the whole process.
  auto saved = HostODBC_Aggregate;
  HostODBC_Aggregate = [](host*, _qodbc*, uint32_t oid, uint32_t from, uint32_t to, uint32_t func, uint32_t* t,
                          double* value) {
    // A lambda without captures can reach seen only because it is static.
    seen[0] = oid, seen[1] = from, seen[2] = to, seen[3] = func;
    *t = 77;
    *value = 8.5;
    return 3;
  };
  // Any non-null link makes the block remote. The pointer is never followed here, as the
  // replacement ignores its host argument. It must be cleared again before q_ is used for local
  // work.
  q_->link = reinterpret_cast<host*>(q_);
  EXPECT_EQ(ODBC_Aggregate(q_, 2, 10, 20, kAggSum, &tm, &v), 3);
  q_->link = nullptr;
  HostODBC_Aggregate = saved;
  EXPECT_EQ(tm, 77u);
  EXPECT_EQ(v, 8.5);
  EXPECT_EQ(std::vector<uint32_t>(seen, seen + 4), (std::vector<uint32_t>{2, 10, 20, kAggSum}));
}

TEST_F(AggregateDb, DatabaseErrorsAreMinusTwo) {
  Param(2);
  Put(2, {{At(10), 5}});
  // The store is released before its table is dropped beneath it.
  store_.reset();
  ASSERT_EQ(ODBC_Execute(q_, "DROP TABLE Trend2"), 1) << q_->error;
  uint32_t tm = 0;
  double v = 0;
  // A failed read answers -2, which keeps it apart from an interval without values, which answers
  // 0.
  EXPECT_EQ(ODBC_Aggregate(q_, 2, At(10), At(11), kAggSum, &tm, &v), -2);
  EXPECT_EQ(v, 0);
  EXPECT_NE(TraceLines().find("ODBC_GetTrend(): "), std::string::npos);
}

TEST_F(AggregateDb, FormulaEdgeCasesOverStoredValues) {
  constexpr uint32_t h = At(10);
  cashcnf* par = Param(1000, 3600);
  Param(11, 3600);
  Param(12, 3600);
  // Makes @1 stand for parameter 11 and @2 for parameter 12.
  gInputs[1000] = {11, 12};
  // One value falls in the hour before h and one in the hour of h, so @1 is 5, @1[-1] is -1 and
  // @1[1] has no information.
  Put(11, {{h - 3000, -1}, {h + 60, 5}});
  Put(12, {{h + 120, 2}});
  Param(77);
  // Only the first two points are in the hour of h: SUM(77) is 7, and with @2 = 2 the formula
  // gives 9.
  Put(77, {{h + 10, 3}, {h + 20, 4}, {h + 7200, 100}});
  Param(1);
  // MIN(1,5) expects 8, the smaller stored value of parameter 1, and not the smaller of the two
  // numbers.
  Put(1, {{h + 30, 9}, {h + 40, 8}});
  // The parameter exists but has no values, so SUM(78) gives no information, whereas the
  // nonexistent 99 is an error.
  Param(78);
  // The expected text encodes four outcomes: an error text after '!', "NI" for no information,
  // "unset" for success without a value written, and otherwise the number. The first cases fix the
  // operator rules: 2^3^2 is (2^3)^2 = 64, and -2^2 is -(2^2) = -4.
  struct Case {
    const char* formula;
    const char* expect;
  } cases[] = {
      {"2+3*4", "14"},
      {"2^3^2", "64"},
      {"10-4-3", "3"},
      {"-2^2", "-4"},
      {"2*-3", "!Неполный синтаксический разбор"},
      {"2*(-3)", "-6"},
      {"1,5+1", "2.5"},
      {"1.5+1", "2.5"},
      {"MIN(1,5)", "8"},
      {"sin(0)", "0"},
      {"SIN(0)", "0"},
      {"FOO(7)", "7"},
      {"@1 > 0 ? @1 : 0", "5"},
      {"@1 > 0 IF @1 ELSE 0", "5"},
      {"@1 AND @2 ? 1 : 2", "!Неполный синтаксический разбор"},
      {"@1 AND (@2 ? 1 : 2)", "1"},
      {"NOINFO = NOINFO", "1"},
      {"NOINFO = 5", "0"},
      {"NOINFO + 1", "NI"},
      {"NOINFO ? 1 : 2", "1"},
      {"1/0", "!Деление на ноль"},
      {"1/NOINFO", "NI"},
      {"+5", "5"},
      {"/5", "5"},
      {"=5", "5"},
      {"AND 5", "5"},
      {"*5", "!Неполный синтаксический разбор"},
      {"OR 5", "!Неполный синтаксический разбор"},
      {"NOT 1", "!Неполный синтаксический разбор"},
      {"a.b", "!Неполный синтаксический разбор"},
      {"@0", "!Неизвестная @Переменная"},
      {"@5", "!Неизвестная @Переменная"},
      {"@1[-1]", "-1"},
      {"@1[1]", "NI"},
      {"'2015-01-01 00:00:00' < @1", "0"},
      {"'abc' + 1", "unset"},
      {"   ", "!Формула отсутствует"},
      {"SUM(77) + @2", "9"},
      {"POINT_CNT(77)", "2"},
      {"SUM(78)", "NI"},
      {"SUM(99)", "!Неизвестный objid=99 в аргументе"},
      {"foo", "!Идентификатор foo не поддерживается"},
      {"!x", "!Pos[0]: Неизвестная лексема '!x'"},
      {"'x", "!Pos[1]: Отсутствует ' в конце текста"},
      {"2 $", "!Pos[2]: Неизвестная лексема: $"},
  };
  tesmora db(q_);
  for (const Case& c : cases) {
    // A start value that no formula yields; finding it unchanged after a success means the
    // calculator wrote nothing.
    double v = 42.5;
    char err[kVplcErrSize] = "";
    std::string got;
    // The time is half past the hour, so the inputs are found by their hourly period and not by an
    // exact time.
    if (!Calculator(&db, c.formula, &v, par, h + 1800, err, nullptr)) {
      got = std::string("!") + err;
    } else if (IsNI(&v)) {
      got = "NI";
    } else if (v == 42.5) {
      got = "unset";
    } else {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.10g", v);
      got = buf;
    }
    EXPECT_EQ(got, c.expect) << c.formula;
  }
  // Without a session of its own, the calculator opens the data database.
  tesmora fresh;
  double v = 0;
  char err[kVplcErrSize] = "";
  ASSERT_EQ(Calculator(&fresh, "@1 + @2", &v, par, h, err, nullptr), 1) << err;
  EXPECT_EQ(v, 7);
  // Reading @1 for a result needs a session, so a null one is an error with its own text.
  EXPECT_EQ(Calculator(nullptr, "@1", &v, par, h, err, nullptr), 0);
  EXPECT_STREQ(err, "Calculator(): no database session");
  // With no place for a result and time 0, the same null session is accepted.
  EXPECT_EQ(Calculator(nullptr, "@1 + 1", nullptr, par, 0, err, nullptr), 1);
}
