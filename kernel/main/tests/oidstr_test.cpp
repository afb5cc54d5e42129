#include "main/OidStr.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "db/quvdb.h"
#include "drivers/ReadPointers.h"
#include "db/Add2Trend.h"
#include "tests/CommandFixture.h"
#include "cache/CurCashProcess.h"
#include "main/NewObj.h"
#include "base/SMsg.h"
#include "base/mem.h"
#include "main/SMsgProcess.h"

namespace {

class OidStr : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    mkdir(LogsSpoolFolder().c_str(), 0755);
  }
  std::string Spool(const char* name, const char* text = "report body") {
    std::string path = LogsSpoolFolder() + "/" + name;
    std::ofstream(path) << text;
    return path;
  }
  static bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }
};

TEST_F(OidStr, NewDevOnAConnectionCreatesAndAttachesTheDevice) {
  EXPECT_EQ(Send("NEWDEV=123 NAME=\"Found one\"", 7), "EXIT=1");
  EXPECT_EQ(Cnf("SELECT DevId,ConnId,Name,IsActive FROM TB_Devices WHERE SerialNumb='123'"),
            std::vector<std::string>{"7|7|Found one|1"});
  const uint32_t dev = DetectDevId(nullptr, "123");
  ASSERT_NE(dev, 0u);
  EXPECT_EQ(CurCashGet(kKindDevice, dev, 0)->dev.ConnId, 7u) << "the device is loaded again";
  EXPECT_EQ(Cnf("SELECT p.Name FROM TB_Objects f JOIN TB_Objects p ON p.ObjId=f.Parent WHERE f.ShortName='123'"),
            std::vector<std::string>{kNewDevicesGroup});
}

// A device the configuration refuses to take is answered as not made.
TEST_F(OidStr, NewDevTheConfigurationRefusesIsAnsweredAsNotMade) {
  Sql(DbFile("TESMORACNF"),
      "CREATE TRIGGER refuse BEFORE INSERT ON TB_Devices BEGIN SELECT RAISE(ABORT, 'refused by the test'); END;");
  EXPECT_EQ(Send("NEWDEV=124 NAME=\"Found two\"", 7), "EXIT=0");
  EXPECT_TRUE(Cnf("SELECT DevId FROM TB_Devices WHERE SerialNumb='124'").empty());
}

TEST_F(OidStr, NewDevOfADeviceOfAnotherConnectionIsOnlyReported) {
  EXPECT_EQ(Send("NEWDEV=SN4", 7), "EXIT=1");
  EXPECT_EQ(Cnf("SELECT ConnId FROM TB_Devices WHERE DevId=4"), std::vector<std::string>{"8"});
  EXPECT_NE(LogText().find("При опросе 'Line seven' обнаружено устройство 'SN4', принадлежащее соединению 'Line eight'"),
            std::string::npos)
      << LogText();
}

TEST_F(OidStr, DefDevGivesTheDeviceAndItsFolderTheNewSerial) {
  EXPECT_EQ(Send("DEFDEV=5 NEWSN=777 SN=555 NAME=\"Renamed\""), "EXIT=1");
  EXPECT_EQ(Cnf("SELECT SerialNumb,Name FROM TB_Devices WHERE DevId=5"), std::vector<std::string>{"777|Renamed"});
  EXPECT_EQ(Cnf("SELECT ShortName,Name FROM TB_Objects WHERE ObjId=100"), std::vector<std::string>{"777|Renamed"});
  EXPECT_EQ(Text(CurCashGet(kKindDevice, 5, 0)->dev.oSerial), "777");

  // A serial that another device has: reported, the device keeps its serial.
  EXPECT_EQ(Send("DEFDEV=5 NEWSN=SN4 SN=777", 7), "EXIT=1");
  EXPECT_EQ(Cnf("SELECT SerialNumb FROM TB_Devices WHERE DevId=5"), std::vector<std::string>{"777"});
  EXPECT_NE(LogText().find("Подключаемое устройство '777' (соединение 'Line seven') уже существует (SN='SN4')"),
            std::string::npos);
}

