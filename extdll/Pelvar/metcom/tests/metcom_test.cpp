// The METCOM device behind the METCOM gateway: the command text, the
// answer gathered from the gateway's blocks, traced and parsed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "Clock.h"
#include "tests/FastClock.h"
#include "TzPin.h"
#include "tests/DeviceRig.h"
#include "MeterClock.h"
#include "MeterLine.h"
#include "link/Link.h"
#include "tests/MetcomFrames.h"
#include "tests/SlowLine.h"
#include "session/Steps.h"
#include "times.h"

namespace {

using metcomtest::Block;

std::string Token(const std::string& bytes) {
  return pelvartest::HexToken(std::vector<unsigned char>(bytes.begin(), bytes.end()));
}

// The meter's answer in blocks of at most 500 bytes, each but the last
// acknowledged by the gateway.
std::string Answer(const std::string& text) {
  std::string script;
  size_t at = 0;
  int r = 1;
  do {
    const std::string part = text.substr(at, 500);
    at += part.size();
    const bool last = at >= text.size();
    const char rc = static_cast<char>('0' + r);
    script += "send " + Token(Block(last, 42, rc, '1', part)) + "\n";
    if (!last) script += "expect " + Token(Block(false, 42, '1', rc, "", false)) + "\n";
    r = r % 9 + 1;
  } while (at < text.size());
  return script;
}

struct MetcomRig : pelvartest::DeviceRig {
  explicit MetcomRig(const char* devstr = "SERNUMB=NEWDEV_1 DEVNUM=3 GATE=METCOM:42,2,30,6 RESP=3000 REVERS=0")
      : DeviceRig(devstr, 56) {}
  int Read(const std::string& command, const std::string& script, uint32_t from = 0, uint32_t to = 0) {
    return Play("timeout 20000\nexpect " + Token(Block(false, 42, '1', '0', command)) + "\n" + script,
                [&](PelvarDriver& d, _devdef* dev) { return d.ReadMETCOM(dev, command.substr(0, 2).c_str(), from, to); });
  }
  tk::TzPin tz{"Europe/Berlin"};
  FastClock fast{20};  // the gateway keys the radio for hundreds of milliseconds
  ts::ScopedClock useClock{&fast};
};

TEST(Metcom, TheReadoutIsTracedLineByLineAndParsed) {
  MetcomRig rig;
  const std::string text = "/XYZ5ZxB\r\n0.0.0(00012345)\r\n1.8.0(001234.5*kWh)\r\nC.1(load 50%)\r\n!\r\nafter\r\n";
  // Without the meter clock nothing of it can be filed: -17.
  const int r = rig.Read("E313", Answer(text));
  EXPECT_EQ(r, -17) << rig.LastError();
  std::vector<std::string> lines;
  for (const std::string& t : rig.Traces())
    if (t.find('>') == std::string::npos && t.find('<') == std::string::npos) lines.push_back(t);
  const std::vector<std::string> want = {"/XYZ5ZxB\n", "0.0.0(00012345)\n", "1.8.0(001234.5*kWh)\n", "C.1(load 50%)\n"};
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + std::min(lines.size(), want.size())), want);
  EXPECT_EQ(std::find(lines.begin(), lines.end(), "after\n"), lines.end());  // nothing behind the '!'
  EXPECT_EQ(std::string(rig.p->dataSet.begin(), rig.p->dataSet.end()), text);
}

TEST(Metcom, AProfileRequestCarriesTheRangeAndALongAnswerIsParsedWhole) {
  MetcomRig rig;
  const uint32_t from = static_cast<uint32_t>([] {
    struct tm f {};
    f.tm_year = 115, f.tm_mon = 2, f.tm_mday = 1, f.tm_isdst = -1;
    return mktime(&f);
  }());
  // A profile block: 20 characters of head, then records of 4 + 2 x (6 + 2).
  std::string text = "1503010000          ";
  int records = 0;
  while (text.size() < 10000) {
    char rec[32];
    snprintf(rec, sizeof rec, "%04d%06d  %06d  ", records % 10000, records, 2 * records);
    text += rec;
    ++records;
  }
  ASSERT_EQ((text.size() - 20) % 20, 0u);
  const int r = rig.Read("E6031503010000" "1503011200", Answer(text), from, from + 12 * 3600);
  EXPECT_EQ(rig.p->dataSet.size(), text.size());
  EXPECT_EQ(r, 1) << rig.LastError();
}

