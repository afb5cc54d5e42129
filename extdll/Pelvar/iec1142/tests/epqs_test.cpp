// What the tables of an EPQS meter publish: energies by tariff block,
// profiles with the summer-time gap, free channels, events, momentary
// values, parameters and timers; short and broken answers publish nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Iec1142Fixture.h"

namespace {

using namespace iec;

// A value format: raw x (W + F / 2^32) / 10^E, the unit prefix.
std::string Fmt(uint16_t W, uint8_t E, char prefix, uint32_t F = 0) {
  return Le32(F) + Le16(W) + Bytes({E, prefix});
}

constexpr uint32_t kFeb1 = 1706745600;  // 2024-02-01 00:00 UTC
constexpr uint32_t kMar1 = 1709251200;  // 2024-03-01 00:00 UTC
constexpr uint32_t kMissing = 0xFFFFFFFFu;

class Epqs : public Iec1142Decode {
 protected:
  void SetUp() override {
    Iec1142Decode::SetUp();
    p->type = 11;
  }
  // An energy answer: the meter time, tariffs, the format, the values.
  static std::string EnergyData(int tariffs, const std::vector<uint32_t>& values, uint32_t meter = kMeterNow) {
    std::string data = Le32(meter) + Bytes({tariffs, 0, 0}) + Fmt(1, 3, 'k');
    for (uint32_t v : values) data += Le32(v);
    return data;
  }
  // A profile answer: the meter time, period, nPer, NBack, nLP, format, records.
  static std::string ProfileData(uint32_t meter, int period, int nBack, const std::vector<uint16_t>& records) {
    std::string data = Le32(meter) + Le16(static_cast<uint32_t>(period)) + Bytes({48, nBack}) + Le16(0) + Fmt(2, 0, ' ');
    for (uint16_t r : records) data += Le16(r);
    return data;
  }
  // (attribute, time, value) of each publication of an object.
  static std::vector<std::tuple<int, uint32_t, double>> Seen(const std::vector<Pub>& pubs, uint32_t mid) {
    std::vector<std::tuple<int, uint32_t, double>> out;
    for (const Pub& v : Of(pubs, mid)) out.emplace_back(v.attr, v.time, v.value);
    return out;
  }

