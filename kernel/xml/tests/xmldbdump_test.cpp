// ACTIONs 4 and 13: databases dumped into row and block files and loaded
// back; the answers that hold device strings and the rows that show them.
#include <sys/stat.h>

#include <filesystem>
#include <tuple>

#include "cache/CashQue.h"
#include "drivers/RunDLL.h"
#include "tests/TableRowsFixture.h"
#include "xml/XmlRowText.h"

namespace {

class DBDump : public TableRowsTest {
 protected:
  int Dump(const std::string& doc, const char* keys, std::string* answer = nullptr) {
    texts.clear();
    const int r = Job(4, nullptr, doc.c_str(), keys);
    if (answer) *answer = Answer(doc);
    return r;
  }
  int Update(const std::string& doc, std::string* answer = nullptr) {
    const std::string out = Path("ans.xml");
    texts.clear();
    const int r = Job(13, doc.c_str(), out.c_str(), nullptr);
    if (answer) *answer = Answer(out);
    return r;
  }
  // A dump document of the plain form with its side folder "<name>.files".
  std::string Doc(const std::string& name, const std::string& tables, const char* dsn = "Tesmora") {
    std::filesystem::create_directories(Path((name + ".files").c_str()));
    const std::string path = Path((name + ".xml").c_str());
    Write(path, "<?xml version=\"1.0\" encoding=\"windows-1251\"?><tesmoraxml><profile><dbdump dsn=\"" +
                    std::string(dsn) + "\">" + tables + "</dbdump></profile></tesmoraxml>");
    return path;
  }
  static std::string DevLogsCols() {
    return "<col name=\"DevId\" n=\"1\"/><col name=\"DT\" n=\"2\"/><col name=\"Lev\" n=\"3\"/>"
           "<col name=\"Code\" n=\"4\"/><col name=\"Text\" n=\"5\"/>";
  }
  Rows Data(const char* table) { return TableRows("TESMORA", table); }
  static std::string Lines(const Rows& rows) {
    std::string all = "\n";
    for (const std::string& r : rows) all += r + "\n";
    return all;
  }
  bool Said(const std::string& text) const { return std::find(texts.begin(), texts.end(), text) != texts.end(); }
};

std::string Hex(size_t n, int seed) {
  std::string hex;
  for (size_t i = 0; i < n; ++i) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", static_cast<unsigned>((i * 7 + seed) & 0xFF));
    hex += b;
  }
  return hex;
}

