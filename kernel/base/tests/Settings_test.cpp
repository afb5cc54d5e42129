/*
 * Tests how the settings are loaded: RgInit merges defaults, the store file and Tesmora.ini into
 * process-wide variables and writes missing or outdated values back to the store. Each test first
 * puts a store or settings file in place, then calls RgInit and checks both the variables and the
 * file. The fixture moves the program, store and system folders into a temporary directory. As the
 * variables outlive a load, several tests load twice or overwrite a variable in between to prove
 * where its value comes from.
 */
#include "base/Settings.h"

#include <gtest/gtest.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "MachineSecret.h"
#include "base/TIMES.h"
#include "base/Tesmora.h"
#include "base/ThrLog.h"
#include "db/TsEngine.h"
#include "TestKit.h"

namespace {

namespace fs = std::filesystem;

using tk::ReadFile;
using tk::WriteFile;

// Stored strings include their terminating NUL, so an expected value needs it as well.
std::string Sz(const char* text) { return std::string(text, std::strlen(text) + 1); }

// The four bytes of the number as they lie in memory, which is how the store returns a DWORD.
std::string Dword(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

// Returns what the log ring received after the last occurrence of mark, or the whole ring if the
// mark is not in it. Tests write a mark first so that traces of earlier loads don't count.
std::string RingSince(const std::string& mark) {
  int fd = memfd_create("ring", MFD_CLOEXEC);
  ThrPrintLog(fd);
  // Seeking to the end yields the size; pread then reads from offset 0 whatever the file position
  // is.
  std::string out(static_cast<size_t>(lseek(fd, 0, SEEK_END)), '\0');
  pread(fd, out.data(), out.size(), 0);
  close(fd);
  size_t at = out.rfind(mark);
  return at == std::string::npos ? out : out.substr(at + mark.size());
}

class Settings : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = (fs::temp_directory_path() / "tsset.XXXXXX").string();
    // mkdtemp replaces the X characters inside t and returns a pointer to that same text.
    dir_ = mkdtemp(t.data());
    host_ = dir_ + "/host";
    fs::create_directory(host_);
    reg_ = dir_ + "/reg/registry.ini";
    sys_ = dir_ + "/sys";
    // Points the store at a file below dir_. Its folder is not created here, so a fresh
    // installation has to make it.
    registry_ = std::make_unique<tk::EnvGuard>("TESMORA_REGISTRY", reg_.c_str());
    std::snprintf(CurPathVal, sizeof CurPathVal, "%s", host_.c_str());
    // Only the pointer is set, so sys_ must not change while it is in use; TearDown sets it back
    // before the string is destroyed.
    SysConfFolder = sys_.c_str();
    // Cleared because an earlier test in the same process may have filled it.
    std::memset(BLOBtype, 0, sizeof BLOBtype);
  }
  void TearDown() override {
    SysConfFolder = "/etc/tesmora";
    registry_.reset();
    std::error_code ec;
    // The overload with an error code doesn't throw, so a failed clean-up can't end the test run.
    fs::remove_all(dir_, ec);
  }
  void Ini(const std::string& text) { WriteFile(host_ + "/Tesmora.ini", text); }
  // Reads the file anew on each call, so the checks see what was really saved and not what the
  // process remembers.
  ts::RegNode Load() {
    ts::RegNode root;
    EXPECT_EQ(ts::SettingsStore(reg_).Load(&root), ts::kRegOk);
    return root;
  }
  // Value of the installation's key in the store file.
  std::string Value(const char* name, int instance = 0, uint32_t* type = nullptr) {
    ts::RegNode root = Load();
    const ts::RegNode* k = root.Find("SOFTWARE\\Halvik GmbH\\Tesmora" + std::to_string(instance));
    const ts::RegValue* v = k ? k->Value(name) : nullptr;
    if (type) *type = v ? v->type : ts::kRegNone;
    // A missing value gives a text of its own, which keeps it apart from a stored empty one.
    return v ? v->data : "<absent>";
  }
  // Replaces the whole store file, including anything an earlier load saved in it.
  void Store(const std::string& text) {
    fs::create_directories(dir_ + "/reg");
    WriteFile(reg_, text);
  }

  std::string dir_, host_, reg_, sys_;
  std::unique_ptr<tk::EnvGuard> registry_;
};

