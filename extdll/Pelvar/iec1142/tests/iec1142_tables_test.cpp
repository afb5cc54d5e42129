// What the answers of EMP, EMS, GEM, LZQM and EPQM meters publish: each
// table's data decoded as the driver received it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "Iec1142Fixture.h"
#include "link/Link.h"

namespace {

using namespace iec;

class Iec1142Tables : public Iec1142Decode {
 protected:
  void Serial(const char* s) { snprintf(p->SERNUMB, sizeof p->SERNUMB, "%s", s); }
  // An IEEE single as four bytes.
  static std::string Ieee(float f) {
    uint32_t b;
    memcpy(&b, &f, 4);
    return Le32(b);
  }
  // The meters' float with the exponent byte on top.
  static std::string MeterFloat(float f) {
    uint32_t b;
    memcpy(&b, &f, 4);
    return Le32((b & 0x7F800000u) << 1 | (b & 0x007FFFFFu));
  }
  const uint32_t meterNow = Packed(24, 3, 14, 10, 0, 10);
};

TEST_F(Iec1142Tables, EmsIdentificationThenProfile) {
  Serial("EMS12345678");
  const std::string id = Le32(meterNow) + Bytes({15, 10}) + Ieee(1.5f) + Ieee(2.0f) + Bytes({0});
  ASSERT_EQ(Decode(0, 0, 0, id), 1) << LastError();
  EXPECT_EQ(p->type, 12u);
  EXPECT_EQ(p->profilePeriod, 900);
  EXPECT_EQ(p->pulseConst, 10u);
  EXPECT_STREQ(p->serial, "EMS12345678");
  EXPECT_EQ(p->clockOffset, 10);
  std::vector<std::string> lines;
  Published(d, &lines);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "KEY=SERIAL SN=EMS12345678 ID=1 VAL=12345678 TYPE=S");

  // Block 1 of channel P+ starts 8 periods into the day; 0xFFFF is no value.
  ASSERT_EQ(Decode(2, 0, 1, Le16(400) + Le16(0xFFFF) + Le16(1)), 1);
  const auto pubs = Of(Published(d), Mid(2, 0, true));
  ASSERT_EQ(pubs.size(), 3u);
  EXPECT_DOUBLE_EQ(pubs[0].value, 1.6);
  EXPECT_EQ(pubs[0].time, kToday + 7200);
  EXPECT_EQ(pubs[0].unit, "kW");
  EXPECT_EQ(pubs[0].period, 900);
  EXPECT_FALSE(pubs[1].hasValue);
  EXPECT_EQ(pubs[2].time, kToday + 7200 + 1800);
  EXPECT_DOUBLE_EQ(pubs[2].value, 0.004);
}

