// Cut and garbled answers: every family's decoder, at every length of a
// good answer and on noise, ends with a result and reads nothing beyond
// what came (the sanitizer build checks the reads).
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "Clock.h"
#include "Pelvar.h"
#include "TestDriver.h"
#include "readout/Obis.h"
#include "tests/MemoryLine.h"

namespace {

using LineDriver = MemoryLine<PelvarDriver>;

// Feeds prepared answers to the decoders of several meter families, first whole, then cut at each
// length, then with random characters mixed in. Reads() lists the answers with the arguments that
// ask for them, Frame() wraps a text into a block with a matching check byte, and ReadOn() runs
// one ReadData on a new driver with that block already received. Because the check matches even
// for damaged text, the damage reaches the decoder and is not stopped as a transmission error.
struct Read {
  uint32_t type;
  uint32_t reg;
  int arg;
  int func;
  std::string answer;  // a good answer's text between STX and ETX
};

// n counts hex digits, not bytes: Hexes(54, '4') stands for 27 bytes of 0x44.
std::string Hexes(size_t n, char c = '1') { return std::string(n, c); }

// Every answer here must be one that ReadData accepts with result 1, since EveryCutOfEveryAnswer
// checks the uncut text first.
std::vector<Read> Reads() {
  return {
      {2, 0xC100, -1, 0, "C100(" + Hexes(54, '4') + ")"},   {2, 0xC701, -1, 0, "C701(" + Hexes(24, '3') + ")"},
      {2, 0xCA03, -1, 0, "CA03(" + Hexes(88) + ")"},        {2, 0xCB03, -1, 0, "CB03(" + Hexes(128) + ")"},
      {2, 0xCC03, -1, 0, "CC03(" + Hexes(96) + ")"},        {2, 0xCD03, -1, 0, "CD03(" + Hexes(32) + ")"},
      {2, 0xCE03, -1, 0, "CE03(" + Hexes(76) + ")"},        {2, 0xD000, -1, 0, "D000(" + Hexes(24) + ")"},
      {2, 0xD300, -1, 0, "D300(" + Hexes(50) + ")"},        {2, 0xE400, -1, 0, "E400(" + Hexes(102) + ")"},
      {2, 0xDF00, -1, 0, "DF00(07)"},                       {4, 0xB600, 0x40, 1, "B600(" + Hexes(128) + ")"},
      {9, 0xC003, -1, 2, "C003(240314100000)"},             {9, 0xD110, -1, 2, "D110(0012345678)"},
      {6, 0x100, 1, 0x101, "0100(  12.5)"},                 {20, 0, 0, 0, "00(0000000A000001F4)"},
      {11, EPQS2Memind(96, 1, 4), 0, 0, "96.1.4(56341200)"}, {11, EPQS2Memind(96, 1, 6), 0, 0, "96.1.6(4142)"},
      {11, EPQS2Memind(1, 0, 0), 0, 0, "1.0.0(00)(24-03-14 10:00:30)"},
      {42, 0xC003, 0, 0, "C003(240314100010)"},             {42, 0, 0, 0, "0.0.0(1234)"},
      {120, 0, 9, 2, "0.9.2(0240314)"},                     {120, 0, 9, 1, "0.9.1(235959)"},
      {120, 0, 0, 0, "0.0.0(123456789012)"},
  };
}

std::string Frame(const std::string& text) {
  // Starts at 3 because ETX belongs to the check and STX does not. For DF00(07) the check byte
  // comes to 0x07.
  unsigned char check = 3;
  for (unsigned char c : text) check ^= c;
  return "\x02" + text + "\x03" + std::string(1, static_cast<char>(check));
}

int ReadOn(const Read& r, const std::string& line) {
  LineDriver d;
  d.portState = PORT_CONNECTED;
  d.ringWaitMs = 0;
  // The serials in the 0.0.0 and D110 answers differ from NEWDEV_1, yet those reads must still
  // give 1.
  _devdef* dev = d.AddDevInfo(1, "REVERS=0 RESP=1 SERNUMB=NEWDEV_1");
  d.AddDevInfoEx(dev);
  PelvarPlc* p = PelvarDriver::Plc(dev);
  p->type = r.type;
  // An Iskra's time goes with the date read before it in a session.
  if (r.type == 120) {
    // Elements 1 to 3 are year, month and day, here 14 March 2024.
    p->iskraDate[0] = -1;
    p->iskraDate[1] = 24;
    p->iskraDate[2] = 3;
    p->iskraDate[3] = 14;
  }
  d.curDev = dev;
  d.rx.assign(line.begin(), line.end());
  const int result = d.ReadData(dev, r.reg, r.arg, r.func);
  tst::Drain(d);
  return result;
}

TEST(ProgModeRobust, EveryCutOfEveryAnswer) {
  // 1710403200 is 14 March 2024, 08:00 UTC, the same day as the dates in the answers.
  ts::FakeClock clock(1710403200);
  ts::ScopedClock scoped(&clock);
  for (const Read& r : Reads()) {
    SCOPED_TRACE(r.answer);
    EXPECT_EQ(ReadOn(r, Frame(r.answer)), 1);
    // DF00(07) gives eight cuts, from the empty text to DF00(07 without its bracket. A cut may
    // still decode, so 1 is allowed as well as an error.
    for (size_t n = 0; n < r.answer.size(); n++) EXPECT_LE(ReadOn(r, Frame(r.answer.substr(0, n))), 1);
  }
}

TEST(ProgModeRobust, Noise) {
  ts::FakeClock clock(1710403200);
  ts::ScopedClock scoped(&clock);
  // The fixed seed gives the same noise in each run, so a failure can be repeated.
  std::mt19937 rng(45);
  for (const Read& r : Reads()) {
    for (int i = 0; i < 20; i++) {
      std::string text = r.answer;
      // About one character in four is replaced by one from 0x20 to 0x7F, so no stray STX or ETX
      // can end the block early.
      for (char& c : text)
        if (rng() % 4 == 0) c = static_cast<char>(0x20 + rng() % 0x60);
      EXPECT_LE(ReadOn(r, Frame(text)), 1);
    }
  }
}

}  // namespace
