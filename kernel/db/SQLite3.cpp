// SQLite back-end: the engine operations over one SQLite connection per block.
#include "db/SQLite3.h"

#include <sqlite3.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "Clock.h"
#include "base/Log.h"
#include "cache/CurCashProcess.h"
#include "cache/PostRing.h"
#include "db/ODBC.h"
#include "db/quvrows.h"
#include "base/Portable.h"
#include "base/Settings.h"
#include "db/TsEngine.h"
#include "base/Tesmora.h"
#include "main/MainTred.h"
#include "base/mem.h"

namespace {

constexpr int kRetries = 50;
constexpr uint32_t kRetryMs = 50;
constexpr uint32_t kPumpPortion = 2048;

std::atomic<int> fChecked{0};
std::atomic<int> lcCheckDB{0};

sqlite3* Db(const _qodbc* q) { return static_cast<sqlite3*>(q->hdb); }
sqlite3_stmt* Stmt(const _qodbc* q) { return static_cast<sqlite3_stmt*>(q->hstmt); }

// Records the connection's error in the block: result code -1, the message in
// the error text and, unless the caller expects the failure, the debug trace.
int SetErr(_qodbc* q, int code) {
  const bool trace = std::strcmp(q->error, "NODEBUGMSG") != 0;
  q->result = -1;
  const char* msg = Db(q) ? SqliteErrMsg(Db(q)) : "not connected";
  std::snprintf(q->error, sizeof q->error, "%s", msg);
  if (trace) DebugMsg("%s", q->error);
  SqliteNoteMoved(q);
  // A statement of the stop that met another program's lock for its whole
  // limit ends the stop's writing to this database.
  if (StopsHere() && DbLockedElsewhere(q->error)) StopWritingEnded(q->dsn, q->error);
  return code;
}

// Set by BusyWait when it gave up: the busy time-out is spent.
thread_local bool tBusySpent = false;
// Set while a program that is not the server reads: another program's lock
// is waited for at most the read's bound (in the rollback journal a long
// read elsewhere holds the server's write, and that write every new read).
thread_local bool tReadBound = false;
// Set while a try must not wait for another process's lock at all.
thread_local bool tNoWait = false;

// The database the main thread is connecting to (its start-up check
// waits there too): a wait for another program's lock that lasts is said
// once, as the saves say theirs.
thread_local const char* tConnecting = nullptr;
thread_local bool tWaitSaid = false;
constexpr int64_t kSayWaitMs = 1000;

void SayConnectWait() {
  if (tWaitSaid || !tConnecting || !OnMainThread()) return;
  tWaitSaid = true;
  const uint32_t waiting =
      CashQue ? std::atomic_ref<uint32_t>(CashQue->nPost).load() + PostJournalUnsaved() : 0;
  FormatLogRepeats(kDbBusyCause, 0, 2, "@1БД %s занята другой программой: ожидают записи %u значений (%s)",
                   tConnecting, waiting, "database is locked");
}

// Waits for another process's lock in short steps until the connection's
// busy time-out (given as the handler's argument, in ms) has passed, or,
// while the stop runs here, the stop's limit of a statement if shorter.
// The wait is real time: it is another process that holds the file.
int BusyWait(void* arg, int count) {
  static constexpr int kSteps[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
  constexpr int kN = static_cast<int>(sizeof kSteps / sizeof kSteps[0]);
  int64_t limit = static_cast<int64_t>(reinterpret_cast<intptr_t>(arg));
  if (StopsHere()) limit = std::min<int64_t>(limit, StopStatementLimitMs());
  if (tReadBound) limit = std::min<int64_t>(limit, ReadWaitMs);
  int64_t waited = 0;
  for (int i = 0; i < std::min(count, kN); ++i) waited += kSteps[i];
  if (count > kN) waited += int64_t{count - kN} * kSteps[kN - 1];
  if (waited >= limit || tNoWait) {
    tBusySpent = true;
    return 0;
  }
  if (waited >= kSayWaitMs) SayConnectWait();
  const int64_t step = std::min(int64_t{count < kN ? kSteps[count] : kSteps[kN - 1]}, limit - waited);
  std::this_thread::sleep_for(std::chrono::milliseconds(step));
  return 1;
}

// Runs one try of a prepare or step and says whether to repeat it. LOCKED
// is another block of this process (shared cache), repeated. BUSY is
// another process's lock: repeated only where the busy time-out was not
// waited out on it already (SQLite answers BUSY at once to a transaction
// that read and now wants to write), and not while the stop runs here: a
// statement of the stop waits once, for its limit; what a save could not
// write stays in the post ring.
template <typename F>
bool TryAgain(int* rc, F once) {
  tBusySpent = false;
  *rc = once();
  if ((*rc & 0xFF) == SQLITE_LOCKED) return true;
  return (*rc & 0xFF) == SQLITE_BUSY && !tBusySpent && !StopsHere();
}

// Puts BusyWait in place of SQLite's own handler, keeping the time-out in
// force: the default one, or what an engine option (busy_timeout) set.
int InstallBusyWait(sqlite3* db) {
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db, "PRAGMA busy_timeout", -1, &st, nullptr);
  int ms = kSqliteBusyMs;
  if (rc == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) ms = sqlite3_column_int(st, 0);
  sqlite3_finalize(st);
  if (rc != SQLITE_OK) return rc;
  return sqlite3_busy_handler(db, BusyWait, reinterpret_cast<void*>(static_cast<intptr_t>(std::max(ms, 0))));
}

// ---- the write-ahead log ----
//
// The log is checkpointed after each commit that leaves more pages in it
// than the auto-checkpoint asks (1,000 unless an engine option says
// otherwise), as SQLite's own hook does. A read that still needs older
// pages (another program's forgotten one) holds the checkpoint back and the
// log grows; once the read ends the checkpoint gets through and the log
// file is cut back: at once when no read uses it, else by the size limit
// at the next write, or at the latest when a connection of this program
// lets go. A checkpoint held back for long is said once, and so is its end.

struct WalState {
  uint32_t since = 0;  // tick of the first checkpoint held back
  bool held = false;
  bool said = false;
};
std::mutex gWalMutex;
std::map<std::string, WalState> gWal;  // by database file

std::string MainFile(sqlite3* db) {
  const char* f = sqlite3_db_filename(db, "main");
  return f ? f : "";
}

long long FileSize(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
}

// Cuts the log file to nothing when no read uses it (no wait for one).
void TruncateWal(sqlite3* db) {
  tNoWait = true;
  sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  tNoWait = false;
}

// Notes how a checkpoint of `db` went: `through` when every page of the
// log is in the database.
void NoteCheckpoint(sqlite3* db, bool through) {
  const std::string file = MainFile(db);
  if (file.empty()) return;
  bool sayHeld = false, sayBack = false;
  {
    std::lock_guard<std::mutex> lock(gWalMutex);
    WalState& w = gWal[file];
    const uint32_t now = ts::TickCount();
    if (!through) {
      if (!w.held) {
        w.held = true;
        w.since = now;
      }
      sayHeld = !w.said && ts::TicksSince(w.since, now) >= kSqliteWalHeldMs;
      w.said = w.said || sayHeld;
    } else {
      sayBack = w.said;
      gWal.erase(file);
    }
  }
  const char* name = std::strrchr(file.c_str(), '/');
  name = name ? name + 1 : file.c_str();
  if (sayHeld)
    FormatLog(2, "@1%s: журнал %s-wal растёт (%lld МБ): чтение другой программы удерживает его, "
                 "запись в базу отложена",
              name, name, FileSize(file + "-wal") >> 20);
  if (sayBack) FormatLog(2, "@1%s: чтение закончено, журнал %s-wal перенесён в базу", name, name);
}

int WalHook(void* pages, sqlite3* db, const char* name, int frames) {
  const int every = static_cast<int>(reinterpret_cast<intptr_t>(pages));
  if (every <= 0 || frames < every) return SQLITE_OK;
  int log = 0, done = 0;
  const int rc = sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, &log, &done);
  if (rc != SQLITE_OK && (rc & 0xFF) != SQLITE_BUSY) return SQLITE_OK;
  const bool through = rc == SQLITE_OK && done >= log;
  bool wasHeld;
  {
    std::lock_guard<std::mutex> lock(gWalMutex);
    auto it = gWal.find(MainFile(db));
    wasHeld = it != gWal.end() && it->second.held;
  }
  NoteCheckpoint(db, through);
  // The log grew while held: its file goes now if no read uses it.
  if (through && wasHeld) TruncateWal(db);
  return SQLITE_OK;
}