  static inline const uint32_t kMeterNow = Packed(24, 3, 14, 10, 0, 0);  // kNow
};

using Seq = std::vector<std::tuple<int, uint32_t, double>>;

// Channel A- two months back with four tariffs: the blocks before the one
// asked for are the start-of-month readings of the previous and the current
// month; every block gives cumulative values.
TEST_F(Epqs, MonthEndBlocksByMonthsBack) {
  std::vector<uint32_t> values;
  for (uint32_t v = 1; v <= 12; v++) values.push_back(v * 1000);
  EXPECT_EQ(Decode(0x20, 0, (2 << 3) + 1, EnergyData(4, values)), 1) << LastError();
  const auto pubs = Published(d);
  EXPECT_EQ(Seen(pubs, 3211), (Seq{{1, kFeb1, 1}, {1, kMar1, 5}}));
  EXPECT_EQ(Seen(pubs, 3214), (Seq{{1, kFeb1, 4}, {1, kMar1, 8}}));
  EXPECT_EQ(Seen(pubs, 3219), (Seq{{5, kFeb1, 10}, {5, kMar1, 26}}));
  EXPECT_EQ(Seen(pubs, 4711), (Seq{{1, kFeb1, 1}, {1, kMar1, 5}, {1, kNow, 9}}));
  EXPECT_EQ(Seen(pubs, 4719), (Seq{{5, kFeb1, 10}, {5, kMar1, 26}, {5, kNow, 42}}));
  for (uint32_t k = 4712; k <= 4714; k++) EXPECT_EQ(Of(pubs, k).size(), 3u) << k;
  const auto marks = Of(pubs, 3200);
  ASSERT_FALSE(marks.empty());
  for (const Pub& m : marks) EXPECT_TRUE(m.time == kFeb1 || m.time == kMar1);
  const Pub v = Of(pubs, 3211).at(0);
  EXPECT_TRUE(v.archive);
  EXPECT_EQ(v.period, 2);
  EXPECT_EQ(v.unit, "kW*h");
  EXPECT_EQ(Field(v.line, "NAME"), "Отчетные параметры//Энергия A- на начало месяца (тариф 1)");
  const Pub c = Of(pubs, 4719).at(0);
  EXPECT_FALSE(c.archive);
  EXPECT_EQ(c.period, 0);
  EXPECT_EQ(Field(c.line, "NAME"), "Энергия A- нарастающим итогом (всего)");
  EXPECT_EQ(Field(marks[0].line, "NAME"), "Отчетные параметры//ЧТЕНИЕ ЭНЕРГИИ НА КОНЕЦ МЕСЯЦА");
}

// A missing tariff is 0 with the missing-value attribute and flags the
// block's total; the month not finished yet flags everything and leaves
// its marker unpublished: its values serve no job, carry 'F' so that a
// smart poll asks them again, and its jobs stay due for its final values.
TEST_F(Epqs, MonthEnergyMissingTariffAndUnfinishedMonth) {
  for (const uint32_t id : {3300u, 3301u, 3309u}) {
    ASSERT_EQ(d.QueAdd(dev, id, kFeb1), 1);
    ASSERT_EQ(d.QueAdd(dev, id, kMar1), 1);
  }
  EXPECT_EQ(Decode(0x21, 0, 1 << 3, EnergyData(3, {1000, kMissing, 3000, 10000, 20000, 30000})), 1) << LastError();
  const auto pubs = Published(d);
  EXPECT_EQ(Seen(pubs, 3301), (Seq{{1, kFeb1, 1}, {9 | ATTR_REPOLL, kMar1, 10}}));
  EXPECT_EQ(Seen(pubs, 3302), (Seq{{0x11, kFeb1, 0}, {9 | ATTR_REPOLL, kMar1, 20}}));
  EXPECT_EQ(Seen(pubs, 3309),
            (Seq{{5, kFeb1, 1}, {13, kFeb1, 1}, {13, kFeb1, 4}, {13 | ATTR_REPOLL, kMar1, 10}, {13 | ATTR_REPOLL, kMar1, 30},
                  {13 | ATTR_REPOLL, kMar1, 60}}));
  const auto marks = Of(pubs, 3300);
  EXPECT_EQ(marks.size(), 3u);  // one after each value of February
  for (const Pub& m : marks) EXPECT_EQ(m.time, kFeb1);
  const auto due = p->jobs.Snapshot(true);
  ASSERT_EQ(due.size(), 3u);
  for (const QueEntry& e : due) EXPECT_EQ(e.time, kMar1) << e.id;
}

// The energy of today by the device's clock is not finished (its jobs stay
// due); the days are counted back from the meter's time.
TEST_F(Epqs, DayEnergy) {
  for (const uint32_t id : {4900u, 4921u}) {
    ASSERT_EQ(d.QueAdd(dev, id, kToday - 86400), 1);
    ASSERT_EQ(d.QueAdd(dev, id, kToday), 1);
  }
  EXPECT_EQ(Decode(0x31, 0, (1 << 3) + 2, EnergyData(1, {5000, 7000})), 1) << LastError();
  const auto pubs = Published(d);
  EXPECT_EQ(Seen(pubs, 4921), (Seq{{1, kToday - 86400, 5}, {9 | ATTR_REPOLL, kToday, 7}}));
  EXPECT_EQ(Seen(pubs, 4929), (Seq{{5, kToday - 86400, 5}, {13 | ATTR_REPOLL, kToday, 7}}));
  EXPECT_EQ(Seen(pubs, 4900), (Seq{{1, kToday - 86400, 1}}));
  EXPECT_EQ(Of(pubs, 4921).at(0).unit, "kVar*h");
  EXPECT_EQ(Of(pubs, 4921).at(0).period, 1);
  const auto due = p->jobs.Snapshot(true);
  ASSERT_EQ(due.size(), 2u);
  for (const QueEntry& e : due) EXPECT_EQ(e.time, kToday) << e.id;
}

// End-of-day readings stamped at the starts of the following days; a
// missing one is 0 marked as missing, not a real 0. Today's, stamped at
// tomorrow's start, is not over by the device's clock: flagged, it leaves
// its job due.
TEST_F(Epqs, DayEndReadings) {
  ASSERT_EQ(d.QueAdd(dev, 4700, kToday), 1);
  ASSERT_EQ(d.QueAdd(dev, 4700, kToday + 86400), 1);
  EXPECT_EQ(Decode(0x3A, 0, 1 << 3, EnergyData(0, {5000, kMissing})), 1) << LastError();
  const auto pubs = Published(d);
  EXPECT_EQ(Seen(pubs, 4700), (Seq{{1, kToday, 5}, {0x11 | 8 | ATTR_REPOLL, kToday + 86400, 0}}));
  EXPECT_EQ(Of(pubs, 4700).at(0).period, 1);
  const auto due = p->jobs.Snapshot(true);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].time, kToday + 86400);
}

