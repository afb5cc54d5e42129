// ACTIONs 1 → 2 and 4 → 13 on the real PostgreSQL server: the tables come
// back equal, BLOB cells and awkward texts included. ACTION 2 on PostgreSQL
// and MariaDB: all or nothing.
#include <algorithm>
#include <string>
#include <vector>

#include "Cp1251.h"
#include "base/StrKey.h"
#include "base/ZelXML.h"
#include "base/mem.h"
#include "db/CheckDBfull.h"
#include "db/tesmoradb.h"
#include "tests/OdbcFixture.h"
#include "xml/TesmoraXML.h"
#include "xml/XmlRowText.h"

namespace {

class PgDump : public PgOdbcTest {
 protected:
  // Every row of every table of a set as PostgreSQL prints it (NULL and ''
  // apart, BLOB cells in hexadecimal).
  std::string Snapshot(const tblst* set) {
    std::string sql;
    for (const tblst* t = set; t->name; ++t)
      sql += std::string(sql.empty() ? "" : " UNION ALL ") + "SELECT '" + t->name +
             "', (SELECT string_agg(t::text, E'\\n' ORDER BY t::text) FROM " + t->name + " t)";
    std::string out;
    EXPECT_TRUE(pg_->Psql(sql, &out, db_)) << out;
    return out;
  }
  void Wipe(const tblst* set) {
    std::string sql;
    for (const tblst* t = set; t->name; ++t) sql += std::string("DELETE FROM ") + t->name + ";";
    ASSERT_TRUE(pg_->Psql(sql, nullptr, db_));
  }
  static void Exec(tesmora& db, const char* sql) { EXPECT_EQ(db.Execute("%s", sql), 1) << sql << db.Error(); }
  static void Put(tesmora& db, const char* sql, const std::string& bytes) {
    mem m;
    MemInit(&m);
    MemAdd(&m, bytes.data(), static_cast<uint32_t>(bytes.size()));
    EXPECT_EQ(db.PutFile(sql, &m), 1) << sql;
    MemFree(&m);
  }

