// The database engine table: the operations every database call of
// the kernel goes through, bound once at load to the SQLite or the ODBC
// back-end, and the dialect words schema creation spells column types with.
#pragma once

#include <cstddef>
#include <cstdint>

#include "TsExport.h"

struct _qodbc;
struct mem;

// One column of a table, as GetTableInfo describes it.
struct TsColInfo {
  char table[32];
  char column[32];
  char type[32];
};

// DB2File's `sql` argument that reads the current row without stepping.
inline const char* const kDB2FileCurrentRow = reinterpret_cast<const char*>(1);

// One value bound to a `?` marker, of its own kind: a 64-bit integer, a
// double, a text or a BLOB (their bytes are the caller's, not copied), or
// NULL.
struct TsValue {
  enum Kind : int { kNull, kInt, kReal, kText, kBlob };
  Kind kind = kNull;
  int64_t i = 0;
  double d = 0;
  const void* data = nullptr;
  uint32_t len = 0;
};

struct TsEngine {
  int (*InitSQLEnvironment)(_qodbc* q);
  int (*ConnectDatabase)(_qodbc* q, const char* dsn);
  int (*pODBC_Flush)(_qodbc* q);
  int (*DisConnectDatabase)(_qodbc* q);
  int (*CheckDrivers)(const char* kind, char* msg, size_t msgSize);
  int (*CheckDSN)(const char* dsn, const char* kind);
  int (*GetLastID)(_qodbc* q);
  int (*ExecuteODBC)(_qodbc* q);
  // Edits `sql` (a buffer of `size` bytes) to return at most `n` rows.
  int (*MakeSelectWithLimit)(char* sql, size_t size, int n);
  int (*LcGetData)(_qodbc* q, int col, void* buf, int size);
  int (*PumpODBC)(_qodbc* q);
  // Fills at most `max` descriptions; returns how many.
  int (*GetTableInfo)(_qodbc* q, const char* table, TsColInfo* out, int max);
  int (*File2DB)(_qodbc* q, const char* sql, mem* m);
  int (*DB2File)(_qodbc* q, const char* sql, mem* m, int col);
  int (*CheckDB)(const char* kind, const char* dsn);
  // Runs the block's statement (no SELECT) with its `?` markers bound in
  // order to `vals`; a NaN goes in as NULL. 1, or 0 with the error set.
  int (*ExecuteBound)(_qodbc* q, const double* vals, int n);
  // Runs the block's statement (no SELECT) with its `?` markers bound in
  // order to `vals`, each as its kind says, exact. 1, or 0 with the error set.
  int (*ExecuteValues)(_qodbc* q, const TsValue* vals, int n);
};

// The bound table; every slot is empty until TsEngineInit runs.
extern TsEngine Engine;

// Column type words of the bound engine (schema creation, configuration import).
extern char IDtype[32];
extern char BLOBtype[32];
extern char R8type[32];

// Kind code of the database: SQLite 0xB00 (environment ready) or 0xC00
// (driver check passed); the ODBC back-end sets its own kinds.
extern int TypeSQL;

// Binds the back-end for the SQL type ("SQLITE" in any case: SQLite, anything
// else: ODBC) and resets the dialect words. Returns 1.
int TsEngineInit(const char* sqlType);

// Commit point of a block: passes it to the engine's flush unchanged.
TS_EXPORT int ODBC_Flush(_qodbc* q);

// Says that database `dsn` was lost (reachable false, `why` the reason) or
// is reached again: the loss and the recovery are logged once each,
// whichever block meets them.
void DbReach(const char* dsn, bool reachable, const char* why);
// Begins the error text of a statement that a stop cancelled.
constexpr const char* kStopEndedWait = "the stop ended the statement";
// Whether an error text says that another program holds the database
// locked (SQLite's busy time-out ran out, a lock wait of the database
// server timed out or was ended by the stop): a wait, no fault of the
// database.
bool DbLockedElsewhere(const char* error);

// The two back-ends' tables.
const TsEngine& SqliteEngine();
const TsEngine& OdbcEngine();
