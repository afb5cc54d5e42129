// Rows per second read through ODBC_Execute + ODBC_Fetch, through the pump
// alone, and the same work with plain sqlite3 calls.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "db/ODBC.h"
#include "base/Settings.h"
#include "db/TsEngine.h"
#include "TempName.h"

namespace {

// Reads one shared table by three routes, each running the full ordered select once per iteration.
// The first benchmark to call Setup creates the data directory and fills the table, and the later
// ones reuse it until it is deleted at exit. The three loops differ in how much they do per row:
// the first fetches and converts every column, the pump only discards buffered bytes, and the last
// does the column work with SQLite directly.
constexpr int kRows = 20000;
constexpr const char* kSelect = "SELECT ObjId, Val, Name FROM Bench ORDER BY ObjId";

// A data path with one table of kRows rows, made once per process.
struct Data {
  std::string dir;
  Data() {
    std::string tmpl = tk::TempName("tsbench_XXXXXX");
    if (!mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
    // The data path must be in place before the engine starts and the database is opened, since
    // the table is to land in this directory.
    std::snprintf(DataPathVal, sizeof DataPathVal, "%s", dir.c_str());
    TsEngineInit("SQLITE");
    _qodbc* q = ODBC_Open("Bench", nullptr);
    ODBC_Execute(q, "CREATE TABLE Bench(ObjId integer PRIMARY KEY, Val NUMERIC, Name varchar(64))");
    // A single transaction keeps the 20,000 inserts from being committed one by one.
    ODBC_Execute(q, "BEGIN");
    for (int i = 1; i <= kRows; ++i) {
      char sql[128];
      std::snprintf(sql, sizeof sql, "INSERT INTO Bench VALUES(%d, %d.25, 'parameter %d')", i, i, i);
      ODBC_Execute(q, sql);
    }
    ODBC_Execute(q, "COMMIT");
    ODBC_Close(q);
  }
  ~Data() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Data& Setup() {
  static Data data;
  return data;
}

void BM_OdbcExecuteFetch(benchmark::State& state) {
  Setup();
  _qodbc* q = ODBC_Open("Bench", nullptr);
  int64_t rows = 0;
  for (auto _ : state) {
    ODBC_Execute(q, kSelect);
    while (ODBC_Fetch(q) == 0) {
      int32_t id;
      double val;
      char name[64];
      // The length is passed by address, so it is set again to the size of the target before each
      // call. Columns count from 1 here, but from 0 in the plain SQLite loop.
      uint32_t len = sizeof id;
      ODBC_GetData(q, 1, &len, &id);
      len = sizeof val;
      ODBC_GetData(q, 2, &len, &val);
      len = sizeof name;
      ODBC_GetData(q, 3, &len, name);
      benchmark::DoNotOptimize(id + val + name[0]);
      ++rows;
    }
  }
  state.SetItemsProcessed(rows);
  ODBC_Close(q);
}
BENCHMARK(BM_OdbcExecuteFetch)->Unit(benchmark::kMillisecond);

void BM_OdbcPump(benchmark::State& state) {
  Setup();
  _qodbc* q = ODBC_Open("Bench", nullptr);
  int64_t bytes = 0;
  for (auto _ : state) {
    ODBC_Execute(q, kSelect);
    while (ODBC_Pump(q) == 0 && q->szData) {
      bytes += q->szData;
      // Advancing the read position by the buffered size and zeroing the size marks the buffer as
      // consumed. Without this the loop would see the same bytes again.
      q->readPos += q->szData;  // take every buffered row
      q->szData = 0;
    }
  }
  // The pump loop never sees single rows, so the count comes from the known table size.
  state.SetItemsProcessed(state.iterations() * kRows);
  state.SetBytesProcessed(bytes);
  ODBC_Close(q);
}
BENCHMARK(BM_OdbcPump)->Unit(benchmark::kMillisecond);

void BM_PlainSqlite(benchmark::State& state) {
  Setup();
  sqlite3* db = nullptr;
  sqlite3_open((Setup().dir + "/BENCH").c_str(), &db);
  int64_t rows = 0;
  for (auto _ : state) {
    sqlite3_stmt* st = nullptr;
    // Prepared anew in each iteration, because the ODBC loops also hand over the SQL text every
    // time.
    sqlite3_prepare_v2(db, "SELECT OBJID, VAL, NAME FROM BENCH ORDER BY OBJID", -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) {
      const int id = sqlite3_column_int(st, 0);
      const double val = sqlite3_column_double(st, 1);
      // SQLite owns this text and it is valid only until the next step or finalize, so it is used
      // at once.
      const unsigned char* name = sqlite3_column_text(st, 2);
      benchmark::DoNotOptimize(id + val + name[0]);
      ++rows;
    }
    sqlite3_finalize(st);
  }
  state.SetItemsProcessed(rows);
  sqlite3_close(db);
}
BENCHMARK(BM_PlainSqlite)->Unit(benchmark::kMillisecond);

}  // namespace