// Starts with neither a store nor a settings file, so each value checked here is a default.
TEST_F(Settings, FreshInstallationGetsEveryDefault) {
  ASSERT_EQ(RgInit(), 1);
  EXPECT_EQ(Value("DataPath"), Sz(host_.c_str()));
  EXPECT_EQ(Value("Dependencies"), std::string(260, '\0'));
  EXPECT_EQ(Value("PattPath"), Sz((host_ + "/Patterns").c_str()));
  EXPECT_EQ(Value("ArcPath"), Sz((host_ + "/DataArc").c_str()));
  EXPECT_EQ(Value("WebRoot"), Sz((host_ + "/WebRoot").c_str()));
  EXPECT_EQ(Value("Version"), Sz("1.0"));
  EXPECT_EQ(Value("SQLtype"), Sz("SQLITE"));
  EXPECT_EQ(Value("Server"), Sz("localhost"));
  EXPECT_EQ(Value("RAS"), Sz("DialUpServer"));
  EXPECT_EQ(Value("Language"), Dword(0));
  EXPECT_EQ(Value("User"), Sz("system"));
  uint32_t type = 0;
  std::string sealed = Value("Password", 0, &type);
  EXPECT_TRUE(ts::IsProtectedSecret(sealed));
  EXPECT_EQ(type, ts::kRegBinary);
  // Searches the raw file, since a plain copy under some other name would escape the check by
  // value.
  EXPECT_EQ(ReadFile(reg_).find("mirto"), std::string::npos);  // never in the clear
  EXPECT_NE(Load().Find("SOFTWARE\\Halvik GmbH\\Tesmora0\\MyReg"), nullptr);
  struct stat st;
  ASSERT_EQ(stat(reg_.c_str(), &st), 0);
  // The store holds sealed secrets, so only its owner may read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  for (const char* sub : {"Settings", "Logs", "Reports", "Xml", "Patterns", "DataArc"})
    EXPECT_TRUE(fs::is_directory(host_ + "/" + sub)) << sub;
  // The path is stored, but unlike the folders above this one is not created.
  EXPECT_FALSE(fs::exists(host_ + "/WebRoot"));

  EXPECT_STREQ(DataPathVal, host_.c_str());
  EXPECT_STREQ(DBPassword, "mirto");
  EXPECT_STREQ(DBUser, "system");
  EXPECT_STREQ(SQLtypeVal, "SQLITE");
  EXPECT_EQ(LicenzNumb, 0);
  EXPECT_EQ(MaxObjects, 2000);
  EXPECT_EQ(TREND, 0);
  EXPECT_EQ(CALCDAYH, 9);
  EXPECT_EQ(CALCMOND, 1);
  // The bias is kept in minutes.
  EXPECT_EQ(TZoneBias, -120);
  EXPECT_STREQ(InstallName, "Tesmora");
  EXPECT_STREQ(EngineOptions, "cache_size=30000 synchronous=OFF");
  EXPECT_EQ(nSrvDef, 1);
  // Entry 0 is the local database and counts in nSrvDef even when no line names it.
  EXPECT_STREQ(SrvDef[0].sqltype, "SQLITE");
  EXPECT_STREQ(BLOBtype, "BLOB");  // SQLite chosen, even without a settings file

  // A second load changes nothing in the store.
  std::string before = ReadFile(reg_);
  ASSERT_EQ(RgInit(), 1);
  // The comparison is byte for byte, so it also shows that the password is not sealed a second
  // time.
  EXPECT_EQ(ReadFile(reg_), before);
  EXPECT_STREQ(DBPassword, "mirto");
}

TEST_F(Settings, EveryLineFormOfTheSettingsFile) {
  // Mixes line ends, letter case and quoted values. @UNKNOWN=5 is passed over, and the lines after
  // it still count, whereas an unknown word without '@' stops the reading.
  Ini("; a comment\r\n"
      "\r\n"
      "LOCALDB=TesmoraCNF SQL=MySql FLAG=2\r\n"
      "REMOTEDB=srv1\r\n"
      "remotedb=srv2 IP=10.0.0.5 PHB=Dial LINK=\"TCP:6000/SOCKET:10.0.0.5\" flag=4\r\n"
      "TESMORA=7 OBJ=5000 TREND=2 CALCDAYH=6 CALCMOND=15 TZONE=-3 NAME=\"Котельная №1\"\r\n"
      "@UNKNOWN=5\n"
      "@PRAGMA=\"cache_size=10000 journal_mode=WAL\"\n"
      "@CALCMOND=20\n");
  ASSERT_EQ(RgInit(), 1);
  EXPECT_STREQ(SrvDef[0].name, "TesmoraCNF");
  EXPECT_STREQ(SrvDef[0].sqltype, "MySql");
  EXPECT_EQ(SrvDef[0].flags, 2);
  EXPECT_STREQ(SQLtypeVal, "MySql");
  // The variable keeps the spelling of the file while the store gets capitals. The key read is the
  // one of instance 7, because the TESMORA line sets that number.
  EXPECT_EQ(Value("SQLtype", 7), Sz("MYSQL"));  // upper-cased in the store
  EXPECT_STREQ(BLOBtype, "image");  // an ODBC kind
  // One local entry and two remote ones.
  ASSERT_EQ(nSrvDef, 3);
  EXPECT_STREQ(SrvDef[1].name, "srv1");
  // Without IP the server's name serves as its address, and the link is built from it with port
  // 5000.
  EXPECT_STREQ(SrvDef[1].addr, "srv1");
  EXPECT_STREQ(SrvDef[1].link, "TCP:5000/SOCKET:srv1");
  EXPECT_STREQ(SrvDef[1].ras, "");
  EXPECT_STREQ(SrvDef[2].name, "srv2");
  EXPECT_STREQ(SrvDef[2].addr, "10.0.0.5");
  EXPECT_STREQ(SrvDef[2].ras, "Dial");
  EXPECT_STREQ(SrvDef[2].link, "TCP:6000/SOCKET:10.0.0.5");
  EXPECT_EQ(SrvDef[2].flags, 4);
  EXPECT_EQ(LicenzNumb, 7);
  EXPECT_NE(Load().Find("SOFTWARE\\Halvik GmbH\\Tesmora7"), nullptr);  // the instance names the key
  EXPECT_EQ(MaxObjects, 5000);
  EXPECT_EQ(TREND, 2);
  EXPECT_EQ(CALCDAYH, 6);
  EXPECT_EQ(CALCMOND, 20);
  EXPECT_EQ(LanguageVal, 0u);
  // TZONE is given in hours: -3 * 60 = -180.
  EXPECT_EQ(TZoneBias, -180);
  EXPECT_STREQ(InstallName, "Котельная №1");
  // The options are merged with the defaults: synchronous stays, cache_size is replaced and
  // journal_mode is added. Names come out in capitals, and the exact spacing is part of the check.
  EXPECT_STREQ(EngineOptions, "SYNCHRONOUS=OFF CACHE_SIZE=10000  JOURNAL_MODE=WAL ");
}

