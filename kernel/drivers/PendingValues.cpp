#include "drivers/PendingValues.h"

#include <errno.h>
#include <pthread.h>

#include <algorithm>
#include <exception>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/Log.h"
#include "cache/CashQue.h"
#include "cache/PostRing.h"
#include "base/MMapPool.h"
#include "base/Portable.h"
#include "base/Settings.h"
#include "NamedLock.h"
#include "Process.h"
#include "SharedMemory.h"

namespace {

constexpr char kPoolName[] = "TesmoraDLL_Pending";
constexpr uint32_t kNone = 0xFFFFFFFF;

std::mutex gLock;  // everything below
mmappool* gPool = nullptr;
std::string gPoolOf;       // the installation's name of it
bool gPoolFailed = false;  // for that installation
bool gClosed = false;      // the library unloads
uint32_t gOwner = 0;  // the process the marks are of (a forked child starts without)
std::map<const void*, uint32_t> gMarks;
int gSlot = -1;
uint32_t gPublished = 0;
// Held while this process has open sessions that no slot publishes: every
// slot was taken. Readers then hold everything back.
std::unique_ptr<ts::NamedLock> gFull;
bool gFullTold = false;

// A fork waits for a thread that is busy with the marks, so that the child
// starts with them whole and with gLock free. The child lets go of its copy
// of the mark's descriptor (flock belongs to the descriptor both share): it
// would keep the mark after this process let go of it.
[[maybe_unused]] const int gForkHandler = pthread_atfork([] { gLock.lock(); }, [] { gLock.unlock(); },
                                                         [] {
                                                           gFull.reset();
                                                           gLock.unlock();
                                                         });

// The name of the mark that sessions went unpublished.
std::string FullName() { return std::string(kPoolName) + "Full" + std::to_string(LicenzNumb); }

// Closes this process's handle when the library unloads; a late caller then
// makes no new one.
struct PoolCloser {
  ~PoolCloser() {
    std::lock_guard<std::mutex> g(gLock);
    if (gPool && MMPoolDelete(gPool)) gPool = nullptr;
    gClosed = true;
  }
} gPoolCloser;

mmappool* Pool() {
  if (gClosed) return nullptr;
  // A process that moves to another installation (tests do) takes its pool.
  const std::string of = ts::ShmName(std::to_string(LicenzNumb) + "_" + kPoolName);
  if (of != gPoolOf) {
    if (gPool) MMPoolDelete(gPool);
    gPool = nullptr;
    gPoolOf = of;
    gPoolFailed = false;
    gMarks.clear();  // sessions of the other installation
    gSlot = -1;
    gPublished = 0;
    gFull.reset();
  }
  if (!gPool && !gPoolFailed) {
    int created = 0;
    gPool = MMPoolInit(sizeof(pendingpool), kPoolName, &created, nullptr);
    gPoolFailed = gPool == nullptr;  // logged by the pool
  }
  return gPool;
}

pendingpool* View() { return static_cast<pendingpool*>(MMPoolView(gPool)); }
pendingslot* Slots() { return View()->slot; }

uint64_t Start(const pendingslot& s) { return static_cast<uint64_t>(s.startHi) << 32 | s.startLo; }

// This process's slot: its own again, else a free one or one of a process
// that is gone. -1 when every slot is taken.
int Claim(uint32_t pid) {
  const uint64_t start = ts::ProcessStartTicks(pid);
  MMPOOL_LOCK(lock, gPool);
  pendingslot* slots = Slots();
  int free = -1;
  for (uint32_t i = 0; i < kPendingSlots; ++i) {
    const pendingslot& s = slots[i];
    if (s.pid == pid && Start(s) == start) return static_cast<int>(i);
    if (free < 0 && (s.pid == 0 || !ts::ProcessAlive(s.pid, Start(s)))) free = static_cast<int>(i);
  }
  if (free >= 0) {
    pendingslot& s = slots[free];
    std::atomic_ref<uint32_t>(s.since).store(0);
    s.pid = pid;
    s.startLo = static_cast<uint32_t>(start);
    s.startHi = static_cast<uint32_t>(start >> 32);
  }
  return free;
}

// Lets go of this process's slot: none of its sessions is open.
void Release() {
  gFull.reset();
  gPublished = 0;
  if (gSlot < 0) return;
  const uint64_t start = ts::ProcessStartTicks(gOwner);
  {
    MMPOOL_LOCK(lock, gPool);
    pendingslot& s = Slots()[gSlot];
    if (s.pid == gOwner && Start(s) == start) {
      std::atomic_ref<uint32_t>(s.since).store(0);
      s.pid = 0;
      s.startLo = s.startHi = 0;
      // Everything this process's sessions read is in the ring, up to here:
      // a stop that waits for its sessions takes the ring up to the last close.
      if (CashQue) {
        pendingpool* p = View();
        std::atomic_ref<uint32_t>(p->closedWr).store(std::atomic_ref<uint32_t>(CashQue->iPostWr).load());
        std::atomic_ref<uint32_t>(p->closes).fetch_add(1);
      }
    }
  }
  gSlot = -1;
}

// Publishes the earliest time of this process's sessions (0: none open).
// True when every slot was taken the first time: the caller logs it.
bool Publish(uint32_t since) {
  if (!Pool()) return false;
  if (since == 0) {
    Release();
    return false;
  }
  if (gSlot < 0) gSlot = Claim(gOwner);
  if (gSlot < 0) {
    // Unpublished, the sessions still hold exports back: the mark says so.
    if (!gFull) gFull = ts::NamedLock::HoldShared(FullName());
    const bool tell = !gFullTold;
    gFullTold = true;
    return tell;
  }
  if (since != gPublished) std::atomic_ref<uint32_t>(Slots()[gSlot].since).store(since);
  gPublished = since;
  gFull.reset();  // published now
  return false;
}

}  // namespace

