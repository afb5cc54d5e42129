// Block rows: reads by key and batched writes, with reused statements on SQLite.
#include "db/quvrows.h"

#include "main/MainTred.h"

#include <sqlite3.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "Clock.h"
#include "TsError.h"
#include "base/Portable.h"
#include "base/mem.h"
#include "cache/CashQue.h"
#include "db/ODBC.h"
#include "db/OdbcBackend.h"
#include "db/SQLite3.h"
#include "db/TsEngine.h"

namespace {

// Reads and writes the rows of one block table, with reused prepared statements on SQLite and with
// prepared writes or SQL text on other engines. A row method first asks Lite for the SQLite
// connection; a null answer sends it down the path of QuvReadRow, the ODBC statements or File2DB.
// Statements belong to one connection, known by its handle and serial number, and are dropped when
// either changes. Writes run as Begin, then Write and Delete, then End, with Locked asked right
// after a refusal. QuvReadBatch groups reads in a like way, and a registry of live objects lets
// LetGo finalize their statements before a connection closes.
constexpr int kPrepareTries = 50;
// Fifty waits of 50 ms let a prepare outlast a lock for about 2.5 seconds before it gives up.
constexpr uint32_t kPrepareWaitMs = 50;

std::string Upper(const char* s) {
  std::string u(s);
  // Only a to z are shifted, so the bytes of a multi-byte name pass unchanged whatever the locale:
  // Trend2 gives TREND2.
  for (char& c : u) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return u;
}

// Returns 0 so that a writer can return it directly. It must run before another statement on the
// connection replaces SQLite's message.
int Fail(_qodbc* q, sqlite3* db) {
  SetError(q, -1, "%s", SqliteErrMsg(db));
  SqliteNoteMoved(q);
  return 0;
}

// One step of a prepared block read: the row's block, Par and (when dt is
// given) Dt into the outputs; 1 a row, 0 none. A failed step throws.
int StepRow(_qodbc* q, sqlite3* db, sqlite3_stmt* st, bool hasPar, std::vector<uint8_t>* block, double* par,
            uint32_t* dt) {
  const int rc = SQLiteStep(st);
  int found = 0;
  if (rc == SQLITE_ROW) {
    found = 1;
    // The column pointer is valid only until the statement is stepped or reset, so the bytes are
    // copied out before the reset below.
    const uint8_t* p = static_cast<const uint8_t*>(sqlite3_column_blob(st, 0));
    const int n = sqlite3_column_bytes(st, 0);
    // A NULL or empty blob leaves the block untouched. Read and ReadEdge clear it beforehand, so
    // they give an empty block with result 1.
    if (p && n > 0) block->assign(p, p + n);
    if (hasPar) *par = sqlite3_column_double(st, 1);
    if (dt) *dt = static_cast<uint32_t>(sqlite3_column_int64(st, hasPar ? 2 : 1));
  }
  // Done before the error check, so that a failed step also leaves the statement reusable and its
  // read ended. The reset keeps the step's error, which Fail then reports.
  sqlite3_reset(st);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
    Fail(q, db);
    throw TsError(q->error);
  }
  return found;
}

// Runs a statement without parameters or rows on the connection.
bool Run(sqlite3* db, const char* sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) {
    sqlite3_finalize(st);
    return false;
  }
  const int rc = SQLiteStep(st);
  sqlite3_finalize(st);
  // A statement that gives a row counts as failed here, so this suits BEGIN, COMMIT and their
  // like.
  return rc == SQLITE_DONE;
}

// Owns a mem for one scope, so that its storage is freed also when QuvReadRow throws. Two copies
// would free the same storage, hence no copying.
struct MemBuf {
  mem m;
  MemBuf() { MemInit(&m); }
  ~MemBuf() { MemFree(&m); }
  MemBuf(const MemBuf&) = delete;
  MemBuf& operator=(const MemBuf&) = delete;
};

}  // namespace

