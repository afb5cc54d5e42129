#include "SharedSection.h"

#include <errno.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "SharedMemory.h"

namespace ts {

TsSharedSection* AttachSharedSection(int instance, int* sysError) {
  static std::mutex mu;
  static auto* sections = new std::map<std::string, SharedMemory*>;  // kept to the end of the process
  const std::string name = "TesmoraDLL_Shared" + std::to_string(instance);
  std::lock_guard<std::mutex> guard(mu);
  auto it = sections->find(ShmName(name));
  if (it != sections->end()) return static_cast<TsSharedSection*>(it->second->data());
  ShmError err;
  int sys = 0;
  auto shm = SharedMemory::Create(name, sizeof(TsSharedSection),
                                  [](void*, size_t) {}, nullptr, &err, &sys);
  if (sysError) *sysError = sys;
  if (!shm) return nullptr;
  if (shm->size() < sizeof(TsSharedSection)) {
    if (sysError) *sysError = EINVAL;
    return nullptr;
  }
  SharedMemory* held = shm.release();
  (*sections)[held->name()] = held;
  return static_cast<TsSharedSection*>(held->data());
}

}  // namespace ts
