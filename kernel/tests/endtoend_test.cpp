// The whole road without hardware: the server program runs the main thread,
// a driver session on the simulator plug-in reads its devices, and the values
// end in the current values, the trend and the block store, and survive a
// restart of the server.
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <set>

#include "cache/CashQue.h"
#include "Clock.h"
#include "ServerFixture.h"
#include "GlobalAtom.h"
#include "drivers/RunDLL.h"
#include "OdbcFixture.h"
#include "db/quvdb.h"

namespace {

class EndToEnd : public ServerTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    // Connection 1 on the simulator with three kinds of meters.
    Sql(DbFile("TESMORACNF"), R"(
INSERT INTO TB_Modems(ModId,Name,Port,Speed,Mode,UsageType) VALUES (1,'Simulated',1,9600,'T','N');
INSERT INTO TB_Connections(ConnId,Name,ModId,DLL,IniStr) VALUES (1,'Simulator',1,'Dornix.dll','');
INSERT INTO TB_Devices(DevId,IsBranch,SerialNumb,Name,ConnId,ConnStr,IsActive,Flags) VALUES
 (11,0,'SIM_ELV0001','Elvin one',1,'DEVTYPE=ELV TERM=1',1,0),
 (12,0,'SIM_EMH0002','EMH two',1,'DEVTYPE=EMH TERM=2',1,0),
 (13,0,'SIM_KPC0003','KPC three',1,'DEVTYPE=KPC TERM=3',1,0);
)");
    HandOver();
    plugins_ = std::make_unique<tk::EnvGuard>("TESMORA_PLUGINS", (tk::BuildDir() + "/lib").c_str());
  }
  void TearDown() override {
    host_.reset();
    plugins_.reset();
    ServerTest::TearDown();
  }
  // One session on connection 1 asking every device for current values,
  // pumped until each device's session ended; the session's texts.
  std::vector<std::string> Poll() {
    std::vector<std::string> texts;
    int err = 0;
    _dlldef* s = DLL_Open(1, &err, nullptr);
    EXPECT_NE(s, nullptr) << DLL_GetError(err) << "\n" << LogText();
    if (!s) return texts;
    for (int dev : {11, 12, 13}) DLL_Control(s, dev, 1, reinterpret_cast<void*>(0x08));
    int ended = 0;
    for (int turns = 0; turns < 600 && ended < 3; ++turns) {
      int code = 0;
      char text[1024] = "";
      const int r = DLL_CheckMsg(s, &code, text, sizeof text);
      if (r < 0) break;
      if (r == 0) {
        usleep(50000);
        continue;
      }
      texts.push_back(std::to_string(code) + " " + text);
      if (code == 100 || code == 101) ++ended;
    }
    EXPECT_EQ(DLL_Close(s), 1);
    return texts;
  }

  std::unique_ptr<tk::EnvGuard> plugins_;
};

// What the installation holds after the server stopped: current values per
// device, the block rows, and the block store's points of every archive
// parameter read back through SELECT=.
struct Held {
  std::map<std::string, int> currentPerDevice;
  std::vector<std::string> current, stored;
  size_t archiveParams = 0;
  std::vector<std::string> select;  // "oid|time|value..." of every point
  size_t selectParams = 0;
};

