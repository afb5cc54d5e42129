// The key exports as a host program binds them by name.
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

TEST(NewIdExports, BoundByNameFromTheLibrary) {
  if (!tk::InFreshProcess()) return;  // the library loads afresh with this test's settings
  // Shared objects of this test's own, removed at the end.
  const std::string prefix = "tst" + std::to_string(getpid()) + "_tsnid_";
  setenv("TESMORA_SHM_PREFIX", prefix.c_str(), 1);
  const char* dir = std::getenv("TESMORA_BUILD_DIR");
  ASSERT_NE(dir, nullptr);
  void* lib = dlopen((std::string(dir) + "/lib/libTesmora.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto locker = reinterpret_cast<int (*)(uint32_t, uint32_t, int)>(dlsym(lib, "ODBC_DBLocker"));
  auto newId = reinterpret_cast<int (*)(void*, const char*, const char*)>(dlsym(lib, "ODBC_NewId"));
  ASSERT_TRUE(locker && newId);
  EXPECT_EQ(dlsym(lib, "IsSqlIdent"), nullptr);  // internal only

  EXPECT_EQ(locker(0, 0, 1), 1);
  EXPECT_EQ(locker(0, 0, 1), 1);  // the same thread enters again
  EXPECT_EQ(locker(0, 0, 0), 1);
  EXPECT_EQ(locker(0, 0, 0), 1);
  EXPECT_EQ(locker(0, 0, 0), 0);
  EXPECT_EQ(newId(nullptr, "TB_Objects", "ObjId"), 0);
  dlclose(lib);

  if (DIR* d = opendir("/dev/shm")) {
    while (dirent* e = readdir(d))
      if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) shm_unlink(("/" + std::string(e->d_name)).c_str());
    closedir(d);
  }
  // The prefix stays set: the library's exit steps must not reach the
  // shared objects of an installation.
}
