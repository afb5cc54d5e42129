// A device's queue of kernel jobs: each asks for one object (by its MemInd)
// from a given time on. The kernel's thread adds jobs while the driver
// thread serves them, so every operation holds the instance lock of the
// driver that owns the queue.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

class extdll;

// One job; time 0 marks it done (it stays until the queue is packed).
struct QueEntry {
  uint32_t time;
  uint32_t id;  // MemInd
};
static_assert(sizeof(QueEntry) == 8);

// The order of service: pending jobs first, by object id, then by time;
// done jobs compare equal among themselves.
bool CmpQue(const QueEntry& a, const QueEntry& b);

class JobQueue {
 public:
  static constexpr uint32_t kStep = 200;  // entries added when the array is full

  explicit JobQueue(extdll* owner) : owner_(owner) {}
  JobQueue(const JobQueue&) = delete;
  JobQueue& operator=(const JobQueue&) = delete;

  // 1 queued or already there (done entries count); 0 refused: the standard
  // objects 500 to 504, or out of memory (then the whole queue is dropped).
  int Add(uint32_t id, uint32_t time);
  // Marks done the entries of the id with that time (0: every time); the count.
  int Del(uint32_t id, uint32_t time);
  // Index of the last entry of the id (pending only, when asked); -1 none.
  int FindMID(uint32_t id, bool pendingOnly);
  // The oldest (or newest) pending time of the id; 0 when none.
  uint32_t FindTm(uint32_t id, bool oldest);
  // Narrows [from, to] to the oldest and newest pending job of the id (0:
  // any) inside it; false, and both left, when none lies inside.
  bool ReduceTm(uint32_t id, uint32_t* from, uint32_t* to);
  // Marks done the pending entries of the id (0: any) in the period (a
  // ReduceSecond code) that holds `time`; the count.
  int DelAllPeriod(uint32_t id, uint32_t time, int period);
  // Sorts, drops done entries and duplicates: 1.
  int Pack();
  // Sorts and cuts the done entries off the end; duplicates stay: 1.
  int Sort();
  // Frees the array.
  void Destroy();

  // Copies of the entries (all, or the pending ones) for walks that call
  // out while the kernel's thread may add jobs.
  std::vector<QueEntry> Snapshot(bool pendingOnly);
  // The first pending entry in the queue's order; false when none.
  bool First(QueEntry* out);
  uint32_t Count();
  uint32_t Capacity();

  // ---- walks by position (the Zavek driver): entries keep their places
  // until the next sort, so a walk can read one at a time without holding
  // the lock across its exchanges. A copy of entry i; {0, 0} past the end.
  QueEntry At(uint32_t i);

 private:
  friend class jobs;  // walks the entries under the owner's lock
  static uint64_t Key(uint32_t id, uint32_t time) { return uint64_t{id} << 32 | time; }
  // Sort's work, for a caller that holds the lock.
  void SortLocked();
  // Marks entry i done (it is pending).
  void DoneLocked(uint32_t i);
  // The position of the pending entry {time, id}; -1 when none.
  int64_t FindLocked(uint32_t id, uint32_t time) const;
  // Builds the indexes anew after the entries moved.
  void ReindexLocked();
  void ClearLocked();

  extdll* owner_;
  // The entries in the queue's order: as they came, until sorted.
  std::vector<QueEntry> items_;
  uint32_t cap_ = 0;  // the array's size in steps of kStep, as reported
  // Where each entry stands: by {id, time} (a done entry under time 0, any
  // one of them) and the positions of each id's entries, ascending.
  std::unordered_map<uint64_t, uint32_t> where_;
  std::unordered_map<uint32_t, std::vector<uint32_t>> byId_;
  // The first position that may hold a pending entry.
  uint32_t firstPending_ = 0;
};