TEST(Metcom, FaultsEndTheReading) {
  {
    MetcomRig rig;
    EXPECT_EQ(rig.Read("E313", "send " + Token(Block(true, 42, '1', '1', "")) + "\n"), -4);
    EXPECT_NE(rig.LastError().find("PLC->pDataSet==NULL"), std::string::npos) << rig.LastError();
  }
  {
    // A block whose check fails in the middle of the answer: its code,
    // nothing parsed.
    MetcomRig rig;
    std::string bad = Block(true, 42, '2', '1', "1.8.0(2*kWh)\r\n");
    bad.back() ^= 1;
    const std::string script = "send " + Token(Block(false, 42, '1', '1', "0.0.0(1)\r\n")) + "\nexpect " +
                               Token(Block(false, 42, '1', '1', "", false)) + "\nsend " + Token(bad) + "\n";
    EXPECT_EQ(rig.Read("E313", script), -7);
    std::vector<pelvartest::Pub> pubs;
    rig.Traces(&pubs);
    EXPECT_TRUE(pubs.empty());
  }
  {
    // The command carries one digit of the device number.
    pelvartest::DeviceRig rig("DEVNUM=12 GATE=METCOM:42,2,30,6", 56);
    EXPECT_EQ(rig.d.ReadMETCOM(rig.dev, "E3", 0, 0), -14);
  }
}

// An answer whose blocks never end (none is marked last) ends at the
// answer's deadline with the error of a bad answer; nothing of it is kept,
// traced or parsed.
TEST(Metcom, AnAnswerWithoutEndEndsAtItsDeadline) {
  tk::TzPin tz{"Europe/Berlin"};
  // A block comes whole within the ten minutes' time-out.
  pelvartest::DeviceRig rig("SERNUMB=NEWDEV_1 DEVNUM=3 GATE=METCOM:42,2,30,6 RESP=600000 REVERS=0", 56);
  tst::MeterLine line{rig.d};
  // Each byte the driver takes costs a second: a gateway that trickles.
  tk::MeterClock slow{[&line] { return line.Quiet(); }, [&rig] { return rig.d.bytesTaken.load(); }, 1000000};
  ts::ScopedClock useClock{&slow};
  std::string part;
  while (part.size() < 490) part += "1.8.0(1*kWh)\r\n";
  constexpr int kBlocks = 40;
  std::string script = "timeout 20000\nexpect " + Token(Block(false, 42, '1', '0', "E313")) + "\n";
  for (int i = 0, r = 1; i < kBlocks; ++i, r = r % 9 + 1) {
    const char rc = static_cast<char>('0' + r);
    script += "send " + Token(Block(false, 42, rc, '1', part)) + "\nexpect " +
              Token(Block(false, 42, '1', rc, "", false)) + "\n";
  }
  tk::ScriptedMeter meter(script);
  line.Follow(&meter);
  meter.Start(rig.pty.master());
  ASSERT_EQ(tst::SessionKernel::Open(rig.d, rig.dev), 1);
  tst::Drain(rig.d);
  const uint64_t before = rig.d.bytesTaken.load();
  EXPECT_EQ(rig.d.ReadMETCOM(rig.dev, "E3", 0, 0), -10);
  EXPECT_EQ(rig.LastError(), "[-10] Длина ответа превышает ожидаемое");
  EXPECT_TRUE(rig.p->dataSet.empty());
  EXPECT_LT(rig.d.bytesTaken.load() - before, kBlocks * (part.size() + 17) / 2);  // it stopped early
  std::vector<pelvartest::Pub> pubs;
  std::vector<std::string> traces = rig.Traces(&pubs);
  EXPECT_TRUE(pubs.empty());
  EXPECT_EQ(std::find(traces.begin(), traces.end(), "1.8.0(1*kWh)\n"), traces.end());
  meter.Stop();
  rig.d.ClosePort();
}