TEST_F(Iec1142Tables, IdentificationByLength) {
  struct Case {
    const char* sernumb;
    std::string data;
    int result;
    uint32_t type;
    const char* serial;
    int statusValues;
  } cases[] = {
      {"EMP12345678", Le32(meterNow) + Le16(0x8001) + Bytes({4, 1}), 1, 7, "EMP12345678", 16},
      {"EMP12345678", Le32(meterNow) + Le16(0x8001) + Bytes({4, 1, 9}), 1, 7, "EMP12345678", 16},
      {"GEM12345678", Le32(meterNow) + Bytes({30, 0x25, 0}), 1, 35, "GEM12345678", 0},
      {"EMP12345678", Le32(meterNow) + Le16(0x8001) + Bytes({2, 0x10, 0x20}) + Le16(0x0200) + Le16(0x0180) + Bytes({1}),
       1, 13, "EMP12345678", 16},
      {"EMP12345678", std::string(10, '\0'), -14, 8, "", 0},
      // Another meter on the line: nothing more is taken from it.
      {"EMP00000001", Le32(meterNow) + Le16(0x8001) + Bytes({4, 1}), -2, 7, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data.size());
    p->type = 8;
    p->serial[0] = 0;
    p->clockKnown = 0;
    p->FLAGS = 3;
    Serial(c.sernumb);
    EXPECT_EQ(Decode(0, 0, 0, c.data), c.result);
    EXPECT_EQ(p->type, c.type);
    EXPECT_STREQ(p->serial, c.serial);
    std::vector<std::string> lines;
    const auto pubs = Published(d, &lines);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].rfind("KEY=SERIAL SN=", 0), 0u);
    int status = 0;
    for (uint32_t i = 0; i < 16; i++) {
      const auto v = Of(pubs, Mid(1, i, false));
      status += static_cast<int>(v.size());
      if (!v.empty()) {
        EXPECT_EQ(v[0].value, (i == 0 || i == 15) ? 1.0 : 0.0) << i;
      }
    }
    EXPECT_EQ(status, c.statusValues);
    if (c.result == -14) {
      EXPECT_EQ(LastError(), "[-14] Не распознан тип устройства");
    }
  }
  // The last good cases left their members.
  p->type = 8;
  p->clockKnown = 0;
  Serial("GEM12345678");
  ASSERT_EQ(Decode(0, 0, 0, Le32(meterNow) + Bytes({30, 0x25, 0})), 1);
  EXPECT_EQ(p->pulseConst, 25u);
  EXPECT_EQ(p->profilePeriod, 0);  // a GEM never tells it
  Serial("EMP12345678");
  ASSERT_EQ(Decode(0, 0, 0, Le32(meterNow) + Le16(0) + Bytes({2, 0x10, 0x20}) + Le16(0x0200) + Le16(0x0180) + Bytes({1})), 1);
  EXPECT_EQ(p->profilePeriod, 1800);
  EXPECT_DOUBLE_EQ(p->Ku, 2.0);
  EXPECT_DOUBLE_EQ(p->Ki, 1.5);
  EXPECT_EQ(p->Es, 1);
}

TEST_F(Iec1142Tables, LoadProfilesByType) {
  p->profilePeriod = 900;
  const uint32_t later = kToday + 86400 + 3600;  // tomorrow 01:00
  const uint32_t job = Mid(2, 0, true);
  ASSERT_EQ(d.QueAdd(dev, job, kToday + 3600), 1);
  ASSERT_EQ(d.QueAdd(dev, job, kToday + 12 * 3600 + 900), 1);
  ASSERT_EQ(d.QueAdd(dev, job, kToday + 86400), 1);

  // LZQM, second half of yesterday: from 12:00; (0x123 << 2) x 10^3 / 1000.
  p->type = 7;
  ASSERT_EQ(Decode(2, 0x81, 0, Bytes({3}) + Le16(0x2123) + Le16(0x0005), later), 1);
  auto pubs = Of(Published(d), job);
  ASSERT_EQ(pubs.size(), 2u);
  EXPECT_DOUBLE_EQ(pubs[0].value, 1164);
  EXPECT_EQ(pubs[0].time, kToday + 12 * 3600);
  EXPECT_EQ(pubs[0].unit, "kW*h");
  EXPECT_DOUBLE_EQ(pubs[1].value, 5);
  // The job of an interval the answer holds is done; the morning's (the
  // other half day's request holds it) and the next day's are not.
  const auto pending = p->jobs.Snapshot(true);
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].time, kToday + 3600);
  EXPECT_EQ(pending[1].time, kToday + 86400);

  // EPQM, second half: 48 periods in; u16 x d[0] x Ku x Ki x 10^Es / 10000.
  p->type = 13;
  p->Ku = 2;
  p->Ki = 1;
  p->Es = 1;
  ASSERT_EQ(Decode(4, 0x81, 0, Bytes({5}) + Le16(100), later), 1);
  pubs = Of(Published(d), Mid(4, 0, true));
  ASSERT_EQ(pubs.size(), 1u);
  EXPECT_DOUBLE_EQ(pubs[0].value, 1.0);
  EXPECT_EQ(pubs[0].time, kToday + 48 * 900);
  EXPECT_EQ(pubs[0].unit, "kVar*h");

  // EMP: u16 x 10^d[0], the catalogue's unit; only intervals that ended.
  p->type = 8;
  std::string words = Bytes({2});
  for (int i = 0; i < 96; i++) words += Le16(7);
  ASSERT_EQ(Decode(3, 0, 0, words), 1);
  pubs = Of(Published(d), Mid(3, 0, true));
  ASSERT_EQ(pubs.size(), 40u);  // 00:00 .. 09:45
  EXPECT_DOUBLE_EQ(pubs[0].value, 700);
  EXPECT_EQ(pubs[0].unit, "kW");
  EXPECT_EQ(pubs.back().time, kNow - 900);

  // No profile period known: nothing is published.
  p->profilePeriod = 0;
  EXPECT_EQ(Decode(3, 0, 0, words), 1);
  EXPECT_TRUE(Published(d).empty());
}

