// What the opener's tests share: a Pelvar driver on a pseudo-terminal whose
// other end plays a scripted meter, on a clock ten times faster than the
// real one (the opener's pauses and the meters' time-outs shrink alike).
// The driver records the port settings it makes and the readers of other
// families it calls.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Checks.h"
#include "Pelvar.h"
#include "ScriptedMeter.h"
#include "SessionHarness.h"
#include "TestDriver.h"
#include "tests/FastClock.h"

namespace opentest {

// A driver that notes the port settings it makes.
class SettingsDriver : public PelvarDriver {
 public:
  int Vsetpar(const char* text) override {
    settings.emplace_back(text);
    return PelvarDriver::Vsetpar(text);
  }
  std::vector<std::string> settings;
};

class RecordingDriver : public SettingsDriver {
 public:
  int EMH_LZQM_Data(_devdef*, char mode) override { return Call("LZQM", mode); }
  int EMH_EMS_Data(_devdef*, char mode) override { return Call("EMS", mode); }
  int EKT_Data(_devdef*, char mode) override { return Call("EKT", mode); }
  int Kamstrup_Data(_devdef*) override { return Call("KamstrupData", ' '); }
  int ReadKamstrup(_devdef*, char mode) override { return Call("ReadKamstrup", mode); }
  int ReadApator(_devdef*) override { return Call("ReadApator", ' '); }
  int ReadRSysNet(_devdef*, int command) override { return Call("ReadRSysNet", static_cast<char>(command)); }
  int ReadNIK(_devdef* dev, const unsigned char* obis, int, int) override {
    calls.push_back("ReadNIK " + std::to_string(obis[5]));
    if (nik) return nik(dev, obis[5]);
    return -17;
  }

  int Call(const std::string& name, char mode) {
    calls.push_back(name + " " + std::string(1, mode));
    return result;
  }

  std::vector<std::string> calls;
  int result = 1;
  std::function<int(_devdef*, int)> nik;
};

// The fixture on a driver of the test's choosing.
template <class Driver>
class OpenTestOf : public ::testing::Test {
 protected:
  // The device from its configuration string, the meter's script started
  // and the port opened; `params` are the line's settings.
  void Start(const std::string& devstr, const std::string& script,
             const std::string& params = "SPEED=9600,FRAME=8N1,FLOW=NONE") {
    dev = d.AddDevInfo(1, const_cast<char*>(devstr.c_str()));
    ASSERT_EQ(d.AddDevInfoEx(dev), 1);
    p = PelvarDriver::Plc(dev);
    kernel.LinkPty(pty, params);
    meter = std::make_unique<tk::ScriptedMeter>(script);
    meter->Start(pty.master());
    ASSERT_EQ(tst::SessionKernel::Open(d, dev), 1) << LastError();
    tst::Drain(d);
    d.settings.clear();
  }
  void TearDown() override {
    if (meter) {
      EXPECT_TRUE(meter->Wait(10000)) << meter->report();
    }
    d.ClosePort();
  }
  std::string LastError() {
    char text[driver::kErrText];
    d.GetLastError(text, sizeof text);
    return text;
  }
  // Every message since the last look, and whether one holds `part`.
  std::vector<std::pair<uint32_t, std::string>> Messages() {
    auto m = tst::Drain(d);
    seen.insert(seen.end(), m.begin(), m.end());
    return m;
  }
  bool Logged(const std::string& part) {
    Messages();
    for (auto& [type, text] : seen)
      if (text.find(part) != std::string::npos) return true;
    return false;
  }

  FastClock fast{10};
  ts::ScopedClock useFast{&fast};
  tst::SessionKernel kernel;
  tk::Pty pty;
  Driver d;
  _devdef* dev = nullptr;
  PelvarPlc* p = nullptr;
  std::unique_ptr<tk::ScriptedMeter> meter;
  std::vector<std::pair<uint32_t, std::string>> seen;
};
using OpenTest = OpenTestOf<RecordingDriver>;

// The identification answer of a meter, as a script line with even parity
// in force.
inline std::string Ident(const std::string& text) { return "send \"" + text + "\\r\\n\"\n"; }

// The option select the driver must send.
inline std::string Option(const std::string& vzy) { return "expect <ACK> \"" + vzy + "\\r\\n\"\n"; }

// The arithmetic block check of ELVIN, LZQM, EKT and Kamstrup meters over
// the bytes from after SOH or STX through ETX (parity bits fall out of its
// seven bits); `lift` for the readouts of LZQM and Kamstrup meters. A
// script token.
inline std::string SumCheck(const std::string& body, bool lift) {
  char hex[8];
  snprintf(hex, sizeof hex, "0x%02X", tk::BccSum(body, lift));
  return hex;
}

}  // namespace opentest
