// "PostgreSQL or MariaDB instead of SQLite" (docs/databases.md) followed step by
// step against the test process's own PostgreSQL and MariaDB servers: the
// shell blocks run as they stand, with the server's socket (and port) in
// place of the system server's, the build folder in place of build/ and a
// temporary folder as the home folder; then the simulator is set up, polled
// twice and its values listed, all on the server.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "MariaServer.h"
#include "OdbcIni.h"
#include "PgServer.h"
#include "Process.h"
#include "TestKit.h"
#include "tests/CliRun.h"

namespace {

const std::string kSource = TESMORA_SOURCE_DIR;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

void ReplaceAll(std::string* text, const std::string& from, const std::string& to) {
  for (size_t at = text->find(from); at != std::string::npos; at = text->find(from, at + to.size()))
    text->replace(at, from.size(), to);
}

// The shell blocks under a heading of docs/databases.md (up to the next heading), in
// order, each line as it stands in the file: a user copies a block with its
// list indent, and bash reads it so.
std::vector<std::string> ShellBlocks(const std::string& readme, const std::string& heading) {
  std::vector<std::string> blocks;
  const size_t start = readme.find("\n" + heading + "\n");
  if (start == std::string::npos) return blocks;
  const size_t end = readme.find("\n#", start + 1);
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
      block += line + "\n";
    }
  }
  return blocks;
}

// The lines of a block that hold a command, without the indent they have
// in the file (which bash passes over).
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (const size_t at = line.find_first_not_of(' '); at != std::string::npos) out.push_back(line.substr(at));
  return out;
}

Outcome Shell(std::string script) {
  ReplaceAll(&script, "'", "'\\''");
  return RunCommand("/bin/bash -euc '" + script + "'");
}

int Listed(const std::string& text, const std::string& title) {
  const size_t at = text.find(title + " (");
  return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + title.size() + 2);
}

