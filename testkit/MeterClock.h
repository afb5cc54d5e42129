// A test clock for sessions against a scripted meter: a driver's wait
// passes at once while the line is quiet (the meter waits for the driver and
// nothing moved for a moment), so a time-out costs no real time, and never
// while the meter is busy or bytes are on their way, so a busy machine
// cannot turn a slow answer into a silence.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <thread>

#include "Clock.h"
#include "ScriptedMeter.h"

namespace tk {

class MeterClock : public ts::Clock {
 public:
  // `quiet` gives -1 while the far end is busy, else a mark of what moved
  // (the meter's turns, the driver's bytes written): a wait passes at once
  // only when the mark stood still for kSettleMs of real time, so bytes
  // still in the pseudo-terminal's queue or the link's reader reach their
  // side first (the kernel hands them on in its own time). The wall clock reads the real one, or starts at `wallAt`
  // seconds since 1970 when given.
  explicit MeterClock(std::function<int64_t()> quiet, int64_t wallAt = 0)
      : quiet_(std::move(quiet)), start_(Steady()), wallAt_(wallAt ? wallAt * 1000 : RealWallMs()) {}
  // The meter alone (the driver's writes wake it).
  explicit MeterClock(const ScriptedMeter& meter, int64_t wallAt = 0)
      : MeterClock([&meter] { return Mark(meter); }, wallAt) {}

  // The usual mark: the meter's turns and the bytes the driver wrote.
  static int64_t Mark(const ScriptedMeter& meter, uint32_t driverWrote = 0) {
    if (!meter.Idle()) return -1;
    return static_cast<int64_t>((meter.Turns() << 32 | driverWrote) & 0x7FFFFFFFFFFFFFFF);
  }

  uint64_t MonotonicMs() override { return 1000 + Elapsed(); }
  int64_t WallSeconds() override { return (wallAt_ + static_cast<int64_t>(Elapsed())) / 1000; }
  uint32_t WallMillis() override { return static_cast<uint32_t>((wallAt_ + static_cast<int64_t>(Elapsed())) % 1000); }
  void SleepMs(uint32_t ms) override {
    const int64_t mark = quiet_();
    const uint64_t now = Steady();
    {
      std::lock_guard<std::mutex> g(m_);
      if (mark < 0 || mark != mark_) {
        mark_ = mark;
        since_ = now;
      } else if (now - since_ >= kSettleMs) {
        skipped_ += ms;
        std::this_thread::yield();
        return;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(mark < 0 ? ms : std::min<uint32_t>(ms, 1)));
  }
  // Milliseconds passed without real time.
  uint64_t skipped() const { return skipped_.load(); }

  static constexpr uint64_t kSettleMs = 50;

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
  uint64_t Elapsed() const { return Steady() - start_ + skipped_.load(); }

  std::function<int64_t()> quiet_;
  uint64_t start_;
  int64_t wallAt_;
  std::atomic<uint64_t> skipped_{0};
  std::mutex m_;
  int64_t mark_ = -1;
  uint64_t since_ = 0;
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