TEST_F(EndToEnd, SimulatedMetersAreReadFiledAndKeptOverARestart) {
  const uint32_t start = static_cast<uint32_t>(ts::Now());
  Start();
  // The first session makes the parameters the meters offer, the second reads them.
  std::string all;
  for (int round = 0; round < 2; ++round) {
    const std::vector<std::string> texts = Poll();
    for (const std::string& t : texts) all += t + "\n";
    EXPECT_EQ(std::count_if(texts.begin(), texts.end(), [](const std::string& t) { return t.rfind("100 ", 0) == 0; }),
              3)
        << all;
  }
  Stop();
  const uint32_t end = static_cast<uint32_t>(ts::Now());

  auto read = [&] {
    Held h;
    std::map<std::string, std::string> devOf;
    for (const std::string& row : Cnf("SELECT ObjId,DevId,Period FROM TB_Objects WHERE DevId<>0 ORDER BY ObjId")) {
      const std::string oid = row.substr(0, row.find('|'));
      const std::string rest = row.substr(row.find('|') + 1);
      devOf[oid] = rest.substr(0, rest.find('|'));
      if (rest.substr(rest.find('|') + 1) != "0") {
        ++h.archiveParams;
        tesmora data;
        data.SetThrow(0);
        EXPECT_EQ(data.Open("Tesmora"), 1);
        const OdbcRows r = ReadRows(data.Block(), ("SELECT=" + oid + " FROM=0 TO=0").c_str());
        for (const std::vector<std::string>& row : r.rows) {
          std::string line = oid;
          for (const std::string& col : row) line += "|" + col;
          h.select.push_back(line);
        }
        if (!r.rows.empty()) ++h.selectParams;
      }
    }
    h.current = Data("SELECT ObjId,DT,Val FROM Current ORDER BY ObjId");
    for (const std::string& row : h.current) {
      const uint32_t dt = static_cast<uint32_t>(std::stoul(row.substr(row.find('|') + 1)));
      EXPECT_TRUE(dt >= start && dt <= end) << row;
      ++h.currentPerDevice[devOf[row.substr(0, row.find('|'))]];
    }
    h.stored = Data("SELECT ObjId,DT,CNT FROM Trend2 ORDER BY 1,2");
    return h;
  };
  QuvInstallOdbc();
  const Held first = read();
  // Every meter offered parameters and has current values; archive
  // parameters have stored rows and points in the block store.
  for (const char* dev : {"11", "12", "13"})
    EXPECT_GT(first.currentPerDevice.count(dev) ? first.currentPerDevice.at(dev) : 0, 0) << dev << "\n" << all;
  EXPECT_EQ(first.currentPerDevice.count(""), 0u);
  EXPECT_GT(first.archiveParams, 0u);
  EXPECT_FALSE(first.stored.empty());
  EXPECT_EQ(first.selectParams, first.archiveParams);

  // A restart loses nothing.
  Start();
  Stop();
  const Held again = read();
  EXPECT_EQ(again.current, first.current);
  EXPECT_EQ(again.stored, first.stored);
  EXPECT_EQ(again.select, first.select);
}

// The session-end code of each meter, read from the cache right after the
// poll, is stored at the time the cache gives it.
TEST_F(EndToEnd, TheSessionEndCodeIsStoredAtItsCachedTime) {
  Start();
  // The first session makes the parameters, the second files their values.
  for (int round = 0; round < 2; ++round) Poll();
  ASSERT_TRUE(tk::WaitFor([] { return CurCashSeeStored(); }, 30000));
  const std::vector<std::string> codes = Cnf("SELECT ObjId FROM TB_Objects WHERE MemInd=502 ORDER BY ObjId");
  EXPECT_EQ(codes.size(), 3u);
  QuvInstallOdbc();
  tesmora data;
  data.SetThrow(0);
  ASSERT_EQ(data.Open("Tesmora"), 1);
  for (const std::string& oid : codes) {
    uint32_t t = 0;
    double v = 0;
    {
      CASH_LOCK(lock);
      const cashcnf* e = CurCashGet(kKindParam, static_cast<uint32_t>(std::stoul(oid)), 0);
      ASSERT_NE(e, nullptr) << oid;
      t = e->tCur;
      v = e->vCur;
    }
    ASSERT_EQ(data.Trend(static_cast<uint32_t>(std::stoul(oid)), t, t + 1, 0), 1) << oid;
    std::vector<std::pair<uint32_t, double>> rows;
    while (data.Fetch() == 0) rows.emplace_back(static_cast<uint32_t>(data.GetInt(1)), data.GetDouble(2));
    EXPECT_EQ(rows, (std::vector<std::pair<uint32_t, double>>{{t, v}})) << oid;
  }
  data.Close();
  Stop();
}

}  // namespace
