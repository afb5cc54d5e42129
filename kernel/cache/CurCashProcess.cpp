#include "cache/CurCashProcess.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <new>
#include <string>

#include "db/Add2Trend.h"
#include "cache/Atoms.h"
#include "CLocale.h"
#include "Clock.h"
#include "cache/GetOIdInfo.h"
#include "base/Log.h"
#include "cache/Notif.h"
#include "db/ODBC.h"
#include "base/Portable.h"
#include "cache/PostRing.h"
#include "base/Settings.h"
#include "base/TIMES.h"
#include "base/Tesmora.h"
#include "db/TsEngine.h"
#include "db/quvdb.h"
#include "db/tesmoradb.h"
#include "drivers/ReadPointers.h"
#include "main/MainTred.h"

std::atomic<uint32_t> CounterCalcs{0};
std::atomic<uint32_t> CalcsTotal{0};
std::atomic<uint32_t> TrafficCurrent0{0};
std::atomic<uint32_t> TrafficTrend0{0};
std::atomic<uint32_t> TrafficCalcs0{0};

namespace {

constexpr uint32_t kJobSliceMs = 3000;
constexpr uint32_t kJobBacklog = 0xA000;
constexpr uint32_t kSweepMs = 1000;
constexpr size_t kStateText = 256;

ConsumerSeams gSeams;

bool ShutdownSet() { return std::atomic_ref<uint32_t>(TsShared().bShutdown).load() != 0; }
uint32_t Pending() { return std::atomic_ref<uint32_t>(CashQue->nPost).load(); }
uint32_t Now() { return static_cast<uint32_t>(ts::Now()); }

std::string Time(const char* format, uint32_t t) {
  char buf[160];
  FormatTime(buf, format, t);
  return buf;
}

// ---- job lists: in this process's memory, found through the entry's pJobs ----

constexpr uint32_t kNoSlot = 0xFFFFFFFF;

struct JobList {
  uint32_t entry;  // offset of the entry
  std::vector<uint32_t> jobs;
  bool markerPending = false;
  // Ring slot of the oldest post whose jobs are queued here (kNoSlot: none):
  // the journal keeps it and what follows until the jobs have run, so that
  // a restart queues them again.
  uint32_t since = kNoSlot;
};
std::vector<JobList> gLists;  // pJobs is the index + 1; touched under the cache lock

JobList* ListOf(cashcnf* e, bool create) {
  const uint32_t off = CashOffset(e);
  const uint32_t i = e->pJobs;
  // An index of an earlier main process is void.
  if (i >= 1 && i <= gLists.size() && gLists[i - 1].entry == off) return &gLists[i - 1];
  if (!create) return nullptr;
  gLists.push_back(JobList{off, {}, false, kNoSlot});
  e->pJobs = static_cast<uint32_t>(gLists.size());
  return &gLists.back();
}

void Mirror(cashcnf* e, const JobList* l) {
  e->nJobs = l ? static_cast<uint32_t>(l->jobs.size()) : 0;
  e->szJobs = l ? static_cast<uint32_t>(l->jobs.capacity()) : 0;
}

// The marker that brings the consumer back to an entry's jobs. None once the
// stop is set: the stop runs the jobs itself, and a marker would be left in
// the ring as a post it did not file.
bool PostMarker(cashcnf* e) {
  if (ShutdownSet()) return false;
  return CurCashPost(kPostCalc | (e->oid & kIdMask), 0, 0.0, 0) != 0;
}

// Merges sorted times into a list; returns how many were already there.
size_t Merge(std::vector<uint32_t>& list, const uint32_t* from, const uint32_t* to) {
  if (from == to) return 0;
  // Values come mostly in time order: only the tail of the list from the
  // first new time on is merged, through a buffer kept for the next time.
  const size_t keep = static_cast<size_t>(std::lower_bound(list.begin(), list.end(), *from) - list.begin());
  if (keep == list.size()) {
    list.insert(list.end(), from, to);
    return 0;
  }
  const auto tailAt = list.begin() + static_cast<std::ptrdiff_t>(keep);
  // A window queued again (a value before the last ones stored): nothing new.
  if (std::includes(tailAt, list.end(), from, to)) return static_cast<size_t>(to - from);
  const size_t n = static_cast<size_t>(to - from);
  if (n * 8 < list.size() - keep) {
    // A few times before many (values newest first): each put in its place.
    size_t repeated = 0;
    auto at = tailAt;
    for (const uint32_t* t = from; t != to; ++t, ++at) {
      at = std::lower_bound(at, list.end(), *t);
      if (at != list.end() && *at == *t) ++repeated;
      else at = list.insert(at, *t);
    }
    return repeated;
  }
  thread_local std::vector<uint32_t> tail;
  tail.clear();
  std::set_union(tailAt, list.end(), from, to, std::back_inserter(tail));
  const size_t repeated = list.size() - keep + n - tail.size();
  list.resize(keep);
  list.insert(list.end(), tail.begin(), tail.end());
  return repeated;
}

// The jobs being run: the entry and its list taken out of the table.
cashcnf* gRunEntry = nullptr;
std::vector<uint32_t>* gRunJobs = nullptr;

// Ring slot of the post being carried out; kNoSlot between posts.
uint32_t gCarrying = kNoSlot;

void NoteSince(JobList* l) {
  if (l->since == kNoSlot) l->since = gCarrying != kNoSlot ? gCarrying : PostJournalMark();
}

// How far slot lies behind the taking index `mark`.
uint32_t Behind(uint32_t mark, uint32_t slot) { return (mark + kPostRing - slot % kPostRing) % kPostRing; }

// The older of two slots (kNoSlot: none).
uint32_t Older(uint32_t a, uint32_t b) {
  if (a == kNoSlot) return b;
  if (b == kNoSlot) return a;
  const uint32_t mark = PostJournalMark();
  return Behind(mark, a) >= Behind(mark, b) ? a : b;
}

// On the way down the jobs run to the end as part of the drain.
bool gDrain = false;

// Archive values the main thread posted (results of calculations): filed
// by the consumer right after the work that made them, never in the ring.
// Until they are filed the journal keeps the oldest post they were made
// from (gOwnSince), so that a restart makes them again.
std::vector<cashpost> gOwn;
uint32_t gOwnSince = kNoSlot;
bool gWorking = false;  // a post is being carried out
bool QueueOwn(const cashpost& p) {
  if (!gWorking) return false;
  gOwnSince = gOwn.empty() ? gCarrying : Older(gOwnSince, gCarrying);
  gOwn.push_back(p);
  return true;
}

void Carry(tesmora* data, tesmora* cnf, cashpost p, uint32_t slot);

// The data database could not be reached: the post that failed went back
// into the ring, or the queued values wait, and are taken again once the
// pause has passed.
bool gStalled = false;
uint32_t gStallTick = 0;
bool gOwnWait = false;  // the queued values wait for the data database

// What waits for the database: posts pending, taken but not saved, and the
// queued values of the main thread that no post kept in the journal makes
// again.
uint32_t Waiting() {
  const uint32_t unsaved = PostJournalUnsaved();
  uint32_t own = static_cast<uint32_t>(gOwn.size());
  if (gOwnSince != kNoSlot) {
    const uint32_t behind = Behind(PostJournalMark(), gOwnSince);
    if (behind >= 1 && behind <= unsaved) own = 0;
  }
  return Pending() + unsaved + own;
}

// "БД Tesmora недоступна" is said once an outage, by whichever of the
// consumer and the main thread's saves meets it first; the line that says
// the values get through again ends the outage.
std::atomic<bool> gAwaySaid{false};

void Resume() {
  if (!gStalled) return;
  gStalled = false;
  CurCashAwayOver();
  FormatLog(2, "@1БД Tesmora снова доступна: ожидавшие значения записываются (%u)", Waiting());
}

void Stall(const char* why) {
  // A lock another program holds (met at a connect) is a wait, said as the saves say it.
  if (!gStalled && DbLockedElsewhere(why))
    FormatLog(2, "@1БД Tesmora занята другой программой: ожидают записи %u значений (%s)", Waiting(), why);
  else if (!gStalled && CurCashSayAway())
    FormatLog(2, "@1БД Tesmora недоступна: ожидают записи %u значений (%s)", Waiting(), why);
  gStalled = true;
  gStallTick = ts::TickCount();
}

// Files the queued values of the main thread, those they give rise to
// included. The journal slot being carried out stays the one that, taken
// again after a restart, makes them anew. When the data database is out of
// reach the value and those after it stay queued and wait.
void FileOwn(tesmora* data, tesmora* cnf) {
  if (gOwnWait || gOwn.empty()) return;
  // What the values make due is remade from the post they came from.
  const uint32_t carrying = gCarrying;
  gCarrying = Older(gCarrying, gOwnSince);
  struct FileEnd {
    uint32_t carrying;
    ~FileEnd() { gCarrying = carrying; }
  } fileEnd{carrying};
  // Filing may queue more: they are filed in turn.
  for (size_t i = 0; i < gOwn.size(); ++i) {
    const cashpost p = gOwn[i];
    try {
      Carry(data, cnf, p, kNoSlot);
    } catch (const QuvUnreachable& e) {
      gOwn.erase(gOwn.begin(), gOwn.begin() + static_cast<std::ptrdiff_t>(i));
      gOwnWait = true;
      Stall(e.what());
      return;
    } catch (const std::exception& e) {
      DebugMsg("CurCashProcess(oid=%d): %s", static_cast<int>(p.oid), e.what());
    } catch (...) {
      DebugMsg("CurCashProcess(oid=%d): exception", static_cast<int>(p.oid));
    }
  }
  gOwn.clear();
  gOwnSince = kNoSlot;
}

// The data session reaches its database: opened again when it was closed,
// connected again when its connection broke, with the block store bound to
// it. False when the database is out of reach.
bool Reach(tesmora* data) {
  _qodbc* q = data->Block();
  if (!q) {
    if (!data->Open("Tesmora")) return false;
    q = data->Block();
  } else if (q->lost && !Engine.ConnectDatabase(q, q->dsn)) {
    return false;
  }
  if (!Quv.Serves(q)) Quv.SetDB(q);
  return true;
}

// A job may have missed its inputs: a read broke the session's connection.
bool Missed(const tesmora* data) { return data->Block() && data->Block()->lost; }

std::string AwayText(const tesmora* data) {
  const char* why = data->Block() ? data->Block()->error : data->Error();
  return why && *why ? why : "no database";
}

// Runs the queued jobs of e (J1-J3).
void RunJobs(tesmora* data, tesmora* cnf, cashcnf* e) {
  std::vector<uint32_t> jobs;
  uint32_t since = kNoSlot;
  {
    CASH_LOCK(lock);
    JobList* l = ListOf(e, false);
    if (l && l->jobs.empty()) l->since = kNoSlot;
    if (!l || l->jobs.empty()) return;
    jobs.swap(l->jobs);
    since = l->since;
    Mirror(e, l);
  }
  const uint32_t t0 = ts::TickCount();
  size_t i = 0;
  // What the jobs make due is remade by taking again the post the list
  // waits for.
  const uint32_t carrying = gCarrying;
  if (since != kNoSlot) gCarrying = since;
  gRunEntry = e;
  gRunJobs = &jobs;
  struct RunEnd {
    uint32_t carrying;
    ~RunEnd() { gRunEntry = nullptr, gRunJobs = nullptr, gCarrying = carrying; }
  } runEnd{carrying};
  std::atomic_ref<uint32_t> shutdown(TsShared().bShutdown);  // found once for the slice
  // A job that cannot reach the data database stays due with those after
  // it, and the slice ends: the jobs wait for the database.
  std::string away;
  for (; i < jobs.size(); ++i) {
    // On the way down the jobs run to the end: they give way to nothing
    // but their slice.
    const bool down = shutdown.load() != 0;
    if ((down && !gDrain) || (!down && Pending() > kJobBacklog) || ts::TicksSince(t0) > kJobSliceMs) break;
    const uint32_t job = jobs[i];
    if (job == 0) continue;
    if (!gSeams.calcJob) {
      DebugMsg("CalcJob(oid=%u): calculations not available", e->oid);
      continue;
    }
    if (!Reach(data)) {
      away = AwayText(data);
      break;
    }
    try {
      gSeams.calcJob(data, e, job);
    } catch (const QuvUnreachable& ex) {
      away = ex.what();
      break;
    } catch (const std::exception& ex) {
      // One failing job is dropped; the others go on.
      char line[512];
      std::snprintf(line, sizeof line, "CalcJob(oid=%u, tm=%u): %s", e->oid, job, ex.what());
      Log0(line);
    } catch (...) {
      DebugMsg("CalcJob(oid=%u, tm=%u): exception", e->oid, job);
    }
    if (Missed(data)) {
      // Made again once the database is back.
      away = AwayText(data);
      break;
    }
    TrafficCalcs0.fetch_add(1);
  }
  // What the slice computed, filed together (its blocks stay at hand).
  if (away.empty()) FileOwn(data, cnf);
  CASH_LOCK(lock);
  if (i < jobs.size()) {
    // Given way: the rest waits, in order, for the marker posted now.
    JobList* l = ListOf(e, true);
    // Jobs served in bulk meanwhile (cleared to 0) count as done.
    const auto rest = std::remove(jobs.begin() + static_cast<std::ptrdiff_t>(i), jobs.end(), 0u);
    const size_t served = i + static_cast<size_t>(jobs.end() - rest);
    const size_t repeated = Merge(l->jobs, jobs.data() + i, jobs.data() + (rest - jobs.begin()));
    CounterCalcs.fetch_sub(static_cast<uint32_t>(served + repeated));
    CalcsTotal.fetch_add(static_cast<uint32_t>(served));
    if (!away.empty()) {
      // The marker being carried goes back and waits with the jobs.
      l->markerPending = false;
      Mirror(e, l);
      throw QuvUnreachable(away.c_str());
    }
    // On the way down no marker: what is posted then stays in the ring
    // for the next start; the drain runs the rest itself (CCRunQueuedJobs).
    l->markerPending = PostMarker(e);
    Mirror(e, l);
    return;
  }
  CounterCalcs.fetch_sub(static_cast<uint32_t>(jobs.size()));
  CalcsTotal.fetch_add(static_cast<uint32_t>(jobs.size()));
  if (JobList* l = ListOf(e, false); l && l->jobs.empty()) l->since = kNoSlot;
}

// ---- event states ----

int Classify(const cashcnf* e, double v) {
  if (std::isnan(v)) return 0;
  if (v < static_cast<double>(e->Min2)) return 3;
  if (v < static_cast<double>(e->Min1)) return 1;
  if (v <= static_cast<double>(e->Max1)) return 0;
  if (v > static_cast<double>(e->Max2)) return 4;
  return 2;
}

uint32_t Fold(int state) { return state == 1 || state == 2 ? 1 : state == 3 || state == 4 ? 2 : 0; }

bool SameValue(double a, double b) { return a == b || std::memcmp(&a, &b, sizeof a) == 0; }

std::string StateText(const cashcnf* e, int state, double value) {
  std::string out;
  if (const cashcnf* dev = CashLive(kKindDevice | (e->DevId & kIdMask))) {
    const char* n = StrCash(static_cast<int>(dev->oName));
    out = std::string("[") + (n ? n : "") + "]  ";
  }
  const char* n = StrCash(static_cast<int>(e->oName));
  if (!n) n = "";
  char buf[2200];
  ScopedCLocale c;
  switch (state) {
    case 1:
      std::snprintf(buf, sizeof buf, "ПРЕДУПР:  '%s': %g < %g", n, value, static_cast<double>(e->Min1));
      break;
    case 2:
      std::snprintf(buf, sizeof buf, "ПРЕДУПР:  '%s': %g > %g", n, value, static_cast<double>(e->Max1));
      break;
    case 3:
      std::snprintf(buf, sizeof buf, "ТРЕВОГА:  '%s': %g < %g", n, value, static_cast<double>(e->Min2));
      break;
    case 4:
      std::snprintf(buf, sizeof buf, "ТРЕВОГА:  '%s': %g > %g", n, value, static_cast<double>(e->Max2));
      break;
    default:
      std::snprintf(buf, sizeof buf, "НОРМА:  '%s': %g", n, value);
      break;
  }
  return out + buf;
}

// ---- stored-value functions ----

// The copy of FUNC_V3_V4: a Trend4 store that can read back what it wrote.
class CopyStore : public quvdb4 {
 public:
  std::vector<std::pair<uint32_t, double>> copied;
  bool lost = false;  // a point could not be added

