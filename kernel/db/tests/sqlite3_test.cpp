// SQLite back-end and engine selection, against real database files.
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "Clock.h"
#include "tests/DbFixture.h"
#include "base/Portable.h"
#include "base/Settings.h"
#include "base/Tesmora.h"
#include "db/SQLite3.h"
#include "main/MainTred.h"
#include "base/mem.h"
#include "FreshProcess.h"
#include "TestKit.h"

namespace {

TEST(EngineSelect, BindsBackendAndDialectWords) {
  struct Case {
    const char* type;
    bool sqlite;
    const char *blob, *r8;
  } cases[] = {
      {"SQLITE", true, "BLOB", "NUMERIC"},
      {"sqlite", true, "BLOB", "NUMERIC"},
      {"MYSQL", false, "image", "double precision"},
      {"NOSUCH", false, "image", "double precision"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(TsEngineInit(c.type), 1);
    EXPECT_EQ(Engine.ConnectDatabase == &ConnectDatabase_sqlite, c.sqlite);
    EXPECT_STREQ(IDtype, "integer");
    EXPECT_STREQ(BLOBtype, c.blob);
    EXPECT_STREQ(R8type, c.r8);
    EXPECT_NE(Engine.CheckDB, nullptr);
  }
}

TEST(EngineSelect, DriverChecksCompareTheKindExactly) {
  // An open through the ODBC back-end makes its process-wide environment
  // before any ODBC test has pointed the driver manager at its own folder.
  if (!tk::InFreshProcess()) return;
  char msg[256] = "";
  TsEngineInit("sqlite");
  EXPECT_EQ(Engine.CheckDrivers("sqlite", msg, sizeof msg), 0);
  EXPECT_STREQ(msg, "Ядро Tesmora.dll предназначено для SQLITE (в Tesmora.ini указано sqlite)");
  EXPECT_EQ(Engine.CheckDrivers("SQLITE", nullptr, 0), 1);
  EXPECT_EQ(TypeSQL, 0xC00);

  TsEngineInit("NOSUCH");
  EXPECT_EQ(Engine.CheckDrivers("NOSUCH", msg, sizeof msg), 0);
  EXPECT_STREQ(msg, "NOSUCH ODBC driver is absent or not supported!");
  int err = 0;
  EXPECT_EQ(ODBC_Open("Tesmora", &err), nullptr);
  EXPECT_EQ(err, kOpenLocalFailed);
}

TEST(EngineSelect, LibraryVersionIsAMinimum) {
  EXPECT_FALSE(SqliteVersionOk(3008000));
  EXPECT_TRUE(SqliteVersionOk(3008001));
  EXPECT_TRUE(SqliteVersionOk(3040001));
  TsEngineInit("SQLITE");
  EXPECT_EQ(CheckDB_sqlite("SQLITE", "TESMORA"), 1);
}

using SqliteBackend = DbTest;

// Another connection that holds the file with a lock that keeps every other
// connection out, readers too, until it is closed; nullptr when it could not.
sqlite3* HoldExclusive(const std::string& file) {
  sqlite3* other = nullptr;
  if (sqlite3_open_v2(file.c_str(), &other, SQLITE_OPEN_READWRITE | SQLITE_OPEN_PRIVATECACHE, nullptr) != SQLITE_OK ||
      sqlite3_exec(other, "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; INSERT INTO T VALUES(8)", nullptr, nullptr,
                   nullptr) != SQLITE_OK) {
    sqlite3_close(other);
    return nullptr;
  }
  return other;
}

TEST_F(SqliteBackend, ConnectOpensTheUpperCasedFileOnce) {
  _qodbc* q = Open("tesmoraCNF");
  ASSERT_TRUE(q);
  EXPECT_STREQ(q->dsn, "TESMORACNF");
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/TESMORACNF"));
  void* db = q->hdb;
  EXPECT_EQ(ConnectDatabase_sqlite(q, "Other"), 1);
  EXPECT_EQ(q->hdb, db);
  EXPECT_STREQ(q->dsn, "TESMORACNF");
  EXPECT_EQ(ODBC_Flush(q), 1);  // nothing open
  EXPECT_EQ(ODBC_Flush(nullptr), 0);
}

TEST_F(SqliteBackend, ConnectRefusesNamesThatAreNoPlainFileName) {
  for (const char* dsn : {"", "../escape", "a/b", "a\\b", ".hidden", "A23456789012345678901234567890123"}) {
    SCOPED_TRACE(dsn);
    int err = 0;
    EXPECT_EQ(ODBC_Open(dsn, &err), nullptr);
    EXPECT_EQ(err, kOpenLocalFailed);
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/../ESCAPE"));
}

int PragmaValue(_qodbc* q, const char* pragma) {
  int v = -1;
  sqlite3_exec(
      static_cast<sqlite3*>(q->hdb), pragma,
      [](void* out, int, char** vals, char**) {
        *static_cast<int*>(out) = std::atoi(vals[0]);
        return 0;
      },
      &v, nullptr);
  return v;
}

std::string JournalMode(_qodbc* q) {
  std::string mode;
  sqlite3_exec(
      static_cast<sqlite3*>(q->hdb), "PRAGMA journal_mode",
      [](void* out, int, char** vals, char**) {
        *static_cast<std::string*>(out) = vals[0];
        return 0;
      },
      &mode, nullptr);
  return mode;
}

// The databases keep the write-ahead log, unless an engine option names
// the journal mode.
TEST_F(SqliteBackend, ConnectAppliesTheEngineOptions) {
  _qodbc* q = Open();
  EXPECT_EQ(PragmaValue(q, "PRAGMA cache_size"), 30000);
  EXPECT_EQ(PragmaValue(q, "PRAGMA synchronous"), 0);
  EXPECT_EQ(JournalMode(q), "wal");
  std::snprintf(EngineOptions, sizeof EngineOptions, "cache_size=1234 synchronous=FULL");
  q = Open();
  EXPECT_EQ(PragmaValue(q, "PRAGMA cache_size"), 1234);
  EXPECT_EQ(PragmaValue(q, "PRAGMA synchronous"), 2);
  EXPECT_EQ(JournalMode(q), "wal");
  std::snprintf(EngineOptions, sizeof EngineOptions, "cache_size=1234 journal_mode=DELETE");
  _qodbc* cnf = Open("TesmoraCNF");
  EXPECT_EQ(JournalMode(cnf), "delete");
}

// A database that holds tables keeps its journal whatever the options of a
// program other than the server: neither into the write-ahead log nor out of
// it (a new one gets the mode the options name, see above).
TEST_F(SqliteBackend, AConnectLeavesTheJournalOfADatabaseThatHoldsTables) {
  struct Case {
    const char* dsn;
    const char* file;
    const char* made;  // the options of the program that made it
    const char* then;  // those of the program that connects later
    const char* kept;
  } cases[] = {
      {"TesmoraA", "TESMORAA", "cache_size=30000 journal_mode=DELETE", "cache_size=30000 synchronous=OFF", "delete"},
      {"TesmoraB", "TESMORAB", "cache_size=30000 synchronous=OFF", "cache_size=30000 journal_mode=DELETE", "wal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dsn);
    std::snprintf(EngineOptions, sizeof EngineOptions, "%s", c.made);
    _qodbc* maker = Open(c.dsn);
    Exec(maker, "CREATE TABLE T(n INTEGER)");
    Close(maker);
    std::snprintf(EngineOptions, sizeof EngineOptions, "%s", c.then);
    _qodbc* q = Open(c.dsn);
    EXPECT_EQ(JournalMode(q), c.kept);
    Exec(q, "INSERT INTO T VALUES(1)");
    Close(q);
    // What the file holds, seen by a connection that sets nothing.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open_v2((dir_ + "/" + c.file).c_str(), &raw,
                              SQLITE_OPEN_READWRITE | SQLITE_OPEN_PRIVATECACHE, nullptr),
              SQLITE_OK);
    std::string mode;
    sqlite3_exec(
        raw, "PRAGMA journal_mode",
        [](void* out, int, char** vals, char**) {
          *static_cast<std::string*>(out) = vals[0];
          return 0;
        },
        &mode, nullptr);
    sqlite3_close(raw);
    EXPECT_EQ(mode, c.kept);
  }
}

// A connect that meets another process's lock while the stop runs here ends
// after the stop's limit of a statement (the default busy time-out is
// minutes), and says it met a lock: a wait, not a database out of reach.
TEST_F(SqliteBackend, AConnectUnderAnotherProcesssLockEndsAtAStopAndIsLoggedAsAWait) {
  std::filesystem::create_directory(dir_ + "/Logs");
  std::snprintf(EngineOptions, sizeof EngineOptions, "cache_size=30000 journal_mode=DELETE");
  _qodbc* q = Open();
  Exec(q, "CREATE TABLE T(n INTEGER)");
  Close(q);
  sqlite3* other = HoldExclusive(dir_ + "/TESMORA");
  ASSERT_NE(other, nullptr);
  const uint32_t limit = StopLimitMs;
  StopLimitMs = 20;
  StopHereForTests(true);
  ASSERT_EQ(RefreshCash(1), 1);
  std::atomic<int> opened{-1};
  std::thread connect([&] {
    int err = 0;
    _qodbc* w = ODBC_Open("Tesmora", &err);
    opened.store(w ? 1 : 0);
    if (w) ODBC_Close(w);
  });
  const bool ended = tk::WaitFor([&] { return opened.load() != -1; }, 5000);
  ASSERT_EQ(RefreshCash(4), 1);
  StopHereForTests(false);
  StopLimitMs = limit;
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  connect.join();
  EXPECT_TRUE(ended);
  EXPECT_EQ(opened.load(), 0);
  std::ifstream in(dir_ + "/Logs/Tesmora.log", std::ios::binary);
  const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(log.find("ConnectDatabase() : database is locked: БД TESMORA занята другой программой"),
            std::string::npos)
      << log;
}

// A reader that is not the main thread gives up on a lock met at its
// connect: it is told the lock, never that it will try again.
TEST_F(SqliteBackend, AReaderThatGivesUpOnALockAtItsConnectIsNotPromisedAnotherTry) {
  std::filesystem::create_directory(dir_ + "/Logs");
  std::snprintf(EngineOptions, sizeof EngineOptions, "journal_mode=DELETE busy_timeout=20");
  _qodbc* q = Open();
  Exec(q, "CREATE TABLE T(n INTEGER)");
  Close(q);
  sqlite3* other = HoldExclusive(dir_ + "/TESMORA");
  ASSERT_NE(other, nullptr);
  int err = 0;
  _qodbc* r = ODBC_Open("Tesmora", &err);
  if (r) ODBC_Close(r);
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_EQ(r, nullptr);
  std::ifstream in(dir_ + "/Logs/Tesmora.log", std::ios::binary);
  const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(log.find("ConnectDatabase() : database is locked"), std::string::npos) << log;
  EXPECT_EQ(log.find("попытка будет повторена"), std::string::npos) << log;
}

TEST_F(SqliteBackend, FailedConnectIsLogged) {
  std::filesystem::create_directory(dir_ + "/Logs");
  std::filesystem::create_directory(dir_ + "/FOLDER");  // a folder is no database
  struct Case {
    const char* dsn;
    const char* options;
    const char* line;
  } cases[] = {
      {"Folder", "cache_size=30000", "ConnectDatabase() : unable to open database file"},
      {"Tesmora", "cache_size=30000 synchronous=x'", "ConnectDatabase() : unrecognized token"},
  };
  for (const Case& c : cases) {
    std::snprintf(EngineOptions, sizeof EngineOptions, "%s", c.options);
    int err = 0;
    EXPECT_EQ(ODBC_Open(c.dsn, &err), nullptr);
    EXPECT_EQ(err, kOpenLocalFailed);
    std::string log;
    if (FILE* f = std::fopen((dir_ + "/Logs/Tesmora.log").c_str(), "rb")) {
      char buf[4096];
      log.assign(buf, std::fread(buf, 1, sizeof buf, f));
      std::fclose(f);
    }
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
  }
}

// A database file the installation had is never made anew: gone, empty or
// without tables in its place, it is out of reach (logged once) until the
// file itself is back. One it never had is made.
TEST_F(SqliteBackend, ADatabaseFileTheInstallationHadIsNotMadeAnew) {
  std::filesystem::create_directory(dir_ + "/Logs");
  const std::string file = dir_ + "/TESMORA", aside = file + ".aside";
  // Never had here: made, as at a first start.
  _qodbc* q = Open();
  ASSERT_TRUE(q);
  Exec(q, "CREATE TABLE Trend2(ObjId integer)");
  Close(q);
  q = Open();  // reached with its tables: noted
  ASSERT_TRUE(q);
  Close(q);
  std::filesystem::rename(file, aside);
  struct Case {
    const char* what;
    void (*put)(const std::string& file);
  } cases[] = {
      {"is missing", [](const std::string&) {}},
      {"is an empty file", [](const std::string& f) { std::ofstream(f).close(); }},
      {"holds no tables",
       [](const std::string& f) {
         sqlite3* db = nullptr;
         sqlite3_open(f.c_str(), &db);
         sqlite3_exec(db, "PRAGMA user_version=1", nullptr, nullptr, nullptr);
         sqlite3_close(db);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(file);
    c.put(file);
    const bool existed = std::filesystem::exists(file);
    const std::string bytes = existed ? tk::ReadFile(file) : "";
    int err = 0;
    EXPECT_EQ(ODBC_Open("Tesmora", &err), nullptr);
    EXPECT_EQ(err, kOpenLocalFailed);
    EXPECT_EQ(std::filesystem::exists(file), existed);
    if (existed) {
      EXPECT_EQ(tk::ReadFile(file), bytes);  // nothing written into it
    }
  }
  std::filesystem::remove(file);
  std::filesystem::rename(aside, file);
  q = Open();
  ASSERT_TRUE(q);
  EXPECT_EQ(q->tables, "TREND2");
  std::string log;
  std::ifstream in(dir_ + "/Logs/Tesmora.log", std::ios::binary);
  log.assign(std::istreambuf_iterator<char>(in), {});
  auto count = [&log](const std::string& text) {
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("TESMORA: связь с базой данных потеряна (ConnectDatabase(): TESMORA is missing)"), 1u) << log;
  EXPECT_EQ(count("TESMORA: связь с базой данных восстановлена"), 1u) << log;
}

// A file moved away while a block has it open: a commit into it is
// refused (the log beside the path never takes it) and the block is out of
// reach; put back, it is opened again with what was committed before.
TEST_F(SqliteBackend, ACommitIntoAFileMovedAwayIsRefused) {
  std::filesystem::create_directory(dir_ + "/Logs");
  const std::string file = dir_ + "/TESMORA", aside = file + ".aside";
  _qodbc* q = Open();
  ASSERT_TRUE(q);
  Exec(q, "CREATE TABLE T(A integer)");
  Exec(q, "INSERT INTO T VALUES(1)");
  std::filesystem::rename(file, aside);
  EXPECT_EQ(ODBC_Execute(q, "INSERT INTO T VALUES(2)"), 0);
  EXPECT_STREQ(q->error, "the database file left its path: nothing was written");
  EXPECT_EQ(q->lost, 1);
  std::filesystem::rename(aside, file);
  Exec(q, "SELECT COUNT(*),MAX(A) FROM T");
  ASSERT_EQ(ODBC_Fetch(q), 0);
  int32_t n[2] = {};
  for (int c = 0; c < 2; ++c) {
    uint32_t len = sizeof n[c];
    EXPECT_EQ(ODBC_GetData(q, c + 1, &len, &n[c]), 0);
  }
  EXPECT_EQ(n[0], 1);
  EXPECT_EQ(n[1], 1);
  EXPECT_EQ(q->lost, 0);
}

TEST_F(SqliteBackend, TableListAndTableInfo) {
  _qodbc* q = Open();
  Exec(q, "CREATE TABLE Trend2(ObjId integer, DT integer, DATABLOCK BLOB)");
  Exec(q, "CREATE TABLE Logs(Text varchar(255))");
  // The list is read when a block connects.
  _qodbc* r = Open();
  EXPECT_EQ(r->tables, "TREND2,LOGS");

  TsColInfo cols[8];
  ASSERT_EQ(GetTableInfo_sqlite(r, "Trend2", cols, 8), 3);
  EXPECT_STREQ(cols[0].table, "Trend2");
  EXPECT_STREQ(cols[0].column, "OBJID");  // statements are upper-cased
  EXPECT_STREQ(cols[2].type, "BLOB");
  EXPECT_EQ(GetTableInfo_sqlite(r, "Absent", cols, 8), 0);
  EXPECT_EQ(GetTableInfo_sqlite(r, "Trend2", cols, 2), 2);
  // A name is only ever a name.
  EXPECT_EQ(GetTableInfo_sqlite(r, "Logs\"); DROP TABLE Logs; --", cols, 8), 0);
  EXPECT_EQ(GetTableInfo_sqlite(r, "Logs", cols, 8), 1);
}

TEST_F(SqliteBackend, ColumnTypeCodes) {
  _qodbc* q = Open();
  Exec(q,
       "CREATE TABLE T(a CHAR(1), b INTEGER, c varchar(20), d NUMERIC, e BLOB, f REAL, g, h CHAR(2))");
  Exec(q, "INSERT INTO T VALUES('x', 1, NULL, 2.5, x'00', 1.5, 'txt', 'y')");
  Exec(q, "SELECT a, b, c, d, e, f, g, h, 7, NULL FROM T");
  // Declared types come upper-cased (VARCHAR(20)); the rest by the stored value.
  const int expected[] = {1, 4, 12, 8, -4, 8, 12, 12, 4, 4};
  ASSERT_EQ(q->colCount, 10);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(q->cols[i].type, expected[i]) << "column " << i;
  EXPECT_STREQ(q->cols[1].name, "B");  // statements are upper-cased
}

TEST_F(SqliteBackend, PumpWritesExactBytes) {
  _qodbc* q = Open();
  Exec(q, "CREATE TABLE T(i INTEGER, j INTEGER, s varchar(10), b BLOB, d NUMERIC, n INTEGER)");
  Exec(q, "INSERT INTO T VALUES(0, 256, '', zeroblob(4), 0.5, NULL)");
  Exec(q, "SELECT * FROM T");
  ASSERT_EQ(ODBC_Pump(q), 0);
  const uint8_t half[8] = {0, 0, 0, 0, 0, 0, 0xE0, 0x3F};
  // The empty text takes the long prefix of length 0, NULL the short one.
  std::vector<uint8_t> want = {1, 0x00, 2, 0x00, 0x01, 0x80, 0, 0, 4, 0, 0, 0, 0, 8};
  want.insert(want.end(), half, half + 8);
  want.push_back(0);
  EXPECT_EQ(Buffered(q), want);
  EXPECT_EQ(q->pumped, 1);
  EXPECT_EQ(q->pumpState, kPumpDone);
}

// An empty text or BLOB reads as no bytes, as NULL does, and only
// ODBC_Locate tells them apart: NULL has no address.
TEST_F(SqliteBackend, PumpKeepsEmptyValuesApartFromNull) {
  _qodbc* q = Open();
  Exec(q, "CREATE TABLE T(s varchar(10), b BLOB, n varchar(10), m BLOB)");
  Exec(q, "INSERT INTO T VALUES('', x'', NULL, NULL)");
  Exec(q, "SELECT * FROM T");
  ASSERT_EQ(ODBC_Fetch(q), 0) << q->error;
  for (int col = 1; col <= 4; ++col) {
    uint32_t len = 99;
    void* data = nullptr;
    ASSERT_EQ(ODBC_Locate(q, col, &len, &data), 0) << col;
    EXPECT_EQ(len, 0u) << col;
    EXPECT_EQ(data != nullptr, col <= 2) << col;
    char buf[8] = "x";
    len = sizeof buf;
    EXPECT_EQ(ODBC_GetData(q, col, &len, buf), 0) << col;
    EXPECT_EQ(len, 0u) << col;
  }
  // The long prefix of length 0 reads as no bytes that are there.
  const uint8_t empty[3] = {0x80, 0, 0}, none[1] = {0};
  uint32_t len = 9, head = 0;
  bool null = true;
  EXPECT_TRUE(PumpGetLen(empty, 3, &len, &head, &null));
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(head, 3u);
  EXPECT_FALSE(null);
  EXPECT_TRUE(PumpGetLen(none, 1, &len, &head, &null));
  EXPECT_EQ(head, 1u);
  EXPECT_TRUE(null);
}

TEST_F(SqliteBackend, PumpLengthPrefixBoundaries) {
  _qodbc* q = Open();
  Exec(q, "CREATE TABLE T(n INTEGER, b BLOB)");
  for (int n : {127, 128, 0x7FFFFF}) {
    SCOPED_TRACE(n);
    char sql[128];
    std::snprintf(sql, sizeof sql, "INSERT INTO T VALUES(%d, zeroblob(%d))", n, n);
    Exec(q, sql);
    std::snprintf(sql, sizeof sql, "SELECT b FROM T WHERE n=%d", n);
    Exec(q, sql);
    ASSERT_EQ(ODBC_Pump(q), 0) << q->error;
    const std::vector<uint8_t> got = Buffered(q);
    ASSERT_EQ(got.size(), static_cast<size_t>(n + PumpLenSize(n)));
    const std::vector<uint8_t> head(got.begin(), got.begin() + PumpLenSize(n));
    const std::vector<uint8_t> want = n == 127 ? std::vector<uint8_t>{0x7F}
                                      : n == 128 ? std::vector<uint8_t>{0x80, 0x80, 0x00}
                                                 : std::vector<uint8_t>{0xFF, 0xFF, 0xFF};
    EXPECT_EQ(head, want);
  }
}

TEST_F(SqliteBackend, PumpRefusesAValueOfEightMegabytes) {
  _qodbc* q = Open();
  Exec(q, "CREATE TABLE T(n INTEGER, b BLOB)");
  Exec(q, "INSERT INTO T VALUES(1, x'0102')");
  Exec(q, "INSERT INTO T VALUES(2, zeroblob(8388608))");
  Exec(q, "SELECT b FROM T ORDER BY n");
  EXPECT_EQ(ODBC_Pump(q), -1);
  EXPECT_STREQ(q->error, "Размер blob-поля (8388608) превышает 8388608");
  // The row written before the failure stays.
  EXPECT_EQ(Buffered(q), std::vector<uint8_t>({2, 1, 2}));
}

TEST_F(SqliteBackend, PumpHandsOutPortionsOfWholeRows) {
  _qodbc* q = Open();
  Exec(q, "CREATE TABLE T(n INTEGER, s varchar(40))");
  Exec(q, "BEGIN");
  for (int i = 1; i <= 300; ++i) {
    char sql[128];
    std::snprintf(sql, sizeof sql, "INSERT INTO T VALUES(%d, 'row number %05d')", i, i);
    Exec(q, sql);
  }
  Exec(q, "COMMIT");
  Exec(q, "SELECT n, s FROM T ORDER BY n");
  ASSERT_EQ(ODBC_Pump(q), 0);
  // Each row is 1+2 + 1+16 bytes (small numbers shrink to their used bytes).
  EXPECT_GT(q->szData, 2048u);
  EXPECT_LT(q->szData, 2048u + 20u);
  EXPECT_EQ(q->pumpState, kPumpMore);
}

TEST_F(SqliteBackend, SelectWithoutRowsPumpsNothing) {
  _qodbc* q = Open();
  Exec(q, "CREATE TABLE T(n INTEGER)");
  Exec(q, "SELECT n FROM T");
  EXPECT_EQ(q->colCount, 1);
  EXPECT_EQ(ODBC_Pump(q), 0);
  EXPECT_EQ(q->szData, 0u);
  EXPECT_EQ(ODBC_Fetch(q), 100);
}

TEST_F(SqliteBackend, LcGetDataLengths) {
  _qodbc* q = Open();
  Exec(q, "CREATE TABLE T(s varchar(10), n INTEGER, z INTEGER)");
  Exec(q, "INSERT INTO T VALUES('hello', 7, NULL)");
  Exec(q, "SELECT s, n, z FROM T");
  char buf[16];
  EXPECT_EQ(LcGetData_sqlite(q, 1, buf, sizeof buf), 5);
  EXPECT_STREQ(buf, "hello");
  EXPECT_EQ(LcGetData_sqlite(q, 1, buf, 3), -6);
  EXPECT_EQ(LcGetData_sqlite(q, 2, buf, sizeof buf), 4);
  EXPECT_EQ(LcGetData_sqlite(q, 3, buf, sizeof buf), 0);
  EXPECT_EQ(LcGetData_sqlite(q, 9, buf, sizeof buf), 0);
}

TEST_F(SqliteBackend, File2DBAndDB2File) {
  _qodbc* q = Open();
  Exec(q, "CREATE TABLE T(n INTEGER, b BLOB)");
  mem m;
  MemInit(&m);
  MemAdd(&m, "\0\1\2\3", 4);
  EXPECT_EQ(File2DB_sqlite(q, "INSERT INTO T VALUES(1, '?')", &m), -1);
  EXPECT_STREQ(q->error, "File2DB(): Неправильный формат SQL");
  EXPECT_EQ(q->result, -1);
  EXPECT_EQ(File2DB_sqlite(q, "INSERT INTO T VALUES(1, ?)", &m), 0) << q->error;
  EXPECT_EQ(File2DB_sqlite(q, "INSERT INTO Nope VALUES(1, ?)", &m), -1);
  EXPECT_NE(std::strstr(q->error, "no such table"), nullptr) << q->error;

  mem out;
  MemInit(&out);
  EXPECT_EQ(DB2File_sqlite(q, "select b from T where n=1", &out, 1), 0) << q->error;
  ASSERT_EQ(MemLen(&out), 4u);
  EXPECT_EQ(std::memcmp(MemPtr(&out), "\0\1\2\3", 4), 0);
  // The same row again without stepping; then no further row.
  EXPECT_EQ(DB2File_sqlite(q, kDB2FileCurrentRow, &out, 1), 0);
  EXPECT_EQ(MemLen(&out), 4u);
  EXPECT_EQ(DB2File_sqlite(q, nullptr, &out, 1), -1);
  EXPECT_EQ(DB2File_sqlite(q, "SELECT b FROM T WHERE n=2", &out, 1), -1);
  EXPECT_EQ(q->result, 0);
  EXPECT_EQ(MemLen(&out), 0u);
  MemFree(&m);
  MemFree(&out);
}

TEST_F(SqliteBackend, MakeSelectWithLimitAppends) {
  char sql[64] = "SELECT DATABLOCK FROM TREND2";
  EXPECT_EQ(MakeSelectWithLimit_sqlite(sql, sizeof sql, 1), 1);
  EXPECT_STREQ(sql, "SELECT DATABLOCK FROM TREND2 LIMIT 1");
  char small[32] = "SELECT DATABLOCK FROM TREND2";
  EXPECT_EQ(MakeSelectWithLimit_sqlite(small, sizeof small, 1), 0);
  EXPECT_STREQ(small, "SELECT DATABLOCK FROM TREND2");
}

// A clock whose sleeps run an action once a given number of them passed.
class ActionClock : public ts::FakeClock {
 public:
  ActionClock(int after, std::function<void()> action) : after_(after), action_(std::move(action)) {}
  void SleepMs(uint32_t ms) override {
    ts::FakeClock::SleepMs(ms);
    if (++sleeps_ == after_) action_();
  }
  int sleeps_ = 0;

 private:
  int after_;
  std::function<void()> action_;
};

TEST_F(SqliteBackend, SelectRetriesUnderAnotherConnectionsWriteLock) {
  _qodbc* reader = Open();
  _qodbc* writer = Open();
  Exec(writer, "CREATE TABLE T(n INTEGER)");
  Exec(writer, "INSERT INTO T VALUES(1)");
  Exec(writer, "BEGIN");
  Exec(writer, "INSERT INTO T VALUES(2)");

  ActionClock clock(3, [&] { EXPECT_EQ(ODBC_Execute(writer, "COMMIT"), 1) << writer->error; });
  ts::ScopedClock use(&clock);
  DebugMsg("trace probe");
  ASSERT_EQ(ODBC_Execute(reader, "SELECT COUNT(*) FROM T"), 1) << reader->error;
  EXPECT_EQ(clock.sleeps_, 3);
  ASSERT_EQ(ODBC_Fetch(reader), 0);
  int32_t n = 0;
  uint32_t len = sizeof n;
  ASSERT_EQ(ODBC_GetData(reader, 1, &len, &n), 0);
  EXPECT_EQ(n, 2);  // the committed row is seen

  const std::string trace = TraceLines();
  if (trace.find("trace probe") == std::string::npos) GTEST_SKIP() << "thread-log ring not built yet";
  EXPECT_NE(trace.find("sqlite3_step() trying 3 times!"), std::string::npos) << trace;
}

// In the rollback journal a save that waits for another program's long read
// bars every new read of the file, as another program's write lock does
// here. A read of a program that is not the server waits for it at most its
// bound (@READWAIT), a write the busy time-out; each then fails and says why.
TEST_F(SqliteBackend, AReadOfAProgramThatIsNotTheServerWaitsForAnotherProgramsLockAtMostItsBound) {
  using Steady = std::chrono::steady_clock;
  auto ms = [](Steady::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - t0).count();
  };
  std::snprintf(EngineOptions, sizeof EngineOptions, "journal_mode=DELETE busy_timeout=1500");
  _qodbc* q = Open();
  Exec(q, "CREATE TABLE T(n INTEGER)");
  sqlite3* other = HoldExclusive(dir_ + "/TESMORA");
  ASSERT_NE(other, nullptr);
  const uint32_t keep = ReadWaitMs;
  ReadWaitMs = 100;
  auto t0 = Steady::now();
  const int read = ODBC_Execute(q, "SELECT n FROM T");
  const auto readMs = ms(t0);
  const std::string readWhy = q->error;
  t0 = Steady::now();
  const int wrote = ODBC_Execute(q, "INSERT INTO T VALUES(1)");
  const auto writeMs = ms(t0);
  ReadWaitMs = keep;
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_EQ(read, 0);
  EXPECT_EQ(readWhy, "database is locked");
  EXPECT_GE(readMs, 100);
  EXPECT_LT(readMs, 100 + 1000);
  EXPECT_EQ(wrote, 0);
  EXPECT_STREQ(q->error, "database is locked");
  EXPECT_GE(writeMs, 1500);
  // Once the lock is gone the read gets through.
  EXPECT_EQ(ODBC_Execute(q, "SELECT n FROM T"), 1) << q->error;
  Close(q);
}

// Another process's write lock (a connection with a cache of its own): a
// write waits for it up to the busy time-out, which an engine option sets,
// or while the stop runs here up to the stop's limit of a statement, once.
TEST_F(SqliteBackend, AWriteUnderAnotherProcesssLockEndsAfterTheBusyTimeOutOrAtAStop) {
  _qodbc* q = Open();
  Exec(q, "CREATE TABLE T(n INTEGER)");
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open_v2((dir_ + "/TESMORA").c_str(), &other, SQLITE_OPEN_READWRITE | SQLITE_OPEN_PRIVATECACHE,
                            nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  struct Case {
    const char* options;
    bool stop;
  } cases[] = {
      {"cache_size=30000 synchronous=OFF busy_timeout=20", false},
      {"cache_size=30000 synchronous=OFF", true},  // the default of minutes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    std::snprintf(EngineOptions, sizeof EngineOptions, "%s", c.options);
    _qodbc* w = Open();
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(static_cast<sqlite3*>(w->hdb), "INSERT INTO T VALUES(3)", -1, &st, nullptr),
              SQLITE_OK);
    ts::FakeClock clock;  // the pauses between tries of a step
    ts::ScopedClock use(&clock);
    const uint32_t limit = StopLimitMs;
    if (c.stop) {
      StopLimitMs = 20;
      StopHereForTests(true);
      ASSERT_EQ(RefreshCash(1), 1);
    }
    const int r = ODBC_Execute(w, "INSERT INTO T VALUES(1)");
    // A step is not tried again once the time-out was waited out.
    const int rc = SQLiteStep(st);
    if (c.stop) {
      ASSERT_EQ(RefreshCash(4), 1);
      StopHereForTests(false);
      StopLimitMs = limit;
    }
    sqlite3_finalize(st);
    EXPECT_EQ(r, 0);
    EXPECT_STREQ(w->error, "database is locked");
    EXPECT_EQ(rc, SQLITE_BUSY);
    EXPECT_EQ(clock.MonotonicMs(), 1000u);  // no try after the wait
  }
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  Exec(q, "INSERT INTO T VALUES(2)");
}

// Another process stops the installation (the shared flag alone) while a
// third holds the file locked: a read of this process waits for the lock as
// at any other time, and reads once it is let go.
TEST_F(SqliteBackend, AReadWaitsForAnotherProcesssLockWhileAnotherProcessStopsTheInstallation) {
  // In the rollback journal another writer's lock keeps readers out (the
  // write-ahead log lets them read).
  std::snprintf(EngineOptions, sizeof EngineOptions, "journal_mode=DELETE");
  _qodbc* q = Open();
  Exec(q, "CREATE TABLE T(n INTEGER)");
  Exec(q, "INSERT INTO T VALUES(7)");
  _qodbc* reader = Open();
  sqlite3* other = HoldExclusive(dir_ + "/TESMORA");
  ASSERT_NE(other, nullptr);
  std::atomic_ref<uint32_t> stop(TsShared().bShutdown);
  stop.store(1);
  std::atomic<int> r{-1};
  std::thread read([&] { r.store(ODBC_Execute(reader, "SELECT n FROM T")); });
  // Still waiting a while later (without the wait it fails at once).
  EXPECT_FALSE(tk::WaitFor([&] { return r.load() != -1; }, 300)) << reader->error;
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  read.join();
  stop.store(0);
  ASSERT_EQ(r.load(), 1) << reader->error;
  ASSERT_EQ(ODBC_Fetch(reader), 0);
  int32_t n = 0;
  uint32_t len = sizeof n;
  ASSERT_EQ(ODBC_GetData(reader, 1, &len, &n), 0);
  EXPECT_EQ(n, 7);
}

// Another process holds a read open while values are written: the
// write-ahead log grows, and a checkpoint held back for long is said once,
// naming the reader. Once the read ends, the log file is back under its
// limit at the next write, or when the connection lets go.
TEST_F(SqliteBackend, TheWriteAheadLogComesBackUnderItsLimitOnceAHeldReadEnds) {
  std::filesystem::create_directory(dir_ + "/Logs");
  auto LogText = [this] {
    std::ifstream in(dir_ + "/Logs/Tesmora.log", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  _qodbc* q = Open();
  Exec(q, "CREATE TABLE T(b BLOB)");
  const std::string file = dir_ + "/TESMORA", wal = file + "-wal";
  auto walSize = [&] { return static_cast<long long>(std::filesystem::exists(wal) ? std::filesystem::file_size(wal) : 0); };
  // Writes n megabytes, one a statement.
  auto write = [&](int n) {
    for (int i = 0; i < n; ++i) Exec(q, "INSERT INTO T VALUES(zeroblob(1048576))");
  };
  // 0: idle, 1: reading, 2: end the read, 3: read ended, 4: exit.
  auto* state = static_cast<std::atomic<int>*>(tk::SharedScratch(sizeof(std::atomic<int>)));
  auto reader = [&] {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_PRIVATECACHE, nullptr) != SQLITE_OK)
      return 1;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM T", -1, &st, nullptr) != SQLITE_OK || sqlite3_step(st) != SQLITE_ROW)
      return 2;
    state->store(1);
    while (state->load() != 2) usleep(1000);
    sqlite3_finalize(st);  // the read ends; the connection stays
    state->store(3);
    while (state->load() != 4) usleep(1000);
    sqlite3_close(db);
    return 0;
  };
  ts::FakeClock clock;
  ts::ScopedClock use(&clock);
  for (bool writeAfter : {true, false}) {
    SCOPED_TRACE(writeAfter ? "a write after the read" : "the connection lets go");
    const size_t mark = LogText().size();
    state->store(0);
    tk::Child child(reader);
    ASSERT_TRUE(tk::WaitFor([&] { return state->load() == 1; }));
    write(24);
    clock.Advance(kSqliteWalHeldMs);
    write(8);
    EXPECT_GT(walSize(), 30LL << 20);
    state->store(2);
    ASSERT_TRUE(tk::WaitFor([&] { return state->load() == 3; }));
    if (writeAfter) write(1);
    else Close(q);
    EXPECT_LE(walSize(), kSqliteWalLimit);
    const std::string log = LogText().substr(mark);
    size_t held = 0;
    for (size_t at = log.find("TESMORA: журнал TESMORA-wal растёт"); at != std::string::npos;
         at = log.find("TESMORA: журнал TESMORA-wal растёт", at + 1))
      ++held;
    EXPECT_EQ(held, 1u) << log;
    EXPECT_NE(log.find("чтение другой программы удерживает его"), std::string::npos) << log;
    EXPECT_NE(log.find("TESMORA: чтение закончено, журнал TESMORA-wal перенесён в базу"), std::string::npos) << log;
    state->store(4);
    EXPECT_EQ(child.Wait(), 0);
    if (!writeAfter) break;
  }
  tk::FreeSharedScratch(state, sizeof(std::atomic<int>));
}

TEST_F(SqliteBackend, RetriesEndAfterFiftyTries) {
  _qodbc* reader = Open();
  _qodbc* writer = Open();
  Exec(writer, "CREATE TABLE T(n INTEGER)");
  Exec(writer, "BEGIN");
  Exec(writer, "INSERT INTO T VALUES(2)");
  ts::FakeClock clock;
  ts::ScopedClock use(&clock);
  EXPECT_EQ(ODBC_Execute(reader, "SELECT n FROM T"), 0);
  EXPECT_EQ(reader->result, -1);
  EXPECT_NE(std::strstr(reader->error, "locked"), nullptr) << reader->error;
  EXPECT_EQ(clock.MonotonicMs(), 1000u + 50u * 50u);
  Exec(writer, "ROLLBACK");
}

}  // namespace

namespace {

// Two processes writing the same file at once: every row arrives (the busy
// time-out waits out the other writer's lock).
// The shared cache answers "table is locked" at once while another block of
// the process holds a write transaction: the write waits for it instead of
// being lost.
TEST_F(SqliteBackend, WriteWaitsForAnotherBlocksTransaction) {
  _qodbc* a = Open();
  _qodbc* b = Open();
  Exec(a, "CREATE TABLE Logs(Id integer PRIMARY KEY, Writer integer)");
  Exec(a, "BEGIN");
  Exec(a, "INSERT INTO Logs(Writer) VALUES(1)");
  ActionClock clock(2, [&] { EXPECT_EQ(ODBC_Execute(a, "COMMIT"), 1) << a->error; });
  ts::ScopedClock use(&clock);
  ASSERT_EQ(ODBC_Execute(b, "INSERT INTO Logs(Writer) VALUES(2)"), 1) << b->error;
  EXPECT_EQ(clock.sleeps_, 2);
  EXPECT_NE(TraceLines().find("sqlite3_step() trying 2 times!"), std::string::npos);
  Exec(b, "SELECT COUNT(*) FROM Logs");
  ASSERT_EQ(ODBC_Fetch(b), 0);
  int32_t n = 0;
  uint32_t len = 4;
  ODBC_GetData(b, 1, &len, &n);
  EXPECT_EQ(n, 2);

  // A transaction that is never ended fails the other writer after the tries.
  Exec(a, "BEGIN");
  Exec(a, "INSERT INTO Logs(Writer) VALUES(3)");
  EXPECT_EQ(ODBC_Execute(b, "INSERT INTO Logs(Writer) VALUES(4)"), 0);
  EXPECT_STREQ(b->error, "database table is locked");
  Exec(a, "ROLLBACK");
  // Several statements in one text all run.
  Exec(b, "INSERT INTO Logs(Writer) VALUES(5); INSERT INTO Logs(Writer) VALUES(6);");
  EXPECT_EQ(b->rowCount, 1);
  Exec(b, "SELECT COUNT(*) FROM Logs");
  ASSERT_EQ(ODBC_Fetch(b), 0);
  ODBC_GetData(b, 1, &len, &n);
  EXPECT_EQ(n, 4);
}

TEST_F(SqliteBackend, TwoThreadsWriteTheSameFileWithoutLoss) {
  _qodbc* q = Open();
  Exec(q, "CREATE TABLE Logs(Id integer PRIMARY KEY, Writer integer, Text varchar(64))");
  std::atomic<int> failed{0};
  std::mutex mu;
  std::string firstError;
  auto fail = [&](_qodbc* b) {
    ++failed;
    std::lock_guard<std::mutex> lock(mu);
    if (firstError.empty()) firstError = b->error;
  };
  auto writer = [&](int who) {
    _qodbc* b = ODBC_Open("Tesmora", nullptr);
    ASSERT_NE(b, nullptr);
    for (int i = 0; i < 300; ++i) {
      // The first writer groups its rows in transactions.
      if (who == 1 && i % 10 == 0 && ODBC_Execute(b, "BEGIN") != 1) fail(b);
      char sql[128];
      std::snprintf(sql, sizeof sql, "INSERT INTO Logs(Writer, Text) VALUES(%d, 'line %d')", who, i);
      if (ODBC_Execute(b, sql) != 1) fail(b);
      if (who == 1 && i % 10 == 9 && ODBC_Execute(b, "COMMIT") != 1) fail(b);
    }
    ODBC_Close(b);
  };
  std::thread a(writer, 1), b(writer, 2);
  a.join();
  b.join();
  EXPECT_EQ(failed, 0) << firstError;
  Exec(q, "SELECT COUNT(*) FROM Logs");
  ASSERT_EQ(ODBC_Fetch(q), 0);
  int32_t n = 0;
  uint32_t len = 4;
  ODBC_GetData(q, 1, &len, &n);
  EXPECT_EQ(n, 600);
}

TEST_F(SqliteBackend, TwoProcessesWriteTheSameFileWithoutLoss) {
  _qodbc* q = Open();
  Exec(q, "CREATE TABLE Logs(Id integer PRIMARY KEY, Writer integer, Text varchar(64))");
  Close(q);
  auto writer = [](int who) {
    int err = 0;
    _qodbc* b = ODBC_Open("Tesmora", &err);
    if (!b) return 10 + err;
    int failed = 0;
    for (int i = 0; i < 200; ++i) {
      char sql[128];
      std::snprintf(sql, sizeof sql, "INSERT INTO Logs(Writer, Text) VALUES(%d, 'line %d')", who, i);
      if (ODBC_Execute(b, sql) != 1) ++failed;
      if (i % 50 == 0) {  // a reader between the writes
        ODBC_Execute(b, "SELECT COUNT(*) FROM Logs");
        while (ODBC_Fetch(b) == 0) {
        }
      }
    }
    ODBC_Close(b);
    return failed ? 20 : 0;
  };
  tk::Child a([&] { return writer(1); });
  tk::Child b([&] { return writer(2); });
  EXPECT_EQ(a.Wait(), 0);
  EXPECT_EQ(b.Wait(), 0);
  q = Open();
  Exec(q, "SELECT Writer, COUNT(*) FROM Logs GROUP BY Writer ORDER BY Writer");
  for (int who = 1; who <= 2; ++who) {
    ASSERT_EQ(ODBC_Fetch(q), 0);
    int32_t w = 0, n = 0;
    uint32_t len = 4;
    ODBC_GetData(q, 1, &len, &w);
    len = 4;
    ODBC_GetData(q, 2, &len, &n);
    EXPECT_EQ(w, who);
    EXPECT_EQ(n, 200);
  }
}

}  // namespace
