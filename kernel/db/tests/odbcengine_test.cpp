// The engine over real ODBC drivers: rows, long data and table lookups give
// what the native SQLite back-end gives, on SQLite through its ODBC driver
// and on a PostgreSQL server.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

#include "db/Add2Trend.h"
#include "db/AggFunc.h"
#include "cache/CashQue.h"
#include "cache/CurCashProcess.h"
#include "cache/GetOIdInfo.h"
#include "tests/OdbcFixture.h"
#include "cache/PostRing.h"
#include "Process.h"
#include "base/Registry.h"
#include "base/Settings.h"
#include "SettingsStore.h"
#include "db/quvdb.h"
#include "db/tesmoradb.h"

namespace {

std::vector<std::string> ValueTable() {
  return {
      std::string("CREATE TABLE RT(OBJID integer, DT integer, VAL ") + R8type +
          ", ATTR integer, NAME varchar(4000))",
      "INSERT INTO RT VALUES(1, 1600000000, 2.5, 0, 'alpha')",
      "INSERT INTO RT VALUES(2, 0, 0, 256, '')",
      "INSERT INTO RT VALUES(3, -5, -0.125, 65535, 'Привет, мир')",
      "INSERT INTO RT VALUES(4, 2147483647, 1099511627776.25, 1, '" + std::string(2990, 'x') + "0123456789')",
      "INSERT INTO RT VALUES(5, 7, NULL, NULL, NULL)",
  };
}
constexpr const char* kValueSelect = "SELECT OBJID,DT,VAL,ATTR,NAME FROM RT ORDER BY OBJID";

// 5,000 bytes that end in zeros.
mem Blob5000() {
  mem m;
  MemInit(&m);
  std::mt19937 rng(5000);
  std::string bytes(5000, '\0');
  for (size_t i = 0; i + 10 < bytes.size(); ++i) bytes[i] = static_cast<char>(rng());
  MemAdd(&m, bytes.data(), static_cast<uint32_t>(bytes.size()));
  return m;
}

// What the native SQLite back-end reads back of the value table.
OdbcRows NativeRows(OdbcTest* t) {
  const std::string kind = SQLtypeVal;
  t->UseKind("SQLITE");
  _qodbc* q = t->Open("Native");
  OdbcRows rows;
  if (q) {
    for (const std::string& sql : ValueTable()) t->Exec(q, sql.c_str());
    rows = ReadRows(q, kValueSelect);
    t->Close(q);
  }
  t->UseKind(kind.c_str());
  return rows;
}

// The checks every ODBC driver must pass on the data source `dsn`.
void SameRowsAsNative(OdbcTest* t, const std::string& dsn) {
  const OdbcRows native = NativeRows(t);
  ASSERT_EQ(native.rows.size(), 5u);
  _qodbc* q = t->Open(dsn.c_str());
  ASSERT_NE(q, nullptr);
  for (const std::string& sql : ValueTable()) t->Exec(q, sql.c_str());
  OdbcRows odbc = ReadRows(q, kValueSelect);
  // Drivers describe long varchar columns as long texts (-1): text all the same.
  std::replace(odbc.types.begin(), odbc.types.end(), -1, 12);
  EXPECT_EQ(odbc.types, native.types);
  ASSERT_EQ(odbc.rows.size(), native.rows.size());
  for (size_t r = 0; r < native.rows.size(); ++r) EXPECT_EQ(odbc.rows[r], native.rows[r]) << "row " << r + 1;
  // The long text came in pieces and is joined without terminators.
  EXPECT_EQ(odbc.rows[3][4].size(), 3000u);
  EXPECT_EQ(odbc.rows[3][4].substr(2985), "xxxxx0123456789");
  EXPECT_EQ(odbc.rows[1][4], "");
  EXPECT_EQ(odbc.rows[4][2], "");  // NULL

  // The error text names the statement and the driver's records.
  EXPECT_EQ(ODBC_Execute(q, "SELECT NOPE FROM RT"), 0);
  EXPECT_EQ(std::string(q->error).find("SELECT NOPE FROM RT SQL ErrState:"), 0u) << q->error;
}

// Doubles bound to a statement's markers are stored exactly; NaN is NULL.
void BoundDoublesAreExact(OdbcTest* t, const std::string& dsn) {
  _qodbc* q = t->Open(dsn.c_str());
  ASSERT_NE(q, nullptr);
  t->Exec(q, (std::string("CREATE TABLE BD(ID integer, VAL ") + R8type + ")").c_str());
  const double vals[] = {1.2e16, 1.23e-7, 0.1 + 0.2, -9.87654321012345e-300, 123456789.123456789, std::nan("")};
  ASSERT_EQ(ODBC_ExecuteBound(q, "INSERT INTO BD(ID,VAL) VALUES (1,?),(2,?),(3,?),(4,?),(5,?),(6,?);", vals, 6), 1)
      << q->error;
  EXPECT_EQ(q->rowCount, 6);
  tesmora db(q);
  db.SetThrow(0);
  ASSERT_EQ(db.Execute("SELECT ID,VAL FROM BD WHERE VAL IS NOT NULL ORDER BY ID"), 1) << db.Error();
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(db.Fetch(), 0) << i;
    EXPECT_EQ(db.GetInt(1), i + 1);
    EXPECT_EQ(db.GetDouble(2), vals[i]) << i;
  }
  EXPECT_EQ(db.Fetch(), 100);
  ASSERT_EQ(db.Execute("SELECT ID FROM BD WHERE VAL IS NULL"), 1);
  ASSERT_EQ(db.Fetch(), 0);
  EXPECT_EQ(db.GetInt(1), 6);
  // The session's form: the rows it changed are counted.
  const double v = 7.000000000000001;
  ASSERT_EQ(db.ExecuteBound(&v, 1, "UPDATE BD SET VAL=? WHERE ID>%d", 4), 1) << db.Error();
  EXPECT_EQ(q->rowCount, 2);
  ASSERT_EQ(db.Execute("SELECT COUNT(*) FROM BD WHERE VAL=7.000000000000001"), 1);
  ASSERT_EQ(db.Fetch(), 0);
  EXPECT_EQ(db.GetInt(1), 2);
  // A statement the server refuses fails with its text.
  EXPECT_EQ(ODBC_ExecuteBound(q, "INSERT INTO NOPE(VAL) VALUES(?)", vals, 1), 0);
  EXPECT_NE(std::string(q->error).find("NOPE"), std::string::npos) << q->error;
}

