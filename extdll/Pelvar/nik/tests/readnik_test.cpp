// The NIK reader against scripted NIK meters and a ZigBee collector: the
// profile markers, the groups, the answers by object and by D, the event
// logs, refusals, retries, and answers shorter than their layout.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include "MeterClock.h"
#include "NikFixture.h"
#include "tests/FastClock.h"
#include "tests/SlowLine.h"
#include "dlms/Dlms.h"

using namespace niktest;

namespace {

// The local date `days` back: {yy, mm, dd} and its midnight.
struct Day {
  int yy, mm, dd;
  uint32_t midnight;
};
Day DaysBack(int days) {
  const time_t t = static_cast<time_t>(NowSec()) - days * 86400;
  struct tm f {};
  localtime_r(&t, &f);
  f.tm_hour = f.tm_min = f.tm_sec = 0;
  f.tm_isdst = -1;
  const uint32_t midnight = static_cast<uint32_t>(mktime(&f));
  return {f.tm_year % 100, f.tm_mon + 1, f.tm_mday, midnight};
}

// A half-hour profile day: slot s holds s + 1, the slot `none` 0xFFFF.
std::string ProfileDay(const Day& day, bool msbFirst, int none = -1) {
  std::string r = B({day.yy, day.mm, day.dd});
  for (int s = 0; s < 48; ++s) {
    const int v = s == none ? 0xFFFF : s + 1;
    r += msbFirst ? B({v >> 8, v & 0xFF}) : B({v & 0xFF, v >> 8});
  }
  return Oct(r);
}

const std::string kMarkerWarning = "ВНИМАНИЕ!: Команда установки маркера ГН отвергнута!";

// ---- profile days

TEST_F(NikRead, MarkedProfileDayOfANik2104) {
  type = 51;
  const Day day = DaysBack(2);
  const std::string date = Bytes({day.yy, day.mm, day.dd});
  // Refused marker: warned, the day is read all the same; then a marker taken.
  Set(Ln(1, 0, 1, 29, 255), date, 3).Get(Ln(1, 0, 1, 29, 0, 0), 3, 2, ProfileDay(day, false, 5));
  Set(Ln(1, 0, 1, 29, 255), date, 0).Get(Ln(1, 0, 1, 29, 0, 0), 3, 2, ProfileDay(day, false));
  Start();
  EXPECT_EQ(Read({1, 0, 1, 29, 0, 3}), 1) << Error();
  EXPECT_EQ(Read({1, 0, 1, 29, 0, 3}), 1) << Error();
  Collect();
  size_t warned = 0;
  for (auto& [t, text] : msgs) warned += text.find(kMarkerWarning) != std::string::npos;
  EXPECT_EQ(warned, 1u);
  const auto slots = Values(Mid(1, 0, 1, 29, 0));
  ASSERT_EQ(slots.size(), 96u);
  for (int s = 0; s < 48; ++s) {
    SCOPED_TRACE(s);
    EXPECT_EQ(slots[s].time, day.midnight + 1800u * s);
    EXPECT_EQ(slots[s].period, 1800);
    EXPECT_EQ(slots[s].value, s == 5 ? 0 : s + 1);
    EXPECT_EQ(slots[s].attr, s == 5 ? 0x10 : 1);
    EXPECT_EQ(slots[48 + s].value, s + 1);
  }
  EXPECT_EQ(pelvartest::Field(slots[0].line, "NAME").rfind("Графики нагрузки//", 0), 0u);
}

TEST_F(NikRead, DayZeroIsAPlainReadAndSlotsNotEndedStayUnpublished) {
  // A NIK2104 sends its slots least significant byte first, a NIK2303 the other way.
  for (uint32_t t : {51u, 38u}) {
    SCOPED_TRACE(t);
    s = Script();
    type = t;
    const Day today = DaysBack(0);
    Get(Ln(1, 0, 1, 29, 0, 0), 3, 2, ProfileDay(today, t == 38));
    Start();
    EXPECT_EQ(Read({1, 0, 1, 29, 0, 0}), 1) << Error();
    Collect();
    const uint32_t ended = (NowSec() - today.midnight) / 1800;
    const auto slots = Values(Mid(1, 0, 1, 29, 0));
    EXPECT_NEAR(double(slots.size()), double(ended), 1);
    for (size_t i = 0; i < slots.size(); ++i) {
      EXPECT_LE(slots[i].time + 1800, NowSec());
      EXPECT_EQ(slots[i].value, double(i + 1));
    }
    // Every slot is logged, published or not.
    EXPECT_TRUE(Logged("23:30  48"));
    d.ClosePort();
  }
}

// Today's profile day read at 10:40 on the meter's clock: the jobs of the
// half hours that ended (up to 10:00-10:30) are done; those of the half
// hour still running and of one to come stay due, nothing of them written.
TEST_F(NikRead, TodaysJobsOfSlotsNotEndedStayDue) {
  type = 51;
  FastClock fast(1, MakeSec(2024, 3, 14, 10, 40, 0));
  ts::SetClock(&fast);
  const Day today = DaysBack(0);
  Get(Ln(1, 0, 1, 29, 0, 0), 3, 2, ProfileDay(today, false));
  Start();
  const uint32_t mid = Mid(1, 0, 1, 29, 0);
  for (uint32_t t : {today.midnight + 10 * 3600, today.midnight + 10 * 3600 + 1800, today.midnight + 11 * 3600})
    d.QueAdd(dev, mid, t);
  const int r = Read({1, 0, 1, 29, 0, 0});
  ts::SetClock(nullptr);
  EXPECT_EQ(r, 1) << Error();
  Collect();
  EXPECT_EQ(Values(mid).size(), 21u);  // 00:00 to 10:00
  std::vector<uint32_t> due;
  for (const QueEntry& e : p->jobs.Snapshot(true)) due.push_back(e.time);
  std::sort(due.begin(), due.end());
  EXPECT_EQ(due, (std::vector<uint32_t>{today.midnight + 10 * 3600 + 1800, today.midnight + 11 * 3600}));
}

// Today's profile day asked two seconds before 10:30 on the meter's clock,
// its answer coming after 10:30 (the meter's turnaround): the meter wrote
// it while the half hour from 10:00 still ran (that slot without data), so
// that slot is not filed and its job stays due; the half hour before it is
// filed, its job done. Taken as ended by the time the answer came, the
// slot was filed without data and its job taken as done.
TEST(NikProfile, ASlotThatEndsWhileItsAnswerIsOnItsWayIsNotFiled) {
  pelvartest::SlowLine d;
  _devdef* dev = d.OneDevice("SERNUMB=NIK_01 RESP=7000 TRYCONN=1");
  PelvarPlc* p = PelvarDriver::Plc(dev);
  p->type = 38;
  p->clockOffset = 0;
  tk::MeterClock clock{[&d] { return d.Quiet(); }, [&d] { return d.Taken(); }, pelvartest::kUsPerByte9600,
                       MakeSec(2024, 3, 14, 10, 29, 58)};
  ts::ScopedClock useClock{&clock};
  const Day today = DaysBack(0);
  const std::string get("\xE6\xE6\x00\xC0\x01", 5);
  d.answer = [&](const std::string& written) {
    d.Messages();
    if (written.find(get) != std::string::npos)
      d.Queue(In(38, 0x30, kLLC + B({0xC4, 1, 0x81, 0}) + ProfileDay(today, true, 20)), 3000);
    return std::string();
  };
  const uint32_t mid = Mid(1, 0, 1, 29, 0);
  const uint32_t running = today.midnight + 10 * 3600, before = running - 1800;
  d.QueAdd(dev, mid, before);
  d.QueAdd(dev, mid, running);
  unsigned char req[6] = {1, 0, 1, 29, 0, 0};
  EXPECT_EQ(d.ReadNIK(dev, req, 3, 2), 1);
  EXPECT_GT(NowSec(), running + 1800);
  std::vector<std::string> kernel;
  for (const auto& [type, line] : d.Messages())
    if (type == MSG_KERNEL) kernel.push_back(line);
  std::vector<uint32_t> filed;
  for (const pelvartest::Pub& v : pelvartest::Of(pelvartest::Parse(kernel), mid)) filed.push_back(v.time);
  ASSERT_EQ(filed.size(), 20u);  // 00:00 to 09:30
  EXPECT_EQ(filed.back(), before);
  std::vector<uint32_t> due;
  for (const QueEntry& e : p->jobs.Snapshot(true)) due.push_back(e.time);
  EXPECT_EQ(due, std::vector<uint32_t>{running});
}

TEST_F(NikRead, RadioProfileDayOfANik2303I) {
  type = 55;
  const Day day = DaysBack(1);
  std::string header = B({day.yy, day.mm, day.dd, 60, 2, 0x05, 0x00, 0x10, 0x11});
  header += std::string(41 - header.size(), '\0');
  Set(Ln(1, 0, 1, 29, 254), Bytes({day.yy, day.mm, day.dd, 0, 0}), 0).Get(Ln(0, 0, 141, 0, 0, 0), 3, 2, Oct(header));
  // Block 0 holds two records of two channels; the others have no data.
  Get(Ln(0, 1, 141, 0, 0, 0), 3, 2, Bytes({0, 0, 0, 0, 100, 0, 0, 200, 0, 1, 0, 0, 0, 0}));
  for (int i = 1; i < 12; ++i) Empty(Ln(0, 1, 141, 0, i, 0));
  Start();
  EXPECT_EQ(Read({1, 0, 1, 29, 0, 2}), -17) << Error();
  Collect();
  EXPECT_TRUE(Logged("Период 60мин"));
  EXPECT_TRUE(Logged("Количество каналов 2"));
  // The records start one period before the day's first hour.
  const uint32_t t0 = day.midnight - 3600;
  const auto c1 = Values(Mid(1, 0, 33, 29, 0)), c2 = Values(Mid(1, 0, 67, 29, 1));
  ASSERT_EQ(c1.size(), 2u);
  ASSERT_EQ(c2.size(), 2u);
  EXPECT_DOUBLE_EQ(c1[0].value, 0.001);
  EXPECT_DOUBLE_EQ(c2[0].value, 0.002);
  EXPECT_DOUBLE_EQ(c1[1].value, 0.00256);
  EXPECT_DOUBLE_EQ(c2[1].value, 0);
  EXPECT_EQ(c1[0].time, t0);
  EXPECT_EQ(c1[1].time, t0 + 3600);
  EXPECT_EQ(c1[0].period, 3600);
}

// ---- groups

TEST_F(NikRead, TariffGroupWithoutTariffsReadsNothingAndReportsOne) {
  type = 55;
  Start();
  p->nikTariffs = 0;
  EXPECT_EQ(Read({255, 255, 98, 133, 1, 255}), 1);
  Collect();
  const auto v = Values(Mid(255, 255, 98, 133, 1));
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].value, 1);
  EXPECT_EQ(pelvartest::Field(v[0].line, "NAME"), "ЧТЕНИЕ ПО СПИСКУ Тарифные регистры энергии");
}

