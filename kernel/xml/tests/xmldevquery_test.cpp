// ACTION 5: job lists, the poll through a scripted driver session, and the
// continuous-poll thread.
#include "xml/XmlDevQuery.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "Cp1251.h"
#include "calc/Depend.h"
#include "cache/GetOIdInfo.h"
#include "cache/Notif.h"
#include "xml/QueryThread.h"
#include "base/Registry.h"
#include "base/Settings.h"
#include "base/TIMES.h"
#include "base/Tesmora.h"
#include "DriverEntry.h"
#include "SharedSection.h"
#include "tests/TesmoraXmlFixture.h"
#include "cache/hrConfig.h"
#include "xml/joblist.h"
#include "drivers/ReadPointers.h"
#include "ClockSet.h"
#include "TzPin.h"
#include "db/quvdb.h"
#include "cache/CashQue.h"

// The kernel's poll account (drivers/RunDLL.h, whose session record this
// test's scripted sessions stand in for).
extern "C" void DLL_RefusedCounts(uint32_t counts[3]);
extern "C" int DLL_AwaitFiled(const uint32_t before[3], uint32_t since[3]);

namespace {

using Strings = std::vector<std::string>;

// 2020-09-13 00:00:00 UTC; the fixture's clock stands at 12:26:40 of that day.
constexpr uint32_t kDay = 1599955200;
constexpr uint32_t kH930 = kDay + 9 * 3600 + 1800;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
int Occurs(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// ---- job lists ----

using ZoneGuard = tk::TzPin;

Strings Lines(joblist& jobs) {
  Strings out;
  for (const char* s = jobs.First(); s; s = jobs.Next()) out.emplace_back(s);
  return out;
}

std::string JobLine(uint32_t t, uint32_t target) { return "JOB=" + std::to_string(t) + "," + std::to_string(target); }

TEST(JobList, LinesInOrderDeletionAndGrowth) {
  joblist jobs;
  const double synch = 1.5;
  ASSERT_EQ(jobs.Add(0, joblist::kSynch, &synch), 1);
  ASSERT_EQ(jobs.Add(7, joblist::kWrite, "12.5"), 1);
  ASSERT_EQ(jobs.Add(8, joblist::kCurrent, nullptr), 1);
  ASSERT_EQ(jobs.Add(9, kH930, nullptr), 1);
  ASSERT_EQ(jobs.Add(9, kH930 + 1800, nullptr), 1);
  // A write value must fit its field.
  EXPECT_EQ(jobs.Add(7, joblist::kWrite, std::string(32, '9').c_str()), 0);
  EXPECT_EQ(jobs.Add(7, joblist::kWrite, std::string(31, '9').c_str()), 1);
  EXPECT_EQ(Lines(jobs), (Strings{"SYNCH=1.500000", "WRITE=12.5,7", "JOB=1,8", JobLine(kH930, 9),
                                  JobLine(kH930 + 1800, 9), "WRITE=" + std::string(31, '9') + ",7"}));
  EXPECT_EQ(jobs.Del(9, kH930), 1);
  EXPECT_EQ(jobs.Count(9), 1);
  EXPECT_EQ(jobs.Count(7), 2);
  jobs.Garbate();
  EXPECT_EQ(jobs.size(), 5);
  EXPECT_EQ(Lines(jobs)[3], JobLine(kH930 + 1800, 9));
  for (uint32_t i = 0; i < 1000; ++i) ASSERT_EQ(jobs.Add(100, 1000 + i, nullptr), 1);
  EXPECT_EQ(jobs.Count(100), 1000);
  jobs.Reset();
  EXPECT_EQ(jobs.First(), nullptr);
}

TEST(JobList, PeriodWalk) {
  ZoneGuard utc("UTC");
  struct Case {
    const char* what;
    int period;
    uint32_t from, to;
    Strings want;
  } cases[] = {
      {"half hour 10:10-10:20 reads 9:30", 1800, kDay + 36600, kDay + 37200, {JobLine(kH930, 5)}},
      {"the period running at `to` is not read",
       1800,
       kDay + 9 * 3600,
       kDay + 36600,
       {JobLine(kDay + 9 * 3600, 5), JobLine(kH930, 5)}},
      {"days", 1, kDay - 2 * 86400 + 5, kDay + 7, {JobLine(kDay - 2 * 86400, 5), JobLine(kDay - 86400, 5)}},
      {"current values make no archive jobs", 0, kDay, kDay + 86400, {}},
  };
  for (const Case& c : cases) {
    joblist jobs;
    bool reduced = true;
    jobs.AddPeriods(5, c.period, c.from, c.to, &reduced);
    EXPECT_EQ(Lines(jobs), c.want) << c.what;
    EXPECT_FALSE(reduced) << c.what;
  }
}

TEST(JobList, DepthIsCappedAt4000Periods) {
  ZoneGuard utc("UTC");
  joblist jobs;
  bool reduced = false;
  uint32_t first = 0, end = 0;
  EXPECT_EQ(jobs.AddPeriods(5, 1800, kDay - 200 * 86400, kDay, &reduced, &first, &end), 4000);
  EXPECT_TRUE(reduced);
  EXPECT_EQ(end, kDay);
  EXPECT_EQ(first, kDay - 4000 * 1800);
  EXPECT_EQ(Lines(jobs).back(), JobLine(kDay - 1800, 5));
}

TEST(JobList, SummerTimeWalkAndSkippedHour) {
  ZoneGuard berlin("Europe/Berlin");
  // 2015-03-29: local 02:00 CET is 03:00 CEST (01:00 UTC).
  const uint32_t midnight = 1427583600;  // 2015-03-29 00:00 CET
  joblist days;
  days.AddPeriods(1, 1, midnight - 86400 + 60, midnight + 2 * 86400 - 3600 + 60, nullptr);
  // Local midnights: the day of the change has 23 hours.
  EXPECT_EQ(Lines(days), (Strings{JobLine(midnight - 86400, 1), JobLine(midnight, 1), JobLine(midnight + 82800, 1)}));

  joblist hours;
  hours.AddPeriods(2, 3600, midnight, midnight + 4 * 3600, nullptr);
  hours.Add(3, midnight + 3600, nullptr);  // another parameter keeps its job
  hours.CheckSpecDay(2, 3600);
  hours.CheckSpecDay(2, 1);  // calendar periods are left alone
  hours.Garbate();
  EXPECT_EQ(Lines(hours), (Strings{JobLine(midnight, 2), JobLine(midnight + 3600, 2), JobLine(midnight + 3 * 3600, 2),
                                   JobLine(midnight + 3600, 3)}));
}

// ---- the poll ----

struct Val {
  uint32_t oid, time;
  double value;
  uint32_t attr;
};

// The scripted driver host: one behaviour per connection.
struct Script {
  // "ok" (default), "silent" (never connects), "mute" (connects, never
  // answers), "fail", "openerr", "stop" (the server stops once the data
  // are asked for; the driver's stop ends the session), "no opt" (options
  // refused)
  std::map<uint32_t, std::string> mode;
  int unlinked = 0;  // a device of connection 1 its open could not link
  std::vector<Val> values;  // handed out when the data are asked for
  Strings calls;
  int opened = 0, closed = 0;
  uint32_t closeLeft = 0;  // values a close could not hand over: it answers 0 then
  // Values the way into the database refuses once the close handed them
  // over (a full block, Trend rows), counted as the server counts them.
  uint32_t refuseBlock = 0, refuseTrend = 0;
};
Script script;

}  // namespace

struct _dlldef {
  uint32_t conn;
  DllResult cb = nullptr;
  void* ctx = nullptr;
  std::deque<std::pair<int, std::string>> queue;
  bool values = false;
  bool asked = false;
  int cut = 0;  // the device whose session the stop cuts
};

namespace {

std::string Mode(uint32_t conn) { return script.mode.count(conn) ? script.mode[conn] : "ok"; }

DevQuerySessions Fake() {
  DevQuerySessions s;
  s.open = [](uint32_t conn, int* err, const char*) -> _dlldef* {
    script.calls.push_back("open " + std::to_string(conn));
    if (Mode(conn) == "openerr") {
      *err = -6;
      return nullptr;
    }
    ++script.opened;
    auto* d = new _dlldef;
    d->conn = conn;
    // The open's own end of a device it could not link comes first.
    if (conn == 1 && script.unlinked)
      d->queue.push_back({101, "Session unsucessful, ERR=-22 DEV=" + std::to_string(script.unlinked) + " device " +
                                   std::to_string(script.unlinked) +
                                   " (TB_Devices) not handed to the driver: its ConnStr does not read"});
    return d;
  };
  s.checkMsg = [](_dlldef* d, int* code, char* text, int len) {
    if (d->values) {
      d->values = false;
      for (const Val& v : script.values) d->cb(d->ctx, v.oid, v.time, v.value, v.attr);
    }
    if (d->queue.empty()) return 0;
    *code = d->queue.front().first;
    std::snprintf(text, static_cast<size_t>(len), "%s", d->queue.front().second.c_str());
    d->queue.pop_front();
    return 1;
  };
  s.control = [](_dlldef* d, int dev, int cmd, void* arg) {
    const bool text = dev >= -1 && (cmd == 3 || cmd == 4 || cmd == 7);
    script.calls.push_back(std::to_string(dev) + "," + std::to_string(cmd) + "," +
                           (text ? std::string(static_cast<const char*>(arg))
                                 : std::to_string(dev == -5 ? 0 : reinterpret_cast<uintptr_t>(arg))));
    if (dev == -5) script.calls.back() = "flags " + std::to_string(cmd);
    const std::string mode = Mode(d->conn);
    if (cmd == 2) d->asked = false;  // the next device's round
    if (cmd == 3 && mode == "no opt") return 0;
    if (dev == kCtlDriver && cmd == CTL_STOP_SESSIONS && d->cut) {
      d->queue.push_back({101, "Session unsucessful, ERR=-12 DEV=" + std::to_string(d->cut) + " " +
                                   static_cast<const char*>(arg)});
      d->cut = 0;
    }
    if (cmd == 1 && arg == reinterpret_cast<void*>(0x20) && mode != "silent")
      d->queue.push_back({6, "PORTCONNECTED=1"});
    if (cmd == 1 && (arg == reinterpret_cast<void*>(0x10) || arg == reinterpret_cast<void*>(8)) && !d->asked) {
      d->asked = true;
      if (mode == "ok") {
        d->values = true;
        d->queue.push_back({1, "Медленная линия"});
        d->queue.push_back({2, "Чтение\r\nархива"});
        d->queue.push_back({3, "в ожидании"});
        d->queue.push_back({102, "06 01"});
        d->queue.push_back({100, "Сеанс завершен"});
      } else if (mode == "fail") {
        d->queue.push_back({101, "Сеанс прерван ERR=-7"});
      } else if (mode == "stop") {
        d->cut = dev;
        std::atomic_ref<uint32_t>(TsShared().bShutdown).store(1);
      } else if (mode == "other fails") {
        // Another device of the line ends first (its session failed).
        d->values = true;
        d->queue.push_back({101, "Session unsucessful, DEV=" + std::to_string(dev + 100) + " ERR=-8 not polled"});
        d->queue.push_back({100, "Session sucessful, DEV=" + std::to_string(dev)});
      } else if (mode == "other ends") {
        d->queue.push_back({100, "Session sucessful, DEV=" + std::to_string(dev + 100)});
        d->queue.push_back({101, "Session unsucessful, DEV=" + std::to_string(dev) + " ERR=-7 own"});
      }
    }
    return 1;
  };
  s.getError = [](int code) { return code == -6 ? "Connection info absent in TesmoraCNF" : "Unknown error"; };
  s.close = [](_dlldef* d) {
    script.calls.push_back("close " + std::to_string(d->conn));
    ++script.closed;
    delete d;
    CurCashRefuse(&cashrefused::block, script.refuseBlock);
    CurCashRefuse(&cashrefused::trend, script.refuseTrend);
    return script.closeLeft ? 0 : 1;
  };
  s.closeLeft = []() { return script.closeLeft; };
  s.refusedCounts = DLL_RefusedCounts;
  s.awaitFiled = DLL_AwaitFiled;
  s.setResult = [](_dlldef* d, DllResult cb, void* ctx) {
    d->cb = cb;
    d->ctx = ctx;
    return 1;
  };
  s.setAnswer = [](_dlldef*, zelxml*, xmlNodePtr) { return 1; };
  return s;
}

class DevQueryTest : public XmlJobTest {
 protected:
  void SetUp() override {
    XmlJobTest::SetUp();
    Sql(DbFile("TESMORACNF"), R"(
INSERT INTO TB_Connections(ConnId,IsBranch,DLL,IniStr,Name,ModId) VALUES
 (1,0,'Dornix.dll','','Line one',0),(2,0,'Dornix.dll','','Line two',0),(3,0,'Dornix.dll','','Line three',0),
 (4,0,'Dornix.dll','','Line four',0),(5,0,'Dornix.dll','','Line five',0),(6,0,'Dornix.dll','','Line six',0);
INSERT INTO TB_Devices(DevId,IsBranch,SerialNumb,Name,Type,ConnId,ConnId2,IsActive,Flags) VALUES
 (1,0,'SN-1','Meter one',7,1,2,1,0), (2,0,'SN-2','Meter two',7,1,0,1,0), (3,0,'SN-3','Meter three',7,3,0,1,0),
 (4,0,'SN-4','Meter four',7,4,0,1,0), (5,0,'SN-5','Meter five',7,5,0,1,0), (6,0,'SN-6','Meter six',7,6,0,1,0),
 (7,0,'SN-OFF','Off',7,1,0,0,0), (8,0,'SN-NOCONN','Lost',7,99,0,1,0);
INSERT INTO TB_Dim(DimId,IsBranch,Name) VALUES (1,0,'kWh');
INSERT INTO TB_Objects(ObjId,Type,DevId,Name,ShortName,MemInd,Period,Calc,Formula,DimId,Parent,Koeff,FillF,FillVal)
 VALUES
 (5,1,1,'Energy','',1000,1800,0,'',1,0,1,1,0),
 (6,1,1,'Voltage','',1004,0,0,'',0,0,1,0,0),
 (7,1,2,'Power','',1000,1800,0,'',0,0,1,0,0),
 (9,1,1,'Sum','',1100,1800,1,'FORMULA(@;@) := @1+@2',0,0,1,0,0);
INSERT INTO TB_Depend(ObjId,VarNumb,BaseId,DT,Koef) VALUES (9,1,5,0,0),(9,2,7,0,0);
)");
    tesmora cnf;
    cnf.Open("TesmoraCNF");
    for (uint32_t kind : {kKindConn, kKindDevice, kKindParam}) ASSERT_EQ(GetOIdInfo(&cnf, kind), 1);
    ASSERT_EQ(FillDepend(1), 1);
    saved_ = GetDevQuerySessions();
    SetDevQuerySessions(Fake());
    script = Script{};
  }
  void TearDown() override {
    SetDevQuerySessions(saved_);
    FreeDepends();
    XmlJobTest::TearDown();
  }

