#include "TimeAdjust.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

// The system adjuster reads the clock and refuses changes without the right.
TEST(TimeAdjust, SystemAdjusterReadsTheRate) {
  uint32_t adjustment = 0, increment = 0;
  bool normal = false;
  ASSERT_EQ(ts::GetTimeAdjuster().Get(&adjustment, &increment, &normal), 0);
  EXPECT_GT(increment, 0u);
  EXPECT_GT(adjustment, increment * 9 / 10 - 1);
  int privilege = ts::GetTimeAdjuster().CheckPrivilege();
  EXPECT_TRUE(privilege == 0 || privilege == EPERM);
}

}  // namespace
