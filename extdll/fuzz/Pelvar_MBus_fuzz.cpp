// Answers of the M-Bus heat meter, the POTOK-DN gas meter and the people
// counter: each ends with values or a code, never a crash or an overrun.
// The first byte picks the reader (and the record byte order); the rest is
// what the line delivers.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "Clock.h"
#include "Pelvar.h"
#include "tests/MemoryLine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  ts::FakeClock clock;
  ts::ScopedClock scoped(&clock);
  MemoryLine<PelvarDriver> d;
  _devdef* dev = d.OneDevice("REVERS=0 RESP=200 SERNUMB=NEWDEV_1 DEVNUM=5");
  const uint8_t* in = data + 1;
  const size_t n = size - 1;
  switch (data[0] & 3) {
    case 0:
      d.rx.assign(in, in + n);
      d.ReadApator(dev);
      break;
    case 1: {
      // The record walk alone, on a block of exactly the input's size.
      const std::vector<unsigned char> records(in, in + n);
      for (size_t at = 0; at < records.size();) {
        const int r = d.MBusScan(dev, records.data() + at, static_cast<int>(records.size() - at), data[0] >> 7);
        if (r <= 0) break;
        at += static_cast<size_t>(r);
      }
      break;
    }
    case 2:
      d.rx.assign(in, in + n);
      d.ReadPotokDN(dev, 10, (data[0] >> 2) & 1, 1425556800);
      break;
    case 3:
      d.rx.assign(in, in + n);
      d.ReadRSysNet(dev, static_cast<char>(0xD4));
      break;
  }
  return 0;
}
