// The password sign-on against scripted meters: plain passwords, KASKAD's
// unasked one, the Elster response from the library the settings name, and
// no password in any log or trace line.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "OpenFixture.h"

namespace opentest {
namespace {

const char kRequest[] = "parity E\nexpect \"/?!\\r\\n\"\n";

// The settings value ElsterEncrypt the kernel's RgGet gives (none when
// empty).
std::string elsterSetting;
int RgGetStandIn(const char* name, char* buf, uint32_t len) {
  if (strcmp(name, "ElsterEncrypt") != 0 || elsterSetting.empty()) return 0;
  snprintf(buf, len, "%s", elsterSetting.c_str());
  return 1;
}

class Password : public OpenTest {
 protected:
  void SetUp() override {
    elsterSetting.clear();
    Kernel().RgGet.store(&RgGetStandIn);
  }
  void TearDown() override {
    OpenTest::TearDown();
    Kernel().RgGet.store(nullptr);
  }
  // No message, trace or kernel line shows the secret, as text or as the
  // bytes that went out (even parity).
  void NeverShown(const std::string& secret) {
    Messages();
    std::string hex;
    char b[4];
    for (unsigned char c : secret) {
      const unsigned char sent = __builtin_parity(c) ? c | 0x80 : c;
      hex += (snprintf(b, sizeof b, "%02X ", sent), b);
    }
    for (auto& [type, text] : seen) {
      EXPECT_EQ(text.find(secret), std::string::npos) << text;
      EXPECT_EQ(text.find(hex), std::string::npos) << text;
    }
  }
};

std::string ElvinRequest(const std::string& seed) {
  return "send <SOH> \"P0\" <STX> \"(" + seed + ")\" <ETX> " + SumCheck("P0\x02(" + seed + ")\x03", false) + "\n";
}

TEST_F(Password, PlainPasswordAcknowledged) {
  Start("SERNUMB=ELV012345 PASSW=SECRET77",
        std::string(kRequest) + "send \"/ELV512345 MT16U\\r\\n\"\n" + Option("051") + ElvinRequest("1234") +
            "expect <SOH> \"P1\" <STX> \"(SECRET77)\" <ETX> " + SumCheck("P1\x02(SECRET77)\x03", false) +
            "\nsend <ACK>\n");
  EXPECT_EQ(d.OpenDev(dev, '1'), 1) << LastError();
  EXPECT_TRUE(Logged("Password ACK"));
  NeverShown("SECRET77");
  // The password, ')', ETX and the check that would test a guess.
  std::string masked;
  for (int i = 0; i < 11; ++i) masked += "2A ";
  EXPECT_TRUE(Logged(masked));
}

TEST_F(Password, Refused) {
  Start("SERNUMB=ELV012345 PASSW=SECRET77",
        std::string(kRequest) + "send \"/ELV512345 MT16U\\r\\n\"\n" + Option("051") + ElvinRequest("1234") +
            "expect <SOH> \"P1\"\nsend <NAK>\n");
  EXPECT_EQ(d.OpenDev(dev, '1'), -15);
  EXPECT_EQ(LastError(), "[-15] NACK password");
}

TEST_F(Password, AnsweredOtherwise) {
  Start("SERNUMB=ELV012345 PASSW=SECRET77",
        std::string(kRequest) + "send \"/ELV512345 MT16U\\r\\n\"\n" + Option("051") + ElvinRequest("1234") +
            "expect <SOH> \"P1\"\nsend \"?\"\n");
  EXPECT_EQ(d.OpenDev(dev, '1'), -16);
  EXPECT_EQ(LastError(), "[-16] NO ACK password");
}

TEST_F(Password, NoRequestOpensTheSession) {
  Start("SERNUMB=ELV012345 PASSW=SECRET77 RESP=2500",
        std::string(kRequest) + "send \"/ELV512345 MT16U\\r\\n\"\n" + Option("051") + "silence 300\n");
  EXPECT_EQ(d.OpenDev(dev, '1'), 1) << LastError();
  EXPECT_EQ(p->optionSelect[2], '1');
}

TEST_F(Password, UnknownTransformSendsNothing) {
  // INDIGO's transform is not at hand: nothing goes out after the request.
  std::string script = kRequest;
  script += "send \"/SLB5IND\\r\\n\"\n";
  script += Option("051");
  script += "send <SOH> \"P0\" <STX> \"(1A2B)\" <ETX> bcc\nsilence 300\n";
  Start("SERNUMB=S1 PASSW=SECRET77", script);
  EXPECT_EQ(d.OpenDev(dev, '1'), -14);
  NeverShown("SECRET77");
}

// A METCOM radio block: SOH, '1' or '0' (the last block), the device
// number, S, R, the length of the data part, the header's XOR; then STX,
// the payload, ETX and the XOR of payload and ETX. As a script token.
std::string MetcomBlock(char first, int devnum, char s, char r, const std::string& payload, bool withData = true) {
  char head[32];
  snprintf(head, sizeof head, "%c%05d%c%c%03d", first, devnum, s, r,
           withData ? static_cast<int>(payload.size()) + 3 : 0);
  std::string b = std::string(1, '\x01') + head;
  char x = 0;
  for (size_t i = 1; i < b.size(); ++i) x ^= b[i];
  b += x;
  if (withData) {
    char c = 3;
    for (char ch : payload) c ^= ch;
    b += "\x02" + payload + "\x03" + c;
  } else {
    b += "\x03";
  }
  std::string hex = "0x";
  char t[3];
  for (unsigned char ch : b) hex += (snprintf(t, sizeof t, "%02X", ch), t);
  return hex;
}

TEST_F(Password, PasswordThroughTheMetcomGatewayIsNeverShown) {
  // The gateway's start (its 14-byte query and answer), then KASKAD's
  // unasked password in one 32-byte block, acknowledged.
  std::string any32;
  for (int i = 0; i < 32; ++i) any32 += " ??";
  Start("SERNUMB=123456 PASSW=SECRET77 REVERS=0 RESP=2000 GATE=METCOM:7,4,30,8",
        "expect " + MetcomBlock('1', 7, '0', '?', "", false) + "\nsend " + MetcomBlock('1', 7, '0', '0', "", false) +
            "\nexpect" + any32 + "\nsend " + MetcomBlock('0', 7, '1', '1', "\x06") + "\n");
  ASSERT_EQ(d.GateOpenDev(dev, 0), 1) << LastError();
  p->type = 6;  // KASKAD, as its identification made it
  EXPECT_EQ(d.KaskadPassword(dev), 1) << LastError();
  NeverShown("SECRET77");
  for (auto& [type, text] : seen) EXPECT_EQ(text.find("53 45 43 52 45 54 37 37"), std::string::npos) << text;
  // The gateway's own trace of the block shows the frame up to the password.
  EXPECT_TRUE(Logged(">S1R0 '\x01P1\x02(" + std::string(11, '*') + "'"));
}

TEST_F(Password, KaskadSendsEmptyBrackets) {
  Start("SERNUMB=123456", std::string(kRequest) + "send \"/KPC5123456\\r\\n\"\n" +
                              "expect <SOH> \"P1\" <STX> \"()\" <ETX> bcc\nsend <ACK>\n");
  EXPECT_EQ(d.OpenDev(dev, '1'), 1) << LastError();
  EXPECT_EQ(p->type, 6u);
  EXPECT_STREQ(p->serial, "123456");
  EXPECT_EQ(p->optionSelect[0], 0);
}

// The acknowledgement may take the meter's answer time (RESP), as every
// other answer: 2,500 ms of 7,000 (on the fixture's clock, ten times the
// real one).
TEST_F(Password, KaskadAcknowledgementWaitsTheAnswerTime) {
  Start("SERNUMB=123456 PASSW=KAS99 RESP=7000", std::string(kRequest) + "send \"/KPC5123456\\r\\n\"\n" +
                                                  "expect <SOH> \"P1\" <STX> \"(KAS99)\" <ETX> bcc\npause 250\nsend <ACK>\n");
  EXPECT_EQ(d.OpenDev(dev, '1'), 1) << LastError();
  NeverShown("KAS99");
}

TEST_F(Password, KaskadPasswordMasked) {
  std::string script = kRequest;
  script += "send \"/KPC5123456\\r\\n\"\nexpect <SOH> \"P1\" <STX> \"(KAS99)\" <ETX> bcc\nsend <NAK>\n";
  Start("SERNUMB=123456 PASSW=KAS99", script);
  EXPECT_EQ(d.OpenDev(dev, '1'), -15);
  NeverShown("KAS99");
}

std::string A1140(const std::string& seed) {
  std::string script = kRequest;
  script += "send \"/GEC5A1140\\r\\n\"\n";
  script += Option("056");
  script.append("send <SOH> \"P0\" <STX> \"(").append(seed).append(")\" <ETX> bcc\n");
  return script;
}

TEST_F(Password, ElsterResponseFromTheLibrary) {
  elsterSetting = ELSTER_STAND_IN;
  Start("SERNUMB=S1 PASSW=PW12", A1140("SEED") + "expect <SOH> \"P2\" <STX> \"(21WPDEES)\" <ETX> bcc\nsend <ACK>\n");
  EXPECT_EQ(d.OpenDev(dev, '1'), 1) << LastError();
  NeverShown("PW12");
  NeverShown("21WPDEES");
}

TEST_F(Password, ElsterResponseCutAt63) {
  elsterSetting = ELSTER_STAND_IN;
  Start("SERNUMB=S1 PASSW=LONG1",
        A1140("SEED") + "expect <SOH> \"P2\" <STX> \"(" + std::string(63, 'x') + ")\" <ETX> bcc\nsend <ACK>\n");
  EXPECT_EQ(d.OpenDev(dev, '1'), 1) << LastError();
}

TEST_F(Password, ElsterLibraryMissing) {
  const struct {
    std::string setting;
    const char* text;
  } cases[] = {
      {"", "[-14] Отсутствует библиотека ElsterEncrypt.dll"},
      {"ElsterEncrypt.so", "[-14] Отсутствует библиотека ElsterEncrypt.dll"},
      {"/nonexistent/ElsterEncrypt.so", "[-14] Отсутствует библиотека ElsterEncrypt.dll"},
      {ELSTER_WITHOUT, "[-14] В ElsterEncrypt.dll отсутствует _Encrypt@12()"},
  };
  std::string script;
  for (size_t i = 0; i < std::size(cases); i++) script += A1140("SEED");
  Start("SERNUMB=S1 PASSW=PW12", script + "silence 300\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    elsterSetting = c.setting;
    EXPECT_EQ(d.OpenDev(dev, '1'), -14);
    EXPECT_EQ(LastError(), c.text);
  }
}

}  // namespace
}  // namespace opentest
