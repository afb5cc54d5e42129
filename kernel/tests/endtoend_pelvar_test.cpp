// The whole road for a Landis+Gyr meter: the server program runs, `tesmora
// poll` opens a session on the Pelvar plug-in whose port is a loopback TCP
// connection to a scripted meter, the meter signs on, sends its readout,
// and its current and billing values end in the data database and the
// block store.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>

#include "Checks.h"
#include "OdbcFixture.h"
#include "Peers.h"
#include "ScriptedMeter.h"
#include "ServerFixture.h"
#include "db/quvdb.h"

#include "tests/CliRun.h"

namespace {

class PelvarEndToEnd : public ServerTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    peer_ = std::make_unique<tk::TcpPeer>([this](int fd) { meter_->Play(fd); });
    const std::string sql =
        "INSERT INTO TB_Modems(ModId,Name,Port,Speed,Mode,UsageType,InitStr) VALUES (1,'Net'," +
            std::to_string(peer_->port()) + ",9600,'T','L','127.0.0.1');" + R"(
INSERT INTO TB_Connections(ConnId,Name,ModId,DLL,IniStr) VALUES (1,'Meters',1,'Pelvar.dll','');
INSERT INTO TB_Devices(DevId,IsBranch,SerialNumb,Name,ConnId,ConnStr,IsActive,Flags) VALUES
 (31,0,'LGZ12345678','Meter',1,'SERNUMB=LGZ12345678 PASSW=secret RESP=3000',1,0);
)";
    Sql(DbFile("TESMORACNF"), sql.c_str());
    HandOver();
    plugins_ = std::make_unique<tk::EnvGuard>("TESMORA_PLUGINS", (tk::BuildDir() + "/lib").c_str());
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

TEST_F(PelvarEndToEnd, AReadoutFilesCurrentAndBillingValues) {
  tk::TzPin tz("UTC");
  const time_t now = time(nullptr);
  struct tm f {};
  gmtime_r(&now, &f);
  char clock[64];
  snprintf(clock, sizeof clock, "0.9.1(%02d:%02d:%02d)\\r\\n0.9.2(%02d-%02d-%02d)\\r\\n", f.tm_hour, f.tm_min, f.tm_sec,
           f.tm_year % 100, f.tm_mon + 1, f.tm_mday);
  // A ZMB in readout mode: identification, option select, the readout with
  // the present register and its last billing value, the closing break.
  meter_ = std::make_unique<tk::ScriptedMeter>(std::string("timeout 30000\nparity E\n") +
                                               "expect \"/?!\\r\\n\"\n"
                                               "send \"/LGZ5ZMB120\\r\\n\"\n"
                                               "expect <ACK> \"050\\r\\n\"\n"
                                               "send <STX> \"0.0.0(12345678)\\r\\n" +
                                               clock +
                                               "1.8.1(012345.678*kWh)\\r\\n1.8.1*01(012000.5*kWh)\\r\\n!\\r\\n\" "
                                               "<ETX> bcc\n"
                                               "expect <SOH> \"B0\" <ETX> bcc\n");
  Start();
  const Outcome r = Tesmora("poll 1");
  Stop();
  EXPECT_TRUE(meter_->Wait(1000)) << meter_->report();
  EXPECT_EQ(r.code, 0) << r.out << LogText();
  EXPECT_NE(r.out.find("Session sucessful"), std::string::npos) << r.out << LogText();
  EXPECT_EQ(r.out.find("secret"), std::string::npos) << r.out;

  // The present value in Current: the register's object also holds its
  // billing values (period 2).
  bool present = false;
  for (const std::string& oid : Cnf("SELECT ObjId FROM TB_Objects WHERE DevId=31"))
    for (const std::string& row : Data(("SELECT Val FROM Current WHERE ObjId=" + oid).c_str()))
      present |= std::stod(row) == 12345.678;
  std::string dbg;
  for (const std::string& row : Cnf("SELECT ObjId,MemInd,Period,Name FROM TB_Objects WHERE DevId=31")) dbg += row + "\n";
  for (const std::string& row : Data("SELECT * FROM Current")) dbg += row + "\n";
  EXPECT_TRUE(present) << dbg;

  // The billing value in the block store.
  QuvInstallOdbc();
  tesmora data;
  data.SetThrow(0);
  ASSERT_EQ(data.Open("Tesmora"), 1);
  bool billing = false;
  const auto archives = Cnf("SELECT ObjId FROM TB_Objects WHERE DevId=31 AND Period<>0 AND MemInd>=1000");
  for (const std::string& oid : archives) {
    const OdbcRows rows = ReadRows(data.Block(), ("SELECT=" + oid + " FROM=0 TO=0").c_str());
    // A point's value column holds its double as stored.
    for (const std::vector<std::string>& row : rows.rows)
      for (const std::string& col : row)
        if (col.size() == sizeof(double)) {
          double v;
          memcpy(&v, col.data(), sizeof v);
          billing |= v == 12000.5;
        }
  }
  EXPECT_TRUE(billing) << dbg;
}

}  // namespace
