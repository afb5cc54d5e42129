// EMS and GEM readouts: registers, billing values, maximum demand, events,
// status bits, the clock, the load profile and the meter's texts.
#include <string>
#include <vector>

#include "MemInd.h"
#include "NewObj.h"
#include "ReadoutFixture.h"
#include "times.h"

namespace {

uint32_t Mid(uint32_t code, uint32_t index, int archive) { return Key2MemInd(code << 16 | index, archive); }

class EmsTest : public ReadoutTest {
 protected:
  static constexpr uint32_t kReadout = kNow - 20;
  void SetUp() override {
    Device("SERNUMB=EMS000042", 12);
    p->clockKnown = 1;
    p->readoutTime = kReadout;
  }
  std::vector<tst::NewObj> Values(std::vector<std::pair<uint32_t, std::string>>* messages = nullptr) {
    std::vector<std::string> lines;
    for (auto& m : Messages()) {
      if (m.first == MSG_KERNEL) lines.push_back(m.second);
      if (messages) messages->push_back(m);
    }
    return tst::NewObjs(lines);
  }
};

TEST_F(EmsTest, RegistersBillingValuesDemandAndEvents) {
  Data({"1.8.1(000123.4*kWh)", "1.8.0(5)", "2.8.3*2(7.5)", "1.6.1(2.5*kW)(06-10-15,13:45)",
        "1.6.2(3)(00-00-00,00:00)", "F.F(00)", "C.7.0(12)", "C.2.1(06-10-01,10:00:00)", "C.7.1(06-10-02,01:00:00)",
        "C.7.2(06-10-02,02:00:00)", "M(061003010000061003020000)", "9.9.9(1)", "0.8.1(2)"});
  ASSERT_EQ(d.EMH_EMS_Data(dev, 0), 1);
  std::vector<std::pair<uint32_t, std::string>> messages;
  const auto v = Values(&messages);
  const struct {
    uint32_t mid;
    double value;
    uint32_t time;
  } want[] = {
      {Mid(8, 0, 0), 123.4, kReadout},
      {Mid(8, 4, 0), 5, kReadout},  // tariff 0: the total
      {Mid(7, 12, 1), 7.5, MakeSec(2006, 9, 1, 0, 0, 0)},
      {Mid(0xE, 0, 0), 2.5, MakeSec(2006, 10, 15, 13, 45, 0)},
      {601, 0, kReadout},
      {Mid(9, 4, 0), 12, kReadout},
      {Mid(9, 12, 0), 1, MakeSec(2006, 10, 1, 10, 0, 0)},
      {Mid(9, 0, 0), 0, MakeSec(2006, 10, 2, 1, 0, 0)},
      {Mid(9, 0, 0), 1, MakeSec(2006, 10, 2, 2, 0, 0)},
      {Mid(9, 0, 0), 1, MakeSec(2006, 10, 3, 1, 0, 0)},
      {Mid(9, 0, 0), 0, MakeSec(2006, 10, 3, 2, 0, 0)},
  };
  ASSERT_EQ(v.size(), std::size(want));
  for (size_t i = 0; i < v.size(); ++i) {
    EXPECT_EQ(v[i].mid, want[i].mid) << i;
    EXPECT_DOUBLE_EQ(v[i].value, want[i].value) << i;
    EXPECT_EQ(v[i].time, want[i].time) << i;
  }
  EXPECT_TRUE(v[2].archive);
  EXPECT_EQ(v[4].name, "Разное//Код ошибки");
  // Every line traced; the ones no row takes reported.
  int traced = 0;
  std::vector<std::string> infos;
  for (const auto& [type, text] : messages) {
    if (type == MSG_TRACE && text.rfind("<== ", 0) == 0) ++traced;
    if (type == MSG_INFO) infos.push_back(text);
  }
  EXPECT_EQ(traced, 13);
  EXPECT_EQ(infos, (std::vector<std::string>{"Не обработатна строка '9.9.9(1)'", "Не обработатна строка '0.8.1(2)'"}));
}

TEST_F(EmsTest, ClockAfterBothLines) {
  p->clockKnown = 0;
  Data({"0.9.1(12:19:50)"});
  ASSERT_EQ(d.EMH_EMS_Data(dev, 0), 1);
  EXPECT_TRUE(Values().empty());
  EXPECT_FALSE(p->clockKnown);
  // The meter's time advanced by the 20 s the readout took: 10 s ahead.
  Data({"0.9.1(12:19:50)", "0.9.2(06-11-01)"});
  ASSERT_EQ(d.EMH_EMS_Data(dev, 0), 1);
  const auto v = Values();
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].mid, 500u);
  EXPECT_EQ(v[0].value, 10);
  EXPECT_EQ(p->clockOffset, 10);
}

TEST_F(EmsTest, LoadProfileDays) {
  // Without a period nothing of the profile is published.
  Data({"1.4.0*1(0001)"});
  ASSERT_EQ(d.EMH_EMS_Data(dev, 0), 1);
  EXPECT_TRUE(Values().empty());

  Data({"0.8.5(15)", "0.4.0(1000)", "1.4.0(0001)", "1.4.0*1(0001000A)", "1.4.0*1(0003)", "2.4.0*2(0004)"});
  ASSERT_EQ(d.EMH_EMS_Data(dev, 0), 1);
  EXPECT_EQ(p->profilePeriod, 900);
  EXPECT_EQ(p->pulseConst, 1000u);
  const auto v = Values();
  ASSERT_EQ(v.size(), 4u);
  const uint32_t yesterday = MakeSec(2006, 10, 31, 0, 0, 0);
  // Value x constant x (3600 / period) / 10000.
  EXPECT_EQ(v[0].mid, Mid(2, 0, 1));
  EXPECT_EQ(v[0].period, 900);
  EXPECT_EQ(v[0].time, yesterday);
  EXPECT_DOUBLE_EQ(v[0].value, 0.4);
  EXPECT_EQ(v[1].time, yesterday + 900);
  EXPECT_DOUBLE_EQ(v[1].value, 4.0);
  EXPECT_EQ(v[2].time, yesterday + 1800);  // the next line goes on
  EXPECT_DOUBLE_EQ(v[2].value, 1.2);
  EXPECT_EQ(v[3].mid, Mid(3, 0, 1));
  EXPECT_EQ(v[3].time, MakeSec(2006, 10, 30, 0, 0, 0));  // another day starts again
}

