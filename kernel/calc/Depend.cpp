/*
 * Holds the table of which parameter is computed from which, in a named memory pool that processes
 * can share. FillDepend maps the pool on first use, reads TB_Depend, cuts loops, sets the end of
 * each row's validity and publishes the rows sorted by base; the lookups call it before they touch
 * the pool. The CheckDepend functions use the rows to find the children affected by a changed base
 * value and queue or post their job times. RestoreDepends works on the database table instead, so
 * its changes reach the pool at the next reload.
 */
#include "calc/Depend.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <cstring>
#include <exception>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "db/AggFunc.h"
#include "cache/CashQue.h"
#include "Clock.h"
#include "cache/CurCashProcess.h"
#include "base/Log.h"
#include "base/MMapPool.h"
#include "base/Portable.h"
#include "cache/PostRing.h"
#include "base/Settings.h"
#include "base/TIMES.h"
#include "TsError.h"
#include "db/quvdb.h"
#include "db/tesmoradb.h"
#include "calc/vplc.h"

namespace {

constexpr uint32_t kNoEnd = 0xFFFFFFFF;
constexpr uint32_t kNearLimit = 5184000;    // 60 days: neighbours of a stored value
constexpr uint32_t kNearLimit2 = 172800;    // 2 days
constexpr int kMaxRemembered = 256;         // unknown children deleted per load
constexpr int kMaxLoopDepth = 4000;         // nesting of the loop search
constexpr int kMaxIds = 127;                // ids of a formula's lists

mmappool* gPool = nullptr;  // this process's handle; null when not mapped
std::mutex gMapLock;        // guards the mapping of the handle

dependhdr* Header() { return static_cast<dependhdr*>(MMPoolView(gPool)); }
// Rows follow the header directly. Like Header, this needs a mapped pool, so callers go through
// Map or FillDepend first.
DependRow* Rows() { return reinterpret_cast<DependRow*>(reinterpret_cast<char*>(Header()) + sizeof(dependhdr)); }

// The capacity this pool really has room for.
uint32_t Room() {
  // Counts in 32-bit words, nine set aside and nine per row: 3636 bytes are 909 words, which
  // leaves room for 100 rows. A pool smaller than an empty table has room for none.
  const uint32_t size = gPool->view->size;
  return size >= DependsPoolSize(0) ? (size / 4 - 9) / 9 : 0;
}

// Rows in use, bounded by the pool's room.
uint32_t Count() {
  // The count lies in shared memory that other processes write, so it is read atomically and
  // limited; a wrong number cannot lead a scan past the end of the pool.
  const int32_t n = std::atomic_ref<int32_t>(Header()->count).load();
  return n > 0 ? std::min(static_cast<uint32_t>(n), Room()) : 0;
}

// Maps the pool once: -1 failed, 0 mapped before or opened, 1 created now.
int Map() {
  // The mutex lets one thread do the mapping. The result 1 tells FillDepend that the pool is new
  // and must be loaded even without a reload request.
  std::lock_guard<std::mutex> guard(gMapLock);
  if (gPool) return 0;
  constexpr uint32_t kMaxRows = (0xFFFFFFFFu / 4 - 9) / 9;  // the size stays a 32-bit number
  // One row for every three objects: a maximum of 30000 objects gives 10000 rows.
  const uint32_t want = MaxObjects > 0 ? std::min(static_cast<uint32_t>(MaxObjects) / 3, kMaxRows) : 0;
  int created = 0;
  gPool = MMPoolInit(DependsPoolSize(want), kDependsPoolName, &created, nullptr);
  if (!gPool) return -1;
  // A pool made by a process with a smaller maximum keeps its smaller room.
  Header()->capacity = static_cast<int32_t>(std::min(want, Room()));
  return created ? 1 : 0;
}

// Holds the pool's lock for one scope.
struct PoolLock {
  PoolLock() { MMPoolEnter(gPool); }
  ~PoolLock() { MMPoolLeave(gPool); }
  PoolLock(const PoolLock&) = delete;
  PoolLock& operator=(const PoolLock&) = delete;
};

// Takes either an id or an entry pointer: values below 0x100000 are read as ids and looked up,
// larger ones are used as pointers unchecked.
cashcnf* EntryOf(void* parOrId) {
  const uintptr_t v = reinterpret_cast<uintptr_t>(parOrId);
  if (v == 0) return nullptr;
  if (v < 0x100000) return CashLive(kKindParam | static_cast<uint32_t>(v));
  return static_cast<cashcnf*>(parOrId);
}

// A copy of the rows in use (under the lock); false when not mapped.
bool Snapshot(std::vector<DependRow>* out) {
  // Copying lets the caller go through the rows at leisure without keeping other users of the pool
  // waiting.
  out->clear();
  if (!FillDepend(0)) return false;
  PoolLock lock;
  const uint32_t n = Count();
  out->assign(Rows(), Rows() + n);
  return true;
}

const char* KindName(uint32_t id) {
  static const char* const names[8] = {"Параметр", "Устройство", "Соединение", "Модем",
                                       "Реакция",  "Шаблон отчёта", "Задание", ""};
  return names[(id >> 28) & 7];
}

// The node fills the upper half, so a pair and its reverse have different keys.
uint64_t Key(uint32_t node, uint32_t target) { return (static_cast<uint64_t>(node) << 32) | target; }

// The loop search of the load. Find(a, b) looks for a way from b back to a
// through rows in use; the row that closes it (child a) and every row of
// the way are cut. Before a row b -> c is followed, the loops through it are
// cut first. What is known to have no way back is remembered: cutting only
// removes ways, so the knowledge stays true.
class LoopCutter {
 public:
  // The rows must be sorted by BaseId, since each base is indexed as one continuous range. The
  // ranges stay valid during the search because a cut row is marked and not removed.
  explicit LoopCutter(std::vector<DependRow>& rows) : rows_(rows) {
    for (size_t i = 0; i < rows_.size();) {
      size_t j = i;
      while (j < rows_.size() && rows_[j].BaseId == rows_[i].BaseId) ++j;
      byBase_[rows_[i].BaseId] = {i, j};
      i = j;
    }
  }
  bool Find(uint32_t a, uint32_t b) {
    const uint64_t key = Key(b, a);
    if (noWay_.count(key)) return false;
    // A pair already being searched, or a chain that is too deep, ends the search without an
    // answer. The taint keeps this provisional "no" out of the remembered results.
    if (active_.count(key) || depth_ >= kMaxLoopDepth) {
      if (depth_ >= kMaxLoopDepth && !deepReported_) {
        deepReported_ = true;
        DebugMsg("FillDepend(): dependency chain deeper than %d", kMaxLoopDepth);
      }
      tainted_ = true;
      return false;
    }
    active_.insert(key);
    ++depth_;
    // Each call collects its own taint from a clean start; the outer one is merged back at the
    // end, so a caller inherits the uncertainty of its inner calls.
    const bool outerTaint = tainted_;
    tainted_ = false;
    bool found = false;
    auto range = byBase_.find(b);
    if (range != byBase_.end()) {
      for (size_t i = range->second.first; i < range->second.second && !found; ++i) {
        if (rows_[i].BaseId != b) continue;  // cut meanwhile
        // With rows 1 -> 2 and 2 -> 1, Find(1, 2) meets the second row here and cuts it, while the
        // first one stays. A parameter that is its own base is cut in the same way.
        if (rows_[i].ObjId == a) {
          FormatLog(0, "@2Параметр [%d] образует петлю c [%d]", static_cast<int>(a), static_cast<int>(b));
          Cut(i);
          found = true;
          break;
        }
        const uint32_t c = rows_[i].ObjId;
        // Clears the loops through this row first. That may cut the row itself, which is why its
        // BaseId is tested again before the way is followed.
        Find(b, c);
        if (rows_[i].BaseId != b) continue;
        if (Find(a, c)) {
          Cut(i);
          found = true;
        }
      }
    }
    --depth_;
    active_.erase(key);
    // Remembered only when no inner call was broken off; otherwise a real loop could be missed by
    // a later search.
    if (!found && !tainted_) noWay_.insert(key);
    tainted_ = tainted_ || outerTaint;
    return found;
  }
  int cut() const { return cut_; }

