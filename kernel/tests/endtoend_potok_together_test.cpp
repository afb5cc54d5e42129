// Two POTOK-DN walks at once against one installation and one database,
// the whole road: the server program runs, two `tesmora xml ACTION=5` polls
// run side by side through the Pelvar plug-in, each a new driver session fed
// only by what the kernel keeps. On SQLite, on PostgreSQL and on MariaDB
// (the test process's own servers): the same meter asked by both polls at
// once, two meters of the family on lines of their own, the database server
// stopped and started again while both poll, and one poll killed (-9) in
// the middle of its walk. Every gas day of every meter ends up filed once,
// at its own hours, with the meter's values, in the block store and in the
// Trend table alike; each poll's exit status says how it ended.
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Checks.h"
#include "MariaServer.h"
#include "OdbcIni.h"
#include "Peers.h"
#include "PgServer.h"
#include "PotokFrame.h"
#include "ScriptedMeter.h"
#include "ServerFixture.h"
#include "TzPin.h"
#include "base/TIMES.h"
#include "drivers/ReadPointers.h"
#include "main/MainTred.h"
#include "tests/CliRun.h"

namespace {

constexpr int kDays = 5;  // the gas days before today's the walks read

enum class Db { kLite, kPg, kMaria };

// One gas meter on a pseudo-terminal of its own, answering every gas day it
// is asked for (the days asked are noted); a hook runs once, when a given
// day is asked for the nth time, before the answer goes out.
class GasMeter {
 public:
  GasMeter(int base) : base_(base) {
    std::string script = "timeout 120000\n";
    for (int i = 0; i < 400; ++i) script += "expect 0xFFFFFF ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ??\nreply day\n";
    meter_ = std::make_unique<tk::ScriptedMeter>(script);
    meter_->On("day", [this](const std::string& request) { return Reply(request); });
    meter_->Start(pty_.master());
  }
  ~GasMeter() { meter_->Stop(); }
  const std::string& line() const { return pty_.slavePath(); }

  // Runs `hook` when `day` is asked for the `nth` time; a silent hook
  // leaves that request unanswered.
  void When(uint32_t day, int nth, std::function<void()> hook, bool silent = false) {
    std::lock_guard<std::mutex> g(mu_);
    hookDay_ = day;
    hookAfter_ = nth;
    hook_ = std::move(hook);
    hookSilent_ = silent;
  }
  // The meter leaves every request for `day` unanswered, or answers again.
  void Silence(uint32_t day, bool on) {
    std::lock_guard<std::mutex> g(mu_);
    if (on)
      silent_.insert(day);
    else
      silent_.erase(day);
  }
  // Requests the meter was asked since its start.
  size_t AskedEver() {
    std::lock_guard<std::mutex> g(mu_);
    return ever_;
  }
  std::vector<uint32_t> TakeAsked() {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<uint32_t> out;
    out.swap(asked_);
    return out;
  }

 private:
  static uint32_t Asked(const std::string& request) {
    struct tm t {};
    t.tm_mday = static_cast<unsigned char>(request[request.size() - 5]);
    t.tm_mon = static_cast<unsigned char>(request[request.size() - 4]);
    t.tm_year = 100 + static_cast<unsigned char>(request[request.size() - 3]);
    t.tm_hour = 12;
    t.tm_isdst = -1;
    return ReduceSecond(static_cast<uint32_t>(mktime(&t)), 6, 0);
  }
  std::string Reply(const std::string& request) {
    const uint32_t day = Asked(request);
    std::function<void()> hook;
    bool silent = false;
    {
      std::lock_guard<std::mutex> g(mu_);
      asked_.push_back(day);
      ++ever_;
      silent = silent_.count(day) != 0;
      if (hookDay_ == day && hookAfter_ > 0 && --hookAfter_ == 0) {
        hook.swap(hook_);
        silent = silent || hookSilent_;
      }
    }
    if (hook) hook();
    if (silent) return "";
    struct tm t {};
    const time_t tt = day;
    localtime_r(&tt, &t);
    return PotokFrame(t.tm_mday, base_);
  }

