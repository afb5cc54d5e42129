// The port and information exports as a driver binds them by name.
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "FreshProcess.h"

TEST(PortExports, BoundByNameFromTheLibrary) {
  if (!tk::InFreshProcess()) return;  // the library loads afresh with this test's settings
  const std::string prefix = "tst" + std::to_string(getpid()) + "_portexp_";
  setenv("TESMORA_SHM_PREFIX", prefix.c_str(), 1);
  const char* dir = std::getenv("TESMORA_BUILD_DIR");
  ASSERT_NE(dir, nullptr);
  void* lib = dlopen((std::string(dir) + "/lib/libTesmora.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  for (const char* name : {"AllocPort2", "AllocPort", "DeallocPort", "ActivityPort", "SeekModem", "PortTakenFromDead", "PortLeftUnsettled", "GetSPS", "ATModemStr"})
    EXPECT_NE(dlsym(lib, name), nullptr) << name;
  auto getSps = reinterpret_cast<int (*)(intptr_t, int, char*, int)>(dlsym(lib, "GetSPS"));
  ASSERT_NE(getSps, nullptr);
  char line[128] = "";
  EXPECT_GT(getSps(0, -10, line, sizeof line), 0);
  EXPECT_NE(std::strstr(line, " BUILD=9200"), nullptr) << line;
  // Left loaded: the load step keeps process-wide state to the end of the process.
  if (DIR* d = opendir("/dev/shm")) {
    while (dirent* e = readdir(d))
      if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) shm_unlink((std::string("/") + e->d_name).c_str());
    closedir(d);
  }
}
