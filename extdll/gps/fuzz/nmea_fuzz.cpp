// Sentences from a receiver: a whole session over the fuzzer's bytes ends
// with a reference time or a code, never a crash or an overrun. The first
// byte sets the size of the chunks in which the bytes arrive.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>

#include "Clock.h"
#include "Tavro.h"
#include "gps.h"

namespace {

class LineGps : public GpsDriver {
 public:
  int Vstat(int what) override {
    if (what != V_STAT_INPUT) return 1;
    return static_cast<int>(std::min(rx.size(), chunk));
  }
  int Vread(void* buf, int n) override {
    int r = 0;
    while (r < n && !rx.empty()) {
      static_cast<unsigned char*>(buf)[r++] = rx.front();
      rx.pop_front();
    }
    return r;
  }
  int Vctl(int, intptr_t) override { return 0; }

  std::deque<unsigned char> rx;
  size_t chunk = 1;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  ts::FakeClock clock;
  ts::ScopedClock scoped(&clock);
  LineGps d;
  d.portState = PORT_CONNECTED;
  _devdef* dev = d.AddDevInfo(1, "SERNUMB=GPSDEV RESP=500");
  d.AddDevInfoEx(dev);
  d.curDev = dev;
  d.chunk = data[0] % 96 + 1;
  d.rx.assign(data + 1, data + size);
  d.Session(dev);
  d.portState = PORT_CLOSED;
  return 0;
}
