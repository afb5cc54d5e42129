#include "ThreadMsg.h"

#include <deque>
#include <mutex>
#include <unordered_map>

#include "Process.h"

namespace ts {
namespace detail {

struct Mailboxes {
  std::mutex mu;
  std::unordered_map<uint32_t, std::deque<ThreadMessage>> byThread;
};

// One table for the kernel and every plug-in, although each shared object
// carries its own copy of this layer: a visible inline static is a unique
// symbol, bound once whatever the loading flags. (A program that links the
// layer itself keeps a copy of its own.)
__attribute__((visibility("default"))) inline Mailboxes*& ProcessMailboxes() {
  static Mailboxes* boxes = new Mailboxes;  // outlives every thread's exit
  return boxes;
}

}  // namespace detail

namespace {

using detail::Mailboxes;

Mailboxes& Boxes() { return *detail::ProcessMailboxes(); }

// Removes the calling thread's mailbox when the thread ends.
struct MailboxOwner {
  uint32_t tid = 0;
  ~MailboxOwner() {
    if (tid == 0) return;
    Mailboxes& b = Boxes();
    std::lock_guard<std::mutex> guard(b.mu);
    b.byThread.erase(tid);
  }
};

}  // namespace

bool PostThreadMessage(uint32_t threadId, uint32_t message, uint64_t wParam, int64_t lParam) {
  Mailboxes& b = Boxes();
  std::lock_guard<std::mutex> guard(b.mu);
  auto it = b.byThread.find(threadId);
  if (it == b.byThread.end()) return false;
  it->second.push_back(ThreadMessage{message, wParam, lParam});
  return true;
}

bool PeekThreadMessage(ThreadMessage* msg, uint32_t first, uint32_t last, bool remove) {
  thread_local MailboxOwner owner;
  uint32_t tid = CurrentThreadId();
  Mailboxes& b = Boxes();
  std::lock_guard<std::mutex> guard(b.mu);
  // The first call of this thread in this copy of the layer (or of a forked
  // child) makes the mailbox; one another copy made stays as it is.
  if (owner.tid != tid) owner.tid = tid;
  std::deque<ThreadMessage>& q = b.byThread[tid];
  const bool any = first == 0 && last == 0;
  for (auto it = q.begin(); it != q.end(); ++it) {
    if (any || (it->message >= first && it->message <= last)) {
      if (msg) *msg = *it;
      if (remove) q.erase(it);
      return true;
    }
  }
  return false;
}

}  // namespace ts
