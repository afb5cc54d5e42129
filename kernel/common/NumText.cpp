#include "NumText.h"

#include <charconv>
#include <cstdio>
#include <cstring>

#include "CLocale.h"

char* ShortestDouble(char* out, size_t size, double v) {
  if (!out || size == 0) return out;
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf - 1, v, std::chars_format::fixed);
  if (r.ec != std::errc() || static_cast<size_t>(r.ptr - buf) >= size) r = std::to_chars(buf, buf + sizeof buf - 1, v);
  *r.ptr = 0;
  if (std::strlen(buf) >= size) {
    // Still too long: the shortest exponent form that fits.
    for (int prec = 17; prec >= 1; --prec) {
      ScopedCLocale c;
      if (std::snprintf(buf, sizeof buf, "%.*g", prec, v) < static_cast<int>(size)) break;
    }
  }
  const size_t n = strnlen(buf, size - 1);
  std::memcpy(out, buf, n);
  out[n] = 0;
  return out;
}