// Installs the checkpoint hook with the auto-checkpoint's page count.
void InstallWalHook(sqlite3* db) {
  sqlite3_stmt* st = nullptr;
  int pages = 1000;
  if (sqlite3_prepare_v2(db, "PRAGMA wal_autocheckpoint", -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW)
    pages = sqlite3_column_int(st, 0);
  sqlite3_finalize(st);
  sqlite3_wal_hook(db, WalHook, reinterpret_cast<void*>(static_cast<intptr_t>(pages)));
}

// Before a connection lets go: a log file left larger than its limit (its
// checkpoint held back meanwhile) is checkpointed and cut when no read
// uses it.
void TidyWal(sqlite3* db) {
  const std::string file = MainFile(db);
  if (file.empty() || FileSize(file + "-wal") <= kSqliteWalLimit) return;
  int log = 0, done = 0;
  tNoWait = true;
  const int rc = sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_TRUNCATE, &log, &done);
  tNoWait = false;
  if (rc == SQLITE_OK) NoteCheckpoint(db, true);
}

// A read of a program that is not the server, for the time of one call.
class ReadBound {
 public:
  explicit ReadBound(bool reads) : was_(tReadBound) { tReadBound = reads && !MainThreadHere(); }
  ~ReadBound() { tReadBound = was_; }
  ReadBound(const ReadBound&) = delete;
  ReadBound& operator=(const ReadBound&) = delete;

 private:
  bool was_;
};

bool ReadsOnly(const char* sql) {
  while (sql && (*sql == ' ' || *sql == '\t' || *sql == '\r' || *sql == '\n')) ++sql;
  return sql && strncasecmp(sql, "SELECT", 6) == 0;
}

int Prepare(sqlite3* db, const char* sql, sqlite3_stmt** stmt, const char** tail = nullptr) {
  ReadBound read(ReadsOnly(sql));
  int rc = 0;
  int tries = 0;
  while (TryAgain(&rc, [&] { return sqlite3_prepare_v2(db, sql, -1, stmt, tail); }) && tries < kRetries) {
    ts::SleepMs(kRetryMs);
    ++tries;
  }
  if (tries) DebugMsg("sqlite3_prepare_v2() trying %d times!", tries);
  return rc;
}