 private:
  void Cut(size_t i) {
    // A BaseId of 0 is the mark of a cut row. Erasing it here would shift the indexes that the
    // running searches hold.
    rows_[i].BaseId = 0;
    ++cut_;
  }
  std::vector<DependRow>& rows_;
  std::unordered_map<uint32_t, std::pair<size_t, size_t>> byBase_;
  std::unordered_set<uint64_t> noWay_;
  std::unordered_set<uint64_t> active_;
  int depth_ = 0;
  int cut_ = 0;
  bool tainted_ = false;  // a call met one in progress: its "no way" is not final
  bool deepReported_ = false;
};

// Sets each row's end of validity: the next larger DT of its child.
void SetEnds(std::vector<DependRow>& rows) {
  // A child with starts 0, 100 and 300 gets the ranges 0 to 100, 100 to 300 and 300 without end.
  // Rows with equal starts do not end each other, and cut rows are left out so that they end
  // nothing.
  std::unordered_map<uint32_t, std::vector<uint32_t>> starts;
  for (const DependRow& r : rows)
    if (r.BaseId) starts[r.ObjId].push_back(r.from);
  for (DependRow& r : rows) {
    if (!r.BaseId) continue;
    for (uint32_t f : starts[r.ObjId])
      if (f > r.from && f < r.to) r.to = f;
  }
}

// Reads TB_Depend and builds the rows; the children to delete go to `stale`.
void ReadTable(tesmora& cnf, std::vector<DependRow>* rows, std::vector<uint32_t>* stale, uint32_t capacity) {
  // Children whose bases are missing are reported (not every database kind
  // knows EXCEPT, so its failure is ignored).
  {
    // Exceptions are off for this query alone; they are turned on again below so that a failure
    // while reading the real rows aborts the load.
    cnf.SetThrow(0);
    int dangling = 0;
    if (cnf.Execute("SELECT objid from tb_depend EXCEPT SELECT tb_depend.objid from tb_depend,tb_objects WHERE "
                    "baseid=tb_objects.objid")) {
      while (cnf.Fetch() == 0) {
        const uint32_t id = static_cast<uint32_t>(cnf.GetInt(1));
        FormatLog(0, "@1%s (id=%d) ссылается на несуществующий параметр!", KindName(id),
                  static_cast<int>(id & kIdMask));
        ++dangling;
      }
    }
    cnf.SetThrow(1);
    if (dangling)
      FormatLog(0, "@1В конфигурации обнаружено %d объектов с висящими ссылками. См. Tesmora.log", dangling);
  }
  struct Raw {
    uint32_t base, child, var, dt;
    double koef;
  };
  std::vector<Raw> raw;
  cnf.Execute("SELECT BaseId,ObjId,VarNumb,DT,Koef FROM TB_Depend WHERE ObjId<%d ORDER BY BaseId", 0x10000000);
  while (cnf.Fetch() == 0)
    raw.push_back(Raw{static_cast<uint32_t>(cnf.GetInt(1)), static_cast<uint32_t>(cnf.GetInt(2)),
                      static_cast<uint32_t>(cnf.GetInt(3)), static_cast<uint32_t>(cnf.GetInt(4)), cnf.GetDouble(5)});
  std::set<uint32_t> missing;  // children not in the cache
  for (const Raw& r : raw) {
    // Too many rows abort the whole load instead of keeping a part, as a shortened table would
    // quietly lose dependencies. FillDepend then sets the count to 0.
    if (rows->size() >= capacity) throw TsError("table size overflow");
    if ((r.child & kKindMask) != kKindParam || (r.base & kKindMask) != kKindParam || r.child == 0) continue;
    cashcnf* child = CurCashGet(kKindParam, r.child, 0);
    if (!child) {
      DebugMsg("FillDepend(): TB_Depends have unknown ObjId=0x%X", r.child);
      missing.insert(r.child);
      continue;
    }
    DependRow row{};
    row.BaseId = r.base;
    row.ObjId = r.child;
    row.VarNumb = r.var;
    row.from = r.dt;
    row.to = kNoEnd;
    row.childPeriod = child->Period;
    // A stored factor of 0 means none was given; kept as 0 it would make the selector's results
    // zero.
    row.Koef = r.koef == 0 ? 1.0 : r.koef;
    // An unknown base is only reported and its row is kept, with basePeriod 0. A row with BaseId 0
    // is dropped, because 0 marks cut rows.
    cashcnf* base = r.base ? CurCashGet(kKindParam, r.base, 0) : nullptr;
    if (!base) {
      DebugMsg("FillDepend(): TB_Depends have unknown BaseId=%d", static_cast<int>(r.base));
    } else {
      CASH_LOCK(lock);
      // DueBase tests this flag before it searches the rows, and CalcJob writes placeholders only
      // for entries that have it.
      base->flags2 |= kF2CalcBase;
      row.basePeriod = base->Period;
    }
    if (row.BaseId) rows->push_back(row);
  }
  // Only children that the configuration really lacks are deleted: one that
  // is merely not loaded keeps its rows.
  for (uint32_t id : missing) {
    if (static_cast<int>(stale->size()) >= kMaxRemembered) break;
    cnf.Execute("SELECT ObjId FROM TB_Objects WHERE ObjId=%u", id);
    // A failed fetch means the object table has no such id. Children beyond the limit of 256 wait
    // for a later load.
    if (cnf.Fetch() != 0) stale->push_back(id);
  }
}

// The calculated parameters of the cache as plain records.
struct CalcPar {
  uint32_t id;
  uint32_t calc;
  uint32_t calcId;
  uint32_t funcId;
  std::string name;
  std::string formula;
};

// The texts are copied out under the cache lock, so the slow database work of Restore runs without
// holding it.
std::vector<CalcPar> CalcParams() {
  std::vector<CalcPar> out;
  CASH_LOCK(lock);
  const uint32_t used = std::min<uint32_t>(CashQue->nCash, static_cast<uint32_t>(szCash));
  for (uint32_t i = 1; i < used; ++i) {
    const cashcnf* e = CashEntry(i);
    if ((e->oid & kKindMask) != kKindParam || (e->flags & kCashDeleted) || (e->oid & kIdMask) == 0) continue;
    // Takes functions, aggregates, groups and selectors; the other kinds have no rows to restore.
    if (e->Calc < 1 || e->Calc > 4) continue;
    const char* n = StrCash(static_cast<int>(e->oName));
    const char* f = StrCash(static_cast<int>(e->oFormula));
    out.push_back(CalcPar{e->oid & kIdMask, e->Calc, e->CalcId, e->FuncId, n ? n : "", f ? f : ""});
  }
  return out;
}

std::vector<uint32_t> Column(tesmora* cnf) {
  std::vector<uint32_t> out;
  while (cnf->Fetch() == 0) out.push_back(static_cast<uint32_t>(cnf->GetInt(1)));
  return out;
}

// Deleting first leaves one row for this child and variable. With DT = 0 it is valid from the
// beginning.
void ReplaceRow(tesmora* cnf, uint32_t child, uint32_t var, uint32_t base) {
  cnf->Execute("DELETE FROM TB_Depend WHERE (ObjId=%d) AND (VarNumb=%d)", static_cast<int>(child),
               static_cast<int>(var));
  cnf->Execute("INSERT INTO TB_Depend(ObjId,VarNumb,BaseId,DT) VALUES(%d,%d,%d,0)", static_cast<int>(child),
               static_cast<int>(var), static_cast<int>(base));
}

// One calculated parameter; true when its rows were changed.
bool Restore(tesmora* cnf, const CalcPar& p) {
  const int id = static_cast<int>(p.id);
  switch (p.calc) {
    case 1: {
      cnf->Execute("SELECT BaseId FROM TB_Depend WHERE ObjId=%d", id);
      if (cnf->Fetch() != 0) FormatLog(0, "@1Отсутствует базовый параметр для [%d] %s", id, p.name.c_str());
      const size_t at = p.formula.find(":=");
      // Only a formula with text after ":=" names its inputs; for the other functions a missing
      // base is just reported.
      if (p.funcId != kFnFormula || at == std::string::npos || p.formula.size() <= at + 2) return false;
      bool changed = false;
      std::vector<uint32_t> a;
      // Keeps the present bases in order, drops zero ones and appends the ids that the formula
      // adds. Variables 1 -> 5 and 2 -> 0 with a formula that uses 5 and 9 become 1 -> 5 and 2 ->
      // 9.
      cnf->Execute("SELECT BaseId FROM TB_Depend WHERE ObjId=%d ORDER BY VarNumb", id);
      for (uint32_t b : Column(cnf)) {
        if (b == 0) changed = true;
        else if (static_cast<int>(a.size()) < kMaxIds) a.push_back(b);
      }
      // The extra element stays 0 and ends the list even when the formula fills the other places.
      uint32_t objs[kMaxFormulaObjs + 1] = {};
      // Called without a session, a result or a parameter, just to collect the ids that the
      // formula refers to.
      Calculator(static_cast<tesmora*>(nullptr), p.formula.c_str() + at + 2, nullptr, nullptr, 0, nullptr, objs);
      for (int i = 0; i < kMaxFormulaObjs && objs[i]; ++i) {
        if (std::find(a.begin(), a.end(), objs[i]) != a.end()) continue;
        if (static_cast<int>(a.size()) >= kMaxIds) break;
        a.push_back(objs[i]);
        changed = true;
      }
      if (!changed) return false;
      cnf->Execute("DELETE FROM TB_Depend WHERE ObjId=%d", id);
      for (size_t i = 0; i < a.size(); ++i)
        cnf->Execute("INSERT INTO TB_Depend(ObjId,VarNumb,BaseId,DT) VALUES(%d,%d,%d,0)", id,
                     static_cast<int>(i + 1), static_cast<int>(a[i]));
      return true;
    }
    case 2: {
      cnf->Execute("SELECT BaseId FROM TB_Depend WHERE ObjId=%d", id);
      const std::vector<uint32_t> bases = Column(cnf);
      // An aggregate has one base, named by CalcId. Variable 1 is rewritten if the first row found
      // has another base or there is no row.
      if (!bases.empty() && bases.front() == p.calcId) return false;
      ReplaceRow(cnf, p.id, 1, p.calcId);
      return true;
    }
    case 3: {
      std::vector<uint32_t> ids;
      // The whole list is parsed before the first write, so a syntax error leaves the rows as they
      // were. For "+12-7" variable 1 is 12 and variable 2 is 7; the signs are not stored, as Group
      // reads them from the formula.
      for (const char* s = p.formula.c_str(); *s;) {
        // Ids follow a sign; only the first may come without one.
        const bool sign = *s == '+' || *s == '-';
        if (sign) ++s;
        if ((!sign && !ids.empty()) || !std::isdigit(static_cast<unsigned char>(*s))) {
          FormatLog(0, "@1Ошибка синтаксиса в '%s' для [%d] %s", p.formula.c_str(), id, p.name.c_str());
          return false;
        }
        uint32_t v = 0;
        for (; std::isdigit(static_cast<unsigned char>(*s)); ++s) v = v * 10 + static_cast<uint32_t>(*s - '0');
        ids.push_back(v);
      }
      bool changed = false;
      for (size_t n = 0; n < ids.size(); ++n) {
        cnf->Execute("SELECT * FROM TB_Depend WHERE (ObjId=%d) AND (VarNumb=%d) AND (BaseId=%d)", id,
                     static_cast<int>(n + 1), static_cast<int>(ids[n]));
        // Rows that are already right stay untouched, so an unchanged group does not report an
        // update.
        if (cnf->Fetch() == 0) continue;
        ReplaceRow(cnf, p.id, static_cast<uint32_t>(n + 1), ids[n]);
        changed = true;
      }
      return changed;
    }
    case 4: {
      // Which base applies from which time is held only in the table, so a selector's rows can be
      // checked but not rebuilt. Sorting by DT puts equal switch points side by side for the test
      // below.
      cnf->Execute("SELECT DT FROM TB_Depend WHERE ObjId=%d ORDER BY DT", id);
      const std::vector<uint32_t> dts = Column(cnf);
      if (dts.empty()) FormatLog(0, "@1Отсутствует базовый параметр для [%d] %s", id, p.name.c_str());
      if (std::adjacent_find(dts.begin(), dts.end()) != dts.end())
        FormatLog(0, "@1Дубли точек переключения для [%d] %s", id, p.name.c_str());
      return false;
    }
    default:
      return false;
  }
}

// The children due when base values in the window changed: (child, child
// period) of the rows of `base` valid somewhere in [from, to].
std::vector<std::pair<uint32_t, uint32_t>> Due(uint32_t base, uint32_t from, uint32_t to) {
  // The binary search depends on the order by BaseId that FillDepend stores. The matches are
  // returned as a copy, so the pool lock is free again before jobs are queued. Both window ends
  // count as inside.
  std::vector<std::pair<uint32_t, uint32_t>> out;
  PoolLock lock;
  const DependRow* rows = Rows();
  const uint32_t n = Count();
  const DependRow* first =
      std::lower_bound(rows, rows + n, base, [](const DependRow& r, uint32_t b) { return r.BaseId < b; });
  for (const DependRow* r = first; r < rows + n && r->BaseId == base; ++r)
    if (r->from <= to && from <= r->to) out.emplace_back(r->ObjId, r->childPeriod);
  return out;
}

struct TimeList {
  std::vector<uint32_t> times;
};
int AddTime(void* ctx, uint32_t, uint32_t time, double*, uint32_t*) {
  static_cast<TimeList*>(ctx)->times.push_back(time);
  return 0;
}

// Adds the jobs of every due child for the window [from, to].
int AddJobs(cashcnf* e, uint32_t from, uint32_t to, quvdb* store) {
  // A child with a period gets a job for each of its periods touched by the window; a child
  // without one gets a job at each stored time of the base.
  const uint32_t base = e->oid & kIdMask;
  const auto due = Due(base, from, to);
  if (due.empty()) return 0;
  std::vector<uint32_t> stamps;  // the base's stored values in the window, read once
  bool stampsRead = false;
  // The jobs of each child, queued together under one hold of the cache lock.
  std::vector<std::pair<uint32_t, std::vector<uint32_t>>> jobs;
  jobs.reserve(due.size());
  for (const auto& [childId, period] : due) {
    if (period) {
      std::vector<uint32_t> starts;
      uint32_t last = 0;
      for (int k = 0;; ++k) {
        const uint32_t t = ReduceSecond(from, static_cast<int>(period), k);
        // For an hourly child and a window from 10:20 to 12:05 the jobs are 10:00, 11:00 and
        // 12:00. The loop also ends if a start comes out as 0 or does not advance, so it cannot
        // run on without end.
        if (t == 0 || t > to || (k > 0 && t <= last)) break;
        starts.push_back(t);
        last = t;
      }
      jobs.emplace_back(childId, std::move(starts));
      continue;
    }
    // Children that are not loaded are passed over before the store is read, as that read may not
    // be needed at all.
    if (!CashLive(kKindParam | childId)) continue;
    if (!stampsRead) {
      stampsRead = true;
      if (store) {
        TimeList list;
        try {
          // One second is added so that a value exactly at `to` is covered, except at the largest
          // time, where the sum would wrap to 0. If the read fails, the times gathered up to then
          // are still used.
          store->ProcTrend(base, from, to == kNoEnd ? to : to + 1, AddTime, &list);
        } catch (const std::exception& ex) {
          DebugMsg("CheckDepend(oid=%u): %s", base, ex.what());
        }
        stamps.swap(list.times);
      }
    }
    jobs.emplace_back(childId, stamps);
  }
  // CCAddJobsHeld is called with the lock already held. The entries are looked up again under it,
  // since a child may have left the cache in the meantime.
  CASH_LOCK(lock);
  for (auto& [childId, times] : jobs)
    if (cashcnf* child = CashLookup(kKindParam | childId)) CCAddJobsHeld(child, std::move(times));
  return 1;
}

cashcnf* DueBase(void* parOrId) {
  cashcnf* e = EntryOf(parOrId);
  // The flag is tested first, so a parameter that nothing depends on costs no access to the pool.
  if (!e || !(e->flags2 & kF2CalcBase) || !FillDepend(0)) return nullptr;
  return e;
}

}  // namespace

