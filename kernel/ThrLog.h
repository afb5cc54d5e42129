// Per-process ring of recent trace lines (debug traces, log lines, driver traces).
#pragma once

#include <cstdint>

#include "TsExport.h"

// Appends text to the ring with the caller's code (2 debug trace, 3 log line).
TS_EXPORT void ThrLog(uint32_t code, const char* text);
// Writes the ring to an open file descriptor.
TS_EXPORT void ThrPrintLog(int fd);
// Writes the ring without taking its lock: for the crash reporter, from a
// signal handler (async-signal-safe).
void ThrPrintLogUnlocked(int fd);
