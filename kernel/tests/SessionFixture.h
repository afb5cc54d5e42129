// A fresh data path with the SQLite engine, a log folder, own shared names
// and UTC, for the session, schema and key tests.
#pragma once

#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "db/CheckDBfull.h"
#include "DbFixture.h"
#include "TestKit.h"
#include "TzPin.h"

class SessionTest : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    mkdir((dir_ + "/Logs").c_str(), 0755);
    std::snprintf(SQLtypeVal, sizeof SQLtypeVal, "SQLITE");
    TZoneBias = 0;
    ResetVerifyDB();
  }
  void TearDown() override {
    ResetVerifyDB();
    DbTest::TearDown();
  }

 public:
  std::string LogText() const {
    std::ifstream in(dir_ + "/Logs/Tesmora.log", std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  std::string DbFile(const char* name) const { return dir_ + "/" + name; }

  // Table name -> CREATE statement, read straight from the file.
  static std::map<std::string, std::string> Schema(const std::string& file) {
    std::map<std::string, std::string> out;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_PRIVATECACHE, nullptr) == SQLITE_OK) {
      sqlite3_busy_timeout(db, 10000);  // the kernel may be writing
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db, "SELECT name, sql FROM sqlite_master WHERE type='table'", -1, &st, nullptr) ==
          SQLITE_OK)
        while (sqlite3_step(st) == SQLITE_ROW)
          out[reinterpret_cast<const char*>(sqlite3_column_text(st, 0))] =
              reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return out;
  }
  // Runs statements on a file directly (fixtures made outside the kernel).
  // The kernel turns SQLite's shared cache on for the whole process: the
  // tests' own connections keep a private one, so a read-only look never
  // becomes the cache a kernel connection (or this one) has to write through.
  static void Sql(const std::string& file, const char* sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_PRIVATECACHE,
                              nullptr),
              SQLITE_OK);
    sqlite3_busy_timeout(db, 10000);
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "") << ": " << sql;
    sqlite3_free(err);
    sqlite3_close(db);
  }

  tk::ShmScope scope_;
  tk::TzPin tz_{"UTC"};  // for the whole test
};
