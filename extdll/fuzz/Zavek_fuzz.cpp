// ЦBase answers from outside: a read exchange on a line that holds the
// fuzzer's bytes, and the decoders straight on them, end with data or a
// code, never a crash or an overrun. The first byte picks the parameter.
#include <cstddef>
#include <cstdint>

#include "Clock.h"
#include "Tavro.h"
#include "tests/MemoryLine.h"
#include "Zavek.h"

namespace {

using LineDriver = MemoryLine<ZavekDriver>;

const int kParams[] = {5, 21, 24, 29, 34, 43, 49, 50, 55, 56, 103, 105, 108, 0, 4};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  ts::FakeClock clock;
  ts::ScopedClock scoped(&clock);
  LineDriver d;
  d.ringWaitMs = 0;  // nobody reads the messages
  d.portState = PORT_CONNECTED;
  _devdef* dev = d.AddDevInfo(1, WithPath("TERM=5 REVERS=0 SERNUMB=ZVK0005").c_str());
  d.AddDevInfoEx(dev);
  d.curDev = dev;
  const int param = kParams[(data[0] & 0x7F) % (sizeof kParams / sizeof kParams[0])];
  const int count = (data[0] & 0x80) ? 8 : 1;
  const int first = param == 5 || param == 108 ? 1 : 33;

  d.DecodeAnswer(dev, param, first, data[0] & 3, count, data + 1, static_cast<int>(size - 1));
  float out[64];
  DecodeValues(out, sizeof out, data + 1, static_cast<int>(size - 1), param, count);

  d.rx.assign(data + 1, data + size);
  d.ReadPar(dev, param, first, 0, count);
  return 0;
}
