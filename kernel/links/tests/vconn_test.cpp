/*
 * Tests Vconn, the link object that opens a TCP or UDP socket from a link string and reports what
 * happens as events on a queue. A link moves on when _Processing is called, so the helpers poll it
 * and drain its queue into plain Event values that can be compared. The tests cover opening, data
 * exchange, closing, errors, named values and the companion command port. The proxy handshakes run
 * against a one-shot server that records the request and sends a prepared reply.
 */
#include "links/Vconn.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Clock.h"
#include "tests/LoopbackFixture.h"

namespace {

struct Event {
  uint32_t code;
  std::string data;
};

// Every event queued on the link now.
std::vector<Event> Drain(Vconn& v) {
  std::vector<Event> out;
  while (v.que.Count() > 0) {
    _msgque* m = v.que._get(1);
    if (!m) break;
    EXPECT_EQ(m->p1, v.tag);
    // The bytes are copied into the string before FreeMsg releases the message they belong to.
    out.push_back({m->code, std::string(reinterpret_cast<char*>(m->data()), m->length)});
    zelque::FreeMsg(m);
  }
  return out;
}

// Polls until an event with `code` is queued (at most ~5 s).
std::vector<Event> PollFor(Vconn& v, uint32_t code, int notify = 1) {
  // Earlier events are collected too, and the result holds everything up to the pass in which the
  // code appeared.
  std::vector<Event> all;
  for (int i = 0; i < 500; ++i) {
    v._Processing(10, notify);
    for (Event& e : Drain(v)) all.push_back(e);
    for (const Event& e : all)
      if (e.code == code) return all;
  }
  // Records the failure without ending the test, so the caller goes on with the events that did
  // arrive.
  ADD_FAILURE() << "no event " << std::hex << code;
  return all;
}

// Cuts the text at its first zero byte, so a terminator within the event's length doesn't disturb
// the comparison.
std::string Text(const std::string& data) { return std::string(data.c_str()); }

std::string ErrorText(Vconn& v) {
  char text[Vconn::kErrorText];
  v.Verror(text);
  return text;
}

TEST(Vconn, LinkStringsOpenOrFailWithTheirCodes) {
  int port = 0;
  const int listener = lb::Listen(&port);
  const std::string tcp = "TRACE=1 TCP:" + std::to_string(port) + "/SOCKET:127.0.0.1";
  // The returned code must also show up as State(). In these cases -10010 stands for a link string
  // that isn't supported, -20001 for dial-up and -20003 for a host name that can't be resolved.
  // The UDP case opens without a peer, because a datagram socket needs no handshake.
  struct Case {
    std::string link;
    int result;
    const char* error;
  } cases[] = {
      {tcp, 1, "NO ERROR"},
      {"UDP:9/SOCKET:127.0.0.1", 1, "NO ERROR"},
      {"TCP:0/SOCKET:*", 1, "NO ERROR"},
      {"TCP:5000", -10010, "unsupported 'TCP:5000'"},
      {"SOCKET:127.0.0.1", -10010, "can support 'TCP: or UDP:' only"},
      {"TCP:5000/RAS:Office_1 IPADDRESS=10.0.0.1", -20001, "RAS error 'dial-up networking is not available'"},
      {"TCP:5000/SOCKET:1.2.3.999", -20003, "error gethostbyname(1.2.3.999)"},
  };
  for (const Case& c : cases) {
    Vconn v;
    EXPECT_EQ(v._Vopen(c.link.c_str()), c.result) << c.link;
    EXPECT_EQ(v.State(), c.result) << c.link;
    EXPECT_EQ(ErrorText(v), c.error) << c.link;
    EXPECT_EQ(v.Status() & kVsOpen, c.result > 0 ? kVsOpen : 0u) << c.link;
    EXPECT_TRUE(Drain(v).empty()) << "errors of an open are set without notification: " << c.link;
  }
  // A failed dial-up open also leaves its outcome as a named value, which can be read although the
  // link never opened.
  Vconn ras;
  ras._Vopen("TCP:1/RAS:Office");
  char value[Vconn::kSlotValue] = "";
  EXPECT_EQ(ras.Vgetpar("ras.state", value), 1);
  EXPECT_STREQ(value, "ERROR");
  close(listener);
}

TEST(Vconn, SecondOpenKeepsTheSocketAndFailedOpenRetries) {
  Vconn v;
  ASSERT_EQ(v._Vopen("TCP:0/SOCKET:*"), 1);
  const int port = v.LocalPort();
  // Returns 1 although the string asks for something else. The unchanged port shows that the first
  // socket is still in use.
  EXPECT_EQ(v._Vopen("UDP:1/SOCKET:127.0.0.1"), 1);
  EXPECT_EQ(v.LocalPort(), port);

  // A failed open, by contrast, doesn't block the next one on the same object.
  Vconn w;
  EXPECT_EQ(w._Vopen("TCP:1"), -10010);
  EXPECT_EQ(w._Vopen("TCP:0/SOCKET:*"), 1);
}

TEST(Vconn, ListenerAndClientExchangeDataAndSeePeerClose) {
  Vconn server;
  ASSERT_EQ(server._Vopen("TCP:0/SOCKET:*"), 1);
  const std::string link = "TCP:" + std::to_string(server.LocalPort()) + "/SOCKET:127.0.0.1";
  Vconn client;
  char err[Vconn::kErrorText] = "";
  ASSERT_EQ(client.ConnectLink(link.c_str(), err), 1) << err;
  EXPECT_TRUE(client.Status() & kVsConnected);
  PollFor(server, kVcConnected);

  ASSERT_EQ(client.Vwrite("hello", 5), 5);
  auto events = PollFor(server, kVcData);
  // A data event starts with a 4-byte length in host order, followed by the bytes themselves: 4 +
  // 5 = 9 for hello.
  ASSERT_EQ(events.back().data.size(), 9u);
  uint32_t len = 0;
  std::memcpy(&len, events.back().data.data(), 4);
  EXPECT_EQ(len, 5u);
  EXPECT_EQ(events.back().data.substr(4), "hello");
  EXPECT_EQ(server.Received(), 5u);
  EXPECT_EQ(client.Sent(), 5u);

  char text[32], name[256];
  in_addr addr{};
  int port = 0;
  ASSERT_EQ(server.GetPeer(text, &addr, name, &port), 0);
  EXPECT_STREQ(text, "127.0.0.1");
  EXPECT_EQ(ntohl(addr.s_addr), INADDR_LOOPBACK);
  EXPECT_NE(port, 0);

  // Peer close: OnDISCONNECT runs even without notification.
  client.Vclose();
  EXPECT_TRUE(client.Status() & kVsClosed);
  PollFor(server, kVcDisconnected, 0);
  // Both bits must be gone. kVsPeerClosed tells this end's closure from the one asked for by
  // Vclose, which the client shows as kVsClosed.
  EXPECT_EQ(server.Status() & (kVsConnected | kVsOpen), 0u);
  EXPECT_TRUE(server.Status() & kVsPeerClosed);
  EXPECT_EQ(server.State(), -1);

  char buf[4];
  EXPECT_EQ(server.Vread(buf, 4), -10016);
  EXPECT_EQ(ErrorText(server), "port not connected");
}

TEST(Vconn, RefusedConnectionEndsConnectLinkWithTheSocketError) {
  int port = 0;
  // Listening and closing at once yields a port number that was free a moment ago, so the system
  // refuses the connection.
  close(lb::Listen(&port));  // a port nobody listens on
  Vconn v;
  char err[Vconn::kErrorText] = "";
  const std::string link = "TCP:" + std::to_string(port) + "/SOCKET:127.0.0.1";
  EXPECT_EQ(v.ConnectLink(link.c_str(), err), 0);
  EXPECT_EQ(std::string(err), "Windows Sockets error " + std::to_string(ECONNREFUSED));
  EXPECT_EQ(v.State(), -1);

  // When the open itself fails, ConnectLink wraps the code and text of that error in its own
  // message.
  EXPECT_EQ(v.ConnectLink("TCP:5000", err), 0);
  EXPECT_STREQ(err, "ConnectLink().Vopen(TCP:5000) : [-10010] unsupported 'TCP:5000'");
}

TEST(Vconn, ConnectLinkGivesUpAfterItsWait) {
  ts::FakeClock clock;
  ts::ScopedClock scoped(&clock);
  Vconn v;
  // Has to come before ConnectLink, whose wait it limits.
  v.SetConnectWait(3000);
  char err[Vconn::kErrorText] = "";
  // A listener never connects by itself.
  EXPECT_EQ(v.ConnectLink("TCP:0/SOCKET:*", err), 0);
  EXPECT_STREQ(err, "wait timeout");
}

TEST(Vconn, UdpListenerReceivesDatagrams) {
  Vconn v;
  ASSERT_EQ(v._Vopen("UDP:0/SOCKET:*"), 1);
  // No connection is made for UDP, so the listener goes straight to a data event, with the same
  // 4-byte length in front.
  const int s = lb::Connect(v.LocalPort(), SOCK_DGRAM);
  lb::Send(s, "ping");
  auto events = PollFor(v, kVcData);
  EXPECT_EQ(events.back().data.substr(4), "ping");
  close(s);
}

TEST(Vconn, NamedValuesFillThirtyOneSlotsAndAlwaysNotify) {
  Vconn v;
  // With notification off, filling the slots queues nothing, so the two events counted below come
  // from the later calls.
  for (int i = 1; i <= 31; ++i) v.MakeNONSTD(("N" + std::to_string(i)).c_str(), std::to_string(i).c_str(), 0);
  EXPECT_TRUE(Drain(v).empty());
  char value[Vconn::kSlotValue];
  v.MakeNONSTD("n7", "seven", 1);  // same name, any case: replaced
  ASSERT_EQ(v.Vgetpar("N7", value), 1);
  EXPECT_STREQ(value, "seven");

  v.MakeNONSTD("EXTRA", "x", 1);  // the 33rd name: not stored, still notified
  EXPECT_EQ(v.Vgetpar("EXTRA", value), -10021);
  // This name reads back as the name set last, even one that found no slot. As no value was stored
  // for EXTRA, its event text ends after the equals sign.
  ASSERT_EQ(v.Vgetpar("nonstd", value), 1);
  EXPECT_STREQ(value, "EXTRA");
  auto events = Drain(v);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].code, kVcNamedValue);
  EXPECT_EQ(Text(events[0].data), "n7 = seven");
  EXPECT_EQ(Text(events[1].data), "EXTRA = ");
}

