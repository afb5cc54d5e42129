// A host program that loads the library and then faults leaves a crash
// report in the data path's Logs folder.
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "FreshProcess.h"
#include "Installation.h"
#include "TempName.h"

// Forks a child that loads the library, logs one line and then faults on purpose, while the parent
// waits and reads the crash report left on disk. Parent and child share only the folder and the
// prefix, both fixed before the fork. The parent never loads the library itself, so it outlives
// the fault and can check and clean up.
TEST(CrashReportExports, LoadedLibraryReportsAFaultOfItsHost) {
  if (!tk::InFreshProcess()) return;  // the library loads afresh with this test's settings
  const char* build = std::getenv("TESMORA_BUILD_DIR");
  ASSERT_NE(build, nullptr);
  std::string tmplName = tk::TempName("tesmora_crash_export_XXXXXX");
  char* tmpl = tmplName.data();
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  // Built from the parent's pid before the fork, so the parent can later find the child's shared
  // objects by the same prefix.
  const std::string dir = tmpl, prefix = "tst" + std::to_string(getpid()) + "_tscrash_";
  ASSERT_EQ(mkdir((dir + "/Logs").c_str(), 0755), 0);
  std::ofstream(dir + "/registry.ini") << tk::InstallationStore(dir);

  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const struct rlimit noCore = {0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    setenv("TESMORA_REGISTRY", (dir + "/registry.ini").c_str(), 1);
    setenv("TESMORA_SHM_PREFIX", prefix.c_str(), 1);
    void* lib = dlopen((std::string(build) + "/lib/libTesmora.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    // _exit keeps the child from running the parent's exit handlers or going on with the tests.
    // Code 2 means the load failed, 3 that the fault did not end the process.
    if (!lib) _exit(2);
    auto thrLog = reinterpret_cast<void (*)(uint32_t, const char*)>(dlsym(lib, "ThrLog"));
    if (thrLog) thrLog(2, "host is about to fault");
    // Address 24 lies in the unmapped first page, hence SEGV_MAPERR in the report; volatile keeps
    // the compiler from dropping the store.
    volatile uintptr_t bad = 24;
    *reinterpret_cast<volatile int*>(bad) = 1;
    _exit(3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // Writing the report must not swallow the fault: the host still has to die of SIGSEGV, which is
  // 11, or 0000000B in the report.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << status;

  std::ifstream in(dir + "/Logs/kernel_export_tests_crash.log");
  std::stringstream text;
  text << in.rdbuf();
  const std::string r = text.str();
  // A missing report leaves the text empty, so this check fails too.
  EXPECT_EQ(r.rfind("//=========================  ", 0), 0u) << r;
  EXPECT_NE(r.find("Exception code: 0000000B SIGSEGV SEGV_MAPERR\n"), std::string::npos);
  EXPECT_NE(r.find("host is about to fault"), std::string::npos);
  EXPECT_NE(r.find("\nEND Call stack\n"), std::string::npos);

  // What the child left: its shared objects and the folder.
  if (DIR* shm = opendir("/dev/shm")) {
    while (dirent* e = readdir(shm))
      if (strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) shm_unlink((std::string("/") + e->d_name).c_str());
    closedir(shm);
  }
  EXPECT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
}
