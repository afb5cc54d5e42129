// Holmvat.so as the kernel sees it: loaded beside a stand-in kernel, devices
// linked and the thread started and stopped through its entry points.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PluginUnderTest.h"

namespace {

TEST(HolmvatPlugin, LinksDevicesAndRunsItsThread) {
  PluginUnderTest p("Holmvat.so");
  void* d = p.Init();
  ASSERT_NE(d, nullptr) << p.Trace();
  ASSERT_EQ(p.DvLink(d, 1, "SERNUMB=ABB0012345678 PROTMODE=3 PASSW=1234"), 1);
  bool logged = false;
  for (const std::string& m : p.Messages(d)) {
    EXPECT_EQ(m.find("1234 "), std::string::npos) << m;
    logged |= m == "Pelvar.AddDevInfoEx(1,SERNUMB=ABB0012345678 PROTMODE=3 PASSW=***)\n";
  }
  EXPECT_TRUE(logged);
  ASSERT_EQ(p.DvStartDrv(d), 1);
  EXPECT_EQ(p.DvStopDrv(d), 1);
  EXPECT_NE(p.Trace().find("DvStopDrv(): ExitCode=1"), std::string::npos) << p.Trace();
}

}  // namespace
