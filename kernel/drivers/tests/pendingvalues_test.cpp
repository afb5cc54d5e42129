// From which time open sessions may still hand values over: a session from
// its opening, or from the oldest value waiting in its batch until that is
// posted; the earliest over every live process.
#include "drivers/PendingValues.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cache/PostRing.h"
#include "db/AggFunc.h"
#include "db/quvdb.h"
#include "tests/DriverSessionFixture.h"

namespace {

constexpr uint32_t kNone = 0xFFFFFFFF;

// Kernel processes that each run `body` and then stay alive until the end of
// the scope (or End): until the write end of their hold pipe is closed in
// every process. A child therefore closes the write ends of every group,
// or a group ended while another lives would wait for its children forever.
class Processes {
 public:
  ~Processes() { End(); }
  // Starts one; false when it could not run `body`.
  template <typename F>
  bool Start(F body) {
    int ready[2], hold[2];
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(hold, O_CLOEXEC) != 0) return false;
    const pid_t child = fork();
    if (child < 0) return false;
    if (child == 0) {
      close(ready[0]);
      close(hold[1]);
      for (int fd : everyHold_) close(fd);
      body();
      const char c = 1;
      if (write(ready[1], &c, 1) != 1) _exit(1);
      char end;
      while (read(hold[0], &end, 1) < 0) {
      }
      _exit(0);
    }
    close(ready[1]);
    close(hold[0]);
    pids_.push_back(child);
    holds_.push_back(hold[1]);
    everyHold_.push_back(hold[1]);
    char c = 0;
    const bool ran = read(ready[0], &c, 1) == 1;
    close(ready[0]);
    return ran;
  }
  void End() {
    for (int fd : holds_) {
      close(fd);
      std::erase(everyHold_, fd);
    }
    for (pid_t p : pids_) waitpid(p, nullptr, 0);
    holds_.clear();
    pids_.clear();
  }

 private:
  std::vector<pid_t> pids_;
  std::vector<int> holds_;
  static inline std::vector<int> everyHold_;
};

TEST_F(DriverSessionTest, SessionsHoldBackFromTheirOpeningOrTheirOldestWaitingValue) {
  constexpr uint32_t kW = 1700000000;
  ts::FakeClock clock(kW);
  ts::ScopedClock use(&clock);
  ASSERT_EQ(PendingSince(), kNone);
  _dlldef* a = Open(20);
  ASSERT_NE(a, nullptr) << err_;
  EXPECT_EQ(PendingSince(), kW);
  EXPECT_EQ(PendingTo(kW - 100, kW + 5), kW);
  EXPECT_EQ(PendingTo(kW + 1, kW + 5), kW + 1);  // never before `from`
  EXPECT_EQ(PendingTo(kW - 100, kW - 10), kW - 10);

  // A value older than the session waits in its batch.
  S().value(TREND_ARC, 40, 7, kW - 50);
  int code = 0;
  char buf[256];
  EXPECT_EQ(DLL_CheckMsg(a, &code, buf, sizeof buf), 0);
  EXPECT_EQ(PendingSince(), kW - 50);
  clock.SetWall(kW + 10);
  _dlldef* b = Open(21);
  ASSERT_NE(b, nullptr) << err_;
  EXPECT_EQ(PendingSince(), kW - 50);

  // The device session's end posts the batch.
  S().message(MSG_SESSION_OK, "Session sucessful");
  EXPECT_EQ(DLL_CheckMsg(a, &code, buf, sizeof buf), 1);
  EXPECT_EQ(code, MSG_SESSION_OK);
  EXPECT_EQ(ValuePosts().size(), 1u);
  EXPECT_EQ(PendingSince(), kW);
  EXPECT_EQ(DLL_Close(a), 1);
  EXPECT_EQ(PendingSince(), kW + 10);
  EXPECT_EQ(DLL_Close(b), 1);
  EXPECT_EQ(PendingSince(), kNone);
  // A failed open holds nothing back.
  EXPECT_EQ(Open(24), nullptr);
  EXPECT_EQ(PendingSince(), kNone);
}

TEST_F(DriverSessionTest, AProcessThatDiedHoldsNothingBack) {
  ASSERT_EQ(PendingSince(), kNone);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    static int session;
    PendingMark(&session, 1000);
    const char c = 1;
    if (write(ready[1], &c, 1) != 1) _exit(1);
    pause();
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  close(ready[1]);
  int mine;
  PendingMark(&mine, 2000);
  EXPECT_EQ(PendingSince(), 1000u);
  kill(child, SIGKILL);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  EXPECT_EQ(PendingSince(), 2000u);
  PendingMark(&mine, 0);
  EXPECT_EQ(PendingSince(), kNone);
}

