#include "cache/PostRing.h"

#include <atomic>
#include <csignal>
#include <memory>
#include <thread>
#include <vector>

#include "tests/CashFixture.h"
#include "Clock.h"
#include "Process.h"

namespace {

using CashPostTest = CashTest;

void BecomeMain(cashque* q) {
  q->pidMain = ts::CurrentProcessId();
  q->tidMain = ts::CurrentThreadId();
}

// Fills the ring with n posts directly (as producers would have).
void Fill(cashque* q, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) q->Post[(q->iPostWr + i) % kPostRing] = cashpost{i, i, {}, 0};
  q->iPostWr = (q->iPostWr + n) % kPostRing;
  q->nPost += n;
}

TEST_F(CashPostTest, PostsKeepTheirBytesAndOrder) {
  cashque* q = Map();
  cashpost p;
  EXPECT_EQ(CurCashPostTake(&p), 0);
  cashval words;
  words.lo = 0x12345678;
  words.hi = 3;
  EXPECT_EQ(CurCashPost(kPostArchive | 7, 1700000000, -2.25, kAttrRaw | 3), 1);
  EXPECT_EQ(CurCashPost2(kPostFunc | 8, 1700000100, words, 0), 1);
  EXPECT_EQ(q->nPost, 2u);

  ASSERT_EQ(CurCashPostTake(&p), 1);
  EXPECT_EQ(p.oid, kPostArchive | 7);
  EXPECT_EQ(p.time, 1700000000u);
  EXPECT_EQ(double{p.value.d}, -2.25);
  EXPECT_EQ(p.attr, kAttrRaw | 3);
  ASSERT_EQ(CurCashPostTake(&p), 1);
  EXPECT_EQ(p.oid, kPostFunc | 8);
  EXPECT_EQ(p.value.lo, 0x12345678u);
  EXPECT_EQ(p.value.hi, 3u);
  // The record as every process reads it.
  const unsigned char* raw = reinterpret_cast<const unsigned char*>(&q->Post[1]);
  const unsigned char want[20] = {0x08, 0, 0, 0x50, 0x64, 0xF1, 0x53, 0x65, 0x78, 0x56,
                                  0x34, 0x12, 3, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(raw, want, 20), 0);
  EXPECT_EQ(CurCashPostTake(&p), 0);
  EXPECT_EQ(q->nPost, 0u);
}

TEST_F(CashPostTest, TheIndexesWrapAtTheEndOfTheRing) {
  cashque* q = Map();
  q->iPostRd = q->iPostWr = 0x13FFE;
  for (uint32_t i = 0; i < 3; ++i) ASSERT_EQ(CurCashPost(i, i, 0.5 * i, 0), 1);
  EXPECT_EQ(q->iPostWr, 1u);
  cashpost p;
  for (uint32_t i = 0; i < 3; ++i) {
    ASSERT_EQ(CurCashPostTake(&p), 1);
    EXPECT_EQ(p.oid, i);
  }
  EXPECT_EQ(q->iPostRd, 1u);
  EXPECT_EQ(CurCashPostTake(&p), 0);
}

TEST_F(CashPostTest, TheMainThreadFillsItsReserveThenItsPostsAreLost) {
  cashque* q = Map();
  BecomeMain(q);
  Fill(q, kPostHigh);
  for (uint32_t i = kPostHigh; i < kPostFull; ++i) ASSERT_EQ(CurCashPost(i, 0, 0, 0), 1) << i;
  EXPECT_EQ(q->nPost, 0x13FFFu);
  EXPECT_EQ(CurCashPost(1, 0, 0, 0), 0);
  EXPECT_EQ(CurCashPost(1, 0, 0, 0), 0);
  EXPECT_EQ(q->nLostPost, 2u);
  EXPECT_EQ(q->nPost, 0x13FFFu);
  EXPECT_EQ(q->iPostWr, 0x13FFFu);
}

TEST_F(CashPostTest, ABatchIsPlacedInOrderAcrossTheEndOfTheRing) {
  cashque* q = Map();
  q->iPostRd = q->iPostWr = 0x13FFD;
  std::vector<cashpost> posts;
  for (uint32_t i = 0; i < 6; ++i) posts.push_back(cashpost{kPostArchive | i, 100 + i, {}, i});
  EXPECT_EQ(CurCashPostN(posts.data(), 6), 6);
  EXPECT_EQ(CurCashPostN(posts.data(), 0), 0);
  EXPECT_EQ(q->nPost, 6u);
  EXPECT_EQ(q->iPostWr, 3u);
  cashpost p;
  for (uint32_t i = 0; i < 6; ++i) {
    ASSERT_EQ(CurCashPostTake(&p), 1);
    EXPECT_EQ(p.oid, kPostArchive | i);
    EXPECT_EQ(p.time, 100 + i);
    EXPECT_EQ(p.attr, i);
  }
  EXPECT_EQ(CurCashPostTake(&p), 0);
  EXPECT_EQ(q->nPost, 0u);
}

