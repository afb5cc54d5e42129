#include "cache/CashQue.h"
#include "cache/PostRing.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "Clock.h"
#include "base/Log.h"
#include "base/MMapPool.h"
#include "base/Portable.h"
#include "Process.h"
#include "base/RBTree.h"
#include "base/SMsg.h"
#include "cache/SMsgRing.h"
#include "base/Settings.h"
#include "base/Tesmora.h"
#include "TsError.h"
#include "WordWait.h"

cashque* CashQue = nullptr;
mmappool* mmCashQue = nullptr;
int szCash = 0;
rbtree* CurCash = nullptr;
rbtree* MemIndCash = nullptr;
uint32_t nCashLocal = 0;
uint32_t* pNewCur = nullptr;
int nNewCur = 0;
int szNewCur = 0;

namespace {

constexpr const char* kPoolName = "TesmoraDLL_CashQue";

std::mutex gInitMutex;
std::atomic<bool> gMapped{false};
bool gRefused = false;        // the pool was made for another size
uint32_t gMemIndGen = 0;      // key generation MemIndCash was built for

// Found while the pool is mapped (gInitMutex held), logged once it is:
// warnings, and the posts of a file made for another size that were not
// yet stored, to be placed into the new ring.
std::vector<std::string> gNotes;
std::vector<cashpost> gLeft;

uint32_t Load(const uint32_t& word) {
  return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(word)).load(std::memory_order_relaxed);
}

char* Base() { return reinterpret_cast<char*>(CashQue); }
uint32_t* WordAt(uint32_t off) { return reinterpret_cast<uint32_t*>(Base() + off); }

// End of the string area (the process's szCash, not the shrinking field).
uint32_t StringEnd() { return kCashFirstEntry + kCashEntrySize * static_cast<uint32_t>(szCash); }
// Lowest offset the string area may reach now.
uint32_t StringFloor() { return kCashFirstEntry + kCashEntrySize * CashQue->szCash; }

// The key generation: raised whenever an entry's memory index changes. It
// lives in the spare bytes above the string area.
uint32_t& KeyGen() { return *WordAt(StringEnd()); }

bool OwnsLock() {
  const _mmaphdr* h = mmCashQue->view;
  return Load(h->ownerThread) == ts::CurrentThreadId() && Load(h->ownerProcess) == ts::CurrentProcessId();
}

// Number of entries in use, bounded by what the pool can hold.
uint32_t EntriesInUse() {
  uint32_t n = CashQue->nCash;
  return n > static_cast<uint32_t>(szCash) ? static_cast<uint32_t>(szCash) : n;
}

void IndexEntry(uint32_t index, bool memInd) {
  cashcnf* e = CashEntry(index);
  uint32_t off = CashOffset(e);
  RBTreeInsert(CurCash, e->oid, off);
  if (memInd && e->oid < kKindDevice) RBTreeInsert(MemIndCash, e->MemInd, off);
}

void IndexNew() {
  uint32_t n = EntriesInUse();
  for (uint32_t i = nCashLocal; i < n; ++i) IndexEntry(i, true);
  if (n > nCashLocal) nCashLocal = n;
}

void RebuildMemInd() {
  RBTreeDestroy(MemIndCash);
  MemIndCash = RBTreeInit(1000, 0, nullptr);
  if (!MemIndCash) TsThrow("LockCash(): no memory for the indexes");
  for (uint32_t i = 1; i < nCashLocal; ++i) {
    cashcnf* e = CashEntry(i);
    if (e->oid < kKindDevice) RBTreeInsert(MemIndCash, e->MemInd, CashOffset(e));
  }
  gMemIndGen = KeyGen();
}

void RebuildAll() {
  RBTreeDestroy(CurCash);
  CurCash = RBTreeInit(1000, kRBUnique, nullptr);
  if (!CurCash) TsThrow("LockCash(): no memory for the indexes");
  nCashLocal = 1;
  IndexNew();
  RebuildMemInd();
}

// The indexed entry of `key` (deleted or not); lock held.
cashcnf* Lookup(uint32_t key) {
  uint32_t off = RBTreeFindData(CurCash, key);
  if (!off) return nullptr;
  cashcnf* e = CashEntryAt(off);
  if (e && e->oid == key) return e;
  RebuildAll();  // an entry changed its object id: the index is stale
  return CashEntryAt(RBTreeFindData(CurCash, key));
}

// Text of a string field; the empty text for 0.
const char* FieldText(uint32_t off) {
  const char* s = off ? StrCash(static_cast<int>(off)) : nullptr;
  return s ? s : "";
}

bool SameText(uint32_t field, const char* text) { return std::strcmp(FieldText(field), text ? text : "") == 0; }

void Unlink(cashcnf* e) {
  cashcnf* next = CashEntryAt(e->oNext);
  cashcnf* prev = CashEntryAt(e->oPrev);
  if (next) next->oPrev = e->oPrev;
  if (prev) prev->oNext = e->oNext;
}

