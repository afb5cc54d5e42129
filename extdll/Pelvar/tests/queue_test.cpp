// The job queue, the billing decision and the line-quality filter.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "Pelvar.h"
#include "SessionHarness.h"
#include "TestDriver.h"

namespace {

using Entries = std::vector<std::pair<uint32_t, uint32_t>>;  // (time, id)

class PelvarQueue : public ::testing::Test {
 protected:
  void SetUp() override {
    dev = d.AddDevInfo(1, "SERNUMB=S1");
    ASSERT_EQ(d.AddDevInfoEx(dev), 1);
    p = PelvarDriver::Plc(dev);
  }
  Entries All() {
    Entries out;
    for (const QueEntry& e : p->jobs.Snapshot(false)) out.emplace_back(e.time, e.id);
    return out;
  }
  tst::SessionKernel kernel;
  PelvarDriver d;
  _devdef* dev = nullptr;
  PelvarPlc* p = nullptr;
};

TEST_F(PelvarQueue, AddRefusesStandardObjectsAndDuplicates) {
  for (uint32_t id : {500u, 502u, 504u}) EXPECT_EQ(d.QueAdd(dev, id, 100), 0) << id;
  EXPECT_EQ(d.QueAdd(dev, 505, 100), 1);
  EXPECT_EQ(d.QueAdd(dev, 7, 100), 1);
  EXPECT_EQ(d.QueAdd(dev, 7, 100), 1);
  EXPECT_EQ(d.QueDel(dev, 7, 100), 1);
  EXPECT_EQ(d.QueAdd(dev, 7, 100), 1);  // the done entry no longer has that time
  EXPECT_EQ(All(), (Entries{{100, 505}, {0, 7}, {100, 7}}));
  EXPECT_EQ(p->jobs.Capacity(), JobQueue::kStep);
  for (uint32_t i = 0; i < 300; ++i) d.QueAdd(dev, 2000 + i, 5);
  EXPECT_EQ(p->jobs.Capacity(), 2 * JobQueue::kStep);
}

TEST_F(PelvarQueue, PackSortsAndDropsDoneAndDuplicateEntries) {
  // A queue as a broken walk may leave it: duplicates and done entries.
  d.QueAdd(dev, 7, 5);
  d.QueAdd(dev, 3, 9);
  d.QueAdd(dev, 7, 2);
  d.QueDel(dev, 3, 0);
  EXPECT_EQ(d.QuePack(dev), 1);
  EXPECT_EQ(All(), (Entries{{2, 7}, {5, 7}}));

  EXPECT_EQ(d.QueAdd(dev, 9, 1), 1);
  EXPECT_EQ(d.QueAdd(dev, 1, 8), 1);
  EXPECT_EQ(d.QueDel(dev, 7, 0), 2);
  EXPECT_EQ(d.QuePack(dev), 1);
  EXPECT_EQ(All(), (Entries{{8, 1}, {1, 9}}));
  EXPECT_EQ(d.QueDel(dev, 1, 0) + d.QueDel(dev, 9, 0), 2);
  EXPECT_EQ(d.QuePack(dev), 1);
  EXPECT_TRUE(All().empty());
  EXPECT_EQ(d.QuePack(dev), 1);  // empty
}

TEST_F(PelvarQueue, CmpQueIsAStrictWeakOrder) {
  const QueEntry e[] = {{0, 3}, {0, 9}, {5, 7}, {2, 7}, {5, 7}, {1, 2}};
  for (const QueEntry& a : e) {
    EXPECT_FALSE(CmpQue(a, a));
    for (const QueEntry& b : e) {
      EXPECT_FALSE(CmpQue(a, b) && CmpQue(b, a));
      for (const QueEntry& c : e)
        if (CmpQue(a, b) && CmpQue(b, c)) {
          EXPECT_TRUE(CmpQue(a, c));
        }
    }
  }
  EXPECT_TRUE(CmpQue({5, 7}, {0, 3}));
  EXPECT_FALSE(CmpQue({0, 3}, {0, 9}));
  EXPECT_FALSE(CmpQue({0, 9}, {0, 3}));
}

TEST_F(PelvarQueue, Lookups) {
  for (uint32_t t : {50u, 120u, 180u, 250u}) d.QueAdd(dev, 7, t);
  d.QueAdd(dev, 8, 150);
  d.QueAdd(dev, 7, 300);
  d.QueDel(dev, 7, 300);
  EXPECT_EQ(d.QueFindMID(dev, 7, false), 5);
  EXPECT_EQ(d.QueFindMID(dev, 7, true), 3);
  EXPECT_EQ(d.QueFindMID(dev, 6, false), -1);
  EXPECT_EQ(d.QueFindTm(dev, 7, true), 50u);
  EXPECT_EQ(d.QueFindTm(dev, 7, false), 250u);
  EXPECT_EQ(d.QueFindTm(dev, 6, false), 0u);

  // The device's queue narrows a span to its pending jobs.
  JobQueue& q = PelvarDriver::Plc(dev)->jobs;
  uint32_t from = 100, to = 200;
  EXPECT_TRUE(q.ReduceTm(7, &from, &to));
  EXPECT_EQ(from, 120u);
  EXPECT_EQ(to, 180u);
  from = 130, to = 170;
  EXPECT_TRUE(q.ReduceTm(0, &from, &to));  // any id: the job of 8
  EXPECT_EQ(from, 150u);
  EXPECT_EQ(to, 150u);
  from = 130, to = 170;
  EXPECT_FALSE(q.ReduceTm(7, &from, &to));
  EXPECT_EQ(from, 130u);
  EXPECT_EQ(to, 170u);
  from = 250, to = 300;  // both ends count; a done job does not
  EXPECT_TRUE(q.ReduceTm(7, &from, &to));
  EXPECT_EQ(from, 250u);
  EXPECT_EQ(to, 250u);
}

TEST_F(PelvarQueue, DelAllPeriodMarksTheJobsOfThatDay) {
  tst::TzPin tz("UTC");
  const uint32_t day = 1699920000;  // 2023-11-14 00:00
  d.QueAdd(dev, 7, day + 3600);
  d.QueAdd(dev, 7, day + 86399);
  d.QueAdd(dev, 7, day + 86400);
  d.QueAdd(dev, 8, day + 60);
  EXPECT_EQ(d.QueDelAllPeriod(dev, 7, day + 7200, 1), 2);
  EXPECT_EQ(All(), (Entries{{0, 7}, {0, 7}, {day + 86400, 7}, {day + 60, 8}}));
  EXPECT_EQ(d.QueDelAllPeriod(dev, 0, day, 1), 1);
  EXPECT_EQ(d.QueDelAllPeriod(dev, 0, day, 2), 1);  // the month holds the last
}

TEST_F(PelvarQueue, BillingDecision) {
  // Without jobs: the request bit for current data.
  EXPECT_EQ(d.IsNeedBilling(dev), 0);
  dev->req |= REQ_CUR;
  EXPECT_EQ(d.IsNeedBilling(dev), 1);
  // In job mode an empty queue needs none, whatever the request bits.
  char job0[] = "JOB=0,1";
  ASSERT_EQ(d.DevString(dev, job0), 1);
  EXPECT_EQ(d.IsNeedBilling(dev), 0);

  ASSERT_EQ(d.AddVarInfo(1, 3001, 0, 'A', 31), 1);
  ASSERT_EQ(d.AddVarInfo(1, 3002, 0, 'A', 32), 1);
  ASSERT_EQ(d.AddVarInfo(1, 3003, 0, 'A', 33), 1);
  ASSERT_EQ(d.AddVarInfo(1, 90, 0, 'A', 34), 1);
  kernel.Object(31, "PERIOD=3600");
  kernel.Object(32, "NAME=x");  // no period
  kernel.Object(33, "PERIOD=-1 LASTT=1700000000");
  kernel.Object(34, "PERIOD=2");
  d.QueAdd(dev, 3001, 10);  // long period
  d.QueAdd(dev, 3002, 10);  // period unknown
  d.QueAdd(dev, 3003, 10);  // negative: counts as large
  d.QueAdd(dev, 90, 10);  // skipped id
  d.QueAdd(dev, 3999, 10);  // no object
  EXPECT_EQ(d.IsNeedBilling(dev), 0);
  kernel.Object(31, "PERIOD=2");
  EXPECT_EQ(d.IsNeedBilling(dev), 1);
  d.QueDel(dev, 3001, 0);
  EXPECT_EQ(d.IsNeedBilling(dev), 0);  // done jobs do not count
  int32_t lastt = 0;
  EXPECT_EQ(GetSPSkey(33, "LASTT", 'I', &lastt), 0);
  EXPECT_EQ(lastt, 1700000000);
}

TEST(PelvarLineQuality, FiveFailuresEndAPass) {
  int32_t q = 1000;
  const int32_t want[] = {850, 722, 613, 521, 442};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(LineQuality(&q, -8), i == 4) << i;
    EXPECT_EQ(q, want[i]) << i;
  }
  EXPECT_FALSE(LineQuality(&q, 1));  // 0.85 * 442 + 150 = 525
  EXPECT_EQ(q, 525);
  EXPECT_FALSE(ChkLQ(nullptr, 1));
}