TEST_F(DBDump, DataDumpLoadsBackAfterAMove) {
  Sql(DbFile("TESMORA"), ("INSERT INTO Logs VALUES (1,100,2,0,0,X'0102'),(1,101,3,4,5,X'" + Hex(300, 1) + "');"
                          "INSERT INTO DevLogs VALUES (1,100,1,2,'O''Brien, Ltd'||char(10)||'второй'),(1,101,1,2,'');"
                          "INSERT INTO Current VALUES (5,100,0.1,3,0,'$1:0+5',0),(6,100,-1e-300,0,0,NULL,NULL);"
                          "INSERT INTO Trend VALUES (5,100,2.5,1,0);"
                          "INSERT INTO Trend2 VALUES (1,100,3,0,0,1.5,X'" + Hex(65535, 2) +
                          "'),(1,200,5,0,0,1.5,X'" + Hex(1, 3) + "'),(2,300,7,1,2,0.25,X'" + Hex(10, 4) +
                          "'),(3,400,11,0,0,0,zeroblob(9000000));"
                          "INSERT INTO Trend4 VALUES (7,100,1,0,0,X'AABB');")
                             .c_str());
  Tables before = AllRows("TESMORA", TblsTESMORA);
  std::string dump;
  ASSERT_EQ(Dump(Path("dump.xml"), "DSN=Tesmora IGNORE=trend", &dump), 1) << dump << Last();
  for (const char* part : {"<dbdump dsn=\"Tesmora\" usehex=\"0\"", "<table name=\"Trend2\" ftable=\"",
                           "Всего 26 значений, в т.ч. пропущено 11</inf>", "status=\"OK\" rows=\"3\"",
                           "<col name=\"DATABLOCK\" n=\"7\" type=\"-4\" sz=\"0\"/>",
                           "<col name=\"LogData\" n=\"6\" type=\"-4\" sz=\"0\"/>",
                           "Всего 2 строк, в т.ч. пропущено 0</inf>", "modified=\""})
    EXPECT_TRUE(Has(dump, part)) << part << "\n" << dump;
  EXPECT_EQ(Count(dump, "<table "), 5u) << dump;
  EXPECT_FALSE(Has(dump, "<table name=\"Trend\" ")) << dump;
  EXPECT_TRUE(Said("Trend"));
  const std::string side = Path("dump.files");
  EXPECT_TRUE(Said(side + "/1"));
  EXPECT_TRUE(Said(side + "/4"));
  EXPECT_FALSE(Said(side + "/5"));
  // The first cell opens block 1 at offset 0; a block of 65,535 bytes stays
  // open, one of 65,536 is closed and the next cell opens the next one.
  EXPECT_EQ(Read(side + "/Logs"), "1,100,2,0,0,$1:0+2\n1,101,3,4,5,$1:2+12C\n");
  EXPECT_EQ(Read(side + "/Trend2"), "1,100,3,0,0,1.5,$2:0+FFFF\n1,200,5,0,0,1.5,$2:FFFF+1\n"
                                    "2,300,7,1,2,0.25,$3:0+A\n");
  EXPECT_EQ(Read(side + "/DevLogs"), "1,100,1,2,'O''Brien, Ltd\\x0Aвторой'\n1,101,1,2,''\n");
  EXPECT_EQ(Read(side + "/Current"), "5,100,0.1,3,0,'$1:0+5',0\n6,100,-1e-300,0,0,,\n");
  EXPECT_EQ(Read(side + "/Trend4"), "7,100,1,0,0,$4:0+2\n");
  EXPECT_EQ(Read(side + "/2").size(), 65536u);
  EXPECT_EQ(Read(side + "/3").size(), 10u);

  // Moved with its side folder under another name, it loads there.
  std::filesystem::create_directories(Path("moved"));
  std::filesystem::rename(Path("dump.xml"), Path("moved/copy.xml"));
  std::filesystem::rename(side, Path("moved/copy.files"));
  Sql(DbFile("TESMORA"), "DELETE FROM Logs; DELETE FROM DevLogs; UPDATE Current SET Val=9; DELETE FROM Trend2;"
                         "INSERT INTO Trend VALUES (9,9,9,9,9)");
  std::string answer;
  ASSERT_EQ(Update(Path("moved/copy.xml"), &answer), 1) << answer;
  EXPECT_TRUE(Has(answer, "Загрузка БД завершена (0 ошибок)</inf>")) << answer;
  before["Trend2"].pop_back();  // the block that could not be read
  before["Trend"].push_back("9|9|9|9|9");
  const Tables after = AllRows("TESMORA", TblsTESMORA);
  for (const auto& [table, rows] : before) EXPECT_EQ(after.at(table), rows) << table;
  EXPECT_EQ(texts.front(), "DevLogs");
}

TEST_F(DBDump, ConfigurationDumpLoadsBackWhole) {
  Sql(DbFile("TESMORACNF"), R"(
INSERT INTO TB_Devices(DevId,IsBranch,SerialNumb,Name,Type,ConnStr) VALUES
 (1,0,'Счётчик №5','O''Brien, Ltd',7,'A=line1'||char(13)||char(10)||'B=x'),(2,0,'C:\Tesmora\x41','''''',8,'A=\\');
INSERT INTO TB_Strings(Part,TextId,Name) VALUES (17,1,'a'),(17,2,'b');
INSERT INTO TB_Objects(ObjId,Type,Name,Koeff) VALUES (10,1,'x',1.2345678901234567);
)");
  PutBlob("TesmoraCNF", "UPDATE TB_Strings SET BinData=? WHERE Part=17 AND TextId=1", std::string(70000, 'q'));
  PutBlob("TesmoraCNF", "UPDATE TB_Strings SET BinData=? WHERE Part=17 AND TextId=2", "short");
  const Tables before = AllRows("TESMORACNF", TblsTESMORACNF);
  std::string dump;
  ASSERT_EQ(Dump(Path("cnf.xml"), nullptr, &dump), 1) << dump;
  EXPECT_EQ(Count(dump, "<table "), 20u);
  EXPECT_TRUE(Has(dump, "<dbdump dsn=\"TesmoraCNF\"")) << dump;
  Sql(DbFile("TESMORACNF"), "DELETE FROM TB_Devices; DELETE FROM TB_Strings; UPDATE TB_Objects SET Name='y';"
                            "INSERT INTO TB_Chan(ChanId) VALUES (1)");
  std::string answer;
  ASSERT_EQ(Update(Path("cnf.xml"), &answer), 1) << answer;
  EXPECT_TRUE(Has(answer, "Загрузка БД завершена (0 ошибок)</inf>")) << answer;
  const Tables after = AllRows("TESMORACNF", TblsTESMORACNF);
  for (const auto& [table, rows] : before) EXPECT_EQ(after.at(table), rows) << table;
}

