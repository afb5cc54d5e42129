/*
 * Lends ports, kept as records in the shared cache, to owners in several processes. AllocPort2
 * tries a port or the members of a pool every 50 ms until one is taken, a stop message comes or
 * the time is up. A busy port goes to Try2FreePort, which frees it if its holder is dead and
 * otherwise may ask the holder to let go through its callback. Such calls are only queued in
 * tPending under the cache lock; RunPortRequests makes them afterwards, directly or by waking the
 * server thread of the other process. Process-local tables turn owner pointers and callbacks into
 * numbers that can stand in the shared record.
 */
#include "drivers/AllocPort.h"

#include <errno.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cache/CashQue.h"
#include "Clock.h"
#include "base/Log.h"
#include "base/MMapPool.h"
#include "base/Portable.h"
#include "Process.h"
#include "base/Registry.h"
#include "base/Tesmora.h"
#include "ThreadMsg.h"
#include "WordWait.h"

namespace {

// StopMessage passes these two numbers as the bounds of its search.
constexpr uint32_t kTvDisconnect = 0x8002;
constexpr uint32_t kTvError = 0x8003;

// Text beyond 1023 characters is cut off.
__attribute__((format(printf, 1, 2))) void LogLine(const char* format, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  Log0(buf);
}

// The shared record holds plain integers, so atomic_ref gives atomic access without changing its
// layout. It needs a non-const object, hence the cast, though nothing is written.
uint32_t Word(const uint32_t& w) { return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(w)).load(); }
void SetWord(uint32_t& w, uint32_t v) { std::atomic_ref<uint32_t>(w).store(v); }
uint32_t NowSec() { return static_cast<uint32_t>(ts::Now()); }
// Seconds from `then` to `now` (negative when then lies ahead).
int64_t Since(uint32_t now, uint32_t then) { return static_cast<int64_t>(now) - static_cast<int64_t>(then); }

// The length is bounded, so a string without a terminator is not read past kMaxCashString. A
// record without a name gives an empty string.
std::string NameOf(const cashcnf* e) {
  const char* s = e->oName ? StrCash(static_cast<int>(e->oName)) : nullptr;
  return s ? std::string(s, strnlen(s, kMaxCashString)) : std::string();
}

// ---- this process's owners and callbacks

struct Callback {
  PortDisconnect fn;
  void* arg;
  // Compared with the port record before a call, so that a late request does not reach the
  // callback of another holding.
  uint32_t ownerId;
  uint32_t portId;
};

// An owner pointer's id, kept while the owner waits in AllocPort2 or holds a
// port (pins), so the table stays as small as the set of active owners.
struct OwnerRec {
  uint32_t id;
  // One for each AllocPort2 call in progress and one for each port held; at zero the entry goes.
  uint32_t pins;
};

// The maps owners and byId mirror each other and must change together under mu. Some users already
// hold the cache lock when they take mu, so code holding mu must not go on to take the cache lock.
struct Tables {
  std::mutex mu;
  std::unordered_map<void*, OwnerRec> owners;
  std::unordered_map<uint32_t, void*> byId;
  uint32_t lastOwner = 0;
  std::unordered_map<uint32_t, Callback> callbacks;
  uint32_t lastKey = 0;
};

Tables& T() {
  static auto* t = new Tables;  // outlives every thread
  return *t;
}

// The caller holds mu, and the iterator is dead if the last pin went. The byId entry goes first
// because its key is read from the entry that the second erase destroys.
void UnpinLocked(Tables& t, std::unordered_map<void*, OwnerRec>::iterator it) {
  if (--it->second.pins == 0) {
    t.byId.erase(it->second.id);
    t.owners.erase(it);
  }
}

