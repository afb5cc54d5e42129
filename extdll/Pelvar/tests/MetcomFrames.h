// Blocks of the METCOM gateway as a scripted gateway sends and expects them.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace metcomtest {

// A block of the gateway: SOH, '1' (or '0' for the last block), the
// gateway's device number, S and R, the length, the XOR of the header, then
// STX, the payload, ETX and the XOR of payload and ETX. Without data: the
// header and ETX (a query or an acknowledgement).
inline std::string Block(bool last, int devnum, char s, char r, const std::string& payload, bool withData = true) {
  char h[16];
  snprintf(h, sizeof h, "%c%05d%c%c%03d", last ? '0' : '1', devnum % 100000, s, r,
           withData ? static_cast<int>(payload.size() + 3) % 1000 : 0);
  std::string b = "\x01" + std::string(h, 11);
  char x = 0;
  for (size_t i = 1; i < b.size(); ++i) x = static_cast<char>(x ^ b[i]);
  b += x;
  if (!withData) return b + "\x03";
  char y = 0x03;
  for (char c : payload) y = static_cast<char>(y ^ c);
  return b + "\x02" + payload + "\x03" + y;
}

}  // namespace metcomtest
