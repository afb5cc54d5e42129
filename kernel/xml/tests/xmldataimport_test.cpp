// ACTION 3: values of a data document filed through the main thread, unknown
// devices and parameters created on the way; command lines that wait.
#include <atomic>
#include <chrono>
#include <thread>

#include "cache/Atoms.h"
#include "Cp1251.h"
#include "cache/CurCashProcess.h"
#include "cache/GetOIdInfo.h"
#include "main/OidStr.h"
#include "base/Settings.h"
#include "tests/TesmoraXmlFixture.h"
#include "db/quvdb.h"

namespace {

// 2015-07-02 10:00:00 UTC
constexpr uint32_t kH10 = 1435795200 + 10 * 3600;

using Strings = std::vector<std::string>;

class DataImport : public XmlMainTest {
 protected:
  void SetUp() override {
    XmlMainTest::SetUp();
    Sql(DbFile("TESMORACNF"), R"(
INSERT INTO TB_Devices(DevId,IsBranch,SerialNumb,Name,Type,ConnId,IsActive,Flags) VALUES
 (1,0,'SN-1','Meter one',7,0,1,0), (2,0,'LOCKED','Locked',7,0,1,1);
INSERT INTO TB_Objects(ObjId,Type,DevId,Name,ShortName,MemInd,Period,Parent,Koeff) VALUES
 (100,0,0,'Meter one','SN-1',0,0,0,1), (5,1,1,'Energy','',1000,1800,100,1);
)");
    tesmora cnf;
    cnf.Open("TesmoraCNF");
    for (uint32_t kind : {kKindDevice, kKindParam}) ASSERT_EQ(GetOIdInfo(&cnf, kind), 1);
  }

  // Runs ACTION 3 on a document whose `select` holds `body`; the answer's text.
  std::string Import(const std::string& body, int want) {
    const std::string in = Path("data.xml"), out = Path("ans.xml");
    Write(in, Cp1251ToUtf8("<?xml version=\"1.0\" encoding=\"UTF-8\"?><tesmoraxml><data><select>" + body +
                           "</select></data></tesmoraxml>"));
    texts.clear();
    EXPECT_EQ(Job(3, in.c_str(), out.c_str(), nullptr), want) << body << " " << Last();
    return Utf8ToCp1251(Read(out));
  }
  static bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
  static size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }
  Strings Cnf(const char* sql) { return Column("TESMORACNF", sql); }
  Strings Data(const char* sql) { return Column("TESMORA", sql); }
};

