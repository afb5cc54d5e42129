// ODBC back-end: dialect functions, kinds, data sources and the engine over
// the SQLite ODBC driver.
#include <sqlite3.h>

#include <random>

#include "tests/OdbcFixture.h"

namespace {

// ---- dialect ----

TEST(OdbcDialect, SqlCheckQuotesWholeWordsOutsideLiterals) {
  struct Case {
    const char* in;
    const char* word;
    const char* out;
    int quoted;
  } const cases[] = {
      {"SELECT TYPE,NAME,SUBTYPE,TYPEID FROM TB_OBJECTS", "TYPE",
       "SELECT \"TYPE\",NAME,SUBTYPE,TYPEID FROM TB_OBJECTS", 1},
      {"TYPE", "TYPE", "\"TYPE\"", 1},
      {"UPDATE T SET TYPE=1 WHERE TYPE<>2", "TYPE", "UPDATE T SET \"TYPE\"=1 WHERE \"TYPE\"<>2", 2},
      {"SELECT \"TYPE\" FROM T", "TYPE", "SELECT \"TYPE\" FROM T", 0},
      {"SELECT TYPE_ID,MY_TYPE,TYPE2,XTYPE FROM T", "TYPE", "SELECT TYPE_ID,MY_TYPE,TYPE2,XTYPE FROM T", 0},
      // Data in a literal is never touched.
      {"INSERT INTO T VALUES('A TYPE B',TYPE)", "TYPE", "INSERT INTO T VALUES('A TYPE B',\"TYPE\")", 1},
      {"SELECT CURRENT.VAL FROM CURRENT", "CURRENT", "SELECT \"CURRENT\".VAL FROM \"CURRENT\"", 2},
      {"SELECT ЖTYPE FROM T", "TYPE", "SELECT ЖTYPE FROM T", 0},
      {"SELECT A FROM T", "", "SELECT A FROM T", 0},
  };
  // SqlCheck edits the text in place and returns how many words it quoted. Letters, digits,
  // underscores and non-ASCII bytes next to the word make it part of a longer name, so SUBTYPE and
  // TYPE_ID stay. A word already in quotes is left alone, and an empty word matches nothing.
  for (const Case& c : cases) {
    std::string sql = c.in;
    EXPECT_EQ(SqlCheck(sql, c.word), c.quoted) << c.in;
    EXPECT_EQ(sql, c.out) << c.in;
  }
}

// Where the limit goes depends on the kind: TOP(n) directly behind SELECT, a ROWNUM condition in
// the WHERE clause, or LIMIT n at the end. An existing condition is joined with AND, as in "where
// ROWNUM<=5 AND B=1".
TEST(OdbcDialect, MakeSelectWithLimitByKind) {
  struct Case {
    const char* kind;
    const char* in;
    int n;
    const char* out;
    int result;
  } const cases[] = {
      {"MSSQL", "SELECT A FROM T", 10, "SELECT TOP(10) A FROM T", 1},
      {"MSSQL", "select a from t", 10, "select TOP(10) a from t", 1},
      {"MSSQL", "UPDATE T SET A=1", 10, "UPDATE T SET A=1", 0},
      {"MSSQL", "SELECT", 10, "SELECT", 0},
      {"ORACLE", "SELECT A FROM T", 5, "SELECT A FROM T WHERE ROWNUM<=5", 1},
      {"ORACLE", "SELECT A FROM T where B=1", 5, "SELECT A FROM T where ROWNUM<=5 AND B=1", 1},
      {"ORACLE", "SELECT NOWHERE1 FROM T", 5, "SELECT NOWHERE ROWNUM<=5 AND1 FROM T", 1},
      {"ORACLE", "SELECT A FROM WHERE", 5, "SELECT A FROM WHERE WHERE ROWNUM<=5", 1},
      {"POSTGRE", "SELECT A FROM T", 1, "SELECT A FROM T LIMIT 1", 1},
      {"FIREBIRD", "SELECT A FROM T", 7, "SELECT A FROM T LIMIT 7", 1},
  };
  // The kind is a global that other tests in the process read, so its whole buffer is saved here
  // and put back at the end. The checks in between are EXPECTs, which do not leave the test early.
  char saved[sizeof SQLtypeVal];
  std::memcpy(saved, SQLtypeVal, sizeof saved);
  for (const Case& c : cases) {
    std::snprintf(SQLtypeVal, sizeof SQLtypeVal, "%s", c.kind);
    char sql[128];
    std::snprintf(sql, sizeof sql, "%s", c.in);
    EXPECT_EQ(MakeSelectWithLimit_odbc(sql, sizeof sql, c.n), c.result) << c.kind << ": " << c.in;
    EXPECT_STREQ(sql, c.out) << c.kind;
  }
  // No room: the text stays as it is.
  std::snprintf(SQLtypeVal, sizeof SQLtypeVal, "MSSQL");
  // The text has 15 characters and " TOP(10)" adds 8, which makes 23 and a terminator where 18
  // bytes are available. The call must find this out before it moves any character.
  char small[18] = "SELECT A FROM T";
  EXPECT_EQ(MakeSelectWithLimit_odbc(small, sizeof small, 10), 0);
  EXPECT_STREQ(small, "SELECT A FROM T");
  std::memcpy(SQLtypeVal, saved, sizeof saved);
}

// Diagnostic records that the fake driver hands out: `gRecords` of them.
int gRecords = 0;
SQLRETURN FakeDiag(SQLSMALLINT, SQLHANDLE, SQLSMALLINT i, SQLCHAR* state, SQLINTEGER* native, SQLCHAR* msg,
                   SQLSMALLINT size, SQLSMALLINT* len) {
  // Records are numbered from 1, and SQL_NO_DATA past the last one ends the caller's loop.
  if (i > gRecords) return SQL_NO_DATA;
  // The state is always five characters, HY001 or HY010 for example, so the six bytes copied
  // include the terminator.
  const std::string code = "HY" + std::string(i < 10 ? "00" : "0") + std::to_string(i);
  std::memcpy(state, code.c_str(), 6);
  *native = -i;
  const std::string text = "record " + std::to_string(i) + " " + std::string(180, 'x');
  *len = static_cast<SQLSMALLINT>(std::snprintf(reinterpret_cast<char*>(msg), size, "%s", text.c_str()));
  return SQL_SUCCESS;
}
// Stands for a driver that throws out of a plain C call; the back-end has to catch it.
SQLRETURN ThrowingFetch(SQLHSTMT) { throw std::runtime_error("driver fault"); }

class OdbcCallsTest : public ::testing::Test {
 protected:
  // The block is built by hand and not by ODBC_Open, so its pointer to itself has to be set before
  // the back-end gets it.
  void SetUp() override { q_.self = &q_; }
  void TearDown() override {
    // The table of driver calls is shared by the whole process. Restoring it here keeps a replaced
    // call from reaching the next test, even when an assertion ended this one early.
    OdbcCalls() = DefaultOdbcCalls();
    gRecords = 0;
  }
  _qodbc q_{};
};

TEST_F(OdbcCallsTest, DisplayErrorStopsBeforeTheRecordThatWouldPass1023) {
  OdbcCalls().GetDiagRec = FakeDiag;
  gRecords = 8;
  DisplayError(&q_, SQL_HANDLE_STMT, reinterpret_cast<SQLHANDLE>(1), "ExecuteODBC() error:");
  const std::string text = q_.error;
  // Each record is 247 characters with its blank: four fit behind the prefix.
  EXPECT_LT(text.size(), 1024u);
  // The native code -1 is printed as an unsigned hexadecimal number, hence FFFFFFFF.
  EXPECT_EQ(text.find("ExecuteODBC() error: SQL ErrState:HY001, NativeErrCode: FFFFFFFF, ODBC Error: record 1 "), 0u)
      << text;
  EXPECT_NE(text.find("record 4"), std::string::npos);
  EXPECT_EQ(text.find("record 5"), std::string::npos);
  // The prefix has 20 characters, and 20 + 4 * 247 is 1008. A fifth record would make 1255, so it
  // is left out whole and not cut. This line checks that the text did not stop a record too early.
  EXPECT_GT(text.size() + 248, 1024u);

  gRecords = 0;
  // With neither a prefix nor a record the text would be empty, so a general message takes its
  // place.
  DisplayError(&q_, SQL_HANDLE_STMT, reinterpret_cast<SQLHANDLE>(1), "");
  EXPECT_STREQ(q_.error, "ODBC: Unknown error");
}

// One record with the state `gState`; the connection dead when `gDead`.
const char* gState = "HY000";
bool gDead = false;
// Hands out one record, so DisplayError has a single state to judge; the text itself does not
// matter here.
SQLRETURN StateDiag(SQLSMALLINT, SQLHANDLE, SQLSMALLINT i, SQLCHAR* state, SQLINTEGER* native, SQLCHAR* msg,
                    SQLSMALLINT size, SQLSMALLINT* len) {
  if (i > 1) return SQL_NO_DATA;
  std::snprintf(reinterpret_cast<char*>(state), 6, "%s", gState);
  *native = 0;
  *len = static_cast<SQLSMALLINT>(std::snprintf(reinterpret_cast<char*>(msg), size, "failed"));
  return SQL_SUCCESS;
}
SQLRETURN DeadAttr(SQLHDBC, SQLINTEGER attr, SQLPOINTER value, SQLINTEGER, SQLINTEGER*) {
  // Any other attribute fails, so the dead flag reaches DisplayError only if it asks for exactly
  // this one.
  if (attr != SQL_ATTR_CONNECTION_DEAD) return SQL_ERROR;
  *static_cast<SQLUINTEGER*>(value) = gDead ? SQL_CD_TRUE : SQL_CD_FALSE;
  return SQL_SUCCESS;
}

// A failure that broke the connection marks the block lost (its next use
// connects anew); any other failure leaves the connection as it is.
TEST_F(OdbcCallsTest, AFailureMarksTheBlockLostOnlyWhenTheConnectionBroke) {
  OdbcCalls().GetDiagRec = StateDiag;
  OdbcCalls().GetConnectAttr = DeadAttr;
  // `connected` decides whether the block holds a connection handle, `dead` what the driver says
  // when asked about it.
  struct Case {
    const char* state;
    bool dead;
    bool connected;
    int lost;
  } const cases[] = {
      {"08S01", false, true, 1},  // communication link failure
      {"08003", false, true, 1},  // connection not open
      {"57P01", true, true, 1},   // the server ended the session: the driver holds it dead
      {"23505", false, true, 0},  // a duplicate key: the connection is fine
      {"HY000", false, true, 0},
      {"08001", false, false, 0},  // no connection yet: a failed connect is no loss
  };
  // For a connected block either sign is enough: a state of class 08, even when the driver does
  // not call the connection dead, or the driver's own word, as with 57P01. Without a handle there
  // is nothing to lose, so 08001 leaves the mark at 0.
  for (const Case& c : cases) {
    gState = c.state;
    gDead = c.dead;
    // The mark is cleared for each case, otherwise the first loss would show through in the cases
    // after it.
    q_.lost = 0;
    q_.hdb = c.connected ? reinterpret_cast<void*>(1) : nullptr;
    std::snprintf(q_.dsn, sizeof q_.dsn, "LOSTCASE");
    DisplayError(&q_, SQL_HANDLE_STMT, reinterpret_cast<SQLHANDLE>(1), "ExecuteODBC() error:");
    EXPECT_EQ(q_.lost, c.lost) << c.state;
  }
  // The handle was an invented number, so it is removed before the block goes away.
  q_.hdb = nullptr;
  q_.lost = 0;
}

TEST_F(OdbcCallsTest, DriverFaultInFetchFailsThePump) {
  OdbcCalls().Fetch = ThrowingFetch;
  // The pump needs a statement and at least one column to get as far as the fetch; the handle is
  // never used, because the fake throws at once.
  q_.hstmt = reinterpret_cast<void*>(1);
  q_.colCount = 1;
  EXPECT_EQ(PumpODBC_odbc(&q_), -1);
  EXPECT_STREQ(q_.error, "PumpODBC() error: Exeption in SQLFetch");
  // No half-read row may stay in the buffer after a failure.
  EXPECT_EQ(q_.szData, 0u);
  // The fault is reported once, not carried into the next error.
  DisplayError(&q_, SQL_HANDLE_STMT, nullptr, "next:");
  // With no handle there are no records to add, so the text is the bare prefix. Anything more
  // would be the earlier fault showing up again.
  EXPECT_STREQ(q_.error, "next:");
  q_.hstmt = nullptr;
}

// ---- kinds ----

TEST_F(OdbcTest, DriverCheckSetsTheKindsWords) {
  struct Case {
    const char* kind;
    const char* driver;
    int code;
    const char* ext;
    const char* blob;
    const char* r8;
    int replace, multi, delimited;
  } const cases[] = {
      {"ACCESS", "Microsoft Access Driver (*.mdb)", 0x100, "mdb", "image", "double", 0, 0, 0},
      {"INTERBASE", "InterBase 2020 Driver", 0x200, "???", "blob", "double precision", 0, 0, 0},
      {"INTERBASE", "XTG Systems IB6 driver", 0x200, "???", "blob", "double precision", 0, 0, 1},
      {"EXCEL", "Microsoft Excel Driver (*.xls)", 0x300, "xls", "varchar(128)", "double precision", 0, 0, 0},
      {"MYSQL", "MySQL ODBC 8.0 ANSI Driver", 0x400, "???", "longblob", "double precision", 1, 1, 0},
      {"INFORMIX", "IBM INFORMIX ODBC DRIVER", 0x500, "???", "BYTE", "double precision", 0, 0, 1},
      {"ORACLE", "Oracle in XE", 0x600, "???", "LONG RAW", "double precision", 0, 0, 1},
      {"CACHE", "InterSystems ODBC35", 0x700, "???", "IMAGE", "double precision", 0, 0, 1},
      {"MSSQL", "ODBC Driver 18 for SQL Server", 0x800, "???", "image", "double precision", 0, 0, 1},
      {"MSSQL", "SQL Native Client", 0x800, "???", "image", "double precision", 0, 0, 1},
      {"ZEL", "Korvex ZEL", 0xA00, "???", "blob", "double precision", 0, 0, 0},
      {"PARADOX", "Microsoft Paradox Driver (*.db )", 0xD00, "db", "varchar(128)", "double precision", 0, 0, 0},
      {"FIREBIRD", "Firebird ODBC", 0xF00, "gdb", "blob", "double precision", 0, 0, 1},
      {"POSTGRE", "PostgreSQL Unicode", 0x1000, "???", "BYTEA", "double precision", 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " / " + c.driver);
    // The matching driver stands second, so the check has to search the list. The library paths do
    // not exist: the choice rests on the driver's name and loads nothing.
    ini_->SetDrivers({{"Some Other Driver", "/nonexistent/a.so"}, {c.driver, "/nonexistent/b.so"}});
    // The back-end remembers the driver it found, so it must forget it before the next kind, or
    // the previous case would answer for this one.
    OdbcBackendReset();
    UseKind(c.kind);
    EXPECT_STREQ(BLOBtype, "image");  // the words before the check
    EXPECT_STREQ(R8type, "double precision");
    char msg[128] = "";
    ASSERT_EQ(CheckDrivers_odbc(c.kind, msg, sizeof msg), 1) << msg;
    // The driver's name need not contain the kind: INTERBASE accepts an IB6 driver and MSSQL
    // accepts SQL Native Client. The driver can also change the settings within a kind, as the two
    // INTERBASE cases differ in delimited names.
    EXPECT_STREQ(DriverName, c.driver);
    EXPECT_EQ(TypeSQL, c.code);
    EXPECT_STREQ(DBFileExt, c.ext);
    EXPECT_STREQ(BLOBtype, c.blob);
    EXPECT_STREQ(R8type, c.r8);
    EXPECT_EQ(gFEnableREPLACE, c.replace);
    EXPECT_EQ(gFEnableMultiINSERT, c.multi);
    EXPECT_EQ(gFEnableDelimitedName, c.delimited);
  }
}

TEST_F(OdbcTest, DriverCheckRefusesWhatNoDriverServes) {
  struct Case {
    const char* kind;
    const char* driver;
  } const cases[] = {
      {"SYBASE", "Adaptive Server Enterprise SYBASE"},
      {"ACCESS", "Microsoft Access Driver (*.accdb)"},  // MDB is required as well
      {"POSTGRE", "SQLite3"},
      {"DB2", "IBM DB2 ODBC DRIVER"},
      {"postgre", "PostgreSQL ANSI"},  // kinds are compared exactly
  };
  // Having a driver whose name contains the kind is not enough: SYBASE and DB2 are refused
  // although such drivers are listed. The kind must be one the back-end knows, spelled exactly,
  // and the driver must match all the words it requires.
  for (const Case& c : cases) {
    ini_->SetDrivers({{c.driver, "/nonexistent/b.so"}});
    OdbcBackendReset();
    char msg[128] = "";
    EXPECT_EQ(CheckDrivers_odbc(c.kind, msg, sizeof msg), 0) << c.kind;
    EXPECT_EQ(std::string(msg), std::string(c.kind) + " ODBC driver is absent or not supported!");
    // A refusal also clears the driver's name, so the driver of an earlier check cannot be used by
    // mistake.
    EXPECT_STREQ(DriverName, "");
  }
  // Nothing is connected for a refused kind.
  UseKind("SYBASE");
  int err = 0;
  EXPECT_EQ(ODBC_Open("Tesmora", &err), nullptr);
  EXPECT_EQ(err, kOpenLocalFailed);
  // The open stops at the driver check, before a data source is written for the name.
  EXPECT_EQ(ini_->Sources(), "");
}

TEST(OdbcDialect, DataSourceAttributesLeaveCredentialsOut) {
  // These settings are globals shared with the other tests. Each is saved as a block of 64 bytes
  // and copied back below.
  char saved[4][64];
  std::memcpy(saved[0], DBUser, 64);
  std::memcpy(saved[1], DBPassword, 64);
  std::memcpy(saved[2], DBAdminPassword, 64);
  std::memcpy(saved[3], ServerVal, 64);
  std::snprintf(DBUser, 64, "meteruser");
  std::snprintf(DBPassword, 64, "s3cret");
  std::snprintf(DBAdminPassword, 64, "adm1n");
  std::snprintf(ServerVal, 64, "dbhost");
  const std::string file = "/data/Tesmora.ext";
  const std::string dp = DataPathVal;
  using E = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* kind;
    E entries;
  } const cases[] = {
      {"ZEL", {{"Description", "ZEL database"}, {"DATABASE", "ZEL database"}, {"Servername", "dbhost"}}},
      {"EXCEL", {{"FIRSTROWHASNAMES", "1"}, {"READONLY", "FALSE"}, {"CREATE_DB", "\"" + file + "\""}, {"DBQ", file}}},
      {"MYSQL", {{"DATABASE", "Tesmora"}, {"server", "dbhost"}, {"option", "8192"}}},
      {"ORACLE", {}},
      {"POSTGRE", {{"CommLog", "0"}, {"Debug", "0"}}},
      {"INTERBASE", {}},
      {"MSSQL",
       {{"server", "dbhost"},
        {"UseProcForPrepare", "0"},
        {"Database", "Tesmora"},
        {"NETWORK", "dbmssocn"},
        {"Address", "dbhost"}}},
      {"FIREBIRD", {{"DATABASE", file}}},
      {"PARADOX", {{"DEFAULTDIR", dp}, {"EXCLUSIVE", "false"}, {"PARADOXNETPATH", dp}}},
      {"ACCESS", {{"Description", "'Tesmora DB'"}, {"DBQ", file}}},
      {"CACHE", {{"Description", "'Tesmora DB'"}, {"DBQ", file}}},
  };
  for (const Case& c : cases) {
    // DsnAttributes builds the full text with the credentials; DsnEntries takes from it the pairs
    // to be stored, without the name of the source, the user or the password.
    const std::string attrs = DsnAttributes(c.kind, "Tesmora", file.c_str());
    EXPECT_EQ(DsnEntries(attrs), c.entries) << c.kind;
  }
  // The same MYSQL text that gave three entries above does hold user and password, so it is
  // DsnEntries that leaves them out.
  EXPECT_EQ(DsnAttributes("MYSQL", "Tesmora", file.c_str()),
            "DSN=Tesmora;DATABASE=Tesmora;server=dbhost;user=meteruser;password=s3cret;option=8192");
  static const char kZel[] =
      "DSN=Tesmora\0Description=ZEL database\0DATABASE=ZEL database\0Servername=dbhost\0"
      "Username=SYSDBA\0Password=adm1n\0";
  // ZEL separates its attributes with zero bytes instead of semicolons and ends the list with two
  // of them: one is written in the literal, the other is the literal's own terminator, which
  // sizeof counts.
  EXPECT_EQ(DsnAttributes("ZEL", "Tesmora", file.c_str()), std::string(kZel, sizeof kZel));
  EXPECT_EQ(DsnAttributes("FIREBIRD", "Tesmora", file.c_str()),
            "DSN=Tesmora;DATABASE=" + file + ";UID=SYSDBA;PWD=adm1n");
  std::memcpy(DBUser, saved[0], 64);
  std::memcpy(DBPassword, saved[1], 64);
  std::memcpy(DBAdminPassword, saved[2], 64);
  std::memcpy(ServerVal, saved[3], 64);
}

