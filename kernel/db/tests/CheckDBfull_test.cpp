// Schemas and the start-up check against real SQLite files.
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "Clock.h"
#include "tests/SessionFixture.h"
#include "TsError.h"
#include "base/UiHost.h"
#include "db/tesmoradb.h"

namespace {

using VerifyDB = SessionTest;

// What the two files must hold after a check of an empty data path.
const std::map<std::string, std::string> kConfig = {
    {"TB_Connections",
     "CREATE TABLE TB_Connections(ConnId integer PRIMARY KEY AUTOINCREMENT NOT NULL,IsBranch integer,Parent "
     "integer,DLL varchar(255),IniStr varchar(255),Name varchar(128),ModId integer,TmCreate integer,TmModif "
     "integer)"},
    {"TB_Objects",
     "CREATE TABLE TB_Objects(ObjId integer PRIMARY KEY AUTOINCREMENT NOT NULL,Type integer,Parent integer,DevId "
     "integer,Name varchar(255),MemInd integer,ShortName varchar(64),TarifId integer,Period integer,Calc "
     "integer,CalcId integer,Koeff NUMERIC,DimId integer,Formula varchar(255),Accu integer,EnableReact "
     "integer,Min1 NUMERIC,Min2 NUMERIC,Max1 NUMERIC,Max2 NUMERIC,ReactAlrm integer,ReactWarn integer,ReactNorm "
     "integer,Time1 integer,Time2 integer,HashId integer,DisableTrend integer,obis varchar(32),CountLim "
     "integer,DcPoint integer,EnCarry integer,TmCreate integer,TmModif integer,HiCount integer,FillF "
     "integer,FillVal NUMERIC)"},
    {"TB_Devices",
     "CREATE TABLE TB_Devices(DevId integer PRIMARY KEY AUTOINCREMENT NOT NULL,IsBranch integer,Parent "
     "integer,DevNum integer,Type integer,SubType integer,SerialNumb varchar(64),Name varchar(128),ConnId "
     "integer,ConnStr varchar(255),ConnId2 integer,ConnStr2 varchar(255),IsActive integer,Flags integer,FirstDay "
     "integer,ModId integer,LQlim0 integer,ReactOFF integer,ReactON integer,EnableAuto integer,TmFrom "
     "integer,TmCreate integer,TmModif integer,Notes BLOB)"},
    {"TB_Tarif",
     "CREATE TABLE TB_Tarif(TarifId integer PRIMARY KEY AUTOINCREMENT NOT NULL,IsBranch integer,Parent "
     "integer,Name varchar(128),Selector char(50),TmCreate integer,TmModif integer)"},
    {"TB_Dim",
     "CREATE TABLE TB_Dim(DimId integer PRIMARY KEY AUTOINCREMENT NOT NULL,IsBranch integer,Parent integer,Code "
     "integer,Name varchar(32),LongName varchar(128),TmCreate integer,TmModif integer)"},
    {"TB_User",
     "CREATE TABLE TB_User(UserId integer PRIMARY KEY AUTOINCREMENT NOT NULL,IsBranch integer,Parent "
     "integer,Name varchar(32),ShName varchar(16),Passw varchar(32),Rights integer,RightsCS integer,Exist "
     "integer,GroupId integer,TmCreate integer,TmModif integer)"},
    {"TB_Groups",
     "CREATE TABLE TB_Groups(GroupId integer PRIMARY KEY AUTOINCREMENT NOT NULL,Name varchar(128),Description "
     "varchar(255),ObjectsACLCS integer,ReportsACLCS integer,Exist integer,TmCreate integer,TmModif integer)"},
    {"TB_ObjectsACL",
     "CREATE TABLE TB_ObjectsACL(GroupId integer NOT NULL,ObjId integer NOT NULL,PRIMARY KEY(GroupId,ObjId))"},
    {"TB_ReportsACL",
     "CREATE TABLE TB_ReportsACL(GroupId integer NOT NULL,RepId integer NOT NULL,PRIMARY KEY(GroupId,RepId))"},
    {"TB_Reports",
     "CREATE TABLE TB_Reports(RepId integer PRIMARY KEY AUTOINCREMENT NOT NULL,Type integer,Parent integer,Name "
     "varchar(255),FileName varchar(64),Media varchar(16),EditCmd varchar(255),RunCmd varchar(255),UserId "
     "integer,TmCreate integer,TmEdit integer,Source BLOB)"},
    {"TB_Strings",
     "CREATE TABLE TB_Strings(Part integer NOT NULL,TextId integer NOT NULL,Name varchar(128),Comment "
     "varchar(255),BinData BLOB,PRIMARY KEY(Part,TextId))"},
    {"TB_Reactions",
     "CREATE TABLE TB_Reactions(ReactId integer PRIMARY KEY AUTOINCREMENT NOT NULL,IsBranch integer,Parent "
     "integer,Name varchar(128),EvType integer,TxtColor integer,Acust integer,RFlags integer,AlrId "
     "integer,TmCreate integer,TmModif integer)"},
    {"TB_Alarms",
     "CREATE TABLE TB_Alarms(AlrId integer PRIMARY KEY AUTOINCREMENT NOT NULL,TmFrom integer,TmTo "
     "integer,WeekDays varchar(16),PostId1 integer,PostId2 integer,PostId3 integer)"},
    {"TB_Post",
     "CREATE TABLE TB_Post(PostId integer PRIMARY KEY AUTOINCREMENT NOT NULL,Media varchar(16),ModId "
     "integer,WorkZone varchar(16),Link varchar(255),TryRetry integer,TryAfter integer)"},
    {"TB_Sheduler",
     "CREATE TABLE TB_Sheduler(DispId integer PRIMARY KEY AUTOINCREMENT NOT NULL,IsBranch integer,Parent "
     "integer,ShName varchar(255),Name varchar(255),IsActive integer,StartTime integer,StartMode "
     "integer,TryRetry integer,TryAfter integer,TryEvery integer,StopTime integer,ReactId0 integer,ReactId1 "
     "integer,XmlAction integer,XmlOption varchar(255),InputFile varchar(255),TmCreate integer,TmModif "
     "integer,DocInput BLOB)"},
    {"TB_Modems",
     "CREATE TABLE TB_Modems(ModId integer PRIMARY KEY AUTOINCREMENT NOT NULL,IsBranch integer,Parent "
     "integer,Name varchar(128),Share integer,Frame varchar(8),Flow varchar(8),InitStr varchar(255),Port "
     "integer,Speed integer,NewSpeed integer,Mode char(1),UsageType char(1),LogFile varchar(255),Lim1 "
     "integer,Lim2 integer,TmCreate integer,TmModif integer)"},
    {"TB_Depend",
     "CREATE TABLE TB_Depend(ObjId integer NOT NULL,VarNumb integer NOT NULL,BaseId integer,DT integer,Koef "
     "NUMERIC,PRIMARY KEY(ObjId,VarNumb))"},
    {"TB_Prop",
     "CREATE TABLE TB_Prop(Id integer NOT NULL,PrpKey varchar(16) NOT NULL,PrpName varchar(255),PrpType "
     "char(1),PrpVal varchar(255),TmCreate integer,TmModif integer,PRIMARY KEY(Id,PrpKey))"},
    {"TB_Points",
     "CREATE TABLE TB_Points(PntId integer PRIMARY KEY AUTOINCREMENT NOT NULL,BaseDevId integer,BranchId "
     "integer)"},
    {"TB_Chan",
     "CREATE TABLE TB_Chan(ChanId integer PRIMARY KEY AUTOINCREMENT NOT NULL,IsPrimary integer,ObjId "
     "integer,ParentId integer,MainSrcId integer,Period integer,DecPnt integer,Koef NUMERIC,AltName "
     "varchar(255))"},
    {"sqlite_sequence", "CREATE TABLE sqlite_sequence(name,seq)"},
};

// Six tables of the data database. sqlite_sequence joins them because Current declares
// AUTOINCREMENT, so the map has seven entries, and kData.size() below counts it too.
const std::map<std::string, std::string> kData = {
    {"DevLogs",
     "CREATE TABLE DevLogs(DevId integer NOT NULL,DT integer NOT NULL,Lev integer NOT NULL,Code integer NOT "
     "NULL,Text varchar(255),PRIMARY KEY(DevId,DT,Lev,Code))"},
    {"Logs",
     "CREATE TABLE Logs(DevId integer NOT NULL,DT integer NOT NULL,LogType integer NOT NULL,ExCode "
     "integer,TmDel integer,LogData BLOB,PRIMARY KEY(DevId,DT,LogType))"},
    {"Current",
     "CREATE TABLE Current(ObjId integer PRIMARY KEY AUTOINCREMENT NOT NULL,DT integer,Val NUMERIC,Attr "
     "integer,EvState integer,EvText varchar(255),EvDT integer)"},
    {"Trend",
     "CREATE TABLE Trend(ObjId integer NOT NULL,DT integer NOT NULL,Val NUMERIC,Attr integer,DT2 "
     "integer,PRIMARY KEY(ObjId,DT))"},
    {"Trend2",
     "CREATE TABLE Trend2(ObjId integer NOT NULL,DT integer NOT NULL,CNT integer,DT2MIN integer,DT2MAX "
     "integer,Par NUMERIC,DATABLOCK BLOB,PRIMARY KEY(ObjId,DT))"},
    {"Trend4",
     "CREATE TABLE Trend4(ObjId integer NOT NULL,DT integer NOT NULL,CNT integer,DT2MIN integer,DT2MAX "
     "integer,DATABLOCK BLOB,PRIMARY KEY(ObjId,DT))"},
    {"sqlite_sequence", "CREATE TABLE sqlite_sequence(name,seq)"},
};

// Statements reach the engine upper-cased outside quotes; SQLite keeps its
// own table as it makes it.
std::map<std::string, std::string> Upper(const std::map<std::string, std::string>& in) {
  std::map<std::string, std::string> out;
  for (const auto& [name, sql] : in) {
    // SQLite writes this entry itself when the first AUTOINCREMENT table is made, so its text
    // keeps the lower case and must not be converted.
    if (name == "sqlite_sequence") {
      out[name] = sql;
      continue;
    }
    // Sql2Upper changes its argument in place, hence the copies of the const map entries.
    std::string n = name, s = sql;
    Sql2Upper(n);
    Sql2Upper(s);
    // The key is converted as well: a table created through the engine is found under TB_TARIF,
    // not TB_Tarif.
    out[n] = s;
  }
  return out;
}

TEST_F(VerifyDB, StatementsOfEveryTable) {
  Open("Tesmora");  // the SQLite kind code holds once a block is open
  char sql[2048];
  int n = 0;
  // Both lists end at an entry with a null name. The counter n runs on across the two lists and is
  // not reset between them.
  for (const auto* list : {TblsTESMORACNF, TblsTESMORA})
    for (const tblst* t = list; t->name; ++t, ++n) {
      CreateTableSql(t->name, t->cols, sql, sizeof sql);
      const auto& expected = list == TblsTESMORA ? kData : kConfig;
      // An assertion that stops the test here, because at() on the next line would throw for a
      // table the map lacks.
      ASSERT_EQ(expected.count(t->name), 1u) << t->name;
      EXPECT_EQ(sql, expected.at(t->name));
    }
  // 20 configuration tables and 6 data tables. The loop goes from the lists to the maps, so a
  // table missing from a list shows up just in this total.
  EXPECT_EQ(n, 26);
}

TEST_F(VerifyDB, EmptyDataPathGetsEveryTableOnceAndTheSecondCallReturnsAtOnce) {
  // A marker text: a check that passes must leave the caller's buffer as it was.
  char msg[256] = "untouched";
  ASSERT_EQ(_VerifyDB(msg, sizeof msg), 1) << LogText();
  EXPECT_STREQ(msg, "untouched");
  // The maps hold the statements as CreateTableSql spells them, while the files hold what went
  // through the engine, so the expected side is converted by Upper first.
  EXPECT_EQ(Schema(DbFile("TESMORACNF")), Upper(kConfig));
  EXPECT_EQ(Schema(DbFile("TESMORA")), Upper(kData));
  const std::string log = LogText();
  EXPECT_EQ(Count(log, "create table "), 26u);
  // The newline ends the table name, so a longer name with the same beginning would not be
  // counted.
  EXPECT_EQ(Count(log, "create table TB_Connections\n"), 1u);
  EXPECT_EQ(Count(log, "create table Trend4\n"), 1u);

  // Passed once: the next call looks at nothing (the files are gone and stay gone).
  unlink(DbFile("TESMORACNF").c_str());
  unlink(DbFile("TESMORA").c_str());
  // Opening a missing SQLite file for writing creates it again. The absent file afterwards
  // therefore shows that this call returned from the remembered result and opened nothing.
  EXPECT_EQ(_VerifyDB(nullptr), 1);
  EXPECT_NE(access(DbFile("TESMORACNF").c_str(), F_OK), 0);
  // The log still holds the 26 lines of the first call, so an unchanged total means that the
  // second call added none.
  EXPECT_EQ(Count(LogText(), "create table "), 26u);
}

TEST_F(VerifyDB, MissingColumnsAreAddedOneStatementAndOneLineEach) {
  // TB_Objects of an older version: no FillF (id type) and no FillVal
  // (double); its key column spelt in lower case.
  std::string create = kConfig.at("TB_Objects");
  // Five characters are swapped for five, so the rest of the statement keeps its place. The column
  // search has to ignore case to find this key.
  create.replace(create.find("ObjId integer"), 5, "objid");
  // The removed text is 30 characters long: 14 for the FillF part with its comma and 16 for the
  // FillVal part.
  create.replace(create.find(",FillF integer,FillVal NUMERIC"), 30, "");
  Sql(DbFile("TESMORACNF"), create.c_str());

  ASSERT_EQ(_VerifyDB(nullptr), 1) << LogText();
  // The table keeps its mixed-case name here because the test wrote the statement straight into
  // the file. Tables made by the check itself are listed in upper case.
  const std::string sql = Schema(DbFile("TESMORACNF")).at("TB_Objects");
  // SQLite appends the text of an added column to the stored CREATE statement. The old part thus
  // keeps its spelling, and the new part shows what the check sent: an integer column gets DEFAULT
  // 0, a NUMERIC one gets no default.
  EXPECT_NE(sql.find("HiCount integer, FILLF INTEGER DEFAULT 0, FILLVAL NUMERIC)"), std::string::npos) << sql;
  EXPECT_EQ(Count(sql, "objid"), 1u);  // the key column was taken as present
  const std::string log = LogText();
  EXPECT_EQ(Count(log, "add FillF to table TB_Objects\n"), 1u);
  EXPECT_EQ(Count(log, "add FillVal to table TB_Objects\n"), 1u);
  // The total over the whole log: no column of another table was added, since tables created in
  // this run already have their full set.
  EXPECT_EQ(Count(log, "add "), 2u);
  EXPECT_EQ(Count(log, "create table TB_Objects\n"), 0u);
  // 26 tables less TB_Objects, which was there before.
  EXPECT_EQ(Count(log, "create table "), 25u);
}

TEST_F(VerifyDB, MissingDriverFailsBeforeAnyTableAndTheNextCallRunsAgain) {
  // The driver name is a global that the check reads on its run, so changing the buffer is enough
  // to make it fail.
  std::snprintf(SQLtypeVal, sizeof SQLtypeVal, "MYSQL");
  char msg[512] = "";
  EXPECT_EQ(_VerifyDB(msg, sizeof msg), 0);
  // The place between the two colons is for the database name. It is empty here because the
  // failure comes before a database is chosen; compare the TESMORACNF prefix in the failing
  // statement test.
  EXPECT_STREQ(msg, "_VerifyDB() : : 'Ядро Tesmora.dll предназначено для SQLITE (в Tesmora.ini указано MYSQL)'");
  // Not even an empty file was created, so the driver is checked before the first open.
  EXPECT_NE(access(DbFile("TESMORACNF").c_str(), F_OK), 0);
  EXPECT_EQ(Count(LogText(), "MSG=_VerifyDB() : : 'Ядро Tesmora.dll"), 1u) << LogText();

  std::snprintf(SQLtypeVal, sizeof SQLtypeVal, "SQLITE");
  // Only a pass is remembered. A failed check leaves the state open, and this call does the whole
  // work with the corrected setting.
  EXPECT_EQ(_VerifyDB(msg, sizeof msg), 1);
  EXPECT_EQ(Schema(DbFile("TESMORA")).size(), kData.size());
}

TEST_F(VerifyDB, FailingSchemaStatementStopsTheCheckWithTheDatabaseText) {
  // A view cannot be altered: the missing column of TB_Dim can't be added.
  Sql(DbFile("TESMORACNF"), "CREATE VIEW TB_Dim AS SELECT 1 AS DimId");
  char msg[512] = "";
  // SQLite refuses ALTER TABLE ADD COLUMN on a view, and the view lacks the other columns of
  // TB_Dim, so the first one to be added fails.
  EXPECT_EQ(_VerifyDB(msg, sizeof msg), 0);
  const std::string text = msg;
  // rfind with position 0 is a prefix test. The rest of the text comes from SQLite, so the test
  // looks there just for the word view.
  EXPECT_EQ(text.rfind("_VerifyDB() : TESMORACNF: '", 0), 0u) << text;
  EXPECT_NE(text.find("view"), std::string::npos) << text;
  const auto schema = Schema(DbFile("TESMORACNF"));
  // Tables made before the failure stay in the file; the check does not roll them back. A later
  // run finds them present and goes on from there.
  EXPECT_EQ(schema.count("TB_TARIF"), 1u);  // checked before TB_Dim
  EXPECT_EQ(schema.count("TB_USER"), 0u);   // never reached
  EXPECT_EQ(Count(LogText(), "MSG=_VerifyDB() : TESMORACNF: '"), 1u);
}

// Garbage pages in the data database are no silent start: the check names
// the database in an alarm.
TEST_F(VerifyDB, DamagedPagesAreReportedWithTheDatabase) {
  // The first pass builds intact files, so that the damage below is the one difference the second
  // pass can see.
  ASSERT_EQ(_VerifyDB(nullptr), 1) << LogText();
  std::string rows = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<3000) "
                     "INSERT INTO Trend(ObjId,DT,Val,Attr,DT2) SELECT i,i,i*0.5,0,0 FROM n";
  // 3000 rows make the file grow well past the few pages an empty schema needs, which gives the
  // damage room away from the start of the file.
  Sql(DbFile("TESMORA"), rows.c_str());
  {
    // Opening with both in and out keeps the existing content; out alone would truncate the file.
    // The enclosing block closes the stream, so the bytes are written before the check reads them.
    std::fstream f(DbFile("TESMORA"), std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(0, std::ios::end);
    const std::streamoff size = f.tellg();
    // With more than 65536 bytes the damage starts beyond offset 32768. The first page, with the
    // SQLite header and the root of the schema table, stays readable and the database can still be
    // opened.
    ASSERT_GT(size, 16 * 4096);
    // A fixed seed gives the same garbage on each run. The unsigned arithmetic wraps at 32 bits,
    // which is well defined.
    uint32_t x = 99;
    // Overwrites 12288 bytes from the middle of the file, the size of three 4096-byte pages.
    for (std::streamoff at = size / 2; at < size / 2 + 3 * 4096; ++at) {
      f.seekp(at);
      f.put(static_cast<char>((x = x * 1103515245 + 12345) >> 16));
    }
  }
  // Without this the next call would return the remembered pass and not look at the damaged file.
  ResetVerifyDB();
  // The log grows through the test. Cutting at this offset keeps the lines of the first, clean
  // pass out of the searches below.
  const size_t before = LogText().size();
  EXPECT_EQ(_VerifyDB(nullptr), 1);  // what can still be read stays available
  const std::string log = LogText().substr(before);
  EXPECT_NE(log.find("PRI=2 MSG=_VerifyDB() : БД TESMORA повреждена: "), std::string::npos) << log;
  // The undamaged configuration database must not be named as well.
  EXPECT_EQ(log.find("TESMORACNF повреждена"), std::string::npos) << log;
}

TEST_F(VerifyDB, ExpiredLogRowsArePurged) {
  // The purge compares TmDel with the current time, so the clock is pinned to make the boundary
  // row exact.
  ts::FakeClock clock(1600000000);
  ts::ScopedClock scoped(&clock);
  Sql(DbFile("TESMORA"), kData.at("Logs").c_str());
  Sql(DbFile("TESMORA"),
      "INSERT INTO Logs(DevId,DT,LogType,TmDel) VALUES(1,1,0,1599999999),(1,2,0,1600000000),(1,3,0,1700000000)");
  ASSERT_EQ(_VerifyDB(nullptr), 1) << LogText();
  _qodbc* q = Open("Tesmora");
  tesmora db(q);
  db.Execute("SELECT DT FROM Logs ORDER BY DT");
  std::vector<int> kept;
  while (db.Fetch() == 0) kept.push_back(db.GetInt(1));
  // With the time at 1600000000 the row with TmDel 1599999999 goes. The row that expires at
  // exactly this second stays, so the comparison is strict, and so does the later one.
  EXPECT_EQ(kept, (std::vector<int>{2, 3}));
}

// Takes the texts of message boxes.
class BoxCatcher : public ts::UiHost {
 public:
  void ShowMessage(const std::string&, const std::string& text) override {
    // The box may be shown on a thread other than the one in WaitOne, so the list is touched under
    // the lock on both sides.
    std::lock_guard<std::mutex> lock(m_);
    texts_.push_back(text);
    cv_.notify_all();
  }
  std::string WaitOne() {
    std::unique_lock<std::mutex> lock(m_);
    // The predicate covers a text that arrived before the wait began, as well as spurious
    // wake-ups. After 30 seconds without a text the wait ends and the result is an empty string.
    cv_.wait_for(lock, std::chrono::seconds(30), [this] { return !texts_.empty(); });
    return texts_.empty() ? "" : texts_.front();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> texts_;
};

TEST_F(VerifyDB, FailedPurgeAsksTheOperatorAndStillPasses) {
  BoxCatcher box;
  // The host is kept as a pointer to this local object, so it has to be taken off again before box
  // goes out of scope.
  ts::SetUiHost(&box);
  // Every column is there, but rows can't be deleted from a view.
  Sql(DbFile("TESMORA"),
      "CREATE VIEW Logs AS SELECT 1 AS DevId, 2 AS DT, 3 AS LogType, 4 AS ExCode, 5 AS TmDel, x'00' AS LogData");
  // A failed purge does not fail the check. An EXPECT is used so that the test still reaches the
  // line that takes the host off.
  EXPECT_EQ(_VerifyDB(nullptr), 1) << LogText();
  // Waiting comes before the host is removed, because the box may still be on its way when
  // _VerifyDB has returned.
  const std::string text = box.WaitOne();
  ts::SetUiHost(nullptr);
  // An empty text after a timeout fails here too. The database's own error text stands between
  // this prefix and the closing quote looked for next.
  EXPECT_EQ(text.rfind("ВНИМАНИЕ! При обработке таблицы Logs возникла ошибка '", 0), 0u) << text;
  EXPECT_NE(text.find("'\nОстановите опрос устройств и выполните восстановление БД TESMORA\n"), std::string::npos)
      << text;
}

TEST_F(VerifyDB, ThreadsWaitForOneCheck) {
  std::vector<std::thread> threads;
  // Sized before the threads start and not resized later, so each thread can write its own element
  // without a lock. The -1 would show a call that stored no result.
  std::vector<int> results(4, -1);
  for (int i = 0; i < 4; ++i) threads.emplace_back([&results, i] { results[i] = _VerifyDB(nullptr); });
  // The joins must come before the results are read.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(results, (std::vector<int>{1, 1, 1, 1}));
  // One line in the log means that one thread did the work and the other three took over its
  // result.
  EXPECT_EQ(Count(LogText(), "create table TB_Connections\n"), 1u);
}

TEST_F(VerifyDB, CreateStatementOnMySqlUsesItsAutoIncrementWord) {
  // TypeSQL is global and steers the words CreateTableSql writes. It is put back before the
  // comparison, so later code sees the former kind.
  const int saved = TypeSQL;
  TypeSQL = 0x400;
  char sql[512];
  for (const tblst* t = TblsTESMORACNF; t->name; ++t) {
    // TB_Points is short and has a generated key, so one small statement shows the differing word.
    if (std::strcmp(t->name, "TB_Points") != 0) continue;
    CreateTableSql(t->name, t->cols, sql, sizeof sql);
  }
  TypeSQL = saved;
  EXPECT_STREQ(sql,
               "CREATE TABLE TB_Points(PntId integer PRIMARY KEY AUTO_INCREMENT NOT NULL,BaseDevId integer,BranchId "
               "integer)");
}

using ColumnChecks = SessionTest;

TEST_F(ColumnChecks, ExistingColumnsStayAndMissingOnesAreAdded) {
  _qodbc* q = Open("TesmoraCNF");
  Exec(q, "CREATE TABLE TB_Dim(DimId integer, Name varchar(32))");
  // The name was given in another case than in the CREATE statement, and the table is still found.
  EXPECT_EQ(TableExist(q, "tb_dim"), 1);
  EXPECT_EQ(TableExist(q, "TB_Nothing"), 0);
  EXPECT_EQ(ColumnCheck(q, "TB_Dim", "name", "varchar(32)"), 1);
  // The result 1 means that the column is there now, whether it was found or had to be added; the
  // log tells the two apart.
  EXPECT_EQ(Count(LogText(), "add "), 0u);
  EXPECT_EQ(ColumnCheck(q, "TB_Dim", "LongName", "varchar(128)"), 1);
  EXPECT_EQ(ColumnCheck(q, "TB_Dim", "Code", IDtype), 1);
  EXPECT_EQ(Count(LogText(), "TesmoraCNF: add LongName to table TB_Dim\n"), 1u);
  Close(q);
  // No DEFAULT clause here, unlike the start-up check.
  EXPECT_EQ(Schema(DbFile("TESMORACNF")).at("TB_DIM"),
            "CREATE TABLE TB_DIM(DIMID INTEGER, NAME VARCHAR(32), LONGNAME VARCHAR(128), CODE INTEGER)");
}

TEST_F(ColumnChecks, NamesAndTypesFromOutsideMustBePlain) {
  _qodbc* q = Open("TesmoraCNF");
  Exec(q, "CREATE TABLE TB_Dim(DimId integer)");
  // Table and column names become part of the SQL text and can't be bound as parameters, so the
  // same list is tried in both positions and in TableExist.
  for (const char* bad : {"TB_Dim; DROP TABLE TB_Dim", "1TB", "", "TB-Dim", "TB_Dim(x)", "\"TB_Dim\""}) {
    EXPECT_THROW(ColumnCheck(q, bad, "Code", "integer"), TsError) << bad;
    EXPECT_THROW(ColumnCheck(q, "TB_Dim", bad, "integer"), TsError) << bad;
    EXPECT_THROW(TableExist(q, bad), TsError) << bad;
  }
  // One length is accepted for varchar and two numbers for numeric, so varchar(10,2) and
  // numeric(1,2,3) are both refused. Text after the type, such as a DEFAULT clause, is refused as
  // well.
  for (const char* bad : {"integer); DROP TABLE TB_Dim; --", "varchar(", "varchar(10,2)", "blob blob", "varchar(x)",
                          "numeric(1,2,3)", "char(5) DEFAULT 1", ""}) {
    EXPECT_FALSE(ColTypeAllowed(bad)) << bad;
    EXPECT_THROW(ColumnCheck(q, "TB_Dim", "Code", bad), TsError) << bad;
  }
  // The explicit vector type gives the literals and the type words of the current SQL kind one
  // common element type.
  for (const char* good : std::vector<const char*>{"varchar(40)", "CHAR(1)", "numeric(10,2)", "integer",
                                                  "double precision", R8type, BLOBtype, IDtype})
    EXPECT_TRUE(ColTypeAllowed(good)) << good;
  Close(q);
  // After the refused calls the table still exists with its single column, so none of the bad
  // texts reached the database as a change.
  EXPECT_EQ(Schema(DbFile("TESMORACNF")).at("TB_DIM"), "CREATE TABLE TB_DIM(DIMID INTEGER)");
}

}  // namespace