// Runs the statements of a text in turn, as sqlite3_exec does, but repeats
// a statement that another block of this process holds locked: the shared
// cache answers LOCKED at once, where the busy time-out would have waited.
int ExecPlain(sqlite3* db, const char* sql) {
  while (sql && *sql) {
    sqlite3_stmt* st = nullptr;
    int rc = Prepare(db, sql, &st, &sql);
    if (rc != SQLITE_OK) return rc;
    if (!st) continue;  // blanks or a comment
    int tries = 0;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW || ((rc & 0xFF) == SQLITE_LOCKED && tries < kRetries)) {
      if (rc == SQLITE_ROW) continue;
      ts::SleepMs(kRetryMs);
      ++tries;
    }
    if (tries) DebugMsg("sqlite3_step() trying %d times!", tries);
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) return rc;
  }
  return SQLITE_OK;
}

int FinalizeStmt(_qodbc* q) {
  q->stepResult = 0;
  if (!q->hstmt) return 1;
  const int rc = sqlite3_finalize(Stmt(q));
  q->hstmt = nullptr;
  return rc == SQLITE_OK ? 1 : SetErr(q, 0);
}

// Result column names and types into the block.
bool Describe(_qodbc* q, sqlite3_stmt* st) {
  const int n = sqlite3_column_count(st);
  if (n > kMaxCols) {
    q->result = -1;
    std::snprintf(q->error, sizeof q->error, "ExecuteODBC(): %d columns, at most %d", n, kMaxCols);
    DebugMsg("%s", q->error);
    return false;
  }
  q->colCount = n;
  for (int i = 0; i < n; ++i) {
    QodbcCol& c = q->cols[i];
    c.type = SqliteTypes(st, i);
    c.size = 0;
    const char* name = sqlite3_column_name(st, i);
    std::snprintf(c.name, sizeof c.name - 1, "%s", name ? name : "");
  }
  return true;
}

// Copies column `col` (0-based) of the current row by its type code: 0 copied
// (length in *len), -2 `size` too small (the bytes needed in *len), 100 NULL
// or a type without data.
int SqliteGetData(_qodbc* q, int col, uint8_t* buf, int64_t size, uint32_t* len) {
  sqlite3_stmt* st = Stmt(q);
  *len = 0;
  if (sqlite3_column_type(st, col) == SQLITE_NULL) return 100;
  switch (q->cols[col].type) {
    case -4: {
      const void* p = sqlite3_column_blob(st, col);
      const int n = sqlite3_column_bytes(st, col);
      *len = static_cast<uint32_t>(n);
      if (n > size) return -2;
      if (n) std::memcpy(buf, p, n);
      return 0;
    }
    case 1:
    case 12: {
      const unsigned char* p = sqlite3_column_text(st, col);
      const int n = sqlite3_column_bytes(st, col);
      if (n == 0) return 0;
      if (n + 1 > size) {
        *len = static_cast<uint32_t>(n) + 1;
        return -2;
      }
      std::memcpy(buf, p, n);
      buf[n] = 0;
      *len = static_cast<uint32_t>(n);
      return 0;
    }
    case 2:
    case 4: {
      const int64_t v = sqlite3_column_int64(st, col);
      if (sqlite3_column_type(st, col) == SQLITE_INTEGER && (v < INT32_MIN || v > INT32_MAX)) {
        *len = kPumpInt64Len;
        if (size < kPumpInt64Len) return -2;
        std::memcpy(buf, &v, kPumpInt64Len);
        return 0;
      }
      *len = 4;
      if (size < 4) return -2;
      const int32_t v32 = sqlite3_column_int(st, col);
      std::memcpy(buf, &v32, 4);
      return 0;
    }
    case 8: {
      // A NUMERIC column keeps whole numbers as integers: one that no
      // double holds travels as its decimal text.
      if (sqlite3_column_type(st, col) == SQLITE_INTEGER) {
        const int64_t v = sqlite3_column_int64(st, col);
        const double d = static_cast<double>(v);
        if (d >= 0x1p63 || static_cast<int64_t>(d) != v) {
          char text[24];
          const int n = std::snprintf(text, sizeof text, "%lld", static_cast<long long>(v));
          *len = static_cast<uint32_t>(n);
          if (size < n) return -2;
          std::memcpy(buf, text, n);
          return 0;
        }
      }
      *len = 8;
      if (size < 8) return -2;
      const double v = sqlite3_column_double(st, col);
      std::memcpy(buf, &v, 8);
      return 0;
    }
    default:
      return 100;
  }
}

// Grows the row buffer to hold at least `minCap` bytes, by at least `step`.
bool GrowRows(_qodbc* q, uint64_t minCap, uint64_t step) {
  if (q->capacity >= minCap) return true;
  const uint64_t cap = std::max<uint64_t>(minCap, uint64_t{q->capacity} + step);
  void* p = cap <= UINT32_MAX ? std::realloc(q->data, cap) : nullptr;
  if (!p) {
    std::free(q->data);
    q->data = nullptr;
    q->capacity = q->szData = q->readPos = 0;
    SetError(q, -1, "Memory allocation error");
    return false;
  }
  q->data = static_cast<uint8_t*>(p);
  q->capacity = static_cast<uint32_t>(cap);
  return true;
}

int TooLong(_qodbc* q, uint32_t len) {
  return SetError(q, -1, "Размер blob-поля (%d) превышает %d", static_cast<int>(len),
                  static_cast<int>(kPumpMaxLen));
}

}  // namespace

int SQLiteStep(sqlite3_stmt* stmt) {
  ReadBound read(sqlite3_stmt_readonly(stmt) != 0);
  int rc = 0;
  int tries = 0;
  while (TryAgain(&rc, [&] { return sqlite3_step(stmt); }) && tries < kRetries) {
    ts::SleepMs(kRetryMs);
    ++tries;
  }
  if (tries) DebugMsg("sqlite3_step() trying %d times!", tries);
  return rc;
}

