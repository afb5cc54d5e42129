// The driver framework's hot paths: a message through the ring to the
// kernel's poll, and value records drained by DvGetVar.
#include <benchmark/benchmark.h>

#include "devface.h"

// Drives a stub driver from one thread, putting in and taking out the same amount in each
// iteration so that nothing piles up between rounds. The stub's overrides return constants, which
// leaves the framework's own work as the thing measured.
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

void BM_MessageRoundTrip(benchmark::State& state) {
  BenchDriver d;
  _msgdef buf;
  for (auto _ : state) {
    d.DLLMessage(MSG_KERNEL, "CUR=%f OID=%d TM=%d MID=%u", 12.5, 4711, 1700000000, 1234u);
    d.GetDLLMsg(&buf, sizeof buf);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MessageRoundTrip);

void BM_ArchiveRecords(benchmark::State& state) {
  BenchDriver d;
  _devdef* dev = d.AddDevInfo(1, "");
  d.AddVarInfo(1, 501, 0, 'A', 7);
  // Looked up once outside the loop, so the lookup is not timed.
  vardef* v = d.LookVar(dev, 501, '?');
  trend recs[100];
  for (auto _ : state) {
    // The 100 records get times one second apart, and the GetVar call below has room for all of
    // them.
    for (uint32_t i = 0; i < 100; ++i) d.AddArc(dev, v, i, 1700000000 + i);
    benchmark::DoNotOptimize(d.GetVar(recs, 100));
  }
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_ArchiveRecords);

}  // namespace
