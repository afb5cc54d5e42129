#include "cache/PostRing.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <string>

#include "Clock.h"
#include "base/Log.h"
#include "base/MMapPool.h"
#include "base/Portable.h"
#include "Process.h"
#include "base/Tesmora.h"

namespace {

constexpr uint32_t kWaitStepMs = 50;
constexpr uint32_t kWaitPollMs = 1;
constexpr uint32_t kWaitReportMs = 20000;
constexpr uint32_t kEmptyPauses = 64;
constexpr uint32_t kStopQuietMs = 10000;  // at a stop, a wait for room ends once nothing was taken this long

std::atomic<CashJobSink> gJobSink{nullptr};
std::atomic<CashValueSink> gValueSink{nullptr};
uint32_t gTaken = 0;                // slot of the post taken last
std::mutex gTakeMutex;  // takers of this process, one at a time

uint32_t Load(uint32_t& word) { return std::atomic_ref<uint32_t>(word).load(std::memory_order_relaxed); }
std::atomic_ref<uint32_t> Pending() { return std::atomic_ref<uint32_t>(CashQue->nPost); }

std::atomic_ref<uint32_t> Done() { return std::atomic_ref<uint32_t>(CashJournal()->iPostDone); }
std::atomic_ref<uint32_t> Kept() { return std::atomic_ref<uint32_t>(CashJournal()->bKept); }
// Slots in use: pending posts, and while the journal is kept those taken but
// not yet stored.
uint32_t Occupied(const cashque* q) {
  if (!Kept().load(std::memory_order_relaxed)) return Pending().load(std::memory_order_relaxed);
  const uint32_t wr = std::atomic_ref<uint32_t>(const_cast<uint32_t&>(q->iPostWr)).load(std::memory_order_relaxed);
  return (wr + kPostRing - Done().load(std::memory_order_relaxed) % kPostRing) % kPostRing;
}

// The calling thread's bound of its waits for room (PostWaitBound).
thread_local bool tBounded = false;
thread_local uint32_t tDeadline = 0;
bool BoundPassed() { return tBounded && ts::TickDelta(tDeadline, ts::TickCount()) >= 0; }

bool ShutdownSet() { return std::atomic_ref<uint32_t>(TsShared().bShutdown).load() != 0; }

// The pool lock, released on the way out when held.
class Hold {
 public:
  Hold() { Take(); }
  ~Hold() {
    if (held_) MMPoolLeave(mmCashQue);
  }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  void Take() {
    _MMPoolEnter(mmCashQue, __FILE__, __LINE__);
    held_ = true;
  }
  void Release() {
    held_ = false;
    MMPoolLeave(mmCashQue);
  }

 private:
  bool held_ = false;
};

}  // namespace

bool IsMainThread() {
  if (!CashQue) return false;
  // The thread id first: it sits apart from the ring's busy indexes.
  return Load(CashQue->tidMain) == ts::CurrentThreadId() && Load(CashQue->pidMain) == ts::CurrentProcessId();
}

void SetCashJobSink(CashJobSink sink) { gJobSink.store(sink); }
void SetCashValueSink(CashValueSink sink) { gValueSink.store(sink); }

