// The stored-value block store against real SQLite files: blocks and rows,
// writes and deletions, reads with the parameters' settings, the nearest
// search and the SELECT= and NEAREST= commands.
#include "db/quvdb.h"

#include <lzo/lzo1x.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <time.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cache/CashQue.h"
#include "Clock.h"
#include "tests/DbFixture.h"
#include "base/Portable.h"
#include "base/Settings.h"
#include "TsError.h"
#include "base/mem.h"
#include "db/vsel.h"

namespace {

std::map<uint32_t, QuvParam>& Params() {
  static std::map<uint32_t, QuvParam> params;
  return params;
}

bool Source(uint32_t oid, QuvParam* out) {
  auto it = Params().find(oid);
  if (it == Params().end()) return false;
  *out = it->second;
  return true;
}

// A configured parameter without settings.
QuvParam& Param(uint32_t oid) {
  QuvParam& p = Params()[oid];
  p = QuvParam{};
  p.Koeff = 1;
  return p;
}

struct StoredRow {
  uint32_t dt, cnt, dt2min, dt2max;
  std::vector<uint8_t> block;
};

// 2020-09-13 12:26:40 UTC; its block starts at T0 & 0xFFFF0000.
constexpr uint32_t T0 = 1600000000;
constexpr uint32_t S0 = T0 & 0xFFFF0000;
constexpr uint32_t kBlock = 0x10000;

class Quvdb : public DbTest {
 protected:
  void SetUp() override {
    saved_ = Hooks;
    DbTest::SetUp();
    QuvInstallOdbc();
    setenv("TZ", "UTC", 1);
    tzset();
    q_ = Open();
    ASSERT_NE(q_, nullptr);
    MakeTables(q_);
    Params().clear();
    SetQuvParamSource(Source);
    store_ = std::make_unique<quvdb>();
    store_->SetDB(q_);
  }
  void TearDown() override {
    store_.reset();
    DbTest::TearDown();
    Hooks = saved_;
    SetQuvParamSource(nullptr);
  }

  void MakeTables(_qodbc* q) {
    char sql[512];
    std::snprintf(sql, sizeof sql,
                  "CREATE TABLE Trend2(ObjId %s NOT NULL,DT %s NOT NULL,CNT %s,DT2MIN %s,DT2MAX %s,Par %s,"
                  "DATABLOCK %s,PRIMARY KEY(ObjId,DT))",
                  IDtype, IDtype, IDtype, IDtype, IDtype, R8type, BLOBtype);
    Exec(q, sql);
    std::snprintf(sql, sizeof sql,
                  "CREATE TABLE Trend4(ObjId %s NOT NULL,DT %s NOT NULL,CNT %s,DT2MIN %s,DT2MAX %s,"
                  "DATABLOCK %s,PRIMARY KEY(ObjId,DT))",
                  IDtype, IDtype, IDtype, IDtype, IDtype, BLOBtype);
    Exec(q, sql);
  }

  std::vector<StoredRow> Rows(uint32_t oid, const char* table = "Trend2") {
    char sql[160];
    std::snprintf(sql, sizeof sql, "SELECT DT,CNT,DT2MIN,DT2MAX,DATABLOCK FROM %s WHERE ObjId=%u ORDER BY DT",
                  table, oid);
    EXPECT_EQ(ODBC_Execute(q_, sql), 1) << q_->error;
    std::vector<StoredRow> rows;
    while (ODBC_Fetch(q_) == 0) {
      StoredRow r{};
      uint32_t* words[] = {&r.dt, &r.cnt, &r.dt2min, &r.dt2max};
      for (int c = 0; c < 4; ++c) {
        uint32_t len = 4;
        EXPECT_EQ(ODBC_GetData(q_, c + 1, &len, words[c]), 0) << q_->error;
      }
      uint32_t len = 0;
      ODBC_GetData(q_, 5, &len, nullptr);
      r.block.resize(len);
      EXPECT_EQ(ODBC_GetData(q_, 5, &len, r.block.data()), 0);
      rows.push_back(std::move(r));
    }
    return rows;
  }

  // Stores a row as an older writer left it.
  void PutRow(uint32_t oid, uint32_t dt, const std::vector<uint8_t>& block) {
    mem m;
    MemInit(&m);
    MemAdd(&m, block.data(), static_cast<uint32_t>(block.size()));
    char sql[160];
    std::snprintf(sql, sizeof sql, "INSERT INTO Trend2(ObjId,Dt,Cnt,DT2MIN,DT2MAX,DATABLOCK) VALUES(%u,%u,1,0,0,?)",
                  oid, dt);
    EXPECT_EQ(Engine.File2DB(q_, sql, &m), 0) << q_->error;
    MemFree(&m);
  }

  // Adds values at times t with value v, written at t, and saves.
  void Put(uint32_t oid, const std::vector<std::pair<uint32_t, double>>& values, uint32_t attr = 0) {
    for (auto [t, v] : values) store_->Add(oid, t, v, attr, t);
    ASSERT_EQ(store_->Save(), 1);
  }

  std::vector<std::pair<uint32_t, double>> Read(uint32_t oid, uint32_t from, uint32_t to, uint32_t dt2min = 0,
                                                uint32_t dt2max = 0) {
    std::vector<std::pair<uint32_t, double>> got;
    const int n = store_->GetTrend(oid, from, to, dt2min, dt2max, 0);
    EXPECT_EQ(n, static_cast<int>(store_->Records().size()));
    for (const QuvRec& r : store_->Records()) got.emplace_back(r.time, r.value);
    return got;
  }

  _qodbc* q_ = nullptr;
  std::unique_ptr<quvdb> store_;
  OdbcHooks saved_;
};

using Values = std::vector<std::pair<uint32_t, double>>;

// ---- blocks and rows ----

TEST_F(Quvdb, BlockAndOffsetOfATime) {
  store_->Add(5, 0x12345678, 1.5, 0x103, 0x12345678);
  EXPECT_EQ(store_->CurOid(), 5u);
  EXPECT_EQ(store_->CurStart(), 0x12340000u);
  ASSERT_EQ(store_->Points().size(), 1u);
  EXPECT_EQ(store_->Points()[0].off, 0x5678u);
  EXPECT_EQ(store_->Points()[0].tmfl & 0xFF, 0x03u);  // the low 8 attribute bits
  EXPECT_TRUE(store_->Dirty());
  EXPECT_FALSE(store_->Exists());
  ASSERT_EQ(store_->Save(), 1);
  EXPECT_TRUE(store_->Exists());
  const auto rows = Rows(5);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].dt, 0x12340000u);
  EXPECT_EQ(rows[0].cnt, 1u);
}

TEST_F(Quvdb, NinePointsPlainTheTenthPackedForPlainLzo) {
  Values v;
  for (int i = 0; i < 9; ++i) v.emplace_back(S0 + 100 + i * 1800, i * 0.5);
  Put(7, v);
  auto rows = Rows(7);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].block.size(), 12u + 9 * 14);
  EXPECT_EQ(rows[0].block[1], 0x00);  // flags 0x0003
  EXPECT_EQ(rows[0].block[0], 0x03);

  Put(7, {{S0 + 100 + 9 * 1800, 4.5}});
  rows = Rows(7);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].cnt, 10u);
  const std::vector<uint8_t>& b = rows[0].block;
  ASSERT_GT(b.size(), 12u);
  EXPECT_EQ(b[0] | (b[1] << 8), 0x8003);
  EXPECT_EQ(b[2] | (b[3] << 8), 10);
  // The points unpack with liblzo2 alone; offsets come as differences.
  ASSERT_EQ(lzo_init(), LZO_E_OK);
  std::vector<uint8_t> plain(10 * 14);
  lzo_uint len = plain.size();
  ASSERT_EQ(lzo1x_decompress_safe(b.data() + 12, b.size() - 12, plain.data(), &len, nullptr), LZO_E_OK);
  ASSERT_EQ(len, 140u);
  for (int i = 0; i < 10; ++i) {
    uint16_t off;
    double value;
    std::memcpy(&off, plain.data() + i * 14, 2);
    std::memcpy(&value, plain.data() + i * 14 + 6, 8);
    EXPECT_EQ(off, i == 0 ? (S0 + 100) & 0xFFFF : 1800) << i;
    EXPECT_EQ(value, i * 0.5) << i;
  }
}