TEST_F(DataImport, UnknownDeviceAndParametersAreCreatedAndTheValuesExportBackUnchanged) {
  StartMain();
  const std::string a = Import(
      "<device serialnumb=\"SN-NEW\" name=\"New meter\" group=\"Plant\">"
      "<par memind=\"1000\" name=\"Energy\" period=\"1800\" unit=\"kWh\"><v>20150702T10:1.5,2.5,,4</v></par>"
      "<par memind=\"1004\" name=\"Voltage\" group=\"Now\"><v>20150702T1015:7,600:7.25</v>"
      "<p t=\"20150702T11\" v=\"230\"/><p t=\"20150702T12\"/></par>"
      "</device>"
      "<device serialnumb=\"SN-1\"><par memind=\"1000\" h=\"55950ba0\"><v>,8,9</v></par></device>",
      1);
  EXPECT_TRUE(Has(a, "Импортировано 8 знач (")) << a;
  EXPECT_TRUE(Has(a, "з/c). Код завершения 1</msg>")) << a;
  EXPECT_FALSE(Has(a, "<err>")) << a;
  // The memory indexes went to the callback as progress.
  EXPECT_EQ(texts, (Strings{"1000", "1004", "1000"}));

  EXPECT_EQ(Cnf("SELECT Name||'|'||IsActive||'|'||Type FROM TB_Devices WHERE SerialNumb='SN-NEW'"),
            Strings{"New meter|1|0"});
  // Group folder, device folder, one folder per kind of parameter.
  EXPECT_EQ(Cnf("SELECT g.Name||'/'||f.Name||'/'||p.Name||'/'||o.Name||'/'||o.Period||'/'||IFNULL(u.Name,'-') "
                "FROM TB_Objects o JOIN TB_Devices d ON o.DevId=d.DevId JOIN TB_Objects p ON o.Parent=p.ObjId "
                "JOIN TB_Objects f ON p.Parent=f.ObjId JOIN TB_Objects g ON f.Parent=g.ObjId "
                "LEFT JOIN TB_Dim u ON o.DimId=u.DimId WHERE d.SerialNumb='SN-NEW' ORDER BY o.MemInd"),
            (Strings{"Plant/New meter/Отчетные параметры/Energy/1800/kWh", "Plant/New meter/Now/Voltage/0/-"}));

  Drain();
  const std::string energy = Cnf("SELECT ObjId FROM TB_Objects WHERE Name='Energy' AND DevId<>1")[0];
  const std::string volt = Cnf("SELECT ObjId FROM TB_Objects WHERE Name='Voltage'")[0];
  EXPECT_EQ(Data(("SELECT (DT-" + std::to_string(kH10) + ")||'='||Val FROM Trend WHERE ObjId=" + energy +
                  " ORDER BY DT").c_str()),
            (Strings{"0=1.5", "1800=2.5", "5400=4"}));
  EXPECT_EQ(Data(("SELECT (DT-" + std::to_string(kH10) + ")||'='||Val||'/'||Attr FROM Trend WHERE ObjId=" + volt +
                  " ORDER BY DT").c_str()),
            (Strings{"900=7/0", "1500=7.25/0", "3600=230/3"}));
  // A bare value of a periodic parameter counts periods from the base time
  // (hexadecimal 55950ba0 is 10:00); the empty first item writes nothing.
  EXPECT_EQ(Data(("SELECT (DT-" + std::to_string(kH10) + ")||'='||Val FROM Trend WHERE ObjId=5 ORDER BY DT").c_str()),
            (Strings{"1800=8", "3600=9"}));
  {
    CASH_LOCK(lock);
    cashcnf* e = CurCashGet(kKindParam, static_cast<uint32_t>(std::stoul(volt)), 0);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->tCur, kH10 + 3600);
    EXPECT_EQ(e->vCur, 230);
  }

  // An element the import does not read refuses the document by name:
  // nothing of it is created or filed.
  Import("<device serialnumb=\"SN-OTHER\"><par memind=\"1\"><v>20150702T10:1</v></par></device><other/>", -1);
  EXPECT_EQ(Last(), "ACTION=3 does not read the element 'other' of the request's 'select' (it reads device, signal "
                    "there): the job is refused, nothing was done");
  EXPECT_TRUE(Cnf("SELECT DevId FROM TB_Devices WHERE SerialNumb='SN-OTHER'").empty());

  // The export of the same selection gives the same lines back.
  const std::string req = Path("req.xml"), ans = Path("exp.xml");
  Write(req,
        "<?xml version=\"1.0\"?><tesmoraxml><query from=\"20150702\" to=\"20150703\" fallpar=\"1\"><select>"
        "<device serialnumb=\"SN-NEW\"/></select></query></tesmoraxml>");
  ASSERT_EQ(Job(0, req.c_str(), ans.c_str(), nullptr), 0) << Last();
  const std::string e = Utf8ToCp1251(Read(ans));
  EXPECT_TRUE(Has(e, "<device serialnumb=\"SN-NEW\" name=\"New meter\" type=\"0\" group=\"Plant\">")) << e;
  EXPECT_TRUE(Has(e, "<v>20150702T10:1.5,2.5,,4</v>")) << e;
  EXPECT_TRUE(Has(e, "<v>20150702T1015:7,600:7.25,2100:230</v>")) << e;
}

TEST_F(DataImport, NamesCannotAddKeysToTheCreationLine) {
  StartMain();
  Import("<device serialnumb=\"SN-Q\" name='Q\" TYPE=\"5'>"
         "<par memind=\"7\" name='a\" PERIOD=\"60\" UNIT=\"evil'><p t=\"20150702\" v=\"1\"/></par></device>",
         1);
  EXPECT_EQ(Cnf("SELECT Name||'|'||Period||'|'||DimId||'|'||Type FROM TB_Objects WHERE MemInd=7"),
            Strings{"a| PERIOD=|60| UNIT=|evil|0|0|1"});
  EXPECT_EQ(Cnf("SELECT Name||'|'||Type FROM TB_Devices WHERE SerialNumb='SN-Q'"), Strings{"Q| TYPE=|5|0"});
  EXPECT_TRUE(Cnf("SELECT DimId FROM TB_Dim WHERE Name='evil'").empty());
}