// Pins an owner pointer and gives its id (made at need); NULL is 0.
uint32_t PinOwner(void* owner) {
  if (!owner) return 0;
  Tables& t = T();
  std::lock_guard<std::mutex> g(t.mu);
  // An owner already in the table keeps its id; only a new one draws a number.
  auto [it, added] = t.owners.try_emplace(owner, OwnerRec{0, 0});
  if (added) {
    // Skips 0, which stands for a NULL owner, and after the counter wraps also ids still in use.
    do {
      ++t.lastOwner;
    } while (t.lastOwner == 0 || t.byId.count(t.lastOwner));
    it->second.id = t.lastOwner;
    t.byId[t.lastOwner] = owner;
  }
  ++it->second.pins;
  return it->second.id;
}

void UnpinOwner(void* owner) {
  if (!owner) return;
  Tables& t = T();
  std::lock_guard<std::mutex> g(t.mu);
  auto it = t.owners.find(owner);
  if (it != t.owners.end()) UnpinLocked(t, it);
}

// A holding of this process ended: its owner's pin goes.
void UnpinOwnerId(uint32_t id) {
  if (!id) return;
  Tables& t = T();
  std::lock_guard<std::mutex> g(t.mu);
  auto byId = t.byId.find(id);
  if (byId == t.byId.end()) return;
  auto it = t.owners.find(byId->second);
  if (it != t.owners.end()) UnpinLocked(t, it);
}

// Keeps an owner pinned for the ports it holds: the pins stay until they are released.
void PinOwnerId(uint32_t id) {
  // The waiting AllocPort2 call still has its own pin here, so the id is found. For a first port
  // the count goes 1 while waiting, 2 when taken, 1 on return and 0 at release.
  if (!id) return;
  Tables& t = T();
  std::lock_guard<std::mutex> g(t.mu);
  auto byId = t.byId.find(id);
  if (byId == t.byId.end()) return;
  ++t.owners[byId->second].pins;
}

// The id of an owner pointer that waits or holds; false for any other.
bool KnownOwner(void* owner, uint32_t* id) {
  *id = 0;
  if (!owner) return true;
  Tables& t = T();
  std::lock_guard<std::mutex> g(t.mu);
  auto it = t.owners.find(owner);
  if (it == t.owners.end()) return false;
  *id = it->second.id;
  return true;
}

// The returned key is never 0, because 0 in a port record means that there is no callback. The key
// goes into the shared record in place of a pointer that is valid in one process only.
uint32_t AddCallback(const Callback& cb) {
  Tables& t = T();
  std::lock_guard<std::mutex> g(t.mu);
  do {
    ++t.lastKey;
  } while (t.lastKey == 0 || t.callbacks.count(t.lastKey));
  t.callbacks[t.lastKey] = cb;
  return t.lastKey;
}

// Gives a copy, so the caller can use it after mu is released, even if the entry is dropped
// meanwhile.
bool FindCallback(uint32_t key, Callback* out) {
  Tables& t = T();
  std::lock_guard<std::mutex> g(t.mu);
  auto it = t.callbacks.find(key);
  if (it == t.callbacks.end()) return false;
  *out = it->second;
  return true;
}

void DropCallback(uint32_t key) {
  Tables& t = T();
  std::lock_guard<std::mutex> g(t.mu);
  t.callbacks.erase(key);
}

// Low 32 bits of this process's start, as other processes check it.
uint32_t SelfStart() {
  // Keeping the pid beside the value makes a forked child notice that the cached start belongs to
  // its parent and read its own.
  static std::atomic<uint64_t> cached{0};  // pid << 32 | start
  const uint32_t pid = ts::CurrentProcessId();
  uint64_t c = cached.load();
  if (c >> 32 != pid) {
    c = static_cast<uint64_t>(pid) << 32 | static_cast<uint32_t>(ts::ProcessStartTicks(pid));
    cached.store(c);
  }
  return static_cast<uint32_t>(c);
}

// ---- work decided under the cache lock, run after it

struct Remote {
  uint32_t pid;
  std::string name;
};
// Holds copies of all that is needed later, since the port record may have changed once the cache
// lock is released.
struct Pending {
  std::vector<std::pair<PortDisconnect, void*>> local;
  std::vector<Remote> remote;
};
// Per thread, so whoever queued work under the cache lock also runs it, with no further locking.
thread_local Pending tPending;

