// The pass iterator over a job queue: the order it serves, the passes it
// repeats for failed jobs, the line-quality filter, and a queue the kernel's
// thread appends to while a pass runs.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "Jobs.h"
#include "TestDriver.h"

namespace {

using tst::TestDriver;

// The information lines the iterator wrote.
std::vector<std::string> Lines(extdll& d) {
  std::vector<std::string> out;
  for (auto& [type, text] : tst::Drain(d))
    if (type == MSG_INFO) out.push_back(text);
  return out;
}

std::string Stamp(uint32_t t) {
  char buf[64];
  const time_t at = t;
  struct tm tm;
  localtime_r(&at, &tm);
  strftime(buf, sizeof buf, "%c", &tm);
  return buf;
}

class Jobs : public ::testing::Test {
 protected:
  // Walks the queue, answering each job with results(job); the jobs served.
  template <class F>
  std::vector<QueEntry> Walk(F results) {
    std::vector<QueEntry> seen;
    for (const QueEntry* e = it.Start(q); e; e = it.Next(q, results(*e))) seen.push_back(*e);
    return seen;
  }

  tst::TzPin tz{"UTC"};
  TestDriver d;
  JobQueue q{&d};
  jobs it;
};

TEST(JobsOrder, CmpQueSortsPendingByIdThenTime) {
  std::vector<QueEntry> v = {{0, 1}, {20, 7}, {10, 7}, {0, 3}, {5, 9}, {30, 2}};
  qsort(v.data(), v.size(), sizeof(QueEntry), &jobs::CmpQue);
  const std::vector<std::pair<uint32_t, uint32_t>> pending = {{30, 2}, {10, 7}, {20, 7}, {5, 9}};
  for (size_t i = 0; i < pending.size(); ++i) {
    EXPECT_EQ(v[i].time, pending[i].first);
    EXPECT_EQ(v[i].id, pending[i].second);
  }
  EXPECT_EQ(v[4].time, 0u);
  EXPECT_EQ(v[5].time, 0u);
  const QueEntry a{0, 1}, b{0, 9}, c{4, 4};
  EXPECT_EQ(jobs::CmpQue(&a, &b), 0);
  EXPECT_EQ(jobs::CmpQue(&c, &c), 0);
  EXPECT_LT(jobs::CmpQue(&c, &a), 0);
}

TEST_F(Jobs, PackKeepsDuplicatesAndCutsDoneJobs) {
  q.Add(7, 100);
  q.Add(7, 200);
  q.Add(3, 300);
  q.Del(7, 100);
  EXPECT_EQ(jobs::Pack(q), 1);
  const std::vector<QueEntry> s = q.Snapshot(false);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].id, 3u);
  EXPECT_EQ(s[1].id, 7u);
  EXPECT_EQ(s[1].time, 200u);
}

TEST_F(Jobs, EmptyQueue) {
  EXPECT_EQ(it.Start(q), nullptr);
  EXPECT_EQ(Lines(d), std::vector<std::string>{"*** Старт, iQue=0\n"});
}

TEST_F(Jobs, AllSucceedingIsOnePass) {
  q.Add(9, 100);
  q.Add(4, 300);
  q.Add(4, 200);
  const std::vector<QueEntry> seen = Walk([](const QueEntry&) { return 1; });
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].id, 4u);
  EXPECT_EQ(seen[0].time, 200u);
  EXPECT_EQ(seen[1].time, 300u);
  EXPECT_EQ(seen[2].id, 9u);
  EXPECT_EQ(Lines(d), std::vector<std::string>{"*** Старт, iQue=3\n"});
  EXPECT_TRUE(q.Snapshot(true).empty());
  EXPECT_EQ(it.quality, 1000);
}

TEST_F(Jobs, AFailingJobGetsThreePasses) {
  const uint32_t t = 1700000000;
  q.Add(5, t);
  q.Add(1, 100);
  const std::vector<QueEntry> seen = Walk([](const QueEntry& e) { return e.id == 5 ? -8 : 1; });
  ASSERT_EQ(seen.size(), 4u);  // 1, then 5 in each of three passes
  for (size_t i = 1; i < 4; ++i) EXPECT_EQ(seen[i].id, 5u);
  const std::string repeat = "*** Повтор, iQue=1 " + Stamp(t) + "\n";
  EXPECT_EQ(Lines(d), (std::vector<std::string>{"*** Старт, iQue=2\n", repeat, repeat,
                                                 "*** Незавершено, iQue=1 " + Stamp(t) + "\n"}));
  EXPECT_EQ(it.quality, 613);
  EXPECT_EQ(it.tries, 4u);
  ASSERT_EQ(q.Snapshot(true).size(), 1u);  // the failed job stays pending
}