bool Linked(const cashcnf* e) {
  uint32_t off = CashOffset(e);
  cashcnf* next = CashEntryAt(e->oNext);
  cashcnf* prev = CashEntryAt(e->oPrev);
  return next && prev && next->oPrev == off && prev->oNext == off;
}

void Append(cashcnf* e, uint32_t kind) {
  uint32_t s = CashSentinel(kind);
  cashcnf* head = CashEntryAt(s);
  uint32_t off = CashOffset(e);
  cashcnf* last = CashEntryAt(head->oPrev);
  e->oNext = s;
  e->oPrev = head->oPrev;
  if (last) last->oNext = off;
  head->oPrev = off;
}

// Takes e out of its device's parameter chain.
void UnchainParam(cashcnf* e) {
  cashcnf* dev = Lookup(kKindDevice | (e->DevId & kIdMask));
  if (!dev || (dev->flags & kCashDeleted)) return;
  uint32_t off = CashOffset(e);
  uint32_t* link = &dev->dev.oParams;
  for (uint32_t steps = 0; steps <= CashQue->nCash; ++steps) {
    if (*link == off) {
      *link = e->oDevNext;
      return;
    }
    cashcnf* p = CashEntryAt(*link);
    if (!p || (p->oid & kIdMask) == 0) return;
    link = &p->oDevNext;
  }
}

void LogOnce(const char* text) {
  Log0(text);
  DebugMsg("%s", text);
}

}  // namespace

uint32_t CashEntryCount(int maxObjects) {
  int64_t m = maxObjects < 0 ? 0 : maxObjects;
  int64_t n = 3 * m / 2;
  if (n * kCashEntrySize + kCashFixed > kCashMaxUser) n = kCashCapEntries;
  return static_cast<uint32_t>(n);
}

uint32_t CashPoolSize(int maxObjects) { return CashEntryCount(maxObjects) * kCashEntrySize + kCashFixed; }

void CurCashQueInitCB(mmappool* pool) {
  cashque* q = static_cast<cashque*>(MMPoolView(pool));
  q->szCash = static_cast<uint32_t>(szCash);
  q->oStrTop = kCashFirstEntry + kCashEntrySize * static_cast<uint32_t>(szCash);
  for (uint32_t k = 0; k < 8; ++k) {
    uint32_t s = 48 + kCashEntrySize * k;
    q->Kinds[k].oNext = q->Kinds[k].oPrev = s;
    q->Kinds[k].oid = k << 28;
  }
  q->nCash = 1;
  cashjournal* j = reinterpret_cast<cashjournal*>(reinterpret_cast<char*>(q) + kCashFirstEntry +
                                                  kCashEntrySize * static_cast<uint32_t>(szCash) + kJournalAt);
  j->magic = kJournalMagic;
  j->iPostDone = 0;
  j->bKept = 0;
}

cashjournal* CashJournal() { return CashQue ? reinterpret_cast<cashjournal*>(Base() + StringEnd() + kJournalAt) : nullptr; }

uint32_t CashJournalFirst(const cashjournal& j, uint32_t rd, uint32_t wr, std::string* lost) {
  if (lost) lost->clear();
  if (j.magic != kJournalMagic || !j.bKept) return rd;
  const uint32_t done = j.iPostDone;
  const uint32_t unsaved = (rd + kPostRing - done % kPostRing) % kPostRing;
  if (done < kPostRing && unsaved <= (wr + kPostRing - done) % kPostRing) return done;
  if (lost) {
    char text[300];
    std::snprintf(text, sizeof text,
                  "@1%s: the journal's mark %u cannot be right (read %u, write %u); %u posts taken and not "
                  "known to be stored are not taken again",
                  kPoolName, done, rd, wr, unsaved);
    *lost = text;
  }
  return rd;
}

