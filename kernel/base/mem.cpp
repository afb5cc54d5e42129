/*
 * Wraps malloc for the process and builds a growable byte buffer on top of it. A debug block gets
 * a 36-byte trailer behind the requested bytes and an entry in one process-wide list guarded by a
 * mutex; _DbgMark writes both. Freeing or resizing takes the entry out before the heap can hand
 * the address to another thread. The buffer functions keep their storage in debug blocks and grow
 * it before copying. They take no lock of their own, so threads that share a mem record must
 * serialise their calls.
 */
#include "base/mem.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "CLocale.h"
#include "Clock.h"
#include "Cp1251.h"
#include "Process.h"
#include "base/Portable.h"

// ---- heap ----
//
// The process heap is malloc. Debug blocks carry their trailer and are also
// noted in a private list, which DbgMemChk walks in place of a heap walk; the
// list keeps its own copy of each trailer, so a block freed behind our back
// can at worst be listed, never read.

namespace {

// The part of the trailer that a listing prints. The file text holds at most 15 characters and a
// NUL, so it can be passed to %s.
struct DbgInfo {
  uint32_t size;
  uint32_t line;
  char file[16];
};

struct DbgBlocks {
  std::mutex mu;
  std::unordered_map<void*, DbgInfo> live;
  // Mirrors live.size() and changes only under mu, so that Forget can skip the mutex while no
  // debug block exists.
  std::atomic<size_t> count{0};
};

// Never destroyed: blocks may be freed by other statics' destructors.
DbgBlocks& Blocks() {
  // Built on first use, and thread-safely, so a static constructor elsewhere may already allocate
  // debug blocks.
  static DbgBlocks* b = new DbgBlocks;
  return *b;
}

// Drops a block from the list before it is freed or moved; true (and its
// entry in *info) when it was listed.
bool Forget(void* p, DbgInfo* info = nullptr) {
  DbgBlocks& b = Blocks();
  // Relaxed order is enough: whoever handed p to this thread also made the increment for p
  // visible, so zero means p is not listed.
  if (b.count.load(std::memory_order_relaxed) == 0) return false;
  std::lock_guard<std::mutex> lock(b.mu);
  auto it = b.live.find(p);
  if (it == b.live.end()) return false;
  if (info) *info = it->second;
  b.live.erase(it);
  b.count.fetch_sub(1, std::memory_order_relaxed);
  return true;
}

// Lists a block again after a failed move.
void Relist(void* p, const DbgInfo& info) {
  DbgBlocks& b = Blocks();
  std::lock_guard<std::mutex> lock(b.mu);
  // A block freed without Free leaves a stale entry. If malloc returns that address again, the
  // entry is overwritten and the count stays as it was, because .second is true only for a new
  // key.
  if (b.live.insert_or_assign(p, info).second) b.count.fetch_add(1, std::memory_order_relaxed);
}

constexpr size_t kTrailer = sizeof(DbgTrailer);

}  // namespace

// malloc(0) may return null, so one byte is asked for and null keeps meaning failure alone.
void* _Malloc(size_t size) { return std::malloc(size ? size : 1); }

void* _Malloc_dbg(size_t size, const char* file, int line) {
  // The trailer stores the size in 32 bits, so the largest request is 4294967295 - 36 = 4294967259
  // bytes.
  if (size > UINT32_MAX - kTrailer) return nullptr;
  return _DbgMark(std::malloc(size + kTrailer), size, file, line);
}

int Free(void* p) {
  if (!p) return 1;
  // Must come before std::free: another thread could receive the same address at once and list it,
  // and a later Forget would erase that thread's entry.
  Forget(p);
  std::free(p);
  return 1;
}

// A null p allocates, size 0 frees and returns null. If realloc fails, p stays valid and a debug
// block goes back on the list.
void* _ReAlloc(void* p, size_t size) {
  if (!p) return _Malloc(size);
  if (size == 0) {
    Free(p);
    return nullptr;
  }
  DbgInfo info;
  bool listed = Forget(p, &info);
  // A debug block of 100 bytes occupies 136. Resized to 136 or more it is listed again with its
  // old size of 100; resized to 135 it goes on as a plain block.
  void* q = std::realloc(p, size);
  // A debug block keeps its mark while the trailer still lies inside it.
  if (listed && (!q || size >= info.size + kTrailer)) Relist(q ? q : p, info);
  return q;
}

