// A POTOK-DN gas meter's walk over its gas days, the whole road: the
// server program runs, `tesmora xml ACTION=5` polls the meter through the
// Pelvar plug-in on a pseudo-terminal, each poll a new driver session fed
// only by what the kernel keeps for the device. A poll cut right after a
// day was answered (killed, or stopped by SIGTERM) leaves no day unstored
// once the next poll ran; days the meter does not answer, or answers with a
// bad check, hold the walk for no poll, the polls that set them aside end
// -12, and the days are filed once the meter answers them. Each test runs
// with the local clock before the gas day's start hour (09:00) and after
// it, whatever hour the machine shows.
#include <dirent.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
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
#include "OdbcFixture.h"
#include "PotokFrame.h"
#include "Peers.h"
#include "ScriptedMeter.h"
#include "ServerFixture.h"
#include "TzPin.h"
#include "base/TIMES.h"
#include "db/quvdb.h"
#include "drivers/ReadPointers.h"

#include "tests/CliRun.h"

namespace {

constexpr int kDays = 5;  // the gas days before today's the polls walk

// How the meter answers a gas day.
enum class Day { kAnswers, kSilent, kBadCheck };

// The meter answers at once, but the step's bound counts its 436-byte
// answers at 2,400 Bd (three tries of about 2.2 s): what a busy machine
// spends between the answers stays far inside it, while a silent day's
// tries still fill it.
class PotokWalk : public ServerTest, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    tz_ = std::make_unique<tk::TzPin>(tk::ZoneAtHour(GetParam()).c_str());
    CommandTest::SetUp();
    Sql(DbFile("TESMORACNF"), R"(
INSERT INTO TB_Modems(ModId,Name,Port,Speed,Mode,UsageType,Frame,Flow) VALUES (2,'Gas line',8,9600,'T','N','8N1','NONE');
INSERT INTO TB_Connections(ConnId,Name,ModId,DLL,IniStr) VALUES (2,'Gas',2,'Pelvar.dll','');
INSERT INTO TB_Devices(DevId,IsBranch,SerialNumb,Name,ConnId,ConnStr,IsActive,Flags) VALUES
 (42,0,'POTOK0000','Gas meter',2,'PROTMODE=53 SERNUMB=POTOK0000 REVERS=0 RESP=300 METERBAUD=2400',1,0);
)");
    HandOver();
    std::ofstream reg(dir_ + "/registry.ini", std::ios::app);
    reg << "[SOFTWARE\\Tavro]\nCOM8=sz:" << gas_.slavePath() << "\n";
    reg.close();
    plugins_ = std::make_unique<tk::EnvGuard>("TESMORA_PLUGINS", (tk::BuildDir() + "/lib").c_str());
    query_ = dir_ + "/query.xml";
    std::ofstream(query_) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tesmoraxml><query from=\"DAY" << kDays + 1
                          << "\" to=\"CURRENT\" seslim=\"120\" fallpar=\"1\">\n<select><device "
                             "serialnumb=\"POTOK0000\"/></select>\n</query></tesmoraxml>\n";
    const uint32_t now = static_cast<uint32_t>(time(nullptr));
    today_ = ReduceSecond(now, 6, 0);
    for (int k = kDays; k >= 1; --k) days_.push_back(ReduceSecond(today_, 6, -k));
    StartMeter();
  }
  // Two scripts' worth of requests: a script runs for every poll. Behind an
  // RDM gateway (route 5, 6) each request comes in its envelope.
  void StartMeter() {
    if (meter_) meter_->Stop();
    std::string script = "timeout 60000\n";
    const std::string request = "0xFFFFFF ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ??";
    for (int i = 0; i < 400; ++i)
      script += (rdm_ ? "expect 0x0005060E ?? " + request + " ??" : "expect " + request) + "\nreply day\n";
    meter_ = std::make_unique<tk::ScriptedMeter>(script);
    meter_->On("day", [this](const std::string& request) { return Reply(rdm_ ? request.substr(5, 14) : request); });
    meter_->Start(gas_.master());
  }
  // The device reaches its meter through an RDM gateway from now on.
  void BehindRdm() {
    Sql(DbFile("TESMORACNF"),
        "UPDATE TB_Devices SET ConnStr='PROTMODE=53 SERNUMB=POTOK0000 REVERS=0 RESP=300 METERBAUD=2400 "
        "GATE=RDM:5,6' WHERE DevId=42;");
    rdm_ = true;
    StartMeter();
  }
  // An RDM envelope from the gateway: the route 5, 6, the payload's length
  // (its ninth bit and up in bits 3 to 5 of the first byte), the header's
  // and the payload's checks, each making its bytes' sum 0.
  static std::string RdmEnvelope(const std::string& payload) {
    std::string h = {static_cast<char>((payload.size() >> 8) << 3), 5, 6, static_cast<char>(payload.size() & 0xFF)};
    const auto check = [](const std::string& bytes) {
      unsigned sum = 0;
      for (char c : bytes) sum += static_cast<unsigned char>(c);
      return static_cast<char>((256 - (sum & 0xFF)) & 0xFF);
    };
    h += check(h);
    return h + payload + check(payload);
  }
  void TearDown() override {
    if (meter_) meter_->Stop();
    host_.reset();
    plugins_.reset();
    ServerTest::TearDown();
    tz_.reset();
  }

  // The gas day a request asks for (its start), as the meter reads it.
  uint32_t Asked(const std::string& request) const {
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
    struct tm t {};
    const time_t tt = day;
    localtime_r(&tt, &t);
    std::function<void(const std::string&)> hook;
    Day how;
    {
      std::lock_guard<std::mutex> g(mu_);
      asked_.push_back(day);
      how = how_.count(day) ? how_[day] : Day::kAnswers;
      if (hookDay_ == day && hookAfter_ > 0 && --hookAfter_ == 0) hook = hook_;
    }
    const auto wire = [&](const std::string& answer) { return rdm_ ? RdmEnvelope(answer) : answer; };
    if (hook) {
      hook(wire(PotokFrame(t.tm_mday)));
      return "";
    }
    if (how == Day::kSilent) return "";
    return wire(PotokFrame(t.tm_mday, 0, how == Day::kBadCheck));
  }
  std::vector<uint32_t> TakeAsked() {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<uint32_t> out;
    out.swap(asked_);
    return out;
  }
  void Answer(uint32_t day, Day how) {
    std::lock_guard<std::mutex> g(mu_);
    how_[day] = how;
  }

  // One poll through `tesmora xml`, to its end (`keys`: more keys of the
  // command string; `query`: another request).
  Outcome Poll(const std::string& keys = "", const std::string& query = "") {
    return RunCommand(tk::BuildFile("bin/tesmora") + " xml ACTION=5 INPUT=" + (query.empty() ? query_ : query) +
                      " OUTPUT=" + dir_ + "/answer.xml" + keys);
  }
  // A request for the meter from `from` with the query's attributes `more`.
  // The gas day a query from DAY1 (yesterday's midnight) starts with.
  static uint32_t GasDayOfYesterdaysMidnight() {
    return ReduceSecond(ReduceSecond(static_cast<uint32_t>(time(nullptr)), 1, -1), 6, 0);
  }
  std::string Query(const std::string& name, const std::string& from, const std::string& more) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tesmoraxml><query from=\"" << from
                        << "\" to=\"CURRENT\" seslim=\"120\" fallpar=\"1\" " << more
                        << ">\n<select><device serialnumb=\"POTOK0000\"/></select>\n</query></tesmoraxml>\n";
    return path;
  }
  // A poll cut by `sig` once the meter is asked for `day` (the day before
  // it answered), sent to the poll or (`server`) to the server program: the
  // poll's exit status.
  int CutPoll(uint32_t day, int sig, bool server = false) {
    const std::string log = dir_ + "/cut.log";
    pid_t pid = -1;
    std::atomic<bool> cut{false};
    {
      // The day asked is not answered while the poll is cut.
      std::lock_guard<std::mutex> g(mu_);
      how_[day] = Day::kSilent;
      hookDay_ = day;
      hookAfter_ = 1;
      const pid_t host = host_ ? host_->pid() : -1;
      hook_ = [&, host](const std::string&) {
        if (server) {
          kill(host, sig);
        } else if (pid > 0) {
          kill(pid, sig);
        }
        cut = true;
      };
    }
    pid = tk::SpawnLogged({tk::BuildFile("bin/tesmora"), "xml", "ACTION=5", "INPUT=" + query_,
                           "OUTPUT=" + dir_ + "/answer.xml"},
                          log);
    int status = 0;
    const bool ended = tk::WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 120000);
    {
      std::lock_guard<std::mutex> g(mu_);
      hook_ = nullptr;
      hookAfter_ = 0;
      how_.erase(day);
    }
    EXPECT_TRUE(ended);
    EXPECT_TRUE(cut.load()) << tk::ReadFile(log);
    cutOutput_ = tk::ReadFile(log);
    if (!ended) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // The hourly volumes filed for each gas day (its start): how many.
  std::map<uint32_t, int> HoursFiled() {
    std::map<uint32_t, int> out;
    const auto rows = Cnf("SELECT ObjId FROM TB_Objects WHERE DevId=42 AND MemInd=100011");
    if (rows.empty()) return out;
    QuvInstallOdbc();
    tesmora data;
    data.SetThrow(0);
    if (data.Open("Tesmora") != 1) return out;
    const OdbcRows read = ReadRows(data.Block(), ("SELECT=" + rows[0] + " FROM=0 TO=0").c_str());
    std::set<uint32_t> seen;
    for (const std::vector<std::string>& point : read.rows) {
      if (point.size() < 2) continue;
      uint32_t t = 0;
      std::memcpy(&t, point[0].data(), 4);
      if (seen.insert(t).second) ++out[ReduceSecond(t, 6, 0)];
    }
    return out;
  }
  // Every gas day of the walk whole in the database, said as "day: hours".
  std::string Missing() {
    const std::map<uint32_t, int> filed = HoursFiled();
    std::string out;
    for (uint32_t day : days_) {
      const auto it = filed.find(day);
      const int n = it == filed.end() ? 0 : it->second;
      // 23 or 25 hours on the days the clocks change.
      const int want = static_cast<int>((ReduceSecond(day, 6, 1) - day) / 3600);
      if (n != want) out += Text(day) + ": " + std::to_string(n) + " of " + std::to_string(want) + " hours; ";
    }
    return out;
  }
  static std::string Text(uint32_t t) {
    char text[32];
    const time_t tt = t;
    struct tm tm {};
    localtime_r(&tt, &tm);
    strftime(text, sizeof text, "%d.%m.%Y %H:%M", &tm);
    return text;
  }
  static bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

  // Every stored hourly volume of the walk's days as the meter told it: at
  // its own hour of its own gas day, once. Said as "time: what is wrong".
  std::string Wrong() {
    std::string out;
    const auto rows = Cnf("SELECT ObjId FROM TB_Objects WHERE DevId=42 AND MemInd=100011");
    if (rows.empty()) return "no hourly volume parameter";
    QuvInstallOdbc();
    tesmora data;
    data.SetThrow(0);
    if (data.Open("Tesmora") != 1) return "the data database does not open";
    std::map<uint32_t, int> seen;
    for (const std::vector<std::string>& point :
         ReadRows(data.Block(), ("SELECT=" + rows[0] + " FROM=0 TO=0").c_str()).rows) {
      if (point.size() < 2 || point[0].size() != 4) continue;
      uint32_t t = 0;
      std::memcpy(&t, point[0].data(), 4);
      double v = 0;
      if (point[1].size() == 8) {
        std::memcpy(&v, point[1].data(), 8);
      } else if (point[1].size() == 4) {
        float f = 0;
        std::memcpy(&f, point[1].data(), 4);
        v = f;
      }
      const uint32_t start = ReduceSecond(t, 6, 0);
      const time_t s = start;
      struct tm day {};
      localtime_r(&s, &day);
      const double want = 100.0 * day.tm_mday + (t - start) / 3600;
      if (++seen[t] == 2) out += Text(t) + ": filed twice; ";
      if (v != want) out += Text(t) + ": " + std::to_string(v) + " for " + std::to_string(want) + "; ";
    }
    return out;
  }

  // How a poll is cut.
  struct Cut {
    int sig;
    size_t at;          // the day of the walk asked when it is cut
    bool handsOver;     // the poll hands over what it read (it catches `sig`)
    bool busy = false;  // another program holds the data database's write lock meanwhile
    bool server = false;  // the signal goes to the server program
  };
  // Cut by `cut.sig` when the meter is asked for a day of the walk (the
  // days before it answered, their values maybe still waiting in the poll's
  // batch): the next poll leaves no day of the walk unstored, files none
  // twice nor at a wrong hour, and the exit status says the signal.
  void CutAndPollAgain(const Cut& cut) {
    Start();
    sqlite3* other = nullptr;
    if (cut.busy) {
      ASSERT_EQ(sqlite3_open_v2(DbFile("TESMORA").c_str(), &other, SQLITE_OPEN_READWRITE | SQLITE_OPEN_PRIVATECACHE,
                                nullptr),
                SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    const int status = CutPoll(days_[cut.at], cut.sig, cut.server);
    if (other) {
      EXPECT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
      sqlite3_close_v2(other);
    }
    if (cut.server) {
      // The server's stop (or its end) fails the poll; a stopped server ends
      // cleanly, and the next one takes over what the ring holds.
      EXPECT_EQ(status, 1) << cutOutput_;
      const int ended = host_->Wait();
      if (cut.sig == SIGTERM) {
        EXPECT_EQ(ended, 0) << LogText();
      }
      host_.reset();
      Start();
    } else {
      EXPECT_EQ(status, 128 + cut.sig) << cutOutput_;
    }
    if (cut.handsOver) {
      EXPECT_TRUE(Has(cutOutput_, "stopped by signal " + std::to_string(cut.sig))) << cutOutput_;
    }
    TakeAsked();
    const Outcome next = Poll();
    EXPECT_EQ(next.code, 0) << next.out;
    const std::vector<uint32_t> asked = TakeAsked();
    ASSERT_FALSE(asked.empty()) << next.out;
    // Killed, the days whose values still waited are asked again; stopped,
    // they were handed over and the walk goes on after them (past the day
    // cut too when the stop let it be set aside).
    if (cut.server) {
      // Either: what the stop let the poll hand over is not asked again.
    } else if (!cut.handsOver && cut.at > 0) {
      EXPECT_LE(asked.front(), days_[cut.at - 1]) << Text(asked.front()) << "\n" << next.out;
    } else if (cut.handsOver) {
      EXPECT_GE(asked.front(), days_[cut.at]) << Text(asked.front()) << "\n" << next.out;
    }
    Stop();
    EXPECT_EQ(Missing(), "") << cutOutput_ << next.out << LogText();
    EXPECT_EQ(Wrong(), "") << cutOutput_ << next.out << LogText();
  }

  // Whether a process other than this one and `gone` has the meter's line
  // open.
  bool LineOpenBeyond(pid_t gone) const {
    DIR* procs = opendir("/proc");
    if (!procs) return false;
    bool open = false;
    while (const dirent* p = readdir(procs)) {
      const pid_t pid = static_cast<pid_t>(std::atoi(p->d_name));
      if (pid <= 0 || pid == gone || pid == getpid()) continue;
      const std::string fds = std::string("/proc/") + p->d_name + "/fd";
      DIR* dir = opendir(fds.c_str());
      if (!dir) continue;
      while (const dirent* f = readdir(dir)) {
        char target[256] = {};
        const ssize_t n = readlink((fds + "/" + f->d_name).c_str(), target, sizeof target - 1);
        if (n > 0 && gas_.slavePath() == std::string(target, static_cast<size_t>(n))) open = true;
      }
      closedir(dir);
      if (open) break;
    }
    closedir(procs);
    return open;
  }
  // Who is cut while the meter answers.
  enum class Killed { kXmlPoll, kPoll, kServer };
  // Killed (-9), or stopped by `sig`, right after the driver's request for
  // `day` went out and the meter began answering it: the answer's first
  // bytes are on the line when the signal is sent, and its rest follows in
  // small pieces, as a meter goes on answering a caller that is gone. Then a
  // new `tesmora xml` walk opens the port: it takes none of that answer as
  // its own, ends 0 and leaves every day of the walk filed once, at its own
  // hours, with the meter's values for it.
  void KillMidAnswerAndPollAgain(Killed who, uint32_t day, int sig = SIGKILL) {
    Start();
    const std::string log = dir_ + "/cut.log";
    std::vector<std::string> argv = {tk::BuildFile("bin/tesmora")};
    if (who == Killed::kPoll) {
      argv.insert(argv.end(), {"poll", "2"});
    } else {
      argv.insert(argv.end(), {"xml", "ACTION=5", "INPUT=" + query_, "OUTPUT=" + dir_ + "/answer.xml"});
    }
    std::atomic<pid_t> pid{-1};
    std::atomic<bool> cut{false};
    const pid_t host = host_->pid();
    {
      std::lock_guard<std::mutex> g(mu_);
      hookDay_ = day;
      hookAfter_ = 1;
      hook_ = [&, host](const std::string& answer) {
        // 6 bytes each 50 ms (1,200 Bd): the rest still comes after the
        // next session's start threw away what the line held.
        constexpr size_t kFirst = 64, kPiece = 6;
        ASSERT_TRUE(tk::WaitFor([&] { return pid.load() > 0; }));
        ASSERT_TRUE(gas_.Write(answer.substr(0, kFirst)));
        cut = true;  // before the end it makes is seen
        kill(who == Killed::kServer ? host : pid.load(), sig);
        // The rest comes while the next poll opens the line: what came
        // before, a session's start throws away in any case.
        if (who != Killed::kServer) {
          ASSERT_TRUE(tk::WaitFor([&] { return LineOpenBeyond(pid.load()); }, 60000));
        }
        for (size_t at = kFirst; at < answer.size(); at += kPiece) {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          ASSERT_TRUE(gas_.Write(answer.substr(at, kPiece)));
        }
      };
    }
    pid = tk::SpawnLogged(argv, log);
    int status = 0;
    const bool ended = tk::WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 120000);
    {
      std::lock_guard<std::mutex> g(mu_);
      hook_ = nullptr;
      hookAfter_ = 0;
    }
    cutOutput_ = tk::ReadFile(log);
    EXPECT_TRUE(ended);
    EXPECT_TRUE(cut.load()) << cutOutput_;
    if (!ended) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (who == Killed::kServer) {
      EXPECT_EQ(code, 1) << cutOutput_;
      host_->Wait();
      host_.reset();
      Start();
    } else {
      EXPECT_EQ(code, 128 + sig) << cutOutput_;
    }
    TakeAsked();
    const Outcome next = Poll();
    EXPECT_EQ(next.code, 0) << next.out;
    const std::vector<uint32_t> asked = TakeAsked();
    ASSERT_FALSE(asked.empty()) << next.out;
    if (who == Killed::kXmlPoll) {
      EXPECT_LE(asked.front(), day) << Text(asked.front()) << "\n" << next.out;
    }
    Stop();
    EXPECT_EQ(Missing(), "") << cutOutput_ << next.out << LogText();
    EXPECT_EQ(Wrong(), "") << cutOutput_ << next.out << LogText();
    // A killed or stopped poll held the port: the next one's open threw away
    // the rest of the answer the meter went on sending. (The programs'
    // output is UTF-8.)
    const auto u8 = [](const char8_t* text) { return std::string(reinterpret_cast<const char*>(text)); };
    const std::string settled = u8(u8"Линия успокоена после ") +
                                (sig == SIGKILL ? u8(u8"умершего владельца порта") : u8(u8"прерванного ответа")) +
                                u8(u8": выброшено ");
    const size_t at = next.out.find(settled);
    if (who != Killed::kServer) {
      ASSERT_NE(at, std::string::npos) << next.out;
      EXPECT_GT(std::atoi(next.out.c_str() + at + settled.size()), 0) << next.out.substr(at, 200);
    }
  }

  std::unique_ptr<tk::TzPin> tz_;
  tk::Pty gas_;
  std::unique_ptr<tk::EnvGuard> plugins_;
  std::unique_ptr<tk::ScriptedMeter> meter_;
  std::string query_, cutOutput_;
  uint32_t today_ = 0;
  std::vector<uint32_t> days_;  // the whole gas days of the walk, oldest first
  std::mutex mu_;
  std::vector<uint32_t> asked_;
  std::map<uint32_t, Day> how_;
  uint32_t hookDay_ = 0;
  int hookAfter_ = 0;
  std::function<void(const std::string&)> hook_;
  bool rdm_ = false;  // the meter is behind an RDM gateway
};

