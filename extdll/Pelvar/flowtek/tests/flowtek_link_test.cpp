// The FLOWTEK exchange with a computer played on a pseudo-terminal: the
// request byte for byte, the answer found behind noise and joined across
// reads, checks and silence retried, a wrong function code refused, the
// address learnt and the device checked once.
#include <algorithm>
#include <memory>

#include "FlowtekFixture.h"
#include "ScriptedMeter.h"
#include "link/tests/LinkFixture.h"

namespace {

using namespace flt;

// Each test plays both ends of a line: a script tells the meter which request to expect and what
// to send back, and FlowData() drives the exchange from the driver's side. Expect() and Send()
// build the script lines, and Open() links the device, starts the meter and opens the session. The
// tests then check the return code, the last error, the queued messages and the fields the answer
// has filled in.
const std::string kPreamble = "0xFFFFFFFFFFFFFFFFFFFF";

// A request line of the script (the check computed by the meter).
std::string Expect(int code, const std::string& data = "", int address = 1) {
  // The length byte counts the whole frame after the preamble: start, address, length, code, data
  // and two check bytes. One data byte gives 1 + 6 = 7, as in AA 01 07 02 01.
  return "expect " + kPreamble + " | " + Hex(Bytes({0xAA, address, static_cast<int>(data.size()) + 6, code}) + data) +
         " crc-modbus\n";
}
std::string Send(int code, const std::string& data, int address = 1) {
  return "send " + Hex(Answer(code, data, address)) + "\n";
}

class FlowtekLink : public PelvarLinkTest {
 protected:
  // The meter must be running before the session opens. The final drain drops the messages of the
  // opening, so a test sees only those of its own exchange.
  void Open(const char* devstr, const std::string& script) {
    Link(devstr, 26);
    meter = std::make_unique<tk::ScriptedMeter>(script);
    meter->Start(pty.master(), [this] { pty.HangUp(); });
    ASSERT_EQ(tst::SessionKernel::Open(d, dev), 1);
    tst::Drain(d);
  }
  void TearDown() override { Finish(5000); }
  static bool Has(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
  }
};

// Offsets count from the start of the answer frame, not of its data: the last float fills bytes 41
// to 44, and two check bytes make the 47 that the test expects.
std::string Statics() {
  std::string data;
  Put(&data, 21, F(0.7f) + F(1) + F(2));
  Put(&data, 41, F(99.5f));
  return data;
}

TEST_F(FlowtekLink, StaticParametersOfPipelineOne) {
  // FF x 10, AA 01 07 02 01 and the CRC-16/MODBUS of AA..01 low byte first.
  Open("SERNUMB=FLT_000001 REVERS=0", Expect(2, Bytes({1})) + Send(2, Statics()));
  // A serial already filled in counts as a checked device, the state a first good answer leaves
  // behind.
  strcpy(p->serial, "FLT_000001");
  ASSERT_EQ(d.FlowData(dev, 2, 0.0), 1) << LastError();
  std::vector<std::string> lines;
  const auto texts = Texts(&lines);
  EXPECT_TRUE(Has(texts, "ЗАПРОС [2] Статические параметры"));
  EXPECT_TRUE(Has(texts, " - ответ 47 байт\n"));
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("NEWOBJ=", 0) == 0; }),
            4);
}

TEST_F(FlowtekLink, AnswerBehindNoiseAndSplitOverReads) {
  // The noise ends in AA, the start byte of a request; an answer starts with 55. The length byte
  // comes only in the second piece. 0F is 15 minutes, hence 900 seconds.
  Open("SERNUMB=FLT_000001 REVERS=0",
       Expect(0x22) + "send 0x00FF13AA | 0x5501 ~300 0x07 ~300 0xA20F crc-modbus\n");
  strcpy(p->serial, "FLT_000001");
  ASSERT_EQ(d.FlowData(dev, 0x22, 0.0), 1) << LastError();
  EXPECT_EQ(p->flowInterval, 900u);
}

