// The database session class over real SQLite files, and over a scripted
// engine for the SQL types SQLite never reports.
#include <sqlite3.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/SessionFixture.h"
#include "base/Settings.h"
#include "TsError.h"
#include "base/mem.h"
#include "db/tesmoradb.h"

namespace {

using Session = SessionTest;

// Turns both outcomes of a call into one comparable text: the value itself, or "!" and the message
// when a TsError is thrown. An expected failure is thus written as a string beginning with "!". An
// exception that is not a TsError passes through and fails the test.
std::string Try(const std::function<std::string()>& f) {
  try {
    return f();
  } catch (const TsError& e) {
    return std::string("!") + e.what();
  }
}

std::string Num(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.15g", v);
  return buf;
}

// ---- a scripted engine: one row whose columns have the given types ----

struct FakeCol {
  int type;
  std::vector<uint8_t> raw;
};
// The script of the fake engine. FakeExecute describes these columns and FakePump sends their
// bytes, so the list must not change between a test's Execute and its last Fetch.
std::vector<FakeCol> gCols;

// Stands in for the engine's execute: it ignores the statement and only describes the columns,
// naming them C1, C2 and so on, the names that the session's messages then show. The bytes of the
// row come later, from FakePump.
int FakeExecute(_qodbc* q) {
  q->colCount = static_cast<int32_t>(gCols.size());
  for (size_t i = 0; i < gCols.size(); ++i) {
    q->cols[i].type = gCols[i].type;
    q->cols[i].size = static_cast<int32_t>(gCols[i].raw.size());
    std::snprintf(q->cols[i].name, sizeof q->cols[i].name, "C%zu", i + 1);
  }
  q->rowCount = 1;
  return 1;
}

// Delivers the single row in two steps. The first call appends it and leaves the state at
// kPumpMore; the next finds `pumped` set and reports kPumpDone, which the session shows as the end
// of the rows. Both return 0, so only pumpState tells them apart.
int FakePump(_qodbc* q) {
  if (q->pumped) {
    q->pumpState = kPumpDone;
    return 0;
  }
  std::vector<uint8_t> row;
  for (const FakeCol& c : gCols) {
    uint8_t head[3];
    // Each value goes into the row as its length followed by its bytes. PumpPutLen returns how
    // many bytes of `head` the length took, and only those are copied. An empty value is a length
    // with nothing after it.
    const int n = PumpPutLen(head, static_cast<uint32_t>(c.raw.size()));
    row.insert(row.end(), head, head + n);
    row.insert(row.end(), c.raw.begin(), c.raw.end());
  }
  // The row is added behind the szData bytes already there. realloc may move the block, so the new
  // pointer is stored before the copy, and szData grows only afterwards because the copy uses its
  // old value as the offset.
  q->data = static_cast<uint8_t*>(std::realloc(q->data, q->szData + row.size()));
  q->capacity = static_cast<uint32_t>(q->szData + row.size());
  std::memcpy(q->data + q->szData, row.data(), row.size());
  q->szData += static_cast<uint32_t>(row.size());
  q->pumped = 1;
  q->pumpState = kPumpMore;
  return 0;
}

// The bytes of a value as they lie in memory, in the machine's own byte order; T must be a type
// that may be copied with memcpy.
template <typename T>
std::vector<uint8_t> Bytes(T v) {
  std::vector<uint8_t> b(sizeof v);
  std::memcpy(b.data(), &v, sizeof v);
  return b;
}
std::vector<uint8_t> Text(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }
// Fills up to eight 16-bit words, 16 bytes, with zeros for those not given. On a little-endian
// machine 2021 (0x07E5) and month 3 give E5 07 03 00, so reading the record as a string stops
// after three bytes; that is why the date case expects "\xE5\x07\x03".
std::vector<uint8_t> DateRecord(std::vector<uint16_t> words) {
  words.resize(8);
  std::vector<uint8_t> b(16);
  std::memcpy(b.data(), words.data(), 16);
  return b;
}

// Puts every case into one row as a column of its own and reads each column through all five
// getters, so a change in one conversion shows up under its type and column number.
TEST_F(Session, ConversionsFollowTheColumnType) {
  struct Case {
    int type;
    std::vector<uint8_t> raw;
    // Expected results of GetInt, GetDouble, GetString, GetString16 and GetChar, in this order;
    // the last is the character's code as an unsigned number. A %d in the numeric or character
    // ones is replaced by the column's type before comparing.
    const char *i, *d, *s, *s16, *c;
  };
  const char* kInt = "!Can't convert SQL_(%d) to Integer";
  const char* kDbl = "!Can't convert SQL_(%d) to Double";
  const char* kChr = "!Can't convert SQL_(%d) to Char";
  // Narrowing keeps the low bits: 1234 is 0x4D2, so its character is 0xD2 = 210, and the text
  // 4000000000 read as an integer wraps to 4000000000 - 4294967296 = -294967296. Fractions are cut
  // toward zero, so -7.9 gives -7 and the character 256 - 7 = 249. A character column read as an
  // integer gives its character's code: 223 is Я in Windows-1251. The date gives seconds since
  // 1970 with no time zone shift.
  const std::vector<Case> cases = {
      {5, Bytes<int16_t>(-2), "-2", "-2", "-2", "FFFE", "254"},
      {4, Bytes<int32_t>(1234), "1234", "1234", "1234", "4D2", "210"},
      {3, Bytes<int32_t>(-1), "-1", "-1", "-1", "FFFFFFFF", "255"},
      {7, Bytes<float>(2.75f), "2", "2.75", "2.75", "2.75", "2"},
      {6, Bytes<float>(-0.5f), "0", "-0.5", "-0.5", "-0.5", "0"},
      {8, Bytes<double>(12.5), "12", "12.5", "12.5", "12.5", "12"},
      {8, Bytes<double>(3.0), "3", "3", "3", "3", "3"},
      {8, Bytes<double>(-7.9), "-7", "-7.9", "-7.9", "-7.9", "249"},
      {11, DateRecord({2021, 3, 4, 5, 6, 7}), "1614834367", kDbl, "\xE5\x07\x03", "\xE5\x07\x03", kChr},
      {12, Text("4000000000"), "-294967296", "4000000000", "4000000000", "4000000000", "52"},
      {-9, Text("2.5"), "2", "2.5", "2.5", "2.5", "50"},
      {1, Text("Я"), "223", "223", "Я", "Я", "223"},
      {-8, Text("x"), "120", kDbl, "x", "x", kChr},
      {-5, Bytes<int64_t>(0x100000005), "5", "4294967301", "4294967301", "4294967301", kChr},
      {-7, Bytes<int32_t>(1), kInt, kDbl, "1", "1", kChr},
      {10, Bytes<int32_t>(255), kInt, kDbl, "255", "FF", kChr},
      {-4, std::vector<uint8_t>(1000, 'a'), kInt, kDbl, "BIN1000", "BIN1000", kChr},
      {-3, Text("abc"), kInt, kDbl, "BIN3", "abc", kChr},
      {4, {}, "0", "0", "", "", "0"},
      // An integer beyond 32 bits comes in its 8 bytes.
      {4, Bytes<int64_t>(0x100000005), "5", "4294967301", "4294967301", "100000005", "5"},
      {4, Bytes<int64_t>(-4294967296), "0", "-4294967296", "-4294967296", "FFFFFFFF00000000", "0"},
  };
  gCols.clear();
  for (const Case& c : cases) gCols.push_back({c.type, c.raw});
  gCols.push_back({99, Bytes<int32_t>(1)});  // a type the session does not read
  gCols.push_back({4, std::vector<uint8_t>(12, 1)});  // more bytes than the type reads

  tesmora db;
  db.Open("Tesmora");
  // Only executing and pumping are replaced, and only after Open has made the connection. The
  // engine table is shared by the process, so it is put back at the end for the tests that follow.
  const TsEngine saved = Engine;
  Engine.ExecuteODBC = FakeExecute;
  Engine.PumpODBC = FakePump;
  ASSERT_EQ(db.Execute("SELECT everything"), 1);
  ASSERT_EQ(db.ColNumbers(), static_cast<int>(gCols.size()));
  ASSERT_EQ(db.Fetch(), 0);
  // Formats an expected text with the column's type. Texts without a %d come back unchanged
  // because printf ignores surplus arguments; a literal percent sign must therefore not appear in
  // the cases.
  auto expect = [](const char* e, int type) {
    char buf[128];
    std::snprintf(buf, sizeof buf, e, type);
    return std::string(buf);
  };
  // Columns are numbered from 1 in the session, the cases from 0.
  for (size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    const int col = static_cast<int>(k) + 1;
    SCOPED_TRACE("type " + std::to_string(c.type) + " column " + std::to_string(col));
    EXPECT_EQ(Try([&] { return std::to_string(db.GetInt(col)); }), expect(c.i, c.type));
    EXPECT_EQ(Try([&] { return Num(db.GetDouble(col)); }), expect(c.d, c.type));
    EXPECT_EQ(Try([&] { return std::string(db.GetString(col)); }), c.s);
    EXPECT_EQ(Try([&] { return std::string(db.GetString16(col)); }), c.s16);
    EXPECT_EQ(Try([&] { return std::to_string(static_cast<unsigned char>(db.GetChar(col))); }), expect(c.c, c.type));
  }
  // The two extra columns follow the 21 cases, so the unknown type is column 22 (C22) and the
  // oversized integer is column 23 (C23).
  const int unsupported = static_cast<int>(cases.size()) + 1;
  for (auto get : std::vector<std::function<void()>>{[&] { db.GetInt(unsupported); },
                                                      [&] { db.GetString(unsupported); }})
    EXPECT_EQ(Try([&] { get(); return std::string(); }),
              "!Data type SQL_(99) (column 'C" + std::to_string(unsupported) + "') not supported");
  // The integer column carries 12 bytes while the getter has room for 8. It must refuse with both
  // sizes named instead of cutting the value.
  EXPECT_EQ(Try([&] { return std::to_string(db.GetInt(unsupported + 1)); }),
            "!ODBC_GetData('C" + std::to_string(unsupported + 1) + "'): buffer too small (8). Must be >= 12");
  // The fake has no second row, so this Fetch gets 100, the end of the rows.
  EXPECT_EQ(db.Fetch(), 100);
  Engine = saved;
}

// A table of the kinds SQLite keeps, read back through the session.
void MakeTable(tesmora& db) {
  // Results are not checked here because a session throws on failure until SetThrow(0). The rows
  // cover a NULL and a 1000-byte blob, and a fraction beside a whole number in the NUMERIC column.
  db.Execute("CREATE TABLE TB_Dim(ObjId INTEGER PRIMARY KEY, Name varchar(32), Koeff NUMERIC, Data BLOB)");
  db.Execute("INSERT INTO TB_Dim VALUES(1, 'first', 12.5, NULL)");
  db.Execute("INSERT INTO TB_Dim VALUES(2, 'second', 3.0, zeroblob(1000))");
}

TEST_F(Session, RowsAreReadByNumberAndByName) {
  tesmora db;
  ASSERT_EQ(db.Open("Tesmora"), 1);
  MakeTable(db);
  ASSERT_EQ(db.Execute("SELECT ObjId, Name, Koeff, Data FROM TB_Dim ORDER BY ObjId"), 1);
  EXPECT_EQ(db.ColNumbers(), 4);
  // Column names are matched without regard to case.
  EXPECT_EQ(db.Name2Num("objid"), 1);
  EXPECT_EQ(db.Name2Num("KOEFF"), 3);
  ASSERT_EQ(db.Fetch(), 0);
  EXPECT_EQ(db.GetInt("ObjId"), 1);
  EXPECT_STREQ(db.GetString("name"), "first");
  EXPECT_STREQ(db.GetString(3), "12.5");
  EXPECT_STREQ(db.GetString(4), "");  // NULL
  ASSERT_EQ(db.Fetch(), 0);
  // SQLite stores 3.0 in a NUMERIC column as the integer 3, so the text has no fraction while
  // GetDouble still gives 3.0.
  EXPECT_STREQ(db.GetString(3), "3");
  EXPECT_EQ(db.GetDouble(3), 3.0);
  // A blob read as a string yields its size, not its bytes.
  EXPECT_STREQ(db.GetString(4), "BIN1000");
  // The end of the rows is no failure, also when failures throw.
  EXPECT_EQ(db.Fetch(), 100);
  // Fetching again after the end repeats 100; it neither throws nor starts over.
  EXPECT_EQ(db.Fetch(), 100);
}

// Walks a session through its states in order: not open, open without a statement, executed
// without a row, and finally with throwing switched off, where the same kinds of failure come back
// as results with the text in Error().
TEST_F(Session, FailuresThrowOrReturnTheirResult) {
  tesmora db;
  EXPECT_EQ(Try([&] { return std::to_string(db.Fetch()); }), "!Fetch(): DSN not open");
  char expected[128];
  // The message quotes the statement after formatting, "SELECT 1" and not "SELECT %d". %50s pads
  // it on the left with 42 blanks to a width of 50, so the expected text is built by the same
  // format.
  std::snprintf(expected, sizeof expected, "Execute('%50s'..): DSN not open", "SELECT 1");
  EXPECT_EQ(Try([&] { return std::to_string(db.Execute("SELECT %d", 1)); }), std::string("!") + expected);
  // Flush reports under Fetch's name; the expected text keeps that.
  EXPECT_EQ(Try([&] { return std::to_string(db.Flush()); }), "!Fetch(): DSN not open");
  EXPECT_EQ(Try([&] { return std::to_string(db.Nearest(1, 0, nullptr, nullptr, nullptr, nullptr, 0)); }),
            "!Nearest(..): DSN not open");
  EXPECT_EQ(Try([&] { return std::to_string(db.Open("a/b")); }),
            "!Can't connect to local DB: ConnectDatabase(): bad database name 'A/B'");  // with the reason

  ASSERT_EQ(db.Open("Tesmora"), 1);
  EXPECT_EQ(Try([&] { return std::to_string(db.Fetch()); }), "!Fetch(): SQL not executed");
  MakeTable(db);
  const std::string missing = Try([&] { return std::to_string(db.Execute("SELECT * FROM TB_None")); });
  EXPECT_NE(missing.find("no such table"), std::string::npos) << missing;
  // A NEAREST= answer comes back as an error text: sessions use Nearest2.
  EXPECT_EQ(Try([&] { return std::to_string(db.Execute("NEAREST=1 FOR=0")); }).rfind("!T1=0 V1=", 0), 0u);

  ASSERT_EQ(db.Execute("SELECT ObjId FROM TB_Dim"), 1);
  // All three getters give the same text, naming GetInt, when no row has been fetched.
  for (auto get : std::vector<std::function<void()>>{[&] { db.GetInt(1); }, [&] { db.GetDouble(1); },
                                                      [&] { db.GetString(1); }})
    EXPECT_EQ(Try([&] { get(); return std::string(); }), "!GetInt(): Rezult not fetched");

  db.SetThrow(0);
  ASSERT_EQ(db.Fetch(), 0);
  // An unknown name gives 100 as its column number. With throwing off, GetInt by name goes on with
  // that number, which is why its error below speaks of column 100.
  EXPECT_EQ(db.Name2Num("Nothing"), 100);
  EXPECT_STREQ(db.Error(), "Name2Num(Nothing) unknown");
  EXPECT_EQ(db.GetInt("Nothing"), 0);
  EXPECT_STREQ(db.Error(), "GetData(100): invalid column number");
  EXPECT_STREQ(db.GetString(0), "");
  EXPECT_STREQ(db.Error(), "GetData(0): invalid column number");
  EXPECT_EQ(db.Execute("SELECT * FROM TB_None"), 0);
  // The failed Execute also ended the earlier selection, though it still had a row to give. -1
  // marks the failure, as distinct from 100 for the end of the rows.
  EXPECT_EQ(db.Fetch(), -1);
  EXPECT_STREQ(db.Error(), "Fetch(): SQL not executed");
}

// Checks both sides of the limit: 2047 characters run, 2048 are refused. After each try the two
// rows must still be there, since a statement cut at the limit would lose its WHERE clause.
TEST_F(Session, StatementLongerThanTheBufferIsNeverRun) {
  tesmora db;
  ASSERT_EQ(db.Open("Tesmora"), 1);
  MakeTable(db);
  struct Case {
    size_t length;
    int result;
  } cases[] = {{2047, 1}, {2048, 0}, {5000, 0}};
  for (const Case& c : cases) {
    // Blanks between the table and its WHERE clause: the cut form would
    // delete every row.
    const std::string head = "DELETE FROM TB_Dim", tail = " WHERE Name='nobody'";
    // The head has 18 characters and the tail 20, so the 2047 case gets 2009 blanks between them.
    const std::string sql = head + std::string(c.length - head.size() - tail.size(), ' ') + tail;
    ASSERT_EQ(sql.size(), c.length);
    db.SetThrow(0);
    // Passed as an argument of "%s", so the length checked is that of the text after formatting.
    EXPECT_EQ(db.Execute("%s", sql.c_str()), c.result) << c.length;
    if (!c.result) {
      EXPECT_NE(std::strstr(db.Error(), "SQL text longer than 2047 characters"), nullptr);
    }
    // Throwing is switched on again so that a failure of the count itself cannot pass unnoticed.
    db.SetThrow(1);
    db.Execute("SELECT count(*) FROM TB_Dim");
    db.Fetch();
    EXPECT_EQ(db.GetInt(1), 2) << c.length;
  }
}

TEST_F(Session, OpenKeepsTheBlockForTheSameNameAndLoadsTheTableList) {
  {
    // This session ends with its scope, so the tables exist before the session under test opens
    // the database and loads its list.
    tesmora maker;
    maker.Open("TesmoraCNF");
    maker.Execute("CREATE TABLE TB_Dim(DimId integer)");
    maker.Execute("CREATE TABLE TB_User(UserId integer)");
  }
  tesmora db;
  ASSERT_EQ(db.Open("tesmoracnf"), 1);
  _qodbc* first = db.Block();
  ASSERT_EQ(db.Open("TESMORACNF"), 1);
  // The same name in other letters keeps the very same block, so pointers to it stay valid through
  // such an Open.
  EXPECT_EQ(db.Block(), first);
  EXPECT_STREQ(db.Dsn(), "TESMORACNF");
  // Table names are listed in capitals whatever their case in the CREATE statement.
  ASSERT_EQ(db.TableCount(), 2);
  EXPECT_STREQ(db.TableName(0), "TB_DIM");
  EXPECT_STREQ(db.TableName(1), "TB_USER");
  // An index past the end gives a null pointer, so a caller may walk the list until then.
  EXPECT_EQ(db.TableName(2), nullptr);

  ASSERT_EQ(db.Open("Tesmora"), 1);
  EXPECT_STREQ(db.Dsn(), "TESMORA");
  // Opening another database replaces the list; nothing of the previous one remains.
  EXPECT_EQ(db.TableCount(), 0);

  // A server name selects another definition: none here.
  db.SetServer("far");
  EXPECT_EQ(Try([&] { return std::to_string(db.Open("Tesmora")); }), "!Unknown TesmoraHost name");
  // A failed Open leaves the session without a block, even though one was open before it.
  EXPECT_EQ(db.Block(), nullptr);
}

// A borrowed block stays its owner's: through an Open of its own name in
// any case, an Open of another database and a Close.
TEST_F(Session, BorrowedBlockStaysOpen) {
  // The fixture's block, lent to the sessions below. Each insert through `q` after a session's
  // scope proves that the session's end did not close it.
  _qodbc* q = Open("Tesmora");
  {
    tesmora db(q);
    EXPECT_STREQ(db.Dsn(), "TESMORA");
    db.Execute("CREATE TABLE T(A integer)");
  }
  EXPECT_EQ(ODBC_Execute(q, "INSERT INTO T VALUES(1)"), 1) << q->error;
  std::snprintf(q->dsn, sizeof q->dsn, "Tesmora");  // as the ODBC engine keeps it
  {
    tesmora db(q);
    ASSERT_EQ(db.Open("Tesmora"), 1);
    EXPECT_EQ(db.Block(), q);
    ASSERT_EQ(db.Open("tesmora"), 1);
    EXPECT_EQ(db.Block(), q);
    // For another database the session takes a block of its own and lets go of the borrowed one
    // without closing it.
    ASSERT_EQ(db.Open("TesmoraCNF"), 1);
    EXPECT_NE(db.Block(), q);
  }
  EXPECT_EQ(ODBC_Execute(q, "INSERT INTO T VALUES(2)"), 1) << q->error;
  {
    tesmora db(q);
    // Close only detaches a borrowed block: the session has none afterwards, yet the owner's still
    // executes.
    db.Close();
    EXPECT_EQ(db.Block(), nullptr);
  }
  EXPECT_EQ(ODBC_Execute(q, "INSERT INTO T VALUES(3)"), 1) << q->error;
}

// Reads a blob into a file and writes one from a file, then checks that a missing input file and a
// failing statement each return 0 with their own reason.
TEST_F(Session, LongDataGoesThroughFiles) {
  tesmora db;
  db.Open("Tesmora");
  db.Execute("CREATE TABLE T(Id integer, Data BLOB)");
  db.Execute("INSERT INTO T VALUES(1, x'414243')");  // stored unpacked
  const std::string in = dir_ + "/in.bin", out = dir_ + "/out.bin";
  EXPECT_EQ(db.GetFile("SELECT Data FROM T WHERE Id=1", const_cast<char*>(out.c_str())), 1);
  std::ifstream f(out, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  EXPECT_EQ(s.str(), "ABC");
  // Creates an empty file; storing a file of no bytes must succeed as well.
  std::ofstream(in, std::ios::binary).flush();
  EXPECT_EQ(db.PutFile("UPDATE T SET Data=? WHERE Id=1", in.c_str()), 1);
  db.SetThrow(0);
  EXPECT_EQ(db.PutFile("UPDATE T SET Data=? WHERE Id=1", (dir_ + "/none").c_str()), 0);
  EXPECT_NE(std::strstr(db.Error(), "error while read"), nullptr) << db.Error();
  EXPECT_EQ(db.GetFile("SELECT Data FROM TB_None", const_cast<char*>(out.c_str())), 0);
  EXPECT_NE(std::strstr(db.Error(), "no such table"), nullptr) << db.Error();
}

// The text is changed in place and keeps its length: a single quote becomes a double one and a
// percent sign becomes #. It therefore has to be a writable array, not a literal.
TEST(SessionText, ChkStrMakesTextsSafeForLiteralsAndFormats) {
  char text[] = "it's 100%";
  EXPECT_EQ(ChkStr(text), 1);
  EXPECT_STREQ(text, "it\"s 100#");
}

TEST(SessionText, SqlQuoteKeepsEveryTextAsData) {
  // SqlQuote chooses its rules by this global setting, so the test keeps the old value and
  // restores it before the round trip below.
  char saved[sizeof SQLtypeVal];
  std::memcpy(saved, SQLtypeVal, sizeof saved);
  struct Case {
    const char* engine;
    const char* text;
    // The limit counts characters of the source, before quotes are doubled: "it's long" cut to 3
    // is it', which becomes 'it'''. Backslashes are doubled only for MYSQL, where they start an
    // escape; in the other two engines they are plain characters. A null text gives an empty
    // literal.
    size_t max;
    const char* quoted;
  } cases[] = {
      {"SQLITE", "plain", SIZE_MAX, "'plain'"},
      {"SQLITE", nullptr, SIZE_MAX, "''"},
      {"SQLITE", "x'); DROP TABLE TB_User; --", SIZE_MAX, "'x''); DROP TABLE TB_User; --'"},
      {"SQLITE", "a\\'b", SIZE_MAX, "'a\\''b'"},
      {"PGSQL", "a\\'b", SIZE_MAX, "'a\\''b'"},
      {"MYSQL", "a\\'b", SIZE_MAX, "'a\\\\''b'"},
      {"SQLITE", "it's long", 3, "'it'''"},
  };
  for (const Case& c : cases) {
    std::snprintf(SQLtypeVal, sizeof SQLtypeVal, "%s", c.engine);
    EXPECT_EQ(SqlQuote(c.text, c.max), c.quoted) << c.engine << " " << (c.text ? c.text : "NULL");
  }
  std::memcpy(SQLtypeVal, saved, sizeof saved);

  // What the engine reads back is the text itself.
  sqlite3* db = nullptr;
  // A private database in memory parses each quoted text, which tests the quoting against SQLite's
  // own reading and not only against expected strings.
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  for (const char* text : {"x'); DROP TABLE t; --", "''", "\\'\\", "Тревога 'A'"}) {
    const std::string sql = std::string("SELECT ") + SqlQuote(text);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    // Compared before the statement is finalized, since SQLite frees the column's text then.
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), text);
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
}

// Pairs are cut only from the end: 05:00:00 leaves T05 and midnight leaves the date alone, but
// 00:00:01 keeps its leading zeros as T000001. Time 0 gives an empty text. Times are read as UTC.
TEST(SessionText, TraceTimeCutsZeroPairsOfTheTime) {
  struct Case {
    uint32_t t;
    const char* text;
  } cases[] = {
      {0, ""},
      {946684800, "20000101"},
      {1614816000, "20210304"},
      {1614834000, "20210304T05"},
      {1614834360, "20210304T0506"},
      {1614834367, "20210304T050607"},
      {1614816001, "20210304T000001"},
      {1614816060, "20210304T0001"},
  };
  for (const Case& c : cases) {
    char buf[32];
    EXPECT_STREQ(TraceTime(c.t, buf), c.text) << c.t;
  }
}

// ---- stored values and their trace ----

std::vector<OdbcPoint> gPoints;
// Answers any selection with all of gPoints, whatever object or period is asked; the return value
// is the number of points, which StorePoint then hands out by index.
int StoreTrend(_qodbc*, uint32_t, const selctr*, uint32_t, uint32_t, uint32_t) {
  return static_cast<int>(gPoints.size());
}
// False for an index outside the points, with `out` left untouched.
bool StorePoint(_qodbc*, int i, OdbcPoint* out) {
  if (i < 0 || i >= static_cast<int>(gPoints.size())) return false;
  *out = gPoints[i];
  return true;
}
// Describes object 5 in full, object 7 without a serial number and others not at all, so the trace
// meets a complete, a partial and an empty description. The length returned is that of the text
// that fit into the buffer.
int Describe(int id, int, char* buf, int len) {
  const char* text = id == 5 ? "SERIAL=123 MEMIND=1004 PERIOD=3600 NAME=Energy" : id == 7 ? "MEMIND=1" : "";
  std::snprintf(buf, len, "%s", text);
  return static_cast<int>(std::strlen(buf));
}

TEST_F(Session, TraceShowsTheStoredValuesRead) {
  Hooks.StoreGetTrend = StoreTrend;
  Hooks.StorePoint = StorePoint;
  SessionSeams seams;
  seams.getSPS = Describe;
  SetSessionSeams(seams);
  gPoints = {{5, 3, 1614816000, 0, 1.5},
             {5, 3, 1614834000, 0, 2.0},
             {5, 3, 1614834360, 0, 2.5},
             {5, 3, 1614834367, 0, -1}};
  const std::string path = dir_ + "/trace.xml";
  {
    // The session is confined to this block so that it has ended before the trace file is read.
    tesmora db;
    db.Open("Tesmora");
    ASSERT_EQ(db.Trace2XML(path.c_str()), 1);
    // The store returns the same four points for each object. Objects 6 and 7 lack what the trace
    // needs, so their rows are fetched but not traced.
    for (uint32_t oid : {5u, 6u, 7u}) {
      ASSERT_EQ(db.Trend(v_oid{oid}, 0, 2000000000, 0), 1);
      std::vector<uint32_t> times;
      while (db.Fetch() == 0) times.push_back(static_cast<uint32_t>(db.GetInt(1)));
      EXPECT_EQ(times.size(), 4u) << oid;  // the selection stands whatever the trace does
    }
    // Of the 12 rows fetched, only the four of object 5 reach the trace.
    EXPECT_EQ(db.TraceRows(), 4);
  }
  SetSessionSeams(SessionSeams{});
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  const std::string xml = s.str();
  for (const char* part :
       {"<data>", "<select>", "<device serialnumb=\"123\">", "<par memind=\"1004\" period=\"3600\" name=\"Energy\">",
        "<p t=\"20210304\" v=\"1.5\"/>", "<p t=\"20210304T05\" v=\"2\"/>", "<p t=\"20210304T0506\" v=\"2.5\"/>",
        "<p t=\"20210304T050607\" v=\"-1\"/>"})
    EXPECT_NE(xml.find(part), std::string::npos) << part << "\n" << xml;
  // Four points of one object share a single device and a single par element; they are not opened
  // anew for each point.
  EXPECT_EQ(SessionTest::Count(xml, "<device"), 1u) << xml;
  EXPECT_EQ(SessionTest::Count(xml, "<par"), 1u) << xml;
}

TEST_F(Session, MembersOfModulesNotPresentSayNotAvailable) {
  // With empty seams the members that depend on them have nothing to call. Each must return 0 and
  // name itself in the error text; throwing is off so that both can be checked.
  SetSessionSeams(SessionSeams{});
  tesmora db;
  db.Open("Tesmora");
  db.SetThrow(0);
  uint32_t t = 0, n = 0;
  double v = 0;
  struct Case {
    std::function<int()> call;
    const char* text;
  } cases[] = {
      {[&] { return db.Add2Trend(1, 2, 3.0, 3u); }, "Add2Trend(): not available"},
      {[&] { return db.Add2Trend(1, 2, 3.0, "H"); }, "Add2Trend(): not available"},
      {[&] { return db.GetCurrent(1, nullptr, &t, &v); }, "GetCurrent(): not available"},
      {[&] { return db.OrderData(&n, 0, nullptr); }, "OrderData(): not available"},
      {[&] { return db.ProcDB(1, 0, 1, 1); }, "ProcDB(): not available"},
      {[&] { return db.Aggregate(1, 0, 1, 1, &t, &v); }, "Aggregate(): not available"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.call(), 0) << c.text;
    EXPECT_STREQ(db.Error(), c.text);
  }
  // Room for the five flag characters and the terminating zero.
  char flags[6];
  db.GetFlags(0x41F, flags);
  EXPECT_STREQ(flags, "HGPF-");
}

}  // namespace