// DB2File runs or continues the query and delivers the block column; the other columns are then
// fetched by number. When it gives no row, a result of 0 means the rows are over and another
// result is an error.
int QuvReadRow(_qodbc* q, const char* sql, bool hasPar, mem* block, double* par, uint32_t* dt) {
  if (Engine.DB2File(q, sql, block, 1) != 0) {
    if (q->result != 0) throw TsError(q->error);
    return 0;
  }
  *par = 0;
  if (hasPar) {
    double v = 0;
    // Par stays 0 unless all eight bytes of a double arrive.
    if (Engine.LcGetData(q, 2, &v, sizeof v) == static_cast<int>(sizeof v)) *par = v;
  }
  int32_t t = 0;
  // Columns count from 1 with the block first, so Dt is column 3 behind Par and column 2 without
  // it. The cast below keeps the bits of a start above 2147483647.
  if (Engine.LcGetData(q, hasPar ? 3 : 2, &t, sizeof t) != static_cast<int>(sizeof t)) {
    if (q->result != 0 && q->result != 100) throw TsError(q->error);
  }
  *dt = static_cast<uint32_t>(t);
  // A 100 left by the read of Dt is cleared, since the row itself was read.
  q->result = 0;
  return 1;
}

std::string QuvDatabaseId(_qodbc* q) {
  if (!q || !q->hdb) return {};
  // Names are folded to upper case, so that two spellings of one data source give one id.
  if (Engine.File2DB != File2DB_sqlite) return "DSN:" + Upper(q->dsn);
  const char* file = sqlite3_db_filename(static_cast<sqlite3*>(q->hdb), "main");
  struct statx st {};
  if (!file || !*file || statx(AT_FDCWD, file, 0, STATX_INO | STATX_BTIME, &st) != 0) return {};
  // A file deleted and made anew may get the inode number of the old one
  // (a database put in place of another, an installation made where one
  // was removed): its path and its birth time tell it apart.
  std::string id = "FILE:" + std::to_string(makedev(st.stx_dev_major, st.stx_dev_minor)) + ":" +
                   std::to_string(st.stx_ino);
  // Where the file system reports no birth time, device, inode and path make up the id alone.
  if (st.stx_mask & STATX_BTIME)
    id += ":" + std::to_string(st.stx_btime.tv_sec) + "." + std::to_string(st.stx_btime.tv_nsec);
  return id + ":" + file;
}

bool QuvReading(_qodbc* q) {
  if (Engine.File2DB != File2DB_sqlite || !q || !QValid(q) || q->link || !q->hdb) return false;
  sqlite3* db = static_cast<sqlite3*>(q->hdb);
  // Autocommit is off while a transaction is open, whoever began it.
  if (!sqlite3_get_autocommit(db)) return true;
  // In autocommit mode a query stepped but not finished or reset still holds its read, so the
  // connection's statements are searched for a busy one.
  for (sqlite3_stmt* st = sqlite3_next_stmt(db, nullptr); st; st = sqlite3_next_stmt(db, st))
    if (sqlite3_stmt_busy(st)) return true;
  return false;
}

void QuvSeeStored(_qodbc* q) {
  // Taken before the ask, so that CurCashAskText gets the count as it stood beforehand.
  const uint32_t before = CurCashUnanswered();
  // QuvReading comes first: inside a read the ask is not made at all, because the server's write
  // would wait for this connection while this thread waits for the server.
  if (QuvReading(q) || CurCashSeeStored() || !q || !QValid(q)) return;
  const char* told = CurCashAskText(before);
  // Only the text is set and not the result code, so the caller's reads go on.
  std::snprintf(q->error, sizeof q->error, "%s", told ? told : kStoreAskUnanswered);
}

QuvReadBatch::QuvReadBatch(_qodbc* q) : q_(q) { Begin(); }

QuvReadBatch::~QuvReadBatch() { End(); }

// Ending the transaction drops the read lock and moves the batch to a newer state of the database;
// without it a long job would go on reading the state of its first query.
void QuvReadBatch::Renew() {
  End();
  Begin();
}

void QuvReadBatch::Begin() {
  own_ = false;
  if (Engine.File2DB != File2DB_sqlite || !q_ || !QValid(q_) || q_->link || !q_->hdb) return;
  sqlite3* db = static_cast<sqlite3*>(q_->hdb);
  // A transaction of the caller's own stays as it is. The values waiting to
  // be written are asked for before: the batch reads the database as it begins.
  if (sqlite3_get_autocommit(db)) {
    QuvSeeStored(q_);
    // A plain BEGIN takes no lock yet: SQLite takes the read lock at the first read and keeps it
    // until the COMMIT. If it fails, own_ stays false and the reads run singly.
    own_ = Run(db, "BEGIN");
  }
  db_ = db;
}

