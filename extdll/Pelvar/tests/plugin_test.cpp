// Pelvar.so as the kernel sees it: loaded beside a stand-in kernel, devices
// and objects linked, commands handed over and the thread started and
// stopped through its entry points.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PluginUnderTest.h"

namespace {

bool Has(const std::vector<std::string>& lines, const std::string& line) {
  for (const std::string& l : lines)
    if (l == line) return true;
  return false;
}

TEST(PelvarPlugin, LinksDevicesThroughItsEntryPoints) {
  PluginUnderTest p("Pelvar.so");
  void* d = p.Init();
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
