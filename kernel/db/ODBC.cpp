// Query blocks and the exported ODBC_ functions: open, run statements and
// kernel commands, hand out rows from the row buffer, long data.
#include "db/ODBC.h"

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "CLocale.h"
#include "cache/CashQue.h"
#include "cache/CurCashProcess.h"
#include "db/Add2Trend.h"
#include "Clock.h"
#include "base/Log.h"
#include "base/Portable.h"
#include "base/Settings.h"
#include "SharedSection.h"
#include "db/TsEngine.h"
#include "base/mem.h"

namespace {

// PumpSelect stops adding rows once the buffer holds this many bytes. A row of five columns takes
// 27 bytes (22 of values, 5 of lengths), so a portion ends after 76 rows with 2052 bytes.
constexpr uint32_t kPortion = 2048;
// Free bytes demanded before a row is written. It must stay above the longest row PumpSelect
// builds, because the writes themselves are not checked.
constexpr uint32_t kSelectRoom = 512;
// Must not be less than kSelectRoom: the buffer grows once per row, not in a loop.
constexpr uint32_t kSelectGrow = 2304;

// ---- defaults of the hooks: the modules behind them are not there yet ----

int NoStoreTrend(_qodbc* q, uint32_t, const selctr*, uint32_t, uint32_t, uint32_t) {
  // SelectTrend turns the -1 into a failed statement with no rows.
  return SetError(q, -1, "Stored-value block store not available");
}
bool NoStorePoint(_qodbc*, int, OdbcPoint*) { return false; }
int NoStoreNearest2(_qodbc* q, uint32_t, uint32_t, uint32_t*, double*, uint32_t*, double*, uint32_t*,
                    double*, uint32_t) {
  return SetError(q, 0, "Stored-value block store not available");
}
void NoStoreFree(_qodbc*) {}
// Success, so that ODBC_Close does not report lost rows when no module collects them.
int NoFlushTrend(_qodbc*) { return 1; }
int NoPostDelete(uint32_t, uint32_t, uint32_t) { return 0; }
// The first definition for an empty name, else the last one whose name or
// host is `name`; a definition with a host is a remote kernel.
int FindServerDef(const char* name, const char** link) {
  *link = nullptr;
  const _srvdef* def = GetServer(name);
  // -1 is an unknown name, 0 a local database, 1 a remote kernel; `link` is set only for the last.
  // ODBC_Open branches on the sign.
  if (!def) return -1;
  if (!def->addr[0]) return 0;
  *link = def->link;
  return 1;
}
// With no link object ODBC_Open fails with kOpenRemoteFailed before it gets to the connect and
// open hooks.
host* NoHostCreate() { return nullptr; }
int NoHostConnect(host*, const char*) { return 0; }
void NoHostDelete(host*) {}
uint32_t NoHostOpen(host*, const char*, int* err) {
  *err = kOpenRemoteFailed;
  return 0;
}
int NoHostExecute(host*, _qodbc* q, const char*) { return SetError(q, 0, "Remote kernel not available"); }
int NoHostPump(host*, _qodbc* q) { return SetError(q, -1, "Remote kernel not available"); }
int NoHostGetLong(host*, _qodbc* q, const char*, const char*) {
  return SetError(q, -1, "Remote kernel not available");
}

// constexpr: Hooks is set before any other module installs its own.
constexpr OdbcHooks kDefaultHooks = {
    NoStoreTrend, NoStorePoint,  NoStoreNearest2, NoStoreFree, NoFlushTrend,
    NoPostDelete, FindServerDef,     NoHostCreate,    NoHostConnect, NoHostDelete,
    NoHostOpen,   NoHostExecute, NoHostPump,      NoHostGetLong, NoHostGetLong,
};

// Runs the body of an export; an exception becomes `fail` with its text.
template <typename R, typename F>
R Guard(_qodbc* q, const char* name, R fail, F&& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    // ODBC_Open passes nullptr, having no block yet, so the block is tested before its error text
    // is written.
    if (QValid(q)) SetError(q, 0, "Exeption in %s: %s", name, e.what());
    else DebugMsg("Exeption in %s: %s", name, e.what());
  } catch (...) {
    if (QValid(q)) SetError(q, 0, "Exeption in %s", name);
    else DebugMsg("Exeption in %s", name);
  }
  return fail;
}

// Pairs of a kernel command; keys compared exactly (they are upper-cased).
const char* Item(const KeyPar* pairs, const char* key) {
  // The list ends at a pair with a null key. When a key is repeated the first pair wins.
  for (; pairs->key; ++pairs)
    if (std::strcmp(pairs->key, key) == 0) return pairs->value;
  return nullptr;
}

// A missing item gives `dflt`, but text without digits gives 0. A minus sign wraps: "-5" becomes
// 4294967291, which is how ids written as signed numbers come back unchanged.
uint32_t Num(const char* text, uint32_t dflt) {
  if (!text) return dflt;
  return static_cast<uint32_t>(std::strtoul(text, nullptr, 10));
}

// Runs before each statement, so a refused one leaves no rows of its predecessor to fetch. The
// buffer and its capacity are kept for reuse, and the error text is left alone.
void ResetResult(_qodbc* q) {
  q->pumped = 0;
  q->szData = 0;
  q->readPos = 0;
  q->fetched = 0;
  q->pumpState = kPumpNone;
  q->selMode = 0;
  q->warning.clear();
}

// A read that may lack the newest values says so in the error text; that
// text is kept for the rows it hands out.
void KeepWarning(_qodbc* q, bool ok) {
  // ODBC_GetData returns this text in place of "OK". After a failure it is cleared, since the text
  // is then an error and not a remark about the rows.
  q->warning = ok ? q->error : "";
}

void SetCol(QodbcCol& c, const char* name, int type, int size) {
  c.type = type;
  c.size = size;
  std::snprintf(c.name, sizeof c.name, "%s", name);
}

