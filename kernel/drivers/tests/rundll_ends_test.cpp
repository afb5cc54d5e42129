// How a session's device sessions end: a stop (the close, or the stop a
// caller asks before it) ends each one under way with its end message and
// its end code and lets none begin; a device the open could not hand to its
// driver, or that the driver refused, ends at once with its own 101.
#include "drivers/RunDLL.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "tests/DriverSessionFixture.h"

namespace {

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Devices 50, 51, 52 of connection 27 on the simulator driver, each with its
// session pulse (501) and end code (502) linked.
constexpr int kDevs[] = {50, 51, 52};
constexpr uint32_t kCodeOf[] = {60, 61, 62};  // 502 of each device

class SessionEnds : public DriverSessionTest {
 protected:
  void SetUp() override {
    DriverSessionTest::SetUp();
    Sql(DbFile("TESMORACNF"), R"(
INSERT INTO TB_Connections(ConnId,Name,ModId,DLL,IniStr) VALUES (27,'Simulator',3,'Dornix.dll','');
INSERT INTO TB_Devices(DevId,IsBranch,SerialNumb,Name,ConnId,ConnStr,ConnId2,ConnStr2,IsActive,Flags) VALUES
 (50,0,'SIM_ELV0001','Sim one',27,'TERM=1',0,'',1,0),(51,0,'SIM_ELV0002','Sim two',27,'TERM=2',0,'',1,0),
 (52,0,'SIM_ELV0003','Sim three',27,'TERM=3',0,'',1,0);
INSERT INTO TB_Objects(ObjId,Type,DevId,Name,MemInd,Period,Koeff,DisableTrend) VALUES
 (60,1,50,'Code one',502,0,1,0),(61,1,51,'Code two',502,0,1,0),(62,1,52,'Code three',502,0,1,0),
 (63,2,50,'Pulse one',501,0,1,0),(64,2,51,'Pulse two',501,0,1,0),(65,2,52,'Pulse three',501,0,1,0);
)");
    Load();
  }

  // Every value the session hands over, as it arrives.
  struct Seen {
    std::mutex m;
    std::vector<std::pair<uint32_t, double>> values;
    static void On(void* self, uint32_t id, uint32_t, double value, uint32_t) {
      auto* s = static_cast<Seen*>(self);
      std::lock_guard<std::mutex> g(s->m);
      s->values.emplace_back(id, value);
    }
    bool Began(uint32_t codeId) {
      std::lock_guard<std::mutex> g(m);
      for (auto& [id, v] : values)
        if (id == codeId && v == -1) return true;
      return false;
    }
  };

