// The SL7000 readers on a scripted meter: the clock setting, the last
// billing sets, a day of a load profile by range, the grouped registers
// and the logbook read (the NIK event objects for other meters).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "MeterClock.h"
#include "cosem/tests/CosemFixture.h"
#include "progmode/tests/PollSession.h"
#include "session/Steps.h"
#include "sl7000/Sl7000.h"
#include "tests/FastClock.h"
#include "tests/SlowLine.h"

using namespace cosemtest;

namespace {

constexpr uint32_t kAt = 1709278200;  // 2024-03-01 10:30:00 at UTC+3

// The request's date-time of the local date of t, the rest unspecified.
std::string Day(uint32_t t) {
  const time_t tt = t;
  struct tm tm = {};
  localtime_r(&tt, &tm);
  const int y = 1900 + tm.tm_year;
  return Oct(B({y >> 8, y & 0xFF, tm.tm_mon + 1, tm.tm_mday, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
}

class Sl7000 : public CosemRead {
 public:
  // The SET of the clock with the twelve bytes, answered with the result.
  void Set(const std::string& dateTime, int result) {
    s.Expect(Out(type, I(vs, vr), B({0xE6, 0xE6, 0, 0xC1, 1, 0x81, 0, 8, 0, 0, 1, 0, 0, 255, 2, 0, 9, 12}) + dateTime));
    vs = (vs + 1) & 7;
    s.Send(In(type, I(vr, vs), kLLC + B({0xC5, 1, 0x81, result})));
    vr = (vr + 1) & 7;
  }
  // The profile request of the days [from, to) and the meter's data.
  void Profile(int profile, uint32_t from, uint32_t to, const std::string& data) {
    s.Expect(Out(type, I(vs, vr),
                 B({0xE6, 0xE6, 0, 0xC0, 1, 0x81, 0, 7, 0, 0, 99, 1 + profile, 0, 255, 2, 1, 1, 2, 4, 0}) + Day(from) +
                     Day(to) + B({0})));
    vs = (vs + 1) & 7;
    Answer(data, 230);
  }
  // Two channels of a 30-minute profile: energy (Wh) and power (W, scaler -1).
  void TwoChannels() {
    p->lpPeriod[0] = 1800;
    p->lpChannels[0] = 2;
    p->lpChannel[0][0] = {{1, 0, 1, 29, 0, 255}, 0, 30};
    p->lpChannel[0][1] = {{1, 0, 1, 4, 0, 255}, -1, 27};
  }
  std::vector<std::string> Of(int a, int b, int c, int d5, int e) const {
    return With("NEWOBJ=" + std::to_string(Mid(a, b, c, d5, e)) + " ");
  }

  tk::TempDir dir;
};

std::string Stamp(int h, int mi, int status = 0) { return Struct({DateTime(2024, 3, 1, h, mi, 0), U8(status)}); }
std::string Interval(const std::string& stamp0, uint32_t wh, int dw, const std::string& stamp1 = Null()) {
  return Struct({stamp0, stamp1, Null(), Null(), U32(wh), U16(dw)});
}
std::string ListOf(const std::vector<std::string>& items) {
  std::string s = B({1, 0x81, static_cast<int>(items.size())});
  for (const std::string& i : items) s += i;
  return s;
}

// ---- clock

TEST_F(Sl7000, ClockSetEchoesTheMetersDeviationAndTakesItsResult) {
  Set(B({0x07, 0xE8, 3, 1, 0xFF, 10, 30, 0, 0, 0x00, 0xB4, 0x00}), 0);
  Set(B({0x07, 0xE8, 3, 1, 0xFF, 10, 30, 0, 0, 0x00, 0x00, 0x00}), 3);
  Start();
  p->meterClock[9] = 0x00;
  p->meterClock[10] = 0xB4;  // 180 minutes, as the clock object told
  EXPECT_EQ(d.SetTime_SL7000(dev, kAt), 1);
  memset(p->meterClock, 0, sizeof p->meterClock);  // none read
  EXPECT_EQ(d.SetTime_SL7000(dev, kAt), -18);
  Collect();
  EXPECT_NE(Error().find("COS_DATA_READ_WRITE_DENIED"), std::string::npos) << Error();
}

TEST_F(Sl7000, ClockSetInSummerTimeAndTheWeekdayOfNikTypes) {
  tk::TzPin zone("CET-1CEST,M3.5.0/2,M10.5.0/3");
  const uint32_t july = 1719826200;  // 2024-07-01 11:30:00 CEST, a Monday
  const time_t now = time(nullptr);
  struct tm tm = {};
  localtime_r(&now, &tm);
  const int status = tm.tm_isdst > 0 ? 0x80 : 0;  // by this computer's time now
  Set(B({0x07, 0xE8, 7, 1, 0xFF, 11, 30, 0, 0, 0, 0, status}), 0);
  type = 51;  // each frame of a NIK meter starts its numbering afresh
  vs = vr = 0;
  Set(B({0x07, 0xE8, 7, 1, 1, 11, 30, 0, 0, 0, 0, status}), 0);
  type = 3;
  Start();
  p->type = 3;
  EXPECT_EQ(d.SetTime_SL7000(dev, july), 1) << Error();
  p->type = 51;
  EXPECT_EQ(d.SetTime_SL7000(dev, july), 1) << Error();
  Collect();
}

// ---- billing sets

TEST_F(Sl7000, BillingSetsAskForTheLastNSets) {
  struct {
    int hist;
    int available;
    int monthsBack;  // the oldest job's month, when HIST < 0
    int f;
  } cases[] = {{2, 5, 0, 102}, {-1, 7, 5, 105}, {-1, 3, 5, 103}, {0, 5, 0, 101}, {-1, 0, 5, 101}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.f);
    vs = vr = 0;
    s = Script();
    Get(Ln(0, 0, 0, 1, 1), 3, 0, Struct({Ln(0, 0, 0, 1, 1), U8(c.available), ScalerUnit(0, 0)}))
        .Get(Ln(0, 1, 98, 1, 0, c.f), 7, 2, Array({}));
    Start();
    p->HIST = c.hist;
    ASSERT_EQ(d.AddVarInfo(1, Mid(0, 1, 98, 1, 0), 0, 'A', 77), 1);
    kernel.Object(77, "PERIOD=2");
    const uint32_t job = tst::SessionKernel::ReduceSecond(NowSec(), 2, -c.monthsBack);
    if (c.monthsBack) d.QueAdd(dev, Mid(0, 1, 98, 1, 0), job);
    d.QueAdd(dev, Mid(0, 1, 98, 1, 0), NowSec());
    EXPECT_EQ(d.ReadHist_SL7000(dev, NowSec()), 1) << Error();
    Collect();
    EXPECT_EQ(p->billingPeriod, 2);
    EXPECT_EQ(d.QueFindMID(dev, Mid(0, 1, 98, 1, 0), true), -1);  // every job of the sets done
    EXPECT_TRUE(With("BillingData").empty());
    EXPECT_EQ(Logged("Historical set: reduse from 5 to"), c.available < 5 && c.monthsBack == 5);
    d.ClosePort();
  }
}

TEST_F(Sl7000, BillingSetsOfAnUnknownObjectAreDailyAndAnnounced) {
  Get(Ln(0, 0, 0, 1, 1), 3, 0, Struct({Ln(0, 0, 0, 1, 1), U8(9), ScalerUnit(0, 0)}))
      .Get(Ln(0, 1, 98, 1, 0, 101), 7, 2, Array({}));
  Start();
  EXPECT_EQ(d.ReadHist_SL7000(dev, NowSec() - 3600), 1) << Error();
  Collect();
  EXPECT_EQ(p->billingPeriod, 1);
  EXPECT_EQ(With("NEWOBJ=" + std::to_string(Mid(0, 1, 98, 1, 0)) +
                 " DEV=SL7_12345678 DEVID=1 NAME=\"Billing Data//ЧТЕНИЕ BillingData\" PERIOD=1 TYPE=2")
                .size(),
            1u);
}

TEST_F(Sl7000, BillingSetsEndWhenTheSetCountCannotBeRead) {
  Refuse(Ln(0, 0, 0, 1, 1), 3, 0);
  Start();
  EXPECT_EQ(d.ReadHist_SL7000(dev, NowSec()), -18);
  Collect();
}

// ---- load profile

TEST_F(Sl7000, AProfileDayOf48IntervalsPublishesMarkersAndValues) {
  std::vector<std::string> entries;
  for (int k = 0; k < 48; ++k) entries.push_back(Interval(Stamp(k / 2, k % 2 * 30), 100 + k, 2000));
  const uint32_t day = 1709240400;  // 2024-03-01 00:00 at UTC+3
  Profile(0, day, day + 86400, ListOf(entries));
  Start();
  TwoChannels();
  d.QueAdd(dev, Mid(0, 0, 99, 1, 0), day);
  d.QueAdd(dev, Mid(1, 0, 1, 29, 0), day + 3600);
  EXPECT_EQ(d.ReadLP_SL7000(dev, day + 7200, 0), 1) << Error();
  Collect();
  const auto markers = Of(0, 0, 99, 1, 0);
  ASSERT_EQ(markers.size(), 48u);
  EXPECT_NE(markers[0].find("NAME=\"Графики нагрузки//ЧТЕНИЕ ГН\" PERIOD=1800 "), std::string::npos) << markers[0];
  EXPECT_NE(markers[0].find(" ARC=1 TM=1709240400"), std::string::npos) << markers[0];
  const auto energy = Of(1, 0, 1, 29, 0);
  const auto power = Of(1, 0, 1, 4, 0);
  ASSERT_EQ(energy.size(), 48u);
  ASSERT_EQ(power.size(), 48u);
  EXPECT_NE(energy[47].find("UNIT=\"Wh\" ARC=147 TM=1709325000"), std::string::npos) << energy[47];
  EXPECT_NE(energy[0].find("NAME=\"Графики нагрузки//1-0:1.29.0"), std::string::npos) << energy[0];
  EXPECT_NE(power[1].find("UNIT=\"W\" ARC=200 TM=1709242200"), std::string::npos) << power[1];
  EXPECT_EQ(d.QueFindMID(dev, Mid(0, 0, 99, 1, 0), true), -1);
  EXPECT_EQ(d.QueFindMID(dev, Mid(1, 0, 1, 29, 0), true), -1);
}

TEST_F(Sl7000, EntriesOfOneIntervalAreSummedOrAveragedByUnit) {
  const uint32_t day = 1709240400;
  Profile(0, day, day + 2 * 86400,
          ListOf({Interval(Stamp(10, 0, 0x40), 5, 1000), Interval(Stamp(10, 10), 7, 3000, Stamp(10, 12, 0x40)),
                  Null(), Interval(Null(), 1, 10), Interval(Stamp(11, 0), 2, 20)}));
  Start();
  TwoChannels();
  p->FLAGS |= 4;  // two days a request
  EXPECT_EQ(d.ReadLP_SL7000(dev, day, 0), 1) << Error();
  Collect();
  const auto energy = Of(1, 0, 1, 29, 0);
  const auto power = Of(1, 0, 1, 4, 0);
  ASSERT_EQ(energy.size(), 3u);
  // 10:00 and 10:10 share the interval; the entry without a time follows
  // 10:10 by the period (10:40); 11:00 stands alone.
  EXPECT_NE(energy[0].find(" ARC=12 TM=1709276400"), std::string::npos) << energy[0];
  EXPECT_NE(power[0].find(" ARC=200 TM=1709276400"), std::string::npos) << power[0];
  EXPECT_EQ(Of(0, 0, 99, 1, 0).size(), 4u);
  const auto at1030 = With(" TM=1709278200");
  EXPECT_EQ(at1030.size(), 3u);  // the marker and both channels of 10:30
  // Status 0x40: the power returned at stamp 0's time, failed at stamp 1's.
  const auto supply = With("NEWOBJ=503 ");
  ASSERT_EQ(supply.size(), 2u);
  EXPECT_NE(supply[0].find(" CUR=1 TM=1709276400"), std::string::npos) << supply[0];
  EXPECT_NE(supply[1].find(" CUR=0 TM=1709277120"), std::string::npos) << supply[1];
  EXPECT_TRUE(Logged("[T1] 01/03/2024 10:12:00   0x40"));
}

// With FLAGS 4 a request asks two days: an answer read whole serves the
// second day's jobs too when that day was over on the meter's clock as the
// request went out, so the next pair does not ask it again. A second day
// still running then (today) keeps its jobs, said in the log.
TEST_F(Sl7000, APairReadWholeServesTheSecondDaysJobsWhenItWasOver) {
  for (bool over : {true, false}) {
    SCOPED_TRACE(over);
    vs = vr = 0;
    s = Script();
    // Over: two days long past; not over: yesterday and today.
    const uint32_t day = over ? 1709240400 : steps::Reduce(static_cast<uint32_t>(ts::Now()), 1, -1);
    const uint32_t second = steps::Reduce(day + 3600, 1, 1), third = steps::Reduce(second + 3600, 1, 1);
    Profile(0, day, third, ListOf({Interval(Stamp(10, 0), 5, 1000)}));
    Start();
    TwoChannels();
    p->FLAGS |= 4;
    p->kernelJobs = 1;
    p->jobs.Destroy();  // none of the case before
    d.QueAdd(dev, Mid(0, 0, 99, 1, 0), day + 3600);
    d.QueAdd(dev, Mid(1, 0, 1, 29, 0), second + 3600);
    d.QueAdd(dev, Mid(1, 0, 1, 4, 0), second + 7200);
    d.QueAdd(dev, Mid(1, 0, 1, 4, 0), third + 3600);  // after the pair: stays
    EXPECT_EQ(d.ReadLP_SL7000(dev, day + 600, 0), 1) << Error();
    Collect();
    EXPECT_EQ(d.QueFindMID(dev, Mid(0, 0, 99, 1, 0), true), -1);
    EXPECT_EQ(d.QueFindMID(dev, Mid(1, 0, 1, 29, 0), true) == -1, over);
    EXPECT_EQ(d.QueFindTm(dev, Mid(1, 0, 1, 4, 0), true), over ? third + 3600 : second + 7200);
    EXPECT_EQ(Logged("день не закончился на часах счётчика при запросе, его задания остаются"), !over);
    d.ClosePort();
  }
}

// A day's range answered by a meter that leaves out the range's last limit
// and by one that includes it (the entry stamped at the next midnight,
// which starts the next day): each publishes the day's 48 intervals once,
// nothing of the next day, whose own read files it.
TEST_F(Sl7000, ADaysRangeFilesOnlyItsOwnIntervalsWhateverItsLastLimit) {
  const uint32_t day = 1709240400;  // 2024-03-01 00:00 at UTC+3
  for (const bool last : {false, true}) {
    SCOPED_TRACE(last ? "the last limit included" : "the last limit left out");
    vs = vr = 0;
    s = Script();
    msgs.clear();
    std::vector<std::string> entries;
    for (int k = 0; k < 48; ++k) entries.push_back(Interval(Stamp(k / 2, k % 2 * 30), 100 + k, 2000));
    if (last) entries.push_back(Interval(Struct({DateTime(2024, 3, 2, 0, 0, 0), U8(0x40)}), 900, 9000));
    Profile(0, day, day + 86400, ListOf(entries));
    Start();
    TwoChannels();
    EXPECT_EQ(d.ReadLP_SL7000(dev, day, 0), 1) << Error();
    Collect();
    EXPECT_EQ(Of(0, 0, 99, 1, 0).size(), 48u);
    EXPECT_EQ(Of(1, 0, 1, 29, 0).size(), 48u);
    EXPECT_EQ(Of(1, 0, 1, 4, 0).size(), 48u);
    EXPECT_TRUE(With(" TM=" + std::to_string(day + 86400)).empty());
    d.ClosePort();
  }
}

// A day still running on the meter's clock (10:40): the jobs of its
// intervals that were over as the request went out (up to 10:00-10:30)
// are done; those of the interval still running (10:30) and of one to come
// stay due, their values not written yet.
TEST_F(Sl7000, TodaysJobsOfIntervalsNotOverStayDue) {
  const uint32_t day = 1709240400, now = day + 10 * 3600 + 40 * 60;
  std::vector<std::string> entries;
  for (int k = 0; k < 21; ++k) entries.push_back(Interval(Stamp(k / 2, k % 2 * 30), 100 + k, 2000));
  Profile(0, day, day + 86400, ListOf(entries));
  FastClock fast(1, now);
  ts::SetClock(&fast);
  Start();
  TwoChannels();
  p->kernelJobs = 1;
  const uint32_t energy = Mid(1, 0, 1, 29, 0);
  for (uint32_t t : {day + 10 * 3600, day + 10 * 3600 + 1800, day + 11 * 3600}) d.QueAdd(dev, energy, t);
  const int r = d.ReadLP_SL7000(dev, day, 0);
  ts::SetClock(nullptr);
  EXPECT_EQ(r, 1) << Error();
  Collect();
  EXPECT_EQ(Of(1, 0, 1, 29, 0).size(), 21u);
  std::vector<uint32_t> due;
  for (const QueEntry& e : p->jobs.Snapshot(true)) due.push_back(e.time);
  EXPECT_EQ(due, (std::vector<uint32_t>{day + 10 * 3600 + 1800, day + 11 * 3600}));
}

TEST_F(Sl7000, AFirstEntryWithoutATimeIsSkipped) {
  const uint32_t day = 1709240400;
  Profile(0, day, day + 86400, ListOf({Interval(Null(), 1, 10), Interval(Stamp(10, 0), 2, 20)}));
  Start();
  TwoChannels();
  EXPECT_EQ(d.ReadLP_SL7000(dev, day, 0), 1) << Error();
  Collect();
  const auto energy = Of(1, 0, 1, 29, 0);
  ASSERT_EQ(energy.size(), 1u);
  EXPECT_NE(energy[0].find(" ARC=2 TM=1709276400"), std::string::npos) << energy[0];
}

TEST_F(Sl7000, StampsFollowTheMetersZoneWhenItsRulesDiffer) {
  tk::TzPin zone("CET-1CEST,M3.5.0/2,M10.5.0/3");
  const uint32_t day = 1711922400;  // 2024-04-01 00:00 CEST
  for (int differs : {0, 1}) {
    SCOPED_TRACE(differs);
    vs = vr = 0;
    s = Script();
    Profile(0, day, day + 86400, ListOf({Struct({Struct({DateTime(2024, 4, 1, 10, 0, 0), U8(0)}), Null(), Null(),
                                                 Null(), U32(5), U16(10)})}));
    Start();
    TwoChannels();
    GetSystemZone(&p->meterZone, 2024);
    p->meterZone.DaylightDate.wMonth = 4;  // the meter goes to summer time at the end of April
    p->zoneDiffers = differs;
    EXPECT_EQ(d.ReadLP_SL7000(dev, day, 0), 1) << Error();
    Collect();
    const auto energy = Of(1, 0, 1, 29, 0);
    ASSERT_EQ(energy.size(), 1u);
    // 10:00 is 08:00 UTC by this computer's rules, 09:00 UTC by the meter's.
    EXPECT_EQ(TM(energy[0]), differs ? 1711962000 : 1711958400) << energy[0];
    d.ClosePort();
  }
}

TEST_F(Sl7000, ARefusedRangeIsNoFailureAndClearsTheDaysJobs) {
  const uint32_t day = 1709240400;
  s.Expect(Out(type, I(vs, vr),
               B({0xE6, 0xE6, 0, 0xC0, 1, 0x81, 0, 7, 0, 0, 99, 2, 0, 255, 2, 1, 1, 2, 4, 0}) + Day(day) +
                   Day(day + 86400) + B({0})));
  vs = 1;
  s.Send(In(type, I(vr, vs), kLLC + B({0xC4, 1, 0x81, 1, 14})));
  Start();
  p->lpPeriod[1] = 3600;
  p->lpChannels[1] = 1;
  p->lpChannel[1][0] = {{1, 0, 2, 29, 0, 255}, 0, 30};
  d.QueAdd(dev, Mid(0, 0, 99, 2, 0), day + 3600);
  d.QueAdd(dev, Mid(1, 0, 2, 29, 0), day + 7200);
  d.QueAdd(dev, Mid(1, 0, 2, 29, 0), day + 86400 + 3600);  // the next day stays
  EXPECT_EQ(d.ReadLP_SL7000(dev, day + 600, 1), 1);
  Collect();
  EXPECT_TRUE(Logged("COS_DATA_BLOCK_UNAVAILABLE"));
  EXPECT_EQ(d.QueFindMID(dev, Mid(0, 0, 99, 2, 0), true), -1);
  EXPECT_EQ(d.QueFindTm(dev, Mid(1, 0, 2, 29, 0), true), day + 86400 + 3600);
}

TEST_F(Sl7000, ASilentMeterIsAskedForTheRangeOnceMore) {
  const uint32_t day = 1709240400;
  for (bool answers : {true, false}) {
    SCOPED_TRACE(answers);
    vs = vr = 0;
    s = Script();
    const std::string request = B({0xE6, 0xE6, 0, 0xC0, 1, 0x81, 0, 7, 0, 0, 99, 1, 0, 255, 2, 1, 1, 2, 4, 0}) +
                                Day(day) + Day(day + 86400) + B({0});
    // Silence: two polls, then the same request with the send number back.
    s.Expect(Out(type, I(0, 0), request)).Expect(Out(type, 0x11)).Expect(Out(type, 0x11));
    s.Expect(Out(type, I(0, 0), request));
    vs = 1;
    if (answers)
      Answer(ListOf({Interval(Stamp(10, 0), 5, 1000)}));
    else
      s.Expect(Out(type, 0x11)).Expect(Out(type, 0x11));
    Start("SERNUMB=SL7_12345678 RESP=5000");
    TwoChannels();
    EXPECT_EQ(d.ReadLP_SL7000(dev, day, 0), answers ? 1 : -8);
    Collect();
    EXPECT_TRUE(Logged("error -8\n"));
    EXPECT_EQ(Of(1, 0, 1, 29, 0).size(), answers ? 1u : 0u);
    if (!answers) {
      EXPECT_EQ(Error(), "[-8] Error while rcv answer");
    }
    d.ClosePort();
  }
}

TEST_F(Sl7000, AMalformedProfilePublishesNothing) {
  const uint32_t day = 1709240400;
  struct {
    std::string data;
  } cases[] = {
      {ListOf({Interval(Stamp(10, 0), 5, 1000), Struct({Stamp(10, 30), Null(), Null(), Null(), U32(1)})})},
      {ListOf({Interval(Stamp(10, 0), 5, 1000), Interval(U8(1), 5, 1000)})},
      {U32(1)},
  };
  for (const auto& c : cases) {
    vs = vr = 0;
    s = Script();
    Profile(0, day, day + 86400, c.data);
    Start();
    TwoChannels();
    d.QueAdd(dev, Mid(0, 0, 99, 1, 0), day);
    EXPECT_EQ(d.ReadLP_SL7000(dev, day, 0), -10);
    Collect();
    EXPECT_EQ(Error(), "[-10] must be ARRAY[*].STRUCTURE[4+nchan]");
    EXPECT_TRUE(With("NEWOBJ").empty());
    EXPECT_EQ(d.QueFindMID(dev, Mid(0, 0, 99, 1, 0), true), -1);
    d.ClosePort();
  }
}

TEST_F(Sl7000, AProfileWithoutChannelsIsNotAsked) {
  Start();
  d.QueAdd(dev, Mid(0, 0, 99, 2, 0), 1709240400);
  EXPECT_EQ(d.ReadLP_SL7000(dev, 1709240400, 1), 1);
  Collect();
  EXPECT_EQ(Error(), "[1] Графики нагрузки (группа 2) отсутствуют в счетчике");
  EXPECT_EQ(d.QueFindMID(dev, Mid(0, 0, 99, 2, 0), true), -1);
}

TEST_F(Sl7000, AProfileAnswerBeyond1440IntervalsKeepsTheFirst) {
  // 1,450 intervals of 60 s: the first entry stamped, each later one the
  // period after the one before it.
  constexpr int kEntries = 1450;
  std::string data = B({1, 0x82, kEntries >> 8, kEntries & 0xFF});
  data += Struct({Stamp(0, 0), Null(), Null(), Null(), U8(1)});
  for (int k = 1; k < kEntries; ++k) data += Struct({Null(), Null(), Null(), Null(), U8(1)});
  // Two days a request, so that every entry lies in the range.
  const uint32_t day = 1709240400;
  Profile(0, day, day + 2 * 86400, data);
  Start("SERNUMB=SL7_12345678 RESP=2000");
  p->FLAGS |= 4;
  p->lpPeriod[0] = 60;
  p->lpChannels[0] = 1;
  p->lpChannel[0][0] = {{1, 0, 1, 29, 0, 255}, 0, 30};
  // The kernel's side takes the lines while they come.
  std::vector<std::pair<uint32_t, std::string>> taken;
  std::atomic<bool> done{false};
  std::thread kernelSide([&] {
    while (!done) {
      for (auto& m : tst::Drain(d)) taken.push_back(m);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  const int r = d.ReadLP_SL7000(dev, day, 0);
  done = true;
  kernelSide.join();
  EXPECT_EQ(r, 1) << Error();
  Collect();
  taken.insert(taken.end(), msgs.begin(), msgs.end());
  msgs = taken;
  EXPECT_EQ(Of(1, 0, 1, 29, 0).size(), 1440u);
  EXPECT_EQ(Of(0, 0, 99, 1, 0).size(), 1440u);
  EXPECT_TRUE(Logged("10 записей сверх 1440 интервалов отброшено"));
}

// ---- groups and logbook

TEST_F(Sl7000, GroupReadsStopAtTheFirstFailureButAnnounceEveryObject) {
  Get(Ln(1, 1, 98, 128, 1), 7, 2, Array({Null()}));
  Refuse(Ln(1, 1, 98, 128, 2), 7, 2);
  Start();
  ASSERT_EQ(d.AddVarInfo(1, Mid(0, 0, 98, 133, 5), 0, 'A', 9), 1);
  EXPECT_EQ(d.QueryGrpSL7000(dev), -18);
  Collect();
  EXPECT_EQ(With("ЧТЕНИЕ ПО СПИСКУ").size(), 8u);
  EXPECT_EQ(Count("NEWOBJ=" + std::to_string(Mid(1, 1, 98, 128, 1)) +
                  " DEV=SL7_12345678 DEVID=1 NAME=\"Мгновенные данные//ЧТЕНИЕ ПО СПИСКУ Мгновенные данные (phase angle)\""),
            1u);
  EXPECT_EQ(Count("NEWOBJ=" + std::to_string(Mid(255, 255, 98, 133, 1)) +
                  " DEV=SL7_12345678 DEVID=1 NAME=\"Тарифные регистры энергии//ЧТЕНИЕ ПО СПИСКУ Тарифные регистры энергии\""),
            1u);
}

TEST_F(Sl7000, LogBookOfAnSl7000IsAnnouncedAndRead) {
  Get(Ln(0, 0, 99, 98, 0), 7, 2, Array({}))
      .Get(Ln(1, 0, 99, 10, 1), 7, 2, Array({}))
      .Get(Ln(1, 0, 99, 10, 2), 7, 2, Array({}))
      .Get(Ln(1, 0, 99, 10, 3), 7, 2, Array({}));
  Start();
  snprintf(p->PATH, sizeof p->PATH, "%s/", dir.path().c_str());
  EXPECT_EQ(d.ReadLogBook_SL7000(dev), 1) << Error();
  Collect();
  EXPECT_EQ(Count("NEWOBJ=" + std::to_string(Mid(0, 0, 99, 98, 0)) +
                  " DEV=SL7_12345678 DEVID=1 NAME=\"Billing Data//ЧТЕНИЕ LogBook\" PERIOD=0"),
            1u);
  EXPECT_TRUE(Logged("====== Query LogBook"));
}

// Other meters read the NIK event objects in place of the logbook.
class NikEvents : public PelvarDriver {
 public:
  int ReadNIK(_devdef*, const unsigned char* o, int cls, int attr) override {
    char text[64];
    snprintf(text, sizeof text, "%d.%d.%d.%d.%d.%d %d %d", o[0], o[1], o[2], o[3], o[4], o[5], cls, attr);
    calls.push_back(text);
    return calls.size() == failAt ? -17 : 1;
  }
  std::vector<std::string> calls;
  size_t failAt = 0;
};

TEST(Sl7000LogBook, OtherMetersReadTheNikEventObjectsWhileEachSucceeds) {
  tst::SessionKernel kernel;
  for (size_t failAt : {0, 3}) {
    NikEvents d;
    d.failAt = failAt;
    _devdef* dev = d.AddDevInfo(1, const_cast<char*>("SERNUMB=N1"));
    ASSERT_EQ(d.AddDevInfoEx(dev), 1);
    PelvarDriver::Plc(dev)->type = 38;
    EXPECT_EQ(d.ReadLogBook_SL7000(dev), failAt ? -17 : 1);
    const std::vector<std::string> all = {"0.0.140.0.13.0 3 2", "0.0.140.0.1.0 3 2", "0.0.140.0.1.1 3 2",
                                          "0.0.96.70.5.0 3 2",  "0.0.96.70.5.1 3 2", "0.0.140.0.16.0 3 2",
                                          "0.0.140.0.7.0 3 2"};
    EXPECT_EQ(d.calls, failAt ? std::vector<std::string>(all.begin(), all.begin() + 3) : all);
  }
}

// ---- a meter never read: the walk over the days, as the meter sees it

// The stored values of a meter whose read pointer was never set: its
// profile layout, limits, logbook and billing sets, then each day of its
// one profile from 63 days back to today.
TEST_F(Sl7000, AFreshMeterIsAskedForTheProfileDaysOf63Days) {
  tk::MeterClock wall{[this] { return line.Quiet(); }, kAt};
  tk::UseClock useWall{&wall};
  Get(Ln(0, 0, 99, 128, 1), 7, 2,
      B({1, 1, 2, 4}) + Ln(1, 0, 1, 29, 0) + ScalerUnit(0, 30) + DateTime(2024, 1, 1, 0, 0, 0) +
          DateTime(2024, 2, 1, 0, 0, 0));
  Refuse(Ln(0, 0, 99, 129, 1), 7, 2);  // no second profile
  Get(Ln(0, 0, 136, 0, 1), 1, 2, Struct({U16(15), U8(0), U8(0)}));
  Refuse(Ln(0, 0, 136, 1, 1), 1, 2);
  for (const std::string& limits : {Ln(1, 1, 98, 134, 3), Ln(1, 1, 98, 135, 1), Ln(1, 1, 98, 135, 2), Ln(0, 0, 98, 135, 4)})
    Refuse(limits, 7, 2);
  Get(Ln(0, 0, 99, 98, 0), 7, 2, Array({}));
  for (int k = 1; k <= 3; ++k) Get(Ln(1, 0, 99, 10, k), 7, 2, Array({}));  // the voltage quality
  Get(Ln(0, 0, 0, 1, 1), 3, 0, Struct({Ln(0, 0, 0, 1, 1), U8(0), ScalerUnit(0, 0)}))
      .Get(Ln(0, 1, 98, 1, 0, 101), 7, 2, Array({}));
  const uint32_t today = 1709240400;  // 2024-03-01 00:00 at UTC+3
  for (int k = 63; k >= 0; --k) {
    const uint32_t day = today - static_cast<uint32_t>(k) * 86400;
    Profile(0, day, day + 86400, Array({}));
  }
  Start();
  ASSERT_EQ(dev->readPtr, 0u);
  pm::Messages messages;
  EXPECT_EQ(pm::StoredStep(d, dev, &messages), 1) << Error();
  Collect();
}

// A profile day is asked again after a failure, but not after an answer
// that did not end: a meter whose answer goes on in blocks without end
// gets one request, and the read ends within one answer's deadline (it got
// two).
TEST(Sl7000Bound, AProfileAnswerWithoutEndIsNotAskedAgain) {
  pelvartest::SlowLine d;
  _devdef* dev = d.OneDevice("SERNUMB=S1 REVERS=0 RESP=1000");
  PelvarPlc* p = PelvarDriver::Plc(dev);
  p->type = 3;
  p->lpChannels[0] = 1;
  const unsigned char energy[6] = {1, 0, 1, 8, 0, 255};
  memcpy(p->lpChannel[0][0].ln, energy, sizeof energy);
  tk::MeterClock clock{[&d] { return d.Quiet(); }, [&d] { return d.Taken(); }, pelvartest::kUsPerByte9600};
  ts::ScopedClock useClock{&clock};
  const std::string get("\xE6\xE6\x00\xC0\x01", 5);
  int requests = 0, ns = 0;
  uint32_t block = 0;
  d.answer = [&](const std::string& written) {
    d.Messages();
    requests += written.find(get) != std::string::npos;
    ++block;
    const std::string apdu = B({0xC4, 0x02, 0x81, 0x00}) +
                             B({int(block >> 24), int(block >> 16) & 0xFF, int(block >> 8) & 0xFF, int(block & 0xFF)}) +
                             B({0x00, 0x82, 0x00, 200}) + std::string(200, 'p');
    d.Queue(In(3, static_cast<uint8_t>(((p->VS & 7) << 5) | ((ns++ & 7) << 1) | 0x10), kLLC + apdu));
    return std::string();
  };
  const uint64_t t0 = clock.MonotonicMs();
  EXPECT_LT(d.ReadLP_SL7000(dev, NowSec() - 86400, 0), 0);
  const uint64_t took = clock.MonotonicMs() - t0;
  EXPECT_EQ(requests, 1);
  EXPECT_EQ(d.Count("NEWOBJ="), 0);
  // The answer time-out doubled for a profile, two turnarounds per block
  // and a day of profile in the smallest blocks with their framing.
  const uint64_t walk = Receiving::AnswerLimit(d, 2 * 2000 + 1697 * 2 * 100, (192u << 10) + 1697 * (15 + 10 + 3 + 2 * 16));
  EXPECT_LE(took, walk);
  EXPECT_EQ(d.Unended().size(), 1u);
}

// The two tries of a profile day share one bound. A meter whose answer
// walks its blocks up to just before the answer's deadline and then repeats
// a block number is asked again, but that try gets only what is left: the
// day holds the line no longer than docs/drivers.md's bound for it (12.6 min at
// 9600 Bd, 3.2 h at 300 Bd), where it took two whole walks before.
TEST(Sl7000Bound, TheSecondTryAfterAWalkEndedBadlySharesTheBound) {
  struct Case {
    int baud;
    uint64_t usPerByte;
    uint64_t readmeMs;
  };
  for (const Case& c : {Case{9600, pelvartest::kUsPerByte9600, 126 * 6000},
                        Case{300, pelvartest::kUsPerByte300, 32 * 360000}}) {
    SCOPED_TRACE(c.baud);
    pelvartest::SlowLine d;
    d.readMax = 8;
    _devdef* dev = d.OneDevice("SERNUMB=S1 REVERS=0");  // RESP 7000, doubled for a profile
    d.meterBaud = c.baud;
    PelvarPlc* p = PelvarDriver::Plc(dev);
    p->type = 3;
    p->lpChannels[0] = 1;
    const unsigned char energy[6] = {1, 0, 1, 8, 0, 255};
    memcpy(p->lpChannel[0][0].ln, energy, sizeof energy);
    // The walk's deadline: the doubled time-out twice, two turnarounds per
    // block and a day of profile in the smallest blocks with their framing;
    // about 900 blocks of 200 bytes fill it.
    const uint64_t walk = Receiving::AnswerLimit(d, 2 * 14000 + 1697 * 2 * 100, (192u << 10) + 1697 * (15 + 10 + 3 + 2 * 16));
    const std::string get("\xE6\xE6\x00\xC0\x01", 5), next("\xE6\xE6\x00\xC0\x02", 5);
    const auto frame = [&](uint32_t block, int ns) {
      const std::string apdu = B({0xC4, 0x02, 0x81, 0x00}) +
                               B({int(block >> 24), int(block >> 16) & 0xFF, int(block >> 8) & 0xFF, int(block & 0xFF)}) +
                               B({0x00, 0x82, 0x00, 200}) + std::string(200, 'p');
      return In(3, static_cast<uint8_t>(((p->VS & 7) << 5) | ((ns & 7) << 1) | 0x10), kLLC + apdu);
    };
    const uint64_t blockMs = frame(1, 0).size() * c.usPerByte / 1000;
    const uint32_t turnMs = static_cast<uint32_t>(walk / 900 - blockMs);
    uint32_t block = 0;
    int requests = 0, ns = 0;
    uint64_t asked = 0;
    d.answer = [&](const std::string& written) {
      d.Messages();
      const uint64_t now = ts::GetClock().MonotonicMs();
      if (written.find(get) != std::string::npos) {
        ++requests;
        asked = now;
        block = 0;
      } else if (written.find(next) == std::string::npos) {
        return std::string();
      }
      // Ten blocks before the deadline a block number comes again.
      if (block == 0 || now - asked + 10 * (turnMs + blockMs) <= walk) ++block;
      d.Queue(frame(block, ns++), turnMs);
      return std::string();
    };
    tk::MeterClock clock{[&d] { return d.Quiet(); }, [&d] { return d.Taken(); }, c.usPerByte};
    ts::ScopedClock useClock{&clock};
    const uint64_t t0 = clock.MonotonicMs();
    EXPECT_EQ(d.ReadLP_SL7000(dev, NowSec() - 86400, 0), -10);
    const uint64_t took = clock.MonotonicMs() - t0;
    EXPECT_LE(took, c.readmeMs);
    EXPECT_EQ(requests, 2);
    EXPECT_EQ(d.Unended().size(), 1u);
    EXPECT_EQ(d.Count("NEWOBJ="), 0);
  }
}

}  // namespace
