// ODBC back-end: the engine operations over the ODBC driver manager, the
// database kinds and their dialects, and the system data sources named
// after the databases.
#include "db/OdbcBackend.h"

#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <cxxabi.h>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <set>
#include <vector>

#include "Clock.h"
#include "base/Log.h"
#include "db/ODBC.h"
#include "base/Portable.h"
#include "base/Settings.h"
#include "base/mem.h"
#include "main/MainTred.h"

char DriverName[256];
char DBFileExt[4] = "???";
int gFEnableREPLACE;
int gFEnableMultiINSERT;
int gFEnableDelimitedName;

namespace {

constexpr uint32_t kPumpPortion = 2048;
constexpr uint32_t kPumpRoom = 512;
constexpr uint32_t kPumpGrow = 2304;
// Diagnostic texts stay below this length.
constexpr size_t kDiagLimit = 1024;

// ---- kinds ----

struct Kind {
  const char* name;
  int code;
  const char* ext;
  const char* blob;
  const char* r8;
  int replace;    // -1: left as it is
  int multi;
  int delimited;  // 2: only when the driver's description says IB6
  std::vector<const char*> words;
};

const std::vector<Kind>& Kinds() {
  static const std::vector<Kind> kinds = {
      {"ACCESS", kSqlAccess, "mdb", "image", "double", 0, 0, 0, {}},
      {"INTERBASE", kSqlInterbase, "???", "blob", "double precision", 0, 0, 2, {"TYPE"}},
      {"EXCEL", kSqlExcel, "xls", "varchar(128)", "double precision", 0, 0, 0, {}},
      {"MYSQL", kSqlMySql, "???", "longblob", "double precision", 1, 1, 0, {}},
      {"INFORMIX", kSqlInformix, "???", "BYTE", "double precision", 0, 0, 1, {"TYPE"}},
      {"ORACLE", kSqlOracle, "???", "LONG RAW", "double precision", 0, 0, 1,
       {"TYPE", "PRIOR", "COMMENT", "SHARE", "MODE", "CURRENT", "GROUPID", "HASHID", "EXIST"}},
      {"CACHE", kSqlCache, "???", "IMAGE", "double precision", 0, 0, 1, {"TYPE", "PRIOR"}},
      {"MSSQL", kSqlMsSql, "???", "image", "double precision", 0, 0, 1, {"TYPE", "CURRENT"}},
      {"ZEL", kSqlZel, "???", "blob", "double precision", 0, 0, 0, {}},
      {"PARADOX", kSqlParadox, "db", "varchar(128)", "double precision", 0, 0, 0, {}},
      {"FIREBIRD", kSqlFirebird, "gdb", "blob", "double precision", 0, 0, 1, {"TYPE", "CURRENT", "NOTES"}},
      {"POSTGRE", kSqlPostgre, "???", "BYTEA", "double precision", 0, 0, 0, {}},
  };
  return kinds;
}

const Kind* FindKind(const char* name) {
  if (!name) return nullptr;
  for (const Kind& k : Kinds())
    if (std::strcmp(k.name, name) == 0) return &k;
  return nullptr;
}

bool Has(const char* text, const char* word) { return std::strstr(text, word) != nullptr; }

// The kind last accepted by the driver check.
std::atomic<const Kind*> gKind{nullptr};
bool KindIs(int code) {
  const Kind* k = gKind.load();
  return k && k->code == code;
}

// ---- guarded calls ----

// Text of the last exception a guarded call caught on this thread.
thread_local char ExcptTxt[128];

void Excpt(const char* name) { std::snprintf(ExcptTxt, sizeof ExcptTxt, "Exeption in %s", name); }

// The main thread's position is kept before and after each call, so that
// the self-test names the call a stalled driver hangs in.
template <typename R, typename... P, typename... A>
R Call(uint32_t code, const char* name, R (*fn)(P...), R fail, A... args) {
  _TrapMT(code);
  R r = fail;
  try {
    r = fn(args...);
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    Excpt(name);
    r = fail;
  }
  _TrapMT(code | 0x8000);
  return r;
}

SQLRETURN _SQLSetEnvAttr(SQLHENV e, SQLINTEGER a, SQLPOINTER v, SQLINTEGER l) {
  return Call(1, "SQLSetEnvAttr", OdbcCalls().SetEnvAttr, SQLRETURN{SQL_ERROR}, e, a, v, l);
}
SQLRETURN _SQLAllocHandle(SQLSMALLINT t, SQLHANDLE in, SQLHANDLE* out) {
  return Call(2, "SQLAllocHandle", OdbcCalls().AllocHandle, SQLRETURN{SQL_ERROR}, t, in, out);
}
SQLRETURN _SQLFreeStmt(SQLHSTMT s, SQLUSMALLINT o) {
  return Call(3, "SQLFreeStmt", OdbcCalls().FreeStmt, SQLRETURN{SQL_ERROR}, s, o);
}
SQLRETURN _SQLFreeHandle(SQLSMALLINT t, SQLHANDLE h) {
  return Call(4, "SQLFreeHandle", OdbcCalls().FreeHandle, SQLRETURN{SQL_ERROR}, t, h);
}
SQLRETURN _SQLDisconnect(SQLHDBC c) { return Call(5, "SQLDisconnect", OdbcCalls().Disconnect, SQLRETURN{SQL_ERROR}, c); }
SQLRETURN _SQLDrivers(SQLHENV e, SQLUSMALLINT d, SQLCHAR* n, SQLSMALLINT nl, SQLSMALLINT* nr, SQLCHAR* a,
                      SQLSMALLINT al, SQLSMALLINT* ar) {
  return Call(6, "SQLDrivers", OdbcCalls().Drivers, SQLRETURN{SQL_ERROR}, e, d, n, nl, nr, a, al, ar);
}
BOOL _SQLConfigDataSource(HWND w, WORD r, LPCSTR d, LPCSTR a) {
  return Call(8, "SQLConfigDataSource", OdbcCalls().ConfigDataSource, BOOL{0}, w, r, d, a);
}
SQLRETURN _SQLInstallerError(WORD i, DWORD* c, LPSTR m, WORD ml, WORD* mr) {
  return Call(9, "SQLInstallerError", OdbcCalls().InstallerError, SQLRETURN{SQL_ERROR}, i, c, m, ml, mr);
}
SQLRETURN _SQLSetConnectOption(SQLHDBC c, SQLUSMALLINT o, SQLULEN v) {
  return Call(10, "SQLSetConnectOption", OdbcCalls().SetConnectOption, SQLRETURN{SQL_ERROR}, c, o, v);
}
SQLRETURN _SQLConnect(SQLHDBC c, const char* dsn, const char* user, const char* pwd) {
  return Call(11, "SQLConnect", OdbcCalls().Connect, SQLRETURN{SQL_ERROR}, c, (SQLCHAR*)dsn, SQLSMALLINT{SQL_NTS},
              (SQLCHAR*)user, SQLSMALLINT{SQL_NTS}, (SQLCHAR*)pwd, SQLSMALLINT{SQL_NTS});
}
SQLRETURN _SQLTables(SQLHSTMT s, const char* schema, const char* type) {
  return Call(12, "SQLTables", OdbcCalls().Tables, SQLRETURN{SQL_ERROR}, s, (SQLCHAR*)nullptr, SQLSMALLINT{0},
              (SQLCHAR*)schema, SQLSMALLINT(schema ? SQL_NTS : 0), (SQLCHAR*)nullptr, SQLSMALLINT{0},
              (SQLCHAR*)type, SQLSMALLINT{SQL_NTS});
}
SQLRETURN _SQLBindCol(SQLHSTMT s, SQLUSMALLINT c, SQLSMALLINT t, SQLPOINTER v, SQLLEN l, SQLLEN* i) {
  return Call(13, "SQLBindCol", OdbcCalls().BindCol, SQLRETURN{SQL_ERROR}, s, c, t, v, l, i);
}
SQLRETURN _SQLFetch(SQLHSTMT s) { return Call(14, "SQLFetch", OdbcCalls().Fetch, SQLRETURN{SQL_ERROR}, s); }
SQLRETURN _SQLCloseCursor(SQLHSTMT s) {
  return Call(15, "SQLCloseCursor", OdbcCalls().CloseCursor, SQLRETURN{SQL_ERROR}, s);
}
SQLRETURN _SQLExecDirect(SQLHSTMT s, const char* sql) {
  return Call(16, "SQLExecDirect", OdbcCalls().ExecDirect, SQLRETURN{SQL_ERROR}, s, (SQLCHAR*)sql,
              SQLINTEGER{SQL_NTS});
}
SQLRETURN _SQLRowCount(SQLHSTMT s, SQLLEN* n) {
  return Call(17, "SQLRowCount", OdbcCalls().RowCount, SQLRETURN{SQL_ERROR}, s, n);
}
SQLRETURN _SQLNumResultCols(SQLHSTMT s, SQLSMALLINT* n) {
  return Call(18, "SQLNumResultCols", OdbcCalls().NumResultCols, SQLRETURN{SQL_ERROR}, s, n);
}
SQLRETURN _SQLDescribeCol(SQLHSTMT s, SQLUSMALLINT c, SQLCHAR* n, SQLSMALLINT nl, SQLSMALLINT* nr, SQLSMALLINT* t,
                          SQLULEN* sz, SQLSMALLINT* d, SQLSMALLINT* nu) {
  return Call(19, "SQLDescribeCol", OdbcCalls().DescribeCol, SQLRETURN{SQL_ERROR}, s, c, n, nl, nr, t, sz, d, nu);
}
SQLRETURN _SQLGetData(SQLHSTMT s, SQLUSMALLINT c, SQLSMALLINT t, SQLPOINTER v, SQLLEN l, SQLLEN* i) {
  return Call(20, "SQLGetData", OdbcCalls().GetData, SQLRETURN{SQL_ERROR}, s, c, t, v, l, i);
}
SQLRETURN _SQLColumns(SQLHSTMT s, const char* table) {
  return Call(21, "SQLColumns", OdbcCalls().Columns, SQLRETURN{SQL_ERROR}, s, (SQLCHAR*)nullptr, SQLSMALLINT{0},
              (SQLCHAR*)nullptr, SQLSMALLINT{0}, (SQLCHAR*)table, SQLSMALLINT{SQL_NTS}, (SQLCHAR*)nullptr,
              SQLSMALLINT{0});
}
SQLRETURN _SQLPrepare(SQLHSTMT s, const char* sql) {
  return Call(22, "SQLPrepare", OdbcCalls().Prepare, SQLRETURN{SQL_ERROR}, s, (SQLCHAR*)sql, SQLINTEGER{SQL_NTS});
}
SQLRETURN _SQLBindParameter(SQLHSTMT s, SQLUSMALLINT n, SQLSMALLINT io, SQLSMALLINT ct, SQLSMALLINT st, SQLULEN sz,
                            SQLSMALLINT d, SQLPOINTER v, SQLLEN l, SQLLEN* i) {
  return Call(23, "SQLBindParameter", OdbcCalls().BindParameter, SQLRETURN{SQL_ERROR}, s, n, io, ct, st, sz, d, v,
              l, i);
}
SQLRETURN _SQLExecute(SQLHSTMT s) { return Call(24, "SQLExecute", OdbcCalls().Execute, SQLRETURN{SQL_ERROR}, s); }
SQLRETURN _SQLParamData(SQLHSTMT s, SQLPOINTER* v) {
  return Call(25, "SQLParamData", OdbcCalls().ParamData, SQLRETURN{SQL_ERROR}, s, v);
}
// Whether the prepared statement has `n` markers: a driver binds a value to
// no marker without a word and runs the statement without it. True when the
// driver does not count them.
bool MarkersAre(SQLHSTMT s, int n) {
  if (!OdbcCalls().NumParams) return true;
  SQLSMALLINT count = 0;
  const SQLRETURN r = Call(36, "SQLNumParams", OdbcCalls().NumParams, SQLRETURN{SQL_ERROR}, s, &count);
  return (r != SQL_SUCCESS && r != SQL_SUCCESS_WITH_INFO) || count == n;
}
SQLRETURN _SQLPutData(SQLHSTMT s, SQLPOINTER v, SQLLEN l) {
  return Call(26, "SQLPutData", OdbcCalls().PutData, SQLRETURN{SQL_ERROR}, s, v, l);
}
SQLRETURN _SQLGetDiagRec(SQLSMALLINT t, SQLHANDLE h, SQLSMALLINT i, SQLCHAR* st, SQLINTEGER* n, SQLCHAR* m,
                         SQLSMALLINT ml, SQLSMALLINT* mr) {
  return Call(27, "SQLGetDiagRec", OdbcCalls().GetDiagRec, SQLRETURN{SQL_ERROR}, t, h, i, st, n, m, ml, mr);
}
int _SQLGetPrivateProfileString(const char* section, const char* key, const char* dflt, char* buf, int size,
                                const char* file) {
  return Call(32, "SQLGetPrivateProfileString", OdbcCalls().GetPrivateProfileString, -1, section, key, dflt, buf,
              size, file);
}
BOOL _SQLSetConfigMode(UWORD mode) {
  return Call(28, "SQLSetConfigMode", OdbcCalls().SetConfigMode, BOOL{0}, mode);
}
BOOL _SQLWriteDSNToIni(const char* dsn, const char* driver) {
  return Call(29, "SQLWriteDSNToIni", OdbcCalls().WriteDSNToIni, BOOL{0}, dsn, driver);
}
BOOL _SQLWritePrivateProfileString(const char* section, const char* key, const char* value, const char* file) {
  return Call(30, "SQLWritePrivateProfileString", OdbcCalls().WritePrivateProfileString, BOOL{0}, section, key,
              value, file);
}
SQLRETURN _SQLEndTran(SQLSMALLINT t, SQLHANDLE h, SQLSMALLINT how) {
  return Call(33, "SQLEndTran", OdbcCalls().EndTran, SQLRETURN{SQL_ERROR}, t, h, how);
}
SQLRETURN _SQLGetConnectAttr(SQLHDBC c, SQLINTEGER a, SQLPOINTER v, SQLINTEGER l, SQLINTEGER* n) {
  return Call(34, "SQLGetConnectAttr", OdbcCalls().GetConnectAttr, SQLRETURN{SQL_ERROR}, c, a, v, l, n);
}
BOOL _SQLRemoveDSNFromIni(const char* dsn) {
  return Call(31, "SQLRemoveDSNFromIni", OdbcCalls().RemoveDSNFromIni, BOOL{0}, dsn);
}

bool Ok(SQLRETURN r) { return r == SQL_SUCCESS || r == SQL_SUCCESS_WITH_INFO; }

SQLHSTMT Stmt(const _qodbc* q) { return static_cast<SQLHSTMT>(q->hstmt); }
SQLHDBC Dbc(const _qodbc* q) { return static_cast<SQLHDBC>(q->hdb); }

// Whether the driver holds the block's connection for dead.
bool ConnectionDead(_qodbc* q) {
  SQLUINTEGER dead = SQL_CD_FALSE;
  const bool asked = Ok(_SQLGetConnectAttr(Dbc(q), SQL_ATTR_CONNECTION_DEAD, &dead, SQL_IS_UINTEGER, nullptr));
  ExcptTxt[0] = 0;
  return asked && dead == SQL_CD_TRUE;
}

void ForgetServerId(SQLHDBC dbc);

void DropBroken(_qodbc* q);  // below, with the calls in flight

// While the stop runs here, every statement has the stop's time limit: the
// database server's own limits of the connection (its lock waits and its
// statements) are set to it, once per connection, before its next
// statement; a statement running when the stop began, or on a kind without
// such settings, is cancelled by the watcher once it ran that long. A
// statement failing on a lock or on its limit ends the stop's writing to
// that database; what is left stays in the post ring.
std::mutex gCutMutex;
std::set<uint32_t> gCut;  // connections limited, by serial

std::vector<std::string> StopLimitStatements() {
  const uint32_t ms = std::max<uint32_t>(StopStatementLimitMs(), 1);  // 0 would mean no limit
  char a[96], b[96], c[96];
  if (KindIs(kSqlPostgre)) {
    std::snprintf(a, sizeof a, "SET lock_timeout = %u", ms);
    std::snprintf(b, sizeof b, "SET statement_timeout = %u", ms);
    return {a, b};
  }
  if (KindIs(kSqlMySql)) {
    // Lock waits in whole seconds (0: none), statements in seconds with a fraction.
    std::snprintf(a, sizeof a, "SET SESSION innodb_lock_wait_timeout = %u", ms / 1000);
    std::snprintf(b, sizeof b, "SET SESSION lock_wait_timeout = %u", ms / 1000);
    std::snprintf(c, sizeof c, "SET SESSION max_statement_time = %u.%03u", ms / 1000, ms % 1000);
    return {a, b, c};
  }
  return {};
}

void LimitAtStop(_qodbc* q);  // below, with the statements in flight

// The login time-out of a connect made while the stop runs here: the limit
// of a statement in whole seconds, at least one.
SQLULEN StopLoginTimeoutS() { return std::max<SQLULEN>((StopStatementLimitMs() + 999) / 1000, 1); }

// A statement failed on another session's lock, on its time limit, or was
// cancelled at the stop.
bool LockOrLimit(const std::string& text) {
  return DbLockedElsewhere(text.c_str()) || text.find("57014") != std::string::npos ||
         text.find("max_statement_time") != std::string::npos;
}

// ---- process state ----

std::mutex gEnvMutex;
SQLHENV henv = SQL_NULL_HENV;

// The driver check passed (the kind is known); data sources checked since.
std::atomic<int> fChecked{0};
std::atomic<int> lcCheckDB{0};
std::mutex gDsnMutex;
std::set<std::string> gCheckedDsn;

// ---- a stop ends the statements past their limit ----
//
// A statement of this process that has run longer than the stop's limit of
// a statement while the stop runs here (another session's lock holds it, a
// statement begun before the stop, a kind whose server sets no limit) is
// cancelled from a watcher thread, which looks every kStopLookMs while any
// statement runs and sleeps while none does. Statements within their limit
// are left alone, and so is every statement of a process whose stop does
// not run (one that only asked it). The statement then fails; what it was
// to write stays in the post ring for the next start. On PostgreSQL and
// MariaDB the database server cancels it, asked over a connection of its
// own (the drivers' SQLCancel waits for a statement that sends its data at
// execution); other kinds get SQLCancel.

//
// A cancel needs a database server that answers. One that does not (its
// process frozen, its host's network quiet) would hold the statement, and
// the stop, for as long as it lasts: the statement's own socket is shut a
// grace after the cancel, which ends the driver's wait at once. The
// connection is then lost; the stop writes no more to that database and
// what it held stays in the post ring, as after any other failed statement.

constexpr int kStopLookMs = 50;
// The server's own limit ends a statement first; the watcher comes after.
constexpr uint32_t kCancelAfterLimitMs = 200;
// A cancel ends a statement within this, or the server does not answer.
constexpr uint32_t kCutAfterCancelMs = 500;

// The socket of a connection: its descriptor and the socket it named when
// the connection was made (a descriptor number is used again once closed).
struct Sock {
  int fd = -1;
  ino_t ino = 0;
};

// The sockets open in this process, by descriptor.
std::map<int, ino_t> OpenSockets() {
  std::map<int, ino_t> all;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const int fd = std::atoi(e.path().filename().c_str());
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode)) all[fd] = st.st_ino;
  }
  return all;
}