TEST_F(Quvdb, WriteTimesInTicksAndTheRowsWindow) {
  store_->Add(3, T0, 1, 0, T0 + 25);
  store_->Add(3, T0 + 10, 2, 0, T0 + 900);
  store_->Add(3, T0 + 20, 3, 0, T0 + 300);
  ASSERT_EQ(store_->Save(), 1);
  const auto rows = Rows(3);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].dt2min, T0 + 20);  // 25 s are 2 ticks
  EXPECT_EQ(rows[0].dt2max, T0 + 900);

  Param(3);
  ASSERT_EQ(store_->GetTrend(3, T0, 0, 0, 0, 1), 3);
  EXPECT_EQ(store_->Records()[0].writeTime, T0 + 20);
  EXPECT_EQ(store_->Records()[2].time, T0 + 10);  // sorted by write time
}

TEST_F(Quvdb, IdenticalAddLeavesTheBlockClean) {
  Put(4, {{T0, 2.5}}, 0x01);
  store_->Add(4, T0, 2.5, 0x01, T0 + 600);  // only the write time differs
  EXPECT_FALSE(store_->Dirty());
  store_->Add(4, T0, 2.5, 0x201, T0);  // keep what is stored
  EXPECT_FALSE(store_->Dirty());
  store_->Add(4, T0, 9.0, 0x200, T0);
  EXPECT_FALSE(store_->Dirty());
  EXPECT_EQ(store_->Points()[0].value, 2.5);
  store_->Add(4, T0, 2.5, 0x02, T0);  // other flags
  EXPECT_TRUE(store_->Dirty());
  ASSERT_EQ(store_->Save(), 1);
  store_->Add(4, T0, -2.5, 0x02, T0);
  EXPECT_TRUE(store_->Dirty());
  EXPECT_EQ(store_->Points()[0].value, -2.5);
}

TEST_F(Quvdb, VersionTwoRowsAreUpgraded) {
  const uint32_t seconds = 40000;
  std::vector<uint8_t> b(12 + 14);
  const QuvHeader h{2, 1, S0, 6};
  const QuvPoint3 p{0x20, (seconds << 8) | 0x11, 7.25};
  std::memcpy(b.data(), &h, 12);
  std::memcpy(b.data() + 12, &p, 14);
  PutRow(6, S0, b);
  ASSERT_EQ(store_->LoadBlock(6, S0 + 5, 0), 1);
  ASSERT_EQ(store_->Points().size(), 1u);
  EXPECT_EQ(store_->Points()[0].tmfl, ((seconds / 10) << 8) | 0x11);
  store_->Add(6, S0 + 0x30, 1, 0, T0);
  ASSERT_EQ(store_->Save(), 1);
  const auto rows = Rows(6);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].block[0], 3);
  EXPECT_EQ(rows[0].cnt, 2u);
}

TEST_F(Quvdb, UnreadableRowIsReportedAndWrittenAfresh) {
  PutRow(8, S0, {1, 2, 3, 4, 5});
  DebugMsg("quvdb probe");
  EXPECT_EQ(store_->LoadBlock(8, S0, 0), 0);
  EXPECT_FALSE(store_->HasCurrent());
  store_->Add(8, S0 + 1, 3.5, 0, T0);
  EXPECT_TRUE(store_->Exists());  // the row is there, so it is overwritten
  ASSERT_EQ(store_->Save(), 1);
  const auto rows = Rows(8);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].cnt, 1u);
  Param(8);
  EXPECT_EQ(Read(8, S0, 0), (Values{{S0 + 1, 3.5}}));
  const std::string trace = TraceLines();
  if (trace.find("quvdb probe") == std::string::npos) GTEST_SKIP() << "thread-log ring not built";
  EXPECT_NE(trace.find("quvdb.LoadBlock() bad len"), std::string::npos);
}