TEST_F(OidStr, KeyStoresPropertiesOfDevicesOnly) {
  EXPECT_EQ(Send("KEY=SPS.PORT ID=4 VAL=1"), "EXIT=1");
  EXPECT_EQ(Send("KEY=STANC.X ID=4 VAL=1"), "EXIT=1");
  EXPECT_EQ(Cnf("SELECT COUNT(*) FROM TB_Prop"), std::vector<std::string>{"0"});
  EXPECT_EQ(Send("KEY=OVRA.VERS ID=4 NAME=Version VAL=\"1.2 50%\""), "EXIT=1");
  EXPECT_EQ(Send("KEY=PLACE SN=555 VAL=Hall's"), "EXIT=1");
  EXPECT_EQ(Send("KEY=OVRA.VERS ID=4 NAME=Version VAL=2.0"), "EXIT=1");
  EXPECT_EQ(Cnf("SELECT Id,PrpKey,PrpName,PrpVal FROM TB_Prop ORDER BY Id"),
            (std::vector<std::string>{"268435460|VERS|Version|2.0", "268435461|PLACE||Hall|s"}));
  Send("KEY=OVRA.VERS ID=4 VAL=\"1.2 50%\"");
  EXPECT_EQ(Cnf("SELECT PrpVal FROM TB_Prop WHERE Id=268435460"), std::vector<std::string>{"1.2 50#"});
  // A property the configuration refuses to take is answered as not written
  // and said.
  Sql(DbFile("TESMORACNF"),
      "CREATE TRIGGER refuse BEFORE INSERT ON TB_Prop BEGIN SELECT RAISE(ABORT, 'refused by the test'); END;");
  EXPECT_EQ(Send("KEY=OVRA.SERIAL ID=4 VAL=77"), "EXIT=0");
  EXPECT_EQ(Cnf("SELECT COUNT(*) FROM TB_Prop WHERE PrpKey='SERIAL'"), std::vector<std::string>{"0"});
  EXPECT_NE(LogText().find("KEY: свойство SERIAL объекта 268435460 не сохранено: "), std::string::npos) << LogText();
}

TEST_F(OidStr, DevLogsInsertsThenReplacesTheText) {
  Send("DEVLOGS=4 LEV=1 CODE=9 TM=1000 TEXT=\"Door open\"");
  Send("DEVLOGS=0 SN=SN4 LEV=1 CODE=9 TM=1000 TEXT=\"Door open again\"");
  Send("DEVLOGS=0 SN=NOBODY LEV=1 CODE=9 TM=1000 TEXT=x");
  EXPECT_EQ(Data("SELECT DevId,DT,Lev,Code,Text FROM DevLogs"), std::vector<std::string>{"4|1000|1|9|Door open again"});
}

// An entry of a device's log the data database refuses is not taken as
// written: the log names the device and the entry, a poster that waits is
// answered 0, and once the table takes rows the same line is stored.
TEST_F(OidStr, DevLogsTheDatabaseRefusesIsSaidAndAnsweredAsFailed) {
  Sql(DbFile("TESMORA"),
      "CREATE TRIGGER refuse BEFORE INSERT ON DevLogs BEGIN SELECT RAISE(ABORT, 'refused by the test'); END;");
  const char* line = "DEVLOGS=4 LEV=1 CODE=9 TM=1000 TEXT=\"Door open\"";
  EXPECT_EQ(Send(line), "EXIT=0");
  EXPECT_EQ(Data("SELECT COUNT(*) FROM DevLogs"), std::vector<std::string>{"0"});
  EXPECT_NE(LogText().find("DEVLOGS: запись журнала устройства 4 (TM=1000, CODE=9) не сохранена: "), std::string::npos)
      << LogText();
  Sql(DbFile("TESMORA"), "DROP TRIGGER refuse;");
  EXPECT_EQ(Send(line), "EXIT=1");
  EXPECT_EQ(Data("SELECT DevId,DT,Lev,Code,Text FROM DevLogs"), std::vector<std::string>{"4|1000|1|9|Door open"});
}