TEST_F(Iec1142Tables, DailyEnergyTwoDaysBack) {
  std::string data = Bytes({0});
  for (int c = 0; c < 4; c++)
    for (int k = 0; k < 4; k++) {
      const uint32_t v = static_cast<uint32_t>(10 * c + k + 1) * 1000;
      data += Le16(v & 0xFFFF) + Bytes({static_cast<int>(v >> 16)});
    }
  ASSERT_EQ(Decode(6, 2, 0, data), 1);  // no table 8 read: there is no link
  const auto pubs = Published(d);
  ASSERT_EQ(pubs.size(), 20u);
  for (const Pub& v : pubs) {
    EXPECT_TRUE(v.archive) << v.line;
    EXPECT_EQ(v.time, kToday - 2 * 86400) << v.line;
  }
  EXPECT_DOUBLE_EQ(Of(pubs, Mid(6, 21, true))[0].value, 22);
  const auto total = Of(pubs, Mid(6, 34, true));
  ASSERT_EQ(total.size(), 1u);
  EXPECT_DOUBLE_EQ(total[0].value, 31 + 32 + 33 + 34);
  EXPECT_EQ(total[0].attr, 5);
  EXPECT_EQ(p->dayDecimals, 3);
  EXPECT_EQ(p->daily[0].time, 0u);  // only the current day is kept
}

TEST_F(Iec1142Tables, MonthlyEnergyMarksTheMonthsJobs) {
  const uint32_t feb = 1706745600;  // 2024-02-01
  const uint32_t t2 = Mid(7, 22, true), total = Mid(7, 24, true);
  ASSERT_EQ(d.QueAdd(dev, t2, feb), 1);
  ASSERT_EQ(d.QueAdd(dev, t2, feb + 86400 * 5), 1);
  ASSERT_EQ(d.QueAdd(dev, t2, kToday), 1);
  ASSERT_EQ(d.QueAdd(dev, total, feb), 1);
  // EMS: one channel per answer (idx1), four BCD registers in 0.01.
  p->type = 12;
  const std::string bcd = Bytes({0x34, 0x12, 0, 0, 0x01, 0, 0, 0, 0, 0, 0, 0, 0x99, 0x99, 0x99, 0x99});
  ASSERT_EQ(Decode(7, 1, 2, bcd), 1);
  auto pubs = Published(d);
  ASSERT_EQ(pubs.size(), 5u);
  EXPECT_EQ(pubs[0].mid, Mid(7, 20, true));
  EXPECT_DOUBLE_EQ(pubs[0].value, 12.34);
  EXPECT_EQ(pubs[0].time, feb);
  EXPECT_DOUBLE_EQ(pubs[3].value, 999999.99);
  EXPECT_DOUBLE_EQ(pubs[4].value, 12.34 + 0.01 + 999999.99);
  EXPECT_EQ(pubs[4].attr, 5);
  const auto pending = p->jobs.Snapshot(true);
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].time, kToday);
  // GEM in 0.001, this month: kept for the start-of-month readings.
  p->type = 35;
  ASSERT_EQ(Decode(7, 0, 1, bcd), 1);
  EXPECT_DOUBLE_EQ(p->monthly[1].value[0], 1.234);
  EXPECT_EQ(p->monthly[1].time, kNow);
  EXPECT_DOUBLE_EQ(p->monthly[1].total, 1.234 + 0.001 + 99999.999);
  // LZQM: all four channels, 10^d[0] / 1000.
  p->type = 7;
  std::string all = Bytes({1});
  for (int i = 0; i < 16; i++) all += Bytes({0x50, 0, 0, 0});
  ASSERT_EQ(Decode(7, 0, 0, all), 1);
  EXPECT_DOUBLE_EQ(p->monthly[3].value[3], 0.5);
  EXPECT_EQ(Published(d).size(), 5u + 20u);
}

