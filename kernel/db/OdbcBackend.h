// The ODBC back-end of the engine table: every database kind but SQLite,
// reached through the ODBC driver manager (unixODBC) and its installer
// library. It finds the installed driver of the configured kind, keeps a
// system data source named after each database, and bends SQL text to the
// kind's dialect.
#pragma once

#include <odbcinst.h>
#include <sql.h>
#include <sqlext.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "db/TsEngine.h"

// ---- engine operations ----

int InitSQLEnvironment_odbc(_qodbc* q);
int ConnectDatabase_odbc(_qodbc* q, const char* dsn);
int ODBC_Flush_odbc(_qodbc* q);
int DisConnectDatabase_odbc(_qodbc* q);
int CheckDrivers_odbc(const char* kind, char* msg, size_t msgSize);
int CheckDSN_odbc(const char* dsn, const char* kind);
int GetLastID_odbc(_qodbc* q);
int ExecuteODBC_odbc(_qodbc* q);
int ExecuteBound_odbc(_qodbc* q, const double* vals, int n);
int MakeSelectWithLimit_odbc(char* sql, size_t size, int n);
int LcGetData_odbc(_qodbc* q, int col, void* buf, int size);
int PumpODBC_odbc(_qodbc* q);
int GetTableInfo_odbc(_qodbc* q, const char* table, TsColInfo* out, int max);
int ExecuteValues_odbc(_qodbc* q, const TsValue* vals, int n);
int File2DB_odbc(_qodbc* q, const char* sql, mem* m);
int DB2File_odbc(_qodbc* q, const char* sql, mem* m, int col);
int CheckDB_odbc(const char* kind, const char* dsn);

// ---- batched writes: one transaction, statements prepared once ----

// Ends auto-commit on the block's connection: what follows is one
// transaction until OdbcEndTran. 1 done, 0 refused (error text in the block).
int OdbcBeginTran(_qodbc* q);
// Commits (`commit`) or rolls back that transaction and turns auto-commit on
// again: 1 committed, 0 otherwise (error text in the block).
int OdbcEndTran(_qodbc* q, bool commit);
// A statement of the block's connection prepared once for many runs (the
// text in the kind's dialect); nullptr when the driver refuses it.
void* OdbcPrepare(_qodbc* q, const char* sql);
// Runs a prepared statement with `blob` as its first parameter when it is
// given, then `n` integer ones: 0 done, -1 failed (error text in the block).
int OdbcRunPrepared(_qodbc* q, void* stmt, const mem* blob, const int32_t* ints, int n);
// Lets go of a prepared statement (its connection still open).
void OdbcFreePrepared(void* stmt);

// ---- the kind found by the driver check (process-wide) ----

// Description of the accepted driver; empty after a failed check.
extern char DriverName[256];
// Extension of the kind's database file ("???" when it has none).
extern char DBFileExt[4];
// Dialect flags: INSERT sent as REPLACE, multi-row INSERT, quoted reserved words.
extern int gFEnableREPLACE;
extern int gFEnableMultiINSERT;
extern int gFEnableDelimitedName;

// Kind codes of TypeSQL.
enum : int {
  kSqlAccess = 0x100,
  kSqlInterbase = 0x200,
  kSqlExcel = 0x300,
  kSqlMySql = 0x400,
  kSqlInformix = 0x500,
  kSqlOracle = 0x600,
  kSqlCache = 0x700,
  kSqlMsSql = 0x800,
  kSqlZel = 0xA00,
  kSqlParadox = 0xD00,
  kSqlFirebird = 0xF00,
  kSqlPostgre = 0x1000,
};

// Whether an installed driver (its description upper-cased) serves `kind`.
bool KindDriverMatches(const char* kind, const char* upperDescription);
// Reserved words the kind quotes when delimited names are on.
const std::vector<const char*>& KindQuotedWords(const char* kind);

// ---- dialect ----

// Quotes every whole-word occurrence of `word` outside string literals;
// returns how many were quoted.
int SqlCheck(std::string& sql, const char* word);

// The attribute text a new data source of `kind` is described with (pairs
// separated by ';' or NUL, as the kind's installer expects them).
std::string DsnAttributes(const char* kind, const char* dsn, const char* file);
// The pairs of an attribute text that go into the data source: the name
// itself and every user name and password are left out.
std::vector<std::pair<std::string, std::string>> DsnEntries(const std::string& attributes);
// The data source's database file: data path, name and the kind's extension.
std::string DsnFile(const char* dsn);

// Fills the block's error text after a failed call: `prefix`, then the
// handle's diagnostic records (the text stays below 1024 characters). A
// failure that broke the block's connection (a state of class 08, or the
// driver says the connection is dead) marks the block lost: its next use
// makes a new connection.
void DisplayError(_qodbc* q, SQLSMALLINT handleType, SQLHANDLE handle, const char* prefix);

// Forgets the driver check and the checked data sources of this process (tests).
void OdbcBackendReset();

// ---- the calls the back-end makes ----

