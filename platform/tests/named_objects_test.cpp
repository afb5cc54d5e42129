// Named events, named locks and global atoms, seen from several processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "Clock.h"
#include "GlobalAtom.h"
#include "NamedEvent.h"
#include "NamedLock.h"
#include "TestKit.h"

namespace {

TEST(NamedEvent, AutoResetAndInitialState) {
  tk::ShmScope scope;
  auto ev = ts::NamedEvent::Open("ev", false);
  ASSERT_TRUE(ev);
  EXPECT_FALSE(ev->Wait(20));
  ev->Set();
  ev->Set();  // a set event stays set once, it does not count
  EXPECT_TRUE(ev->Wait(0));
  EXPECT_FALSE(ev->Wait(20));

  auto set = ts::NamedEvent::Open("set", true);
  EXPECT_TRUE(set->Wait(0));
  auto again = ts::NamedEvent::Open("set", true);  // opening does not set it again
  EXPECT_FALSE(again->Wait(0));
}

TEST(NamedEvent, EachSetWakesOneWaitingProcess) {
  tk::ShmScope scope;
  auto ev = ts::NamedEvent::Open("ev", false);
  auto* woken = static_cast<std::atomic<int>*>(tk::SharedScratch(sizeof(std::atomic<int>)));
  auto waiter = [woken] {
    auto mine = ts::NamedEvent::Open("ev", false);
    if (!mine || !mine->Wait(ts::NamedEvent::kInfinite)) return 1;
    woken->fetch_add(1);
    return 0;
  };
  tk::Child a(waiter), b(waiter);
  usleep(100000);
  EXPECT_EQ(woken->load(), 0);
  ev->Set();
  ASSERT_TRUE(tk::WaitFor([&] { return woken->load() == 1; }));
  usleep(100000);
  EXPECT_EQ(woken->load(), 1);
  ev->Set();
  ASSERT_TRUE(tk::WaitFor([&] { return woken->load() == 2; }));
  EXPECT_EQ(a.Wait(), 0);
  EXPECT_EQ(b.Wait(), 0);
  tk::FreeSharedScratch(woken, sizeof(std::atomic<int>));
}

TEST(NamedEvent, TimeOutRunsOnTheInjectableClock) {
  tk::ShmScope scope;
  auto ev = ts::NamedEvent::Open("ev", false);
  ts::FakeClock fake;
  ts::ScopedClock guard(&fake);
  std::atomic<bool> stop{false};
  std::thread mover([&] {
    while (!stop) {
      fake.Advance(1000);
      usleep(1000);
    }
  });
  EXPECT_FALSE(ev->Wait(5000));
  stop = true;
  mover.join();
}

TEST(NamedLock, HeldUntilTheHolderEndsOrDies) {
  tk::ShmScope scope;
  EXPECT_FALSE(ts::NamedLock::Held("TesmoraHostMutex0"));
  {
    auto lock = ts::NamedLock::TryHold("TesmoraHostMutex0");
    ASSERT_TRUE(lock);
    EXPECT_EQ(tk::RunInChild([] {
                int err = 0;
                bool refused = !ts::NamedLock::TryHold("TesmoraHostMutex0", &err) && err == EWOULDBLOCK;
                return refused && ts::NamedLock::Held("TesmoraHostMutex0") ? 0 : 1;
              }),
              0);
  }
  EXPECT_FALSE(ts::NamedLock::Held("TesmoraHostMutex0"));

  // The holder's note (its installation) is read by others while it holds.
  tk::Child holder([] {
    auto lock = ts::NamedLock::TryHold("TesmoraHostMutex0", nullptr, "/srv/tesmora/data");
    pause();
    return 0;
  });
  ASSERT_TRUE(tk::WaitFor([] { return ts::NamedLock::Held("TesmoraHostMutex0"); }));
  EXPECT_FALSE(ts::NamedLock::Held("TesmoraHostMutex1"));  // another instance
  EXPECT_TRUE(tk::WaitFor([] { return ts::NamedLock::Note("TesmoraHostMutex0") == "/srv/tesmora/data"; }));
  EXPECT_EQ(ts::NamedLock::Note("TesmoraHostMutex1"), "");
  holder.Kill(SIGKILL);
  holder.Wait();
  EXPECT_FALSE(ts::NamedLock::Held("TesmoraHostMutex0"));
  EXPECT_EQ(ts::NamedLock::Note("TesmoraHostMutex0"), "");  // a note without a holder is none
  auto next = ts::NamedLock::TryHold("TesmoraHostMutex0", nullptr, "/b");
  EXPECT_TRUE(next);
  EXPECT_EQ(ts::NamedLock::Note("TesmoraHostMutex0"), "/b");  // nothing of the longer note is left
}

// Held shared by several processes, the lock is seen by others until its last
// holder lets go or dies; a look neither takes nor keeps it.
TEST(NamedLock, HeldSharedUntilTheLastHolderEnds) {
  tk::ShmScope scope;
  const char* name = "SomeInState0";
  EXPECT_FALSE(ts::NamedLock::HeldByAny(name));
  auto mine = ts::NamedLock::HoldShared(name);
  ASSERT_TRUE(mine);
  EXPECT_TRUE(ts::NamedLock::HeldByAny(name));
  EXPECT_FALSE(ts::NamedLock::HeldByAny("SomeInState1"));
  tk::Child other([name] {
    auto lock = ts::NamedLock::HoldShared(name);
    pause();
    return lock ? 0 : 1;
  });
  EXPECT_EQ(tk::RunInChild([name] { return ts::NamedLock::HeldByAny(name) ? 0 : 1; }), 0);
  mine.reset();
  // The other holder, once it took it, keeps it held alone.
  ASSERT_TRUE(tk::WaitFor([&] { return ts::NamedLock::HeldByAny(name); }));
  EXPECT_EQ(tk::RunInChild([name] { return ts::NamedLock::HeldByAny(name) ? 0 : 1; }), 0);
  other.Kill(SIGKILL);
  other.Wait();
  EXPECT_FALSE(ts::NamedLock::HeldByAny(name));
  EXPECT_EQ(tk::RunInChild([name] { return ts::NamedLock::HeldByAny(name) ? 1 : 0; }), 0);
  EXPECT_TRUE(ts::NamedLock::HoldShared(name));
}

// Others look whether the lock is held (commands waiting for a server that
// starts): a look never makes a free lock refused to the one who takes it.
TEST(NamedLock, ALookDoesNotRefuseTheLockToTheOneWhoTakesIt) {
  tk::ShmScope scope;
  auto* looks = static_cast<std::atomic<uint32_t>*>(tk::SharedScratch(sizeof(std::atomic<uint32_t>)));
  tk::Child looker([looks] {
    for (;;) {
      ts::NamedLock::Held("TesmoraHostMutex0");
      looks->fetch_add(1);
    }
    return 0;
  });
  ASSERT_TRUE(tk::WaitFor([looks] { return looks->load() > 0; }));
  int refused = 0;
  for (int i = 0; i < 3000; ++i) {
    int err = 0;
    if (!ts::NamedLock::TryHold("TesmoraHostMutex0", &err)) ++refused;
  }
  EXPECT_EQ(refused, 0);
  looker.Kill(SIGKILL);
  looker.Wait();
  tk::FreeSharedScratch(looks, sizeof(std::atomic<uint32_t>));
}

TEST(GlobalAtom, CountedNamesSharedByProcessesOfOneInstance) {
  tk::ShmScope scope;
  EXPECT_EQ(ts::GlobalFindAtom(0, "atomMainThread"), 0);
  uint16_t a = ts::GlobalAddAtom(0, "atomMainThread");
  EXPECT_GE(a, 0xC000);
  EXPECT_EQ(ts::GlobalAddAtom(0, "ATOMMAINTHREAD"), a);  // case does not matter; two references now
  EXPECT_EQ(ts::GlobalFindAtom(1, "atomMainThread"), 0);  // another instance
  char name[16];
  EXPECT_EQ(ts::GlobalGetAtomName(0, a, name, sizeof name), 14u);
  EXPECT_STREQ(name, "atomMainThread");
  EXPECT_EQ(ts::GlobalGetAtomName(0, a, name, 5), 4u);
  EXPECT_STREQ(name, "atom");

  EXPECT_EQ(tk::RunInChild([a] {
              if (ts::GlobalFindAtom(0, "atommainthread") != a) return 1;
              return ts::GlobalDeleteAtom(0, a) == 0 ? 0 : 2;
            }),
            0);
  EXPECT_EQ(ts::GlobalFindAtom(0, "atomMainThread"), a);  // one reference left
  EXPECT_EQ(ts::GlobalDeleteAtom(0, a), 0);
  EXPECT_EQ(ts::GlobalFindAtom(0, "atomMainThread"), 0);
  EXPECT_EQ(ts::GlobalDeleteAtom(0, a), a);  // nothing left to delete
  EXPECT_EQ(ts::GlobalGetAtomName(0, a, name, sizeof name), 0u);
}

TEST(GlobalAtom, BadNamesAndAFullTable) {
  tk::ShmScope scope;
  EXPECT_EQ(ts::GlobalAddAtom(0, ""), 0);
  EXPECT_EQ(ts::GlobalAddAtom(0, nullptr), 0);
  EXPECT_EQ(ts::GlobalAddAtom(0, std::string(256, 'x').c_str()), 0);
  EXPECT_NE(ts::GlobalAddAtom(0, std::string(255, 'x').c_str()), 0);
  EXPECT_EQ(ts::GlobalDeleteAtom(0, 0x1234), 0x1234);
  int added = 1;
  while (ts::GlobalAddAtom(0, ("a" + std::to_string(added)).c_str()) != 0) ++added;
  EXPECT_EQ(added, 256);  // the table holds 256 names
}

}  // namespace