// Accepts null, plain and debug blocks alike and always leaves a debug block with a trailer at the
// new size. Unlike _ReAlloc, size 0 does not free, since at least the trailer is requested.
void* _ReAlloc_dbg(void* p, size_t size, const char* file, int line) {
  if (size > UINT32_MAX - kTrailer) return nullptr;
  DbgInfo info;
  bool listed = p && Forget(p, &info);
  void* q = std::realloc(p, size + kTrailer);
  if (!q) {
    if (listed) Relist(p, info);
    return nullptr;
  }
  return _DbgMark(q, size, file, line);
}

void* _Calloc(size_t n, size_t size) {
  // Dividing keeps the test itself from overflowing. A size of 0 skips the division and ends as a
  // one-byte block.
  if (size && n > SIZE_MAX / size) return nullptr;
  size_t bytes = n * size;
  return std::calloc(bytes ? bytes : 1, 1);
}

void* _Calloc_dbg(size_t n, size_t size, const char* file, int line) {
  // Bounds the product together with the trailer. With size 4096 the largest n is 1048575; 1048576
  // would reach 2^32 and is refused.
  if (size && n > (UINT32_MAX - kTrailer) / size) return nullptr;
  void* p = _Malloc_dbg(n * size, file, line);
  // Clears the requested bytes only, because the trailer right behind them is already written.
  if (p) std::memset(p, 0, n * size);
  return p;
}

char* _Strdup(const char* text) {
  if (!text) return nullptr;
  size_t n = std::strlen(text) + 1;
  char* p = static_cast<char*>(_Malloc(n));
  if (p) std::memcpy(p, text, n);
  return p;
}

char* _Strdup_dbg(const char* text, const char* file, int line) {
  if (!text) return nullptr;
  size_t n = std::strlen(text) + 1;
  char* p = static_cast<char*>(_Malloc_dbg(n, file, line));
  if (p) std::memcpy(p, text, n);
  return p;
}

// Lets null through, so a caller can pass the result of malloc unchecked.
void* _DbgMark(void* block, size_t size, const char* file, int line) {
  if (!block) return nullptr;
  DbgTrailer t{};
  t.mark = kDbgMark;
  t.size = static_cast<uint32_t>(size);
  t.line = static_cast<uint32_t>(line);
  t.process = ts::CurrentProcessId();
  t.thread = ts::CurrentThreadId();
  if (file) {
    size_t n = std::strlen(file);
    // Keeps the end of the path, which names the file. Of 20 characters the first 5 are dropped,
    // and the zeroed 16th byte of t.file ends the text.
    const char* tail = n > 15 ? file + n - 15 : file;
    std::memcpy(t.file, tail, std::strlen(tail));
  }
  // The trailer starts at any byte offset, so it is copied rather than written through a possibly
  // misaligned pointer.
  std::memcpy(static_cast<char*>(block) + size, &t, sizeof t);

  DbgInfo info{t.size, t.line, {}};
  std::memcpy(info.file, t.file, sizeof info.file);
  Relist(block, info);
  return block;
}

