// The command-line host on an installation of its own: setup of a fresh data
// path, polls through the server program, the value lists, and one clear
// line with a non-zero code for every failure.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/inotify.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <ctime>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CliInstallation.h"
#include "SharedSection.h"
#include "Process.h"
#include "NamedLock.h"
#include "TestKit.h"
#include "tests/CliRun.h"

namespace {

class CommandLineHost : public CliInstallation {};

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
// The number in "title (n):" of a list.
int Listed(const std::string& text, const std::string& title) {
  const size_t at = text.find(title + " (");
  return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + title.size() + 2);
}

TEST_F(CommandLineHost, SetsUpPollsAndListsTheSimulatedMeters) {
  const mode_t mask = umask(022);  // the usual one
  for (int round = 0; round < 2; ++round) {  // a second setup changes nothing and says so
    const Outcome r = Tesmora("setup " + data());
    ASSERT_EQ(r.code, 0) << r.out;
    // Kernel processes find the server program in the data path.
    char target[PATH_MAX] = "";
    ASSERT_GT(readlink((data() + "/TesmoraHost").c_str(), target, sizeof target - 1), 0);
    char want[PATH_MAX] = "";
    ASSERT_NE(realpath(tk::BuildFile("bin/TesmoraHost").c_str(), want), nullptr);
    EXPECT_STREQ(target, want);
    const std::string done = "data path " + data() + ": connection 1 'Simulator' with 3 simulated meters\n";
    if (round == 1) {
      // The initial password is shown once.
      EXPECT_EQ(r.out, "data path " + data() +
                           ": its configuration already holds ports, connections or devices; left unchanged\n");
      continue;
    }
    const std::string head = "initial password of user Supervisor: ";
    ASSERT_EQ(r.out.compare(0, head.size(), head), 0) << r.out;
    const std::string password = r.out.substr(head.size(), 10);
    EXPECT_EQ(r.out, head + password + " (shown once; change it after the first login)\n" + done);
    EXPECT_NE(password, "supervisor");
    EXPECT_EQ(tk::ReadFile(tmp_.file("registry.ini")).find(password), std::string::npos);  // kept sealed
  }
  // What setup made is closed to other accounts.
  auto mode = [](const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 01;
  };
  for (const char* folder : {"", "/Logs", "/Settings", "/Xml", "/Reports"})
    EXPECT_EQ(mode(data() + folder), 0750u) << folder;
  for (const char* file : {"/TESMORA", "/TESMORACNF", "/Logs/Tesmora.log"}) EXPECT_EQ(mode(data() + file), 0640u) << file;
  StartServer();
  // The first session makes the parameters, the second reads them.
  for (int round = 0; round < 2; ++round) {
    const Outcome r = Tesmora("poll 1");
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_TRUE(Has(r.out, "polled 3 devices of connection 1\n")) << r.out;
  }
  // An on-demand poll through the XML interface: one session for both meters
  // of the connection, their values in the answer.
  {
    const std::string request = tmp_.file("request.xml"), answer = tmp_.file("answer.xml");
    FILE* f = std::fopen(request.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("<?xml version=\"1.0\"?><tesmoraxml><query from=\"HOUR1\" to=\"CURRENT\" seslim=\"60\" "
               "fallpar=\"1\"><select><device serialnumb=\"SIM_ELV0001\"/><device serialnumb=\"SIM_KPC0003\"/>"
               "</select></query></tesmoraxml>",
               f);
    std::fclose(f);
    const Outcome r = Tesmora("xml ACTION=5 INPUT=" + request + " OUTPUT=" + answer);
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_TRUE(Has(r.out, "result=1")) << r.out;
    const std::string doc = tk::ReadFile(answer);
    size_t connects = 0;
    for (size_t at = doc.find("<inf>"); at != std::string::npos; at = doc.find("<inf>", at + 1))
      if (doc.compare(doc.find("  ", at) + 2, 8, "\xD0\x92\xD1\x8B\xD0\xB4\xD0\xB0") == 0) ++connects;
    EXPECT_EQ(connects, 1u) << doc;  // "Выдана команда на соединение" once
    for (const char* meter : {"serialnumb=\"SIM_ELV0001\"", "serialnumb=\"SIM_KPC0003\""}) {
      const size_t at = doc.find(meter);
      ASSERT_NE(at, std::string::npos) << meter;
      EXPECT_NE(doc.find("<p t=", at), std::string::npos) << meter;
    }
  }
  // While the server runs, the current values are those of the shared cache
  // (the Current table is written once a minute).
  Outcome running = Tesmora("values");
  EXPECT_EQ(running.code, 0) << running.out;
  EXPECT_GT(Listed(running.out, "current values"), 3) << running.out;
  EXPECT_GT(Listed(running.out, "newest stored values"), 0) << running.out;
  StopServer();
  // The server wrote every current value on its stop.
  const Outcome stopped = Tesmora("values");
  EXPECT_EQ(stopped.code, 0) << stopped.out;
  EXPECT_GT(Listed(stopped.out, "current values"), 3) << stopped.out;
  for (const char* meter : {"Simulated Elvin / ", "Simulated EMH / ", "Simulated KPC / "})
    EXPECT_TRUE(Has(stopped.out, meter)) << meter;
  EXPECT_TRUE(Has(stopped.out, "newest stored values: shown while the server runs")) << stopped.out;
  // Nothing the server, the sessions and the jobs made is open to other accounts.
  size_t seen = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(data())) {
    if (e.is_symlink()) continue;  // the link to the server program: links have no modes of their own
    const auto perms = static_cast<unsigned>(e.symlink_status().permissions());
    EXPECT_EQ(perms & 07, 0u) << e.path() << " " << std::oct << perms;
    ++seen;
  }
  EXPECT_GT(seen, 8u);
  umask(mask);
}

TEST_F(CommandLineHost, TheDefaultReportOfAFreshInstallationShowsItsMeters) {
  ASSERT_EQ(Tesmora("setup " + data()).code, 0);
  StartServer();
  for (int round = 0; round < 2; ++round) ASSERT_EQ(Tesmora("poll 1").code, 0);
  const std::string settings = tmp_.file("reports.xml");
  FILE* f = std::fopen(settings.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fputs("<?xml version=\"1.0\" encoding=\"UTF-8\"?><tesmoraxml><profile/></tesmoraxml>", f);
  std::fclose(f);
  ASSERT_EQ(mkdir(tmp_.file("out").c_str(), 0700), 0);
  const Outcome r = Tesmora("xml ACTION=15 INPUT=" + settings + " OUTPUT=" + tmp_.file("out/report.xml"));
  EXPECT_TRUE(Has(r.out, "result=1")) << r.out;
  // The template made from the configuration holds every meter, the
  // simulator's load-profile channels under its own.
  const std::string doc = tk::ReadFile(settings);
  for (const char* point : {"code=\"1\" name=\"Simulated Elvin\"", "code=\"2\" name=\"Simulated EMH\"",
                            "code=\"3\" name=\"Simulated KPC\""})
    EXPECT_TRUE(Has(doc, std::string("<measuringpoint ") + point)) << doc;
  const size_t elvin = doc.find("name=\"Simulated Elvin\"");
  EXPECT_LT(doc.find("<measuringchannel ", elvin), doc.find("<measuringpoint ", elvin + 1)) << doc;
  std::string message;
  for (const auto& e : std::filesystem::directory_iterator(tmp_.file("out")))
    if (e.path().filename().string().rfind("80020_", 0) == 0) message = tk::ReadFile(e.path().string());
  EXPECT_TRUE(Has(message, "<measuringpoint name=\"Simulated Elvin\" code=\"1\">")) << message;
  // No measuring point for the calculation device.
  EXPECT_FALSE(Has(doc, "name=\"Calculated values\"")) << doc;
}

// The hourly text report (the default code) of today: setup gave the
// simulated Elvin the hourly means of its load-profile channels, so the
// template made from the configuration has a line for each, and the means
// of the hour the meters were polled in are in it.
TEST_F(CommandLineHost, TheDefaultHourlyReportOfAFreshInstallationShowsItsMeters) {
  ASSERT_EQ(Tesmora("setup " + data()).code, 0);
  StartServer();
  for (int round = 0; round < 2; ++round) ASSERT_EQ(Tesmora("poll 1").code, 0);
  const std::string settings = tmp_.file("reports.xml"), report = tmp_.file("hourly.txt");
  Outcome r;
  std::string text;
  // The report with a template made anew; true when every channel's line
  // has a filled hour.
  auto run = [&] {
    if (!tk::WriteFile(settings, "<?xml version=\"1.0\" encoding=\"UTF-8\"?><tesmoraxml><profile/></tesmoraxml>"))
      return false;
    r = Tesmora("xml ACTION=9 DATE=DAY0 INPUT=" + settings + " OUTPUT=" + report);
    text = tk::ReadFile(report);
    for (int n = 1; n <= 4; ++n) {
      const std::string name = "(SIM_ELV0001_K" + std::to_string(n) + "):";
      const size_t at = text.find("\r\n" + name);
      if (at == std::string::npos) return false;
      const size_t slots = text.find(':', at + 2 + name.size()) + 1, end = text.find("\r\n", at + 2);
      if (text.find_first_of("0123456789", slots) >= end) return false;
    }
    return true;
  };
  EXPECT_TRUE(tk::WaitFor(run, 20000)) << r.out << text;
  EXPECT_TRUE(Has(r.out, "result=1")) << r.out;
  EXPECT_FALSE(Has(text, "ERROR")) << text;
  auto lines = [&] {
    size_t count = 0;
    for (size_t at = text.find("\r\n("); at != std::string::npos; at = text.find("\r\n(", at + 1)) ++count;
    return count;
  };
  EXPECT_EQ(lines(), 4u) << text;
  // A second setup adds no second set.
  ASSERT_EQ(Tesmora("setup " + data()).code, 0);
  EXPECT_TRUE(run()) << r.out << text;
  EXPECT_EQ(lines(), 4u) << text;
}

// Setup on an installation whose configuration was loaded keeps every row
// of it: the loaded meters stay under their own names, no simulator joins.
TEST_F(CommandLineHost, SetupKeepsALoadedConfiguration) {
  ASSERT_EQ(Tesmora("setup " + data()).code, 0);
  StartServer();
  Outcome r = Tesmora("xml ACTION=2 INPUT=" + std::string(TESMORA_SOURCE_DIR) + "/docs/examples/meters.xml");
  ASSERT_TRUE(Has(r.out, "result=0")) << r.out;
  StopServer();
  const std::string kept =
      "data path " + data() + ": its configuration already holds ports, connections or devices; left unchanged\n";
  for (int round = 0; round < 2; ++round) {
    r = Tesmora("setup " + data());
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(r.out, kept);
  }
  struct Kind {
    const char* kind;
    std::vector<std::string> loaded;
  } kinds[] = {
      {"devices", {"] Feeder 1\n", "] Feeder 2\n", "] Boiler house\n"}},
      {"connections", {"] Readout meters\n", "] DLMS meters\n", "] Heat meters\n"}},
      {"modems", {"] Optical head\n", "] Meter network\n", "] M-Bus line\n"}},
  };
  for (const Kind& k : kinds) {
    r = Tesmora(std::string("select ") + k.kind);
    EXPECT_EQ(r.code, 0) << r.out;
    for (const std::string& name : k.loaded) EXPECT_TRUE(Has(r.out, name)) << k.kind << "\n" << r.out;
    EXPECT_FALSE(Has(r.out, "Simulat")) << k.kind << "\n" << r.out;
  }
}

TEST_F(CommandLineHost, FailuresGiveOneLineAndANonZeroCode) {
  struct Case {
    std::string args;
    int code;
    std::string line;
  };
  const Case usage[] = {
      {"", 2, "usage: tesmora xml KEY=VALUE ... | setup DATAPATH | poll CONNID | values | watch | regedit PATH [VALUE] | select KIND ... | folders USER SUBJECT ...\n"},
      {"frobnicate", 2, "usage: tesmora xml KEY=VALUE ... | setup DATAPATH | poll CONNID | values | watch | regedit PATH [VALUE] | select KIND ... | folders USER SUBJECT ...\n"},
      {"setup", 2, "usage: tesmora setup DATAPATH\n"},
      {"poll", 2, "usage: tesmora poll CONNID\n"},
      {"poll 1x", 2, "usage: tesmora poll CONNID\n"},
      {"poll 0", 2, "usage: tesmora poll CONNID\n"},
      {"values 1", 2, "usage: tesmora values\n"},
      {"watch now", 2, "usage: tesmora watch\n"},
      {"regedit", 2, "usage: tesmora regedit PATH [VALUE]\n"},
  };
  for (const Case& c : usage) {
    const Outcome r = Tesmora(c.args);
    EXPECT_EQ(r.code, c.code) << c.args;
    EXPECT_EQ(r.out, c.line) << c.args;
  }
  ASSERT_EQ(Tesmora("setup " + data()).code, 0);
  const Outcome noServer = Tesmora("poll 1");
  EXPECT_EQ(noServer.code, 1);
  EXPECT_EQ(noServer.out, "tesmora poll: no server runs for this installation (start TesmoraHost)\n");

  StartServer();
  const Case running[] = {
      {"poll 9", 1, "tesmora poll: no connection 9\n"},
      {"setup " + tmp_.file("other"), 1, "tesmora setup: the server of this installation runs; stop it first\n"},
  };
  for (const Case& c : running) {
    const Outcome r = Tesmora(c.args);
    EXPECT_EQ(r.code, c.code) << c.args;
    EXPECT_EQ(r.out, c.line) << c.args;
  }
  StopServer();

  // A configuration database that cannot be opened.
  ASSERT_EQ(std::rename((data() + "/TESMORACNF").c_str(), (data() + "/moved").c_str()), 0);
  ASSERT_EQ(mkdir((data() + "/TESMORACNF").c_str(), 0755), 0);
  const Outcome bad = Tesmora("values");
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.out.rfind("tesmora values: can't open the database TesmoraCNF: ", 0), 0u) << bad.out;
  EXPECT_EQ(std::count(bad.out.begin(), bad.out.end(), '\n'), 1) << bad.out;
}

TEST_F(CommandLineHost, WithoutAnInstallationCommandsMakeNothingAndAskForSetup) {
  const std::string store = tmp_.file("registry.ini");
  const char* const commands[][2] = {{"values", "values"},         {"poll 1", "poll"},
                                     {"xml ACTION=0", "xml"},      {"regedit Logs", "regedit"},
                                     {"select devices", "select"}, {"folders 1 0", "folders"}};
  for (const auto& c : commands) {
    const Outcome r = Tesmora(c[0]);
    EXPECT_EQ(r.code, 1) << c[0];
    EXPECT_EQ(r.out, std::string("tesmora ") + c[1] + ": no installation (no settings store " + store +
                         "); run `tesmora setup DATAPATH` first\n");
  }
  // A wrong command line is told as such.
  EXPECT_EQ(Tesmora("values now").out, "usage: tesmora values\n");
  // No store, no machine key, no data folders.
  EXPECT_TRUE(std::filesystem::is_empty(tmp_.path()));
}

// The programs copied into a folder of their own: that folder is then
// their program folder, in which nothing may be made.
std::string ProgramsIn(const std::string& folder) {
  std::filesystem::create_directories(folder);
  for (const char* name : {"tesmora", "TesmoraHost"})
    std::filesystem::copy_file(tk::BuildFile(std::string("bin/") + name), folder + "/" + name);
  return folder;
}

std::vector<std::string> Entries(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder, ec))
    names.push_back(e.path().string().substr(folder.size()));
  std::sort(names.begin(), names.end());
  return names;
}

const std::vector<std::string> kPrograms = {"/TesmoraHost", "/tesmora"};

