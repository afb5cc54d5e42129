/*
 * Checks calculated parameters from their configuration rows to their stored results. The fixture
 * writes a small configuration, loads devices, parameters and the dependency table in that order,
 * and connects the consumer and calculation code. The calculation tests store base values
 * directly, run a single job by hand with Job() and read what it left in the ring with Posts().
 * The later tests queue jobs or post base values, let CurCashProcess do the work and look at the
 * store, because the consumer files its jobs' values without the ring. Cache entries, the
 * dependency pool, the job lists, the ring and Quv are shared by the whole process, so state left
 * from an earlier step must be drained or reset before a result is read.
 */
#include "calc/CalcJob.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <stdexcept>

#include "Clock.h"
#include "tests/ConsumerFixture.h"
#include "cache/CurCashProcess.h"
#include "calc/Depend.h"
#include "cache/GetOIdInfo.h"
#include "base/Settings.h"
#include "base/TIMES.h"
#include "db/quvdb.h"
#include "calc/vplc.h"

namespace {

// A UTC midnight, so kDay + n * kH is the start of both an hourly and a daily period. The literal
// 1699963200 in the fixture rows is kDay + 12 * kH; moving this constant means moving that switch
// point too.
constexpr uint32_t kDay = 1699920000;  // 2023-11-14 00:00 UTC
constexpr uint32_t kH = 3600;

// Parameters 1, 2, 3, 5, 7, 71 and 72 are plain inputs, the rest are calculated from them. The
// only chain of two levels is 1 and 2 to 10, then 10 and 2 to 30. Tests change cached entries in
// place (Koeff, oFormula, Period, Calc) and count on SetUp to load a new configuration for the
// next test.
class Calc : public ConsumerTest {
 protected:
  // The rows must be in the configuration before Load() reads them, and data_ must be open before
  // Quv is given its block.
  void SetUp() override {
    ConsumerTest::SetUp();
    ts::SetClock(&clock_);
    // Period is in seconds, except that 1 is a calendar day and 0 means values at their own times.
    // Calc is 1 for a formula, 2 for an aggregate of CalcId, 3 for a signed list of ids and 4 for
    // a selector. The DT of a selector's row is the time its base takes over: 40 follows parameter
    // 1 first and parameter 2 from 12:00 of kDay.
    Sql(DbFile("TESMORACNF"), R"(
INSERT INTO TB_Devices(DevId,IsBranch,SerialNumb,Name,ConnId,TmFrom) VALUES (1,0,'SN-1','Meter',0,0);
INSERT INTO TB_Objects(ObjId,Type,DevId,Name,MemInd,Period,Calc,CalcId,Koeff,Formula) VALUES
 (1,1,1,'In1',1,3600,0,0,1,''),
 (2,1,1,'In2',2,3600,0,0,1,''),
 (3,1,1,'Reading',3,0,0,0,1,''),
 (5,1,1,'G5',5,3600,0,0,1,''),
 (7,1,1,'G7',7,3600,0,0,1,''),
 (10,1,1,'Formula',10,3600,1,0,1,'FORMULA(@;@) := @1*2 + @2'),
 (11,1,1,'Double',11,3600,1,0,1,'FORMULA(@;@) := @1*2'),
 (20,1,1,'DaySum',20,1,2,1,1,'SUM(@)'),
 (30,1,1,'Group',30,3600,3,0,1,'+10-2'),
 (31,1,1,'Group57',31,3600,3,0,1,'+5-7'),
 (40,1,1,'Selector',40,3600,4,0,1,''),
 (50,1,1,'Counter',50,0,1,0,10000,'COUNTER(@;koef)'),
 (60,1,1,'MinC',60,3600,1,0,0,'MINCNST(@;koef)'),
 (70,1,1,'Rest',70,1800,1,0,1,'LPREST(@;@)'),
 (71,1,1,'HalfHours',71,1800,0,0,1,''),
 (72,1,1,'DayEnergy',72,1,0,0,1,''),
 (90,1,1,'BadCounter',90,0,1,0,50,'COUNTER(@;koef)');
INSERT INTO TB_Depend(ObjId,VarNumb,BaseId,DT,Koef) VALUES
 (10,1,1,0,0),(10,2,2,0,0),(11,1,1,0,0),(20,1,1,0,0),(30,1,10,0,0),(30,2,2,0,0),(31,1,5,0,0),(31,2,7,0,0),
 (40,1,1,0,0),(40,2,2,1699963200,0),(50,1,3,0,0),(60,1,1,0,0),(70,1,71,0,0),(70,2,72,0,0),(90,1,3,0,0);
)");
    data_.SetThrow(0);
    cnf_.SetThrow(0);
    ASSERT_EQ(data_.Open("Tesmora"), 1);
    Load();
    QuvInstallOdbc();
    InstallCurrentReads();
    InstallConsumer();
    InstallCalc();
    BecomeMain();
    CashQue->bNoGui = 1;
    TREND = 0;
    Quv.SetDB(data_.Block());
  }
  // Seams and hooks go back to defaults here, so a test that replaces calcJob cannot affect the
  // next one. Quv lets go of the database before data_ closes, and the clock pointer is cleared
  // because clock_ dies with the fixture.
  void TearDown() override {
    CCResetJobs();
    FreeDepends();
    SetConsumerSeams(ConsumerSeams{});
    SetKernelInfoSeams(KernelInfoSeams{});
    FormulaInput = [](cashcnf*, uint32_t) -> cashcnf* { return nullptr; };
    Quv.SetDB(nullptr);
    data_.Close();
    cnf_.Close();
    ts::SetClock(nullptr);
    ConsumerTest::TearDown();
  }
  // Parameters come before the dependency table, since FillDepend checks children against them and
  // takes periods from them. Tests that insert objects later call this again. A failed ASSERT
  // leaves only this function, not its caller.
  void Load() {
    ASSERT_EQ(GetOIdInfo(&cnf_, kKindDevice), 1);
    ASSERT_EQ(GetOIdInfo(&cnf_, kKindParam), 1);
    ASSERT_EQ(FillDepend(1), 1);
  }

