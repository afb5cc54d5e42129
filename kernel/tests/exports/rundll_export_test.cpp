// The driver-session exports as a host program binds them by name.
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "FreshProcess.h"

TEST(SessionExports, BoundByNameFromTheLibrary) {
  if (!tk::InFreshProcess()) return;  // the library loads afresh with this test's settings
  const std::string prefix = "tst" + std::to_string(getpid()) + "_dllexp_";
  setenv("TESMORA_SHM_PREFIX", prefix.c_str(), 1);
  const char* dir = std::getenv("TESMORA_BUILD_DIR");
  ASSERT_NE(dir, nullptr);
  void* lib = dlopen((std::string(dir) + "/lib/libTesmora.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  for (const char* name : {"DLL_Open", "DLL_Close", "DLL_Control", "DLL_CheckMsg", "DLL_GetError", "Send2MainThread"})
    EXPECT_NE(dlsym(lib, name), nullptr) << name;
  EXPECT_EQ(dlsym(lib, "OnResult"), nullptr);  // internal only
  auto open = reinterpret_cast<void* (*)(uint32_t, int*, const char*)>(dlsym(lib, "DLL_Open"));
  auto close = reinterpret_cast<int (*)(void*)>(dlsym(lib, "DLL_Close"));
  auto error = reinterpret_cast<const char* (*)(int)>(dlsym(lib, "DLL_GetError"));
  ASSERT_TRUE(open && close && error);
  EXPECT_STREQ(error(-5), "Bad dlldef");
  EXPECT_EQ(close(nullptr), -5);
  int err = 0;
  EXPECT_EQ(open(123456, &err, nullptr), nullptr);
  EXPECT_EQ(err, -6);
  // Left loaded: the load step keeps process-wide state to the end of the process.
  if (DIR* d = opendir("/dev/shm")) {
    while (dirent* e = readdir(d))
      if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) shm_unlink((std::string("/") + e->d_name).c_str());
    closedir(d);
  }
}
