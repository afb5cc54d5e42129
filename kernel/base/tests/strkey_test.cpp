// Reading, setting and deleting keys of key=value texts; the exports as host
// programs bind them.
#include "base/StrKey.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Returns the text as StrSetKey left it, changed or not; the call's own result is ignored. The
// zero-filled 2,048 bytes give the longer text room to grow.
std::string Set(const std::string& text, const char* key, const char* value) {
  std::vector<char> buf(text.begin(), text.end());
  buf.resize(2048, 0);
  StrSetKey(buf.data(), key, value);
  return buf.data();
}

}  // namespace

// The result tells whether the text could be parsed, not whether the key was found: an absent key
// gives 1 with an empty output. Keys match in any case, Cyrillic letters included.
TEST(StrKeyGet, Cases) {
  struct Case {
    const char* text;
    const char* key;
    int result;
    const char* out;
  } cases[] = {
      {"a=1 name=old", "NAME", 1, "old"},
      {"a=1 name=old", "missing", 1, ""},
      {"a=1 b", "a", 0, ""},  // last word without '='
      {"x=1 A=", "a", 1, ""},
      {"ID=5 NAME=\"Насос 1\"", "имя", 1, ""},
      {"ID=5 ИМЯ=\"Насос 1\"", "имя", 1, "Насос 1"},
      {"", "a", 1, ""},
  };
  for (const auto& c : cases) {
    char out[64];
    // The junk shows that the output is cleared even when the call fails.
    std::strcpy(out, "junk");
    std::string before = c.text;
    EXPECT_EQ(StrGetKey(c.text, c.key, out), c.result) << c.text;
    EXPECT_STREQ(out, c.out) << c.text;
    EXPECT_EQ(before, c.text);  // the text is not changed
  }
  EXPECT_EQ(StrGetKey("a=1", "a", nullptr), 1);
  EXPECT_EQ(StrGetKey(nullptr, "a", nullptr), 0);

  // Three bytes hold "12" and its terminator. "123" needs four, so it is refused and the output
  // emptied, not cut.
  char small[3];
  EXPECT_EQ(StrGetKeyN("a=12 b=123", "a", small, sizeof small), 1);
  EXPECT_STREQ(small, "12");
  EXPECT_EQ(StrGetKeyN("a=12 b=123", "b", small, sizeof small), 0);  // does not fit
  EXPECT_STREQ(small, "");
}

// Setting a key rebuilds the whole text. Existing keys become upper case and separators become
// blanks, all earlier pairs of the key go, and the new pair is added at the end after an extra
// blank, with its key spelled as given. So setting b to 4 drops both B=2 and b=3.
TEST(StrKeySet, SpacingAndQuoting) {
  struct Case {
    const char* text;
    const char* key;
    const char* value;
    const char* result;
  } cases[] = {
      {"a=1 name=old", "name", "x", "A=1  name=x "},
      {"", "Key", "v", " Key=v "},
      {"a=1", "b", "two words", "A=1  b=\"two words\" "},
      {"a=1", "b", "Иван", "A=1  b=\"Иван\" "},
      {"a=1", "b", "", "A=1  b=\"\" "},
      {"a=1", "b", nullptr, "A=1  b=\"\" "},
      {"a=1 B=2 b=3 c=\"x y\"", "b", "4", "A=1 C=\"x y\"  b=4 "},
      {"a=1,b=2&c=3", "d", "4", "A=1 B=2 C=3  d=4 "},
      {"a=1,b=2&c=3 ; comment", "d", "4", "a=1,b=2&c=3 ; comment"},  // ';' is no comment here: unchanged
      {"a=\"\" e=Щ", "f", "1", "A=\"\" E=\"Щ\"  f=1 "},
      {"a=1 broken", "b", "2", "a=1 broken"},  // does not parse: unchanged
  };
  for (const auto& c : cases) EXPECT_EQ(Set(c.text, c.key, c.value), c.result) << c.text;
}