// Values of every kind bound to a statement's markers come back equal, and
// a BLOB statement whose literals hold quotes and a '?' binds its one marker.
void BoundValuesComeBackEqual(OdbcTest* t, const std::string& dsn) {
  _qodbc* q = t->Open(dsn.c_str());
  ASSERT_NE(q, nullptr);
  t->Exec(q, (std::string("CREATE TABLE BV(ID integer, VAL ") + R8type + ", TXT varchar(255), DATA " + BLOBtype +
              ")").c_str());
  const std::string text = "Meter \"A' \\ x,\x01\t?\xD1\xF7\xB8\xF2";
  std::string blob;
  for (int i = 0; i < 256; ++i) blob += static_cast<char>(i);
  const double reals[] = {4.9406564584124654e-324, 1e-310, 0.1, -1.7976931348623157e308};
  for (int i = 0; i < 4; ++i) {
    TsValue v[4];
    v[0].kind = TsValue::kInt, v[0].i = i == 0 ? -2147483647 - 1 : i;
    v[1].kind = TsValue::kReal, v[1].d = reals[i];
    v[2].kind = TsValue::kText, v[2].data = text.data(), v[2].len = static_cast<uint32_t>(text.size());
    v[3].kind = TsValue::kBlob, v[3].data = blob.data(), v[3].len = static_cast<uint32_t>(blob.size());
    ASSERT_EQ(ODBC_ExecuteValues(q, "INSERT INTO BV(ID,VAL,TXT,DATA) VALUES (?,?,?,?)", v, 4), 1) << q->error;
  }
  tesmora db(q);
  db.SetThrow(0);
  ASSERT_EQ(db.Execute("SELECT ID,VAL,TXT,DATA FROM BV ORDER BY ID"), 1) << db.Error();
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(db.Fetch(), 0) << i;
    EXPECT_EQ(db.GetInt(1), i == 0 ? -2147483647 - 1 : i);
    const double d = db.GetDouble(2);
    EXPECT_EQ(std::memcmp(&d, &reals[i], sizeof d), 0) << i << ": " << d;
    EXPECT_EQ(std::string(db.GetString(3)), text) << i;
    uint32_t len = 0;
    void* data = nullptr;
    ASSERT_EQ(ODBC_Locate(q, 4, &len, &data), 0);
    EXPECT_EQ(std::string(static_cast<const char*>(data), len), blob) << i;
  }
  // The one marker of a BLOB statement among literals that hold quotes and a '?'.
  mem m;
  MemInit(&m);
  MemAdd(&m, "fresh", 5);
  EXPECT_EQ(Engine.File2DB(q, "UPDATE BV SET DATA=? WHERE TXT<>'x\"y?''z' AND ID=1", &m), 0) << q->error;
  MemFree(&m);
  ASSERT_EQ(db.Execute("SELECT DATA FROM BV WHERE ID=1"), 1) << db.Error();
  ASSERT_EQ(db.Fetch(), 0);
  uint32_t len = 0;
  void* data = nullptr;
  ASSERT_EQ(ODBC_Locate(q, 1, &len, &data), 0);
  EXPECT_EQ(std::string(static_cast<const char*>(data), len), "fresh");
  // A statement without a marker is refused.
  MemInit(&m);
  EXPECT_NE(Engine.File2DB(q, "UPDATE BV SET TXT='?' WHERE ID=2", &m), 0);
  MemFree(&m);
}

