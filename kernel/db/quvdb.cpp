// The stored-value block store over Trend2 (quvdb) and Trend4 (quvdb4).
#include "db/quvdb.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "cache/CashQue.h"
#include "Clock.h"
#include "db/ODBC.h"
#include "base/Log.h"
#include "base/Portable.h"
#include "SysMemory.h"
#include "base/TIMES.h"
#include "db/TsEngine.h"
#include "TsError.h"
#include "base/mem.h"
#include "db/vsel.h"
#include "drivers/PendingValues.h"

namespace {

QuvParamSource gParamSource = QuvCacheParam;

// Smallest reading limit, whatever the machine reports.
constexpr int64_t kMinReadLimit = 100000;
// Mirrors of mirrors are followed this deep.
constexpr int kMirrorDepth = 16;

[[noreturn]] void ThrowDb(const _qodbc* q) { throw TsError(q->error); }

// Counter roll-over of a value against the modulus M.
double ReduceMod(double v, uint32_t m) { return v >= m ? std::fmod(v, m) : v; }

// One parameter's read: turns the stored points into records with its
// settings applied.
class TrendRun {
 public:
  TrendRun(const QuvParam& p, uint32_t oid, double koeff, bool mirror, uint32_t from, uint32_t to,
           uint32_t dt2min, uint32_t dt2max, std::vector<QuvRec>* out, int64_t limit)
      : p_(p), oid_(oid), koeff_(koeff), mirror_(mirror), from_(from), to_(to), dt2min_(dt2min),
        dt2max_(dt2max), out_(out), limit_(limit) {
    carry_ = p.DcPoint && (p.EnCarry & 1);
    carryPeriod_ = (p.EnCarry >> 2) & 0xF;
    if (!carryPeriod_) carryPeriod_ = PERIOD_CALCMONTH;
    lower_ = carry_ ? ReduceSecond(from, carryPeriod_, 0) : from;
    fill_ = (p.flags2 & kQuvFill) && p.Period;
    // Without a lower bound filling starts at the first value.
    if (fill_ && lower_) {
      expected_ = ReduceSecond(lower_, p.Period, 0);
      expectedSet_ = true;
    }
    offset_ = p.CountHi;
    if (p.DcPoint) {
      places_ = static_cast<int>(p.DcPoint) - 10;
      lim_ = RoundLim(places_);
      mode_ = (p.EnCarry >> 1) & 1;
    }
  }

  uint32_t Lower() const { return lower_; }
  // More filling is due before `to`: the next block's values would close the gap.
  bool WantsMore() const { return fill_ && to_ && expectedSet_ && expected_ < to_; }

  void Point(uint32_t time, uint32_t writeTime, uint16_t flags, double value) {
    if (mirror_) value *= koeff_;
    if (time < lower_) {
      // Earlier wraps of a counter still count.
      if (p_.CountMod) RollOver(value);
      return;
    }
    if (fill_) Fill(time);
    if (p_.CountMod) value = RollOver(value);
    if (p_.DcPoint) value = Rounding(time, value);
    Emit(time, writeTime, flags, value);
  }

  void End() {
    if (carry_) CheckRemainder();
  }

 private:
  void Fill(uint32_t time) {
    const uint32_t at = ReduceSecond(time, p_.Period, 0);
    if (!expectedSet_) {
      expected_ = at;
      expectedSet_ = true;
    }
    while (at > expected_ && (!to_ || expected_ < to_)) {
      Emit(expected_, 0, kQuvFilled, p_.FillVal);
      if (!Advance(expected_)) return;
    }
    uint32_t next = at;
    if (Advance(next) && next > expected_) expected_ = next;
  }

  // Moves t to the next period; false (and no more filling) when there is none.
  bool Advance(uint32_t& t) {
    const uint32_t next = ReduceSecond(t, p_.Period, 1);
    if (next <= t) {
      fill_ = false;
      return false;
    }
    t = next;
    return true;
  }

  double RollOver(double v) {
    const double m = p_.CountMod;
    v = ReduceMod(v, p_.CountMod);
    if (havePrev_ && v + m / 2 < prev_) offset_ += m;
    prev_ = v;
    havePrev_ = true;
    return v + offset_;
  }

  double Rounding(uint32_t time, double v) {
    if (carry_) {
      const uint32_t period = ReduceSecond(time, carryPeriod_, 0);
      if (!periodSet_ || period != period_) {
        CheckRemainder();
        remainder_ = 0;
        period_ = period;
        periodSet_ = true;
      }
      v += remainder_;
    }
    double r = Round(v, places_, mode_);
    if (r > v + lim_) r -= lim_;
    else if (r < v - lim_) r += lim_;
    if ((v > 0 && r < 0) || (v < 0 && r > 0)) r = 0;
    if (carry_) remainder_ = Round(v - r, 9, 0);
    return r;
  }

  void CheckRemainder() {
    if (std::fabs(remainder_) > lim_)
      DebugMsg("Остаток нак.округления (oid=%d): %f>%f", static_cast<int>(oid_), remainder_, lim_);
  }

  void Emit(uint32_t time, uint32_t writeTime, uint16_t flags, double value) {
    if (time < from_ || (to_ && time >= to_) || writeTime < dt2min_ || (dt2max_ && writeTime >= dt2max_)) return;
    if (static_cast<int64_t>(out_->size()) >= limit_) {
      std::vector<QuvRec>().swap(*out_);
      TsThrow("Размер выборки превысил %d элементов. Измените запрос!", static_cast<int>(limit_));
    }
    out_->push_back(QuvRec{oid_, flags, time, writeTime, value});
  }

  const QuvParam& p_;
  uint32_t oid_;
  double koeff_;
  bool mirror_;
  uint32_t from_, to_, dt2min_, dt2max_;
  std::vector<QuvRec>* out_;
  int64_t limit_;
  uint32_t lower_ = 0;
  bool fill_ = false;
  bool expectedSet_ = false;
  uint32_t expected_ = 0;
  bool havePrev_ = false;
  double prev_ = 0;
  double offset_ = 0;
  int places_ = 0;
  double lim_ = 0;
  int mode_ = 0;
  bool carry_ = false;
  int carryPeriod_ = 0;
  bool periodSet_ = false;
  uint32_t period_ = 0;
  double remainder_ = 0;
};

}  // namespace

bool QuvCacheParam(uint32_t oid, QuvParam* out) {
  CASH_LOCK(lock);
  const cashcnf* e = CurCashGet(kKindParam, oid, 0);
  if (!e) return false;
  *out = QuvParam{e->flags2, e->Period,   e->Calc,    e->CalcId,  e->Koeff,
                  e->CountMod, e->CountHi, e->DcPoint, e->EnCarry, e->FillVal};
  return true;
}

void SetQuvParamSource(QuvParamSource source) { gParamSource = source ? source : QuvCacheParam; }
QuvParamSource GetQuvParamSource() { return gParamSource; }