TEST_F(DBDump, RowsInTheDocumentLoadOnceWithProgress) {
  std::string rows;
  for (int i = 1; i <= 250; ++i) rows += "<r>" + std::to_string(i) + ",1,2,3,'O'Brien'</r>";
  std::string answer;
  ASSERT_EQ(Update(Doc("d", "<table name=\"DevLogs\" rows=\"250\">" + DevLogsCols() + rows + "</table>"), &answer),
            1)
      << answer;
  EXPECT_EQ(Data("DevLogs").size(), 250u);
  EXPECT_EQ(Count(Lines(Data("DevLogs")), "\n1|1|2|3|'O'Brien'\n"), 1u);
  EXPECT_EQ(texts, (std::vector<std::string>{"DevLogs", "STATE=40%", "STATE=80%"}));

  // Without `rows` no progress; a row file whose last line lacks its line feed.
  Write(Path("d.files/DevLogs"), "7,1,2,3,'a'\r\n8,1,2,3,'last'");
  ASSERT_EQ(Update(Doc("d", "<table name=\"DevLogs\" ftable=\"C:\\old\\d.files\\DevLogs\">" + DevLogsCols() +
                                "</table>"),
                   &answer),
            1)
      << answer;
  EXPECT_EQ(Data("DevLogs"), (Rows{"7|1|2|3|'a'", "8|1|2|3|'last'"}));
  EXPECT_EQ(texts, (std::vector<std::string>{"DevLogs"}));
}

// A table whose rows (in its file or in the document) number otherwise
// than its `rows` states refuses the dump before any table is emptied.
TEST_F(DBDump, RowCountsOtherThanTheDumpStatesRefuseIt) {
  Sql(DbFile("TESMORA"), "INSERT INTO DevLogs(DevId,DT,Lev,Code,Text) VALUES (9,9,9,9,'old')");
  const Rows old = Data("DevLogs");
  std::filesystem::create_directories(Path("c.files"));
  const char* const whole = "7,1,2,3,'a'\n8,1,2,3,'b'\n";
  const struct {
    const char* file;
    const char* table;
    const char* error;
  } cases[] = {
      {whole, "<table name=\"DevLogs\" rows=\"3\" ftable=\"DevLogs\">", "DevLogs: 2 rows in the file, 3 in the dump"},
      {whole, "<table name=\"DevLogs\" rows=\"1\" ftable=\"DevLogs\">", "DevLogs: 2 rows in the file, 1 in the dump"},
      {whole, "<table name=\"DevLogs\" rows=\"5\"><r>1,1,2,3,'x'</r>", "DevLogs: 1 rows in the document, 5 in the dump"},
      // Cut inside its last row, at a comma: the count still matches.
      {"7,1,2,3,'a'\n8,1,2", "<table name=\"DevLogs\" rows=\"2\" ftable=\"DevLogs\">",
       "DevLogs: the rows file ends inside a row (its last line has no end)"},
  };
  for (const auto& c : cases) {
    Write(Path("c.files/DevLogs"), c.file);
    std::string answer;
    EXPECT_EQ(Update(Doc("c", std::string("<table name=\"Logs\" rows=\"0\"/>") + c.table + DevLogsCols() +
                                  "</table>"),
                     &answer),
              -1)
        << c.error;
    EXPECT_TRUE(Has(answer, std::string(c.error) + ": nothing was loaded</err>")) << answer;
    EXPECT_EQ(Data("DevLogs"), old) << c.error;
  }
  // Rows written with CR LF line ends load as the dump's own.
  Write(Path("c.files/DevLogs"), "7,1,2,3,'a'\r\n8,1,2,3,'b'\r\n");
  std::string answer;
  ASSERT_EQ(Update(Doc("c", "<table name=\"DevLogs\" rows=\"2\" ftable=\"DevLogs\">" + DevLogsCols() + "</table>"),
                   &answer),
            1)
      << answer;
  EXPECT_EQ(Data("DevLogs"), (Rows{"7|1|2|3|'a'", "8|1|2|3|'b'"}));
}

