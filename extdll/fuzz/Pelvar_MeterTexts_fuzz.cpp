// LZQM, EMS and EKT readouts and Kamstrup readouts from a meter: each
// parser, with the publishing of what it found, ends with a result, never
// a crash or an overrun. The first byte picks the parser and its mode, the
// second the device state.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "PelvarFuzzMeter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static PelvarFuzzMeter* meter = new PelvarFuzzMeter("SERNUMB=EMH12345678");
  if (size < 2) return 0;
  PelvarDriver& d = meter->d;
  PelvarPlc* p = PelvarDriver::Plc(meter->dev);
  static const char kModes[16] = {'2', '3', '4', '5', '6', '7', '8', '9', 'A', 'C', 'D', 'E', 'F', '0', 'x', 0};
  const uint8_t pick = data[0], state = data[1];
  p->serial[0] = 0;
  p->clockKnown = state & 1;
  p->profilePeriod = (state & 2) ? 900 : 0;
  p->pulseConst = (state & 4) ? 1000 : 0;
  p->ektDay = (state & 8) ? 1162335600u : 0;
  p->readoutTime = (state & 16) ? 1162380000u : 0;
  snprintf(p->manufacturer, sizeof p->manufacturer, "%s", (state & 32) ? "EMH" : "");
  p->dataSet.assign(data + 2, data + size);
  switch (pick & 3) {
    case 0:
      p->type = 7;
      d.EMH_LZQM_Data(meter->dev, kModes[pick >> 4]);
      break;
    case 1:
      p->type = (pick & 4) ? 35 : 12;
      d.EMH_EMS_Data(meter->dev, 0);
      break;
    case 2:
      p->type = 119;
      d.EKT_Data(meter->dev, 0);
      break;
    default:
      p->type = 36;
      d.Kamstrup_Data(meter->dev);
      break;
  }
  return 0;
}
