// CP1251 case mapping and UTF-8 conversion.
#include "Cp1251.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// A u8 literal is made of char8_t, which std::string does not take, so the cast reads the same
// bytes as char. The copy ends at the first zero byte.
std::string U8(const char8_t* s) { return reinterpret_cast<const char*>(s); }

}  // namespace

TEST(Cp1251Case, LettersPairUp) {
  const char* lower = "abcxyzабвгдеёжзийклмнопрстуфхцчшщъыьэюяђѓљњќћџўјґєїіѕ";
  const char* upper = "ABCXYZАБВГДЕЁЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЫЬЭЮЯЂЃЉЊЌЋЏЎЈҐЄЇІЅ";
  // The loop pairs letters by byte index, which holds only if narrow literals are compiled to
  // CP1251, one byte per letter.
  ASSERT_EQ(std::strlen(lower), std::strlen(upper));
  for (size_t i = 0; lower[i]; ++i) {
    auto l = static_cast<unsigned char>(lower[i]), u = static_cast<unsigned char>(upper[i]);
    EXPECT_EQ(Cp1251Upper(l), u) << i;
    EXPECT_EQ(Cp1251Lower(u), l) << i;
    EXPECT_EQ(Cp1251Upper(u), u) << i;
    EXPECT_EQ(Cp1251Lower(l), l) << i;
  }
  // Everything else stays.
  for (int c : {0, int{'1'}, int{'@'}, int{'['}, int{'_'}, 0x85, 0x94, 0xA0, 0xA9, 0xB5, 0xB9})
    EXPECT_EQ(Cp1251Upper(static_cast<unsigned char>(c)), c);

  char text[] = "Ключ-key ё";
  EXPECT_STREQ(Cp1251StrUpper(text), "КЛЮЧ-KEY Ё");
  EXPECT_STREQ(Cp1251StrLower(text), "ключ-key ё");
  EXPECT_EQ(Cp1251StrUpper(nullptr), nullptr);

  EXPECT_EQ(Cp1251StrICmp("Имя", "иМЯ"), 0);
  // As raw bytes 'a' (0x61) is above 'B' (0x42); the order comes out right only after case
  // folding.
  EXPECT_LT(Cp1251StrICmp("a", "B"), 0);
  EXPECT_GT(Cp1251StrICmp("ab", "A"), 0);
  EXPECT_LT(Cp1251StrICmp("", "a"), 0);
}

TEST(Cp1251Convert, ToUtf8) {
  EXPECT_EQ(Cp1251ToUtf8("Счёт №5 €"), U8(u8"Счёт №5 €"));
  EXPECT_EQ(Cp1251ToUtf8(""), "");
  // The explicit length keeps the zero byte inside the text, so a conversion that stops at a
  // terminator would fail here.
  EXPECT_EQ(Cp1251ToUtf8(std::string("a\0b", 3)), std::string("a\0b", 3));
}

TEST(Cp1251Convert, FromUtf8) {
  EXPECT_EQ(Utf8ToCp1251(U8(u8"Привет, мир! «ё»")), "Привет, мир! «ё»");
  // Characters CP1251 lacks, and malformed input, become '?'.
  EXPECT_EQ(Utf8ToCp1251("a\xE4\xB8\xAD" "b\xF0\x9F\x98\x80" "c"), "a?b?c");  // 中, 😀
  EXPECT_EQ(Utf8ToCp1251("a\xFF" "b\xC3"), "a?b?");
  // A cut sequence gives one '?' per byte, while a complete character that CP1251 lacks gives a
  // single one.
  EXPECT_EQ(Utf8ToCp1251("\xE2\x82"), "??");  // cut sequence
  EXPECT_EQ(Utf8ToCp1251("\xC0\xAF"), "??");  // overlong
}

TEST(Cp1251Convert, EveryByteRoundTrips) {
  std::string all;
  // The range includes 0x98, which CP1251 leaves unassigned; it too must survive the round trip.
  for (int c = 1; c < 256; ++c) all += static_cast<char>(c);
  std::string utf8 = Cp1251ToUtf8(all);
  EXPECT_EQ(Utf8ToCp1251(utf8), all);
  // Long texts pass the converter's internal buffer.
  std::string big;
  for (int i = 0; i < 2000; ++i) big += all;
  EXPECT_EQ(Utf8ToCp1251(Cp1251ToUtf8(big)), big);
}

TEST(Cp1251Convert, ThreadsConvertAtOnce) {
  std::vector<std::thread> threads;
  // Each thread increments only its own element, so the counters need no lock; they are read after
  // the joins.
  std::vector<int> ok(8, 0);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t, &ok] {
      std::string text = "Поток " + std::to_string(t) + " ";
      for (int i = 0; i < 300; ++i)
        if (Utf8ToCp1251(Cp1251ToUtf8(text)) == text) ++ok[t];
    });
  for (auto& th : threads) th.join();
  for (int n : ok) EXPECT_EQ(n, 300);
}
