// The cache exports as a host program binds them by name.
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

TEST(CashExports, BoundByNameFromTheLibrary) {
  if (!tk::InFreshProcess()) return;  // the library loads afresh with this test's settings
  const std::string prefix = "tst" + std::to_string(getpid()) + "_cashexp_";
  setenv("TESMORA_SHM_PREFIX", prefix.c_str(), 1);
  const char* dir = std::getenv("TESMORA_BUILD_DIR");
  ASSERT_NE(dir, nullptr);
  void* lib = dlopen((std::string(dir) + "/lib/libTesmora.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto get = reinterpret_cast<void* (*)(uint32_t, uint32_t, int)>(dlsym(lib, "CurCashGet"));
  auto str = reinterpret_cast<char* (*)(int)>(dlsym(lib, "StrCash"));
  ASSERT_TRUE(get && str);
  for (const char* internal : {"LetString", "CurCashPost", "CurCashPost2", "MyAddAtom", "FindByMemInd"})
    EXPECT_EQ(dlsym(lib, internal), nullptr) << internal;
  EXPECT_EQ(str(0), nullptr);  // no text, and nothing mapped for it
  // Left loaded: the load step keeps process-wide state to the end of the process.
  if (DIR* d = opendir("/dev/shm")) {
    while (dirent* e = readdir(d))
      if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) shm_unlink((std::string("/") + e->d_name).c_str());
    closedir(d);
  }
}
