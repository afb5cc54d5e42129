// The ODBC_ functions over the SQLite back-end, against real database files.
#include <cstring>
#include <string>
#include <vector>

#include "tests/DbFixture.h"

namespace {

using OdbcInterface = DbTest;

// Lengths up to 127 take one prefix byte. Longer ones take three: the first is 0x80 with bits 16
// to 22 of the length, then come the low byte and the middle byte. So 0x1234 gives 80 34 12, and
// 0x7FFFFF, the largest length 23 bits can hold, gives FF FF FF.
TEST(PumpFormat, LengthPrefixes) {
  struct Case {
    uint32_t len;
    std::vector<uint8_t> head;
  } cases[] = {{0, {0x00}},
               {127, {0x7F}},
               {128, {0x80, 0x80, 0x00}},
               {0x1234, {0x80, 0x34, 0x12}},
               {0x7FFFFF, {0xFF, 0xFF, 0xFF}}};
  for (const Case& c : cases) {
    uint8_t buf[3];
    ASSERT_EQ(PumpPutLen(buf, c.len), static_cast<int>(c.head.size()));
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + c.head.size()), c.head) << c.len;
    uint32_t len = 0, head = 0;
    // The size passed in is only a claim: buf holds the prefix and no value bytes. For 0x7FFFFF
    // the claim is 8388610 bytes, so PumpGetLen has to compare numbers and must not read past the
    // prefix.
    EXPECT_TRUE(PumpGetLen(buf, static_cast<uint32_t>(c.head.size()) + c.len, &len, &head));
    EXPECT_EQ(len, c.len);
    EXPECT_EQ(head, c.head.size());
    // One byte short of the value, or of the prefix itself, is refused.
    if (c.len) { EXPECT_FALSE(PumpGetLen(buf, static_cast<uint32_t>(c.head.size()) + c.len - 1, &len, &head)); }
    // For length 0 this offers zero bytes, so empty input is refused too; for the long prefixes it
    // offers two bytes of three.
    EXPECT_FALSE(PumpGetLen(buf, static_cast<uint32_t>(c.head.size()) - 1, &len, &head));
  }
}

// The length goes in as the buffer's size and comes back as the value's size, so the string is
// built from it and keeps zero bytes inside a value. Values longer than 256 bytes do not fit this
// helper.
std::string Text(_qodbc* q, int col) {
  char buf[256];
  uint32_t len = sizeof buf;
  EXPECT_EQ(ODBC_GetData(q, col, &len, buf), 0) << q->error;
  return std::string(buf, len);
}

// Reads the column's raw bytes straight into a T, so T must be at least as wide as the stored
// value; a narrower T makes ODBC_GetData return an error and the expectation fail.
template <typename T>
T Value(_qodbc* q, int col) {
  T v{};
  uint32_t len = sizeof v;
  EXPECT_EQ(ODBC_GetData(q, col, &len, &v), 0) << q->error;
  return v;
}

// A table with one row of each kind of column.
void MakeObjects(DbTest& t, _qodbc* q) {
  t.Exec(q, "CREATE TABLE TB_Objects(ObjId integer PRIMARY KEY, Name varchar(64), Koeff NUMERIC, Data BLOB)");
  t.Exec(q, "INSERT INTO TB_Objects VALUES(1, 'first', 1.5, x'0102')");
  // Name and Koeff both differ from the row that a later test writes under the same key, so a
  // replaced row can be told from one that was left alone.
  t.Exec(q, "INSERT INTO TB_Objects VALUES(2, 'Second', 2.25, NULL)");
}

TEST_F(OdbcInterface, StatementsAndFetchToTheEnd) {
  _qodbc* q = Open();
  MakeObjects(*this, q);
  // INSERT goes as REPLACE: the same key again replaces the row.
  Exec(q, "insert into TB_Objects values(2, 'second', 2.5, NULL)");
  // The statement was written in lower case, yet the block keeps the rewritten text in capitals;
  // the 13 characters compared include the blank after INTO.
  EXPECT_EQ(q->sql.substr(0, 13), "REPLACE INTO ");
  EXPECT_EQ(q->rowCount, 1);
  // A statement with its own conflict rule keeps it.
  Exec(q, "INSERT OR IGNORE INTO TB_Objects VALUES(1, 'ignored', 0, NULL)");
  // Key 1 exists, so IGNORE drops the row. Had this statement been turned into REPLACE as well,
  // the count would be 1 and the name read below would be "ignored" instead of "first".
  EXPECT_EQ(q->rowCount, 0);

  Exec(q, "select ObjId, Name, Koeff from TB_Objects where Name<>'x' order by ObjId");
  EXPECT_EQ(q->isSelect, 1);
  ASSERT_EQ(ODBC_Fetch(q), 0);
  EXPECT_EQ(Value<int32_t>(q, 1), 1);
  EXPECT_EQ(Text(q, 2), "first");
  EXPECT_EQ(Value<double>(q, 3), 1.5);
  ASSERT_EQ(ODBC_Fetch(q), 0);
  EXPECT_EQ(Value<int32_t>(q, 1), 2);
  EXPECT_EQ(Text(q, 2), "second");
  EXPECT_EQ(Value<double>(q, 3), 2.5);
  // A fetch returns 0 for a row, 100 at the end and a negative number on failure. Reaching the end
  // clears fetched and sets pumpState to kPumpDone, and another fetch repeats 100 instead of
  // failing.
  EXPECT_EQ(ODBC_Fetch(q), 100);
  EXPECT_EQ(q->fetched, 0);
  EXPECT_EQ(q->pumpState, kPumpDone);
  EXPECT_EQ(ODBC_Fetch(q), 100);
  EXPECT_EQ(q->result, 100);
  // Statement errors come back with SQLite's text.
  EXPECT_EQ(ODBC_Execute(q, "SELECT * FROM Nope"), 0);
  // The statement said Nope and the message says NOPE: names are put in capitals before SQLite
  // sees them, while literals such as 'first' keep their case.
  EXPECT_NE(std::strstr(q->error, "no such table: NOPE"), nullptr) << q->error;
  // The failed statement leaves no rows behind, so a fetch reports the end and does not continue
  // the earlier SELECT.
  EXPECT_EQ(ODBC_Fetch(q), 100);
}

