// Throughput of the message queue: post and take on one thread, and one
// consumer waiting for several producers.
#include <benchmark/benchmark.h>

#include <thread>
#include <vector>

#include "zelque.h"

namespace {

// Times the message queue in two ways: one thread posts a message and takes it straight back, with
// payloads of 0, 64 and 1,500 bytes, and one consumer takes what 1 or 4 producer threads post. The
// taker releases messages with FreeMsg.
void BM_PostTake(benchmark::State& state) {
  zelque q;
  std::vector<char> data(static_cast<size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    q.Post(1, 2, nullptr, data.data(), static_cast<int>(data.size()));
    zelque::FreeMsg(q._get(1));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PostTake)->Arg(0)->Arg(64)->Arg(1500);

void BM_ProducersToOneConsumer(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  constexpr int kEach = 20000;
  for (auto _ : state) {
    zelque q;
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p)
      threads.emplace_back([&q] {
        for (int i = 0; i < kEach; ++i) q.Post(0, static_cast<uint32_t>(i), nullptr, &i, sizeof i);
      });
    // The consumer stops by count, so this total must match what the producers post.
    for (int n = 0; n < producers * kEach; ++n) zelque::FreeMsg(q._get(0));
    for (auto& t : threads) t.join();
  }
  state.SetItemsProcessed(state.iterations() * producers * kEach);
}
// Wall time is used because the main thread's CPU time would leave out the producers' work.
BENCHMARK(BM_ProducersToOneConsumer)->Arg(1)->Arg(4)->UseRealTime();

}  // namespace