// Killed (-9) right after the meter answered a day: the next poll asks that
// day again.
TEST_P(PotokWalk, APollKilledRightAfterADayWasAnsweredLeavesNoDayUnstored) { CutAndPollAgain({SIGKILL, 2, false}); }

// Stopped by SIGTERM right after the meter answered a day: the poll hands
// over what it read and ends with 128 + 15, as `tesmora poll` does.
TEST_P(PotokWalk, APollStoppedRightAfterADayWasAnsweredHandsItOver) { CutAndPollAgain({SIGTERM, 2, true}); }

// The other roads a poll is cut by: ^C and a closed terminal (SIGHUP),
// each handed over as SIGTERM is, a cut
// while the session opens (its first request unanswered), and cuts while
// another program holds the data database's write lock, so that the values
// read wait in the ring: the next poll leaves no day unstored, none twice.
TEST_P(PotokWalk, APollInterruptedRightAfterADayWasAnsweredHandsItOver) { CutAndPollAgain({SIGINT, 2, true}); }
TEST_P(PotokWalk, APollHungUpRightAfterADayWasAnsweredHandsItOver) { CutAndPollAgain({SIGHUP, 2, true}); }
TEST_P(PotokWalk, APollStoppedWhileItsSessionOpensLeavesNoDayUnstored) { CutAndPollAgain({SIGTERM, 0, true}); }
TEST_P(PotokWalk, APollKilledWhileItsSessionOpensLeavesNoDayUnstored) { CutAndPollAgain({SIGKILL, 0, false}); }
TEST_P(PotokWalk, APollKilledWhileTheDatabaseIsBusyLeavesNoDayUnstored) {
  CutAndPollAgain({SIGKILL, 3, false, true});
}
TEST_P(PotokWalk, APollStoppedWhileTheDatabaseIsBusyHandsItOver) { CutAndPollAgain({SIGTERM, 3, true, true}); }

