// Publishing values: the kernel lines of new objects, the values of linked
// objects, the overrides of PrintV and the standard objects, and the jobs a
// publication answers.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "Clock.h"
#include "Pelvar.h"
#include "TestDriver.h"

namespace {

constexpr uint32_t kNow = 1700000000;
constexpr uint32_t kMonth = 1698796800;  // 2023-11-01 00:00 UTC

class PelvarPublish : public ::testing::Test {
 protected:
  void SetUp() override {
    dev = d.AddDevInfo(1, "SERNUMB=S123");
    ASSERT_EQ(d.AddDevInfoEx(dev), 1);
    p = PelvarDriver::Plc(dev);
    p->type = 7;
    tst::Drain(d);
  }
  std::vector<std::string> Lines() { return tst::KernelLines(d); }

  ts::FakeClock clock{kNow};
  ts::ScopedClock useClock{&clock};
  PelvarDriver d;
  _devdef* dev = nullptr;
  PelvarPlc* p = nullptr;
};

TEST_F(PelvarPublish, CurrentReadingOfANewObject) {
  EXPECT_EQ(d.PrintLG(dev, 8, 4, 0, 1234.5, 0), 4216u);
  EXPECT_EQ(Lines(), std::vector<std::string>{
                         "NEWOBJ=4216 DEV=S123 DEVID=1 NAME=\"Текущие значения//1.8.0 Суммарная энергия A+ total\" "
                         "PERIOD=0 UNIT=\"kWh\" CUR=1234.5 TM=1700000000 ATTR=1"});
  EXPECT_EQ(dev->published, 1);
}

TEST_F(PelvarPublish, ArchiveReadingMarksItsJobsDone) {
  ASSERT_EQ(d.QueAdd(dev, 3817, kMonth), 1);
  ASSERT_EQ(d.QueAdd(dev, 3817, kMonth - 86400 * 31), 1);
  ASSERT_EQ(d.QueAdd(dev, 4216, 1), 1);
  EXPECT_EQ(d.PrintLG(dev, 7, 4, 1, 99.25, kMonth), 3817u);
  EXPECT_EQ(Lines(), std::vector<std::string>{
                         "NEWOBJ=3817 DEV=S123 DEVID=1 NAME=\"Отчетные параметры//1.7.0 Энергия W+ за месяц total\" "
                         "PERIOD=2 UNIT=\"kWh\" ARC=99.25 TM=1698796800 ATTR=1"});
  const auto pending = p->jobs.Snapshot(true);
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].time, kMonth - 86400 * 31);
  EXPECT_EQ(pending[1].id, 4216u);
}

// A value of a period the device has not ended is filed with its
// attribute and 'F' (a smart poll asks the period again) but leaves its
// job due; the override is the next publication's
// only: the one after it (the final value) marks the job done.
TEST_F(PelvarPublish, AValueOfARunningPeriodLeavesItsJobDue) {
  ASSERT_EQ(d.QueAdd(dev, 3817, kMonth), 1);
  p->ovAttr = 9;
  p->ovKeepJob = 1;
  d.PrintLG(dev, 7, 4, 1, 50.5, kMonth);
  EXPECT_EQ(p->ovKeepJob, 0);
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" ARC=50.5 TM=1698796800 ATTR=1033"), std::string::npos) << lines[0];
  EXPECT_EQ(p->jobs.Snapshot(true).size(), 1u);
  d.PrintLG(dev, 7, 4, 1, 99.25, kMonth);
  EXPECT_TRUE(p->jobs.Snapshot(true).empty());
}

TEST_F(PelvarPublish, NamesOfPeriodicAndUngroupedObjects) {
  // The current reading of a daily register is an object of its own.
  EXPECT_EQ(d.PrintLG(dev, 6, 4, 0, 1, 0), 3416u);
  // An archive value of an ungrouped name gets the default group; a
  // current one keeps its name.
  p->type = 2;
  d.PrintLG(dev, 0xCA00, 0, 1, 2, kMonth);
  d.PrintLG(dev, 0xCA00, 0, 0, 3, 0);
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            "NEWOBJ=3416 DEV=S123 DEVID=1 NAME=\"Текущие значения//Энергия W+ за сутки total (текущ.)\" PERIOD=0 "
            "UNIT=\"kWh\" CUR=1 TM=1700000000 ATTR=1");
  EXPECT_NE(lines[1].find(" NAME=\"Отчетные параметры//Total import kWh\" PERIOD=0 UNIT=\"kWh\" ARC=2 "), std::string::npos)
      << lines[1];
  EXPECT_NE(lines[2].find(" NAME=\"Total import kWh\" PERIOD=0 UNIT=\"kWh\" CUR=3 "), std::string::npos) << lines[2];
}

TEST_F(PelvarPublish, NoInformationCreatesTheObjectWithoutAValue) {
  ASSERT_EQ(d.AddVarInfo(1, 3817, 0, 'A', 78), 1);
  double none;
  NoInfoSet(&none);
  EXPECT_EQ(d.PrintLG(dev, 8, 4, 0, none, 0), 4216u);
  EXPECT_EQ(d.PrintLG(dev, 7, 4, 1, none, kMonth), 3817u);  // linked: nothing sent
  EXPECT_EQ(Lines(), std::vector<std::string>{"NEWOBJ=4216 DEV=S123 DEVID=1 NAME=\"Текущие значения//1.8.0 "
                                              "Суммарная энергия A+ total\" PERIOD=0 UNIT=\"kWh\""});
  trend rec[4];
  EXPECT_EQ(d.GetVar(rec, 4), 0);
}

