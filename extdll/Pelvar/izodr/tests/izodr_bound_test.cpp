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

}  // namespace
