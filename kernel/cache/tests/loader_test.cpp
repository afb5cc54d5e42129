/*
 * Checks GetOIdInfo, which loads the configuration tables into the object cache, and the reads
 * that answer current values from that cache. Fixtures fill a configuration database by SQL, and
 * LoadAll brings in one kind after another, devices before the parameters that chain to them.
 * Tests then change rows, registry items or cache entries and load one kind or one object again to
 * see what is refreshed, kept or dropped. An object is named by its kind ORed with its number,
 * while a bare number means a parameter. The cache, the registry and MaxObjects are global, so
 * tests that resize the cache free it first and must fetch their entry pointers anew.
 */
#include <cmath>
#include <cstring>

#include "db/AggFunc.h"
#include "tests/ConsumerFixture.h"
#include "cache/GetOIdInfo.h"
#include "cache/Notif.h"
#include "base/Portable.h"
#include "base/KernelInfo.h"
#include "base/Settings.h"
#include "cache/hrConfig.h"
#include "calc/vplc.h"

namespace {

// The parameters chained to a device, newest first.
std::vector<uint32_t> Chain(uint32_t devId) {
  std::vector<uint32_t> out;
  const cashcnf* d = CurCashGet(kKindDevice, devId, 0);
  // Offset 48 ends a chain, so an unknown device gives an empty list. The cap of 100 turns a chain
  // that loops back on itself into a failed comparison instead of an endless walk.
  for (uint32_t off = d ? d->dev.oParams : 48; off != 48 && out.size() < 100;) {
    const cashcnf* p = CashEntryAt(off);
    out.push_back(p->oid);
    off = p->oDevNext;
  }
  return out;
}

// A configuration database of every kind of object.
class Loader : public ConsumerTest {
 protected:
  void SetUp() override {
    ConsumerTest::SetUp();
    // The rows pick out cases: device 3, connection 3 and job 10 are branches and object 8 has
    // type 0, so none of them may reach the cache. Serial SN%2 contains the registry's path
    // separator and must become the single level SN_2. Object 7 names an unknown function and has
    // no unit, and modem 6 leaves several columns NULL.
    Cnf(R"(
INSERT INTO TB_Devices(DevId,IsBranch,SerialNumb,Name,Type,ConnId,ConnStr,ConnId2,ConnStr2,IsActive,Flags,
  LQlim0,ReactOFF,ReactON,EnableAuto,TmFrom) VALUES
 (1,0,'SN-1','Meter one',7,2,'c1',0,NULL,1,1,50,3,4,1,100),
 (2,0,'SN%2','Meter two',8,2,'c2',3,'c3',0,0,60,0,0,0,0),
 (3,1,'FOLDER','Folder',0,0,NULL,0,NULL,0,0,0,0,0,0,0);
INSERT INTO TB_Objects(ObjId,Type,DevId,Name,MemInd,ShortName,Period,Calc,CalcId,Koeff,DimId,Formula,EnableReact,
  Min1,Min2,Max1,Max2,ReactAlrm,ReactWarn,ReactNorm,Time1,Time2,DisableTrend,CountLim,DcPoint,EnCarry,HiCount,
  FillF,FillVal,Parent) VALUES
 (5,1,1,'Voltage',1004,'U',0,0,0,2.5,1,NULL,1,10,0,10,100,7,8,9,0,0,3,0,12,2,0,1,0.5,40),
 (6,6,1,'Counter',1008,NULL,3600,2,5,1,2,'SUM(5)',0,0,0,0,0,0,0,0,0,50,0,3,0,0,2,1,7,40),
 (7,1,2,'Temp',1012,NULL,0,1,0,1,0,'nosuch(1)',0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0),
 (8,0,2,'Folder',0,NULL,0,0,0,1,0,NULL,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0);
INSERT INTO TB_Connections(ConnId,IsBranch,DLL,IniStr,Name,ModId) VALUES
 (2,0,'Pelvar.dll','X=1','Line',5),(3,1,NULL,NULL,'Folder',0);
INSERT INTO TB_Modems(ModId,IsBranch,Name,Port,Speed,Flow,Frame,Mode,UsageType,InitStr,LogFile,Lim1,Lim2) VALUES
 (5,0,'COM1',1,9600,'','','t','p','@3,4,7','log.txt',2,3),
 (6,0,'Modem',2,19200,'RTS','7E1',NULL,NULL,'ATZ',NULL,0,0);
INSERT INTO TB_Reports(RepId,Name) VALUES (4,'Report');
INSERT INTO TB_Sheduler(DispId,Name,IsBranch) VALUES (9,'Job',0),(10,'Folder',1);
INSERT INTO TB_Dim(DimId,Name,IsBranch,Code,LongName) VALUES (1,'V',0,5,'Volt'),(2,'kWh',0,6,'kilowatt hour');
)");
    // The loader must hand the session back with this setting, which the failure test checks
    // through Throws().
    cnf_.SetThrow(0);
  }
  void TearDown() override {
    // The session is closed first, while everything the base fixture set up still exists.
    cnf_.Close();
    ConsumerTest::TearDown();
  }