// Setup on a fresh store, and the commands after it, make nothing in the
// program folder: no data folders, databases, log or crash log.
TEST_F(CommandLineHost, SetupAndCommandsMakeNothingInTheProgramFolder) {
  const std::string prog = ProgramsIn(tmp_.file("prog"));
  const Outcome r = RunCommand(prog + "/tesmora setup " + data());
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_TRUE(std::filesystem::is_regular_file(data() + "/TESMORACNF"));
  for (const char* args : {"values", "select devices", "poll 1"}) RunCommand(prog + "/tesmora " + args);
  EXPECT_EQ(Entries(prog), kPrograms);
  // The settings file's absence is logged where the installation's log is.
  EXPECT_TRUE(Has(tk::ReadFile(data() + "/Logs/Tesmora.log"), "/Tesmora.ini - ")) << data();
  // A program that did not crash leaves no crash log.
  EXPECT_EQ(Entries(data() + "/Logs"), std::vector<std::string>{"/Tesmora.log"});
}

// A setup that fails names its reason in one line and changes nothing: the
// store still names the data path it named, and the installation works on.
TEST_F(CommandLineHost, AFailedSetupChangesNothing) {
  ASSERT_EQ(Tesmora("setup " + data()).code, 0);
  const std::string store = tk::ReadFile(tmp_.file("registry.ini"));
  const Outcome values = Tesmora("values");
  ASSERT_EQ(values.code, 0) << values.out;
  const std::string plain = tmp_.file("plain");
  ASSERT_TRUE(tk::WriteFile(plain, "x"));
  const struct {
    std::string path, line;
  } cases[] = {
      {plain, "tesmora setup: " + plain + " is not a folder\n"},
      {plain + "/sub", "tesmora setup: " + plain + " is not a folder\n"},
      // Folders that no account, root included, can write in.
      {"/proc/tesmora-setup", "tesmora setup: can't make the folder /proc/tesmora-setup: "},
      {"/proc", "tesmora setup: can't make the folder /proc/Settings: "},
      {"/sys/kernel", "tesmora setup: can't make the folder /sys/kernel/Settings: "},
  };
  for (const auto& c : cases) {
    if (c.path == "/sys/kernel" && !std::filesystem::is_directory(c.path)) continue;
    const Outcome r = Tesmora("setup " + c.path);
    EXPECT_EQ(r.code, 1) << c.path;
    EXPECT_EQ(r.out.compare(0, c.line.size(), c.line), 0) << c.path << "\n" << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    EXPECT_EQ(tk::ReadFile(tmp_.file("registry.ini")), store) << c.path;
    const Outcome after = Tesmora("values");
    EXPECT_EQ(after.code, 0) << c.path << "\n" << after.out;
    EXPECT_EQ(after.out, values.out) << c.path;
  }
  EXPECT_EQ(tk::ReadFile(plain), "x");
}

// A data path that is gone, or a store that names none for the instance:
// every command and the server refuse with one line naming the path and
// setup, and make nothing, neither there nor in the program folder.
TEST_F(CommandLineHost, WithoutADataPathNothingRunsAndNothingIsMade) {
  const std::string prog = ProgramsIn(tmp_.file("prog"));
  ASSERT_EQ(RunCommand(prog + "/tesmora setup " + data()).code, 0);
  const std::string registry = tmp_.file("registry.ini");
  ASSERT_EQ(std::rename(data().c_str(), tmp_.file("moved").c_str()), 0);
  const std::string gone = "the data path " + data() + " does not exist (settings store " + registry +
                           ", instance 0); bring it back, or run `tesmora setup DATAPATH` to make an installation\n";
  const std::string none = "no installation (the settings store " + registry +
                           " names no data path for instance 0); run `tesmora setup DATAPATH` to make an installation\n";
  for (int round = 0; round < 2; ++round) {
    const std::string& why = round == 0 ? gone : none;
    if (round == 1) {
      // A store whose key for the instance has no data path.
      std::string text = tk::ReadFile(registry);
      const size_t at = text.find("DataPath=");
      ASSERT_NE(at, std::string::npos) << text;
      text.erase(at, text.find('\n', at) + 1 - at);
      ASSERT_TRUE(tk::WriteFile(registry, text));
    }
    const std::string store = tk::ReadFile(registry);
    for (const char* cmd : {"values", "poll 1", "xml ACTION=0", "select devices", "regedit Logs", "watch"}) {
      const Outcome r = RunCommand(prog + "/tesmora " + cmd);
      EXPECT_EQ(r.code, 1) << cmd;
      const std::string word = std::string(cmd).substr(0, std::string(cmd).find(' '));
      EXPECT_EQ(r.out, "tesmora " + word + ": " + why) << cmd;
    }
    // A server that runs anyway is stopped after its output goes quiet.
    tk::Program host({"/bin/sh", "-c", "exec " + prog + "/TesmoraHost 2>&1"});
    std::string out, line;
    while (host.ReadLine(&line, 20000)) out += line + "\n";
    kill(host.pid(), SIGTERM);
    EXPECT_EQ(host.Wait(), 2);
    EXPECT_EQ(out, "TesmoraHost: the kernel could not start: " + why);
    EXPECT_FALSE(std::filesystem::exists(data())) << round;
    EXPECT_EQ(Entries(prog), kPrograms) << round;
    EXPECT_EQ(tk::ReadFile(registry), store) << round;
  }
}

// Two installations of the same instance without prefixes of their own
// share their shared names: the second server names the installation that
// holds them and how to choose a prefix; with a prefix of its own it runs
// beside the first, and each polls its own meters.
TEST_F(CommandLineHost, TwoInstallationsOfOneInstanceRunSideBySideWithPrefixesOfTheirOwn) {
  ASSERT_EQ(Tesmora("setup " + data()).code, 0);
  const std::string other = tmp_.file("other"), otherStore = tmp_.file("other.ini");
  {
    tk::EnvGuard store("TESMORA_REGISTRY", otherStore.c_str());
    ASSERT_EQ(Tesmora("setup " + other).code, 0);
  }
  StartServer();
  {
    tk::EnvGuard store("TESMORA_REGISTRY", otherStore.c_str());
    const Outcome refused = RunCommand(tk::BuildFile("bin/TesmoraHost"));
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(refused.out, "TesmoraHost: already running: the server of the installation at " + data() +
                               " holds the shared names of instance 0 (shared-name prefix '" + scope_.prefix() +
                               "'); give this installation (data path " + other +
                               ") a prefix of its own (TESMORA_SHM_PREFIX) or another instance number (TESMORA=n in "
                               "Tesmora.ini)\n");
    // Nor do its commands use the other installation's server, cache or windows.
    for (const char* cmd : {"setup " , "values", "poll 1", "watch"}) {
      const std::string args = std::string(cmd) + (std::string(cmd) == "setup " ? other : "");
      const Outcome r = Tesmora(args);
      EXPECT_EQ(r.code, 1) << cmd;
      EXPECT_EQ(r.out.rfind("tesmora " + args.substr(0, args.find(' ')) + ": the server of the installation at " +
                                data() + " holds the shared names of instance 0",
                            0),
                0u)
          << r.out;
    }

    tk::ShmScope own;  // a prefix of its own
    const std::string log = other + "/Logs/Tesmora.log";
    const int before = MainThreadStarts(log);
    tk::Program second({tk::BuildFile("bin/TesmoraHost")});
    ASSERT_TRUE(tk::WaitFor([&] { return MainThreadStarts(log) > before; }, 30000));
    const Outcome poll = Tesmora("poll 1");
    EXPECT_EQ(poll.code, 0) << poll.out;
    kill(second.pid(), SIGTERM);
    EXPECT_EQ(second.Wait(), 0);
  }
  const Outcome poll = Tesmora("poll 1");
  EXPECT_EQ(poll.code, 0) << poll.out;
}

TEST_F(CommandLineHost, XmlTakesAWholeActionNumberAndShowsTheLogOfAFailedJob) {
  ASSERT_EQ(Tesmora("setup " + data()).code, 0);
  StartServer();
  const std::string request = tmp_.file("request.xml"), answer = tmp_.file("answer.xml");
  ASSERT_TRUE(tk::WriteFile(request, "<?xml version=\"1.0\"?><tesmoraxml><query fallpar=\"1\"><select>"
                                     "<device serialnumb=\"SIM_ELV0001\"/></select></query></tesmoraxml>"));
  for (const char* action : {"ACTION=7x", "ACTION=abc", "ACTION=", "ACTION=-7", "ACTION=7.0", ""}) {
    const Outcome r = Tesmora(std::string("xml ") + action + " INPUT=" + request + " OUTPUT=" + answer);
    EXPECT_EQ(r.code, 2) << action;
    EXPECT_EQ(r.out, "usage: tesmora xml ACTION=n [INPUT=...] [OUTPUT=...] [KEY=VALUE ...]\n") << action;
    EXPECT_FALSE(std::filesystem::exists(answer)) << action;  // no job ran
  }
  // A failed job shows its answer's errors, with and without an OUTPUT; an
  // input file that is not there is named.
  const std::string noQuery = tmp_.file("no-query.xml"), missing = tmp_.file("missing.xml");
  ASSERT_TRUE(tk::WriteFile(noQuery, "<?xml version=\"1.0\"?><tesmoraxml/>"));
  for (const std::string& output : {" OUTPUT=" + answer, std::string()}) {
    Outcome r = Tesmora("xml ACTION=7 INPUT=" + noQuery + output);
    EXPECT_EQ(r.code, 1) << output;
    EXPECT_EQ(r.out, "err: section 'query' absent\nresult=-1\n") << output;
    r = Tesmora("xml ACTION=7 INPUT=" + missing + output);
    EXPECT_EQ(r.code, 1) << output;
    EXPECT_EQ(r.out, "INPUT '" + missing + "': no such file\nresult=-1\n") << output;
  }
}


// A key that a deletion does not read would widen it (`fro` meant FROM: the
// whole month instead of the last hour): the job is refused naming the key,
// and every value stays stored. An export names a key it does not read on
// stderr and runs.
TEST_F(CommandLineHost, XmlRefusesADeletionWithAKeyItDoesNotRead) {
  ASSERT_EQ(Tesmora("setup " + data()).code, 0);
  StartServer();
  for (int round = 0; round < 2; ++round) ASSERT_EQ(Tesmora("poll 1").code, 0);
  const std::string request = tmp_.file("request.xml"), answer = tmp_.file("answer.xml");
  ASSERT_TRUE(tk::WriteFile(request, "<?xml version=\"1.0\"?><tesmoraxml><query fallpar=\"1\"><select>"
                                     "<device serialnumb=\"SIM_ELV0001\"/></select></query></tesmoraxml>"));
  ASSERT_TRUE(tk::WriteFile(answer, "old"));
  XmlRun r = TesmoraXml(tmp_.path(), "ACTION=7 INPUT=" + request + " OUTPUT=" + answer + " fro=HOUR0");
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "tesmora xml: ACTION=7 does not read the key 'fro' (it reads from, to, fallpar): the job is refused, "
            "nothing was done\n");
  EXPECT_EQ(tk::ReadFile(answer), "old");
  // The server carries out everything it was asked before it stops.
  StopServer();
  StartServer();
  r = TesmoraXml(tmp_.path(), "ACTION=0 INPUT=" + request + " OUTPUT=" + answer + " finf=0");
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_TRUE(Has(r.out, "result=0\n")) << r.out;
  EXPECT_EQ(r.err, "tesmora xml: ACTION=0 does not read the key 'finf' (it reads from, to, finfo, fallpar): passed over\n");
  const std::string doc = tk::ReadFile(answer);
  EXPECT_TRUE(Has(doc, "name=\"")) << doc;  // finfo stayed on
  EXPECT_TRUE(Has(doc, "<v>")) << doc;       // the month's values are all there
}

// `tesmora xml` ends with 0 only when the job ended with its action's success
// value; it prints the answer's warnings and the job's failure on stderr
// whatever the result, takes the 199 keys a job may have, and says what a
// job that did nothing did not do.
TEST_F(CommandLineHost, XmlExitsWithZeroOnlyOnTheActionsSuccess) {
  ASSERT_EQ(Tesmora("setup " + data()).code, 0);
  StartServer();
  const std::string project = tmp_.file("project");
  ASSERT_EQ(mkdir(project.c_str(), 0755), 0);
  ASSERT_TRUE(tk::WriteFile(project + "/unknown.xml", "<?xml version=\"1.0\"?><tesmoraxml><query><select>"
                                                      "<device serialnumb=\"NO_SUCH\"/></select></query></tesmoraxml>"));
  ASSERT_TRUE(tk::WriteFile(project + "/known.xml", "<?xml version=\"1.0\"?><tesmoraxml><query><select>"
                                                    "<device serialnumb=\"SIM_ELV0001\"/></select></query></tesmoraxml>"));
  ASSERT_TRUE(tk::WriteFile(project + "/partly.xml", "<?xml version=\"1.0\"?><tesmoraxml><query><select>"
                                                     "<device serialnumb=\"SIM_ELV0001\"/><device serialnumb=\"NO_SUCH\"/>"
                                                     "</select></query></tesmoraxml>"));
  std::string keys196;
  for (int i = 0; i < 196; ++i) keys196 += " finfo=1";
  struct Case {
    std::string args;
    int code;
    std::string tail;  // how stdout ends
    std::string err;   // what stderr holds (a part of it when it ends in '*')
  } cases[] = {
      {"ACTION=16 OUTPUT=reg.xml", 0, "result=1\n", ""},
      {"ACTION=16 OUTPUT=/nonexistent/r.xml", 1, "result=-1\n", "can't write /nonexistent/r.xml: No such file or directory\n"},
      {"ACTION=16 OUTPUT=/dev/full", 1, "result=-1\n", "can't write /dev/full: No space left on device\n"},
      {"ACTION=0 INPUT=missing.xml", 1, "result=-1\n", "INPUT 'missing.xml': no such file\n"},
      // A deletion that matches nothing says so and fails; one that matches in
      // part names what it did not match.
      {"ACTION=7 INPUT=unknown.xml OUTPUT=deleted.xml From=HOUR0", 1, "result=-1\n",
       "warn: device SerNumb='NO_SUCH': no 'par' listed and fallpar not set: nothing to delete\n"
       "err: nothing in the request matches a parameter: nothing was deleted\n"},
      {"ACTION=7 INPUT=unknown.xml OUTPUT=deleted.xml From=HOUR0 fallpar=1", 1, "result=-1\n",
       "warn: device SerNumb='NO_SUCH': no parameter of it is known: nothing to delete\n"
       "err: nothing in the request matches a parameter: nothing was deleted\n"},
      {"ACTION=7 INPUT=partly.xml OUTPUT=deleted.xml From=HOUR0 fallpar=1", 0, "result=1\n",
       "warn: device SerNumb='NO_SUCH': no parameter of it is known: nothing to delete\n"},
      {"ACTION=1 OUTPUT=conf.xml", 0, "result=0\n", ""},
      // An export that names nothing the installation knows exported nothing.
      {"ACTION=0 INPUT=unknown.xml OUTPUT=answer.xml", 1, "result=-1\n",
       "warn: " + std::string(reinterpret_cast<const char*>(u8"Устройство SerNumb='NO_SUCH' отсутствует в БД")) +
           "\nerr: nothing in the request matches a parameter: nothing was exported\n"},
      {"ACTION=0 INPUT=unknown.xml", 1, "result=-1\n", "warn: *"},
      {"ACTION=14 'INPUT=answers/*.xml' OUTPUT=all.xml", 1, "result=0\n",
       "XmlMerge(): no file matches 'answers/*.xml': nothing merged\n"
       "tesmora xml: ACTION=14 did not succeed (result=0)\n"},
      {"ACTION=8", 1, "result=-1\n", "TesmoraXML: ACTION=8 unsupported\n"},
      {"ACTION=99", 1, "result=-1\n", "TesmoraXML: unknown/unsupported action\n"},
      {"ACTION=0 INPUT=known.xml OUTPUT=answer.xml" + keys196, 0, "result=0\n", ""},
      {"ACTION=0 INPUT=known.xml OUTPUT=answer.xml finfo=1" + keys196, 1, "",
       "tesmora xml: Syntax() error: more than 199 keys\n"},
      // Keys passed over are named together, in one line.
      {"ACTION=0 INPUT=known.xml OUTPUT=answer.xml a=1 finfo=1 b=2 c=3", 0, "result=0\n",
       "tesmora xml: ACTION=0 does not read the keys 'a', 'b', 'c' (it reads from, to, finfo, fallpar): passed over\n"},
  };
  for (const Case& c : cases) {
    const XmlRun r = TesmoraXml(project, c.args);
    const std::string what = c.args.substr(0, 60);
    EXPECT_EQ(r.code, c.code) << what << "\n" << r.out << r.err;
    EXPECT_TRUE(r.out.size() >= c.tail.size() && r.out.compare(r.out.size() - c.tail.size(), c.tail.size(), c.tail) == 0)
        << what << "\n" << r.out;
    if (!c.err.empty() && c.err.back() == '*') EXPECT_TRUE(Has(r.err, c.err.substr(0, c.err.size() - 1))) << what << r.err;
    else EXPECT_EQ(r.err, c.err) << what;
  }
  // The export's warning names the device; the merge made no output.
  EXPECT_TRUE(Has(TesmoraXml(project, "ACTION=0 INPUT=unknown.xml").err, "SerNumb='NO_SUCH'"));
  EXPECT_FALSE(std::filesystem::exists(project + "/all.xml"));
}