int sortDT(const void* a, const void* b) {
  const uint32_t x = static_cast<const QuvRec*>(a)->time, y = static_cast<const QuvRec*>(b)->time;
  return x < y ? -1 : x > y;
}
int sortDT2(const void* a, const void* b) {
  const uint32_t x = static_cast<const QuvRec*>(a)->writeTime, y = static_cast<const QuvRec*>(b)->writeTime;
  return x < y ? -1 : x > y;
}
int CmpFuncQuvDB(const void* a, const void* b) {
  const uint32_t x = static_cast<const QuvPoint*>(a)->off, y = static_cast<const QuvPoint*>(b)->off;
  return x < y ? -1 : x > y;
}

// ---- QuvStore ----

QuvStore::QuvStore(const QuvFormat& f, const char* table, bool hasPar)
    : fmt_(f), table_(table), hasPar_(hasPar), rows_(table, hasPar) {}

QuvStore::~QuvStore() {
  try {
    Save();
  } catch (const std::exception& e) {
    DebugMsg("quvdb: %s", e.what());
  }
  if (ownDb_ && q_) ODBC_Close(q_);
}

void QuvStore::LetGo() {
  if (!q_) return;
  const size_t limit = openLimit_;
  openLimit_ = std::max<size_t>(limit, 1);  // parked without a write
  noSave_ = true;
  SetDB(nullptr);
  noSave_ = false;
  openLimit_ = limit;
}

void QuvStore::SetDB(_qodbc* q) {
  binder_ = std::this_thread::get_id();
  if (q == q_) return;
  try {
    if (!noSave_) Save();
  } catch (const std::exception& e) {
    // The old block lets go all the same: it may be closed next.
    DebugMsg("quvdb.SetDB(): %s", e.what());
  }
  Park();
  // The main store is the only writer of its blocks: the written ones stay
  // right while the database is closed, and are dropped only when another
  // database is bound (Db), or at a close when nothing used them since the
  // close before. Other stores let go of them; what could not be written
  // stays for the next database.
  if (!soleWriter_) {
    Drop(kNone);
  } else if (!q) {
    for (auto it = open_.begin(); it != open_.end();) {
      if (!it->second.dirty && it->second.used <= idleMark_) {
        openPoints_ -= it->second.points.capacity();
        it = open_.erase(it);
      } else {
        ++it;
      }
    }
    idleMark_ = uses_;
  }
  rows_.Reset(q_);
  if (ownDb_ && q_) ODBC_Close(q_);
  ownDb_ = false;
  q_ = q;
}

_qodbc* QuvStore::Db() {
  if (!q_) {
    if (!openOwn_) throw QuvUnreachable("quvdb: no database");
    int err = 0;
    q_ = ODBC_Open("Tesmora", &err);
    if (!q_) {
      char text[64];
      ODBC_GetError(static_cast<uintptr_t>(err), sizeof text, text);
      TsThrow("quvdb4: Tesmora: %s", text);
    }
    ownDb_ = true;
  }
  if (!QValid(q_)) throw TsError("quvdb: invalid query block");
  if (q_->link) throw TsError("quvdb: the block store reads local databases only");
  if (!Engine.ConnectDatabase(q_, q_->dsn)) throw QuvUnreachable(q_->error);
  // Written blocks read through another connection may be out of date,
  // unless this store is the only writer and the connection reaches the
  // same database as before.
  if (q_->hdb != conn_ || q_->connSerial != connSerial_) {
    conn_ = q_->hdb;
    connSerial_ = q_->connSerial;
    std::string id = QuvDatabaseId(q_);
    if (!soleWriter_ || id.empty() || id != dbId_) {
      Drop(kNone);
    } else {
      // Rows found absent may have been written by others meanwhile.
      absent_.clear();
      absentRanges_ = 0;
    }
    dbId_ = std::move(id);
  }
  // A reader sees what the main thread took before it reads, written first,
  // unless its connection holds a read the main thread's write would wait for.
  if (!soleWriter_) QuvSeeStored(q_);
  return q_;
}

void QuvStore::Forget() {
  curOid_ = curStart_ = kNone;
  curPar_ = 0;
  dirty_ = exists_ = loaded_ = curRead_ = false;
  curAdds_ = 0;
  points_.clear();
}

void QuvStore::Changed() {
  if (!dirty_) {
    dirty_ = true;
    curSince_ = ts::TickCount();
    curTurn_ = turn_;
    oldest_ = std::min(oldest_, turn_);
  }
  ++curAdds_;
  changed_ = true;
}

void QuvStore::Touch(Open& o) {
  if (!o.dirty) {
    o.dirty = true;
    o.since = ts::TickCount();
    o.turn = turn_;
    oldest_ = std::min(oldest_, turn_);
    if (!openDirty_++) dirtySince_ = o.since;
  }
  ++o.adds;
  changed_ = true;
}

uint64_t QuvStore::OldestTurn() {
  if (!dirty_ && !openDirty_) return kNoTurn;
  if (oldestStale_) {
    oldestStale_ = false;
    oldest_ = dirty_ && HasCurrent() ? curTurn_ : kNoTurn;
    if (openDirty_)
      for (const auto& [key, o] : open_)
        if (o.dirty) oldest_ = std::min(oldest_, o.turn);
  }
  return oldest_;
}

void QuvStore::Drop(uint32_t oid) {
  if (oid == kNone) {
    absent_.clear();
    absentRanges_ = 0;
  }
  if (oid == kNone || curOid_ == oid) {
    if (!dirty_) Forget();
  }
  for (auto it = open_.begin(); it != open_.end();) {
    if (!it->second.dirty && (oid == kNone || it->first >> 32 == oid)) {
      openPoints_ -= it->second.points.capacity();
      it = open_.erase(it);
    } else {
      ++it;
    }
  }
}

// Ranges beyond this many are forgotten all at once.
constexpr size_t kAbsentRanges = 4 * kQuvOpenBlocks;

void QuvStore::MarkAbsent(uint32_t oid, uint32_t from, uint64_t to) {
  if (!soleWriter_ || from >= to) return;
  if (absentRanges_ >= kAbsentRanges) {
    absent_.clear();
    absentRanges_ = 0;
  }
  std::map<uint32_t, uint64_t>& ranges = absent_[oid];
  uint64_t lo = from, hi = to;
  // Ranges that meet or touch [from, to) join it.
  auto it = ranges.upper_bound(from);
  if (it != ranges.begin() && std::prev(it)->second >= lo) --it;
  while (it != ranges.end() && it->first <= hi) {
    lo = std::min<uint64_t>(lo, it->first);
    hi = std::max(hi, it->second);
    it = ranges.erase(it);
    --absentRanges_;
  }
  ranges.emplace(static_cast<uint32_t>(lo), hi);
  ++absentRanges_;
}

bool QuvStore::KnownAbsent(uint32_t oid, uint32_t from, uint64_t to) const {
  if (!soleWriter_ || from >= to) return false;
  auto r = absent_.find(oid);
  if (r == absent_.end()) return false;
  auto it = r->second.upper_bound(from);
  if (it == r->second.begin()) return false;
  --it;
  return it->second >= to;
}

void QuvStore::Present(uint32_t oid, uint32_t start) {
  auto r = absent_.find(oid);
  if (r == absent_.end()) return;
  std::map<uint32_t, uint64_t>& ranges = r->second;
  auto it = ranges.upper_bound(start);
  if (it == ranges.begin()) return;
  --it;
  if (it->second <= start) return;
  const uint32_t lo = it->first;
  const uint64_t hi = it->second;
  ranges.erase(it);
  --absentRanges_;
  if (lo < start) {
    ranges.emplace(lo, start);
    ++absentRanges_;
  }
  if (uint64_t{start} + 1 < hi) {
    ranges.emplace(start + 1, hi);
    ++absentRanges_;
  }
  if (ranges.empty()) absent_.erase(r);
}

