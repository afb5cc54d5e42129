// OE-22 identification images from a corrector: the decoder of the kinds,
// identity, event rings and gas characteristics ends with 1 or a code, never
// a crash or a read beyond what came. The first byte picks the kind marker
// written into the image (or none: the image's own) and whether the image
// comes over an XMODEM-CRC line as it is (then the blocks received are
// decoded); the rest is the image.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "Clock.h"
#include "Pelvar.h"
#include "tests/MemoryLine.h"

namespace {

using LineDriver = MemoryLine<PelvarDriver>;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  ts::FakeClock clock(1435665600);
  ts::ScopedClock scoped(&clock);
  LineDriver d;
  // The reports cannot be created: the decoding goes on without them.
  _devdef* dev = d.OneDevice("REVERS=0 SERNUMB=NEWDEV_1 PATH=/nonexistent/oe22/");
  PelvarDriver::Plc(dev)->type = 31;
  std::vector<unsigned char> image(data + 1, data + size);
  const int marker = data[0] & 3;
  if (marker && image.size() > 382) {
    image[381] = marker == 1 ? 0xA7 : marker == 2 ? 0xE0 : 'T';
    image[382] = 'M';
  }
  if (data[0] & 0x80) {
    d.rx.assign(image.begin(), image.end());
    std::vector<unsigned char> buf(128 * 32);
    int blocks = 0;
    d.XModemCRC(buf.data(), static_cast<int>(buf.size()), 100, &blocks);
    d.OE22Image(dev, buf.data(), blocks * 128);
  } else {
    d.OE22Image(dev, image.data(), static_cast<int>(image.size()));
  }
  return 0;
}
