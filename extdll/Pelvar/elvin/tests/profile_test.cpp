// ELVIN load profiles, multimeter values and the multimeter's parameter
// profile against a scripted meter on a pseudo-terminal.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ElvinScript.h"
#include "MemInd.h"
#include "MeterClock.h"
#include "link/Link.h"
#include "tests/SlowLine.h"
#include "PinnedWall.h"
#include "progmode/tests/PollSession.h"
#include "times.h"

namespace {

using namespace elv;
using pm::Value;

constexpr int kYday = 74;  // 14 March 2024, the rig's day

// A clock on which the multimeter's pauses of 500 ms take no time (the
// link's own waits stay real).
class NoPause : public tst::PinnedWall {
 public:
  using PinnedWall::PinnedWall;
  void SleepMs(uint32_t ms) override {
    if (ms == 500)
      ++pauses;
    else
      PinnedWall::SleepMs(ms);
  }
  int pauses = 0;
};

uint32_t Mid(uint32_t reg, uint32_t index, int kind) { return Key2MemInd(reg << 16 | index, kind); }

class ElvinProfile : public pm::ProgTest {
 protected:
  void SetUp() override {
    Device("SERNUMB=ELV123456", 1);
    Copy(p->model, sizeof p->model, "MP14");
  }
  std::vector<Value> Of(uint32_t mid) {
    std::vector<Value> out;
    for (const Value& v : values)
      if (v.mid == mid) out.push_back(v);
    return out;
  }
  void Take() {
    const auto m = Messages();
    log = Log(m);
    values = Values(OfType(m, MSG_KERNEL));
  }
  std::string log;
  std::vector<Value> values;
};

// ---- the older load profile

// Four words of a half-hour slot.
std::string Slot(uint16_t w0, uint16_t w1, uint16_t w2, uint16_t w3) { return Le16(w0) + Le16(w1) + Le16(w2) + Le16(w3); }

// Today's older profile, filed up to the half hour still being filled: the
// job of a half hour that ended is done; one the meter has not written yet
// stays due, as does another day's.
TEST_F(ElvinProfile, OlderFormTodayUpToTheOpenHalfHour) {
  std::string data = Stamp(2024, kYday, 8, 10, 0);
  data += Slot(5, 0x8000 | 6, 7, 0x8000 | 8);  // status 2, factor 1.6
  for (int i = 1; i < 18; ++i) data += Slot(0x8000 | 10, 20, 0x8000 | 30, 40);  // status 1, factor 0.4
  // The answer in two blocks.
  Play(SumReq("R2", "0080(0000)") + Ans("(" + data.substr(0, 100), false) + "expect <ACK>\n" +
       Ans(data.substr(100) + ")"));
  d.QueAdd(dev, Mid(0x80, 2, 1), MakeSec(2024, 3, 14, 7, 30, 0));  // a half hour that ended: done
  d.QueAdd(dev, Mid(0x80, 2, 1), MakeSec(2024, 3, 14, 12, 0, 0));  // one not written yet: stays due
  d.QueAdd(dev, Mid(0x80, 2, 1), MakeSec(2024, 3, 13, 12, 0, 0));  // another day
  ASSERT_EQ(d.ReadLP_Elvin(dev, kAt), 1) << LastError();
  const uint32_t today = MakeSec(2024, 3, 14, 0, 0, 0);
  Take();
  EXPECT_NE(log.find("time marker 24-03-14 08:10"), std::string::npos) << log;
  EXPECT_NE(log.find("148 bytes"), std::string::npos) << log;
  EXPECT_EQ(values.size(), 16u * 5);  // 00:00 to 07:30
  for (const Value& v : values) EXPECT_EQ(v.kind, "ARC");
  const auto status = Of(Mid(0x80, 0, 1));
  ASSERT_EQ(status.size(), 16u);
  EXPECT_EQ(status[0].value, 2);
  EXPECT_EQ(status[0].time, today);
  EXPECT_EQ(status[15].value, 1);
  EXPECT_EQ(status[15].time, today + 15 * 1800);
  const std::vector<double> first = {8, 9.6, 11.2, 12.8}, later = {4, 8, 12, 16};
  for (uint32_t j = 0; j < 4; ++j) {
    const auto v = Of(Mid(0x80, j + 1, 1));
    ASSERT_EQ(v.size(), 16u);
    EXPECT_NEAR(v[0].value, first[j], 1e-9);
    EXPECT_NEAR(v[15].value, later[j], 1e-9);
  }
  std::vector<uint32_t> left;
  for (const QueEntry& e : p->jobs.Snapshot(true)) left.push_back(e.time);
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<uint32_t>{MakeSec(2024, 3, 13, 12, 0, 0), MakeSec(2024, 3, 14, 12, 0, 0)}));
  Finish();
}