void QuvStore::Adopt(uint32_t oid, uint32_t start, double par, std::vector<QuvPoint>&& points) {
  if (auto it = open_.find(Key(oid, start)); it != open_.end() && !it->second.dirty) {
    openPoints_ -= it->second.points.capacity();
    open_.erase(it);
  }
  curOid_ = oid;
  curStart_ = start;
  curPar_ = par;
  exists_ = loaded_ = true;
  dirty_ = false;
  points_ = std::move(points);
}

bool QuvStore::TakeHeld(uint32_t oid, uint32_t start) {
  if (HasCurrent() && curOid_ == oid && curStart_ == start) {
    curRead_ = true;
    return !points_.empty();
  }
  Open* o = Whole(oid, start);
  if (!o || o->points.empty()) return false;
  Park();
  Unpark(oid, start);
  curRead_ = true;
  return true;
}

const std::vector<QuvPoint>* QuvStore::Held(uint32_t oid, uint32_t start) {
  if (HasCurrent() && curOid_ == oid && curStart_ == start) {
    if (readError_ && !dirty_) return nullptr;
    curRead_ = true;
    return &points_;
  }
  Open* o = Whole(oid, start);
  if (!o) return nullptr;
  o->read = true;
  return &o->points;
}

QuvStore::Open* QuvStore::Whole(uint32_t oid, uint32_t start) {
  auto it = open_.find(Key(oid, start));
  if (it == open_.end()) return nullptr;
  if (!it->second.added) return &it->second;
  _qodbc* q = Db();
  it = open_.find(Key(oid, start));  // another connection lets go of written blocks
  if (it == open_.end()) return nullptr;
  if (it->second.added) ReadIn(q, oid, start, it->second);
  return &it->second;
}

namespace {

// Index of the point at `off` in sorted `v`, or where it belongs.
size_t At(const std::vector<QuvPoint>& v, uint32_t off, bool* found) {
  auto it = std::lower_bound(v.begin(), v.end(), off, [](const QuvPoint& p, uint32_t o) { return p.off < o; });
  *found = it != v.end() && it->off == off;
  return static_cast<size_t>(it - v.begin());
}

bool SamePoint(const QuvPoint& a, const QuvPoint& b) {
  return (a.tmfl & 0xFF) == (b.tmfl & 0xFF) && std::memcmp(&a.value, &b.value, sizeof a.value) == 0;
}

}  // namespace

bool QuvStore::AddHeld(uint32_t oid, uint32_t start, const QuvPoint& p, bool keep) {
  if (!addOnly_ || (HasCurrent() && curOid_ == oid && curStart_ == start)) return false;
  // A database out of reach takes nothing, as a read of the block would.
  Db();
  auto it = open_.find(Key(oid, start));
  if (it != open_.end() && !it->second.added) return false;  // held whole: added as usual
  if (it == open_.end()) {
    Present(oid, start);  // it is made here
    Open o;
    o.added = true;
    it = open_.emplace(Key(oid, start), std::move(o)).first;
  }
  Open& o = it->second;
  bool found, inKept;
  const size_t i = At(o.points, p.off, &found);
  const size_t k = At(o.kept, p.off, &inKept);
  // A block that may be full takes a new time only once read: the adder is
  // told then whether it has room.
  if (!found && !inKept && size_t{o.count} + o.points.size() + o.kept.size() >= kMaxPoints) return false;
  o.used = ++uses_;
  const size_t room = o.points.capacity() + o.kept.capacity();
  if (keep) {
    // What was added before at that time stays.
    if (found || inKept) return true;
    o.kept.insert(o.kept.begin() + static_cast<std::ptrdiff_t>(k), p);
  } else {
    if (inKept) o.kept.erase(o.kept.begin() + static_cast<std::ptrdiff_t>(k));
    if (found) o.points[i] = p;
    else o.points.insert(o.points.begin() + static_cast<std::ptrdiff_t>(i), p);
  }
  openPoints_ = openPoints_ - room + o.points.capacity() + o.kept.capacity();
  Touch(o);
  Trim();
  return true;
}

void QuvStore::ReadIn(_qodbc* q, uint32_t oid, uint32_t start, Open& o) {
  std::vector<QuvPoint> merged;
  double par = 0;
  bool found = false;
  const bool changed = Merge(q, oid, start, o, &merged, &found, &par);
  openPoints_ -= o.points.capacity() + o.kept.capacity();
  o.points = std::move(merged);
  std::vector<QuvPoint>().swap(o.kept);
  openPoints_ += o.points.capacity();
  o.added = false;
  o.exists = found;
  o.par = par;
  if (!changed && o.dirty) {
    o.dirty = false;
    o.adds = 0;
    --openDirty_;
    oldestStale_ = true;
  }
}

bool QuvStore::Merge(_qodbc* q, uint32_t oid, uint32_t start, const Open& o, std::vector<QuvPoint>* out,
                     bool* found, double* par) {
  std::vector<QuvPoint> row;
  *found = false;
  *par = 0;
  if (!KnownAbsent(oid, start, uint64_t{start} + 1)) {
    std::vector<uint8_t> block;
    try {
      *found = rows_.Read(q, oid, start, &block, par) != 0;
    } catch (const TsError&) {
      if (q->lost) throw QuvUnreachable(q->error);
      // Taken as absent, as LoadBlock does: a write inserts, and joins a
      // row that is there after all.
    }
    QuvHeader h;
    if (*found) {
      const QuvRead r = QuvDecode(fmt_, block.data(), block.size(), &h, &row);
      if (r != QuvRead::Ok) {
        // Written afresh, as a writer of such a block does.
        Report(r, "LoadBlock", oid, start);
        row.clear();
      }
    }
  }
  Present(oid, start);
  // The row's points with the added ones: an added value replaces a stored
  // one that differs; a kept one goes only where there is none.
  bool changed = false;
  std::vector<QuvPoint>& merged = *out;
  merged.clear();
  merged.reserve(row.size() + o.points.size() + o.kept.size());
  size_t i = 0, j = 0;
  while (i < row.size() || j < o.points.size()) {
    if (j == o.points.size() || (i < row.size() && row[i].off < o.points[j].off)) {
      merged.push_back(row[i++]);
    } else if (i < row.size() && row[i].off == o.points[j].off) {
      const bool same = SamePoint(row[i], o.points[j]);
      changed |= !same;
      merged.push_back(same ? row[i] : o.points[j]);
      ++i, ++j;
    } else {
      merged.push_back(o.points[j++]);
      changed = true;
    }
  }
  for (const QuvPoint& p : o.kept) {
    bool there;
    const size_t at = At(merged, p.off, &there);
    if (there) continue;
    merged.insert(merged.begin() + static_cast<std::ptrdiff_t>(at), p);
    changed = true;
  }
  Fit(oid, start, row, &merged);
  return changed;
}