// SELECT= from the block store: one parameter, or every one of a set.
int SelectTrend(_qodbc* q, uint32_t oid, const selctr* sel, uint32_t from, uint32_t to, uint32_t dt2) {
  // A read that may lack the newest values says so here.
  q->error[0] = 0;
  // Gives the number of points, or a negative number on failure. The points themselves stay with
  // the store and are taken one by one through Hooks.StorePoint.
  const int n = Hooks.StoreGetTrend(q, oid, sel, from, to, dt2);
  KeepWarning(q, n >= 0);
  q->rowCount = n < 0 ? 0 : n;
  // Makes ODBC_Pump take the rows from PumpSelect instead of the engine.
  q->selMode = 1;
  q->selIndex = 0;
  SetCol(q->cols[0], "DT", 4, 4);
  SetCol(q->cols[1], "VAL", 8, 8);
  SetCol(q->cols[2], "ATTR", 4, 4);
  SetCol(q->cols[3], "DT2", 4, 4);
  q->colCount = 4;
  // A read over several objects needs the id in each row. PumpSelect decides by colCount == 5
  // whether to write it, so the two must change together.
  if (sel || oid == 0) {
    SetCol(q->cols[4], "OBJID", 4, 4);
    q->colCount = 5;
  }
  return n < 0 ? 0 : 1;
}

int SelectCommand(_qodbc* q) {
  // Parsed on a copy, so that q->sql keeps the statement whole.
  std::string text = q->sql;
  KeyPar pairs[16];
  Syntax(text.data(), pairs, 16);
  const char* oidText = Item(pairs, "SELECT");
  // Kept as unsigned long until the limit is tested: cut to 32 bits first, an id too large could
  // turn into a valid one. No id means 0, the form with five columns.
  const unsigned long oid = oidText ? std::strtoul(oidText, nullptr, 10) : 0;
  // An object id is never an address: a selection set takes the typed form.
  if (oid > kMaxTrendOid)
    return SetError(q, 0, "SELECT=%lu: object id above %u", oid, static_cast<unsigned>(kMaxTrendOid));
  return SelectTrend(q, static_cast<uint32_t>(oid), nullptr, Num(Item(pairs, "FROM"), 0),
                     Num(Item(pairs, "TO"), 0), Num(Item(pairs, "DT2"), 0));
}

int NearestCommand(_qodbc* q) {
  std::string text = q->sql;
  KeyPar pairs[16];
  // NEAREST and one more item are enough; what is left out defaults to the current time, limit 0
  // and all three points.
  if (Syntax(text.data(), pairs, 16) < 2)
    return SetError(q, 0, "Ошибка синтаксиса NEAREST=oid FOR=t1 LIM=t2 MASK=xxx");
  const uint32_t oid = Num(Item(pairs, "NEAREST"), 0);
  const uint32_t t = Num(Item(pairs, "FOR"), static_cast<uint32_t>(ts::Now()));
  const uint32_t lim = Num(Item(pairs, "LIM"), 0);
  char mask[4] = "111";
  // At most three characters are copied, so the terminator in mask[3] survives. A shorter mask is
  // padded with zeros: MASK=1 asks for the first point only.
  if (const char* m = Item(pairs, "MASK")) std::strncpy(mask, m, 3);
  uint32_t t1 = 0, t2 = 0, t3 = 0;
  double v1 = 0, v2 = 0, v3 = 0;
  // A null pointer tells the search that this point is not wanted; its numbers are then printed as
  // 0.
  ODBC_Nearest2(q, oid, t, mask[0] == '1' ? &t1 : nullptr, mask[0] == '1' ? &v1 : nullptr,
                mask[1] == '1' ? &t2 : nullptr, mask[1] == '1' ? &v2 : nullptr,
                mask[2] == '1' ? &t3 : nullptr, mask[2] == '1' ? &v3 : nullptr, lim);
  // Keeps the decimal point a point whatever the process locale, as the receiver's strtod expects.
  ScopedCLocale c;
  // The answer travels in the error text and the result is 0. ODBC_Nearest2 on the asking side
  // therefore ignores the result and parses this text, so its keys must match the ones read there.
  std::snprintf(q->error, sizeof q->error, "T1=%u V1=%f T2=%u V2=%f T3=%u V3=%f", t1, v1, t2, v2, t3, v3);
  return 0;
}

int DeleteCommand(_qodbc* q) {
  std::string text = q->sql;
  KeyPar pairs[16];
  const char *oid, *from, *to;
  // Exactly three items, each of them under its own key; the pointers are assigned from left to
  // right as the tests pass.
  if (Syntax(text.data(), pairs, 16) != 3 || !(oid = Item(pairs, "DELETE")) || !(from = Item(pairs, "FROM")) ||
      !(to = Item(pairs, "TO")))
    return SetError(q, 0, "Ошибка синтаксиса DELETE=oid FROM=t1 TO=t2");
  const int r = Hooks.PostDelete(Num(oid, 0), Num(from, 0), Num(to, 0));
  if (!r) return SetError(q, 0, "Ошибка передачи команды в Ядро");
  return r;
}

// INSERT is sent as REPLACE where the engine allows it; a statement that
// names its own conflict rule keeps it.
void InsertAsReplace(std::string& sql) {
  // Compares capitals only, so Sql2Upper has to run first. A statement that starts with a blank is
  // left as it is.
  if (sql.compare(0, 6, "INSERT") != 0) return;
  size_t i = 6;
  while (i < sql.size() && (sql[i] == ' ' || sql[i] == '\t' || sql[i] == '\r' || sql[i] == '\n')) ++i;
  // "INSERT OR IGNORE INTO T" stays, while "INSERT INTO T" becomes "REPLACE INTO T".
  if (sql.compare(i, 3, "OR ") == 0 || sql.compare(i, 3, "OR\t") == 0) return;
  sql.replace(0, 6, "REPLACE");
}