void QuvReadBatch::End() {
  if (!own_) return;
  own_ = false;
  // A closed or replaced connection took the transaction with it; a COMMIT on the new one would
  // end a transaction that is not the batch's.
  if (!QValid(q_) || q_->hdb != db_) return;
  sqlite3* db = static_cast<sqlite3*>(db_);
  // After some errors SQLite rolls back by itself, and then there is nothing left to commit.
  if (!sqlite3_get_autocommit(db)) Run(db, "COMMIT");
}

namespace {
// Guards the set of live objects and not their statements, which belong to the thread that uses
// the block.
std::mutex gRowsMutex;
std::set<QuvRows*>& AllRows() {
  // Built on first use, so that a global QuvRows in another source can register whatever the order
  // of initialization. As the constructor calls this, the set also outlives such an object.
  static std::set<QuvRows*> rows;
  return rows;
}
}  // namespace

// The pointer is kept and not the text, so the name must outlive the object. It goes into the SQL
// unquoted and has to be a plain identifier.
QuvRows::QuvRows(const char* table, bool hasPar) : table_(table), hasPar_(hasPar) {
  std::lock_guard<std::mutex> lock(gRowsMutex);
  AllRows().insert(this);
}

QuvRows::~QuvRows() {
  // Without a block, Reset finalizes the SQLite statements but only forgets the ODBC ones. To have
  // those freed, call Reset with the open block first.
  Reset();
  std::lock_guard<std::mutex> lock(gRowsMutex);
  AllRows().erase(this);
}

void QuvRows::LetGo(const void* db) {
  std::lock_guard<std::mutex> lock(gRowsMutex);
  // Reset runs under gRowsMutex here and must not lock it itself, as std::mutex is not recursive.
  // Objects without a connection have a null db_, which a null argument must not match.
  for (QuvRows* r : AllRows())
    if (db && r->db_ == db) r->Reset();
}

void QuvRows::Reset(const _qodbc* q) {
  for (sqlite3_stmt*& st : st_) {
    sqlite3_finalize(st);
    st = nullptr;
  }
  db_ = nullptr;
  // Only the flag goes. A transaction still open on the connection is not ended here, so End
  // belongs before Reset.
  ownTxn_ = false;
  // ODBC statements are freed only on their own connection, while it is
  // open: a closed or broken one took them along.
  const bool live = q && QValid(q) && odbc_ && q->hdb == odbc_ && q->connSerial == serial_;
  for (int i = 0; i < kStatements; ++i) {
    if (live) OdbcFreePrepared(ost_[i]);
    ost_[i] = nullptr;
    // Refusals are forgotten too, so that the next connection is asked to prepare anew.
    odbcRefused_[i] = false;
  }
  odbc_ = nullptr;
  odbcTxn_ = false;
}

void* QuvRows::Odbc(_qodbc* q) {
  if (Engine.File2DB != File2DB_odbc || !q->hdb) return nullptr;
  if (q->hdb != odbc_ || q->connSerial != serial_) {
    // The statements went with the connection they were prepared on.
    for (int i = 0; i < kStatements; ++i) {
      ost_[i] = nullptr;
      odbcRefused_[i] = false;
    }
    odbc_ = q->hdb;
    serial_ = q->connSerial;
    // The transaction ended with its connection, so End must not try to commit it on the new one.
    odbcTxn_ = false;
  }
  return odbc_;
}

void* QuvRows::OdbcStmt(_qodbc* q, int which) {
  // A refusal is remembered like a statement, so the driver is asked once per connection and not
  // for each block.
  if (ost_[which] || odbcRefused_[which]) return ost_[which];
  char sql[192];
  switch (which) {
    case kInsert:
      // Marks are filled by position: the block, then the integers as Write lays them out in ins
      // and upd. A change of the columns here needs the same change there.
      std::snprintf(sql, sizeof sql, "INSERT INTO %s(DATABLOCK,ObjId,Dt,Cnt,DT2MIN,DT2MAX) VALUES(?,?,?,?,?,?)", table_);
      break;
    case kUpdate:
      std::snprintf(sql, sizeof sql, "UPDATE %s SET DATABLOCK=?,Cnt=?,DT2MIN=?,DT2MAX=? WHERE ObjId=? AND Dt=?",
                    table_);
      break;
    default:
      std::snprintf(sql, sizeof sql, "DELETE FROM %s WHERE ObjId=? AND Dt=?", table_);
      break;
  }
  ost_[which] = OdbcPrepare(q, sql);
  odbcRefused_[which] = ost_[which] == nullptr;
  return ost_[which];
}