TEST(Vconn, ErrorsControlAndNoErrorText) {
  Vconn v;
  char text[Vconn::kErrorText];
  EXPECT_EQ(v.Verror(text), 0);
  EXPECT_STREQ(text, "NO ERROR");
  // The first argument asks for an event, and the code is handed back so that a caller can return
  // it directly. RcPending below sets its error without an event.
  EXPECT_EQ(v.SetError(1, -5, "bad %d", 7), -5);
  EXPECT_TRUE(v.Status() & kVsError);
  auto events = Drain(v);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].code, kVcError);
  EXPECT_EQ(Text(events[0].data), "bad 7");
  EXPECT_EQ(v.RcPending(-1), -10016);
  EXPECT_EQ(ErrorText(v), "RcPending(): port not connected");
  EXPECT_TRUE(Drain(v).empty());
  for (uint32_t cmd : {0x202011u, 0x202012u, 0x202013u, 0x202014u, 0x202015u}) EXPECT_EQ(v.Vctl(cmd, 0), 1);
  EXPECT_EQ(v.Vctl(0x1234, 0), -10099);
}

TEST(Vconn, MoxaRatesAndFrames) {
  const int rates[] = {300, 600, 1200, 2400, 4800, 4800, 9600, 19200, 38400, 57600,
                       115200, 230400, 460800, 921600, 150, 134, 110, 75, 50};
  // An index outside 0 to 18 falls back to 9600. The 4800 appears at both 4 and 5, so a rate can't
  // be mapped back to a single index.
  for (int i = 0; i < 19; ++i) EXPECT_EQ(MoxaRateVal(i), rates[i]) << i;
  EXPECT_EQ(MoxaRateVal(19), 9600);
  EXPECT_EQ(MoxaRateVal(-1), 9600);
  // The low two bits plus 5 are the data bits, the next bit selects 1 or 2 stop bits, and the bits
  // above give the parity. 0x0B is 01 0 11: even parity, 1 stop bit, 8 data bits, so 8E1. Parity
  // value 3 is shown as a question mark.
  struct {
    uint8_t mode;
    const char* text;
  } frames[] = {{3, "8N1"}, {0, "5N1"}, {0x0B, "8E1"}, {0x12, "7O1"}, {0x1F, "8?2"}, {0x06, "7N2"}};
  for (auto& f : frames) {
    char out[4];
    MoxaFrame(f.mode, out);
    EXPECT_STREQ(out, f.text) << int(f.mode);
  }
}

