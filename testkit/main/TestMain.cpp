// The main of every test program. The program runs in an installation of its
// own whatever the environment names: HOME, the settings store (whose data
// path, pattern, archive and web folders lie beside it) and the shared-name
// prefix are set to a fresh temporary folder before any test runs, the
// plug-in folder of an installation is forgotten, and the folder and the
// shared objects of the prefix are removed at the end. Fixtures that need an
// installation of their own still make one inside.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

[[noreturn]] void Fail(const char* what, const std::string& path) {
  std::fprintf(stderr, "test main: %s %s: %s\n", what, path.c_str(), std::strerror(errno));
  std::exit(2);
}

struct Installation {
  std::string folder;
  std::string prefix;
};

Installation Install() {
  // Plug-ins come from the build, and a set-up is never a repeated one.
  unsetenv("TESMORA_PLUGINS");
  unsetenv("TESMORA_SETUP_AGAIN");
  const char* tmp = std::getenv("TMPDIR");
  std::string folder = std::string(tmp && *tmp ? tmp : "/tmp") + "/tesmora-test-XXXXXX";
  if (!mkdtemp(folder.data())) Fail("can't make", folder);
  const std::string home = folder + "/home", data = folder + "/data", registry = folder + "/registry.ini";
  for (const std::string& dir : {home, data})
    if (mkdir(dir.c_str(), 0700) != 0) Fail("can't make", dir);
  {
    std::ofstream reg(registry);
    reg << "[SOFTWARE\\Halvik GmbH\\Tesmora0]\n"
        << "DataPath=sz:" << data << "\n"
        << "PattPath=sz:" << data << "/Patterns\n"
        << "ArcPath=sz:" << data << "/DataArc\n"
        << "WebRoot=sz:" << data << "/WebRoot\n";
    if (!reg.good()) Fail("can't write", registry);
  }
  chmod(registry.c_str(), 0600);
  const std::string prefix = "tsm" + std::to_string(getpid()) + "_";
  setenv("HOME", home.c_str(), 1);
  setenv("TESMORA_REGISTRY", registry.c_str(), 1);
  setenv("TESMORA_SHM_PREFIX", prefix.c_str(), 1);
  return {folder, prefix};
}

void Remove(const Installation& in) {
  std::error_code ec;
  std::filesystem::remove_all(in.folder, ec);
  for (const auto& e : std::filesystem::directory_iterator("/dev/shm", ec))
    if (e.path().filename().string().rfind(in.prefix, 0) == 0) std::filesystem::remove(e.path(), ec);
}

}  // namespace

int main(int argc, char** argv) {
  // A death test's child started anew runs in its parent's installation.
  bool deathChild = false;
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--gtest_internal_run_death_test", 31) == 0) deathChild = true;
  Installation in;
  if (!deathChild) in = Install();
  testing::InitGoogleTest(&argc, argv);
  const pid_t self = getpid();
  const int rc = RUN_ALL_TESTS();
  if (getpid() == self && !in.folder.empty()) Remove(in);
  return rc;
}
