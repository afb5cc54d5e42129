// A named auto-reset event shared by all processes: a futex word in a small
// shared segment of its own. Set wakes one waiter, or stays set until the
// next wait takes it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include "SharedMemory.h"

namespace ts {

class NamedEvent {
 public:
  static constexpr uint32_t kInfinite = 0xFFFFFFFFu;

  // Creates the event (set or not, as initiallySet says) or opens the
  // existing one; nullptr with *sysError on failure.
  static std::unique_ptr<NamedEvent> Open(std::string_view name, bool initiallySet, int* sysError = nullptr);

  void Set();
  // Waits until the event is set and resets it; false when timeoutMs of the
  // injectable clock passed first.
  bool Wait(uint32_t timeoutMs);

 private:
  NamedEvent() = default;
  std::unique_ptr<SharedMemory> shm_;
  std::atomic<uint32_t>* word_ = nullptr;
};

}  // namespace ts
