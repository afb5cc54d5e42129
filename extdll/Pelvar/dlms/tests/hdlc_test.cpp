// HDLC reception and xDLMS responses against a scripted meter on a
// pseudo-terminal; frames and their checks come from the testkit.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Checks.h"
#include "Clock.h"
#include "link/tests/LinkFixture.h"
#include "Pelvar.h"
#include "ScriptedMeter.h"
#include "Tavro.h"
#include "MemoryLine.h"
#include "MeterClock.h"
#include "TestDriver.h"
#include "dlms/Dlms.h"

#include "DlmsFixture.h"
#include "tests/SlowLine.h"

using namespace dlmstest;

namespace {


// ---- frames

TEST_F(DlmsLink, TwoByteAddressHeader) {
  for (uint32_t type : {125u, 10u}) {
    SCOPED_TRACE(type);
    Open(type, Script().Send(In(type, 0x10, "ABC")));
    EXPECT_EQ(d.WaitHDLC(&got, 5000), 3);
    EXPECT_EQ(Str(got), "ABC");
    EXPECT_EQ(p->VR, 1);
    EXPECT_EQ(p->VS, 0);
    EXPECT_EQ(p->lastRxControl, 0x10);
    Done();
    d.ClosePort();
  }
}

TEST_F(DlmsLink, TwoByteHeaderFailsUnderFourByteTypes) {
  for (uint32_t type : {3u, 38u, 50u, 51u, 55u}) {
    SCOPED_TRACE(type);
    const std::string frame = In(125, 0x10, "ABC");
    Open(type, Script().Send(frame).Expect(Out(type, 0x11)).Send(frame).Expect(Out(type, 0x11)).Send(frame));
    EXPECT_EQ(d.WaitHDLC(&got, 5000), -7);
    EXPECT_TRUE(got.empty());
    Done();
    d.ClosePort();
  }
}

TEST_F(DlmsLink, FramesWithoutInformation) {
  struct {
    uint8_t control;
    int vs;
    const char* trace;
  } cases[] = {{0x73, 0, "< .UA - ненумерованное подтверждение"}, {0x31, 1, nullptr}, {0x1F, 0, "< .DM - режим разъединения"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.control);
    Open(3, Script().Send(In(3, c.control, "", false, 300)),
         "SERNUMB=S1 REVERS=0 DEVNUM=300");
    EXPECT_EQ(d.WaitHDLC(&got, 5000), 0);
    EXPECT_EQ(p->lastRxControl, c.control);
    EXPECT_EQ(p->rxServerLower, 300);
    EXPECT_EQ(p->VS, c.vs);
    const auto traces = Traces();
    if (c.trace) {
      EXPECT_EQ(traces, std::vector<std::string>{c.trace});
    } else {
      EXPECT_TRUE(traces.empty());
    }
    d.ClosePort();
  }
}

TEST_F(DlmsLink, SegmentAndLastFrameInOneChunk) {
  const std::string junk = B({0x7E, 0xA0, 0x0A, 0x55});
  Open(3, Script().Send(In(3, 0x00, "AB", true) + In(3, 0x12, "CD") + junk));
  EXPECT_EQ(d.WaitHDLC(&got, 5000), 4);
  EXPECT_EQ(Str(got), "ABCD");
  EXPECT_EQ(p->VR, 2);
  Done();
}

TEST_F(DlmsLink, SharedFlagBetweenSegments) {
  const std::string seg = In(3, 0x00, "AB", true);
  Open(3, Script().Send(seg.substr(0, seg.size() - 1) + In(3, 0x12, "CD")));
  EXPECT_EQ(d.WaitHDLC(&got, 5000), 4);
  EXPECT_EQ(Str(got), "ABCD");
  Done();
}

TEST_F(DlmsLink, OneRRPerPollSegment) {
  Open(3, Script()
              .Send(In(3, 0x10, "A", true))
              .Expect(Out(3, 0x31))
              .Send(In(3, 0x12, "B", true))
              .Expect(Out(3, 0x51))
              .Send(In(3, 0x04, "C", true))
              .Step("silence 200")
              .Send(In(3, 0x16, "D")));
  EXPECT_EQ(d.WaitHDLC(&got, 5000), 4);
  EXPECT_EQ(Str(got), "ABCD");
  EXPECT_EQ(p->VR, 4);
  Done();
}

TEST_F(DlmsLink, WrongSendNumberPolledAgain) {
  Open(3, Script().Send(In(3, 0x16, "X")).Expect(Out(3, 0x11)).Send(In(3, 0x10, "Y")));
  EXPECT_EQ(d.WaitHDLC(&got, 5000), 1);
  EXPECT_EQ(Str(got), "Y");
  EXPECT_EQ(p->VR, 1);
  const auto traces = Traces();
  ASSERT_GE(traces.size(), 3u);
  EXPECT_EQ(traces[0], "< .I[R0,S3]");
  EXPECT_EQ(traces[1], "V(R) ERR\n");
  Done();
}

TEST_F(DlmsLink, WrongSendNumberAcceptedUnderProtmode13) {
  Open(3, Script().Send(In(3, 0x36, "X")), "SERNUMB=S1 REVERS=0 PROTMODE=13");
  EXPECT_EQ(d.WaitHDLC(&got, 5000), 1);
  EXPECT_EQ(p->VR, 0);
  EXPECT_EQ(p->VS, 1);
  Done();
}

TEST_F(DlmsLink, ThreeTimeOutsGiveTheReadsCode) {
  Open(3, Script().Expect(Out(3, 0x11)).Expect(Out(3, 0x11)));
  EXPECT_EQ(d.WaitHDLC(&got, 5000), -8);
  Done();
}

TEST_F(DlmsLink, TimeOutThenGoodFrame) {
  Open(3, Script().Expect(Out(3, 0x11)).Send(In(3, 0x10, "OK")));
  EXPECT_EQ(d.WaitHDLC(&got, 5000), 2);
  EXPECT_EQ(Str(got), "OK");
  Done();
}

TEST_F(DlmsLink, BadFramesFailEachAttempt) {
  std::string badFcs = In(3, 0x10, "AB");
  badFcs[badFcs.size() - 2] ^= 1;
  std::string badHcs = In(3, 0x10, "AB");
  badHcs[9] ^= 1;
  const std::string shortLen = B({0x7E, 0xA0, 0x07, 0x03, 0x00, 0x22, 0x00, 0x7E});
  std::string noFlag = In(3, 0x10, "AB");
  noFlag.back() = 0x55;
  const std::string cut = In(3, 0x10, "ABCDEF").substr(0, 12);
  std::string noise(5000, 0x55);
  struct {
    const char* name;
    std::string frame;
    int code;
  } cases[] = {{"Fcs", badFcs, -7}, {"Hcs", badHcs, -7}, {"Length", shortLen, -19},
               {"ClosingFlag", noFlag, -19}, {"Cut", cut, -8}, {"Noise", noise, -19}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Open(3, Script()
                .Send(c.frame)
                .Expect(Out(3, 0x11))
                .Send(c.frame)
                .Expect(Out(3, 0x11))
                .Send(c.frame));
    EXPECT_EQ(d.WaitHDLC(&got, 5000), c.code);
    EXPECT_TRUE(got.empty());
    Done();
    d.ClosePort();
  }
}

// A line of noise: each attempt ends at its deadline (two time-outs and the
// longest frame at the line's speed) with the error of no frame, long
// before thousands of noise bytes; a sane frame on the same line is read
// right after.
TEST_F(DlmsLink, NoiseEndsEachAttemptAtItsDeadline) {
  // A byte at 9600 Bd with a parity bit costs eleven bits of line time.
  tk::MeterClock lineClock{[this] { return line.Quiet(); }, [this] { return d.bytesTaken.load(); }, 1146};
  tk::UseClock use{&lineClock};
  const std::string noise(3000, 0x55);
  Open(3, Script()
              .Send(noise)
              .Expect(Out(3, 0x11))
              .Send(noise)
              .Expect(Out(3, 0x11))
              .Send(noise)
              .Expect(Out(3, 0x11))
              .Send(In(3, 0x10, "OK")));
  dev->METERBAUD = 9600;  // the meter's speed, as its device key states it
  const uint64_t before = d.bytesTaken.load();
  EXPECT_EQ(d.WaitHDLC(&got, 300), -19);
  EXPECT_TRUE(got.empty());
  EXPECT_LT(d.bytesTaken.load() - before, 7000u);  // not all 9000 noise bytes
  bool said = false;
  for (auto& [type, text] : tst::Drain(d)) said |= text.find("Ответ не закончился") != std::string::npos;
  EXPECT_TRUE(said);

  d.sendLen = 0;
  d.Send(0x11);
  d.SendBCC();
  EXPECT_EQ(d.WaitHDLC(&got, 5000), 2);
  EXPECT_EQ(Str(got), "OK");
  Done();
}

TEST_F(DlmsLink, LastFrameRepeatedUnderProtmode50) {
  const std::string request = B({0x10, 0, 0, 0xE6, 0xE6, 0x00, 0xC0});
  Open(50, Script().Expect(Out(50, 0x10, request.substr(3))).Expect(Out(50, 0x10, request.substr(3))).Send(In(50, 0x30, "Z")),
       "SERNUMB=S1 REVERS=0 PROTMODE=50");
  d.Say(request.data(), static_cast<int>(request.size()));
  ASSERT_EQ(d.SendBCC(), 1);
  EXPECT_EQ(d.WaitHDLC(&got, 5000), 1);
  EXPECT_EQ(Str(got), "Z");
  Done();
}

// ---- responses

std::string Be32(uint32_t v) { return B({int(v >> 24), int((v >> 16) & 0xFF), int((v >> 8) & 0xFF), int(v & 0xFF)}); }
std::string Block(uint32_t n, bool last, const std::string& raw) {
  return kLLC + B({0xC4, 0x02, 0x81, last ? 1 : 0}) + Be32(n) + B({0x00, 0x82, 0x00, int(raw.size())}) + raw;
}
std::string Next(uint32_t n) { return B({0xE6, 0xE6, 0x00, 0xC0, 0x02, 0x81}) + Be32(n); }

TEST_F(DlmsLink, BlocksFetchedWithGetNext) {
  for (uint32_t first : {1u, 0x1FFu}) {
    SCOPED_TRACE(first);
    Open(3, Script()
                .Send(In(3, 0x30, Block(first, false, "abc")))
                .Expect(Out(3, 0x32, Next(first)))
                .Send(In(3, 0x52, Block(first + 1, false, "def")))
                .Expect(Out(3, 0x54, Next(first + 1)))
                .Send(In(3, 0x74, Block(first + 2, true, "ghi"))));
    p->VS = 1;
    EXPECT_EQ(d.WaitHDLC1(&got, 5000), 9);
    EXPECT_EQ(Str(got), "abcdefghi");
    Done();
    d.ClosePort();
  }
}

TEST_F(DlmsLink, BlockLengthForms) {
  const std::string head = kLLC + B({0xC4, 0x02, 0x81});
  Open(3, Script()
              .Send(In(3, 0x30, head + B({0}) + Be32(1) + B({0x00, 0x81, 0x02}) + "ab"))
              .Expect(Out(3, 0x32, Next(1)))
              // A length beyond the frame takes what the frame holds.
              .Send(In(3, 0x52, head + B({1}) + Be32(2) + B({0x00, 0x09}) + "cd")));
  p->VS = 1;
  EXPECT_EQ(d.WaitHDLC1(&got, 5000), 4);
  EXPECT_EQ(Str(got), "abcd");
  Done();
}

struct Answer {
  const char* name;
  uint32_t type;
  std::string frame;  // the meter's answer
  int result;
  std::string data;
  const char* error;  // the session error text
};

TEST_F(DlmsLink, Responses) {
  const Answer answers[] = {
      {"Normal", 3, In(3, 0x30, kLLC + B({0xC4, 0x01, 0x81, 0x00, 0x12, 0x04, 0xD2})), 3, B({0x12, 0x04, 0xD2}), nullptr},
      {"Undefined", 3, In(3, 0x30, kLLC + B({0xC4, 0x01, 0x81, 0x01, 0x04})), -18, "", "[-18] [4] COS_DATA_OBJECT_UNDEFINED"},
      {"UnknownCode", 3, In(3, 0x30, kLLC + B({0xC4, 0x01, 0x81, 0x01, 0x07})), -18, "", "[-18] [7] undefined error code"},
      {"CodeAtChoice38", 38, In(38, 0x30, kLLC + B({0xC4, 0x01, 0x81, 0x03})), -18, "",
       "[-18] [3] COS_DATA_READ_WRITE_DENIED"},
      {"SetDone", 3, In(3, 0x30, kLLC + B({0xC5, 0x01, 0x81, 0x00})), 0, "", nullptr},
      {"SetDenied", 3, In(3, 0x30, kLLC + B({0xC5, 0x01, 0x81, 0x03})), -18, "", "[-18] [3] COS_DATA_READ_WRITE_DENIED"},
      {"Exception", 3, In(3, 0x30, kLLC + B({0xD8, 0x01, 0x01})), -18, "", "[-18] Код ошибки LLC 0xD8"},
      {"RR", 3, In(3, 0x31), -8, "", "[-8] похоже счётчик не принял запрос"},
      {"UA", 3, In(3, 0x73), -10, "", "[-10] ошибка получения блока"},
      {"NoLLC", 3, In(3, 0x30, B({0xE6, 0xE6, 0x00, 0xC4, 0x01, 0x81, 0x00, 0x00})), -10, "",
       "[-10] Отсутствует LLC-заголовок"},
      {"ShortLLC", 3, In(3, 0x30, B({0xE6, 0xE7})), -10, "", "[-10] Отсутствует LLC-заголовок"},
      {"ShortHeader", 3, In(3, 0x30, kLLC + B({0xC4, 0x01})), -10, "", "[-10] Unknown header in I-frame"},
      {"ShortResult", 3, In(3, 0x30, kLLC + B({0xC4, 0x01, 0x81, 0x01})), -10, "", "[-10] Unknown header in I-frame"},
      {"ShortBlock", 3, In(3, 0x30, kLLC + B({0xC4, 0x02, 0x81, 0x01, 0, 0, 0})), -10, "", "[-10] Unknown header in I-frame"},
      {"ResponseType3", 3, In(3, 0x30, kLLC + B({0xC4, 0x03, 0x81, 0x00})), -10, "", "[-10] Unknown header in I-frame"},
      {"BlockAccessResult", 3, In(3, 0x30, kLLC + B({0xC4, 0x02, 0x81, 0x01}) + Be32(1) + B({0x01, 0x0E})), -18, "",
       "[-18] [14] COS_DATA_BLOCK_UNAVAILABLE"},
      {"BlockBadLengthForm", 3, In(3, 0x30, kLLC + B({0xC4, 0x02, 0x81, 0x01}) + Be32(1) + B({0x00, 0x84, 0, 0, 0, 1, 0x41})),
       -10, "", "[-10] ошибка получения блока"},
  };
  for (const Answer& a : answers) {
    SCOPED_TRACE(a.name);
    Open(a.type, Script().Send(a.frame));
    p->VS = 1;
    EXPECT_EQ(d.WaitHDLC1(&got, 5000), a.result);
    EXPECT_EQ(Hex(Str(got)), Hex(a.data));
    if (a.error) {
      EXPECT_EQ(Error(), a.error);
    }
    Done();
    d.ClosePort();
  }
}

TEST_F(DlmsLink, BlockNumberMustRise) {
  Open(3, Script()
              .Send(In(3, 0x30, Block(5, false, "abc")))
              .Expect(Out(3, 0x32, Next(5)))
              .Send(In(3, 0x52, Block(5, false, "abc"))));
  p->VS = 1;
  EXPECT_EQ(d.WaitHDLC1(&got, 5000), -10);
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(Error(), "[-10] ошибка получения блока");
  Done();
}

TEST_F(DlmsLink, NoAnswer) {
  Open(3, Script().Expect(Out(3, 0x11)).Expect(Out(3, 0x11)));
  EXPECT_EQ(d.WaitHDLC1(&got, 5000), -8);
  EXPECT_EQ(Error(), "[-8] Error from WaitHDLC()");
  Done();
}

// ---- a meter that never ends, in memory

// A line in memory whose meter answers every frame the driver sends.
using MemoryMeter = MemoryLine<PelvarDriver>;

class EndlessMeter : public ::testing::Test {
 protected:
  void SetUp() override {
    d.portState = PORT_CONNECTED;
    d.ringWaitMs = 0;
    dev = d.AddDevInfo(1, "SERNUMB=S1 REVERS=0");
    ASSERT_EQ(d.AddDevInfoEx(dev), 1);
    PelvarDriver::Plc(dev)->type = 3;
    d.curDev = dev;
  }
  MemoryMeter d;
  _devdef* dev = nullptr;
  std::vector<unsigned char> got;
  ts::FakeClock clock;
  ts::ScopedClock scoped{&clock};
};

// The meter's I-frame for the driver's next expected numbers.
std::string Numbered(PelvarPlc* p, int ns, const std::string& info, bool segment = false) {
  return In(3, static_cast<uint8_t>(((p->VS & 7) << 5) | ((ns & 7) << 1) | 0x10), info, segment);
}

// The walk of a block answer ends at the longest answer (a day of profile,
// 192 KiB) with the error of a bad block, and keeps nothing.
TEST_F(EndlessMeter, BlockChainEndsAtTheLongestAnswer) {
  PelvarPlc* p = PelvarDriver::Plc(dev);
  uint32_t block = 1;
  int ns = 0;
  d.answer = [&](const std::string&) {
    tst::Drain(d);
    return Numbered(p, ns++, Block(++block, false, std::string(200, 'x')));
  };
  const std::string first = Numbered(p, ns++, Block(block, false, std::string(200, 'x')));
  d.rx.assign(first.begin(), first.end());
  EXPECT_EQ(d.WaitHDLC1(&got, 5000), -10);
  EXPECT_TRUE(got.empty());
  EXPECT_GT(block, (192u << 10) / 200 - 5);
  EXPECT_LT(block, (192u << 10) / 200 + 5);
}

// A chain of segments ends once it carries more than the longest xDLMS
// answer (65,535 bytes behind the LLC header), with the error of no frame.
TEST_F(EndlessMeter, SegmentChainEndsAtTheLongestApdu) {
  PelvarPlc* p = PelvarDriver::Plc(dev);
  int ns = 0, frames = 0;
  d.answer = [&](const std::string&) {
    ++frames;
    tst::Drain(d);
    return Numbered(p, ns++, std::string(200, 'y'), true);
  };
  const std::string first = Numbered(p, ns++, std::string(200, 'y'), true);
  d.rx.assign(first.begin(), first.end());
  EXPECT_EQ(d.WaitHDLC(&got, 5000), -19);
  EXPECT_GT(frames, 65538 / 200 - 3);
  EXPECT_LT(frames, 65538 / 200 + 3);
}

// ---- meters that never end, on the line's time

// A byte at 9600 Bd with a parity bit: eleven bits.
constexpr uint64_t kUsPerByte = 1146;

// Bytes queued for the driver; what it took costs line time.
struct Fed {
  MemoryMeter& d;
  uint64_t given = 0;
  void Queue(const std::string& bytes) {
    d.rx.insert(d.rx.end(), bytes.begin(), bytes.end());
    given += bytes.size();
  }
  uint64_t Taken() const { return given - d.rx.size(); }
};

class EndlessOnTheLine : public EndlessMeter {
 protected:
  Fed fed{d};
  tk::MeterClock lineClock{[this] { return d.rx.empty(); }, [this] { return fed.Taken(); }, kUsPerByte};
  tk::UseClock use{&lineClock};
  uint64_t Ms() { return ts::GetClock().MonotonicMs(); }
  bool Said() {
    bool said = false;
    for (auto& [type, text] : tst::Drain(d)) said |= text.find("Ответ не закончился") != std::string::npos;
    return said;
  }
};

// A train of empty segments (12 bytes each, no information) ends once the
// chain has more frames than one carrying the longest answer in the
// smallest segments can have (1,025 of 64 bytes), within the chain's
// deadline, not after all 20,000 of them (275 s of line time).
TEST_F(EndlessOnTheLine, EmptySegmentsEndAtTheChainsFrameCount) {
  const std::string empty = In(3, 0x03, "", true);
  ASSERT_EQ(empty.size(), 12u);
  std::string train;
  for (int i = 0; i < 20000; ++i) train += empty;
  fed.Queue(train);
  const uint64_t t0 = Ms();
  EXPECT_EQ(d.WaitHDLC(&got, 300), -19);
  EXPECT_TRUE(got.empty());
  EXPECT_LE(fed.Taken(), 1025u * 12 + 1024);  // the frames and one read behind them
  // Two time-outs, a turnaround per frame and the longest chain at 9600 Bd.
  const uint64_t bound = 2 * 300 + 1025 * 100 + (65538 + 1025 * 16) * 11 * 1000 / 9600 + 1;
  EXPECT_LT(Ms() - t0, bound);
  EXPECT_TRUE(Said());
}

// A walk whose meter sends nothing but empty blocks, each asking for the
// next, ends at the block count of the longest answer (192 KiB in blocks of
// at least 116 bytes: 1,696), before the 3,000 the meter would give.
TEST_F(EndlessOnTheLine, EmptyBlocksEndAtTheWalksBlockCount) {
  PelvarPlc* p = PelvarDriver::Plc(dev);
  uint32_t block = 1;
  int ns = 0;
  d.answer = [&](const std::string&) {
    ++block;
    const std::string a = Numbered(p, ns++, Block(block, block == 3000, ""));
    fed.given += a.size();
    tst::Drain(d);
    return a;
  };
  fed.Queue(Numbered(p, ns++, Block(block, false, "")));
  const uint64_t t0 = Ms();
  EXPECT_EQ(d.WaitHDLC1(&got, 300), -10);
  EXPECT_TRUE(got.empty());
  EXPECT_LT(block, 1700u);
  EXPECT_GT(block, 1690u);
  const uint64_t blocks = (192u << 10) / 116 + 2, perBlock = 15 + 10 + 3 + 2 * 16;
  const uint64_t bound = 2 * 300 + blocks * 200 + ((192u << 10) + blocks * perBlock) * 11 * 1000 / 9600 + 1;
  EXPECT_LT(Ms() - t0, bound);
  char text[256];
  d.GetLastError(text, sizeof text);
  EXPECT_EQ(std::string(text), "[-10] ошибка получения блока");
}

// A GET walk on a slow line: the blocks come 1.2 s apart, and after 150 of
// them the meter goes on with segments that never end. The walk ends at its
// own deadline (237 s for an object's answer at a 5 s time-out), not at the
// deadline of the chain a frame wait inside it began afresh (206 s more):
// the error of a bad block, nothing kept, and one line naming the time the
// walk took.
TEST(HdlcWalk, ATricklingChainEndsAtTheWalksDeadline) {
  pelvartest::SlowLine d;
  _devdef* dev = d.OneDevice("SERNUMB=S1 REVERS=0 METERBAUD=9600");
  PelvarPlc* p = PelvarDriver::Plc(dev);
  p->type = 3;
  tk::MeterClock clock{[&d] { return d.Quiet(); }, [&d] { return d.Taken(); }, pelvartest::kUsPerByte9600};
  ts::ScopedClock useClock{&clock};
  uint32_t block = 1;
  int ns = 0, segments = 0;
  d.answer = [&](const std::string&) {
    d.Messages();
    if (block < 150) {
      ++block;
      d.Queue(Numbered(p, ns++, Block(block, false, std::string(100, 'x'))), 1200);
    } else {
      ++segments;
      d.Queue(Numbered(p, ns++, std::string(100, 'y'), true));
    }
    return std::string();
  };
  d.Queue(Numbered(p, ns++, Block(block, false, std::string(100, 'x'))));
  std::vector<unsigned char> got;
  const uint64_t t0 = clock.MonotonicMs();
  EXPECT_EQ(d.WaitHDLC1(&got, 5000, PelvarDriver::kCosemObjectAnswer), -10);
  const uint64_t took = clock.MonotonicMs() - t0;
  EXPECT_TRUE(got.empty());
  EXPECT_GT(segments, 0);
  char text[256];
  d.GetLastError(text, sizeof text);
  EXPECT_EQ(std::string(text), "[-10] ошибка получения блока");
  // Two time-outs, two turnarounds per block and the longest object's
  // answer in the smallest blocks (566 of 116 bytes) with their framing.
  const uint64_t walk = Receiving::AnswerLimit(d, 2 * 5000 + 566 * 2 * 100, 65535 + 566 * (15 + 10 + 3 + 2 * 16));
  EXPECT_GE(took, walk);
  EXPECT_LE(took, walk + 200);  // the segment being read when it passed
  const std::vector<uint64_t> said = d.Unended();
  ASSERT_EQ(said.size(), 1u);
  EXPECT_GE(said[0], walk);
  EXPECT_LE(said[0], took);
}

// A frame wait of its own (the association's, the short-name reads') keeps
// to one deadline over its attempts: a chain of segments that breaks off
// before its last frame, again and again, is not listened to afresh after
// each break; the call ends within the longest chain's deadline and two
// more waits, and says so once.
TEST(HdlcWait, ABreakingChainEndsAtTheCallsDeadline) {
  pelvartest::SlowLine d;
  _devdef* dev = d.OneDevice("SERNUMB=S1 REVERS=0 METERBAUD=9600");
  PelvarPlc* p = PelvarDriver::Plc(dev);
  p->type = 3;
  tk::MeterClock clock{[&d] { return d.Quiet(); }, [&d] { return d.Taken(); }, pelvartest::kUsPerByte9600};
  ts::ScopedClock useClock{&clock};
  // Each RR brings the next segment 150 ms later; every 100th segment is cut
  // short (no closing flag): a failed attempt, after which the chain goes on
  // (it used to go on with a fresh deadline, until its 1,024th segment).
  int ns = 0, segments = 0;
  const auto next = [&] {
    std::string f = Numbered(p, ns, std::string(64, 'z'), true);
    if (++segments % 100 == 0) {
      f.pop_back();
    } else {
      ++ns;
    }
    d.Queue(f, 150);
  };
  d.answer = [&](const std::string&) {
    d.Messages();
    next();
    return std::string();
  };
  next();
  std::vector<unsigned char> got;
  const uint64_t t0 = clock.MonotonicMs();
  EXPECT_EQ(d.WaitHDLC(&got, 300), -19);
  const uint64_t took = clock.MonotonicMs() - t0;
  EXPECT_TRUE(got.empty());
  const uint64_t chain = Receiving::AnswerLimit(d, 2 * 300 + 1026 * 100, 65538 + 1026 * 16);
  const uint64_t call = chain + 2 * (300 + 200);
  EXPECT_GE(took, call);
  EXPECT_LE(took, call + 200);
  // Each cut frame says so too, after its own short wait.
  const std::vector<uint64_t> said = d.Unended();
  EXPECT_EQ(std::count_if(said.begin(), said.end(), [&](uint64_t ms) { return ms >= call; }), 1);
}

// The association is asked for again after a failure, but not after an
// answer that did not end: a meter that answers the SNRM with segments
// without end gets one SNRM, and the association ends within one wait's
// deadline (it got three, each with a wait of its own).
TEST(HdlcWait, AnAssociationIsNotAskedAgainAfterAnAnswerWithoutEnd) {
  pelvartest::SlowLine d;
  _devdef* dev = d.OneDevice("SERNUMB=S1 REVERS=0 RESP=1000");
  PelvarPlc* p = PelvarDriver::Plc(dev);
  p->type = 3;
  tk::MeterClock clock{[&d] { return d.Quiet(); }, [&d] { return d.Taken(); }, pelvartest::kUsPerByte9600};
  ts::ScopedClock useClock{&clock};
  int snrms = 0, ns = 0;
  d.answer = [&](const std::string& written) {
    d.Messages();
    // The control byte behind the flag, format, length and five address bytes.
    if (written.size() > 8 && static_cast<uint8_t>(written[8]) == 0x93) {
      ++snrms;
      ns = 0;
    }
    d.Queue(Numbered(p, ns++, std::string(200, 's'), true));
    return std::string();
  };
  const uint64_t t0 = clock.MonotonicMs();
  EXPECT_EQ(d.Associate(dev), -19);
  const uint64_t took = clock.MonotonicMs() - t0;
  EXPECT_EQ(snrms, 1);
  const uint64_t chain = Receiving::AnswerLimit(d, 2 * 1000 + 1026 * 100, 65538 + 1026 * 16);
  EXPECT_LE(took, chain + 2 * (1000 + 200));
  EXPECT_EQ(d.Unended().size(), 1u);
}

}  // namespace
