// Where a test finds the build's programs: TESMORA_BUILD_DIR, else the
// current folder when it is the build folder; anything else stops the test
// at once, naming what is missing.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

#include "TestKit.h"

namespace {

// The current folder changed for a scope.
class InFolder {
 public:
  explicit InFolder(const std::string& dir) : old_(std::filesystem::current_path()) { EXPECT_EQ(chdir(dir.c_str()), 0); }
  ~InFolder() { EXPECT_EQ(chdir(old_.c_str()), 0); }
  InFolder(const InFolder&) = delete;
  InFolder& operator=(const InFolder&) = delete;

 private:
  std::string old_;
};

std::string Thrown(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

TEST(BuildDir, OutsideTheBuildFolderTheTestStopsNamingTheVariable) {
  tk::TempDir dir;
  tk::EnvGuard unset("TESMORA_BUILD_DIR", nullptr);
  InFolder in(dir.path());
  EXPECT_NE(Thrown([] { tk::BuildDir(); }).find("TESMORA_BUILD_DIR"), std::string::npos);
  EXPECT_NE(Thrown([] { tk::BuildFile("bin/TesmoraHost"); }).find("TESMORA_BUILD_DIR"), std::string::npos);
  // The build folder itself serves without the variable.
  ASSERT_TRUE(tk::WriteFile(dir.file("CMakeCache.txt"), ""));
  EXPECT_EQ(tk::BuildDir(), ".");
}

TEST(BuildDir, AMissingProgramIsNamed) {
  tk::TempDir dir;
  tk::EnvGuard set("TESMORA_BUILD_DIR", dir.path().c_str());
  EXPECT_EQ(tk::BuildDir(), dir.path());
  EXPECT_NE(Thrown([] { tk::BuildFile("bin/TesmoraHost"); }).find(dir.path() + "/bin/TesmoraHost"),
            std::string::npos);
  ASSERT_TRUE(tk::WriteFile(dir.file("TesmoraHost"), ""));
  EXPECT_EQ(tk::BuildFile("TesmoraHost"), dir.file("TesmoraHost"));
}

}  // namespace
