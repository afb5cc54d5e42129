// The link layer's receiving side, one table of answers a scripted meter
// gives on a pseudo-terminal.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "Checks.h"
#include "Clock.h"
#include "MeterClock.h"
#include "MeterLine.h"
#include "Pelvar.h"
#include "ScriptedMeter.h"
#include "SessionHarness.h"
#include "TestDriver.h"
#include "link/Link.h"

namespace {

struct Case {
  const char* name;
  uint32_t type;
  uint32_t flags;
  std::string script;  // what the meter does
  // Runs the routine: its result; what it delivered goes to *got.
  std::function<int(PelvarDriver&, _devdef*, std::string* got)> run;
  int result;
  std::string got;
  const char* error = nullptr;  // the session error text, when one is set
};

int Answ(PelvarDriver& d, _devdef*, std::string* got) {
  char out[64];
  const int r = d.WaitAnsw(1000, out, sizeof out);
  *got = r == 1 ? out : "";
  return r;
}
int ShortAnsw(PelvarDriver& d, _devdef*, std::string* got) {
  char out[8];
  const int r = d.WaitAnsw(1000, out, sizeof out);
  *got = r == 1 ? out : "";
  return r;
}
int Eod(PelvarDriver& d, _devdef*, std::string* got) {
  char out[64];
  const int r = d.WaitEOD(800, "OK\r\n", out, sizeof out);
  *got = out;
  return r;
}
auto ReadLong(const char* text) {
  return [text](PelvarDriver& d, _devdef* dev, std::string* got) {
    const int r = d.ReadLong(dev, text);
    const auto& ds = PelvarDriver::Plc(dev)->dataSet;
    got->assign(ds.begin(), ds.end());
    return r;
  };
}
int Cmd(PelvarDriver& d, _devdef*, std::string* got) {
  char out[64];
  const int r = d.WaitCmd(out, sizeof out);
  *got = r == 1 ? out : "";
  return r;
}
int Str(PelvarDriver& d, _devdef*, std::string* got) {
  char out[32];
  const int r = d.WaitStr('(', out, ')', sizeof out);
  *got = out;
  return r;
}

std::string Blocks150() {
  return "send <STX> \"" + std::string(150, 'a') + "\"\n";
}


std::vector<Case> Cases() {
  const std::string b1 = "send <STX> \"A(1)\" <EOT> bcc\n";
  return {
      {"JunkThenBlock", 4, 3, "send \"xyz\" <STX> \"1.8.0(5)\" <ETX> bcc\n", Answ, 1, "\x02" "1.8.0(5)\x03"},
      {"CrLfRestarts", 4, 3, "send <STX> \"A\\r\\nB\" <ETX> bcc\n", Answ, -8, "", "WaitAnsw() timeout"},
      {"LoneNak", 4, 3, "send <NAK>\n", Answ, 1, "\x15"},
      {"BadCheck", 4, 3, "send <STX> \"A\" <ETX> 0x00\n", Answ, -7, "", "Ошибка контр.суммы"},
      {"Silence", 4, 3, "silence 100\n", Answ, -8, "", "WaitAnsw() timeout"},
      {"Overlong", 4, 3, "send <STX> \"0123456789\" <ETX> bcc\n", ShortAnsw, -10, "", "Длина ответа превышает ожидаемое"},
      {"EodRepeatedLetter", 4, 3, "send \"OOK\\r\\n\"\n", Eod, -8, "OOK\r\n", "WaitEOD() timeout"},
      {"EodBlank", 4, 3, "send \"O OK\\r\\n\"\n", Eod, 1, "O OK\r\n"},
      {"Cmd", 4, 3, "send \"zz\" <SOH> \"P0\" <STX> \"(1)\" <ETX> bcc\n", Cmd, 1, "\x01P0\x02(1)\x03"},
      {"Str", 4, 3, "send \"x(12)\"\n", Str, 3, "(12)"},
      {"ThreeBlocks", 4, 3,
       b1 + "expect <ACK>\nsend <STX> \"B(2)\" <EOT> bcc\nexpect <ACK>\nsend <STX> \"C(3)\" <ETX> bcc\n",
       ReadLong("!\r\n\x03"), 1, "A(1)B(2)C(3)"},
      {"NakRepetition", 4, 3,
       b1 + "expect <ACK>\nsend <STX> \"B(2)\" <EOT> 0x00\nexpect <NAK>\nsend <STX> \"B(2)\" <ETX> bcc\n",
       ReadLong(nullptr), 1, "A(1)B(2)"},
      {"BadBlockWithEndText", 4, 3, b1 + "expect <ACK>\nsend <STX> \"B(2)\" <EOT> 0x00\nsilence 200\n",
       ReadLong("\x03"), -7, "A(1)", "Bad BCC\n"},
      // Sum of "AA" and ETX is 0x85: its check 0x05 is raised to 0x25.
      {"Type7RaisedCheck", 7, 3, "send <STX> \"AA\" <ETX> 0x25\n", ReadLong("\x03"), 1, "AA"},
      {"CutWithoutFlag", 4, 3, Blocks150(), ReadLong("\x03"), -8, ""},
      {"CutWithFlag", 4, 3 | 0x10000, Blocks150(), ReadLong("\x03"), -25, std::string(150, 'a'), "неполные данные"},
      {"NakAnswer", 4, 3, "send <NAK>\n", ReadLong("\x03"), -15, "", "NAK recieved"},
  };
}

TEST(PelvarReceive, Table) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    tst::SessionKernel kernel;
    tk::Pty pty;
    PelvarDriver d;
    _devdef* dev = d.AddDevInfo(1, const_cast<char*>("SERNUMB=S1"));
    ASSERT_EQ(d.AddDevInfoEx(dev), 1);
    PelvarPlc* p = PelvarDriver::Plc(dev);
    p->type = c.type;
    p->FLAGS = c.flags;
    dev->RESP = 400;
    kernel.LinkPty(pty);
    tk::ScriptedMeter meter(c.script);
    // The driver's time-outs pass at once once it took all the meter said.
    tst::MeterLine line{d};
    line.Follow(&meter);
    tk::MeterClock clock{[&line] { return line.Quiet(); }};
    ts::ScopedClock useClock{&clock};
    meter.Start(pty.master());
    ASSERT_EQ(tst::SessionKernel::Open(d, dev), 1);
    std::string got;
    EXPECT_EQ(c.run(d, dev, &got), c.result);
    EXPECT_EQ(got, c.got);
    if (c.error) {
      char text[1024];
      d.GetLastError(text, sizeof text);
      EXPECT_NE(std::string(text).find(c.error), std::string::npos) << text;
    }
    EXPECT_TRUE(meter.Wait(5000)) << meter.report();
    d.ClosePort();
  }
}

