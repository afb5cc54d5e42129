// The kernel's log: Log0 writes one line, Log routes a text through its reaction.
#pragma once

#include "TsExport.h"

TS_EXPORT int Log0(const char* text);
TS_EXPORT int Log(int category, const char* text);
__attribute__((format(printf, 2, 3))) int FormatLog(int category, const char* format, ...);