// The database server's id of each connection (PostgreSQL, MariaDB), and
// the socket it talks over where it was found.
std::mutex gIdMutex;
std::map<SQLHDBC, long> gServerId;
std::map<SQLHDBC, std::vector<Sock>> gSocket;

std::vector<Sock> SocketOf(SQLHDBC dbc) {
  std::lock_guard<std::mutex> lock(gIdMutex);
  auto it = gSocket.find(dbc);
  return it == gSocket.end() ? std::vector<Sock>{} : it->second;
}

// Connects `dbc`, noting the one socket the connect opened. Connects are
// made one at a time for it; a socket opened meanwhile by another part of
// the process is told apart by its address once a connection of the data
// source told the server's, else it leaves the connection without one (the
// watcher then only cancels). At the stop a connect is cut off all the
// same: with no address known, by every socket opened since it began.
std::mutex gConnectMutex;

// The address a socket talks to, as bytes ("" when none).
std::string PeerOf(int fd) {
  sockaddr_storage a{};
  socklen_t n = sizeof a;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0 || n == 0) return "";
  return std::string(reinterpret_cast<const char*>(&a), std::min<size_t>(n, sizeof a));
}

// The database server's address of each data source, as its last
// connection found it.
std::map<std::string, std::string> gPeer;

// The sockets opened since `before` that talk to `peer` (every one of them
// when `peer` is "").
std::vector<Sock> NewSocketsTo(const std::map<int, ino_t>& before, const std::string& peer) {
  std::vector<Sock> out;
  for (const auto& [fd, ino] : OpenSockets()) {
    auto it = before.find(fd);
    if ((it == before.end() || it->second != ino) && (peer.empty() || PeerOf(fd) == peer)) out.push_back(Sock{fd, ino});
  }
  return out;
}

// A connect in flight at the stop, for the time the result is held (below,
// with the calls in flight).
std::shared_ptr<void> ConnectFlight(SQLHDBC dbc, const char* dsn, std::map<int, ino_t> before, std::string peer);

SQLRETURN ConnectNotingSocket(SQLHDBC dbc, const char* dsn) {
  std::lock_guard<std::mutex> one(gConnectMutex);
  const std::map<int, ino_t> before = OpenSockets();
  const std::string key = dsn;
  std::string peer;
  {
    std::lock_guard<std::mutex> lock(gIdMutex);
    if (auto it = gPeer.find(key); it != gPeer.end()) peer = it->second;
  }
  SQLRETURN r;
  {
    // At the stop a server that does not answer is cut off once the connect
    // ran as long as a statement may: the sockets the connect opened to the
    // address the data source had are shut (the login time-out is the
    // driver's own bound, where it keeps one). A connect begun before the
    // stop, without a login time-out, is in flight all the same: the stop
    // that comes while it waits cuts it off like a statement it met. The
    // first connect of a data source in the process knows no address: every
    // socket opened since it began is shut. Connects are made one at a time,
    // so these are its own, but for one another part of the process (a
    // driver's connection to a meter) opened meanwhile: that one is cut
    // too, only at the stop, when the process ends anyway.
    const std::shared_ptr<void> flight = ConnectFlight(dbc, dsn, before, peer);
    r = _SQLConnect(dbc, dsn, DBUser, DBPassword);
  }
  if (!Ok(r)) return r;
  std::vector<Sock> opened;
  for (const auto& [fd, ino] : OpenSockets()) {
    auto it = before.find(fd);
    if (it == before.end() || it->second != ino) opened.push_back(Sock{fd, ino});
  }
  // A socket another part of the process opened meanwhile (a driver's
  // connection to a meter) talks to another address: where an earlier
  // connection told the server's, only the sockets to it count. Where none
  // did, the connection keeps them all: the stop shuts them all when its
  // server does not answer (the other one too, at the stop only, when the
  // process ends anyway), and a later connect learns the address.
  if (opened.size() > 1 && !peer.empty()) std::erase_if(opened, [&](const Sock& s) { return PeerOf(s.fd) != peer; });
  std::lock_guard<std::mutex> lock(gIdMutex);
  if (opened.size() == 1) {
    const std::string at = PeerOf(opened[0].fd);
    if (!at.empty()) gPeer[key] = at;
  }
  if (opened.empty()) gSocket.erase(dbc);
  else gSocket[dbc] = std::move(opened);
  return r;
}

