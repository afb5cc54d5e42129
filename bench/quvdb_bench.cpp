// A day of half-hour values for 1,000 parameters: added to and read from the
// block store, beside the same rows in a plain SQLite table.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "db/ODBC.h"
#include "base/Settings.h"
#include "TestKit.h"
#include "db/TsEngine.h"
#include "db/quvdb.h"
#include "TempName.h"

namespace {

// Compares adding and reading half-hour values through the block store with the same work on a
// plain SQLite table of one row per value. Both sides share one temporary folder made on first use
// and ask for the same cache size and synchronous setting, while each benchmark opens its own
// connection. The add-day benchmarks write from kFirstDay onwards and the read benchmarks go over
// that first day, so the adds must run earlier in the same process. The rounds benchmarks write to
// much later days and leave those rows alone.
constexpr int kParams = 1000;
constexpr int kPerDay = 48;
constexpr uint32_t kDay = 86400;
// A whole multiple of kDay (18,519 days), so each day reached by adding kDay also starts at
// midnight UTC.
constexpr uint32_t kFirstDay = 1600041600;  // 2020-09-14 00:00 UTC

// Parameter source handed to the store: it accepts every id and gives the same default fields with
// Koeff 1, so no parameter configuration is needed.
bool Plain(uint32_t, QuvParam* out) {
  *out = QuvParam{};
  out->Koeff = 1;
  return true;
}

// A data path with the two tables, made once per process.
struct Data {
  // Declared before dir and emplaced first in the constructor. Members are destroyed in reverse
  // order after the destructor body, so this scope outlasts the removal of the folder.
  std::optional<tk::ShmScope> shm;
  std::string dir;
  Data() {
    shm.emplace();
    std::string tmpl = tk::TempName("tsquvbench_XXXXXX");
    if (!mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
    // The data path and engine options are globals, filled in before the engine is started and the
    // first connection opened.
    std::snprintf(DataPathVal, sizeof DataPathVal, "%s", dir.c_str());
    std::snprintf(EngineOptions, sizeof EngineOptions, "cache_size=30000 synchronous=OFF");
    TsEngineInit("SQLITE");
    SetQuvParamSource(Plain);
    _qodbc* q = ODBC_Open("Tesmora", nullptr);
    ODBC_Execute(q,
                 "CREATE TABLE Trend2(ObjId integer NOT NULL,DT integer NOT NULL,CNT integer,DT2MIN integer,"
                 "DT2MAX integer,Par NUMERIC,DATABLOCK BLOB,PRIMARY KEY(ObjId,DT))");
    ODBC_Close(q);
    // OpenPlain builds its file name from dir, so it may be called only once dir is set.
    sqlite3* db = OpenPlain();
    sqlite3_exec(db,
                 "CREATE TABLE Rows(ObjId integer NOT NULL,DT integer NOT NULL,Val NUMERIC,Attr integer,DT2 integer,"
                 "PRIMARY KEY(ObjId,DT))",
                 nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  ~Data() {
    // With an error code, remove_all reports a failed removal there instead of throwing out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  sqlite3* OpenPlain() const {
    sqlite3* db = nullptr;
    sqlite3_open((dir + "/PLAIN").c_str(), &db);
    sqlite3_exec(db, "PRAGMA cache_size=30000; PRAGMA synchronous=OFF", nullptr, nullptr, nullptr);
    return db;
  }
};

Data& Setup() {
  // Built on the first call and destroyed at normal process exit, so later benchmarks find the
  // rows written by earlier ones.
  static Data data;
  return data;
}

// Each pass writes a day of its own, so every add is a new value.
void BM_QuvdbAddDay(benchmark::State& state) {
  Setup();
  _qodbc* q = ODBC_Open("Tesmora", nullptr);
  quvdb store;
  store.SetDB(q);
  uint32_t day = kFirstDay;
  for (auto _ : state) {
    ODBC_Execute(q, "BEGIN");
    for (uint32_t oid = 1; oid <= kParams; ++oid)
      for (uint32_t i = 0; i < kPerDay; ++i) store.Add(oid, day + i * 1800, oid + i * 0.25, 0, day + kDay);
    // Save comes before COMMIT so that what it writes belongs to the same transaction as the day's
    // 48,000 adds.
    store.Save();
    ODBC_Execute(q, "COMMIT");
    day += kDay;
  }
  state.SetItemsProcessed(state.iterations() * kParams * kPerDay);
  // The store outlives the connection in this function, so it is detached before the connection is
  // closed.
  store.SetDB(nullptr);
  ODBC_Close(q);
}
// Ten fixed passes fill days 0 to 9 counted from kFirstDay; the rounds benchmarks start at day 100
// at the earliest.
BENCHMARK(BM_QuvdbAddDay)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_PlainAddDay(benchmark::State& state) {
  sqlite3* db = Setup().OpenPlain();
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO Rows(ObjId,DT,Val,Attr,DT2) VALUES(?,?,?,0,?)", -1, &st, nullptr);
  uint32_t day = kFirstDay;
  for (auto _ : state) {
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (uint32_t oid = 1; oid <= kParams; ++oid)
      for (uint32_t i = 0; i < kPerDay; ++i) {
        sqlite3_bind_int64(st, 1, oid);
        sqlite3_bind_int64(st, 2, day + i * 1800);
        sqlite3_bind_double(st, 3, oid + i * 0.25);
        sqlite3_bind_int64(st, 4, day + kDay);
        sqlite3_step(st);
        // A stepped statement must be reset before SQLite accepts new bindings for the next row.
        sqlite3_reset(st);
      }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    day += kDay;
  }
  state.SetItemsProcessed(state.iterations() * kParams * kPerDay);
  sqlite3_finalize(st);
  sqlite3_close(db);
}
BENCHMARK(BM_PlainAddDay)->Unit(benchmark::kMillisecond)->Iterations(10);

// A day as polls deliver it: rounds of one value per parameter, each half
// hour; the store is saved every `range(0)` rounds (1: after every round, as
// the main thread does when the ring runs dry; 48: once a day).
void BM_QuvdbAddRounds(benchmark::State& state) {
  Setup();
  const uint32_t every = static_cast<uint32_t>(state.range(0));
  _qodbc* q = ODBC_Open("Tesmora", nullptr);
  quvdb store;
  store.SetDB(q);
  // The start depends on the argument: 1 begins at day 100 and 48 at day 4,800. With five days
  // each, the two runs overlap neither each other nor the add-day rows.
  uint32_t day = kFirstDay + 100 * kDay * every;
  for (auto _ : state) {
    for (uint32_t i = 0; i < kPerDay; ++i) {
      for (uint32_t oid = 1; oid <= kParams; ++oid) store.Add(oid, day + i * 1800, oid + i * 0.25, 0, day + kDay);
      // With every = 1 this holds in each round, giving 48 saves a day; with 48 it holds only at i
      // = 47, giving one.
      if ((i + 1) % every == 0) store.Save();
    }
    // Picks up the rounds left over when `every` does not divide 48; for 1 and 48 the loop has
    // already saved the last round.
    store.Save();
    day += kDay;
  }
  state.SetItemsProcessed(state.iterations() * kParams * kPerDay);
  store.SetDB(nullptr);
  ODBC_Close(q);
}
BENCHMARK(BM_QuvdbAddRounds)->Arg(1)->Arg(48)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_PlainAddRounds(benchmark::State& state) {
  sqlite3* db = Setup().OpenPlain();
  const uint32_t every = static_cast<uint32_t>(state.range(0));
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO Rows(ObjId,DT,Val,Attr,DT2) VALUES(?,?,?,0,?)", -1, &st, nullptr);
  uint32_t day = kFirstDay + 100 * kDay * every;
  for (auto _ : state) {
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (uint32_t i = 0; i < kPerDay; ++i) {
      for (uint32_t oid = 1; oid <= kParams; ++oid) {
        sqlite3_bind_int64(st, 1, oid);
        sqlite3_bind_int64(st, 2, day + i * 1800);
        sqlite3_bind_double(st, 3, oid + i * 0.25);
        sqlite3_bind_int64(st, 4, day + kDay);
        sqlite3_step(st);
        sqlite3_reset(st);
      }
      // COMMIT stands where the store's run has Save. A new transaction is opened at once, since
      // inserts outside one would each be committed separately.
      if ((i + 1) % every == 0) {
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
      }
    }
    // Closes the transaction reopened after the last full group of rounds, which is empty for
    // arguments 1 and 48.
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    day += kDay;
  }
  state.SetItemsProcessed(state.iterations() * kParams * kPerDay);
  sqlite3_finalize(st);
  sqlite3_close(db);
}
BENCHMARK(BM_PlainAddRounds)->Arg(1)->Arg(48)->Unit(benchmark::kMillisecond)->Iterations(5);

// Reads the first day written above, parameter by parameter.
void BM_QuvdbReadDay(benchmark::State& state) {
  Setup();
  _qodbc* q = ODBC_Open("Tesmora", nullptr);
  quvdb store;
  store.SetDB(q);
  int64_t points = 0;
  for (auto _ : state) {
    for (uint32_t oid = 1; oid <= kParams; ++oid) points += store.GetTrend(oid, kFirstDay, kFirstDay + kDay, 0, 0, 0);
  }
  // Each pass must find 1,000 * 48 = 48,000 points, so a filter that runs only the read benchmark
  // is reported instead of timing empty reads.
  if (points != state.iterations() * kParams * kPerDay) state.SkipWithError("days not written: run the add benchmarks first");
  state.SetItemsProcessed(points);
  store.SetDB(nullptr);
  ODBC_Close(q);
}
BENCHMARK(BM_QuvdbReadDay)->Unit(benchmark::kMillisecond);

void BM_PlainReadDay(benchmark::State& state) {
  sqlite3* db = Setup().OpenPlain();
  sqlite3_stmt* st = nullptr;
  // The upper bound is exclusive: the value at the next midnight belongs to the following day,
  // which leaves 48 rows per parameter.
  sqlite3_prepare_v2(db, "SELECT DT,Val,Attr,DT2 FROM Rows WHERE ObjId=? AND DT>=? AND DT<? ORDER BY DT", -1, &st,
                     nullptr);
  int64_t points = 0;
  for (auto _ : state) {
    for (uint32_t oid = 1; oid <= kParams; ++oid) {
      sqlite3_bind_int64(st, 1, oid);
      sqlite3_bind_int64(st, 2, kFirstDay);
      sqlite3_bind_int64(st, 3, kFirstDay + kDay);
      while (sqlite3_step(st) == SQLITE_ROW) {
        // Fetching all four columns makes the plain side pay for reading the values and not just
        // for stepping over rows.
        benchmark::DoNotOptimize(sqlite3_column_int64(st, 0) + sqlite3_column_double(st, 1) +
                                 sqlite3_column_int(st, 2) + sqlite3_column_int64(st, 3));
        ++points;
      }
      sqlite3_reset(st);
    }
  }
  if (points != state.iterations() * kParams * kPerDay) state.SkipWithError("days not written: run the add benchmarks first");
  state.SetItemsProcessed(points);
  sqlite3_finalize(st);
  sqlite3_close(db);
}
BENCHMARK(BM_PlainReadDay)->Unit(benchmark::kMillisecond);

}  // namespace
