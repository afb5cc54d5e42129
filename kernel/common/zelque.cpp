/*
 * Keeps messages in a linked list under a mutex and lets the taker sleep on a futex event while
 * the list is empty. Post links a node and sets the event; _get tries the list, waits once and
 * tries again. The list alone decides whether there is a message, the event only says when to
 * look.
 */
#include "zelque.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "Clock.h"

namespace {

constexpr uint32_t kSliceMs = 50;

uint32_t* Raw(std::atomic<uint32_t>* w) { return reinterpret_cast<uint32_t*>(w); }

}  // namespace

// ---- event

void zelque::Event::Set() {
  // Set stores the word and then reads the waiter count; Wait counts itself and then reads the
  // word. With both sequentially consistent, one of them sees the other, so no wake-up is lost.
  word_.store(1);
  if (waiters_.load() > 0) syscall(SYS_futex, Raw(&word_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

bool zelque::Event::Wait(uint32_t timeoutMs) {
  const uint32_t start = ts::TickCount();
  for (;;) {
    uint32_t expected = 1;
    if (word_.compare_exchange_strong(expected, 0, std::memory_order_acquire)) return true;
    const timespec* rel = nullptr;
    timespec slice{};
    if (timeoutMs != 0) {
      // Slices measured on the process's clock, so a test clock moves it.
      uint32_t elapsed = ts::TicksSince(start);
      if (elapsed >= timeoutMs) return false;
      // A limit of 120 ms sleeps 50, 50 and then 20 ms; coming back between slices is what lets
      // the clock be read again.
      slice.tv_nsec = static_cast<long>(std::min(kSliceMs, timeoutMs - elapsed)) * 1000000L;
      rel = &slice;
    }
    // Counted before the word is looked at again, so a Set in between wakes us.
    waiters_.fetch_add(1);
    if (word_.load() == 0) syscall(SYS_futex, Raw(&word_), FUTEX_WAIT_PRIVATE, 0, rel, nullptr, 0);
    waiters_.fetch_sub(1);
  }
}

// ---- queue

zelque::zelque() = default;

zelque::~zelque() {
  std::lock_guard<std::mutex> g(lock_);
  for (_msgque* m = head_; m;) {
    _msgque* next = m->next;
    FreeMsg(m);
    m = next;
  }
  head_ = tail_ = nullptr;
  count_ = 0;
}

void zelque::FreeMsg(_msgque* msg) { std::free(msg); }

int zelque::Post(uint32_t code, uint32_t p1, void* p2, const void* data, int len) {
  if (!data) len = 0;
  if (len < 0) {
    errno = EINVAL;
    return 0;
  }
  auto* m = static_cast<_msgque*>(std::malloc(sizeof(_msgque) + static_cast<size_t>(len)));
  if (!m) {
    errno = ENOMEM;
    return 0;
  }
  *m = _msgque{nullptr, nullptr, code, p1, p2, static_cast<uint32_t>(len), 0};
  if (len) std::memcpy(m->data(), data, static_cast<size_t>(len));
  std::lock_guard<std::mutex> g(lock_);
  m->prev = tail_;
  if (tail_)
    tail_->next = m;
  else
    head_ = m;
  tail_ = m;
  ++count_;
  // Set under the lock: after unlocking, it could follow the taker's reset and end a later wait
  // with nothing.
  event_.Set();
  return 1;
}

_msgque* zelque::TakeHead() {
  std::lock_guard<std::mutex> g(lock_);
  _msgque* m = head_;
  if (!m) {
    // A post after this point sets the event again, so the wait sees it.
    event_.Reset();
    return nullptr;
  }
  head_ = m->next;
  if (head_)
    head_->prev = nullptr;
  else
    tail_ = nullptr;
  --count_;
  m->next = m->prev = nullptr;
  return m;
}

_msgque* zelque::_get(int timeoutMs) {
  if (_msgque* m = TakeHead()) return m;
  // Zero and negative limits both become 0, no limit for Event::Wait. Its result is not needed:
  // the second look also takes a message that arrived just at the time-out.
  event_.Wait(timeoutMs > 0 ? static_cast<uint32_t>(timeoutMs) : 0);
  return TakeHead();
}

int zelque::Get(_msgque* out, int size, int timeoutMs) {
  _msgque* m = _get(timeoutMs);
  if (!m) return 0;
  const int full = kHeader + static_cast<int>(m->length);
  // A negative size copies nothing, yet the node is still consumed.
  const int n = std::clamp(size, 0, full);
  if (out && n > 0) std::memcpy(out, m, static_cast<size_t>(n));
  FreeMsg(m);
  return n < full ? -full : full;
}

int zelque::Clear() {
  std::lock_guard<std::mutex> g(lock_);
  int dropped = 0;
  for (_msgque* m = head_; m; ++dropped) {
    _msgque* next = m->next;
    // The lock is held and not recursive, so an override must not call back into this queue.
    OnDestroyMsg(m);
    FreeMsg(m);
    m = next;
  }
  head_ = tail_ = nullptr;
  count_ = 0;
  return dropped;
}

int zelque::Count() {
  std::lock_guard<std::mutex> g(lock_);
  return count_;
}