// The server program stopped (SIGTERM) or killed (-9) right after the meter
// answered a day, while the poll's values wait in its batch or in the ring:
// the poll fails, and once a server runs again the next poll leaves no day
// unstored, none filed twice.
TEST_P(PotokWalk, TheServerStoppedMidWalkLeavesNoDayUnstored) { CutAndPollAgain({SIGTERM, 2, false, false, true}); }
TEST_P(PotokWalk, TheServerKilledMidWalkLeavesNoDayUnstored) { CutAndPollAgain({SIGKILL, 2, false, false, true}); }

// Killed (-9) while the meter answers a day, on a plain line and behind an
// RDM gateway: the next poll's open takes the port back from the dead
// holder and throws away the rest of its answer before the first request.
TEST_P(PotokWalk, APollKilledWhileTheMeterAnswersLeavesNoAnswerToTheNextPoll) {
  KillMidAnswerAndPollAgain(Killed::kXmlPoll, days_[2]);
}
TEST_P(PotokWalk, APollKilledWhileAMeterBehindAGatewayAnswersLeavesNoAnswerToTheNextPoll) {
  BehindRdm();
  KillMidAnswerAndPollAgain(Killed::kXmlPoll, days_[2]);
}
// Stopped (SIGTERM) while a meter behind a gateway answers: the poll's
// session ends at once, and the next poll's open throws away the rest of
// that answer as well.
TEST_P(PotokWalk, APollStoppedWhileAMeterBehindAGatewayAnswersLeavesNoAnswerToTheNextPoll) {
  BehindRdm();
  KillMidAnswerAndPollAgain(Killed::kXmlPoll, days_[2], SIGTERM);
}
// `tesmora poll` killed while the meter answers its current values (today's
// gas day): the next walk files none of that answer as an earlier day's.
TEST_P(PotokWalk, APollOfCurrentValuesKilledWhileTheMeterAnswersLeavesNoAnswerToTheNextPoll) {
  KillMidAnswerAndPollAgain(Killed::kPoll, today_);
}
// The server killed while the meter answers: the poll, which holds the
// port, fails; with a new server the next poll files every day once.
TEST_P(PotokWalk, TheServerKilledWhileTheMeterAnswersLeavesNoAnswerToTheNextPoll) {
  KillMidAnswerAndPollAgain(Killed::kServer, days_[2]);
}

