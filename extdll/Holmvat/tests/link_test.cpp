// The Alpha link against a scripted meter: request frames, short answers,
// data answers of several packets, the identification text and the PIK16
// line switch.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "Clock.h"
#include "HolmvatFixture.h"
#include "tests/FastClock.h"

namespace {

using hv::Frame;
using hv::Hex;
using hv::Packet;

class HolmvatLink : public hv::HolmvatTest {};

TEST_F(HolmvatLink, TerminateAndContinueFrames) {
  // The check values of the standard's definition, high byte first.
  EXPECT_EQ(Frame("\x80"), std::string("\x02\x80\xF7\xEA", 4));
  EXPECT_EQ(Frame("\x81"), std::string("\x02\x81\xE7\xCB", 4));
  Open("SERNUMB=A1", "expect 0x0280F7EA\nexpect 0x0281 crc-xmodem\n");
  EXPECT_EQ(d.EndAlphaSession(dev), 0);
  const uint8_t next = 0x81;
  EXPECT_GT(d.SendCommand(&next, 1), 0);
}

TEST_F(HolmvatLink, TwoPacketsAskOnceForMore) {
  const std::string first(64, '\x11'), second(10, '\x22');
  Open("SERNUMB=A1", "send " + Hex(Packet(first, false)) + "\nexpect 0x0281 crc-xmodem\nsend " +
                         Hex(Packet(second, true)) + "\nsilence 200\n");
  int status = 0;
  const std::vector<unsigned char> a = d.ReceiveBlock(&status, 0);
  EXPECT_EQ(status, 5 + 74);
  ASSERT_EQ(a.size(), 79u);
  EXPECT_EQ(std::string(a.begin() + 5, a.end()), first + second);
  EXPECT_EQ(a[4], 0x40);
  EXPECT_TRUE(Has(Messages(), "<<< 02 05 00 00 40 11 ", MSG_TRACE));
}

TEST_F(HolmvatLink, MaxLengthEndsTheContinuations) {
  Open("SERNUMB=A1", "send " + Hex(Packet(std::string(64, 'a'), false)) + "\nsilence 200\n");
  int status = 0;
  EXPECT_EQ(d.ReceiveBlock(&status, 32).size(), 69u);
  EXPECT_EQ(status, 69);
}

TEST_F(HolmvatLink, BadAnswers) {
  // A first packet with status 6: its header of four bytes.
  std::string nak = Frame(std::string("\x05\x06\x00", 3));
  // A later packet with status 1.
  std::string later = Frame(std::string("\x05\x01\x00", 3));
  std::string flipped = Packet("abc", true);
  flipped[flipped.size() - 1] ^= 0x01;
  // Each answer is put on the line once the receive before it ended: what
  // follows a packet in the same read is not kept.
  Open("SERNUMB=A1", "");
  ASSERT_TRUE(pty.Write(nak));
  int status = 0;
  std::vector<unsigned char> a = d.ReceiveBlock(&status, 0);
  ASSERT_EQ(status, 4);
  EXPECT_EQ(a[2], 6);
  ASSERT_TRUE(meter->Wait()) << meter->report();
  meter = std::make_unique<tk::ScriptedMeter>(hv::kPatient + "send " + Hex(Packet("x", false)) +
                                              "\nexpect 0x0281 crc-xmodem\nsend " + Hex(later) + "\n");
  meter->Start(pty.master());
  EXPECT_TRUE(d.ReceiveBlock(&status, 0).empty());
  EXPECT_EQ(status, -18);
  ASSERT_TRUE(meter->Wait()) << meter->report();
  ASSERT_TRUE(pty.Write(flipped));
  EXPECT_TRUE(d.ReceiveBlock(&status, 0).empty());
  EXPECT_EQ(status, -7);
}

TEST_F(HolmvatLink, SilenceIsTheGatewaysTimeout) {
  Open("SERNUMB=A1 RESP=300", "silence 100\n");
  int status = 0;
  EXPECT_TRUE(d.ReceiveBlock(&status, 0).empty());
  EXPECT_EQ(status, -8);
  unsigned char buf[kFrameMax];
  EXPECT_EQ(d.WaitFrame(buf, 0x84, 1), -8);
}

TEST_F(HolmvatLink, EndlessAnswerStopsAtTheLimit) {
  // Packets of 127 bytes, none of them the last, sent without waiting for
  // the continuation requests: the driver asks for more while it holds at
  // most kMaxAnswer bytes, and then gives up.
  const int packets = (kMaxAnswer - 5) / 127 + 1;
  std::string all;
  const std::string packet = Packet(std::string(127, 'z'), false);
  for (int i = 0; i < packets + 5; ++i) all += packet;
  Open("SERNUMB=A1 REVERS=0", "send " + Hex(all) + "\n");
  int status = 0;
  EXPECT_TRUE(d.ReceiveBlock(&status, 0).empty());
  EXPECT_EQ(status, -10);
  EXPECT_NE(LastError().find("65536"), std::string::npos) << LastError();
  // One request for each packet but the last one read.
  int n = 0;
  for (auto& [type, text] : Messages()) n += type == MSG_TRACE && text.rfind("--> 02 81 E7 CB", 0) == 0;
  EXPECT_EQ(n, packets - 1);
}

// A line that keeps sending bytes without a start byte: every receive ends
// at its own deadline while the bytes still come (time runs twenty times
// faster here), and once the line is quiet again an answer is read.
TEST_F(HolmvatLink, NoisyLineEndsEachReceiveAtItsDeadline) {
  Open("SERNUMB=A1 RESP=300 REVERS=0", "");
  fcntl(pty.master(), F_SETFL, fcntl(pty.master(), F_GETFL) | O_NONBLOCK);
  std::atomic<bool> done{false}, flooding{true};
  std::thread flood([&] {
    const std::string noise(256, '\x11');
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done && std::chrono::steady_clock::now() < end)
      if (write(pty.master(), noise.data(), noise.size()) < 0) std::this_thread::yield();
    flooding = false;
  });
  int status = 0;
  char text[16];
  unsigned char buf[kFrameMax];
  bool noisy = false;
  {
    FastClock fast(20);
    ts::ScopedClock use(&fast);
    EXPECT_TRUE(d.ReceiveBlock(&status, 0).empty());
    EXPECT_EQ(status, -8);
    EXPECT_EQ(d.ReadText('/', text, '\n', 10), -8);
    EXPECT_EQ(d.WaitFrame(buf, 0x84, 1), -8);
    noisy = flooding;
  }
  done = true;
  flood.join();
  EXPECT_TRUE(noisy) << "the line fell quiet before the receives ended";
  d.Vctl(V_PURGE_INPUT, 0);
  d.GateClear(dev, 100);
  ASSERT_GT(write(pty.master(), Packet("ok", true).data(), Packet("ok", true).size()), 0);
  const std::vector<unsigned char> a = d.ReceiveBlock(&status, 0);
  EXPECT_EQ(status, 7);
  EXPECT_EQ(std::string(a.begin() + 5, a.end()), "ok");
}