// The values the export of a request lists: its value lines.
std::string ExportedValues(const std::string& request) {
  const std::string answer = request + ".values.xml";
  const Outcome r = Tesmora("xml ACTION=0 INPUT=" + request + " OUTPUT=" + answer);
  EXPECT_EQ(r.code, 0) << r.out;
  const std::string doc = tk::ReadFile(answer);
  std::string values;
  for (size_t at = doc.find("<v>"); at != std::string::npos; at = doc.find("<v>", at + 1))
    values += doc.substr(at, doc.find("</v>", at) - at) + "\n";
  unlink(answer.c_str());
  return values;
}

// A key left without its value (a shell variable that was not set) stays
// empty: a deletion that names an empty key, or an attribute it does not
// read on any element of its request (a poll's range on `device` or `par`),
// is refused by name and deletes nothing; so is one whose second device or
// parameter is malformed; an empty INPUT never reads the next key's file.
TEST_F(CommandLineHost, XmlEmptyKeysAndMisspeltAttributesDeleteNothing) {
  ASSERT_EQ(Tesmora("setup " + data()).code, 0);
  StartServer();
  for (int round = 0; round < 2; ++round) {
    const Outcome poll = Tesmora("poll 1");
    ASSERT_EQ(poll.code, 0) << poll.out;
  }
  const std::string request = tmp_.file("request.xml"), typo = tmp_.file("typo.xml"), keep = tmp_.file("keep.txt");
  const std::string select = "<select><device serialnumb=\"SIM_ELV0001\"/></select></query></tesmoraxml>";
  ASSERT_TRUE(tk::WriteFile(request, "<?xml version=\"1.0\"?><tesmoraxml><query fallpar=\"1\">" + select));
  ASSERT_TRUE(tk::WriteFile(typo, "<?xml version=\"1.0\"?><tesmoraxml><query fro=\"HOUR0\" fallpar=\"1\">" + select));
  const std::string head = "<?xml version=\"1.0\"?><tesmoraxml>";
  const std::string elv = "<device serialnumb=\"SIM_ELV0001\"";
  const std::pair<const char*, std::string> requests[] = {
      {"on-root.xml", "<?xml version=\"1.0\"?><tesmoraxml from=\"HOUR0\"><query fallpar=\"1\">" + select},
      {"on-select.xml", head + "<query fallpar=\"1\"><select from=\"HOUR0\">" + elv + "/></select></query></tesmoraxml>"},
      {"on-device.xml", head + "<query fallpar=\"1\"><select>" + elv + " from=\"HOUR0\"/></select></query></tesmoraxml>"},
      {"on-par.xml", head + "<query><select>" + elv + "><par memind=\"1\" to=\"CURRENT\" from=\"HOUR0\"/></device>"
                                                    "</select></query></tesmoraxml>"},
      {"second-device.xml", head + "<query fallpar=\"1\"><select>" + elv + "/><device/></select></query></tesmoraxml>"},
      {"second-par.xml", head + "<query><select>" + elv + "><par memind=\"129005\"/><par/></device></select></query>"
                                                         "</tesmoraxml>"},
  };
  for (const auto& [name, text] : requests) ASSERT_TRUE(tk::WriteFile(tmp_.file(name), text));
  ASSERT_TRUE(tk::WriteFile(keep, "kept"));
  const std::string before = ExportedValues(request);
  ASSERT_GT(std::count(before.begin(), before.end(), '\n'), 2) << before;
  struct Case {
    std::string args, err;
  } cases[] = {
      {"ACTION=7 INPUT=request.xml OUTPUT=$UNSET FROM=HOUR0",
       "tesmora xml: ACTION=7: the key 'OUTPUT' has no value: the job is refused, nothing was done\n"},
      {"ACTION=7 INPUT=typo.xml OUTPUT=answer.xml",
       "ACTION=7 does not read the attribute 'fro' of the request's 'query' (it reads from, to, fallpar): the job is "
       "refused, nothing was done\n"},
      {"ACTION=0 INPUT=$UNSET OUTPUT=keep.txt",
       "tesmora xml: ACTION=0: the key 'INPUT' has no value: the job is refused, nothing was done\n"},
      {"ACTION=7 INPUT=on-root.xml OUTPUT=answer.xml",
       "ACTION=7 does not read the attribute 'from' of the request's root element 'tesmoraxml' (it reads serverto): "
       "the job is refused, nothing was done\n"},
      {"ACTION=7 INPUT=on-select.xml OUTPUT=answer.xml",
       "ACTION=7 does not read the attribute 'from' of the request's 'select' (it reads none there): the job is "
       "refused, nothing was done\n"},
      {"ACTION=7 INPUT=on-device.xml OUTPUT=answer.xml",
       "ACTION=7 does not read the attribute 'from' of the request's 'device' (it reads serialnumb): the job is "
       "refused, nothing was done\n"},
      {"ACTION=7 INPUT=on-par.xml OUTPUT=answer.xml",
       "ACTION=7 does not read the attributes 'to', 'from' of the request's 'par' (it reads memind): the job is "
       "refused, nothing was done\n"},
      {"ACTION=17 INPUT=on-device.xml OUTPUT=answer.xml",
       "ACTION=17 does not read the attribute 'from' of the request's 'device' (it reads serialnumb): the job is "
       "refused, nothing was done\n"},
      {"ACTION=7 INPUT=second-device.xml OUTPUT=answer.xml FROM=MONTH0",
       "err: select.device: property 'serialnumb' absent\n"},
      {"ACTION=7 INPUT=second-par.xml OUTPUT=answer.xml FROM=MONTH0",
       "err: select.device.par: property 'memind' absent\n"},
  };
  for (const Case& c : cases) {
    const XmlRun r = TesmoraXml(tmp_.path(), c.args);
    EXPECT_EQ(r.code, 1) << c.args << "\n" << r.out << r.err;
    EXPECT_EQ(r.err, c.err) << c.args;
    EXPECT_EQ(tk::ReadFile(keep), "kept") << c.args;
  }
  EXPECT_FALSE(std::filesystem::exists(tmp_.file("FROM=HOUR0")));
  EXPECT_FALSE(std::filesystem::exists(tmp_.file("answer.xml")));
  // Everything the server was asked is carried out once it has stopped;
  // each line keeps its values (a restart may add one).
  StopServer();
  StartServer();
  std::istringstream was(before), is(ExportedValues(request));
  for (std::string old, now; std::getline(was, old);) {
    ASSERT_TRUE(std::getline(is, now)) << "lost: " << old;
    EXPECT_EQ(now.compare(0, old.size(), old), 0) << now << " lost " << old;
  }
}

// A request comes through a pipe as through a file: read once, whole; a
// device that never ends fails at once without filling the memory.
TEST_F(CommandLineHost, XmlReadsPipedRequestsOnceAndEndlessInputsNotAtAll) {
  ASSERT_EQ(Tesmora("setup " + data()).code, 0);
  StartServer();
  const std::string request = tmp_.file("request.xml");
  ASSERT_TRUE(tk::WriteFile(request, "<?xml version=\"1.0\"?><tesmoraxml><query fallpar=\"1\"><select>"
                                     "<device serialnumb=\"SIM_ELV0001\"/></select></query></tesmoraxml>"));
  const std::string tesmora = std::filesystem::absolute(tk::BuildFile("bin/tesmora")).string();
  const std::string piped = tmp_.file("piped.xml"), substituted = tmp_.file("substituted.xml");
  Outcome r = RunCommand("cat " + request + " | " + tesmora + " xml ACTION=0 INPUT=/dev/stdin OUTPUT=" + piped);
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_TRUE(Has(tk::ReadFile(piped), "serialnumb=\"SIM_ELV0001\"")) << r.out;
  r = RunCommand("bash -c '" + tesmora + " xml ACTION=0 INPUT=<(cat " + request + ") OUTPUT=" + substituted + "'");
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_TRUE(Has(tk::ReadFile(substituted), "serialnumb=\"SIM_ELV0001\"")) << r.out;
  // In little memory (a reader that reads to the end is held by the limit;
  // AddressSanitizer reserves its shadow beyond any address-space limit and
  // holds the process to its own).
#ifdef __SANITIZE_ADDRESS__
  const std::string limit = "ASAN_OPTIONS=\"$ASAN_OPTIONS:hard_rss_limit_mb=1000\" ";
#else
  const std::string limit = "ulimit -v 3000000; ";
#endif
  for (const char* endless : {"/dev/zero", "/dev/urandom"}) {
    const std::string job = limit + tesmora + " xml ACTION=0 INPUT=" + endless;
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      execl("/bin/sh", "sh", "-c", job.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    rusage used {};
    ASSERT_EQ(wait4(pid, &status, 0, &used), pid);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20)) << endless;
    EXPECT_LT(used.ru_maxrss, 200 * 1024) << endless << ": KiB at most";  // the job or a process it waited for
    r = RunCommand(job);
    EXPECT_EQ(r.code, 1) << endless << r.out;
    EXPECT_TRUE(Has(r.out, std::string("INPUT '") + endless + "' is not well-formed XML: ")) << r.out;
  }
}

// What a job is given it takes whole or refuses before it changes anything:
// a quote left open, a FIFO or stdin with FDELETE, a merge into nothing, a
// report of no such code, a descriptor the program was not handed, and a
// document that never ends each end at once with exit 1, and every file the
// job was given stays as it was.
TEST_F(CommandLineHost, XmlRefusesWhatItWouldNotTakeWholeAndKeepsEveryFile) {
  ASSERT_EQ(Tesmora("setup " + data()).code, 0);
  StartServer();
  const std::string dir = tmp_.path();
  const std::string request = "<?xml version=\"1.0\"?><tesmoraxml><query fallpar=\"1\"><select>"
                              "<device serialnumb=\"SIM_ELV0001\"/></select></query></tesmoraxml>";
  ASSERT_TRUE(tk::WriteFile(tmp_.file("req.xml"), request));
  ASSERT_TRUE(tk::WriteFile(tmp_.file("reports.xml"), "<?xml version=\"1.0\"?><tesmoraxml><profile/></tesmoraxml>"));
  ASSERT_EQ(mkdir(tmp_.file("answers").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo(tmp_.file("req.fifo").c_str(), 0600), 0);
  const std::string old("kept\0\xff bytes\n", 13);
  const std::string tesmora = std::filesystem::absolute(tk::BuildFile("bin/tesmora")).string();
  struct Case {
    std::string command, err;  // run in `dir`; a part of what it says
  } cases[] = {
      {"$T xml ACTION=7 INPUT=req.xml 'OUTPUT=\"k3.txt' FROM=HOUR0",
       "tesmora xml: OUTPUT: its value opens a quote that does not close at its end: the job is refused"},
      // Each argument is one key: a quoted word is no key name, and nothing
      // is dropped from what was checked.
      {"$T xml ACTION=7 INPUT=req.xml 'OUTPUT=a b' '\"FROM=DAY1\"'",
       "tesmora xml: '\"FROM' is no key name (a key holds no blank, quote, '&', ',', ';' or '='): the job is refused"},
      {"$T xml ACTION=7 INPUT=req.xml OUTPUT=keep.txt FROM=MONTH0 FROM=HOUR0",
       "tesmora xml: ACTION=7: the key 'FROM' is given more than once: the job is refused, nothing was done"},
      {"cat req.xml | $T xml ACTION=0 INPUT=/dev/stdin OUTPUT=keep.txt FDELETE=1",
       "FDELETE=1: INPUT '/dev/stdin' is no regular file of its own"},
      {"(cat req.xml > req.fifo &) ; $T xml ACTION=0 INPUT=req.fifo OUTPUT=keep.txt FDELETE=1",
       "FDELETE=1: INPUT 'req.fifo' is no regular file of its own"},
      {"$T xml ACTION=0 INPUT=req.xml FDELETE=1", "FDELETE=1: no OUTPUT file holds the answer INPUT 'req.xml'"},
      {"cp req.xml answers/a.xml && $T xml ACTION=14 'INPUT=answers/*.xml' FDELETE=1",
       "ACTION=14 keeps the files it merges unless OUTPUT names a file to hold them"},
      {"$T xml ACTION=9 INPUT=reports.xml OUTPUT=keep.txt CODE=12345",
       "CODE=12345: no such report (817, 30817, 30818, 30900 or 30917)"},
      {"exec 3<&- 4<&- 5<&- 6<&- 7<&-; $T xml ACTION=0 INPUT=/dev/fd/4 OUTPUT=keep.txt",
       "INPUT '/dev/fd/4': can't read it (Bad file descriptor)"},
      {"exec 3<&- 4<&- 5<&- 6<&- 7<&-; $T xml ACTION=0 INPUT=/proc/self/fd/5 OUTPUT=keep.txt",
       "INPUT '/proc/self/fd/5': can't read it (Bad file descriptor)"},
      {"$T xml ACTION=0 INPUT=/dev/stdin OUTPUT=keep.txt <&-", "INPUT '/dev/stdin': can't read it (Bad file descriptor)"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(tk::WriteFile(tmp_.file("keep.txt"), old));
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(tk::WriteFile(tmp_.file("case.sh"), "T=" + tesmora + "\n" + c.command + "\n"));
    const Outcome r = RunCommand("cd '" + dir + "' && timeout 60 sh case.sh");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20)) << c.command;
    EXPECT_EQ(r.code, 1) << c.command << "\n" << r.out;
    EXPECT_TRUE(Has(r.out, c.err)) << c.command << "\n" << r.out;
    EXPECT_FALSE(Has(r.out, "Try to delete")) << r.out;
    EXPECT_EQ(tk::ReadFile(tmp_.file("keep.txt")), old) << c.command;
  }
  for (const char* kept : {"req.xml", "req.fifo", "answers/a.xml"})
    EXPECT_TRUE(std::filesystem::exists(tmp_.file(kept))) << kept;
  EXPECT_EQ(std::filesystem::directory_iterator(tmp_.file("answers"))->path().filename(), "a.xml");
  for (const char* stray : {"\"k3.txt", "k3.txt", "nul"}) EXPECT_FALSE(std::filesystem::exists(tmp_.file(stray))) << stray;
  // A document that never ends, well-formed as far as it goes, is held by
  // what it would take in memory (AddressSanitizer holds the process to a
  // limit of its own).
#ifdef __SANITIZE_ADDRESS__
  const std::string limit = "ASAN_OPTIONS=\"$ASAN_OPTIONS:hard_rss_limit_mb=2500\" ";
#else
  const std::string limit = "ulimit -v 3000000; ";
#endif
  ASSERT_TRUE(tk::WriteFile(tmp_.file("endless.sh"), limit + "exec " + tesmora +
                                                          " xml ACTION=0 INPUT=<(printf '<tesmoraxml>'; yes '<a/>') "
                                                          "OUTPUT=keep.txt\n"));
  const auto t0 = std::chrono::steady_clock::now();
  const Outcome r = RunCommand("cd '" + dir + "' && timeout 120 bash endless.sh");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_TRUE(Has(r.out, "it would take more than 536870912 bytes of memory as a document, the most a document may "
                         "take")) << r.out;
  EXPECT_EQ(tk::ReadFile(tmp_.file("keep.txt")), old);
}

