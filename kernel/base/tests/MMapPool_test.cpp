/*
 * Tests the named shared-memory pools: creation and opening, allocation from the user area, and
 * the recursive lock with its owner record. Several tests start child processes or threads, since
 * the pool and its lock have to work across both. The fixture redirects the shared names and the
 * data path, so each test can read the log its own pool calls wrote. Checks on lock state read the
 * shared header directly through the view, while the lock functions change it.
 */
#include "base/MMapPool.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "Clock.h"
#include "Process.h"
#include "base/Settings.h"
#include "TestKit.h"
#include "TsError.h"

namespace {

// Own shared names, instance 0 and a data path whose log file the test reads.
class MMapPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The instance number and the data path are process-wide globals, so both are kept here and
    // put back in TearDown.
    savedInstance_ = LicenzNumb;
    std::memcpy(savedPath_, DataPathVal, sizeof savedPath_);
    LicenzNumb = 0;
    std::snprintf(DataPathVal, sizeof DataPathVal, "%s", dir_.path().c_str());
    // LogText reads Logs/Tesmora.log below this path.
    mkdir(dir_.file("Logs").c_str(), 0755);
  }
  void TearDown() override {
    LicenzNumb = savedInstance_;
    std::memcpy(DataPathVal, savedPath_, sizeof savedPath_);
  }
  std::string LogText() const {
    std::ifstream in(dir_.file("Logs/Tesmora.log"));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    // Advances by one character, so overlapping matches would count too.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  tk::ShmScope scope_;
  tk::TempDir dir_;
  int savedInstance_ = 0;
  char savedPath_[260];
};

using Pool = std::unique_ptr<mmappool, MMPoolCloser>;

// Takes 4 bytes through the allocator, so a pool made with it starts with 4 bytes allocated.
void PutMarker(mmappool* p) { *static_cast<uint32_t*>(MMPoolAlloc(p, 4)) = 0xABCD; }
// Passed where the pool already exists; running it would end the test process or its child.
void MustNotRun(mmappool*) { std::abort(); }
void Fails(mmappool*) { throw TsError("no room"); }

// Laid over the user area of a pool, which starts out as zeros, so no constructor is needed. The
// flag carries signals between processes.
struct Counter {
  uint64_t value;
  std::atomic<int> flag;
};

TEST_F(MMapPoolTest, CreatorInitialisesOthersOpenTheSamePool) {
  int created = -1;
  Pool p(MMPoolInit(100, "TestPool", &created, PutMarker));
  ASSERT_TRUE(p);
  EXPECT_EQ(created, 1);
  const _mmaphdr* h = p->view;
  EXPECT_EQ(h->init, 1u);
  EXPECT_EQ(h->ready, 1u);
  EXPECT_EQ(h->size, 100u);
  // The marker's 4 bytes come out of the 100, which leaves 96.
  EXPECT_EQ(h->allocated, 4u);
  EXPECT_EQ(h->left, 96u);
  EXPECT_EQ(h->spinCount, 4000u);
  EXPECT_STREQ(h->name, "TestPool");
  // The user area begins 160 bytes behind the start of the header.
  EXPECT_EQ(MMPoolView(p.get()), reinterpret_cast<const char*>(h) + 160);
  EXPECT_EQ(MMPoolSign(p.get()), 1);

  // Runs in another process and returns a different number for each failed check, which shows up
  // in the comparison of code.
  int code = tk::RunInChild([] {
    int c = -1;
    Pool again(MMPoolInit(100, "TestPool", &c, MustNotRun));
    if (!again || c != 0 || *static_cast<uint32_t*>(MMPoolView(again.get())) != 0xABCD) return 1;
    Pool opened(MMPoolOpen("TestPool"));
    if (!opened || opened->tick != 0) return 2;
    // An opened handle has not seen the creation tick yet.
    if (MMPoolSign(opened.get()) != 0 || MMPoolSign(opened.get()) != 1) return 3;
    *static_cast<uint32_t*>(MMPoolView(opened.get())) = 0xBEEF;
    return 0;
  });
  EXPECT_EQ(code, 0);
  // The child's last write is visible here, so both processes map the same memory.
  EXPECT_EQ(*static_cast<uint32_t*>(MMPoolView(p.get())), 0xBEEFu);
  EXPECT_EQ(MMPoolOpen("NoSuchPool"), nullptr);
}

