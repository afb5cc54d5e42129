// The database session class over the ODBC_ functions.
#include "db/tesmoradb.h"

#include <libxml/tree.h>
#include <strings.h>

#include <cmath>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "CLocale.h"
#include "db/NewId.h"
#include "db/ODBC.h"
#include "base/Portable.h"
#include "base/SMsg.h"
#include "base/Settings.h"
#include "TimeCore.h"
#include "db/TsEngine.h"
#include "TsError.h"
#include "base/ZelXML.h"

namespace {

// Wraps a database block as a session that formats SQL, runs it, fetches rows and converts column
// values to C++ types. Open gives the session a block of its own, while the constructor with a
// block only borrows it. A query runs as Execute or Trend, then Fetch, then a getter, and
// executed_ and hasRow_ enforce that order. GetData brings one column into value_, valueLen_ and
// valueType_, from which the getters convert. Fail stores the error text and throws when throw_ is
// set. Some work on stored values goes through the function pointers in gSeams, and fetched trend
// rows can be traced to XML.
SessionSeams gSeams;

// Copies at most size - 1 characters and ends the text; a null source gives an empty one. With
// size 0 nothing is written.
void Copy(char* dst, size_t size, const char* src) {
  if (!size) return;
  const size_t n = src ? strnlen(src, size - 1) : 0;
  if (n) std::memcpy(dst, src, n);
  dst[n] = 0;
}

// A double truncated toward zero, held within int (no value: 0).
int TruncInt(double v) {
  if (std::isnan(v)) return 0;
  // The limits are tested before the cast, because converting a double outside the range of int is
  // undefined: 3e9 gives INT_MAX, and -1.9 is cut to -1.
  if (v >= 2147483647.0) return INT_MAX;
  if (v <= -2147483648.0) return INT_MIN;
  return static_cast<int>(v);
}

template <typename T>
T Raw(const unsigned char* p) {
  T v;
  // Copying the bytes asks for no alignment and breaks no aliasing rule, so fields inside value_
  // can be read at any offset.
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

// The whole set is replaced, so a pointer left null turns its feature off. No lock guards it, so
// it belongs before sessions run on other threads.
void SetSessionSeams(const SessionSeams& seams) { gSeams = seams; }
const SessionSeams& GetSessionSeams() { return gSeams; }

// Works in place and keeps the length: it's 5% becomes it"s 5#. The replaced signs are the one
// that ends an SQL literal and the one that starts a printf directive.
int ChkStr(char* s) {
  for (; s && *s; ++s) {
    if (*s == '\'') *s = '"';
    else if (*s == '%') *s = '#';
  }
  return 1;
}

bool IsSqlIdent(const char* name) {
  if (!name || !*name) return false;
  if (*name >= '0' && *name <= '9') return false;
  size_t n = 0;
  for (const char* p = name; *p; ++p, ++n) {
    const char c = *p;
    // Compared by ASCII range and not with isalpha, so the locale cannot let other letters in.
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  // A name of 63 characters passes and one of 64 does not. PostgreSQL by default cuts longer names
  // to 63 bytes, where two of them could become one.
  return n <= 63;
}

std::string SqlQuote(const char* text, size_t max) {
  // MySQL by default takes a backslash as an escape, so a value ending in one would swallow the
  // closing quote. Elsewhere it is a plain character, and doubling it would change the value.
  const bool mysql = strcasecmp(SQLtypeVal, "MYSQL") == 0;
  std::string out = "'";
  // Reading stops at max, so the text needs no terminator within that length. Null gives an empty
  // literal, and a'b gives 'a''b'.
  const size_t n = text ? strnlen(text, max) : 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = text[i];
    if (c == '\'') out += "''";
    else if (c == '\\' && mysql) out += "\\\\";
    else out += c;
  }
  return out + "'";
}

// The buffer needs 32 bytes. Zeros are taken off the end in pairs, so the digits of a field stay
// together: T123000 becomes T1230, T100000 becomes T10, and midnight leaves the date alone.
char* TraceTime(uint32_t t, char* buf) {
  buf[0] = 0;
  const time_t tt = static_cast<time_t>(t);
  const struct tm* tm = GMTime(&tt);
  if (!tm || !std::strftime(buf, 32, "%Y%m%dT%H%M%S", tm)) return buf;
  const char* tpos = std::strchr(buf, 'T');
  if (!tpos) return buf;
  size_t n = std::strlen(buf);
  const size_t timeStart = static_cast<size_t>(tpos - buf) + 1;
  while (n >= timeStart + 2 && buf[n - 1] == '0' && buf[n - 2] == '0') n -= 2;
  if (n == timeStart) --n;  // the 'T' itself
  buf[n] = 0;
  return buf;
}

// ---- session ----

tesmora::tesmora() = default;

// The block stays its owner's, and the destructor does not close it. Its name is read so that Open
// with the same name can keep the block.
tesmora::tesmora(_qodbc* q) : borrowed_(1), q_(q) {
  uint32_t len = sizeof dsn_;
  if (q && ODBC_GetData(q, -101, &len, dsn_) != 0) dsn_[0] = 0;
}

tesmora::~tesmora() {
  // An exception leaving a destructor would end the program, so an error in ending the trace is
  // dropped here.
  try {
    EndTrace();
  } catch (...) {
  }
  if (q_ && !borrowed_) ODBC_Close(q_);
}

int tesmora::Fail(int result, const char* fmt, ...) {
  char buf[kErrorSize];
  va_list ap;
  va_start(ap, fmt);
  // Formatted into a local buffer first, since an argument may be error_ itself, which vsnprintf
  // must not read while writing it.
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  std::memcpy(error_, buf, sizeof error_);
  if (throw_) throw TsError(error_);
  // Reached only when throw_ is 0; handing the result back lets a caller fail and return in one
  // statement.
  return result;
}

int tesmora::FailBlock(int result) {
  char buf[kErrorSize] = "";
  // ODBC_GetError takes a block's address as well as the error number that Open passes, hence the
  // cast.
  if (q_) ODBC_GetError(reinterpret_cast<uintptr_t>(q_), sizeof buf, buf);
  // The block's text goes in as an argument and not as the format, so a percent sign in a database
  // message is printed as it is.
  return Fail(result, "%s", buf);
}

void tesmora::ResetResult() {
  // Minus one means that the columns have not been asked for, while 0 is a statement without
  // columns. Run and GetData rely on the difference.
  colCount_ = -1;
  rowCount_ = 0;
  executed_ = 0;
  hasRow_ = 0;
  // Otherwise the rows of the next query would be traced under the last trend's parameter.
  tracePar_ = nullptr;
}

void tesmora::EndTrace() {
  zelxml* doc = trace_;
  // The pointers are cleared first because the nodes belong to the document and go with it. With
  // no trace running, the delete gets null and does nothing.
  trace_ = nullptr;
  traceSelect_ = nullptr;
  tracePar_ = nullptr;
  delete doc;  // saves itself to its file
}

int tesmora::Open(const char* dsn) {
  char name[kNameSize];
  // Worked on as a copy, since the name is put in upper case and the argument may be dsn_ itself,
  // which Close empties.
  Copy(name, sizeof name, dsn);
  strupc(name);
  // A borrowed block keeps the name as its owner wrote it: names compare
  // alike however they are written.
  if (q_ && strcasecmp(name, dsn_) == 0 && std::strcmp(server_, openServer_) == 0) return 1;
  // The old block goes before the new one is opened, so a failed open leaves the session closed
  // and not on the former database.
  if (q_) Close();
  EndTrace();
  char full[2 * kNameSize + 4];
  // With a server set, the name takes the form $SERVER$NAME: HOST1 and MAIN give $HOST1$MAIN.
  if (server_[0]) std::snprintf(full, sizeof full, "$%s$%s", server_, name);
  else Copy(full, sizeof full, name);
  int err = 0;
  _qodbc* q = ODBC_Open(full, &err);
  if (!q) {
    char text[kErrorSize] = "", reason[kErrorSize] = "";
    ODBC_GetError(static_cast<uintptr_t>(err), sizeof text, text);
    if (ODBC_OpenReason(reason, sizeof reason)) return Fail(0, "%s: %s", text, reason);
    return Fail(0, "%s", text);
  }
  q_ = q;
  borrowed_ = 0;
  ResetResult();
  int32_t n = 0;
  uint32_t len = sizeof n;
  // A failed count gives an empty table list and does not fail the open.
  if (ODBC_GetData(q_, -200, &len, &n) != 0 || n < 0) n = 0;
  tableCount_ = n > kMaxTables ? kMaxTables : n;
  for (int i = 0; i < tableCount_; ++i) {
    len = kNameSize;
    tables_[i][0] = 0;
    // Table i is item -201 - i, so table 0 is -201 and table 3 is -204. A name that cannot be read
    // stays empty.
    ODBC_GetData(q_, -201 - i, &len, tables_[i]);
  }
  Copy(dsn_, sizeof dsn_, name);
  Copy(openServer_, sizeof openServer_, server_);
  return 1;
}

int tesmora::Close() {
  EndTrace();
  // A borrowed block stays its owner's: the session only lets go of it.
  if (q_ && !borrowed_) ODBC_Close(q_);
  q_ = nullptr;
  borrowed_ = 0;
  dsn_[0] = 0;
  openServer_[0] = 0;
  tableCount_ = 0;
  ResetResult();
  return 1;
}

// Takes effect at the next Open, which compares it with openServer_ and reconnects even to the
// same data source when they differ.
void tesmora::SetServer(const char* name) {
  Copy(server_, sizeof server_, name);
  strupc(server_);
}

// The text is a printf format, so a value that may hold a percent sign has to be an argument and
// not part of fmt.
int tesmora::Execute(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int n = Format(fmt, ap);
  va_end(ap);
  return Run(n, false, nullptr, 0);
}

// The values reach the block as doubles and not through printf, which would round them and use the
// locale's decimal sign.
int tesmora::ExecuteBound(const double* vals, int count, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int n = Format(fmt, ap);
  va_end(ap);
  return Run(n, true, vals, count);
}

int tesmora::Format(const char* fmt, va_list ap) {
  if (!fmt) {
    sql_[0] = '\0';
    return 0;
  }
  // vsnprintf returns the length the full text would have even when it was cut, and a negative
  // number on an error; Run refuses both.
  return std::vsnprintf(sql_, sizeof sql_, fmt, ap);
}

int tesmora::Run(int n, bool bound, const double* vals, int count) {
  ResetResult();
  // A cut statement is never run: it could do something else than asked.
  if (n < 0 || n >= kSqlSize)
    return Fail(0, "Execute('%.50s'..): SQL text longer than %d characters", sql_, kSqlSize - 1);
  if (!q_) return Fail(0, "Execute('%50s'..): DSN not open", sql_);
  const int r = bound ? ODBC_ExecuteBound(q_, sql_, vals, count) : ODBC_Execute(q_, sql_);
  if (!r) return FailBlock(0);
  // ColNumbers returns 0 for a statement without columns and also on failure. Only a failure
  // leaves colCount_ at -1.
  if (ColNumbers() == 0 && colCount_ < 0) return 0;
  error_[0] = 0;
  executed_ = 1;
  return 1;
}

int tesmora::Fetch() {
  // Cleared first, so that after the last row or a failed fetch the getters refuse to read.
  hasRow_ = 0;
  if (!q_) return Fail(-1, "Fetch(): DSN not open");
  if (!executed_) return Fail(-1, "Fetch(): SQL not executed");
  const int r = ODBC_Fetch(q_);
  // The end of the rows is no error: no text is set and nothing is thrown.
  if (r == 100) return 100;
  if (r != 0) return FailBlock(r);
  hasRow_ = 1;
  if (tracePar_) TraceRow();
  return 0;
}

int tesmora::ColNumbers() {
  // The column list is kept until ResetResult, so asking repeatedly costs no further calls to the
  // block.
  if (colCount_ >= 0) return colCount_;
  if (!q_) return Fail(0, "ColNumbers(): DSN not open");
  int32_t n = 0;
  uint32_t len = sizeof n;
  if (ODBC_GetData(q_, 0, &len, &n) != 0) return FailBlock(0);
  if (n < 0) n = 0;
  // Columns beyond kMaxColumns are left out, and GetData refuses their numbers.
  if (n > kMaxColumns) n = kMaxColumns;
  for (int i = 1; i <= n; ++i) {
    Col& c = cols_[i - 1];
    len = sizeof c.name;
    c.name[0] = 0;
    // Item -i describes column i: the name goes into the buffer, the size is the result, and len
    // goes in as the room and comes back as the SQL type.
    const int size = ODBC_GetData(q_, -i, &len, c.name);
    if (size < 0) return FailBlock(0);
    c.type = static_cast<int32_t>(len);
    c.size = size;
  }
  int32_t rows = 0;
  len = sizeof rows;
  if (ODBC_GetData(q_, -100, &len, &rows) != 0) return FailBlock(0);
  rowCount_ = rows;
  // Set last, so that a failure on the way leaves -1 and the next call asks again.
  colCount_ = n;
  return colCount_;
}

int tesmora::Name2Num(const char* name) {
  ColNumbers();
  // Case is ignored, and of several columns with one name the first is taken.
  for (int i = 0; i < colCount_; ++i)
    if (name && strcasecmp(cols_[i].name, name) == 0) return i + 1;
  return Fail(100, "Name2Num(%s) unknown", name ? name : "");
}

bool tesmora::GetData(int col) {
  valueLen_ = 0;
  if (!q_) return Fail(0, "GetData(): DSN not open");
  if (!hasRow_) return Fail(0, "GetInt(): Rezult not fetched");
  // Trend, unlike Run, does not ask for the columns, so the first getter after it does.
  if (colCount_ < 0 && ColNumbers() == 0 && colCount_ < 0) return false;
  if (col < 1 || col > colCount_) return Fail(0, "GetData(%d): invalid column number", col);
  const Col& c = cols_[col - 1];
  uint32_t want = 0;
  bool lengthOnly = false;
  switch (c.type) {
    case 5:
      want = 2;
      break;
    case 11:
      want = 16;
      break;
    case -4:
      // A long binary is asked only for its length, with a null target; Text then shows that
      // length.
      lengthOnly = true;
      [[fallthrough]];
    case -9:
    case -8:
    case -3:
    case -1:
    case 1:
    case 9:
    case 10:
    case 12:
      want = kValueSize;
      break;
    case -7:
    case 6:
    case 7:
      want = 4;
      break;
    case 2:
    case 3:
    case 4:
    case -5:
      want = 8;  // an integer beyond 32 bits comes whole (PumpIsInt64)
      break;
    case 8:
      want = 32;  // or as its decimal text (PumpIsDecimal)
      break;
    default:
      return Fail(0, "Data type SQL_(%d) (column '%s') not supported", c.type, c.name);
  }
  // Zeroed first, so that a value shorter than its room has zeros behind it and nothing of the
  // column read before.
  std::memset(value_, 0, sizeof value_);
  uint32_t len = want;
  if (ODBC_GetData(q_, col, &len, lengthOnly ? nullptr : value_) != 0) return FailBlock(0);
  valueLen_ = len;
  valueType_ = c.type;
  return true;
}

int tesmora::ConvertFail(const char* what) { return Fail(0, "Can't convert SQL_(%d) to %s", valueType_, what); }

int tesmora::GetInt(int col) {
  if (!GetData(col)) return 0;
  const unsigned char* v = value_;
  switch (valueType_) {
    case 5:
      return Raw<int16_t>(v);
    case 6:
    case 7:
      return TruncInt(Raw<float>(v));
    case 8:
      // A decimal that came as text is parsed and then cut toward zero: 12.9 gives 12.
      return TruncInt(PumpIsDecimal(8, valueLen_) ? std::strtod(reinterpret_cast<const char*>(v), nullptr)
                                                  : Raw<double>(v));
    case 11:
      // The bytes follow ODBC's timestamp structure: year, month, day, hour, minute and second as
      // 16-bit fields at offsets 0 to 10. The fraction behind them is not used.
      return static_cast<int>(MakeSec(Raw<uint16_t>(v), Raw<uint16_t>(v + 2), Raw<uint16_t>(v + 4),
                                      Raw<uint16_t>(v + 6), Raw<uint16_t>(v + 8), Raw<uint16_t>(v + 10)));
    case -9:
    case 12:
      // Read as unsigned so that large ids keep their bits: 4000000000 comes back as -294967296,
      // which a cast to uint32_t turns into 4000000000 again.
      return static_cast<int>(std::strtoul(reinterpret_cast<const char*>(v), nullptr, 10));
    case -8:
    case 1:
      // The code of the first byte and not the number written there: the text 7 gives 55.
      return v[0];
    case -5:
      // Keeps the low 32 bits: 4294967297 gives 1.
      return static_cast<int>(static_cast<uint32_t>(Raw<uint64_t>(v)));
    case 3:
    case 4:
      return PumpIsInt64(valueType_, valueLen_) ? static_cast<int>(static_cast<uint32_t>(Raw<uint64_t>(v)))
                                                : Raw<int32_t>(v);
    default:
      return ConvertFail("Integer");
  }
}

int tesmora::GetInt(const char* colName) { return GetInt(Name2Num(colName)); }

double tesmora::GetDouble(int col) {
  if (!GetData(col)) return 0;
  const unsigned char* v = value_;
  switch (valueType_) {
    case 5:
      return Raw<int16_t>(v);
    case 6:
    case 7:
      return Raw<float>(v);
    case 8:
      if (PumpIsDecimal(8, valueLen_)) {
        // strtod takes its decimal sign from the locale; where that is a comma, 1.5 would be read
        // as 1.
        ScopedCLocale c;
        return std::strtod(reinterpret_cast<const char*>(v), nullptr);
      }
      return Raw<double>(v);
    case -9:
    case 12: {
      ScopedCLocale c;
      return std::strtod(reinterpret_cast<const char*>(v), nullptr);
    }
    case 1:
      return v[0];
    case -5:
      // Above 9007199254740992 a double no longer holds every integer, so larger values may be
      // rounded.
      return static_cast<double>(Raw<int64_t>(v));
    case 3:
    case 4:
      return PumpIsInt64(valueType_, valueLen_) ? static_cast<double>(Raw<int64_t>(v)) : Raw<int32_t>(v);
    default:
      return ConvertFail("Double");
  }
}

// The text getters: "%d"-style integers as decimal, or as hexadecimal when
// `hex` is set (GetString16).
const char* tesmora::Text(const char* hex) {
  const unsigned char* v = value_;
  text_[0] = 0;
  // A value of length 0 gives an empty text for number types as well, and not 0.
  if (valueLen_ == 0) return text_;
  const bool h = hex != nullptr;
  switch (valueType_) {
    case 5:
      // Taken as unsigned 16-bit, so that -1 shows as FFFF and not as FFFFFFFF.
      if (h) std::snprintf(text_, sizeof text_, "%X", static_cast<unsigned>(Raw<uint16_t>(v)));
      else std::snprintf(text_, sizeof text_, "%d", Raw<int16_t>(v));
      return text_;
    case 6:
    case 7:
      return _PrintF(text_, Raw<float>(v));
    case 8:
      if (PumpIsDecimal(8, valueLen_)) {  // the text as it came
        std::snprintf(text_, sizeof text_, "%.*s", static_cast<int>(valueLen_), reinterpret_cast<const char*>(v));
        return text_;
      }
      return _PrintF(text_, Raw<double>(v));
    case -5:
      std::snprintf(text_, sizeof text_, "%lld", static_cast<long long>(Raw<int64_t>(v)));
      return text_;
    case 3:
    case 4:
    case -7:
    case 9:
    case 10:
      if (PumpIsInt64(valueType_, valueLen_)) {
        if (h) std::snprintf(text_, sizeof text_, "%llX", static_cast<unsigned long long>(Raw<uint64_t>(v)));
        else std::snprintf(text_, sizeof text_, "%lld", static_cast<long long>(Raw<int64_t>(v)));
        return text_;
      }
      if (h) std::snprintf(text_, sizeof text_, "%X", Raw<uint32_t>(v));
      else std::snprintf(text_, sizeof text_, "%d", Raw<int32_t>(v));
      return text_;
    case -4:
      std::snprintf(text_, sizeof text_, "BIN%d", static_cast<int>(valueLen_));
      return text_;
    case -3:
      // Twelve bytes of binary read as BIN12 in GetString, while GetString16 gets the bytes
      // themselves, copied as characters and not written out as hexadecimal digits.
      if (!h) {
        std::snprintf(text_, sizeof text_, "BIN%d", static_cast<int>(valueLen_));
        return text_;
      }
      [[fallthrough]];
    case 11:
    case -9:
    case 12:
    case -8:
    case 1:
    case -1: {
      // The reported length may exceed the room that was given, so the copy is held to kValueSize.
      const size_t n = valueLen_ < static_cast<uint32_t>(kValueSize) ? valueLen_ : kValueSize;
      std::memcpy(text_, v, n);
      text_[n] = 0;
      return text_;
    }
    default:
      Fail(0, "Can't convert SQL_(%d) to String", valueType_);
      return text_;
  }
}

// The text stays in the session's own buffer, so the next text getter overwrites it; copy it to
// keep two columns at once.
const char* tesmora::GetString(int col) {
  if (!GetData(col)) {
    text_[0] = 0;
    return text_;
  }
  return Text(nullptr);
}

const char* tesmora::GetString(const char* colName) { return GetString(Name2Num(colName)); }

const char* tesmora::GetString16(int col) {
  if (!GetData(col)) {
    text_[0] = 0;
    return text_;
  }
  // Text tests this argument only for null and does not use it as a format.
  return Text("%X");
}

char tesmora::GetChar(int col) {
  if (!GetData(col)) return 0;
  const unsigned char* v = value_;
  switch (valueType_) {
    case 5:
    case -9:
    case 12:
    case 1:
    case 3:
    case 4:
      // For text this is the first character, for an integer its low byte on a little-endian
      // machine.
      return static_cast<char>(v[0]);
    case 6:
    case 7:
      return static_cast<char>(TruncInt(Raw<float>(v)));
    case 8:
      return static_cast<char>(TruncInt(Raw<double>(v)));
    default:
      return static_cast<char>(ConvertFail("Char"));
  }
}

// ---- stored values ----

int tesmora::Trend(v_oid oid, uint32_t from, uint32_t to, uint32_t dt2) { return Trend(oid.oid, from, to, dt2); }

int tesmora::Trend(uint32_t oid, uint32_t from, uint32_t to, uint32_t dt2) {
  char cmd[kTrendCommandSize];
  TrendCommand(cmd, oid, from, to, dt2);
  // Kept in sql_ so that an error message can show the command; TrendPrepare gets the numbers
  // besides the text.
  std::memcpy(sql_, cmd, sizeof cmd);
  ResetResult();
  if (!q_) return Fail(0, "Execute('%50s'..): DSN not open", sql_);
  if (!TrendPrepare(q_, oid, from, to, dt2, cmd)) return FailBlock(0);
  // Rows are now taken with Fetch as after Execute: column 1 is the time and column 2 the value,
  // as TraceRow reads them.
  executed_ = 1;
  error_[0] = 0;
  if (trace_) TraceTrend(oid);
  return 1;
}

void tesmora::TraceTrend(uint32_t oid) {
  // Set again only at the end, so a parameter without SERIAL or MEMIND, or one whose lookup fails,
  // is fetched without being traced.
  tracePar_ = nullptr;
  if (!gSeams.getSPS || !traceSelect_) return;
  try {
    char buf[256] = "";
    if (gSeams.getSPS(static_cast<int>(oid), -1, buf, sizeof buf) <= 0) return;
    KeyPar pairs[32];
    Syntax(buf, pairs, 32);
    const char* serial = GetPar(pairs, "SERIAL");
    if (!serial) return;  // SERIAL absent
    const char* memind = GetPar(pairs, "MEMIND");
    if (!memind) return;  // MEMIND absent
    xmlNodePtr dev = trace_->CreateChildByKey(traceSelect_, "device", "serialnumb", serial);
    xmlNodePtr par = trace_->CreateChildByKey(dev, "par", "memind", memind);
    if (const char* period = GetPar(pairs, "PERIOD")) trace_->SetPropA(par, "period", period);
    if (const char* name = GetPar(pairs, "NAME")) trace_->SetPropA(par, "name", name);
    tracePar_ = par;
  } catch (const TsError&) {
    // An XML error ends the tracing of this parameter only; the query itself stays good.
    tracePar_ = nullptr;
  }
}

void tesmora::TraceRow() {
  const int saved = throw_;
  // Fetch has its row already, so a value that cannot be converted must not throw out of it. With
  // throw_ at 0 the getters give 0 instead, and the caller's setting is put back right after.
  throw_ = 0;
  const uint32_t t = static_cast<uint32_t>(GetInt(1));
  const double v = GetDouble(2);
  throw_ = saved;
  try {
    char text[32];
    xmlNodePtr p = trace_->CreateChildByKey(tracePar_, "p", "t", TraceTime(t, text));
    trace_->SetPropA(p, "v", v);
    ++traceRows_;
  } catch (const TsError&) {
  }
}

int tesmora::Nearest2(uint32_t oid, uint32_t t, uint32_t* t1, double* v1, uint32_t* t2, double* v2, uint32_t* t3,
                      double* v3, uint32_t lim) {
  if (!q_) return Fail(0, "Nearest(..): DSN not open");
  const int r = ODBC_Nearest2(q_, oid, t, t1, v1, t2, v2, t3, v3, lim);
  if (!r) return FailBlock(0);
  return r;
}

int tesmora::Nearest(uint32_t oid, uint32_t t, uint32_t* t1, double* v1, uint32_t* t2, double* v2, uint32_t lim) {
  return Nearest2(oid, t, t1, v1, t2, v2, nullptr, nullptr, lim);
}

int tesmora::Delete(uint32_t oid, uint32_t from, uint32_t to) {
  std::snprintf(sql_, sizeof sql_, "DELETE=%d FROM=%u TO=%u", static_cast<int>(oid), from, to);
  // executed_ stays 0 after this, so Fetch refuses: a delete has no rows to give.
  ResetResult();
  return ODBC_Execute(q_, sql_);
}

int tesmora::Add2Trend(uint32_t oid, uint32_t time, double value, uint32_t attr) {
  if (!gSeams.add2Trend2) return Fail(0, "Add2Trend(): not available");
  if (gSeams.add2Trend2(q_, oid, time, value, attr)) return 1;
  // With a block the reason is read from it; without one only a fixed text can be given.
  return q_ ? FailBlock(0) : Fail(0, "Add2Trend(): refused");
}

int tesmora::Add2Trend(uint32_t oid, uint32_t time, double value, const char* attrText) {
  if (!gSeams.add2Trend) return Fail(0, "Add2Trend(): not available");
  if (gSeams.add2Trend(q_, oid, time, value, attrText)) return 1;
  return q_ ? FailBlock(0) : Fail(0, "Add2Trend(): refused");
}

int tesmora::Flush() {
  if (!q_) return Fail(0, "Fetch(): DSN not open");
  return ODBC_Flush(q_);
}

int tesmora::FlushTrend() {
  if (!q_) return Fail(0, "Fetch(): DSN not open");
  return Hooks.FlushTrend(q_);
}

int tesmora::GetFile(const char* sql, void* target) {
  if (!q_) return Fail(0, "GetFile(): DSN not open");
  // Here only a negative result is a failure, while PutFile takes anything but 0 as one.
  if (ODBC_GetLongData(q_, sql, target) < 0) return FailBlock(0);
  return 1;
}

int tesmora::PutFile(const char* sql, const void* source) {
  if (!q_) return Fail(0, "PutFile(): DSN not open");
  if (ODBC_PutLongData(q_, sql, source) != 0) return FailBlock(0);
  return 1;
}

int tesmora::GetNewId(const char* table, const char* idColumn) { return ODBC_NewId(q_, table, idColumn); }

int tesmora::GetCurrent(uint32_t oid, cashcnf** hint, uint32_t* time, double* value) {
  if (!gSeams.getCurrent) return Fail(0, "GetCurrent(): not available");
  return gSeams.getCurrent(q_, oid, hint, time, value);
}

int tesmora::OrderData(uint32_t* n, uint32_t max, qdata* items) {
  if (!gSeams.orderData) return Fail(0, "OrderData(): not available");
  int count = n ? static_cast<int>(*n) : 0;
  const int r = gSeams.orderData(q_, &count, max, items);
  // The count is handed back also when the call fails; a null n goes in as 0.
  if (n) *n = static_cast<uint32_t>(count);
  return r;
}

int tesmora::ProcDB(uint32_t oid, uint32_t from, uint32_t to, uint32_t func) {
  if (!gSeams.func) return Fail(0, "ProcDB(): not available");
  return gSeams.func(oid, from, to, func);
}

void tesmora::GetFlags(uint32_t attr, char* text) { Attr2Flags(attr, text); }

int tesmora::Aggregate(uint32_t oid, uint32_t from, uint32_t to, uint32_t func, uint32_t* time, double* value) {
  if (!gSeams.aggregate) return Fail(0, "Aggregate(): not available");
  // Computed before the trace's query, which replaces the session's statement and result. With a
  // trace on, the session afterwards stands behind the last row of that trend.
  const int r = gSeams.aggregate(q_, oid, from, to, func, time, value);
  // The trace shows the points that went into the aggregate.
  if (trace_ && Trend(oid, from, to, 0))
    while (Fetch() == 0) {
    }
  return r;
}

int tesmora::Trace2XML(const char* path) {
  // A trace still running is ended and saved before the new one starts.
  EndTrace();
  try {
    trace_ = new zelxml(path ? path : "");
    xmlNodePtr data = trace_->NodeCreate(trace_->Root(), "data");
    traceSelect_ = trace_->NodeCreate(data, "select");
  } catch (const TsError& e) {
    // Dropped before Fail, which may throw. If the constructor threw, trace_ is still null from
    // EndTrace and the delete does nothing.
    delete trace_;
    trace_ = nullptr;
    traceSelect_ = nullptr;
    return Fail(0, "Trace2XML(): %s", e.what());
  }
  traceRows_ = 0;
  return 1;
}