// ---- data sources ----

TEST_F(LiteOdbcTest, MissingDataSourceIsCreatedWithoutCredentials) {
  // Marked passwords, so that a search of the stored sources can show whether one got through.
  std::snprintf(DBPassword, sizeof DBPassword, "s3cret");
  std::snprintf(DBAdminPassword, sizeof DBAdminPassword, "adm1n");
  ASSERT_EQ(CheckDrivers_odbc("FIREBIRD", nullptr, 0), 1);
  EXPECT_STREQ(DriverName, tk::OdbcIni::kSqliteFirebirdDriver);
  // The drivers have to be checked first: that call sets DriverName, which the new source is
  // created with.
  EXPECT_EQ(CheckDSN_odbc(dsn_.c_str(), "FIREBIRD"), 1);
  const std::string sources = ini_->Sources();
  EXPECT_EQ(sources, "[" + dsn_ + "]\nDriver=SQLite3 as FIREBIRD\nDATABASE=" + DbFile(dsn_) + "\n\n");
  for (const char* secret : {"s3cret", "adm1n", "SYSDBA"})
    EXPECT_EQ(sources.find(secret), std::string::npos) << secret << " in\n" << sources;
  EXPECT_EQ(Count(LogText(), "Create DSN " + dsn_), 1u);
  // The clock is the test's own, so the two seconds pass without waiting.
  EXPECT_EQ(clock_.MonotonicMs(), 2000u);  // the pause after a new source

  // Found with its driver (any case of the name): kept as it is.
  const std::string own = NewDsn();
  ini_->AddSource(own, tk::OdbcIni::kSqliteFirebirdDriver, {{"Database", dir_ + "/own.db"}});
  const std::string before = ini_->Sources();
  // Only the first letter changes, which is enough to show that an existing source is found
  // without regard to case, and that no second one is made beside it.
  std::string lower = own;
  lower[0] = 'd';
  EXPECT_EQ(CheckDSN_odbc(lower.c_str(), "FIREBIRD"), 1);
  EXPECT_EQ(ini_->Sources(), before);
  EXPECT_EQ(Count(LogText(), "Create DSN"), 1u);

  // Names that are no plain names never reach odbc.ini or the data path.
  for (const char* bad : {"../etc/x", "a]b", "A;PWD=x", "", ".hidden", "a b"})
    EXPECT_EQ(CheckDSN_odbc(bad, "FIREBIRD"), 0) << bad;
  // Several of the refused names would change their meaning further on: "]" would close a section
  // header in odbc.ini early, ";" would start another attribute, and "../" would lead the database
  // file out of its directory.
  EXPECT_EQ(ini_->Sources(), before);
  int err = 0;
  EXPECT_EQ(ODBC_Open("../x", &err), nullptr);
  EXPECT_EQ(err, kOpenLocalFailed);
}

