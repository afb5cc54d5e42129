/*
 * Checks the life of named shared memory segments: one creator initialises, others open the same
 * bytes, and the name goes with the last holder, or when someone later finds that its holders were
 * killed. Children made by fork play the other processes, and a ShmScope gives each test its own
 * name prefix and lists the objects under it. Each segment has a guard object beside it, named
 * with .lk at the end, which must go too. Durable segments differ: they are backed by a file that
 * stays, and a recoverer decides whether the next holder may keep the data.
 */
#include "SharedMemory.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "TestKit.h"

namespace {

using ts::SharedMemory;
using ts::ShmError;

// The initialiser writes just the first word, so a test can tell by the value whose initialiser
// ran. The size must be at least 4 bytes.
std::unique_ptr<SharedMemory> Make(const char* name, size_t size, uint32_t value, bool* created = nullptr) {
  return SharedMemory::Create(
      name, size, [value](void* d, size_t) { *static_cast<uint32_t*>(d) = value; }, created, nullptr, nullptr);
}

uint32_t Word(const SharedMemory& m) { return *static_cast<const uint32_t*>(m.data()); }

bool Listed(const tk::ShmScope& scope, const std::string& name) {
  auto names = scope.Objects();
  return std::find(names.begin(), names.end(), name) != names.end();
}

TEST(SharedMemory, NamesCarryThePrefixAndMapBackslashes) {
  tk::ShmScope scope;
  // Both kinds of slash become dots, since a POSIX shared memory name should have no slash but the
  // leading one.
  EXPECT_EQ(ts::ShmName("Global\\MMPool_MMF3_A/B"), "/" + scope.prefix() + "Global.MMPool_MMF3_A.B");
}

TEST(SharedMemory, CreatorInitialisesOnceOthersOpen) {
  tk::ShmScope scope;
  bool created = false;
  auto a = Make("seg", 100, 42, &created);
  ASSERT_TRUE(a);
  EXPECT_TRUE(created);
  EXPECT_EQ(a->size(), 100u);
  EXPECT_EQ(Word(*a), 42u);
  const uint8_t* bytes = static_cast<const uint8_t*>(a->data());
  // The initialiser wrote bytes 0 to 3; the other 96 must come zeroed without its help.
  EXPECT_TRUE(std::all_of(bytes + 4, bytes + 100, [](uint8_t b) { return b == 0; }));

  // Another process opens the same memory; its initialiser does not run.
  int code = tk::RunInChild([] {
    bool c = true;
    // Starting c as true shows that Create writes the flag also when it made nothing. The child's
    // hold ends when b goes out of scope, while the parent's keeps the segment.
    auto b = Make("seg", 100, 7, &c);
    if (!b || c || Word(*b) != 42) return 1;
    *static_cast<uint32_t*>(b->data()) = 43;
    return 0;
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(Word(*a), 43u);

  // A second creator that asks for more room gets the existing segment.
  auto bigger = Make("seg", 200, 7, &created);
  ASSERT_TRUE(bigger);
  EXPECT_FALSE(created);
  EXPECT_EQ(bigger->size(), 100u);
}

TEST(SharedMemory, OpenerWaitsForASlowInitialiser) {
  tk::ShmScope scope;
  // The scratch memory must exist before the fork, as the flag has to reach the test while the
  // segment is still not ready.
  auto* started = static_cast<std::atomic<int>*>(tk::SharedScratch(sizeof(std::atomic<int>)));
  tk::Child creator([started] {
    auto m = SharedMemory::Create(
        "slow", 64,
        [started](void* d, size_t) {
          started->store(1);
          usleep(300000);
          *static_cast<uint32_t*>(d) = 42;
        },
        nullptr, nullptr, nullptr);
    // Staying alive keeps the segment held; if the creator ended here, Open could find it already
    // removed.
    pause();
    return m ? 0 : 1;
  });
  // From here the initialiser sleeps 300 ms before it writes 42, so an Open that did not wait
  // would read 0 below.
  ASSERT_TRUE(tk::WaitFor([&] { return started->load() == 1; }));
  ShmError err;
  auto m = SharedMemory::Open("slow", &err, nullptr);
  ASSERT_TRUE(m) << static_cast<int>(err);
  EXPECT_EQ(Word(*m), 42u);
  tk::FreeSharedScratch(started, sizeof(std::atomic<int>));
}

TEST(SharedMemory, LastHolderRemovesIt) {
  tk::ShmScope scope;
  auto a = Make("seg", 16, 1);
  auto b = SharedMemory::Open("seg", nullptr, nullptr);
  ASSERT_TRUE(a && b);
  a.reset();
  // The name must outlive the first holder, although that was the creator.
  EXPECT_TRUE(Listed(scope, "seg"));
  b.reset();
  EXPECT_TRUE(scope.Objects().empty());  // the segment and its guard are gone
  ShmError err;
  EXPECT_FALSE(SharedMemory::Open("seg", &err, nullptr));
  EXPECT_EQ(err, ShmError::kNotFound);
  bool created = false;
  auto c = Make("seg", 16, 2, &created);
  EXPECT_TRUE(created);
  EXPECT_EQ(Word(*c), 2u);
}

TEST(SharedMemory, SegmentOfKilledHoldersIsGoneAndMadeAfresh) {
  tk::ShmScope scope;
  tk::Child holder([] {
    auto m = Make("seg", 16, 5);
    pause();
    return 0;
  });
  ASSERT_TRUE(tk::WaitFor([&] { return Listed(scope, "seg"); }));
  const void* view = nullptr;
  // The name can be listed before the initialiser is done, so being listed is not enough; Peek
  // gives null until the segment is ready.
  ASSERT_TRUE(tk::WaitFor([&] { return (view = SharedMemory::Peek("seg", nullptr)) != nullptr; }));
  SharedMemory::Unpeek(view);  // ready: the holder's initialiser has run
  holder.Kill(SIGKILL);
  holder.Wait();
  EXPECT_TRUE(Listed(scope, "seg"));  // left behind, but nobody holds it
  ShmError err;
  EXPECT_FALSE(SharedMemory::Open("seg", &err, nullptr));
  EXPECT_EQ(err, ShmError::kNotFound);
  // The failed Open has also cleared away the leftover, which was still listed just before.
  EXPECT_FALSE(Listed(scope, "seg"));

  // The same leftover again, met this time by Create instead of Open. The wait is just for the
  // name, so the kill may come before or after the initialiser is done; either way Create must
  // start afresh.
  tk::Child again([] {
    auto m = Make("seg", 16, 5);
    pause();
    return 0;
  });
  ASSERT_TRUE(tk::WaitFor([&] { return Listed(scope, "seg"); }));
  again.Kill(SIGKILL);
  again.Wait();
  bool created = false;
  auto fresh = Make("seg", 16, 9, &created);
  EXPECT_TRUE(created);
  EXPECT_EQ(Word(*fresh), 9u);
}

TEST(SharedMemory, PeekIsReadOnlyAndOutlivesTheSegment) {
  tk::ShmScope scope;
  EXPECT_EQ(SharedMemory::Peek("none", nullptr), nullptr);
  // Looking for a missing name must leave no trace, not even a guard.
  EXPECT_TRUE(scope.Objects().empty());
  auto a = Make("seg", 32, 11);
  size_t size = 0;
  const void* view = SharedMemory::Peek("seg", &size);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(size, 32u);
  EXPECT_EQ(*static_cast<const uint32_t*>(view), 11u);
  // The view does not count as a holder: the name goes here, and only the mapping keeps the old
  // bytes until Unpeek.
  a.reset();
  auto b = Make("seg", 32, 12);  // a new segment: the view still shows the old one
  EXPECT_EQ(*static_cast<const uint32_t*>(view), 11u);
  EXPECT_EQ(Word(*b), 12u);
  SharedMemory::Unpeek(view);
}

TEST(SharedMemory, FailingInitialiserLeavesNothing) {
  tk::ShmScope scope;
  ShmError err;
  // The exception is caught inside Create and turned into kInit. The half-made segment is removed,
  // so a later Open finds nothing rather than waiting for it to become ready.
  auto m = SharedMemory::Create(
      "bad", 16, [](void*, size_t) { throw std::runtime_error("no"); }, nullptr, &err, nullptr);
  EXPECT_FALSE(m);
  EXPECT_EQ(err, ShmError::kInit);
  EXPECT_FALSE(SharedMemory::Open("bad", &err, nullptr));
  EXPECT_EQ(err, ShmError::kNotFound);
}

TEST(SharedMemory, ForkedChildDroppingItsCopyKeepsTheParentsHold) {
  tk::ShmScope scope;
  auto a = Make("seg", 16, 3);
  // The fork copies the object too, and the reset in the child runs on that copy. The hold belongs
  // to the parent, so the name must stay; the second child proves it by opening the segment.
  EXPECT_EQ(tk::RunInChild([&a] {
              a.reset();
              return 0;
            }),
            0);
  EXPECT_EQ(tk::RunInChild([] { return SharedMemory::Open("seg", nullptr, nullptr) ? 0 : 1; }), 0);
}

}  // namespace

namespace {

TEST(SharedMemory, RemoveOrphansTakesOnlySegmentsNobodyHolds) {
  tk::ShmScope scope;
  auto held = Make("AppData_1", 16, 1);
  tk::Child dead([] {
    auto m = Make("AppData_2", 16, 2);
    pause();
    return 0;
  });
  ASSERT_TRUE(tk::WaitFor([&] { return Listed(scope, "AppData_2"); }));
  const void* view = nullptr;
  ASSERT_TRUE(tk::WaitFor([&] { return (view = SharedMemory::Peek("AppData_2", nullptr)) != nullptr; }));
  SharedMemory::Unpeek(view);  // ready: the holder's initialiser has run
  dead.Kill(SIGKILL);
  dead.Wait();
  auto other = Make("Other_3", 16, 3);
  // One of three is taken: AppData_1 is held by this process, and Other_3 has another prefix.
  EXPECT_EQ(SharedMemory::RemoveOrphans("AppData_"), 1);
  EXPECT_FALSE(Listed(scope, "AppData_2"));
  EXPECT_TRUE(Listed(scope, "AppData_1"));
  EXPECT_TRUE(Listed(scope, "Other_3"));
  EXPECT_EQ(SharedMemory::RemoveOrphans("AppData_"), 0);
}

// Guards without their segment in the scope's objects.
std::vector<std::string> LoneGuards(const tk::ShmScope& scope) {
  const std::vector<std::string> names = scope.Objects();
  std::vector<std::string> lone;
  for (const std::string& n : names) {
    const bool guard = n.size() > 3 && n.ends_with(".lk");
    // For example AppData_2.lk, 12 characters long, is cut to the first 9, AppData_2, and counts
    // as lone if that name is not in the list.
    if (guard && std::find(names.begin(), names.end(), n.substr(0, n.size() - 3)) == names.end()) lone.push_back(n);
  }
  return lone;
}

TEST(SharedMemory, RemoveOrphansTakesAGuardLeftWithoutItsSegment) {
  tk::ShmScope scope;
  auto held = Make("AppData_1", 16, 1);
  // Makes by hand what a process would leave if it ended between making the guard and making the
  // segment.
  const int fd = shm_open((ts::ShmName("AppData_2") + ".lk").c_str(), O_RDWR | O_CREAT, 0660);
  ASSERT_GE(fd, 0);
  close(fd);
  ASSERT_EQ(LoneGuards(scope), std::vector<std::string>{"AppData_2.lk"});
  // The lone guard is removed but not counted, as the result counts segments.
  EXPECT_EQ(SharedMemory::RemoveOrphans("AppData_"), 0);
  EXPECT_TRUE(LoneGuards(scope).empty());
  EXPECT_TRUE(Listed(scope, "AppData_1"));
  EXPECT_TRUE(Listed(scope, "AppData_1.lk"));
}

// Processes that start (looking for orphans) and end while others look:
// none leaves a guard behind.
TEST(SharedMemory, ProcessesEndingWhileOthersLookForOrphansLeaveNoGuard) {
  tk::ShmScope scope;
  constexpr int kProcesses = 100, kRounds = 20;
  std::vector<pid_t> pids;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int r = 0; r < kRounds; ++r) {
        // Pid and round make each name unique, so no two processes share a segment. The hold ends
        // with each round, before _exit, which would run no destructors.
        auto own = Make(("AppData_" + std::to_string(getpid()) + "_" + std::to_string(r)).c_str(), 16, 1);
        // Runs while its own segment is held, and while others are making or dropping theirs,
        // which is where a guard could be left over.
        SharedMemory::RemoveOrphans("AppData_");
      }
      _exit(0);
    }
    pids.push_back(pid);
  }
  // The lists below are meaningful only when every child has ended, so all are reaped first.
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(LoneGuards(scope), std::vector<std::string>{});
  EXPECT_EQ(scope.Objects(), std::vector<std::string>{});
}

}  // namespace

