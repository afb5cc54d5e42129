// Line switches and the end of a meter session against a scripted meter.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Checks.h"
#include "Clock.h"
#include "Pelvar.h"
#include "ScriptedMeter.h"
#include "LinkFixture.h"
#include "SessionHarness.h"
#include "TestDriver.h"
#include "tests/FastClock.h"

namespace {

const char kEsc[] = "0x2440404024242440";

// The script line that expects the escape and then `rest`.
std::string Escaped(const char* rest) {
  std::string line = "expect ";
  line += kEsc;
  line += rest;
  return line;
}

class PelvarSwitch : public PelvarLinkTest {
 protected:
  void Open(const char* devstr, uint32_t type, const std::string& script) {
    Link(devstr, type);
    StartMeter(script);
    ASSERT_EQ(tst::SessionKernel::Open(d, dev), 1);
    tst::Drain(d);
  }
  void TearDown() override { Finish(8000); }
  bool Logged(const std::string& part) {
    for (auto& [type, text] : tst::Drain(d))
      if (text.find(part) != std::string::npos) return true;
    return false;
  }

};

TEST_F(PelvarSwitch, Mx16ListBackToBack) {
  std::string script = Escaped(" 0x0312\nsend \"@\" 0x0302\n");
  script += Escaped(" 0x0300\nsend \"@\" 0x0300\n");
  Open("SERNUMB=S1", 4, script);
  EXPECT_EQ(d.RunMX16List(dev, "@4!3,1,2@5!3"), 1);
  EXPECT_TRUE(Logged("MX16 CLOSE /a3 - O.K."));
}

// A list is read whole before its first command goes out: one that breaks
// the form anywhere sends nothing and names the item.
TEST_F(PelvarSwitch, Mx16ListThatBreaksTheFormSendsNothing) {
  Open("SERNUMB=S1", 4, "silence 300\n");
  struct Case {
    const char* list;
    const char* said;
  } cases[] = {
      {"@5!3 @5!3", "Error in MX16=..@5!3 @5!3, Must be @cmd!nx,par"},
      {"@5x3", "Error in MX16=..@5x3, Must be @cmd!mx,par"},
      {"@4!3,1x", "Error in MX16=..@4!3,1x, Must be @cmd!nx,par"},
      {"@5!3@4!3,,2", "Error in MX16=..@4!3,,2, Must be @cmd!nx,par"},
      {"@5!3@4!O", "Error in MX16=..@4!O, Must be @cmd!nx,par"},
      {"@5!123456", "Error in MX16=..@5!123456, Must be @cmd!nx,par"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(d.RunMX16List(dev, c.list), 0) << c.list;
    EXPECT_TRUE(Logged(c.said)) << c.list;
  }
}

TEST_F(PelvarSwitch, Mx16WrongAnswerIsLoggedInHex) {
  Open("SERNUMB=S1", 4, Escaped(" 0x0312\nsend \"@\" 0x0301\n"));
  EXPECT_EQ(d.MX16Command(dev, 4, 3, 1, 2), 0);
  EXPECT_TRUE(Logged("MX16 CONNECT /a3 /x1 /n2 - answer was 40 03 01"));
  EXPECT_EQ(d.MX16Command(dev, 9, 3, 0, 0), -14);
  EXPECT_TRUE(Logged("Unknown MX16 command (9) - error (-14)"));
}

// A short answer shows the bytes that came (the wait runs on a fast clock).
TEST_F(PelvarSwitch, Mx16ShortAnswerIsLoggedInHex) {
  FastClock fast{10};
  ts::ScopedClock useFast{&fast};
  Open("SERNUMB=S1", 4, Escaped(" 0x0300\nsend \"@\" 0x03\n"));
  EXPECT_EQ(d.MX16Command(dev, 5, 3, 0, 0), 0);
  EXPECT_TRUE(Logged("MX16 CLOSE /a3 - answer was 40 03 \n"));
}

TEST_F(PelvarSwitch, Pik16Frame) {
  // The block check covers STX through ETX.
  char check[8];
  snprintf(check, sizeof check, "0x%02X", tk::Bcc("\x02" "01C0203\x03"));
  Open("SERNUMB=S1", 20, std::string("expect \"####\" <STX> \"01C0203\" <ETX> ") + check + "\nsend \"OK\\r\\n\"\n");
  EXPECT_EQ(d.PIK16Command('C', 1, 2, 3), 1);
}

TEST_F(PelvarSwitch, Pik16TriesThreeTimes) {
  char check[8];
  snprintf(check, sizeof check, "0x%02X", tk::Bcc("\x02" "01C0203\x03"));
  const std::string frame = std::string("expect \"####\" <STX> \"01C0203\" <ETX> ") + check + "\n";
  Open("SERNUMB=S1", 20, frame + frame + frame);
  // A silent switch: three waits of 6 s for the answer with 3 s between
  // them pass at once while the meter waits for the next try.
  const uint32_t t0 = ts::TickCount();
  EXPECT_EQ(d.PIK16Command('C', 1, 2, 3), 0);
  EXPECT_GE(ts::TickCount() - t0, 3 * 6000u + 2 * 3000u);
  EXPECT_LT(ts::TickCount() - t0, 3 * 6000u + 2 * 3000u + 2000u);  // real time on top
}

TEST_F(PelvarSwitch, CloseDevByType) {
  // Type 4: the break; type 10: DISC; type 3 and a port gone: nothing.
  Open("SERNUMB=S1", 4,
       "expect <SOH> \"B0\" <ETX> bcc\n"
       "expect 0x7E | 0xA008220303 0x53 crc-x25 0x7E\n"
       "silence 300\n");
  // The pauses after the session's end run on a stopped clock.
  ts::FakeClock clock;
  ts::ScopedClock use(&clock);
  EXPECT_EQ(d.CloseDev(dev), 0);
  p->type = 10;
  EXPECT_EQ(d.CloseDev(dev), 0);
  p->type = 3;
  EXPECT_EQ(d.CloseDev(dev), 0);
  EXPECT_EQ(p->sessionOpen, 0);
  d.answers = 2;
  d.answerSum = 300;
  d.shortest = 100;
  d.longest = 200;
  p->type = 4;
  d.portState = PORT_CLOSED;
  EXPECT_EQ(d.CloseDev(dev), 0);
  d.portState = PORT_CONNECTED;
  p->type = 3;
  EXPECT_EQ(d.CloseDev(dev), 0);
  EXPECT_TRUE(Logged("Время ответа, ms: min=100 avg=150 max=200"));
}

TEST_F(PelvarSwitch, CloseDevRunsTheStopList) {
  Open("SERNUMB=S1 MX16STOP=@5!3", 3, Escaped(" 0x0300\nsend \"@\" 0x0300\n"));
  EXPECT_EQ(p->mx16, 1);
  EXPECT_EQ(d.CloseDev(dev), 0);
}

}  // namespace
