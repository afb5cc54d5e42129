/*
 * Drives the library through its public calls against real peers: a pseudo-terminal for serial
 * lines and modems, and local sockets for TCP and UDP. A typical test opens a link, registers an
 * Events recorder, waits for V_EV_CANWRITE, exchanges bytes with the peer and closes the handle.
 * Connecting happens on a thread of the library, so the tests wait for events or poll with a time
 * limit instead of expecting a state straight after Vopen. Opening failures are read with
 * ErrorText(-1), later ones with ErrorText(h).
 */
#include <gtest/gtest.h>
#include <termios.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <fstream>
#include <string>
#include <vector>

#include "Peers.h"
#include "SettingsStore.h"
#include "Tavro.h"
#include "TestKit.h"

namespace {

// Records the events of one link, in order.
class Events {
 public:
  // Registers one callback for each of the seven event bits, 1 to 64. The link keeps the addresses
  // of the slots, so it should be closed before this object ends.
  explicit Events(int handle) {
    for (int i = 0; i < 7; ++i) {
      slots_[i] = {this, 1 << i};
      EXPECT_EQ(Vsetevent(handle, 1 << i, &Events::On, &slots_[i]), 0);
    }
  }
  // The event came within ms: a limit for a busy machine; events come at once.
  bool WaitFor(int event, int ms = 30000) {
    std::unique_lock<std::mutex> g(m_);
    // Looks at everything recorded so far, so an event that came before the call satisfies it at
    // once.
    return cv_.wait_for(g, std::chrono::milliseconds(ms), [&] { return Count(event) > 0; });
  }
  int Count(int event) const {
    int n = 0;
    for (int e : seen_) n += e == event;
    return n;
  }
  std::vector<int> Seen() {
    std::lock_guard<std::mutex> g(m_);
    return seen_;
  }