TEST_F(OdbcInterface, FetchWalksManyPortions) {
  _qodbc* q = Open();
  Exec(q, "CREATE TABLE T(n INTEGER, s varchar(40))");
  // One transaction around the inserts spares SQLite a commit to the file for each of the 1000
  // rows.
  Exec(q, "BEGIN");
  for (int i = 1; i <= 1000; ++i) {
    char sql[96];
    std::snprintf(sql, sizeof sql, "INSERT INTO T VALUES(%d, 'text of row %d')", i * 1000, i);
    Exec(q, sql);
  }
  Exec(q, "COMMIT");
  Exec(q, "SELECT n, s FROM T ORDER BY n");
  int rows = 0;
  while (ODBC_Fetch(q) == 0) {
    ++rows;
    // The running count predicts each row, so a row lost, repeated or cut where one portion ends
    // and the next begins stops the test at that row.
    ASSERT_EQ(Value<int32_t>(q, 1), rows * 1000);
    ASSERT_EQ(Text(q, 2), "text of row " + std::to_string(rows));
  }
  EXPECT_EQ(rows, 1000);
  // The counter covers the whole result and is not restarted with each portion.
  EXPECT_EQ(q->pumped, 1000);
}

// The column number selects what is returned: 1 and up give values, 0 the number of columns, -1
// and down the column names, -101 the data source, -200 the number of tables and -201 and down
// their names.
TEST_F(OdbcInterface, GetDataForEveryColumnCode) {
  _qodbc* q = Open();
  MakeObjects(*this, q);
  Exec(q, "CREATE TABLE Logs(Text varchar(255))");
  // The block is opened again after Logs was created, so that it finds both tables in the database
  // when the -200 codes ask for them below.
  Close(q);
  q = Open();
  Exec(q, "SELECT ObjId, Name, Koeff, Data FROM TB_Objects ORDER BY ObjId");
  char buf[64];
  uint32_t len = sizeof buf;
  // Column 1 is valid, but no row has been fetched yet, which has its own result, -3, apart from
  // the -1 for a bad index.
  EXPECT_EQ(ODBC_GetData(q, 1, &len, buf), -3);
  EXPECT_STREQ(q->error, "Data is absent");
  ASSERT_EQ(ODBC_Fetch(q), 0);

  // Values: copied, the rest of the buffer zero-filled, "OK" in the error text.
  std::memset(buf, 0x55, sizeof buf);
  // Each call overwrites len with the size of what it returned, so it has to be set to the
  // buffer's size again before the next one.
  len = sizeof buf;
  ASSERT_EQ(ODBC_GetData(q, 4, &len, buf), 0);
  EXPECT_EQ(len, 2u);
  EXPECT_EQ(std::string(buf, 3), std::string("\x01\x02\x00", 3));
  // The blob has two bytes; the last byte of the buffer shows that the 0x55 pattern was cleared to
  // the very end.
  EXPECT_EQ(buf[63], 0);
  EXPECT_STREQ(q->error, "OK");
  len = 0;
  EXPECT_EQ(ODBC_GetData(q, 2, &len, nullptr), 0);  // length only
  EXPECT_EQ(len, 5u);
  len = 2;
  // "first" needs five bytes and two are offered. The call refuses instead of cutting the value,
  // and the text names the column and the size it needs.
  EXPECT_EQ(ODBC_GetData(q, 2, &len, buf), -4);
  EXPECT_STREQ(q->error, "ODBC_GetData('NAME'): buffer too small (2). Must be >= 5");
  len = sizeof buf;
  EXPECT_EQ(ODBC_GetData(q, 5, &len, buf), -1);
  EXPECT_STREQ(q->error, "invalid column index 5. Can be from 1 to 4");

  // Descriptions.
  EXPECT_EQ(Value<int32_t>(q, 0), 4);
  len = sizeof buf;
  EXPECT_EQ(ODBC_GetData(q, -2, &len, buf), 0);
  EXPECT_STREQ(buf, "NAME");
  // For a description the length does not count the name's characters: "NAME" has four, and 12
  // comes back. It is a signed number that differs by column, -4 for the blob, hence the casts.
  EXPECT_EQ(static_cast<int32_t>(len), 12);
  len = sizeof buf;
  ODBC_GetData(q, -4, &len, buf);
  EXPECT_EQ(static_cast<int32_t>(len), -4);
  len = sizeof buf;
  // A bad index among the name codes gives -2 where a bad value index gives -1, and the text
  // starts with a capital letter; both are part of what callers see.
  EXPECT_EQ(ODBC_GetData(q, -5, &len, buf), -2);
  EXPECT_STREQ(q->error, "Invalid column index 5. Can be from 1 to 4");
  EXPECT_EQ(Value<int32_t>(q, -100), -1);
  // c_str() ends the text at its first zero byte, so the comparison holds whether or not the
  // returned length counts a terminator.
  EXPECT_EQ(Text(q, -101).c_str(), std::string("TESMORA"));
  EXPECT_EQ(Value<int32_t>(q, -200), 2);
  EXPECT_EQ(Text(q, -201).c_str(), std::string("TB_OBJECTS"));
  EXPECT_EQ(Text(q, -202).c_str(), std::string("LOGS"));
  std::memset(buf, 0x55, sizeof buf);
  len = sizeof buf;
  EXPECT_EQ(ODBC_GetData(q, -203, &len, buf), 0);  // beyond the list
  // A code beyond the table list, or one that is not in use such as -150, reports success and
  // leaves the buffer alone. Callers must ask -200 for the count first and cannot rely on the
  // result code.
  EXPECT_EQ(static_cast<uint8_t>(buf[0]), 0x55);
  EXPECT_EQ(ODBC_GetData(q, -150, &len, buf), 0);
  EXPECT_EQ(static_cast<uint8_t>(buf[0]), 0x55);
  EXPECT_EQ(ODBC_GetData(q, 1, nullptr, buf), -1);
}