int QuvRows::OdbcRun(_qodbc* q, int which, const std::vector<uint8_t>* block, const int32_t* ints, int n) {
  // Minus one tells that nothing was run, so the caller may still send the SQL as text.
  if (!Odbc(q) || !OdbcStmt(q, which)) return -1;
  if (!block) return OdbcRunPrepared(q, ost_[which], nullptr, ints, n) == 0 ? 1 : 0;
  MemBuf m;
  if (!MemAdd(&m.m, block->data(), static_cast<uint32_t>(block->size()))) return 0;
  return OdbcRunPrepared(q, ost_[which], &m.m, ints, n) == 0 ? 1 : 0;
}

sqlite3* QuvRows::Lite(_qodbc* q) {
  if (Engine.File2DB != File2DB_sqlite || !q->hdb) return nullptr;
  sqlite3* db = static_cast<sqlite3*>(q->hdb);
  if (db != db_ || q->connSerial != serial_) {
    // This also clears ownTxn_, so a batch whose connection was replaced is not committed by End
    // on the new one.
    Reset();
    db_ = db;
    serial_ = q->connSerial;
  }
  return db;
}

sqlite3_stmt* QuvRows::Stmt(sqlite3* db, int which) {
  if (st_[which]) return st_[which];
  char sql[256];
  switch (which) {
    case kSelect:
      // StepRow counts on this column order: the block, Par where the table has it, then DT.
      std::snprintf(sql, sizeof sql, "SELECT DATABLOCK%s,DT FROM %s WHERE OBJID=?1 AND DT=?2",
                    hasPar_ ? ",Par" : "", Upper(table_).c_str());
      break;
    case kFirst:
    case kLast:
      // The range is half open: from 100 to 200 takes a start at 100 but not one at 200, so
      // adjoining ranges share no row.
      std::snprintf(sql, sizeof sql, "SELECT DATABLOCK%s,DT FROM %s WHERE OBJID=?1 AND DT>=?2 AND DT<?3 ORDER BY DT %s LIMIT 1",
                    hasPar_ ? ",Par" : "", Upper(table_).c_str(), which == kFirst ? "ASC" : "DESC");
      break;
    case kRange:
      // An unbound parameter is NULL in SQLite and switches its condition off, so one prepared
      // text serves a read with both write time limits, with one or with none.
      std::snprintf(sql, sizeof sql,
                    "SELECT DATABLOCK%s,DT FROM %s WHERE OBJID=?1 AND DT>=?2 AND DT<=?3 AND (?4 IS NULL OR DT2MAX>=?4) "
                    "AND (?5 IS NULL OR DT2MIN<=?5) ORDER BY DT",
                    hasPar_ ? ",Par" : "", Upper(table_).c_str());
      break;
    case kInsert:
      // Insert and update number their six parameters alike, whatever the column order, so Write
      // binds the same values to either.
      std::snprintf(sql, sizeof sql, "INSERT INTO %s(ObjId,Dt,Cnt,DT2MIN,DT2MAX,DATABLOCK) VALUES(?1,?2,?3,?4,?5,?6)",
                    table_);
      break;
    case kUpdate:
      std::snprintf(sql, sizeof sql, "UPDATE %s SET Cnt=?3,DT2MIN=?4,DT2MAX=?5,DATABLOCK=?6 WHERE ObjId=?1 AND Dt=?2",
                    table_);
      break;
    default:
      std::snprintf(sql, sizeof sql, "DELETE FROM %s WHERE ObjId=?1 AND Dt=?2", table_);
      break;
  }
  int rc;
  // SQLITE_LOCKED, as from a connection sharing the cache, is not waited for by the busy time-out,
  // so the wait is here. The mask takes the primary code out of an extended one: 262 gives 6.
  for (int tries = 0; (rc = sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &st_[which], nullptr)) != SQLITE_OK &&
                      (rc & 0xFF) == SQLITE_LOCKED && tries < kPrepareTries;
       ++tries)
    ts::SleepMs(kPrepareWaitMs);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(st_[which]);
    // The slot stays null, so the next call tries again; unlike an ODBC refusal, a failure here is
    // not remembered.
    st_[which] = nullptr;
  }
  return st_[which];
}