int FillDepend(int reload) {
  try {
    const int mapped = Map();
    if (mapped < 0) return 0;
    // A pool that was already there is used as it stands, including one loaded by another process.
    if (mapped == 0 && !reload) return 1;
    const uint32_t capacity = static_cast<uint32_t>(std::max(Header()->capacity, 0));
    std::vector<DependRow> rows;
    std::vector<uint32_t> stale;
    {
      tesmora cnf;
      cnf.Open("TesmoraCNF");
      ReadTable(cnf, &rows, &stale, capacity);
      // CutLoops, Due and the index by base need this order. A stable sort keeps the rows of one
      // base as they were read.
      std::stable_sort(rows.begin(), rows.end(),
                       [](const DependRow& a, const DependRow& b) { return a.BaseId < b.BaseId; });
      CutLoops(rows);
      // Runs after the loops are cut and before cut rows are removed; a cut row must not end the
      // validity of the others.
      SetEnds(rows);
      rows.erase(std::remove_if(rows.begin(), rows.end(), [](const DependRow& r) { return r.BaseId == 0; }),
                 rows.end());
      {
        PoolLock lock;
        // Rows and count change under one hold of the lock, so locked readers see the old table or
        // the new one. The copy fits because ReadTable stopped at the capacity.
        std::copy(rows.begin(), rows.end(), Rows());
        std::atomic_ref<int32_t>(Header()->count).store(static_cast<int32_t>(rows.size()));
      }
      for (uint32_t id : stale) cnf.Execute("DELETE FROM TB_Depend WHERE ObjId=%u", id);
      if (!stale.empty())
        FormatLog(0, "@1FillDepend(): Из TB_Depend удалено %d неактуальных позиций", static_cast<int>(stale.size()));
    }
    DebugMsg("FillDepend(): load %d items", static_cast<int>(rows.size()));
    return 1;
  } catch (const std::exception& ex) {
    // Lookups find nothing until a later load succeeds. The handle stays:
    // other threads of the process may be reading through it.
    if (gPool) {
      try {
        PoolLock lock;
        std::atomic_ref<int32_t>(Header()->count).store(0);
      } catch (const std::exception&) {
      }
    }
    FormatLog(0, "@2FillDepend(): %s", ex.what());
    return 0;
  }
}

