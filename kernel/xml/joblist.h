// The jobs of one device for an on-demand poll: archive periods to read,
// current values, values to write and a clock synchronisation, handed to the
// driver as "JOB=", "WRITE=" and "SYNCH=" lines in the order they were added.
#pragma once

#include <cstddef>
#include <cstdint>

class joblist {
 public:
  // Job codes; any other code is the start time of an archive period.
  static constexpr uint32_t kWrite = 0;
  static constexpr uint32_t kCurrent = 1;
  static constexpr uint32_t kSynch = 0xFFFFFFFE;
  static constexpr uint32_t kDeleted = 0xFFFFFFFF;
  // Longest write value (the field keeps a terminator).
  static constexpr size_t kWriteMax = 31;

  struct job {
    uint32_t job;
    uint32_t target;  // the parameter's memory index
    char data[32];    // write value, or an f64 for a synchronisation
  };
  static_assert(sizeof(job) == 40);

  joblist() = default;
  ~joblist();
  joblist(const joblist&) = delete;
  joblist& operator=(const joblist&) = delete;

  // Appends a job: `data` is the write text for kWrite, a pointer to an f64
  // for kSynch, else unused. 1; 0 when the list could not grow (it is then
  // empty) or a write text does not fit.
  int Add(uint32_t target, uint32_t job, const void* data);
  // Marks every job of that target and code deleted; how many.
  int Del(uint32_t target, uint32_t job);
  // Jobs of the target that are not deleted.
  int Count(uint32_t target) const;
  // Drops the deleted jobs, keeping the order of the others.
  void Garbate();
  // Periods of 10 s and more: deletes the target's archive jobs whose period
  // starts in an hour the local clock skips when summer time begins.
  void CheckSpecDay(uint32_t target, int period);
  // Archive jobs of a parameter with a period (code or seconds) over
  // [from, to]: one per period start from the period holding `from` up to,
  // not including, the one holding `to` (at least the last complete one),
  // at most kMaxDepth periods back from the end (*reduced is then set).
  // The jobs added, or -1 when the list could not grow; the first start and
  // the end through `first` and `end` (may be null).
  int AddPeriods(uint32_t target, int period, uint32_t from, uint32_t to, bool* reduced, uint32_t* first = nullptr,
                 uint32_t* end = nullptr);
  static constexpr int kMaxDepth = 4000;
  // The jobs as driver lines in order; NULL after the last.
  const char* First();
  const char* Next();
  void Reset();

  int size() const { return count_; }
  const job& at(int i) const { return jobs_[i]; }

 private:
  const char* Format();

  char text_[256] = "";
  job* jobs_ = nullptr;
  int capacity_ = 0;
  int count_ = 0;
  int cursor_ = 0;
};
