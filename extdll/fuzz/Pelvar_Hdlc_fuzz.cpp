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
#include "Pelvar.h"
#include "Tavro.h"
#include "link/Link.h"
#include "tests/MemoryLine.h"
#include "dlms/Dlms.h"

namespace {

// The line holds the fuzzer's bytes; writes go nowhere.
using LineDriver = MemoryLine<PelvarDriver>;

const uint32_t kTypes[] = {3, 10, 38, 50, 51, 55, 125, 3};

void Put16(std::vector<unsigned char>* f, uint16_t swapped) {
  f->push_back(static_cast<unsigned char>(swapped >> 8));
  f->push_back(static_cast<unsigned char>(swapped));
}

// Frames with valid header and frame checks from the input's list.
std::deque<unsigned char> Frames(uint32_t type, const uint8_t* data, size_t size) {
  const bool twoByte = type == 10 || type == 125;
  std::deque<unsigned char> line;
  for (size_t i = 0; i < size;) {
    const size_t n = data[i] & 0x7F;
    const bool segment = data[i] & 0x80;
    i++;
    if (n == 0 || i + n > size) break;
    std::vector<unsigned char> f = {static_cast<unsigned char>(segment ? 0xA8 : 0xA0), 0, 0x03};
    if (twoByte) {
      f.insert(f.end(), {0x22, 0x03});
    } else {
      f.insert(f.end(), {0x00, 0x22, 0x00, 0x03});
    }
    f.push_back(data[i]);
    if (n > 1) {
      Put16(&f, 0);
      f.insert(f.end(), data + i + 1, data + i + n);
    }
    i += n;
    if (f.size() + 2 > 255) continue;
    f[1] = static_cast<unsigned char>(f.size() + 2);
    const size_t h = twoByte ? 6 : 8;
    if (n > 1) {
      const uint16_t hcs = crc16(f.data(), static_cast<int>(h));
      f[h] = static_cast<unsigned char>(hcs >> 8);
      f[h + 1] = static_cast<unsigned char>(hcs);
    }
    Put16(&f, crc16(f.data(), static_cast<int>(f.size())));
    line.push_back(0x7E);
    line.insert(line.end(), f.begin(), f.end());
    line.push_back(0x7E);
  }
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  ts::FakeClock clock;
  ts::ScopedClock scoped(&clock);
  LineDriver d;
  d.portState = PORT_CONNECTED;
  d.ringWaitMs = 0;
  _devdef* dev = d.AddDevInfo(1, (data[0] & 0x40) ? "REVERS=0 PROTMODE=13" : "REVERS=0 PROTMODE=50");
  d.AddDevInfoEx(dev);
  PelvarPlc* p = PelvarDriver::Plc(dev);
  p->type = kTypes[data[0] & 7];
  p->protMode5x = (data[0] >> 3) & 1;
  p->VR = (data[0] >> 4) & 1;
  d.curDev = dev;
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