int SqliteTypes(sqlite3_stmt* stmt, int col) {
  if (const char* decl = sqlite3_column_decltype(stmt, col)) {
    if (std::strcmp(decl, "CHAR(1)") == 0) return 1;
    if (std::strcmp(decl, "INTEGER") == 0) return 4;
    if (std::strstr(decl, "CHAR")) return 12;
    if (std::strcmp(decl, "NUMERIC") == 0) return 8;
    if (std::strcmp(decl, "BLOB") == 0) return -4;
  }
  switch (sqlite3_column_type(stmt, col)) {
    case SQLITE_FLOAT:
      return 8;
    case SQLITE_TEXT:
      return 12;
    case SQLITE_BLOB:
      return -4;
    default:
      return 4;
  }
}

bool SqliteVersionOk(int version) { return version >= kSqliteMinVersion; }

int InitSQLEnvironment_sqlite(_qodbc* q) {
  q->enableReplace = 1;
  q->enableMultiInsert = 0;
  TypeSQL = 0xB00;
  q->result = 0;
  return 1;
}

namespace {

// Database files the installation had (held tables once): one that is gone,
// or an empty or new file in its place, is out of reach, never made anew,
// so that values wait for the file itself. Noted in the settings store by
// path (a first start in another data path makes its databases); `gNoted`
// spares the store a write per connection.
std::mutex gHadMutex;
std::set<std::string> gNoted;

std::string HadKey() { return RgSettingsKey().path + "\\Databases"; }

bool Had(const std::string& name, const std::string& path) {
  RgKey key = RgSettingsKey();
  ts::RegValue v;
  if (key.store->GetValue(HadKey(), name, &v) != ts::kRegOk) return false;
  return std::string(v.data.c_str()) == path;
}

void MarkHad(const std::string& name, const std::string& path) {
  {
    std::lock_guard<std::mutex> lock(gHadMutex);
    if (!gNoted.insert(path).second) return;
  }
  if (Had(name, path)) return;
  RgKey key = RgSettingsKey();
  const int rc = key.store->Update([&](ts::RegNode& root, bool& changed) {
    root.Make(HadKey()).Set(name, ts::kRegSz, path + '\0');
    changed = true;
    return ts::kRegOk;
  });
  if (rc != ts::kRegOk) DebugMsg("ConnectDatabase(): %s not noted in the settings store (%d)", name.c_str(), rc);
}

// Fails the connect of a database that is out of reach, logged once until
// it is reached again.
// Whether the file a connection has is no longer the one at its path.
bool FileMoved(sqlite3* db) {
  int moved = 0;
  return sqlite3_file_control(db, "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK && moved;
}

// Refuses a commit into a file that was moved away or deleted. In the
// write-ahead log SQLite writes on into such a file (the log beside the
// path holds its newest pages), where the rollback journal refuses.
int RefuseMoved(void* db) { return FileMoved(static_cast<sqlite3*>(db)) ? 1 : 0; }

// A connection serial above that of every block connected when a block of
// the process last found its file moved away or deleted.
std::atomic<uint32_t> gMovedAt{0};

// The journal mode of a connection's database ("" when it can't be read).
std::string JournalMode(sqlite3* db) {
  std::string mode;
  sqlite3_exec(
      db, "PRAGMA journal_mode",
      [](void* out, int n, char** vals, char**) {
        if (n > 0 && vals[0]) *static_cast<std::string*>(out) = vals[0];
        return 0;
      },
      &mode, nullptr);
  return mode;
}

// Sets the journal mode `want` on a new connection. The write-ahead log is
// kept in the file, so that going into it or out of it changes the mode
// for every program: only a new database or the installation's server
// (`mayChange`) does that, so that a program without the installation's
// engine options never turns the file into another journal. Any other
// program takes the file as it is. A server that finds the file held by
// other programs keeps its mode until its next connect.
int SetJournal(_qodbc* q, const std::string& want, bool mayChange) {
  sqlite3* db = Db(q);
  const std::string now = JournalMode(db);
  const bool wantWal = strcasecmp(want.c_str(), "wal") == 0;
  const bool isWal = now == "wal";
  if (strcasecmp(now.c_str(), want.c_str()) == 0) return SQLITE_OK;
  const bool fileMode = wantWal != isWal || now.empty();
  if (fileMode && !mayChange) return SQLITE_OK;
  const int rc = ExecPlain(db, ("PRAGMA journal_mode=" + want).c_str());
  if ((rc & 0xFF) == SQLITE_BUSY && fileMode && !q->tables.empty()) {
    DebugMsg("ConnectDatabase(): %s stays in journal mode %s while other programs hold it", q->dsn, now.c_str());
    return SQLITE_OK;
  }
  return rc;
}

int Unreachable(_qodbc* q, const char* why) {
  q->result = -1;
  std::snprintf(q->error, sizeof q->error, "ConnectDatabase(): %s %s", q->dsn, why);
  DebugMsg("%s", q->error);
  DbReach(q->dsn, false, q->error);
  return 0;
}

}  // namespace

int ConnectDatabase_sqlite(_qodbc* q, const char* dsn) {
  // A program that is not the server connects to read: its waits for
  // another program's lock are a read's.
  ReadBound read(true);
  struct Connecting {
    explicit Connecting(const char* dsn) {
      tConnecting = dsn;
      tWaitSaid = false;
    }
    ~Connecting() { tConnecting = nullptr; }
  } connecting(dsn && *dsn ? dsn : q->dsn);
  if (q->hdb && !q->lost) {
    // Once a block found its file gone, every block connected before
    // looks at its own at its next use, reading ones too (see below).
    if (q->connSerial >= gMovedAt.load() || !FileMoved(Db(q))) return 1;
    std::snprintf(q->error, sizeof q->error, "ConnectDatabase(): the file left its path");
    SqliteNoteMoved(q);
  }
  if (q->lost) {
    // A connection to a file that went away is let go of; the path is
    // opened again, after a pause between tries.
    if (q->hdb) {
      FinalizeStmt(q);
      QuvRows::LetGo(q->hdb);  // its statements would keep the connection open
      sqlite3_close_v2(Db(q));
      q->hdb = nullptr;
    }
    if (q->lost == 2 && ts::TicksSince(q->retryTick) < DbRetryMs) {
      q->result = -1;
      std::snprintf(q->error, sizeof q->error, "ConnectDatabase(): no connection to '%s', the next try follows",
                    q->dsn);
      return 0;
    }
    q->lost = 2;  // until a try gets through
    q->retryTick = ts::TickCount();
  }
  if (!dsn) dsn = "";
  if (dsn != q->dsn) std::snprintf(q->dsn, sizeof q->dsn, "%s", dsn);
  strupc(q->dsn);
  // A database is a file directly in the data path: its name is no path and
  // fits the block's name slot.
  if (!q->dsn[0] || q->dsn[0] == '.' || std::strpbrk(q->dsn, "/\\") || std::strlen(dsn) >= sizeof q->dsn) {
    q->result = -1;
    std::snprintf(q->error, sizeof q->error, "ConnectDatabase(): bad database name '%s'", q->dsn);
    FormatLog(7, "@2ConnectDatabase() : %s", q->error);
    return 0;
  }
  const std::string path = std::string(DataPathVal) + "/" + q->dsn;
  struct stat st {};
  const bool present = stat(path.c_str(), &st) == 0;
  const bool had = (!present || (S_ISREG(st.st_mode) && st.st_size == 0)) && Had(q->dsn, path);
  if (had) return Unreachable(q, present ? "is an empty file" : "is missing");
  // Shared cache for every connection of the process, the first one included.
  int rc = sqlite3_enable_shared_cache(1);
  sqlite3* db = nullptr;
  // A new database file is closed to other accounts (its journals take its
  // mode); a file that can't be made is left for the open to report.
  if (rc == SQLITE_OK) CreateDataFile(path.c_str());
  if (rc == SQLITE_OK) rc = sqlite3_open(path.c_str(), &db);
  // The cache is shared by path: another connection of this process may
  // still hold a file that left the path. In the rollback journal the
  // path's own file is then opened apart. In the write-ahead log the file
  // waits until the process let go of the other: both would use the log's
  // index beside the path, and closing the other would drop this one's
  // locks on it (locks are the process's), so that another program would
  // take the index as nobody's and make it anew under this one.
  if (rc == SQLITE_OK && FileMoved(db)) {
    const bool wal = JournalMode(db) == "wal";
    sqlite3_close_v2(db);
    db = nullptr;
    if (wal) return Unreachable(q, "is new, and this program still holds the file that left its path");
    rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_PRIVATECACHE,
                         nullptr);
  }
  q->hdb = db;
  // The time-out comes before the options: a PRAGMA reads the schema, and
  // another process may be writing the file at that moment. Such a wait
  // ends at a stop, as the saves' do.
  if (rc == SQLITE_OK) rc = sqlite3_busy_timeout(db, kSqliteBusyMs);
  if (rc == SQLITE_OK) rc = sqlite3_busy_handler(db, BusyWait, reinterpret_cast<void*>(intptr_t{kSqliteBusyMs}));
  std::string mode;          // the journal mode an engine option names
  bool timeoutNamed = false;  // an option sets the busy time-out
  bool limitNamed = false;    // or the journal's size limit
  if (rc == SQLITE_OK) {
    std::string opts = EngineOptions;
    KeyPar pairs[64];
    const int n = Syntax(opts.data(), pairs, 64);
    for (int i = 0; i < n && rc == SQLITE_OK; ++i) {
      if (strcasecmp(pairs[i].key, "journal_mode") == 0) {
        mode = pairs[i].value;  // set below, once the tables are known
        continue;
      }
      const std::string pragma = std::string("PRAGMA ") + pairs[i].key + "=" + pairs[i].value + ";";
      rc = sqlite3_exec(db, pragma.c_str(), nullptr, nullptr, nullptr);
      timeoutNamed = timeoutNamed || strcasecmp(pairs[i].key, "busy_timeout") == 0;
      limitNamed = limitNamed || strcasecmp(pairs[i].key, "journal_size_limit") == 0;
    }
  }
  if (rc == SQLITE_OK && !limitNamed) {
    const std::string pragma = "PRAGMA journal_size_limit=" + std::to_string(kSqliteWalLimit);
    rc = sqlite3_exec(db, pragma.c_str(), nullptr, nullptr, nullptr);
  }
  // An option's time-out took SQLite's own handler back.
  if (rc == SQLITE_OK && timeoutNamed) rc = InstallBusyWait(db);
  if (rc == SQLITE_OK) InstallWalHook(db);
  if (rc == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    rc = Prepare(db, "SELECT name FROM sqlite_master WHERE type='table'", &st);
    if (rc == SQLITE_OK) {
      std::string list;
      while ((rc = SQLiteStep(st)) == SQLITE_ROW) {
        if (!list.empty()) list += ',';
        list += reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      }
      if (rc == SQLITE_DONE) rc = SQLITE_OK;
      sqlite3_finalize(st);
      strupc(list.data());
      q->tables = std::move(list);
    }
  }
  if (rc == SQLITE_OK && q->tables.empty() && Had(q->dsn, path)) {
    sqlite3_close_v2(db);
    q->hdb = nullptr;
    return Unreachable(q, "holds no tables");
  }
  // Readers never hold the writers, nor writers the readers: the
  // write-ahead log, unless an engine option chose the journal mode. A file
  // the installation had is in the log only once it was found with its
  // tables.
  if (rc == SQLITE_OK) rc = SetJournal(q, mode.empty() ? "WAL" : mode, q->tables.empty() || MainThreadHere());
  if (rc == SQLITE_OK) sqlite3_commit_hook(db, RefuseMoved, db);
  if (rc == SQLITE_OK) {
    if (!q->tables.empty()) MarkHad(q->dsn, path);
    DbReach(q->dsn, true, nullptr);
    q->connSerial = NewConnSerial();
    q->lost = 0;
    return 1;
  }
  SetErr(q, 0);
  // Said once a minute: every reader of a file that cannot be opened fails
  // here. A lock another program held beyond the busy time-out (or until a
  // stop) is a wait, tried again as the saves are: on the main thread, the
  // one that tries again; any other reader gives up and is told so.
  if ((rc & 0xFF) == SQLITE_BUSY && OnMainThread())
    FormatLogRepeats((std::string("ConnectDatabase() ") + q->dsn).c_str(), 0, 7,
                     "@1ConnectDatabase() : %s: БД %s занята другой программой, попытка будет повторена", q->error,
                     q->dsn);
  else
    FormatLogRepeats((std::string("ConnectDatabase() ") + q->dsn).c_str(), 0, 7, "@2ConnectDatabase() : %s",
                     q->error);
  sqlite3_close_v2(db);
  q->hdb = nullptr;
  return 0;
}