// Shuts the connection's socket if it is still the one noted: a driver
// waiting on it gets an end of the connection at once.
bool CutSocket(const Sock& s) {
  struct stat st {};
  if (s.fd < 0 || fstat(s.fd, &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_ino != s.ino) return false;
  return shutdown(s.fd, SHUT_RDWR) == 0;
}

long ServerId(SQLHDBC dbc) {
  std::lock_guard<std::mutex> lock(gIdMutex);
  auto it = gServerId.find(dbc);
  return it == gServerId.end() ? 0 : it->second;
}

void ForgetServerId(SQLHDBC dbc) {
  std::lock_guard<std::mutex> lock(gIdMutex);
  gServerId.erase(dbc);
  gSocket.erase(dbc);
}

// Asks the database server for the id of a new connection.
void NoteServerId(SQLHDBC dbc) {
  const char* sql = KindIs(kSqlPostgre) ? "SELECT pg_backend_pid()" : KindIs(kSqlMySql) ? "SELECT CONNECTION_ID()" : nullptr;
  if (!sql) return;
  SQLHANDLE st = SQL_NULL_HSTMT;
  if (!Ok(_SQLAllocHandle(SQL_HANDLE_STMT, dbc, &st))) return;
  SQLINTEGER id = 0;
  SQLLEN ind = 0;
  if (Ok(_SQLExecDirect(st, sql)) && Ok(_SQLFetch(st)) && Ok(_SQLGetData(st, 1, SQL_C_SLONG, &id, 0, &ind)) &&
      ind != SQL_NULL_DATA && id > 0) {
    std::lock_guard<std::mutex> lock(gIdMutex);
    gServerId[dbc] = id;
  }
  _SQLFreeStmt(st, SQL_CLOSE);
  _SQLFreeHandle(SQL_HANDLE_STMT, st);
  ExcptTxt[0] = 0;
}

constexpr SQLULEN kCancelLoginS = 1;

// Set once the process ends: a cancel still waiting for its database server
// then says nothing more.
std::atomic<bool> gEnding{false};

// Has the database server cancel what connection `id` runs, over a
// connection of its own to `dsn`.
void ServerCancel(const std::string& dsn, long id) {
  char sql[64];
  std::snprintf(sql, sizeof sql, KindIs(kSqlPostgre) ? "SELECT pg_cancel_backend(%ld)" : "KILL QUERY %ld", id);
  SQLHANDLE dbc = SQL_NULL_HDBC;
  if (!Ok(_SQLAllocHandle(SQL_HANDLE_DBC, henv, &dbc))) return;
  _SQLSetConnectOption(dbc, SQL_AUTOCOMMIT, SQL_AUTOCOMMIT_ON);
  // A server that does not answer holds the cancel no longer than this.
  _SQLSetConnectOption(dbc, SQL_LOGIN_TIMEOUT, kCancelLoginS);
  if (Ok(_SQLConnect(dbc, dsn.c_str(), DBUser, DBPassword))) {
    SQLHANDLE st = SQL_NULL_HSTMT;
    if (Ok(_SQLAllocHandle(SQL_HANDLE_STMT, dbc, &st))) {
      if (!Ok(_SQLExecDirect(st, sql)) && !gEnding) DebugMsg("mainThread(): %s on %s failed", sql, dsn.c_str());
      _SQLFreeHandle(SQL_HANDLE_STMT, st);
    }
    _SQLDisconnect(dbc);
  } else if (!gEnding) {
    DebugMsg("mainThread(): no connection to %s to cancel a statement", dsn.c_str());
  }
  _SQLFreeHandle(SQL_HANDLE_DBC, dbc);
  ExcptTxt[0] = 0;
}

struct Flight {
  uint64_t id;      // this flight's own number
  SQLHSTMT st;
  long serverId;    // 0: cancelled with SQLCancel (kinds without a server id)
  std::string dsn;
  std::chrono::steady_clock::time_point start;
  std::chrono::steady_clock::time_point cancelAt;  // when the stop cancelled it
  std::vector<Sock> socks;  // its connection's (none known: empty)
  bool cancelled;   // the stop cancelled it
  bool cancelling;  // a cancel of it is under way
  bool cut;         // its socket was shut
};
// A connect in flight: the sockets open before it, and the address of the
// data source's server.
struct Connecting {
  std::map<int, ino_t> before;
  std::string peer;
};
struct Flights {
  std::mutex m;
  std::map<uint64_t, Connecting> connecting;  // by flight
  std::condition_variable cv;      // the watcher's
  std::condition_variable landed;  // a cancel ended
  std::vector<Flight> now;
  uint64_t next = 0;  // the number of the next flight
  pid_t watcher = 0;  // the process whose watcher runs
  bool idle = false;  // the watcher waits for a call
};
// Never destroyed: the watcher may still wait on it while the process ends.
Flights& Fl() {
  static Flights* f = new Flights;
  return *f;
}

// The cancel of flight `x` has ended: its call may go on.
void Landed(uint64_t id) {
  Flights& f = Fl();
  std::lock_guard<std::mutex> lock(f.m);
  for (Flight& y : f.now)
    if (y.id == id) y.cancelling = false;
  f.landed.notify_all();
}

// Cancels flight `x`. The database server is asked over a connection of its
// own, away from the watcher: a server that does not answer holds that
// connection for its login time-out, while the watcher goes on and shuts the
// flight's socket in time.
void Cancel(const Flight& x) {
  if (x.serverId > 0) {
    static std::once_flag once;
    std::call_once(once, [] { std::atexit([] { gEnding = true; }); });
    std::thread([dsn = x.dsn, server = x.serverId, id = x.id] {
      ServerCancel(dsn, server);
      Landed(id);
    }).detach();
    return;
  }
  // The drivers of PostgreSQL and MariaDB cancel over a connection that waits
  // without end for a server that does not answer: their calls are shut.
  if (!KindIs(kSqlPostgre) && !KindIs(kSqlMySql) && OdbcCalls().Cancel)
    Call(35, "SQLCancel", OdbcCalls().Cancel, SQLRETURN{SQL_ERROR}, x.st);
  Landed(x.id);
}

void Watch() {
  Flights& f = Fl();
  std::unique_lock<std::mutex> lock(f.m);
  for (;;) {
    if (f.now.empty()) {
      f.idle = true;
      f.cv.wait(lock);
      f.idle = false;
    } else {
      f.cv.wait_for(lock, std::chrono::milliseconds(kStopLookMs));
    }
    if (f.now.empty() || !StopsHere()) continue;
    const auto limit = std::chrono::milliseconds(StopStatementLimitMs() + kCancelAfterLimitMs);
    const auto grace = std::chrono::milliseconds(kCutAfterCancelMs);
    for (size_t i = 0; i < f.now.size(); ++i) {
      Flight& y = f.now[i];
      const auto now = std::chrono::steady_clock::now();
      const auto ran = now - y.start;
      if (auto c = f.connecting.find(y.id); c != f.connecting.end()) {
        // A connect: nothing to cancel; past the limit and the grace, the
        // sockets it opened to the server are shut.
        if (!y.cut && ran >= limit + grace) {
          y.cut = true;
          int n = 0;
          for (const Sock& k : NewSocketsTo(c->second.before, c->second.peer)) n += CutSocket(k) ? 1 : 0;
          if (n)
            DebugMsg("mainThread(): the database server did not answer a connect to %s; its connection was shut",
                     y.dsn.c_str());
        }
        continue;
      }
      if (y.cancelled && !y.cut && now - y.cancelAt >= grace && !y.socks.empty()) {
        // The cancel did not end it: the database server does not answer.
        y.cut = true;
        int n = 0;
        for (const Sock& k : y.socks) n += CutSocket(k) ? 1 : 0;
        if (n)
          DebugMsg("mainThread(): the database server did not end a cancelled statement on %s; its connection was shut",
                   y.dsn.c_str());
        f.landed.notify_all();
        continue;
      }
      if (y.cancelled || ran < limit) continue;
      y.cancelled = y.cancelling = true;
      y.cancelAt = now;
      const Flight x = y;
      // The call's thread waits for the cancel before it goes on.
      lock.unlock();
      Cancel(x);
      lock.lock();
      i = static_cast<size_t>(-1);  // the list may have changed meanwhile
    }
  }
}

// The last call of this thread was cancelled by the stop.
thread_local bool tStopCancelled = false;

// A call to the database server over block q's connection, in flight for
// the time of one scope: a statement with its prepare, execution and
// fetches, a transaction's end, the catalogue's questions. Keyed by the
// handle the call runs on (the connection's for a transaction's end).
class InFlight {
 public:
  InFlight(const _qodbc* q, SQLHANDLE st) : InFlight(Dbc(q), q->dsn, st) {}
  InFlight(SQLHDBC dbc, const std::string& dsn, SQLHANDLE st) {
    tStopCancelled = false;
    Flights& f = Fl();
    std::lock_guard<std::mutex> lock(f.m);
    id_ = ++f.next;
    const auto now = std::chrono::steady_clock::now();
    Flight x{id_, static_cast<SQLHSTMT>(st), ServerId(dbc), dsn, now, now, SocketOf(dbc), false, false, false};
    if (f.watcher != getpid()) {
      f.watcher = getpid();
      f.idle = false;
      std::thread(Watch).detach();
    }
    f.now.push_back(std::move(x));
    if (f.idle) f.cv.notify_one();
  }
  ~InFlight() {
    Flights& f = Fl();
    std::unique_lock<std::mutex> lock(f.m);
    auto mine = [this](const Flight& x) { return x.id == id_; };
    auto it = std::find_if(f.now.begin(), f.now.end(), mine);
    // A cancel that may still reach the connection is waited for, lest it
    // end the next statement there; a connection shut takes no more.
    while (it != f.now.end() && it->cancelling && !it->cut) {
      f.landed.wait(lock);
      it = std::find_if(f.now.begin(), f.now.end(), mine);
    }
    f.connecting.erase(id_);
    if (it == f.now.end()) return;
    tStopCancelled = it->cancelled || it->cut;
    f.now.erase(it);
  }
  uint64_t id() const { return id_; }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

 private:
  uint64_t id_ = 0;
};

class ConnectInFlight {
 public:
  ConnectInFlight(SQLHDBC dbc, const char* dsn, std::map<int, ino_t> before, std::string peer)
      : flight_(dbc, dsn, dbc) {
    Flights& f = Fl();
    std::lock_guard<std::mutex> lock(f.m);
    f.connecting[flight_.id()] = Connecting{std::move(before), std::move(peer)};
  }

 private:
  InFlight flight_;
};

std::shared_ptr<void> ConnectFlight(SQLHDBC dbc, const char* dsn, std::map<int, ino_t> before, std::string peer) {
  return std::make_shared<ConnectInFlight>(dbc, dsn, std::move(before), std::move(peer));
}

// Runs `call` in flight on block q's handle `h`: its result, once a cancel
// of the stop has landed.
template <typename F>
SQLRETURN Flown(const _qodbc* q, SQLHANDLE h, F call) {
  InFlight flight(q, h);
  return call();
}

// Lets go of a broken connection's handles, whatever the driver answers:
// the block then makes a new one. The rollback may still reach a server
// that does not answer: the stop's watcher bounds it.
void DropBroken(_qodbc* q) {
  if (q->hstmt) {
    _SQLFreeHandle(SQL_HANDLE_STMT, Stmt(q));
    q->hstmt = nullptr;
  }
  if (q->hdb) {
    {
      InFlight flight(q, Dbc(q));
      _SQLEndTran(SQL_HANDLE_DBC, Dbc(q), SQL_ROLLBACK);
    }
    tStopCancelled = false;
    ForgetServerId(Dbc(q));
    _SQLDisconnect(Dbc(q));
    _SQLFreeHandle(SQL_HANDLE_DBC, Dbc(q));
    q->hdb = nullptr;
  }
  ExcptTxt[0] = 0;
}

// Sets the stop's limits of a statement on the connection, once.
void LimitAtStop(_qodbc* q) {
  if (!q->hdb || q->lost || !StopsHere()) return;
  const std::vector<std::string> sqls = StopLimitStatements();
  if (sqls.empty()) return;
  {
    std::lock_guard<std::mutex> lock(gCutMutex);
    if (!gCut.insert(q->connSerial).second) return;
  }
  SQLHANDLE st = SQL_NULL_HSTMT;
  if (!Ok(_SQLAllocHandle(SQL_HANDLE_STMT, Dbc(q), &st))) return;
  for (const std::string& sql : sqls) {
    SQLRETURN r;
    {
      InFlight flight(q, st);  // a server that does not answer holds it no longer than a statement
      r = _SQLExecDirect(st, sql.c_str());
    }
    if (tStopCancelled) {
      // The server did not answer within the limit: the stop writes no more there.
      DisplayError(q, SQL_HANDLE_STMT, st, sql.c_str());
      break;
    }
    if (!Ok(r)) DebugMsg("ExecuteODBC(): %s: the watcher limits it", sql.c_str());
  }
  _SQLFreeHandle(SQL_HANDLE_STMT, st);
  ExcptTxt[0] = 0;
}

std::string Upper(const char* s) {
  std::string u = s ? s : "";
  for (char& c : u)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return u;
}

std::string Lower(const std::string& s) {
  std::string l = s;
  for (char& c : l)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return l;
}

// A data source name is also a section of odbc.ini and a file name in the
// data path: letters, digits, '_', '-' and '.', not leading, at most 32.
bool PlainName(const char* dsn) {
  if (!dsn || !*dsn || *dsn == '.' || std::strlen(dsn) > 32) return false;
  for (const char* c = dsn; *c; ++c) {
    const unsigned char u = static_cast<unsigned char>(*c);
    if (!(std::isalnum(u) || u == '_' || u == '-' || u == '.')) return false;
  }
  return true;
}

// Releases the block's statement handle.
void DropStmt(_qodbc* q) {
  if (!q->hstmt) return;
  _SQLFreeStmt(Stmt(q), SQL_CLOSE);
  _SQLFreeHandle(SQL_HANDLE_STMT, Stmt(q));
  q->hstmt = nullptr;
}

// A fresh statement handle for the block; false (error text set) on failure.
bool NewStmt(_qodbc* q, const char* prefix) {
  DropStmt(q);
  SQLHANDLE s = SQL_NULL_HSTMT;
  q->result = _SQLAllocHandle(SQL_HANDLE_STMT, Dbc(q), &s);
  if (!Ok(q->result)) {
    DisplayError(q, SQL_HANDLE_DBC, Dbc(q), prefix);
    return false;
  }
  q->hstmt = s;
  return true;
}

int Fail(_qodbc* q, int result, SQLSMALLINT type, SQLHANDLE h, const char* prefix) {
  DisplayError(q, type, h, prefix);
  return result;
}

// The C type a column is read with: what the driver would choose by
// default, spelled out, so that binary data is always known as such.
SQLSMALLINT PumpCType(int sqlType) {
  switch (sqlType) {
    case SQL_DOUBLE:
      return SQL_C_DOUBLE;
    case SQL_WVARCHAR:
    case SQL_WCHAR:
    case SQL_DATE:
    case SQL_TYPE_DATE:
    case SQL_TYPE_TIME:
    case SQL_TYPE_TIMESTAMP:
      return SQL_C_CHAR;
    case SQL_BIGINT:
      return SQL_C_SBIGINT;  // 64 bits: a 32-bit read would refuse or cut it
    case SQL_NUMERIC:
    case SQL_DECIMAL:
    case SQL_INTEGER:
      return SQL_C_LONG;
    case SQL_LONGVARBINARY:
    case SQL_VARBINARY:
    case SQL_BINARY:
      return SQL_C_BINARY;
    case SQL_FLOAT:
      return SQL_C_DOUBLE;
    case SQL_REAL:
      return SQL_C_FLOAT;
    case SQL_SMALLINT:
      return SQL_C_SSHORT;
    case SQL_TINYINT:
      return SQL_C_STINYINT;
    case SQL_BIT:
      return SQL_C_BIT;
    case SQL_TIME:
    case SQL_TIMESTAMP:
      return SQL_C_CHAR;
    default:
      return SQL_C_CHAR;  // texts and whatever the driver keeps as text
  }
}

// Grows the row buffer so that at least `room` bytes are free behind `used`.
bool PumpRoom(_qodbc* q, uint64_t used, uint64_t room) {
  if (uint64_t{q->capacity} >= used + room) return true;
  const uint64_t grow = std::max<uint64_t>(kPumpGrow, q->capacity);
  const uint64_t cap = std::max<uint64_t>(used + room, uint64_t{q->capacity} + grow);
  void* p = cap <= UINT32_MAX ? std::realloc(q->data, cap) : nullptr;
  if (!p) {
    std::free(q->data);
    q->data = nullptr;
    q->capacity = q->szData = q->readPos = 0;
    SetError(q, -1, "PumpODBC(): Memory allocation error");
    return false;
  }
  q->data = static_cast<uint8_t*>(p);
  q->capacity = static_cast<uint32_t>(cap);
  return true;
}

int TooLong(_qodbc* q, uint64_t len) {
  return SetError(q, -1, "Размер blob-поля (%d) превышает %d", static_cast<int>(std::min<uint64_t>(len, INT32_MAX)),
                  static_cast<int>(kPumpMaxLen));
}

// Installer error records 1..8 of the last failed installer call.
std::vector<std::string> InstallerErrors() {
  std::vector<std::string> out;
  for (WORD i = 1; i <= 8; ++i) {
    DWORD code = 0;
    char msg[SQL_MAX_MESSAGE_LENGTH] = "";
    WORD len = 0;
    const SQLRETURN r = _SQLInstallerError(i, &code, msg, sizeof msg, &len);
    if (!Ok(r)) break;
    out.emplace_back(msg);
  }
  ExcptTxt[0] = 0;
  return out;
}

// Attribute text for the log: the pairs that are written, joined with ';'.
std::string LogAttributes(const std::vector<std::pair<std::string, std::string>>& entries, const char* dsn) {
  std::string text = std::string("DSN=") + dsn;
  for (const auto& [key, value] : entries) text += ";" + key + "=" + value;
  return text;
}

void LogInstallerFailure(const char* driver, const std::string& attrs, const std::vector<std::string>& errors) {
  for (const std::string& e : errors)
    FormatLog(0, "@2SQLConfigDataSource(%s, %s) : %s", driver, attrs.c_str(), e.c_str());
  if (errors.empty()) FormatLog(0, "@2SQLConfigDataSource(%s, %s) error", driver, attrs.c_str());
}

// Makes the system data source `dsn` for `driver` with `entries`.
bool AddSystemDsn(const char* dsn, const char* driver,
                  const std::vector<std::pair<std::string, std::string>>& entries) {
  _SQLSetConfigMode(ODBC_SYSTEM_DSN);
  bool ok = _SQLWriteDSNToIni(dsn, driver);
  for (size_t i = 0; ok && i < entries.size(); ++i)
    ok = _SQLWritePrivateProfileString(dsn, entries[i].first.c_str(), entries[i].second.c_str(), "odbc.ini");
  std::vector<std::string> errors;
  if (!ok) {
    errors = InstallerErrors();
    _SQLRemoveDSNFromIni(dsn);  // no half-written data source stays behind
  }
  _SQLSetConfigMode(ODBC_BOTH_DSN);
  if (!ok) LogInstallerFailure(driver, LogAttributes(entries, dsn), errors);
  return ok;
}

bool RemoveSystemDsn(const char* dsn) {
  _SQLSetConfigMode(ODBC_SYSTEM_DSN);
  const bool ok = _SQLRemoveDSNFromIni(dsn);
  std::vector<std::string> errors;
  if (!ok) errors = InstallerErrors();
  _SQLSetConfigMode(ODBC_BOTH_DSN);
  for (const std::string& e : errors) FormatLog(0, "@2SQLRemoveDSNFromIni(%s) : %s", dsn, e.c_str());
  return ok;
}

// The system data sources with their drivers, as the installer reads them.
std::vector<std::pair<std::string, std::string>> SystemSources() {
  std::vector<std::pair<std::string, std::string>> out;
  _SQLSetConfigMode(ODBC_SYSTEM_DSN);
  std::vector<char> names(64 * 1024);
  const int n = _SQLGetPrivateProfileString(nullptr, nullptr, "", names.data(), static_cast<int>(names.size()),
                                            "odbc.ini");
  for (int at = 0; n > 0 && at < n && at < static_cast<int>(names.size()) && names[at];) {
    const std::string name = names.data() + at;
    at += static_cast<int>(name.size()) + 1;
    if (strcasecmp(name.c_str(), "ODBC") == 0) continue;  // the driver manager's own options
    char driver[256] = "";
    _SQLGetPrivateProfileString(name.c_str(), "Driver", "", driver, sizeof driver, "odbc.ini");
    out.emplace_back(name, driver);
  }
  _SQLSetConfigMode(ODBC_BOTH_DSN);
  ExcptTxt[0] = 0;
  return out;
}

// The environment for the process's checks.
bool EnsureEnv() {
  _qodbc scratch{};
  scratch.self = &scratch;
  return InitSQLEnvironment_odbc(&scratch) == 1;
}

}  // namespace