void PendingMark(const void* session, uint32_t since) try {
  bool full = false;
  {
    std::lock_guard<std::mutex> g(gLock);
    const uint32_t pid = ts::CurrentProcessId();
    if (pid != gOwner) {
      gMarks.clear();
      gSlot = -1;
      gPublished = 0;
      gFullTold = false;  // a process of its own says so itself
      gOwner = pid;
    }
    Pool();
    if (since) gMarks[session] = since;
    else gMarks.erase(session);
    uint32_t earliest = 0;
    for (const auto& [s, t] : gMarks) earliest = earliest ? std::min(earliest, t) : t;
    full = Publish(earliest);
  }
  if (full)
    FormatLog(5, "%s: all %u places are taken (process %u, %s); while this process's driver sessions are open, "
                 "exports answer no later than their start",
              kPoolName, kPendingSlots, ts::CurrentProcessId(), program_invocation_short_name);
} catch (const std::exception& e) {
  DebugMsg("PendingMark(): %s", e.what());
}

uint32_t PendingSince() try {
  std::vector<pendingslot> marked;
  {
    std::lock_guard<std::mutex> g(gLock);
    if (!Pool()) return kNone;
    MMPOOL_LOCK(lock, gPool);
    pendingslot* slots = Slots();
    for (uint32_t i = 0; i < kPendingSlots; ++i) {
      pendingslot s = slots[i];
      s.since = std::atomic_ref<uint32_t>(slots[i].since).load();
      if (s.pid && s.since) marked.push_back(s);
    }
  }
  // A live process whose sessions no slot holds: nothing is promised.
  if (ts::NamedLock::HeldByAny(FullName())) return 0;
  uint32_t since = kNone;
  for (const pendingslot& s : marked)
    if (ts::ProcessAlive(s.pid, Start(s))) since = std::min(since, s.since);
  return since;
} catch (const std::exception& e) {
  DebugMsg("PendingSince(): %s", e.what());
  return kNone;
}

bool PendingLastClose(PendingClose* out) try {
  std::lock_guard<std::mutex> g(gLock);
  if (!Pool()) return false;
  MMPOOL_LOCK(lock, gPool);
  pendingpool* p = View();
  out->closes = std::atomic_ref<uint32_t>(p->closes).load();
  out->wr = std::atomic_ref<uint32_t>(p->closedWr).load();
  return true;
} catch (const std::exception& e) {
  DebugMsg("PendingLastClose(): %s", e.what());
  return false;
}

uint32_t PendingPosted() try {
  if (!CashQue) return kNone;
  uint32_t since = kNone;
  CASH_LOCK(lock);
  const uint32_t wr = CashQue->iPostWr % kPostRing;
  std::string lost;
  const cashjournal* j = CashJournal();
  uint32_t i = j ? CashJournalFirst(*j, CashQue->iPostRd, wr, &lost) : CashQue->iPostRd;
  for (i %= kPostRing; i != wr; i = (i + 1) % kPostRing) {
    const cashpost& p = CashQue->Post[i];
    if ((p.oid & kKindMask) == kPostArchive) since = std::min(since, p.time);
  }
  return since;
} catch (const std::exception& e) {
  DebugMsg("PendingPosted(): %s", e.what());
  return kNone;
}

const char* PendingUnstored(uint32_t to) {
  if (!CashQue || CashMainAlive()) return nullptr;
  const uint32_t oldest = PendingPosted();
  return oldest != kNone && (to == 0 || oldest < to) ? kPendingNoServer : nullptr;
}

const char* PendingOpen(uint32_t to) {
  if (IsMainThread()) return nullptr;  // the main thread's own reads (calculations) are not told
  const uint32_t since = PendingSince();
  return since != kNone && (to == 0 || since < to) ? kPendingSessions : nullptr;
}

uint32_t PendingTo(uint32_t from, uint32_t to) {
  // Sessions first: one that ends after this has posted before the ask.
  const uint32_t sessions = PendingSince();
  CurCashSeeStored();
  return std::max(from, std::min({to, sessions, PendingPosted()}));
}