// Walks to the value of column `col` (1-based) of the current row; with
// `null`, whether it is no value.
bool LocateValue(const _qodbc* q, int col, const uint8_t** value, uint32_t* len, bool* null = nullptr) {
  // Summed in 64 bits, so that two large 32-bit numbers can't wrap round and pass the test.
  if (!q->data || uint64_t{q->readPos} + q->szData > q->capacity) return false;
  const uint8_t* p = q->data + q->readPos;
  uint32_t avail = q->szData;
  for (int i = 1;; ++i) {
    uint32_t n, head;
    // Each length is checked against what is left of the data, so damaged lengths end the walk
    // with false instead of leading it out of the buffer. Only the wanted column may set `null`.
    if (!PumpGetLen(p, avail, &n, &head, i == col ? null : nullptr)) return false;
    if (i == col) {
      *value = p + head;
      *len = n;
      return true;
    }
    // Steps over the length and the value. With a 4-byte first value the second length stands at
    // offset 5 and its value at 6.
    p += head + n;
    avail -= head + n;
  }
}

// Bytes of the current row, or 0 when the buffered data do not hold it whole.
uint32_t RowBytes(const _qodbc* q) {
  // A row carries no total length, so its end is found from its last column; without columns there
  // is nothing to measure.
  if (q->colCount < 1 || q->colCount > kMaxCols) return 0;
  const uint8_t* value;
  uint32_t len;
  if (!LocateValue(q, q->colCount, &value, &len)) return 0;
  // For a stored-value row of four columns the last value starts at 18 and is 4 long, which gives
  // 22.
  return static_cast<uint32_t>(value + len - (q->data + q->readPos));
}

// Copies at most `max` characters of `text` and a terminator into `size` bytes.
void CopyText(char* buf, uint32_t size, const char* text, size_t max = SIZE_MAX) {
  if (!buf || size == 0) return;
  // One byte is kept for the terminator and longer text is cut silently. strnlen never reads past
  // `max`, so a fixed array without a terminator can be passed.
  const size_t n = strnlen(text, std::min<size_t>({max, INT32_MAX, size_t{size} - 1}));
  std::memmove(buf, text, n);
  buf[n] = 0;
}

// A null `buf` counts as success and writes nothing. `len` is only read: it is the room the caller
// offers.
bool PutWord(_qodbc* q, uint32_t* len, void* buf, int32_t v) {
  if (!buf) return true;
  if (*len < 4) {
    SetError(q, -4, "ODBC_GetData(): buffer too small (%u). Must be >= %d", *len, 4);
    return false;
  }
  // Copied as bytes because the caller's buffer need not be aligned for an int.
  std::memcpy(buf, &v, 4);
  return true;
}

// Appends rows after the bytes already buffered and resumes at selIndex, so a long selection goes
// out in portions. ODBC_Pump must have moved the unread bytes to the front, since writing starts
// at data + szData.
int PumpSelect(_qodbc* q) {
  while (q->szData < kPortion && q->selIndex < q->rowCount) {
    if (q->capacity - q->szData < kSelectRoom) {
      void* p = std::realloc(q->data, uint64_t{q->capacity} + kSelectGrow);
      if (!p) {
        // A failed realloc leaves the old memory allocated. It is given up here and the sizes are
        // zeroed, so later calls find no data.
        std::free(q->data);
        q->data = nullptr;
        q->capacity = q->szData = 0;
        return SetError(q, -1, "Memory allocation error");
      }
      q->data = static_cast<uint8_t*>(p);
      q->capacity += kSelectGrow;
    }
    OdbcPoint pt{};
    // A point that can't be had ends the portion; rows written before it are still handed out.
    if (!Hooks.StorePoint(q, q->selIndex, &pt)) break;
    uint8_t* w = q->data + q->szData;
    // Writes one value in the form PumpGetLen reads: a length byte, then the bytes. The lengths
    // used here are below 0x80, so the short form is enough.
    auto put = [&w](const void* v, uint8_t n) {
      *w++ = n;
      std::memcpy(w, v, n);
      w += n;
    };
    put(&pt.time, 4);
    put(&pt.value, 8);
    put(&pt.flags, 2);
    put(&pt.writeTime, 4);
    // Has to stay last, in the order in which SelectTrend named the columns.
    if (q->colCount == 5) put(&pt.oid, 4);
    q->szData = static_cast<uint32_t>(w - q->data);
    ++q->pumped;
    ++q->selIndex;
    q->pumpState = kPumpMore;
  }
  // Set only when a call found nothing to add. After the last rows the state is still kPumpMore,
  // and the next call, with an empty buffer, ends the selection.
  if (q->szData == 0) q->pumpState = kPumpDone;
  return 0;
}

}  // namespace

OdbcHooks Hooks = kDefaultHooks;

namespace {
// A failed open returns no block that could hold the text, so it is kept per thread and has to be
// asked for on the thread that called ODBC_Open.
thread_local std::string tlsOpenReason;

// The first `key` (ASCII, any case) in text from `from` on.
size_t FindNoCase(const std::string& text, const char* key, size_t from) {
  const size_t n = std::strlen(key);
  // The bound keeps the whole key inside the text; a start too near the end gives npos.
  for (size_t at = from; at + n <= text.size(); ++at)
    if (strncasecmp(text.c_str() + at, key, n) == 0) return at;
  return std::string::npos;
}

// Replaces each `secret` in text by the mask.
void MaskAll(std::string* text, const std::string& secret) {
  // The search goes on behind the inserted mask, so a secret that occurs in the mask itself can't
  // loop for ever. `secret` must not be empty, as an empty string is found at every position.
  const size_t mask = std::strlen(kPasswordMask);
  for (size_t at = text->find(secret); at != std::string::npos; at = text->find(secret, at + mask))
    text->replace(at, secret.size(), kPasswordMask);
}
}  // namespace

std::string MaskPasswords(std::string text) {
  // Values of password keys, as connection strings carry them.
  for (const char* key : {"PWD=", "PASSWORD="})
    for (size_t at = 0; (at = FindNoCase(text, key, at)) != std::string::npos;) {
      // Moving past the key also makes the loop end, since the key stays in the text.
      // "PWD=abc;UID=x" keeps its ";UID=x", and an empty value gets the mask too.
      at += std::strlen(key);
      const size_t end = text.find_first_of("; \t\r\n'\"", at);
      text.replace(at, (end == std::string::npos ? text.size() : end) - at, kPasswordMask);
    }
  // The passwords themselves; one of a character or two would mask most of the text.
  for (const char* secret : {DBPassword, DBAdminPassword})
    if (std::strlen(secret) >= 3) MaskAll(&text, secret);
  return text;
}

