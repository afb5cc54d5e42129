// The ODBC back-end bound for one database kind, with a private ODBC
// configuration (drivers and data sources) and, for the PostgreSQL kind, a
// fresh database on the test process's server.
#pragma once

#include <odbcinst.h>

#include <atomic>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "Clock.h"
#include "db/OdbcBackend.h"
#include "OdbcIni.h"
#include "MariaServer.h"
#include "PgServer.h"
#include "SessionFixture.h"
#include "base/mem.h"

class OdbcTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    ini_ = &tk::OdbcIni::Get();
    ini_->Reset();
    // The driver manager must read the test's folder, never the system's.
    char marker[8] = "";
    SQLGetPrivateProfileString("ODBC", tk::OdbcIni::kMarker, "", marker, sizeof marker, "odbcinst.ini");
    ASSERT_STREQ(marker, "1") << "the driver manager does not read " << ini_->dir();
    std::snprintf(savedUser_, sizeof savedUser_, "%s", DBUser);
    std::snprintf(savedPassword_, sizeof savedPassword_, "%s", DBPassword);
    std::snprintf(savedAdmin_, sizeof savedAdmin_, "%s", DBAdminPassword);
    savedRepair_ = RepairDSN;
    RepairDSN = 0;
    OdbcCalls() = DefaultOdbcCalls();
    OdbcBackendReset();
  }
  void TearDown() override {
    SessionTest::TearDown();  // closes the blocks while the back-end is bound
    OdbcCalls() = DefaultOdbcCalls();
    OdbcBackendReset();
    std::snprintf(SQLtypeVal, sizeof SQLtypeVal, "SQLITE");
    TsEngineInit("SQLITE");
    std::snprintf(DBUser, sizeof DBUser, "%s", savedUser_);
    std::snprintf(DBPassword, sizeof DBPassword, "%s", savedPassword_);
    std::snprintf(DBAdminPassword, sizeof DBAdminPassword, "%s", savedAdmin_);
    RepairDSN = savedRepair_;
  }

 public:
  // Binds the ODBC back-end for `kind` as the settings reader would.
  void UseKind(const char* kind) {
    std::snprintf(SQLtypeVal, sizeof SQLtypeVal, "%s", kind);
    TsEngineInit(kind);
  }
  // Fails (in CI) or skips the test when a driver's library is missing.
  bool HaveDriver(const char* file) {
    if (!tk::OdbcIni::DriverLibrary(file).empty()) return true;
    if (tk::InCi()) ADD_FAILURE() << "ODBC driver " << file << " not installed";
    return false;
  }

  // The driver manager keeps what it looked up of a data source and cannot
  // be told to forget it: an entry may still answer well after its 20 s,
  // so a later test may reach the driver and database of an earlier one. A name therefore serves one test per
  // process: tests make names of their own (NewDsn). The start-up check
  // needs TesmoraCNF and Tesmora; ctest runs each test in a process of its
  // own, and a run of all tests in one process skips what would reuse them.
  bool ClaimFixedNames() {
    static bool claimed = false;
    return !std::exchange(claimed, true);
  }
  // A data-source name no other test of this process has used.
  static std::string NewDsn() {
    static std::atomic<int> counter{0};
    return "Db" + std::to_string(++counter);
  }

  tk::OdbcIni* ini_ = nullptr;
  // Data-source changes pause a second; the fake clock lets them pass at once.
  ts::FakeClock clock_;
  ts::ScopedClock clockScope_{&clock_};
  char savedUser_[64];
  char savedPassword_[64];
  char savedAdmin_[64];
  int savedRepair_ = 0;
};

// The SQLite ODBC driver serving the FIREBIRD kind: the kernel makes the
// data sources itself, their database files lie in the data path.
class LiteOdbcTest : public OdbcTest {
 protected:
  void SetUp() override {
    OdbcTest::SetUp();
    if (HasFatalFailure()) return;
    if (!HaveDriver("libsqlite3odbc.so")) GTEST_SKIP() << "the SQLite ODBC driver is not installed";
    UseKind("FIREBIRD");
    dsn_ = NewDsn();
  }

 public:
  std::string DbFile(const std::string& dsn) const { return dir_ + "/" + dsn + ".gdb"; }
  std::string dsn_;  // a name of the test's own; the kernel makes the source
};

