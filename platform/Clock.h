// The one clock behind every wait, tick and time-out, so tests can run a
// long wait in no time by installing a FakeClock.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

namespace ts {

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds since an arbitrary start; never goes back.
  virtual uint64_t MonotonicMs() = 0;
  // Seconds since 1970-01-01 00:00 UTC.
  virtual int64_t WallSeconds() = 0;
  // Milliseconds of the current wall-clock second (0..999).
  virtual uint32_t WallMillis() = 0;
  virtual void SleepMs(uint32_t ms) = 0;
  // Sleeps as SleepMs, but ends within 100 ms once `flag` is not 0; at
  // least min(ms, 100) ms pass, so a loop around it still paces. A test
  // clock sleeps whole unless it says otherwise.
  virtual void SleepMsUnless(uint32_t ms, const std::atomic<int>& flag) {
    (void)flag;
    SleepMs(ms);
  }
};

// The clock in force: the system clock unless a test installed another.
Clock& GetClock();
// Installs a clock for this process (in the kernel and its plug-ins alike);
// nullptr restores the system clock.
void SetClock(Clock* clock);

// Milliseconds as a 32-bit counter that wraps (the tick of the system).
inline uint32_t TickCount() { return static_cast<uint32_t>(GetClock().MonotonicMs()); }
// The one comparison of ticks: the distance from tick `since` to tick `now`,
// signed and right across the counter's wrap (for spans under 24 days).
inline int32_t TickDelta(uint32_t since, uint32_t now) { return static_cast<int32_t>(now - since); }
// Milliseconds from tick `since` to `now` (the tick count when left out): a
// mark that lies ahead of `now` (taken a moment later by another thread, or
// rounded up) counts as 0 ms passed, never as a wrapped 49 days.
inline uint32_t TicksSince(uint32_t since, uint32_t now) {
  const int32_t d = TickDelta(since, now);
  return d > 0 ? static_cast<uint32_t>(d) : 0;
}
inline uint32_t TicksSince(uint32_t since) { return TicksSince(since, TickCount()); }
inline int64_t Now() { return GetClock().WallSeconds(); }
inline void SleepMs(uint32_t ms) { GetClock().SleepMs(ms); }

// A clock that moves only when told to: SleepMs advances it at once.
class FakeClock : public Clock {
 public:
  explicit FakeClock(int64_t wallSeconds = 1600000000, uint64_t monoMs = 1000)
      : mono_(monoMs), wallMs_(wallSeconds * 1000) {}
  uint64_t MonotonicMs() override { return mono_.load(); }
  int64_t WallSeconds() override { return wallMs_.load() / 1000; }
  uint32_t WallMillis() override { return static_cast<uint32_t>(wallMs_.load() % 1000); }
  void SleepMs(uint32_t ms) override;
  void Advance(uint64_t ms) {
    mono_ += ms;
    wallMs_ += static_cast<int64_t>(ms);
  }
  void SetWall(int64_t seconds) { wallMs_ = seconds * 1000; }

 private:
  std::atomic<uint64_t> mono_;
  std::atomic<int64_t> wallMs_;
};

// Installs a clock for the lifetime of the guard.
class ScopedClock {
 public:
  explicit ScopedClock(Clock* clock) { SetClock(clock); }
  ~ScopedClock() { SetClock(nullptr); }
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;
};

}  // namespace ts
