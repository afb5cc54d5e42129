// Libraries of the build (plug-ins, the stand-in kernel) loaded as the kernel
// loads them, and their symbols; a failure is a test failure.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include "TestKit.h"

namespace tk {

// build/lib/<name>, loaded with RTLD_NOW | RTLD_LOCAL and never closed:
// instances a plug-in made may outlive a test.
inline void* LoadBuildLib(const char* name) {
  void* h = dlopen(BuildFile(std::string("lib/") + name).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) ADD_FAILURE() << dlerror();
  return h;
}

template <class F>
F Sym(void* lib, const char* name) {
  void* p = lib ? dlsym(lib, name) : nullptr;
  if (!p) ADD_FAILURE() << "missing " << name;
  return reinterpret_cast<F>(p);
}

}  // namespace tk
