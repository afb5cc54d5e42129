// Aggregate functions over a parameter's stored values.
#include "db/AggFunc.h"

#include <strings.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "cache/CashQue.h"
#include "db/ODBC.h"
#include "base/Portable.h"
#include "base/TIMES.h"
#include "TsError.h"
#include "db/tesmoradb.h"
#include "drivers/PendingValues.h"

// The entry with the null name ends GetFunkId's search, so it must stay last.
const aggfunc AggFunc[] = {
    {kAggMin, "MIN"},          {kAggMax, "MAX"},           {kAggAvg, "AVG"},
    {kAggIntg, "INTG"},        {kAggAvgTm, "AVGTM"},       {kAggFirst, "FIRST"},
    {kAggLast, "LAST"},        {kAggSum, "SUM"},           {kAggCnt, "CNT"},
    {kAggCnt0, "CNT0"},        {kAggCnt1, "CNT1"},         {kAggTm0, "TM0"},
    {kAggTm1, "TM1"},          {kAggDif, "DIF"},           {kAggTmFirst, "TM_FIRST"},
    {kAggTmLast, "TM_LAST"},   {kAggPointCnt, "POINT_CNT"}, {kAggRound, "ROUND"},
    {kAggProj, "PROJ"},        {kAggSharp, "SHARP"},       {kAggValue, "VALUE"},
    {kAggFirst0, "FIRST0"},    {kFnLpCalc, "LPCALC"},      {kFnLpRest, "LPREST"},
    {kFnLpRest2, "LPREST2"},   {kFnRepl1, "REPL1"},        {kFnMask1, "MASK1"},
    {kFnMinCnst, "MINCNST"},   {kFnMaxCnst, "MAXCNST"},    {kFnMkState, "MKSTATE"},
    {kFnLpSharp, "LPSHARP"},   {kFnLpSharp2, "LPSHARP2"},  {kFnCounter, "COUNTER"},
    {kFnFormula, "FORMULA"},   {0, nullptr},
};

uint32_t GetFunkId(const char* name) {
  if (!name) return kNoFunc;
  for (const aggfunc* f = AggFunc; f->name; ++f)
    if (strcasecmp(f->name, name) == 0) return f->id;
  return kNoFunc;
}

namespace {

// Seconds from b to a; a negative difference wraps as the unsigned times do.
double Span(uint32_t a, uint32_t b) { return static_cast<double>(static_cast<uint32_t>(a - b)); }

constexpr uint32_t kDifWiden = 8640000;  // 100 days

int NoHostAggregate(host*, _qodbc* q, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t*, double*) {
  return SetError(q, -1, "Remote kernel not available");
}

// Sessions reach the export through their seam.
const bool kSeamInstalled = [] {
  // Changes one seam in a copy and puts the whole set back, so the seams installed earlier stay.
  // It runs during static initialization.
  SessionSeams seams = GetSessionSeams();
  seams.aggregate = ODBC_Aggregate;
  SetSessionSeams(seams);
  return true;
}();

}  // namespace

int (*HostODBC_Aggregate)(host* h, _qodbc* q, uint32_t oid, uint32_t from, uint32_t to, uint32_t funcId,
                          uint32_t* time, double* value) = NoHostAggregate;

// Prepares the state for one pass: AggStart, perhaps AggBefore, then DBReadAndAgregate_CB for each
// point in time order, then AggEnd. For the functions listed in the switch, prevTime 0 means that
// no earlier value is known.
void AggStart(dbraa* c, uint32_t oid, uint32_t funcId, uint32_t from, uint32_t to, double coef) {
  *c = dbraa{};
  c->oid = oid;
  c->funcId = funcId;
  c->coef = coef;
  c->prevTime = from;
  c->from = from;
  c->to = to;
  switch (funcId) {
    case kAggIntg:
    case kAggAvgTm:
    case kAggTm0:
    case kAggTm1:
    case kAggDif:
    case kAggSharp:
      c->prevTime = 0;  // no value before the interval yet
      break;
    default:
      break;
  }
}

