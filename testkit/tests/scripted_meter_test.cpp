// The scripted meter on its own, on a pseudo-terminal and on a loopback TCP
// connection, and the check values it computes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "Checks.h"
#include "MeterClock.h"
#include "Peers.h"
#include "ScriptedMeter.h"
#include "TestKit.h"

namespace {

using tk::ScriptedMeter;

// The driver's side of a link: a file descriptor the test writes and reads.
// It counts the bytes it wrote (before writing) and the bytes it took.
class Far {
 public:
  explicit Far(int fd) : fd_(fd) {}
  ~Far() {
    if (fd_ >= 0) close(fd_);
  }
  void Write(const std::string& bytes) {
    given_ += bytes.size();
    ASSERT_EQ(write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // What came within ms (until n bytes), taken.
  std::string Read(size_t n, int ms = 10000) {
    ReadAhead(n, ms);
    return Take();
  }
  // The same read ahead into a buffer, not taken yet.
  std::string ReadAhead(size_t n, int ms = 10000) {
    ahead_ += ReadLink(n - std::min(n, ahead_.size()), ms);
    return ahead_;
  }
  std::string Take() {
    taken_ += ahead_.size();
    return std::exchange(ahead_, "");
  }
  uint64_t taken() const { return taken_; }
  uint64_t given() const { return given_; }

 private:
  std::string ReadLink(size_t n, int ms) {
    std::string out;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (out.size() < n) {
      const int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
      if (left <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, left) <= 0) break;
      char buf[256];
      const ssize_t r = read(fd_, buf, std::min(sizeof buf, n - out.size()));
      if (r <= 0) break;
      out.append(buf, static_cast<size_t>(r));
    }
    return out;
  }

  int fd_;
  std::string ahead_;
  std::atomic<uint64_t> taken_{0}, given_{0};
};

int OpenSlave(const tk::Pty& pty) { return open(pty.slavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC); }

int Connect(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST(Checks, ValuesOfTheStandardCheckString) {
  const std::string check = "123456789";
  EXPECT_EQ(tk::Bcc(check), 0x31);
  EXPECT_EQ(tk::CrcX25(check), 0x906E);
  EXPECT_EQ(tk::CrcArc(check), 0xBB3D);
  EXPECT_EQ(tk::CrcModbus(check), 0x4B37);
  EXPECT_EQ(tk::Le16(0x906E), std::string("\x6E\x90", 2));
}

// ---- CRC-16/XMODEM
TEST(Checks, XmodemCheckValueAndToken) {
  EXPECT_EQ(tk::CrcXmodem("123456789"), 0x31C3);
  EXPECT_EQ(tk::Be16(0x31C3), std::string("\x31\xC3", 2));
  // The token sends the check most significant byte first.
  tk::Pty pty;
  ScriptedMeter meter("send \"123456789\" crc-xmodem\n");
  meter.Start(pty.master());
  Far far(OpenSlave(pty));
  EXPECT_EQ(ScriptedMeter::HexOf(far.Read(11)), "31 32 33 34 35 36 37 38 39 31 C3");
  EXPECT_TRUE(meter.Wait()) << meter.report();
}

// ---- summing block check
TEST(Checks, SummingBlockCheckAndTokens) {
  // "AA" ETX sums to 0x85: seven bits 0x05, raised 0x25; "z" ETX to 0x7D.
  EXPECT_EQ(tk::BccSum("AA\x03", false), 0x05);
  EXPECT_EQ(tk::BccSum("AA\x03", true), 0x25);
  EXPECT_EQ(tk::BccSum("z\x03", true), 0x7D);
  // The tokens sum from after the first SOH or STX.
  tk::Pty pty;
  ScriptedMeter meter("send <SOH> \"R\" <STX> \"AA\" <ETX> bcc-sum\nsend <STX> \"AA\" <ETX> bcc-sum20\n");
  meter.Start(pty.master());
  Far far(OpenSlave(pty));
  EXPECT_EQ(ScriptedMeter::HexOf(far.Read(7)), "01 52 02 41 41 03 59");  // 0x52 + 2 + 0x85 = 0xD9
  EXPECT_EQ(ScriptedMeter::HexOf(far.Read(5)), "02 41 41 03 25");
  EXPECT_TRUE(meter.Wait()) << meter.report();
}

TEST(Checks, HdlcFrames) {
  // SNRM from client 16 to server 1, no information field.
  EXPECT_EQ(ScriptedMeter::HexOf(tk::HdlcFrame(tk::HdlcAddress(1, 1), tk::HdlcAddress(16, 1), 0x93)),
            "7E A0 07 03 21 93 0F 01 7E");
  EXPECT_EQ(ScriptedMeter::HexOf(tk::HdlcAddress((1 << 14) | 17, 4)), "00 02 00 23");
  EXPECT_EQ(ScriptedMeter::HexOf(tk::HdlcAddress(0x1234, 2)), "48 69");
  // With information: the header and the frame checks each leave the
  // standard's good residue over the bytes they close.
  const std::string info("\xE6\xE6\x00\x60\x1D", 5);
  const std::string f = tk::HdlcFrame("\x03", "\x21", 0x10, info);
  ASSERT_EQ(f.size(), 1 + 2 + 2 + 1 + 2 + info.size() + 2 + 1);
  EXPECT_EQ(static_cast<unsigned char>(f[1]), 0xA0);
  EXPECT_EQ(static_cast<unsigned char>(f[2]), f.size() - 2);
  EXPECT_EQ(tk::CrcX25(f.substr(1, 7)), 0x0F47);
  EXPECT_EQ(tk::CrcX25(f.substr(1, f.size() - 2)), 0x0F47);
  EXPECT_EQ(f.substr(8, info.size()), info);
}

TEST(ScriptedMeterScript, RefusesWhatItCannotRead) {
  for (const char* bad : {"expect", "send ??", "expect ~5", "send 0x7", "send <XYZ>", "send \"open",
                          "parity X", "pause soon", "dance", "hangup\nsend \"x\"", "send-hdlc 0x03 0x21"})
    EXPECT_THROW(ScriptedMeter{bad}, std::invalid_argument) << bad;
}

// A readout exchange on a pseudo-terminal: request, a split identification,
// a block with its check character, the meter's hang-up.
TEST(ScriptedMeterPty, ReadoutWithSplitAnswerAndBcc) {
  tk::Pty pty;
  ScriptedMeter meter(R"(
    # sign-on
    expect "/?!\r\n"
    pause 20
    send "/ABC5" ~150 "\\2@V1\r\n"
    expect <ACK> "050\r\n"
    send <STX> "1.8.0(00123.4*kWh)\r\n!\r\n" <ETX> bcc
    silence 100
    hangup
  )");
  meter.Start(pty.master(), [&] { pty.HangUp(); });
  Far far(OpenSlave(pty));
  far.Write("/?!\r\n");
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(far.Read(5), "/ABC5");
  EXPECT_EQ(far.Read(7), "\\2@V1\r\n");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(120));
  far.Write("\x06" "050\r\n");
  const std::string block = "1.8.0(00123.4*kWh)\r\n!\r\n\x03";
  EXPECT_EQ(far.Read(1 + block.size() + 1), "\x02" + block + static_cast<char>(tk::Bcc(block)));
  EXPECT_TRUE(meter.Wait()) << meter.report();
  EXPECT_EQ(meter.received(), "/?!\r\n\x06" "050\r\n");
}

TEST(ScriptedMeterPty, ParityOnBothDirections) {
  tk::Pty pty;
  ScriptedMeter meter("parity E\nexpect \"AC\"\nsend \"AC\"\nparity O\nexpect \"A\"\n");
  meter.Start(pty.master());
  Far far(OpenSlave(pty));
  far.Write("\x41\xC3");  // 'A' has even ones already, 'C' gets bit 7
  EXPECT_EQ(far.Read(2), "\x41\xC3");
  far.Write("\x41");  // even ones on an odd line
  EXPECT_FALSE(meter.Wait());
  EXPECT_EQ(meter.report(), "line 5: offset 0: parity error: received 41 on an odd-parity line");
}

TEST(ScriptedMeterPty, MismatchStopsWithOffsetAndBytes) {
  tk::Pty pty;
  ScriptedMeter meter("expect <SOH> \"B0\" <ETX> bcc\nsend \"never\"\n");
  meter.Start(pty.master());
  Far far(OpenSlave(pty));
  far.Write(std::string("\x01" "B0\x03") + static_cast<char>(0x00));
  EXPECT_FALSE(meter.Wait());
  // The check covers "B0" ETX: 42 ^ 30 ^ 03 = 71.
  EXPECT_EQ(meter.report(),
            "line 1: offset 4: expected 71, received 00; expected 01 42 30 03 bcc; received 01 42 30 03 00");
  EXPECT_EQ(far.Read(1, 200), "");
}

TEST(ScriptedMeterPty, SilenceAndTimeouts) {
  {
    tk::Pty pty;
    // The byte comes once the meter is past its first line, long before
    // the silence would end.
    ScriptedMeter meter("send \"s\"\nsilence 30000\nsend \"ok\"\n");
    Far far(OpenSlave(pty));
    meter.Start(pty.master());
    ASSERT_EQ(far.Read(1), "s");
    far.Write("x");
    EXPECT_FALSE(meter.Wait());
    EXPECT_EQ(meter.report(), "line 2: the driver sent 78 during silence");
  }
  {
    tk::Pty pty;
    ScriptedMeter meter("timeout 200\nexpect \"ab\" ??\n");
    Far far(OpenSlave(pty));
    far.Write("a");  // there before the meter's time-out starts
    meter.Start(pty.master());
    EXPECT_FALSE(meter.Wait());
    EXPECT_EQ(meter.report(), "line 2: offset 1: nothing more came in time; expected 61 62 ??; received 61");
  }
}

// The driver's side of a speed switch: the line set to a speed (raw), and
// its input flushed when asked, as a driver does after the switch.
bool SetSpeed(int fd, speed_t code, bool flush) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) return false;
  cfmakeraw(&t);
  cfsetispeed(&t, code);
  cfsetospeed(&t, code);
  return tcsetattr(fd, TCSANOW, &t) == 0 && (!flush || tcflush(fd, TCIFLUSH) == 0);
}