TS_EXPORT int ODBC_OpenReason(char* buf, int len) {
  // Longer text is cut to `len`. With a null buffer the result alone still tells whether there is
  // a reason.
  if (buf && len > 0) std::snprintf(buf, static_cast<size_t>(len), "%s", tlsOpenReason.c_str());
  return tlsOpenReason.empty() ? 0 : 1;
}

uint32_t NewConnSerial() {
  static std::atomic<uint32_t> serial{0};
  uint32_t n;
  // Skips 0 when the counter wraps: after 4294967295 the next serial is 1. fetch_add gives each
  // thread its own number until the wrap.
  while ((n = serial.fetch_add(1) + 1) == 0) {
  }
  return n;
}
const OdbcHooks& DefaultOdbcHooks() { return kDefaultHooks; }

// Reads the length before a value. Below 0x80 the byte is the length; otherwise its low 7 bits are
// the top part, followed by the low and the middle byte. 300 is stored as 80 2C 01 in hex, and the
// longest value is 8388607 bytes.
bool PumpGetLen(const uint8_t* p, uint32_t avail, uint32_t* len, uint32_t* head, bool* null) {
  if (avail < 1) return false;
  // A single zero byte means no value. An empty value that is not null can still be sent in the
  // long form, 80 00 00.
  if (null) *null = p[0] == 0;
  if (p[0] < 0x80) {
    *head = 1;
    *len = p[0];
  } else {
    if (avail < 3) return false;
    *head = 3;
    *len = (uint32_t{p[0] & 0x7Fu} << 16) | p[1] | (uint32_t{p[2]} << 8);
  }
  // The subtraction can't wrap, because `avail` has been checked to cover the head.
  return *len <= avail - *head;
}

// Returns `result` unchanged, so a caller can report and return in one statement. `q` must be a
// live block, and the text goes to the log as well.
int SetError(_qodbc* q, int result, const char* fmt, ...) {
  char buf[2046];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  // Formatted in a local buffer first, so the arguments may point into q->error itself.
  std::snprintf(q->error, sizeof q->error, "%s", buf);
  DebugMsg("%s", buf);
  return result;
}

// Does not touch q->link: ODBC_Open and ODBC_Close delete the link and clear it before they come
// here.
void DestrojQOdbc(_qodbc* q) {
  if (!q) return;
  // Called while the block is still whole, before its memory goes.
  Hooks.StoreFree(q);
  std::free(q->trendBuf);
  std::free(q->data);
  q->self = nullptr;
  delete q;
}

// Tests whether `s` begins with `prefix`, in any case; it does not search further in. An empty
// prefix matches, a null argument does not.
int StrStr(const char* s, const char* prefix) {
  if (!s || !prefix) return 0;
  return strncasecmp(s, prefix, std::strlen(prefix)) == 0;
}

// Text in single quotes keeps its case. A doubled quote flips the state twice, so 'it''s' stays as
// written. Only ASCII letters change, which leaves national text in any encoding's high bytes
// alone.
void Sql2Upper(char* sql) {
  bool quoted = false;
  for (; sql && *sql; ++sql) {
    if (*sql == '\'') quoted = !quoted;
    else if (!quoted && *sql >= 'a' && *sql <= 'z') *sql = static_cast<char>(*sql - 'a' + 'A');
  }
}

void Sql2Upper(std::string& sql) { Sql2Upper(sql.data()); }

TS_EXPORT _qodbc* ODBC_Open(const char* dsn, int* err) {
  int code = 0;
  tlsOpenReason.clear();
  _qodbc* q = Guard<_qodbc*>(nullptr, "ODBC_Open", nullptr, [&]() -> _qodbc* {
    _qodbc* b = new (std::nothrow) _qodbc{};
    if (!b) {
      code = kOpenNoMemory;
      return nullptr;
    }
    b->self = b;
    b->rowCount = -1;
    // The one way out after the block exists: records the code, deletes the link and then the
    // block.
    auto fail = [&](int c) -> _qodbc* {
      code = c;
      if (b->link) Hooks.HostDelete(b->link);
      b->link = nullptr;
      DestrojQOdbc(b);
      return nullptr;
    };
    // Needed for a remote database too, since the server name has not been looked at yet.
    if (!Engine.InitSQLEnvironment || !Engine.InitSQLEnvironment(b)) return fail(kOpenLocalFailed);
    const char* name = dsn ? dsn : "";
    std::string server;
    bool local = false;
    // "$srv$base" opens "base" on server "srv", and "$$base" opens it locally without a lookup. A
    // name without '$' leaves `server` empty, and the first server definition decides.
    if (*name == '$') {
      const char* end = std::strchr(name + 1, '$');
      if (!end) return fail(kOpenDsnSyntax);
      // At most 31 characters of the server name are used; the rest is dropped.
      server.assign(name + 1, std::min<size_t>(end - name - 1, 31));
      name = end + 1;
      local = server.empty();
    }
    if (!local) {
      const char* link = nullptr;
      const int kind = Hooks.FindServer(server.c_str(), &link);
      if (kind < 0) return fail(kOpenUnknownServer);
      if (kind > 0) {
        b->link = Hooks.HostCreate();
        if (!b->link || !Hooks.HostConnectLink(b->link, link)) return fail(kOpenRemoteFailed);
        // Stands when the hook fails without giving a code of its own.
        int e = kOpenNoAnswer;
        b->remoteHandle = Hooks.HostODBC_Open(b->link, name, &e);
        if (!b->remoteHandle) return fail(e ? e : kOpenNoAnswer);
        // Returns before the counter of open databases, and ODBC_Close leaves the remote branch
        // before the matching decrement.
        return b;
      }
    }
    if (!Engine.ConnectDatabase(b, name)) {
      // Must be saved before fail(), which destroys the block holding the text.
      tlsOpenReason = MaskPasswords(b->error);
      return fail(kOpenLocalFailed);
    }
    if (TsSharedSection* sec = ts::AttachSharedSection(LicenzNumb)) {
      // The section is shared, so the count is changed atomically; the + 1 gives the number
      // including this block.
      const int32_t n = std::atomic_ref<int32_t>(sec->CntOpenDB).fetch_add(1) + 1;
      std::atomic_ref<int32_t> peak(sec->CntOpenDBmax);
      int32_t seen = peak.load();
      // A failed exchange reloads `seen`. The loop ends when this count is stored or another
      // opener has stored one at least as high.
      while (n > seen && !peak.compare_exchange_weak(seen, n)) {
      }
    }
    return b;
  });
  // An exception leaves Guard with null but sets no code; without this the caller would get no
  // block together with code 0.
  if (!q && !code) code = kOpenLocalFailed;
  if (err) *err = code;
  return q;
}