  static cashcnf* P(uint32_t id) { return CurCashGet(kKindParam, id, 0); }
  // Goes straight to the store, past the ring, and saves at once so that a following job can read
  // the value from the database.
  void Store(uint32_t oid, uint32_t t, double v, uint32_t attr = 3) {
    Quv.Add(oid, t, v, attr, kDay);
    Quv.Save();
  }
  // The values CalcJob wrote: the posts it left in the ring.
  struct Written {
    uint32_t oid, time;
    double value;
    uint32_t attr;
  };
  // Empties the ring, so a second call returns just what was posted in between. Posts of another
  // kind are taken out too, but not returned.
  static std::vector<Written> Posts() {
    std::vector<Written> out;
    for (const cashpost& p : TakeAll())
      if ((p.oid & kKindMask) == 0x10000000) out.push_back(Written{p.oid & kIdMask, p.time, p.value.d, p.attr});
    return out;
  }
  // Empties the ring first, so that Posts() afterwards shows this job's output alone. The result
  // is the time the job worked for, or 0 when it computed nothing; depending on the function that
  // is t itself, the period's start or the time of the base's value.
  int Job(uint32_t oid, uint32_t t) {
    TakeAll();
    return CalcJob(&data_, P(oid), t);
  }
  // The stored value of oid at t ("none" when there is none).
  std::string At(uint32_t oid, uint32_t t) {
    // Values still held by Quv would be missed by the query below, so they are written out first.
    // The window t to t + 1 picks the single second t; a value 11 with attribute 2 comes back as
    // "11/2".
    Quv.Save();
    if (!data_.Trend(oid, t, t + 1, 0) || data_.Fetch() != 0) return "none";
    char b[64];
    std::snprintf(b, sizeof b, "%g/%d", data_.GetDouble(2), data_.GetInt(3));
    return b;
  }
  // Changes the cached entry under the cache lock and leaves TB_Objects alone. kF2Checked is not
  // cleared, so a test that wants the new text checked again must clear it.
  void SetFormula(uint32_t oid, const char* text) {
    CASH_LOCK(lock);
    LetString(&P(oid)->oFormula, text);
  }
  // Calls the consumer until it reports nothing left to do and returns the number of calls that
  // did work.
  int Run() {
    int n = 0;
    while (CurCashProcess(&data_, &cnf_)) ++n;
    return n;
  }
  // Each row as ObjId:VarNumb:BaseId, read from the configuration database and not from the pool.
  std::vector<std::string> DependTable() {
    return Column("TESMORACNF", "SELECT ObjId||':'||VarNumb||':'||BaseId FROM TB_Depend ORDER BY ObjId,VarNumb");
  }