TEST_F(OdbcInterface, GetDataWritesNoMoreThanTheCallersLength) {
  _qodbc* q = Open();
  MakeObjects(*this, q);
  Exec(q, "SELECT ObjId, Name FROM TB_Objects");
  ASSERT_EQ(ODBC_Fetch(q), 0);
  // The list mixes values, counts and names because each kind of answer has to respect the
  // caller's length.
  for (int col : {1, 2, 0, -1, -2, -100, -101, -200, -201}) {
    SCOPED_TRACE(col);
    // The sizes are too small for a four-byte number and for "first", and 0 allows no byte at all.
    // The result code is ignored: what counts is that every byte from `size` on keeps the 0xAA
    // pattern.
    for (uint32_t size : {0u, 1u, 3u}) {
      uint8_t buf[16];
      std::memset(buf, 0xAA, sizeof buf);
      uint32_t len = size;
      ODBC_GetData(q, col, &len, buf);
      for (uint32_t i = size; i < sizeof buf; ++i) ASSERT_EQ(buf[i], 0xAA) << "size " << size << " byte " << i;
    }
  }
}

TEST_F(OdbcInterface, LocateAndDamagedRows) {
  _qodbc* q = Open();
  MakeObjects(*this, q);
  Exec(q, "SELECT ObjId, Name FROM TB_Objects ORDER BY ObjId");
  ASSERT_EQ(ODBC_Fetch(q), 0);
  uint32_t len = 0;
  void* data = nullptr;
  // ODBC_Locate hands back an address and a length instead of filling a buffer of the caller's, so
  // len needs no size going in.
  ASSERT_EQ(ODBC_Locate(q, 2, &len, &data), 0);
  EXPECT_EQ(std::string(static_cast<char*>(data), len), "first");
  EXPECT_EQ(ODBC_Locate(q, 3, &len, &data), -1);
  EXPECT_STREQ(q->error, "invalid column index 3. Can be from 1 to 2");

  // Rows that come from elsewhere: a prefix that runs past the buffered data.
  const std::vector<uint8_t> rows = Buffered(q);
  // Each value takes one prefix byte plus its data: id 1 is 1+1, 'first' 1+5, id 2 is 1+1 and
  // 'second' 1+6, 17 bytes in all. Both rows are buffered after one fetch, and the current row
  // still stands at readPos.
  ASSERT_EQ(rows.size(), 2u + 6u + 2u + 7u);
  // The id takes two bytes, so offset 2 is the prefix of the name. It now claims 127 bytes where
  // 14 follow.
  q->data[q->readPos + 2] = 0x7F;
  len = 64;
  char buf[64];
  EXPECT_EQ(ODBC_GetData(q, 2, &len, buf), -1);
  EXPECT_EQ(ODBC_Locate(q, 2, &len, &data), -1);
  // To reach the next row the fetch has to step over the current one, so it meets the damaged
  // prefix as well. It then empties the buffer, and nothing more can be read from the damaged
  // rows.
  EXPECT_EQ(ODBC_Fetch(q), -1);
  EXPECT_EQ(q->szData, 0u);

  // A three-byte prefix cut by the end of the data.
  Exec(q, "SELECT ObjId, Name FROM TB_Objects ORDER BY ObjId");
  ASSERT_EQ(ODBC_Fetch(q), 0);
  // Three bytes leave the id and the first byte of the name's prefix. 0x80 announces two more
  // prefix bytes, which now lie outside the data although they still exist in memory.
  q->szData = 3;
  q->data[q->readPos + 2] = 0x80;
  EXPECT_EQ(ODBC_GetData(q, 2, &len, buf), -1);
  EXPECT_EQ(ODBC_Fetch(q), -1);
}

