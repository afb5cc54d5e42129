// What the link layer's tests share: a Pelvar driver on a pseudo-terminal
// whose other end plays a scripted meter, on a clock whose waits pass at
// once while the meter waits for the driver and every byte was taken.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "MeterClock.h"
#include "MeterLine.h"
#include "Pelvar.h"
#include "ScriptedMeter.h"
#include "SessionHarness.h"
#include "TestDriver.h"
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
  // A meter plays `script` from now on (hangup: how it ends the link).
  void StartMeter(const std::string& script, std::function<void()> hangup = nullptr) {
    line.Follow(nullptr);
    meter = std::make_unique<tk::ScriptedMeter>(script);
    line.Follow(meter.get());
    meter->Start(pty.master(), std::move(hangup));
  }
  // The meter's script has `ms` to end; the port is closed after it.
  void Finish(int ms) {
    if (meter) {
      EXPECT_TRUE(meter->Wait(ms)) << meter->report();
    }
    d.ClosePort();
  }
  std::string LastError() {
    char text[1024];
    d.GetLastError(text, sizeof text);
    return text;
  }
  // Every message text since the last look; the kernel lines also apart.
  std::vector<std::string> Texts(std::vector<std::string>* kernelLines = nullptr) {
    std::vector<std::string> out;
    for (auto& [type, text] : tst::Drain(d)) {
      out.push_back(text);
      if (kernelLines && type == MSG_KERNEL) kernelLines->push_back(text);
    }
    return out;
  }

  tst::SessionKernel kernel;
  tk::Pty pty;
  PelvarDriver d;
  _devdef* dev = nullptr;
  PelvarPlc* p = nullptr;
  std::unique_ptr<tk::ScriptedMeter> meter;
  tst::MeterLine line{d};
  tk::MeterClock clock{[this] { return line.Quiet(); }};
  ts::ScopedClock useClock{&clock};
};