// A command whose start of the server brings none up (a service manager
// that fails it) says so, ends with 1 and runs the program once.
TEST_F(CommandLineHost, AServerStartThatFailsSaysNoServerRuns) {
  ASSERT_EQ(Tesmora("setup " + data()).code, 0);
  const std::string program = data() + "/TesmoraHost", runs = tmp_.file("runs");
  ASSERT_EQ(unlink(program.c_str()), 0);
  ASSERT_TRUE(tk::WriteFile(program, "#!/bin/sh\necho run >> '" + runs + "'\nexit 1\n"));
  ASSERT_EQ(chmod(program.c_str(), 0755), 0);
  const std::string answer = tmp_.file("c.xml");
  const Outcome r = Tesmora("xml ACTION=1 OUTPUT=" + answer);
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_TRUE(Has(r.out, "tesmora xml: no server runs for this installation")) << r.out;
  EXPECT_FALSE(Has(r.out, "started")) << r.out;
  EXPECT_EQ(tk::ReadFile(runs), "run\n");
  EXPECT_FALSE(std::filesystem::exists(answer));
  EXPECT_FALSE(ts::NamedLock::Held("TesmoraHostMutex0"));
}

// Asking for the usage, an argument the server program does not take, and
// a job whose action does not exist start no server.
TEST_F(CommandLineHost, HelpAndUnknownActionsStartNoServer) {
  ASSERT_EQ(Tesmora("setup " + data()).code, 0);
  const std::string log = data() + "/Logs/Tesmora.log";
  const int starts = MainThreadStarts(log);  // setup's own short run
  struct Case {
    std::vector<std::string> args;
    int code;
  } cases[] = {{{"--help"}, 0}, {{"--version"}, 0}, {{"--bogus"}, 2}, {{"-x", "y"}, 2}};
  for (const Case& c : cases) {
    std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", tk::BuildFile("bin/TesmoraHost")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    tk::Program host(argv);
    std::string line;
    if (c.code != 0) {
      ASSERT_TRUE(host.ReadLine(&line, 20000)) << c.args[0];
      EXPECT_EQ(line, "TesmoraHost: unknown argument '" + c.args[0] + "'");
    }
    ASSERT_TRUE(host.ReadLine(&line, 20000)) << c.args[0];
    EXPECT_EQ(line, "usage: TesmoraHost") << c.args[0];
    EXPECT_EQ(host.Wait(20000), c.code) << c.args[0];
    EXPECT_FALSE(ts::NamedLock::Held("TesmoraHostMutex0")) << c.args[0];
  }
  Outcome r = Tesmora("--help");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out.rfind("usage: tesmora xml KEY=VALUE ...", 0), 0u) << r.out;
  for (const char* action : {"ACTION=99", "ACTION=8"}) {
    r = Tesmora(std::string("xml ") + action);
    // A server the command started anyway is stopped.
    const size_t at = r.out.find("started TesmoraHost (pid ");
    if (at != std::string::npos) kill(std::atoi(r.out.c_str() + at + 25), SIGTERM);
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_FALSE(Has(r.out, "started TesmoraHost")) << r.out;
    EXPECT_TRUE(Has(r.out, "TesmoraXML: ")) << r.out;
  }
  EXPECT_FALSE(ts::NamedLock::Held("TesmoraHostMutex0"));
  EXPECT_EQ(MainThreadStarts(log), starts) << tk::ReadFile(log);
}

TEST_F(CommandLineHost, WatchWithoutAServerSaysSoOnceAndEnds) {
  ASSERT_EQ(Tesmora("setup " + data()).code, 0);
  tk::Program watch({"/bin/sh", "-c", "exec " + tk::BuildFile("bin/tesmora") + " watch 2>&1"});
  std::string line;
  ASSERT_TRUE(watch.ReadLine(&line));
  EXPECT_EQ(line, "tesmora watch: no server runs for this installation (start TesmoraHost)");
  const bool more = watch.ReadLine(&line);
  kill(watch.pid(), SIGINT);  // a watch that goes on ends here
  EXPECT_FALSE(more) << line;
  EXPECT_EQ(watch.Wait(), 1);
}

TEST_F(CommandLineHost, WatchShowsTheServersStatusLineUntilInterrupted) {
  ASSERT_EQ(Tesmora("setup " + data()).code, 0);
  StartServer();
  tk::Program watch({tk::BuildFile("bin/tesmora"), "watch"});
  std::string line;
  ASSERT_TRUE(watch.ReadLine(&line));
  EXPECT_EQ(line, "watching (^C ends)");
  // The server's shutdown posts its status line from its own process.
  kill(host_->pid(), SIGTERM);
  EXPECT_EQ(host_->Wait(), 0);
  host_.reset();
  bool shown = false;
  while (!shown && watch.ReadLine(&line, 15000)) shown = line.rfind("title: ", 0) == 0 && Has(line, "shutdown..");
  EXPECT_TRUE(shown) << line;
  kill(watch.pid(), SIGINT);
  EXPECT_EQ(watch.Wait(), 0);
}

TEST_F(CommandLineHost, RegeditShowsAndStoresOneItem) {
  ASSERT_EQ(Tesmora("setup " + data()).code, 0);
  StartServer();
  const Outcome shown = Tesmora("regedit CONFIG/NOTIF/Write2DB");
  EXPECT_EQ(shown.code, 0) << shown.out;
  EXPECT_EQ(shown.out, "REGROOT\\CONFIG\\NOTIF\\Write2DB = 1\n");
  const Outcome stored = Tesmora("regedit CONFIG/NOTIF/Write2DB 0");
  EXPECT_EQ(stored.code, 0) << stored.out;
  EXPECT_TRUE(Has(stored.out, "Write2DB = 0\n")) << stored.out;
  // Refusals go to stderr, the item as it stands to stdout; a switch takes
  // only 0 and 1.
  const struct {
    const char* args;
    const char* why;
  } refusals[] = {
      {"CONFIG/NOTIF/Write2DB abc", "'abc' is not an integer"},
      {"CONFIG/NOTIF/Write2DB -1", "'-1' is no value of the switch Write2DB (0 off, 1 on)"},
      {"CONFIG/NOTIF/Active 2", "'2' is no value of the switch Active (0 off, 1 on)"},
      {"NO/SUCH/ITEM", "no registry item NO/SUCH/ITEM"},
  };
  for (const auto& r : refusals) {
    const Outcome err = RunCommand("{ " + tk::BuildFile("bin/tesmora") + " regedit " + r.args + " 2>&1 >/dev/null; }");
    EXPECT_EQ(err.code, 1) << r.args;
    EXPECT_EQ(err.out, std::string(r.why) + "\n") << r.args;
    EXPECT_FALSE(Has(RunCommand("{ " + tk::BuildFile("bin/tesmora") + " regedit " + r.args + " 2>/dev/null; }").out,
                     r.why))
        << r.args;
  }
  EXPECT_EQ(Tesmora("regedit CONFIG/NOTIF/Write2DB").out, "REGROOT\\CONFIG\\NOTIF\\Write2DB = 0\n");
  EXPECT_TRUE(Has(Tesmora("regedit CONFIG/NOTIF/Write2DB 1").out, "Write2DB = 1\n"));
  // A number item that is no switch takes other numbers.
  EXPECT_TRUE(Has(Tesmora("regedit CONFIG/NOTIF/Try 3").out, "Try = 3\n"));
}

TEST_F(CommandLineHost, SelectShowsAndEditsTheConfiguration) {
  ASSERT_EQ(Tesmora("setup " + data()).code, 0);
  Outcome r = Tesmora("select devices");
  EXPECT_EQ(r.code, 0) << r.out;
  // The program prints UTF-8; this file's plain literals are CP1251.
  auto u8 = [](const char8_t* text) { return std::string(reinterpret_cast<const char*>(text)); };
  EXPECT_TRUE(Has(r.out, u8(u8"+ [0] Своб.элементы\n  - [4] Calculated values\n  - [2] Simulated EMH\n  - [1] Simulated Elvin\n"))) << r.out;
  r = Tesmora("select devices rename 2 \"Meter \\\"two\\\"\"");
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_TRUE(Has(r.out, "- [2] Meter \xE2\x80\x9Dtwo\xE2\x80\x9D\n")) << r.out;  // quotes stored as 0x94
  r = Tesmora("select devices delete 1");  // the question answered no
  EXPECT_TRUE(Has(r.out, u8(u8"Удалять элемент? -> no\n"))) << r.out;
  EXPECT_TRUE(Has(r.out, "- [1] Simulated Elvin")) << r.out;
  r = Tesmora("select devices --yes delete 1");
  EXPECT_FALSE(Has(r.out, "- [1] Simulated Elvin")) << r.out;
  EXPECT_EQ(Tesmora("select devices delete 77").code, 1);
  EXPECT_EQ(Tesmora("select things").code, 2);
}

TEST_F(CommandLineHost, SelectSaysWhenItDidNothing) {
  ASSERT_EQ(Tesmora("setup " + data()).code, 0);
  auto u8 = [](const char8_t* text) { return std::string(reinterpret_cast<const char*>(text)); };
  // The id of the newest line "<mark> [id] " of the tree.
  auto newest = [](const std::string& out, const std::string& mark) {
    int best = 0;
    for (size_t at = out.find(mark + " ["); at != std::string::npos; at = out.find(mark + " [", at + 1))
      best = std::max(best, std::atoi(out.c_str() + at + mark.size() + 2));
    return best;
  };
  Outcome r = Tesmora("select parameters group 0");
  ASSERT_EQ(r.code, 0) << r.out;
  const int top = newest(r.out, "+");
  r = Tesmora("select parameters group " + std::to_string(top));
  ASSERT_EQ(r.code, 0) << r.out;
  const int sub = newest(r.out, "+");
  r = Tesmora("select parameters add " + std::to_string(top));
  ASSERT_EQ(r.code, 0) << r.out;
  const int param = newest(r.out, "  -");
  ASSERT_GT(top, 0);
  ASSERT_GT(sub, top);
  ASSERT_GT(param, 0) << r.out;

  // A parameter of a group's list moves into another group.
  r = Tesmora("select parameters move " + std::to_string(param) + " " + std::to_string(sub));
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_TRUE(Has(r.out, "+ [" + std::to_string(sub) + "] " + u8(u8"Новая ветвь") + "\n    - [" +
                             std::to_string(param) + "] New "))
      << r.out;

  // Refused edits name the command and end with code 1.
  const std::string t = std::to_string(top), s = std::to_string(sub);
  struct Case {
    std::string command, line;
  } cases[] = {
      {"move " + t + " " + t, "can't carry out: move " + t + " " + t + ": " + u8(u8"'Перенести' is not offered there")},
      {"move " + t + " " + s, "can't carry out: move " + t + " " + s + ": " + u8(u8"Перенос в собственную ветвь невозможен")},
      {"delete " + t, "can't carry out: delete " + t + ": " + u8(u8"Удаление невозможно! Вначале, удалите подэлементы!")},
      {"move " + std::to_string(param) + " 999", "can't carry out: move " + std::to_string(param) + " 999"},
      {"rename 999 Name", "can't carry out: rename 999 Name"},
      {"group 999", "can't carry out: group 999"},
      {"add 999", "can't carry out: add 999"},
  };
  for (const Case& c : cases) {
    r = Tesmora("select parameters " + c.command);
    EXPECT_EQ(r.code, 1) << c.command << "\n" << r.out;
    EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), c.line + "\n") << r.out;
  }
  // Nothing of it changed the tree.
  r = Tesmora("select parameters");
  EXPECT_TRUE(Has(r.out, "+ [" + t + "] " + u8(u8"Новая ветвь") + "\n  + [" + s + "] " + u8(u8"Новая ветвь") +
                             "\n    - [" + std::to_string(param) + "] New "))
      << r.out;
}