TEST_F(DataImport, ErrorsEndTheImportAndKeepWhatWasWritten) {
  StartMain();
  struct Case {
    std::string body, error;
    int values;
  } cases[] = {
      {"<device><par memind=\"1000\"/></device>", "select.device: property 'serialnumb' absent", 0},
      {"<device serialnumb=\"SN-1\"><par/></device>", "select.device.par: property 'memind' absent", 0},
      {"<device serialnumb=\"SN-1\"><par memind=\"1000\"><v/></par></device>", "par.v: content absent", 0},
      {"<device serialnumb=\"SN-1\"><par memind=\"1000\"><v>20150702T10:1</v><v>600:2</v></par></device>",
       "par.v: content error - absolute time absent", 0},
      {"<device serialnumb=\"SN-1\"><par memind=\"1000\"><v>20150702T10:1</v></par>"
       "<par memind=\"1004\" t=\"20151345\"><v>1,2</v></par></device>",
       "t='20151345': no such time", 0},
      {"<device serialnumb=\"SN-1\"><par memind=\"1000\" h=\"5f9ax\"><v>1,2</v></par></device>",
       "h='5f9ax': no such time", 0},
      {"<device serialnumb=\"SN-1\"><par memind=\"1000\"><v>20151345T10:1</v></par></device>",
       "par.v: content error - no such time", 0},
      {"<device serialnumb=\"SN-1\"><par memind=\"10x\"/></device>",
       "select.device.par: 'memind' is not a decimal number of at most 31 digits", 0},
      // The device forbids new parameters.
      {"<device serialnumb=\"LOCKED\"><par memind=\"1\"><v>20150702T10:1</v></par></device>",
       "can't create new parameter", 0},
  };
  for (const Case& c : cases) {
    const std::string a = Import(c.body, -1);
    EXPECT_EQ(Last(), c.error);
    EXPECT_TRUE(Has(a, "<err>") && Has(a, c.error + "</err>")) << a;
    EXPECT_TRUE(Has(a, "Импорт прерван (не завершен)</err>")) << a;
    EXPECT_TRUE(Has(a, "Импортировано " + std::to_string(c.values) + " знач")) << a;
    EXPECT_TRUE(Has(a, "Код завершения -1</msg>")) << a;
  }
  // Each document was read whole before the first value was filed.
  EXPECT_TRUE(Cnf("SELECT ObjId FROM TB_Objects WHERE DevId=2").empty());
  Drain();
  EXPECT_TRUE(Data("SELECT Val FROM Trend WHERE ObjId=5").empty());

  for (const char* doc : {"<tesmoraxml/>", "<tesmoraxml><data/></tesmoraxml>"}) {
    const std::string out = Path("ans.xml");
    EXPECT_EQ(Job(3, (std::string("<?xml version=\"1.0\"?>") + doc).c_str(), out.c_str(), nullptr), -1);
  }
  EXPECT_EQ(Last(), "section 'select' absent");
}

// A period that is no whole number would create the parameter with another
// period (or file its bare values at other times): the document is refused
// before a signal is posted, a parameter created or a value filed.
TEST_F(DataImport, PeriodsThatAreNoNumberRefuseTheDocumentBeforeAnything) {
  StartMain();
  for (const char* period : {"1x", "abc", "", " 1800", "1800.5", "0x708", "-1800", "70000"}) {
    const std::string a = Import(
        "<signal>DEVLOGS=1 SN=SN-1 TM=3000 LEV=1 CODE=2 TEXT=\"Door open\"</signal>"
        "<device serialnumb=\"SN-1\"><par memind=\"1000\"><v>20150702T10:1,2</v></par></device>"
        "<device serialnumb=\"SN-NEW\"><par memind=\"7\" t=\"20150702T10\" period=\"" +
            std::string(period) + "\"><v>5,6</v></par></device>",
        -1);
    const std::string error = std::string("par.period='") + period + "' is no number";
    EXPECT_EQ(Last(), error);
    EXPECT_TRUE(Has(a, error + "</err>")) << a;
    EXPECT_TRUE(Has(a, "Импортировано 0 знач")) << a;
  }
  Drain();
  EXPECT_TRUE(Data("SELECT Val FROM Trend").empty());
  EXPECT_TRUE(Data("SELECT Text FROM DevLogs").empty());
  EXPECT_TRUE(Cnf("SELECT DevId FROM TB_Devices WHERE SerialNumb='SN-NEW'").empty());
  EXPECT_TRUE(Cnf("SELECT ObjId FROM TB_Objects WHERE MemInd=7").empty());

  // A whole period creates the parameter with it and places the bare values.
  Import("<device serialnumb=\"SN-NEW\"><par memind=\"7\" t=\"20150702T10\" period=\"3600\"><v>5,6</v></par>"
         "</device>",
         1);
  EXPECT_EQ(Cnf("SELECT Period FROM TB_Objects WHERE MemInd=7"), Strings{"3600"});
  Drain();
  EXPECT_EQ(Data(("SELECT (DT-" + std::to_string(kH10) + ")||'='||Val FROM Trend ORDER BY DT").c_str()),
            (Strings{"0=5", "3600=6"}));
}

