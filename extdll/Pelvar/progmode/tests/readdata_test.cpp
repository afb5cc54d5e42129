// The register read cycle (command, attempts, answer checks) and the small
// families' decoders, each against a scripted meter on a pseudo-terminal.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "ProgFixture.h"
#include "readout/Obis.h"
#include "tests/SlowLine.h"
#include "times.h"

namespace {

using namespace pm;

// Sends register reads through ReadData to a meter that is either a played script or an answer
// callback, then checks the result code, the error text and what was published or stored. Scripts
// are played strictly in order, so the calls in a test must follow the order of the requests in
// its script. The type number given to the device picks the family's decoder. Two later tests
// replace the script with SlowLine and a meter clock, because there the result depends on when
// bytes arrive.
class ReadData : public ProgTest {};

// The answers a KASKAD current-value read may get.
TEST(ReadDataCycle, RepeatsOnlyTimeOutsParityAndCheckErrors) {
  // The command is built from the arguments of the read below: func 0x101 and register 0x100 give
  // 01010100, and argument 1 gives (01).
  const std::string req = Req("R1", "01010100(01)");
  struct Case {
    const char* name;
    std::string script;
    int result;
    int retries;
    int values;
    const char* error;
  };
  // Each retry needs its own req in the script. Silence and a wrong check byte are repeated, up to
  // three requests in all, which gives two retry messages. The other answers arrive with a
  // verdict, so one request is all the script expects. In BadCheck the right check byte for
  // 0100(1) with its ETX would be 0x32, so 0x00 cannot match, and the published value has to come
  // from the second answer.
  const Case cases[] = {
      {"OneTimeOut", req + req + Ans("0100(  12.5)"), 1, 1, 1, nullptr},
      {"BadCheck", req + "send <STX> \"0100(1)\" <ETX> 0x00\n" + req + Ans("0100(22)"), 1, 1, 1, nullptr},
      {"ThreeTimeOuts", req + req + req + "silence 700\n", -8, 2, 0,
       "WaitAnsw() timeout"},
      {"Overlong", req + "send <STX> \"" + std::string(2100, '1') + "\"\nsilence 700\n", -10, 0, 0,
       "Длина ответа превышает ожидаемое"},
      {"Nak", req + "send <NAK>\n", -15, 0, 0, "NAK recieved"},
      {"NoBracket", req + Ans("0100 12"), -10, 0, 0, "'(' absent"},
      {"ErrorText", req + Ans("0100(ER12"), -18, 0, 0, "Device answer ER12"},
      {"NoClosing", req + Ans("0100(12"), -10, 0, 0, "')' absent"},
      {"Empty", req + Ans("0100()"), -17, 0, 0, "data absent"},
  };
  // A fresh Rig for each case keeps the messages and the last error of one answer out of the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.Device("SERNUMB=K1", 6);
    r.Play(c.script);
    EXPECT_EQ(r.d.ReadData(r.dev, 0x100, 1, 0x101), c.result);
    const auto m = r.Messages();
    const std::string log = Rig::Log(m);
    int retries = 0;
    // Counts the retry lines in the log. The at++ steps past the start of the match just found, as
    // the search would otherwise find the same line for ever.
    for (size_t at = 0; (at = log.find("Ответ не получен. Ещё раз", at)) != std::string::npos; at++) retries++;
    EXPECT_EQ(retries, c.retries) << log;
    const auto values = Rig::Values(Rig::OfType(m, MSG_KERNEL));
    EXPECT_EQ(static_cast<int>(values.size()), c.values);
    if (c.values) {
      EXPECT_EQ(values[0].kind, "CUR");
    }
    // Only part of the text is compared, as the table holds the message without its leading result
    // code.
    if (c.error) {
      EXPECT_NE(r.LastError().find(c.error), std::string::npos) << r.LastError();
    }
    r.Finish();
  }
}

