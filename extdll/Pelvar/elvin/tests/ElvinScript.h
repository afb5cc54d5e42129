// Script pieces of a scripted ELVIN meter: requests and answers checked by
// the summing block check these meters use, and the little-endian fields
// of their data written as hexadecimal text.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "progmode/tests/ProgFixture.h"

namespace elv {

using pm::SumReq;

// An answer block STX text ETX with the summing check.
inline std::string Ans(const std::string& text, bool last = true) {
  return "send <STX> \"" + text + "\" " + (last ? "<ETX>" : "<EOT>") + " bcc-sum\n";
}
// A register read "R2" STX "rrrr(aaaa)" (arg -1: "rrrr()").
inline std::string Read(uint16_t reg, int arg) {
  char body[32];
  if (arg < 0)
    snprintf(body, sizeof body, "%04X()", reg);
  else
    snprintf(body, sizeof body, "%04X(%04X)", reg, static_cast<unsigned>(arg));
  return pm::SumReq("R2", body);
}
// The register read and the meter's answer with the data.
inline std::string Reg(uint16_t reg, int arg, const std::string& data) { return Read(reg, arg) + Ans("(" + data + ")"); }

// Little-endian fields as hexadecimal text.
inline std::string Le16(uint32_t v) {
  char s[8];
  snprintf(s, sizeof s, "%02X%02X", v & 0xFF, (v >> 8) & 0xFF);
  return s;
}
inline std::string Le32(uint32_t v) { return Le16(v & 0xFFFF) + Le16(v >> 16); }
inline std::string LeFloat(float f) {
  uint32_t u;
  static_assert(sizeof u == sizeof f);
  memcpy(&u, &f, sizeof u);
  return Le32(u);
}
// The date word of a day of the year (1 = 1 January) and the time word of
// a time of day.
inline uint16_t DateWord(int year, int yday) { return static_cast<uint16_t>((year - 1996) << 9 | (yday - 1)); }
inline uint16_t TimeWord(int h, int m, int s) { return static_cast<uint16_t>((3600 * h + 60 * m + s) / 2); }
// The date and time fields of a record: time word first.
inline std::string Stamp(int year, int yday, int h, int m, int s) {
  return Le16(TimeWord(h, m, s)) + Le16(DateWord(year, yday));
}

// The session's end with the summing check.
inline std::string Close() {
  unsigned sum = 0;
  for (unsigned char c : std::string("B0\x03")) sum += c;
  char check[8];
  snprintf(check, sizeof check, "0x%02X", sum & 0x7F);
  return std::string("expect <SOH> \"B0\" <ETX> ") + check + "\n";
}

}  // namespace elv