// Raises the request word of process pid; 0, or the reason it can't.
int WakeProcess(uint32_t pid) {
  char name[32];
  std::snprintf(name, sizeof name, "AppData_%u", pid);
  // Cleared so that an old error is not reported; if the open fails without setting one, ENOENT is
  // returned.
  errno = 0;
  std::unique_ptr<mmappool, MMPoolCloser> pool(MMPoolOpen(name));
  if (!pool) return errno ? errno : ENOENT;
  if (!MMPoolView(pool.get()) || pool->view->size < sizeof(appdata)) return EINVAL;
  auto* a = static_cast<appdata*>(MMPoolView(pool.get()));
  // The counter is raised before the wake. The server compares it with the last value it saw, so a
  // request made while it is not waiting is noticed as well.
  std::atomic_ref<uint32_t>(a->portRequest).fetch_add(1);
  ts::WordWake(&a->portRequest);
  return 0;
}

// ---- the port record's own steps (cache lock held)

cashcnf* PortRecord(int id) { return id > 0 ? CurCashGet(kKindPort, static_cast<uint32_t>(id), 0) : nullptr; }

// What a release writes into the shared registry.
struct ReleaseReg {
  // These are copies, so the registry can be written without the record. A node of 0 means there
  // is no key to write.
  uint32_t node = 0;
  float usetime = 0;
  uint32_t poolNode = 0;
  uint32_t poolInUse = 0;
};

// The caller holds the cache lock and has checked that the port may be released. The registry is
// left to WriteRelease.
ReleaseReg ReleaseLocked(cashcnf* e) {
  atmodem& m = e->mod;
  ReleaseReg r;
  r.node = m.hReg;
  if (m.LendPool) {
    if (cashcnf* p = PortRecord(static_cast<int>(m.LendPool))) {
      atmodem& pm = p->mod;
      std::atomic_ref<uint32_t> inUse(pm.PoolInUse);
      uint32_t v = inUse.load();
      // Stops at 0, so the count cannot wrap. A failed exchange reloads v and the loop tests it
      // again.
      while (v != 0 && !inUse.compare_exchange_weak(v, v - 1)) {
      }
      std::atomic_ref<uint32_t> rot(pm.iPool);
      uint32_t i = rot.load();
      const uint32_t n = Word(pm.nPool);
      // Moves the starting point of the next pool search on by one: with 3 members, 2 becomes 0.
      // An empty pool is skipped, as the remainder would divide by zero.
      while (n && !rot.compare_exchange_weak(i, (i + 1) % n)) {
      }
      r.poolNode = pm.hReg;
      r.poolInUse = inUse.load();
    }
  }
  // The callback key and owner id have a meaning only in the process that made them, so a dead
  // foreign holder has nothing to drop here. This has to come before the fields are cleared.
  if (m.OwnerPid == ts::CurrentProcessId()) {
    if (m.hDisconnect) DropCallback(m.hDisconnect);
    UnpinOwnerId(m.Owner);
  }
  const uint32_t now = NowSec();
  m.InUse = 0;
  m.OwnerPid = 0;
  m.hDisconnect = 0;
  m.DisconnectArg = 0;
  m.DisconnectReq = 0;
  m.Owner = 0;
  // The pause that TakeSingle requires before the next take counts from this moment.
  SetWord(m.tActivity, now);
  // USETIME adds up in minutes: a holding of 90 seconds adds 1.5.
  m.USETIME += static_cast<float>(Since(now, m.tStart)) / 60.0f;
  r.usetime = m.USETIME;
  return r;
}

void WriteRelease(const ReleaseReg& r) {
  if (r.poolNode) MyRegCrKey(r.poolNode, "INUSE", kRegInt32, &r.poolInUse);
  if (!r.node) return;
  MyRegCntrl(r.node, 0x1000015);
  const uint32_t zero = 0;
  MyRegCrKey(r.node, "PID", kRegInt32, &zero);
  MyRegCrKey(r.node, "USETIME", kRegFloat, &r.usetime);
  MyRegCrKey(r.node, "DRV%STATE", kRegText, "%s", "порт свободен");
}