TEST_F(CashPostTest, ABatchOfTheMainThreadStopsAtTheFullMark) {
  cashque* q = Map();
  BecomeMain(q);
  Fill(q, kPostFull - 2);
  std::vector<cashpost> posts(5, cashpost{1, 2, {}, 0});
  EXPECT_EQ(CurCashPostN(posts.data(), 5), 2);
  EXPECT_EQ(q->nPost, kPostFull);
  EXPECT_EQ(q->nLostPost, 3u);
}

TEST_F(CashPostTest, AProducerWaitingForRoomGoesOnWhenTheConsumerMakesIt) {
  cashque* q = Map();
  BecomeMain(q);
  Fill(q, kPostHigh);
  auto* done = static_cast<std::atomic<int>*>(tk::SharedScratch(sizeof(std::atomic<int>)));
  tk::Child producer([done] {
    std::vector<cashpost> posts(3, cashpost{0x77, 1, {}, 0});
    done->store(CurCashPostN(posts.data(), 3) + 1);
    return 0;
  });
  usleep(200000);
  EXPECT_EQ(done->load(), 0);
  cashpost p;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(CurCashPostTake(&p), 1);
  EXPECT_TRUE(tk::WaitFor([&] { return done->load() != 0; }));
  EXPECT_EQ(done->load(), 4);
  EXPECT_EQ(producer.Wait(), 0);
  EXPECT_EQ(q->nPost, kPostHigh);
  tk::FreeSharedScratch(done, sizeof(std::atomic<int>));
}

TEST_F(CashPostTest, AtTheHighMarkProducersWaitWhileTheMainThreadStillPosts) {
  cashque* q = Map();
  BecomeMain(q);
  Fill(q, kPostHigh);
  auto* done = static_cast<std::atomic<int>*>(tk::SharedScratch(sizeof(std::atomic<int>)));
  tk::Child producer([done] {
    int r = CurCashPost(0xABC, 1, 1.0, 0);
    done->store(r + 1);
    return 0;
  });
  usleep(300000);
  EXPECT_EQ(done->load(), 0);  // still waiting
  EXPECT_EQ(CurCashPost(0xDEF, 2, 2.0, 0), 1);  // the main thread does not wait
  EXPECT_EQ(q->nPost, kPostHigh + 1);
  cashpost p;
  ASSERT_EQ(CurCashPostTake(&p), 1);
  ASSERT_EQ(CurCashPostTake(&p), 1);  // below the mark now
  EXPECT_TRUE(tk::WaitFor([&] { return done->load() != 0; }));
  EXPECT_EQ(done->load(), 2);
  EXPECT_EQ(producer.Wait(), 0);
  EXPECT_EQ(q->nPost, kPostHigh);
  const cashpost& last = q->Post[(q->iPostWr + kPostRing - 1) % kPostRing];
  EXPECT_EQ(last.oid, 0xABCu);
  tk::FreeSharedScratch(done, sizeof(std::atomic<int>));
}

TEST_F(CashPostTest, ShutdownEndsTheWaitOfAProducer) {
  cashque* q = Map();
  BecomeMain(q);
  Fill(q, kPostHigh + 5);
  TsSharedSection* sec = Shared();
  ASSERT_TRUE(sec);
  ts::FakeClock clock;
  ts::ScopedClock scoped(&clock);
  const uint64_t t0 = clock.MonotonicMs();
  std::atomic<int> result{-1};
  std::thread producer([&] { result = CurCashPost(1, 1, 1.0, 0); });
  // The producer's waits run on the fake clock; past 20 s it reports. Once
  // it waits (its steps move the clock), 25 s pass at once, and the clock is
  // let run on for two more of its 50 ms steps, each ending in the report's check.
  ASSERT_TRUE(tk::WaitFor([&] { return clock.MonotonicMs() != t0; }));
  clock.Advance(25000);
  const uint64_t t1 = clock.MonotonicMs();
  EXPECT_TRUE(tk::WaitFor([&] { return clock.MonotonicMs() - t1 > 100; }));
  EXPECT_EQ(result.load(), -1);
  std::atomic_ref<uint32_t>(sec->bShutdown).store(1);
  producer.join();
  sec->bShutdown = 0;
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(q->nPost, kPostHigh + 5);
  const std::string trace = Trace();
  EXPECT_NE(trace.find("CurCashPost2(): Buffer full, waiting.."), std::string::npos);
  EXPECT_NE(trace.find("CurCashPost2(): break by bShutdown"), std::string::npos);
}

