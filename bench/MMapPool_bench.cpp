// Cost of the pool lock: uncontended enter and leave, and nested enters.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "base/MMapPool.h"

namespace {

// Times enter and leave pairs on one pool that the benchmarks share, created by the first caller
// and kept until exit. The process id in the prefix keeps concurrent runs apart, and it is set
// before the pool is opened.
mmappool* BenchPool() {
  // Closed at exit, which removes it.
  static std::unique_ptr<mmappool, MMPoolCloser> pool([] {
    std::string prefix = "bench" + std::to_string(getpid()) + "_";
    setenv("TESMORA_SHM_PREFIX", prefix.c_str(), 1);
    return MMPoolInit(64, "BenchPool", nullptr, nullptr);
  }());
  return pool.get();
}

void BM_EnterLeave(benchmark::State& state) {
  mmappool* p = BenchPool();
  for (auto _ : state) {
    MMPoolEnter(p);
    MMPoolLeave(p);
  }
}
BENCHMARK(BM_EnterLeave);

void BM_NestedEnter(benchmark::State& state) {
  mmappool* p = BenchPool();
  // This outer enter is held throughout, so each timed pair is a nested one; the leave after the
  // loop balances it.
  MMPoolEnter(p);
  for (auto _ : state) {
    MMPoolEnter(p);
    MMPoolLeave(p);
  }
  MMPoolLeave(p);
}
BENCHMARK(BM_NestedEnter);

void BM_ContendedThreads(benchmark::State& state) {
  mmappool* p = BenchPool();
  for (auto _ : state) {
    MMPoolEnter(p);
    benchmark::DoNotOptimize(MMPoolView(p));
    MMPoolLeave(p);
  }
}
BENCHMARK(BM_ContendedThreads)->Threads(4);

}  // namespace