int DependsLock() {
  // The pool lock is held only after a result of 1, and that call must be matched by
  // DependsUnlock; after 0 there is nothing to release.
  if (!FillDepend(0)) return 0;
  MMPoolEnter(gPool);
  return 1;
}

void DependsUnlock() {
  if (gPool) MMPoolLeave(gPool);
}

cashcnf* FindDepend(void* parOrId, uint32_t varNumb) {
  cashcnf* bases[8] = {};
  // The usual small numbers share the code of FindDepends; a larger one is searched on its own
  // below. Neither way looks at the validity times of the rows.
  if (varNumb >= 1 && varNumb <= 8) {
    FindDepends(parOrId, bases, varNumb);
    return bases[varNumb - 1];
  }
  try {
    const uintptr_t v = reinterpret_cast<uintptr_t>(parOrId);
    if (v == 0) return nullptr;
    const uint32_t child = v < 0x100000 ? static_cast<uint32_t>(v) : static_cast<cashcnf*>(parOrId)->oid & kIdMask;
    if (!FillDepend(0)) return nullptr;
    uint32_t base = 0;
    {
      PoolLock lock;
      const DependRow* rows = Rows();
      for (uint32_t i = 0, n = Count(); i < n; ++i)
        if (rows[i].BaseId && rows[i].ObjId == child && rows[i].VarNumb == varNumb) {
          base = rows[i].BaseId;
          break;
        }
    }
    return base ? CashLive(kKindParam | base) : nullptr;
  } catch (const std::exception& ex) {
    DebugMsg("FindDepend(): %s", ex.what());
    return nullptr;
  }
}

