// The set-up the end-to-end tests of the driver plug-ins share: the server
// program's data path, one direct line on COM7 (which the settings map to a
// pseudo-terminal where a scripted meter answers), the connection and device
// rows a test gives, and the plug-ins of the build.
#pragma once

#include <fstream>
#include <memory>
#include <string>

#include "Peers.h"
#include "ServerFixture.h"
#include "TestKit.h"

class PlugInTest : public ServerTest {
 protected:
  // The line (its speed, mode, usage and frame as SQL values), then the
  // rows (TB_Connections on ModId 1, TB_Devices).
  void Prepare(const std::string& rows, const std::string& speedModeFrame = "9600,'T','N','8N1'") {
    CommandTest::SetUp();
    const std::string line =
        "INSERT INTO TB_Modems(ModId,Name,Port,Speed,Mode,UsageType,Frame,Flow) VALUES "
        "(1,'Line',7," + speedModeFrame + ",'NONE');\n";
    Sql(DbFile("TESMORACNF"), (line + rows).c_str());
    HandOver();
    std::ofstream reg(dir_ + "/registry.ini", std::ios::app);
    reg << "[SOFTWARE\\Tavro]\nCOM7=sz:" << pty_.slavePath() << "\n";
    reg.close();
    plugins_ = std::make_unique<tk::EnvGuard>("TESMORA_PLUGINS", (tk::BuildDir() + "/lib").c_str());
  }
  void TearDown() override {
    host_.reset();
    plugins_.reset();
    ServerTest::TearDown();
  }
  // The object id of a device's MemInd; empty when there is not exactly one.
  std::string ObjId(int devid, int memind) {
    const auto ids = Cnf(("SELECT ObjId FROM TB_Objects WHERE DevId=" + std::to_string(devid) +
                          " AND MemInd=" + std::to_string(memind)).c_str());
    return ids.size() == 1 ? ids[0] : "";
  }

  tk::Pty pty_;
  std::unique_ptr<tk::EnvGuard> plugins_;
};