// ---- kinds and dialect ----

bool KindDriverMatches(const char* kind, const char* d) {
  const Kind* k = FindKind(kind);
  if (!k || !d) return false;
  switch (k->code) {
    case kSqlAccess:
      return Has(d, "ACCESS") && Has(d, "MDB");
    case kSqlInterbase:
      return Has(d, "INTERBASE") || Has(d, "IB6");
    case kSqlExcel:
      return Has(d, "EXCEL");
    case kSqlMySql:
      return Has(d, "MYSQL");
    case kSqlInformix:
      return Has(d, "INFORMIX");
    case kSqlOracle:
      return Has(d, "ORACLE");
    case kSqlCache:
      return Has(d, "INTERSYSTEMS");
    case kSqlMsSql:
      return Has(d, "SQL SERVER") || Has(d, "SQL NATIVE CLIENT");
    case kSqlZel:
      return Has(d, "KORVEX");
    case kSqlParadox:
      return Has(d, "PARADOX");
    case kSqlFirebird:
      return Has(d, "FIREBIRD");
    case kSqlPostgre:
      return Has(d, "POSTGRESQL");
    default:
      return false;
  }
}

const std::vector<const char*>& KindQuotedWords(const char* kind) {
  static const std::vector<const char*> none;
  const Kind* k = FindKind(kind);
  return k ? k->words : none;
}

int SqlCheck(std::string& sql, const char* word) {
  if (!word || !*word) return 0;
  auto wordChar = [](char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return c == '"' || c == '\'' || c == '_' || std::isalnum(u) || u >= 0x80;
  };
  const size_t n = std::strlen(word);
  int quoted = 0;
  bool literal = false;
  for (size_t i = 0; i < sql.size();) {
    if (sql[i] == '\'') {
      literal = !literal;
      ++i;
      continue;
    }
    if (literal || sql.compare(i, n, word) != 0) {
      ++i;
      continue;
    }
    const bool before = i > 0 && wordChar(sql[i - 1]);
    const bool after = i + n < sql.size() && wordChar(sql[i + n]);
    if (before || after) {
      i += n;
      continue;
    }
    sql.insert(i + n, 1, '"');
    sql.insert(i, 1, '"');
    i += n + 2;
    ++quoted;
  }
  return quoted;
}

