// From which time open sessions may still hand values over: a session from
// its opening, or from the oldest value waiting in its batch until that is
// posted; the earliest over every live process.
#include "drivers/PendingValues.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/DriverSessionFixture.h"

namespace {

constexpr uint32_t kNone = 0xFFFFFFFF;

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

}  // namespace