// One script serves five reads, so the asserts below must keep its order: the value, a good clock,
// a short clock, a refused command and a silent meter.
TEST_F(ReadData, KaskadValueAndClock) {
  Device("SERNUMB=K1", 6);
  Play(Req("R1", "01010100(01)") + Ans("0100(  12.5)") +
       // the clock: the meter acknowledges, then answers the real request
       Req("R1", "00040000(07)") + "send <ACK>\n" + Req("R1", "00030300(07)") + Ans("(562309xx140324)") +
       Req("R1", "00040000(07)") + "send <ACK>\n" + Req("R1", "00030300(07)") + Ans("(5623091403)") +
       Req("R1", "00040000(07)") + "send <NAK>\n" + Req("R1", "00040000(07)") + "silence 1400\n");
  // The spaces in front of 12.5 must not spoil the number.
  ASSERT_EQ(d.ReadData(dev, 0x100, 1, 0x101), 1) << LastError();
  const auto values = Values();
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].value, 12.5);

  // Two exchanges make one clock read: func 4, register 0 and argument 7 give 00040000(07), and
  // after the ACK the time is fetched with 00030300(07).
  ASSERT_EQ(d.ReadData(dev, 0, 7, 4), 1) << LastError();
  EXPECT_TRUE(p->clockKnown);
  // The answer 562309xx140324 runs second, minute, hour, a skipped pair, day, month, year, so it
  // means 09:23:56 on 14 March 2024. The xx shows that the fourth pair need not even be digits.
  // Both times become int before the subtraction, so that a meter running behind gives a negative
  // offset.
  const int expected = static_cast<int>(MakeSec(24, 3, 14, 9, 23, 56)) - static_cast<int>(kAt);
  EXPECT_NEAR(p->clockOffset, expected, 3);

  // 5623091403 is only five pairs where seven are needed. The next read gets a NAK in place of the
  // ACK, and its time request must then not be sent.
  EXPECT_EQ(d.ReadData(dev, 0, 7, 4), -10);
  EXPECT_EQ(LastError(), "[-10] Len(time)!=7");
  EXPECT_EQ(d.ReadData(dev, 0, 7, 4), -15);
  EXPECT_EQ(LastError(), "[-15] can't read date/time");
  // No acknowledgement ends the read at once.
  EXPECT_EQ(d.ReadData(dev, 0, 7, 4), -8);
  Finish();
}

// Register 2 answers with two counters of eight hex digits each: 0000000A is 10 for channel 04 and
// 000001F4 is 500 for channel 05. Their mids must differ, or the two channels could not be told
// apart.
TEST_F(ReadData, PulseReaderPublishesACounterPerChannel) {
  Device("SERNUMB=ZAVEKWEB0007 DEVNUM=7", 20);
  Play("expect <SOH> \"R\" <STX> \"02(03)\" <ETX> bcc\n" + Ans("02(0000000A000001F4)"));
  ASSERT_EQ(d.ReadData(dev, 2, 3, 0), 1) << LastError();
  EXPECT_STREQ(p->serial, "ZAVEKWEB0007");
  const auto values = Values();
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0].name, "Параметр 03 канал 04");
  EXPECT_EQ(values[0].value, 10);
  EXPECT_EQ(values[1].name, "Параметр 03 канал 05");
  EXPECT_EQ(values[1].value, 500);
  EXPECT_NE(values[0].mid, values[1].mid);
  Finish();
}

TEST_F(ReadData, PulseReaderAlternativeRequest) {
  Device("SERNUMB=ZAVEKWEB0007 DEVNUM=7", 20);
  // The check starts before STX.
  unsigned check = 0;
  // The literal is split after \x02 because the digits 07 would otherwise be taken into the hex
  // escape. With STX included the exclusive-or comes to 0x57; without it, it would be 0x55.
  for (unsigned char c : std::string("\x02" "07R0102\x03")) check ^= c;
  char tail[16];
  snprintf(tail, sizeof tail, " 0x%02X\n", check);
  Play("expect \"###\" <STX> \"07R0102\" <ETX>" + std::string(tail) + "silence 200\n");
  // DEVNUM 7 and the arguments 1 and 2 make up 07R0102. The result is 1 although the script sends
  // nothing back.
  EXPECT_EQ(d.ZAVEKWEB_Data(dev, 1, 2), 1);
  Finish();
}