std::string DsnFile(const char* dsn) { return std::string(DataPathVal) + "/" + (dsn ? dsn : "") + "." + DBFileExt; }

std::string DsnAttributes(const char* kind, const char* dsn, const char* file) {
  const Kind* k = FindKind(kind);
  const int code = k ? k->code : 0;
  std::string a;
  auto add = [&a](const std::string& entry) {
    a += entry;
    a += '\0';
  };
  char buf[2048];
  switch (code) {
    case kSqlZel:
      add(std::string("DSN=") + dsn);
      add("Description=ZEL database");
      add("DATABASE=ZEL database");
      add(std::string("Servername=") + ServerVal);
      add("Username=SYSDBA");
      add(std::string("Password=") + DBAdminPassword);
      a += '\0';
      return a;
    case kSqlMsSql:
      add(std::string("DSN=") + dsn);
      add(std::string("server=") + ServerVal);
      add("UseProcForPrepare=0");
      add(std::string("Database=") + dsn);
      add("NETWORK=dbmssocn");
      add(std::string("Address=") + ServerVal);
      a += '\0';
      return a;
    case kSqlExcel:
      std::snprintf(buf, sizeof buf, "DSN=%s;FIRSTROWHASNAMES=1;READONLY=FALSE;CREATE_DB=\"%s\";DBQ=%s", dsn, file,
                    file);
      break;
    case kSqlMySql:
      std::snprintf(buf, sizeof buf, "DSN=%s;DATABASE=%s;server=%s;user=%s;password=%s;option=%d", dsn, dsn,
                    ServerVal, DBUser, DBPassword, 8192);
      break;
    case kSqlOracle:
      std::snprintf(buf, sizeof buf, "DSN=%s;user=%s;password=%s", dsn, DBUser, DBPassword);
      break;
    case kSqlPostgre:
      // The driver's trace file off, whatever its registration says.
      std::snprintf(buf, sizeof buf, "DSN=%s;CommLog=0;Debug=0", dsn);
      break;
    case kSqlInterbase:
      std::snprintf(buf, sizeof buf, "DSN=%s", dsn);
      break;
    case kSqlFirebird:
      std::snprintf(buf, sizeof buf, "DSN=%s;DATABASE=%s;UID=SYSDBA;PWD=%s", dsn, file, DBAdminPassword);
      break;
    case kSqlParadox:
      std::snprintf(buf, sizeof buf, "DSN=%s;DEFAULTDIR=%s;EXCLUSIVE=false;PARADOXNETPATH=%s;PARADOXUSERNAME=%s;PWD=%s",
                    dsn, DataPathVal, DataPathVal, DBUser, DBPassword);
      break;
    default:
      std::snprintf(buf, sizeof buf, "DSN=%s;Description='Tesmora DB';DBQ=%s;UID=%s;PWD=%s", dsn, file, DBUser,
                    DBPassword);
      break;
  }
  return buf;
}

std::vector<std::pair<std::string, std::string>> DsnEntries(const std::string& attributes) {
  static const char* const kSkipped[] = {"DSN", "UID", "PWD", "USER", "PASSWORD", "USERNAME", "PARADOXUSERNAME"};
  std::vector<std::pair<std::string, std::string>> out;
  size_t start = 0;
  while (start < attributes.size()) {
    size_t end = attributes.find_first_of(std::string(";\0", 2), start);
    if (end == std::string::npos) end = attributes.size();
    const std::string entry = attributes.substr(start, end - start);
    start = end + 1;
    const size_t eq = entry.find('=');
    if (entry.empty() || eq == std::string::npos || eq == 0) continue;
    std::string key = entry.substr(0, eq);
    bool skip = false;
    for (const char* s : kSkipped) skip = skip || strcasecmp(key.c_str(), s) == 0;
    if (!skip) out.emplace_back(std::move(key), entry.substr(eq + 1));
  }
  return out;
}

void DisplayError(_qodbc* q, SQLSMALLINT handleType, SQLHANDLE handle, const char* prefix) {
  const bool trace = std::strcmp(q->error, "NODEBUGMSG") != 0;
  std::string text;
  bool broken = false;  // a state of class 08: the connection failed
  if (!ExcptTxt[0]) {
    text = prefix ? prefix : "";
    for (SQLSMALLINT i = 1; handle; ++i) {
      SQLCHAR state[6] = "";
      SQLINTEGER native = 0;
      SQLCHAR msg[512] = "";
      SQLSMALLINT len = 0;
      if (!Ok(_SQLGetDiagRec(handleType, handle, i, state, &native, msg, sizeof msg, &len))) break;
      broken = broken || (state[0] == '0' && state[1] == '8');
      char rec[700];
      std::snprintf(rec, sizeof rec, "SQL ErrState:%s, NativeErrCode: %lX, ODBC Error: %s",
                    reinterpret_cast<char*>(state), static_cast<unsigned long>(static_cast<uint32_t>(native)),
                    reinterpret_cast<char*>(msg));
      if (text.size() + 1 + std::strlen(rec) >= kDiagLimit) break;
      text += ' ';
      text += rec;
    }
    ExcptTxt[0] = 0;  // a fault while reading the records is not the call's
  } else {
    text = std::string(prefix ? prefix : "") + " " + ExcptTxt;
    ExcptTxt[0] = 0;
  }
  if (text.empty()) text = "ODBC: Unknown error";
  if (tStopCancelled) text = std::string(kStopEndedWait) + ": " + text;
  tStopCancelled = false;
  std::snprintf(q->error, sizeof q->error, "%s", text.c_str());
  if (StopsHere() && LockOrLimit(text)) StopWritingEnded(q->dsn, q->error);
  if (trace) DebugMsg("%s", q->error);
  // A driver may ask the server whether the connection lives: in flight too.
  const auto dead = [q] {
    bool d = false;
    Flown(q, Dbc(q), [&] {
      d = ConnectionDead(q);
      return SQLRETURN{SQL_SUCCESS};
    });
    tStopCancelled = false;
    return d;
  };
  if (q->hdb && !q->lost && (broken || dead())) {
    q->lost = 1;
    DbReach(q->dsn, false, q->error);
  }
}

void OdbcBackendReset() {
  std::lock_guard<std::mutex> lock(gDsnMutex);
  fChecked = 0;
  gCheckedDsn.clear();
  gKind = nullptr;
  DriverName[0] = 0;
  std::snprintf(DBFileExt, sizeof DBFileExt, "???");
  gFEnableREPLACE = gFEnableMultiINSERT = gFEnableDelimitedName = 0;
}

// ---- the calls ----

const OdbcApi& DefaultOdbcCalls() {
  static const OdbcApi api = {
      SQLSetEnvAttr,  SQLAllocHandle,   SQLFreeStmt,  SQLFreeHandle,         SQLDisconnect,   SQLDrivers,
      SQLConfigDataSource, SQLInstallerError, SQLSetConnectOption, SQLConnect, SQLTables,
      SQLBindCol,     SQLFetch,         SQLCloseCursor, SQLExecDirect,       SQLRowCount,     SQLNumResultCols,
      SQLDescribeCol, SQLGetData,       SQLColumns,   SQLPrepare,            SQLBindParameter, SQLExecute,
      SQLParamData,   SQLPutData,       SQLGetDiagRec, SQLGetPrivateProfileString, SQLSetConfigMode, SQLWriteDSNToIni,
      SQLWritePrivateProfileString,     SQLRemoveDSNFromIni,
      SQLEndTran,     SQLGetConnectAttr, SQLCancel,      SQLNumParams,
  };
  return api;
}

OdbcApi& OdbcCalls() {
  static OdbcApi api = DefaultOdbcCalls();
  return api;
}

// ---- engine operations ----

int InitSQLEnvironment_odbc(_qodbc* q) {
  std::lock_guard<std::mutex> lock(gEnvMutex);
  if (henv) return 1;
  q->result = _SQLSetEnvAttr(SQL_NULL_HENV, SQL_ATTR_CONNECTION_POOLING, reinterpret_cast<SQLPOINTER>(SQL_CP_OFF),
                             SQL_IS_UINTEGER);
  if (!Ok(q->result)) return Fail(q, 0, SQL_HANDLE_ENV, SQL_NULL_HENV, "InitSQLEnvironment() error:");
  SQLHANDLE env = SQL_NULL_HENV;
  q->result = _SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
  if (!Ok(q->result)) return Fail(q, 0, SQL_HANDLE_ENV, SQL_NULL_HENV, "InitSQLEnvironment() error:");
  q->result = _SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC2), 0);
  if (!Ok(q->result)) {
    Fail(q, 0, SQL_HANDLE_ENV, env, "InitSQLEnvironment() error:");
    _SQLFreeHandle(SQL_HANDLE_ENV, env);
    return 0;
  }
  henv = env;
  return 1;
}

int ODBC_Flush_odbc(_qodbc* q) { return q ? 1 : 0; }

int GetLastID_odbc(_qodbc*) { return 0; }

int CheckDrivers_odbc(const char* kind, char* msg, size_t msgSize) {
  const Kind* k = FindKind(kind);
  if (k && EnsureEnv()) {
    char desc[sizeof DriverName];
    char attrs[2048];
    SQLSMALLINT dl = 0, al = 0;
    for (SQLUSMALLINT dir = SQL_FETCH_FIRST;
         Ok(_SQLDrivers(henv, dir, reinterpret_cast<SQLCHAR*>(desc), sizeof desc, &dl,
                        reinterpret_cast<SQLCHAR*>(attrs), sizeof attrs, &al));
         dir = SQL_FETCH_NEXT) {
      std::snprintf(DriverName, sizeof DriverName, "%s", desc);
      const std::string upper = Upper(desc);
      std::snprintf(DBFileExt, sizeof DBFileExt, "???");
      if (!KindDriverMatches(kind, upper.c_str())) continue;
      TypeSQL = k->code;
      std::snprintf(DBFileExt, sizeof DBFileExt, "%s", k->ext);
      std::snprintf(BLOBtype, sizeof BLOBtype, "%s", k->blob);
      std::snprintf(R8type, sizeof R8type, "%s", k->r8);
      gFEnableREPLACE = k->replace;
      gFEnableMultiINSERT = k->multi;
      gFEnableDelimitedName = k->delimited == 2 ? Has(upper.c_str(), "IB6") : k->delimited;
      gKind = k;
      return 1;
    }
    ExcptTxt[0] = 0;
  }
  if (msg && msgSize) std::snprintf(msg, msgSize, "%s ODBC driver is absent or not supported!", kind ? kind : "");
  DriverName[0] = 0;
  return 0;
}

int CheckDSN_odbc(const char* dsn, const char* kind) {
  const Kind* k = FindKind(kind);
  if (!k || !PlainName(dsn) || !DriverName[0] || !EnsureEnv()) return 0;
  const std::string file = DsnFile(dsn);

  bool found = false;
  std::string name, desc;
  for (const auto& [n, d] : SystemSources())
    if (strcasecmp(n.c_str(), dsn) == 0) {
      found = true;
      name = n;
      desc = d;
      break;
    }

  bool ready = false;
  if (found) {
    if (KindDriverMatches(kind, Upper(desc.c_str()).c_str())) {
      if (k->code == kSqlZel) return 1;
      ready = true;
    } else {
      // A same-named source of another driver may belong to someone else:
      // it is rebuilt only when the installation allows it.
      if (!RepairDSN) {
        FormatLog(0, "@2DSN '%s' must use %s driver!\n\r Please, rebuild ODBC Data source", dsn, kind);
        return 0;
      }
      if (!RemoveSystemDsn(name.c_str())) return 0;
      FormatLog(0, "Delete DSN %s (%s)", dsn, desc.c_str());
    }
  }
  if (!ready) {
    const auto entries = DsnEntries(DsnAttributes(kind, dsn, file.c_str()));
    if (!AddSystemDsn(dsn, DriverName, entries)) return 0;
    FormatLog(0, "Create DSN %s", dsn);
    ts::SleepMs(1000);
  }

  if (k->code == kSqlZel || k->code == kSqlMySql || k->code == kSqlMsSql) return 1;
  if (k->code == kSqlAccess && access(file.c_str(), F_OK) != 0) {
    std::string attrs = "CREATE_DB=\"" + file + "\" General";
    attrs.append(2, '\0');
    if (!_SQLConfigDataSource(nullptr, ODBC_ADD_DSN, DriverName, attrs.c_str())) {
      InstallerErrors();
      FormatLog(0, "@2SQLConfigDataSource(%s, %s) error", DriverName, attrs.c_str());
      return 0;
    }
  }
  return 1;
}

