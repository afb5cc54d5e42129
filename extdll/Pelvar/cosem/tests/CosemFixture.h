// What the logical-name tests share: A-XDR data built from the standard,
// and a Pelvar driver on a scripted DLMS meter whose GET requests and
// answers (with their sequence numbers, segmented when long) the test lists.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Pelvar.h"
#include "TestDriver.h"
#include "TzPin.h"
#include "dlms/tests/DlmsFixture.h"
#include "open/tests/AssociationFrames.h"

namespace cosemtest {

using namespace dlmstest;

// ---- A-XDR
inline std::string Ln(int a, int b, int c, int d, int e, int f = 255) { return B({0x09, 6, a, b, c, d, e, f}); }
inline std::string Oct(const std::string& s) { return B({0x09, static_cast<int>(s.size())}) + s; }
inline std::string Vis(const std::string& s) { return B({0x0A, static_cast<int>(s.size())}) + s; }
inline std::string U32(uint32_t v) { return B({0x06, int(v >> 24), int((v >> 16) & 0xFF), int((v >> 8) & 0xFF), int(v & 0xFF)}); }
inline std::string U16(int v) { return B({0x12, (v >> 8) & 0xFF, v & 0xFF}); }
inline std::string U8(int v) { return B({0x11, v & 0xFF}); }
inline std::string I8(int v) { return B({0x0F, v & 0xFF}); }
inline std::string Enum(int v) { return B({0x16, v}); }
inline std::string Null() { return B({0}); }
inline std::string List(int tag, std::initializer_list<std::string> items) {
  std::string s = B({tag, static_cast<int>(items.size())});
  for (const std::string& i : items) s += i;
  return s;
}
inline std::string Struct(std::initializer_list<std::string> items) { return List(2, items); }
inline std::string Array(std::initializer_list<std::string> items) { return List(1, items); }
inline std::string ScalerUnit(int scaler, int unit) { return Struct({I8(scaler), Enum(unit)}); }
// A COSEM date-time (octet-string of 12).
inline std::string DateTime(int y, int mo, int d, int h, int mi, int s, int dev = 0x8000, int status = 0) {
  return Oct(B({y >> 8, y & 0xFF, mo, d, 0xFF, h, mi, s, 0, (dev >> 8) & 0xFF, dev & 0xFF, status}));
}

inline std::array<unsigned char, 6> O(int a, int b, int c, int d, int e, int f) {
  return {static_cast<unsigned char>(a), static_cast<unsigned char>(b), static_cast<unsigned char>(c),
          static_cast<unsigned char>(d), static_cast<unsigned char>(e), static_cast<unsigned char>(f)};
}

// The object id of an OBIS code, from the driver's packing rule.
inline uint32_t Mid(int a, int b, int c, int d, int e) {
  const uint32_t a2 = a == 255 ? 3 : a & 3, b2 = b == 255 ? 127 : b & 127, e2 = e == 255 ? 127 : e & 127;
  return 1000u + (a2 << 30 | b2 << 23 | uint32_t(c) << 15 | uint32_t(d) << 7 | e2);
}

inline uint8_t I(int ns, int nr) { return static_cast<uint8_t>(0x10 | ns << 1 | nr << 5); }

inline constexpr char kDev[] = "SERNUMB=SL7_12345678 RESP=5000";

class CosemRead : public DlmsLink {
 public:
  // The driver's GET request for the attribute (of the object given as an
  // A-XDR logical name), and the meter's normal response with the data.
  // A long answer comes in segments of 120 bytes, each acknowledged.
  CosemRead& Get(const std::string& obis, int cls, int attr, const std::string& data) {
    Request(obis, cls, attr);
    return Answer(data);
  }
  // The meter's normal response with the data, in segments of `segment`
  // bytes when longer.
  CosemRead& Answer(const std::string& data, size_t segment = 120) {
    std::string info = kLLC + B({0xC4, 1, 0x81, 0}) + data;
    for (; info.size() > segment; info.erase(0, segment)) {
      s.Send(In(type, I(vr, vs), info.substr(0, segment), true));
      vr = (vr + 1) & 7;
      s.Expect(Out(type, static_cast<uint8_t>(0x11 | vr << 5)));
    }
    s.Send(In(type, I(vr, vs), info));
    vr = (vr + 1) & 7;
    return *this;
  }
  // The GET request refused by the meter (data-access result 4).
  CosemRead& Refuse(const std::string& obis, int cls, int attr) {
    Request(obis, cls, attr);
    s.Send(In(type, I(vr, vs), kLLC + B({0xC4, 1, 0x81, 1, 4})));
    vr = (vr + 1) & 7;
    return *this;
  }
  // SNRM/UA, AARQ/AARE and the closing RR of an SL7000.
  void Associate3() {
    s.Expect(Out(3, 0x93, assocframes::Snrm(0x80, 0x04)))
        .Send(In(3, 0x73, assocframes::kUa))
        .Expect(Out(3, 0x10, assocframes::kLlcOut + assocframes::kAarq3))
        .Send(In(3, 0x30, assocframes::Aare(assocframes::kAccepted)))
        .Expect(Out(3, 0x31))
        .Send(In(3, 0x31));
    vs = vr = 1;
  }
  void Request(const std::string& obis, int cls, int attr) {
    s.Expect(Out(type, I(vs, vr), B({0xE6, 0xE6, 0, 0xC0, 1, 0x81, cls >> 8, cls & 0xFF}) + obis.substr(2) + B({attr, 0})));
    vs = (vs + 1) & 7;
  }
  void Start(const char* devstr = kDev) {
    Open(type, s, devstr);
    p->clockOffset = 100;
  }
  // The read's messages once the meter's script ended.
  void Collect() {
    Done();
    msgs = tst::Drain(d);
  }
  std::vector<std::string> Lines(uint32_t type) const {
    std::vector<std::string> out;
    for (auto& [t, text] : msgs)
      if (t == type) out.push_back(text);
    return out;
  }
  // The kernel lines that hold the text.
  std::vector<std::string> With(const std::string& part) const {
    std::vector<std::string> out;
    for (const std::string& l : Lines(MSG_KERNEL))
      if (l.find(part) != std::string::npos) out.push_back(l);
    return out;
  }
  size_t Count(const std::string& line) const {
    const auto lines = Lines(MSG_KERNEL);
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
  }
  bool Logged(const std::string& part) const {
    for (auto& [t, text] : msgs)
      if (t != MSG_KERNEL && text.find(part) != std::string::npos) return true;
    return false;
  }
  static long TM(const std::string& line) {
    const size_t at = line.find(" TM=");
    return at == std::string::npos ? -1 : strtol(line.c_str() + at + 4, nullptr, 10);
  }

  uint32_t type = 3;
  int vs = 0, vr = 0;
  Script s;
  std::vector<std::pair<uint32_t, std::string>> msgs;
  tk::TzPin tz{"MSK-3"};
};

}  // namespace cosemtest
