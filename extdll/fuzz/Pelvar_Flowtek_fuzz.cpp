// FLOWTEK answers from outside: one exchange on a line that holds the
// fuzzer's bytes, the answer processing on a frame with a valid check, and
// the archive reader on a line that runs dry, each end with data or a code,
// never a crash, an overrun or an endless reading. The first byte picks
// the mode (bits 6-7), the function code or job kind (bits 0-3) and
// whether the operative interval is known (bit 4).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "Clock.h"
#include "Pelvar.h"
#include "link/Link.h"
#include "tests/MemoryLine.h"

namespace {

using LineDriver = MemoryLine<PelvarDriver>;

const int kCodes[16] = {1, 2, 4, 6, 0x10, 0x11, 0x22, 0x24, 0x25, 0x10, 0x11, 0x24, 0x25, 1, 4, 0x33};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  ts::FakeClock clock(1773145800);
  ts::ScopedClock scoped(&clock);
  LineDriver d;
  _devdef* dev = d.OneDevice("SERNUMB=FLT_000001 REVERS=0 TRYCONN=2");
  PelvarPlc* p = PelvarDriver::Plc(dev);
  p->type = 26;
  if (data[0] & 0x10) p->flowInterval = 900;
  const int code = kCodes[data[0] & 15];
  switch (data[0] >> 6) {
    case 0:
      d.rx.assign(data + 1, data + size);
      d.FlowData(dev, code, 0.0);
      break;
    case 1: {
      // 0x55, address, length, code + 0x80, the input, the check.
      if (size - 1 > 249) return 0;
      std::vector<unsigned char> f = {0x55, 1, static_cast<unsigned char>(size + 5),
                                      static_cast<unsigned char>(code + 0x80)};
      f.insert(f.end(), data + 1, data + size);
      const uint16_t crc = CheckCRC(f.data(), static_cast<int>(f.size()));
      f.push_back(static_cast<unsigned char>(crc));
      f.push_back(static_cast<unsigned char>(crc >> 8));
      d.FlowAnswer(dev, code, f.data(), static_cast<int>(f.size()));
      break;
    }
    default:
      dev->readPtr = 1773145800 - 86400 * (data[0] & 3);
      d.rx.assign(data + 1, data + size);
      d.FlowDataLP(dev, 3 + (data[0] & 7));
      break;
  }
  return 0;
}