TEST_F(Settings, AtLinesSetSingleValues) {
  // Each case gives the lines and the three values expected after the load. The defaults are 0, 9
  // and 1, so a refused line shows up as one of these.
  struct Case {
    const char* lines;
    int trend, dayHour, monthDay;
  } numbers[] = {
      {"@TREND=3", 3, 9, 1},
      {"@CALCDAYH=7", 0, 7, 1},
      {"@CALCMOND=12", 0, 9, 12},
      {"@TREND=abc", 0, 9, 1},  // not a number: the line is refused, the default stays
      {"@TREND=-1", -1, 9, 1},
      {"@CALCDAYH=7\n@CALCDAYH=24\n@CALCMOND=31", 0, 7, 1},  // out of range: the value before stays
      {"TESMORA=0 CALCDAYH=0 CALCMOND=28", 0, 0, 28},
  };
  // Each round writes a new file and loads again. Values of the round before must not survive, or
  // the expected defaults would fail.
  for (const Case& c : numbers) {
    Ini(std::string(c.lines) + "\n");
    ASSERT_EQ(RgInit(), 1);
    EXPECT_EQ(TREND, c.trend) << c.lines;
    EXPECT_EQ(CALCDAYH, c.dayHour) << c.lines;
    EXPECT_EQ(CALCMOND, c.monthDay) << c.lines;
  }
  // One @SQL line sets both the general engine kind and that of the local entry.
  Ini("@NAME=\"Узел учёта\"\n@SQL=POSTGRE\n");
  ASSERT_EQ(RgInit(), 1);
  EXPECT_STREQ(InstallName, "Узел учёта");
  EXPECT_STREQ(SQLtypeVal, "POSTGRE");
  EXPECT_STREQ(SrvDef[0].sqltype, "POSTGRE");
  Ini("LOCALDB=cnf\n");  // the engine kind of a local line defaults to SQLite here
  // The local line names no engine, and POSTGRE from the previous load must not remain.
  ASSERT_EQ(RgInit(), 1);
  EXPECT_STREQ(SQLtypeVal, "SQLITE");
}