namespace {

// A post of the main thread that its consumer takes without the ring.
bool OwnPost(const cashpost& p, bool main) {
  if (!main) return false;
  const uint32_t kind = p.oid & kKindMask;
  return (kind == kPostCalc && p.time != 0) || (kind == kPostArchive && gValueSink.load());
}

// Places one post with the lock held (it may be let go while waiting for
// room): 1 done, 0 dropped or the wait ended by shutdown. On 0 the lock may
// be let go: the caller places nothing more.
int Place(cashque* q, Hold& lock, const cashpost& p, bool main) {
  if ((p.oid & kKindMask) == kPostCalc && p.time != 0 && main) {
    // The job list lives in this thread's memory: add the job directly.
    CashJobSink sink = gJobSink.load();
    cashcnf* e = sink ? CashLive(p.oid & kIdMask) : nullptr;
    if (e) {
      sink(e, p.time);
      return 1;
    }
  }
  if ((p.oid & kKindMask) == kPostArchive && main) {
    CashValueSink sink = gValueSink.load();
    if (sink && sink(p)) return 1;
  }
  uint32_t t0 = ts::TickCount(), quietSince = 0, quietRd = 0;
  bool watching = false;  // a stop or a missing main thread is being watched
  while (Occupied(q) >= kPostHigh) {
    if (main) {
      if (Occupied(q) < kPostFull) break;
      std::atomic_ref<uint32_t>(q->nLostPost).fetch_add(1);
      return 0;
    }
    // The caller's bound has come: the post stays with it.
    if (BoundPassed()) return 0;
    lock.Release();
    // One step, left as soon as the consumer has made room or the caller's
    // bound comes.
    for (uint32_t ms = 0; ms < kWaitStepMs && Occupied(q) >= kPostHigh && !BoundPassed(); ms += kWaitPollMs)
      ts::SleepMs(kWaitPollMs);
    // At a stop the main thread still takes what waits, and makes room, until
    // it ends: the wait ends when no main thread is left, or it took nothing
    // for kStopQuietMs. A main thread that ended without a stop (killed)
    // takes nothing either: once none lives, the wait ends when nothing was
    // taken for kStopQuietMs (a server started meanwhile takes posts again).
    const bool stop = ShutdownSet();
    const bool alive = CashMainAlive() != 0;
    if (stop || !alive) {
      const uint32_t rd = Load(q->iPostRd), now = ts::TickCount();
      if (!watching || rd != quietRd) {
        watching = true;
        quietSince = now;
        quietRd = rd;
      }
      if (stop && !alive) {
        DebugMsg("CurCashPost2(): break by bShutdown");
        return 0;
      }
      if (ts::TicksSince(quietSince, now) >= kStopQuietMs) {
        if (stop)
          DebugMsg("CurCashPost2(): break by bShutdown");
        else
          DebugMsg("CurCashPost2(): no server takes posts (no main thread for %u ms)", kStopQuietMs);
        return 0;
      }
    } else {
      watching = false;
    }
    if (ts::TicksSince(t0) > kWaitReportMs) {
      DebugMsg("CurCashPost2(): Buffer full, waiting..");
      t0 = ts::TickCount();
    }
    lock.Take();
  }
  const uint32_t wr = q->iPostWr % kPostRing;
  q->Post[wr] = p;
  std::atomic_ref<uint32_t>(q->iPostWr).store((wr + 1) % kPostRing, std::memory_order_release);
  Pending().fetch_add(1);
  return 1;
}

// Places the leading posts that need no job sink and find room at once, in
// one copy: how many.
int PlaceRun(cashque* q, const cashpost* posts, int n, bool main) {
  const uint32_t pending = Occupied(q);
  const uint32_t mark = main ? kPostFull : kPostHigh;
  int k = 0;
  while (k < n && pending + k < mark && !OwnPost(posts[k], main)) ++k;
  const uint32_t wr = q->iPostWr % kPostRing;
  for (int i = 0; i < k; ++i) q->Post[(wr + i) % kPostRing] = posts[i];
  if (k) {
    std::atomic_ref<uint32_t>(q->iPostWr).store((wr + k) % kPostRing, std::memory_order_release);
    Pending().fetch_add(k);
  }
  return k;
}

// Posts this process placed from outside the main thread.
std::atomic<uint32_t> gPlacedHere{0};

}  // namespace

PostWaitBound::PostWaitBound(uint32_t deadline) : hadBound_(tBounded), hadDeadline_(tDeadline) {
  tBounded = true;
  tDeadline = deadline;
}

PostWaitBound::~PostWaitBound() {
  tBounded = hadBound_;
  tDeadline = hadDeadline_;
}

int CurCashPost2(uint32_t oid, uint32_t time, cashval value, uint32_t attr) {
  const cashpost p{oid, time, value, attr};
  return CurCashPostN(&p, 1);
}

int CurCashPostN(const cashpost* posts, int n) {
  try {
    if (n <= 0) return 0;
    if (!CurCashQueInit()) return 0;
    cashque* q = CashQue;
    const bool main = IsMainThread();
    int placed = 0;
    if (main) {
      // The main thread's own archive values go to its consumer's queue,
      // beside the ring: no lock.
      CashValueSink sink = gValueSink.load();
      while (placed < n && sink && (posts[placed].oid & kKindMask) == kPostArchive && sink(posts[placed])) ++placed;
      if (placed == n) return placed;
    }
    Hold lock;
    for (int i = placed; i < n;) {
      const int k = PlaceRun(q, posts + i, n - i, main);
      placed += k;
      i += k;
      if (i < n) {
        if (!Place(q, lock, posts[i], main)) {
          // The rest keeps its order with the caller; the main thread's
          // posts are dropped and counted.
          if (main) std::atomic_ref<uint32_t>(q->nLostPost).fetch_add(static_cast<uint32_t>(n - i - 1));
          break;
        }
        ++placed;
        ++i;
      }
    }
    if (!main && placed > 0) gPlacedHere.fetch_add(static_cast<uint32_t>(placed));
    return placed;
  } catch (const std::exception& e) {
    DebugMsg("CurCashPost2(): %s", e.what());
    return 0;
  }
}

uint32_t CurCashPlacedHere() { return gPlacedHere.load(); }

int CurCashPost(uint32_t oid, uint32_t time, double value, uint32_t attr) {
  cashval v;
  v.d = value;
  return CurCashPost2(oid, time, v, attr);
}

