// Stored-value block layout: write-time ticks, packing, older formats and
// damaged blocks.
#include "db/quvblock.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

// Write times run 10 s apart, one tick each, so neighbouring points differ in offset, tick,
// attribute byte and value. With the default step the offsets stay within 16 bits up to 37 points
// (36 * 1800 = 64800).
std::vector<QuvPoint> Points(int n, uint32_t step = 1800) {
  std::vector<QuvPoint> pts;
  for (int i = 0; i < n; ++i)
    pts.push_back({static_cast<uint32_t>(i) * step, QuvTmfl(1600000000 + i * 10, i & 0xFF), 100.5 + i});
  return pts;
}

// The count is left at 0 because QuvEncode fills it in from the points.
QuvHeader Header(uint32_t start, uint32_t oid) { return QuvHeader{3, 0, start, oid}; }

// Reads the header as stored, so the packed bit 0x8000 is visible here, while QuvDecode hands back
// flags without it. The block must hold at least the 12 header bytes.
QuvHeader HeadOf(const std::vector<uint8_t>& b) {
  QuvHeader h;
  std::memcpy(&h, b.data(), sizeof h);
  return h;
}

void ExpectSame(const std::vector<QuvPoint>& a, const std::vector<QuvPoint>& b) {
  // A size mismatch leaves only this helper, before the loop can index past the shorter vector;
  // the calling test runs on.
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].off, b[i].off) << i;
    EXPECT_EQ(a[i].tmfl, b[i].tmfl) << i;
    // Compared bit by bit: random doubles may be NaN, which never equals itself, and == would take
    // -0 for 0.
    EXPECT_EQ(std::memcmp(&a[i].value, &b[i].value, 8), 0) << i;
  }
}

TEST(QuvTicks, EncodeAndWindows) {
  // Ticks are 10 s long and count from 1099260000, so 25 s gives 2 and the remainder is dropped.
  EXPECT_EQ(QuvTicks(1099260000 + 25), 2u);
  const uint32_t tmfl = QuvTmfl(1099260025, 0x1C3);
  EXPECT_EQ(tmfl, (2u << 8) | 0xC3);
  struct Case {
    uint32_t blockStart;
    uint32_t want;
  } cases[] = {
      {1099235328, 1099260020},                 // block starts before the write time
      {1099260020, 1099260020},                 // ... or with it
      {1099300864, 1099260020 + kQuvWindow},    // a later block: a window on
      {1267032160, 1099260020 + kQuvWindow},    // still the first window's base
      {1267032160 + 65536, 1099260020 + 2 * kQuvWindow},  // base of the second window
  };
  // The stored tick repeats every kQuvWindow seconds. The wanted result is the earliest matching
  // time not before the block start: for 1267032160 the time 1099260020 is too early, and one
  // window on gives 1267032180.
  for (const Case& c : cases) EXPECT_EQ(ExpandTM2(c.blockStart, tmfl), c.want) << c.blockStart;
  // A write time of the third window comes back from a block in it.
  const uint32_t wt = 1267032160 + kQuvWindow + 12340;
  // 12340 is a multiple of 10, so the tick loses nothing and the exact second must return.
  EXPECT_EQ(ExpandTM2(wt & 0xFFFF0000, QuvTmfl(wt, 0)), wt);
  EXPECT_EQ(ExpandTM2(1267032160 + kQuvWindow + 1, QuvTmfl(wt, 0)), wt);
}

