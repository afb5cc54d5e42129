// The OE-22 encodings: the corrector's float, BCD dates without a year,
// listing times, the display alphabet, DOS listings and words of a line.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "Clock.h"
#include "Pelvar.h"
#include "TestKit.h"
#include "TzPin.h"
#include "oe22/OE22.h"
#include "times.h"

namespace {

// Checks the conversion routines on fixed inputs, with no port or meter. Two of them keep state
// that the tests follow: OE22BCDDate4 moves its reference to the date it found, and ParsOETime
// stores the clock offset in the device. The text routines are checked for cut output, zero bytes
// and the position they return. Word packs a test float: exponent from bit 25 up, sign in bit 24,
// mantissa in the low 24 bits.
constexpr oe22flt Word(unsigned e, bool negative, unsigned mantissa) {
  return e << 25 | (negative ? 1u << 24 : 0u) | mantissa;
}

// The value is mantissa / 2^24 * 2^(exponent - 63): 0xC00000 is 0.75, and with exponent 70 that is
// 0.75 * 128 = 96. A word with bit 23 clear still converts, here to 32, so a caller learns that it
// is invalid only from IsOE22flt.
TEST(OE22Encodings, Float) {
  const struct {
    oe22flt v;
    double value;
    int valid;
  } cases[] = {
      {Word(70, false, 0xC00000), 96.0, 1},
      {Word(70, true, 0xC00000), -96.0, 1},
      {Word(0, true, 0xFFFFFF), 0.0, 1},  // exponent 0: zero whatever the rest
      {Word(70, false, 0x400000), 32.0, 0},  // bit 23 clear: no valid value
      {Word(87, false, 0x800000), 8388608.0, 1},
      {Word(64, false, 0x800000), 1.0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v);
    EXPECT_DOUBLE_EQ(OE22flt(c.v), c.value);
    EXPECT_EQ(IsOE22flt(c.v), c.valid);
  }
  // The exponent starts at bit 25, so in the top byte it sits one bit up, above the sign.
  const unsigned char field[4] = {0x00, 0x00, 0xC0, 70 << 1};  // least significant byte first
  EXPECT_DOUBLE_EQ(OE22flt(Oe22At(field)), 96.0);
}

SYSTEMTIME At(int y, int mo, int d, int h, int mi) {
  SYSTEMTIME st;
  Date2SYSTEMTIME(y, mo, d, h, mi, 0, &st);
  return st;
}

// The bytes are month, day, hour and minute. The year is the latest one that puts the date no more
// than three hours after the reference: against 10:00, 13:00 stays in 2015 and 13:01 falls back to
// 2014. 29 February seen from March 2025 goes to 2024, the nearest earlier year that has it.
TEST(OE22Encodings, BcdDateTakesItsYearFromTheReference) {
  tk::TzPin tz("Europe/Berlin");
  const struct {
    const char* name;
    unsigned char bcd[4];
    SYSTEMTIME ref;
    SYSTEMTIME expect;  // the date found, also the reference afterwards
  } cases[] = {
      {"NewYearBack", {0x12, 0x31, 0x23, 0x00}, At(2015, 1, 2, 10, 0), At(2014, 12, 31, 23, 0)},
      {"SameDayEarlier", {0x01, 0x02, 0x09, 0x00}, At(2015, 1, 2, 10, 0), At(2015, 1, 2, 9, 0)},
      {"ThreeHoursAheadStays", {0x01, 0x02, 0x13, 0x00}, At(2015, 1, 2, 10, 0), At(2015, 1, 2, 13, 0)},
      {"MoreThanThreeHoursAhead", {0x01, 0x02, 0x13, 0x01}, At(2015, 1, 2, 10, 0), At(2014, 1, 2, 13, 1)},
      {"LeapDayOfTheYearBefore", {0x02, 0x29, 0x12, 0x00}, At(2025, 3, 1, 10, 0), At(2024, 2, 29, 12, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy, because the call overwrites the reference.
    SYSTEMTIME ref = c.ref;
    EXPECT_EQ(OE22BCDDate4(c.bcd, &ref), ConvToSec(&c.expect));
    EXPECT_EQ(ref.wYear, c.expect.wYear);
    EXPECT_EQ(ref.wMonth, c.expect.wMonth);
    EXPECT_EQ(ref.wDay, c.expect.wDay);
    EXPECT_EQ(ref.wHour, c.expect.wHour);
    EXPECT_EQ(ref.wMinute, c.expect.wMinute);
  }
  // A date that does not exist: 0, the reference kept.
  for (const unsigned char* bad : {(const unsigned char*)"\x13\x01\x00\x00", (const unsigned char*)"\x02\x30\x00\x00",
                                   (const unsigned char*)"\x01\x01\x24\x00", (const unsigned char*)"\xFF\xFF\xFF\xFF"}) {
    // The four inputs are month 13, 30 February, hour 24 and bytes that are not BCD digits.
    SYSTEMTIME ref = At(2015, 1, 2, 10, 0);
    EXPECT_EQ(OE22BCDDate4(bad, &ref), 0u);
    EXPECT_EQ(ref.wYear, 2015);
    EXPECT_EQ(ref.wDay, 2);
  }
  // Records running backwards over New Year, each dated from the one after it.
  SYSTEMTIME ref = At(2015, 1, 2, 10, 0);
  // The same ref is passed on through all three calls, so the step back to 2014 made by the second
  // record also holds for the third.
  const unsigned char a[4] = {0x01, 0x01, 0x05, 0x00}, b[4] = {0x12, 0x30, 0x08, 0x00}, e[4] = {0x11, 0x02, 0x07, 0x00};
  EXPECT_EQ(OE22BCDDate4(a, &ref), MakeSec(2015, 1, 1, 5, 0, 0));
  EXPECT_EQ(OE22BCDDate4(b, &ref), MakeSec(2014, 12, 30, 8, 0, 0));
  EXPECT_EQ(OE22BCDDate4(e, &ref), MakeSec(2014, 11, 2, 7, 0, 0));
}

TEST(OE22Encodings, ListingTimeSetsTheClockOffset) {
  tk::TzPin tz("Europe/Berlin");
  const uint32_t t = MakeSec(2014, 12, 31, 9, 5, 0);
  // The wall clock is 100 s behind the listing's time, so the stored offset is listing time minus
  // wall time, +100.
  ts::FakeClock clock(t - 100);
  ts::ScopedClock scoped(&clock);
  PelvarDriver d;
  PelvarPlc p(&d);
  uint32_t got = 0;
  EXPECT_EQ(ParsOETime(&p, "  09:05 31-12-14", &got), 1);
  EXPECT_EQ(got, t);
  EXPECT_EQ(p.clockOffset, 100);
  EXPECT_EQ(p.clockKnown, 1u);
  EXPECT_EQ(ParsOETime(&p, "  09:05 31-12-14", nullptr), 1);

  PelvarPlc q(&d);
  // The 7 shows that a failed parse leaves the output alone; the device's clock fields must stay
  // untouched too.
  got = 7;
  EXPECT_EQ(ParsOETime(&q, "09:05 31-12", &got), -4);  // four numbers
  EXPECT_EQ(ParsOETime(&q, "09:05 31-13-14", &got), -4);  // no such month
  EXPECT_EQ(got, 7u);
  EXPECT_EQ(q.clockKnown, 0u);
  EXPECT_EQ(q.clockOffset, 0);
}

TEST(OE22Encodings, DisplayAlphabet) {
  const unsigned char codes[] = {14, 1, 6, 28, 44, 255, 42, 43, 31, 41};
  char out[16];
  // The second argument is the room in the output including the terminator: 5 takes four codes,
  // and the return value is the number of letters without the terminator.
  EXPECT_EQ(FromKOI7(out, 5, codes), 4);
  EXPECT_STREQ(out, "MAEЮ");
  EXPECT_EQ(FromKOI7(out, 11, codes), 10);
  EXPECT_STREQ(out, "MAEЮ?? -0N");  // codes above 43 have no letter
  // With room for one byte only the terminator is written, and it must replace this x.
  out[0] = 'x';
  EXPECT_EQ(FromKOI7(out, 1, codes), 0);
  EXPECT_STREQ(out, "");
  const unsigned char all[44] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14,
                                 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29,
                                 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43};
  char text[45];
  FromKOI7(text, 45, all);
  EXPECT_STREQ(text, ".AБBГДEЖЗИIЙKЛMHOПPCTУФXЦЧШЩЮЯЬ0123456789N -");
  // The letters of Latin shape are Latin.
  for (int code : {1, 3, 6, 10, 12, 14, 15, 16, 18, 19, 20, 23, 41})
    EXPECT_LT(static_cast<unsigned char>(KOI7Tb[code]), 0x80) << code;
}

TEST(OE22Encodings, DosListings) {
  const struct {
    std::string dos;
    std::string win;
  } cases[] = {
      {"\x8F\xE0\xA8\xA2\xA5\xE2", "Привет"},
      {"\xC4\xC5\xB3", "-+|"},
      {"\x80\x9F\xA0\xAF\xB0\xB1\xB2\xE0\xEF", "АЯапрстря"},
      {"\xB4\xBF\xC0\xC1\xC2\xC3\xD9\xDA", "++++++++"},
      {"\xB5\xBE", "хю"},
      {"\xC6\xD8\xDB\xDF\xF0\xFF", "??????"},
      {"plain 1.5 kPa", "plain 1.5 kPa"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.win);
    // Dos2Win converts in place, so it needs a writable copy.
    std::string s = c.dos;
    Dos2Win(s.data());
    EXPECT_EQ(s, c.win);
  }
  // Given a length, the conversion goes on past a zero byte, so the letter behind it is changed as
  // well.
  std::string withZero("\x8F\0\xE0", 3);
  Dos2Win(withZero.data(), 3);
  EXPECT_EQ(withZero, std::string("П\0р", 3));
  Dos2Win(withZero.data(), 0);
}

TEST(OE22Encodings, ScanWordWalksTheWords) {
  const char line[] = "  12.5 kPa";
  char word[16];
  const char* next = ScanWord(line, word);
  EXPECT_STREQ(word, "12.5");
  // Two blanks and four characters: the result points just behind the word, at the blank that the
  // next call skips.
  EXPECT_EQ(next, line + 6);
  next = ScanWord(next, word);
  EXPECT_STREQ(word, "kPa");
  EXPECT_EQ(*next, 0);
  const char blanks[] = "   \t ";
  next = ScanWord(blanks, word);
  EXPECT_STREQ(word, "");
  EXPECT_EQ(next, blanks + 5);
  // A word longer than the room is cut; the walk goes on behind it.
  char small[4];
  // The room is taken from the array, with one place kept for the terminator, so three letters
  // fit. The result still points behind all seven letters, at offset 8, so the rest of the word is
  // not read as a new one.
  const char longWord[] = " abcdefg h";
  next = ScanWord(longWord, small);
  EXPECT_STREQ(small, "abc");
  EXPECT_EQ(next, longWord + 8);
}

TEST(OE22Encodings, CreatePathMakesEveryFolder) {
  tk::TempDir dir;
  // Mixed separators on purpose: CreatePath turns backslashes into slashes in the caller's buffer,
  // which must therefore be writable.
  std::string path = dir.path() + "\\a\\b/c";
  EXPECT_EQ(CreatePath(path.data()), 0);
  EXPECT_EQ(path, dir.path() + "/a/b/c");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(CreatePath(path.data()), 0);  // existing folders are fine
}

}  // namespace