  // Saves the copy and reads it back: true when every copied point is stored.
  bool SavedAndHeld(uint32_t oid) {
    if (lost || !Save()) return false;
    const uint32_t mask = ~(kQuv4.period - 1);
    for (size_t i = 0; i < copied.size();) {
      const uint32_t start = copied[i].first & mask;
      std::vector<QuvPoint> points;
      bool readable = false;
      if (ReadOne(oid, start, start + 1, 1, &points, nullptr, &readable, "FUNC_V3_V4") != start || !readable)
        return false;
      for (; i < copied.size() && (copied[i].first & mask) == start; ++i) {
        const uint32_t off = copied[i].first - start;
        auto it = std::lower_bound(points.begin(), points.end(), off,
                                   [](const QuvPoint& p, uint32_t o) { return p.off < o; });
        if (it == points.end() || it->off != off || !SameValue(it->value, copied[i].second)) return false;
      }
    }
    return true;
  }
};

// A function's line, said once a minute per function and object with the
// count of its repeats; those that changed nothing share one count.
#define FUNC_LOG(name, n, ...) FormatLogRepeats((n) ? name : name " empty", (n) ? id : 0, 6, __VA_ARGS__)

void RunFunc(tesmora* data, uint32_t id, uint32_t from, uint32_t to, uint32_t func) {
  funcctx ctx{id, from, to, 0, 0};
  const std::string start = Time("%x %X", from), end = Time("%x %X", to);
  switch (func) {
    case 1:
      Quv.ProcTrend(id, from, to, Func_DEL, &ctx);
      FUNC_LOG("FUNC_DEL", ctx.count, "FUNC_DEL OID=%d удалено %d значений в интервале [%s; %s[",
               static_cast<int>(id), static_cast<int>(ctx.count), start.c_str(), end.c_str());
      break;
    case 2:
      Quv.ProcTrend(id, from, to, Func_1ST_HOUR, &ctx);
      FUNC_LOG("FUNC_1ST_HOUR", ctx.count, "FUNC_1ST_HOUR OID=%d удалено %d значений в интервале [%s; %s[",
               static_cast<int>(id), static_cast<int>(ctx.count), start.c_str(), end.c_str());
      break;
    case 3: {
      CopyStore copy;
      copy.SetDB(data->Block());
      ctx.work = reinterpret_cast<uintptr_t>(&copy);
      if (Quv.ProcTrend(id, from, to, Func_V3_V4, &ctx) == 0) break;
      // The source goes only once its copy is safely stored.
      bool held = false;
      try {
        held = copy.SavedAndHeld(id);
      } catch (const std::exception& ex) {
        DebugMsg("FUNC_V3_V4 OID=%d: %s", static_cast<int>(id), ex.what());
      }
      if (!held) {
        FUNC_LOG("FUNC_V3_V4 unsaved", 1,
                 "FUNC_V3_V4 OID=%d копия не записана, в интервале [%s; %s[ ничего не удалено",
                 static_cast<int>(id), start.c_str(), end.c_str());
        break;
      }
      FUNC_LOG("FUNC_V3_V4", 1, "FUNC_V3_V4 OID=%d скопировано %d значений в интервале [%s; %s[",
               static_cast<int>(id), static_cast<int>(ctx.count), start.c_str(), end.c_str());
      const int n = Quv.Del(id, from, to);
      FUNC_LOG("FUNC_V3_V4 deleted", 1, "FUNC_V3_V4 OID=%d удалено %d значений в интервале [%s; %s[",
               static_cast<int>(id), n, start.c_str(), end.c_str());
      break;
    }
    default:
      break;
  }
}

// ---- command lines without a handler ----

void AnswerCommand(const cashpost& p) {
  const uint16_t atom = static_cast<uint16_t>(p.value.lo);
  DebugMsg("OIDSTR: command lines not available");
  if (p.value.hi == 0) MyDeleteAtom(atom);
  else MyAnswerAtom(atom, "EXIT=0");
}

// ---- the value path ----

void ValuePath(tesmora* data, cashcnf* e, uint32_t id, const cashpost& p, double value, bool archive) {
  const uint32_t time = p.time, attr = p.attr;
  if (archive) {
    // A reference parameter only passes the value on; one without stored
    // values only makes it current.
    bool depend = true;
    if (e->Calc != kQuvMirror) {
      if (e->flags2 & kF2NoTrend) {
        depend = false;
      } else {
        if (time < e->TmFrom || (attr & kAttrDiscard)) return;
        if (!(attr & kAttrNoTrend)) {
          if (TREND > 1 || (TREND == 1 && e->Period != 0)) {
            _qodbc* q = data->Block();
            const bool batched = QValid(q) && q->enableMultiInsert;
            const int pending = batched ? q->trendCount : 0;
            const int r = batched ? Add2Trend(q, id, time, value, attr) : SingleINSERT(data, id, time, value, attr);
            // The rows the Trend table refused (those of a batch it refused
            // row by row) are said with their count, and read again. A row
            // not written for want of the database (out of reach, another
            // program's lock, the stop's end of writing) is refused by
            // nobody: its value waits in the ring, nothing of it filed yet,
            // and the rows of the batch wait in the batch.
            if (r == 0) {
              const bool waits = TrendWaits(q);
              std::vector<trendrec> rows;
              if (batched && (waits || !TrendRefused().empty())) {
                rows = TrendRefused();
              } else if (!waits) {
                if (batched && pending > 0 && q->trendBuf) {
                  const auto* buf = static_cast<const trendrec*>(q->trendBuf);
                  rows.assign(buf, buf + std::min(pending, kTrendBatch));
                }
                rows.push_back(trendrec{id, time, value, attr});
              }
              if (!rows.empty()) {
                const int n = static_cast<int>(rows.size());
                FormatLogRepeats("Trend row refused", id, 7,
                                 "@2CurCashProcess(): oid=%u: таблица Trend не приняла %d значений (%s)", id, n,
                                 QValid(q) ? q->error : "");
                CurCashRefuse(&cashrefused::trend, static_cast<uint32_t>(n));
                CurCashReopenRefused(rows.data(), rows.size(), QValid(q) && !q->lost);
              }
              if (waits) throw QuvUnreachable(q->error);
            }
          }
          // A full block refuses the value (-1): the store counts it and
          // says so, and the walk that read it reads it again.
          if (const int added = Quv.Add(id, time, value, attr, Now()); added == 0) {
            TrafficTrend0.fetch_add(1);
          } else if (added < 0) {
            const trendrec row{id, time, value, attr};
            CurCashReopenRefused(&row, 1);
          }
        }
      }
    }
    if (depend && gSeams.checkDepend3) gSeams.checkDepend3(e, time, time, &Quv);
  }
  int oldState = 0, newState = 0;
  char text[kStateText];
  if (!ObtainCur(e, time, value, &oldState, &newState, attr, text, sizeof text)) return;
  TrafficCurrent0.fetch_add(1);
  if ((e->flags2 & kF2EnableReact) && oldState != newState) {
    const uint32_t react = newState == 1 || newState == 2   ? e->ReactWarn
                           : newState == 3 || newState == 4 ? e->ReactAlrm
                                                            : e->ReactNorm;
    MsgAlarm(data, id, static_cast<int>(e->EvState), Now(), newState != 0 ? text : nullptr);
    if (react != 0)
      FormatLog(6, "@%d$%d&%d%s", static_cast<int>(react - 1), static_cast<int>(id), static_cast<int>(time), text);
  }
}

}  // namespace

