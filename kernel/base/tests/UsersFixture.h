// An installation of its own for the user tests: settings store in a temp
// folder (it holds the installation's key for check words), SQLite data
// path, and a scripted login dialog.
#pragma once

#include <sqlite3.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "Installation.h"
#include "tests/SessionFixture.h"
#include "base/Settings.h"
#include "base/UiHost.h"
#include "base/Users.h"

// A host that answers the login dialog with a script.
class ScriptedUi : public ts::UiHost {
 public:
  std::function<void(LoginDlg&)> login;
  int logins = 0;
  std::string lastMessage;
  bool RunLogin(LoginDlg& dialog) override {
    ++logins;
    if (login) login(dialog);
    if (!dialog.Closed()) dialog.Cancel();
    return true;
  }
  void ShowMessage(const std::string& title, const std::string& text) override { lastMessage = title + ": " + text; }
};

class UsersTest : public SessionTest {
 protected:
  void SetUp() override {
    // An installation whose set-up configured the initial password "supervisor".
    std::ofstream(reg_.file("registry.ini"))
        << tk::InstallationStore(reg_.path(), initial_.empty() ? "" : "SupervisorPassword=sz:" + initial_ + "\n");
    env_ = std::make_unique<tk::EnvGuard>("TESMORA_REGISTRY", reg_.file("registry.ini").c_str());
    ASSERT_EQ(RgInit(), 1);
    SessionTest::SetUp();
    ResetUsers();
    ts::SetUiHost(&ui_);
  }
  void TearDown() override {
    ts::SetUiHost(nullptr);
    ResetUsers();
    SessionTest::TearDown();
  }

  std::string Cnf() const { return DbFile("TESMORACNF"); }
  // First column of the first row, "" when none.
  std::string Query(const char* sql) const {
    std::string out;
    sqlite3* db = nullptr;
    if (sqlite3_open(Cnf().c_str(), &db) == SQLITE_OK) {
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW &&
          sqlite3_column_text(st, 0))
        out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return out;
  }
  std::string RegistryText() const {
    std::ifstream in(reg_.file("registry.ini"));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Logs the primary user in (creating it on an empty table).
  void LoginSupervisor() { ASSERT_EQ(GetRights("Supervisor:supervisor", 2, 0), kRightsAll); }

  std::string initial_ = "supervisor";  // empty: a fresh installation without one
  tk::TempDir reg_;
  std::unique_ptr<tk::EnvGuard> env_;
  ScriptedUi ui_;
};