// The row total and the column numbers of a dump are whole numbers: a dump
// with one that is not is refused before any table is emptied.
TEST_F(DBDump, NumbersThatAreNoNumberRefuseTheDump) {
  Sql(DbFile("TESMORA"), "INSERT INTO DevLogs(DevId,DT,Lev,Code,Text) VALUES (9,9,9,9,'old')");
  const Rows old = Data("DevLogs");
  const struct {
    const char* table;
    const char* cols;
    const char* error;
  } cases[] = {
      {"rows=\"250x\"", nullptr, "table.rows='250x' is no number"},
      {"rows=\"abc\"", nullptr, "table.rows='abc' is no number"},
      {"rows=\"\"", nullptr, "table.rows='' is no number"},
      {"rows=\"2.5e2\"", nullptr, "table.rows='2.5e2' is no number"},
      {"rows=\"0xFA\"", nullptr, "table.rows='0xFA' is no number"},
      {"", "<col name=\"DevId\" n=\" 1\"/>", "table.col: column number ' 1' is not a number from 1 to 99"},
      {"", "<col name=\"DevId\" n=\"1x\"/>", "table.col: column number '1x' is not a number from 1 to 99"},
  };
  for (const auto& c : cases) {
    std::string answer;
    EXPECT_EQ(Update(Doc("n", "<table name=\"DevLogs\" " + std::string(c.table) + ">" +
                                  (c.cols ? std::string(c.cols) : DevLogsCols()) + "<r>1,1,2,3,'new'</r></table>"),
                     &answer),
              -1)
        << c.error;
    EXPECT_TRUE(Has(answer, std::string(c.error) + "</err>")) << answer;
    EXPECT_EQ(Data("DevLogs"), old) << c.error;
  }
  std::string answer;
  ASSERT_EQ(Update(Doc("n", "<table name=\"DevLogs\" rows=\"1\">" + DevLogsCols() + "<r>1,1,2,3,'new'</r></table>"),
                   &answer),
            1)
      << answer;
  EXPECT_EQ(Data("DevLogs"), (Rows{"1|1|2|3|'new'"}));
}

