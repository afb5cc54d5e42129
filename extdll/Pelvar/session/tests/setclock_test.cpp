// The families' set-time commands byte for byte against a scripted meter on
// a pseudo-terminal, with the meter's answers: acknowledged, refused, silent.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "MeterClock.h"
#include "Pelvar.h"
#include "ScriptedMeter.h"
#include "SessionHarness.h"
#include "StandIn.h"
#include "TestDriver.h"
#include "tests/SlowLine.h"
#include "times.h"

namespace {

// The running sum of the ELVIN and readout-mode frames: the signed bytes
// after SOH through ETX, seven bits.
std::string SumCheck(const std::string& body) {
  int sum = 0;
  for (char c : body) sum += static_cast<signed char>(c);
  // A char may be signed or not by platform, so the cast fixes the arithmetic. The mask keeps the
  // low seven bits: for W2, STX, D00E(FBFF), ETX the bytes add up to 732 (0x2DC), which gives
  // 0x5C. SOH is not part of body; the scripts name it on their own.
  char b[8];
  snprintf(b, sizeof b, "0x%02X", sum & 0x7F);
  return b;
}

std::string Hex(const std::string& bytes) {
  return tk::ScriptedMeter::HexToken(bytes);
}

// Runs the real SetClock over a pseudo-terminal against a scripted meter, while the driver's reads
// are only recorded, so a test can compare both the bytes sent and the reads around them. The
// members are destroyed in reverse order: the meter goes before the pty it was started on, and the
// zone pin goes last.
class SetClock : public ::testing::Test {
 protected:
  // May be called several times in one test, each time with a fresh device entry and script. The
  // type is written straight into the device state once the entry is accepted. A failed ASSERT
  // here leaves only this method, not the test that called it.
  void Open(uint32_t type, const std::string& script, const char* devstr = "SERNUMB=S1 RESP=400") {
    dev = d.AddDevInfo(1, devstr);
    ASSERT_EQ(d.AddDevInfoEx(dev), 1);
    p = PelvarDriver::Plc(dev);
    p->type = type;
    kernel.LinkPty(pty);
    meter = std::make_unique<tk::ScriptedMeter>(script);
    meter->Start(pty.master(), [this] { pty.HangUp(); });
    ASSERT_EQ(tst::SessionKernel::Open(d, dev), 1);
    // Throws away what opening the port logged, so that Messages later returns only the text of
    // the clock command.
    tst::Drain(d);
  }
  // The looping tests also call this by hand to finish one round before the next Open, and the
  // framework calls it once more at the end, so it must bear being run twice. Waiting for the
  // meter is what proves that the whole script was played.
  void TearDown() override {
    if (meter) {
      EXPECT_TRUE(meter->Wait(5000)) << meter->report();
    }
    d.ClosePort();
  }
  std::string LastError() {
    char text[1024];
    d.GetLastError(text, sizeof text);
    return text;
  }
  // Takes everything out of the queue and keeps one type only: messages of other types are lost,
  // and a second call sees only newer ones.
  std::vector<std::string> Messages(uint32_t type) {
    std::vector<std::string> out;
    for (auto& [t, text] : tst::Drain(d))
      if (t == type) out.push_back(text);
    return out;
  }

