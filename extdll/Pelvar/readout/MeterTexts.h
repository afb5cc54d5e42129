// The text readouts of EMH LZQM and EMS meters, the parameter answers of
// EKT meters and the readouts of Kamstrup heat meters: what their parsers
// share (the value brackets of a data line, the numeric fields of LZQM
// meters) and the EKT parameter tables. The parsers themselves are members
// of PelvarDriver (LZQM.cpp, EMS.cpp, EKT.cpp, kamstrup/).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "ScanUtil.h"
#include "devface.h"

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

// The data lines of a readout (as LineReader cuts them), numbered from 1,
// each with its value brackets.
class DataLines {
 public:
  explicit DataLines(const std::vector<unsigned char>& data) : lines_(data.data(), data.size()) {}
  // 1 the next line; 0 the end of the text; -1 a line without its value
  // brackets.
  int Next() {
    size_t at;
    if (!lines_.Next(&line, &at)) return 0;
    ++number;
    if (!ValueBrackets(line, &open, &close)) return -1;
    value = line.substr(open + 1, close - open - 1);
    return 1;
  }
  // The parsers' failure for a line without its brackets: -4 with the text.
  int Missing(driver* d) const { return d->SesErr(-4, "В строке #%d отсутствует '(' либо ')'", number); }

  std::string_view line, value;
  size_t open = 0, close = 0;
  int number = 0;

 private:
  LineReader lines_;
};

}  // namespace readout
