// A device's job queue at the size of one day's jobs (1,000) and of a walk
// over years (500,000): adding with the duplicate check, and serving the
// queue in its order (first pending job, marked done).
#include <benchmark/benchmark.h>

#include "JobQueue.h"
#include "devface.h"

const DriverIdent kDriverIdent = {"BENCH", {1, 0, 0, 0}, "bench"};

namespace {

class BenchDriver : public driver {
 public:
  int CheckVarInfo(int, uint32_t, uint32_t, char) override { return 1; }
  int AddDevInfoEx(_devdef*) override { return 0; }
  int DevString(_devdef*, char*) override { return 1; }
  void QueDestroy(_devdef*) override {}
  uint32_t PrintLG(_devdef*, uint32_t, uint32_t, uint32_t, Reading, uint32_t) override { return 1; }
};

constexpr uint32_t kStart = 1700000000;

// One job an hour and one a day, as a corrector queues them.
void Fill(JobQueue& q, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) q.Add(i % 25 == 24 ? 5001 : 4001, kStart + 3600 * i);
}

void BM_JobQueueAdd(benchmark::State& state) {
  BenchDriver d;
  const auto n = static_cast<uint32_t>(state.range(0));
  for (auto _ : state) {
    JobQueue q(&d);
    Fill(q, n);
    Fill(q, n);  // every one already queued
    benchmark::DoNotOptimize(q.Count());
  }
  state.SetItemsProcessed(state.iterations() * 2 * n);
}
BENCHMARK(BM_JobQueueAdd)->Arg(1000)->Arg(500000)->Unit(benchmark::kMillisecond);

void BM_JobQueueServe(benchmark::State& state) {
  BenchDriver d;
  const auto n = static_cast<uint32_t>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    JobQueue q(&d);
    Fill(q, n);
    state.ResumeTiming();
    QueEntry e;
    while (q.First(&e)) q.Del(e.id, e.time);
    q.Pack();
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_JobQueueServe)->Arg(1000)->Arg(500000)->Unit(benchmark::kMillisecond);

void BM_JobQueueDeleteAll(benchmark::State& state) {
  BenchDriver d;
  const auto n = static_cast<uint32_t>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    JobQueue q(&d);
    Fill(q, n);
    state.ResumeTiming();
    benchmark::DoNotOptimize(q.Del(4001, 0) + q.Del(5001, 0));
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_JobQueueDeleteAll)->Arg(1000)->Arg(500000)->Unit(benchmark::kMillisecond);

}  // namespace