TEST_F(NikRead, A2303ITypeSwitchesToSixteenEnergyRegisters) {
  Get(Ln(0, 0, 96, 1, 2, 0), 3, 2, Vis("NIK 2303I \"ARTT\""));
  for (int c : {1, 21, 41, 61, 2, 22, 42, 62, 5, 25, 45, 65, 8, 28, 48, 68}) Empty(Ln(1, 0, c, 8, 0));
  Start();
  EXPECT_EQ(Read({0, 0, 96, 1, 2, 0}), 1);
  EXPECT_EQ(p->type, 55u);
  EXPECT_EQ(Read({255, 255, 98, 133, 2, 255}), -17);
  Collect();
  EXPECT_EQ(With("KEY=TYPE"), (std::vector<std::string>{"KEY=TYPE  ID=1 VAL=\"NIK 2303I 'ARTT'\" TYPE=S"}));
  const auto v = Values(Mid(255, 255, 98, 133, 2));
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].value, -17);
}

TEST_F(NikRead, InstantGroupGoesOnOverRefusalsAndStopsAtAFailure) {
  type = 51;
  Refuse(Ln(1, 0, 1, 7, 0, 0)).Get(Ln(1, 0, 11, 7, 0, 0), 3, 2, Bytes({0x01, 0x00}));
  // The third register's answer does not decode, every attempt.
  for (int i = 0; i < 3; ++i) Get(Ln(1, 0, 12, 7, 0, 0), 3, 2, B({0x09, 5, 1}));
  Start();
  EXPECT_EQ(Read({1, 1, 98, 128, 1, 255}), -19);
  Collect();
  ASSERT_EQ(Values(Mid(1, 0, 11, 7, 0)).size(), 1u);
  EXPECT_DOUBLE_EQ(Values(Mid(1, 0, 11, 7, 0))[0].value, 2.56);
  const auto g = Values(Mid(1, 1, 98, 128, 1));
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g[0].value, -19);
  EXPECT_EQ(Error(), "[-19] The unexpected end of DLMS data frame");
}

