// What a test program leaves behind: killed in the middle of a PostgreSQL
// test (SIGKILL, as at CTest's limit), nothing of it runs ten seconds later
// and its folders and shared objects are gone; a failing PostgreSQL test
// leaves the server's logs alone, kept where its failure says.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "PgServer.h"
#include "TestKit.h"

namespace {

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// ---- run by the tests below in a program of their own

// The report file the outer test named: KEY=VALUE lines, "ready" last.
void Report(const std::map<std::string, std::string>& values) {
  const char* path = std::getenv("TESMORA_LEFTOVERS_REPORT");
  ASSERT_NE(path, nullptr);
  std::ofstream out(std::string(path) + ".tmp");
  for (const auto& [k, v] : values) out << k << "=" << v << "\n";
  out << "ready=1\n";
  out.close();
  ASSERT_EQ(rename((std::string(path) + ".tmp").c_str(), path), 0);
}

std::string Shm(const std::string& name) {
  const int fd = shm_open(("/" + name).c_str(), O_CREAT | O_RDWR, 0600);
  if (fd >= 0) close(fd);
  return fd >= 0 ? name : "";
}

// A PostgreSQL test in the middle of its work: the server, a program in a
// session of its own (as a started server program), a forked child, a
// temporary folder and a shared object; then it waits to be killed.
TEST(Leftovers, DISABLED_HoldsAServerAndWaits) {
  TK_REQUIRE_PG(pg);
  ASSERT_TRUE(pg->Psql("CREATE DATABASE busy"));
  tk::TempDir tmp;
  const pid_t program = tk::SpawnLogged({"sleep", "600"}, tmp.file("sleep.log"), true);
  tk::Child child([] {
    pause();
    return 0;
  });
  tk::ShmScope scope;
  const std::string shm = Shm(scope.prefix() + "probe");
  ASSERT_FALSE(shm.empty());
  std::istringstream pidFile(tk::ReadFile(pg->socketDir() + "/../data/postmaster.pid"));
  std::string postmaster;
  std::getline(pidFile, postmaster);
  Report({{"mark", std::getenv("TESMORA_TEST_RUN")},
          {"tmp", tmp.path()},
          {"shm", shm},
          {"postmaster", postmaster},
          {"program", std::to_string(program)},
          {"child", std::to_string(child.pid())}});
  pause();
}

// A PostgreSQL test that fails.
TEST(Leftovers, DISABLED_FailsWithItsServer) {
  TK_REQUIRE_PG(pg);
  ASSERT_TRUE(pg->Psql("CREATE DATABASE failed"));
  tk::ShmScope scope;
  ASSERT_FALSE(Shm(scope.prefix() + "probe").empty());
  std::istringstream pidFile(tk::ReadFile(pg->socketDir() + "/../data/postmaster.pid"));
  std::string postmaster;
  std::getline(pidFile, postmaster);
  Report({{"mark", std::getenv("TESMORA_TEST_RUN")}, {"postmaster", postmaster}});
  ADD_FAILURE() << pg->Keep();
}

// ---- the outer tests

std::map<std::string, std::string> ReadReport(const std::string& path) {
  std::map<std::string, std::string> values;
  std::istringstream in(tk::ReadFile(path));
  for (std::string line; std::getline(in, line);)
    if (const size_t eq = line.find('='); eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  return values;
}

// Processes whose environment names the program's folder as its own.
std::vector<pid_t> MarkedBy(const std::string& folder) {
  std::vector<pid_t> found;
  const std::string mark = "TESMORA_TEST_RUN=" + folder;
  DIR* proc = opendir("/proc");
  while (dirent* e = proc ? readdir(proc) : nullptr) {
    const pid_t pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream in("/proc/" + std::string(e->d_name) + "/environ", std::ios::binary);
    for (std::string var; std::getline(in, var, '\0');)
      if (var == mark) found.push_back(pid);
  }
  if (proc) closedir(proc);
  return found;
}

bool Runs(const std::string& pid) { return !pid.empty() && std::atoi(pid.c_str()) > 0 && kill(std::atoi(pid.c_str()), 0) == 0; }

bool Exists(const std::string& path) { return !path.empty() && access(path.c_str(), F_OK) == 0; }

std::string Self() {
  char exe[4096];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  return n > 0 ? std::string(exe, static_cast<size_t>(n)) : "";
}

// What is left of the inner program: "" when nothing.
std::string LeftOf(const std::map<std::string, std::string>& r) {
  std::string left;
  const std::string mark = r.at("mark");
  for (pid_t pid : MarkedBy(mark)) left += " process " + std::to_string(pid);
  for (const char* key : {"postmaster", "program", "child"})
    if (r.count(key) && Runs(r.at(key))) left += std::string(" ") + key + " " + r.at(key);
  if (Exists(mark)) left += " folder " + mark;
  if (r.count("tmp") && Exists(r.at("tmp"))) left += " folder " + r.at("tmp");
  if (r.count("shm") && Exists("/dev/shm/" + r.at("shm"))) left += " shared object " + r.at("shm");
  return left;
}

TEST(Leftovers, AProgramKilledInAPostgreSqlTestLeavesNothingRunning) {
  TK_REQUIRE_PG(pg);
  tk::TempDir tmp;
  const std::string report = tmp.file("report");
  pid_t inner;
  {
    tk::EnvGuard r("TESMORA_LEFTOVERS_REPORT", report.c_str());
    inner = tk::SpawnLogged(
        {Self(), "--gtest_also_run_disabled_tests", "--gtest_filter=Leftovers.DISABLED_HoldsAServerAndWaits"},
        tmp.file("log"));
  }
  ASSERT_GT(inner, 0);
  const bool ready = tk::WaitFor([&] { return Exists(report) || waitpid(inner, nullptr, WNOHANG) == inner; }, 120000);
  std::map<std::string, std::string> r = ReadReport(report);
  if (!ready || !r.count("ready")) {
    kill(inner, SIGKILL);
    waitpid(inner, nullptr, 0);
    FAIL() << "the inner test did not get ready:\n" << tk::ReadFile(tmp.file("log"));
  }
  ASSERT_TRUE(Runs(r["postmaster"])) << r["postmaster"];
  ASSERT_TRUE(Runs(r["program"]));
  ASSERT_FALSE(MarkedBy(r["mark"]).empty());
  kill(inner, SIGKILL);
  waitpid(inner, nullptr, 0);
  // The watcher stops the database server the program left: on a busy
  // machine that takes seconds, so the wait allows a minute (it ends as soon
  // as nothing is left).
  std::string left;
  EXPECT_TRUE(tk::WaitFor([&] { return (left = LeftOf(r)).empty(); }, 60000)) << "left:" << left;
  // Nothing is left to a later test either.
  for (const char* key : {"program", "child"})
    if (Runs(r[key])) kill(std::atoi(r[key].c_str()), SIGKILL);
}

TEST(Leftovers, AFailingPostgreSqlTestLeavesOnlyItsLogs) {
  TK_REQUIRE_PG(pg);
  tk::TempDir tmp;
  const std::string report = tmp.file("report");
  int code;
  {
    tk::EnvGuard r("TESMORA_LEFTOVERS_REPORT", report.c_str());
    code = tk::RunLogged(
        {Self(), "--gtest_also_run_disabled_tests", "--gtest_filter=Leftovers.DISABLED_FailsWithItsServer"},
        tmp.file("log"));
  }
  const std::string log = tk::ReadFile(tmp.file("log"));
  EXPECT_EQ(code, 1) << log;
  std::map<std::string, std::string> r = ReadReport(report);
  ASSERT_TRUE(r.count("ready")) << log;
  // The failure says where the logs are.
  const size_t at = log.find("logs kept in ");
  ASSERT_NE(at, std::string::npos) << log;
  const std::string kept = log.substr(at + 13, log.find(';', at) - at - 13);
  EXPECT_TRUE(Exists(kept + "/server.log")) << kept;
  EXPECT_TRUE(Has(tk::ReadFile(kept + "/server.log"), "ready to accept connections")) << kept;
  size_t files = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(kept)) {
    EXPECT_TRUE(e.is_regular_file()) << e.path();
    EXPECT_EQ(e.path().extension(), ".log") << e.path();
    ++files;
  }
  EXPECT_LE(files, 4u);
  std::string left;
  EXPECT_TRUE(tk::WaitFor([&] { return (left = LeftOf(r)).empty(); }, 60000)) << "left:" << left;
  std::error_code ec;
  std::filesystem::remove_all(kept, ec);
}

}  // namespace
