/*
 * Checks the reversible block filters one at a time, without the record around them. Encoders and
 * decoders run in pairs, and several are also held to hand-written output so that both sides
 * cannot drift together unnoticed. The text, word and run-length decoders take a capacity and
 * report their length through a pointer, whereas the sample, x86 and record filters work in place
 * and keep the length. The last three tests cover decisions: where to cut a block, which stages to
 * choose and which sample model fits. Random input uses fixed seeds, so a failure repeats.
 */
#include "base/BlockFilters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes TextRoundTrip(const Bytes& in) {
  // The code buffer leaves room for one extra byte per input byte. The decode buffer has a byte to
  // spare, so the true length has to come from m.
  Bytes code(2 * in.size() + 1), back(in.size() + 1);
  const uint32_t n = TextEncode(in.data(), uint32_t(in.size()), code.data());
  uint32_t m = 0;
  EXPECT_TRUE(TextDecode(code.data(), n, back.data(), uint32_t(back.size()), &m));
  back.resize(m);
  return back;
}

TEST(BlockFilter, TextPermutationMatchesItsTable) {
  const uint8_t* p = TextPermutation();
  bool seen[256] = {};
  for (int x = 0; x < 256; ++x) seen[p[x]] = true;
  // Decoding must be able to invert the table; 256 inputs that reach all 256 outputs prove that no
  // two share one.
  for (int x = 0; x < 256; ++x) EXPECT_TRUE(seen[x]) << x;
  const std::pair<int, int> spots[] = {{30, 96},    {96, 30},    {32, 10},    {10, 31},   {0x22, 0x22},
                                       {0x43, 0x47}, {0x7A, 0x7A}, {0x7B, 0x82}, {0x80, 0x87},
                                       {0xF8, 0xFF}, {0xF9, 0x7B}, {0xFF, 0x81}};
  for (auto [x, y] : spots) EXPECT_EQ(p[x], y) << x;
}

TEST(BlockFilter, TextFilterEscapesCapitalsAndSpacesAfterLineFeeds) {
  Bytes code(16);
  const Bytes in = B("A\nb");
  code.resize(TextEncode(in.data(), 3, code.data()));
  // The table turns 30 into 0x60, 10 into 0x1F and 32 into 0x0A, so these five bytes are an
  // escape, the letter, the line feed, an added blank and the b.
  EXPECT_EQ(code, (Bytes{0x60, 0x61, 0x1F, 0x0A, 0x66}));
  // last byte never escaped, line feed at the end, 30 itself, blanks after line feeds
  for (const std::string s : {"ab\n", "aB", "x\x1e", "\x1e\x1e", "\n \n  z", "\n\nA\n", "Q",
                              "\nb", "a\n ", "The\n quick\n\n brown fox\x60\x60"})
    EXPECT_EQ(TextRoundTrip(B(s)), B(s)) << s;
}

TEST(BlockFilter, TextFilterRoundTripsAnyBytes) {
  std::mt19937 rng(2);
  const uint8_t special[] = {10, 32, 30, 96, 'A', 'Z', 'a', 'z', 0x1F, 255};
  for (int round = 0; round < 300; ++round) {
    Bytes in(1 + rng() % 200);
    // Half the bytes come from the values with special treatment, so escapes, blanks and line
    // feeds often meet.
    for (auto& c : in) c = rng() % 2 ? special[rng() % sizeof special] : uint8_t(rng());
    ASSERT_EQ(TextRoundTrip(in), in);
  }
}