bool CurCashReopenRefused(const trendrec* rows, size_t n, bool counts) {
  // The earliest and latest refused time of each device, and the serial
  // number its walk is kept with; looked up under the cache lock, kept
  // outside it.
  struct Span {
    uint32_t from = 0, until = 0;
    std::string serial;
  };
  std::map<uint32_t, Span> spans;
  {
    CASH_LOCK(lock);
    for (size_t i = 0; i < n; ++i) {
      const cashcnf* e = CashLookup(kKindParam | (rows[i].oid & kIdMask));
      const uint32_t devId = e ? e->DevId & kIdMask : 0;
      const cashcnf* d = devId ? CashLookup(kKindDevice | devId) : nullptr;
      if (!d || rows[i].time == 0) continue;
      const char* serial = StrCash(static_cast<int>(d->dev.oSerial));
      auto [it, fresh] = spans.try_emplace(devId, Span{rows[i].time, rows[i].time, serial ? serial : ""});
      if (!fresh) {
        it->second.from = std::min(it->second.from, rows[i].time);
        it->second.until = std::max(it->second.until, rows[i].time);
      }
    }
  }
  bool reopened = true;
  for (const auto& [devId, span] : spans)
    if (!ReopenWalk(devId, span.serial, span.from, span.until, counts)) {
      FormatLog(7, "@2Обход устройства %u не открыт заново с %u: хранилище настроек не записано", devId, span.from);
      reopened = false;
    }
  return reopened;
}