TEST_F(Iec1142Tables, CumulativeRegistersInSixtyFourBits) {
  p->type = 8;
  std::string data = Bytes({2});
  data += Bytes({0x78, 0x56, 0x34, 0x12, 0, 0});  // A+ T1: 000012345678
  data += Bytes({0x99, 0x99, 0x99, 0x99, 0x99, 0x99});  // A+ T2: twelve nines
  data += std::string(6 * 14, '\0');
  ASSERT_EQ(Decode(8, 0, 0, data), 1);
  const auto pubs = Published(d);
  ASSERT_EQ(pubs.size(), 20u);
  EXPECT_EQ(pubs[0].mid, Mid(8, 0, false));
  EXPECT_DOUBLE_EQ(pubs[0].value, 1234567.8);
  EXPECT_EQ(pubs[0].time, kNow);
  EXPECT_NEAR(pubs[1].value, 99999999999.9, 1e-3);
  EXPECT_EQ(pubs[4].attr, 5);
  EXPECT_NEAR(pubs[4].value, 1234567.8 + 99999999999.9, 1e-3);
  EXPECT_EQ(p->cumDecimals, 5);
  EXPECT_EQ(p->cum[0].time, kNow);
  EXPECT_EQ(p->prevCum[0].time, 0u);
  // A second read moves the latest to the previous block.
  ASSERT_EQ(Decode(8, 0, 0, data, kNow + 60), 1);
  EXPECT_EQ(p->prevCum[0].time, kNow);
  EXPECT_EQ(p->cum[0].time, kNow + 60);

  // EMS: channel idx1 only, in 0.0001.
  p->type = 12;
  tst::Drain(d);
  ASSERT_EQ(Decode(8, 0, 1, Bytes({0x78, 0x56, 0x34, 0x12, 0x90, 0}) + std::string(18, '\0')), 1);
  const auto ems = Published(d);
  ASSERT_EQ(ems.size(), 5u);
  EXPECT_EQ(ems[0].mid, Mid(8, 10, false));
  EXPECT_DOUBLE_EQ(ems[0].value, 901234.5678);
  EXPECT_EQ(p->cumDecimals, 4);
}

// Counts with a decimal scale are filed as the meter's digits, sums too:
// 9012345678 in 0.0001 is 901234.5678, never 901234.5678000001.
TEST_F(Iec1142Tables, ScaledRegistersFileTheMetersDigits) {
  std::string daily = Bytes({0}) + Le16(9) + Bytes({0}) + Le16(13) + Bytes({0}) + std::string(3 * 14, '\0');
  std::string instant = Bytes({0, 0});
  for (int i = 0; i < 12; i++) instant += MeterFloat(0);
  instant += Le16(35) + Bytes({2, 0});
  const struct Case {
    const char* name;
    uint32_t type;
    int tab, idx0, idx1;
    std::string data;
    std::vector<std::pair<uint32_t, std::string>> texts;  // object id, value text
  } cases[] = {
      {"EMS cumulative in 0.0001", 12, 8, 0, 1,
       Bytes({0x78, 0x56, 0x34, 0x12, 0x90, 0}) + Bytes({0x35, 0, 0, 0, 0, 0}) + std::string(12, '\0'),
       {{Mid(8, 10, false), "901234.5678"}, {Mid(8, 11, false), "0.0035"}, {Mid(8, 14, false), "901234.5713"}}},
      {"EMS month in 0.01", 12, 7, 0, 1, Bytes({0x35, 0, 0, 0, 0x41, 0, 0, 0}) + std::string(8, '\0'),
       {{Mid(7, 10, false), "0.35"}, {Mid(7, 11, false), "0.41"}, {Mid(7, 14, false), "0.76"}}},
      {"GEM month in 0.001", 35, 7, 0, 0, Bytes({0x67, 0x45, 0x23, 0x01}) + std::string(12, '\0'),
       {{Mid(7, 0, false), "1234.567"}}},
      {"day in 10^0 / 1000", 8, 6, 1, 0, daily,
       {{Mid(6, 0, true), "0.009"}, {Mid(6, 1, true), "0.013"}, {Mid(6, 4, true), "0.022"}}},
      {"frequency in 0.01", 8, 9, 0, 0, instant, {{Mid(0xA, 40, false), "0.35"}}},
  };
  for (const Case& c : cases) {
    p->type = c.type;
    tst::Drain(d);
    ASSERT_EQ(Decode(c.tab, c.idx0, c.idx1, c.data), 1) << c.name;
    const auto pubs = Published(d);
    for (const auto& [mid, text] : c.texts) {
      const auto v = Of(pubs, mid);
      ASSERT_EQ(v.size(), 1u) << c.name << " " << mid;
      EXPECT_EQ(Field(v[0].line, v[0].archive ? "ARC" : "CUR"), text) << c.name << ": " << v[0].line;
    }
  }
}

