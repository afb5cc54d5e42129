// What the Izodr tests share: an echoing computer played on a pty by the
// scripted meter, a wall clock pinned to a chosen moment, operational days
// that begin at 10:00, and the published values read back from the kernel
// lines.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Clock.h"
#include "Pelvar.h"
#include "PinnedWall.h"
#include "ScriptedMeter.h"
#include "SessionHarness.h"
#include "TestDriver.h"
#include "TestKit.h"
#include "iec1142/tests/Iec1142Fixture.h"
#include "izodr/Izodr.h"

namespace izt {

using iec::Of;
using iec::Pub;

constexpr int kOpHour = 10;  // operational days begin at 10:00
constexpr uint32_t kNow = 1710417600;  // 2024-03-14 15:00:00 in Moscow (UTC+3)

// Periods of the stand-in kernel, with period 6 the operational day.
inline uint32_t OpReduce(uint32_t t, int period, int shift) {
  if (period != 6) return tst::SessionKernel::ReduceSecond(t, period, shift);
  const uint32_t shifted = t - kOpHour * 3600;
  return tst::SessionKernel::ReduceSecond(shifted, 1, shift) + kOpHour * 3600;
}

using tst::PinnedWall;

inline std::string Hex(const std::string& bytes) {
  return tk::ScriptedMeter::HexToken(bytes);
}

// A command as it goes out: device number, the two digits of the form,
// the parameter bytes and the terminator.
inline std::string Command(int devnum, int form, const std::string& params = "") {
  std::string c;
  c += static_cast<char>(devnum);
  c += static_cast<char>(form / 10);
  c += static_cast<char>(form % 10);
  return c + params + '\x10';
}

// Script lines of a computer that echoes each byte of the command.
inline std::string Echo(const std::string& command) {
  std::string s;
  for (char c : command) s += "expect " + Hex(std::string(1, c)) + "\nsend " + Hex(std::string(1, c)) + "\n";
  return s;
}

// A date parameter: "dd:mm:yy" with the digits as values.
inline std::string DateParams(const std::string& text) {
  std::string s;
  for (char c : text) s += c >= '0' && c <= '9' ? static_cast<char>(c - '0') : c;
  return s;
}

// Script lines sending a sheet: each line with CR LF, then BEL.
inline std::string SheetScript(const std::vector<std::string>& lines, bool bell = true) {
  std::string text;
  for (const std::string& l : lines) text += l + "\r\n";
  if (bell) text += '\x07';
  return "send " + Hex(text) + "\n";
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

inline std::string Name(const Pub& p) { return iec::Field(p.line, "NAME"); }

// A type-30 computer on a pty, at kNow in Moscow.
class IzodrPty : public ::testing::Test {
 protected:
  void SetUp() override { Kernel().ReduceSecond.store(&OpReduce); }
  // resp: the answer time-out; short where a test waits for silence.
  void Open(const std::string& devstr, const std::string& script, uint32_t type = 30, int resp = 3000) {
    const std::string config = devstr + " PATH=" + dir.path() + " RESP=" + std::to_string(resp) + " REVERS=0";
    dev = d.AddDevInfo(1, const_cast<char*>(config.c_str()));
    ASSERT_EQ(d.AddDevInfoEx(dev), 1);
    p = PelvarDriver::Plc(dev);
    p->type = type;
    d.izodrPauseMs = 0;
    kernel.LinkPty(pty);
    meter = std::make_unique<tk::ScriptedMeter>(script);
    meter->Start(pty.master(), [this] { pty.HangUp(); });
    ASSERT_EQ(tst::SessionKernel::Open(d, dev), 1);
  }
  void TearDown() override {
    if (meter) {
      EXPECT_TRUE(meter->Wait(5000)) << meter->report();
    }
    d.ClosePort();
  }
  std::string LastError() {
    char text[1024];
    d.GetLastError(text, sizeof text);
    return text;
  }
  // The kernel lines since the last look; the other messages go to *info.
  std::vector<std::string> Lines(std::vector<std::string>* info = nullptr) {
    std::vector<std::string> lines;
    for (auto& [type, text] : tst::Drain(d)) {
      if (type == MSG_KERNEL) lines.push_back(text);
      else if (info) info->push_back(text);
    }
    return lines;
  }
  // Files of the report folder.
  std::vector<std::string> Reports() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) out.push_back(e.path().string());
    return out;
  }

  tk::TzPin tz{"Europe/Moscow"};
  PinnedWall wall{kNow};
  ts::ScopedClock useWall{&wall};
  tst::SessionKernel kernel;
  tk::TempDir dir;
  tk::Pty pty;
  PelvarDriver d;
  _devdef* dev = nullptr;
  PelvarPlc* p = nullptr;
  std::unique_ptr<tk::ScriptedMeter> meter;
};

}  // namespace izt