bool QuvStore::DirtyIn(uint32_t oid, uint32_t from, uint32_t to) const {
  if (from >= to) return false;
  if (dirty_ && curOid_ == oid && curStart_ >= from && curStart_ < to) return true;
  if (!openDirty_) return false;
  const uint64_t blocks = (uint64_t{to} - Start(from)) / fmt_.period + 1;
  if (blocks <= open_.size()) {
    for (uint64_t b = Start(from); b < to; b += fmt_.period) {
      if (b < from) continue;
      auto it = open_.find(Key(oid, static_cast<uint32_t>(b)));
      if (it != open_.end() && it->second.dirty) return true;
    }
    return false;
  }
  for (const auto& [key, o] : open_) {
    const uint32_t start = static_cast<uint32_t>(key);
    if (o.dirty && key >> 32 == oid && start >= from && start < to) return true;
  }
  return false;
}

void QuvStore::Park() {
  if (!HasCurrent()) return;
  if (!openLimit_) Save();  // a block that could not be written stays open
  if (loaded_ || dirty_) {
    if (dirty_ && !openDirty_) dirtySince_ = ts::TickCount();
    openDirty_ += dirty_;
    openPoints_ += points_.capacity();
    Open o;
    o.points = std::move(points_);
    o.par = curPar_;
    o.dirty = dirty_;
    o.exists = exists_;
    o.used = ++uses_;
    o.adds = curAdds_;
    o.since = curSince_;
    o.turn = curTurn_;
    o.read = curRead_;
    open_[Key(curOid_, curStart_)] = std::move(o);
  }
  Forget();
}

bool QuvStore::Unpark(uint32_t oid, uint32_t start) {
  if (!Whole(oid, start)) return false;
  auto it = open_.find(Key(oid, start));
  Open& o = it->second;
  curOid_ = oid;
  curStart_ = start;
  curPar_ = o.par;
  dirty_ = o.dirty;
  exists_ = o.exists;
  loaded_ = true;
  curAdds_ = o.adds;
  curSince_ = o.since;
  curTurn_ = o.turn;
  curRead_ = o.read;
  points_ = std::move(o.points);
  openDirty_ -= o.dirty;
  openPoints_ -= points_.capacity();
  open_.erase(it);
  return true;
}

void QuvStore::Trim() {
  const bool full = open_.size() > openLimit_ || openPoints_ > kQuvOpenPoints;
  // The main store's writes are spaced by SaveDue.
  const bool due = !addOnly_ && openDirty_ && ts::TicksSince(dirtySince_) >= kQuvDirtyMs;
  if (!full && !due) return;
  if (!Save()) dirtySince_ = ts::TickCount();  // tried again later
  if (!full) return;
  // The least used written blocks go, down to three quarters of the bounds.
  std::vector<std::pair<uint64_t, uint64_t>> clean;  // use, key
  for (const auto& [key, o] : open_)
    if (!o.dirty) clean.emplace_back(o.used, key);
  std::sort(clean.begin(), clean.end());
  for (const auto& [used, key] : clean) {
    if (open_.size() <= openLimit_ * 3 / 4 && openPoints_ <= kQuvOpenPoints * 3 / 4) break;
    auto it = open_.find(key);
    openPoints_ -= it->second.points.capacity();
    open_.erase(it);
  }
}

void QuvStore::Insert(size_t i, const QuvPoint& p) {
  // Room grows by an eighth: a block holds its points with little to spare.
  if (points_.size() == points_.capacity()) points_.reserve(points_.size() + points_.size() / 8 + 16);
  points_.insert(points_.begin() + static_cast<std::ptrdiff_t>(i), p);
}

size_t QuvStore::Find(uint32_t off, bool* found) const {
  auto it = std::lower_bound(points_.begin(), points_.end(), off,
                             [](const QuvPoint& p, uint32_t o) { return p.off < o; });
  *found = it != points_.end() && it->off == off;
  return static_cast<size_t>(it - points_.begin());
}

void QuvStore::Report(QuvRead r, const char* who, uint32_t oid, uint32_t start) const {
  const char* why = r == QuvRead::BadLen ? "bad len" : r == QuvRead::Decompress ? "Decompress() failed" : "vers. failed";
  if (r == QuvRead::Ok) return;
  DebugMsg("quvdb.%s() %s", who, why);
  // Damaged values are never taken for no values in silence.
  FormatLog(2, "@2Повреждённые данные: блок %s параметра %u (DT=%u) не читается (%s)", table_, oid, start, why);
}

int QuvStore::LoadBlock(uint32_t oid, uint32_t t, int create) { return LoadAt(oid, Start(t), create, "LoadBlock"); }

int QuvStore::LoadAt(uint32_t oid, uint32_t start, int create, const char* who) {
  readError_ = false;
  if (HasCurrent() && curOid_ == oid && curStart_ == start) return 1;
  Park();
  _qodbc* q = Db();
  if (Unpark(oid, start)) return 1;
  Trim();
  std::vector<uint8_t> block;
  double par = 0;
  int found = 0;
  if (!KnownAbsent(oid, start, uint64_t{start} + 1)) {
    try {
      found = rows_.Read(q, oid, start, &block, &par);
      if (!found && !create) MarkAbsent(oid, start, uint64_t{start} + 1);
    } catch (const TsError&) {
      // A broken connection leaves the block unknown: nothing is made of it.
      if (q->lost) throw QuvUnreachable(q->error);
      // The engine traced it; the block is taken as absent, so a write inserts
      // and never overwrites a row that could not be read.
      readError_ = true;
    }
  }
  // A block made here is no longer absent.
  if (!found && create) Present(oid, start);
  bool readable = false;
  if (found) {
    QuvHeader h;
    const QuvRead r = QuvDecode(fmt_, block.data(), block.size(), &h, &points_);
    readable = r == QuvRead::Ok;
    if (!readable) {
      Report(r, who, oid, start);
      points_.clear();
      readError_ = true;
    }
  }
  if (readable || create) {
    curOid_ = oid;
    curStart_ = start;
    curPar_ = readable ? par : 0;
    exists_ = found;
    loaded_ = readable;
  }
  return readable ? 1 : 0;
}

uint32_t QuvStore::ReadOne(uint32_t oid, uint32_t from, uint32_t to, int ascending, std::vector<QuvPoint>* points,
                           double* par, bool* readable, const char* who) {
  _qodbc* q = Db();
  *readable = false;
  points->clear();
  if (par) *par = 0;
  if (KnownAbsent(oid, from, to)) return kNone;
  std::vector<uint8_t> block;
  double p = 0;
  uint32_t dt = 0;
  if (!rows_.ReadEdge(q, oid, from, to, ascending != 0, &block, &p, &dt)) {
    MarkAbsent(oid, from, to);
    return kNone;
  }
  if (ascending) MarkAbsent(oid, from, dt);
  else MarkAbsent(oid, dt + 1, to);
  QuvHeader h;
  const QuvRead r = QuvDecode(fmt_, block.data(), block.size(), &h, points);
  *readable = r == QuvRead::Ok;
  if (!*readable) {
    Report(r, who, oid, dt);
    points->clear();
  }
  if (par) *par = p;
  return dt;
}