 public:
  static std::string Text(zelxml& doc) {
    mem m;
    MemInit(&m);
    doc.Save2File(&m);
    std::string text = Utf8ToCp1251(std::string(MemPtr(&m), MemLen(&m)));
    MemFree(&m);
    return text;
  }
};

TEST_F(PgDump, TablesComeBackEqual) {
  if (!UseFixedNames()) GTEST_SKIP() << "TesmoraCNF and Tesmora served another test of this process";
  char msg[1024] = "";
  ASSERT_EQ(_VerifyDB(msg, sizeof msg), 1) << msg;
  std::string blob(70000, 0);
  for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>(i * 13 + i / 256);
  {
    tesmora cnf;
    cnf.Open("TesmoraCNF");
    Exec(cnf, "DELETE FROM TB_User");
    Exec(cnf, "INSERT INTO TB_Devices(DevId,IsBranch,SerialNumb,Name,Type,ConnStr) VALUES "
              "(1,0,'Счётчик №5','O''Brien, Ltd',7,'A=a'||chr(10)||'B=b\\c'||chr(1)),(2,0,'$1:0+5',''''',,',8,'X=x')");
    Exec(cnf, "INSERT INTO TB_Objects(ObjId,Type,Name,Koeff,Min1) VALUES (10,1,'x',1.2345678901234567,-1e-300)");
    Exec(cnf, "INSERT INTO TB_Strings(Part,TextId,Name) VALUES (17,1,'a'),(17,2,'b')");
    Put(cnf, "UPDATE TB_Strings SET BinData=? WHERE Part=17 AND TextId=1", blob);
    Put(cnf, "UPDATE TB_Strings SET BinData=? WHERE Part=17 AND TextId=2", "two");
    tesmora data;
    data.Open("Tesmora");
    Exec(data, "INSERT INTO DevLogs VALUES (1,100,1,2,'O''Brien, Ltd'||chr(10)||'второй')");
    Exec(data, "INSERT INTO Current VALUES (5,100,0.1,3,0,'ev',0)");
    Put(data, "INSERT INTO Trend2 VALUES (1,100,3,0,0,1.5,?)", blob);
    Put(data, "INSERT INTO Trend2 VALUES (1,200,4,0,0,2.5,?)", "short block");
    Put(data, "INSERT INTO Logs VALUES (1,100,2,0,0,?)", "log data");
  }
  const std::string cnfBefore = Snapshot(TblsTESMORACNF), dataBefore = Snapshot(TblsTESMORA);
  EXPECT_NE(cnfBefore.find("O'Brien"), std::string::npos) << cnfBefore;
  EXPECT_NE(dataBefore.find("(1,200,4,0,0,2.5,\"\\\\x"), std::string::npos) << dataBefore;

  // ACTION 1, then ACTION 2 into emptied tables.
  const std::string conf = dir_ + "/conf.xml";
  {
    zelxml out(conf.c_str());
    out.SetCP("CP1251");
    ASSERT_EQ(XmlCnfSave(&out, "TesmoraCNF", nullptr, nullptr, nullptr), 0) << Text(out);
    ASSERT_EQ(out.Save(), 1);
  }
  Wipe(TblsTESMORACNF);
  {
    zelxml in(conf.c_str());
    zelxml answer;
    ASSERT_EQ(XmlCnfNew(&in, &answer, nullptr, nullptr, nullptr), 0) << Text(answer);
    EXPECT_EQ(Text(answer).find("<err>"), std::string::npos) << Text(answer);
  }
  EXPECT_EQ(Snapshot(TblsTESMORACNF), cnfBefore);

  // ACTION 4, then ACTION 13, for both databases.
  for (const char* dsn : {"TesmoraCNF", "Tesmora"}) {
    const std::string dump = dir_ + "/dump_" + dsn + ".xml";
    {
      char keys[64];
      std::snprintf(keys, sizeof keys, "DSN=%s", dsn);
      KeyPar pairs[4];
      ASSERT_GT(Syntax(keys, pairs, 4), 0);
      zelxml out(dump.c_str());
      out.SetCP("CP1251");
      ASSERT_EQ(XmlDBDump(nullptr, &out, nullptr, pairs, nullptr), 1) << Text(out);
      ASSERT_EQ(out.Save(), 1);
    }
    const tblst* set = std::string(dsn) == "Tesmora" ? TblsTESMORA : TblsTESMORACNF;
    Wipe(set);
    zelxml in(dump.c_str());
    zelxml answer;
    ASSERT_EQ(XmlDBUpdate(&in, &answer, nullptr, nullptr, nullptr), 1) << Text(answer);
    EXPECT_NE(Text(answer).find("(0 ошибок)"), std::string::npos) << Text(answer);
  }
  EXPECT_EQ(Snapshot(TblsTESMORACNF), cnfBefore);
  EXPECT_EQ(Snapshot(TblsTESMORA), dataBefore);

  // An INSERT that fails on the last table changes no table: the DELETEs
  // and INSERTs of every table before it are rolled back with it.
  const std::string bad = dir_ + "/bad.xml";
  {
    FILE* f = std::fopen(bad.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("<?xml version=\"1.0\"?><tesmoraxml><profile><dbdump dsn=\"Tesmora\"><table name=\"DevLogs\">"
               "<col name=\"DevId\" n=\"1\"/><col name=\"DT\" n=\"2\"/><col name=\"Lev\" n=\"3\"/>"
               "<col name=\"Code\" n=\"4\"/><col name=\"Text\" n=\"5\"/><r>7,7,7,7,'new'</r></table>"
               "<table name=\"Logs\"><col name=\"DevId\" n=\"1\"/><col name=\"Nope\" n=\"2\"/><r>1,2</r></table>"
               "</dbdump></profile></tesmoraxml>",
               f);
    std::fclose(f);
  }
  zelxml in(bad.c_str());
  zelxml answer;
  ASSERT_EQ(XmlDBUpdate(&in, &answer, nullptr, nullptr, nullptr), -1) << Text(answer);
  EXPECT_NE(Text(answer).find("Logs : row 1,2 refused by the database ("), std::string::npos) << Text(answer);
  EXPECT_EQ(Snapshot(TblsTESMORA), dataBefore);
}

// Every row of every configuration table, read through the kernel's own
// session (NULL and '' alike), sorted per table.
std::string CnfRows() {
  tesmora db;
  db.Open("TesmoraCNF");
  std::string all;
  for (const tblst* t = TblsTESMORACNF; t->name; ++t) {
    db.Execute("SELECT * FROM %s", t->name);
    const int cols = db.ColNumbers();
    std::vector<std::string> rows;
    while (db.Fetch() == 0) {
      std::string row;
      for (int c = 1; c <= cols; ++c) row += std::string(c > 1 ? "|" : "") + db.GetString(c);
      rows.push_back(row);
    }
    std::sort(rows.begin(), rows.end());
    all += std::string(t->name) + ":\n";
    for (const std::string& r : rows) all += r + "\n";
  }
  return all;
}

// ACTION 2 on a server: a key the tables cannot take, and a row the server
// refuses after other tables were replaced, change nothing and are named
// in the answer.
void CnfLoadIsAllOrNothing(const std::string& dir) {
  char msg[1024] = "";
  ASSERT_EQ(_VerifyDB(msg, sizeof msg), 1) << msg;
  {
    tesmora cnf;
    cnf.Open("TesmoraCNF");
    for (const char* sql : {"INSERT INTO TB_Connections(ConnId,Name) VALUES (1,'old line')",
                            "INSERT INTO TB_Devices(DevId,IsBranch,SerialNumb) VALUES (1,0,'SN-1'),(2,0,'SN-2')",
                            "INSERT INTO TB_Depend(ObjId,VarNumb,BaseId) VALUES (11,1,10)"})
      EXPECT_EQ(cnf.Execute("%s", sql), 1) << sql << cnf.Error();
  }
  const std::string before = CnfRows();
  ASSERT_NE(before.find("old line"), std::string::npos) << before;
  const std::string lines =
      "<table name=\"TB_Connections\"><col name=\"ConnId\" n=\"1\" type=\"4\" sz=\"0\"/>"
      "<col name=\"Name\" n=\"2\" type=\"12\" sz=\"128\"/><row>7,'new line'</row></table>"
      "<table name=\"TB_Devices\"><col name=\"DevId\" n=\"1\" type=\"4\" sz=\"0\"/>"
      "<col name=\"IsBranch\" n=\"2\" type=\"4\" sz=\"0\"/><row>1,0</row>";
  const struct {
    std::string tables;
    const char* err;
  } cases[] = {
      {lines + "<row>1,1</row></table>", "TB_Devices : ошибка в контенте 1,1 (key DevId=1 repeats row 1)"},
      {lines + "<row>2.5,0</row></table>", "TB_Devices : ошибка в контенте 2.5,0 (key DevId is no whole number: 2.5)"},
      {lines + "</table><table name=\"TB_Depend\"><col name=\"ObjId\" n=\"1\" type=\"4\" sz=\"0\"/>"
               "<col name=\"VarNumb\" n=\"2\" type=\"4\" sz=\"0\"/><row>,1</row></table>",
       "TB_Depend : ошибка в контенте ,1 (key ObjId has no value)"},
      // A text in an integer column: refused before anything changes.
      {lines + "<row>2,'x'</row></table>",
       "TB_Devices : ошибка в контенте 2,'x' (field 2 (IsBranch) is no whole number: 'x')"},
      // A whole number beyond the column's 32 bits: refused before the server sees it.
      {lines + "<row>2,99999999999</row></table>",
       "TB_Devices : ошибка в контенте 2,99999999999 (field 2 (IsBranch): 99999999999 does not fit the column's 32 bits)"},
  };
  for (const auto& c : cases) {
    const std::string doc = dir + "/load.xml";
    FILE* f = std::fopen(doc.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs(("<?xml version=\"1.0\" encoding=\"windows-1251\"?><tesmoraxml><profile><TesmoraCNF>" + c.tables +
                "</TesmoraCNF></profile></tesmoraxml>")
                   .c_str(),
               f);
    std::fclose(f);
    zelxml in(doc.c_str());
    zelxml answer;
    EXPECT_EQ(XmlCnfNew(&in, &answer, nullptr, nullptr, nullptr), -1) << c.tables;
    EXPECT_NE(PgDump::Text(answer).find(c.err), std::string::npos) << c.err << "\n" << PgDump::Text(answer);
    EXPECT_EQ(CnfRows(), before) << c.tables;
  }
}

TEST_F(PgDump, ConfigurationLoadIsAllOrNothing) {
  if (!UseFixedNames()) GTEST_SKIP() << "TesmoraCNF and Tesmora served another test of this process";
  CnfLoadIsAllOrNothing(dir_);
}

class MariaCnf : public MariaOdbcTest {};

TEST_F(MariaCnf, ConfigurationLoadIsAllOrNothing) {
  if (!UseFixedNames()) GTEST_SKIP() << "TesmoraCNF and Tesmora served another test of this process";
  CnfLoadIsAllOrNothing(dir_);
}

// The cells of the rows under test as the server tells them: NULL, or the
// value in brackets ('' as "[]"; a BLOB by its length).
std::string Cells(const char* dsn, const char* sql) {
  tesmora db;
  db.Open(dsn);
  EXPECT_EQ(db.Execute("%s", sql), 1) << sql << db.Error();
  std::string all;
  const int cols = db.ColNumbers();
  while (db.Fetch() == 0) {
    for (int c = 1; c <= cols; ++c) all += std::string(c > 1 ? "|" : "") + db.GetString(c);
    all += "\n";
  }
  return all;
}

std::string Shown(const char* column) {
  return std::string("CASE WHEN ") + column + " IS NULL THEN 'NULL' ELSE CONCAT('[', " + column + ", ']') END";
}

std::string DimCells() {
  return Cells("TesmoraCNF", ("SELECT DimId," + Shown("Code") + "," + Shown("Name") + "," + Shown("LongName") + "," +
                              Shown("Extra") + " FROM TB_Dim WHERE DimId>=950 ORDER BY DimId")
                                 .c_str());
}
std::string StringCells() {
  return Cells("TesmoraCNF", ("SELECT TextId," + Shown("Name") + "," + Shown("Comment") + "," +
                              Shown("LENGTH(BinData)") + " FROM TB_Strings WHERE Part=17 ORDER BY TextId")
                                 .c_str());
}
std::string LogCells() {
  return Cells("Tesmora", ("SELECT DT," + Shown("Text") + "," + Shown("Code") + " FROM DevLogs ORDER BY DT").c_str());
}

// ACTIONs 1 -> 2 and 4 -> 13 give an empty text back as an empty text and
// no value as no value (also in a column whose default is another, as a
// column added to an older configuration has), an empty BLOB as an empty
// BLOB, beside texts with quotes, a backslash and CP1251.
void EmptyAndNoValueComeBackApart(const std::string& dir) {
  char msg[1024] = "";
  ASSERT_EQ(_VerifyDB(msg, sizeof msg), 1) << msg;
  {
    tesmora cnf;
    cnf.Open("TesmoraCNF");
    for (const char* sql :
         {"ALTER TABLE TB_Dim ADD Extra integer DEFAULT 7",
          "INSERT INTO TB_Dim(DimId,IsBranch,Parent,Code,Name,LongName,Extra) VALUES (950,0,0,NULL,'',NULL,NULL)",
          "INSERT INTO TB_Dim(DimId,IsBranch,Parent,Code,Name,LongName,Extra) VALUES (951,0,0,1,NULL,'',0)",
          "INSERT INTO TB_Dim(DimId,IsBranch,Parent,Code,Name,LongName,Extra) VALUES (952,0,0,2,'O''Brien \"x\"',"
          "'Счётчик, №5',NULL)",
          "INSERT INTO TB_Strings(Part,TextId,Name,Comment) VALUES (17,1,'',NULL),(17,2,NULL,''),(17,3,'a','b')"})
      EXPECT_EQ(cnf.Execute("%s", sql), 1) << sql << cnf.Error();
    // An empty BLOB beside no BLOB (row 2) and one of bytes (row 3).
    for (const auto& [row, bytes] : {std::pair<int, std::string>{1, ""}, {3, "xyz"}}) {
      RowValues values;
      values.AddBlob(bytes);
      std::string error;
      EXPECT_EQ(RowExecuteValues(cnf, "UPDATE TB_Strings SET BinData=? WHERE Part=17 AND TextId=" + std::to_string(row),
                                 values, &error),
                1)
          << error;
    }
    tesmora data;
    data.Open("Tesmora");
    EXPECT_EQ(data.Execute("INSERT INTO DevLogs VALUES (1,100,1,1,''),(1,101,1,2,NULL),(1,102,1,3,'q\"')"), 1)
        << data.Error();
  }
  const std::string dims = DimCells(), strings = StringCells(), logs = LogCells();
  EXPECT_EQ(dims, "950|NULL|[]|NULL|NULL\n951|[1]|NULL|[]|[0]\n952|[2]|[O'Brien \"x\"]|[Счётчик, №5]|NULL\n");
  EXPECT_EQ(strings, "1|[]|NULL|[0]\n2|NULL|[]|NULL\n3|[a]|[b]|[3]\n");
  EXPECT_EQ(logs, "100|[]|[1]\n101|NULL|[2]\n102|[q\"]|[3]\n");
  // Changes the rows, so that a load that does nothing shows.
  auto spoil = [](const char* dsn) {
    tesmora db;
    db.Open(dsn);
    const bool cnf = std::string(dsn) == "TesmoraCNF";
    for (const char* sql : cnf ? std::vector<const char*>{"UPDATE TB_Dim SET Code=5, Name='n', LongName='l', Extra=3",
                                                          "DELETE FROM TB_Strings"}
                               : std::vector<const char*>{"UPDATE DevLogs SET Text='t', Code=9"})
      EXPECT_EQ(db.Execute("%s", sql), 1) << sql << db.Error();
  };

  const std::string conf = dir + "/conf.xml";
  {
    zelxml out(conf.c_str());
    out.SetCP("CP1251");
    ASSERT_EQ(XmlCnfSave(&out, "TesmoraCNF", nullptr, nullptr, nullptr), 0) << PgDump::Text(out);
    ASSERT_EQ(out.Save(), 1);
    EXPECT_NE(PgDump::Text(out).find("<row>950,0,0,,'',,"), std::string::npos) << PgDump::Text(out);
  }
  spoil("TesmoraCNF");
  {
    zelxml in(conf.c_str());
    zelxml answer;
    ASSERT_EQ(XmlCnfNew(&in, &answer, nullptr, nullptr, nullptr), 0) << PgDump::Text(answer);
  }
  EXPECT_EQ(DimCells(), dims) << "ACTION 1 -> 2";
  EXPECT_EQ(StringCells(), strings) << "ACTION 1 -> 2";

  for (const char* dsn : {"TesmoraCNF", "Tesmora"}) {
    const std::string dump = dir + "/dump_" + dsn + ".xml";
    {
      char keys[64];
      std::snprintf(keys, sizeof keys, "DSN=%s", dsn);
      KeyPar pairs[4];
      ASSERT_GT(Syntax(keys, pairs, 4), 0);
      zelxml out(dump.c_str());
      out.SetCP("CP1251");
      ASSERT_EQ(XmlDBDump(nullptr, &out, nullptr, pairs, nullptr), 1) << PgDump::Text(out);
      ASSERT_EQ(out.Save(), 1);
    }
    spoil(dsn);
    zelxml in(dump.c_str());
    zelxml answer;
    ASSERT_EQ(XmlDBUpdate(&in, &answer, nullptr, nullptr, nullptr), 1) << PgDump::Text(answer);
  }
  EXPECT_EQ(DimCells(), dims) << "ACTION 4 -> 13";
  EXPECT_EQ(StringCells(), strings) << "ACTION 4 -> 13";
  EXPECT_EQ(LogCells(), logs) << "ACTION 4 -> 13";
}

TEST_F(PgDump, EmptyTextsAndNoValuesComeBackApart) {
  if (!UseFixedNames()) GTEST_SKIP() << "TesmoraCNF and Tesmora served another test of this process";
  EmptyAndNoValueComeBackApart(dir_);
}

TEST_F(MariaCnf, EmptyTextsAndNoValuesComeBackApart) {
  if (!UseFixedNames()) GTEST_SKIP() << "TesmoraCNF and Tesmora served another test of this process";
  EmptyAndNoValueComeBackApart(dir_);
}

}  // namespace
