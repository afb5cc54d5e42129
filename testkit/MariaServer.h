// A MariaDB server for the tests of one process: its own data folder and
// Unix socket (no TCP), started on first use and stopped when the process
// ends. A watcher process stops it also when the test process dies.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "PgServer.h"  // InCi

namespace tk {

class MariaServer {
 public:
  // The server of this process, started on the first call; nullptr when it
  // cannot be started (the reason in *why).
  static MariaServer* Shared(std::string* why);

  ~MariaServer();
  MariaServer(const MariaServer&) = delete;
  MariaServer& operator=(const MariaServer&) = delete;

  // Path of the server's Unix socket.
  const std::string& socket() const { return sock_; }
  // Administrator; it logs in over the socket without a password.
  const std::string& user() const { return user_; }
  // The server's process, 0 when it does not run.
  int Pid() const { return serverPid_ > 0 ? serverPid_ : 0; }
  // Runs SQL through the command-line client, on database `db` when given:
  // true when it succeeded; the output (or the error) in *out.
  bool Sql(const std::string& sql, std::string* out = nullptr, const std::string& db = "") const;
  // Stops the server (its data stay; clients lose their connections) and
  // starts it again on the same socket: true when done, else the reason in *why.
  bool Halt(std::string* why = nullptr);
  bool Resume(std::string* why = nullptr);
  // For a failed test: keeps the server's logs (not its data) after the run
  // and tells where they are, whether the server still runs and how its
  // error log ends.
  std::string Keep() const;

 private:
  MariaServer() = default;
  bool Start(std::string* why);
  void Stop();

  // Starts mariadbd and waits until it listens (else the reason in *why).
  bool Launch(std::string* why);

  std::vector<std::string> argv_;  // the server's command line
  std::string dir_;
  std::string dataDir_;
  std::string sock_;
  std::string user_ = "root";
  int serverPid_ = -1;
  int watchFd_ = -1;
  int watchPid_ = -1;
};

}  // namespace tk

// In a test or SetUp: binds `var` to the shared server; without one the
// test fails in CI and is skipped elsewhere, with the reason.
#define TK_REQUIRE_MARIA(var)                                         \
  tk::MariaServer* var = nullptr;                                     \
  do {                                                                \
    std::string tk_why_;                                              \
    var = tk::MariaServer::Shared(&tk_why_);                          \
    if (!var) {                                                       \
      if (tk::InCi()) FAIL() << "MariaDB server: " << tk_why_;       \
      else GTEST_SKIP() << "MariaDB server: " << tk_why_;             \
    }                                                                 \
  } while (0)
