// ACTION 0 exports chained from the last answer's `to` while a driver
// session hands values over: every value the session posts lies in an answer
// or at or after the last answer's `to`.
#include <atomic>
#include <chrono>
#include <ctime>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "TestKit.h"
#include "db/quvdb.h"
#include "tests/DriverSessionFixture.h"
#include "tests/ServerFixture.h"
#include "xml/TesmoraXML.h"

namespace {

// Seconds since 1970 as the test sets them; ticks and sleeps are real.
class SetWall : public ts::Clock {
 public:
  explicit SetWall(int64_t wall) : wall_(wall) {}
  uint64_t MonotonicMs() override {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
  }
  int64_t WallSeconds() override { return wall_.load(); }
  uint32_t WallMillis() override { return 0; }
  void SleepMs(uint32_t ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
  void Set(int64_t wall) { wall_ = wall; }

 private:
  std::atomic<int64_t> wall_;
};

// A request time text: "%Y%m%dT%H%M%S" in UTC.
std::string TimeText(uint32_t t) {
  const time_t tt = t;
  struct tm tm;
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%S", &tm);
  return buf;
}

class ExportChain : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    QuvInstallOdbc();
    ASSERT_NE(S().lib, nullptr) << dlerror();
    S().reset();
    Sql(DbFile("TESMORACNF"), R"(
INSERT INTO TB_Modems(ModId,Name,Port,Speed,Mode,UsageType) VALUES (3,'Port three',1,9600,'T','N');
INSERT INTO TB_Connections(ConnId,Name,ModId,DLL,IniStr) VALUES (20,'Script',3,'DrvScript.dll','');
INSERT INTO TB_Devices(DevId,IsBranch,SerialNumb,Name,ConnId,ConnStr,IsActive,Flags) VALUES
 (30,0,'SN30','Meter',20,'ADDR=1',1,0);
INSERT INTO TB_Objects(ObjId,Type,DevId,Name,MemInd,Period,Koeff,DisableTrend) VALUES (40,1,30,'Voltage',1,0,1,0),
 (41,1,30,'Energy',5,1800,1,0);
)");
    HandOver();
    plugins_ = std::make_unique<tk::EnvGuard>("TESMORA_PLUGINS", (tk::BuildDir() + "/lib").c_str());
  }
  void TearDown() override {
    plugins_.reset();
    ServerTest::TearDown();
  }