// A fresh device's load profile is asked a day at a time from the look-back
// (MAXDAYS=3) on: the days before a gateway that trickles without end are
// filed and the read pointer moves past them; the trickling day ends where
// the step's bound (one day's deadline, shared by every request of the
// step) passes, keeps nothing, and the days after it are not asked: the
// session says how many are left. (The whole look-back was one request,
// bounded as four days.)
TEST(Metcom, AProfileIsAskedADayAtATimeAndATricklingDayEndsAtADaysBound) {
  tk::TzPin tz{"Europe/Berlin"};
  pelvartest::DeviceRig rig("SERNUMB=S1 DEVNUM=3 GATE=METCOM:42,2,1800,6 RESP=90000 REVERS=0 MAXDAYS=3 METERBAUD=9600", 56);
  tst::MeterLine line{rig.d};
  const uint32_t now = MakeSec(2024, 3, 14, 10, 0, 30);
  // Each byte the driver takes costs half a second: a gateway that
  // trickles, every block within the time-out.
  tk::MeterClock slow{[&line] { return line.Quiet(); }, [&rig] { return rig.d.bytesTaken.load(); }, 500000, now};
  ts::ScopedClock useClock{&slow};

  // The gateway numbers its requests (S) and names the meter's last block (R).
  const auto ask = [](char s, char r, const char* from, const char* to) {
    return "expect " + Token(Block(false, 42, s, r, std::string("E603") + from + to)) + "\n";
  };
  // A day of two half-hour records of two channels.
  const auto day = [](const char* head, char s) {
    return "send " + Token(Block(true, 42, s, s, std::string(head) + std::string(10, ' ') + "0000000100  000200  0000000300  000400  ")) + "\n";
  };
  std::string script = "timeout 20000\n";
  script += ask('1', '0', "2403111000", "2403120000") + day("2403111030", '1');
  script += ask('2', '1', "2403120000", "2403130000") + day("2403120030", '2');
  script += ask('3', '2', "2403130000", "2403140000");
  std::string part;
  while (part.size() < 100) part += "0000000100  000200  ";
  constexpr int kBlocks = 40;
  for (int i = 0, r = 3; i < kBlocks; ++i, r = r % 9 + 1) {
    const char rc = static_cast<char>('0' + r);
    script += "send " + Token(Block(false, 42, rc, '3', part)) + "\nexpect " + Token(Block(false, 42, '3', rc, "", false)) + "\n";
  }
  tk::ScriptedMeter meter(script);
  line.Follow(&meter);
  meter.Start(rig.pty.master());
  ASSERT_EQ(tst::SessionKernel::Open(rig.d, rig.dev), 1);
  tst::Drain(rig.d);
  const uint64_t t0 = slow.MonotonicMs();
  const uint64_t before = rig.d.bytesTaken.load();

  EXPECT_EQ(steps::StoredOther(&rig.d, rig.dev, 1), -12);
  const uint64_t took = slow.MonotonicMs() - t0;
  EXPECT_EQ(rig.LastError(), "[-12] bound reached, 2 days from 13.03.2024 00:00 left");
  EXPECT_EQ(rig.dev->readPtr, MakeSec(2024, 3, 13, 0, 0, 0));
  EXPECT_TRUE(rig.p->dataSet.empty());
  std::vector<std::string> kernelLines;
  int unended = 0;
  for (auto& [type, text] : tst::Drain(rig.d)) {
    if (type == MSG_KERNEL) kernelLines.push_back(text);
    unended += text.rfind("Ответ не закончился за ", 0) == 0;
  }
  const std::vector<pelvartest::Pub> pubs = pelvartest::Parse(kernelLines);
  EXPECT_EQ(pubs.size(), 8u);  // two days of two records of two channels
  for (const pelvartest::Pub& v : pubs) EXPECT_LT(v.time, MakeSec(2024, 3, 13, 0, 0, 0));
  EXPECT_EQ(unended, 1);
  // One day's answer at most for the whole step, the two good days (80
  // bytes each) within it, besides the gateway block being read when the
  // bound passed (120 bytes).
  const uint32_t dayBound = AnswerDeadline(rig.d, 4 * 90000, {256u << 10, (256 << 10) / 500 + 1});
  EXPECT_LT(took, dayBound + 120 * 500);
  EXPECT_GT(took + 1000, dayBound);
  EXPECT_LT(rig.d.bytesTaken.load() - before, kBlocks * (part.size() + 17) * 3 / 4);  // it stopped early
  meter.Stop();
  rig.d.ClosePort();
}


// A driver that takes at most 16 bytes a read, as bytes come on a slow
// line: the bound passes in the middle of a block, not between two.
struct SlowReads : PelvarDriver {
  int Vread(void* buf, int n) override { return PelvarDriver::Vread(buf, std::min(n, 16)); }
};