// A pool keeps the size of its first creator. The second caller still gets a usable handle, with
// created set to 0 and 100 bytes left.
TEST_F(MMapPoolTest, LargerSecondCreatorLogsTheCollisionAndUsesTheOldPool) {
  Pool p(MMPoolInit(100, "TestPool", nullptr, nullptr));
  int created = -1;
  Pool q(MMPoolInit(200, "TestPool", &created, MustNotRun));
  ASSERT_TRUE(q);
  EXPECT_EQ(created, 0);
  EXPECT_EQ(MMPoolLeft(q.get()), 100u);
  EXPECT_NE(LogText().find("secondary MMPoolInit('TestPool', 200 bytes) collision; old is 100 bytes"),
            std::string::npos);
  Pool smaller(MMPoolInit(50, "TestPool", nullptr, nullptr));
  EXPECT_EQ(Count(LogText(), "collision"), 1u);  // a smaller request is no collision
}

// Blocks follow each other byte by byte without alignment: 4 + 6 fill the 10 bytes exactly. A
// request for 0 bytes in the full pool returns its end, not null.
TEST_F(MMapPoolTest, AllocHandsOutTheUserAreaInOrder) {
  Pool p(MMPoolInit(10, "TestPool", nullptr, nullptr));
  char* base = static_cast<char*>(MMPoolView(p.get()));
  EXPECT_EQ(MMPoolAlloc(p.get(), 4), base);
  EXPECT_EQ(MMPoolAlloc(p.get(), 6), base + 4);
  EXPECT_EQ(MMPoolLeft(p.get()), 0u);
  EXPECT_EQ(MMPoolAlloc(p.get(), 1), nullptr);
  EXPECT_EQ(MMPoolAlloc(p.get(), 0), base + 10);
  EXPECT_EQ(MMPoolLeft(nullptr), 0u);
  EXPECT_EQ(MMPoolView(nullptr), nullptr);
  EXPECT_EQ(MMPoolDelete(nullptr), 0);
}

// The exception thrown by the initialiser does not reach the caller: its text goes to the log, the
// result is null, and the name can't be opened afterwards.
TEST_F(MMapPoolTest, FailedInitialiserIsLoggedAndLeavesNoPool) {
  EXPECT_EQ(MMPoolInit(10, "TestPool", nullptr, Fails), nullptr);
  EXPECT_NE(LogText().find("MMPoolInit('TestPool') failed; no room; GetLastError()=0"), std::string::npos);
  EXPECT_EQ(MMPoolOpen("TestPool"), nullptr);
}

TEST_F(MMapPoolTest, RecursionRecordsTheOwnerAndTheLastLeaveFreesIt) {
  Pool p(MMPoolInit(10, "TestPool", nullptr, nullptr));
  const _mmaphdr* h = p->view;
  // Only the first of the nested enters fills in file and line. Its 20-character name loses the
  // first 5 characters.
  _MMPoolEnter(p.get(), "/src/abcdefghijklmnop.cpp", 17);  // 20-character file name
  _MMPoolEnter(p.get(), "other.cpp", 18);
  _MMPoolEnter(p.get(), "other.cpp", 19);
  EXPECT_EQ(h->lockCount, 3);
  EXPECT_EQ(h->recursion, 3);
  EXPECT_EQ(h->ownerThread, ts::CurrentThreadId());
  EXPECT_EQ(h->ownerProcess, ts::CurrentProcessId());
  EXPECT_STREQ(h->file, "fghijklmnop.cpp");  // the first enter's last 15 characters
  EXPECT_EQ(h->line, 17u);
  EXPECT_NEAR(static_cast<double>(h->time), static_cast<double>(ts::Now()), 5);

  EXPECT_EQ(MMPoolDelete(p.get()), 0);  // refused while we own the lock; the handle stays
  EXPECT_NE(LogText().find("MMPoolDelete(): shouldn't be destroyed if our thread owns it"), std::string::npos);
  MMPoolLeave(p.get());
  // Two of the three levels are gone here, yet the owner fields must stay until the last leave.
  MMPoolLeave(p.get());
  EXPECT_EQ(h->lockCount, 1);
  EXPECT_EQ(h->ownerProcess, ts::CurrentProcessId());
  MMPoolLeave(p.get());
  EXPECT_EQ(h->lockCount, 0);
  EXPECT_EQ(h->recursion, 0);
  EXPECT_EQ(h->ownerThread, 0u);
  EXPECT_EQ(h->ownerProcess, 0u);
  // Entering from another process shows that the lock is really free and not merely open to its
  // former owner.
  EXPECT_EQ(tk::RunInChild([] {
              Pool q(MMPoolOpen("TestPool"));
              return q && TryEnter(q.get(), "x.cpp", 1) == 1 ? 0 : 1;
            }),
            0);
}