TEST(PelvarReceive, ParityError) {
  tst::SessionKernel kernel;
  tk::Pty pty;
  PelvarDriver d;
  _devdef* dev = d.AddDevInfo(1, const_cast<char*>("SERNUMB=S1"));
  ASSERT_EQ(d.AddDevInfoEx(dev), 1);
  PelvarDriver::Plc(dev)->type = 4;
  d.parity = 'E';
  kernel.LinkPty(pty);
  tk::ScriptedMeter meter("send 0x82 0xC1\n");  // STX with even parity, then 'A' with odd
  meter.Start(pty.master());
  ASSERT_EQ(tst::SessionKernel::Open(d, dev), 1);
  char out[32];
  EXPECT_EQ(d.WaitAnsw(1000, out, sizeof out), -6);
  EXPECT_TRUE(meter.Wait(5000)) << meter.report();
  d.ClosePort();
}

}  // namespace

namespace {

// A byte at 9600 Bd with a parity bit: eleven bits.
constexpr uint64_t kUsPerByte = 1146;

// A readout whose data never ends (register lines without ETX, more than
// the longest block a meter may send) ends at the block's deadline with the
// error of a bad answer, keeping nothing; a sane meter on the same line is
// read right after.
TEST(PelvarReceive, AReadoutWithoutEndEndsAtItsDeadline) {
  tst::SessionKernel kernel;
  tk::Pty pty;
  PelvarDriver d;
  _devdef* dev = d.AddDevInfo(1, const_cast<char*>("SERNUMB=S1 RESP=1000 TRYCONN=1"));
  ASSERT_EQ(d.AddDevInfoEx(dev), 1);
  PelvarDriver::Plc(dev)->type = 4;
  kernel.LinkPty(pty);
  // On the line each register line is 23 bytes, in the script 25 characters.
  std::string lines;
  size_t endless = 1;  // STX
  for (; endless < kReadoutAnswer.bytes + 8000; endless += 23) lines += "1.8.0(001234.567*kWh)\\r\\n";
  tk::ScriptedMeter meter("send <STX> \"" + lines + "\"\nexpect \"/?!\\r\\n\"\nsend <STX> \"1.8.0(5)\\r\\n!\\r\\n\" <ETX> bcc\n");
  tst::MeterLine line{d};
  line.Follow(&meter);
  tk::MeterClock clock{[&line] { return line.Quiet(); }, [&d] { return d.bytesTaken.load(); }, kUsPerByte};
  ts::ScopedClock useClock{&clock};
  meter.Start(pty.master());
  ASSERT_EQ(tst::SessionKernel::Open(d, dev), 1);
  const uint64_t before = d.bytesTaken.load();

  EXPECT_EQ(d.ReadLong(dev, "!\r\n\x03"), -10);
  char text[1024];
  d.GetLastError(text, sizeof text);
  EXPECT_NE(std::string(text).find("Длина ответа превышает ожидаемое"), std::string::npos) << text;
  EXPECT_TRUE(PelvarDriver::Plc(dev)->dataSet.empty());
  EXPECT_LT(d.bytesTaken.load() - before, endless);  // it stopped inside the endless data
  bool said = false;
  for (auto& [type, t] : tst::Drain(d)) said |= t.find("Ответ не закончился") != std::string::npos;
  EXPECT_TRUE(said);

  d.GateClear(dev, 60000);  // the rest of the endless data
  const unsigned char request[] = "/?!\r\n";
  d.GateWrite(dev, request, 5, 0, 0);
  EXPECT_EQ(d.ReadLong(dev, "!\r\n\x03"), 1);
  const auto& ds = PelvarDriver::Plc(dev)->dataSet;
  EXPECT_EQ(std::string(ds.begin(), ds.end()), "1.8.0(5)\r\n!\r\n");
  EXPECT_TRUE(meter.Wait(5000)) << meter.report();
  d.ClosePort();
}

}  // namespace

