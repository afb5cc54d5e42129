// Bytes of the DLMS/COSEM exchanges that scripted meters play: plain bytes,
// a script's hexadecimal token, the A-XDR octet and visible strings, and a
// logical name (OBIS code) as six bytes.
#pragma once

#include <initializer_list>
#include <string>

#include "ScriptedMeter.h"

namespace cosem_bytes {

inline std::string B(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s += static_cast<char>(b);
  return s;
}
inline std::string Hex(const std::string& bytes) { return tk::ScriptedMeter::HexToken(bytes); }
inline std::string Oct(const std::string& s) { return B({0x09, static_cast<int>(s.size())}) + s; }
inline std::string Vis(const std::string& s) { return B({0x0A, static_cast<int>(s.size())}) + s; }
inline std::string Ln(int a, int b, int c, int d, int e, int f) { return B({a, b, c, d, e, f}); }

}  // namespace cosem_bytes