// ---- refusals, writes, retries

TEST_F(NikRead, RefusedReadIsNoDataOnANik2303Only) {
  for (uint32_t t : {38u, 51u}) {
    SCOPED_TRACE(t);
    s = Script();
    type = t;
    Refuse(Ln(1, 0, 1, 8, 0), 4);
    Start();
    EXPECT_EQ(Read({1, 0, 1, 8, 0, 255}), t == 38 ? -17 : -18);
    Collect();
    EXPECT_TRUE(Logged(" - Данные отсутствуют?"));
    EXPECT_TRUE(Values().empty());
    d.ClosePort();
  }
}

TEST_F(NikRead, WriteTakenIsNoData) {
  type = 51;
  Set(Ln(1, 0, 1, 29, 255), Bytes({30, 1, 2}), 0);
  Start();
  _COS_DATA date;
  date.tag = COS_OCTETS;
  date.bytes = B({30, 1, 2});
  date.value = 3;
  unsigned char o[6] = {1, 0, 1, 29, 255, 255};
  EXPECT_EQ(d.ReadNIK(dev, o, 3, 2, &date), -17);
}

TEST_F(NikRead, ClockOfEightElementsIsRetriedThenRefused) {
  const std::string eight = Struct({U8(0), DateTime(2030, 1, 2, 3, 4, 5), U8(0), U8(0), U8(0), U8(0), U8(0), U8(0)});
  for (int i = 0; i < 3; ++i) Get(Ln(0, 0, 1, 0, 0), 8, 0, eight);
  Start();
  EXPECT_EQ(Read({0, 0, 1, 0, 0, 255}, 8, 0), -10);
  Collect();
  EXPECT_EQ(Error(), "[-10] date/time absent in answer");
  EXPECT_FALSE(p->clockKnown);
}