namespace {

// A durable segment whose first word counts the holders that took it over.
std::unique_ptr<SharedMemory> Durable(const std::string& path, size_t size, bool accept, bool* created,
                                      bool* recovered) {
  // The first word tells the history: 100 is a fresh segment, 101 one taken over once. The
  // recoverer adds 1 even when it refuses, but a refused segment is made anew and shows 100 again.
  return SharedMemory::CreateDurable(
      "dur", path, size, [](void* d, size_t) { *static_cast<uint32_t*>(d) = 100; },
      [accept](void* d, size_t) {
        ++*static_cast<uint32_t*>(d);
        return accept;
      },
      created, recovered, nullptr, nullptr);
}

TEST(SharedMemory, DurableSegmentOutlivesKilledHoldersAndIsTakenOverOnce) {
  tk::ShmScope scope;
  tk::TempDir dir;
  const std::string path = dir.file("pool");
  tk::Child holder([path] {
    bool c, r;
    auto m = Durable(path, 64, true, &c, &r);
    if (!m) return 1;
    static_cast<uint32_t*>(m->data())[1] = 77;  // left behind by the crash
    pause();
    return 0;
  });
  ASSERT_TRUE(tk::WaitFor([&] { return access(path.c_str(), F_OK) == 0; }));
  // Another holder while the first lives: neither initialiser nor recoverer.
  bool created = true, recovered = true;
  // The file can show before the holder has written 77, so this tries again; each try drops its
  // own hold when the lambda returns.
  ASSERT_TRUE(tk::WaitFor([&] {
    auto m = Durable(path, 64, true, &created, &recovered);
    return m && static_cast<uint32_t*>(m->data())[1] == 77;
  }));
  // Both flags began as true, so false here was written by the call.
  EXPECT_FALSE(created);
  EXPECT_FALSE(recovered);
  holder.Kill(SIGKILL);
  holder.Wait();

  // Every holder gone: the data are there and taken over once.
  auto a = Durable(path, 64, true, &created, &recovered);
  ASSERT_TRUE(a);
  EXPECT_FALSE(created);
  EXPECT_TRUE(recovered);
  // The word went from 100 to 101 because the recoverer ran once; the next holder, b, joins a live
  // one and leaves it at 101.
  EXPECT_EQ(Word(*a), 101u);
  EXPECT_EQ(static_cast<uint32_t*>(a->data())[1], 77u);
  auto b = Durable(path, 64, true, &created, &recovered);
  EXPECT_FALSE(recovered);
  EXPECT_EQ(Word(*b), 101u);
  // The file stays when the last holder closes; a peek finds it only held.
  std::string copy = path;
  size_t size = 0;
  const void* view = SharedMemory::Peek("dur", &size, &copy);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(size, 64u);
  SharedMemory::Unpeek(view);
  a.reset();
  b.reset();
  EXPECT_EQ(access(path.c_str(), F_OK), 0);
  // The file is still there, but with no holder its data await a recoverer, so Peek doesn't show
  // them.
  EXPECT_EQ(SharedMemory::Peek("dur", &size, &copy), nullptr);
}

TEST(SharedMemory, DurableSegmentRejectedOrOfAnotherSizeStartsAfresh) {
  tk::ShmScope scope;
  tk::TempDir dir;
  const std::string path = dir.file("pool");
  bool created = false, recovered = false;
  {
    // The inner block ends the hold, so the next call meets a file without holders and has to
    // decide about its data.
    auto m = Durable(path, 64, true, &created, &recovered);
    ASSERT_TRUE(m && created);
    static_cast<uint32_t*>(m->data())[1] = 5;
  }
  struct Case {
    size_t size;
    bool accept;
  };
  // The first case has the right size but its recoverer refuses; the second would accept, but 128
  // bytes were asked for and the file has 64. Both must end as a new segment.
  for (const Case& c : {Case{64, false}, Case{128, true}}) {
    auto m = Durable(path, c.size, c.accept, &created, &recovered);
    ASSERT_TRUE(m);
    EXPECT_TRUE(created) << c.size;
    EXPECT_FALSE(recovered) << c.size;
    EXPECT_EQ(Word(*m), 100u);
    EXPECT_EQ(static_cast<uint32_t*>(m->data())[1], 0u);  // zero-filled
    // Leaves a mark for the next case, so that its zero check has old data to fail on.
    static_cast<uint32_t*>(m->data())[1] = 5;
  }
}

}  // namespace