TEST_F(DBDump, HostileDumpsFailWithTheirTexts) {
  Write(Path("secret"), "0123456789");
  Sql(DbFile("TESMORA"), "INSERT INTO Logs VALUES (9,9,9,9,9,X'09')");
  std::filesystem::create_directories(Path("h.files"));
  Write(Path("h.files/1"), "abcdef");
  const std::string logsCols = "<col name=\"DevId\" n=\"1\"/><col name=\"DT\" n=\"2\"/><col name=\"LogType\" n=\"3\"/>"
                               "<col name=\"LogData\" n=\"4\"/>";
  // Rows that cannot be loaded refuse the whole dump: the tables keep their rows.
  std::string answer;
  EXPECT_EQ(Update(Doc("h", "<table name=\"DevLogs\">" + DevLogsCols() + "<r>1,1,2,3,'fine'</r></table>"
                            "<table name=\"Logs\">" + logsCols +
                                "<r>1,1,1,$../secret:0+5</r><r>2,1,1,$1:2+FFFFFFF</r><r>3,1,1,$9:0+1</r>"
                                "<r>4,1,1,$1:0+1,$1:1+1</r><r>5,1,1,'x</r><r>6,1,1,$1:2+3</r><r>7,1,1,x</r></table>"),
                   &answer),
            -1)
      << answer;
  EXPECT_EQ(Data("Logs"), (Rows{"9|9|9|9|9|x09"}));
  EXPECT_TRUE(Data("DevLogs").empty());
  for (const std::string& part : std::vector<std::string>{
           "Logs : ошибка в контенте 1,1,1,$../secret:0+5 (Ошибка в '$file:offs+len' : $../secret:0+5)</err>",
           "Logs : ошибка в контенте 2,1,1,$1:2+FFFFFFF (MemRead() : fread(268435455) return 4)</err>",
           "Logs : ошибка в контенте 3,1,1,$9:0+1 (fopen(" + Path("h.files/9") + ") error 2)</err>",
           "Logs : ошибка в контенте 4,1,1,$1:0+1,$1:1+1 (field 5 has no column)</err>",
           "Logs : ошибка в контенте 5,1,1,'x (a quote is never closed)</err>",
           "Logs : ошибка в контенте 7,1,1,x (field 4 is neither a quoted text nor a number: x)</err>",
           "XmlDBUpdate(): 6 row(s) refused, the database is unchanged</err>",
       })
    EXPECT_TRUE(Has(answer, part)) << part << "\n" << answer;
  EXPECT_FALSE(Has(answer, "Загрузка БД завершена")) << answer;

  // A row file that is not there refuses the dump: it was cut.
  EXPECT_EQ(Update(Doc("h", "<table name=\"Logs\">" + logsCols + "<r>6,1,1,$1:2+3</r></table>"
                                "<table name=\"DevLogs\" ftable=\"../../secret\"/>"),
                   &answer),
            -1)
      << answer;
  EXPECT_EQ(Data("Logs"), (Rows{"9|9|9|9|9|x09"}));
  EXPECT_TRUE(Has(answer, "DevLogs: the rows file " + Path("h.files/secret") + " is missing: nothing was loaded</err>"))
      << answer;
  // A table that is not there could not be loaded: the dump is refused
  // before anything is emptied, in the answer and the log.
  EXPECT_EQ(Update(Doc("h", "<table name=\"Logs\">" + logsCols + "<r>6,1,1,$1:2+3</r></table>"
                                "<table name=\"Logs;DROP TABLE Logs\"/>"),
                   &answer),
            -1)
      << answer;
  EXPECT_EQ(Data("Logs"), (Rows{"9|9|9|9|9|x09"}));
  EXPECT_TRUE(Has(answer, "XmlDBUpdate(): отсутствует таблица Logs;DROP TABLE Logs: nothing was loaded</err>"))
      << answer;
  const std::string log = LogText();
  EXPECT_TRUE(Has(log, "XmlDBUpdate(): отсутствует таблица Logs;DROP TABLE Logs")) << log;
  ASSERT_EQ(Update(Doc("h", "<table name=\"Logs\">" + logsCols + "<r>6,1,1,$1:2+3</r></table>"), &answer), 1)
      << answer;
  EXPECT_EQ(Data("Logs"), (Rows{"6|1|1|NULL|NULL|x636465"}));

  // An INSERT the database refuses ends the load: the table keeps its rows.
  EXPECT_EQ(Update(Doc("h", "<table name=\"Logs\"><col name=\"DevId\" n=\"1\"/><col name=\"Nope\" n=\"2\"/>"
                            "<r>1,2</r></table>"),
                   &answer),
            -1);
  EXPECT_TRUE(Has(answer, "Logs : row 1,2 refused by the database (")) << answer;
  EXPECT_FALSE(Has(answer, "Загрузка БД завершена")) << answer;
  EXPECT_EQ(Data("Logs"), (Rows{"6|1|1|NULL|NULL|x636465"}));

  // A table named twice (in any letter case) would empty what it loaded
  // first: the dump is refused before anything is emptied.
  EXPECT_EQ(Update(Doc("h", "<table name=\"Logs\">" + logsCols + "<r>7,1,1,$1:2+3</r></table><table name=\"LOGS\">" +
                                logsCols + "</table>"),
                   &answer),
            -1);
  EXPECT_TRUE(Has(answer, "XmlDBUpdate(): table 'LOGS' is named twice in the document")) << answer;
  EXPECT_EQ(Data("Logs"), (Rows{"6|1|1|NULL|NULL|x636465"}));

  // Names that could change a statement, and databases of no installation, end the update.
  const struct {
    std::string doc;
    const char* text;
  } cases[] = {
      {Doc("h1", "<table name=\"Logs\"><col name=\"DevId) VALUES (1);--\" n=\"1\"/><r>1</r></table>"),
       "table.col: column name 'DevId) VALUES (1);--' is not a plain identifier"},
      {Doc("h2", "<table name=\"Logs\"/>", "Other"), "'Other' is not a database of this installation"},
      {Doc("h3", "<table name=\"Logs\"/>", "../TESMORA"), "'../TESMORA' is not a database of this installation"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Update(c.doc, &answer), -1) << c.doc;
    EXPECT_TRUE(Has(answer, c.text)) << c.text << "\n" << answer;
  }
  EXPECT_EQ(Data("Logs"), (Rows{"6|1|1|NULL|NULL|x636465"}));
  EXPECT_EQ(Dump(Path("x.xml"), "DSN=../TESMORA", &answer), -1);
  EXPECT_TRUE(Has(answer, "'../TESMORA' is not a database of this installation</err>")) << answer;
}

