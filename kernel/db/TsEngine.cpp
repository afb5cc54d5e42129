// Engine selection: binds the SQLite or the ODBC back-end once at load.
#include "db/TsEngine.h"

#include <strings.h>

#include <cstdio>
#include <mutex>
#include <set>
#include <cstring>
#include <string>

#include "base/Log.h"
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

namespace {
std::mutex gLostMutex;
std::set<std::string> gLostDsn;  // databases lost and not reached since
}  // namespace

void DbReach(const char* dsn, bool reachable, const char* why) {
  std::string key = dsn ? dsn : "";
  for (char& c : key) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  bool changed;
  {
    std::lock_guard<std::mutex> lock(gLostMutex);
    changed = reachable ? gLostDsn.erase(key) != 0 : gLostDsn.insert(key).second;
  }
  if (!changed) return;
  // Blocks that meet a moved file one by one may say so in turns: each
  // line is said once a minute per database.
  if (reachable)
    FormatLogRepeats(("DbReach() back " + key).c_str(), 0, 2, "@1%s: связь с базой данных восстановлена", dsn);
  else
    FormatLogRepeats(("DbReach() lost " + key).c_str(), 0, 2, "@1%s: связь с базой данных потеряна (%s)", dsn,
                     why ? why : "");
}

bool DbLockedElsewhere(const char* error) {
  if (!error) return false;
  // SQLite, MariaDB and MySQL, PostgreSQL (lock_not_available).
  // A statement the stop cancelled waited as a rule for another session's lock.
  for (const char* text : {"database is locked", "Lock wait timeout exceeded", "55P03", kStopEndedWait})
    if (std::strstr(error, text)) return true;
  return false;
}
