// Zavek.so as the kernel sees it: loaded beside a stand-in kernel, devices
// linked and the thread started and stopped through its entry points.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PluginUnderTest.h"

namespace {

TEST(ZavekPlugin, LinksDevicesAndRunsItsThread) {
  PluginUnderTest p("Zavek.so");
  void* d = p.Init();
  ASSERT_NE(d, nullptr) << p.Trace();
  ASSERT_EQ(p.DvLink(d, 1, "SERNUMB=ZVK0005 TERM=5"), 1);
  p.Messages(d);
  ASSERT_EQ(p.DvStartDrv(d), 1);
  EXPECT_EQ(p.DvStopDrv(d), 1);
  EXPECT_NE(p.Trace().find("ZAVEK: Shutdown"), std::string::npos) << p.Trace();
  EXPECT_NE(p.Trace().find("DvStopDrv(): ExitCode=0"), std::string::npos) << p.Trace();
}

}  // namespace