TEST_F(Settings, FaultyLinesStopTheReadingWithTheirText) {
  // In each file the faulty line stands between TREND=2 and TREND=3, so the final TREND tells
  // whether the reading stopped at the right place.
  struct Case {
    const char* ini;
    const char* trace;
  } cases[] = {
      {"@TREND=2\nFOO=1\n@TREND=3\n", "TESMORA.INI: unknown string 'FOO'"},
      {"@TREND=2\nJUNK\n@TREND=3\n", "TESMORA.INI: unknown string 'JUNK'"},
      {"@TREND=2\nLOCALDB=x SQL\n@TREND=3\n", "TESMORA.INI: unknown string 'LOCALDB=x SQL'"},
      {"@TREND=2\nLOCALDB=cnf SQL=MYSQL BAD=1\n@TREND=3\n", "TESMORA.INI: string LOCALDB, unknown key 'BAD'"},
      {"@TREND=2\nREMOTEDB=r1 port=5\n@TREND=3\n", "TESMORA.INI: string REMOTEDB, unknown key 'PORT'"},
      {"@TREND=2\n@PRAGMA=\"cache_size=1 wal\"\n@TREND=3\n", "TESMORA.INI: syntax error in @PRAGMA"},
      // A key given twice or unknown, and a number in another form, on every
      // line kind: none of the line takes effect.
      {"@TREND=2\nTESMORA=0 OBJ=2000 OBJ=1\n@TREND=3\n", "TESMORA.INI: string TESMORA, key 'OBJ' given twice"},
      {"@TREND=2\nTESMORA=0 obj=2000 OBJ=1\n@TREND=3\n", "TESMORA.INI: string TESMORA, key 'OBJ' given twice"},
      {"@TREND=2\nTESMORA=0 TESMORA=1\n@TREND=3\n", "TESMORA.INI: string TESMORA, key 'TESMORA' given twice"},
      {"@TREND=2\nTESMORA=0 SQL=SQLITE SQL=POSTGRE\n@TREND=3\n", "TESMORA.INI: string TESMORA, unknown key 'SQL'"},
      {"@TREND=2\nTESMORA=0 OBJJ=6000\n@TREND=3\n", "TESMORA.INI: string TESMORA, unknown key 'OBJJ'"},
      {"@TREND=2\nTESMORA=0x1\n@TREND=3\n", "TESMORA.INI: string TESMORA, TESMORA='0x1' is no decimal number"},
      {"@TREND=2\nTESMORA=0 OBJ=6000;\n@TREND=3\n", "TESMORA.INI: string TESMORA, OBJ='6000;' is no decimal number"},
      {"@TREND=2\nTESMORA=0 TZONE=\n@TREND=3\n", "TESMORA.INI: string TESMORA, TZONE='' is no decimal number"},
      {"@TREND=2\nLOCALDB=cnf SQL=SQLITE SQL=POSTGRE\n@TREND=3\n", "TESMORA.INI: string LOCALDB, key 'SQL' given twice"},
      {"@TREND=2\nLOCALDB=cnf FLAG=2x\n@TREND=3\n", "TESMORA.INI: string LOCALDB, FLAG='2x' is no decimal number"},
      {"@TREND=2\nREMOTEDB=r1 IP=a IP=b\n@TREND=3\n", "TESMORA.INI: string REMOTEDB, key 'IP' given twice"},
      {"@TREND=2\n@TREND=abc\n@TREND=3\n", "TESMORA.INI: string @TREND, @TREND='abc' is no decimal number"},
      {"@TREND=2\n@DBRETRY=50 OBJ=1\n@TREND=3\n", "TESMORA.INI: string @DBRETRY, unknown key 'OBJ'"},
      {"@TREND=2\n@SQL=POSTGRE @SQL=MYSQL\n@TREND=3\n", "TESMORA.INI: string @SQL, key '@SQL' given twice"},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string mark = "case " + std::to_string(++n);
    // A numbered mark for each case lets RingSince cut off the traces of the cases before.
    ThrLog(99, mark.c_str());
    Ini(c.ini);
    ASSERT_EQ(RgInit(), 1) << c.ini;
    EXPECT_EQ(TREND, 2) << c.ini;  // read before the fault, not after
    std::string traces = RingSince(mark);
    // The leading blanks and the line end are part of the search, so the message must match as a
    // whole and not as part of a longer one.
    EXPECT_NE(traces.find(std::string("   ") + c.trace + " \r\n"), std::string::npos) << c.ini << traces;
    // From here on the defaults are expected. A line that is right at first and wrong later, such
    // as LOCALDB=cnf with a bad key, must leave no trace of its good part.
    EXPECT_EQ(nSrvDef, 1) << c.ini;
    EXPECT_STREQ(SrvDef[0].name, "") << c.ini;
    EXPECT_STREQ(SQLtypeVal, "SQLITE") << c.ini;
    EXPECT_STREQ(EngineOptions, "cache_size=30000 synchronous=OFF") << c.ini;
    EXPECT_EQ(LicenzNumb, 0) << c.ini;
    EXPECT_EQ(MaxObjects, 2000) << c.ini;
  }
}

// A ';' where a key would start ends the line: what follows is a comment,
// as on a line that starts with it. Inside a value it belongs to the value.
TEST_F(Settings, ASemicolonWhereAKeyWouldStartEndsTheLine) {
  // OBJ=3000 stands before the semicolon and counts; the second OBJ and TREND behind it don't. The
  // second OBJ would otherwise be refused as given twice.
  Ini("TESMORA=0 OBJ=3000 ;OBJ=6000 TREND=4\n"
      "LOCALDB=cnf SQL=POSTGRE ; the server of site A\n"
      "@NAME=a;b\n");
  ASSERT_EQ(RgInit(), 1);
  EXPECT_EQ(MaxObjects, 3000);
  EXPECT_EQ(TREND, 0);
  EXPECT_STREQ(SQLtypeVal, "POSTGRE");
  EXPECT_STREQ(InstallName, "a;b");
}

