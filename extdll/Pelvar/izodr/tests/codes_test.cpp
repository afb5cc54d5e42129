// The Izodr computer's text code, float and duration formats, the word
// scanner and the frame reader, against values worked out from the
// formats' definitions.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "Clock.h"
#include "Pelvar.h"
#include "SessionHarness.h"
#include "TestDriver.h"
#include "izodr/Izodr.h"
#include "tests/MemoryLine.h"

namespace {

// ±(M / 2^24) · 2^(e − 64), bit 23 of M always set.
double Reference(uint32_t v) {
  // Setting bit 23 keeps m in [0.5, 1). For 0x42C80000 the mantissa is 0xC80000, so m is 0.78125;
  // the exponent 0x42 less 64 is 2, and the value is 3.125.
  const double m = static_cast<double>((v & 0xFFFFFF) | 0x800000) / 16777216.0;
  const double x = std::ldexp(m, static_cast<int>((v >> 24) & 0x7F) - 64);
  return v & 0x80000000u ? -x : x;
}

TEST(IzodrCodes, ComputerFloats) {
  struct Case {
    uint32_t v;
    double want;
  } cases[] = {
      {0x41800000, 1.0},  {0x40800000, 0.5},         {0xC0800000, -0.5},  {0x40000000, 0.0},
      {0xC0000000, 0.0},  {0x00000000, std::ldexp(1.0, -65)},           {0x42C80000, 3.125},
      {0x417FFFFF, Reference(0x417FFFFF)}, {0x7FFFFFFF, Reference(0x7FFFFFFF)}, {0x3F123456, Reference(0x3F123456)},
  };
  for (const Case& c : cases) {
    EXPECT_FLOAT_EQ(Iz2IEEE(c.v), static_cast<float>(c.want)) << std::hex << c.v;
    // These two words mean zero, yet the formula would give 0.5 and -0.5 for them, as for
    // 0x40800000 and 0xC0800000. 0x00000000 is no zero: it is 0.5 · 2^-64.
    if (c.v != 0x40000000 && c.v != 0xC0000000) {
      EXPECT_FLOAT_EQ(Iz2IEEE(c.v), static_cast<float>(Reference(c.v)));
    }
  }
}

TEST(IzodrCodes, TableOrderAndEnd) {
  EXPECT_EQ(_rus2Lat[0].rus, static_cast<unsigned char>('\xC0'));  // А
  EXPECT_STREQ(_rus2Lat[0].lat, "a");
  EXPECT_EQ(_rus2Lat[66].rus, 'd');
  EXPECT_STREQ(_rus2Lat[66].lat, "\x83");
  // A rus of 0 ends the table behind entries 0 to 66; adding or removing an entry moves this
  // index.
  EXPECT_EQ(_rus2Lat[67].rus, 0);
  for (int i = 0; i < 66; ++i) EXPECT_EQ(strlen(_rus2Lat[i].lat), 1u) << i;
}

// The code swaps the case: a small Latin letter stands for a capital Cyrillic one, so r gives Р
// and K gives к.
TEST(IzodrCodes, ComputerTextToCp1251) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"Kontrol'", "кОНТРОЛЪ"},
      {"\x83r", "dР"},
      {"P", "п"},
      {"e", "Е"},  // not Ё
      {"'", "Ъ"},  // not ъ
      {"~^{[}]\\|`@", "ЧчШшЩщЭэЮю"},
      {"12:30 -5.5 !", "12:30 -5.5 !"},
      {"", ""},
  };
  for (const Case& c : cases) {
    char buf[64];
    strcpy(buf, c.in);
    Lat2Rus(buf, buf);  // in place
    EXPECT_STREQ(buf, c.out) << c.in;
  }
}

// The way out loses letters: Ё and ё share e, and both hard signs share the apostrophe, which
// Lat2Rus turns back into Е and Ъ.
TEST(IzodrCodes, Cp1251ToComputerText) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"Привет", "pRIWET"},
      {"Ёё", "ee"},
      {"ъЪ", "''"},
      {"Плотность 0.68 kg", "pLOTNOSTX 0.68 kg"},
  };
  for (const Case& c : cases) {
    char buf[64];
    Rus2Lat(c.in, buf);
    EXPECT_STREQ(buf, c.out) << c.in;
  }
}

// The last part counts seconds, so 12:34 is 12 · 60 + 34 = 754; a number before a blank counts
// days, as in 2 · 86400 + 3723 = 176523.
TEST(IzodrCodes, Durations) {
  struct Case {
    const char* text;
    unsigned long seconds;
  } cases[] = {
      {"12:34", 754}, {"01:02:03", 3723}, {"1 00:00:05", 86405}, {"", 0}, {"7", 7}, {"2 01:02:03", 176523},
  };
  for (const Case& c : cases) EXPECT_EQ(IzTimeLen(c.text), c.seconds) << c.text;
}