// Takes the value in force when the interval opens. INTG and AVGTM count it as a point starting at
// from: 5 held over 100 to 200 with no point inside still gives 500 and an average of 5. TM0 and
// TM1 keep its own time and leave the count to AggEnd.
void AggBefore(dbraa* c, uint32_t t, double v) {
  switch (c->funcId) {
    case kAggIntg:
    case kAggAvgTm:
      c->prevVal = v;
      c->count += 1;
      c->prevTime = c->from;
      break;
    case kAggTm0:
    case kAggTm1:
      c->prevVal = v;
      c->prevTime = t;
      break;
    default:
      break;
  }
}

// Feeds one point to the running state and returns 0 to go on or 4 to stop reading. Times may
// repeat but not go back; a step back sets error, which AggEnd turns into -1 once a point was
// counted.
int DBReadAndAgregate_CB(uint32_t t, double v, dbraa* c) {
  if (t < c->lastTime) {
    c->error = -1;
    return 4;
  }
  c->lastTime = t;
  const bool inside = t >= c->from && t < c->to;
  // Counted ahead of the switch, so the first point inside is seen there with count 1; the cases
  // add to it only for points outside.
  if (inside) ++c->count;
  switch (c->funcId) {
    case kAggMin:
    case kAggMax:
      // Seeded by the first point inside, so no value is out of range.
      if (inside && (c->count == 1 || (c->funcId == kAggMin ? v < c->acc : v > c->acc))) {
        c->acc = v;
        c->prevTime = t;
      }
      break;
    case kAggAvg:
    case kAggSum:
      if (inside) c->acc += v;
      break;
    case kAggIntg:
    case kAggAvgTm:
      if (t < c->from) {
        ++c->count;
        c->prevVal = v;
        c->prevTime = c->from;
        break;
      }
      // A point exactly at to passes and closes the last stretch. With 4 before the interval 100
      // to 200 and 10 at 150, acc gets 50 * 4 = 200, AggEnd adds 50 * 10 = 500, and the average is
      // 7.
      if (t > c->to) return 4;
      if (c->prevTime == 0) c->prevVal = v;
      if (c->prevTime < c->from) c->prevTime = c->from;
      c->acc += Span(t, c->prevTime) * c->prevVal;
      c->prevVal = v;
      c->prevTime = t;
      break;
    case kAggFirst:
    case kAggTmFirst:
      if (inside) {
        c->acc = c->funcId == kAggFirst ? v : static_cast<double>(t);
        c->prevTime = t;
        return 4;
      }
      break;
    case kAggCnt:
      if (inside && v != c->prevVal) {
        c->acc += 1;
        c->prevVal = v;
      }
      break;
    case kAggCnt0:
    case kAggCnt1:
      if (inside && (c->funcId == kAggCnt0 ? v == 0 && c->prevVal == 1 : v == 1 && c->prevVal == 0)) c->acc += 1;
      // Followed outside the interval too, so a 1 before the start and a 0 on it make a change for
      // CNT0.
      c->prevVal = v;
      break;
    case kAggTm0:
    case kAggTm1:
      if (t < c->from) {
        c->prevVal = v;
        c->prevTime = t;
        break;
      }
      // The state after the interval is not the interval's.
      if (t >= c->to) return 4;
      // An unknown earlier state counts as 0. With 1 at 130 and 0 at 170 in 100 to 200, TM0 gets
      // 30 here and 30 in AggEnd, and TM1 gets 40.
      if (c->prevTime == 0) c->prevVal = 0;
      if (c->prevTime < c->from) c->prevTime = c->from;
      if (c->funcId == kAggTm0 ? c->prevVal <= 0 : c->prevVal > 0) c->acc += Span(t, c->prevTime);
      c->prevVal = v;
      c->prevTime = t;
      break;
    // Sums the steps between readings and takes from a step that crosses a bound only the part
    // inside, by time. For 100 to 200 with 10 at 50, 30 at 150 and 50 at 250, each step of 20
    // gives half, in all 20.
    case kAggDif: {
      if (t < c->from) {
        c->prevVal = v;
        c->prevTime = t;
        break;
      }
      if (c->prevTime == 0) {
        if (t >= c->to) return 4;
        c->prevVal = v;
        c->prevTime = t;
        break;
      }
      // A smaller reading is a counter that started again.
      const double step = v < c->prevVal ? v + 1 : v - c->prevVal;
      const double span = Span(t, c->prevTime);
      if (t >= c->to) {
        if (span > 0) c->acc += step * Span(c->to, std::max(c->prevTime, c->from)) / span;
        // Without this count, an interval with readings only around it would look empty to AggEnd.
        ++c->count;
        return 4;
      }
      if (c->prevTime < c->from) {
        if (span > 0) c->acc += step * Span(t, c->from) / span;
      } else {
        c->acc += step;
      }
      c->prevVal = v;
      c->prevTime = t;
      break;
    }
    case kAggPointCnt:
      break;
    case kAggRound:
      if (inside) c->acc = std::floor(v + 0.5);
      break;
    case kAggProj:
      if (inside) c->acc += c->coef * v;
      break;
    case kAggSharp:
      // Keeps the last point at or before from in acc and the first one after it in prevVal, for
      // AggEnd to interpolate. That later point must lie before to, or count stays 0 and there is
      // no result.
      if (t > c->from) {
        c->prevVal = v;
      } else {
        c->acc = v;
        c->prevTime = t;
      }
      if (t >= c->from) {
        if (c->prevTime == 0) c->count = 0;  // nothing at or before the start
        return 4;
      }
      break;
    default:  // LAST, TM_LAST, the calculation functions and unknown ids
      if (inside) {
        c->acc = v;
        c->prevTime = t;
      }
      break;
  }
  return 0;
}

