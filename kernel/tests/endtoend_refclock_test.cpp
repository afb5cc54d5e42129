// The whole road for the reference-time receiver and the power-line
// concentrator: the server program runs, `tesmora poll` opens a session on
// the plug-in whose port is a pseudo-terminal, and the driver's clock
// difference ends in the database; the receiver's time reaches the kernel's
// clock adjustment.
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/timex.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "Checks.h"
#include "Clock.h"
#include "OdbcFixture.h"
#include "Peers.h"
#include "ScriptedMeter.h"
#include "PlugInFixture.h"
#include "db/quvdb.h"

#include "tests/CliRun.h"

namespace {

// The kernel writes its refusal only where it could have slewed the clock:
// the clock's state is readable (some containers filter adjtimex) and the
// process holds the right to set it.
bool MayAdjustTheClock() {
  timex tx{};
  if (adjtimex(&tx) < 0) return false;
  __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &head, data) != 0) return false;
  return (data[CAP_SYS_TIME / 32].effective & (1u << (CAP_SYS_TIME % 32))) != 0;
}

class RefClockEndToEnd : public PlugInTest {
 protected:
  void SetUp() override {
    Prepare(R"(
INSERT INTO TB_Connections(ConnId,Name,ModId,DLL,IniStr) VALUES (1,'Receiver',1,'gps.dll',''),(2,'Concentrator',1,'Dasko.dll','');
INSERT INTO TB_Devices(DevId,IsBranch,SerialNumb,Name,ConnId,ConnStr,IsActive,Flags) VALUES
 (21,0,'GPSDEV','Receiver',1,'',1,0),
 (22,0,'DASKOPLCII_0201','Concentrator',2,'DEVNUM=513 REVERS=0 RESP=2000',1,0);
)");
  }
  // The object 500 of a device: "ObjId|Period".
  std::string ClockObject(int devId) {
    const auto rows = Cnf(("SELECT ObjId,Period FROM TB_Objects WHERE MemInd=500 AND DevId=" + std::to_string(devId)).c_str());
    return rows.empty() ? "" : rows[0];
  }
};

TEST_F(RefClockEndToEnd, AReceiverFilesItsClockDifferenceAndHandsTheTimeToTheKernel) {
  // The receiver's time is a day ahead: the kernel refuses to slew the
  // computer's clock that far, and says so, so the test never moves it.
  std::atomic<bool> feeding{true};
  std::thread receiver([&] {
    const int fd = pty_.master();
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    while (feeding) {
      const time_t t = time(nullptr) + 86400;
      struct tm f {};
      gmtime_r(&t, &f);
      char body[128];
      snprintf(body, sizeof body, "GPRMC,%02d%02d%02d,A,4807.038,N,01131.000,E,022.4,084.4,%02d%02d%02d,003.1,W",
               f.tm_hour, f.tm_min, f.tm_sec, f.tm_mday, f.tm_mon + 1, f.tm_year % 100);
      const std::string s = tk::NmeaSentence(body);
      if (write(fd, s.data(), s.size()) < 0) {
        // nobody reads yet: the line drops it
      }
      usleep(250000);
    }
  });
  Start();
  const Outcome r = Tesmora("poll 1");
  feeding = false;
  receiver.join();
  Stop();
  EXPECT_EQ(r.code, 0) << r.out << LogText();
  EXPECT_NE(r.out.find("polled 1 devices of connection 1"), std::string::npos) << r.out;

  const std::string object = ClockObject(21);
  ASSERT_FALSE(object.empty()) << r.out << LogText();
  const std::string oid = object.substr(0, object.find('|'));
  QuvInstallOdbc();
  tesmora data;
  data.SetThrow(0);
  ASSERT_EQ(data.Open("Tesmora"), 1);
  const OdbcRows rows = ReadRows(data.Block(), ("SELECT=" + oid + " FROM=0 TO=0").c_str());
  ASSERT_EQ(rows.rows.size(), 1u) << r.out;
  // The point's time (u32) and value (a double or a float).
  const std::vector<std::string>& point = rows.rows[0];
  ASSERT_GE(point.size(), 2u);
  ASSERT_EQ(point[0].size(), 4u);
  uint32_t stamp = 0;
  memcpy(&stamp, point[0].data(), 4);
  double value = 0;
  if (point[1].size() == 8) {
    memcpy(&value, point[1].data(), 8);
  } else {
    ASSERT_EQ(point[1].size(), 4u);
    float f = 0;
    memcpy(&f, point[1].data(), 4);
    value = f;
  }
  // The fix's time, and about a day.
  EXPECT_NEAR(static_cast<double>(stamp), static_cast<double>(time(nullptr) + 86400), 120);
  EXPECT_NEAR(value, 86400, 5);
  // The poll takes the driver's messages in order, the CLOCKIS line before
  // the session's end, so the refusal is written when the poll returns. Its
  // difference is the kernel's own, counted a moment after the receiver's
  // whole second: a day, or a second or so less.
  if (!MayAdjustTheClock()) {
    GTEST_LOG_(INFO) << "no right to set the clock: the kernel's refusal is not written";
    return;
  }
  const std::string log = LogText();
  const std::string refusal = "Время ПК слишком отличается от эталона (";
  const size_t at = log.find(refusal);
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_NEAR(std::atof(log.c_str() + at + refusal.size()), 86400, 5) << log.substr(at, refusal.size() + 12);
}

