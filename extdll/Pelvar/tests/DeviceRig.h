// A Pelvar driver with one device on a pseudo-terminal whose other end a
// scripted meter plays: a reader runs against the script, and its traces
// and published values are read back.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "Pelvar.h"
#include "ScriptedMeter.h"
#include "SessionHarness.h"
#include "TestDriver.h"
#include "tests/Published.h"

namespace pelvartest {

// Bytes as one hexadecimal script token.
inline std::string HexToken(const std::vector<unsigned char>& b) {
  std::string s = "0x";
  char x[3];
  for (unsigned char c : b) s += (snprintf(x, sizeof x, "%02X", c), x);
  return s;
}

struct DeviceRig {
  DeviceRig(const char* devstr, uint32_t type) {
    dev = d.AddDevInfo(1, const_cast<char*>(devstr));
    EXPECT_EQ(d.AddDevInfoEx(dev), 1);
    p = PelvarDriver::Plc(dev);
    p->type = type;
    kernel.LinkPty(pty);
  }
  // Runs the reader while the meter plays the script: the reader's result.
  int Play(const std::string& script, const std::function<int(PelvarDriver&, _devdef*)>& reader) {
    tk::ScriptedMeter meter(script);
    meter.Start(pty.master());
    EXPECT_EQ(tst::SessionKernel::Open(d, dev), 1);
    tst::Drain(d);  // the port's own lines
    const int r = reader(d, dev);
    EXPECT_TRUE(meter.Wait(5000)) << meter.report();
    d.ClosePort();
    return r;
  }
  std::string LastError() {
    char text[512];
    d.GetLastError(text, sizeof text);
    return text;
  }
  // The reader's trace lines since the last look; the published values go to *pubs.
  std::vector<std::string> Traces(std::vector<Pub>* pubs = nullptr) {
    std::vector<std::string> traces, kernelLines;
    for (auto& [type, text] : tst::Drain(d)) {
      if (type == 2) traces.push_back(text);
      if (type == MSG_KERNEL) kernelLines.push_back(text);
    }
    if (pubs) *pubs = Parse(kernelLines);
    return traces;
  }

  tst::SessionKernel kernel;
  tk::Pty pty;
  PelvarDriver d;
  _devdef* dev = nullptr;
  PelvarPlc* p = nullptr;
};

}  // namespace pelvartest
