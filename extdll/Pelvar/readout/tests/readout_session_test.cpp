// Whole sign-ons of LZQM, EMS, GEM, EKT and Kamstrup meters against a
// scripted meter: identification, option select, the readout or the data
// group, and what the parsers publish from it.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "Checks.h"
#include "MemInd.h"
#include "MeterClock.h"
#include "MeterLine.h"
#include "NewObj.h"
#include "Pelvar.h"
#include "ScriptedMeter.h"
#include "SessionHarness.h"
#include "TestDriver.h"
#include "open/tests/OpenFixture.h"
#include "tests/FastClock.h"

namespace {

uint32_t Mid(uint32_t code, uint32_t index, int archive) { return Key2MemInd(code << 16 | index, archive); }

// On the meter clock: a wait passes only while the meter waits for the
// driver and every byte was taken, so a busy machine cannot make a slow
// answer a silence.
class ReadoutSession : public opentest::OpenTestOf<opentest::SettingsDriver> {
 protected:
  void Start(const std::string& devstr, const std::string& script) {
    OpenTestOf::Start(devstr, script);
    line.Follow(meter.get());
  }
  void TearDown() override {
    OpenTestOf::TearDown();
    line.Follow(nullptr);  // the meter goes before the driver
  }
  // Sign-ons the meter was asked for since the start.
  int SignOns() {
    int n = 0;
    for (const auto& [type, text] : seen) n += text.rfind("*** Ident string query", 0) == 0;
    return n;
  }
  // The values published since the last look.
  std::vector<tst::NewObj> Values() {
    std::vector<std::string> lines;
    for (auto& [type, text] : Messages())
      if (type == MSG_KERNEL) lines.push_back(text);
    return tst::NewObjs(lines);
  }

  tst::MeterLine line{d};
  tk::MeterClock clock{[this] { return line.Quiet(); }};
  tk::UseClock useClock{&clock};
};

const char kRequest[] = "parity E\nexpect \"/?!\\r\\n\"\n";
using opentest::Ident;
using opentest::Option;
// A readout block of the lines, closed by "!" and the check token.
std::string Block(const std::vector<std::string>& lines, const char* check) {
  std::string text;
  for (const std::string& l : lines) text += l + "\\r\\n";
  return "send <STX> \"" + text + "!\\r\\n\" <ETX> " + check + "\n";
}
std::string Field4(int v) {
  char t[12];
  snprintf(t, sizeof t, "%02d%02d%02d40", v % 100, v / 100 % 100, v / 10000 % 100);
  return t;
}

TEST_F(ReadoutSession, LzqmDailyKeysByTheFirstJob) {
  std::vector<std::string> lines = {"0(12345678&1)", "DT(061101122000)"};
  for (int k = 0; k < 17; ++k) {
    char head[8];
    snprintf(head, sizeof head, "D0%X(", k % 16);
    lines.push_back(head + Field4(k) + Field4(k) + Field4(k) + Field4(k) + ")");
  }
  Start("SERNUMB=E12345678 RESP=2000",
        std::string(kRequest) + Ident("/EMH5LZQM") + Option("15D") + Block(lines, "bcc-sum20"));
  // The first job's key gives the mode.
  ASSERT_EQ(p->jobs.Add(Mid(0xD, 33, 1), 1), 1);
  EXPECT_EQ(d.OpenDev(dev, '1'), 1) << LastError();
  EXPECT_EQ(p->type, 7u);
  EXPECT_STREQ(p->serial, "E12345678");
  std::vector<tst::NewObj> v;
  for (const auto& x : Values())
    if (x.mid != 500) v.push_back(x);
  ASSERT_EQ(v.size(), 68u);
  EXPECT_FALSE(v[0].archive);
  // Days back from the meter's clock (its DT line), not the computer's.
  EXPECT_EQ(v[64].time, tst::SessionKernel::ReduceSecond(MakeSec(2006, 11, 1, 12, 20, 0), 1, -16));
  EXPECT_TRUE(v[64].archive);
  EXPECT_TRUE(p->jobs.Snapshot(true).empty());
}

// The same readout coming in part: a first block, whose last line is
// whole or breaks off, then silence. The whole lines are filed, a broken
// one is not, the read is no success and the job of the daily keys stays
// due.
class LzqmInPart : public ReadoutSession {
 protected:
  void Run(bool broken) {
    std::string lines = "0(12345678&1)\\r\\nDT(061101122000)\\r\\nD00(" + Field4(0) + Field4(0) + Field4(0) +
                        Field4(0) + ")\\r\\n";
    if (broken) lines += "D01(" + Field4(1);
    Start("SERNUMB=E12345678 RESP=500", std::string(kRequest) + Ident("/EMH5LZQM") + Option("15D") +
                                            "send <STX> \"" + lines + "\" <EOT> bcc-sum20\nexpect <ACK>\n");
    ASSERT_EQ(p->jobs.Add(Mid(0xD, 33, 1), 1), 1);
    EXPECT_EQ(d.OpenDev(dev, '1'), -25);
    EXPECT_EQ(LastError(), "[-25] Данные достоверны, но приняты частично");
    std::vector<tst::NewObj> v;
    for (const auto& x : Values())
      if (x.mid != 500) v.push_back(x);
    EXPECT_EQ(v.size(), 4u);
    const auto due = p->jobs.Snapshot(true);
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].id, Mid(0xD, 33, 1));
  }
};