// An IEC 62056-21 sign-on at 300 Bd with the switch to 9600 Bd: the meter
// answers at the new speed only after the driver switched and flushed; a
// driver that does not switch, or not to the speed offered, fails.
TEST(ScriptedMeterPty, SpeedSwitch) {
  // A switch that never comes is waited for briefly.
  auto script = [](int waitMs) {
    return "expect \"/?!\"\nspeed 300\nsend \"/LGZ5\"\nexpect \"050\"\ntimeout " + std::to_string(waitMs) +
           "\nbaud 9600\nsend \"data\"\n";
  };
  struct Case {
    speed_t to;
    bool flush;
    std::string report;
  } cases[] = {
      {B9600, true, ""},
      {B9600, false, "line 6: the driver switched no speed in time"},  // waited for 300 ms
      {B4800, true, "line 6: the line runs at 4800 Bd, not 9600 Bd"},
  };
  for (const Case& c : cases) {
    tk::Pty pty;
    ScriptedMeter meter(script(c.flush ? 10000 : 300));
    const int fd = OpenSlave(pty);
    ASSERT_TRUE(SetSpeed(fd, B300, true));
    Far far(fd);
    meter.Start(pty.master());
    far.Write("/?!");
    ASSERT_EQ(far.Read(5), "/LGZ5");
    far.Write("050");
    ASSERT_TRUE(SetSpeed(fd, c.to, c.flush));
    EXPECT_EQ(meter.Wait(), c.report.empty()) << c.report;
    EXPECT_EQ(meter.report(), c.report);
    if (c.report.empty()) {
      EXPECT_EQ(far.Read(4), "data");
    }
  }
  // The speed is checked where the script says.
  tk::Pty pty;
  ScriptedMeter meter("expect \"/?!\"\nspeed 9600\n");
  const int fd = OpenSlave(pty);
  ASSERT_TRUE(SetSpeed(fd, B300, false));
  Far far(fd);
  meter.Start(pty.master());
  far.Write("/?!");
  EXPECT_FALSE(meter.Wait());
  EXPECT_EQ(meter.report(), "line 2: the line runs at 300 Bd, not 9600 Bd");
}

