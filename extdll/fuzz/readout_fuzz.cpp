// Readouts and load-profile answers from a meter: the readout parser and
// the ZxD/EMH profile and logbook parser, with the publishing of what they
// found, end with a result, never a crash or an overrun. The first byte
// picks the parser, the device type and the flags.
#include <cstddef>
#include <cstdint>

#include "PelvarFuzzMeter.h"
#include "readout/Readout.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static PelvarFuzzMeter* meter = new PelvarFuzzMeter("SERNUMB=LGZ00000000 GATE=METCOM:5,3,15,8");
  if (size < 1) return 0;
  PelvarDriver& d = meter->d;
  PelvarPlc* p = PelvarDriver::Plc(meter->dev);
  const uint8_t pick = data[0];
  static const uint32_t kTypes[4] = {9, 10, 42, 120};
  p->type = kTypes[pick & 3];
  p->FLAGS = 3 | ((pick & 0x10) ? 0x10000u : 0) | ((pick & 0x20) ? 0x800u : 0) | ((pick & 0x40) ? 0x200u : 0);
  p->clockKnown = (pick & 0x80) ? 1 : 0;
  p->serial[0] = 0;
  p->dataSet.assign(data + 1, data + size);
  const char mode = (pick & 0x0C) == 0x04 ? '1' : (pick & 0x0C) == 0x08 ? 'M' : 0;
  d.LG_Data(meter->dev, mode);
  return 0;
}