TEST_F(NikRead, ClockReadingSetsTheOffset) {
  const std::string dt = DateTime(2030, 1, 2, 3, 4, 5);
  Get(Ln(0, 0, 1, 0, 0), 8, 2, dt);
  Start();
  EXPECT_EQ(Read({0, 0, 1, 0, 0, 255}, 8, 2), 1);
  Collect();
  EXPECT_EQ(memcmp(p->meterClock, dt.data() + 2, 12), 0);
  EXPECT_TRUE(p->clockKnown);
}

// ---- identification and settings

TEST_F(NikRead, SerialChecksTheMeterAndIsNotAskedAgainWhenForeign) {
  Get(Ln(0, 0, 96, 1, 4, 0), 3, 2, Bytes({0x01, 0xAB})).Get(Ln(0, 0, 96, 1, 4, 0), 3, 2, Bytes({0x02}));
  Start("SERNUMB=NIK_01AB RESP=5000");
  EXPECT_EQ(Read({0, 0, 96, 1, 4, 0}), 1);
  EXPECT_STREQ(p->serial, "NIK_01AB");
  EXPECT_LE(Read({0, 0, 96, 1, 4, 0}), 0);
  Collect();
  EXPECT_EQ(With("KEY=SERIAL"), (std::vector<std::string>{"KEY=SERIAL  ID=1 VAL=01AB TYPE=S",
                                                           "KEY=SERIAL  ID=1 VAL=02 TYPE=S"}));
}

TEST_F(NikRead, InterfaceSettingsAndParameterisation) {
  Get(Ln(0, 0, 22, 0, 0, 2), 23, 2, Enum(5))
      .Get(Ln(0, 0, 22, 0, 0, 2), 23, 9, U16le(0x1234))
      .Get(Ln(0, 0, 22, 0, 0, 2), 23, 10, U16le(17))
      .Get(Ln(0, 0, 101, 0, 0, 1), 3, 2, Bytes({4, 9, 9}));
  Start();
  EXPECT_EQ(Read({0, 0, 22, 0, 0, 2}, 23, 2), 1);
  EXPECT_EQ(Read({0, 0, 22, 0, 0, 2}, 23, 9), 1);
  EXPECT_EQ(Read({0, 0, 22, 0, 0, 2}, 23, 10), 1);
  EXPECT_EQ(Read({0, 0, 101, 0, 0, 1}), 1);
  Collect();
  EXPECT_EQ(With("KEY="), (std::vector<std::string>{"KEY=RATE2  ID=1 VAL=9600 TYPE=S",
                                                     "KEY=DEVNUM2  ID=1 VAL=4660 TYPE=S",
                                                     "KEY=TERM2  ID=1 VAL=17 TYPE=S"}));
  EXPECT_TRUE(Logged("device_address(DEVNUM) В ИНТЕРФЕЙСЕ 2 - 4660 (0x1234)"));
  EXPECT_EQ(p->nikTariffs, 4);
}

// ---- registers by D