// The link is quiet only while the meter waits in an expect and each side
// has taken every byte the other wrote: not while the driver's bytes wait
// for the meter, nor while the meter's answer is in the line or read ahead
// but not yet taken on the driver's side, nor during a pause or a silence.
// The test clock passes a wait at once only then, whatever the real time.
TEST(ScriptedMeterPty, QuietOnlyWhileEveryByteWasTaken) {
  tk::Pty pty;
  ScriptedMeter meter("expect \"A\"\nsend \"BC\"\nexpect \"D\"\npause 100\nsilence 100\nexpect \"E\"\n");
  Far far(OpenSlave(pty));
  const auto quiet = [&] { return meter.Quiet([&] { return far.taken(); }, [&] { return far.given(); }); };
  tk::MeterClock clock(quiet);
  const auto quietWithin = [&](int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!quiet())
      if (std::chrono::steady_clock::now() > end) return false;
    return true;
  };
  EXPECT_FALSE(quiet());  // not started
  meter.Start(pty.master());
  ASSERT_TRUE(quietWithin(5000));
  // A minute passes at once.
  const auto r0 = std::chrono::steady_clock::now();
  const uint64_t t0 = clock.MonotonicMs();
  clock.SleepMs(60000);
  EXPECT_GE(clock.MonotonicMs() - t0, 60000u);
  EXPECT_GE(clock.skipped(), 50000u);
  EXPECT_LT(std::chrono::steady_clock::now() - r0, std::chrono::seconds(10));

  far.Write("A");
  // The request, then the answer, is on its way, however long it takes.
  while (meter.BytesWritten() != 2) ASSERT_FALSE(quiet());
  EXPECT_EQ(meter.received(), "A");
  for (int i = 0; i < 20; ++i) {
    ASSERT_FALSE(quiet()) << "the answer is in the line";
    usleep(1000);
  }
  // Meanwhile a wait runs in real time.
  const uint64_t t1 = clock.skipped();
  clock.SleepMs(20);
  EXPECT_EQ(clock.skipped(), t1);
  // Read ahead (as a link's reader thread does) is not taken yet.
  EXPECT_EQ(far.ReadAhead(2), "BC");
  for (int i = 0; i < 20; ++i) {
    ASSERT_FALSE(quiet()) << "the answer is not taken yet";
    usleep(1000);
  }
  EXPECT_EQ(far.Take(), "BC");
  ASSERT_TRUE(quietWithin(5000));

  // The meter pauses, then keeps a silence: both take real time.
  const auto written = std::chrono::steady_clock::now();
  far.Write("D");
  ASSERT_TRUE(quietWithin(5000));
  EXPECT_GE(std::chrono::steady_clock::now() - written, std::chrono::milliseconds(200));
  EXPECT_EQ(meter.received(), "AD");

  far.Write("E");
  EXPECT_TRUE(meter.Wait()) << meter.report();
  EXPECT_TRUE(quiet());  // ended, every byte read
  far.Write("F");  // nobody reads it
  EXPECT_FALSE(quiet());
}

