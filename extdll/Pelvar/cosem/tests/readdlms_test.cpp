// Logical-name reads of a scripted SL7000 (and of a type-125 meter): the
// GET request, the handling by logical name, the publishing of registers
// and alarms, the retries. Frames, their checks and the A-XDR answers are
// built here from the standards.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CosemFixture.h"

using namespace cosemtest;

namespace {

// ---- identification, clock, firmware

TEST_F(CosemRead, SerialIsCheckedAndReportedEvenWhenItIsAnotherMeter) {
  // Both rounds get the same answer, 12345678, and only the configured serial differs. The driver
  // must put SL7_ in front of what it read and compare that with SERNUMB: equal gives 1, different
  // gives -2.
  for (const char* configured : {"SL7_12345678", "SL7_87654321"}) {
    SCOPED_TRACE(configured);
    // Get moves the script's frame numbers on, so each round sets them back to 0 and takes an
    // empty script; numbers left from the round before would not fit the newly started driver.
    vs = vr = 0;
    s = Script();
    Get(Ln(0, 0, 96, 1, 255), 1, 2, Vis("12345678"));
    Start((std::string("RESP=5000 SERNUMB=") + configured).c_str());
    const bool same = configured == std::string("SL7_12345678");
    // A refused serial is not asked for again.
    EXPECT_EQ(d.ReadDlms(dev, O(0, 0, 96, 1, 255, 255).data(), 1, 2), same ? 1 : -2);
    Collect();
    EXPECT_EQ(With("KEY=SERIAL").size(), 1u);
    EXPECT_EQ(With("KEY=SERIAL  ID=1 VAL=12345678 TYPE=S").size(), 1u);
    // The serial line goes out in both rounds, but NEWDEV only on a mismatch, and it names the
    // meter that answered, not the configured one.
    EXPECT_EQ(With("NEWDEV=SL7_12345678").size(), same ? 0u : 1u);
    if (same) {
      EXPECT_STREQ(p->serial, "SL7_12345678");
    }
    d.ClosePort();
  }
}

// The offset is meter time minus computer time. 2030 begins at 1893456000 UTC; one day later is
// 1893542400, which is 03:00 at UTC+3, and 4 min 5 s more give 1893542645. The 5 s of tolerance
// cover the time the test itself takes.
TEST_F(CosemRead, ClockSetsTheOffsetAndTheReading) {
  const std::string dt = DateTime(2030, 1, 2, 3, 4, 5);
  Get(Ln(0, 0, 1, 0, 0), 8, 2, dt);
  Start();
  // Cleared first, so that the value checked below can only come from this read.
  p->clockOffset = 0;
  EXPECT_EQ(d.ReadDlms(dev, 0, 0, 1, 0, 0, 255, 8, 2), 1);
  Collect();
  // The first two bytes of dt are the octet-string tag and its length; the raw 12-byte date-time
  // after them must be kept unchanged.
  EXPECT_EQ(memcmp(p->meterClock, dt.data() + 2, 12), 0);
  EXPECT_EQ(p->clockKnown, 1u);
  // 2030-01-02 03:04:05 at UTC+3.
  EXPECT_NEAR(double(p->clockOffset), 1893542645.0 - NowSec(), 5);
  // A deviation of -32768 (0x8000) is the standard's "not specified", so the time counts as local
  // time and no zone shift is applied from the answer.
  EXPECT_TRUE(Logged("Meter time 02.01.2030 03:04:05.0 deviation=-32768 status=0x00"));
}

// Attribute 0 asks for all attributes at once, so the answer is a structure in which the time must
// be found. Two small integers hold no date-time, and the read ends with -10.
TEST_F(CosemRead, ClockOfAttributeZeroMustBeTheSecondOfNine) {
  Get(Ln(0, 0, 1, 0, 0), 8, 0, Struct({U8(1), U8(2)}));
  Start();
  EXPECT_EQ(d.ReadDlms(dev, O(0, 0, 1, 0, 0, 255).data(), 8, 0), -10);
  Collect();
  EXPECT_NE(Error().find("date/time absent in answer"), std::string::npos);
}

TEST_F(CosemRead, FirmwareVersionLine) {
  // The same object may answer with two numbers, joined as 2.5, or with a text. The quote inside
  // the text V"7 becomes an apostrophe, since a bare one would end the quoted VAL early.
  Get(Ln(0, 0, 142, 1, 1), 1, 2, Struct({U8(2), U8(5)})).Get(Ln(0, 0, 142, 1, 1), 1, 2, Vis("V\"7"));
  Start();
  EXPECT_EQ(d.ReadDlms(dev, O(0, 0, 142, 1, 1, 255).data(), 1, 2), 1);
  EXPECT_EQ(d.ReadDlms(dev, O(0, 0, 142, 1, 1, 255).data(), 1, 2), 1);
  Collect();
  EXPECT_EQ(With("KEY=VERS"), (std::vector<std::string>{"KEY=VERS SN=SL7_12345678 ID=1 VAL=\"2.5\" TYPE=S",
                                                         "KEY=VERS SN=SL7_12345678 ID=1 VAL=\"V'7\" TYPE=S"}));
}

// ---- registers

TEST_F(CosemRead, RegisterWithScalerAndUnitAtTheDevicesNowOrItsCaptureTime) {
  // The three items stand without a structure header, so that each answer below can put its own in
  // front: tag 2 and a count of 3, or 5 when a status and a capture time follow. The value is
  // 123456 * 10^-1 = 12345.6, and unit 30 is Wh.
  const std::string reg = Ln(1, 0, 1, 8, 0) + U32(123456) + ScalerUnit(-1, 30);
  const std::string capture = DateTime(2030, 1, 2, 3, 0, 0);
  Get(Ln(1, 0, 1, 8, 0), 3, 0, B({2, 3}) + reg)
      .Get(Ln(1, 0, 1, 8, 0), 3, 0, B({2, 5}) + reg + U8(0) + capture)
      .Get(Ln(1, 0, 1, 8, 0), 3, 0, B({2, 5}) + reg + U8(0) + Null());
  Start();
  // The three reads take the scripted answers in order: no capture time, a real one, and a null
  // one, which must fall back to the device's now like the first.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(d.ReadDlms(dev, 1, 0, 1, 8, 0, 255, 3, 0), 1);
  Collect();
  const std::vector<std::string> lines = With("NEWOBJ=" + std::to_string(Mid(1, 0, 1, 8, 0)) + " ");
  ASSERT_EQ(lines.size(), 3u);
  for (const std::string& l : lines) {
    EXPECT_NE(l.find("UNIT=\"Wh\""), std::string::npos) << l;
    EXPECT_NE(l.find("=12345.6 "), std::string::npos) << l;
    EXPECT_NE(l.find("Мгновенные данные//1-0:1.8.0"), std::string::npos) << l;
  }
  // The device's now, but never after the computer's: the device runs
  // 100 s ahead. A capture time is the device's own stamp, kept as it is.
  const long now = NowSec();
  EXPECT_NEAR(TM(lines[0]), now, 3);
  EXPECT_LE(TM(lines[0]), now);
  EXPECT_EQ(TM(lines[1]), 1893542400);  // 2030-01-02 03:00 at UTC+3
  EXPECT_NEAR(TM(lines[2]), now, 3);
  EXPECT_LE(TM(lines[2]), now);
}

TEST_F(CosemRead, RegisterOfAnotherFormIsRefusedAndNothingPublished) {
  // Each case breaks one rule of the register's form, and n is the hint expected at the end of the
  // error text, so a check that fires too early or too late shows as a wrong number. In turn: no
  // structure, a name of three bytes, a name that is no byte string, a value that is a text, a
  // scaler_unit that is no structure, one with a single item, four items, and a capture time of
  // five bytes.
  struct {
    std::string data;
    int n;
  } cases[] = {
      {U32(1), 1},
      {Struct({Oct("abc"), U32(1), ScalerUnit(0, 30)}), 5},
      {Struct({U8(1), U32(1), ScalerUnit(0, 30)}), 4},
      {Struct({Ln(1, 0, 1, 8, 0), Vis("1"), ScalerUnit(0, 30)}), 6},
      {Struct({Ln(1, 0, 1, 8, 0), U32(1), U8(0)}), 7},
      {Struct({Ln(1, 0, 1, 8, 0), U32(1), Struct({I8(0)})}), 8},
      {Struct({Ln(1, 0, 1, 8, 0), U32(1), ScalerUnit(0, 30), U8(0), U8(0)}), 2},
      {Struct({Ln(1, 0, 1, 8, 0), U32(1), ScalerUnit(0, 30), U8(0), Oct("short")}), 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    vs = vr = 0;
    s = Script();
    Get(Ln(1, 0, 1, 8, 0), 3, 0, c.data);
    Start();
    EXPECT_EQ(d.ReadDlms(dev, 1, 0, 1, 8, 0, 255, 3, 0), -10);
    Collect();
    EXPECT_EQ(Error(), "[-10] PrintTag(): must be STRUCT(BYTES[6],value,scaler_unit) hint " + std::to_string(c.n));
    // The form must be checked as a whole before anything is sent: in several cases the name and
    // value are good and only a later item is wrong.
    EXPECT_TRUE(With("NEWOBJ").empty());
    d.ClosePort();
  }
}

TEST_F(CosemRead, NullNamePublishesTheRequestedObjectWithoutValue) {
  // With the name null, the answer does not say which object it is, so the id in NEWOBJ must be
  // built from the arguments of the read. The null value and unit are no error here, and the read
  // still returns 1.
  Get(Ln(1, 0, 32, 7, 0), 3, 0, Struct({Null(), Null(), Null()}));
  Start();
  EXPECT_EQ(d.ReadDlms(dev, 1, 0, 32, 7, 0, 255, 3, 0), 1);
  Collect();
  const auto lines = With("NEWOBJ=" + std::to_string(Mid(1, 0, 32, 7, 0)) + " ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("ATTR=17"), std::string::npos) << lines[0];
}

TEST_F(CosemRead, RegisterArraysByGroup) {
  // One structure of two registers: 10 with scaler 3 gives 10000 Wh, and 20 with scaler 0 gives 20
  // Varh. The same data goes to different groups, so that only the requested name decides under
  // which heading the registers are published.
  const std::string regs = Struct({Struct({Ln(1, 0, 1, 8, 1), U32(10), ScalerUnit(3, 30)}),
                                   Struct({Ln(1, 0, 1, 8, 2), U32(20), ScalerUnit(0, 32)})});
  Get(Ln(255, 255, 98, 133, 2), 7, 2, Array({regs}))
      .Get(Ln(1, 1, 98, 135, 1), 7, 2, Array({regs}))
      .Get(Ln(1, 1, 98, 128, 1), 7, 2, Array({Null()}))
      .Get(Ln(0, 0, 98, 133, 5), 7, 2, Array({regs, regs}));
  Start();
  EXPECT_EQ(d.ReadDlms(dev, 255, 255, 98, 133, 2, 255, 7, 2), 1);
  EXPECT_EQ(d.ReadDlms(dev, 1, 1, 98, 135, 1, 255, 7, 2), 1);
  EXPECT_EQ(d.ReadDlms(dev, 1, 1, 98, 128, 1, 255, 7, 2), 1);
  // An array with only a null is not a failure: the read returns 1 but leaves this text. It is
  // checked here, before the next read fails with an error of its own.
  EXPECT_NE(Error().find("пустой массив"), std::string::npos);
  // Two structures in the array are one too many. The counts below also prove that nothing was
  // published from them: the value 10000 appears twice, once for each of the two good reads, where
  // this answer would add two more.
  EXPECT_EQ(d.ReadDlms(dev, 0, 0, 98, 133, 5, 255, 7, 2), -10);
  Collect();
  EXPECT_EQ(With("Регистры суммарной энергии//1-0:1.8.1").size(), 1u);
  EXPECT_EQ(With("=10000 ").size(), 2u);
  EXPECT_EQ(With("UNIT=\"Varh\"").size(), 2u);
  EXPECT_EQ(With("Предельные значения//1-0:1.8.2").size(), 1u);
  // The limits object itself is announced to the kernel.
  const auto announced = With("NEWOBJ=" + std::to_string(Mid(1, 1, 98, 135, 1)) + " ");
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_NE(announced[0].find("NAME=\"Предельные значения//ЧТЕНИЕ 1-1:98.135.1"), std::string::npos);
  EXPECT_NE(announced[0].find(" PERIOD=0 ARC=1.0 TM="), std::string::npos);
  // The announcement carries the time of the read, as the answer has no time of its own.
  EXPECT_NEAR(TM(announced[0]), NowSec(), 3);
}

// ---- alarms

TEST_F(CosemRead, AlarmRegisterPublishesABitPerAlarmUpTo41) {
  // Bits 1000 0000 of register 2 are alarms 7 to 14; the first is set.
  Get(Ln(0, 0, 97, 97, 2), 3, 0, Struct({Ln(0, 0, 97, 97, 2), B({4, 8, 0x80}), Null()}))
      .Get(Ln(0, 0, 97, 97, 2), 3, 0, Struct({Ln(0, 0, 97, 97, 2), B({4, 40, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), Null()}));
  Start();
  // The alarm texts begin with the meter's serial. No serial read runs in this test, so it is put
  // in by hand.
  snprintf(p->serial, sizeof p->serial, "SL7_12345678");
  // Alarms 7 and 8 are made known as objects 55 and 56. Known objects are reported with ALARM and
  // OID lines, unknown ones as NEWOBJ with a name, and the counts below depend on that split.
  ASSERT_EQ(d.AddVarInfo(1, Mid(0, 7, 97, 97, 2), 0, 'A', 55), 1);
  ASSERT_EQ(d.AddVarInfo(1, Mid(0, 8, 97, 97, 2), 0, 'A', 56), 1);
  // B of an alarm register is asked as 0.
  EXPECT_EQ(d.ReadDlms(dev, 0, 3, 97, 97, 2, 255, 3, 0), 1);
  // The messages of the first read are taken out before the second read and put back in front of
  // the later ones, so that the counts cover both reads.
  const auto first = tst::Drain(d);
  EXPECT_EQ(d.ReadDlms(dev, 0, 0, 97, 97, 2, 255, 3, 0), 1);
  Collect();
  msgs.insert(msgs.begin(), first.begin(), first.end());
  EXPECT_EQ(With("ALARM=55 LEV=1 TXT=\"SL7_12345678: АКТИВНОСТЬ_WATCHDOG\"").size(), 2u);  // set in both reads
  // The clear state is the line without TXT, which is why this count and the next one are
  // separate.
  EXPECT_EQ(Count("ALARM=56 LEV=1"), 1u);  // clear in the first read
  EXPECT_EQ(With("ALARM=56 LEV=1 TXT=").size(), 1u);  // set in the second
  EXPECT_EQ(With("ARC=1 OID=55 ").size(), 2u);
  EXPECT_EQ(With("ARC=0 OID=56 ").size(), 1u);
  // Alarms 9 to 14, then 9 to 41 as new objects; none beyond 41.
  EXPECT_EQ(With("NAME=\"Alarms//").size(), 6u + 33u);
  // Reading 1 stops at alarm 14, and 40 bits from alarm 7 would reach 46. Cut at 41 that leaves 35
  // alarms, less the two known ones 33, so this name can come from the second read alone.
  EXPECT_EQ(With("NAME=\"Alarms//ПРЕВЫШЕНИЕ_НАГРУЗКИ\"").size(), 1u);
  EXPECT_EQ(With("NEWOBJ=" + std::to_string(Mid(0, 41, 97, 97, 2)) + " ").size(), 1u);
  EXPECT_TRUE(With("NEWOBJ=" + std::to_string(Mid(0, 42, 97, 97, 2)) + " ").empty());
}

// ---- retries

TEST_F(CosemRead, RRIsAskedAgainThreeTimesWithTheSendNumberBack) {
  // Four rounds are the first request and its three repeats. Control byte 0x10 is an information
  // frame with N(S) 0 and N(R) 0 in each of them, so the send number is taken back before every
  // repeat.
  for (int i = 0; i < 4; ++i) {
    s.Expect(Out(3, 0x10, B({0xE6, 0xE6, 0, 0xC0, 1, 0x81, 0, 1, 0, 0, 96, 1, 255, 255, 2, 0})));
    // 0x31 is RR with N(R) 1 and the final bit: the meter confirms frame 0 but sends no data, and
    // its turn is over.
    s.Send(In(3, 0x31));
  }
  Start();
  EXPECT_EQ(d.ReadDlms(dev, 0, 0, 96, 1, 255, 255, 1, 2), -8);
  Collect();
  EXPECT_NE(Error().find("похоже счётчик не принял запрос"), std::string::npos);
  // After giving up, the counter stands as after one frame sent, not four.
  EXPECT_EQ(p->VS, 1);
}

// The meter answers the request (N(S) 0) with RR N(R) 0: it still waits
// for frame 0, so the request goes again as frame 0 (IEC 62056-46).
TEST_F(CosemRead, AfterAnRRTheRequestGoesAgainWithItsOwnSendNumber) {
  Request(Ln(0, 0, 96, 1, 255), 1, 2);
  s.Send(In(3, 0x11));  // RR, N(R) 0, final
  // Request has already moved the script's send number to 1. Setting it back makes Get expect the
  // very same frame again, with N(S) 0.
  vs = 0;
  Get(Ln(0, 0, 96, 1, 255), 1, 2, Vis("12345678"));
  Start();
  EXPECT_EQ(d.ReadDlms(dev, 0, 0, 96, 1, 255, 255, 1, 2), 1) << Error();
  Collect();
  // Both transmissions count as one frame, so the next request would go out with N(S) 1.
  EXPECT_EQ(p->VS, 1);
}

TEST_F(CosemRead, TimeOutIsNotAskedAgain) {
  Request(Ln(0, 0, 96, 1, 255), 1, 2);
  // The meter stays silent. 0x11 is a poll (RR, N(R) 0) with which the driver asks for the missing
  // answer, twice, before it returns -8. The script holds no second GET: repeating is for a meter
  // that answers without data, not for a silent one.
  s.Expect(Out(3, 0x11)).Expect(Out(3, 0x11));
  Start("SERNUMB=SL7_12345678 RESP=5000");
  EXPECT_EQ(d.ReadDlms(dev, 0, 0, 96, 1, 255, 255, 1, 2), -8);
  Collect();
}

TEST_F(CosemRead, RefusedObjectIsNotAskedAgain) {
  Request(Ln(1, 0, 1, 8, 0), 3, 0);
  // 0xC4 1 is a GET response, 0x81 repeats the invoke id of the request, 1 says that an access
  // result follows instead of data, and 4 is "object undefined". A repeat could not change that,
  // so the script holds one request and the result is -18.
  s.Send(In(3, I(0, 1), kLLC + B({0xC4, 1, 0x81, 1, 4})));
  Start();
  EXPECT_EQ(d.ReadDlms(dev, 1, 0, 1, 8, 0, 255, 3, 0), -18);
  Collect();
}

TEST_F(CosemRead, UndecodableAnswerIsLoggedAndNotAskedAgain) {
  // A structure of three items whose first, tag 6, needs four bytes of value but has one. The
  // frame itself is sound and only its content ends too soon, so the result is -19, not a link
  // error.
  Get(Ln(1, 0, 1, 8, 0), 3, 0, B({2, 3, 6, 0}));
  Start();
  EXPECT_EQ(d.ReadDlms(dev, 1, 0, 1, 8, 0, 255, 3, 0), -19);
  Collect();
  EXPECT_EQ(Error(), "[-19] The unexpected end of DLMS data frame");
  EXPECT_TRUE(Logged("[-19] The unexpected end of DLMS data frame\n"));
}

// ---- the jobs of an object read

TEST_F(CosemRead, AReadObjectsJobIsDoneUnlessTheHandlingBroke) {
  // The first answer is a valid counter, the second a number where billing sets must stand. Both
  // objects have a job queued, so the result of the handling alone decides which job is left.
  Get(Ln(0, 0, 96, 2, 0), 1, 2, U32(42)).Get(Ln(0, 1, 98, 1, 0), 7, 2, U32(1));
  Start();
  d.QueAdd(dev, Mid(0, 0, 96, 2, 0), 1);
  d.QueAdd(dev, Mid(0, 1, 98, 1, 0), 1);
  EXPECT_EQ(d.ReadDlms(dev, 0, 0, 96, 2, 0, 255, 1, 2), 1);
  EXPECT_EQ(p->paramCounter, 42u);
  EXPECT_EQ(d.ReadDlms(dev, 0, 1, 98, 1, 0, 255, 7, 2), -10);
  Collect();
  // -1 means that no such job is queued. The job of the object whose handling failed with -10 must
  // still be found, so that it is not lost.
  EXPECT_EQ(d.QueFindMID(dev, Mid(0, 0, 96, 2, 0), true), -1);
  EXPECT_GE(d.QueFindMID(dev, Mid(0, 1, 98, 1, 0), true), 0);
}

// ---- capture lists

TEST_F(CosemRead, ACaptureListNamingItselfIsFollowedOnce) {
  type = 125;
  // The first entry names the list's own object, the second a register. Followed without a guard,
  // the first would lead back to the same list for ever.
  const std::string list = Array({Struct({U16(7), Ln(0, 0, 21, 0, 0), I8(3), U16(0)}),
                                  Struct({U16(3), Ln(1, 0, 1, 8, 0), I8(2), U16(0)})});
  // The read of attribute 3 makes the driver read each listed object whole, as attribute 0. The
  // list's own object comes first and returns the same list, which is not followed again; then the
  // register is read, once.
  Get(Ln(0, 0, 21, 0, 0), 7, 3, list)
      .Get(Ln(0, 0, 21, 0, 0), 7, 0, list)
      .Get(Ln(1, 0, 1, 8, 0), 3, 0, Struct({Ln(1, 0, 1, 8, 0), U32(5), ScalerUnit(0, 30)}));
  Start();
  EXPECT_EQ(d.ReadDlms(dev, 0, 0, 21, 0, 0, 255, 7, 3), 1);
  Collect();
  EXPECT_EQ(With("NEWOBJ=" + std::to_string(Mid(1, 0, 1, 8, 0)) + " ").size(), 1u);
}

// ---- load-profile layout and periods

TEST_F(CosemRead, ProfileLayoutAndPeriods) {
  // Builds an array of one structure with a name and a scaler_unit for each of n channels, then
  // two times: 2 * n + 2 items, so 6 for two channels and 22 for ten. Channel c, counted from 0,
  // gets the name 1-0:(1+c).29.0, scaler -c and unit 30 + c, so that a mixed-up channel shows.
  auto layout = [](int n) {
    std::string s = B({1, 1, 2, 2 * n + 2});
    for (int c = 0; c < n; ++c) s += Ln(1, 0, 1 + c, 29, 0) + ScalerUnit(-c, 30 + c);
    return s + DateTime(2030, 1, 1, 0, 0, 0) + DateTime(2030, 2, 1, 0, 0, 0);
  };
  Get(Ln(0, 0, 99, 128, 1), 7, 2, layout(2))
      .Get(Ln(0, 0, 99, 129, 1), 7, 2, layout(10))
      .Get(Ln(0, 0, 136, 0, 1), 1, 2, Struct({U16(30), U8(0), U8(0)}))
      .Get(Ln(0, 0, 136, 1, 1), 1, 2, Struct({U16(3), U8(0), U8(0)}))
      .Get(Ln(0, 0, 136, 1, 1), 1, 2, U16(3));
  Start();
  // A value that the refused ten-channel layout would have to overwrite, set to show that it does
  // not.
  p->lpChannels[1] = 5;
  EXPECT_EQ(d.ReadDlms(dev, 0, 0, 99, 128, 1, 255, 7, 2), 1);
  EXPECT_EQ(d.ReadDlms(dev, 0, 0, 99, 129, 1, 255, 7, 2), -10);
  EXPECT_EQ(Error(), "[-10] must be ARRAY[1].STRUCTURE[2*nchan+2]");
  EXPECT_EQ(d.ReadDlms(dev, 0, 0, 136, 0, 1, 255, 1, 2), 1);
  EXPECT_EQ(d.ReadDlms(dev, 0, 0, 136, 1, 1, 255, 1, 2), 1);
  // The same period as a bare number is refused, although as the first item of a structure it was
  // taken just before.
  EXPECT_EQ(d.ReadDlms(dev, 0, 0, 136, 1, 1, 255, 1, 2), -10);
  Collect();
  EXPECT_EQ(p->lpChannels[0], 2);
  EXPECT_EQ(p->lpChannels[1], 5);  // the refused layout changes nothing
  EXPECT_EQ(memcmp(p->lpChannel[0][1].ln, "\x01\x00\x02\x1D\x00\xFF", 6), 0);
  EXPECT_EQ(p->lpChannel[0][1].scaler, -1);
  EXPECT_EQ(p->lpChannel[0][1].unit, 31);
  EXPECT_EQ(p->lpChannel[0][2].unit, 0xFF);
  // The meter gives the periods in minutes and the driver keeps seconds: 30 * 60 = 1800 and 3 * 60
  // = 180.
  EXPECT_EQ(p->lpPeriod[0], 1800);
  EXPECT_EQ(p->lpPeriod[1], 180);
  EXPECT_TRUE(Logged("Канал 2 - 1-0:2.29.0"));
  EXPECT_TRUE(Logged("Период ГН = 1800 секунд"));
  EXPECT_TRUE(Logged("Период ГН2 = 180 секунд"));
}

// ---- daylight-saving rules

TEST_F(CosemRead, DaylightSavingRulesComparedWithThisComputers) {
  // As the log lines below show, the bytes after the first are month, date, weekday and hour:
  // March, 127, Sunday, 2 o'clock, and October, 127, Sunday, 3 o'clock.
  const std::string rules = Struct({U8(60), Array({Struct({Oct(B({0x7F, 3, 0x7F, 0, 2}))}),
                                                   Struct({Oct(B({0x7F, 10, 0x7F, 0, 3}))})})});
  struct {
    const char* zone;
    int differs;
  } cases[] = {{"CET-1CEST,M3.5.0/2,M10.5.0/3", 0}, {"MSK-3", 1}};
  // The first zone changes on the last Sundays of March at 2 and of October at 3, just like the
  // meter; the second has no summer time. A difference is no error: the read returns 1 in both
  // rounds, and only the flag and the warning change.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zone);
    // The zone is set before the driver starts and reads the rules, since the comparison uses the
    // zone of this computer.
    tk::TzPin zone(c.zone);
    vs = vr = 0;
    s = Script();
    Get(Ln(0, 0, 131, 0, 6), 1, 2, rules);
    Start();
    EXPECT_EQ(d.ReadDlms(dev, 0, 0, 131, 0, 6, 255, 1, 2), 1);
    Collect();
    EXPECT_EQ(p->zoneDiffers, c.differs);
    EXPECT_EQ(p->meterZone.DaylightDate.wMonth, 3);
    EXPECT_EQ(p->meterZone.StandardDate.wHour, 3);
    EXPECT_TRUE(Logged("На летнее: Год=0 Месяц=Мрт Дата=127 День=Вск Час=2"));
    EXPECT_TRUE(Logged("На зимнее: Год=0 Месяц=Окт Дата=127 День=Вск Час=3"));
    EXPECT_EQ(Logged("ВНИМАНИЕ! Различие настроек часового пояса"), c.differs == 1);
    d.ClosePort();
  }
}

// ---- billing sets

std::string BillingSet(int stampByte, int elements, const std::string& demands = "") {
  std::string stamp = stampByte == 0xFF ? Oct(std::string(12, '\xFF')) : DateTime(2030, 3, 1, 0, 0, 0);
  std::string s = B({2, elements}) + Struct({Ln(0, 1, 98, 1, 0), U8(1), U8(2), U8(3), stamp});
  s += Array({Struct({Struct({Ln(1, 0, 1, 8, 0), U32(700), ScalerUnit(0, 30)})})});
  s += Array({Null()});
  // Header, total registers and a null array are three elements. Demands, when given, add two: a
  // name and its array.
  int n = 3;
  if (!demands.empty()) {
    s += demands;
    n += 2;
  }
  // Pairs of a name and an empty array fill up to element 51: 24 pairs without demands, 23 with
  // them. The register after them has index 51, and null arrays make up the rest, seven for a set
  // of 59 elements.
  for (; n < 51; n += 2) s += Ln(1, 0, 1, 6, 0) + Array({});
  s += Struct({Ln(1, 0, 2, 8, 0), U32(9), ScalerUnit(0, 30)});
  for (++n; n < elements; ++n) s += Array({Null()});
  return s;
}

TEST_F(CosemRead, BillingSetsSkipEmptySetsAndPublishAtTheSetsTime) {
  // The empty set has 59 elements and the filled one 60, so both accepted sizes are covered. The
  // empty set holds the same registers, so the counts of 1 below prove that it was skipped.
  Get(Ln(0, 1, 98, 1, 0), 7, 2, B({1, 2}) + BillingSet(0xFF, 59) + BillingSet(0x07, 60));
  Start();
  p->FLAGS &= ~1u;
  p->billingPeriod = 2;  // monthly
  EXPECT_EQ(d.ReadDlms(dev, 0, 1, 98, 1, 0, 255, 7, 2), 1);
  Collect();
  // 2030-03-01 is 59 days after 1893456000, so 1898553600 UTC, less three hours. The marker stands
  // 28 days earlier, at 2030-02-01: 1896123600.
  const long t = 1898542800;  // 2030-03-01 00:00 at UTC+3
  EXPECT_TRUE(Logged("Набор данных №1 пустой!"));
  EXPECT_TRUE(Logged("Набор данных №2 : "));
  // The set's marker at the start of the month before.
  const auto marker = With("NEWOBJ=" + std::to_string(Mid(0, 1, 98, 1, 0)) + " ");
  ASSERT_EQ(marker.size(), 1u);
  EXPECT_NE(marker[0].find(" PERIOD=2 "), std::string::npos) << marker[0];
  EXPECT_NE(marker[0].find(" ARC=1 TM=1896123600"), std::string::npos) << marker[0];
  const auto total = With("Регистры суммарной энергии//1-0:1.8.0");
  ASSERT_EQ(total.size(), 1u);
  EXPECT_EQ(TM(total[0]), t);
  const auto extra = With("Billing Data//1-0:2.8.0");
  ASSERT_EQ(extra.size(), 1u);
  EXPECT_EQ(TM(extra[0]), t);
}

TEST_F(CosemRead, BillingSetsOfAnotherFormEndTheHandling) {
  // A set of 58 elements is one short of the smallest accepted form, and the plain number is no
  // array at all. Both must end with the same text.
  for (const std::string& sets : {B({1, 1}) + BillingSet(0x07, 58), U32(1)}) {
    vs = vr = 0;
    s = Script();
    Get(Ln(0, 1, 98, 1, 0), 7, 2, sets);
    Start();
    d.QueAdd(dev, Mid(0, 1, 98, 1, 0), 1);
    EXPECT_EQ(d.ReadDlms(dev, 0, 1, 98, 1, 0, 255, 7, 2), -10);
    Collect();
    EXPECT_EQ(Error(), "[-10] Unknown EOBData structure");
    // The short set has valid registers near its start, so its size must be checked before
    // anything is published. The job stays queued.
    EXPECT_TRUE(With("NEWOBJ").empty());
    EXPECT_GE(d.QueFindMID(dev, Mid(0, 1, 98, 1, 0), true), 0);
    d.ClosePort();
  }
}

TEST_F(CosemRead, MaxDemandsOfABillingSetReadThroughTheirCaptureObjects) {
  // One demand: 500 W, reached on 2030-02-10 at 12:00. That is 09:00 UTC, or 1896944400, and the
  // demand is published at this time, not at the set's stamp.
  const std::string demands = Ln(1, 0, 1, 6, 0) + Array({Struct({U32(500), ScalerUnit(0, 27),
                                                                 DateTime(2030, 2, 10, 12, 0, 0)})});
  // The items of a demand have no names of their own. This list, read from attribute 3 of the
  // demand's object, tells what they are: attribute 2 is the value, 3 the scaler and unit, 5 the
  // capture time, in the order of the items above.
  const std::string captured = Array({Struct({U16(3), Ln(1, 0, 1, 6, 0), I8(2), U16(0)}),
                                      Struct({U16(3), Ln(1, 0, 1, 6, 0), I8(3), U16(0)}),
                                      Struct({U16(3), Ln(1, 0, 1, 6, 0), I8(5), U16(0)})});
  // The second profile has nothing: the pass ends there.
  Get(Ln(0, 1, 98, 1, 0), 7, 2, B({1, 1}) + BillingSet(0x07, 59, demands))
      .Get(Ln(1, 0, 1, 6, 0), 7, 3, captured)
      .Get(Ln(1, 0, 1, 6, 0), 7, 3, Array({}));
  Start();
  EXPECT_EQ(d.ReadDlms(dev, 0, 1, 98, 1, 0, 255, 7, 2), 1);
  Collect();
  const auto demand = With("Demand registers//1-0:1.6.0");
  ASSERT_EQ(demand.size(), 1u);
  EXPECT_NE(demand[0].find("UNIT=\"W\""), std::string::npos) << demand[0];
  EXPECT_EQ(TM(demand[0]), 1896944400);  // its capture time
  EXPECT_TRUE(Logged("---end---"));
  // The pass keeps its values here while it waits for the capture lists; afterwards nothing may
  // stay behind, even though the pass ended early.
  EXPECT_EQ(p->mdValues, nullptr);
}

// ---- voltage-quality logs

TEST_F(CosemRead, VoltageQualityLogsCompleteTheLogbookRecordsOfAScan) {
  // One log entry: a structure of six items with a duration in seconds and a voltage in tenths,
  // then the record number that ties it to the logbook.
  auto entry = [](int number, uint32_t seconds, uint32_t tenthsOfVolt) {
    return Struct({Struct({U8(0), U8(0), U32(seconds), ScalerUnit(0, 7), U32(tenthsOfVolt), ScalerUnit(-1, 35)}),
                   U16(number), Null()});
  };
  // Entry 5 matches a record and is complete, entry 9 has no record and must be passed over, and
  // entry 6 has a record but only one inner item.
  const std::string log = Array({entry(5, 3725, 1875), entry(9, 1, 1), Struct({Struct({U8(0)}), U16(6), Null()})});
  Get(Ln(1, 0, 99, 10, 2), 7, 2, log).Get(Ln(1, 0, 99, 10, 2), 7, 2, log).Get(Ln(1, 0, 99, 10, 3), 7, 2,
                                                                               Array({U8(1)}));
  Start();
  // Outside a scan the form alone is looked at.
  EXPECT_EQ(d.ReadDlms(dev, 1, 0, 99, 10, 2, 255, 7, 2), 1);
  std::vector<PelvarPlc::LogBookRecord> records(2);
  records[0].number = 5;
  records[1].number = 6;
  // The driver writes into the test's own vector while this pointer is set, finding each record by
  // its number: 5 gets 3725 s and 1875 * 10^-1 = 187.5 V.
  p->logBook = &records;
  EXPECT_EQ(d.ReadDlms(dev, 1, 0, 99, 10, 2, 255, 7, 2), 1);
  EXPECT_EQ(d.ReadDlms(dev, 1, 0, 99, 10, 3, 255, 7, 2), -10);
  // The vector ends with this test, so the driver must not keep a pointer to it.
  p->logBook = nullptr;
  Collect();
  EXPECT_EQ(Error(), "[-10] m.b. ARRAY[10].STRUCT[3]{...}");
  EXPECT_EQ(records[0].duration, 3725u);
  EXPECT_DOUBLE_EQ(records[0].magnitude, 187.5);
  EXPECT_EQ(records[1].duration, 0u);  // its entry is too short
}

// ---- type 125

TEST_F(CosemRead, Type125SerialDateAndTime) {
  type = 125;
  // Serials are brought to eight characters behind ISK: 12345 is filled with zeros to ISK00012345,
  // while 1234567890 is cut to 34567890, which is another meter and gives -2.
  Get(Ln(1, 0, 0, 0, 0), 1, 2, Vis("12345"))
      .Get(Ln(1, 0, 0, 0, 0), 1, 2, Vis("1234567890"))
      .Get(Ln(1, 0, 0, 9, 2), 1, 2, Oct(B({0x07, 0xEE, 1, 2, 3})))
      .Get(Ln(1, 0, 0, 9, 1), 1, 2, Oct(B({3, 4, 5, 0})))
      .Get(Ln(1, 0, 0, 9, 1), 1, 2, U8(1));
  Start("SERNUMB=ISK00012345 RESP=5000");
  p->clockOffset = 0;
  EXPECT_EQ(d.ReadDlms(dev, 1, 0, 0, 0, 0, 255, 1, 2), 1);
  EXPECT_STREQ(p->serial, "ISK00012345");
  // Longer serials keep their last eight characters.
  EXPECT_EQ(d.ReadDlms(dev, 1, 0, 0, 0, 0, 255, 1, 2), -2);
  // This meter gives date and time as two objects. The date comes first (0x07EE is 2030, then
  // month 1 and day 2), because the time, 3:04:05, gives a clock offset only together with it.
  EXPECT_EQ(d.ReadDlms(dev, 1, 0, 0, 9, 2, 255, 1, 2), 1);
  EXPECT_EQ(d.ReadDlms(dev, 1, 0, 0, 9, 1, 255, 1, 2), 1);
  // A number in place of the time bytes is refused, and the checks below show that the clock found
  // before remains.
  EXPECT_EQ(d.ReadDlms(dev, 1, 0, 0, 9, 1, 255, 1, 2), -10);
  Collect();
  EXPECT_EQ(Error(), "[-10] m.b. BYTES HH MM SS St");
  EXPECT_TRUE(Logged("Дата: 02/01/2030"));
  EXPECT_EQ(With("NEWDEV=ISK34567890 ").size(), 1u);
  EXPECT_EQ(p->clockKnown, 1u);
  EXPECT_NEAR(double(p->clockOffset), 1893542645.0 - NowSec(), 5);  // 2030-01-02 03:04:05 at UTC+3
}

TEST_F(CosemRead, Type125ObjectsDoNothingForAnSL7000) {
  // The fixture's meter is an SL7000 here, so the answer is read and accepted with 1, but the
  // serial stays empty and nothing goes to the kernel. The meter type, not only the name, decides
  // the handling.
  Get(Ln(1, 0, 0, 0, 0), 1, 2, Vis("12345"));
  Start();
  EXPECT_EQ(d.ReadDlms(dev, 1, 0, 0, 0, 0, 255, 1, 2), 1);
  Collect();
  EXPECT_STREQ(p->serial, "");
  EXPECT_TRUE(Lines(MSG_KERNEL).empty());
}

}  // namespace
