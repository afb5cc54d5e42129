// Device keys and the publishing of values.
#include "BrumoFixture.h"
#include "DriverEntry.h"
#include "LibLoad.h"

namespace brumo_test {
namespace {

TEST_F(BrumoMem, DeviceKeys) {
  Messages();
  Device("SERNUMB=ELS1 ECHO=1 DEVNUM=12 FLAGS=4 FLAGS=2 PHB=555 AUTOSYNCH=2 TRYCONN=0 PASSW=@topsecret "
         "NAME=N WSILENT=5 REVERS=10 RESP=900 MINDELTA=3 COLOR=red MAXDAYS=30");
  EXPECT_STREQ(p->SERNUMB, "ELS1");
  EXPECT_EQ(p->ECHO, 1u);
  EXPECT_EQ(p->DEVNUM, 12u);
  EXPECT_EQ(p->FLAGS, 6u);
  EXPECT_STREQ(d.phone, "555");
  EXPECT_EQ(p->AUTOSYNCH, 2);
  EXPECT_EQ(p->synch, 1);
  EXPECT_EQ(p->TRYCONN, 1);
  EXPECT_EQ(dev->RESP, 900);
  EXPECT_EQ(dev->MINDELTA, 3);  // the framework applies it, the driver warns
  EXPECT_EQ(dev->MAXDAYS, 30);  // the driver's readers honour it: no warning
  const auto m = Messages();
  EXPECT_EQ(Count(m, "НЕИЗВЕСТНЫЙ КЛЮЧ  'MINDELTA = 3'"), 1);
  EXPECT_EQ(Count(m, "НЕИЗВЕСТНЫЙ КЛЮЧ  'COLOR = red'"), 1);
  EXPECT_EQ(Count(m, "НЕИЗВЕСТНЫЙ КЛЮЧ"), 2);
  // The logged configuration never shows the password.
  EXPECT_EQ(Count(m, "topsecret"), 0);
  EXPECT_EQ(Count(m, "Brumo.AddDevInfoEx(1,"), 1);

  // Defaults of a new record.
  Device("SERNUMB=X");
  _devdef* other = d.AddDevInfo(2, "");
  ASSERT_EQ(d.AddDevInfoEx(other), 1);
  BrumoPlc* q = BrumoDriver::Plc(other);
  EXPECT_STREQ(q->SERNUMB, "???");
  EXPECT_EQ(q->DEVNUM, 0u);
  EXPECT_EQ(q->ovPeriod, -1);
  EXPECT_EQ(q->synch, 0);
}

// A key the second string refuses leaves its default in force, not the
// first string's value; option bits start from none in each string that
// gives them.
TEST_F(BrumoMem, ASecondStringWithRefusedKeysGetsTheDefaults) {
  Device("SERNUMB=ELS1 DEVNUM=12 FLAGS=4 TRYCONN=7 ECHO=1");
  Messages();
  Device("SERNUMB=ELS1 DEVNUM=1x FLAGS=0x4O TRYCONN=O ECHO=-");
  EXPECT_EQ(Count(Messages(), "не принят"), 4);
  EXPECT_EQ(p->DEVNUM, 0u);
  EXPECT_EQ(p->FLAGS, 0u);
  EXPECT_EQ(p->TRYCONN, 3);
  EXPECT_EQ(p->ECHO, 0u);
  Device("SERNUMB=ELS1 FLAGS=2");
  Device("SERNUMB=ELS1 FLAGS=4");
  EXPECT_EQ(p->FLAGS, 4u);
}

TEST_F(BrumoMem, PublishingNewAndLinkedObjects) {
  Messages();
  // Not linked: announced as a new object, unless marked.
  d.PrintV(dev, 235000, 0, nullptr, 1.5, 1600000000, "Сумм.регистр %s", "A\"B");
  d.PrintV(dev, 600, 0, "kW", 2, 0, "P");
  p->ovNoNewObj = 1;
  d.PrintV(dev, 230000, 0, nullptr, 1.5, 1600000000, "X");
  d.PrintV(dev, 601, 2, nullptr, 3, 1600000000, "Месячные");
  // A current reading of a periodic object (as the framework publishes).
  p->ovMemInd = 602;
  p->ovPeriod = 1;
  p->ovName = "Группа//Суточные";
  d.PrintLG(dev, 0, 0, 0, 4, 0);
  double none;
  NoInfoSet(&none);
  d.PrintV(dev, 603, 0, nullptr, none, 1600000000, "N");
  std::vector<std::string> lines = tst::KernelLines(d);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "NEWOBJ=235000 DEV=ELS0000123456 DEVID=1 NAME=\"Сумм.регистр A'B\" PERIOD=0 ARC=1.5 "
                      "TM=1600000000 ATTR=1");
  EXPECT_EQ(lines[1], "NEWOBJ=600 DEV=ELS0000123456 DEVID=1 NAME=\"P\" PERIOD=0 UNIT=\"kW\" CUR=2 TM=1700000000 ATTR=1");
  EXPECT_EQ(lines[2], "NEWOBJ=601 DEV=ELS0000123456 DEVID=1 NAME=\"Отчетные параметры//Месячные\" PERIOD=2 ARC=3 "
                      "TM=1600000000 ATTR=1");
  EXPECT_EQ(lines[3], "NEWOBJ=602 DEV=ELS0000123456 DEVID=1 NAME=\"Текущие значения//Суточные (текущ.)\" PERIOD=0 "
                      "CUR=4 TM=1700000000 ATTR=1");
  EXPECT_EQ(lines[4], "NEWOBJ=603 DEV=ELS0000123456 DEVID=1 NAME=\"N\" PERIOD=0 TM=1600000000 ATTR=17");