TEST(ScriptedMeterTcp, QuietOnceTheAnswerWasTaken) {
  ScriptedMeter meter("expect \"A\"\nsend \"BC\"\nexpect \"D\"\n");
  tk::TcpPeer peer([&](int fd) { meter.Play(fd); });
  Far far(Connect(peer.port()));
  const auto quiet = [&] { return meter.Quiet([&] { return far.taken(); }, [&] { return far.given(); }); };
  far.Write("A");
  while (meter.BytesWritten() != 2) ASSERT_FALSE(quiet());
  for (int i = 0; i < 20; ++i) {
    ASSERT_FALSE(quiet()) << "the answer is in the socket";
    usleep(1000);
  }
  EXPECT_EQ(far.Read(2), "BC");
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!quiet()) ASSERT_LT(std::chrono::steady_clock::now(), end);
  far.Write("D");
  EXPECT_TRUE(meter.Wait()) << meter.report();
  EXPECT_TRUE(quiet());
}

// The same script runs on a TCP connection; a reply function builds a
// Modbus answer from the request it got.
TEST(ScriptedMeterTcp, ReplyFunctionAndChecks) {
  ScriptedMeter meter(R"(
    expect 0x0103 ?? ?? 0x0001 crc-modbus
    reply register
    expect-hdlc 0x03 0x21 0x93
    send-hdlc 0x21 0x03 0x73 0x818012
    expect | "XY" crc-arc crc-x25
    hangup
  )");
  meter.On("register", [](const std::string& req) {
    std::string a = req.substr(0, 2) + "\x02" + req.substr(2, 2);
    return a + tk::Le16(tk::CrcModbus(a));
  });
  tk::TcpPeer peer([&](int fd) { meter.Play(fd); });
  Far far(Connect(peer.port()));
  std::string req("\x01\x03\x00\x10\x00\x01", 6);
  far.Write(req + tk::Le16(tk::CrcModbus(req)));
  std::string answer("\x01\x03\x02\x00\x10", 5);
  EXPECT_EQ(far.Read(7), answer + tk::Le16(tk::CrcModbus(answer)));
  far.Write(tk::HdlcFrame("\x03", "\x21", 0x93));
  const std::string frame = tk::HdlcFrame("\x21", "\x03", 0x73, "\x81\x80\x12");
  EXPECT_EQ(far.Read(frame.size()), frame);
  far.Write("XY" + tk::Le16(tk::CrcArc("XY")) + tk::Le16(tk::CrcX25("XY" + tk::Le16(tk::CrcArc("XY")))));
  EXPECT_TRUE(meter.Wait()) << meter.report();
  EXPECT_EQ(far.Read(1, 500), "");  // hung up
}