  // Noon of kDay, the same moment at which selector 40 changes its base.
  ts::FakeClock clock_{kDay + 12 * kH};
  tesmora data_;
  tesmora cnf_;
};

// WhatAfterPoint counts decimal places and stops at 10, as 1/3 shows. WhatPrec turns n into a step
// of 10^-(n-1), so 4 gives 0.001; n is held within 1 to 10, so -3 acts as 1 and 11 as 10.
TEST(CalcPrecision, PlacesAndSteps) {
  const struct {
    double x;
    uint32_t places;
  } places[] = {{12.5, 1}, {3, 0}, {0.125, 3}, {-2.25, 2}, {1.0 / 3, 10}, {0, 0}};
  for (auto& c : places) EXPECT_EQ(WhatAfterPoint(c.x), c.places) << c.x;
  const struct {
    int n;
    double prec;
  } steps[] = {{1, 1}, {2, 0.1}, {4, 0.001}, {10, 1e-9}, {0, 1}, {-3, 1}, {11, 1e-9}};
  for (auto& c : steps) EXPECT_DOUBLE_EQ(WhatPrec(c.n), c.prec) << c.n;
}

// ---- the dependency table ----

TEST_F(Calc, TableLoadsSortedWithBaseFlagsAndSelectorEnds) {
  std::vector<DependRow> rows;
  ASSERT_TRUE(DependRows(&rows));
  ASSERT_EQ(rows.size(), 15u);
  EXPECT_TRUE(std::is_sorted(rows.begin(), rows.end(),
                             [](const DependRow& a, const DependRow& b) { return a.BaseId < b.BaseId; }));
  // The flag marks a parameter that feeds another one. 10 is calculated itself but feeds 30, so it
  // has the flag; 30 is only a child.
  EXPECT_TRUE(P(1)->flags2 & kF2CalcBase);
  EXPECT_TRUE(P(10)->flags2 & kF2CalcBase);
  EXPECT_FALSE(P(30)->flags2 & kF2CalcBase);
  for (const DependRow& r : rows) {
    if (r.ObjId != 40) continue;
    // A selector row ends where the next one begins: base 1 ends at the DT of base 2, and the last
    // row stays open up to 0xFFFFFFFF.
    EXPECT_EQ(r.to, r.BaseId == 1 ? 1699963200u : 0xFFFFFFFFu);
    EXPECT_EQ(r.childPeriod, 3600u);
    // TB_Depend holds 0 here; the load turns a zero factor into 1.
    EXPECT_EQ(r.Koef, 1.0);
  }
  // The selector switches at its points.
  double k = 0;
  // The end of a row is exclusive: one second before the switch still belongs to base 1, the
  // switch second itself to base 2.
  EXPECT_EQ(WhoIsBase(40, 1699963199, &k), 1u);
  EXPECT_EQ(k, 1.0);
  EXPECT_EQ(WhoIsBase(40, 1699963200, nullptr), 2u);
  EXPECT_EQ(WhoIsBase(41, 1699963200, nullptr), 0u);
  // Inputs by variable, by entry or by id; reach through other parameters.
  EXPECT_EQ(FindDepend(P(10), 2), P(2));
  EXPECT_EQ(FindDepend(reinterpret_cast<void*>(uintptr_t{10}), 1), P(1));
  EXPECT_EQ(FindDepend(P(10), 3), nullptr);
  EXPECT_EQ(IsBase(1, 0), 1u);
  EXPECT_EQ(IsBase(30, 0), 0u);
  // 1 reaches 30 by way of 10, while the opposite question on the next line gives 0: dependence
  // has a direction.
  EXPECT_EQ(IsBase(1, 30), 30u);
  EXPECT_EQ(IsBase(30, 1), 0u);
  std::vector<uint32_t> bases;
  DependBases(30, &bases);
  // The order is that of the rows sorted by base, not of the variables: 10 is variable 1 of
  // parameter 30, yet 2 comes first.
  EXPECT_EQ(bases, (std::vector<uint32_t>{2, 10}));
}

// Adds 10 as a base of 11 and 11 as a base of 10. Rows are handled in order of base, so 10 -> 11
// comes first and stays, and the way back 11 -> 10 is cut. The cut is made in the pool alone: the
// database still has three rows for 10 and two for 11.
TEST_F(Calc, LoopIsCutAndLogged) {
  Sql(DbFile("TESMORACNF"), "INSERT INTO TB_Depend(ObjId,VarNumb,BaseId,DT) VALUES (11,2,10,0),(10,3,11,0)");
  ASSERT_EQ(FillDepend(1), 1);
  EXPECT_EQ(Count(LogText(), "Параметр [10] образует петлю c [11]"), 1u) << LogText();
  std::vector<DependRow> rows;
  DependRows(&rows);
  auto has = [&](uint32_t base, uint32_t child) {
    return std::any_of(rows.begin(), rows.end(),
                       [&](const DependRow& r) { return r.BaseId == base && r.ObjId == child; });
  };
  EXPECT_TRUE(has(10, 11));
  EXPECT_FALSE(has(11, 10));
  // The table keeps both rows.
  EXPECT_EQ(Column("TESMORACNF", "SELECT COUNT(*) FROM TB_Depend WHERE ObjId IN (10,11)"),
            (std::vector<std::string>{"5"}));
}

TEST(CalcLoops, EveryLoopIsCutWithoutAnExponentialWalk) {
  auto row = [](uint32_t base, uint32_t child) {
    DependRow r{};
    r.BaseId = base;
    r.ObjId = child;
    return r;
  };
  // Walks from each child along the rows and reports a loop when it meets its start again.
  // Starting from children is enough, because every member of a loop is the child of some row. The
  // seen set lets a node be expanded once per start; without it the layered case would never
  // finish.
  auto acyclic = [](const std::vector<DependRow>& rows) {
    std::set<uint32_t> nodes;
    for (auto& r : rows) nodes.insert(r.ObjId);
    for (uint32_t start : nodes) {
      std::vector<uint32_t> todo{start};
      std::set<uint32_t> seen;
      while (!todo.empty()) {
        const uint32_t b = todo.back();
        todo.pop_back();
        for (auto& r : rows) {
          if (r.BaseId != b) continue;
          if (r.ObjId == start) return false;
          if (seen.insert(r.ObjId).second) todo.push_back(r.ObjId);
        }
      }
    }
    return true;
  };
  // CutLoops requires rows sorted by base. The sort works on a copy, so the case keeps its
  // original row count for the comparison at the end.
  auto sorted = [](std::vector<DependRow> rows) {
    std::stable_sort(rows.begin(), rows.end(), [](auto& a, auto& b) { return a.BaseId < b.BaseId; });
    return rows;
  };
  // Layers of 2 parameters, each feeding both of the next layer: 2^80 ways
  // and no loop; then the same closed by a row from the last layer back.
  std::vector<DependRow> layers;
  // Layer l has the ids 100 + 2l and 101 + 2l, up to 260 and 261 for layer 80, which makes 320
  // rows. The row added for the closed variant leads from 260 back to 100.
  for (uint32_t l = 0; l < 80; ++l)
    for (uint32_t a = 0; a < 2; ++a)
      for (uint32_t b = 0; b < 2; ++b) layers.push_back(row(100 + 2 * l + a, 100 + 2 * (l + 1) + b));
  std::vector<DependRow> closed = layers;
  closed.push_back(row(100 + 2 * 80, 100));
  std::vector<DependRow> ring;
  // 1 -> 2 -> ... -> 500 -> 1: the remainder turns the last child into 1.
  for (uint32_t i = 1; i <= 500; ++i) ring.push_back(row(i, i % 500 + 1));
  const struct {
    const char* name;
    std::vector<DependRow> rows;
    bool cuts;
  } cases[] = {
      {"pair", {row(10, 20), row(20, 10)}, true},
      {"self", {row(7, 7)}, true},
      {"triangle", {row(1, 2), row(2, 3), row(3, 1)}, true},
      {"two loops", {row(1, 2), row(2, 1), row(2, 3), row(3, 2), row(3, 4)}, true},
      {"layers", layers, false},
      {"closed layers", closed, true},
      {"ring", ring, true},
  };
  for (const auto& c : cases) {
    std::vector<DependRow> rows = sorted(c.rows);
    const int cut = CutLoops(rows);
    EXPECT_EQ(cut > 0, c.cuts) << c.name;
    // Cut rows stay in the vector with BaseId 0. With them removed the rest must be free of loops,
    // and the rest plus the returned count must give the original number, so nothing is cut
    // without being counted.
    rows.erase(std::remove_if(rows.begin(), rows.end(), [](auto& r) { return r.BaseId == 0; }), rows.end());
    EXPECT_TRUE(acyclic(rows)) << c.name;
    EXPECT_EQ(static_cast<int>(rows.size()) + cut, static_cast<int>(c.rows.size())) << c.name;
  }
}

// 99 is absent from TB_Objects, so its row is deleted. 95 is there but not loaded, as its Type is
// 0, and its row must survive: being absent from the cache is not enough to delete configuration
// data. The third row has a known child and an unknown base.
TEST_F(Calc, RowsOfMissingChildrenAreDeletedOnlyWhenTheConfigurationLacksThem) {
  Sql(DbFile("TESMORACNF"), R"(
INSERT INTO TB_Objects(ObjId,Type,DevId,Name,MemInd,Period,Calc) VALUES (95,0,1,'NotLoaded',95,3600,1);
INSERT INTO TB_Depend(ObjId,VarNumb,BaseId,DT) VALUES (99,1,54321,0),(95,1,1,0),(11,2,12345,0);
)");
  ASSERT_EQ(FillDepend(1), 1);
  EXPECT_EQ(Count(LogText(), "FillDepend(): Из TB_Depend удалено 1 неактуальных позиций"), 1u) << LogText();
  EXPECT_EQ(Column("TESMORACNF", "SELECT COUNT(*) FROM TB_Depend WHERE ObjId=99"), (std::vector<std::string>{"0"}));
  EXPECT_EQ(Column("TESMORACNF", "SELECT COUNT(*) FROM TB_Depend WHERE ObjId=95"), (std::vector<std::string>{"1"}));
  // A row of an unknown base stays, with base period 0.
  std::vector<DependRow> rows;
  DependRows(&rows);
  EXPECT_EQ(std::count_if(rows.begin(), rows.end(),
                          [](auto& r) { return r.BaseId == 12345 && r.basePeriod == 0 && r.ObjId == 11; }),
            1);
  EXPECT_EQ(Count(LogText(), "Параметр (id=99) ссылается на несуществующий параметр!"), 1u) << LogText();
  EXPECT_EQ(Count(LogText(), "В конфигурации обнаружено 1 объектов с висящими ссылками"), 1u) << LogText();
}

TEST_F(Calc, FullTableFailsTheLoadAndLookupsFindNothing) {
  // Maximum objects 2000: room for 666 rows.
  std::string sql = "INSERT INTO TB_Depend(ObjId,VarNumb,BaseId,DT) VALUES ";
  // Variables 3 to 653 are 651 further rows for parameter 11, which fill the room to the last row.
  for (int v = 3; v <= 653; ++v) sql += (v > 3 ? "," : "") + std::string("(11,") + std::to_string(v) + ",2,0)";
  Sql(DbFile("TESMORACNF"), sql.c_str());
  ASSERT_EQ(FillDepend(1), 1);  // 15 + 651 = 666 rows fit
  Sql(DbFile("TESMORACNF"), "INSERT INTO TB_Depend(ObjId,VarNumb,BaseId,DT) VALUES (11,1000,2,0)");
  EXPECT_EQ(FillDepend(1), 0);
  EXPECT_EQ(Count(LogText(), "FillDepend(): table size overflow"), 1u) << LogText();
  // Parameter 10 had its base in the load before. After the failed load even such rows are not
  // found, so no caller works with a partly filled table.
  EXPECT_EQ(FindDepend(P(10), 1), nullptr);
  EXPECT_EQ(WhoIsBase(40, kDay, nullptr), 0u);
  EXPECT_EQ(CheckDepend4(P(1), kDay, kDay, &Quv), 0);
}

// 12 keeps base 77 for @1 and gets 1234, named inside its formula, as variable 2. 13 changes from
// base 7 to its CalcId 5. 14 gets variables 1 to 3 from its list, while its old row for variable 5
// stays. A list with a syntax error adds no row for 15. Selectors 16 and 17 are only reported, one
// for having no base, the other for two rows with the same switch time.
TEST_F(Calc, RestoreWritesTheRowsTheSettingsAsk) {
  Sql(DbFile("TESMORACNF"), R"(
INSERT INTO TB_Objects(ObjId,Type,DevId,Name,MemInd,Period,Calc,CalcId,Koeff,Formula) VALUES
 (77,1,1,'B77',77,3600,0,0,1,''),
 (12,1,1,'Sum1234',12,3600,1,0,1,'FORMULA(@;@) := @1 + SUM(1234)'),
 (13,1,1,'Agg',13,1,2,5,1,'MAX(@)'),
 (14,1,1,'Grp',14,3600,3,0,1,'5+7-2'),
 (15,1,1,'BadGrp',15,3600,3,0,1,'+5*7'),
 (16,1,1,'Sel',16,3600,4,0,1,''),
 (17,1,1,'Sel2',17,3600,4,0,1,'');
INSERT INTO TB_Depend(ObjId,VarNumb,BaseId,DT) VALUES (12,1,77,0),(13,1,7,0),(14,2,9,0),(14,5,9,0),
 (17,1,5,100),(17,2,7,100);
)");
  ASSERT_EQ(GetOIdInfo(&cnf_, kKindParam), 1);
  EXPECT_EQ(RestoreDepends(&cnf_), 0);
  const std::vector<std::string> rows = DependTable();
  for (const char* want : {"12:1:77", "12:2:1234", "13:1:5", "14:1:5", "14:2:7", "14:3:2", "14:5:9"})
    EXPECT_NE(std::find(rows.begin(), rows.end(), want), rows.end()) << want;
  EXPECT_EQ(std::count_if(rows.begin(), rows.end(), [](auto& r) { return r.rfind("15:", 0) == 0; }), 0);
  const std::string log = LogText();
  for (const char* line : {"Обновление TB_Depend для [12] Sum1234", "Обновление TB_Depend для [13] Agg",
                           "Обновление TB_Depend для [14] Grp", "Ошибка синтаксиса в '+5*7' для [15] BadGrp",
                           "Отсутствует базовый параметр для [16] Sel", "Дубли точек переключения для [17] Sel2"})
    EXPECT_EQ(Count(log, line), 1u) << line << "\n" << log;
  // Settings that agree change nothing.
  EXPECT_EQ(Count(log, "Обновление TB_Depend для [10]"), 0u);
  // A second run finds table and settings in agreement and must leave the rows exactly as they
  // are.
  RestoreDepends(&cnf_);
  EXPECT_EQ(DependTable(), rows);
}

// ---- calculations ----

TEST_F(Calc, FormulaWritesItsValueOrNothing) {
  Store(1, kDay + 10 * kH, 5);
  // 5 * 2 = 10. The job is asked for 10:01 and answers with that very time, not with the start of
  // the hour.
  EXPECT_EQ(Job(11, kDay + 10 * kH + 60), static_cast<int>(kDay + 10 * kH + 60));
  auto w = Posts();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].oid, 11u);
  EXPECT_EQ(w[0].value, 10.0);
  EXPECT_EQ(w[0].attr, 2u);
  EXPECT_EQ(Job(11, kDay + 11 * kH), 0);  // no @1 in the period: NI
  EXPECT_TRUE(Posts().empty());
}

