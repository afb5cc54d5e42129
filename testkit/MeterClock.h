// A test clock for sessions against a scripted meter: a driver's wait
// passes at once while nothing on the link can move until time passes (the
// meter waits for the driver and each side has taken every byte the other
// wrote: ScriptedMeter::Quiet), so a time-out costs no real time; otherwise
// it runs in real time. Whether a wait may pass rests on counted bytes, never
// on how long the line stood still, so a busy machine cannot turn a slow
// answer into a silence.
//
// Time passed at once is time for every thread: the clock is meant for the
// waits of the one thread that drives the link (the meter and the link's
// own threads run on real time).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <thread>

#include "Clock.h"

namespace tk {

class MeterClock : public ts::Clock {
 public:
  // `quiet` tells whether nothing moves until time passes. The wall clock
  // reads the real one, or starts at `wallAt` seconds since 1970 when given.
  explicit MeterClock(std::function<bool()> quiet, int64_t wallAt = 0)
      : quiet_(std::move(quiet)), start_(Steady()), wallAt_(wallAt ? wallAt * 1000 : RealWallMs()) {}
  // Moreover each byte `carried` counts (the driver's bytes taken) costs
  // `usPerByte` microseconds, the time it needs on the line: an answer that
  // streams without end reaches a driver's deadline after a number of
  // bytes however fast the machine moves them.
  MeterClock(std::function<bool()> quiet, std::function<uint64_t()> carried, uint64_t usPerByte, int64_t wallAt = 0)
      : MeterClock(std::move(quiet), wallAt) {
    carried_ = std::move(carried);
    usPerByte_ = usPerByte;
  }

  uint64_t MonotonicMs() override { return 1000 + Elapsed(); }
  int64_t WallSeconds() override { return (wallAt_ + static_cast<int64_t>(Elapsed())) / 1000; }
  uint32_t WallMillis() override { return static_cast<uint32_t>((wallAt_ + static_cast<int64_t>(Elapsed())) % 1000); }
  // Real time in steps of kLookMs until the link is quiet; the rest of the
  // wait then passes at once.
  void SleepMs(uint32_t ms) override {
    const uint64_t end = Elapsed() + ms;
    for (uint64_t now = Elapsed(); now < end; now = Elapsed()) {
      if (quiet_()) {
        Reach(end);
        std::this_thread::yield();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min<uint64_t>(end - now, kLookMs)));
    }
  }
  // Milliseconds passed without real time.
  uint64_t skipped() const { return skipped_.load(); }

  static constexpr uint64_t kLookMs = 1;

 private:
  static uint64_t Steady() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
  }
  static int64_t RealWallMs() {
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
  }
  uint64_t Line() const { return carried_ ? carried_() * usPerByte_ / 1000 : 0; }
  uint64_t Elapsed() const { return Steady() - start_ + skipped_.load() + Line(); }
  // Moves the clock on to `end` (a wait of another thread may have done so).
  void Reach(uint64_t end) {
    uint64_t skipped = skipped_.load();
    for (;;) {
      const uint64_t now = Steady() - start_ + skipped + Line();
      if (now >= end || skipped_.compare_exchange_weak(skipped, skipped + (end - now))) return;
    }
  }

  std::function<bool()> quiet_;
  std::function<uint64_t()> carried_;
  uint64_t usPerByte_ = 0;
  uint64_t start_;
  int64_t wallAt_;
  std::atomic<uint64_t> skipped_{0};
};

// Installs a clock for the lifetime of the guard; the clock in force before
// (a fixture's own) comes back after it.
class UseClock {
 public:
  explicit UseClock(ts::Clock* clock) : before_(&ts::GetClock()) { ts::SetClock(clock); }
  ~UseClock() { ts::SetClock(before_); }
  UseClock(const UseClock&) = delete;
  UseClock& operator=(const UseClock&) = delete;

 private:
  ts::Clock* before_;
};

}  // namespace tk