  tst::TzPin tz{"Europe/Berlin"};
  tst::SessionKernel kernel;
  tk::Pty pty;
  StandInDriver d;
  _devdef* dev = nullptr;
  PelvarPlc* p = nullptr;
  std::unique_ptr<tk::ScriptedMeter> meter;
};

// Local times of the pinned zone.
uint32_t Sunday() { return MakeSec(2026, 3, 8, 10, 20, 30); }  // week 09 by %W, winter
// Weeks by %W begin on Monday, so this day and the Sunday six days later both lie in week 09.
uint32_t Monday() { return MakeSec(2026, 3, 2, 10, 20, 30); }  // week 09, winter
uint32_t Summer() { return MakeSec(2026, 7, 5, 10, 20, 30); }  // Sunday, week 26, summer time

// The correction goes out negated, as 16 bits with the low byte first: 5 becomes -5 = 0xFFFB,
// written FBFF, and -3 becomes 3 = 0x0003, written 0300. The frame ends in the running sum of
// SumCheck.
TEST_F(SetClock, ElvinSetsBackWithTwosComplement) {
  struct Case {
    int corr;
    const char* arg;
  } cases[] = {{5, "FBFF"}, {-3, "0300"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.corr);
    const std::string body = std::string("W2\x02" "D00E(") + c.arg + ")\x03";
    Open(1, "expect <SOH> " + Hex(body) + " " + SumCheck(body) + "\nsend <ACK>\n");
    // Set beforehand so that the check after the write shows the success clearing it: the time
    // known before no longer holds once the clock was moved.
    p->clockKnown = 1;
    EXPECT_EQ(d.SetClock(dev, c.corr, Sunday()), 1) << LastError();
    EXPECT_EQ(p->clockKnown, 0u);
    EXPECT_EQ(d.Calls(), std::vector<std::string>{"ReadData 53248 -1 0"});  // D000 read again
    const std::vector<std::string> trace = Messages(MSG_TRACE);
    EXPECT_NE(std::find(trace.begin(), trace.end(), std::string(">>>  <SOH>W2<STX>D00E(") + c.arg + ")\n"),
              trace.end());
    TearDown();
    // The call list is compared whole, so the next round must begin with an empty one.
    d.ClearCalls();
  }
}

// A refusal gives -16 and silence gives -8, each with its own text. The clock register is read
// again even after the refusal.
TEST_F(SetClock, ElvinSilentOrRefusing) {
  const std::string body = "W2\x02" "D00E(FBFF)\x03";
  Open(1, "expect <SOH> " + Hex(body) + " " + SumCheck(body) + "\nsend <NAK>\n");
  EXPECT_EQ(d.SetClock(dev, 5, Sunday()), -16);
  EXPECT_EQ(LastError(), "[-16] Not ACK to synchronization request");
  EXPECT_EQ(d.Calls(), std::vector<std::string>{"ReadData 53248 -1 0"});
  // The first script must have ended before its meter is replaced, or two meters would be on the
  // same terminal.
  ASSERT_TRUE(meter->Wait(5000)) << meter->report();
  meter = std::make_unique<tk::ScriptedMeter>("expect <SOH> " + Hex(body) + " " + SumCheck(body) + "\nsilence 600\n");
  meter->Start(pty.master());
  EXPECT_EQ(d.SetClock(dev, 5, Sunday()), -8);
  EXPECT_EQ(LastError(), "[-8] Not answer to synchronization request");
}

// The argument is 260308, 102030, 10, 7: date, time, the %W week plus one (09 becomes 10) and the
// weekday with Sunday as 7. The correction of 8 does not shift the time; the time passed in is
// what is sent.
TEST_F(SetClock, ZmbWeekAndSunday) {
  Open(4, "expect <SOH> \"W2\" <STX> \"C001(260308102030107)\" <ETX> bcc\nsend <ACK>\n");
  EXPECT_EQ(d.SetClock(dev, 8, Sunday()), 1) << LastError();
}

// Same layout as C001 with one more digit at the end, 1 in summer time and 0 in winter. Summer()
// gives 260705, 102030, 27, 7, 1, and Monday() gives 260302, 102030, 10, 1, 0.
TEST_F(SetClock, C003CarriesTheDaylightSavingDigit) {
  struct Case {
    uint32_t type;
    uint32_t T;
    const char* text;
  } cases[] = {{9, Summer(), "2607051020302771"}, {52, Monday(), "2603021020301010"},
               {42, Sunday(), "2603081020301070"}, {120, Summer(), "2607051020302771"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    Open(c.type, std::string("expect <SOH> \"W2\" <STX> \"C003(") + c.text + ")\" <ETX> bcc\nsend <ACK>\n");
    EXPECT_EQ(d.SetClock(dev, 8, c.T), 1) << LastError();
    TearDown();
  }
}

// One script holds both exchanges. The two requests are equal byte for byte because the time is an
// argument and not taken from the clock.
TEST_F(SetClock, ZmbNotAcknowledgedOrSilent) {
  Open(4, "expect <SOH> \"W2\" <STX> \"C001(260308102030107)\" <ETX> bcc\nsend <NAK>\n"
          "expect <SOH> \"W2\" <STX> \"C001(260308102030107)\" <ETX> bcc\nsilence 1000\n");
  EXPECT_EQ(d.SetClock(dev, 8, Sunday()), -16);
  EXPECT_EQ(LastError(), "[-16] Not ACK to synchronization request");
  EXPECT_EQ(d.SetClock(dev, 8, Sunday()), -8);
  EXPECT_EQ(LastError(), "[-8] Not answer to synchronization request");
}

// Here the weekday takes two digits (07 for Sunday) and no week is sent. The frame is a W1 command
// closed by the running sum.
TEST_F(SetClock, LzqmReadoutModeDT) {
  const std::string body = "W1\x02" "DT(26030810203007)\x03";
  Open(7, "expect <SOH> " + Hex(body) + " " + SumCheck(body) + "\nsend <ACK>\n");
  EXPECT_EQ(d.SetClock(dev, 8, Sunday()), 1) << LastError();
}

// Unlike ELVIN's two's complement, the register takes a sign and a magnitude: 5 gives 8005, with
// 80 marking a step back, and -5 gives 0005.
TEST_F(SetClock, ElsterCorrectionRegister) {
  struct Case {
    int corr;
    const char* arg;
  } cases[] = {{5, "8005"}, {-5, "0005"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.corr);
    Open(39, std::string("expect <SOH> \"W1\" <STX> \"862001(") + c.arg + ")\" <ETX> bcc\nsend <ACK>\n",
         "SERNUMB=S1 RESP=400 AUTOSYNCH=2");
    EXPECT_EQ(d.SetClock(dev, c.corr, Sunday()), 1) << LastError();
    EXPECT_EQ(d.Calls(), (std::vector<std::string>{"ReadData 862001 2 49", "ReadData 861001 7 49"}));
    EXPECT_EQ(Messages(MSG_INFO), std::vector<std::string>{std::string("*** send W1\x02" "862001(") + c.arg + ") - "});
    TearDown();
    d.ClearCalls();
  }
}

// Register 862001 is read in each attempt, whatever the write's outcome, while 861001 is read only
// after an acknowledgement, as the test above shows.
TEST_F(SetClock, ElsterNotAcknowledged) {
  Open(41, "expect <SOH> \"W1\" <STX> \"862001(8005)\" <ETX> bcc\nsend <NAK>\n"
           "expect <SOH> \"W1\" <STX> \"862001(8005)\" <ETX> bcc\nsilence 1000\n",
       "SERNUMB=S1 RESP=400 AUTOSYNCH=2");
  EXPECT_EQ(d.SetClock(dev, 5, Sunday()), -16);
  EXPECT_EQ(LastError(), "[-16] Not ACK to W1 command");
  EXPECT_EQ(d.SetClock(dev, 5, Sunday()), -8);
  EXPECT_EQ(LastError(), "[-8] Not answer to W1 command");
  EXPECT_EQ(d.Calls(), (std::vector<std::string>{"ReadData 862001 2 49", "ReadData 862001 2 49"}));
}

using pelvartest::EvenParity;

// The clock read before a Landis+Gyr clock write fails in all its tries,
// each answer broken off by a parity error: the rest of the last one (its
// check byte reads as NAK) is thrown away before the write, never taken for
// the write's acknowledgement. On the meter clock at 300 Bd, even parity.
TEST(SetClockLine, TheRestOfABrokenAnswerIsNoAcknowledgementOfTheClockWrite) {
  pelvartest::SlowLine d;
  _devdef* dev = d.OneDevice("SERNUMB=L1 RESP=500 REVERS=0");
  d.meterBaud = 300;
  d.parity = 'E';
  d.readMax = 4;  // the bytes come as on a slow line
  PelvarDriver::Plc(dev)->type = 9;
  int reads = 0, writes = 0;
  // The bytes written carry even parity in their top bit, so it is stripped before the command is
  // searched for. The replies go through Queue, and the empty return adds nothing to them.
  d.answer = [&](const std::string& written) {
    std::string plain;
    for (char ch : written) plain += static_cast<char>(ch & 0x7F);
    if (plain.find("R2\x02" "C003()") != std::string::npos) {
      // 0x34 has three one bits, so even parity would send it as 0xB4; sent bare, it breaks the
      // answer in its middle.
      ++reads;
      // '4' (0x34) without its parity bit, then the rest and 0x15.
      d.Queue(EvenParity("\x02(2") + "\x34" + EvenParity(")\x03\x15"), 20);
    } else if (plain.find("W2\x02" "C003(") != std::string::npos) {
      ++writes;
      d.Queue(EvenParity("\x06"), 20);
    }
    return std::string();
  };
  tk::MeterClock clock{[&d] { return d.Quiet(); }, [&d] { return d.Taken(); }, pelvartest::kUsPerByte300};
  // Declared after the clock it points to, so it is gone before that clock is.
  ts::ScopedClock useClock{&clock};
  EXPECT_LT(d.ReadData(dev, 0xC003, -1, 2), 0);
  EXPECT_EQ(reads, 3);
  // Had the left-over 0x15 been taken as the reply, this would return a refusal instead of 1.
  EXPECT_EQ(d.SetClock(dev, 0, NowSec()), 1);
  EXPECT_EQ(writes, 1);
}

}  // namespace
