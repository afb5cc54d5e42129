// Whole sessions of a ZMD meter on a pseudo-terminal through the poll
// thread: the opener associates, the first session reads the configuration
// from the meter and writes the map file, reads a profile day, the event
// log and the current values; the second session loads the file.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "EndHead.h"
#include "LgzFixture.h"
#include "MeterClock.h"
#include "readout/Obis.h"
#include "tests/FastClock.h"
#include "tests/Published.h"
#include "times.h"

int DLLTask(driver* drv);

using namespace lgztest;

namespace {

constexpr char kZmd[] = "SERNUMB=LGZ12345678 PROTMODE=11 TERM=17 CLIENT=3 RESP=3000";

class LgzSession : public LgzTest {
 public:
  LgzSession() { ts::SetClock(&fast); }
  ~LgzSession() override {
    if (thread.joinable()) {
      d.stop = 1;
      thread.join();
    }
    ts::SetClock(nullptr);
  }
  void Associate() {
    s.Expect(Out(type, 0x93, assocframes::Snrm(0x80, 0x04)))
        .Send(In(type, 0x73, assocframes::kUa))
        .Expect(Out(type, 0x10, kAarqSN))
        .Send(In(type, 0x30, assocframes::Aare(assocframes::kAccepted)))
        .Expect(Out(type, 0x31))
        .Send(In(type, 0x31));
    vs = vr = 1;
  }
  void Identity() {
    const time_t now = ts::Now();
    struct tm l;
    localtime_r(&now, &l);
    Read({0xFD08, 0x2BD0, 0x2BF0, 0x2BC8, 0xFE08, 0x6288},
         {Ok(Oct("LGZ12345678")), Ok(I16(0)), Ok(I8(0)),
          Ok(DateTime(l.tm_year + 1900, l.tm_mon + 1, l.tm_mday, l.tm_hour, l.tm_min, l.tm_sec)), Ok(U32(12)),
          Ok(U16(900))});
  }
  // The current values: registers of D = 8 and 7, the billing values.
  void Current() {
    Read({0x3008}, {Ok(U32(1234567))})
        .Read({0x3028}, {Ok(U16(2301))})
        .Read({0x6408}, {Ok(Array({Struct({DateTime(2024, 3, 1, 0, 0, 0), U32(5), U32(1000000)})}))});
  }
  // One session asking for `req`, the meter playing what the test listed
  // and the disconnect: the session's result line.
  std::string Session(uint16_t req, uint32_t readPtr) {
    s.Expect(Out(type, 0x53));
    meter = std::make_unique<tk::ScriptedMeter>(s.text);
    meter->Start(pty.master());
    {
      ExtLock g(&d, __LINE__);
      dev->readPtr = readPtr;
      dev->req = req;
    }
    if (!thread.joinable()) thread = std::thread([this] { DLLTask(&d); });
    std::string result;
    for (int i = 0; i < 3000 && result.empty(); i++) {
      for (auto& m : tst::Drain(d)) {
        if (m.first == MSG_SESSION_OK || m.first == MSG_SESSION_FAIL) result = m.second;
        msgs.push_back(m);
      }
      if (result.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(meter->Wait(5000)) << meter->report();
    s = Script{};
    return result;
  }
  std::vector<pelvartest::Pub> Published() const { return pelvartest::Parse(Lines(MSG_KERNEL)); }

  FastClock fast{10};
  std::thread thread;
};

TEST_F(LgzSession, TheFirstSessionReadsTheMeterTheSecondItsFile) {
  Link(kZmd, 10);
  const uint32_t day = tst::SessionKernel::ReduceSecond(NowSec(), 1, 0);
  const uint32_t next = tst::SessionKernel::ReduceSecond(day, 1, 1);
  const time_t dt = day;
  struct tm l;
  localtime_r(&dt, &l);
  const int Y = l.tm_year + 1900, M = l.tm_mon + 1, D = l.tm_mday;

  Associate();
  Identity();
  Read({0xFA08}, {Ok(Array({Object(0x2BC0, 8, 0, 0, 1, 0, 0), Object(0x4000, 1, 0, 0, 96, 240, 13),
                            Object(0x3000, 3, 1, 0, 1, 8, 0), Object(0x3020, 3, 1, 0, 32, 7, 0)}))})
      .Read({0x3010, 0x3030}, {Ok(ScalerUnit(0, 30)), Ok(ScalerUnit(-1, 35))})
      .Read({0x3048, 0x3068}, {Ok(Vis("1.8.0")), Refused(4)})
      .Read({0x3068, 0x3088}, {Ok(Struct({U8(1)})), Ok(Struct({U8(0)}))})
      .Read({0x6410, 0x6280}, {Ok(Array({Captured(8, 0, 0, 1, 0, 0), Captured(1, 0, 0, 96, 240, 13),
                                         Captured(3, 1, 0, 1, 8, 0)})),
                               Ok(Array({Captured(8, 0, 0, 1, 0, 0), Captured(1, 0, 0, 96, 240, 13),
                                         Captured(3, 1, 0, 1, 8, 0), Captured(3, 1, 0, 32, 7, 0)}))});
  Read({0x6278},
       {Ok(Array({Struct({DateTime(Y, M, D, 0, 15, 0), U32(0), U32(1000), U16(2300)}),
                  Struct({DateTime(Y, M, D, 0, 30, 0), U32(0), U32(2500), U16(2310)})}))},
       Range(day, next));
  Read({0x60F0}, {Ok(Array({Captured(8, 0, 0, 1, 0, 0), Captured(1, 0, 0, 96, 240, 13),
                            Captured(3, 1, 0, 32, 7, 0)}))})
      .Read({0x60E8}, {Ok(Array({Struct({DateTime(Y, M, D, 0, 5, 0), U16(0x17), U16(240)})}))});
  Current();
  EXPECT_EQ(Session(REQ_CUR | REQ_ARC, day), "Session sucessful, DEV=1") << Error();
  EXPECT_TRUE(Logged("   !!! Чтение конфигурации счётчика !!!"));
  const std::string file = ReadFile(settings() + "/Map_LGZ12345678_0012");
  EXPECT_NE(file.find("RG=3000 CLASSID=3 SCALER=0 UNIT=30 DISPLAY=\"1.8.0\" SCAL2=1"), std::string::npos) << file;

  const auto pubs = Published();
  const auto has = [&](double value, const char* unit, bool archive, uint32_t time) {
    for (const pelvartest::Pub& v : pubs)
      if (v.hasValue && std::abs(v.value - value) < 1e-6 && v.unit == unit && v.archive == archive &&
          (!time || v.time == time))
        return true;
    return false;
  };
  EXPECT_TRUE(has(1234.567, "kWh", false, 0));  // kind 3: current values
  EXPECT_TRUE(has(230.1, "V", false, 0));
  EXPECT_TRUE(has(1000, "kWh", true, MakeSec(2024, 3, 1, 0, 0, 0)));  // billing set 5
  EXPECT_TRUE(has(1, "kWh", true, day + 900));  // the profile day
  EXPECT_TRUE(has(2.5, "kWh", true, day + 1800));
  EXPECT_EQ(With("DEVLOGS=1 ").size(), 1u);

  // The second session takes the view from the file.
  p->view.clear();
  p->hvList.clear();
  p->lpList.clear();
  msgs.clear();
  Associate();
  Identity();
  Current();
  EXPECT_EQ(Session(REQ_CUR, day), "Session sucessful, DEV=1") << Error();
  EXPECT_TRUE(Logged("Конфигурация счётчика прочитана из файла"));
  EXPECT_FALSE(Logged("   !!! Чтение конфигурации счётчика !!!"));
  EXPECT_EQ(p->view.size(), 4u);
  const auto again = Published();
  EXPECT_TRUE(std::any_of(again.begin(), again.end(), [](const pelvartest::Pub& v) {
    return v.hasValue && std::abs(v.value - 1234.567) < 1e-6 && v.unit == "kWh";
  }));
}

// A kernel job for an instantaneous register carries the id the readout
// publishes it under: it is served by the read of the D = 7 registers.
TEST_F(LgzSession, AJobOfAnInstantaneousRegisterReadsTheInstantaneousValues) {
  Link(kZmd, 10);
  p->view = {Entry(0x3000, 3, 1, 1, 8, 0, 0, 30, 1, "1.8.0"), Entry(0x3020, 3, 1, 32, 7, 0, -1, 35)};
  ASSERT_TRUE(SaveMapFile(p, MapFilePath("LGZ12345678", 12)));
  p->view.clear();
  char name[256];
  uint32_t voltage = 0;
  EDIS2Name("32.7.0", name, &voltage, nullptr);
  char job[64];
  snprintf(job, sizeof job, "JOB=%u,%u", NowSec(), voltage);
  ASSERT_EQ(d.DevString(dev, job), 1);

  Associate();
  Identity();
  Read({0x3028}, {Ok(U16(2301))});
  EXPECT_EQ(Session(REQ_CUR, 0), "Session sucessful, DEV=1") << Error();
  EXPECT_EQ(With("NEWOBJ=89 ").size(), 1u);
  const auto pubs = Published();
  EXPECT_TRUE(std::any_of(pubs.begin(), pubs.end(), [&](const pelvartest::Pub& v) {
    return v.mid == voltage && v.hasValue && std::abs(v.value - 230.1) < 1e-6;
  }));
}

TEST_F(LgzSession, TruncatedAnswersAndHostileObjectListsEndTheSessionWithTheirTexts) {
  Link(kZmd, 10);
  // The session-start names answered short: the second result lacks a byte.
  Associate();
  s.Expect(Out(type, I(vs, vr), B({0xE6, 0xE6, 0x00, 0x05, 6, 2, 0xFD, 0x08, 2, 0x2B, 0xD0, 2, 0x2B, 0xF0, 2, 0x2B,
                                   0xC8, 2, 0xFE, 0x08, 2, 0x62, 0x88})));
  vs = (vs + 1) & 7;
  Answer(kLLC + B({0x0C, 6, 0}) + Oct("LGZ12345678") + B({0, 0x10, 0x00}));
  std::string result = Session(REQ_CUR, 0);
  EXPECT_EQ(result.rfind("Session unsucessful, ERR=-10 DEV=1", 0), 0u) << result;
  EXPECT_TRUE(Logged("[-10] Не распознан (не полный) DLMS-ответ"));
  // An object list whose element is no structure.
  msgs.clear();
  Associate();
  Identity();
  Read({0xFA08}, {Ok(Array({Object(0x2BC0, 8, 0, 0, 1, 0, 0), U16(0x3000)}))});
  result = Session(REQ_CUR, 0);
  EXPECT_EQ(result.rfind("Session unsucessful, ERR=-10 DEV=1", 0), 0u) << result;
  EXPECT_TRUE(Logged("[-10] The code STRUCTURE was expected"));
  EXPECT_FALSE(Exists(settings() + "/Map_LGZ12345678_0012"));
}

// Sessions with a kernel job of the load profile, on the meter clock (the
// computer's clock pinned, the meter's as its clock object says), each a new
// driver instance: a current-value job (time 1) asks the meter's today,
// never 1970 nor a window to come, and is done by it; a meter past midnight
// while the computer is not (or the other way round) is asked its own day,
// and the windows end at its time. A job dated after the meter's clock
// wants a record the meter has not written yet: nothing is asked for it,
// nothing filed, and it stays due, the session ending -12 counting it.
struct ProfileJobDay {
  const char* name;
  uint32_t pcAt, meterAt;  // the computer's clock, the meter's
  uint32_t jobTime;
  uint32_t day;  // the meter's day asked (the range day to next day)
};

class LgzJobDay : public LgzTest {
 public:
  void TestBody() override {}
  void Check(const ProfileJobDay& c) {
    tk::MeterClock pc{[this] { return line.Quiet(); }, c.pcAt};
    ts::SetClock(&pc);
    Link(kZmd, 10);
    // The view of the last session: clock, status and energy, the load
    // profile capturing the three.
    p->view = {Entry(0x2BC0, 8, 0, 1, 0, 0), Entry(0x4000, 1, 0, 96, 240, 13),
               Entry(0x3000, 3, 1, 1, 8, 0, 0, 30, 1, "1.8.0")};
    p->lpList = {0, 1, 2};
    ASSERT_TRUE(SaveMapFile(p, MapFilePath("LGZ12345678", 12)));
    p->view.clear();
    p->lpList.clear();
    std::string job = "JOB=" + std::to_string(c.jobTime) + ",1";
    ASSERT_EQ(d.DevString(dev, job.data()), 1);

    s.Expect(Out(type, 0x93, assocframes::Snrm(0x80, 0x04)))
        .Send(In(type, 0x73, assocframes::kUa))
        .Expect(Out(type, 0x10, kAarqSN))
        .Send(In(type, 0x30, assocframes::Aare(assocframes::kAccepted)))
        .Expect(Out(type, 0x31))
        .Send(In(type, 0x31));
    vs = vr = 1;
    const time_t m = c.meterAt;
    struct tm l;
    localtime_r(&m, &l);
    Read({0xFD08, 0x2BD0, 0x2BF0, 0x2BC8, 0xFE08, 0x6288},
         {Ok(Oct("LGZ12345678")), Ok(I16(0)), Ok(I8(0)),
          Ok(DateTime(l.tm_year + 1900, l.tm_mon + 1, l.tm_mday, l.tm_hour, l.tm_min, l.tm_sec)), Ok(U32(12)),
          Ok(U16(900))});
    // The one profile request: the meter's day, answered with its first
    // two intervals.
    const auto at = [](uint32_t t) {
      const time_t tt = t;
      struct tm x;
      localtime_r(&tt, &x);
      return DateTime(x.tm_year + 1900, x.tm_mon + 1, x.tm_mday, x.tm_hour, x.tm_min, x.tm_sec);
    };
    const bool due = c.jobTime > 1;
    if (!due)
      Read({0x6278},
           {Ok(Array({Struct({at(c.day + 900), U32(0), U32(1000)}), Struct({at(c.day + 1800), U32(0), U32(2500)})}))},
           Range(c.day, c.day + 86400));
    s.Expect(Out(type, 0x53));
    sent_ = s.sent;
    StartMeter(s.text);
    {
      ExtLock g(&d, __LINE__);
      dev->req = REQ_CUR;
    }
    const std::string end = tst::RunSession(d, DLLTask, &msgs, 30000);
    for (auto& msg : tst::Drain(d)) msgs.push_back(msg);
    Done();
    ts::SetClock(&clock);
    std::vector<std::pair<double, uint32_t>> filed;
    for (const pelvartest::Pub& v : pelvartest::Parse(Lines(MSG_KERNEL)))
      if (v.archive && v.hasValue && v.unit == "kWh") filed.emplace_back(v.value, v.time);
    // No day without jobs was walked.
    EXPECT_FALSE(Logged("нет заданий на чтение ГН"));
    if (due) {
      EXPECT_EQ(end.rfind("Session unsucessful, ERR=-12", 0), 0u) << end;
      EXPECT_NE(end.find("1 unexecuted items"), std::string::npos) << end;
      EXPECT_TRUE(filed.empty());
      EXPECT_TRUE(Logged("не закончился на часах счётчика при запросе, задание остаётся"));
      return;
    }
    EXPECT_EQ(tst::EndHead(end), "Session sucessful, DEV=1") << Error();
    // Filed at the meter's day, nothing of another; the job is done.
    EXPECT_EQ(filed, (std::vector<std::pair<double, uint32_t>>{{1, c.day + 900}, {2.5, c.day + 1800}}));
    EXPECT_TRUE(p->jobs.Snapshot(true).empty());
  }
};

TEST(LgzJobDayTest, ACurrentProfileJobReadsTheMetersTodayAndOneAfterItsClockStaysDue) {
  tk::TzPin tz{"MSK-3"};  // the fixture's zone
  const uint32_t d14 = MakeSec(2024, 3, 14, 0, 0, 0), d15 = d14 + 86400;
  const uint32_t at = d14 + 9 * 3600, late = d14 + 23 * 3600 + 57 * 60;
  const ProfileJobDay cases[] = {
      {"time 1", at, at + 30, 1, d14},
      {"a day to come", at, at + 30, at + 3 * 86400, d14},
      {"the computer's now, after the meter's clock", at, at - 3600, at, d14},
      {"time 1, the meter past midnight", late, late + 300, 1, d15},
      {"a day to come, the meter past midnight", late, late + 300, d15 + 12 * 3600, d15},
      {"time 1, the computer past midnight", late + 300, late, 1, d14},
  };
  for (const ProfileJobDay& c : cases) {
    SCOPED_TRACE(c.name);
    LgzJobDay rig;
    rig.Check(c);
  }
}

// A session with two profile jobs of the kernel on the meter clock, a new
// driver instance: the window of the first job is answered with no result
// at all (nothing that reads) or with no window's records (the meter keeps
// none there), the second one's with its interval. A window that did not
// read leaves its job due and the session ends -12 saying so, however the
// later window went; one the meter keeps nothing for serves its job.
class LgzJobWindows : public LgzTest {
 public:
  void TestBody() override {}
  // The first job's time, the second one's 14.03 09:00; `flags` beside the
  // device string.
  void Check(const std::string& firstAnswer, bool firstDue, uint32_t first, const std::string& flags = "") {
    const uint32_t d14 = MakeSec(2024, 3, 14, 0, 0, 0), now = d14 + 12 * 3600, second = d14 + 9 * 3600;
    tk::MeterClock pc{[this] { return line.Quiet(); }, now};
    ts::SetClock(&pc);
    Link(("SERNUMB=LGZ12345678 PROTMODE=11 TERM=17 CLIENT=3 RESP=3000 MAXDAYS=10" + flags).c_str(), 10);
    p->view = {Entry(0x2BC0, 8, 0, 1, 0, 0), Entry(0x4000, 1, 0, 96, 240, 13),
               Entry(0x3000, 3, 1, 1, 8, 0, 0, 30, 1, "1.8.0")};
    p->lpList = {0, 1, 2};
    ASSERT_TRUE(SaveMapFile(p, MapFilePath("LGZ12345678", 12)));
    p->view.clear();
    p->lpList.clear();
    for (uint32_t t : {first, second}) {
      std::string job = "JOB=" + std::to_string(t) + ",1";
      ASSERT_EQ(d.DevString(dev, job.data()), 1);
    }
    // Three-hour windows propose a receive window of one frame.
    s.Expect(Out(type, 0x93, assocframes::Snrm(0x80, (p->FLAGS & 0x20000) ? 0x01 : 0x04)))
        .Send(In(type, 0x73, assocframes::kUa))
        .Expect(Out(type, 0x10, kAarqSN))
        .Send(In(type, 0x30, assocframes::Aare(assocframes::kAccepted)))
        .Expect(Out(type, 0x31))
        .Send(In(type, 0x31));
    vs = vr = 1;
    Read({0xFD08, 0x2BD0, 0x2BF0, 0x2BC8, 0xFE08, 0x6288},
         {Ok(Oct("LGZ12345678")), Ok(I16(0)), Ok(I8(0)), Ok(DateTime(2024, 3, 14, 12, 0, 0)), Ok(U32(12)),
          Ok(U16(900))});
    // Each job asks the record stamped with its time (the quarter hour
    // ending then), from just after the record before it.
    s.Expect(Out(type, I(vs, vr), B({0xE6, 0xE6, 0x00, 0x05, 1, 4, 0x62, 0x78}) + Range(first - 899, first)));
    vs = (vs + 1) & 7;
    Answer(kLLC + firstAnswer);
    Read({0x6278}, {Ok(Array({Struct({DateTime(2024, 3, 14, 9, 0, 0), U32(0), U32(2500)})}))},
         Range(second - 899, second));
    s.Expect(Out(type, 0x53));
    sent_ = s.sent;
    StartMeter(s.text);
    {
      ExtLock g(&d, __LINE__);
      dev->req = REQ_CUR;
    }
    const std::string end = tst::RunSession(d, DLLTask, &msgs, 30000);
    for (auto& msg : tst::Drain(d)) msgs.push_back(msg);
    Done();
    ts::SetClock(&clock);
    if (firstDue) {
      EXPECT_EQ(end.rfind("Session unsucessful, ERR=-12", 0), 0u) << end;
      EXPECT_NE(end.find("1 unexecuted items"), std::string::npos) << end;
    } else {
      EXPECT_EQ(tst::EndHead(end), "Session sucessful, DEV=1") << end;
    }
    // The second job's interval is filed, nothing of the first.
    std::vector<std::pair<double, uint32_t>> filed;
    for (const pelvartest::Pub& v : pelvartest::Parse(Lines(MSG_KERNEL)))
      if (v.archive && v.hasValue && v.unit == "kWh") filed.emplace_back(v.value, v.time);
    EXPECT_EQ(filed, (std::vector<std::pair<double, uint32_t>>{{2.5, second}}));
  }
};

TEST(LgzJobWindowsTest, AWindowThatDidNotReadLeavesItsJobDueAndTheSessionFails) {
  tk::TzPin tz{"MSK-3"};  // the fixture's zone
  const uint32_t d13 = MakeSec(2024, 3, 13, 0, 0, 0), d14 = d13 + 86400;
  {
    SCOPED_TRACE("a ReadResponse without results");
    LgzJobWindows rig;
    rig.Check(B({0x0C, 0}), true, d13 + 10 * 3600);
  }
  {
    SCOPED_TRACE("an empty buffer: the meter keeps nothing there");
    LgzJobWindows rig;
    rig.Check(B({0x0C, 1}) + Ok(Array({})), false, d13 + 10 * 3600);
  }
  {
    // Only the window's own job is served: the same day's later window
    // is still asked for its job.
    SCOPED_TRACE("an empty three-hour window");
    LgzJobWindows rig;
    rig.Check(B({0x0C, 1}) + Ok(Array({})), false, d14 + 3600, " FLAGS=131072");
  }
}

}  // namespace

namespace {

// A long64 (tag 20, eight bytes, most significant first).
std::string I64(int64_t v) {
  std::string b = B({0x14});
  for (int k = 7; k >= 0; --k) b += static_cast<char>((static_cast<uint64_t>(v) >> (8 * k)) & 0xFF);
  return b;
}

// A kernel job of the meter's today (time 1) for a 1-minute profile of
// eight channels of long64, whose day up to the meter's noon (721 records
// of 93 bytes) is longer than the 64 KiB one frame chain carries: the job
// windows ask no more than fits (8 h 25 min: 505 periods, records counted
// from the capture list at eight bytes a value), each answer ends, every
// minute is filed for each channel and the job is served.
class LgzTodayWindows : public LgzTest {
 public:
  void TestBody() override {}
  void Check() {
    const uint32_t d14 = MakeSec(2024, 3, 14, 0, 0, 0), now = d14 + 12 * 3600;
    constexpr int kChannels = 8;
    tk::MeterClock pc{[this] { return line.Quiet(); }, now};
    ts::SetClock(&pc);
    Link("SERNUMB=LGZ12345678 PROTMODE=11 TERM=17 CLIENT=3 RESP=3000 MAXDAYS=10", 10);
    p->view = {Entry(0x2BC0, 8, 0, 1, 0, 0), Entry(0x4000, 1, 0, 96, 240, 13)};
    p->lpList = {0, 1};
    for (int c = 0; c < kChannels; ++c) {
      p->lpList.push_back(static_cast<int>(p->view.size()));
      p->view.push_back(Entry(static_cast<uint16_t>(0x3000 + 0x80 * c), 3, 1, c + 1, 8, 0, 0, 30, 1, c ? "" : "1.8.0"));
    }
    ASSERT_TRUE(SaveMapFile(p, MapFilePath("LGZ12345678", 12)));
    p->view.clear();
    p->lpList.clear();
    std::string job = "JOB=1,1";
    ASSERT_EQ(d.DevString(dev, job.data()), 1);
    s.Expect(Out(10, 0x93, assocframes::Snrm(0x80, 0x04)))
        .Send(In(10, 0x73, assocframes::kUa))
        .Expect(Out(10, 0x10, kAarqSN))
        .Send(In(10, 0x30, assocframes::Aare(assocframes::kAccepted)))
        .Expect(Out(10, 0x31))
        .Send(In(10, 0x31));
    vs = vr = 1;
    Read(
        {0xFD08, 0x2BD0, 0x2BF0, 0x2BC8, 0xFE08, 0x6288},
        {Ok(Oct("LGZ12345678")), Ok(I16(0)), Ok(I8(0)), Ok(DateTime(2024, 3, 14, 12, 0, 0)), Ok(U32(12)), Ok(U16(60))});
    // The records of (from, to] up to the meter's noon: each minute's values
    // are its minute of the day and the channel.
    const auto records = [&](uint32_t from, uint32_t to) {
      std::string body;
      int n = 0;
      for (uint32_t t = from + 60; t <= std::min(to, now); t += 60, ++n) {
        const int minute = static_cast<int>((t - d14) / 60);
        std::string r = B({0x02, kChannels + 2}) + DateTime(2024, 3, 14, minute / 60, minute % 60, 0) + U32(0);
        for (int c = 0; c < kChannels; ++c) r += I64(minute * 100 + c);
        body += r;
      }
      return Ok(B({0x01, 0x82, n >> 8, n & 0xFF}) + body);
    };
    const uint32_t cut = d14 + 505 * 60;
    segment = 240;  // the longest information field a frame of one length byte carries
    Read({0x6278}, {records(d14, cut)}, Range(d14, cut));
    Read({0x6278}, {records(cut, cut + 505 * 60)}, Range(cut, cut + 505 * 60));
    s.Expect(Out(10, 0x53));
    sent_ = s.sent;
    StartMeter(s.text);
    {
      ExtLock g(&d, __LINE__);
      dev->req = REQ_CUR;
    }
    const std::string end = tst::RunSession(d, DLLTask, &msgs, 60000);
    for (auto& msg : tst::Drain(d)) msgs.push_back(msg);
    Done();
    ts::SetClock(&clock);
    EXPECT_EQ(tst::EndHead(end), "Session sucessful, DEV=1") << end;
    std::map<std::pair<uint32_t, uint32_t>, int> filed;
    for (const pelvartest::Pub& v : pelvartest::Parse(Lines(MSG_KERNEL)))
      if (v.archive && v.hasValue && v.unit == "kWh") {
        ++filed[{v.mid, v.time}];
        const auto x = static_cast<int>(std::lround(v.value * 1000));
        EXPECT_EQ(x / 100, static_cast<int>((v.time - d14) / 60));
      }
    EXPECT_EQ(filed.size(), static_cast<size_t>(kChannels) * 720);
    for (const auto& [key, n] : filed) EXPECT_EQ(n, 1) << key.second;
  }
};

TEST(LgzJobWindowsTest, ATodayLongerThanAFrameChainIsAskedInWindowsThatFit) {
  tk::TzPin tz{"MSK-3"};  // the fixture's zone
  LgzTodayWindows rig;
  rig.Check();
}

}  // namespace