TEST_F(ElvinProfile, OlderFormOfAnEarlierDayStartsTheDayBeforeTheMarker) {
  const std::string data = Stamp(2024, kYday, 0, 5, 0) + Slot(1, 2, 3, 4) + Slot(1, 2, 3, 4) + Slot(1, 2, 3, 4);
  Play(SumReq("R2", "0080(0001)") + Ans("(" + data + ")"));
  ASSERT_EQ(d.ReadLP_Elvin(dev, kAt - 86400), 1) << LastError();
  Take();
  const auto status = Of(Mid(0x80, 0, 1));
  ASSERT_EQ(status.size(), 3u);
  EXPECT_EQ(status[0].time, MakeSec(2024, 3, 13, 0, 0, 0));
  EXPECT_EQ(status[2].time, MakeSec(2024, 3, 13, 1, 0, 0));
  EXPECT_NEAR(Of(Mid(0x80, 4, 1))[0].value, 0.4, 1e-9);
  Finish();
}

// A day's answer its step's bound cut while it came: the rest that comes
// later is thrown away before the next day's request, not taken for the
// start of its answer (more than a block's worth of bytes without STX).
TEST_F(ElvinProfile, TheRestOfADayCutByTheBoundIsThrownAwayBeforeTheNextDay) {
  const std::string data = Stamp(2024, kYday, 0, 5, 0) + Slot(1, 2, 3, 4) + Slot(1, 2, 3, 4) + Slot(1, 2, 3, 4);
  // The meter stops inside the first block for longer than the bound (its
  // pause runs on real time), then sends the block's rest.
  Play(SumReq("R2", "0080(0002)") + "send <STX> \"(" + std::string(60, '0') + "\"\npause 600\nsend \"" +
       std::string(300, '0') + ")\" <ETX> 0x30\n" + SumReq("R2", "0080(0001)") + Ans("(" + data + ")"));
  {
    LineBound bound(d, 150);
    EXPECT_LT(d.ReadLP_Elvin(dev, kAt - 2 * 86400), 0);
    EXPECT_TRUE(bound.Passed());
  }
  Messages();
  ASSERT_EQ(d.ReadLP_Elvin(dev, kAt - 86400), 1) << LastError();
  Take();
  EXPECT_EQ(Of(Mid(0x80, 0, 1)).size(), 3u);
  Finish();
}

// A day to come is asked as today.
TEST_F(ElvinProfile, OlderFormOfADayToCome) {
  Play(SumReq("R2", "0080(0000)") + Ans("(" + Stamp(2024, kYday, 8, 10, 0) + Slot(1, 2, 3, 4) + ")"));
  ASSERT_EQ(d.ReadLP_Elvin(dev, kAt + 86400), 1) << LastError();
  EXPECT_EQ(Values().size(), 5u);
  Finish();
}

TEST_F(ElvinProfile, OlderFormRefusesADayTooFarBack) {
  Play("silence 300\n");
  EXPECT_EQ(d.ReadLP_Elvin(dev, kAt - 71 * 86400), 0);
  EXPECT_EQ(LastError(), "[0] Too far time (" + std::to_string(kAt - 71 * 86400) + ")");
  Finish();
  EXPECT_EQ(meter->received(), "");
}