void FindDepends(void* parOrId, cashcnf** bases, uint32_t n) {
  // `bases` must have room for n pointers. They are cleared first, so each early return leaves
  // nulls, and no more than the first eight can be filled.
  for (uint32_t k = 0; k < n; ++k) bases[k] = nullptr;
  try {
    const uintptr_t v = reinterpret_cast<uintptr_t>(parOrId);
    if (v == 0 || n == 0) return;
    const uint32_t child = v < 0x100000 ? static_cast<uint32_t>(v) : static_cast<cashcnf*>(parOrId)->oid & kIdMask;
    if (!FillDepend(0)) return;
    uint32_t ids[8] = {};
    n = std::min<uint32_t>(n, 8);
    {
      // The first row of each variable, in table order.
      PoolLock lock;
      const DependRow* rows = Rows();
      uint32_t found = 0;
      // Several rows may exist for one variable; the first in table order wins, and the scan stops
      // as soon as each wanted variable has its row.
      for (uint32_t i = 0, count = Count(); i < count && found < n; ++i) {
        const DependRow& r = rows[i];
        if (r.BaseId && r.ObjId == child && r.VarNumb >= 1 && r.VarNumb <= n && ids[r.VarNumb - 1] == 0) {
          ids[r.VarNumb - 1] = r.BaseId;
          ++found;
        }
      }
    }
    bool any = false;
    for (uint32_t k = 0; k < n; ++k) any = any || ids[k] != 0;
    if (!any) return;
    // Taken after the pool lock has been released, so the two locks are not nested here.
    CASH_LOCK(lock);
    for (uint32_t k = 0; k < n; ++k)
      if (ids[k]) bases[k] = CashLookup(kKindParam | ids[k]);
  } catch (const std::exception& ex) {
    DebugMsg("FindDepend(): %s", ex.what());
    for (uint32_t k = 0; k < n; ++k) bases[k] = nullptr;
  }
}