TEST_F(CommandLineHost, FoldersGroupsInTheUsersViewFile) {
  ASSERT_EQ(Tesmora("setup " + data()).code, 0);
  const mode_t mask = umask(022);  // the usual one
  Outcome r = Tesmora("folders 1 1");
  umask(mask);
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_TRUE(Has(r.out, "- [1] Simulated Elvin\n")) << r.out;
  // Closed to other accounts, as the data path's other files.
  struct stat st {};
  ASSERT_EQ(stat((data() + "/Settings/View1_1.xml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  r = Tesmora("folders 1 1 addgroup");
  EXPECT_EQ(r.code, 0) << r.out;
  const size_t at = r.out.find("+ [group ");
  ASSERT_NE(at, std::string::npos) << r.out;
  const int group = std::atoi(r.out.c_str() + at + 9);
  r = Tesmora("folders 1 1 move 1 " + std::to_string(group));
  EXPECT_TRUE(Has(r.out, "] New group, id = " + std::to_string(group) + "\n  - [1] Simulated Elvin\n")) << r.out;
  EXPECT_EQ(Tesmora("folders 1 1 set 1 color red").code, 0);
  r = Tesmora("folders 1 1 get 1 color");
  EXPECT_TRUE(Has(r.out, "color = red\n")) << r.out;
  EXPECT_EQ(Tesmora("folders 1 1 get 1 size").code, 1);
  EXPECT_EQ(Tesmora("folders 1 9").code, 2);
}

// A user that the installation does not have, and a command that is
// refused, make no view file and change none; the reason goes to stderr,
// alone.
TEST_F(CommandLineHost, FoldersRefusedMakeNoViewFile) {
  ASSERT_EQ(Tesmora("setup " + data()).code, 0);
  const std::string view = data() + "/Settings/View1_1.xml";
  const struct {
    const char* args;
    const char* why;
  } cases[] = {
      {"folders 99 1", "unknown user 99"},
      {"folders 0 1", "unknown user 0"},
      {"folders 99 1 addgroup", "unknown user 99"},
      {"folders 1 1 get 99999 attr", "can't carry out: get 99999 attr"},
      {"folders 1 1 set 99999 attr x", "can't carry out: set 99999 attr x"},
      {"folders 1 1 move 1 77", "can't carry out: move 1 77"},
      {"folders 1 1 rename 99999 Name", "can't carry out: rename 99999 Name"},
  };
  for (const bool made : {false, true}) {
    // First without any view file, then with the user's own.
    if (made) {
      ASSERT_EQ(Tesmora("folders 1 1 addgroup").code, 0);
    }
    const std::string before = tk::ReadFile(view);
    for (const auto& c : cases) {
      const Outcome err = RunCommand("{ " + tk::BuildFile("bin/tesmora") + " " + c.args + " 2>&1 >/dev/null; }");
      EXPECT_EQ(err.code, 1) << c.args;
      EXPECT_EQ(err.out, std::string(c.why) + "\n") << c.args;
      EXPECT_FALSE(Has(RunCommand("{ " + tk::BuildFile("bin/tesmora") + " " + c.args + " 2>/dev/null; }").out, c.why))
          << c.args;
      EXPECT_EQ(std::filesystem::exists(view), made) << c.args;
      EXPECT_EQ(tk::ReadFile(view), before) << c.args;
      EXPECT_FALSE(std::filesystem::exists(data() + "/Settings/View99_1.xml")) << c.args;
      EXPECT_FALSE(std::filesystem::exists(data() + "/Settings/View0_1.xml")) << c.args;
    }
  }
  // Select says its failures on stderr too.
  const Outcome err = RunCommand("{ " + tk::BuildFile("bin/tesmora") + " select devices delete 77 2>&1 >/dev/null; }");
  EXPECT_EQ(err.code, 1);
  EXPECT_EQ(err.out, "can't carry out: delete 77\n");
}

// A word in the place of SERVER that names no server definition is refused
// by name: most often it is a command mistyped, which would otherwise list
// the local tree, or carry out what follows it there.
TEST_F(CommandLineHost, SelectAndFoldersRefuseAServerTheyDoNotKnow) {
  ASSERT_EQ(Tesmora("setup " + data()).code, 0);
  const std::string before = Tesmora("select devices").out;
  ASSERT_TRUE(Has(before, "- [1] Simulated Elvin\n")) << before;
  struct Case {
    const char* args;
    const char* word;
  } cases[] = {
      {"select devices nosuchsrv", "nosuchsrv"},
      {"select devices nosuchsrv rename 1 Renamed", "nosuchsrv"},
      {"select devices nosuchsrv --yes delete 1", "nosuchsrv"},
      {"select devices renam 1 Renamed", "renam"},
      {"folders 1 1 addgrop", "addgrop"},
      {"folders 1 1 nosuchsrv addgroup", "nosuchsrv"},
      {"folders 1 1 nosuchsrv set 1 color red", "nosuchsrv"},
  };
  for (const Case& c : cases) {
    const Outcome r = Tesmora(c.args);
    EXPECT_EQ(r.code, 1) << c.args << "\n" << r.out;
    EXPECT_EQ(r.out, std::string("unknown server '") + c.word + "'\n") << c.args;
  }
  // Nothing changed: the tree is as before, and no view file was made.
  EXPECT_EQ(Tesmora("select devices").out, before);
  EXPECT_FALSE(std::filesystem::exists(data() + "/Settings/View1_1.xml"));
  // "local" names the local server, in any case.
  for (const char* args : {"select devices local", "select devices LOCAL", "folders 1 1 local"}) {
    const Outcome r = Tesmora(args);
    EXPECT_EQ(r.code, 0) << args << "\n" << r.out;
    EXPECT_TRUE(Has(r.out, "] Simulated Elvin\n")) << args << "\n" << r.out;
  }
}

// Each argument of `tesmora xml` is one value, blanks and all: a date with a
// blank before or after it is refused by every action that takes a DATE,
// and an input file whose name holds a blank is found.
TEST_F(CommandLineHost, XmlArgumentsArriveWhole) {
  ASSERT_EQ(Tesmora("setup " + data()).code, 0);
  StartServer();
  const std::string reports = tmp_.file("reports.xml"), request = tmp_.file("my request.xml");
  ASSERT_TRUE(tk::WriteFile(reports, "<?xml version=\"1.0\"?><tesmoraxml><profile/></tesmoraxml>"));
  ASSERT_TRUE(tk::WriteFile(request, "<?xml version=\"1.0\"?><tesmoraxml><query fallpar=\"1\"><select>"
                                     "<device serialnumb=\"SIM_ELV0001\"/></select></query></tesmoraxml>"));
  const std::string out = tmp_.file("out");
  ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
  struct Case {
    const char* action;
    const char* date;
  } cases[] = {
      {"15", "20250101 "}, {"15", " 20250101"}, {"15", "2025-01-01 "},
      {"9", "20250101 "},  {"9", "DAY0 "},      {"12", "20250101 "},
  };
  for (const Case& c : cases) {
    const Outcome r = Tesmora(std::string("xml ACTION=") + c.action + " INPUT=" + reports + " OUTPUT=" + out +
                              "/report.txt 'DATE=" + c.date + "'");
    EXPECT_EQ(r.code, 1) << c.action << " '" << c.date << "'\n" << r.out;
    EXPECT_TRUE(Has(r.out, std::string("DATE='") + c.date + "': no such time\n"))
        << c.action << " '" << c.date << "'\n" << r.out;
    // No report (an upload writes its output empty whatever its end).
    for (const auto& f : std::filesystem::directory_iterator(out))
      EXPECT_EQ(std::filesystem::file_size(f.path()), 0u) << c.action << " " << f.path();
  }
  const Outcome r = Tesmora("xml ACTION=0 'INPUT=" + request + "' OUTPUT=" + out + "/answer.xml");
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_TRUE(Has(tk::ReadFile(out + "/answer.xml"), "serialnumb=\"SIM_ELV0001\"")) << r.out;
}

// ---- a server that is starting, a poll that is stopped, an answer that is replaced ----

// Runs statements on an SQLite file of the installation directly.
void SqlOn(const std::string& file, const char* sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_PRIVATECACHE, nullptr), SQLITE_OK);
  sqlite3_busy_timeout(db, 10000);
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "") << ": " << sql;
  sqlite3_free(err);
  sqlite3_close(db);
}

// The current values `tesmora values` lists: for each simulated meter, the
// time of each of its parameters.
using Times = std::map<std::string, std::map<std::string, std::string>>;
Times CurrentTimes() {
  const Outcome r = Tesmora("values");
  Times out;
  std::istringstream in(r.out.substr(0, r.out.find("newest stored values")));
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string id, day, time, value, name;
    if (!(fields >> id >> day >> time >> value) || !std::getline(fields, name)) continue;
    const size_t from = name.find_first_not_of(' '), at = name.find(" / ");
    if (at == std::string::npos || name.compare(from, 10, "Simulated ") != 0) continue;  // the meters only
    out[name.substr(from, at - from)][id] = day + " " + time;
  }
  return out;
}

// The meters each of whose parameters got a value since `before`.
int MetersReadAgain(const Times& before, const Times& now) {
  int n = 0;
  for (const auto& [meter, params] : before) {
    const auto it = now.find(meter);
    bool all = it != now.end() && !params.empty();
    for (const auto& [id, time] : params) {
      if (!all) break;
      const auto p = it->second.find(id);
      all = p != it->second.end() && p->second != time;
    }
    n += all;
  }
  return n;
}

// Reads a poll's lines up to the end of its first meter's session ("100 …"):
// false when the poll ended or fell silent for a minute first.
bool ReadToFirstEnd(tk::Program& poll, std::string* seen) {
  std::string line;
  while (poll.ReadLine(&line, 60000)) {
    *seen += line + "\n";
    if (line.rfind("100 ", 0) == 0) return true;
  }
  return false;
}

// Polls twice (the first session makes the parameters, the second reads
// them): the current values then.
Times PolledTwice() {
  Times times;
  for (int round = 0; round < 2; ++round) EXPECT_EQ(Tesmora("poll 1").code, 0);
  EXPECT_TRUE(tk::WaitFor(
      [&] {
        times = CurrentTimes();
        return times.size() == 3;
      },
      20000));
  return times;
}

// `TesmoraHost &` and at once the commands that need it: they wait until
// its configuration is loaded, and find the meters it loaded.
TEST_F(CommandLineHost, CommandsRightAfterTheServersStartWaitForItsConfiguration) {
  ASSERT_EQ(Tesmora("setup " + data()).code, 0);
  for (int round = 0; round < 3; ++round) {
    StartServerAtOnce();
    const Outcome poll = Tesmora("poll 1");
    ASSERT_EQ(poll.code, 0) << round << "\n" << poll.out;
    EXPECT_TRUE(Has(poll.out, "polled 3 devices of connection 1\n")) << poll.out;
    StopServer();
    StartServerAtOnce();
    const Outcome values = Tesmora("values");
    EXPECT_EQ(values.code, 0) << values.out;
    EXPECT_GT(Listed(values.out, "current values"), 3) << round << "\n" << values.out;
    EXPECT_GT(Listed(values.out, "newest stored values"), 0) << round << "\n" << values.out;
    StopServer();
  }
  // A server that ends during its start is no server.
  const Outcome none = Tesmora("poll 1");
  EXPECT_EQ(none.out, "tesmora poll: no server runs for this installation (start TesmoraHost)\n");
}

// A server killed with kill -9 and started again at once: a poll run right
// then waits for the new server, before it holds its lock (here: held still
// by the test right after its exec, until the poll says it waits) and while
// it takes over what the killed one left (its atom among it), and succeeds,
// every time.
TEST_F(CommandLineHost, APollRightAfterAKilledServerIsStartedAgainWaitsForTheNewOne) {
  ASSERT_EQ(Tesmora("setup " + data()).code, 0);
  StartServer();
  pid_t server = host_->pid();
  struct Reap {  // the servers the test starts itself are its children
    pid_t* pid;
    ~Reap() {
      if (*pid > 0 && kill(*pid, SIGKILL) == 0) waitpid(*pid, nullptr, 0);
    }
  } reap{&server};
  const std::string program = std::filesystem::canonical(tk::BuildFile("bin/TesmoraHost")).string();
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(kill(server, SIGKILL), 0);
    if (round == 0) {
      host_->Wait();
      host_.reset();
    } else {
      waitpid(server, nullptr, 0);
    }
    // The new server stops at its exec: it runs, not yet holding its lock.
    server = fork();
    ASSERT_GE(server, 0);
    if (server == 0) {
      if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(126);
      execl(program.c_str(), program.c_str(), nullptr);
      _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(server, &status, 0), server);
    ASSERT_TRUE(WIFSTOPPED(status)) << status << " (126: ptrace is not permitted here)";
    ASSERT_EQ(ts::ProcessExePath(static_cast<uint32_t>(server)), program);
    tk::Program poll({"/bin/sh", "-c", "exec " + tk::BuildFile("bin/tesmora") + " poll 1 2>&1"});
    std::string line, seen;
    ASSERT_TRUE(poll.ReadLine(&line, 60000)) << round;
    seen += line + "\n";
    EXPECT_EQ(line, "tesmora poll: the server is starting; waiting for it to load its configuration (at most 30 s)")
        << round;
    EXPECT_FALSE(ts::NamedLock::Held("TesmoraHostMutex0")) << round;
    ASSERT_EQ(ptrace(PTRACE_DETACH, server, nullptr, nullptr), 0);
    while (poll.ReadLine(&line, 60000)) seen += line + "\n";
    EXPECT_EQ(poll.Wait(), 0) << round << "\n" << seen;
    EXPECT_TRUE(Has(seen, "polled 3 devices of connection 1\n")) << round << "\n" << seen;
  }
  ASSERT_EQ(kill(server, SIGTERM), 0);
  int ended = 0;
  ASSERT_EQ(waitpid(server, &ended, 0), server);
  server = 0;
  EXPECT_TRUE(WIFEXITED(ended) && WEXITSTATUS(ended) == 0) << ended;
}

// Commands that need the server, run while it stops (its shutdown flag is
// set, its atom still there or already gone), say so and end at once
// instead of waiting for a start that never comes. The server is held still
// meanwhile, so that it stops only once the commands have run.
TEST_F(CommandLineHost, CommandsWhileTheServerStopsSayItAndEndAtOnce) {
  ASSERT_EQ(Tesmora("setup " + data()).code, 0);
  StartServer();
  TsSharedSection* shared = ts::AttachSharedSection(0);
  ASSERT_NE(shared, nullptr);
  ASSERT_EQ(kill(host_->pid(), SIGSTOP), 0);
  std::atomic_ref<uint32_t>(shared->bShutdown).store(1);
  const std::string request = tmp_.file("request.xml");
  ASSERT_TRUE(tk::WriteFile(request, "<?xml version=\"1.0\"?><tesmoraxml><query from=\"HOUR1\" to=\"CURRENT\">"
                                     "<select><device serialnumb=\"SIM_ELV0001\"/></select></query></tesmoraxml>"));
  for (const bool atom : {true, false}) {
    if (!atom) ts::GlobalDeleteAtom(0, ts::GlobalFindAtom(0, "atomMainThread"));  // its drain is over
    for (const std::string& cmd : std::vector<std::string>{"values", "poll 1", "watch", "xml ACTION=5 INPUT=" + request}) {
      const Outcome r = Tesmora(cmd);
      const std::string name = cmd.substr(0, cmd.find(' '));
      EXPECT_EQ(r.code, 1) << cmd << " " << atom;
      EXPECT_EQ(r.out, "tesmora " + name +
                           ": the server is stopping; run the command again once it has stopped or was started again\n")
          << atom;
    }
  }
  ASSERT_EQ(kill(host_->pid(), SIGCONT), 0);
  StopServer();
  // A server started after it clears the flag: commands find it up.
  StartServerAtOnce();
  const Outcome values = Tesmora("values");
  EXPECT_EQ(values.code, 0) << values.out;
  EXPECT_FALSE(Has(values.out, "stopping")) << values.out;
}

// A poll stopped by ^C closes its session: the meters whose sessions ended
// keep their values, and the poll says so and fails.
TEST_F(CommandLineHost, AStoppedPollKeepsTheValuesOfTheSessionsThatEnded) {
  ASSERT_EQ(Tesmora("setup " + data()).code, 0);
  StartServer();
  const Times before = PolledTwice();
  ASSERT_EQ(before.size(), 3u);
  // A fourth device the server did not load: its session never ends, so the
  // poll is still waiting when it is stopped.
  SqlOn(data() + "/TESMORACNF",
        "INSERT INTO TB_Devices(DevId,IsBranch,SerialNumb,Name,Type,ConnId,ConnStr,IsActive,Flags) "
        "VALUES (5,0,'SIM_ELV0005','Not loaded',8,1,'DEVTYPE=ELV TERM=5',1,0)");
  tk::Program poll({"/bin/sh", "-c", "exec " + tk::BuildFile("bin/tesmora") + " poll 1 2>&1"});
  std::string line, seen;
  int ended = 0;
  while (ended < 2 && poll.ReadLine(&line, 60000)) {
    seen += line + "\n";
    if (line.rfind("100 ", 0) == 0) ++ended;
  }
  ASSERT_EQ(ended, 2) << seen;
  kill(poll.pid(), SIGINT);
  while (poll.ReadLine(&line, 60000)) seen += line + "\n";
  EXPECT_EQ(poll.Wait(), 128 + SIGINT) << seen;
  // The stop, the devices whose sessions ended (the third one's session,
  // under way, ends too: the driver stopped first), and what was handed over.
  EXPECT_TRUE(Has(seen, "tesmora poll: stopped by signal 2: 3 of 4 devices ended their sessions, 1 not polled; the "
                        "values read are kept\n"))
      << seen;
  Times now;
  EXPECT_TRUE(tk::WaitFor(
      [&] {
        now = CurrentTimes();
        return MetersReadAgain(before, now) >= 2;
      },
      20000))
      << MetersReadAgain(before, now);
}

// A poll killed right after a session said "successful" has handed that
// session's values over already: none of them is lost.
TEST_F(CommandLineHost, APollKilledRightAfterASuccessfulSessionLosesNoneOfItsValues) {
  ASSERT_EQ(Tesmora("setup " + data()).code, 0);
  StartServer();
  const Times before = PolledTwice();
  ASSERT_EQ(before.size(), 3u);
  tk::Program poll({tk::BuildFile("bin/tesmora"), "poll", "1"});
  std::string seen;
  ASSERT_TRUE(ReadToFirstEnd(poll, &seen)) << seen;
  kill(poll.pid(), SIGKILL);
  poll.Wait();
  // Every parameter of the meter whose session ended has its new value.
  Times now;
  EXPECT_TRUE(tk::WaitFor(
      [&] {
        now = CurrentTimes();
        return MetersReadAgain(before, now) >= 1;
      },
      20000));
}

// The values stored per parameter, read from the data database itself.
std::map<int, long long> StoredCounts(const std::string& file) {
  std::map<int, long long> out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    for (const char* table : {"Trend2", "Trend4"}) {
      sqlite3_stmt* st = nullptr;
      const std::string sql = std::string("SELECT ObjId,SUM(Cnt) FROM ") + table + " GROUP BY ObjId";
      if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK)
        while (sqlite3_step(st) == SQLITE_ROW) out[sqlite3_column_int(st, 0)] += sqlite3_column_int64(st, 1);
      sqlite3_finalize(st);
    }
  }
  sqlite3_close(db);
  return out;
}

// The number in the last line of the log that holds `text` right before it.
long long NumberAfter(const std::string& log, const std::string& text) {
  const size_t at = log.rfind(text);
  return at == std::string::npos ? -1 : std::atoll(log.c_str() + at + text.size());
}