  void Cnf(const char* sql) { Sql(DbFile("TESMORACNF"), sql); }
  // The full load of the main thread: devices first.
  void LoadAll() {
    // Parameters need their device in place: they join its chain and take its serial number and
    // TmFrom. A failed ASSERT here leaves only LoadAll, so the calling test carries on with
    // whatever was loaded.
    for (uint32_t kind : {kKindDevice, kKindParam, kKindConn, kKindPort, kKindReport, kKindJob, kKindUnit})
      ASSERT_EQ(GetOIdInfo(&cnf_, kind), 1) << std::hex << kind << "\n" << LogText();
  }
  static std::string RegText(uint32_t parent, const char* path) {
    char buf[200] = "";
    return MyRegGetVal(parent, path, buf, sizeof buf, nullptr) ? buf : "<none>";
  }
  // The preset 0xDEAD keeps a read that stores nothing from passing for a real zero, such as the 0
  // expected of AlterConn.
  static uint32_t RegWord(uint32_t parent, const char* path) {
    uint32_t v = 0xDEAD;
    MyRegGetVal(parent, path, &v, 4, nullptr);
    return v;
  }

  tesmora cnf_;
};

TEST_F(Loader, AFullLoadFillsEveryKind) {
  LoadAll();
  // Parameters.
  cashcnf* v = CurCashGet(kKindParam, 5, 0);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(Text(v->oName), "Voltage");
  EXPECT_EQ(Text(v->oShortName), "U");
  EXPECT_EQ(Text(v->oSerial), "SN-1");
  EXPECT_EQ(Text(v->oUnit), "V");
  EXPECT_EQ(+v->MemInd, 1004u);
  EXPECT_EQ(FindByMemInd(1004, "SN-1"), v);
  EXPECT_EQ(+v->DevId, 1u);
  EXPECT_EQ(+v->Koeff, 2.5);
  EXPECT_EQ(+v->ReactAlrm, 7u);
  EXPECT_EQ(+v->ReactWarn, 8u);
  EXPECT_EQ(+v->ReactNorm, 9u);
  // Zero times in the row are replaced by defaults that differ between parameters: object 5, with
  // period 0, gets 93 and 186, while object 6, with period 3600, gets 1095 for its zero Time1 and
  // keeps its own Time2 of 50.
  EXPECT_EQ(+v->Time1, 93u);
  EXPECT_EQ(+v->Time2, 186u);
  EXPECT_EQ(+v->DcPoint, 12u);
  EXPECT_EQ(+v->EnCarry, 2u);
  EXPECT_EQ(+v->Parent, 40u);
  EXPECT_EQ(+v->TmFrom, 100u);  // the device's
  EXPECT_EQ(+v->FillVal, 0.5);
  EXPECT_EQ(+v->CountMod, 0u);
  // Enabled limits with an empty warning band take the alarm limits.
  EXPECT_EQ(+v->Min1, 0.0f);
  // Object 5 has Min1 = Max1 = 10, an empty band, so Min1 becomes Min2 = 0 and Max1 becomes Max2 =
  // 100.
  EXPECT_EQ(+v->Max1, 100.0f);
  // DisableTrend 3 sets both no-trend flags. FillF is 1 in objects 5 and 6 alike, but only object
  // 6 has a period and so gets kF2Fill.
  EXPECT_EQ(+v->flags2, kF2Loaded | kF2EnableReact | kF2NoTrend | kF2NoTrend2);  // no fill without a period
  const std::string log = LogText();
  // The Russian messages report the lower and upper warning levels that were put in place of the
  // empty band, once each.
  EXPECT_EQ(Count(log, "Voltage: УСТАНОВЛЕН НИЖНИЙ УРОВЕНЬ ПРЕДУПРЕЖДЕНИЯ 0.000000"), 1u) << log;
  EXPECT_EQ(Count(log, "Voltage: УСТАНОВЛЕН ВЕРХНИЙ УРОВЕНЬ ПРЕДУПРЕЖДЕНИЯ 100.000000"), 1u) << log;

  cashcnf* c = CurCashGet(kKindParam, 6, 0);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(+c->Time1, 1095u);
  EXPECT_EQ(+c->Time2, 50u);
  // CountLim is a number of digits: 3 gives a modulus of 10^3 = 1000. HiCount counts whole turns
  // of it, so 2 gives CountHi = 2 * 1000 = 2000.
  EXPECT_EQ(+c->CountMod, 1000u);
  EXPECT_EQ(+c->CountHi, 2000.0);
  EXPECT_EQ(+c->flags2, kF2Loaded | kF2Fill);
  EXPECT_EQ(+c->FuncId, GetFunkId("SUM"));
  EXPECT_EQ(Text(c->oFormula), "SUM(5)");
  EXPECT_EQ(Text(c->oUnit), "kWh");
  // A formula with an unknown function does not stop the load; the parameter is cached with FuncId
  // 0xFFFF.
  EXPECT_EQ(CurCashGet(kKindParam, 7, 0)->FuncId, 0xFFFF);
  EXPECT_EQ(CurCashGet(kKindParam, 7, 0)->oUnit, 0u);
  EXPECT_EQ(CurCashGet(kKindParam, 8, 0), nullptr);  // type 0: a folder
  // Each parameter is put at the head of its device's chain, so rows read as 5, 6 come out as 6,
  // 5.
  EXPECT_EQ(Chain(1), (std::vector<uint32_t>{6, 5}));
  EXPECT_EQ(Chain(2), (std::vector<uint32_t>{7}));
  EXPECT_NE(+TsShared().StartTime, 0u);

  // Devices and their registry items.
  cashcnf* d1 = CurCashGet(kKindDevice, 1, 0);
  cashcnf* d2 = CurCashGet(kKindDevice, 2, 0);
  ASSERT_TRUE(d1 && d2);
  EXPECT_EQ(CurCashGet(kKindDevice, 3, 0), nullptr);  // a folder
  EXPECT_EQ(Text(d1->oName), "Meter one");
  EXPECT_EQ(Text(d1->dev.oSerial), "SN-1");
  EXPECT_EQ(Text(d1->dev.oConnStr), "c1");
  EXPECT_EQ(d1->dev.Type, 7u);
  EXPECT_EQ(d1->dev.ConnId, 2u);
  EXPECT_EQ(d1->dev.ReactOFF, 3u);
  EXPECT_EQ(d1->dev.ReactON, 4u);
  EXPECT_EQ(d1->dev.EnableAuto, 1u);
  EXPECT_EQ(d1->dev.IsActive, 1u);
  EXPECT_EQ(d1->flags & kCashDevFlag, kCashDevFlag);
  EXPECT_EQ(d2->flags & kCashDevFlag, 0u);
  // With nothing stored for the device yet, link quality starts at 100 and the device counts as
  // OK.
  EXPECT_EQ(d1->dev.LQ, 100u);
  EXPECT_EQ(d1->dev.OK, 1u);
  // Only a device with a second connection gets an AlterConn item: device 1 has ConnId2 0, device
  // 2 has 3.
  EXPECT_EQ(d1->dev.hRegAlterConn, 0u);
  EXPECT_EQ(RegText(hrConfigDevices, "SN-1"), "Meter one");
  EXPECT_EQ(d1->dev.hReg, MyRegOpen(hrConfigDevices, "SN-1", 0));
  EXPECT_EQ(RegWord(d1->dev.hReg, "LQlim0"), 50u);
  EXPECT_EQ(RegWord(d1->dev.hReg, "LQ"), 100u);
  float ok = 0;
  int type = -1;
  // MyRegGetVal returns the handle of the item it read, which must be the one the device entry
  // keeps. OK is stored as a float, type 4, although the entry holds it as an integer.
  EXPECT_EQ(MyRegGetVal(d1->dev.hReg, "OK", &ok, 4, &type), d1->dev.hRegOK);
  EXPECT_EQ(type, 4);
  EXPECT_EQ(ok, 1.0f);
  // A serial number is one level of the path, whatever it holds.
  EXPECT_EQ(RegText(hrConfigDevices, "SN_2"), "Meter two");
  EXPECT_NE(d2->dev.hRegAlterConn, 0u);
  EXPECT_EQ(RegWord(d2->dev.hReg, "AlterConn"), 0u);
  EXPECT_EQ(Text(d2->dev.oConnStr2), "c3");
  EXPECT_EQ(RegText(hrConfig, ""), "База Данных конфигурации");

  // Connections, ports, the rest.
  cashcnf* cn = CurCashGet(kKindConn, 2, 0);
  ASSERT_NE(cn, nullptr);
  EXPECT_EQ(cn->con.ModId, 5u);
  EXPECT_EQ(Text(cn->con.oDll), "Pelvar.dll");
  EXPECT_EQ(Text(cn->con.oIniStr), "X=1");
  EXPECT_EQ(CurCashGet(kKindConn, 3, 0), nullptr);

  cashcnf* p5 = CurCashGet(kKindPort, 5, 0);
  cashcnf* p6 = CurCashGet(kKindPort, 6, 0);
  ASSERT_TRUE(p5 && p6);
  EXPECT_EQ(p5->mod.ModId, 5u);
  EXPECT_EQ(p5->mod.Com[0], 1u);
  EXPECT_EQ(p5->mod.nCom, 1u);
  EXPECT_EQ(p5->mod.Speed, 9600u);
  EXPECT_EQ(Text(p5->mod.oFlow), "NONE");
  EXPECT_STREQ(p5->mod.Frame, "8N1");
  // Mode and UsageType are stored as capitals, so 't' and 'p' become 'T' and 'P'. Modem 6 has NULL
  // in both and gets 'P' and 'N'.
  EXPECT_EQ(p5->mod.DialMode, uint32_t{'T'});
  EXPECT_EQ(p5->mod.Usage, uint32_t{'P'});
  // An InitStr that starts with '@' lists the members of a pool, so '@3,4,7' gives three. The
  // plain 'ATZ' of modem 6 gives none.
  EXPECT_EQ(p5->mod.nPool, 3u);
  EXPECT_EQ(p5->mod.Pool[0], 3);
  EXPECT_EQ(p5->mod.Pool[1], 4);
  EXPECT_EQ(p5->mod.Pool[2], 7);
  EXPECT_EQ(Text(p5->mod.oLogFile), "log.txt");
  EXPECT_EQ(RegText(0, "CONFIG%MODEMS%Mod05"), "COM1 [lim1=2 lim2=3]");
  EXPECT_EQ(p5->mod.hReg, MyRegOpen(0, "CONFIG%MODEMS%Mod05", 0));
  // With no buffer the call only tells whether the item exists, by a nonzero handle.
  EXPECT_NE(MyRegGetVal(p5->mod.hReg, "COUNTER", nullptr, 0, nullptr), 0u);
  EXPECT_NE(MyRegGetVal(p5->mod.hReg, "AvgOpening", nullptr, 0, nullptr), 0u);
  EXPECT_EQ(Text(p6->mod.oFlow), "RTS");
  EXPECT_STREQ(p6->mod.Frame, "7E1");
  EXPECT_EQ(p6->mod.DialMode, uint32_t{'P'});
  EXPECT_EQ(p6->mod.Usage, uint32_t{'N'});
  EXPECT_EQ(p6->mod.nPool, 0u);

  EXPECT_NE(CurCashGet(kKindReport, 4, 0), nullptr);
  EXPECT_NE(CurCashGet(kKindJob, 9, 0), nullptr);
  EXPECT_EQ(CurCashGet(kKindJob, 10, 0), nullptr);
  cashcnf* u = CurCashGet(kKindUnit, 2, 0);
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(Text(u->oName), "kWh");
  EXPECT_EQ(Text(u->dim.oLongName), "kilowatt hour");
  EXPECT_EQ(u->dim.Code, 6u);
}

TEST_F(Loader, RegistryValuesOfADeviceSurviveItsReload) {
  LoadAll();
  cashcnf* d = CurCashGet(kKindDevice, 1, 0);
  uint32_t lq = 42;
  // Writing to the existing items stands for what a running server would have recorded; the reload
  // must take these values and not the starting 100 and 1.
  MyRegCrKey(d->dev.hReg, "LQ", 3, &lq);
  float down = 0;
  MyRegCrKey(d->dev.hReg, "OK", 4, &down);
  // Kind and number together reload one device in place, which is why d stays valid afterwards.
  ASSERT_EQ(GetOIdInfo(&cnf_, kKindDevice | 1), 1);
  EXPECT_EQ(d->dev.LQ, 42u);
  EXPECT_EQ(d->dev.OK, 0u);
  // A single device keeps its parameters.
  EXPECT_EQ(Chain(1), (std::vector<uint32_t>{6, 5}));
}

TEST_F(Loader, LinkQualityOfADeviceSurvivesItsReload) {
  // The hook has to be set before the load, because the loader calls through it for each device's
  // state.
  LineQualityHook = LineQuality;
  LoadAll();
  cashcnf* d = CurCashGet(kKindDevice, 1, 0);  // no backup, limit 50
  EXPECT_EQ(+MyRegItem(d->dev.hReg)->state, 21u);  // the loader asked for the state
  // Each bad result costs one point, so 60 of them bring the quality from 100 to 40, below the
  // limit of 50, and OK drops to 0.
  for (int i = 0; i < 60; ++i) LineQuality(d, -1, d->dev.ConnId);
  ASSERT_EQ(d->dev.LQ, 40u);
  ASSERT_EQ(d->dev.OK, 0u);
  ASSERT_EQ(GetOIdInfo(&cnf_, kKindDevice | 1), 1);
  EXPECT_EQ(d->dev.LQ, 40u);
  EXPECT_EQ(d->dev.OK, 0u);
  // The reload asks for the state once more, which moves it from 21 to 22 without touching the
  // quality.
  EXPECT_EQ(+MyRegItem(d->dev.hReg)->state, 22u);
  // The hook is global and would otherwise stay set for later tests.
  LineQualityHook = nullptr;
}

TEST_F(Loader, ReloadsKeepEntriesAndChainsWithoutRepeats) {
  LoadAll();
  cashcnf* v = CurCashGet(kKindParam, 5, 0);
  // These fields have no column in the configuration, so a reload must leave them as they are.
  v->tCur = 1234;
  v->vCur = 3.5;
  v->flags2 |= kF2HasValue;
  Cnf("UPDATE TB_Objects SET Name='Spannung',DevId=2,DimId=2 WHERE ObjId=5");
  ASSERT_EQ(GetOIdInfo(&cnf_, 5), 1);
  EXPECT_EQ(CurCashGet(kKindParam, 5, 0), v);  // its place and value stay
  EXPECT_EQ(+v->tCur, 1234u);
  EXPECT_EQ(Text(v->oName), "Spannung");
  EXPECT_EQ(Text(v->oUnit), "kWh");
  EXPECT_EQ(Chain(1), (std::vector<uint32_t>{6}));
  // Moving object 5 takes it out of device 1's chain and puts it at the head of device 2's, before
  // the 7 already there.
  EXPECT_EQ(Chain(2), (std::vector<uint32_t>{5, 7}));

  // A second full load of the parameters chains each once.
  ASSERT_EQ(GetOIdInfo(&cnf_, kKindParam), 1);
  EXPECT_EQ(Chain(1), (std::vector<uint32_t>{6}));
  // The full load rebuilds the chains in row order, 5 then 7, so 7 is now at the head.
  EXPECT_EQ(Chain(2), (std::vector<uint32_t>{7, 5}));
  ASSERT_EQ(GetOIdInfo(&cnf_, kKindDevice), 1);
  ASSERT_EQ(GetOIdInfo(&cnf_, kKindDevice), 1);
  EXPECT_EQ(Chain(1), (std::vector<uint32_t>{6}));
  EXPECT_EQ(Chain(2).size(), 2u);

  // A parameter whose row is gone stays deleted.
  Cnf("DELETE FROM TB_Objects WHERE ObjId=7");
  // Asking for a single object without a row returns 0. The old entry is deleted and unchained as
  // well, and for number 99, which never existed, there is nothing to delete.
  EXPECT_EQ(GetOIdInfo(&cnf_, 7), 0);
  EXPECT_EQ(CurCashGet(kKindParam, 7, 0), nullptr);
  EXPECT_EQ(Chain(2), (std::vector<uint32_t>{5}));
  EXPECT_EQ(GetOIdInfo(&cnf_, 99), 0);
}

TEST_F(Loader, APortWhoseRowIsGoneLosesItsRegistryNode) {
  LoadAll();
  ASSERT_NE(MyRegOpen(0, "CONFIG%MODEMS%Mod05", 0), 0u);
  Cnf("DELETE FROM TB_Modems WHERE ModId=5");
  // The 0 only says that no row was found; the cache entry and the registry node of port 5 are
  // removed all the same, while port 6 is left alone.
  EXPECT_EQ(GetOIdInfo(&cnf_, kKindPort | 5), 0);
  EXPECT_EQ(CurCashGet(kKindPort, 5, 0), nullptr);
  EXPECT_EQ(MyRegOpen(0, "CONFIG%MODEMS%Mod05", 0), 0u);
  EXPECT_NE(MyRegOpen(0, "CONFIG%MODEMS%Mod06", 0), 0u);
  // The same for a device.
  Cnf("DELETE FROM TB_Devices WHERE DevId=1");
  EXPECT_EQ(GetOIdInfo(&cnf_, kKindDevice | 1), 0);
  EXPECT_EQ(MyRegOpen(hrConfigDevices, "SN-1", 0), 0u);
}

TEST_F(Loader, APoolListStopsAtSixteenMembers) {
  // Eighteen members are listed but Pool holds 16, so 17 and 18 must be dropped and not written
  // past the array. In '@9,0,4' only the 9 before the zero counts.
  Cnf("UPDATE TB_Modems SET InitStr='@1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18' WHERE ModId=5;"
      "UPDATE TB_Modems SET UsageType='P',InitStr='@9,0,4' WHERE ModId=6");
  ASSERT_EQ(GetOIdInfo(&cnf_, kKindPort), 1);
  cashcnf* p = CurCashGet(kKindPort, 5, 0);
  EXPECT_EQ(p->mod.nPool, 16u);
  EXPECT_EQ(p->mod.Pool[15], 16);
  EXPECT_EQ(p->mod.oLogFile != 0, true);  // the fields behind the list are intact
  EXPECT_EQ(CurCashGet(kKindPort, 6, 0)->mod.nPool, 1u);  // a 0 ends the list
}

TEST_F(Loader, FailuresAreLoggedAndLeaveTheKindDeleted) {
  LoadAll();
  Cnf("DROP TABLE TB_Connections");
  // The entries of the kind are dropped before its table is read, so a failed read leaves none of
  // the old connections behind.
  EXPECT_EQ(GetOIdInfo(&cnf_, kKindConn), 0);
  EXPECT_EQ(CurCashGet(kKindConn, 2, 0), nullptr);
  EXPECT_EQ(Count(LogText(), "GetOIdInfo(): "), 1u) << LogText();
  EXPECT_EQ(cnf_.Throws(), 0);  // the session's setting is back
  // This kind has no loader; the call is refused with a log line of its own.
  EXPECT_EQ(GetOIdInfo(&cnf_, kKindReact), 0);
  EXPECT_EQ(Count(LogText(), "GetOIdInfo(): unsupported type"), 1u) << LogText();
  // The cache lock was given back.
  EXPECT_NE(CurCashGet(kKindParam, 5, 0), nullptr);

  // A full cache ends the load; what was read stays.
  CurCashQueFree();
  MaxObjects = 2;  // three entries, entry 0 unused
  // The size is taken from MaxObjects when the cache is built, hence freeing it, setting the size
  // and building it again, in that order.
  ASSERT_EQ(CurCashQueInit(), 1);
  EXPECT_EQ(GetOIdInfo(&cnf_, kKindPort), 0);
  EXPECT_EQ(Count(LogText(), "PRI=2 MSG=GetOIdInfo(): Cash[] overflow? All 2 entries are in use: raise OBJ (now 2) on the "
                            "TESMORA line of Tesmora.ini"),
            1u)
      << LogText();
  EXPECT_NE(CurCashGet(kKindPort, 5, 0), nullptr);
}

// ---- current values ----

using CurrentRead = Loader;

// CurrentRead is an alias of Loader, so these tests share its database and LoadAll but are
// reported as a suite of their own.
TEST_F(CurrentRead, ReadsRoundToTheParameterAndSubscribeChannelZero) {
  LoadAll();
  cashcnf* v = CurCashGet(kKindParam, 5, 0);  // DcPoint 12, EnCarry bit 1: two places toward zero
  cashcnf* c = CurCashGet(kKindParam, 6, 0);  // not rounded
  v->tCur = 1000;
  v->vCur = 2.3456;
  c->tCur = 2000;
  c->vCur = 2.3456;
  uint32_t t = 1;
  double x = 1;
  cashcnf* hint = nullptr;
  // Only the number counts here, so even a device kind reads parameter 5. The empty hint is filled
  // with the entry that was found.
  EXPECT_EQ(ODBC_GetCurrent(nullptr, kKindDevice | 5, &hint, &t, &x), 1);  // kind bits ignored
  EXPECT_EQ(t, 1000u);
  EXPECT_DOUBLE_EQ(x, 2.34);
  EXPECT_EQ(hint, v);
  EXPECT_EQ(ODBC_GetCurrent(nullptr, 6, nullptr, &t, &x), 1);
  EXPECT_EQ(x, 2.3456);
  v->EnCarry = 0;  // half away from zero
  EXPECT_EQ(ODBC_GetCurrent(nullptr, 5, &hint, &t, &x), 1);
  EXPECT_DOUBLE_EQ(x, 2.35);
  // DcPoint is still 12 here, so this shows that rounding leaves an NI mark intact.
  SetNI(&v->vCur);
  EXPECT_EQ(ODBC_GetCurrent(nullptr, 5, &hint, &t, &x), 1);
  EXPECT_TRUE(IsNI(&x));
  v->DcPoint = 40;  // out of range: unrounded
  v->vCur = 1.23456;
  EXPECT_EQ(ODBC_GetCurrent(nullptr, 5, &hint, &t, &x), 1);
  EXPECT_EQ(x, 1.23456);

  // An unknown parameter zeroes the time and value left by the reads above, so a caller can't
  // mistake them for its own.
  EXPECT_EQ(ODBC_GetCurrent(nullptr, 77, &hint, &t, &x), 0);
  EXPECT_EQ(t, 0u);
  EXPECT_EQ(x, 0.0);
  EXPECT_EQ(hint, v);  // untouched
  EXPECT_EQ(ODBC_GetCurrent(nullptr, 5, nullptr, nullptr, nullptr), 1);

  notif* zero = &CashQue->Notif[0];
  EXPECT_EQ(+zero->Active, 1u);
  // Parameter 5 was read several times and 6 once, yet there are two subscriptions: a parameter
  // counts once, and the unknown 77 doesn't count.
  EXPECT_EQ(+zero->nSubs, 2u);
  EXPECT_TRUE(BitTst(zero->Bits, static_cast<int>(CashIndex(v))));
  EXPECT_EQ(NotifCheck(), 1);

  // A null session is accepted, but a zeroed one is refused with -1 before the parameter is looked
  // up.
  _qodbc bad{};
  EXPECT_EQ(ODBC_GetCurrent(&bad, 5, nullptr, &t, &x), -1);
}

TEST_F(CurrentRead, AHintCountsOnlyWhenItIsTheLiveEntryOfThatParameter) {
  LoadAll();
  cashcnf* v = CurCashGet(kKindParam, 5, 0);
  cashcnf* c = CurCashGet(kKindParam, 6, 0);
  v->vCur = 5;
  c->vCur = 6;
  double x = 0;
  struct Case {
    const char* what;
    cashcnf* hint;
  } cases[] = {
      {"another parameter's entry", c},
      {"inside an entry", reinterpret_cast<cashcnf*>(reinterpret_cast<char*>(v) + 4)},
      {"a list head", CashEntryAt(CashSentinel(kKindParam))},
      {"outside the cache", reinterpret_cast<cashcnf*>(&x)},
      {"nothing", nullptr},
  };
  // Each wrong hint must be rejected in favour of a lookup by number and then replaced by the
  // right entry. The differing values 5 and 6 show whether the first case read the wrong
  // parameter.
  for (const Case& k : cases) {
    cashcnf* h = k.hint;
    EXPECT_EQ(ODBC_GetCurrent(nullptr, 5, &h, nullptr, &x), 1) << k.what;
    EXPECT_EQ(x, 5.0) << k.what;
    EXPECT_EQ(h, v) << k.what;
  }
  // A deleted entry is not read through its hint either.
  cashcnf* h = v;
  // Deleting leaves h pointing into the cache at the entry that used to be right, so the read has
  // to notice that it is no longer live.
  CurCashDel(kKindParam, 5);
  EXPECT_EQ(ODBC_GetCurrent(nullptr, 5, &h, nullptr, &x), 0);
}

TEST_F(CurrentRead, OrderDataAnswersEveryItemAndTheUnknownWithZero) {
  LoadAll();
  CurCashGet(kKindParam, 5, 0)->tCur = 100;
  CurCashGet(kKindParam, 5, 0)->vCur = 1.5;
  CurCashGet(kKindParam, 6, 0)->tCur = 200;
  CurCashGet(kKindParam, 6, 0)->vCur = 2.5;
  // The 9s are filler, so the zero time and value expected for the unknown 77 must have been
  // written by the call.
  qdata items[3] = {{5, 9, 0, 9}, {77, 9, 0, 9}, {6, 9, 12345, 9}};
  int n = 3;
  // One unknown item does not fail the batch; it is answered with zeros and the result is still 1.
  EXPECT_EQ(ODBC_OrderData(nullptr, &n, 0, items), 1);
  EXPECT_EQ(+items[0].time, 100u);
  EXPECT_EQ(+items[0].value, 1.5);
  // Hints here are offsets into the cache, unlike the entry pointers of ODBC_GetCurrent, and 0
  // means that there is none.
  EXPECT_EQ(+items[0].hint, CashOffset(CurCashGet(kKindParam, 5, 0)));
  EXPECT_EQ(+items[1].time, 0u);
  EXPECT_EQ(+items[1].value, 0.0);
  EXPECT_EQ(+items[1].hint, 0u);
  EXPECT_EQ(+items[2].time, 200u);
  EXPECT_EQ(+items[2].hint, CashOffset(CurCashGet(kKindParam, 6, 0)));
  // The returned hints are used next time.
  CurCashGet(kKindParam, 6, 0)->vCur = 3.5;
  EXPECT_EQ(ODBC_OrderData(nullptr, &n, 0, items), 1);
  EXPECT_EQ(+items[2].value, 3.5);
  _qodbc bad{};
  EXPECT_EQ(ODBC_OrderData(&bad, &n, 0, items), -1);

  // Sessions reach both.
  InstallCurrentReads();
  tesmora s;
  uint32_t t = 0;
  double x = 0;
  EXPECT_EQ(s.GetCurrent(5, nullptr, &t, &x), 1);
  EXPECT_EQ(x, 1.5);
}


// An installation of 1,000 devices of four parameters, restarted: the whole
// configuration loads, and every device takes its persisted values from a
// settings store that holds those of all the devices.
class LargeInstallation : public ConsumerTest {
 protected:
  static constexpr int kDevices = 1000, kParams = 4;
  void SetUp() override {
    ConsumerTest::SetUp();
    CurCashQueFree();
    MyRegDetach();
    // The 1000 devices and 4000 parameters need 5000 entries, so this leaves room to spare. It is
    // set after the old cache is freed so that the next one is built with the new size.
    MaxObjects = 6000;  // OBJ of such an installation
    RgStore().CreateKey(RgSettingsKey().path + "\\MyReg");
    // A single transaction spares 5000 separate commits.
    std::string sql = "BEGIN;";
    for (int i = 0; i < kDevices; ++i) {
      const std::string dev = std::to_string(1000 + i);
      sql += "INSERT INTO TB_Devices(DevId,IsBranch,SerialNumb,Name,ConnId,IsActive,Flags,LQlim0) VALUES (" + dev +
             ",0,'S" + dev + "','Meter',0,1,0,50);";
      for (int k = 0; k < kParams; ++k)
        sql += "INSERT INTO TB_Objects(ObjId,Type,DevId,Name,MemInd,Period,Koeff) VALUES (" +
               std::to_string(100000 + i * kParams + k) + ",1," + dev + ",'Energy'," + std::to_string(k + 1) +
               ",1800,1);";
    }
    Sql(DbFile("TESMORACNF"), (sql + "COMMIT;").c_str());
  }
  void TearDown() override {
    cnf_.Close();
    ConsumerTest::TearDown();
  }
  void LoadAll() {
    // This fixture inserts only devices and parameters; the load of a whole kind without rows must
    // still return 1, unlike that of a single missing object.
    for (uint32_t kind : {kKindDevice, kKindParam, kKindConn, kKindPort, kKindReport, kKindJob, kKindUnit})
      ASSERT_EQ(GetOIdInfo(&cnf_, kind), 1) << std::hex << kind << "\n" << LogText();
  }
  tesmora cnf_;
};

TEST_F(LargeInstallation, RestartsWithEveryObjectAndPersistedValue) {
  LoadAll();
  // Line qualities as a running server leaves them, saved to the store.
  for (int i = 0; i < kDevices; ++i) {
    cashcnf* d = CurCashGet(kKindDevice, 1000 + i, 0);
    ASSERT_NE(d, nullptr);
    // The remainders run from 0 to 96 and so never equal the starting 100, and neighbouring
    // devices differ. Device 1100, for example, gets 100 % 97 = 3.
    uint32_t lq = static_cast<uint32_t>(i % 97);
    MyRegCrKey(d->dev.hReg, "LQ", 3, &lq);
  }
  // The values have to reach the store before the registry is detached below, as the second load
  // can find them nowhere else.
  MyRegSwap();
  std::vector<ts::RegValue> saved;
  ASSERT_EQ(RgStore().EnumValues(RgSettingsKey().path + "\\MyReg", &saved), ts::kRegOk);
  // At least two values must have been saved for each device.
  EXPECT_GE(saved.size(), static_cast<size_t>(2 * kDevices));

  // The restart: a fresh cache and registry.
  CurCashQueFree();
  // With both cache and registry gone, the qualities checked below can only come from the store.
  MyRegDetach();
  LoadAll();
  EXPECT_EQ(Count(LogText(), "overflow"), 0u) << LogText();
  for (int i = 0; i < kDevices; ++i) {
    const cashcnf* d = CurCashGet(kKindDevice, 1000 + i, 0);
    ASSERT_NE(d, nullptr) << i;
    EXPECT_EQ(d->dev.LQ, static_cast<uint32_t>(i % 97)) << i;
    ASSERT_EQ(Chain(1000 + i).size(), static_cast<size_t>(kParams)) << i;
  }
  // The last device, S1999, has the last parameter: MemInd 4, number 100000 + 999 * 4 + 3 =
  // 103999.
  EXPECT_EQ(FindByMemInd(kParams, "S1999"), CurCashGet(kKindParam, 100000 + kDevices * kParams - 1, 0));
}

}  // namespace
