// Number texts that the kernel and the drivers share.
#pragma once

#include <cstddef>

// The shortest text that reads back (strtod) as the same double, with a
// decimal point and without an exponent when that fits in `size` bytes
// (12.5, 3, 0, 0.12345678); else the shortest exponent form that fits.
// Returns out.
char* ShortestDouble(char* out, size_t size, double v);

// The same for a value that came as a 32-bit float: the shortest text that
// reads back as the same float (0.10125, not 0.10125000029802322).
char* ShortestFloat(char* out, size_t size, float v);

// Bytes that hold the fixed form of every double.
constexpr size_t kShortestDouble = 330;
