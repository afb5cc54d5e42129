/*
 * Reads and sets the tick length of the Linux clock through adjtimex, and hands callers the
 * adjuster in force. One atomic pointer holds an installed replacement; while it is null, the
 * static system adjuster answers. The pointer is borrowed, so an installed adjuster must outlive
 * its use.
 */
#include "TimeAdjust.h"

#include <errno.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/timex.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

namespace ts {
namespace {

// The kernel's clock advances `tick` microseconds per clock interrupt; the
// normal value is one second divided by USER_HZ.
class SystemAdjuster : public TimeAdjuster {
 public:
  int Get(uint32_t* adjustment, uint32_t* increment, bool* normal) override {
    timex tx{};
    // A result above 0 is a clock state such as "not synchronised", not a failure; only a negative
    // one sets errno.
    if (adjtimex(&tx) < 0) return errno;
    *adjustment = static_cast<uint32_t>(tx.tick);
    *increment = Normal();
    *normal = *adjustment == *increment;
    return 0;
  }
  int Set(uint32_t adjustment, bool normal) override {
    timex tx{};
    tx.modes = ADJ_TICK;
    tx.tick = static_cast<long>(normal ? Normal() : adjustment);
    return adjtimex(&tx) < 0 ? errno : 0;
  }
  int CheckPrivilege() override {
    __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &head, data) != 0) return errno;
    // Capabilities come in 32-bit words: CAP_SYS_TIME, number 25, is bit 25 of word 0.
    return (data[CAP_SYS_TIME / 32].effective & (1u << (CAP_SYS_TIME % 32))) ? 0 : EPERM;
  }
  int SetToItself() override {
    timespec now;
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) return errno;
    return clock_settime(CLOCK_REALTIME, &now) != 0 ? errno : 0;
  }

 private:
  static uint32_t Normal() {
    long hz = sysconf(_SC_CLK_TCK);
    // With the usual 100 ticks per second this gives 10000 microseconds.
    return static_cast<uint32_t>(1000000 / (hz > 0 ? hz : 100));
  }
};

SystemAdjuster g_system;
std::atomic<TimeAdjuster*> g_adjuster{nullptr};

}  // namespace

TimeAdjuster& GetTimeAdjuster() {
  TimeAdjuster* a = g_adjuster.load(std::memory_order_acquire);
  return a ? *a : g_system;
}

void SetTimeAdjuster(TimeAdjuster* adjuster) { g_adjuster.store(adjuster, std::memory_order_release); }

}  // namespace ts