TEST_F(LiteOdbcTest, DataSourceOfAnotherDriverIsRebuiltOnlyWhenAllowed) {
  ini_->AddSource(dsn_, tk::OdbcIni::kPgDriver, {{"Database", dir_ + "/other"}});
  const std::string before = ini_->Sources();
  int err = 0;
  EXPECT_EQ(ODBC_Open(dsn_.c_str(), &err), nullptr);
  EXPECT_EQ(err, kOpenLocalFailed);
  // RepairDSN is not set yet, so the source of the other driver stays exactly as it was and the
  // log asks for a rebuild.
  EXPECT_EQ(ini_->Sources(), before);
  EXPECT_EQ(Count(LogText(), "DSN '" + dsn_ + "' must use FIREBIRD driver!\n\t Please, rebuild ODBC Data source"), 1u)
      << LogText();

  RepairDSN = 1;
  _qodbc* q = Open(dsn_.c_str());
  ASSERT_NE(q, nullptr);
  const std::string log = LogText();
  EXPECT_EQ(Count(log, "Delete DSN " + dsn_ + " (PostgreSQL ANSI)"), 1u) << log;
  EXPECT_EQ(Count(log, "Create DSN " + dsn_), 1u) << log;
  // The old source has to go before the new one is written under the same name.
  EXPECT_LT(log.find("Delete DSN"), log.find("Create DSN"));
  const std::string after = ini_->Sources();
  EXPECT_NE(after.find("Driver=SQLite3 as FIREBIRD"), std::string::npos) << after;
  // The old source's database path contained "other". Its absence shows that the source was made
  // afresh and that no old entry was carried over.
  EXPECT_EQ(after.find("other"), std::string::npos) << after;
}