// More processes than places, each of which once had a session, take no
// place for good: a session of another process is seen by an export.
TEST_F(DriverSessionTest, AProcessLetsGoOfItsPlaceWhenItsLastSessionEnds) {
  constexpr uint32_t kW = 1700000000;
  ASSERT_EQ(PendingSince(), kNone);
  Processes done;
  for (uint32_t i = 0; i < kPendingSlots + 4; ++i)
    ASSERT_TRUE(done.Start([i] {
      static int session;
      PendingMark(&session, kW - 1000 + i);
      PendingMark(&session, 0);
    })) << i;
  EXPECT_EQ(PendingSince(), kNone);
  Processes polling;
  ASSERT_TRUE(polling.Start([] {
    static int session;
    PendingMark(&session, kW);
  }));
  EXPECT_LE(PendingTo(kW - 100, kW + 100), kW);
  EXPECT_EQ(PendingSince(), kW);
  polling.End();
  EXPECT_EQ(PendingSince(), kNone);
  EXPECT_EQ(LogText().find("TesmoraDLL_Pending: all"), std::string::npos) << LogText();
}

// Sessions open in more processes than there are places: the one that finds
// none holds every export back to its start, says so once, and lets go when
// its sessions end or when it dies.
TEST_F(DriverSessionTest, SessionsThatNoPlacePublishesHoldExportsBackToTheirStart) {
  constexpr uint32_t kW = 1700000000;
  ASSERT_EQ(PendingSince(), kNone);
  Processes open;
  for (uint32_t i = 0; i < kPendingSlots; ++i)
    ASSERT_TRUE(open.Start([] {
      static int session;
      PendingMark(&session, kW + 500);
    })) << i;
  EXPECT_EQ(PendingSince(), kW + 500);
  // This process has no place: its own session is unpublished.
  int session = 0, other = 0;
  PendingMark(&session, kW + 100);
  PendingMark(&other, kW + 90);
  EXPECT_EQ(PendingTo(kW - 100, kW + 1000), kW - 100);
  EXPECT_EQ(PendingTo(kW + 10, kW + 1000), kW + 10);
  PendingMark(&other, 0);
  EXPECT_EQ(PendingSince(), 0u);
  // Another process (forked while the mark is held) sees it too.
  EXPECT_EQ(tk::RunInChild([] { return PendingSince() == 0 ? 0 : 1; }), 0);
  Processes reader;  // forked while the mark is held, it lives on past it
  ASSERT_TRUE(reader.Start([] {
    if (PendingSince() != 0) _exit(3);
  }));
  PendingMark(&session, 0);
  EXPECT_EQ(PendingSince(), kW + 500);
  const std::string log = LogText();
  const std::string told = "TesmoraDLL_Pending: all 256 places are taken";
  EXPECT_NE(log.find(told), std::string::npos) << log;
  EXPECT_EQ(log.find(told), log.rfind(told)) << log;
  // It names the process: its id and program.
  const std::string who = told + " (process " + std::to_string(getpid()) + ", " + program_invocation_short_name + ")";
  EXPECT_NE(log.find(who), std::string::npos) << log;
  // A process without a place that dies holds nothing back.
  Processes overflowing;
  ASSERT_TRUE(overflowing.Start([] {
    static int s;
    PendingMark(&s, kW + 300);
  }));
  EXPECT_EQ(PendingSince(), 0u);
  overflowing.End();  // its hold ends: it exits with its session open
  EXPECT_EQ(PendingSince(), kW + 500);
  // Once a place is free, a process that had none takes it.
  PendingMark(&session, kW + 200);
  EXPECT_EQ(PendingSince(), 0u);
  open.End();
  PendingMark(&session, kW + 250);
  EXPECT_EQ(PendingSince(), kW + 250);
  PendingMark(&session, 0);
  EXPECT_EQ(PendingSince(), kNone);
}

