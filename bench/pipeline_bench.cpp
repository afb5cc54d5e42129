// Simulated values filed per second end to end: a driver plug-in hands out
// one archive value per device, the driver session takes them and files them
// into the post ring, the consumer writes them into the block store. Beside
// it the anchor: the same rows into a plain indexed SQLite table of the same
// data path, one transaction per round with a prepared statement.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <string>

#include "cache/CurCashProcess.h"
#include "DevRecords.h"
#include "DriverSessionFixture.h"
#include "db/quvdb.h"

namespace {

// The driver session tests' installation with `devices` more devices on the
// scripted plug-in's connection, one half-hour parameter each.
class Pipeline : public DriverSessionTest {
 public:
  explicit Pipeline(int devices) : devices_(devices) {}
  void TestBody() override {}
  int error() const { return err_; }
  bool Start() {
    MaxObjects = 2 * devices_ + 100;
    SetUp();
    std::string sql = "BEGIN;";
    for (int i = 0; i < devices_; ++i) {
      const int dev = 1000 + i, par = 10000 + i;
      sql += "INSERT INTO TB_Devices(DevId,IsBranch,SerialNumb,Name,ConnId,ConnStr,IsActive,Flags) VALUES (" +
             std::to_string(dev) + ",0,'B" + std::to_string(dev) + "','Bench',20,'',1,0);";
      sql += "INSERT INTO TB_Objects(ObjId,Type,DevId,Name,MemInd,Period,Koeff,DisableTrend) VALUES (" +
             std::to_string(par) + ",1," + std::to_string(dev) + ",'Energy',7,1800,1,0);";
    }
    sql += "COMMIT;";
    Sql(DbFile("TESMORACNF"), sql.c_str());
    Load();
    session_ = Open(20);
    return session_ != nullptr;
  }
  // The anchor's table in the data path, with the engine's PRAGMAs.
  sqlite3* OpenPlain() {
    sqlite3* db = nullptr;
    sqlite3_open(DbFile("PLAIN").c_str(), &db);
    sqlite3_exec(db, "PRAGMA cache_size=30000; PRAGMA synchronous=OFF", nullptr, nullptr, nullptr);
    sqlite3_exec(db,
                 "CREATE TABLE IF NOT EXISTS Rows(ObjId integer NOT NULL,DT integer NOT NULL,Val NUMERIC,"
                 "Attr integer,DT2 integer,PRIMARY KEY(ObjId,DT))",
                 nullptr, nullptr, nullptr);
    return db;
  }
  // Parameters with values in the block store.
  int Filed() {
    const std::vector<std::string> n = Data("SELECT COUNT(DISTINCT ObjId) FROM Trend2 WHERE ObjId>=10000");
    return n.empty() ? 0 : std::stoi(n[0]);
  }
  void Stop() {
    if (session_) DLL_Close(session_);
    session_ = nullptr;
    TearDown();
  }
  // One value per device through the whole road.
  void Round(uint32_t time) {
    for (int i = 0; i < devices_; ++i) S().value(TREND_ARC, 10000 + i, static_cast<uint32_t>(i), time);
    int code = 0;
    char text[256];
    while (S().pending() > 0) DLL_CheckMsg(session_, &code, text, sizeof text);
    FlushResults(session_);
    while (CurCashProcess(&data_, &cnf_)) {
    }
    Quv.Save();
  }

 private:
  int devices_;
  _dlldef* session_ = nullptr;
};

void BM_ValuesFiled(benchmark::State& state) {
  const int devices = static_cast<int>(state.range(0));
  Pipeline p(devices);
  if (!p.Start()) {
    state.SkipWithError(("the driver session did not open: " + std::string(DLL_GetError(p.error()))).c_str());
    return;
  }
  uint32_t time = 1600000200;
  for (auto _ : state) {
    p.Round(time);
    time += 1800;
  }
  state.SetItemsProcessed(state.iterations() * devices);
  if (p.Filed() != devices) state.SkipWithError("values were lost on the way");
  p.Stop();
}
// The same rounds in every run, so that runs of two builds compare.
BENCHMARK(BM_ValuesFiled)->Arg(10)->Arg(100)->Arg(1000)->Iterations(200)->Unit(benchmark::kMillisecond);

// The anchor: one row per device and round, as BM_ValuesFiled files them.
void BM_PlainRows(benchmark::State& state) {
  const int devices = static_cast<int>(state.range(0));
  Pipeline p(0);
  if (!p.Start()) {
    state.SkipWithError("the installation did not start");
    return;
  }
  sqlite3* db = p.OpenPlain();
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO Rows(ObjId,DT,Val,Attr,DT2) VALUES(?,?,?,?,?)", -1, &st, nullptr);
  uint32_t time = 1600000200;
  for (auto _ : state) {
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (int i = 0; i < devices; ++i) {
      sqlite3_bind_int64(st, 1, 10000 + i);
      sqlite3_bind_int64(st, 2, time);
      sqlite3_bind_double(st, 3, i);
      sqlite3_bind_int64(st, 4, 0);
      sqlite3_bind_int64(st, 5, time);
      sqlite3_step(st);
      sqlite3_reset(st);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    time += 1800;
  }
  state.SetItemsProcessed(state.iterations() * devices);
  sqlite3_finalize(st);
  sqlite3_close(db);
  p.Stop();
}
BENCHMARK(BM_PlainRows)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
