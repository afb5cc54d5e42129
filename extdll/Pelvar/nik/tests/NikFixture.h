// What the NIK tests share: a Pelvar driver on a scripted NIK meter. NIK
// meters (types 38, 51, 55) get every request as the first I-frame of a
// fresh window and answer with N(S) 0, numbers least significant byte
// first; a refusal carries its code in place of the result choice.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cosem/tests/CosemFixture.h"
#include "tests/Published.h"

namespace niktest {

using namespace cosemtest;

inline std::string U16le(int v) { return B({0x12, v & 0xFF, (v >> 8) & 0xFF}); }
inline std::string Bytes(std::initializer_list<int> b) { return Oct(B(b)); }

class NikRead : public CosemRead {
 public:
  NikRead() { type = 38; }
  // The GET request of the attribute and the answer with data.
  NikRead& Get(const std::string& obis, int cls, int attr, const std::string& data) {
    Ask(obis, cls, attr);
    return Answer(B({0xC4, 1, 0x81, 0}) + data);
  }
  // A GET answered without data.
  NikRead& Empty(const std::string& obis, int cls = 3, int attr = 2) {
    Ask(obis, cls, attr);
    return Answer(B({0xC4, 1, 0x81, 0}));
  }
  // A GET refused with a data-access result.
  NikRead& Refuse(const std::string& obis, int code = 3, int cls = 3, int attr = 2) {
    Ask(obis, cls, attr);
    return Answer(B({0xC4, 1, 0x81, code}));
  }
  // A SET of the data and its result.
  NikRead& Set(const std::string& obis, const std::string& data, int result) {
    Ask(obis, 3, 2, data);
    return Answer(B({0xC5, 1, 0x81, result}));
  }
  void Ask(const std::string& obis, int cls, int attr, const std::string& set = "") {
    if (type == 50) {
      s.Expect(Out(type, I(vs, vr), Request(obis, cls, attr, set)));
      vs = (vs + 1) & 7;
    } else {
      s.Expect(Out(type, 0x10, Request(obis, cls, attr, set)));
    }
  }
  NikRead& Answer(const std::string& apdu) {
    if (type == 50) {
      s.Send(In(type, I(vr, vs), kLLC + apdu));
      vr = (vr + 1) & 7;
    } else {
      s.Send(In(type, 0x30, kLLC + apdu));
    }
    return *this;
  }
  static std::string Request(const std::string& obis, int cls, int attr, const std::string& set) {
    return B({0xE6, 0xE6, 0, set.empty() ? 0xC0 : 0xC1, 1, 0x81, cls >> 8, cls & 0xFF}) + obis.substr(2) +
           B({attr, 0}) + set;
  }
  void Start(const char* devstr = "SERNUMB=NIK_01 RESP=5000 TRYCONN=3") {
    Open(type, s, devstr);
    p->clockOffset = 0;
  }
  int Read(std::initializer_list<int> o, int cls = 3, int attr = 2) {
    std::vector<unsigned char> b(o.begin(), o.end());
    return d.ReadNIK(dev, b.data(), cls, attr);
  }
  std::vector<pelvartest::Pub> Values() const { return pelvartest::Parse(Lines(MSG_KERNEL)); }
  std::vector<pelvartest::Pub> Values(uint32_t mid) const { return pelvartest::Of(Values(), mid); }
};

}  // namespace niktest