 private:
  // The callback is told the handle and a context but not which event occurred, so each event gets
  // a context of its own that names it.
  struct Slot {
    Events* self;
    int event;
  };
  // Called by the library; the lock orders it against the test thread, which waits on cv_.
  static void On(int, void* ctx) {
    auto* s = static_cast<Slot*>(ctx);
    std::lock_guard<std::mutex> g(s->self->m_);
    s->self->seen_.push_back(s->event);
    s->self->cv_.notify_all();
  }
  Slot slots_[7];
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<int> seen_;
};

// Gathers input until n bytes have come, the link reports an error or the time is up. The result
// may be shorter than n, or longer if more was waiting, so comparing it with the expected text
// checks the length as well.
std::string ReadAll(int h, size_t n, int ms = 5000) {
  std::string got;
  tk::WaitFor(
      [&] {
        char buf[256];
        int r = Vread(h, buf, sizeof buf);
        if (r > 0) got.append(buf, static_cast<size_t>(r));
        return got.size() >= n || r < 0;
      },
      ms);
  return got;
}

// With -1 this is the reason for the calling thread's last failed Vopen.
std::string ErrorText(int h) {
  char text[256];
  Verror(h, text);
  return text;
}

// A settings store of the test's own naming COM7 as a pseudo-terminal.
class SerialLink : public ::testing::Test {
 protected:
  void SetUp() override {
    ts::SettingsStore store(dir_.file("registry.ini"));
    ASSERT_EQ(store.CreateKey("SOFTWARE\\Tavro"), ts::kRegOk);
    ASSERT_EQ(store.SetValue("SOFTWARE\\Tavro", "COM7", ts::kRegSz, pty_.slavePath()), ts::kRegOk);
  }
  // dir_ must be declared before env_, whose initializer takes the path from it. The variable
  // sends the settings lookup to this test's own file.
  tk::TempDir dir_;
  tk::EnvGuard env_{"TESMORA_REGISTRY", dir_.file("registry.ini").c_str()};
  tk::Pty pty_;
};

// One pass over a link's life: connect, exchange, purge, change parameters, refuse bad ones,
// trace, close.
TEST_F(SerialLink, ConnectsExchangesAndChangesSpeed) {
  const std::string trace = dir_.file("line.log");
  int h = Vopen(("TRACE:'" + trace + "'/ASYNC/COM:7,SPEED=9600,FRAME=8N1,FLOW=NONE").c_str());
  ASSERT_GE(h, 0) << ErrorText(-1);
  Events ev(h);
  ASSERT_TRUE(ev.WaitFor(V_EV_CANWRITE));
  EXPECT_EQ(ev.Seen().front(), V_EV_CONNECT);
  EXPECT_EQ(Vstat(h, V_STAT_LINKUP), 1);

  // Bytes above 0x7F, and a NUL in the other direction, show that the line is raw and that
  // lengths, not terminators, count.
  ASSERT_EQ(Vwrite(h, "\x01\x80\xFF", 3), 3);
  EXPECT_EQ(pty_.Read(3), std::string("\x01\x80\xFF", 3));
  ASSERT_TRUE(pty_.Write(std::string("ok\0", 3)));
  ASSERT_TRUE(ev.WaitFor(V_EV_CANREAD));
  // V_EV_CANREAD may come after the first byte, so the count is polled until all three are there.
  ASSERT_TRUE(tk::WaitFor([&] { return Vstat(h, V_STAT_INPUT) == 3; }));
  EXPECT_EQ(ReadAll(h, 3), std::string("ok\0", 3));
  EXPECT_EQ(Vread(h, nullptr, 0), 0);

  // Purge drops what waits.
  ASSERT_TRUE(pty_.Write("junk"));
  ASSERT_TRUE(tk::WaitFor([&] { return Vstat(h, V_STAT_INPUT) == 4; }));
  EXPECT_EQ(Vctl(h, V_PURGE_INPUT, 0), 0);
  EXPECT_EQ(Vstat(h, V_STAT_INPUT), 0);

  // Speed and frame on the fly; the line itself carries them.
  char out[64];
  EXPECT_EQ(Vsetpar(h, "SPEED=19200"), 0);
  EXPECT_GT(Vgetpar(h, "SPEED", out), 0);
  EXPECT_STREQ(out, "19200");
  // Two parameters in one call, separated by a blank, the first with its "COM." prefix.
  EXPECT_EQ(Vsetpar(h, "COM.SPEED=300 FRAME=7E2"), 0) << ErrorText(h);
  termios t{};
  // The settings belong to the terminal and not to a descriptor, so a second descriptor sees what
  // the link has set.
  int fd = open(pty_.slavePath().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  tcgetattr(fd, &t);
  close(fd);
  EXPECT_EQ(cfgetospeed(&t), B300);
  EXPECT_TRUE(t.c_cflag & CSTOPB);
  EXPECT_FALSE(t.c_cflag & PARENB);  // 7E2: parity in software
  EXPECT_EQ(Vsetpar(h, "COM.DTR=ON,COM.RTS=OFF"), 0);
  EXPECT_GT(Vgetpar(h, "COM.RTS", out), 0);
  EXPECT_STREQ(out, "OFF");

  // 12345 is a number but not a speed in the table; an empty text is refused too, not taken as
  // nothing to do.
  struct Bad {
    const char* text;
  } bad[] = {{"SPEED=12345"}, {"SPEED=x"}, {"FRAME=9Q1"}, {"COM.DTR=MAYBE"}, {"BAUD=9600"}, {""}};
  for (const Bad& b : bad) EXPECT_EQ(Vsetpar(h, b.text), V_ERR_PARAM) << b.text;
  EXPECT_STREQ(out, "OFF");
  EXPECT_EQ(Vgetpar(h, "NOSUCH", out), V_ERR_PARAM);
  EXPECT_EQ(Vctl(h, 0x7777, 0), V_ERR_CONTROL);
  EXPECT_EQ(Vstat(h, 0x7777), V_ERR_CONTROL);

  EXPECT_EQ(Vtrace(h, "hello trace"), 0);
  EXPECT_EQ(Vclose(h), 0);
  // The first close emptied the slot, so the handle is unknown to every later call.
  EXPECT_EQ(Vclose(h), V_ERR_HANDLE);
  EXPECT_EQ(Vread(h, out, 1), V_ERR_HANDLE);

  std::string log;
  {
    // Read after the close. The trace shows bytes in hex, so "ok" and its NUL appear as 6F 6B 00.
    FILE* f = fopen(trace.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char line[512];
    while (fgets(line, sizeof line, f)) log += line;
    fclose(f);
  }
  EXPECT_NE(log.find("--> 01 80 FF"), std::string::npos) << log;
  EXPECT_NE(log.find("<-- 6F 6B 00"), std::string::npos) << log;
  EXPECT_NE(log.find("hello trace"), std::string::npos) << log;
}

// 7E1 keeps the line at eight bits and puts the parity into bit 7.
TEST_F(SerialLink, SoftwareParity) {
  int h = Vopen("ASYNC/COM:7,SPEED=300,FRAME=7E1,FLOW=NONE");
  ASSERT_GE(h, 0) << ErrorText(-1);
  Events ev(h);
  ASSERT_TRUE(ev.WaitFor(V_EV_CANWRITE));
  // '1' (three bits) gets bit 7; '3' (four bits) does not.
  ASSERT_EQ(Vwrite(h, "13\xB1", 3), 3);
  // The third byte, 0xB1, is '1' with bit 7 already set. Its parity is worked out from the low
  // seven bits, so it leaves as 0xB1 again.
  EXPECT_EQ(pty_.Read(3), "\xB1\x33\xB1");
  ASSERT_TRUE(pty_.Write("\xB1\x33"));
  // On the way in, bit 7 is taken off: 0xB1 reads as '1'.
  EXPECT_EQ(ReadAll(h, 2), "13");
  ASSERT_EQ(Vsetpar(h, "FRAME=7O1"), 0);
  ASSERT_EQ(Vwrite(h, "13", 2), 2);
  // Odd parity turns it round: 0x31 has three bits set and stays, 0x33 has four and becomes 0xB3.
  EXPECT_EQ(pty_.Read(2), "\x31\xB3");
  ASSERT_EQ(Vsetpar(h, "FRAME=8N1"), 0);
  ASSERT_TRUE(pty_.Write("\xB1"));
  // With eight bits and no parity, 0xB1 arrives whole.
  EXPECT_EQ(ReadAll(h, 1), "\xB1");
  Vclose(h);
}

// A pseudo-terminal has no parity bit: it takes 8E1 once without it and
// refuses the same request again; every later open of the line still works.
TEST_F(SerialLink, EightBitParityOnALineWithoutItOpensEveryTime) {
  // The first round meets a fresh terminal; the later ones find it already set up, with parity as
  // the only difference, which is the case Configure retries without the bit.
  for (int session = 0; session < 3; ++session) {
    int h = Vopen("ASYNC/COM:7,SPEED=9600,FRAME=8E1,FLOW=NONE");
    ASSERT_GE(h, 0) << "session " << session << ": " << ErrorText(-1);
    Events ev(h);
    ASSERT_TRUE(ev.WaitFor(V_EV_CANWRITE));
    ASSERT_EQ(Vwrite(h, "\xB1", 1), 1);
    EXPECT_EQ(pty_.Read(1), "\xB1");
    // Asking for the same frame on the open link must succeed in the same way.
    EXPECT_EQ(Vsetpar(h, "FRAME=8E1"), 0) << ErrorText(h);
    Vclose(h);
  }
}

// Running without the parity bit the frame asks for is said once, in the
// line's trace.
TEST_F(SerialLink, ALineWithoutParityTracesItOnce) {
  const std::string trace = dir_.file("line.log");
  int h = Vopen(("TRACE:'" + trace + "'/ASYNC/COM:7,SPEED=9600,FRAME=8E1,FLOW=NONE").c_str());
  ASSERT_GE(h, 0) << ErrorText(-1);
  Events ev(h);
  ASSERT_TRUE(ev.WaitFor(V_EV_CANWRITE));
  Vclose(h);
  std::ifstream f(trace);
  int lines = 0;
  // Adds one for each line that holds the words, so a repeated notice would show up as 2.
  for (std::string l; std::getline(f, l);) lines += l.find("NO PARITY") != std::string::npos;
  EXPECT_EQ(lines, 1);
}

// After a hang-up the handle stays valid until Vclose, but reads and writes give V_ERR_IO and the
// status shows the link down.
TEST_F(SerialLink, HangUpOfTheFarEndIsADisconnect) {
  int h = Vopen("ASYNC/COM:7,SPEED=9600");
  ASSERT_GE(h, 0) << ErrorText(-1);
  Events ev(h);
  ASSERT_TRUE(ev.WaitFor(V_EV_CANWRITE));
  pty_.HangUp();
  ASSERT_TRUE(ev.WaitFor(V_EV_DISCONNECT));
  EXPECT_EQ(Vstat(h, V_STAT_LINKUP), 0);
  char c;
  EXPECT_EQ(Vread(h, &c, 1), V_ERR_IO);
  EXPECT_EQ(Vwrite(h, "x", 1), V_ERR_IO);
  Vclose(h);
}

// Failures that Vopen itself reports, each with its code and a piece of its text. COM8 has no
// entry in the test's settings, so it falls back to /dev/ttyS7. The speed and flow cases pass
// ParseLink and are refused only when the link is opened.
TEST_F(SerialLink, OpenFailuresSayWhy) {
  struct Case {
    const char* link;
    int code;
    const char* text;
  } cases[] = {
      {"ASYNC/COM:8,SPEED=9600", V_ERR_OPEN, "cannot open /dev/ttyS7"},
      {"ASYNC/COM:7,SPEED=12345", V_ERR_OPEN, "unsupported speed 12345"},
      {"ASYNC/COM:7,FLOW=MAGIC", V_ERR_LINKSTR, "FLOW"},
      {"TAPI:123,DIRECTADDRESS=ON,DEVICENAME='m'", V_ERR_UNAVAILABLE, "not available on Linux"},
      {"TCP:80/RAS:Office", V_ERR_UNAVAILABLE, "not available on Linux"},
      {"SOCKET:x", V_ERR_LINKSTR, "link string"},
      {"TRACE:'/nonexistent/dir/t.log'/ASYNC/COM:7", V_ERR_OPEN, "trace file"},
  };
  for (const Case& c : cases) {
    // On a machine that has this device, opening it may work, so the case is left out there.
    if (c.code == V_ERR_OPEN && access("/dev/ttyS7", F_OK) == 0 && strstr(c.text, "ttyS7")) continue;
    EXPECT_EQ(Vopen(c.link), c.code) << c.link;
    EXPECT_NE(ErrorText(-1).find(c.text), std::string::npos) << c.link << ": " << ErrorText(-1);
  }
}

// An AT modem on the line: dialled, data after CONNECT, hung up.
TEST_F(SerialLink, ModemDialsAndHangsUp) {
  // The test plays the modem's side of the dialogue, so the order of reads and replies must follow
  // the library's commands: AT, the init text, then the dial command.
  int h = Vopen("ATMODEM:'5551',OTIMEOUT=5000,DIALMODE=TONE,LINE=NONE,Dialprefix='9',INIT='ATE0'/"
                "ASYNC/COM:7,SPEED=9600,FLOW=NONE,FRAME=8N1");
  ASSERT_GE(h, 0) << ErrorText(-1);
  Events ev(h);
  EXPECT_EQ(pty_.ReadUntil("\r"), "AT\r");
  pty_.Write("AT\r\r\nOK\r\n");
  EXPECT_EQ(pty_.ReadUntil("\r"), "ATE0\r");
  pty_.Write("\r\nOK\r\n");
  // T for tone dialling, then prefix 9 and number 5551.
  EXPECT_EQ(pty_.ReadUntil("\r"), "ATDT95551\r");
  EXPECT_EQ(Vwrite(h, "x", 1), V_ERR_IO);  // not yet connected
  EXPECT_EQ(Vstat(h, V_STAT_LINKUP), 0);
  // The two bytes behind the CONNECT line are already data and must reach the reader, including
  // the 0x0D, which is not to be taken for a line end.
  pty_.Write("\r\nCONNECT 9600\r\n\x10\x0D");
  ASSERT_TRUE(ev.WaitFor(V_EV_CANWRITE));
  EXPECT_EQ(ReadAll(h, 2), "\x10\x0D");
  // Shortens the silence around "+++" so that the hang-up does not slow the test.
  ASSERT_EQ(Vctl(h, V_ESCAPE_GUARD, 50), 0);
  ASSERT_EQ(Vctl(h, V_DISCONNECT, 0), 0);
  EXPECT_NE(pty_.ReadUntil("+++").find("+++"), std::string::npos);
  EXPECT_EQ(pty_.ReadUntil("\r"), "ATH\r");
  pty_.Write("\r\nOK\r\n");
  ASSERT_TRUE(ev.WaitFor(V_EV_DISCONNECT));
  // A disconnect that was asked for is not an error.
  EXPECT_EQ(ev.Count(V_EV_ERROR), 0);
  Vclose(h);
}

TEST_F(SerialLink, ModemRefusalIsAnError) {
  int h = Vopen("GSM:'89001',SMSMODE=PDU7,INIT=''/ASYNC/COM:7,SPEED=9600,FLOW=NONE");
  ASSERT_GE(h, 0) << ErrorText(-1);
  Events ev(h);
  EXPECT_EQ(pty_.ReadUntil("\r"), "AT\r");
  pty_.Write("OK\r\n");
  // An empty INIT sends nothing, so the dial command follows AT directly; for GSM it has no T.
  EXPECT_EQ(pty_.ReadUntil("\r"), "ATD89001\r");
  pty_.Write("NO CARRIER\r\n");
  ASSERT_TRUE(ev.WaitFor(V_EV_ERROR));
  // A null buffer asks for the code alone.
  EXPECT_EQ(Verror(h, nullptr), V_ERR_MODEM);
  EXPECT_NE(ErrorText(h).find("NO CARRIER"), std::string::npos);
  EXPECT_EQ(ev.Count(V_EV_CONNECT), 0);
  Vclose(h);
}

TEST_F(SerialLink, AbortEndsADialInProgress) {
  // The number "*" answers calls, so after AT the link waits for a ring that this test never
  // sends. Only the abort can end it in time.
  int h = Vopen("ATMODEM:*,OTIMEOUT=120000,INIT=''/ASYNC/COM:7,SPEED=9600,FLOW=NONE,FRAME=8N1");
  ASSERT_GE(h, 0) << ErrorText(-1);
  Events ev(h);
  EXPECT_EQ(pty_.ReadUntil("\r"), "AT\r");
  pty_.Write("OK\r\n");  // then waits for RING
  EXPECT_EQ(Vctl(h, V_ABORT, 0), 0);
  ASSERT_TRUE(ev.WaitFor(V_EV_DISCONNECT));  // long before the dial's two minutes
  EXPECT_EQ(Verror(h, nullptr), V_ERR_ABORTED);
  EXPECT_EQ(ev.Count(V_EV_CONNECT), 0);
  Vclose(h);
}

TEST(NetLink, TcpClientEchoAndPeerClose) {
  // Echoes one read and returns, which closes the connection and gives the link its disconnect.
  tk::TcpPeer peer([](int fd) {
    char buf[16];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0 && write(fd, buf, static_cast<size_t>(n)) != n) return;
    // then closes
  });
  int h = Vopen(("TCP:" + std::to_string(peer.port()) + ",otimeout=3000/SOCKET:127.0.0.1").c_str());
  ASSERT_GE(h, 0) << ErrorText(-1);
  Events ev(h);
  ASSERT_TRUE(ev.WaitFor(V_EV_CANWRITE));
  ASSERT_EQ(Vwrite(h, "ping", 4), 4);
  EXPECT_EQ(ReadAll(h, 4), "ping");
  ASSERT_TRUE(ev.WaitFor(V_EV_DISCONNECT));
  EXPECT_EQ(Vstat(h, V_STAT_LINKUP), 0);
  // SPEED is a serial parameter; a TCP link refuses it.
  EXPECT_EQ(Vsetpar(h, "SPEED=9600"), V_ERR_PARAM);
  Vclose(h);
}

TEST(NetLink, TcpConnectRefusedIsAnError) {
  // Vopen still gives a handle, because the connection is attempted afterwards; the refusal
  // arrives as V_EV_ERROR.
  int h = Vopen(("TCP:" + std::to_string(tk::FreePort()) + "/SOCKET:localhost").c_str());
  ASSERT_GE(h, 0) << ErrorText(-1);
  Events ev(h);
  ASSERT_TRUE(ev.WaitFor(V_EV_ERROR));
  EXPECT_EQ(Verror(h, nullptr), V_ERR_CONNECT);
  EXPECT_NE(ErrorText(h).find("refused"), std::string::npos) << ErrorText(h);
  Vclose(h);
}

// An empty host makes the link listen. The client connects without waiting for an event, so the
// port must already accept connections when Vopen returns.
TEST(NetLink, TcpServerWaitsForAPeer) {
  const int port = tk::FreePort();
  int h = Vopen(("TCP:" + std::to_string(port) + "/SOCKET:").c_str());
  ASSERT_GE(h, 0) << ErrorText(-1);
  Events ev(h);
  EXPECT_EQ(Vstat(h, V_STAT_LINKUP), 0);
  int c = -1;
  {
    addrinfo hints{}, *res = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    ASSERT_EQ(getaddrinfo("127.0.0.1", std::to_string(port).c_str(), &hints, &res), 0);
    c = socket(res->ai_family, SOCK_STREAM, 0);
    ASSERT_EQ(connect(c, res->ai_addr, res->ai_addrlen), 0);
    freeaddrinfo(res);
  }
  ASSERT_TRUE(ev.WaitFor(V_EV_CANWRITE));
  ASSERT_EQ(write(c, "hi", 2), 2);
  EXPECT_EQ(ReadAll(h, 2), "hi");
  ASSERT_EQ(Vctl(h, V_DISCONNECT, 0), 0);
  ASSERT_TRUE(ev.WaitFor(V_EV_DISCONNECT));
  char buf[4];
  // Zero means end of stream: V_DISCONNECT has closed the connection before Vclose is called.
  EXPECT_EQ(read(c, buf, sizeof buf), 0);  // the server side closed
  close(c);
  Vclose(h);
}

TEST(NetLink, UdpEcho) {
  tk::UdpEcho echo;
  int h = Vopen(("UDP:" + std::to_string(echo.port()) + "/SOCKET:127.0.0.1").c_str());
  ASSERT_GE(h, 0) << ErrorText(-1);
  Events ev(h);
  ASSERT_TRUE(ev.WaitFor(V_EV_CANWRITE));
  ASSERT_EQ(Vwrite(h, "\x68\x01\x02\x16", 4), 4);
  EXPECT_EQ(ReadAll(h, 4), "\x68\x01\x02\x16");
  Vclose(h);
}

// Closing a link from inside its own event neither hangs nor crashes.
TEST(NetLink, CloseFromItsOwnEvent) {
  tk::TcpPeer peer;
  int h = Vopen(("TCP:" + std::to_string(peer.port()) + "/SOCKET:127.0.0.1").c_str());
  ASSERT_GE(h, 0);
  // The callback is a plain function pointer, so its lambda can capture nothing; the result goes
  // through a static. It is reset below, as it would otherwise keep its value if the test ran
  // again in the same process.
  static std::atomic<int> closed{0};
  closed = 0;
  Vsetevent(h, V_EV_CANWRITE, [](int handle, void*) { closed = Vclose(handle) == 0 ? 1 : -1; }, nullptr);
  ASSERT_TRUE(tk::WaitFor([] { return closed != 0; }));
  EXPECT_EQ(closed, 1);
  // The slot was emptied by the Vclose inside the callback, so the handle is already unknown.
  EXPECT_EQ(Vstat(h, V_STAT_LINKUP), V_ERR_HANDLE);
}

}  // namespace

namespace {

// Events that happen before the opener registers its callbacks wait for them.
TEST_F(SerialLink, EarlyEventsWaitForTheirCallbacks) {
  int h = Vopen("ASYNC/COM:7,SPEED=9600");
  ASSERT_GE(h, 0) << ErrorText(-1);
  // Uses the status calls, not events, so that the connection and the input are certain to come
  // before any callback is registered.
  ASSERT_TRUE(tk::WaitFor([&] { return Vstat(h, V_STAT_LINKUP) == 1; }));
  ASSERT_TRUE(pty_.Write("a"));
  ASSERT_TRUE(tk::WaitFor([&] { return Vstat(h, V_STAT_INPUT) == 1; }));
  Events ev(h);
  ASSERT_TRUE(ev.WaitFor(V_EV_CANREAD));
  ASSERT_TRUE(ev.WaitFor(V_EV_CANWRITE));
  // Nothing is lost or doubled, and the order is that of the event bits, 1, 2, 4, in which Events
  // registers them.
  EXPECT_EQ(ev.Seen(), (std::vector<int>{V_EV_CONNECT, V_EV_CANREAD, V_EV_CANWRITE}));
  Vclose(h);
}

}  // namespace

namespace {

// An AT modem behind a network serial server: the dialogue runs over TCP.
TEST(NetLink, ModemOverTcp) {
  // Plays the modem on the server's side. Commands are read up to their carriage return; an
  // unexpected one ends the dialogue, and the link then does not connect.
  tk::TcpPeer modem([](int fd) {
    std::string in;
    char c;
    auto line = [&] {
      in.clear();
      while (read(fd, &c, 1) == 1 && c != '\r') in += c;
      return in;
    };
    auto say = [&](const char* s) { return write(fd, s, strlen(s)) == static_cast<ssize_t>(strlen(s)); };
    if (line() != "AT" || !say("OK\r\n")) return;
    if (line() != "ATDT77" || !say("CONNECT\r\n")) return;
    tk::EchoUntilClosed(fd);
  });
  // Without DIALMODE the default is tone dialling, hence ATDT77, and without INIT nothing is sent
  // between AT and the dial command.
  int h = Vopen(("ATMODEM:'77',LINE=NONE,Dialprefix=''/TCP:" + std::to_string(modem.port()) +
                 ",otimeout=60000/SOCKET:127.0.0.1")
                    .c_str());
  ASSERT_GE(h, 0) << ErrorText(-1);
  Events ev(h);
  ASSERT_TRUE(ev.WaitFor(V_EV_CANWRITE)) << ErrorText(h);
  ASSERT_EQ(Vwrite(h, "data", 4), 4);
  EXPECT_EQ(ReadAll(h, 4), "data");
  Vclose(h);
}

}  // namespace

namespace {

// Without a host the link waits on its port and answers whoever sent last.
TEST(NetLink, UdpServerAnswersTheLastSender) {
  const int port = tk::FreePort();
  int h = Vopen(("UDP:" + std::to_string(port) + "/SOCKET:").c_str());
  ASSERT_GE(h, 0) << ErrorText(-1);
  Events ev(h);
  // A waiting UDP link counts as writable at once, although it has no peer yet.
  ASSERT_TRUE(ev.WaitFor(V_EV_CANWRITE));
  EXPECT_EQ(Vwrite(h, "x", 1), V_ERR_IO);  // nobody to answer yet
  addrinfo hints{}, *res = nullptr;
  hints.ai_socktype = SOCK_DGRAM;
  ASSERT_EQ(getaddrinfo("127.0.0.1", std::to_string(port).c_str(), &hints, &res), 0);
  int c = socket(res->ai_family, SOCK_DGRAM, 0);
  ASSERT_EQ(sendto(c, "req", 3, 0, res->ai_addr, res->ai_addrlen), 3);
  freeaddrinfo(res);
  // Receiving the request also tells the link where to send its answer.
  EXPECT_EQ(ReadAll(h, 3), "req");
  ASSERT_EQ(Vwrite(h, "ans", 3), 3);
  // Zero-filled and larger than the answer, so the bytes received can be compared as a string.
  char buf[8] = {};
  EXPECT_EQ(recv(c, buf, sizeof buf, 0), 3);
  EXPECT_STREQ(buf, "ans");
  close(c);
  Vclose(h);
}

}  // namespace
