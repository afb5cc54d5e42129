// The pass iterator over a device's job queue: a step asks for one job at a
// time, reports how its read went, and the iterator marks served jobs done,
// walks the queue again for the ones that failed (at most three passes) and
// gives up early when the line has become too poor (the line-quality
// filter). A job whose answer did not end is not handed out again: it
// stays due, and the iteration goes on with the others.
//
//   jobs it;
//   for (const QueEntry* q = it.Start(queue); q; q = it.Next(queue, r))
//     r = read(*q);
#pragma once

#include <cstdint>
#include <vector>

#include "JobQueue.h"

// The line-quality filter: 0.85 of the old figure and 0.15 of the sample
// (1000 for a result above 0, else 0), truncated toward zero.
int32_t LineQualityStep(int32_t quality, int result);
// Below this figure the line is too poor to go on.
constexpr int32_t kPoorLine = 500;

class jobs {
 public:
  // A result that gives no verdict: the job stays, the quality is kept.
  static constexpr int kNoVerdict = -100;
  // A result that leaves the job due and sets it aside for the iteration
  // (it served nothing as a whole); the quality is kept.
  static constexpr int kSetAside = -101;

  // qsort order of a queue: pending jobs first, by object id, then by time;
  // done jobs are not ordered among themselves.
  static int CmpQue(const void* a, const void* b);
  // Sorts the queue and cuts the done jobs off its end (duplicates stay): 1.
  static int Pack(JobQueue& q);

  // Starts an iteration: the first pending job, or nullptr. The job handed
  // out is a copy held here, valid until the next call, whatever the
  // kernel's thread adds to the queue meanwhile.
  const QueEntry* Start(JobQueue& q);
  // Reports the result of the job last handed out (kNoVerdict: none) and
  // gives the next one, or nullptr when the iteration ends. `ended` false:
  // the job's answer did not end; it stays due and is set aside.
  const QueEntry* Next(JobQueue& q, int result, bool ended = true);

  int32_t quality = 1000;
  uint32_t index = 0;
  uint32_t tries = 1;

  // ---- readers that mark their own jobs (Holmvat)
  // false: a good result leaves the job handed out as it is; the reader
  // marks done the jobs it served.
  bool markServed = true;

 private:
  // A job set aside (not handed out again in this iteration).
  bool Aside(const QueEntry& e) const;
  QueEntry cur_{};
  std::vector<QueEntry> aside_;
};
