// A whole SL7000 session on a pseudo-terminal: the poll thread opens the
// meter (SNRM/UA, AARQ/AARE), reads its identification, clock and time-zone
// rules, then the stored values (profile layout and periods, the logbook
// with its event file, two billing sets, a day of the load profile) and
// the current values (firmware, a register, the register groups).
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "EndHead.h"
#include "MeterClock.h"
#include "TestKit.h"
#include "TzPin.h"
#include "cosem/tests/CosemFixture.h"
#include "times.h"

int DLLTask(driver* drv);

using namespace cosemtest;

namespace {

struct Local {
  int y, mo, d, h, mi, s;
};
Local Fields(uint32_t t) {
  const time_t tt = t;
  struct tm tm = {};
  localtime_r(&tt, &tm);
  return {1900 + tm.tm_year, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}
std::string DayOf(uint32_t t) {
  const Local l = Fields(t);
  return Oct(B({l.y >> 8, l.y & 0xFF, l.mo, l.d, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
}
std::string At(uint32_t t) {
  const Local l = Fields(t);
  return DateTime(l.y, l.mo, l.d, l.h, l.mi, l.s);
}

// A billing set of 59 elements stamped at t.
std::string BillingSet(uint32_t t, uint32_t energy) {
  std::string s = B({2, 59}) + Struct({Ln(0, 1, 98, 1, 0), U8(1), U8(2), U8(3), At(t)});
  s += Array({Struct({Struct({Ln(1, 0, 1, 8, 0), U32(energy), ScalerUnit(0, 30)})})});
  s += Array({Null()});
  for (int n = 3; n < 51; n += 2) s += Ln(1, 0, 1, 6, 0) + Array({});
  s += Struct({Ln(1, 0, 2, 8, 0), U32(9), ScalerUnit(0, 30)});
  for (int n = 52; n < 59; ++n) s += Array({Null()});
  return s;
}

std::string Event(int type, int param, int number, uint32_t t) {
  return Struct({Struct({U8(type), U8(param)}), U16(number), At(t)});
}

class Sl7000Session : public CosemRead {
 public:
  void Profile(uint32_t day, const std::string& data) {
    s.Expect(Out(type, I(vs, vr),
                 B({0xE6, 0xE6, 0, 0xC0, 1, 0x81, 0, 7, 0, 0, 99, 1, 0, 255, 2, 1, 1, 2, 4, 0}) + DayOf(day) +
                     DayOf(day + 86400 + 3600) + B({0})));
    vs = (vs + 1) & 7;
    Answer(data, 230);
  }
  // One session of the poll thread for the requests: its result line.
  // `job`: a kernel line "JOB=<time>,<object>" queued first.
  std::string Run(const std::string& devstr, uint16_t req, uint32_t readPtr, std::string job = "") {
    Link(devstr.c_str(), 0);
    if (!job.empty()) {
      EXPECT_EQ(d.DevString(dev, job.data()), 1);
    }
    sent_ = s.sent;
    StartMeter(s.text);
    {
      ExtLock g(&d, __LINE__);
      dev->readPtr = readPtr;
      dev->req = req;
    }
    const std::string result = tst::EndHead(tst::RunSession(d, DLLTask, &msgs, 60000));
    for (auto& m : tst::Drain(d)) msgs.push_back(m);
    Done();
    return result;
  }

  tk::TempDir dir;
};

TEST_F(Sl7000Session, LogBookBillingSetsAndAProfileDay) {
  const uint32_t today = tst::SessionKernel::ReduceSecond(NowSec(), 1, 0);
  const uint32_t yesterday = tst::SessionKernel::ReduceSecond(NowSec(), 1, -1);
  Associate3();
  // Session start.
  Get(Ln(0, 0, 96, 1, 255), 1, 2, Vis("12345678"))
      .Get(Ln(0, 0, 1, 0, 0), 8, 2, At(NowSec() + 30))
      .Get(Ln(0, 0, 131, 0, 6), 1, 2,
           Struct({U8(60), Array({Struct({Oct(B({0x7F, 3, 0x7F, 0, 2}))}), Struct({Oct(B({0x7F, 10, 0x7F, 0, 3}))})})}));
  // Stored values: one profile of two channels, half-hourly.
  Get(Ln(0, 0, 99, 128, 1), 7, 2,
      B({1, 1, 2, 6}) + Ln(1, 0, 1, 29, 0) + ScalerUnit(0, 30) + Ln(1, 0, 1, 4, 0) + ScalerUnit(-1, 27) +
          At(yesterday) + At(today));
  Refuse(Ln(0, 0, 99, 129, 1), 7, 2);
  Get(Ln(0, 0, 136, 0, 1), 1, 2, Struct({U16(30), U8(0), U8(0)}));
  Refuse(Ln(0, 0, 136, 1, 1), 1, 2);
  for (const std::string& limits : {Ln(1, 1, 98, 134, 3), Ln(1, 1, 98, 135, 1), Ln(1, 1, 98, 135, 2), Ln(0, 0, 98, 135, 4)})
    Refuse(limits, 7, 2);
  // The logbook: a power failure of 3725 s, the clock set, the power back.
  const auto vq = Struct({Struct({U8(0), U8(0), U32(3725), ScalerUnit(0, 7), U16(1875), ScalerUnit(-1, 35)}), U16(41),
                          Null()});
  Get(Ln(0, 0, 99, 98, 0), 7, 2,
      Array({Event(37, 0, 42, yesterday + 7200), Event(31, 0, 41 + 1000, yesterday + 3700),
             Event(36, 0, 41, yesterday + 3600)}))
      .Get(Ln(1, 0, 99, 10, 1), 7, 2, Array({vq}))
      .Get(Ln(1, 0, 99, 10, 2), 7, 2, Array({}))
      .Get(Ln(1, 0, 99, 10, 3), 7, 2, Array({}));
  // Two billing sets.
  Get(Ln(0, 0, 0, 1, 1), 3, 0, Struct({Ln(0, 0, 0, 1, 1), U8(12), ScalerUnit(0, 0)}))
      .Get(Ln(0, 1, 98, 1, 0, 102), 7, 2,
           B({1, 2}) + BillingSet(yesterday, 700) + BillingSet(yesterday - 86400, 650));
  // Yesterday's profile, then today's (nothing yet).
  std::string day = B({1, 48});
  for (int k = 0; k < 48; ++k)
    day += Struct({Struct({At(yesterday + 1800u * k), U8(0)}), Null(), Null(), Null(), U32(100 + k), U16(2000 + k)});
  Profile(yesterday, day);
  Profile(today, Array({}));
  // Current values.
  Get(Ln(0, 0, 142, 1, 1), 1, 2, Vis("V1.2"))
      .Get(Ln(1, 1, 14, 7, 0), 3, 0, Struct({Ln(1, 1, 14, 7, 0), U16(5000), ScalerUnit(-2, 44)}));
  for (const std::string& group : {Ln(1, 1, 98, 128, 1), Ln(1, 1, 98, 128, 2), Ln(1, 1, 98, 128, 3),
                                   Ln(1, 1, 98, 128, 4), Ln(1, 1, 98, 128, 5), Ln(1, 1, 98, 128, 6),
                                   Ln(255, 255, 98, 133, 1)})
    Get(group, 7, 2, Array({Null()}));
  Get(Ln(255, 255, 98, 133, 2), 7, 2,
      Array({Struct({Struct({Ln(1, 0, 1, 8, 0), U32(123456), ScalerUnit(0, 30)})})}))
      .Get(Ln(0, 0, 98, 133, 5), 7, 2, Array({Null()}));

  EXPECT_EQ(Run("SERNUMB=SL7_12345678 PROTMODE=10 RESP=5000 HIST=2 FLAGS0=3 PATH=" + dir.path(), REQ_ARC | REQ_CUR,
                yesterday),
            "Session sucessful, DEV=1")
      << Error();
  EXPECT_STREQ(p->serial, "SL7_12345678");

  // The logbook: lines, the power object, the event file.
  const auto logs = With("DEVLOGS=");
  ASSERT_EQ(logs.size(), 3u);
  EXPECT_NE(logs[0].find("CODE=9216 TM=" + std::to_string(yesterday + 3600) +
                         " TEXT=\"00041 [36,00] ИСЧЕЗНОВЕНИЕ_ПИТАНИЯ (Длительность 01ч 02м 05с; 187.5V)\""),
            std::string::npos)
      << logs[0];
  EXPECT_EQ(With("NEWOBJ=503 ").size(), 2u);
  std::ifstream in(dir.file("LogBook_SL7_12345678.txt"));
  std::stringstream file;
  file << in.rdbuf();
  EXPECT_EQ(file.str().rfind("; добавлено ", 0), 0u) << file.str();
  for (const char* number : {"\n00041  ", "\n01041  ", "\n00042  "})
    EXPECT_NE(file.str().find(number), std::string::npos) << file.str();

  // The billing sets at their times.
  const auto totals = With("Регистры суммарной энергии//1-0:1.8.0");
  ASSERT_EQ(totals.size(), 3u);  // two sets, then the group read
  EXPECT_EQ(TM(totals[0]), yesterday);
  EXPECT_EQ(TM(totals[1]), yesterday - 86400);
  EXPECT_EQ(With("Billing Data//1-0:2.8.0").size(), 2u);

  // The profile day: 48 markers, 96 values.
  EXPECT_EQ(With("NEWOBJ=" + std::to_string(Mid(0, 0, 99, 1, 0)) + " ").size(), 48u);
  const auto energy = With("NEWOBJ=" + std::to_string(Mid(1, 0, 1, 29, 0)) + " ");
  const auto power = With("NEWOBJ=" + std::to_string(Mid(1, 0, 1, 4, 0)) + " ");
  ASSERT_EQ(energy.size(), 48u);
  ASSERT_EQ(power.size(), 48u);
  EXPECT_NE(energy[5].find(" PERIOD=1800 UNIT=\"Wh\" ARC=105 TM=" + std::to_string(yesterday + 5 * 1800)),
            std::string::npos)
      << energy[5];
  EXPECT_NE(power[5].find(" UNIT=\"W\" ARC=200.5 TM="), std::string::npos) << power[5];

  // The current values and the group objects.
  EXPECT_EQ(With("KEY=VERS SN=SL7_12345678 ID=1 VAL=\"V1.2\" TYPE=S").size(), 1u);
  EXPECT_EQ(With("ЧТЕНИЕ ПО СПИСКУ").size(), 9u);
}

// Sessions with the kernel's jobs of the load profile and the billing sets,
// on the meter clock (the computer's clock pinned, the meter's as its clock
// object says): a current-value job (time 1) or one dated after the
// meter's clock asks the day running on the meter, never 1970 nor a day to
// come; a dated profile job after the meter's clock wants an interval the
// meter has not written yet, so it stays due and the session ends -12
// counting it; billing sets are counted back from the meter's clock, so a
// meter past midnight while the computer is not has closed one more.
struct JobDay {
  const char* name;
  uint32_t pcAt, meterAt;  // the computer's clock, the meter's
  uint32_t job, jobTime;
  uint32_t day;  // the profile day asked; 0: none
  int sets;      // the billing sets asked; 0: none
};

class Sl7000JobDays : public Sl7000Session {
 public:
  void TestBody() override {}
  void Check(const JobDay& c, uint32_t d13) {
    const uint32_t d14 = d13 + 86400;
    tk::MeterClock pc{[this] { return line.Quiet(); }, c.pcAt};
    ts::SetClock(&pc);
    Associate3();
    Get(Ln(0, 0, 96, 1, 255), 1, 2, Vis("12345678"))
        .Get(Ln(0, 0, 1, 0, 0), 8, 2, At(c.meterAt))
        .Get(Ln(0, 0, 131, 0, 6), 1, 2,
             Struct({U8(60), Array({Struct({Oct(B({0x7F, 3, 0x7F, 0, 2}))}), Struct({Oct(B({0x7F, 10, 0x7F, 0, 3}))})})}));
    Get(Ln(0, 0, 99, 128, 1), 7, 2,
        B({1, 1, 2, 6}) + Ln(1, 0, 1, 29, 0) + ScalerUnit(0, 30) + Ln(1, 0, 1, 4, 0) + ScalerUnit(-1, 27) + At(d13) +
            At(d14));
    Refuse(Ln(0, 0, 99, 129, 1), 7, 2);
    Get(Ln(0, 0, 136, 0, 1), 1, 2, Struct({U16(30), U8(0), U8(0)}));
    Refuse(Ln(0, 0, 136, 1, 1), 1, 2);
    // The day asked: its first two intervals.
    if (c.day) {
      std::string day = B({1, 2});
      for (uint32_t k = 0; k < 2; ++k)
        day += Struct({Struct({At(c.day + 1800 * k), U8(0)}), Null(), Null(), Null(), U32(100 + k), U16(2000 + k)});
      Profile(c.day, day);
    }
    if (c.sets) {
      Get(Ln(0, 0, 0, 1, 1), 3, 0, Struct({Ln(0, 0, 0, 1, 1), U8(12), ScalerUnit(0, 0)}));
      Get(Ln(0, 1, 98, 1, 0, 100 + c.sets), 7, 2, B({1, 1}) + BillingSet(d13, 700));
    }
    const bool due = c.job == Mid(0, 0, 99, 1, 0) && c.jobTime > 1;
    EXPECT_EQ(Run("SERNUMB=SL7_12345678 PROTMODE=10 RESP=5000 FLAGS0=3", REQ_ARC, 0,
                  "JOB=" + std::to_string(c.jobTime) + "," + std::to_string(c.job)),
              due ? "Session unsucessful, ERR=-12 DEV=1" : "Session sucessful, DEV=1")
        << Error();
    if (due) {
      EXPECT_TRUE(Logged("1 unexecuted items"));
    }
    ts::SetClock(&clock);
    // Filed at the day asked, nothing of another day.
    const auto energy = With("NEWOBJ=" + std::to_string(Mid(1, 0, 1, 29, 0)) + " ");
    ASSERT_EQ(energy.size(), c.day ? 2u : 0u);
    for (size_t k = 0; k < energy.size(); ++k) EXPECT_EQ(TM(energy[k]), static_cast<long>(c.day + 1800 * k));
    if (c.sets) {
      const auto totals = With("Регистры суммарной энергии//1-0:1.8.0");
      ASSERT_EQ(totals.size(), 1u);
      EXPECT_EQ(TM(totals[0]), static_cast<long>(d13));
    }
    EXPECT_TRUE(p->jobs.Snapshot(true).empty());
    Finish(5000);
  }
};

TEST(Sl7000JobDaysTest, TheDayAskedIsTheMetersOwn) {
  tk::TzPin tz{"MSK-3"};  // the fixture's zone
  const uint32_t at = MakeSec(2024, 3, 14, 9, 0, 0), late = MakeSec(2024, 3, 14, 23, 57, 0);
  const uint32_t d13 = MakeSec(2024, 3, 13, 0, 0, 0), d14 = d13 + 86400, d15 = d14 + 86400;
  const uint32_t profile = Mid(0, 0, 99, 1, 0), billing = Mid(0, 1, 98, 1, 0);
  const JobDay cases[] = {
      {"profile, time 1", at, at + 30, profile, 1, d14, 0},
      {"profile, a day to come", at, at + 30, profile, at + 3 * 86400, d14, 0},
      {"profile, time 1, the meter past midnight", late, late + 300, profile, 1, d15, 0},
      {"profile, a day to come, the meter past midnight", late, late + 300, profile, d15 + 12 * 3600, d15, 0},
      {"billing, time 1", at, at + 30, billing, 1, 0, 1},
      {"billing, a day to come", at, at + 30, billing, at + 3 * 86400, 0, 1},
      {"billing, the meter past midnight", late, late + 300, billing, d13 + 12 * 3600, 0, 2},
  };
  for (const JobDay& c : cases) {
    SCOPED_TRACE(c.name);
    Sl7000JobDays rig;
    rig.Check(c, d13);
  }
}

}  // namespace
