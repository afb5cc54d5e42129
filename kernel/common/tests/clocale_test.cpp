// ScopedCLocale switches the thread to "C" and back.
#include "CLocale.h"

#include <gtest/gtest.h>

#include <cstdio>

TEST(CLocale, ThreadLocaleRestored) {
  locale_t utf8 = newlocale(LC_ALL_MASK, "C.UTF-8", static_cast<locale_t>(0));
  ASSERT_NE(utf8, static_cast<locale_t>(0));
  // uselocale returns the locale it replaces, kept for the end of the test; called with 0 it only
  // queries.
  locale_t before = uselocale(utf8);
  {
    ScopedCLocale c;
    EXPECT_EQ(uselocale(static_cast<locale_t>(0)), ScopedCLocale::CLocale());
    char buf[16];
    std::snprintf(buf, sizeof buf, "%.1f", 2.5);
    EXPECT_STREQ(buf, "2.5");
  }
  EXPECT_EQ(uselocale(static_cast<locale_t>(0)), utf8);
  // The thread must leave the locale before it is freed.
  uselocale(before);
  freelocale(utf8);
}
