// The stop's limit of a statement on the database servers: while the stop
// runs here, a statement within its limit runs to its end (nothing cancels
// it), one past its limit fails after it and ends the stop's writing to that
// database; a program that only asked the stop is left alone.
#include <chrono>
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

TEST_F(PgOdbcTest, AProgramThatAskedTheStopReadsAfterwards) { AProgramThatAskedTheStopReadsAfterwards(this, dsn_, true); }

TEST_F(MariaOdbcTest, AProgramThatAskedTheStopReadsAfterwards) {
  AProgramThatAskedTheStopReadsAfterwards(this, dsn_, false);
}

}  // namespace