// Respects the validity times: with base 5 from 0 to 100 and base 9 after it, t = 99 gives 5 and t
// = 100 gives 9. If no row fits, `koef` keeps its value, so the caller should preset it as
// Selector does.
uint32_t WhoIsBase(uint32_t childId, uint32_t t, double* koef) {
  try {
    if (!FillDepend(0)) return 0;
    childId &= kIdMask;
    PoolLock lock;
    const DependRow* rows = Rows();
    for (uint32_t i = 0, n = Count(); i < n; ++i) {
      const DependRow& r = rows[i];
      if (r.BaseId && r.ObjId == childId && r.from <= t && t < r.to) {
        if (koef) *koef = r.Koef;
        return r.BaseId;
      }
    }
  } catch (const std::exception& ex) {
    DebugMsg("WhoIsBase(): %s", ex.what());
  }
  return 0;
}

uint32_t IsBase(uint32_t base, uint32_t child) {
  if (base == 0 || !FillDepend(0)) return 0;
  const DependRow* rows = Rows();
  const uint32_t n = Count();
  // Child 0 asks whether anything at all is computed from `base`.
  if (child == 0) {
    for (uint32_t i = 0; i < n; ++i)
      if (rows[i].BaseId == base) return base;
    return 0;
  }
  // The parameters computed from `base`, level by level.
  std::unordered_set<uint32_t> seen{base};
  std::vector<uint32_t> next{base};
  while (!next.empty()) {
    const uint32_t b = next.back();
    next.pop_back();
    for (uint32_t i = 0; i < n; ++i) {
      if (rows[i].BaseId != b) continue;
      const uint32_t c = rows[i].ObjId;
      if (c == child) return child;
      if (seen.insert(c).second) next.push_back(c);
    }
  }
  return 0;
}

