/*
 * Checks a recursive mutex that lives in shared memory and works across processes and threads.
 * Each test makes one block, forks children that open it by name, and uses the block's flag to
 * tell when a child has reached its step. A lock taken from a holder that died is reported as
 * kAbandoned instead of kLocked, which tells the new owner that the data may be half changed.
 */
#include "SharedMutex.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "Clock.h"
#include "SharedMemory.h"
#include "TestKit.h"

namespace {

// Lies in the segment itself, so each process sees it at an address of its own. Only the mutex
// gets an initialiser; counter and flag rely on the segment being zero-filled.
struct Block {
  ts::SharedMutex mutex;
  uint64_t counter;
  std::atomic<int> flag;
};

std::unique_ptr<ts::SharedMemory> MakeBlock() {
  return ts::SharedMemory::Create(
      "mutex", sizeof(Block), [](void* d, size_t) { static_cast<Block*>(d)->mutex.Init(); }, nullptr, nullptr,
      nullptr);
}

TEST(SharedMutex, CountersAddUpExactlyAcrossProcesses) {
  tk::ShmScope scope;
  auto shm = MakeBlock();
  ASSERT_TRUE(shm);
  Block* b = static_cast<Block*>(shm->data());
  constexpr int kProcs = 4, kRounds = 20000;
  std::vector<std::unique_ptr<tk::Child>> children;
  for (int p = 0; p < kProcs; ++p) {
    children.push_back(std::make_unique<tk::Child>([] {
      auto mine = ts::SharedMemory::Open("mutex", nullptr, nullptr);
      if (!mine) return 1;
      Block* blk = static_cast<Block*>(mine->data());
      // Without the common start the first child could finish its rounds before the last one runs,
      // and the lock would hardly be contended.
      while (blk->flag.load() == 0) {
      }  // all start together
      for (int i = 0; i < kRounds; ++i) {
        if (blk->mutex.Lock() != ts::SharedMutex::kLocked) return 2;
        uint64_t v = blk->counter;  // a torn update shows as a lost count
        blk->counter = v + 1;
        blk->mutex.Unlock();
      }
      return 0;
    }));
  }
  b->flag.store(1);
  for (auto& c : children) EXPECT_EQ(c->Wait(), 0);
  // 4 processes with 20000 rounds each must give exactly 80000.
  EXPECT_EQ(b->counter, uint64_t{kProcs} * kRounds);
}

TEST(SharedMutex, RecursiveAndFreeAfterTheLastUnlock) {
  tk::ShmScope scope;
  auto shm = MakeBlock();
  Block* b = static_cast<Block*>(shm->data());
  for (int i = 0; i < 3; ++i) ASSERT_EQ(b->mutex.Lock(), ts::SharedMutex::kLocked);
  auto tryOther = [] {
    auto mine = ts::SharedMemory::Open("mutex", nullptr, nullptr);
    return static_cast<Block*>(mine->data())->mutex.TryLock() == ts::SharedMutex::kBusy ? 0 : 1;
  };
  // The try has to come from another process, as the owner's own would succeed recursively.
  EXPECT_EQ(tk::RunInChild(tryOther), 0);
  b->mutex.Unlock();
  b->mutex.Unlock();
  // Two of three levels are released, so the mutex is still held.
  EXPECT_EQ(tk::RunInChild(tryOther), 0);
  EXPECT_TRUE(b->mutex.Unlock());
  EXPECT_FALSE(b->mutex.Unlock());  // not held any more
  EXPECT_EQ(tk::RunInChild([] {
              auto mine = ts::SharedMemory::Open("mutex", nullptr, nullptr);
              return static_cast<Block*>(mine->data())->mutex.TryLock() == ts::SharedMutex::kLocked ? 0 : 1;
            }),
            0);
}

TEST(SharedMutex, HolderThatDiesHandsItOverAtOnce) {
  tk::ShmScope scope;
  auto shm = MakeBlock();
  Block* b = static_cast<Block*>(shm->data());
  tk::Child holder([] {
    auto mine = ts::SharedMemory::Open("mutex", nullptr, nullptr);
    Block* blk = static_cast<Block*>(mine->data());
    // Dies two levels deep, to show that the depth goes with the holder.
    blk->mutex.Lock();
    blk->mutex.Lock();
    blk->flag.store(1);
    pause();
    return 0;
  });
  ASSERT_TRUE(tk::WaitFor([&] { return b->flag.load() == 1; }));
  EXPECT_EQ(b->mutex.TryLock(), ts::SharedMutex::kBusy);
  holder.Kill(SIGKILL);
  holder.Wait();
  // The 5000 ms are just an upper bound; the wait ends as soon as the dead holder is noticed.
  EXPECT_EQ(b->mutex.LockFor(5000), ts::SharedMutex::kAbandoned);
  EXPECT_EQ(b->mutex.Lock(), ts::SharedMutex::kLocked);  // ours now, recursively
  EXPECT_TRUE(b->mutex.Unlock());
  // These two unlocks match the two locks above. Had a level of the dead holder remained, the
  // thread below would block and join would never return.
  EXPECT_TRUE(b->mutex.Unlock());

  // A thread that ends holding it hands it over the same way.
  std::thread([b] { b->mutex.Lock(); }).join();
  EXPECT_EQ(b->mutex.Lock(), ts::SharedMutex::kAbandoned);
  b->mutex.Unlock();
}

TEST(SharedMutex, TimedWaitRunsOnTheInjectableClock) {
  tk::ShmScope scope;
  auto shm = MakeBlock();
  Block* b = static_cast<Block*>(shm->data());
  tk::Child holder([] {
    auto mine = ts::SharedMemory::Open("mutex", nullptr, nullptr);
    Block* blk = static_cast<Block*>(mine->data());
    blk->mutex.Lock();
    blk->flag.store(1);
    pause();
    return 0;
  });
  ASSERT_TRUE(tk::WaitFor([&] { return b->flag.load() == 1; }));
  // Runs on the real clock, before the fake one is put in place.
  EXPECT_EQ(b->mutex.LockFor(60), ts::SharedMutex::kTimeout);

  ts::FakeClock fake;
  ts::ScopedClock guard(&fake);
  std::atomic<bool> stop{false};
  // Moves the fake clock 5000 ms for each 2 ms or so of real time, so the minute below takes 12
  // steps. LockFor must therefore look at the clock again while it waits, not sleep the whole time
  // at once.
  std::thread mover([&] {
    while (!stop) {
      fake.Advance(5000);
      usleep(2000);
    }
  });
  uint64_t realStart = ts::GetClock().MonotonicMs();
  EXPECT_EQ(b->mutex.LockFor(60000), ts::SharedMutex::kTimeout);  // a minute of the fake clock
  // The mover uses fake and stop by reference, so it has to be joined before they go out of scope.
  stop = true;
  mover.join();
  // Both readings come from the fake clock, so the difference shows that the full minute passed
  // there.
  EXPECT_GE(ts::GetClock().MonotonicMs() - realStart, 60000u);
}

}  // namespace
