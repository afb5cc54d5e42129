// A POTOK-DN gas meter's answer for the end-to-end tests.
#pragma once

#include <cstring>
#include <string>

#include "Checks.h"

// The answer for the gas day asked (its request's day of month `mday`):
// hour k holds base + mday * 100 + k m3, the current volume 1000 m3; the
// check is CRC-16/MODBUS from the fourth byte, made wrong with `badCheck`.
inline std::string PotokFrame(int mday, int base = 0, bool badCheck = false) {
  std::string a(436, '\0');
  a[0] = a[1] = a[2] = '\xFF';
  a[4] = 0x0A, a[6] = static_cast<char>(0xAA), a[7] = 0x01;
  auto put = [&](size_t at, float v) { std::memcpy(&a[at], &v, 4); };
  put(27, 1000.0f);
  for (int k = 0; k < 24; ++k)
    put(34 + 16 * static_cast<size_t>(k) + 12, static_cast<float>(base + mday * 100 + k));
  std::string crc = tk::Le16(tk::CrcModbus(a.substr(3, 431)));
  if (badCheck) crc[0] = static_cast<char>(crc[0] ^ 0x5A);
  return a.substr(0, 434) + crc;
}