TS_EXPORT int ODBC_Close(_qodbc* q) {
  if (!q) return -1;
  if (!QValid(q)) return 0;
  return Guard(q, "ODBC_Close", 0, [&] {
    // Trend rows the block still holds that cannot be written are lost with
    // it: the close fails, and says how many.
    const int pending = q->trendBuf ? q->trendCount : 0;
    // The count above is taken before this call, because flushing may change it.
    const bool flushed = Hooks.FlushTrend(q) != 0;
    if (!flushed && pending > 0) {
      // A local batch says the rows it refused, and those that waited in it
      // for the database, lost with the block; a remote kernel's batch is
      // its server's to file, and is counted whole.
      std::vector<trendrec> rows = q->link ? std::vector<trendrec>{} : TrendRefused();
      // Rows refused and rows still waiting in the batch are put together, so both are counted and
      // handed back for reading again.
      if (!q->link && q->trendBuf && q->trendCount > 0) {
        const auto* buf = static_cast<const trendrec*>(q->trendBuf);
        // Limited to the size of a batch, so a count that is too high can't read beyond it.
        rows.insert(rows.end(), buf, buf + std::min(q->trendCount, kTrendBatch));
        q->trendCount = 0;
      }
      // With 3 refused rows and 5 still waiting a local block reports 8; a remote one reports all
      // that were pending.
      const int n = q->link ? pending : static_cast<int>(rows.size());
      FormatLog(7, "@2ODBC_Close(): таблица Trend не приняла %d значений (%s)", n, q->error);
      CurCashRefuse(&cashrefused::trend, static_cast<uint32_t>(n));
      // The walks that read them read them again.
      if (!rows.empty()) CurCashReopenRefused(rows.data(), rows.size(), !q->lost);
    }
    if (q->link) {
      Hooks.HostDelete(q->link);
      q->link = nullptr;
      DestrojQOdbc(q);
      return flushed ? 1 : 0;
    }
    const int r = Engine.DisConnectDatabase(q);
    if (TsSharedSection* sec = ts::AttachSharedSection(LicenzNumb))
      std::atomic_ref<int32_t>(sec->CntOpenDB).fetch_sub(1);
    DestrojQOdbc(q);
    // A good disconnect does not hide a failed flush: the result is then 0, though the block is
    // gone either way.
    return flushed ? r : 0;
  });
}

TS_EXPORT int ODBC_Execute(_qodbc* q, const char* sql) {
  if (!q) {
    DebugMsg("null pointer to query block!");
    return 0;
  }
  // An invalid block is not written to: its memory may belong to someone else.
  if (!QValid(q)) {
    DebugMsg("invalid query block!");
    return 0;
  }
  return Guard(q, "ODBC_Execute", 0, [&] {
    ResetResult(q);
    if (!sql) return SetError(q, 0, "ODBC_Execute(): null statement");
    // The remote kernel gets the text as the caller wrote it; changes of case and INSERT are made
    // below for local statements only.
    if (q->link) return Hooks.HostODBC_Execute(q->link, q, sql);
    try {
      // Reserved up front, so that lack of memory gets its own error text. The spare room also
      // covers REPLACE, one character longer than INSERT.
      q->sql.reserve(std::strlen(sql) + 32);
    } catch (const std::bad_alloc&) {
      return SetError(q, 0, "ODBC_Execute(): Memory allocation error");
    }
    // Called before each local statement with the name stored in the block.
    if (!Engine.ConnectDatabase(q, q->dsn)) return 0;
    q->sql = sql;
    Sql2Upper(q->sql);
    if (q->enableReplace) InsertAsReplace(q->sql);
    int r;
    // The '=' directly after the word tells a kernel command from SQL, so "SELECT * FROM T" goes
    // to the engine. The test comes after Sql2Upper, which lets commands be written in any case.
    if (q->sql.compare(0, 7, "SELECT=") == 0) r = SelectCommand(q);
    else if (q->sql.compare(0, 8, "NEAREST=") == 0) r = NearestCommand(q);
    else if (q->sql.compare(0, 7, "DELETE=") == 0) r = DeleteCommand(q);
    else r = Engine.ExecuteODBC(q);
    q->isSelect = StrStr(sql, "SELECT");
    return r;
  });
}

int ODBC_ExecuteBound(_qodbc* q, const char* sql, const double* vals, int n) {
  if (!QValid(q)) return 0;
  return Guard(q, "ODBC_ExecuteBound", 0, [&] {
    ResetResult(q);
    // No values at all is allowed, and `vals` may then be null.
    if (!sql || n < 0 || (n && !vals)) return SetError(q, 0, "ODBC_ExecuteBound(): no statement or values");
    if (q->link) return SetError(q, 0, "ODBC_ExecuteBound(): bound values are not sent to a remote kernel");
    // An engine need not provide this entry, so it is tested before use.
    if (!Engine.ExecuteBound) return SetError(q, 0, "ODBC_ExecuteBound(): not available");
    if (!Engine.ConnectDatabase(q, q->dsn)) return 0;
    q->sql = sql;
    Sql2Upper(q->sql);
    if (q->enableReplace) InsertAsReplace(q->sql);
    // Goes straight to the engine: kernel commands such as SELECT= are not recognised here.
    return Engine.ExecuteBound(q, vals, n);
  });
}

