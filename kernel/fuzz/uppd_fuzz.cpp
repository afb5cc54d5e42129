// Bytes from a UPPD peer: the packet receiver and the standard-data reader
// must never overrun or take a count on trust.
#include <cstddef>
#include <cstdint>

#include "Clock.h"
#include "links/uppd.h"

namespace {
// Traces would go to the log file on every input.
class Quiet : public uppd {
 public:
  void print(const char*, ...) override {}
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The poll's pause goes by at once.
  static ts::FakeClock clock;
  static const bool installed = (ts::SetClock(&clock), true);
  (void)installed;
  Quiet u;
  // Fed in two reads, so packets split across reads are covered too.
  const size_t half = size / 2;
  u.Feed(data, half);
  u.Feed(data + half, size - half);
  u.Process();  // not open: checks and drops what was received

  stddata sd;
  ParseStdData(data, static_cast<uint32_t>(size > 0xFFFFFFFFu ? 0xFFFFFFFFu : size), &sd);
  volatile size_t sink = 0;
  for (const stdpart& p : sd.parts) sink = sink + p.values.size() + p.qualities.size() + p.ids.size();
  return 0;
}
