// The shared objects of an installation in /dev/shm go with the clean end of
// its last process, the server program's stop included; its data stay. The
// test process itself never touches the installation's names (it would
// count as one of its processes): it starts the programs and looks.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "CliInstallation.h"
#include "TestKit.h"
#include "tests/CliRun.h"

namespace {

class SharedNames : public CliInstallation {
 protected:
  bool Listed(const std::string& name) const {
    const auto names = scope_.Objects();
    return std::find(names.begin(), names.end(), name) != names.end();
  }
  int StoredValues() {
    const Outcome values = Tesmora("values");
    EXPECT_EQ(values.code, 0) << values.out;
    const std::string title = "newest stored values (";
    const size_t at = values.out.find(title);
    return at == std::string::npos ? -1 : std::atoi(values.out.c_str() + at + title.size());
  }
};

TEST_F(SharedNames, AStoppedServerLeavesNothingInDevShmAndTheDataStay) {
  ASSERT_EQ(Tesmora("setup " + data()).code, 0);
  EXPECT_EQ(scope_.Objects(), std::vector<std::string>{});
  StartServerAtOnce();
  const Outcome poll = Tesmora("poll 1");
  ASSERT_EQ(poll.code, 0) << poll.out;
  const int stored = StoredValues();
  EXPECT_GT(stored, 0);
  for (const char* name : {"TesmoraDLL_Shared0", "GlobalAtom_0", "MMPool_MMF0_TesmoraDLL_Depends",
                           "TesmoraHostMutex0.lock", "TesmoraDLL_Users"})
    EXPECT_TRUE(Listed(name)) << name;
  StopServer();
  EXPECT_EQ(scope_.Objects(), std::vector<std::string>{});
  // The post ring's file is data: it stays in the data path.
  EXPECT_TRUE(std::filesystem::exists(data() + "/" + scope_.prefix() + "MMPool_MMF0_TesmoraDLL_CashQue"));

  StartServerAtOnce();
  EXPECT_EQ(StoredValues(), stored);
  StopServer();
  EXPECT_EQ(scope_.Objects(), std::vector<std::string>{});
}

TEST_F(SharedNames, NothingGoesWhileAnotherProcessOfTheInstallationRuns) {
  ASSERT_EQ(Tesmora("setup " + data()).code, 0);
  StartServerAtOnce();
  tk::Program watch({tk::BuildFile("bin/tesmora"), "watch"});
  std::string line;
  ASSERT_TRUE(watch.ReadLine(&line));
  EXPECT_EQ(line, "watching (^C ends)");
  ASSERT_EQ(Tesmora("values").code, 0);  // the server is up
  StopServer();
  // What the server held alone (its lock, its own record) went with it.
  EXPECT_FALSE(Listed("TesmoraHostMutex0.lock"));
  for (const char* name : {"TesmoraDLL_Shared0", "GlobalAtom_0", "MMPool_MMF0_TesmoraDLL_Depends",
                           "MMPool_MMF0_TesmoraDLL_CashQue.lk", "TesmoraDLL_Users"})
    EXPECT_TRUE(Listed(name)) << name;
  // The watch saw the server's stop through them.
  bool shown = false;
  while (!shown && watch.ReadLine(&line, 15000))
    shown = line.rfind("title: ", 0) == 0 && line.find("shutdown..") != std::string::npos;
  EXPECT_TRUE(shown) << line;
  EXPECT_TRUE(Listed("TesmoraDLL_Shared0"));
  kill(watch.pid(), SIGINT);
  EXPECT_EQ(watch.Wait(), 0);
  EXPECT_EQ(scope_.Objects(), std::vector<std::string>{});
}

}  // namespace
