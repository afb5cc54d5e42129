// Answers to logical-name reads: whatever A-XDR data a meter sends for an
// object, its handling ends with a result, never a crash, an overrun or an
// endless exchange. The first byte picks the object (low five bits), FLAGS
// bit 0 (0x20), device type 125 (0x40) and a logbook scan in progress
// (0x80); the rest is the data of a GET response, sent in segments.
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
    {{1, 0, 99, 10, 1, 255}, 7, 2},   {{0, 0, 21, 0, 0, 255}, 7, 3},    {{0, 0, 21, 0, 1, 255}, 7, 2},
    {{0, 0, 96, 2, 0, 255}, 1, 2},    {{0, 0, 0, 1, 1, 255}, 3, 0},     {{0, 0, 131, 0, 6, 255}, 1, 2},
    {{0, 0, 1, 0, 0, 255}, 8, 0},     {{0, 0, 1, 0, 0, 255}, 8, 2},     {{1, 0, 0, 0, 0, 255}, 1, 2},
    {{1, 0, 0, 9, 2, 255}, 1, 2},     {{1, 0, 0, 9, 1, 255}, 1, 2},     {{0, 0, 142, 0, 3, 255}, 1, 2},
    {{0, 0, 142, 1, 1, 255}, 1, 2},   {{0, 0, 96, 1, 255, 255}, 1, 2},  {{0, 1, 98, 1, 0, 255}, 7, 2},
    {{255, 255, 98, 133, 2, 255}, 7, 2}, {{1, 1, 98, 128, 1, 255}, 7, 2}, {{1, 1, 98, 134, 3, 255}, 7, 2},
    {{0, 0, 98, 133, 5, 255}, 7, 2},  {{255, 255, 98, 133, 1, 255}, 7, 2}, {{0, 0, 97, 97, 1, 255}, 3, 0},
    {{0, 0, 97, 97, 2, 255}, 3, 0},   {{0, 0, 99, 128, 1, 255}, 7, 2},  {{0, 0, 99, 129, 1, 255}, 7, 2},
    {{0, 0, 136, 0, 1, 255}, 1, 2},   {{0, 0, 136, 1, 1, 255}, 1, 2},   {{1, 0, 1, 8, 0, 255}, 3, 0},
    {{1, 0, 32, 7, 0, 255}, 3, 0},    {{1, 0, 99, 10, 3, 255}, 7, 2},   {{0, 0, 41, 0, 0, 255}, 7, 2},
    {{1, 1, 98, 128, 6, 255}, 7, 2},  {{0, 0, 99, 98, 0, 255}, 7, 2},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  ts::FakeClock clock;
  ts::ScopedClock scoped(&clock);
  LineDriver d;
  // PROTMODE 13 takes the frames whatever their send numbers.
  _devdef* dev = d.OneDevice("REVERS=0 PROTMODE=13 RESP=100 SERNUMB=SL7_1");
  PelvarPlc* p = PelvarDriver::Plc(dev);
  p->type = (data[0] & 0x40) ? 125 : 3;
  p->FLAGS = (data[0] & 0x20) ? 3 : 2;
  std::vector<PelvarPlc::LogBookRecord> records(4);
  for (size_t i = 0; i < records.size(); ++i) records[i].number = static_cast<uint16_t>(i + 1);
  if (data[0] & 0x80) p->logBook = &records;
  hdlcline::Response(&d.rx, p->type, {0xE6, 0xE7, 0x00, 0xC4, 0x01, 0x81, 0x00}, data + 1, size - 1);
  const Object& o = kObjects[data[0] & 31];
  d.ReadDlms(dev, o.obis, o.cls, o.attr);
  p->logBook = nullptr;
  return 0;
}
