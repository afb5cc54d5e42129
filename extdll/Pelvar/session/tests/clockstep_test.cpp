// Session step 2 with stand-in set-time commands: which command runs with
// which argument, the report lines for the kernel, and how the session goes
// on afterwards.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "Clock.h"
#include "SessionHarness.h"
#include "StandIn.h"
#include "TestDriver.h"
#include "times.h"

namespace {

class ClockStep : public ::testing::Test {
 protected:
  // A device of the type whose meter shows second `second` with difference d.
  _devdef* Device(uint32_t type, int32_t d, int second, int autosynch, const char* extra = "") {
    const std::string devstr = std::string("SERNUMB=S7 ") + extra;
    _devdef* dev = drv.AddDevInfo(1, devstr.c_str());
    EXPECT_EQ(drv.AddDevInfoEx(dev), 1);
    p = PelvarDriver::Plc(dev);
    snprintf(p->SERNUMB, sizeof p->SERNUMB, "S\"7");  // quoted in the kernel lines
    p->type = type;
    p->clockKnown = 1;
    p->clockOffset = d;
    p->AUTOSYNCH = autosynch;
    p->synch = 1;
    now = MakeSec(2026, 6, 10, 12, 0, second) - static_cast<uint32_t>(d);
    clock.SetWall(now);
    tst::Drain(drv);
    drv.ClearCalls();
    return dev;
  }
  // Runs the step: (result, session ends), with the messages it wrote.
  std::pair<int, bool> Run(_devdef* dev, int r = 1) {
    bool end = false;
    const int result = drv.ClockStep(dev, r, &end);
    for (auto& [type, text] : tst::Drain(drv))
      if (type == MSG_KERNEL || type == MSG_INFO) lines.push_back(text);
    return {result, end};
  }

  tst::TzPin tz{"Europe/Berlin"};
  ts::FakeClock clock;
  ts::ScopedClock use{&clock};
  tst::SessionKernel kernel;
  StandInDriver drv;
  PelvarPlc* p = nullptr;
  uint32_t now = 0;
  std::vector<std::string> lines;
};

TEST_F(ClockStep, CorrectionReportedToTheKernel) {
  _devdef* dev = Device(3, 30, 40, 2);
  EXPECT_EQ(Run(dev), std::make_pair(1, false));
  EXPECT_EQ(drv.Calls(), std::vector<std::string>{"SetTime_SL7000 1 " + std::to_string(now + 22)});
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "ALARM=0 LEV=1 TXT=\"S'7: Выполнена Корректировка времени (-8 секунд)\"",
                       "DEVLOGS=1 LEV=1 TM=" + std::to_string(now) +
                           " CODE=1000000 TEXT=\"Tesmora: Корректировка времени -8 с\"",
                       "*** КОРРЕКТИРОВКА ВРЕМЕНИ: [1] OK"}));
  EXPECT_EQ(p->synch, 0);
  EXPECT_EQ(p->clockKnown, 0u);  // measured again by the next reading
  // Until then the reads of the session (a walk's days over on the meter's
  // clock) count on the meter's new time: 8 s of the 30 set back.
  EXPECT_EQ(p->clockOffset, 22);
}

TEST_F(ClockStep, ANegativeMaxcorrIsRefusedAloud) {
  // A meter 20 s ahead is set back by the default 8 s, never 8 s further on.
  const std::string warning =
      "Ключ MAXCORR='-8' не принят (нужно число секунд от 0 до 2147483647): действует 8 с\n";
  bool said = false;
  _devdef* dev = drv.AddDevInfo(1, "SERNUMB=S7 MAXCORR=-8");
  for (auto& [type, text] : tst::Drain(drv)) said |= type == MSG_WARNING && text == warning;
  EXPECT_TRUE(said);
  EXPECT_EQ(dev->MAXCORR, 8);
  dev = Device(3, 20, 40, 2, "MAXCORR=-8");
  EXPECT_EQ(Run(dev), std::make_pair(1, false));
  EXPECT_EQ(drv.Calls(), std::vector<std::string>{"SetTime_SL7000 1 " + std::to_string(now + 20 - 8)});
}