namespace {

cashjournal* JournalIn(cashque* q, uint32_t entries) {
  return reinterpret_cast<cashjournal*>(reinterpret_cast<char*>(q) + kCashFirstEntry + kCashEntrySize * entries +
                                        kJournalAt);
}

// A pool made for another number of objects: the posts not yet stored
// (those taken and not committed, and those pending) are kept for the new
// ring. Command lines stay behind: their atoms go with the pool.
void TakeLeftover(cashque* q, uint32_t size) {
  gLeft.clear();
  if (size < kCashFixed || q->iPostRd >= kPostRing || q->iPostWr >= kPostRing) return;
  const uint32_t wr = q->iPostWr;
  std::string lost;
  uint32_t i = CashJournalFirst(*JournalIn(q, (size - kCashFixed) / kCashEntrySize), q->iPostRd, wr, &lost);
  if (!lost.empty()) gNotes.push_back(lost);
  for (; i != wr; i = (i + 1) % kPostRing) {
    const uint32_t kind = q->Post[i].oid & kKindMask;
    if (kind != kPostString && kind != kPostVoid) gLeft.push_back(q->Post[i]);
  }
  char text[300];
  std::snprintf(text, sizeof text,
                "@1CurCashQueInit(): %s held %u bytes, OBJ=%d needs %u: made anew, %u posts not yet stored "
                "carried over",
                kPoolName, size, MaxObjects, CashPoolSize(MaxObjects), static_cast<unsigned>(gLeft.size()));
  gNotes.push_back(text);
}

// Places the posts carried over from a pool of another size (lock held).
void PlaceLeftover() {
  cashque* q = CashQue;
  size_t n = 0;
  for (; n < gLeft.size() && q->nPost < kPostFull; ++n) {
    const uint32_t wr = q->iPostWr % kPostRing;
    q->Post[wr] = gLeft[n];
    std::atomic_ref<uint32_t>(q->iPostWr).store((wr + 1) % kPostRing, std::memory_order_release);
    std::atomic_ref<uint32_t>(q->nPost).fetch_add(1);
  }
  if (n < gLeft.size()) {
    char text[200];
    std::snprintf(text, sizeof text, "@2CurCashQueInit(): no room for %u posts carried over",
                  static_cast<unsigned>(gLeft.size() - n));
    gNotes.push_back(text);
  }
  gLeft.clear();
}

}  // namespace

int CurCashQueRecoverCB(mmappool* pool) {
  cashque* q = static_cast<cashque*>(MMPoolView(pool));
  const uint32_t entries = static_cast<uint32_t>(szCash);
  if (pool->view->size != CashPoolSize(MaxObjects)) {
    TakeLeftover(q, pool->view->size);
    return 0;
  }
  if (q->szCash == 0 || q->szCash > entries || q->nCash == 0 || q->nCash > q->szCash ||
      q->iPostRd >= kPostRing || q->iPostWr >= kPostRing || q->iSMsgRd >= kSMsgRing || q->iSMsgWr >= kSMsgRing)
    return 0;
  // Posts taken but not stored when the last holder ended are taken again:
  // the read index goes back to the first unsaved post.
  cashjournal* j = JournalIn(q, entries);
  std::string lost;
  const uint32_t first = CashJournalFirst(*j, q->iPostRd, q->iPostWr, &lost);
  if (!lost.empty()) gNotes.push_back(lost);
  j->magic = kJournalMagic;
  j->iPostDone = first;
  if (first == q->iPostRd) j->bKept = 0;
  q->iPostRd = first;
  // A post or message counted or not when its writer died: the indexes tell.
  q->nPost = (q->iPostWr + kPostRing - q->iPostRd) % kPostRing;
  q->nSMsg = (q->iSMsgWr + kSMsgRing - q->iSMsgRd) % kSMsgRing;
  // Nobody runs any more.
  q->pidMain = q->tidMain = 0;
  std::memset(reinterpret_cast<char*>(q) + kCashFirstEntry + kCashEntrySize * entries + kMainStartAt, 0, 8);
  q->tPause = 0;
  for (vmsgslot& v : q->VMsg) v.tick = 0;
  char text[200];
  std::snprintf(text, sizeof text, "CurCashQueInit(): %s of the previous run taken over with %u posts", kPoolName,
                static_cast<unsigned>(q->nPost));
  Log0(text);
  return 1;
}

// The folder that keeps the cache's file: the data path, when it exists.
static const char* CashFolder() {
  struct stat st {};
  return DataPathVal[0] && stat(DataPathVal, &st) == 0 && S_ISDIR(st.st_mode) ? DataPathVal : nullptr;
}

namespace {
int MapCache();
}

int CurCashQueInit() {
  if (gMapped.load(std::memory_order_acquire)) return 1;
  int mapped;
  std::vector<std::string> notes;
  {
    std::lock_guard<std::mutex> guard(gInitMutex);
    mapped = MapCache();
    notes.swap(gNotes);
  }
  // The log may use the cache itself: only once it is mapped.
  for (const std::string& n : notes) Log(7, n.c_str());
  return mapped;
}