TEST_F(HolmvatLink, WaitFrameChecksCommandAndCrc) {
  std::string bad = Frame(std::string("\x18\x00\x00", 3));
  bad[4] ^= 0x10;
  // Each frame is put on the line once the wait before it ended.
  Open("SERNUMB=A1", "");
  unsigned char buf[kFrameMax];
  ASSERT_TRUE(pty.Write("\x55" + Frame("\x84")));
  EXPECT_EQ(d.WaitFrame(buf, 0x84, 1), 1);
  ASSERT_TRUE(pty.Write(Frame(std::string("\x18\x00\x07", 3))));
  EXPECT_EQ(d.WaitFrame(buf, 0x18, 3), 1);
  EXPECT_EQ(buf[2], 0);
  EXPECT_EQ(buf[3], 7);
  ASSERT_TRUE(pty.Write(bad));
  EXPECT_EQ(d.WaitFrame(buf, 0x18, 3), -7);
  // A foreign command ends at once, without its CRC.
  ASSERT_TRUE(pty.Write("\x02\x83"));
  const uint32_t t0 = ts::TickCount();
  EXPECT_EQ(d.WaitFrame(buf, 0x84, 1), -10);
  EXPECT_LT(ts::TickCount() - t0, 1000u);
}

TEST_F(HolmvatLink, ReadTextCutsBit7AndCounts) {
  Open("SERNUMB=A1", "send \"xx\" 0xAF \"ABB5\\r\\n\"\n");
  char text[16];
  EXPECT_EQ(d.ReadText('/', text, '\n', 10), 1);
  EXPECT_STREQ(text, "/ABB5\r\n");
  // The next text only once the first was read.
  ASSERT_TRUE(meter->Wait()) << meter->report();
  meter = std::make_unique<tk::ScriptedMeter>("send \"/0123456789\"\n");
  meter->Start(pty.master());
  EXPECT_EQ(d.ReadText('/', text, '\n', 10), 0);
  EXPECT_STREQ(text, "/012345678");
}

