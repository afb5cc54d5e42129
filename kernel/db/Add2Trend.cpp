#include "db/Add2Trend.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cache/CashQue.h"
#include "Clock.h"
#include "base/Log.h"
#include "db/ODBC.h"
#include "base/Portable.h"
#include "cache/PostRing.h"
#include "base/SMsg.h"
#include "db/tesmoradb.h"
#include "db/TsEngine.h"
#include "main/MainTred.h"

namespace {

int NoHostFlush(_qodbc* q) { return SetError(q, 0, "Remote kernel not available"); }

// Post words of a request: the interval's end and the argument.
cashval Words(uint32_t lo, uint32_t hi) {
  cashval v;
  v.lo = lo;
  v.hi = hi;
  return v;
}

thread_local std::vector<trendrec> gRefused;

bool SameRow(const trendrec& r, uint32_t oid, uint32_t time, double value, uint32_t attr) {
  return r.oid == oid && r.time == time && std::memcmp(&r.value, &value, sizeof value) == 0 && r.attr == attr;
}

void NoValue(uint32_t oid, uint32_t time) {
  char text[128];
  std::snprintf(text, sizeof text, "Trend: oid=%u time=%u has no value; the row is stored with Val NULL", oid, time);
  Log0(text);
}

}  // namespace

int (*HostODBC_FlushTrend)(_qodbc* q) = NoHostFlush;

const std::vector<trendrec>& TrendRefused() { return gRefused; }

bool TrendWaits(const _qodbc* q) {
  return QValid(q) && (q->lost || DbLockedElsewhere(q->error) || StopWritingEndedFor(q->dsn));
}

void TrendRowText(char* out, size_t size, uint32_t oid, uint32_t time, double value, uint32_t attr,
                  uint32_t written) {
  if (std::isnan(value)) NoValue(oid, time);  // NI included
  std::snprintf(out, size, "(%d,%d,?,%d,%d)", static_cast<int>(oid), static_cast<int>(time), static_cast<int>(attr),
                static_cast<int>(written));
}

TS_EXPORT int ODBC_Add2Trend2(_qodbc* q, uint32_t oid, uint32_t time, double value, uint32_t attr) {
  if (q && !QValid(q)) return 0;
  if (q && q->link) return Add2Trend(q, oid, time, value, attr);
  // The kind bits of the post are ours: a caller's bits would turn a value
  // into another request.
  const int r = CurCashPost(kPostArchive | (oid & kIdMask), time, value, attr);
  if (!r && q) SetError(q, 0, "Нет места в буфере записи. Обождите и повторите операцию");
  return r;
}

TS_EXPORT int ODBC_Add2Trend(_qodbc* q, uint32_t oid, uint32_t time, double value, const char* attrText) {
  const uint32_t attr = attrText ? Flags2Attr(attrText) : 3;
  return ODBC_Add2Trend2(q, oid, time, value, attr);
}

int Add2Trend(_qodbc* q, uint32_t oid, uint32_t time, double value, uint32_t attr) {
  gRefused.clear();
  if (!QValid(q)) return 0;
  if (!q->trendBuf) {
    q->trendBuf = std::malloc(sizeof(trendrec) * kTrendBatch);
    if (!q->trendBuf) return 0;
    q->trendCount = 0;
  }
  trendrec* buf = static_cast<trendrec*>(q->trendBuf);
  if (q->trendCount < 0) q->trendCount = 0;
  // A full batch a remote kernel did not take stays with the block: it is
  // shipped before another row joins it, and while it cannot be, the row is
  // refused.
  if (q->trendCount >= kTrendBatch && (!ODBC_FlushTrend(q) || q->trendCount >= kTrendBatch)) return 0;
  buf[q->trendCount++] = trendrec{oid, time, value, attr};
  if (q->trendCount < kTrendBatch || ODBC_FlushTrend(q)) return 1;
  // Refused with its batch, or waiting with it for the database: the batch
  // kept for the next try no longer holds it (the caller keeps its value).
  if (q->trendCount > 0 && SameRow(buf[q->trendCount - 1], oid, time, value, attr)) --q->trendCount;
  return 0;
}

