// A step whose bound passed sends the computer nothing more: not a byte of
// the settings a sheet needs, nor its command.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Clock.h"
#include "Pelvar.h"
#include "SessionHarness.h"
#include "TzPin.h"
#include "tests/MemoryLine.h"

namespace {

TEST(IzodrBound, NoCommandStartsOnceTheStepsBoundPassed) {
  tk::TzPin tz("UTC");
  ts::FakeClock clock(1773145800);
  ts::ScopedClock scoped(&clock);
  tst::SessionKernel kernel;
  MemoryLine<PelvarDriver> d;
  _devdef* dev = d.OneDevice("SERNUMB=OEiz_1234 RESP=7000");
  PelvarDriver::Plc(dev)->type = 30;
  std::string written;
  d.answer = [&](const std::string& w) {
    written += w;
    return w;  // the computer echoes every byte
  };
  for (int form : {56, 55, 33}) {
    SCOPED_TRACE(form);
    LineBound bound(d, 1000);
    clock.Advance(1000);
    // Nothing was asked: the bound's code, not silence's.
    EXPECT_EQ(d.IzodrData(dev, form, 10.0, form == 56 ? 4 : 5), -12);
    EXPECT_EQ(written, "");
  }
  char why[driver::kErrText];
  d.GetLastError(why, sizeof why);
  EXPECT_NE(std::string(why).find("граница шага"), std::string::npos) << why;
}

// A command starts only when it reaches the computer whole before the
// step's bound: the quiet before it (REVERS) and each byte with its echo at
// 300 Bd and the pause between bytes. Whatever the bound leaves, no byte
// goes out after it, and the computer never gets half a command.
TEST(IzodrBound, NoByteGoesOutAfterTheStepsBound) {
  tk::TzPin tz("UTC");
  struct Case {
    const char* devstr;
    uint32_t boundMs;
  } const cases[] = {
      {"SERNUMB=OEiz_1234 RESP=7000 REVERS=0 METERBAUD=300", 150},
      {"SERNUMB=OEiz_1234 RESP=7000 REVERS=0 METERBAUD=300", 1000},
      {"SERNUMB=OEiz_1234 RESP=7000 REVERS=200 METERBAUD=300", 1000},
      {"SERNUMB=OEiz_1234 RESP=7000 REVERS=200 METERBAUD=300", 2500},
      {"SERNUMB=OEiz_1234 RESP=7000 REVERS=500 METERBAUD=300", 5000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.devstr) + " bound " + std::to_string(c.boundMs));
    ts::FakeClock clock(1773145800);
    ts::ScopedClock scoped(&clock);
    tst::SessionKernel kernel;
    MemoryLine<PelvarDriver> d;
    _devdef* dev = d.OneDevice(c.devstr);
    PelvarDriver::Plc(dev)->type = 30;
    std::string written;
    uint64_t lastWrite = 0;
    d.answer = [&](const std::string& w) {
      written += w;
      lastWrite = clock.MonotonicMs();
      return w;  // the computer echoes every byte, and sends no sheet
    };
    const uint64_t t0 = clock.MonotonicMs();
    {
      LineBound bound(d, c.boundMs);
      d.IzodrData(dev, 56, 0.0, 4);
    }
    if (written.empty()) continue;
    EXPECT_LT(lastWrite - t0, c.boundMs);
    EXPECT_EQ(written.back(), '\x10');  // each command went out whole
  }
}

}  // namespace
