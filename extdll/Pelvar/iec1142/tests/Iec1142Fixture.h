// What the IEC 1142 tests share: frames as the protocol lays them out (the
// check computed by the scripted meter), the values the driver published,
// and a driver whose answers are decoded without a link.
#pragma once

#include <gtest/gtest.h>
#include <mbedtls/des.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "Clock.h"
#include "MemInd.h"
#include "Pelvar.h"
#include "SessionHarness.h"
#include "TestDriver.h"
#include "iec1142/IEC1142.h"
#include "tests/Published.h"

namespace iec {

constexpr uint32_t kDevNum = 12345678;
const std::string kAddress = "785634120000";  // 12345678 in packed BCD, low pair first

inline std::string Hex(const std::string& bytes) {
  std::string s;
  char b[3];
  for (unsigned char c : bytes) s += (snprintf(b, sizeof b, "%02X", c), b);
  return s;
}

// What a meter holding `key` (8 bytes) makes of an 8-byte block: single
// DES from mbed TLS itself.
inline std::string MeterDes(const std::string& key, const std::string& block) {
  unsigned char out[8];
  mbedtls_des_context c;
  mbedtls_des_init(&c);
  mbedtls_des_setkey_enc(&c, reinterpret_cast<const unsigned char*>(key.data()));
  mbedtls_des_crypt_ecb(&c, reinterpret_cast<const unsigned char*>(block.data()), out);
  mbedtls_des_free(&c);
  return std::string(reinterpret_cast<char*>(out), 8);
}

// The request the driver must send, as a script line.
inline std::string Req(int tab, int idx0, int idx1 = -1) {
  const int len = idx1 < 0 ? 13 : 14;
  char s[128];
  snprintf(s, sizeof s, "expect 0x%02X%s0001%02X%02X", len, kAddress.c_str(), tab, idx0 & 0xFF);
  std::string line = s;
  if (idx1 >= 0) line += (snprintf(s, sizeof s, "%02X", idx1), s);
  return line + " crc-arc\n";
}

// A meter's answer with its code and data, as a script line.
inline std::string Ans(int code, const std::string& data = "") {
  char s[64];
  snprintf(s, sizeof s, "send 0x%02X%s00%02X", static_cast<int>(data.size()) + 11, kAddress.c_str(), code);
  return std::string(s) + Hex(data) + " crc-arc\n";
}

// The same with a wrong check.
inline std::string BadAns(int code, const std::string& data = "") {
  char s[64];
  snprintf(s, sizeof s, "send 0x%02X%s00%02X", static_cast<int>(data.size()) + 11, kAddress.c_str(), code);
  return std::string(s) + Hex(data) + " 0x0000\n";
}

inline std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s += static_cast<char>(v);
  return s;
}
inline std::string Le16(uint32_t v) { return Bytes({static_cast<int>(v & 0xFF), static_cast<int>(v >> 8 & 0xFF)}); }
inline std::string Le32(uint32_t v) { return Le16(v & 0xFFFF) + Le16(v >> 16); }

// A packed meter time from its fields (year 0..99 of the meter).
inline uint32_t Packed(int year, int month, int day, int hour, int minute, int second) {
  return static_cast<uint32_t>(year) << 25 | static_cast<uint32_t>(month) << 21 | static_cast<uint32_t>(day) << 16 |
         static_cast<uint32_t>(hour) << 11 | static_cast<uint32_t>(minute) << 5 | static_cast<uint32_t>(second / 2);
}

// The packed form of a time read in UTC.
inline uint32_t PackedUtc(uint32_t t) {
  const time_t at = t;
  struct tm f {};
  gmtime_r(&at, &f);
  return Packed(f.tm_year % 100, f.tm_mon + 1, f.tm_mday, f.tm_hour, f.tm_min, f.tm_sec);
}

// The object id of a register group and index (hex key) as the catalogue
// keys it.
inline uint32_t Mid(uint32_t group, uint32_t index, bool archive) {
  char key[16];
  snprintf(key, sizeof key, "%X", group);
  return 1000u + 4u * (100u * CalcInd(key) + index) + (archive ? 1u : 0u);
}

using pelvartest::Field;
using pelvartest::Of;
using pelvartest::Parse;
using pelvartest::Pub;
using pelvartest::Published;

// A driver and a device of an IEC 1142 meter whose answers are decoded
// without a link, at a fixed time in UTC.
class Iec1142Decode : public ::testing::Test {
 protected:
  static constexpr uint32_t kNow = 1710410400;  // 2024-03-14 10:00:00 UTC
  static constexpr uint32_t kToday = 1710374400;  // 2024-03-14 00:00

  void SetUp() override {
    dev = d.AddDevInfo(1, "SERNUMB=EMP12345678 DEVNUM=12345678 PROTMODE=20");
    ASSERT_EQ(d.AddDevInfoEx(dev), 1);
    p = PelvarDriver::Plc(dev);
    p->type = 8;
    d.curDev = dev;
    tst::Drain(d);
  }
  // Decodes one answer's data as a read of (tab, idx0, idx1).
  // The data lie in a block of their own size, so that a read past the
  // answer is caught by the address sanitizer.
  int Decode(int tab, int idx0, int idx1, const std::string& data, uint32_t now = kNow) {
    std::vector<unsigned char> buf(data.begin(), data.end());
    return IEC1142Decode(d, dev, tab, idx0, idx1, buf.data(), static_cast<int>(buf.size()), now);
  }
  std::string LastError() {
    char text[1024];
    d.GetLastError(text, sizeof text);
    return text;
  }

  tk::TzPin tz{"UTC"};
  ts::FakeClock clock{kNow};
  ts::ScopedClock useClock{&clock};
  tst::SessionKernel kernel;
  PelvarDriver d;
  _devdef* dev = nullptr;
  PelvarPlc* p = nullptr;
};

}  // namespace iec
