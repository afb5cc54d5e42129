// A meter in memory on the line's time: each byte the driver takes costs
// its time on the line, and what the meter queues shows only after its
// turnaround. An answer that never ends thus reaches a driver's deadline
// after a number of bytes and turnarounds, however fast the machine is:
//
//   pelvartest::SlowLine d;
//   tk::MeterClock clock{[&d] { return d.Quiet(); }, [&d] { return d.Taken(); }, 1146};
//   ts::ScopedClock use{&clock};
//
// and the meter's `answer` queues its bytes with Queue (returning none).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "Clock.h"
#include "MemoryLine.h"
#include "Pelvar.h"
#include "Tavro.h"
#include "TestDriver.h"

namespace pelvartest {

// A byte, or each byte of a text, with bit 7 set for even parity.
inline char EvenParity(char c) {
  return static_cast<char>(__builtin_popcount(static_cast<unsigned char>(c) & 0x7F) % 2 ? c | 0x80 : c & 0x7F);
}
inline std::string EvenParity(const std::string& text) {
  std::string out;
  for (char c : text) out += EvenParity(c);
  return out;
}

// A byte at 9600 Bd with a parity bit: eleven bits.
constexpr uint64_t kUsPerByte9600 = 1146;
// The same at 300 Bd.
constexpr uint64_t kUsPerByte300 = 36667;

class SlowLine : public MemoryLine<PelvarDriver> {
 public:
  // Bytes the meter sends `turnMs` from now.
  void Queue(const std::string& bytes, uint32_t turnMs = 0) {
    rx.insert(rx.end(), bytes.begin(), bytes.end());
    given += bytes.size();
    due = ts::GetClock().MonotonicMs() + turnMs;
  }
  // Bytes the driver took from the meter.
  uint64_t Taken() const { return given - rx.size(); }
  // Nothing moves until time passes.
  bool Quiet() const { return rx.empty() || ts::GetClock().MonotonicMs() < due; }
  int Vstat(int what) override {
    if (what == V_STAT_INPUT && ts::GetClock().MonotonicMs() < due) return 0;
    return MemoryLine::Vstat(what);
  }
  int Vread(void* buf, int n) override {
    if (ts::GetClock().MonotonicMs() < due) return 0;
    return MemoryLine::Vread(buf, readMax > 0 && readMax < n ? readMax : n);
  }
  // The driver's messages so far, kept: a meter that answers drains them
  // while the driver runs.
  std::vector<std::pair<uint32_t, std::string>>& Messages() {
    for (auto& m : tst::Drain(*this)) messages.push_back(std::move(m));
    return messages;
  }
  // The lines that say an answer did not end, and the milliseconds each
  // names.
  std::vector<uint64_t> Unended() {
    std::vector<uint64_t> ms;
    const std::string head = "Ответ не закончился за ";
    for (const auto& m : Messages())
      if (m.second.rfind(head, 0) == 0) ms.push_back(std::stoull(m.second.substr(head.size())));
    return ms;
  }
  // Lines that hold `text`.
  int Count(const std::string& text) {
    int n = 0;
    for (const auto& m : Messages()) n += m.second.find(text) != std::string::npos;
    return n;
  }

  uint64_t given = 0;
  uint64_t due = 0;
  // Above 0: at most this many bytes a read, so that the clock moves in
  // small steps as the answer comes in, as on a slow line.
  int readMax = 0;
  std::vector<std::pair<uint32_t, std::string>> messages;
};

}  // namespace pelvartest