// A stop while a poll runs, right after a meter's session ended: what the
// poll's session had taken from its driver by then is filed before the
// server ends (the store read with no server running holds it; the next
// start files nothing more), and the stop line counts what waits in the
// ring, which the next start takes over.
TEST_F(CommandLineHost, AStopDuringAPollFilesWhatTheSessionTookAndCountsWhatItLeaves) {
  ASSERT_EQ(Tesmora("setup " + data()).code, 0);
  StartServer();
  ASSERT_EQ(PolledTwice().size(), 3u);
  tk::Program poll({tk::BuildFile("bin/tesmora"), "poll", "1"});
  std::string line, seen;
  ASSERT_TRUE(ReadToFirstEnd(poll, &seen)) << seen;
  StopServer();
  while (poll.ReadLine(&line, 60000)) seen += line + "\n";
  poll.Wait();
  const std::string logFile = data() + "/Logs/Tesmora.log";
  const long long left = NumberAfter(tk::ReadFile(logFile), "SHUTDOWN (не сохранено ");
  ASSERT_GE(left, 0) << tk::ReadFile(logFile);
  const std::map<int, long long> stopped = StoredCounts(data() + "/TESMORA");
  StartServer();
  StopServer();
  EXPECT_EQ(StoredCounts(data() + "/TESMORA"), stopped) << seen;
  const std::string log = tk::ReadFile(logFile);
  if (left != 0) EXPECT_EQ(NumberAfter(log, "От предыдущего запуска осталось "), left) << log;
  else EXPECT_EQ(NumberAfter(log, "CurCashQueInit(): TesmoraDLL_CashQue of the previous run taken over with "), 0) << log;
}

// Values the ring took that the way into the database then refused (with
// TREND=2 every stored value is also a row of the Trend table; a trigger of
// the real SQLite file refuses the rows) fail the poll that read them: its
// exit status is 1 and it names the count; once the table takes rows again
// the same poll succeeds.
TEST_F(CommandLineHost, APollWhoseValuesTheDatabaseRefusedFailsNamingTheCount) {
  const std::string prog = ProgramsIn(tmp_.file("prog"));
  ASSERT_TRUE(tk::WriteFile(prog + "/Tesmora.ini", "@TREND=2\n"));
  ASSERT_EQ(RunCommand(prog + "/tesmora setup " + data()).code, 0);
  SqlOn(data() + "/TESMORA",
        "CREATE TRIGGER refuse BEFORE INSERT ON Trend BEGIN SELECT RAISE(ABORT, 'refused by the test'); END;");
  const std::string log = data() + "/Logs/Tesmora.log";
  const int starts = MainThreadStarts(log);
  host_ = std::make_unique<tk::Program>(std::vector<std::string>{prog + "/TesmoraHost"});
  ASSERT_TRUE(tk::WaitFor(
      [&] { return MainThreadStarts(log) > starts && ts::GlobalFindAtom(0, "atomMainThread") != 0; }, 30000));
  const Outcome refused = RunCommand(prog + "/tesmora poll 1");
  EXPECT_EQ(refused.code, 1) << refused.out;
  const size_t at = refused.out.find("tesmora poll: the server refused ");
  ASSERT_NE(at, std::string::npos) << refused.out;
  EXPECT_GT(std::atoi(refused.out.c_str() + at + 33), 0) << refused.out;
  EXPECT_TRUE(Has(refused.out, " as Trend rows the database refused); they are not stored")) << refused.out;
  EXPECT_FALSE(Has(refused.out, "polled 3 devices")) << refused.out;
  EXPECT_TRUE(Has(tk::ReadFile(log), "таблица Trend не приняла")) << tk::ReadFile(log);
  SqlOn(data() + "/TESMORA", "DROP TRIGGER refuse;");
  const Outcome taken = RunCommand(prog + "/tesmora poll 1");
  EXPECT_EQ(taken.code, 0) << taken.out;
  EXPECT_FALSE(Has(taken.out, "refused")) << taken.out;
}

// The same through `tesmora xml`: an import (ACTION 3) whose values the
// ring took and the way into the database then refused, and a poll
// (ACTION 5) whose values it refused, fail (exit status 1) naming the count
// in the answer; once the table takes rows again the same job succeeds.
TEST_F(CommandLineHost, AnImportOrAPollWhoseValuesTheDatabaseRefusedFailsNamingTheCount) {
  const std::string prog = ProgramsIn(tmp_.file("prog"));
  ASSERT_TRUE(tk::WriteFile(prog + "/Tesmora.ini", "@TREND=2\n"));
  ASSERT_EQ(RunCommand(prog + "/tesmora setup " + data()).code, 0);
  const std::string log = data() + "/Logs/Tesmora.log";
  const int starts = MainThreadStarts(log);
  host_ = std::make_unique<tk::Program>(std::vector<std::string>{prog + "/TesmoraHost"});
  ASSERT_TRUE(tk::WaitFor(
      [&] { return MainThreadStarts(log) > starts && ts::GlobalFindAtom(0, "atomMainThread") != 0; }, 30000));
  const std::string work = tmp_.file("work");
  std::filesystem::create_directories(work);
  auto u8 = [](const char8_t* text) { return std::string(reinterpret_cast<const char*>(text)); };
  const struct {
    const char* name;
    int action;
    std::string request;
    std::string refused;  // what the answer names
    int code;             // the exit status (3: changed, then failed)
  } cases[] = {
      {"import", 3,
       "<data><select><device serialnumb=\"SIM_IMP1\"><par memind=\"9001\" period=\"1800\">"
       "<v>20260101T01:1,2,3</v><p t=\"20260101T03\" v=\"4\"/></par></device></select></data>",
       u8(u8"Сервер не сохранил 4 значений при записи в БД (таблица Trend не приняла: 4): они не сохранены"), 3},
      {"poll", 5,
       "<query from=\"HOUR1\" to=\"CURRENT\" seslim=\"60\" fallpar=\"1\"><select>"
       "<device serialnumb=\"SIM_ELV0001\"/></select></query>",
       u8(u8" значений при записи в БД (таблица Trend не приняла: "), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(
        tk::WriteFile(work + "/in.xml", "<?xml version=\"1.0\"?><tesmoraxml>" + c.request + "</tesmoraxml>"));
    const std::string run = prog + "/tesmora xml ACTION=" + std::to_string(c.action) + " INPUT=" + work +
                            "/in.xml OUTPUT=" + work + "/out.xml";
    SqlOn(data() + "/TESMORA",
          "CREATE TRIGGER refuse BEFORE INSERT ON Trend BEGIN SELECT RAISE(ABORT, 'refused by the test'); END;");
    const Outcome refused = RunCommand(run);
    const std::string answer = tk::ReadFile(work + "/out.xml");
    EXPECT_EQ(refused.code, c.code) << refused.out << answer;
    EXPECT_TRUE(Has(answer, c.refused)) << answer;
    EXPECT_TRUE(Has(answer, u8(u8"<err>"))) << answer;
    SqlOn(data() + "/TESMORA", "DROP TRIGGER refuse;");
    const Outcome taken = RunCommand(run);
    const std::string taken_answer = tk::ReadFile(work + "/out.xml");
    EXPECT_EQ(taken.code, 0) << taken.out << taken_answer;
    EXPECT_FALSE(Has(taken_answer, u8(u8"Сервер не сохранил"))) << taken_answer;
  }
  EXPECT_TRUE(Has(tk::ReadFile(log), "таблица Trend не приняла")) << tk::ReadFile(log);
}

// The end codes (object 502) of the meters as the data database stores them
// in its Current table.
std::map<int, double> StoredEndCodes(const std::string& data) {
  std::map<int, double> out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2((data + "/TESMORA").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_exec(db, ("ATTACH DATABASE '" + data + "/TESMORACNF' AS cnf").c_str(), nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db,
                           "SELECT c.ObjId,c.Val FROM Current c JOIN cnf.TB_Objects o ON o.ObjId=c.ObjId "
                           "WHERE o.MemInd=502",
                           -1, &st, nullptr) == SQLITE_OK)
      while (sqlite3_step(st) == SQLITE_ROW) out[sqlite3_column_int(st, 0)] = sqlite3_column_double(st, 1);
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

// The server stops while a poll runs, right after a meter's session ended
// (the next one under way): the poll stops its driver, so that the session
// under way ends with its own end line and its end code stored; no session
// begins after it; the poll names the stop, the devices ended and what was
// handed over, and fails.
TEST_F(CommandLineHost, AServerStopDuringAPollEndsEverySessionThatBegan) {
  ASSERT_EQ(Tesmora("setup " + data()).code, 0);
  StartServer();
  ASSERT_EQ(PolledTwice().size(), 3u);
  tk::Program poll({"/bin/sh", "-c", "exec " + tk::BuildFile("bin/tesmora") + " poll 1 2>&1"});
  std::string line, seen;
  ASSERT_TRUE(ReadToFirstEnd(poll, &seen)) << seen;
  StopServer();
  while (poll.ReadLine(&line, 60000)) seen += line + "\n";
  EXPECT_EQ(poll.Wait(), 1) << seen;
  // Each session begun says so (the information line "2 …" of its
  // generation, the one that ends with ".."), each has one end.
  int begun = 0, ends = 0;
  std::istringstream in(seen);
  for (std::string l; std::getline(in, l);) {
    if (l.rfind("  2 ", 0) == 0 && l.size() > 6 && l.compare(l.size() - 2, 2, "..") == 0) ++begun;
    if (l.rfind("100 ", 0) == 0 || l.rfind("101 ", 0) == 0) ++ends;
  }
  EXPECT_GE(begun, 1) << seen;
  EXPECT_EQ(ends, begun) << seen;
  EXPECT_TRUE(Has(seen, "tesmora poll: the server stopped: " + std::to_string(ends) + " of 3 devices ended their sessions"))
      << seen;
  const std::map<int, double> codes = StoredEndCodes(data());
  EXPECT_EQ(codes.size(), 3u) << seen;
  for (const auto& [id, code] : codes) EXPECT_NE(code, -1) << "parameter " << id << " kept \"session under way\"\n" << seen;
}

// `tesmora xml ACTION=5` stopped by SIGTERM, SIGINT or SIGHUP right after a meter's
// session ended: the session under way ends with its code (no end code left
// "under way"), the answer is written with each device's end message or the
// devices counted as not polled, and the command ends within seconds with
// 128 + the signal, naming it.
TEST_F(CommandLineHost, XmlPollStoppedBySignalEndsItsSessionsAndSaysSo) {
  ASSERT_EQ(Tesmora("setup " + data()).code, 0);
  StartServer();
  ASSERT_EQ(PolledTwice().size(), 3u);
  const std::string request = tmp_.file("request.xml");
  ASSERT_TRUE(tk::WriteFile(request, "<?xml version=\"1.0\"?><tesmoraxml><query from=\"HOUR1\" to=\"CURRENT\" "
                                     "seslim=\"60\" fallpar=\"1\"><select><device serialnumb=\"SIM_ELV0001\"/>"
                                     "<device serialnumb=\"SIM_EMH0002\"/><device serialnumb=\"SIM_KPC0003\"/>"
                                     "</select></query></tesmoraxml>"));
  std::string all;
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    tk::Program job({"/bin/sh", "-c",
                     "exec " + tk::BuildFile("bin/tesmora") + " xml ACTION=5 INPUT=" + request +
                         " OUTPUT=" + tmp_.file("answer.xml") + " 2>&1"});
    std::string line, seen;
    while (job.ReadLine(&line, 60000)) {
      seen += line + "\n";
      if (line.rfind("DEV=SIM_ELV0001 CODE=", 0) == 0) break;
    }
    ASSERT_TRUE(Has(seen, "DEV=SIM_ELV0001 CODE=1")) << seen;
    ASSERT_EQ(kill(job.pid(), sig), 0);
    const time_t asked = time(nullptr);
    while (job.ReadLine(&line, 60000)) seen += line + "\n";
    EXPECT_EQ(job.Wait(), 128 + sig) << seen;
    EXPECT_LT(time(nullptr) - asked, 30) << seen;
    EXPECT_TRUE(Has(seen, "tesmora xml: ACTION=5 stopped by signal " + std::to_string(sig))) << seen;
    // The answer is written: every device with its end message, or among
    // those not polled.
    const std::string doc = tk::ReadFile(tmp_.file("answer.xml"));
    int told = 0;
    for (const char* serial : {"SIM_ELV0001", "SIM_EMH0002", "SIM_KPC0003"}) {
      const size_t at = doc.find(std::string("<device serialnumb=\"") + serial + "\"");
      const size_t end = at == std::string::npos ? at : doc.find("</device>", at);
      const std::string part = at == std::string::npos ? "" : doc.substr(at, end - at);
      told += Has(part, "Session sucessful") || Has(part, "Session unsucessful") ? 1 : 0;
    }
    // "Не опрошено устройств: N" (the output is UTF-8)
    const std::string notPolled =
        "\xD0\x9D\xD0\xB5 \xD0\xBE\xD0\xBF\xD1\x80\xD0\xBE\xD1\x88\xD0\xB5\xD0\xBD\xD0\xBE "
        "\xD1\x83\xD1\x81\xD1\x82\xD1\x80\xD0\xBE\xD0\xB9\xD1\x81\xD1\x82\xD0\xB2: ";
    int left = 0;
    if (const size_t at = seen.find(notPolled); at != std::string::npos)
      left = std::atoi(seen.c_str() + at + notPolled.size());
    EXPECT_EQ(told + left, 3) << seen << doc;
    all += seen;
  }
  StopServer();
  // (the server writes the current values on its stop)
  const std::map<int, double> codes = StoredEndCodes(data());
  EXPECT_EQ(codes.size(), 3u) << all;
  for (const auto& [id, code] : codes) EXPECT_NE(code, -1) << "parameter " << id << " kept \"session under way\"\n" << all;
}

// A device whose ConnStr leaves a quote open (its name with a blank, and one
// without) is not handed to the driver: it ends at once with its own 101
// naming the row, its password never swallowing the kernel's keys; the poll
// ends within seconds and the connection's other device is polled.
TEST_F(CommandLineHost, ADeviceStringLeftOpenEndsItsDeviceAtOnceAndThePollGoesOn) {
  ASSERT_EQ(Tesmora("setup " + data()).code, 0);
  SqlOn(data() + "/TESMORACNF",
        "UPDATE TB_Devices SET ConnStr='TERM=3 DEVTYPE=KPC PASSW=\"s3cr3t' WHERE DevId=3;"
        "UPDATE TB_Devices SET ConnStr='DEVTYPE=EMH TERM=2 PASSW=\"s3cr3t',Name='EMH' WHERE DevId=2;");
  StartServer();
  const time_t begun = time(nullptr);
  const Outcome r = Tesmora("poll 1");
  const time_t took = time(nullptr) - begun;
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_LT(took, 60) << r.out;
  for (int dev : {2, 3})
    EXPECT_TRUE(Has(r.out, "101 Session unsucessful, ERR=-22 DEV=" + std::to_string(dev) + " device " +
                               std::to_string(dev) + " (TB_Devices) not handed to the driver: its ConnStr does not read"))
        << dev << "\n" << r.out;
  EXPECT_TRUE(Has(r.out, "100 Session sucessful, DEV=1")) << r.out;
  EXPECT_TRUE(Has(r.out, "tesmora poll: 2 of 3 devices failed")) << r.out;
  EXPECT_FALSE(Has(r.out + tk::ReadFile(data() + "/Logs/Tesmora.log"), "s3cr3t"));
  StopServer();
}

// ACTION 5 asks a device whose ConnStr leaves a quote open and a good meter
// of the same connection, in either order: the one ends at once with its own
// 101 in its log and its code, nothing asked of it; the meter is read in the
// same request; the poll ends well within its session time and fails.
TEST_F(CommandLineHost, XmlPollEndsADeviceLeftUnlinkedAtOnceAndReadsTheOtherMeter) {
  ASSERT_EQ(Tesmora("setup " + data()).code, 0);
  StartServer();
  ASSERT_EQ(PolledTwice().size(), 3u);
  StopServer();
  SqlOn(data() + "/TESMORACNF", "UPDATE TB_Devices SET ConnStr='TERM=3 DEVTYPE=KPC PASSW=\"s3cr3t' WHERE DevId=3;");
  StartServer();
  const std::string request = tmp_.file("request.xml"), answer = tmp_.file("answer.xml");
  const std::string bad = "<device serialnumb=\"SIM_KPC0003\"/>", good = "<device serialnumb=\"SIM_ELV0001\"/>";
  for (const std::string& devices : {bad + good, good + bad}) {
    SCOPED_TRACE(devices);
    ASSERT_TRUE(tk::WriteFile(request, "<?xml version=\"1.0\"?><tesmoraxml><query from=\"HOUR1\" to=\"CURRENT\" seslim=\"60\" "
                           "fallpar=\"1\"><select>" + devices + "</select></query></tesmoraxml>"));
    const time_t begun = time(nullptr);
    const Outcome r = Tesmora("xml ACTION=5 INPUT=" + request + " OUTPUT=" + answer);
    EXPECT_LT(time(nullptr) - begun, 30) << r.out;
    EXPECT_NE(r.code, 0) << r.out;
    EXPECT_TRUE(Has(r.out, "DEV=SIM_KPC0003 CODE=-22")) << r.out;
    EXPECT_TRUE(Has(r.out, "DEV=SIM_ELV0001 CODE=1")) << r.out;
    const std::string doc = tk::ReadFile(answer);
    // Each device's part of the answer: from its element to the next one's.
    const auto part = [&](const std::string& serial) {
      const size_t at = doc.find("<device serialnumb=\"" + serial + "\"");
      if (at == std::string::npos) return std::string();
      const size_t end = doc.find("<device ", at + 1);
      return doc.substr(at, end == std::string::npos ? std::string::npos : end - at);
    };
    const std::string kpc = part("SIM_KPC0003"), elv = part("SIM_ELV0001");
    EXPECT_TRUE(Has(kpc, "Session unsucessful, ERR=-22 DEV=3 device 3 (TB_Devices) not handed to the driver")) << doc;
    EXPECT_FALSE(Has(kpc, "<p t=")) << doc;
    EXPECT_TRUE(Has(elv, "Session sucessful, DEV=1")) << doc;
    EXPECT_TRUE(Has(elv, "<p t=")) << doc;
    EXPECT_FALSE(Has(doc + r.out, "s3cr3t")) << doc;
  }
  StopServer();
}

// The answer of `tesmora xml` replaces OUTPUT only once the job succeeded: a
// job that fails, or is killed while it runs, leaves the previous answer and
// no file of its own.
TEST_F(CommandLineHost, XmlReplacesItsOutputOnlyWithAFinishedAnswer) {
  ASSERT_EQ(Tesmora("setup " + data()).code, 0);
  StartServer();
  const std::string answer = tmp_.file("answer.xml"), request = tmp_.file("request.xml");
  const std::string old = "<?xml version=\"1.0\"?><old/>\n";
  auto onlyAnswer = [&] {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(tmp_.path()))
      if (e.path().filename().string().find("answer") != std::string::npos) names.push_back(e.path().filename());
    return names;
  };
  ASSERT_TRUE(tk::WriteFile(answer, old));
  // A failed job: its errors are shown, the old answer stays.
  ASSERT_TRUE(tk::WriteFile(request, "<?xml version=\"1.0\"?><tesmoraxml/>"));
  Outcome r = Tesmora("xml ACTION=7 INPUT=" + request + " OUTPUT=" + answer);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "err: section 'query' absent\nresult=-1\n");
  EXPECT_EQ(tk::ReadFile(answer), old);
  EXPECT_EQ(onlyAnswer(), std::vector<std::string>{"answer.xml"});
  // A job killed while it polls two meters (a session takes the simulator
  // two seconds): at its first line.
  ASSERT_TRUE(tk::WriteFile(request, "<?xml version=\"1.0\"?><tesmoraxml><query from=\"HOUR1\" to=\"CURRENT\" "
                                     "seslim=\"60\" fallpar=\"1\"><select><device serialnumb=\"SIM_ELV0001\"/>"
                                     "<device serialnumb=\"SIM_KPC0003\"/></select></query></tesmoraxml>"));
  // It is killed at once should a file of its own show beside OUTPUT first.
  {
    const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, tmp_.path().c_str(), IN_CREATE | IN_MOVED_TO), 0);
    tk::Program job({tk::BuildFile("bin/tesmora"), "xml", "ACTION=5", "INPUT=" + request, "OUTPUT=" + answer});
    std::atomic<bool> running{true};
    std::thread watcher([&] {
      alignas(inotify_event) char buf[4096];
      pollfd p{watch, POLLIN, 0};
      while (running && poll(&p, 1, 10) >= 0) {
        const ssize_t n = read(watch, buf, sizeof buf);
        for (ssize_t at = 0; at < n;) {
          const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
          if (e->len && std::string(e->name).find("answer") != std::string::npos) kill(job.pid(), SIGKILL);
          at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
      }
    });
    std::string line;
    const bool ran = job.ReadLine(&line, 60000);  // the job's first message: it runs
    kill(job.pid(), SIGKILL);
    running = false;
    watcher.join();
    close(watch);
    EXPECT_TRUE(ran);
    EXPECT_NE(job.Wait(), 0) << "the job ended before it was killed";
  }
  EXPECT_EQ(tk::ReadFile(answer), old);
  EXPECT_EQ(onlyAnswer(), std::vector<std::string>{"answer.xml"});  // nothing of the killed job is left
  // A job that succeeds replaces it.
  r = Tesmora("xml ACTION=5 INPUT=" + request + " OUTPUT=" + answer);
  EXPECT_EQ(r.code, 0) << r.out;
  const std::string doc = tk::ReadFile(answer);
  EXPECT_NE(doc.find("serialnumb=\"SIM_ELV0001\""), std::string::npos) << doc;
  EXPECT_EQ(onlyAnswer(), std::vector<std::string>{"answer.xml"});
  struct stat st {};
  ASSERT_EQ(stat(answer.c_str(), &st), 0);
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);  // as a file the job makes itself
}

