/*
 * Exercises a message queue that belongs to one thread. One test walks a helper thread in lockstep
 * through its life and posts to it at each stage; the other posts to the calling thread and checks
 * range filtering and order.
 */
#include "ThreadMsg.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "Process.h"

namespace {

TEST(ThreadMsg, MailboxLivesFromTheFirstPeekToTheThreadsEnd) {
  std::atomic<uint32_t> tid{0};
  // The two threads take turns by this counter: 1 lets the helper peek, 2 says it has peeked, 3
  // lets it end.
  std::atomic<int> step{0};
  std::thread t([&] {
    tid = ts::CurrentThreadId();
    while (step != 1) std::this_thread::yield();
    ts::ThreadMessage m{};
    ts::PeekThreadMessage(&m, 0, 0, false);  // makes the mailbox
    step = 2;
    while (step != 3) std::this_thread::yield();
  });
  while (tid == 0) std::this_thread::yield();
  EXPECT_FALSE(ts::PostThreadMessage(tid, 0x8002));  // no mailbox before the first peek
  step = 1;
  while (step != 2) std::this_thread::yield();
  EXPECT_TRUE(ts::PostThreadMessage(tid, 0x8002));
  step = 3;
  t.join();
  EXPECT_FALSE(ts::PostThreadMessage(tid, 0x8002));  // ended: mailbox gone
  EXPECT_FALSE(ts::PostThreadMessage(0x7ffffff0, 0x8002));
}

TEST(ThreadMsg, PeekFiltersByRangeAndKeepsOrder) {
  uint32_t self = ts::CurrentThreadId();
  ts::ThreadMessage m{};
  // Peeking also gives this thread its mailbox, without which the posts below would fail.
  while (ts::PeekThreadMessage(&m, 0, 0, true)) {
  }
  ASSERT_TRUE(ts::PostThreadMessage(self, 0x8001, 1, -1));
  ASSERT_TRUE(ts::PostThreadMessage(self, 0x8003, 2, -2));
  ASSERT_TRUE(ts::PostThreadMessage(self, 0x8002, 3, -3));

  ASSERT_TRUE(ts::PeekThreadMessage(&m, 0x8002, 0x8003, false));
  EXPECT_EQ(m.message, 0x8003u);  // the oldest in range
  ASSERT_TRUE(ts::PeekThreadMessage(&m, 0x8002, 0x8003, true));
  EXPECT_EQ(m.wParam, 2u);
  EXPECT_EQ(m.lParam, -2);
  ASSERT_TRUE(ts::PeekThreadMessage(&m, 0x8002, 0x8003, true));
  EXPECT_EQ(m.message, 0x8002u);
  EXPECT_FALSE(ts::PeekThreadMessage(&m, 0x8002, 0x8003, true));
  // With 0, 0 no range applies, so 0x8001, passed over until now, comes out.
  ASSERT_TRUE(ts::PeekThreadMessage(&m, 0, 0, true));
  EXPECT_EQ(m.message, 0x8001u);
  EXPECT_FALSE(ts::PeekThreadMessage(&m, 0, 0, true));
}

}  // namespace