const char* SqliteErrMsg(sqlite3* db) {
  // Only the commit hook refuses commits: a file that left its path.
  if (sqlite3_extended_errcode(db) == SQLITE_CONSTRAINT_COMMITHOOK)
    return "the database file left its path: nothing was written";
  return sqlite3_errmsg(db);
}

void SqliteNoteMoved(_qodbc* q) {
  if (!q || !q->hdb || q->lost || !FileMoved(Db(q))) return;
  q->lost = 1;
  gMovedAt.store(NewConnSerial());
  const std::string why = std::string(q->dsn) + ": the file was moved away or deleted (" + q->error + ")";
  DbReach(q->dsn, false, why.c_str());
}

int ODBC_Flush_sqlite(_qodbc* q) {
  if (!q) return 0;
  return FinalizeStmt(q);
}

int DisConnectDatabase_sqlite(_qodbc* q) {
  const int r = ODBC_Flush(q);
  if (q && q->hdb) {
    if (!q->lost) TidyWal(Db(q));
    sqlite3_close_v2(Db(q));
    q->hdb = nullptr;
  }
  return r;
}

int CheckDrivers_sqlite(const char* kind, char* msg, size_t msgSize) {
  if (kind && std::strcmp(kind, "SQLITE") == 0) {
    TypeSQL = 0xC00;
    return 1;
  }
  if (msg && msgSize)
    std::snprintf(msg, msgSize, "Ядро Tesmora.dll предназначено для SQLITE (в Tesmora.ini указано %s)",
                  kind ? kind : "");
  return 0;
}