// Stored months and profile days are named by how far back they lie on the
// meter's clock: a meter already in another day or month than the computer
// (12:20 on 1 November) has them filed by its own day, ahead or behind.
TEST_F(EmsTest, DaysAndMonthsCountBackFromTheMetersClock) {
  const struct {
    const char *date, *time;
    uint32_t month, day;  // one month and one day back on the meter
  } cases[] = {
      {"06-11-01", "12:20:00", MakeSec(2006, 10, 1, 0, 0, 0), MakeSec(2006, 10, 31, 0, 0, 0)},
      {"06-10-31", "23:50:00", MakeSec(2006, 9, 1, 0, 0, 0), MakeSec(2006, 10, 30, 0, 0, 0)},  // behind
      {"06-11-02", "00:10:00", MakeSec(2006, 10, 1, 0, 0, 0), MakeSec(2006, 11, 1, 0, 0, 0)},  // ahead, past midnight
      {"06-12-04", "12:20:00", MakeSec(2006, 11, 1, 0, 0, 0), MakeSec(2006, 12, 3, 0, 0, 0)},  // a month and 3 days ahead
  };
  for (const auto& c : cases) {
    p->clockKnown = 0;
    const std::string date = std::string("0.9.2(") + c.date + ")", time = std::string("0.9.1(") + c.time + ")";
    Data({time.c_str(), date.c_str(), "0.8.5(15)", "0.4.0(1000)", "1.8.1*1(5)", "1.4.0*1(0001)"});
    ASSERT_EQ(d.EMH_EMS_Data(dev, 0), 1);
    std::vector<tst::NewObj> v;
    for (const auto& x : Values())
      if (x.mid != 500) v.push_back(x);
    ASSERT_EQ(v.size(), 2u) << c.date;
    EXPECT_EQ(v[0].mid, Mid(7, 0, 1));
    EXPECT_EQ(v[0].time, c.month) << c.date;
    EXPECT_EQ(v[1].mid, Mid(2, 0, 1));
    EXPECT_EQ(v[1].time, c.day) << c.date;
  }
}

TEST_F(EmsTest, StatusDigits) {
  Data({"C.5(10000001)"});
  ASSERT_EQ(d.EMH_EMS_Data(dev, 0), 1);
  const auto v = Values();
  ASSERT_EQ(v.size(), 8u);
  for (size_t k = 0; k < 8; ++k) {
    EXPECT_EQ(v[k].mid, 602 + k);
    EXPECT_EQ(v[k].value, k == 0 || k == 7 ? 1 : 0) << k;
    EXPECT_EQ(v[k].time, kReadout);
  }
  EXPECT_EQ(v[0].name, "Состояние счетчика//Состояние реле");
  EXPECT_EQ(v[7].name, "Состояние счетчика//Есть приращение энергии");
}

TEST_F(EmsTest, SerialAndTexts) {
  Data({"0.0.0(42)", "0.0.1(V\"1)", "0.0.2(Halle 2)"});
  ASSERT_EQ(d.EMH_EMS_Data(dev, 0), 1);
  EXPECT_STREQ(p->serial, "EMS000042");
  EXPECT_EQ(Lines(), (std::vector<std::string>{"KEY=VERS SN=EMS000042 ID=1 VAL=\"V'1\" TYPE=S",
                                               "KEY=PLACE SN=EMS000042 ID=1 VAL=\"Halle 2\" TYPE=S"}));
  // A GEM meter of the same number is another meter.
  p->type = 35;
  Data({"0.0.0(42)", "1.8.1(1)"});
  EXPECT_EQ(d.EMH_EMS_Data(dev, 0), -2);
  const auto lines = Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].rfind("NEWDEV=GEM000042 ", 0), 0u) << lines[0];
  EXPECT_TRUE(tst::NewObjs(lines).empty());
}

TEST_F(EmsTest, MalformedAndOverlongLines) {
  Data({"1.8.1(1)", "1.8.2", "1.8.3(3)"});
  EXPECT_EQ(d.EMH_EMS_Data(dev, 0), -4);
  EXPECT_EQ(LastError(), "[-4] В строке #2 отсутствует '(' либо ')'");
  EXPECT_EQ(Values().size(), 1u);  // what came before stays published

  const std::string longValue = "1.8.1(" + std::string(512, '1') + ")";
  const std::string longSecond = "1.8.2(2)(" + std::string(600, 'x') + ")";
  Data({"1234567890.8.1.2(1)", longValue.c_str(), longSecond.c_str(), "1.8.3(3)"});
  ASSERT_EQ(d.EMH_EMS_Data(dev, 0), 1);
  std::vector<std::pair<uint32_t, std::string>> messages;
  const auto v = Values(&messages);
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].mid, Mid(8, 2, 0));  // 1.8.3
  int passed = 0;
  for (const auto& [type, text] : messages)
    if (type == MSG_INFO && text.rfind("Не обработатна строка", 0) == 0) ++passed;
  EXPECT_EQ(passed, 3);
}

}  // namespace
