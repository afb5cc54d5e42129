// A fresh data path with the SQLite engine bound, for database tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/Log.h"
#include "db/ODBC.h"
#include "base/Settings.h"
#include "SharedSection.h"
#include "TestKit.h"
#include "base/ThrLog.h"
#include "db/TsEngine.h"
#include "TempName.h"

class DbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmplName = tk::TempName("tsdb_XXXXXX");
    char* tmpl = tmplName.data();
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The data path first: a pool the flush makes lies in this test's
    // folder, never in the working folder.
    std::snprintf(DataPathVal, sizeof DataPathVal, "%s", dir_.c_str());
    LogRepeatsFlush(true);  // no count of an earlier test holds back a line
    shm_.emplace();
    std::snprintf(EngineOptions, sizeof EngineOptions, "cache_size=30000 synchronous=OFF");
    std::memset(SrvDef, 0, sizeof SrvDef);
    nSrvDef = 1;
    TsEngineInit("SQLITE");
    // Each test starts from the library's defaults: no block store, no
    // remote relays, whatever the loaded modules installed.
    hooks_ = Hooks;
    Hooks = DefaultOdbcHooks();
    g_thrlog.Clear();  // the trace shows this test's lines only
  }
  void TearDown() override {
    Hooks = hooks_;
    for (_qodbc* q : open_) ODBC_Close(q);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    shm_.reset();
  }

  // Open sessions of the installation.
  static int32_t OpenSessions() { return ts::AttachSharedSection(LicenzNumb)->CntOpenDB; }


 public:
  // Opens a block that the fixture closes at the end.
  _qodbc* Open(const char* dsn = "Tesmora") {
    int err = -1;
    _qodbc* q = ODBC_Open(dsn, &err);
    EXPECT_NE(q, nullptr) << "open " << dsn << " code " << err;
    EXPECT_EQ(err, 0);
    if (q) open_.push_back(q);
    return q;
  }
  void Close(_qodbc* q) {
    std::erase(open_, q);
    ODBC_Close(q);
  }
  // Runs statements that must succeed.
  void Exec(_qodbc* q, const char* sql) { ASSERT_EQ(ODBC_Execute(q, sql), 1) << sql << ": " << q->error; }

  // The unread bytes of the row buffer.
  static std::vector<uint8_t> Buffered(const _qodbc* q) {
    return std::vector<uint8_t>(q->data + q->readPos, q->data + q->readPos + q->szData);
  }

  std::string dir_;
  std::vector<_qodbc*> open_;
  OdbcHooks hooks_;
  std::optional<tk::ShmScope> shm_;
};

// The lines this process wrote to its thread-log ring; empty while the ring
// is not built.
inline std::string TraceLines() {
  std::string pathName = tk::TempName("tstrace_XXXXXX");
  char* path = pathName.data();
  const int fd = mkstemp(path);
  if (fd < 0) return "";
  ThrPrintLog(fd);
  std::string text;
  if (FILE* f = std::fopen(path, "rb")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
  }
  close(fd);
  unlink(path);
  return text;
}
