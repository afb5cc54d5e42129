// Stands in for the ODBC back-end until it is built: every operation answers
// that the back-end is not available.
#include <cstdio>

#include "ODBC.h"
#include "TsEngine.h"

namespace {

constexpr const char* kNotAvailable = "ODBC back-end not available";

// Marks the session as failed, with result -1 and the error text, and returns 0 so an operation
// can pass it straight on; a null q just gets the 0.
int Fail(_qodbc* q) {
  if (q) {
    q->result = -1;
    std::snprintf(q->error, sizeof q->error, "%s", kNotAvailable);
  }
  return 0;
}

int InitSQLEnvironment(_qodbc* q) { return Fail(q); }
int ConnectDatabase(_qodbc* q, const char*) { return Fail(q); }
// Unlike its neighbours, this reports 1 for a non-null q and leaves result and error as they were.
int Flush(_qodbc* q) { return q ? 1 : 0; }
int DisConnect(_qodbc*) { return 1; }
int CheckDrivers(const char* kind, char* msg, size_t size) {
  if (msg && size) std::snprintf(msg, size, "%s ODBC driver is absent or not supported!", kind ? kind : "");
  return 0;
}
int CheckDSN(const char*, const char*) { return 0; }
int GetLastID(_qodbc*) { return 0; }
int Execute(_qodbc* q) { return Fail(q); }
int Limit(char*, size_t, int) { return 0; }
int LcGetData(_qodbc* q, int, void*, int) { return Fail(q); }
// Fail returns 0, so this yields 0 - 1 = -1, with the error already recorded in q.
int Pump(_qodbc* q) { return Fail(q) - 1; }
int TableInfo(_qodbc* q, const char*, TsColInfo*, int) { return Fail(q); }
int File2DB(_qodbc* q, const char*, mem*) { return Fail(q) - 1; }
int DB2File(_qodbc* q, const char*, mem*, int) { return Fail(q) - 1; }
int CheckDB(const char*, const char*) { return 0; }

}  // namespace

const TsEngine& OdbcEngine() {
  // Entries are matched by position: swapping two of the same signature, such as Flush and
  // Execute, would still compile but misroute calls.
  static const TsEngine table = {
      InitSQLEnvironment, ConnectDatabase, Flush, DisConnect, CheckDrivers, CheckDSN, GetLastID, Execute,
      Limit,              LcGetData,       Pump,  TableInfo,  File2DB,      DB2File,  CheckDB,
  };
  return table;
}
