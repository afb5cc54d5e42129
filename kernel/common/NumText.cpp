/*
 * Prints a floating-point number into a caller's buffer, trying the fixed form first, then the
 * shorter of fixed and exponent forms, then fewer and fewer digits until the text fits. The result
 * is NUL-terminated unless the buffer is null or of size zero, when nothing is written.
 */
#include "NumText.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>

#include "CLocale.h"

namespace {

template <class T>
char* Shortest(char* out, size_t size, T v) {
  if (!out || size == 0) return out;
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf - 1, v, std::chars_format::fixed);
  if (r.ec != std::errc() || static_cast<size_t>(r.ptr - buf) >= size) r = std::to_chars(buf, buf + sizeof buf - 1, v);
  *r.ptr = 0;
  // With size 8, 1234567.5 needs 9 characters in either form; the loop stops at precision 7 with
  // "1234568", so digits are lost only here.
  if (std::strlen(buf) >= size) {
    // Still too long: the shortest exponent form that fits.
    for (int prec = std::numeric_limits<T>::max_digits10; prec >= 1; --prec) {
      // snprintf takes its decimal point from the locale, unlike to_chars.
      ScopedCLocale c;
      if (std::snprintf(buf, sizeof buf, "%.*g", prec, static_cast<double>(v)) < static_cast<int>(size)) break;
    }
  }
  const size_t n = strnlen(buf, size - 1);
  std::memcpy(out, buf, n);
  out[n] = 0;
  return out;
}

}  // namespace

char* ShortestDouble(char* out, size_t size, double v) { return Shortest(out, size, v); }

char* ShortestFloat(char* out, size_t size, float v) { return Shortest(out, size, v); }
