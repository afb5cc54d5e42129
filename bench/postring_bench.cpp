// Posts per second through the shared post ring: 1, 2 and 4 producer
// processes, one consumer (this process) taking every post. Producers post
// one at a time, or in batches of 999 as a driver session files its values.
// The clock runs from the moment the started producers are let go until the
// consumer has taken their last post: their start and end are not counted.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "cache/CashQue.h"
#include "cache/PostRing.h"
#include "base/Settings.h"

namespace {

constexpr uint32_t kPerProducer = 100000;

std::string& Prefix() {
  static std::string prefix = "bench" + std::to_string(getpid()) + "_";
  return prefix;
}

// Removes this run's entries of a folder.
void RemoveOurs(const char* folder, bool shm) {
  if (DIR* dir = opendir(folder)) {
    while (dirent* e = readdir(dir)) {
      if (std::strncmp(e->d_name, Prefix().c_str(), Prefix().size()) != 0) continue;
      if (shm) shm_unlink((std::string("/") + e->d_name).c_str());
      else unlink((std::string(folder) + "/" + e->d_name).c_str());
    }
    closedir(dir);
  }
}

// Maps the cache once under names of this run's own; unmaps and removes
// every shared object and the cache file of the run at exit.
void Setup() {
  static bool done = [] {
    setenv("TESMORA_SHM_PREFIX", Prefix().c_str(), 1);
    if (!CurCashQueInit()) abort();
    atexit([] {
      CurCashQueFree();
      RemoveOurs("/dev/shm", true);
      RemoveOurs(".", false);
    });
    return true;
  }();
  (void)done;
}

void BM_PostRing(benchmark::State& state) {
  Setup();
  const uint32_t producers = static_cast<uint32_t>(state.range(0));
  const uint32_t batch = static_cast<uint32_t>(state.range(1));
  // Start line shared with the producers: how many are ready, and the go.
  struct Start {
    std::atomic<uint32_t> ready;
    std::atomic<uint32_t> go;
  };
  void* mem = mmap(nullptr, sizeof(Start), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) abort();
  Start* start = new (mem) Start{};
  for (auto _ : state) {
    start->ready.store(0);
    start->go.store(0);
    std::vector<pid_t> pids;
    for (uint32_t n = 0; n < producers; ++n) {
      pid_t pid = fork();
      if (pid == 0) {
        std::vector<cashpost> posts(batch);
        // A process maps the ring's pages on its first posts: done here, as
        // a long-lived producer has long done it.
        char* ring = reinterpret_cast<char*>(CashQue->Post);
        for (size_t at = 0; at < sizeof CashQue->Post; at += 4096)
          std::atomic_ref<char>(ring[at]).fetch_add(0);
        start->ready.fetch_add(1);
        while (!start->go.load()) {
        }
        if (batch == 1) {
          for (uint32_t i = 0; i < kPerProducer; ++i) CurCashPost(n << 24 | i, i, i * 0.5, 0);
        } else {
          for (uint32_t i = 0; i < kPerProducer;) {
            uint32_t k = 0;
            for (; k < batch && i < kPerProducer; ++k, ++i) {
              posts[k] = cashpost{n << 24 | i, i, {}, 0};
              posts[k].value.d = i * 0.5;
            }
            CurCashPostN(posts.data(), static_cast<int>(k));
          }
        }
        _exit(0);
      }
      pids.push_back(pid);
    }
    while (start->ready.load() != producers) {
    }
    const auto t0 = std::chrono::steady_clock::now();
    start->go.store(1);
    cashpost p;
    for (uint32_t taken = 0; taken < producers * kPerProducer;) {
      if (CurCashPostTake(&p)) ++taken;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    for (pid_t pid : pids) waitpid(pid, nullptr, 0);
  }
  munmap(mem, sizeof(Start));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * producers * kPerProducer);
}
BENCHMARK(BM_PostRing)
    ->ArgsProduct({{1, 2, 4}, {1, 999}})
    ->ArgNames({"producers", "batch"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// One producer alone: 60,000 posts (below the mark where producers wait),
// one at a time or in batches of 999; the ring is emptied between passes.
void BM_PostOnly(benchmark::State& state) {
  Setup();
  constexpr uint32_t kPosts = 60000;
  const uint32_t batch = static_cast<uint32_t>(state.range(0));
  std::vector<cashpost> posts(batch);
  for (auto _ : state) {
    for (uint32_t i = 0; i < kPosts;) {
      if (batch == 1) {
        CurCashPost(i, i, i * 0.5, 0);
        ++i;
        continue;
      }
      uint32_t k = 0;
      for (; k < batch && i < kPosts; ++k, ++i) {
        posts[k] = cashpost{i, i, {}, 0};
        posts[k].value.d = i * 0.5;
      }
      CurCashPostN(posts.data(), static_cast<int>(k));
    }
    state.PauseTiming();
    while (CurCashPostTake(nullptr)) {
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kPosts);
}
BENCHMARK(BM_PostOnly)->ArgName("batch")->Arg(1)->Arg(999)->UseRealTime()->Unit(benchmark::kMillisecond);

// The consumer alone: takes 60,000 posts placed beforehand.
void BM_TakeOnly(benchmark::State& state) {
  Setup();
  constexpr uint32_t kPosts = 60000;
  std::vector<cashpost> posts(kPosts);
  for (uint32_t i = 0; i < kPosts; ++i) posts[i] = cashpost{i, i, {}, 0};
  for (auto _ : state) {
    state.PauseTiming();
    CurCashPostN(posts.data(), static_cast<int>(kPosts));
    state.ResumeTiming();
    cashpost p;
    while (CurCashPostTake(&p)) benchmark::DoNotOptimize(p);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kPosts);
}
BENCHMARK(BM_TakeOnly)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
