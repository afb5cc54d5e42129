// The parameter table, the number formats, the object ids and the request
// frames, checked against values worked out by hand from the protocol.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "Zavek.h"

namespace {

TEST(ZavekParams, TableRowsAndPeriods) {
  // The table ends with a 0xFFFF row at index kParamRows; looking that number up must still give
  // -1, so the end mark never passes for a parameter.
  EXPECT_EQ(CBaseParams[kParamRows].number, 0xFFFF);
  EXPECT_EQ(ParIndex(0), 0);
  EXPECT_EQ(ParIndex(108), kParamRows - 1);
  EXPECT_EQ(ParIndex(6), -1);
  EXPECT_EQ(ParIndex(0xFFFF), -1);
  struct Case {
    int param, period;
  } cases[] = {{5, 0}, {4, 1}, {23, 1800}, {24, 1}, {29, 2}, {34, 3}, {49, 1800}, {55, 180}, {56, 180}, {105, 0}};
  for (const Case& c : cases) {
    const short i = ParIndex(c.param);
    ASSERT_GE(i, 0) << c.param;
    EXPECT_EQ(PeriodCode(CBaseParams[i]), c.period) << c.param;
  }
}

// By these cases the low 7 bits of the last byte are the exponent, 0x41 standing for 2^0, and its
// top bit is the sign. {0x00, 0x40, 0x42} is 2^1 * 1.5 = 3.0. All zeros is a case of its own,
// exactly 0.
TEST(ZavekParams, ThreeByteFloats) {
  struct Case {
    unsigned char b[3];
    float v;
  } cases[] = {{{0x00, 0x00, 0x41}, 1.0f},  {{0x00, 0x40, 0x42}, 3.0f}, {{0x00, 0x00, 0xC1}, -1.0f},
               {{0x00, 0x00, 0x00}, 0.0f},  {{0x00, 0xC0, 0x42}, 3.0f},  // bit 7 of the middle byte is not used
               {{0x80, 0x00, 0x41}, 1.0f + 1.0f / 256}};
  for (const Case& c : cases) EXPECT_EQ(Flt3Value(c.b), c.v) << int(c.b[0]) << " " << int(c.b[1]) << " " << int(c.b[2]);
  const unsigned char none[3] = {0xFF, 0xFF, 0xFF};
  // All ones is a NaN as a float and equals nothing, itself included, so the bits are compared
  // here and NoValue tests the value.
  EXPECT_EQ(Flt3ToFloat(none), 0xFFFFFFFFu);
  EXPECT_TRUE(NoValue(Flt3Value(none)));
  EXPECT_FALSE(NoValue(1.0f));
}

TEST(ZavekParams, DecodeByEncoding) {
  float out[8];
  // Three-byte floats, one per object.
  const unsigned char f3[] = {0, 0, 0x41, 0, 0x40, 0x42};
  // The result counts the bytes written, not the values: two floats make 8.
  EXPECT_EQ(DecodeValues(out, sizeof out, f3, 6, 24, 2), 8);
  EXPECT_EQ(out[0], 1.0f);
  EXPECT_EQ(out[1], 3.0f);
  // Signed 32-bit integers, low byte first.
  const unsigned char i32[] = {0xFE, 0xFF, 0xFF, 0xFF, 0x10, 0x27, 0, 0};
  EXPECT_EQ(DecodeValues(out, sizeof out, i32, 8, 105, 2), 8);
  EXPECT_EQ(out[0], -2.0f);
  EXPECT_EQ(out[1], 10000.0f);
  // Copied bytes.
  unsigned char raw[16];
  const unsigned char clock[] = {10, 12, 14, 12, 26, 30};
  EXPECT_EQ(DecodeValues(raw, sizeof raw, clock, 6, 5, 1), 6);
  EXPECT_EQ(memcmp(raw, clock, 6), 0);
  // Short data and a short output are refused.
  EXPECT_EQ(DecodeValues(out, sizeof out, f3, 5, 24, 2), -1);
  // Two floats need 8 bytes and the output has 4.
  EXPECT_EQ(DecodeValues(out, 4, f3, 6, 24, 2), -1);
  // The half-hour graph has 48 values an object.
  std::string g(48 * 3, '\0');
  for (int l = 0; l < 48; ++l) g[3 * l + 2] = 0x41;
  float graph[48];
  EXPECT_EQ(DecodeValues(graph, sizeof graph, reinterpret_cast<const unsigned char*>(g.data()), 144, 49, 1), 192);
  EXPECT_EQ(graph[47], 1.0f);
}

TEST(ZavekParams, ObjectIds) {
  // Fixed ids pin the numbering itself; the round trips below would also pass if both directions
  // changed together.
  EXPECT_EQ(CalcMemInd(24, 33, 1), 34733u);
  EXPECT_EQ(MemInd2Reg(34733), 24);
  EXPECT_EQ(MemInd2Index(34733), 33);
  EXPECT_EQ(CalcMemInd(108, 1, 0), 644204u);
  EXPECT_EQ(MemInd2Reg(644204), 108);
  EXPECT_EQ(MemInd2Index(644204), 1);
  for (int param : {0, 5, 21, 49, 56, 103, 105})
    for (int index : {0, 1, 33, 96})
      for (int kind : {0, 1}) {
        const uint32_t m = CalcMemInd(param, index, kind);
        EXPECT_EQ(MemInd2Reg(m), param) << param;
        EXPECT_EQ(MemInd2Index(m), index);
      }
  // CalcInd upper-cases its argument in place, so it needs a writable array, not a literal.
  char lower[] = "ab";
  EXPECT_EQ(CalcInd(lower), 11u * 40 + 12);
  EXPECT_STREQ(lower, "AB");
  char longText[] = "123456";
  // Text that is too long or holds a character outside the set gives 0.
  EXPECT_EQ(CalcInd(longText), 0u);
  char odd[] = "1.2";
  EXPECT_EQ(CalcInd(odd), 0u);
}

TEST(ZavekParams, ReadAndClockFrames) {
  unsigned char f[12];
  ASSERT_TRUE(BuildRead(f, 5, CBaseParams[ParIndex(24)], 2, 33, 8, 0x17));
  // The last byte is the sum of bytes 3 to 10, 0x6C here; byte 2 counts the 9 bytes after it.
  const unsigned char want[12] = {0x55, 0x05, 0x09, 0x07, 0x12, 0x17, 0x00, 0x01, 0x18, 0x02, 0x21, 0x6C};
  EXPECT_EQ(memcmp(f, want, 12), 0);
  // A wide index puts its high byte where the code byte stands.
  ASSERT_TRUE(BuildRead(f, 1, CBaseParams[ParIndex(49)], 0x0102, 40, 1, 0));
  EXPECT_EQ(f[8], 0x01);
  EXPECT_EQ(f[9], 0x02);
  // Parameter 24 needs byte 8 for its code, which leaves one byte for the index: 0 to 255.
  EXPECT_FALSE(BuildRead(f, 1, CBaseParams[ParIndex(24)], 256, 33, 1, 0));
  EXPECT_FALSE(BuildRead(f, 1, CBaseParams[ParIndex(24)], -1, 33, 1, 0));
  EXPECT_TRUE(BuildRead(f, 1, CBaseParams[ParIndex(21)], 300, 33, 1, 0));

  // '#' is 0x23 with three bits set, so bit 7 is added; '0' has two and stays.
  EXPECT_EQ(EvenParity('#'), 0xA3);
  EXPECT_EQ(EvenParity('0'), 0x30);
  EXPECT_STREQ(Pass("12,3"), ",3");
}

}  // namespace