TEST_F(OdbcInterface, ErrorTexts) {
  // The index in this table is the error code. Codes 1 to 8 have texts of their own; 0 and 9 lie
  // just outside and get the general one.
  const char* texts[] = {"Unknown error 0",
                         "Memory allocation error",
                         "Can't connect to local DB",
                         "DSN syntax error",
                         "Can't connect to remote host",
                         "Remote host not answer",
                         "Bad answer from remote host",
                         "Unknown TesmoraHost name",
                         "Local DB not supported",
                         "Unknown error 9"};
  for (int code = 0; code <= 9; ++code) {
    char buf[64] = "";
    EXPECT_EQ(ODBC_GetError(code, sizeof buf, buf), code);
    EXPECT_STREQ(buf, texts[code]);
  }
  char buf[64] = "";
  // The first argument carries either a small code or the address of a block. As an unsigned
  // address -5 is a huge number, yet it must be taken for a code and come back with its sign.
  EXPECT_EQ(ODBC_GetError(static_cast<uintptr_t>(-5), sizeof buf, buf), -5);
  EXPECT_STREQ(buf, "Unknown error -5");
  // Size 4 leaves room for three characters and the terminator, so the text is cut to "DSN".
  EXPECT_EQ(ODBC_GetError(3, 4, buf), 3);
  EXPECT_STREQ(buf, "DSN");

  _qodbc* q = Open();
  EXPECT_EQ(ODBC_Execute(q, "BAD SQL"), 0);
  char text[8];
  // Given a block, the call returns -1 and copies the block's own error text, again cut to the
  // buffer: seven characters and the terminator.
  EXPECT_EQ(ODBC_GetError(reinterpret_cast<uintptr_t>(q), sizeof text, text), -1);
  EXPECT_EQ(std::strlen(text), 7u);
  EXPECT_EQ(std::string(q->error).substr(0, 7), text);
}

TEST_F(OdbcInterface, InvalidBlocksAreNotTouched) {
  EXPECT_EQ(ODBC_Execute(nullptr, "SELECT 1"), 0);
  EXPECT_EQ(ODBC_Close(nullptr), -1);
  // The alignment makes the address a proper one for a _qodbc, so the calls below have to refuse
  // the block by its contents. Filling every byte with one pattern makes a stray write visible.
  alignas(_qodbc) static uint8_t junk[sizeof(_qodbc)];
  std::memset(junk, 0x5A, sizeof junk);
  auto* bad = reinterpret_cast<_qodbc*>(junk);
  EXPECT_EQ(ODBC_Execute(bad, "SELECT 1"), 0);
  EXPECT_EQ(ODBC_Fetch(bad), -1);
  EXPECT_EQ(ODBC_Pump(bad), -1);
  uint32_t len = 4;
  int32_t v;
  EXPECT_EQ(ODBC_GetData(bad, 0, &len, &v), -1);
  EXPECT_EQ(ODBC_GetError(reinterpret_cast<uintptr_t>(bad), 0, nullptr), -1);
  EXPECT_EQ(ODBC_Nearest(bad, 1, 2, nullptr, nullptr, nullptr, nullptr, 0), 0);
  EXPECT_EQ(ODBC_GetLongData(bad, "SELECT 1", nullptr), -1);
  EXPECT_EQ(ODBC_PutLongData(bad, "SELECT 1", nullptr), -1);
  // Closing an invalid block returns 0, while closing a null one returns -1.
  EXPECT_EQ(ODBC_Close(bad), 0);
  // The calls above could not even leave an error text, because the text would have to be stored
  // in the very block they refused.
  for (uint8_t b : junk) ASSERT_EQ(b, 0x5A);
}

