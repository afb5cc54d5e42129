// A PostgreSQL server for the tests of one process: its own data folder,
// socket folder and port, started on first use and stopped when the process
// ends. A watcher process stops it also when the test process dies.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace tk {

class PgServer {
 public:
  // The server of this process, started on the first call; nullptr when it
  // cannot be started (the reason in *why).
  static PgServer* Shared(std::string* why);

  ~PgServer();
  PgServer(const PgServer&) = delete;
  PgServer& operator=(const PgServer&) = delete;

  // Folder of the server's Unix socket (the host a client names).
  const std::string& socketDir() const { return sockDir_; }
  int port() const { return port_; }
  // The server's main process (postmaster), 0 when it does not run.
  int Pid() const;
  // Superuser; local connections need no password.
  const std::string& user() const { return user_; }
  // Runs SQL through psql on database `db`: true when it succeeded; the
  // output (or the error) in *out.
  bool Psql(const std::string& sql, std::string* out = nullptr, const std::string& db = "postgres") const;
  // Stops the server (its data stay; clients lose their connections) and
  // starts it again on the same port: true when done, else the reason in *why.
  bool Halt(std::string* why = nullptr);
  bool Resume(std::string* why = nullptr);
  // For a failed test: keeps the server's logs (not its data) after the
  // run and tells where they are, whether the server still runs and how
  // its log ends.
  std::string Keep() const;

 private:
  PgServer() = default;
  bool Start(std::string* why);
  void Stop();

  // The pg_ctl command line as the server's account, before its arguments.
  std::vector<std::string> Ctl() const;

  std::string bin_;
  std::vector<std::string> as_;  // runs a command as the server's account
  std::string opts_;             // server options of pg_ctl start
  std::string dir_;
  std::string dataDir_;
  std::string sockDir_;
  std::string user_ = "postgres";
  int port_ = 0;
  int watchFd_ = -1;
  int watchPid_ = -1;
};

// True when the tests run in CI (CI=true): a missing server is then a failure.
bool InCi();

}  // namespace tk

// In a test or SetUp: binds `var` to the shared server; without one the
// test fails in CI and is skipped elsewhere, with the reason.
#define TK_REQUIRE_PG(var)                                           \
  tk::PgServer* var = nullptr;                                       \
  do {                                                               \
    std::string tk_why_;                                             \
    var = tk::PgServer::Shared(&tk_why_);                            \
    if (!var) {                                                      \
      if (tk::InCi()) FAIL() << "PostgreSQL server: " << tk_why_;   \
      else GTEST_SKIP() << "PostgreSQL server: " << tk_why_;         \
    }                                                                \
  } while (0)
