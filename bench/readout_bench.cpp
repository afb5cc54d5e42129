// A month of load profile from a readout meter: one P.01 answer of 31 days
// of 15-minute intervals of 8 channels parsed and published, with the
// driver's messages drained on another thread as the kernel does.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "Pelvar.h"
#include "TzPin.h"
#include "readout/Readout.h"

namespace {

// Measures how fast the driver parses and publishes one month-long load profile answer.
// MonthAnswer builds the text once, and each pass copies it into the device's data set and calls
// LG_Data. Meanwhile a Drainer thread takes the resulting messages from the driver. The drainer
// sits in an inner scope because its thread calls the driver and must be joined before the driver
// is destroyed.
constexpr int kDays = 31, kPerDay = 96, kChannels = 8;

std::string MonthAnswer() {
  std::string text =
      "P.01(0061001000000)(00)(15)(8)(1.5)(kW)(2.5)(kW)(3.5)(kvar)(4.5)(kvar)(1.8)(kWh)(2.8)(kWh)(3.8)(kvarh)"
      "(4.8)(kvarh)\r\n";
  for (int i = 0; i < kDays * kPerDay; ++i) {
    for (int ch = 0; ch < kChannels; ++ch) {
      char v[32];
      // The values vary by row and channel but are the same on every run: row 1, channel 2 gives
      // (9.215).
      snprintf(v, sizeof v, "(%d.%03d)", (i * 7 + ch) % 500, (i * 13 + ch * 101) % 1000);
      text += v;
    }
    text += "\r\n";
  }
  return text;
}

// Takes the driver's messages until stopped; the count taken.
class Drainer {
 public:
  explicit Drainer(PelvarDriver& d)
      : thread_([this, &d] {
          std::vector<unsigned char> buf(kMsgBuffer);
          auto* m = reinterpret_cast<_msgdef*>(buf.data());
          while (!stop_.load()) {
            if (d.GetDLLMsg(m, kMsgBuffer))
              ++taken_;
            else
              std::this_thread::sleep_for(std::chrono::microseconds(50));
          }
          while (d.GetDLLMsg(m, kMsgBuffer)) ++taken_;
        }) {}
  ~Drainer() {
    // The flag must be set before the join, or the thread would never leave its loop.
    stop_ = true;
    thread_.join();
  }
  int64_t taken() const { return taken_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> taken_{0};
  // Declared last, so stop_ and taken_ are initialised before the thread that uses them starts.
  std::thread thread_;
};

void BM_ProfileMonth(benchmark::State& state) {
  tk::TzPin tz("Europe/Berlin");
  const std::string answer = MonthAnswer();
  PelvarDriver d;
  _devdef* dev = d.AddDevInfo(1, "SERNUMB=LGZ00000001");
  d.AddDevInfoEx(dev);
  PelvarPlc* p = PelvarDriver::Plc(dev);
  p->type = 9;
  snprintf(p->serial, sizeof p->serial, "LGZ00000001");
  p->clockKnown = 1;
  int64_t messages = 0;
  {
    Drainer drain(d);
    for (auto _ : state) {
      // Refilled on every pass, so LG_Data starts from the whole answer whatever the previous call
      // did to the data set.
      p->dataSet.assign(answer.begin(), answer.end());
      if (d.LG_Data(dev, '1') != 1) state.SkipWithError("the answer was refused");
    }
    messages = drain.taken();
  }
  // One pass counts 31 * 96 * 8 = 23,808 values.
  state.SetItemsProcessed(state.iterations() * kDays * kPerDay * kChannels);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(answer.size()));
  state.counters["messages"] = benchmark::Counter(static_cast<double>(messages), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ProfileMonth)->Unit(benchmark::kMillisecond);

}  // namespace