TEST_F(OdbcInterface, OpenCountsSessions) {
  EXPECT_EQ(OpenSessions(), 0);
  _qodbc* a = Open();
  _qodbc* b = Open("TesmoraCNF");
  EXPECT_EQ(OpenSessions(), 2);
  // CntOpenDBmax keeps the highest number of sessions open at once: it reaches 2 here and stays
  // there after both are closed, while the current count returns to 0.
  EXPECT_EQ(ts::AttachSharedSection(LicenzNumb)->CntOpenDBmax, 2);
  Close(a);
  Close(b);
  EXPECT_EQ(OpenSessions(), 0);
  EXPECT_EQ(ts::AttachSharedSection(LicenzNumb)->CntOpenDBmax, 2);
  // A failed open counts nothing.
  EXPECT_EQ(ODBC_Open("../x", nullptr), nullptr);
  EXPECT_EQ(OpenSessions(), 0);
}

// ---- server selection and the remote seam ----

struct FakeRemote {
  // What Find answers for names other than LOCAL and NONE: 1 sends the open to a remote host, 0
  // keeps it local and -1 means an unknown server.
  static inline int kind = 1;
  static inline bool create = true, connect = true;
  static inline int openErr = 0;
  static inline int deletes = 0;
  static inline std::string link, dsn, sql, answer;
  // An invented address. The fakes compare it or pass it on and never read through it.
  static inline host* const kHost = reinterpret_cast<host*>(0x1000);

  static int Find(const char* name, const char** l) {
    *l = "TCP:5000/SOCKET:remote";
    return std::strcmp(name, "LOCAL") == 0 ? 0 : std::strcmp(name, "NONE") == 0 ? -1 : kind;
  }
  static host* Create() { return create ? kHost : nullptr; }
  static int Connect(host*, const char* l) {
    link = l;
    return connect;
  }
  static void Delete(host*) { ++deletes; }
  static uint32_t OpenRemote(host*, const char* d, int* err) {
    dsn = d;
    *err = openErr;
    return openErr ? 0 : 77;
  }
  // The answer goes into the block's error text, which is where ODBC_Nearest looks for the remote
  // result.
  static int Execute(host*, _qodbc* q, const char* s) {
    sql = s;
    std::snprintf(q->error, sizeof q->error, "%s", answer.c_str());
    return 1;
  }
  // Only the delete counter is reset. The other settings are static and keep what they were last
  // given, so a test sets those it depends on.
  static void Install() {
    Hooks.FindServer = Find;
    Hooks.HostCreate = Create;
    Hooks.HostConnectLink = Connect;
    Hooks.HostDelete = Delete;
    Hooks.HostODBC_Open = OpenRemote;
    Hooks.HostODBC_Execute = Execute;
    deletes = 0;
  }
};

TEST_F(OdbcInterface, DataSourceNamesPickTheServer) {
  // The settings' definitions: the local database and one remote kernel.
  std::snprintf(SrvDef[0].name, sizeof SrvDef[0].name, "Main");
  std::snprintf(SrvDef[1].name, sizeof SrvDef[1].name, "North");
  std::snprintf(SrvDef[1].addr, sizeof SrvDef[1].addr, "north.example");
  std::snprintf(SrvDef[1].link, sizeof SrvDef[1].link, "TCP:5000/SOCKET:north.example");
  nSrvDef = 2;
  struct Case {
    const char* dsn;
    int err;
  } cases[] = {{"$SRV", kOpenDsnSyntax},
               {"$SRV$Tesmora", kOpenUnknownServer},
               // Remote kernels need the remote client, which is not there yet.
               {"$north$Tesmora", kOpenRemoteFailed},
               {"$NORTH.EXAMPLE$Tesmora", kOpenRemoteFailed}};
  // "$SRV" lacks the second "$" and is a syntax error; "$SRV$" is well formed but names no
  // definition. North is found in any case of letters, by name or by address. Starting err at -1
  // shows that each failure really sets it.
  for (const Case& c : cases) {
    int err = -1;
    EXPECT_EQ(ODBC_Open(c.dsn, &err), nullptr) << c.dsn;
    EXPECT_EQ(err, c.err) << c.dsn;
  }
  EXPECT_EQ(ODBC_Open("$SRV$Tesmora", nullptr), nullptr);
  // Three ways to the local database: an empty server name, no server part at all, and the first
  // definition, which has neither address nor link. The block keeps the name in capitals without
  // the server part.
  for (const char* dsn : {"$$TesmoraCNF", "TesmoraCNF", "$main$TesmoraCNF"}) {
    _qodbc* q = Open(dsn);
    ASSERT_TRUE(q) << dsn;
    EXPECT_STREQ(q->dsn, "TESMORACNF");
    EXPECT_EQ(q->link, nullptr);
  }
}