int QuvRows::Read(_qodbc* q, uint32_t oid, uint32_t start, std::vector<uint8_t>* block, double* par) {
  block->clear();
  *par = 0;
  sqlite3* db = Lite(q);
  if (!db) {
    char sql[192];
    std::snprintf(sql, sizeof sql, "SELECT DATABLOCK%s,DT FROM %s WHERE OBJID=%u AND DT=%u", hasPar_ ? ",Par" : "",
                  Upper(table_).c_str(), oid, start);
    MemBuf m;
    uint32_t dt;
    const int found = QuvReadRow(q, sql, hasPar_, &m.m, par, &dt);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(MemPtr(&m.m));
    if (found && p) block->assign(p, p + MemLen(&m.m));
    ODBC_Flush(q);
    return found;
  }
  sqlite3_stmt* st = Stmt(db, kSelect);
  if (!st) {
    Fail(q, db);
    throw TsError(q->error);
  }
  // Bound as 64-bit, because 4000000000 in a signed 32-bit integer would become -294967296 and
  // match no row.
  sqlite3_bind_int64(st, 1, oid);
  sqlite3_bind_int64(st, 2, start);
  return StepRow(q, db, st, hasPar_, block, par, nullptr);
}

int QuvRows::ReadEdge(_qodbc* q, uint32_t oid, uint32_t from, uint32_t to, bool ascending,
                      std::vector<uint8_t>* block, double* par, uint32_t* dt) {
  block->clear();
  *par = 0;
  *dt = 0;
  sqlite3* db = Lite(q);
  if (!db) {
    char sql[256];
    std::snprintf(sql, sizeof sql, "SELECT DATABLOCK%s,DT FROM %s WHERE OBJID=%u AND DT>=%u AND DT<%u ORDER BY DT %s",
                  hasPar_ ? ",Par" : "", Upper(table_).c_str(), oid, from, to, ascending ? "ASC" : "DESC");
    // Engines word a row limit differently, so the engine table puts it into the text.
    if (!Engine.MakeSelectWithLimit(sql, sizeof sql, 1)) throw TsError("quvdb: statement too long");
    MemBuf m;
    const int found = QuvReadRow(q, sql, hasPar_, &m.m, par, dt);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(MemPtr(&m.m));
    if (found && p) block->assign(p, p + MemLen(&m.m));
    ODBC_Flush(q);
    return found;
  }
  sqlite3_stmt* st = Stmt(db, ascending ? kFirst : kLast);
  if (!st) {
    Fail(q, db);
    throw TsError(q->error);
  }
  sqlite3_bind_int64(st, 1, oid);
  sqlite3_bind_int64(st, 2, from);
  sqlite3_bind_int64(st, 3, to);
  return StepRow(q, db, st, hasPar_, block, par, dt);
}