namespace {

int MapCache() {
  if (CashQue) return 1;
  if (gRefused) return 0;
  const uint32_t entries = CashEntryCount(MaxObjects);
  const uint32_t size = CashPoolSize(MaxObjects);
  szCash = static_cast<int>(entries);
  // Kept in a file so that posts and current values outlive a crash of
  // every process that holds the cache.
  int created = 0;
  gLeft.clear();
  mmappool* pool = MMPoolInitFile(size, kPoolName, CashFolder(), &created, CurCashQueInitCB, CurCashQueRecoverCB);
  if (!pool) return 0;
  if (pool->view->size != size) {
    char text[300];
    std::snprintf(text, sizeof text,
                  "CurCashQueInit(): %s holds %u bytes, OBJ=%d needs %u; every process of the installation "
                  "must run with the same OBJ; the cache is not used",
                  kPoolName, static_cast<unsigned>(pool->view->size), MaxObjects, static_cast<unsigned>(size));
    LogOnce(text);
    MMPoolDelete(pool);
    gRefused = true;
    return 0;
  }
  rbtree* byOid = RBTreeInit(1000, kRBUnique, nullptr);
  rbtree* byMemInd = RBTreeInit(1000, 0, nullptr);
  if (!byOid || !byMemInd) {
    RBTreeDestroy(byOid);
    RBTreeDestroy(byMemInd);
    MMPoolDelete(pool);
    LogOnce("CurCashQueInit(): no memory for the indexes");
    return 0;
  }
  mmCashQue = pool;
  CashQue = static_cast<cashque*>(MMPoolView(pool));
  CurCash = byOid;
  MemIndCash = byMemInd;
  nCashLocal = 1;  // entry 0 is never used
  gMemIndGen = 0;
  if (created && !gLeft.empty()) {
    MMPOOL_LOCK(lock, mmCashQue);
    PlaceLeftover();
  }
  gLeft.clear();
  SetSMsgPoster(CashSMsgPost);
  gMapped.store(true, std::memory_order_release);
  return 1;
}

}  // namespace

namespace {

// The ask of this process that the main thread did not serve in time, and
// the main process it was asked of (0: none): a later ask of that main
// thread is served after it.
std::atomic<uint32_t> gUnservedMain{0};
std::atomic<uint32_t> gUnservedTicket{0};
// A process waits for a busy ring a bounded time in all: after an ask that
// found it busy, waited a second or more or was not answered, the main
// process it was asked of (0: none), the tick until which later asks belong
// to that reading (each of them moves it on), and the waiting time left to
// the reading (ms).
std::atomic<uint32_t> gCoveredMain{0};
std::atomic<uint32_t> gCoveredUntil{0};
// When the reading began, and whether a busy ring began it: such a reading
// ends once the ring is short again; any reading ends kStoreAskReadingMs
// after it began.
std::atomic<uint32_t> gCoveredSince{0};
std::atomic<bool> gCoveredBusy{false};
std::atomic<uint32_t> gCoveredLeft{0};
// Reads of this thread told a warning, and the count at the last one whose
// ask went unanswered.
thread_local uint32_t tUnanswered = 0;
thread_local uint32_t tNoAnswerAt = 0;

bool Unanswered() {
  tNoAnswerAt = ++tUnanswered;
  return false;
}

bool NotWaited() {
  ++tUnanswered;
  return false;
}

}  // namespace

void CurCashQueFree() {
  gUnservedMain.store(0);
  gCoveredMain.store(0);
  std::lock_guard<std::mutex> guard(gInitMutex);
  gMapped.store(false, std::memory_order_release);
  gRefused = false;
  if (!CashQue) return;
  SetSMsgPoster(nullptr);
  RBTreeDestroy(CurCash);
  RBTreeDestroy(MemIndCash);
  CurCash = MemIndCash = nullptr;
  MMPoolDelete(mmCashQue);
  mmCashQue = nullptr;
  CashQue = nullptr;
  nCashLocal = 0;
  FreeNewCur();
}

namespace {

uint32_t* MainStart() { return WordAt(StringEnd() + kMainStartAt); }

}  // namespace

void CashMainSet(uint32_t pid) {
  if (!CashQue) return;
  // The start goes first and away last: a reader that sees the id sees its start.
  const uint64_t start = pid ? ts::ProcessStartTicks(pid) : 0;
  uint32_t* w = MainStart();
  if (pid) {
    std::atomic_ref<uint32_t>(w[0]).store(static_cast<uint32_t>(start));
    std::atomic_ref<uint32_t>(w[1]).store(static_cast<uint32_t>(start >> 32));
  }
  std::atomic_ref<uint32_t>(CashQue->pidMain).store(pid);
  if (!pid) {
    std::atomic_ref<uint32_t>(w[0]).store(0);
    std::atomic_ref<uint32_t>(w[1]).store(0);
  }
}

uint32_t CashMainAlive() {
  if (!CashQue) return 0;
  uint32_t* w = MainStart();
  const uint32_t pid = std::atomic_ref<uint32_t>(CashQue->pidMain).load();
  const uint64_t start = uint64_t{std::atomic_ref<uint32_t>(w[1]).load()} << 32 | std::atomic_ref<uint32_t>(w[0]).load();
  return pid != 0 && ts::ProcessAlive(pid, start) ? pid : 0;
}

bool CashMainEnded() {
  return CashQue && std::atomic_ref<uint32_t>(CashQue->pidMain).load() != 0 && CashMainAlive() == 0;
}

