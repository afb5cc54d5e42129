// The one exception type thrown inside the kernel and the drivers: it carries
// the message text, and is caught at every exported function and thread root.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <stdexcept>
#include <string>

class TsError : public std::runtime_error {
 public:
  explicit TsError(const std::string& text) : std::runtime_error(text) {}
  explicit TsError(const char* text) : std::runtime_error(text ? text : "") {}
};

// Throws a TsError with printf-style formatting (at most 4,095 characters).
[[noreturn]] __attribute__((format(printf, 1, 2))) inline void TsThrow(const char* fmt, ...) {
  char buf[4096];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  throw TsError(buf);
}