// A gateway block the step's bound cuts while it comes leaves its rest on
// the line: it is thrown away under the gateway before the next request on
// that line goes out, so that the next request is answered, whether it is
// the same meter's next session (today: the day the bound cut is set aside)
// or the next device served on the gateway. At 300 Bd on the meter clock:
// the block of 516 bytes takes 19 s, the bound passes 4 s into the session.
TEST(Metcom, TheRestOfABlockTheBoundCutIsThrownAwayBeforeTheNextRequest) {
  tk::TzPin tz{"Europe/Berlin"};
  const uint32_t now = MakeSec(2024, 3, 14, 10, 0, 30);
  // The gateway numbers its requests (S) and names the meter's last block (R).
  const auto ask = [](int devnum, char s, char r, const std::string& command) {
    return "expect " + Token(Block(false, devnum, s, r, command)) + "\n";
  };
  // A day of two half-hour records of two channels, in one block.
  const auto day = [](int devnum, char s, const char* head) {
    return "send " + Token(Block(true, devnum, s, s, std::string(head) + std::string(10, ' ') + "0000000100  000200  0000000300  000400  ")) + "\n";
  };
  std::string records;
  while (records.size() < 480) records += "0000000100  000200  ";
  const std::string block = Block(false, 42, '1', '1', "2403131030          " + records);
  struct Case {
    const char* name;
    bool nextDevice;  // else the same meter's next session
  } cases[] = {{"the same meter's next session", false}, {"the next device on the gateway", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tst::SessionKernel kernel;
    tk::Pty pty;
    kernel.LinkPty(pty);
    SlowReads d;
    _devdef* first = d.AddDevInfo(1, const_cast<char*>("SERNUMB=S1 DEVNUM=3 GATE=METCOM:42,2,30,6 RESP=3000 REVERS=0 MAXDAYS=1 METERBAUD=300"));
    _devdef* second = d.AddDevInfo(2, const_cast<char*>("SERNUMB=S2 DEVNUM=4 GATE=METCOM:43,2,30,6 RESP=3000 REVERS=0 MAXDAYS=1 METERBAUD=300"));
    for (_devdef* dev : {first, second}) {
      ASSERT_EQ(d.AddDevInfoEx(dev), 1);
      PelvarDriver::Plc(dev)->type = 56;
    }
    tst::MeterLine line{d};
    tk::MeterClock clock{[&line] { return line.Quiet(); }, [&d] { return d.bytesTaken.load(); },
                         pelvartest::kUsPerByte300, now};
    ts::ScopedClock useClock{&clock};
    // The first session: the day's first block is cut by the bound.
    std::string script = "timeout 20000\n" + ask(42, '1', '0', "E6032403131000" "2403140000") + "send " + Token(block) + "\n";
    if (!c.nextDevice) {
      // Today up to the next hour (the day the bound cut is set aside, for
      // a later session).
      script += ask(42, '2', '1', "E6032403140000" "2403141100") + day(42, '2', "2403140030");
    } else {
      // The second device is started (its gateway's start block and the
      // answer), then its day and today.
      script += "expect " + Token(Block(false, 43, '0', '?', "", false)) + "\nsend " + Token(Block(true, 43, '0', '0', "", false)) + "\n";
      script += ask(43, '1', '0', "E6042403131000" "2403140000") + day(43, '1', "2403131030");
      script += ask(43, '2', '1', "E6042403140000" "2403141100") + day(43, '2', "2403140030");
    }
    tk::ScriptedMeter meter(script);
    line.Follow(&meter);
    meter.Start(pty.master());
    ASSERT_EQ(tst::SessionKernel::Open(d, first), 1);
    tst::Drain(d);
    {
      LineBound session(d, 4000);
      EXPECT_LT(steps::StoredOther(&d, first, 1), 0);
      EXPECT_TRUE(session.Passed());
    }
    // The block was cut, and its day filed nothing.
    std::vector<std::string> kernelLines;
    for (auto& [type, text] : tst::Drain(d))
      if (type == MSG_KERNEL) kernelLines.push_back(text);
    EXPECT_TRUE(pelvartest::Parse(kernelLines).empty());
    const uint64_t cutAt = d.bytesTaken.load();
    _devdef* next = first;
    if (c.nextDevice) {
      next = second;
      ASSERT_EQ(d.GateOpenDev(second, 0), 1);
    }
    EXPECT_EQ(steps::StoredOther(&d, next, 1), c.nextDevice ? 1 : -12);  // -12: a day set aside
    EXPECT_TRUE(meter.Wait(5000)) << meter.report();
    // Nothing beyond the script went to the meter, and the rest of the
    // block was taken and thrown away.
    EXPECT_EQ(line.Given(), meter.BytesRead());
    kernelLines.clear();
    std::vector<std::string> thrown;
    for (auto& [type, text] : tst::Drain(d)) {
      if (type == MSG_KERNEL) kernelLines.push_back(text);
      if (text.rfind("Выброшено ", 0) == 0) thrown.push_back(text);
    }
    // The first session took only the block's first bytes.
    ASSERT_LT(cutAt, block.size());
    EXPECT_EQ(thrown, std::vector<std::string>{"Выброшено " + std::to_string(block.size() - cutAt) + " байт из вх.буфера\n"});
    // Each half hour's two channels, filed at the half hour's start (the
    // day's head names the end of its first).
    std::vector<uint32_t> times;
    for (const pelvartest::Pub& v : pelvartest::Parse(kernelLines)) times.push_back(v.time);
    std::sort(times.begin(), times.end());
    const uint32_t d13 = MakeSec(2024, 3, 13, 10, 0, 0), d14 = MakeSec(2024, 3, 14, 0, 0, 0);
    std::vector<uint32_t> want = {d14, d14, d14 + 1800, d14 + 1800};
    if (c.nextDevice) want.insert(want.begin(), {d13, d13, d13 + 1800, d13 + 1800});
    EXPECT_EQ(times, want);
    meter.Stop();
    d.ClosePort();
  }
}

}  // namespace