// An answer goes where OUTPUT points, as the shell means it: through a link
// to its target, into a device, a pipe or a FIFO as a stream. What stands
// there is never read, and an answer that cannot be written fails the job.
TEST_F(CommandLineHost, XmlAnswersGoWhereOutputPoints) {
  ASSERT_EQ(Tesmora("setup " + data()).code, 0);
  StartServer();
  const std::string target = tmp_.file("target.xml"), link = tmp_.file("link.xml");
  const std::string request = tmp_.file("request.xml");
  ASSERT_TRUE(tk::WriteFile(request, "<?xml version=\"1.0\"?><tesmoraxml><query fallpar=\"1\"><select>"
                                     "<device serialnumb=\"SIM_ELV0001\"/></select></query></tesmoraxml>"));
  ASSERT_EQ(symlink("target.xml", link.c_str()), 0);
  for (const std::string& action :
       {std::string("ACTION=1"), std::string("ACTION=16"), "ACTION=0 INPUT=" + request, "ACTION=10 INPUT=" + request}) {
    ASSERT_TRUE(tk::WriteFile(target, "old"));
    const Outcome r = Tesmora("xml " + action + " OUTPUT=" + link);
    EXPECT_EQ(r.code, 0) << action << r.out;
    struct stat st {};
    EXPECT_TRUE(lstat(link.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) << action;
    EXPECT_TRUE(Has(tk::ReadFile(target), "<tesmoraxml")) << action << tk::ReadFile(target);
  }
  // Standard output: the answer among the job's lines. A link of the test's
  // own made as /dev/stdout is comes first, so that a job that would
  // replace the link never reaches the machine's.
  const std::string stdoutLink = tmp_.file("stdout");
  ASSERT_EQ(symlink("/proc/self/fd/1", stdoutLink.c_str()), 0);
  Outcome r;
  for (const std::string& output : {stdoutLink, std::string("/dev/stdout")}) {
    r = Tesmora("xml ACTION=16 OUTPUT=" + output);
    EXPECT_EQ(r.code, 0) << r.out;
    ASSERT_TRUE(Has(r.out, "<registry REGROOT=\"Tesmora registry\">")) << output << r.out;
    EXPECT_TRUE(Has(r.out, "</tesmoraxml>\nresult=1\n")) << r.out;
  }
  // A FIFO with a reader; a pipe.
  const std::string fifo = tmp_.file("answer.fifo"), got = tmp_.file("got.xml");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string job = std::filesystem::absolute(tk::BuildFile("bin/tesmora")).string() + " xml ACTION=1 OUTPUT=";
  r = RunCommand("cat " + fifo + " > " + got + " & " + job + fifo + "; s=$?; wait; exit $s");
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_TRUE(Has(tk::ReadFile(got), "<TesmoraCNF")) << tk::ReadFile(got);
  r = RunCommand(job + stdoutLink + " | grep -c '<table name='");
  EXPECT_EQ(r.out, "20\n");
  // A device that takes nothing, and a folder that is not there: the job
  // says why and fails at once.
  for (const char* action : {"ACTION=1", "ACTION=16"}) {
    for (const std::string& output : {std::string("/dev/full"), tmp_.file("no/such/r.xml")}) {
      r = Tesmora(std::string("xml ") + action + " OUTPUT=" + output);
      EXPECT_EQ(r.code, 1) << action << " " << output << r.out;
      EXPECT_TRUE(Has(r.out, "can't write " + output + ": ")) << r.out;
      EXPECT_TRUE(Has(r.out, "result=-1\n")) << r.out;
    }
  }
}

// A job that is refused, fails or has no answer leaves an existing OUTPUT
// byte for byte, and a link as it was.
TEST_F(CommandLineHost, XmlJobsWithoutAnAnswerLeaveOutputAsItWas) {
  ASSERT_EQ(Tesmora("setup " + data()).code, 0);
  StartServer();
  const std::string keep = tmp_.file("keep.txt"), link = tmp_.file("keep-link.txt");
  const std::string request = tmp_.file("request.xml");
  ASSERT_TRUE(tk::WriteFile(request, "<?xml version=\"1.0\"?><tesmoraxml><query fallpar=\"1\"><select>"
                                     "<device serialnumb=\"SIM_ELV0001\"/></select></query></tesmoraxml>"));
  ASSERT_EQ(symlink("keep.txt", link.c_str()), 0);
  const std::string old("kept\0\xff bytes\n", 13);
  for (const std::string& output : {keep, link}) {
    for (const std::string& keys : {std::string("ACTION=11"), "ACTION=99 INPUT=" + request, "ACTION=12 INPUT=" + request + " GROUPID=abc",
                                   "ACTION=10 INPUT=" + request + " limit=abc", "ACTION=8 INPUT=" + request}) {
      ASSERT_TRUE(tk::WriteFile(keep, old));
      const Outcome r = Tesmora("xml " + keys + " OUTPUT=" + output);
      EXPECT_EQ(tk::ReadFile(keep), old) << keys << " " << output << r.out;
      struct stat st {};
      EXPECT_TRUE(lstat(link.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) << keys;
    }
  }
}

// A dump and a saved configuration keep their side files in a folder
// beside the OUTPUT named, and a dump loads back from beside its INPUT.
TEST_F(CommandLineHost, XmlSideFoldersLieBesideTheNamedOutput) {
  ASSERT_EQ(Tesmora("setup " + data()).code, 0);
  StartServer();
  SqlOn(data() + "/TESMORACNF", "UPDATE TB_Devices SET Notes=X'6E6F746573206F66206F6E65' WHERE SerialNumb='SIM_ELV0001'");
  const std::string out = tmp_.file("out"), job = "cd " + out + " && " +
                                                   std::filesystem::absolute(tk::BuildFile("bin/tesmora")).string() +
                                                   " xml ";
  std::filesystem::create_directories(out);
  Outcome r = RunCommand(job + "ACTION=4 OUTPUT=dump.xml");
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_TRUE(Has(r.out, "result=1\n")) << r.out;
  EXPECT_TRUE(Has(tk::ReadFile(out + "/dump.files/TB_Devices"), "'SIM_ELV0001'"));
  r = RunCommand(job + "ACTION=1 OUTPUT=conf.xml");
  EXPECT_EQ(r.code, 0) << r.out;
  const std::string conf = tk::ReadFile(out + "/conf.xml");
  // (a cell stored unpacked is saved byte for byte: BINRAW)
  const size_t at = conf.find("BINRAW('conf.files\\BIN");
  ASSERT_NE(at, std::string::npos) << conf;
  const std::string file = conf.substr(at + 19, conf.find("')", at) - at - 19);
  EXPECT_EQ(tk::ReadFile(out + "/conf.files/" + file), "notes of one");
  r = RunCommand(job + "ACTION=13 INPUT=dump.xml OUTPUT=upd.xml");
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_TRUE(Has(tk::ReadFile(out + "/upd.xml"), "(0 ")) << tk::ReadFile(out + "/upd.xml");
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(out)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"conf.files", "conf.xml", "dump.files", "dump.xml", "upd.xml"}));
}

// The element of the table `name` in a configuration document or dump.
std::string TableElement(const std::string& doc, const std::string& name) {
  const size_t at = doc.find("<table name=\"" + name + "\"");
  if (at == std::string::npos) return "";
  const size_t end = doc.find("</table>", at);
  return end == std::string::npos ? "" : doc.substr(at, end + 8 - at);
}

// A configuration document or dump that names a table twice is refused by
// name before anything is emptied (the second would empty what the first
// loaded); a dump load that could not load a table ends non-zero, and with
// code 3, saying what it loaded, when it loaded others.
TEST_F(CommandLineHost, XmlLoadsNamingATableTwiceChangeNothing) {
  ASSERT_EQ(Tesmora("setup " + data()).code, 0);
  StartServer();
  const std::string out = tmp_.file("out");
  std::filesystem::create_directories(out);
  ASSERT_EQ(TesmoraXml(out, "ACTION=1 OUTPUT=conf.xml").code, 0);
  ASSERT_EQ(TesmoraXml(out, "ACTION=4 OUTPUT=dump.xml").code, 0);
  const std::string conf = tk::ReadFile(out + "/conf.xml"), dump = tk::ReadFile(out + "/dump.xml");
  const std::string devices = TableElement(conf, "TB_Devices");
  ASSERT_GT(std::count(devices.begin(), devices.end(), '\n'), 3) << devices;
  // The configuration's TB_Devices again, with its first row only.
  std::string once = devices;
  const size_t first = once.find("</row>");
  ASSERT_NE(first, std::string::npos) << devices;
  for (size_t at; (at = once.find("<row>", first)) != std::string::npos;)
    once.erase(at, once.find("</row>", at) + 6 - at);
  std::string twice = conf;
  twice.insert(twice.find(devices) + devices.size(), once);
  ASSERT_TRUE(tk::WriteFile(out + "/twice.xml", twice));
  XmlRun r = TesmoraXml(out, "ACTION=2 INPUT=twice.xml OUTPUT=loaded.xml");
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_TRUE(Has(r.err, "XmlCnfNew(): table 'TB_Devices' is named twice in the document: the job is refused, "
                         "nothing was changed"))
      << r.err;
  const std::string dumped = TableElement(dump, "TB_Devices");
  ASSERT_FALSE(dumped.empty()) << dump;
  std::string dumpTwice = dump;
  dumpTwice.insert(dumpTwice.find(dumped) + dumped.size(), dumped);
  ASSERT_TRUE(tk::WriteFile(out + "/dump-twice.xml", dumpTwice));
  r = TesmoraXml(out, "ACTION=13 INPUT=dump-twice.xml OUTPUT=loaded.xml");
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_TRUE(Has(r.err, "XmlDBUpdate(): table 'TB_Devices' is named twice in the document")) << r.err;
  ASSERT_EQ(TesmoraXml(out, "ACTION=1 OUTPUT=after.xml").code, 0);
  EXPECT_EQ(TableElement(tk::ReadFile(out + "/after.xml"), "TB_Devices"), devices);
  EXPECT_FALSE(std::filesystem::exists(out + "/loaded.xml"));

  // A dump whose TB_Modems the database lacks could not be loaded whole:
  // it is refused before any table is emptied.
  std::string missing = dump;
  const std::string modems = "<table name=\"TB_Modems\"";
  const size_t at = missing.find(modems);
  ASSERT_NE(at, std::string::npos) << dump;
  missing.replace(at, modems.size(), "<table name=\"TB_Nothing\"");
  ASSERT_TRUE(tk::WriteFile(out + "/missing.xml", missing));
  std::filesystem::copy(out + "/dump.files", out + "/missing.files", std::filesystem::copy_options::recursive);
  SqlOn(data() + "/TESMORACNF", "UPDATE TB_Devices SET Name='changed' WHERE DevId=4");
  r = TesmoraXml(out, "ACTION=13 INPUT=missing.xml OUTPUT=loaded.xml");
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_TRUE(Has(r.out, "result=-1\n")) << r.out;
  EXPECT_TRUE(Has(r.err, " TB_Nothing: nothing was loaded")) << r.err;
  EXPECT_FALSE(Has(r.err, "changed, then failed")) << r.err;
  ASSERT_EQ(TesmoraXml(out, "ACTION=1 OUTPUT=after.xml").code, 0);
  EXPECT_TRUE(Has(TableElement(tk::ReadFile(out + "/after.xml"), "TB_Devices"), "'changed'"));
}

