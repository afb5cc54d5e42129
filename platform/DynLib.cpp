/*
 * Wraps dlopen, dlsym and dlclose in an owning object and asks dladdr which loaded file an address
 * belongs to.
 */
#include "DynLib.h"

#include <dlfcn.h>

namespace ts {

std::unique_ptr<DynLib> DynLib::Open(const std::string& path, std::string* error) {
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    if (error) {
      // dlerror returns the pending message and clears it, so it is called once and its result
      // kept.
      const char* e = dlerror();
      *error = e ? e : "dlopen failed";
    }
    return nullptr;
  }
  std::unique_ptr<DynLib> lib(new DynLib);
  lib->handle_ = h;
  return lib;
}

DynLib::~DynLib() {
  // Addresses got from Symbol may dangle from here on.
  if (handle_) dlclose(handle_);
}

void* DynLib::Symbol(const char* name) const { return handle_ && name ? dlsym(handle_, name) : nullptr; }

std::string ModulePathOf(const void* address) {
  Dl_info info{};
  if (!dladdr(address, &info) || !info.dli_fname) return {};
  return info.dli_fname;
}

void* ModuleBaseOf(const void* address) {
  Dl_info info{};
  if (!dladdr(address, &info)) return nullptr;
  return info.dli_fbase;
}

}  // namespace ts
