// What the short-name tests share: a ZMD meter on a pseudo-terminal whose
// ReadRequests and ReadResponses (built from the DLMS short-name services)
// the test lists, a data path with its Settings folder for the map files,
// and A-XDR helpers.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "TestKit.h"
#include "cosem/tests/CosemFixture.h"
#include "lgz/Lgz.h"
#include "open/tests/AssociationFrames.h"

namespace lgztest {

using namespace cosemtest;

// One result of a ReadResponse: data, or a data-access error.
inline std::string Ok(const std::string& data) { return B({0}) + data; }
inline std::string Refused(int code) { return B({1, code}); }
inline std::string I32(int32_t v) {
  const uint32_t u = static_cast<uint32_t>(v);
  return B({0x05, int(u >> 24), int((u >> 16) & 0xFF), int((u >> 8) & 0xFF), int(u & 0xFF)});
}
inline std::string I16(int v) { return B({0x10, (v >> 8) & 0xFF, v & 0xFF}); }
// An object-list element {base name, class id, version, logical name}.
inline std::string Object(int sn, int cls, int a, int b, int c, int d, int e, int f = 255) {
  return Struct({U16(sn), U16(cls), U8(0), Ln(a, b, c, d, e, f)});
}
// A capture-object element {class id, logical name, attribute, data index}.
inline std::string Captured(int cls, int a, int b, int c, int d, int e, int f = 255) {
  return Struct({U16(cls), Ln(a, b, c, d, e, f), I8(2), U16(0)});
}
// The twelve bytes of a range limit: the local calendar time, hundredths
// 0, deviation and status not specified.
inline std::string Limit(uint32_t t) {
  const time_t tt = t;
  struct tm l;
  localtime_r(&tt, &l);
  const int y = l.tm_year + 1900;
  return B({0x09, 0x0C, y >> 8, y & 0xFF, l.tm_mon + 1, l.tm_mday, 0xFF, l.tm_hour, l.tm_min, l.tm_sec, 0, 0xFF,
            0xFF, 0xFF});
}
// The selective-access parameter of a range read: selector 1, the clock
// 0.0.1.0.0.255 attribute 2 as restricting object, the limits, all columns.
inline std::string Range(uint32_t from, uint32_t to) {
  return B({0x01, 0x02, 0x04, 0x02, 0x04, 0x12, 0x00, 0x08, 0x09, 0x06, 0x00, 0x00, 0x01, 0x00, 0x00, 0xFF, 0x0F,
            0x02, 0x12, 0x00, 0x00}) +
         Limit(from) + Limit(to) + B({0x01, 0x00});
}

// The AARQ of a short-name meter for client 3 without a password.
inline const std::string kAarqSN = [] {
  const std::string body = B({0x80, 0x02, 0x07, 0x80, 0xA1, 0x09, 0x06, 0x07, 0x60, 0x85, 0x74, 0x05, 0x08, 0x01,
                              0x02, 0x8A, 0x02, 0x07, 0x80, 0x8B, 0x07, 0x60, 0x85, 0x74, 0x05, 0x08, 0x02, 0x01,
                              0xBE, 0x0F, 0x04, 0x0D, 0x01, 0x00, 0x00, 0x00, 0x06, 0x5F, 0x04, 0x00, 0x1C, 0x1B,
                              0x20, 0x00, 0x00});
  return B({0xE6, 0xE6, 0x00, 0x60, static_cast<int>(body.size())}) + body;
}();

inline uaview Entry(uint16_t sn, uint16_t cls, int a, int c, int d, int e, int scaler = 0, int unit = 0,
                    int scal2 = 0, const char* display = "") {
  uaview v = {};
  v.name = sn;
  v.classId = cls;
  v.scaler = static_cast<int8_t>(scaler);
  v.unit = static_cast<uint8_t>(unit);
  v.scal2 = static_cast<uint8_t>(scal2);
  snprintf(v.display, sizeof v.display, "%s", display);
  const unsigned char o[6] = {static_cast<unsigned char>(a), 0, static_cast<unsigned char>(c),
                              static_cast<unsigned char>(d), static_cast<unsigned char>(e), 255};
  memcpy(v.obis, o, 6);
  return v;
}

inline std::string& DataPath() {
  static std::string path;
  return path;
}
inline int RgGetStandIn(const char* name, char* buf, uint32_t len) {
  if (strcmp(name, "DataPath") != 0 || DataPath().empty()) return 0;
  snprintf(buf, len, "%s", DataPath().c_str());
  return 1;
}
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
inline bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

class LgzTest : public CosemRead {
 public:
  LgzTest() {
    type = 10;
    DataPath() = data.path();
    mkdir(settings().c_str(), 0770);
    Kernel().RgGet.store(&RgGetStandIn);
  }
  ~LgzTest() override {
    Kernel().RgGet.store(nullptr);
    DataPath().clear();
  }
  std::string settings() const { return data.path() + "/Settings"; }

  // The driver's ReadRequest for the names (parameterized with the range
  // when one is given) and the meter's ReadResponse with the results; a
  // long answer comes in segments (120 bytes unless `segment` says), each
  // acknowledged.
  LgzTest& Read(const std::vector<uint16_t>& names, const std::vector<std::string>& results,
                const std::string& range = "") {
    std::string req = B({0xE6, 0xE6, 0x00, 0x05, static_cast<int>(names.size())});
    for (uint16_t n : names) req += B({range.empty() ? 2 : 4, n >> 8, n & 0xFF});
    s.Expect(Out(type, I(vs, vr), req + range));
    vs = (vs + 1) & 7;
    std::string resp = B({0x0C, static_cast<int>(results.size())});
    for (const std::string& r : results) resp += r;
    Answer(kLLC + resp);
    return *this;
  }
  // An I-frame answer as it is, in segments of `segment` bytes.
  void Answer(std::string info) {
    for (; info.size() > segment; info.erase(0, segment)) {
      s.Send(In(type, I(vr, vs), info.substr(0, segment), true));
      vr = (vr + 1) & 7;
      s.Expect(Out(type, static_cast<uint8_t>(0x11 | vr << 5)));
    }
    s.Send(In(type, I(vr, vs), info));
    vr = (vr + 1) & 7;
  }
  void Start(const char* devstr = "SERNUMB=LGZ12345678 RESP=1000") {
    Open(type, s, devstr);
  }
  std::string DataSet() const { return std::string(p->dataSet.begin(), p->dataSet.end()); }

  tk::TempDir data;
  size_t segment = 120;
};

}  // namespace lgztest