// Releases port id for (this process, ownerId); false when they don't hold it.
bool ReleaseHeld(uint32_t ownerId, int id) {
  ReleaseReg r;
  {
    CASH_LOCK(lock);
    cashcnf* e = PortRecord(id);
    // Owner ids are counted separately in each process, so the id proves nothing without the pid.
    if (!e || !e->mod.InUse || e->mod.OwnerPid != ts::CurrentProcessId() || e->mod.Owner != ownerId) return false;
    r = ReleaseLocked(e);
  }
  // Written after the block above has ended, so the cache lock is not held during registry work.
  WriteRelease(r);
  LogLine("DeallocPort(%d)", id);
  return true;
}

// The port's registry key noting that it was taken back from a holder that
// died holding it (1), or given back by one that was stopped while an
// answer came (2); cleared by the first PortTakenFromDead.
constexpr const char* kDeadHolderKey = "DEADHOLDER";

// Seconds a port must rest after its last activity before it can be taken again: with usage M, one
// released at 100 is free from 115.
uint32_t RetakeGap(uint32_t usage) { return usage == 'M' ? 15 : usage == 'N' ? 5 : 1; }

// What a take writes into the shared registry.
struct TakeReg {
  uint32_t node = 0;
  uint32_t pid = 0, tid = 0, start = 0, counter = 0;
};

// One attempt at a single port: its id when taken, 0 when not now, -1 when
// it is unknown or a pool.
int TakeSingle(int id, uint32_t ownerId, PortDisconnect disconnect, void* arg, uint32_t startTick) {
  TakeReg reg;
  bool taken = false;
  {
    CASH_LOCK(lock);
    cashcnf* e = PortRecord(id);
    if (!e || e->mod.Usage == 'P') return -1;
    atmodem& m = e->mod;
    const uint32_t now = NowSec();
    if (m.InUse == 0) {
      // The difference is signed, so an activity time ahead of the clock counts as negative and
      // the port has to wait.
      if (Since(now, Word(m.tActivity)) >= RetakeGap(m.Usage)) {
        m.Owner = ownerId;
        m.OwnerPid = ts::CurrentProcessId();
        m.OwnerTid = ts::CurrentThreadId();
        // Together with the pid this identifies the process, even if the system later gives the
        // same pid to another one.
        m.OwnerStart = SelfStart();
        m.InUse += 1;
        m.tStart = now;
        SetWord(m.tActivity, now);
        m.hDisconnect = disconnect ? AddCallback(Callback{disconnect, arg, ownerId, static_cast<uint32_t>(id)}) : 0;
        m.DisconnectArg = 0;
        m.DisconnectReq = 0;
        m.nDisconnect = 0;
        // A direct take belongs to no pool; TakeFromPool fills this in afterwards for a member it
        // lends.
        m.LendPool = 0;
        m.COUNTER += 1;
        PinOwnerId(ownerId);
        reg = TakeReg{m.hReg, m.OwnerPid, m.OwnerTid, now, m.COUNTER};
        taken = true;
      }
    } else {
      // Even if this frees the port, the current attempt ends without it: the release has just
      // restarted the rest period, so a later attempt takes it.
      Try2FreePort(e, 1);
    }
  }
  // Comes after the lock's scope because a callback may well call DeallocPort, which takes the
  // cache lock itself.
  RunPortRequests();
  if (!taken) return 0;
  if (reg.node) {
    MyRegDelKey(reg.node, "DRV");
    MyRegCrKey(reg.node, "TID", kRegInt32, &reg.tid);
    MyRegCrKey(reg.node, "PID", kRegInt32, &reg.pid);
    MyRegCrKey(reg.node, "START", kRegTime, &reg.start);
    MyRegCntrl(reg.node, 0x1000016);
    MyRegCrKey(reg.node, "COUNTER", kRegInt32, &reg.counter);
  }
  LogLine("AllocPort(%d):  %dms", id, static_cast<int>(ts::TicksSince(startTick)));
  return id;
}