TEST_F(Iec1142Tables, InstantaneousValuesAndSigns) {
  p->type = 8;
  for (int sign : {0x80, 0x08}) {
    std::string data = Bytes({1, 0});  // U x 10, I x 1
    for (int i = 0; i < 12; i++) data += MeterFloat(static_cast<float>(i + 1));
    data += Le16(5000) + Bytes({2, sign});
    ASSERT_EQ(data.size(), 54u);
    ASSERT_EQ(Decode(9, 0, 0, data), 1);
    const auto pubs = Published(d);
    ASSERT_EQ(pubs.size(), 15u);
    const auto value = [&](uint32_t index) { return Of(pubs, Mid(0xA, index, false)).at(0).value; };
    EXPECT_DOUBLE_EQ(value(0), sign == 0x80 ? -10 : 10);  // P1 x 10^(1 + 0)
    EXPECT_DOUBLE_EQ(value(1), 20);
    EXPECT_DOUBLE_EQ(value(10), sign == 0x08 ? -40 : 40);  // Q1
    EXPECT_DOUBLE_EQ(value(22), 90);  // U3 x 10
    EXPECT_DOUBLE_EQ(value(30), 10);  // I1
    EXPECT_DOUBLE_EQ(value(40), 50);
    EXPECT_DOUBLE_EQ(value(53), sign);
    EXPECT_DOUBLE_EQ(value(54), 2);
  }
  // Another length: logged, nothing published, the read succeeds.
  EXPECT_EQ(Decode(9, 0, 0, std::string(53, '\0')), 1);
  EXPECT_TRUE(Published(d).empty());
}

