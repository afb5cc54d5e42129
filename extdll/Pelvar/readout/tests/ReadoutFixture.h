// What the readout tests share: a Pelvar device whose data set a test
// fills, the kernel's period functions, Berlin time and a fixed clock.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "Clock.h"
#include "Pelvar.h"
#include "readout/Readout.h"
#include "SessionHarness.h"
#include "TestDriver.h"

class ReadoutTest : public ::testing::Test {
 protected:
  static constexpr uint32_t kNow = 1162380000;  // 2006-11-01 12:20 CET

  // The meter's serial is known and the clock offset counts as known (0)
  // unless a test clears them.
  void SetUp() override {
    Device("SERNUMB=LGZ12345678", 9);
    snprintf(p->serial, sizeof p->serial, "LGZ12345678");
    p->clockKnown = 1;
  }
  void Device(const char* devstr, uint32_t type) {
    dev = d.AddDevInfo(1, devstr);
    ASSERT_EQ(d.AddDevInfoEx(dev), 1);
    p = PelvarDriver::Plc(dev);
    p->type = type;
    tst::Drain(d);
  }
  // Lines joined by CR LF.
  void Data(std::initializer_list<const char*> lines) {
    std::string text;
    for (const char* l : lines) text += std::string(l) + "\r\n";
    p->dataSet.assign(text.begin(), text.end());
  }
  std::vector<std::string> Lines() { return tst::KernelLines(d); }
  // Every message: (type, text).
  std::vector<std::pair<uint32_t, std::string>> Messages() { return tst::Drain(d); }
  std::string LastError() {
    char text[driver::kErrText];
    d.GetLastError(text, sizeof text);
    return text;
  }

  tk::TzPin tz{"Europe/Berlin"};
  ts::FakeClock clock{kNow};
  ts::ScopedClock useClock{&clock};
  tst::SessionKernel kernel;
  PelvarDriver d;
  _devdef* dev = nullptr;
  PelvarPlc* p = nullptr;
};
