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

TEST(PotokDN, TodayGivesTheCurrentValuesAndTheHoursThatEnded) {
  tk::TzPin tz("Europe/Berlin");
  PotokRig rig;
  const time_t now = time(nullptr);
  const uint32_t start = tst::SessionKernel::ReduceSecond(static_cast<uint32_t>(now), 6, 0);
  const size_t before = std::min<size_t>(24, (static_cast<uint32_t>(now) - start) / 3600);
  ASSERT_EQ(rig.Read(Request(now) + "send " + pelvartest::HexToken(Answer()) + "\n", now), 1) << rig.LastError();
  const size_t after = std::min<size_t>(24, (static_cast<uint32_t>(time(nullptr)) - start) / 3600);
  const std::vector<Pub> pubs = rig.Values();
  EXPECT_EQ(pelvartest::Of(pubs, kBase + 3).size(), 1u);
  EXPECT_TRUE(pelvartest::Of(pubs, kBase + 7).empty());  // the day is not over
  const size_t hours = Hourly(pubs, 3).size();
  EXPECT_GE(hours, before);
  EXPECT_LE(hours, after);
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

}  // namespace