TEST_F(Iec1142Tables, ServiceParameters) {
  // GEM: only idx0 1 is decoded.
  p->type = 35;
  p->Ku = 2;
  p->Ki = 4;
  const std::string gem = Le32(0) + Le32(1000) + Le16(32768) + Le16(20972) + Le16(115) + Le32(65536 * 5);
  ASSERT_EQ(gem.size(), 18u);
  EXPECT_EQ(Decode(1, 0, 0, gem), 1);
  EXPECT_TRUE(Published(d).empty());
  // Without the power divisor the power is left out, never infinite.
  EXPECT_EQ(Decode(1, 1, 0, gem), 1);
  auto pubs = Published(d);
  ASSERT_EQ(pubs.size(), 4u);
  EXPECT_NEAR(Of(pubs, Mid(0xA, 40, false)).at(0).value, 50.0, 0.01);
  EXPECT_DOUBLE_EQ(Of(pubs, Mid(0xA, 49, false)).at(0).value, 0.5);
  EXPECT_DOUBLE_EQ(Of(pubs, Mid(0xA, 50, false)).at(0).value, 230);
  EXPECT_DOUBLE_EQ(Of(pubs, Mid(0xA, 51, false)).at(0).value, 20);
  p->Cmom = 100;
  EXPECT_EQ(Decode(1, 1, 0, gem), 1);
  EXPECT_DOUBLE_EQ(Of(Published(d), Mid(0xA, 52, false)).at(0).value, 10);

  // EMP: events at their packed times; a time without a year is absent.
  p->type = 8;
  const uint32_t on = Packed(24, 3, 1, 8, 0, 0), param = Packed(24, 2, 10, 9, 30, 0);
  std::string emp = std::string(6, '\0') + Le32(on) + Le32(0) + Bytes({3}) + Le32(param) + Bytes({7}) + Le32(0) +
                    Bytes({4, 1, 30}) + Le16(2);
  ASSERT_EQ(emp.size(), 29u);
  ASSERT_EQ(Decode(1, 0, 0, emp), 1);
  pubs = Published(d);
  EXPECT_EQ(Of(pubs, Mid(9, 9, false)).at(0).time, EmpDTime(on));
  EXPECT_TRUE(Of(pubs, Mid(9, 10, false)).empty());
  EXPECT_TRUE(Of(pubs, Mid(9, 3, false)).empty());
  EXPECT_DOUBLE_EQ(Of(pubs, Mid(9, 11, false)).at(0).value, 3);
  EXPECT_EQ(Of(pubs, Mid(9, 12, false)).at(0).time, EmpDTime(param));
  EXPECT_DOUBLE_EQ(Of(pubs, Mid(9, 13, false)).at(0).value, 7);
  EXPECT_DOUBLE_EQ(Of(pubs, Mid(9, 2, false)).at(0).value, 4);
  EXPECT_DOUBLE_EQ(Of(pubs, Mid(9, 1, false)).at(0).value, 120 + 30 + 1);
  // An answer too short for the table publishes nothing.
  EXPECT_EQ(Decode(1, 0, 0, emp.substr(0, 28)), 1);
  EXPECT_TRUE(Published(d).empty());
  // EMS: nothing at all.
  p->type = 12;
  EXPECT_EQ(Decode(1, 0, 0, emp), 1);
  EXPECT_TRUE(Published(d).empty());
}

TEST_F(Iec1142Tables, JournalsAndDemand) {
  const uint32_t t1 = Packed(24, 3, 1, 8, 0, 0), t2 = Packed(24, 3, 1, 9, 0, 0), t3 = Packed(24, 3, 2, 7, 0, 0);
  p->type = 8;
  // On/off pairs: an off time with day 0 did not happen.
  ASSERT_EQ(Decode(0x0A, 0, 0, Le32(t1) + Le32(t2) + Le32(t3) + Le32(0) + Bytes({1, 2, 3})), 1);
  auto pubs = Of(Published(d), Mid(9, 0, false));
  ASSERT_EQ(pubs.size(), 3u);
  EXPECT_EQ(pubs[1].time, EmpDTime(t2));
  EXPECT_DOUBLE_EQ(pubs[1].value, 0);
  EXPECT_EQ(pubs[2].time, EmpDTime(t3));
  // Phase switching: state bytes at their times.
  ASSERT_EQ(Decode(0x0B, 0, 0, Le32(t1) + Bytes({5}) + Le32(t2) + Bytes({7})), 1);
  pubs = Of(Published(d), Mid(9, 6, false));
  ASSERT_EQ(pubs.size(), 2u);
  EXPECT_DOUBLE_EQ(pubs[1].value, 7);
  // EMS journal part 3: magnetic field count and duration.
  p->type = 12;
  ASSERT_EQ(Decode(0x0A, 0, 3, Le32(t1) + Le16(6) + Bytes({0, 15}) + Le16(2)), 1);
  pubs = Published(d);
  ASSERT_EQ(pubs.size(), 2u);
  EXPECT_DOUBLE_EQ(Of(pubs, Mid(9, 2, false)).at(0).value, 6);
  EXPECT_DOUBLE_EQ(Of(pubs, Mid(9, 1, false)).at(0).value, 135);
  // Maximum demand of yesterday, zone 2: the raw numbers.
  ASSERT_EQ(Decode(0x0D, 1, 2, Le16(100) + Bytes({0}) + Le16(200) + Bytes({0}) + Le16(300) + Bytes({0}) + Le16(400)), 1);
  pubs = Published(d);
  ASSERT_EQ(pubs.size(), 4u);
  EXPECT_EQ(pubs[0].mid, Mid(0xD, 20, true));
  EXPECT_EQ(pubs[3].mid, Mid(0xD, 23, true));
  EXPECT_DOUBLE_EQ(pubs[3].value, 400);
  EXPECT_EQ(pubs[3].time, kToday - 86400);
}

