// Cost of one trace line in the thread-log ring, alone and with contention.
#include <benchmark/benchmark.h>

#include <string>


#include "base/ThrLog.h"

namespace {

thrlog* Ring() {
  static thrlog* ring = new thrlog;
  return ring;
}

void BM_AppendText(benchmark::State& state) {
  std::string text(static_cast<size_t>(state.range(0)), 'x');
  for (auto _ : state) Ring()->Append(2, text.c_str());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AppendText)->Arg(40)->Arg(239)->ThreadRange(1, 4);

void BM_LogFormatted(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) Ring()->Log(3, "ODBC_Execute(%d): %s rows=%d", i++, "SELECT * FROM TB_Objects", 42);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogFormatted);

}  // namespace
