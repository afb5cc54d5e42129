// The grace a driver's stop or its port's close gives the port to say it
// disconnected, kept in `stopDeadline` as the tick at which it ends (0:
// none set): on the tick clock, so that a computer clock set back or
// forward meanwhile neither holds nor cuts it.
#pragma once

#include <cstdint>

#include "devface.h"

void SetStopGrace(extdll& d, uint32_t ms);
// Milliseconds left of that grace; 0 once it passed or when none was set.
uint32_t StopGraceLeft(const extdll& d);