// A fake clock on which the main thread takes one post once 3 s passed: the
// producer's own waits move the clock, so the post is taken at the same
// point of them however busy the machine is.
class TakingClock : public ts::FakeClock {
 public:
  TakingClock(int64_t wall, uint64_t mono) : FakeClock(wall, mono), start_(mono) {}
  void SleepMs(uint32_t ms) override {
    FakeClock::SleepMs(ms);
    if (!taken_.load() && MonotonicMs() - start_ >= 3000) {
      cashpost p;
      taken_.store(CurCashPostTake(&p) == 1);
    }
  }
  bool Taken() const { return taken_.load(); }

 private:
  const uint64_t start_;
  std::atomic<bool> taken_{false};
};

// At a stop the main thread still takes posts: a producer waiting for room
// goes on waiting while it takes (here after 3 s), and is refused only once
// it took nothing for 10 s, whatever the tick's parity when the stop was seen.
TEST_F(CashPostTest, AtAStopAProducerWaitsWhileTheMainThreadStillTakesWhateverTheTick) {
  cashque* q = Map();
  TsSharedSection* sec = Shared();
  ASSERT_TRUE(sec);
  for (const uint64_t start : {uint64_t{1000}, uint64_t{1001}, uint64_t{0xFFFFF000}, uint64_t{0xFFFFF001}}) {
    q->iPostRd = q->iPostWr = q->nPost = 0;
    BecomeMain(q);
    Fill(q, kPostHigh);
    TakingClock clock(1600000000, start);
    ts::ScopedClock scoped(&clock);
    std::atomic_ref<uint32_t>(sec->bShutdown).store(1);
    std::atomic<int> result{-1};
    std::thread([&] { result = CurCashPost(0x77, 1, 1.0, 0); }).join();
    // Not refused before the post was taken, and placed once it was.
    EXPECT_TRUE(clock.Taken()) << "refused at once; clock started at " << start;
    EXPECT_EQ(result.load(), 1) << start;
    // Nothing taken any more: refused after 10 s, not before.
    const uint64_t t0 = clock.MonotonicMs();
    std::thread([&] { result = CurCashPost(0x78, 2, 2.0, 0); }).join();
    EXPECT_EQ(result.load(), 0) << start;
    EXPECT_GE(clock.MonotonicMs() - t0, 10000u) << start;
    EXPECT_LE(clock.MonotonicMs() - t0, 10200u) << start;
    sec->bShutdown = 0;
  }
}

// A main thread that ended without a stop (killed): a producer waiting for
// room is refused once nothing was taken for 10 s, and told so in the trace;
// the posts in the ring stay.
TEST_F(CashPostTest, AProducerWaitingForAKilledServerIsRefusedWithinTheBound) {
  cashque* q = Map();
  auto main = std::make_unique<tk::Child>([] {
    pause();
    return 0;
  });
  CashMainSet(static_cast<uint32_t>(main->pid()));
  q->tidMain = static_cast<uint32_t>(main->pid());
  Fill(q, kPostHigh);
  TsSharedSection* sec = Shared();
  ASSERT_TRUE(sec);
  ts::FakeClock clock;
  ts::ScopedClock scoped(&clock);
  std::atomic<int> result{-1};
  std::thread producer([&] { result = CurCashPost(0x77, 1, 1.0, 0); });
  // Waits while the server lives.
  EXPECT_TRUE(tk::WaitFor([&] { return clock.MonotonicMs() >= 1000 + 2000 || result.load() != -1; }, 60000));
  EXPECT_EQ(result.load(), -1);
  main->Kill(SIGKILL);
  main->Wait();
  const uint64_t killed = clock.MonotonicMs();
  const bool ended = tk::WaitFor([&] { return result.load() != -1; }, 60000);
  if (!ended) std::atomic_ref<uint32_t>(sec->bShutdown).store(1);  // release it to report
  producer.join();
  sec->bShutdown = 0;
  EXPECT_TRUE(ended) << "still waiting after " << clock.MonotonicMs() - killed << " ms";
  EXPECT_EQ(result.load(), 0);
  EXPECT_LE(clock.MonotonicMs() - killed, 10000u + 200u);
  EXPECT_EQ(q->nPost, kPostHigh);
  const std::string trace = Trace();
  EXPECT_NE(trace.find("CurCashPost2(): no server takes posts"), std::string::npos) << trace;
  CashMainSet(0);
}

