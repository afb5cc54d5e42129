// What the logical-name readers of DLMS meters share: the unit and alarm
// texts and the logbook scan the reads hand the SL7000 logbook to.
#pragma once

#include <cstdint>

#include "CosemTime.h"

struct _devdef;
struct _COS_DATA;
class PelvarDriver;

// Unit texts by DLMS unit code (kUnits codes).
constexpr int kUnits = 55;
extern const char* const Unit[kUnits];
// The unit text of a code, nullptr for codes without one.
const char* UnitText(unsigned code);

// SL7000 alarm texts by alarm number - 1 (numbers 1..51; published up to
// kSl7000Alarms).
constexpr int kSl7000Alarms = 41;
extern const char* const SL7000alarms[51];

// Ends the logical-name reader's max-demand capture pass of the device
// however the read that holds it returns.
struct CapturePassEnd {
  PelvarDriver* drv;
  _devdef* dev;
  ~CapturePassEnd();
};

// The meter clock from a clock object's answer (attribute 0: the second
// element of a structure of nine; else the answer itself), a COSEM
// date-time: the reading kept, the clock offset measured, both logged: 1,
// or -10 "date/time absent in answer".
int MeterClock(PelvarDriver* drv, _devdef* dev, const _COS_DATA& node, int attr);

// Turns the logbook buffer (0.0.99.98.0) into device-log lines, values and
// the meter's event file: 1, -10 not an array, -11 no memory.
int ScanLogBook(PelvarDriver* drv, _devdef* dev, _COS_DATA* buffer);
