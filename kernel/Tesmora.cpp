// libTesmora.so: runs the load step when the library is loaded and the
// unload step before its modules are torn down. Every other module comes
// from tesmora_core, linked ahead of this file so that it is initialised first.
#include <cstdlib>

#include "DynLib.h"
#include "base/Tesmora.h"

namespace {

void Unload() { DllMain(hInstDLL, DLL_PROCESS_DETACH, nullptr); }

__attribute__((constructor)) void Load() {
  void* base = ts::ModuleBaseOf(reinterpret_cast<const void*>(&Load));
  DllMain(base, DLL_PROCESS_ATTACH, nullptr);
  // Registered after the modules' own destructors, so it runs before them
  // (at exit, or when the library is unloaded).
  std::atexit(Unload);
}

}  // namespace