// Date and time are separate registers, and the date has to be read first: it leaves clockKnown
// false, and the time that follows completes the clock. The date answer has one digit in front of
// YYMMDD, so 0240314 is 14 March 2024. The last two reads each get an answer one or more digits
// short.
TEST_F(ReadData, IskraClockFromDateAndTime) {
  Device("SERNUMB=ISK00012345", 120);
  Play(Req("R1", "0.0.0()") + Ans("0.0.0(12345)") + Req("R1", "0.9.2()") + Ans("0.9.2(0240314)") +
       Req("R1", "0.9.1()") + Ans("0.9.1(235959)") + Req("R1", "0.9.1()") + Ans("0.9.1(23595)") +
       Req("R1", "0.9.2()") + Ans("0.9.2(24031)"));
  ASSERT_EQ(d.ReadData(dev, 0, 0, 0), 1) << LastError();
  // The meter sends 12345, which is filled up with zeros to eight digits behind ISK.
  EXPECT_STREQ(p->serial, "ISK00012345");
  ASSERT_EQ(d.ReadData(dev, 0, 9, 2), 1) << LastError();
  EXPECT_FALSE(p->clockKnown);
  ASSERT_EQ(d.ReadData(dev, 0, 9, 1), 1) << LastError();
  EXPECT_TRUE(p->clockKnown);
  const int expected = static_cast<int>(MakeSec2(2024, 3, 14, 23, 59, 59, 0)) - static_cast<int>(kAt);
  EXPECT_NEAR(p->clockOffset, expected, 3);
  EXPECT_EQ(d.ReadData(dev, 0, 9, 1), -10);
  EXPECT_EQ(LastError(), "[-10] Не распознано время (HHMMSS)");
  EXPECT_EQ(d.ReadData(dev, 0, 9, 2), -10);
  EXPECT_EQ(LastError(), "[-10] Не распознана дата (YYMMDD)");
  Finish();
}

// Nine digits come back and only eight fit behind ISK, so the first one is dropped: 123456789
// becomes 23456789.
TEST_F(ReadData, IskraSerialKeepsItsLastEightCharacters) {
  Device("SERNUMB=ISK23456789", 120);
  Play(Req("R1", "0.0.0()") + Ans("0.0.0(123456789)"));
  ASSERT_EQ(d.ReadData(dev, 0, 0, 0), 1) << LastError();
  EXPECT_STREQ(p->serial, "ISK23456789");
  Finish();
}

// The answer 02 becomes ISK00000002, which is not the configured ISK00000001. The read ends with
// -2, and the kernel gets a single NEWDEV line with the serial found.
TEST_F(ReadData, IdentificationOfAnotherMeterEndsTheRead) {
  Device("SERNUMB=ISK00000001", 120);
  Play(Req("R1", "0.0.0()") + Ans("0.0.0(02)"));
  EXPECT_EQ(d.ReadData(dev, 0, 0, 0), -2);
  const auto lines = OfType(Messages(), MSG_KERNEL);
  ASSERT_EQ(lines.size(), 1u);
  // The space after the serial is part of the comparison, so a longer serial with the same
  // beginning does not pass.
  EXPECT_EQ(lines[0].rfind("NEWDEV=ISK00000002 ", 0), 0u) << lines[0];
  Finish();
}

