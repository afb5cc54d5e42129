#include "Clock.h"

#include <sched.h>
#include <time.h>

namespace ts {
namespace {

class SystemClock : public Clock {
 public:
  uint64_t MonotonicMs() override {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000 + static_cast<uint64_t>(t.tv_nsec) / 1000000;
  }
  int64_t WallSeconds() override { return static_cast<int64_t>(time(nullptr)); }
  uint32_t WallMillis() override {
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<uint32_t>(t.tv_nsec / 1000000);
  }
  void SleepMs(uint32_t ms) override {
    timespec t{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0) {
    }
  }
  void SleepMsUnless(uint32_t ms, const std::atomic<int>& flag) override {
    constexpr uint32_t kSlice = 100;
    while (ms > 0) {
      const uint32_t n = ms < kSlice ? ms : kSlice;
      SleepMs(n);
      ms -= n;
      if (flag.load() != 0) return;
    }
  }
};

// Never destroyed: a thread still running while the process exits (a UI
// loop, a driver thread) may read the clock after the statics are gone.
SystemClock& System() {
  static SystemClock* const clock = new SystemClock;
  return *clock;
}

}  // namespace

namespace detail {

// The clock in force is one for the kernel and every plug-in, although each
// shared object carries its own copy of this layer: a visible inline static
// is a unique symbol that the loader binds once. (A program that links the
// layer itself keeps a copy of its own.)
__attribute__((visibility("default"))) inline std::atomic<Clock*>& ProcessClock() {
  static std::atomic<Clock*> clock{nullptr};
  return clock;
}

}  // namespace detail

Clock& GetClock() {
  Clock* c = detail::ProcessClock().load(std::memory_order_acquire);
  return c ? *c : System();
}

void SetClock(Clock* clock) { detail::ProcessClock().store(clock, std::memory_order_release); }

void FakeClock::SleepMs(uint32_t ms) {
  Advance(ms);
  sched_yield();
}

}  // namespace ts
