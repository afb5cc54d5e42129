// EKT meters: the answers' values (energies by tariff, network values, the
// profile period and load profile, the serial) and the requests on the
// line, answered by a scripted meter with the meters' summing block check.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "../../link/tests/LinkFixture.h"
#include "NewObj.h"
#include "ReadoutFixture.h"
#include "progmode/tests/PollSession.h"
#include "times.h"

namespace {

class EktTest : public ReadoutTest {
 protected:
  void SetUp() override {
    Device("SERNUMB=EKT0042", 119);
    p->clockKnown = 1;
  }
  std::vector<tst::NewObj> Values() { return tst::NewObjs(Lines()); }
};

TEST_F(EktTest, EnergiesByTariff) {
  std::vector<std::string> lines;
  for (int i = 0; i < 9; ++i) lines.push_back("ET0PE(" + std::to_string(100 + i) + ".5)");
  lines.push_back("ENDQI(5.25)");
  std::string joined;
  for (const auto& l : lines) joined += l + "\r\n";
  p->dataSet.assign(joined.begin(), joined.end());
  p->ektDay = MakeSec(2006, 10, 31, 0, 0, 0);
  ASSERT_EQ(d.EKT_Data(dev, 0), 1);
  const auto v = Values();
  ASSERT_EQ(v.size(), 9u);  // the ninth ET0PE runs past the tariff names
  const char* const tariffs[] = {"всего", "тариф1", "тариф2", "тариф3", "тариф4", "тариф5", "тариф6", "тариф7"};
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(v[i].mid, 10100 + i);
    EXPECT_EQ(v[i].name, std::string("Активная энергия нарастающим итогом, потребление, ") + tariffs[i]);
    EXPECT_EQ(v[i].unit, "kW*h");
    EXPECT_DOUBLE_EQ(v[i].value, 100.5 + i);
    EXPECT_EQ(v[i].time, kNow);
    EXPECT_FALSE(v[i].archive);
  }
  // The end-of-day energy counts as the total, at the day being read.
  EXPECT_EQ(v[8].mid, 10210u);
  EXPECT_EQ(v[8].unit, "kVar*h");
  EXPECT_EQ(v[8].name, "Реактивная энергия нарастающим итогом, отпуск, всего");
  EXPECT_EQ(v[8].time, p->ektDay);
}

TEST_F(EktTest, NetworkValues) {
  Data({"VOLTA(230.1)", "VOLTA(230.2)", "VOLTA(230.3)", "CURRE(5)", "FREQU(50.01)", "POWEP(1.5)", "POWEP(0.5)",
        "POWPQ(0.25)", "UNKNOWN(1)"});
  ASSERT_EQ(d.EKT_Data(dev, 0), 1);
  const auto v = Values();
  ASSERT_EQ(v.size(), 8u);
  EXPECT_EQ(v[2].mid, 21002u);
  EXPECT_EQ(v[2].name, "Параметры сети//Напряжение, Фаза3");
  EXPECT_EQ(v[2].unit, "V");
  EXPECT_EQ(v[3].mid, 23000u);
  EXPECT_EQ(v[3].name, "Параметры сети//Ток, Фаза1");
  EXPECT_EQ(v[4].mid, 22000u);
  EXPECT_EQ(v[4].unit, "Hz");
  EXPECT_EQ(v[5].name, "Параметры сети//Cуммарная активная мощность, потребление");
  EXPECT_EQ(v[6].mid, 24101u);
  EXPECT_EQ(v[6].name, "Параметры сети//Cуммарная активная мощность, генерация");
  EXPECT_EQ(v[7].mid, 27000u);
  EXPECT_EQ(v[7].unit, "kVar");
}

