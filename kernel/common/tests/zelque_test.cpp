/*
 * Exercises the message queue with GoogleTest: what a post stores, how the two ways of taking
 * report back, clearing, waiting and posting from several threads. Each test builds a queue of its
 * own, so no state passes between tests. Nodes from _get are released with FreeMsg, while Get
 * copies and frees by itself. Waits meant to find nothing use a short positive limit, because 0
 * would wait without end.
 */
#include "zelque.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// Sizes on the 64-bit build: the header is 40 bytes.
static_assert(zelque::kHeader == 40);

TEST(Zelque, PostWithoutDataKeepsOnlyTheHeader) {
  zelque q;
  int p2;
  ASSERT_EQ(q.Post(7, 8, &p2, nullptr, 100), 1);
  _msgque* m = q._get(1);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->code, 7u);
  EXPECT_EQ(m->p1, 8u);
  EXPECT_EQ(m->p2, &p2);
  EXPECT_EQ(m->length, 0u);
  zelque::FreeMsg(m);

  // The data is not null here: null data would set the length to 0 before the sign is checked, and
  // the post would succeed.
  errno = 0;
  EXPECT_EQ(q.Post(1, 0, nullptr, "abc", -1), 0);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(q.Count(), 0);
}

TEST(Zelque, GetCopiesBoundedAndReportsCut) {
  zelque q;
  const char data[10] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
  q.Post(3, 4, nullptr, data, 10);
  q.Post(5, 6, nullptr, data, 10);

  // A buffer of the header's size: the data is cut, the size comes negated.
  alignas(_msgque) unsigned char small[zelque::kHeader];
  // The fill makes sure the header checked below was really copied.
  std::memset(small, 0xEE, sizeof small);
  // 40 header bytes plus 10 data bytes make 50, and only 40 fit. The message is used up all the
  // same, so the next Get sees the second one.
  EXPECT_EQ(q.Get(reinterpret_cast<_msgque*>(small), sizeof small, 1), -50);
  _msgque head;
  std::memcpy(&head, small, sizeof head);
  EXPECT_EQ(head.code, 3u);
  EXPECT_EQ(head.length, 10u);

  alignas(_msgque) unsigned char big[128];
  EXPECT_EQ(q.Get(reinterpret_cast<_msgque*>(big), sizeof big, 1), 50);
  auto* m = reinterpret_cast<_msgque*>(big);
  EXPECT_EQ(m->code, 5u);
  EXPECT_EQ(std::memcmp(m->data(), data, 10), 0);

  EXPECT_EQ(q.Get(reinterpret_cast<_msgque*>(big), sizeof big, 1), 0);
}

TEST(Zelque, TakesInPostingOrder) {
  zelque q;
  q.Post(1, 0, nullptr, nullptr, 0);
  q.Post(2, 0, nullptr, nullptr, 0);
  EXPECT_EQ(q.Count(), 2);
  for (uint32_t want : {1u, 2u}) {
    _msgque* m = q._get(1);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->code, want);
    zelque::FreeMsg(m);
  }
  EXPECT_EQ(q._get(1), nullptr);
}

class RecordingQueue : public zelque {
 public:
  ~RecordingQueue() override = default;
  // Only the code is kept, as Clear frees the node right after this call.
  void OnDestroyMsg(_msgque* m) override { dropped.push_back(m->code); }
  std::vector<uint32_t> dropped;
};

TEST(Zelque, ClearCallsOnDestroyMsgInQueueOrder) {
  RecordingQueue q;
  EXPECT_EQ(q.Clear(), 0);
  for (uint32_t c : {10u, 11u, 12u}) q.Post(c, 0, nullptr, "x", 1);
  EXPECT_EQ(q.Clear(), 3);
  EXPECT_EQ(q.dropped, (std::vector<uint32_t>{10, 11, 12}));
  EXPECT_EQ(q.Count(), 0);
  EXPECT_EQ(q._get(1), nullptr);
}

TEST(Zelque, WaitWithoutLimitEndsOnPost) {
  zelque q;
  std::atomic<bool> posted{false};
  std::thread producer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Set before the post, so a taker that returns with the message must find it true.
    posted = true;
    q.Post(42, 0, nullptr, nullptr, 0);
  });
  _msgque* m = q._get(0);
  EXPECT_TRUE(posted.load());
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->code, 42u);
  zelque::FreeMsg(m);
  producer.join();
}

TEST(Zelque, TimedWaitOnEmptyQueueGivesNothing) {
  zelque q;
  EXPECT_EQ(q._get(20), nullptr);
  // A stale wake-up from a message already taken does not end a later wait
  // with nothing: the event is reset when the queue is found empty.
  q.Post(1, 0, nullptr, nullptr, 0);
  zelque::FreeMsg(q._get(1));
  EXPECT_EQ(q._get(20), nullptr);
}

TEST(Zelque, ManyProducersOneConsumerLoseNothing) {
  constexpr int kProducers = 4;
  constexpr int kEach = 5000;
  zelque q;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&q, p] {
      for (int i = 0; i < kEach; ++i) {
        uint32_t seq = static_cast<uint32_t>(i);
        // Post can fail here only for want of memory; retrying keeps the sequence free of gaps,
        // which the consumer would report as broken order.
        while (!q.Post(static_cast<uint32_t>(p), seq, nullptr, &seq, sizeof seq)) {
        }
        if (i % 512 == 0) std::this_thread::yield();
      }
    });
  }
  std::vector<int> next(kProducers, 0);
  int received = 0;
  while (received < kProducers * kEach) {
    // Each wait must be ended by a post: a generous limit only guards the run.
    _msgque* m = q._get(10000);
    ASSERT_NE(m, nullptr) << "consumer not woken after " << received << " messages";
    uint32_t seq;
    ASSERT_EQ(m->length, sizeof seq);
    std::memcpy(&seq, m->data(), sizeof seq);
    ASSERT_LT(m->code, static_cast<uint32_t>(kProducers));
    EXPECT_EQ(seq, m->p1);
    // Order holds per producer, not between them: after 0 and 1 from producer 2, next[2] is 2, so
    // a lost, repeated or swapped message fails here.
    ASSERT_EQ(static_cast<int>(seq), next[m->code]) << "order broken for producer " << m->code;
    ++next[m->code];
    ++received;
    zelque::FreeMsg(m);
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(q.Count(), 0);
}

}  // namespace