// A silent day and two days answered with a bad check in the middle of the
// walk: every poll gets past them, the polls that leave them set aside end
// -12 saying so, and once the meter answers them a poll files them.
TEST_P(PotokWalk, BadDaysHoldTheWalkForNoPollAndAreFiledOnceAnswered) {
  Answer(days_[1], Day::kSilent);
  Answer(days_[2], Day::kBadCheck);
  Answer(days_[3], Day::kBadCheck);
  Start();
  std::vector<std::vector<uint32_t>> polls;
  std::string said;  // each poll's days asked and its output
  // Two polls: a day set aside is given up only once three tried it.
  for (int i = 0; i < 2; ++i) {
    const Outcome r = Poll();
    polls.push_back(TakeAsked());
    said += "poll " + std::to_string(i) + " asked";
    for (uint32_t d : polls.back()) said += " " + Text(d);
    said += "\n" + r.out;
    SCOPED_TRACE(i);
    EXPECT_NE(r.code, 0) << r.out;
    EXPECT_TRUE(Has(r.out, "days set aside")) << r.out;
    // No poll asks the held days only.
    std::set<uint32_t> other(polls.back().begin(), polls.back().end());
    for (int k : {1, 2, 3}) other.erase(days_[static_cast<size_t>(k)]);
    EXPECT_FALSE(other.empty());
  }
  // The walk went on past the days set aside to yesterday's gas day and
  // today's (which the current values ask too).
  bool yesterday = false, today = false;
  for (const auto& p : polls)
    for (uint32_t d : p) {
      yesterday |= d == days_[4];
      today |= d == today_;
    }
  EXPECT_TRUE(yesterday && today) << said << LogText();
  Answer(days_[1], Day::kAnswers);
  Answer(days_[2], Day::kAnswers);
  Answer(days_[3], Day::kAnswers);
  const Outcome last = Poll();
  EXPECT_EQ(last.code, 0) << last.out;
  EXPECT_FALSE(Has(last.out, "days set aside")) << last.out;
  Stop();
  EXPECT_EQ(Missing(), "") << last.out << LogText();
}

