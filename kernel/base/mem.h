// The kernel heap (with debug blocks that name their allocator) and `mem`,
// the growable byte buffer used wherever output of unknown length is built.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// ---- heap ----

// Trailer behind the requested bytes of a debug block.
struct DbgTrailer {
  uint32_t mark;  // kDbgMark
  uint32_t size;  // requested size = the trailer's offset from the block start
  uint32_t line;
  uint32_t process;
  uint32_t thread;
  char file[16];  // last 15 characters of the source file name
};
static_assert(sizeof(DbgTrailer) == 36);
static_assert(offsetof(DbgTrailer, file) == 20);
constexpr uint32_t kDbgMark = 0x1961;

void* _Malloc(size_t size);
void* _Malloc_dbg(size_t size, const char* file, int line);
int Free(void* p);
void* _ReAlloc(void* p, size_t size);
void* _ReAlloc_dbg(void* p, size_t size, const char* file, int line);
void* _Calloc(size_t n, size_t size);
void* _Calloc_dbg(size_t n, size_t size, const char* file, int line);
char* _Strdup(const char* text);
char* _Strdup_dbg(const char* text, const char* file, int line);
// Writes the trailer behind `size` bytes of `block` (which must hold size + 36).
void* _DbgMark(void* block, size_t size, const char* file, int line);

// Debug allocations that record the caller.
#define MALLOC_DBG(size) _Malloc_dbg((size), __FILE__, __LINE__)
#define REALLOC_DBG(p, size) _ReAlloc_dbg((p), (size), __FILE__, __LINE__)
#define CALLOC_DBG(n, size) _Calloc_dbg((n), (size), __FILE__, __LINE__)
#define STRDUP_DBG(text) _Strdup_dbg((text), __FILE__, __LINE__)

// Lists the live debug blocks through DebugMsg; returns 0.
int DbgMemChk();
// The same listing, line by line, to `out`.
void DbgMemList(void (*out)(const char* line, void* arg), void* arg);
int MemChk();

// CP1251 text -> UTF-8 in `out` (outlen bytes, always NUL-terminated, cut at a
// whole character); characters below 32 other than CR and LF become '.'.
// `text` is not changed. Returns out.
char* UTF8(const char* text, char* out, int outlen);

// ---- mem ----

struct mem {
  char mark[4];       // "@@@@"
  uint32_t capacity;  // bytes allocated for data
  uint32_t used;      // bytes of data
  char* data;         // debug block or NULL
  char* error;        // last error text or NULL
};

void MemInit(mem* m);
// 1 when p points at a mem record (its first four bytes are '@').
int MemIs(const void* p);
__attribute__((format(printf, 2, 3))) int MemErr(mem* m, const char* fmt, ...);
void MemReset(mem* m);
void MemFree(mem* m);
int MemMalloc(mem* m, uint32_t size);
int MemRealloc(mem* m, uint32_t size);
void MemSwap(mem* a, mem* b);
inline uint32_t MemLen(const mem* m) { return m->used; }
inline char* MemPtr(const mem* m) { return m->data; }
int MemAdd(mem* m, const void* bytes, uint32_t len);
__attribute__((format(printf, 2, 3))) int MemPrintf(mem* m, const char* fmt, ...);
__attribute__((format(printf, 2, 3))) int MemPrintUTF8(mem* m, const char* fmt, ...);
int MemSave(mem* m, const char* path, int freeafter, int truncate);
int MemLoad(mem* m, const char* path);
int MemRead(mem* m, FILE* f, long offset, uint32_t len);