int RestoreDepends(tesmora* cnf) {
  if (!cnf) return 0;
  std::vector<CalcPar> pars;
  try {
    pars = CalcParams();
  } catch (const std::exception& ex) {
    FormatLog(0, "@2RestoreDepends(): %s", ex.what());
    return 0;
  }
  const int savedThrow = cnf->Throws();
  // With exceptions on, a failed statement ends the work on one parameter only: it is logged and
  // the next one follows. The caller's setting is put back afterwards.
  cnf->SetThrow(1);
  for (const CalcPar& p : pars) {
    try {
      if (Restore(cnf, p) && p.calc <= 3)
        FormatLog(0, "@1Обновление TB_Depend для [%d] %s", static_cast<int>(p.id), p.name.c_str());
    } catch (const std::exception& ex) {
      FormatLog(0, "@2RestoreDepends([%d] %s): %s", static_cast<int>(p.id), p.name.c_str(), ex.what());
    }
  }
  cnf->SetThrow(savedThrow);
  return 0;
}

// Widens the window to the stored neighbours, because results interpolated between two readings
// change when either does. With values at 100, 200 and 300, a change at 200 makes the jobs from
// 100 to 300 due.
int CheckDepend3(void* parOrId, uint32_t from, uint32_t to, quvdb* store) {
  try {
    cashcnf* e = DueBase(parOrId);
    if (!e) return 0;
    const uint32_t base = e->oid & kIdMask;
    uint32_t start = from, end = to;
    if (store) {
      try {
        uint32_t before = 0, after = 0;
        // One value (from = to): both neighbours in one search.
        if (from == to) {
          store->GetNearest2(base, from, &before, nullptr, &after, nullptr, nullptr, nullptr, kNearLimit);
        } else {
          store->GetNearest2(base, from, &before, nullptr, nullptr, nullptr, nullptr, nullptr, kNearLimit);
          store->GetNearest2(base, to, nullptr, nullptr, &after, nullptr, nullptr, nullptr, kNearLimit);
        }
        if (before) start = before;
        // An end of 0 stands for no later value within the limit, or for a failed search. The
        // window then runs on past the present moment, but not short of `to`.
        end = after ? after : 0;
      } catch (const std::exception& ex) {
        DebugMsg("CheckDepend3(oid=%u): %s", base, ex.what());
        end = 0;
      }
    }
    if (end == 0) {
      const uint32_t tomorrow = ReduceSecond(static_cast<uint32_t>(ts::Now()), 1, 1);
      end = std::max(tomorrow, to);
    }
    return AddJobs(e, start, end, store);
  } catch (const std::exception& ex) {
    DebugMsg("CheckDepend3(): %s", ex.what());
    return 0;
  }
}

