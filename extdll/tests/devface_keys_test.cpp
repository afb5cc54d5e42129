// Numeric device keys: a whole number in its range is taken, any other text
// keeps the default and says so in one line that names the key and the text.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "Clock.h"
#include "TestDriver.h"

namespace {

using tst::TestDriver;

TEST(ExtdllKeys, TheNumberOfAKeyText) {
  struct Case {
    const char* text;
    int64_t lo, hi;
    bool hex;
    bool taken;
    int64_t value;
  } cases[] = {
      {"7000", 1, 600000, false, true, 7000},
      {"007", 0, 10, false, true, 7},
      {"-1", -1, 10, false, true, -1},
      {"-1", 0, 10, false, false, 0},
      {"abc", INT32_MIN, INT32_MAX, false, false, 0},
      {"7OOO", INT32_MIN, INT32_MAX, false, false, 0},
      {"O7", INT32_MIN, INT32_MAX, false, false, 0},
      {"5O", INT32_MIN, INT32_MAX, false, false, 0},
      {"", INT32_MIN, INT32_MAX, false, false, 0},
      {"-", INT32_MIN, INT32_MAX, false, false, 0},
      {"+5", INT32_MIN, INT32_MAX, false, false, 0},
      {" 5", INT32_MIN, INT32_MAX, false, false, 0},
      {"5 ", INT32_MIN, INT32_MAX, false, false, 0},
      {"1.5", INT32_MIN, INT32_MAX, false, false, 0},
      {"99999999999", INT32_MIN, INT32_MAX, false, false, 0},
      {"99999999999999999999999", INT32_MIN, INT32_MAX, false, false, 0},
      {"2147483647", INT32_MIN, INT32_MAX, false, true, INT32_MAX},
      {"-2147483648", INT32_MIN, INT32_MAX, false, true, INT32_MIN},
      {"0x400", 0, UINT32_MAX, true, true, 0x400},
      {"0X1f", 0, UINT32_MAX, true, true, 0x1F},
      {"0xFFFFFFFF", 0, UINT32_MAX, true, true, 0xFFFFFFFF},
      {"4294967295", 0, UINT32_MAX, true, true, 0xFFFFFFFF},
      {"1024", 0, UINT32_MAX, true, true, 1024},
      {"0x100000000", 0, UINT32_MAX, true, false, 0},
      {"0x", 0, UINT32_MAX, true, false, 0},
      {"0x4G", 0, UINT32_MAX, true, false, 0},
      {"-0x4", INT32_MIN, UINT32_MAX, true, false, 0},
      {"0x400", 0, UINT32_MAX, false, false, 0},  // hexadecimal only where the key takes it
      {"400h", 0, UINT32_MAX, true, false, 0},
  };
  for (const Case& c : cases) {
    int64_t v = 0;
    EXPECT_EQ(KeyNumber(c.text, c.lo, c.hi, c.hex, &v), c.taken) << c.text;
    EXPECT_EQ(v, c.value) << c.text;
  }
}

// The framework's keys through the device string: the value taken, or the
// default with one warning.
TEST(ExtdllKeys, TheFrameworksKeysTakenOrRefusedAloud) {
  struct Case {
    const char* text;
    int32_t _devdef::*field;
    int32_t value;
    const char* warning;  // "" for none
  } cases[] = {
      {"RESP=2500", &_devdef::RESP, 2500, ""},
      {"RESP=-1", &_devdef::RESP, 7000,
       "Ключ RESP='-1' не принят (нужно число миллисекунд от 1 до 600000): действует 7000 мс\n"},
      {"RESP=abc", &_devdef::RESP, 7000,
       "Ключ RESP='abc' не принят (нужно число миллисекунд от 1 до 600000): действует 7000 мс\n"},
      {"RESP=7OOO", &_devdef::RESP, 7000,
       "Ключ RESP='7OOO' не принят (нужно число миллисекунд от 1 до 600000): действует 7000 мс\n"},
      {"RESP=99999999999", &_devdef::RESP, 7000,
       "Ключ RESP='99999999999' не принят (нужно число миллисекунд от 1 до 600000): действует 7000 мс\n"},
      {"RESP=0", &_devdef::RESP, 7000,
       "Ключ RESP='0' не принят (нужно число миллисекунд от 1 до 600000): действует 7000 мс\n"},
      {"REVERS=0", &_devdef::REVERS, 0, ""},
      {"REVERS=-1", &_devdef::REVERS, 50,
       "Ключ REVERS='-1' не принят (нужно число миллисекунд от 0 до 60000): действует 50 мс\n"},
      {"WSILENT=60001", &_devdef::WSILENT, 0,
       "Ключ WSILENT='60001' не принят (нужно число миллисекунд от 0 до 60000): действует 0 мс\n"},
      {"MINDELTA=2", &_devdef::MINDELTA, 2, ""},
      {"MAXCORR=-8", &_devdef::MAXCORR, 8,
       "Ключ MAXCORR='-8' не принят (нужно число секунд от 0 до 2147483647): действует 8 с\n"},
      {"MAXDELTA=abc", &_devdef::MAXDELTA, 360,
       "Ключ MAXDELTA='abc' не принят (нужно число секунд от 0 до 2147483647): действует 360 с\n"},
      {"TOUT=1x", &_devdef::TOUT, 10,
       "Ключ TOUT='1x' не принят (нужно целое число от 0 до 2147483647): действует 10\n"},
      {"TOUTCNT=30", &_devdef::TOUTCNT, 30, ""},
      {"METERBAUD=2400", &_devdef::METERBAUD, 2400, ""},
      {"METERBAUD=100", &_devdef::METERBAUD, 0,
       "Ключ METERBAUD='100' не принят (нужно целое число от 300 до 115200): действует 0\n"},
  };
  for (const Case& c : cases) {
    TestDriver d;
    _devdef* dev = d.AddDevInfo(1, c.text);
    EXPECT_EQ(dev->*c.field, c.value) << c.text;
    const auto messages = tst::Drain(d);
    if (!*c.warning) {
      EXPECT_TRUE(messages.empty()) << c.text;
      continue;
    }
    ASSERT_EQ(messages.size(), 1u) << c.text;
    EXPECT_EQ(messages[0].first, static_cast<uint32_t>(MSG_WARNING)) << c.text;
    EXPECT_EQ(messages[0].second, c.warning);
  }
}

// A device string that does not read whole is refused with the driver's
// error: no key of it is used, none after an open quote reaches the meter.
TEST(ExtdllKeys, ADeviceStringThatDoesNotReadIsRefusedWhole) {
  for (const char* text : {"DEVTYPE=\"EMH TERM=2 SERNUMB=SIM_ELV0001 NAME=", "RESP=2500 PASSW=\"12345 TERM=7 NAME=x",
                           "RESP=2500 ;PASSW=1", "RESP=2500 junk"}) {
    TestDriver d;
    EXPECT_EQ(d.AddDevInfo(1, text), nullptr) << text;
    EXPECT_EQ(d.devs, nullptr) << text;
    const auto messages = tst::Drain(d);
    ASSERT_EQ(messages.size(), 1u) << text;
    EXPECT_EQ(messages[0].first, static_cast<uint32_t>(MSG_ERROR)) << text;
    EXPECT_EQ(messages[0].second.rfind("Ошибка в строке устройства 1: ", 0), 0u) << messages[0].second;
    EXPECT_EQ(messages[0].second.find("12345"), std::string::npos) << "the password is not shown";
  }
  // A device linked before keeps what it had.
  TestDriver d;
  _devdef* dev = d.AddDevInfo(1, "RESP=2500");
  EXPECT_EQ(d.AddDevInfo(1, "RESP=3000 NAME=\"open"), nullptr);
  EXPECT_EQ(dev->RESP, 2500);
}

TEST(ExtdllKeys, ARefusedKeyGoesBackToItsDefault) {
  // As MAXDAYS does: an earlier link's value does not outlive a slip.
  TestDriver d;
  _devdef* dev = d.AddDevInfo(1, "RESP=2500 NSTANC=4");
  d.AddDevInfo(1, "RESP=25OO NSTANC=x");
  EXPECT_EQ(dev->RESP, 7000);
  EXPECT_EQ(d.NSTANC, -1);
  EXPECT_EQ(tst::Drain(d).size(), 2u);
}

// A stop request ends a long sleep of the driver thread at once.
TEST(ExtdllKeys, ASleepEndsAtAStop) {
  // Shared with the sleeper, which outlives the test when the sleep ignores
  // the stop.
  auto d = std::make_shared<TestDriver>();
  auto done = std::make_shared<std::promise<void>>();
  auto ended = done->get_future();
  d->stop = 1;
  std::thread([d, done] {
    d->Sleep2(600000);
    done->set_value();
  }).detach();
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

}  // namespace