TEST(BlockFilter, WordFilterCodesWordsButNotInTheLastThreeBytes) {
  // The first two cases hold the same word, 61 70 68: followed by three more bytes it shrinks to
  // 126, but at the very end it stays as it is.
  const struct {
    Bytes in, out;
  } cases[] = {
      {{0x61, 0x70, 0x68, 0x20, 0x20, 0x20}, {126, 0x20, 0x20, 0x20}},
      {{0x20, 0x61, 0x70, 0x68}, {0x20, 0x61, 0x70, 0x68}},
      {{0x76, 0x61, 0x63, 0x6E, 0x75, 0x6B, 0x62, 0, 0, 0}, {123, 124, 129, 0, 0, 0}},
      {{0x6B, 0x61, 0x77, 0x79, 0x64, 0x65, 0x6A, 0x64, 0x6C, 1, 2, 3}, {125, 128, 127, 1, 2, 3}},
  };
  for (const auto& c : cases) {
    Bytes out(c.in.size());
    out.resize(WordEncode(c.in.data(), uint32_t(c.in.size()), out.data()));
    EXPECT_EQ(out, c.out);
    // One code can stand for three bytes, as 126 does, so the output gets three times the coded
    // size.
    Bytes back(3 * out.size());
    uint32_t m = 0;
    ASSERT_TRUE(WordDecode(out.data(), uint32_t(out.size()), back.data(), uint32_t(back.size()), &m));
    back.resize(m);
    EXPECT_EQ(back, c.in);
  }
  // Any bytes outside the code range 123..129 come back.
  std::mt19937 rng(10);
  const uint8_t parts[] = {0x61, 0x70, 0x68, 0x75, 0x6B, 0x62, 0x79, 0x64, 0x65, 0x6A, 0x6C, 0x77, 0x76, 0x63, 0x6E};
  for (int round = 0; round < 300; ++round) {
    Bytes in(rng() % 100);
    for (auto& c : in) {
      // Input bytes 123 to 129 would be read back as codes, so they are redrawn until they fall
      // outside that range.
      do c = rng() % 2 ? parts[rng() % sizeof parts] : uint8_t(rng());
      while (c >= 123 && c <= 129);
    }
    Bytes code(in.size()), back(in.size());
    code.resize(WordEncode(in.data(), uint32_t(in.size()), code.data()));
    uint32_t n = 0;
    ASSERT_TRUE(WordDecode(code.data(), uint32_t(code.size()), back.data(), uint32_t(back.size()), &n));
    back.resize(n);
    ASSERT_EQ(back, in);
  }
  Bytes small(2);
  uint32_t m = 0;
  const uint8_t code = 126;
  // Code 126 expands to three bytes and only two are offered.
  EXPECT_FALSE(WordDecode(&code, 1, small.data(), 2, &m));  // no room: refused
}

TEST(BlockFilter, RunLengthCodingWritesCountBitsAndTerminators) {
  // After eight equal bytes v, the remaining count k follows low bit first, with v for 0, v + 1
  // for 1 and v + 2 as the terminator. Ten a's leave k = 2, so a, b and the terminator c follow.
  // The terminator is written at the end of the data or where the next byte could be misread.
  // Seven zeros suffice at the start, as if one more zero came before the block.
  const struct {
    Bytes in, out;
  } cases[] = {
      {B("xxxxxxxxy"), B("xxxxxxxxzy")},     // k = 0, next is v + 1: terminator
      {B("xxxxxxxxa"), B("xxxxxxxxa")},      // k = 0, no terminator needed
      {B("aaaaaaaaaa"), B("aaaaaaaaabc")},   // k = 2 as bits 0, 1; end: terminator
      {{0, 0, 0, 0, 0, 0, 0, 5}, {0, 0, 0, 0, 0, 0, 0, 5}},  // seven zeros at the start
      {{0, 0, 0, 0, 0, 0, 0, 1}, {0, 0, 0, 0, 0, 0, 0, 2, 1}},
      {Bytes(9, 255), {255, 255, 255, 255, 255, 255, 255, 255, 0, 1}},  // wraps mod 256
  };
  for (const auto& c : cases) {
    // A terminator can add one byte per eight-byte run, hence the extra eighth; eight more bytes
    // are spare.
    Bytes out(c.in.size() + c.in.size() / 8 + 8);
    out.resize(RleEncode(c.in.data(), uint32_t(c.in.size()), out.data()));
    EXPECT_EQ(out, c.out);
  }
}

