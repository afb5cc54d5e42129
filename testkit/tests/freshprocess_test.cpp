// A test run again in a process of its own that hangs there is killed
// within the bound, and fails.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "FreshProcess.h"

namespace {

TEST(FreshProcess, AProcessThatHangsIsKilledWithinTheBound) {
  bool fresh = false;
  EXPECT_NONFATAL_FAILURE(fresh = tk::InFreshProcess(300), "did not end within 300 ms in its own process: killed");
  if (fresh) pause();  // hangs there
}

}  // namespace