TEST_F(HolmvatLink, Pik16AnswersOk) {
  // "###", then a frame with its own CRC from STX.
  Open("SERNUMB=A1", "expect \"###\" | <STX> \"03C0100\" crc-xmodem\nsend \"OK\"\n");
  EXPECT_EQ(d.PIK16Command('C', 3, 1, 0), 1);
}

TEST_F(HolmvatLink, Pik16RetriesOnOtherBytesAndGivesUpOnSilence) {
  Open("SERNUMB=A1",
       "expect \"###\" | <STX> \"03C0100\" crc-xmodem\nsend \"?\"\n"
       "expect \"###\" | <STX> \"03C0100\" crc-xmodem\nsilence 300\n");
  EXPECT_EQ(d.PIK16Command('C', 3, 1, 0), 0);
}

TEST_F(HolmvatLink, Pik16SilentSwitchGivesUpAfterTwoSeconds) {
  Open("SERNUMB=A1", "expect \"###\" | <STX> \"01R0000\" crc-xmodem\nsilence 200\n");
  ts::FakeClock clock;
  ts::ScopedClock use(&clock);
  const uint32_t t0 = ts::TickCount();
  EXPECT_EQ(d.PIK16Command('R', 1, 0, 0), 0);
  EXPECT_GE(ts::TickCount() - t0, 2000u);
  EXPECT_LT(ts::TickCount() - t0, 2500u);
}

}  // namespace

#include "MemoryLine.h"
#include "MeterClock.h"
#include "TestDriver.h"

namespace {

// A meter that answers every request for more with a packet of no data that
// asks for more again, 3,000 of them before the last: the answer ends at the
// packet count of the longest one (64 KiB in packets of at least 64 bytes:
// 1,026) within its deadline, with the error of an overlong answer, and
// nothing is returned.
TEST(HolmvatEndless, EmptyPacketsEndAtTheLongestAnswersPacketCount) {
  MemoryLine<HolmvatDriver> d;
  _devdef* dev = d.OneDevice("SERNUMB=A1 RESP=1000 REVERS=0");
  ASSERT_NE(dev, nullptr);
  uint64_t given = 0;
  int packets = 1;
  const auto queue = [&](const std::string& b) {
    d.rx.insert(d.rx.end(), b.begin(), b.end());
    given += b.size();
  };
  d.answer = [&](const std::string& written) {
    tst::Drain(d);
    if (written == Frame("\x81")) queue(Packet("", ++packets == 3000));
    return std::string();
  };
  queue(Packet("", false));
  // A byte at 9600 Bd with a parity bit: eleven bits.
  tk::MeterClock clock{[&d] { return d.rx.empty(); }, [&] { return given - d.rx.size(); }, 1146};
  ts::ScopedClock useClock{&clock};
  const uint64_t t0 = clock.MonotonicMs();
  int status = 0;
  EXPECT_TRUE(d.ReceiveBlock(&status, 0).empty());
  EXPECT_EQ(status, -10);
  EXPECT_LE(packets, 1026);
  EXPECT_GE(packets, 1024);
  // Two time-outs, a turnaround per packet and the longest answer with its
  // packets' framing and requests at 9600 Bd.
  const uint64_t bound = 2 * 1000 + 1026 * 100 + (65536 + 1026 * 11) * 11 * 1000 / 9600 + 1;
  EXPECT_LT(clock.MonotonicMs() - t0, bound);
  char text[128];
  d.GetLastError(text, sizeof text);
  EXPECT_EQ(std::string(text), "[-10] Ответ длиннее 65536 байт");
  bool said = false;
  for (auto& [type, line] : tst::Drain(d)) said |= line.find("Ответ не закончился") != std::string::npos;
  EXPECT_TRUE(said);
}

}  // namespace

