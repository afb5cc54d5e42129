// Serial-number check and standard objects: the exact kernel lines a driver
// sends for device strings it was fed.
#include <gtest/gtest.h>

#include "Clock.h"
#include "TestDriver.h"

namespace {

using tst::KernelLines;
using tst::TestDriver;

// Runs the driver's serial check and its standard objects against a clock held at a fixed moment
// and compares the exact text sent to the kernel. A test links a device, puts into its record what
// the meter is supposed to have answered, calls CheckDevice or CheckStdParameter and then drains
// the message ring, so a later check sees only lines sent since. Published values take another
// way, through TestDriver's PrintLG into `published`, and are checked there.
constexpr uint32_t kNow = 1700000000;

class ExtdllCheck : public ::testing::Test {
 protected:
  ExtdllCheck() : clock_(kNow), use_(&clock_) {}

  _devdef* Link(int id, const char* devstr) {
    _devdef* dev = d_.AddDevInfo(id, devstr);
    d_.AddDevInfoEx(dev);
    return dev;
  }

  // The clock members stand before the driver, so they are built before d_ and outlive it.
  ts::FakeClock clock_;
  ts::ScopedClock use_;
  TestDriver d_;
};

TEST_F(ExtdllCheck, CheckDeviceLines) {
  struct Case {
    const char* devstr;
    const char* read;
    const char* name;
    int result;
    std::vector<std::string> lines;
    const char* sernumbAfter;
  };
  // A NEWDEV_ serial is replaced by the one read and reported as DEFDEV with the device id, here
  // 3. Two differing real serials give NEWDEV and -2 and leave SERNUMB alone, unless FLAGS=0x40
  // lets them pass. A null or empty name falls back to the serial. Double quotes become single
  // ones in the line, while SERNUMB keeps them as read.
  const Case cases[] = {
      {"SERNUMB=123 TYPE=39", "123", "x", 1, {}, "123"},
      {"SERNUMB=NEWDEV_4 TYPE=39", "0815", "A1140 \"Юг\"", 1,
       {"DEFDEV=3 SN=NEWDEV_4 NEWSN=0815 TYPE=ELSTER_A1140 NAME=\"A1140 'Юг'\""}, "0815"},
      {"SERNUMB=NEWDEV_4 TYPE=20", "0815", nullptr, 1,
       {"DEFDEV=3 SN=NEWDEV_4 NEWSN=0815 TYPE=UNKNOWN NAME=\"0815\""}, "0815"},
      {"SERNUMB=111 TYPE=9", "222", "", -2, {"NEWDEV=222 TYPE=ZMD NAME=\"222\""}, "111"},
      {"SERNUMB=111 TYPE=9 FLAGS=0x40", "222", "n", 1, {}, "111"},
      // A serial the meter sent cannot add keys: it is quoted.
      {"SERNUMB=111 TYPE=9", "2 X=1\r", "", -2, {"NEWDEV=\"2 X=1\" TYPE=ZMD NAME=\"2 X=1\""}, "111"},
      {"SERNUMB=NEWDEV_4 TYPE=9", "A\"B", "", 1, {"DEFDEV=3 SN=NEWDEV_4 NEWSN=\"A'B\" TYPE=ZMD NAME=\"A'B\""}, "A\"B"},
  };
  for (const Case& c : cases) {
    _devdef* dev = Link(3, c.devstr);
    snprintf(dev->plc->serial, sizeof dev->plc->serial, "%s", c.read);
    EXPECT_EQ(d_.CheckDevice(dev, c.name), c.result) << c.devstr;
    EXPECT_EQ(KernelLines(d_), c.lines) << c.devstr;
    EXPECT_STREQ(dev->plc->SERNUMB, c.sernumbAfter) << c.devstr;
    if (c.result == -2 || (dev->plc->FLAGS & PLC_ANY_SERIAL)) {
      EXPECT_STREQ(dev->plc->serial, "");
    }
    // AddDevInfoEx makes a record only where plc is null. If one record served two rows, the 0x40
    // of an earlier row would stay, since a string without FLAGS leaves that field as it was, and
    // the next mismatch would pass.
    delete dev->plc;
    dev->plc = nullptr;
  }
}

TEST_F(ExtdllCheck, MismatchReportsTheNewDevice) {
  _devdef* dev = Link(3, "SERNUMB=111 TYPE=5");
  snprintf(dev->plc->serial, sizeof dev->plc->serial, "222");
  EXPECT_EQ(d_.CheckDevice(dev, "Meter"), -2);
  // KernelLines would drop the info message; Drain keeps both, so their order can be checked.
  auto msgs = tst::Drain(d_);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0], std::make_pair(uint32_t{MSG_KERNEL}, std::string("NEWDEV=222 TYPE=ABB NAME=\"Meter\"")));
  EXPECT_EQ(msgs[1], std::make_pair(uint32_t{MSG_INFO},
                                    std::string("Обнаружено новое устройство 222 (ожидалось 111)")));
  char err[128];
  d_.GetLastError(err, sizeof err);
  EXPECT_STREQ(err, "[-2] Обнаружено новое устройство 222 (ожидалось 111)");
}

