// Query blocks and the ODBC_ functions: every database access of the kernel
// and of host programs goes through one open block. Rows of a result travel
// in the pump row format (see PumpPutLen).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "TsExport.h"

struct mem;
struct selctr;
struct TsValue;
class host;
class quvdb;

constexpr int kMaxCols = 99;
// Largest column value the pump row format carries (exclusive).
constexpr uint32_t kPumpMaxLen = 0x800000;
// SELECT= object ids above this are refused.
constexpr uint32_t kMaxTrendOid = 0xFFFFF;

// Kinds of the pump state.
enum : int32_t { kPumpNone = 0, kPumpMore = 1, kPumpDone = 2 };

struct QodbcCol {
  int32_t type;  // ODBC SQL type number (4 integer, 8 double, 12 text, -4 long binary ...)
  int32_t size;
  char name[32];
};

// The query block behind a database handle. Host programs hold it as an
// opaque handle; the engines and the remote client fill its fields.
struct _qodbc {
  _qodbc* self;  // validity word: the block's own address
  char dsn[33];
  char error[2048];
  int32_t transCount;
  uint32_t transTick;
  int32_t isSelect;
  std::string sql;  // statement text
  int32_t enableReplace;
  int32_t enableMultiInsert;
  int32_t enableDelimited;
  int32_t pumpState;
  int32_t fetched;   // rows handed out by ODBC_Fetch since the last statement
  int32_t rowCount;  // rows affected, or points of a SELECT= result; -1 unknown
  int32_t colCount;
  int32_t pumped;    // rows put into the row buffer since the last statement
  // Row buffer: `szData` unread bytes from `readPos` on.
  uint32_t capacity;
  uint32_t szData;
  uint8_t* data;
  uint32_t readPos;
  host* link;  // remote kernel; null for a local block
  uint32_t remoteHandle;
  QodbcCol cols[kMaxCols];
  void* trendBuf;  // pending stored-value records (write buffer; malloc'd)
  int32_t trendCount;
  std::string tables;  // upper-case table names, comma-separated
  quvdb* store;
  int32_t selIndex;
  int32_t selMode;  // 1 while rows come from the block store
  void* hdb;        // engine database handle
  void* hstmt;      // engine statement handle
  int32_t result;   // last result code
  int32_t stepResult;
  uint32_t connSerial;  // new with every connection the block makes
  int32_t lost;         // the connection broke: 1 the next use makes a new one, 2 after the pause
  uint32_t retryTick;   // tick of the last failed try to make it again (lost 2)
  // What a read said of the rows it hands out (the server did not answer):
  // kept until the next statement, it stays in the error text where a
  // successful ODBC_GetData would put "OK".
  std::string warning;
};

// A number no connection of this process had before (never 0).
uint32_t NewConnSerial();

// Block validity: non-null and carrying its own address.
inline bool QValid(const _qodbc* q) { return q && q->self == q; }