TEST(BlockFilter, RunLengthCodingRoundTripsAndRespectsCapacity) {
  std::mt19937 rng(4);
  for (int round = 0; round < 300; ++round) {
    Bytes in;
    while (in.size() < 2000) {
      // Values near 255 and 0 make v + 1 and v + 2 wrap, and close neighbours often look like
      // count bits or terminators.
      const uint8_t v = rng() % 3 ? uint8_t(250 + rng() % 6) : uint8_t(rng() % 4);
      in.insert(in.end(), rng() % 3 ? 1 + rng() % 12 : rng() % 3000, v);
    }
    Bytes code(in.size() + in.size() / 8 + 8), back(in.size());
    const uint32_t n = RleEncode(in.data(), uint32_t(in.size()), code.data());
    ASSERT_LE(n, code.size());
    uint32_t m = 0;
    ASSERT_TRUE(RleDecode(code.data(), n, back.data(), uint32_t(back.size()), &m));
    ASSERT_EQ(m, in.size());
    ASSERT_EQ(back, in);
    if (n > 20) {
      // One byte less than the true length must be refused; m - 1 is computed before the call can
      // change m.
      ASSERT_FALSE(RleDecode(code.data(), n, back.data(), m - 1, &m));
    }
  }
  // A count of 33 bits is damage, not a huge run.
  Bytes bad(8, 7);
  // After eight 7s, an 8 is v + 1 and so a one bit; 33 of them spell a count too wide for 32 bits.
  bad.insert(bad.end(), 33, 8);
  Bytes out(100);
  uint32_t m = 0;
  EXPECT_FALSE(RleDecode(bad.data(), uint32_t(bad.size()), out.data(), 100, &m));
}

TEST(BlockFilter, SampleAndCodeFiltersRoundTrip) {
  std::mt19937 rng(6);
  for (uint32_t n : {0u, 3u, 4u, 5u, 7u, 8u, 9u, 1001u, 4096u}) {
    Bytes in(n);
    for (auto& c : in) c = uint8_t(rng());
    for (uint32_t model = 1; model <= 5; ++model) {
      Bytes b = in;
      SampleForward(b.data(), n, model);
      // Very short blocks may pass unchanged, so a difference is demanded only above eight bytes.
      if (n > 8) {
        EXPECT_NE(b, in);
      }
      // The first four bytes stay as they are, which leaves the inverse known values to start
      // from.
      EXPECT_TRUE(std::equal(b.begin(), b.begin() + std::min<uint32_t>(n, 4), in.begin()));
      SampleInverse(b.data(), n, model);
      ASSERT_EQ(b, in) << "model " << model << " n " << n;
    }
    Bytes x = in;
    // The bound leaves room for four operand bytes and one more, and the stride of seven keeps the
    // planted calls from overlapping.
    for (uint32_t i = 0; i + 5 < n; i += 7) x[i] = 0xE8;  // calls everywhere, up to the end
    Bytes y = x;
    X86Forward(y.data(), n);
    // The inverse has to find the same calls although their operands have changed.
    X86Inverse(y.data(), n);
    EXPECT_EQ(y, x);
  }
  Bytes call = {0x90, 0xE8, 0x10, 0, 0, 0, 0x90, 0x90};
  X86Forward(call.data(), 8);
  EXPECT_EQ(call, (Bytes{0x90, 0xE8, 0x12, 0, 0, 0, 0x90, 0x90}));  // + offset of the word (2)
}

TEST(BlockFilter, RecordTransformDeltasColumnsOfThirteen) {
  // Forty whole records and five odd bytes: the length past 2,320 is no multiple of 13, and the
  // tail must survive too.
  Bytes b(2320 + 13 * 40 + 5);
  for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(i * 31 + i / 13);
  const uint32_t a = 0x09A00000, c = 0x03A00505;
  memcpy(b.data() + 40, &a, 4);
  memcpy(b.data() + 80, &c, 4);
  ASSERT_TRUE(IsRecordLayout(b.data(), uint32_t(b.size())));
  EXPECT_FALSE(IsRecordLayout(b.data(), 2320));
  Bytes t = b;
  RecordForward(t.data(), uint32_t(t.size()));
  // The delta is taken against the byte 13 back, even in the first record, where that byte (2307)
  // lies in the unchanged header.
  EXPECT_EQ(t[2320], uint8_t(b[2320] - b[2307]));
  EXPECT_EQ(t[2321], uint8_t(b[2333] - b[2320]));  // column 0 continues before column 1
  // Both marker words lie in this range, so the layout can still be recognised after the
  // transform.
  EXPECT_TRUE(std::equal(b.begin(), b.begin() + 2320, t.begin()));
  RecordInverse(t.data(), uint32_t(t.size()));
  EXPECT_EQ(t, b);
}

