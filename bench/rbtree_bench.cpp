// Index lookups and updates of the red-black tree.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "base/RBTree.h"

namespace {

// Times inserts paired with deletes, and lookups alone, on the red-black tree, passing each 32-bit
// key as its own data. The fixed seed gives the same key sequence on every run, and duplicates are
// not filtered out.
std::vector<uint32_t> Keys(size_t n) {
  std::mt19937 rng(1);
  std::vector<uint32_t> keys(n);
  for (auto& k : keys) k = rng();
  return keys;
}

void BM_RBTreeInsertDelete(benchmark::State& state) {
  auto keys = Keys(static_cast<size_t>(state.range(0)));
  rbtree* t = RBTreeInit(1000, 0, nullptr);
  for (auto _ : state) {
    for (uint32_t k : keys) RBTreeInsert(t, k, k);
    // Taking the keys out again lets the next pass insert into an emptied tree; hence two
    // operations per key are counted.
    for (uint32_t k : keys) RBTreeDel(t, k);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0) * 2);
  RBTreeDestroy(t);
}
BENCHMARK(BM_RBTreeInsertDelete)->Arg(1000)->Arg(100000);

void BM_RBTreeFindData(benchmark::State& state) {
  auto keys = Keys(static_cast<size_t>(state.range(0)));
  rbtree* t = RBTreeInit(static_cast<uint32_t>(keys.size()), 0, nullptr);
  for (uint32_t k : keys) RBTreeInsert(t, k, k);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(RBTreeFindData(t, keys[i]));
    // Wrapping by comparison keeps a division out of the timed lookup.
    if (++i == keys.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
  RBTreeDestroy(t);
}
BENCHMARK(BM_RBTreeFindData)->Arg(1000)->Arg(100000)->Arg(1000000);

}  // namespace