// One route of docs/databases.md: its heading, the service whose start is the
// first line of the first block, the administrator's command that starts
// each further line of it (the SQL between its quotes goes to the test's
// server) and the same for root without sudo (the second block), the
// client program and the options that point it at the test's server, the
// texts that name the system's server or driver in the other blocks with
// the test's own, and the installation's folder under the home folder and
// instance.
struct Route {
  std::string heading;
  std::string service;
  std::string admin;
  std::string rootAdmin;
  std::string client;
  std::vector<std::string> clientOptions;
  std::vector<std::pair<std::string, std::string>> clientEnv;
  std::function<bool(const std::string& sql, std::string* out)> sql;
  std::vector<std::pair<std::string, std::string>> replace;
  std::string folder;
  std::string instance;
};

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
    if (maria_) {
      if (HasFailure()) ADD_FAILURE() << maria_->Keep();
      for (const char* sql : {"DROP DATABASE IF EXISTS tesmoracnf", "DROP DATABASE IF EXISTS tesmoradata",
                              "DROP USER IF EXISTS 'tesmora'@'localhost'"})
        maria_->Sql(sql);
    }
  }
  std::string home() const { return tmp_.path(); }

  // The first two blocks: the server's start (not run: the system's server
  // is the developer's), and the login and the databases, as the server's
  // administrator with sudo and as root without it.
  void Administer(const Route& route, const std::string& withSudo, const std::string& asRoot) {
    std::vector<std::string> lines = Lines(withSudo);
    ASSERT_FALSE(lines.empty());
    // The distribution's service command and the service's start script.
    ASSERT_EQ(lines[0], "sudo service " + route.service + " start");
    EXPECT_EQ(access(("/etc/init.d/" + route.service).c_str(), X_OK), 0) << "no start script of " << route.service;
    EXPECT_EQ(Shell("command -v service").code, 0) << "no service command";
    // Root's block says what the sudo block says.
    std::vector<std::string> expected = {"service " + route.service + " start"};
    for (size_t k = 1; k < lines.size(); ++k) {
      ASSERT_EQ(lines[k].compare(0, route.admin.size(), route.admin), 0) << lines[k];
      expected.push_back(route.rootAdmin + lines[k].substr(route.admin.size()));
    }
    EXPECT_EQ(Lines(asRoot), expected);
    if (geteuid() == 0) {
      // As root the block runs as written but its first line, with the
      // client bound to the test's server by a wrapper first on the path.
      const std::string bin = tmp_.file("client-bin"), wrapper = bin + "/" + route.client;
      ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
      chmod(tmp_.path().c_str(), 0711);  // the server's account passes through
      const Outcome real = Shell("command -v " + route.client);
      ASSERT_EQ(real.code, 0) << "no " << route.client;
      std::string script = "#!/bin/sh\nexec '" + real.out.substr(0, real.out.find('\n')) + "'";
      for (const std::string& o : route.clientOptions) script += " '" + o + "'";
      ASSERT_TRUE(tk::WriteFile(wrapper, script + " \"$@\"\n"));
      ASSERT_EQ(chmod(wrapper.c_str(), 0755), 0);
      const std::string path = bin + ":" + std::getenv("PATH");
      tk::EnvGuard pathGuard("PATH", path.c_str());
      // Should a command find the client by another path, the client's own
      // variables still name the test's server, never the system's.
      std::vector<std::unique_ptr<tk::EnvGuard>> clientEnv;
      for (const auto& [name, value] : route.clientEnv)
        clientEnv.push_back(std::make_unique<tk::EnvGuard>(name.c_str(), value.c_str()));
      const std::vector<std::string> rootLines = Lines(asRoot);
      for (size_t k = 1; k < rootLines.size(); ++k) {
        const Outcome r = Shell(rootLines[k]);
        ASSERT_EQ(r.code, 0) << rootLines[k] << "\n" << r.out;
      }
      return;
    }
    for (size_t k = 1; k < lines.size(); ++k) {
      const std::string& line = lines[k];
      ASSERT_EQ(line.back(), '"') << line;
      std::string out;
      ASSERT_TRUE(route.sql(line.substr(route.admin.size(), line.size() - route.admin.size() - 1), &out))
          << line << "\n" << out;
    }
  }

  // Runs the route's blocks; the data path in *data.
  void Follow(const Route& route, std::string* data) {
    const std::vector<std::string> blocks = ShellBlocks(tk::ReadFile(kSource + "/docs/databases.md"), route.heading);
    ASSERT_EQ(blocks.size(), 6u) << route.heading;
    const std::string folder = home() + "/" + route.folder + "/";
    odbc_ = std::make_unique<tk::EnvGuard>("ODBCSYSINI", (folder + "odbc").c_str());

    // 1. The server, the login and the databases.
    Administer(route, blocks[0], blocks[1]);
    if (HasFatalFailure()) return;
    // 2. to 4.: the ODBC folder, the programs with their Tesmora.ini, the
    // login.
    for (size_t k = 2; k <= 4; ++k) {
      std::string script = blocks[k];
      for (const auto& [from, to] : route.replace) ReplaceAll(&script, from, to);
      ReplaceAll(&script, " build/", " " + tk::BuildDir() + "/");
      const Outcome r = Shell(script);
      ASSERT_EQ(r.code, 0) << script << r.out;
      // A here-document that never met its end word took the rest of the block.
      EXPECT_FALSE(Has(r.out, "here-document")) << script << r.out;
    }
    // The ODBC files hold what the block gives them, and nothing after it.
    for (const char* file : {"odbcinst.ini", "odbc.ini"}) {
      const std::string text = tk::ReadFile(folder + "odbc/" + file);
      EXPECT_TRUE(Has(text, "Driver=")) << file << "\n" << text;
      for (const char* stray : {"INI", "cat >", "export ", "   "}) EXPECT_FALSE(Has(text, stray)) << file << "\n" << text;
    }
    // The folder the programs get here.
    EXPECT_TRUE(Has(blocks[2], "export ODBCSYSINI=~/" + route.folder + "/odbc\n")) << blocks[2];

    // 5. Setup, the server, two polls, the values, the server's stop.
    *data = folder + "data";
    const std::string log = *data + "/Logs/Tesmora.log";
    std::string listed;
    bool stopped = false;
    for (std::string line : Lines(blocks[5])) {
      ReplaceAll(&line, "~/", home() + "/");
      if (line == folder + "TesmoraHost &") {
        // The next line runs as soon as the program runs, as in a shell: the
        // commands wait for the server's start themselves.
        const std::string program = std::filesystem::canonical(folder + "TesmoraHost").string();
        host_ = std::make_unique<tk::Program>(std::vector<std::string>{program});
        const pid_t pid = host_->pid();
        ASSERT_TRUE(tk::WaitFor([&] { return ts::ProcessExePath(pid) == program; }, 30000));
        continue;
      }
      if (line == "kill $!; wait $!") {
        // The server files every value on its stop.
        ASSERT_TRUE(host_);
        kill(host_->pid(), SIGTERM);
        EXPECT_EQ(host_->Wait(), 0);
        host_.reset();
        stopped = true;
        continue;
      }
      const Outcome r = Shell(line);
      ASSERT_EQ(r.code, 0) << line << "\n" << r.out << tk::TailOf(tk::ReadFile(log));
      if (Has(line, " setup ")) {
        EXPECT_TRUE(Has(r.out, "data path " + *data + ": connection 1 'Simulator' with 3 simulated meters\n"))
            << r.out;
      } else if (Has(line, " poll 1")) {
        EXPECT_TRUE(Has(r.out, "polled 3 devices of connection 1\n")) << r.out;
      } else if (Has(line, " values")) {
        listed = r.out;
      }
    }
    EXPECT_TRUE(stopped) << "the block does not stop the server it started";
    EXPECT_GT(Listed(listed, "current values"), 3) << listed;
    EXPECT_GT(Listed(listed, "newest stored values"), 0) << listed;
    EXPECT_TRUE(Has(listed, "Simulated Elvin / ")) << listed;

    // No SQLite file was made; the password is sealed in the store.
    EXPECT_NE(access((*data + "/TESMORACNF").c_str(), F_OK), 0);
    EXPECT_NE(access((*data + "/TESMORA").c_str(), F_OK), 0);
    const std::string store = tk::ReadFile(home() + "/.config/tesmora/registry.ini");
    EXPECT_TRUE(Has(store, "[SOFTWARE\\Halvik GmbH\\" + route.instance + "]\n")) << store;
    EXPECT_FALSE(Has(store, "secret")) << store;

    // The values the server filed on its stop; setup again keeps the
    // configuration.
    Outcome r = Shell(folder + "tesmora values");
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_GT(Listed(r.out, "current values"), 3) << r.out;
    EXPECT_TRUE(Has(r.out, "Simulated Elvin / ")) << r.out;
    r = Shell(folder + "tesmora setup " + *data);
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_TRUE(Has(r.out, "left unchanged\n")) << r.out;
  }

  // A driver library of the system's, or why the test cannot run.
  bool Driver(const char* file, std::string* path) {
    *path = tk::OdbcIni::DriverLibrary(file);
    if (!path->empty()) return true;
    if (tk::InCi()) ADD_FAILURE() << "ODBC driver " << file << " not installed";
    return false;
  }

  tk::TempDir tmp_;
  tk::ShmScope scope_;
  // The home folder of docs/databases.md's steps; the store and ODBC folders they
  // name lie in it. User data sources of the real home stay out.
  tk::EnvGuard homeGuard_{"HOME", tmp_.path().c_str()};
  tk::EnvGuard registry_{"TESMORA_REGISTRY", nullptr};
  tk::EnvGuard plugins_{"TESMORA_PLUGINS", nullptr};
  tk::EnvGuard odbcIni_{"ODBCINI", tmp_.file("odbc.user.ini").c_str()};
  std::unique_ptr<tk::EnvGuard> odbc_;
  tk::PgServer* pg_ = nullptr;
  tk::MariaServer* maria_ = nullptr;
  std::unique_ptr<tk::Program> host_;
};