TEST_F(Iec1142Tables, MeterTextsAndFactors) {
  p->type = 8;
  std::string ident = Bytes({7}) + "EMP\"X\" MAIN=1  " + "#" + "USER" + std::string(12, '\0');
  ident.resize(33, 'Z');
  ASSERT_EQ(Decode(0, 1, 0, ident), 1);
  std::vector<std::string> lines;
  Published(d, &lines);
  ASSERT_EQ(lines.size(), 2u);
  // A quote of the meter cannot end the value.
  EXPECT_EQ(lines[0], "KEY=VERS SN=EMP12345678 ID=1 VAL=\"EMP'X' MAIN=1  \" TYPE=S");
  EXPECT_EQ(lines[1], "KEY=USER SN=EMP12345678 ID=1 VAL=\"USER\" TYPE=S");
  // A place that fills its field ends with it.
  ASSERT_EQ(Decode(0, 3, 0, std::string(20, 'P')), 1);
  lines.clear();
  Published(d, &lines);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "KEY=PLACE SN=EMP12345678 ID=1 VAL=\"" + std::string(20, 'P') + "\" TYPE=S");
  // GEM factors in the meters' float.
  ASSERT_EQ(Decode(0, 4, 0, MeterFloat(5.0f) + MeterFloat(100.0f) + Le16(250) + std::string(5, '\0')), 1);
  EXPECT_DOUBLE_EQ(p->Ki, 5);
  EXPECT_DOUBLE_EQ(p->Ku, 100);
  EXPECT_EQ(p->Cmom, 250);
  lines.clear();
  Published(d, &lines);
  EXPECT_EQ(lines, (std::vector<std::string>{"KEY=KOEFU ID=1 VAL=100 TYPE=S", "KEY=KOEFI ID=1 VAL=5 TYPE=S"}));
  // Other lengths are not decoded.
  EXPECT_EQ(Decode(0, 4, 0, std::string(14, '\0')), 1);
  EXPECT_EQ(Decode(0, 1, 0, std::string(32, 'A')), 1);
  EXPECT_TRUE(tst::KernelLines(d).empty());
}

}  // namespace

namespace {

using namespace iec;

// Answers of every length to every decoded table: each read stays inside
// the answer (the sanitizer build checks) and ends with a result.
TEST_F(Iec1142Decode, AnyAnswerLengthStaysInsideTheAnswer) {
  uint32_t seed = 12345;
  const auto next = [&] { return static_cast<char>((seed = seed * 1103515245u + 12345u) >> 16); };
  for (uint32_t type : {7u, 8u, 12u, 13u, 35u})
    for (int tab : {0, 1, 2, 5, 6, 7, 8, 9, 0x0A, 0x0B, 0x0D})
      for (int idx0 : tab == 0 ? std::vector<int>{0, 1, 2, 3, 4, 6} : std::vector<int>{0, 1, 0x81})
        for (int n = 0; n <= 100; n++) {
          p->type = type;
          p->profilePeriod = 900;
          std::string data;
          for (int i = 0; i < n; i++) data += next();
          try {
            const int r = Decode(tab, idx0, idx0 & 3, data);
            EXPECT_TRUE(r == 1 || r == -14 || r == -2) << r;
          } catch (const LinkLost&) {
            // today's energy reads the registers next: there is no link here
            EXPECT_TRUE(tab == 6 && idx0 == 0);
          } catch (const RoundError&) {
            // random decimals
          }
          tst::Drain(d);
        }
}

}  // namespace