  // Runs ACTION 5 on `select` with the query's attributes; the answer's text.
  std::string Poll(const std::string& query, const std::string& select, int want, const char* keys = nullptr) {
    const std::string in = Path("req.xml"), out = Path("ans.xml");
    Write(in, Cp1251ToUtf8("<?xml version=\"1.0\" encoding=\"UTF-8\"?><tesmoraxml><query " + query + "><select>" +
                           select + "</select></query></tesmoraxml>"));
    texts.clear();
    EXPECT_EQ(Job(5, in.c_str(), out.c_str(), keys), want) << query << select << " " << Last();
    return Utf8ToCp1251(Read(out));
  }
  bool Said(const std::string& text) const {
    for (const std::string& t : texts)
      if (t == text) return true;
    return false;
  }
  // The document as CP1251 text.
  static std::string Text(zelxml& doc) {
    xmlChar* buf = nullptr;
    int n = 0;
    xmlDocDumpMemoryEnc(doc.Doc(), &buf, &n, "UTF-8");
    std::string s(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
    xmlFree(buf);
    return Utf8ToCp1251(s);
  }
  static std::string Time(uint32_t t) {
    char buf[32];
    PrintT(buf, t, 0);
    return buf;
  }

  DevQuerySessions saved_;
};

const char kRange[] = "from=\"20200913T1010\" to=\"20200913T1020\"";

TEST_F(DevQueryTest, DevicesOfOneConnectionArePolledOverOneSession) {
  script.values = {{5 | 0x10000000, kH930, 12.5, 3}, {6, kDay + 37000, 230, 3}, {6, kDay + 37000, 0, 0x10}};
  const std::string a =
      Poll(kRange + std::string(" opt=\"Q=1\""),
           "<device serialnumb=\"SN-1\" synch=\"2.5\" opt=\"D=1\"><par memind=\"1000\"/><par memind=\"1004\"/>"
           "<par memind=\"2000\" write=\"7.25\"/><par/></device>"
           "<device serialnumb=\"SN-2\"><par memind=\"1000\" from=\"20200913T08\"/></device>",
           1, "opt=K SN-1.PASSW=secret");
  EXPECT_EQ(script.calls, (Strings{"open 1",
                                   "1,7,secret",
                                   "-1,3,Q=1",
                                   "1,3,D=1",
                                   "-1,3,K",
                                   "-2,5,2",
                                   "1,1,32",  //
                                   "1,4,SYNCH=2.500000",
                                   "1,4," + JobLine(kH930, 1000),
                                   "1,4,JOB=1,1004",
                                   "1,4,WRITE=7.25,2000",  //
                                   "flags 3",
                                   "1,2," + std::to_string(kDay + 36600),
                                   "1,4,WALK=1 ASIDE=0",
                                   "1,1,16",
                                   "1,1,8",  //
                                   "2,4," + JobLine(kDay + 8 * 3600, 1000),
                                   "2,4," + JobLine(kDay + 8 * 3600 + 1800, 1000),
                                   "2,4," + JobLine(kDay + 9 * 3600, 1000),
                                   "2,4," + JobLine(kH930, 1000),
                                   "flags 3",
                                   "2,2," + std::to_string(kDay + 36600),
                                   "2,4,WALK=2 ASIDE=0",
                                   "2,1,16",
                                   "close 1"}))
      << a;
  EXPECT_EQ(script.opened, 1);
  for (const char* part : {
           "<data from=\"20200913T1010\" to=\"20200913T1020\">",
           "Выдана команда на соединение 'Line one'</inf>",
           "<device serialnumb=\"SN-1\" name=\"Meter one\">",
           "Сьем отчетных параметров</inf>",
           "Сьем текущих параметров</inf>",
           "Медленная линия</warn>",
           "Чтение</inf>",
           "архива</inf>",
           "06 01</bill>",
           "Сеанс завершен</inf>",
           "Расоединяемся..</inf>",
           "Выполнено рассоединение</inf>",
           "Опрос завершен. Код 1</msg>",
       })
    EXPECT_TRUE(Has(a, part)) << part << "\n" << a;
  EXPECT_FALSE(Has(a, "в ожидании")) << a;
  EXPECT_EQ(Occurs(a, "Выдана команда на соединение"), 1);
  // The values of the session, with their periods, names and units; the
  // no-value status writes no value.
  for (const std::string& part : {std::string("<par memind=\"1000\" period=\"1800\" name=\"Energy\" unit=\"kWh\">"),
                                  "<p t=\"" + Time(kH930) + "\" v=\"12.5\" a=\"H\"/>",
                                  std::string("<par memind=\"1004\" period=\"0\" name=\"Voltage\">"),
                                  "<p t=\"" + Time(kDay + 37000) + "\" v=\"230\" a=\"?-\"/>"})
    EXPECT_EQ(Occurs(a, part), 1) << part << "\n" << a;
  EXPECT_TRUE(Said("DEV=SN-1 CODE=1") && Said("DEV=SN-2 CODE=1"));
  // The library's build date: a build may span midnight, so any date.
  const std::regex banner(R"(Tesmora\.dll v\.2\.9\.0\.9200  '[A-Z][a-z]{2} [ 0-9][0-9] [0-9]{4}')");
  EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return std::regex_match(t, banner); }));
  // The password reached the driver only.
  EXPECT_FALSE(Has(a, "secret"));
  for (const std::string& t : texts) EXPECT_FALSE(Has(t, "secret")) << t;
}