void LongDataComesBackWhole(OdbcTest* t, const std::string& dsn) {
  _qodbc* q = t->Open(dsn.c_str());
  ASSERT_NE(q, nullptr);
  t->Exec(q, (std::string("CREATE TABLE BL(ID integer, DATA ") + BLOBtype + ")").c_str());
  mem in = Blob5000();
  EXPECT_EQ(ODBC_PutLongData(q, "INSERT INTO BL(ID, DATA) VALUES(1, ?)", &in), 0) << q->error;
  mem out;
  MemInit(&out);
  EXPECT_EQ(ODBC_GetLongData(q, "SELECT DATA FROM BL WHERE ID=1", &out), 5000) << q->error;
  EXPECT_EQ(MemBytes(out), MemBytes(in));

  // The raw bytes through the pump: all of them, the zeros at the end too.
  ASSERT_EQ(Engine.File2DB(q, "INSERT INTO BL(ID, DATA) VALUES(2, ?)", &in), 0) << q->error;
  t->Exec(q, "SELECT DATA FROM BL WHERE ID=2");
  ASSERT_EQ(ODBC_Fetch(q), 0) << q->error;
  uint32_t len = 0;
  ASSERT_EQ(ODBC_GetData(q, 1, &len, nullptr), 0);
  ASSERT_EQ(len, 5000u);
  std::vector<uint8_t> bytes(len);
  ASSERT_EQ(ODBC_GetData(q, 1, &len, bytes.data()), 0);
  EXPECT_EQ(bytes, MemBytes(in));
  EXPECT_EQ(ODBC_Fetch(q), 100);

  // A failing statement is reported as a failure.
  EXPECT_EQ(ODBC_PutLongData(q, "INSERT INTO NOPE(DATA) VALUES(?)", &in), -1);
  EXPECT_NE(std::string(q->error).find("File2DB() error:"), std::string::npos) << q->error;

  // Blocks the way the block store reads them: the BLOB, then Par and DT.
  t->Exec(q, (std::string("CREATE TABLE T2(OBJID integer, DT integer, PAR ") + R8type + ", DATABLOCK " + BLOBtype +
              ")")
                 .c_str());
  ASSERT_EQ(Engine.File2DB(q, "INSERT INTO T2 VALUES(1, 77, 2.5, ?)", &in), 0) << q->error;
  ASSERT_EQ(Engine.File2DB(q, "INSERT INTO T2 VALUES(2, 78, NULL, ?)", &in), 0) << q->error;
  mem block;
  MemInit(&block);
  ASSERT_EQ(Engine.DB2File(q, "SELECT DATABLOCK,PAR,DT FROM T2 ORDER BY OBJID", &block, 1), 0) << q->error;
  EXPECT_EQ(MemBytes(block), MemBytes(in));
  double par = 0;
  int32_t dt = 0;
  EXPECT_EQ(Engine.LcGetData(q, 2, &par, sizeof par), 8);
  EXPECT_EQ(par, 2.5);
  EXPECT_EQ(Engine.LcGetData(q, 3, &dt, sizeof dt), 4);
  EXPECT_EQ(dt, 77);
  ASSERT_EQ(Engine.DB2File(q, nullptr, &block, 1), 0) << q->error;
  EXPECT_EQ(MemLen(&block), 5000u);
  EXPECT_EQ(Engine.LcGetData(q, 2, &par, sizeof par), 0);  // NULL
  EXPECT_EQ(Engine.DB2File(q, nullptr, &block, 1), -1);
  EXPECT_EQ(q->result, 0);  // no row, no error
  MemFree(&in);
  MemFree(&out);
  MemFree(&block);
}

