/*
 * Implements an auto-reset event as one shared 32-bit word, 1 for set and 0 for not set. Set
 * stores 1 and wakes a waiter; Wait claims the event by swapping 1 for 0, so a single waiter gets
 * it, and sleeps on the word while it is 0.
 */
#include "NamedEvent.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "Clock.h"
#include "WordWait.h"

namespace ts {
namespace {

constexpr uint32_t kSliceMs = 50;

static_assert(sizeof(std::atomic<uint32_t>) == 4 && std::atomic<uint32_t>::is_always_lock_free);

uint32_t* Raw(std::atomic<uint32_t>* w) { return reinterpret_cast<uint32_t*>(w); }

void FutexWait(std::atomic<uint32_t>* w, uint32_t expected, uint32_t timeoutMs) { WordWait(Raw(w), expected, timeoutMs); }

void FutexWake(std::atomic<uint32_t>* w, int count) { WordWake(Raw(w), count); }

}  // namespace

std::unique_ptr<NamedEvent> NamedEvent::Open(std::string_view name, bool initiallySet, int* sysError) {
  ShmError err;
  int sys = 0;
  bool created = false;
  auto shm = SharedMemory::Create(
      std::string(name) + ".ev", sizeof(uint32_t),
      [initiallySet](void* data, size_t) {
        static_cast<std::atomic<uint32_t>*>(data)->store(initiallySet ? 1 : 0);
      },
      &created, &err, &sys);
  if (sysError) *sysError = sys;
  if (!shm || shm->size() < sizeof(uint32_t)) return nullptr;
  std::unique_ptr<NamedEvent> ev(new NamedEvent);
  ev->word_ = static_cast<std::atomic<uint32_t>*>(shm->data());
  ev->shm_ = std::move(shm);
  return ev;
}

void NamedEvent::Set() {
  word_->store(1, std::memory_order_release);
  FutexWake(word_, 1);
}

bool NamedEvent::Wait(uint32_t timeoutMs) {
  const uint32_t start = TickCount();
  for (;;) {
    uint32_t expected = 1;
    if (word_->compare_exchange_strong(expected, 0, std::memory_order_acquire)) return true;
    if (timeoutMs == kInfinite) {
      FutexWait(word_, 0, kForever);
      continue;
    }
    uint32_t elapsed = TicksSince(start);
    // The event is tried before the time is checked, so a time-out of 0 polls once.
    if (elapsed >= timeoutMs) return false;
    // Short slices make the loop look at the injectable clock again: with 120 ms to wait and no
    // wake-up, it asks for 50, 50 and then 20 ms.
    uint32_t slice = std::min(kSliceMs, timeoutMs - elapsed);
    FutexWait(word_, 0, slice);
  }
}

}  // namespace ts
