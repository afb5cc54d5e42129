// The link layer's sending side: check sums against their published check
// values, log renderings, and frames byte for byte against a scripted meter
// whose checks the testkit computes.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <unistd.h>
#include <string>

#include "Checks.h"
#include "Pelvar.h"
#include "ScriptedMeter.h"
#include "LinkFixture.h"
#include "SessionHarness.h"
#include "link/Link.h"

namespace {

const std::string k123 = "123456789";
const unsigned char* U(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// The last two checks pin the start values: over no bytes the result is the start value itself, 0
// for CRC_A001 and 0xFFFF for CheckCRC. UpdateCrc takes one byte at a time, so the caller carries
// the running value along.
TEST(PelvarChecks, CheckValues) {
  EXPECT_EQ(CRC_A001(U(k123), 9), 0xBB3D);
  EXPECT_EQ(CheckCRC(U(k123), 9), 0x4B37);
  uint16_t x = 0;
  for (char c : k123) x = UpdateCrc(static_cast<unsigned char>(c), x);
  EXPECT_EQ(x, 0x31C3);
  EXPECT_EQ(tk::CrcX25(k123), 0x906E);
  EXPECT_EQ(crc16(U(k123), 9), 0x6E90);  // its two bytes swapped
  EXPECT_EQ(CRC_A001(U(k123), 0), 0);
  EXPECT_EQ(CheckCRC(U(k123), 0), 0xFFFF);
}

// Bit 4 of the control byte becomes the leading dot, the top three bits the R number and, in an
// I-frame, bits 1 to 3 the S number: 0x44 has bit 4 clear and 2 in both fields, so it prints as a
// blank and I[R2,S2].
TEST(PelvarChecks, PrintCmd) {
  struct Case {
    unsigned char control;
    const char* text;
  } cases[] = {
      {0x10, ".I[R0,S0]"},
      {0x44, " I[R2,S2]"},
      {0xB1, ".RR[R5]"},
      {0x25, " RNR[R1]"},
      {0x09, " REJ[R0]"},
      {0x0D, " SREJ[R0]"},
      {0x93, ".SNRM - установить режим NRM"},
      {0x53, ".DISC - разъединение"},
      {0x73, ".UA - ненумерованное подтверждение"},
      {0x0F, " DM - режим разъединения"},
      {0x03, " UI - ненумерованная информация"},
      {0xFF, ".??? - неправильная команда"},
  };
  char out[64];
  for (const Case& c : cases) EXPECT_STREQ(PrintCmd(c.control, out), c.text) << int(c.control);
}

// Bit 7 is dropped before a byte is rendered, so 0x83 prints as ETX and 0xC1 as A.
TEST(PelvarChecks, PrepareString) {
  char out[64];
  EXPECT_EQ(PrepareString("\x01R1\x02(A B)\x83\r\n", out, sizeof out),
            static_cast<int>(strlen("<SOH>R1<STX>(A<BLANK>B)<ETX><CR><LF>")));
  EXPECT_STREQ(out, "<SOH>R1<STX>(A<BLANK>B)<ETX><CR><LF>");
  EXPECT_STREQ((PrepareString("\xC1\x15", out, sizeof out), out), "A<NAK>");
  // A name that does not fit is left out; the text stays terminated.
  EXPECT_EQ(PrepareString("AB\x06", out, 6), 2);
  EXPECT_STREQ(out, "AB");
  EXPECT_EQ(PrepareString("ABC", out, 3), 2);
  EXPECT_STREQ(out, "AB");
}

// The byte with even parity in bit 7, as IEC 62056-21 sends 7E1.
char Even(char c) {
  // '1' is 0x31 with three ones, so it goes out as 0xB1; 'A' is 0x41 with two and stays as it is.
  const int ones = __builtin_popcount(static_cast<unsigned char>(c) & 0x7F);
  return static_cast<char>((c & 0x7F) | (ones % 2 ? 0x80 : 0));
}

std::string Hex(const std::string& bytes) {
  return tk::ScriptedMeter::HexToken(bytes);
}

class PelvarSend : public PelvarLinkTest {
 protected:
  // A failed ASSERT in here leaves only Open, not the test that called it.
  void Open(const char* devstr, uint32_t type, const std::string& script) {
    Link(devstr, type);
    StartMeter(script, [this] { pty.HangUp(); });
    ASSERT_EQ(tst::SessionKernel::Open(d, dev), 1);
  }
  void TearDown() override { Finish(5000); }
  // The explicit length keeps zero bytes inside a frame. Bytes are only collected here; SendBCC,
  // or Say without arguments, puts them on the line.
  void Say(const std::string& bytes) { d.Say(bytes.data(), static_cast<int>(bytes.size())); }

};

TEST_F(PelvarSend, BlockCheckWithEvenParity) {
  Open("SERNUMB=S1", 4, "parity E\nexpect <SOH> \"R1\" <STX> \"1.8.0()\" <ETX> bcc\n");
  d.parity = 'E';
  d.Send(1);
  // SOH goes out but does not count in the block check, so the running check is cleared after it.
  // SendBCC adds ETX and the check.
  d.sendCheck = 0;
  Say("R1\x02" "1.8.0()");
  EXPECT_EQ(d.SendBCC(), 1);
  EXPECT_EQ(d.sendLen, 0);
}

TEST_F(PelvarSend, SumCheckWithEvenParity) {
  const std::string body = "R1\x02" "0.9.1()\x03";
  int sum = 0;
  // The check is kept modulo 128, so neither the sign of a char nor its parity bit changes it: 'R'
  // counts the same as 0x52 or 0xD2.
  for (char c : body) sum += static_cast<signed char>(Even(c));
  const std::string check(1, static_cast<char>(sum & 0x7F));
  Open("SERNUMB=S1", 1, "parity E\nexpect <SOH> " + Hex(body) + " " + Hex(check) + "\n");
  d.parity = 'E';
  d.Send(1);
  d.sendCheck = 0;
  Say(body.substr(0, body.size() - 1));
  EXPECT_EQ(d.SendBCC(), 1);
}

TEST_F(PelvarSend, HdlcFramesAndNumbering) {
  // SNRM alone: no header check; then I-frames and an RR numbered from V(R), V(S).
  Open("SERNUMB=S1", 10,
       "expect 0x7E | 0xA008220303 0x93 crc-x25 0x7E\n"
       "expect-hdlc 0x2203 0x03 0x10 0xE6E600 0x01\n"
       "expect-hdlc 0x2203 0x03 0x32 0xE6E600 0x02\n"
       "expect-hdlc 0x2203 0x03 0x31\n");
  d.Send(static_cast<char>(0x93));
  ASSERT_EQ(d.SendBCC(), 1);
  // The two zero bytes after the control byte hold the place of the header check.
  Say(std::string("\x10\0\0\xE6\xE6\0\x01", 7));
  ASSERT_EQ(d.SendBCC(), 1);
  EXPECT_EQ(p->VS, 1);
  p->VR = 1;
  // The control byte on the line has V(R) in its top three bits and V(S) from bit 1: 0x20 + 0x10 +
  // 0x02 = 0x32. lastTxControl keeps the 0x10 as it was said.
  Say(std::string("\x10\0\0\xE6\xE6\0\x02", 7));
  ASSERT_EQ(d.SendBCC(), 1);
  EXPECT_EQ(p->VS, 2);
  EXPECT_EQ(p->lastTxControl, 0x10);
  d.Send(static_cast<char>(0x11));
  ASSERT_EQ(d.SendBCC(), 1);
}

TEST_F(PelvarSend, FourByteAddressAlwaysNumberedZero) {
  // Type 51 receives every I-frame as I[R0,S0]; TERM 17, DEVNUM 300.
  Open("SERNUMB=S1 DEVNUM=300", 51,
       "expect-hdlc 0x00220459 0x03 0x10 0xC0\n"
       "expect-hdlc 0x00220459 0x03 0x10 0xC1\n");
  // Ordinary numbering would give 0x60 + 0x10 + 0x0A = 0x7A here. In the address, 300 is 2 * 128 +
  // 44, sent seven bits to a byte and shifted left by one: 0x04, then 0x58 with the end bit, 0x59.
  p->VR = 3;
  p->VS = 5;
  Say(std::string("\x10\0\0\xC0", 4));
  ASSERT_EQ(d.SendBCC(), 1);
  Say(std::string("\x10\0\0\xC1", 4));
  ASSERT_EQ(d.SendBCC(), 1);
}

TEST_F(PelvarSend, KeptSendNumber) {
  Open("SERNUMB=S1", 50, "expect-hdlc 0x00220003 0x03 0x36 0xC0\n");
  // In this mode V(S) still goes into the frame, 0x20 + 0x10 + 0x06 = 0x36, but is not advanced.
  p->protMode5x = 1;
  p->VR = 1;
  p->VS = 3;
  Say(std::string("\x10\0\0\xC0", 4));
  ASSERT_EQ(d.SendBCC(), 1);
  EXPECT_EQ(p->VS, 3);
}

TEST_F(PelvarSend, BusFrames) {
  // Type 26: ten 0xFF, byte 2 the length with the check; type 28: the check only.
  Open("SERNUMB=S1", 26,
       "expect 0xFFFFFFFFFFFFFFFFFFFF | 0x010308000001 crc-modbus\n"
       "expect | 0x0103AA crc-modbus\n");
  // Six bytes said and two of check make the 8 that replaces byte 2.
  Say(std::string("\x01\x03\x00\x00\x00\x01", 6));
  ASSERT_EQ(d.SendBCC(), 1);
  p->type = 28;
  Say("\x01\x03\xAA");
  ASSERT_EQ(d.SendBCC(), 1);
}

TEST_F(PelvarSend, Iec1142LengthAndArc) {
  Open("SERNUMB=S1 PROTMODE=20", 8, "expect | 0x0605ABCD crc-arc\n");
  d.parity = 'E';  // no parity and no running check in this mode
  // Byte 0 becomes 6, the four bytes said plus two of check. Parity would spoil binary data: 0xAB
  // would turn into 0x2B.
  Say(std::string("\x00\x05\xAB\xCD", 4));
  ASSERT_EQ(d.SendBCC(), 1);
}

TEST_F(PelvarSend, TypeWithoutTrailerSendsNothing) {
  Open("SERNUMB=S1", 60, "silence 300\nexpect \"Z\"\n");
  Say("ABC");
  EXPECT_EQ(d.SendBCC(), 1);
  EXPECT_EQ(d.sendLen, 0);
  // Outlasts the script's 300 ms of silence, so a stray ABC would show before Z goes out.
  usleep(400 * 1000);
  Say("Z");
  d.Say();
}

TEST_F(PelvarSend, RetrySendsTheLastFrameAgain) {
  Open("SERNUMB=S1", 28, "expect | 0x0102 crc-modbus | 0x0102 crc-modbus\n");
  Say("\x01\x02");
  ASSERT_EQ(d.SendBCC(), 1);
  // Nothing is said again: the retry repeats the finished frame, check included.
  d.SayRetry();
}

TEST_F(PelvarSend, OverlongFramesAreRefused) {
  Open("SERNUMB=S1", 10, "silence 300\n");
  std::string big(250, 'x');
  big[0] = 0x10;
  Say(big);
  EXPECT_EQ(d.SendBCC(), -10);
  EXPECT_EQ(d.sendLen, 0);
  d.sendLen = 0;
  for (int i = 0; i < 1024; i++) ASSERT_EQ(d.Send('a'), 1);
  EXPECT_EQ(d.Send('a'), -10);
  d.sendLen = 0;
}

TEST_F(PelvarSend, HungUpLineEndsTheSession) {
  Open("SERNUMB=S1", 28, "expect \"x\"\nhangup\n");
  d.GateWrite(dev, reinterpret_cast<const unsigned char*>("x"), 1, 1, 0);
  ASSERT_TRUE(meter->Wait(5000)) << meter->report();
  // The port state may change only after the script has ended, so it is polled for up to 100 * 20
  // ms = 2 s.
  for (int i = 0; i < 100 && d.portState == PORT_CONNECTED; i++) usleep(20 * 1000);
  ASSERT_NE(d.portState, PORT_CONNECTED);
  // The root of a session turns the abort into its session error.
  const auto session = [&]() {
    try {
      Say("AB");
      return d.SendBCC();
    } catch (const LinkLost& e) {
      return d.SesErr(-9, "%s", e.what());
    }
  };
  EXPECT_EQ(session(), -9);
  char text[1024];
  d.GetLastError(text, sizeof text);
  EXPECT_STREQ(text, "[-9] Связь утеряна");
  d.sendLen = 0;
}

TEST(PelvarLinkLost, SayOnAClosedPortThrows) {
  // Declared before the driver, the kernel is destroyed after it. No port is opened, so the type
  // is set by hand.
  tst::SessionKernel kernel;
  PelvarDriver d;
  _devdef* dev = d.AddDevInfo(1, const_cast<char*>("SERNUMB=S1"));
  ASSERT_EQ(d.AddDevInfoEx(dev), 1);
  d.curDev = dev;
  PelvarDriver::Plc(dev)->type = 28;
  d.Say("AB");
  try {
    d.Say();
    FAIL() << "no exception";
  } catch (const LinkLost& e) {
    EXPECT_STREQ(e.what(), "Связь утеряна");
  }
  EXPECT_EQ(d.sendLen, 2);  // the buffer keeps its content
  EXPECT_THROW(d.SendBCC(), LinkLost);
}

}  // namespace