// What the consumer filed, read back through the query blocks: the Trend
// rows, the block store's SELECT= rows of a parameter and of its mirror, a
// NEAREST= answer and the current values.
struct FiledValues {
  OdbcRows trend, select, mirror;
  std::string nearest;
  std::vector<std::string> current;
  // A host's handle: rows of SELECT=, the aggregate, rows of SELECT= and of
  // SELECT 1 after it.
  std::string handle;
};

// Starts the installation on the bound engine (start-up check, configuration
// into the cache), posts values, runs the consumer and reads them back.
FiledValues FileAndReadBack(OdbcTest* t) {
  FiledValues out;
  ResetVerifyDB();
  char msg[1024] = "";
  EXPECT_EQ(_VerifyDB(msg, sizeof msg), 1) << msg;
  tesmora cnf, data;
  cnf.SetThrow(0);
  data.SetThrow(0);
  EXPECT_EQ(cnf.Open("TesmoraCNF"), 1);
  EXPECT_EQ(data.Open("Tesmora"), 1);
  // Parameter 5 plain, 6 with a coefficient and one decimal place, 7 a
  // mirror of 6 scaled by 10.
  t->Exec(cnf.Block(), "DELETE FROM TB_Objects");
  t->Exec(cnf.Block(), "DELETE FROM TB_Devices");
  t->Exec(cnf.Block(), "INSERT INTO TB_Devices(DevId,IsBranch,SerialNumb,Name,ConnId,TmFrom) "
                       "VALUES (1,0,'SN-1','Счётчик',0,0)");
  t->Exec(cnf.Block(), "INSERT INTO TB_Objects(ObjId,Type,DevId,Name,Period,Calc,CalcId,Koeff,DcPoint) "
                       "VALUES (5,1,1,'Напряжение',0,0,0,1,0)");
  t->Exec(cnf.Block(), "INSERT INTO TB_Objects(ObjId,Type,DevId,Name,Period,Calc,CalcId,Koeff,DcPoint) "
                       "VALUES (6,1,1,'Energy',1800,0,0,2,11)");
  t->Exec(cnf.Block(), "INSERT INTO TB_Objects(ObjId,Type,DevId,Name,Period,Calc,CalcId,Koeff,DcPoint) "
                       "VALUES (7,1,1,'Mirror',1800,6,6,10,0)");
  EXPECT_EQ(GetOIdInfo(&cnf, kKindDevice), 1);
  EXPECT_EQ(GetOIdInfo(&cnf, kKindParam), 1);

  constexpr uint32_t kT0 = 1600000200;
  for (int i = 0; i < 12; ++i)  // enough for a packed block
    EXPECT_EQ(CurCashPost(kPostArchive | 6, kT0 + i * 1800, 0.5 * i + 0.04, 3), 1);
  EXPECT_EQ(CurCashPost(kPostArchive | 6, kT0 + 12 * 1800, 0.75, kAttrRaw | 3), 1);
  EXPECT_EQ(CurCashPost(kPostCurrent | 5, kT0 + 5, 230.5, 3), 1);
  EXPECT_EQ(CurCashPost(kPostArchive | 5, kT0 + 70000, -1.25, 1), 1);
  while (CurCashProcess(&data, &cnf)) {
  }
  // What the main thread writes at its periodic flush.
  Quv.Save();
  _qodbc* q = data.Block();
  EXPECT_EQ(ODBC_FlushTrend(q), 1) << q->error;
  // A restart files again what the main thread took before it but did not
  // commit: values stored already, beside a new one, in one batch. Filing a
  // value again changes nothing, and the new one is stored.
  for (int i = 10; i < 12; ++i) EXPECT_EQ(CurCashPost(kPostArchive | 6, kT0 + i * 1800, 0.5 * i + 0.04, 3), 1);
  EXPECT_EQ(CurCashPost(kPostArchive | 6, kT0 + 900, 2.25, 3), 1);
  EXPECT_EQ(CurCashPost(kPostArchive | 6, kT0 + 12 * 1800, 0.75, kAttrRaw | 3), 1);
  while (CurCashProcess(&data, &cnf)) {
  }
  EXPECT_EQ(Quv.Save(), 1) << q->error;
  EXPECT_EQ(ODBC_FlushTrend(q), 1) << q->error;

  out.trend = ReadRows(q, "SELECT OBJID,DT,VAL,ATTR FROM Trend ORDER BY OBJID,DT");
  out.select = ReadRows(q, "SELECT=6 FROM=0 TO=0");
  out.mirror = ReadRows(q, "select=7 from=1600000000 to=1600010000");
  char nearest[64];
  std::snprintf(nearest, sizeof nearest, "NEAREST=6 FOR=%u LIM=0 MASK=111", kT0 + 1800);
  EXPECT_EQ(ODBC_Execute(q, nearest), 0);
  out.nearest = q->error;
  for (uint32_t oid : {5u, 6u, 7u}) {
    uint32_t tm = 0;
    double v = 0;
    char buf[64];
    const int r = ODBC_GetCurrent(nullptr, oid, nullptr, &tm, &v);
    std::snprintf(buf, sizeof buf, "%d %u %.6f", r, tm, v);
    out.current.push_back(buf);
  }
  // A host opens the data database by the name as it writes it; an
  // aggregate on its handle leaves the handle the host's.
  int err = -1;
  if (_qodbc* h = ODBC_Open("Tesmora", &err)) {
    const size_t before = ReadRows(h, "SELECT=6 FROM=0 TO=0").rows.size();
    uint32_t tm = 0;
    double sum = 0;
    const int n = ODBC_Aggregate(h, 6, 0, 0xFFFFFFF0, kAggSum, &tm, &sum);
    const size_t after = ReadRows(h, "SELECT=6 FROM=0 TO=0").rows.size();
    const size_t one = ReadRows(h, "SELECT 1").rows.size();
    char buf[96];
    std::snprintf(buf, sizeof buf, "%zu %d %.6f %zu %zu", before, n, sum, after, one);
    out.handle = buf;
    EXPECT_EQ(ODBC_Close(h), 1);
  } else {
    ADD_FAILURE() << "ODBC_Open: " << err;
  }
  Quv.SetDB(nullptr);
  data.Close();
  cnf.Close();
  return out;
}

