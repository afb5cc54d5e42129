// The built-in tables mirrored into a real SQLite configuration database.
#include <sqlite3.h>

#include <string>

#include "db/CheckDBfull.h"
#include "base/KernelInfo.h"
#include "base/Log.h"
#include "tests/SessionFixture.h"
#include "db/tesmoradb.h"

namespace {

class BuiltInMirror : public SessionTest {
 protected:
  // Gives the first column of the first row as text. A failed open, bad SQL, no row and NULL all
  // give "", so a check for NULL has to be made in the SQL itself. Each call opens its own
  // connection and so sees only what has been committed.
  std::string Query(const char* sql) const {
    std::string out;
    sqlite3* db = nullptr;
    if (sqlite3_open(DbFile("TESMORACNF").c_str(), &db) == SQLITE_OK) {
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW &&
          sqlite3_column_text(st, 0))
        out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      // The statement must go before the connection, since sqlite3_close refuses to close while
      // one is open. Finalizing a null statement does nothing.
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return out;
  }
};

TEST_F(BuiltInMirror, StringsReactionsAndUnitsFollowTheBuiltInTables) {
  ASSERT_EQ(_VerifyDB(nullptr), 1);
  const std::string cnf = DbFile("TESMORACNF");
  // This row shares its key with a built-in string and must be overwritten. The one with Part 9
  // has no built-in counterpart and must stay.
  Sql(cnf, "INSERT INTO TB_Strings(Part,TextId,Name,Comment) VALUES(4,1,'old','old')");
  Sql(cnf, "INSERT INTO TB_Strings(Part,TextId,Name,Comment) VALUES(9,1,'own','kept')");
  Sql(cnf, "INSERT INTO TB_Reactions(ReactId,Name,EvType,RFlags,AlrId) VALUES(3,'Custom',0,255,7)");
  Sql(cnf, "INSERT INTO TB_Dim(DimId,Name) VALUES(1,'kW.h'),(2,'furlong'),(3,'min'),"
           "(4,'kW.h                             ')");
  int records = 0;
  // The table ends at the entry whose Part is 0.
  for (const tbstrings* s = TBStrings; s->Part; ++s) ++records;

  tesmora db;
  // The second run must give the same results, which shows that repeating the update adds no rows.
  for (int run = 0; run < 2; ++run) {
    EXPECT_EQ(TBStringsUpdate(&db), 1);
    EXPECT_EQ(db.Throws(), 1);
    // The outdated row was updated in place, so only the Part 9 row comes on top of the built-in
    // ones.
    EXPECT_EQ(Query("SELECT COUNT(*) FROM TB_Strings"), std::to_string(records + 1));
    EXPECT_EQ(Query("SELECT Name||'|'||Comment FROM TB_Strings WHERE Part=4 AND TextId=1"),
              "MIN|Минимальное значение");
    EXPECT_EQ(Query("SELECT Name FROM TB_Strings WHERE Part=2 AND TextId=4"), "L&G ZxB");
    EXPECT_EQ(Query("SELECT Comment FROM TB_Strings WHERE Part=9"), "kept");
    EXPECT_EQ(Query("SELECT COUNT(*) FROM TB_Reactions"), "4");
    // A present reaction gets its name and kind; its routing stays.
    EXPECT_EQ(Query("SELECT Name||'|'||EvType||'|'||RFlags||'|'||AlrId FROM TB_Reactions WHERE ReactId=3"),
              "Станд. Тревога|2|255|7");
    EXPECT_EQ(Query("SELECT Name||'|'||EvType||'|'||RFlags FROM TB_Reactions WHERE ReactId=4"),
              "Станд. Отладочное событие|3|2");
    EXPECT_EQ(Query("SELECT Code||'|'||LongName FROM TB_Dim WHERE DimId=1"), "245|Киловатт-час");
    // A unit that the built-in table does not know keeps its row and gets no code.
    EXPECT_EQ(Query("SELECT COUNT(*) FROM TB_Dim WHERE DimId=2 AND Code IS NULL"), "1");
    EXPECT_EQ(Query("SELECT Code FROM TB_Dim WHERE DimId=3"), "355");
    EXPECT_EQ(Query("SELECT Code FROM TB_Dim WHERE DimId=4"), "");  // the name is read to 27 characters
  }
}

}  // namespace