// A dump row that does not fit its table's columns (cut at a field
// boundary with the line count intact, a field too many, a field of another
// kind than its column) refuses the dump: nothing changes, each row is named.
TEST_F(DBDump, RowsThatDoNotFitTheirColumnsRefuseTheDump) {
  Sql(DbFile("TESMORACNF"), R"(
INSERT INTO TB_Devices(DevId,IsBranch,SerialNumb,Name,Type,ConnId,ConnStr,IsActive) VALUES
 (1,0,'SN-1','One',7,1,'TERM=2 PASSW=secret',1);
INSERT INTO TB_Objects(ObjId,Type,DevId,Name,MemInd,Koeff) VALUES (10,1,1,'x',1000,0.5);
)");
  PutBlob("TesmoraCNF", "UPDATE TB_Devices SET Notes=? WHERE DevId=1", "notes");
  ASSERT_EQ(Dump(Path("cnf.xml"), nullptr), 1) << Last();
  const std::string devices = Read(Path("cnf.files/TB_Devices")), objects = Read(Path("cnf.files/TB_Objects"));
  ASSERT_EQ(devices.substr(0, 35), "1,0,,,7,,'SN-1','One',1,'TERM=2 PAS") << devices;
  ASSERT_EQ(objects.substr(0, 14), "10,1,,1,'x',10") << objects;
  // The rows files and block files hold every device string: their owner's only.
  for (const char* file : {"cnf.files/TB_Devices", "cnf.files/1"}) {
    struct stat st {};
    ASSERT_EQ(stat(Path(file).c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << file;
  }
  Sql(DbFile("TESMORACNF"), "UPDATE TB_Devices SET ConnStr='changed'; DELETE FROM TB_Objects");
  const Tables before = AllRows("TESMORACNF", TblsTESMORACNF);
  // A row text with its fields from `from` on replaced by `fields` (its
  // texts hold no comma).
  auto with = [](const std::string& row, size_t from, const std::string& fields) {
    size_t at = 0;
    for (size_t i = 0; i < from; ++i) at = row.find(',', at) + 1;
    const size_t end = row.find(',', at);
    return row.substr(0, at) + fields + (fields.empty() || end == std::string::npos ? "" : row.substr(end));
  };
  const std::string device = devices.substr(0, devices.find('\n'));
  const std::string object = objects.substr(0, objects.find('\n'));
  auto cut = [](const std::string& row, size_t keep) {
    size_t at = 0;
    for (size_t i = 0; i < keep; ++i) at = row.find(',', at) + 1;
    return row.substr(0, at - 1);
  };
  const struct {
    const char* table;
    std::string row;
    std::string why;
  } cases[] = {
      {"TB_Devices", cut(device, 9), "9 fields for 24 columns: column 10 (ConnStr) and the ones after it have no field"},
      {"TB_Devices", cut(device, 23), "23 fields for 24 columns: column 24 (Notes) has no field"},
      {"TB_Devices", device + ",", "field 25 has no column"},
      {"TB_Devices", with(device, 7, "5"), "field 8 (Name) is no quoted text: 5"},
      {"TB_Devices", with(device, 0, "'1'"), "field 1 (DevId) is no whole number: '1'"},
      {"TB_Devices", with(device, 4, "7.5"), "field 5 (Type) is no whole number: 7.5"},
      {"TB_Objects", with(object, 4, "$1:0+2"), "field 5 (Name) is no quoted text: $1:0+2"},
      {"TB_Devices", with(device, 23, "'notes'"), "field 24 (Notes) is no BLOB reference: 'notes'"},
      {"TB_Objects", with(object, 11, "'0.5'"), "field 12 (Koeff) is no number: '0.5'"},
  };
  for (const auto& c : cases) {
    const std::string file = std::string(c.table) == "TB_Devices" ? "cnf.files/TB_Devices" : "cnf.files/TB_Objects";
    const std::string whole = std::string(c.table) == "TB_Devices" ? devices : objects;
    Write(Path(file.c_str()), c.row + whole.substr(whole.find('\n')));
    std::string answer;
    EXPECT_EQ(Update(Path("cnf.xml"), &answer), -1) << c.row;
    // (shown with the device string's password masked)
    std::string shown = c.row;
    if (const size_t p = shown.find("PASSW="); p != std::string::npos)
      shown.replace(p + 6, shown.find_first_of("' ", p + 6) - p - 6, "***");
    EXPECT_TRUE(Has(answer, std::string(c.table) + " : ошибка в контенте " + shown + " (" + c.why + ")</err>"))
        << c.why << "\n" << answer;
    EXPECT_TRUE(Has(answer, "XmlDBUpdate(): 1 row(s) refused, the database is unchanged</err>")) << answer;
    EXPECT_EQ(AllRows("TESMORACNF", TblsTESMORACNF), before) << c.row;
    Write(Path(file.c_str()), whole);
  }
  // The columns of a table are numbered 1 to N, each once.
  const std::string doc = Read(Path("cnf.xml"));
  for (const auto& [from, to, why] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"name=\"CONNSTR\" n=\"10\"", "name=\"CONNSTR\" n=\"9\"", "TB_Devices: column 9 is named twice ('ConnId' and 'CONNSTR')"},
           {"name=\"NOTES\" n=\"24\"", "name=\"NOTES\" n=\"25\"", "TB_Devices: no `col` names column 24 (the columns are numbered 1 to 25)"}}) {
    std::string changed = doc;
    ASSERT_NE(changed.find(from), std::string::npos) << from;
    changed.replace(changed.find(from), from.size(), to);
    Write(Path("cnf.xml"), changed);
    std::string answer;
    EXPECT_EQ(Update(Path("cnf.xml"), &answer), -1) << to;
    EXPECT_TRUE(Has(answer, why + "</err>")) << why << "\n" << answer;
    EXPECT_EQ(AllRows("TESMORACNF", TblsTESMORACNF), before) << to;
  }
  Write(Path("cnf.xml"), doc);
  // The dump as written loads back, and the running server is told to
  // reload the configuration.
  CashQue->bRefreshCash = 0;
  std::string answer;
  ASSERT_EQ(Update(Path("cnf.xml"), &answer), 1) << answer;
  EXPECT_EQ(TableRows("TESMORACNF", "TB_Objects").size(), 1u);
  EXPECT_EQ(Column("TESMORACNF", "SELECT ConnStr FROM TB_Devices"), (std::vector<std::string>{"TERM=2 PASSW=secret"}));
  EXPECT_EQ(CashQue->bRefreshCash, 1u);
}