TEST_F(Epqs, EmptyEnergyAnswers) {
  struct Case {
    int tab;
    std::string data;
    int result;
    const char* error;
  } cases[] = {
      {0x20, EnergyData(4, {}), -17, "[-17] Пустой ответ"},
      {0x21, EnergyData(4, {}).substr(0, 10), -17, "[-17] Пустой ответ"},
      {0x31, EnergyData(0, {1000}), -17, "[-17] Нет тарифов"},
      {0x3A, EnergyData(0, {}), 1, nullptr},  // no check: nothing to publish
      {0x3A, EnergyData(0, {}).substr(0, 14), 1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tab);
    EXPECT_EQ(Decode(c.tab, 0, 0, c.data), c.result);
    if (c.error) {
      EXPECT_EQ(LastError(), c.error);
    }
    EXPECT_TRUE(Published(d).empty());
  }
}

// A profile of today: intervals up to the meter's current one, empty
// records skipped, the jobs of the intervals ended done.
TEST_F(Epqs, ProfileOfToday) {
  std::vector<uint16_t> records(48);
  for (int i = 0; i < 48; i++) records[i] = static_cast<uint16_t>(i + 1);
  records[2] = 0xFFFF;
  ASSERT_EQ(d.QueAdd(dev, 1600, kToday), 1);
  ASSERT_EQ(d.QueAdd(dev, 1600 + 0x18, kToday + 2 * 1800), 1);
  ASSERT_EQ(d.QueAdd(dev, 1600 + 0x18, kToday + 21 * 1800), 1);  // not finished: no value
  EXPECT_EQ(Decode(0x18, 0, 0, ProfileData(kMeterNow, 1800, 0, records)), 1) << LastError();
  const auto pubs = Published(d);
  const auto values = Of(pubs, 1600 + 0x18);
  ASSERT_EQ(values.size(), 19u);  // 00:00 .. 09:30 less the empty record
  EXPECT_EQ(values[0].time, kToday);
  EXPECT_DOUBLE_EQ(values[0].value, 2);
  EXPECT_EQ(values[2].time, kToday + 3 * 1800);
  EXPECT_EQ(values[18].time, kToday + 19 * 1800);
  EXPECT_EQ(values[0].period, 1800);
  EXPECT_EQ(values[0].unit, "W*h");
  EXPECT_EQ(Field(values[0].line, "NAME"), "Графики нагрузки//Профиль энергия A+");
  EXPECT_EQ(Of(pubs, 1600).size(), 19u);
  EXPECT_EQ(Field(Of(pubs, 1600).at(0).line, "NAME"), "Графики нагрузки//ЧТЕНИЕ ГН");
  // The job of the interval not ended on the meter's clock stays due.
  const auto due = p->jobs.Snapshot(true);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].id, 1600u + 0x18);
  EXPECT_EQ(due[0].time, kToday + 21 * 1800);
  EXPECT_EQ(Of(pubs, 500).size(), 1u);  // the meter's clock
}