// Takes the same steps as ODBC_ExecuteBound, with typed values in place of doubles.
int ODBC_ExecuteValues(_qodbc* q, const char* sql, const TsValue* vals, int n) {
  if (!QValid(q)) return 0;
  return Guard(q, "ODBC_ExecuteValues", 0, [&] {
    ResetResult(q);
    if (!sql || n < 0 || (n && !vals)) return SetError(q, 0, "ODBC_ExecuteValues(): no statement or values");
    if (q->link) return SetError(q, 0, "ODBC_ExecuteValues(): bound values are not sent to a remote kernel");
    if (!Engine.ExecuteValues) return SetError(q, 0, "ODBC_ExecuteValues(): not available");
    if (!Engine.ConnectDatabase(q, q->dsn)) return 0;
    q->sql = sql;
    Sql2Upper(q->sql);
    if (q->enableReplace) InsertAsReplace(q->sql);
    return Engine.ExecuteValues(q, vals, n);
  });
}

TS_EXPORT int ODBC_Pump(_qodbc* q) {
  if (!QValid(q)) return -1;
  return Guard(q, "ODBC_Pump", -1, [&] {
    // A finished result is not asked again; the caller sees the end by szData being 0.
    if (q->pumpState == kPumpDone) return 0;
    // Moves the unread bytes to the front, so the sources below can append at szData. With readPos
    // 22 and szData 44, bytes 22 to 65 move to 0 to 43; the ranges overlap, hence memmove.
    if (q->readPos) {
      if (q->data && q->szData && uint64_t{q->readPos} + q->szData <= q->capacity)
        std::memmove(q->data, q->data + q->readPos, q->szData);
      else q->szData = 0;
      q->readPos = 0;
    }
    if (q->link) return Hooks.HostODBC_Pump(q->link, q);
    if (q->selMode) return PumpSelect(q);
    return Engine.PumpODBC(q);
  });
}

TS_EXPORT int ODBC_Fetch(_qodbc* q) {
  if (!QValid(q)) return -1;
  return Guard(q, "ODBC_Fetch", -1, [&] {
    // The current row stays in the buffer until the next fetch, so that ODBC_GetData can read it.
    // Before the first fetch `fetched` is 0 and no row is skipped.
    if (q->fetched && q->szData) {
      const uint32_t n = RowBytes(q);
      // Without a row length the next row can't be found, so the rest of the buffer is dropped.
      if (!n) {
        DebugMsg("ODBC_Fetch(): i>q->szData !");
        q->szData = 0;
        return -1;
      }
      q->readPos += n;
      q->szData -= n;
    }
    ++q->fetched;
    if (q->szData == 0) {
      // More is asked for only when the buffer is used up, so pointers from ODBC_Locate last at
      // most until the next fetch.
      if (ODBC_Pump(q) != 0) return -1;
      if (q->szData == 0) {
        // Back to 0, so that a later fetch does not skip a row that was never handed out. 100 is
        // the usual ODBC code for no more data.
        q->fetched = 0;
        q->result = 100;
        return 100;
      }
    }
    q->result = 0;
    return 0;
  });
}

TS_EXPORT int ODBC_GetData(_qodbc* q, int col, uint32_t* len, void* buf) {
  if (!QValid(q)) return -1;
  return Guard(q, "ODBC_GetData", -1, [&] {
    if (!len) return SetError(q, -1, "ODBC_GetData(): length pointer is null");
    // `col` chooses what is read: above 0 a value, 0 the number of columns, down to -kMaxCols a
    // column's name and type, then fixed codes for the row count, the data source and the tables.
    if (col > 0) {
      if (q->szData == 0) return SetError(q, -3, "Data is absent");
      if (col > q->colCount || q->colCount > kMaxCols)
        return SetError(q, -1, "invalid column index %d. Can be from 1 to %d", col, q->colCount);
      const uint8_t* value;
      uint32_t n;
      if (!LocateValue(q, col, &value, &n)) {
        DebugMsg("ODBC_Fetch(): i>q->szData !");
        return SetError(q, -1, "ODBC_GetData(): row data damaged");
      }
      // A null buffer asks for the length alone.
      if (buf) {
        if (*len < n)
          return SetError(q, -4, "ODBC_GetData('%.32s'): buffer too small (%u). Must be >= %u",
                          q->cols[col - 1].name, *len, n);
        std::memcpy(buf, value, n);
        // The rest is cleared, so a 2-byte value read into a 4-byte integer leaves no old bytes in
        // the upper half on a little-endian machine.
        std::memset(static_cast<uint8_t*>(buf) + n, 0, *len - n);
      }
      *len = n;
      std::snprintf(q->error, sizeof q->error, "%s", q->warning.empty() ? "OK" : q->warning.c_str());
      q->result = 0;
      return 0;
    }
    if (col == 0) return PutWord(q, len, buf, q->colCount) ? 0 : -4;
    // kMaxCols has to stay below 100, or this branch would take the code -100 of the row count.
    if (col >= -kMaxCols) {
      const int n = -col;
      if (n > q->colCount)
        return SetError(q, -2, "Invalid column index %d. Can be from 1 to %d", n, q->colCount);
      const QodbcCol& c = q->cols[n - 1];
      CopyText(static_cast<char*>(buf), *len, c.name, sizeof c.name);  // names may come from a peer
      *len = static_cast<uint32_t>(c.type);
      // The size is the result of the call, so a negative or very large one is given as 0x7FFF and
      // can't be taken for an error.
      return c.size < 0 || c.size > 0x7FFF ? 0x7FFF : c.size;
    }
    if (col == -100) return PutWord(q, len, buf, q->rowCount) ? 0 : -4;
    if (col == -101) {
      CopyText(static_cast<char*>(buf), *len, q->dsn);
      return 0;
    }
    if (col == -200) {
      int32_t n = 0;
      if (!q->tables.empty()) {
        n = 1;
        // Names are separated by commas: "A,B,C" has two and gives 3. An empty list gives 0.
        for (char ch : q->tables) n += ch == ',';
      }
      return PutWord(q, len, buf, n) ? 0 : -4;
    }
    if (col <= -201) {
      // -201 is the first table. For "A,B,C" the code -203 gives index 2, skips two commas and
      // copies "C".
      int index = -col - 201;
      size_t start = 0;
      while (index > 0 && start != std::string::npos) {
        start = q->tables.find(',', start);
        if (start != std::string::npos) ++start;
        --index;
      }
      // An index past the last table returns 0 and leaves the buffer as it was.
      if (start == std::string::npos || q->tables.empty()) return 0;
      // For the last name `end` is npos, and substr then stops at the end of the list.
      const size_t end = q->tables.find(',', start);
      CopyText(static_cast<char*>(buf), *len, q->tables.substr(start, end - start).c_str());
    }
    return 0;
  });
}

