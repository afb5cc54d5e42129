// The pass iterator over a device's job queue (see Jobs.h).
#include "Jobs.h"

#include "devface.h"

// Runs one iteration over a queue: Start sorts it and hands out the first job, and Next books the
// last result and looks for another job, sorting and starting over when the end is reached. Jobs
// set aside are skipped by id and time. LineQualityStep tolerates single failures: from 1000,
// failures in a row give 850, 722, 613, 521 and 442, so the fifth falls below kPoorLine.
int32_t LineQualityStep(int32_t quality, int result) {
  const double sample = result > 0 ? 1000.0 : 0.0;
  return static_cast<int32_t>(0.85 * quality + 0.15 * sample);
}

int jobs::CmpQue(const void* a, const void* b) {
  const auto& x = *static_cast<const QueEntry*>(a);
  const auto& y = *static_cast<const QueEntry*>(b);
  return ::CmpQue(x, y) ? -1 : ::CmpQue(y, x) ? 1 : 0;
}

int jobs::Pack(JobQueue& q) { return q.Sort(); }

bool jobs::Aside(const QueEntry& e) const {
  for (const QueEntry& a : aside_)
    if (a.id == e.id && a.time == e.time) return true;
  return false;
}

const QueEntry* jobs::Start(JobQueue& q) {
  quality = 1000;
  tries = 1;
  index = 0;
  aside_.clear();
  q.owner_->DLLMessage(MSG_INFO, "*** Старт, iQue=%d\n", static_cast<int>(q.Count()));
  ExtLock g(q.owner_, __LINE__);
  q.SortLocked();
  if (q.items_.empty()) return nullptr;
  cur_ = q.items_[0];
  return &cur_;
}

const QueEntry* jobs::Next(JobQueue& q, int result, bool ended) {
  extdll* d = q.owner_;
  if (result == kSetAside) {
    ended = false;
    result = kNoVerdict;
  }
  // The job is remembered by value, since its position may change with a sort.
  if (!ended && cur_.time != 0 && !Aside(cur_)) aside_.push_back(cur_);
  if (result != kNoVerdict) {
    if (result > 0 && ended && markServed) {
      ExtLock g(d, __LINE__);
      // The entry handed out, where it stands now (the queue may have been
      // packed meanwhile).
      if (const int64_t i = q.FindLocked(cur_.id, cur_.time); i >= 0 && cur_.time != 0)
        q.DoneLocked(static_cast<uint32_t>(i));
    }
    quality = LineQualityStep(quality, result);
  }
  if (quality < kPoorLine) return nullptr;
  ++index;
  ExtLock g(d, __LINE__);
  for (;;) {
    // Read afresh under the lock on each call, so jobs added meanwhile at the end join this pass.
    const auto count = static_cast<uint32_t>(q.items_.size());
    for (; index < count; ++index) {
      if (q.items_[index].time == 0 || Aside(q.items_[index])) continue;
      cur_ = q.items_[index];
      return &cur_;
    }
    if (q.items_.empty()) return nullptr;
    q.SortLocked();
    if (q.items_.empty()) return nullptr;
    char first[64];
    FormatTime(first, "%c", q.items_[0].time);
    const int left = static_cast<int>(q.items_.size());
    // Only jobs set aside are left: none is asked again.
    bool others = false;
    for (const QueEntry& e : q.items_) others = others || (e.time != 0 && !Aside(e));
    // tries starts at 1, so the third end of a pass makes it 4 and stops. With others true, the
    // restarted scan is sure to find a job.
    if (++tries > 3 || !others) {
      d->DLLMessage(MSG_INFO, "*** Незавершено, iQue=%d %s\n", left, first);
      return nullptr;
    }
    d->DLLMessage(MSG_INFO, "*** Повтор, iQue=%d %s\n", left, first);
    index = 0;
  }
}