// Polls that file no stored value (`save` without bit 1: the answer only,
// or nothing, as the poll thread runs with `Write2DB` 0) read the days all
// the same: the kept pointer stays where it was, so the next poll that files
// asks those days again and leaves none unstored.
TEST_P(PotokWalk, APollThatFilesNothingKeepsNoPointer) {
  Start();
  for (const char* save : {"2", "0"}) {
    SCOPED_TRACE(save);
    const Outcome r = Poll(std::string(" save=") + save);
    EXPECT_EQ(r.code, 0) << r.out;
    const std::vector<uint32_t> asked = TakeAsked();
    ASSERT_FALSE(asked.empty()) << r.out;
    EXPECT_LE(asked.front(), days_[0]) << Text(asked.front()) << "\n" << r.out;
  }
  const Outcome filed = Poll();
  EXPECT_EQ(filed.code, 0) << filed.out;
  const std::vector<uint32_t> asked = TakeAsked();
  ASSERT_FALSE(asked.empty()) << filed.out;
  EXPECT_LE(asked.front(), days_[0]) << Text(asked.front()) << "\n" << filed.out;
  Stop();
  EXPECT_EQ(Missing(), "") << filed.out << LogText();
}

// A poll that reads again what is stored (`fsmart` 0, as the poll thread
// polls from its default `from`) leaves the kept pointer where it was: from
// after it, the days between are not read, and the next walk from the
// pointer reads them.
TEST_P(PotokWalk, APollReadingAgainLeavesTheKeptPointerWhereItWas) {
  Start();
  // An earlier walk got to the third day.
  ASSERT_EQ(KeepReadPointer(42, "POTOK0000", days_[2]), 1);
  // The poll reads from the gas day holding yesterday's midnight (the fourth
  // or, before the gas day's start hour, the fifth), after the pointer.
  const Outcome again = Poll("", Query("again.xml", "DAY1", "fsmart=\"0\""));
  EXPECT_EQ(again.code, 0) << again.out;
  std::vector<uint32_t> asked = TakeAsked();
  ASSERT_FALSE(asked.empty()) << again.out;
  EXPECT_EQ(asked.front(), GasDayOfYesterdaysMidnight()) << Text(asked.front()) << "\n" << again.out;
  // The walk from the pointer reads the third day.
  const Outcome walk = Poll();
  EXPECT_EQ(walk.code, 0) << walk.out;
  asked = TakeAsked();
  ASSERT_FALSE(asked.empty()) << walk.out;
  EXPECT_EQ(asked.front(), days_[2]) << Text(asked.front()) << "\n" << walk.out;
  Stop();
  const std::map<uint32_t, int> filed = HoursFiled();
  for (size_t k = 2; k < days_.size(); ++k) EXPECT_EQ(filed.count(days_[k]), 1u) << Text(days_[k]) << LogText();
}

