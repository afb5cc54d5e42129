// The SQLite back-end of the engine table: each database is a file in the
// data path, each query block owns one connection and at most one prepared
// statement.
#pragma once

#include <cstddef>

#include "db/TsEngine.h"

struct sqlite3;
struct sqlite3_stmt;

// Oldest SQLite library the back-end runs on.
constexpr int kSqliteMinVersion = 3008001;
// Busy time-out of a connection, in milliseconds, unless the engine options
// set busy_timeout. A stop of the installation ends the wait.
constexpr int kSqliteBusyMs = 180000;

// What the write-ahead log keeps of its file once its pages are in the
// database (journal_size_limit, unless the engine options set it), in bytes.
constexpr long long kSqliteWalLimit = 16LL << 20;
// A checkpoint held back this long by a read (ms) is said in the log.
constexpr unsigned kSqliteWalHeldMs = 60000;

int InitSQLEnvironment_sqlite(_qodbc* q);
int ConnectDatabase_sqlite(_qodbc* q, const char* dsn);
int ODBC_Flush_sqlite(_qodbc* q);
int DisConnectDatabase_sqlite(_qodbc* q);
int CheckDrivers_sqlite(const char* kind, char* msg, size_t msgSize);
int CheckDSN_sqlite(const char* dsn, const char* kind);
int GetLastID_sqlite(_qodbc* q);
int ExecuteODBC_sqlite(_qodbc* q);
int MakeSelectWithLimit_sqlite(char* sql, size_t size, int n);
int LcGetData_sqlite(_qodbc* q, int col, void* buf, int size);
int PumpODBC_sqlite(_qodbc* q);
int GetTableInfo_sqlite(_qodbc* q, const char* table, TsColInfo* out, int max);
int File2DB_sqlite(_qodbc* q, const char* sql, mem* m);
int DB2File_sqlite(_qodbc* q, const char* sql, mem* m, int col);
int CheckDB_sqlite(const char* kind, const char* dsn);
int ExecuteBound_sqlite(_qodbc* q, const double* vals, int n);
int ExecuteValues_sqlite(_qodbc* q, const TsValue* vals, int n);

// After a failed call on the block's connection: when its file was moved
// away or deleted behind it (the path names another file, or none), the
// database is out of reach, not damaged: the block is marked lost (the
// loss logged once), and its next use closes the connection and opens the
// path again, after the pause between tries.
void SqliteNoteMoved(_qodbc* q);
// The message of the connection's last error; a commit refused because the
// file left its path says so.
const char* SqliteErrMsg(sqlite3* db);

// Steps a statement, repeating on BUSY and LOCKED (50 times, 50 ms apart).
int SQLiteStep(sqlite3_stmt* stmt);
// ODBC SQL type code of a result column.
int SqliteTypes(sqlite3_stmt* stmt, int col);
// Whether a library version number is one the back-end runs on.
bool SqliteVersionOk(int version);