  // Linked: archive records for timed values, a fresh value otherwise.
  ASSERT_EQ(d.AddVarInfo(1, 230000, 0, 'A', 77), 1);
  ASSERT_EQ(d.AddVarInfo(1, 600, 0, 'A', 78), 1);
  p->ovNoNewObj = 1;
  d.PrintV(dev, 230000, 0, nullptr, 1.5, 1600000000, "X");
  d.PrintV(dev, 600, 0, nullptr, 2.5, 0, "P");
  lines = tst::KernelLines(d);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "ARC=1.5 OID=77 TM=1600000000 ATTR=1 MID=230000");
  EXPECT_EQ(lines[1].rfind("CUR=2.5", 0), 0u) << lines[1];
  EXPECT_NE(lines[1].find("OID=78"), std::string::npos) << lines[1];
}

// A value of a period the meter has not ended (the one-shot ovKeepJob) is
// filed but leaves its job due; the next value of that time serves it.
TEST_F(BrumoMem, AValueOfARunningPeriodLeavesItsJobDue) {
  Messages();
  ASSERT_EQ(d.QueAdd(dev, 601, 1600000000), 1);
  p->ovKeepJob = 1;
  d.PrintV(dev, 601, 2, nullptr, 3, 1600000000, "Месячные");
  EXPECT_EQ(p->ovKeepJob, 0);
  EXPECT_EQ(p->jobs.Snapshot(true).size(), 1u);
  d.PrintV(dev, 601, 2, nullptr, 4, 1600000000, "Месячные");
  EXPECT_TRUE(p->jobs.Snapshot(true).empty());
  EXPECT_EQ(tst::KernelLines(d).size(), 2u);
}

TEST(BrumoPlugin, LinksADeviceAndStartsAndStopsItsThread) {
  using tk::Sym;
  void* kernel = tk::LoadBuildLib("FakeKernel.so");
  void* lib = tk::LoadBuildLib("Brumo.so");
  ASSERT_TRUE(kernel && lib);
  auto trace = Sym<int (*)(char*, int)>(kernel, "FakeTrace");
  auto DevInit = Sym<DevInit_t>(lib, "DevInit");
  auto DvLink = Sym<DvLink_t>(lib, "DvLink");
  auto DvGetMess = Sym<DvGetMess_t>(lib, "DvGetMess");
  auto DvStartDrv = Sym<DvStartDrv_t>(lib, "DvStartDrv");
  auto DvStopDrv = Sym<DvStopDrv_t>(lib, "DvStopDrv");
  void* d = DevInit(kernel, nullptr);
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(DvLink(d, 1, "SERNUMB=ELS1 DEVNUM=3 PASSW=#hidden"), 1);
  bool linked = false;
  _msgdef m;
  while (DvGetMess(d, &m, sizeof m)) {
    const std::string text = m.text;
    EXPECT_EQ(text.find("hidden"), std::string::npos) << text;
    linked |= text.find("Brumo.AddDevInfoEx(1,") != std::string::npos;
  }
  EXPECT_TRUE(linked);
  ASSERT_EQ(DvStartDrv(d), 1);
  EXPECT_EQ(DvStopDrv(d), 1);
  std::string t(static_cast<size_t>(trace(nullptr, 0)) + 1, '\0');
  trace(t.data(), static_cast<int>(t.size()));
  EXPECT_NE(t.find("DvStopDrv(): ExitCode=1"), std::string::npos) << t;
}

}  // namespace
}  // namespace brumo_test
