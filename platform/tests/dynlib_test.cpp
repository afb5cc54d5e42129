/*
 * Loads the maths library, calls a function found in it and maps that function's address back to
 * its module. A missing symbol gives null, and a failed load leaves the path in the error text.
 */
#include "DynLib.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

TEST(DynLib, LoadsFindsAndNamesModules) {
  std::string error;
  auto libm = ts::DynLib::Open("libm.so.6", &error);
  ASSERT_TRUE(libm) << error;
  auto cosine = libm->Function<double (*)(double)>("cos");
  ASSERT_NE(cosine, nullptr);
  EXPECT_DOUBLE_EQ(cosine(0.0), 1.0);
  EXPECT_EQ(libm->Symbol("no_such_symbol"), nullptr);
  EXPECT_NE(ts::ModulePathOf(reinterpret_cast<void*>(cosine)).find("libm"), std::string::npos);
  EXPECT_NE(ts::ModuleBaseOf(reinterpret_cast<void*>(cosine)), nullptr);

  EXPECT_FALSE(ts::DynLib::Open("/no/such/lib.so", &error));
  EXPECT_NE(error.find("/no/such/lib.so"), std::string::npos);
  EXPECT_EQ(ts::ModulePathOf(nullptr), "");
}

}  // namespace