// The same values filed on the native SQLite back-end and on the engine
// the test bound give the same rows.
void FiledValuesAreThoseOfTheNativeBackend(OdbcTest* t) {
  const std::string kind = SQLtypeVal;
  const int savedMax = MaxObjects, savedTrend = TREND, savedInstance = LicenzNumb;
  MaxObjects = 2000;
  TREND = 2;
  LicenzNumb = 0;
  RgStore() = ts::SettingsStore(t->DbFile("registry.ini"));
  InstallTrendWrites();
  ASSERT_EQ(CurCashQueInit(), 1);
  CashQue->pidMain = ts::CurrentProcessId();
  CashQue->tidMain = ts::CurrentThreadId();
  CashQue->bNoGui = 1;
  InstallCurrentReads();
  InstallConsumer();
  const OdbcHooks hooks = Hooks;
  QuvInstallOdbc();
  const ConsumerSeams seams = GetConsumerSeams();
  SetConsumerSeams(ConsumerSeams{});

  t->UseKind("SQLITE");
  const FiledValues native = FileAndReadBack(t);
  t->UseKind(kind.c_str());
  const FiledValues odbc = FileAndReadBack(t);

  SetConsumerSeams(seams);
  Hooks = hooks;
  CCResetJobs();
  CurCashQueFree();
  MyRegDetach();
  MaxObjects = savedMax;
  TREND = savedTrend;
  LicenzNumb = savedInstance;

  ASSERT_EQ(native.trend.rows.size(), 15u);
  ASSERT_EQ(native.select.rows.size(), 14u);
  EXPECT_EQ(native.select.rows[13][1], std::string("\0\0\0\0\0\0\xf8?", 8));  // 0.75 x 2
  ASSERT_EQ(native.mirror.rows.size(), 7u);
  EXPECT_EQ(native.current, (std::vector<std::string>{"1 1600070200 -1.250000", "1 1600021800 1.500000",
                                                       "1 0 0.000000"}));
  EXPECT_EQ(odbc.trend.rows, native.trend.rows);
  EXPECT_EQ(odbc.select.types, native.select.types);
  EXPECT_EQ(odbc.select.rows, native.select.rows);
  EXPECT_EQ(odbc.mirror.rows, native.mirror.rows);
  EXPECT_EQ(odbc.nearest, native.nearest);
  EXPECT_EQ(odbc.current, native.current);
  EXPECT_EQ(native.handle.substr(0, 6), "14 14 ") << native.handle;
  EXPECT_EQ(native.handle.substr(native.handle.size() - 5), " 14 1") << native.handle;
  EXPECT_EQ(odbc.handle, native.handle);
}

