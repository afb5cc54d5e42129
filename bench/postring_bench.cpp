// Posts per second through the shared post ring: 1, 2 and 4 producer
// processes, one consumer (this process) taking every post.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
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

// Maps the cache once under names of this run's own; unmaps and removes
// every shared object of the run at exit.
void Setup() {
  static bool done = [] {
    setenv("TESMORA_SHM_PREFIX", Prefix().c_str(), 1);
    if (!CurCashQueInit()) abort();
    atexit([] {
      CurCashQueFree();
      if (DIR* dir = opendir("/dev/shm")) {
        while (dirent* e = readdir(dir)) {
          if (std::strncmp(e->d_name, Prefix().c_str(), Prefix().size()) == 0)
            shm_unlink((std::string("/") + e->d_name).c_str());
        }
        closedir(dir);
      }
    });
    return true;
  }();
  (void)done;
}

void BM_PostRing(benchmark::State& state) {
  Setup();
  const uint32_t producers = static_cast<uint32_t>(state.range(0));
  for (auto _ : state) {
    std::vector<pid_t> pids;
    for (uint32_t n = 0; n < producers; ++n) {
      pid_t pid = fork();
      if (pid == 0) {
        for (uint32_t i = 0; i < kPerProducer; ++i) CurCashPost(n << 24 | i, i, i * 0.5, 0);
        _exit(0);
      }
      pids.push_back(pid);
    }
    cashpost p;
    for (uint32_t taken = 0; taken < producers * kPerProducer;) {
      if (CurCashPostTake(&p)) ++taken;
    }
    for (pid_t pid : pids) waitpid(pid, nullptr, 0);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * producers * kPerProducer);
}
BENCHMARK(BM_PostRing)->Arg(1)->Arg(2)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