TEST_F(ReadmeDatabases, PostgreSqlAsTheReadmeSays) {
  std::string driver;
  if (!Driver("psqlodbca.so", &driver)) GTEST_SKIP() << "the PostgreSQL ODBC driver is not installed";
  TK_REQUIRE_PG(pg);
  pg_ = pg;
  const Route route{"### PostgreSQL",
                    "postgresql",
                    "sudo -u postgres psql -c \"",
                    "runuser -u postgres -- psql -c \"",
                    "psql",
                    {"-h", pg_->socketDir(), "-p", std::to_string(pg_->port())},
                    {{"PGHOST", pg_->socketDir()}, {"PGPORT", std::to_string(pg_->port())}},
                    [&](const std::string& sql, std::string* out) { return pg_->Psql(sql, out); },
                    {{"Servername=localhost", "Servername=" + pg_->socketDir()},
                     {"Port=5432", "Port=" + std::to_string(pg_->port())},
                     {"/usr/lib/x86_64-linux-gnu/odbc/psqlodbca.so", driver}},
                    "tesmora-pg",
                    "Tesmora1"};
  std::string data;
  Follow(route, &data);
  if (HasFatalFailure()) return;
  // The tables are docs/databases.md's login's.
  for (const auto& [db, table] : {std::pair{"tesmoracnf", "tb_devices"}, std::pair{"tesmoradata", "trend4"}}) {
    std::string out;
    EXPECT_TRUE(pg_->Psql(std::string("SELECT tableowner FROM pg_tables WHERE tablename='") + table + "'", &out, db))
        << out;
    EXPECT_TRUE(Has(out, "\n tesmora\n")) << db << "\n" << out;
  }
  std::string names;
  EXPECT_TRUE(pg_->Psql("SELECT name FROM tb_devices ORDER BY devid", &names, "tesmoracnf")) << names;
  EXPECT_TRUE(Has(names, "Simulated Elvin")) << names;
}

