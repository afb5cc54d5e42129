// The key=value exports as a host program binds them by name.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "FreshProcess.h"

// Binds the three key functions by name and runs them in turn on one text buffer, so each expected
// string depends on the edits before it. Keys are matched without regard to case, and the edits
// rewrite the line in place.
TEST(StrKeyExports, BoundByNameFromTheLibrary) {
  if (!tk::InFreshProcess()) return;  // the library loads afresh with this test's settings
  const char* dir = std::getenv("TESMORA_BUILD_DIR");
  ASSERT_NE(dir, nullptr);
  std::string path = std::string(dir) + "/lib/libTesmora.so";
  void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto get = reinterpret_cast<int (*)(const char*, const char*, char*)>(dlsym(lib, "StrGetKey"));
  auto set = reinterpret_cast<void (*)(char*, const char*, const char*)>(dlsym(lib, "StrSetKey"));
  auto del = reinterpret_cast<int (*)(char*, const char*)>(dlsym(lib, "StrDelKey"));
  ASSERT_TRUE(get && set && del);
  EXPECT_EQ(dlsym(lib, "StrGetKeyN"), nullptr);  // internal only
  EXPECT_EQ(dlsym(lib, "Syntax"), nullptr);

  char text[128] = "port=COM1 speed=9600";
  set(text, "Speed", "19200");
  // The replaced pair moves to the end in the caller's spelling, while the untouched key is
  // upper-cased.
  EXPECT_STREQ(text, "PORT=COM1  Speed=19200 ");
  char out[32];
  EXPECT_EQ(get(text, "speed", out), 1);
  EXPECT_STREQ(out, "19200");
  // A word without "=" makes the lookup answer 0, even though "a" stands before it.
  EXPECT_EQ(get("a=1 broken", "a", out), 0);
  EXPECT_EQ(del(text, "port"), 1);
  // Deleting upper-cases the remaining key as well.
  EXPECT_STREQ(text, "SPEED=19200 ");
  EXPECT_EQ(del(text, nullptr), -1);
  dlclose(lib);
}
