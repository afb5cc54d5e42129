// How `tesmora poll` waits for its sessions: a driver whose session window
// is longer than a fixed wait (a reference-time receiver without a fix,
// two minutes) ends with its own result, and a driver that never ends a
// session is given up after the devices' time-outs, on the injectable clock.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "../../host/PollWait.h"
#include "Clock.h"

namespace {

// Time moves only when the waiter sleeps (one thread: nothing to yield to).
class SteppedClock : public ts::Clock {
 public:
  uint64_t MonotonicMs() override { return ms_; }
  int64_t WallSeconds() override { return 1600000000 + static_cast<int64_t>(ms_ / 1000); }
  uint32_t WallMillis() override { return static_cast<uint32_t>(ms_ % 1000); }
  void SleepMs(uint32_t ms) override { ms_ += ms; }

 private:
  uint64_t ms_ = 1000;
};

TEST(PollWait, TheCapFollowsTheDevicesTimeOuts) {
  struct Case {
    std::vector<std::string> devstrs;
    uint32_t cap;
  } cases[] = {
      {{""}, 120 + 140},  // 7000 ms x 20
      {{"RESP=500 TOUTCNT=2"}, 120 + 120},  // at least a session window
      {{"NAME=x resp=20000 ToutCnt=30"}, 120 + 600},
      {{"XRESP=90000 RESP=1000", "RESP=30000 TOUTCNT=5"}, 120 + 120 + 150},
  };
  for (const Case& c : cases) EXPECT_EQ(poll_wait::CapSeconds(c.devstrs), c.cap) << c.devstrs[0];
}

// The session of a receiver without a fix ends after its two minutes with
// -17: the poll shows that end, past the 90 s it used to wait for a device.
TEST(PollWait, AReceiverWithoutAFixEndsWithItsOwnResult) {
  SteppedClock clock;
  ts::ScopedClock use(&clock);
  const uint64_t t0 = clock.MonotonicMs();
  std::vector<std::pair<int, std::string>> shown;
  const uint32_t cap = poll_wait::CapSeconds({"RESP=500 TOUTCNT=2"});
  const poll_wait::Outcome o = poll_wait::Wait(
      1, cap,
      [&](int* code, std::string* text) {
        if (clock.MonotonicMs() - t0 < 121000) return 0;
        if (!shown.empty()) return 0;
        *code = 101;
        *text = "Session unsucessful [-17] За время 121сек не получено сообщение с меткой времени\n";
        return 1;
      },
      [&](int code, const std::string& text) { shown.emplace_back(code, text); });
  EXPECT_FALSE(o.capReached);
  EXPECT_EQ(o.ended, 1);
  EXPECT_EQ(o.failed, 1);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_NE(shown[0].second.find("[-17]"), std::string::npos);
  EXPECT_LT(clock.MonotonicMs() - t0, uint64_t{cap} * 1000);
}

TEST(PollWait, ADriverThatNeverEndsIsGivenUpAtTheCap) {
  SteppedClock clock;
  ts::ScopedClock use(&clock);
  const uint64_t t0 = clock.MonotonicMs();
  int asked = 0;
  const poll_wait::Outcome o = poll_wait::Wait(
      2, 240, [&](int*, std::string*) { return ++asked, 0; }, [](int, const std::string&) {});
  EXPECT_TRUE(o.capReached);
  EXPECT_EQ(o.ended, 0);
  EXPECT_GE(clock.MonotonicMs() - t0, 240000u);
  EXPECT_LT(clock.MonotonicMs() - t0, 241000u);
  EXPECT_GT(asked, 1000);

  // A session that is gone ends the wait at once.
  const poll_wait::Outcome gone = poll_wait::Wait(
      1, 240, [](int*, std::string*) { return -1; }, [](int, const std::string&) {});
  EXPECT_TRUE(gone.broken);
  EXPECT_FALSE(gone.capReached);
}

// A stop asked (by a signal) while the sessions run ends the wait at the
// next message, counting the sessions that ended.
TEST(PollWait, AStopEndsTheWaitWithTheSessionsThatEnded) {
  SteppedClock clock;
  ts::ScopedClock use(&clock);
  volatile sig_atomic_t stop = 0;
  int asked = 0;
  const poll_wait::Outcome o = poll_wait::Wait(
      3, 240,
      [&](int* code, std::string*) {
        ++asked;
        if (asked == 2) stop = SIGINT;
        *code = 100;
        return 1;
      },
      [](int, const std::string&) {}, &stop);
  EXPECT_EQ(o.stopped, SIGINT);
  EXPECT_EQ(o.ended, 2);
  EXPECT_EQ(asked, 2);
  EXPECT_FALSE(o.capReached);
}

// The wait counts devices, not messages: an end naming a device already
// ended (a scan repeated while the request stands) does not end the wait
// before the other devices ended theirs.
TEST(PollWait, DevicesAreCountedNotMessages) {
  SteppedClock clock;
  ts::ScopedClock use(&clock);
  const std::vector<std::pair<int, std::string>> ends = {
      {101, "Session unsucessful, DEV=31 ERR=-12 line never quiet; 10 unexecuted items"},
      {101, "Session unsucessful, DEV=31 ERR=-12 line never quiet"},
      {100, "Session sucessful, DEV=32"},
      {101, "Session unsucessful, DEV=31 ERR=-8 [-8] нет ответа"},
      {100, "Session sucessful, DEV=33"},
      {100, "Session sucessful, DEV=34"},
  };
  size_t at = 0;
  const poll_wait::Outcome o = poll_wait::Wait(
      3, 240,
      [&](int* code, std::string* text) {
        if (at == ends.size()) return 0;
        *code = ends[at].first;
        *text = ends[at].second;
        ++at;
        return 1;
      },
      [](int, const std::string&) {});
  EXPECT_EQ(o.ended, 3);
  EXPECT_EQ(o.failed, 1);
  EXPECT_EQ(at, 5u);
  EXPECT_FALSE(o.capReached);
  // An end that names no device counts as one.
  EXPECT_EQ(poll_wait::EndDevice("Session unsucessful, ERR=-10"), -1);
  EXPECT_EQ(poll_wait::EndDevice("Session sucessful, DEV=7"), 7);
  EXPECT_EQ(poll_wait::EndDevice("Session unsucessful, XDEV=7 ERR=-1"), -1);
}

// A driver that serves every device of its connection (a Dasko scan) also
// ends the session of a device the poll did not ask for (an inactive one):
// that end does not count for a device polled, so the wait does not end
// while a polled device is still being read.
TEST(PollWait, AnEndOfADeviceNotPolledCountsNothing) {
  SteppedClock clock;
  ts::ScopedClock use(&clock);
  const std::vector<std::pair<int, std::string>> ends = {
      {100, "Session sucessful, DEV=40"},
      {101, "Session unsucessful, DEV=31 ERR=-23 [-23] Ошибка чтения часов-календаря"},
      {100, "Session sucessful, DEV=32"},
  };
  size_t at = 0;
  const std::set<long> polled = {31, 32};
  const poll_wait::Outcome o = poll_wait::Wait(
      2, 240,
      [&](int* code, std::string* text) {
        if (at == ends.size()) return 0;
        *code = ends[at].first;
        *text = ends[at].second;
        ++at;
        return 1;
      },
      [](int, const std::string&) {}, nullptr, &polled);
  EXPECT_EQ(o.ended, 2);
  EXPECT_EQ(o.failed, 1);
  EXPECT_EQ(at, 3u);
  EXPECT_FALSE(o.capReached);
}

// A failed session withdraws the requests of the other devices of its line;
// each ends with "not polled, device N failed". The wait asks such a device
// again and counts it only once its own session ended, so that a healthy
// meter served after a failing one is read.
TEST(PollWait, AWithdrawnDeviceIsAskedAgainAndCountedByItsOwnEnd) {
  SteppedClock clock;
  ts::ScopedClock use(&clock);
  std::vector<std::pair<int, std::string>> ends = {
      {101, "Session unsucessful, ERR=-10 DEV=31 [-10] Нет ответа 100%"},
      {101, "Session unsucessful, ERR=-10 DEV=32 not polled, device 31 failed: [-10] Нет ответа 100%"},
      {101, "Session unsucessful, ERR=-10 DEV=33 not polled, device 31 failed: [-10] Нет ответа 100%"},
  };
  std::vector<long> asked;
  size_t at = 0;
  const std::set<long> polled = {31, 32, 33};
  const poll_wait::Outcome o = poll_wait::Wait(
      3, 240,
      [&](int* code, std::string* text) {
        if (at == ends.size()) return 0;
        *code = ends[at].first;
        *text = ends[at].second;
        ++at;
        return 1;
      },
      [](int, const std::string&) {}, nullptr, &polled,
      [&](long dev) {
        asked.push_back(dev);
        // The driver serves the device asked again: 32 is read, 33 fails.
        if (dev == 32) ends.push_back({100, "Session sucessful, DEV=32"});
        if (dev == 33) ends.push_back({101, "Session unsucessful, ERR=-8 DEV=33 [-8] Нет ответа"});
      });
  EXPECT_EQ(asked, (std::vector<long>{32, 33}));
  EXPECT_EQ(o.ended, 3);
  EXPECT_EQ(o.failed, 2);
  EXPECT_EQ(at, 5u);
  EXPECT_FALSE(o.capReached);
  // Without a way to ask again the withdrawn ends count (as before).
  at = 0;
  ends.resize(3);
  const poll_wait::Outcome once = poll_wait::Wait(
      3, 240,
      [&](int* code, std::string* text) {
        if (at == ends.size()) return 0;
        *code = ends[at].first;
        *text = ends[at].second;
        ++at;
        return 1;
      },
      [](int, const std::string&) {}, nullptr, &polled);
  EXPECT_EQ(once.ended, 3);
  EXPECT_EQ(once.failed, 3);
}

// The end messages as a reader of the log finds them: each family's own
// text first, then the device.
TEST(PollWait, EndMessagesNameTheirDeviceAfterTheFamilysText) {
  EXPECT_EQ(poll_wait::EndDevice("Session unsucessful, ERR=-10 DEV=5 [-10] Нет ответа"), 5);
  EXPECT_EQ(poll_wait::EndDevice("Session unsucessful, can't open port, DEV=6 ERR=-21 "), 6);
  EXPECT_EQ(poll_wait::EndDevice("Session unsucessful, DEV=7 ERR=-2 [-2] Обнаружено"), 7);
  EXPECT_TRUE(poll_wait::Withdrawn("Session unsucessful, ERR=-10 DEV=6 not polled, device 5 failed: [-10] x"));
  EXPECT_FALSE(poll_wait::Withdrawn("Session unsucessful, ERR=-10 DEV=5 [-10] x"));
}

}  // namespace