bool CurCashFlushTrend(tesmora* data, bool* settled) {
  if (settled) *settled = true;
  _qodbc* q = data ? data->Block() : nullptr;
  if (!q) return true;
  const int pending = QValid(q) ? q->trendCount : 0;
  if (data->FlushTrend() != 0) return true;
  if (settled) *settled = false;
  if (pending <= 0 || !QValid(q)) return false;
  // The rows it refused, each on its own.
  const std::vector<trendrec> rows = q->link ? std::vector<trendrec>{} : TrendRefused();
  const int n = q->link ? (q->trendCount <= 0 ? pending : 0) : static_cast<int>(rows.size());
  if (n > 0) {
    FormatLogRepeats("Trend row refused", 0, 7, "@2CurCashProcess(): таблица Trend не приняла %d значений (%s)", n,
                     q->error);
    CurCashRefuse(&cashrefused::trend, static_cast<uint32_t>(n));
    // The walks that read them read them again.
    const bool reopened = CurCashReopenRefused(rows.data(), rows.size(), !q->lost);
    // Nothing waits for the database: the rows are given to their walks,
    // and the posts they came from are done with.
    if (settled) *settled = reopened && !q->link && q->trendCount <= 0 && !TrendWaits(q);
  }
  return false;
}

namespace {

void Refresh(cashcnf* e, uint32_t id, const cashpost& p, bool deleteOwn) {
  const uint32_t from = p.time, to = p.value.lo;
  DebugMsg("oid=%d: OIDREFRESH from %s to %s", static_cast<int>(id), Time("%x", from).c_str(), Time("%x", to).c_str());
  if (e->Calc == 0 || e->Calc == 5) {
    if (gSeams.checkDepend4) gSeams.checkDepend4(e, from, to, &Quv);
    return;
  }
  if (deleteOwn) {
    DebugMsg("oid=%d: OIDDEL", static_cast<int>(id));
    CurCashPost2(kPostDelete | id, from, p.value, 0);
  }
  std::vector<uint32_t> bases;
  if (gSeams.bases) gSeams.bases(id, &bases);
  for (uint32_t b : bases) CurCashPost2(kPostInputs | (b & kIdMask), from, p.value, 0);
}

void Delete(tesmora* data, uint32_t id, uint32_t from, uint32_t to) {
  if (!data->Execute("DELETE FROM Trend WHERE ObjId=%u AND DT>=%u AND DT<%u", id, from, to)) {
    _qodbc* q = data->Block();
    // A database out of reach, another program's lock, or the stop that
    // ended its writing there: the delete waits in the ring, as a value does.
    if (!QValid(q) || q->lost || DbLockedElsewhere(q->error) || StopWritingEndedFor(q->dsn))
      throw QuvUnreachable(QValid(q) ? q->error : "no data database");
    // Refused: the interval's values stay, in the block store too (a delete
    // goes whole or not at all), and the log says so.
    FormatLogRepeats("OIDDEL refused", id, 6,
                     "@2OIDDEL OID=%d: таблица Trend не удалила значения в интервале [%s; %s[ (%s): ничего не "
                     "удалено",
                     static_cast<int>(id), Time("%x %X", from).c_str(), Time("%x %X", to).c_str(), q->error);
    return;
  }
  const int n = Quv.Del(id, from, to);
  if (n != 0)
    FormatLogRepeats("OIDDEL", id, 6, "OIDDEL OID=%d удалено %d значений в интервале [%s; %s[",
                     static_cast<int>(id), n, Time("%x %X", from).c_str(), Time("%x %X", to).c_str());
}

// Carries out one post; `slot` is its ring slot (kNoSlot for the main
// thread's own values).
void Carry(tesmora* data, tesmora* cnf, cashpost p, uint32_t slot) {
  const uint32_t kind = p.oid & kKindMask, id = p.oid & kIdMask;
  if (kind == kPostVoid) return;  // a command line carried out before a restart
  cashcnf* e = nullptr;
  if (kind != kPostDelete && kind != kPostString) {
    e = id ? CashLive(id) : nullptr;
    // An unknown parameter is looked for once in the configuration; a post
    // without an id never starts a load of every parameter.
    if (!e && id) {
      GetOIdInfo(cnf, id);
      e = CashLive(id);
    }
    if (!e) {
      DebugMsg("CurCashProcess(oid=%d): CurCashGet() error", static_cast<int>(id));
      // What was posted is lost: the log says so, once a minute per object
      // and kind with the count of the others.
      FormatLogRepeats("CurCashProcess() dropped", p.oid, 2,
                       "@2CurCashProcess(): oid=%u is not in the configuration, its post (kind %u, time %u) was dropped",
                       id, kind >> 28, p.time);
      if (kind == kPostCurrent || kind == kPostArchive) CurCashRefuse(&cashrefused::dropped, 1);
      return;
    }
  }
  double value = p.value.d;
  if ((kind == kPostCurrent || kind == kPostArchive) && (p.attr & kAttrRaw)) {
    if (e->Koeff != 0) value *= e->Koeff;
    p.attr &= ~kAttrRaw;
    // Scaled once, with the factor of the time it was taken.
    p.value.d = value;
    if (slot != kNoSlot) PostJournalRewrite(slot, p);
  }
  data->SetThrow(0);
  data->Open("Tesmora");
  Quv.SetDB(data->Block());
  switch (kind) {
    case kPostCurrent:
      ValuePath(data, e, id, p, value, false);
      break;
    case kPostArchive:
      ValuePath(data, e, id, p, value, true);
      break;
    case kPostCalc:
      if (p.time != 0) {
        // A job posted by another process joins the list; its marker runs it.
        CCAddJob1(e, p.time);
        break;
      }
      {
        CASH_LOCK(lock);
        if (JobList* l = ListOf(e, false)) l->markerPending = false;
      }
      RunJobs(data, cnf, e);
      break;
    case kPostRefresh:
    case kPostInputs:
      Refresh(e, id, p, kind == kPostRefresh);
      break;
    case kPostDelete:
      Delete(data, id, p.time, p.value.lo);
      break;
    case kPostFunc:
      RunFunc(data, id, p.time, p.value.lo, p.value.hi);
      break;
    case kPostString:
      if (gSeams.command) gSeams.command(data, cnf, p);
      else AnswerCommand(p);
      break;
    default:
      break;
  }
}

uint32_t gLastSweep = 0;

}  // namespace