TEST(QuvBlock, NinePointsPlainTheTenthPacked) {
  std::vector<uint8_t> out, work;
  QuvHeader h = Header(0x12340000, 77);
  QuvEncode(kQuv3, h, Points(9), &out, &work);
  // A plain format 3 point takes 14 bytes: 2 of offset, 4 of ticks and attributes, 8 of value.
  // Nine points make 138 bytes with the header.
  EXPECT_EQ(out.size(), 12u + 9 * 14);
  EXPECT_EQ(HeadOf(out).flags, 3);
  EXPECT_EQ(HeadOf(out).n, 9);
  EXPECT_EQ(HeadOf(out).start, 0x12340000u);
  EXPECT_EQ(HeadOf(out).oid, 77u);

  // The same buffers are used again, so the encoder has to replace what the earlier call left in
  // them.
  QuvEncode(kQuv3, h, Points(10), &out, &work);
  EXPECT_EQ(HeadOf(out).flags, 0x8003);
  EXPECT_EQ(HeadOf(out).n, 10);
  QuvHeader back;
  std::vector<QuvPoint> pts;
  ASSERT_EQ(QuvDecode(kQuv3, out.data(), out.size(), &back, &pts), QuvRead::Ok);
  EXPECT_EQ(back.flags, 3);
  ExpectSame(pts, Points(10));

  // In place: packed and back.
  QuvEncode(kQuv3, h, Points(12), &out, &work);
  ASSERT_EQ(QuvDecompress(kQuv3, &out), 1);
  EXPECT_EQ(HeadOf(out).flags, 3);
  EXPECT_EQ(out.size(), 12u + 12 * 14);
  ASSERT_EQ(QuvCompress(kQuv3, &out, &work), 1);
  EXPECT_EQ(HeadOf(out).flags, 0x8003);
  EXPECT_EQ(QuvCompress(kQuv3, &out, &work), 0);  // already packed
}

TEST(QuvBlock, IncompressiblePointsFitTheOutputRoom) {
  std::mt19937_64 rnd(7);
  // 10 is the first count that gets packed, and 65535 the largest the 16-bit count can hold.
  for (int n : {10, 11, 300, 65535}) {
    std::vector<QuvPoint> pts(n);
    for (int i = 0; i < n; ++i) {
      const uint64_t bits = rnd();
      double v;
      std::memcpy(&v, &bits, 8);
      pts[i] = {static_cast<uint32_t>(i), static_cast<uint32_t>(rnd()), v};
    }
    std::vector<uint8_t> out, work;
    QuvEncode(kQuv3, Header(0, 1), pts, &out, &work);
    // Random data grows under LZO, yet the block is still stored packed, so the buffers need room
    // for more than the plain size.
    EXPECT_EQ(HeadOf(out).flags & kQuvPacked, kQuvPacked) << n;
    QuvHeader h;
    std::vector<QuvPoint> back;
    ASSERT_EQ(QuvDecode(kQuv3, out.data(), out.size(), &h, &back), QuvRead::Ok) << n;
    ExpectSame(back, pts);
  }
}

TEST(QuvBlock, VersionTwoIsUpgraded) {
  // Format 2 kept the write time in seconds where format 3 keeps ticks.
  const uint32_t seconds = 123456;
  const QuvPoint3 p{0x10, (seconds << 8) | 0x41, 2.5};
  std::vector<uint8_t> b(12 + 14);
  const QuvHeader h{2, 1, 0x50000, 9};
  std::memcpy(b.data(), &h, 12);
  std::memcpy(b.data() + 12, &p, 14);
  QuvHeader back;
  std::vector<QuvPoint> pts;
  ASSERT_EQ(QuvDecode(kQuv3, b.data(), b.size(), &back, &pts), QuvRead::Ok);
  EXPECT_EQ(back.flags, 3);
  ASSERT_EQ(pts.size(), 1u);
  // 123456 s become tick 12345; the attribute byte below passes through unchanged.
  EXPECT_EQ(pts[0].tmfl >> 8, seconds / 10);
  EXPECT_EQ(pts[0].tmfl & 0xFF, 0x41u);
  EXPECT_EQ(pts[0].value, 2.5);
  // The wider format takes only its own version.
  b.resize(12 + 16);
  // The length now suits one 16-byte point, so the version alone is the ground for refusal.
  EXPECT_EQ(QuvDecode(kQuv4, b.data(), b.size(), &back, &pts), QuvRead::Version);
}