// Koeff is the lower bound here, not a factor: with Koeff 0 the values 1 and 2 give 1, where
// scaling would give 0. The attribute tells the origin: 3 when the result is a stored value, 2
// when the bound replaced it.
TEST_F(Calc, MinimumBoundKeepsItsValuesUnscaled) {
  const struct {
    std::vector<double> values;
    double koeff;
    double result;
    uint32_t attr;
  } cases[] = {{{-3, 2, 4}, 0, 0, 2}, {{1, 2}, 0, 1, 3}, {{1, 2}, 1.5, 1.5, 2}};
  uint32_t hour = kDay;
  for (const auto& c : cases) {
    // Each case has its own hour, so the minimum of one cannot include values of another.
    hour += kH;
    P(60)->Koeff = c.koeff;
    uint32_t t = hour + 100;
    for (double v : c.values) Store(1, t += 60, v);
    EXPECT_EQ(Job(60, hour + 1000), static_cast<int>(hour));
    const auto w = Posts();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].time, hour);
    EXPECT_EQ(w[0].value, c.result);
    EXPECT_EQ(w[0].attr, c.attr);
  }
}

// Koeff 10000 is the reading at which the counter wraps. 9500 followed by 200 is a drop, so one
// wrap is added: 10200. The results wait in the ring and are not stored, so the cases below start
// from the own values they store themselves.
TEST_F(Calc, CounterCarriesItsWraps) {
  // No own value yet: the earlier readings are computed first, oldest first.
  const uint32_t base = kDay + kH;
  Store(3, base, 9000);
  Store(3, base + 60, 9500);
  Store(3, base + 120, 200);
  EXPECT_EQ(Job(50, base + 120), static_cast<int>(base + 120));
  auto w = Posts();
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[0].time, base);
  EXPECT_EQ(w[0].value, 9000.0);
  EXPECT_EQ(w[1].value, 9500.0);
  EXPECT_EQ(w[2].value, 10200.0);
  // With an own value: its whole wraps plus the reading, one more on a wrap.
  const struct {
    // 123456 holds 12 whole wraps. From 9990 to 5 the reading drops, which makes 13 wraps and
    // 130005; from 20 to 35 it rises, which gives 120035. 99999 holds 9 wraps, so 7 gives 90007.
    double own, before, at, result;
  } cases[] = {{123456, 9990, 5, 130005}, {123456, 20, 35, 120035}, {99999, 3, 7, 90007}};
  uint32_t t = kDay;
  for (const auto& c : cases) {
    t += 5 * kH;
    Store(50, t - 200, c.own);
    Store(3, t - 100, c.before);
    Store(3, t, c.at);
    EXPECT_EQ(Job(50, t), static_cast<int>(t));
    w = Posts();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].time, t);
    EXPECT_EQ(w[0].value, c.result);
  }
  // A reading at or above the wrap computes nothing.
  Store(3, t + 60, 10000);
  EXPECT_EQ(Job(50, t + 60), 0);
  EXPECT_TRUE(Posts().empty());
}