int CheckDepend4(void* parOrId, uint32_t from, uint32_t to, quvdb* store) {
  try {
    cashcnf* e = DueBase(parOrId);
    if (!e) return 0;
    // Uses the window as given, without looking for neighbours; an end before the start shrinks it
    // to the single time `from`.
    return AddJobs(e, from, std::max(from, to), store);
  } catch (const std::exception& ex) {
    DebugMsg("CheckDepend4(): %s", ex.what());
    return 0;
  }
}

int CheckDepend2(void* parOrId, uint32_t t, quvdb* store) {
  try {
    cashcnf* e = DueBase(parOrId);
    if (!e) return 0;
    const uint32_t base = e->oid & kIdMask;
    uint32_t from = t, to = t;
    // The window is the whole period of the base, or the span between its stored neighbours if it
    // has none. A side without a neighbour within two days stays at t.
    if (e->Period) {
      from = ReduceSecond(t, e->Period, 0);
      to = ReduceSecond(t, e->Period, 1);
    } else if (store) {
      uint32_t before = 0, after = 0;
      store->GetNearest2(base, t, &before, nullptr, &after, nullptr, nullptr, nullptr, kNearLimit2);
      if (before) from = before;
      if (after) to = after;
    }
    for (const auto& [child, period] : Due(base, from, to)) {
      if (period) {
        for (int k = 0;; ++k) {
          // The end of the window is included: a base and child that are both hourly, with t =
          // 10:20, get posts for 10:00 and 11:00.
          const uint32_t s = ReduceSecond(from, static_cast<int>(period), k);
          if (s == 0 || s > to) break;
          // The post is a request to calculate, so its value and attribute are 0.
          CurCashPost(kPostCalc | child, s, 0.0, 0);
        }
      } else {
        CurCashPost(kPostCalc | child, t, 0.0, 0);
      }
    }
    return 1;
  } catch (const std::exception& ex) {
    DebugMsg("CheckDepend2(): %s", ex.what());
    return 0;
  }
}

void DependBases(uint32_t child, std::vector<uint32_t>* out) {
  out->clear();
  std::vector<DependRow> rows;
  try {
    if (!Snapshot(&rows)) return;
  } catch (const std::exception& ex) {
    DebugMsg("DependBases(): %s", ex.what());
    return;
  }
  child &= kIdMask;
  // Lists each base once, whatever its variable or time range, so a selector yields the bases of
  // all its switch points.
  for (const DependRow& r : rows)
    if (r.BaseId && r.ObjId == child && std::find(out->begin(), out->end(), r.BaseId) == out->end())
      out->push_back(r.BaseId);
}

bool DependRows(std::vector<DependRow>* rows) {
  try {
    return Snapshot(rows);
  } catch (const std::exception& ex) {
    DebugMsg("DependRows(): %s", ex.what());
    return false;
  }
}

void FreeDepends() {
  // The mutex guards only the handle. Lookups read it without this lock, so they must have ended
  // before the pool is released; a later one maps it anew.
  std::lock_guard<std::mutex> guard(gMapLock);
  if (!gPool) return;
  MMPoolDelete(gPool);
  gPool = nullptr;
}

// Needs rows sorted by BaseId. For each row it searches a way from the child back to the base. Cut
// rows stay in the vector with BaseId 0 until the caller removes them, and their number is
// returned.
int CutLoops(std::vector<DependRow>& rows) {
  LoopCutter cutter(rows);
  for (DependRow& r : rows)
    if (r.BaseId) cutter.Find(r.BaseId, r.ObjId);
  return cutter.cut();
}
