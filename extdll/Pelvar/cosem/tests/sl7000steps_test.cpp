// The session steps of an SL7000 and of a type-125 meter with their real
// logical-name reads, on a scripted meter whose association is taken as
// made: start reads, the load-profile layout and periods with a kernel
// job, malformed answers.
#include <gtest/gtest.h>

#include <string>

#include "CosemFixture.h"

using namespace cosemtest;

namespace {

// Summer time from a Sunday in March at 2 o'clock to a Sunday in October at 3 o'clock.
const std::string kRules =
    Struct({U8(60), Array({Struct({Oct(B({0x7F, 3, 0x7F, 0, 2}))}), Struct({Oct(B({0x7F, 10, 0x7F, 0, 3}))})})});

TEST_F(CosemRead, Sl7000StartReads) {
  // These are the start reads in the order in which SessionStart must send them. No job is queued,
  // so they depend on the meter type alone.
  Get(Ln(0, 0, 96, 1, 255), 1, 2, Vis("12345678"))
      .Get(Ln(0, 0, 1, 0, 0), 8, 2, DateTime(2030, 1, 2, 3, 4, 5))
      .Get(Ln(0, 0, 131, 0, 6), 1, 2, kRules)
      .Get(Ln(0, 0, 97, 97, 1), 3, 0, Struct({Ln(0, 0, 97, 97, 1), B({4, 8, 0x00}), Null()}))
      .Get(Ln(0, 0, 97, 97, 2), 3, 0, Struct({Ln(0, 0, 97, 97, 2), B({4, 8, 0x01}), Null()}));
  Start();
  p->clockOffset = 0;
  EXPECT_EQ(d.SessionStart(dev, 1), 1) << Error();
  Collect();
  EXPECT_STREQ(p->serial, "SL7_12345678");
  EXPECT_EQ(p->clockKnown, 1u);
  EXPECT_EQ(p->zoneDiffers, 1);  // this computer keeps no summer time
  EXPECT_EQ(With("KEY=SERIAL").size(), 1u);
  // Eight bits in each of two registers, all unknown to the kernel, are published set or clear. In
  // 0x01 the set bit is the eighth, as bit strings count from the high bit; with the first bit as
  // alarm 7, that is 7 + 7 = 14.
  EXPECT_EQ(With("NAME=\"Alarms//").size(), 16u);
  // Bit 8 of register 2 is alarm 14.
  EXPECT_EQ(With("NEWOBJ=" + std::to_string(Mid(0, 14, 97, 97, 2)) + " ").size(), 1u);
  EXPECT_NE(With("NEWOBJ=" + std::to_string(Mid(0, 14, 97, 97, 2)) + " ")[0].find(" CUR=1 "), std::string::npos);
}

TEST_F(CosemRead, Sl7000StartEndsWithTheTextOfAMalformedAnswer) {
  // The serial is good and the clock answer is a text. The rules and alarms are not scripted, so
  // the start must stop at the clock and pass on its -10.
  Get(Ln(0, 0, 96, 1, 255), 1, 2, Vis("12345678")).Get(Ln(0, 0, 1, 0, 0), 8, 2, Vis("noon"));
  Start();
  EXPECT_EQ(d.SessionStart(dev, 1), -10);
  Collect();
  EXPECT_EQ(Error(), "[-10] date/time absent in answer");
}

TEST_F(CosemRead, Sl7000StoredValuesReadTheProfileLayoutThenTheJobs) {
  const std::string layout = B({1, 1, 2, 4}) + Ln(1, 0, 1, 29, 0) + ScalerUnit(0, 30) + DateTime(2030, 1, 1, 0, 0, 0) +
                             DateTime(2030, 2, 1, 0, 0, 0);
  Get(Ln(0, 0, 99, 128, 1), 7, 2, layout);
  // Refusals are written out by hand, because Get always answers with data. Here a refused object
  // means that the meter has no second profile; the step must go on to the periods and the job.
  Request(Ln(0, 0, 99, 129, 1), 7, 2);
  s.Send(In(type, I(vr, vs), kLLC + B({0xC4, 1, 0x81, 1, 4})));  // no second profile
  // Request moves only the send number on, so the receive number is moved by hand; it has three
  // bits and returns to 0 after 7.
  vr = (vr + 1) & 7;
  Get(Ln(0, 0, 136, 0, 1), 1, 2, Struct({U16(15), U8(0), U8(0)}));
  Request(Ln(0, 0, 136, 1, 1), 1, 2);
  s.Send(In(type, I(vr, vs), kLLC + B({0xC4, 1, 0x81, 1, 4})));
  vr = (vr + 1) & 7;
  Get(Ln(1, 0, 1, 8, 0), 3, 0, Struct({Ln(1, 0, 1, 8, 0), U32(77), ScalerUnit(0, 30)}));
  Start();
  char job[64];
  // The job must be queued before the step runs. It is read after the layout and periods, as the
  // script's order demands.
  snprintf(job, sizeof job, "JOB=%u,%u", NowSec(), Mid(1, 0, 1, 8, 0));
  ASSERT_EQ(d.DevString(dev, job), 1);
  EXPECT_EQ(d.StoredValues(dev, 1), 1) << Error();
  Collect();
  EXPECT_EQ(p->lpChannels[0], 1);
  // 15 minutes are 900 seconds. The second period is refused like the second layout, and neither
  // ends the step.
  EXPECT_EQ(p->lpPeriod[0], 900);
  EXPECT_EQ(With("NEWOBJ=" + std::to_string(Mid(1, 0, 1, 8, 0)) + " ").size(), 1u);
}

TEST_F(CosemRead, Type125StartReads) {
  type = 125;
  // The list names attribute 2 of the register, yet the driver reads the register whole, as
  // attribute 0, to get its unit too.
  const std::string list = Array({Struct({U16(3), Ln(1, 0, 1, 8, 0), I8(2), U16(0)})});
  Get(Ln(1, 0, 0, 0, 0), 1, 2, Vis("12345"))
      .Get(Ln(1, 0, 0, 9, 2), 1, 2, Oct(B({0x07, 0xEE, 1, 2, 3})))
      .Get(Ln(0, 0, 96, 2, 0), 1, 2, U16(12))
      .Get(Ln(0, 0, 21, 0, 0), 7, 3, list)
      .Get(Ln(1, 0, 1, 8, 0), 3, 0, Struct({Ln(1, 0, 1, 8, 0), U32(5), ScalerUnit(0, 30)}));
  Start("SERNUMB=ISK00012345 RESP=5000");
  EXPECT_EQ(d.SessionStart(dev, 1), 1) << Error();
  Collect();
  EXPECT_STREQ(p->serial, "ISK00012345");
  // The year comes from the first two bytes of the date, 0x07EE. The start does not ask for the
  // time of day.
  EXPECT_EQ(p->meterYear, 2030);
  EXPECT_EQ(p->paramCounter, 12u);
  EXPECT_EQ(With("NEWOBJ=" + std::to_string(Mid(1, 0, 1, 8, 0)) + " ").size(), 1u);
}

}  // namespace