// Deleting also rebuilds the text, so the other keys turn to upper case. The result is 1 even if
// the key is absent; -1 means the text did not parse and was left alone.
TEST(StrKeyDel, RemovesEveryPairOfTheKey) {
  char text[64] = "a=1 B=2 b=3 c=4";
  EXPECT_EQ(StrDelKey(text, "b"), 1);
  EXPECT_STREQ(text, "A=1 C=4 ");
  EXPECT_EQ(StrDelKey(text, "none"), 1);
  EXPECT_STREQ(text, "A=1 C=4 ");
  char broken[] = "a=1 x";
  EXPECT_EQ(StrDelKey(broken, "a"), -1);
  EXPECT_STREQ(broken, "a=1 x");
}

TEST(StrKeyLimits, LongTextsAndManyPairs) {
  // 100 pairs are served, 101 refused.
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += "k" + std::to_string(i) + "=" + std::to_string(i) + " ";
  char out[16];
  EXPECT_EQ(StrGetKey(hundred.c_str(), "k99", out), 1);
  EXPECT_STREQ(out, "99");
  std::string more = hundred + "k100=100";
  // The whole text is refused, even though k1 stands near the front, well inside the first 100
  // pairs.
  EXPECT_EQ(StrGetKey(more.c_str(), "k1", out), 0);

  // Texts of up to 4,095 characters; pairs are never dropped to make room.
  std::string big = "a=" + std::string(3000, 'x') + " b=1";
  std::vector<char> buf(big.begin(), big.end());
  buf.resize(4096, 0);
  // Passing the real size lets the text pass the 1,024 bytes to which the export without a size is
  // held.
  EXPECT_EQ(StrSetKeyN(buf.data(), buf.size(), "c", "2"), 1);
  EXPECT_EQ(std::string(buf.data()), "A=" + std::string(3000, 'x') + " B=1  c=2 ");
  EXPECT_EQ(StrDelKey(buf.data(), "c"), 1);
  EXPECT_EQ(std::string(buf.data()), "A=" + std::string(3000, 'x') + " B=1 ");
  // The export knows only what its contract promises (the text itself, or
  // 1,024 bytes plus the new pair): a longer result leaves the text as it was.
  std::string before = buf.data();
  StrSetKey(buf.data(), "c", "2");
  EXPECT_EQ(std::string(buf.data()), before);
  // 2 + 4,094 makes 4,096 characters, one more than the limit.
  std::string tooLong = "a=" + std::string(4094, 'x');
  EXPECT_EQ(StrGetKey(tooLong.c_str(), "a", nullptr), 0);
  std::vector<char> longBuf(tooLong.begin(), tooLong.end());
  longBuf.resize(8192, 0);
  EXPECT_EQ(StrDelKey(longBuf.data(), "a"), -1);
  EXPECT_EQ(std::string(longBuf.data()), tooLong);

  // A rebuilt text that would not fit the buffer leaves it unchanged.
  char text[16] = "a=1 b=2";
  // The quoted value would make the text 24 characters long, too much for 16 bytes. With "3" it is
  // 13 characters and fits.
  EXPECT_EQ(StrSetKeyN(text, sizeof text, "c", "long value"), 0);
  EXPECT_STREQ(text, "a=1 b=2");
  EXPECT_EQ(StrSetKeyN(text, sizeof text, "c", "3"), 1);
  EXPECT_STREQ(text, "A=1 B=2  c=3 ");
  char tight[9] = "a=1 b=2";
  EXPECT_EQ(StrDelKeyN(tight, sizeof tight, "x"), 1);  // "A=1 B=2 " is 8 characters
  EXPECT_STREQ(tight, "A=1 B=2 ");
  // The old text fits its 8 bytes exactly, but rebuilding adds a closing blank and needs 9. Even
  // deleting an absent key can thus fail for lack of room.
  char tighter[8] = "a=1 b=2";
  EXPECT_EQ(StrDelKeyN(tighter, sizeof tighter, "x"), -1);
  EXPECT_STREQ(tighter, "a=1 b=2");
}