TEST_F(ExtdllCheck, ClockOffsetOncePerSession) {
  struct Case {
    bool linked;
    int offset;
    std::vector<std::string> lines;
  };
  // The limit is 180 seconds either way, itself still within: 181 adds a text to the alarm, 180
  // does not. With no object linked, 500 goes out as ALARM=0 and 5 sends nothing.
  const Case cases[] = {
      {true, 181, {"ALARM=42 LEV=1 TXT=\"S'1: ВремяУстройства - ВремяПК = 181s\""}},
      {true, -200, {"ALARM=42 LEV=1 TXT=\"S'1: ВремяУстройства - ВремяПК = -200s\""}},
      {true, 180, {"ALARM=42 LEV=1"}},
      {true, -180, {"ALARM=42 LEV=1"}},
      {false, 500, {"ALARM=0 LEV=1 TXT=\"S'1: ВремяУстройства - ВремяПК = 500s\""}},
      {false, 5, {}},
  };
  for (const Case& c : cases) {
    // Each row needs a driver of its own, because the first reading settles the offset for the
    // session and later ones are ignored.
    TestDriver d;
    _devdef* dev = d.AddDevInfo(1, "SERNUMB=7");
    d.AddDevInfoEx(dev);
    snprintf(dev->plc->serial, sizeof dev->plc->serial, "S\"1");
    if (c.linked) d.AddVarInfo(1, 500, 0, 'A', 42);
    // A negative offset wraps in unsigned arithmetic to the right time: -200 gives 1699999800.
    EXPECT_EQ(d.CheckStdParameter(dev, kNow + static_cast<uint32_t>(c.offset), 500), 1);
    EXPECT_EQ(KernelLines(d), c.lines) << c.offset;
    ASSERT_EQ(d.published.size(), 1u);
    EXPECT_EQ(d.published[0].mid, 500u);
    EXPECT_EQ(d.published[0].unit, "s");
    EXPECT_EQ(d.published[0].name, "Разное//Рассинхронизация, ВремяУстройства - ВремяПК, секунды");
    EXPECT_EQ(d.published[0].value, c.offset);
    EXPECT_EQ(d.published[0].time, kNow);
    EXPECT_EQ(dev->plc->clockOffset, c.offset);
    EXPECT_EQ(dev->plc->ovName, nullptr);  // the overrides were consumed

    // A second reading in the same session does nothing.
    EXPECT_EQ(d.CheckStdParameter(dev, kNow + 1000, 500), 1);
    EXPECT_TRUE(KernelLines(d).empty());
    EXPECT_EQ(d.published.size(), 1u);
    EXPECT_EQ(dev->plc->clockOffset, c.offset);
  }
}

