// An installation of the consumer tests' own: SQLite databases made by the
// start-up check, the shared cache and registry under the test's shared
// names, the stored-value writes and current-value reads installed, UTC.
#pragma once

#include <string>
#include <vector>

#include "db/Add2Trend.h"
#include "cache/CashQue.h"
#include "cache/PostRing.h"
#include "Process.h"
#include "base/SMsg.h"
#include "base/Registry.h"
#include "SessionFixture.h"
#include "SettingsStore.h"
#include "base/Tesmora.h"
#include "db/tesmoradb.h"

// Text of a string field of the cache, "" for none.
inline std::string Text(uint32_t field) {
  const char* s = StrCash(static_cast<int>(field));
  return s ? s : "";
}

class ConsumerTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    savedInstance_ = LicenzNumb;
    savedMax_ = MaxObjects;
    savedTrend_ = TREND;
    LicenzNumb = 0;
    MaxObjects = 2000;
    seams_ = GetSessionSeams();
    RgStore() = ts::SettingsStore(dir_ + "/registry.ini");
    InstallTrendWrites();
    char msg[1024] = "";
    ASSERT_EQ(_VerifyDB(msg, sizeof msg), 1) << msg;
  }
  void TearDown() override {
    SetSessionSeams(seams_);
    SetCashJobSink(nullptr);
    SetCashValueSink(nullptr);
    CurCashQueFree();
    MyRegDetach();
    LicenzNumb = savedInstance_;
    MaxObjects = savedMax_;
    TREND = savedTrend_;
    SessionTest::TearDown();
  }

 public:
  // Makes this thread the main thread of the cache.
  static void BecomeMain() {
    CurCashQueInit();
    CashQue->pidMain = ts::CurrentProcessId();
    CashQue->tidMain = ts::CurrentThreadId();
  }
  // In a forked child: maps the cache anew, as a process of its own does.
  static bool Remap() {
    CurCashQueFree();
    return CurCashQueInit() == 1;
  }
  static std::vector<cashpost> TakeAll() {
    std::vector<cashpost> out;
    cashpost p;
    while (CurCashPostTake(&p)) out.push_back(p);
    return out;
  }
  // One column of every row of a query on a database file, as text.
  std::vector<std::string> Column(const char* db, const char* sql) {
    std::vector<std::string> out;
    sqlite3* h = nullptr;
    if (sqlite3_open_v2(DbFile(db).c_str(), &h, SQLITE_OPEN_READONLY | SQLITE_OPEN_PRIVATECACHE, nullptr) == SQLITE_OK) {
      sqlite3_busy_timeout(h, 10000);  // the kernel may be writing
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(h, sql, -1, &st, nullptr) == SQLITE_OK)
        while (sqlite3_step(st) == SQLITE_ROW) {
          const unsigned char* t = sqlite3_column_text(st, 0);
          out.emplace_back(t ? reinterpret_cast<const char*>(t) : "NULL");
        }
      sqlite3_finalize(st);
    }
    sqlite3_close(h);
    return out;
  }

 private:
  int savedInstance_ = 0;
  int savedMax_ = 0;
  int savedTrend_ = 0;
  SessionSeams seams_;
};