TEST(IzodrCodes, WordsSwapAndQuotes) {
  const char* line = "  ?? 12.5 x";
  char word[32];
  const char* next = ScanWordIzodr(line, word);
  EXPECT_STREQ(word, "12.5");
  // The result points at the blank behind the word, where the next scan can go on.
  EXPECT_EQ(next, line + 9);
  next = ScanWordIzodr(next, word);
  EXPECT_STREQ(word, "x");
  EXPECT_STREQ(ScanWordIzodr(next, word), "");
  EXPECT_STREQ(word, "");
  // Question marks in front of a word are skipped like blanks, but one inside it stays.
  ScanWordIzodr(" a?b ", word);
  EXPECT_STREQ(word, "a?b");

  const unsigned char b[] = {0x12, 0x34, 0x56, 0x78};
  // The first byte is the highest, and the count says how many bytes take part.
  EXPECT_EQ(Swap(b, 4), 0x12345678ul);
  EXPECT_EQ(Swap(b, 2), 0x1234ul);
  EXPECT_EQ(Swap(b, 0), 0ul);

  char text[] = "a\"b\"";
  EXPECT_STREQ(CheckStr(text), "a_b_");
}

// The frame reader on an in-memory line.
class IzodrFrames : public ::testing::Test {
 protected:
  void SetUp() override {
    dev = d.AddDevInfo(1, "SERNUMB=S1 RESP=500");
    ASSERT_EQ(d.AddDevInfoEx(dev), 1);
    d.curDev = dev;
    // Must be set before the first read, because Vread advances the clock through this pointer.
    d.clock = &clock;
  }
  int Read(const std::string& bytes) {
    d.rx.assign(bytes.begin(), bytes.end());
    memset(buf, 0xEE, sizeof buf);
    // 258 is kind, length, 255 data bytes and one closing byte. The two bytes of buf beyond it
    // keep 0xEE unless the reader writes too far.
    return d.WaitFFFF(buf, 258);
  }
  std::string LastError() {
    char text[1024];
    d.GetLastError(text, sizeof text);
    return text;
  }

  ts::FakeClock clock;
  ts::ScopedClock use{&clock};
  tst::SessionKernel kernel;
  // Each read takes a millisecond, so a stream of noise outlasts RESP.
  struct Line : MemoryLine<PelvarDriver> {
    int Vread(void* out, int n) override {
      clock->Advance(1);
      return MemoryLine<PelvarDriver>::Vread(out, n);
    }
    ts::FakeClock* clock = nullptr;
  } d;
  _devdef* dev = nullptr;
  unsigned char buf[260];
};

TEST_F(IzodrFrames, PreambleKindLengthDataAndClosingBytes) {
  // The stray F and x are passed over, and a fourth F does no harm. Of the closing bytes y and z
  // only z is kept, behind the data. The literal is split because a to e would extend the \x05
  // escape.
  ASSERT_EQ(Read("FxFFFF\x01\x05" "abcdeyz"), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 8), "\x01\x05" "abcdez");
  EXPECT_EQ(buf[8], 0xEE);
  EXPECT_EQ(LastError(), "[1] Принято 5 инф.байт");
}

TEST_F(IzodrFrames, ShortLengthStartsTheSearchAgain) {
  for (char length : {'\0', '\1'}) {
    ASSERT_EQ(Read(std::string("FFF\x02") + length + "FFF\x03\x02" "ABcd"), 1) << int(length);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 5), "\x03\x02" "ABd");
  }
}

TEST_F(IzodrFrames, LargestFrameFillsTheBufferExactly) {
  std::string frame = "FFF\x02\xFF";
  for (int i = 0; i < 255; ++i) frame += static_cast<char>(i);
  // The length byte has to count as 255, not as -1. Data byte i lands at buf[2 + i], so the last
  // one, 254, is at 256.
  ASSERT_EQ(Read(frame + "\x01\x02"), 1);
  EXPECT_EQ(buf[256], 254);
  EXPECT_EQ(buf[257], 2);
  EXPECT_EQ(buf[258], 0xEE);  // nothing behind the 258 bytes
}

TEST_F(IzodrFrames, SilenceAndNoiseTimeOut) {
  EXPECT_EQ(Read("FFF\x02\x05" "ab"), -8);
  EXPECT_EQ(LastError(), "[-8] rcv error");
  EXPECT_EQ(Read(std::string(700, 'F')), -8);
  EXPECT_EQ(LastError(), "[-8] За время 500 mc принято 0 байт");
}

TEST_F(IzodrFrames, SmallBufferIsNeverPassed) {
  d.rx.assign({'F', 'F', 'F', 2, 20});
  // The 20 data bytes and both closing bytes are there, so the error comes from the size and not
  // from silence.
  for (int i = 0; i < 22; ++i) d.rx.push_back('x');
  EXPECT_EQ(d.WaitFFFF(buf, 10), -10);
}

}  // namespace