// A poll reading again what is stored from before the kept pointer (the
// poll thread's, from its default `from`, once a walk got past that) reads
// every day from the pointer on: it moves the pointer as any walk does, and
// the next walk asks none of those days again.
TEST_P(PotokWalk, APollReadingAgainFromBeforeTheKeptPointerMovesIt) {
  Start();
  // An earlier walk got to the third day; the poll reads from the first.
  ASSERT_EQ(KeepReadPointer(42, "POTOK0000", days_[2]), 1);
  const Outcome again = Poll("", Query("again.xml", "DAY" + std::to_string(kDays), "fsmart=\"0\""));
  EXPECT_EQ(again.code, 0) << again.out;
  std::vector<uint32_t> asked = TakeAsked();
  ASSERT_FALSE(asked.empty()) << again.out;
  EXPECT_LE(asked.front(), days_[1]) << Text(asked.front()) << "\n" << again.out;
  EXPECT_GE(KeptReadPointer(42, "POTOK0000"), today_) << again.out << LogText();
  const Outcome walk = Poll();
  EXPECT_EQ(walk.code, 0) << walk.out;
  asked = TakeAsked();
  ASSERT_FALSE(asked.empty()) << walk.out;
  EXPECT_GE(asked.front(), today_) << Text(asked.front()) << "\n" << walk.out;
  Stop();
  EXPECT_EQ(Missing(), "") << LogText();
}

