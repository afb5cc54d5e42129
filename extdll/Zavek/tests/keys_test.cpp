// The device keys with a range of the driver's own (RESP, REVERS): one
// reader, one line naming the value in force, which is the one the driver
// waits with; and each configuration string starting from the defaults.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TestDriver.h"
#include "Zavek.h"

namespace {

struct KeyCase {
  const char* text;
  int32_t _devdef::*field;
  int32_t value;
  const char* line;  // "" for none
};

TEST(ZavekKeys, WaitKeysAreReadOnceAndSayWhatHolds) {
  const KeyCase cases[] = {
      {"RESP=abc", &_devdef::RESP, 5000,
       "Ключ RESP='abc' не принят (нужно число миллисекунд от 0 до 600000): действует 5000 мс\n"},
      {"RESP=0", &_devdef::RESP, 500, "Ключ RESP='0' меньше наименьшего: действует 500 мс\n"},
      {"RESP=2000", &_devdef::RESP, 2000, ""},
      {"REVERS=abc", &_devdef::REVERS, 50,
       "Ключ REVERS='abc' не принят (нужно число миллисекунд от 0 до 60000): действует 50 мс\n"},
      {"REVERS=0", &_devdef::REVERS, 0, ""},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.text);
    ZavekDriver d;
    _devdef* dev = d.AddDevInfo(1, c.text);
    ASSERT_EQ(d.AddDevInfoEx(dev), 1);
    EXPECT_EQ(dev->*c.field, c.value);
    std::vector<std::string> said;
    for (auto& [type, text] : tst::Drain(d)) said.push_back(text);
    if (*c.line)
      EXPECT_EQ(said, std::vector<std::string>{c.line});
    else
      EXPECT_TRUE(said.empty());
  }
}

TEST(ZavekKeys, ASecondStringWithRefusedKeysGetsTheDefaults) {
  ZavekDriver d;
  _devdef* dev = d.AddDevInfo(1, "RESP=2000 REVERS=10 TERM=5 WAITPIK16=100");
  ASSERT_EQ(d.AddDevInfoEx(dev), 1);
  d.AddDevInfo(1, "RESP=2OOO REVERS=1O TERM=x WAITPIK16=-1");
  ASSERT_EQ(d.AddDevInfoEx(dev), 1);
  EXPECT_EQ(dev->RESP, 5000);
  EXPECT_EQ(dev->REVERS, 50);
  EXPECT_EQ(ZavekDriver::Plc(dev)->TERM, -1);
  EXPECT_EQ(ZavekDriver::Plc(dev)->WAITPIK16, 5000);
}

}  // namespace