// Parameter 70 takes the half-hours of 71 and corrects them so that their sum equals the daily
// energy in 72. A job for any half-hour computes the whole day and returns its start.
TEST_F(Calc, LoadProfileIsRestoredToTheDailyEnergy) {
  const uint32_t hh = 1800;
  // All 48 half-hours with one decimal: a difference below 1 goes to the largest.
  double sum = 0;
  for (uint32_t k = 0; k < 48; ++k) {
    const double v = k == 20 ? 9.5 : 1.5;
    Store(71, kDay + k * hh, v, 1);
    sum += v;
  }
  // The half-hours add up to 47 * 1.5 + 9.5 = 80 and the day says 80.4. The missing 0.4 goes to
  // the largest, number 20, which becomes 9.9 and has bit 2 added to its attribute; the others
  // keep attribute 1.
  Store(72, kDay, sum + 0.4);
  EXPECT_EQ(Job(70, kDay + 5 * hh), static_cast<int>(kDay));
  auto w = Posts();
  ASSERT_EQ(w.size(), 48u);
  double total = 0;
  for (auto& x : w) total += x.value;
  EXPECT_NEAR(total, sum + 0.4, 1e-9);
  EXPECT_NEAR(w[20].value, 9.9, 1e-9);
  EXPECT_EQ(w[20].attr, 3u);
  EXPECT_EQ(w[19].attr, 1u);

  // Two half-hours missing the next day: estimates fill them to the energy.
  const uint32_t day2 = kDay + 86400;
  sum = 0;
  for (uint32_t k = 0; k < 48; ++k) {
    if (k == 10 || k == 11) continue;
    Store(71, day2 + k * hh, 2);
    sum += 2;
  }
  // 46 half-hours of 2 make 92 and the day says 97, so the two empty places share 5.
  Store(72, day2, sum + 5);
  // Queued for another half-hour of the same day, to show that a job also removes the day's other
  // jobs it has served.
  CCAddJob1(P(70), day2 + 3 * hh);
  EXPECT_EQ(Job(70, day2 + 10 * hh), static_cast<int>(day2));
  EXPECT_TRUE(CCJobs(P(70)).empty());  // the day's jobs are served
  w = Posts();
  ASSERT_EQ(w.size(), 48u);
  total = 0;
  for (auto& x : w) total += x.value;
  EXPECT_NEAR(total, sum + 5, 1e-9);
  EXPECT_EQ(w[10].time, day2 + 10 * hh);
  EXPECT_EQ(w[10].attr, 2u);
  EXPECT_EQ(w[11].attr, 2u);
  EXPECT_NEAR(w[10].value + w[11].value, 5, 1e-9);
}

