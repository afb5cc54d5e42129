// A clock for tests of the main loop.
#pragma once

#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>

#include "Clock.h"

// A clock that runs `factor` times faster than the real one: the main loop's
// seconds and minutes pass in real milliseconds, while its turns still let
// other threads act.
class FastClock : public ts::Clock {
 public:
  // The wall clock starts at `base` seconds since 1970 (default: now).
  explicit FastClock(int factor, int64_t base = time(nullptr))
      : factor_(factor), start_(std::chrono::steady_clock::now()), base_(base) {}
  uint64_t MonotonicMs() override { return 1000 + Elapsed(); }
  int64_t WallSeconds() override { return base_ + static_cast<int64_t>(Elapsed() / 1000); }
  uint32_t WallMillis() override { return static_cast<uint32_t>(Elapsed() % 1000); }
  void SleepMs(uint32_t ms) override {
    std::this_thread::sleep_for(std::chrono::microseconds(static_cast<int64_t>(ms) * 1000 / factor_));
  }

 private:
  uint64_t Elapsed() const {
    auto real = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start_);
    return static_cast<uint64_t>(real.count()) * static_cast<uint64_t>(factor_) / 1000;
  }
  int factor_;
  std::chrono::steady_clock::time_point start_;
  int64_t base_;
};

// The clock in force when made, with every tick of one parity (`parity` 0
// even, 1 odd), counting the sleeps of the waits that run on it: a wait
// that marks a moment in a tick is tried at either parity.
class ParityClock : public ts::Clock {
 public:
  explicit ParityClock(uint64_t parity) : base_(ts::GetClock()), parity_(parity & 1) {}
  uint64_t MonotonicMs() override { return (base_.MonotonicMs() & ~uint64_t{1}) | parity_; }
  int64_t WallSeconds() override { return base_.WallSeconds(); }
  uint32_t WallMillis() override { return base_.WallMillis(); }
  void SleepMs(uint32_t ms) override {
    ++sleeps;
    base_.SleepMs(ms);
  }
  std::atomic<uint64_t> sleeps{0};

 private:
  ts::Clock& base_;
  const uint64_t parity_;
};
