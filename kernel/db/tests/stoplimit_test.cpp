// The stop's limit of a statement on the database servers: while the stop
// runs here, a statement within its limit runs to its end (nothing cancels
// it), one past its limit fails after it and ends the stop's writing to that
// database; a program that only asked the stop is left alone.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/Settings.h"
#include "base/Tesmora.h"
#include "main/MainTred.h"
#include "tests/OdbcFixture.h"
#include "Frozen.h"

namespace {

using Steady = std::chrono::steady_clock;

long MsSince(Steady::time_point t0) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - t0).count());
}

// The installation stops (the shared flag); with `here` this process runs
// the stop, as the server's main thread would, with `limitMs` as the limit
// of each statement.
class Stop {
 public:
  Stop(bool here, uint32_t limitMs) : keep_(StopLimitMs) {
    StopLimitMs = limitMs;
    StopHereForTests(here);
    RefreshCash(1);
  }
  ~Stop() {
    RefreshCash(4);
    StopHereForTests(false);
    StopLimitMs = keep_;
  }
  Stop(const Stop&) = delete;
  Stop& operator=(const Stop&) = delete;

 private:
  uint32_t keep_;
};

// A statement that runs `seconds` on the kind's server and fails when cut
// short (MariaDB answers a bare SLEEP cut short without an error).
std::string Sleep(bool pg, const char* seconds) {
  return pg ? std::string("SELECT pg_sleep(") + seconds + ")"
            : std::string("SELECT COUNT(*) FROM (SELECT 1 AS n) x WHERE SLEEP(") + seconds + ") = 0";
}

// A statement of the stop within its limit is not cancelled; one past it
// fails within the limit and a margin, and the stop writes nothing more to
// that database.
void LimitsOfTheStopsStatements(OdbcTest* t, const std::string& dsn, bool pg) {
  {
    Stop stop(true, 5000);
    _qodbc* q = t->Open(dsn.c_str());
    ASSERT_NE(q, nullptr);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ODBC_Execute(q, Sleep(pg, "0.3").c_str()), 1) << i << ": " << q->error;
    EXPECT_FALSE(StopWritingEndedFor(dsn.c_str()));
    t->Close(q);
  }
  {
    Stop stop(true, 300);
    _qodbc* q = t->Open(dsn.c_str());
    ASSERT_NE(q, nullptr);
    const auto t0 = Steady::now();
    EXPECT_EQ(ODBC_Execute(q, Sleep(pg, "20").c_str()), 0);
    EXPECT_LT(MsSince(t0), 300 + 1500) << q->error;
    std::string why;
    EXPECT_TRUE(StopWritingEndedFor(dsn.c_str(), &why)) << q->error;
    EXPECT_EQ(why, q->error);
    t->Close(q);
  }
}

// A program that asked the stop, with no main thread of its own, reads and
// writes as before, afterwards too.
void AProgramThatAskedTheStopReadsAfterwards(OdbcTest* t, const std::string& dsn, bool pg) {
  Stop stop(false, 50);
  _qodbc* q = t->Open(dsn.c_str());
  ASSERT_NE(q, nullptr);
  int ok = 0;
  for (int i = 0; i < 10; ++i) ok += ODBC_Execute(q, Sleep(pg, "0.1").c_str()) == 1 ? 1 : 0;
  EXPECT_EQ(ok, 10) << q->error;
  EXPECT_FALSE(StopWritingEndedFor(dsn.c_str()));
  t->Close(q);
}

TEST_F(PgOdbcTest, AtAStopAStatementWithinItsLimitRunsAndOnePastItEndsTheWriting) {
  LimitsOfTheStopsStatements(this, dsn_, true);
}

TEST_F(MariaOdbcTest, AtAStopAStatementWithinItsLimitRunsAndOnePastItEndsTheWriting) {
  LimitsOfTheStopsStatements(this, dsn_, false);
}