cashstoreask* CashStoreAsk() {
  return CashQue ? reinterpret_cast<cashstoreask*>(WordAt(StringEnd() + kStoreAskAt)) : nullptr;
}

namespace {
cashrefused* RefusedWords() {
  return CashQue ? reinterpret_cast<cashrefused*>(WordAt(StringEnd() + kRefusedAt)) : nullptr;
}

// Waits until the main thread served ask `ticket`, at most `limit` ms;
// true when served (or when no main thread lives any more). With `quiet` it
// gives up as well once the main thread took no post for kStoreAskQuietMs.
bool AwaitServed(cashstoreask* a, uint32_t ticket, uint32_t t0, uint32_t limit, bool quiet = true) {
  uint32_t rd = Load(CashQue->iPostRd), moved = t0;
  for (;;) {
    const uint32_t served = Load(a->served);
    if (ts::TickDelta(ticket, served) >= 0) return true;
    const uint32_t now = ts::TickCount();
    if (const uint32_t r = Load(CashQue->iPostRd); r != rd) {
      rd = r;
      moved = now;
    }
    const uint32_t spent = ts::TicksSince(t0, now), still = ts::TicksSince(moved, now);
    if (spent >= limit || (quiet && still >= kStoreAskQuietMs)) return false;
    const uint32_t left = quiet ? std::min(limit - spent, kStoreAskQuietMs - still) : limit - spent;
    ts::WordWait(&a->served, served, std::min<uint32_t>(left, 100));
    if (Load(a->served) == served && !CashMainAlive()) return true;
  }
}
}  // namespace

void CurCashRefuse(uint32_t cashrefused::*cause, uint32_t n) {
  if (cashrefused* r = RefusedWords(); r && n) std::atomic_ref<uint32_t>(r->*cause).fetch_add(n);
}

cashrefused CurCashRefused() {
  cashrefused out{};
  if (cashrefused* r = RefusedWords()) {
    out.block = Load(r->block);
    out.trend = Load(r->trend);
    out.dropped = Load(r->dropped);
  }
  return out;
}

namespace {
// CurCashPlacedHere when an ask of this process was last served: what the
// process placed up to then is filed.
std::atomic<uint32_t> gFiledHere{0};
}  // namespace

int CurCashAwaitFiled() {
  if (!CashQue || IsMainThread() || OwnsLock()) return 1;
  cashstoreask* a = CashStoreAsk();
  if (Load(CashQue->nPost) == 0 && Load(a->waiting) == 0) return 1;
  // Nothing this process placed since its last filed wait: what waits is
  // other programs' (a poll that read nothing does not wait for them).
  const uint32_t placed = CurCashPlacedHere();
  if (placed == gFiledHere.load()) return 1;
  // Values wait and no server lives to write them: they are not filed.
  if (!CashMainAlive()) return 0;
  const uint32_t t0 = ts::TickCount();
  const uint32_t ticket = std::atomic_ref<uint32_t>(a->asked).fetch_add(1) + 1;
  // Served, not merely ended because the server died meanwhile.
  // A server that takes nothing for a while is busy with a statement (one
  // the database takes long to refuse among them): the poll waits for it
  // to the bound, not only while posts move.
  if (AwaitServed(a, ticket, t0, kStoreAskMaxMs, false) && ts::TickDelta(ticket, Load(a->served)) >= 0) {
    gFiledHere.store(placed);
    return 1;
  }
  DebugMsg("CurCashAwaitFiled(): the main thread did not write the waiting values in time (ask %u)", ticket);
  return 0;
}

uint32_t CurCashUnanswered() { return tUnanswered; }

const char* CurCashAskText(uint32_t before) {
  if (tUnanswered == before) return nullptr;
  return ts::TickDelta(before, tNoAnswerAt) > 0 ? kStoreAskUnanswered : kStoreAskNotWaited;
}