// Every driver-manager and installer call goes through this table, inside
// a guard that turns an exception into SQL_ERROR (or FALSE) with the text
// "Exeption in <name>". Tests may replace single entries.
struct OdbcApi {
  SQLRETURN (*SetEnvAttr)(SQLHENV, SQLINTEGER, SQLPOINTER, SQLINTEGER);
  SQLRETURN (*AllocHandle)(SQLSMALLINT, SQLHANDLE, SQLHANDLE*);
  SQLRETURN (*FreeStmt)(SQLHSTMT, SQLUSMALLINT);
  SQLRETURN (*FreeHandle)(SQLSMALLINT, SQLHANDLE);
  SQLRETURN (*Disconnect)(SQLHDBC);
  SQLRETURN (*Drivers)(SQLHENV, SQLUSMALLINT, SQLCHAR*, SQLSMALLINT, SQLSMALLINT*, SQLCHAR*, SQLSMALLINT,
                       SQLSMALLINT*);
  BOOL (*ConfigDataSource)(HWND, WORD, LPCSTR, LPCSTR);
  SQLRETURN (*InstallerError)(WORD, DWORD*, LPSTR, WORD, WORD*);
  SQLRETURN (*SetConnectOption)(SQLHDBC, SQLUSMALLINT, SQLULEN);
  SQLRETURN (*Connect)(SQLHDBC, SQLCHAR*, SQLSMALLINT, SQLCHAR*, SQLSMALLINT, SQLCHAR*, SQLSMALLINT);
  SQLRETURN (*Tables)(SQLHSTMT, SQLCHAR*, SQLSMALLINT, SQLCHAR*, SQLSMALLINT, SQLCHAR*, SQLSMALLINT, SQLCHAR*,
                      SQLSMALLINT);
  SQLRETURN (*BindCol)(SQLHSTMT, SQLUSMALLINT, SQLSMALLINT, SQLPOINTER, SQLLEN, SQLLEN*);
  SQLRETURN (*Fetch)(SQLHSTMT);
  SQLRETURN (*CloseCursor)(SQLHSTMT);
  SQLRETURN (*ExecDirect)(SQLHSTMT, SQLCHAR*, SQLINTEGER);
  SQLRETURN (*RowCount)(SQLHSTMT, SQLLEN*);
  SQLRETURN (*NumResultCols)(SQLHSTMT, SQLSMALLINT*);
  SQLRETURN (*DescribeCol)(SQLHSTMT, SQLUSMALLINT, SQLCHAR*, SQLSMALLINT, SQLSMALLINT*, SQLSMALLINT*, SQLULEN*,
                           SQLSMALLINT*, SQLSMALLINT*);
  SQLRETURN (*GetData)(SQLHSTMT, SQLUSMALLINT, SQLSMALLINT, SQLPOINTER, SQLLEN, SQLLEN*);
  SQLRETURN (*Columns)(SQLHSTMT, SQLCHAR*, SQLSMALLINT, SQLCHAR*, SQLSMALLINT, SQLCHAR*, SQLSMALLINT, SQLCHAR*,
                       SQLSMALLINT);
  SQLRETURN (*Prepare)(SQLHSTMT, SQLCHAR*, SQLINTEGER);
  SQLRETURN (*BindParameter)(SQLHSTMT, SQLUSMALLINT, SQLSMALLINT, SQLSMALLINT, SQLSMALLINT, SQLULEN, SQLSMALLINT,
                             SQLPOINTER, SQLLEN, SQLLEN*);
  SQLRETURN (*Execute)(SQLHSTMT);
  SQLRETURN (*ParamData)(SQLHSTMT, SQLPOINTER*);
  SQLRETURN (*PutData)(SQLHSTMT, SQLPOINTER, SQLLEN);
  SQLRETURN (*GetDiagRec)(SQLSMALLINT, SQLHANDLE, SQLSMALLINT, SQLCHAR*, SQLINTEGER*, SQLCHAR*, SQLSMALLINT,
                          SQLSMALLINT*);
  // System data sources are read and kept with the installer's profile
  // calls: the drivers of this platform come without a set-up routine, and
  // the driver manager's own reading of odbc.ini lags behind changes.
  int (*GetPrivateProfileString)(LPCSTR, LPCSTR, LPCSTR, LPSTR, int, LPCSTR);
  BOOL (*SetConfigMode)(UWORD);
  BOOL (*WriteDSNToIni)(LPCSTR, LPCSTR);
  BOOL (*WritePrivateProfileString)(LPCSTR, LPCSTR, LPCSTR, LPCSTR);
  BOOL (*RemoveDSNFromIni)(LPCSTR);
  SQLRETURN (*EndTran)(SQLSMALLINT, SQLHANDLE, SQLSMALLINT);
  SQLRETURN (*GetConnectAttr)(SQLHDBC, SQLINTEGER, SQLPOINTER, SQLINTEGER, SQLINTEGER*);
  // From another thread: ends a statement that runs (a stop ends its wait).
  SQLRETURN (*Cancel)(SQLHSTMT);
  // The markers of a prepared statement (none: not counted).
  SQLRETURN (*NumParams)(SQLHSTMT, SQLSMALLINT*);
};
OdbcApi& OdbcCalls();
// The driver manager's own functions.
const OdbcApi& DefaultOdbcCalls();
