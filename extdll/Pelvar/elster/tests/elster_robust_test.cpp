// Cut and garbled Elster answers: every register decoder at every length of
// a good answer and on noise, and the profile parse over random blocks,
// end with a result and read nothing beyond what came (the sanitizer build
// checks the reads).
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "Clock.h"
#include "ElsterFixture.h"
#include "MeterClock.h"
#include "TestDriver.h"
#include "tests/MemoryLine.h"
#include "tests/SlowLine.h"

namespace {

using LineDriver = MemoryLine<PelvarDriver>;

std::string Frame(const std::string& text) {
  unsigned char check = 3;
  for (unsigned char c : text) check ^= c;
  return "\x02" + text + "\x03" + std::string(1, static_cast<char>(check));
}

struct Line {
  LineDriver d;
  _devdef* dev;
  explicit Line(uint32_t type) {
    d.portState = PORT_CONNECTED;
    d.ringWaitMs = 0;
    dev = d.AddDevInfo(1, "REVERS=0 RESP=1 SERNUMB=NEWDEV_1");
    d.AddDevInfoEx(dev);
    PelvarDriver::Plc(dev)->type = type;
    d.curDev = dev;
  }
  ~Line() { tst::Drain(d); }
};

struct Reg {
  uint32_t type, reg;
  int bytes;
};
const Reg kRegs[] = {{39, 507001, 64}, {41, 507002, 64}, {39, 508001, 64}, {41, 516001, 64}, {39, 554001, 8},
                     {41, 551001, 4},  {39, 550001, 64}, {39, 606001, 64}, {39, 606002, 64}, {39, 687001, 2},
                     {39, 778001, 1},  {41, 798001, 16}, {39, 861001, 7},  {41, 862001, 2},  {39, 543008, 9},
                     {39, 543001, 64}, {39, 543003, 64}, {39, 543004, 64}, {39, 543005, 16}, {41, 543012, 39},
                     {41, 543001, 64}};

int ReadOn(const Reg& r, const std::string& text) {
  Line l(r.type);
  PelvarDriver::Plc(l.dev)->touSources[0] = 0x30;  // a source beyond the table
  const std::string f = Frame(text);
  l.d.rx.assign(f.begin(), f.end());
  return l.d.ReadData(l.dev, r.reg, r.bytes, '1');
}

TEST(ElsterRobust, EveryCutAndNoiseOfEveryRegister) {
  tk::TzPin tz("Europe/Berlin");
  ts::FakeClock clock(1710403200);
  ts::ScopedClock scoped(&clock);
  std::mt19937 rng(46);
  for (const Reg& r : kRegs) {
    SCOPED_TRACE(r.reg);
    std::string good = "(" + std::string(2 * static_cast<size_t>(r.bytes), '1') + ")";
    EXPECT_EQ(ReadOn(r, good), 1);
    for (size_t n = 0; n < good.size(); n++) EXPECT_LE(ReadOn(r, good.substr(0, n)), 1);
    for (int i = 0; i < 20; i++) {
      std::string text = good;
      for (char& c : text)
        if (rng() % 4 == 0) c = static_cast<char>(0x20 + rng() % 0x60);
      EXPECT_LE(ReadOn(r, text), 1);
    }
  }
}

// Random profile blocks, most opened by a new-day record: the parse ends
// on every one, and publishes only whole records.
TEST(ElsterRobust, ProfileOfRandomBlocks) {
  tk::TzPin tz("Europe/Berlin");
  ts::FakeClock clock(1710403200);
  ts::ScopedClock scoped(&clock);
  std::mt19937 rng(1140);
  for (int i = 0; i < 200; i++) {
    const int blocks = 1 + static_cast<int>(rng() % 3);
    std::string data(64 * static_cast<size_t>(blocks), '\0');
    for (char& c : data) c = static_cast<char>(rng() % 4 == 0 ? 0xE0 + rng() % 0x20 : rng() % 256);
    if (i % 4) data.replace(0, 8, "\xE4" + elstertest::Le(1710374400, 4) + std::string("\x00\x09\x07", 3));
    Line l(i % 2 ? 39 : 41);
    int block = 0;
    l.d.answer = [&](const std::string& w) -> std::string {
      if (w.find("778001") != std::string::npos) return Frame("(01)");
      if (w.find("W1") != std::string::npos) return "\x06";
      if (w.find("554001") != std::string::npos || w.find("551001") != std::string::npos)
        return Frame("(" + pm::HexOf(elstertest::Be(static_cast<uint32_t>(blocks), 2)) + "000000000000)");
      return Frame("(" + pm::HexOf(data.substr(64 * static_cast<size_t>(block++), 64)) + ")");
    };
    EXPECT_EQ(l.d.ReadLP_A1140(l.dev, 1710403200), 1);
  }
}

using pelvartest::EvenParity;

// The register read before an A1140 profile fails in all its tries, each
// answer broken off by a parity error: the rest of the last one (its check
// byte reads as NAK) is thrown away before the profile's W1 command, never
// taken for the command's acknowledgement. On the meter clock at 300 Bd,
// with even parity.
TEST(ElsterRobust, TheRestOfABrokenAnswerIsNoAcknowledgementOfTheProfileCommand) {
  tk::TzPin tz("Europe/Berlin");
  pelvartest::SlowLine d;
  _devdef* dev = d.OneDevice("REVERS=0 RESP=500 SERNUMB=NEWDEV_1");
  d.meterBaud = 300;
  d.parity = 'E';
  d.readMax = 4;  // the bytes come as on a slow line
  PelvarDriver::Plc(dev)->type = 41;
  int commands = 0, counts = 0;
  d.answer = [&](const std::string& written) {
    std::string plain;
    for (char ch : written) plain += static_cast<char>(ch & 0x7F);
    if (plain.find("778001") != std::string::npos) {
      // '1' (0x31) without its parity bit, then the rest and 0x15.
      d.Queue(EvenParity("\x02(0") + "\x31" + EvenParity(")\x03\x15"), 20);
    } else if (plain.find("W1") != std::string::npos) {
      ++commands;
      d.Queue(EvenParity("\x06"), 20);
    } else if (plain.find("551001") != std::string::npos) {
      ++counts;
      d.Queue(EvenParity(Frame("(0000000000000000)")), 20);
    }
    return std::string();
  };
  tk::MeterClock clock{[&d] { return d.Quiet(); }, [&d] { return d.Taken(); }, pelvartest::kUsPerByte300};
  ts::ScopedClock useClock{&clock};
  EXPECT_EQ(d.ReadLP_A1140(dev, NowSec() - 86400), 1);
  EXPECT_EQ(commands, 1);
  EXPECT_EQ(counts, 1);
}

}  // namespace