void QuvRows::ReadRange(_qodbc* q, uint32_t oid, bool lower, uint32_t from, uint32_t to, uint32_t dt2min,
                        uint32_t dt2max, const RowSink& sink) {
  sqlite3* db = Lite(q);
  if (!db) {
    char sql[320];
    int n = std::snprintf(sql, sizeof sql, "SELECT DATABLOCK%s,DT FROM %s WHERE OBJID=%u", hasPar_ ? ",Par" : "",
                          Upper(table_).c_str(), oid);
    // n is the length so far and must stay below the buffer size. With TREND4 and ten-digit values
    // the longest text comes to 154 characters.
    if (lower) n += std::snprintf(sql + n, sizeof sql - n, " AND DT>=%u", from);
    n += std::snprintf(sql + n, sizeof sql - n, " AND DT<=%u", to);
    // The limits are compared crosswise to find overlap: a row written from 100 to 200 meets a
    // wish for 150 to 300, since 200 is at least 150 and 100 at most 300.
    if (dt2min) n += std::snprintf(sql + n, sizeof sql - n, " AND DT2MAX>=%u", dt2min);
    if (dt2max) n += std::snprintf(sql + n, sizeof sql - n, " AND DT2MIN<=%u", dt2max);
    std::snprintf(sql + n, sizeof sql - n, " ORDER BY DT");
    MemBuf m;
    double par = 0;
    uint32_t dt = 0;
    // The first call sends the text, and later ones step on in the same result. The sink must
    // therefore run no other query on q.
    for (int found = QuvReadRow(q, sql, hasPar_, &m.m, &par, &dt); found;
         found = QuvReadRow(q, nullptr, hasPar_, &m.m, &par, &dt))
      sink(dt, reinterpret_cast<const uint8_t*>(MemPtr(&m.m)), MemLen(&m.m), par);
    ODBC_Flush(q);
    return;
  }
  sqlite3_stmt* st = Stmt(db, kRange);
  if (!st) {
    Fail(q, db);
    throw TsError(q->error);
  }
  // Reset on every way out, a throwing sink included.
  struct Reset {
    sqlite3_stmt* st;
    ~Reset() {
      sqlite3_reset(st);
      // Bindings outlive a reset. Left in place, the dt2min of this read would still filter a
      // later one that asks for no limit.
      sqlite3_clear_bindings(st);
    }
  } reset{st};
  sqlite3_bind_int64(st, 1, oid);
  // Without a lower bound the smallest 64-bit integer stands in, which no integer start falls
  // below.
  sqlite3_bind_int64(st, 2, lower ? int64_t{from} : INT64_MIN);
  sqlite3_bind_int64(st, 3, to);
  if (dt2min) sqlite3_bind_int64(st, 4, dt2min);
  if (dt2max) sqlite3_bind_int64(st, 5, dt2max);
  int rc;
  while ((rc = SQLiteStep(st)) == SQLITE_ROW) {
    const uint8_t* p = static_cast<const uint8_t*>(sqlite3_column_blob(st, 0));
    const int n = sqlite3_column_bytes(st, 0);
    const double par = hasPar_ ? sqlite3_column_double(st, 1) : 0;
    const uint32_t dt = static_cast<uint32_t>(sqlite3_column_int64(st, hasPar_ ? 2 : 1));
    // The bytes are valid only until the next step, so a sink that needs them later has to copy
    // them.
    sink(dt, p, p && n > 0 ? static_cast<size_t>(n) : 0, par);
  }
  if (rc != SQLITE_DONE) {
    Fail(q, db);
    throw TsError(q->error);
  }
}

bool QuvRows::Begin(_qodbc* q) {
  ownTxn_ = odbcTxn_ = commitBusy_ = false;
  sqlite3* db = Lite(q);
  if (db && sqlite3_get_autocommit(db)) {
    ownTxn_ = Run(db, "BEGIN IMMEDIATE");
    if (!ownTxn_) return Fail(q, db) != 0;
  } else if (!db && Odbc(q)) {
    // When no transaction could be begun, Begin still returns true and End merely hands back its
    // ok.
    odbcTxn_ = OdbcBeginTran(q) == 1;
  }
  return true;
}

int QuvRows::End(_qodbc* q, bool ok) {
  if (odbcTxn_) {
    odbcTxn_ = false;
    return OdbcEndTran(q, ok) == 1 ? 1 : 0;
  }
  // With no transaction of its own the batch leaves the outer one open, so 1 here does not mean
  // that the rows are committed.
  if (!ownTxn_) return ok ? 1 : 0;
  ownTxn_ = false;
  sqlite3* db = static_cast<sqlite3*>(q->hdb);
  if (ok && Run(db, "COMMIT")) return 1;
  if (ok) {
    // In the rollback journal the writes go through beside another
    // program's read and only the commit waits for it: a lock like any.
    commitBusy_ = (sqlite3_errcode(db) & 0xFF) == SQLITE_BUSY;
    // The text is taken before the ROLLBACK below replaces the connection's error; commitBusy_
    // keeps the lock known for Locked.
    Fail(q, db);
    // Met while the stop runs here, it ends the stop's writing to this
    // database, as a statement's would.
    if (commitBusy_ && StopsHere()) StopWritingEnded(q->dsn, q->error);
  }
  // A failed COMMIT can leave the transaction open, or SQLite may have ended it already;
  // autocommit tells which.
  if (!sqlite3_get_autocommit(db)) Run(db, "ROLLBACK");
  return 0;
}

bool QuvRows::Locked(_qodbc* q) {
  sqlite3* db = Lite(q);
  // This looks at the connection's latest error, so it must be asked before another statement runs
  // there.
  if (db) return commitBusy_ || (sqlite3_errcode(db) & 0xFF) == SQLITE_BUSY;
  // A database server: another session's lock, or the stop's limit of a
  // statement that ended its writing, refuses every block alike.
  return q && (DbLockedElsewhere(q->error) || StopWritingEndedFor(q->dsn));
}