// The read pointer a session gets: the query's `from`, or where the device's
// walk got to in an earlier session (the driver's "READPTR=" line) when that
// is later, unless the request asks to read the stored periods again.
TEST_F(DevQueryTest, AWalkGoesOnWhereTheDevicesPointerGot) {
  const auto pointer = [&](const std::string& query) {
    script.calls.clear();
    const std::string answer = Poll(query + " fallpar=\"1\"", "<device serialnumb=\"SN-1\"/>", 1);
    for (const std::string& c : script.calls)
      if (c.rfind("1,2,", 0) == 0) return std::make_pair(static_cast<uint32_t>(std::stoul(c.substr(4))), answer);
    ADD_FAILURE() << "no read pointer";
    return std::make_pair(0u, answer);
  };
  const uint32_t from = pointer("").first;
  ASSERT_NE(from, 0u);
  // A pointer another meter left under the device's id (the device deleted
  // and made again) is not this meter's.
  ASSERT_EQ(KeepReadPointer(1, "SN-OLD", from + 2 * 86400), 1);
  EXPECT_EQ(pointer("").first, from);
  ASSERT_EQ(KeepReadPointer(1, "SN-1", from + 86400), 1);
  const auto kept = pointer("");
  EXPECT_EQ(kept.first, from + 86400);
  EXPECT_TRUE(Has(kept.second, "Сьем архивов продолжается с ")) << kept.second;
  EXPECT_EQ(pointer("fsmart=\"0\"").first, from);
  // A pointer only moves on.
  ASSERT_EQ(KeepReadPointer(1, "SN-1", from - 3600), 1);
  EXPECT_EQ(KeptReadPointer(1, "SN-1"), from + 86400);
  EXPECT_EQ(KeptReadPointer(2, "SN-1"), 0u);
}

// Beside the pointer the session gets the rest of the walk the kernel keeps
// for the meter, whatever pointer it was handed: the days set aside with
// their tries and the reach given up; another meter's are not its own.
TEST_F(DevQueryTest, ASessionGetsTheDaysSetAsideAndTheReachKeptForItsMeter) {
  const auto walk = [&](const std::string& query) {
    script.calls.clear();
    Poll(query + " fallpar=\"1\"", "<device serialnumb=\"SN-1\"/>", 1);
    for (const std::string& c : script.calls)
      if (c.rfind("1,4,WALK=", 0) == 0) return c.substr(4);
    return std::string("none");
  };
  EXPECT_EQ(walk(""), "WALK=1 ASIDE=0");
  WalkState w;
  w.hasAside = true;
  w.aside = {{1599913600, 2}, {1600000000, 1}};
  w.reach = 1590000000;
  ASSERT_EQ(KeepWalk(1, "SN-OLD", w), 1);
  EXPECT_EQ(walk(""), "WALK=1 ASIDE=0");
  ASSERT_EQ(KeepWalk(1, "SN-1", w), 1);
  for (const char* query : {"", "fsmart=\"0\""})
    EXPECT_EQ(walk(query), "WALK=1 ASIDE=1599913600:2/1600000000:1 REACH=1590000000") << query;
  // An event read to go on comes with them.
  w.hasEvents = true;
  w.events = {1599000000, 1599900000, 35, 1600050000};
  ASSERT_EQ(KeepWalk(1, "SN-1", w), 1);
  EXPECT_EQ(walk(""), "WALK=1 ASIDE=1599913600:2/1600000000:1 REACH=1590000000 EVENTS=1599000000:1599900000:35:1600050000");
  // A request that reads the stored periods again reads the events back to
  // its `from`: it gets no newest event read, a cut read still goes on.
  EXPECT_EQ(walk("fsmart=\"0\""), "WALK=1 ASIDE=1599913600:2/1600000000:1 REACH=1590000000 EVENTS=1599000000:1599900000:35:0");
  w.events = {0, 0, 0, 1600060000};
  ASSERT_EQ(KeepWalk(1, "SN-1", w), 1);
  EXPECT_EQ(walk(""), "WALK=1 ASIDE=1599913600:2/1600000000:1 REACH=1590000000 EVENTS=0:0:0:1600060000");
  EXPECT_EQ(walk("fsmart=\"0\""), "WALK=1 ASIDE=1599913600:2/1600000000:1 REACH=1590000000 EVENTS=0");
}