// A server process frozen while this test holds it (as a host whose network
// went quiet); it goes on when the test ends, whatever the test found.
class Frozen {
 public:
  explicit Frozen(pid_t pid) : pid_(pid) { kill(pid_, SIGSTOP); }
  ~Frozen() { kill(pid_, SIGCONT); }
  Frozen(const Frozen&) = delete;
  Frozen& operator=(const Frozen&) = delete;

 private:
  pid_t pid_;
};

// The backend serving a connection of the stop is frozen: a cancel does not
// reach it, and the driver waits on its socket. The statement still ends
// within its limit and the watcher's graces, and the stop writes no more to
// that database; once the backend goes on, a new connection writes again.
// Frozen before the stop's first statement there (the limits it sets) and
// during a later one.
TEST_F(PgOdbcTest, AtAStopAStatementOfAFrozenBackendEndsWithinItsLimit) {
  constexpr uint32_t kLimitMs = 300;
  // The watcher's cancel after the limit, its cut after the cancel, a busy machine.
  constexpr long kBoundMs = kLimitMs + 200 + 500 + 1500;
  _qodbc* setup = Open(dsn_.c_str());
  ASSERT_NE(setup, nullptr);
  ASSERT_EQ(ODBC_Execute(setup, "CREATE TABLE t(n integer)"), 1) << setup->error;
  Close(setup);
  for (const bool limitsSet : {false, true}) {
    SCOPED_TRACE(limitsSet ? "frozen during a statement" : "frozen before the stop's first statement");
    Stop stop(true, kLimitMs);
    _qodbc* q = Open(dsn_.c_str());
    ASSERT_NE(q, nullptr);
    if (limitsSet) {
      ASSERT_EQ(ODBC_Execute(q, "INSERT INTO t VALUES(1)"), 1) << q->error;
    }
    // Found from another connection, as an operator would.
    const std::string out = PgValue(
        "SELECT 'pid=' || string_agg(pid::text, ',') || ';' FROM pg_stat_activity WHERE datname = current_database() "
        "AND pid <> pg_backend_pid() AND backend_type = 'client backend'");
    const size_t at = out.find("pid=");
    ASSERT_NE(at, std::string::npos) << out;
    const std::string pid = out.substr(at + 4, out.find(';', at) - at - 4);
    ASSERT_EQ(pid.find(','), std::string::npos) << "one connection: " << out;
    ASSERT_GT(std::atoi(pid.c_str()), 0) << out;
    long took = 0;
    int r = -1;
    {
      Frozen frozen(std::atoi(pid.c_str()));
      const auto t0 = Steady::now();
      r = ODBC_Execute(q, "INSERT INTO t VALUES(2)");
      took = MsSince(t0);
    }
    EXPECT_EQ(r, 0);
    EXPECT_LT(took, kBoundMs) << q->error;
    EXPECT_TRUE(StopWritingEndedFor(dsn_.c_str())) << q->error;
    Close(q);
  }
  // The server serves again. (A statement the frozen backend had taken in
  // may still run when it goes on: it reads what was sent before the cut.)
  _qodbc* q = Open(dsn_.c_str());
  ASSERT_NE(q, nullptr);
  ASSERT_EQ(ODBC_Execute(q, "INSERT INTO t VALUES(3)"), 1) << q->error;
  Close(q);
  const std::string rows = PgValue("SELECT 'rows=' || string_agg(n::text, ',' ORDER BY n) || ';' FROM t");
  EXPECT_TRUE(rows.find("rows=1,3;") != std::string::npos || rows.find("rows=1,2,3;") != std::string::npos) << rows;
}