// Plays an installer that refuses to write; zero means failure here, unlike the ODBC calls, where
// zero is success.
BOOL RefuseWrite(LPCSTR, LPCSTR) { return 0; }
SQLRETURN DiskFull(WORD i, DWORD* code, LPSTR msg, WORD size, WORD* len) {
  // As with the diagnostic records, the number starts at 1, and SQL_NO_DATA tells the caller to
  // stop asking.
  if (i > 1) return SQL_NO_DATA;
  *code = ODBC_ERROR_REQUEST_FAILED;
  *len = static_cast<WORD>(std::snprintf(msg, size, "disk full"));
  return SQL_SUCCESS;
}

TEST_F(OdbcTest, InstallerFailuresAreLoggedWithoutPasswords) {
  ini_->SetDrivers({{"Firebird ODBC", "/nonexistent/fb.so"}, {"Microsoft Access Driver (*.mdb)", "/nonexistent/a.so"}});
  std::snprintf(DBAdminPassword, sizeof DBAdminPassword, "adm1n");
  UseKind("FIREBIRD");
  ASSERT_EQ(CheckDrivers_odbc("FIREBIRD", nullptr, 0), 1);
  OdbcCalls().WriteDSNToIni = RefuseWrite;
  OdbcCalls().InstallerError = DiskFull;
  const std::string dsn = NewDsn();
  EXPECT_EQ(CheckDSN_odbc(dsn.c_str(), "FIREBIRD"), 0);
  std::string log = LogText();
  // The logged line shows the attributes only up to the database. The full FIREBIRD text goes on
  // with user and password, which must not reach the log.
  EXPECT_EQ(Count(log, "SQLConfigDataSource(Firebird ODBC, DSN=" + dsn + ";DATABASE=" + dir_ + "/" + dsn +
                           ".gdb) : disk full"),
            1u)
      << log;
  EXPECT_EQ(log.find("adm1n"), std::string::npos);
  EXPECT_EQ(log.find("Create DSN"), std::string::npos);
  EXPECT_EQ(ini_->Sources(), "");

  // ACCESS: the source is made, but only the driver's own set-up routine
  // could make the empty database file, and this one has none.
  OdbcCalls() = DefaultOdbcCalls();
  // The driver found for FIREBIRD has to be forgotten before the kind changes. The default calls
  // are put back first, so that this part writes a real source.
  OdbcBackendReset();
  UseKind("ACCESS");
  ASSERT_EQ(CheckDrivers_odbc("ACCESS", nullptr, 0), 1);
  // The check fails as a whole because the database file could not be made, yet the source written
  // before that stays, as the last line of this test confirms.
  EXPECT_EQ(CheckDSN_odbc(dsn.c_str(), "ACCESS"), 0);
  log = LogText();
  const std::string file = dir_ + "/" + dsn + ".mdb";
  EXPECT_EQ(Count(log, "Create DSN " + dsn), 1u) << log;
  EXPECT_EQ(Count(log, "SQLConfigDataSource(Microsoft Access Driver (*.mdb), CREATE_DB=\"" + file + "\" General) error"),
            1u)
      << log;
  EXPECT_NE(ini_->Sources().find("DBQ=" + file), std::string::npos) << ini_->Sources();
}