// Where each of the meter's archives got to goes to its next session as the
// pointer does: not to a request that reads the stored periods again, and
// not to another meter under the same id.
TEST_F(DevQueryTest, ASessionGetsItsArchivesPositionsUnlessItReadsAgain) {
  // The walk lines the poll handed the session.
  const auto walks = [&](const std::string& query) {
    script.calls.clear();
    Poll(query + " fallpar=\"1\"", "<device serialnumb=\"SN-1\"/>", 1);
    std::vector<std::string> out;
    for (const std::string& c : script.calls)
      if (c.rfind("1,4,WALK=", 0) == 0) out.push_back(c.substr(4));
    return out;
  };
  using Lines = std::vector<std::string>;
  WalkState w;
  w.hasAside = true;
  w.pos = {{3, 1600000000}, {7, 1599000000}};
  ASSERT_EQ(KeepWalk(1, "SN-OLD", w), 1);
  EXPECT_EQ(walks(""), Lines{"WALK=1 ASIDE=0"});
  ASSERT_EQ(KeepWalk(1, "SN-1", w), 1);
  const std::string pos = "POS=3:1600000000/7:1599000000";
  EXPECT_EQ(walks(""), Lines{"WALK=1 ASIDE=0 " + pos});
  EXPECT_EQ(walks("fsmart=\"0\""), Lines{"WALK=1 ASIDE=0"});
}

TEST_F(DevQueryTest, ValueFlagsDecideWhatTheAnswerAndTheCallbackGet) {
  script.values = {{5 | 0x10000000, kH930, 12.5, 3}};
  struct Case {
    const char* save;
    bool answer, line;
  } cases[] = {{"0", false, false}, {"4", false, false}, {"5", false, true}, {"3", true, false}, {"7", true, true}};
  for (const Case& c : cases) {
    script.calls.clear();
    const std::string a = Poll(kRange, "<device serialnumb=\"SN-1\"><par memind=\"1000\"/></device>", 1,
                               ("SAVE=" + std::string(c.save)).c_str());
    EXPECT_TRUE(std::find(script.calls.begin(), script.calls.end(), "flags " + std::string(c.save)) !=
                script.calls.end());
    EXPECT_EQ(Has(a, "v=\"12.5\""), c.answer) << c.save << a;
    EXPECT_EQ(Said("SN=SN-1 MID=1000 OID=5 TM=" + Time(kH930) + " ATTR=H V=12.5"), c.line) << c.save;
  }
}

TEST_F(DevQueryTest, StoredPeriodsAreNotPolledAgain) {
  tesmora data;
  data.Open("Tesmora");
  quvdb store;
  store.SetDB(data.Block());
  // 8:30 and 9:30 stored; the store fills the gap at 9:00 with a point
  // marked for a new poll. SN-2's only period is stored.
  ASSERT_EQ(store.Add(5, kDay + 8 * 3600 + 1800, 1, 3, kDay), 0);
  ASSERT_EQ(store.Add(5, kH930, 2, 3, kDay), 0);
  ASSERT_EQ(store.Add(7, kH930, 3, 3, kDay), 0);
  ASSERT_EQ(store.Save(), 1);
  const std::string a = Poll("from=\"20200913T0830\" to=\"20200913T1010\"",
                             "<device serialnumb=\"SN-1\"><par memind=\"1000\"/></device>"
                             "<device serialnumb=\"SN-2\" from=\"20200913T0930\"><par memind=\"1000\"/></device>",
                             1);
  EXPECT_EQ(std::count_if(script.calls.begin(), script.calls.end(),
                          [](const std::string& c) { return Has(c, ",4,") && !Has(c, ",4,WALK="); }),
            1)
      << a;
  EXPECT_TRUE(std::find(script.calls.begin(), script.calls.end(), "1,4," + JobLine(kDay + 9 * 3600, 1000)) !=
              script.calls.end());
  // SN-2 has nothing to poll and still shows its parameter.
  EXPECT_TRUE(Has(a, "SN-2: отсутствуют задания для опроса</warn>")) << a;
  EXPECT_TRUE(Has(a, "<par memind=\"1000\" period=\"1800\" name=\"Power\"/>")) << a;

  // Without fsmart every period is asked for again.
  script.calls.clear();
  Poll("from=\"20200913T09\" to=\"20200913T1010\" fsmart=\"0\"",
       "<device serialnumb=\"SN-2\"><par memind=\"1000\"/></device>", 1);
  EXPECT_TRUE(std::find(script.calls.begin(), script.calls.end(), "2,4," + JobLine(kH930, 1000)) != script.calls.end());
}

// Where the server also writes the Trend table, a period is stored once its
// row is there too: a value whose row the table refused (kept in the block
// store all the same) is asked again, so that the row is filed.
TEST_F(DevQueryTest, APeriodWhoseTrendRowWasRefusedIsPolledAgain) {
  tesmora data;
  data.Open("Tesmora");
  quvdb store;
  store.SetDB(data.Block());
  ASSERT_EQ(store.Add(5, kDay + 8 * 3600 + 1800, 1, 3, kDay), 0);
  ASSERT_EQ(store.Add(5, kH930, 2, 3, kDay), 0);
  ASSERT_EQ(store.Save(), 1);
  ASSERT_EQ(data.Execute("INSERT INTO Trend(ObjId,DT,Val,Attr,DT2) VALUES (5,%u,1,3,%u)", kDay + 8 * 3600 + 1800, kDay),
            1);
  const int keep = TREND;
  for (const int trend : {0, 2}) {
    SCOPED_TRACE(trend);
    TREND = trend;
    script.calls.clear();
    const std::string a = Poll("from=\"20200913T0830\" to=\"20200913T1010\"",
                               "<device serialnumb=\"SN-1\"><par memind=\"1000\"/></device>", 1);
    const auto asked = [&](uint32_t t) {
      return std::find(script.calls.begin(), script.calls.end(), "1,4," + JobLine(t, 1000)) != script.calls.end();
    };
    EXPECT_FALSE(asked(kDay + 8 * 3600 + 1800)) << a;
    EXPECT_TRUE(asked(kDay + 9 * 3600)) << a;
    EXPECT_EQ(asked(kH930), trend != 0) << a;
  }
  TREND = keep;
}

TEST_F(DevQueryTest, SilentConnectsStopThePass) {
  struct Case {
    const char* what;
    std::map<uint32_t, std::string> mode;
    bool stops;
  } cases[] = {
      {"four silent connections", {{3, "silent"}, {4, "silent"}, {5, "silent"}, {6, "silent"}}, true},
      // An open error does not count; the fourth device is polled.
      {"open errors do not count", {{3, "openerr"}, {4, "silent"}, {5, "silent"}, {6, "silent"}}, false},
  };
  for (const Case& c : cases) {
    script = Script{};
    script.mode = c.mode;
    const std::string a = Poll(kRange + std::string(" seslim=\"30\""),
                               "<device serialnumb=\"SN-3\"><par memind=\"1\" period=\"0\"/></device>"
                               "<device serialnumb=\"SN-4\"><par memind=\"1\" period=\"0\"/></device>"
                               "<device serialnumb=\"SN-5\"><par memind=\"1\" period=\"0\"/></device>"
                               "<device serialnumb=\"SN-6\"><par memind=\"1\" period=\"0\"/></device>"
                               "<device serialnumb=\"SN-1\"><par memind=\"1004\"/></device>",
                               -1);
    EXPECT_EQ(Has(a, "Много неудачных попыток соединения, прекращаем выполнение</err>"), c.stops) << c.what << a;
    EXPECT_EQ(Said("DEV=SN-1 CODE=1"), !c.stops) << c.what;
    EXPECT_TRUE(Said("DEV=SN-6 CODE=-1")) << c.what;
    EXPECT_TRUE(Said("SESLIM=30")) << c.what;
    EXPECT_TRUE(Has(a, "Опрос завершен. Код -1</msg>")) << c.what;
    EXPECT_EQ(script.opened, script.closed) << c.what;
  }
}