  // Asks every device for current values; the simulator makes none (a job
  // of time 0), so a session is its begin, its pause and its end.
  void AskAll(_dlldef* s) {
    for (int dev : kDevs) {
      DLL_Control(s, dev, CTL_STRING, const_cast<char*>("JOB=0,65001"));
      DLL_Control(s, dev, CTL_REQ_SET, reinterpret_cast<void*>(0x08));
    }
  }
};

// The end code each device's sessions posted last (absent: none began).
std::map<uint32_t, double> LastCodes(const std::vector<cashpost>& posts) {
  std::map<uint32_t, double> last;
  for (const cashpost& p : posts)
    for (uint32_t id : kCodeOf)
      if ((p.oid & kIdMask) == id) last[id] = p.value.d;
  return last;
}

// A Dornix session on three devices stopped before the first device, inside
// a device session and between two devices, by the close alone and by the
// stop a caller asks before it (which shows the ends): each device that
// began has one end message and a last end code other than -1; none begins
// after the stop.
TEST_F(SessionEnds, AStopEndsEachDeviceSessionUnderWayAndBeginsNone) {
  enum When { kBeforeFirst, kInsideSession, kBetweenDevices };
  for (const When when : {kBeforeFirst, kInsideSession, kBetweenDevices}) {
    for (const bool askedFirst : {false, true}) {
      SCOPED_TRACE(testing::Message() << "stop " << when << (askedFirst ? " asked before the close" : " by the close"));
      TakeAll();
      _dlldef* s = Open(27);
      ASSERT_NE(s, nullptr) << err_ << LogText();
      Seen seen;
      DllResultHook hook{&Seen::On, &seen};
      DLL_Control(s, -3, 0, &hook);
      std::vector<std::string> ends;  // the end messages the caller was given
      int code = 0;
      char buf[1024];
      auto pump = [&] {
        while (DLL_CheckMsg(s, &code, buf, sizeof buf) > 0)
          if (code == MSG_SESSION_OK || code == MSG_SESSION_FAIL) ends.push_back(std::to_string(code) + " " + buf);
      };
      AskAll(s);
      if (when == kInsideSession) {
        ASSERT_TRUE(tk::WaitFor([&] {
          pump();
          for (uint32_t id : kCodeOf)
            if (seen.Began(id)) return true;
          return false;
        }));
      } else if (when == kBetweenDevices) {
        ASSERT_TRUE(tk::WaitFor([&] {
          pump();
          return !ends.empty();
        }));
      }
      size_t before = ends.size();
      if (askedFirst) {
        EXPECT_EQ(DLL_Control(s, kCtlDriver, CTL_STOP_SESSIONS, nullptr), 1);
        pump();
        before = ends.size();
      }
      ASSERT_EQ(DLL_Close(s), 1);
      const std::map<uint32_t, double> last = LastCodes(ValuePosts());
      int began = 0;
      for (size_t i = 0; i < std::size(kDevs); ++i) {
        const bool b = seen.Began(kCodeOf[i]);
        began += b;
        if (!b) {
          EXPECT_EQ(last.count(kCodeOf[i]), 0u) << kDevs[i];
          continue;
        }
        ASSERT_EQ(last.count(kCodeOf[i]), 1u) << kDevs[i];
        EXPECT_NE(last.at(kCodeOf[i]), -1) << "device " << kDevs[i] << " kept \"session under way\"";
      }
      if (when == kBeforeFirst) {
        EXPECT_EQ(began, 0);
      } else if (when == kInsideSession) {
        EXPECT_EQ(began, 1);
      }
      if (askedFirst) {
        // The caller that asked the stop saw one end for each device that
        // began.
        std::multiset<long> named;
        for (const std::string& e : ends) {
          const size_t at = e.find("DEV=");
          ASSERT_NE(at, std::string::npos) << e;
          named.insert(std::atol(e.c_str() + at + 4));
        }
        EXPECT_EQ(static_cast<int>(named.size()), began);
        for (int dev : kDevs) EXPECT_LE(named.count(dev), 1u) << dev;
      }
      if (askedFirst && when == kInsideSession) {
        ASSERT_EQ(ends.size(), 1u);
        EXPECT_EQ(before, 1u);
      }
    }
  }
}

// A device string that does not read alone (a quote left open) is not handed
// to the driver, whatever its name holds; neither is one the driver refuses:
// each ends at once with its own 101 naming the row, and the other devices
// of the connection are linked and polled.
TEST_F(SessionEnds, ADeviceNotLinkedEndsAtOnceWithItsOwn101) {
  Sql(DbFile("TESMORACNF"), R"(
UPDATE TB_Devices SET ConnStr='TERM=3 DEVTYPE=KPC PASSW="s3cr3t' WHERE DevId=30;
INSERT INTO TB_Devices(DevId,IsBranch,SerialNumb,Name,ConnId,ConnStr,ConnId2,ConnStr2,IsActive,Flags) VALUES
 (33,0,'SN33','NoBlank',20,'ADDR=4 PASSW="open',0,'',1,0),(34,0,'SN34','Refused one',20,'ADDR=5',0,'',1,0),
 (35,0,'SN35','Good meter',20,'ADDR=6',0,'',1,0);
)");
  Load();
  S().set("linkRefuse", 34);
  _dlldef* s = Open(20);
  ASSERT_NE(s, nullptr) << err_;
  const std::string calls = S().Calls();
  // Nothing of the open quote reached the driver, nor did the kernel's keys
  // go into a password.
  EXPECT_FALSE(Has(calls, "DvLink 30 ")) << calls;
  EXPECT_FALSE(Has(calls, "DvLink 33 ")) << calls;
  EXPECT_FALSE(Has(calls, "s3cr3t")) << calls;
  EXPECT_TRUE(Has(calls, "DvLink 35 TOUT=5 PASSW=secret ADDR=6 SERNUMB=SN35 NAME=\"Good meter\"\n")) << calls;
  EXPECT_TRUE(Has(calls, "DvLink 31 ")) << calls;
  int code = 0;
  char buf[1024];
  std::vector<std::string> got;
  while (DLL_CheckMsg(s, &code, buf, sizeof buf) > 0) {
    EXPECT_EQ(code, MSG_SESSION_FAIL) << buf;
    got.push_back(buf);
  }
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].rfind("Session unsucessful, ERR=-22 DEV=30 device 30 (TB_Devices) not handed to the driver: "
                         "its ConnStr does not read",
                         0),
            0u)
      << got[0];
  EXPECT_EQ(got[1].rfind("Session unsucessful, ERR=-22 DEV=33 device 33 (TB_Devices) not handed to the driver: ", 0), 0u)
      << got[1];
  EXPECT_EQ(got[2], "Session unsucessful, ERR=-22 DEV=34 device 34 (TB_Devices) the driver refused its device string");
  for (const std::string& g : got) EXPECT_FALSE(Has(g, "s3cr3t")) << g;
  EXPECT_FALSE(Has(LogText() + Trace(), "s3cr3t"));
  EXPECT_EQ(DLL_Close(s), 1);
}

}  // namespace