bool CurCashSeeStored() {
  // A process that has not mapped the cache reads no parameter through it.
  if (!CashQue || IsMainThread() || OwnsLock()) return true;
  cashstoreask* a = CashStoreAsk();
  // Posts first: the main thread marks its store waiting before it takes one.
  if (std::atomic_ref<uint32_t>(CashQue->nPost).load() == 0 && std::atomic_ref<uint32_t>(a->waiting).load() == 0)
    return true;
  const uint32_t main = CashMainAlive();
  if (!main) return true;
  // Half way to where producers wait, the ring is busy: serving takes long.
  const bool busy = Load(CashQue->nPost) >= kPostHigh / 2;
  const uint32_t t0 = ts::TickCount();
  // A reading that a busy ring began ends once the ring is short again, and
  // any reading once it lasted kStoreAskReadingMs: the next read asks anew.
  if (gCoveredMain.load() == main &&
      ((gCoveredBusy.load() && !busy) || ts::TicksSince(gCoveredSince.load(), t0) >= kStoreAskReadingMs))
    gCoveredMain.store(0);
  if (const uint32_t m = gUnservedMain.load()) {
    // An earlier ask not answered yet: a new one is served after it. Within
    // a reading whose time is spent it is not made (nor waited for).
    if (m != main || ts::TickDelta(gUnservedTicket.load(), Load(a->served)) >= 0 || gCoveredMain.load() != main)
      gUnservedMain.store(0);
  }
  // A read soon after a long wait goes on with that reading: it waits only
  // for what is left of the reading's bound, and not at all once that is
  // spent. A read that does not ask is told that it did not wait, never
  // that the server did not answer.
  uint32_t limit = kStoreAskMaxMs;
  bool covered = false;
  if (const uint32_t m = gCoveredMain.load()) {
    if (m == main && ts::TickDelta(t0, gCoveredUntil.load()) > 0) {
      covered = true;
      limit = std::min(limit, gCoveredLeft.load());
      if (limit == 0 || gUnservedMain.load() == main) {
        gCoveredUntil.store(t0 + kStoreAskCoverMs);
        return NotWaited();
      }
    } else {
      gCoveredMain.store(0);
    }
  }
  const uint32_t ticket = std::atomic_ref<uint32_t>(a->asked).fetch_add(1) + 1;
  const bool answered = AwaitServed(a, ticket, t0, limit);
  if (answered && !CashMainAlive() && ts::TickDelta(ticket, Load(a->served)) < 0) return true;
  // An ask that waited long, however it ended, starts a reading of this
  // process on that ring; the asks that follow within kStoreAskCoverMs of
  // the one before belong to it and share its bound.
  const uint32_t end = ts::TickCount();
  const uint32_t waited = ts::TicksSince(t0, end);
  if (covered || !answered || busy || waited >= kStoreAskQuietMs) {
    gCoveredLeft.store(limit > waited ? limit - waited : 0);
    gCoveredUntil.store(end + kStoreAskCoverMs);
    if (!covered) {
      gCoveredSince.store(t0);
      gCoveredBusy.store(busy);
    } else if (busy) {
      gCoveredBusy.store(true);
    }
    gCoveredMain.store(main);
  }
  if (answered) return true;
  gUnservedTicket.store(ticket);
  gUnservedMain.store(main);
  DebugMsg("CurCashSeeStored(): the main thread did not write the waiting values in time (ask %u)", ticket);
  return Unanswered();
}

void _LockCash(const char* file, int line) {
  if (!CurCashQueInit()) TsThrow("LockCash(): %s is not available", kPoolName);
  cashque* q = CashQue;
  // A reload of the main thread runs: wait for it (at most 10 s), unless this
  // thread holds the lock (the main thread could not go on) or no live main
  // process is there to serve it.
  if (Load(q->bRefreshCash) != 0 && !OwnsLock()) {
    const uint32_t pid = CashMainAlive();
    if (pid != 0 && pid != ts::CurrentProcessId()) {
      for (int i = 0; i < 20 && Load(q->bRefreshCash) != 0; ++i) {
        DebugMsg("LockCash(): while (CashQue->bRefreshCash) Sleep();");
        ts::SleepMs(500);
      }
    }
  }
  _MMPoolEnter(mmCashQue, file, line);
  try {
    IndexNew();
  } catch (...) {
    MMPoolLeave(mmCashQue);
    throw;
  }
}

void UnLockCash() { MMPoolLeave(mmCashQue); }

CashLock::~CashLock() {
  try {
    UnLockCash();
  } catch (const TsError&) {
    // logged by MMPoolLeave
  }
}

uint32_t CashOffset(const void* p) {
  return static_cast<uint32_t>(static_cast<const char*>(p) - Base());
}

cashcnf* CashEntryAt(uint32_t off) {
  if (!CashQue) return nullptr;
  if (off >= 48 && off < kCashFirstEntry) {
    if ((off - 48) % kCashEntrySize != 0 || off > 48 + 7 * kCashEntrySize) return nullptr;
    return reinterpret_cast<cashcnf*>(Base() + off);
  }
  if (off < kCashFirstEntry + kCashEntrySize || (off - kCashFirstEntry) % kCashEntrySize != 0) return nullptr;
  if ((off - kCashFirstEntry) / kCashEntrySize >= EntriesInUse()) return nullptr;
  return reinterpret_cast<cashcnf*>(Base() + off);
}

