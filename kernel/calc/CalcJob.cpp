/*
 * Computes the value of a calculated parameter for one job time and writes it through a data
 * session. CalcJob checks the settings with CalcTest, saves queued values that the session could
 * not read otherwise, then picks a function by Calc and, for kind 1, by FuncId. Those functions
 * read their inputs through the same session and return the written time or 0; a 0 may become a
 * placeholder so that dependents still run. Inputs @1 and @2 are found once per job and shared
 * with the formula language through a thread-local pointer. InstallCalc hooks the entry points
 * into the cache consumer, the formula language and the kernel information.
 */
#include "calc/CalcJob.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "db/AggFunc.h"
#include "cache/CashQue.h"
#include "cache/CurCashProcess.h"
#include "calc/Depend.h"
#include "base/KernelInfo.h"
#include "base/Log.h"
#include "base/Portable.h"
#include "base/TIMES.h"
#include "TimeCore.h"
#include "TsError.h"
#include "db/quvdb.h"
#include "db/tesmoradb.h"
#include "calc/vplc.h"

namespace {

constexpr size_t kMaxJobFormula = 255;   // longest formula text CalcJob evaluates
constexpr size_t kMaxTestFormula = 511;  // longest formula text CalcTest accepts
constexpr uint32_t kSharp2Span = 3456000;  // 40 days
constexpr size_t kMaxCounterChain = 100000;

struct Pt {
  uint32_t t;
  double v;
  uint32_t a;
};

// Half-open: `to` is the start of the next period, so a reading on a boundary belongs to the later
// span alone.
struct Span {
  uint32_t from, to;
};

uint32_t Id(const cashcnf* p) { return p->oid & kIdMask; }
// Stops at UINT32_MAX because a wrap to 0 would turn the exclusive end into a time before t.
uint32_t After(uint32_t t) { return t == UINT32_MAX ? t : t + 1; }

// The period of P holding t, or [t, t + 1) without a period.
Span PeriodOf(uint32_t t, uint32_t period) {
  if (!period) return {t, After(t)};
  return {ReduceSecond(t, static_cast<int>(period), 0), ReduceSecond(t, static_cast<int>(period), 1)};
}

std::string Name(const cashcnf* p) {
  const char* n = StrCash(static_cast<int>(p->oName));
  return n ? n : "";
}

std::string Formula(const cashcnf* p) {
  const char* f = StrCash(static_cast<int>(p->oFormula));
  return f ? f : "";
}

// flags2 is changed by read-modify-write, so it is done under the cache lock; otherwise two
// setters could lose each other's bit.
void SetFlag(cashcnf* p, uint32_t flag) {
  CASH_LOCK(lock);
  p->flags2 |= flag;
}

// Logs a calculation error of `p` once for the life of its entry.
__attribute__((format(printf, 2, 3))) void LogOnce(cashcnf* p, const char* fmt, ...) {
  // CalcTest sets the same flag, so a settings error reported there also keeps later calculation
  // errors of this entry out of the log.
  if (p->flags2 & kF2CalcError) return;
  char buf[2048];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  Log(7, buf);
  SetFlag(p, kF2CalcError);
}

// The stored values of `oid` in [from, to), in time order.
std::vector<Pt> Read(tesmora* db, uint32_t oid, uint32_t from, uint32_t to) {
  // An empty range and a refused query both give an empty list, so callers treat a failed read as
  // no data.
  std::vector<Pt> out;
  if (from >= to || !db->Trend(oid, from, to, 0)) return out;
  while (db->Fetch() == 0)
    out.push_back(Pt{static_cast<uint32_t>(db->GetInt(1)), db->GetDouble(2), static_cast<uint32_t>(db->GetInt(3))});
  return out;
}

bool First(tesmora* db, uint32_t oid, uint32_t from, uint32_t to, Pt* out) {
  return from < to && FirstStored(db, oid, from, to, &out->t, &out->v, &out->a);
}

bool At(tesmora* db, uint32_t oid, uint32_t t, Pt* out) { return First(db, oid, t, After(t), out) && out->t == t; }

// The last stored value of `oid` before t.
bool Before(tesmora* db, uint32_t oid, uint32_t t, Pt* out) {
  // The attribute is not asked for, so a result of this function carries a = 0 whatever the stored
  // row holds. A found time of 0 counts as nothing found.
  uint32_t t1 = 0;
  double v1 = 0;
  if (!db->Nearest2(oid, t, &t1, &v1, nullptr, nullptr, nullptr, nullptr, 0) || t1 == 0) return false;
  *out = Pt{t1, v1, 0};
  return true;
}

// Writes one value of `par`: its time, or 0 when the write was refused.
int Write(tesmora* db, cashcnf* par, uint32_t t, double v, uint32_t attr) {
  // Times from 2^31 up come back negative as int, so the result must be compared with 0 and not
  // tested for being positive.
  return db->Add2Trend(Id(par), t, v, attr) ? static_cast<int>(t) : 0;
}
// Koeff is applied last, to the finished result: 12.5 with Koeff 2 is stored as 25. Functions that
// use Koeff as a bound or a modulus call Write instead.
int WriteScaled(tesmora* db, cashcnf* par, uint32_t t, double v, uint32_t attr) {
  return Write(db, par, t, v * par->Koeff, attr);
}

uint32_t PeriodOfEntry(const cashcnf* p) { return p ? p->Period : 0; }

// The inputs @1 and @2 of the job being run, looked up once: its formula
// reads them as well (the table changes only between jobs, on reloads).
struct JobInputs {
  cashcnf* par;
  cashcnf* in[2];
};
// Points into the stack frame of the CalcJob running on this thread, so it is valid only during
// that job; being per thread, it keeps parallel jobs apart.
thread_local const JobInputs* tJobInputs = nullptr;

// The cached pair answers only for the job's own parameter and for @1 and @2. A null in the pair
// is returned as it is, without a second search; other requests go to the dependency table.
cashcnf* Input(cashcnf* par, uint32_t n) {
  const JobInputs* j = tJobInputs;
  if (j && j->par == par && (n == 1 || n == 2)) return j->in[n - 1];
  return FindDepend(par, n);
}

// The callers here use differences of two results: the number of periods between two times.
int Index(uint32_t t, uint32_t period) { return Second2IndGmt(t, static_cast<int>(period)); }

// ---- kind 1 functions ----

int LpCalc(tesmora* db, cashcnf* par, cashcnf* in1, cashcnf* in2, uint32_t t) {
  // Gives the growth of the readings @2 over one period. Each boundary value is interpolated
  // between the readings around it, A and B around `from`, C and D around `to`. If @1 has a
  // period, its values weigh the interpolation in place of plain time.
  if (!in2) return 0;
  const Span s = PeriodOf(t, par->Period);
  const uint32_t from = s.from, to = s.to;
  const std::vector<Pt> r = Read(db, Id(in2), ReduceSecond(t, PERIOD_MONTH, -3), ReduceSecond(t, PERIOD_MONTH, 3));
  const Pt *A = nullptr, *B = nullptr, *C = nullptr, *D = nullptr;
  // Relies on the time order of Read: A and C end as the last reading at or before their boundary,
  // B and D stay at the first one at or after it. A reading exactly on `from` is both A and B.
  for (const Pt& p : r) {
    if (p.t <= from) A = &p;
    if (p.t >= from && !B) B = &p;
    if (p.t <= to) C = &p;
    if (p.t >= to && !D) D = &p;
  }
  if (!A || !D || !B || !C) return 0;
  double s1 = 0, s2 = 0, s3 = 0, s4 = 0;
  const uint32_t p1 = PeriodOfEntry(in1);
  if (in1 && p1) {
    auto overlap = [](uint32_t a, uint32_t b, uint32_t c, uint32_t d) -> double {
      const uint32_t lo = std::max(a, c), hi = std::min(b, d);
      return hi > lo ? static_cast<double>(hi - lo) : 0.0;
    };
    // Starts at the beginning of the @1 period that holds A, since a value stamped before A may
    // still cover time after it.
    for (const Pt& w : Read(db, Id(in1), ReduceSecond(A->t, static_cast<int>(p1), 0), D->t)) {
      const uint32_t u = w.t, e = ReduceSecond(u, static_cast<int>(p1), 1);
      // Value times seconds of overlap for the four stretches A to from, from to B, C to to, and
      // to to D. A value of 2 that shares 600 seconds with a stretch adds 1200 to it.
      s4 += w.v * overlap(u, e, A->t, from);
      s3 += w.v * overlap(u, e, from, B->t);
      s2 += w.v * overlap(u, e, C->t, to);
      s1 += w.v * overlap(u, e, to, D->t);
    }
  }
  // The part of the way from lo to hi that lies before x. Weights of 30 before and 10 after give
  // 0.75; without weights, readings at 0 and 100 with x at 25 give 0.25. One reading on both sides
  // gives 0, which avoids dividing by zero.
  auto share = [](double before, double after, uint32_t x, const Pt* lo, const Pt* hi) {
    if (before + after != 0) return before / (before + after);
    if (lo == hi || hi->t == lo->t) return 0.0;
    return static_cast<double>(x - lo->t) / static_cast<double>(hi->t - lo->t);
  };
  const double k1 = share(s4, s3, from, A, B), k2 = share(s2, s1, to, C, D);
  // With A = 100, B = 110 and k1 = 0.5 the start is 105; with C = 130, D = 140 and k2 = 0.2 the
  // end is 132, so the result is 27.
  const double v = (C->v + (D->v - C->v) * k2) - (A->v + (B->v - A->v) * k1);
  return WriteScaled(db, par, from, v, kAttrCalc);
}

int FormulaJob(tesmora* db, cashcnf* par, uint32_t t) {
  const std::string f = Formula(par);
  const size_t at = f.find(":=");
  if (at == std::string::npos) return 0;
  if (f.size() > kMaxJobFormula) {
    LogOnce(par, "@1CalcJob(%d:(tm=%d) '%s') : %s", static_cast<int>(Id(par)), static_cast<int>(t),
            Name(par).c_str(), "Формула длиннее 255 символов");
    return 0;
  }
  double result;
  // Marked as NI beforehand, so a successful evaluation that sets no number is recognised below
  // and nothing is written.
  SetNI(&result);
  char err[kVplcErrSize] = "";
  if (!Calculator(db, f.c_str() + at + 2, &result, par, t, err, nullptr)) {
    LogOnce(par, "@1CalcJob(%d:(tm=%d) '%s') : %s", static_cast<int>(Id(par)), static_cast<int>(t),
            Name(par).c_str(), err);
    return 0;
  }
  if (IsNI(&result)) return 0;
  return WriteScaled(db, par, t, result, kAttrCalc);
}

// The counter's own values from its earlier readings up to t, in one pass
// forward (each value rests on the one before it).
int Counter(tesmora* db, cashcnf* par, cashcnf* in1, uint32_t t) {
  // Turns a reading that rolls over at Koeff into a running total. Koeff is the modulus here and
  // not a factor, so results go through Write unscaled, and a reading of K or more stops the job.
  if (!in1) return 0;
  const double K = par->Koeff;
  Pt r;
  if (!At(db, Id(in1), t, &r)) return 0;
  if (r.v >= K) {
    DebugMsg("COUNTER(%g,%g) error", r.v, K);
    return 0;
  }
  // Readings back to the last one with an own value before it.
  std::vector<Pt> chain{r};
  Pt own{};
  bool hasOwn = Before(db, Id(par), t, &own);
  Pt prev{};
  bool hasPrev = Before(db, Id(in1), t, &prev);
  // prevOf[i] and prevs[i] describe the reading before chain[i], so the three vectors must grow
  // together. prevs[i] has a meaning only where prevOf[i] is true.
  std::vector<bool> prevOf{hasPrev};
  std::vector<Pt> prevs{prev};
  // Goes back until a reading has an own value before it or there is no earlier reading. Nothing
  // is written during the walk, so a bad reading or the length limit leaves the stored values as
  // they were.
  while (!hasOwn && hasPrev) {
    if (chain.size() >= kMaxCounterChain) return 0;
    // The reading before becomes a step of its own.
    r = prev;
    if (r.v >= K) {
      DebugMsg("COUNTER(%g,%g) error", r.v, K);
      return 0;
    }
    chain.push_back(r);
    hasOwn = Before(db, Id(par), r.t, &own);
    hasPrev = Before(db, Id(in1), r.t, &prev);
    prevOf.push_back(hasPrev);
    prevs.push_back(prev);
  }
  int written = 0;
  double value = 0;
  // The chain was collected newest first, so it is run from its end: each total needs the one
  // before it.
  for (size_t i = chain.size(); i-- > 0;) {
    const Pt& x = chain[i];
    if (!hasOwn) {
      // The first reading of all: the counter starts at it.
      value = x.v < 0 ? x.v + K : x.v;
      hasOwn = true;
    } else {
      // With K = 1000 and an own value of 2990, rem is 990 and base 2000. A reading of 15 after
      // one of 990 has wrapped, giving 2000 + 15 + 1000 = 3015.
      const double rem = std::fmod(own.v, K);
      const double base = own.v - rem;
      // A fall against the previous reading means a rollover. Without a previous reading the
      // remainder of the own value takes its place.
      const bool wrapped = prevOf[i] ? prevs[i].v > x.v : rem > x.v;
      value = base + x.v + (wrapped ? K : 0.0);
    }
    written = Write(db, par, x.t, value, kAttrCalc);
    own = Pt{x.t, value, kAttrCalc};
  }
  return written;
}

// LPREST and LPREST2: fills the empty slots of the day of t so that the day
// sums to its energy.
int LpRest(tesmora* db, cashcnf* par, cashcnf* in1, cashcnf* in2, uint32_t t, bool power) {
  // Slots are numbered in periods of P from S, which lies three P2 periods back to supply history.
  // With hourly P and daily P2, lo is 72, hi is 96 and n is 24.
  if (!in1 || !in2 || !par->Period || !in2->Period) return 0;
  const int P = par->Period, P2 = in2->Period;
  const uint32_t S = ReduceSecond(t, P2, -3);
  const int i0 = Index(S, static_cast<uint32_t>(P));
  const Span day = PeriodOf(t, static_cast<uint32_t>(P2));
  const int lo = Index(day.from, static_cast<uint32_t>(P)) - i0, hi = Index(day.to, static_cast<uint32_t>(P)) - i0;
  // Besides rejecting an empty day, the upper limit bounds the memory taken by the slot vector.
  if (lo < 0 || hi <= lo || hi > 1000000) return 0;
  const int n = hi - lo;
  struct Slot {
    bool has = false;
    uint32_t t = 0;
    double v = 0;
    uint32_t a = 0;
  };
  std::vector<Slot> slot(static_cast<size_t>(hi));
  for (const Pt& p : Read(db, Id(in1), S, day.to)) {
    const int k = Index(p.t, static_cast<uint32_t>(P)) - i0;
    if (k < 0 || k >= hi) continue;
    slot[static_cast<size_t>(k)] = Slot{true, p.t, p.v, p.a};
  }
  Pt e;
  // Without an energy value nothing is estimated, but the slots that @1 does have are still
  // written below.
  if (First(db, Id(in2), day.from, day.to, &e)) {
    // For LPREST2 the @2 value is a mean over the slots: 5 over 24 slots means a sum of 120.
    const double E = power ? e.v * n : e.v;
    int m = 0;
    double sum = 0;
    uint32_t prec = 0;
    for (int k = lo; k < hi; ++k) {
      const Slot& s = slot[static_cast<size_t>(k)];
      if (!s.has) {
        ++m;
        continue;
      }
      sum += s.v;
      prec = std::max(prec, WhatAfterPoint(s.v));
    }
    if (prec == 0) prec = WhatAfterPoint(E);
    const int places = std::min<int>(static_cast<int>(prec), 9);
    double diff = E - sum;
    // A full day whose sum is off by less than the tolerance is treated as rounding, and the
    // largest positive slot absorbs the difference. Without a positive slot the last one takes it.
    // A bigger mismatch is left alone.
    if (m == 0 && diff != 0 && std::fabs(diff) < WhatPrec(static_cast<int>(prec))) {
      int big = -1;
      for (int k = lo; k < hi; ++k)
        if (slot[static_cast<size_t>(k)].v > 0 && (big < 0 || slot[static_cast<size_t>(k)].v > slot[static_cast<size_t>(big)].v))
          big = k;
      if (big < 0) big = hi - 1;
      Slot& s = slot[static_cast<size_t>(big)];
      s.v += diff;
      s.a = (s.a & 1) | kAttrCalc;
    } else if (m > 0) {
      const double avg = diff / m;
      std::vector<double> est(static_cast<size_t>(hi), 0.0);
      double total = 0;
      // Estimates are made in a first pass and stored in a second, so that `has` still means a
      // stored value while neighbours are looked up.
      for (int k = lo; k < hi; ++k) {
        if (slot[static_cast<size_t>(k)].has) continue;
        // The same slot of the nearest earlier period that has it.
        double b = avg;
        for (int j = 1;; ++j) {
          const uint32_t start = ReduceSecond(day.from, P2, -j);
          if (start == 0 || start < S) break;
          const int kk = Index(start, static_cast<uint32_t>(P)) - i0 + (k - lo);
          if (kk < 0) break;
          if (kk < hi && slot[static_cast<size_t>(kk)].has) {
            b = slot[static_cast<size_t>(kk)].v;
            break;
          }
        }
        const double p = k > 0 && slot[static_cast<size_t>(k - 1)].has ? slot[static_cast<size_t>(k - 1)].v : avg;
        // The weights add up to 1. With b = 10, p = 20 and avg = 10 the estimate is 2 + 10 + 3 =
        // 15.
        est[static_cast<size_t>(k)] = 0.2 * b + 0.5 * p + 0.3 * avg;
        total += est[static_cast<size_t>(k)];
      }
      // Stretches the estimates to the missing energy: 15 and 10 with 50 missing give a scale of 2
      // and slots of 30 and 20. If the estimates cancel to 0, the slots get 0 and the last one
      // receives the whole remainder.
      const double scale = total != 0 ? diff / total : 0.0;
      int lastFilled = -1;
      for (int k = lo; k < hi; ++k) {
        Slot& s = slot[static_cast<size_t>(k)];
        if (s.has) continue;
        s = Slot{true, ReduceSecond(S, P, k), Round(est[static_cast<size_t>(k)] * scale, places, 0), kAttrCalc};
        diff -= s.v;
        lastFilled = k;
      }
      // Rounding each slot can leave a remainder; the last filled slot takes it so that the day
      // still sums to its energy.
      if (std::fabs(diff) > 0.001 && lastFilled >= 0) slot[static_cast<size_t>(lastFilled)].v += diff;
    }
  }
  for (int k = lo; k < hi; ++k) {
    const Slot& s = slot[static_cast<size_t>(k)];
    if (s.has) WriteScaled(db, par, s.t, s.v, s.a);
  }
  // One run handles the whole day, hence the range of the day is passed on and not just t.
  CCDoneJobs(par, day.from, day.to);
  return static_cast<int>(day.from);
}

int Repl(tesmora* db, cashcnf* par, cashcnf* in1, cashcnf* in2, uint32_t t, bool mask) {
  // Both inputs need a value in the period. With @1 = 7 and @2 = 3, replacing writes 3 and masking
  // writes 0; with @2 = 0 both write 7.
  if (!in1 || !in2) return 0;
  const Span s = PeriodOf(t, par->Period);
  Pt a, b;
  if (!First(db, Id(in1), s.from, s.to, &a) || !First(db, Id(in2), s.from, s.to, &b)) return 0;
  const double v = b.v != 0 ? (mask ? 0.0 : b.v) : a.v;
  return WriteScaled(db, par, s.from, v, kAttrCalc);
}

// MINCNST and MAXCNST keep Koeff as a bound: their results are not scaled.
int Bound(tesmora* db, cashcnf* par, cashcnf* in1, uint32_t t, bool max) {
  // Takes the smallest or largest reading of the period, then limits it by Koeff. Readings 4 and 9
  // with Koeff 8 give 8 for the maximum; with Koeff 5 the minimum 4 becomes 5. Among equal
  // readings the earliest is picked.
  if (!in1) return 0;
  const Span s = PeriodOf(t, par->Period);
  const std::vector<Pt> v = Read(db, Id(in1), s.from, s.to);
  if (v.empty()) return 0;
  const Pt* pick = &v[0];
  for (const Pt& p : v)
    if (max ? p.v > pick->v : p.v < pick->v) pick = &p;
  Pt out = *pick;
  if (max ? out.v > par->Koeff : out.v < par->Koeff) out = Pt{s.from, par->Koeff, kAttrCalc};
  return Write(db, par, par->Period ? s.from : out.t, out.v, out.a);
}

int LpSharp(tesmora* db, cashcnf* par, cashcnf* in1, cashcnf* in2, uint32_t t) {
  // A reading of @1 at t is used directly. Otherwise the value is interpolated between its
  // neighbours by the integral of @2 on each side, and the job gives up if either side has no @2
  // data.
  if (!in1) return 0;
  Pt x;
  if (At(db, Id(in1), t, &x)) return WriteScaled(db, par, t, x.v, kAttrCalc);
  if (!in2) return 0;
  uint32_t t1 = 0, t2 = 0;
  double r1 = 0, r2 = 0;
  if (!db->Nearest2(Id(in1), t, &t1, &r1, &t2, &r2, nullptr, nullptr, 0) || !t1 || !t2) return 0;
  double i1 = 0, i2 = 0;
  if (DBReadAndAgregate(db, in2, t1, t, kAggIntg, &i1, nullptr) < 1) return 0;
  if (DBReadAndAgregate(db, in2, t, t2, kAggIntg, &i2, nullptr) < 1) return 0;
  // With i1 = 30 and i2 = 10, k is 0.75, so between 100 and 140 the result is 130. If the
  // integrals sum to 0, elapsed time decides.
  const double k = i1 + i2 != 0 ? i1 / (i1 + i2) : static_cast<double>(t - t1) / static_cast<double>(t2 - t1);
  return WriteScaled(db, par, t, r1 + k * (r2 - r1), kAttrCalc);
}

int LpSharp2(tesmora* db, cashcnf* par, cashcnf* in1, cashcnf* in2, uint32_t t) {
  // Rebuilds a reading of @1 at t from the nearest readings that stand on a P2 boundary: forward
  // from A by adding @2, and back from B by subtracting it.
  if (!in1 || !in2 || !in2->Period) return 0;
  const uint32_t P2 = in2->Period;
  const uint32_t lo = t > kSharp2Span ? t - kSharp2Span : 0;
  const uint32_t hi = t > UINT32_MAX - kSharp2Span ? UINT32_MAX : t + kSharp2Span;
  const Pt *A = nullptr, *B = nullptr;
  const std::vector<Pt> v = Read(db, Id(in1), lo, hi);
  for (const Pt& p : v) {
    if (p.t == t) return WriteScaled(db, par, t, p.v, kAttrCalc);
    if (ReduceSecond(p.t, static_cast<int>(P2), 0) != p.t) continue;
    if (p.t < t) A = &p;
    else if (!B) B = &p;
  }
  auto sumOf = [&](uint32_t from, uint32_t to, double* sum) {
    const std::vector<Pt> w = Read(db, Id(in2), from, to);
    *sum = 0;
    for (const Pt& p : w) *sum += p.v;
    // A side counts only if it has one @2 value per period: ten hours need ten hourly values. A
    // gap would make the sum too small without any sign of it.
    return static_cast<int>(w.size()) == Index(to, P2) - Index(from, P2);
  };
  double sa = 0, sb = 0;
  const bool validA = A && sumOf(A->t, t, &sa);
  const bool validB = B && sumOf(t, B->t, &sb);
  if (!validA && !validB) return 0;
  const double SA = validA ? A->v + sa : 0, SB = validB ? B->v - sb : 0;
  uint32_t attr = kAttrCalc;
  // Both sides should agree. With 150.0 from A and 150.3 from B the value of A is still written,
  // but its attribute becomes 2 | 8 = 10 and the case is logged.
  if (validA && validB && std::fabs(SA - SB) > 0.1) {
    attr = kAttrCalc | kAttrDoubtful;
    char when[64];
    FormatTime(when, "%d/%m/%Y %H:%M", t);
    FormatLog(7, "@1CalcJob(%d:'%s') : Недостоверная оценка для %s", static_cast<int>(Id(par)), Name(par).c_str(),
              when);
  }
  return WriteScaled(db, par, t, validA ? SA : SB, attr);
}

int MkState(tesmora* db, cashcnf* par, cashcnf* in1, cashcnf* in2, uint32_t t) {
  // Only the presence of a value exactly at t matters, not its size: @1 sets the state, @2 clears
  // it, and @1 wins if both are there.
  Pt x;
  if (in1 && At(db, Id(in1), t, &x)) return WriteScaled(db, par, t, 1.0, kAttrCalc);
  if (in2 && At(db, Id(in2), t, &x)) return WriteScaled(db, par, t, 0.0, kAttrCalc);
  return 0;
}

// ---- other kinds ----

int Aggregate(tesmora* db, cashcnf* par, uint32_t t) {
  cashcnf* base = CashLive(kKindParam | (par->CalcId & kIdMask));
  if (!base) return 0;
  const Span s = PeriodOf(t, par->Period);
  const Span own = PeriodOf(t, base->Period);
  const double len = static_cast<double>(own.to > own.from ? own.to - own.from : 1);
  // Goes in as the number of base periods in the own period, 86400 / 3600 = 24 for a day of hours,
  // and comes out as the aggregate. `time` likewise starts as the period start.
  double result = static_cast<double>(s.to - s.from) / len;
  uint32_t time = s.from;
  const long n = DBReadAndAgregate(db, base, s.from, s.to, par->FuncId, &result, &time);
  if (n <= 0) return 0;
  uint32_t attr = kAttrCalc;
  // Fewer rows than base periods, such as 23 hours of 24, still give a result, marked doubtful.
  if (base->Period && n < Index(s.to, base->Period) - Index(s.from, base->Period)) attr |= kAttrDoubtful;
  return WriteScaled(db, par, time, result, attr);
}

int Group(tesmora* db, cashcnf* par, uint32_t t) {
  const std::string f = Formula(par);
  const char* s = f.c_str();
  while (std::isdigit(static_cast<unsigned char>(*s))) ++s;  // not part of the sum
  uint32_t attr = kAttrGroup;
  double sum = 0;
  bool any = false;
  // For "+12-7" with 50 stored for 12 and nothing for 7, the sum is 50 and the attribute 6 | 8 =
  // 14. If no term has a value nothing is written. A syntax error throws before the write, so no
  // partial sum is stored.
  while (*s) {
    if (*s != '+' && *s != '-') throw TsError("ошибка в синтаксисе формулы");
    const bool minus = *s++ == '-';
    if (!std::isdigit(static_cast<unsigned char>(*s))) throw TsError("ошибка в синтаксисе формулы");
    uint32_t id = 0;
    for (; std::isdigit(static_cast<unsigned char>(*s)); ++s) id = id * 10 + static_cast<uint32_t>(*s - '0');
    Pt x;
    if (!At(db, id, t, &x)) {
      attr |= kAttrDoubtful;
      continue;
    }
    any = true;
    if (x.a & kAttrDoubtful) attr |= kAttrDoubtful;
    sum += minus ? -x.v : x.v;
  }
  if (!any) return 0;
  return WriteScaled(db, par, t, sum, attr);
}

int Selector(tesmora* db, cashcnf* par, uint32_t t) {
  // The base is the one switched in at t. Its first value from t to the end of the period is
  // written at its own time, multiplied by the factor of the dependency row and then by Koeff.
  double k = 1;
  const uint32_t base = WhoIsBase(Id(par), t, &k);
  if (!base) return 0;
  const Span s = PeriodOf(t, par->Period);
  Pt x;
  if (!First(db, base, t, s.to > t ? s.to : After(t), &x)) return 0;
  return WriteScaled(db, par, x.t, x.v * k, x.a | kAttrSelected);
}

}  // namespace

