// Key allocation under the installation's database lock.
#include "db/NewId.h"

#include <cstdint>
#include <mutex>

#include "base/Log.h"
#include "base/MMapPool.h"
#include "db/ODBC.h"
#include "base/Portable.h"
#include "TsError.h"
#include "db/tesmoradb.h"

namespace {

std::mutex gPoolMutex;
mmappool* gPool = nullptr;  // kept while the library is loaded

// Closes this process's handle when the library unloads.
struct PoolCloser {
  ~PoolCloser() {
    std::lock_guard<std::mutex> guard(gPoolMutex);
    if (gPool && MMPoolDelete(gPool)) gPool = nullptr;
  }
} gPoolCloser;

mmappool* LockPool() {
  std::lock_guard<std::mutex> guard(gPoolMutex);
  if (!gPool) {
    int created = 0;
    gPool = MMPoolInit(kDBLockerSize, kDBLockerPool, &created, nullptr);
    if (!gPool) TsThrow("%s: the lock pool can't be made", kDBLockerPool);
  }
  return gPool;
}

// The pool lock gives up after long waits; the database lock waits on.
void EnterDBLock() {
  mmappool* pool = LockPool();
  for (;;) {
    try {
      MMPoolEnter(pool);
      return;
    } catch (const TsError&) {
      // logged by the pool; keep waiting
    }
  }
}

}  // namespace

DBLock::DBLock() { EnterDBLock(); }

DBLock::~DBLock() {
  try {
    MMPoolLeave(LockPool());
  } catch (const TsError&) {
  }
}

TS_EXPORT int ODBC_DBLocker(uint32_t, uint32_t, int lock) {
  try {
    if (lock) EnterDBLock();
    else MMPoolLeave(LockPool());
    return 1;
  } catch (const std::exception& e) {
    DebugMsg("ODBC_DBLocker(): %s", e.what());
    return 0;
  }
}

TS_EXPORT int ODBC_NewId(_qodbc* q, const char* table, const char* idColumn) {
  if (!QValid(q)) {
    DebugMsg("ODBC_NewId(): invalid query block!");
    return 0;
  }
  // Names are put into the statements: only plain identifiers get there.
  if (!IsSqlIdent(table) || !IsSqlIdent(idColumn))
    return SetError(q, 0, "ODBC_NewId(): bad table or column name '%s'.'%s'", table ? table : "",
                    idColumn ? idColumn : "");
  try {
    tesmora db(q);
    DBLock lock;
    int key = 0;
    try {
      db.Execute("SELECT max(%s),min(%s) FROM %s", idColumn, idColumn, table);
      if (db.Fetch() != 0) throw TsError("db error");
      const int64_t max = db.GetInt(1);
      const int64_t min = db.GetInt(2);
      const int64_t next = (min < 0 && -min > max ? -min : max) + 1;
      if (next > INT32_MAX) throw TsError("no key left");
      key = static_cast<int>(next);
      db.Execute("INSERT INTO %s(%s) VALUES(%d)", table, idColumn, -key);
      if (min < 0) db.Execute("DELETE FROM %s WHERE %s=%d", table, idColumn, static_cast<int>(min));
    } catch (const TsError& e) {
      key = 0;
      // The block keeps the database's own text; a text of ours goes there too.
      if (!StrStr(q->error, e.what())) SetError(q, 0, "ODBC_NewId(): %s", e.what());
    }
    db.SetThrow(0);
    db.Flush();
    return key;
  } catch (const std::exception& e) {
    return SetError(q, 0, "ODBC_NewId(): %s", e.what());
  }
}
