/*
 * Sleeps and wakes through the raw futex call, without the private flag, so that waiters in other
 * processes sharing the word are reached too.
 */
#include "WordWait.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace ts {

void WordWait(uint32_t* word, uint32_t expected, uint32_t timeoutMs) {
  timespec rel{static_cast<time_t>(timeoutMs / 1000), static_cast<long>(timeoutMs % 1000) * 1000000L};
  syscall(SYS_futex, word, FUTEX_WAIT, expected, timeoutMs == kForever ? nullptr : &rel, nullptr, 0);
}

void WordWake(uint32_t* word, int count) { syscall(SYS_futex, word, FUTEX_WAKE, count, nullptr, nullptr, 0); }

}  // namespace ts