// The PostgreSQL kind on a fresh database of the process's server; the data
// sources TesmoraCNF and Tesmora point at it.
class PgOdbcTest : public OdbcTest {
 protected:
  void SetUp() override {
    OdbcTest::SetUp();
    if (HasFatalFailure()) return;
    if (!HaveDriver("psqlodbca.so")) GTEST_SKIP() << "the PostgreSQL ODBC driver is not installed";
    TK_REQUIRE_PG(pg);
    pg_ = pg;
    static std::atomic<int> counter{0};
    db_ = "tsdb_" + std::to_string(getpid()) + "_" + std::to_string(++counter);
    std::string out;
    // Copying the files is quicker than writing them to the log first.
    if (!pg_->Psql("CREATE DATABASE " + db_ + " STRATEGY FILE_COPY", &out)) {
      ASSERT_TRUE(pg_->Psql("CREATE DATABASE " + db_, &out)) << out;
    }
    dsn_ = NewDsn();
    AddPgSource(dsn_.c_str());
    std::snprintf(DBUser, sizeof DBUser, "%s", pg_->user().c_str());
    std::snprintf(DBPassword, sizeof DBPassword, "unused");
    UseKind("POSTGRE");
  }
  void TearDown() override {
    if (pg_ && HasFailure()) ADD_FAILURE() << pg_->Keep();
    OdbcTest::TearDown();
    if (pg_ && !db_.empty()) pg_->Psql("DROP DATABASE IF EXISTS " + db_ + " WITH (FORCE)");
  }

 public:
  // Points TesmoraCNF and Tesmora at the test's database (false: skip).
  bool UseFixedNames() {
    if (!ClaimFixedNames()) return false;
    for (const char* dsn : {"TesmoraCNF", "Tesmora"}) AddPgSource(dsn);
    return true;
  }
  void AddPgSource(const char* dsn) {
    ini_->AddSource(dsn, tk::OdbcIni::kPgDriver,
                    {{"Servername", pg_->socketDir()},
                     {"Port", std::to_string(pg_->port())},
                     {"Database", db_},
                     {"ConnSettings", "SET client_encoding TO 'WIN1251'"}});
  }
  // One value of psql's unaligned output.
  std::string PgValue(const std::string& sql) {
    std::string out;
    EXPECT_TRUE(pg_->Psql(sql, &out, db_)) << out;
    return out;
  }

  tk::PgServer* pg_ = nullptr;
  std::string db_;
  std::string dsn_;  // a source of the test's own on the database
};

// The MYSQL kind on a fresh database of the process's MariaDB server; the
// data sources TesmoraCNF and Tesmora point at it.
class MariaOdbcTest : public OdbcTest {
 protected:
  void SetUp() override {
    OdbcTest::SetUp();
    if (HasFatalFailure()) return;
    if (!HaveDriver("libmaodbc.so")) GTEST_SKIP() << "the MariaDB ODBC driver is not installed";
    TK_REQUIRE_MARIA(server);
    server_ = server;
    static std::atomic<int> counter{0};
    db_ = "tsdb_" + std::to_string(getpid()) + "_" + std::to_string(++counter);
    std::string out;
    ASSERT_TRUE(server_->Sql("CREATE DATABASE " + db_ + " CHARACTER SET cp1251", &out)) << out;
    dsn_ = NewDsn();
    AddSource(dsn_.c_str());
    std::snprintf(DBUser, sizeof DBUser, "%s", server_->user().c_str());
    DBPassword[0] = 0;
    UseKind("MYSQL");
  }
  void TearDown() override {
    if (server_ && HasFailure()) ADD_FAILURE() << server_->Keep();
    OdbcTest::TearDown();
    if (server_ && !db_.empty()) server_->Sql("DROP DATABASE IF EXISTS " + db_);
  }

 public:
  // Points TesmoraCNF and Tesmora at the test's database (false: skip).
  bool UseFixedNames() {
    if (!ClaimFixedNames()) return false;
    for (const char* dsn : {"TesmoraCNF", "Tesmora"}) AddSource(dsn);
    return true;
  }
  void AddSource(const char* dsn) {
    ini_->AddSource(dsn, tk::OdbcIni::kMariaDriver,
                    {{"SERVER", "localhost"}, {"SOCKET", server_->socket()}, {"DATABASE", db_}, {"CHARSET", "cp1251"}});
  }

  tk::MariaServer* server_ = nullptr;
  std::string db_;
  std::string dsn_;
};

// A result read through ODBC_Fetch and ODBC_GetData: per row the column
// values as bytes; the column types first.
struct OdbcRows {
  std::vector<int> types;
  std::vector<std::vector<std::string>> rows;
};

inline OdbcRows ReadRows(_qodbc* q, const char* sql) {
  OdbcRows r;
  EXPECT_EQ(ODBC_Execute(q, sql), 1) << sql << ": " << q->error;
  for (int c = 1; c <= q->colCount; ++c) r.types.push_back(q->cols[c - 1].type);
  int rc;
  while ((rc = ODBC_Fetch(q)) == 0) {
    std::vector<std::string> row;
    for (int c = 1; c <= q->colCount; ++c) {
      uint32_t len = 0;
      EXPECT_EQ(ODBC_GetData(q, c, &len, nullptr), 0) << q->error;
      std::string value(len, '\0');
      uint32_t size = len;
      if (len) {
        EXPECT_EQ(ODBC_GetData(q, c, &size, value.data()), 0) << q->error;
      }
      row.push_back(value);
    }
    r.rows.push_back(row);
  }
  EXPECT_EQ(rc, 100) << q->error;
  return r;
}

inline std::vector<uint8_t> MemBytes(const mem& m) {
  return std::vector<uint8_t>(MemPtr(&m), MemPtr(&m) + MemLen(&m));
}