// ---- block saves: one transaction, statements prepared once ----

struct TranCalls {
  static inline int prepares = 0, commits = 0, rollbacks = 0;
  static SQLRETURN Prepare(SQLHSTMT s, SQLCHAR* sql, SQLINTEGER n) {
    ++prepares;
    return SQLPrepare(s, sql, n);
  }
  static SQLRETURN EndTran(SQLSMALLINT t, SQLHANDLE h, SQLSMALLINT how) {
    ++(how == SQL_COMMIT ? commits : rollbacks);
    return SQLEndTran(t, h, how);
  }
};

int CountRows(OdbcTest* t, _qodbc* q, const char* sql) {
  t->Exec(q, sql);
  int32_t n = -1;
  uint32_t len = sizeof n;
  EXPECT_EQ(ODBC_Fetch(q), 0) << q->error;
  EXPECT_EQ(ODBC_GetData(q, 1, &len, &n), 0) << q->error;
  ODBC_Flush(q);
  return n;
}

void BlockSavesAreOneTransaction(OdbcTest* t, const std::string& dsn) {
  _qodbc* q = t->Open(dsn.c_str());
  ASSERT_NE(q, nullptr);
  const std::string id = IDtype;
  t->Exec(q, ("CREATE TABLE Trend2(ObjId " + id + " NOT NULL,DT " + id + " NOT NULL,CNT " + id + ",DT2MIN " + id +
              ",DT2MAX " + id + ",Par " + R8type + ",DATABLOCK " + BLOBtype + ",PRIMARY KEY(ObjId,DT))")
                 .c_str());
  char sql[160];
  OdbcCalls().Prepare = TranCalls::Prepare;
  OdbcCalls().EndTran = TranCalls::EndTran;
  TranCalls::prepares = TranCalls::commits = TranCalls::rollbacks = 0;
  constexpr uint32_t kT = 1600000000;
  {
    quvdb store;
    store.SetDB(q);
    // A round of 40 new blocks, then the same blocks changed.
    for (uint32_t oid = 1; oid <= 40; ++oid) store.Add(oid, kT, oid * 0.5, 0, kT);
    ASSERT_EQ(store.Save(), 1) << q->error;
    for (uint32_t oid = 1; oid <= 40; ++oid) store.Add(oid, kT + 60, oid * 0.25, 0, kT);
    ASSERT_EQ(store.Save(), 1) << q->error;
    EXPECT_EQ(TranCalls::commits, 2);
    EXPECT_EQ(TranCalls::prepares, 2);  // the insert and the update, once each
    // A block written meanwhile by someone else refuses the insert: it is
    // written over (its row unreadable) within the batch where the engine
    // goes on after a refused statement, else the batch is rolled back and
    // every block is written on its own.
    for (uint32_t oid = 41; oid <= 45; ++oid) store.Add(oid, kT, 1, 0, kT);
    std::snprintf(sql, sizeof sql, "INSERT INTO Trend2(ObjId,DT,CNT,DT2MIN,DT2MAX) VALUES(43,%u,0,0,0)",
                  kT & 0xFFFF0000u);
    t->Exec(q, sql);
    EXPECT_EQ(store.Save(), 1) << q->error;
    EXPECT_LE(TranCalls::rollbacks, 1);
    EXPECT_EQ(CountRows(t, q, "SELECT count(*) FROM Trend2 WHERE ObjId>40 AND CNT=1"), 5);
    std::snprintf(sql, sizeof sql, "SELECT count(*) FROM Trend2 WHERE CNT=2 AND DT=%u", kT & 0xFFFF0000u);
    EXPECT_EQ(CountRows(t, q, sql), 40);
    store.SetDB(nullptr);
  }
  OdbcCalls() = DefaultOdbcCalls();
  t->Close(q);
}