TEST_F(NikRead, RegistersByD) {
  struct Case {
    uint32_t type;
    std::vector<int> code;
    std::string answer;
    uint32_t mid;
    double value;
    uint32_t time;  // 0: the device's now
    int period;
  };
  const uint32_t at = MakeSec(2024, 3, 1, 0, 0, 0);
  const Case cases[] = {
      {38, {1, 0, 1, 8, 0, 255}, Bytes({0x01, 0x02}), Mid(1, 0, 1, 8, 0), 2.58, 0, 0},
      {55, {1, 0, 1, 8, 0, 255}, Bytes({0x04, 0xD2, 0xFE}), Mid(1, 0, 1, 8, 0), 12.34, 0, 0},
      {51, {1, 0, 1, 7, 0, 0}, Vis("12,5"), Mid(1, 0, 1, 7, 0), 12.5, 0, 0},
      {38, {1, 0, 1, 9, 0, 1}, Bytes({24, 3, 1, 0xE8, 0x03, 0, 0, 0xFF}), Mid(1, 0, 1, 9, 0), 100, at, 0},
      {38, {1, 0, 1, 9, 0, 1}, Bytes({24, 3, 1, 0xE8, 0x03, 0, 0, 2, 0}), Mid(1, 0, 1, 9, 0), 10000, at, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    s = Script();
    msgs.clear();
    type = c.type;
    Get(Ln(c.code[0], c.code[1], c.code[2], c.code[3], c.code[4], c.code[5]), 3, 2, c.answer);
    Start();
    EXPECT_EQ(d.ReadNIK(dev, std::vector<unsigned char>(c.code.begin(), c.code.end()).data(), 3, 2), 1) << Error();
    Collect();
    const auto v = Values(c.mid);
    ASSERT_EQ(v.size(), 1u);
    EXPECT_NEAR(v[0].value, c.value, 1e-9);
    EXPECT_EQ(v[0].period, c.period);
    if (c.time)
      EXPECT_EQ(v[0].time, c.time);
    else
      EXPECT_NEAR(double(v[0].time), double(NowSec()), 3);
    d.ClosePort();
  }
  // A device three days ahead: its present registers at the computer's
  // time, never in the future; the snapshot keeps its own stamp.
  for (const Case& c : {cases[0], cases[2], cases[3]}) {
    SCOPED_TRACE(c.answer);
    s = Script();
    msgs.clear();
    type = c.type;
    Get(Ln(c.code[0], c.code[1], c.code[2], c.code[3], c.code[4], c.code[5]), 3, 2, c.answer);
    Start();
    p->clockOffset = 3 * 86400;
    EXPECT_EQ(d.ReadNIK(dev, std::vector<unsigned char>(c.code.begin(), c.code.end()).data(), 3, 2), 1) << Error();
    Collect();
    const auto v = Values(c.mid);
    ASSERT_EQ(v.size(), 1u);
    if (c.time) {
      EXPECT_EQ(v[0].time, c.time);
    } else {
      EXPECT_LE(v[0].time, NowSec());
      EXPECT_NEAR(double(v[0].time), double(NowSec()), 3);
    }
    d.ClosePort();
  }
}

// Counts in hundredths and in hundred-thousandths are filed as the meter's
// digits: 35 hundredths as 0.35, never 0.35000000000000003.
TEST_F(NikRead, ScaledRegistersFileTheMetersDigits) {
  struct Case {
    std::string answer;
    const char* text;
  };
  const Case cases[] = {
      {Bytes({0x00, 0x23}), "0.35"},
      {Bytes({0x01, 0xE2, 0x40}), "1234.56"},
      {Bytes({0x00, 0x45}), "0.69"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    s = Script();
    msgs.clear();
    type = 38;
    Get(Ln(1, 0, 1, 8, 0, 255), 3, 2, c.answer);
    Start();
    const std::vector<unsigned char> code{1, 0, 1, 8, 0, 255};
    EXPECT_EQ(d.ReadNIK(dev, code.data(), 3, 2), 1) << Error();
    Collect();
    const auto v = Values(Mid(1, 0, 1, 8, 0));
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(pelvartest::Field(v[0].line, "CUR"), c.text) << v[0].line;
    d.ClosePort();
  }
  // A profile record of 13 hundred-thousandths.
  s = Script();
  msgs.clear();
  type = 55;
  const Day day = DaysBack(1);
  std::string header = B({day.yy, day.mm, day.dd, 60, 1, 0x05, 0x00, 0x10});
  header += std::string(41 - header.size(), '\0');
  Set(Ln(1, 0, 1, 29, 254), Bytes({day.yy, day.mm, day.dd, 0, 0}), 0).Get(Ln(0, 0, 141, 0, 0, 0), 3, 2, Oct(header));
  Get(Ln(0, 1, 141, 0, 0, 0), 3, 2, Bytes({0, 0, 0, 0, 13}));
  for (int i = 1; i < 12; ++i) Empty(Ln(0, 1, 141, 0, i, 0));
  Start();
  EXPECT_EQ(Read({1, 0, 1, 29, 0, 2}), -17) << Error();
  Collect();
  const auto c1 = Values(Mid(1, 0, 33, 29, 0));
  ASSERT_EQ(c1.size(), 1u);
  EXPECT_EQ(pelvartest::Field(c1[0].line, "ARC"), "0.00013") << c1[0].line;
}

TEST_F(NikRead, DailySnapshotsGiveTheArchiveAndTheRegister) {
  const uint32_t t = MakeSec(2024, 3, 2, 0, 0, 0);
  struct Case {
    uint32_t type;
    std::string answer;
    double value;
  } cases[] = {
      {38, Bytes({24, 3, 2, 0x40, 0xE2, 0x01, 0, 0}), 123.456},
      {55, Bytes({24, 3, 2, 0, 0, 0, 0, 0x30, 0x39, 0xFD}), 12.345},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    s = Script();
    msgs.clear();
    type = c.type;
    Get(Ln(1, 0, 2, 10, 1, 5), 3, 2, c.answer);
    Start();
    EXPECT_EQ(Read({1, 0, 2, 10, 1, 5}), 1) << Error();
    Collect();
    const auto arc = Values(Mid(1, 0, 2, 10, 1)), cur = Values(Mid(1, 0, 2, 8, 1));
    ASSERT_EQ(arc.size(), 1u);
    ASSERT_EQ(cur.size(), 1u);
    EXPECT_TRUE(arc[0].archive);
    EXPECT_EQ(arc[0].period, 1);
    EXPECT_EQ(arc[0].time, t - 86400);
    EXPECT_NEAR(arc[0].value, c.value, 1e-9);
    EXPECT_EQ(cur[0].time, t);
    EXPECT_NEAR(cur[0].value, c.value, 1e-9);
    d.ClosePort();
  }
  // Other meters send a text; the day comes from F.
  s = Script();
  msgs.clear();
  type = 51;
  Get(Ln(1, 0, 1, 10, 0, 2), 3, 2, Vis("7,25"));
  Start();
  EXPECT_EQ(Read({1, 0, 1, 10, 0, 2}), 1);
  Collect();
  const Day back = DaysBack(1);
  const auto arc = Values(Mid(1, 0, 1, 10, 0)), cur = Values(Mid(1, 0, 1, 8, 0));
  ASSERT_EQ(arc.size(), 1u);
  ASSERT_EQ(cur.size(), 1u);
  EXPECT_EQ(arc[0].time, back.midnight);
  EXPECT_EQ(cur[0].time, back.midnight + 86400);
  EXPECT_EQ(arc[0].value, 7.25);
}

// ---- event logs

TEST_F(NikRead, VoltageRiseIsFiledAsItsOwnObject) {
  Get(Ln(0, 0, 140, 0, 1, 1), 3, 2, Bytes({24, 3, 5, 10, 20, 30, 0x22, 0, 0, 0, 0, 0, 0, 0}));
  Start();
  unsigned char o[6] = {0, 0, 140, 0, 1, 1};
  EXPECT_EQ(d.ReadNIK(dev, o, 3, 2, nullptr), 1);
  Collect();
  EXPECT_EQ(o[4], 2);
  const uint32_t t = MakeSec(2024, 3, 5, 10, 20, 30);
  const auto v = Values(Mid(0, 0, 140, 0, 2));
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].value, 0x22);
  EXPECT_EQ(v[0].time, t);
  EXPECT_EQ(v[0].unit, "s");
  EXPECT_EQ(pelvartest::Field(v[0].line, "NAME"), "Разное//Повышение напряжения по фазам");
  EXPECT_EQ(With("DEVLOGS="), (std::vector<std::string>{"DEVLOGS=1 LEV=1 CODE=" + std::to_string(Mid(0, 0, 140, 0, 2)) +
                                                         " TM=" + std::to_string(t) +
                                                         " TEXT=\"Повышение напряжения по фазам  L1 L3\""}));
}

