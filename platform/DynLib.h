// Dynamic loading: a shared object opened with dlopen(RTLD_NOW | RTLD_LOCAL)
// and closed when the handle goes; symbols found by name.
#pragma once

#include <memory>
#include <string>

namespace ts {

class DynLib {
 public:
  // nullptr with the loader's text in *error when it cannot be loaded.
  static std::unique_ptr<DynLib> Open(const std::string& path, std::string* error = nullptr);
  ~DynLib();
  DynLib(const DynLib&) = delete;
  DynLib& operator=(const DynLib&) = delete;

  // Address of an exported symbol; nullptr when absent.
  void* Symbol(const char* name) const;
  template <class F>
  F Function(const char* name) const {
    return reinterpret_cast<F>(Symbol(name));
  }
  void* handle() const { return handle_; }

 private:
  DynLib() = default;
  void* handle_ = nullptr;
};

// Path of the loaded file (program or shared object) that holds the address; empty when none.
std::string ModulePathOf(const void* address);
// Load address of that file (the module handle); nullptr when none.
void* ModuleBaseOf(const void* address);

}  // namespace ts