// ---- SQLite through its ODBC driver ----

TEST_F(LiteOdbcTest, ValueRowsAreThoseOfTheNativeBackend) { SameRowsAsNative(this, dsn_); }

TEST_F(LiteOdbcTest, LongDataComesBackWhole) { LongDataComesBackWhole(this, dsn_); }

TEST_F(LiteOdbcTest, BlockSavesAreOneTransaction) { BlockSavesAreOneTransaction(this, dsn_); }

// (The SQLite ODBC driver keeps 15 digits of a bound double, so the exact
// check runs on the native back-end and the servers.)
TEST_F(OdbcTest, BoundValuesComeBackEqualOnTheNativeBackend) {
  UseKind("SQLITE");
  BoundValuesComeBackEqual(this, "Native");
}

TEST_F(OdbcTest, BoundDoublesAreExactOnTheNativeBackend) {
  UseKind("SQLITE");
  BoundDoublesAreExact(this, "Native");
  // The markers must match the values given: none is left unbound.
  _qodbc* q = Open("Native");
  const double v[2] = {1, 2};
  EXPECT_EQ(ODBC_ExecuteBound(q, "UPDATE BD SET VAL=? WHERE ID=?", v, 1), 0);
  EXPECT_EQ(ODBC_ExecuteBound(q, "UPDATE BD SET VAL=?; UPDATE BD SET ID=?", v, 2), 0);
  Close(q);
}

TEST_F(LiteOdbcTest, FiledValuesAreThoseOfTheNativeBackend) {
  if (!ClaimFixedNames()) GTEST_SKIP() << "TesmoraCNF and Tesmora served another test of this process";
  FiledValuesAreThoseOfTheNativeBackend(this);
}

// ---- PostgreSQL ----

TEST_F(PgOdbcTest, ValueRowsAreThoseOfTheNativeBackend) { SameRowsAsNative(this, dsn_); }

TEST_F(PgOdbcTest, LongDataComesBackWhole) { LongDataComesBackWhole(this, dsn_); }

TEST_F(PgOdbcTest, BlockSavesAreOneTransaction) { BlockSavesAreOneTransaction(this, dsn_); }

TEST_F(PgOdbcTest, BoundDoublesAreExact) { BoundDoublesAreExact(this, dsn_); }
TEST_F(PgOdbcTest, BoundValuesComeBackEqual) { BoundValuesComeBackEqual(this, dsn_); }

TEST_F(PgOdbcTest, FiledValuesAreThoseOfTheNativeBackend) {
  if (!UseFixedNames()) GTEST_SKIP() << "TesmoraCNF and Tesmora served another test of this process";
  FiledValuesAreThoseOfTheNativeBackend(this);
}