int CheckDB_odbc(const char* kind, const char* dsn) {
  const std::string key = Upper(dsn);
  {
    std::lock_guard<std::mutex> lock(gDsnMutex);
    if (fChecked && gCheckedDsn.count(key)) return 1;
  }
  for (int i = 0; i < 200 && lcCheckDB.exchange(1); ++i) ts::SleepMs(50);
  bool ok = false;
  try {
    _qodbc scratch{};
    scratch.self = &scratch;
    ok = fChecked || (Engine.InitSQLEnvironment(&scratch) && Engine.CheckDrivers(kind, nullptr, 0));
    if (ok) fChecked = 1;
    ok = ok && Engine.CheckDSN(dsn, kind);
  } catch (...) {
    ok = false;
  }
  if (ok) {
    std::lock_guard<std::mutex> lock(gDsnMutex);
    gCheckedDsn.insert(key);
  }
  lcCheckDB = 0;
  return ok ? 1 : 0;
}

int ConnectDatabase_odbc(_qodbc* q, const char* dsn) {
  if (q->hdb && !q->lost) return 1;
  // While the stop runs here, a database whose connection was lost (or
  // whose writing the stop ended) is not connected again: its server may
  // not answer at all, and the stop leaves what it did not write there in
  // the ring for the next start.
  const bool stop = StopsHere();
  if (stop && (q->lost || StopWritingEndedFor(dsn ? dsn : q->dsn))) {
    DropBroken(q);
    q->result = -1;
    std::snprintf(q->error, sizeof q->error,
                  "ConnectDatabase(): the connection to '%.40s' was lost; the stop does not make it anew",
                  dsn ? dsn : q->dsn);
    StopWritingEnded(dsn ? dsn : q->dsn, q->error);
    return 0;
  }
  if (q->lost) {
    // A broken connection is made anew, after a pause between tries.
    DropBroken(q);
    if (q->lost == 2 && ts::TicksSince(q->retryTick) < DbRetryMs) {
      q->result = -1;
      std::snprintf(q->error, sizeof q->error, "ConnectDatabase(): no connection to '%s', the next try follows", q->dsn);
      return 0;
    }
  }
  if (!PlainName(dsn)) {
    q->result = -1;
    std::snprintf(q->error, sizeof q->error, "ConnectDatabase(): bad database name '%.40s'", dsn ? dsn : "");
    FormatLog(7, "@2ConnectDatabase() : %s", q->error);
    return 0;
  }
  if (!Engine.CheckDB || !Engine.CheckDB(SQLtypeVal, dsn)) {
    q->result = -1;
    if (!DriverName[0])
      std::snprintf(q->error, sizeof q->error, "%s ODBC driver is absent or not supported!", SQLtypeVal);
    else
      std::snprintf(q->error, sizeof q->error, "ConnectDatabase(): data source '%s' is not usable", dsn);
    return 0;
  }
  q->enableReplace = gFEnableREPLACE;
  q->enableMultiInsert = gFEnableMultiINSERT;
  q->enableDelimited = gFEnableDelimitedName;
  if (dsn != q->dsn) std::snprintf(q->dsn, sizeof q->dsn, "%s", dsn);

  SQLHANDLE dbc = SQL_NULL_HDBC;
  q->result = _SQLAllocHandle(SQL_HANDLE_DBC, henv, &dbc);
  if (!Ok(q->result)) return Fail(q, 0, SQL_HANDLE_ENV, henv, "ConnectDatabase()->SQLAllocHandle() error:");
  _SQLSetConnectOption(dbc, SQL_AUTOCOMMIT, SQL_AUTOCOMMIT_ON);
  if (KindIs(kSqlOracle)) q->result = _SQLSetConnectOption(dbc, SQL_CURSOR_TYPE, SQL_CURSOR_FORWARD_ONLY);
  // Once the stop runs here, a connect waits for a server that does not
  // answer no longer than a statement of the stop (whole seconds).
  if (stop) _SQLSetConnectOption(dbc, SQL_LOGIN_TIMEOUT, StopLoginTimeoutS());
  const SQLRETURN r = ConnectNotingSocket(dbc, dsn);
  q->result = r;
  if (!Ok(r)) {
    DebugMsg("ConnectDatabase(): SQLConnect(%s, %s) = %d", dsn, DBUser, static_cast<int>(r));
    DisplayError(q, SQL_HANDLE_DBC, dbc, "ConnectDatabase()->SQLConnect() error:");
    _SQLDisconnect(dbc);
    _SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    if (q->lost) {
      q->lost = 2;  // tried: the next try waits for the pause
      q->retryTick = ts::TickCount();
    }
    if (StopsHere()) {
      // Not tried again during the stop.
      DbReach(q->dsn, false, q->error);
      StopWritingEnded(q->dsn, q->error);
    }
    return 0;
  }
  q->hdb = dbc;
  q->connSerial = NewConnSerial();
  q->lost = 0;
  DbReach(q->dsn, true, nullptr);
  SQLHANDLE st = SQL_NULL_HSTMT;
  // The connection's first questions to the server are calls of the stop too.
  InFlight flight(q, dbc);
  NoteServerId(dbc);

  if (!Ok(_SQLAllocHandle(SQL_HANDLE_STMT, dbc, &st))) return 1;
  q->hstmt = st;
  q->isSelect = 1;
  const std::string schema = Upper(DBUser);
  const bool oracle = KindIs(kSqlOracle);
  std::string list;
  if (Ok(_SQLTables(st, oracle ? schema.c_str() : nullptr, "TABLE"))) {
    char owner[129] = "";
    char table[129] = "";
    SQLLEN ownerLen = 0, tableLen = 0;
    if (Ok(_SQLBindCol(st, 2, SQL_C_CHAR, owner, sizeof owner, &ownerLen)) &&
        Ok(_SQLBindCol(st, 3, SQL_C_CHAR, table, sizeof table, &tableLen))) {
      while (Ok(_SQLFetch(st))) {
        if (!list.empty()) list += ',';
        if (oracle && ownerLen != SQL_NULL_DATA && owner[0]) list += std::string(owner) + ".";
        if (tableLen != SQL_NULL_DATA) list += table;
      }
    }
    _SQLFreeStmt(st, SQL_UNBIND);
    _SQLFreeStmt(st, SQL_CLOSE);
  }
  ExcptTxt[0] = 0;
  q->tables = Upper(list.c_str());
  return 1;
}

int DisConnectDatabase_odbc(_qodbc* q) {
  if (!q) return 0;
  if (q->lost) {
    DropBroken(q);
    return 1;
  }
  if (q->hstmt) {
    _SQLFreeStmt(Stmt(q), SQL_CLOSE);
    q->result = _SQLFreeHandle(SQL_HANDLE_STMT, Stmt(q));
    if (!Ok(q->result)) return Fail(q, 0, SQL_HANDLE_STMT, Stmt(q), "DisConnectDatabase() error:");
    q->hstmt = nullptr;
  }
  if (q->hdb) {
    q->result = Flown(q, Dbc(q), [&] { return _SQLDisconnect(Dbc(q)); });
    ForgetServerId(Dbc(q));
    if (!Ok(q->result)) return Fail(q, 0, SQL_HANDLE_DBC, Dbc(q), "DisConnectDatabase() error:");
    q->result = _SQLFreeHandle(SQL_HANDLE_DBC, Dbc(q));
    if (!Ok(q->result)) return Fail(q, 0, SQL_HANDLE_DBC, Dbc(q), "DisConnectDatabase() error:");
    q->hdb = nullptr;
  }
  return 1;
}

// The statement text as the server gets it: no closing ';', the dialect's
// delimited names.
const Kind* ServerText(std::string& sql) {
  while (!sql.empty() && (sql.back() == ' ' || sql.back() == ';' || sql.back() == '\t' || sql.back() == '\r' ||
                          sql.back() == '\n'))
    sql.pop_back();
  const Kind* k = gKind.load();
  if (k && k->code == kSqlMsSql) std::replace(sql.begin(), sql.end(), '"', '\x94');
  if (gFEnableDelimitedName && k)
    for (const char* word : k->words) SqlCheck(sql, word);
  return k;
}

int ExecuteODBC_odbc(_qodbc* q) {
  if (!q->hdb) return SetError(q, 0, "ExecuteODBC(): not connected");
  LimitAtStop(q);
  std::string& sql = q->sql;
  const Kind* k = ServerText(sql);

  q->rowCount = -1;
  q->colCount = 0;
  if (q->isSelect && q->hstmt) DropStmt(q);
  if (!q->hstmt) {
    if (!NewStmt(q, "ExecuteODBC() error:")) return 0;
  } else {
    _SQLCloseCursor(Stmt(q));  // no open cursor is no fault here
  }
  SQLHSTMT st = Stmt(q);
  SQLRETURN r;
  {
    InFlight flight(q, st);
    r = _SQLExecDirect(st, sql.c_str());
  }
  q->result = r;
  if (!Ok(r) && r != SQL_NO_DATA) return Fail(q, 0, SQL_HANDLE_STMT, st, sql.c_str());
  SQLLEN rows = 0;
  if (Ok(_SQLRowCount(st, &rows))) q->rowCount = static_cast<int32_t>(rows);
  ExcptTxt[0] = 0;
  if (sql.compare(0, 6, "SELECT") != 0) return 1;

  if (k && k->code == kSqlCache) q->rowCount = -1;
  SQLSMALLINT n = 0;
  q->result = _SQLNumResultCols(st, &n);
  if (!Ok(q->result)) return Fail(q, 0, SQL_HANDLE_STMT, st, "ExecuteODBC() error:");
  if (n > kMaxCols) return SetError(q, 0, "ExecuteODBC(): %d columns, at most %d", n, kMaxCols);
  for (SQLUSMALLINT i = 1; i <= n; ++i) {
    SQLCHAR name[129] = "";
    SQLSMALLINT nameLen = 0, type = 0, digits = 0, nullable = 0;
    SQLULEN size = 0;
    q->result = _SQLDescribeCol(st, i, name, sizeof name, &nameLen, &type, &size, &digits, &nullable);
    if (!Ok(q->result)) return Fail(q, 0, SQL_HANDLE_STMT, st, "ExecuteODBC() error:");
    if (type == SQL_FLOAT && k && (k->code == kSqlMsSql || k->code == kSqlPostgre)) type = SQL_DOUBLE;
    QodbcCol& c = q->cols[i - 1];
    c.type = type;
    c.size = static_cast<int32_t>(std::min<SQLULEN>(size, INT32_MAX));
    std::snprintf(c.name, sizeof c.name, "%.31s", reinterpret_cast<char*>(name));
  }
  q->colCount = n;
  return 1;
}

// The end of a statement run with bound parameters: its result kept, a
// failure told, else the rows it changed; 1 or Fail's 0.
static int Executed(_qodbc* q, SQLHSTMT st, SQLRETURN r) {
  q->result = r;
  if (!Ok(r) && r != SQL_NO_DATA) return Fail(q, 0, SQL_HANDLE_STMT, st, q->sql.c_str());
  SQLLEN rows = 0;
  if (Ok(_SQLRowCount(st, &rows))) q->rowCount = static_cast<int32_t>(rows);
  ExcptTxt[0] = 0;
  return 1;
}

