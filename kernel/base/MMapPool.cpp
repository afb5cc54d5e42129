/*
 * Keeps named memory pools that several processes map at once, each with a recursive lock and a
 * header inside the shared block. Creating or opening a pool yields a process-local handle that
 * points at the lock and the header; space is then handed out from the user area front to back and
 * is not given back piece by piece. Entering takes the lock and records the owner in the header,
 * and leaving checks that record, so each enter needs one leave on the same thread. The header can
 * also be peeked at without a handle or the lock.
 */
#include "base/MMapPool.h"

#include <errno.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "Clock.h"
#include "base/Log.h"
#include "base/Portable.h"
#include "Process.h"
#include "base/Settings.h"
#include "SharedMemory.h"
#include "SharedMutex.h"
#include "TsError.h"
#include "base/UiHost.h"

// Layout of a pool's shared memory: the lock (64 bytes), the header, the
// user area and 4 spare bytes.

namespace {

constexpr size_t kLockArea = 64;
constexpr size_t kHeader = sizeof(_mmaphdr);
// Copied into the header of each pool, where TryEnter reads it.
constexpr uint32_t kSpinCount = 4000;
constexpr uint32_t kWaitStepMs = 60000;
// The wait after this many failures is the last: the 11th failure throws, about 11 minutes in when
// all of them are timeouts.
constexpr int kMaxFailedWaits = 10;

// A larger mutex would run into the header, which starts right after the lock area.
static_assert(sizeof(ts::SharedMutex) <= kLockArea);

// Text beyond 511 characters is cut off.
__attribute__((format(printf, 1, 2))) std::string Fmt(const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

// Files of the durable pools this process opened, by pool name.
std::mutex gFilesLock;
std::map<std::string, std::string> gFiles;

// Returns a copy, so the caller can use the path after the lock is released; empty when this
// process opened no durable pool of that name.
std::string FileOf(const char* name) {
  std::lock_guard<std::mutex> g(gFilesLock);
  auto it = gFiles.find(name);
  return it == gFiles.end() ? std::string() : it->second;
}

std::string MappingName(const char* name) {
  char buf[128];
  std::snprintf(buf, sizeof buf, "MMPool_MMF%d_%s", LicenzNumb, name);
  return buf;
}

std::atomic_ref<int32_t> Count(_mmaphdr* h) { return std::atomic_ref<int32_t>(h->lockCount); }

// Needs no lock: a thread writes only its own ids on entering, and clears them before it unlocks.
bool OwnedByCaller(const _mmaphdr* h) {
  return h->ownerThread == ts::CurrentThreadId() && h->ownerProcess == ts::CurrentProcessId();
}

void Attach(mmappool* p, void* data) {
  p->lock = static_cast<ts::SharedMutex*>(data);
  p->view = reinterpret_cast<_mmaphdr*>(static_cast<char*>(data) + kLockArea);
}

void InitFailed(const char* name, const char* what, int sysError) {
  Log0(Fmt("MMPoolInit('%s') failed; %s; GetLastError()=%d", name, what, sysError).c_str());
  DebugMsg("MMPoolInit('%s') failed; %s; GetLastError()=%d", name, what, sysError);
  if (sysError == EACCES) {
    ts::GetUiHost().ShowMessage(
        "Невозможно запустить Тесмора",
        "Предоставьте пользователю право 'Создание глобальных объектов'\nАдминистрирование -> Локальная "
        "политика безопасности\nЛокальные политики -> Назначение прав пользователя");
  }
}

// Both ways the system reports a lock that could not be taken.
void WaitFailed(const _mmaphdr* h, const char* result) {
  DebugMsg("MMPoolEnter(%s): %s; owned by '%s'[%d] PID=%d TID=%d", h->name, result, h->file,
           static_cast<int>(h->line), static_cast<int>(h->ownerProcess), static_cast<int>(h->ownerThread));
  Log0(Fmt("MMPoolEnter(%s): %s; owned by '%s'[%d] PID=%d TID=%d", h->name, result, h->file,
           static_cast<int>(h->line), static_cast<int>(h->ownerProcess), static_cast<int>(h->ownerThread))
           .c_str());
}

// Bookkeeping once the mutex is ours.
void Acquired(mmappool* p, ts::SharedMutex::Result r, const char* file, int line) {
  _mmaphdr* h = p->view;
  if (r == ts::SharedMutex::kAbandoned) {
    // Must come before MMPoolMark, which overwrites the dead holder's file, line and ids. The mark
    // also sets recursion back to 1, whatever depth the holder had reached.
    WaitFailed(h, "WAIT_ABANDONED");  // its holder died: taken over
    MMPoolMark(h, file, line);
    return;
  }
  // A nested enter only raises the counts; file and line keep naming the outermost enter.
  if (OwnedByCaller(h) && h->recursion >= 1) {
    ++h->recursion;
    Count(h).fetch_add(1);
    return;
  }
  MMPoolMark(h, file, line);
}

}  // namespace

mmappool* MMPoolInit(uint32_t size, const char* name, int* created, MMPoolInitCB init) {
  return MMPoolInitFile(size, name, nullptr, created, init, nullptr);
}

mmappool* MMPoolInitFile(uint32_t size, const char* name, const char* folder, int* created, MMPoolInitCB init,
                         MMPoolRecoverCB recover) {
  if (created) *created = 0;
  if (!name) return nullptr;
  std::unique_ptr<mmappool> pool(new mmappool{});
  std::string initError;
  bool made = false;
  ts::ShmError err = ts::ShmError::kNone;
  int sys = 0;
  mmappool* handle = pool.get();
  // Fills a new block. The lock and header are ready before the init callback runs, so the
  // callback can already use the handle, for example to allocate.
  auto initialise = [&](void* data, size_t) {
    Attach(handle, data);
    handle->lock->Init();
    _mmaphdr* h = handle->view;
    std::snprintf(h->name, sizeof h->name, "%s", name);
    h->creationTick = handle->tick = ts::TickCount();
    h->left = size;
    h->size = size;
    h->init = 1;
    h->spinCount = kSpinCount;
    try {
      if (init) init(handle);
    } catch (const std::exception& e) {
      // Kept for the failure message below, since the exception itself goes on to the code that
      // called this.
      initError = e.what();
      throw;
    }
    // Set last, after the callback has succeeded: takeOver refuses a block whose ready is not 1.
    std::atomic_ref<uint32_t>(h->ready).store(1);
  };
  // A pool left whole by holders that are gone: its lock is made new (no
  // one holds it now), then the owner of the content decides.
  auto takeOver = [&](void* data, size_t total) {
    Attach(handle, data);
    _mmaphdr* h = handle->view;
    // The leftover must be fully set up, long enough for the size it claims and of the same name.
    // The 64-bit sum keeps a damaged size near 4 GB from wrapping to a small number.
    if (h->init != 1 || std::atomic_ref<uint32_t>(h->ready).load() != 1 ||
        total < kLockArea + kHeader + uint64_t{h->size} + 4 || std::strncmp(h->name, name, sizeof h->name) != 0)
      return false;
    if (h->size != size) {
      // Made for another size: read, never kept.
      if (recover) recover(handle);
      return false;
    }
    handle->lock->Init();
    h->lockCount = 0;
    h->ownerThread = h->ownerProcess = 0;
    h->recursion = 0;
    h->spinCount = kSpinCount;
    // Without a recover callback the content is kept as it is; otherwise a return of 0 rejects it.
    // Allocations and creationTick stay unchanged here.
    return !recover || recover(handle) != 0;
  };
  const size_t total = kLockArea + kHeader + size + 4;
  std::unique_ptr<ts::SharedMemory> shm;
  bool recovered = false;
  if (folder && *folder) {
    const std::string path = std::string(folder) + "/" + ts::ShmName(MappingName(name)).substr(1);
    shm = ts::SharedMemory::CreateDurable(MappingName(name), path, total, initialise, takeOver, &made, &recovered,
                                          &err, &sys);
    // Remembered so that MMPoolGet can pass the file to Peek.
    if (shm) {
      std::lock_guard<std::mutex> g(gFilesLock);
      gFiles[name] = path;
    }
  } else {
    shm = ts::SharedMemory::Create(MappingName(name), total, initialise, &made, &err, &sys);
  }
  // initError is used only when err is none of the three named causes.
  if (!shm) {
    const char* what = err == ts::ShmError::kMap     ? "MapViewOfFile() error"
                       : err == ts::ShmError::kSpace ? "no room on the file system for the whole pool"
                       : err == ts::ShmError::kOpen  ? "CreateFileMapping() error"
                       : !initError.empty()         ? initError.c_str()
                                                    : "Неопознанная ошибка";
    InitFailed(name, what, sys);
    return nullptr;
  }
  // Neither callback needs to have run when the pool already existed, so the handle is attached to
  // the final mapping here.
  Attach(handle, shm->data());
  // The first test keeps the subtraction in the second from wrapping below zero. On failure both
  // smart pointers release what they hold.
  if (shm->size() < kLockArea + kHeader + 4 || handle->view->size > shm->size() - kLockArea - kHeader - 4) {
    InitFailed(name, "Неопознанная ошибка", EINVAL);
    return nullptr;
  }
  if (!made) {
    // With the creation tick taken over, the first MMPoolSign reports the pool as unchanged.
    handle->tick = handle->view->creationTick;
    // Only logged: the caller still gets the smaller pool, so the space available is what
    // MMPoolLeft says and not the size asked for.
    if (handle->view->size < size) {
      Log0(Fmt("secondary MMPoolInit('%s', %d bytes) collision; old is %d bytes", name, static_cast<int>(size),
               static_cast<int>(handle->view->size))
               .c_str());
    }
  }
  handle->mapping = shm.release();
  if (created) *created = made ? 1 : 0;
  return pool.release();
}

mmappool* MMPoolOpen(const char* name) {
  if (!name) return nullptr;
  ts::ShmError err = ts::ShmError::kNone;
  int sys = 0;
  auto shm = ts::SharedMemory::Open(MappingName(name), &err, &sys);
  if (!shm) {
    // Other errors, such as a pool that does not exist, return null without a log line.
    if (err == ts::ShmError::kMap || err == ts::ShmError::kInit) {
      Log0(Fmt("MMPoolOpen('%s') failed; %s; GetLastError() return %d", name,
               err == ts::ShmError::kMap ? "MapViewOfFile() error" : "Неопознанная ошибка", sys)
               .c_str());
    }
    return nullptr;
  }
  if (shm->size() < kLockArea + kHeader + 4) {
    Log0(Fmt("MMPoolOpen('%s') failed; %s; GetLastError() return %d", name, "Неопознанная ошибка", EINVAL).c_str());
    return nullptr;
  }
  mmappool* pool = new mmappool{};
  Attach(pool, shm->data());
  // Unlike MMPoolInit, this leaves the tick at 0, so the first MMPoolSign returns 0 for a non-zero
  // creation tick and then remembers it.
  pool->tick = 0;
  pool->mapping = shm.release();
  return pool;
}

// Takes no lock, so the fields can change while they are read. A non-null result must be given
// back with MMPoolUnget.
const _mmaphdr* MMPoolGet(const char* name) {
  if (!name) return nullptr;
  size_t size = 0;
  const std::string file = FileOf(name);
  const void* data = ts::SharedMemory::Peek(MappingName(name), &size, file.empty() ? nullptr : &file);
  if (!data) return nullptr;
  if (size < kLockArea + kHeader) {
    ts::SharedMemory::Unpeek(data);
    return nullptr;
  }
  return reinterpret_cast<const _mmaphdr*>(static_cast<const char*>(data) + kLockArea);
}

void MMPoolUnget(const _mmaphdr* header) {
  // Steps back over the lock area to the address that Peek returned.
  if (header) ts::SharedMemory::Unpeek(reinterpret_cast<const char*>(header) - kLockArea);
}

int MMPoolDelete(mmappool* pool) {
  if (!pool) return 0;
  // The lock lies inside the mapping, so an owner that unmapped it could no longer leave.
  if (pool->view && OwnedByCaller(pool->view)) {
    Log0("MMPoolDelete(): shouldn't be destroyed if our thread owns it");
    return 0;
  }
  delete pool->mapping;
  delete pool;
  return 1;
}

void* MMPoolView(mmappool* pool) {
  return pool && pool->view ? reinterpret_cast<char*>(pool->view) + kHeader : nullptr;
}

// Moves a mark forward without locking or aligning: requests of 10 and then 4 bytes get offsets 0
// and 10. Callers that may run at once must hold the pool lock. Null when size exceeds what is
// left.
void* MMPoolAlloc(mmappool* pool, uint32_t size) {
  if (!pool || !pool->view) return nullptr;
  _mmaphdr* h = pool->view;
  if (size > h->left) return nullptr;
  void* p = static_cast<char*>(MMPoolView(pool)) + h->allocated;
  h->allocated += size;
  h->left -= size;
  return p;
}

uint32_t MMPoolLeft(mmappool* pool) { return pool && pool->view ? pool->view->left : 0; }

// Returns 1 when the creation tick is the one last seen through this handle, and stores the
// current one, so a change is reported once.
int MMPoolSign(mmappool* pool) {
  if (!pool || !pool->view) return 0;
  uint32_t tick = pool->view->creationTick;
  int same = tick == pool->tick ? 1 : 0;
  pool->tick = tick;
  return same;
}

void MMPoolMark(_mmaphdr* h, const char* file, int line) {
  h->time = static_cast<uint32_t>(ts::Now());
  h->ownerThread = ts::CurrentThreadId();
  h->ownerProcess = ts::CurrentProcessId();
  h->line = static_cast<uint32_t>(line);
  const char* f = file ? file : "";
  size_t n = std::strlen(f);
  // Keeps the end of the path, which tells most: "kernel/base/MMapPool.cpp" is stored as
  // "se/MMapPool.cpp".
  if (n > 15) {
    f += n - 15;
    n = 15;
  }
  std::memcpy(h->file, f, n);
  h->file[n] = '\0';
  h->recursion = 1;
  // Released last, so whoever reads the count with acquire order and sees 1 also sees the owner
  // fields.
  Count(h).store(1, std::memory_order_release);
}

int TryEnter(mmappool* pool, const char* file, int line) {
  uint32_t spin = pool->view->spinCount;
  for (;;) {
    ts::SharedMutex::Result r = pool->lock->TryLock();
    if (r == ts::SharedMutex::kLocked || r == ts::SharedMutex::kAbandoned) {
      Acquired(pool, r, file, line);
      return 1;
    }
    // Only a busy lock is worth retrying; a spin count of 0 means a single try, 4000 means up to
    // 4001.
    if (r != ts::SharedMutex::kBusy || spin == 0) return 0;
    --spin;
    __builtin_ia32_pause();
  }
}

// Spins first, then waits in steps of a minute, logging the current owner after each failed one.
// When it throws, the lock is not held and MMPoolLeave must not be called.
void _MMPoolEnter(mmappool* pool, const char* file, int line) {
  if (!pool || !pool->view) TsThrow("MMPoolEnter(): no pool");
  if (TryEnter(pool, file, line)) return;
  _mmaphdr* h = pool->view;
  int failures = 0;
  for (;;) {
    ts::SharedMutex::Result r = pool->lock->LockFor(kWaitStepMs);
    if (r == ts::SharedMutex::kLocked || r == ts::SharedMutex::kAbandoned) {
      Acquired(pool, r, file, line);
      return;
    }
    WaitFailed(h, r == ts::SharedMutex::kTimeout ? "WAIT_TIMEOUT" : "WAIT_FAILED");
    if (++failures > kMaxFailedWaits) {
      char text[160];
      std::snprintf(text, sizeof text, "Can't execute MMPoolEnter(%s), process PID=%d Self-destruction!", h->name,
                    static_cast<int>(ts::CurrentProcessId()));
      DebugMsg("%s", text);
      Log0(text);
      throw TsError(text);
    }
  }
}

void MMPoolLeave(mmappool* pool) {
  if (!pool || !pool->view || !OwnedByCaller(pool->view)) {
    const char* text = "MMPoolLeave(): Only the owning thread can leave the optex";
    Log0(text);
    throw TsError(text);
  }
  _mmaphdr* h = pool->view;
  // Owner fields are cleared while the mutex is still held; after Unlock they could wipe out the
  // next owner's mark. At depth 2 only the counts drop and the owner stays.
  if (--h->recursion < 1) {
    h->recursion = 0;
    h->ownerThread = 0;
    h->ownerProcess = 0;
    Count(h).store(0, std::memory_order_release);
  } else {
    Count(h).fetch_sub(1);
  }
  // Runs for nested leaves too, since each enter locked the mutex once more.
  pool->lock->Unlock();
}

MMPoolLock::~MMPoolLock() {
  try {
    MMPoolLeave(pool_);
  } catch (const TsError&) {
    // logged by MMPoolLeave
  }
}