// A `p` item whose time names no time of its own (unreadable, a field that
// would roll over, before 1970, none), whose value is no number or whose
// status holds a letter no writer writes refuses the document before a
// parameter is created or a value filed; a `p` without a value files
// nothing.
TEST_F(DataImport, PointItemsWithoutATimeOrANumberRefuseTheDocument) {
  StartMain();
  struct Case {
    const char* item;
    std::string error;
  } cases[] = {
      {"<p t=\"garbage\" v=\"2\"/>", "par.p: content error - time 'garbage' absent or out of range"},
      {"<p t=\"20151302\" v=\"3\"/>", "par.p: content error - time '20151302' absent or out of range"},
      {"<p t=\"20150230\" v=\"4\"/>", "par.p: content error - time '20150230' absent or out of range"},
      {"<p t=\"20150702T25\" v=\"5\"/>", "par.p: content error - time '20150702T25' absent or out of range"},
      {"<p t=\"19600101\" v=\"6\"/>", "par.p: content error - time '19600101' absent or out of range"},
      {"<p v=\"6\"/>", "par.p: no 't': every value needs its time"},
      {"<p t=\"20150702T11\" v=\"abc\"/>", "par.p: content error - value 'abc' is not a number"},
      {"<p t=\"20150702T12\" v=\"7kWh\"/>", "par.p: content error - value '7kWh' is not a number"},
      {"<p t=\"20150702T12\" v=\"7\" a=\"OK\"/>",
       "par.p: content error - status 'OK' holds a letter other than O, C, H, ?, G, P, F and -"},
  };
  for (const Case& c : cases) {
    const std::string a = Import(std::string("<device serialnumb=\"SN-1\"><par memind=\"1004\">"
                                             "<p t=\"20150702T10\" v=\"1.5\"/>") +
                                     c.item + "</par></device>",
                                 -1);
    EXPECT_EQ(Last(), c.error) << c.item;
    EXPECT_TRUE(Has(a, c.error + "</err>")) << a;
    EXPECT_TRUE(Has(a, "Импортировано 0 знач (")) << a;
  }
  EXPECT_TRUE(Cnf("SELECT ObjId FROM TB_Objects WHERE MemInd=1004").empty());
  const std::string a = Import(
      "<device serialnumb=\"SN-1\"><par memind=\"1004\">"
      "<p t=\"20150702T10\" v=\"1.5\"/><p t=\"20150702T11\" a=\"C-\"/>"
      "<p t=\"2015-07-02T13:00:00\" v=\"-8.25\" a=\"C\"/>"
      "</par></device>",
      1);
  EXPECT_TRUE(Has(a, "Импортировано 2 знач (")) << a;
  Drain();
  const std::string oid = Cnf("SELECT ObjId FROM TB_Objects WHERE MemInd=1004")[0];
  EXPECT_EQ(Data(("SELECT (DT-" + std::to_string(kH10) + ")||'='||Val FROM Trend WHERE ObjId=" + oid + " ORDER BY DT")
                     .c_str()),
            (Strings{"0=1.5", "10800=-8.25"}));
}