TEST_F(ClockStep, FailedCommand) {
  drv.setTime = [&](_devdef*, int) { return drv.SesErr(-8, "Нет ответа"); };
  _devdef* dev = Device(3, 30, 40, 2);
  EXPECT_EQ(Run(dev), std::make_pair(1, false));  // the session goes on
  EXPECT_EQ(lines, (std::vector<std::string>{"ALARM=0 LEV=1 TXT=\"S'7: Корректировка времени не выполнена, ошибка (-8)\"",
                                             "*** КОРРЕКТИРОВКА ВРЕМЕНИ: [-8] Нет ответа"}));
  EXPECT_EQ(p->clockOffset, 30);  // the meter's clock as it was
  lines.clear();
  dev = Device(3, 400, 40, 0);  // a synchronisation session ends with the code
  EXPECT_EQ(Run(dev), std::make_pair(-8, true));
  EXPECT_EQ(drv.Calls(), std::vector<std::string>{"SetTime_SL7000 1 " + std::to_string(now + 400 - 400)});
}

TEST_F(ClockStep, RefusalsWriteOnlyTheirReason) {
  struct Case {
    int32_t d;
    int second;
    int autosynch;
    bool known;
    std::pair<int, bool> result;
    const char* line;
  } cases[] = {
      {5, 30, 2, true, {1, false}, "*** КОРРЕКТИРОВКА ВРЕМЕНИ: [1] ОТКАЗ: DiffTime(5) < MINDELTA(5)"},
      {5, 30, 0, true, {1, true}, "*** КОРРЕКТИРОВКА ВРЕМЕНИ: [1] ОТКАЗ: DiffTime(5) < MINDELTA(5)"},
      {30, 56, 2, true, {1, false}, "*** КОРРЕКТИРОВКА ВРЕМЕНИ: [1] ОТЛОЖЕНО: окончание минуты"},
      {30, 3, 2, true, {1, false}, "*** КОРРЕКТИРОВКА ВРЕМЕНИ: [1] ОТЛОЖЕНО: в данный момент малорезультативно"},
      {30, 40, 2, false, {1, false},
       "*** КОРРЕКТИРОВКА ВРЕМЕНИ: [-14] It's impossible to synchronize because the time is not known"},
      {30, 40, 0, false, {-14, true},
       "*** КОРРЕКТИРОВКА ВРЕМЕНИ: [-14] It's impossible to synchronize because the time is not known"},
  };
  for (const Case& c : cases) {
    lines.clear();
    _devdef* dev = Device(3, c.d, c.second, c.autosynch);
    p->clockKnown = c.known;
    EXPECT_EQ(Run(dev), c.result) << c.line;
    EXPECT_EQ(lines, std::vector<std::string>{c.line});
    EXPECT_TRUE(drv.Calls().empty()) << c.line;
  }
}

TEST_F(ClockStep, CommandsByFamily) {
  constexpr int64_t kT = INT64_MIN;  // the argument is the meter's new time
  struct Case {
    uint32_t type;
    const char* extra;
    int autosynch;
    int32_t d;
    int second;  // of the meter
    int32_t corr;
    const char* command;
    int64_t arg;
  } cases[] = {
      {10, "", 2, 30, 40, 8, "SetTime_LGZ", kT},
      {3, "", 2, -30, 20, -8, "SetTime_SL7000", kT},
      {38, "", 2, 30, 40, 8, "SetTime_SL7000", kT},
      {51, "", 2, 30, 40, 8, "SetTime_SL7000", kT},
      {55, "", 2, 30, 40, 8, "SetTime_SL7000", kT},
      {8, "MAXCORR=40", 2, 30, 40, 30, "IEC1142CorrTime", 20},
      {12, "MAXCORR=40", 2, -30, 20, -30, "IEC1142CorrTime", -20},
      {13, "MAXCORR=8", 2, 30, 40, 8, "IEC1142CorrTime", 8},
      {7, "PROTMODE=20 MAXCORR=40", 2, 30, 40, 30, "IEC1142CorrTime", 20},
      {11, "PROTMODE=0", 0, 30, 40, 30, "IEC1142SetTime", kT},
  };
  for (const Case& c : cases) {
    _devdef* dev = Device(c.type, c.d, c.second, c.autosynch, c.extra);
    EXPECT_GT(Run(dev).first, 0) << c.type;
    const int64_t arg = c.arg == kT ? int64_t{now} + c.d - c.corr : c.arg;
    EXPECT_EQ(drv.Calls(), std::vector<std::string>{std::string(c.command) + " 1 " + std::to_string(arg)}) << c.type;
  }
  lines.clear();
  _devdef* dev = Device(5, 30, 40, 2);
  EXPECT_EQ(Run(dev), std::make_pair(1, false));
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "ALARM=0 LEV=1 TXT=\"S'7: Корректировка времени не выполнена, ошибка (-14)\"",
                       "*** КОРРЕКТИРОВКА ВРЕМЕНИ: [-14] Синхронизация времени не поддерживается драйвером"}));
}