// A line that stops the reading (a '#' comment among them) is a warning in
// the installation's log, with the file and the line, and the host
// programs are told where and why; it and the missing settings file go to
// the data path's log, never to the program folder. The settings file is
// optional: its absence is logged by the server program only, at its
// start, not by every process that loads the kernel.
TEST_F(Settings, MessagesOfTheSettingsFileGoToTheInstallationsLog) {
  // A data path apart from the program folder, so that a message or folder written to the wrong
  // place is noticed.
  const std::string data = dir_ + "/data";
  fs::create_directory(data);
  Store("[SOFTWARE\\Halvik GmbH\\Tesmora0]\nDataPath=sz:" + data + "\n");
  const std::string log = data + "/Logs/Tesmora.log";
  // The Russian words say that the file is absent.
  const std::string missing = sys_ + "/Tesmora.ini - файл отсутствует";
  auto count = [&] {
    const std::string text = ReadFile(log);
    int n = 0;
    for (size_t at = text.find(missing); at != std::string::npos; at = text.find(missing, at + 1)) ++n;
    return n;
  };
  // The module name is a process-wide variable and is put back after the loop.
  const std::string own = ModuleName;
  char why[1200];
  // Three of the five names count as the server, since case is ignored: TesmoraHost, tesmorahost
  // and TesmoraService. The other two load without a message.
  for (const char* program : {"tesmora", "driverhost", "TesmoraHost", "tesmorahost", "TesmoraService"}) {
    std::snprintf(ModuleName, sizeof ModuleName, "%s", program);
    // The log grows from round to round, so only the difference is compared.
    const int before = count();
    ASSERT_EQ(RgInit(), 1);
    const bool server = strcasecmp(program, "TesmoraService") == 0 || strcasecmp(program, "TesmoraHost") == 0;
    EXPECT_EQ(count(), before + (server ? 1 : 0)) << program << ReadFile(log);
    // A missing settings file is not a stopped reading, so nothing is reported and the text is
    // empty.
    EXPECT_EQ(RgSettingsFileStopped(why, sizeof why), 0) << program;
    EXPECT_STREQ(why, "");
  }
  std::snprintf(ModuleName, sizeof ModuleName, "%s", own.c_str());

  // The line numbers count comments and blank lines too: in the second case the bad line is the
  // fourth, though only the second with content.
  const struct {
    const char* ini;
    int line;
    const char* why;
  } cases[] = {
      {"@TREND=2\n# instance 3\nTESMORA=3\n", 2, "unknown string '# instance 3'"},
      {"; a comment\r\n\r\n@TREND=2\r\nLOCALDB=cnf BAD=1\r\n", 4, "string LOCALDB, unknown key 'BAD'"},
  };
  for (const auto& c : cases) {
    Ini(c.ini);
    ASSERT_EQ(RgInit(), 1) << c.ini;
    EXPECT_EQ(TREND, 2) << c.ini;
    // TESMORA=3 stands behind the faulty line, so the instance number stays 0.
    EXPECT_EQ(LicenzNumb, 0) << c.ini;
    const std::string text = ReadFile(log);
    const std::string warning = host_ + "/Tesmora.ini, line " + std::to_string(c.line) + ": " + c.why +
                                "; the rest of the file is not read (a comment line starts with ';')";
    const size_t at = text.find(warning);
    ASSERT_NE(at, std::string::npos) << c.ini << text;
    EXPECT_NE(text.rfind("PRI=2", at), std::string::npos) << text;  // a warning
    // Host programs receive the same text as the log.
    ASSERT_EQ(RgSettingsFileStopped(why, sizeof why), 1) << c.ini;
    EXPECT_EQ(why, warning) << c.ini;
  }
  Ini("; a comment\n@TREND=3\n");
  ASSERT_EQ(RgInit(), 1);
  EXPECT_EQ(TREND, 3);
  // A load that reads the file to its end clears the report of the load before.
  EXPECT_EQ(RgSettingsFileStopped(why, sizeof why), 0);
  for (const char* sub : {"Logs", "Settings", "Reports", "Xml"}) EXPECT_FALSE(fs::exists(host_ + "/" + sub)) << sub;
}