bool StopMessage() {
  // The last argument takes the message off the queue, so one message breaks one wait.
  ts::ThreadMessage msg;
  return ts::PeekThreadMessage(&msg, kTvDisconnect, kTvError, true);
}

// One attempt at a pool: the member's id, 0 when none is free now, -3 when
// a stop message came meanwhile, -1 when the pool is gone.
int TakeFromPool(int poolId, const char* label, uint32_t ownerId, PortDisconnect disconnect, void* arg,
                 uint32_t startTick) {
  // The ids are copied so that the cache lock need not be held across the attempts, each of which
  // takes it. At most 16 members are used.
  uint16_t members[16];
  uint32_t n = 0, rot = 0;
  {
    CASH_LOCK(lock);
    cashcnf* e = PortRecord(poolId);
    if (!e) return -1;
    n = e->mod.nPool < 16 ? e->mod.nPool : 16;
    for (uint32_t i = 0; i < n; ++i) members[i] = e->mod.Pool[i];
    rot = Word(e->mod.iPool);
  }
  std::vector<int> kept;  // faulty members taken so far
  auto releaseKept = [&](size_t count) {
    for (size_t i = 0; i < count; ++i) ReleaseHeld(ownerId, kept[i]);
  };
  for (uint32_t i = 0; i < n; ++i) {
    // Starts at the rotation point and goes round once: with 3 members and rot 2 the order is 2,
    // 0, 1.
    const int member = members[(rot + i) % n];
    const int r = TakeSingle(member, ownerId, disconnect, arg, startTick);
    if (r <= 0) {
      if (StopMessage()) {
        FormatLog(7, "@3AllocPort(%d):  break by TV_DISCONNECT", member);
        releaseKept(kept.size());
        return -3;
      }
      continue;  // unknown or busy
    }
    bool faulty = true;
    uint32_t poolNode = 0, inUse = 0;
    {
      CASH_LOCK(lock);
      cashcnf* m = PortRecord(member);
      cashcnf* p = PortRecord(poolId);
      faulty = m && m->mod.Fault;
      // LendPool tells ReleaseLocked later which pool's count to lower. fetch_add gives the old
      // count, hence the + 1 for the registry.
      if (m && p && !faulty) {
        m->mod.LendPool = static_cast<uint32_t>(poolId);
        inUse = std::atomic_ref<uint32_t>(p->mod.PoolInUse).fetch_add(1) + 1;
        poolNode = p->mod.hReg;
      }
    }
    if (!faulty) {
      if (poolNode) MyRegCrKey(poolNode, "INUSE", kRegInt32, &inUse);
      LogLine("%s redirected to %d after %d ms", label, member, static_cast<int>(ts::TicksSince(startTick)));
      releaseKept(kept.size());
      return member;
    }
    // A faulty member stays held while the search goes on, as a fallback in case no better one is
    // free.
    kept.push_back(member);
  }
  if (kept.empty()) return 0;
  // Only faulty members were free, so the last one is lent: of 4, 7 and 9 the first two are
  // released and 9 is returned. Its LendPool stays 0, so the pool's count is not touched at
  // release.
  releaseKept(kept.size() - 1);
  return kept.back();
}

// ---- serving requests of other processes

std::mutex gServerMu;
// A pid rather than a flag, because threads do not survive a fork: a child sees a foreign pid and
// starts its own server.
uint32_t gServerPid = 0;

void ServeRequests() {
  std::vector<std::pair<PortDisconnect, void*>> todo;
  {
    CASH_LOCK(lock);
    const uint32_t self = ts::CurrentProcessId();
    CashForEach(kKindPort, [&](cashcnf* e) {
      atmodem& m = e->mod;
      const uint32_t req = Word(m.DisconnectReq);
      if (!req || m.OwnerPid != self) return;
      // Cleared before the checks, so a request that no longer fits is used up and not looked at
      // again.
      SetWord(m.DisconnectReq, 0);
      Callback cb;
      // The owner that was asked must still hold the port. If the port changed hands since, the
      // ids differ and the new holder is not disturbed.
      if (m.InUse && req == m.Owner && FindCallback(m.hDisconnect, &cb) && cb.ownerId == m.Owner &&
          cb.portId == m.ModId)
        todo.emplace_back(cb.fn, cb.arg);
    });
  }
  // Runs after the cache lock is released, so a callback can give its port back.
  for (auto& [fn, arg] : todo) fn(arg);
}