// Bare values take their time from the `par`'s `t` or `h`, or from an
// absolute time before them in the line; without either they are refused,
// never filed at 1970.
TEST_F(DataImport, BareValuesWithoutATimeRefuseTheDocument) {
  StartMain();
  for (const char* line : {"1,2,3", ",,5", "5,20150702T10:6"}) {
    const std::string a = Import(std::string("<device serialnumb=\"SN-1\"><par memind=\"1000\"><v>20150702T10:1</v>"
                                             "</par><par memind=\"1004\" period=\"1800\"><v>") +
                                     line + "</v></par></device>",
                                 -1);
    EXPECT_EQ(Last(), "par.v: content error - time absent: no 't' or 'h' on the par and no absolute time before the "
                      "value")
        << line;
    EXPECT_TRUE(Has(a, "Импортировано 0 знач (")) << a;
  }
  EXPECT_TRUE(Cnf("SELECT ObjId FROM TB_Objects WHERE MemInd=1004").empty());
  Drain();
  EXPECT_TRUE(Data("SELECT Val FROM Trend").empty());
  // After an absolute time in the line, bare values follow it.
  Import("<device serialnumb=\"SN-1\"><par memind=\"1004\" period=\"1800\"><v>20150702T10:1,2</v></par></device>", 1);
  Drain();
  EXPECT_EQ(Data(("SELECT (DT-" + std::to_string(kH10) + ")||'='||Val FROM Trend ORDER BY DT").c_str()),
            (Strings{"0=1", "1800=2"}));
}

// A serial number that the creation line would carry in another form (quotes,
// '//') is refused before any device or parameter is created; a device the
// configuration already holds under such a serial imports as before.
TEST_F(DataImport, SerialsTheCreationLineCannotCarryAreRefusedBeforeCreating) {
  StartMain();
  for (const char* serial : {"AB&quot;C", "AB'C", "X//Y", ""}) {
    Import(std::string("<device serialnumb=\"") + serial + "\"><par memind=\"9\"><p t=\"20150702\" v=\"1\"/></par></device>",
           -1);
    EXPECT_NE(Last().find("cannot be created"), std::string::npos) << Last();
  }
  EXPECT_EQ(Cnf("SELECT COUNT(*) FROM TB_Devices"), Strings{"2"});
  EXPECT_EQ(Cnf("SELECT COUNT(*) FROM TB_Objects WHERE MemInd=9"), Strings{"0"});

  Sql(DbFile("TESMORACNF"), R"(
INSERT INTO TB_Devices(DevId,IsBranch,SerialNumb,Name,Type,ConnId,IsActive,Flags) VALUES (3,0,'Q"1','Quoted',7,0,1,0);
INSERT INTO TB_Objects(ObjId,Type,DevId,Name,ShortName,MemInd,Period,Parent,Koeff) VALUES (7,1,3,'Q','',9,0,0,1);
)");
  tesmora cnf;
  cnf.Open("TesmoraCNF");
  for (uint32_t kind : {kKindDevice, kKindParam}) ASSERT_EQ(GetOIdInfo(&cnf, kind), 1);
  const std::string a = Import("<device serialnumb=\"Q&quot;1\"><par memind=\"9\"><p t=\"20150702\" v=\"4.5\"/></par></device>", 1);
  EXPECT_TRUE(Has(a, "Импортировано 1 знач (")) << a;
  Drain();
  EXPECT_EQ(Data("SELECT Val FROM Trend WHERE ObjId=7"), Strings{"4.5"});
}

// A value the main thread's ring refuses is not imported: the import ends
// there and counts what was posted.
TEST_F(DataImport, ARefusedPostIsNotCounted) {
  static int posts;
  posts = 0;
  SessionSeams s = GetSessionSeams();
  static SessionSeams real;
  real = s;
  s.add2Trend2 = [](_qodbc* q, uint32_t oid, uint32_t time, double value, uint32_t attr) {
    return ++posts > 2 ? 0 : real.add2Trend2(q, oid, time, value, attr);
  };
  SetSessionSeams(s);
  const std::string a =
      Import("<device serialnumb=\"SN-1\"><par memind=\"1000\"><v>20150702T10:1,2,3,4</v></par></device>", -1);
  SetSessionSeams(real);
  EXPECT_EQ(posts, 3);
  EXPECT_TRUE(Has(a, "value of oid=5 at " + std::to_string(kH10 + 3600) + " not posted: Add2Trend(): refused</err>"))
      << a;
  EXPECT_TRUE(Has(a, "Импортировано 2 знач")) << a;
  EXPECT_TRUE(Has(a, "Код завершения -1</msg>")) << a;
  EXPECT_EQ(TakeAll().size(), 2u);
}