TEST_F(NikRead, EventLogsOfSixAndSevenBytes) {
  Get(Ln(0, 0, 140, 0, 13, 0), 3, 2, Bytes({24, 3, 5, 1, 2, 3, 24, 3, 6, 4, 5, 6}))
      .Get(Ln(0, 0, 140, 0, 9, 0), 3, 2, Bytes({24, 3, 5, 1, 2, 3, 42}))
      .Get(Ln(0, 0, 96, 70, 5, 1), 3, 2, Bytes({24, 3, 7, 0, 0, 1}));
  Start();
  EXPECT_EQ(Read({0, 0, 140, 0, 13, 0}), 1);
  EXPECT_EQ(Read({0, 0, 140, 0, 9, 0}), 1);
  EXPECT_EQ(Read({0, 0, 96, 70, 5, 1}), 1);
  Collect();
  EXPECT_EQ(Values(Mid(0, 0, 140, 0, 13)).size(), 2u);
  EXPECT_EQ(Values(Mid(0, 0, 96, 70, 6)).size(), 1u);
  const auto logs = With("DEVLOGS=");
  ASSERT_EQ(logs.size(), 4u);
  EXPECT_NE(logs[0].find("TEXT=\"Срабатывание датчика съема клемной крышки\""), std::string::npos);
  EXPECT_NE(logs[2].find("TEXT=\"Срабатывание датчика Холла, длительность 42s\""), std::string::npos);
  EXPECT_NE(logs[3].find("TEXT=\"Появление напряжения по всем фазам\""), std::string::npos);
}

// ---- the ZigBee collector's objects

TEST_F(NikRead, CollectorAddressAndNodeList) {
  type = 50;
  Get(Ln(0, 0, 130, 130, 130, 200), 3, 2,
           Bytes({17, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0}))
      .Get(Ln(0, 0, 130, 130, 130, 201), 3, 2, Bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}))
      .Get(Ln(0, 0, 130, 130, 130, 202), 3, 2, Bytes({}))
      .Get(Ln(0, 0, 130, 130, 130, 2), 3, 2, Bytes({5, 0, 0x11, 0, 0x34, 0x12, 11}));
  Start("SERNUMB=NIK_4660_11 RESP=5000 PROTMODE=13 TERM=17 CLIENT=3");
  d.AddVarInfo(1, 17 * 4096 + 3, 0, 'F', 70);
  dev->vars[0].refreshed = 0;
  EXPECT_EQ(Read({0, 0, 130, 130, 130, 200}), 1);
  EXPECT_TRUE(dev->vars[0].refreshed);
  EXPECT_EQ(Read({0, 0, 130, 130, 130, 201}), -17);
  EXPECT_EQ(Read({0, 0, 130, 130, 130, 202}), -17);
  EXPECT_EQ(Read({0, 0, 130, 130, 130, 2}), 1);
  EXPECT_EQ(p->DEVNUM, 5u);
  EXPECT_EQ(p->TERM, 17);
  EXPECT_STREQ(p->serial, "NIK_4660_11");
  Collect();
  const auto lines = Lines(MSG_KERNEL);
  size_t status = 0;
  for (const auto& l : lines) status += l.find("Статус счётчика TERM=") != std::string::npos;
  EXPECT_EQ(status, 1u);  // the known node's value went straight to its object
  EXPECT_TRUE(Logged("Доступен счётчик TERM=17 DEVNUM=3"));
  EXPECT_TRUE(Logged("Доступен счётчик TERM=257 DEVNUM=4"));
}