TEST_F(FlowtekLink, BadChecksAndShortLengthsAreRetried) {
  // The first answer has a wrong check, the second a length of 4, below the 6 of an empty frame.
  // The third is good and uses up the last of the three tries.
  Open("SERNUMB=FLT_000001 REVERS=0 TRYCONN=3",
       Expect(0x22) + "send 0x550107A20F0000\n" + Expect(0x22) + "send 0x550104A2FFFF\n" + Expect(0x22) +
           Send(0x22, Bytes({30})));
  strcpy(p->serial, "FLT_000001");
  ASSERT_EQ(d.FlowData(dev, 0x22, 0.0), 1) << LastError();
  EXPECT_EQ(p->flowInterval, 1800u);
  const auto texts = Texts();
  EXPECT_TRUE(Has(texts, " - ОШИБКА -7\n"));
  EXPECT_TRUE(Has(texts, " - ОШИБКА -4\n"));
}

TEST_F(FlowtekLink, SilenceGivesTheLastFailureAfterEveryAttempt) {
  Open("SERNUMB=FLT_000001 REVERS=0 TRYCONN=3", Expect(1) + Expect(1) + Expect(1) + "silence 300\n");
  // The waits run on a stopped clock: 3 x 5 s of silence take no time.
  ts::FakeClock clock;
  ts::ScopedClock scoped(&clock);
  EXPECT_EQ(d.FlowData(dev, 1, 0.0), -8);
  EXPECT_EQ(LastError(), "[-8] Не принят ответ");
  const auto texts = Texts();
  EXPECT_EQ(std::count(texts.begin(), texts.end(), std::string(" - ОШИБКА -8\n")), 3);
  EXPECT_GE(clock.MonotonicMs(), 1000u + 3 * 5000u);
}

TEST_F(FlowtekLink, AWrongFunctionCodeIsNotRetried) {
  // The answer carries the request code plus 0x80, so 0x23 arrives as 0xA3, the 163 of the error
  // text. With a single expected request, a retry would break the script.
  Open("SERNUMB=FLT_000001 REVERS=0", Expect(0x22) + Send(0x23, Bytes({15})) + "silence 400\n");
  strcpy(p->serial, "FLT_000001");
  EXPECT_EQ(d.FlowData(dev, 0x22, 0.0), -18);
  EXPECT_EQ(LastError(), "[-18] Неправильный код функции (163) ответа");
  EXPECT_EQ(p->flowInterval, 0u);
}

TEST_F(FlowtekLink, AddressLearntAndDeviceCheckedOnce) {
  // The first request goes to address 255 and the answer comes from 7. The second must already be
  // sent to 7.
  Open("SERNUMB=FLT_000007 DEVNUM=255 REVERS=0",
       Expect(0x22, "", 0xFF) + Send(0x22, Bytes({15}), 7) + Expect(0x22, "", 7) + Send(0x22, Bytes({5}), 7));
  ASSERT_EQ(d.FlowData(dev, 0x22, 0.0), 1) << LastError();
  EXPECT_EQ(p->DEVNUM, 7u);
  EXPECT_STREQ(p->serial, "FLT_000007");
  std::vector<std::string> lines;
  auto texts = Texts(&lines);
  EXPECT_TRUE(Has(texts, "DEVNUM=7\n"));
  EXPECT_EQ(lines, std::vector<std::string>{"KEY=TYPE SN=FLT_000007 ID=1 VAL=ФЛОУТЕК TYPE=S"});
  ASSERT_EQ(d.FlowData(dev, 0x22, 0.0), 1) << LastError();
  lines.clear();
  texts = Texts(&lines);
  EXPECT_TRUE(lines.empty());
  EXPECT_FALSE(Has(texts, "DEVNUM=7\n"));
  EXPECT_EQ(p->flowInterval, 300u);
}

TEST_F(FlowtekLink, AnotherComputerIsRefusedAndNothingPublished) {
  // Address 1 gives the serial FLT_000001, which differs from the configured one. The serial stays
  // empty, so the device does not pass as checked.
  Open("SERNUMB=FLT_000002 REVERS=0", Expect(2, Bytes({1})) + Send(2, Statics()));
  EXPECT_EQ(d.FlowData(dev, 2, 0.0), -2);
  std::vector<std::string> lines;
  Texts(&lines);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("NEWDEV=FLT_000001 TYPE=FLOWTEK", 0), 0u) << lines[0];
  EXPECT_STREQ(p->serial, "");
}

}  // namespace