TEST(Vconn, CommandPortAnswersAndSetsNamedValuesOnTheMainLink) {
  Vconn main;
  ASSERT_EQ(main._Vopen("UDP:0/SOCKET:*/MOXSIM:0"), 1);
  EXPECT_EQ(main.Kind(), kLinkMain);
  Vconn* cmd = main.Companion();
  ASSERT_NE(cmd, nullptr);
  EXPECT_EQ(cmd->Kind(), kLinkCommandPort);
  const int s = lb::Connect(cmd->LocalPort());
  ASSERT_GE(s, 0);
  // The companion alone is run here, yet the values it receives must appear on the main link.
  auto serve = [&](int rounds) {
    for (int i = 0; i < rounds; ++i) cmd->_Processing(1, 1);
  };
  serve(3);
  ASSERT_TRUE(cmd->Status() & kVsConnected);

  // A command is a code, a count and that many argument bytes. {0x2C, 4, 7, 0x0B, 0, 1} selects
  // rate index 7 (19200), frame 0x0B (8E1), DTR off and RTS on. The unlisted code 0x77 is still
  // answered with OK but sets nothing.
  struct Case {
    std::string command;
    std::string answer;
    std::vector<std::pair<const char*, const char*>> values;
  } cases[] = {
      {{0x12, 2, 1, 0}, {0x12, 'O', 'K'}, {{"COM.DTR", "ON"}, {"COM.RTS", "OFF"}}},
      {{0x10, 2, 6, 3}, {0x10, 'O', 'K'}, {{"COM.FRAME", "8N1"}, {"COM.SPEED", "9600"}}},
      {{0x13, 0}, {0x13, 3, 1, 1, 0}, {}},
      {{0x17, 4, 10, 0, 0, 0}, {0x17, 'O', 'K'}, {{"COM.SPEED", "115200"}}},
      {{0x2C, 4, 7, 0x0B, 0, 1},
       {0x2C, 3, 1, 1, 1},
       {{"COM.FRAME", "8E1"}, {"COM.DTR", "OFF"}, {"COM.RTS", "ON"}, {"COM.SPEED", "19200"}}},
      {{0x2F, 0}, {0x2F, 2, 0, 0}, {}},
      {{0x11, 0}, {0x11, 'O', 'K'}, {}},
      {{0x77, 1, 5}, {0x77, 'O', 'K'}, {}},
  };
  for (const Case& c : cases) {
    // Removes the events of the previous case, so the count at the end belongs to this command
    // alone.
    Drain(main);
    // Sent in two writes: the command is answered once complete.
    lb::Send(s, c.command.substr(0, 1));
    serve(3);
    lb::Send(s, c.command.substr(1));
    std::string answer;
    for (int i = 0; i < 2000 && answer.size() < c.answer.size(); ++i) {
      serve(1);
      char buf[16];
      // The read must not block, because this same thread has to keep running the companion for
      // the answer to appear.
      const ssize_t got = recv(s, buf, sizeof buf, MSG_DONTWAIT);
      if (got > 0) answer.append(buf, static_cast<size_t>(got));
    }
    EXPECT_EQ(answer, c.answer) << int(uint8_t(c.command[0]));
    char value[Vconn::kSlotValue];
    for (auto& [name, expected] : c.values) {
      ASSERT_EQ(main.Vgetpar(name, value), 1) << name;
      EXPECT_STREQ(value, expected) << name;
    }
    EXPECT_EQ(Drain(main).size(), c.values.size()) << "one named-value event per value";
  }
  close(s);
}

