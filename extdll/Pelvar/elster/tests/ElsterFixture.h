// What the Elster tests share: the meter's encodings written from their
// definitions (packed BCD, little-endian times of the meter's wall clock,
// profile values), and the register request of an Elster read.
#pragma once

#include <cstdint>
#include <string>

#include "progmode/tests/ProgFixture.h"
#include "times.h"

namespace elstertest {

// "R1" STX register (thousands in decimal, the rest in three hexadecimal
// digits) and the byte count, as a script line; the answer "(hex)".
inline std::string Read(uint32_t reg, int bytes, const std::string& data) {
  char body[32];
  snprintf(body, sizeof body, "%03u%03X(%02X)", reg / 1000, reg % 1000, static_cast<unsigned>(bytes));
  return pm::Req("R1", body) + pm::Ans("(" + pm::HexOf(data) + ")");
}
inline std::string Request(uint32_t reg, int bytes) {
  char body[32];
  snprintf(body, sizeof body, "%03u%03X(%02X)", reg / 1000, reg % 1000, static_cast<unsigned>(bytes));
  return pm::Req("R1", body);
}
// The low `n` bytes of v, the lowest first.
inline std::string Le(uint64_t v, int n) {
  std::string s;
  for (int i = 0; i < n; i++) s += static_cast<char>(i < 8 ? (v >> (8 * i)) & 0xFF : 0);
  return s;
}
inline std::string Be(uint64_t v, int n) {
  std::string s;
  for (int i = n - 1; i >= 0; i--) s += static_cast<char>(i < 8 ? (v >> (8 * i)) & 0xFF : 0);
  return s;
}
// An energy of thousandths: 8 packed-BCD bytes, the lowest two digits first.
inline std::string Energy(uint64_t thousandths) {
  std::string s;
  for (int i = 0; i < 8; i++, thousandths /= 100)
    s += static_cast<char>((thousandths % 100 / 10) << 4 | thousandths % 10);
  return s;
}
// The meter's count of its wall clock: the fields read as if they were UTC.
inline uint32_t Wall(int y, int mo, int d, int h, int mi, int s) { return MakeSecGMT(y, mo, d, h, mi, s); }

}  // namespace elstertest