// 2024: the clocks go forward on 31 March at 02:00 by one hour. The meter
// leaves the hour's records empty; the later ones move back by it.
TEST_F(Epqs, SummerTimeGap) {
  ASSERT_EQ(Decode(0x80, 0x12, 0, Bytes({0xFF, 0xFF, 0xFF, 1, 0xFF, 0xFF, 0xFF, 0})), 1);
  const uint32_t mar31 = 1711843200;  // 2024-03-31 00:00 UTC
  const uint32_t meter = Packed(24, 4, 1, 10, 0, 0);
  std::vector<uint16_t> records(48);
  for (int i = 0; i < 48; i++) records[i] = static_cast<uint16_t>(i + 1);
  records[4] = records[5] = 0;
  // One day back from 1 April; the next day has no gap.
  for (int back : {1, 0}) {
    SCOPED_TRACE(back);
    EXPECT_EQ(Decode(0x10, 0, back << 7, ProfileData(meter, 1800, 0, records)), 1) << LastError();
    const auto values = Of(Published(d), 1616);
    if (back == 1) {
      ASSERT_EQ(values.size(), 46u);
      EXPECT_EQ(values[3].time, mar31 + 3 * 1800);
      EXPECT_DOUBLE_EQ(values[3].value, 8);
      EXPECT_EQ(values[4].time, mar31 + 4 * 1800);  // record 6: 03:00 on the meter's clock
      EXPECT_DOUBLE_EQ(values[4].value, 14);
      EXPECT_EQ(values[45].time, mar31 + 45 * 1800);
    } else {
      ASSERT_EQ(values.size(), 20u);  // 1 April up to 10:00, the empty records as 0
      EXPECT_DOUBLE_EQ(values[4].value, 0);
    }
  }
  // Records filled at the gap: the meter kept no gap.
  records[4] = 5;
  EXPECT_EQ(Decode(0x10, 0, 1 << 7, ProfileData(meter, 1800, 0, records)), 1);
  EXPECT_EQ(Of(Published(d), 1616).size(), 48u);
}

// A split answer's second half without a fitting first one is refused
// whole: its positions would lie outside the merge buffer.
TEST_F(Epqs, MergePositionsOutsideTheBufferAreRefused) {
  std::vector<uint16_t> records(1300, 7);
  p->savedBlocks = 255;
  EXPECT_EQ(Decode(0x11, 0, 0x40, ProfileData(kMeterNow, 60, 1, records)), -10);
  EXPECT_NE(LastError().find("вне буфера"), std::string::npos) << LastError();
  p->savedBlocks = 0;  // no first half: o + NBack is -1
  EXPECT_EQ(Decode(0x11, 0, 0x40, ProfileData(kMeterNow, 60, 3, std::vector<uint16_t>(10, 7))), -10);
  EXPECT_EQ(Of(Published(d), 1617).size(), 0u);
}

TEST_F(Epqs, FreeChannel) {
  std::string head = Le32(kMeterNow) + Le16(1800) + Le16(48) + Bytes({0, 1, 8, 0}) + Fmt(1, 1, 'k');
  std::string data = head;
  for (int i = 0; i < 48; i++) data += Le16(i == 1 ? 0x7FFF : static_cast<uint32_t>(static_cast<uint16_t>(-10 * i)));
  ASSERT_EQ(d.QueAdd(dev, 6400 + 1 + 0x42, kToday + 1800), 1);
  EXPECT_EQ(Decode(0x42, 0, 0, data), 1) << LastError();
  const auto pubs = Published(d);
  const auto values = Of(pubs, 6401 + 0x42);
  ASSERT_EQ(values.size(), 19u);  // 20 intervals before 10:00, one missing
  EXPECT_DOUBLE_EQ(values[1].value, -2.0);  // signed, x 1 / 10
  EXPECT_EQ(values[1].time, kToday + 2 * 1800);
  EXPECT_EQ(values[0].period, 1800);
  EXPECT_EQ(Field(values[0].line, "NAME").rfind("Графики нагрузки//Профиль03 ", 0), 0u) << values[0].line;
  EXPECT_EQ(Of(pubs, 6400).size(), 19u);
  EXPECT_TRUE(p->jobs.Snapshot(true).empty());
}