long AggEnd(dbraa* c, double* result, uint32_t* time) {
  *result = 0;
  *time = c->from;
  if (c->count == 0) {
    // A state known from before the interval holds over all of it.
    if ((c->funcId == kAggTm0 || c->funcId == kAggTm1) && c->prevTime != 0) {
      c->count = 1;
      c->prevTime = c->from;
    } else {
      return 0;
    }
  }
  if (c->error) return -1;
  switch (c->funcId) {
    case kAggMin:
    case kAggMax:
    case kAggFirst:
    case kAggLast:
      *result = c->acc;
      *time = c->prevTime;
      break;
    case kAggAvg:
      *result = c->acc / c->count;
      break;
    case kAggIntg:
    case kAggAvgTm: {
      double v = c->acc;
      if (c->prevTime) v += Span(c->to, c->prevTime) * c->prevVal;
      // An empty or reversed interval gives 0; its span would be zero or wrap.
      if (c->funcId == kAggAvgTm) v = c->to > c->from ? v / Span(c->to, c->from) : 0;
      *result = v;
      break;
    }
    case kAggTm0:
    case kAggTm1:
      *result = c->acc;
      if (c->funcId == kAggTm0 ? c->prevVal <= 0 : c->prevVal > 0) *result += Span(c->to, c->prevTime);
      break;
    case kAggTmFirst:
    case kAggTmLast:
      *result = static_cast<double>(c->prevTime);
      *time = c->prevTime;
      break;
    case kAggPointCnt:
      *result = c->count;
      break;
    case kAggSharp:
      *time = c->from;
      // A point right on from, or one with none after it, is used as it is, which also keeps the
      // divisor from being zero. With 10 at 80 and 20 at 120, the value at 100 is 10 + 10 * 20 /
      // 40 = 15.
      if (c->prevTime == c->from || c->lastTime == c->prevTime)
        *result = c->acc;
      else
        *result = c->acc + (c->prevVal - c->acc) * Span(c->from, c->prevTime) / Span(c->lastTime, c->prevTime);
      break;
    default:
      *result = c->acc;
      break;
  }
  return c->count;
}

