// ACTIONs 1 and 2: the configuration into a document with BLOB side files,
// and a document back into the configuration after a backup.
#include <sys/stat.h>

#include <filesystem>

#include "cache/CashQue.h"
#include "tests/TableRowsFixture.h"

namespace {

const char kBlobHead[] = "first\0blob\x01\xff";
const std::string kBlob17 = std::string(kBlobHead, sizeof kBlobHead - 1) + std::string(3000, 'z');
const std::string kBlob17b = "second blob of part 17";

class CnfSave : public TableRowsTest {
 protected:
  void SetUp() override {
    TableRowsTest::SetUp();
    // Texts that a plain row text would lose: a quote before a comma, line
    // ends and control characters, backslashes, doubled quotes, Cyrillic,
    // and texts that look like references.
    Sql(DbFile("TESMORACNF"), R"(
INSERT INTO TB_Devices(DevId,IsBranch,Parent,SerialNumb,Name,Type,ConnId,ConnStr,Flags) VALUES
 (1,0,0,'Счётчик №5','O''Brien, Ltd',7,0,'A=line1'||char(10)||'B=line2'||char(9)||'C=x'||char(1),0),
 (2,0,0,'BINFILE(''conf.files\BIN1_1.dat'')','a''''b,''c''',8,0,'P=C:\Tesmora\new\x41',-3),
 (3,0,1,'$1:0+5',',,,''',0,0,'B=\\',2147483647);
INSERT INTO TB_Objects(ObjId,Type,DevId,Name,MemInd,Period,Koeff,Min1,Max1) VALUES
 (10,1,1,'Энергия',1000,1800,0.1,1.2345678901234567,-1e300),(11,1,2,'U',1004,0,-2.5,0,3e-7);
INSERT INTO TB_Strings(Part,TextId,Name) VALUES (17,1,'a'),(17,2,'b'),(18,1,'no blob');
)");
    PutBlob("TesmoraCNF", "UPDATE TB_Strings SET BinData=? WHERE Part=17 AND TextId=1", kBlob17);
    PutBlob("TesmoraCNF", "UPDATE TB_Strings SET BinData=? WHERE Part=17 AND TextId=2", kBlob17b);
    PutBlob("TesmoraCNF", "UPDATE TB_Devices SET Notes=? WHERE DevId=3", "notes of three");
  }
  std::string Cnf(const std::string& table) {
    const Rows rows = TableRows("TESMORACNF", table);
    std::string all;
    for (const std::string& r : rows) all += r + "\n";
    return all;
  }
  int Load(const std::string& doc, std::string* answer = nullptr) {
    const std::string out = Path("load.xml");
    texts.clear();
    const int r = Job(2, doc.c_str(), out.c_str(), nullptr);
    if (answer) *answer = Answer(out);
    return r;
  }
  // A document of the plain form: no escapes.
  std::string Doc(const std::string& tables) {
    const std::string path = Path("doc.xml");
    Write(path, "<?xml version=\"1.0\" encoding=\"windows-1251\"?><tesmoraxml><profile><TesmoraCNF>" + tables +
                    "</TesmoraCNF></profile></tesmoraxml>");
    return path;
  }
  static std::string DimCols() {
    return "<col name=\"DimId\" n=\"1\" type=\"4\" sz=\"0\"/><col name=\"IsBranch\" n=\"2\" type=\"4\" sz=\"0\"/>"
           "<col name=\"Parent\" n=\"3\" type=\"4\" sz=\"0\"/><col name=\"Code\" n=\"4\" type=\"4\" sz=\"0\"/>"
           "<col name=\"Name\" n=\"5\" type=\"12\" sz=\"32\"/><col name=\"LongName\" n=\"6\" type=\"12\" sz=\"128\"/>"
           "<col name=\"TmCreate\" n=\"7\" type=\"4\" sz=\"0\"/>";
  }
  // The backup folder of the fixture's minute (the name is UTF-8 on disk).
  std::string Backup() const { return Path(Cp1251ToUtf8("Logs/Конф 2020_09_13 12_26").c_str()); }
};

TEST_F(CnfSave, SaveAndLoadGiveBackEveryTableBlobsIncluded) {
  const Tables before = AllRows("TESMORACNF", TblsTESMORACNF);
  const std::string doc = Path("conf.xml");
  ASSERT_EQ(Job(1, nullptr, doc.c_str(), nullptr), 0) << Last();
  const std::string saved = Answer(doc);
  EXPECT_EQ(Count(saved, "<table name="), 20u) << saved;
  EXPECT_TRUE(Has(saved, "<TesmoraCNF src=\"localhost\" sql=\"SQLITE\"")) << saved;
  EXPECT_TRUE(Has(saved, "<profile t=\"2020-09-13T12:26:40\">")) << saved;
  EXPECT_TRUE(Has(saved, "<inf>")) << saved;
  EXPECT_TRUE(Has(saved, "Обработка таблицы TB_Chan</inf>")) << saved;
  // An empty table: its columns only.
  const std::string chan = saved.substr(saved.find("<table name=\"TB_Chan\">"));
  EXPECT_TRUE(Has(chan, "\" n=\"1\" type=\"4\" sz=\"0\"/>")) << chan;
  EXPECT_FALSE(Has(chan.substr(0, chan.find("</table>")), "<row>")) << chan;
  // Column 5 of the row whose first column is 17; the second such row gets a name of its own.
  EXPECT_TRUE(Has(saved, "<row>17,1,'a',,BINFILE('conf.files\\BIN5_17.dat')</row>")) << saved;
  EXPECT_TRUE(Has(saved, "<row>17,2,'b',,BINFILE('conf.files\\BIN5_17~2.dat')</row>")) << saved;
  EXPECT_EQ(Read(Path("conf.files/BIN5_17.dat")), kBlob17);
  EXPECT_EQ(Read(Path("conf.files/BIN5_17~2.dat")), kBlob17b);
  EXPECT_EQ(Read(Path("conf.files/BIN24_3.dat")), "notes of three");
  EXPECT_TRUE(Has(saved, "'O''Brien, Ltd'")) << saved;
  EXPECT_TRUE(Has(saved, "'A=line1\\x0AB=line2\\x09C=x\\x01'")) << saved;
  EXPECT_TRUE(Has(saved, "10,1,,1,'Энергия',1000,")) << saved;

  // The configuration changes; the load brings the saved one back whole.
  Sql(DbFile("TESMORACNF"), R"(
DELETE FROM TB_Devices WHERE DevId=2; UPDATE TB_Objects SET Name='changed', Koeff=NULL;
DELETE FROM TB_Strings; INSERT INTO TB_Chan(ChanId,ObjId) VALUES (5,10);
)");
  std::string answer;
  ASSERT_EQ(Load(doc, &answer), 0) << answer;
  EXPECT_TRUE(Has(answer, "Загрузка конфигурации успешно завершена</inf>")) << answer;
  EXPECT_FALSE(Has(answer, "<err>")) << answer;
  const Tables after = AllRows("TESMORACNF", TblsTESMORACNF);
  for (const auto& [table, rows] : before) EXPECT_EQ(after.at(table), rows) << table;
  EXPECT_EQ(texts.front(), "TB_Connections");
  EXPECT_EQ(CashQue->bRefreshCash, 1u);

  // The backup holds the configuration as it was before the load.
  const std::string backup = Answer(Backup() + "/TesmoraCNF.xml");
  EXPECT_TRUE(Has(backup, "'changed'")) << backup;
  EXPECT_FALSE(Has(backup, "BIN5_17")) << backup;
  EXPECT_EQ(Read(Backup() + "/TesmoraCNF.files/BIN24_3.dat"), "notes of three");
}

TEST_F(CnfSave, PlainDocumentsLoadByTheirOwnRules) {
  Sql(DbFile("TESMORACNF"), "INSERT INTO TB_Dim(DimId,Name) VALUES (9,'old')");
  const std::string doc = Doc(
      "<table name=\"TB_Dim\">" + DimCols() +
      "<row>1,0,0,5,'O'Brien','',</row>"        // one inner quote; '' against nothing
      "<row>2,0,0,6,'a,b',,</row>"              // a comma inside quotes
      "<row>6,,,-1500,'x',,</row>"
      "</table>"
      "<table name=\"TB_Nope\"><row>1</row></table>"
      "<table name=\"TB_Dim;DROP TABLE TB_Dim\"><row>1</row></table>");
  std::string answer;
  ASSERT_EQ(Load(doc, &answer), 0) << answer;
  EXPECT_EQ(TableRows("TESMORACNF", "TB_Dim"),
            (Rows{"1|0|0|5|'O'Brien'|''|NULL|NULL", "2|0|0|6|'a,b'|NULL|NULL|NULL", "6|NULL|NULL|-1500|'x'|NULL|NULL|NULL"}));
  // The answer names the backup of the configuration before the load.
  EXPECT_TRUE(Has(answer, "XmlCnfNew(): the configuration before the load is saved in Logs/Конф 2020_09_13 12_26/"
                          "TesmoraCNF.xml</inf>"))
      << answer;
  EXPECT_TRUE(Has(answer, "Загрузка конфигурации успешно завершена</inf>")) << answer;
  EXPECT_FALSE(Has(answer, "<err>")) << answer;
  const std::string log = LogText();
  EXPECT_TRUE(Has(log, "XmlCnfNew(): отсутствует таблица TB_Nope")) << log;
  EXPECT_TRUE(Has(log, "XmlCnfNew(): отсутствует таблица TB_Dim;DROP TABLE TB_Dim")) << log;

  // A second and a third load in the same minute back up into folders of
  // their own: the backup of the configuration before the first load stays.
  ASSERT_EQ(Load(doc, &answer), 0) << answer;
  EXPECT_TRUE(Has(answer, "saved in Logs/Конф 2020_09_13 12_26 (2)/TesmoraCNF.xml</inf>")) << answer;
  ASSERT_EQ(Load(doc), 0);
  int folders = 0;
  for (const auto& e : std::filesystem::directory_iterator(Path("Logs"))) folders += e.is_directory();
  EXPECT_EQ(folders, 3);
  const std::string first = Answer(Backup() + "/TesmoraCNF.xml");
  EXPECT_TRUE(Has(first, "<row>9,,,,'old',,,</row>")) << first;
  EXPECT_FALSE(Has(first, "'a,b'")) << first;
  for (const char* later : {" (2)", " (3)"}) {
    const std::string backup = Answer(Backup() + later + "/TesmoraCNF.xml");
    EXPECT_TRUE(Has(backup, "'a,b'")) << later << backup;
    EXPECT_FALSE(Has(backup, "'old'")) << later;
  }
  // The backups hold every device string: their owner's only.
  struct stat st {};
  ASSERT_EQ(stat((Backup() + "/TesmoraCNF.xml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(CnfSave, AnyRowThatCannotLoadRefusesTheWholeDocument) {
  const Tables before = AllRows("TESMORACNF", TblsTESMORACNF);
  // Good rows in a first table, then two broken meters among good ones.
  const std::string doc = Doc(
      "<table name=\"TB_Dim\">" + DimCols() + "<row>1,0,0,5,'kWh',,</row></table>"
      "<table name=\"TB_Devices\"><col name=\"DevId\" n=\"1\" type=\"4\" sz=\"0\"/>"
      "<col name=\"IsBranch\" n=\"2\" type=\"4\" sz=\"0\"/><col name=\"SerialNumb\" n=\"3\" type=\"12\" sz=\"64\"/>"
      "<col name=\"Name\" n=\"4\" type=\"12\" sz=\"64\"/>"
      "<row>1,0,'SN-1','One'</row>"
      "<row>2,0,'SN-2,Two</row>"
      "<row>xyz,0,'SN-3','Three'</row>"
      "<row>4,0,'SN-4','Four',9</row>"
      "<row>5,0,0,1);DELETE FROM TB_Dim</row>"
      "</table>");
  std::string answer;
  EXPECT_EQ(Load(doc, &answer), -1) << answer;
  EXPECT_EQ(AllRows("TESMORACNF", TblsTESMORACNF), before);
  for (const char* part : {"TB_Devices : ошибка в контенте 2,0,'SN-2,Two (a quote is never closed)</err>",
                           "TB_Devices : ошибка в контенте xyz,0,'SN-3','Three' (field 1 is neither a quoted text "
                           "nor a number: xyz)</err>",
                           "TB_Devices : ошибка в контенте 4,0,'SN-4','Four',9 (field 5 has no column)</err>",
                           "TB_Devices : ошибка в контенте 5,0,0,1);DELETE FROM TB_Dim (field 4 is neither a quoted "
                           "text nor a number: 1);DELETE FROM TB_Dim)</err>",
                           "XmlCnfNew(): 4 row(s) refused, the configuration is unchanged</err>"})
    EXPECT_TRUE(Has(answer, part)) << part << "\n" << answer;
  EXPECT_FALSE(Has(answer, "SN-1")) << answer;
  EXPECT_FALSE(Has(answer, "успешно")) << answer;
  EXPECT_TRUE(Has(LogText(), "XmlCnfNew(): TB_Devices : ошибка в контенте xyz,0,'SN-3','Three'"));
  // A refused document changes nothing: it makes no backup either.
  EXPECT_FALSE(Exists(Backup()));
}

// A device or connection string the drivers could not read (a quote left
// open swallows the SERNUMB and NAME the kernel appends) refuses the load,
// naming its row; nothing changes.
TEST_F(CnfSave, DeviceStringsThatDoNotReadRefuseTheLoad) {
  const Tables before = AllRows("TESMORACNF", TblsTESMORACNF);
  const std::string devices =
      "<table name=\"TB_Devices\"><col name=\"DevId\" n=\"1\" type=\"4\" sz=\"0\"/>"
      "<col name=\"SerialNumb\" n=\"2\" type=\"12\" sz=\"64\"/><col name=\"ConnStr\" n=\"3\" type=\"12\" sz=\"255\"/>"
      "<col name=\"ConnStr2\" n=\"4\" type=\"12\" sz=\"255\"/>";
  const std::string connections =
      "<table name=\"TB_Connections\"><col name=\"ConnId\" n=\"1\" type=\"4\" sz=\"0\"/>"
      "<col name=\"IniStr\" n=\"2\" type=\"12\" sz=\"255\"/>";
  struct Case {
    std::string tables;
    const char* err;
  } cases[] = {
      {devices + "<row>1,'SIM_ELV0001','DEVTYPE=\"EMH TERM=2',</row></table>",
       "TB_Devices : ошибка в контенте 1,'SIM_ELV0001','DEVTYPE=\"EMH TERM=2', (ConnStr 'DEVTYPE=\"EMH TERM=2' does not "
       "read as key=value pairs (a quote left open, a key without '=' or a ';'))</err>"},
      {devices + "<row>1,'S1','TERM=2',</row><row>2,'S2','TERM=3','PASSW=\"1234 TERM=4'</row></table>",
       // The password shows masked, with what the open quote takes in (to the end of its field).
       "TB_Devices : ошибка в контенте 2,'S2','TERM=3','PASSW=\"***' (ConnStr2 'PASSW=\"***' does not "
       "read"},
      {devices + "<row>1,'S1','TERM=2 ; old',</row></table>", "(ConnStr 'TERM=2 ; old' does not read"},
      {connections + "<row>1,'SPEED=9600 PARITY=\"E'</row></table>", "(IniStr 'SPEED=9600 PARITY=\"E' does not read"},
  };
  for (const Case& c : cases) {
    std::string answer;
    EXPECT_EQ(Load(Doc(c.tables), &answer), -1) << c.tables;
    EXPECT_TRUE(Has(answer, c.err)) << c.err << "\n" << answer;
    EXPECT_FALSE(Has(answer, "1234")) << answer;
    EXPECT_TRUE(Has(answer, "XmlCnfNew(): 1 row(s) refused, the configuration is unchanged</err>")) << answer;
    EXPECT_EQ(AllRows("TESMORACNF", TblsTESMORACNF), before) << c.tables;
  }
  // Quotes closed, ',' in a gateway's value: the rows load.
  std::string answer;
  ASSERT_EQ(Load(Doc(devices + "<row>1,'S1','DEVTYPE=\"EMH x\" TERM=2','GATE=IPT:u,p,1'</row></table>"), &answer), 0)
      << answer;
}

// Rows whose keys the tables cannot take: each refused row is named, and
// the tables before it (modems, connections) keep their rows too.
TEST_F(CnfSave, KeysTheTablesCannotTakeRefuseTheWholeDocument) {
  Sql(DbFile("TESMORACNF"), R"(
INSERT INTO TB_Modems(ModId,Name) VALUES (1,'old modem');
INSERT INTO TB_Connections(ConnId,Name) VALUES (1,'old line');
INSERT INTO TB_Depend(ObjId,VarNumb,BaseId) VALUES (11,1,10);
)");
  const Tables before = AllRows("TESMORACNF", TblsTESMORACNF);
  const std::string head =
      "<table name=\"TB_Modems\"><col name=\"ModId\" n=\"1\" type=\"4\" sz=\"0\"/>"
      "<col name=\"Name\" n=\"2\" type=\"12\" sz=\"128\"/><row>7,'new modem'</row></table>"
      "<table name=\"TB_Connections\"><col name=\"ConnId\" n=\"1\" type=\"4\" sz=\"0\"/>"
      "<col name=\"Name\" n=\"2\" type=\"12\" sz=\"128\"/><row>7,'new line'</row></table>"
      "<table name=\"TB_Devices\"><col name=\"DevId\" n=\"1\" type=\"4\" sz=\"0\"/>"
      "<col name=\"SerialNumb\" n=\"2\" type=\"12\" sz=\"64\"/><row>1,'SN-1'</row>";
  const std::string depend =
      "<table name=\"TB_Depend\"><col name=\"ObjId\" n=\"1\" type=\"4\" sz=\"0\"/>"
      "<col name=\"VarNumb\" n=\"2\" type=\"4\" sz=\"0\"/><col name=\"BaseId\" n=\"3\" type=\"4\" sz=\"0\"/>";
  struct Case {
    std::string tables;
    const char* err;
  } cases[] = {
      {head + "<row>2,'SN-2'</row><row>+1,'SN-3'</row></table>",
       "TB_Devices : ошибка в контенте +1,'SN-3' (key DevId=1 repeats row 1)</err>"},
      {head + "<row>2.5,'SN-2'</row></table>",
       "TB_Devices : ошибка в контенте 2.5,'SN-2' (key DevId is no whole number: 2.5)</err>"},
      {head + "<row>'abc','SN-2'</row></table>",
       "TB_Devices : ошибка в контенте 'abc','SN-2' (key DevId is no whole number: 'abc')</err>"},
      {head + "<row>9223372036854775808,'SN-2'</row></table>",
       "(key DevId is beyond 64 bits: 9223372036854775808)</err>"},
      {head + "<row>,'SN-2'</row></table>", "TB_Devices : ошибка в контенте ,'SN-2' (key DevId has no value)</err>"},
      {head + "</table>" + depend + "<row>11,1,10</row><row>,2,10</row></table>",
       "TB_Depend : ошибка в контенте ,2,10 (key ObjId has no value)</err>"},
      {head + "</table>" + depend + "<row>11,1,10</row><row>11,1,12</row></table>",
       "TB_Depend : ошибка в контенте 11,1,12 (key ObjId=11,VarNumb=1 repeats row 1)</err>"},
      {head + "</table><table name=\"TB_Depend\"><col name=\"VarNumb\" n=\"1\" type=\"4\" sz=\"0\"/>"
              "<row>1</row></table>",
       "TB_Depend : ошибка в контенте 1 (key column ObjId is missing)</err>"},
  };
  for (const Case& c : cases) {
    std::string answer;
    EXPECT_EQ(Load(Doc(c.tables), &answer), -1) << c.tables;
    EXPECT_TRUE(Has(answer, c.err)) << c.err << "\n" << answer;
    EXPECT_FALSE(Has(answer, "1234")) << answer;
    EXPECT_TRUE(Has(answer, "XmlCnfNew(): 1 row(s) refused, the configuration is unchanged</err>")) << answer;
    EXPECT_EQ(AllRows("TESMORACNF", TblsTESMORACNF), before) << c.tables;
  }
  // The same keys written alike in two tables, and a whole document, load.
  std::string answer;
  ASSERT_EQ(Load(Doc(head + "<row>-2,'SN-2'</row></table>" + depend + "<row>11,1,10</row><row>11,2,10</row></table>"),
                 &answer),
            0)
      << answer;
  EXPECT_EQ(TableRows("TESMORACNF", "TB_Devices").size(), 2u);
  EXPECT_EQ(TableRows("TESMORACNF", "TB_Modems"), Rows{"7|NULL|NULL|'new modem'|NULL|NULL|NULL|NULL|NULL|NULL|NULL|"
                                                       "NULL|NULL|NULL|NULL|NULL|NULL|NULL"});
}

// A row the database itself refuses, after other tables were replaced:
// every table keeps its rows, and the answer names the row.
TEST_F(CnfSave, ARowTheDatabaseRefusesLeavesEveryTableAsItWas) {
  Sql(DbFile("TESMORACNF"), R"(
INSERT INTO TB_Connections(ConnId,Name) VALUES (1,'old line');
CREATE TRIGGER refuse BEFORE INSERT ON TB_Devices WHEN NEW.Name='boom' BEGIN SELECT RAISE(ABORT,'no boom'); END;
)");
  const Tables before = AllRows("TESMORACNF", TblsTESMORACNF);
  std::string answer;
  EXPECT_EQ(Load(Doc("<table name=\"TB_Connections\"><col name=\"ConnId\" n=\"1\" type=\"4\" sz=\"0\"/>"
                     "<col name=\"Name\" n=\"2\" type=\"12\" sz=\"128\"/><row>7,'new line'</row></table>"
                     "<table name=\"TB_Devices\"><col name=\"DevId\" n=\"1\" type=\"4\" sz=\"0\"/>"
                     "<col name=\"Name\" n=\"2\" type=\"12\" sz=\"128\"/><row>1,'fine'</row><row>2,'boom'</row>"
                     "</table>"),
                 &answer),
            -1);
  EXPECT_TRUE(Has(answer, "TB_Devices : row 2,'boom' refused by the database (")) << answer;
  EXPECT_TRUE(Has(answer, "no boom")) << answer;
  EXPECT_EQ(AllRows("TESMORACNF", TblsTESMORACNF), before);
  EXPECT_EQ(CashQue->bRefreshCash, 1u);
}

TEST_F(CnfSave, HostileDocumentsFailAndKeepTheTable) {
  Sql(DbFile("TESMORACNF"), "INSERT INTO TB_Dim(DimId,Name) VALUES (9,'old')");
  Write(Path("secret.dat"), "secret");
  const Rows old = {"9|NULL|NULL|NULL|'old'|NULL|NULL|NULL"};
  struct Case {
    const char* rows;
    const char* text;
  } cases[] = {
      {"<row>1,0,0,5,BINFILE('../secret.dat')</row>",
       "ошибка в контенте 1,0,0,5,BINFILE('../secret.dat') (field 5: no side file of this document)"},
      {"<row>1,0,0,5,BINFILE('doc.files\\..\\secret.dat')</row>", "(field 5: no side file of this document)"},
      {"<row>1,0,0,5,BINFILE('doc.files/BIN5_1.dat'x</row>", "(field 5: a broken BLOB reference)"},
      {"<row>1,0,0,5,BINFILE('doc.files/BIN5_1.dat'),BINFILE('doc.files/BIN6_1.dat')</row>",
       "(field 6: a second BLOB cell)"},
  };
  for (const Case& c : cases) {
    std::string answer;
    EXPECT_EQ(Load(Doc("<table name=\"TB_Dim\">" + DimCols() + "<row>2,0,0,6,'fine'</row>" + c.rows + "</table>"),
                   &answer),
              -1)
        << c.rows;
    EXPECT_TRUE(Has(answer, c.text)) << c.rows << "\n" << answer;
    // A refused document leaves the table as it was.
    EXPECT_EQ(TableRows("TESMORACNF", "TB_Dim"), old) << c.rows;
  }
  // Names that could change the statement end the load.
  std::string answer;
  EXPECT_EQ(Load(Doc("<table name=\"TB_Dim\"><col name=\"Name) VALUES(1);--\" n=\"1\" type=\"4\" sz=\"0\"/>"
                     "<row>1</row></table>"),
                 &answer),
            -1);
  EXPECT_TRUE(Has(answer, "table.col: column name 'Name) VALUES(1);--' is not a plain identifier</err>")) << answer;
  EXPECT_EQ(TableRows("TESMORACNF", "TB_Dim"), old);
  EXPECT_EQ(Load(Doc("<table name=\"TB_Dim\"><col name=\"Name\" n=\"100\" type=\"4\" sz=\"0\"/></table>"), &answer),
            -1);
  EXPECT_TRUE(Has(answer, "table.col: column number '100' is not a number from 1 to 99")) << answer;
  EXPECT_EQ(TableRows("TESMORACNF", "TB_Dim"), old);
}

// A column's type and size are whole numbers: "12x" read as 12 would add a
// column of a type the document does not name. A document with one that is
// no number is refused before any table or column changes.
TEST_F(CnfSave, ColumnNumbersThatAreNoNumberRefuseTheDocument) {
  Sql(DbFile("TESMORACNF"), "INSERT INTO TB_Dim(DimId,Name) VALUES (9,'old')");
  const Rows old = TableRows("TESMORACNF", "TB_Dim");
  const struct {
    const char* col;
    const char* error;
  } cases[] = {
      {"<col name=\"Extra\" n=\"8\" type=\"12x\" sz=\"40\"/>", "col.type='12x' is no number"},
      {"<col name=\"Extra\" n=\"8\" type=\"\" sz=\"40\"/>", "col.type='' is no number"},
      {"<col name=\"Extra\" n=\"8\" type=\"0x0c\" sz=\"40\"/>", "col.type='0x0c' is no number"},
      {"<col name=\"Extra\" n=\"8\" type=\"12\" sz=\"40 \"/>", "col.sz='40 ' is no number"},
      {"<col name=\"Extra\" n=\"8\" type=\"12\" sz=\"4e1\"/>", "col.sz='4e1' is no number"},
      {"<col name=\"Extra\" n=\"8\" type=\"4\" sz=\"abc\"/>", "col.sz='abc' is no number"},
  };
  for (const auto& c : cases) {
    std::string answer;
    EXPECT_EQ(Load(Doc("<table name=\"TB_Dim\">" + DimCols() + c.col + "<row>1,0,0,5,'kWh',,,'x'</row></table>"),
                   &answer),
              -1)
        << c.col;
    EXPECT_TRUE(Has(answer, std::string(c.error) + "</err>")) << c.col << "\n" << answer;
    EXPECT_EQ(TableRows("TESMORACNF", "TB_Dim"), old) << c.col;
    EXPECT_TRUE(Column("TESMORACNF", "SELECT name FROM pragma_table_info('TB_Dim') WHERE name='Extra'").empty());
  }
  // Whole numbers add the column and load the row.
  std::string answer;
  ASSERT_EQ(Load(Doc("<table name=\"TB_Dim\">" + DimCols() + "<col name=\"Extra\" n=\"8\" type=\"12\" sz=\"40\"/>"
                     "<row>1,0,0,5,'kWh',,,'x'</row></table>"),
                 &answer),
            0)
      << answer;
  EXPECT_EQ(Column("TESMORACNF", "SELECT Extra FROM TB_Dim"), (std::vector<std::string>{"x"}));
}

TEST_F(CnfSave, MissingTablesStillBackUpAndReload) {
  std::string answer;
  ASSERT_EQ(Load(Doc("<table name=\"TB_Nope\"><row>1</row></table>"), &answer), 0) << answer;
  EXPECT_TRUE(Has(answer, "Загрузка конфигурации успешно завершена</inf>")) << answer;
  EXPECT_TRUE(Exists(Backup() + "/TesmoraCNF.xml"));
  EXPECT_EQ(CashQue->bRefreshCash, 1u);
  // A side file read from the backup lies in the backup's side folder.
  EXPECT_EQ(Read(Backup() + "/TesmoraCNF.files/BIN5_17.dat"), kBlob17);
}

TEST_F(CnfSave, BadInputShapesEndWithTheirTexts) {
  const struct {
    const char* body;
    const char* text;
  } cases[] = {
      {"<tesmoraxml/>", "section 'profile' absent"},
      {"<tesmoraxml><profile/></tesmoraxml>", "section 'TesmoraCNF' absent"},
      {"<tesmoraxml><profile><TesmoraCNF/></profile></tesmoraxml>", "section 'TesmoraCNF' empty"},
      {"<tesmoraxml><profile><TesmoraCNF><table/></TesmoraCNF></profile></tesmoraxml>",
       "table: property 'name' absent"},
      {"<tesmoraxml><profile><TesmoraCNF><table name=\"TB_Dim\"><col n=\"1\"/></table></TesmoraCNF></profile>"
       "</tesmoraxml>",
       "table.col: property 'name' absent"},
      {"<tesmoraxml><profile><TesmoraCNF><table name=\"TB_Dim\"><row/></table></TesmoraCNF></profile></tesmoraxml>",
       "table.row: content absent"},
      {"<tesmoraxml><profile><TesmoraCNF><table name=\"TB_Dim\"><col name=\"DimId\" n=\"1\" type=\"4\" sz=\"0\"/>"
       "<col name=\"Code\" n=\"1\" type=\"4\" sz=\"0\"/></table></TesmoraCNF></profile></tesmoraxml>",
       "TB_Dim: column 1 is named twice ('DimId' and 'Code')"},
      {"<tesmoraxml><profile><TesmoraCNF><table name=\"TB_Dim\"><col name=\"DimId\" n=\"1\" type=\"4\" sz=\"0\"/>"
       "<col name=\"Code\" n=\"3\" type=\"4\" sz=\"0\"/></table></TesmoraCNF></profile></tesmoraxml>",
       "TB_Dim: no `col` names column 2 (the columns are numbered 1 to 3)"},
  };
  for (const auto& c : cases) {
    Write(Path("bad.xml"), std::string("<?xml version=\"1.0\"?>") + c.body);
    std::string answer;
    EXPECT_EQ(Load(Path("bad.xml"), &answer), -1) << c.body;
    EXPECT_TRUE(Has(answer, std::string("<err>") + "")) << answer;
    EXPECT_TRUE(Has(answer, c.text)) << c.text << "\n" << answer;
  }
  // A configuration save needs a file for its BLOB cells.
  mem buffer;
  MemInit(&buffer);
  EXPECT_EQ(Job(1, nullptr, reinterpret_cast<const char*>(&buffer), nullptr), -1);
  const std::string text = Utf8ToCp1251(std::string(MemPtr(&buffer), MemLen(&buffer)));
  EXPECT_TRUE(Has(text, "the answer is no file</err>")) << text;
  MemFree(&buffer);
}

// A row of ACTION 1's own save that does not fit its table's columns (cut
// at a field boundary, a field too many, a field of another kind than its
// column) refuses the whole document: nothing changes, no backup is made,
// each row is named.
TEST_F(CnfSave, RowsThatDoNotFitTheirColumnsRefuseTheDocument) {
  const std::string doc = Path("conf.xml");
  ASSERT_EQ(Job(1, nullptr, doc.c_str(), nullptr), 0) << Last();
  const std::string saved = Read(doc);
  Sql(DbFile("TESMORACNF"), "UPDATE TB_Objects SET Name='changed'");
  const Tables before = AllRows("TESMORACNF", TblsTESMORACNF);
  const size_t at = saved.find("<row>11,1,,2,'U',1004,") + 5;
  ASSERT_NE(at, std::string::npos + 5) << saved;
  const std::string row = saved.substr(at, saved.find("</row>", at) - at);
  // The row with its fields from `from` on: `keep` of them, or field
  // `from` replaced by `field` (its texts hold no comma).
  auto field = [&](size_t from) {
    size_t start = 0;
    for (size_t i = 0; i < from; ++i) start = row.find(',', start) + 1;
    return start;
  };
  auto cut = [&](size_t keep) { return row.substr(0, field(keep) - 1); };
  auto with = [&](size_t from, const std::string& text) {
    const size_t start = field(from), end = row.find(',', start);
    return row.substr(0, start) + text + row.substr(end);
  };
  const struct {
    std::string row;
    std::string why;
  } cases[] = {
      {cut(9), "9 fields for 36 columns: column 10 (Calc) and the ones after it have no field"},
      {row + ",", "field 37 has no column"},
      {with(4, "5"), "field 5 (Name) is no quoted text: 5"},
      {with(5, "'1004'"), "field 6 (MemInd) is no whole number: '1004'"},
      {with(8, "2.5"), "field 9 (Period) is no whole number: 2.5"},
      {with(11, "'x'"), "field 12 (Koeff) is no number: 'x'"},
      {with(4, "BINFILE('conf.files\\BIN5_11.dat')"), "field 5 (Name) is no quoted text: BINFILE("},
  };
  for (const auto& c : cases) {
    std::string changed = saved;
    changed.replace(at, row.size(), c.row);
    Write(doc, changed);
    std::string answer;
    EXPECT_EQ(Load(doc, &answer), -1) << c.row;
    EXPECT_TRUE(Has(answer, "TB_Objects : ошибка в контенте " + Utf8ToCp1251(c.row) + " (" + c.why)) << c.why << "\n"
                                                                                                 << answer;
    EXPECT_TRUE(Has(answer, "XmlCnfNew(): 1 row(s) refused, the configuration is unchanged</err>")) << answer;
    EXPECT_EQ(AllRows("TESMORACNF", TblsTESMORACNF), before) << c.row;
    EXPECT_FALSE(Exists(Backup())) << c.row;
  }
  // A BLOB column takes only a reference.
  std::string changed = saved;
  const std::string strings = "<row>18,1,'no blob',,</row>";
  ASSERT_NE(changed.find(strings), std::string::npos) << saved;
  changed.replace(changed.find(strings), strings.size(), "<row>18,1,'no blob',,'x'</row>");
  Write(doc, changed);
  std::string answer;
  EXPECT_EQ(Load(doc, &answer), -1);
  EXPECT_TRUE(Has(answer, "(field 5 (BinData) is no BLOB reference: 'x')</err>")) << answer;
  EXPECT_EQ(AllRows("TESMORACNF", TblsTESMORACNF), before);
  // The save as written loads back.
  Write(doc, saved);
  ASSERT_EQ(Load(doc, &answer), 0) << answer;
  EXPECT_EQ(Column("TESMORACNF", "SELECT Name FROM TB_Objects WHERE ObjId=11"), (std::vector<std::string>{"U"}));
}

}  // namespace