TS_EXPORT cashcnf* CurCashGet(uint32_t kind, uint32_t id, int create) {
  try {
    const uint32_t key = (kind & kKindMask) | (id & kIdMask);
    if ((key & kIdMask) == 0) return nullptr;  // a row id 0 would read as a list head
    CASH_LOCK(lock);
    cashque* q = CashQue;
    cashcnf* e = Lookup(key);
    if (e && !(e->flags & kCashDeleted)) return e;
    if (!create) return nullptr;
    if (e) {
      if (Linked(e)) Unlink(e);  // asked twice before the loader cleared the flag
    } else {
      if (q->szCash <= q->nCash || q->nCash >= static_cast<uint32_t>(szCash)) {
        DebugMsg("CurCashGet(): CashQue->nCash >= CashQue->szCash (%d)", static_cast<int>(q->szCash));
        return nullptr;
      }
      e = CashEntry(q->nCash);
      std::memset(e, 0, kCashEntrySize);
      ++q->nCash;
    }
    e->oid = key;
    if ((key >> 28) < 8) Append(e, key & kKindMask);
    return e;
  } catch (const std::exception& ex) {
    DebugMsg("CurCashGet(): %s", ex.what());
    return nullptr;
  }
}

int CurCashDel(uint32_t kind, uint32_t id) {
  CASH_LOCK(lock);
  if ((id & kIdMask) == 0) {
    if ((kind & ~kKindMask) != 0 || (kind >> 28) >= 8) return 0;
    uint32_t s = CashSentinel(kind);
    cashcnf* head = CashEntryAt(s);
    uint32_t off = head->oNext;
    for (uint32_t steps = 0; steps <= CashQue->nCash && off != s; ++steps) {
      cashcnf* e = CashEntryAt(off);
      if (!e || (e->oid & kIdMask) == 0) break;
      e->flags |= kCashDeleted;
      off = e->oNext;
    }
    head->oNext = head->oPrev = s;
    return 1;
  }
  cashcnf* e = CurCashGet(kind, id, 0);
  if (!e) return 0;
  e->flags |= kCashDeleted;
  Unlink(e);
  if ((e->oid & kKindMask) == kKindParam) UnchainParam(e);
  return 1;
}

cashcnf* CashLive(uint32_t key) {
  if ((key & kIdMask) == 0) return nullptr;
  CASH_LOCK(lock);
  return CashLookup(key);
}

cashcnf* CashLookup(uint32_t key) {
  if ((key & kIdMask) == 0) return nullptr;
  cashcnf* e = Lookup(key);
  return e && !(e->flags & kCashDeleted) ? e : nullptr;
}

namespace {
struct MemIndMatch {
  uint32_t memInd;
  const char* serial;
};
int MatchMemInd(uint32_t off, void* arg) {
  const MemIndMatch* m = static_cast<const MemIndMatch*>(arg);
  const cashcnf* e = CashEntryAt(off);
  return e && e->MemInd == m->memInd && (e->flags2 & kF2Loaded) && !(e->flags & kCashDeleted) &&
         SameText(e->oSerial, m->serial);
}
}  // namespace

cashcnf* FindByMemInd(uint32_t memInd, const char* serial) {
  CASH_LOCK(lock);
  if (gMemIndGen != KeyGen()) RebuildMemInd();
  MemIndMatch m{memInd, serial};
  return CashEntryAt(RBTreeFindDataEx(MemIndCash, memInd, MatchMemInd, &m));
}

void CashSetMemInd(cashcnf* e, uint32_t memInd) {
  if (!e) return;
  CASH_LOCK(lock);
  if (e->MemInd == memInd) return;
  e->MemInd = memInd;
  const uint32_t was = std::atomic_ref<uint32_t>(KeyGen()).fetch_add(1);
  // An index that was up to date takes the entry under its new memory index
  // instead of being built again (the old key stays behind, and a look-up
  // checks the entry's own memory index). Other processes rebuild theirs.
  if (was != gMemIndGen || !MemIndCash) return;
  if (CashIndex(e) < nCashLocal && e->oid < kKindDevice) RBTreeInsert(MemIndCash, memInd, CashOffset(e));
  gMemIndGen = was + 1;
}

uint32_t DetectDevId(const char* idText, const char* serial) {
  if (!idText && !serial) return 0;
  CASH_LOCK(lock);
  if (idText) {
    uint32_t d = static_cast<uint32_t>(std::strtoul(idText, nullptr, 10));
    cashcnf* e = CashLive(kKindDevice | (d & kIdMask));
    if (e && (!serial || SameText(e->dev.oSerial, serial))) return d;
  }
  if (!serial) return 0;
  uint32_t s = CashSentinel(kKindDevice);
  uint32_t off = CashQue->Kinds[1].oNext;
  for (uint32_t steps = 0; steps <= CashQue->nCash && off != s; ++steps) {
    cashcnf* e = CashEntryAt(off);
    if (!e || (e->oid & kIdMask) == 0) break;
    if (!(e->flags & kCashDeleted) && SameText(e->dev.oSerial, serial)) return e->oid & kIdMask;
    off = e->oNext;
  }
  return 0;
}

bool DevCreationForbidden(uint32_t devId) {
  if (devId == 0) return false;
  CASH_LOCK(lock);
  const cashcnf* d = CashLive(kKindDevice | (devId & kIdMask));
  return d && (d->flags & kCashDevFlag) != 0;
}