// Reads the points of one parameter and runs them through the aggregate; returns the point count,
// 0 for none, -1 for points out of order. On entry *result holds the factor PROJ uses, so the
// caller must set it even though it is an output.
long DBReadAndAgregate(tesmora* db, cashcnf* par, uint32_t from, uint32_t to, int funcId, double* result,
                       uint32_t* time) {
  uint32_t timeLocal;
  if (!time) time = &timeLocal;
  double resultLocal = 0;
  if (!result) result = &resultLocal;
  *time = from;
  const uint32_t oid = par ? par->oid & kIdMask : 0;
  if (oid == 0) {
    *result = 0;
    return 0;
  }
  const uint32_t func = static_cast<uint32_t>(funcId);
  dbraa c;
  AggStart(&c, oid, func, from, to, *result);
  *result = 0;
  db->Open("Tesmora");
  uint32_t start = from, end = to;
  uint32_t t1 = 0, t3 = 0;
  double v1 = 0, v3 = 0;
  switch (func) {
    case kAggIntg:
    case kAggAvgTm:
    case kAggTm0:
    case kAggTm1:
      db->Nearest2(oid, from, &t1, &v1, nullptr, nullptr, nullptr, nullptr, 0);
      if (t1) AggBefore(&c, t1, v1);
      break;
    case kAggDif:
      start = from > kDifWiden ? from - kDifWiden : 0;
      end = to > UINT32_MAX - kDifWiden ? UINT32_MAX : to + kDifWiden;
      break;
    case kAggSharp: {
      // Looks back by the interval's own length: 1000 to 1600 starts at 400. The signed 64-bit
      // form allows a negative start, which becomes 0.
      const int64_t s = 2 * int64_t{from} - int64_t{to};
      start = static_cast<uint32_t>(std::clamp<int64_t>(s, 0, from));
      break;
    }
    // t3 is preferred and t1 is the fallback; *time stays at from.
    case kAggValue:
      db->Nearest2(oid, from, &t1, &v1, nullptr, nullptr, &t3, &v3, 0);
      if (t3) {
        *result = v3;
        return 1;
      }
      if (t1) {
        *result = v1;
        return 1;
      }
      return 0;
    case kAggFirst0:
      db->Trend(oid, from, from + 1, 0);
      if (db->Fetch() != 0) return 0;
      *time = static_cast<uint32_t>(db->GetInt(1));
      *result = db->GetDouble(2);
      return 1;
    default:
      break;
  }
  // The window covers the parameter's own periods that the interval touches.
  const int period = par->Period;
  const uint32_t ws = std::min(ReduceSecond(start, period, 0), start);
  // The end is exclusive, so its last second is rounded; an end of 0 stays 0, as end - 1 would
  // wrap.
  const uint32_t we = end ? std::max(ReduceSecond(end - 1, period, 1), end) : 0;
  db->Trend(oid, ws, we, 0);
  while (db->Fetch() == 0) {
    const uint32_t t = static_cast<uint32_t>(db->GetInt(1));
    if (DBReadAndAgregate_CB(t, db->GetDouble(2), &c) == 4) break;
  }
  return AggEnd(&c, result, time);
}

TS_EXPORT int ODBC_Aggregate(_qodbc* q, uint32_t oid, uint32_t from, uint32_t to, uint32_t funcId, uint32_t* time,
                             double* value) {
  if (!q) return -1;
  if (!QValid(q)) return 0;
  double valueLocal = 0;
  if (!value) value = &valueLocal;
  int r = 0;
  // Noted before the reads, for CurCashAskText to judge them by afterwards.
  const uint32_t unanswered = CurCashUnanswered();
  try {
    if (q->link) return HostODBC_Aggregate(q->link, q, oid, from, to, funcId, time, value);
    cashcnf* par = CurCashGet(kKindParam, oid, 0);
    if (!par) throw TsError("unknown ObjId");
    // The values are read on the data database; a block opened on another
    // one stays the caller's and is read beside through a session of our own.
    if (strcasecmp(q->dsn, "TESMORA") == 0) {
      tesmora db(q);
      r = static_cast<int>(DBReadAndAgregate(&db, par, from, to, static_cast<int>(funcId), value, time));
    } else {
      tesmora db;
      r = static_cast<int>(DBReadAndAgregate(&db, par, from, to, static_cast<int>(funcId), value, time));
    }
  } catch (const TsError& e) {
    // -2 sets a TsError, such as an unknown parameter, apart from -1 for other exceptions.
    if (r >= 0) r = -2;
    DebugMsg("ODBC_GetTrend(): %s", e.what());
  } catch (...) {
    r = -1;
  }
  // Values read while the server did not answer may lack the newest: the
  // handle says so, whichever session read them.
  const char* told = r >= 0 ? CurCashAskText(unanswered) : nullptr;
  if (r >= 0 && !q->link && !told) told = PendingUnstored(to);
  if (r >= 0 && !q->link && !told) told = PendingOpen(to);
  if (told) {
    // The result stands; warning points into the error buffer, so the next text written there
    // replaces it.
    std::snprintf(q->error, sizeof q->error, "%s", told);
    q->warning = q->error;
  }
  return r;
}