// ---- answers shorter than their layout

TEST_F(NikRead, ShortAnswersAreRefusedAndPublishNothing) {
  std::string header = B({24, 3, 1, 30, 2});
  header += std::string(36, '\0');
  const auto with = [&](int at, int v) {
    std::string h = header;
    h[at] = static_cast<char>(v);
    return Oct(h);
  };
  struct Case {
    uint32_t type;
    std::vector<int> code;
    int attr;
    std::string answer;
  } cases[] = {
      {55, {0, 0, 141, 0, 0, 0}, 2, Oct(header.substr(0, 40))},
      {55, {0, 0, 141, 0, 0, 0}, 2, with(3, 0)},
      {55, {0, 0, 141, 0, 0, 0}, 2, with(4, 0)},
      {55, {0, 0, 141, 0, 0, 0}, 2, with(4, 19)},
      {55, {0, 0, 141, 0, 0, 0}, 2, Vis(header)},
      {38, {1, 0, 1, 9, 0, 1}, 2, Bytes({24, 3, 1, 1, 0, 0, 0})},
      {38, {1, 0, 1, 10, 0, 1}, 2, Bytes({24, 3, 1, 1, 0, 0, 0})},
      {55, {1, 0, 1, 10, 0, 1}, 2, Bytes({24, 3, 1, 1, 0, 0, 0, 0, 0})},
      {38, {1, 0, 1, 29, 0, 1}, 2, Oct(B({24, 3, 1}) + std::string(95, '\0'))},
      {38, {1, 0, 1, 29, 0, 1}, 2, U16le(5)},
      {38, {0, 0, 140, 0, 13, 0}, 2, Bytes({24, 3, 1, 1, 2, 3, 4})},
      {38, {0, 0, 140, 0, 1, 0}, 2, Bytes({24, 3, 1, 1, 2, 3})},
      {50, {0, 0, 130, 130, 130, 200}, 2, Oct(std::string(13, '\x01'))},
      {38, {0, 0, 101, 0, 0, 1}, 2, Bytes({})},
      {38, {0, 0, 22, 0, 0, 1}, 2, Enum(10)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.code) + " " + Hex(c.answer));
    s = Script();
    msgs.clear();
    vs = vr = 0;
    type = c.type;
    Get(Ln(c.code[0], c.code[1], c.code[2], c.code[3], c.code[4], c.code[5]), c.code[2] == 22 ? 23 : 3, c.attr,
        c.answer);
    Start("SERNUMB=NIK_01 RESP=5000 TRYCONN=1");
    std::vector<unsigned char> o(c.code.begin(), c.code.end());
    EXPECT_EQ(d.ReadNIK(dev, o.data(), c.code[2] == 22 ? 23 : 3, c.attr), -10);
    Collect();
    EXPECT_EQ(Error(), "[-10] must be BYTES");
    EXPECT_TRUE(Values().empty());
    EXPECT_TRUE(With("DEVLOGS").empty());
    EXPECT_TRUE(With("KEY=").empty());
    d.ClosePort();
  }
}

TEST_F(NikRead, RadioBlockWithoutTheDaysHeaderIsRefused) {
  type = 55;
  Get(Ln(0, 1, 141, 0, 0, 0), 3, 2, Bytes({0, 0, 0, 0, 1}));
  Start("SERNUMB=NIK_01 RESP=5000 TRYCONN=1");
  EXPECT_EQ(Read({0, 1, 141, 0, 0, 0}), -10);
  Collect();
  EXPECT_TRUE(Values().empty());
}

