// Programming-mode answers from a meter: every family's register decoder,
// the ZMR profile and journal and the INDIGO load profile end with values
// or a code, never a crash, an overrun or an endless exchange. The first
// byte picks the family (low four bits) and whether a profile reader runs
// (bit 0x80); the second picks the register. The rest is split at zero
// bytes into answer blocks that the target frames STX .. ETX (EOT before
// the last) with a valid block check, so the decoders are reached.
#include <cstddef>
#include <cstdint>
#include <deque>

#include "AnswerBlocks.h"
#include "Clock.h"
#include "Pelvar.h"
#include "readout/Obis.h"
#include "tests/MemoryLine.h"

namespace {

using LineDriver = MemoryLine<PelvarDriver>;

struct Read {
  uint32_t reg;
  int arg;
  int func;
};

const uint32_t kTypes[] = {2, 4, 6, 9, 11, 20, 42, 52, 120};

Read Pick(uint32_t type, uint8_t b) {
  static const Read lg[] = {{0xB600, 0x40, 1}, {0xB630, 0x10, 1}, {0xC003, -1, 2}, {0xD110, -1, 2}, {0x1234, -1, 3}};
  static const Read kaskad[] = {{0, 7, 4}, {0x100, 1, 0x101}};
  static const Read lzqj[] = {{0, 0, 0}, {0xC003, 0, 0}, {1, 8, 0}};
  static const Read iskra[] = {{0, 0, 0}, {0, 9, 2}, {0, 9, 1}, {1, 8, 0}};
  static const uint32_t indigo[] = {0xC100, 0xC200, 0xC600, 0xC701, 0xC900, 0xCA00, 0xCB00,
                                    0xCC00, 0xCD00, 0xCE00, 0xD000, 0xD300, 0xDF00, 0xE400};
  switch (type) {
    case 2: {
      const uint32_t r = indigo[b % 14];
      return {r >= 0xCA00 && r <= 0xCE00 ? r + (b >> 4) % 18 : r, -1, 0};
    }
    case 4: case 9: case 52: return lg[b % 5];
    case 6: return kaskad[b & 1];
    case 11: {
      const uint32_t epqs[] = {EPQS2Memind(96, 1, 4), EPQS2Memind(96, 1, 6), EPQS2Memind(1, 0, 0)};
      return {epqs[b % 3], 0, 0};
    }
    case 20: return {b, b >> 4, 0};
    case 42: return lzqj[b % 3];
    default: return iskra[b % 4];
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  ts::FakeClock clock(1710403200);
  ts::ScopedClock scoped(&clock);
  LineDriver d;
  _devdef* dev = d.OneDevice("REVERS=0 RESP=1 SERNUMB=NEWDEV_1");
  PelvarPlc* p = PelvarDriver::Plc(dev);
  p->type = kTypes[(data[0] & 15) % 9];
  d.rx = AnswerBlocks(data + 2, size - 2);
  if (p->type == 6 && (data[1] & 1) == 0) d.rx.push_front(6);  // KASKAD's ACK before the clock
  if (data[0] & 0x80) {
    const uint32_t from = 1710403200 - 2 * 86400;
    if (p->type == 2) {
      p->channelMask = static_cast<uint16_t>(data[1] | 1);
      p->profilePeriod = static_cast<uint16_t>(data[1] % 61);
      d.ReadLoad(dev, from);
    } else {
      d.ReadLP_LG(dev, from, from + 86400, (data[1] & 1) ? 98 : 1);
    }
    return 0;
  }
  const Read r = Pick(p->type, data[1]);
  d.ReadData(dev, r.reg, r.arg, r.func);
  return 0;
}
