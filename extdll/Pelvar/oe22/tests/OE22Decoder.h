// A corrector (type 31) of the Pelvar driver on the stand-in kernel for the
// decoders of listings and hourly images: its report folder, what it sent
// to the kernel, the files it wrote.
#pragma once

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Clock.h"
#include "ImageBuilder.h"
#include "ListingBuilder.h"
#include "Pelvar.h"
#include "SessionHarness.h"
#include "TestDriver.h"
#include "TestKit.h"
#include "TzPin.h"

// Sets up one device of type 31 for decoder tests and collects the results: kernel messages, the
// last error, files written and jobs still queued. SetUp registers the device with a temporary
// folder as its PATH, so File, Files and Logs all look at that folder. Obj, Cur, Arc and Logs
// build the expected kernel lines for comparison with KernelLines. Members are destroyed in
// reverse order, so the driver goes before the folder, kernel and clocks declared above it.
class OE22Decoder : public ::testing::Test {
 protected:
  static constexpr const char* kSerial = "OE22_001234";

  void SetUp() override {
    dev = d.AddDevInfo(1, ("SERNUMB=" + std::string(kSerial) + " DEVNUM=1 PATH=" + dir.path()).c_str());
    ASSERT_EQ(d.AddDevInfoEx(dev), 1);
    p = PelvarDriver::Plc(dev);
    p->type = 31;
  }
  static uint32_t T(int y, int mo, int dd, int h, int mi) { return oe22test::Utc(y, mo, dd, h, mi); }
  std::vector<std::string> KernelLines() {
    std::vector<std::string> out;
    for (auto& [type, text] : tst::Drain(d))
      if (type == MSG_KERNEL) out.push_back(text);
    return out;
  }
  std::string LastError() {
    char text[1024];
    d.GetLastError(text, sizeof text);
    return text;
  }
  // A file that can't be opened records a failure but doesn't stop the test; the result is then an
  // empty string.
  std::string File(const std::string& name) {
    std::ifstream in(dir.file(name), std::ios::binary);
    EXPECT_TRUE(in.good()) << name;
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Sorted because readdir promises no order, which lets a test compare against a fixed list.
  std::vector<std::string> Files() {
    std::vector<std::string> out;
    if (DIR* dp = opendir(dir.path().c_str())) {
      while (dirent* e = readdir(dp))
        if (e->d_name[0] != '.') out.emplace_back(e->d_name);
      closedir(dp);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string Logs(int form, uint32_t t, const std::string& name) {
    return "LOGS=1 LOGTYPE=" + std::to_string(form) + " DT=" + std::to_string(t) + " LOGDATA=\"" + dir.file(name) +
           "\"";
  }
  // A value's first publication, current or archive; an empty value is
  // the no-value marker.
  static std::string Obj(bool archive, uint32_t id, const std::string& name, int period, const char* unit,
                         const std::string& value, uint32_t t) {
    // Cur(5, "P", "kPa", "1.5", 100) gives NEWOBJ=5 DEV=OE22_001234 DEVID=1 NAME="P" PERIOD=0
    // UNIT="kPa" CUR=1.5 TM=100 ATTR=1. A null unit leaves out the UNIT key.
    std::string s = "NEWOBJ=" + std::to_string(id) + " DEV=" + kSerial + " DEVID=1 NAME=\"" + name +
                    "\" PERIOD=" + std::to_string(period) + (unit ? std::string(" UNIT=\"") + unit + "\"" : "");
    if (value.empty()) return s;
    return s + (archive ? " ARC=" : " CUR=") + value + " TM=" + std::to_string(t) + " ATTR=1";
  }
  static std::string Cur(uint32_t id, const std::string& name, const char* unit, const std::string& value, uint32_t t) {
    return Obj(false, id, name, 0, unit, value, t);
  }
  static std::string Arc(uint32_t id, const std::string& name, int period, const char* unit, const std::string& value,
                         uint32_t t) {
    return Obj(true, id, name, period, unit, value, t);
  }
  std::vector<uint32_t> Pending(uint32_t id) {
    std::vector<uint32_t> out;
    for (const QueEntry& e : p->jobs.Snapshot(true))
      if (e.id == id) out.push_back(e.time);
    return out;
  }

  tk::TzPin tz{"UTC"};
  const uint32_t now = oe22test::Utc(2015, 6, 30, 12, 0);
  ts::FakeClock clock{now};
  ts::ScopedClock scoped{&clock};
  tst::SessionKernel kernel;
  tk::TempDir dir;
  PelvarDriver d;
  _devdef* dev = nullptr;
  PelvarPlc* p = nullptr;
};
