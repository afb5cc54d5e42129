#include "SharedSection.h"

#include <errno.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "SharedMemory.h"

namespace ts {
namespace {

// Sections mapped by this process, kept to its end. Static storage only, so
// that nothing is left on the heap when the library is unloaded.
struct Mapped {
  char name[256];
  TsSharedSection* section;
};
constexpr int kKept = 64;
Mapped g_mapped[kKept];
int g_count;
std::mutex g_mu;

// The section this thread found last, with what named it: hot paths ask for
// it again and again.
struct Last {
  int instance = -1;
  bool hasPrefix = false;
  char prefix[128] = "";
  TsSharedSection* section = nullptr;
};
thread_local Last t_last;

TsSharedSection* Attach(int instance, int* sysError) {
  const std::string name = "TesmoraDLL_Shared" + std::to_string(instance);
  const std::string key = ShmName(name);
  std::lock_guard<std::mutex> guard(g_mu);
  for (int i = 0; i < g_count; ++i) {
    if (key == g_mapped[i].name) return g_mapped[i].section;
  }
  ShmError err;
  int sys = 0;
  auto shm = SharedMemory::Create(name, sizeof(TsSharedSection), [](void*, size_t) {}, nullptr, &err, &sys);
  if (sysError) *sysError = sys;
  if (!shm) return nullptr;
  if (shm->size() < sizeof(TsSharedSection)) {
    if (sysError) *sysError = EINVAL;
    return nullptr;
  }
  auto* section = static_cast<TsSharedSection*>(SharedMemory::Keep(std::move(shm)));
  if (g_count < kKept && key.size() < sizeof g_mapped[0].name) {
    std::strcpy(g_mapped[g_count].name, key.c_str());
    g_mapped[g_count++].section = section;
  }
  return section;
}

}  // namespace

TsSharedSection* AttachSharedSection(int instance, int* sysError) {
  const char* prefix = std::getenv("TESMORA_SHM_PREFIX");
  if (t_last.section && t_last.instance == instance && t_last.hasPrefix == (prefix != nullptr) &&
      (!prefix || std::strcmp(prefix, t_last.prefix) == 0))
    return t_last.section;
  TsSharedSection* section = Attach(instance, sysError);
  if (section && (!prefix || std::strlen(prefix) < sizeof t_last.prefix)) {
    t_last.instance = instance;
    t_last.hasPrefix = prefix != nullptr;
    std::strcpy(t_last.prefix, prefix ? prefix : "");
    t_last.section = section;
  }
  return section;
}

}  // namespace ts
