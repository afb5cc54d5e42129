// A driver plug-in as the kernel sees it, for the plug-ins' own entry tests:
// the stand-in kernel and the plug-in loaded from the build, the entry
// points bound by name, the kernel's trace and the plug-in's messages.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "DriverEntry.h"
#include "LibLoad.h"
#include "TestKit.h"

struct PluginUnderTest {
  explicit PluginUnderTest(const char* file) : lib(tk::LoadBuildLib(file)) {}

  void* kernel = tk::LoadBuildLib("FakeKernel.so");
  void (*clearTrace)() = tk::Sym<void (*)()>(kernel, "FakeTraceClear");
  int (*trace)(char*, int) = tk::Sym<int (*)(char*, int)>(kernel, "FakeTrace");
  void* lib;
  DevInit_t DevInit = tk::Sym<DevInit_t>(lib, "DevInit");
  DvGetMess_t DvGetMess = tk::Sym<DvGetMess_t>(lib, "DvGetMess");
  DvLink_t DvLink = tk::Sym<DvLink_t>(lib, "DvLink");
  DvVarLink_t DvVarLink = tk::Sym<DvVarLink_t>(lib, "DvVarLink");
  DvControl_t DvControl = tk::Sym<DvControl_t>(lib, "DvControl");
  DvStartDrv_t DvStartDrv = tk::Sym<DvStartDrv_t>(lib, "DvStartDrv");
  DvStopDrv_t DvStopDrv = tk::Sym<DvStopDrv_t>(lib, "DvStopDrv");

  std::string Trace() {
    std::string s(static_cast<size_t>(trace(nullptr, 0)) + 1, '\0');
    trace(s.data(), static_cast<int>(s.size()));
    s.resize(s.size() - 1);
    return s;
  }
  // Every message waiting, without the PORT line that ends them.
  std::vector<std::string> Messages(void* d) {
    std::vector<std::string> out;
    _msgdef m;
    while (DvGetMess(d, &m, sizeof m))
      if (!(m.type == MSG_KERNEL && strncmp(m.text, "PORT=", 5) == 0)) out.emplace_back(m.text);
    return out;
  }
  // A started instance: the kernel's trace cleared first.
  void* Init() {
    clearTrace();
    return kernel && lib ? DevInit(kernel, nullptr) : nullptr;
  }
};
