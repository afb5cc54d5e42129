/*
 * Keeps poll jobs in one growing array and hands them out as text lines. Add appends, while Del
 * and CheckSpecDay only overwrite the code with kDeleted, so positions stay put until Garbate
 * compacts the array. First and Next walk it through a shared cursor and skip deleted entries.
 * AddPeriods turns a time range into one Add per period.
 */
#include "xml/joblist.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/TIMES.h"

namespace {
bool IsArchive(uint32_t job) {
  return job != joblist::kWrite && job != joblist::kCurrent && job != joblist::kSynch && job != joblist::kDeleted;
}
}  // namespace

joblist::~joblist() { std::free(jobs_); }

int joblist::Add(uint32_t target, uint32_t code, const void* data) {
  // The limit leaves room for the terminator in the 32-byte field that strcpy fills below. The
  // list stays unchanged on this refusal.
  if (code == kWrite && (!data || std::strlen(static_cast<const char*>(data)) > kWriteMax)) return 0;
  if (count_ == capacity_) {
    // Capacity grows 0, 200, 600, 1400.
    const int capacity = capacity_ * 2 + 200;
    void* grown = std::realloc(jobs_, sizeof(job) * static_cast<size_t>(capacity));
    if (!grown) {
      // A failed realloc leaves the old block allocated, so Reset frees it.
      Reset();
      return 0;
    }
    jobs_ = static_cast<job*>(grown);
    capacity_ = capacity;
  }
  job& j = jobs_[count_++];
  std::memset(&j, 0, sizeof j);
  j.job = code;
  j.target = target;
  if (code == kWrite)
    std::strcpy(j.data, static_cast<const char*>(data));
  else if (code == kSynch && data)
    std::memcpy(j.data, data, sizeof(double));
  return 1;
}

int joblist::Del(uint32_t target, uint32_t code) {
  int n = 0;
  for (int i = 0; i < count_; ++i)
    if (jobs_[i].target == target && jobs_[i].job == code) {
      jobs_[i].job = kDeleted;
      ++n;
    }
  return n;
}

int joblist::Count(uint32_t target) const {
  int n = 0;
  for (int i = 0; i < count_; ++i)
    if (jobs_[i].target == target && jobs_[i].job != kDeleted) ++n;
  return n;
}

void joblist::Garbate() {
  int k = 0;
  for (int i = 0; i < count_; ++i)
    if (jobs_[i].job != kDeleted) jobs_[k++] = jobs_[i];
  count_ = k;
  if (cursor_ > count_) cursor_ = count_;
}

void joblist::CheckSpecDay(uint32_t target, int period) {
  if (period < 10) return;
  for (int i = 0; i < count_; ++i)
    if (jobs_[i].target == target && IsArchive(jobs_[i].job) && CheckShift(jobs_[i].job) == -1) jobs_[i].job = kDeleted;
}

int joblist::AddPeriods(uint32_t target, int period, uint32_t from, uint32_t to, bool* reduced, uint32_t* first,
                        uint32_t* last) {
  if (reduced) *reduced = false;
  if (period == 0) return 0;
  const uint32_t end = ReduceSecond(to, period, 0);
  if (last) *last = end;
  uint32_t start = ReduceSecond(from, period, 0);
  // With hourly periods, 10:05 to 10:40 reduces to 10:00 at both ends; stepping back gives one
  // job, for 9:00.
  if (start == end) start = ReduceSecond(start, period, -1);
  if (Second2Ind(end, period) - Second2Ind(start, period) > kMaxDepth) {
    if (reduced) *reduced = true;
    start = ReduceSecond(end, period, -kMaxDepth);
  }
  if (first) *first = start;
  int n = 0;
  // A start of 0 would be taken for kWrite.
  for (uint32_t t = start; t != 0 && t < end;) {
    // The failed Add has emptied the list, including jobs added earlier.
    if (!Add(target, t, nullptr)) return -1;
    ++n;
    const uint32_t next = ReduceSecond(t, period, 1);
    // Without progress the loop would never end.
    if (next <= t) break;
    t = next;
  }
  return n;
}

// The line is built in text_, so it holds only until the next call.
const char* joblist::Format() {
  while (cursor_ < count_ && jobs_[cursor_].job == kDeleted) ++cursor_;
  if (cursor_ >= count_) return nullptr;
  const job& j = jobs_[cursor_++];
  if (j.job == kWrite) {
    std::snprintf(text_, sizeof text_, "WRITE=%s,%d", j.data, static_cast<int>(j.target));
  } else if (j.job == kSynch) {
    double v;
    std::memcpy(&v, j.data, sizeof v);
    std::snprintf(text_, sizeof text_, "SYNCH=%f", v);
  } else {
    std::snprintf(text_, sizeof text_, "JOB=%d,%d", static_cast<int>(j.job), static_cast<int>(j.target));
  }
  return text_;
}

const char* joblist::First() {
  cursor_ = 0;
  return Format();
}

const char* joblist::Next() { return Format(); }

void joblist::Reset() {
  std::free(jobs_);
  jobs_ = nullptr;
  capacity_ = count_ = cursor_ = 0;
}