void DbgMemList(void (*out)(const char* line, void* arg), void* arg) {
  out("==== M e m C h k\n", arg);
  uint32_t start = ts::TickCount();
  std::vector<std::pair<void*, DbgInfo>> blocks;
  {
    DbgBlocks& b = Blocks();
    std::lock_guard<std::mutex> lock(b.mu);
    // The entries are copied so that out runs without the lock; it may then allocate or free debug
    // blocks without a deadlock. The listing shows the state at this moment.
    blocks.assign(b.live.begin(), b.live.end());
  }
  std::sort(blocks.begin(), blocks.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  ScopedCLocale c;
  char line[128];
  uint64_t total = 0;
  uint32_t count = 0;
  bool broken = false;
  for (const auto& [p, info] : blocks) {
    // Stops a listing that has taken more than 3 seconds. The total then covers the printed lines
    // only, and the closing "end" line is left out.
    if (ts::TicksSince(start) > 3000) {
      out("==== M e m C h k : break by time\n", arg);
      broken = true;
      break;
    }
    uint64_t size = uint64_t{info.size} + kTrailer;
    std::snprintf(line, sizeof line, "%s [%u] %llu bytes\n", info.file, info.line,
                  static_cast<unsigned long long>(size));
    out(line, arg);
    total += size;
    ++count;
  }
  std::snprintf(line, sizeof line, "Total %llu bytes in %u blocks\n", static_cast<unsigned long long>(total),
                count);
  out(line, arg);
  if (!broken) out("==== M e m C h k : end.\n", arg);
}

int DbgMemChk() {
  DbgMemList([](const char* line, void*) { DebugMsg("%s", line); }, nullptr);
  return 0;
}

int MemChk() { return 0; }

namespace {

// Characters below 32 other than CR and LF become '.'.
std::string Printable(const char* text, size_t len) {
  std::string s(text, len);
  // The cast keeps CP1251 letters, which are negative where char is signed, from counting as below
  // 32. A tab becomes '.'.
  for (char& c : s)
    if (static_cast<unsigned char>(c) < 32 && c != '\r' && c != '\n') c = '.';
  return s;
}

}  // namespace

char* UTF8(const char* text, char* out, int outlen) {
  if (!out || outlen <= 0) return out;
  std::string u = Cp1251ToUtf8(Printable(text ? text : "", text ? std::strlen(text) : 0));
  // Leaves room for the NUL. With outlen 4 and two Cyrillic letters of two bytes each, n starts at
  // 3, u[3] is a continuation byte, and n drops to 2, which keeps one whole letter.
  size_t n = std::min(u.size(), static_cast<size_t>(outlen) - 1);
  // Never cut inside a character: back up over continuation bytes.
  if (n < u.size())
    while (n > 0 && (static_cast<unsigned char>(u[n]) & 0xC0) == 0x80) --n;
  std::memcpy(out, u.data(), n);
  out[n] = 0;
  return out;
}

// ---- mem ----

namespace {

// Growth rule: min(2 * need, need + 512); 0 when it would not fit 32 bits.
uint32_t Grown(uint64_t need) {
  // 100 gives 200, 512 gives 1024 and 10000 gives 10512. The result exceeds any need above zero; a
  // need of 0 would give 0 and read as failure, so callers raise it to 1.
  uint64_t cap = std::min(2 * need, need + 512);
  return cap > UINT32_MAX ? 0 : static_cast<uint32_t>(cap);
}

// Leaves the buffer empty after a failed allocation.
int Emptied(mem* m) {
  Free(m->data);
  m->data = nullptr;
  m->used = m->capacity = 0;
  return 0;
}

// Keeps the contents and used on success. On failure the contents are lost as well, not just the
// growth.
int Resize(mem* m, uint64_t need) {
  uint32_t cap = Grown(need);
  if (cap == 0) return Emptied(m);
  void* p = _ReAlloc_dbg(m->data, cap, __FILE__, __LINE__);
  if (!p) return Emptied(m);
  m->data = static_cast<char*>(p);
  m->capacity = cap;
  return 1;
}

int VMemPrintf(mem* m, bool utf8, const char* fmt, va_list ap) {
  char buf[16384];
  int n;
  {
    ScopedCLocale c;
    n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  }
  // A negative result is a formatting error and is appended as empty text. A result past the
  // buffer is the length the text would have had, so 20000 characters are cut to 16383.
  if (n < 0) n = 0;
  size_t len = std::min(static_cast<size_t>(n), sizeof buf - 1);
  if (!utf8) return MemAdd(m, buf, static_cast<uint32_t>(len));
  std::string u = Cp1251ToUtf8(Printable(buf, len));
  return MemAdd(m, u.data(), static_cast<uint32_t>(u.size()));
}

}  // namespace

void MemInit(mem* m) {
  std::memset(m, 0, sizeof *m);
  std::memcpy(m->mark, "@@@@", 4);
}

int MemIs(const void* p) {
  // Byte by byte: a text shorter than the mark ends at its terminator,
  // before anything past it is read.
  const auto* c = static_cast<const char*>(p);
  return c && c[0] == '@' && c[1] == '@' && c[2] == '@' && c[3] == '@' ? 1 : 0;
}

int MemErr(mem* m, const char* fmt, ...) {
  char buf[2048];
  va_list ap;
  va_start(ap, fmt);
  {
    ScopedCLocale c;
    std::vsnprintf(buf, sizeof buf, fmt, ap);
  }
  va_end(ap);
  // Freed only after the new text is formatted, so the arguments may include the old m->error.
  Free(m->error);
  m->error = _Strdup_dbg(buf, __FILE__, __LINE__);
  return 0;
}

void MemReset(mem* m) { m->used = 0; }

void MemFree(mem* m) {
  Free(m->data);
  Free(m->error);
  MemInit(m);
}

// Returns an empty buffer of at least size bytes; old contents are not carried over to new
// storage. Asking a fresh record for 0 bytes succeeds with data still null.
int MemMalloc(mem* m, uint32_t size) {
  m->used = 0;
  if (m->capacity >= size) return 1;
  Free(m->data);
  m->data = static_cast<char*>(_Malloc_dbg(size, __FILE__, __LINE__));
  if (!m->data) {
    m->capacity = 0;
    return 0;
  }
  m->capacity = size;
  return 1;
}

int MemRealloc(mem* m, uint32_t size) {
  if (size == 0) size = 1;
  // The comparison is strict, so one spare byte remains behind size bytes. Capacity 100 for a size
  // of 100 grows to 200.
  if (m->capacity > size) return 1;
  return Resize(m, size);
}

// Moves storage only: each record keeps its own error text.
void MemSwap(mem* a, mem* b) {
  std::swap(a->capacity, b->capacity);
  std::swap(a->used, b->used);
  std::swap(a->data, b->data);
}

int MemAdd(mem* m, const void* bytes, uint32_t len) {
  // Summed in 64 bits so that it cannot wrap; a sum too large for 32 bits reaches Resize and fails
  // there. The bytes must not lie in m's own data, which Resize may move.
  uint64_t need = uint64_t{m->used} + len;
  if (need == 0) need = 1;
  if (m->capacity <= need && !Resize(m, need)) return 0;
  if (len) std::memcpy(m->data + m->used, bytes, len);
  m->used += len;
  return 1;
}

int MemPrintf(mem* m, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = VMemPrintf(m, false, fmt, ap);
  va_end(ap);
  return r;
}

int MemPrintUTF8(mem* m, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = VMemPrintf(m, true, fmt, ap);
  va_end(ap);
  return r;
}

int MemSave(mem* m, const char* path, int freeafter, int truncate) {
  if (!path) return -1;
  // Removing the name first makes the append below start a new file, while a handle already open
  // on the old one keeps its contents.
  if (truncate) unlink(path);
  FILE* f = std::fopen(path, "ab");
  bool ok = false;
  int err = 0;
  if (f) {
    size_t n = m->data ? std::fwrite(m->data, 1, m->used, f) : m->used;
    ok = n == m->used;
    if (!ok) err = errno;
    // fclose writes out what is still buffered, so a full disk may show up only here.
    if (std::fclose(f) != 0 && ok) {
      ok = false;
      err = errno;
    }
  } else {
    err = errno;
  }
  // Taken before MemFree, which sets used to 0.
  int written = static_cast<int>(m->used);
  if (!ok) MemErr(m, "MemSave(%s) : GetLastError()=%d", path, err);
  if (freeafter) MemFree(m);
  return ok ? written : -1;
}

int MemLoad(mem* m, const char* path) {
  FILE* f = path ? std::fopen(path, "rb") : nullptr;
  if (!f) {
    MemErr(m, "MemLoad(%s) : GetLastError()=%d", path ? path : "", errno);
    return -1;
  }
  struct stat st;
  // Sizes from UINT32_MAX up are refused because length and used are 32-bit.
  if (fstat(fileno(f), &st) != 0 || st.st_size < 0 || static_cast<uint64_t>(st.st_size) >= UINT32_MAX) {
    MemErr(m, "MemLoad(%s) : GetLastError()=%d", path, errno);
    std::fclose(f);
    return -1;
  }
  uint32_t length = static_cast<uint32_t>(st.st_size);
  if (length >= m->capacity && !MemMalloc(m, length)) {
    std::fclose(f);
    return -1;
  }
  size_t got = length ? std::fread(m->data, 1, length, f) : 0;
  std::fclose(f);
  // Replaces whatever the buffer held. After a short read the part that arrived stays available
  // although -1 is returned.
  m->used = static_cast<uint32_t>(got);  // only what was read
  if (got != length) {
    MemErr(m, "MemLoad(%s) : fread(%u) return %zu", path, length, got);
    return -1;
  }
  return 1;
}

int MemRead(mem* m, FILE* f, long offset, uint32_t len) {
  if (!f || offset < 0) return -1;
  // The end is measured first because a seek beyond it would succeed. An offset equal to the
  // length is allowed and reads 0 bytes.
  if (std::fseek(f, 0, SEEK_END) != 0) return -1;
  long filelen = std::ftell(f);
  if (filelen < offset) {
    MemErr(m, "MemRead() : filelen(%ld) < offs(%ld)", filelen, offset);
    return -1;
  }
  uint64_t need = uint64_t{m->used} + len;
  if (need > UINT32_MAX || !MemRealloc(m, static_cast<uint32_t>(need))) return -1;
  if (std::fseek(f, offset, SEEK_SET) != 0) return -1;
  size_t got = len ? std::fread(m->data + m->used, 1, len, f) : 0;
  // A short read is no failure: the error text is set, but the bytes are kept and their number
  // returned.
  if (got < len) MemErr(m, "MemRead() : fread(%u) return %zu", len, got);
  m->used += static_cast<uint32_t>(got);
  return static_cast<int>(got);
}