TEST_F(OidStr, LogsStoresSpoolFilesAndDeletesThem) {
  const std::string a = Spool("a.txt", "listing");
  EXPECT_EQ(Send(("LOGS=4 LOGTYPE=6 DT=5000 CODE=1 LOGDATA=\"" + a + "\"").c_str()), "EXIT=1");
  EXPECT_FALSE(Exists(a));
  EXPECT_EQ(Data("SELECT DevId,LogType,DT,ExCode FROM Logs"), std::vector<std::string>{"4|6|5000|1"});
  mem m;
  MemInit(&m);
  ASSERT_EQ(data_.GetFile("SELECT LogData FROM Logs WHERE DevId=4", &m), 1) << data_.Error();
  EXPECT_EQ(std::string(MemPtr(&m), MemLen(&m)), "listing");
  MemFree(&m);

  // LOGTYPE 0 with a code only deletes the file.
  const std::string b = Spool("b.txt");
  EXPECT_EQ(Send("LOGS=4 LOGTYPE=0 CODE=2 LOGDATA=b.txt"), "EXIT=1");
  EXPECT_FALSE(Exists(b));
  EXPECT_EQ(Data("SELECT COUNT(*) FROM Logs"), std::vector<std::string>{"1"});
}

// A report file whose row the data database refuses stays in the spool
// folder, the line fails and the log says so; once the table takes rows the
// same line stores it. A row of the same key already there takes the file.
TEST_F(OidStr, LogsKeepsTheFileWhenTheDatabaseRefusesItsRow) {
  const std::string a = Spool("a.txt", "listing");
  Sql(DbFile("TESMORA"),
      "CREATE TRIGGER refuse BEFORE INSERT ON Logs BEGIN SELECT RAISE(ABORT, 'refused by the test'); END;");
  const std::string line = "LOGS=4 LOGTYPE=6 DT=5000 CODE=1 LOGDATA=\"" + a + "\"";
  EXPECT_EQ(Send(line.c_str()), "EXIT=0");
  EXPECT_TRUE(Exists(a));
  EXPECT_EQ(Data("SELECT COUNT(*) FROM Logs"), std::vector<std::string>{"0"});
  EXPECT_NE(LogText().find("LOGS: файл '" + a + "' не сохранён в таблицу Logs ("), std::string::npos) << LogText();
  Sql(DbFile("TESMORA"), "DROP TRIGGER refuse;");
  // The row taken but the file refused: the same.
  Sql(DbFile("TESMORA"),
      "CREATE TRIGGER refuse BEFORE UPDATE ON Logs BEGIN SELECT RAISE(ABORT, 'refused by the test'); END;");
  EXPECT_EQ(Send(line.c_str()), "EXIT=0");
  EXPECT_TRUE(Exists(a));
  EXPECT_EQ(Count(LogText(), "LOGS: файл '" + a + "' не сохранён в таблицу Logs ("), 2u) << LogText();
  Sql(DbFile("TESMORA"), "DROP TRIGGER refuse; DELETE FROM Logs;");
  EXPECT_EQ(Send(line.c_str()), "EXIT=1");
  EXPECT_FALSE(Exists(a));
  const std::string b = Spool("b.txt", "second listing");
  EXPECT_EQ(Send(("LOGS=4 LOGTYPE=6 DT=5000 CODE=1 LOGDATA=\"" + b + "\"").c_str()), "EXIT=1");
  EXPECT_FALSE(Exists(b));
  mem m;
  MemInit(&m);
  ASSERT_EQ(data_.GetFile("SELECT LogData FROM Logs WHERE DevId=4", &m), 1) << data_.Error();
  EXPECT_EQ(std::string(MemPtr(&m), MemLen(&m)), "second listing");
  MemFree(&m);
}

