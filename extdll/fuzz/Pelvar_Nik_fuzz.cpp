// Answers of NIK meters and ZigBee collectors: whatever a meter sends for
// an object, its handling ends with a result, never a crash, an overrun or
// an endless exchange. The first byte picks the object (low five bits) and
// the device type (the next two bits: 38, 51, 55, 50); the rest is the
// data of a GET response, sent in segments. Groups and profile days meet
// silence after the first answer.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "Clock.h"
#include "HdlcLine.h"
#include "Pelvar.h"
#include "dlms/Dlms.h"
#include "tests/MemoryLine.h"

namespace {

using LineDriver = MemoryLine<PelvarDriver>;

struct Object {
  unsigned char obis[6];
  int cls, attr;
};
const Object kObjects[32] = {
    {{0, 0, 96, 1, 4, 0}, 3, 2},       {{0, 1, 141, 0, 0, 0}, 3, 2},      {{0, 0, 141, 0, 0, 0}, 3, 2},
    {{0, 0, 101, 0, 0, 1}, 3, 2},      {{0, 0, 130, 130, 130, 0}, 3, 2},  {{0, 0, 130, 130, 130, 2}, 3, 2},
    {{0, 0, 130, 130, 130, 200}, 3, 2}, {{0, 0, 140, 0, 9, 0}, 3, 2},     {{0, 0, 140, 0, 1, 1}, 3, 2},
    {{0, 0, 140, 0, 13, 0}, 3, 2},     {{0, 0, 96, 70, 5, 1}, 3, 2},      {{0, 0, 96, 1, 2, 0}, 3, 2},
    {{0, 0, 22, 0, 0, 1}, 23, 2},      {{0, 0, 22, 0, 0, 1}, 23, 9},      {{0, 0, 1, 0, 0, 255}, 8, 0},
    {{0, 0, 1, 0, 0, 255}, 8, 2},      {{1, 0, 1, 8, 0, 255}, 3, 2},      {{1, 0, 1, 7, 0, 0}, 3, 2},
    {{1, 0, 1, 9, 0, 1}, 3, 2},        {{1, 0, 1, 10, 0, 0}, 3, 2},       {{1, 0, 1, 10, 1, 3}, 3, 2},
    {{1, 0, 1, 29, 0, 0}, 3, 2},       {{1, 0, 1, 29, 0, 2}, 3, 2},       {{255, 255, 98, 133, 2, 255}, 3, 2},
    {{255, 255, 98, 133, 1, 255}, 3, 2}, {{1, 1, 98, 128, 1, 255}, 3, 2}, {{0, 0, 99, 98, 0, 255}, 3, 2},
    {{1, 0, 32, 7, 0, 255}, 3, 0},     {{0, 0, 140, 0, 30, 0}, 3, 2},     {{0, 0, 96, 70, 5, 0}, 3, 2},
    {{0, 0, 130, 130, 130, 3}, 3, 2},  {{1, 0, 2, 29, 1, 0}, 3, 2},
};
const uint32_t kTypes[4] = {38, 51, 55, 50};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  ts::FakeClock clock;
  ts::ScopedClock scoped(&clock);
  LineDriver d;
  // PROTMODE 13 takes the frames whatever their send numbers.
  _devdef* dev = d.OneDevice("REVERS=0 PROTMODE=13 TERM=17 CLIENT=3 RESP=100 TRYCONN=1 SERNUMB=NIK_01");
  PelvarPlc* p = PelvarDriver::Plc(dev);
  p->type = kTypes[(data[0] >> 5) & 3];
  p->nikTariffs = 2;
  hdlcline::Response(&d.rx, p->type, {0xE6, 0xE7, 0x00, 0xC4, 0x01, 0x81, 0x00}, data + 1, size - 1);
  const Object& o = kObjects[data[0] & 31];
  d.ReadNIK(dev, o.obis, o.cls, o.attr);
  return 0;
}
