// Placeholder until the log file and reactions land: lines go to stderr.
#include "Log.h"

#include <cstdarg>
#include <cstdio>

TS_EXPORT int Log0(const char* text) {
  std::fprintf(stderr, "%s\n", text ? text : "");
  return 1;
}

TS_EXPORT int Log(int, const char* text) { return Log0(text); }

int FormatLog(int category, const char* format, ...) {
  char buf[2048] = {};
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buf, 2046, format, ap);
  va_end(ap);
  return Log(category, buf);
}