int QuvRows::Write(_qodbc* q, uint32_t oid, uint32_t start, uint32_t n, uint32_t lo, uint32_t hi, bool exists,
                   const std::vector<uint8_t>& block) {
  commitBusy_ = false;  // Locked speaks of this write
  sqlite3* db = Lite(q);
  if (!db) {
    // Prepared once where the values fit its integer parameters.
    if (oid <= INT32_MAX && start <= INT32_MAX && lo <= INT32_MAX && hi <= INT32_MAX) {
      // Ordered as the marks of OdbcStmt: the key comes last in an update and first in an insert.
      const int32_t upd[] = {static_cast<int32_t>(n), static_cast<int32_t>(lo), static_cast<int32_t>(hi),
                             static_cast<int32_t>(oid), static_cast<int32_t>(start)};
      const int32_t ins[] = {static_cast<int32_t>(oid), static_cast<int32_t>(start), static_cast<int32_t>(n),
                             static_cast<int32_t>(lo), static_cast<int32_t>(hi)};
      const int r = OdbcRun(q, exists ? kUpdate : kInsert, &block, exists ? upd : ins, 5);
      if (r >= 0) return r;
    }
    char sql[256];
    if (exists)
      std::snprintf(sql, sizeof sql, "UPDATE %s SET Cnt=%u,DT2MIN=%u,DT2MAX=%u,DATABLOCK=? WHERE ObjId=%u AND Dt=%u",
                    table_, n, lo, hi, oid, start);
    else
      std::snprintf(sql, sizeof sql, "INSERT INTO %s(ObjId,Dt,Cnt,DT2MIN,DT2MAX,DATABLOCK) VALUES(%u,%u,%u,%u,%u,?)",
                    table_, oid, start, n, lo, hi);
    MemBuf m;
    return MemAdd(&m.m, block.data(), static_cast<uint32_t>(block.size())) && Engine.File2DB(q, sql, &m.m) == 0;
  }
  // An existing row gives update, then insert, and the second pass runs only when the update
  // changed no row. A new row is done after the first pass.
  for (int which : {exists ? kUpdate : kInsert, kInsert}) {
    sqlite3_stmt* st = Stmt(db, which);
    if (!st) return Fail(q, db);
    sqlite3_bind_int64(st, 1, oid);
    sqlite3_bind_int64(st, 2, start);
    sqlite3_bind_int64(st, 3, n);
    sqlite3_bind_int64(st, 4, lo);
    sqlite3_bind_int64(st, 5, hi);
    // SQLITE_STATIC lets SQLite read the vector's bytes without a copy; they need to last only
    // until the bindings are cleared below.
    sqlite3_bind_blob(st, 6, block.data(), static_cast<int>(block.size()), SQLITE_STATIC);
    const int rc = SQLiteStep(st);
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    if (rc != SQLITE_DONE) return Fail(q, db);
    // A row removed behind the store's back is written anew.
    if (which == kInsert || sqlite3_changes(db) != 0) return 1;
  }
  return 1;
}

int QuvRows::Delete(_qodbc* q, uint32_t oid, uint32_t start) {
  commitBusy_ = false;  // Locked speaks of this write
  sqlite3* db = Lite(q);
  if (!db) {
    // Keys above 2147483647 do not fit the signed parameters and go as unsigned text instead.
    if (oid <= INT32_MAX && start <= INT32_MAX) {
      const int32_t key[] = {static_cast<int32_t>(oid), static_cast<int32_t>(start)};
      const int r = OdbcRun(q, kDelete, nullptr, key, 2);
      if (r >= 0) return r;
    }
    char sql[192];
    std::snprintf(sql, sizeof sql, "DELETE FROM %s WHERE ObjId=%u AND Dt=%u", table_, oid, start);
    return ODBC_Execute(q, sql) ? 1 : 0;
  }
  sqlite3_stmt* st = Stmt(db, kDelete);
  if (!st) return Fail(q, db);
  sqlite3_bind_int64(st, 1, oid);
  sqlite3_bind_int64(st, 2, start);
  const int rc = SQLiteStep(st);
  sqlite3_reset(st);
  // A delete that finds no row also ends in SQLITE_DONE and counts as done.
  return rc == SQLITE_DONE ? 1 : Fail(q, db);
}