TEST(StrKeyPairs, CombineDelGetDel) {
  char line[] = "A=123456789 B=1";
  KeyPar kp[4];
  ASSERT_EQ(Syntax(line, kp, 4), 2);
  char out[32];
  // "A=123456789 " needs 13 bytes with its terminator, so it is skipped, and the shorter pair
  // after it is still written. Both together need 17, which is why 16 loses the second.
  EXPECT_STREQ(CombinePar(kp, out, 10), "B=1 ");  // the first pair does not fit
  EXPECT_STREQ(CombinePar(kp, out, 17), "A=123456789 B=1 ");
  EXPECT_STREQ(CombinePar(kp, out, 16), "A=123456789 ");

  char line2[] = "x=1 y=\"a b\" X=2 z=3";
  KeyPar kp2[6];
  ASSERT_EQ(Syntax(line2, kp2, 6), 4);
  EXPECT_EQ(GetParDel(kp2, "nothing"), nullptr);
  // Returns the first value and removes every pair of the key, here both x=1 and X=2.
  EXPECT_STREQ(GetParDel(kp2, "x"), "1");
  EXPECT_STREQ(CombinePar(kp2, out, sizeof out), "Y=\"a b\" Z=3 ");
  // The result is the number of pairs still in the list. An empty list begins with a null key.
  EXPECT_EQ(DelPar(kp2, "z"), 1);
  EXPECT_EQ(DelPar(kp2, "y"), 0);
  EXPECT_EQ(kp2[0].key, nullptr);

  struct Q {
    const char* value;
    int need;
  } quoting[] = {{"", 1},    {"abc", 0}, {"a b", 1}, {"a\tb", 1}, {"Я", 1},    {"a=b,c", 1},
                 {"a,b", 1}, {"a&b", 1}, {"a;b", 1}, {"\"a", 1}, {"\x7F", 0}};
  // Separators, blanks, tabs, a leading quote, non-ASCII letters and the empty value call for
  // quotes; byte 0x7F does not.
  for (const auto& q : quoting) EXPECT_EQ(IsNeedKavi4ki(q.value), q.need) << q.value;
}

// What CombinePar writes, Syntax reads back pair for pair; a value it cannot
// write so refuses the list.
TEST(StrKeyPairs, CombineParReadsBackThroughSyntax) {
  // Chosen to be misread if written bare: without quotes, the comma in "CURRENT,FALLPAR=1" would
  // start a pair of its own.
  const char* const values[] = {"", "a b", "CURRENT,FALLPAR=1", "a&b", "c.xml ;FROM=DAY1", ";x", "=", "x\"y",
                                "\"q\"", "Счётчик №1", "\xC0\x98\xFF", "IPT:u,p,1", "\t"};
  for (const char* v : values) {
    char k1[] = "TO", k2[] = "FALLPAR", one[] = "1";
    KeyPar kp[] = {{k1, const_cast<char*>(v)}, {k2, one}, {nullptr, nullptr}};
    char out[256];
    ASSERT_NE(CombinePar(kp, out, sizeof out), nullptr) << v;
    KeyPar back[4];
    // The second pair is there to show that the value before it neither swallowed nor split off
    // anything.
    ASSERT_EQ(Syntax(out, back, 4), 2) << v;
    EXPECT_STREQ(back[0].key, "TO");
    EXPECT_STREQ(back[0].value, v);
    EXPECT_STREQ(back[1].value, "1") << v;
  }
  char k[] = "A", bad[] = "x\"= y";
  KeyPar refused[] = {{k, bad}, {nullptr, nullptr}};
  char out[64] = "old";
  // A refused list gives a null result and clears the output, whereas StrSetKeyN below leaves its
  // text as it was.
  EXPECT_EQ(CombinePar(refused, out, sizeof out), nullptr);
  EXPECT_STREQ(out, "");
  char text[64] = "a=1";
  EXPECT_EQ(StrSetKeyN(text, sizeof text, "b", "x\"= y"), 0);
  EXPECT_STREQ(text, "a=1");
}