TEST_F(PelvarPublish, LinkedObjectsGetValueLines) {
  ASSERT_EQ(d.AddVarInfo(1, 4216, 0, 'A', 77), 1);
  ASSERT_EQ(d.AddVarInfo(1, 3817, 0, 'A', 78), 1);
  ASSERT_EQ(d.AddVarInfo(1, 3813, 0x80000000u, 'A', 79), 1);  // values at the device's reading time
  ASSERT_EQ(d.QueAdd(dev, 4216, 1), 1);
  ASSERT_EQ(d.QueAdd(dev, 3817, kMonth), 1);
  p->sessionStart = kNow - 60;
  p->clockOffset = -5;

  d.PrintLG(dev, 8, 4, 0, 1234.5, 0);  // read now: no job is marked
  EXPECT_EQ(p->jobs.FindMID(4216, true), 0);
  d.PrintLG(dev, 7, 4, 1, 99.25, kMonth);
  d.PrintLG(dev, 8, 4, 0, 1.5, kNow - 30);  // a current value with its time
  d.PrintLG(dev, 7, 3, 1, 7, kMonth);
  EXPECT_EQ(Lines(), (std::vector<std::string>{"CUR=1234.5 OID=77 TM=1700000000 MID=4216",
                                               "ARC=99.25 OID=78 TM=1698796800 ATTR=1 MID=3817",
                                               "ARC=1.5 OID=77 TM=1699999970 ATTR=1 MID=4216",
                                               "ARC=7 OID=79 TM=1699999935 ATTR=1 MID=3813"}));
  EXPECT_TRUE(p->jobs.Snapshot(true).empty());
  EXPECT_EQ(dev->published, 4);
}

TEST_F(PelvarPublish, PrintVTakesTheReadersIdUnitAndName) {
  // Type 1 has a row with code 0: its name, with the reader's unit.
  p->type = 1;
  EXPECT_EQ(d.PrintV(dev, 4001, 0, "m3", 5.0, 0, nullptr), 4001u);
  p->type = 7;
  EXPECT_EQ(d.PrintV(dev, 4001, 0, "m3", 5.0, 0, nullptr), 4001u);
  EXPECT_EQ(d.PrintV(dev, 4002, 2, "kWh", 7, kMonth, "Группа//Значение %d", 3), 4002u);
  // The overrides were for one publication only.
  EXPECT_EQ(d.PrintLG(dev, 8, 4, 0, 1, 0), 4216u);
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "NEWOBJ=4001 DEV=S123 DEVID=1 NAME=\"Текущие значения//A+ total\" PERIOD=0 UNIT=\"m3\" CUR=5 "
                      "TM=1700000000 ATTR=1");
  EXPECT_EQ(lines[1], "NEWOBJ=4001 DEV=S123 DEVID=1 NAME=\"Unknown parameter name\" PERIOD=0 UNIT=\"m3\" CUR=5 "
                      "TM=1700000000 ATTR=1");
  EXPECT_EQ(lines[2], "NEWOBJ=4002 DEV=S123 DEVID=1 NAME=\"Группа//Значение 3\" PERIOD=2 UNIT=\"kWh\" ARC=7 "
                      "TM=1698796800 ATTR=1");
  EXPECT_EQ(lines[3].substr(0, 12), "NEWOBJ=4216 ");
  EXPECT_EQ(p->ovPeriod, -1);
  EXPECT_EQ(p->ovUnit, nullptr);
  EXPECT_EQ(p->ovName, nullptr);
  EXPECT_EQ(p->ovMemInd, 0u);
}

TEST_F(PelvarPublish, StandardObjectsAreNotCounted) {
  p->sessionStart = kNow - 60;
  EXPECT_EQ(d.CheckStdParameter(dev, 0, 501), 1);
  EXPECT_EQ(d.CheckStdParameter(dev, kNow + 20, 500), 1);
  EXPECT_EQ(dev->published, 0);
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "NEWOBJ=501 DEV=S123 DEVID=1 NAME=\"Разное//Сеанс связи\" PERIOD=0 CUR=1 TM=1699999940 ATTR=1",
                         "NEWOBJ=501 DEV=S123 DEVID=1 NAME=\"Разное//Сеанс связи\" PERIOD=0 CUR=0 TM=1700000000 ATTR=1",
                         "NEWOBJ=500 DEV=S123 DEVID=1 NAME=\"Разное//Рассинхронизация, ВремяУстройства - ВремяПК, "
                         "секунды\" PERIOD=0 UNIT=\"s\" CUR=20 TM=1700000000 ATTR=1"}));
  EXPECT_EQ(p->clockOffset, 20);
}

// A meter's texts cannot end their values or add keys to a line.
TEST_F(PelvarPublish, MeterTextsStayInsideTheirValues) {
  snprintf(p->SERNUMB, sizeof p->SERNUMB, "12 X=1");
  d.PrintV(dev, 4003, 0, "kW\" UNIT=V", 1, 0, "N\"ame\r\nTM=5 \"");
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "NEWOBJ=4003 DEV=\"12 X=1\" DEVID=1 NAME=\"N'ameTM=5 '\" PERIOD=0 UNIT=\"kW' UNIT=V\" CUR=1 "
                      "TM=1700000000 ATTR=1");
  std::string text = lines[0];
  KeyPar pairs[16];
  ASSERT_EQ(Syntax(text.data(), pairs, 16), 9);
  std::vector<std::string> keys;
  for (const KeyPar* k = pairs; k->key; ++k) keys.push_back(k->key);
  EXPECT_EQ(keys, (std::vector<std::string>{"NEWOBJ", "DEV", "DEVID", "NAME", "PERIOD", "UNIT", "CUR", "TM", "ATTR"}));
}

}  // namespace
