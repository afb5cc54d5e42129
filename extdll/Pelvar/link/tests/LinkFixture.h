// What the link layer's tests share: a Pelvar driver on a pseudo-terminal
// whose other end plays a scripted meter.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Pelvar.h"
#include "ScriptedMeter.h"
#include "SessionHarness.h"
#include "TestKit.h"

class PelvarLinkTest : public ::testing::Test {
 protected:
  // A device of `type` from its configuration string, linked to the pty.
  void Link(const char* devstr, uint32_t type) {
    dev = d.AddDevInfo(1, const_cast<char*>(devstr));
    ASSERT_EQ(d.AddDevInfoEx(dev), 1);
    p = PelvarDriver::Plc(dev);
    p->type = type;
    kernel.LinkPty(pty);
  }
  // The meter's script has `ms` to end; the port is closed after it.
  void Finish(int ms) {
    if (meter) {
      EXPECT_TRUE(meter->Wait(ms)) << meter->report();
    }
    d.ClosePort();
  }

  tst::SessionKernel kernel;
  tk::Pty pty;
  PelvarDriver d;
  _devdef* dev = nullptr;
  PelvarPlc* p = nullptr;
  std::unique_ptr<tk::ScriptedMeter> meter;
};
