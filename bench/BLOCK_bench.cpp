// Throughput of the block codec on text, machine code and random blocks.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/BLOCK.h"

namespace {

// Builds a repeatable input buffer, then times the codec on it; the generator has a fixed seed, so
// each call with the same kind and size returns the same bytes. Text is built from whole words and
// cut at n, and in kind 1 about one byte in six is 0xE8. The codec works in place, so both loops
// restore their buffer inside the timed region, and that copy is part of the result.
std::vector<uint8_t> Content(int kind, size_t n) {
  std::mt19937 rng(1);
  std::vector<uint8_t> b(n);
  static const char* kWords[] = {"the ", "and ", "Weather ", "is ", "for ", "house\n", "mother ", "a "};
  std::string text;
  switch (kind) {
    case 0:
      while (text.size() < n) text += kWords[rng() % 8];
      memcpy(b.data(), text.data(), n);
      break;
    case 1:
      for (size_t i = 0; i < n; ++i) b[i] = rng() % 6 ? uint8_t("\x55\x89\xE5\x8B\x45\xC3"[rng() % 6]) : 0xE8;
      break;
    default:
      for (auto& c : b) c = uint8_t(rng());
  }
  return b;
}

void BM_Compress(benchmark::State& state) {
  const auto data = Content(int(state.range(0)), size_t(state.range(1)));
  std::vector<uint8_t> buf(2 * data.size() + 32);
  for (auto _ : state) {
    // The previous pass left compressed data here, so the plain input must be put back first.
    memcpy(buf.data(), data.data(), data.size());
    benchmark::DoNotOptimize(ZzCompressBlock(buf.data(), uint32_t(data.size()), 3, 1));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

void BM_Uncompress(benchmark::State& state) {
  const auto data = Content(int(state.range(0)), size_t(state.range(1)));
  std::vector<uint8_t> rec(2 * data.size() + 32), buf;
  memcpy(rec.data(), data.data(), data.size());
  rec.resize(size_t(ZzCompressBlock(rec.data(), uint32_t(data.size()), 3, 1)));
  // The record is cut to its compressed length, then grown again because decompression needs room
  // for the full output.
  rec.resize(std::max<size_t>(rec.size(), 2 * data.size() + 32));
  for (auto _ : state) {
    buf = rec;
    benchmark::DoNotOptimize(ZzUncompressBlock(buf.data()));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

// kinds: 0 text, 1 machine code, 2 random; sizes: a database chunk and an archive block
BENCHMARK(BM_Compress)->ArgsProduct({{0, 1, 2}, {64000, 4 << 20}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Uncompress)->ArgsProduct({{0, 1, 2}, {64000, 4 << 20}})->Unit(benchmark::kMillisecond);

}  // namespace
