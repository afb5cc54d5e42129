// The user and kernel-information exports as a host program binds them by name.
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "FreshProcess.h"
#include "Installation.h"
#include "TempName.h"

// Prepares a throwaway installation and a shared-memory prefix, loads the library against them,
// and checks the exposed and hidden names. It then calls two of the exports with no user logged
// in: one reports the current user, the other passes a line of kernel information to a callback.
// The environment must be set before dlopen, because the library's load step runs inside that
// call.
TEST(UserExports, BoundByNameFromTheLibrary) {
  if (!tk::InFreshProcess()) return;  // the library loads afresh with this test's settings
  std::string tmplName = tk::TempName("tsusrexp_XXXXXX");
  char* tmpl = tmplName.data();
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl, prefix = "tst" + std::to_string(getpid()) + "_usrexp_";
  std::ofstream(dir + "/registry.ini") << tk::InstallationStore(dir);
  setenv("TESMORA_REGISTRY", (dir + "/registry.ini").c_str(), 1);
  setenv("TESMORA_SHM_PREFIX", prefix.c_str(), 1);
  const char* build = std::getenv("TESMORA_BUILD_DIR");
  ASSERT_NE(build, nullptr);
  void* lib = dlopen((std::string(build) + "/lib/libTesmora.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  for (const char* name : {"GetRights", "AddUser", "CloseUser", "GetUserInfo", "AccEdit", "TesmoraEnum",
                           "TesmoraEnum2", "SelfTest", "MakeInitialPassword"})
    EXPECT_NE(dlsym(lib, name), nullptr) << name;
  for (const char* internal : {"GetPswList", "AddUser2DB", "GetCurUser", "LineQuality", "TBStringsUpdate",
                               "FindDimens", "SeekStringsBySName", "EventProc2", "TesmoraEnumProcess"})
    EXPECT_EQ(dlsym(lib, internal), nullptr) << internal;

  auto info = reinterpret_cast<int (*)(char*, int*)>(dlsym(lib, "GetUserInfo"));
  auto enum2 = reinterpret_cast<int (*)(int (*)(char*, uintptr_t, void*), int, uintptr_t, void*)>(
      dlsym(lib, "TesmoraEnum2"));
  ASSERT_TRUE(info && enum2);
  char buf[80];
  // 7 is a marker: with no user, the call answers 0 and writes "nouser" but must leave the rights
  // untouched.
  int rights = 7;
  EXPECT_EQ(info(buf, &rights), 0);
  EXPECT_STREQ(buf, "nouser");
  EXPECT_EQ(rights, 7);
  std::string line;
  // A lambda without captures converts to a plain function pointer, so the result travels through
  // the user pointer, here the address of line.
  EXPECT_EQ(enum2(
                [](char* l, uintptr_t, void* user) {
                  *static_cast<std::string*>(user) = l;
                  return 1;
                },
                2, 0, &line),
            1);
  // Position 0 means the line must begin with this text; whatever follows it is not checked.
  EXPECT_EQ(line.find("ISSERVICE=0 NPROC=1 MAXOBJ=2000 VERSHI=3 VERSLO=1 BUILD=9200"), 0u) << line;
  // A null callback is answered with 0 instead of being called.
  EXPECT_EQ(enum2(nullptr, 2, 0, nullptr), 0);

  // Left loaded: the load step keeps process-wide state to the end of the process.
  if (DIR* d = opendir("/dev/shm")) {
    // The prefix holds this process's pid, so objects of other runs are left alone. shm_unlink
    // removes only the name; mappings held by the still loaded library stay valid.
    while (dirent* e = readdir(d))
      if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) shm_unlink((std::string("/") + e->d_name).c_str());
    closedir(d);
  }
  std::filesystem::remove_all(dir);
}