TEST_F(LzqmInPart, WholeLinesFiledAndTheJobStays) { Run(false); }
TEST_F(LzqmInPart, ABrokenLineIsNotFiled) { Run(true); }

// An LZQJ-XC readout for job 95 (mode 7) that comes in part, and that
// FLAGS 0x10000 lets pass so that the session goes on, serves no job as a
// whole: job 95 stays due, and it is not asked again in the step.
TEST_F(ReadoutSession, LzqjxcReadoutInPartLeavesJob95Due) {
  std::string lines = "0.0.0(12345678)\\r\\n0.9.1(12:19:50)\\r\\n0.9.2(06-11-01)\\r\\n";  // whole lines, more than 100 bytes, and no end
  for (int i = 0; i < 3; ++i) lines += "1.8." + std::to_string(i) + "(00012345.678*kWh)\\r\\n";
  const std::string readout = Ident("/EMH5\\\\@01LZQJ") + Option("057") + "send <STX> \"" + lines + "\"\n";
  Start("SERNUMB=EMH12345678 RESP=500 FLAGS=65536",
        std::string(kRequest) + readout + "expect \"/?!\\r\\n\"\n" + readout);
  p->kernelJobs = 1;
  ASSERT_EQ(p->jobs.Add(95, NowSec()), 1);
  p->type = 42;
  p->optionSelect[2] = '1';
  EXPECT_EQ(d.StoredValues(dev, 1), 1) << LastError();
  EXPECT_EQ(p->type, 42u);
  const auto due = p->jobs.Snapshot(true);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].id, 95u);
  EXPECT_TRUE(Logged("*** Незавершено, iQue=1"));
  for (const auto& x : Values()) EXPECT_NE(x.mid, 95u);
}

// A session whose opening read the readout whole serves its current-values
// step from it when that step asks the same readout (an EMS: its registers'
// readout, mode 0); a readout that came in part, or one of another mode
// (an LZQM opened in mode C, whose registers are mode 8), is read again.
class ReadoutSteps : public ReadoutSession {
 protected:
  void Run(const char* devstr, const std::string& script, int signOns) {
    Start(devstr, script);
    ASSERT_EQ(d.OpenDev(dev, '1'), 1) << LastError();
    EXPECT_EQ(d.CurrentValues(dev, 1), 1) << LastError();
    Messages();
    EXPECT_EQ(SignOns(), signOns);
    EXPECT_TRUE(p->jobs.Snapshot(true).empty());
  }
  const std::string ems = Ident("/EMH5EMS") + Option("150");
  const std::string emsBlock = Block({"0.0.0(42)", "1.8.1(7.5)"}, "bcc");
  const std::string lzqmBlock = Block({"0(12345678&1)", "DT(061101122000)"}, "bcc-sum20");
};

TEST_F(ReadoutSteps, AWholeReadoutOfTheSameModeIsReadOnce) {
  Run("SERNUMB=EMS000042 RESP=2000", std::string(kRequest) + ems + emsBlock, 1);
  std::vector<std::string> lines;
  for (const auto& [type, text] : seen)
    if (type == MSG_KERNEL) lines.push_back(text);
  const auto v = tst::NewObjs(lines);
  EXPECT_EQ(std::count_if(v.begin(), v.end(), [](const tst::NewObj& x) { return x.mid == Mid(8, 0, 0); }), 1);
}

// Whole lines, more than 100 bytes, and no end: FLAGS 0x10000 lets the
// opening go on.
TEST_F(ReadoutSteps, AReadoutInPartIsReadAgain) {
  std::string lines = "0.0.0(42)\\r\\n0.9.1(12:19:50)\\r\\n0.9.2(06-11-01)\\r\\n";
  for (int i = 1; i <= 3; ++i) lines += "1.8." + std::to_string(i) + "(00012345.678*kWh)\\r\\n";
  Run("SERNUMB=EMS000042 RESP=2000 FLAGS=65536",
      std::string(kRequest) + ems + "send <STX> \"" + lines + "\"\n" + kRequest + ems + emsBlock, 2);
}

TEST_F(ReadoutSteps, AReadoutOfAnotherModeIsRead) {
  const std::string lzqm = Ident("/EMH5LZQM");
  Run("SERNUMB=E12345678 RESP=2000",
      std::string(kRequest) + lzqm + Option("15C") + lzqmBlock + kRequest + lzqm + Option("158") + lzqmBlock, 2);
}

