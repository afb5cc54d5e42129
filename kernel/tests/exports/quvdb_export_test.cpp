// The block store stands behind SELECT= and NEAREST= as soon as the library
// is loaded, as a host program sees it.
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

TEST(QuvdbExports, KernelCommandsAnsweredFromTheStore) {
  if (!tk::InFreshProcess()) return;  // the library loads afresh with this test's settings
  const std::string prefix = "tst" + std::to_string(getpid()) + "_quvexp_";
  setenv("TESMORA_SHM_PREFIX", prefix.c_str(), 1);
  std::string tmplName = tk::TempName("tsquvexp_XXXXXX");
  char* tmpl = tmplName.data();
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  std::ofstream(dir + "/registry.ini") << tk::InstallationStore(dir + "/data", "SQLtype=sz:SQLITE\n");
  setenv("TESMORA_REGISTRY", (dir + "/registry.ini").c_str(), 1);
  const char* build = std::getenv("TESMORA_BUILD_DIR");
  ASSERT_NE(build, nullptr);
  void* lib = dlopen((std::string(build) + "/lib/libTesmora.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  using Open = void* (*)(const char*, int*);
  using Exec = int (*)(void*, const char*);
  using Fetch = int (*)(void*);
  using Close = int (*)(void*);
  using Error = short (*)(uintptr_t, int, char*);
  auto open = reinterpret_cast<Open>(dlsym(lib, "ODBC_Open"));
  auto exec = reinterpret_cast<Exec>(dlsym(lib, "ODBC_Execute"));
  auto fetch = reinterpret_cast<Fetch>(dlsym(lib, "ODBC_Fetch"));
  auto close = reinterpret_cast<Close>(dlsym(lib, "ODBC_Close"));
  auto error = reinterpret_cast<Error>(dlsym(lib, "ODBC_GetError"));
  ASSERT_TRUE(open && exec && fetch && close && error);
  EXPECT_EQ(dlsym(lib, "QuvInstallOdbc"), nullptr);  // internal only

  int err = -1;
  void* q = open("Tesmora", &err);
  ASSERT_NE(q, nullptr) << err;
  char text[256] = "";
  EXPECT_EQ(exec(q,
                 "CREATE TABLE Trend2(ObjId integer NOT NULL,DT integer NOT NULL,CNT integer,DT2MIN integer,"
                 "DT2MAX integer,Par NUMERIC,DATABLOCK BLOB,PRIMARY KEY(ObjId,DT))"),
            1);
  // Nothing configured and nothing stored: no rows, but no failure either.
  EXPECT_EQ(exec(q, "SELECT=5 FROM=1600000000 TO=1600086400"), 1);
  error(reinterpret_cast<uintptr_t>(q), sizeof text, text);
  EXPECT_EQ(fetch(q), 100) << text;
  EXPECT_EQ(exec(q, "NEAREST=5 FOR=1600000000"), 0);
  error(reinterpret_cast<uintptr_t>(q), sizeof text, text);
  EXPECT_STREQ(text, "T1=0 V1=0.000000 T2=0 V2=0.000000 T3=0 V3=0.000000");
  EXPECT_GE(close(q), 0);
  // The library stays loaded: what its load step set up is released at exit.

  // The settings and the prefix stay set: the library's exit steps must not
  // reach the shared objects of an installation.
  std::filesystem::remove_all(dir);
  if (DIR* d = opendir("/dev/shm")) {
    while (dirent* e = readdir(d))
      if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) shm_unlink((std::string("/") + e->d_name).c_str());
    closedir(d);
  }
}