namespace {

// A line that gives the driver one byte a read, each at the meter's speed
// on the fake clock: a byte of eleven bits takes 11,000 / baud ms.
class SlowLine : public MemoryLine<HolmvatDriver> {
 public:
  SlowLine(ts::FakeClock& clock, long baud) : clock_(clock), usPerByte_(11000000 / static_cast<uint64_t>(baud)) {}
  int Vstat(int what) override { return what == V_STAT_LINKUP ? 1 : std::min<int>(static_cast<int>(rx.size()), 1); }
  int Vread(void* buf, int n) override {
    const int r = MemoryLine<HolmvatDriver>::Vread(buf, std::min(n, 1));
    us_ += static_cast<uint64_t>(r) * usPerByte_;
    clock_.Advance(us_ / 1000);
    us_ %= 1000;
    return r;
  }

 private:
  ts::FakeClock& clock_;
  const uint64_t usPerByte_;
  uint64_t us_ = 0;
};

// A slow meter's whole packets and frames are read, however short RESP is
// against their bytes at its speed: a packet must begin within RESP, and
// ends within that and its 134 bytes (4.9 s at 300 Bd, 1.2 s at 1200 Bd).
TEST(HolmvatSlowMeter, WholePacketsAndFramesAreReadAtTheMetersSpeed) {
  struct Case {
    long baud;
    int resp;
  } cases[] = {{300, 3000}, {300, 4500}, {1200, 1000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.baud << " Bd, RESP " << c.resp);
    ts::FakeClock clock{1710500000};
    ts::ScopedClock use{&clock};
    SlowLine d(clock, c.baud);
    const std::string config =
        "SERNUMB=A1 TRYCONN=1 REVERS=0 RESP=" + std::to_string(c.resp) + " METERBAUD=" + std::to_string(c.baud);
    _devdef* dev = d.OneDevice(config.c_str());
    ASSERT_NE(dev, nullptr);
    HolmvatDriver::Plc(dev)->type = ALPHA_TYPE5;
    // Class 8 in two whole packets and a short one.
    const std::string data(127 * 2 + 10, '\x11');
    int requests = 0, packets = 0;
    d.answer = [&](const std::string& written) {
      if (written.rfind(std::string("\x02\x05", 2), 0) == 0) {
        ++requests;
        packets = 1;
        return Packet(data.substr(0, 127), false);
      }
      if (written != Frame("\x81")) return std::string();
      const size_t at = 127 * static_cast<size_t>(packets++);
      return Packet(data.substr(at, 127), packets == 3);
    };
    const uint64_t t0 = clock.MonotonicMs();
    EXPECT_EQ(d.ReadClass(dev, 0, 0, 8), 1);
    EXPECT_EQ(requests, 1);
    EXPECT_EQ(packets, 3);
    // Three packets of 134, 134 and 17 bytes took their time on the line.
    EXPECT_GE(clock.MonotonicMs() - t0, (134 + 134 + 17) * (11000000 / static_cast<uint64_t>(c.baud)) / 1000);

    // The longest short frame: its fourth byte after STX asks for 127 more.
    const std::string frame = Frame(std::string("\x18\x00\x00\x7F", 4) + std::string(127, '\x22'));
    ASSERT_EQ(frame.size(), 134u);
    d.rx.assign(frame.begin(), frame.end());
    unsigned char buf[kFrameMax];
    EXPECT_EQ(d.WaitFrame(buf, 0x18, 100), 1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), frame.size()), frame);
  }
}

}  // namespace