// A channel that is not programmed publishes nothing; its jobs are done,
// and the shared marker's of the day read.
TEST_F(Epqs, FreeChannelNotProgrammed) {
  const std::string data = Le32(kMeterNow) + Le16(1800) + Le16(48) + Bytes({0, 0xFF, 0xFF, 0xFF});
  ASSERT_EQ(d.QueAdd(dev, 6401 + 0x4F, kToday - 5 * 86400), 1);
  ASSERT_EQ(d.QueAdd(dev, 6401 + 0x4F, kToday), 1);
  ASSERT_EQ(d.QueAdd(dev, 6400, kToday), 1);
  ASSERT_EQ(d.QueAdd(dev, 6400, kToday - 86400), 1);
  EXPECT_EQ(Decode(0x4F, 0, 0, data), 1);
  std::vector<std::string> lines;
  EXPECT_TRUE(Published(d, &lines).empty());
  const auto left = p->jobs.Snapshot(true);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, 6400u);
  EXPECT_EQ(left[0].time, kToday - 86400);
}

TEST_F(Epqs, EventsAndStates) {
  const uint32_t at = Packed(24, 3, 13, 8, 30, 0), t = kToday - 86400 + 8 * 3600 + 1800;
  const std::string record = Le32(at) + Le16(0x8005) + Le16(0x4005);
  p->evContinue = 1;
  p->evOldest = kNow;
  p->evFrom = t + 1;
  EXPECT_EQ(Decode(0x50, 0, 11, Le32(kMeterNow) + Le16(300) + record + Le32(0) + Le16(0xFFFF) + Le16(0xFFFF)), 1);
  EXPECT_EQ(p->evLimit, 300);
  EXPECT_EQ(p->evOldest, t);
  EXPECT_EQ(p->evContinue, 0);  // older than wanted
  const auto pubs = Published(d);
  EXPECT_EQ(Seen(pubs, 8001), (Seq{{1, t, 0x8005}}));
  EXPECT_EQ(Seen(pubs, 8002), (Seq{{1, t, 0x4005}}));
  for (uint32_t bit : {0u, 2u, 15u}) EXPECT_DOUBLE_EQ(Of(pubs, 8030 + bit).at(0).value, 1) << bit;
  EXPECT_DOUBLE_EQ(Of(pubs, 8031).at(0).value, 0);
  EXPECT_TRUE(Of(pubs, 8042).empty());  // bits 12 and 13 are not published
  EXPECT_EQ(Field(Of(pubs, 8045).at(0).line, "NAME"), "Состояния//Летнее время");
  EXPECT_EQ(Of(pubs, 8010).size(), 1u);
  EXPECT_EQ(Of(pubs, 8012).size(), 1u);
  EXPECT_EQ(Of(pubs, 8024).size(), 1u);
  EXPECT_TRUE(Of(pubs, 8011).empty());
  EXPECT_EQ(Field(Of(pubs, 8024).at(0).line, "NAME"), "События//illegal operation");
  EXPECT_EQ(Of(pubs, 8001).at(0).period, 0);

  // A block without records ends the series; so does a short one.
  for (const std::string& data : {Le32(kMeterNow) + Le16(300), Le32(kMeterNow)}) {
    p->evContinue = 1;
    EXPECT_EQ(Decode(0x50, 0, 23, data), 1);
    EXPECT_EQ(p->evContinue, 0);
  }
}

