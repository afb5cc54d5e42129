// Driver sessions: opening on a plug-in (the order of its entry points, the
// device and parameter lines), the error codes of an open, the plug-in list,
// control, close, and remote sessions through the client's hooks.
#include "drivers/RunDLL.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "base/Log.h"
#include "tests/DriverSessionFixture.h"
#include "base/Settings.h"
#include "drivers/ReadPointers.h"

namespace {

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(DriverSessionTest, OpenHandsOverPortDevicesAndLinkedParametersThenCloseStopsTheDriver) {
  // A parameter in the cache that the configuration did not load is not linked.
  {
    CASH_LOCK(lock);
    cashcnf* e = CurCashGet(kKindParam, 43, 1);
    e->DevId = 30;
    e->flags2 = 0;
  }
  _dlldef* s = Open(20);
  ASSERT_NE(s, nullptr) << err_;
  EXPECT_EQ(err_, 0);
  const std::string calls = S().Calls();
  const std::vector<std::string> order = {
      "DevInit\n", "DvControl -2 9 0\n", "DvPortLink 3\n",
      "DvLink 30 TOUT=5 PASSW=secret ADDR=1 SERNUMB=SN'30 NAME=\"Meter 'A'\"\n", "DvVarLink 30 1 FFFF A 40\n",
      "DvVarLink 30 2 8000FFFF D 41\n", "DvStartDrv\n"};
  size_t at = 0;
  for (const std::string& c : order) {
    const size_t found = calls.find(c, at);
    ASSERT_NE(found, std::string::npos) << c << " in\n" << calls;
    at = found + c.size();
  }
  // Linked through its second connection: the address of that connection.
  EXPECT_TRUE(Has(calls, "DvLink 31 TOUT=5 PASSW=secret ADDR=second SERNUMB=SN31 NAME=\"Meter B\"\n")) << calls;
  EXPECT_TRUE(Has(calls, "DvVarLink 31 5 FFFF E 42\n")) << calls;
  EXPECT_FALSE(Has(calls, " 43\n")) << calls;
  EXPECT_EQ(S().live(), 1);

  EXPECT_EQ(DLL_Close(s), 1);
  EXPECT_TRUE(Has(S().Calls(), "DvStopDrv\n"));
  EXPECT_EQ(S().live(), 0);
  // The record is gone: every operation refuses it.
  int code = 0;
  char buf[16];
  EXPECT_EQ(DLL_Control(s, -1, 1, nullptr), -5);
  EXPECT_EQ(DLL_CheckMsg(s, &code, buf, sizeof buf), -5);
  EXPECT_EQ(DLL_Close(s), -5);
  EXPECT_EQ(DLL_Close(nullptr), -5);
}

// Every session, whoever opens it, hands each device the positions its
// archives' walks got to as the kernel keeps them for its meter, before the
// driver starts; a device without any (or whose meter the positions were
// kept for is another) gets none.
TEST_F(DriverSessionTest, OpenHandsEachDeviceWhereItsArchivesWalksGot) {
  WalkState w;
  w.hasAside = true;
  w.aside = {{1599913600, 1}};
  w.pos = {{4, 1600003600}, {6, 1600000000}};
  ASSERT_EQ(KeepWalk(30, "SN\"30", w), 1);
  ASSERT_EQ(KeepWalk(31, "SN-OTHER", w), 1);
  _dlldef* s = Open(20);
  ASSERT_NE(s, nullptr) << err_;
  const std::string calls = S().Calls();
  const size_t handed = calls.find("DvControl 30 4 WALK=30 POS=4:1600003600/6:1600000000\n");
  ASSERT_NE(handed, std::string::npos) << calls;
  EXPECT_NE(calls.find("DvStartDrv\n", handed), std::string::npos) << calls;
  EXPECT_FALSE(Has(calls, "WALK=31")) << calls;
  EXPECT_EQ(DLL_Close(s), 1);
}

TEST_F(DriverSessionTest, FailedOpensGiveTheirCodeLogOnceAndLeaveNoDriverInstance) {
  struct Case {
    const char* what;
    uint32_t conn;
    std::function<void()> arrange;
    int code;
    const char* logged;  // text of the "DLL_Open(connid=%d) error '%s'" line
  };
  auto set = [](const char* k, int v) { return [k, v] { S().set(k, v); }; };
  auto none = [] {};
  const Case cases[] = {
      {"no such connection", 999, none, -6, "Connection info absent in TesmoraCNF"},
      {"connection without port", 22, none, -6, "Connection info absent in TesmoraCNF"},
      {"missing file", 24, none, -2, "Ошибка загрузки"},
      {"name with a folder", 25, none, -2, "Ошибка загрузки"},
      {"entry point missing", 26, none, -2, "Ошибка загрузки"},
      {"DevInit refuses", 20, set("initNull", 1), -2, "Ошибка загрузки"},
      {"DevInit throws", 20, set("initThrow", 1), -11, "DevInit failed"},
      {"old interface", 20, set("probe", 0), -13, "Необходимо обновить драйвер"},
      {"DvLink throws", 20, set("linkThrow", 30), -11, "Exception in RunDLL.DvLink()...DvVarLink()"},
      {"DvVarLink throws", 20, set("varThrow", 41), -11, "Exception in RunDLL.DvLink()...DvVarLink()"},
      {"start fails", 20, set("start", 0), -12, "Error while start driver"},
  };
  for (const Case& c : cases) {
    S().reset();
    c.arrange();
    const std::string line = "DLL_Open(connid=" + std::to_string(c.conn) + ") error '" + c.logged + "'";
    const size_t before = Count(LogText(), line);
    EXPECT_EQ(Open(c.conn), nullptr) << c.what;
    EXPECT_EQ(err_, c.code) << c.what;
    LogRepeatsFlush(true);  // a repeat of the same failure is said with its count
    EXPECT_EQ(Count(LogText(), line), before + 1) << c.what << "\n" << LogText();
    EXPECT_EQ(S().live(), 0) << c.what;
  }
  // The exception of DvLink names the device and its line, password masked.
  const std::string trace = Trace();
  EXPECT_TRUE(Has(trace, "Exception in DvLink(")) << trace;
  EXPECT_TRUE(Has(trace, "PASSW=*** ADDR=1")) << trace;
  EXPECT_FALSE(Has(trace, "secret")) << trace;
  EXPECT_TRUE(Has(trace, "Не найдена т.входа в драйвере DrvScriptPart.dll")) << trace;
}

// A connection that keeps failing alike fills no log: its failures are said
// once a minute, the repeats with their count.
TEST_F(DriverSessionTest, RepeatedFailedOpensAreSaidOnceAMinuteWithTheirCount) {
  ts::FakeClock clock;
  ts::ScopedClock scoped(&clock);
  const std::string line = "DLL_Open(connid=999) error 'Connection info absent in TesmoraCNF'";
  const size_t before = Count(LogText(), line);
  for (int i = 0; i < 60; ++i) ASSERT_EQ(Open(999), nullptr);
  EXPECT_EQ(Count(LogText(), line), before + 1) << LogText();
  clock.Advance(kLogRepeatsMs);
  EXPECT_EQ(Open(999), nullptr);
  const std::string log = LogText();
  EXPECT_EQ(Count(log, line), before + 3) << log;  // the count of 59, then the new minute's first
  EXPECT_EQ(Count(log, line + " (ещё 59 раз за 60 с)"), 1u) << log;
}

TEST_F(DriverSessionTest, ErrorTexts) {
  const std::pair<int, const char*> texts[] = {
      {0, "No error"},
      {-1, "Memory allocation  error"},
      {-2, "Can't load DLL. Check DLL-name in TB_Connections"},
      {-3, "DLL don't have entry point"},
      {-4, "DB TesmoraCNF read error"},
      {-5, "Bad dlldef"},
      {-6, "Connection info absent in TesmoraCNF"},
      {-7, "Can't connect to remote host"},
      {-8, "Bad remote host name"},
      {-9, "No answer from host"},
      {-10, "Bad answer from host"},
      {-11, "DLL_Open() error"},
      {-12, "Error while start driver"},
      {-13, "Необходимо обновить драйвер"},
      {-14, "Unknown error"},
      {1, "Unknown error"},
  };
  for (const auto& [code, text] : texts) EXPECT_STREQ(DLL_GetError(code), text) << code;
}

TEST_F(DriverSessionTest, TheSameFileInOtherLettersSharesItsEntry) {
  _dlldef* a = Open(20);
  ASSERT_NE(a, nullptr);
  const int files = ListDLL().Count();
  const int uses = a->drv->use;
  _dlldef* b = Open(21);
  ASSERT_NE(b, nullptr) << err_;
  EXPECT_EQ(b->drv, a->drv);
  EXPECT_EQ(b->drv->use, uses + 1);
  EXPECT_EQ(ListDLL().Count(), files);
  EXPECT_EQ(S().live(), 2);
  EXPECT_EQ(DLL_Close(b), 1);
  EXPECT_EQ(DLL_Close(a), 1);
  EXPECT_EQ(S().live(), 0);
}

TEST(DriverFiles, SixteenDistinctFilesAtMost) {
  tk::TempDir dir;
  tk::EnvGuard env("TESMORA_PLUGINS", dir.path().c_str());
  char* real = realpath(tk::BuildFile("lib/DrvScript.so").c_str(), nullptr);
  ASSERT_NE(real, nullptr);
  const std::string target = real;
  free(real);
  for (int i = 0; i < 17; ++i)
    ASSERT_EQ(symlink(target.c_str(), dir.file("P" + std::to_string(i) + ".so").c_str()), 0);
  drvlist list;
  for (int i = 0; i < 16; ++i)
    ASSERT_NE(list.Load(("p" + std::to_string(i) + ".DLL").c_str()), nullptr) << i;
  EXPECT_EQ(list.Load("P16.dll"), nullptr);
  EXPECT_NE(list.Load("P3.dll"), nullptr);  // a known one still comes back
  EXPECT_EQ(list.Count(), 16);
  EXPECT_EQ(list.Load("P3.dll")->use, 3);
}

TEST(DriverFiles, PluginNamesAreBaseNamesInThePluginFolder) {
  tk::TempDir dir;
  tk::EnvGuard env("TESMORA_PLUGINS", dir.path().c_str());
  ASSERT_EQ(close(creat(dir.file("Zed.so").c_str(), 0644)), 0);
  const std::pair<const char*, std::string> cases[] = {
      {"Pelvar.dll", dir.file("Pelvar.so")},
      {"Pelvar", dir.file("Pelvar.so")},
      {"Pelvar.so", dir.file("Pelvar.so")},
      {"ZED.DLL", dir.file("Zed.so")},  // another letter case on disk
      {"../lib/Pelvar.dll", ""},
      {"/usr/lib/evil.so", ""},
      {"..\\Pelvar.dll", ""},
      {"..", ""},
      {"", ""},
  };
  for (const auto& [name, path] : cases) EXPECT_EQ(PluginPath(name), path) << name;
  // Nothing that is not a base name is loaded.
  drvlist list;
  EXPECT_EQ(list.Load("../lib/DrvScript.dll"), nullptr);
  EXPECT_EQ(list.Count(), 0);
}

TEST_F(DriverSessionTest, ControlSetsSessionStateRelinksAndPassesCommandsOn) {
  _dlldef* s = Open(20);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(DLL_Control(s, -1, 3, const_cast<char*>("SPEED=2400")), 1);
  EXPECT_EQ(DLL_Control(s, 30, 3, const_cast<char*>("TOUT=9")), 1);
  // Options the driver refuses are no success.
  S().set("linkRefuse", 30);
  EXPECT_EQ(DLL_Control(s, 30, 3, const_cast<char*>("TOUT=\"9")), 0);
  S().set("linkRefuse", 0);
  EXPECT_EQ(DLL_Control(s, 30, 1, reinterpret_cast<void*>(0x20)), 1);
  EXPECT_EQ(DLL_Control(s, -2, 5, reinterpret_cast<void*>(2)), 1);
  const std::string calls = S().Calls();
  EXPECT_TRUE(Has(calls, "DvLink -1 SPEED=2400\n")) << calls;
  EXPECT_TRUE(Has(calls, "DvLink 30 TOUT=9\n")) << calls;
  EXPECT_TRUE(Has(calls, "DvControl 30 1 32\n")) << calls;
  EXPECT_TRUE(Has(calls, "DvControl -2 5 2\n")) << calls;

  EXPECT_EQ(s->flags, 3u);
  EXPECT_EQ(DLL_Control(s, -5, 1, nullptr), 1);
  EXPECT_EQ(s->flags, 1u);
  int ctx = 0;
  DllResultHook hook{[](void*, uint32_t, uint32_t, double, uint32_t) {}, &ctx};
  EXPECT_EQ(DLL_Control(s, -3, 0, &hook), 1);
  EXPECT_EQ(s->callback, hook.callback);
  EXPECT_EQ(s->cbContext, &ctx);
  EXPECT_EQ(DLL_Control(s, -3, 0, nullptr), 1);
  EXPECT_EQ(s->callback, nullptr);
  EXPECT_EQ(DLL_Close(s), 1);
}

// A driver that keeps talking holds the close for the drain time at most;
// one that never runs dry of values is taken from for another drain time,
// then cut off, and the close fails saying so: its values are not dropped
// untold.
TEST_F(DriverSessionTest, CloseOfAChattyDriverEndsAfterTheDrainTime) {
  ts::FakeClock clock;
  ts::ScopedClock guard(&clock);
  S().useClock(&clock);
  struct Case {
    const char* mode;
    int closed;
    uint32_t drains;  // drain times the close takes
  };
  for (const Case& c : {Case{"chatty", 1, 1}, Case{"chattyValues", 0, 2}}) {
    S().reset();
    _dlldef* s = Open(20);
    ASSERT_NE(s, nullptr);
    S().set(c.mode, 1);
    const uint64_t start = clock.MonotonicMs();
    EXPECT_EQ(DLL_Close(s), c.closed) << c.mode;
    const uint64_t took = clock.MonotonicMs() - start;
    EXPECT_GE(took, c.drains * kCloseDrainMs) << c.mode;
    EXPECT_LT(took, c.drains * kCloseDrainMs + 1000) << c.mode;
    EXPECT_EQ(S().live(), 0) << c.mode;
  }
  EXPECT_EQ(Count(Trace(), "driver still talking"), 2u) << Trace();
  EXPECT_NE(LogText().find("DLL_Close(connid=20): драйвер передавал значения ещё 5000 мс после опроса"),
            std::string::npos)
      << LogText();
}

// A driver's thread may make values after the close found its queue empty,
// up to its stop, which throws away what it holds: the close stops a driver
// that can be stopped apart first (for the drain time at most) and takes what
// it made meanwhile, also when the thread did not end in time.
TEST_F(DriverSessionTest, CloseTakesTheValuesADriverMadeUntilItsThreadStopped) {
  for (const int halt : {1, 0}) {
    S().reset();
    _dlldef* s = Open(20);
    ASSERT_NE(s, nullptr) << err_;
    TakeAll();
    S().set("late", 3);
    S().set("halt", halt);
    EXPECT_EQ(DLL_Close(s), 1) << halt;
    EXPECT_EQ(DLL_CloseLeft(), 0u) << halt;
    std::vector<uint32_t> times;
    for (const cashpost& p : ValuePosts()) times.push_back(p.time);
    std::sort(times.begin(), times.end());
    EXPECT_EQ(times, (std::vector<uint32_t>{1001, 1002, 1003})) << halt;
    const std::string calls = S().Calls();
    const size_t halted = calls.find("DvControl -2 " + std::to_string(CTL_HALT) + " " + std::to_string(kCloseDrainMs) + "\n");
    ASSERT_NE(halted, std::string::npos) << calls;
    EXPECT_NE(calls.find("DvStopDrv\n", halted), std::string::npos) << calls;
  }
}

TEST_F(DriverSessionTest, SessionOnTheFrameworkPluginRunsItsThreadAndStops) {
  S();  // the scripted plug-in plays no part here
  _dlldef* s = Open(23);
  ASSERT_NE(s, nullptr) << err_;
  // The driver's thread publishes its values and a log line; the pump files them.
  int code = 0;
  char buf[256];
  std::vector<std::string> texts;
  ASSERT_TRUE(tk::WaitFor([&] {
    while (DLL_CheckMsg(s, &code, buf, sizeof buf) > 0) texts.push_back(std::to_string(code) + " " + buf);
    return Has(LogText(), "working");
  })) << LogText();
  EXPECT_EQ(DLL_Close(s), 1);
  std::vector<uint32_t> ids;
  for (const cashpost& p : ValuePosts()) {
    ids.push_back(p.oid);
    EXPECT_EQ(p.attr, 0x101u);
  }
  EXPECT_EQ(ids, (std::vector<uint32_t>{44, 45})) << "values of the linked parameters of connection 23's device";
}

// ---- remote sessions

struct FakeRemote {
  static inline int connects = 0, deletes = 0, closes = 0, openErr = 0;
  static inline bool connectOk = true, closeAnswered = true;
  static inline uint32_t remoteId = 0, remoteLeft = 0;
  static inline uint32_t remoteRefused[3] = {};
  static inline int remoteClosed = 1;
  static inline std::string lastLink;
  static inline std::vector<std::pair<int, int>> controls;  // (device, command) each remote control got
  static RemoteSessionHooks Hooks() {
    RemoteSessionHooks h;
    h.hostCreate = [] { return reinterpret_cast<host*>(new int(1)); };
    h.hostConnectLink = [](host*, const char* link) {
      ++connects;
      lastLink = link;
      return connectOk ? 1 : 0;
    };
    h.hostDelete = [](host* p) {
      ++deletes;
      delete reinterpret_cast<int*>(p);
    };
    h.hostDLLOpen = [](host*, uint32_t, int* err) {
      *err = openErr;
      return remoteId;
    };
    h.hostDLLClose = [](host*, uint32_t, int* closed, uint32_t* left, uint32_t refused[3]) {
      ++closes;
      *closed = remoteClosed;
      *left = remoteLeft;
      for (int i = 0; i < 3; ++i) refused[i] = remoteRefused[i];
      return closeAnswered ? 1 : 0;
    };
    h.hostDLLControl = [](host*, uint32_t id, int dev, int cmd, void*) {
      controls.push_back({dev, cmd});
      return static_cast<int>(id) + dev + cmd;
    };
    h.hostDLLCheckMsg = [](host*, uint32_t, int* code, char* buf, int len) {
      *code = 2;
      std::snprintf(buf, static_cast<size_t>(len), "remote text");
      return 1;
    };
    return h;
  }
};

class RemoteSession : public DriverSessionTest {
 protected:
  void SetUp() override {
    DriverSessionTest::SetUp();
    std::memcpy(saved_, SrvDef, sizeof saved_);
    savedN_ = nSrvDef;
    std::memset(SrvDef, 0, sizeof SrvDef);
    std::snprintf(SrvDef[0].name, sizeof SrvDef[0].name, "local");
    std::snprintf(SrvDef[1].name, sizeof SrvDef[1].name, "far");
    std::snprintf(SrvDef[1].addr, sizeof SrvDef[1].addr, "far.example");
    std::snprintf(SrvDef[1].link, sizeof SrvDef[1].link, "TCP:5000/SOCKET:far.example");
    nSrvDef = 2;
    FakeRemote::connects = FakeRemote::deletes = FakeRemote::closes = FakeRemote::openErr = 0;
    FakeRemote::connectOk = FakeRemote::closeAnswered = true;
    FakeRemote::remoteId = 0;
    FakeRemote::controls.clear();
    FakeRemote::remoteClosed = 1;
    FakeRemote::remoteLeft = 0;
    for (uint32_t& n : FakeRemote::remoteRefused) n = 0;
  }
  void TearDown() override {
    SetRemoteSessionHooks(RemoteSessionHooks{});
    std::memcpy(SrvDef, saved_, sizeof saved_);
    nSrvDef = savedN_;
    DriverSessionTest::TearDown();
  }
  _dlldef* OpenOn(const char* server) {
    err_ = 99;
    return DLL_Open(20, &err_, server);
  }
  _srvdef saved_[kMaxSrvDef];
  int savedN_ = 0;
};

TEST_F(RemoteSession, OpenFailuresGiveTheirCodes) {
  EXPECT_EQ(OpenOn("nowhere"), nullptr);
  EXPECT_EQ(err_, -8);
  EXPECT_EQ(OpenOn("far"), nullptr);  // no remote-kernel client
  EXPECT_EQ(err_, -7);
  SetRemoteSessionHooks(FakeRemote::Hooks());
  FakeRemote::connectOk = false;
  EXPECT_EQ(OpenOn("FAR.EXAMPLE"), nullptr);
  EXPECT_EQ(err_, -7);
  EXPECT_EQ(FakeRemote::lastLink, "TCP:5000/SOCKET:far.example");
  FakeRemote::connectOk = true;
  // The remote kernel's own open codes come back as they are.
  for (int code : {-3, -4, -9, -10}) {
    FakeRemote::openErr = code;
    EXPECT_EQ(OpenOn("far"), nullptr);
    EXPECT_EQ(err_, code);
  }
  EXPECT_EQ(FakeRemote::deletes, FakeRemote::connects);
  // The local definition opens locally.
  _dlldef* s = OpenOn("local");
  ASSERT_NE(s, nullptr) << err_;
  EXPECT_EQ(s->link, nullptr);
  EXPECT_EQ(DLL_Close(s), 1);
}

TEST_F(RemoteSession, CallsOfAnOpenSessionGoToTheRemoteKernel) {
  SetRemoteSessionHooks(FakeRemote::Hooks());
  FakeRemote::remoteId = 70;
  _dlldef* s = OpenOn("far");
  ASSERT_NE(s, nullptr) << err_;
  EXPECT_EQ(err_, 0);
  EXPECT_EQ(S().Calls(), "");  // no local driver
  EXPECT_EQ(DLL_Control(s, 5, 1, nullptr), 76);
  EXPECT_EQ(DLL_Control(s, -5, 0, nullptr), 1);  // the session flags are told the remote kernel too
  int code = 0;
  char buf[64];
  EXPECT_EQ(DLL_CheckMsg(s, &code, buf, sizeof buf), 1);
  EXPECT_EQ(code, 2);
  EXPECT_STREQ(buf, "remote text");
  EXPECT_EQ(DLL_Close(s), 1);
  EXPECT_EQ(FakeRemote::closes, 1);
  EXPECT_EQ(FakeRemote::deletes, 1);
  EXPECT_EQ(DLL_Close(s), -5);
}

// The remote kernel files a remote session's values and keeps its walk: a
// poll that saves nothing, or reads again what is stored, tells it so, lest
// its walk move the remote kernel's kept pointer past days nobody filed.
// The echo into the document and the callback stay with the caller.
TEST_F(RemoteSession, TheSaveFlagsGoToTheRemoteKernel) {
  SetRemoteSessionHooks(FakeRemote::Hooks());
  FakeRemote::remoteId = 72;
  _dlldef* s = OpenOn("far");
  ASSERT_NE(s, nullptr) << err_;
  const struct {
    uint32_t flags, told;
  } cases[] = {{0, 0},
               {kDllKeepArcBit, kDllKeepArcBit},
               {kDllKeepArcBit | kDllEchoXml | 4, kDllKeepArcBit},
               {kDllEchoXml | kDllKeepNoPointer, kDllKeepNoPointer},
               {kDllKeepArcBit | kDllKeepNoPointer, kDllKeepArcBit | kDllKeepNoPointer}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    FakeRemote::controls.clear();
    EXPECT_EQ(DLL_Control(s, -5, static_cast<int>(c.flags), nullptr), 1);
    EXPECT_EQ(s->flags, c.flags);
    ASSERT_EQ(FakeRemote::controls.size(), 1u);
    EXPECT_EQ(FakeRemote::controls[0], (std::pair<int, int>{-5, static_cast<int>(c.told)}));
  }
  EXPECT_EQ(DLL_Close(s), 1);
}

// A close the remote kernel did not answer (the link went quiet) may have left
// the session's values unstored there: the close fails, the link is let go.
TEST_F(RemoteSession, AnUnansweredRemoteCloseFails) {
  SetRemoteSessionHooks(FakeRemote::Hooks());
  FakeRemote::remoteId = 71;
  FakeRemote::closeAnswered = false;
  _dlldef* s = OpenOn("far");
  ASSERT_NE(s, nullptr) << err_;
  EXPECT_EQ(DLL_Close(s), 0);
  EXPECT_EQ(DLL_CloseLeft(), 0u);  // the count is not known here
  EXPECT_EQ(FakeRemote::closes, 1);
  EXPECT_EQ(FakeRemote::deletes, 1);
  EXPECT_EQ(DLL_Close(s), -5);
}

// The remote kernel's own close result and count come back as a local
// close gives them: its caller (tesmora poll, ACTION 5) tells the values
// left as it does for a local session.
TEST_F(RemoteSession, ARemoteCloseGivesTheRemoteResultAndCount) {
  SetRemoteSessionHooks(FakeRemote::Hooks());
  const struct {
    int closed;
    uint32_t left;
    int result;
    uint32_t told;
    const char* line;
  } cases[] = {
      {1, 0, 1, 0, nullptr},
      {0, 778, 0, 778, "DLL_Close(connid=20): сервер не принял 778 значений"},
      {0, 0, 0, 0, "DLL_Close(connid=20): удалённое ядро закрыло сессию с ошибкой"},
  };
  for (const auto& c : cases) {
    FakeRemote::remoteId = 72;
    FakeRemote::remoteClosed = c.closed;
    FakeRemote::remoteLeft = c.left;
    _dlldef* s = OpenOn("far");
    ASSERT_NE(s, nullptr) << err_;
    EXPECT_EQ(DLL_Close(s), c.result) << c.left;
    EXPECT_EQ(DLL_CloseLeft(), c.told) << c.left;
    if (c.line) {
      EXPECT_NE(LogText().find(c.line), std::string::npos) << LogText();
    }
  }
  EXPECT_EQ(FakeRemote::deletes, FakeRemote::connects);
}

// The values a remote server refused on their way into its database, told
// by the remote close, are this process's to tell: a poll that took the
// counts before its session finds them in what DLL_AwaitFiled gives, by
// cause, with the installation's own; a close the remote kernel did not
// answer tells none.
TEST_F(RemoteSession, RefusalsARemoteCloseTellsCountForThePoll) {
  SetRemoteSessionHooks(FakeRemote::Hooks());
  const struct {
    bool answered;
    uint32_t refused[3];
    const char* line;
  } cases[] = {
      {true, {2, 7, 1}, "DLL_Close(connid=20): удалённый сервер не сохранил 10 значений при записи в БД"},
      {true, {0, 0, 0}, nullptr},
      {false, {4, 4, 4}, nullptr},
  };
  for (const auto& c : cases) {
    FakeRemote::remoteId = 73;
    FakeRemote::closeAnswered = c.answered;
    for (int i = 0; i < 3; ++i) FakeRemote::remoteRefused[i] = c.refused[i];
    uint32_t before[3] = {}, since[3] = {9, 9, 9};
    DLL_RefusedCounts(before);
    _dlldef* s = OpenOn("far");
    ASSERT_NE(s, nullptr) << err_;
    DLL_Close(s);
    EXPECT_EQ(DLL_AwaitFiled(before, since), 1);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(since[i], c.answered ? c.refused[i] : 0u) << i;
    if (c.line) {
      EXPECT_NE(LogText().find(c.line), std::string::npos) << LogText();
    }
  }
}

}  // namespace
