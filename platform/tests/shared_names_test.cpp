#include "SharedNames.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "NamedLock.h"
#include "SharedMemory.h"
#include "TestKit.h"

// Children leave the installation as a program does at its end (without
// running the test program's own end); the test process itself never
// touches its names.

namespace {

using ts::SharedMemory;

bool Listed(const tk::ShmScope& scope, const std::string& name) {
  auto names = scope.Objects();
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Makes a segment held to the end of the process, as the shared section is.
bool Keep(const char* name) {
  return SharedMemory::Keep(SharedMemory::Create(name, 16, [](void*, size_t) {}, nullptr, nullptr, nullptr)) !=
         nullptr;
}

[[noreturn]] void Leave() {
  ts::LeaveSharedNames();
  _exit(0);
}

// Steps of the children, seen by the test.
struct Steps {
  std::atomic<int> made[2];
  std::atomic<int> end[2];  // set by the test: that child ends
  std::atomic<int> seen;    // what a child saw of another's names
};

TEST(SharedNames, NothingGoesUntilTheLastProcessEndsAndThenEverythingDoes) {
  tk::ShmScope scope;
  auto* steps = static_cast<Steps*>(tk::SharedScratch(sizeof(Steps)));
  auto child = [steps](int i, const char* own) {
    return std::make_unique<tk::Child>([=] {
      if (!Keep("TesmoraDLL_Both") || !Keep(own)) return 1;
      auto lock = ts::NamedLock::TryHold(std::string("TesmoraHostMutex") + std::to_string(i));
      if (!lock) return 2;
      steps->made[i] = 1;
      while (!steps->end[i]) usleep(1000);
      Leave();  // the lock is left held, as by a program that ends
    });
  };
  auto first = child(0, "MMPool_MMF0_First");
  auto second = child(1, "GlobalAtom_0");
  ASSERT_TRUE(tk::WaitFor([&] { return steps->made[0] && steps->made[1]; }));
  const auto all = scope.Objects();
  for (const char* name : {"TesmoraDLL_Both", "MMPool_MMF0_First", "GlobalAtom_0", "TesmoraHostMutex0.lock",
                           "TesmoraHostMutex1.lock", "TesmoraDLL_Users"})
    EXPECT_TRUE(Listed(scope, name)) << name;

  steps->end[0] = 1;
  EXPECT_EQ(first->Wait(), 0);
  // Its own objects stay too: nothing goes while another process runs.
  auto left = scope.Objects();
  std::sort(left.begin(), left.end());
  auto before = all;
  std::sort(before.begin(), before.end());
  EXPECT_EQ(left, before);

  steps->end[1] = 1;
  EXPECT_EQ(second->Wait(), 0);
  EXPECT_EQ(scope.Objects(), std::vector<std::string>{});
  tk::FreeSharedScratch(steps, sizeof(Steps));
}

TEST(SharedNames, WhatAKilledProcessLeftGoesWithTheNextLastOrAtTheNextLoneStart) {
  tk::ShmScope scope;
  auto* steps = static_cast<Steps*>(tk::SharedScratch(sizeof(Steps)));
  auto killed = [steps] {
    return std::make_unique<tk::Child>([steps] {
      if (!Keep("TesmoraDLL_Killed")) return 1;
      steps->made[0] = 1;
      pause();
      return 0;
    });
  };
  // The one that ends after it, while it is the last.
  auto victim = killed();
  tk::Child survivor([steps] {
    if (!Keep("TesmoraDLL_Survivor")) return 1;
    steps->made[1] = 1;
    while (!steps->end[1]) usleep(1000);
    Leave();
  });
  ASSERT_TRUE(tk::WaitFor([&] { return steps->made[0] && steps->made[1]; }));
  victim->Kill(SIGKILL);
  victim->Wait();
  EXPECT_TRUE(Listed(scope, "TesmoraDLL_Killed"));
  steps->end[1] = 1;
  EXPECT_EQ(survivor.Wait(), 0);
  EXPECT_EQ(scope.Objects(), std::vector<std::string>{});

  // Nobody runs after it: the next start, alone, removes what it left.
  steps->made[0] = 0;
  victim = killed();
  ASSERT_TRUE(tk::WaitFor([&] { return steps->made[0] == 1; }));
  victim->Kill(SIGKILL);
  victim->Wait();
  EXPECT_TRUE(Listed(scope, "TesmoraDLL_Killed"));
  tk::Child next([steps, &scope] {
    if (!Keep("TesmoraDLL_Next")) return 1;
    steps->seen = Listed(scope, "TesmoraDLL_Killed") ? 2 : 1;
    Leave();
  });
  EXPECT_EQ(next.Wait(), 0);
  EXPECT_EQ(steps->seen, 1);
  EXPECT_EQ(scope.Objects(), std::vector<std::string>{});
  tk::FreeSharedScratch(steps, sizeof(Steps));
}

// Processes that start while others leave, the last among them removing
// everything, each check that the segment they hold is still the one of
// that name: never one removed under them, nor one made afresh meanwhile.
// The last of all leaves nothing, held to its end or not.
TEST(SharedNames, ProcessesStartingWhileTheLastLeavesKeepTheirSegment) {
  tk::ShmScope scope;
  constexpr int kProcesses = 4, kRounds = 300;
  std::vector<pid_t> pids;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int r = 0; r < kRounds; ++r) {
        auto seg = SharedMemory::Create("TesmoraDLL_Race", sizeof(uint32_t) * kProcesses, [](void*, size_t) {},
                                        nullptr, nullptr, nullptr);
        if (!seg || !Keep("TesmoraDLL_Kept")) _exit(3);
        const uint32_t token = static_cast<uint32_t>(r + 1);
        static_cast<volatile uint32_t*>(seg->data())[p] = token;
        usleep(static_cast<useconds_t>((p * 7 + r * 13) % 500));
        // What the name shows now.
        const void* view = SharedMemory::Peek("TesmoraDLL_Race", nullptr);
        if (!view) _exit(4);
        const uint32_t seen = static_cast<const volatile uint32_t*>(view)[p];
        SharedMemory::Unpeek(view);
        if (seen != token) _exit(6);
        seg.reset();
        ts::LeaveSharedNames();
      }
      _exit(0);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
  EXPECT_EQ(scope.Objects(), std::vector<std::string>{});
}

// The last process holds the users object exclusively while it removes the
// names (a stand-in here): a process that starts meanwhile waits, then finds
// it gone and makes everything afresh.
TEST(SharedNames, AStartWaitsForTheLastOneLeavingAndThenMakesItsOwn) {
  tk::ShmScope scope;
  const std::string users = "/" + scope.prefix() + "TesmoraDLL_Users";
  struct Shared {
    Steps steps;
    std::atomic<uint64_t> inode;
  };
  auto* s = static_cast<Shared*>(tk::SharedScratch(sizeof(Shared)));
  tk::Child leaving([s, users] {
    const int fd = shm_open(users.c_str(), O_RDWR | O_CREAT, 0600);
    struct stat st {};
    if (fd < 0 || flock(fd, LOCK_EX) != 0 || fstat(fd, &st) != 0) return 1;
    s->inode = st.st_ino;
    s->steps.made[0] = 1;
    while (!s->steps.end[0]) usleep(1000);
    shm_unlink(users.c_str());
    return 0;
  });
  ASSERT_TRUE(tk::WaitFor([&] { return s->steps.made[0] == 1; }));
  tk::Child start([s] {
    s->steps.seen = 1;  // about to start
    if (!Keep("TesmoraDLL_Started")) return 1;
    s->steps.made[1] = 1;
    while (!s->steps.end[1]) usleep(1000);
    Leave();
  });
  ASSERT_TRUE(tk::WaitFor([&] { return s->steps.seen == 1; }));
  usleep(100000);
  EXPECT_EQ(s->steps.made[1], 0);
  EXPECT_FALSE(Listed(scope, "TesmoraDLL_Started"));
  s->steps.end[0] = 1;
  EXPECT_EQ(leaving.Wait(), 0);
  ASSERT_TRUE(tk::WaitFor([&] { return s->steps.made[1] == 1; }));
  struct stat now {};
  EXPECT_EQ(stat(("/dev/shm" + users).c_str(), &now), 0);  // a users object of its own
  EXPECT_NE(now.st_ino, s->inode);
  EXPECT_TRUE(Listed(scope, "TesmoraDLL_Started"));
  s->steps.end[1] = 1;
  EXPECT_EQ(start.Wait(), 0);
  EXPECT_EQ(scope.Objects(), std::vector<std::string>{});
  tk::FreeSharedScratch(s, sizeof(Shared));
}

// Other programs' objects (of the same prefix, or of none: the prefix is
// often empty) are not the installation's and stay.
TEST(SharedNames, TheLastProcessRemovesOnlyTheSystemsNames) {
  tk::ShmScope scope;
  const std::vector<std::string> foreign = {"seg", "AppData_1", "pulse-shm-1234", "sem.x", "MyMMPool_x.lk"};
  for (const std::string& name : foreign) {
    const int fd = shm_open(("/" + scope.prefix() + name).c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0) << name;
    close(fd);
  }
  tk::Child last([] {
    if (!Keep("TesmoraDLL_Shared0") || !Keep("MMPool_MMF3_AppData_123") || !Keep("GlobalAtom_0")) return 1;
    auto lock = ts::NamedLock::TryHold("Global\\TesmoraTAVRO_Ev");
    if (!lock) return 2;
    Leave();
  });
  EXPECT_EQ(last.Wait(), 0);
  auto left = scope.Objects();
  std::sort(left.begin(), left.end());
  auto expected = foreign;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);
}

}  // namespace