// A read is asked again after a failure (TRYCONN times), but not after an
// answer that did not end: a meter whose GET answer goes on in blocks
// without end holds the line for one answer's bound, not five; a silent
// meter is still asked five times.
TEST(NikBound, AnAnswerWithoutEndIsNotAskedAgain) {
  struct Case {
    const char* name;
    bool answers;
    int requests;
    int result;
  };
  for (const Case& c : {Case{"Endless", true, 1, -10}, Case{"Silent", false, 5, -8}}) {
    SCOPED_TRACE(c.name);
    pelvartest::SlowLine d;
    _devdef* dev = d.OneDevice("SERNUMB=NIK_01 RESP=1000 TRYCONN=5");
    PelvarDriver::Plc(dev)->type = 38;
    const std::string get("\xE6\xE6\x00\xC0\x01", 5), next("\xE6\xE6\x00\xC0\x02", 5);
    uint32_t block = 0;
    int requests = 0;
    d.answer = [&](const std::string& written) {
      d.Messages();
      const bool request = written.find(get) != std::string::npos;
      requests += request;
      if (c.answers && (request || written.find(next) != std::string::npos)) {
        ++block;
        const std::string apdu = B({0xC4, 0x02, 0x81, 0x00}) +
                                 B({int(block >> 24), int(block >> 16) & 0xFF, int(block >> 8) & 0xFF, int(block & 0xFF)}) +
                                 B({0x00, 0x82, 0x00, 200}) + std::string(200, 'n');
        d.Queue(In(38, 0x30, kLLC + apdu));
      }
      return std::string();
    };
    tk::MeterClock clock{[&d] { return d.Quiet(); }, [&d] { return d.Taken(); }, pelvartest::kUsPerByte9600};
    ts::ScopedClock useClock{&clock};
    const uint64_t t0 = clock.MonotonicMs();
    const unsigned char obis[6] = {1, 0, 1, 8, 0, 255};
    unsigned char req[6];
    memcpy(req, obis, sizeof req);
    EXPECT_EQ(d.ReadNIK(dev, req, 3, 2), c.result);
    const uint64_t took = clock.MonotonicMs() - t0;
    EXPECT_EQ(requests, c.requests);
    EXPECT_EQ(d.Count("NEWOBJ="), 0);
    // Two time-outs, two turnarounds per block and a day of profile in the
    // smallest blocks (1,697 of 116 bytes) with their framing.
    const uint64_t walk = Receiving::AnswerLimit(d, 2 * 1000 + 1697 * 2 * 100, (192u << 10) + 1697 * (15 + 10 + 3 + 2 * 16));
    EXPECT_LE(took, walk);
    EXPECT_EQ(d.Unended().size(), c.answers ? 1u : 0u);
  }
}

// The tries of a read share one bound. A meter whose GET answer walks its
// blocks up to just before the answer's deadline and then repeats a block
// number is asked again, but that try gets only what is left: the read
// holds the line no longer than docs/drivers.md's bound for it (13.1 min at
// 9600 Bd, 3.2 h at 300 Bd), where each of the five tries took a whole
// walk's time before.
TEST(NikBound, TriesAfterAWalkEndedBadlyShareTheBound) {
  struct Case {
    int baud;
    uint64_t usPerByte;
    uint64_t readmeMs;
  };
  for (const Case& c : {Case{9600, pelvartest::kUsPerByte9600, 131 * 6000},
                        Case{300, pelvartest::kUsPerByte300, 32 * 360000}}) {
    SCOPED_TRACE(c.baud);
    pelvartest::SlowLine d;
    d.readMax = 8;
    _devdef* dev = d.OneDevice("SERNUMB=NIK_01 TRYCONN=5");  // RESP 7000
    d.meterBaud = c.baud;
    PelvarPlc* p = PelvarDriver::Plc(dev);
    p->type = 38;
    // The walk's deadline: two time-outs, two turnarounds per block and a
    // day of profile in the smallest blocks (1,697 of 116 bytes) with
    // their framing; about 900 blocks of 200 bytes fill it.
    const uint64_t walk = Receiving::AnswerLimit(d, 2 * 7000 + 1697 * 2 * 100, (192u << 10) + 1697 * (15 + 10 + 3 + 2 * 16));
    const std::string get("\xE6\xE6\x00\xC0\x01", 5), next("\xE6\xE6\x00\xC0\x02", 5);
    const auto frame = [&](uint32_t block) {
      const std::string apdu = B({0xC4, 0x02, 0x81, 0x00}) +
                               B({int(block >> 24), int(block >> 16) & 0xFF, int(block >> 8) & 0xFF, int(block & 0xFF)}) +
                               B({0x00, 0x82, 0x00, 200}) + std::string(200, 'n');
      return In(38, 0x30, kLLC + apdu);
    };
    const uint64_t blockMs = frame(1).size() * c.usPerByte / 1000;
    const uint32_t turnMs = static_cast<uint32_t>(walk / 900 - blockMs);
    uint32_t block = 0;
    int requests = 0;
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
      d.Queue(frame(block), turnMs);
      return std::string();
    };
    tk::MeterClock clock{[&d] { return d.Quiet(); }, [&d] { return d.Taken(); }, c.usPerByte};
    ts::ScopedClock useClock{&clock};
    const uint64_t t0 = clock.MonotonicMs();
    unsigned char req[6] = {1, 0, 1, 8, 0, 255};
    EXPECT_EQ(d.ReadNIK(dev, req, 3, 2), -10);
    const uint64_t took = clock.MonotonicMs() - t0;
    EXPECT_LE(took, c.readmeMs);
    EXPECT_EQ(requests, 2);
    EXPECT_EQ(d.Unended().size(), 1u);
    EXPECT_EQ(d.Count("NEWOBJ="), 0);
  }
}

}  // namespace
