// The people counter on a scripted line: one command frame, one answer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/DeviceRig.h"

namespace {

using pelvartest::Pub;

struct CounterRig : pelvartest::DeviceRig {
  CounterRig() : DeviceRig("PROTMODE=49 REVERS=0", 49) {}
  int Ask(const std::string& answer) {
    // The statistics command: XOR of positions 1..9 is D5.
    return Play("expect 0xC7D40100000000000000D593\n" + answer,
                [](PelvarDriver& d, _devdef* dev) { return d.ReadRSysNet(dev, static_cast<char>(0xD4)); });
  }
};

TEST(PeopleCounter, AnHourRecordGivesPeopleInAndOut) {
  CounterRig rig;
  ASSERT_EQ(rig.Ask("send 0xC79B0E05030F0002002A0011\n"), 1) << rig.LastError();
  std::vector<Pub> pubs;
  const std::vector<std::string> traces = rig.Traces(&pubs);
  ASSERT_EQ(pubs.size(), 2u);
  EXPECT_EQ(pubs[0].mid, 155020u);
  EXPECT_EQ(pubs[0].value, 42);
  EXPECT_EQ(pelvartest::Field(pubs[0].line, "NAME"), "Кол-во людей ВХОД");
  EXPECT_EQ(pubs[1].mid, 155021u);
  EXPECT_EQ(pubs[1].value, 17);
  EXPECT_FALSE(pubs[0].archive);
  const std::vector<std::string> want = {"Получение данных о статистике\n", "2015/03/05 14:00  ID=2:\n",
                                         "Счётчик 02 Кол-во людей ВХОД:  42\n", "Счётчик 02 Кол-во людей ВЫХОД: 17\n"};
  EXPECT_EQ(traces, want);
}

TEST(PeopleCounter, OtherAnswers) {
  struct Case {
    const char* name;
    std::string answer;
    int result;
    const char* text;  // a trace line or the error
  } cases[] = {
      {"no data", "send 0xC7A00E05030F1E0003\n", 1,
       "2015/03/05 14:30  Данные отсутствуют. Подключенные счётчики 0003\n"},
      {"unknown code", "send 0xC7110000\n", 1, nullptr},
      {"no opening flag", "send 0xC69B0E05030F0002002A0011\n", -10, "Отсутствует открывающий флаг"},
      {"hour record cut short", "send 0xC79B0E05030F00\n", -4, "0x9B"},
      {"silence", "pause 3300\n", -8, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CounterRig rig;
    EXPECT_EQ(rig.Ask(c.answer), c.result);
    std::vector<Pub> pubs;
    const std::vector<std::string> traces = rig.Traces(&pubs);
    EXPECT_TRUE(pubs.empty());
    if (c.result > 0 && c.text) {
      EXPECT_EQ(traces.back(), c.text);
    } else if (c.result < 0 && c.text) {
      EXPECT_NE(rig.LastError().find(c.text), std::string::npos) << rig.LastError();
    }
  }
}

}  // namespace