  struct Answer {
    std::string to;                     // the answer's `to`, as written
    std::map<uint32_t, double> values;  // of parameter 40 by time
  };
  // ACTION 0 of the parameter (40, or 41 by its memind 5) from `from` to now.
  Answer Export(const std::string& from, int memind = 1) {
    const std::string in = dir_ + "/req.xml", out = dir_ + "/ans.xml";
    tk::WriteFile(in, "<?xml version=\"1.0\"?><tesmoraxml><query from=\"" + from +
                          "\" to=\"CURRENT\" finfo=\"0\"><select><device serialnumb=\"SN30\"><par memind=\"" +
                          std::to_string(memind) + "\"/></device></select></query></tesmoraxml>");
    const int result = TesmoraXML2(0, in.c_str(), out.c_str(), nullptr, nullptr, nullptr);
    const std::string text = tk::ReadFile(out);
    EXPECT_EQ(result, 0) << text;
    Answer a;
    const size_t to = text.find(" to=\"");
    if (to != std::string::npos) a.to = text.substr(to + 5, text.find('"', to + 5) - to - 5);
    // Lines "time:value,seconds:value,...".
    for (size_t at = text.find("<v>"); at != std::string::npos; at = text.find("<v>", at + 1)) {
      const std::string line = text.substr(at + 3, text.find("</v>", at) - at - 3);
      uint32_t t = 0;
      size_t item = 0;
      while (item < line.size()) {
        const size_t end = std::min(line.find(',', item), line.size());
        const std::string part = line.substr(item, end - item);
        const size_t colon = part.find(':');
        const std::string when = part.substr(0, colon);
        t = item == 0 ? XmlTime(when.c_str(), "t") : t + std::stoul(when);
        a.values[t] = std::stod(part.substr(colon + 1));
        item = end + 1;
      }
    }
    return a;
  }
  // The `to` of an ACTION 10 answer of the parameter from `from` to now.
  std::string SessionExportTo(const std::string& from) {
    const std::string in = dir_ + "/req10.xml", out = dir_ + "/ans10.xml";
    tk::WriteFile(in, "<?xml version=\"1.0\"?><tesmoraxml><query from=\"" + from +
                          "\" to=\"CURRENT\"><select><device serialnumb=\"SN30\"><par memind=\"1\"/></device>"
                          "</select></query></tesmoraxml>");
    const int result = TesmoraXML2(10, in.c_str(), out.c_str(), nullptr, nullptr, nullptr);
    const std::string text = tk::ReadFile(out);
    EXPECT_EQ(result, 1) << text;
    const size_t to = text.find(" to=\"");
    return to == std::string::npos ? "" : text.substr(to + 5, text.find('"', to + 5) - to - 5);
  }
  // Archive values of parameter 40 from the driver.
  static void Values(std::initializer_list<std::pair<uint32_t, uint32_t>> timeValue) {
    for (auto [t, v] : timeValue) S().value(TREND_ARC, 40, v, t);
  }
  // One device session handing archive values of parameter `oid` over, closed
  // and stored.
  static void Session(uint32_t oid, std::initializer_list<std::pair<uint32_t, uint32_t>> timeValue) {
    int err = 0;
    _dlldef* s = DLL_Open(20, &err, nullptr);
    ASSERT_NE(s, nullptr) << err;
    for (auto [t, v] : timeValue) S().value(TREND_ARC, oid, v, t);
    S().message(MSG_SESSION_OK, "Session sucessful");
    Pump(s);
    ASSERT_EQ(DLL_Close(s), 1);
    ASSERT_TRUE(tk::WaitFor([] { return CurCashSeeStored(); }, 30000));
  }
  // Pumps the session until the driver has nothing left.
  static void Pump(_dlldef* s) {
    int code = 0;
    char buf[256];
    while (S().pending() > 0) ASSERT_GE(DLL_CheckMsg(s, &code, buf, sizeof buf), 0);
  }

  std::unique_ptr<tk::EnvGuard> plugins_;
};

TEST_F(ExportChain, ValuesOfASessionUnderWayAreInTheNextExport) {
  const uint32_t w0 = static_cast<uint32_t>(time(nullptr) / 60 * 60 - 3600);
  SetWall wall(w0);
  ts::ScopedClock clock(&wall);
  Start();
  // The chain so far ended 1000 s before the session opens.
  wall.Set(w0 - 1000);
  const Answer before = Export("DAY1");
  EXPECT_TRUE(before.values.empty());
  wall.Set(w0);

  int err = 0;
  _dlldef* s = DLL_Open(20, &err, nullptr);
  ASSERT_NE(s, nullptr) << err;
  // Read and waiting in the session: a profile value older than the session
  // and two of its own; still in the driver: two more.
  Values({{w0 - 600, 1}, {w0, 2}, {w0 + 1, 3}});
  Pump(s);
  Values({{w0 + 2, 4}, {w0 + 3, 5}});
  wall.Set(w0 + 5);
  const Answer first = Export(before.to);
  // Neither export promises a time from which the session may still hand
  // values over: the oldest value it holds.
  EXPECT_EQ(XmlTime(first.to.c_str(), "t"), w0 - 600) << first.to;
  EXPECT_EQ(SessionExportTo(before.to), first.to);

  // The session ends after the export began, with one value more.
  Values({{w0 + 5, 6}});
  S().message(MSG_SESSION_OK, "Session sucessful");
  Pump(s);
  ASSERT_EQ(DLL_Close(s), 1);
  ASSERT_TRUE(tk::WaitFor([] { return CurCashSeeStored(); }, 30000));  // however busy the machine
  wall.Set(w0 + 6);
  const Answer second = Export(first.to);

  std::map<uint32_t, double> all = first.values;
  all.insert(second.values.begin(), second.values.end());
  const std::map<uint32_t, double> posted = {{w0 - 600, 1}, {w0, 2},     {w0 + 1, 3},
                                             {w0 + 2, 4},   {w0 + 3, 5}, {w0 + 5, 6}};
  EXPECT_EQ(all, posted) << first.to << " " << second.to;
  // Nothing held the second export back: its `to` is its own now.
  EXPECT_EQ(XmlTime(second.to.c_str(), "t"), w0 + 6) << second.to;
  Stop();
}

