// The set-up of the end-to-end tests whose meter answers on a loopback TCP
// connection: the server program's data path, one network line to the
// scripted meter meter_ (which the test creates before the poll), the
// Pelvar connection with the device a test gives, and the plug-ins of
// the build.
#pragma once

#include <memory>
#include <string>

#include "Peers.h"
#include "ScriptedMeter.h"
#include "ServerFixture.h"
#include "TestKit.h"
#include "tests/CliRun.h"

class TcpPlugInTest : public ServerTest {
 protected:
  // The one device on connection 1: its id, serial number and device string.
  void Prepare(int devId, const std::string& serial, const std::string& connStr) {
    CommandTest::SetUp();
    peer_ = std::make_unique<tk::TcpPeer>([this](int fd) { meter_->Play(fd); });
    const std::string sql =
        "INSERT INTO TB_Modems(ModId,Name,Port,Speed,Mode,UsageType,InitStr) VALUES (1,'Net'," +
        std::to_string(peer_->port()) + ",9600,'T','L','127.0.0.1');\n"
        "INSERT INTO TB_Connections(ConnId,Name,ModId,DLL,IniStr) VALUES (1,'Meters',1,'Pelvar.dll','');\n"
        "INSERT INTO TB_Devices(DevId,IsBranch,SerialNumb,Name,ConnId,ConnStr,IsActive,Flags) VALUES (" +
        std::to_string(devId) + ",0,'" + serial + "','Meter',1,'" + connStr + "',1,0);\n";
    Sql(DbFile("TESMORACNF"), sql.c_str());
    HandOver();
    plugins_ = std::make_unique<tk::EnvGuard>("TESMORA_PLUGINS", (tk::BuildDir() + "/lib").c_str());
  }
  // The meter follows the script while `tesmora poll` runs one successful
  // session of the device; what the command printed.
  std::string PollOnce(const std::string& script) {
    meter_ = std::make_unique<tk::ScriptedMeter>(script);
    Start();
    const Outcome r = Tesmora("poll 1");
    Stop();
    EXPECT_TRUE(meter_->Wait()) << meter_->report();
    EXPECT_EQ(r.code, 0) << r.out << LogText();
    EXPECT_NE(r.out.find("Session sucessful"), std::string::npos) << r.out << LogText();
    return r.out;
  }
  void TearDown() override {
    host_.reset();
    plugins_.reset();
    peer_.reset();
    ServerTest::TearDown();
  }

  std::unique_ptr<tk::ScriptedMeter> meter_;
  std::unique_ptr<tk::TcpPeer> peer_;
  std::unique_ptr<tk::EnvGuard> plugins_;
};
