// Placeholder until the thread-log ring lands: traces are dropped.
#include "ThrLog.h"

TS_EXPORT void ThrLog(uint32_t, const char*) {}
TS_EXPORT void ThrPrintLog(int) {}
void ThrPrintLogUnlocked(int) {}
