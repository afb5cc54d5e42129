// Zavek.so as the kernel sees it: loaded beside a stand-in kernel, devices
// linked and the thread started and stopped through its entry points.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "DriverEntry.h"
#include "LibLoad.h"
#include "TestKit.h"

namespace {

using tk::Sym;

struct Plugin {
  void* kernel = tk::LoadBuildLib("FakeKernel.so");
  void (*clearTrace)() = Sym<void (*)()>(kernel, "FakeTraceClear");
  int (*trace)(char*, int) = Sym<int (*)(char*, int)>(kernel, "FakeTrace");
  void* lib = tk::LoadBuildLib("Zavek.so");
  DevInit_t DevInit = Sym<DevInit_t>(lib, "DevInit");
  DvGetMess_t DvGetMess = Sym<DvGetMess_t>(lib, "DvGetMess");
  DvLink_t DvLink = Sym<DvLink_t>(lib, "DvLink");
  DvStartDrv_t DvStartDrv = Sym<DvStartDrv_t>(lib, "DvStartDrv");
  DvStopDrv_t DvStopDrv = Sym<DvStopDrv_t>(lib, "DvStopDrv");

  std::string Trace() {
    std::string s(static_cast<size_t>(trace(nullptr, 0)) + 1, '\0');
    trace(s.data(), static_cast<int>(s.size()));
    s.resize(s.size() - 1);
    return s;
  }
  std::vector<std::string> Messages(void* d) {
    std::vector<std::string> out;
    _msgdef m;
    while (DvGetMess(d, &m, sizeof m))
      if (!(m.type == MSG_KERNEL && strncmp(m.text, "PORT=", 5) == 0)) out.emplace_back(m.text);
    return out;
  }
};

TEST(ZavekPlugin, LinksDevicesAndRunsItsThread) {
  Plugin p;
  ASSERT_TRUE(p.kernel && p.lib);
  p.clearTrace();
  void* d = p.DevInit(p.kernel, nullptr);
  ASSERT_NE(d, nullptr) << p.Trace();
  ASSERT_EQ(p.DvLink(d, 1, "SERNUMB=ZVK0005 TERM=5"), 1);
  p.Messages(d);
  ASSERT_EQ(p.DvStartDrv(d), 1);
  EXPECT_EQ(p.DvStopDrv(d), 1);
  EXPECT_NE(p.Trace().find("ZAVEK: Shutdown"), std::string::npos) << p.Trace();
  EXPECT_NE(p.Trace().find("DvStopDrv(): ExitCode=0"), std::string::npos) << p.Trace();
}

}  // namespace