int ExecuteBound_odbc(_qodbc* q, const double* vals, int n) {
  if (!q->hdb) return SetError(q, 0, "ExecuteBound(): not connected");
  LimitAtStop(q);
  ServerText(q->sql);
  q->rowCount = -1;
  q->colCount = 0;
  if (!NewStmt(q, "ExecuteBound() error:")) return 0;
  q->isSelect = 1;  // the next statement gets a handle of its own
  SQLHSTMT st = Stmt(q);
  q->result = Flown(q, st, [&] { return _SQLPrepare(st, q->sql.c_str()); });
  if (!Ok(q->result)) return Fail(q, 0, SQL_HANDLE_STMT, st, q->sql.c_str());
  std::vector<SQLLEN> ind(static_cast<size_t>(std::max(n, 0)));
  int result = 1;
  for (int i = 0; i < n && result; ++i) {
    ind[i] = std::isnan(vals[i]) ? SQL_NULL_DATA : 0;
    q->result = _SQLBindParameter(st, static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_DOUBLE,
                                  15, 0, const_cast<double*>(vals + i), 0, &ind[i]);
    if (!Ok(q->result)) result = Fail(q, 0, SQL_HANDLE_STMT, st, "ExecuteBound() error:");
  }
  if (result) {
    SQLRETURN r;
    {
      InFlight flight(q, st);
      r = _SQLExecute(st);
    }
    result = Executed(q, st, r);
  }
  // The parameters pointed at the caller's values and this frame's indicators.
  _SQLFreeStmt(st, SQL_RESET_PARAMS);
  return result;
}

int ExecuteValues_odbc(_qodbc* q, const TsValue* vals, int n) {
  if (!q->hdb) return SetError(q, 0, "ExecuteValues(): not connected");
  LimitAtStop(q);
  ServerText(q->sql);
  q->rowCount = -1;
  q->colCount = 0;
  if (!NewStmt(q, "ExecuteValues() error:")) return 0;
  q->isSelect = 1;  // the next statement gets a handle of its own
  SQLHSTMT st = Stmt(q);
  q->result = Flown(q, st, [&] { return _SQLPrepare(st, q->sql.c_str()); });
  if (!Ok(q->result)) return Fail(q, 0, SQL_HANDLE_STMT, st, q->sql.c_str());
  if (!MarkersAre(st, n)) return SetError(q, 0, "ExecuteValues(): one statement with %d parameters expected", n);
  const size_t count = static_cast<size_t>(std::max(n, 0));
  std::vector<SQLLEN> ind(count);
  std::vector<int64_t> ints(count);
  std::vector<double> reals(count);
  static char empty[1];
  int result = 1;
  for (int i = 0; i < n && result; ++i) {
    const TsValue& v = vals[i];
    const auto at = static_cast<SQLUSMALLINT>(i + 1);
    SQLPOINTER data = v.data ? const_cast<void*>(v.data) : empty;
    switch (v.kind) {
      case TsValue::kInt:
        ints[i] = v.i;
        q->result = _SQLBindParameter(st, at, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 19, 0, &ints[i], 0, &ind[i]);
        break;
      case TsValue::kReal:
        reals[i] = v.d;
        ind[i] = std::isnan(v.d) ? SQL_NULL_DATA : 0;
        q->result = _SQLBindParameter(st, at, SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_DOUBLE, 15, 0, &reals[i], 0, &ind[i]);
        break;
      case TsValue::kText:
        ind[i] = static_cast<SQLLEN>(v.len);
        q->result = _SQLBindParameter(st, at, SQL_PARAM_INPUT, SQL_C_CHAR, v.len > 255 ? SQL_LONGVARCHAR : SQL_VARCHAR,
                                      std::max<SQLULEN>(v.len, 1), 0, data, static_cast<SQLLEN>(v.len), &ind[i]);
        break;
      case TsValue::kBlob:
        // Sent at execution, as File2DB sends its BLOB.
        ind[i] = SQL_LEN_DATA_AT_EXEC(static_cast<SQLLEN>(v.len));
        q->result = _SQLBindParameter(st, at, SQL_PARAM_INPUT, SQL_C_BINARY,
                                      KindIs(kSqlPostgre) ? SQL_VARBINARY : SQL_LONGVARBINARY,
                                      std::max<SQLULEN>(v.len, 1), 0, reinterpret_cast<SQLPOINTER>(uintptr_t{at}), 0,
                                      &ind[i]);
        break;
      default:
        ind[i] = SQL_NULL_DATA;
        q->result = _SQLBindParameter(st, at, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 1, 0, empty, 0, &ind[i]);
        break;
    }
    if (!Ok(q->result)) result = Fail(q, 0, SQL_HANDLE_STMT, st, "ExecuteValues() error:");
  }
  if (result) {
    SQLRETURN r;
    {
      InFlight flight(q, st);
      r = _SQLExecute(st);
      while (r == SQL_NEED_DATA) {
        SQLPOINTER token = nullptr;
        r = _SQLParamData(st, &token);
        if (r != SQL_NEED_DATA) break;
        const auto k = reinterpret_cast<uintptr_t>(token);
        if (k < 1 || k > count || vals[k - 1].kind != TsValue::kBlob) {
          r = SQL_ERROR;
          break;
        }
        const TsValue& v = vals[k - 1];
        const SQLRETURN put = _SQLPutData(st, v.len && v.data ? const_cast<void*>(v.data) : empty, v.len);
        if (!Ok(put)) {
          r = put;
          break;
        }
      }
    }
    result = Executed(q, st, r);
  }
  // The parameters pointed at the caller's values and this frame's indicators.
  _SQLFreeStmt(st, SQL_RESET_PARAMS);
  return result;
}

int MakeSelectWithLimit_odbc(char* sql, size_t size, int n) {
  if (!sql) return 0;
  const size_t len = std::strlen(sql);
  char ins[48];
  auto insert = [&](size_t at, int k) {
    if (len + k + 1 > size) return 0;
    std::memmove(sql + at + k, sql + at, len - at + 1);
    std::memcpy(sql + at, ins, k);
    return 1;
  };
  if (std::strcmp(SQLtypeVal, "MSSQL") == 0) {
    for (size_t i = 0; i + 6 < len; ++i)
      if (strncasecmp(sql + i, "SELECT", 6) == 0) return insert(i + 6, std::snprintf(ins, sizeof ins, " TOP(%d)", n));
    return 0;
  }
  if (std::strcmp(SQLtypeVal, "ORACLE") == 0) {
    for (size_t i = 0; i + 6 < len; ++i)
      if (strncasecmp(sql + i, "WHERE", 5) == 0)
        return insert(i + 5, std::snprintf(ins, sizeof ins, " ROWNUM<=%d AND", n));
    return insert(len, std::snprintf(ins, sizeof ins, " WHERE ROWNUM<=%d", n));
  }
  return insert(len, std::snprintf(ins, sizeof ins, " LIMIT %d", n));
}

int LcGetData_odbc(_qodbc* q, int col, void* buf, int size) {
  if (!q->hstmt || col < 1 || col > q->colCount || !buf || size < 0) {
    q->result = -1;
    return 0;
  }
  const SQLSMALLINT ctype = PumpCType(q->cols[col - 1].type);
  SQLLEN ind = 0;
  const SQLRETURN r = _SQLGetData(Stmt(q), static_cast<SQLUSMALLINT>(col), ctype, buf, size, &ind);
  q->result = r;
  if (r == SQL_INVALID_HANDLE) return -static_cast<int>(ind);
  if (r == SQL_ERROR) return Fail(q, 0, SQL_HANDLE_STMT, Stmt(q), "LcGetData() error:");
  if (r == SQL_NO_DATA || ind == SQL_NULL_DATA) return 0;
  // Only data that did not fit is "too long": a fixed-size value of exactly
  // the buffer's size is whole.
  const bool text = ctype == SQL_C_CHAR;
  const bool cut = r == SQL_SUCCESS_WITH_INFO && (ind == SQL_NO_TOTAL || (text ? ind >= size : ind > size)) &&
                   (text || ctype == SQL_C_BINARY);
  if (cut) return -static_cast<int>(std::min<SQLLEN>((ind == SQL_NO_TOTAL ? size : ind) + size, INT32_MAX));
  return static_cast<int>(std::min<SQLLEN>(ind, INT32_MAX));
}

int PumpODBC_odbc(_qodbc* q) {
  SQLHSTMT st = Stmt(q);
  if (!st || q->colCount <= 0) {
    q->pumpState = kPumpDone;
    return 0;
  }
  for (;;) {
    SQLRETURN r = Flown(q, st, [&] { return _SQLFetch(st); });
    if (r == SQL_NO_DATA) {
      q->pumpState = kPumpDone;
      return 0;
    }
    if (!Ok(r)) {
      q->result = r;
      return Fail(q, -1, SQL_HANDLE_STMT, st, "PumpODBC() error:");
    }
    uint64_t off = uint64_t{q->readPos} + q->szData;  // where the row goes
    for (int col = 1; col <= q->colCount; ++col) {
      const SQLSMALLINT ctype = PumpCType(q->cols[col - 1].type);
      const bool text = ctype == SQL_C_CHAR;
      uint64_t len = 0;
      bool null = false;
      for (;;) {
        if (!PumpRoom(q, off + 3 + len, kPumpRoom)) return -1;
        const SQLLEN offered = static_cast<SQLLEN>(q->capacity - (off + 3 + len));
        SQLLEN ind = 0;
        r = _SQLGetData(st, static_cast<SQLUSMALLINT>(col), ctype, q->data + off + 3 + len, offered, &ind);
        if (r == SQL_NO_DATA) {
          // No data at the first piece: the value tells nothing more, as before.
          null = len == 0;
          break;
        }
        if (!Ok(r)) {
          q->result = r;
          return Fail(q, -1, SQL_HANDLE_STMT, st, "PumpODBC() error:");
        }
        if (ind == SQL_NULL_DATA) {
          null = true;
          break;
        }
        if (ind != SQL_NO_TOTAL && ind >= 0 && ind < offered) {
          len += static_cast<uint64_t>(ind);
          break;
        }
        // A full piece: a text piece ends with its terminator, which the
        // next piece overwrites.
        len += static_cast<uint64_t>(offered - (text ? 1 : 0));
        if (len >= kPumpMaxLen) return TooLong(q, len);
      }
      uint8_t* p = q->data + off;
      if (ctype != SQL_C_BINARY)
        while (len > 1 && p[3 + len - 1] == 0) --len;
      if (len >= kPumpMaxLen) return TooLong(q, len);
      // An empty text or BLOB stays apart from no value (SQL_NULL_DATA).
      const int head = len || null ? PumpLenSize(static_cast<uint32_t>(len)) : PumpPutEmpty(p);
      if (head != 3 && len) std::memmove(p + head, p + 3, len);
      if (len || null) PumpPutLen(p, static_cast<uint32_t>(len));
      off += head + len;
    }
    q->szData = static_cast<uint32_t>(off - q->readPos);
    ++q->pumped;
    q->pumpState = kPumpMore;
    if (q->szData > kPumpPortion) return 0;
  }
}