TEST_F(OdbcTest, PostgreSourceIsCreatedWithTheDriversTraceOffAndConnectFailsWithTheDriversText) {
  if (!HaveDriver("psqlodbca.so")) GTEST_SKIP() << "the PostgreSQL ODBC driver is not installed";
  UseKind("POSTGRE");
  std::snprintf(DBPassword, sizeof DBPassword, "s3cret");
  ASSERT_EQ(CheckDrivers_odbc("POSTGRE", nullptr, 0), 1);
  EXPECT_STREQ(DriverName, tk::OdbcIni::kPgDriver);
  EXPECT_EQ(CheckDSN_odbc("PgBare", "POSTGRE"), 1);
  EXPECT_EQ(ini_->Sources(), "[PgBare]\nDriver=PostgreSQL ANSI\nCommLog=0\nDebug=0\n\n");
  // No server listens where the source points: the connect reports the driver's text.
  ini_->AddSource("PgNowhere", tk::OdbcIni::kPgDriver, {{"Servername", dir_ + "/nosock"}, {"Port", "1"}});
  // The server name is a path to a directory without a socket, so the connect fails on this
  // machine and needs no network.
  int err = 0;
  EXPECT_EQ(ODBC_Open("PgNowhere", &err), nullptr);
  EXPECT_EQ(err, kOpenLocalFailed);
  const std::string trace = TraceLines();
  EXPECT_NE(trace.find("ConnectDatabase()->SQLConnect() error: SQL ErrState:08001"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("s3cret"), std::string::npos);
}

// ---- the engine over the SQLite ODBC driver ----

TEST_F(LiteOdbcTest, StartupCheckCreatesBothSchemasOnceAndQuotesReservedWords) {
  // The start-up check works on two fixed names, so it needs them unused in this process;
  // otherwise tables left by another test would spoil the counts below.
  if (!ClaimFixedNames()) GTEST_SKIP() << "TesmoraCNF and Tesmora served another test of this process";
  char msg[1024] = "";
  ASSERT_EQ(_VerifyDB(msg, sizeof msg), 1) << msg << "\n" << LogText();
  const auto cnf = Schema(DbFile("TESMORACNF"));
  const auto data = Schema(DbFile("TESMORA"));
  // 20 tables here and 6 in the data database make the 26 "create table" lines counted in the log.
  EXPECT_EQ(cnf.size(), 20u);
  EXPECT_EQ(data.size(), 6u);
  ASSERT_TRUE(data.count("CURRENT"));
  // CURRENT, TYPE and NOTES come back in quotes from the stored schema, so the quoting reached the
  // database and not just the statement text.
  EXPECT_EQ(data.at("CURRENT").find("CREATE TABLE \"CURRENT\"("), 0u) << data.at("CURRENT");
  ASSERT_TRUE(cnf.count("TB_OBJECTS"));
  EXPECT_NE(cnf.at("TB_OBJECTS").find("\"TYPE\" INTEGER"), std::string::npos) << cnf.at("TB_OBJECTS");
  EXPECT_NE(cnf.at("TB_DEVICES").find("\"NOTES\" BLOB"), std::string::npos) << cnf.at("TB_DEVICES");
  // This copy also marks a place: after the second start only the text behind its end is searched.
  std::string log = LogText();
  EXPECT_EQ(Count(log, "Create DSN"), 2u) << log;
  EXPECT_EQ(Count(log, "create table"), 26u) << log;

  // A second start (a new process: nothing remembered) changes nothing.
  ResetVerifyDB();
  OdbcBackendReset();
  const std::string sources = ini_->Sources();
  ASSERT_EQ(_VerifyDB(msg, sizeof msg), 1) << msg;
  EXPECT_EQ(LogText().substr(log.size()).find("create table"), std::string::npos);
  EXPECT_EQ(LogText().substr(log.size()).find("Create DSN"), std::string::npos);
  EXPECT_EQ(LogText().substr(log.size()).find(" add "), std::string::npos);
  // Comparing the complete schemas also catches changes that leave no line in the log.
  EXPECT_EQ(Schema(DbFile("TESMORACNF")), cnf);
  EXPECT_EQ(Schema(DbFile("TESMORA")), data);
  EXPECT_EQ(ini_->Sources(), sources);

  // The block lists the tables it found.
  _qodbc* q = Open("TESMORA");
  ASSERT_NE(q, nullptr);
  int32_t n = 0;
  uint32_t len = sizeof n;
  EXPECT_EQ(ODBC_GetData(q, -200, &len, &n), 0);
  EXPECT_EQ(n, 6);
}

TEST_F(LiteOdbcTest, DriverFaultInsideFetchEndsTheResult) {
  _qodbc* q = Open(dsn_.c_str());
  ASSERT_NE(q, nullptr);
  Exec(q, "CREATE TABLE T(A integer)");
  Exec(q, "INSERT INTO T VALUES(1)");
  Exec(q, "SELECT A FROM T");
  // The call is replaced after the SELECT was executed, so the fault strikes when ODBC_Fetch first
  // pumps rows.
  OdbcCalls().Fetch = ThrowingFetch;
  EXPECT_EQ(ODBC_Fetch(q), -1);
  EXPECT_STREQ(q->error, "PumpODBC() error: Exeption in SQLFetch");
  OdbcCalls() = DefaultOdbcCalls();
  // The same block takes the next statement after the fault. Its error text starts with the failed
  // statement itself, followed by the driver's record, with nothing left of the fetch error.
  EXPECT_EQ(ODBC_Execute(q, "SELECT NOPE FROM T"), 0);
  EXPECT_EQ(std::string(q->error).find("SELECT NOPE FROM T SQL ErrState:"), 0u) << q->error;
}

}  // namespace
