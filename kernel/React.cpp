/*
 * Keeps a table of reaction records and a bounded first-in, first-out queue of text lines, both in
 * one pool behind a recursive lock. ReactInitList opens the pool on first use and fills the table,
 * from the reader set with ReactSetReader on a reload or else from the built-in rows. The lookup,
 * add and drain functions call it first, so callers need no set-up step. Lines enter through
 * ReactAddList and leave through ReactDrain; the queue and its free list are chained by index
 * through the same slots.
 */
#include "React.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "TsError.h"

// The row with ReactId 0 ends GetReact's scan, so ReactInitList copies it along with the four real
// rows. TbR[0] is also the answer for an unknown id.
const tbr TbR[5] = {
    {1, "Станд. Рабочее событие", 0, 0x0A, 0, 0, 0},
    {2, "Станд. Предупреждение", 1, 0x0A, 0, 0, 0},
    {3, "Станд. Тревога", 2, 0x0E, 0, 0, 0},
    {4, "Станд. Отладочное событие", 3, 0x02, 0, 0, 0},
    {0, "", 0, 0, 0, 0, 0},
};

namespace {

std::atomic<int (*)(tbr*, int)> gReader{nullptr};

// The pool view of this process and its lock.
class ReactPool {
 public:
  // Creates or opens the pool; false when it cannot be had.
  bool Open(bool* created) {
    std::lock_guard<std::mutex> g(openMutex_);
    if (view_) {
      *created = false;
      return true;
    }
    view_ = &local_;
    *created = true;
    return true;
  }
  realst* View() { return view_; }
  void Lock() { mutex_.lock(); }
  void Unlock() { mutex_.unlock(); }

 private:
  std::mutex openMutex_;
  std::recursive_mutex mutex_;
  realst* view_ = nullptr;
  realst local_{};
};

ReactPool gPool;
bool gOpened = false;
bool gCreator = false;

struct PoolLock {
  PoolLock() { gPool.Lock(); }
  ~PoolLock() { gPool.Unlock(); }
  PoolLock(const PoolLock&) = delete;
  PoolLock& operator=(const PoolLock&) = delete;
};

}  // namespace

void ReactSetReader(int (*reader)(tbr* out, int max)) { gReader.store(reader); }

// Chains slots 1 to kReactSlots - 1 into the free list. Slot 0 is not handed out, because index 0
// means end of chain or empty list.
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
  if (s == 0 || s >= kReactSlots) return false;
  r.freeHead = r.slots[s].link;
  r.slots[s].link = 0;
  // The head decides whether the queue is empty, since ReactPop leaves tail stale when it takes
  // the last line.
  if (r.head == 0) r.head = s;
  else r.slots[r.tail].link = s;
  r.tail = s;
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
  if (!gOpened) {
    bool created = false;
    if (!gPool.Open(&created)) return 1;
    gOpened = true;
    gCreator = created;
  }
  realst* r = gPool.View();
  if (!reload && r->loaded) return 1;
  PoolLock lock;
  if (reload) {
    r->loaded = 0;
    r->count = 0;
    auto reader = gReader.load();
    try {
      if (!reader) throw TsError("no reaction reader");
      // Room for one record fewer than the table holds, which leaves a place for the zero record
      // written after the last row.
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
      std::memset(&r->recs[n], 0, sizeof(tbr));
    } catch (...) {
      r->count = 0;
    }
  }
  if (r->count == 0) {
    std::memcpy(r->recs, TbR, sizeof TbR);
    r->count = 4;
  }
  if (gCreator) {
    ReactLinkFree(*r);
    gCreator = false;
  }
  return 1;
}

void GetReact(int id, tbr* out) {
  *out = TbR[0];
  ReactInitList(0);
  realst* r = gPool.View();
  if (!r) return;
  PoolLock lock;
  for (int i = 0; i < kReactMaxRecords && r->recs[i].ReactId != 0; ++i) {
    if (r->recs[i].ReactId == static_cast<uint32_t>(id)) {
      *out = r->recs[i];
      return;
    }
  }
}

void ReactAddList(const char* text) {
  ReactInitList(0);
  realst* r = gPool.View();
  if (!r) return;
  bool ok;
  {
    PoolLock lock;
    ok = ReactPush(*r, text);
  }
  if (!ok) Log0("Список оповещений переполнен");
}

int ReactDrain(int (*cb)(const char* line, void* user), void* user) {
  ReactInitList(0);
  realst* r = gPool.View();
  if (!r || !cb) return 0;
  int n = 0;
  for (;;) {
    char line[kReactSlotText];
    {
      // The lock is released before the callback runs, so the callback does not hold up threads
      // that add lines. The line is already removed and is counted even when the callback returns
      // 0 to stop.
      PoolLock lock;
      if (!ReactPop(*r, line)) break;
    }
    ++n;
    if (!cb(line, user)) break;
  }
  return n;
}
