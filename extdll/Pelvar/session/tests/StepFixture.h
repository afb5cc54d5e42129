// A Pelvar driver with stand-in readers on a stopped clock (2026-03-10
// 12:30 UTC, time zone UTC) and a stand-in kernel, for the session steps.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Clock.h"
#include "ReaderStandIn.h"
#include "SessionHarness.h"
#include "TestDriver.h"
#include "TzPin.h"

class StepTest : public ::testing::Test {
 protected:
  static constexpr uint32_t kNow = 1773145800;  // 2026-03-10 12:30 UTC
  static constexpr uint32_t kToday = 1773100800;  // its day start
  static constexpr uint32_t kDay = 86400;

  _devdef* Device(uint32_t type, const char* devstr = "SERNUMB=S1") {
    _devdef* dev = d.AddDevInfo(++lastId, devstr);
    EXPECT_EQ(d.AddDevInfoEx(dev), 1);
    PelvarDriver::Plc(dev)->type = type;
    return dev;
  }
  void Job(_devdef* dev, uint32_t time, uint32_t id) {
    std::string text = "JOB=" + std::to_string(time) + "," + std::to_string(id);
    ASSERT_EQ(d.DevString(dev, text.data()), 1);
  }
  int Write(_devdef* dev, double value, uint32_t id) {
    std::string text = "WRITE=" + std::to_string(value) + "," + std::to_string(id);
    return d.DevString(dev, text.data());
  }
  // How often the text was logged since the last call.
  int Logged(const std::string& text) {
    int n = 0;
    for (auto& [type, t] : tst::Drain(d)) n += t == text;
    return n;
  }
  std::vector<QueEntry> Pending(_devdef* dev) { return PelvarDriver::Plc(dev)->jobs.Snapshot(true); }
  // The stand-in answers every call but `skip` as the meter `m` of a step
  // whose row is `row` ms: m's result after its share of the row, or what is
  // left of the step's bound when that is less.
  void AnswerAs(const BoundMeter& m, uint64_t row, const std::string& skip = "") {
    d.onCall = [this, m, row, skip](const std::string& call) {
      if (call == skip) return;
      d.Answer(call, {m.result});
      clock.Advance(static_cast<uint32_t>(std::min<uint64_t>(row / m.share, d.LineLeft())));
      if (m.unended) d.unended = true;
    };
  }

  tk::TzPin tz{"UTC"};
  ts::FakeClock clock{kNow};
  ts::ScopedClock scoped{&clock};
  tst::SessionKernel kernel;
  ReaderStandIn d;
  int lastId = 0;
};

using Calls = std::vector<std::string>;

inline std::string Rd(uint32_t code, int index, int mode) {
  return ReaderStandIn::Fmt("ReadData %#x %d %d", code, index, mode);
}
inline std::string Iec(int tab, int a, int b) { return ReaderStandIn::Fmt("IEC1142Data %#x %d %d", tab, a, b); }