  tk::Pty pty_;
  std::unique_ptr<tk::ScriptedMeter> meter_;
  const int base_;
  std::mutex mu_;
  std::vector<uint32_t> asked_;
  std::set<uint32_t> silent_;
  size_t ever_ = 0;
  uint32_t hookDay_ = 0;
  int hookAfter_ = 0;
  std::function<void()> hook_;
  bool hookSilent_ = false;
};

// A poll started as its own process: its exit status and output once it
// ended.
struct Running {
  pid_t pid = -1;
  std::string log;
  int Wait(std::string* out) {
    int status = 0;
    const bool ended = tk::WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 120000);
    if (!ended) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    *out = tk::ReadFile(log);
    if (!ended) *out += "\n[the poll did not end within 120 s: killed by the test]\n";
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
};

// Devices 42 (POTOK0000 on COM8, connection 2) and 43 (POTOK0001 on COM9,
// connection 3), their meters' hourly volumes 0 and 10000 m3 apart. A
// POTOK-DN meter tells no serial number (the driver names every one
// POTOK0000): device 43 takes its meter's (`FLAGS` 0x40). Device 42 reaches
// its meter through a second connection too (4, COM10: another line to the
// same meter), which a request takes with `force_conn="1"`.
class PotokTogether : public ServerTest, public ::testing::WithParamInterface<Db> {
 protected:
  void SetUp() override {
    // 15:20, after the gas day's start hour, whatever hour the machine shows.
    tz_ = std::make_unique<tk::TzPin>(tk::ZoneAtHour(15).c_str());
    CommandTest::SetUp();
    if (HasFatalFailure()) return;
    const uint32_t now = static_cast<uint32_t>(time(nullptr));
    today_ = ReduceSecond(now, 6, 0);
    for (int k = kDays; k >= 1; --k) days_.push_back(ReduceSecond(today_, 6, -k));
    const std::string rows = R"(
INSERT INTO TB_MODEMS(ModId,Name,Port,Speed,Mode,UsageType,Frame,Flow) VALUES (2,'Gas line',8,9600,'T','N','8N1','NONE');
INSERT INTO TB_MODEMS(ModId,Name,Port,Speed,Mode,UsageType,Frame,Flow) VALUES (3,'Gas line two',9,9600,'T','N','8N1','NONE');
INSERT INTO TB_CONNECTIONS(ConnId,Name,ModId,DLL,IniStr) VALUES (2,'Gas',2,'Pelvar.dll','');
INSERT INTO TB_CONNECTIONS(ConnId,Name,ModId,DLL,IniStr) VALUES (3,'Gas two',3,'Pelvar.dll','');
INSERT INTO TB_MODEMS(ModId,Name,Port,Speed,Mode,UsageType,Frame,Flow) VALUES (4,'Gas line three',10,9600,'T','N','8N1','NONE');
INSERT INTO TB_CONNECTIONS(ConnId,Name,ModId,DLL,IniStr) VALUES (4,'Gas three',4,'Pelvar.dll','');
INSERT INTO TB_DEVICES(DevId,IsBranch,SerialNumb,Name,ConnId,ConnStr,ConnId2,ConnStr2,IsActive,Flags) VALUES
 (42,0,'POTOK0000','Gas meter',2,'PROTMODE=53 SERNUMB=POTOK0000 REVERS=0 RESP=300 METERBAUD=2400',4,
 'PROTMODE=53 SERNUMB=POTOK0000 REVERS=0 RESP=300 METERBAUD=2400',1,0);
INSERT INTO TB_DEVICES(DevId,IsBranch,SerialNumb,Name,ConnId,ConnStr,IsActive,Flags) VALUES
 (43,0,'POTOK0001','Gas meter two',3,'PROTMODE=53 SERNUMB=POTOK0001 REVERS=0 RESP=300 METERBAUD=2400 FLAGS=64',1,0);
)";
    ini_ = &tk::OdbcIni::Get();
    ini_->Reset();
    std::string kind;
    if (GetParam() == Db::kLite) {
      Sql(DbFile("TESMORACNF"), rows.c_str());
      HandOver();
      kind = "SQLITE";
    } else if (!OnServer(&kind)) {
      if (!HasFailure()) GTEST_SKIP() << "no database server or ODBC driver";
      return;
    }
    std::ofstream(dir_ + "/registry.ini", std::ios::app)
        << "[SOFTWARE\\Tavro]\nCOM8=sz:" << a_.line() << "\nCOM9=sz:" << b_.line() << "\nCOM10=sz:" << c_.line()
        << "\n";
    InstallBeside("@SQL=" + kind + "\n@DBRETRY=50\n@TREND=2\n");
    // The polls read the same settings beside them.
    cli_ = dir_ + "/tesmora";
    std::filesystem::copy_file(tk::BuildFile("bin/tesmora"), cli_, std::filesystem::copy_options::overwrite_existing);
    plugins_ = std::make_unique<tk::EnvGuard>("TESMORA_PLUGINS", (tk::BuildDir() + "/lib").c_str());
    Start();
    if (HasFatalFailure()) return;
    if (GetParam() != Db::kLite) {
      std::string out;
      std::string sql;
      for (char c : rows) {
        if (c != ';') {
          sql += c;
          continue;
        }
        ASSERT_TRUE(Exec(sql, &out)) << sql << "\n" << out;
        sql.clear();
      }
      ASSERT_EQ(RefreshCash(0), 1);
      ASSERT_TRUE(
          tk::WaitFor([] { return CashQue->bRefreshCash == 0 && CurCashGet(kKindDevice, 43, 0) != nullptr; }, 30000))
          << LogText();
    }
    for (const char* serial : {"POTOK0000", "POTOK0001"}) query_[serial] = Query(serial);
    ready_ = true;
  }
  void TearDown() override {
    if (halter_.joinable()) halter_.join();
    if (lock_) Resume(nullptr);
    if (host_) {
      kill(host_->pid(), SIGTERM);
      host_->Wait();
      host_.reset();
    }
    plugins_.reset();
    ServerTest::TearDown();
    if (pg_ && HasFailure()) ADD_FAILURE() << pg_->Keep();
    if (maria_ && HasFailure()) ADD_FAILURE() << maria_->Keep();
    if (!db_.empty()) {
      if (pg_) pg_->Psql("DROP DATABASE IF EXISTS " + db_ + " WITH (FORCE)");
      if (maria_) maria_->Sql("DROP DATABASE IF EXISTS " + db_);
    }
    tz_.reset();
  }