int CheckDSN_sqlite(const char*, const char*) { return 1; }

int GetLastID_sqlite(_qodbc* q) {
  return q->hdb ? static_cast<int>(sqlite3_last_insert_rowid(Db(q))) : 0;
}

int ExecuteODBC_sqlite(_qodbc* q) {
  q->rowCount = -1;
  q->colCount = 0;
  FinalizeStmt(q);
  if (!q->hdb) return SetErr(q, 0);
  const char* sql = q->sql.c_str();
  q->isSelect = std::strncmp(sql, "SELECT", 6) == 0;
  if (!q->isSelect) {
    if (ExecPlain(Db(q), sql) != SQLITE_OK) return SetErr(q, 0);
    q->rowCount = sqlite3_changes(Db(q));
    return 1;
  }
  sqlite3_stmt* st = nullptr;
  const int rc = Prepare(Db(q), sql, &st);
  if (rc != SQLITE_OK) {
    DebugMsg("sqlite3_prepare_v2() was return %d", rc);
    return SetErr(q, 0);
  }
  q->hstmt = st;
  q->stepResult = SQLiteStep(st);
  if (q->stepResult != SQLITE_ROW && q->stepResult != SQLITE_DONE) {
    DebugMsg("SQLiteStep() was return %d", q->stepResult);
    return SetErr(q, 0);
  }
  if (!Describe(q, st)) {
    FinalizeStmt(q);
    return 0;
  }
  return 1;
}

int MakeSelectWithLimit_sqlite(char* sql, size_t size, int n) {
  char tail[32];
  const int k = std::snprintf(tail, sizeof tail, " LIMIT %d", n);
  const size_t len = std::strlen(sql);
  if (len + k + 1 > size) return 0;
  std::memcpy(sql + len, tail, k + 1);
  return 1;
}

int LcGetData_sqlite(_qodbc* q, int col, void* buf, int size) {
  if (!q->hstmt || q->stepResult != SQLITE_ROW || col < 1 || col > q->colCount) {
    q->result = -1;
    return 0;
  }
  uint32_t len = 0;
  const int r = SqliteGetData(q, col - 1, static_cast<uint8_t*>(buf), buf ? size : 0, &len);
  q->result = r;
  if (r == -2) return -static_cast<int>(len);
  if (r == 0) return static_cast<int>(len);
  return 0;
}