namespace {

// Column descriptions of `name` as the catalogue spells it: -1 failure.
int ReadColumns(_qodbc* q, const char* name, TsColInfo* out, int max) {
  SQLHSTMT st = Stmt(q);
  q->result = Flown(q, st, [&] { return _SQLColumns(st, name); });
  if (!Ok(q->result)) return Fail(q, -1, SQL_HANDLE_STMT, st, "GetTableInfo() error:");
  char f[5][129] = {};
  SQLLEN ind[5] = {};
  const SQLUSMALLINT cols[5] = {1, 2, 3, 4, 6};
  for (int i = 0; i < 5; ++i)
    if (!Ok(_SQLBindCol(st, cols[i], SQL_C_CHAR, f[i], sizeof f[i], &ind[i]))) {
      _SQLFreeStmt(st, SQL_UNBIND);
      return Fail(q, -1, SQL_HANDLE_STMT, st, "GetTableInfo() error:");
    }
  int n = 0;
  for (;;) {
    for (auto& field : f) field[0] = 0;
    const SQLRETURN r = Flown(q, st, [&] { return _SQLFetch(st); });
    if (r == SQL_NO_DATA) break;
    if (!Ok(r)) {
      q->result = r;
      n = Fail(q, -1, SQL_HANDLE_STMT, st, "GetTableInfo() error:");
      break;
    }
    // The name is a search pattern ('_' matches any character): only the
    // table itself counts.
    if (ind[2] == SQL_NULL_DATA || strcasecmp(f[2], name) != 0 || n >= max) continue;
    TsColInfo& c = out[n++];
    std::snprintf(c.table, sizeof c.table, "%.31s", f[2]);
    std::snprintf(c.column, sizeof c.column, "%.31s", ind[3] == SQL_NULL_DATA ? "" : f[3]);
    std::snprintf(c.type, sizeof c.type, "%.31s", ind[4] == SQL_NULL_DATA ? "" : f[4]);
  }
  _SQLFreeStmt(st, SQL_UNBIND);
  _SQLFreeStmt(st, SQL_CLOSE);
  return n;
}

}  // namespace

int GetTableInfo_odbc(_qodbc* q, const char* table, TsColInfo* out, int max) {
  if (!q->hdb || !table || !out || max < 1) return 0;
  const std::string upper = Upper(table);
  if (!NewStmt(q, "GetTableInfo() error:")) return 0;
  q->isSelect = 1;
  int n = ReadColumns(q, upper.c_str(), out, max);
  // Servers that fold unquoted names to lower case keep the table so.
  if (n == 0) n = ReadColumns(q, Lower(upper).c_str(), out, max);
  return n < 0 ? 0 : n;
}

namespace {

// Binds `m` as parameter `at` (sent at execution), runs the prepared
// statement and sends the data: the call's result.
SQLRETURN ExecuteWithBlob(SQLHSTMT st, SQLUSMALLINT at, const mem* m) {
  const SQLLEN len = MemLen(m);
  SQLLEN ind = SQL_LEN_DATA_AT_EXEC(len);
  const SQLSMALLINT type = KindIs(kSqlPostgre) ? SQL_VARBINARY : SQL_LONGVARBINARY;
  SQLRETURN r = _SQLBindParameter(st, at, SQL_PARAM_INPUT, SQL_C_BINARY, type, std::max<SQLULEN>(len, 1), 0,
                                  reinterpret_cast<SQLPOINTER>(1), 0, &ind);
  if (!Ok(r)) return r;
  static char empty[1];
  r = _SQLExecute(st);
  while (r == SQL_NEED_DATA) {
    SQLPOINTER token = nullptr;
    r = _SQLParamData(st, &token);
    if (r != SQL_NEED_DATA) break;
    const SQLRETURN put = _SQLPutData(st, len ? MemPtr(m) : empty, len);
    if (!Ok(put)) {
      r = put;
      break;
    }
  }
  return r;
}

}  // namespace

int File2DB_odbc(_qodbc* q, const char* sql, mem* m) {
  if (!q->hdb) return SetError(q, -1, "File2DB(): not connected");
  if (!sql || !m) return SetError(q, -1, "File2DB(): no statement or data");
  LimitAtStop(q);
  if (!NewStmt(q, "File2DB() error:")) return -1;
  q->isSelect = 1;  // the next statement gets a handle of its own
  SQLHSTMT st = Stmt(q);
  std::string text = sql;
  Sql2Upper(text);
  q->result = Flown(q, st, [&] { return _SQLPrepare(st, text.c_str()); });
  if (!Ok(q->result)) return Fail(q, -1, SQL_HANDLE_STMT, st, "File2DB() error:");
  if (!MarkersAre(st, 1)) {
    q->result = -1;
    return SetError(q, -1, "File2DB(): Неправильный формат SQL");
  }
  SQLRETURN r;
  {
    InFlight flight(q, st);
    r = ExecuteWithBlob(st, 1, m);
  }
  q->result = r;
  int result = 0;
  if (!Ok(r) && r != SQL_NO_DATA) result = Fail(q, -1, SQL_HANDLE_STMT, st, "File2DB() error:");
  // The parameter pointed at this frame's indicator.
  _SQLFreeStmt(st, SQL_RESET_PARAMS);
  return result;
}

int OdbcBeginTran(_qodbc* q) {
  if (!q) return 0;
  if (!q->hdb) return SetError(q, 0, "OdbcBeginTran(): not connected");
  // Some drivers tell the server at once.
  q->result = Flown(q, Dbc(q), [&] { return _SQLSetConnectOption(Dbc(q), SQL_AUTOCOMMIT, SQL_AUTOCOMMIT_OFF); });
  if (!Ok(q->result)) return Fail(q, 0, SQL_HANDLE_DBC, Dbc(q), "OdbcBeginTran() error:");
  return 1;
}

int OdbcEndTran(_qodbc* q, bool commit) {
  if (!q) return 0;
  if (!q->hdb) return SetError(q, 0, "OdbcEndTran(): not connected");
  SQLRETURN r;
  {
    // Keyed by the connection: a transaction's end has no statement.
    InFlight flight(q, static_cast<SQLHSTMT>(Dbc(q)));
    r = _SQLEndTran(SQL_HANDLE_DBC, Dbc(q), commit ? SQL_COMMIT : SQL_ROLLBACK);
  }
  int done = commit && Ok(r) ? 1 : 0;
  if (!Ok(r)) Fail(q, 0, SQL_HANDLE_DBC, Dbc(q), "OdbcEndTran() error:");
  // A connection left without auto-commit would hold every later statement
  // in a transaction nobody ends.
  const SQLRETURN on =
      Flown(q, Dbc(q), [&] { return _SQLSetConnectOption(Dbc(q), SQL_AUTOCOMMIT, SQL_AUTOCOMMIT_ON); });
  if (!Ok(on)) {
    if (Ok(r)) Fail(q, 0, SQL_HANDLE_DBC, Dbc(q), "OdbcEndTran() error:");
    done = 0;
  }
  q->result = Ok(r) ? on : r;
  return done;
}

void* OdbcPrepare(_qodbc* q, const char* sql) {
  if (!q) return nullptr;
  if (!q->hdb) {
    SetError(q, 0, "OdbcPrepare(): not connected");
    return nullptr;
  }
  SQLHANDLE st = SQL_NULL_HSTMT;
  q->result = _SQLAllocHandle(SQL_HANDLE_STMT, Dbc(q), &st);
  if (!Ok(q->result)) {
    Fail(q, 0, SQL_HANDLE_DBC, Dbc(q), "OdbcPrepare() error:");
    return nullptr;
  }
  std::string text = sql;
  Sql2Upper(text);
  q->result = Flown(q, st, [&] { return _SQLPrepare(st, text.c_str()); });
  if (!Ok(q->result)) {
    Fail(q, 0, SQL_HANDLE_STMT, st, "OdbcPrepare() error:");
    _SQLFreeHandle(SQL_HANDLE_STMT, st);
    return nullptr;
  }
  return st;
}

int OdbcRunPrepared(_qodbc* q, void* stmt, const mem* blob, const int32_t* ints, int n) {
  SQLHSTMT st = static_cast<SQLHSTMT>(stmt);
  if (!q) return -1;
  if (!st) return SetError(q, -1, "OdbcRunPrepared(): no statement");
  LimitAtStop(q);
  const int first = blob ? 2 : 1;
  std::vector<SQLINTEGER> values(ints, ints + n);
  std::vector<SQLLEN> inds(static_cast<size_t>(n), 0);
  SQLRETURN r = SQL_SUCCESS;
  for (int i = 0; i < n && Ok(r); ++i)
    r = _SQLBindParameter(st, static_cast<SQLUSMALLINT>(first + i), SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0,
                          &values[static_cast<size_t>(i)], 0, &inds[static_cast<size_t>(i)]);
  if (Ok(r)) {
    InFlight flight(q, st);
    r = blob ? ExecuteWithBlob(st, 1, blob) : _SQLExecute(st);
  }
  q->result = r;
  const int result = Ok(r) || r == SQL_NO_DATA ? 0 : Fail(q, -1, SQL_HANDLE_STMT, st, "OdbcRunPrepared() error:");
  // The parameters pointed at this frame.
  _SQLFreeStmt(st, SQL_CLOSE);
  _SQLFreeStmt(st, SQL_RESET_PARAMS);
  return result;
}

void OdbcFreePrepared(void* stmt) {
  if (stmt) _SQLFreeHandle(SQL_HANDLE_STMT, static_cast<SQLHSTMT>(stmt));
}

int DB2File_odbc(_qodbc* q, const char* sql, mem* m, int col) {
  MemReset(m);
  q->result = 0;
  if (sql && sql != kDB2FileCurrentRow) {
    q->sql = sql;
    Sql2Upper(q->sql);
    if (!ExecuteODBC_odbc(q)) return q->result < 0 ? q->result : -1;
  }
  SQLHSTMT st = Stmt(q);
  if (!st) return SetError(q, -1, "DB2File(): no statement");
  if (sql != kDB2FileCurrentRow) {
    const SQLRETURN r = Flown(q, st, [&] { return _SQLFetch(st); });
    if (r == SQL_NO_DATA) {
      q->result = 0;
      return -1;
    }
    q->result = r;
    if (r == SQL_ERROR) return Fail(q, r, SQL_HANDLE_STMT, st, "DB2File() error:");
    if (!Ok(r)) return SetError(q, -1, "DB2File(): BLOB absent?");
    q->result = 0;
  }
  if (col < 1 || col > q->colCount) return SetError(q, -1, "DB2File(): invalid column %d", col);
  for (;;) {
    if (m->capacity - m->used <= 100) {
      const uint64_t cap = uint64_t{m->capacity} * 2 + 1000;
      if (cap > UINT32_MAX || !MemRealloc(m, static_cast<uint32_t>(cap)))
        return SetError(q, -1, "DB2File(): memory allocation error");
    }
    const SQLLEN offered = m->capacity - m->used;
    SQLLEN ind = 0;
    const SQLRETURN r = Flown(q, st, [&] {
      return _SQLGetData(st, static_cast<SQLUSMALLINT>(col), SQL_C_BINARY, MemPtr(m) + m->used, offered, &ind);
    });
    if (r == SQL_NO_DATA) return 0;
    if (!Ok(r)) {
      q->result = r;
      Fail(q, 0, SQL_HANDLE_STMT, st, "DB2File() error:");
      std::fprintf(stderr, "%s\n", q->error);
      return r < 0 ? r : -1;
    }
    if (ind == SQL_NULL_DATA) return 0;
    if (ind != SQL_NO_TOTAL && ind >= 0 && ind < offered) {
      m->used += static_cast<uint32_t>(ind);
      continue;
    }
    m->used += static_cast<uint32_t>(offered);
  }
}

const TsEngine& OdbcEngine() {
  static const TsEngine table = {
      InitSQLEnvironment_odbc, ConnectDatabase_odbc, ODBC_Flush_odbc, DisConnectDatabase_odbc,
      CheckDrivers_odbc,       CheckDSN_odbc,        GetLastID_odbc,  ExecuteODBC_odbc,
      MakeSelectWithLimit_odbc, LcGetData_odbc,      PumpODBC_odbc,   GetTableInfo_odbc,
      File2DB_odbc,            DB2File_odbc,         CheckDB_odbc,    ExecuteBound_odbc,
      ExecuteValues_odbc,
  };
  return table;
}
