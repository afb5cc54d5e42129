/*
 * Keeps a reference-counted table of names for each instance in shared memory and hands out a
 * name's slot number plus 0xC000 as its atom. The calls check their arguments, get the table
 * through a per-process cache, then take the table's own lock before they touch an entry. A slot
 * is in use while its count is above 0, so the count alone decides whether an atom exists. Without
 * the table or its lock a call returns its failure value.
 */
#include "GlobalAtom.h"

#include <strings.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "SharedMemory.h"
#include "SharedMutex.h"

namespace ts {
namespace {

constexpr uint16_t kFirstAtom = 0xC000;
constexpr int kAtoms = 256;
constexpr size_t kNameMax = 255;

struct AtomEntry {
  uint32_t refs;  // 0: free
  char name[kNameMax + 1];
};

struct AtomTable {
  SharedMutex lock;
  uint8_t spare[64 - sizeof(SharedMutex)];
  AtomEntry entries[kAtoms];
};
// Processes share this layout, so the padding pins the entries at byte 64 whatever the size of
// SharedMutex below that.
static_assert(offsetof(AtomTable, entries) == 64);

// Tables opened by this process, kept to its end (static storage only, so
// that nothing is left on the heap when the library is unloaded).
struct Kept {
  char name[256];
  AtomTable* table;
};
constexpr int kKept = 64;
Kept g_kept[kKept];
int g_keptCount;
std::mutex g_keptMu;

// The table of an instance.
AtomTable* Table(int instance) {
  const std::string name = "GlobalAtom_" + std::to_string(instance);
  const std::string key = ShmName(name);
  // Held across the creation too, so two threads that ask for a new instance at once don't both
  // map its table.
  std::lock_guard<std::mutex> guard(g_keptMu);
  for (int i = 0; i < g_keptCount; ++i) {
    if (key == g_kept[i].name) return g_kept[i].table;
  }
  auto shm = SharedMemory::Create(
      name, sizeof(AtomTable), [](void* data, size_t) { static_cast<AtomTable*>(data)->lock.Init(); }, nullptr,
      nullptr, nullptr);
  if (!shm || shm->size() < sizeof(AtomTable)) return nullptr;
  auto* table = static_cast<AtomTable*>(SharedMemory::Keep(std::move(shm)));
  // Only a key that fits with its NUL is cached; the strcpy below relies on this check.
  if (g_keptCount < kKept && key.size() < sizeof g_kept[0].name) {
    std::strcpy(g_kept[g_keptCount].name, key.c_str());
    g_kept[g_keptCount++].table = table;
  }
  return table;
}

bool ValidName(const char* name) {
  return name && name[0] != '\0' && std::strlen(name) <= kNameMax;
}

int Find(const AtomTable* t, const char* name) {
  // The caller holds the table's lock. Deleted atoms leave holes, so a free slot doesn't end the
  // search.
  for (int i = 0; i < kAtoms; ++i) {
    if (t->entries[i].refs != 0 && strcasecmp(t->entries[i].name, name) == 0) return i;
  }
  return -1;
}

int Index(uint16_t atom) {
  // 0xC000 to 0xC0FF pass: 0xC005 gives slot 5, 0xC100 gives -1.
  if (atom < kFirstAtom || atom >= kFirstAtom + kAtoms) return -1;
  return atom - kFirstAtom;
}

}  // namespace

uint16_t GlobalAddAtom(int instance, const char* name) {
  if (!ValidName(name)) return 0;
  AtomTable* t = Table(instance);
  if (!t) return 0;
  SharedMutexLock lock(t->lock);
  if (!lock.held()) return 0;
  int i = Find(t, name);
  if (i < 0) {
    for (int j = 0; j < kAtoms && i < 0; ++j) {
      if (t->entries[j].refs == 0) i = j;
    }
    if (i < 0) return 0;
    // ValidName has limited the name to 255 characters, which fit the 256-byte field. An atom
    // added again keeps the spelling of its first caller.
    std::strcpy(t->entries[i].name, name);
  }
  ++t->entries[i].refs;
  return static_cast<uint16_t>(kFirstAtom + i);
}

uint16_t GlobalFindAtom(int instance, const char* name) {
  if (!ValidName(name)) return 0;
  AtomTable* t = Table(instance);
  if (!t) return 0;
  SharedMutexLock lock(t->lock);
  if (!lock.held()) return 0;
  int i = Find(t, name);
  return i < 0 ? 0 : static_cast<uint16_t>(kFirstAtom + i);
}

uint16_t GlobalDeleteAtom(int instance, uint16_t atom) {
  int i = Index(atom);
  AtomTable* t = i < 0 ? nullptr : Table(instance);
  if (!t) return atom;
  SharedMutexLock lock(t->lock);
  if (!lock.held() || t->entries[i].refs == 0) return atom;
  if (--t->entries[i].refs == 0) std::memset(t->entries[i].name, 0, sizeof t->entries[i].name);
  return 0;
}

uint32_t GlobalGetAtomName(int instance, uint16_t atom, char* buf, int size) {
  int i = Index(atom);
  if (i < 0 || !buf || size <= 0) return 0;
  AtomTable* t = Table(instance);
  if (!t) return 0;
  SharedMutexLock lock(t->lock);
  if (!lock.held() || t->entries[i].refs == 0) return 0;
  // size is at least 1 here, so size - 1 can't wrap and the NUL has room.
  size_t n = std::min(std::strlen(t->entries[i].name), static_cast<size_t>(size - 1));
  std::memcpy(buf, t->entries[i].name, n);
  buf[n] = '\0';
  return static_cast<uint32_t>(n);
}

}  // namespace ts
