// The stored-values step of an OE-22 corrector marks a job done only when
// its read served it: a job whose read failed stays due for the next
// session, one the corrector has no operation for is dropped.
#include <gtest/gtest.h>

#include <string>

#include "MeterClock.h"
#include "session/Steps.h"
#include "tests/SlowLine.h"

namespace {

TEST(OE22StepJobs, AJobWhoseReadFailedStaysDue) {
  struct Case {
    const char* name;
    uint32_t job;
    bool due;
  };
  for (const Case& c : {Case{"SilentCorrector", 1000, true}, Case{"NoSuchOperation", 2000, false}}) {
    SCOPED_TRACE(c.name);
    pelvartest::SlowLine d;
    _devdef* dev = d.OneDevice("SERNUMB=OE1 RESP=1000");
    PelvarPlc* p = PelvarDriver::Plc(dev);
    p->type = 31;
    ASSERT_EQ(p->jobs.Add(c.job, 1), 1);  // time 1: a current value
    d.answer = [&](const std::string&) {
      d.Messages();
      return std::string();
    };
    tk::MeterClock clock{[&d] { return d.Quiet(); }, [&d] { return d.Taken(); }, pelvartest::kUsPerByte9600};
    ts::ScopedClock useClock{&clock};
    EXPECT_LT(steps::StoredOther(&d, dev, 1), 0);
    QueEntry first{};
    EXPECT_EQ(p->jobs.First(&first), c.due);
    if (c.due) EXPECT_EQ(first.id, c.job);
  }
}

}  // namespace
