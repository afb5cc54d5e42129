/*
 * Tests the block sort and the move-to-front step that goes with it. A slow but obvious sort
 * serves as the oracle for small blocks, fixing both the output bytes and the index; large blocks
 * are only checked by a round trip, as comparing long equal stretches would take the oracle too
 * long. The inverse needs the index from BwtForward along with the sorted bytes.
 */
#include "base/BWT.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

namespace {

// The defined order by brute force: bytes ascending, a suffix that ends where
// the other continues sorts after it.
std::pair<std::vector<uint8_t>, uint32_t> NaiveBwt(const std::vector<uint8_t>& b) {
  const size_t n = b.size();
  std::vector<size_t> sa(n);
  std::iota(sa.begin(), sa.end(), 0);
  std::sort(sa.begin(), sa.end(), [&](size_t i, size_t j) {
    while (i < n && j < n) {
      if (b[i] != b[j]) return b[i] < b[j];
      ++i;
      ++j;
    }
    // A suffix compared with itself ends on both sides and must yield false, or std::sort would
    // lack the strict order it requires.
    return j == n && i != n;  // the one that ended is greater
  });
  std::vector<uint8_t> out(n);
  uint32_t index = 0;
  for (size_t k = 0; k < n; ++k) {
    if (sa[k] == 0) index = uint32_t(k);
    // The output is the byte before each sorted suffix, and the whole block wraps to its last
    // byte. For banana the suffix order is 1, 3, 5, 0, 2, 4, giving bnnaaa with index 3.
    out[k] = b[sa[k] == 0 ? n - 1 : sa[k] - 1];
  }
  return {out, index};
}

void ExpectRoundTrip(const std::vector<uint8_t>& in) {
  std::vector<uint8_t> l(in.size()), back(in.size());
  const uint32_t index = BwtForward(in.data(), l.data(), uint32_t(in.size()));
  ASSERT_TRUE(BwtInverse(l.data(), back.data(), uint32_t(in.size()), index));
  EXPECT_EQ(back, in);
}

TEST(Bwt, MatchesNaiveSortOracle) {
  std::mt19937 rng(5);
  std::vector<std::vector<uint8_t>> inputs = {{0}, {255}, {1, 1}, {255, 0, 255}, {0, 255},
                                              {'b', 'a', 'n', 'a', 'n', 'a'}};
  for (int round = 0; round < 400; ++round) {
    std::vector<uint8_t> b(1 + rng() % 300);
    const int alphabet = 1 + int(rng() % 4);
    // One to four values from either end of the byte range give many ties and expose a signed
    // comparison.
    for (auto& c : b) c = uint8_t(rng() % 2 ? 255 - rng() % alphabet : rng() % alphabet);
    inputs.push_back(b);
  }
  for (const auto& in : inputs) {
    const auto [want, wantIndex] = NaiveBwt(in);
    std::vector<uint8_t> got(in.size());
    const uint32_t index = BwtForward(in.data(), got.data(), uint32_t(in.size()));
    ASSERT_EQ(got, want) << "n=" << in.size();
    ASSERT_EQ(index, wantIndex);
    ExpectRoundTrip(in);
  }
}

TEST(Bwt, LargeRepetitiveAndRandomBlocksRoundTrip) {
  std::mt19937 rng(9);
  std::vector<uint8_t> periodic(1 << 20), random(1 << 18), runs(300000, 'x');
  // A period of five makes suffixes agree over huge distances, a hard case for sorting.
  for (size_t i = 0; i < periodic.size(); ++i) periodic[i] = uint8_t("abcab"[i % 5]);
  for (auto& c : random) c = uint8_t(rng());
  runs[150000] = 'y';
  ExpectRoundTrip(periodic);
  ExpectRoundTrip(random);
  ExpectRoundTrip(runs);
}

TEST(Bwt, InverseRefusesAnIndexPastTheBlock) {
  const uint8_t l[3] = {1, 2, 3};
  uint8_t out[3];
  // Three bytes allow indexes 0 to 2, so 3 is the first bad one.
  EXPECT_FALSE(BwtInverse(l, out, 3, 3));
}

TEST(Bwt, MoveToFrontVariantKeepsPositionOneUntilSeenTwice) {
  // A value found beyond position 1 moves only to position 1: the first 5 is coded as 5, the
  // second as 1, and only then does it reach the front and give 0.
  const struct {
    std::vector<uint8_t> in, out;
  } cases[] = {
      {{1, 1, 0, 2, 2}, {1, 1, 1, 2, 1}},
      {{5, 5, 5}, {5, 1, 0}},
      {{0, 1, 1, 1}, {0, 1, 1, 0}},
      {{0, 0, 1, 0}, {0, 0, 1, 0}},  // 1 stays behind 0 after a result of 0
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> v = c.in;
    MtfEncode(v.data(), uint32_t(v.size()));
    EXPECT_EQ(v, c.out);
    MtfDecode(v.data(), uint32_t(v.size()));
    EXPECT_EQ(v, c.in);
  }
  std::mt19937 rng(1);
  std::vector<uint8_t> v(100000), orig;
  for (auto& c : v) c = uint8_t(rng() % 7 ? rng() % 5 : rng());
  orig = v;
  MtfEncode(v.data(), uint32_t(v.size()));
  MtfDecode(v.data(), uint32_t(v.size()));
  EXPECT_EQ(v, orig);
}

}  // namespace
