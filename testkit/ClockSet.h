// Fake clocks for waits that meet an event: the computer's clock set, or a
// stop.
//
// ClockSetWhileWaiting: the wall time is set back or forward once, at the
// first sleep after its ticks reached a mark, while the ticks go on: the
// computer's clock set (by hand, by a time service or by the reference-time
// receiver) while something waits.
#pragma once

#include <atomic>
#include <cstdint>

#include "Clock.h"

namespace tk {

class ClockSetWhileWaiting : public ts::FakeClock {
 public:
  // The wall time moves by jumpSec once the ticks reached atMs.
  ClockSetWhileWaiting(int64_t jumpSec, uint64_t atMs, int64_t wallSeconds = 1600000000)
      : FakeClock(wallSeconds), jump_(jumpSec), at_(atMs) {}
  void SleepMs(uint32_t ms) override {
    FakeClock::SleepMs(ms);
    if (MonotonicMs() >= at_ && !set_.exchange(true)) SetWall(WallSeconds() + jump_);
  }
  bool set() const { return set_.load(); }

 private:
  const int64_t jump_;
  const uint64_t at_;
  std::atomic<bool> set_{false};
};

// A fake clock that raises a stop flag in the first pause of at least
// `pauseMs` (a driver's pause between tries): the stop comes while nothing
// is read.
class StopInAPause : public ts::FakeClock {
 public:
  StopInAPause(std::atomic<int>* stop, uint32_t pauseMs) : stop_(stop), pauseMs_(pauseMs) {}
  void SleepMs(uint32_t ms) override {
    FakeClock::SleepMs(ms);
    if (ms >= pauseMs_) stop_->store(1);
  }

 private:
  std::atomic<int>* stop_;
  const uint32_t pauseMs_;
};

}  // namespace tk