// A poll from a `from` after the kept pointer (`fsmart` 1, as a host asks
// for the last days only) walks from its `from`, and leaves the kept pointer
// before the days it did not read: the next walk from the pointer reads
// them, and no day is left unstored.
TEST_P(PotokWalk, APollFromAfterTheKeptPointerLeavesTheDaysBetweenForTheNextWalk) {
  Start();
  // An earlier walk got to the second day.
  ASSERT_EQ(KeepReadPointer(42, "POTOK0000", days_[1]), 1);
  const Outcome later = Poll("", Query("later.xml", "DAY1", "fsmart=\"1\""));
  EXPECT_EQ(later.code, 0) << later.out;
  std::vector<uint32_t> asked = TakeAsked();
  ASSERT_FALSE(asked.empty()) << later.out;
  EXPECT_EQ(asked.front(), GasDayOfYesterdaysMidnight()) << Text(asked.front()) << "\n" << later.out;
  EXPECT_EQ(KeptReadPointer(42, "POTOK0000"), days_[1]);
  // The walk from the pointer reads the days the later poll left.
  const Outcome walk = Poll();
  EXPECT_EQ(walk.code, 0) << walk.out;
  asked = TakeAsked();
  ASSERT_FALSE(asked.empty()) << walk.out;
  EXPECT_EQ(asked.front(), days_[1]) << Text(asked.front()) << "\n" << walk.out;
  EXPECT_GT(KeptReadPointer(42, "POTOK0000"), days_[3]);
  Stop();
  const std::map<uint32_t, int> filed = HoursFiled();
  for (size_t k = 1; k < days_.size(); ++k) EXPECT_EQ(filed.count(days_[k]), 1u) << Text(days_[k]) << LogText();
}

// A poll reading again what is stored from a `from` after the meter's clock
// (the computer's clock set back after a walk kept a pointer later still):
// its walk starts at the gas day running on the meter's clock, and though it
// was handed its own `from`, the kept pointer, after the meter's clock as
// well, moves back there with it, said in the log; the next walk goes on
// from there, so the days the meter ends before it passes the old pointer
// are read.
TEST_P(PotokWalk, APollReadingAgainFromAfterTheMetersClockMovesAKeptPointerAfterItBack) {
  Start();
  ASSERT_EQ(KeepReadPointer(42, "POTOK0000", today_ + 3 * 86400), 1);
  const auto stamp = [](uint32_t t) {
    const time_t tt = t;
    struct tm f {};
    gmtime_r(&tt, &f);
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &f);
    return std::string(text);
  };
  const std::string path = dir_ + "/ahead.xml";
  std::ofstream(path) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tesmoraxml><query from=\""
                      << stamp(today_ + 2 * 86400) << "\" to=\"" << stamp(today_ + 4 * 86400)
                      << "\" seslim=\"120\" fallpar=\"1\" fsmart=\"0\">\n<select><device "
                         "serialnumb=\"POTOK0000\"/></select>\n</query></tesmoraxml>\n";
  const Outcome again = Poll("", path);
  std::vector<uint32_t> asked = TakeAsked();
  ASSERT_FALSE(asked.empty()) << again.out;
  EXPECT_EQ(asked.front(), today_) << Text(asked.front()) << "\n" << again.out;
  EXPECT_EQ(KeptReadPointer(42, "POTOK0000"), today_) << again.out << LogText();
  EXPECT_TRUE(Has(LogText(), "Указатель чтения перенесён назад: устройство 42")) << LogText();
  const Outcome walk = Poll();
  EXPECT_EQ(walk.code, 0) << walk.out;
  asked = TakeAsked();
  ASSERT_FALSE(asked.empty()) << walk.out;
  EXPECT_EQ(asked.front(), today_) << Text(asked.front()) << "\n" << walk.out;
  Stop();
}