// Gives a pointer into the row buffer instead of a copy. It holds until the next fetch, pump or
// statement, which may move or reallocate the data, and the caller must not free it.
int ODBC_Locate(_qodbc* q, int col, uint32_t* len, void** data) {
  if (!QValid(q)) return -1;
  if (col < 1 || col > q->colCount || q->colCount > kMaxCols)
    return SetError(q, -1, "invalid column index %d. Can be from 1 to %d", col, q->colCount);
  if (q->szData == 0) return SetError(q, -1, "Data is absent");
  const uint8_t* value;
  uint32_t n;
  bool null = false;
  if (!LocateValue(q, col, &value, &n, &null)) return SetError(q, -1, "ODBC_Locate(): row data damaged");
  *len = n;
  *data = null ? nullptr : const_cast<uint8_t*>(value);
  return 0;
}

TS_EXPORT short ODBC_GetError(uintptr_t qOrCode, int len, char* buf) {
  const intptr_t v = static_cast<intptr_t>(qOrCode);
  // One argument carries either an open code or a block. Compared as signed, small and negative
  // numbers are codes, and anything above 1000 is taken as an address.
  if (v <= 1000) {
    static const char* const kTexts[] = {
        nullptr,
        "Memory allocation error",
        "Can't connect to local DB",
        "DSN syntax error",
        "Can't connect to remote host",
        "Remote host not answer",
        "Bad answer from remote host",
        "Unknown TesmoraHost name",
        "Local DB not supported",
    };
    if (buf && len > 0) {
      // The code is the index into the table, so the order of the texts must follow the open
      // codes.
      if (v >= 1 && v <= 8) std::snprintf(buf, len, "%s", kTexts[v]);
      else std::snprintf(buf, len, "Unknown error %d", static_cast<int>(v));
    }
    return static_cast<short>(v);
  }
  _qodbc* q = reinterpret_cast<_qodbc*>(qOrCode);
  if (!QValid(q)) return -1;
  if (buf && len > 0) std::snprintf(buf, len, "%s", q->error);
  return static_cast<short>(q->result & 0xFFFF);
}

TS_EXPORT int ODBC_GetLongData(_qodbc* q, const char* sql, void* target) {
  if (!QValid(q)) return -1;
  return Guard(q, "ODBC_GetLongData", -1, [&] {
    if (q->link) return Hooks.HostODBC_GetLongData(q->link, q, sql, static_cast<const char*>(target));
    if (!target) return SetError(q, -1, "ODBC_GetLongData(): no target");
    mem packed;
    MemInit(&packed);
    // The engine delivers the stored, packed form; it is unpacked here into the caller's mem or
    // into a file.
    const int r = Engine.DB2File(q, sql, &packed, 1);
    // Done before the result is tested, so the statement is ended after a failure too.
    ODBC_Flush(q);
    if (r < 0) {
      MemFree(&packed);
      return -1;
    }
    char err[256] = "";
    // `target` is either a mem or a path, and MemIs tells them apart. A mem is filled in place and
    // its length returned.
    if (MemIs(target)) {
      mem* out = static_cast<mem*>(target);
      const int ok = UnpackFile(&packed, out, err, sizeof err);
      MemFree(&packed);
      return ok ? static_cast<int>(MemLen(out)) : SetError(q, -1, "%s", err);
    }
    mem out;
    MemInit(&out);
    const int ok = UnpackFile(&packed, &out, err, sizeof err);
    MemFree(&packed);
    if (!ok) {
      MemFree(&out);
      return SetError(q, -1, "%s", err);
    }
    const char* path = static_cast<const char*>(target);
    const int saved = MemSave(&out, path, 0, 1);
    // The text belongs to `out`, so it is copied before MemFree.
    if (saved < 0) SetError(q, -1, "%s", out.error ? out.error : "ODBC_GetLongData().MemSave() error");
    MemFree(&out);
    return saved;
  });
}

TS_EXPORT short ODBC_PutLongData(_qodbc* q, const char* sql, const void* source) {
  if (!QValid(q)) return -1;
  return Guard<short>(q, "ODBC_PutLongData", -1, [&]() -> short {
    if (q->link)
      return static_cast<short>(Hooks.HostODBC_PutLongData(q->link, q, sql, static_cast<const char*>(source)));
    if (!source) return static_cast<short>(SetError(q, -1, "error while read '%s'", ""));
    mem loaded;
    MemInit(&loaded);
    const mem* in = static_cast<const mem*>(source);
    // Anything that is not a mem is taken as the path of a file, which is loaded first.
    if (!MemIs(source)) {
      if (MemLoad(&loaded, static_cast<const char*>(source)) < 0) {
        MemFree(&loaded);
        return static_cast<short>(SetError(q, -1, "error while read '%s'", static_cast<const char*>(source)));
      }
      in = &loaded;
    }
    mem packed;
    MemInit(&packed);
    char err[256] = "";
    // Stays -1 when packing fails; otherwise the engine's result replaces it.
    int r = -1;
    if (PackFile(const_cast<mem*>(in), &packed, err, sizeof err)) r = Engine.File2DB(q, sql, &packed);
    else SetError(q, -1, "%s", err);
    MemFree(&packed);
    // Initialised even when the caller passed a mem, so it can be freed on both ways; the caller's
    // own mem is not freed.
    MemFree(&loaded);
    return static_cast<short>(r);
  });
}