void ServerLoop(mmappool* pool) {
  auto* a = static_cast<appdata*>(MMPoolView(pool));
  // Read before the first pass, so a request raised during that pass changes the counter and leads
  // to another.
  uint32_t seen = std::atomic_ref<uint32_t>(a->portRequest).load();
  for (;;) {
    try {
      ServeRequests();
    } catch (const std::exception& ex) {
      DebugMsg("port requests: %s", ex.what());
    }
    for (;;) {
      // The timeout only limits one wait; another pass starts when the counter has changed.
      ts::WordWait(&a->portRequest, seen, 1000);
      const uint32_t now = std::atomic_ref<uint32_t>(a->portRequest).load();
      if (now != seen) {
        seen = now;
        break;
      }
    }
  }
}

// Starts this process's server of port requests once; it keeps its own view
// of the process record.
void EnsureServer() {
  const uint32_t self = ts::CurrentProcessId();
  std::lock_guard<std::mutex> g(gServerMu);
  if (gServerPid == self) return;
  char name[32];
  std::snprintf(name, sizeof name, "AppData_%u", self);
  mmappool* pool = MMPoolOpen(name);
  // On failure gServerPid stays unchanged, so the next AllocPort2 with a callback tries again.
  if (!pool || !MMPoolView(pool) || pool->view->size < sizeof(appdata)) {
    if (pool) MMPoolDelete(pool);
    DebugMsg("AllocPort(): no process record, other processes can't ask for a disconnect");
    return;
  }
  gServerPid = self;
  // The view now belongs to the thread, whose loop has no end, so it is not closed.
  std::thread(ServerLoop, pool).detach();
}

}  // namespace

// The caller holds the cache lock, passes a port in use and calls RunPortRequests once the lock is
// released. A non-zero force means that somebody else wants the port now.
void Try2FreePort(cashcnf* e, int force) {
  atmodem& m = e->mod;
  const std::string name = NameOf(e);
  const uint32_t self = ts::CurrentProcessId();
  // Copied because ReleaseLocked clears OwnerPid, while the last log line still names the holder.
  const uint32_t pid = m.OwnerPid, tid = m.OwnerTid;
  bool dead = false;
  if (pid != self) {
    const uint64_t started = ts::ProcessStartTicks(pid);
    // A different start time means that the pid now belongs to another process, so the holder is
    // gone although the pid exists.
    if (!started || static_cast<uint32_t>(started) != m.OwnerStart || !ts::ProcessAlive(pid)) {
      LogLine("Try2FreePort() : OpenProcess(PID=%d) got error %d", static_cast<int>(pid), ESRCH);
      dead = true;
    }
  }
  // The taking thread counts too: if it has ended, the port is freed even while its process lives
  // on.
  if (!dead && !ts::ThreadAlive(pid, tid)) {
    LogLine("Try2FreePort() : OpenThread(TID=%d) got error %d", static_cast<int>(tid), ESRCH);
    dead = true;
  }
  if (dead) {
    const int id = static_cast<int>(m.ModId);
    const ReleaseReg r = ReleaseLocked(e);
    WriteRelease(r);
    // An answer the dead holder asked for may still be on its way: the next
    // opener settles the line first (PortTakenFromDead).
    if (r.node) {
      const uint32_t one = 1;
      MyRegCrKey(r.node, kDeadHolderKey, kRegInt32, &one);
    }
    LogLine("DeallocPort(%d)", id);
    FormatLog(7, "@1%s : dettach from PID=%d TID=%d because dead", name.c_str(), static_cast<int>(pid),
              static_cast<int>(tid));
    return;
  }
  const uint32_t now = NowSec();
  // Both limits are in seconds and 0 switches one off. Lim1 runs from the last activity, Lim2 from
  // the take; with Lim1 30 the holder is asked from second 31. A shared port is also given up on
  // demand.
  const bool overdue = (m.Lim1 != 0 && Since(now, Word(m.tActivity)) > m.Lim1) ||
                       (m.Lim2 != 0 && Since(now, m.tStart) > m.Lim2) || (force && m.Share);
  // One holding is asked once; TakeSingle resets the counter for the next holder.
  if (!overdue || m.nDisconnect != 0) return;
  m.nDisconnect += 1;
  LogLine("%s try to disconnect by timeout..", name.c_str());
  if (!m.hDisconnect) {
    LogLine("%s callback function absent", name.c_str());
    return;
  }
  if (pid == self) {
    Callback cb;
    if (FindCallback(m.hDisconnect, &cb) && cb.ownerId == m.Owner) tPending.local.emplace_back(cb.fn, cb.arg);
    return;
  }
  // Set under the cache lock before the wake. The value is the owner's id, which ServeRequests
  // compares with the current holder.
  SetWord(m.DisconnectReq, m.Owner);
  tPending.remote.push_back(Remote{pid, name});
}