TEST_F(RefClockEndToEnd, AConcentratorIsScannedAndFilesItsClockDifference) {
  auto le = [](uint32_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
  };
  auto hex = [](const std::string& bytes) {
    std::string s = "0x";
    char x[3];
    for (unsigned char c : bytes) {
      snprintf(x, sizeof x, "%02X", c);
      s += x;
    }
    return s;
  };
  auto exchange = [&](const std::string& ask, const std::string& answer) {
    return "expect " + hex(tk::DaskoFrame(0xFFFF, 0x201, ask)) + "\nsend " + hex(tk::DaskoFrame(0x201, 0xFFFF, answer)) +
           "\n";
  };
  tk::TzPin tz("UTC");
  // The concentrator's clock, a minute ahead when it answers (the server
  // may take a while to start).
  auto clock = [](const std::string&) {
    const time_t t = time(nullptr) + 60;
    struct tm f {};
    gmtime_r(&t, &f);
    return tk::DaskoFrame(0x201, 0xFFFF,
                          std::string{'\x81', static_cast<char>(f.tm_sec), static_cast<char>(f.tm_min),
                                      static_cast<char>(f.tm_hour), 0, static_cast<char>(f.tm_mday - 1),
                                      static_cast<char>(f.tm_mon), static_cast<char>(f.tm_year % 100)});
  };
  std::string script = "timeout 30000\n";
  script += "expect " + hex(tk::DaskoFrame(0xFFFF, 0x201, "\x81")) + "\nreply clock\n";
  script += exchange("\x80", std::string("\x01\x00", 2)) + exchange("\x99", std::string("\x99\x02", 2));
  script += exchange(std::string("\x90\x00", 2), std::string("\x90\x00", 2) + le(0x12345678));
  script += exchange(std::string("\x90\x01", 2), std::string("\x90\x00", 2));
  script += exchange("\x97" + le(0x12345678), "\x97" + le(0x12345678) + std::string("\x21\x05\x00", 3));
  tk::ScriptedMeter meter(script);
  meter.On("clock", clock);
  meter.Start(pty_.master());
  Start();
  const Outcome r = Tesmora("poll 2");
  Stop();
  EXPECT_TRUE(meter.Wait(1000)) << meter.report();
  EXPECT_EQ(r.code, 0) << r.out << LogText();
  EXPECT_NE(r.out.find("Session sucessful"), std::string::npos) << r.out;

  const std::string object = ClockObject(22);
  ASSERT_FALSE(object.empty()) << r.out << LogText();
  const std::string oid = object.substr(0, object.find('|'));
  const auto current = Data(("SELECT DT,Val FROM Current WHERE ObjId=" + oid).c_str());
  ASSERT_EQ(current.size(), 1u) << r.out;
  EXPECT_NEAR(std::stod(current[0].substr(current[0].find('|') + 1)), 60, 5) << current[0];
}

}  // namespace
