// Named shared-memory pools: a 160-byte header with the pool's cross-process
// recursive lock, then the user area. The first process that asks for a pool
// creates and initialises it; the others open it by name, never before it is
// ready. A lock whose holder died is taken over at once.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ts {
class SharedMemory;
struct SharedMutex;
}  // namespace ts

// The pool header, read and written by every kernel process.
struct _mmaphdr {
  uint32_t reserved0;
  uint32_t init;          // 1 once the creator has set the header up
  uint32_t allocated;     // bytes of the user area handed out by MMPoolAlloc
  uint32_t size;          // size of the user area
  uint32_t left;          // bytes of the user area not yet handed out
  uint32_t creationTick;  // millisecond tick of the creator at creation
  uint32_t ready;         // 1 after the creator's initialiser has run
  uint32_t reserved1[6];
  uint32_t spinCount;     // tries before a locker blocks (4000)
  int32_t lockCount;      // levels the owner holds; 0 free
  uint32_t ownerThread;   // 0 when free
  uint32_t ownerProcess;  // 0 when free
  int32_t recursion;      // times the owner has entered
  char name[64];          // the pool's name
  uint32_t line;          // source line of the owner's enter call
  char file[16];          // last 15 characters of the owner's source file name
  uint32_t time;          // seconds since 1970 when the owner took the lock
};
static_assert(sizeof(_mmaphdr) == 160);
static_assert(offsetof(_mmaphdr, init) == 4);
static_assert(offsetof(_mmaphdr, allocated) == 8);
static_assert(offsetof(_mmaphdr, size) == 12);
static_assert(offsetof(_mmaphdr, left) == 16);
static_assert(offsetof(_mmaphdr, creationTick) == 20);
static_assert(offsetof(_mmaphdr, ready) == 24);
static_assert(offsetof(_mmaphdr, spinCount) == 52);
static_assert(offsetof(_mmaphdr, lockCount) == 56);
static_assert(offsetof(_mmaphdr, ownerThread) == 60);
static_assert(offsetof(_mmaphdr, ownerProcess) == 64);
static_assert(offsetof(_mmaphdr, recursion) == 68);
static_assert(offsetof(_mmaphdr, name) == 72);
static_assert(offsetof(_mmaphdr, line) == 136);
static_assert(offsetof(_mmaphdr, file) == 140);
static_assert(offsetof(_mmaphdr, time) == 156);

// This process's handle of one pool.
struct mmappool {
  ts::SharedMemory* mapping;  // the named shared memory
  ts::SharedMutex* lock;      // the pool's lock, beside the header
  uint32_t tick;              // the header's creation tick as last seen (0 from MMPoolOpen)
  _mmaphdr* view;             // the header in this process
};

// Fills a new pool's user area (typically through MMPoolView and MMPoolAlloc).
typedef void (*MMPoolInitCB)(mmappool* pool);

// Creates or opens the pool `name` (at most 63 characters) of the
// installation's instance with `size` user bytes; *created tells whether this
// call made it. NULL (logged) on failure.
mmappool* MMPoolInit(uint32_t size, const char* name, int* created, MMPoolInitCB init);
// Checks the user area of a pool left whole in its file by holders that are
// all gone: 1 to keep it (it may mend what it finds), 0 to start afresh. A
// pool left with another size (its header's size tells) is shown too, to be
// read only: it is started afresh whatever the answer.
typedef int (*MMPoolRecoverCB)(mmappool* pool);
// As MMPoolInit, for a pool kept in a file in `folder` (named after the
// pool's shared name) so that its content outlives every holder, a crash of
// all of them included. The first holder afterwards takes the content over:
// the lock and its owner fields are made new, then `recover` decides;
// *created is 0 then. An empty folder gives a pool as MMPoolInit does.
mmappool* MMPoolInitFile(uint32_t size, const char* name, const char* folder, int* created, MMPoolInitCB init,
                         MMPoolRecoverCB recover);
// Opens an existing pool; NULL when there is none.
mmappool* MMPoolOpen(const char* name);
// Read-only view of another pool's header (held by nobody); NULL when there
// is no such pool. Release it with MMPoolUnget.
const _mmaphdr* MMPoolGet(const char* name);
void MMPoolUnget(const _mmaphdr* header);
// Closes the handle: 1, or 0 for NULL or when the calling thread owns the lock.
int MMPoolDelete(mmappool* pool);
// Start of the user area; NULL for a handle without view.
void* MMPoolView(mmappool* pool);
// `size` fresh bytes of the user area; NULL when fewer are left.
void* MMPoolAlloc(mmappool* pool, uint32_t size);
uint32_t MMPoolLeft(mmappool* pool);
// 1 when the pool still carries the creation tick this handle last saw, 0 when
// it was made anew; the handle's copy is brought up to date either way.
int MMPoolSign(mmappool* pool);

// Takes the pool's lock for the calling thread (recursive); file and line are
// the caller's. Throws TsError when another thread holds it for 11 minutes.
void _MMPoolEnter(mmappool* pool, const char* file, int line);
#define MMPoolEnter(pool) _MMPoolEnter((pool), __FILE__, __LINE__)
// Releases one level; throws TsError when the caller does not own the lock.
void MMPoolLeave(mmappool* pool);
// Takes or re-enters the lock while spinning; 0 when the spin ran out.
int TryEnter(mmappool* pool, const char* file, int line);
// Records the calling thread as owner with recursion 1.
void MMPoolMark(_mmaphdr* header, const char* file, int line);

// Holds a pool's lock for one scope: MMPOOL_LOCK(guard, pool);
class MMPoolLock {
 public:
  MMPoolLock(mmappool* pool, const char* file, int line) : pool_(pool) { _MMPoolEnter(pool, file, line); }
  ~MMPoolLock();
  MMPoolLock(const MMPoolLock&) = delete;
  MMPoolLock& operator=(const MMPoolLock&) = delete;

 private:
  mmappool* pool_;
};
#define MMPOOL_LOCK(guard, pool) MMPoolLock guard((pool), __FILE__, __LINE__)

// Closes a pool handle held in a std::unique_ptr.
struct MMPoolCloser {
  void operator()(mmappool* pool) const { MMPoolDelete(pool); }
};
