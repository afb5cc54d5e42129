// The README's "PostgreSQL or MariaDB instead of SQLite" followed step by
// step against the test process's own PostgreSQL server: its shell blocks
// run as they stand, with the server's socket and port in place of
// localhost:5432, the build folder in place of build/ and a temporary folder
// as the home folder; then the simulator is set up, polled twice and its
// values listed, all on PostgreSQL.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "OdbcIni.h"
#include "PgServer.h"
#include "TestKit.h"

namespace {

const std::string kSource = TESMORA_SOURCE_DIR;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

void ReplaceAll(std::string* text, const std::string& from, const std::string& to) {
  for (size_t at = text->find(from); at != std::string::npos; at = text->find(from, at + to.size()))
    text->replace(at, from.size(), to);
}

// The shell blocks of a README section, in order, without their list indent.
std::vector<std::string> ShellBlocks(const std::string& readme, const std::string& title) {
  std::vector<std::string> blocks;
  const size_t start = readme.find("\n## " + title + "\n");
  if (start == std::string::npos) return blocks;
  const size_t end = readme.find("\n## ", start + 1);
  std::istringstream in(readme.substr(start, end - start));
  std::string line, block;
  bool inside = false;
  while (std::getline(in, line)) {
    const size_t indent = line.find_first_not_of(' ');
    const std::string text = indent == std::string::npos ? "" : line.substr(indent);
    if (!inside && text == "```sh") {
      inside = true;
      block.clear();
    } else if (inside && text == "```") {
      inside = false;
      blocks.push_back(block);
    } else if (inside) {
      block += (line.size() >= 3 && line.compare(0, 3, "   ") == 0 ? line.substr(3) : text) + "\n";
    }
  }
  return blocks;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

struct ShellRun {
  int code;
  std::string out;
};

ShellRun Shell(const std::string& script) {
  ShellRun r{};
  FILE* p = popen(("/bin/bash -euc '" + [&] {
                    std::string s = script;
                    ReplaceAll(&s, "'", "'\\''");
                    return s;
                  }() + "' 2>&1")
                      .c_str(),
                  "r");
  if (!p) return ShellRun{-1, ""};
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int status = pclose(p);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

int Listed(const std::string& text, const std::string& title) {
  const size_t at = text.find(title + " (");
  return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + title.size() + 2);
}

class ReadmeDatabases : public ::testing::Test {
 protected:
  void TearDown() override {
    if (host_) {
      kill(host_->pid(), SIGTERM);
      host_->Wait();
      host_.reset();
    }
    if (pg_) {
      if (HasFailure()) ADD_FAILURE() << pg_->Keep();
      for (const char* sql : {"DROP DATABASE IF EXISTS tesmoracnf WITH (FORCE)",
                              "DROP DATABASE IF EXISTS tesmoradata WITH (FORCE)", "DROP ROLE IF EXISTS tesmora"})
        pg_->Psql(sql);
    }
  }
  std::string home() const { return tmp_.path(); }

  tk::TempDir tmp_;
  tk::ShmScope scope_;
  // The home folder of the README's steps; the store and ODBC folders they
  // name lie in it. User data sources of the real home stay out.
  tk::EnvGuard homeGuard_{"HOME", tmp_.path().c_str()};
  tk::EnvGuard registry_{"TESMORA_REGISTRY", nullptr};
  tk::EnvGuard plugins_{"TESMORA_PLUGINS", nullptr};
  tk::EnvGuard odbcIni_{"ODBCINI", tmp_.file("odbc.user.ini").c_str()};
  tk::EnvGuard odbcSys_{"ODBCSYSINI", tmp_.file("tesmora-pg/odbc").c_str()};
  tk::PgServer* pg_ = nullptr;
  std::unique_ptr<tk::Program> host_;
};

TEST_F(ReadmeDatabases, PostgreSqlAsTheReadmeSays) {
  const std::string driver = tk::OdbcIni::DriverLibrary("psqlodbca.so");
  if (driver.empty()) {
    if (tk::InCi()) FAIL() << "the PostgreSQL ODBC driver is not installed";
    GTEST_SKIP() << "the PostgreSQL ODBC driver is not installed";
  }
  TK_REQUIRE_PG(pg);
  pg_ = pg;
  const std::vector<std::string> blocks =
      ShellBlocks(tk::ReadFile(kSource + "/README.md"), "PostgreSQL or MariaDB instead of SQLite");
  ASSERT_EQ(blocks.size(), 5u);

  // 1. The login and the databases, as the server's administrator.
  const std::string sudo = "sudo -u postgres psql -c \"";
  for (const std::string& line : Lines(blocks[0])) {
    ASSERT_EQ(line.compare(0, sudo.size(), sudo), 0) << line;
    ASSERT_EQ(line.back(), '"') << line;
    std::string out;
    ASSERT_TRUE(pg_->Psql(line.substr(sudo.size(), line.size() - sudo.size() - 1), &out)) << line << "\n" << out;
  }
  // 2. to 4.: the ODBC folder, the programs with their Tesmora.ini, the login.
  for (size_t k = 1; k <= 3; ++k) {
    std::string script = blocks[k];
    ReplaceAll(&script, "Servername=localhost", "Servername=" + pg_->socketDir());
    ReplaceAll(&script, "Port=5432", "Port=" + std::to_string(pg_->port()));
    ReplaceAll(&script, "/usr/lib/x86_64-linux-gnu/odbc/psqlodbca.so", driver);
    ReplaceAll(&script, " build/", " " + tk::BuildDir() + "/");
    const ShellRun r = Shell(script);
    ASSERT_EQ(r.code, 0) << script << r.out;
  }
  EXPECT_TRUE(Has(blocks[1], "export ODBCSYSINI=~/tesmora-pg/odbc\n"));  // the folder this test's programs get

  // 5. Setup, the server, two polls, the values.
  const std::string folder = home() + "/tesmora-pg/";
  const std::string data = folder + "data";
  std::string listed;
  for (std::string line : Lines(blocks[4])) {
    ReplaceAll(&line, "~/", home() + "/");
    if (line == folder + "TesmoraHost &") {
      const std::string log = data + "/Logs/Tesmora.log";
      auto starts = [&] {
        const std::string text = tk::ReadFile(log);
        int count = 0;
        for (size_t at = text.find("mainThread() START"); at != std::string::npos;
             at = text.find("mainThread() START", at + 1))
          ++count;
        return count;
      };
      const int before = starts();
      host_ = std::make_unique<tk::Program>(std::vector<std::string>{folder + "TesmoraHost"});
      ASSERT_TRUE(tk::WaitFor([&] { return starts() > before; }, 30000)) << tk::TailOf(tk::ReadFile(log));
      continue;
    }
    const ShellRun r = Shell(line);
    ASSERT_EQ(r.code, 0) << line << "\n" << r.out << tk::TailOf(tk::ReadFile(data + "/Logs/Tesmora.log"));
    if (Has(line, " setup ")) {
      EXPECT_TRUE(Has(r.out, "data path " + data + ": connection 1 'Simulator' with 3 simulated meters\n")) << r.out;
    } else if (Has(line, " poll 1")) {
      EXPECT_TRUE(Has(r.out, "polled 3 devices of connection 1\n")) << r.out;
    } else if (Has(line, " values")) {
      listed = r.out;
    }
  }
  ASSERT_TRUE(host_);
  EXPECT_GT(Listed(listed, "current values"), 3) << listed;
  EXPECT_GT(Listed(listed, "newest stored values"), 0) << listed;
  EXPECT_TRUE(Has(listed, "Simulated Elvin / ")) << listed;

  // The data are on the server, under the README's login, and no SQLite file
  // was made; the password is sealed in the store.
  EXPECT_NE(access((data + "/TESMORACNF").c_str(), F_OK), 0);
  EXPECT_NE(access((data + "/TESMORA").c_str(), F_OK), 0);
  for (const auto& [db, table] : {std::pair{"tesmoracnf", "tb_devices"}, std::pair{"tesmoradata", "trend4"}}) {
    std::string out;
    EXPECT_TRUE(pg_->Psql(std::string("SELECT tableowner FROM pg_tables WHERE tablename='") + table + "'", &out, db))
        << out;
    EXPECT_TRUE(Has(out, "\n tesmora\n")) << db << "\n" << out;
  }
  std::string names;
  EXPECT_TRUE(pg_->Psql("SELECT name FROM tb_devices ORDER BY devid", &names, "tesmoracnf")) << names;
  EXPECT_TRUE(Has(names, "Simulated Elvin")) << names;
  const std::string store = tk::ReadFile(home() + "/.config/tesmora/registry.ini");
  EXPECT_TRUE(Has(store, "[SOFTWARE\\Halvik GmbH\\Tesmora1]\n")) << store;
  EXPECT_FALSE(Has(store, "secret")) << store;

  // The server files every value on its stop; setup again keeps the
  // configuration.
  kill(host_->pid(), SIGTERM);
  EXPECT_EQ(host_->Wait(), 0);
  host_.reset();
  ShellRun r = Shell(folder + "tesmora values");
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_GT(Listed(r.out, "current values"), 3) << r.out;
  r = Shell(folder + "tesmora setup " + data);
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_TRUE(Has(r.out, "left unchanged\n")) << r.out;
}

}  // namespace