// A value stamped before an answer's `to` that comes later (a profile a
// meter hands over hours after its time) is found by the time it was written.
TEST_F(ExportChain, ALateValueIsFoundByItsWriteTime) {
  const uint32_t now = static_cast<uint32_t>(time(nullptr));
  {
    // Written long ago.
    tesmora d;
    ASSERT_EQ(d.Open("Tesmora"), 1);
    quvdb store;
    store.SetDB(d.Block());
    ASSERT_EQ(store.Add(40, now - 7200, 1, 3, now - 7000), 0);
    ASSERT_EQ(store.Save(), 1);
  }
  Start();
  // The host's last read began now; a session hands over an hour-old value.
  int err = 0;
  _dlldef* s = DLL_Open(20, &err, nullptr);
  ASSERT_NE(s, nullptr) << err;
  Values({{now - 3600, 2}});
  S().message(MSG_SESSION_OK, "Session sucessful");
  Pump(s);
  ASSERT_EQ(DLL_Close(s), 1);
  ASSERT_TRUE(tk::WaitFor([] { return CurCashSeeStored(); }, 30000));

  // The next read: every time, written from 10 s before the last read began.
  tesmora d;
  ASSERT_EQ(d.Open("Tesmora"), 1);
  ASSERT_EQ(d.Trend(40u, 0, 0, now - 10), 1);
  std::vector<std::pair<uint32_t, double>> rows;
  while (d.Fetch() == 0) {
    rows.emplace_back(static_cast<uint32_t>(d.GetInt(1)), d.GetDouble(2));
    EXPECT_GE(static_cast<uint32_t>(d.GetInt(4)), now - 10);
  }
  EXPECT_EQ(rows, (std::vector<std::pair<uint32_t, double>>{{now - 3600, 2}}));
  d.Close();
  Stop();
}

// A half-hour slot's value is stamped at the slot's start and rewritten at
// every poll until the slot ends. A chain that overlaps its exports by the
// longest period, or reads by write time, ends with the slot's last value.
TEST_F(ExportChain, ASlotRewrittenAfterAnAnswerPassedItsStartEndsWithItsLastValue) {
  const uint32_t slot = static_cast<uint32_t>(time(nullptr) / 1800 * 1800 - 3600);
  SetWall wall(slot + 5);
  ts::ScopedClock clock(&wall);
  Start();
  Session(41, {{slot, 1091}});
  const Answer first = Export("DAY1", 5);
  EXPECT_EQ(first.values, (std::map<uint32_t, double>{{slot, 1091}}));
  EXPECT_EQ(XmlTime(first.to.c_str(), "t"), slot + 5) << first.to;  // past the slot's start
  const uint32_t readBegan = static_cast<uint32_t>(time(nullptr));

  // The next poll rewrites the slot a minute after its start.
  wall.Set(slot + 60);
  Session(41, {{slot, 5904}});
  wall.Set(slot + 65);
  // From the last `to` alone the rewrite is in no answer ...
  EXPECT_TRUE(Export(first.to, 5).values.empty());
  // ... overlapped by the longest period (half an hour) it is.
  const Answer second = Export(TimeText(XmlTime(first.to.c_str(), "t") - 1800), 5);
  std::map<uint32_t, double> all = first.values;
  for (auto [t, v] : second.values) all[t] = v;  // the later answer's value
  const std::map<uint32_t, double> stored = {{slot, 5904}};
  EXPECT_EQ(all, stored);
  // Read by write time, from 10 s before the last read began, it is too.
  tesmora d;
  ASSERT_EQ(d.Open("Tesmora"), 1);
  ASSERT_EQ(d.Trend(41u, 0, 0, readBegan - 10), 1);
  std::map<uint32_t, double> written;
  while (d.Fetch() == 0) written[static_cast<uint32_t>(d.GetInt(1))] = d.GetDouble(2);
  d.Close();
  EXPECT_EQ(written, stored);
  Stop();
}

}  // namespace