TEST_F(EktTest, ProfileUpToTheRunningPeriod) {
  // Hourly from midnight; now is 12:20, so 00:00 .. 11:00 are published.
  p->ektDay = MakeSec(2006, 11, 1, 0, 0, 0);
  std::string text = "TAVER(60)\r\nGRAPE(1)\r\nGRAQI(2)\r\n";
  for (int h = 2; h < 14; ++h) text += "GRAPI(" + std::to_string(h + 1) + ")\r\n";
  text += "TAVER(0)\r\n";
  p->dataSet.assign(text.begin(), text.end());
  ASSERT_EQ(d.EKT_Data(dev, 0), 1);
  EXPECT_EQ(p->profilePeriod, 3600);  // TAVER 0 keeps it
  const auto v = Values();
  ASSERT_EQ(v.size(), 12u);
  EXPECT_EQ(v[0].mid, 40100u);
  EXPECT_EQ(v[0].name, "Графики нагрузки//ГН Актив потребление");
  EXPECT_EQ(v[0].unit, "kW");
  EXPECT_EQ(v[0].period, 3600);
  EXPECT_TRUE(v[0].archive);
  EXPECT_EQ(v[1].mid, 40210u);
  EXPECT_EQ(v[1].name, "Графики нагрузки//ГН Реактив отпуск");
  EXPECT_EQ(v[1].time, p->ektDay + 3600);
  EXPECT_EQ(v[11].mid, 40110u);
  EXPECT_EQ(v[11].time, p->ektDay + 11 * 3600);
  EXPECT_EQ(v[11].value, 12);
}

// The meter's clock behind the computer's (12:20): a period still running on
// the meter's clock is not filed, its value not final; one the meter closed
// is. Ahead, a period the meter closed is filed at its stamp, though still
// to come on the computer's clock: the walk passes a day over on the
// meter's clock once read, and what it left would never be filed.
TEST_F(EktTest, ProfileUpToThePeriodRunningOnTheMetersClockWhenItIsBehind) {
  struct Case {
    int offsetMin;
    size_t filed;  // hourly values from midnight
  };
  for (const Case c : {Case{-10, 12}, Case{-40, 11}, Case{-80, 11}, Case{-81, 10}, Case{5, 12}, Case{40, 13},
                       Case{100, 14}}) {
    SCOPED_TRACE(c.offsetMin);
    Lines();
    p->clockOffset = 60 * c.offsetMin;
    p->ektDay = MakeSec(2006, 11, 1, 0, 0, 0);
    std::string text = "TAVER(60)\r\n";
    for (int h = 0; h < 14; ++h) text += "GRAPE(" + std::to_string(h + 1) + ")\r\n";
    p->dataSet.assign(text.begin(), text.end());
    ASSERT_EQ(d.EKT_Data(dev, 0), 1);
    const auto v = Values();
    ASSERT_EQ(v.size(), c.filed);
    EXPECT_EQ(v.back().time, p->ektDay + (c.filed - 1) * 3600);
  }
}

TEST_F(EktTest, SerialAndMalformedLines) {
  Data({"SNUMB(0042)"});
  EXPECT_EQ(d.EKT_Data(dev, 0), 1);
  EXPECT_STREQ(p->serial, "EKT0042");
  Data({"SNUMB(0043)", "ET0PE(1)"});
  EXPECT_EQ(d.EKT_Data(dev, 0), -2);
  EXPECT_TRUE(Values().empty());
  Data({"ET0PE(1)", "ET0PE 2", "ET0PE(3)"});
  EXPECT_EQ(d.EKT_Data(dev, 0), -4);
  EXPECT_EQ(LastError(), "[-4] В строке #2 отсутствует '(' либо ')'");
  EXPECT_EQ(Values().size(), 1u);
  // Names and values over 31 characters: the line is passed over.
  const std::string longName = std::string(32, 'E') + "(1)", longValue = "ET0PE(" + std::string(32, '1') + ")";
  Data({longName.c_str(), longValue.c_str(), "ET0PI(2)"});
  EXPECT_EQ(d.EKT_Data(dev, 0), 1);
  const auto v = Values();
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].mid, 10110u);
}

// ---- requests on the line