TEST(BlockFilter, ContentCutFindsTheFirstStrongChange) {
  Bytes b(8192 * 6, 'a');
  for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t('a' + i % 20);
  // With no strong change the result is the full length, meaning no cut.
  EXPECT_EQ(ContentCut(b.data(), uint32_t(b.size())), b.size());
  // The content changes at 24,676, but the cut is reported at 24,576, the start of that 8,192-byte
  // chunk.
  for (size_t i = 8192 * 3 + 100; i < b.size(); ++i) b[i] = uint8_t(200 + i % 50);
  EXPECT_EQ(ContentCut(b.data(), uint32_t(b.size())), 8192u * 3);  // the chunk that changes
  EXPECT_EQ(ContentCut(b.data(), 16384), 16384u);
  // a chunk must start 16,385 bytes before the end to count
  EXPECT_EQ(ContentCut(b.data(), 8192 * 3 + 16384), 8192u * 3 + 16384);
  EXPECT_EQ(ContentCut(b.data(), 8192 * 3 + 16385), 8192u * 3);
}

TEST(BlockFilter, AnalysisPicksStagesFromTheStatistics) {
  auto analyse = [](const Bytes& b, uint32_t flags, uint32_t type = 0) {
    BlockChoices c;
    c.type = type;
    AnalyseBlock(b.data(), uint32_t(b.size()), flags, c);
    return c;
  };
  std::mt19937 rng(8);
  Bytes text(100000);
  for (auto& c : text) c = uint8_t("abcdefg hijk\n"[rng() % 13]);
  // The text contains no z, so the planted runs are exactly 513 and 514 bytes long.
  Bytes run513 = text, run514 = text;
  std::fill(run513.begin() + 1000, run513.begin() + 1513, 'z');
  std::fill(run514.begin() + 1000, run514.begin() + 1514, 'z');
  EXPECT_FALSE(analyse(run513, 0).rle);
  EXPECT_TRUE(analyse(run514, 0).rle);

  EXPECT_EQ(analyse(text, 1).type, 1u);
  EXPECT_EQ(analyse(text, 0).type, 0u);
  Bytes binary = text;
  for (size_t i = 0; i < binary.size() / 16; ++i) binary[i * 16] = 0x80;
  EXPECT_EQ(analyse(binary, 1).type, 0u);  // one in sixteen binary bytes is too many

  Bytes all(70000);
  for (auto& c : all) c = uint8_t(rng());
  // Flag 2 opens types 3 and 4 as flag 1 opens type 1; with neither flag the type stays 0.
  EXPECT_EQ(analyse(all, 2).type, 3u);
  EXPECT_EQ(analyse(all, 0).type, 0u);
  for (size_t i = 0; i + 5 < all.size(); i += 100) {
    all[i] = 0xE8;
    // A zero top operand byte makes the 0xE8 look like a call with a modest forward target; 700 of
    // these move the result from type 3 to 4.
    all[i + 4] = 0;
  }
  EXPECT_EQ(analyse(all, 2).type, 4u);
  EXPECT_EQ(analyse(text, 1, 4).type, 4u);  // a file's x86 type stays
}

TEST(BlockFilter, SampleTestRecognisesSoundAndRamps) {
  Bytes sound(0x30000);
  for (size_t j = 0; j < sound.size() / 2; ++j) {
    const int16_t s = int16_t(12000 * std::sin(double(j) / 40));
    sound[2 * j] = uint8_t(s);
    sound[2 * j + 1] = uint8_t(uint16_t(s) >> 8);
  }
  EXPECT_EQ(SampleTest(sound.data(), uint32_t(sound.size())), 4u);
  Bytes ramp(0x30000);
  // Neighbouring bytes differ by 0 or by 1 modulo 256, so plain byte deltas stay tiny and model 1
  // is expected.
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = uint8_t(i / 3);
  EXPECT_EQ(SampleTest(ramp.data(), uint32_t(ramp.size())), 1u);
  std::mt19937 rng(1);
  for (auto& c : ramp) c = uint8_t(rng());
  EXPECT_EQ(SampleTest(ramp.data(), uint32_t(ramp.size())), 0u);
}

}  // namespace