// The Trend table refuses one gas day's rows (a trigger) once the server
// took the poll's values: the walk is re-opened at that day, so the next
// poll, with the table taking rows again, asks it again and files it.
TEST_P(PotokWalk, ADayTheTrendTableRefusedIsAskedAgainAndFiledByTheNextPoll) {
  InstallBeside("@TREND=2\n");
  Start();
  const uint32_t refused = days_[2], after = days_[3];
  const std::string trigger = "CREATE TRIGGER refuse BEFORE INSERT ON Trend WHEN NEW.DT >= " + std::to_string(refused) +
                              " AND NEW.DT < " + std::to_string(after) +
                              " BEGIN SELECT RAISE(ABORT, 'refused by the test'); END;";
  Sql(DbFile("TESMORA"), trigger.c_str());
  // The Trend rows of the refused day.
  const auto rows = [&] {
    const auto oid = Cnf("SELECT ObjId FROM TB_Objects WHERE DevId=42 AND MemInd=100011");
    if (oid.empty()) return -1;
    const std::string sql = "SELECT COUNT(*) FROM Trend WHERE ObjId=" + oid[0] + " AND DT>=" +
                            std::to_string(refused) + " AND DT<" + std::to_string(after);
    const auto n = Data(sql.c_str());
    return n.empty() ? -1 : std::atoi(n[0].c_str());
  };
  const Outcome first = Poll();
  const std::vector<uint32_t> asked = TakeAsked();
  ASSERT_NE(std::find(asked.begin(), asked.end(), refused), asked.end()) << first.out;
  EXPECT_NE(first.code, 0) << first.out;
  EXPECT_EQ(rows(), 0) << first.out << LogText();
  EXPECT_LE(KeptReadPointer(42, "POTOK0000"), refused) << LogText();
  EXPECT_TRUE(Has(LogText(), "Обход устройства 42 открыт заново")) << LogText();

  Sql(DbFile("TESMORA"), "DROP TRIGGER refuse;");
  const Outcome second = Poll();
  const std::vector<uint32_t> again = TakeAsked();
  EXPECT_EQ(second.code, 0) << second.out;
  EXPECT_NE(std::find(again.begin(), again.end(), refused), again.end()) << second.out;
  const int want = static_cast<int>((after - refused) / 3600);
  EXPECT_EQ(rows(), want) << second.out << LogText();
  Stop();
  EXPECT_EQ(Missing(), "") << LogText();
}

// Hourly-volume jobs handed by the request (`par`) from the running gas
// day's start to three hours after the hour running: the hours not over as
// the gas day's read went out stay due, the poll ends -12 naming them and
// fails, the hours over are filed; a second poll asks only the hours left
// (the running gas day read once) and files nothing twice.
TEST_P(PotokWalk, HourJobsAfterTheMetersClockStayDueAndNothingIsFiledTwice) {
  Start();
  const auto stamp = [](uint32_t t) {
    const time_t tt = t;
    struct tm f {};
    gmtime_r(&tt, &f);
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &f);
    return std::string(text);
  };
  // The hourly jobs are the kernel's hours (of the epoch, as its periods
  // of an hour are); the hours filed, the meter's local ones.
  const time_t now = time(nullptr);
  const uint32_t hour = static_cast<uint32_t>(now) / 3600 * 3600;
  struct tm local {};
  localtime_r(&now, &local);
  const uint32_t localHour = static_cast<uint32_t>(now - (local.tm_min * 60 + local.tm_sec));
  const std::string path = dir_ + "/hours.xml";
  std::ofstream(path) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tesmoraxml><query from=\"" << stamp(today_)
                      << "\" to=\"" << stamp(hour + 3 * 3600)
                      << "\" seslim=\"120\">\n<select><device serialnumb=\"POTOK0000\"><par memind=\"100011\" "
                         "period=\"3600\"/></device></select>\n</query></tesmoraxml>\n";
  const int over = static_cast<int>((localHour - today_) / 3600);  // the hours of the gas day over
  for (int poll = 0; poll < 2; ++poll) {
    SCOPED_TRACE(poll);
    const Outcome r = Poll("", path);
    const std::string said = r.out + tk::ReadFile(dir_ + "/answer.xml");
    EXPECT_NE(r.code, 0) << said;
    EXPECT_TRUE(Has(said, "3 unexecuted items")) << said << LogText();
    EXPECT_FALSE(Has(said, "Session sucessful")) << said;
    // The running gas day is read once a poll.
    const std::vector<uint32_t> asked = TakeAsked();
    EXPECT_EQ(std::count(asked.begin(), asked.end(), today_), 1) << said;
    const std::map<uint32_t, int> filed = HoursFiled();
    const auto it = filed.find(today_);
    EXPECT_EQ(it == filed.end() ? 0 : it->second, over) << said << LogText();
  }
  Stop();
  EXPECT_EQ(Wrong(), "") << LogText();
}

// 03:20, before the gas day's start hour (the gas day running began the
// day before), and 15:20, after it.
INSTANTIATE_TEST_SUITE_P(LocalHour, PotokWalk, ::testing::Values(3, 15),
                         [](const ::testing::TestParamInfo<int>& i) { return "At" + std::to_string(i.param); });

}  // namespace