class EktLineTest : public PelvarLinkTest {
 protected:
  void SetUp() override {
    Link("SERNUMB=EKT0042", 119);
    d.parity = 'E';
    dev->RESP = 1000;
  }
  std::vector<tst::NewObj> Values() { return tst::NewObjs(tst::KernelLines(d)); }
  void Play(const std::string& script) {
    meter = std::make_unique<tk::ScriptedMeter>("parity E\n" + script);
    meter->Start(pty.master());
    ASSERT_EQ(tst::SessionKernel::Open(d, dev), 1);
  }
};

TEST_F(EktLineTest, ObjectIdAsksForItsParameter) {
  Play("expect <SOH> \"R1\" <STX> \"ET0PI()\" <ETX> bcc-sum\n"
       "send <STX> \"ET0PI(123.4)\\r\\nET0PI(23.4)\\r\\n\" <ETX> bcc-sum\n");
  EXPECT_EQ(d.ReadEKT(dev, 10110, nullptr, nullptr), 1);
  Finish(5000);
  const auto v = Values();
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0].mid, 10110u);
  EXPECT_DOUBLE_EQ(v[0].value, 123.4);
  EXPECT_EQ(v[1].mid, 10111u);
}

TEST_F(EktLineTest, GroupAsksForEachMemberWithTheArgument) {
  std::string script;
  for (const char* name : {"ENDPE", "ENDPI", "ENDQE", "ENDQI"})
    script += std::string("expect <SOH> \"R1\" <STX> \"") + name + "(31.10.06)\" <ETX> bcc-sum\n" +
              "send <STX> \"" + name + "(1)\\r\\n\" <ETX> bcc-sum\n";
  Play(script);
  EXPECT_EQ(d.ReadEKT(dev, 30000, nullptr, "31.10.06"), 1);
  Finish(5000);
  const auto v = Values();
  ASSERT_EQ(v.size(), 5u);
  EXPECT_EQ(v[3].mid, 10210u);
  EXPECT_EQ(v[4].mid, 30000u);
  EXPECT_EQ(v[4].period, 1);
  EXPECT_EQ(v[4].name, "Групповые запросы//ЧТЕНИЕ энергии нараст.итогом на конец суток");
}

TEST_F(EktLineTest, FailuresOfTheRead) {
  // A wrong block check: nothing parsed, the read's result.
  Play("expect <SOH> \"R1\" <STX> \"SNUMB()\" <ETX> bcc-sum\n"
       "send <STX> \"SNUMB(0042)\\r\\n\" <ETX> 0x00\n"
       "expect <SOH> \"R1\" <STX> \"TAVER()\" <ETX> bcc-sum\n"
       "silence 300\n");
  EXPECT_EQ(d.ReadEKT(dev, 0, "SNUMB", nullptr), -7);
  EXPECT_STREQ(p->serial, "");
  dev->RESP = 100;
  EXPECT_EQ(d.ReadEKT(dev, 0, "TAVER", nullptr), -8);
  Finish(5000);
  EXPECT_TRUE(Values().empty());
}

TEST_F(EktLineTest, UnknownIdMarksItsJobsDone) {
  Play("silence 200\n");
  ASSERT_EQ(d.QueAdd(dev, 12345, 1000), 1);
  ASSERT_EQ(d.QueAdd(dev, 10100, 1000), 1);
  EXPECT_EQ(d.ReadEKT(dev, 12345, nullptr, nullptr), 1);
  Finish(5000);
  bool logged = false;
  for (const auto& [type, text] : tst::Drain(d))
    if (type == MSG_INFO && text == "Параметр memind=12345 не найден") logged = true;
  EXPECT_TRUE(logged);
  const auto pending = p->jobs.Snapshot(true);
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].id, 10100u);
}