  bool HaveDriver(const char* file) {
    if (!tk::OdbcIni::DriverLibrary(file).empty()) return true;
    if (tk::InCi()) ADD_FAILURE() << "ODBC driver " << file << " not installed";
    return false;
  }
  // Hands the installation to a fresh database of the process's database
  // server (false: the test is skipped or failed).
  bool OnServer(std::string* kind) {
    std::string why, out;
    tk::OdbcIni::Attrs attrs;
    std::string user;
    const char* driver = nullptr;
    db_ = "tstogether_" + std::to_string(getpid());
    if (GetParam() == Db::kPg) {
      if (!HaveDriver("psqlodbca.so") || !(pg_ = tk::PgServer::Shared(&why))) {
        if (tk::InCi() && !pg_) ADD_FAILURE() << "PostgreSQL server: " << why;
        return false;
      }
      EXPECT_TRUE(pg_->Psql("CREATE DATABASE " + db_, &out)) << out;
      attrs = {{"Servername", pg_->socketDir()},
               {"Port", std::to_string(pg_->port())},
               {"Database", db_},
               {"ConnSettings", "SET client_encoding TO 'WIN1251'"}};
      driver = tk::OdbcIni::kPgDriver;
      user = pg_->user();
      *kind = "POSTGRE";
    } else {
      if (!HaveDriver("libmaodbc.so") || !(maria_ = tk::MariaServer::Shared(&why))) {
        if (tk::InCi() && !maria_) ADD_FAILURE() << "MariaDB server: " << why;
        return false;
      }
      EXPECT_TRUE(maria_->Sql("CREATE DATABASE " + db_ + " CHARACTER SET cp1251", &out)) << out;
      attrs = {{"SERVER", "localhost"}, {"SOCKET", maria_->socket()}, {"DATABASE", db_}, {"CHARSET", "cp1251"}};
      driver = tk::OdbcIni::kMariaDriver;
      user = maria_->user();
      *kind = "MYSQL";
    }
    if (HasFailure()) return false;
    for (const char* dsn : {"TesmoraCNF", "Tesmora"}) ini_->AddSource(dsn, driver, attrs);
    HandOver();
    std::ofstream(dir_ + "/registry.ini", std::ios::app)
        << "User=sz:" << user << "\nPassword=sz:" << (pg_ ? "unused" : "") << "\n";
    return true;
  }
  bool Exec(const std::string& sql, std::string* out) {
    return pg_ ? pg_->Psql(sql, out, db_) : maria_->Sql(sql, out, db_);
  }
  // One number a query gives, on the test's database; -1 when it fails.
  long long Number(const std::string& sql, const char* db = "TESMORA") {
    if (GetParam() == Db::kLite) {
      const auto rows = Rows(db, sql.c_str());
      return rows.empty() ? -1 : std::atoll(rows[0].c_str());
    }
    std::string out;
    if (!Exec("SELECT CONCAT('n=', (" + sql + "), ';')", &out)) return -1;
    const size_t at = out.find("n=");
    return at == std::string::npos ? -1 : std::atoll(out.c_str() + at + 2);
  }
  // The database server goes away, and comes back (SQLite: another
  // program holds the write lock).
  bool Halt(std::string* why) {
    if (pg_) return pg_->Halt(why);
    if (maria_) return maria_->Halt(why);
    if (sqlite3_open_v2(DbFile("TESMORA").c_str(), &lock_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_PRIVATECACHE, nullptr) !=
        SQLITE_OK)
      return false;
    sqlite3_busy_timeout(lock_, 10000);
    return sqlite3_exec(lock_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  bool Resume(std::string* why) {
    if (pg_) return pg_->Resume(why);
    if (maria_) return maria_->Resume(why);
    const bool ok = sqlite3_exec(lock_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close_v2(lock_);
    lock_ = nullptr;
    return ok;
  }

  // A request for the meter from `from` with the query's attributes `more`.
  std::string Query(const std::string& serial, const std::string& from = "DAY" + std::to_string(kDays + 1),
                    const std::string& more = "") {
    const std::string path = dir_ + "/" + serial + from +
                             (more.empty() ? "" : "_" + std::to_string(std::hash<std::string>{}(more))) + ".xml";
    std::ofstream(path) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tesmoraxml><query from=\"" << from
                        << "\" to=\"CURRENT\" seslim=\"120\" fallpar=\"1\" " << more
                        << ">\n<select><device serialnumb=\"" << serial << "\"/></select>\n</query></tesmoraxml>\n";
    return path;
  }
  // A `tesmora xml` walk of the meter with that serial number, started.
  Running Spawn(const std::string& serial, const std::string& name, const std::string& query = "") {
    Running r;
    r.log = dir_ + "/" + name + ".log";
    r.pid = tk::SpawnLogged({cli_, "xml", "ACTION=5", "INPUT=" + (query.empty() ? query_[serial] : query),
                             "OUTPUT=" + dir_ + "/" + name + ".xml"},
                            r.log);
    return r;
  }
  // The first walk of device 42 ("one"), cut by `sig` when its meter is
  // asked for `day` the first time, before the answer goes out.
  Running SpawnCutAt(uint32_t day, int sig) {
    victim_ = -1;
    a_.When(
        day, 1,
        [this, sig] {
          tk::WaitFor([&] { return victim_.load() > 0; });
          kill(victim_.load(), sig);
        },
        true);
    Running one = Spawn("POTOK0000", "one");
    victim_ = one.pid;
    return one;
  }
  Outcome Poll(const std::string& serial, const std::string& name, const std::string& from = "",
               const std::string& more = "") {
    Running r = Spawn(serial, name, from.empty() ? "" : Query(serial, from, more));
    Outcome o;
    o.code = r.Wait(&o.out);
    return o;
  }

  // The hourly volume parameter of a device, 0 when none was made.
  long long HourParam(int devId) {
    return Number("SELECT MAX(ObjId) FROM TB_OBJECTS WHERE DevId=" + std::to_string(devId) + " AND MemInd=100011",
                  "TESMORACNF");
  }
  // Every gas day of the walk filed once, with the meter's values (`base`
  // apart), as Trend rows, and the block store holding as many values as
  // the Trend table: said as what is wrong, "" when all is right.
  std::string Filed(int devId, int base) {
    const long long oid = HourParam(devId);
    if (oid <= 0) return "device " + std::to_string(devId) + ": no hourly volume parameter; ";
    std::string wrong;
    const std::string obj = "ObjId=" + std::to_string(oid);
    for (uint32_t day : days_) {
      const uint32_t end = ReduceSecond(day, 6, 1);
      const std::string span = obj + " AND DT>=" + std::to_string(day) + " AND DT<" + std::to_string(end);
      const long long want = (end - day) / 3600;
      const time_t tt = day;
      struct tm t {};
      localtime_r(&tt, &t);
      // The hours' sum: base + mday * 100 + k over the day's hours.
      const long long sum = want * (base + t.tm_mday * 100) + want * (want - 1) / 2;
      const long long n = Number("SELECT COUNT(*) FROM TREND WHERE " + span);
      const long long s = Number("SELECT ROUND(SUM(Val)) FROM TREND WHERE " + span);
      if (n != want || s != sum)
        wrong += "device " + std::to_string(devId) + " day " + std::to_string(t.tm_mday) + ": " + std::to_string(n) +
                 " rows summing " + std::to_string(s) + " for " + std::to_string(want) + " summing " +
                 std::to_string(sum) + "; ";
    }
    const long long rows = Number("SELECT COUNT(*) FROM TREND WHERE " + obj);
    const long long values = Number("SELECT COALESCE(SUM(CNT),0) FROM TREND2 WHERE " + obj);
    if (rows != values)
      wrong += "device " + std::to_string(devId) + ": " + std::to_string(values) + " values in the block store for " +
               std::to_string(rows) + " Trend rows; ";
    return wrong;
  }
  // Waits until the server filed what it took: everything right, or the
  // last word on what is wrong.
  std::string FiledInTime(int devId, int base) {
    std::string wrong;
    tk::WaitFor([&] { return (wrong = Filed(devId, base)).empty(); }, 30000);
    return wrong;
  }
  void CutWhileAnotherWaits(int sig);
  void RefusedToTwoWalks(bool bothLines);
  static std::string Days(const std::vector<uint32_t>& days) {
    std::string out;
    for (uint32_t d : days) {
      const time_t tt = d;
      struct tm t {};
      localtime_r(&tt, &t);
      out += std::to_string(t.tm_mday) + " ";
    }
    return out;
  }

  std::unique_ptr<tk::TzPin> tz_;
  tk::OdbcIni* ini_ = nullptr;
  std::thread halter_;
  tk::PgServer* pg_ = nullptr;
  tk::MariaServer* maria_ = nullptr;
  std::string db_;
  sqlite3* lock_ = nullptr;
  GasMeter a_{0}, b_{10000};
  GasMeter c_{0};  // device 42's meter through its second connection
  std::unique_ptr<tk::EnvGuard> plugins_;
  std::string cli_;
  std::map<std::string, std::string> query_;
  bool ready_ = false;
  std::atomic<pid_t> victim_{-1};  // the walk SpawnCutAt cuts
  uint32_t today_ = 0;
  std::vector<uint32_t> days_;  // the whole gas days of the walk, oldest first
};

// The same meter asked by two walks at once: the port broker lets one at a
// time reach the line, both end 0, every day is filed once, and the kept
// pointer ends past the walk's days.
TEST_P(PotokTogether, TheSameMeterAskedByTwoWalksAtOnceIsFiledOnce) {
  ASSERT_TRUE(ready_);
  Running one = Spawn("POTOK0000", "one"), two = Spawn("POTOK0000", "two");
  std::string out1, out2;
  EXPECT_EQ(one.Wait(&out1), 0) << out1;
  EXPECT_EQ(two.Wait(&out2), 0) << out2;
  const std::vector<uint32_t> asked = a_.TakeAsked();
  EXPECT_EQ(FiledInTime(42, 0), "") << out1 << out2 << LogText();
  EXPECT_GE(KeptReadPointer(42, "POTOK0000"), today_) << Days(asked);
  // The next walk asks no day of the walk again.
  const Outcome next = Poll("POTOK0000", "next");
  EXPECT_EQ(next.code, 0) << next.out;
  const std::vector<uint32_t> again = a_.TakeAsked();
  ASSERT_FALSE(again.empty());
  EXPECT_GE(again.front(), today_) << Days(again);
}

// Two meters of the family on lines of their own, walked at once: each
// device's days are filed once with its own meter's values, and each
// device's pointer moves past its walk.
TEST_P(PotokTogether, TwoMetersWalkedAtOnceEachFileTheirOwnDaysOnce) {
  ASSERT_TRUE(ready_);
  Running one = Spawn("POTOK0000", "one"), two = Spawn("POTOK0001", "two");
  std::string out1, out2;
  EXPECT_EQ(one.Wait(&out1), 0) << out1;
  EXPECT_EQ(two.Wait(&out2), 0) << out2;
  EXPECT_EQ(FiledInTime(42, 0), "") << out1 << LogText();
  EXPECT_EQ(FiledInTime(43, 10000), "") << out2 << LogText();
  EXPECT_GE(KeptReadPointer(42, "POTOK0000"), today_);
  EXPECT_GE(KeptReadPointer(43, "POTOK0001"), today_);
}

// The database goes away while both walk (on the first meter's third day)
// and comes back once both polls ended: their values waited in the ring
// and are filed once it is back, none lost, none twice; the polls end 0
// (what they read was handed over), and the next walks ask no day again.
TEST_P(PotokTogether, TheDatabaseAwayWhileTwoWalkLosesNothingAndFilesNothingTwice) {
  ASSERT_TRUE(ready_);
  // Earlier polls made the meters' parameters (a parameter the server cannot
  // make while the database is away loses its values, counted): polls of
  // yesterday's and today's values that keep no walk.
  for (const char* serial : {"POTOK0000", "POTOK0001"}) {
    const Outcome made = Poll(serial, "made", "DAY1", "fsmart=\"0\"");
    ASSERT_EQ(made.code, 0) << made.out;
  }
  ASSERT_EQ(KeptReadPointer(42, "POTOK0000"), 0u);
  ASSERT_GT(HourParam(43), 0);
  std::atomic<bool> halted{false};
  std::string why;
  // Away from the meter's thread: the meter answers at once meanwhile.
  a_.When(days_[2], 1, [&] { halter_ = std::thread([&] { halted = Halt(&why); }); });
  Running one = Spawn("POTOK0000", "one"), two = Spawn("POTOK0001", "two");
  std::string out1, out2;
  const int c1 = one.Wait(&out1), c2 = two.Wait(&out2);
  if (halter_.joinable()) halter_.join();
  ASSERT_TRUE(halted.load()) << why;
  ASSERT_TRUE(Resume(&why)) << why;
  EXPECT_EQ(c1, 0) << out1;
  EXPECT_EQ(c2, 0) << out2;
  EXPECT_EQ(FiledInTime(42, 0), "") << out1 << LogText();
  EXPECT_EQ(FiledInTime(43, 10000), "") << out2 << LogText();
  a_.TakeAsked();
  b_.TakeAsked();
  const Outcome next = Poll("POTOK0000", "next");
  EXPECT_EQ(next.code, 0) << next.out;
  const std::vector<uint32_t> again = a_.TakeAsked();
  ASSERT_FALSE(again.empty());
  EXPECT_GE(again.front(), today_) << Days(again) << next.out;
  EXPECT_EQ(FiledInTime(42, 0), "") << next.out << LogText();
}

// The same with the server program killed (-9) while the values of both
// walks wait for the database in the ring: the next server, started once the
// database is back, files them once, none lost.
TEST_P(PotokTogether, ValuesOfTwoWalksWaitingForTheDatabaseOutliveAKilledServer) {
  ASSERT_TRUE(ready_);
  for (const char* serial : {"POTOK0000", "POTOK0001"}) {
    const Outcome made = Poll(serial, "made", "DAY1", "fsmart=\"0\"");
    ASSERT_EQ(made.code, 0) << made.out;
  }
  std::atomic<bool> halted{false};
  std::string why;
  a_.When(days_[2], 1, [&] { halter_ = std::thread([&] { halted = Halt(&why); }); });
  Running one = Spawn("POTOK0000", "one"), two = Spawn("POTOK0001", "two");
  std::string out1, out2;
  const int c1 = one.Wait(&out1), c2 = two.Wait(&out2);
  if (halter_.joinable()) halter_.join();
  ASSERT_TRUE(halted.load()) << why;
  EXPECT_EQ(c1, 0) << out1;
  EXPECT_EQ(c2, 0) << out2;
  kill(host_->pid(), SIGKILL);
  host_->Wait();
  host_.reset();
  ASSERT_TRUE(Resume(&why)) << why;
  Start();
  EXPECT_EQ(FiledInTime(42, 0), "") << out1 << LogText();
  EXPECT_EQ(FiledInTime(43, 10000), "") << out2 << LogText();
  a_.TakeAsked();
  const Outcome next = Poll("POTOK0000", "next");
  EXPECT_EQ(next.code, 0) << next.out;
  const std::vector<uint32_t> again = a_.TakeAsked();
  ASSERT_FALSE(again.empty());
  EXPECT_GE(again.front(), today_) << Days(again) << next.out;
}

// One of two walks killed (-9) while its meter is asked for the third day:
// the other ends 0 with every day filed, and the next walk of the killed
// one's meter files every day it left, none twice.
TEST_P(PotokTogether, AWalkKilledBesideAnotherLeavesTheOtherWholeAndTheNextWalkFilesTheRest) {
  ASSERT_TRUE(ready_);
  Running one = SpawnCutAt(days_[2], SIGKILL);
  Running two = Spawn("POTOK0001", "two");
  std::string out1, out2;
  EXPECT_EQ(one.Wait(&out1), 128 + SIGKILL) << out1;
  EXPECT_EQ(two.Wait(&out2), 0) << out2;
  EXPECT_EQ(FiledInTime(43, 10000), "") << out2 << LogText();
  a_.TakeAsked();
  const Outcome next = Poll("POTOK0000", "next");
  EXPECT_EQ(next.code, 0) << next.out;
  const std::vector<uint32_t> asked = a_.TakeAsked();
  ASSERT_FALSE(asked.empty());
  EXPECT_LE(asked.front(), days_[2]) << Days(asked) << next.out;
  EXPECT_EQ(FiledInTime(42, 0), "") << out1 << next.out << LogText();
}

// `tesmora poll` of the meter's current values (a session handed no walk)
// alone and then beside a walk of the same meter: it keeps no pointer, so
// the walk is handed none past a day it did not read; both end 0 and every
// day is filed once.
TEST_P(PotokTogether, ACurrentValuesPollBesideAWalkOfTheSameMeterSkipsNoDay) {
  ASSERT_TRUE(ready_);
  const Outcome current = RunCommand(cli_ + " poll 2");
  EXPECT_EQ(current.code, 0) << current.out;
  EXPECT_EQ(KeptReadPointer(42, "POTOK0000"), 0u);
  a_.TakeAsked();
  Running walk = Spawn("POTOK0000", "walk");
  Running poll;
  poll.log = dir_ + "/poll.log";
  poll.pid = tk::SpawnLogged({cli_, "poll", "2"}, poll.log);
  std::string out, polled;
  EXPECT_EQ(walk.Wait(&out), 0) << out;
  EXPECT_EQ(poll.Wait(&polled), 0) << polled;
  const std::vector<uint32_t> asked = a_.TakeAsked();
  EXPECT_NE(std::find(asked.begin(), asked.end(), days_[0]), asked.end()) << Days(asked);
  EXPECT_EQ(FiledInTime(42, 0), "") << out << polled << LogText();
  EXPECT_GE(KeptReadPointer(42, "POTOK0000"), today_) << Days(asked);
}

// A walk cut by `sig` when its meter is asked for the third day, while a
// second walk of the same meter waits for the line: the second takes the
// line over, walks on from what the first kept (the days whose values a
// killed one had not handed over included), ends 0, and every day is filed
// once.
void PotokTogether::CutWhileAnotherWaits(int sig) {
  ASSERT_TRUE(ready_);
  Running one = SpawnCutAt(days_[2], sig);
  // The second starts once the first holds the line.
  ASSERT_TRUE(tk::WaitFor([&] { return a_.AskedEver() > 0; }, 60000));
  Running two = Spawn("POTOK0000", "two");
  std::string out1, out2;
  EXPECT_EQ(one.Wait(&out1), 128 + sig) << out1;
  EXPECT_EQ(two.Wait(&out2), 0) << out2;
  const std::vector<uint32_t> asked = a_.TakeAsked();
  EXPECT_EQ(FiledInTime(42, 0), "") << Days(asked) << out2 << LogText();
  EXPECT_GE(KeptReadPointer(42, "POTOK0000"), today_) << Days(asked);
}

TEST_P(PotokTogether, AWalkKilledWhileAnotherWaitsForItsMeterLeavesTheOtherEveryDay) { CutWhileAnotherWaits(SIGKILL); }
// Stopped by SIGTERM, the first hands over what it read and ends 128 + 15.
TEST_P(PotokTogether, AWalkStoppedWhileAnotherWaitsForItsMeterLeavesTheOtherEveryDay) { CutWhileAnotherWaits(SIGTERM); }

// The Trend table refuses the third day's rows while two walks of the same
// meter run at once: each walk is one session whose values of that span
// were refused, so the day is not given up (that takes three sessions), and
// once the table takes rows again the next walk files it.
void PotokTogether::RefusedToTwoWalks(bool bothLines) {
  ASSERT_TRUE(ready_);
  const std::string from = std::to_string(days_[2]), to = std::to_string(days_[3]);
  std::string out;
  if (GetParam() == Db::kLite) {
    for (const char* on : {"INSERT", "UPDATE"})
      Sql(DbFile("TESMORA"),
          ("CREATE TRIGGER refuse_" + std::string(on) + " BEFORE " + on + " ON Trend WHEN NEW.DT >= " + from +
           " AND NEW.DT < " + to + " BEGIN SELECT RAISE(ABORT, 'refused by the test'); END;")
              .c_str());
  } else {
    ASSERT_TRUE(Exec("ALTER TABLE TREND ADD CONSTRAINT refuse CHECK (DT < " + from + " OR DT >= " + to + ")", &out))
        << out;
  }
  Running one = Spawn("POTOK0000", "one"),
          two = Spawn("POTOK0000", "two",
                      bothLines ? Query("POTOK0000", "DAY" + std::to_string(kDays + 1), "force_conn=\"1\"") : "");
  std::string out1, out2;
  const int c1 = one.Wait(&out1), c2 = two.Wait(&out2);
  // The walk that had the day refused fails naming the count (the other
  // may have walked past the day before the refusal came).
  EXPECT_TRUE(c1 == 1 || c2 == 1) << out1 << out2;
  // Filed what the table takes: every hour but the refused day's.
  tk::WaitFor(
      [&] {
        return Number("SELECT COUNT(*) FROM TREND WHERE ObjId=" + std::to_string(HourParam(42)) + " AND DT<" + from) >
               0;
      },
      30000);
  std::vector<uint32_t> asked = a_.TakeAsked();
  for (uint32_t d : c_.TakeAsked()) asked.push_back(d);
  const WalkState kept = KeptWalk(42, "POTOK0000");
  EXPECT_LE(kept.ptr, days_[2]) << Days(asked) << LogText();
  EXPECT_LT(kept.reopenTries, 3u) << Days(asked) << LogText();
  EXPECT_EQ(LogText().find("они пропущены"), std::string::npos) << LogText();
  if (GetParam() == Db::kLite) {
    Sql(DbFile("TESMORA"), "DROP TRIGGER refuse_INSERT; DROP TRIGGER refuse_UPDATE;");
  } else {
    ASSERT_TRUE(Exec("ALTER TABLE TREND DROP CONSTRAINT refuse", &out)) << out;
  }
  const Outcome next = Poll("POTOK0000", "next");
  EXPECT_EQ(next.code, 0) << next.out;
  const std::vector<uint32_t> again = a_.TakeAsked();
  EXPECT_NE(std::find(again.begin(), again.end(), days_[2]), again.end()) << Days(again) << next.out;
  EXPECT_EQ(FiledInTime(42, 0), "") << Days(asked) << "\n" << Days(again) << next.out << LogText();
}

TEST_P(PotokTogether, ADayRefusedToTwoWalksAtOnceIsNotGivenUpAndTheNextWalkFilesIt) { RefusedToTwoWalks(false); }
// The same with the two walks on the meter's two lines, side by side.
TEST_P(PotokTogether, ADayRefusedToTwoWalksOnBothLinesIsNotGivenUpAndTheNextWalkFilesIt) { RefusedToTwoWalks(true); }

// The same meter walked at once through both its connections (two lines,
// so no port holds one walk behind the other), one line leaving the third
// day unanswered: both walks end (the one that set the day aside -12),
// every day is filed once, and the kept walk leaves no day unread: the day
// set aside is either filed or read again by the next walk.
TEST_P(PotokTogether, OneMeterWalkedThroughBothItsLinesAtOnceLeavesNoDayUnfiled) {
  ASSERT_TRUE(ready_);
  a_.Silence(days_[2], true);
  const std::string second = Query("POTOK0000", "DAY" + std::to_string(kDays + 1), "force_conn=\"1\"");
  Running one = Spawn("POTOK0000", "one"), two = Spawn("POTOK0000", "two", second);
  std::string out1, out2;
  const int c1 = one.Wait(&out1), c2 = two.Wait(&out2);
  EXPECT_TRUE(c1 == 0 || c1 == 1) << out1;
  EXPECT_EQ(c2, 0) << out2;
  const std::vector<uint32_t> asked1 = a_.TakeAsked(), asked2 = c_.TakeAsked();
  EXPECT_FALSE(asked2.empty()) << out2;
  EXPECT_EQ(FiledInTime(42, 0), "") << Days(asked1) << "\n" << Days(asked2) << out1 << out2 << LogText();
  const WalkState kept = KeptWalk(42, "POTOK0000");
  EXPECT_GE(kept.ptr, today_) << Days(asked1) << "\n" << Days(asked2);
  a_.Silence(days_[2], false);
  const Outcome next = Poll("POTOK0000", "next");
  EXPECT_EQ(next.code, 0) << next.out;
  EXPECT_EQ(FiledInTime(42, 0), "") << next.out << LogText();
}

// The same meter walked through both its lines at once: the walk on the
// first line killed (-9) when asked for the fourth day, the second line
// leaving that day unanswered (its walk sets it aside and goes on): the
// second walk ends -12, and the next walk files every day once.
TEST_P(PotokTogether, AWalkKilledWhileTheOtherLineSetsItsDayAsideLeavesTheNextWalkEveryDay) {
  ASSERT_TRUE(ready_);
  c_.Silence(days_[3], true);
  const std::string second = Query("POTOK0000", "DAY" + std::to_string(kDays + 1), "force_conn=\"1\"");
  Running one = SpawnCutAt(days_[3], SIGKILL);
  Running two = Spawn("POTOK0000", "two", second);
  std::string out1, out2;
  EXPECT_EQ(one.Wait(&out1), 128 + SIGKILL) << out1;
  EXPECT_EQ(two.Wait(&out2), 1) << out2;
  EXPECT_NE(out2.find("days set aside"), std::string::npos) << out2;
  const std::vector<uint32_t> asked1 = a_.TakeAsked(), asked2 = c_.TakeAsked();
  c_.Silence(days_[3], false);
  const Outcome next = Poll("POTOK0000", "next");
  EXPECT_EQ(next.code, 0) << next.out;
  const std::vector<uint32_t> again = a_.TakeAsked();
  EXPECT_NE(std::find(again.begin(), again.end(), days_[3]), again.end()) << Days(again) << next.out;
  EXPECT_EQ(FiledInTime(42, 0), "") << Days(asked1) << "\n"
                                    << Days(asked2) << "\n"
                                    << Days(again) << next.out << LogText();
}

INSTANTIATE_TEST_SUITE_P(Database, PotokTogether, ::testing::Values(Db::kLite, Db::kPg, Db::kMaria),
                         [](const ::testing::TestParamInfo<Db>& i) {
                           return i.param == Db::kLite ? "SQLite" : i.param == Db::kPg ? "PostgreSQL" : "MariaDB";
                         });

}  // namespace
