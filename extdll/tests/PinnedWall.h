// A wall clock that stands at a chosen moment and runs on from there, for
// tests whose dates matter while their waits take real time (a scripted
// meter on a real line answers in real time).
#pragma once

#include <chrono>
#include <cstdint>
#include <thread>

#include "Clock.h"

namespace tst {

class PinnedWall : public ts::Clock {
 public:
  explicit PinnedWall(int64_t at) : at_(at), start_(Steady()) {}
  uint64_t MonotonicMs() override { return Steady(); }
  int64_t WallSeconds() override { return at_ + static_cast<int64_t>((Steady() - start_) / 1000); }
  uint32_t WallMillis() override { return static_cast<uint32_t>((Steady() - start_) % 1000); }
  void SleepMs(uint32_t ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

 private:
  static uint64_t Steady() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
  }
  int64_t at_;
  uint64_t start_;
};

}  // namespace tst