TEST_F(Epqs, MomentaryValues) {
  std::string data = Le32(kMeterNow) + Fmt(1, 2, ' ') + Fmt(1, 1, ' ') + Fmt(1, 3, ' ') + Fmt(1, 0, 'k') +
                     Fmt(1, 3, ' ') + Fmt(1, 1, ' ');
  data += Le16(5001);
  for (int i = 0; i < 3; i++) data += Le16(2301);
  for (int i = 0; i < 3; i++) data += Le16(1500);
  for (int i = 0; i < 9; i++) data += Le16(static_cast<uint16_t>(-12));
  for (int i = 0; i < 3; i++) data += Le16(985);
  for (int i = 0; i < 3; i++) data += Le16(4000);
  ASSERT_EQ(data.size(), 96u);
  EXPECT_EQ(Decode(0x70, 2, 0, data), 1);
  const auto pubs = Published(d);
  EXPECT_EQ(Seen(pubs, 11201), (Seq{{1, kNow, 50.01}}));
  EXPECT_EQ(Of(pubs, 11201).at(0).unit, "Hz");
  EXPECT_EQ(Field(Of(pubs, 11201).at(0).line, "NAME"), "Частота");
  EXPECT_DOUBLE_EQ(Of(pubs, 11212).at(0).value, 230.1);
  EXPECT_DOUBLE_EQ(Of(pubs, 11221).at(0).value, 1.5);
  EXPECT_DOUBLE_EQ(Of(pubs, 11232).at(0).value, -12);
  EXPECT_EQ(Of(pubs, 11252).at(0).unit, "kVA");
  EXPECT_DOUBLE_EQ(Of(pubs, 11260).at(0).value, 0.985);
  EXPECT_EQ(Of(pubs, 11260).at(0).unit, "");
  EXPECT_DOUBLE_EQ(Of(pubs, 11272).at(0).value, 400);
  EXPECT_EQ(Field(Of(pubs, 11272).at(0).line, "NAME"), "Напряжение U_L23");
  EXPECT_EQ(pubs.size(), 23u);  // 22 values and the clock difference

  // Only the group 2; a short answer publishes nothing.
  EXPECT_EQ(Decode(0x70, 1, 0, data), 1);
  EXPECT_EQ(Decode(0x70, 2, 0, data.substr(0, 95)), 1);
  EXPECT_TRUE(Published(d).empty());
}

TEST_F(Epqs, Timers) {
  std::string data = Le32(kMeterNow);
  for (uint32_t i = 0; i < 4; i++) data += Le32(100000 + i);
  for (uint32_t i = 0; i < 15; i++) data += Le16(10 + i);
  EXPECT_EQ(Decode(0x90, 0, 0, data), 1);
  auto pubs = Published(d);
  EXPECT_EQ(Seen(pubs, 14401), (Seq{{1, kNow, 100000}}));
  EXPECT_EQ(Seen(pubs, 14404), (Seq{{1, kNow, 100003}}));
  EXPECT_EQ(Seen(pubs, 14405), (Seq{{1, kNow, 10}}));
  EXPECT_EQ(Seen(pubs, 14419), (Seq{{1, kNow, 24}}));
  EXPECT_EQ(Field(Of(pubs, 14419).at(0).line, "NAME"),
            "Счетчики и таймеры//таймер общей продолжительности подстройки часов");
  EXPECT_EQ(Of(pubs, 500).size(), 1u);
  EXPECT_EQ(p->clockOffset, 0);
  EXPECT_EQ(Decode(0x90, 0, 0, data.substr(0, 49)), 1);
  EXPECT_TRUE(Published(d).empty());
}