TEST_F(ClockStep, HowTheSessionGoesOn) {
  // Type 4 ends the session and drops its requests; type 42 closes the meter's
  // session and goes on; type 10 keeps its clock difference.
  _devdef* dev = Device(4, 5, 40, 2);
  p->optionSelect[2] = '1';
  dev->req = 0x38;
  EXPECT_EQ(Run(dev), std::make_pair(1, true));
  EXPECT_EQ(dev->req, 0x20);
  EXPECT_EQ(p->clockKnown, 0u);

  dev = Device(42, 5, 40, 2);
  p->optionSelect[2] = '1';
  EXPECT_EQ(Run(dev), std::make_pair(1, false));
  EXPECT_EQ(p->optionSelect[2], 0);  // CloseDev ran

  drv.setTime = [&](_devdef*, int) { return drv.SesErr(-16, "x"); };
  dev = Device(10, 30, 40, 2);
  EXPECT_EQ(Run(dev), std::make_pair(1, false));
  EXPECT_EQ(p->clockKnown, 1u);
}

TEST_F(ClockStep, ProgrammingModeFirst) {
  // An IEC 62056-21 meter outside programming mode is opened again and its
  // clock read when no difference is known yet.
  drv.readData = [&](_devdef*, uint32_t) {
    p->clockKnown = 1;
    return 1;
  };
  _devdef* dev = Device(9, 5, 40, 2);
  p->clockKnown = 0;
  EXPECT_EQ(Run(dev), std::make_pair(1, false));
  EXPECT_EQ(drv.Calls(), (std::vector<std::string>{"OpenDev 1 A", "ReadData 49155 -1 2"}));
  EXPECT_EQ(lines.back(), "*** КОРРЕКТИРОВКА ВРЕМЕНИ: [1] ОТКАЗ: DiffTime(5) < MINDELTA(5)");
  // In programming mode with a known difference: neither.
  dev = Device(9, 5, 40, 2);
  p->optionSelect[2] = '1';
  Run(dev);
  EXPECT_TRUE(drv.Calls().empty());
}

TEST_F(ClockStep, ElsterWithoutPort) {
  _devdef* dev = Device(39, 30, 40, 0);
  EXPECT_EQ(Run(dev), std::make_pair(-14, true));
  EXPECT_EQ(lines.back(),
            "*** КОРРЕКТИРОВКА ВРЕМЕНИ: [-14] Установка реализована, но не проверена. Свяжитесь с разработчиком");
  lines.clear();
  drv.readData = [&](_devdef*, uint32_t code) {
    if (code == 862001) p->a1140Correcting = 1;
    return 1;
  };
  dev = Device(41, 30, 40, 2);
  EXPECT_EQ(Run(dev), std::make_pair(1, false));
  EXPECT_EQ(drv.Calls(), std::vector<std::string>{"ReadData 862001 2 49"});
  EXPECT_EQ(lines.front(), "ALARM=0 LEV=1 TXT=\"S'7: Корректировка времени не выполнена, ошибка (-24)\"");
  EXPECT_EQ(lines.back(), "*** КОРРЕКТИРОВКА ВРЕМЕНИ: [-24] Счётчик уже находится в режиме корректировки");
}

}  // namespace
