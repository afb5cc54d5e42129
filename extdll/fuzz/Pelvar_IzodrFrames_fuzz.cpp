// Binary answers of an Izodr computer (type 27): the frame reader and the
// hourly-sheet reader over whatever the line delivers end with a result,
// never a crash, an overrun or an endless read. The first byte picks the
// request number; the report folder does not exist, so no file is made.
#include <cstddef>
#include <cstdint>

#include "Clock.h"
#include "Pelvar.h"
#include "Tavro.h"
#include "izodr/Izodr.h"
#include "tests/MemoryLine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  ts::FakeClock clock;
  ts::ScopedClock scoped(&clock);
  MemoryLine<PelvarDriver> d;
  _devdef* dev = d.OneDevice("SERNUMB=NEWDEV_1 DEVADDR=07 RESP=200 PATH=/nonexistent-izodr-fuzz/");
  PelvarDriver::Plc(dev)->type = 27;
  d.rx.assign(data + 1, data + size);
  if (data[0] & 0x80) {
    unsigned char buf[258];
    while (d.WaitFFFF(buf, sizeof buf) > 0) {
    }
  } else {
    d.IzodrDataFFFF(dev, data[0]);
  }
  return 0;
}
