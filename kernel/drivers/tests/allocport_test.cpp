// The port broker across real processes: re-take gaps, time-outs, stop
// messages, dead and overdue holders, pools, and who may give a port back.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <thread>

#include "tests/PortFixture.h"
#include "ThreadMsg.h"

namespace {

int gOwnerA, gOwnerB, gStranger;

// Raises a process's request word as a process asking for a disconnect does.
void RaiseFutexWord(uint32_t* word) {
  std::atomic_ref<uint32_t>(*word).fetch_add(1);
  syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

uint32_t RegInt(uint32_t node, const char* name) {
  uint32_t v = 0xDEADBEEF;
  int type = -1;
  MyRegGetVal(node, name, &v, sizeof v, &type);
  return v;
}

TEST_F(PortTest, AReleasedPortWaitsTheGapOfItsUsageLetter) {
  struct Case {
    uint32_t id;
    char usage;
    int gap;
  };
  const Case cases[] = {{1, 'M', 15}, {2, 'N', 5}, {3, 'G', 1}, {4, 'L', 1}, {5, 'T', 1}, {6, 'U', 1}, {7, 'R', 1}};
  for (const Case& c : cases) AddPort({c.id, c.usage});
  // Another process takes and gives back every port at kT0.
  ASSERT_EQ(tk::RunInChild([&] {
              if (!Remap()) return 1;
              for (const Case& c : cases) {
                if (AllocPort(&gHolderOwner, Port(c.id), 0) != static_cast<int>(c.id)) return 2;
                if (DeallocPort(&gHolderOwner, static_cast<int>(c.id)) != 1) return 3;
              }
              return 0;
            }),
            0);
  for (const Case& c : cases) {
    clock_.SetWall(kT0 + c.gap - 1);
    EXPECT_EQ(AllocPort(&gOwnerA, Port(c.id), 0), -2) << c.usage;
    clock_.SetWall(kT0 + c.gap);
    EXPECT_EQ(AllocPort(&gOwnerA, Port(c.id), 0), static_cast<int>(c.id)) << c.usage;
  }
  // What the take and the release leave in the record and the registry.
  const atmodem* m = Port(1);
  EXPECT_EQ(m->COUNTER, 2u);
  EXPECT_EQ(m->OwnerPid, ts::CurrentProcessId());
  EXPECT_EQ(RegInt(m->hReg, "PID"), ts::CurrentProcessId());
  EXPECT_EQ(RegInt(m->hReg, "COUNTER"), 2u);
  clock_.SetWall(kT0 + 15 + 90);
  EXPECT_EQ(DeallocPort(&gOwnerA, 1), 1);
  EXPECT_FLOAT_EQ(m->USETIME, 1.5f);
  EXPECT_EQ(m->InUse, 0u);
  EXPECT_EQ(m->tActivity, static_cast<uint32_t>(kT0 + 105));
  EXPECT_EQ(RegInt(m->hReg, "PID"), 0u);
  char state[64] = "";
  MyRegGetVal(m->hReg, "DRV%STATE", state, sizeof state, nullptr);
  EXPECT_STREQ(state, "порт свободен");
}

TEST_F(PortTest, UnknownPortsAnswerMinusOne) {
  atmodem stray{};
  stray.ModId = 77;
  EXPECT_EQ(AllocPort(&gOwnerA, nullptr, 1000), -1);
  EXPECT_EQ(AllocPort(&gOwnerA, &stray, 1000), -1);
  EXPECT_EQ(SeekModem(77), nullptr);
  EXPECT_EQ(SeekModem(0), nullptr);
  const std::string log = LogText();
  EXPECT_NE(log.find("AllocPort() fail, 'atmodem' not defined"), std::string::npos) << log;
  EXPECT_NE(log.find("AllocPort(77):  fail, port not found"), std::string::npos) << log;
}

TEST_F(PortTest, AHeldPortTimesOutAndTimeoutZeroMakesOneAttempt) {
  AddPort({3, 'G'});
  auto holder = Holder({3});
  const uint64_t t = clock_.MonotonicMs();
  EXPECT_EQ(AllocPort(&gOwnerA, Port(3), 0), -2);
  EXPECT_EQ(clock_.MonotonicMs(), t);
  EXPECT_EQ(AllocPort(&gOwnerA, Port(3), 5000), -2);
  EXPECT_GE(clock_.MonotonicMs() - t, 5000u);
  EXPECT_LT(clock_.MonotonicMs() - t, 5100u);
  EXPECT_EQ(Port(3)->OwnerPid, static_cast<uint32_t>(holder->pid()));
  state_->release = 1;
  EXPECT_EQ(holder->Wait(), 0);
  EXPECT_EQ(AllocPort(&gOwnerA, Port(3), 0), 3);
}

TEST_F(PortTest, AStopMessageBreaksTheWaitButOneQueuedBeforeTheCallIsDiscarded) {
  AddPort({4, 'N'});
  auto holder = Holder({4});
  for (uint32_t msg : {0x8002u, 0x8003u}) {
    ts::ThreadMessage m;
    ts::PeekThreadMessage(&m, 0, 0, false);  // this thread's mailbox
    ASSERT_TRUE(ts::PostThreadMessage(ts::CurrentThreadId(), msg));
    EXPECT_EQ(AllocPort(&gOwnerA, Port(4), 0), -2) << std::hex << msg;

    std::atomic<uint32_t> tid{0};
    std::atomic<int> result{0};
    std::thread waiter([&] {
      ts::PeekThreadMessage(&m, 0, 0, false);
      tid = ts::CurrentThreadId();
      result = AllocPort(&gOwnerA, Port(4), 0xFFFFFFFFu);
    });
    // Posts until the wait ends: posts that come before the wait starts are
    // discarded by it.
    EXPECT_TRUE(tk::WaitFor([&] {
      if (tid) ts::PostThreadMessage(tid, msg);
      return result != 0;
    }));
    waiter.join();
    EXPECT_EQ(result, -3) << std::hex << msg;
  }
  EXPECT_EQ(CountOf(LogText(), "AllocPort(4):  break by TV_DISCONNECT"), 2u);
}

TEST_F(PortTest, APortOfAKilledProcessIsTakenBackAndLentAfterTheGap) {
  AddPort({5, 'G', "Modem5"});
  auto holder = Holder({5});
  const int pid = holder->pid(), tid = static_cast<int>(state_->tid.load());
  holder->Kill(SIGKILL);
  holder->Wait();
  EXPECT_EQ(AllocPort(&gOwnerA, Port(5), 0), -2);  // taken back now, lent once the gap passed
  EXPECT_EQ(Port(5)->InUse, 0u);
  EXPECT_EQ(AllocPort(&gOwnerA, Port(5), 3000), 5);
  EXPECT_EQ(Port(5)->OwnerPid, ts::CurrentProcessId());
  char line[128];
  std::snprintf(line, sizeof line, "Modem5 : dettach from PID=%d TID=%d because dead", pid, tid);
  EXPECT_EQ(CountOf(LogText(), line), 1u) << LogText();
  // The new holder learns once that the line may still carry the dead
  // holder's answer.
  EXPECT_EQ(PortTakenFromDead(5), 1);
  EXPECT_EQ(PortTakenFromDead(5), 0);
}

// Only a port taken back from a dead holder carries the note: a port given
// back by its living holder, and one never held, do not.
TEST_F(PortTest, OnlyAPortTakenFromADeadHolderIsNoted) {
  AddPort({6, 'G', "Modem6"});
  AddPort({7, 'G', "Modem7"});
  ASSERT_EQ(tk::RunInChild([&] {
              if (!Remap()) return 1;
              if (AllocPort(&gHolderOwner, Port(6), 0) != 6) return 2;
              return DeallocPort(&gHolderOwner, 6) == 1 ? 0 : 3;
            }),
            0);
  EXPECT_EQ(AllocPort(&gOwnerA, Port(6), 3000), 6);
  EXPECT_EQ(PortTakenFromDead(6), 0);
  EXPECT_EQ(AllocPort(&gOwnerA, Port(7), 3000), 7);
  EXPECT_EQ(PortTakenFromDead(7), 0);
  EXPECT_EQ(PortTakenFromDead(99), 0);  // no such port
}

// A holder stopped while an answer came notes so with the port before it
// gives it back: the next holder, in another process, learns it once (2).
// Only a holder can note it: a port another process holds, one not held and
// an unknown one are left as they are.
TEST_F(PortTest, AHolderStoppedWhileAnAnswerCameNotesItForTheNextHolder) {
  AddPort({8, 'G', "Modem8"});
  AddPort({9, 'G', "Modem9"});
  ASSERT_EQ(tk::RunInChild([&] {
              if (!Remap()) return 1;
              if (AllocPort(&gHolderOwner, Port(8), 0) != 8) return 2;
              if (PortLeftUnsettled(8) != 1) return 3;
              return DeallocPort(&gHolderOwner, 8) == 1 ? 0 : 4;
            }),
            0);
  EXPECT_EQ(AllocPort(&gOwnerA, Port(8), 3000), 8);
  EXPECT_EQ(PortTakenFromDead(8), 2);
  EXPECT_EQ(PortTakenFromDead(8), 0);
  auto holder = Holder({9});
  EXPECT_EQ(PortLeftUnsettled(9), 0);  // held by the other process
  EXPECT_EQ(PortTakenFromDead(9), 0);
  EXPECT_EQ(PortLeftUnsettled(8), 1);  // this process holds it
  ASSERT_EQ(DeallocPort(&gOwnerA, 8), 1);
  EXPECT_EQ(PortLeftUnsettled(8), 0);  // held by nobody
  EXPECT_EQ(PortLeftUnsettled(99), 0);
}

TEST_F(PortTest, APortOfAnEndedThreadOfThisProcessIsTakenBack) {
  AddPort({12, 'N', "Line12"});
  std::thread([] { EXPECT_EQ(AllocPort(&gOwnerB, Port(12), 0), 12); }).join();
  EXPECT_EQ(Port(12)->InUse, 1u);
  CheckPorts();
  EXPECT_EQ(Port(12)->InUse, 0u);
  EXPECT_EQ(ActivityPort(&gOwnerB, 12), 0);
  EXPECT_EQ(CountOf(LogText(), "Line12 : dettach from PID="), 1u) << LogText();
}

TEST_F(PortTest, AHolderCountsAsLiveOnlyWithItsOwnStartTime) {
  // The parent of this test program lives; a record naming it with another
  // start time names a process that ended long ago.
  const uint32_t parent = static_cast<uint32_t>(getppid());
  const uint64_t start = ts::ProcessStartTicks(parent);
  ASSERT_NE(start, 0u);
  for (uint32_t skew : {0u, 1u}) {
    AddPort({6, 'N', "Line6"});
    {
      CASH_LOCK(lock);
      atmodem& m = CurCashGet(kKindPort, 6, 0)->mod;
      m.InUse = 1;
      m.OwnerPid = parent;
      m.OwnerTid = parent;
      m.OwnerStart = static_cast<uint32_t>(start + skew);
      m.tActivity = m.tStart = static_cast<uint32_t>(kT0);
    }
    CheckPorts();
    EXPECT_EQ(Port(6)->InUse, skew ? 0u : 1u) << skew;
  }
}

TEST_F(PortTest, AnIdleHolderInAnotherProcessIsAskedOnceToLetGo) {
  PortSpec cfg{6, 'N', "Line6"};
  cfg.lim1 = 60;
  AddPort(cfg);
  auto holder = Holder({6}, true);
  clock_.SetWall(kT0 + 60);
  CheckPorts();
  EXPECT_EQ(Port(6)->nDisconnect, 0u);
  clock_.SetWall(kT0 + 61);
  CheckPorts();
  EXPECT_TRUE(tk::WaitFor([&] { return state_->calls.load() == 1; }));
  EXPECT_TRUE(tk::WaitFor([&] { return Port(6)->DisconnectReq == 0; }));
  clock_.SetWall(kT0 + 200);
  CheckPorts();
  CheckPorts();
  EXPECT_EQ(Port(6)->nDisconnect, 1u);
  EXPECT_EQ(Port(6)->DisconnectReq, 0u);  // nothing more was asked
  EXPECT_EQ(CountOf(LogText(), "Line6 try to disconnect by timeout.."), 1u);
  state_->release = 1;
  EXPECT_EQ(holder->Wait(), 0);
  EXPECT_EQ(state_->calls.load(), 1);
}

TEST_F(PortTest, AnotherOwnerAsksForASharedPortOnlyWhenItMayBeShared) {
  for (uint32_t share : {0u, 1u}) {
    PortSpec cfg{8, 'N', "Line8"};
    cfg.share = share;
    AddPort(cfg);
    clock_.Advance(10000);  // past the gap of the last release
    auto holder = Holder({8}, true);
    EXPECT_EQ(AllocPort(&gOwnerA, Port(8), 0), -2);
    EXPECT_EQ(Port(8)->nDisconnect, share);
    if (share) {
      EXPECT_TRUE(tk::WaitFor([&] { return state_->calls.load() == 1; }));
    }
    state_->release = 1;
    EXPECT_EQ(holder->Wait(), 0);
    EXPECT_EQ(state_->calls.load(), static_cast<int>(share));
  }
}

TEST_F(PortTest, ARequestForAnotherOwnerIsNotServed) {
  AddPort({9, 'N', "Line9"});
  auto holder = Holder({9}, true);
  {
    CASH_LOCK(lock);
    atmodem& m = CurCashGet(kKindPort, 9, 0)->mod;
    m.DisconnectReq = m.Owner + 1;
  }
  char name[32];
  std::snprintf(name, sizeof name, "AppData_%d", holder->pid());
  std::unique_ptr<mmappool, MMPoolCloser> pool(MMPoolOpen(name));
  ASSERT_NE(pool, nullptr);
  RaiseFutexWord(&static_cast<appdata*>(MMPoolView(pool.get()))->portRequest);
  EXPECT_TRUE(tk::WaitFor([&] { return Port(9)->DisconnectReq == 0; }));  // served: dropped
  state_->release = 1;
  EXPECT_EQ(holder->Wait(), 0);
  EXPECT_EQ(state_->calls.load(), 0);
}

// The callback of an owner in this process: whether another thread could
// take the cache lock meanwhile.
std::atomic<int> gLocalCalls;
std::atomic<int> gLockFree;

uint32_t LocalDisconnect(void*) {
  auto free = std::make_shared<std::atomic<bool>>(false);
  std::thread([free] {
    CASH_LOCK(lock);
    *free = true;
  }).detach();
  gLockFree = tk::WaitFor([&] { return free->load(); }, 3000) ? 1 : 0;
  gLocalCalls += 1;
  return DeallocPort(&gOwnerA, 7) == 1 ? 0 : 1;
}

TEST_F(PortTest, AnOverdueHolderInThisProcessIsCalledBackOutsideTheCacheLock) {
  PortSpec cfg{7, 'N', "Line7"};
  cfg.lim2 = 120;
  AddPort(cfg);
  gLocalCalls = 0;
  gLockFree = -1;
  ASSERT_EQ(AllocPort2(&gOwnerA, Port(7), 0, &LocalDisconnect, nullptr), 7);
  clock_.SetWall(kT0 + 120);
  CheckPorts();
  EXPECT_EQ(gLocalCalls.load(), 0);
  clock_.SetWall(kT0 + 121);
  CheckPorts();
  EXPECT_EQ(gLocalCalls.load(), 1);
  EXPECT_EQ(gLockFree.load(), 1);
  EXPECT_EQ(Port(7)->InUse, 0u);  // the callback gave it back
}

struct PoolCase {
  uint32_t rotation;
  std::vector<uint32_t> held;  // members another process holds
  std::vector<uint32_t> faulty;
  int expect;
  uint32_t lentByPool;  // the pool's INUSE once lent
};

TEST_F(PortTest, APoolLendsItsMembersFromTheRotationIndexOnAndFallsBackToFaultyOnes) {
  const PoolCase cases[] = {
      {2, {}, {}, 3, 1},         {2, {3}, {}, 1, 1},        {2, {3, 1}, {}, 2, 1},
      {0, {1}, {}, 2, 1},        {1, {2, 3}, {}, 1, 1},     {0, {1, 2, 3}, {}, -2, 0},
      {2, {}, {3}, 1, 1},        {2, {}, {1, 2, 3}, 2, 0},  {0, {2}, {1, 3}, 3, 0},
  };
  uint32_t base = 100;
  for (const PoolCase& c : cases) {
    base += 10;
    const uint32_t pool = base;
    auto member = [&](uint32_t k) { return base + k; };
    for (uint32_t k = 1; k <= 3; ++k) {
      PortSpec cfg{member(k), 'N'};
      cfg.fault = std::find(c.faulty.begin(), c.faulty.end(), k) != c.faulty.end();
      AddPort(cfg);
    }
    AddPort({pool, 'P', "Pool"});
    {
      CASH_LOCK(lock);
      atmodem& p = CurCashGet(kKindPort, pool, 0)->mod;
      p.nPool = 3;
      for (uint32_t k = 0; k < 3; ++k) p.Pool[k] = static_cast<uint16_t>(member(k + 1));
      p.iPool = c.rotation;
    }
    std::unique_ptr<tk::Child> holder;
    if (c.held.size() == 1) holder = Holder({member(c.held[0])});
    if (c.held.size() == 2) holder = Holder({member(c.held[0]), member(c.held[1])});
    if (c.held.size() == 3) holder = Holder({member(c.held[0]), member(c.held[1]), member(c.held[2])});

    const int expect = c.expect > 0 ? static_cast<int>(member(static_cast<uint32_t>(c.expect))) : c.expect;
    const int got = AllocPort(&gOwnerA, Port(pool), 0);
    EXPECT_EQ(got, expect) << "case " << base;
    EXPECT_EQ(Port(pool)->PoolInUse, c.lentByPool) << "case " << base;
    for (uint32_t k = 1; k <= 3; ++k) {  // faulty members tried on the way are given back
      const bool heldHere = static_cast<int>(member(k)) == got;
      const bool heldThere = std::find(c.held.begin(), c.held.end(), k) != c.held.end();
      EXPECT_EQ(Port(member(k))->InUse, heldHere || heldThere ? 1u : 0u) << "case " << base << " member " << k;
    }
    if (got > 0) {
      EXPECT_EQ(Port(static_cast<uint32_t>(got))->LendPool, c.lentByPool ? pool : 0u) << "case " << base;
      EXPECT_EQ(DeallocPort(&gOwnerA, got), 1);
      EXPECT_EQ(Port(pool)->PoolInUse, 0u);
      EXPECT_EQ(Port(pool)->iPool, c.lentByPool ? (c.rotation + 1) % 3 : c.rotation) << "case " << base;
    }
    if (holder) {
      state_->release = 1;
      EXPECT_EQ(holder->Wait(), 0);
    }
  }
}

TEST_F(PortTest, APoolSkipsUnknownMembersAndPools) {
  AddPort({50, 'P', "Pool50"});
  AddPort({51, 'N'});
  {
    CASH_LOCK(lock);
    atmodem& p = CurCashGet(kKindPort, 50, 0)->mod;
    p.nPool = 3;
    p.Pool[0] = 50;  // itself
    p.Pool[1] = 99;  // unknown
    p.Pool[2] = 51;
  }
  EXPECT_EQ(AllocPort(&gOwnerA, Port(50), 0), 51);
}

TEST_F(PortTest, OnlyTheHolderGivesAPortBackOrMarksItActive) {
  AddPort({8, 'N'});
  AddPort({9, 'N'});
  auto holder = Holder({8});  // another process, for owner &gHolderOwner
  ASSERT_EQ(AllocPort(&gHolderOwner, Port(9), 0), 9);
  struct Case {
    void* owner;
    int id;
    int dealloc;
  };
  const Case refused[] = {
      {&gHolderOwner, 8, -1},  // the same owner pointer in another process
      {&gOwnerB, 9, -1},       // another owner of this process
      {&gStranger, 9, -1},     // an owner never seen
      {nullptr, 9, -1},
      {&gHolderOwner, 99, -1},  // no such port
  };
  for (const Case& c : refused) {
    EXPECT_EQ(ActivityPort(c.owner, c.id), 0) << c.id;
    EXPECT_EQ(DeallocPort(c.owner, c.id), c.dealloc) << c.id;
  }
  EXPECT_EQ(Port(8)->InUse, 1u);
  EXPECT_EQ(Port(9)->InUse, 1u);
  clock_.SetWall(kT0 + 30);
  EXPECT_EQ(ActivityPort(&gHolderOwner, 9), 1);
  EXPECT_EQ(Port(9)->tActivity, static_cast<uint32_t>(kT0 + 30));
  EXPECT_EQ(DeallocPort(&gHolderOwner, 9), 1);
  EXPECT_EQ(DeallocPort(&gHolderOwner, 9), -1);
  char line[96];
  std::snprintf(line, sizeof line, "DeallocPort(8): port not found for this pid(%u)", ts::CurrentProcessId());
  EXPECT_NE(LogText().find(line), std::string::npos) << LogText();
  state_->release = 1;
  EXPECT_EQ(holder->Wait(), 0);
  EXPECT_EQ(Port(8)->InUse, 0u);
}

}  // namespace