// A dump whose last table holds a row the database refuses changes no
// table: every table is emptied and filled in one transaction.
TEST_F(DBDump, ALoadThatFailsOnItsLastTableChangesNoTable) {
  Sql(DbFile("TESMORACNF"), R"(
INSERT INTO TB_Connections(ConnId,Name) VALUES (1,'line');
INSERT INTO TB_Devices(DevId,SerialNumb,ConnId,ConnStr) VALUES (1,'SN-1',1,'TERM=2');
INSERT INTO TB_Chan(ChanId,ObjId) VALUES (5,10),(6,11);
)");
  ASSERT_EQ(Dump(Path("cnf.xml"), nullptr), 1) << Last();
  Sql(DbFile("TESMORACNF"), R"(
UPDATE TB_Devices SET ConnStr='TERM=9'; UPDATE TB_Connections SET Name='other';
CREATE TRIGGER refuse BEFORE INSERT ON TB_Chan WHEN NEW.ChanId=6 BEGIN SELECT RAISE(ABORT,'no six'); END;
)");
  const Tables before = AllRows("TESMORACNF", TblsTESMORACNF);
  CashQue->bRefreshCash = 0;
  std::string answer;
  EXPECT_EQ(Update(Path("cnf.xml"), &answer), -1) << answer;
  EXPECT_TRUE(Has(answer, "TB_Chan : row 6,")) << answer;
  EXPECT_TRUE(Has(answer, "no six")) << answer;
  EXPECT_EQ(AllRows("TESMORACNF", TblsTESMORACNF), before);
  EXPECT_EQ(CashQue->bRefreshCash, 0u);
}

}  // namespace