// A program that needs an installation (every host program of the system)
// gets none made for it: without a data path in the store, or with one
// that is gone, the load fails and writes nothing at all.
TEST_F(Settings, WhereAnInstallationIsRequiredNoneIsMade) {
  // The destructor switches the requirement off even when an ASSERT leaves the test early;
  // otherwise later tests could not create an installation.
  struct Required {
    Required() { RgRequireInstallation(1); }
    ~Required() { RgRequireInstallation(0); }
  } required;
  const std::string data = dir_ + "/data";
  const std::string key = "[SOFTWARE\\Halvik GmbH\\Tesmora0]\n";
  char why[512];
  struct Case {
    const char* name;
    std::string store;  // "" no store file
    std::string why;
  } cases[] = {
      {"no store", "", "no installation (no settings store " + reg_ + "); run `tesmora setup DATAPATH` to make an installation"},
      {"no data path", key + "User=sz:u\n",
       "no installation (the settings store " + reg_ + " names no data path for instance 0); run `tesmora setup "
       "DATAPATH` to make an installation"},
      {"data path gone", key + "DataPath=sz:" + data + "\n",
       "the data path " + data + " does not exist (settings store " + reg_ + ", instance 0); bring it back, or run "
       "`tesmora setup DATAPATH` to make an installation"},
  };
  for (const Case& c : cases) {
    // The case without a store must come first, because Store creates the reg folder whose absence
    // is checked below.
    if (!c.store.empty()) Store(c.store);
    // Asks for the reason before any load, so the answer can't depend on a failed RgInit.
    EXPECT_EQ(RgInstallation(why, sizeof why), 0) << c.name;
    EXPECT_EQ(why, c.why) << c.name;
    EXPECT_EQ(RgInit(), 0) << c.name;
    EXPECT_TRUE(RgNoInstallation()) << c.name;
    // Compares the store file with the text put there, so that a single added default would fail.
    // Without a store, the folder check in the next line does this work.
    EXPECT_EQ(c.store.empty() ? "<none>" : ReadFile(reg_), c.store.empty() ? "<none>" : c.store) << c.name;
    EXPECT_EQ(fs::exists(dir_ + "/reg"), !c.store.empty()) << c.name;
    // No key file for sealing may appear either.
    EXPECT_FALSE(fs::exists(dir_ + "/reg/machine.key")) << c.name;
    EXPECT_FALSE(fs::exists(data)) << c.name;
    EXPECT_TRUE(fs::is_empty(host_)) << c.name;
  }
  // The key of an installation without number counts, as the load copies it.
  fs::create_directory(data);
  Store("[SOFTWARE\\Halvik GmbH\\Tesmora]\nDataPath=sz:" + data + "\n");
  // A caller that wants only the yes or no may pass no buffer.
  EXPECT_EQ(RgInstallation(nullptr, 0), 1);
  EXPECT_EQ(RgInit(), 1);
  EXPECT_FALSE(RgNoInstallation());
  EXPECT_STREQ(DataPathVal, data.c_str());
  // Once an installation is found, the load may create its missing folders again.
  EXPECT_TRUE(fs::is_directory(data + "/Logs"));
}

// There are 16 entries and the local one takes the first, so s1 to s15 fit while s16 and s17 are
// dropped. Dropping them doesn't stop the reading: the TREND line at the end still counts.
TEST_F(Settings, SeventeenthServerIsIgnored) {
  std::string ini;
  for (int i = 1; i <= 17; ++i) ini += "REMOTEDB=s" + std::to_string(i) + "\n";
  Ini(ini + "@TREND=5\n");
  ASSERT_EQ(RgInit(), 1);
  EXPECT_EQ(nSrvDef, 16);
  EXPECT_STREQ(SrvDef[15].name, "s15");
  EXPECT_EQ(TREND, 5);
}

TEST_F(Settings, SettingsFileFromTheSystemFolderWhenTheDataPathHasNone) {
  // SetUp names this folder without creating it, so in the other tests the lookup there finds
  // nothing.
  fs::create_directory(sys_);
  WriteFile(sys_ + "/Tesmora.ini", "@NAME=system\n");
  ASSERT_EQ(RgInit(), 1);
  EXPECT_STREQ(InstallName, "system");
  // A file in the program folder takes precedence over the one in the system folder, which is
  // still there.
  Ini("@NAME=local\n");
  ASSERT_EQ(RgInit(), 1);
  EXPECT_STREQ(InstallName, "local");
}

TEST_F(Settings, AlwaysSetValuesFollowTheSettingsFile) {
  // Each stored value tests one rule: equal except for case, different from the fixed value,
  // outdated, a path to keep, and a number stored as text.
  Store("[SOFTWARE\\Halvik GmbH\\Tesmora0]\nSQLtype=sz:sqlite\nServer=sz:remote\nVersion=sz:0.9\n"
        "DataPath=sz:" + host_ + "/data\nLanguage=sz:1\n");
  Ini("LOCALDB=cnf SQL=SQLITE\n");
  ASSERT_EQ(RgInit(), 1);
  EXPECT_EQ(Value("SQLtype"), Sz("sqlite"));  // equal ignoring case: untouched
  EXPECT_EQ(Value("Server"), Sz("localhost"));
  EXPECT_EQ(Value("Version"), Sz("1.0"));
  EXPECT_EQ(Value("Language"), Dword(0));  // not a DWORD: written anew
  EXPECT_STREQ(DataPathVal, (host_ + "/data").c_str());
  EXPECT_TRUE(fs::is_directory(host_ + "/data/Logs"));

  // The file lies in the program folder while the data path is now host_/data, and it is still
  // read. A different engine kind replaces the stored one.
  Ini("LOCALDB=cnf SQL=ACCESS\n");
  ASSERT_EQ(RgInit(), 1);
  EXPECT_EQ(Value("SQLtype"), Sz("ACCESS"));
}