TS_EXPORT int ODBC_Nearest2(_qodbc* q, uint32_t oid, uint32_t t, uint32_t* t1, double* v1, uint32_t* t2,
                            double* v2, uint32_t* t3, double* v3, uint32_t lim) {
  if (!QValid(q)) {
    DebugMsg("ODBC_Nearest2(): invalid query block!");
    return 0;
  }
  return Guard(q, "ODBC_Nearest2", 0, [&] {
    if (!q->link) {
      q->error[0] = 0;  // a read that may lack the newest values says so here
      if (!Hooks.StoreNearest2(q, oid, t, t1, v1, t2, v2, t3, v3, lim)) return 0;
      if (q->error[0]) q->warning = q->error;  // kept like that of a statement
      return 1;
    }
    // A point is asked for when either its time or its value is wanted: with only t1 and v3 given
    // the mask is 101.
    const char mask[4] = {t1 || v1 ? '1' : '0', t2 || v2 ? '1' : '0', t3 || v3 ? '1' : '0', 0};
    char cmd[128];
    // The id goes out signed, 4294967295 as -1, and Num on the other side wraps it back.
    std::snprintf(cmd, sizeof cmd, "NEAREST=%d FOR=%u LIM=%u MASK=%s", static_cast<int>(oid), t, lim, mask);
    // The result is not used, because NEAREST= returns 0 even when it has an answer; the error
    // text decides.
    Hooks.HostODBC_Execute(q->link, q, cmd);
    std::string answer = q->error;
    KeyPar pairs[16];
    if (Syntax(answer.data(), pairs, 16) < 0) return 0;
    // An error text of the link or of the remote kernel is no answer.
    const char* const items[] = {"T1", "V1", "T2", "V2", "T3", "V3"};
    if (std::none_of(std::begin(items), std::end(items), [&](const char* k) { return Item(pairs, k); })) return 0;
    ScopedCLocale c;
    // An item missing from the answer gives 0, for the values below as well.
    auto time = [&](uint32_t* out, const char* key) {
      if (out) *out = Num(Item(pairs, key), 0);
    };
    auto value = [&](double* out, const char* key) {
      if (!out) return;
      const char* v = Item(pairs, key);
      *out = v ? std::strtod(v, nullptr) : 0;
    };
    time(t1, "T1");
    value(v1, "V1");
    time(t2, "T2");
    value(v2, "V2");
    time(t3, "T3");
    value(v3, "V3");
    return 1;
  });
}

TS_EXPORT int ODBC_Nearest(_qodbc* q, uint32_t oid, uint32_t t, uint32_t* t1, double* v1, uint32_t* t2,
                           double* v2, uint32_t lim) {
  // The third point is left out by null pointers, so a remote kernel is asked with 0 in the last
  // place of the mask.
  return ODBC_Nearest2(q, oid, t, t1, v1, t2, v2, nullptr, nullptr, lim);
}

namespace {

// Digits come out lowest first and are then written backwards: 305 is stored as 5, 0, 3. The loop
// runs once even for 0, and ten places hold the largest 32-bit number. Writes no terminator and
// returns the next free position.
char* PutUnsigned(char* p, uint32_t v) {
  char digits[10];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  while (n) *p++ = digits[--n];
  return p;
}

// Leaves out the terminator as PutUnsigned does, so the pieces can be chained; TrendCommand adds
// it at the end.
char* PutText(char* p, const char* text) {
  while (*text) *p++ = *text++;
  return p;
}

}  // namespace

void TrendCommand(char (&out)[kTrendCommandSize], uint32_t oid, uint32_t from, uint32_t to, uint32_t dt2) {
  // Nothing below checks the room. The longest command has 63 characters, with an 11-character id
  // and three 10-digit numbers, so kTrendCommandSize must be at least 64.
  char* p = PutText(out, "SELECT=");
  // The id as a signed number, as the command has always carried it.
  if (static_cast<int32_t>(oid) < 0) {
    *p++ = '-';
    // Negated as unsigned, which can't overflow: 4294967291 gives 5 after the minus sign, and the
    // lowest id gives 2147483648.
    p = PutUnsigned(p, 0u - oid);
  } else {
    p = PutUnsigned(p, oid);
  }
  p = PutUnsigned(PutText(p, " FROM="), from);
  p = PutUnsigned(PutText(p, " TO="), to);
  p = PutUnsigned(PutText(p, " DT2="), dt2);
  *p = 0;
}

TS_EXPORT int ODBC_TrendPrepare(_qodbc* q, uint32_t oid, uint32_t from, uint32_t to, uint32_t dt2) {
  char cmd[kTrendCommandSize];
  TrendCommand(cmd, oid, from, to, dt2);
  return TrendPrepare(q, oid, from, to, dt2, cmd);
}

// `cmd` must say the same as the numbers: one path executes the text, the other reads by the
// numbers and only stores the text.
int TrendPrepare(_qodbc* q, uint32_t oid, uint32_t from, uint32_t to, uint32_t dt2,
                 const char (&cmd)[kTrendCommandSize]) {
  // A remote kernel takes the command's text; a local block reads the store
  // at once, without writing the command out and parsing it back.
  if (!q || !QValid(q) || q->link || oid > kMaxTrendOid) return ODBC_Execute(q, cmd);
  return Guard(q, "ODBC_TrendPrepare", 0, [&] {
    ResetResult(q);
    if (!Engine.ConnectDatabase(q, q->dsn)) return 0;
    // Leaves the block as if the command had been executed, with its text and isSelect set.
    q->sql = cmd;
    q->isSelect = 1;
    return SelectTrend(q, oid, nullptr, from, to, dt2);
  });
}

// Reads a whole selection set. The set is passed as a pointer, which can't be written into a
// command, so there is no text form to fall back on for a remote kernel.
int ODBC_TrendPrepare(_qodbc* q, const selctr* sel, uint32_t from, uint32_t to, uint32_t dt2) {
  if (!QValid(q)) return 0;
  return Guard(q, "ODBC_TrendPrepare", 0, [&] {
    ResetResult(q);
    if (q->link) return SetError(q, 0, "ODBC_TrendPrepare(): a selection set is not sent to a remote kernel");
    if (!Engine.ConnectDatabase(q, q->dsn)) return 0;
    q->isSelect = 1;
    // The id 0 is a placeholder beside the set; rows then carry their OBJID as a fifth column.
    return SelectTrend(q, 0, sel, from, to, dt2);
  });
}