TEST_F(Calc, FunctionsOfTwoInputs) {
  Sql(DbFile("TESMORACNF"), R"(
INSERT INTO TB_Objects(ObjId,Type,DevId,Name,MemInd,Period,Calc,CalcId,Koeff,Formula) VALUES
 (80,1,1,'LpCalc',80,3600,1,0,1,'LPCALC(@;@)'),
 (81,1,1,'Repl',81,3600,1,0,1,'REPL1(@;@)'),
 (82,1,1,'Mask',82,3600,1,0,1,'MASK1(@;@)'),
 (83,1,1,'State',83,0,1,0,1,'MKSTATE(@;@)'),
 (84,1,1,'Sharp',84,0,1,0,1,'LPSHARP(@;@)'),
 (85,1,1,'Sharp2',85,0,1,0,2,'LPSHARP2(@;@)');
INSERT INTO TB_Depend(ObjId,VarNumb,BaseId,DT) VALUES (80,1,2,0),(80,2,3,0),(81,1,5,0),(81,2,7,0),(82,1,5,0),
 (82,2,7,0),(83,1,5,0),(83,2,7,0),(84,1,3,0),(84,2,2,0),(85,1,3,0),(85,2,2,0);
)");
  // The new parameters and their rows are unknown to the cache and the pool until they are loaded
  // again.
  Load();
  const uint32_t h = kH;
  // Readings 100 at 9:00 and 130 at 12:00; the profile of 2 is empty at first.
  Store(3, kDay + 9 * h, 100);
  Store(3, kDay + 12 * h, 130);
  // Hour 1 has @1 alone. Hour 2 has 4 and 7: REPL1 gives 7 and MASK1 gives 0. In hour 3 @2 is 0,
  // so both let the 4 through. MKSTATE looks at exact seconds instead: 1 where @1 has a value, 0
  // where @2 has one.
  Store(5, kDay + 1 * h + 10, 4);
  Store(7, kDay + 2 * h + 10, 7);
  Store(5, kDay + 2 * h + 20, 4);
  Store(7, kDay + 3 * h + 10, 0);
  Store(5, kDay + 3 * h + 20, 4);
  const struct {
    const char* name;
    uint32_t oid, t;
    bool written;
    uint32_t time;
    double value;
  } cases[] = {
      {"LPCALC by time shares", 80, kDay + 10 * h + 5, true, kDay + 10 * h, 10},
      {"REPL1 without @2", 81, kDay + 1 * h, false, 0, 0},
      {"REPL1 takes @2", 81, kDay + 2 * h, true, kDay + 2 * h, 7},
      {"REPL1 keeps @1 on 0", 81, kDay + 3 * h, true, kDay + 3 * h, 4},
      {"MASK1 masks", 82, kDay + 2 * h, true, kDay + 2 * h, 0},
      {"MASK1 passes", 82, kDay + 3 * h + 30, true, kDay + 3 * h, 4},
      {"MKSTATE on", 83, kDay + 1 * h + 10, true, kDay + 1 * h + 10, 1},
      {"MKSTATE off", 83, kDay + 2 * h + 10, true, kDay + 2 * h + 10, 0},
      {"MKSTATE neither", 83, kDay + 2 * h + 11, false, 0, 0},
      {"LPSHARP reading", 84, kDay + 9 * h, true, kDay + 9 * h, 100},
      {"LPSHARP without a profile", 84, kDay + 10 * h, false, 0, 0},
  };
  // LPCALC with no profile divides the increase evenly: 30 over three hours is 10 for each hour.
  // LPSHARP can repeat a reading at its own time, but has nothing to share out between readings
  // without a profile.
  for (const auto& c : cases) {
    EXPECT_EQ(Job(c.oid, c.t), c.written ? static_cast<int>(c.time) : 0) << c.name;
    const auto w = Posts();
    ASSERT_EQ(w.size(), c.written ? 1u : 0u) << c.name;
    if (!c.written) continue;
    EXPECT_EQ(w[0].time, c.time) << c.name;
    EXPECT_NEAR(w[0].value, c.value, 1e-9) << c.name;
  }
  // A profile shares the increase: 1, 1, 4 over 9:00, 10:00, 11:00.
  Store(2, kDay + 9 * h, 1);
  Store(2, kDay + 10 * h, 1);
  Store(2, kDay + 11 * h, 4);
  Job(80, kDay + 10 * h);
  auto w = Posts();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_NEAR(w[0].value, 5, 1e-9);  // (100 + 30 * 2/6) - (100 + 30 * 1/6)
  // LPSHARP by the profile's integrals: 1 before 10:00, 1 + 4 after it.
  Job(84, kDay + 10 * h);
  w = Posts();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_NEAR(w[0].value, 100 + 30 * (1.0 / 6), 1e-9);
  // LPSHARP2 from the reading at 9:00 and the profile values after it
  // (scaled by Koeff 2); from 12:00 back the estimate differs and is doubtful.
  Job(85, kDay + 11 * h);
  w = Posts();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_NEAR(w[0].value, 2 * (100 + 1 + 1), 1e-9);
  // 10 is 2 with the doubtful bit 8. Forward from 9:00 the estimate is 100 + 1 + 1 = 102, while
  // 130 less the 4 of 11:00 is 126.
  EXPECT_EQ(w[0].attr, 10u);
  EXPECT_EQ(Count(LogText(), "CalcJob(85:'Sharp2') : Недостоверная оценка для 14/11/2023 11:00"), 1u) << LogText();
}