// A stop with no main thread left ends a batch at its first post that finds
// no room: the posts before it are placed, none after it, and the ring's
// count stays true; the lock is never let go of twice.
TEST_F(CashPostTest, AStopEndsABatchAtItsFirstPostWithoutRoom) {
  cashque* q = Map();
  Fill(q, kPostHigh - 2);
  TsSharedSection* sec = Shared();
  ASSERT_TRUE(sec);
  ts::FakeClock clock;
  ts::ScopedClock scoped(&clock);
  std::atomic_ref<uint32_t>(sec->bShutdown).store(1);
  std::vector<cashpost> posts;
  for (uint32_t i = 0; i < 5; ++i) posts.push_back(cashpost{kPostArchive | 7, 100 + i, {}, 0});
  const uint32_t wr = q->iPostWr;
  const int placed = CurCashPostN(posts.data(), static_cast<int>(posts.size()));
  sec->bShutdown = 0;
  EXPECT_EQ(placed, 2);
  EXPECT_EQ(q->nPost, kPostHigh);
  EXPECT_EQ(q->iPostWr, (wr + 2) % kPostRing);
  EXPECT_EQ(q->Post[wr % kPostRing].time, 100u);
  EXPECT_EQ(q->Post[(wr + 1) % kPostRing].time, 101u);
  const std::string trace = Trace();
  EXPECT_NE(trace.find("CurCashPost2(): break by bShutdown"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("Only the owning thread"), std::string::npos) << trace;
  // The lock is free: another post takes it at once.
  q->nPost = 0;
  EXPECT_EQ(CurCashPost(kPostArchive | 7, 200, 1.0, 0), 1);
}

TEST_F(CashPostTest, ATimedCalculationJobGoesStraightToTheListOnlyOnTheMainThread) {
  cashque* q = Map();
  cashcnf* e = CurCashGet(kKindParam, 5, 1);
  static std::vector<std::pair<cashcnf*, uint32_t>> jobs;
  jobs.clear();
  SetCashJobSink([](cashcnf* entry, uint32_t time) { jobs.emplace_back(entry, time); });
  BecomeMain(q);

  EXPECT_EQ(CurCashPost(kPostCalc | 5, 3600, 0, 0), 1);
  EXPECT_EQ(q->nPost, 0u);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].first, e);
  EXPECT_EQ(jobs[0].second, 3600u);

  EXPECT_EQ(CurCashPost(kPostCalc | 5, 0, 0, 0), 1);  // time 0: a marker post
  EXPECT_EQ(CurCashPost(kPostCalc | 6, 7200, 0, 0), 1);  // unknown parameter: the consumer loads it
  std::thread other([] { CurCashPost(kPostCalc | 5, 10800, 0, 0); });
  other.join();
  EXPECT_EQ(tk::RunInChild([] { return Remap() && CurCashPost(kPostCalc | 5, 14400, 0, 0) == 1 ? 0 : 1; }), 0);
  EXPECT_EQ(jobs.size(), 1u);
  cashpost p;
  const uint32_t want[][2] = {{kPostCalc | 5, 0}, {kPostCalc | 6, 7200}, {kPostCalc | 5, 10800}, {kPostCalc | 5, 14400}};
  for (const auto& w : want) {
    ASSERT_EQ(CurCashPostTake(&p), 1);
    EXPECT_EQ(p.oid, w[0]);
    EXPECT_EQ(p.time, w[1]);
  }
  EXPECT_EQ(CurCashPostTake(&p), 0);
}