// The kernel's thread adds jobs and links objects while the driver thread
// packs, publishes and so marks them: nothing is lost.
TEST_F(PelvarQueue, JobsAddedWhileTheDriverPacksAndPublishes) {
  constexpr uint32_t kJobs = 2000;
  std::atomic<bool> done{false};
  std::thread kernelThread([&] {
    for (uint32_t i = 1; i <= kJobs; ++i) {
      std::string job = "JOB=" + std::to_string(i) + "," + std::to_string(5000 + i % 7);
      ExtLock g(&d, __LINE__);  // as DvControl holds it
      d.DevString(dev, job.data());
      if (i % 10 == 0) d.AddVarInfo(1, 5000 + i % 7, 0, 'A', i);
    }
    done = true;
  });
  uint32_t served = 0;
  while (!done.load() || !p->jobs.Snapshot(true).empty()) {
    d.QuePack(dev);
    for (const QueEntry& e : p->jobs.Snapshot(true)) {
      d.PrintV(dev, e.id, 2, "kWh", 1, e.time, "Obj %u", e.id);
      ++served;
    }
    (void)d.IsNeedBilling(dev);
    tst::Drain(d);
  }
  kernelThread.join();
  EXPECT_EQ(served, kJobs);
  EXPECT_EQ(dev->published, static_cast<int>(kJobs));
  d.QuePack(dev);
  EXPECT_EQ(p->jobs.Count(), 0u);
}

}  // namespace