// Covers both ways of not being the owner: nobody holds the lock, and another thread of the same
// process holds it. The refused leave must not change the recursion count.
TEST_F(MMapPoolTest, LeaveByANonOwnerIsRefused) {
  Pool p(MMPoolInit(10, "TestPool", nullptr, nullptr));
  try {
    MMPoolLeave(p.get());
    FAIL() << "no exception";
  } catch (const TsError& e) {
    EXPECT_STREQ(e.what(), "MMPoolLeave(): Only the owning thread can leave the optex");
  }
  MMPoolEnter(p.get());
  std::thread([&] { EXPECT_THROW(MMPoolLeave(p.get()), TsError); }).join();
  EXPECT_EQ(p->view->recursion, 1);
  MMPoolLeave(p.get());
}

TEST_F(MMapPoolTest, BlockedThreadBecomesOwnerOnTheLastLeave) {
  Pool p(MMPoolInit(10, "TestPool", nullptr, nullptr));
  const _mmaphdr* h = p->view;
  MMPoolEnter(p.get());
  // Two levels are taken so that the first leave below must not yet let the waiter in.
  MMPoolEnter(p.get());
  std::atomic<uint32_t> tid{0};
  std::atomic<bool> inside{false};
  std::thread waiter([&] {
    tid = ts::CurrentThreadId();
    _MMPoolEnter(p.get(), "waiter.cpp", 5);
    inside = true;
    EXPECT_EQ(h->recursion, 1);
    EXPECT_EQ(h->ownerThread, tid.load());
    MMPoolLeave(p.get());
  });
  // Gives the waiter time to block. On a slow machine the checks only become weaker; they can't
  // fail because of it.
  usleep(100000);
  EXPECT_FALSE(inside);
  MMPoolLeave(p.get());
  usleep(50000);
  EXPECT_FALSE(inside);  // one level still held
  MMPoolLeave(p.get());
  waiter.join();
  EXPECT_TRUE(inside);
  EXPECT_EQ(h->lockCount, 0);
}

TEST_F(MMapPoolTest, CountersAddUpExactlyUnderThePoolLockAcrossProcesses) {
  Pool p(MMPoolInit(sizeof(Counter), "TestPool", nullptr, nullptr));
  auto* c = static_cast<Counter*>(MMPoolView(p.get()));
  constexpr int kProcs = 4, kRounds = 10000;
  std::vector<std::unique_ptr<tk::Child>> children;
  for (int i = 0; i < kProcs; ++i) {
    children.push_back(std::make_unique<tk::Child>([] {
      Pool mine(MMPoolOpen("TestPool"));
      if (!mine) return 1;
      auto* cc = static_cast<Counter*>(MMPoolView(mine.get()));
      // The children spin until the parent has started all four, so that their loops overlap.
      while (cc->flag.load() == 0) {
      }
      for (int r = 0; r < kRounds; ++r) {
        MMPOOL_LOCK(lock, mine.get());
        MMPOOL_LOCK(again, mine.get());  // nested, as callers of callers do
        // Read and write are separate steps. Without the lock two processes could read the same
        // value and one increment would be lost.
        uint64_t v = cc->value;
        cc->value = v + 1;
      }
      return 0;
    }));
  }
  c->flag = 1;
  for (auto& ch : children) EXPECT_EQ(ch->Wait(), 0);
  // 4 processes with 10000 rounds each must give exactly 40000.
  EXPECT_EQ(c->value, uint64_t{kProcs} * kRounds);
  EXPECT_EQ(p->view->lockCount, 0);
}

