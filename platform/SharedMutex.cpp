/*
 * Every lock attempt here passes its pthread code through one function, which gives the Result and
 * repairs the mutex after its owner's death. Both waiting calls try without blocking first and
 * wait only on kBusy.
 */
#include "SharedMutex.h"

#include <errno.h>
#include <time.h>

#include <algorithm>

#include "Clock.h"

namespace ts {
namespace {

// Real time blocked per step of a timed wait; the time-out itself is
// measured with the injectable clock.
constexpr uint32_t kSliceMs = 50;

// Without pthread_mutex_consistent, the next full unlock would leave the mutex unusable and later
// lockers would get kError.
SharedMutex::Result Taken(pthread_mutex_t* m, int r) {
  switch (r) {
    case 0:
      return SharedMutex::kLocked;
    case EOWNERDEAD:
      pthread_mutex_consistent(m);
      return SharedMutex::kAbandoned;
    case EBUSY:
      return SharedMutex::kBusy;
    case ETIMEDOUT:
      return SharedMutex::kTimeout;
    default:
      return SharedMutex::kError;
  }
}

}  // namespace

void SharedMutex::Init() {
  pthread_mutexattr_t a;
  pthread_mutexattr_init(&a);
  pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
  pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&mutex, &a);
  pthread_mutexattr_destroy(&a);
}

SharedMutex::Result SharedMutex::TryLock() { return Taken(&mutex, pthread_mutex_trylock(&mutex)); }

SharedMutex::Result SharedMutex::Lock() {
  Result r = TryLock();
  if (r != kBusy) return r;
  return Taken(&mutex, pthread_mutex_lock(&mutex));
}

// With ms = 0 it still tries once; a held mutex then gives kTimeout, not kBusy.
SharedMutex::Result SharedMutex::LockFor(uint32_t ms) {
  Result r = TryLock();
  if (r != kBusy) return r;
  const uint32_t start = TickCount();
  for (;;) {
    uint32_t elapsed = TicksSince(start);
    if (elapsed >= ms) return kTimeout;
    uint32_t slice = std::min(kSliceMs, ms - elapsed);
    timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_nsec += static_cast<long>(slice) * 1000000L;
    // Carries into seconds, since tv_nsec must stay below 1000000000: 980000000 + 50000000 gives
    // one more second and 30000000.
    until.tv_sec += until.tv_nsec / 1000000000L;
    until.tv_nsec %= 1000000000L;
    r = Taken(&mutex, pthread_mutex_clocklock(&mutex, CLOCK_MONOTONIC, &until));
    if (r != kTimeout) return r;
  }
}

// Undoes one level of a recursive hold; other threads get in after the last.
bool SharedMutex::Unlock() { return pthread_mutex_unlock(&mutex) == 0; }

}  // namespace ts