TEST_F(OidStr, LogsRefusesFilesOutsideTheSpoolFolder) {
  const std::string outside = dir_ + "/secret.txt";
  std::ofstream(outside) << "secret";
  Spool("real.txt");
  ASSERT_EQ(symlink(outside.c_str(), (LogsSpoolFolder() + "/link.txt").c_str()), 0);
  mkdir((LogsSpoolFolder() + "/sub").c_str(), 0755);
  for (const std::string& file : {outside, std::string("../secret.txt"), LogsSpoolFolder() + "/sub/../../secret.txt",
                                  std::string("link.txt"), std::string("sub"), std::string("missing.txt")}) {
    SCOPED_TRACE(file);
    EXPECT_EQ(Send(("LOGS=4 LOGTYPE=6 DT=5000 LOGDATA=\"" + file + "\"").c_str()), "EXIT=0");
    EXPECT_EQ(Send(("LOGS=4 LOGTYPE=0 CODE=2 LOGDATA=\"" + file + "\"").c_str()), "EXIT=0");
    EXPECT_TRUE(Exists(outside));
    EXPECT_EQ(Data("SELECT COUNT(*) FROM Logs"), std::vector<std::string>{"0"});
  }
  EXPECT_TRUE(Exists(LogsSpoolFolder() + "/link.txt"));
}

TEST_F(OidStr, RepliesOfTheFrame) {
  struct Case {
    const char* line;
    bool wait;
    const char* reply;
  } cases[] = {
      {"modem", true, "EXIT=1"},                                     // the command is compared in upper case
      {"FLY=1", true, "EXIT=0"},                                     // unknown command
      {"no pairs here", true, "EXIT=1"},                             // no pair: logged, default reply
      {"TESMORA=\"UPDATE Current SET Val=1\"", true, "EXIT=1"},     // the statement's result
      {"TESMORACNF=\"SELECT Nothing FROM Nowhere\"", true, "EXIT=0"},
      {"TESMORACNF=\"DELETE FROM TB_Prop\"", true, "EXIT=1"},
      {"MODEM", false, ""},                                          // no wait: the atom is freed, nothing written
  };
  for (const Case& c : cases) EXPECT_EQ(Send(c.line, 0, c.wait), c.reply) << c.line;

}

// A poster waits for the values posted before its line to be in the database.
TEST_F(OidStr, FlushSavesThePendingBlock) {
  Quv.SetDB(data_.Block());
  ASSERT_EQ(Quv.Add(77, 1435795200, 1.5, 3, 1435795200), 0);
  ASSERT_TRUE(Quv.Dirty());
  EXPECT_EQ(Send("FLUSH=1"), "EXIT=1");
  EXPECT_FALSE(Quv.Dirty());
  EXPECT_EQ(Data("SELECT ObjId||'/'||Cnt FROM Trend2"), std::vector<std::string>{"77/1"});
  Quv.SetDB(nullptr);
}

// A FLUSH line (an archiving's) also writes the Trend rows that wait in the
// main thread's batch for its next flush, other programs' values among
// them: a row the table refuses is counted and re-opens the walk of its
// device, as at the main thread's own flush, and the line answers that not
// everything was written; the other rows are filed.
TEST_F(OidStr, FlushCountsTheTrendRowsTheTableRefusesAndReopensTheirWalk) {
  Sql(DbFile("TESMORACNF"),
      "INSERT INTO TB_Objects(ObjId,Type,DevId,Name,MemInd,Period,Koeff) VALUES (6,1,5,'Energy',2,3600,1);");
  Load();
  WalkState walk;
  walk.ptr = 100000;
  ASSERT_EQ(KeepWalk(5, "555", walk), 1);
  Sql(DbFile("TESMORA"), "CREATE TRIGGER refuse BEFORE INSERT ON Trend WHEN NEW.DT = 36000 BEGIN SELECT "
                         "RAISE(ABORT, 'refused by the test'); END;");
  const cashrefused before = CurCashRefused();
  for (uint32_t t : {32400u, 36000u, 39600u}) ASSERT_EQ(Add2Trend(data_.Block(), 6, t, 1.5, 3), 1);
  EXPECT_EQ(Send("FLUSH=1"), "EXIT=0");
  EXPECT_EQ(CurCashRefused().trend - before.trend, 1u);
  EXPECT_EQ(KeptReadPointer(5, "555"), 36000u) << LogText();
  EXPECT_EQ(Data("SELECT DT FROM Trend WHERE ObjId=6 ORDER BY DT"), (std::vector<std::string>{"32400", "39600"}));
  EXPECT_EQ(data_.Block()->trendCount, 0);
}