TEST_F(DataImport, UserBreakStopsBeforeTheParameter) {
  StartMain();
  breakOn = "1004";
  Import("<device serialnumb=\"SN-1\"><par memind=\"1000\"><v>20150702T10:1</v></par>"
         "<par memind=\"1004\"><v>20150702T10:1</v></par></device>",
         -1);
  EXPECT_NE(std::find(texts.begin(), texts.end(), "User break"), texts.end());
  EXPECT_EQ(Last(), "TesmoraXML(): ACTION=3 changed, then failed (result=-1); what it changed stays changed: "
                    "1 value(s) filed");
  EXPECT_TRUE(Cnf("SELECT ObjId FROM TB_Objects WHERE MemInd=1004").empty());
}

// A document of known parameters without a value carried nothing out: no
// success, and nothing is created.
TEST_F(DataImport, ADocumentThatCarriesNothingOutIsNoSuccess) {
  StartMain();
  const struct {
    const char* body;
    const char* said;
  } cases[] = {
      {"<device serialnumb=\"SN-1\"><par memind=\"1000\"/></device>", "nothing was imported"},
      {"<device serialnumb=\"SN-1\"><par memind=\"1000\"><p t=\"20150702\"/></par></device>", "nothing was imported"},
      {"<signal/>", "section 'select' holds no 'device' and no 'signal': nothing to import"},
  };
  for (const auto& c : cases) {
    Import(c.body, -1);
    EXPECT_NE(Last().find(c.said), std::string::npos) << c.body << " " << Last();
  }
  EXPECT_EQ(Cnf("SELECT COUNT(*) FROM TB_Objects"), Strings{"2"});
}

TEST_F(DataImport, SignalsReachTheMainThreadAsTheyStand) {
  StartMain();
  const std::string a = Import(
      "<signal>DEVLOGS=1 SN=SN-1 TM=3000 LEV=1 CODE=2 TEXT=\"Door open\"</signal><signal/>"
      "<signal>DEVLOGS=1 SN=SN-1 TM=3001 LEV=1 CODE=2 TEXT=\"Дверь\"</signal>",
      1);
  EXPECT_TRUE(Has(a, "Импортировано 0 знач")) << a;
  Drain();
  EXPECT_EQ(Data("SELECT Text FROM DevLogs ORDER BY DT"), (Strings{"Door open", "Дверь"}));
}

