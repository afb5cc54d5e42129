// One IEC 1142 table read against a scripted meter: the request frame, the
// retries, the answer codes, the series one call expands into and the
// exceptions that pass through.
#include <gtest/gtest.h>

#include <string>

#include "Checks.h"
#include "Iec1142Fixture.h"
#include "link/tests/LinkFixture.h"
#include "link/Link.h"

namespace {

using namespace iec;

class Iec1142Exchange : public PelvarLinkTest {
 protected:
  void Open(uint32_t type, const std::string& script, const char* more = "") {
    const std::string devstr = std::string("SERNUMB=EMP12345678 DEVNUM=12345678 PROTMODE=20 RESP=300 REVERS=0 ") + more;
    Link(devstr.c_str(), type);
    meter = std::make_unique<tk::ScriptedMeter>(script);
    meter->Start(pty.master(), [this] { pty.HangUp(); });
    ASSERT_EQ(tst::SessionKernel::Open(d, dev), 1);
    tst::Drain(d);
  }
  void TearDown() override {
    d.stop = 0;
    Finish(5000);
  }
  std::string LastError() {
    char text[1024];
    d.GetLastError(text, sizeof text);
    return text;
  }
  // Messages of a type since the last look.
  std::vector<std::string> Messages(uint32_t type) {
    std::vector<std::string> out;
    for (auto& [t, text] : tst::Drain(d))
      if (t == type) out.push_back(text);
    return out;
  }
};

TEST(Iec1142Frames, TestkitCheckMatchesTheProtocolExamples) {
  EXPECT_EQ(tk::CrcArc(std::string("\x0E\x78\x56\x34\x12\x00\x00\x00\x01\x80\x0C\x00", 12)), 0x2869);
  EXPECT_EQ(tk::CrcArc(std::string("\x0D\x78\x56\x34\x12\x00\x00\x00\x01\x01\x00", 11)), 0x780F);
}

TEST_F(Iec1142Exchange, EpqsRequestCarriesTheSecondIndex) {
  Open(11, "expect 0x0E7856341200000001800C006928\n" + Ans(2, "\x01\x02"));
  EXPECT_EQ(d.IEC1142Data(dev, 0x80, 0x0C, 0), 1) << LastError();
  const auto log = Messages(2);
  EXPECT_NE(std::find(log.begin(), log.end(), "ЗАПРОС [tab=0x80,idx0=12,idx1=0] Параметры EPQS\n"), log.end());
}

TEST_F(Iec1142Exchange, EmpRequestHasNoSecondIndex) {
  Open(8, "expect 0x0D78563412000000010100 0x0F78\n" + Ans(2, std::string(29, '\0')));
  EXPECT_EQ(d.IEC1142Data(dev, 1, 0, -1), 1) << LastError();
  const auto all = tst::Drain(d);
  bool traced = false, ok = false;
  for (auto& [type, text] : all) {
    traced |= type == MSG_TRACE && text.rfind("<-- 28 78 56 34 12 00 00 00 02 00 ", 0) == 0;
    ok |= type == 2 && text == "OK 29 bytes\n";
  }
  EXPECT_TRUE(traced);
  EXPECT_TRUE(ok);
}

TEST_F(Iec1142Exchange, BadChecksAreRetriedUpToTryconn) {
  const std::string bad = Req(1, 0) + BadAns(2, std::string(29, '\0'));
  struct Case {
    const char* tryconn;
    std::string script;
    int result;
    const char* error;
  } cases[] = {
      {"TRYCONN=3", bad + bad + Req(1, 0) + Ans(2, std::string(29, '\0')), 1, nullptr},
      {"TRYCONN=2", bad + bad + "silence 300\n", -7, "[-7] Device not answer"},
      // A length byte too small for any frame counts as a corrupt frame.
      {"TRYCONN=1", Req(1, 0) + "send 0x05 0x01020304\nsilence 300\n", -7, "[-7] Device not answer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tryconn);
    Open(8, c.script, c.tryconn);
    EXPECT_EQ(d.IEC1142Data(dev, 1, 0, -1), c.result);
    if (c.error) {
      EXPECT_EQ(LastError(), c.error);
    }
    Finish(5000);
    meter.reset();
  }
}

TEST_F(Iec1142Exchange, SilenceAndShortFrames) {
  struct Case {
    const char* name;
    std::string script;
  } cases[] = {
      {"Silence", Req(9, 0) + Req(9, 0)},
      {"ShortFrame", Req(9, 0) + "send 0x14785634120000000200\n" + Req(9, 0) + "send 0x1478\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Open(8, c.script + "silence 400\n", "TRYCONN=2");
    EXPECT_EQ(d.IEC1142Data(dev, 9, 0, -1), -8);
    EXPECT_EQ(LastError(), "[-8] Device not answer");
    EXPECT_TRUE(Published(d).empty());
    Finish(5000);
    meter.reset();
  }
}

TEST_F(Iec1142Exchange, AnswerCodesAreNotRetried) {
  struct Case {
    int code;
    const char* error;
  } cases[] = {
      {0x0A, "[-18] Код ответа 0x0A, данные отсутствуют?"},
      {0x05, "[-18] Answer have error code 05"},
  };
  for (const Case& c : cases) {
    Open(8, Req(8, 0) + Ans(c.code) + "silence 400\n");
    EXPECT_EQ(d.IEC1142Data(dev, 8, 0, -1), -18);
    EXPECT_EQ(LastError(), c.error);
    EXPECT_TRUE(Published(d).empty());
    Finish(5000);
    meter.reset();
  }
}

TEST_F(Iec1142Exchange, EmsDailyProfileBlocksAndAbsentTable) {
  std::string script;
  for (int b = 0; b < 12; b++) script += Req(3, 0, b) + (b == 2 ? Ans(0x0A) : Ans(2, Le16(1)));
  Open(12, script + "silence 400\n", "SERNUMB=EMS12345678");
  p->profilePeriod = 900;
  p->pulseConst = 1;
  EXPECT_EQ(d.IEC1142Data(dev, 3, 0, -1), 1) << LastError();
  EXPECT_EQ(p->absentMask, 2u);
  // Known absent: no request at all.
  EXPECT_EQ(d.IEC1142Data(dev, 3, 0, -1), 1);
}

TEST_F(Iec1142Exchange, EmsZoneWithoutDataDropsItsJobs) {
  std::string bcd(16, '\0');
  const std::string script = Req(7, 1, 0) + Ans(2, bcd) + Req(7, 1, 1) + Ans(0x0A) + Req(7, 1, 2) + Ans(2, bcd) +
                             Req(7, 1, 3) + Ans(2, bcd) + "silence 300\n";
  Open(12, script, "SERNUMB=EMS12345678");
  for (uint32_t k = 0; k < 4; k++) ASSERT_EQ(d.QueAdd(dev, Mid(7, 10 + k, true), 1700000000 + k), 1);
  ASSERT_EQ(d.QueAdd(dev, Mid(7, 14, true), 1700000000), 1);  // the zone's total is not among them
  EXPECT_EQ(d.IEC1142Data(dev, 7, 1, -1), 1) << LastError();
  EXPECT_EQ(p->absentMask, 2u);
  const auto pending = p->jobs.Snapshot(true);
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].id, Mid(7, 14, true));
}

TEST_F(Iec1142Exchange, DecoderFaultEndsTheReadWithZero) {
  // Decimals 7 + 3 cannot be rounded to: the start-of-day interpolation fails.
  std::string data = Bytes({7}) + Bytes({1, 0, 0, 0, 0, 0}) + std::string(90, '\0');
  Open(8, Req(8, 0) + Ans(2, data));
  const uint32_t now = d.CurTime(dev);
  p->cum[0] = {now - 100, 0, {2, 0, 0, 0}};
  p->daily[0] = {now - 50, 0, {0, 0, 0, 0}};
  EXPECT_EQ(d.IEC1142Data(dev, 8, 0, -1), 0);
  EXPECT_EQ(LastError(), "[0] IEC1142Data() exception");
  const auto log = Messages(2);
  EXPECT_NE(std::find(log.begin(), log.end(), "OK 97 bytes\n"), log.end());
}

TEST_F(Iec1142Exchange, StopDuringANestedReadPassesThrough) {
  std::string daily = Bytes({0}) + std::string(48, '\0');
  Open(8, Req(6, 0) + Ans(2, daily) + Req(8, 0) + "reply stop\n");
  meter->On("stop", [this](const std::string&) {
    d.stop = 1;
    return std::string();
  });
  EXPECT_THROW(d.IEC1142Data(dev, 6, 0, -1), TsError);
  d.stop = 0;
}

TEST(Iec1142Link, LostPortPassesThrough) {
  tst::SessionKernel kernel;
  PelvarDriver d;
  _devdef* dev = d.AddDevInfo(1, "DEVNUM=12345678 PROTMODE=20");
  ASSERT_EQ(d.AddDevInfoEx(dev), 1);
  PelvarDriver::Plc(dev)->type = 8;
  d.curDev = dev;
  EXPECT_THROW(d.IEC1142Data(dev, 0, 0, -1), LinkLost);
}

}  // namespace