// A request the step's bound overtook is not sent, be it a parameter or a
// group's member: the read ends -12 asking nothing, and no group is marked
// read.
TEST_F(EktLineTest, NoRequestOnceTheStepsBoundPassed) {
  Play("silence 300\n");
  {
    LineBound bound(d, 0);
    EXPECT_EQ(d.ReadEKT(dev, 40000, nullptr, "13.03.24"), -12);
    EXPECT_EQ(d.ReadEKT(dev, 0, "TAVER", nullptr), -12);
  }
  char text[driver::kErrText];
  d.GetLastError(text, sizeof text);
  EXPECT_STREQ(text, "[-12] Запрос не отправлен: граница шага пройдена");
  Finish(5000);
  EXPECT_EQ(meter->BytesRead(), 0u);
  EXPECT_TRUE(Values().empty());
}

// An answer the step's bound cut while it came (its rest comes within the
// meter's answer time, RESP, after the cut): its rest, longer than the
// start of an answer may be, is drained before the next request, whose
// answer then reads whole.
TEST_F(EktLineTest, TheRestOfAnAnswerTheBoundCutIsDrainedBeforeTheNextRequest) {
  std::string rest;
  for (int k = 0; k < 12; ++k) rest += "GRAPE(" + std::to_string(100 + k) + ".5)\\r\\n";
  dev->RESP = 400;
  Play("expect <SOH> \"R1\" <STX> \"GRAPE(13.03.24)\" <ETX> bcc-sum\n"
       "send <STX> \"GRAPE(99.5)\\r\\n\" ~300 \"" + rest + "\" <ETX> bcc-sum\n"
       "expect <SOH> \"R1\" <STX> \"SNUMB()\" <ETX> bcc-sum\n"
       "send <STX> \"SNUMB(0042)\\r\\n\" <ETX> bcc-sum\n");
  {
    LineBound bound(d, 200);
    EXPECT_LE(d.ReadEKT(dev, 0, "GRAPE", "13.03.24"), 0);
  }
  const int r = d.ReadEKT(dev, 0, "SNUMB", nullptr);
  char text[driver::kErrText] = "";
  d.GetLastError(text, sizeof text);
  EXPECT_EQ(r, 1) << text;
  Finish(5000);
  EXPECT_STREQ(p->serial, "EKT0042");
}

// An answer its step's bound cut while it came: the rest that comes later
// (more than a block's worth of bytes without STX) is thrown away before
// the next request, not taken for the start of its answer.
TEST_F(EktLineTest, TheRestOfAnAnswerCutByTheBoundIsThrownAway) {
  Play("expect <SOH> \"R1\" <STX> \"SNUMB()\" <ETX> bcc-sum\n"
       "send <STX> \"SNUMB(\"\npause 600\nsend \"" + std::string(300, '0') + ")\\r\\n\" <ETX> 0x00\n"
       "expect <SOH> \"R1\" <STX> \"ET0PI()\" <ETX> bcc-sum\n"
       "send <STX> \"ET0PI(123.4)\\r\\n\" <ETX> bcc-sum\n");
  {
    LineBound bound(d, 150);
    EXPECT_LT(d.ReadEKT(dev, 0, "SNUMB", nullptr), 0);
    EXPECT_TRUE(bound.Passed());
  }
  EXPECT_EQ(d.ReadEKT(dev, 10110, nullptr, nullptr), 1);
  Finish(5000);
  EXPECT_STREQ(p->serial, "");
  const auto v = Values();
  ASSERT_EQ(v.size(), 1u);
  EXPECT_DOUBLE_EQ(v[0].value, 123.4);
}

// ---- a meter never read: the walk over the days, as the meter sees it