int QuvStore::Write(_qodbc* q, uint32_t oid, uint32_t start, std::vector<QuvPoint>& points, bool& exists) {
  if (WriteRow(q, oid, start, points, exists)) return 1;
  if (exists || points.empty() || rows_.Locked(q)) return 0;
  // The insert was refused: a row the store could not read before may be there.
  const std::string refused = q->error;
  std::vector<uint8_t> block;
  double par = 0;
  std::vector<QuvPoint> own;
  try {
    if (!rows_.Read(q, oid, start, &block, &par)) {
      std::snprintf(q->error, sizeof q->error, "%s", refused.c_str());
      return 0;
    }
  } catch (const TsError&) {
    return 0;
  }
  QuvHeader h;
  // A row that cannot be read is written afresh, as a writer of such a block does.
  if (QuvDecode(fmt_, block.data(), block.size(), &h, &own) != QuvRead::Ok) own.clear();
  std::vector<QuvPoint> merged;
  merged.reserve(own.size() + points.size());
  size_t i = 0, j = 0;
  while (i < own.size() || j < points.size()) {
    if (j == points.size() || (i < own.size() && own[i].off < points[j].off)) {
      merged.push_back(own[i++]);
    } else {
      if (i < own.size() && own[i].off == points[j].off) ++i;
      merged.push_back(points[j++]);
    }
  }
  Fit(oid, start, own, &merged);
  if (!WriteRow(q, oid, start, merged, true)) return 0;
  DebugMsg("quvdb.Save() oid=%u dt=%u: the row was there, %zu points joined it", oid, start, points.size());
  points = std::move(merged);
  exists = true;
  return 1;
}

void QuvStore::Fit(uint32_t oid, uint32_t start, const std::vector<QuvPoint>& row, std::vector<QuvPoint>* merged) {
  if (merged->size() <= kMaxPoints) return;
  // The block has no room for the latest added times: they are refused, the
  // stored points stay.
  size_t excess = merged->size() - kMaxPoints;
  Refuse(oid, start, excess);
  for (size_t k = merged->size(); k-- > 0 && excess > 0;) {
    bool stored;
    At(row, (*merged)[k].off, &stored);
    if (stored) continue;
    merged->erase(merged->begin() + static_cast<std::ptrdiff_t>(k));
    --excess;
  }
}

void QuvStore::Refuse(uint32_t oid, uint32_t start, size_t n) {
  refused_ += n;
  // Counted for the installation too: a poll tells the values its sessions
  // read that a full block refused.
  CurCashRefuse(&cashrefused::block, static_cast<uint32_t>(std::min<size_t>(n, UINT32_MAX)));
  DebugMsg("%s: block oid=%u dt=%u is full: %zu values not taken", table_, oid, start, n);
  // Once a minute per parameter, with the count of the others.
  FormatLogRepeats((std::string(table_) + " block full").c_str(), oid, 7,
                   "@2%s: блок oid=%u dt=%u заполнен (%zu значений), %zu значений не сохранено", table_, oid, start,
                   kMaxPoints, n);
}

int QuvStore::WriteRow(_qodbc* q, uint32_t oid, uint32_t start, const std::vector<QuvPoint>& points, bool exists) {
  if (points.empty()) return rows_.Delete(q, oid, start);
  uint32_t lo = 0xFFFFFFFF, hi = 0;
  for (const QuvPoint& p : points) {
    const uint32_t wt = ExpandTM2(start, p.tmfl, fmt_.tickBase);
    lo = std::min(lo, wt);
    hi = std::max(hi, wt);
  }
  const uint32_t n = static_cast<uint32_t>(points.size());
  const QuvHeader h{static_cast<uint16_t>(fmt_.version), static_cast<uint16_t>(n), start, oid};
  std::vector<uint8_t> bytes;
  QuvEncode(fmt_, h, points, &bytes, &work_);
  return rows_.Write(q, oid, start, n, lo, hi, exists, bytes);
}

int QuvStore::Save() {
  return SaveWhere([](uint32_t, uint32_t, uint32_t, size_t, uint32_t) { return true; });
}

int QuvStore::SaveDue() {
  const uint32_t now = ts::TickCount();
  // Nothing changed since the last pass, and nothing waited long enough.
  if (!changed_ && ts::TickDelta(nextDue_, now) < 0) return 1;
  changed_ = false;
  nextDue_ = now + kQuvWriteWaitMs;
  int r = 0;
  try {
    r = SaveWhere([this, now](uint32_t, uint32_t, uint32_t adds, size_t points, uint32_t since) {
      if (uint64_t{adds} * kQuvWriteShare >= points || ts::TicksSince(since, now) >= kQuvWriteWaitMs) return true;
      if (ts::TickDelta(nextDue_, since + kQuvWriteWaitMs) < 0) nextDue_ = since + kQuvWriteWaitMs;
      return false;
    });
  } catch (...) {
    changed_ = true;  // tried again at the next pass
    throw;
  }
  if (!r) changed_ = true;
  return r;
}

int QuvStore::SaveIn(uint32_t oid, uint32_t from, uint64_t to) {
  return SaveWhere([oid, from, to](uint32_t o, uint32_t start, uint32_t, size_t, uint32_t) {
    return o == oid && start >= from && start < to;
  });
}