// Another part of the process (a driver's connection to a meter over the
// network) opens a socket while a connection to the database server is
// made. While armed, each connect opens one such socket to a listener of
// the test's own, then connects as the driver manager would.
class SocketBeside {
 public:
  SocketBeside() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(listener_, 16) == 0 &&
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &n) == 0)
      at_ = a;
    self_ = this;
    OdbcCalls().Connect = Connect;
  }
  ~SocketBeside() {
    OdbcCalls().Connect = DefaultOdbcCalls().Connect;
    self_ = nullptr;
    for (int fd : opened_) close(fd);
    close(listener_);
  }
  SocketBeside(const SocketBeside&) = delete;
  SocketBeside& operator=(const SocketBeside&) = delete;
  void Arm(bool on) { armed_ = on; }
  int opened() const { return static_cast<int>(opened_.size()); }

 private:
  static SQLRETURN Connect(SQLHDBC c, SQLCHAR* dsn, SQLSMALLINT dl, SQLCHAR* user, SQLSMALLINT ul, SQLCHAR* pwd,
                           SQLSMALLINT pl) {
    if (SocketBeside* s = self_; s && s->armed_.exchange(false)) {
      const int fd = socket(AF_INET, SOCK_STREAM, 0);
      if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&s->at_), sizeof s->at_) == 0)
        s->opened_.push_back(fd);
      else if (fd >= 0)
        close(fd);
    }
    return DefaultOdbcCalls().Connect(c, dsn, dl, user, ul, pwd, pl);
  }
  static inline SocketBeside* self_ = nullptr;
  int listener_ = -1;
  sockaddr_in at_{};
  std::atomic<bool> armed_{false};
  std::vector<int> opened_;
};