void SetConsumerSeams(const ConsumerSeams& seams) { gSeams = seams; }
const ConsumerSeams& GetConsumerSeams() { return gSeams; }

int CurCashProcess(tesmora* data, tesmora* cnf) {
  if (!data || !cnf || !CurCashQueInit()) return 0;
  if (!std::atomic_ref<uint32_t>(CashQue->bNoGui).load() && gSeams.smsgProcess) {
    for (int i = 0; i < static_cast<int>(kSMsgRing) && gSeams.smsgProcess(); ++i) {
    }
  }
  if (gStalled && ts::TicksSince(gStallTick) < DbRetryMs) return 0;
  if (gOwnWait) {
    // The values that waited are filed before any new post is taken.
    gOwnWait = false;
    gWorking = true;
    struct FileEnd {
      ~FileEnd() { gWorking = false; }
    } fileEnd;
    FileOwn(data, cnf);
    if (gOwnWait) return 0;
    Resume();
    return 1;
  }
  cashpost p;
  if (!CurCashPostTake(&p)) {
    // Modular: a mark of another clock (a test's) counts as long past.
    if (static_cast<uint32_t>(ts::TickDelta(gLastSweep, ts::TickCount())) >= kSweepMs && !ShutdownSet()) {
      gLastSweep = ts::TickCount();
      CCSweepJobs();
    }
    return 0;
  }
  gCarrying = PostJournalTaken();
  gWorking = true;
  struct CarryEnd {
    ~CarryEnd() { gCarrying = kNoSlot, gWorking = false; }
  } carryEnd;
  try {
    Carry(data, cnf, p, gCarrying);
    if (!gOwnWait) Resume();
  } catch (const QuvUnreachable& e) {
    // Nothing of the post was filed: it stays in the journal and waits.
    // Calculation jobs wait in their list all the same, for their marker
    // taken again or swept up; what they computed waits to be filed.
    const bool back = (p.oid & kKindMask) != kPostString && CurCashPostUntake();
    if (back || (p.oid & kKindMask) == kPostCalc) {
      gOwnWait = !gOwn.empty();
      Stall(e.what());
      return 0;
    }
    DebugMsg("CurCashProcess(oid=%d): %s", static_cast<int>(p.oid), e.what());
  } catch (const std::exception& e) {
    DebugMsg("CurCashProcess(oid=%d): %s", static_cast<int>(p.oid), e.what());
  } catch (...) {
    DebugMsg("CurCashProcess(oid=%d): exception", static_cast<int>(p.oid));
  }
  FileOwn(data, cnf);
  return 1;
}

