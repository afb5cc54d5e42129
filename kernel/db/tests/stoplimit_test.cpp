// The stop's limit of a statement on the database servers: while the stop
// runs here, a statement within its limit runs to its end (nothing cancels
// it), one past its limit fails after it and ends the stop's writing to that
// database; a program that only asked the stop is left alone.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "base/Settings.h"
#include "base/Tesmora.h"
#include "main/MainTred.h"
#include "tests/OdbcFixture.h"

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

TEST_F(PgOdbcTest, AProgramThatAskedTheStopReadsAfterwards) { AProgramThatAskedTheStopReadsAfterwards(this, dsn_, true); }

TEST_F(MariaOdbcTest, AProgramThatAskedTheStopReadsAfterwards) {
  AProgramThatAskedTheStopReadsAfterwards(this, dsn_, false);
}

}  // namespace