// A job whose answer did not end, or that a read set aside, is not handed
// out again: it stays pending while the others get their passes.
TEST_F(Jobs, AJobWhoseAnswerDidNotEndIsNotAskedAgain) {
  for (const bool aside : {false, true}) {
    SCOPED_TRACE(aside);
    JobQueue queue{&d};
    const uint32_t t = 1700000000;
    queue.Add(5, t);
    queue.Add(6, t);
    queue.Add(1, 100);
    std::vector<uint32_t> seen;
    for (const QueEntry* e = it.Start(queue); e;) {
      seen.push_back(e->id);
      const bool endless = e->id == 5;
      if (aside)
        e = it.Next(queue, endless ? jobs::kSetAside : e->id == 6 ? -8 : 1);
      else
        e = it.Next(queue, endless ? -10 : e->id == 6 ? -8 : 1, !endless);
    }
    // 1 and 5 once, 6 in each of three passes.
    EXPECT_EQ(seen, (std::vector<uint32_t>{1, 5, 6, 6, 6}));
    EXPECT_EQ(queue.Snapshot(true).size(), 2u);
    tst::Drain(d);
  }
}

// Once only jobs set aside are left, the iteration ends at once.
TEST_F(Jobs, OnlyJobsSetAsideLeftEndTheIteration) {
  const uint32_t t = 1700000000;
  q.Add(5, t);
  const QueEntry* e = it.Start(q);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(it.Next(q, 1, false), nullptr);  // a good result that did not end marks nothing
  EXPECT_EQ(Lines(d), (std::vector<std::string>{"*** Старт, iQue=1\n", "*** Незавершено, iQue=1 " + Stamp(t) + "\n"}));
  EXPECT_EQ(q.Snapshot(true).size(), 1u);
}

TEST_F(Jobs, FiveFailuresInARowEndTheIteration) {
  for (uint32_t id = 1; id <= 8; ++id) q.Add(id, 1000 + id);
  const std::vector<QueEntry> seen = Walk([](const QueEntry&) { return 0; });
  EXPECT_EQ(seen.size(), 5u);
  EXPECT_EQ(it.quality, 442);
  EXPECT_EQ(Lines(d), std::vector<std::string>{"*** Старт, iQue=8\n"});
  EXPECT_EQ(q.Snapshot(true).size(), 8u);
}

TEST_F(Jobs, NoVerdictKeepsTheJobAndTheQuality) {
  q.Add(1, 10);
  q.Add(2, 20);
  const QueEntry* e = it.Start(q);
  ASSERT_NE(e, nullptr);
  e = it.Next(q, 0);  // 850
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->id, 2u);
  e = it.Next(q, jobs::kNoVerdict);
  EXPECT_EQ(it.quality, 850);
  // The pass ends; both jobs are pending and the second pass offers them again.
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->id, 1u);
  EXPECT_EQ(it.tries, 2u);
  EXPECT_EQ(q.Snapshot(true).size(), 2u);
}

TEST_F(Jobs, JobsAppendedDuringAPassAreServed) {
  // The kernel's thread appends while the step reads: the queue grows (and
  // moves) under the entries handed out, which stay valid copies.
  for (uint32_t i = 0; i < 50; ++i) q.Add(1000 + i, 10);
  std::atomic<bool> done{false};
  std::thread kernel([&] {
    for (uint32_t i = 0; i < 3000 && !done; ++i) q.Add(5000 + i, 20);
  });
  size_t served = 0;
  for (const QueEntry* e = it.Start(q); e; e = it.Next(q, 1)) {
    EXPECT_TRUE((e->id >= 1000 && e->id < 1050) || (e->id >= 5000 && e->id < 8000)) << e->id;
    EXPECT_NE(e->time, 0u);
    ++served;
  }
  done = true;
  kernel.join();
  EXPECT_GE(served, 50u);
  for (const QueEntry& e : q.Snapshot(true)) EXPECT_GE(e.id, 5000u);  // only late arrivals can be left
}

TEST(LineQuality, Step) {
  struct Case {
    int32_t from;
    int result;
    int32_t to;
  } cases[] = {{1000, 0, 850}, {850, -8, 722}, {722, 0, 613}, {613, 0, 521}, {521, 0, 442},
               {442, 1, 525}, {0, 5, 150}, {1000, 1, 1000}};
  for (const Case& c : cases) EXPECT_EQ(LineQualityStep(c.from, c.result), c.to) << c.from << " " << c.result;
}

}  // namespace

namespace {

// ---- readers that mark their own jobs
TEST_F(Jobs, WithoutMarkingAGoodReadLeavesItsJobForTheNextPass) {
  q.Add(7, 100);
  q.Add(9, 100);
  it.markServed = false;
  // Job 7's reader marks it; job 9 is read well but left pending.
  const std::vector<QueEntry> seen = Walk([&](const QueEntry& e) {
    if (e.id == 7) q.Del(7, e.time);
    return 1;
  });
  ASSERT_EQ(seen.size(), 4u);  // 7, then 9 in each of the three passes
  EXPECT_EQ(seen[0].id, 7u);
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_EQ(seen[i].id, 9u);
  EXPECT_EQ(it.quality, 1000);
}

}  // namespace
