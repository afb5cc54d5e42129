// The kernel's database session: one object over one query block. It formats
// SQL with printf-style arguments, fetches rows, converts column values by
// their SQL type and reports errors by throwing TsError with its error text
// (or, with throwing switched off, by its failure results). It can keep a
// trace of the stored values it reads as an XML document.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

struct _qodbc;
struct _xmlNode;
struct cashcnf;
struct qdata;
class zelxml;

// A parameter's object id as the first argument of tesmora::Trend.
struct v_oid {
  uint32_t oid;
};

class tesmora {
 public:
  static constexpr int kSqlSize = 2048;
  static constexpr int kValueSize = 1024;
  static constexpr int kMaxTables = 256;
  static constexpr int kMaxColumns = 99;
  static constexpr int kNameSize = 64;
  static constexpr int kErrorSize = 1024;

  tesmora();
  // Wraps a block opened by the caller; the destructor leaves it open.
  explicit tesmora(_qodbc* q);
  ~tesmora();
  tesmora(const tesmora&) = delete;
  tesmora& operator=(const tesmora&) = delete;

  // Opens database `dsn` on the current server; a repeated name (in any
  // case) keeps the block. Another name leaves a borrowed block open.
  int Open(const char* dsn);
  // Closes the block; a borrowed one is only let go of. 1.
  int Close();
  // Server of the next Open (upper-cased; empty: none).
  void SetServer(const char* name);

  // Formats and runs one statement or kernel command. 1, or 0 on failure.
  __attribute__((format(printf, 2, 3))) int Execute(const char* fmt, ...);
  // Formats and runs one statement without rows whose `?` markers take
  // `vals` in order, exact (a NaN is NULL). 1, or 0 on failure.
  __attribute__((format(printf, 4, 5))) int ExecuteBound(const double* vals, int n, const char* fmt, ...);
  // 0 a row is current, 100 no more rows (never a failure), else failure.
  int Fetch();
  // Columns of the current result; 0 on failure.
  int ColNumbers();
  // Column number of `name` (case ignored); 100 when there is none.
  int Name2Num(const char* name);

  // Column values converted by SQL type. Text results live in the session
  // until the next getter call; a failed text getter gives "".
  int GetInt(int col);
  int GetInt(const char* colName);
  double GetDouble(int col);
  const char* GetString(int col);
  const char* GetString(const char* colName);
  const char* GetString16(int col);
  char GetChar(int col);

  // Stored values of `oid` with from <= time < to, not older than dt2 by
  // write time; Fetch then gives DT, VAL, ATTR, DT2.
  int Trend(v_oid oid, uint32_t from, uint32_t to, uint32_t dt2);
  int Trend(uint32_t oid, uint32_t from, uint32_t to, uint32_t dt2);
  int Nearest2(uint32_t oid, uint32_t t, uint32_t* t1, double* v1, uint32_t* t2, double* v2, uint32_t* t3,
               double* v3, uint32_t lim);
  int Nearest(uint32_t oid, uint32_t t, uint32_t* t1, double* v1, uint32_t* t2, double* v2, uint32_t lim);
  // Posts a deletion of stored values: ODBC_Execute's result, no failure handling.
  int Delete(uint32_t oid, uint32_t from, uint32_t to);
  int Add2Trend(uint32_t oid, uint32_t time, double value, uint32_t attr);
  int Add2Trend(uint32_t oid, uint32_t time, double value, const char* attrText);
  // Commit point of the block.
  int Flush();
  int FlushTrend();
  // One BLOB column to or from a file path or a mem buffer. 1, or 0.
  int GetFile(const char* sql, void* target);
  int PutFile(const char* sql, const void* source);
  int GetNewId(const char* table, const char* idColumn);
  int GetCurrent(uint32_t oid, cashcnf** hint, uint32_t* time, double* value);
  int OrderData(uint32_t* n, uint32_t max, qdata* items);
  int ProcDB(uint32_t oid, uint32_t from, uint32_t to, uint32_t func);
  void GetFlags(uint32_t attr, char* text);
  int Aggregate(uint32_t oid, uint32_t from, uint32_t to, uint32_t func, uint32_t* time, double* value);
  // Starts a trace of the stored values read into the XML file `path`. 1.
  int Trace2XML(const char* path);

