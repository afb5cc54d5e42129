// The per-device job queue (see JobQueue.h).
#include "JobQueue.h"

#include <algorithm>
#include <cstdlib>
#include <new>

#include "devface.h"

// Keeps the jobs in one array and finds them through two hash indexes, one by id and time, one by
// id alone. Served jobs are not removed but get time 0, so positions hold until a sort moves the
// entries, after which both indexes are rebuilt. The array is touched only under the owner's lock,
// and the helpers ending in Locked expect it to be held. CmpQue must stay a strict weak ordering
// for std::sort: two done entries never precede each other, and {time 50, id 7} precedes {time 10,
// id 9} because the id counts first.
bool CmpQue(const QueEntry& a, const QueEntry& b) {
  if (b.time == 0) return a.time != 0;
  if (a.time == 0) return false;
  if (a.id != b.id) return a.id < b.id;
  return a.time < b.time;
}

// Done entries are found by {id, 0}; a pending one by its {id, time}, which
// Add keeps unique.
int64_t JobQueue::FindLocked(uint32_t id, uint32_t time) const {
  const auto it = where_.find(Key(id, time));
  return it == where_.end() ? -1 : int64_t{it->second};
}

// The old key is built from e.time, so it must be erased before the time is zeroed. byId_ needs no
// change, since neither id nor position moves, and callers may therefore be walking it meanwhile.
// If the id already has a done entry, emplace keeps that one.
void JobQueue::DoneLocked(uint32_t i) {
  QueEntry& e = items_[i];
  where_.erase(Key(e.id, e.time));
  e.time = 0;
  where_.emplace(Key(e.id, 0), i);
}

void JobQueue::ClearLocked() {
  items_.clear();
  where_.clear();
  byId_.clear();
  firstPending_ = 0;
}

void JobQueue::ReindexLocked() {
  where_.clear();
  byId_.clear();
  firstPending_ = 0;
  for (uint32_t i = 0; i < items_.size(); ++i) {
    where_.emplace(Key(items_[i].id, items_[i].time), i);
    byId_[items_[i].id].push_back(i);
  }
}

int JobQueue::Add(uint32_t id, uint32_t time) {
  if (id >= 500 && id <= 504) return 0;
  ExtLock g(owner_, __LINE__);
  if (FindLocked(id, time) >= 0) return 1;
  const auto count = static_cast<uint32_t>(items_.size());
  try {
    // cap_ counts in steps: with 200 entries and cap_ 200 the next new entry makes it 400. It does
    // not shrink when a sort drops entries. A step past 32 bits takes the same path as a failed
    // allocation.
    if (count == cap_) {
      if (uint64_t{cap_} + kStep > UINT32_MAX) throw std::bad_alloc();
      cap_ += kStep;
    }
    items_.push_back(QueEntry{time, id});
    byId_[id].push_back(count);
    where_.emplace(Key(id, time), count);
  } catch (const std::bad_alloc&) {
    // A throw can come after items_ grew but before the indexes did, so everything is dropped
    // rather than left out of step.
    ClearLocked();
    items_.shrink_to_fit();
    cap_ = 0;
    return 0;
  }
  return 1;
}

int JobQueue::Del(uint32_t id, uint32_t time) {
  ExtLock g(owner_, __LINE__);
  if (time != 0) {
    const int64_t i = FindLocked(id, time);
    if (i < 0) return 0;
    DoneLocked(static_cast<uint32_t>(i));
    return 1;
  }
  // Every entry of the id counts, done ones too.
  const auto it = byId_.find(id);
  if (it == byId_.end()) return 0;
  for (uint32_t i : it->second)
    if (items_[i].time != 0) DoneLocked(i);
  // An id with three entries, one of them already done, gives 3.
  return static_cast<int>(it->second.size());
}

int JobQueue::FindMID(uint32_t id, bool pendingOnly) {
  ExtLock g(owner_, __LINE__);
  const auto it = byId_.find(id);
  if (it == byId_.end()) return -1;
  for (auto i = it->second.rbegin(); i != it->second.rend(); ++i)
    if (!pendingOnly || items_[*i].time != 0) return static_cast<int>(*i);
  return -1;
}

