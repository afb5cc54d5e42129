// The job queue's indexes: every operation answers as a plain walk over the
// entries in their order would, through adds, marks, sorts and packs.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "JobQueue.h"
#include "TestDriver.h"

namespace {

using tst::TestDriver;

// The queue as a plain array, walked in full by every operation.
struct Model {
  std::vector<QueEntry> v;
  int Add(uint32_t id, uint32_t t) {
    if (id >= 500 && id <= 504) return 0;
    for (const QueEntry& e : v)
      if (e.id == id && e.time == t) return 1;
    v.push_back({t, id});
    return 1;
  }
  int Del(uint32_t id, uint32_t t) {
    int n = 0;
    for (QueEntry& e : v)
      if (e.id == id && (t == 0 || e.time == t)) {
        e.time = 0;
        ++n;
      }
    return n;
  }
  int FindMID(uint32_t id, bool pending) {
    for (size_t i = v.size(); i-- > 0;)
      if (v[i].id == id && (!pending || v[i].time != 0)) return static_cast<int>(i);
    return -1;
  }
  uint32_t FindTm(uint32_t id, bool oldest) {
    uint32_t f = 0;
    for (const QueEntry& e : v)
      if (e.id == id && e.time != 0 && (f == 0 || (oldest ? e.time < f : e.time > f))) f = e.time;
    return f;
  }
  // Sorted, done entries cut; the pending order is fully decided by CmpQue.
  void Sort() {
    std::sort(v.begin(), v.end(), CmpQue);
    while (!v.empty() && v.back().time == 0) v.pop_back();
  }
};

bool Same(const std::vector<QueEntry>& a, const std::vector<QueEntry>& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](const QueEntry& x, const QueEntry& y) {
           return x.id == y.id && x.time == y.time;
         });
}

TEST(JobQueue, KeepsItsOrderAndRefusesDuplicates) {
  TestDriver d;
  JobQueue q(&d);
  for (uint32_t id : {9u, 3u, 7u, 3u}) EXPECT_EQ(q.Add(id, 100), 1);
  EXPECT_EQ(q.Add(3, 50), 1);
  EXPECT_EQ(q.Add(501, 50), 0);
  EXPECT_TRUE(Same(q.Snapshot(false), {{100, 9}, {100, 3}, {100, 7}, {50, 3}}));
  QueEntry first{};
  ASSERT_TRUE(q.First(&first));
  EXPECT_EQ(first.id, 9u);
  // Marked done in place; the first pending moves on; a done job with a
  // time 0 counts as one already queued.
  EXPECT_EQ(q.Del(9, 100), 1);
  EXPECT_EQ(q.Del(9, 100), 0);
  ASSERT_TRUE(q.First(&first));
  EXPECT_EQ(first.id, 3u);
  EXPECT_EQ(q.Add(9, 0), 1);
  EXPECT_EQ(q.Count(), 4u);
  EXPECT_EQ(q.Add(9, 100), 1);  // queued again: the done entry lost its time
  EXPECT_TRUE(Same(q.Snapshot(false), {{0, 9}, {100, 3}, {100, 7}, {50, 3}, {100, 9}}));
  EXPECT_EQ(q.FindMID(3, true), 3);
  EXPECT_EQ(q.FindMID(9, false), 4);
  EXPECT_EQ(q.Del(3, 0), 2);
  EXPECT_EQ(q.FindMID(3, true), -1);
  EXPECT_EQ(q.FindMID(3, false), 3);
  EXPECT_EQ(q.Pack(), 1);
  EXPECT_TRUE(Same(q.Snapshot(false), {{100, 7}, {100, 9}}));
  // After the sort the indexes follow the entries to their new places.
  EXPECT_EQ(q.Del(9, 100), 1);
  EXPECT_EQ(q.FindMID(7, true), 0);
  EXPECT_EQ(q.Add(7, 100), 1);
  EXPECT_EQ(q.Count(), 2u);
  q.Destroy();
  EXPECT_FALSE(q.First(&first));
  EXPECT_EQ(q.Add(7, 100), 1);
  EXPECT_EQ(q.Count(), 1u);
}

TEST(JobQueue, AnswersAsAWalkOverItsEntries) {
  TestDriver d;
  JobQueue q(&d);
  Model m;
  std::mt19937 rng(79);
  const auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  for (int step = 0; step < 20000; ++step) {
    const uint32_t id = 1 + pick(12), t = pick(6) * 100;  // time 0 now and then
    switch (pick(10)) {
      case 0: case 1: case 2: case 3: ASSERT_EQ(q.Add(id, t), m.Add(id, t)) << step; break;
      case 4: ASSERT_EQ(q.Del(id, t), m.Del(id, t)) << step; break;
      case 5: ASSERT_EQ(q.FindMID(id, step % 2), m.FindMID(id, step % 2)) << step; break;
      case 6: ASSERT_EQ(q.FindTm(id, step % 2), m.FindTm(id, step % 2)) << step; break;
      case 7:
        if (pick(8) == 0) {
          m.Sort();
          q.Sort();
        } else if (pick(8) == 0) {
          m.Sort();
          q.Pack();
        }
        break;
      default: {
        QueEntry f{};
        const std::vector<QueEntry> pending = q.Snapshot(true);
        ASSERT_EQ(q.First(&f), !pending.empty()) << step;
        if (!pending.empty()) {
          ASSERT_TRUE(f.id == pending[0].id && f.time == pending[0].time) << step;
        }
        break;
      }
    }
    if (step % 97 == 0) {
      ASSERT_TRUE(Same(q.Snapshot(false), m.v)) << step;
    }
  }
  ASSERT_TRUE(Same(q.Snapshot(false), m.v));
}

TEST(JobQueue, ReduceTmByIdAndOverAll) {
  TestDriver d;
  JobQueue q(&d);
  for (uint32_t t : {50u, 120u, 180u, 250u}) q.Add(7, t);
  q.Add(8, 110);
  q.Add(8, 190);
  q.Del(7, 180);
  uint32_t from = 100, to = 200;
  EXPECT_TRUE(q.ReduceTm(7, &from, &to));
  EXPECT_EQ(from, 120u);
  EXPECT_EQ(to, 120u);
  from = 100, to = 200;
  EXPECT_TRUE(q.ReduceTm(0, &from, &to));
  EXPECT_EQ(from, 110u);
  EXPECT_EQ(to, 190u);
  from = 300, to = 400;
  EXPECT_FALSE(q.ReduceTm(0, &from, &to));
  EXPECT_EQ(from, 300u);
  EXPECT_FALSE(q.ReduceTm(9, &from, &to));
}

}  // namespace
