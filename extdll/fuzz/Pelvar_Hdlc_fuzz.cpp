// HDLC frames and xDLMS responses from a meter: the frame scanner, the
// segment chains and the block answers end with data or a code, never a
// crash, an overrun or an endless exchange. The first byte picks the device
// type and the mode; the rest is what the line delivers, or (bit 0x20) a
// list of frames the target wraps with valid checks, so that the response
// layer is reached: per frame a byte n, then n bytes of which the first is
// the control byte (bit 0x80 of n marks a segment) and the rest the
// information field.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "Clock.h"
#include "HdlcLine.h"
#include "Pelvar.h"
#include "Tavro.h"
#include "link/Link.h"
#include "tests/MemoryLine.h"
#include "dlms/Dlms.h"

namespace {

// The line holds the fuzzer's bytes; writes go nowhere.
using LineDriver = MemoryLine<PelvarDriver>;

const uint32_t kTypes[] = {3, 10, 38, 50, 51, 55, 125, 3};

// Frames with valid header and frame checks from the input's list.
std::deque<unsigned char> Frames(uint32_t type, const uint8_t* data, size_t size) {
  std::deque<unsigned char> line;
  for (size_t i = 0; i < size;) {
    const size_t n = data[i] & 0x7F;
    const bool segment = data[i] & 0x80;
    i++;
    if (n == 0 || i + n > size) break;
    hdlcline::Frame(&line, type, data[i], data + i + 1, n - 1, segment);
    i += n;
  }
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  ts::FakeClock clock;
  ts::ScopedClock scoped(&clock);
  LineDriver d;
  _devdef* dev = d.OneDevice((data[0] & 0x40) ? "REVERS=0 PROTMODE=13" : "REVERS=0 PROTMODE=50");
  PelvarPlc* p = PelvarDriver::Plc(dev);
  p->type = kTypes[data[0] & 7];
  p->protMode5x = (data[0] >> 3) & 1;
  p->VR = (data[0] >> 4) & 1;
  if (data[0] & 0x20)
    d.rx = Frames(p->type, data + 1, size - 1);
  else
    d.rx.assign(data + 1, data + size);
  std::vector<unsigned char> out;
  const int r = (data[0] & 0x80) ? d.WaitHDLC(&out, 100) : d.WaitHDLC1(&out, 100);
  if (r > 0) {
    _COS_DATA tree;
    CosData(dev, &tree, out.data(), out.data() + out.size() - 1);
  }
  return 0;
}
