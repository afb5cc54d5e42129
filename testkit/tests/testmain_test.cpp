// The main of the test programs: whatever HOME and the settings store of the
// environment name, a test program writes into neither.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "SettingsStore.h"
#include "TestKit.h"

namespace {

// Run by the test below in a program of its own: writes a value into the
// settings store the environment names.
TEST(TestMain, DISABLED_WritesTheDefaultStore) {
  ts::SettingsStore store(ts::SettingsStore::DefaultPath());
  ASSERT_EQ(store.SetValue("SOFTWARE\\Halvik GmbH\\Tesmora0", "Probe", ts::kRegSz, std::string("x", 2)), ts::kRegOk);
}

TEST(TestMain, AProgramLeavesHomeAndTheNamedInstallationAlone) {
  tk::TempDir home, installation, logs;
  char exe[4096];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  exe[n] = 0;
  const std::string store = "[SOFTWARE\\Halvik GmbH\\Tesmora0]\nDataPath=sz:" + installation.file("data") + "\n";
  ASSERT_TRUE(tk::WriteFile(installation.file("registry.ini"), store));
  int code = -1;
  {
    tk::EnvGuard h("HOME", home.path().c_str());
    tk::EnvGuard r("TESMORA_REGISTRY", installation.file("registry.ini").c_str());
    code = tk::RunLogged(
        {exe, "--gtest_also_run_disabled_tests", "--gtest_filter=TestMain.DISABLED_WritesTheDefaultStore"},
        logs.file("log"));
  }
  EXPECT_EQ(code, 0) << tk::ReadFile(logs.file("log"));
  EXPECT_TRUE(std::filesystem::is_empty(home.path()));
  EXPECT_EQ(tk::ReadFile(installation.file("registry.ini")), store);
  size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(installation.path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1u);  // the store alone
}

}  // namespace