int PumpODBC_sqlite(_qodbc* q) {
  sqlite3_stmt* st = Stmt(q);
  if (!st || q->stepResult != SQLITE_ROW) {
    q->pumpState = kPumpDone;
    return 0;
  }
  for (;;) {
    uint64_t off = uint64_t{q->readPos} + q->szData;  // where the row goes
    for (int col = 0; col < q->colCount; ++col) {
      uint32_t len = 0;
      bool null = false;
      // Room for the longest prefix and a little data before the first read.
      if (!GrowRows(q, off + 4, std::max<uint64_t>(q->capacity, 256))) return -1;
      for (;;) {
        const int64_t room = static_cast<int64_t>(q->capacity) - static_cast<int64_t>(off) - 3;
        const int r = SqliteGetData(q, col, q->data ? q->data + off + 3 : nullptr, room, &len);
        if (r == 0) break;
        if (r == 100) {
          len = 0;
          null = true;
          break;
        }
        if (r != -2) return SetErr(q, -1);
        if (len > kPumpMaxLen) return TooLong(q, len - (q->cols[col].type == -4 ? 0 : 1));
        if (!GrowRows(q, off + 3 + len, std::max<uint64_t>(q->capacity, uint64_t{len} + 256))) return -1;
      }
      uint8_t* p = q->data + off;
      if (q->cols[col].type != -4 && !PumpIsInt64(q->cols[col].type, len))
        while (len > 1 && p[3 + len - 1] == 0) --len;
      if (len >= kPumpMaxLen) return TooLong(q, len);
      // An empty text or BLOB stays apart from no value.
      const int head = len || null ? PumpLenSize(len) : PumpPutEmpty(p);
      if (head != 3 && len) std::memmove(p + head, p + 3, len);
      if (len || null) PumpPutLen(p, len);
      off += head + len;
    }
    q->szData = static_cast<uint32_t>(off - q->readPos);
    ++q->pumped;
    q->pumpState = kPumpMore;
    q->stepResult = SQLiteStep(st);
    if (q->stepResult != SQLITE_ROW && q->stepResult != SQLITE_DONE) return SetErr(q, -1);
    if (q->stepResult == SQLITE_DONE) {
      q->pumpState = kPumpDone;
      return 0;
    }
    if (q->szData > kPumpPortion) return 0;
  }
}

int GetTableInfo_sqlite(_qodbc* q, const char* table, TsColInfo* out, int max) {
  if (!q->hdb || !table) return 0;
  // The name is quoted as an identifier, so that it cannot change the statement.
  std::string sql = "PRAGMA table_info(\"";
  for (const char* c = table; *c; ++c) {
    sql += *c;
    if (*c == '"') sql += '"';
  }
  sql += "\")";
  sqlite3_stmt* st = nullptr;
  if (Prepare(Db(q), sql.c_str(), &st) != SQLITE_OK) {
    sqlite3_finalize(st);
    return SetErr(q, 0);
  }
  int n = 0;
  if (sqlite3_column_count(st) == 6) {
    int rc;
    while ((rc = SQLiteStep(st)) == SQLITE_ROW && n < max) {
      TsColInfo& c = out[n++];
      std::snprintf(c.table, sizeof c.table, "%s", table);
      std::snprintf(c.column, sizeof c.column, "%s", reinterpret_cast<const char*>(sqlite3_column_text(st, 1)));
      const unsigned char* type = sqlite3_column_text(st, 2);
      std::snprintf(c.type, sizeof c.type, "%s", type ? reinterpret_cast<const char*>(type) : "");
    }
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) n = SetErr(q, 0);
  }
  sqlite3_finalize(st);
  return n;
}

int File2DB_sqlite(_qodbc* q, const char* sql, mem* m) {
  FinalizeStmt(q);
  if (!q->hdb) return SetErr(q, -1);
  if (!sql || !m) return SetError(q, -1, "File2DB(): no statement or data");
  sqlite3_stmt* st = nullptr;
  const char* tail = nullptr;
  if (Prepare(Db(q), sql, &st, &tail) != SQLITE_OK) {
    sqlite3_finalize(st);
    return SetErr(q, -1);
  }
  // The statement borrows the caller's bytes: it must not outlive this call.
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> hold(st, sqlite3_finalize);
  // SQLite's own parser counts the markers: a '?' inside a literal or a
  // quoted name is none.
  while (tail && (*tail == ' ' || *tail == ';' || *tail == '\t' || *tail == '\r' || *tail == '\n')) ++tail;
  if (!st || (tail && *tail) || sqlite3_bind_parameter_count(st) != 1) {
    q->result = -1;
    return SetError(q, -1, "File2DB(): Неправильный формат SQL");
  }
  int rc = sqlite3_bind_blob(st, 1, MemPtr(m) ? MemPtr(m) : "", static_cast<int>(MemLen(m)), SQLITE_STATIC);
  if (rc == SQLITE_OK) rc = SQLiteStep(st);
  return rc == SQLITE_DONE ? 0 : SetErr(q, -1);
}

