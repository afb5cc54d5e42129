// A clock for driver tests on a real link: the wall clock stands at a
// chosen moment and runs on from there; waits and ticks take real time
// (the scripted meter is real).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "Clock.h"

namespace tst {

class PinnedWall : public ts::Clock {
 public:
  // With quickPauses, a sleep longer than 100 ms (a pause of the protocol,
  // not a turn of a wait that looks at the line) passes at once: the clocks
  // step over it.
  explicit PinnedWall(int64_t at, bool quickPauses = false) : at_(at), start_(Steady()), quick_(quickPauses) {}
  uint64_t MonotonicMs() override { return Steady() + skipped_.load(); }
  int64_t WallSeconds() override { return at_ + static_cast<int64_t>((Elapsed()) / 1000); }
  uint32_t WallMillis() override { return static_cast<uint32_t>(Elapsed() % 1000); }
  void SleepMs(uint32_t ms) override {
    if (quick_ && ms > kLookMs) {
      skipped_ += ms;
      std::this_thread::yield();
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
  static constexpr uint32_t kLookMs = 100;  // the longest turn of a wait

 private:
  static uint64_t Steady() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
  }
  uint64_t Elapsed() const { return Steady() - start_ + skipped_.load(); }
  int64_t at_;
  uint64_t start_;
  bool quick_;
  std::atomic<uint64_t> skipped_{0};
};

}  // namespace tst