template <typename Which>
int QuvStore::SaveWhere(Which which) {
  const bool cur = dirty_ && HasCurrent();
  if (!cur && !openDirty_) return 1;
  _qodbc* q = Db();
  // One block as it stands: its key, points and flags.
  struct Due {
    uint32_t oid, start;
    std::vector<QuvPoint>* points;
    bool* dirty;
    bool* exists;
    Open* open;  // nullptr: the current block
    // A block held by its added values is read, joined and written on its
    // own, so that one such block at a time is whole: its points once
    // written, and the whole block when it is small.
    uint32_t n = 0;
    double par = 0;
    std::vector<QuvPoint> small;
  };
  std::vector<Due> due;
  // The points a block had at its last write.
  auto written = [](size_t held, uint32_t adds) { return held > adds ? held - adds : 0; };
  if (cur && which(curOid_, curStart_, curAdds_, written(points_.size(), curAdds_), curSince_))
    due.push_back(Due{curOid_, curStart_, &points_, &dirty_, &exists_, nullptr, 0, 0, {}});
  for (auto& [key, o] : open_) {
    const uint32_t oid = static_cast<uint32_t>(key >> 32), start = static_cast<uint32_t>(key);
    if (!o.dirty || !which(oid, start, o.adds, o.added ? o.count : written(o.points.size(), o.adds), o.since))
      continue;
    due.push_back(Due{oid, start, &o.points, &o.dirty, &o.exists, &o, 0, 0, {}});
  }
  if (due.empty()) return 1;
  auto done = [&](Due& d) {
    *d.dirty = false;
    *d.exists = !d.points->empty();
    oldestStale_ = true;
    // A block no reader used since its last write is let go of, unless it
    // is small; later values wait apart until its next write.
    if (!d.open) {
      loaded_ = true;
      curAdds_ = 0;
      if (addOnly_ && !curRead_ && points_.size() >= kQuvWriteShare) Forget();
      curRead_ = false;
      return;
    }
    Open& o = *d.open;
    --openDirty_;
    o.adds = 0;
    if (o.added) {
      openPoints_ -= o.points.capacity() + o.kept.capacity();
      std::vector<QuvPoint>().swap(o.points);
      std::vector<QuvPoint>().swap(o.kept);
      o.count = d.n;
      o.exists = d.n != 0;
      o.par = d.par;
      if (!d.small.empty()) {
        o.points = std::move(d.small);
        o.added = false;
        openPoints_ += o.points.capacity();
      }
      return;
    }
    if (addOnly_ && !o.read && o.points.size() >= kQuvWriteShare) {
      o.count = static_cast<uint32_t>(o.points.size());
      openPoints_ -= o.points.capacity();
      std::vector<QuvPoint>().swap(o.points);
      o.added = true;
    }
    o.read = false;
  };
  // All in one transaction; when a block is refused, each block on its own,
  // so that one bad block does not hold back the others.
  // An open block's room is counted again when a write changed its points.
  auto write = [&](Due& d) {
    if (d.open && d.open->added) {
      std::vector<QuvPoint> whole;
      bool exists;
      const bool changed = Merge(q, d.oid, d.start, *d.open, &whole, &exists, &d.par);
      const int r = changed ? Write(q, d.oid, d.start, whole, exists) : 1;
      d.n = static_cast<uint32_t>(whole.size());
      if (r && d.n < kQuvWriteShare) d.small = std::move(whole);
      return r;
    }
    const size_t room = d.points->capacity();
    const int r = Write(q, d.oid, d.start, *d.points, *d.exists);
    if (d.open) openPoints_ = openPoints_ - room + d.points->capacity();
    return r;
  };
  // Another process holding the database beyond the busy time-out (or at
  // a stop): the blocks wait for the next save.
  if (!rows_.Begin(q)) {
    DebugMsg("quvdb.Save(): %s", q->error);
    return 0;
  }
  bool ok = true;
  try {
    for (Due& d : due)
      if (!(ok = write(d) != 0)) break;
  } catch (...) {
    rows_.End(q, false);
    throw;
  }
  // Another process holding the database refuses every block alike, each
  // after the busy time-out: the blocks wait for the next save.
  bool locked = !ok && rows_.Locked(q);
  if (rows_.End(q, ok)) {
    for (Due& d : due) done(d);
    return 1;
  }
  // A commit refused for the lock (the rollback journal under another
  // program's read) refuses the blocks one by one alike.
  locked = locked || (ok && rows_.Locked(q));
  if (locked) {
    DebugMsg("quvdb.Save(): %s", q->error);
    return 0;
  }
  int all = 1;
  for (Due& d : due) {
    if (write(d)) {
      done(d);
    } else {
      // Kept as changed, so the next save tries again.
      DebugMsg("quvdb.Save() oid=%u dt=%u: %s", d.oid, d.start, q->error);
      all = 0;
    }
  }
  return all;
}

// ---- quvdb ----

quvdb::quvdb() : QuvStore(kQuv3, "Trend2", true) {
  const int64_t limit = static_cast<int64_t>(ts::AvailablePhysicalMemory() / 2200000) * 100000;
  limit_ = std::clamp<int64_t>(limit, kMinReadLimit, INT_MAX);
}

quvdb::quvdb(MainStore) : quvdb() {
  heldReads_ = true;
  soleWriter_ = true;
  addOnly_ = true;
}

quvdb::~quvdb() = default;

bool quvdb::Serves(const _qodbc* q) const { return heldReads_ && q && q == q_ && std::this_thread::get_id() == binder_; }

uint32_t quvdb::LoadOneBlock(uint32_t oid, uint32_t from, uint32_t to, int ascending, double* par) {
  if (!heldReads_) {
    Save();
  } else if (from < to) {
    Db();  // another connection drops the open blocks first
    // The nearest block the range may hold, held here with values, is the
    // answer the database would give once it is saved.
    const uint64_t nearest =
        ascending ? (uint64_t{from} + fmt_.period - 1) & ~uint64_t{fmt_.period - 1} : Start(to - 1);
    if (nearest >= from && nearest < to && TakeHeld(oid, static_cast<uint32_t>(nearest))) {
      if (par) *par = curPar_;
      return curStart_;
    }
    // The rows read must hold what this store holds of the range.
    if (DirtyIn(oid, from, to)) SaveIn(oid, from, to);
  }
  std::vector<QuvPoint> points;
  double p = 0;
  bool readable;
  const uint32_t start = ReadOne(oid, from, to, ascending, &points, &p, &readable, "Load1stBlock");
  if (start == kNone || !readable) return kNone;
  Park();  // the current block stays open, written or not
  Trim();
  Adopt(oid, start, p, std::move(points));
  if (par) *par = p;
  return start;
}

int quvdb::Add(uint32_t oid, uint32_t time, double value, uint32_t attr, uint32_t writeTime) {
  const QuvPoint p{time & 0xFFFF, QuvTmfl(writeTime, attr), value};
  if (AddHeld(oid, Start(time), p, (attr & kQuvKeep) != 0)) return 0;
  LoadBlock(oid, time, 1);
  bool found;
  const size_t i = Find(p.off, &found);
  if (found) {
    QuvPoint& q = points_[i];
    if (attr & kQuvKeep) return 0;
    if (!SamePoint(q, p)) {
      q = p;
      Changed();
    }
    return 0;
  }
  if (points_.size() >= kMaxPoints) {
    Refuse(oid, curStart_, 1);
    return -1;
  }
  Insert(i, p);
  Changed();
  return 0;
}

int quvdb::Del(uint32_t oid, uint32_t from, uint32_t to) {
  // Pending values go first, and the blocks are read again after the rows
  // are gone, so nothing deleted comes back with a later save.
  Save();
  Park();
  Drop(oid);
  if (from >= to) return 0;
  _qodbc* q = Db();
  const uint32_t toBlock = Start(to);
  char sql[192];
  std::snprintf(sql, sizeof sql, "SELECT SUM(Cnt) FROM Trend2 WHERE ObjId=%u AND Dt>=%u AND Dt<%u", oid, from,
                toBlock);
  if (!ODBC_Execute(q, sql)) ThrowDb(q);
  int count = 0;
  if (ODBC_Fetch(q) == 0) {
    int64_t sum = 0;
    uint32_t len = sizeof sum;
    if (ODBC_GetData(q, 1, &len, &sum) == 0 && len <= sizeof sum) {
      if (len == 4) sum = static_cast<int32_t>(sum);
      count = static_cast<int>(sum);
    }
  }
  std::snprintf(sql, sizeof sql, "DELETE FROM Trend2 WHERE ObjId=%u AND Dt>=%u AND Dt<%u", oid, from, toBlock);
  if (!ODBC_Execute(q, sql)) ThrowDb(q);
  // Blocks that could not be written yet lose the deleted values as well.
  for (auto& [key, o] : open_) {
    if (key >> 32 != oid) continue;
    const uint32_t start = static_cast<uint32_t>(key);
    auto gone = [&](const QuvPoint& p) {
      const uint64_t time = uint64_t{start} + p.off;
      return time >= from && time < to;
    };
    std::erase_if(o.points, gone);
    std::erase_if(o.kept, gone);
    if (start >= from && start < toBlock) o.exists = false;
  }
  for (const uint32_t t : {from, to}) {
    if (t == to && toBlock == to) break;  // no value of to's block lies before to
    if (!LoadBlock(oid, t, 0)) continue;
    const size_t before = points_.size();
    std::erase_if(points_, [&](const QuvPoint& p) {
      const uint64_t time = uint64_t{curStart_} + p.off;
      return time >= from && time < to;
    });
    if (points_.size() != before) {
      count += static_cast<int>(before - points_.size());
      Changed();
    }
  }
  Save();
  return count;
}

