// Digit, hexadecimal and BCD conversions; the repeated autumn hour.
#include <gtest/gtest.h>

#include <cstring>

#include "Codecs.h"
#include "TestDriver.h"
#include "times.h"

namespace {

// Checks the driver's number conversions and its test for the repeated autumn hour with fixed
// inputs and expected results. Malformed digits are part of what is pinned: the single-digit and
// number readers count them as zero, while the conversion to bytes refuses the whole text.
TEST(PelvarCodecs, Digits) {
  EXPECT_EQ(ToHex('7'), 7);
  EXPECT_EQ(ToHex('F'), 15);
  // ToHex takes capital letters only; Hex below also takes small ones.
  EXPECT_EQ(ToHex('f'), 0);
  EXPECT_EQ(ToHex('G'), 0);
  EXPECT_EQ(Hex('f'), 15);
  EXPECT_EQ(Hex('z'), 0);
  EXPECT_EQ(ToChar(11), 'B');
  EXPECT_EQ(ToChar(16), '\0');
  EXPECT_EQ(ToChar(-1), '\0');
  EXPECT_EQ(Hex2Int64("ffffffffffffffff", 16), -1);
  EXPECT_EQ(Hex2Int64("1g", 2), 16);
  EXPECT_EQ(Hex2Int64("1A2b", 3), 0x1A2);
  EXPECT_EQ(Hex2Int64("12", 8), 0x12);  // stops at the end of the text
}

TEST(PelvarCodecs, HexToBytes) {
  unsigned char out[2] = {0x55, 0x55};
  EXPECT_EQ(Hex2Bin(out, 2, "0A1B"), 1);
  EXPECT_EQ(out[0], 0x0A);
  EXPECT_EQ(out[1], 0x1B);
  unsigned char kept[2] = {0x55, 0x55};
  // The first pair is valid, yet nothing is written: a refused text leaves the buffer untouched.
  EXPECT_EQ(Hex2Bin(kept, 2, "0A1X"), 0);
  EXPECT_EQ(kept[0], 0x55);
  EXPECT_EQ(kept[1], 0x55);
  EXPECT_EQ(Hex2Bin(kept, 2, "0a"), 0);  // too short
  EXPECT_EQ(kept[0], 0x55);
}

TEST(PelvarCodecs, Bcd) {
  const unsigned char b[] = {0x34, 0x12};
  // BCD2Int takes the first byte as the lowest two digits, BCD2Int2 as the highest.
  EXPECT_EQ(BCD2Int(b, 2), 1234u);
  EXPECT_EQ(BCD2Int2(b, 2), 3412u);
  EXPECT_EQ(Bcd(0x99), 99);
  EXPECT_EQ(Bcd(0x1F), 25);  // nibbles above 9 count as they are
  EXPECT_EQ(Bcd2("07"), 7);
  EXPECT_EQ(Bcd2("1A"), 20);
  const unsigned char wide[] = {0x89, 0x67, 0x45, 0x23, 0x01, 0x99};
  EXPECT_DOUBLE_EQ(BCD2dbl(wide, 6), 990123456789.0);
  EXPECT_EQ(BCD2Int(wide, 6), static_cast<uint32_t>(990123456789ull));  // wraps
  unsigned char out[6];
  Int2BCD(123456, out);
  EXPECT_EQ(0, memcmp(out, "\x56\x34\x12\x00\x00\x00", 6));
  Int2BCD(4294967295u, out);
  EXPECT_EQ(BCD2dbl(out, 6), 4294967295.0);
}

TEST(PelvarCodecs, WinterHourIsTheRepeatedOne) {
  tst::TzPin tz("Europe/Berlin");
  // 2023-10-29: 02:00-03:00 summer time (00:00-01:00 UTC) comes again.
  const uint32_t repeated = MakeSecGMT(2023, 10, 29, 0, 30, 0);
  EXPECT_TRUE(IsWinterHour(repeated));
  // One hour later clocks show 02:30 again, now in winter time, and the answer is false.
  EXPECT_FALSE(IsWinterHour(repeated + 3600));
  EXPECT_FALSE(IsWinterHour(repeated - 3600));
  EXPECT_FALSE(IsWinterHour(MakeSecGMT(2023, 3, 26, 0, 30, 0)));
}

}  // namespace