// ---- proxies ----

struct ProxyCase {
  std::string reply;
  int result;
  const char* error;
};

TEST(Vconn, Socks4HandshakeChecksTheReply) {
  const ProxyCase cases[] = {
      {std::string("\0\x5A\0\0\0\0\0\0", 8), 1, "NO ERROR"},
      {std::string("\0\x5B\0\0\0\0\0\0", 8), -10016, "SOCKS4: result code (91)"},
      {std::string("\x05\x5A\0\0\0\0\0\0", 8), -10016, "SOCKS4: bad reply packet VN value (5)"},
      {std::string("\0\x5A\0", 3), -10016, "SOCKS4: bad reply packet length (3)"},
  };
  for (const ProxyCase& c : cases) {
    std::string request;
    lb::OneShotServer proxy([&](int s) {
      // 13 bytes are the 8 fixed ones, the four letters of the user name and its terminating zero.
      // The proxy reads them before it replies, so request is filled by the time VSOCKS4 returns.
      request = lb::ReadN(s, 13);
      lb::Send(s, c.reply);
      lb::ReadN(s, 1);  // until the client goes
    });
    Vconn v;
    char err[Vconn::kErrorText];
    ASSERT_EQ(v.ConnectLink(("TCP:" + std::to_string(proxy.port()) + "/SOCKET:127.0.0.1").c_str(), err), 1);
    EXPECT_EQ(v.VSOCKS4(1, 80, "127.0.0.1", "user"), c.result);
    EXPECT_EQ(ErrorText(v), c.error);
    // Port 80 is sent as 00 50 and the address as 7F 00 00 01, both high byte first.
    EXPECT_EQ(request, std::string("\x04\x01\x00\x50\x7F\x00\x00\x01user\0", 13));
    v.Vclose();
  }
}

