// `tesmora xml`: what ACTION 4 dumps ACTION 13 loads back, and what ACTION 1
// saves ACTION 2 loads back, cell for cell: 64-bit integers, whole NUMERIC
// values no double holds, subnormal doubles, texts with quotes, backslashes,
// control bytes and every CP1251 byte, BLOB cells beside such texts, empty
// texts and BLOBs apart from no value.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "CliInstallation.h"
#include "TestKit.h"
#include "db/CheckDBfull.h"
#include "tests/CliRun.h"

namespace {

using Table = std::vector<std::string>;
using Tables = std::map<std::string, Table>;

class CellRoundTrip : public CliInstallation {
 protected:
  std::string Cnf() const { return data() + "/TESMORACNF"; }

  void Sql(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(Cnf().c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_PRIVATECACHE, nullptr),
              SQLITE_OK);
    sqlite3_busy_timeout(db, 10000);
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "") << ": " << sql;
    sqlite3_free(err);
    sqlite3_close(db);
  }

  // Every cell of every configuration table as the file holds it: its
  // storage class and its exact value (integers whole, doubles by their
  // bits, texts and BLOBs byte for byte), rows in key order.
  Tables Cells() {
    Tables out;
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(Cnf().c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_PRIVATECACHE, nullptr), SQLITE_OK);
    sqlite3_busy_timeout(db, 10000);
    for (const tblst* t = TblsTESMORACNF; t->name; ++t) {
      sqlite3_stmt* st = nullptr;
      const std::string sql = std::string("SELECT * FROM ") + t->name + " ORDER BY 1,2";
      EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
      Table& rows = out[t->name];
      while (st && sqlite3_step(st) == SQLITE_ROW) {
        std::string row;
        for (int c = 0; c < sqlite3_column_count(st); ++c) row += (c ? " | " : "") + Cell(st, c);
        rows.push_back(row);
      }
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return out;
  }

  static std::string Cell(sqlite3_stmt* st, int c) {
    char buf[64];
    switch (sqlite3_column_type(st, c)) {
      case SQLITE_NULL:
        return "NULL";
      case SQLITE_INTEGER:
        return "i" + std::to_string(sqlite3_column_int64(st, c));
      case SQLITE_FLOAT: {
        const double d = sqlite3_column_double(st, c);
        uint64_t bits;
        std::memcpy(&bits, &d, sizeof bits);
        std::snprintf(buf, sizeof buf, "r%.17g/%016llx", d, static_cast<unsigned long long>(bits));
        return buf;
      }
      default: {
        // (an empty text "t", an empty BLOB "b": neither is NULL)
        std::string hex = sqlite3_column_type(st, c) == SQLITE_TEXT ? "t" : "b";
        const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(st, c));
        for (int i = 0; i < sqlite3_column_bytes(st, c); ++i) {
          std::snprintf(buf, sizeof buf, "%02x", p[i]);
          hex += buf;
        }
        return hex;
      }
    }
  }

  // Cells the readers and writers have lost before.
  void Awkward() {
    // A name holding one double quote and every kind of awkward byte: ' \ ,
    // line end, tab, 0x01, Cyrillic and 0x98, which CP1251 leaves unused.
    Sql("INSERT INTO TB_Devices(DevId,IsBranch,Parent,SerialNumb,Name,Type,ConnId,ConnStr,IsActive,Flags,Notes) "
        "VALUES (900,0,0,'SN\"900','Meter \"A'' \\ x,'||char(10)||char(9)||char(1)||'y'||"
        "CAST(X'D1F7B8F2F7E8EA98' AS TEXT),8,0,'DEVTYPE=ELV TERM=9',0,0,NULL)");
    // A BLOB of 256 bytes 0..255, as another program stores it: not packed.
    Sql("UPDATE TB_Devices SET Notes=(SELECT X'" + AllBytes() + "') WHERE DevId=900");
    // A BLOB that begins like a packed one and is none.
    Sql("INSERT INTO TB_Strings(Part,TextId,Name,BinData) VALUES (17,1,'kp',X'4B500100FFFFFFFF')");
    // Integers beyond 32 bits, whole NUMERIC values no double holds, the
    // smallest doubles.
    Sql("INSERT INTO TB_Objects(ObjId,Type,Parent,DevId,Name,HashId,CountLim,TmCreate,Koeff,Min1,Min2,Max1,Max2) "
        "VALUES (901,1,0,900,'E\"1',9007199254740993,-9223372036854775808,-1,123456789012345678,"
        "4.9406564584124654e-324,1e-310,-2.2250738585072014e-308,1.7976931348623157e308)");
    Sql("INSERT INTO TB_Objects(ObjId,Type,Parent,DevId,Name,HashId,Koeff) VALUES (902,1,0,900,'x',4294967296,0.1)");
    // Empty texts beside no values, an empty BLOB beside none, and no value
    // in a column whose default is another (as a column added to an older
    // configuration has).
    Sql("ALTER TABLE TB_Dim ADD Extra integer DEFAULT 7");
    Sql("INSERT INTO TB_Dim(DimId,IsBranch,Parent,Code,Name,LongName,Extra) VALUES "
        "(950,0,0,NULL,'',NULL,NULL),(951,0,0,1,NULL,'',0),(952,0,0,2,'''','\\',NULL)");
    Sql("INSERT INTO TB_Strings(Part,TextId,Name,Comment,BinData) VALUES (17,2,'',NULL,X''),(17,3,NULL,'',NULL)");
  }
  static std::string AllBytes() {
    std::string hex;
    char b[4];
    for (int i = 0; i < 256; ++i) {
      std::snprintf(b, sizeof b, "%02X", i);
      hex += b;
    }
    return hex;
  }
  // Changes the awkward rows, so that a load that does nothing shows.
  void Spoil() {
    Sql("UPDATE TB_Devices SET Name='spoilt', Notes=X'00' WHERE DevId=900; DELETE FROM TB_Objects WHERE ObjId=901;"
        "UPDATE TB_Objects SET HashId=1, Koeff=0 WHERE ObjId=902; DELETE FROM TB_Strings;"
        "UPDATE TB_Dim SET Code=5, Name='n', LongName='l', Extra=3;");
  }
  void ExpectEqual(const Tables& before, const Tables& after, const char* road) {
    for (const auto& [table, rows] : before) {
      const Table& got = after.at(table);
      EXPECT_EQ(got.size(), rows.size()) << road << ": " << table;
      for (size_t i = 0; i < rows.size() && i < got.size(); ++i)
        EXPECT_EQ(got[i], rows[i]) << road << ": " << table << " row " << i + 1;
    }
  }
};