TEST(QuvBlock, DamagedBlocks) {
  std::vector<uint8_t> work, plain, packed;
  QuvEncode(kQuv3, Header(0, 1), Points(3), &plain, &work);
  QuvEncode(kQuv3, Header(0, 1), Points(20), &packed, &work);
  // The block is taken by value, so each case damages its own copy.
  auto withVersion = [](std::vector<uint8_t> b, uint16_t flags) {
    std::memcpy(b.data(), &flags, 2);
    return b;
  };
  auto withCount = [](std::vector<uint8_t> b, uint16_t n) {
    std::memcpy(b.data() + 2, &n, 2);
    return b;
  };
  std::vector<uint8_t> garbage = packed;
  // Filling starts behind the header, which still announces 20 packed points, so the failure has
  // to come from unpacking.
  for (size_t i = 12; i < garbage.size(); ++i) garbage[i] = static_cast<uint8_t>(0xFF - i);
  // The header is checked for length first. A count must then match the bytes: 4 plain points need
  // 68 where 54 are there, and 20 packed points unpack to 280 bytes, neither 294 nor 266.
  struct Case {
    const char* what;
    std::vector<uint8_t> block;
    QuvRead want;
  } cases[] = {
      {"short header", std::vector<uint8_t>(plain.begin(), plain.begin() + 11), QuvRead::BadLen},
      {"plain points cut", std::vector<uint8_t>(plain.begin(), plain.end() - 1), QuvRead::Decompress},
      {"more points than bytes", withCount(plain, 4), QuvRead::Decompress},
      {"packed count off by one", withCount(packed, 21), QuvRead::Decompress},
      {"packed count short", withCount(packed, 19), QuvRead::Decompress},
      {"packed garbage", garbage, QuvRead::Decompress},
      {"packed cut", std::vector<uint8_t>(packed.begin(), packed.end() - 3), QuvRead::Decompress},
      {"unknown version", withVersion(plain, 5), QuvRead::Version},
  };
  for (const Case& c : cases) {
    QuvHeader h;
    std::vector<QuvPoint> pts;
    EXPECT_EQ(QuvDecode(kQuv3, c.block.data(), c.block.size(), &h, &pts), c.want) << c.what;
  }
  // Bytes behind the points are cut off.
  std::vector<uint8_t> longer = plain;
  longer.resize(longer.size() + 5, 0xAA);
  // The result is 1 although nothing was packed, because cutting 59 bytes to 54 changed the block.
  ASSERT_EQ(QuvDecompress(kQuv3, &longer), 1);
  EXPECT_EQ(longer, plain);
}

TEST(QuvBlock, WideFormat) {
  // The last offset is 14 * 60000 = 840000, still below the wide block's span of 0x100000 seconds.
  std::vector<QuvPoint> pts = Points(15, 60000);  // offsets past 16 bits
  std::vector<uint8_t> out, work;
  QuvEncode(kQuv4, QuvHeader{4, 0, 0x100000 * 1500, 3}, pts, &out, &work);
  EXPECT_EQ(HeadOf(out).flags, 0x8004);
  QuvHeader h;
  std::vector<QuvPoint> back;
  ASSERT_EQ(QuvDecode(kQuv4, out.data(), out.size(), &h, &back), QuvRead::Ok);
  ExpectSame(back, pts);
  QuvEncode(kQuv4, QuvHeader{4, 0, 0, 3}, Points(2, 70000), &out, &work);
  // Wide points take 16 bytes, so two make 44 with the header.
  EXPECT_EQ(out.size(), 12u + 2 * 16);
  EXPECT_EQ(QuvDecode(kQuv3, out.data(), out.size(), &h, &back), QuvRead::Version);
  // A wide block is exactly its points long.
  out.push_back(0);
  EXPECT_EQ(QuvDecode(kQuv4, out.data(), out.size(), &h, &back), QuvRead::Decompress);
}

}  // namespace