// Shifts the decimal point until the number is whole within 1e-10: 0.25 becomes 2.5, then 25, so
// the result is 2. The limit of 10 ends the loop for values such as 1/3.
uint32_t WhatAfterPoint(double x) {
  uint32_t n = 0;
  while (n < 10 && std::fabs(std::floor(x + 0.5) - x) >= 1e-10) {
    x *= 10;
    ++n;
  }
  return n;
}

// LpRest uses this as its tolerance: two decimals allow a difference below 0.1, ten units of the
// last place.
double WhatPrec(int n) {
  if (n <= 0) return 1;
  if (n > 10) return 1e-9;
  return std::pow(10.0, 1 - n);
}

int CalcTest(cashcnf* par, char* err) {
  char local[kCalcErrSize];
  if (!err) err = local;
  std::snprintf(err, kCalcErrSize, "OK");
  if (!par) {
    std::snprintf(err, kCalcErrSize, "Неизвестный параметр");
    return 0;
  }
  // Settings found good are not checked again until the next load; bad
  // ones are checked (and refused) at every job.
  if (par->flags2 & kF2Checked) return 1;
  const uint32_t fn = par->FuncId;
  const char* why = nullptr;
  // Holds the calculator's message, because `why` points into it after the inner buffer has gone
  // out of scope.
  std::string text;
  // A zero factor would wipe out the results. For MINCNST and MAXCNST Koeff is a bound, where 0 is
  // a valid setting.
  if (par->Calc != kCalcPrimary && par->Koeff == 0 &&
      !(par->Calc == kCalcFunction && (fn == kFnMinCnst || fn == kFnMaxCnst))) {
    why = "Коеффициент равен 0.0";
  } else if (par->Calc == kCalcReference) {
    if (!CashLive(kKindParam | (par->CalcId & kIdMask))) why = "Неизвестный базовый параметр";
  } else if ((par->Calc == kCalcFunction || par->Calc == kCalcAggregate) && fn == 0xFFFF) {
    why = "Неизвестная функция";
  } else if (par->Calc == kCalcFunction) {
    cashcnf* in1 = FindDepend(par, 1);
    cashcnf* in2 = FindDepend(par, 2);
    const uint32_t P = par->Period, P1 = PeriodOfEntry(in1), P2 = PeriodOfEntry(in2);
    if (!in1) {
      why = "Неизвестный параметр @1";
    } else if (fn == kFnLpRest) {
      // A fixed date on which period lengths are measured: an hour gives 3600 and a day 86400,
      // which divides evenly.
      const uint32_t t0 = MakeSec(2007, 1, 1, 0, 0, 0);
      if (P1 == 0) why = "@1 должен иметь период";
      else if (P2 == 0) why = "@2 должен иметь период";
      else if (P1 != P) why = "Периоды вычисляемого параметра и @1 должны совпадать";
      else {
        const uint32_t l1 = ReduceSecond(t0, static_cast<int>(P1), 1) - t0;
        const uint32_t l2 = ReduceSecond(t0, static_cast<int>(P2), 1) - t0;
        if (l1 == 0 || l2 % l1 != 0) why = "период @1 должен укладываться в период @2 целое число раз";
      }
    } else if (fn == kFnCounter) {
      // The rollover must be a power of ten: 1000 has the logarithm 3 and passes, while 500 gives
      // about 2.7 and is refused.
      const double lg = par->Koeff > 0 ? std::log10(par->Koeff) : 0;
      if (par->Koeff < 100 || std::fabs(lg - std::round(lg)) > 1e-9)
        why = "Коеффициент должен иметь вид 100, 1000, 10000 и т.п.";
    } else if (fn == kFnFormula) {
      const std::string f = Formula(par);
      const size_t at = f.find(":=");
      char e[kVplcErrSize] = "";
      if (f.size() > kMaxTestFormula) why = "Формула длиннее 511 символов";
      else if (at == std::string::npos) why = "Отсутствует формула";
      else if (!Calculator(static_cast<tesmora*>(nullptr), f.c_str() + at + 2, nullptr, nullptr, 0, e, nullptr))
        why = (text = e).c_str();
    }
  }
  if (!why) {
    SetFlag(par, kF2Checked);
    return 1;
  }
  std::snprintf(err, kCalcErrSize, "%s", why);
  // The log gets one entry per parameter, while the caller receives the reason at each call.
  if (!(par->flags2 & kF2CalcError)) {
    FormatLog(7, "CalcTest(%d:'%s') : %s", static_cast<int>(Id(par)), Name(par).c_str(), why);
    SetFlag(par, kF2CalcError);
  }
  return 0;
}