bool CurCashStalled() { return gStalled; }

bool CurCashSayAway() { return !gAwaySaid.exchange(true); }

void CurCashAwayOver() { gAwaySaid = false; }

uint32_t CurCashOwnWaiting() { return static_cast<uint32_t>(gOwn.size()); }

uint32_t CurCashWaiting() { return Waiting(); }

int ObtainCur(cashcnf* e, uint32_t time, double value, int* oldState, int* newState, uint32_t attr, char* text,
              size_t textSize) {
  int scratchOld, scratchNew;
  if (!oldState) oldState = &scratchOld;
  if (!newState) newState = &scratchNew;
  if (text && textSize) text[0] = 0;
  *oldState = *newState = 0;
  if (!e) return 0;
  CASH_LOCK(lock);
  const bool react = (e->flags2 & kF2EnableReact) != 0;
  if ((e->flags2 & kF2HasValue) && react) *oldState = Classify(e, e->vCur);
  if (time < e->tCur || (time == e->tCur && SameValue(value, e->vCur) && attr == e->aCur)) return 0;
  e->tCur = time;
  e->vCur = value;
  e->aCur = attr;
  e->flags2 |= kF2HasValue;
  if (std::isnan(value)) {
    // A no-value is neither inside nor outside the limits: the state stays.
    *newState = *oldState;
  } else {
    if (react) *newState = Classify(e, value);
    e->EvState = Fold(*newState);
    // The line costs a format and a device look-up under the lock: it is
    // made only where it is told, a state that changed or is not normal.
    if (text && textSize && react && (*newState != *oldState || *newState != 0)) {
      const std::string t = StateText(e, *newState, value);
      const size_t n = std::min(t.size(), textSize - 1);
      std::memcpy(text, t.data(), n);
      text[n] = 0;
    }
  }
  e->flags2 |= kF2Changed;
  AddNewCur(e);
  NotifSignal(e);
  return 1;
}

