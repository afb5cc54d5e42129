// Answers to short-name reads of a ZMD meter: whatever results a meter
// sends, their handling ends with a result, never a crash, an overrun or an
// endless exchange, and the readout lines it writes go through the readout
// parser. The first byte picks the short-name list or the clock write (low
// three bits) and the read stage (next three bits); the rest is the
// ReadResponse (or WriteResponse), sent in segments.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

#include "Clock.h"
#include "HdlcLine.h"
#include "Pelvar.h"
#include "lgz/Lgz.h"
#include "tests/MemoryLine.h"

namespace {

using LineDriver = MemoryLine<PelvarDriver>;

uaview Entry(uint16_t sn, uint16_t cls, int a, int c, int d, int e, int scaler, int unit, int scal2) {
  uaview v = {};
  v.name = sn;
  v.classId = cls;
  v.scaler = static_cast<int8_t>(scaler);
  v.unit = static_cast<uint8_t>(unit);
  v.scal2 = static_cast<uint8_t>(scal2);
  const unsigned char o[6] = {static_cast<unsigned char>(a), 0, static_cast<unsigned char>(c),
                              static_cast<unsigned char>(d), static_cast<unsigned char>(e), 255};
  memcpy(v.obis, o, sizeof o);
  return v;
}

const uint16_t kValues[] = {0x3008, 0x3018, 0x3028, 0x3048, 0x3068, 0x3088, 0x30A8, 0};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  ts::FakeClock clock;
  ts::ScopedClock scoped(&clock);
  LineDriver d;
  // PROTMODE 13 takes the frames whatever their send numbers.
  _devdef* dev = d.OneDevice("REVERS=0 PROTMODE=13 RESP=100 SERNUMB=LGZ12345678");
  PelvarPlc* p = PelvarDriver::Plc(dev);
  p->type = 10;
  p->profilePeriod = 900;
  p->view = {Entry(0x2BC0, 8, 0, 1, 0, 0, 0, 0, 0), Entry(0x4000, 1, 0, 96, 240, 13, 0, 255, 0),
             Entry(0x3000, 3, 1, 1, 8, 0, 0, 30, 1), Entry(0x3020, 3, 1, 32, 7, 0, -1, 35, 0),
             Entry(0x3040, 3, 1, 1, 8, 1, 3, 30, 0), Entry(0x3060, 3, 1, 99, 7, 0, -3, 0, 0)};
  p->lpList = {0, 1, 2, 3, -1, 5};
  p->hvList = {0, 1, 2, 4, 3};
  p->evList = {0, 1, 3, -1, 5};
  const int pick = data[0] & 7;
  p->snStage = (data[0] >> 3) & 7;
  hdlcline::Response(&d.rx, p->type, {0xE6, 0xE7, 0x00}, data + 1, size - 1);
  static const uint16_t* const kLists[] = {lgz::IdZD1,    lgz::IdZUAView,   lgz::IdCapt,  lgz::IdLPBuff,
                                           lgz::IdHistBuff, lgz::IdEvStdCapt, lgz::IdEvStd};
  if (pick == 7) {
    d.SetTime_LGZ(dev, 1700000000);
    return 0;
  }
  const uint16_t* names = p->snStage == 1 ? kValues : kLists[pick];
  const int r = d.ReadDlmsLGZ(dev, names, pick == 3 ? 1700000000 : 0, pick == 3 ? 1700086400 : 0);
  if (r > 0 && !p->dataSet.empty()) d.LG_Data(dev, pick == 3 || pick == 6 ? '1' : '0');
  return 0;
}
