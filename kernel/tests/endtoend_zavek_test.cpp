// The whole road for a ЦBase summator: the server program runs, `tesmora
// poll` opens a session on the Zavek plug-in whose port is a
// pseudo-terminal, the summator's clock and current values are read and
// the values end in the data database.
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Checks.h"
#include "OdbcFixture.h"
#include "Peers.h"
#include "ScriptedMeter.h"
#include "PlugInFixture.h"

#include "tests/CliRun.h"

namespace {

std::string B(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s += static_cast<char>(b);
  return s;
}

// A summator with terminal 5 answering every read: its clock for
// parameter 5, telemetry channel 1 on, 2.0 for three-byte floats and 7 for
// the 32-bit totals, for every object asked for.
std::string Summator(const std::string& request) {
  const int terminal = static_cast<unsigned char>(request[1]);
  const int seq = static_cast<unsigned char>(request[5]);
  const int code = static_cast<unsigned char>(request[8]);
  const int kind = static_cast<unsigned char>(request[7]);
  const int count = static_cast<unsigned char>(request[3]) + 1;
  std::string data;
  if (kind == 7) {
    const time_t t = time(nullptr);
    struct tm f {};
    localtime_r(&t, &f);
    data = B({f.tm_min, f.tm_hour, f.tm_mday, f.tm_mon + 1, f.tm_year % 100, f.tm_sec});
  } else if (code == 108) {
    data = B({0x80, 0, 0, 0, 0, 0, 0, 0});
  } else {
    for (int k = 0; k < count; ++k) data += code == 105 ? B({7, 0, 0, 0}) : B({0, 0, 0x42});
  }
  return tk::CbaseFrame(static_cast<uint8_t>(terminal), B({0, 0x12, seq, 0, 0}) + data);
}

class ZavekEndToEnd : public PlugInTest {
 protected:
  void SetUp() override {
    Prepare(R"(
INSERT INTO TB_Connections(ConnId,Name,ModId,DLL,IniStr) VALUES (1,'Summators',1,'Zavek.dll','');
INSERT INTO TB_Devices(DevId,IsBranch,SerialNumb,Name,ConnId,ConnStr,IsActive,Flags) VALUES
 (31,0,'ZVK0005','Summator',1,'TERM=5 SERNUMB=ZVK0005 REVERS=0',1,0);
)");
  }
};

TEST_F(ZavekEndToEnd, ASummatorsCurrentValuesReachTheDatabase) {
  // The clock, telemetry, then four parameters of 64 objects, 8 a read.
  std::string script = "timeout 30000\n";
  for (int i = 0; i < 1 + 1 + 4 * 8; ++i) script += "expect 0x550509 ?? ?? ?? ?? ?? ?? ?? ?? ??\nreply summator\n";
  tk::ScriptedMeter meter(script);
  meter.On("summator", Summator);
  const Outcome r = Poll(meter);

  // Object 33 of parameter 21 (MemInd 1000 + 400 * (2 * 40 + 1) + 4 * 33).
  EXPECT_EQ(CurrentOf(31, 33532, r), 2.0);
  // Telemetry channel 1 (MemInd 1000 + 400 * 1608 + 4).
  const auto tele = Cnf("SELECT ObjId FROM TB_Objects WHERE DevId=31 AND MemInd=644204");
  ASSERT_EQ(tele.size(), 1u) << r.out << LogText();
}

// Summators on the pty's master side, however many requests a session
// makes: each request frame (0x55, terminal, L, L bytes) is answered as
// Summator does, except that the terminal that asks first after its clock
// gets answers to another request (a collision) for every read of its job
// loop.
class Summators {
 public:
  explicit Summators(int fd) : fd_(fd), thread_([this] { Run(); }) {}
  ~Summators() {
    stop_ = true;
    thread_.join();
  }
  // The requests each terminal was sent.
  std::map<int, int> Asked() {
    std::lock_guard<std::mutex> g(m_);
    return asked_;
  }
  int Failing() {
    std::lock_guard<std::mutex> g(m_);
    return failing_;
  }

 private:
  void Run() {
    std::string in;
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char buf[256];
      const ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) continue;
      in.append(buf, static_cast<size_t>(n));
      for (;;) {
        const size_t at = in.find('\x55');
        if (at == std::string::npos || in.size() < at + 3) break;
        const size_t len = static_cast<unsigned char>(in[at + 2]) + 3u;
        if (in.size() < at + len) break;
        std::string request = in.substr(at, len);
        in.erase(0, at + len);
        const int terminal = static_cast<unsigned char>(request[1]);
        const bool clock = static_cast<unsigned char>(request[7]) == 7;
        bool collide;
        {
          std::lock_guard<std::mutex> g(m_);
          ++asked_[terminal];
          if (!clock && failing_ < 0) failing_ = terminal;
          collide = !clock && terminal == failing_;
        }
        if (collide) request[5] = static_cast<char>(request[5] + 1);
        const std::string a = Summator(request);
        if (write(fd_, a.data(), a.size()) < 0) return;
      }
    }
  }
  int fd_;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::map<int, int> asked_;
  int failing_ = -1;
  std::thread thread_;
};

class ZavekThreeSummators : public PlugInTest {
 protected:
  void SetUp() override {
    Prepare(R"(
INSERT INTO TB_Connections(ConnId,Name,ModId,DLL,IniStr) VALUES (1,'Summators',1,'Zavek.dll','');
INSERT INTO TB_Devices(DevId,IsBranch,SerialNumb,Name,ConnId,ConnStr,IsActive,Flags) VALUES
 (31,0,'ZVK0005','Summator 5',1,'TERM=5 SERNUMB=ZVK0005 REVERS=0',1,0),
 (32,0,'ZVK0006','Summator 6',1,'TERM=6 SERNUMB=ZVK0006 REVERS=0',1,0),
 (33,0,'ZVK0007','Summator 7',1,'TERM=7 SERNUMB=ZVK0007 REVERS=0',1,0);
)");
  }
};

// The first summator polled fails in its job loop: its session ends with
// one message, and the poll goes on to the other two, each read whole.
TEST_F(ZavekThreeSummators, OneFailingSummatorEndsOnceAndThePollReadsTheOthers) {
  Summators line(pty_.master());
  Start();
  const Outcome r = Tesmora("poll 1");
  Stop();
  const int failing = line.Failing();
  ASSERT_GE(failing, 5) << r.out << LogText();
  const std::map<int, int> asked = line.Asked();
  for (int terminal : {5, 6, 7}) {
    if (terminal == failing) continue;
    // The clock, the telemetry and four parameters of 64 objects, 8 a read.
    EXPECT_EQ(asked.count(terminal) ? asked.at(terminal) : 0, 1 + 1 + 4 * 8) << terminal << "\n" << r.out;
  }
  size_t ends = 0;
  for (size_t at = r.out.find("101 Session unsucessful"); at != std::string::npos;
       at = r.out.find("101 Session unsucessful", at + 1))
    ++ends;
  EXPECT_EQ(ends, 1u) << r.out;
  EXPECT_NE(r.out.find("ERR=-12 "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("unexecuted items"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("1 of 3 devices failed"), std::string::npos) << r.out;
  EXPECT_NE(r.code, 0);
  // The two others' values reached the database.
  for (int devId : {31, 32, 33}) {
    if (devId - 26 != failing) {
      EXPECT_EQ(CurrentOf(devId, 33532, r), 2.0) << devId;
    }
  }
}

}  // namespace