void MsgAlarm(tesmora*, uint32_t oid, int type, uint32_t time, const char* text) {
  if (text && !*text) text = nullptr;
  try {
    std::string line;
    if (text) line = "[" + Time("%d/%m/%Y %H:%M:%S", time) + "]  " + text;
    const uint32_t word = (oid & ~0x0F000000u) | ((static_cast<uint32_t>(type) & 0xF) << 24);
    if (gSeams.alarmView) gSeams.alarmView(word, text ? line.c_str() : nullptr);
    else if (text) DebugMsg("MsgAlarm(0x%X): %s", word, line.c_str());
    if ((oid & kKindMask) != 0 || (oid & kIdMask) == 0) return;
    CASH_LOCK(lock);
    cashcnf* e = CashLive(oid);
    if (!e) return;
    e->EvDT = time;
    e->EvState = text ? static_cast<uint32_t>(type) : 0;
    LetString(&e->oEvText, text);
    e->flags2 |= kF2Changed;
  } catch (const std::exception& ex) {
    DebugMsg("MsgAlarm(): %s", ex.what());
  }
}

int cmpjob(const void* a, const void* b) {
  const uint32_t x = *static_cast<const uint32_t*>(a), y = *static_cast<const uint32_t*>(b);
  return x < y ? -1 : x > y;
}

namespace {

// Without memory for a job list the list is given up whole.
void DropJobs(cashcnf* e, JobList* l) {
  if (l) {
    CounterCalcs.fetch_sub(static_cast<uint32_t>(l->jobs.size()));
    std::vector<uint32_t>().swap(l->jobs);
  }
  e->nJobs = e->szJobs = 0;
  DebugMsg("CCAddJob() memory error");
}

}  // namespace

void CCAddJob(cashcnf* e, uint32_t time) {
  if (!e) return;
  JobList* l = nullptr;
  try {
    l = ListOf(e, true);
    NoteSince(l);
    if (l->jobs.empty()) l->markerPending = PostMarker(e);
    if (l->jobs.size() == l->jobs.capacity()) l->jobs.reserve(2 * l->jobs.capacity() + 100);
    auto it = std::lower_bound(l->jobs.begin(), l->jobs.end(), time);
    if (it == l->jobs.end() || *it != time) {
      l->jobs.insert(it, time);
      CounterCalcs.fetch_add(1);
    }
    Mirror(e, l);
  } catch (const std::bad_alloc&) {
    DropJobs(e, l);
  }
}

void CCAddJobs(cashcnf* e, std::vector<uint32_t> times) {
  if (!e || times.empty()) return;
  try {
    CASH_LOCK(lock);
    CCAddJobsHeld(e, std::move(times));
  } catch (const std::exception& ex) {
    DebugMsg("CCAddJob(): %s", ex.what());
  }
}

void CCAddJobsHeld(cashcnf* e, std::vector<uint32_t> times) {
  if (!e || times.empty()) return;
  if (!std::is_sorted(times.begin(), times.end())) std::sort(times.begin(), times.end());
  times.erase(std::unique(times.begin(), times.end()), times.end());
  JobList* l = nullptr;
  try {
    l = ListOf(e, true);
    NoteSince(l);
    if (l->jobs.empty()) l->markerPending = PostMarker(e);
    const size_t before = l->jobs.size();
    Merge(l->jobs, times.data(), times.data() + times.size());
    CounterCalcs.fetch_add(static_cast<uint32_t>(l->jobs.size() - before));
    Mirror(e, l);
  } catch (const std::bad_alloc&) {
    DropJobs(e, l);
  } catch (const std::exception& ex) {
    DebugMsg("CCAddJob(): %s", ex.what());
  }
}

void CCAddJob1(cashcnf* e, uint32_t time) {
  if (!e) return;
  try {
    CASH_LOCK(lock);
    CCAddJob(e, time);
  } catch (const std::exception& ex) {
    DebugMsg("CCAddJob(): %s", ex.what());
  }
}

void CCDoneJobs(cashcnf* e, uint32_t from, uint32_t to) {
  if (!e) return;
  if (e == gRunEntry && gRunJobs)
    for (uint32_t& t : *gRunJobs)
      if (t >= from && t < to) t = 0;
  CASH_LOCK(lock);
  JobList* l = ListOf(e, false);
  if (!l) return;
  const auto first = std::lower_bound(l->jobs.begin(), l->jobs.end(), from);
  const auto last = std::lower_bound(first, l->jobs.end(), to);
  const uint32_t n = static_cast<uint32_t>(last - first);
  l->jobs.erase(first, last);
  CounterCalcs.fetch_sub(n);
  CalcsTotal.fetch_add(n);
  Mirror(e, l);
}