int CalcJob(tesmora* db, cashcnf* par, uint32_t t) {
  if (!db || !par || !CalcTest(par, nullptr)) return 0;
  // What the consumer filed last must be readable: the main thread's store
  // answers its own session's reads with it; other sessions read the rows.
  if (Quv.Dirty() && !Quv.Serves(db->Block())) Quv.Save();
  int written = 0;
  bool placeholder = false;
  switch (par->Calc) {
    case kCalcFunction: {
      JobInputs inputs{par, {}};
      FindDepends(par, inputs.in, 2);
      cashcnf* in1 = inputs.in[0];
      cashcnf* in2 = inputs.in[1];
      // Puts the former pointer back on leaving the block, also by an exception. It is declared
      // after `inputs` and so destroyed first, which keeps tJobInputs from pointing at a dead
      // object.
      struct Scope {
        const JobInputs* saved;
        ~Scope() { tJobInputs = saved; }
      } scope{tJobInputs};
      tJobInputs = &inputs;
      switch (par->FuncId) {
        case kFnLpCalc:
          written = LpCalc(db, par, in1, in2, t);
          break;
        case kFnFormula:
          written = FormulaJob(db, par, t);
          break;
        case kFnCounter:
          written = Counter(db, par, in1, t);
          break;
        case kFnLpRest:
        case kFnLpRest2:
          written = LpRest(db, par, in1, in2, t, par->FuncId == kFnLpRest2);
          break;
        case kFnRepl1:
        case kFnMask1:
          written = Repl(db, par, in1, in2, t, par->FuncId == kFnMask1);
          break;
        case kFnMinCnst:
        case kFnMaxCnst:
          written = Bound(db, par, in1, t, par->FuncId == kFnMaxCnst);
          break;
        case kFnMkState:
          written = MkState(db, par, in1, in2, t);
          // Of the kind 1 functions this one alone asks for a placeholder when it finds nothing.
          placeholder = written == 0;
          break;
        case kFnLpSharp:
          written = LpSharp(db, par, in1, in2, t);
          break;
        case kFnLpSharp2:
          written = LpSharp2(db, par, in1, in2, t);
          break;
        default:
          break;
      }
      break;
    }
    case kCalcAggregate:
      written = Aggregate(db, par, t);
      break;
    case kCalcGroup:
      written = Group(db, par, t);
      break;
    case kCalcSelector:
      written = Selector(db, par, t);
      break;
    case kCalcReference:
      written = Write(db, par, t, 0.0, kAttrCalc);
      break;
    default:
      break;
  }
  if (par->Calc != kCalcFunction && par->Calc != kCalcReference && written == 0) placeholder = true;
  // Written only for a parameter that others are computed from. The result stays 0, since a
  // placeholder is not a calculated value.
  if (placeholder && (par->flags2 & kF2CalcBase)) {
    // The dependents' jobs run all the same.
    Write(db, par, t, 0.0, kAttrPlaceholder);
    return 0;
  }
  return written;
}

void InstallCalc() {
  // The current seams are read first and changed in place, so hooks set elsewhere are kept.
  ConsumerSeams c = GetConsumerSeams();
  c.calcJob = CalcJob;
  c.checkDepend3 = CheckDepend3;
  c.checkDepend4 = CheckDepend4;
  c.bases = DependBases;
  SetConsumerSeams(c);
  FormulaInput = Input;
  KernelInfoSeams k = GetKernelInfoSeams();
  k.calcTest = CalcTest;
  k.copyDepends = DependRows;
  SetKernelInfoSeams(k);
}
