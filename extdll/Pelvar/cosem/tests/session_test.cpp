// Meter sessions on a pseudo-terminal from the association on: an SL7000
// (PROTMODE 10) and a type-125 meter that announced DLMS with "\2" in its
// identification, through the opener and the session steps with their
// logical-name reads; malformed answers end with their texts.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "CosemFixture.h"
#include "open/tests/AssociationFrames.h"

using namespace cosemtest;

namespace {

// Adds to the scripted meter what lies before the first read: the sign-on and association of a
// type-125 meter, and jobs as the kernel queues them. Frame numbers run on from the association
// into the reads, so it must be scripted before any Get.
class CosemSession : public CosemRead {
 public:
  // The IEC 62056-21 sign-on of an Iskra meter offering DLMS, then its
  // association.
  void Associate125() {
    type = 125;
    // The sign-on runs with even parity. In the identification, 5 is the baud-rate character and
    // \2 offers the binary protocol.
    s.Step("parity E").Expect("/?!\r\n").Step("send \"/ISK5\\\\2MT382\\r\\n\"");
    // The literal is split because a hex escape takes in all hex digits that follow; unsplit, 252
    // would become part of it. The line acknowledges with protocol 2, rate 5 and mode 2, after
    // which the parity goes off.
    s.Expect("\x06" "252\r\n").Step("parity N").Step("send 0x010203040506");
    // SNRM (0x93) and UA (0x73) open the link, then the association request and its answer go as
    // information frames, and an RR in each direction closes the exchange.
    s.Expect(Out(125, 0x93))
        .Send(In(125, 0x73, assocframes::kUa))
        .Expect(Out(125, 0x10, assocframes::kLlcOut + assocframes::kAarq125))
        .Send(In(125, 0x30, assocframes::kAare125))
        .Expect(Out(125, 0x31))
        .Send(In(125, 0x31));
    // The association used number 0 in both directions, so the first read starts with 1.
    vs = vr = 1;
  }
  // Queues an object for reading, due now. The fourth parameter is d5 because d would hide the
  // driver.
  void Job(int a, int b, int c, int d5, int e) {
    char job[64];
    snprintf(job, sizeof job, "JOB=%u,%u", NowSec(), Mid(a, b, c, d5, e));
    ASSERT_EQ(d.DevString(dev, job), 1);
  }
};

const std::string kRules =
    Struct({U8(60), Array({Struct({Oct(B({0x7F, 3, 0x7F, 0, 2}))}), Struct({Oct(B({0x7F, 10, 0x7F, 0, 3}))})})});
std::string Register(int c, uint32_t v) { return Struct({Ln(1, 0, c, 8, 0), U32(v), ScalerUnit(0, 30)}); }

TEST_F(CosemSession, Sl7000FromTheAssociationToTheRegisters) {
  Associate3();
  // The script is strict about order: serial, clock, summer-time rules and the two alarm registers
  // belong to SessionStart.
  Get(Ln(0, 0, 96, 1, 255), 1, 2, Vis("12345678"))
      .Get(Ln(0, 0, 1, 0, 0), 8, 2, DateTime(2030, 1, 2, 3, 4, 5))
      .Get(Ln(0, 0, 131, 0, 6), 1, 2, kRules)
      .Get(Ln(0, 0, 97, 97, 1), 3, 0, Struct({Ln(0, 0, 97, 97, 1), B({4, 8, 0x00}), Null()}))
      .Get(Ln(0, 0, 97, 97, 2), 3, 0, Struct({Ln(0, 0, 97, 97, 2), B({4, 8, 0x00}), Null()}));
  const std::string layout = B({1, 1, 2, 4}) + Ln(1, 0, 1, 29, 0) + ScalerUnit(0, 30) + DateTime(2030, 1, 1, 0, 0, 0) +
                             DateTime(2030, 2, 1, 0, 0, 0);
  // Layouts, periods and the first register belong to StoredValues, the second register to
  // CurrentValues. Layouts and periods are scripted once, so the last step must not ask for them
  // again.
  Get(Ln(0, 0, 99, 128, 1), 7, 2, layout)
      .Get(Ln(0, 0, 99, 129, 1), 7, 2, layout)
      .Get(Ln(0, 0, 136, 0, 1), 1, 2, Struct({U16(30), U8(0), U8(0)}))
      .Get(Ln(0, 0, 136, 1, 1), 1, 2, Struct({U16(60), U8(0), U8(0)}))
      .Get(Ln(1, 0, 1, 8, 0), 3, 0, Register(1, 11))
      .Get(Ln(1, 0, 2, 8, 0), 3, 0, Register(2, 22));
  Start("SERNUMB=SL7_12345678 PROTMODE=10 RESP=5000");
  p->clockOffset = 0;
  ASSERT_EQ(d.OpenDev(dev, '1'), 1) << Error();
  EXPECT_EQ(p->type, 3u);
  EXPECT_EQ(d.SessionStart(dev, 1), 1) << Error();
  // Each job is queued just before the step that has to run it, which ties each register read to
  // its step.
  Job(1, 0, 1, 8, 0);
  EXPECT_EQ(d.StoredValues(dev, 1), 1) << Error();
  Job(1, 0, 2, 8, 0);
  EXPECT_EQ(d.CurrentValues(dev, 1), 1) << Error();
  Collect();
  EXPECT_STREQ(p->serial, "SL7_12345678");
  EXPECT_EQ(p->clockKnown, 1u);
  // 30 and 60 minutes become 1800 and 3600 seconds.
  EXPECT_EQ(p->lpPeriod[0], 1800);
  EXPECT_EQ(p->lpPeriod[1], 3600);
  EXPECT_EQ(p->lpChannels[1], 1);
  EXPECT_EQ(With("NEWOBJ=" + std::to_string(Mid(1, 0, 1, 8, 0)) + " ").size(), 1u);
  EXPECT_EQ(With("NEWOBJ=" + std::to_string(Mid(1, 0, 2, 8, 0)) + " ").size(), 1u);
}

TEST_F(CosemSession, Type125AfterTheIdentificationsDlmsMark) {
  Associate125();
  // This start asks for serial, date, counter and the capture list, then for the register named in
  // the list. No job is queued: the list alone leads to the register.
  Get(Ln(1, 0, 0, 0, 0), 1, 2, Vis("12345"))
      .Get(Ln(1, 0, 0, 9, 2), 1, 2, Oct(B({0x07, 0xEE, 1, 2, 3})))
      .Get(Ln(0, 0, 96, 2, 0), 1, 2, U16(7))
      .Get(Ln(0, 0, 21, 0, 0), 7, 3, Array({Struct({U16(3), Ln(1, 0, 1, 8, 0), I8(2), U16(0)})}))
      .Get(Ln(1, 0, 1, 8, 0), 3, 0, Register(1, 5));
  Start("SERNUMB=ISK00012345 PROTMODE=0 TERM=17 CLIENT=3 RESP=5000");
  ASSERT_EQ(d.OpenDev(dev, '1'), 1) << Error();
  EXPECT_EQ(p->type, 125u);
  EXPECT_EQ(d.SessionStart(dev, 1), 1) << Error();
  Collect();
  EXPECT_STREQ(p->serial, "ISK00012345");
  EXPECT_EQ(p->paramCounter, 7u);
  EXPECT_EQ(With("NEWOBJ=" + std::to_string(Mid(1, 0, 1, 8, 0)) + " ").size(), 1u);
}

TEST_F(CosemSession, MalformedAnswersEndTheSessionWithTheirTexts) {
  // Each meter answers its serial with a wrong type: bytes for the SL7000, a number for the other.
  // The texts differ, which shows that each meter's own handler refused it.
  struct {
    bool iskra;
    std::string serial;
    const char* text;
  } cases[] = {
      {false, Oct("12345678"), "[-10] must be STRING"},
      {true, U32(12345), "[-10] m.b. STRING"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    s = Script();
    // Associate125 leaves the type at 125, so it goes back to 3 before each round.
    type = 3;
    c.iskra ? Associate125() : Associate3();
    // Nothing is scripted after the serial: a session that went on after the malformed answer
    // would meet a script without a reply.
    Get(c.iskra ? Ln(1, 0, 0, 0, 0) : Ln(0, 0, 96, 1, 255), 1, 2, c.serial);
    Start(c.iskra ? "SERNUMB=ISK00012345 PROTMODE=0 TERM=17 CLIENT=3 RESP=5000" : "SERNUMB=SL7_1 PROTMODE=10 RESP=5000");
    // The opener must still succeed, since the fault lies in the first read of SessionStart.
    ASSERT_EQ(d.OpenDev(dev, '1'), 1) << Error();
    EXPECT_EQ(d.SessionStart(dev, 1), -10);
    Collect();
    EXPECT_EQ(Error(), c.text);
    d.ClosePort();
  }
}

}  // namespace