// A line a poll never echoes refuses the whole document before anything is
// carried out: not the line, nor a good line beside it.
TEST_F(DataImport, SignalsThatAPollNeverEchoesAreRefusedAndChangeNothing) {
  StartMain();
  const Strings devices = Cnf("SELECT DevId||'|'||Name||'|'||IsActive FROM TB_Devices ORDER BY DevId");
  struct Case {
    const char* line;
    const char* why;
  } cases[] = {
      {"TESMORACNF=\"UPDATE TB_Devices SET IsActive=0\"", "only NEWDEV, DEFDEV, NEWOBJ, DEVLOGS, LOGS and KEY lines are taken"},
      {"tesmoracnf=\"DELETE FROM TB_Objects\"", "only NEWDEV, DEFDEV, NEWOBJ, DEVLOGS, LOGS and KEY lines are taken"},
      {"TESMORA=\"CREATE TABLE Planted(x)\"", "only NEWDEV, DEFDEV, NEWOBJ, DEVLOGS, LOGS and KEY lines are taken"},
      {"  TESMORA=\"DELETE FROM DevLogs\"", "only NEWDEV, DEFDEV, NEWOBJ, DEVLOGS, LOGS and KEY lines are taken"},
      {"QMSG=\"Planted message\"", "only NEWDEV, DEFDEV, NEWOBJ, DEVLOGS, LOGS and KEY lines are taken"},
      {"SMSG=\"Planted alarm\" OID=5 TM=1000 EVT=2", "only NEWDEV, DEFDEV, NEWOBJ, DEVLOGS, LOGS and KEY lines are taken"},
      {"VMSG=\"Planted status\"", "only NEWDEV, DEFDEV, NEWOBJ, DEVLOGS, LOGS and KEY lines are taken"},
      // A line of a kind that is taken, with a key it does not carry, a key
      // given twice (the first or the last would be taken unseen), or a
      // value split at a ','.
      {"DEVLOGS=1 SN=SN-1 TM=3000 LEV=1 CODE=2 TEXT=\"Planted\" TESMORA=\"DELETE FROM DevLogs\"",
       "DEVLOGS line, unknown key 'TESMORA'"},
      {"DEVLOGS=1 SN=SN-1 TM=3000 LEV=1 CODE=2 TEXT=\"Planted\" TEXT=\"Planted twice\"",
       "DEVLOGS line, key 'TEXT' given twice"},
      {"KEY=NC10K SN=SN-1 VAL=1 NAME=a name=b", "KEY line, key 'NAME' given twice"},
      {"KEY=NC10K KEY=NC10L SN=SN-1 VAL=1", "KEY line, key 'KEY' given twice"},
      {"KEY=NC10K SN=SN-1 VAL=a,NAME=b", "a ',' separates its pairs or stands in a value out of quotes"},
      {"KEY=NC10K SN=SN-1 VAL=a,b",
       "it does not read as key=value pairs (a quote left open, a key without '=', a ';' or more than 63 pairs)"},
      {"NEWDEV=PLANTED NAME=x NAME=y", "NEWDEV line, key 'NAME' given twice"},
  };
  for (const Case& c : cases) {
    const std::string a = Import(std::string("<signal>DEVLOGS=1 SN=SN-1 TM=3000 LEV=1 CODE=2 TEXT=\"Door open\"</signal>"
                                             "<signal>") +
                                     c.line + "</signal>",
                                 -1);
    const std::string error = std::string("signal '") + std::string(c.line).substr(0, 60) + "' refused: " + c.why;
    EXPECT_EQ(Last(), error) << c.line;
    EXPECT_TRUE(Has(a, error + "</err>")) << a;
  }
  Drain();
  // Not even the DEVLOGS line before went through; nothing reached a
  // database or the user.
  EXPECT_TRUE(Data("SELECT Text FROM DevLogs").empty());
  EXPECT_TRUE(Data("SELECT name FROM sqlite_master WHERE name='Planted'").empty());
  EXPECT_EQ(Cnf("SELECT DevId||'|'||Name||'|'||IsActive FROM TB_Devices ORDER BY DevId"), devices);
  EXPECT_EQ(Cnf("SELECT COUNT(*) FROM TB_Objects"), Strings{"2"});
  EXPECT_TRUE(Cnf("SELECT PrpKey FROM TB_Prop").empty());
  EXPECT_EQ(LogText().find("Planted"), std::string::npos) << LogText();
  {
    CASH_LOCK(lock);
    const cashcnf* e = CashLive(5);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->EvState, 0u);
    EXPECT_EQ(e->oEvText, 0u);
  }
  // The lines the drivers write go through, a ',' in a quoted value too.
  Import("<signal>DEVLOGS=1 SN=SN-1 TM=3000 LEV=1 CODE=2 TEXT=\"Door open, again\"</signal>"
         "<signal>KEY=NC10K SN=SN-1 ID=1 VAL=\"a,b\" TYPE=S</signal>",
         1);
  Drain();
  EXPECT_EQ(Data("SELECT Text FROM DevLogs"), Strings{"Door open, again"});
  EXPECT_EQ(Cnf("SELECT PrpKey||'|'||PrpVal FROM TB_Prop"), Strings{"NC10K|a,b"});
}

// A line that does not read whole carries nothing out: not the keys before
// an open quote, at the import nor at the main thread.
TEST_F(DataImport, SignalsWithAnOpenQuoteCarryNothingOut) {
  StartMain();
  for (const char* line : {"KEY=NC10K SN=SN-1 VAL=\"abc NAME=nm", "KEY=NC10K SN=SN-1 VAL=ok ;NAME=nm"}) {
    const std::string a = Import(std::string("<signal>") + line + "</signal>", -1);
    EXPECT_EQ(Count(a, "does not read as key=value pairs"), 1u) << a;
  }
  // Posted straight to the main thread, the line is its error too.
  EXPECT_EQ(PostCommandLine(0, "KEY=NC10K SN=SN-1 VAL=\"abc NAME=nm"), 1);
  EXPECT_EQ(PostCommandLine(0, "KEY=NC10K SN=SN-1 VAL=abc ; NAME=nm"), 1);
  Drain();
  EXPECT_TRUE(Cnf("SELECT PrpKey FROM TB_Prop").empty());
  // A line that reads whole still goes through.
  EXPECT_EQ(PostCommandLine(0, "KEY=NC10K SN=SN-1 VAL=\"a b\" NAME=nm"), 1);
  Drain();
  EXPECT_EQ(Cnf("SELECT PrpKey||'|'||PrpVal||'|'||PrpName FROM TB_Prop"), Strings{"NC10K|a b|nm"});
}