int DB2File_sqlite(_qodbc* q, const char* sql, mem* m, int col) {
  q->result = 0;
  MemReset(m);
  if (!sql) {
    if (q->hstmt && q->stepResult == SQLITE_ROW) q->stepResult = SQLiteStep(Stmt(q));
  } else if (sql != kDB2FileCurrentRow) {
    q->sql = sql;
    Sql2Upper(q->sql);
    if (!ExecuteODBC_sqlite(q)) return q->result;
  }
  if (q->stepResult == SQLITE_DONE || !q->hstmt) return -1;
  if (q->stepResult != SQLITE_ROW) return SetErr(q, -1);
  if (col < 1 || col > q->colCount) return SetError(q, -1, "DB2File(): invalid column %d", col);
  sqlite3_stmt* st = Stmt(q);
  const void* p = sqlite3_column_blob(st, col - 1);
  const int n = sqlite3_column_bytes(st, col - 1);
  const int err = sqlite3_errcode(Db(q));
  if (err != SQLITE_ROW && err != SQLITE_DONE && err != SQLITE_OK) return SetErr(q, -1);
  if (n && !MemAdd(m, p, static_cast<uint32_t>(n))) return SetError(q, -1, "Memory allocation error");
  return 0;
}

namespace {

// Runs the block's statement with its `n` markers bound by `bind(st, i)`
// (an SQLite result code): 1, or 0 with the error set.
template <typename Bind>
int RunBound(_qodbc* q, int n, const char* who, Bind bind) {
  q->rowCount = -1;
  q->colCount = 0;
  q->isSelect = 0;
  FinalizeStmt(q);
  if (!q->hdb) return SetErr(q, 0);
  sqlite3_stmt* st = nullptr;
  const char* tail = nullptr;
  if (Prepare(Db(q), q->sql.c_str(), &st, &tail) != SQLITE_OK) {
    sqlite3_finalize(st);
    return SetErr(q, 0);
  }
  if (!st) return SetError(q, 0, "%s(): no statement", who);
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> hold(st, sqlite3_finalize);
  while (*tail == ' ' || *tail == ';' || *tail == '\t' || *tail == '\r' || *tail == '\n') ++tail;
  if (*tail || sqlite3_bind_parameter_count(st) != n)
    return SetError(q, 0, "%s(): one statement with %d parameters expected", who, n);
  for (int i = 0; i < n; ++i)
    if (bind(st, i) != SQLITE_OK) return SetErr(q, 0);
  int rc;
  int tries = 0;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW || ((rc & 0xFF) == SQLITE_LOCKED && tries < kRetries)) {
    if (rc == SQLITE_ROW) continue;
    sqlite3_reset(st);
    ts::SleepMs(kRetryMs);
    ++tries;
  }
  if (tries) DebugMsg("sqlite3_step() trying %d times!", tries);
  if (rc != SQLITE_DONE) return SetErr(q, 0);
  q->rowCount = sqlite3_changes(Db(q));
  return 1;
}

}  // namespace

int ExecuteBound_sqlite(_qodbc* q, const double* vals, int n) {
  return RunBound(q, n, "ExecuteBound", [&](sqlite3_stmt* st, int i) {
    return std::isnan(vals[i]) ? sqlite3_bind_null(st, i + 1) : sqlite3_bind_double(st, i + 1, vals[i]);
  });
}

int ExecuteValues_sqlite(_qodbc* q, const TsValue* vals, int n) {
  return RunBound(q, n, "ExecuteValues", [&](sqlite3_stmt* st, int i) {
    const TsValue& v = vals[i];
    // Texts and BLOBs are bound without a copy: the statement ends in RunBound.
    const void* bytes = v.data ? v.data : "";
    switch (v.kind) {
      case TsValue::kInt:
        return sqlite3_bind_int64(st, i + 1, v.i);
      case TsValue::kReal:
        return std::isnan(v.d) ? sqlite3_bind_null(st, i + 1) : sqlite3_bind_double(st, i + 1, v.d);
      case TsValue::kText:
        return sqlite3_bind_text(st, i + 1, static_cast<const char*>(bytes), static_cast<int>(v.len), SQLITE_STATIC);
      case TsValue::kBlob:
        return sqlite3_bind_blob(st, i + 1, bytes, static_cast<int>(v.len), SQLITE_STATIC);
      default:
        return sqlite3_bind_null(st, i + 1);
    }
  });
}

int CheckDB_sqlite(const char* kind, const char* dsn) {
  if (fChecked) return 1;
  for (int i = 0; i < 200 && lcCheckDB.exchange(1); ++i) ts::SleepMs(50);
  _qodbc* scratch = new _qodbc{};
  scratch->self = scratch;
  const bool ok = Engine.InitSQLEnvironment(scratch) && Engine.CheckDrivers(kind, nullptr, 0) &&
                  Engine.CheckDSN(dsn, kind);
  const int version = sqlite3_libversion_number();
  if (ok && SqliteVersionOk(version)) fChecked = 1;
  if (ok && !SqliteVersionOk(version))
    FormatLog(7, "CheckDB() : sqlite3_libversion_number()=%d, ожидалось %d", version, kSqliteMinVersion);
  delete scratch;
  lcCheckDB = 0;
  return fChecked;
}

const TsEngine& SqliteEngine() {
  static const TsEngine table = {
      InitSQLEnvironment_sqlite, ConnectDatabase_sqlite, ODBC_Flush_sqlite,   DisConnectDatabase_sqlite,
      CheckDrivers_sqlite,       CheckDSN_sqlite,        GetLastID_sqlite,    ExecuteODBC_sqlite,
      MakeSelectWithLimit_sqlite, LcGetData_sqlite,      PumpODBC_sqlite,     GetTableInfo_sqlite,
      File2DB_sqlite,            DB2File_sqlite,         CheckDB_sqlite,      ExecuteBound_sqlite,
      ExecuteValues_sqlite,
  };
  return table;
}