TEST_F(Settings, KeyOfAnInstallationWithoutNumberIsCopied) {
  // The key without a number has a nested subkey, to show that the whole tree is copied and not
  // just its values.
  Store("[SOFTWARE\\Halvik GmbH\\Tesmora]\nUser=sz:operator\nLanguage=dword:3\n"
        "[SOFTWARE\\Halvik GmbH\\Tesmora\\MyReg\\Ports]\nCOM1=sz:9600\n");
  Ini("TESMORA=3\n");
  ASSERT_EQ(RgInit(), 1);
  // The copy happens before the values are read, so this very load already uses them.
  EXPECT_STREQ(DBUser, "operator");
  EXPECT_EQ(LanguageVal, 3u);
  ts::RegNode root = Load();
  const ts::RegNode* ports = root.Find("SOFTWARE\\Halvik GmbH\\Tesmora3\\MyReg\\Ports");
  ASSERT_NE(ports, nullptr);
  EXPECT_EQ(ports->Value("COM1")->data, Sz("9600"));
  EXPECT_NE(root.Find("SOFTWARE\\Halvik GmbH\\Tesmora"), nullptr);  // the original stays
}

TEST_F(Settings, PlainPasswordIsReadAndSealed) {
  Store("[SOFTWARE\\Halvik GmbH\\Tesmora0]\nPassword=sz:Geheim 1\n");
  ASSERT_EQ(RgInit(), 1);
  EXPECT_STREQ(DBPassword, "Geheim 1");
  EXPECT_TRUE(ts::IsProtectedSecret(Value("Password")));
  EXPECT_EQ(ReadFile(reg_).find("Geheim"), std::string::npos);
  // Overwritten so that the next load can only pass by opening the sealed value.
  std::snprintf(DBPassword, sizeof DBPassword, "x");
  ASSERT_EQ(RgInit(), 1);
  EXPECT_STREQ(DBPassword, "Geheim 1");

  // Without its key the sealed value can't be read: it stays, the default serves.
  std::string sealed = Value("Password");
  fs::remove(dir_ + "/reg/machine.key");
  ASSERT_EQ(RgInit(), 1);
  EXPECT_STREQ(DBPassword, "mirto");
  // The sealed value is not replaced by the sealed default, even though the default is in use.
  EXPECT_EQ(Value("Password"), sealed);
  // ... and says so in the log.
  const std::string log = ReadFile(std::string(DataPathVal) + "/Logs/Tesmora.log");
  EXPECT_NE(log.find("Sealed settings can't be opened: Password ("), std::string::npos) << log;
}

TEST_F(Settings, AdminPasswordAndDataSourceRepairAreSettings) {
  ASSERT_EQ(RgInit(), 1);
  EXPECT_STREQ(DBAdminPassword, "plumtrees");
  EXPECT_EQ(RepairDSN, 0);
  // A default that takes effect is not stored here, unlike the ordinary values of a fresh
  // installation.
  EXPECT_EQ(Value("DBAdminPassword"), "<absent>");  // the default is not written out

  Store("[SOFTWARE\\Halvik GmbH\\Tesmora0]\nDBAdminPassword=sz:Adm 2\nRepairDSN=dword:1\n");
  ASSERT_EQ(RgInit(), 1);
  EXPECT_STREQ(DBAdminPassword, "Adm 2");
  EXPECT_EQ(RepairDSN, 1);
  EXPECT_TRUE(ts::IsProtectedSecret(Value("DBAdminPassword")));
  EXPECT_EQ(ReadFile(reg_).find("Adm 2"), std::string::npos);
  char buf[64];
  // Like the other password this one can't be read through RgGet, whatever the case of the name.
  EXPECT_EQ(RgGet("dbadminpassword", buf, sizeof buf), 0);
  std::snprintf(DBAdminPassword, sizeof DBAdminPassword, "x");
  ASSERT_EQ(RgInit(), 1);
  EXPECT_STREQ(DBAdminPassword, "Adm 2");
}

TEST_F(Settings, UnusableStoreRefusesTheLoad) {
  Store("[SOFTWARE\\Halvik GmbH\\Tesmora0]\nbroken line\n");
  ThrLog(99, "damaged store");
  EXPECT_EQ(RgInit(), 0);
  // The expected text names the file and the line, which counts from 1.
  EXPECT_NE(RingSince("damaged store").find("RgInit(): settings store " + reg_ + ": error 1009 " + reg_ +
                                            ", line 2: no '=' in value line"),
            std::string::npos);
  // A damaged store is left exactly as it was; no defaults are written over it.
  EXPECT_EQ(ReadFile(reg_), "[SOFTWARE\\Halvik GmbH\\Tesmora0]\nbroken line\n");

  WriteFile(dir_ + "/plain", "x");
  // The parent of the store is a plain file here, so its folder can't be created and the load has
  // to fail.
  setenv("TESMORA_REGISTRY", (dir_ + "/plain/registry.ini").c_str(), 1);
  EXPECT_EQ(RgInit(), 0);
}

