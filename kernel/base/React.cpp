/*
 * Keeps the reaction records and a queue of text lines in one pool shared between processes. Pool
 * opens the pool on first use and remembers its view; ReactInitList fills the records from the
 * registered reader or from the built-in table. Lines travel through fixed slots linked by number:
 * ReactPush moves a slot from the free list to the queue's tail, and ReactPop moves the head slot
 * back. ReactSetReader has to run before a reload that is meant to use the reader.
 */
#include "base/React.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "base/MMapPool.h"
#include "TsError.h"

// Used when no records could be read. The last entry, with id 0, ends the table.
const tbr TbR[5] = {
    {1, "Станд. Рабочее событие", 0, 0x0A, 0, 0, 0},
    {2, "Станд. Предупреждение", 1, 0x0A, 0, 0, 0},
    {3, "Станд. Тревога", 2, 0x0E, 0, 0, 0},
    {4, "Станд. Отладочное событие", 3, 0x02, 0, 0, 0},
    {0, "", 0, 0, 0, 0, 0},
};

namespace {

std::atomic<int (*)(tbr*, int)> gReader{nullptr};

mmappool* gPool = nullptr;
realst* gView = nullptr;
std::mutex gOpenMutex;

void ReactPoolInit(mmappool* pool) { ReactLinkFree(*static_cast<realst*>(MMPoolView(pool))); }

// Creates or opens the pool; the view, NULL when it cannot be had.
realst* Pool() {
  // The mutex covers only this process's pointers; the pool contents are guarded by REACT_LOCK.
  std::lock_guard<std::mutex> g(gOpenMutex);
  if (!gView) {
    int created = 0;
    mmappool* p = MMPoolInit(sizeof(realst), "TesmoraDLL_ReactLst", &created, ReactPoolInit);
    if (p) {
      gPool = p;
      gView = static_cast<realst*>(MMPoolView(p));
    }
  }
  return gView;
}

#define REACT_LOCK() MMPOOL_LOCK(reactLock_, gPool)

}  // namespace

void ReactSetReader(int (*reader)(tbr* out, int max)) { gReader.store(reader); }

void ReactDetach() {
  std::lock_guard<std::mutex> g(gOpenMutex);
  if (gPool) MMPoolDelete(gPool);
  gPool = nullptr;
  gView = nullptr;
}

namespace {
// Closes this process's handle at exit, so that the last process removes the pool.
struct CloseAtExit {
  ~CloseAtExit() { ReactDetach(); }
} gCloseAtExit;
}  // namespace

void ReactLinkFree(realst& r) {
  for (int i = 1; i < kReactSlots; ++i)
    r.slots[i].link = static_cast<uint16_t>(i + 1 < kReactSlots ? i + 1 : 0);
  r.slots[0].link = 0;
  r.freeHead = 1;
  r.head = 0;
  r.tail = 0;
}

bool ReactPush(realst& r, const char* text) {
  uint16_t s = r.freeHead;
  // Slot 0 means none, and the upper bound keeps a bad number in shared memory from indexing past
  // the array.
  if (s == 0 || s >= kReactSlots) return false;
  r.freeHead = r.slots[s].link;
  r.slots[s].link = 0;
  // Emptiness is judged by head alone, because tail keeps its old value after the last pop.
  if (r.head == 0) r.head = s;
  else r.slots[r.tail].link = s;
  r.tail = s;
  // Cuts the text to 127 characters; a null text is queued as an empty line.
  std::strncpy(r.slots[s].text, text ? text : "", kReactSlotText - 1);
  r.slots[s].text[kReactSlotText - 1] = 0;
  return true;
}

bool ReactPop(realst& r, char* out) {
  uint16_t s = r.head;
  if (s == 0 || s >= kReactSlots) return false;
  std::memcpy(out, r.slots[s].text, kReactSlotText);
  out[kReactSlotText - 1] = 0;
  r.head = r.slots[s].link;
  r.slots[s].link = r.freeHead;
  r.freeHead = s;
  return true;
}

int ReactInitList(int reload) {
  realst* r = Pool();
  if (!r) return 1;
  if (!reload && r->loaded) return 1;
  REACT_LOCK();
  if (reload) {
    r->loaded = 0;
    r->count = 0;
    auto reader = gReader.load();
    try {
      // The throw leads to the handler below, so a missing reader ends in the built-in table just
      // like a failed read.
      if (!reader) throw TsError("no reaction reader");
      tbr rows[kReactMaxRecords - 1] = {};
      int n = reader(rows, kReactMaxRecords - 1);
      if (n < 0) n = 0;
      if (n > kReactMaxRecords - 1) n = kReactMaxRecords - 1;
      for (int i = 0; i < n; ++i) {
        r->recs[i] = rows[i];
        r->recs[i].Name[sizeof r->recs[i].Name - 1] = 0;
      }
      r->count = n;
      r->loaded = 1;
      // A zero id ends the search in GetReact. n is at most 99, so this record still fits.
      std::memset(&r->recs[n], 0, sizeof(tbr));
    } catch (...) {
      r->count = 0;
    }
  }
  if (r->count == 0) {
    // Five records are copied, ending record included, but only four are counted.
    std::memcpy(r->recs, TbR, sizeof TbR);
    r->count = 4;
  }
  return 1;
}

void GetReact(int id, tbr* out) {
  *out = TbR[0];
  ReactInitList(0);
  realst* r = gView;
  if (!r) return;
  REACT_LOCK();
  for (int i = 0; i < kReactMaxRecords && r->recs[i].ReactId != 0; ++i) {
    if (r->recs[i].ReactId == static_cast<uint32_t>(id)) {
      *out = r->recs[i];
      return;
    }
  }
}

void ReactAddList(const char* text) {
  ReactInitList(0);
  realst* r = gView;
  if (!r) return;
  bool ok;
  {
    REACT_LOCK();
    // The result leaves the locked block so that logging happens with the pool released.
    ok = ReactPush(*r, text);
  }
  if (!ok) Log0("Список оповещений переполнен");
}

int ReactDrain(int (*cb)(const char* line, void* user), void* user) {
  ReactInitList(0);
  realst* r = gView;
  if (!r || !cb) return 0;
  int n = 0;
  for (;;) {
    char line[kReactSlotText];
    {
      // Each line is taken out before its callback runs without the lock. A line whose callback
      // returns 0 is therefore used up and counted too.
      REACT_LOCK();
      if (!ReactPop(*r, line)) break;
    }
    ++n;
    if (!cb(line, user)) break;
  }
  return n;
}
