/*
 * Drives the block codec from outside: ZzCompressBlock turns a buffer into a record in place, and
 * ZzUncompressBlock must restore the same bytes. Compress and Uncompress wrap that pair with the
 * buffer sizes in-place work needs; the tests then inspect the record's fields or damage them. The
 * fields read here are little-endian: buffer size at offset 0, check value at 4, stage flags at 8.
 * Results are also visible in last_error and in the work buffers of the global block.
 */
#include "base/BLOCK.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "codec_corpus.h"

namespace {

using codec_corpus::Bytes;

uint32_t Get32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

struct Packed {
  Bytes record;  // the record, in a buffer of the size its size field asks
  uint16_t flags = 0;
};

Packed Compress(const Bytes& data, uint32_t blockFlags, uint32_t optionMM) {
  Bytes buf(2 * data.size() + 32);
  // An empty vector may return a null data(), which memcpy must not be given even for zero bytes.
  if (!data.empty()) memcpy(buf.data(), data.data(), data.size());
  const int n = ZzCompressBlock(buf.data(), uint32_t(data.size()), blockFlags, optionMM);
  EXPECT_GT(n, 0);
  EXPECT_EQ(last_error, 0);
  if (n <= 0) return {};
  // The size field can exceed the bytes returned: 64 stored bytes give a 78-byte record that asks
  // for a 96-byte buffer. The record itself is then trimmed back to n.
  buf.resize(std::max<size_t>(size_t(n), Get32(buf.data())));
  Packed p;
  p.record = buf;
  p.record.resize(size_t(n));
  p.flags = uint16_t(buf[8] | buf[9] << 8);
  return p;
}

Bytes Uncompress(const Packed& p, int* result = nullptr) {
  Bytes buf = p.record;
  // Decoding writes over its own input, so the buffer is first grown to the size field; the
  // record's own length may be too short.
  buf.resize(std::max<size_t>(buf.size(), Get32(buf.data())));
  const int n = ZzUncompressBlock(buf.data());
  if (result) *result = n;
  // Failure gives an empty vector, just as an empty block does; a caller that must tell them apart
  // passes result.
  if (n < 0) return {};
  buf.resize(size_t(n));
  return buf;
}

TEST(Block, CheckValueFoldsBytesIntoFourLanes) {
  const uint8_t abc[] = {'a', 'b', 'c'};
  // The state starts as all ones: 0xFF xor 0x61, 0x62 and 0x63 gives 0x9E, 0x9D and 0x9C, and the
  // lane that got no byte keeps 0xFF.
  EXPECT_EQ(BlockCheck(abc, 3), 0x9C9D9EFFu);
  EXPECT_EQ(BlockCheck(abc, 0), 0xFFFFFFFFu);
}

TEST(Block, CorpusRoundTripsUnderEveryOption) {
  namespace cc = codec_corpus;
  const struct {
    const char* name;
    Bytes data;
  } corpus[] = {
      {"text", cc::Text(300000)},
      {"random", cc::Random(70000)},
      {"runs", cc::Runs(200000)},
      {"x86", cc::X86(150000)},
      {"samples", cc::Samples(0x28000)},
      {"samples odd", cc::Samples(0x28003)},
      {"records", cc::Records(40000)},
      {"short text", cc::Text(3000)},
      {"all bytes", [] {
         Bytes b(60000);
         for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(i * 7 + i / 256);
         return b;
       }()},
      {"a then b", [] {
         Bytes b(1000, 'a');
         b.insert(b.end(), 1000, 'b');
         return b;
       }()},
      {"ends 0 255", [] {
         Bytes b = cc::Text(5000);
         b.push_back(0);
         b.push_back(255);
         return b;
       }()},
      {"255s", Bytes(5000, 255)},
      {"zeros", Bytes(100000, 0)},
  };
  for (const auto& c : corpus) {
    for (uint32_t flags : {0u, 1u, 2u, 3u}) {
      for (uint32_t mm : {0u, 1u}) {
        const Packed p = Compress(c.data, flags, mm);
        ASSERT_EQ(Uncompress(p), c.data) << c.name << " flags " << flags << " mm " << mm;
        // With flag 1 the bound is twice the input plus 32; without it a record may exceed its
        // input by 32 bytes at most.
        EXPECT_LE(p.record.size(), (flags & 1 ? 2 : 1) * c.data.size() + 32);
      }
    }
  }
}

TEST(Block, StagesFollowTheContent) {
  namespace cc = codec_corpus;
  auto stages = [](const Bytes& d, uint32_t flags, uint32_t mm) { return Compress(d, flags, mm).flags; };
  // text: type 1 and the word filter only when the analysis may choose a type
  const Bytes text = cc::Text(256 * 1024);
  // Bit 7 marks the word filter and bits 1 to 3 hold the block type, so 0x82 is the word filter
  // plus type 1 shifted left once.
  EXPECT_EQ(stages(text, 1, 0) & 0x8E, 0x82);
  EXPECT_EQ(stages(text, 0, 0) & 0x8E, 0x00);
  EXPECT_EQ(stages(cc::Text(0x10000), 1, 0) & 0x8E, 0x02);  // too short for the word filter
  // 16-bit samples: sample model 4, block type 2, only when allowed
  EXPECT_EQ(stages(cc::Samples(0x30000), 0, 1) & 0x7E, (4 << 4) | (2 << 1));
  EXPECT_EQ(stages(cc::Samples(0x30000), 0, 0) & 0x7E, 0);
  // x86 code: type 4
  EXPECT_EQ(stages(cc::X86(100000), 3, 0) & 0x0E, 4 << 1);
  // record layout: model 6 with run-length coding
  EXPECT_EQ(stages(cc::Records(40000), 3, 1) & 0x7F, (6 << 4) | 1);
  // last byte 255 after a 0: bit 8
  Bytes tail = cc::Text(5000);
  tail.push_back(0);
  tail.push_back(255);
  EXPECT_EQ(stages(tail, 0, 0) & 0x100, 0x100);
}

TEST(Block, RunLengthThresholdIs514EqualBytes) {
  Bytes base = codec_corpus::Text(100 * 1024);
  for (auto [run, rle] : {std::pair{513, 0}, std::pair{514, 1}}) {
    Bytes d = base;
    // The text holds no '#', so the run is exactly as long as intended.
    std::fill(d.begin() + 5000, d.begin() + 5000 + run, '#');
    const Packed p = Compress(d, 0, 0);
    // Bit 15 is in the mask to show that the block was not stored, since a stored block would also
    // lack the run-length bit.
    EXPECT_EQ(p.flags & 0x8001, rle) << run;
    EXPECT_EQ(Uncompress(p), d);
  }
}

TEST(Block, ShortAndIncompressibleBlocksAreStored) {
  for (uint32_t n : {0u, 1u, 63u, 64u}) {
    const Bytes d(n, 'a');
    const Packed p = Compress(d, 1, 1);
    // A stored record is a 14-byte header followed by the input, so 64 bytes give 78.
    EXPECT_EQ(p.record.size(), n + 14);
    EXPECT_EQ(p.flags, 0x8000);
    EXPECT_EQ(Get32(p.record.data()), n + 32);
    EXPECT_EQ(Uncompress(p), d);
  }
  EXPECT_EQ(Compress(Bytes(65, 'a'), 0, 0).flags & 0x8000, 0);

  const Bytes random = codec_corpus::Random(100 * 1024);
  const Packed p = Compress(random, 3, 1);
  EXPECT_EQ(p.flags & 0x8000, 0x8000);
  EXPECT_EQ(Get32(p.record.data()), 100u * 1024 + 32);
  EXPECT_EQ(Get32(p.record.data() + 4), BlockCheck(random.data(), random.size()));
  EXPECT_EQ(Uncompress(p), random);
}

TEST(Block, ChangedCheckValueIsRefusedWithoutDeliveringBytes) {
  // The 30-byte input is short enough to be stored, so the check value is tested on that path too.
  for (const Bytes& d : {codec_corpus::Text(20000), Bytes(30, 'x')}) {
    Packed p = Compress(d, 1, 0);
    p.record[4] ^= 1;
    Bytes buf = p.record;
    buf.resize(Get32(buf.data()));
    // The copy includes the room after the record, so a refused call must leave the entire buffer
    // as it was.
    const Bytes before = buf;
    EXPECT_EQ(ZzUncompressBlock(buf.data()), -1);
    EXPECT_EQ(last_error, -2);
    EXPECT_EQ(buf, before);
  }
}

TEST(Block, BadArgumentsAreRefused) {
  EXPECT_EQ(ZzCompressBlock(nullptr, 10, 0, 0), -1);
  EXPECT_EQ(last_error, -4);
  uint8_t one[64] = {};
  // The length must be rejected before the data is touched, because the array holds only 64 bytes.
  EXPECT_EQ(ZzCompressBlock(one, kZzMaxBlock + 1, 0, 0), -1);
  EXPECT_EQ(last_error, -4);
  EXPECT_EQ(ZzUncompressBlock(nullptr), -1);
  EXPECT_EQ(last_error, -4);
  EXPECT_EQ(ZzCompressBlock(one, 10, 0, 0), 24);
  EXPECT_EQ(last_error, 0);
}

TEST(Block, DamagedRecordsAreRefusedNeverOverrun) {
  namespace cc = codec_corpus;
  std::mt19937 rng(12);
  for (const Bytes& d : {cc::Text(20000), cc::X86(9000), cc::Records(6000), cc::Runs(9000)}) {
    const Packed p = Compress(d, 3, 1);
    for (int round = 0; round < 150; ++round) {
      Bytes rec = p.record;
      // Rounds rotate through three kinds of damage: one flipped bit, a cut to a shorter and
      // possibly empty record, and one random byte at offsets 10 to 30.
      const int kind = round % 3;
      if (kind == 0) {
        rec[rng() % rec.size()] ^= uint8_t(1 << rng() % 8);
      } else if (kind == 1) {
        rec.resize(rng() % rec.size());
      } else {
        const size_t at = 10 + rng() % 21;  // the length fields
        if (at < rec.size()) rec[at] = uint8_t(rng());
      }
      Bytes out;
      const int rc = BlockDecode(rec.data(), rec.size(), out);
      if (rc == 0) {
        ASSERT_EQ(out, d);  // a change the check value cannot see must not alter the bytes
      } else {
        ASSERT_EQ(rc, -2);
      }
    }
  }
}

TEST(Block, CleanMemoryFreesTheWorkBuffers) {
  Compress(codec_corpus::Text(50000), 1, 0);
  CleanMemory();
  // The test asks for capacity() because clearing a vector would leave its memory allocated.
  EXPECT_EQ(block.work[0].capacity(), 0u);
  EXPECT_EQ(block.work[1].capacity(), 0u);
}

}  // namespace