std::vector<uint32_t> CCJobs(const cashcnf* e) {
  CASH_LOCK(lock);
  JobList* l = ListOf(const_cast<cashcnf*>(e), false);
  return l ? l->jobs : std::vector<uint32_t>{};
}

uint32_t CCResetJobs() {
  CASH_LOCK(lock);
  uint32_t sum = 0;
  const uint32_t used = std::min<uint32_t>(CashQue->nCash, static_cast<uint32_t>(szCash));
  for (uint32_t i = 1; i < used; ++i) {
    cashcnf* e = CashEntry(i);
    if ((e->oid & kKindMask) != kKindParam) continue;
    sum += e->nJobs;
    e->pJobs = e->nJobs = e->szJobs = 0;
  }
  gLists.clear();
  CounterCalcs.store(0);
  return sum;
}

uint32_t CurCashCommitMark() {
  const uint32_t mark = PostJournalMark();
  try {
    CASH_LOCK(lock);
    uint32_t oldest = mark, behind = 0;
    if (!gOwn.empty() && gOwnSince != kNoSlot) behind = Behind(mark, gOwnSince), oldest = gOwnSince % kPostRing;
    for (size_t k = 0; k < gLists.size(); ++k) {
      JobList& l = gLists[k];
      if (l.since == kNoSlot) continue;
      cashcnf* e = CashEntryAt(l.entry);
      // A list that is gone or empty (and not being run) holds nothing back.
      if (!e || e->pJobs != k + 1 || (e->flags & kCashDeleted) || (l.jobs.empty() && e != gRunEntry)) {
        l.since = kNoSlot;
        continue;
      }
      const uint32_t d = Behind(mark, l.since);
      if (d > behind) behind = d, oldest = l.since % kPostRing;
    }
    return oldest;
  } catch (const std::exception& e) {
    DebugMsg("CurCashCommitMark(): %s", e.what());
    return PostJournalUnsaved() ? (mark + kPostRing - PostJournalUnsaved()) % kPostRing : mark;
  }
}

int CCSweepJobs() {
  try {
    CASH_LOCK(lock);
    int reposted = 0;
    for (size_t k = 0; k < gLists.size(); ++k) {
      JobList& l = gLists[k];
      if (l.jobs.empty() || l.markerPending) continue;
      cashcnf* e = CashEntryAt(l.entry);
      if (!e || e->pJobs != k + 1 || (e->flags & kCashDeleted)) continue;
      l.markerPending = PostMarker(e);
      if (l.markerPending) ++reposted;
    }
    return reposted;
  } catch (const std::exception& e) {
    DebugMsg("CCSweepJobs(): %s", e.what());
    return 0;
  }
}

int Func_DEL(void* ctx, uint32_t, uint32_t time, double*, uint32_t*) {
  funcctx* c = static_cast<funcctx*>(ctx);
  if (time < c->from || time >= c->to) return 0;
  ++c->count;
  return 1;
}

int Func_1ST_HOUR(void* ctx, uint32_t, uint32_t time, double*, uint32_t*) {
  funcctx* c = static_cast<funcctx*>(ctx);
  const uint32_t hour = ReduceSecond(time, 3600, 0);
  if (hour != c->work) {
    c->work = hour;
    return 0;
  }
  ++c->count;
  return 1;
}

int Func_V3_V4(void* ctx, uint32_t oid, uint32_t time, double* value, uint32_t* attr) {
  funcctx* c = static_cast<funcctx*>(ctx);
  CopyStore* copy = reinterpret_cast<CopyStore*>(c->work);
  if (copy->Add(oid, time, *value, *attr, Now()) == 0) copy->copied.emplace_back(time, *value);
  else copy->lost = true;  // the check refuses the deletion
  ++c->count;
  return 0;
}

void CCDrainJobs(bool on) { gDrain = on; }

int CCRunQueuedJobs(tesmora* data, tesmora* cnf) {
  if (!data || !cnf || !CurCashQueInit()) return 0;
  if (gStalled && ts::TicksSince(gStallTick) < DbRetryMs) return -1;
  std::vector<uint32_t> due;
  try {
    CASH_LOCK(lock);
    for (size_t k = 0; k < gLists.size(); ++k) {
      const JobList& l = gLists[k];
      if (l.jobs.empty()) continue;
      cashcnf* e = CashEntryAt(l.entry);
      if (e && e->pJobs == k + 1 && !(e->flags & kCashDeleted)) due.push_back(l.entry);
    }
  } catch (const std::exception& e) {
    DebugMsg("CCRunQueuedJobs(): %s", e.what());
    return 0;
  }
  int ran = 0;
  for (uint32_t off : due) {
    cashcnf* e;
    {
      CASH_LOCK(lock);
      e = CashEntryAt(off);
      if (!e) continue;
      // As if its marker were taken: a marker still in the ring finds it done.
      if (JobList* l = ListOf(e, false)) l->markerPending = false;
    }
    gWorking = true;
    struct WorkEnd {
      ~WorkEnd() { gWorking = false; }
    } workEnd;
    try {
      data->SetThrow(0);
      RunJobs(data, cnf, e);
      if (gStalled) Resume();
      ++ran;
    } catch (const QuvUnreachable& ex) {
      Stall(ex.what());
      return -1;
    } catch (const std::exception& ex) {
      DebugMsg("CCRunQueuedJobs(oid=%u): %s", e->oid, ex.what());
    }
  }
  return ran;
}

void InstallConsumer() {
  SetCashJobSink(CCAddJob);
  SetCashValueSink(QueueOwn);
  gStalled = false;  // a new main thread tries at once
  CurCashAwayOver();
}
