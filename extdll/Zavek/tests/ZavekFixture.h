// What the Zavek tests share: a driver on a pseudo-terminal whose other end
// plays a scripted summator, frames built from the protocol's definition by
// the test kit, and a data folder of the test's own.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Checks.h"
#include "ScriptedMeter.h"
#include "SessionHarness.h"
#include "TestDriver.h"
#include "TestKit.h"
#include "Zavek.h"

namespace zv {

inline std::string Hex(const std::string& bytes) {
  return tk::ScriptedMeter::HexToken(bytes);
}

inline std::string Bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s += static_cast<char>(b);
  return s;
}

// A read request as the protocol defines it (kind and code from the table).
inline std::string ReadRequest(int term, int count, int seq, int kind, int code, int index, int first) {
  return tk::CbaseFrame(static_cast<uint8_t>(term), Bytes({count - 1, 0x12, seq, 0, kind, code, index, first}));
}

// An answer: echoed count and command, the sequence byte, 0, the code and
// the data.
inline std::string Answer(int term, int seq, int code, const std::string& data = "") {
  return tk::CbaseFrame(static_cast<uint8_t>(term), Bytes({0, 0x12, seq, 0, code}) + data);
}

// The clock answer's data for a local time.
inline std::string ClockData(uint32_t t) {
  time_t tt = t;
  struct tm tm;
  localtime_r(&tt, &tm);
  return Bytes({tm.tm_min, tm.tm_hour, tm.tm_mday, tm.tm_mon + 1, tm.tm_year % 100, tm.tm_sec});
}

// The data folder the state files go to.
inline std::string& DataDir() {
  static std::string dir;
  return dir;
}
inline int DataRgGet(const char* name, char* buf, uint32_t len) {
  if (strcmp(name, "DataPath") != 0) return 0;
  snprintf(buf, len, "%s", DataDir().c_str());
  return 1;
}

using Msgs = std::vector<std::pair<uint32_t, std::string>>;

inline bool Has(const Msgs& m, const std::string& part, int type = -1) {
  for (auto& [t, s] : m)
    if ((type < 0 || t == static_cast<uint32_t>(type)) && s.find(part) != std::string::npos) return true;
  return false;
}
inline int CountOf(const Msgs& m, const std::string& part, int type = -1) {
  int n = 0;
  for (auto& [t, s] : m)
    if ((type < 0 || t == static_cast<uint32_t>(type)) && s.find(part) != std::string::npos) ++n;
  return n;
}

class ZavekTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DataDir() = dir.path();
    Kernel().RgGet.store(&DataRgGet);
  }

  void Link(const char* devstr, int id = 1) {
    dev = d.AddDevInfo(id, devstr);
    ASSERT_EQ(d.AddDevInfoEx(dev), 1);
    p = ZavekDriver::Plc(dev);
    kernel.LinkPty(pty);
  }
  void Open(const char* devstr, const std::string& script) {
    Link(devstr);
    meter = std::make_unique<tk::ScriptedMeter>("timeout 30000\n" + script);
    meter->Start(pty.master());
    ASSERT_EQ(tst::SessionKernel::Open(d, dev), 1);
    tst::Drain(d);
  }
  void Finish(int ms = 30000) {
    if (meter) {
      EXPECT_TRUE(meter->Wait(ms)) << meter->report();
    }
    d.ClosePort();
  }
  void TearDown() override { Finish(); }

  Msgs Messages() { return tst::Drain(d); }
  std::string LastError() {
    char text[1024];
    d.GetLastError(text, sizeof text);
    return text;
  }

  tk::TempDir dir;
  tst::SessionKernel kernel;
  tk::Pty pty;
  ZavekDriver d;
  _devdef* dev = nullptr;
  ZavekPlc* p = nullptr;
  std::unique_ptr<tk::ScriptedMeter> meter;
};

}  // namespace zv