TEST_F(ReadoutSession, LzqmProfileOfUnknownPeriodFails) {
  std::string day(97 * 8, '0');
  Start("SERNUMB=E12345678 RESP=2000",
        std::string(kRequest) + Ident("/EMH5LZQM") + Option("152") +
            Block({"0(12345678&1)", "DT(061101122000)", "P00(" + day + ")", "P01(" + day + ")"}, "bcc-sum20"));
  ASSERT_EQ(p->jobs.Add(Mid(2, 0, 1), 1), 1);
  EXPECT_EQ(d.OpenDev(dev, '1'), -4);
  EXPECT_EQ(LastError(), "[-4] Невозможно определить период ГН (14.845361 минут)");
}

TEST_F(ReadoutSession, EmsBillingValueAndClockLine) {
  Start("SERNUMB=EMS000042 RESP=2000",
        std::string(kRequest) + Ident("/EMH5EMS") + Option("150") +
            Block({"0.0.0(42)", "2.8.3*2(7.5)", "0.9.1(12:19:50)"}, "bcc"));
  EXPECT_EQ(d.OpenDev(dev, '1'), 1) << LastError();
  EXPECT_EQ(p->type, 12u);
  const auto v = Values();
  ASSERT_EQ(v.size(), 1u);  // the clock line alone sets no clock
  EXPECT_EQ(v[0].mid, Mid(7, 12, 1));
  EXPECT_EQ(v[0].time, tst::SessionKernel::ReduceSecond(NowSec(), 2, -2));
}

TEST_F(ReadoutSession, EktSerialAndEnergyRequests) {
  Start("SERNUMB=EKT0042 RESP=2000",
        std::string(kRequest) + Ident("/EKT5CE303") + Option("051") +
            "expect <SOH> \"R1\" <STX> \"SNUMB()\" <ETX> bcc-sum\n"
            "send <STX> \"SNUMB(0042)\\r\\n\" <ETX> bcc-sum\n"
            "expect <SOH> \"R1\" <STX> \"ET0PI()\" <ETX> bcc-sum\n"
            "send <STX> \"ET0PI(1.5)\\r\\nET0PI(1.0)\\r\\nET0PI(0.5)\\r\\n\" <ETX> bcc-sum\n");
  EXPECT_EQ(d.OpenDev(dev, '1'), 1) << LastError();
  EXPECT_EQ(p->type, 119u);
  EXPECT_EQ(d.ReadEKT(dev, 0, "SNUMB", nullptr), 1) << LastError();
  EXPECT_STREQ(p->serial, "EKT0042");
  EXPECT_EQ(d.ReadEKT(dev, 10110, nullptr, nullptr), 1) << LastError();
  const auto v = Values();
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[2].mid, 10112u);
  EXPECT_EQ(v[2].name, "Активная энергия нарастающим итогом, отпуск, тариф2");
}

TEST_F(ReadoutSession, KamstrupReadoutAndItsCheck) {
  Start("SERNUMB=KAM12345678 RESP=2000",
        std::string(kRequest) + Ident("/KAM5MC601") + Block({"0.0(12345678)", "6.8*1(123.4*MWh)"}, "bcc-sum20"));
  EXPECT_EQ(d.OpenDev(dev, '1'), 1) << LastError();
  EXPECT_EQ(p->type, 36u);
  const auto v = Values();
  ASSERT_EQ(v.size(), 1u);
  EXPECT_DOUBLE_EQ(v[0].value, 123.4);
  EXPECT_EQ(v[0].unit, "MWh");
}

TEST_F(ReadoutSession, KamstrupReadoutWithAWrongCheckParsesNothing) {
  Start("SERNUMB=KAM12345678 RESP=1000",
        std::string(kRequest) + Ident("/KAM5MC601") + Block({"0.0(12345678)", "6.8(1)"}, "0x00"));
  EXPECT_LT(d.OpenDev(dev, '1'), 0);
  EXPECT_TRUE(Values().empty());
}

TEST_F(ReadoutSession, KamstrupDataGroupAt300ThenAt1200Baud) {
  // The request goes out in 7E1 (even parity in bit 7); the port gives the
  // records as 7-bit characters.
  Start("SERNUMB=KAM12345678 PROTMODE=40 RESP=2000",
        "parity E\nexpect \"/#2\"\nparity N\nsend \"12345678    " + std::string(72, ' ') + "\\r\"\n");
  EXPECT_EQ(d.OpenDev(dev, '2'), 1) << LastError();
  EXPECT_EQ(p->type, 36u);
  const std::vector<std::string> tail(d.settings.end() - std::min<size_t>(3, d.settings.size()), d.settings.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"SPEED=300", "FRAME=7E1", "SPEED=1200"}));
  EXPECT_EQ(Values().size(), 6u);
}

TEST_F(ReadoutSession, KamstrupOfAnotherSerial) {
  Start("SERNUMB=KAM12345678 PROTMODE=40 RESP=2000",
        "parity E\nexpect \"/#2\"\nparity N\nsend \"87654321    " + std::string(72, ' ') + "\\r\"\n");
  EXPECT_EQ(d.OpenDev(dev, '2'), -2);
  EXPECT_TRUE(Values().empty());
  EXPECT_TRUE(Logged("NEWDEV=KAM87654321"));
}

}  // namespace
