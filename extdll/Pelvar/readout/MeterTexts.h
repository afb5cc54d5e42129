// The text readouts of EMH LZQM and EMS meters, the parameter answers of
// EKT meters and the readouts of Kamstrup heat meters: what their parsers
// share (the value brackets of a data line, the numeric fields of LZQM
// meters) and the EKT parameter tables. The parsers themselves are members
// of PelvarDriver (LZQM.cpp, EMS.cpp, EKT.cpp, kamstrup/).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// One numeric field of an LZQM readout, `bytes` bytes written as 2 x bytes
// characters: the mantissa in BCD (least significant byte first, each
// byte high digit first), then the exponent as two hexadecimal characters
// biased by 0x40. The no-value marker when a mantissa character is no
// decimal digit or an exponent character no hexadecimal one.
double GetDataLZQM(const char* text, int bytes);
// The meter's float word: sign 0, exponent from bits 31..24, fraction from
// bits 22..0 (bit 23 dropped).
float DecodeDataLZQM(unsigned long word);

// An EKT parameter and the object id of its values.
struct ektmid {
  const char* name;
  uint32_t id;
};
// The named parameters, ending with a row of id 0.
extern const ektmid midEKT[];
// The tariff names of the energy totals: "всего", then "тариф1".."тариф7".
constexpr int kEktTariffs = 8;
extern const char* const EKTz[kEktTariffs];

namespace readout {

// The value of a data line: between the last '(' before the first ')' and
// that ')'. False when the line has no such pair.
inline bool ValueBrackets(std::string_view line, size_t* open, size_t* close) {
  const size_t c = line.find(')');
  if (c == std::string_view::npos) return false;
  const size_t o = line.rfind('(', c);
  if (o == std::string_view::npos) return false;
  *open = o;
  *close = c;
  return true;
}

}  // namespace readout
