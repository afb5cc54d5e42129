// Thread messages inside one process, as the system's thread message queues:
// a thread's mailbox exists from its first PeekThreadMessage until it ends.
#pragma once

#include <cstdint>

namespace ts {

struct ThreadMessage {
  uint32_t message;
  uint64_t wParam;
  int64_t lParam;
};

// Queues a message for a thread of this process; false when that thread has
// no mailbox (it never peeked, or it ended).
bool PostThreadMessage(uint32_t threadId, uint32_t message, uint64_t wParam = 0, int64_t lParam = 0);
// Finds the oldest message of the calling thread whose number lies in
// [first, last] (0, 0: any), taking it off the queue when remove is set.
bool PeekThreadMessage(ThreadMessage* msg, uint32_t first, uint32_t last, bool remove);

}  // namespace ts