// Loads through `tesmora xml` while the server runs. A row short by a field
// is refused by ACTIONs 2 and 13 and changes nothing; a dump load that fails
// on its last table changes no table; a poll right after a dump load uses
// the device string loaded; two configuration loads keep the backup of the
// configuration before the first, and each backup is its owner's only.
TEST_F(CommandLineHost, XmlLoadsAreWholeAndTakeEffect) {
  ASSERT_EQ(Tesmora("setup " + data()).code, 0);
  StartServer();
  const std::string out = tmp_.file("out");
  std::filesystem::create_directories(out);
  SqlOn(data() + "/TESMORACNF", "INSERT INTO TB_Chan(ChanId,ObjId) VALUES (7,1)");
  ASSERT_EQ(TesmoraXml(out, "ACTION=1 OUTPUT=conf.xml").code, 0);
  ASSERT_EQ(TesmoraXml(out, "ACTION=4 OUTPUT=dump.xml").code, 0);
  const std::string conf = tk::ReadFile(out + "/conf.xml"), rows = tk::ReadFile(out + "/dump.files/TB_Devices");
  auto devices = [&] {
    EXPECT_EQ(TesmoraXml(out, "ACTION=1 OUTPUT=now.xml").code, 0);
    return TableElement(tk::ReadFile(out + "/now.xml"), "TB_Devices");
  };
  const std::string before = devices();

  // The first device's row without its last field, in the save and in the dump.
  std::string shortConf = conf;
  const size_t row = shortConf.find("<row>1,0,", shortConf.find("<table name=\"TB_Devices\""));
  ASSERT_NE(row, std::string::npos) << conf;
  const size_t end = shortConf.find("</row>", row);
  shortConf.erase(shortConf.rfind(',', end), end - shortConf.rfind(',', end));
  ASSERT_TRUE(tk::WriteFile(out + "/short.xml", shortConf));
  XmlRun r = TesmoraXml(out, "ACTION=2 INPUT=short.xml OUTPUT=loaded.xml");
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_TRUE(Has(r.err, "23 fields for 24 columns: column 24 (Notes) has no field")) << r.err;
  EXPECT_EQ(devices(), before);
  std::filesystem::copy(out + "/dump.files", out + "/short.files", std::filesystem::copy_options::recursive);
  std::filesystem::copy_file(out + "/dump.xml", out + "/short.xml", std::filesystem::copy_options::overwrite_existing);
  const size_t line = rows.find('\n');
  ASSERT_TRUE(tk::WriteFile(out + "/short.files/TB_Devices", rows.substr(0, rows.rfind(',', line)) + rows.substr(line)));
  r = TesmoraXml(out, "ACTION=13 INPUT=short.xml OUTPUT=loaded.xml");
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_TRUE(Has(r.err, "23 fields for 24 columns: column 24 (Notes) has no field")) << r.err;
  EXPECT_EQ(devices(), before);

  // The dump with another string for the first device; the database refuses
  // the row of its last table: no table changes.
  std::filesystem::copy(out + "/dump.files", out + "/other.files", std::filesystem::copy_options::recursive);
  std::filesystem::copy_file(out + "/dump.xml", out + "/other.xml");
  std::string other = rows;
  const std::string simulated = "'DEVTYPE=ELV TERM=1'";
  ASSERT_NE(other.find(simulated), std::string::npos) << rows;
  other.replace(other.find(simulated), simulated.size(), "'DEVTYPE=LOADED TERM=1'");
  ASSERT_TRUE(tk::WriteFile(out + "/other.files/TB_Devices", other));
  SqlOn(data() + "/TESMORACNF",
        "CREATE TRIGGER refuse BEFORE INSERT ON TB_Chan WHEN NEW.ChanId=7 BEGIN SELECT RAISE(ABORT,'no seven'); END");
  r = TesmoraXml(out, "ACTION=13 INPUT=other.xml OUTPUT=loaded.xml");
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_TRUE(Has(r.err, "no seven")) << r.err;
  EXPECT_FALSE(Has(r.err, "changed, then failed")) << r.err;
  EXPECT_EQ(devices(), before);
  // Loaded, the string reaches the next poll at once: the driver reads it.
  SqlOn(data() + "/TESMORACNF", "DROP TRIGGER refuse");
  r = TesmoraXml(out, "ACTION=13 INPUT=other.xml OUTPUT=loaded.xml");
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  Outcome polled = Tesmora("poll 1");
  EXPECT_EQ(polled.code, 0) << polled.out;
  EXPECT_TRUE(Has(polled.out, "unsupported value LOADED")) << polled.out;

  // Two configuration loads (in one minute, or two): the configuration
  // before the first stays in its backup.
  SqlOn(data() + "/TESMORACNF", "UPDATE TB_Devices SET Name='before the first' WHERE DevId=4");
  for (int load = 0; load < 2; ++load) {
    r = TesmoraXml(out, "ACTION=2 INPUT=conf.xml OUTPUT=loaded.xml");
    EXPECT_EQ(r.code, 0) << r.out << r.err;
  }
  std::vector<std::string> backups;
  for (const auto& e : std::filesystem::directory_iterator(data() + "/Logs"))
    if (e.is_directory()) backups.push_back(e.path().string() + "/TesmoraCNF.xml");
  ASSERT_EQ(backups.size(), 2u);
  int first = 0;
  for (const std::string& b : backups) {
    first += Has(tk::ReadFile(b), "'before the first'");
    struct stat st {};
    ASSERT_EQ(stat(b.c_str(), &st), 0) << b;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << b;
  }
  EXPECT_EQ(first, 1);
}

// The descriptors of a process, each as its link names it ("/dev/null",
// "pipe:[123]", a path).
std::map<int, std::string> Descriptors(pid_t pid) {
  std::map<int, std::string> fds;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    char target[PATH_MAX] = "";
    const ssize_t n = readlink(e.path().c_str(), target, sizeof target - 1);
    if (n > 0) fds[std::atoi(e.path().filename().c_str())] = std::string(target, static_cast<size_t>(n));
  }
  return fds;
}

// With no server running, an XML job has the kernel start the
// installation's server, which gets none of the job's descriptors: a
// pipeline around the job ends with it and hands its answer over. The job
// names the server's pid on stderr and how to stop it.
TEST_F(CommandLineHost, AJobThatStartsTheServerHoldsNoneOfItsCallersDescriptors) {
  ASSERT_EQ(Tesmora("setup " + data()).code, 0);
  ASSERT_FALSE(ts::NamedLock::Held("TesmoraHostMutex0"));
  const std::string answer = tmp_.file("c.xml"), err = tmp_.file("err.txt");
  pid_t server = 0;
  struct StopStarted {  // the started server is stopped, whatever happens
    pid_t* pid;
    ~StopStarted() {
      if (*pid > 0 && kill(*pid, SIGTERM) == 0) tk::WaitFor([this] { return !ts::ProcessAlive(*pid); }, 60000);
    }
  } stopStarted{&server};
  const auto t0 = std::chrono::steady_clock::now();
  tk::Program job({"/bin/sh", "-c",
                   tk::BuildFile("bin/tesmora") + " xml ACTION=1 OUTPUT=" + answer + " 2>" + err + " | cat"});
  std::string out, line;
  while (job.ReadLine(&line, 60000)) out += line + "\n";
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(job.Wait(5000), 0) << out;
  const std::string said = tk::ReadFile(err);
  const std::string head = "tesmora xml: no server ran for this installation: started TesmoraHost (pid ";
  ASSERT_EQ(said.compare(0, head.size(), head), 0) << said << out;
  server = std::atoi(said.c_str() + head.size());
  const std::string pid = std::to_string(server);
  EXPECT_EQ(said, head + pid + ", its output goes to " + data() + "/Logs/Tesmora.log); it goes on running after "
                  "this command: stop it with `kill " + pid + "`\n");
  // The pipe ended with the job, while the server runs on.
  EXPECT_LT(took, 50.0) << out;
  EXPECT_EQ(out, "result=0\n");
  EXPECT_NE(tk::ReadFile(answer).find("<tesmoraxml"), std::string::npos);
  ASSERT_TRUE(ts::ProcessAlive(server));
  EXPECT_TRUE(ts::NamedLock::Held("TesmoraHostMutex0"));
  EXPECT_EQ(ts::ProcessExePath(server), std::filesystem::canonical(tk::BuildFile("bin/TesmoraHost")).string());
  // Its standard input is /dev/null, its output the installation's log, and
  // it holds no pipe.
  const std::map<int, std::string> fds = Descriptors(server);
  const std::string log = std::filesystem::canonical(data() + "/Logs/Tesmora.log").string();
  EXPECT_EQ(fds.count(0) ? fds.at(0) : "", "/dev/null");
  EXPECT_EQ(fds.count(1) ? fds.at(1) : "", log);
  EXPECT_EQ(fds.count(2) ? fds.at(2) : "", log);
  for (const auto& [fd, target] : fds) EXPECT_NE(target.rfind("pipe:", 0), 0u) << fd << " " << target;
  // As the job said, `kill` stops it, cleanly.
  ASSERT_EQ(kill(server, SIGTERM), 0);
  EXPECT_TRUE(tk::WaitFor([&] { return !ts::ProcessAlive(server); }, 60000));
  server = 0;
  EXPECT_TRUE(Has(tk::ReadFile(data() + "/Logs/Tesmora.log"), "Tesmora.mainThread() SHUTDOWN"));
}

// A Tesmora.ini whose reading stops at a '#' line leaves its TESMORA= line
// unread: the programs beside it would work on instance 0, another
// installation of the same store. A command that would change something
// changes nothing and says why on the terminal; a listing says it and goes
// on.
TEST_F(CommandLineHost, ASettingsFileReadInPartChangesNoOtherInstallation) {
  ASSERT_EQ(Tesmora("setup " + data()).code, 0);  // instance 0
  const std::string prog = ProgramsIn(tmp_.file("prog"));
  const std::string ini = prog + "/Tesmora.ini";
  ASSERT_TRUE(tk::WriteFile(ini, "# the second installation\nTESMORA=3\n"));
  const std::string registry = tmp_.file("registry.ini"), store = tk::ReadFile(registry);
  const std::string why = ini + ", line 1: unknown string '# the second installation'; the rest of the file is not "
                          "read (a comment line starts with ';')";
  const std::string other = tmp_.file("other"), answer = tmp_.file("c.xml");
  for (const std::string& cmd :
       {"setup " + other, "xml ACTION=1 OUTPUT=" + answer, std::string("poll 1"), std::string("select devices add 0")}) {
    const Outcome r = RunCommand(prog + "/tesmora " + cmd);
    EXPECT_EQ(r.code, 1) << cmd << "\n" << r.out;
    EXPECT_EQ(r.out, "tesmora " + cmd.substr(0, cmd.find(' ')) + ": " + why +
                         "; the lines not read may name another instance than 0, another installation: nothing was "
                         "done (make that line a comment starting with ';', or remove it, and run the command again)\n")
        << cmd;
    EXPECT_EQ(tk::ReadFile(registry), store) << cmd;
  }
  EXPECT_FALSE(std::filesystem::exists(other));
  EXPECT_FALSE(std::filesystem::exists(answer));
  EXPECT_FALSE(ts::NamedLock::Held("TesmoraHostMutex0"));
  const Outcome values = RunCommand("{ " + prog + "/tesmora values 2>&1 >/dev/null; }");
  EXPECT_EQ(values.code, 0) << values.out;
  EXPECT_EQ(values.out, "tesmora values: warning: " + why + "\n");
  EXPECT_EQ(tk::ReadFile(registry), store);
}

// The server program beside such a settings file does not start: not the
// main thread of instance 0, which the store names (another installation's
// server), nor any other, also where the store names no installation for
// instance 0. It says why, naming the file and the line.
TEST_F(CommandLineHost, TheServerRefusesASettingsFileReadInPart) {
  ASSERT_EQ(Tesmora("setup " + data()).code, 0);  // instance 0
  const std::string prog = ProgramsIn(tmp_.file("prog"));
  const std::string ini = prog + "/Tesmora.ini";
  ASSERT_TRUE(tk::WriteFile(ini, "@TREND=1\n# the second installation\nTESMORA=3\n"));
  const std::string refusal = "TesmoraHost: " + ini + ", line 2: unknown string '# the second installation'; the rest "
                              "of the file is not read (a comment line starts with ';'); the lines not read may name "
                              "another instance than 0, another installation: the server did not start (make that "
                              "line a comment starting with ';', or remove it, and start it again)\n";
  const std::string log = data() + "/Logs/Tesmora.log";
  const int starts = MainThreadStarts(log);
  ASSERT_TRUE(tk::WriteFile(tmp_.file("other.ini"), "[SOFTWARE\\Halvik GmbH\\Tesmora3]\nDataPath=sz:" + data() + "\n"));
  for (const std::string& store : {tmp_.file("registry.ini"), tmp_.file("other.ini")}) {
    tk::EnvGuard use("TESMORA_REGISTRY", store.c_str());
    // A server that started anyway is stopped after 30 s.
    const Outcome host = RunCommand("timeout 30 " + prog + "/TesmoraHost");
    EXPECT_EQ(host.code, 1) << store;
    EXPECT_EQ(host.out, refusal) << store;
    EXPECT_EQ(MainThreadStarts(log), starts) << store << tk::ReadFile(log);
    EXPECT_FALSE(ts::NamedLock::Held("TesmoraHostMutex0"));
    for (int instance : {0, 3}) EXPECT_EQ(ts::GlobalFindAtom(instance, "atomMainThread"), 0) << instance;
  }
}

// The settings file is optional: that it is missing beside the programs
// and in /etc/tesmora is logged at the server's start (setup runs the
// server once), not by each command.
TEST_F(CommandLineHost, TheOptionalSettingsFileIsMissedOnlyAtTheServersStart) {
  ASSERT_EQ(Tesmora("setup " + data()).code, 0);
  const std::string log = data() + "/Logs/Tesmora.log";
  auto missed = [&] {
    const std::string text = tk::ReadFile(log);
    int n = 0;
    for (size_t at = text.find("/Tesmora.ini - "); at != std::string::npos; at = text.find("/Tesmora.ini - ", at + 1))
      ++n;
    return n;
  };
  EXPECT_EQ(missed(), 1) << log;
  for (const char* cmd : {"values", "select devices", "regedit Logs", "folders 1 1", "poll 1", "values"})
    Tesmora(cmd);
  EXPECT_EQ(missed(), 1) << tk::ReadFile(log);
  StartServer();
  EXPECT_EQ(Tesmora("values").code, 0);
  StopServer();
  EXPECT_EQ(missed(), 2) << tk::ReadFile(log);
}

}  // namespace
