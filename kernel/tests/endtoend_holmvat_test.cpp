// The whole road for an ABB Alpha meter: the server program runs, `tesmora
// poll` (or an ACTION 5 request) opens a session on the Holmvat plug-in
// whose port is a pseudo-terminal with a scripted meter, and the meter's TOU
// registers and load profile end in the databases.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <string>

#include "Checks.h"
#include "OdbcFixture.h"
#include "PlugInFixture.h"
#include "ScriptedMeter.h"
#include "TzPin.h"
#include "db/quvdb.h"

#include "tests/CliRun.h"

namespace {

using Bytes = std::string;

Bytes Hx(const Bytes& b) {
  Bytes s = "0x";
  char t[3];
  for (unsigned char c : b) s += (snprintf(t, sizeof t, "%02X", c), t);
  return s;
}

Bytes Bcd1(int v) { return Bytes(1, static_cast<char>((v / 10) << 4 | v % 10)); }

// STX, the bytes, the CRC-16/XMODEM high byte first.
Bytes Frame(const Bytes& body) {
  const Bytes f = "\x02" + body;
  return f + tk::Be16(tk::CrcXmodem(f));
}

// A data answer in packets of up to 127 bytes, each but the last continued
// by the driver's 02 81.
Bytes Answer(const Bytes& data) {
  Bytes s;
  for (size_t at = 0;; at += 127) {
    const Bytes part = data.substr(at, 127);
    const bool last = at + 127 >= data.size();
    s += "send " + Hx(Frame(Bytes("\x05\x00\x00", 3) + static_cast<char>(part.size() | (last ? 0x80 : 0)) + part)) + "\n";
    if (last) return s;
    s += "expect " + Hx(Frame("\x81")) + "\n";
  }
}

// Data whose 8-bit sum, the last byte included, is 0xFF.
Bytes Summed(Bytes data) {
  unsigned s = 0;
  for (size_t i = 0; i + 1 < data.size(); ++i) s += static_cast<unsigned char>(data[i]);
  data.back() = static_cast<char>(0xFF - (s & 0xFF));
  return data;
}

Bytes ClassRead(int cls, int length = 0) {
  return "expect " +
         Hx(Frame(Bytes("\x05\x00", 2) + static_cast<char>(length >> 8) + static_cast<char>(length & 0xFF) +
                  Bytes(2, '\0') + static_cast<char>(cls))) +
         "\n";
}

// Class 9 with the computer's clock, taken when it is sent.
Bytes Clock() {
  const time_t t = time(nullptr);
  struct tm f {};
  localtime_r(&t, &f);
  Bytes c9(48, '\0');
  c9.replace(27, 6, Bcd1(f.tm_year % 100) + Bcd1(f.tm_mon + 1) + Bcd1(f.tm_mday) + Bcd1(f.tm_hour) + Bcd1(f.tm_min) +
                        Bcd1(f.tm_sec));
  return Frame(Bytes("\x05\x00\x00", 3) + static_cast<char>(0x80 | 48) + c9);
}

// A day of quarter-hour intervals of one channel (the local day starting at
// `day`): 100 + i for the intervals that ended before `now`, `notEnded`
// after (the unknown marker, or 0 for nothing written).
Bytes DayRecord(time_t day, time_t now, int notEnded = 0x7FFF) {
  struct tm f {};
  localtime_r(&day, &f);
  Bytes r = Bcd1(f.tm_year % 100) + Bcd1(f.tm_mon + 1) + Bcd1(f.tm_mday) + Bytes(3, '\0');
  for (int i = 0; i < 96; ++i) {
    const int w = day + (i + 1) * 900 <= now ? 100 + i : notEnded;
    r += static_cast<char>(w >> 8);
    r += static_cast<char>(w & 0xFF);
  }
  unsigned sum = 0;
  for (unsigned char c : r) sum += c;
  r[4] = static_cast<char>(0xFF - (sum & 0xFF));
  return r;
}

class HolmvatEndToEnd : public PlugInTest {
 protected:
  void SetUp() override {
    Prepare(R"(
INSERT INTO TB_Connections(ConnId,Name,ModId,DLL,IniStr) VALUES (1,'Alpha',1,'Holmvat.dll','');
INSERT INTO TB_Devices(DevId,IsBranch,SerialNumb,Name,ConnId,ConnStr,IsActive,Flags) VALUES
 (31,0,'ABB0012345678','Meter',1,'SERNUMB=ABB0012345678 PROTMODE=3 PASSW=1234 REVERS=0 RESP=3000',1,0);
)");
  }
  // "Who are you?", the password and the configuration classes of a
  // type-5 meter: DPLOCE 2, UKE 0.1, one profile channel of 15 minutes.
  // The meter's serial number is the BCD in class 2.
  void SignOn(int devnum = 1, const Bytes& serial = Bytes("\x12\x34\x56\x78", 4)) {
    const Bytes who = Bytes("\x02\x11\x22\x33\x44\x55\x66\x77\x88", 9) + "\x01\x02\x03\x04";
    script_ += "expect " + Hx(Frame(Bytes("\x18\x06\x00\x01", 4) + static_cast<char>(devnum))) + "\n";
    script_ += "send " + Hx(who + tk::Be16(tk::CrcXmodem(who))) + "\n";
    script_ += "expect 0x0218010004 ?? ?? ?? ?? ?? ??\n";
    script_ += "send " + Hx(Frame(Bytes("\x18\x00\x00", 3))) + "\n";
    Bytes c0(40, '\0');
    c0.replace(4, 5, Bytes("\x00\x00\x10\x00\x00", 5));
    c0[11] = 0x02;
    c0[12] = 0x03;
    script_ += ClassRead(0) + Answer(Summed(c0));
    Bytes c14(42, '\0');
    c14[3] = 1;
    c14[4] = 15;
    c14[8] = 1;
    c14[9] = 1;
    script_ += ClassRead(14) + Answer(Summed(c14));
    script_ += ClassRead(9) + "reply clock\n";
    script_ += ClassRead(10) + Answer(Bytes(24, '\0'));
    Bytes c2(64, '\0');
    c2.replace(0, 5, Bytes(1, '\0') + serial);
    c2.replace(5, 14, "ACCOUNT-000001");
    c2[53] = static_cast<char>(128);
    c2[54] = 64;
    script_ += ClassRead(2) + Answer(Summed(c2));
    script_ += ClassRead(15) + Answer(Summed(Bytes(15, '\0')));
    script_ += ClassRead(8) + Answer(Bytes(8, '\0'));
    script_ += ClassRead(33) + Answer(Bytes(64, '\0'));
  }
  void End() { script_ += "expect " + Hx(Frame("\x80")) + "\n"; }
  // The meter answers the clock reads with the present time.
  static void Play(tk::ScriptedMeter& meter) {
    meter.On("clock", [](const Bytes&) { return Clock(); });
  }