// A meter on the meter clock (14 March 2024, 09:00 in Berlin) whose stored
// values were never read: the profile period, then for each day from 63
// days back to today the energies at the end of the day before and the
// day's profiles.
TEST(EktWalk, AFreshMeterIsAskedForTheDaysOf63Days) {
  struct Rig : ::testing::Test, pm::Rig {
    void TestBody() override {}
  } rig;
  rig.Device("SERNUMB=EKT0042", 119);
  rig.d.parity = 'E';
  rig.p->clockKnown = 1;
  const auto ask = [](const std::string& name, const std::string& date) {
    return "expect <SOH> \"R1\" <STX> \"" + name + "(" + date + ")\" <ETX> bcc-sum\n" + "send <STX> \"" + name +
           "(1)\\r\\n\" <ETX> bcc-sum\n";
  };
  const auto date = [](int day) {  // day of 2024, 1 January = 1
    struct tm f {};
    f.tm_year = 124, f.tm_mon = 0, f.tm_mday = day, f.tm_hour = 12, f.tm_isdst = -1;
    const time_t t = mktime(&f);
    char text[16];
    strftime(text, sizeof text, "%d.%m.%y", localtime_r(&t, &f));
    return std::string(text);
  };
  std::string script = "parity E\n" + ask("TAVER", "");
  int days = 0;
  for (int day = 11; day <= 31 + 29 + 14; ++day, ++days) {  // 11 January to 14 March
    for (const char* name : {"ENDPE", "ENDPI", "ENDQE", "ENDQI"}) script += ask(name, date(day - 1));
    for (const char* name : {"GRAPE", "GRAPI", "GRAQE", "GRAQI"}) script += ask(name, date(day));
  }
  EXPECT_EQ(days, 64);
  rig.Play(script);
  std::vector<std::pair<uint32_t, std::string>> messages;
  EXPECT_EQ(pm::StoredStep(rig.d, rig.dev, &messages), 1) << rig.LastError();
  EXPECT_TRUE(rig.meter->Wait(5000)) << rig.meter->report();
  EXPECT_EQ(rig.line.Given(), rig.meter->BytesRead());
}

// ---- days that cannot be read stay due

// The script lines of a member request answered with "(1)", and of one
// that is never answered (any parameter with a date).
std::string Ask(const std::string& name, const std::string& date) {
  return "expect <SOH> \"R1\" <STX> \"" + name + "(" + date + ")\" <ETX> bcc-sum\n" + "send <STX> \"" + name +
         "(1)\\r\\n\" <ETX> bcc-sum\n";
}
std::string Unanswered(int n) {
  std::string any = "expect <SOH> \"R1\" <STX>";
  for (int i = 0; i < 15; ++i) any += " ??";
  any += " <ETX> ??\n";
  std::string out;
  for (int i = 0; i < n; ++i) out += any;
  return out;
}
// A day of 2024 (1 January = 1) as the meter writes it.
std::string Day(int day) {
  struct tm f {};
  f.tm_year = 124, f.tm_mon = 0, f.tm_mday = day, f.tm_hour = 12, f.tm_isdst = -1;
  const time_t t = mktime(&f);
  char text[16];
  strftime(text, sizeof text, "%d.%m.%y", localtime_r(&t, &f));
  return text;
}