TEST_F(Settings, RgGetReadsAndWritesButNeverThePassword) {
  ASSERT_EQ(RgInit(), 1);
  char buf[64];
  ASSERT_EQ(RgGet("server", buf, sizeof buf), 1);
  EXPECT_STREQ(buf, "localhost");
  uint32_t lang = 99;
  ASSERT_EQ(RgGet("Language", reinterpret_cast<char*>(&lang), 4), 1);
  EXPECT_EQ(lang, 0u);
  // A buffer one byte too small is refused as a whole rather than filled with a shortened text.
  EXPECT_EQ(RgGet("Server", buf, 9), 0);  // "localhost" and its NUL need 10
  EXPECT_EQ(RgGet("Server", buf, 10), 1);
  EXPECT_EQ(RgGet("NoSuchValue", buf, sizeof buf), 0);
  EXPECT_EQ(RgGet("Password", buf, sizeof buf), 0);
  EXPECT_EQ(RgGet("PASSWORD", buf, sizeof buf), 0);
  char plain[] = "stolen";
  // The size 0xFFFFFFFF turns the call into a write. It is refused for the password, and the
  // sealed value stays.
  EXPECT_EQ(RgGet("password", plain, 0xFFFFFFFF), 0);
  EXPECT_TRUE(ts::IsProtectedSecret(Value("Password")));

  char port[] = "COM3";
  EXPECT_EQ(RgGet("GpsPort", port, 0xFFFFFFFF), 1);
  EXPECT_EQ(Value("GpsPort"), Sz("COM3"));
  struct stat before, after;
  ASSERT_EQ(stat(reg_.c_str(), &before), 0);
  char same[] = "com3";
  EXPECT_EQ(RgGet("gpsport", same, 0xFFFFFFFF), 1);  // equal ignoring case: not rewritten
  ASSERT_EQ(stat(reg_.c_str(), &after), 0);
  // The same inode, together with the unchanged spelling COM3, shows that the store file was not
  // replaced by a new one.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(Value("GpsPort"), Sz("COM3"));
}

TEST_F(Settings, CheckCopyAndDeleteKeys) {
  ASSERT_EQ(RgInit(), 1);
  RgKey key = RgSettingsKey();
  EXPECT_EQ(key.path, "SOFTWARE\\Halvik GmbH\\Tesmora0");
  uint32_t five = 5;
  EXPECT_EQ(RgCheckKey(key, "Count", ts::kRegDword, &five, 4), 1);
  EXPECT_EQ(Value("Count"), Dword(5));
  unsigned char blob[3] = {1, 0, 2};
  EXPECT_EQ(RgCheckKey(key, "Blob", ts::kRegBinary, blob, 3), 1);
  // The length is given explicitly, since the data has a zero byte in the middle.
  EXPECT_EQ(Value("Blob"), std::string("\1\0\2", 3));

  uint32_t other = 7;
  // The value is passed in both directions: without force the 5 already stored comes back in
  // other, replacing the 7.
  EXPECT_EQ(RgCheckKey2(key, "Count", ts::kRegDword, &other, 4, false), 1);
  EXPECT_EQ(other, 5u);  // the stored value wins without force
  // Now other is 5, so forcing it changes nothing; only the 8 set below is a real change.
  EXPECT_EQ(RgCheckKey2(key, "Count", ts::kRegDword, &other, 4, true), 1);
  EXPECT_EQ(Value("Count"), Dword(5));
  other = 8;
  EXPECT_EQ(RgCheckKey2(key, "Count", ts::kRegDword, &other, 4, true), 1);
  EXPECT_EQ(Value("Count"), Dword(8));
  // A key that doesn't exist is not created just to hold a value.
  EXPECT_EQ(RgCheckKey({key.store, "No\\Such"}, "X", ts::kRegDword, &five, 4), 0);

  // A copy into its own subtree ends and holds what was there before.
  EXPECT_EQ(CopyKey(key, key, "MyReg", "MyReg\\Backup"), 0);
  EXPECT_EQ(CopyKey(key, key, "MyReg", "MyReg\\Backup"), 0);
  ts::RegNode root = Load();
  const ts::RegNode* backup = root.Find(key.path + "\\MyReg\\Backup");
  ASSERT_NE(backup, nullptr);
  // The second copy starts from a tree that already contains Backup. It must take that state once
  // and not follow its own output deeper.
  ASSERT_EQ(backup->keys.size(), 1u);  // the first copy, nothing deeper
  EXPECT_TRUE(backup->keys[0].keys.empty());
  EXPECT_EQ(CopyKey(key, key, "Missing", "Target"), ts::kRegNotFound);
  // A failed copy leaves no empty target key behind.
  EXPECT_EQ(Load().Find(key.path + "\\Target"), nullptr);

  // Finds the key whatever its case and removes it with everything below it, the backup included.
  EXPECT_EQ(DeleteKey(key, "myreg"), 0);
  EXPECT_EQ(Load().Find(key.path + "\\MyReg"), nullptr);
  EXPECT_EQ(DeleteKey(key, "MyReg"), ts::kRegNotFound);
}

}  // namespace
