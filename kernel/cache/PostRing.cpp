#include "cache/PostRing.h"

#include <atomic>
#include <exception>

#include "Clock.h"
#include "base/MMapPool.h"
#include "base/Portable.h"
#include "Process.h"
#include "base/Tesmora.h"

namespace {

constexpr uint32_t kWaitStepMs = 50;
constexpr uint32_t kWaitReportMs = 20000;

std::atomic<CashJobSink> gJobSink{nullptr};

uint32_t Load(uint32_t& word) { return std::atomic_ref<uint32_t>(word).load(std::memory_order_relaxed); }
std::atomic_ref<uint32_t> Pending() { return std::atomic_ref<uint32_t>(CashQue->nPost); }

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
  return Load(CashQue->pidMain) == ts::CurrentProcessId() && Load(CashQue->tidMain) == ts::CurrentThreadId();
}

void SetCashJobSink(CashJobSink sink) { gJobSink.store(sink); }

int CurCashPost2(uint32_t oid, uint32_t time, cashval value, uint32_t attr) {
  try {
    if (!CurCashQueInit()) return 0;
    cashque* q = CashQue;
    Hold lock;
    if ((oid & kKindMask) == kPostCalc && time != 0 && IsMainThread()) {
      // The job list lives in this thread's memory: add the job directly.
      CashJobSink sink = gJobSink.load();
      cashcnf* e = sink ? CashLive(oid & kIdMask) : nullptr;
      if (e) {
        sink(e, time);
        return 1;
      }
    }
    uint32_t t0 = ts::TickCount();
    while (Pending().load() >= kPostHigh) {
      if (IsMainThread()) {
        if (Pending().load() < kPostFull) break;
        std::atomic_ref<uint32_t>(q->nLostPost).fetch_add(1);
        return 0;
      }
      lock.Release();
      ts::SleepMs(kWaitStepMs);
      if (ShutdownSet()) {
        DebugMsg("CurCashPost2(): break by bShutdown");
        return 0;
      }
      if (ts::TickCount() - t0 > kWaitReportMs) {
        DebugMsg("CurCashPost2(): Buffer full, waiting..");
        t0 = ts::TickCount();
      }
      lock.Take();
    }
    uint32_t wr = q->iPostWr % kPostRing;
    cashpost& slot = q->Post[wr];
    slot.oid = oid;
    slot.time = time;
    slot.value = value;
    slot.attr = attr;
    q->iPostWr = (wr + 1) % kPostRing;
    Pending().fetch_add(1);
    return 1;
  } catch (const std::exception& e) {
    DebugMsg("CurCashPost2(): %s", e.what());
    return 0;
  }
}

int CurCashPost(uint32_t oid, uint32_t time, double value, uint32_t attr) {
  cashval v;
  v.d = value;
  return CurCashPost2(oid, time, v, attr);
}

int CurCashPostTake(cashpost* out) {
  try {
    if (!CurCashQueInit() || Pending().load() == 0) return 0;
    cashque* q = CashQue;
    MMPOOL_LOCK(lock, mmCashQue);
    uint32_t rd = q->iPostRd % kPostRing;
    if (rd == q->iPostWr % kPostRing) return 0;
    if (out) *out = q->Post[rd];
    q->iPostRd = (rd + 1) % kPostRing;
    Pending().fetch_sub(1);
    return 1;
  } catch (const std::exception& e) {
    DebugMsg("CurCashPostTake(): %s", e.what());
    return 0;
  }
}