TEST_F(MMapPoolTest, LockOfAKilledHolderIsTakenOverAtOnceAndLogged) {
  Pool p(MMPoolInit(sizeof(Counter), "TestPool", nullptr, nullptr));
  auto* c = static_cast<Counter*>(MMPoolView(p.get()));
  tk::Child holder([] {
    Pool mine(MMPoolOpen("TestPool"));
    _MMPoolEnter(mine.get(), "holder.cpp", 42);
    // A second level, so the takeover also has to discard the dead holder's count of 2 and start
    // again at 1.
    _MMPoolEnter(mine.get(), "holder.cpp", 43);
    static_cast<Counter*>(MMPoolView(mine.get()))->flag = 1;
    pause();
    return 0;
  });
  ASSERT_TRUE(tk::WaitFor([&] { return c->flag.load() == 1; }));
  const _mmaphdr* h = p->view;
  EXPECT_EQ(h->ownerProcess, static_cast<uint32_t>(holder.pid()));
  EXPECT_EQ(h->lockCount, 2);
  // While the holder lives, the attempt is refused.
  EXPECT_EQ(TryEnter(p.get(), "x.cpp", 1), 0);
  holder.Kill(SIGKILL);
  // Waits until the process is really gone; entering sooner could still find it alive.
  holder.Wait();

  uint64_t start = ts::GetClock().MonotonicMs();
  _MMPoolEnter(p.get(), "taker.cpp", 7);
  // The limit shows that a dead holder is noticed without waiting for a timeout to run out.
  EXPECT_LT(ts::GetClock().MonotonicMs() - start, 5000u);
  EXPECT_EQ(h->ownerProcess, ts::CurrentProcessId());
  EXPECT_EQ(h->recursion, 1);
  EXPECT_EQ(h->lockCount, 1);
  EXPECT_STREQ(h->file, "taker.cpp");
  char line[160];
  // A process's main thread has the same id as the process on Linux, hence the pid appears twice.
  std::snprintf(line, sizeof line, "MMPoolEnter(TestPool): WAIT_ABANDONED; owned by 'holder.cpp'[42] PID=%d TID=%d",
                holder.pid(), holder.pid());
  EXPECT_NE(LogText().find(line), std::string::npos) << LogText();
  MMPoolLeave(p.get());
  EXPECT_EQ(h->lockCount, 0);
}

// Runs on a fake clock, so the eleven minutes pass in a short time. The holder stays alive, which
// rules out a takeover and leaves only the timeouts.
TEST_F(MMapPoolTest, GivesUpAfterElevenMinutesOfALiveHolder) {
  Pool p(MMPoolInit(sizeof(Counter), "TestPool", nullptr, nullptr));
  auto* c = static_cast<Counter*>(MMPoolView(p.get()));
  tk::Child holder([] {
    Pool mine(MMPoolOpen("TestPool"));
    _MMPoolEnter(mine.get(), "holder.cpp", 9);
    static_cast<Counter*>(MMPoolView(mine.get()))->flag = 1;
    pause();
    return 0;
  });
  ASSERT_TRUE(tk::WaitFor([&] { return c->flag.load() == 1; }));
  ts::FakeClock fake;
  ts::ScopedClock clock(&fake);
  std::atomic<bool> stop{false};
  // The main thread is blocked in MMPoolEnter, so another one has to move the clock: 20 seconds
  // per step make 660 seconds in 33 steps.
  std::thread mover([&] {
    while (!stop) {
      fake.Advance(20000);
      usleep(1000);
    }
  });
  std::string error;
  try {
    MMPoolEnter(p.get());
  } catch (const TsError& e) {
    error = e.what();
  }
  // The mover uses fake, so it has to be joined before fake goes out of scope, also when nothing
  // was thrown.
  stop = true;
  mover.join();
  char expected[128];
  std::snprintf(expected, sizeof expected, "Can't execute MMPoolEnter(TestPool), process PID=%d Self-destruction!",
                static_cast<int>(getpid()));
  EXPECT_EQ(error, expected);
  std::string log = LogText();
  char waitLine[128];
  std::snprintf(waitLine, sizeof waitLine, "MMPoolEnter(TestPool): WAIT_TIMEOUT; owned by 'holder.cpp'[9] PID=%d",
                holder.pid());
  // One warning for each minute waited, while the final message is logged once.
  EXPECT_EQ(Count(log, waitLine), 11u);
  EXPECT_EQ(Count(log, expected), 1u);
}