TS_EXPORT int ODBC_FlushTrend(_qodbc* q) {
  gRefused.clear();
  try {
    if (!QValid(q)) return 0;
    if (q->link) return HostODBC_FlushTrend(q);
    if (!q->trendBuf || q->trendCount <= 0) return 1;
    const int n = q->trendCount > kTrendBatch ? kTrendBatch : q->trendCount;
    const trendrec* buf = static_cast<const trendrec*>(q->trendBuf);
    const uint32_t now = static_cast<uint32_t>(ts::Now());
    std::string sql = "INSERT INTO Trend(ObjId,DT,Val,Attr,DT2) VALUES ";
    char row[128];
    double vals[kTrendBatch];
    for (int i = 0; i < n; ++i) {
      TrendRowText(row, sizeof row, buf[i].oid, buf[i].time, buf[i].value, buf[i].attr, now);
      vals[i] = buf[i].value;
      sql += row;
      sql += i + 1 < n ? ',' : ';';
    }
    std::snprintf(q->error, sizeof q->error, "NODEBUGMSG");
    int r = ODBC_ExecuteBound(q, sql.c_str(), vals, n);
    // The rows from `kept` on were not written for want of the database:
    // they stay in the batch for the next flush.
    int kept = n;
    if (!r && TrendWaits(q)) {
      kept = 0;
    } else if (!r && QValid(q) && n > 1) {
      // Refused whole: one row may hold a value the table does not take.
      // Each row goes again on its own; only those refused are refused.
      const std::string refused = q->error;
      r = 1;
      for (int i = 0; i < n; ++i) {
        TrendRowText(row, sizeof row, buf[i].oid, buf[i].time, buf[i].value, buf[i].attr, now);
        const std::string one = std::string("INSERT INTO Trend(ObjId,DT,Val,Attr,DT2) VALUES ") + row + ";";
        std::snprintf(q->error, sizeof q->error, "NODEBUGMSG");
        if (!q->lost && ODBC_ExecuteBound(q, one.c_str(), &vals[i], 1)) continue;
        r = 0;
        if (TrendWaits(q)) {
          kept = i;
          break;
        }
        gRefused.push_back(buf[i]);
      }
      if (!r && std::strcmp(q->error, "NODEBUGMSG") == 0) std::snprintf(q->error, sizeof q->error, "%s", refused.c_str());
    } else if (!r) {
      gRefused.assign(buf, buf + n);
    }
    if (QValid(q) && std::strcmp(q->error, "NODEBUGMSG") == 0) q->error[0] = 0;
    if (r) q->error[0] = 0;
    trendrec* rows = static_cast<trendrec*>(q->trendBuf);
    if (kept < n) std::memmove(rows, rows + kept, sizeof(trendrec) * static_cast<size_t>(n - kept));
    q->trendCount = n - kept;
    return r;
  } catch (const std::exception& e) {
    if (QValid(q)) {
      if (q->trendBuf && q->trendCount > 0)
        gRefused.assign(static_cast<const trendrec*>(q->trendBuf),
                        static_cast<const trendrec*>(q->trendBuf) + std::min(q->trendCount, kTrendBatch));
      q->trendCount = 0;
      return SetError(q, 0, "Exeption in ODBC_FlushTrend: %s", e.what());
    }
    return 0;
  }
}

int SingleINSERT(tesmora* db, uint32_t oid, uint32_t time, double value, uint32_t attr) {
  _qodbc* q = db->Block();
  const uint32_t now = static_cast<uint32_t>(ts::Now());
  char row[128];
  TrendRowText(row, sizeof row, oid, time, value, attr, now);
  if (QValid(q)) std::snprintf(q->error, sizeof q->error, "NODEBUGMSG");
  int r;
  try {
    r = db->ExecuteBound(&value, 1, "INSERT INTO Trend(ObjId,DT,Val,Attr,DT2) VALUES%s", row);
  } catch (...) {
    if (QValid(q) && std::strcmp(q->error, "NODEBUGMSG") == 0) q->error[0] = 0;
    throw;
  }
  if (QValid(q) && std::strcmp(q->error, "NODEBUGMSG") == 0) q->error[0] = 0;
  if (r) return r;
  if (!QValid(q) || q->enableReplace) return 0;
  // The insert was refused: the row of that time may be there (a value
  // stored again), and then takes the new value. An update that found no
  // row means the row was refused, not stored: the caller counts it.
  const std::string refused = q->error;
  const int u = db->ExecuteBound(&value, 1, "UPDATE Trend SET Val=?,Attr=%d,DT2=%d WHERE (ObjId=%d) AND (DT=%d)",
                                 static_cast<int>(attr), static_cast<int>(now), static_cast<int>(oid),
                                 static_cast<int>(time));
  if (u && QValid(q) && q->rowCount == 0) {
    std::snprintf(q->error, sizeof q->error, "%s", refused.c_str());
    return 0;
  }
  return u;
}

TS_EXPORT int ODBC_Refresh(uint32_t oid, uint32_t from, uint32_t to, uint32_t arg) {
  return CurCashPost2(kPostRefresh | (oid & kIdMask), from, Words(to, arg), 0);
}

TS_EXPORT int ODBC_Delete(uint32_t oid, uint32_t from, uint32_t to) {
  return CurCashPost2(kPostDelete | (oid & kIdMask), from, Words(to, 0), 0);
}

TS_EXPORT int ODBC_Func(uint32_t oid, uint32_t from, uint32_t to, uint32_t func) {
  return CurCashPost2(kPostFunc | (oid & kIdMask), from, Words(to, func), 0);
}

void InstallTrendWrites() {
  Hooks.FlushTrend = ODBC_FlushTrend;
  Hooks.PostDelete = ODBC_Delete;
  SessionSeams s = GetSessionSeams();
  s.add2Trend2 = ODBC_Add2Trend2;
  s.add2Trend = ODBC_Add2Trend;
  s.func = ODBC_Func;
  SetSessionSeams(s);
}