TEST_F(Calc, GroupListSumsSignedBases) {
  const uint32_t t = kDay + 5 * kH;
  Store(5, t, 10);
  // Bit 8 marks this base as doubtful, and the mark passes to a sum that uses it: 2 | 4 | 8 = 14,
  // against 6 for a sum of base 5 alone.
  Store(7, t, 3, 3 | 8);
  const struct {
    const char* list;
    double value;
    uint32_t attr;
    bool written;
  } cases[] = {
      {"+5-7", 7, 14, true}, {"5+7", 3, 14, true}, {"+5", 10, 6, true}, {"+5+9", 10, 14, true}, {"-9", 0, 0, false},
  };
  // An id without a sign adds nothing, so "5+7" gives 3. An unknown base such as 9 makes the sum
  // doubtful but does not stop it, unless no base has a value: "-9" writes nothing.
  for (const auto& c : cases) {
    SetFormula(31, c.list);
    EXPECT_EQ(Job(31, t), c.written ? static_cast<int>(t) : 0) << c.list;
    const auto w = Posts();
    ASSERT_EQ(w.size(), c.written ? 1u : 0u) << c.list;
    if (!c.written) continue;
    EXPECT_EQ(w[0].value, c.value) << c.list;
    EXPECT_EQ(w[0].attr, c.attr) << c.list;
  }
  // Bad text is thrown by the job itself and must reach the caller. The try block is spelled out
  // so that the message can be compared too.
  for (const char* bad : {"+5x", "+5-", "+5 -7"}) {
    SetFormula(31, bad);
    try {
      Job(31, t);
      ADD_FAILURE() << bad;
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), "ошибка в синтаксисе формулы");
    }
  }
}

// 23 of 24 hours give 23 with the doubtful bit (2 | 8 = 10). Once the missing hour is stored, the
// same day gives 24 and plain 2.
TEST_F(Calc, DailySumOfAnIncompleteDayIsDoubtful) {
  for (uint32_t h = 0; h < 24; ++h)
    if (h != 7) Store(1, kDay + h * kH, 1);
  EXPECT_NE(Job(20, kDay + 5 * kH), 0);
  auto w = Posts();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].value, 23.0);
  EXPECT_EQ(w[0].attr, 10u);
  Store(1, kDay + 7 * kH, 1);
  Job(20, kDay);
  w = Posts();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].value, 24.0);
  EXPECT_EQ(w[0].attr, 2u);
}

TEST_F(Calc, FailedCheckIsLoggedOnceAndComputesNothing) {
  Store(3, kDay + 100, 5);
  EXPECT_EQ(Job(90, kDay + 100), 0);
  // The first job remembers in kF2Checked that the check was made, so the second is refused
  // without another log line.
  EXPECT_EQ(Job(90, kDay + 100), 0);
  EXPECT_TRUE(Posts().empty());
  EXPECT_EQ(Count(LogText(), "CalcTest(90:'BadCounter') : Коеффициент должен иметь вид 100, 1000, 10000 и т.п."), 1u)
      << LogText();
  char err[kCalcErrSize];
  const struct {
    uint32_t oid;
    const char* formula;
    double koeff;
    const char* reason;
  } cases[] = {
      {11, "FORMULA(@;@) := @1*2", 1, "OK"},
      {11, "FORMULA(@;@) @1*2", 1, "Отсутствует формула"},
      {11, "FORMULA(@;@) := @1*2", 0, "Коеффициент равен 0.0"},
      {60, "MINCNST(@;koef)", 0, "OK"},
      {50, "COUNTER(@;koef)", 1000, "OK"},
      {50, "COUNTER(@;koef)", 1500, "Коеффициент должен иметь вид 100, 1000, 10000 и т.п."},
  };
  for (const auto& c : cases) {
    cashcnf* p = P(c.oid);
    SetFormula(c.oid, c.formula);
    p->Koeff = c.koeff;
    // Without this, CalcTest would rely on the earlier check and not look at the changed formula
    // and Koeff. A zero Koeff is refused for FORMULA, where it is a factor, but accepted for
    // MINCNST, where it is a bound.
    p->flags2 &= ~kF2Checked;
    EXPECT_EQ(CalcTest(p, err), std::string(c.reason) == "OK" ? 1 : 0) << c.formula;
    EXPECT_STREQ(err, c.reason) << c.formula;
  }
  // LPREST needs periods that fit.
  P(70)->flags2 &= ~kF2Checked;
  // Parameter 70 has a period of 1800, so a half-hour input changed to 2400 no longer matches it.
  P(71)->Period = 2400;
  EXPECT_EQ(CalcTest(P(70), err), 0);
  EXPECT_STREQ(err, "Периоды вычисляемого параметра и @1 должны совпадать");
}

TEST_F(Calc, SelectorTakesTheBaseValidAtTheTime) {
  const uint32_t before = 1699963200 - kH, after = 1699963200;
  Store(1, before + 60, 4);
  Store(2, after + 60, 9);
  // A selector writes at the time of the base's value, 11:01, and not at the start of the hour.
  // Its attribute is the base's 3 with bit 4 added.
  EXPECT_EQ(Job(40, before), static_cast<int>(before + 60));
  auto w = Posts();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].value, 4.0);
  EXPECT_EQ(w[0].attr, 3u | 4u);
  Job(40, after);
  w = Posts();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].value, 9.0);
  EXPECT_EQ(w[0].time, after + 60);
}

TEST_F(Calc, BaseWithoutValueWritesThePlaceholder) {
  // Group 30 feeds nothing; formula 10 feeds the group.
  SetFormula(10, "+1");
  {
    // The inner block releases the lock before the job runs. 10 is now a group whose only base has
    // no value; as it feeds 30, it writes a placeholder of 0 with attribute 0x10 and still returns
    // 0. 30 feeds nothing and writes nothing.
    CASH_LOCK(lock);
    P(10)->Calc = kCalcGroup;
  }
  EXPECT_EQ(Job(10, kDay), 0);
  const auto w = Posts();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].attr, 0x10u);
  EXPECT_EQ(w[0].value, 0.0);
  EXPECT_EQ(Job(30, kDay), 0);
  EXPECT_TRUE(Posts().empty());
}

// ---- due jobs and the consumer ----