// Processes of a database server frozen while this holds them; they go on
// when it ends, or after `maxMs` at the latest, so that a statement the
// stop did not cut off still ends and the test can tell how long it took.
class FrozenAtMost {
 public:
  FrozenAtMost(std::vector<pid_t> pids, long maxMs) : pids_(std::move(pids)) {
    for (pid_t p : pids_) kill(p, SIGSTOP);
    // A stop reaches each thread of a process in its own time.
    for (int i = 0; i < 400 && !AllStopped(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    thaw_ = std::thread([this, maxMs] {
      std::unique_lock<std::mutex> lock(m_);
      cv_.wait_for(lock, std::chrono::milliseconds(maxMs), [this] { return done_; });
      for (pid_t p : pids_) kill(p, SIGCONT);
    });
  }
  ~FrozenAtMost() {
    {
      std::lock_guard<std::mutex> lock(m_);
      done_ = true;
    }
    cv_.notify_all();
    thaw_.join();
  }
  FrozenAtMost(const FrozenAtMost&) = delete;
  FrozenAtMost& operator=(const FrozenAtMost&) = delete;

 private:
  // Every thread of the processes held ("T" in its stat), but the kernel's
  // own workers of their asynchronous input and output, which no signal holds.
  bool AllStopped() const {
    for (pid_t p : pids_) {
      const std::string tasks = "/proc/" + std::to_string(p) + "/task";
      std::error_code ec;
      for (const auto& e : std::filesystem::directory_iterator(tasks, ec)) {
        std::ifstream comm(e.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name.rfind("iou-", 0) == 0) continue;
        std::ifstream in(e.path() / "stat");
        const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const size_t close = stat.rfind(')');
        if (close == std::string::npos || close + 2 >= stat.size()) continue;  // gone meanwhile
        if (stat[close + 2] != 'T' && stat[close + 2] != 't') return false;
      }
    }
    return true;
  }
  std::vector<pid_t> pids_;
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thaw_;
};

// A connection made at the stop while another part of the process opened a
// socket of its own (the data source's server known from an earlier
// connection through `setupDsn` when that is `dsn`, else not known): once
// its server goes quiet, a statement of the stop still ends within its
// limit and the watcher's graces, and the stop writes no more to that
// database. `quiet` names the processes to freeze.
template <typename Quiet>
void AQuietServerIsCutOffBesideAnotherSocket(OdbcTest* t, const std::string& dsn, const std::string& setupDsn,
                                             Quiet quiet) {
  constexpr uint32_t kLimitMs = 300;
  // The watcher's cancel after the limit, its cut after the cancel, a busy machine.
  constexpr long kBoundMs = kLimitMs + 200 + 500 + 1500;
  _qodbc* setup = t->Open(setupDsn.c_str());
  ASSERT_NE(setup, nullptr);
  ASSERT_EQ(ODBC_Execute(setup, "CREATE TABLE t(n integer)"), 1) << setup->error;
  t->Close(setup);
  SocketBeside beside;
  Stop stop(true, kLimitMs);
  beside.Arm(true);
  _qodbc* q = t->Open(dsn.c_str());
  beside.Arm(false);
  ASSERT_NE(q, nullptr);
  ASSERT_EQ(beside.opened(), 1);
  ASSERT_EQ(ODBC_Execute(q, "INSERT INTO t VALUES(1)"), 1) << q->error;
  const std::vector<pid_t> pids = quiet();
  ASSERT_FALSE(pids.empty());
  long took = 0;
  int r = -1;
  {
    FrozenAtMost frozen(pids, 15000);
    const auto t0 = Steady::now();
    r = ODBC_Execute(q, "INSERT INTO t VALUES(2)");
    took = MsSince(t0);
  }
  EXPECT_EQ(r, 0);
  EXPECT_LT(took, kBoundMs) << q->error;
  EXPECT_TRUE(StopWritingEndedFor(dsn.c_str())) << q->error;
  t->Close(q);
}

// The one backend of the test's database serving this process.
std::vector<pid_t> TheBackend(PgOdbcTest* t) {
  const std::string out = t->PgValue(
      "SELECT 'pid=' || string_agg(pid::text, ',') || ';' FROM pg_stat_activity WHERE datname = current_database() "
      "AND pid <> pg_backend_pid() AND backend_type = 'client backend'");
  const size_t at = out.find("pid=");
  std::vector<pid_t> pids;
  if (at == std::string::npos) return pids;
  const std::string pid = out.substr(at + 4, out.find(';', at) - at - 4);
  EXPECT_EQ(pid.find(','), std::string::npos) << "one connection: " << out;
  pids.push_back(std::atoi(pid.c_str()));
  return pids;
}

TEST_F(PgOdbcTest, AtAStopAFrozenBackendIsCutOffAlsoWhenAnotherSocketOpenedDuringItsConnect) {
  AQuietServerIsCutOffBesideAnotherSocket(this, dsn_, dsn_, [this] { return TheBackend(this); });
}

TEST_F(MariaOdbcTest, AtAStopAFrozenServerIsCutOffAlsoWhenAnotherSocketOpenedDuringItsConnect) {
  AQuietServerIsCutOffBesideAnotherSocket(this, dsn_, dsn_, [this] { return std::vector<pid_t>{server_->Pid()}; });
}

// The same when the connect was the data source's first in the process: no
// address tells the two sockets apart.
TEST_F(PgOdbcTest, AtAStopAFrozenBackendIsCutOffWhenAnotherSocketOpenedDuringTheFirstConnect) {
  AddPgSource((dsn_ + "s").c_str());
  AQuietServerIsCutOffBesideAnotherSocket(this, dsn_, dsn_ + "s", [this] { return TheBackend(this); });
}

TEST_F(MariaOdbcTest, AtAStopAFrozenServerIsCutOffWhenAnotherSocketOpenedDuringTheFirstConnect) {
  AddSource((dsn_ + "s").c_str());
  AQuietServerIsCutOffBesideAnotherSocket(this, dsn_, dsn_ + "s",
                                          [this] { return std::vector<pid_t>{server_->Pid()}; });
}

// The first connect of a data source in this process (no earlier connection
// told its server's address) meets a database server frozen whole, as a
// server started while its database's host went quiet: begun before the
// stop (no login time-out) or at it, the connect still fails within the
// stop's limit of a statement and the watcher's graces (or its login
// time-out), and the stop writes no more to that database. `quiet` names
// every process of the database server.
struct FirstConnectCase {
  const char* name;
  bool beforeStop;  // the connect waits for the server when the stop begins
};

class ConnectBegun {
 public:
  ConnectBegun() {
    self_ = this;
    OdbcCalls().Connect = Connect;
  }
  ~ConnectBegun() {
    OdbcCalls().Connect = DefaultOdbcCalls().Connect;
    self_ = nullptr;
  }
  ConnectBegun(const ConnectBegun&) = delete;
  ConnectBegun& operator=(const ConnectBegun&) = delete;
  // Waits until a connect was handed to the driver.
  bool Wait() {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [this] { return begun_; });
  }

 private:
  static SQLRETURN Connect(SQLHDBC c, SQLCHAR* dsn, SQLSMALLINT dl, SQLCHAR* user, SQLSMALLINT ul, SQLCHAR* pwd,
                           SQLSMALLINT pl) {
    if (ConnectBegun* s = self_) {
      std::lock_guard<std::mutex> lock(s->m_);
      s->begun_ = true;
      s->cv_.notify_all();
    }
    return DefaultOdbcCalls().Connect(c, dsn, dl, user, ul, pwd, pl);
  }
  static inline ConnectBegun* self_ = nullptr;
  std::mutex m_;
  std::condition_variable cv_;
  bool begun_ = false;
};

template <typename Quiet>
void AFirstConnectToAFrozenServerEndsAtTheStop(const std::string& dsn, Quiet quiet) {
  constexpr uint32_t kLimitMs = 300;
  // The watcher's cut after the limit and its grace (or a login time-out of
  // a whole second), a busy machine.
  constexpr long kBoundMs = 1000 + 500 + 1500;
  for (const FirstConnectCase c : {FirstConnectCase{"begun before the stop", true},
                                   FirstConnectCase{"begun at the stop", false}}) {
    SCOPED_TRACE(c.name);
    // A data source this process never connected to.
    const std::string name = c.beforeStop ? dsn : dsn + "b";
    const std::vector<pid_t> pids = quiet(name);
    ASSERT_FALSE(pids.empty());
    ConnectBegun begun;
    long took = 0;
    _qodbc* q = nullptr;
    int err = -1;
    std::optional<Stop> stop;
    {
      FrozenAtMost frozen(pids, 15000);
      if (!c.beforeStop) stop.emplace(true, kLimitMs);
      auto t0 = Steady::now();
      std::thread connect([&] { q = ODBC_Open(name.c_str(), &err); });
      if (c.beforeStop) {
        ASSERT_TRUE(begun.Wait());
        stop.emplace(true, kLimitMs);
        t0 = Steady::now();
      }
      connect.join();
      took = MsSince(t0);
    }
    EXPECT_EQ(q, nullptr);
    if (q) ODBC_Close(q);
    EXPECT_NE(err, 0);
    EXPECT_LT(took, kBoundMs);
    EXPECT_TRUE(StopWritingEndedFor(name.c_str()));
  }
}

TEST_F(PgOdbcTest, AtAStopTheFirstConnectToAServerFrozenWholeEnds) {
  AddPgSource((dsn_ + "b").c_str());
  AFirstConnectToAFrozenServerEndsAtTheStop(dsn_, [this](const std::string&) {
    std::vector<pid_t> all = tk::ChildrenOf(pg_->Pid());
    all.insert(all.begin(), pg_->Pid());
    return all;
  });
}

TEST_F(MariaOdbcTest, AtAStopTheFirstConnectToAServerFrozenWholeEnds) {
  AddSource((dsn_ + "b").c_str());
  AFirstConnectToAFrozenServerEndsAtTheStop(dsn_, [this](const std::string&) { return std::vector<pid_t>{server_->Pid()}; });
}

TEST_F(PgOdbcTest, AProgramThatAskedTheStopReadsAfterwards) { AProgramThatAskedTheStopReadsAfterwards(this, dsn_, true); }

TEST_F(MariaOdbcTest, AProgramThatAskedTheStopReadsAfterwards) {
  AProgramThatAskedTheStopReadsAfterwards(this, dsn_, false);
}

}  // namespace