void RunPortRequests() {
  Pending p;
  // Emptied before any callback runs, so a callback that allocates ports queues into a fresh list
  // and does not repeat these calls.
  std::swap(p, tPending);
  for (auto& [fn, arg] : p.local) fn(arg);
  for (const Remote& r : p.remote)
    if (const int err = WakeProcess(r.pid)) LogLine("%s CreateRemoteThread() error %d", r.name.c_str(), err);
}

// Sweeps all ports in use with force 0, so sharing alone is no reason to ask here; only death or a
// passed limit counts.
void CheckPorts() {
  try {
    if (!CurCashQueInit()) return;
    {
      CASH_LOCK(lock);
      CashForEach(kKindPort, [](cashcnf* e) {
        if (e->mod.InUse != 0) Try2FreePort(e, 0);
      });
    }
    RunPortRequests();
  } catch (const std::exception& ex) {
    DebugMsg("CheckPorts(): %s", ex.what());
  }
}

// Returns the id of the port taken, which for a pool is the member's, -1 when it is not found or
// on an error, -2 on timeout and -3 on a stop message.
TS_EXPORT int AllocPort2(void* owner, atmodem* port, uint32_t timeout_ms, PortDisconnect disconnect, void* arg) {
  try {
    const uint32_t startTick = ts::TickCount();
    if (!port) {
      FormatLog(7, "@1AllocPort() fail, 'atmodem' not defined");
      return -1;
    }
    const int id = static_cast<int>(port->ModId);
    char label[40];
    std::snprintf(label, sizeof label, "AllocPort(%d): ", id);
    bool pool = false;
    {
      if (!CurCashQueInit()) {
        FormatLog(7, "@1%s fail, port not found", label);
        return -1;
      }
      CASH_LOCK(lock);
      cashcnf* e = PortRecord(id);
      if (!e) {
        FormatLog(7, "@1%s fail, port not found", label);
        return -1;
      }
      pool = e->mod.Usage == 'P';
    }
    // Removes stop messages left from earlier, so that only one arriving during this wait can
    // break it.
    while (StopMessage()) {
    }
    // Has to run before the take, as another process may ask for the port as soon as it is held.
    if (disconnect) EnsureServer();
    const uint32_t ownerId = PinOwner(owner);
    // Drops the pin of the wait on every way out; a port that was taken has its own pin by then.
    struct Unpin {
      void* owner;
      ~Unpin() { UnpinOwner(owner); }
    } unpin{owner};
    for (;;) {
      const int r = pool ? TakeFromPool(id, label, ownerId, disconnect, arg, startTick)
                         : TakeSingle(id, ownerId, disconnect, arg, startTick);
      if (r > 0 || r == -3) return r;
      if (r < 0) {
        FormatLog(7, "@1%s fail, port not found", label);
        return -1;
      }
      if (StopMessage()) {
        FormatLog(7, "@3%s break by TV_DISCONNECT", label);
        return -3;
      }
      // Tested after the attempt, so a timeout of 0 still makes one try.
      if (ts::TicksSince(startTick) >= timeout_ms) return -2;
      ts::SleepMs(50);
    }
  } catch (const std::exception& ex) {
    DebugMsg("AllocPort2(): %s", ex.what());
    return -1;
  }
}