TEST_F(OdbcInterface, RemoteBlocksGoThroughTheSeam) {
  FakeRemote::Install();
  struct Case {
    bool create, connect;
    int openErr, err;
  } cases[] = {{false, true, 0, kOpenRemoteFailed},
               {true, false, 0, kOpenRemoteFailed},
               {true, true, kOpenBadAnswer, kOpenBadAnswer},
               {true, true, kOpenNoAnswer, kOpenNoAnswer}};
  for (const Case& c : cases) {
    FakeRemote::create = c.create;
    FakeRemote::connect = c.connect;
    FakeRemote::openErr = c.openErr;
    FakeRemote::deletes = 0;
    int err = 0;
    EXPECT_EQ(ODBC_Open("TesmoraCNF", &err), nullptr);
    EXPECT_EQ(err, c.err);
    // Once a host was created, any failure after it must release that host exactly once; when
    // creation itself failed there is nothing to release.
    EXPECT_EQ(FakeRemote::deletes, c.create ? 1 : 0);
  }
  FakeRemote::create = FakeRemote::connect = true;
  FakeRemote::openErr = 0;
  FakeRemote::deletes = 0;
  // Without "$" the first definition decides; "$$" always opens locally.
  _qodbc* q = ODBC_Open("TesmoraCNF", nullptr);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->link, FakeRemote::kHost);
  EXPECT_EQ(q->remoteHandle, 77u);
  // The remote side gets the name as it was written, while a local block turns it into capitals.
  EXPECT_EQ(FakeRemote::dsn, "TesmoraCNF");
  EXPECT_EQ(FakeRemote::link, "TCP:5000/SOCKET:remote");
  EXPECT_EQ(ODBC_Execute(q, "SELECT 1"), 1);
  EXPECT_EQ(FakeRemote::sql, "SELECT 1");

  FakeRemote::answer = "T1=100 V1=1.5 T2=300 V2=-2 T3=0 V3=0";
  uint32_t t1 = 0, t2 = 0;
  double v1 = 0, v2 = 0;
  EXPECT_EQ(ODBC_Nearest(q, 12, 200, &t1, &v1, &t2, &v2, 60), 1);
  // MASK has one digit for each time and value pair, 1 where the caller passed pointers. This call
  // has room for two pairs, so the last digit stays 0; without the second pair it becomes 100.
  EXPECT_EQ(FakeRemote::sql, "NEAREST=12 FOR=200 LIM=60 MASK=110");
  EXPECT_EQ(t1, 100u);
  EXPECT_EQ(v1, 1.5);
  EXPECT_EQ(t2, 300u);
  EXPECT_EQ(v2, -2);
  // A name without "=" and a number is no answer, so the call returns 0 although the remote
  // execute itself reported 1.
  FakeRemote::answer = "T1";
  EXPECT_EQ(ODBC_Nearest(q, 12, 200, &t1, &v1, nullptr, nullptr, 60), 0);
  EXPECT_EQ(FakeRemote::sql, "NEAREST=12 FOR=200 LIM=60 MASK=100");
  // The remote kernel's error texts are no answer, even when they hold '='.
  for (const char* error : {"Ошибка синтаксиса NEAREST=oid FOR=t1 LIM=t2 MASK=xxx", ""}) {
    FakeRemote::answer = error;
    EXPECT_EQ(ODBC_Nearest(q, 12, 200, &t1, &v1, nullptr, nullptr, 60), 0) << error;
  }

  // The counter was cleared before the open, so the single delete belongs to this close, which
  // releases the host along with the block.
  EXPECT_EQ(ODBC_Close(q), 1);
  EXPECT_EQ(FakeRemote::deletes, 1);
  q = Open("$$Tesmora");
  EXPECT_EQ(q->link, nullptr);
  q = Open("$LOCAL$Tesmora");
  EXPECT_EQ(q->link, nullptr);
}

// ---- kernel commands over a stand-in block store ----

struct FakeStore {
  static inline std::vector<OdbcPoint> points;
  static inline uint32_t oid, from, to, dt2;
  static inline const selctr* sel;
  // One flag for each pair of the last request, telling which pointers were given.
  static inline std::vector<int> nearestAsked;
  static inline uint32_t delOid, delFrom, delTo;
  static inline const char* warning = "";  // what a read says of its rows

  // Keeps the arguments for the tests to compare and returns the row count, 0 for an empty span.
  // The rows themselves are handed out one by one by Point, until its index runs past the end.
  static int Trend(_qodbc* q, uint32_t o, const selctr* s, uint32_t f, uint32_t t, uint32_t d) {
    oid = o, sel = s, from = f, to = t, dt2 = d;
    std::snprintf(q->error, sizeof q->error, "%s", warning);
    return f == t ? 0 : static_cast<int>(points.size());
  }
  static bool Point(_qodbc*, int i, OdbcPoint* out) {
    if (i < 0 || i >= static_cast<int>(points.size())) return false;
    *out = points[i];
    return true;
  }
  static int Nearest(_qodbc*, uint32_t, uint32_t t, uint32_t* t1, double* v1, uint32_t* t2, double* v2,
                     uint32_t* t3, double* v3, uint32_t) {
    nearestAsked = {t1 != nullptr, t2 != nullptr, t3 != nullptr};
    // The comma joins both assignments under the if, so each value pointer must come with its time
    // pointer. The three pairs stand for the point before, the point after and the point at the
    // time asked.
    if (t1) *t1 = t - 100, *v1 = 1.5;
    if (t2) *t2 = t + 100, *v2 = 2.5;
    if (t3) *t3 = t, *v3 = 2;
    return 1;
  }
  static int Delete(uint32_t o, uint32_t f, uint32_t t) {
    delOid = o, delFrom = f, delTo = t;
    return 1;
  }
  static void Install() {
    Hooks.StoreGetTrend = Trend;
    Hooks.StorePoint = Point;
    Hooks.StoreNearest2 = Nearest;
    Hooks.PostDelete = Delete;
    points = {{42, 0x03, 1000, 1010, 1.5}, {42, 0x81, 2000, 2020, -0.25}};
    warning = "";
  }
};