TEST(ScriptedMeterTcp, StoppedWhenTheTestEndsEarly) {
  ScriptedMeter meter("expect \"never\"\n");
  tk::TcpPeer peer([&](int fd) { meter.Play(fd); });
  Far far(Connect(peer.port()));
  EXPECT_FALSE(meter.Wait(300));
  EXPECT_EQ(meter.report(), "the script did not end in time");
}

// A meter nobody connects to (the driver never dialled it) ends its wait
// at the bound, and a stopped one at once; neither plays afterwards.
TEST(ScriptedMeterTcp, AScriptThatNeverStartedEndsItsWait) {
  ScriptedMeter unplayed("expect \"A\"\n");
  EXPECT_FALSE(unplayed.Wait(300));
  EXPECT_EQ(unplayed.report(), "the script never started");

  ScriptedMeter stopped("expect \"A\"\n");
  stopped.Stop();
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(stopped.Wait(20000));
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
  EXPECT_EQ(stopped.report(), "the script was stopped before it started");
  tk::TcpPeer peer([&](int fd) { stopped.Play(fd); });
  Far far(Connect(peer.port()));
  far.Write("A");
  EXPECT_EQ(far.Read(1, 500), "");  // the stopped meter never answered nor took the link
  EXPECT_FALSE(stopped.ok());
}

// A meter whose driver takes nothing more (the link full) ends its write at
// a stop, and without one once the driver took nothing for as long as an
// expect waits: its wait ends promptly. Should it hang, the test takes the
// bytes to free the meter, and fails.
TEST(ScriptedMeterPty, AWriteTheDriverNeverTakesEnds) {
  struct Case {
    const char* name;
    const char* script;
    int waitMs;
    const char* report;  // its start
  };
  for (const Case& c : {Case{"Stopped", "timeout 30000\nreply flood\n", 200, "the script did not end in time"},
                        Case{"Bound", "timeout 200\nreply flood\n", 30000, "line 2: the driver took nothing for 200 ms"}}) {
    SCOPED_TRACE(c.name);
    tk::Pty pty;
    ScriptedMeter meter(c.script);
    meter.On("flood", [](const std::string&) { return std::string(1 << 20, 'x'); });
    meter.Start(pty.master());
    const auto before = std::chrono::steady_clock::now();
    std::promise<bool> ended;
    std::future<bool> result = ended.get_future();
    std::thread waiter([&] { ended.set_value(meter.Wait(c.waitMs)); });
    const bool inTime = result.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!inTime) {
      Far far(OpenSlave(pty));
      while (result.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) far.Read(1 << 16, 100);
    }
    waiter.join();
    EXPECT_TRUE(inTime);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
    EXPECT_FALSE(result.get());
    EXPECT_EQ(meter.report().rfind(c.report, 0), 0u) << meter.report();
  }
}

// ---- ANSI C12.18 packets

TEST(Checks, C1218Packets) {
  // The check value of the standard check string, as for CRC-16/X-25.
  EXPECT_EQ(tk::CrcC1218("123456789"), 0x906E);
  // An identification request: CRC low byte first.
  EXPECT_EQ(ScriptedMeter::HexOf(tk::C1218Packet(0, 0, 0, "\x20")), "EE 00 00 00 00 01 20 13 10");
  EXPECT_EQ(tk::C1218Packet(5, 0xA0, 2, std::string(300, 'x')).substr(0, 6),
            std::string("\xEE\x05\xA0\x02\x01\x2C", 6));
}

}  // namespace
