// The POTOK-DN gas meter on a scripted line: one gas day per request, the
// CRC-16/MODBUS computed by the test kit as the standard defines it.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "Checks.h"
#include "TzPin.h"
#include "progmode/tests/PollSession.h"
#include "session/Steps.h"
#include "tests/DeviceRig.h"

namespace {

using Bytes = std::vector<unsigned char>;
using pelvartest::Pub;

constexpr uint32_t kBase = 100000;  // group 10, sub-number 0

void PutFloat(Bytes* b, size_t at, float v) {
  uint32_t u;
  memcpy(&u, &v, 4);
  for (int i = 0; i < 4; ++i) (*b)[at + static_cast<size_t>(i)] = static_cast<unsigned char>(u >> (8 * i));
}

// A day's answer of the 426-byte layout: current values 1.5, 0.25, 12, 1000;
// hour k: k, 0.1, k + 0.5, 10 + k; the day: 3.5, 0.2, 5, 240.
Bytes Answer(int n = 426) {
  Bytes a(436, 0);
  a[0] = a[1] = a[2] = 0xFF;
  a[4] = 0x0A;
  a[6] = static_cast<unsigned char>(n);
  a[7] = static_cast<unsigned char>(n >> 8);
  const float cur[4] = {1.5f, 0.25f, 12, 1000}, day[4] = {3.5f, 0.2f, 5, 240};
  for (int i = 0; i < 4; ++i) {
    PutFloat(&a, 15 + 4 * static_cast<size_t>(i), cur[i]);
    PutFloat(&a, 418 + 4 * static_cast<size_t>(i), day[i]);
  }
  for (int k = 0; k < 24; ++k) {
    const size_t at = 34 + 16 * static_cast<size_t>(k);
    PutFloat(&a, at, static_cast<float>(k));
    PutFloat(&a, at + 4, 0.1f);
    PutFloat(&a, at + 8, k + 0.5f);
    PutFloat(&a, at + 12, 10.0f + k);
  }
  const std::string body(a.begin() + 3, a.begin() + 434);
  const std::string crc = tk::Le16(tk::CrcModbus(body));
  a[434] = static_cast<unsigned char>(crc[0]);
  a[435] = static_cast<unsigned char>(crc[1]);
  return a;
}

time_t Local(int y, int mo, int d, int h) {
  struct tm f {};
  f.tm_year = y - 1900, f.tm_mon = mo - 1, f.tm_mday = d, f.tm_hour = h, f.tm_isdst = -1;
  return mktime(&f);
}

// The request for the date of t, as the meter expects it.
std::string Request(time_t t) {
  struct tm f {};
  localtime_r(&t, &f);
  char s[64];
  snprintf(s, sizeof s, "expect 0xFFFFFF | 0x000A00050000%02X%02X%02X crc-modbus\n", f.tm_mday, f.tm_mon, f.tm_year % 100);
  return s;
}

// A meter at 9600 Bd: an answer may take RESP and its 436 bytes at that speed.
struct PotokRig : pelvartest::DeviceRig {
  PotokRig() : DeviceRig("SERNUMB=POTOK0000 RESP=400 REVERS=50 PROTMODE=53 METERBAUD=9600", 122) {}
  int Read(const std::string& script, time_t day) {
    return Play(script, [day](PelvarDriver& d, _devdef* dev) { return d.ReadPotokDN(dev, 10, 0, static_cast<uint32_t>(day)); });
  }
  std::vector<Pub> Values() {
    std::vector<Pub> pubs;
    Traces(&pubs);
    return pubs;
  }
};

std::vector<Pub> Hourly(const std::vector<Pub>& all, int k) { return pelvartest::Of(all, kBase + 8 + k); }

TEST(PotokDN, ThePastDayGivesItsAveragesAndEveryHour) {
  tk::TzPin tz("Europe/Berlin");
  PotokRig rig;
  const time_t day = Local(2015, 3, 5, 12);
  // The date's bytes and the check as the meter knows them.
  const std::string script = "expect 0xFFFFFF000A0005000005020FDBBF\nsend " + pelvartest::HexToken(Answer()) + "\n";
  ASSERT_EQ(rig.Read(script, day), 1) << rig.LastError();
  const std::vector<Pub> pubs = rig.Values();
  const uint32_t start = static_cast<uint32_t>(Local(2015, 3, 5, 10));
  const double cur[4] = {1.5, 0.25, 12, 1000}, daily[4] = {3.5, 0.2, 5, 240};
  for (int i = 0; i < 4; ++i) {
    const auto c = pelvartest::Of(pubs, kBase + i);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_FALSE(c[0].archive);
    EXPECT_DOUBLE_EQ(c[0].value, cur[i]);
    const auto d = pelvartest::Of(pubs, kBase + 4 + i);
    ASSERT_EQ(d.size(), 1u);
    EXPECT_TRUE(d[0].archive);
    EXPECT_EQ(d[0].time, start);
    EXPECT_NEAR(d[0].value, daily[i], 1e-6);
  }
  EXPECT_NE(pelvartest::Field(pelvartest::Of(pubs, kBase + 7)[0].line, "NAME").find("Газ. Объём за сутки"),
            std::string::npos);
  const auto volumes = Hourly(pubs, 3);
  ASSERT_EQ(volumes.size(), 24u);
  for (int k = 0; k < 24; ++k) {
    EXPECT_EQ(volumes[static_cast<size_t>(k)].time, start + 3600u * static_cast<uint32_t>(k));
    EXPECT_DOUBLE_EQ(volumes[static_cast<size_t>(k)].value, 10.0 + k);
  }
  EXPECT_EQ(pelvartest::Field(volumes[0].line, "NAME"), "Почасовки//Газ. Объём");
  EXPECT_EQ(pelvartest::Field(volumes[0].line, "UNIT"), "m3");
  EXPECT_EQ(Hourly(pubs, 2).size(), 24u);
}

// Run with the local clock before the gas day's start hour and after it,
// whatever hour the machine shows.
TEST(PotokDN, TodayGivesTheCurrentValuesAndTheHoursThatEnded) {
  for (const int hour : {3, 15}) {
    SCOPED_TRACE(hour);
    tk::TzPin tz(tk::ZoneAtHour(hour).c_str());
    PotokRig rig;
    const time_t now = time(nullptr);
    const uint32_t start = tst::SessionKernel::ReduceSecond(static_cast<uint32_t>(now), 6, 0);
    const size_t before = std::min<size_t>(24, (static_cast<uint32_t>(now) - start) / 3600);
    // The gas day running now is asked by its own date (the day its start
    // hour fell on): between midnight and that hour, yesterday's.
    ASSERT_EQ(rig.Read(Request(start) + "send " + pelvartest::HexToken(Answer()) + "\n", now), 1) << rig.LastError();
    const size_t after = std::min<size_t>(24, (static_cast<uint32_t>(time(nullptr)) - start) / 3600);
    const std::vector<Pub> pubs = rig.Values();
    EXPECT_EQ(pelvartest::Of(pubs, kBase + 3).size(), 1u);
    EXPECT_TRUE(pelvartest::Of(pubs, kBase + 7).empty());  // the day is not over
    const size_t hours = Hourly(pubs, 3).size();
    EXPECT_GE(hours, before);
    EXPECT_LE(hours, after);
  }
}

TEST(PotokDN, SummerTimeChangesTheHoursOfTheGasDay) {
  tk::TzPin tz("Europe/Berlin");
  {
    // Autumn: local 02:00 comes twice; record 16 covers both at half volume.
    PotokRig rig;
    const time_t day = Local(2024, 10, 26, 12);
    ASSERT_EQ(rig.Read(Request(day) + "send " + pelvartest::HexToken(Answer()) + "\n", day), 1) << rig.LastError();
    const auto volumes = Hourly(rig.Values(), 3);
    ASSERT_EQ(volumes.size(), 25u);
    const uint32_t start = static_cast<uint32_t>(Local(2024, 10, 26, 10));
    EXPECT_DOUBLE_EQ(volumes[16].value, 13.0);
    EXPECT_DOUBLE_EQ(volumes[17].value, 13.0);
    EXPECT_EQ(volumes[17].time, start + 17 * 3600);
    EXPECT_DOUBLE_EQ(volumes[24].value, 33.0);
    EXPECT_EQ(volumes[24].time, start + 24 * 3600);
  }
  {
    // Spring: local 02:00 does not exist; its record is skipped.
    PotokRig rig;
    const time_t day = Local(2024, 3, 30, 12);
    ASSERT_EQ(rig.Read(Request(day) + "send " + pelvartest::HexToken(Answer()) + "\n", day), 1) << rig.LastError();
    const auto volumes = Hourly(rig.Values(), 3);
    ASSERT_EQ(volumes.size(), 23u);
    const uint32_t start = static_cast<uint32_t>(Local(2024, 3, 30, 10));
    EXPECT_DOUBLE_EQ(volumes[15].value, 25.0);
    EXPECT_DOUBLE_EQ(volumes[16].value, 27.0);
    EXPECT_EQ(volumes[16].time, start + 16 * 3600);
    EXPECT_EQ(volumes[22].time, static_cast<uint32_t>(Local(2024, 3, 31, 9)));
  }
}

TEST(PotokDN, BadAnswersAreRetriedThreeTimesAndPublishNothing) {
  tk::TzPin tz("Europe/Berlin");
  const time_t day = Local(2015, 3, 5, 12);
  Bytes badCrc = Answer();
  badCrc[100] ^= 1;
  Bytes badOpen = Answer();
  badOpen[2] = 0xFE;
  const Bytes badLength = Answer(425);
  const std::string good = "send " + pelvartest::HexToken(Answer()) + "\n";
  auto thrice = [&](const std::string& what) { return Request(day) + what + Request(day) + what + Request(day) + what; };
  struct Case {
    const char* name;
    std::string script;
    int result;
    const char* error;
  } cases[] = {
      {"bad opening, then a good answer",
       Request(day) + "send " + pelvartest::HexToken(badOpen) + "\n" + Request(day) + good, 1, ""},
      {"bad CRC", thrice("send " + pelvartest::HexToken(badCrc) + "\n"), -7, "ошибка контр.суммы принимаемых данных"},
      {"bad opening", thrice("send " + pelvartest::HexToken(badOpen) + "\n"), -10, "Не распознан открывающий флаг 0xFF"},
      {"unknown length", thrice("send " + pelvartest::HexToken(badLength) + "\n"), -4, "N=425"},
      {"silence", thrice("pause 500\n"), -7, "ошибка контр.суммы"},
      {"another meter's answer cut short", thrice("send 0xFFFFFF000A00AA01\n"), -7, "ошибка контр.суммы"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PotokRig rig;
    EXPECT_EQ(rig.Read(c.script, day), c.result);
    const std::vector<Pub> pubs = rig.Values();
    if (c.result > 0) {
      EXPECT_EQ(Hourly(pubs, 3).size(), 24u);
    } else {
      EXPECT_NE(rig.LastError().find(c.error), std::string::npos) << rig.LastError();
      EXPECT_TRUE(pubs.empty());
    }
  }
  // A serial mismatch is not retried.
  PotokRig rig;
  strcpy(rig.p->SERNUMB, "POTOK0001");
  EXPECT_EQ(rig.Read(Request(day) + good, day), -2);
  EXPECT_TRUE(rig.Values().empty());
}

// ---- a meter never read: the walk over the gas days, as the meter sees it

// The stored-values step of a meter on the meter clock (14 March 2024, 09:00
// in Berlin; the gas day starts at 10:00).
class PotokWalk : public ::testing::Test, public pm::Rig {
 public:
  // The requests of the gas days from the day `first` of 2024 (1 January =
  // 1) up to 13 March, each answered.
  static std::string GasDays(int first) {
    std::string s;
    const std::string answer = "send " + pelvartest::HexToken(Answer()) + "\n";
    for (int day = first; day <= 31 + 29 + 13; ++day) s += Request(Local(2024, 1, day, 12)) + answer;
    return s;
  }
  // The steps with the device keys against the script: the last one's
  // result; the messages of the device's set-up go to `setup`. A step holds
  // the line no longer than one gas day's row, so the walk may take several:
  // each goes on at the read pointer the one before moved. The meter sees
  // no request beyond its script.
  int Walk(const std::string& keys, const std::string& script) {
    Device("SERNUMB=POTOK0000 PROTMODE=53 " + keys, 122);
    setup = Messages();
    EXPECT_EQ(dev->readPtr, 0u);
    Play(script);
    // The gas day not yet over: 13 March, 10:00 on; the read pointer stops
    // at its start.
    const uint32_t current = static_cast<uint32_t>(Local(2024, 3, 13, 10));
    int r = 0;
    for (uint32_t before = UINT32_MAX; dev->readPtr != before && dev->readPtr < current;) {
      before = dev->readPtr;
      r = pm::StoredStep(d, dev, &messages);
      // A step its bound cut says so; the next one goes on.
      if (r <= 0 && r != steps::kBoundReached) break;
    }
    EXPECT_EQ(dev->readPtr, current);
    EXPECT_TRUE(meter->Wait(5000)) << meter->report();
    EXPECT_EQ(line.Given(), meter->BytesRead());
    return r;
  }
  std::vector<std::pair<uint32_t, std::string>> setup, messages;
};

// 63 days back: the gas days from 10 January on.
TEST_F(PotokWalk, AFreshMeterIsAskedForTheGasDaysOf63Days) { EXPECT_EQ(Walk("", GasDays(10)), 1); }

TEST_F(PotokWalk, TheKeySetsTheDays) {
  EXPECT_EQ(Walk("MAXDAYS=30", GasDays(31 + 12)), 1);
  for (const auto& [type, text] : setup) EXPECT_GT(type, static_cast<uint32_t>(MSG_WARNING)) << text;
}

// A key typed wrong reads the 63 days, and says so.
TEST(PotokWalkKeys, AKeyTypedWrongReadsThe63Days) {
  for (const std::string bad : {"abc", "-5", "6O", "99999999999"}) {
    SCOPED_TRACE(bad);
    struct Rig : PotokWalk {
      void TestBody() override {}
    } rig;
    EXPECT_EQ(rig.Walk("MAXDAYS=" + bad, PotokWalk::GasDays(10)), 1);
    std::vector<std::string> warnings;
    for (const auto& [type, text] : rig.setup)
      if (type <= MSG_WARNING) warnings.push_back(text);
    EXPECT_EQ(warnings, std::vector<std::string>{"Ключ MAXDAYS='" + bad +
                                                 "' не принят (нужно число дней от 1 до 3650): действует 63 дн.\n"});
  }
}

// ---- kernel jobs: each asks the gas day holding its time, by that gas
// day's own date, and files it at that gas day's start

class PotokJobs : public ::testing::Test, public pm::Rig {
 public:
  // The stored-values step with the kernel's jobs ({time, MemInd}) against
  // the script: the step's result; the meter sees no request beyond it.
  // `meterAhead`: the meter's clock less the computer's, seconds.
  int Run(const std::string& keys, const std::vector<std::pair<uint32_t, uint32_t>>& jobs, const std::string& script,
          int32_t meterAhead = 0) {
    Device("SERNUMB=POTOK0000 PROTMODE=53 METERBAUD=9600 " + keys, 122);
    dev->plc->clockOffset = meterAhead;
    Play(script);
    for (const auto& [time, id] : jobs) {
      std::string text = "JOB=" + std::to_string(time) + "," + std::to_string(id);
      EXPECT_EQ(d.DevString(dev, text.data()), 1);
    }
    messages.clear();
    const int r = pm::StoredStep(d, dev, &messages);
    EXPECT_TRUE(meter->Wait(5000)) << meter->report();
    EXPECT_EQ(line.Given(), meter->BytesRead());
    return r;
  }
  // The times of the hourly volumes filed.
  std::vector<uint32_t> Hours() const {
    std::vector<uint32_t> t;
    for (const pm::Value& v : pm::PublishedValues(messages))
      if (v.mid == kBase + 11) t.push_back(v.time);
    return t;
  }
  std::vector<uint32_t> Days() const {
    std::vector<uint32_t> t;
    for (const pm::Value& v : pm::PublishedValues(messages))
      if (v.mid == kBase + 7) t.push_back(v.time);
    return t;
  }
  std::vector<std::pair<uint32_t, std::string>> messages;
};

// The rig's now is 14 March 2024, 09:00 in Berlin: the gas day running
// began on 13 March at 10:00.
TEST_F(PotokJobs, AJobAsksTheGasDayHoldingItsTime) {
  const std::string answer = "send " + pelvartest::HexToken(Answer()) + "\n";
  const uint32_t day12 = static_cast<uint32_t>(Local(2024, 3, 12, 10)), day13 = static_cast<uint32_t>(Local(2024, 3, 13, 10));
  struct Case {
    const char* name;
    uint32_t time;  // the job's
    time_t asked;  // a time in the gas day the meter is asked for
    uint32_t firstHour, hours;
    std::vector<uint32_t> days;
    int32_t meterAhead = 0;
  } cases[] = {
      // 03:00 on 13 March lies in the gas day of 12 March.
      {"before the gas day's start hour", static_cast<uint32_t>(Local(2024, 3, 13, 3)), Local(2024, 3, 12, 12), day12, 24,
       {day12}},
      {"after it", static_cast<uint32_t>(Local(2024, 3, 12, 11)), Local(2024, 3, 12, 12), day12, 24, {day12}},
      // A current-value job: the gas day running, its hours that ended.
      {"a current value", 1, Local(2024, 3, 13, 12), day13, 23, {}},
      // A day after the meter's clock has nothing stored yet: the gas day
      // running on the meter is asked, as the walk would.
      {"far in the future", static_cast<uint32_t>(Local(2030, 1, 1, 12)), Local(2024, 3, 13, 12), day13, 23, {}},
      // The meter's clock 90 minutes ahead (10:30 on 14 March): its gas day
      // of 14 March runs, with no hour over yet; the one before is over.
      {"a current value, the meter ahead", 1, Local(2024, 3, 14, 12), 0, 0, {}, 5400},
      {"a job of the meter's running gas day, the meter ahead", static_cast<uint32_t>(Local(2024, 3, 14, 10)) + 60,
       Local(2024, 3, 14, 12), 0, 0, {}, 5400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct Rig : PotokJobs {
      void TestBody() override {}
    } rig;
    EXPECT_EQ(rig.Run("", {{c.time, kBase + 11}}, Request(c.asked) + answer, c.meterAhead), 1) << rig.LastError();
    const std::vector<uint32_t> hours = rig.Hours();
    ASSERT_EQ(hours.size(), c.hours);
    if (c.hours) {
      EXPECT_EQ(hours.front(), c.firstHour);
    }
    EXPECT_EQ(rig.Days(), c.days);
  }
}

// Jobs further back than the look-back (MAXDAYS) ask the gas day holding
// it, once, and file nothing before it.
TEST_F(PotokJobs, NothingBeforeTheLookBackIsFiled) {
  const std::string answer = "send " + pelvartest::HexToken(Answer()) + "\n";
  const uint32_t lookBack = kAt - 86400;  // 13 March, 09:00
  // The current value's job comes first (the queue's order), then the gas
  // day of 12 March that holds the look-back, asked once for both old jobs.
  EXPECT_EQ(Run("MAXDAYS=1",
                {{static_cast<uint32_t>(Local(2024, 3, 1, 12)), kBase + 11},
                 {static_cast<uint32_t>(Local(2024, 3, 5, 12)), kBase + 3},
                 {1, kBase + 3}},
                Request(Local(2024, 3, 13, 12)) + answer + Request(Local(2024, 3, 12, 12)) + answer),
            1)
      << LastError();
  for (const pm::Value& v : pm::PublishedValues(messages)) {
    if (v.kind == "ARC") {
      EXPECT_GE(v.time, lookBack) << v.mid;
    }
  }
  // The 23 hours of the gas day running, and at most 09:00 of 13 March
  // from the one before (the look-back moves on with the clock).
  const size_t hours = Hours().size();
  EXPECT_GE(hours, 23u);
  EXPECT_LE(hours, 24u);
  EXPECT_TRUE(Days().empty());
  EXPECT_NE(Log(messages).find("MAXDAYS"), std::string::npos) << Log(messages);
}

// A read its step's bound cuts while the answer comes sends no try after
// the bound, and the answer's rest that comes later is thrown away before
// the next request, not taken for its answer.
TEST_F(PotokJobs, NoTryAfterTheBoundAndTheCutAnswerIsDrained) {
  const Bytes whole = Answer();
  const Bytes head(whole.begin(), whole.begin() + 100), rest(whole.begin() + 100, whole.end());
  const time_t day = Local(2024, 3, 12, 12);
  Device("SERNUMB=POTOK0000 PROTMODE=53 METERBAUD=9600", 122);
  // The meter stops after 100 bytes for longer than the step's bound (its
  // pause runs on real time), then sends the rest.
  Play(Request(day) + "send " + pelvartest::HexToken(head) + "\npause 600\nsend " + pelvartest::HexToken(rest) + "\n" +
       Request(Local(2024, 3, 13, 12)) + "send " + pelvartest::HexToken(whole) + "\n");
  {
    LineBound bound(d, 150);
    EXPECT_LT(d.ReadPotokDN(dev, 10, 0, static_cast<uint32_t>(day)), 0);
    EXPECT_TRUE(bound.Passed());
  }
  Messages();
  EXPECT_EQ(d.ReadPotokDN(dev, 10, 0, kAt), 1) << LastError();
  EXPECT_TRUE(meter->Wait(5000)) << meter->report();
  EXPECT_EQ(line.Given(), meter->BytesRead());
  EXPECT_EQ(line.Given(), 28u);  // two requests
}

// The same cut read as the session's last exchange: the session's end
// throws the rest away before it ends, so the port goes to the next
// session (a new driver instance) with nothing of it still to come.
TEST_F(PotokJobs, TheSessionsEndThrowsAwayTheRestOfItsCutAnswer) {
  const Bytes whole = Answer();
  const Bytes head(whole.begin(), whole.begin() + 100), rest(whole.begin() + 100, whole.end());
  const time_t day = Local(2024, 3, 12, 12);
  Device("SERNUMB=POTOK0000 PROTMODE=53 METERBAUD=9600", 122);
  Play(Request(day) + "send " + pelvartest::HexToken(head) + "\npause 600\nsend " + pelvartest::HexToken(rest) + "\n");
  const uint64_t taken0 = d.bytesTaken;
  ASSERT_TRUE(d.SessionBegin(dev));
  int r;
  {
    LineBound bound(d, 150);
    r = d.ReadPotokDN(dev, 10, 0, static_cast<uint32_t>(day));
    EXPECT_LT(r, 0);
  }
  Messages();
  d.SessionEnd(dev, r);
  EXPECT_TRUE(meter->Wait(5000)) << meter->report();
  EXPECT_EQ(d.bytesTaken - taken0, meter->BytesWritten());
  const std::string log = Log(Messages());
  EXPECT_NE(log.find("Выброшено " + std::to_string(rest.size()) + " байт"), std::string::npos) << log;
}

}  // namespace