#include "MemoryLine.h"

namespace {

// A block of IEC 62056-21: STX, the data, EOT (more follow) or ETX, and the
// block check, the exclusive-or of everything after STX.
std::string Block(const std::string& data, bool last) {
  std::string b = "\x02" + data + (last ? "\x03" : "\x04");
  char bcc = 0;
  for (size_t i = 1; i < b.size(); ++i) bcc = static_cast<char>(bcc ^ b[i]);
  return b + bcc;
}

// A meter that answers each acknowledgement with its next block, 400 of
// them before the last: the answer ends at the counts of the longest
// readout (128 KiB in at most 64 blocks) within its deadline, with the
// error of a bad answer, keeping nothing; without them 400 blocks of 4.6 KB
// were taken (1.84 MB, 35 minutes at 9600 Bd).
TEST(PelvarReceive, EndlessAcknowledgedBlocksEndAtTheLongestReadout) {
  struct Train {
    const char* name;
    size_t data;  // bytes in each block
    int upTo;     // blocks the meter is asked for at most
  };
  for (const Train& t : {Train{"Full", 4600, (128 << 10) / 4600 + 2}, Train{"Empty", 0, 65}}) {
    SCOPED_TRACE(t.name);
    MemoryLine<PelvarDriver> d;
    _devdef* dev = d.OneDevice("SERNUMB=S1 RESP=1000 TRYCONN=1");
    PelvarDriver::Plc(dev)->type = 4;
    const std::string data(t.data, 'a');
    uint64_t given = 0;
    int blocks = 1;
    const auto queue = [&](const std::string& b) {
      d.rx.insert(d.rx.end(), b.begin(), b.end());
      given += b.size();
    };
    d.answer = [&](const std::string& written) {
      tst::Drain(d);
      if (written == "\x06") queue(Block(data, ++blocks == 400));
      return std::string();
    };
    queue(Block(data, false));
    // A byte at 9600 Bd with a parity bit: eleven bits.
    tk::MeterClock clock{[&d] { return d.rx.empty(); }, [&] { return given - d.rx.size(); }, 1146};
    ts::ScopedClock useClock{&clock};
    const uint64_t t0 = clock.MonotonicMs();

    EXPECT_EQ(d.ReadLong(dev, "!\r\n\x03"), -10);
    EXPECT_LE(blocks, t.upTo);
    EXPECT_TRUE(PelvarDriver::Plc(dev)->dataSet.empty());
    char text[256];
    d.GetLastError(text, sizeof text);
    EXPECT_EQ(std::string(text), "[-10] Длина ответа превышает ожидаемое");
    // Four time-outs, a turnaround per block and the longest readout with
    // its framing at 9600 Bd.
    const uint64_t bound = 4 * 1000 + 64 * 1500 + ((128u << 10) + 64 * 5) * 11 * 1000 / 9600 + 1;
    EXPECT_LT(clock.MonotonicMs() - t0, bound);
    bool said = false;
    for (auto& [type, line] : tst::Drain(d)) said |= line.find("Ответ не закончился") != std::string::npos;
    EXPECT_TRUE(said);
  }
}

// The bound follows what was asked: an answer of 150 KB in blocks of 3 KB
// is longer than any readout but within a day of profile; a profile of two
// days is bounded as two days.
TEST(PelvarReceive, TheBoundFollowsWhatWasAsked) {
  struct Ask {
    const char* name;
    AnswerSize size;
    int result;
  };
  const std::string data(3000, 'b');
  constexpr int kBlocks = 50;
  for (const Ask& a : {Ask{"Readout", kReadoutAnswer, -10}, Ask{"ProfileDay", kProfileDayAnswer, 1}}) {
    SCOPED_TRACE(a.name);
    MemoryLine<PelvarDriver> d;
    _devdef* dev = d.OneDevice("SERNUMB=S1 RESP=1000 TRYCONN=1 REVERS=0");
    PelvarDriver::Plc(dev)->type = 4;
    int blocks = 1;
    d.answer = [&](const std::string& written) {
      tst::Drain(d);
      if (written == "\x06") {
        const std::string b = Block(data, ++blocks == kBlocks);
        d.rx.insert(d.rx.end(), b.begin(), b.end());
      }
      return std::string();
    };
    const std::string first = Block(data, false);
    d.rx.assign(first.begin(), first.end());
    EXPECT_EQ(d.ReadLong(dev, "!\r\n\x03", a.size), a.result);
    EXPECT_EQ(PelvarDriver::Plc(dev)->dataSet.size(), a.result == 1 ? kBlocks * data.size() : 0u);
  }
  const uint32_t midnight = 1710374400;
  EXPECT_EQ(ProfileAnswer(midnight, midnight + 86400).bytes, kProfileDayAnswer.bytes);
  EXPECT_EQ(ProfileAnswer(midnight + 3600, midnight + 86400).bytes, kProfileDayAnswer.bytes);
  EXPECT_EQ(ProfileAnswer(midnight, midnight + 2 * 86400).bytes, 2 * kProfileDayAnswer.bytes);
  EXPECT_EQ(ProfileAnswer(midnight, midnight + 2 * 86400).blocks, 2 * kProfileDayAnswer.blocks);
}

}  // namespace
