/*
 * Tests the two entropy-coded streams of a block: the first carries symbols 0 to 2, the second
 * carries values from 2 up to a model byte. The helpers encode into an empty vector and decode
 * with the symbol count, and for the second stream the model byte, supplied again by the caller.
 * Fixed expected bytes pin the format, round trips cover typical statistics, and random junk
 * checks that decoding stays within its value range.
 */
#include "base/CODING.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

std::vector<uint8_t> Sm0(const std::vector<uint8_t>& symbols) {
  std::vector<uint8_t> out;
  // The returned count must match the vector, which starts empty here.
  const uint32_t n = Zip_SM0(uint32_t(symbols.size()), symbols.data(), out);
  EXPECT_EQ(n, out.size());
  return out;
}

void ExpectSm0RoundTrip(const std::vector<uint8_t>& symbols) {
  const std::vector<uint8_t> code = Sm0(symbols);
  std::vector<uint8_t> back(symbols.size());
  ASSERT_TRUE(Unzip_SM0(uint32_t(symbols.size()), back.data(), code.data(), code.size()));
  EXPECT_EQ(back, symbols);
}

void ExpectSm1RoundTrip(const std::vector<uint8_t>& values, uint8_t model) {
  std::vector<uint8_t> code;
  Zip_SM1(uint32_t(values.size()), values.data(), model, code);
  std::vector<uint8_t> back(values.size());
  ASSERT_TRUE(Unzip_SM1(uint32_t(values.size()), back.data(), model, code.data(), code.size()))
      << "model " << int(model);
  EXPECT_EQ(back, values) << "model " << int(model);
}

TEST(BlockCoding, EmptyStreamsAreTheEndCodeOnly) {
  // Both streams produce the same single byte for no input, and the second accepts a null pointer
  // when the count is 0.
  EXPECT_EQ(Sm0({}), std::vector<uint8_t>{0x02});
  std::vector<uint8_t> out;
  EXPECT_EQ(Zip_SM1(0, nullptr, 1, out), 1u);
  EXPECT_EQ(out, std::vector<uint8_t>{0x02});
}

TEST(BlockCoding, SingleSymbolsGiveTheHandComputedBytes) {
  // Model 0, counts 1/1/1: symbol 0 takes [2,3) of 3, symbol 2 takes [0,1).
  EXPECT_EQ(Sm0({0}), std::vector<uint8_t>{0x03});
  EXPECT_EQ(Sm0({2}), std::vector<uint8_t>{0x04});
}

TEST(BlockCoding, FirstStreamRoundTrips) {
  std::mt19937 rng(7);
  std::vector<uint8_t> uniform(50000), skewed(50000);
  for (auto& s : uniform) s = uint8_t(rng() % 3);
  // Nine symbols in ten are zero, so the adaptive counts become lopsided, unlike in the uniform
  // input.
  for (auto& s : skewed) s = rng() % 10 == 0 ? uint8_t(1 + rng() % 2) : 0;
  ExpectSm0RoundTrip(uniform);
  ExpectSm0RoundTrip(skewed);
  ExpectSm0RoundTrip({1, 2, 2, 2, 1, 0, 0, 0, 0, 2});
}

TEST(BlockCoding, LongZeroRunsGrowModelZeroToTheRunLimit) {
  // With the run flag model 0 halves only above 8,192, so a million zeros code
  // to well under a bit per thousand symbols.
  std::vector<uint8_t> zeros(1000000, 0);
  // The lone 1 splits the input into runs of 500,000 and 499,999 zeros, so the coder must also
  // recover from a surprise.
  zeros[500000] = 1;
  const std::vector<uint8_t> code = Sm0(zeros);
  EXPECT_LT(code.size(), 200u);
  ExpectSm0RoundTrip(zeros);
}

TEST(BlockCoding, GroupLayoutFollowsTheModelByte) {
  const struct {
    uint8_t model;
    std::vector<uint32_t> sizes;
  } cases[] = {
      {1, {1}},
      {2, {2}},  // the spare value joins group 0, which has no offsets
      {3, {1, 2}},
      {4, {1, 3}},
      {10, {1, 2, 7}},  // group 3 would need 8, so group 2 takes the 3 left
      {255, {1, 2, 4, 8, 16, 32, 64, 128}},
  };
  for (const auto& c : cases) {
    // Group sizes double from 1, and a remainder too small for the next group joins the last one.
    // For 10, the groups 1, 2 and 4 use 7, and the 3 left over make the last group 7. The sizes
    // add up to the model byte.
    uint32_t sizes[9];
    const uint32_t k = Sm1GroupSizes(c.model, sizes);
    EXPECT_EQ(std::vector<uint32_t>(sizes, sizes + k), c.sizes) << "model " << int(c.model);
  }
}

TEST(BlockCoding, SecondStreamRoundTripsForEveryModelShape) {
  std::mt19937 rng(11);
  for (int model : {2, 3, 4, 5, 9, 10, 17, 64, 200, 254, 255}) {
    std::vector<uint8_t> values;
    for (int v = 2; v <= model; ++v) values.push_back(uint8_t(v));  // every value once
    for (int i = 0; i < 20000; ++i) {
      // mostly small values, as after move-to-front
      const int v = rng() % 4 ? 2 + int(rng() % 3) : 2 + int(rng() % (model - 1));
      // The clamp matters for models 2 and 3, where 2 + rng() % 3 could exceed the largest value
      // the model can code.
      values.push_back(uint8_t(std::min(v, model)));
    }
    ExpectSm1RoundTrip(values, uint8_t(model));
  }
  ExpectSm1RoundTrip({9, 10, 9, 10, 2, 5, 11 - 1}, 10);  // 9 and 10 fall back into group 2
}

TEST(BlockCoding, DamagedCodeNeverReadsOutsideAndIsRefused) {
  std::mt19937 rng(3);
  int refused = 0;
  for (int round = 0; round < 200; ++round) {
    std::vector<uint8_t> junk(rng() % 64);
    for (auto& b : junk) b = uint8_t(rng());
    std::vector<uint8_t> out(500);
    // The result is ignored, since junk may happen to decode; what counts is that the symbols stay
    // within 0 to 2.
    Unzip_SM0(500, out.data(), junk.data(), junk.size());
    for (uint8_t s : out) ASSERT_LE(s, 2);
    if (!Unzip_SM1(500, out.data(), 10, junk.data(), junk.size())) {
      ++refused;
    } else {
      // If junk is accepted, its values must still lie in the range that model byte 10 allows.
      for (uint8_t v : out) ASSERT_TRUE(v >= 2 && v <= 10);
    }
  }
  EXPECT_GT(refused, 0);  // values above the model byte are caught
  std::vector<uint8_t> out(4);
  // Values start at 2, so model byte 1 leaves none to decode and a request for four must fail.
  EXPECT_FALSE(Unzip_SM1(4, out.data(), 1, nullptr, 0));  // an empty model has no values
}

}  // namespace
