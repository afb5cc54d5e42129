// The build compiles every literal in CP1251: a Cyrillic letter is one byte.
#include <gtest/gtest.h>

#include <cstring>

TEST(Charset, LiteralsAreCp1251) {
  const char* text = "Ошибка";
  ASSERT_EQ(std::strlen(text), 6u);
  EXPECT_EQ(static_cast<unsigned char>(text[0]), 0xCE);  // О
  EXPECT_EQ(static_cast<unsigned char>(text[5]), 0xE0);  // а
}