struct EktRig : ::testing::Test, pm::Rig {
  void TestBody() override {}
  // Runs the stored-values step; the requests the meter took (once it took
  // every byte the driver gave) and the values published.
  int Step(std::vector<pm::Value>* values, int* requests) {
    pm::Messages messages;
    const int r = pm::StoredStep(d, dev, &messages);
    for (int i = 0; i < 5000 && meter->BytesRead() < line.Given(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::string got = meter->received();
    *requests = static_cast<int>(std::count(got.begin(), got.end(), '\x01'));
    *values = pm::PublishedValues(messages);
    meter->Stop();
    return r;
  }
  // The meter of type 119 on an even-parity line, its clock known.
  void EvenMeter() {
    Device("SERNUMB=EKT0042", 119);
    d.parity = 'E';
    p->clockKnown = 1;
  }
  // The same with a kernel job for the load profile of `day`.
  void DayJob(uint32_t day) {
    EvenMeter();
    char job[64];
    snprintf(job, sizeof job, "JOB=%u,40000", day);
    ASSERT_EQ(d.DevString(dev, job), 1);
  }
  static int Marks(const std::vector<pm::Value>& values, uint32_t id) {
    return static_cast<int>(
        std::count_if(values.begin(), values.end(), [id](const pm::Value& v) { return v.mid == id; }));
  }
};

// A fresh device (63 days to read) whose meter answers the profile period
// and then nothing from some day on: that day is set aside, the next one is
// asked, and its silence (a second in a row: the line is lost) ends the
// walk; neither gets a read mark, the days before them keep theirs.
TEST(EktWalk, AnUnreadableDayEndsTheWalk) {
  struct Case {
    const char* name;
    int answeredDays;  // from 11 January
  };
  for (const Case& c : {Case{"SilentFromTheFirstDay", 0}, Case{"SilentFromTheSecondDay", 1}}) {
    SCOPED_TRACE(c.name);
    EktRig rig;
    rig.EvenMeter();
    std::string script = "parity E\n" + Ask("TAVER", "");
    for (int day = 11; day < 11 + c.answeredDays; ++day) {
      for (const char* name : {"ENDPE", "ENDPI", "ENDQE", "ENDQI"}) script += Ask(name, Day(day - 1));
      for (const char* name : {"GRAPE", "GRAPI", "GRAQE", "GRAQI"}) script += Ask(name, Day(day));
    }
    rig.Play(script + Unanswered(600));
    std::vector<pm::Value> values;
    int requests = 0;
    EXPECT_LE(rig.Step(&values, &requests), 0);
    // The profile period, the answered days, and the first request of each
    // of the two days that went unanswered.
    EXPECT_EQ(requests, 1 + 8 * c.answeredDays + 2);
    EXPECT_EQ(EktRig::Marks(values, 30000), c.answeredDays);
    EXPECT_EQ(EktRig::Marks(values, 40000), c.answeredDays);
  }
}

// Kernel jobs: a load-profile job for 13 March whose members the meter
// leaves unanswered, all of them or from the third on. The group is not
// read: no read mark, a result that is no success, and the job stays due;
// each of the job list's three passes asks until the first member that
// fails.
TEST(EktJobs, AGroupWhoseMembersFailLeavesItsDayDue) {
  struct Case {
    const char* name;
    int answered;  // members answered in each pass
  };
  for (const Case& c : {Case{"Unanswered", 0}, Case{"PartlyAnswered", 2}}) {
    SCOPED_TRACE(c.name);
    EktRig rig;
    const uint32_t day = MakeSec(2024, 3, 13, 0, 0, 0);
    ASSERT_NO_FATAL_FAILURE(rig.DayJob(day));
    std::string script = "parity E\n" + Ask("TAVER", "");
    const char* const members[] = {"GRAPE", "GRAPI", "GRAQE", "GRAQI"};
    for (int pass = 0; pass < 3; ++pass) {
      for (int m = 0; m < c.answered; ++m) script += Ask(members[m], "13.03.24");
      script += Unanswered(1);
    }
    rig.Play(script + Unanswered(20));
    std::vector<pm::Value> values;
    int requests = 0;
    EXPECT_LE(rig.Step(&values, &requests), 0);
    EXPECT_EQ(requests, 1 + 3 * (c.answered + 1));
    EXPECT_EQ(EktRig::Marks(values, 40000), 0);
    const auto due = rig.p->jobs.Snapshot(true);
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].id, 40000u);
    EXPECT_EQ(due[0].time, day);
  }
}