// Blocks a read may span and still be answered from the blocks held.
constexpr uint32_t kHeldReadBlocks = 8;

void quvdb::ReadObject(uint32_t oid, uint32_t from, uint32_t to, uint32_t dt2min, uint32_t dt2max) {
  QuvParam own{};
  if (!gParamSource || !gParamSource(oid, &own)) {
    DebugMsg("GetTrend(): oid=%d отсутствует в конфигурации", static_cast<int>(oid));
    return;
  }
  // A mirror reads its base parameter's blocks, scaled.
  uint32_t src = oid;
  double koeff = 1;
  bool mirror = false;
  QuvParam cur = own;
  for (int depth = 0; cur.Calc == kQuvMirror && cur.CalcId; ++depth) {
    if (depth == kMirrorDepth) {
      DebugMsg("GetTrend(): oid=%d: mirrors deeper than %d", static_cast<int>(oid), kMirrorDepth);
      return;
    }
    koeff *= cur.Koeff;
    src = cur.CalcId;
    mirror = true;
    if (!gParamSource(src, &cur)) break;
  }
  TrendRun run(own, oid, koeff, mirror, from, to, dt2min, dt2max, &records_, limit_);
  _qodbc* q = Db();
  auto feed = [&](uint32_t start, const std::vector<QuvPoint>& points) {
    for (const QuvPoint& p : points)
      run.Point(start + p.off, ExpandTM2(start, p.tmfl), static_cast<uint16_t>(p.tmfl & 0xFF), p.value);
  };
  std::vector<QuvPoint> points;
  // The blocks the rows would come from, all held here, answer without the
  // database (the range of a calculation's read, as a rule).
  if (heldReads_ && !own.CountMod && !dt2min && !dt2max && to && Start(run.Lower()) <= Start(to) &&
      (Start(to) - Start(run.Lower())) / kQuv3.period < kHeldReadBlocks) {
    std::vector<std::pair<uint32_t, const std::vector<QuvPoint>*>> held;
    bool all = true;
    for (uint64_t b = Start(run.Lower()); all && b <= to; b += kQuv3.period) {
      const std::vector<QuvPoint>* h = Held(src, static_cast<uint32_t>(b));
      // A block known to have no row answers as an empty one.
      all = h != nullptr || KnownAbsent(src, static_cast<uint32_t>(b), b + 1);
      if (h && !h->empty()) held.emplace_back(static_cast<uint32_t>(b), h);
    }
    if (all) {
      for (const auto& [start, h] : held) feed(start, *h);
      if (run.WantsMore() && Start(to) < Start(0xFFFFFFFF)) {
        const uint32_t start = LoadOneBlock(src, Start(to) + kQuv3.period, 0xFFFFFFFF, 1, nullptr);
        if (start != kNone) feed(start, points_);
      }
      run.End();
      return;
    }
  }
  // A counter's roll-over needs every value from the first on.
  const bool lower = !own.CountMod;
  const uint32_t lo = lower ? Start(run.Lower()) : 0;
  const uint32_t hi = to ? to : 0xFFFFFFFF;
  // The rows read must hold what this store holds of the range.
  if (DirtyIn(src, lo, hi) || (Start(hi) == hi && hi >= lo && DirtyIn(src, hi, hi + 1)))
    SaveIn(src, lo, uint64_t{hi} + 1);
  // Starts of the range without a row, between the rows read.
  const bool marks = soleWriter_ && !dt2min && !dt2max;
  uint64_t gap = lo;
  rows_.ReadRange(q, src, lower, lo, hi, dt2min, dt2max, [&](uint32_t dt, const uint8_t* block, size_t len, double) {
    if (marks && dt >= gap) MarkAbsent(src, static_cast<uint32_t>(gap), dt);
    gap = uint64_t{dt} + 1;
    QuvHeader h;
    const QuvRead r = QuvDecode(kQuv3, block, len, &h, &points);
    if (r != QuvRead::Ok) {
      Report(r, "GetTrend", src, dt);
      return;
    }
    feed(dt, points);
  });
  if (marks && gap <= hi) MarkAbsent(src, static_cast<uint32_t>(gap), uint64_t{hi} + 1);
  // A gap up to `to` is filled when a later value exists.
  if (run.WantsMore() && Start(to) < Start(0xFFFFFFFF)) {
    bool readable;
    const uint32_t start =
        ReadOne(src, Start(to) + kQuv3.period, 0xFFFFFFFF, 1, &points, nullptr, &readable, "GetTrend");
    if (start != kNone && readable) feed(start, points);
  }
  run.End();
}

int quvdb::Finish(int byWriteTime) {
  std::stable_sort(records_.begin(), records_.end(), [byWriteTime](const QuvRec& a, const QuvRec& b) {
    return (byWriteTime ? sortDT2(&a, &b) : sortDT(&a, &b)) < 0;
  });
  return static_cast<int>(records_.size());
}

int quvdb::GetTrend(uint32_t oid, uint32_t from, uint32_t to, uint32_t dt2min, uint32_t dt2max, int byWriteTime) {
  records_.clear();
  if (oid) ReadObject(oid, from, to, dt2min, dt2max);
  return Finish(byWriteTime);
}

int quvdb::GetTrend(const selctr* sel, uint32_t from, uint32_t to, uint32_t dt2min, uint32_t dt2max,
                    int byWriteTime) {
  records_.clear();
  vsel set(const_cast<selctr*>(sel));
  for (uint32_t id = set.Next(0); id; id = set.Next(id)) ReadObject(id, from, to, dt2min, dt2max);
  return Finish(byWriteTime);
}

