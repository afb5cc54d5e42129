// A process-shared, robust, recursive mutex that lives in shared memory: a
// holder that dies (or whose thread ends) hands it to the next locker at once.
#pragma once

#include <pthread.h>

#include <cstdint>

namespace ts {

struct SharedMutex {
  enum Result {
    kLocked,     // taken (or entered once more by its owner)
    kAbandoned,  // taken from a holder that died; the data it guards may be half changed
    kBusy,       // held by another thread (TryLock)
    kTimeout,    // still held by another thread when the time ran out
    kError,      // unusable
  };

  // Run once by the creator of the shared memory.
  void Init();
  Result TryLock();
  // Waits at most ms milliseconds of the injectable clock.
  Result LockFor(uint32_t ms);
  Result Lock();
  // False when the caller does not hold it.
  bool Unlock();

  pthread_mutex_t mutex;
};
static_assert(sizeof(SharedMutex) <= 64, "fits the 64 bytes reserved for it in shared layouts");

// Holds a SharedMutex for one scope.
class SharedMutexLock {
 public:
  explicit SharedMutexLock(SharedMutex& m) : m_(m), r_(m.Lock()) {}
  ~SharedMutexLock() {
    if (held()) m_.Unlock();
  }
  SharedMutexLock(const SharedMutexLock&) = delete;
  SharedMutexLock& operator=(const SharedMutexLock&) = delete;
  bool held() const { return r_ == SharedMutex::kLocked || r_ == SharedMutex::kAbandoned; }
  SharedMutex::Result result() const { return r_; }

 private:
  SharedMutex& m_;
  SharedMutex::Result r_;
};

}  // namespace ts
