// OE-22 printed listings and hourly images from a corrector: both decoders
// end with 1 or a code, never a crash or a read beyond the blocks that came.
// The first byte picks the decoder (bit 7: the hourly image), for a listing
// its operation code (low nibble) and whether a valid header block comes
// first (bit 6), for an hourly image the kind and a flowmeter constant of 0
// or 2.5 (bits 0 and 1); the rest is the data, cut into 128-byte blocks.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "Clock.h"
#include "Pelvar.h"
#include "tests/MemoryLine.h"

namespace {

using LineDriver = MemoryLine<PelvarDriver>;

// A listing header in CP866: "ОЕ-22ЛА   N 1234", then the lines of the
// name and the computers' labels follow in the data.
std::vector<unsigned char> Header() {
  std::vector<unsigned char> b(128, 0);
  const unsigned char head[] = {' ', ' ', 0x8E, 0x85, '-', '2', '2', 0x8B, 0x80, ' ', ' ', 'N', ' ', '1', '2', '3', '4'};
  memcpy(b.data(), head, sizeof head);
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  ts::FakeClock clock(1435665600);
  ts::ScopedClock scoped(&clock);
  LineDriver d;
  // The reports cannot be created: the decoding goes on without them.
  _devdef* dev = d.OneDevice("REVERS=0 SERNUMB=NEWDEV_1 PATH=/nonexistent/oe22/");
  PelvarPlc* p = PelvarDriver::Plc(dev);
  p->type = 31;
  // Jobs of every kind the decoders mark.
  for (uint32_t id : {1001u, 3001u, 4001u, 4005u, 5015u, 6001u, 7020u, 8001u, 9002u}) d.QueAdd(dev, id, 1);

  const uint8_t how = data[0];
  std::vector<unsigned char> blocks;
  if (!(how & 0x80) && (how & 0x40)) blocks = Header();
  blocks.insert(blocks.end(), data + 1, data + size);
  blocks.resize((blocks.size() + 127) / 128 * 128, 0);
  const int n = static_cast<int>(blocks.size() / 128);
  if (how & 0x80) {
    p->DEVTYPE = (how & 1) ? 1 : 2;
    p->oeConstant = (how & 2) ? 2.5 : 0;
    p->oeInitial = 1000;
    d.OE22Hourly(dev, blocks.data(), n);
  } else {
    d.OE22Listing(dev, how & 0x0F, blocks.data(), n, 1435665600);
  }
  return 0;
}