// The answers of a configuration save and a dump that a host asks for
// through the C interface hold every device string: their owner's only,
// whatever the umask, also over a file that stood there readable by all.
TEST_F(DBDump, AnswersHoldingDeviceStringsAreTheirOwnersOnly) {
  Sql(DbFile("TESMORACNF"), "INSERT INTO TB_Devices(DevId,IsBranch,SerialNumb,ConnStr) VALUES (1,0,'S','PASSW=s3cr3t')");
  Write(Path("stood.xml"), "old");
  ASSERT_EQ(chmod(Path("stood.xml").c_str(), 0644), 0);
  const mode_t umaskWas = umask(0);
  struct Restore {
    mode_t was;
    ~Restore() { umask(was); }
  } restore{umaskWas};
  for (const auto& [action, name] : std::vector<std::pair<int, std::string>>{
           {1, "new1.xml"}, {4, "new4.xml"}, {1, "stood.xml"}, {4, "stood.xml"}}) {
    EXPECT_EQ(Job(action, nullptr, Path(name.c_str()).c_str(), nullptr), action == 1 ? 0 : 1) << action << Last();
    // (a dump's rows stand in its rows files, made 0600 before)
    EXPECT_TRUE(Has(Read(Path(name.c_str())), action == 1 ? "s3cr3t" : "<table name=\"TB_Devices\"")) << name;
    struct stat st {};
    ASSERT_EQ(stat(Path(name.c_str()).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << action << " " << name;
  }
}

// A password in a refused row or a log line is masked with one text that
// tells nothing of it, its length included.
TEST(RowShown, APasswordIsMaskedTheSameWhateverItsLength) {
  for (const std::string& secret : {std::string("x"), std::string("s3cr3t"), std::string(40, 'p')}) {
    EXPECT_EQ(RowShown("1,'TERM=2 PASSW=" + secret + " ADDR=1','DSN=a;PWD=" + secret + ";UID=u'"),
              "1,'TERM=2 PASSW=*** ADDR=1','DSN=a;PWD=***;UID=u'")
        << secret;
    EXPECT_EQ(RowShown("2,'PASSW=\"" + secret + " more\" TERM=1'"), "2,'PASSW=\"***\" TERM=1'") << secret;
    EXPECT_EQ(MaskPasswords(("NAME=m PASSW2=" + secret + "&GATE=1").c_str()), "NAME=m PASSW2=***&GATE=1") << secret;
  }
}

// A gateway's password (GATE=IPT:user,password,number) is masked wherever
// the kernel shows a device string, as the drivers mask it; other gateways
// and the user and number stay.
TEST(RowShown, AGatewaysPasswordIsMaskedToo) {
  const struct {
    const char* text;
    const char* shown;
  } cases[] = {
      {"TERM=2 GATE=IPT:usr,s3cr3t,5551234 ADDR=1", "TERM=2 GATE=IPT:usr,***,5551234 ADDR=1"},
      {"gate=ipt:usr,s3cr3t,5551234&PASSW=x", "gate=ipt:usr,***,5551234&PASSW=***"},
      {"GATE=\"IPT:usr,s3 cr3t,5551234\" TERM=1", "GATE=\"IPT:usr,***,5551234\" TERM=1"},
      {"GATE=IPT:usr,s3cr3t", "GATE=IPT:usr,***"},
      {"GATE=CDMA:1,2,3 GATE=FILE:a,b,1", "GATE=CDMA:1,2,3 GATE=FILE:a,b,1"},
      {"GATE=IPT:usr", "GATE=IPT:usr"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MaskPasswords(c.text), c.shown) << c.text;
    EXPECT_EQ(RowShown(std::string("3,'") + c.text + "'"), std::string("3,'") + c.shown + "'") << c.text;
  }
}