TEST_F(ReadData, EpqsIdentityModelAndClock) {
  Device("SERNUMB=GMC123456", 11);
  // The 96.1.4 answer holds digits only, while the serial expected below starts with these
  // letters.
  Copy(p->manufacturer, sizeof p->manufacturer, "GMC");
  Play(SumReq("R1", "96.1.6(0.0)") + Ans("96.1.6(" + HexOf("EPQS 112.21.22  ") + ")") + SumReq("R1", "96.1.4(0.0)") +
       Ans("96.1.4(56341200)") + SumReq("R1", "1.0.0(0.0)") + Ans("1.0.0(00)(24-03-14 10:00:30)") +
       SumReq("R1", "96.1.4(0.0)") + Ans("96.1.5(56341200)") + SumReq("R1", "96.1.4(0.0)") + Ans("96.1.4(5G341200)") +
       SumReq("R1", "1.0.0(0.0)") + Ans("1.0.0(00)"));
  // The model arrives as hex text with two trailing spaces, which must be gone from the stored
  // name.
  ASSERT_EQ(d.ReadData(dev, EPQS2Memind(96, 1, 6), 0, 0), 1) << LastError();
  EXPECT_STREQ(p->model, "EPQS 112.21.22");
  ASSERT_EQ(d.ReadData(dev, EPQS2Memind(96, 1, 4), 0, 0), 1) << LastError();
  // The serial comes with its lowest byte first: 56 34 12 00 is turned round to 00 12 34 56, and
  // the zero byte does not show in the name.
  EXPECT_STREQ(p->serial, "GMC123456");
  ASSERT_EQ(d.ReadData(dev, EPQS2Memind(1, 0, 0), 0, 0), 1) << LastError();
  // The meter says 10:00:30 and the offset is 3630 s, which puts kAt at 09:00:00 on the same day.
  EXPECT_NEAR(p->clockOffset, 3630, 3);
  // Three bad answers follow in script order: the code of another register (96.1.5), a G among the
  // hex digits, and a status without the date and time behind it.
  EXPECT_EQ(d.ReadData(dev, EPQS2Memind(96, 1, 4), 0, 0), -10);
  EXPECT_EQ(LastError(), "[-10] Неправильный формат ответа C.D.E(data)");
  EXPECT_EQ(d.ReadData(dev, EPQS2Memind(96, 1, 4), 0, 0), -10);
  EXPECT_EQ(LastError(), "[-10] Не hex-цифры!");
  EXPECT_EQ(d.ReadData(dev, EPQS2Memind(1, 0, 0), 0, 0), -10);
  EXPECT_EQ(LastError(), "[-10] Неправильный формат ответа 1.0.0(статус)(YY-MM-DD HH:MM:SS)");
  // A register without a code is not asked for.
  EXPECT_EQ(d.ReadData(dev, 5, 0, 0), -20);
  EXPECT_EQ(LastError(), "[-20] Неизвестный параметр");
  Finish();
}

// The serial and the clock go out as different commands, R5 and R2, and each script entry checks
// that the right one is used.
TEST_F(ReadData, LzqjSerialAndClock) {
  Device("SERNUMB=EMH00001234", 42);
  Play(Req("R5", "0.0.0()") + Ans("0.0.0(1234)") + Req("R2", "C003()") + Ans("C003(240314100010)") +
       Req("R5", "1.8.0()") + Ans("1.8.0(55)"));
  ASSERT_EQ(d.ReadData(dev, 0, 0, 0), 1) << LastError();
  EXPECT_STREQ(p->serial, "EMH00001234");
  ASSERT_EQ(d.ReadData(dev, 0xC003, 0, 0), 1) << LastError();
  EXPECT_NEAR(p->clockOffset, 3610, 3);
  // Takes away the messages of the first two reads, so that Values() below speaks for the 1.8.0
  // read alone. That read succeeds but publishes nothing.
  Messages();
  EXPECT_EQ(d.ReadData(dev, 1, 8, 0), 1);
  EXPECT_TRUE(Values().empty());
  Finish();
}

}  // namespace