  // 1 (the default): failures throw TsError; 0: they return the failure result.
  void SetThrow(int on) { throw_ = on; }
  int Throws() const { return throw_; }
  const char* Error() const { return error_; }
  // The session records the stored values it reads (Trace2XML).
  bool Tracing() const { return trace_ != nullptr; }
  const char* Sql() const { return sql_; }
  _qodbc* Block() const { return q_; }
  const char* Dsn() const { return dsn_; }
  int TableCount() const { return tableCount_; }
  const char* TableName(int i) const { return i >= 0 && i < tableCount_ ? tables_[i] : nullptr; }
  int TraceRows() const { return traceRows_; }

 private:
  struct Col {
    int32_t type;
    int32_t size;
    char name[kNameSize];
  };

  __attribute__((format(printf, 3, 4))) int Fail(int result, const char* fmt, ...);
  // Runs the formatted statement (`len` as vsnprintf gave it), with `vals`
  // bound to its markers when `bound`.
  int Run(int len, bool bound, const double* vals, int n);
  // Formats the statement into sql_ (none: empty); vsnprintf's length.
  int Format(const char* fmt, va_list ap);
  int FailBlock(int result);
  // Reads column `col` into the value buffer; false on failure.
  bool GetData(int col);
  int ConvertFail(const char* what);
  const char* Text(const char* fmt16);
  void ResetResult();
  void EndTrace();
  void TraceTrend(uint32_t oid);
  void TraceRow();

  char server_[kNameSize] = "";
  char openServer_[kNameSize] = "";
  char dsn_[kNameSize] = "";
  int executed_ = 0;
  int hasRow_ = 0;
  zelxml* trace_ = nullptr;
  _xmlNode* traceSelect_ = nullptr;
  _xmlNode* tracePar_ = nullptr;
  int traceRows_ = 0;
  unsigned char value_[kValueSize + 8] = {};
  uint32_t valueLen_ = 0;
  int valueType_ = 0;
  char text_[kValueSize + 8] = "";
  int borrowed_ = 0;
  int throw_ = 1;
  _qodbc* q_ = nullptr;
  int colCount_ = -1;
  int rowCount_ = 0;
  Col cols_[kMaxColumns] = {};
  char sql_[kSqlSize] = "";
  int tableCount_ = 0;
  char tables_[kMaxTables][kNameSize] = {};
  char error_[kErrorSize] = "";
};

// Makes a text safe inside SQL literals and printf formats: ' becomes " and
// % becomes #, in place. Returns 1.
int ChkStr(char* s);

// A plain SQL identifier: ASCII letters, digits and '_', not starting with a
// digit, at most 63 characters.
bool IsSqlIdent(const char* name);

// A text as an SQL string literal: its first `max` characters in single
// quotes, quotes doubled (and backslashes doubled where the engine is MySQL,
// which reads them as escapes). NULL is the empty text.
std::string SqlQuote(const char* text, size_t max = SIZE_MAX);

// The trace's time text of `t`: "%Y%m%dT%H%M%S" in UTC, trailing "00" pairs
// of the time cut, then a trailing 'T'. `buf` holds at least 32 bytes.
char* TraceTime(uint32_t t, char* buf);

// What sessions use of modules that plug in beside them (stored-value writes,
// current values, aggregation, parameter descriptions). A missing entry makes
// the member fail with "<name>(): not available".
struct SessionSeams {
  int (*add2Trend2)(_qodbc* q, uint32_t oid, uint32_t time, double value, uint32_t attr) = nullptr;
  int (*add2Trend)(_qodbc* q, uint32_t oid, uint32_t time, double value, const char* attrText) = nullptr;
  int (*getCurrent)(_qodbc* q, uint32_t oid, cashcnf** hint, uint32_t* time, double* value) = nullptr;
  int (*orderData)(_qodbc* q, int* n, uint32_t max, qdata* items) = nullptr;
  int (*func)(uint32_t oid, uint32_t from, uint32_t to, uint32_t func) = nullptr;
  int (*aggregate)(_qodbc* q, uint32_t oid, uint32_t from, uint32_t to, uint32_t func, uint32_t* time,
                   double* value) = nullptr;
  // Key=value description of an object (SERIAL, MEMIND, PERIOD, NAME ...):
  // the text's length, 0 when there is none.
  int (*getSPS)(int id, int kind, char* buf, int len) = nullptr;
};
void SetSessionSeams(const SessionSeams& seams);
const SessionSeams& GetSessionSeams();
