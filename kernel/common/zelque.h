// zelque: a small thread-safe FIFO of messages. Any number of threads post,
// one thread takes, optionally waiting for the next message.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

// One queued message: a header followed by `length` bytes of data, in one
// heap block. A node returned by zelque::_get belongs to the caller, who
// releases it with zelque::FreeMsg.
struct _msgque {
  _msgque* next;  // towards the tail
  _msgque* prev;
  uint32_t code;  // chosen by the poster
  uint32_t p1;
  void* p2;
  uint32_t length;  // bytes of data after the header
  uint32_t reserved;  // keeps the data 8-byte aligned

  unsigned char* data() { return reinterpret_cast<unsigned char*>(this + 1); }
  const unsigned char* data() const { return reinterpret_cast<const unsigned char*>(this + 1); }
};
static_assert(sizeof(void*) == 8, "64-bit build");
static_assert(offsetof(_msgque, code) == 16 && offsetof(_msgque, p1) == 20);
static_assert(offsetof(_msgque, p2) == 24 && offsetof(_msgque, length) == 32);
static_assert(sizeof(_msgque) == 40);

class zelque {
 public:
  // Bytes of a node before its data.
  static constexpr int kHeader = sizeof(_msgque);

  zelque();
  // Frees every queued node (without OnDestroyMsg).
  virtual ~zelque();
  zelque(const zelque&) = delete;
  zelque& operator=(const zelque&) = delete;

  // Called by Clear for every node it drops; for queues whose messages own
  // resources.
  virtual void OnDestroyMsg(_msgque*) {}

  // Appends a copy of `len` bytes of `data` (none when data is null) at the
  // tail and wakes the taker. 1; 0 with errno ENOMEM when the node cannot be
  // allocated, or EINVAL for a negative length.
  int Post(uint32_t code, uint32_t p1, void* p2, const void* data, int len);

  // Unlinks the head node, waiting up to timeoutMs for one when the queue is
  // empty (0 or less: without limit); nullptr after the time-out.
  _msgque* _get(int timeoutMs);

  // Takes a node as _get does, copies at most `size` bytes of it (header and
  // data) into `out` and frees it. Returns the node's full size, negated when
  // the copy was cut; 0 when no node came.
  int Get(_msgque* out, int size, int timeoutMs);

  // Drops every queued node, calling OnDestroyMsg for each in queue order;
  // returns how many were dropped.
  int Clear();

  // Nodes queued now.
  int Count();

  static void FreeMsg(_msgque* msg);

 private:
  // An unnamed auto-reset event: Set wakes one waiter or stays set until the
  // next Wait takes it.
  class Event {
   public:
    void Set();
    void Reset() { word_.store(0, std::memory_order_release); }
    // Waits until set (and resets); false when timeoutMs of the process's
    // clock passed first (0: without limit).
    bool Wait(uint32_t timeoutMs);

   private:
    std::atomic<uint32_t> word_{0};
    std::atomic<uint32_t> waiters_{0};  // a post only wakes when someone waits
  };

  // Under the lock: the head node unlinked, or nullptr (the event then reset).
  _msgque* TakeHead();

  std::mutex lock_;
  _msgque* head_ = nullptr;
  _msgque* tail_ = nullptr;
  int count_ = 0;
  Event event_;
};