TEST_F(Epqs, ParameterTextsAndPeriods) {
  std::vector<std::string> lines;
  EXPECT_EQ(Decode(0x80, 0x0B, 0, "EPQS 1.23\"x"), 1);
  EXPECT_EQ(Decode(0x80, 0x0D, 0, std::string("Plant 7") + std::string(9, '\0')), 1);
  EXPECT_EQ(Decode(0x80, 0x0E, 0, "Substation 12 A1 and more"), 1);
  EXPECT_EQ(Decode(0x80, 0x14, 0, Le16(900)), 1);
  EXPECT_EQ(Decode(0x80, 0x16, 0, Le16(300)), 1);
  EXPECT_TRUE(Published(d, &lines).empty());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "KEY=VERS ID=1 VAL=\"EPQS 1.23'x\" TYPE=S");
  EXPECT_EQ(lines[1], "KEY=USER ID=1 VAL=\"Plant 7\" TYPE=S");
  EXPECT_EQ(lines[2], "KEY=PLACE ID=1 VAL=\"Substation 12 A1\" TYPE=S");
  EXPECT_EQ(p->profilePeriod, 900);
  EXPECT_EQ(p->freePeriod, 300);
}

TEST_F(Epqs, SerialNumberChecked) {
  snprintf(p->SERNUMB, sizeof p->SERNUMB, "EPQ345678");
  EXPECT_EQ(Decode(0x80, 0x0C, 0, Bytes({0x78, 0x56, 0x34, 0x00})), 1);
  EXPECT_EQ(Decode(0x80, 0x0C, 0, Bytes({0x79, 0x56, 0x34, 0x00})), -2);
  EXPECT_EQ(Decode(0x80, 0x0C, 0, Bytes({0x79, 0x56})), 1);  // too short: nothing checked
}

// FF FF FF: the European rule, on the last Sundays of the device's year.
TEST_F(Epqs, SummerAndWinterTime) {
  struct Case {
    std::string data;
    uint32_t now;
    uint8_t want[8];
  } cases[] = {
      {Bytes({0xFF, 0xFF, 0xFF, 1, 0xFF, 0xFF, 0xFF, 60}), 1434000000 /* 2015-06-11 */, {2, 29, 3, 1, 3, 25, 10, 60}},
      {Bytes({0x01, 0x28, 0x03, 1, 0x02, 0x31, 0x10, 0}), kNow, {1, 28, 3, 1, 2, 31, 10, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Decode(0x80, 0x12, 0, c.data, c.now), 1);
    EXPECT_EQ(std::vector<uint8_t>(p->summerWinter, p->summerWinter + 8), std::vector<uint8_t>(c.want, c.want + 8));
  }
  bool logged = false;
  Decode(0x80, 0x12, 0, cases[0].data, cases[0].now);
  for (auto& [type, text] : tst::Drain(d)) logged |= text == "to summer at 02:00 29/03 shift=1 deviation=60";
  EXPECT_TRUE(logged);
}

// Answers of every length to every table: each read stays inside the
// answer (the sanitizer build checks) and ends with a result.
TEST_F(Epqs, AnyAnswerLengthStaysInsideTheAnswer) {
  uint32_t seed = 54321;
  const auto next = [&] { return static_cast<char>((seed = seed * 1103515245u + 12345u) >> 16); };
  for (int tab : {0x10, 0x1F, 0x20, 0x21, 0x31, 0x3A, 0x40, 0x50, 0x70, 0x80, 0x90})
    for (int idx0 : tab == 0x80 ? std::vector<int>{0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x12, 0x14, 0x16} : std::vector<int>{0, 2})
      for (int n = 0; n <= 120; n++) {
        std::string data;
        for (int i = 0; i < n; i++) data += next();
        // Profiles: a second half (random block counts against a first
        // half of up to 255 blocks), or a whole answer (a first half
        // would read on).
        int idx1 = 0;
        if ((tab & 0xF0) == 0x10 && n % 2 == 0) {
          idx1 = 0x40;
          p->savedBlocks = static_cast<uint8_t>(next());
        } else if ((tab & 0xF0) == 0x10 && n >= 8) {
          data[7] = 0;
        }
        const int r = Decode(tab, idx0, idx1, data);
        EXPECT_TRUE(r == 1 || r == -17 || r == -2 || r == -10) << r;
        tst::Drain(d);
      }
}

}  // namespace