// A load-profile job for 13 March whose members the meter each answers
// with one good block and then silence: the values that came are filed,
// the group gets no read mark, the step does not succeed and the job stays
// due. Each of the job list's three passes asks every member.
TEST(EktJobs, AGroupReadInPartFilesItsValuesAndStaysDue) {
  EktRig rig;
  const uint32_t day = MakeSec(2024, 3, 13, 0, 0, 0);
  ASSERT_NO_FATAL_FAILURE(rig.DayJob(day));
  const char* const members[] = {"GRAPE", "GRAPI", "GRAQE", "GRAQI"};
  std::string script = "parity E\n" + Ask("TAVER", "");
  for (int pass = 0; pass < 3; ++pass)
    for (const char* m : members)
      script += std::string("expect <SOH> \"R1\" <STX> \"") + m + "(13.03.24)\" <ETX> bcc-sum\n" + "send <STX> \"" + m +
                "(2.5)\\r\\n\" <EOT> bcc-sum\nexpect <ACK>\n";
  rig.Play(script + Unanswered(20));
  std::vector<pm::Value> values;
  int requests = 0;
  EXPECT_EQ(rig.Step(&values, &requests), -25);
  EXPECT_EQ(rig.LastError(), "[-25] Данные достоверны, но приняты частично");
  EXPECT_EQ(requests, 1 + 3 * 4);
  for (uint32_t id : {40100u, 40110u, 40200u, 40210u}) {
    SCOPED_TRACE(id);
    ASSERT_EQ(EktRig::Marks(values, id), 3);
    const auto v = std::find_if(values.begin(), values.end(), [id](const pm::Value& x) { return x.mid == id; });
    EXPECT_EQ(v->time, day);
    EXPECT_DOUBLE_EQ(v->value, 2.5);
  }
  EXPECT_EQ(EktRig::Marks(values, 40000), 0);
  const auto due = rig.p->jobs.Snapshot(true);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].id, 40000u);
  EXPECT_EQ(due[0].time, day);
}

// A meter whose clock runs ahead past midnight (00:30 on 15 March while the
// computer's shows 09:00 on the 14th): its 14 March is over on its clock,
// so the walk reads it and passes it. Every hour of its profile is filed at
// the meter's stamps, not only those over on the computer's clock: the
// pointer passes the day, and what it left would never be filed.
TEST(EktWalk, ADayOverOnAMeterAheadIsFiledWholeBeforeThePointerPassesIt) {
  EktRig rig;
  rig.EvenMeter();
  const uint32_t day = MakeSec(2024, 3, 14, 0, 0, 0);
  rig.p->clockOffset = static_cast<int32_t>(MakeSec(2024, 3, 15, 0, 30, 0) - pm::Rig::kAt);
  rig.dev->readPtr = day;
  const auto answer = [](const std::string& name, int n) {
    std::string lines;
    for (int h = 0; h < n; ++h) lines += name + "(" + std::to_string(h + 1) + ")\\r\\n";
    return "send <STX> \"" + lines + "\" <ETX> bcc-sum\n";
  };
  const auto ask = [](const std::string& name, const std::string& date) {
    return "expect <SOH> \"R1\" <STX> \"" + name + "(" + date + ")\" <ETX> bcc-sum\n";
  };
  std::string script = "parity E\n" + ask("TAVER", "") + "send <STX> \"TAVER(60)\\r\\n\" <ETX> bcc-sum\n";
  for (const char* name : {"ENDPE", "ENDPI", "ENDQE", "ENDQI"}) script += Ask(name, "13.03.24");
  script += ask("GRAPE", "14.03.24") + answer("GRAPE", 24);
  for (const char* name : {"GRAPI", "GRAQE", "GRAQI"}) script += Ask(name, "14.03.24");
  rig.Play(script);
  std::vector<pm::Value> values;
  int requests = 0;
  EXPECT_EQ(rig.Step(&values, &requests), 1) << rig.LastError();
  EXPECT_EQ(requests, 1 + 8);
  std::vector<uint32_t> hours;
  for (const pm::Value& v : values)
    if (v.mid == 40100) hours.push_back(v.time);
  ASSERT_EQ(hours.size(), 24u);
  for (size_t h = 0; h < hours.size(); ++h) EXPECT_EQ(hours[h], day + 3600 * h) << h;
  EXPECT_EQ(rig.dev->readPtr, MakeSec(2024, 3, 15, 0, 0, 0));
}

}  // namespace