TEST_F(DevQueryTest, CallbackBreakEndsThePollAndClosesTheSession) {
  breakOn = "Чтение";
  const std::string a = Poll(kRange,
                             "<device serialnumb=\"SN-1\"><par memind=\"1000\"/></device>"
                             "<device serialnumb=\"SN-2\"><par memind=\"1000\"/></device>",
                             -1);
  EXPECT_TRUE(Has(a, "User break</err>")) << a;
  EXPECT_TRUE(Has(a, "Опрос завершен. Код -1</msg>")) << a;
  EXPECT_EQ(script.calls.back(), "close 1");
  EXPECT_FALSE(Said("DEV=SN-2 CODE=1"));
}

TEST_F(DevQueryTest, DeviceOutcomes) {
  struct Case {
    const char* what;
    std::string select, keys, line, log;
    int want;
    const char* mode = "fail";
  } cases[] = {
      {"driver never answers", "<device serialnumb=\"SN-3\"><par memind=\"1\" period=\"0\"/></device>", "SESLIM=20",
       "DEV=SN-3 CODE=-1", "Время опроса истекло (SESLIM=20)</err>", -1, "mute"},
      {"session failed", "<device serialnumb=\"SN-3\"><par memind=\"1\" period=\"0\"/></device>", "",
       "DEV=SN-3 CODE=-7", "Сеанс прерван ERR=-7</inf>", -1},
      {"open error", "<device serialnumb=\"SN-3\"><par memind=\"1\" period=\"0\"/></device>", "", "DEV=SN-3 CODE=-1",
       "'Connection info absent in TesmoraCNF'. Соединение не выполнено</err>", -1, "openerr"},
      {"inactive", "<device serialnumb=\"SN-OFF\"><par memind=\"1\" period=\"0\"/></device>", "", "DEV=SN-OFF CODE=1",
       "Устройство SN-OFF не активно. Опрос игнорируем</inf>", 1},
      {"no connection", "<device serialnumb=\"SN-NOCONN\"><par memind=\"1\" period=\"0\"/></device>", "",
       "DEV=SN-NOCONN CODE=-1", "Устройство SN-NOCONN: Отсутствует необходимая для проведения опроса информация</inf>",
       -1},
      {"unknown device", "<device serialnumb=\"SN-X\"><par memind=\"1\" period=\"0\"/></device>", "",
       "DEV=SN-X CODE=-1", "Отсутствует необходимая для проведения опроса информация</inf>", -1},
      {"device range",
       "<device serialnumb=\"SN-1\" from=\"20200913T11\" to=\"20200913T10\"><par memind=\"1004\"/></device>", "",
       "DEV=SN-1 CODE=-1", "Неверный диапазон: from &gt; to для устройства</err>", -1},
      {"parameter range",
       "<device serialnumb=\"SN-1\"><par memind=\"1004\" from=\"20200913T11\"/><par memind=\"1000\"/></device>", "",
       "DEV=SN-1 CODE=1", "Пар-р SerNumb='SN-1' MemInd=1004 : Неверно: from &gt; to. Игнорируем</warn>", 1},
      {"write too long",
       "<device serialnumb=\"SN-1\"><par memind=\"1004\" write=\"" + std::string(32, '1') + "\"/></device>", "",
       "DEV=SN-1 CODE=-1", "значение write длиннее 31 символов. Игнорируем</warn>", -1},
      {"no jobs", "<device serialnumb=\"SN-1\"><par/></device>", "", "DEV=SN-1 CODE=1",
       "SN-1: отсутствуют задания для опроса</warn>", 1},
      // Another device's end message is shown and ends nothing: the
      // device's own end decides.
      {"another device failed", "<device serialnumb=\"SN-3\"><par memind=\"1\" period=\"0\"/></device>", "",
       "DEV=SN-3 CODE=1", "Session unsucessful, DEV=103 ERR=-8 not polled</inf>", 1, "other fails"},
      {"another device ended", "<device serialnumb=\"SN-3\"><par memind=\"1\" period=\"0\"/></device>", "",
       "DEV=SN-3 CODE=-7", "Session unsucessful, DEV=3 ERR=-7 own</inf>", -1, "other ends"},
  };
  for (const Case& c : cases) {
    script = Script{};
    script.mode = {{3, c.mode}};
    const std::string a = Poll(kRange, c.select, c.want, c.keys.empty() ? nullptr : c.keys.c_str());
    EXPECT_TRUE(Said(c.line)) << c.what << " " << Last();
    EXPECT_TRUE(Has(a, c.log)) << c.what << "\n" << a;
    EXPECT_EQ(script.opened, script.closed) << c.what;
  }
}

// The poll's time (`seslim`) runs on the monotonic clock: a driver that
// never answers is given up after it, whether the computer's clock is set
// back or forward an hour while the poll waits.
TEST_F(DevQueryTest, TheSessionLimitKeepsItsTimeWhenTheClockIsSet) {
  for (const int64_t jump : {int64_t{-3600}, int64_t{3600}}) {
    SCOPED_TRACE("clock set by " + std::to_string(jump) + " s");
    script = Script{};
    script.mode = {{3, "mute"}};
    tk::ClockSetWhileWaiting clock(jump, clock_.MonotonicMs() + 5000, clock_.WallSeconds());
    ts::SetClock(&clock);
    const uint64_t t0 = clock.MonotonicMs();
    const std::string a =
        Poll(kRange, "<device serialnumb=\"SN-3\"><par memind=\"1\" period=\"0\"/></device>", -1, "SESLIM=20");
    const uint64_t spent = clock.MonotonicMs() - t0;
    ts::SetClock(&clock_);
    EXPECT_TRUE(clock.set());
    EXPECT_TRUE(Has(a, "Время опроса истекло (SESLIM=20)</err>")) << a;
    EXPECT_GE(spent, 20000u);
    EXPECT_LT(spent, 25000u);
    EXPECT_EQ(script.opened, script.closed);
  }
}

// A device the session's open could not link ended with its own end message
// (ERR=-22): whether it is asked first or after a meter of the same
// connection, it ends at once with that message and its code, nothing asked
// of it, and the meter is read.
TEST_F(DevQueryTest, ADeviceTheOpenCouldNotLinkEndsAtOnceAndTheOtherIsPolled) {
  const std::string bad = "<device serialnumb=\"SN-2\"><par memind=\"1000\"/></device>";
  const std::string good = "<device serialnumb=\"SN-1\"><par memind=\"1004\"/></device>";
  for (const std::string& select : {bad + good, good + bad}) {
    script = Script{};
    script.unlinked = 2;
    const std::string a = Poll(kRange, select, -1);
    EXPECT_TRUE(Said("DEV=SN-2 CODE=-22")) << select << " " << Last();
    EXPECT_TRUE(Said("DEV=SN-1 CODE=1")) << select << " " << Last();
    const size_t two = a.find("<device serialnumb=\"SN-2\"");
    ASSERT_NE(two, std::string::npos) << a;
    const std::string part = a.substr(two, a.find("</device>", two) - two);
    EXPECT_TRUE(Has(part, "Session unsucessful, ERR=-22 DEV=2 device 2 (TB_Devices)")) << a;
    EXPECT_FALSE(Has(a, "Соединение не выполнено")) << a;
    for (const std::string& call : script.calls) EXPECT_NE(call.rfind("2,4,", 0), 0u) << call;
    EXPECT_EQ(script.opened, script.closed) << select;
  }
}