// Random bytes in a block are damaged data, not "no data": the read answers
// no values and the log gets an alarm naming the table, parameter and block.
TEST_F(Quvdb, DamagedBlocksAreLoggedWithTheirParameter) {
  ASSERT_EQ(mkdir((dir_ + "/Logs").c_str(), 0755), 0);
  std::vector<uint8_t> noise(300);
  uint32_t x = 12345;
  for (uint8_t& b : noise) b = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 16);
  noise[0] = 0x0F;  // no format this store writes
  noise[1] = 0;
  PutRow(12, S0, noise);
  Param(12);
  EXPECT_TRUE(Read(12, S0, S0 + kBlock).empty());
  EXPECT_EQ(store_->LoadBlock(12, S0, 0), 0);
  std::ifstream f(dir_ + "/Logs/Tesmora.log");
  const std::string log((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const std::string want = "PRI=2 MSG=Повреждённые данные: блок Trend2 параметра 12 (DT=" + std::to_string(S0) + ")";
  size_t n = 0;
  for (size_t at = log.find(want); at != std::string::npos; at = log.find(want, at + 1)) ++n;
  EXPECT_EQ(n, 2u) << log;
}

TEST_F(Quvdb, LastSecondOfABlockIsKept) {
  Put(9, {{S0 + 0xFFFF, 1.0}, {S0 + 0xFFFE, 2.0}});
  Param(9);
  EXPECT_EQ(Read(9, S0, 0), (Values{{S0 + 0xFFFE, 2.0}, {S0 + 0xFFFF, 1.0}}));
}

// A value every second of a whole block: a block holds 65,535 points (its
// count is 16 bits wide), so one second is refused; every value is stored
// or its refusal told: to the adder (-1) when the store can see it, and
// always counted and logged. Stored points are never given up for added
// ones. The main store takes values for blocks it does not hold without
// reading them: a block it does not hold stays on that road.
struct FullBlockCase {
  const char* name;
  bool mainStore;
  uint32_t stored;  // points of a row written before, at the block's last seconds
};

class QuvdbFullBlock : public Quvdb, public ::testing::WithParamInterface<FullBlockCase> {};

TEST_P(QuvdbFullBlock, EveryValueOfAWholeBlockIsStoredOrItsRefusalTold) {
  ASSERT_EQ(mkdir((dir_ + "/Logs").c_str(), 0755), 0);
  const FullBlockCase& c = GetParam();
  const uint32_t blocks[] = {S0, S0 + kBlock};
  if (c.stored) {
    for (uint32_t b : blocks)
      for (uint32_t i = kBlock - c.stored; i < kBlock; ++i) store_->Add(7, b + i, -1.0 * i, 0, b + i);
    ASSERT_EQ(store_->Save(), 1);
  }
  std::unique_ptr<quvdb> store = c.mainStore ? std::make_unique<quvdb>(quvdb::MainStore{}) : std::make_unique<quvdb>();
  store->SetDB(q_);
  uint32_t told = 0;
  for (uint32_t b : blocks)
    for (uint32_t i = 0; i < kBlock; ++i) told += store->Add(7, b + i, i, 0, b + i) < 0 ? 1 : 0;
  ASSERT_EQ(store->Save(), 1);
  const uint64_t refused = store->Refused();
  store.reset();
  Param(7);
  uint64_t added = 0;
  for (uint32_t b : blocks) {
    const Values got = Read(7, b, b + kBlock);
    EXPECT_EQ(got.size(), QuvStore::kMaxPoints);
    for (const auto& [t, v] : got) {
      const uint32_t off = t - b;
      // A point stored before stays unless an added value took its place.
      if (v < 0) {
        EXPECT_GE(off, kBlock - c.stored);
        EXPECT_EQ(v, -1.0 * off);
      } else {
        EXPECT_EQ(v, off);
        ++added;
      }
    }
  }
  // Every value added is in its block or counted.
  EXPECT_EQ(refused, 2 * kBlock - added);
  EXPECT_LE(told, refused);
  if (!c.mainStore || !c.stored) {
    EXPECT_EQ(told, refused);
  }
  std::ifstream f(dir_ + "/Logs/Tesmora.log");
  const std::string log((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_NE(log.find("PRI=2 MSG=Trend2: блок oid=7 dt=" + std::to_string(S0) + " заполнен (65535 значений)"),
            std::string::npos)
      << log;
  const std::vector<StoredRow> rows = Rows(7);
  ASSERT_EQ(rows.size(), 2u);
  for (const StoredRow& r : rows) EXPECT_EQ(r.cnt, QuvStore::kMaxPoints);
}

INSTANTIATE_TEST_SUITE_P(Stores, QuvdbFullBlock,
                         ::testing::Values(FullBlockCase{"Plain", false, 0}, FullBlockCase{"Main", true, 0},
                                           FullBlockCase{"PlainOverARow", false, 1000},
                                           FullBlockCase{"MainOverARow", true, 1000}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Quvdb, FailedSaveKeepsTheBlockForTheNextTry) {
  store_->Add(2, T0, 1.0, 0, T0);
  Exec(q_, "ALTER TABLE Trend2 RENAME TO Hidden");
  EXPECT_EQ(store_->Save(), 0);
  EXPECT_TRUE(store_->Dirty());
  Exec(q_, "ALTER TABLE Hidden RENAME TO Trend2");
  EXPECT_EQ(store_->Save(), 1);
  EXPECT_EQ(Rows(2).size(), 1u);
}

// ---- open blocks ----

TEST_F(Quvdb, RoundsOfManyParametersAreWrittenTogetherAtTheSave) {
  constexpr uint32_t kParams = 50;
  for (uint32_t round = 0; round < 3; ++round)
    for (uint32_t oid = 1; oid <= kParams; ++oid) store_->Add(oid, T0 + round * 1800, oid + round, 0, T0);
  // Moving from block to block wrote nothing yet.
  EXPECT_TRUE(Rows(1).empty());
  EXPECT_EQ(store_->OpenBlocks(), kParams - 1);
  EXPECT_TRUE(store_->Dirty());
  ASSERT_EQ(store_->Save(), 1);
  EXPECT_FALSE(store_->Dirty());
  for (uint32_t oid = 1; oid <= kParams; ++oid) {
    Param(oid);
    const std::vector<StoredRow> rows = Rows(oid);
    ASSERT_EQ(rows.size(), 1u) << oid;
    EXPECT_EQ(rows[0].cnt, 3u);
  }
  // A further round updates the rows the store holds open.
  for (uint32_t oid = 1; oid <= kParams; ++oid) store_->Add(oid, T0 + 3 * 1800, 0.5, 0, T0);
  ASSERT_EQ(store_->Save(), 1);
  EXPECT_EQ(Read(7, T0, 0), (Values{{T0, 7}, {T0 + 1800, 8}, {T0 + 3600, 9}, {T0 + 5400, 0.5}}));
}

TEST_F(Quvdb, WithoutOpenBlocksEveryMoveWritesTheBlockLeft) {
  store_->SetOpenLimit(0);
  store_->Add(1, T0, 1, 0, T0);
  store_->Add(2, T0, 2, 0, T0);
  EXPECT_EQ(Rows(1).size(), 1u);
  EXPECT_TRUE(Rows(2).empty());
  EXPECT_EQ(store_->OpenBlocks(), 0u);
}

TEST_F(Quvdb, OpenBlocksStayBoundedAndLoseNothing) {
  store_->SetOpenLimit(8);
  for (uint32_t round = 0; round < 2; ++round)
    for (uint32_t oid = 1; oid <= 40; ++oid) {
      store_->Add(oid, T0 + round * 1800, oid, 0, T0);
      ASSERT_LE(store_->OpenBlocks(), 9u);
    }
  ASSERT_EQ(store_->Save(), 1);
  for (uint32_t oid = 1; oid <= 40; ++oid) {
    const std::vector<StoredRow> rows = Rows(oid);
    ASSERT_EQ(rows.size(), 1u) << oid;
    EXPECT_EQ(rows[0].cnt, 2u) << oid;
  }
}

// The cap on the points of the open blocks counts the room they take: blocks
// read back and grown by one point each take more room than their points.
TEST_F(Quvdb, TheCapOnOpenPointsCountsTheRoomTheBlocksTake) {
  constexpr uint32_t kBlocks = 48, kPoints = 40000;
  // Below the cap in points, above it in the room of the grown blocks.
  static_assert(kBlocks * kPoints < kQuvOpenPoints && (kBlocks - 1) * (kPoints + kPoints / 8) > kQuvOpenPoints);
  for (uint32_t b = 0; b < kBlocks; ++b)
    for (uint32_t i = 0; i < kPoints; ++i) store_->Add(8, S0 + b * kBlock + i, i, 0, T0);
  ASSERT_EQ(store_->Save(), 1);
  store_->SetDB(nullptr);  // this store lets go of its blocks
  store_->SetDB(q_);
  ASSERT_EQ(store_->OpenBlocks(), 0u);
  for (uint32_t b = 0; b < kBlocks; ++b) {
    store_->Add(8, S0 + b * kBlock + kPoints, 0.5, 0, T0);
    ASSERT_GE(store_->Points().capacity(), kPoints + kPoints / 8) << "the block read grew by its room";
  }
  EXPECT_LE(store_->OpenPoints(), kQuvOpenPoints);
  EXPECT_LT(store_->OpenBlocks(), kBlocks - 1);
  ASSERT_EQ(store_->Save(), 1);
  const std::vector<StoredRow> rows = Rows(8);
  ASSERT_EQ(rows.size(), kBlocks);
  for (const StoredRow& r : rows) EXPECT_EQ(r.cnt, kPoints + 1) << r.dt;
}

TEST_F(Quvdb, AChangedBlockWaitsOnlySoLongForItsWrite) {
  ts::FakeClock clock;
  ts::ScopedClock scoped(&clock);
  store_->Add(1, T0, 1, 0, T0);
  store_->Add(2, T0, 2, 0, T0);
  EXPECT_TRUE(Rows(1).empty());
  clock.Advance(kQuvDirtyMs);
  store_->Add(3, T0, 3, 0, T0);
  EXPECT_EQ(Rows(1).size(), 1u);
  EXPECT_EQ(Rows(2).size(), 1u);
}

TEST_F(Quvdb, ARowRemovedBehindTheStoreIsWrittenAgain) {
  Param(3);
  Put(3, {{T0, 1}});
  store_->Add(4, T0, 2, 0, T0);  // block of 3 stays open
  Exec(q_, "DELETE FROM Trend2 WHERE ObjId=3");
  store_->Add(3, T0 + 60, 5, 0, T0);
  ASSERT_EQ(store_->Save(), 1);
  EXPECT_EQ(Read(3, T0 + 60, 0), (Values{{T0 + 60, 5}}));
}

TEST_F(Quvdb, AnOpenBlockNeverBringsBackWhatProcTrendDeleted) {
  Param(5);
  Put(5, {{T0, 1}, {T0 + 60, 2}});
  store_->Add(6, T0, 9, 0, T0);  // block of 5 stays open
  auto drop = [](void*, uint32_t, uint32_t, double*, uint32_t*) { return 1; };
  EXPECT_EQ(store_->ProcTrend(5, T0, T0 + 61, drop, nullptr), 2);
  store_->Add(6, T0 + kBlock, 9, 0, T0);
  store_->Add(5, T0 + 120, 3, 0, T0);
  ASSERT_EQ(store_->Save(), 1);
  EXPECT_EQ(Read(5, S0, 0), (Values{{T0 + 120, 3}}));
}

TEST_F(Quvdb, AFailedSaveKeepsEveryOpenBlock) {
  store_->Add(2, T0, 1.0, 0, T0);
  store_->Add(3, T0, 2.0, 0, T0);
  Exec(q_, "ALTER TABLE Trend2 RENAME TO Hidden");
  EXPECT_EQ(store_->Save(), 0);
  EXPECT_TRUE(store_->Dirty());
  Exec(q_, "ALTER TABLE Hidden RENAME TO Trend2");
  EXPECT_EQ(store_->Save(), 1);
  EXPECT_EQ(Rows(2).size(), 1u);
  EXPECT_EQ(Rows(3).size(), 1u);
}

TEST_F(Quvdb, BlocksOfRefusedSavesWaitAndAreWrittenOnceTheDatabaseTakesThem) {
  Param(3);
  Put(3, {{S0 + 5, 0.5}});
  // The database refuses every write, as a full disk does; reads still work.
  Exec(q_, "CREATE TRIGGER FullIns BEFORE INSERT ON Trend2 BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  Exec(q_, "CREATE TRIGGER FullUpd BEFORE UPDATE ON Trend2 BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  Values want{{S0 + 5, 0.5}};
  for (uint32_t b = 0; b < 4; ++b)
    for (uint32_t k = 0; k < 3; ++k) {
      const uint32_t t = S0 + b * kBlock + 100 + k;
      store_->Add(3, t, b * 10 + k, 0, T0);
      want.emplace_back(t, b * 10 + k);
    }
  EXPECT_EQ(store_->Save(), 0);
  EXPECT_TRUE(store_->Dirty());
  // A value for a waiting block joins its copy, not the stale row; a
  // deletion reaches the waiting copies as well.
  store_->Add(3, S0 + 200, 99, 0, T0);
  want.insert(want.begin() + 4, {S0 + 200, 99});
  EXPECT_EQ(store_->Save(), 0);
  store_->Del(3, S0 + kBlock + 101, S0 + kBlock + 102);
  want.erase(std::find(want.begin(), want.end(), std::make_pair(S0 + kBlock + 101, 11.0)));
  EXPECT_EQ(store_->Save(), 0);
  // Space is back: the next save writes every waiting block.
  Exec(q_, "DROP TRIGGER FullIns");
  Exec(q_, "DROP TRIGGER FullUpd");
  EXPECT_EQ(store_->Save(), 1);
  EXPECT_FALSE(store_->Dirty());
  EXPECT_EQ(Read(3, S0, 0), want);
  EXPECT_EQ(Rows(3).size(), 4u);
}

// Another process holds the database: the save waits its busy time-out
// once, not once more for every block, and the blocks wait for the next.
TEST_F(Quvdb, ASaveRefusedByAnotherProcesssLockWaitsOnceAndKeepsEveryBlock) {
  std::snprintf(EngineOptions, sizeof EngineOptions, "busy_timeout=20");
  _qodbc* q = Open();
  store_->SetDB(q);
  for (uint32_t b = 0; b < 3; ++b) store_->Add(3, S0 + b * kBlock, b, 0, T0);
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open_v2((dir_ + "/TESMORA").c_str(), &other, SQLITE_OPEN_READWRITE | SQLITE_OPEN_PRIVATECACHE,
                            nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  DebugMsg("locked save probe");
  EXPECT_EQ(store_->Save(), 0);
  EXPECT_TRUE(store_->Dirty());
  const std::string all = TraceLines();
  const std::string trace = all.substr(std::min(all.rfind("locked save probe"), all.size()));
  EXPECT_NE(trace.find("quvdb.Save(): database is locked"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("quvdb.Save() oid="), std::string::npos) << trace;
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_EQ(store_->Save(), 1);
  EXPECT_EQ(Rows(3).size(), 3u);
}

// In the rollback journal another process's read lets the writes through
// and holds only the commit: the refused commit is the lock it is, waited
// for once; no block is tried again on its own.
TEST_F(Quvdb, ACommitRefusedByAnotherProcesssReadWaitsOnceAndKeepsEveryBlock) {
  // The file goes into the rollback journal while nothing else holds it.
  store_->SetDB(nullptr);
  Close(q_);
  sqlite3* own = nullptr;
  ASSERT_EQ(sqlite3_open_v2((dir_ + "/TESMORA").c_str(), &own, SQLITE_OPEN_READWRITE | SQLITE_OPEN_PRIVATECACHE,
                            nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(own, "PRAGMA journal_mode=DELETE", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(own);
  std::snprintf(EngineOptions, sizeof EngineOptions, "journal_mode=DELETE busy_timeout=20");
  _qodbc* q = q_ = Open();
  ASSERT_NE(q, nullptr);
  store_->SetDB(q);
  for (uint32_t b = 0; b < 2; ++b) store_->Add(3, S0 + b * kBlock, b, 0, T0);
  ASSERT_EQ(store_->Save(), 1);
  for (uint32_t b = 2; b < 5; ++b) store_->Add(3, S0 + b * kBlock, b, 0, T0);
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open_v2((dir_ + "/TESMORA").c_str(), &other, SQLITE_OPEN_READONLY | SQLITE_OPEN_PRIVATECACHE,
                            nullptr),
            SQLITE_OK);
  sqlite3_stmt* read = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(other, "SELECT * FROM Trend2", -1, &read, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(read), SQLITE_ROW);  // one row of two: the read holds the file
  DebugMsg("held read probe");
  EXPECT_EQ(store_->Save(), 0);
  EXPECT_TRUE(store_->Dirty());
  const std::string all = TraceLines();
  const std::string trace = all.substr(std::min(all.rfind("held read probe"), all.size()));
  EXPECT_NE(trace.find("quvdb.Save(): database is locked"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("quvdb.Save() oid="), std::string::npos) << trace;
  sqlite3_finalize(read);
  sqlite3_close(other);
  EXPECT_EQ(store_->Save(), 1);
  EXPECT_EQ(Rows(3).size(), 5u);
  sqlite3* check = nullptr;
  ASSERT_EQ(sqlite3_open_v2((dir_ + "/TESMORA").c_str(), &check, SQLITE_OPEN_READONLY | SQLITE_OPEN_PRIVATECACHE,
                            nullptr),
            SQLITE_OK);
  std::string mode;
  sqlite3_exec(
      check, "PRAGMA journal_mode",
      [](void* out, int, char** v, char**) {
        *static_cast<std::string*>(out) = v[0] ? v[0] : "";
        return 0;
      },
      &mode, nullptr);
  sqlite3_close(check);
  EXPECT_EQ(mode, "delete");
}

// ---- deletion ----

TEST_F(Quvdb, DelCountsWholeBlocksAndBothEdges) {
  // Four blocks of three values each.
  Values v;
  for (uint32_t b = 0; b < 4; ++b)
    for (uint32_t k = 0; k < 3; ++k) v.emplace_back(S0 + b * kBlock + 1000 + k * 1000, b * 10 + k);
  Put(11, v);
  Param(11);
  // From the second value of block 0 to before the third of block 3.
  const uint32_t from = S0 + 2000, to = S0 + 3 * kBlock + 3000;
  EXPECT_EQ(store_->Del(11, from, to), 2 + 3 + 3 + 2);
  EXPECT_EQ(Read(11, S0, 0), (Values{{S0 + 1000, 0}, {S0 + 3 * kBlock + 3000, 32}}));
  EXPECT_EQ(Rows(11).size(), 2u);
  // A range inside one block; an empty range.
  EXPECT_EQ(store_->Del(11, S0, S0 + 1001), 1);
  EXPECT_EQ(store_->Del(11, to, to), 0);
  EXPECT_EQ(Rows(11).size(), 1u);  // the emptied block's row is gone
}

TEST_F(Quvdb, DelNeverBringsBackPendingValues) {
  Param(12);
  Put(12, {{S0 + kBlock + 10, 1}});
  // Not saved yet: a value in a block that goes whole and one at the edge.
  store_->Add(12, S0 + kBlock + 20, 2, 0, T0);
  store_->Add(12, S0 + 500, 3, 0, T0);
  store_->Add(12, S0 + 10, 4, 0, T0);
  EXPECT_TRUE(store_->Dirty());
  EXPECT_EQ(store_->Del(12, S0 + 100, S0 + 2 * kBlock), 3);
  store_->Save();
  EXPECT_EQ(Read(12, S0, 0), (Values{{S0 + 10, 4}}));
}

// ---- reads with the parameters' settings ----

TEST_F(Quvdb, ReadWindowsAndWriteTimes) {
  Param(20);
  store_->Add(20, S0 + 10, 1, 0, T0 + 100);
  store_->Add(20, S0 + 20, 2, 0, T0 + 200);
  store_->Add(20, S0 + kBlock + 5, 3, 0, T0 + 300);
  ASSERT_EQ(store_->Save(), 1);
  EXPECT_EQ(Read(20, S0 + 10, S0 + kBlock + 5), (Values{{S0 + 10, 1}, {S0 + 20, 2}}));
  EXPECT_EQ(Read(20, S0 + 11, 0), (Values{{S0 + 20, 2}, {S0 + kBlock + 5, 3}}));
  EXPECT_EQ(Read(20, 0, 0, T0 + 200), (Values{{S0 + 20, 2}, {S0 + kBlock + 5, 3}}));
  EXPECT_EQ(Read(20, 0, 0, 0, T0 + 300), (Values{{S0 + 10, 1}, {S0 + 20, 2}}));
  EXPECT_EQ(Read(20, S0 + 10, S0 + 10), Values{});
  EXPECT_EQ(store_->GetTrend(0u, 0, 0, 0, 0, 0), 0);
}

TEST_F(Quvdb, SetReadsEveryConfiguredIdAndSkipsMissingOnes) {
  Param(31);
  Param(33);
  Put(31, {{S0 + 30, 1}, {S0 + 10, 2}});
  Put(32, {{S0 + 10, 5}});
  Put(33, {{S0 + 10, 3}, {S0 + 20, 4}});
  vsel set;
  for (uint32_t id : {31u, 32u, 33u}) set.Set(id);
  DebugMsg("quvdb set probe");
  ASSERT_EQ(store_->GetTrend(set.Storage(), S0, 0, 0, 0, 0), 4);
  std::vector<std::pair<uint32_t, uint32_t>> got;
  for (const QuvRec& r : store_->Records()) got.emplace_back(r.oid, r.time);
  EXPECT_EQ(got, (std::vector<std::pair<uint32_t, uint32_t>>{{31, S0 + 10}, {33, S0 + 10}, {33, S0 + 20},
                                                              {31, S0 + 30}}));
  EXPECT_EQ(store_->GetTrend(32, S0, 0, 0, 0, 0), 0);
  const std::string trace = TraceLines();
  if (trace.find("quvdb set probe") == std::string::npos) GTEST_SKIP() << "thread-log ring not built";
  EXPECT_NE(trace.find("GetTrend(): oid=32 отсутствует в конфигурации"), std::string::npos);
}

TEST_F(Quvdb, MirrorsReadTheirBaseScaled) {
  Param(40);
  QuvParam& m1 = Param(41);
  m1.Calc = kQuvMirror, m1.CalcId = 40, m1.Koeff = 2;
  QuvParam& m2 = Param(42);
  m2.Calc = kQuvMirror, m2.CalcId = 41, m2.Koeff = 10;
  Put(40, {{S0 + 1, 1.5}, {S0 + 2, -3}});
  Put(41, {{S0 + 1, 99}});  // a mirror's own rows are not read
  EXPECT_EQ(Read(41, S0, 0), (Values{{S0 + 1, 3}, {S0 + 2, -6}}));
  EXPECT_EQ(store_->Records()[0].oid, 41u);
  EXPECT_EQ(Read(42, S0, 0), (Values{{S0 + 1, 30}, {S0 + 2, -60}}));
  // A loop of mirrors reads nothing.
  m1.CalcId = 42;
  EXPECT_EQ(Read(42, S0, 0), Values{});
}

TEST_F(Quvdb, CounterRollOver) {
  QuvParam& p = Param(50);
  p.CountMod = 1000;
  p.CountHi = 5000;
  const Values stored = {{S0 + 1, 900}, {S0 + 2, 990}, {S0 + 3, 10}, {S0 + kBlock, 1600}, {S0 + kBlock + 1, 50}};
  Put(50, stored);
  // 1600 is reduced below 1000; 10 and 50 each follow a wrap.
  EXPECT_EQ(Read(50, S0, 0), (Values{{S0 + 1, 5900}, {S0 + 2, 5990}, {S0 + 3, 6010}, {S0 + kBlock, 6600},
                                     {S0 + kBlock + 1, 7050}}));
  // Wraps before the window still count.
  EXPECT_EQ(Read(50, S0 + kBlock, 0), (Values{{S0 + kBlock, 6600}, {S0 + kBlock + 1, 7050}}));
}

TEST_F(Quvdb, Rounding) {
  QuvParam& p = Param(60);
  p.DcPoint = 12;
  Put(60, {{S0 + 1, 2.346}, {S0 + 2, -2.346}, {S0 + 3, 0.004}});
  EXPECT_EQ(Read(60, S0, 0), (Values{{S0 + 1, 2.35}, {S0 + 2, -2.35}, {S0 + 3, 0}}));
  p.EnCarry = 2;  // toward zero
  EXPECT_EQ(Read(60, S0, 0), (Values{{S0 + 1, 2.34}, {S0 + 2, -2.34}, {S0 + 3, 0}}));
}

TEST_F(Quvdb, CarriedRoundingRestartsEachPeriod) {
  QuvParam& p = Param(61);
  p.DcPoint = 10;                 // whole numbers
  p.EnCarry = 1 | (1 << 2);       // carried, per day
  const uint32_t day = 1599955200;  // 2020-09-13 00:00 UTC
  Put(61, {{day + 3600, 0.4}, {day + 7200, 0.4}, {day + 10800, 0.4}, {day + 86400, 0.4}, {day + 90000, 0.4}});
  const Values full = {{day + 3600, 0}, {day + 7200, 1}, {day + 10800, 0}, {day + 86400, 0}, {day + 90000, 1}};
  EXPECT_EQ(Read(61, day, 0), full);
  // A window inside the day still carries from the day's start.
  EXPECT_EQ(Read(61, day + 7200, day + 86400), (Values{{day + 7200, 1}, {day + 10800, 0}}));
}

TEST_F(Quvdb, GapFilling) {
  QuvParam& p = Param(70);
  p.flags2 = kQuvFill;
  p.Period = 1800;
  p.FillVal = -1;
  const uint32_t a = 1599998400;  // a multiple of 1800, inside S0's block
  Put(70, {{a, 1}, {a + 1800, 2}, {a + 7200, 3}});
  EXPECT_EQ(Read(70, a - 3600, a + 7201),
            (Values{{a - 3600, -1}, {a - 1800, -1}, {a, 1}, {a + 1800, 2}, {a + 3600, -1}, {a + 5400, -1},
                    {a + 7200, 3}}));
  EXPECT_EQ(store_->Records()[0].flags, kQuvFilled);
  EXPECT_EQ(store_->Records()[2].flags, 0);
  // Nothing stored after the window: no filling at its end.
  EXPECT_EQ(Read(70, a + 7200, a + 14400), (Values{{a + 7200, 3}}));
  // A later value fills the gap up to the window's end.
  Put(70, {{a + 5 * kBlock, 9}});
  EXPECT_EQ(Read(70, a + 7200, a + 12600), (Values{{a + 7200, 3}, {a + 9000, -1}, {a + 10800, -1}}));
  // Made-up values are no newer than anything.
  EXPECT_EQ(Read(70, a - 3600, a + 7201, 1), (Values{{a, 1}, {a + 1800, 2}, {a + 7200, 3}}));
}

TEST_F(Quvdb, ReadingLimit) {
  Param(80);
  Put(80, {{S0 + 1, 1}, {S0 + 2, 2}, {S0 + 3, 3}, {S0 + 4, 4}});
  store_->SetReadLimit(3);
  try {
    store_->GetTrend(80, S0, 0, 0, 0, 0);
    FAIL() << "no throw";
  } catch (const TsError& e) {
    EXPECT_STREQ(e.what(), "Размер выборки превысил 3 элементов. Измените запрос!");
  }
  EXPECT_TRUE(store_->Records().empty());
  EXPECT_EQ(store_->GetTrend(80, S0, S0 + 4, 0, 0, 0), 3);
}

TEST_F(Quvdb, SettingsComeFromTheSharedCache) {
  const int savedMax = MaxObjects;
  MaxObjects = 2000;
  ASSERT_EQ(CurCashQueInit(), 1);
  cashcnf* e = CurCashGet(kKindParam, 120, 1);
  ASSERT_NE(e, nullptr);
  e->flags &= ~kCashDeleted;
  e->Koeff = 1;
  e->DcPoint = 10;
  SetQuvParamSource(nullptr);
  Put(120, {{S0 + 1, 2.4}});
  Put(121, {{S0 + 1, 1}});
  EXPECT_EQ(Read(120, S0, 0), (Values{{S0 + 1, 2}}));
  EXPECT_EQ(Read(121, S0, 0), Values{});  // not configured
  CurCashQueFree();
  MaxObjects = savedMax;
}

// ---- the nearest search ----

TEST_F(Quvdb, NearestLooksAroundTheBlockHoldingTheTime) {
  Put(90, {{S0 + 100, 1}, {S0 + 200, 2}, {S0 + kBlock + 50, 3}});
  struct Case {
    uint32_t t, lim;
    uint32_t t1, t2, t3;
    double v1, v2, v3;
  } cases[] = {
      {S0 + 150, 0, S0 + 100, S0 + 200, 0, 1, 2, 0},                // both inside t's block
      {S0 + 200, 0, S0 + 100, S0 + kBlock + 50, S0 + 200, 1, 3, 2},  // at t, after in the next block
      {S0 + kBlock + 10, 0, S0 + 200, S0 + kBlock + 50, 0, 2, 3, 0},  // before from an earlier block
      {S0 + 150, 30, 0, 0, 0, 0, 0, 0},                              // nothing within 30 s
      {S0 + 150, 50, S0 + 100, S0 + 200, 0, 1, 2, 0},
      {S0 + 5 * kBlock, 0, S0 + kBlock + 50, 0, 0, 3, 0, 0},
      {S0 - kBlock, 0, 0, S0 + 100, 0, 0, 1, 0},
  };
  for (const Case& c : cases) {
    uint32_t t1 = 9, t2 = 9, t3 = 9;
    double v1 = 0, v2 = 0, v3 = 0;
    EXPECT_EQ(store_->GetNearest2(90, c.t, &t1, &v1, &t2, &v2, &t3, &v3, c.lim), 0);
    EXPECT_EQ(t1, c.t1) << c.t - S0;
    EXPECT_EQ(t2, c.t2) << c.t - S0;
    EXPECT_EQ(t3, c.t3) << c.t - S0;
    EXPECT_EQ(v1, c.v1) << c.t - S0;
    EXPECT_EQ(v2, c.v2) << c.t - S0;
    EXPECT_EQ(v3, c.v3) << c.t - S0;
  }
  // Only the pair asked for.
  uint32_t t2 = 0;
  EXPECT_EQ(store_->GetNearest2(90, S0 + 200, nullptr, nullptr, &t2, nullptr, nullptr, nullptr, 0), 0);
  EXPECT_EQ(t2, S0 + kBlock + 50);
}

TEST_F(Quvdb, NearestAddsTheRowsOffsetAndRounds) {
  QuvParam& p = Param(91);
  p.CountMod = 100;
  p.DcPoint = 11;
  Put(91, {{S0 + 10, 123.44}});
  Exec(q_, "UPDATE Trend2 SET Par=1000 WHERE ObjId=91");
  uint32_t t3 = 0;
  double v3 = 0;
  store_->GetNearest2(91, S0 + 10, nullptr, nullptr, nullptr, nullptr, &t3, &v3, 0);
  EXPECT_EQ(t3, S0 + 10);
  EXPECT_NEAR(v3, 1023.4, 1e-9);
}

// ---- running a callback over stored values ----

struct Visit {
  std::vector<uint32_t> times;
  static int Cb(void* ctx, uint32_t, uint32_t time, double* value, uint32_t* flags) {
    auto* v = static_cast<Visit*>(ctx);
    v->times.push_back(time);
    switch (v->times.size()) {
      case 2:
        return 1;  // delete
      case 3:
        *flags = 0x55;
        *value = 42;
        return 2;
      case 4:
        return 4;
      default:
        return 0;
    }
  }
};

TEST_F(Quvdb, ProcTrendDeletesRewritesAndStops) {
  const uint32_t now = S0 + 3 * kBlock + 8;  // after the values, on a whole tick
  ts::FakeClock clock(now);
  ts::SetClock(&clock);
  Param(95);
  Put(95, {{S0 + 1, 1}, {S0 + 2, 2}, {S0 + kBlock + 3, 3}, {S0 + kBlock + 4, 4}, {S0 + kBlock + 5, 5}});
  Visit visit;
  EXPECT_EQ(store_->ProcTrend(95, S0 + 1, S0 + 2 * kBlock, Visit::Cb, &visit), 4);
  ts::SetClock(nullptr);
  EXPECT_EQ(visit.times, (std::vector<uint32_t>{S0 + 1, S0 + 2, S0 + kBlock + 3, S0 + kBlock + 4}));
  EXPECT_EQ(Read(95, S0, 0), (Values{{S0 + 1, 1}, {S0 + kBlock + 3, 42}, {S0 + kBlock + 4, 4}, {S0 + kBlock + 5, 5}}));
  EXPECT_EQ(store_->Records()[1].flags, 0x55);
  EXPECT_EQ(store_->Records()[1].writeTime, now);
  // The window's end stops the walk.
  Visit again;
  EXPECT_EQ(store_->ProcTrend(95, S0, S0 + 2, Visit::Cb, &again), 1);
}

// ---- the wide store ----

TEST_F(Quvdb, WideStoreOnItsOwnConnection) {
  {
    quvdb4 wide;  // opens "Tesmora" itself
    wide.Add(3, 0x12345678, 1.25, 0x07, 1000);
    EXPECT_EQ(wide.CurStart(), 0x12300000u);
    EXPECT_EQ(wide.Points()[0].off, 0x45678u);
    ASSERT_EQ(wide.Save(), 1);
    wide.Add(3, 0x12345678, 1.25, 0x07, 1000);  // the same 16 bytes
    EXPECT_FALSE(wide.Dirty());
    wide.Add(3, 0x12345678, 1.25, 0x07, 1177966800 + 100);
    EXPECT_TRUE(wide.Dirty());
  }  // saved when destroyed
  const auto rows = Rows(3, "Trend4");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].dt, 0x12300000u);
  EXPECT_EQ(rows[0].block[0], 4);
  quvdb4 again;
  again.SetDB(q_);
  ASSERT_EQ(again.LoadBlock(3, 0x12300000, 0), 1);
  ASSERT_EQ(again.Points().size(), 1u);
  EXPECT_EQ(again.Points()[0].tmfl, (10u << 8) | 0x07);
}

// ---- SELECT= and NEAREST= ----

TEST_F(Quvdb, SelectCommandReadsTheStore) {
  Param(100);
  Param(101);
  Put(100, {{S0 + 10, 1.5}, {S0 + 20, 2.5}}, 0x03);
  Put(101, {{S0 + 15, 7}});
  ASSERT_EQ(ODBC_TrendPrepare(q_, 100, S0, S0 + 100, 0), 1) << q_->error;
  EXPECT_EQ(q_->colCount, 4);
  EXPECT_EQ(q_->rowCount, 2);
  std::vector<std::pair<uint32_t, double>> got;
  while (ODBC_Fetch(q_) == 0) {
    uint32_t t = 0, len = 4;
    double v = 0;
    ODBC_GetData(q_, 1, &len, &t);
    len = 8;
    ODBC_GetData(q_, 2, &len, &v);
    uint16_t attr = 0;
    len = 2;
    ODBC_GetData(q_, 3, &len, &attr);
    EXPECT_EQ(attr, 3);
    got.emplace_back(t, v);
  }
  EXPECT_EQ(got, (Values{{S0 + 10, 1.5}, {S0 + 20, 2.5}}));

  ASSERT_EQ(ODBC_Execute(q_, "select=100 from=5 to=5"), 1);
  EXPECT_EQ(q_->rowCount, 0);
  EXPECT_EQ(ODBC_Fetch(q_), 100);
  ASSERT_EQ(ODBC_Execute(q_, "SELECT=0"), 1);
  EXPECT_EQ(q_->colCount, 5);
  EXPECT_EQ(ODBC_Fetch(q_), 100);

  vsel set;
  set.Set(100);
  set.Set(101);
  ASSERT_EQ(ODBC_TrendPrepare(q_, set.Storage(), S0, 0, 0), 1) << q_->error;
  EXPECT_EQ(q_->colCount, 5);
  std::vector<uint32_t> ids;
  while (ODBC_Fetch(q_) == 0) {
    uint32_t id = 0, len = 4;
    ODBC_GetData(q_, 5, &len, &id);
    ids.push_back(id);
  }
  EXPECT_EQ(ids, (std::vector<uint32_t>{100, 101, 100}));

  // A database error fails the command with its text.
  Exec(q_, "DROP TABLE Trend2");
  EXPECT_EQ(ODBC_TrendPrepare(q_, 100, S0, 0, 0), 0);
  EXPECT_NE(std::string(q_->error).find("no such table"), std::string::npos) << q_->error;
}

// The main thread's store answers reads and the nearest search from the
// blocks it holds, written or not, exactly as the database answers once they
// are written.
// Reads of parameters 130 (filled gaps) and 131 over windows and nearest
// searches around times, spanning held, written and missing blocks.
const std::pair<uint32_t, uint32_t> kWindows[] = {
    {S0, S0 + 7200},       {S0 + 1800, S0 + 1801},          {S0 + 3600, S0 + kBlock + 3600},
    {S0 + 5400, S0 + 9000}, {S0 + kBlock, S0 + 3 * kBlock + 3601}, {S0 + 2 * kBlock, S0 + 2 * kBlock + 3600},
    {S0 + kBlock + 3600, S0 + kBlock + 7200},
};
const uint32_t kTimes[] = {S0,          S0 + 1800,          S0 + 3000,          S0 + 5400,
                           S0 + kBlock, S0 + kBlock + 1800, S0 + 2 * kBlock,    S0 + 3 * kBlock + 3600,
                           S0 + 4 * kBlock};
struct Answers {
  std::vector<Values> reads;
  std::vector<std::vector<double>> nearest;
};
Answers Ask(quvdb& s) {
  Answers a;
  for (uint32_t oid : {130u, 131u}) {
    for (auto [from, to] : kWindows) {
      s.GetTrend(oid, from, to, 0, 0, 0);
      Values got;
      for (const QuvRec& r : s.Records()) got.emplace_back(r.time, r.value);
      a.reads.push_back(got);
    }
    for (uint32_t t : kTimes) {
      for (uint32_t lim : {0u, 7200u}) {
        uint32_t t1 = 0, t2 = 0, t3 = 0;
        double v1 = 0, v2 = 0, v3 = 0;
        s.GetNearest2(oid, t, &t1, &v1, &t2, &v2, &t3, &v3, lim);
        a.nearest.push_back({double(t1), v1, double(t2), v2, double(t3), v3});
      }
    }
  }
  return a;
}

void ExpectSame(const Answers& held, const Answers& written) {
  ASSERT_EQ(held.reads.size(), written.reads.size());
  for (size_t i = 0; i < held.reads.size(); ++i) EXPECT_EQ(held.reads[i], written.reads[i]) << "read " << i;
  for (size_t i = 0; i < held.nearest.size(); ++i) EXPECT_EQ(held.nearest[i], written.nearest[i]) << "nearest " << i;
}

void Configure130And131() {
  QuvParam& filled = Param(130);
  filled.flags2 = kQuvFill;
  filled.Period = 1800;
  filled.FillVal = -1;
  Param(131);
}

TEST_F(Quvdb, HeldBlocksAnswerAsTheWrittenRows) {
  Configure130And131();
  quvdb main{quvdb::MainStore{}};
  main.SetDB(q_);
  // Written values, then values held only, some in blocks never written.
  for (uint32_t oid : {130u, 131u}) {
    main.Add(oid, S0 + 1800, 1, 0, S0);
    main.Add(oid, S0 + 3 * kBlock + 3600, 2, 0, S0);
  }
  ASSERT_EQ(main.Save(), 1);
  for (uint32_t oid : {130u, 131u}) {
    main.Add(oid, S0 + 5400, 3, 0, S0);
    main.Add(oid, S0 + kBlock + 1800, 4, 0, S0);
    main.Add(oid, S0 + 3 * kBlock + 3600, 5, 0, S0);  // a written value changed
  }
  ASSERT_TRUE(main.Dirty());
  const Answers held = Ask(main);
  ASSERT_EQ(main.Save(), 1);
  quvdb rows;
  rows.SetDB(q_);
  const Answers written = Ask(rows);
  ExpectSame(held, written);
  EXPECT_EQ(held.reads[std::size(kWindows) + 3], (Values{{S0 + 5400, 3}}));  // 131: no filling
}

// The main store remembers the blocks its reads found without a row; every
// block it makes afterwards, written or not, held or let go, is read again.
TEST_F(Quvdb, BlocksFoundAbsentAreReadAgainOnceTheStoreMakesThem) {
  Configure130And131();
  for (size_t openLimit : {size_t{0}, size_t{1}, kQuvOpenBlocks}) {
    SCOPED_TRACE(openLimit);
    Exec(q_, "DELETE FROM Trend2");
    quvdb main{quvdb::MainStore{}};
    main.SetDB(q_);
    main.SetOpenLimit(openLimit);
    const Answers empty = Ask(main);  // every block of the windows is absent
    for (const Values& v : empty.reads)
      for (auto [t, value] : v) EXPECT_EQ(value, -1) << "only filled gaps";
    for (uint32_t oid : {130u, 131u}) {
      main.Add(oid, S0 + 1800, 1, 0, S0);
      main.Add(oid, S0 + 3 * kBlock + 3600, 2, 0, S0);
    }
    ASSERT_EQ(main.Save(), 1);
    Ask(main);  // blocks 1 and 2 found absent again
    for (uint32_t oid : {130u, 131u}) {
      main.Add(oid, S0 + 5400, 3, 0, S0);
      main.Add(oid, S0 + kBlock + 1800, 4, 0, S0);
      main.Add(oid, S0 + 2 * kBlock + 60, 6, 0, S0);
    }
    const Answers held = Ask(main);
    ASSERT_EQ(main.Save(), 1);
    const Answers saved = Ask(main);
    quvdb rows;
    rows.SetDB(q_);
    const Answers written = Ask(rows);
    ExpectSame(held, written);
    ExpectSame(saved, written);
    EXPECT_EQ(written.reads[std::size(kWindows) + 5], (Values{{S0 + 2 * kBlock + 60, 6}}));
  }
}

// Counts the block reads of a connection.
struct BlockReads {
  static inline int n = 0;
  static int Trace(unsigned, void*, void* stmt, void*) {
    if (std::strstr(sqlite3_sql(static_cast<sqlite3_stmt*>(stmt)), "SELECT DATABLOCK")) ++n;
    return 0;
  }
  static void On(_qodbc* q) {
    n = 0;
    sqlite3_trace_v2(static_cast<sqlite3*>(q->hdb), SQLITE_TRACE_STMT, Trace, nullptr);
  }
};

// The main store holds a written block only while readers use it (or it is
// small): later values wait apart, without a read, and join the row at the
// block's next write, which reads it once (a close of the sessions changes
// nothing).
TEST_F(Quvdb, TheMainStoreReadsABlockOnlyToWriteIt) {
  Param(7);
  quvdb main{quvdb::MainStore{}};
  main.SetDB(q_);
  for (uint32_t i = 0; i < 100; ++i) main.Add(7, S0 + i, i, 0, T0);
  for (uint32_t i = 0; i + 1 < kQuvWriteShare; ++i) main.Add(9, S0 + 100 + i, 1, 0, T0);
  main.Add(10, S0, 1, 0, T0);
  ASSERT_EQ(main.Save(), 1);
  EXPECT_EQ(main.OpenBlocks(), 3u);
  EXPECT_LT(main.OpenPoints(), 100u) << "written blocks are let go of, but for small ones";
  main.Add(9, S0 + 99, 1, 0, T0);
  ASSERT_EQ(main.Save(), 1);
  EXPECT_LT(main.OpenPoints(), size_t{kQuvWriteShare});
  auto reopen = [&] {
    main.SetDB(nullptr);
    Close(q_);
    q_ = Open();
    main.SetDB(q_);
    BlockReads::On(q_);
  };
  reopen();
  main.Add(7, S0 + 100, 100, 0, T0);
  main.Add(9, S0 + 1, 2, 0, T0);
  EXPECT_EQ(BlockReads::n, 0);
  ASSERT_EQ(main.Save(), 1);
  EXPECT_EQ(BlockReads::n, 2);
  reopen();
  main.Add(7, S0 + 102, 102, 0, T0);
  reopen();  // the close writes it
  EXPECT_EQ(BlockReads::n, 0);
  main.Add(7, S0 + 103, 103, 0, T0);
  main.Add(7, S0 + 103, 103, 0, T0);  // the same value again
  main.Add(9, S0 + 2, 3, 0, T0);
  ASSERT_EQ(main.Save(), 1);
  EXPECT_EQ(BlockReads::n, 2);
  // Another file in the database's place: the values join its rows.
  main.SetDB(nullptr);
  Close(q_);
  const std::string file = dir_ + "/TESMORA";
  {
    std::ifstream in(file, std::ios::binary);
    std::ofstream out(file + ".copy", std::ios::binary);
    out << in.rdbuf();
  }
  ASSERT_EQ(rename((file + ".copy").c_str(), file.c_str()), 0);
  q_ = Open();
  main.SetDB(q_);
  BlockReads::On(q_);
  main.Add(7, S0 + 101, 101, 0, T0);
  ASSERT_EQ(main.Save(), 1);
  EXPECT_EQ(BlockReads::n, 1);
  main.SetDB(nullptr);
  EXPECT_EQ(Rows(7)[0].cnt, 104u);
  EXPECT_EQ(Rows(9)[0].cnt, kQuvWriteShare + 2);
  quvdb rows;  // the fixture's store was bound to the first connection
  rows.SetDB(q_);
  ASSERT_EQ(rows.GetTrend(7, S0 + 100, S0 + 104, 0, 0, 0), 4);
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(rows.Records()[i].value, 100 + i);
  rows.SetDB(nullptr);
}

// Values added to a written block the main store let go of follow the rules
// of Add once they join the row: the same value changes nothing, a kept one
// goes only where the row has none, and of two values at one time the later
// wins unless it is kept.
TEST_F(Quvdb, ValuesAddedApartJoinTheRowAsAddWouldPutThem) {
  Param(7);
  Put(7, {{S0 + 10, 1}, {S0 + 20, 2}}, 0x01);
  const uint32_t written = Rows(7)[0].dt2max;
  quvdb main{quvdb::MainStore{}};
  main.SetDB(q_);
  main.Add(7, S0 + 10, 1, 0x01, T0);  // the same value and flags
  EXPECT_TRUE(main.Dirty());
  ASSERT_EQ(main.Save(), 1);
  EXPECT_EQ(Rows(7)[0].dt2max, written) << "nothing to write";
  main.Add(7, S0 + 20, 9, kQuvKeep, T0);  // kept: the row's value stays
  main.Add(7, S0 + 30, 3, kQuvKeep, T0);  // kept where there is none
  main.Add(7, S0 + 40, 4, 0, T0);         // then kept at the same time: 4 stays
  main.Add(7, S0 + 40, 8, kQuvKeep, T0);
  main.Add(7, S0 + 50, 8, kQuvKeep, T0);  // then added plainly: 5 wins
  main.Add(7, S0 + 50, 5, 0, T0);
  main.Add(7, S0 + 10, 6, 0, T0);  // another value replaces the row's
  ASSERT_EQ(main.Save(), 1);
  main.SetDB(nullptr);
  EXPECT_EQ(Read(7, S0, S0 + 100), (Values{{S0 + 10, 6}, {S0 + 20, 2}, {S0 + 30, 3}, {S0 + 40, 4}, {S0 + 50, 5}}));
}

// SaveDue writes a block once the values added since its write are a share
// of it, or it waited long enough; the turn of its first change tells the
// caller how far the posts it came from are stored.
TEST_F(Quvdb, SaveDueSpacesTheWritesOfAGrowingBlock) {
  ts::FakeClock clock;
  ts::ScopedClock scoped(&clock);
  Param(7);
  constexpr uint32_t kHeld = 10 * kQuvWriteShare;
  quvdb main{quvdb::MainStore{}};
  main.SetDB(q_);
  for (uint32_t i = 0; i < kHeld; ++i) main.Add(7, S0 + i, i, 0, T0);
  main.Add(8, S0, 1, 0, T0);
  EXPECT_EQ(main.OldestTurn(), main.Turn());
  ASSERT_EQ(main.SaveDue(), 1);  // new blocks are due at once
  EXPECT_EQ(main.OldestTurn(), quvdb::kNoTurn);
  main.NextTurn();
  uint32_t t = S0 + kHeld;
  for (uint32_t i = 0; i + 1 < kHeld / kQuvWriteShare; ++i) main.Add(7, t++, 1, 0, T0);
  main.Add(8, S0 + 1, 2, 0, T0);  // a small block is due at every change
  ASSERT_EQ(main.SaveDue(), 1);
  EXPECT_EQ(Rows(7)[0].cnt, kHeld) << "short of a share, the block waits";
  EXPECT_EQ(Rows(8)[0].cnt, 2u);
  EXPECT_EQ(main.OldestTurn(), main.Turn());
  main.NextTurn();
  main.Add(7, t++, 1, 0, T0);
  ASSERT_EQ(main.SaveDue(), 1);
  EXPECT_EQ(Rows(7)[0].cnt, kHeld + kHeld / kQuvWriteShare);
  EXPECT_EQ(main.OldestTurn(), quvdb::kNoTurn);
  // One value waits no longer than kQuvWriteWaitMs.
  main.Add(7, t++, 1, 0, T0);
  clock.Advance(kQuvWriteWaitMs - 1);
  ASSERT_EQ(main.SaveDue(), 1);
  EXPECT_TRUE(main.Dirty());
  clock.Advance(1);
  ASSERT_EQ(main.SaveDue(), 1);
  EXPECT_FALSE(main.Dirty());
  EXPECT_EQ(Rows(7)[0].cnt, kHeld + kHeld / kQuvWriteShare + 1);
  // Reads see the values that wait, and write nothing else.
  main.Add(7, t, 42, 0, T0);
  main.Add(9, S0, 1, 0, T0);
  EXPECT_EQ(main.GetTrend(7, t, t + 1, 0, 0, 0), 1);
  EXPECT_EQ(main.Records()[0].value, 42);
  EXPECT_TRUE(Rows(9).empty());
  main.SetDB(nullptr);
}

// A block taken for absent whose row is there after all (a failed read, a
// file put back) is not refused on every save: the row's points and the
// store's are written together.
TEST_F(Quvdb, ARowTakenForAbsentTakesTheHeldPointsIn) {
  Param(7);
  quvdb main{quvdb::MainStore{}};
  main.SetDB(q_);
  EXPECT_EQ(main.GetTrend(7, S0, S0 + 100, 0, 0, 0), 0);  // found absent
  {
    quvdb other;
    _qodbc* q = Open();
    other.SetDB(q);
    other.Add(7, S0 + 10, 1.5, 0, T0);
    other.Add(7, S0 + 20, 2.5, 0, T0);
    ASSERT_EQ(other.Save(), 1);
    other.SetDB(nullptr);
    Close(q);
  }
  main.Add(7, S0 + 20, 20, 0, T0);
  main.Add(7, S0 + 30, 30, 0, T0);
  EXPECT_EQ(main.Save(), 1) << q_->error;
  EXPECT_FALSE(main.Dirty());
  main.Add(7, S0 + 40, 40, 0, T0);
  EXPECT_EQ(main.Save(), 1) << q_->error;
  main.SetDB(nullptr);
  EXPECT_EQ(Read(7, S0, S0 + 100), (Values{{S0 + 10, 1.5}, {S0 + 20, 20}, {S0 + 30, 30}, {S0 + 40, 40}}));
}

// Only the main store's own writes make a row: one written through another
// connection is seen once the store is bound to a connection again.
TEST_F(Quvdb, ABlockFoundAbsentStaysAbsentUntilTheConnectionChanges) {
  Param(136);
  quvdb main{quvdb::MainStore{}};
  main.SetDB(q_);
  EXPECT_EQ(main.GetTrend(136, S0, S0 + 100, 0, 0, 0), 0);
  uint32_t t2 = 0;
  main.GetNearest2(136, S0, nullptr, nullptr, &t2, nullptr, nullptr, nullptr, 0);
  EXPECT_EQ(t2, 0u);
  _qodbc* other = Open();
  ASSERT_NE(other, nullptr);
  {
    quvdb writer;
    writer.SetDB(other);
    writer.Add(136, S0 + 10, 1.5, 0, S0);
    writer.Add(136, S0 + 3 * kBlock, 2.5, 0, S0);
    ASSERT_EQ(writer.Save(), 1);
  }
  EXPECT_EQ(main.GetTrend(136, S0, S0 + 100, 0, 0, 0), 0) << "the read found the block absent";
  main.GetNearest2(136, S0, nullptr, nullptr, &t2, nullptr, nullptr, nullptr, 0);
  EXPECT_EQ(t2, 0u) << "the search found every later block absent";
  main.SetDB(other);
  EXPECT_EQ(main.GetTrend(136, S0, S0 + 100, 0, 0, 0), 1);
  main.GetNearest2(136, S0 + 20, nullptr, nullptr, &t2, nullptr, nullptr, nullptr, 0);
  EXPECT_EQ(t2, S0 + 3 * kBlock);
  main.SetDB(nullptr);
}

// SELECT= of the main thread's own session sees what its store holds.
TEST_F(Quvdb, TheMainSessionSelectsWhatTheStoreHolds) {
  Param(132);
  Quv.SetDB(q_);
  Quv.Add(132, S0 + 10, 1.5, 0, S0);
  ASSERT_EQ(Quv.Save(), 1);
  Quv.Add(132, S0 + 20, 2.5, 0, S0);
  ASSERT_EQ(ODBC_TrendPrepare(q_, 132, S0, S0 + 100, 0), 1) << q_->error;
  EXPECT_EQ(q_->rowCount, 2);
  EXPECT_TRUE(Quv.Dirty());
  // Another session reads the rows written.
  _qodbc* other = Open();
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(ODBC_TrendPrepare(other, 132, S0, S0 + 100, 0), 1) << other->error;
  EXPECT_EQ(other->rowCount, 1);
  Close(other);
  Quv.SetDB(nullptr);  // writes what it holds
  ASSERT_EQ(ODBC_TrendPrepare(q_, 132, S0, S0 + 100, 0), 1) << q_->error;
  EXPECT_EQ(q_->rowCount, 2);
}

TEST_F(Quvdb, NearestCommandAnswersFromTheStore) {
  Put(110, {{S0 + 100, 1.5}, {S0 + 300, 3.25}});
  char cmd[96];
  std::snprintf(cmd, sizeof cmd, "NEAREST=110 FOR=%u LIM=0 MASK=111", S0 + 200);
  EXPECT_EQ(ODBC_Execute(q_, cmd), 0);
  char want[160];
  std::snprintf(want, sizeof want, "T1=%u V1=1.500000 T2=%u V2=3.250000 T3=0 V3=0.000000", S0 + 100, S0 + 300);
  EXPECT_STREQ(q_->error, want);
  EXPECT_EQ(ODBC_Execute(q_, "NEAREST=111 FOR=1000"), 0);
  EXPECT_STREQ(q_->error, "T1=0 V1=0.000000 T2=0 V2=0.000000 T3=0 V3=0.000000");
  uint32_t t1 = 0;
  double v1 = 0;
  EXPECT_EQ(ODBC_Nearest(q_, 110, S0 + 200, &t1, &v1, nullptr, nullptr, 0), 1);
  EXPECT_EQ(t1, S0 + 100);
}

}  // namespace