TEST_F(CashPostTest, EachProducerProcessKeepsItsOrder) {
  Map();
  constexpr uint32_t kProducers = 4, kEach = 40000;  // more than the ring holds
  std::vector<std::unique_ptr<tk::Child>> producers;
  for (uint32_t n = 0; n < kProducers; ++n) {
    producers.push_back(std::make_unique<tk::Child>([n] {
      if (!Remap()) return 1;
      for (uint32_t i = 0; i < kEach; ++i)
        if (CurCashPost(n << 24 | i, i, n + i * 0.5, n) != 1) return 2;
      return 0;
    }));
  }
  uint32_t next[kProducers] = {};
  uint32_t taken = 0, faults = 0;
  cashpost p;
  for (int idle = 0; taken < kProducers * kEach && idle < 20000;) {
    if (!CurCashPostTake(&p)) {
      ++idle;
      usleep(500);
      continue;
    }
    idle = 0;
    ++taken;
    const uint32_t n = p.oid >> 24, i = p.oid & 0xFFFFFF;
    if (n >= kProducers || i != next[n] || p.time != i || p.attr != n || p.value.d != n + i * 0.5) {
      ++faults;
      continue;
    }
    ++next[n];
  }
  for (auto& c : producers) EXPECT_EQ(c->Wait(), 0);
  EXPECT_EQ(faults, 0u);
  EXPECT_EQ(taken, kProducers * kEach);
  for (uint32_t n = 0; n < kProducers; ++n) EXPECT_EQ(next[n], kEach);
  EXPECT_EQ(CashQue->nPost, 0u);
}

TEST_F(CashPostTest, TakenPostsKeepTheirSlotsUntilStoredAndAreTakenAgainAfterARestart) {
  cashque* q = Map();
  BecomeMain(q);
  PostJournalKeep(true);
  cashval line;
  line.lo = 5;  // an atom id
  line.hi = 0;
  ASSERT_EQ(CurCashPost(kPostArchive | 1, 100, 1.5, 3), 1);
  ASSERT_EQ(CurCashPost2(kPostString | 2, 0, line, 0), 1);
  ASSERT_EQ(CurCashPost(kPostArchive | 3, 300, 3.5, 3), 1);
  cashpost p;
  ASSERT_EQ(CurCashPostTake(&p), 1);
  const uint32_t afterFirst = PostJournalMark();
  ASSERT_EQ(CurCashPostTake(&p), 1);
  EXPECT_EQ(p.oid, kPostString | 2);  // handed over as posted
  ASSERT_EQ(CurCashPostTake(&p), 1);
  EXPECT_EQ(q->nPost, 0u);
  EXPECT_EQ(PostJournalUnsaved(), 3u);
  PostJournalCommit(afterFirst);  // only the first one is stored
  EXPECT_EQ(PostJournalUnsaved(), 2u);

  // A new main thread takes the unsaved ones again; the command line, which
  // ran once, is passed over.
  EXPECT_EQ(PostJournalReplay(), 2u);
  EXPECT_EQ(q->nPost, 2u);
  ASSERT_EQ(CurCashPostTake(&p), 1);
  EXPECT_EQ(p.oid, kPostVoid);
  ASSERT_EQ(CurCashPostTake(&p), 1);
  EXPECT_EQ(p.oid, kPostArchive | 3);
  EXPECT_EQ(p.time, 300u);
  EXPECT_EQ(double{p.value.d}, 3.5);
  EXPECT_EQ(CurCashPostTake(&p), 0);
  // A commit never goes back nor past what was taken.
  PostJournalCommit(afterFirst);
  EXPECT_EQ(PostJournalUnsaved(), 2u);
  PostJournalCommit((PostJournalMark() + 1) % kPostRing);
  EXPECT_EQ(PostJournalUnsaved(), 2u);
  PostJournalCommit(PostJournalMark());
  EXPECT_EQ(PostJournalUnsaved(), 0u);
  EXPECT_EQ(PostJournalReplay(), 0u);
}

TEST_F(CashPostTest, UnsavedPostsCountAgainstTheRoomOfTheRing) {
  cashque* q = Map();
  BecomeMain(q);
  PostJournalKeep(true);
  ASSERT_EQ(CurCashPost(kPostArchive | 1, 100, 1.5, 3), 1);
  cashpost p;
  ASSERT_EQ(CurCashPostTake(&p), 1);
  Fill(q, kPostFull - 1);
  // Pending and unsaved fill the ring: the main thread's post is dropped.
  EXPECT_EQ(CurCashPost(1, 0, 0, 0), 0);
  EXPECT_EQ(q->nLostPost, 1u);
  PostJournalCommit(PostJournalMark());
  EXPECT_EQ(CurCashPost(1, 0, 0, 0), 1);
  // Stopped with posts unsaved, the journal stays in force for the producers.
  ASSERT_EQ(CurCashPostTake(&p), 1);
  PostJournalKeep(false);
  EXPECT_TRUE(PostJournalKept());
  EXPECT_EQ(PostJournalUnsaved(), 1u);
  PostJournalCommit(PostJournalMark());
  PostJournalKeep(false);
  EXPECT_FALSE(PostJournalKept());
}

}  // namespace