TEST_F(MMapPoolTest, GetShowsAnotherPoolsHeaderWithoutHoldingIt) {
  EXPECT_EQ(MMPoolGet("TestPool"), nullptr);
  Pool p(MMPoolInit(10, "TestPool", nullptr, nullptr));
  MMPoolEnter(p.get());
  const _mmaphdr* h = MMPoolGet("TestPool");
  ASSERT_NE(h, nullptr);
  EXPECT_STREQ(h->name, "TestPool");
  EXPECT_EQ(h->lockCount, 1);
  EXPECT_EQ(h->ownerProcess, ts::CurrentProcessId());
  MMPoolLeave(p.get());
  // The header is a live view, not a copy: it follows the leave made through p.
  EXPECT_EQ(h->lockCount, 0);
  p.reset();
  // Closing p removes the pool although h is still mapped; the mapping itself is released by
  // MMPoolUnget.
  EXPECT_EQ(MMPoolOpen("TestPool"), nullptr);  // the view did not keep it alive
  MMPoolUnget(h);
}

TEST_F(MMapPoolTest, PoolsOfOtherInstancesNeverMeet) {
  Pool p(MMPoolInit(10, "TestPool", nullptr, nullptr));
  // The instance number is part of a pool's identity, so from here on the same name means another
  // pool. TearDown restores the number.
  LicenzNumb = 1;
  EXPECT_EQ(MMPoolOpen("TestPool"), nullptr);
  int created = 0;
  Pool other(MMPoolInit(10, "TestPool", &created, nullptr));
  EXPECT_EQ(created, 1);
  EXPECT_NE(other->view, p->view);
}

TEST_F(MMapPoolTest, PoolMadeAgainAfterTheLastCloseStartsAfresh) {
  Pool p(MMPoolInit(10, "TestPool", nullptr, PutMarker));
  uint32_t tick = p->view->creationTick;
  p.reset();
  // Starts the clock 1000 ticks after the first creation; otherwise both pools could be created in
  // the same tick and the last check would fail.
  ts::FakeClock fake(1600000000, uint64_t{tick} + 1000);
  ts::ScopedClock clock(&fake);
  int created = 0;
  Pool q(MMPoolInit(10, "TestPool", &created, nullptr));
  EXPECT_EQ(created, 1);
  // Zero instead of the first pool's marker shows that the memory is new.
  EXPECT_EQ(*static_cast<uint32_t*>(MMPoolView(q.get())), 0u);
  EXPECT_NE(q->view->creationTick, tick);
}

}  // namespace

namespace {

TEST_F(MMapPoolTest, MappingThatCannotBeMadeIsLoggedWithTheSystemError) {
  // Something else stands under the pool's name.
  std::string blocker = "/dev/shm/" + scope_.prefix() + "MMPool_MMF0_Blocked";
  // A directory can't be opened as a mapping file, so creating the pool fails in the system call.
  ASSERT_EQ(mkdir(blocker.c_str(), 0700), 0);
  EXPECT_EQ(MMPoolInit(10, "Blocked", nullptr, nullptr), nullptr);
  rmdir(blocker.c_str());
  std::string log = LogText();
  const std::string line = "MMPoolInit('Blocked') failed; CreateFileMapping() error; GetLastError()=";
  size_t at = log.find(line);
  ASSERT_NE(at, std::string::npos) << log;
  // Only a positive number is required, without tying the test to one particular error.
  EXPECT_GT(std::atoi(log.c_str() + at + line.size()), 0);  // the system's error number
}

}  // namespace