namespace {

// KASKAD's acknowledgement of its clock command may take the meter's answer
// time (RESP), as every other answer does, and no longer: on the meter
// clock at 9600 Bd (a line without parity), the meter acknowledging after
// `turnMs`, then answering the real request.
TEST(ReadDataCycle, KaskadClockAcknowledgementWaitsTheAnswerTime) {
  struct Case {
    uint32_t turnMs;
    int result;
  };
  // RESP is 7000 ms, so 6500 lies just inside the wait and 7500 just outside it.
  const Case cases[] = {{200, 1}, {2500, 1}, {6500, 1}, {7500, -8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.turnMs);
    pelvartest::SlowLine d;
    _devdef* dev = d.OneDevice("SERNUMB=K1 RESP=7000 REVERS=0");
    d.meterBaud = 9600;
    PelvarDriver::Plc(dev)->type = 6;  // KASKAD
    int commands = 0, requests = 0;
    d.answer = [&](const std::string& written) {
      std::string plain;
      // Drops the top bit, so that the request is recognised whether or not it carries a parity
      // bit.
      for (char ch : written) plain += static_cast<char>(ch & 0x7F);
      if (plain.find("00040000(07)") != std::string::npos) {
        ++commands;
        d.Queue("\x06", c.turnMs);
      } else if (plain.find("00030300(07)") != std::string::npos) {
        ++requests;
        const std::string text = "(562309xx140324)\x03";
        char bcc = 0;
        // The check covers the text and its ETX but not STX, which is added afterwards.
        for (char ch : text) bcc = static_cast<char>(bcc ^ ch);
        d.Queue("\x02" + text + bcc, 20);
      }
      return std::string();
    };
    tk::MeterClock clock{[&d] { return d.Quiet(); }, [&d] { return d.Taken(); }, pelvartest::kUsPerByte9600};
    ts::ScopedClock useClock{&clock};
    EXPECT_EQ(d.ReadData(dev, 0, 7, 4), c.result);
    // The time may be asked for only once the command is acknowledged, so a late ACK must leave
    // this count at 0.
    EXPECT_EQ(requests, c.result > 0 ? 1 : 0);
    if (c.result < 0) {
      // Only a lower bound, so the case does not fix how often the command is sent before the read
      // gives up.
      EXPECT_GE(commands, 1);
    }
  }
}

}  // namespace

namespace {

using pelvartest::EvenParity;

// An answer broken off by a parity error is thrown away whole before the
// next try: its rest (here ending in a block check that reads as NAK) is
// never taken for the next try's answer. On the meter clock at 300 Bd, with
// even parity.
TEST(ReadDataCycle, TheRestOfAnAnswerBrokenByAParityErrorIsThrownAway) {
  pelvartest::SlowLine d;
  _devdef* dev = d.OneDevice("SERNUMB=K1 RESP=500 REVERS=0");
  d.meterBaud = 300;
  d.parity = 'E';
  d.readMax = 4;  // the bytes come as on a slow line
  PelvarDriver::Plc(dev)->type = 6;  // KASKAD
  int requests = 0;
  d.answer = [&](const std::string& written) {
    std::string plain;
    for (char ch : written) plain += static_cast<char>(ch & 0x7F);
    if (plain.find("01010100(01)") == std::string::npos) return std::string();
    // 0x32 has three bits set, so with even parity it should travel as 0xB2, and the driver sees
    // an error in the middle of the block. If the rest stayed in the buffer, its final 0x15 would
    // answer the second request as a NAK and end the read with -15.
    if (++requests == 1) {
      // '2' (0x32) without its parity bit, then the rest of the block and
      // a check byte of 0x15.
      d.Queue(EvenParity("\x02" "0100(1") + "\x32" + EvenParity("2.5)\x03\x15"), 20);
    } else {
      const std::string text = "0100(  12.5)\x03";
      char bcc = 0;
      for (char ch : text) bcc = static_cast<char>(bcc ^ ch);
      // The check is computed over the plain seven-bit characters, and parity is added to text and
      // check afterwards.
      d.Queue(EvenParity("\x02" + text) + EvenParity(bcc), 20);
    }
    return std::string();
  };
  tk::MeterClock clock{[&d] { return d.Quiet(); }, [&d] { return d.Taken(); }, pelvartest::kUsPerByte300};
  ts::ScopedClock useClock{&clock};
  EXPECT_EQ(d.ReadData(dev, 0x100, 1, 0x101), 1);
  EXPECT_EQ(requests, 2);
  // Adds both kinds of value line, so one value must be published whichever kind it is, and the
  // broken answer must add none.
  EXPECT_EQ(d.Count("ARC=") + d.Count("CUR="), 1);
}

}  // namespace