  tk::TzPin tz_{"UTC"};
  Bytes script_ = "timeout 30000\n";
};

TEST_F(HolmvatEndToEnd, APollFilesTheTouRegisters) {
  SignOn();
  // Block 1, rate A: 1234500000 x 0.01 x 10^-6 kWh.
  Bytes c11(196, '\0');
  c11.replace(0, 7, Bytes("\x00\x00\x12\x34\x50\x00\x00", 7));
  script_ += ClassRead(11) + Answer(c11);
  End();
  tk::ScriptedMeter meter(script_);
  Play(meter);
  const Outcome r = Poll(meter);

  // Class 11, index 0: 1000 + 400 x CalcInd("B").
  const auto objects = Cnf("SELECT ObjId FROM TB_Objects WHERE MemInd=5800 AND DevId=31");
  ASSERT_EQ(objects.size(), 1u) << r.out << LogText();
  const auto values = Data(("SELECT Val FROM Current WHERE ObjId=" + objects[0]).c_str());
  ASSERT_EQ(values.size(), 1u) << r.out;
  EXPECT_NEAR(std::stod(values[0]), 12.345, 1e-4);
}

TEST_F(HolmvatEndToEnd, AProfileRequestFilesItsIntervals) {
  const time_t now = time(nullptr);
  const time_t quarter = now / 900 * 900;
  const time_t from = quarter - 3 * 900;
  const time_t first = from / 86400 * 86400, today = now / 86400 * 86400;
  const int days = static_cast<int>((today - first) / 86400) + 1;
  SignOn();
  Bytes records;
  for (time_t day = first; day <= today; day += 86400) records += DayRecord(day, now);
  script_ += ClassRead(17, days) + Answer(records);
  End();
  tk::ScriptedMeter meter(script_);
  Play(meter);
  meter.Start(pty_.master());
  Start();
  // Channel 1 of the profile: code 0, index 1, archive.
  std::string doc;
  const Outcome r = Query("ABB0012345678", 1005, 900, from, from + 2 * 900, &doc);
  Stop();
  EXPECT_TRUE(meter.Wait()) << meter.report();
  EXPECT_EQ(r.code, 0) << r.out << LogText();
  const auto objects = Cnf("SELECT ObjId FROM TB_Objects WHERE MemInd=1005 AND DevId=31");
  ASSERT_EQ(objects.size(), 1u) << r.out << doc << LogText();
  size_t points = 0;
  for (size_t at = doc.find("<p t="); at != std::string::npos; at = doc.find("<p t=", at + 1)) ++points;
  EXPECT_GE(points, 2u) << doc;
  // The interval that starts at `from`: (100 + i) x 60 / 15 x 1 x 0.1.
  char value[32];
  snprintf(value, sizeof value, "v=\"%g\"", (100 + (from - first) / 900) * 0.4);
  EXPECT_NE(doc.find(value), std::string::npos) << value << "\n" << doc;
}

// One line, two meters: a sane one, and one that answers its register read
// with packets of no data that each ask for more, without end. The endless
// answer ends at its packet count, the meter's session ends as it should
// (the terminate frame) and fails, the poll ends, and the sane meter's
// registers are filed by the same poll. (A failed session drops what the
// line's other devices were asked for, so the sane meter goes first.)
class HolmvatEndlessAndSane : public HolmvatEndToEnd {
 protected:
  void SetUp() override {
    Prepare(R"(
INSERT INTO TB_Connections(ConnId,Name,ModId,DLL,IniStr) VALUES (1,'Alpha',1,'Holmvat.dll','');
INSERT INTO TB_Devices(DevId,IsBranch,SerialNumb,Name,ConnId,ConnStr,IsActive,Flags) VALUES
 (31,0,'ABB0087654321','Endless',1,'SERNUMB=ABB0087654321 PROTMODE=3 PASSW=1234 REVERS=0 RESP=3000 TRYCONN=1',1,0),
 (32,0,'ABB0012345678','Sane',1,'SERNUMB=ABB0012345678 PROTMODE=3 PASSW=1234 REVERS=0 RESP=3000 DEVNUM=2',1,0);
)");
  }
};

TEST_F(HolmvatEndlessAndSane, TheSaneMeterIsFiledInTheSamePoll) {
  // The poll thread takes the device added last first.
  SignOn(2);
  Bytes c11(196, '\0');
  c11.replace(0, 7, Bytes("\x00\x00\x12\x34\x50\x00\x00", 7));
  script_ += ClassRead(11) + Answer(c11);
  End();
  SignOn(1, Bytes("\x87\x65\x43\x21", 4));
  // The longest answer, 64 KiB in packets of at least 64 bytes, has 1,026
  // packets: the driver asks for 1,025 continuations and then gives up.
  const Bytes empty = Frame(Bytes("\x05\x00\x00\x00", 4));
  script_ += ClassRead(11) + "send " + Hx(empty) + "\n";
  for (int i = 0; i < 1025; ++i) script_ += "expect " + Hx(Frame("\x81")) + "\nsend " + Hx(empty) + "\n";
  End();
  tk::ScriptedMeter meter(script_);
  Play(meter);
  meter.Start(pty_.master());
  Start();
  const Outcome r = Tesmora("poll 1");
  Stop();
  EXPECT_TRUE(meter.Wait()) << meter.report();
  EXPECT_NE(r.out.find("[-10] "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("1 of 2 devices failed"), std::string::npos) << r.out << LogText();

  const auto value = [this](const char* dev) {
    const auto objects = Cnf((std::string("SELECT ObjId FROM TB_Objects WHERE MemInd=5800 AND DevId=") + dev).c_str());
    return objects.empty() ? std::vector<std::string>() : Data(("SELECT Val FROM Current WHERE ObjId=" + objects[0]).c_str());
  };
  EXPECT_TRUE(value("31").empty()) << r.out;
  const auto sane = value("32");
  ASSERT_EQ(sane.size(), 1u) << r.out << LogText();
  EXPECT_NEAR(std::stod(sane[0]), 12.345, 1e-4);
}

// A meter whose clock is behind (or ahead of) the computer's, polled through
// `tesmora xml` ACTION=5 for its quarter-hour profile over the five quarters
// before the one running: the jobs of the intervals the meter had not ended
// on its own clock stay due, the poll ends -12 naming them and fails; with
// the meter's clock set right, the next poll asks them again and files
// them. Every interval ends filed once, at its own time, with the meter's
// value. The local clock shows 15:xx, so that the quarters and the meter's
// day are those of one day whatever the hour.
struct ClockRow {
  const char* name;
  int behind;  // about how many seconds the meter's clock is behind the computer's (< 0: ahead)
};

void PrintTo(const ClockRow& row, std::ostream* os) { *os << row.name; }

class HolmvatClockEndToEnd : public HolmvatEndToEnd, public ::testing::WithParamInterface<ClockRow> {
 protected:
  // A zone of whole hours in which the local clock shows 15:xx now.
  static std::string ZoneAt15() {
    const long hour = static_cast<long>(time(nullptr) % 86400 / 3600);
    long ahead = (15 - hour + 24) % 24;
    if (ahead > 12) ahead -= 24;
    return ahead >= 0 ? "TST-" + std::to_string(ahead) : "TST+" + std::to_string(-ahead);
  }
  // The day's record of the local day holding `meterNow`: 100 + i for the
  // intervals the meter ended by `meterNow`, nothing written (0) after; of
  // the day holding `at` when one is given.
  static Bytes LocalDayRecord(time_t meterNow, time_t at = 0) {
    if (!at) at = meterNow;
    struct tm f {};
    localtime_r(&at, &f);
    return DayRecord(at - (f.tm_hour * 3600 + f.tm_min * 60 + f.tm_sec), meterNow, 0);
  }
  // One ACTION=5 poll of the profile's channel over [from, to] while the
  // meter answers one session, its clock `behind` the computer's and its
  // profile written up to `meterNow`.
  Outcome PollBehind(time_t behind, time_t meterNow, time_t from, time_t to, std::string* doc, int cut = 0,
                     bool walk = false, int days = 1) {
    script_ = "timeout 30000\n";
    SignOn();
    // A walk reads the registers (class 11) and the classes 12, 13 and 16
    // before the profile.
    if (walk)
      script_ += ClassRead(11) + Answer(Bytes(196, '\0')) + ClassRead(12) + Answer(Bytes(198, '\0')) + ClassRead(13) +
                 Answer(Bytes(196, '\0')) + ClassRead(16) + Answer("");
    // The days asked, oldest first, the last the one running on the meter.
    Bytes records;
    for (int k = days - 1; k >= 0; --k) records += LocalDayRecord(meterNow, meterNow - k * 86400);
    script_ += ClassRead(17, days) + Answer(records);
    End();
    if (cut) script_ += "reply cut\n";
    tk::ScriptedMeter meter(script_);
    std::atomic<pid_t> pid{-1};
    std::atomic<bool> sent{false};
    // Cut once the meter was asked all: the session's end under way.
    meter.On("cut", [&](const Bytes&) {
      if (tk::WaitFor([&] { return pid.load() > 0; })) sent = kill(pid.load(), cut) == 0;
      return Bytes();
    });
    meter.On("clock", [behind](const Bytes&) {
      const time_t t = time(nullptr) - behind;
      struct tm f {};
      localtime_r(&t, &f);
      Bytes c9(48, '\0');
      c9.replace(27, 6, Bcd1(f.tm_year % 100) + Bcd1(f.tm_mon + 1) + Bcd1(f.tm_mday) + Bcd1(f.tm_hour) +
                            Bcd1(f.tm_min) + Bcd1(f.tm_sec));
      return Frame(Bytes("\x05\x00\x00", 3) + static_cast<char>(0x80 | 48) + c9);
    });
    meter.Start(pty_.master());
    if (walk) {
      const std::string request = dir_ + "/walk.xml", answer = dir_ + "/walk-answer.xml";
      std::ofstream(request) << "<?xml version=\"1.0\"?><tesmoraxml><query from=\"" << Stamp(from) << "\" to=\""
                             << Stamp(to) << "\" seslim=\"60\" fallpar=\"1\"><select><device "
                                "serialnumb=\"ABB0012345678\"/></select></query></tesmoraxml>";
      const Outcome r = Tesmora("xml ACTION=5 INPUT=" + request + " OUTPUT=" + answer);
      *doc = tk::ReadFile(answer);
      EXPECT_TRUE(meter.Wait()) << meter.report() << r.out;
      return r;
    }
    if (!cut) {
      const Outcome r = Query("ABB0012345678", 1005, 900, from, to, doc);
      EXPECT_TRUE(meter.Wait()) << meter.report() << r.out;
      return r;
    }
    const std::string request = dir_ + "/cut.xml", log = dir_ + "/cut.log";
    std::ofstream(request) << "<?xml version=\"1.0\"?><tesmoraxml><query from=\"" << Stamp(from) << "\" to=\""
                           << Stamp(to) << "\" seslim=\"60\"><select><device serialnumb=\"ABB0012345678\"><par "
                              "memind=\"1005\" period=\"900\"/></device></select></query></tesmoraxml>";
    pid = tk::SpawnLogged({tk::BuildFile("bin/tesmora"), "xml", "ACTION=5", "INPUT=" + request,
                           "OUTPUT=" + dir_ + "/cut-answer.xml"},
                          log);
    int status = 0;
    const bool ended = tk::WaitFor([&] { return waitpid(pid.load(), &status, WNOHANG) == pid.load(); }, 120000);
    if (!ended) {
      kill(pid.load(), SIGKILL);
      waitpid(pid.load(), &status, 0);
    }
    EXPECT_TRUE(meter.Wait()) << meter.report();
    EXPECT_TRUE(sent.load()) << tk::ReadFile(log);
    Outcome r;
    r.out = tk::ReadFile(log);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    EXPECT_EQ(r.code, 128 + cut) << r.out;
    return r;
  }
  // The stored intervals of the channel: time -> how many; what is wrong
  // with their values (100 + i for the i-th interval of the day, x 0.4)
  // goes to `wrong`.
  std::map<uint32_t, int> Filed(std::string* wrong) {
    std::map<uint32_t, int> out;
    const std::string oid = ObjId(31, 1005);
    if (oid.empty()) return out;
    QuvInstallOdbc();
    tesmora data;
    data.SetThrow(0);
    if (data.Open("Tesmora") != 1) {
      *wrong += "the data database does not open; ";
      return out;
    }
    for (const std::vector<std::string>& point :
         ReadRows(data.Block(), ("SELECT=" + oid + " FROM=0 TO=0").c_str()).rows) {
      if (point.size() < 2 || point[0].size() != 4) continue;
      uint32_t t = 0;
      std::memcpy(&t, point[0].data(), 4);
      double v = 0;
      if (point[1].size() == 8) {
        std::memcpy(&v, point[1].data(), 8);
      } else if (point[1].size() == 4) {
        float x = 0;
        std::memcpy(&x, point[1].data(), 4);
        v = x;
      }
      const time_t tt = t;
      struct tm f {};
      localtime_r(&tt, &f);
      const int i = (f.tm_hour * 3600 + f.tm_min * 60) / 900;
      if (std::fabs(v - (100 + i) * 0.4) > 1e-6)
        *wrong += std::to_string(t) + ": " + std::to_string(v) + " for " + std::to_string((100 + i) * 0.4) + "; ";
      ++out[t];
    }
    return out;
  }
};

TEST_P(HolmvatClockEndToEnd, JobsTheMeterHasNotEndedStayDueAndAreFiledOnceByTheNextPoll) {
  tk::TzPin zone{ZoneAt15().c_str()};
  const time_t now = time(nullptr);
  // The quarter running on the computer's clock, and the five before it.
  const time_t running = now - now % 900, from = running - 5 * 900;
  // The meter's clock mid-quarter, so that the minutes a busy machine takes
  // change no interval's side.
  const time_t meterNow = (now - GetParam().behind) / 900 * 900 + 450;
  const time_t behind = now - meterNow;
  int due = 0;
  for (int k = 0; k < 5; ++k) due += from + (k + 1) * 900 > meterNow;
  Start();
  std::string doc;
  const Outcome first = PollBehind(behind, meterNow, from, running, &doc);
  const std::string said = first.out + doc;
  const auto has = [&](const std::string& part) { return said.find(part) != std::string::npos; };
  std::string wrong;
  std::map<uint32_t, int> filed = Filed(&wrong);
  EXPECT_EQ(wrong, "") << said;
  if (due > 0) {
    EXPECT_NE(first.code, 0) << said << LogText();
    EXPECT_TRUE(has(std::to_string(due) + " unexecuted items")) << due << "\n" << said << LogText();
    EXPECT_FALSE(has("Session sucessful")) << said;
  } else {
    EXPECT_EQ(first.code, 0) << said << LogText();
    EXPECT_FALSE(has("unexecuted items")) << said;
  }
  // The intervals the meter ended are filed, none of those it had not.
  for (int k = 0; k < 5; ++k) {
    const uint32_t t = static_cast<uint32_t>(from + k * 900);
    EXPECT_EQ(filed.count(t), k < 5 - due ? 1u : 0u) << k << "\n" << said << LogText();
  }
  if (due > 0) {
    // The meter's clock set right: the next poll asks the jobs left and
    // files them.
    const Outcome second = PollBehind(0, time(nullptr), from, running, &doc);
    EXPECT_EQ(second.code, 0) << second.out << doc << LogText();
    EXPECT_EQ(second.out.find("unexecuted items"), std::string::npos) << second.out;
  }
  Stop();
  wrong.clear();
  filed = Filed(&wrong);
  EXPECT_EQ(wrong, "") << LogText();
  for (int k = 0; k < 5; ++k) {
    const uint32_t t = static_cast<uint32_t>(from + k * 900);
    EXPECT_EQ(filed.count(t), 1u) << k << "\n" << LogText();
  }
  for (const auto& [t, n] : filed) EXPECT_EQ(n, 1) << t;
}

// The computer's clock past midnight (00:00 to 00:30), the meter's still on
// the day before (23:52:30): the jobs of its last quarter and of the new
// day's stay due, the poll ends -12; the next poll, the meter's clock set
// right, reads both days and files them, none twice.
TEST_F(HolmvatClockEndToEnd, AMeterStillOnTheDayBeforeLeavesTheNewDaysJobsDue) {
  // Local time 00:mm, mm under 30: a zone of whole hours, or of a half.
  const time_t at = time(nullptr);
  const long utc = static_cast<long>(at % 86400);
  long ahead = (86400 - utc / 1800 * 1800) % 86400;  // local minus UTC, seconds
  if (ahead > 43200) ahead -= 86400;
  const long west = ahead < 0 ? -ahead : ahead;
  char name[32];
  snprintf(name, sizeof name, "TST%s%02ld:%02ld", ahead > 0 ? "-" : "", west / 3600, west % 3600 / 60);
  tk::TzPin zone{name};
  const time_t now = time(nullptr);
  struct tm f {};
  localtime_r(&now, &f);
  ASSERT_EQ(f.tm_hour, 0) << name;
  const time_t midnight = now - (f.tm_min * 60 + f.tm_sec);
  const time_t running = now - now % 900, from = running - 5 * 900;
  const time_t meterNow = midnight - 450;
  int due = 0;
  for (int k = 0; k < 5; ++k) due += from + (k + 1) * 900 > meterNow;
  Start();
  std::string doc;
  const Outcome first = PollBehind(now - meterNow, meterNow, from, running, &doc);
  EXPECT_NE(first.code, 0) << first.out << LogText();
  EXPECT_NE(doc.find(std::to_string(due) + " unexecuted items"), std::string::npos) << due << "\n" << first.out << doc;
  const Outcome second = PollBehind(0, time(nullptr), from, running, &doc, 0, false, 2);
  EXPECT_EQ(second.code, 0) << second.out << doc << LogText();
  Stop();
  std::string wrong;
  const std::map<uint32_t, int> filed = Filed(&wrong);
  EXPECT_EQ(wrong, "") << LogText();
  for (int k = 0; k < 5; ++k) {
    const uint32_t t = static_cast<uint32_t>(from + k * 900);
    EXPECT_EQ(filed.count(t), 1u) << k << "\n" << first.out << second.out << LogText();
  }
  for (const auto& [t, n] : filed) EXPECT_EQ(n, 1) << t;
}

// The rows of a meter whose clock is behind only.
class HolmvatBehind : public HolmvatClockEndToEnd {};

// The walk (every object, no jobs) from the five quarters before the one
// running, the meter's clock behind: it files what the meter ended; the
// next walk, the meter's clock set right, files the rest, none twice.
TEST_P(HolmvatBehind, AWalkLeavesWhatTheMeterHasNotEndedToTheNextWalk) {
  tk::TzPin zone{ZoneAt15().c_str()};
  const time_t now = time(nullptr);
  const time_t running = now - now % 900, from = running - 5 * 900;
  const time_t meterNow = (now - GetParam().behind) / 900 * 900 + 450;
  Start();
  std::string doc;
  const Outcome first = PollBehind(now - meterNow, meterNow, from, now, &doc, 0, true);
  std::string wrong;
  std::map<uint32_t, int> filed = Filed(&wrong);
  for (int k = 0; k < 5; ++k) {
    const uint32_t t = static_cast<uint32_t>(from + k * 900);
    EXPECT_EQ(filed.count(t), from + (k + 1) * 900 <= meterNow ? 1u : 0u) << k << "\n" << first.out << LogText();
  }
  const Outcome next = PollBehind(0, time(nullptr), from, time(nullptr), &doc, 0, true);
  EXPECT_EQ(next.code, 0) << next.out << doc << LogText();
  Stop();
  filed = Filed(&wrong);
  EXPECT_EQ(wrong, "") << LogText();
  for (int k = 0; k < 5; ++k) {
    const uint32_t t = static_cast<uint32_t>(from + k * 900);
    EXPECT_EQ(filed.count(t), 1u) << k << "\n" << first.out << next.out << LogText();
  }
  for (const auto& [t, n] : filed) EXPECT_EQ(n, 1) << t;
}

// The poll killed (-9) or stopped (SIGTERM) at its session's end, the
// meter's clock behind: the next poll, the meter's clock set right, files
// every interval of the five quarters once.
TEST_P(HolmvatBehind, APollCutAtItsSessionsEndLeavesNoIntervalToTheNextPoll) {
  tk::TzPin zone{ZoneAt15().c_str()};
  const time_t now = time(nullptr);
  const time_t running = now - now % 900, from = running - 5 * 900;
  const time_t meterNow = (now - GetParam().behind) / 900 * 900 + 450;
  Start();
  std::string doc;
  for (const int sig : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(sig);
    PollBehind(now - meterNow, meterNow, from, running, &doc, sig);
  }
  const Outcome next = PollBehind(0, time(nullptr), from, running, &doc);
  EXPECT_EQ(next.code, 0) << next.out << doc << LogText();
  Stop();
  std::string wrong;
  const std::map<uint32_t, int> filed = Filed(&wrong);
  EXPECT_EQ(wrong, "") << LogText();
  for (int k = 0; k < 5; ++k) {
    const uint32_t t = static_cast<uint32_t>(from + k * 900);
    EXPECT_EQ(filed.count(t), 1u) << k << "\n" << next.out << LogText();
  }
  for (const auto& [t, n] : filed) EXPECT_EQ(n, 1) << t;
}

// The meter's clock 10 to 25 and 25 to 40 minutes behind, and 10 to 25
// minutes ahead.
INSTANTIATE_TEST_SUITE_P(Clocks, HolmvatClockEndToEnd,
                         ::testing::Values(ClockRow{"Behind10To25", 1050}, ClockRow{"Behind25To40", 1950},
                                           ClockRow{"Ahead10To25", -1050}),
                         [](const ::testing::TestParamInfo<ClockRow>& i) { return std::string(i.param.name); });
INSTANTIATE_TEST_SUITE_P(Clocks, HolmvatBehind,
                         ::testing::Values(ClockRow{"Behind10To25", 1050}, ClockRow{"Behind25To40", 1950}),
                         [](const ::testing::TestParamInfo<ClockRow>& i) { return std::string(i.param.name); });

}  // namespace