TEST_F(Calc, StoredValueMakesTheNeighbouringPeriodsDue) {
  Store(1, kDay + 10 * kH, 1);
  Store(1, kDay + 10 * kH + 1800, 2);
  Store(1, kDay + 11 * kH, 3);
  // Drops jobs queued so far, so that the lists below show the effect of the check alone.
  CCResetJobs();
  // The neighbours of 10:30 are 10:00 and 11:00, so the hour after it falls due as well.
  // CheckDepend4 below keeps to 10:30 and reaches one hour.
  EXPECT_EQ(CheckDepend3(P(1), kDay + 10 * kH + 1800, kDay + 10 * kH + 1800, &Quv), 1);
  EXPECT_EQ(CCJobs(P(11)), (std::vector<uint32_t>{kDay + 10 * kH, kDay + 11 * kH}));
  EXPECT_EQ(CCJobs(P(20)), (std::vector<uint32_t>{kDay}));
  CCResetJobs();
  EXPECT_EQ(CheckDepend4(P(1), kDay + 10 * kH + 1800, kDay + 10 * kH + 1800, &Quv), 1);
  EXPECT_EQ(CCJobs(P(11)), (std::vector<uint32_t>{kDay + 10 * kH}));
  // The selector's second base is due only from its switch point on.
  EXPECT_TRUE(CCJobs(P(40)).size() == 1);
  CCResetJobs();
  // 10:00 lies before the row of base 2 begins, so a change of parameter 2 there does not concern
  // the selector.
  EXPECT_EQ(CheckDepend4(P(2), kDay + 10 * kH, kDay + 10 * kH, &Quv), 1);
  EXPECT_TRUE(CCJobs(P(40)).empty());
  // A parameter nothing depends on.
  EXPECT_EQ(CheckDepend4(P(30), kDay, kDay, &Quv), 0);
}

TEST_F(Calc, DayServedInBulkRunsOnce) {
  for (uint32_t k = 0; k < 48; ++k) Store(71, kDay + k * 1800, 1);
  Store(72, kDay, 48);
  TakeAll();
  // Three jobs for one day: the first computes all 48 half-hours and removes the other two from
  // the list.
  for (uint32_t k : {3u, 5u, 40u}) CCAddJob1(P(70), kDay + k * 1800);
  CCAddJob1(P(70), kDay + 86400 + 1800);  // the next day stays due
  ASSERT_EQ(CurCashProcess(&data_, &cnf_), 1);  // the marker: the list runs
  // The consumer files what its jobs write at once, without the ring.
  EXPECT_TRUE(Posts().empty());
  ASSERT_TRUE(data_.Trend(70u, kDay, kDay + 86400, 0));
  int filed = 0;
  while (data_.Fetch() == 0) ++filed;
  EXPECT_EQ(filed, 48);
  EXPECT_TRUE(CCJobs(P(70)).empty());
  EXPECT_EQ(CounterCalcs.load(), 0u);
  EXPECT_EQ(CalcsTotal.load() >= 4u, true);
}

// Jobs served in bulk by an earlier job of a slice that gives way are done,
// not queued again.
TEST_F(Calc, SliceGivingWayDropsServedJobs) {
  // Static because calcJob takes a lambda without captures. They outlive the test, so both are set
  // afresh before use.
  static ts::FakeClock* clock;
  static std::vector<uint32_t> ran;
  clock = &clock_;
  ran.clear();
  ConsumerSeams seams = GetConsumerSeams();
  seams.calcJob = [](tesmora*, cashcnf* e, uint32_t t) {
    ran.push_back(t);
    // Moves the clock far enough for the consumer to give way with jobs still in its hands. The
    // call after it marks 11 and 12 as served by 10, and 21 as served by 20, so none of these may
    // run or return to the list.
    clock->Advance(1600);
    CCDoneJobs(e, t + 1, t + 3);
    return static_cast<int>(t);
  };
  SetConsumerSeams(seams);
  TakeAll();
  for (uint32_t t : {10u, 11u, 12u, 20u, 21u}) CCAddJob1(P(70), t);
  ASSERT_EQ(CurCashProcess(&data_, &cnf_), 1);
  EXPECT_EQ(ran, (std::vector<uint32_t>{10, 20}));
  EXPECT_TRUE(CCJobs(P(70)).empty());
  EXPECT_EQ(CounterCalcs.load(), 0u);
}

TEST_F(Calc, PostedValuesReachTwoLevelsThroughTheConsumer) {
  const uint32_t t = kDay + 10 * kH;
  ASSERT_EQ(CurCashPost(kPostArchive | 1, t, 5.0, 3), 1);
  ASSERT_EQ(CurCashPost(kPostArchive | 2, t, 1.0, 3), 1);
  ASSERT_EQ(CurCashPost(kPostArchive | 3, t, 9990.0, 3), 1);
  ASSERT_EQ(CurCashPost(kPostArchive | 3, t + 60, 4.0, 3), 1);
  // Results of one level make the next level due, so the consumer is run until a whole pass finds
  // no work. The limit of 10 ends the test if passes keep finding some.
  for (int pass = 0; pass < 10 && Run(); ++pass) {
  }
  EXPECT_EQ(At(10, t), "11/2");    // 5 * 2 + 1
  EXPECT_EQ(At(30, t), "10/6");    // second level: 11 - 1
  EXPECT_EQ(At(40, t), "5/7");     // selector before its switch point
  EXPECT_EQ(At(11, t), "10/2");
  EXPECT_EQ(At(60, t), "5/3");     // MINCNST with bound 0
  // 9990 followed by 4 is one wrap of 10000, hence 10004.
  EXPECT_EQ(At(50, t + 60), "10004/2");
  EXPECT_EQ(At(10, t + kH), "none");
  Quv.Save();
  ASSERT_TRUE(data_.Trend(20u, kDay, kDay + 86400, 0));
  ASSERT_EQ(data_.Fetch(), 0);
  EXPECT_EQ(data_.GetDouble(2), 5.0);
  // One hour of the day has a value, so the daily sum is 5 and doubtful: 2 | 8.
  EXPECT_EQ(data_.GetInt(3), 10);
  EXPECT_EQ(CounterCalcs.load(), 0u);
}

}  // namespace