// The server stops while a device is read: the driver's stop ends that
// device's session, whose end message and code the answer shows; the stop is
// named, the devices not polled are counted, and no further session opens.
TEST_F(DevQueryTest, AServerStopEndsTheSessionUnderWayAndPollsNoFurtherDevice) {
  script.mode = {{1, "stop"}};
  const std::string a = Poll(kRange,
                             "<device serialnumb=\"SN-1\"><par memind=\"1004\"/></device>"
                             "<device serialnumb=\"SN-3\"><par memind=\"1\" period=\"0\"/></device>",
                             -1);
  std::atomic_ref<uint32_t>(TsShared().bShutdown).store(0);
  EXPECT_TRUE(Said("DEV=SN-1 CODE=-12")) << Last();
  EXPECT_TRUE(Has(a, "Session unsucessful, ERR=-12 DEV=1 the server stopped</inf>")) << a;
  EXPECT_TRUE(Has(a, "Сервер остановлен: опрос прерван</err>")) << a;
  EXPECT_TRUE(Has(a, "Не опрошено устройств: 1</err>")) << a;
  EXPECT_EQ(std::count(script.calls.begin(), script.calls.end(), "open 3"), 0) << a;
  EXPECT_EQ(script.opened, script.closed);
}

// Options the driver refuses (query's, device's or the key's) leave the device
// unpolled and failed, named in its log, instead of a success read without
// them.
TEST_F(DevQueryTest, OptionsTheDriverRefusesLeaveTheDeviceUnpolled) {
  const std::string select = "<device serialnumb=\"SN-1\"><par memind=\"1004\"/></device>";
  const struct {
    std::string query, device, keys;
  } cases[] = {
      {" opt=\"TOUT=9\"", "", ""},
      {"", " opt=\"TOUT=9\"", ""},
      {"", "", "opt=TOUT=9"},
  };
  for (const auto& c : cases) {
    script = Script{};
    script.mode = {{1, "no opt"}};
    std::string sel = select;
    sel.insert(sel.find('>'), c.device);
    const std::string a = Poll(kRange + c.query, sel, -1, c.keys.empty() ? nullptr : c.keys.c_str());
    EXPECT_TRUE(Said("DEV=SN-1 CODE=-1")) << c.query << c.device << c.keys << " " << Last();
    EXPECT_TRUE(Has(a, "опции 'opt' не приняты драйвером")) << a;
    for (const std::string& call : script.calls) EXPECT_NE(call.rfind("1,4,", 0), 0u) << call;
    EXPECT_EQ(script.opened, script.closed);
  }
}

// A session whose close could not hand every value read over to the server
// (the ring full, no server taking) fails the poll, naming the count, though
// every device said it was done; the close on a connection change and the
// one at the end alike.
TEST_F(DevQueryTest, ACloseThatCouldNotHandItsValuesOverFailsThePoll) {
  for (const char* select : {"<device serialnumb=\"SN-1\"><par memind=\"1004\"/></device>",
                             "<device serialnumb=\"SN-1\"><par memind=\"1004\"/></device>"
                             "<device serialnumb=\"SN-3\"><par memind=\"1\" period=\"0\"/></device>"}) {
    script = Script{};
    script.closeLeft = 7;
    const std::string a = Poll(kRange, select, -1);
    EXPECT_TRUE(Said("DEV=SN-1 CODE=1")) << Last();
    EXPECT_TRUE(Has(a, "Сервер не принял 7 значений опроса: они не сохранены</err>")) << a;
    EXPECT_TRUE(Has(a, "Опрос завершен. Код -1</msg>")) << a;
    EXPECT_EQ(script.opened, script.closed);
  }
  script = Script{};
  Poll(kRange, "<device serialnumb=\"SN-1\"><par memind=\"1004\"/></device>", 1);
}

// Values the server refused on their way into the database after the
// session handed them over (a full block, Trend rows the database refused)
// fail the poll, named by their count and causes, though every device said
// it was done and the close handed everything over.
TEST_F(DevQueryTest, ValuesRefusedOnTheirWayIntoTheDatabaseFailThePoll) {
  const std::string select = "<device serialnumb=\"SN-1\"><par memind=\"1004\"/></device>";
  const struct {
    uint32_t block, trend;
    const char* said;
  } cases[] = {
      {1, 0, "Сервер не сохранил 1 значений при записи в БД (блок заполнен: 1): они не сохранены</err>"},
      {2, 5, "Сервер не сохранил 7 значений при записи в БД (блок заполнен: 2, таблица Trend не приняла: 5): они "
             "не сохранены</err>"},
  };
  for (const auto& c : cases) {
    script = Script{};
    script.refuseBlock = c.block;
    script.refuseTrend = c.trend;
    const std::string a = Poll(kRange, select, -1);
    EXPECT_TRUE(Said("DEV=SN-1 CODE=1")) << Last();
    EXPECT_TRUE(Has(a, c.said)) << a;
    EXPECT_TRUE(Has(a, "Опрос завершен. Код -1</msg>")) << a;
  }
  // Refusals before the poll began are not its own.
  script = Script{};
  CurCashRefuse(&cashrefused::block, 3);
  const std::string a = Poll(kRange, select, 1);
  EXPECT_FALSE(Has(a, "Сервер не сохранил")) << a;
}

TEST_F(DevQueryTest, PassesSessionsAndLogs) {
  struct Case {
    const char* keys;
    int opened, jobs;
    bool logs;
  } cases[] = {
      {"TRY=2", 1, 2, true}, {"TRY=2 HOLD=0", 2, 2, true}, {"TRY=2 SESLIM=0", 1, 1, true}, {"FLOG=0", 1, 1, false}};
  for (const Case& c : cases) {
    script = Script{};
    const int64_t t0 = ts::Now();
    const std::string a = Poll(kRange, "<device serialnumb=\"SN-1\"><par memind=\"1004\"/></device>", 1, c.keys);
    EXPECT_EQ(script.opened, c.opened) << c.keys;
    EXPECT_EQ(script.closed, c.opened) << c.keys;
    EXPECT_EQ(std::count(script.calls.begin(), script.calls.end(), "1,4,JOB=1,1004"), c.jobs) << c.keys;
    EXPECT_EQ(Has(a, "<log"), c.logs) << c.keys << a;
    // Passes are two seconds apart.
    EXPECT_EQ(ts::Now() - t0, c.jobs == 2 ? 2 : 0) << c.keys;
  }
}

TEST_F(DevQueryTest, WithoutDriverSessionsEveryDeviceFails) {
  DevQuerySessions partial{};
  SetDevQuerySessions(partial);
  const std::string a = Poll(kRange, "<device serialnumb=\"SN-1\"><par memind=\"1004\"/></device>", -1);
  EXPECT_TRUE(Has(a, "'Driver sessions are not available'. Соединение не выполнено</err>")) << a;
  EXPECT_TRUE(Said("DEV=SN-1 CODE=-1"));
}

TEST_F(DevQueryTest, ExcludedDevicesAreSkippedByWholeSerialNumber) {
  const std::string a = Poll(kRange,
                             "<device serialnumb=\"SN-1\"><par memind=\"1004\"/></device>"
                             "<device serialnumb=\"SN-2\"><par memind=\"1000\"/></device>",
                             1, "EXCLUDE=\"SN-10 SN-2\"");
  EXPECT_TRUE(Said("DEV=SN-1 CODE=1"));
  EXPECT_FALSE(Said("DEV=SN-2 CODE=1"));
  EXPECT_FALSE(Has(a, "<device serialnumb=\"SN-2\"")) << a;
  EXPECT_TRUE(Has(a, "Устройство 'SN-2' было обработано в предыдущей сессии</inf>")) << a;
}