// What a SELECT= said of its rows (the server did not answer) stays in the
// error text while they are read, where a read would say "OK", until the
// next statement.
TEST_F(OdbcInterface, TheWarningOfASelectOutlivesItsRows) {
  FakeStore::Install();
  FakeStore::warning = "the server did not answer in time";
  _qodbc* q = Open();
  ASSERT_EQ(ODBC_TrendPrepare(q, 42, 100, 5000, 0), 1) << q->error;
  EXPECT_STREQ(q->error, FakeStore::warning);
  ASSERT_EQ(ODBC_Fetch(q), 0);
  EXPECT_EQ(Value<uint32_t>(q, 1), 1000u);
  EXPECT_STREQ(q->error, FakeStore::warning);
  // Two bytes would be too few for the eight of VAL, but without a buffer this only asks for the
  // length, so it succeeds and leaves the warning standing.
  uint32_t len = 2;
  EXPECT_EQ(ODBC_GetData(q, 2, &len, nullptr), 0);
  double v = 0;
  len = 1;
  EXPECT_EQ(ODBC_GetData(q, 2, &len, &v), -4);  // an error of its own says so
  ASSERT_EQ(ODBC_Fetch(q), 0);
  EXPECT_EQ(Value<double>(q, 2), -0.25);
  // The failed read in between replaced the error text, so the warning must be kept apart from it
  // to come back with the next row.
  EXPECT_STREQ(q->error, FakeStore::warning);
  EXPECT_EQ(ODBC_Fetch(q), 100);
  EXPECT_STREQ(q->error, FakeStore::warning);
  // The next read that says nothing starts afresh.
  FakeStore::warning = "";
  ASSERT_EQ(ODBC_TrendPrepare(q, 42, 100, 5000, 0), 1);
  ASSERT_EQ(ODBC_Fetch(q), 0);
  EXPECT_EQ(Value<uint32_t>(q, 1), 1000u);
  EXPECT_STREQ(q->error, "OK");
}

TEST_F(OdbcInterface, SelectCommandPumpsStoredValues) {
  FakeStore::Install();
  _qodbc* q = Open();
  ASSERT_EQ(ODBC_TrendPrepare(q, 42, 100, 5000, 7), 1) << q->error;
  EXPECT_EQ(FakeStore::oid, 42u);
  EXPECT_EQ(FakeStore::from, 100u);
  EXPECT_EQ(FakeStore::to, 5000u);
  EXPECT_EQ(FakeStore::dt2, 7u);
  EXPECT_EQ(q->rowCount, 2);
  EXPECT_EQ(Value<int32_t>(q, 0), 4);
  char name[32];
  uint32_t len = sizeof name;
  ODBC_GetData(q, -3, &len, name);
  EXPECT_STREQ(name, "ATTR");
  ASSERT_EQ(ODBC_Fetch(q), 0);
  // One row: DT, VAL, ATTR (two bytes), DT2.
  const uint8_t row[] = {4, 0xE8, 0x03, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0xF8, 0x3F, 2, 0x03, 0, 4, 0xF2, 0x03, 0, 0};
  // The expected row is 22 bytes: 4 and E8 03 00 00 for 1000, 8 and the double 1.5, 2 and 03 00
  // for the attributes, 4 and F2 03 00 00 for 1010. The second row may follow in the buffer, so
  // only the front is compared.
  const std::vector<uint8_t> got = Buffered(q);
  ASSERT_GE(got.size(), sizeof row);
  EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + sizeof row), std::vector<uint8_t>(row, row + sizeof row));
  EXPECT_EQ(Value<uint32_t>(q, 1), 1000u);
  ASSERT_EQ(ODBC_Fetch(q), 0);
  EXPECT_EQ(Value<double>(q, 2), -0.25);
  EXPECT_EQ(Value<uint16_t>(q, 3), 0x81);
  EXPECT_EQ(Value<uint32_t>(q, 4), 2020u);
  EXPECT_EQ(ODBC_Fetch(q), 100);
  EXPECT_EQ(ODBC_Fetch(q), 100);

  // Written in any case; FROM equal to TO gives no rows and still succeeds.
  ASSERT_EQ(ODBC_Execute(q, "select=42 from=10 to=10"), 1);
  EXPECT_EQ(ODBC_Fetch(q), 100);
  // Object id 0 adds the OBJID column.
  ASSERT_EQ(ODBC_Execute(q, "SELECT=0 FROM=1 TO=2"), 1);
  EXPECT_EQ(q->colCount, 5);
  ASSERT_EQ(ODBC_Fetch(q), 0);
  EXPECT_EQ(Value<uint32_t>(q, 5), 42u);
}

