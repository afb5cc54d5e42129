// The per-device job queue (see JobQueue.h).
#include "JobQueue.h"

#include <algorithm>
#include <cstdlib>

#include "devface.h"

bool CmpQue(const QueEntry& a, const QueEntry& b) {
  if (b.time == 0) return a.time != 0;
  if (a.time == 0) return false;
  if (a.id != b.id) return a.id < b.id;
  return a.time < b.time;
}

JobQueue::~JobQueue() { std::free(items_); }

int JobQueue::Add(uint32_t id, uint32_t time) {
  if (id >= 500 && id <= 504) return 0;
  ExtLock g(owner_, __LINE__);
  if (count_ == cap_) {
    const uint64_t cap = uint64_t{cap_} + kStep;
    void* grown = cap <= UINT32_MAX ? std::realloc(items_, cap * sizeof(QueEntry)) : nullptr;
    if (!grown) {
      std::free(items_);
      items_ = nullptr;
      count_ = cap_ = 0;
      return 0;
    }
    items_ = static_cast<QueEntry*>(grown);
    cap_ = static_cast<uint32_t>(cap);
  }
  for (uint32_t i = 0; i < count_; ++i)
    if (items_[i].time == time && items_[i].id == id) return 1;
  items_[count_++] = QueEntry{time, id};
  return 1;
}

int JobQueue::Del(uint32_t id, uint32_t time) {
  ExtLock g(owner_, __LINE__);
  int n = 0;
  for (uint32_t i = 0; i < count_; ++i) {
    QueEntry& e = items_[i];
    if (e.id != id || (time != 0 && e.time != time)) continue;
    e.time = 0;
    ++n;
  }
  return n;
}

int JobQueue::FindMID(uint32_t id, bool pendingOnly) {
  ExtLock g(owner_, __LINE__);
  for (uint32_t i = count_; i-- > 0;)
    if (items_[i].id == id && (!pendingOnly || items_[i].time != 0)) return static_cast<int>(i);
  return -1;
}

uint32_t JobQueue::FindTm(uint32_t id, bool oldest) {
  ExtLock g(owner_, __LINE__);
  uint32_t found = 0;
  for (uint32_t i = 0; i < count_; ++i) {
    const QueEntry& e = items_[i];
    if (e.id != id || e.time == 0) continue;
    if (found == 0 || (oldest ? e.time < found : e.time > found)) found = e.time;
  }
  return found;
}

bool JobQueue::ReduceTm(uint32_t id, uint32_t* from, uint32_t* to) {
  if (!from || !to) return false;
  ExtLock g(owner_, __LINE__);
  uint32_t lo = 0, hi = 0;
  bool any = false;
  for (uint32_t i = 0; i < count_; ++i) {
    const QueEntry& e = items_[i];
    if (e.time == 0 || (id != 0 && e.id != id) || e.time < *from || e.time > *to) continue;
    lo = any ? std::min(lo, e.time) : e.time;
    hi = any ? std::max(hi, e.time) : e.time;
    any = true;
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
  for (uint32_t i = 0; i < count_; ++i) {
    QueEntry& e = items_[i];
    if (e.time == 0 || (id != 0 && e.id != id)) continue;
    if (reduce(e.time, period, 0) != start) continue;
    e.time = 0;
    ++n;
  }
  return n;
}

void JobQueue::SortLocked() {
  if (count_ == 0) return;
  std::sort(items_, items_ + count_, CmpQue);
  while (count_ > 0 && items_[count_ - 1].time == 0) --count_;
}

int JobQueue::Sort() {
  ExtLock g(owner_, __LINE__);
  SortLocked();
  return 1;
}

int JobQueue::Pack() {
  ExtLock g(owner_, __LINE__);
  if (count_ == 0) return 1;
  SortLocked();
  for (uint32_t i = 0; i < count_; ++i) {
    if (items_[i].time == 0) continue;
    for (uint32_t k = i + 1;
         k < count_ && items_[k].time == items_[i].time && items_[k].id == items_[i].id; ++k)
      items_[k].time = 0;
  }
  SortLocked();
  return 1;
}

void JobQueue::Destroy() {
  ExtLock g(owner_, __LINE__);
  std::free(items_);
  items_ = nullptr;
  count_ = cap_ = 0;
}

std::vector<QueEntry> JobQueue::Snapshot(bool pendingOnly) {
  ExtLock g(owner_, __LINE__);
  std::vector<QueEntry> out;
  out.reserve(count_);
  for (uint32_t i = 0; i < count_; ++i)
    if (!pendingOnly || items_[i].time != 0) out.push_back(items_[i]);
  return out;
}

uint32_t JobQueue::Count() {
  ExtLock g(owner_, __LINE__);
  return count_;
}

// ---- walks by position (the Zavek driver)
QueEntry JobQueue::At(uint32_t i) {
  ExtLock g(owner_, __LINE__);
  return i < count_ ? items_[i] : QueEntry{0, 0};
}

uint32_t JobQueue::Capacity() {
  ExtLock g(owner_, __LINE__);
  return cap_;
}
