// Engine selection: binds the SQLite or the ODBC back-end once at load.
#include "db/TsEngine.h"

#include <strings.h>

#include <cstdio>

#include "db/ODBC.h"
#include "TsError.h"

TsEngine Engine{};
char IDtype[32];
char BLOBtype[32];
char R8type[32];
int TypeSQL;

int TsEngineInit(const char* sqlType) {
  if (sqlType && strcasecmp(sqlType, "SQLITE") == 0) {
    std::snprintf(IDtype, sizeof IDtype, "integer");
    std::snprintf(BLOBtype, sizeof BLOBtype, "BLOB");
    std::snprintf(R8type, sizeof R8type, "NUMERIC");
    Engine = SqliteEngine();
    return 1;
  }
  std::snprintf(IDtype, sizeof IDtype, "integer");
  std::snprintf(BLOBtype, sizeof BLOBtype, "image");
  std::snprintf(R8type, sizeof R8type, "double precision");
  Engine = OdbcEngine();
  return 1;
}

TS_EXPORT int ODBC_Flush(_qodbc* q) {
  try {
    return Engine.pODBC_Flush ? Engine.pODBC_Flush(q) : 0;
  } catch (const std::exception& e) {
    if (QValid(q)) SetError(q, -1, "Exeption in %s: %s", "ODBC_Flush", e.what());
    return -1;
  }
}