TEST_F(OdbcInterface, SelectCommandRefusesAddresses) {
  FakeStore::Install();
  _qodbc* q = Open();
  // A marker that the fake store would overwrite if it were called.
  FakeStore::oid = 1;
  // 0x100000 is 1048576, one more than the highest id accepted. 0xFFFFF, which is 1048575, still
  // passes below.
  EXPECT_EQ(ODBC_TrendPrepare(q, 0x100000, 1, 2, 0), 0);
  EXPECT_STREQ(q->error, "SELECT=1048576: object id above 1048575");
  EXPECT_EQ(FakeStore::oid, 1u);  // the store was not asked
  EXPECT_EQ(ODBC_Execute(q, "SELECT=4294967295"), 0);
  EXPECT_EQ(ODBC_TrendPrepare(q, 0xFFFFF, 1, 2, 0), 1);

  // The in-process form takes a selection set by type.
  const selctr* set = reinterpret_cast<const selctr*>(&FakeStore::points);
  // The pointer argument picks another overload. The address is not a real selection; the fake
  // store only remembers it. As with object id 0, the rows gain the OBJID column.
  EXPECT_EQ(ODBC_TrendPrepare(q, set, 1, 2, 0), 1);
  EXPECT_EQ(FakeStore::sel, set);
  EXPECT_EQ(q->colCount, 5);
  ASSERT_EQ(ODBC_Fetch(q), 0);
  EXPECT_EQ(Value<uint32_t>(q, 5), 42u);
}

TEST_F(OdbcInterface, SelectCommandWithoutStore) {
  _qodbc* q = Open();
  EXPECT_EQ(ODBC_TrendPrepare(q, 5, 1, 2, 0), 0);
  EXPECT_STREQ(q->error, "Stored-value block store not available");
  EXPECT_EQ(q->rowCount, 0);
  // The refused command leaves the block with an ended, empty result, so a fetch reports the end
  // and not a failure.
  EXPECT_EQ(ODBC_Fetch(q), 100);
}

TEST_F(OdbcInterface, NearestCommandAnswersInTheErrorText) {
  _qodbc* q = Open();
  // FOR is required; LIM and MASK may be left out, as the next command shows.
  EXPECT_EQ(ODBC_Execute(q, "NEAREST=5"), 0);
  EXPECT_STREQ(q->error, "Ошибка синтаксиса NEAREST=oid FOR=t1 LIM=t2 MASK=xxx");
  // Without a store every pair stays 0.
  EXPECT_EQ(ODBC_Execute(q, "NEAREST=5 FOR=1000"), 0);
  EXPECT_STREQ(q->error, "T1=0 V1=0.000000 T2=0 V2=0.000000 T3=0 V3=0.000000");

  FakeStore::Install();
  EXPECT_EQ(ODBC_Execute(q, "nearest=5 for=1000 lim=60 mask=101"), 0);
  EXPECT_EQ(FakeStore::nearestAsked, std::vector<int>({1, 0, 1}));
  // MASK=101 asks for the first and third pair: 1000-100 gives T1=900 and T3 is 1000 itself. The
  // second pair is not asked for and is printed as zeros, so the text has the same six fields each
  // time.
  EXPECT_STREQ(q->error, "T1=900 V1=1.500000 T2=0 V2=0.000000 T3=1000 V3=2.000000");
  char buf[128];
  ODBC_GetError(reinterpret_cast<uintptr_t>(q), sizeof buf, buf);
  EXPECT_STREQ(buf, q->error);
}

TEST_F(OdbcInterface, DeleteCommandPostsToTheMainThread) {
  _qodbc* q = Open();
  // The command is well formed; it fails because nothing is installed to take the delete. The
  // installed hook below makes the same command succeed, in lower case too.
  EXPECT_EQ(ODBC_Execute(q, "DELETE=5 FROM=10 TO=20"), 0);
  EXPECT_STREQ(q->error, "Ошибка передачи команды в Ядро");
  FakeStore::Install();
  EXPECT_EQ(ODBC_Execute(q, "delete=5 from=10 to=20"), 1);
  EXPECT_EQ(FakeStore::delOid, 5u);
  EXPECT_EQ(FakeStore::delFrom, 10u);
  EXPECT_EQ(FakeStore::delTo, 20u);
  // The hook is in place now, so this failure comes from the missing TO alone: a delete has to
  // name both ends of its span.
  EXPECT_EQ(ODBC_Execute(q, "DELETE=5 FROM=10"), 0);
  EXPECT_STREQ(q->error, "Ошибка синтаксиса DELETE=oid FROM=t1 TO=t2");
}

}  // namespace