int quvdb::GetNearest2(uint32_t oid, uint32_t t, uint32_t* t1, double* v1, uint32_t* t2, double* v2, uint32_t* t3,
                       double* v3, uint32_t lim) {
  const bool want1 = t1 || v1, want2 = t2 || v2;
  uint32_t st1, st2, st3;
  double sv1, sv2, sv3;
  if (!t1) t1 = &st1;
  if (!t2) t2 = &st2;
  if (!t3) t3 = &st3;
  if (!v1) v1 = &sv1;
  if (!v2) v2 = &sv2;
  if (!v3) v3 = &sv3;
  *t1 = *t2 = *t3 = 0;
  const uint32_t lo = lim ? (t > lim ? t - lim : 0) : 0;
  const uint32_t hi = lim ? (t + lim < t ? 0xFFFFFFFF : t + lim) : 0xFFFFFFFF;
  // Blocks that may hold values up to hi start before this bound.
  const uint32_t bound = hi == 0xFFFFFFFF ? hi : hi + 1;
  QuvParam p{};
  if (gParamSource) gParamSource(oid, &p);
  auto convert = [&](double v) {
    if (p.CountMod) v = ReduceMod(v, p.CountMod) + curPar_;
    if (p.DcPoint) v = Round(v, static_cast<int>(p.DcPoint) - 10, (p.EnCarry >> 1) & 1);
    return v;
  };
  bool got1 = false, got2 = false, beyond = false;
  // The block holding t, or the first after it.
  uint32_t start = LoadOneBlock(oid, Start(t), bound, 1, nullptr);
  while (start != kNone) {
    for (const QuvPoint& pt : points_) {
      const uint32_t time = start + pt.off;
      if (time < lo) continue;
      if (time > hi) {
        beyond = true;
        break;
      }
      if (time < t) {
        *t1 = time, *v1 = convert(pt.value), got1 = true;
      } else if (time == t) {
        *t3 = time, *v3 = convert(pt.value);
      } else {
        *t2 = time, *v2 = convert(pt.value), got2 = true;
        break;
      }
    }
    if (!want2 || got2 || beyond || start >= Start(0xFFFFFFFF)) break;
    start = LoadOneBlock(oid, start + kQuv3.period, bound, 1, nullptr);
  }
  // The last value of the blocks before t's.
  if (want1 && !got1 && Start(t) > Start(lo) && LoadOneBlock(oid, Start(lo), Start(t), 0, nullptr) != kNone &&
      !points_.empty()) {
    const uint32_t time = curStart_ + points_.back().off;
    if (time >= lo) *t1 = time, *v1 = convert(points_.back().value);
  }
  return 0;
}

int quvdb::ProcTrend(uint32_t oid, uint32_t from, uint32_t to, QuvProc cb, void* ctx) {
  Save();
  int seen = 0;
  const uint32_t bound = to == 0xFFFFFFFF ? to : to + 1;  // blocks starting at or before to
  bool stop = false;
  for (uint32_t lo = Start(from); !stop;) {
    std::vector<QuvPoint> points;
    double par = 0;
    bool readable;
    const uint32_t start = ReadOne(oid, lo, bound, 1, &points, &par, &readable, "ProcTrend");
    if (start == kNone) break;
    if (readable) {
      Adopt(oid, start, par, std::move(points));
      for (size_t i = 0; i < points_.size();) {
        const uint32_t time = start + points_[i].off;
        if (time < from) {
          ++i;
          continue;
        }
        if (time >= to) {
          stop = true;
          break;
        }
        uint32_t flags = points_[i].tmfl & 0xFF;
        const int r = cb(ctx, oid, time, &points_[i].value, &flags);
        ++seen;
        if (r & 1) {
          points_.erase(points_.begin() + static_cast<std::ptrdiff_t>(i));
          Changed();
        } else {
          if (r & 2) {
            points_[i].tmfl = QuvTmfl(static_cast<uint32_t>(ts::Now()), flags);
            Changed();
          }
          ++i;
        }
        if (r & 4) {
          stop = true;
          break;
        }
      }
      Save();
    }
    if (start >= Start(0xFFFFFFFF)) break;
    lo = start + kQuv3.period;
  }
  return seen;
}

void quvdb::Move2MTrend() {
  records_.clear();
  for (const QuvPoint& p : points_)
    records_.push_back(
        QuvRec{curOid_, static_cast<uint16_t>(p.tmfl & 0xFF), curStart_ + p.off, ExpandTM2(curStart_, p.tmfl), p.value});
}

// ---- quvdb4 ----

quvdb4::quvdb4() : QuvStore(kQuv4, "Trend4", false) { openOwn_ = true; }

quvdb4::~quvdb4() = default;

int quvdb4::Add(uint32_t oid, uint32_t time, double value, uint32_t attr, uint32_t writeTime) {
  const QuvPoint p{time & (kQuv4.period - 1), QuvTmfl(std::max(writeTime, kQuvTickBase4), attr, kQuvTickBase4),
                   value};
  LoadBlock(oid, time, 1);
  bool found;
  const size_t i = Find(p.off, &found);
  if (found) {
    QuvPoint& q = points_[i];
    if (q.tmfl != p.tmfl || std::memcmp(&q.value, &p.value, sizeof p.value) != 0) {
      q = p;
      Changed();
    }
    return 0;
  }
  if (points_.size() >= kMaxPoints) {
    Refuse(oid, curStart_, 1);
    return -1;
  }
  Insert(i, p);
  Changed();
  return 0;
}

// ---- the store behind query blocks ----

quvdb Quv{quvdb::MainStore{}};

namespace {

// The main thread reads its own session through its store, which holds the
// values not yet written; other sessions have a store of their own.
quvdb* StoreOf(_qodbc* q) {
  if (Quv.Serves(q)) return &Quv;
  if (!q->store) q->store = new quvdb;
  q->store->SetDB(q);
  return q->store;
}

int HookTrend(_qodbc* q, uint32_t oid, const selctr* sel, uint32_t from, uint32_t to, uint32_t dt2) {
  try {
    quvdb* s = StoreOf(q);
    const int n = sel ? s->GetTrend(sel, from, to, dt2, 0, 0) : s->GetTrend(oid, from, to, dt2, 0, 0);
    // A read by write time reaches every waiting value.
    const char* unstored = nullptr;
    if (n >= 0 && !q->error[0] && !(unstored = PendingUnstored(dt2 ? 0 : to))) unstored = PendingOpen(dt2 ? 0 : to);
    if (unstored) std::snprintf(q->error, sizeof q->error, "%s", unstored);
    return n;
  } catch (const std::exception& e) {
    return SetError(q, -1, "%s", e.what());
  }
}

bool HookPoint(_qodbc* q, int i, OdbcPoint* out) {
  const quvdb* s = Quv.Serves(q) ? &Quv : q->store;
  if (!s || i < 0 || static_cast<size_t>(i) >= s->Records().size()) return false;
  const QuvRec& r = s->Records()[i];
  *out = OdbcPoint{r.oid, r.flags, r.time, r.writeTime, r.value};
  return true;
}

int HookNearest(_qodbc* q, uint32_t oid, uint32_t t, uint32_t* t1, double* v1, uint32_t* t2, double* v2,
                uint32_t* t3, double* v3, uint32_t lim) {
  try {
    StoreOf(q)->GetNearest2(oid, t, t1, v1, t2, v2, t3, v3, lim);
    // A value still waiting (in the ring with no server, or in an open
    // session) may be nearer than the one found: the read is told, as a
    // SELECT= over the same span is.
    if (!q->error[0]) {
      const uint64_t hi = uint64_t{t} + lim;
      const uint32_t to = lim && hi < 0xFFFFFFFF ? static_cast<uint32_t>(hi + 1) : 0;
      const char* unstored = PendingUnstored(to);
      if (!unstored) unstored = PendingOpen(to);
      if (unstored) std::snprintf(q->error, sizeof q->error, "%s", unstored);
    }
    return 1;
  } catch (const std::exception& e) {
    return SetError(q, 0, "%s", e.what());
  }
}

void HookFree(_qodbc* q) {
  delete q->store;
  q->store = nullptr;
}

}  // namespace

void QuvInstallOdbc() {
  Hooks.StoreGetTrend = HookTrend;
  Hooks.StorePoint = HookPoint;
  Hooks.StoreNearest2 = HookNearest;
  Hooks.StoreFree = HookFree;
}
