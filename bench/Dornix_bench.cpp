// The simulator's work per device: sessions over the catalogue for 10, 100
// and 1,000 simulated meters, with the messages and value records drained as
// the kernel does.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "Clock.h"
#include "Dornix.h"

namespace {

// Drains the ring and the value records; the messages taken.
int Drain(DornixDriver& d) {
  _msgdef m;
  int n = 0;
  while (d.GetDLLMsg(&m, sizeof m)) ++n;
  trend recs[256];
  while (d.GetVar(recs, 256) > 0) {
  }
  return n;
}

// A driver with `devices` ELV meters; with `linked`, every catalogue row and
// the session objects of each meter are linked.
void Setup(DornixDriver& d, int devices, bool linked) {
  uint32_t oid = 1;
  for (int id = 1; id <= devices; ++id) {
    const std::string text = "SERNUMB=SIM_ELV" + std::string(id < 1000 ? 4 - std::to_string(id).size() : 0, '0') +
                             std::to_string(id) + " TERM=" + std::to_string(id);
    d.AddDevInfoEx(d.AddDevInfo(id, text.c_str()));
    if (!linked) continue;
    for (const SimPrm& r : SimCodePrm())
      if (r.kind == 1) d.AddVarInfo(id, Key2MemInd(r.code, r.period != 0), 0, 'A', oid++);
    d.AddVarInfo(id, 501, 0, 'D', oid++);
    d.AddVarInfo(id, 502, 0, 'A', oid++);
  }
  Drain(d);
}

// One session per device: generated values for every linked row.
void BM_SessionsLinked(benchmark::State& state) {
  ts::FakeClock clock(1700000000);
  ts::ScopedClock use(&clock);
  DornixDriver d;
  d.random.Seed(1);
  const int devices = static_cast<int>(state.range(0));
  Setup(d, devices, true);
  int64_t messages = 0;
  for (auto _ : state) {
    for (_devdef* dev = d.devs; dev; dev = dev->next) {
      dev->req = REQ_CUR;
      d.Session(dev);
      messages += Drain(d);
    }
  }
  state.SetItemsProcessed(state.iterations() * devices);
  state.counters["messages"] = benchmark::Counter(static_cast<double>(messages), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SessionsLinked)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

// First sessions: every row announced to the kernel.
void BM_SessionsAnnouncing(benchmark::State& state) {
  ts::FakeClock clock(1700000000);
  ts::ScopedClock use(&clock);
  DornixDriver d;
  const int devices = static_cast<int>(state.range(0));
  Setup(d, devices, false);
  for (auto _ : state) {
    for (_devdef* dev = d.devs; dev; dev = dev->next) {
      d.Session(dev);
      Drain(d);
    }
  }
  state.SetItemsProcessed(state.iterations() * devices);
}
BENCHMARK(BM_SessionsAnnouncing)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

// The generation pass alone over one device's 111 rows.
void BM_CataloguePass(benchmark::State& state) {
  ts::FakeClock clock(1700000000);
  ts::ScopedClock use(&clock);
  DornixDriver d;
  d.random.Seed(1);
  Setup(d, 1, true);
  for (auto _ : state) {
    d.CataloguePass(d.devs);
    Drain(d);
  }
  state.SetItemsProcessed(state.iterations() * 111);
}
BENCHMARK(BM_CataloguePass);

}  // namespace
