// Elster A1140/A1700 answers from a meter: every register decoder, the
// load-profile reader with the parse of its blocks, and the billing-set
// reader end with values or a code, never a crash, an overrun or an endless
// exchange. The first byte picks the type (bit 0) and the reader (bits 6
// and 7: a register, the profile, the billing sets); the second picks the
// register. The rest is split into answer blocks (AnswerBlocks.h); the
// profile request's ACK follows the first block.
#include <cstddef>
#include <cstdint>
#include <deque>

#include "AnswerBlocks.h"
#include "Clock.h"
#include "Pelvar.h"
#include "tests/MemoryLine.h"

namespace {

using LineDriver = MemoryLine<PelvarDriver>;

struct Reg {
  uint32_t reg;
  int bytes;
};
const Reg kRegs[] = {{507001, 64}, {507002, 64}, {508001, 64}, {516001, 64}, {551001, 4},  {554001, 8},
                     {550001, 64}, {550002, 64}, {606001, 64}, {606002, 64}, {687001, 2},  {778001, 1},
                     {798001, 16}, {861001, 7},  {862001, 2},  {543001, 64}, {543002, 64}, {543003, 64},
                     {543004, 64}, {543005, 16}, {543008, 9},  {543012, 39}, {999001, 64}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  ts::FakeClock clock(1710403200);
  ts::ScopedClock scoped(&clock);
  LineDriver d;
  _devdef* dev = d.OneDevice("REVERS=0 RESP=1 SERNUMB=NEWDEV_1");
  PelvarPlc* p = PelvarDriver::Plc(dev);
  p->type = (data[0] & 1) ? 41 : 39;
  for (int i = 0; i < 16; i++) p->touSources[i] = static_cast<unsigned char>(data[1] + 17 * i);
  const int reader = (data[0] >> 6) & 3;
  d.rx = AnswerBlocks(data + 2, size - 2, reader == 1);
  if (reader == 1) {
    d.ReadLP_A1140(dev, 1710403200 - 86400);
  } else if (reader == 2) {
    d.ReadHist_A1140(dev);
  } else {
    const Reg& r = kRegs[data[1] % (sizeof kRegs / sizeof kRegs[0])];
    d.ReadData(dev, r.reg, r.bytes, '1');
  }
  return 0;
}
