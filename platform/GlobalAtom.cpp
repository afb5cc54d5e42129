#include "GlobalAtom.h"

#include <strings.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <map>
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
static_assert(offsetof(AtomTable, entries) == 64);

// The table of an instance, opened once and held for the life of the process.
AtomTable* Table(int instance) {
  static std::mutex mu;
  static auto* tables = new std::map<std::string, SharedMemory*>;  // kept to the end of the process
  const std::string name = "GlobalAtom_" + std::to_string(instance);
  std::lock_guard<std::mutex> guard(mu);
  auto it = tables->find(ShmName(name));
  if (it != tables->end()) return static_cast<AtomTable*>(it->second->data());
  auto shm = SharedMemory::Create(
      name, sizeof(AtomTable),
      [](void* data, size_t) { static_cast<AtomTable*>(data)->lock.Init(); }, nullptr, nullptr, nullptr);
  if (!shm || shm->size() < sizeof(AtomTable)) return nullptr;
  SharedMemory* held = shm.release();
  (*tables)[held->name()] = held;
  return static_cast<AtomTable*>(held->data());
}

bool ValidName(const char* name) {
  return name && name[0] != '\0' && std::strlen(name) <= kNameMax;
}

int Find(const AtomTable* t, const char* name) {
  for (int i = 0; i < kAtoms; ++i) {
    if (t->entries[i].refs != 0 && strcasecmp(t->entries[i].name, name) == 0) return i;
  }
  return -1;
}

int Index(uint16_t atom) {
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
  size_t n = std::min(std::strlen(t->entries[i].name), static_cast<size_t>(size - 1));
  std::memcpy(buf, t->entries[i].name, n);
  buf[n] = '\0';
  return static_cast<uint32_t>(n);
}

}  // namespace ts