// The server checks docs/databases.md's password: a login it refused would stop
// the setup.
TEST_F(ReadmeDatabases, MariaDbAsTheReadmeSays) {
  std::string driver;
  if (!Driver("libmaodbc.so", &driver)) GTEST_SKIP() << "the MariaDB ODBC driver is not installed";
  TK_REQUIRE_MARIA(server);
  maria_ = server;
  const Route route{"### MariaDB",
                    "mariadb",
                    "sudo mariadb -e \"",
                    "mariadb -e \"",
                    "mariadb",
                    {"--no-defaults", "-S", maria_->socket(), "-u", maria_->user()},
                    {{"MYSQL_UNIX_PORT", maria_->socket()}},
                    [&](const std::string& sql, std::string* out) { return maria_->Sql(sql, out); },
                    {{"SOCKET=/run/mysqld/mysqld.sock", "SOCKET=" + maria_->socket()},
                     {"/usr/lib/x86_64-linux-gnu/odbc/libmaodbc.so", driver}},
                    "tesmora-maria",
                    "Tesmora2"};
  std::string data;
  Follow(route, &data);
  if (HasFatalFailure()) return;
  // The tables are on the server (their names as the server keeps them).
  for (const auto& [db, table] : {std::pair{"tesmoracnf", "tb_devices"}, std::pair{"tesmoradata", "trend4"}}) {
    std::string out;
    EXPECT_TRUE(maria_->Sql(std::string("SELECT LOWER(table_name) FROM information_schema.tables WHERE table_schema='") +
                                db + "'",
                            &out))
        << out;
    EXPECT_TRUE(Has("\n" + out, std::string("\n") + table + "\n")) << db << "\n" << out;
  }
}

}  // namespace