// Without a callback the holder cannot be asked to let go; if it passes a limit this is only
// logged.
TS_EXPORT int AllocPort(void* owner, atmodem* port, uint32_t timeout_ms) {
  return AllocPort2(owner, port, timeout_ms, nullptr, nullptr);
}

TS_EXPORT int DeallocPort(void* owner, int id) {
  try {
    uint32_t ownerId = 0;
    // An owner pointer missing from the table holds nothing, so the port record is not even looked
    // at.
    if (KnownOwner(owner, &ownerId) && CurCashQueInit() && ReleaseHeld(ownerId, id)) return 1;
    LogLine("DeallocPort(%d): port not found for this pid(%d) and owner(%x)", id,
            static_cast<int>(ts::CurrentProcessId()), ownerId);
  } catch (const std::exception& ex) {
    DebugMsg("DeallocPort(): %s", ex.what());
  }
  return -1;
}

// Puts off the Lim1 check for a port the caller holds. Lim2 counts from the take and is not
// extended.
TS_EXPORT int ActivityPort(void* owner, int id) {
  try {
    uint32_t ownerId = 0;
    if (!KnownOwner(owner, &ownerId) || !CurCashQueInit()) return 0;
    CASH_LOCK(lock);
    cashcnf* e = PortRecord(id);
    if (!e || !e->mod.InUse || e->mod.OwnerPid != ts::CurrentProcessId() || e->mod.Owner != ownerId) return 0;
    SetWord(e->mod.tActivity, NowSec());
    return 1;
  } catch (const std::exception& ex) {
    DebugMsg("ActivityPort(): %s", ex.what());
    return 0;
  }
}

// The pointer leads into the shared record and outlives the lock taken here, so its fields can
// change while the caller reads them.
TS_EXPORT atmodem* SeekModem(int id) {
  try {
    if (!CurCashQueInit()) return nullptr;
    CASH_LOCK(lock);
    cashcnf* e = PortRecord(id);
    return e ? &e->mod : nullptr;
  } catch (const std::exception& ex) {
    DebugMsg("SeekModem(): %s", ex.what());
    return nullptr;
  }
}

// Reading also clears the mark: the first call gives 1 or 2, and the next gives 0 until a new mark
// is set. Both steps happen under one cache lock, so two callers cannot get the same mark.
TS_EXPORT int PortTakenFromDead(int id) {
  try {
    if (!CurCashQueInit()) return 0;
    CASH_LOCK(lock);
    cashcnf* e = PortRecord(id);
    if (!e || !e->mod.hReg) return 0;
    uint32_t v = 0;
    int type = -1;
    if (!MyRegGetVal(e->mod.hReg, kDeadHolderKey, &v, sizeof v, &type) || v == 0) return 0;
    MyRegDelKey(e->mod.hReg, kDeadHolderKey);
    return v == 2 ? 2 : 1;
  } catch (const std::exception& ex) {
    DebugMsg("PortTakenFromDead(): %s", ex.what());
    return 0;
  }
}

// Must be called before DeallocPort: the release clears InUse and OwnerPid, and after that the
// mark is refused with 0.
TS_EXPORT int PortLeftUnsettled(int id) {
  try {
    if (!CurCashQueInit()) return 0;
    CASH_LOCK(lock);
    cashcnf* e = PortRecord(id);
    if (!e || !e->mod.hReg || !e->mod.InUse || e->mod.OwnerPid != ts::CurrentProcessId()) return 0;
    const uint32_t two = 2;
    MyRegCrKey(e->mod.hReg, kDeadHolderKey, kRegInt32, &two);
    return 1;
  } catch (const std::exception& ex) {
    DebugMsg("PortLeftUnsettled(): %s", ex.what());
    return 0;
  }
}
