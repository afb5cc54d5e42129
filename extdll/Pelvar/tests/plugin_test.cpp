// Pelvar.so as the kernel sees it: loaded beside a stand-in kernel, devices
// and objects linked, commands handed over and the thread started and
// stopped through its entry points.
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
  void* lib = tk::LoadBuildLib("Pelvar.so");
  DevInit_t DevInit = Sym<DevInit_t>(lib, "DevInit");
  DvGetMess_t DvGetMess = Sym<DvGetMess_t>(lib, "DvGetMess");
  DvLink_t DvLink = Sym<DvLink_t>(lib, "DvLink");
  DvVarLink_t DvVarLink = Sym<DvVarLink_t>(lib, "DvVarLink");
  DvControl_t DvControl = Sym<DvControl_t>(lib, "DvControl");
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

bool Has(const std::vector<std::string>& lines, const std::string& line) {
  for (const std::string& l : lines)
    if (l == line) return true;
  return false;
}

TEST(PelvarPlugin, LinksDevicesThroughItsEntryPoints) {
  Plugin p;
  ASSERT_TRUE(p.kernel && p.lib);
  p.clearTrace();
  void* d = p.DevInit(p.kernel, nullptr);
  ASSERT_NE(d, nullptr) << p.Trace();
  EXPECT_EQ(p.DvControl(d, kCtlDriver, CTL_FLAGS_SET, 0x40), -1);  // debug messages
  ASSERT_EQ(p.DvLink(d, 1, "SERNUMB=S1 PROTMODE=11 FLAGS=4"), 1);
  ASSERT_EQ(p.DvLink(d, 2, "SERNUMB=S2"), 1);
  EXPECT_EQ(p.DvVarLink(d, 1, 4216, 0, 'A', 77), 1);
  EXPECT_EQ(p.DvControl(d, 1, CTL_STRING, reinterpret_cast<intptr_t>("JOB=1700000000,4216")), -1);
  ASSERT_EQ(p.DvLink(d, -1, "TRYCONN=5"), 1);  // every device
  const auto messages = p.Messages(d);
  EXPECT_TRUE(Has(messages, "PROTMODE  = 11\n"));
  EXPECT_TRUE(Has(messages, "TERM      = 1\n"));
  EXPECT_TRUE(Has(messages, "FLAGS     = 7\n"));
  EXPECT_TRUE(Has(messages, "DevString(1,JOB=1700000000,4216)\n"));
  int tries = 0;
  for (const std::string& m : messages) tries += m == "TRYCONN   = 5\n";
  EXPECT_EQ(tries, 2);

  ASSERT_EQ(p.DvStartDrv(d), 1);
  EXPECT_EQ(p.DvStopDrv(d), 1);
  EXPECT_NE(p.Trace().find("DvStopDrv(): ExitCode=1"), std::string::npos) << p.Trace();
}

}  // namespace