// Formats a message into the block's error text and the debug trace.
int SetError(_qodbc* q, int result, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// Frees everything a block owns and the block itself.
void DestrojQOdbc(_qodbc* q);
// 1 when `s` begins with `prefix`, ignoring letter case.
int StrStr(const char* s, const char* prefix);
// Upper-cases a-z outside single-quoted parts.
void Sql2Upper(char* sql);
void Sql2Upper(std::string& sql);

// Pump row format: a length below 128 is one byte; up to 0x7FFFFF three bytes:
// 0x80 | bits 16-22, then the low 16 bits little-endian.
inline int PumpLenSize(uint32_t len) { return len < 128 ? 1 : 3; }
inline int PumpPutLen(uint8_t* p, uint32_t len) {
  if (len < 128) {
    p[0] = static_cast<uint8_t>(len);
    return 1;
  }
  p[0] = static_cast<uint8_t>(0x80 | ((len >> 16) & 0x7F));
  p[1] = static_cast<uint8_t>(len & 0xFF);
  p[2] = static_cast<uint8_t>((len >> 8) & 0xFF);
  return 3;
}
// A value of no bytes that is there (an empty text or BLOB, not NULL) takes
// the three-byte prefix of length 0; the one-byte 0 is no value (NULL).
// Every reader reads both as no bytes, so a peer that knows only one form
// reads the other; one that sends only the short form sends NULL for both.
constexpr int kPumpEmptySize = 3;
inline int PumpPutEmpty(uint8_t* p) {
  p[0] = 0x80;
  p[1] = p[2] = 0;
  return kPumpEmptySize;
}
// Reads one value header from `avail` bytes: false when the prefix or its data
// run past them. With `null`, whether the value is no value (NULL).
bool PumpGetLen(const uint8_t* p, uint32_t avail, uint32_t* len, uint32_t* head, bool* null = nullptr);
// Numbers travel in their little-endian form without trailing zero bytes:
// integers of SQL type 2, 3 and 4 as 32 bits, doubles (8) as 64. A value
// that form cannot hold travels wider: an integer beyond 32 bits as its
// 8 bytes, never cut; a whole number of a double column that no double
// holds as its decimal text (more than 8 bytes).
constexpr uint32_t kPumpInt64Len = 8;
inline bool PumpIsInt64(int type, uint32_t len) {
  return (type == 2 || type == 3 || type == 4) && len == kPumpInt64Len;
}
inline bool PumpIsDecimal(int type, uint32_t len) { return type == 8 && len > 8; }

// Block compressor packing of long data: "KP" header and chunks.
int PackFile(mem* in, mem* out, char* err, size_t errSize);
int UnpackFile(mem* in, mem* out, char* err, size_t errSize);
int Uncompress(uint8_t* block);

// Open codes of ODBC_Open.
enum : int {
  kOpenNoMemory = 1,
  kOpenLocalFailed = 2,
  kOpenDsnSyntax = 3,
  kOpenRemoteFailed = 4,
  kOpenNoAnswer = 5,
  kOpenBadAnswer = 6,
  kOpenUnknownServer = 7,
  kOpenLocalNotSupported = 8,
};

TS_EXPORT _qodbc* ODBC_Open(const char* dsn, int* err);
// Why this thread's last ODBC_Open of a local database failed: the
// back-end's diagnostic (for ODBC the SQLSTATE and the driver's text), any
// password masked. 1 with the text in buf, 0 when there is none.
TS_EXPORT int ODBC_OpenReason(char* buf, int len);
// What stands for a masked password, in diagnostics, logs and refused rows
// alike: the same text whatever the secret.
constexpr const char kPasswordMask[] = "***";
// A diagnostic with the installation's database passwords masked.
std::string MaskPasswords(std::string text);
TS_EXPORT int ODBC_Close(_qodbc* q);
TS_EXPORT int ODBC_Execute(_qodbc* q, const char* sql);
// In-process form of ODBC_Execute for a statement without rows whose `?`
// markers take `vals` in order, exact; a NaN is NULL. Local blocks only.
int ODBC_ExecuteBound(_qodbc* q, const char* sql, const double* vals, int n);
// The same with values of every kind (TsEngine.h), each bound as it is.
int ODBC_ExecuteValues(_qodbc* q, const char* sql, const TsValue* vals, int n);
TS_EXPORT int ODBC_Fetch(_qodbc* q);
TS_EXPORT int ODBC_Pump(_qodbc* q);
TS_EXPORT int ODBC_GetData(_qodbc* q, int col, uint32_t* len, void* buf);
TS_EXPORT short ODBC_GetError(uintptr_t qOrCode, int len, char* buf);
// Long data: `target` and `source` are a file path or a mem buffer (MemIs).
TS_EXPORT int ODBC_GetLongData(_qodbc* q, const char* sql, void* target);
TS_EXPORT short ODBC_PutLongData(_qodbc* q, const char* sql, const void* source);
TS_EXPORT int ODBC_Nearest2(_qodbc* q, uint32_t oid, uint32_t t, uint32_t* t1, double* v1,
                            uint32_t* t2, double* v2, uint32_t* t3, double* v3, uint32_t lim);
TS_EXPORT int ODBC_Nearest(_qodbc* q, uint32_t oid, uint32_t t, uint32_t* t1, double* v1,
                           uint32_t* t2, double* v2, uint32_t lim);
TS_EXPORT int ODBC_TrendPrepare(_qodbc* q, uint32_t oid, uint32_t from, uint32_t to, uint32_t dt2);
// The text of that request: "SELECT=%d FROM=%u TO=%u DT2=%u".
constexpr size_t kTrendCommandSize = 64;
void TrendCommand(char (&out)[kTrendCommandSize], uint32_t oid, uint32_t from, uint32_t to, uint32_t dt2);
// ODBC_TrendPrepare with its command already made by TrendCommand.
int TrendPrepare(_qodbc* q, uint32_t oid, uint32_t from, uint32_t to, uint32_t dt2,
                 const char (&cmd)[kTrendCommandSize]);
// In-process form: the stored values of every parameter of a selection set.
int ODBC_TrendPrepare(_qodbc* q, const selctr* sel, uint32_t from, uint32_t to, uint32_t dt2);
// The address of column `col`'s value inside the row buffer (valid until the
// next fetch); a null address for no value (NULL), an empty text or BLOB has one.
int ODBC_Locate(_qodbc* q, int col, uint32_t* len, void** data);


// One stored value as the block store hands it to readers.
struct OdbcPoint {
  uint32_t oid;
  uint16_t flags;
  uint32_t time;
  uint32_t writeTime;
  double value;
};

// What query blocks use of modules that plug in beside them: the stored-value
// block store, the requests to the main thread and the remote-kernel client.
// Each module installs its functions; until then the defaults answer
// "not available".
struct OdbcHooks {
  // Reads the points of `oid`, or of every parameter of `sel` when given,
  // into the block's store: their count, or negative with the error text set.
  int (*StoreGetTrend)(_qodbc* q, uint32_t oid, const selctr* sel, uint32_t from, uint32_t to,
                       uint32_t dt2);
  // Point i of the last StoreGetTrend.
  bool (*StorePoint)(_qodbc* q, int i, OdbcPoint* out);
  // Values before, after and at `t`: 1 done, 0 failed (error text set).
  int (*StoreNearest2)(_qodbc* q, uint32_t oid, uint32_t t, uint32_t* t1, double* v1,
                       uint32_t* t2, double* v2, uint32_t* t3, double* v3, uint32_t lim);
  void (*StoreFree)(_qodbc* q);
  // Writes the block's pending stored values.
  int (*FlushTrend)(_qodbc* q);
  // Posts a deletion of stored values to the main thread: 1 posted, 0 not.
  int (*PostDelete)(uint32_t oid, uint32_t from, uint32_t to);
  // Server definition of a name ("" the first one): -1 none, 0 local,
  // 1 remote with its link string in *link. The default looks the
  // definitions of the settings up.
  int (*FindServer)(const char* name, const char** link);
  host* (*HostCreate)();
  int (*HostConnectLink)(host* h, const char* link);
  void (*HostDelete)(host* h);
  uint32_t (*HostODBC_Open)(host* h, const char* dsn, int* err);
  int (*HostODBC_Execute)(host* h, _qodbc* q, const char* sql);
  int (*HostODBC_Pump)(host* h, _qodbc* q);
  int (*HostODBC_GetLongData)(host* h, _qodbc* q, const char* sql, const char* target);
  int (*HostODBC_PutLongData)(host* h, _qodbc* q, const char* sql, const char* source);
};
extern OdbcHooks Hooks;
// The defaults, for modules and tests that put them back.
const OdbcHooks& DefaultOdbcHooks();
