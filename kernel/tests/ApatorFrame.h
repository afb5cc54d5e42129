// An Apator heat meter's answer for the end-to-end tests.
#pragma once

#include <string>

// An RSP_UD long frame (EN 13757-2) of L = 100 from meter 5, identification
// 12 34 56 78: energy 123456 at its fixed place among filler records, flow
// temperature 21.5.
inline std::string ApatorFrame() {
  std::string f(106, '\0');
  f[0] = f[3] = 0x68;
  f[1] = f[2] = 100;
  f[4] = 0x08, f[5] = 0x05, f[6] = 0x72;
  f.replace(7, 4, "\x12\x34\x56\x78");
  f.replace(19, 4, "\x2F\x2F\x2F\x2F");
  f.replace(23, 6, std::string("\x0C\x06\x00\x12\x34\x56", 6));
  f.replace(29, 1, "\x0F");      // manufacturer data to the end
  f.replace(80, 2, "\x02\x15");  // flow temperature 21.5
  unsigned char sum = 0;
  for (int i = 4; i < 104; ++i) sum = static_cast<unsigned char>(sum + f[static_cast<size_t>(i)]);
  f[104] = static_cast<char>(sum);
  f[105] = 0x16;
  return f;
}