TEST_F(PgOdbcTest, StartupCheckCreatesBothSchemasOnce) {
  if (!UseFixedNames()) GTEST_SKIP() << "TesmoraCNF and Tesmora served another test of this process";
  const char* kTables = "SELECT count(*) FROM information_schema.tables WHERE table_schema='public'";
  const char* kColumns = "SELECT count(*) FROM information_schema.columns WHERE table_schema='public'";
  char msg[1024] = "";
  ASSERT_EQ(_VerifyDB(msg, sizeof msg), 1) << msg << "\n" << LogText();
  std::string out;
  ASSERT_TRUE(pg_->Psql(kTables, &out, db_)) << out;
  EXPECT_NE(out.find(" 26\n"), std::string::npos) << out;
  std::string columns;
  ASSERT_TRUE(pg_->Psql(kColumns, &columns, db_)) << columns;
  std::string log = LogText();
  EXPECT_EQ(Count(log, "create table"), 26u) << log;
  EXPECT_EQ(Count(log, "Create DSN"), 0u) << log;  // the sources were there

  // A second start finds every table and column (PostgreSQL keeps the
  // names in lower case) and changes nothing.
  ResetVerifyDB();
  OdbcBackendReset();
  ASSERT_EQ(_VerifyDB(msg, sizeof msg), 1) << msg;
  const std::string again = LogText().substr(log.size());
  EXPECT_EQ(again.find("create table"), std::string::npos) << again;
  EXPECT_EQ(again.find(" add "), std::string::npos) << again;
  ASSERT_TRUE(pg_->Psql(kTables, &out, db_));
  EXPECT_NE(out.find(" 26\n"), std::string::npos) << out;
  std::string columns2;
  ASSERT_TRUE(pg_->Psql(kColumns, &columns2, db_));
  EXPECT_EQ(columns2, columns);

  // Both sources lead to the one database of the test.
  _qodbc* q = Open("Tesmora");
  ASSERT_NE(q, nullptr);
  int32_t n = 0;
  uint32_t len = sizeof n;
  EXPECT_EQ(ODBC_GetData(q, -200, &len, &n), 0);
  EXPECT_EQ(n, 26);
  EXPECT_EQ(TableExist(q, "TB_Objects"), 1);
  EXPECT_EQ(TableExist(q, "Absent"), 0);
  EXPECT_EQ(ColumnCheck(q, "Trend", "Extra", "integer"), 1);
  EXPECT_EQ(Count(LogText(), "add Extra to table Trend"), 1u);
  EXPECT_EQ(ColumnCheck(q, "Trend", "Extra", "integer"), 1);
  EXPECT_EQ(Count(LogText(), "add Extra to table Trend"), 1u);
}

// ---- MariaDB (the MYSQL kind) ----

TEST_F(MariaOdbcTest, ValueRowsAreThoseOfTheNativeBackend) { SameRowsAsNative(this, dsn_); }

TEST_F(MariaOdbcTest, LongDataComesBackWhole) { LongDataComesBackWhole(this, dsn_); }

TEST_F(MariaOdbcTest, BlockSavesAreOneTransaction) { BlockSavesAreOneTransaction(this, dsn_); }

TEST_F(MariaOdbcTest, BoundDoublesAreExact) { BoundDoublesAreExact(this, dsn_); }
TEST_F(MariaOdbcTest, BoundValuesComeBackEqual) { BoundValuesComeBackEqual(this, dsn_); }

TEST_F(MariaOdbcTest, StartupCheckCreatesBothSchemasOnce) {
  if (!UseFixedNames()) GTEST_SKIP() << "TesmoraCNF and Tesmora served another test of this process";
  const std::string where = " FROM information_schema.columns WHERE table_schema='" + db_ + "'";
  const std::string kTables = "SELECT count(DISTINCT table_name)" + where;
  const std::string kColumns = "SELECT table_name, column_name, column_type" + where + " ORDER BY 1, 2";
  char msg[1024] = "";
  ASSERT_EQ(_VerifyDB(msg, sizeof msg), 1) << msg << "\n" << LogText();
  std::string tables, columns;
  ASSERT_TRUE(server_->Sql(kTables, &tables)) << tables;
  EXPECT_EQ(tables, "26\n");
  ASSERT_TRUE(server_->Sql(kColumns, &columns)) << columns;
  const std::string log = LogText();
  EXPECT_EQ(Count(log, "create table"), 26u) << log;

  // A second start finds every table and column and changes nothing.
  ResetVerifyDB();
  OdbcBackendReset();
  ASSERT_EQ(_VerifyDB(msg, sizeof msg), 1) << msg;
  const std::string again = LogText().substr(log.size());
  EXPECT_EQ(again.find("create table"), std::string::npos) << again;
  EXPECT_EQ(again.find(" add "), std::string::npos) << again;
  std::string columns2;
  ASSERT_TRUE(server_->Sql(kColumns, &columns2));
  EXPECT_EQ(columns2, columns);
}

TEST_F(MariaOdbcTest, FiledValuesAreThoseOfTheNativeBackend) {
  if (!UseFixedNames()) GTEST_SKIP() << "TesmoraCNF and Tesmora served another test of this process";
  FiledValuesAreThoseOfTheNativeBackend(this);
}

}  // namespace
