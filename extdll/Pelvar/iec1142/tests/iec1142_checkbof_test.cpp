// Register readings at the start of the day and month derived from two
// cumulative reads and the energies of the day and month.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "Iec1142Fixture.h"

namespace {

using namespace iec;

class Iec1142StartOf : public Iec1142Decode {
 protected:
  static constexpr uint32_t kMarch = 1709251200;  // 2024-03-01 00:00

  void SetUp() override {
    Iec1142Decode::SetUp();
    p->cumDecimals = 4;
    Fill(p->prevCum[1], kNow - 1000, {100.0, 50.12345, 7, 0});
    Fill(p->cum[1], kNow, {110.0, 50.12345, 9, 0});
    Fill(p->daily[1], kNow - 500, {2.5, 1, 0.5, 0});
    Fill(p->monthly[1], kNow - 800, {20, 3, 1, 0});
  }
  static void Fill(PelvarPlc::EmpBlock& b, uint32_t t, std::initializer_list<double> v) {
    b.time = t;
    std::copy(v.begin(), v.end(), b.value);
  }
  // Takes the driver's messages: the values into pubs, the level-2 log
  // lines into log.
  void Take() {
    std::vector<std::string> lines;
    log.clear();
    for (auto& [type, text] : tst::Drain(d)) {
      if (type == MSG_KERNEL) lines.push_back(text);
      if (type == 2) log.push_back(text);
    }
    pubs = Parse(lines);
  }
  bool Has(const std::string& line) const { return std::find(log.begin(), log.end(), line) != log.end(); }
  std::vector<Pub> pubs;
  std::vector<std::string> log;
};

TEST_F(Iec1142StartOf, DayInterpolatedMonthFromLatest) {
  CheckBOF(p, 1);
  Take();
  ASSERT_EQ(pubs.size(), 10u);
  for (int k = 0; k < 5; k++) {
    EXPECT_EQ(pubs[k].mid, Mid(8, 10 + k, false));
    EXPECT_EQ(pubs[k].time, kToday);
    EXPECT_EQ(pubs[k].attr, 2);
    EXPECT_EQ(pubs[5 + k].time, kMarch);
    EXPECT_EQ(pubs[5 + k].attr, 2);
  }
  EXPECT_DOUBLE_EQ(pubs[0].value, 102.5);  // 105.0 at the daily read, less 2.5
  EXPECT_NEAR(pubs[1].value, 49.12345, 1e-7);  // equal reads: taken unrounded
  EXPECT_DOUBLE_EQ(pubs[2].value, 7.5);  // 8.0 less 0.5
  EXPECT_NEAR(pubs[4].value, 102.5 + 49.12345 + 7.5, 1e-7);
  EXPECT_DOUBLE_EQ(pubs[5].value, 90);  // latest register less the month's energy
  EXPECT_NEAR(pubs[9].value, 90 + 47.12345 + 8, 1e-7);
}

TEST_F(Iec1142StartOf, LogLines) {
  CheckBOF(p, 1);
  Take();
  EXPECT_TRUE(Has("Расчёт показаний A- на начало суток 2024/03/14\n"));
  EXPECT_TRUE(Has("Показ.нараст.итогом(Зона1) 100,110 => берём 105\n"));
  EXPECT_TRUE(Has("Показ.нараст.итогом(Зона3) 7,9 => берём 8\n"));
  // Equal reads are taken without a line.
  for (const std::string& line : log) EXPECT_EQ(line.find("(Зона2)"), std::string::npos) << line;
  EXPECT_TRUE(Has("Расчёт показаний A- на начало месяца 2024/03/01\n"));
}

TEST_F(Iec1142StartOf, RefusedParts) {
  struct Case {
    const char* name;
    std::function<void(PelvarPlc*)> change;
    size_t values;  // published
    bool dayRefused, monthRefused;
  } cases[] = {
      {"DailyAfterLatestRead", [](PelvarPlc* q) { q->daily[1].time = kNow + 10; }, 5, true, false},
      {"DailyBeforePrevious", [](PelvarPlc* q) { q->daily[1].time = kNow - 1001; }, 5, true, false},
      {"MonthlyOutside", [](PelvarPlc* q) { q->monthly[1].time = kNow + 1; }, 5, false, true},
      {"NoPreviousRead", [](PelvarPlc* q) { q->prevCum[1].time = 0; }, 0, false, false},
      {"NoLatestRead", [](PelvarPlc* q) { q->cum[1].time = 0; }, 0, false, false},
      // Two reads at one time with different values: no interpolation.
      {"SameTimeOtherValues",
       [](PelvarPlc* q) { q->prevCum[1].time = q->daily[1].time = q->monthly[1].time = kNow; }, 5, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.change(p);
    CheckBOF(p, 1);
    Take();
    EXPECT_EQ(pubs.size(), c.values);
    EXPECT_EQ(Has("Отказ расчёта на нач.суток (плохая метка суточного)\n"), c.dayRefused);
    EXPECT_EQ(Has("Отказ расчёта на нач.месяца (плохая метка месячного)\n"), c.monthRefused);
    if (c.values == 0) {
      EXPECT_TRUE(log.empty());
    }
  }
}

TEST_F(Iec1142StartOf, DecimalsOutOfRangeStopAtTheFirstInterpolation) {
  p->cumDecimals = 10;
  EXPECT_THROW(CheckBOF(p, 1), RoundError);
  // Without an interpolation nothing is rounded.
  SetUp();
  p->cumDecimals = -10;
  p->cum[1].value[0] = p->prevCum[1].value[0];
  p->cum[1].value[2] = p->prevCum[1].value[2];
  EXPECT_NO_THROW(CheckBOF(p, 1));
  EXPECT_EQ(Published(d).size(), 10u);
}

}  // namespace