// A serial number longer than any device can have skips that device with a
// warning; the devices behind it are polled all the same.
TEST_F(DevQueryTest, OverLongSerialSkipsOnlyItsDevice) {
  const std::string a = Poll(kRange,
                             "<device serialnumb=\"" + std::string(200, 'L') + "\"><par memind=\"1\"/></device>"
                             "<device serialnumb=\"SN-1\"><par memind=\"1004\"/></device>",
                             -1);
  EXPECT_TRUE(Said("DEV=SN-1 CODE=1"));
  EXPECT_TRUE(Has(a, "select.device: 'serialnumb' longer than 127 characters, device skipped</warn>")) << a;
  EXPECT_FALSE(Has(a, "LLLL")) << a;
}

TEST_F(DevQueryTest, RequestErrorsEndTheCall) {
  struct Case {
    std::string doc, error;
  } cases[] = {
      {"<tesmoraxml/>", "section 'query' absent"},
      {"<tesmoraxml><query from=\"20200913T11\" to=\"20200913T10\"><select/></query></tesmoraxml>",
       "Неверный диапазон: from > to"},
      {"<tesmoraxml><query/></tesmoraxml>", "section 'select' absent"},
      {"<tesmoraxml><query><select><device/></select></query></tesmoraxml>",
       "select.device: property 'serialnumb' absent"},
      // A time that names no moment, wherever it stands, ends the call before any device is polled.
      {"<tesmoraxml><query from=\"DAY1x\"><select/></query></tesmoraxml>", "from='DAY1x': no such time"},
      {"<tesmoraxml><query><select><device serialnumb=\"SN-1\"><par memind=\"1004\"/></device>"
       "<device serialnumb=\"SN-3\" from=\"20201345\"><par memind=\"1\" period=\"0\"/></device></select></query>"
       "</tesmoraxml>",
       "from='20201345': no such time"},
      {"<tesmoraxml><query><select><device serialnumb=\"SN-1\"><par memind=\"1004\" to=\"2020-09-13T24:00\"/>"
       "</device></select></query></tesmoraxml>",
       "to='2020-09-13T24:00': no such time"},
  };
  for (const Case& c : cases) {
    script = Script{};
    const std::string in = Path("bad.xml"), out = Path("bad-ans.xml");
    Write(in, Cp1251ToUtf8("<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + c.doc));
    texts.clear();
    EXPECT_EQ(Job(5, in.c_str(), out.c_str(), nullptr), -1);
    EXPECT_TRUE(Said(c.error)) << c.error << " " << Last();
    const std::string a = Utf8ToCp1251(Read(out));
    EXPECT_TRUE(Has(a, "Опрос завершен. Код -1</msg>")) << a;
    EXPECT_EQ(script.opened, 0) << c.error;
  }
}

// Every number of the request is whole: "1x" read as 1, or "zz" as 0,
// would poll something else; the call ends before any device is polled.
TEST_F(DevQueryTest, KeysThatAreNoNumberPollNothing) {
  const struct {
    const char* query;
    const char* keys;
    const char* error;
  } cases[] = {
      {"fallpar=\"1x\"", nullptr, "fallpar='1x' is no number"},
      {"save=\"zz\"", nullptr, "save='zz' is no number"},
      {"", "TRY=2.5", "try='2.5' is no number"},
      {"seslim=\"60s\"", nullptr, "seslim='60s' is no number"},
      {"", "SESLIM=0x3c", "seslim='0x3c' is no number"},
      {"fsmart=\"\"", nullptr, "fsmart='' is no number"},
      {"force_conn=\"1 \"", nullptr, "force_conn='1 ' is no number"},
      {"hold=\"yes\"", nullptr, "hold='yes' is no number"},
      {"", "FDEBUG=99999999999", "fdebug='99999999999' is no number"},
      {"flog=\"-\"", nullptr, "flog='-' is no number"},
  };
  for (const auto& c : cases) {
    script = Script{};
    std::string query = kRange;
    query.append(" ").append(c.query);
    const std::string a = Poll(query, "<device serialnumb=\"SN-1\"><par memind=\"1004\"/></device>", -1, c.keys);
    EXPECT_TRUE(Said(c.error)) << c.error << " " << Last();
    EXPECT_TRUE(Has(a, "Опрос завершен. Код -1</msg>")) << a;
    EXPECT_EQ(script.opened, 0) << c.error;
    EXPECT_FALSE(Said("SESLIM=0")) << c.error;
  }
}

// A parameter's period (used when the cache does not know it) and a clock
// synchronisation value are numbers as a whole: "3600x" read as 3600, or
// "abc" as 0, would poll other periods or set another clock. They are read
// before the first device is polled.
TEST_F(DevQueryTest, BodyNumbersThatAreNoNumberPollNothing) {
  const struct {
    const char* device2;
    const char* error;
  } cases[] = {
      {"<par memind=\"1\" period=\"3600x\"/>", "par.period='3600x' is no number"},
      {"<par memind=\"1\" period=\"abc\"/>", "par.period='abc' is no number"},
      {"<par memind=\"1\" period=\"\"/>", "par.period='' is no number"},
      {"<par memind=\"1\" period=\"0x0e10\"/>", "par.period='0x0e10' is no number"},
      {"<par memind=\"1\" period=\"-1\"/>", "par.period='-1' is no number"},
      {"<par memind=\"1\" period=\"65536\"/>", "par.period='65536' is no number"},
      {"<par memind=\"1\" period=\"1800\"/></device><device serialnumb=\"SN-3\" synch=\"1x\">",
       "device.synch='1x' is no number"},
      {"<par memind=\"1\"/></device><device serialnumb=\"SN-3\" synch=\"\">", "device.synch='' is no number"},
      {"<par memind=\"1\"/></device><device serialnumb=\"SN-3\" synch=\"0x10\">",
       "device.synch='0x10' is no number"},
      {"<par memind=\"1\"/></device><device serialnumb=\"SN-3\" synch=\"nan\">", "device.synch='nan' is no number"},
  };
  for (const auto& c : cases) {
    script = Script{};
    const std::string a = Poll(kRange,
                               "<device serialnumb=\"SN-1\"><par memind=\"1004\"/></device>"
                               "<device serialnumb=\"SN-3\">" + std::string(c.device2) + "</device>",
                               -1);
    EXPECT_TRUE(Said(c.error)) << c.error << " " << Last();
    EXPECT_TRUE(Has(a, "Опрос завершен. Код -1</msg>")) << a;
    EXPECT_EQ(script.opened, 0) << c.error;
    EXPECT_FALSE(Said("DEV=SN-1 CODE=1")) << c.error;
  }
  // Whole numbers poll: the hour before the range, and the clock set.
  script = Script{};
  Poll(kRange, "<device serialnumb=\"SN-3\" synch=\"2.5\"><par memind=\"1\" period=\"3600\"/></device>", 1);
  const uint32_t h9 = 1599955200 + 9 * 3600;  // 2020-09-13 09:00 UTC
  EXPECT_EQ(std::count(script.calls.begin(), script.calls.end(), "3,4,SYNCH=2.500000"), 1);
  EXPECT_EQ(std::count(script.calls.begin(), script.calls.end(), "3,4," + JobLine(h9, 1)), 1);
}

TEST_F(DevQueryTest, DefaultRangeAndCalculatedParametersInTheRequest) {
  zelxml in(
      "<?xml version=\"1.0\"?><tesmoraxml><query><select><device serialnumb=\"SN-1\">"
      "<par memind=\"1100\" from=\"20200913T09\"/></device></select></query></tesmoraxml>");
  zelxml out;
  KeyPar keys[1] = {{nullptr, nullptr}};
  EXPECT_EQ(XmlDevQuery(&in, &out, XmlJobTest::Record, keys, nullptr), 1);
  xmlNodePtr query = zelxml::FindChild(in.Root(), "query");
  EXPECT_STREQ(zelxml::GetPropA(query, "from"), "DAY2");
  EXPECT_STREQ(zelxml::GetPropA(query, "to"), "CURRENT");
  // The sum is polled through its two sources, over its own range.
  xmlNodePtr select = zelxml::FindChild(query, "select");
  xmlNodePtr sn1 = in.FindChildByKey(select, "device", "serialnumb", "SN-1");
  xmlNodePtr sn2 = in.FindChildByKey(select, "device", "serialnumb", "SN-2");
  ASSERT_TRUE(sn1 && sn2);
  xmlNodePtr energy = in.FindChildByKey(sn1, "par", "memind", "1000");
  ASSERT_TRUE(energy);
  EXPECT_STREQ(zelxml::GetPropA(energy, "period"), "1800");
  EXPECT_STREQ(zelxml::GetPropA(energy, "from"), "20200913T09");
  EXPECT_STREQ(zelxml::GetPropA(energy, "to"), "CURRENT");
  EXPECT_TRUE(in.FindChildByKey(sn2, "par", "memind", "1000"));
  EXPECT_FALSE(in.FindChildByKey(sn1, "par", "memind", "1100"));
  EXPECT_TRUE(std::find(script.calls.begin(), script.calls.end(), "1,4," + JobLine(kDay + 9 * 3600, 1000)) !=
              script.calls.end());
  EXPECT_TRUE(Has(Text(out), "Подмена вычисляемого параметра SN-1.1100 на SN-2.1000</inf>")) << Text(out);
  // Data range of the answer: the day before yesterday up to now.
  xmlNodePtr data = zelxml::FindChild(out.Root(), "data");
  EXPECT_STREQ(zelxml::GetPropA(data, "from"), "20200911");
  EXPECT_STREQ(zelxml::GetPropA(data, "to"), "20200913T122640");
}

TEST_F(DevQueryTest, ConnectionChoice) {
  // SN-1: main connection 1, backup 2.
  cashcnf* dev = CurCashGet(kKindDevice, 1, 0);
  ASSERT_TRUE(dev && dev->dev.hReg);
  struct Case {
    const char* force;
    int32_t alter;
    const char* open;
  } cases[] = {{"-1", 0, "open 1"}, {"-1", 1, "open 2"}, {"0", 1, "open 1"}, {"1", 0, "open 2"}};
  for (const Case& c : cases) {
    script = Script{};
    MyRegCrKey(dev->dev.hReg, "AlterConn", kRegInt32, &c.alter);
    Poll(kRange, "<device serialnumb=\"SN-1\"><par memind=\"1004\"/></device>", 1,
         (std::string("FORCE_CONN=") + c.force).c_str());
    ASSERT_FALSE(script.calls.empty());
    EXPECT_EQ(script.calls[0], c.open) << c.force << " " << c.alter;
  }
}

// ---- continuous polling ----

struct Polls {
  Strings requests;  // one text per poll: "serial.memind ..." and the keys
  int stopAfter = 0;
};
Polls polls;

int RecordPoll(zelxml* in, zelxml*, XmlCallback, KeyPar* keys, void*) {
  std::string text;
  xmlNodePtr select = zelxml::FindChild(zelxml::FindChild(in->Root(), "query"), "select");
  for (xmlNodePtr d = zelxml::Children(select); d; d = zelxml::Next(d))
    for (xmlNodePtr p = zelxml::Children(d); p; p = zelxml::Next(p))
      text += std::string(zelxml::GetPropA(d, "serialnumb")) + "." + zelxml::GetPropA(p, "memind") + " ";
  text += std::string("SAVE=") + GetPar(keys, "SAVE") + " TRY=" + GetPar(keys, "TRY");
  polls.requests.push_back(text);
  if (static_cast<int>(polls.requests.size()) == polls.stopAfter) {
    uint32_t off = 0;
    MyRegCrKey(hrConfigNotif, "Active", kRegInt32, &off);
  }
  return 1;
}

TEST_F(DevQueryTest, QueryThreadPollsSubscriptionsUntilSwitchedOff) {
  TesmoraXmlHandlers().doc[5] = RecordPoll;
  polls = Polls{};
  polls.stopAfter = 3;
  Check_hrConfig();
  const uint32_t on = 1, noWrite = 0, tries = 2;
  MyRegCrKey(hrConfigNotif, "Active", kRegInt32, &on);
  MyRegCrKey(hrConfigNotif, "Write2DB", kRegInt32, &noWrite);
  MyRegCrKey(hrConfigNotif, "Try", kRegInt32, &tries);
  // Voltage once on the kernel's own channel; Power on a client channel.
  ASSERT_EQ(NotifSet(&CashQue->Notif[0], CurCashGet(kKindParam, 6, 0), 0), 1);
  notif* client = NotifCreate();
  ASSERT_TRUE(client);
  ASSERT_EQ(NotifSet(client, CurCashGet(kKindParam, 7, 0), 0), 1);
  uint32_t running = 1;
  QueryThread(&running);
  EXPECT_EQ(running, 0u);
  EXPECT_EQ(polls.requests,
            (Strings{"SN-1.1004 SN-2.1000 SAVE=0 TRY=2", "SN-2.1000 SAVE=0 TRY=2", "SN-2.1000 SAVE=0 TRY=2"}));
  char info[200] = "";
  MyRegGetVal(hrConfigNotif, "Info", info, sizeof info, nullptr);
  EXPECT_TRUE(Has(info, "Выполнено для 1 параметров, код заверш. 1")) << info;
  NotifClose(client);
}

// The server's stop set during a poll: the thread begins no further poll,
// though the subscriptions stand and the poll stays switched on.
TEST_F(DevQueryTest, QueryThreadBeginsNoPollOnceTheStopIsSet) {
  TesmoraXmlHandlers().doc[5] = [](zelxml* in, zelxml* out, XmlCallback cb, KeyPar* keys, void* ctx) {
    std::atomic_ref<uint32_t>(TsShared().bShutdown).store(1);
    return RecordPoll(in, out, cb, keys, ctx);
  };
  polls = Polls{};
  polls.stopAfter = 2;  // (a thread that went on is switched off after its second)
  Check_hrConfig();
  const uint32_t on = 1;
  MyRegCrKey(hrConfigNotif, "Active", kRegInt32, &on);
  notif* client = NotifCreate();
  ASSERT_TRUE(client);
  ASSERT_EQ(NotifSet(client, CurCashGet(kKindParam, 7, 0), 0), 1);
  uint32_t running = 1;
  QueryThread(&running);
  std::atomic_ref<uint32_t>(TsShared().bShutdown).store(0);
  EXPECT_EQ(running, 0u);
  EXPECT_EQ(polls.requests, (Strings{"SN-2.1000 SAVE=1 TRY=0"}));
  NotifClose(client);
}

TEST_F(DevQueryTest, QueryThreadEndsWhenNothingIsSubscribed) {
  TesmoraXmlHandlers().doc[5] = RecordPoll;
  polls = Polls{};
  Check_hrConfig();
  const uint32_t on = 1;
  MyRegCrKey(hrConfigNotif, "Active", kRegInt32, &on);
  ASSERT_EQ(NotifSet(&CashQue->Notif[0], CurCashGet(kKindParam, 6, 0), 0), 1);
  uint32_t running = 1;
  QueryThread(&running);
  EXPECT_EQ(running, 0u);
  // Channel 0 is served once; the thread then finds nothing and ends.
  EXPECT_EQ(polls.requests, (Strings{"SN-1.1004 SAVE=1 TRY=0"}));
}

TEST_F(DevQueryTest, ContinuousPollStopsAfter300SecondsOfSilence) {
  // A silent driver: the progress callback of the continuous poll asks for
  // a stop after 300 s even though the driver never reports.
  script.mode = {{1, "silent"}};
  Check_hrConfig();
  const uint32_t on = 1;
  MyRegCrKey(hrConfigNotif, "Active", kRegInt32, &on);
  ASSERT_EQ(NotifSet(&CashQue->Notif[0], CurCashGet(kKindParam, 6, 0), 0), 1);
  const int64_t t0 = ts::Now();
  uint32_t running = 1;
  QueryThread(&running);
  EXPECT_GE(ts::Now() - t0, 300);
  EXPECT_LT(ts::Now() - t0, 330);
  char info[200] = "";
  MyRegGetVal(hrConfigNotif, "Info", info, sizeof info, nullptr);
  EXPECT_TRUE(Has(info, "код заверш. -1")) << info;
  EXPECT_EQ(script.opened, script.closed);
}

}  // namespace
