// Parsing key=value lines, number texts and buffer appends.
#include <benchmark/benchmark.h>

#include <cstring>

#include "base/Portable.h"
#include "base/StrKey.h"
#include "base/mem.h"

namespace {

// Times four text helpers: splitting a key=value line and finding a key in it, replacing one value
// in such a line, turning a double into text, and appending formatted records to a buffer. The
// loops that alter their text or buffer renew it at the start of each pass.
void BM_Syntax(benchmark::State& state) {
  const char line[] = "KEY=CUR OID=123456 VAL=12.345 TM=1700000000 NAME=\"Насос 1\" ST=0 SN=A1B2C3";
  char work[sizeof line];
  KeyPar pairs[20];
  for (auto _ : state) {
    // Syntax works on a writable copy renewed every pass, so an earlier parse cannot alter the
    // text of the next.
    std::memcpy(work, line, sizeof line);
    benchmark::DoNotOptimize(Syntax(work, pairs, 20));
    benchmark::DoNotOptimize(GetPar(pairs, "val"));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Syntax);

void BM_StrSetKey(benchmark::State& state) {
  char text[1024];
  for (auto _ : state) {
    std::strcpy(text, "PORT=COM1 SPEED=9600 PARITY=N TIMEOUT=5000 NAME=\"Счётчик 7\"");
    StrSetKey(text, "SPEED", "19200");
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_StrSetKey);

void BM_Dbl2Str(benchmark::State& state) {
  char buf[kNumText];
  double v = 1234.5678;
  for (auto _ : state) {
    benchmark::DoNotOptimize(Dbl2Str(buf, v, '.'));
    // The number changes each pass, so the conversion is not timed on one constant.
    v += 0.001;
  }
}
BENCHMARK(BM_Dbl2Str);

void BM_MemPrintf(benchmark::State& state) {
  mem m;
  MemInit(&m);
  for (auto _ : state) {
    MemReset(&m);
    for (int i = 0; i < 100; ++i) MemPrintf(&m, "(%d,%d,%s)", i, 1700000000 + i, "12.5");
  }
  state.SetItemsProcessed(state.iterations() * 100);
  MemFree(&m);
}
BENCHMARK(BM_MemPrintf);

}  // namespace