// Bad answers end the read with their codes and publish nothing.
TEST(ElvinProfileRefusals, OlderFormAnswers) {
  const std::string req = SumReq("R2", "0080(0000)");
  struct Case {
    const char* name;
    std::string script;
    int result;
    const char* error;
  };
  const std::string good = Stamp(2024, kYday, 8, 10, 0) + Slot(1, 2, 3, 4);
  const Case cases[] = {
      {"Nak", req + "send <NAK>\n", -15, "[-15] NAK recieved"},
      {"WrongCheck", req + "send <STX> \"(" + good + ")\" <ETX> 0x00\n", -7, "[-7] Bad BCC\n"},
      {"NoClosing", req + Ans("(" + good), -19, "[-19] ')' absent"},
      {"Empty", req + Ans("()"), -17, "[-17] empty answer (no info)"},
      {"Short", req + Ans("(0000)"), -17, "[-17] empty answer (no info)"},
      {"Corrupt", req + Ans("(" + good.substr(0, 20) + "G" + good.substr(21) + ")"), -10, "[-10] Не hex-цифры!"},
      {"Silent", req + "silence 800\n", -8, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pm::Rig r;
    r.Device("SERNUMB=ELV123456", 1);
    r.Play(c.script);
    EXPECT_EQ(r.d.ReadLP_Elvin(r.dev, pm::Rig::kAt), c.result);
    if (c.error) {
      EXPECT_EQ(r.LastError(), c.error);
    }
    EXPECT_TRUE(r.Values().empty());
    r.Finish();
  }
}

// ---- the newer load profile

TEST_F(ElvinProfile, NewerFormUpToTheMetersOpenSlot) {
  std::string data = Stamp(2024, kYday, 7, 0, 0) + Le16(5) + Le16(30);
  for (int r = 0; r < 5; ++r) data += Le16(0x1FFF) + Le16(0x2000 + static_cast<uint16_t>(r));
  const std::string req = SumReq("R2", "0200(0000" + Le16(DateWord(2024, kYday)) + "3200)");
  Play(req + Ans("(" + data + ")") + req + Ans("(" + data + ")"));
  ASSERT_EQ(d.ReadLP_ElvinNew(dev, kAt), 1) << LastError();
  Take();
  EXPECT_EQ(p->profilePeriod, 1800);
  auto c1 = Of(Mid(0x80, 1, 1)), c2 = Of(Mid(0x80, 2, 1));
  ASSERT_EQ(c1.size(), 4u);  // 07:00 to 08:30; 09:00 is still open
  ASSERT_EQ(c2.size(), 4u);
  EXPECT_EQ(c1[0].value, 8191);
  EXPECT_EQ(c2[0].value, 8192);
  EXPECT_EQ(c2[3].value, 8195);
  EXPECT_EQ(c2[3].time, MakeSec(2024, 3, 14, 8, 30, 0));
  EXPECT_NE(log.find("24-03-14 07:00    8191  8192\n"), std::string::npos) << log;

  // A meter half an hour behind, model flag 0x80: the factor 0.1.
  p->elvinOptions = 0x80;
  p->clockOffset = -1800;
  ASSERT_EQ(d.ReadLP_ElvinNew(dev, kAt + 3600), 1) << LastError();
  Take();
  c2 = Of(Mid(0x80, 2, 1));
  ASSERT_EQ(c2.size(), 3u);
  EXPECT_NEAR(c2[0].value, 819.2, 1e-9);
  Finish();
}

TEST(ElvinProfileRefusals, NewerFormAnswers) {
  const std::string req = SumReq("R2", "0200(0000" + Le16(DateWord(2024, kYday)) + "3200)");
  const std::string head = Stamp(2024, kYday, 7, 0, 0);
  struct Case {
    const char* name;
    std::string data;
    int result;
    const char* error;
  };
  const Case cases[] = {
      {"NoRecords", head + Le16(0) + Le16(30), -17, "[-17] данных нет"},
      {"NoPeriod", head + Le16(1) + Le16(0) + "0000", -10, nullptr},
      {"ShortHeader", head + Le16(1), -17, "[-17] empty answer (no info)"},
      {"Corrupt", head + Le16(1) + Le16(30) + "00x0", -10, "[-10] Не hex-цифры!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pm::Rig r;
    r.Device("SERNUMB=ELV123456", 1);
    r.Play(req + Ans("(" + c.data + ")"));
    EXPECT_EQ(r.d.ReadLP_ElvinNew(r.dev, pm::Rig::kAt), c.result);
    if (c.error) {
      EXPECT_EQ(r.LastError(), c.error);
    }
    EXPECT_TRUE(r.Values().empty());
    r.Finish();
  }
}

// ---- the multimeter

const std::string kMulti = SumReq("E2", "E108()");

TEST_F(ElvinProfile, MultimeterValuesBySize) {
  std::string script;
  for (int n : {13, 52, 22, 40}) {
    std::string data;
    for (int i = 0; i < n; ++i) data += LeFloat(static_cast<float>(i) + 0.5f);
    script += kMulti + Ans("(" + data + ")");
  }
  Play(script);
  const struct {
    int count;
    int run;  // indexes 0 .. run - 1, then from `rest` on
    uint32_t rest;
  } expected[] = {{13, 12, 51}, {52, 52, 52}, {22, 22, 22}, {40, 36, 48}};
  for (const auto& e : expected) {
    SCOPED_TRACE(e.count);
    ASSERT_EQ(d.GetMultimeter(dev), 1) << LastError();
    Take();
    ASSERT_EQ(static_cast<int>(values.size()), e.count);
    for (int i = 0; i < e.count; ++i) {
      const uint32_t index = i < e.run ? static_cast<uint32_t>(i) : e.rest + static_cast<uint32_t>(i - e.run);
      EXPECT_EQ(values[static_cast<size_t>(i)].mid, Mid(0xE108, index, 0)) << i;
      EXPECT_EQ(values[static_cast<size_t>(i)].value, i + 0.5);
      EXPECT_EQ(values[static_cast<size_t>(i)].kind, "CUR");
    }
  }
  Finish();
}

TEST(ElvinMultimeter, AnswersRefused) {
  struct Case {
    const char* name;
    std::string script;
    int result;
    const char* error;
  };
  std::string twelve;
  for (int i = 0; i < 3; ++i) twelve += LeFloat(1.0f);
  const Case cases[] = {
      {"UnknownSize", kMulti + Ans("(" + twelve + ")"), -10, "[-10] unknown data size 12"},
      {"Empty", kMulti + Ans("()"), -10, nullptr},
      {"NoClosing", kMulti + Ans("(" + twelve), -1, nullptr},
      {"Corrupt", kMulti + Ans("(" + std::string(103, '0') + "G)"), -10, "[-10] Не hex-цифры!"},
      {"WrongCheck", kMulti + "send <STX> \"(" + twelve + ")\" <ETX> 0x00\n", -7, nullptr},
      {"Silent", kMulti + "silence 500\n", -8, nullptr},
      {"Nak", kMulti + "send <NAK>\n", 1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pm::Rig r;
    r.Device("SERNUMB=ELV123456", 1);
    r.Play(c.script);
    EXPECT_EQ(r.d.GetMultimeter(r.dev), c.result);
    if (c.error) {
      EXPECT_EQ(r.LastError(), c.error);
    }
    EXPECT_TRUE(r.Values().empty());
    r.Finish();
  }
}

// A meter not yet ready answers ACK; the command is repeated after a pause,
// ten times at most.
TEST_F(ElvinProfile, MultimeterAckRepeats) {
  NoPause clock(kAt);
  ts::ScopedClock use(&clock);
  std::string data;
  for (int i = 0; i < 13; ++i) data += LeFloat(1.0f);
  std::string script = kMulti + "send <ACK>\n" + kMulti + Ans("(" + data + ")");
  for (int i = 0; i < 11; ++i) script += kMulti + "send <ACK>\n";
  Play(script);
  ASSERT_EQ(d.GetMultimeter(dev), 1) << LastError();
  EXPECT_EQ(clock.pauses, 1);
  EXPECT_EQ(Values().size(), 13u);
  EXPECT_EQ(d.GetMultimeter(dev), -8);
  EXPECT_EQ(clock.pauses, 1 + 10);
  Finish();
}

// ---- the multimeter's parameter profile

class ElvinParams : public ElvinProfile {
 protected:
  void SetUp() override {
    ElvinProfile::SetUp();
    // Ua and Psum every 10 minutes; the load profile's period half an hour.
    const unsigned char codes[4] = {0x00, 0x01, 0x00, 0x10};
    memcpy(p->multimeter, codes, sizeof codes);
    p->multimeter[32] = 10;
    p->multiCount = 2;
    p->profilePeriod = 1800;
  }
  // The request from a time of today: 64 records.
  static std::string Request(int h, int m) {
    return SumReq("R2", "0220(" + Le16(DateWord(2024, kYday)) + Le16(TimeWord(h, m, 0)) + "4000)");
  }
  // An answer of n records from a time of today.
  static std::string Answer(int h, int m, int n) {
    std::string data = Le16(TimeWord(h, m, 0)) + "0000" + Le16(static_cast<uint16_t>(n)) + Le16(2) + "0000";
    for (int r = 0; r < n; ++r) data += Le16(0x2000) + Le16(0x9000);
    return Ans("(" + data + ")");
  }
};

TEST_F(ElvinParams, FromTheEarliestJobToTheOpenSlot) {
  const std::string bad = "send <STX> \"(" + std::string(20, '0') + ")\" <ETX> 0x00\n";
  Play(Request(8, 20) + Answer(8, 20, 3) +
       // three failed answers are tolerated
       Request(8, 50) + bad + Request(8, 50) + bad + Request(8, 50) + bad + Request(8, 50) + Answer(8, 50, 2));
  p->kernelJobs = 1;
  d.QueAdd(dev, 0x2200100, MakeSec(2024, 3, 14, 8, 40, 0));
  d.QueAdd(dev, 0x2201000, MakeSec(2024, 3, 14, 8, 20, 0));
  ASSERT_EQ(d.ReadLP_ElvinPar(dev, kAt - 86400), 1) << LastError();
  Take();
  EXPECT_TRUE(p->jobs.Snapshot(true).empty());
  const auto ua = Of(0x2200100), psum = Of(0x2201000);
  ASSERT_EQ(ua.size(), 4u);  // 08:20 to 08:50; 09:00 is still open
  ASSERT_EQ(psum.size(), 4u);
  EXPECT_EQ(ua[0].name, "Профиль параметров//Параметр Ua");
  EXPECT_EQ(ua[0].unit, "V");
  EXPECT_EQ(ua[0].kind, "ARC");
  EXPECT_NEAR(ua[0].value, 8.192, 1e-9);
  EXPECT_NEAR(psum[0].value, -409.6, 1e-9);
  EXPECT_EQ(ua[0].time, MakeSec(2024, 3, 14, 8, 20, 0));
  EXPECT_EQ(ua[3].time, MakeSec(2024, 3, 14, 8, 50, 0));
  EXPECT_NE(log.find("*** Чтение профиля Мультиметра c 14/03/24 08:50"), std::string::npos) << log;
  EXPECT_NE(log.find("14/03/24 08:20    8.192  -409.6\n"), std::string::npos) << log;
  Finish();
}

// A current-value job (time 1) or one after the meter's clock reads from
// the meter's today, not from the look-back (its 1970 time moved there) nor
// from a time to come.
struct ParamJobTimes {
  const char* name;
  std::vector<uint32_t> times;
  int h, m;  // the first request's time of today
};

class ElvinParamsJobs : public ElvinParams {
 public:
  void TestBody() override {}
  void Check(const ParamJobTimes& c) {
    SetUp();
    const int records = (9 * 60 - (60 * c.h + c.m)) / 10;  // up to the open slot at 09:00
    Play(Request(c.h, c.m) + Answer(c.h, c.m, records));
    p->kernelJobs = 1;
    for (const uint32_t t : c.times) d.QueAdd(dev, 0x2200100, t);
    ASSERT_EQ(d.ReadLP_ElvinPar(dev, 1), 1) << LastError();
    Take();
    EXPECT_TRUE(p->jobs.Snapshot(true).empty());
    const auto ua = Of(0x2200100);
    ASSERT_EQ(ua.size(), static_cast<size_t>(records));
    EXPECT_EQ(ua.front().time, MakeSec(2024, 3, 14, c.h, c.m, 0));
    Finish();
  }
};

TEST(ElvinParamsJobTimes, CurrentAndFutureJobsReadFromTheMetersToday) {
  const uint32_t at = pm::Rig::kAt;
  const ParamJobTimes cases[] = {
      {"time 1", {1}, 0, 0},
      {"a day to come", {at + 2 * 86400}, 0, 0},
  };
  for (const ParamJobTimes& c : cases) {
    SCOPED_TRACE(c.name);
    ElvinParamsJobs rig;
    rig.Check(c);
  }
}

// A job a year back starts the read at the look-back, 63 days back.
TEST_F(ElvinParams, AJobAYearBackStartsAtTheLookBack) {
  const std::string request = SumReq("R2", "0220(" + Le16(DateWord(2024, 11)) + Le16(TimeWord(9, 0, 0)) + "4000)");
  const std::string bad = "send <STX> \"(" + std::string(20, '0') + ")\" <ETX> 0x00\n";
  Play(request + bad + request + bad + request + bad + request + bad);
  p->kernelJobs = 1;
  d.QueAdd(dev, 0x2200100, kAt - 365 * 86400);
  EXPECT_EQ(d.ReadLP_ElvinPar(dev, kAt - 86400), -7);
  Take();
  EXPECT_NE(log.find("*** Чтение профиля Мультиметра c 11/01/24 09:00"), std::string::npos) << log;
  Finish();
}

// A read that failed serves no job it filed no value for: the kernel's
// parameter-profile jobs stay due, all of them when the first request
// failed, those after the filed records when a later one of the walk did
// (in the queue's order: by object id).
TEST_F(ElvinParams, AFailedReadLeavesItsJobsDue) {
  const std::string bad = "send <STX> \"(" + std::string(20, '0') + ")\" <ETX> 0x00\n";
  const uint32_t at820 = MakeSec(2024, 3, 14, 8, 20, 0), at850 = MakeSec(2024, 3, 14, 8, 50, 0);
  for (const bool first : {true, false}) {
    SCOPED_TRACE(first);
    std::string script = first ? "" : Request(8, 20) + Answer(8, 20, 3);
    for (int i = 0; i < 4; ++i) script += Request(8, first ? 20 : 50) + bad;
    Play(script);
    p->kernelJobs = 1;
    d.QueAdd(dev, 0x2200100, at850);
    d.QueAdd(dev, 0x2201000, at820);
    EXPECT_EQ(d.ReadLP_ElvinPar(dev, kAt - 86400), -7);
    std::vector<uint32_t> due;
    for (const QueEntry& e : p->jobs.Snapshot(true)) due.push_back(e.time);
    EXPECT_EQ(due, (first ? std::vector<uint32_t>{at850, at820} : std::vector<uint32_t>{at850}));
    Finish();
    p->jobs.Destroy();
  }
}

// A walk from the read pointer reads the parameter profile a day at a time:
// the day's requests go on from its start up to its end, records from the
// next day on are not filed (that day's read files them), and nothing
// after the day is asked.
TEST_F(ElvinParams, ADayOfTheWalkEndsAtTheDaysEnd) {
  const auto request = [](int h, int m) {
    return SumReq("R2", "0220(" + Le16(DateWord(2024, kYday - 1)) + Le16(TimeWord(h, m, 0)) + "4000)");
  };
  Play(request(0, 0) + Answer(23, 30, 2) + request(23, 50) + Answer(23, 50, 3));
  ASSERT_EQ(d.ReadLP_ElvinParDay(dev, MakeSec(2024, 3, 13, 12, 0, 0)), 1) << LastError();
  Take();
  std::vector<uint32_t> times;
  for (const Value& v : Of(0x2200100)) times.push_back(v.time);
  EXPECT_EQ(times, (std::vector<uint32_t>{MakeSec(2024, 3, 13, 23, 30, 0), MakeSec(2024, 3, 13, 23, 40, 0),
                                          MakeSec(2024, 3, 13, 23, 50, 0)}));
  Finish();
}

TEST_F(ElvinParams, TheFourthFailureEndsTheRead) {
  const std::string bad = "send <STX> \"(00)\" <ETX> 0x00\n";
  std::string script;
  for (int i = 0; i < 4; ++i) script += Request(0, 0) + bad;
  Play(script);
  EXPECT_EQ(d.ReadLP_ElvinPar(dev, kAt), -7);
  Finish();
}

// The request is asked again after a failed answer, but not after one that
// did not end: a meter that answers every acknowledgement with one more
// block (300 ms later) holds the line for one answer's bound, not four; a
// silent meter is still asked four times.
TEST(ElvinParamsBound, AnAnswerWithoutEndIsNotAskedAgain) {
  struct Case {
    const char* name;
    bool answers;
    int requests;
    int result;
  };
  for (const Case& c : {Case{"Endless", true, 1, -10}, Case{"Silent", false, 4, -8}}) {
    SCOPED_TRACE(c.name);
    pelvartest::SlowLine d;
    _devdef* dev = d.OneDevice("SERNUMB=ELV123456 RESP=1000");
    PelvarPlc* p = PelvarDriver::Plc(dev);
    p->type = 1;
    const unsigned char codes[4] = {0x00, 0x01, 0x00, 0x10};
    memcpy(p->multimeter, codes, sizeof codes);
    p->multimeter[32] = 10;
    p->multiCount = 2;
    p->profilePeriod = 1800;
    // STX, the data, EOT and the summing check of everything after STX.
    std::string block = "\x02(" + std::string(2000, '0') + "\x04";
    unsigned sum = 0;
    for (size_t i = 1; i < block.size(); ++i) sum += static_cast<unsigned char>(block[i]);
    block += static_cast<char>(sum & 0x7F);
    int requests = 0;
    d.answer = [&](const std::string& written) {
      d.Messages();
      const bool request = written[0] == '\x01';
      requests += request;
      if (c.answers && (request || written == "\x06")) d.Queue(block, 300);
      return std::string();
    };
    tk::MeterClock clock{[&d] { return d.Quiet(); }, [&d] { return d.Taken(); }, pelvartest::kUsPerByte9600};
    ts::ScopedClock useClock{&clock};
    const uint64_t t0 = clock.MonotonicMs();
    EXPECT_EQ(d.ReadLP_ElvinPar(dev, NowSec()), c.result);
    const uint64_t took = clock.MonotonicMs() - t0;
    EXPECT_EQ(requests, c.requests);
    EXPECT_EQ(d.Count("NEWOBJ="), 0);
    EXPECT_TRUE(p->dataSet.empty());
    const uint32_t answer = AnswerDeadline(d, 4 * 1000, kProfileDayAnswer);
    EXPECT_LE(took, answer);
    EXPECT_EQ(d.Unended().size(), c.answers ? 1u : 0u);
  }
}

// No try of the parameter profile starts once the step's bound passed: a
// silent meter within a step of 1.5 s is asked once (its wait ends with the
// bound); a read of the next day (or a load profile's), the bound passed
// before it, asks nothing and ends with the bound's -12, never with a
// silence.
TEST(ElvinParamsBound, NoTryStartsOnceTheStepsBoundPassed) {
  pelvartest::SlowLine d;
  _devdef* dev = d.OneDevice("SERNUMB=ELV123456 RESP=1000");
  PelvarPlc* p = PelvarDriver::Plc(dev);
  p->type = 1;
  const unsigned char codes[4] = {0x00, 0x01, 0x00, 0x10};
  memcpy(p->multimeter, codes, sizeof codes);
  p->multimeter[32] = 10;
  p->multiCount = 2;
  p->profilePeriod = 1800;
  int requests = 0;
  d.answer = [&](const std::string& written) {
    d.Messages();
    requests += written[0] == '\x01';
    return std::string();
  };
  tk::MeterClock clock{[&d] { return d.Quiet(); }, [&d] { return d.Taken(); }, pelvartest::kUsPerByte9600};
  ts::ScopedClock useClock{&clock};
  LineBound bound(d, 1500);
  EXPECT_LE(d.ReadLP_ElvinParDay(dev, NowSec() - 86400), 0);
  EXPECT_EQ(requests, 1);
  EXPECT_TRUE(bound.Passed());
  EXPECT_EQ(d.ReadLP_ElvinParDay(dev, NowSec() - 86400), -12);
  // Nor a load profile's request.
  EXPECT_EQ(d.ReadLP_Elvin(dev, NowSec() - 86400), -12);
  EXPECT_EQ(d.ReadLP_ElvinNew(dev, NowSec() - 86400), -12);
  EXPECT_EQ(requests, 1);
}

// The tries of a request share one bound. A meter that trickles every
// answer in blocks and ends it with a wrong check just before its deadline
// is asked again, but that try gets only what is left: the request holds
// the line no longer than docs/drivers.md's bound for it (9.4 min at 9600 Bd,
// 165.1 min at 300 Bd), where each try took a whole answer's time before.
TEST(ElvinParamsBound, TriesAfterAnAnswerEndedBadlyShareTheBound) {
  struct Case {
    int baud;
    uint64_t usPerByte;
    uint64_t readmeMs;
  };
  for (const Case& c : {Case{9600, pelvartest::kUsPerByte9600, 94 * 6000},
                        Case{300, pelvartest::kUsPerByte300, 1651 * 6000}}) {
    SCOPED_TRACE(c.baud);
    pelvartest::SlowLine d;
    d.readMax = 8;
    _devdef* dev = d.OneDevice("SERNUMB=ELV123456");  // RESP 7000
    d.meterBaud = c.baud;
    PelvarPlc* p = PelvarDriver::Plc(dev);
    p->type = 1;
    const unsigned char codes[4] = {0x00, 0x01, 0x00, 0x10};
    memcpy(p->multimeter, codes, sizeof codes);
    p->multimeter[32] = 10;
    p->multiCount = 2;
    p->profilePeriod = 1800;
    // STX, the data, EOT (ETX for the last block) and the sum of everything
    // after STX; the last block's sum is wrong.
    const auto block = [](bool last) {
      std::string b = "\x02(" + std::string(2000, '0') + (last ? "\x03" : "\x04");
      unsigned sum = 0;
      for (size_t i = 1; i < b.size(); ++i) sum += static_cast<unsigned char>(b[i]);
      return b + static_cast<char>((sum + (last ? 1 : 0)) & 0x7F);
    };
    // About 126 blocks fill one answer's deadline.
    const uint64_t deadline = AnswerDeadline(d, 4 * 7000, kProfileDayAnswer);
    const uint64_t blockMs = 2003 * c.usPerByte / 1000;
    const uint32_t turnMs = static_cast<uint32_t>(deadline / 126 - blockMs);
    int requests = 0;
    uint64_t asked = 0;
    d.answer = [&](const std::string& written) {
      d.Messages();
      const uint64_t now = ts::GetClock().MonotonicMs();
      if (written[0] == '\x01') {
        ++requests;
        asked = now;
      } else if (written != "\x06") {
        return std::string();
      }
      d.Queue(block(now - asked + 2 * (turnMs + blockMs) > deadline), turnMs);
      return std::string();
    };
    tk::MeterClock clock{[&d] { return d.Quiet(); }, [&d] { return d.Taken(); }, c.usPerByte};
    ts::ScopedClock useClock{&clock};
    const uint64_t t0 = clock.MonotonicMs();
    EXPECT_EQ(d.ReadLP_ElvinPar(dev, NowSec()), -10);
    const uint64_t took = clock.MonotonicMs() - t0;
    EXPECT_LE(took, c.readmeMs);
    EXPECT_EQ(requests, 2);
    EXPECT_EQ(d.Count("Bad BCC"), 1);
    EXPECT_EQ(d.Unended().size(), 1u);
    EXPECT_EQ(d.Count("NEWOBJ="), 0);
  }
}

// Records reaching past the answer, or more parameters in a record than
// the list holds, are refused.
TEST_F(ElvinParams, RecordsBeyondTheAnswerOrTheListAreRefused) {
  const std::string head = Le16(TimeWord(0, 0, 0)) + "0000";
  const std::string past = head + Le16(3) + Le16(2) + "0000" + Le16(0x2000) + Le16(0x2000);
  std::string wide = head + Le16(1) + Le16(17) + "0000";
  for (int j = 0; j < 17; ++j) wide += Le16(0x2000);
  Play(Request(0, 0) + Ans("(" + past + ")") + Request(0, 0) + Ans("(" + wide + ")"));
  EXPECT_EQ(d.ReadLP_ElvinPar(dev, kAt), -10);
  EXPECT_EQ(LastError(), "[-10] 'ProfPar' data size is 14, m.b. 22\n");
  EXPECT_EQ(d.ReadLP_ElvinPar(dev, kAt), -10);
  Take();
  EXPECT_TRUE(values.empty());
  Finish();
}

// ---- a meter never read: the walk over the days, as the meter sees it

// The stored values of a meter with the older profile whose read pointer
// was never set, 63 days back: two months with the power journal, then the
// days oldest first, each its daily energies and its profile, and today's
// profile so far.
TEST_F(ElvinProfile, AFreshMeterIsAskedForTheDaysOf63Days) {
  p->elvinOptions = 0;
  const std::string energies = Stamp(2024, kYday, 0, 0, 0) + Le32(100) + Le32(200) + Le32(300) + Le32(400);
  std::string journal;
  for (int r = 0; r < 80; ++r) journal += Stamp(2024, kYday - 2, r % 24, 0, 0) + Le16(0x000E);
  std::string script;
  for (int k = 1; k <= 2; ++k) script += Reg(0x0050, k, energies) + Reg(0x00D0, -1, journal);
  for (int k = 63; k >= 0; --k) {
    if (k > 0) script += Reg(0x0040, k, energies);
    // The day's marker: now today, else the start of the day after.
    const std::string marker = k == 0 ? Stamp(2024, kYday, 8, 10, 0) : Stamp(2024, kYday - k + 1, 0, 5, 0);
    char request[24];
    snprintf(request, sizeof request, "0080(%04X)", static_cast<unsigned>(k));
    script += SumReq("R2", request) + Ans("(" + marker + Slot(1, 2, 3, 4) + ")");
  }
  Play(script);
  ASSERT_EQ(dev->readPtr, 0u);
  pm::Messages messages;
  EXPECT_EQ(pm::StoredStep(d, dev, &messages), 1) << LastError();
  EXPECT_TRUE(meter->Wait(5000)) << meter->report();
  EXPECT_EQ(line.Given(), meter->BytesRead());
  Finish();
}

}  // namespace
