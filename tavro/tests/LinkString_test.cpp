/*
 * Checks ParseLink and ParseFrame on text alone, with no device or socket. One test goes through
 * well-formed strings and the fields they fill, one through strings that must fail with a reason,
 * one through phone numbers that carry link string syntax of their own, and the last through frame
 * texts.
 */
#include "LinkString.h"

#include <gtest/gtest.h>

namespace tavro {
namespace {

// The link strings the port broker builds, one per kind of port.
TEST(LinkString, BrokerStringsParse) {
  // One spec serves all the strings. A successful parse replaces it whole, so nothing carries over
  // from the string before.
  LinkSpec s;
  std::string err;

  ASSERT_TRUE(ParseLink("TRACE:'/var/log/p.log'/ASYNC/COM:3,SPEED=9600,FRAME=7E1,FLOW=NONE", &s, &err)) << err;
  EXPECT_EQ(s.trace, "/var/log/p.log");
  EXPECT_EQ(s.transport, Transport::kSerial);
  EXPECT_EQ(s.com, 3);
  EXPECT_EQ(s.speed, 9600);
  EXPECT_EQ(s.frame, "7E1");
  EXPECT_EQ(s.dialer, Dialer::kNone);

  // Shows that keys are matched in any case (Dialprefix), that a quoted value may hold a comma,
  // and that the prefix goes in front of the number: "9," and "8123" give "9,8123".
  ASSERT_TRUE(ParseLink("ATMODEM:'8123',OTIMEOUT=90000,DIALMODE=PULSE,LINE=NONE,Dialprefix='9,',"
                        "INIT='AT&F E0'/TRACE:'m.log'/ASYNC/COM:1,SPEED=19200,FLOW=RTSCTS,FRAME=8N1",
                        &s, &err))
      << err;
  EXPECT_EQ(s.dialer, Dialer::kAtModem);
  EXPECT_EQ(s.phone, "9,8123");
  EXPECT_TRUE(s.pulse);
  EXPECT_EQ(s.init, "AT&F E0");
  EXPECT_EQ(s.dialTimeoutMs, 90000);
  EXPECT_EQ(s.trace, "m.log");
  EXPECT_EQ(s.flow, "RTSCTS");

  ASSERT_TRUE(ParseLink("ATMODEM:*,OTIMEOUT=120000,INIT=''/ASYNC/COM:2,SPEED=9600,FLOW=NONE,FRAME=8N1", &s, &err))
      << err;
  EXPECT_EQ(s.phone, "*");

  // Blanks after the commas are skipped and do not become part of the key.
  ASSERT_TRUE(ParseLink("GSM:*, OTIMEOUT=300000, INIT='AT+CBST=71'/ASYNC/COM:4,SPEED=115200,FLOW=NONE", &s, &err))
      << err;
  EXPECT_EQ(s.dialer, Dialer::kGsm);
  EXPECT_EQ(s.dialTimeoutMs, 300000);
  EXPECT_EQ(s.init, "AT+CBST=71");

  ASSERT_TRUE(ParseLink("GSM:'+79001234567',SMSMODE=PDU7,INIT=''/ASYNC/COM:4,SPEED=9600,FLOW=NONE", &s, &err)) << err;
  EXPECT_EQ(s.phone, "+79001234567");

  ASSERT_TRUE(ParseLink("ATMODEM:'77',LINE=NONE,Dialprefix=''/TCP:4001,otimeout=60000/SOCKET:10.0.0.5", &s, &err))
      << err;
  EXPECT_EQ(s.transport, Transport::kTcp);
  EXPECT_EQ(s.dialer, Dialer::kAtModem);
  EXPECT_EQ(s.port, 4001);
  EXPECT_EQ(s.host, "10.0.0.5");
  EXPECT_EQ(s.connectTimeoutMs, 60000);

  // An empty host is valid and means waiting for a peer.
  ASSERT_TRUE(ParseLink("TCP:5000/SOCKET:", &s, &err)) << err;
  EXPECT_EQ(s.host, "");
  ASSERT_TRUE(ParseLink("UDP:7000/SOCKET:meter.local", &s, &err)) << err;
  EXPECT_EQ(s.transport, Transport::kUdp);
  EXPECT_EQ(s.host, "meter.local");

  // RAS and TAPI strings parse successfully; it is Vopen that turns them away, by the name in
  // unavailable.
  ASSERT_TRUE(ParseLink("TRACE:'t.log'/TCP:80/RAS:Office", &s, &err)) << err;
  EXPECT_EQ(s.unavailable, "RAS");
  ASSERT_TRUE(ParseLink("TAPI:123,DIRECTADDRESS=ON,DEVICENAME='Modem 1'", &s, &err)) << err;
  EXPECT_EQ(s.unavailable, "TAPI");
}

// Each string breaks one rule, and each must leave a reason as well as fail. The bracketed ones
// already stop at their first character, where a layer name is expected.
TEST(LinkString, RefusedStrings) {
  const char* bad[] = {
      "",
      "<Unsupported modem type 'X'>",
      "<Linkstr not prepared>",
      "ASYNC",
      "COM:1",  // without ASYNC
      "ASYNC/COM:0",
      "ASYNC/COM:1,SPEED=fast",
      "ASYNC/COM:1,FRAME=9N1",
      "ASYNC/COM:1,PARITY=E",  // unknown key
      "ASYNC/COM:1,SPEED=9600,SPEED=1200",  // a key twice
      "ASYNC/COM:1/TCP:5/SOCKET:h",  // two lines
      "TCP:70000/SOCKET:h",
      "TCP:5",
      "UDP:5/SOCKET:h;rm",
      "TRACE:''/ASYNC/COM:1",
      "TRACE:'a'/TRACE:'b'/ASYNC/COM:1",
      "ATMODEM:'12/ASYNC/COM:1",  // unclosed
      "ATMODEM:'1\r2'/ASYNC/COM:1",  // control character
      "ATMODEM:'1;H'/ASYNC/COM:1",  // not a dial number
      "MOXSIM:1/TCP:1/SOCKET:h",
      "UDP:1/SOCKET:h/ASYNC/COM:1",
      "ATMODEM:'1'/UDP:1/SOCKET:h",
  };
  for (const char* text : bad) {
    LinkSpec s;
    std::string err;
    EXPECT_FALSE(ParseLink(text, &s, &err)) << text;
    EXPECT_FALSE(err.empty()) << text;
  }
}

// A number or an init text that carries a quote and a slash cannot add a
// layer of its own: whatever the broker appends behind it makes the string
// fail.
TEST(LinkString, QuotedFieldsCannotStartLayers) {
  // Each closes the quoted number early and goes on with syntax of its own; the text appended
  // behind it then no longer fits.
  const std::string phones[] = {
      "1'/TRACE:'/tmp/evil",
      "1',LINE=NONE,Dialprefix=''/TRACE:'/tmp/evil",
      "1',LINE=NONE,Dialprefix=''/TRACE:'/tmp/evil'/ATMODEM:'2",
      "1'/ASYNC/COM:9,SPEED=9600'",
      "1',SMSMODE=PDU7,INIT='x'/TRACE:'/tmp/evil'/ASYNC/COM:1,FLOW='",
  };
  // In the first, the appended ",OTIMEOUT=90000" lands on TRACE, which takes no keys. In the
  // third, ATMODEM stands where a line layer must come. In the fourth, "9600''" has an apostrophe
  // inside a plain value. The last fits GSM up to COM, which then refuses the appended SMSMODE.
  for (const std::string& phone : phones) {
    // As the broker's dial-up and TCP modem rows build them.
    const std::string m = "ATMODEM:'" + phone +
                          "',OTIMEOUT=90000,DIALMODE=TONE,LINE=NONE,Dialprefix=''/ASYNC/COM:1,SPEED=9600,"
                          "FLOW=NONE,FRAME=8N1";
    const std::string l = "ATMODEM:'" + phone + "',LINE=NONE,Dialprefix=''/TCP:4001,otimeout=60000/SOCKET:h";
    const std::string g = "GSM:'" + phone + "',SMSMODE=PDU7,INIT=''/ASYNC/COM:1,SPEED=9600,FLOW=NONE";
    LinkSpec s;
    // A null error pointer is allowed when the reason is not wanted.
    EXPECT_FALSE(ParseLink(m, &s, nullptr)) << m;
    EXPECT_FALSE(ParseLink(l, &s, nullptr)) << l;
    EXPECT_FALSE(ParseLink(g, &s, nullptr)) << g;
  }
}

// Covers both parity cases of letter, a wrong value in each of the three places, and a text that
// is too short.
TEST(LinkString, Frames) {
  struct Case {
    const char* text;
    bool ok;
    int bits;
    char parity;
    int stop;
  } cases[] = {{"8N1", true, 8, 'N', 1}, {"7E1", true, 7, 'E', 1}, {"7o2", true, 7, 'O', 2},
               {"8E1", true, 8, 'E', 1}, {"6N1", false, 0, 0, 0},  {"8X1", false, 0, 0, 0},
               {"8N3", false, 0, 0, 0},  {"8N", false, 0, 0, 0}};
  for (const Case& c : cases) {
    Frame f;
    ASSERT_EQ(ParseFrame(c.text, &f), c.ok) << c.text;
    // The numbers of a refused case are placeholders and are not compared.
    if (!c.ok) continue;
    EXPECT_EQ(f.bits, c.bits);
    EXPECT_EQ(f.parity, c.parity);
    EXPECT_EQ(f.stop, c.stop);
  }
}

}  // namespace
}  // namespace tavro