TEST_F(DataImport, WaitingCommandLinesGetTheAnswerOrGiveUpAfterHalfAMinute) {
  // No main thread: the fake clock runs the 30 s out at once.
  const uint32_t before = ts::TickCount();
  EXPECT_EQ(Send2MainThread(nullptr, "NEWDEV=X1", 0, 1), 0);
  EXPECT_GE(ts::TickCount() - before, 30000u);
  // The post stays in the ring, its atom held and marked given up until the
  // main thread takes it: then freed, and the line is not carried out.
  const uint16_t given = static_cast<uint16_t>(CashQue->iAtomLast);
  char buf[32];
  MyGetAtomName(given, buf, sizeof buf);
  EXPECT_STREQ(buf, kAtomGivenUp);

  StartMain();
  EXPECT_EQ(Send2MainThread(nullptr, "NEWDEV=X2", 0, 1), 1);
  EXPECT_EQ(MyGetAtomName(given, buf, sizeof buf), 0u);  // freed as the main thread took the post
  EXPECT_TRUE(Cnf("SELECT Name FROM TB_Devices WHERE SerialNumb='X1'").empty());
  EXPECT_EQ(Cnf("SELECT Name FROM TB_Devices WHERE SerialNumb='X2'"), Strings{"X2"});
  EXPECT_EQ(Send2MainThread(nullptr, "NOSUCH=1", 0, 1), 0);
  EXPECT_EQ(Send2MainThread(nullptr, "NEWDEV=X3", 0, 0), 1);
  Drain();
  EXPECT_EQ(Cnf("SELECT Name FROM TB_Devices WHERE SerialNumb='X3'"), Strings{"X3"});
}

// A waiting line holds its own text until the answer replaces it: a name in
// its values that holds the answer's word is no answer, neither to the wait
// nor to its end, and the atom stays the post's.
TEST_F(DataImport, NamesHoldingTheAnswersWordAreNoAnswer) {
  // No main thread: the fake clock runs the 30 s out at once.
  EXPECT_EQ(Send2MainThread(nullptr, "NEWDEV=X5 NAME=\"EXIT=5\"", 0, 1), 0);
  const uint16_t given = static_cast<uint16_t>(CashQue->iAtomLast);
  char buf[32];
  MyGetAtomName(given, buf, sizeof buf);
  EXPECT_STREQ(buf, kAtomGivenUp);

  StartMain();
  const std::string a = Import(
      "<device serialnumb=\"SN-E\" name=\"EXIT=3\">"
      "<par memind=\"7\" name=\"EXIT=7 kWh\"><p t=\"20150702\" v=\"1\"/></par></device>",
      1);
  EXPECT_TRUE(Has(a, "Импортировано 1 знач (")) << a;
  EXPECT_EQ(Cnf("SELECT o.Name||'|'||d.Name FROM TB_Objects o JOIN TB_Devices d ON o.DevId=d.DevId "
                "WHERE o.MemInd=7 AND d.SerialNumb='SN-E'"),
            Strings{"EXIT=7 kWh|EXIT=3"});
  EXPECT_EQ(Send2MainThread(nullptr, "NEWDEV=X6 NAME=\"EXIT=9\"", 0, 1), 1);
  EXPECT_EQ(Cnf("SELECT Name FROM TB_Devices WHERE SerialNumb='X6'"), Strings{"EXIT=9"});
  EXPECT_EQ(MyGetAtomName(given, buf, sizeof buf), 0u);
  EXPECT_TRUE(Cnf("SELECT Name FROM TB_Devices WHERE SerialNumb='X5'").empty());
}

}  // namespace