uint32_t JobQueue::FindTm(uint32_t id, bool oldest) {
  ExtLock g(owner_, __LINE__);
  const auto it = byId_.find(id);
  if (it == byId_.end()) return 0;
  uint32_t found = 0;
  for (uint32_t i : it->second) {
    const uint32_t t = items_[i].time;
    if (t != 0 && (found == 0 || (oldest ? t < found : t > found))) found = t;
  }
  return found;
}

bool JobQueue::ReduceTm(uint32_t id, uint32_t* from, uint32_t* to) {
  if (!from || !to) return false;
  ExtLock g(owner_, __LINE__);
  uint32_t lo = 0, hi = 0;
  bool any = false;
  // Tests against the caller's bounds, which stay untouched until the end; [100, 500] with pending
  // times 50, 200 and 300 becomes [200, 300].
  const auto take = [&](const QueEntry& e) {
    if (e.time == 0 || e.time < *from || e.time > *to) return;
    lo = any ? std::min(lo, e.time) : e.time;
    hi = any ? std::max(hi, e.time) : e.time;
    any = true;
  };
  if (id == 0) {
    for (const QueEntry& e : items_) take(e);
  } else if (const auto it = byId_.find(id); it != byId_.end()) {
    for (uint32_t i : it->second) take(items_[i]);
  }
  if (any) {
    *from = lo;
    *to = hi;
  }
  return any;
}

int JobQueue::DelAllPeriod(uint32_t id, uint32_t time, int period) {
  ReduceSecond_t reduce = Kernel().ReduceSecond.load();
  if (!reduce) return 0;
  const uint32_t start = reduce(time, period, 0);
  ExtLock g(owner_, __LINE__);
  int n = 0;
  const auto take = [&](uint32_t i) {
    const QueEntry& e = items_[i];
    // Two times share a period when they reduce to the same start.
    if (e.time == 0 || reduce(e.time, period, 0) != start) return;
    DoneLocked(i);
    ++n;
  };
  if (id == 0) {
    for (uint32_t i = 0; i < items_.size(); ++i) take(i);
  } else if (const auto it = byId_.find(id); it != byId_.end()) {
    for (uint32_t i : it->second) take(i);
  }
  return n;
}

void JobQueue::SortLocked() {
  if (items_.empty()) return;
  // Done entries gather at the end here, so popping from the back removes them all.
  std::sort(items_.begin(), items_.end(), CmpQue);
  while (!items_.empty() && items_.back().time == 0) items_.pop_back();
  ReindexLocked();
}

int JobQueue::Sort() {
  ExtLock g(owner_, __LINE__);
  SortLocked();
  return 1;
}

int JobQueue::Pack() {
  ExtLock g(owner_, __LINE__);
  if (items_.empty()) return 1;
  SortLocked();
  // Equal entries stand side by side after the sort.
  const auto last = std::unique(items_.begin(), items_.end(),
                                [](const QueEntry& a, const QueEntry& b) { return a.time == b.time && a.id == b.id; });
  if (last != items_.end()) {
    items_.erase(last, items_.end());
    ReindexLocked();
  }
  return 1;
}

void JobQueue::Destroy() {
  ExtLock g(owner_, __LINE__);
  ClearLocked();
  items_.shrink_to_fit();
  cap_ = 0;
}

std::vector<QueEntry> JobQueue::Snapshot(bool pendingOnly) {
  ExtLock g(owner_, __LINE__);
  std::vector<QueEntry> out;
  out.reserve(items_.size());
  for (const QueEntry& e : items_)
    if (!pendingOnly || e.time != 0) out.push_back(e);
  return out;
}

bool JobQueue::First(QueEntry* out) {
  // Entries ahead of firstPending_ are done and stay done, and new ones join at the end, so the
  // scan resumes where it stopped until a reindex resets it.
  ExtLock g(owner_, __LINE__);
  while (firstPending_ < items_.size() && items_[firstPending_].time == 0) ++firstPending_;
  if (firstPending_ == items_.size()) return false;
  *out = items_[firstPending_];
  return true;
}

uint32_t JobQueue::Count() {
  ExtLock g(owner_, __LINE__);
  return static_cast<uint32_t>(items_.size());
}

// ---- walks by position (the Zavek driver)
QueEntry JobQueue::At(uint32_t i) {
  ExtLock g(owner_, __LINE__);
  return i < items_.size() ? items_[i] : QueEntry{0, 0};
}

uint32_t JobQueue::Capacity() {
  ExtLock g(owner_, __LINE__);
  return cap_;
}