TEST(Vconn, HttpConnectNeedsStatus200) {
  // The version and the letter case may vary, but the status must be 200.
  const ProxyCase cases[] = {
      {"HTTP/1.0 200 Connection established\r\n\r\n", 1, "NO ERROR"},
      {"http/1.1 200 ok\r\n\r\n", 1, "NO ERROR"},
      {"HTTP/1.0 403 Forbidden\r\n\r\n", -10016, "VHTTPCONNECT: bad answer"},
      {"SOCKS", -10016, "VHTTPCONNECT: bad answer"},
  };
  // The 38 bytes include the string's terminating zero: 35 for the request line, two newlines and
  // the terminator.
  const std::string expected("CONNECT meter.example:4001 HTTP/1.0\n\n", 38);
  for (const ProxyCase& c : cases) {
    std::string request;
    lb::OneShotServer proxy([&](int s) {
      request = lb::ReadN(s, expected.size());
      lb::Send(s, c.reply);
      lb::ReadN(s, 1);
    });
    Vconn v;
    char err[Vconn::kErrorText];
    ASSERT_EQ(v.ConnectLink(("TCP:" + std::to_string(proxy.port()) + "/SOCKET:127.0.0.1").c_str(), err), 1);
    EXPECT_EQ(v.VHTTPCONNECT(4001, "meter.example"), c.result) << c.reply;
    EXPECT_EQ(ErrorText(v), c.error);
    EXPECT_EQ(request, expected);
    v.Vclose();
  }
}

TEST(Vconn, SilentProxyTimesOut) {
  // Reads without replying. The two requests together stay below 100 bytes, so the proxy keeps
  // waiting until Vclose ends its read.
  lb::OneShotServer proxy([](int s) { lb::ReadN(s, 100); });
  Vconn v;
  char err[Vconn::kErrorText];
  ASSERT_EQ(v.ConnectLink(("TCP:" + std::to_string(proxy.port()) + "/SOCKET:127.0.0.1").c_str(), err), 1);
  // Installed after ConnectLink, so the connection is made on the normal clock and the fake one
  // applies to the two handshakes.
  ts::FakeClock clock;
  ts::ScopedClock scoped(&clock);
  EXPECT_EQ(v.VSOCKS4(1, 80, "127.0.0.1", ""), -10016);
  EXPECT_EQ(ErrorText(v), "SOCKS4: timeout");
  EXPECT_EQ(v.VHTTPCONNECT(80, "x"), -10016);
  EXPECT_EQ(ErrorText(v), "VHTTPCONNECT: timeout");
  v.Vclose();
}

}  // namespace
