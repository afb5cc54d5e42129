// The whole road for an Apator heat meter on M-Bus and a POTOK-DN gas
// meter, each on its own connection and pseudo-terminal: the server program
// runs, `tesmora poll` opens a session on the Pelvar plug-in, and the
// meters' values end in the data database.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ApatorFrame.h"
#include "Checks.h"
#include "OdbcFixture.h"
#include "Peers.h"
#include "ScriptedMeter.h"
#include "ServerFixture.h"
#include "base/TIMES.h"
#include "db/quvdb.h"

#include "tests/CliRun.h"

namespace {

std::string Token(const std::string& bytes) {
  std::string s = "0x";
  char x[3];
  for (unsigned char c : bytes) s += (snprintf(x, sizeof x, "%02X", c), x);
  return s;
}

// A POTOK-DN day whatever day was asked for: hour k holds 10 + k m3, the
// current volume is 1000 m3.
std::string PotokDay(const std::string&) {
  std::string a(436, '\0');
  a[0] = a[1] = a[2] = '\xFF';
  a[4] = 0x0A, a[6] = static_cast<char>(0xAA), a[7] = 0x01;
  auto put = [&](size_t at, float v) { memcpy(&a[at], &v, 4); };
  put(27, 1000.0f);
  for (int k = 0; k < 24; ++k) put(34 + 16 * static_cast<size_t>(k) + 12, 10.0f + k);
  return a.substr(0, 434) + tk::Le16(tk::CrcModbus(a.substr(3, 431)));
}

class HeatGasEndToEnd : public ServerTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    Sql(DbFile("TESMORACNF"), R"(
INSERT INTO TB_Modems(ModId,Name,Port,Speed,Mode,UsageType,Frame,Flow) VALUES
 (1,'Heat line',7,2400,'T','N','8E1','NONE'),(2,'Gas line',8,9600,'T','N','8N1','NONE');
INSERT INTO TB_Connections(ConnId,Name,ModId,DLL,IniStr) VALUES (1,'Heat',1,'Pelvar.dll',''),(2,'Gas',2,'Pelvar.dll','');
INSERT INTO TB_Devices(DevId,IsBranch,SerialNumb,Name,ConnId,ConnStr,IsActive,Flags) VALUES
 (41,0,'APT12345678','Heat meter',1,'PROTMODE=46 DEVNUM=5 SERNUMB=APT12345678 REVERS=0',1,0),
 (42,0,'POTOK0000','Gas meter',2,'PROTMODE=53 SERNUMB=POTOK0000 REVERS=0',1,0);
)");
    HandOver();
    std::ofstream reg(dir_ + "/registry.ini", std::ios::app);
    reg << "[SOFTWARE\\Tavro]\nCOM7=sz:" << heat_.slavePath() << "\nCOM8=sz:" << gas_.slavePath() << "\n";
    reg.close();
    plugins_ = std::make_unique<tk::EnvGuard>("TESMORA_PLUGINS", (tk::BuildDir() + "/lib").c_str());
  }
  void TearDown() override {
    host_.reset();
    plugins_.reset();
    ServerTest::TearDown();
  }
  // The object id of a device's MemInd, "" when none.
  std::string Object(int dev, int memind) {
    const auto rows =
        Cnf(("SELECT ObjId FROM TB_Objects WHERE DevId=" + std::to_string(dev) + " AND MemInd=" + std::to_string(memind)).c_str());
    return rows.empty() ? "" : rows[0];
  }

  tk::Pty heat_, gas_;
  std::unique_ptr<tk::EnvGuard> plugins_;
};

TEST_F(HeatGasEndToEnd, HeatAndGasValuesReachTheDatabase) {
  tk::ScriptedMeter heat("timeout 30000\nexpect 0x107B058016\nsend " + Token(ApatorFrame()) + "\n");
  heat.Start(heat_.master());
  tk::ScriptedMeter gas("timeout 30000\nexpect 0xFFFFFF ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ??\nreply day\n");
  gas.On("day", PotokDay);
  gas.Start(gas_.master());
  Start();
  const Outcome h = Tesmora("poll 1");
  const Outcome g = Tesmora("poll 2");
  Stop();
  EXPECT_TRUE(heat.Wait()) << heat.report();
  EXPECT_TRUE(gas.Wait()) << gas.report();
  EXPECT_NE(h.out.find("Session sucessful"), std::string::npos) << h.out << LogText();
  EXPECT_NE(g.out.find("Session sucessful"), std::string::npos) << g.out << LogText();

  // The heat meter's energy and flow temperature as current values.
  auto current = [&](int dev, int memind) {
    const std::string oid = Object(dev, memind);
    if (oid.empty()) return std::string("no object");
    const auto rows = Data(("SELECT Val FROM Current WHERE ObjId=" + oid).c_str());
    return rows.empty() ? std::string("no value") : rows[0];
  };
  EXPECT_EQ(std::stod("0" + current(41, 1)), 123456) << h.out << LogText();
  EXPECT_EQ(std::stod("0" + current(41, 5)), 21.5);
  EXPECT_EQ(std::stod("0" + current(42, 100003)), 1000) << g.out << LogText();

  // The gas meter's hourly volumes of today's gas day in the block store
  // (none, and no object for them, when the day began less than an hour ago).
  const uint32_t now = static_cast<uint32_t>(time(nullptr));
  const bool hourDone = now - ReduceSecond(now, 6, 0) > 3700;
  const std::string hourly = Object(42, 100011);
  if (!hourDone && hourly.empty()) return;
  ASSERT_FALSE(hourly.empty()) << g.out << LogText();
  QuvInstallOdbc();
  tesmora data;
  data.SetThrow(0);
  ASSERT_EQ(data.Open("Tesmora"), 1);
  const OdbcRows rows = ReadRows(data.Block(), ("SELECT=" + hourly + " FROM=0 TO=0").c_str());
  if (hourDone) {
    EXPECT_FALSE(rows.rows.empty()) << g.out << LogText();
  }
  for (const std::vector<std::string>& point : rows.rows) {
    ASSERT_GE(point.size(), 2u);
    uint32_t t = 0;
    memcpy(&t, point[0].data(), 4);
    EXPECT_EQ(t % 3600, 0u);
  }
}

}  // namespace
