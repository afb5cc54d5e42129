// The set-up the end-to-end tests of the driver plug-ins share: the server
// program's data path, one direct line on COM7 (which the settings map to a
// pseudo-terminal where a scripted meter answers), the connection and device
// rows a test gives, and the plug-ins of the build.
#pragma once

#include <cmath>
#include <fstream>
#include <memory>
#include <string>

#include "Peers.h"
#include "ScriptedMeter.h"
#include "ServerFixture.h"
#include "TestKit.h"
#include "tests/CliRun.h"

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
  // `tesmora poll 1` with the meter playing its script on the line; the
  // script must have run to its end and the session succeeded.
  Outcome PollWith(tk::ScriptedMeter& meter) {
    meter.Start(pty_.master());
    Start();
    const Outcome r = Tesmora("poll 1");
    Stop();
    EXPECT_TRUE(meter.Wait(1000)) << meter.report();
    EXPECT_EQ(r.code, 0) << r.out << LogText();
    EXPECT_NE(r.out.find("Session sucessful"), std::string::npos) << r.out << LogText();
    return r;
  }
  // The value in Current of the device's object with that MemInd; NaN
  // (with a test failure) when there is not exactly one such object and value.
  double CurrentOf(int devId, uint32_t memInd, const Outcome& r) {
    const auto objects = Cnf(("SELECT ObjId FROM TB_Objects WHERE DevId=" + std::to_string(devId) +
                              " AND MemInd=" + std::to_string(memInd)).c_str());
    EXPECT_EQ(objects.size(), 1u) << memInd << "\n" << r.out << LogText();
    if (objects.size() != 1) return std::nan("");
    const auto current = Data(("SELECT DT,Val FROM Current WHERE ObjId=" + objects[0]).c_str());
    EXPECT_EQ(current.size(), 1u) << memInd << "\n" << r.out;
    if (current.size() != 1) return std::nan("");
    return std::stod(current[0].substr(current[0].find('|') + 1));
  }

  tk::Pty pty_;
  std::unique_ptr<tk::EnvGuard> plugins_;
};