// With no server running, a value it took waits in the ring unwritten: a
// read that reaches past its time is told, one that ends before it is not.
TEST_F(DriverSessionTest, AReadWithNoServerIsToldOfTheValuesWaitingInTheRing) {
  QuvInstallOdbc();
  const uint32_t t = static_cast<uint32_t>(ts::Now()) / 3600 * 3600 - 7200;
  ASSERT_EQ(CurCashPost(kPostArchive | 40, t, 5.0, 0), 1);
  tesmora d;
  ASSERT_EQ(d.Open("Tesmora"), 1);
  auto told = [&] { return std::string(d.Block()->error) == kPendingNoServer; };
  struct Case {
    uint32_t from, to, dt2;
    bool told;
  };
  const Case cases[] = {
      {t - 3600, t, 0, false},     // ends before the waiting value
      {t - 3600, t + 1, 0, true},  // reaches it
      {t, t + 3600, 0, true},
      {0, 0, t - 10, true},        // by write time: every waiting value
  };
  for (const Case& c : cases) {
    ASSERT_EQ(d.Trend(40u, c.from, c.to, c.dt2), 1);
    EXPECT_EQ(told(), c.told) << c.from - t << " " << c.to - t << " " << d.Block()->error;
  }
  // Aggregates alike.
  uint32_t at = 0;
  double v = 0;
  ASSERT_EQ(d.Trend(40u, t - 3600, t, 0), 1);
  EXPECT_GE(ODBC_Aggregate(d.Block(), 40, t - 3600, t, kAggAvgTm, &at, &v), 0);
  EXPECT_FALSE(told()) << d.Block()->error;
  EXPECT_GE(ODBC_Aggregate(d.Block(), 40, t - 3600, t + 3600, kAggAvgTm, &at, &v), 0);
  EXPECT_TRUE(told()) << d.Block()->error;
  // Nothing waits once it is taken.
  cashpost p;
  while (CurCashPostTake(&p)) {
  }
  ASSERT_EQ(d.Trend(40u, t - 3600, t + 3600, 0), 1);
  EXPECT_FALSE(told()) << d.Block()->error;
  d.Close();
}

// While a session of another process is open, the values it read wait in
// it: a read (and an aggregate) reaching past the oldest time it may still
// hand over is told, one that ends before it is not; once it is closed, none.
TEST_F(DriverSessionTest, AReadDuringAnOpenSessionIsToldOfWhatItMayStillHandOver) {
  QuvInstallOdbc();
  const uint32_t t = static_cast<uint32_t>(ts::Now()) / 3600 * 3600 - 7200;
  Processes open;
  ASSERT_TRUE(open.Start([t] {
    static int s;
    PendingMark(&s, t);
  }));
  tesmora d;
  ASSERT_EQ(d.Open("Tesmora"), 1);
  auto told = [&] { return std::string(d.Block()->error) == kPendingSessions; };
  struct Case {
    uint32_t from, to, dt2;
    bool told;
  };
  const Case cases[] = {
      {t - 3600, t, 0, false},     // ends before what the session may hand over
      {t - 3600, t + 1, 0, true},  // reaches it
      {t, t + 3600, 0, true},
      {0, 0, t - 10, true},        // by write time: anything it hands over
  };
  for (const Case& c : cases) {
    ASSERT_EQ(d.Trend(40u, c.from, c.to, c.dt2), 1);
    EXPECT_EQ(told(), c.told) << c.from - t << " " << c.to - t << " " << d.Block()->error;
  }
  uint32_t at = 0;
  double v = 0;
  ASSERT_EQ(d.Trend(40u, t - 3600, t, 0), 1);
  EXPECT_GE(ODBC_Aggregate(d.Block(), 40, t - 3600, t, kAggAvgTm, &at, &v), 0);
  EXPECT_FALSE(told()) << d.Block()->error;
  EXPECT_GE(ODBC_Aggregate(d.Block(), 40, t - 3600, t + 3600, kAggAvgTm, &at, &v), 0);
  EXPECT_TRUE(told()) << d.Block()->error;
  // The nearest values: a span reaching what the session may hand over (or
  // without an end) is told, as the SELECT= of that span.
  struct Near {
    uint32_t at, lim;
    bool told;
  };
  const Near near[] = {{t - 7200, 3600, false}, {t - 1, 1, true}, {t - 7200, 0, true}, {t + 60, 60, true}};
  for (const Near& c : near) {
    uint32_t t1 = 0, t2 = 0, t3 = 0;
    double v1 = 0, v2 = 0, v3 = 0;
    EXPECT_EQ(ODBC_Nearest2(d.Block(), 40, c.at, &t1, &v1, &t2, &v2, &t3, &v3, c.lim), 1);
    EXPECT_EQ(told(), c.told) << static_cast<int64_t>(c.at) - t << " " << c.lim << " " << d.Block()->error;
  }
  open.End();  // the session's process ends
  ASSERT_EQ(d.Trend(40u, t - 3600, t + 3600, 0), 1);
  EXPECT_FALSE(told()) << d.Block()->error;
  {
    uint32_t t1 = 0;
    double v1 = 0;
    EXPECT_EQ(ODBC_Nearest2(d.Block(), 40, t, &t1, &v1, nullptr, nullptr, nullptr, nullptr, 0), 1);
    EXPECT_FALSE(told()) << d.Block()->error;
  }
  d.Close();
}

}  // namespace
