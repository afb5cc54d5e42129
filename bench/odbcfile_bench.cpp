// Values filed per second as INSERT statements through ODBC_Execute: on the
// native SQLite back-end, on SQLite through its ODBC driver and on a
// PostgreSQL server through psqlODBC and on a MariaDB server through its
// connector (private servers, started here).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "db/ODBC.h"
#include "db/OdbcBackend.h"
#include "MariaServer.h"
#include "OdbcIni.h"
#include "PgServer.h"
#include "base/Settings.h"
#include "db/TsEngine.h"
#include "TempName.h"

namespace {

// Each benchmark binds the kernel to one database kind, opens a data source and runs the same
// insert loop, so the differences come from the back-end and its driver. Bind has to run before
// FileValues, since it selects the engine and the table's column type depends on it. The settings
// it changes are global to the process, so every benchmark sets its own before opening. A missing
// driver or server skips that benchmark with a reason and leaves the others to run.
constexpr int kRowsPerIteration = 1000;

struct DataPath {
  std::string dir;
  // Runs once, on the first Bind. The path and the engine options are set here because Bind starts
  // the engine right afterwards.
  DataPath() {
    std::string tmpl = tk::TempName("tsbench_XXXXXX");
    if (!mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
    std::snprintf(DataPathVal, sizeof DataPathVal, "%s", dir.c_str());
    std::snprintf(EngineOptions, sizeof EngineOptions, "cache_size=30000 synchronous=OFF");  // the default
    tk::OdbcIni::Get();  // before the first ODBC call of the process
  }
  ~DataPath() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

DataPath& Path() {
  static DataPath path;
  return path;
}

// The order matters: the data path first, then the kind, then the reset that drops the ODBC state
// of the previous benchmark, and last the engine start for the new kind.
void Bind(const char* kind) {
  Path();
  std::snprintf(SQLtypeVal, sizeof SQLtypeVal, "%s", kind);
  OdbcBackendReset();
  TsEngineInit(kind);
}

// Opens `dsn` with a fresh value table; nullptr (and the reason) on failure.
_qodbc* OpenTable(benchmark::State& state, const char* dsn) {
  int err = 0;
  _qodbc* q = ODBC_Open(dsn, &err);
  if (!q) {
    char text[128];
    ODBC_GetError(err, sizeof text, text);
    state.SkipWithError((std::string("open ") + dsn + ": " + text).c_str());
    return nullptr;
  }
  // The result is ignored, because on a first run there is no table to drop. The drop is needed
  // because the library may call a benchmark several times while it settles the iteration count,
  // and each call starts again from the same times; old rows would then break the primary key.
  ODBC_Execute(q, "DROP TABLE BenchTrend");
  const std::string create = std::string("CREATE TABLE BenchTrend(ObjId integer NOT NULL, DT integer NOT NULL, Val ") +
                             R8type + ", Attr integer, DT2 integer, PRIMARY KEY(ObjId, DT))";
  if (!ODBC_Execute(q, create.c_str())) {
    // The message lives in the connection, so it is reported before the close.
    state.SkipWithError(q->error);
    ODBC_Close(q);
    return nullptr;
  }
  return q;
}

void FileValues(benchmark::State& state, const char* dsn) {
  _qodbc* q = OpenTable(state, dsn);
  if (!q) return;
  uint32_t dt = 1600000000;
  int64_t rows = 0;
  for (auto _ : state) {
    // dt grows with every row and is not reset between iterations, so the key (ObjId, DT) never
    // repeats within a call. The second iteration starts at 1600001000.
    for (int i = 0; i < kRowsPerIteration; ++i, ++dt) {
      char sql[160];
      // ObjId cycles through 1 to 50: i = 49 gives 50 and i = 50 gives 1 again. The value is i and
      // a half, so i = 7 files 7.5.
      std::snprintf(sql, sizeof sql, "INSERT INTO BenchTrend(ObjId,DT,Val,Attr,DT2) VALUES(%d,%u,%d.5,0,%u)",
                    1 + i % 50, dt, i, dt);
      if (!ODBC_Execute(q, sql)) {
        state.SkipWithError(q->error);
        ODBC_Close(q);
        return;
      }
    }
    rows += kRowsPerIteration;
  }
  state.SetItemsProcessed(rows);
  ODBC_Close(q);
}

void BM_FileNativeSqlite(benchmark::State& state) {
  Bind("SQLITE");
  FileValues(state, "BenchNative");
}
BENCHMARK(BM_FileNativeSqlite)->Unit(benchmark::kMillisecond);

void BM_FileSqliteOdbc(benchmark::State& state) {
  // Checked before Bind, so a missing driver leaves the global settings untouched.
  if (tk::OdbcIni::DriverLibrary("libsqlite3odbc.so").empty()) {
    state.SkipWithError("the SQLite ODBC driver is not installed");
    return;
  }
  // The FIREBIRD kind accepts the SQLite driver under the name the private
  // configuration gives it; the kernel makes the data source.
  Bind("FIREBIRD");
  FileValues(state, "BenchLite");
}
BENCHMARK(BM_FileSqliteOdbc)->Unit(benchmark::kMillisecond);

void BM_FilePostgreOdbc(benchmark::State& state) {
  std::string why;
  tk::PgServer* pg = tk::PgServer::Shared(&why);
  if (!pg) {
    state.SkipWithError(("PostgreSQL server: " + why).c_str());
    return;
  }
  // A static initialiser runs once per process, while the function itself may be called several
  // times; the database and its data source are therefore made only once.
  static const bool ready = [pg] {
    pg->Psql("CREATE DATABASE bench");
    tk::OdbcIni::Get().AddSource("BenchPg", tk::OdbcIni::kPgDriver,
                                 {{"Servername", pg->socketDir()},
                                  {"Port", std::to_string(pg->port())},
                                  {"Database", "bench"},
                                  {"ConnSettings", "SET client_encoding TO 'WIN1251'"}});
    return true;
  }();
  (void)ready;
  // The login has to be in the global setting before FileValues opens the connection.
  std::snprintf(DBUser, sizeof DBUser, "%s", pg->user().c_str());
  Bind("POSTGRE");
  FileValues(state, "BenchPg");
}
BENCHMARK(BM_FilePostgreOdbc)->Unit(benchmark::kMillisecond);

void BM_FileMariaOdbc(benchmark::State& state) {
  // Two things are needed here, the driver library and a running server, and each has its own skip
  // message. The library is looked for first, so no server is started in vain.
  if (tk::OdbcIni::DriverLibrary("libmaodbc.so").empty()) {
    state.SkipWithError("the MariaDB ODBC driver is not installed");
    return;
  }
  std::string why;
  tk::MariaServer* server = tk::MariaServer::Shared(&why);
  if (!server) {
    state.SkipWithError(("MariaDB server: " + why).c_str());
    return;
  }
  static const bool ready = [server] {
    // The database and the data source name the same character set, cp1251.
    server->Sql("CREATE DATABASE bench CHARACTER SET cp1251");
    tk::OdbcIni::Get().AddSource(
        "BenchMaria", tk::OdbcIni::kMariaDriver,
        {{"SERVER", "localhost"}, {"SOCKET", server->socket()}, {"DATABASE", "bench"}, {"CHARSET", "cp1251"}});
    return true;
  }();
  (void)ready;
  std::snprintf(DBUser, sizeof DBUser, "%s", server->user().c_str());
  DBPassword[0] = 0;
  Bind("MYSQL");
  FileValues(state, "BenchMaria");
}
BENCHMARK(BM_FileMariaOdbc)->Unit(benchmark::kMillisecond);

}  // namespace
