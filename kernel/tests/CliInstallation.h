// An installation of its own for tests of the command-line host: its
// settings store in a temporary folder, the plug-ins of the build, the data
// path data() (made by `tesmora setup`), and the server program started and
// stopped by the test.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "GlobalAtom.h"
#include "Process.h"
#include "TestKit.h"
#include "tests/CliRun.h"

// The number a query on an SQLite database counts; -1 when it fails.
inline int CountRows(const std::string& file, const std::string& sql) {
  sqlite3* db = nullptr;
  int n = -1;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      n = sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return n;
}

class CliInstallation : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_ = std::make_unique<tk::EnvGuard>("TESMORA_REGISTRY", tmp_.file("registry.ini").c_str());
    plugins_ = std::make_unique<tk::EnvGuard>("TESMORA_PLUGINS", (tk::BuildDir() + "/lib").c_str());
  }
  void TearDown() override {
    StopServer();
    plugins_.reset();
    registry_.reset();
  }
  std::string data() const { return tmp_.file("data"); }
  // Starts the server program and waits until its main thread logs its start
  // and is up (its configuration loaded).
  void StartServer() {
    const std::string log = data() + "/Logs/Tesmora.log";
    auto starts = [log] { return MainThreadStarts(log); };
    const int before = starts();
    host_ = std::make_unique<tk::Program>(std::vector<std::string>{tk::BuildFile("bin/TesmoraHost")});
    ASSERT_TRUE(tk::WaitFor(
        [&] { return starts() > before && ts::GlobalFindAtom(0, "atomMainThread") != 0; }, 30000));
  }
  // Starts the server program as a shell's `TesmoraHost &` does: the next
  // command follows as soon as the program runs (it may not hold its lock
  // nor have loaded the configuration yet).
  void StartServerAtOnce() {
    const std::string program = std::filesystem::canonical(tk::BuildFile("bin/TesmoraHost")).string();
    host_ = std::make_unique<tk::Program>(std::vector<std::string>{program});
    const pid_t pid = host_->pid();
    ASSERT_TRUE(tk::WaitFor([&] { return ts::ProcessExePath(pid) == program; }, 30000));
  }
  void StopServer() {
    if (!host_) return;
    kill(host_->pid(), SIGTERM);
    EXPECT_EQ(host_->Wait(), 0);
    host_.reset();
  }

  tk::TempDir tmp_;
  tk::ShmScope scope_;
  std::unique_ptr<tk::EnvGuard> registry_, plugins_;
  std::unique_ptr<tk::Program> host_;
};