TEST_F(CellRoundTrip, DumpAndSaveLoadBackEveryCellEqual) {
  ASSERT_EQ(Tesmora("setup " + data()).code, 0);
  StartServer();
  Awkward();
  const Tables before = Cells();

  const std::string dump = tmp_.file("dump.xml");
  XmlRun r = TesmoraXml(tmp_.path(), "ACTION=4 OUTPUT=" + dump);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  const std::string objects = tk::ReadFile(tmp_.file("dump.files/TB_Objects"));
  for (const char* cell : {"9007199254740993", "-9223372036854775808", "123456789012345678", "5e-324", "1e-310"})
    EXPECT_NE(objects.find(cell), std::string::npos) << cell << "\n" << objects;
  // An empty text stands as '', no value as nothing, an empty BLOB as a cell of no bytes.
  const std::string dims = tk::ReadFile(tmp_.file("dump.files/TB_Dim"));
  EXPECT_NE(dims.find("950,0,0,,'',,,,\n951,0,0,1,,'',,,0\n"), std::string::npos) << dims;
  const std::string strings = tk::ReadFile(tmp_.file("dump.files/TB_Strings"));
  EXPECT_NE(strings.find("17,3,,'',\n"), std::string::npos) << strings;
  EXPECT_NE(strings.find("+0\n"), std::string::npos) << strings;
  Spoil();
  r = TesmoraXml(tmp_.path(), "ACTION=13 INPUT=" + dump);
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  ExpectEqual(before, Cells(), "ACTION 4 -> 13");

  const std::string conf = tmp_.file("conf.xml");
  r = TesmoraXml(tmp_.path(), "ACTION=1 OUTPUT=" + conf);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  // The unpacked BLOBs are written as they are stored, and said so.
  const std::string saved = tk::ReadFile(conf);
  EXPECT_NE(saved.find("BINRAW('conf.files\\BIN24_900.dat')"), std::string::npos) << saved;
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  EXPECT_EQ(tk::ReadFile(tmp_.file("conf.files/BIN24_900.dat")), bytes);
  EXPECT_NE(saved.find("<row>950,0,0,,'',,,,</row>"), std::string::npos) << saved;
  Spoil();
  r = TesmoraXml(tmp_.path(), "ACTION=2 INPUT=" + conf);
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  ExpectEqual(before, Cells(), "ACTION 1 -> 2");
}

// Values a column cannot take exactly refuse the document before anything
// changes: a fraction or more than 64 bits for an integer column, a number
// beyond the doubles.
TEST_F(CellRoundTrip, ValuesAColumnCannotHoldRefuseTheLoad) {
  ASSERT_EQ(Tesmora("setup " + data()).code, 0);
  StartServer();
  const Tables before = Cells();
  const std::string cols =
      "<col name=\"ObjId\" n=\"1\" type=\"4\" sz=\"0\"/><col name=\"HashId\" n=\"2\" type=\"4\" sz=\"0\"/>"
      "<col name=\"Koeff\" n=\"3\" type=\"8\" sz=\"0\"/>";
  struct Case {
    const char* row;
    const char* why;
  } cases[] = {
      // (the row's form is checked first: a field of another kind is named so)
      {"5,2.5,1", "field 2 (HashId) is no whole number: 2.5"},
      {"5,9223372036854775808,1", "field 2 (HashId) is no whole number: 9223372036854775808"},
      {"5,1,1e999", "field 3 (Koeff) is no number: 1e999"},
      {"5,1,99999999999999999999", "field 3 (Koeff): 99999999999999999999 is beyond 64 bits"},
      {"5,'abc',1", "field 2 (HashId) is no whole number: 'abc'"},
  };
  for (const Case& c : cases) {
    for (const char* action : {"2", "13"}) {
      const bool dump = std::string(action) == "13";
      const std::string doc = tmp_.file("bad.xml");
      ASSERT_TRUE(tk::WriteFile(
          doc, std::string("<?xml version=\"1.0\"?><tesmoraxml><profile>") +
                   (dump ? "<dbdump dsn=\"TesmoraCNF\" esc=\"1\">" : "<TesmoraCNF esc=\"1\">") +
                   "<table name=\"TB_Objects\">" + cols + (dump ? "<r>" : "<row>") + c.row +
                   (dump ? "</r>" : "</row>") + "</table>" + (dump ? "</dbdump>" : "</TesmoraCNF>") +
                   "</profile></tesmoraxml>"));
      const XmlRun r = TesmoraXml(tmp_.path(), std::string("ACTION=") + action + " INPUT=" + doc);
      EXPECT_NE(r.code, 0) << action << " " << c.row << "\n" << r.out << r.err;
      EXPECT_NE(r.err.find(c.why), std::string::npos) << action << " " << c.row << "\n" << r.err;
      EXPECT_EQ(Cells(), before) << action << " " << c.row;
    }
  }
}

}  // namespace