TEST_F(OidStr, NewObjCreatesAndLoadsTheParameter) {
  EXPECT_EQ(Send("NEWOBJ=1004 DEV=\"Site//NEW9\" NAME=\"Tariffs//Energy T1\" PERIOD=3600 UNIT=kWh SNAME=E1"),
            "EXIT=1");
  cashcnf* e = FindByMemInd(1004, "NEW9");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(Text(e->oName), "Energy T1");
  EXPECT_EQ(e->Period, 3600);
  EXPECT_EQ(Cnf("SELECT f.Name FROM TB_Objects p JOIN TB_Objects f ON f.ObjId=p.Parent WHERE p.ShortName='E1'"),
            std::vector<std::string>{"Tariffs"});
  EXPECT_EQ(Send("NEWOBJ=1004 DEV=\"Site//NEW9\" PERIOD=1800"), "EXIT=1");
  EXPECT_EQ(FindByMemInd(1004, "NEW9")->Period, 1800);
  // A parameter the configuration refuses to take is answered as not made.
  Sql(DbFile("TESMORACNF"),
      "CREATE TRIGGER refuse BEFORE INSERT ON TB_Objects BEGIN SELECT RAISE(ABORT, 'refused by the test'); END;");
  EXPECT_EQ(Send("NEWOBJ=1005 DEV=\"Site//NEW9\" NAME=\"Energy T2\" PERIOD=3600"), "EXIT=0");
  EXPECT_EQ(FindByMemInd(1005, "NEW9"), nullptr);
}

TEST_F(OidStr, ScreenLinesReachTheStatusSlotsAndTheAlarmState) {
  ASSERT_EQ(GetOIdInfo(&cnf_, kKindParam), 1);
  Sql(DbFile("TESMORACNF"), "INSERT INTO TB_Objects(ObjId,Type,DevId,Name,MemInd,Period) VALUES (9,1,5,'P',1,0)");
  ASSERT_EQ(GetOIdInfo(&cnf_, 9), 1);
  Send("VMSG=\"Busy 1\" TID=42");
  Send("VMSG=\"Busy 2\" TID=42");
  int held = 0;
  for (const vmsgslot& s : CashQue->VMsg)
    if (s.tick && s.tid == 42) {
      ++held;
      EXPECT_STREQ(s.Text, "Busy 2");
    }
  EXPECT_EQ(held, 1);
  Send("VMSG=NULL TID=42");
  for (const vmsgslot& s : CashQue->VMsg) EXPECT_FALSE(s.tick && s.tid == 42);

  // The same lines through the screen-message ring (emptied first).
  for (int i = 0; i < 2000 && SMsgProcess(); ++i) {
  }
  Send2SMsg("SMSG=\"Too high\" OID=9 TM=1000 EVT=2");
  Send2SMsg("VMSG='quoted' TID=43");
  EXPECT_EQ(SMsgProcess(), 1);
  EXPECT_EQ(SMsgProcess(), 1);
  EXPECT_EQ(SMsgProcess(), 0);
  cashcnf* e = CurCashGet(kKindParam, 9, 0);
  EXPECT_EQ(e->EvState, 2u);
  EXPECT_EQ(e->EvDT, 1000u);
  EXPECT_EQ(Text(e->oEvText), "Too high");
  bool shown = false;
  for (const vmsgslot& s : CashQue->VMsg) shown |= s.tick && s.tid == 43 && std::string(s.Text) == "|quoted|";
  EXPECT_TRUE(shown);
}

}  // namespace