TEST_F(ExtdllCheck, SessionObjects) {
  _devdef* dev = Link(2, "");
  snprintf(dev->plc->SERNUMB, sizeof dev->plc->SERNUMB, "A\"B");
  snprintf(dev->NAME, sizeof dev->NAME, "Ввод \"1\"");
  // A start 60 seconds back tells the two times of object 501 apart: 1 is published at the start,
  // 0 at the present moment.
  dev->plc->sessionStart = kNow - 60;

  EXPECT_EQ(d_.CheckStdParameter(dev, 0, 501), 1);
  ASSERT_EQ(d_.published.size(), 2u);
  EXPECT_EQ(d_.published[0].name, "Разное//Сеанс связи");
  EXPECT_EQ(d_.published[0].unit, "");
  EXPECT_EQ(d_.published[0].value, 1);
  EXPECT_EQ(d_.published[0].time, kNow - 60);
  EXPECT_EQ(d_.published[1].value, 0);
  EXPECT_EQ(d_.published[1].time, kNow);

  // 502 without a linked object: published, no alarm.
  d_.published.clear();
  EXPECT_EQ(d_.CheckStdParameter(dev, static_cast<uint32_t>(-1), 502), 1);
  EXPECT_TRUE(KernelLines(d_).empty());
  ASSERT_EQ(d_.published.size(), 1u);
  EXPECT_EQ(d_.published[0].name, "Разное//Код завершения сеанса связи");
  EXPECT_EQ(d_.published[0].value, -1);
  EXPECT_EQ(d_.published[0].time, kNow - 60);

  d_.AddVarInfo(2, 502, 0, 'E', 77);
  // The code is passed as unsigned and read back signed, so -8 travels as 4294967288. Here 0
  // counts as an error, at level 2 like -8, while -1 and 3 stay at level 1.
  const std::pair<int, const char*> codes[] = {
      {-1, "ALARM=77 LEV=1 TXT=\"Ввод '1' (A'B): Сеанс связи\""},
      {3, "ALARM=77 LEV=1"},
      {0, "ALARM=77 LEV=2 TXT=\"A'B: Ошибка сеанса связи 0\""},
      {-8, "ALARM=77 LEV=2 TXT=\"A'B: Ошибка сеанса связи -8\""},
  };
  for (auto& [code, line] : codes) {
    EXPECT_EQ(d_.CheckStdParameter(dev, static_cast<uint32_t>(code), 502), 1);
    EXPECT_EQ(KernelLines(d_), std::vector<std::string>{line}) << code;
  }

  d_.published.clear();
  // No object is linked to 504, yet its alarm is sent, as ALARM=0; 502 stayed silent in that
  // state.
  EXPECT_EQ(d_.CheckStdParameter(dev, static_cast<uint32_t>(-25), 504), 1);
  auto msgs = tst::Drain(d_);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].second, "ALARM=0 LEV=1 TXT=\"A'B : Корректировка времени (-25)\"");
  EXPECT_EQ(msgs[1], std::make_pair(uint32_t{MSG_INFO}, std::string("=== Корректировка произведена")));
  ASSERT_EQ(d_.published.size(), 1u);
  EXPECT_EQ(d_.published[0].name, "Разное//Корректировки времени");
  EXPECT_EQ(d_.published[0].unit, "s");
  EXPECT_EQ(d_.published[0].value, -25);
  EXPECT_EQ(d_.published[0].time, kNow);

  // 503 and ids outside 500..504 only answer 1.
  d_.published.clear();
  for (uint32_t mid : {503u, 499u, 505u}) EXPECT_EQ(d_.CheckStdParameter(dev, 1, mid), 1);
  EXPECT_TRUE(d_.published.empty());
  EXPECT_TRUE(tst::Drain(d_).empty());
}

// While the serial is still a NEWDEV_ one, the calls answer 0 and clockKnown stays 0, so the
// reading is not taken as the session's clock.
TEST_F(ExtdllCheck, NothingForAnUndefinedDevice) {
  _devdef* dev = Link(2, "SERNUMB=NEWDEV_9");
  for (uint32_t mid : {500u, 501u, 502u, 504u}) EXPECT_EQ(d_.CheckStdParameter(dev, kNow, mid), 0);
  EXPECT_TRUE(d_.published.empty());
  EXPECT_EQ(dev->plc->clockKnown, 0u);
  // AddDevInfoEx, which makes the record, is not called for this device, and both checks must
  // still answer 0.
  _devdef* bare = d_.AddDevInfo(3, "");
  EXPECT_EQ(d_.CheckStdParameter(bare, kNow, 500), 0);
  EXPECT_EQ(d_.CheckDevice(bare, "x"), 0);
}

}  // namespace
