// XMODEM-CRC receive against a scripted sender (blocks and their CRC built
// by the meter from the standard's definition) and against lrzsz's sx.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "OE22Fixture.h"

namespace {

using oe22test::Block;
using oe22test::BlockData;
using oe22test::ExpectAcks;

const std::string kStart = "expect \"C\"\n" + ExpectAcks(20);
const std::string kEnd = "send <EOT>\nexpect <NAK>\nexpect <ACK>\n";

// n good blocks from block `from`.
std::string Blocks(int from, int n) {
  std::string s;
  for (int i = from; i < from + n; ++i) s += Block(i, BlockData(i));
  return s;
}

std::string Data(int from, int n) {
  std::string s;
  for (int i = from; i < from + n; ++i) s += BlockData(i);
  return s;
}

struct Case {
  const char* name;
  std::string script;
  uint32_t timeoutMs;  // of each read, on the clock ten times faster
  int capacity;
  int result;
  int nblocks;
  std::string data;  // what the buffer holds
  const char* trace = nullptr;  // an information line that must be there
};

std::vector<Case> Cases() {
  return {
      {"SplitBlocks", kStart + Block(1, BlockData(1), nullptr, "~100") + Block(2, BlockData(2), nullptr, "~50") + kEnd,
       20000, 1280, 2, 2, Data(1, 2), "block 2 ACK\n"},
      {"EotFirstWithBytesBehind", kStart + "send <EOT> \"junk\"\nexpect <NAK>\nexpect <ACK>\n", 20000, 1280, 0, 0, ""},
      {"BadCrcInBlock5", kStart + Blocks(1, 4) + Block(5, BlockData(5), "0x0000") + "silence 300\n", 20000, 1280, -7,
       4, Data(1, 4), "bad CRC\n"},
      {"SkippedNumber", kStart + Blocks(1, 1) + Block(3, BlockData(3)) + "silence 300\n", 20000, 1280, -10, 1,
       Data(1, 1), "bad\n"},
      {"RepeatedNumber", kStart + Blocks(1, 2) + Block(2, BlockData(2)) + "silence 300\n", 20000, 1280, -10, 2,
       Data(1, 2)},
      {"BadComplement", kStart + "send 0x0101FF | " + oe22test::Hex(BlockData(1)) + " crc-xmodem\nsilence 300\n", 20000,
       1280, -10, 0, ""},
      // A silent read in between is forgiven once a good block follows.
      {"SilenceThenBlock", kStart + "pause 450\n" + Blocks(1, 1) + kEnd, 3000, 1280, 1, 1, Data(1, 1), "err -8\n"},
      {"ThreeSilentReads", kStart + "silence 1000\n", 3000, 1280, -8, 0, "", "err -8\n"},
      // A block that stops for longer than a read waits goes on in the next
      // read: its rest is not taken for the start of a block.
      {"ABlockCutByASilentReadGoesOn", kStart + Block(1, BlockData(1), nullptr, "~450") + kEnd, 3000, 1280, 1, 1,
       Data(1, 1), "err -8\n"},
      {"BlockBeyondCapacity", kStart + Blocks(1, 3) + "silence 300\n", 20000, 256, -10, 2, Data(1, 2)},
  };
}

class OE22XModem : public OE22Test {};

TEST(OE22XModemTable, ScriptedSender) {
  oe22test::QuickClock fast(10);
  ts::ScopedClock scoped(&fast);
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    oe22test::CaseLine line("SERNUMB=X", c.script);
    ASSERT_EQ(line.opened, 1);
    std::vector<unsigned char> buf(static_cast<size_t>(c.capacity) + 64, 0xEE);
    int nblocks = -1;
    EXPECT_EQ(line.d.XModemCRC(buf.data(), c.capacity, c.timeoutMs, &nblocks), c.result);
    EXPECT_EQ(nblocks, c.nblocks);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), c.data.size()), c.data);
    for (size_t i = static_cast<size_t>(c.capacity); i < buf.size(); ++i) ASSERT_EQ(buf[i], 0xEE) << "beyond capacity";
    if (c.result < 0) {
      EXPECT_EQ(line.LastError(), "[" + std::to_string(c.result) + "] Ошибка приема");
    }
    if (c.trace) {
      bool found = false;
      for (auto& [type, text] : tst::Drain(line.d)) found |= type == MSG_INFO && text == c.trace;
      EXPECT_TRUE(found) << c.trace;
    }
  }
}

// Twenty-one blocks: the second burst of twenty ACKs goes out before block
// 21 is read (the meter sends it only once the burst came).
TEST_F(OE22XModem, AcknowledgesTwentyAhead) {
  Link();
  Play(kStart + Blocks(1, 20) + ExpectAcks(20) + Blocks(21, 1) + kEnd + "silence 200\n");
  ASSERT_EQ(Open(), 1);
  std::vector<unsigned char> buf(128000);
  int n = 0;
  const uint64_t t0 = fast.MonotonicMs();
  EXPECT_EQ(d.XModemCRC(buf.data(), 128000, 20000, &n), 21);
  EXPECT_EQ(n, 21);
  EXPECT_GE(fast.MonotonicMs() - t0, 2000u);  // NAK, 2 s, ACK
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), 21 * 128), Data(1, 21));
  Finish();
  // 'C', 40 ACKs, NAK, ACK and nothing else.
  EXPECT_EQ(meter->received(), "C" + std::string(40, '\x06') + "\x15\x06");
}

// lrzsz's sx as the sender: it runs on the ACKs sent ahead.
class OE22XModemSx : public OE22Test, public ::testing::WithParamInterface<int> {};

TEST_P(OE22XModemSx, ReceivesTheFile) {
  OE22_NEED_SX()
  const int blocks = GetParam();
  tk::TempDir dir;
  const std::string file = dir.file("image.bin");
  const std::string data = Data(1, blocks);
  std::ofstream(file, std::ios::binary) << data;
  Link();
  ASSERT_EQ(Open(), 1);
  oe22test::Sx sx(pty.master(), file);
  ASSERT_TRUE(sx.started());
  std::vector<unsigned char> buf(128000);
  int n = -1;
  const uint64_t t0 = fast.MonotonicMs();
  EXPECT_EQ(d.XModemCRC(buf.data(), 128000, 60000, &n), blocks);
  EXPECT_EQ(n, blocks);
  EXPECT_GE(fast.MonotonicMs() - t0, 2000u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), data.size()), data);
  EXPECT_EQ(sx.Wait(), 0);
  d.ClosePort();
}

INSTANTIATE_TEST_SUITE_P(Blocks, OE22XModemSx, ::testing::Values(0, 1, 21, 300));

}  // namespace