TS_EXPORT char* StrCash(int off) {
  if (off <= 0 || !CurCashQueInit()) return nullptr;
  uint32_t o = static_cast<uint32_t>(off);
  if (o < kCashFirstEntry || o % 4 != 0 || o + 4 >= StringEnd()) return nullptr;
  return Base() + o + 4;
}

int LetString(uint32_t* field, const char* text) {
  if (!CurCashQueInit()) return 0;
  MMPOOL_LOCK(lock, mmCashQue);
  cashque* q = CashQue;
  const uint32_t end = StringEnd();
  const uint32_t owner = CashOffset(field);
  if (owner % 4 != 0 || owner + 4 > StringFloor()) TsThrow("LetString(): integrity error");
  uint32_t block = *field;
  uint32_t* header = nullptr;
  if (block) {
    if (block % 4 != 0 || block < q->oStrTop || block + 4 > end) TsThrow("LetString(): integrity error");
    header = WordAt(block);
    if ((*header >> 8) * 4 != owner) TsThrow("LetString(): integrity error");
  }
  auto freeBlock = [&] {
    *header &= 0xFF;
    ++q->nDust;
    *field = 0;
    header = nullptr;
  };
  if (!text) {
    if (header) freeBlock();
    *field = 0;
    return 1;
  }
  const size_t len = std::strlen(text);
  const uint32_t words = static_cast<uint32_t>((len + 4) / 4);
  if (len > kMaxCashString) {
    DebugMsg("LetString(): недопустимая длина строки");
    return 0;
  }
  if (header) {
    if (words <= (*header & 0xFF)) {
      std::memmove(header + 1, text, len + 1);
      return 1;
    }
    freeBlock();
  }
  int64_t fresh = static_cast<int64_t>(q->oStrTop) - 4 * words - 4;
  while (fresh < static_cast<int64_t>(StringFloor())) {
    if (q->szCash <= q->nCash) {
      DebugMsg("LetString(): CashQue->nCash >= CashQue->szCash (%d)", static_cast<int>(q->szCash));
      return 0;
    }
    --q->szCash;
  }
  const uint32_t at = static_cast<uint32_t>(fresh);
  char* dst = Base() + at;
  std::memmove(dst + 4, text, len + 1);
  *WordAt(at) = (owner / 4) << 8 | words;
  q->oStrTop = at;
  *field = at;
  return 1;
}

int CheckStrings() {
  if (!CurCashQueInit()) return 0;
  MMPOOL_LOCK(lock, mmCashQue);
  cashque* q = CashQue;
  const uint32_t end = StringEnd();
  const uint32_t floor = StringFloor();
  if (q->oStrTop < floor || q->oStrTop > end || q->oStrTop % 4 != 0) return 0;
  // Check the whole area first; a disagreeing block leaves everything as it is.
  std::vector<uint32_t> used;
  uint32_t freed = 0;
  uint32_t freeCount = 0;
  for (uint32_t p = q->oStrTop; p < end;) {
    uint32_t h = *WordAt(p);
    uint32_t len = 4 * (h & 0xFF) + 4;
    if (p + len > end) return 0;
    if (h >= 256) {
      uint32_t owner = 4 * (h >> 8);
      if (owner + 4 > floor || *WordAt(owner) != p) return 0;
      used.push_back(p);
    } else {
      freed += len;
      ++freeCount;
    }
    p += len;
  }
  if (freeCount == 0) return 1;
  // Move the used blocks up, the highest first, so they close every gap.
  uint32_t dst = end;
  for (auto it = used.rbegin(); it != used.rend(); ++it) {
    uint32_t p = *it;
    uint32_t h = *WordAt(p);
    uint32_t len = 4 * (h & 0xFF) + 4;
    dst -= len;
    if (dst != p) {
      std::memmove(Base() + dst, Base() + p, len);
      *WordAt(4 * (h >> 8)) = dst;
    }
  }
  q->oStrTop += freed;
  q->nDust = q->nDust > freeCount ? q->nDust - freeCount : 0;
  return 1;
}

void AddNewCur(cashcnf* e) {
  if (!e) return;
  if (nNewCur >= szNewCur) {
    int grown = 2 * szNewCur + 100;
    void* p = std::realloc(pNewCur, sizeof(uint32_t) * static_cast<size_t>(grown));
    if (!p) {
      FreeNewCur();
      DebugMsg("AddNewCur() memory error");
      return;
    }
    pNewCur = static_cast<uint32_t*>(p);
    szNewCur = grown;
  }
  uint32_t off = CashOffset(e);
  if (!bsearch_and_ins4(&off, pNewCur, nNewCur)) ++nNewCur;
}

void FreeNewCur() {
  std::free(pNewCur);
  pNewCur = nullptr;
  nNewCur = szNewCur = 0;
}