int CurCashPostTake(cashpost* out) {
  try {
    if (!CurCashQueInit()) return 0;
    if (Pending().load(std::memory_order_relaxed) == 0) {
      // Callers poll an empty ring: a short pause (about a microsecond)
      // leaves the ring's indexes to the producers meanwhile, instead of
      // pulling them away between every two posts.
      for (uint32_t i = 0; i < kEmptyPauses; ++i) __builtin_ia32_pause();
      return 0;
    }
    cashque* q = CashQue;
    // The main thread is the ring's only reader: it takes without the cache
    // lock. Producers publish a slot by moving iPostWr past it, and reuse it
    // only once nPost, lowered after the copy, lets them.
    std::lock_guard<std::mutex> one(gTakeMutex);
    const uint32_t rd = Load(q->iPostRd) % kPostRing;
    if (rd == std::atomic_ref<uint32_t>(q->iPostWr).load(std::memory_order_acquire) % kPostRing) return 0;
    cashpost& slot = q->Post[rd];
    if (out) *out = slot;
    const bool kept = Kept().load(std::memory_order_relaxed) != 0;
    // A taken slot is the consumer's until committed: no producer writes it.
    if (kept && (slot.oid & kKindMask) == kPostString) slot.oid = kPostVoid;
    gTaken = rd;
    std::atomic_ref<uint32_t>(q->iPostRd).store((rd + 1) % kPostRing, std::memory_order_release);
    if (!kept) Done().store((rd + 1) % kPostRing, std::memory_order_release);
    Pending().fetch_sub(1);
    return 1;
  } catch (const std::exception& e) {
    DebugMsg("CurCashPostTake(): %s", e.what());
    return 0;
  }
}

int CurCashPostUntake() {
  try {
    if (!CurCashQueInit()) return 0;
    cashque* q = CashQue;
    std::lock_guard<std::mutex> one(gTakeMutex);
    const uint32_t rd = Load(q->iPostRd) % kPostRing;
    // Only the post taken last, while the journal still holds its slot.
    if (!Kept().load() || (gTaken + 1) % kPostRing != rd || PostJournalUnsaved() == 0) return 0;
    std::atomic_ref<uint32_t>(q->iPostRd).store(gTaken, std::memory_order_release);
    Pending().fetch_add(1);
    return 1;
  } catch (const std::exception& e) {
    DebugMsg("CurCashPostUntake(): %s", e.what());
    return 0;
  }
}

void PostJournalKeep(bool on) {
  if (!CurCashQueInit()) return;
  // Unsaved posts stay protected until a later consumer has stored them.
  Kept().store(on || PostJournalUnsaved() != 0 ? 1 : 0);
}
bool PostJournalKept() { return CurCashQueInit() && Kept().load() != 0; }

uint32_t PostJournalMark() {
  if (!CurCashQueInit()) return 0;
  return std::atomic_ref<uint32_t>(CashQue->iPostRd).load(std::memory_order_acquire) % kPostRing;
}

uint32_t PostJournalTaken() { return gTaken; }

void PostJournalCommit(uint32_t mark) {
  if (!CurCashQueInit()) return;
  // Only forward, and never past what was taken.
  const uint32_t done = Done().load() % kPostRing;
  const uint32_t rd = PostJournalMark();
  const uint32_t ahead = (mark + kPostRing - done) % kPostRing;
  if (mark >= kPostRing || ahead > (rd + kPostRing - done) % kPostRing) return;
  Done().store(mark, std::memory_order_release);
}

void PostJournalRewrite(uint32_t slot, const cashpost& p) {
  if (!CurCashQueInit() || !Kept().load() || slot >= kPostRing) return;
  // Between the committed mark and the taking index: the consumer's own.
  const uint32_t done = Done().load() % kPostRing;
  if ((slot + kPostRing - done) % kPostRing >= (PostJournalMark() + kPostRing - done) % kPostRing) return;
  CashQue->Post[slot] = p;
}

uint32_t PostJournalUnsaved() {
  if (!CurCashQueInit() || !Kept().load()) return 0;
  return (PostJournalMark() + kPostRing - Done().load() % kPostRing) % kPostRing;
}

uint32_t PostJournalReplay() {
  try {
    if (!CurCashQueInit()) return 0;
    cashque* q = CashQue;
    std::string lost;
    uint32_t pending;
    {
      std::lock_guard<std::mutex> one(gTakeMutex);
      Hold lock;
      cashjournal* j = CashJournal();
      const uint32_t rd = Load(q->iPostRd) % kPostRing, wr = Load(q->iPostWr) % kPostRing;
      cashjournal now{j->magic, Done().load(), Kept().load()};
      // No journal kept, or a mark that can't be: nothing unsaved.
      const uint32_t done = CashJournalFirst(now, rd, wr, &lost);
      Done().store(done);
      j->magic = kJournalMagic;
      std::atomic_ref<uint32_t>(q->iPostRd).store(done, std::memory_order_release);
      pending = (wr + kPostRing - done) % kPostRing;
      Pending().store(pending);
    }
    if (!lost.empty()) Log(7, lost.c_str());
    return pending;
  } catch (const std::exception& e) {
    DebugMsg("PostJournalReplay(): %s", e.what());
    return 0;
  }
}
