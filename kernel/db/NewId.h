// Keys of configuration rows, handed out under the installation's database
// lock so that processes adding rows at once never collide. The table keeps a
// placeholder row whose key is the negated last key handed out.
#pragma once

#include <cstdint>

#include "TsExport.h"

struct _qodbc;

// Name of the shared pool whose lock is the database lock.
constexpr const char* kDBLockerPool = "TesmoraDLL_DBLocker";
constexpr uint32_t kDBLockerSize = 284;

// lock != 0 enters the database lock (waiting without limit), 0 leaves it;
// `a` and `b` are not used. 1, or 0 when the lock pool can't be made or the
// caller leaves a lock it does not hold.
TS_EXPORT int ODBC_DBLocker(uint32_t a, uint32_t b, int lock);
// A new key for `table` (plain identifiers only); 0 when the database failed,
// with the reason in the block's error text.
TS_EXPORT int ODBC_NewId(_qodbc* q, const char* table, const char* idColumn);

// Holds the database lock for one scope.
class DBLock {
 public:
  DBLock();  // throws TsError when the lock pool can't be made
  ~DBLock();
  DBLock(const DBLock&) = delete;
  DBLock& operator=(const DBLock&) = delete;
};
