// A driver plug-in as the kernel sees it: loaded with dlopen, bound to a
// stand-in kernel, linked, started, pumped and stopped through its entry
// points by name.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Clock.h"
#include "DriverEntry.h"
#include "TestDriver.h"
#include "LibLoad.h"
#include "TestKit.h"

namespace {

using tk::Sym;
// The handle is not closed anywhere in these tests, so pointers looked up in the library stay
// valid and a thread left running in its code still has that code mapped.
void* Load(const char* name) { return tk::LoadBuildLib(name); }

// The stand-in kernel (all ten exports, or only a part of them).
struct Kernel {
  explicit Kernel(const char* file) : lib(Load(file)) {}
  // FakeTrace called with no buffer returns the full length, which sizes the string for the second
  // call. The extra byte takes the terminator snprintf writes and is then cut off. Lines added by
  // another thread between the two calls are truncated away, so the result is a prefix of the
  // newer trace.
  std::string Trace() {
    std::string s(static_cast<size_t>(trace(nullptr, 0)) + 1, '\0');
    trace(s.data(), static_cast<int>(s.size()));
    s.resize(s.size() - 1);
    return s;
  }
  bool Has(const std::string& part) { return Trace().find(part) != std::string::npos; }
  // The search resumes one character after each hit, so overlapping matches count too: "aa" is
  // found twice in "aaa".
  int Count(const std::string& part) {
    const std::string all = Trace();
    int n = 0;
    for (size_t at = all.find(part); at != std::string::npos; at = all.find(part, at + 1)) ++n;
    return n;
  }

  // Must stay the first member. Members are initialised in declaration order, and each pointer
  // below looks its symbol up in lib.
  void* lib;
  void (*setBuild)(int) = Sym<void (*)(int)>(lib, "FakeSetBuild");
  void (*setOpen)(int, int) = Sym<void (*)(int, int)>(lib, "FakeSetOpen");
  intptr_t (*portAsked)() = Sym<intptr_t (*)()>(lib, "FakePortAsked");
  void (*clear)() = Sym<void (*)()>(lib, "FakeTraceClear");
  int64_t (*now)() = Sym<int64_t (*)()>(lib, "FakeNow");
  int (*trace)(char*, int) = Sym<int (*)(char*, int)>(lib, "FakeTrace");
};

// One plug-in's entry points and test controls.
struct Plugin {
  explicit Plugin(const char* file) : lib(Load(file)) {}
  // Declared before the pointers for the same reason as in Kernel: their initialisers read it.
  void* lib;
  DevInit_t DevInit = Sym<DevInit_t>(lib, "DevInit");
  DvPortLink_t DvPortLink = Sym<DvPortLink_t>(lib, "DvPortLink");
  DvGetMess_t DvGetMess = Sym<DvGetMess_t>(lib, "DvGetMess");
  DvLink_t DvLink = Sym<DvLink_t>(lib, "DvLink");
  DvVarLink_t DvVarLink = Sym<DvVarLink_t>(lib, "DvVarLink");
  DvGetVar_t DvGetVar = Sym<DvGetVar_t>(lib, "DvGetVar");
  DvPutVar_t DvPutVar = Sym<DvPutVar_t>(lib, "DvPutVar");
  DvControl_t DvControl = Sym<DvControl_t>(lib, "DvControl");
  DvStartDrv_t DvStartDrv = Sym<DvStartDrv_t>(lib, "DvStartDrv");
  DvStopDrv_t DvStopDrv = Sym<DvStopDrv_t>(lib, "DvStopDrv");
  int (*DevLink)(int, const char*) = Sym<int (*)(int, const char*)>(lib, "DevLink");
  int (*DevControl)(int, int, intptr_t) = Sym<int (*)(int, int, intptr_t)>(lib, "DevControl");
  int (*DevPutVar)(int, uint32_t, int, char, uint32_t) =
      Sym<int (*)(int, uint32_t, int, char, uint32_t)>(lib, "DevPutVar");
  int (*DevGetMess)(_msgdef*, int) = Sym<int (*)(_msgdef*, int)>(lib, "DevGetMess");
  int (*DevStartDrv)() = Sym<int (*)()>(lib, "DevStartDrv");
  int (*DevStopDrv)() = Sym<int (*)()>(lib, "DevStopDrv");
  int (*DevSynch)(int, int) = Sym<int (*)(int, int)>(lib, "DevSynch");

  // From here on come the Test* exports of DrvTest.cpp, which steer the thread body and look
  // inside an instance; the kernel would not call them.
  void (*setMode)(int) = Sym<void (*)(int)>(lib, "TestSetMode");
  void (*release)() = Sym<void (*)()>(lib, "TestRelease");
  int (*destroyed)() = Sym<int (*)()>(lib, "TestDestroyed");
  int (*queDestroyed)() = Sym<int (*)()>(lib, "TestQueDestroyed");
  uint32_t (*openWait)(void*) = Sym<uint32_t (*)(void*)>(lib, "TestOpenWait");
  void (*useClock)(void*) = Sym<void (*)(void*)>(lib, "TestUseClock");
  uint32_t (*flags)(void*) = Sym<uint32_t (*)(void*)>(lib, "TestFlags");
  void* (*curTask)() = Sym<void* (*)()>(lib, "TestCurTask");
  int (*spsKey)(intptr_t, const char*, char, void*) = Sym<int (*)(intptr_t, const char*, char, void*)>(lib, "TestSPSkey");
  int (*device)(void*, int, char*, int) = Sym<int (*)(void*, int, char*, int)>(lib, "TestDevice");
  void (*setStatus)(void*, int, uint16_t) = Sym<void (*)(void*, int, uint16_t)>(lib, "TestSetStatus");
  int (*var)(void*, int, uint32_t, char, uint32_t*, uint32_t*) =
      Sym<int (*)(void*, int, uint32_t, char, uint32_t*, uint32_t*)>(lib, "TestVar");

  std::string Device(void* d, int id) {
    char buf[1024] = "";
    return device(d, id, buf, sizeof buf) ? buf : "<none>";
  }
  // Every message waiting: (type, text), without the PORT line that ends them.
  std::vector<std::pair<uint32_t, std::string>> Messages(void* d) {
    std::vector<std::pair<uint32_t, std::string>> out;
    _msgdef m;
    // Both type and text are tested before a line is dropped, because the driver's own LOG= line
    // is also of type MSG_KERNEL and has to get through.
    while (DvGetMess(d, &m, sizeof m))
      if (const uint32_t type = m.type; type != MSG_KERNEL || strncmp(m.text, "PORT=", 5) != 0)
        out.emplace_back(type, m.text);
    return out;
  }
  // Drains the whole queue even when the text is found early, so two checks in a row cannot both
  // find messages of one batch.
  bool HasMessage(void* d, uint32_t type, const std::string& text) {
    for (auto& [t, s] : Messages(d))
      if (t == type && s == text) return true;
    return false;
  }
};

// Goes to TestSetMode as a plain int, so the order must match the enum in DrvTest.cpp: kStubborn
// has to be 4 on both sides.
enum Mode { kCooperative, kSlow, kThrowText, kThrowOther, kStubborn, kWaitPort };

// Loaded on first use and shared by all tests of the process, so the trace and the settings carry
// over from one test to the next unless they are reset.
Kernel& K() {
  static Kernel k("FakeKernel.so");
  return k;
}
Plugin& P() {
  static Plugin p("DrvTest.so");
  return p;
}

// Gives each test the same starting settings in the shared libraries. The destroyed and
// queDestroyed counters are not reset, so tests note them first and check the difference.
class PluginEntry : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(K().lib && P().lib);
    K().clear();
    K().setBuild(9200);
    K().setOpen(0, 0);
    // Also lowers the release flag, which an earlier stubborn test may have left raised.
    P().setMode(kCooperative);
  }
  // A test's FakeClock is a local of its body, so the libraries must not go on holding its address
  // into the next test. The null pointer puts the system clock back.
  void TearDown() override { P().useClock(nullptr); }
  // A function that returns a value cannot use ASSERT, so a failed DevInit is reported here and
  // null still reaches the caller, who has to check before relying on it.
  void* Init(void* task = nullptr) {
    void* d = P().DevInit(K().lib, task);
    EXPECT_NE(d, nullptr) << K().Trace();
    return d;
  }
};

TEST_F(PluginEntry, CooperativeLifecycle) {
  Plugin& p = P();
  // Only the address matters: curTask must return the very pointer that was handed to DevInit.
  int task = 0;
  void* d = Init(&task);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(p.curTask(), &task);
  EXPECT_EQ(p.DvControl(d, kCtlDriver, CTL_PROBE, 0), 1);

  int portRecord = 0;
  K().setOpen(7, 30);
  EXPECT_EQ(p.DvPortLink(d, &portRecord), 0);
  EXPECT_EQ(K().portAsked(), reinterpret_cast<intptr_t>(&portRecord));
  // The longest opening of 30 plus 20 gives 50.
  EXPECT_EQ(p.openWait(d), 50u);
  EXPECT_TRUE(p.HasMessage(d, MSG_INFO, "Статистика OpenPort: avg=7 max=30 сек\n"));

  // The DvLink line looked for below has type MSG_DEBUG, so debugging is turned on before the
  // link. The result -1 is what a flag command returns even when it takes effect.
  EXPECT_EQ(p.DvControl(d, kCtlDriver, CTL_FLAGS_SET, DRV_DEBUG), -1);
  EXPECT_EQ(p.DvLink(d, 5, "NAME=\"Meter 5\" PASSW=@secret GATE=IPT:usr,gatepw,555"), 1);
  std::string linkLine;
  for (auto& [type, text] : p.Messages(d))
    if (type == MSG_DEBUG && text.rfind("DvLink(", 0) == 0) linkLine = text;
  // Two secrets are masked, the PASSW value and the second field of GATE; the user name and the
  // last field stay readable.
  EXPECT_EQ(linkLine, "DvLink(5,NAME=\"Meter 5\" PASSW=*** GATE=IPT:usr,***,555)\n");
  EXPECT_EQ(K().Trace().find("secret"), std::string::npos);

  // The last argument, 77, is the number under which the value later comes back in rec[0].oid. The
  // next two calls tell the failures apart: 0 for an object the driver refuses, -1 for a device
  // that was never linked.
  EXPECT_EQ(p.DvVarLink(d, 5, 1000, 0, 'A', 77), 1);
  EXPECT_EQ(p.DvVarLink(d, 5, 999, 0, 'A', 78), 0);  // refused by the driver
  EXPECT_EQ(p.DvVarLink(d, 6, 1000, 0, 'A', 79), -1);

  ASSERT_EQ(p.DvStartDrv(d), 1);
  EXPECT_TRUE(K().Has("DRVTEST: DvStartDrv(DRVTEST) TID=")) << K().Trace();

  // Pump as the kernel does until the driver's line arrives.
  std::vector<std::pair<uint32_t, std::string>> got;
  // Batches are gathered in got because each read empties the queue. Publish sends the LOG line
  // after its FreshVar calls, so once the line is here the value is ready for DvGetVar.
  ASSERT_TRUE(tk::WaitFor([&] {
    for (auto& m : p.Messages(d)) got.push_back(m);
    return !got.empty() && got.back().second == "LOG=\"working\"";
  }));
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[got.size() - 2], std::make_pair(uint32_t{MSG_INFO}, std::string("Start DRVTEST v.2.3.4.5  'Dec 14 2026'")));
  trend rec[4];
  // There is room for four records but one object is linked, so one comes back. Publish numbers
  // its values from 42, which makes the first one 42.
  ASSERT_EQ(p.DvGetVar(d, rec, 4), 1);
  EXPECT_EQ(rec[0].kind, TREND_CUR);
  EXPECT_EQ(rec[0].oid, 77u);
  EXPECT_EQ(rec[0].value, 42u);

  const int destroyed = p.destroyed(), queues = p.queDestroyed();
  EXPECT_EQ(p.DvStopDrv(d), 1);
  EXPECT_EQ(p.destroyed(), destroyed + 1);
  EXPECT_EQ(p.queDestroyed(), queues + 1);
  // 7 is what DLLTask returns in cooperative mode, so the exit code shows that the body ran to its
  // end.
  EXPECT_TRUE(K().Has("DvStopDrv(): ExitCode=7 (TID=")) << K().Trace();
  EXPECT_TRUE(K().Has(" mc\n"));
  // The pointer is dead now: the entry points refuse it.
  EXPECT_EQ(p.DvGetMess(d, nullptr, 0), 0);
  EXPECT_EQ(p.DvControl(d, kCtlDriver, CTL_PROBE, 0), -1);
  EXPECT_EQ(p.DvStartDrv(d), 0);
  EXPECT_EQ(p.curTask(), nullptr);
}

// A halt ends the driver's thread and keeps what it made for DvGetVar; the
// stop after it finds the thread ended as it left it.
TEST_F(PluginEntry, HaltEndsTheThreadAndKeepsItsValuesForTheStop) {
  Plugin& p = P();
  void* d = Init();
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(p.DvLink(d, 5, "NAME=\"Meter 5\""), 1);
  ASSERT_EQ(p.DvVarLink(d, 5, 1000, 0, 'A', 77), 1);
  ASSERT_EQ(p.DvStartDrv(d), 1);
  // Stopping only after the LOG line guarantees that a value exists before the halt; a halt sent
  // sooner could be checked against an empty result.
  ASSERT_TRUE(tk::WaitFor([&] {
    for (auto& m : p.Messages(d))
      if (m.second == "LOG=\"working\"") return true;
    return false;
  }));
  EXPECT_EQ(p.DvControl(d, kCtlDriver, CTL_HALT, 5000), 1);
  EXPECT_EQ(p.DvControl(d, kCtlDriver, CTL_PORT_STATE, 0) & 128, 128);  // the thread finished
  trend rec[4];
  ASSERT_EQ(p.DvGetVar(d, rec, 4), 1);
  EXPECT_EQ(rec[0].oid, 77u);
  EXPECT_EQ(rec[0].value, 42u);
  const int destroyed = p.destroyed();
  EXPECT_EQ(p.DvStopDrv(d), 1);
  EXPECT_EQ(p.destroyed(), destroyed + 1);
  EXPECT_TRUE(K().Has("DvStopDrv(): ExitCode=7 (TID=")) << K().Trace();
  // This is the wording of a stop that ran out of time. Its absence shows that the stop did not go
  // through the emergency path.
  EXPECT_FALSE(K().Has("не завершено")) << K().Trace();
}

TEST_F(PluginEntry, SlowStopIsWaitedForAndTimed) {
  ts::FakeClock clock(1234567890);
  // Installed before the driver starts, so that the thread's Sleep2(60000) runs on this clock and
  // the minute costs no real time.
  P().useClock(&clock);
  EXPECT_EQ(K().now(), 1234567890);  // one clock for the kernel and its plug-ins
  P().setMode(kSlow);
  void* d = Init();
  ASSERT_EQ(P().DvStartDrv(d), 1);
  const int destroyed = P().destroyed();
  EXPECT_EQ(P().DvStopDrv(d), 1);  // the driver takes a minute of the clock to close
  EXPECT_EQ(P().destroyed(), destroyed + 1);
  EXPECT_TRUE(K().Has("DvStopDrv(): ExitCode=8 (TID=")) << K().Trace();
  // The test itself never advances the clock, so the 60000 comes from the driver's own sleep.
  EXPECT_TRUE(K().Has(") after 60000 mc\n")) << K().Trace();
}

// Advances the clock until the trace holds the text (count times).
bool AdvanceUntil(ts::FakeClock& clock, const std::string& text, int count = 1) {
  return tk::WaitFor([&] {
    clock.Advance(5000);
    return K().Count(text) >= count;
  });
}

TEST_F(PluginEntry, StubbornThreadIsDestroyedOnlyOnceItEnds) {
  ts::FakeClock clock;
  P().useClock(&clock);
  P().setMode(kStubborn);
  void* d = Init();
  ASSERT_EQ(P().DvLink(d, 1, "NAME=x"), 1);
  ASSERT_EQ(P().DvStartDrv(d), 1);
  const int destroyed = P().destroyed();

  // The stop blocks until the fake clock has moved on, so it runs on another thread while this one
  // advances the time. Called directly here, nobody would be left to move the clock. Unlike
  // DvControl, DvStopDrv accepts an instance made on a different thread.
  auto stop = std::async(std::launch::async, [&] { return P().DvStopDrv(d); });
  ASSERT_TRUE(tk::WaitFor([&] {
    clock.Advance(5000);
    return stop.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
  }));
  EXPECT_EQ(stop.get(), 1);
  EXPECT_TRUE(K().Has("DvStopDrv(TID=")) << K().Trace();
  const std::string trace = K().Trace();
  const size_t at = trace.find("): не завершено за ");
  ASSERT_NE(at, std::string::npos) << trace;
  // atoi reads the digits right after the phrase. Both find and strlen count bytes, so the
  // Cyrillic letters do not shift the offset. The bound is not exact because the clock moves in
  // steps of 5000.
  EXPECT_GE(atoi(trace.c_str() + at + strlen("): не завершено за ")), 130000);
  EXPECT_TRUE(K().Has("DvStopDrv(): Запуск треда авар.ожидания для TID="));
  // The thread still uses the instance, so it must not be destroyed although the stop has already
  // returned.
  EXPECT_EQ(P().destroyed(), destroyed);

  ASSERT_TRUE(AdvanceUntil(clock, "): timeout..")) << K().Trace();
  EXPECT_EQ(P().destroyed(), destroyed);

  // The stubborn body polls this flag in real time and ignores both the stop flag and the fake
  // clock, so it ends without any further advance.
  P().release();
  ASSERT_TRUE(tk::WaitFor([&] { return P().destroyed() == destroyed + 1; })) << K().Trace();
  EXPECT_TRUE(K().Has("): terminated"));
  EXPECT_EQ(K().Count("): timeout.."), 1);
}

TEST_F(PluginEntry, ThreadThatNeverEndsIsLeftAliveAfterFiveRounds) {
  ts::FakeClock clock;
  P().useClock(&clock);
  P().setMode(kStubborn);
  void* d = Init();
  ASSERT_EQ(P().DvStartDrv(d), 1);
  const int destroyed = P().destroyed();
  auto stop = std::async(std::launch::async, [&] { return P().DvStopDrv(d); });
  // The same advancing first carries the stop through its own wait and then the emergency watch
  // through its five rounds, so get() below has a finished stop to read.
  ASSERT_TRUE(AdvanceUntil(clock, "): timeout..", 5)) << K().Trace();
  EXPECT_EQ(stop.get(), 1);
  // No sixth round, no end: the thread still runs and its instance lives.
  clock.Advance(10 * 130000);
  // A real pause: the clock has jumped by ten waits of 130000 ms, and a sixth round, if there were
  // one, needs processor time to show up before the checks below.
  usleep(50000);
  EXPECT_EQ(K().Count("): timeout.."), 5);
  EXPECT_FALSE(K().Has("terminated"));
  EXPECT_EQ(P().destroyed(), destroyed);
  P().release();  // the thread ends; its instance stays for the life of the process
}

TEST_F(PluginEntry, StopBreaksTheWaitForAPortInTheKernel) {
  P().setMode(kWaitPort);
  void* d = Init();
  ASSERT_EQ(P().DvStartDrv(d), 1);
  ASSERT_TRUE(tk::WaitFor([] { return K().Has("AllocPort: waiting"); }));
  EXPECT_EQ(P().DvStopDrv(d), 1);
  // The stop message reached the kernel's wait (-2 would be its time-out).
  EXPECT_TRUE(K().Has("DvStopDrv(): ExitCode=3 (TID=")) << K().Trace();
}

TEST_F(PluginEntry, ThrowingTaskIsCaughtAndEndsInTheEmergencyWatch) {
  struct Case {
    int mode;
    const char* logged;
  };
  // A thrown text is logged with its words, while the thrown int gets the general line. The trace
  // is cleared for each case so that the first one's "terminated" cannot satisfy the second.
  for (const Case& c : {Case{kThrowText, "_DLLTask() exeption: meter gone\n"}, Case{kThrowOther, "_DLLTask() exeption!\n"}}) {
    K().clear();
    P().setMode(c.mode);
    void* d = Init();
    ASSERT_EQ(P().DvStartDrv(d), 1);
    ASSERT_TRUE(tk::WaitFor([&] { return K().Has(c.logged); })) << K().Trace();
    const int destroyed = P().destroyed();
    EXPECT_EQ(P().DvStopDrv(d), 1);
    // The thread ended without its flag 2: the watch finds it ended at once.
    EXPECT_TRUE(tk::WaitFor([&] { return P().destroyed() == destroyed + 1; })) << K().Trace();
    EXPECT_TRUE(K().Has("не завершено за"));
    EXPECT_TRUE(K().Has("): terminated"));
  }
}

TEST_F(PluginEntry, KernelBindingAndBuildCheck) {
  // A kernel without the required exports.
  Kernel part("FakeKernelPart.so");
  ASSERT_NE(part.lib, nullptr);
  part.clear();
  EXPECT_EQ(P().DevInit(part.lib, nullptr), nullptr);
  EXPECT_TRUE(part.Has("4 DRVTEST: !GetSPS || !AllocPort || !DeallocPort || !ActivityPort || !ATModemStr || ReduceSecond\n"))
      << part.Trace();
  EXPECT_EQ(P().DevInit(nullptr, nullptr), nullptr);

  Plugin& strict = *new Plugin("DrvStrict.so");  // kept: plug-ins stay loaded
  struct Case {
    Plugin* plugin;
    int build;
    bool made;
    const char* logged;  // nullptr: no warning at all
  };
  // 8200 is the first build accepted without a word. One below it, the ordinary plug-in warns and
  // is still made, while the strict one refuses and returns null.
  const Case cases[] = {
      {&P(), 8199, true, "DRVTEST: Необходимо обновить Ядро tesmora.dll\n"},
      {&P(), 8200, true, nullptr},
      {&strict, 8199, false, "DRVSTRICT: Драйвер DRVSTRICT: Внимание!\r\nДрайвер требует более новую версию Ядра Tesmora.dll\n"},
      {&strict, 8200, true, nullptr},
  };
  for (const Case& c : cases) {
    K().clear();
    K().setBuild(c.build);
    void* d = c.plugin->DevInit(K().lib, nullptr);
    EXPECT_EQ(d != nullptr, c.made) << c.build;
    if (c.logged) {
      EXPECT_TRUE(K().Has(c.logged)) << K().Trace();
    } else {
      // This stem occurs in both warnings, so one search rules out either wording.
      EXPECT_FALSE(K().Has("Ядр")) << K().Trace();
    }
    if (d) {
      EXPECT_EQ(c.plugin->DvStopDrv(d), 1);  // never started: destroyed at once
    }
  }
}

TEST_F(PluginEntry, SettingsKeysFromTheKernel) {
  void* d = Init();
  struct Case {
    intptr_t id;
    const char* key;
    char type;
    int result;
    std::string value;
  };
  // A prefix chooses the settings line: KERNINFO the build line, MODEM the port line, SPS or no
  // prefix the object's own. The failures differ: -4 for an unknown type letter on a key that
  // exists, -3 for a key missing from its line, -2 when there is no line at all.
  const Case cases[] = {
      {0, "KERNINFO.BUILD", 'I', 0, "9200"},
      {5, "RATE", 'F', 0, "2.5"},
      {5, "SPS.NAME", 'S', 0, "Obj"},
      {5, "PERIOD", 'C', 0, "3"},
      {0, "MODEM.MAXOPEN", 'Q', -4, ""},
      {0, "MODEM.NOPE", 'I', -3, ""},
      {0, "PERIOD", 'I', -2, ""},  // no line for object 0
  };
  for (const Case& c : cases) {
    char out[1024] = {};
    EXPECT_EQ(P().spsKey(c.id, c.key, c.type, out), c.result) << c.key;
    if (c.result != 0) continue;
    std::string got;
    if (c.type == 'I') got = std::to_string(*reinterpret_cast<int32_t*>(out));
    // to_string gives "2.500000", so the first three characters are compared.
    if (c.type == 'F') got = std::to_string(*reinterpret_cast<float*>(out)).substr(0, 3);
    if (c.type == 'S') got = out;
    if (c.type == 'C') got = std::string(1, out[0]);
    EXPECT_EQ(got, c.value) << c.key;
  }
  // The open wait from the port's longest opening (compared unsigned).
  for (auto [max, wait] : {std::pair{0, 120u}, {30, 50u}, {100, 120u}, {-1, 19u}, {-30, 120u}}) {
    K().setOpen(1, max);
    P().DvPortLink(d, &max);
    EXPECT_EQ(P().openWait(d), wait) << max;
  }
  EXPECT_EQ(P().DvStopDrv(d), 1);
}

TEST_F(PluginEntry, DeviceLinksAndControlCodes) {
  // The read pointer message below prints local time; under UTC 1435708800 is midnight of July 1,
  // 2015.
  tst::TzPin utc("UTC");
  Plugin& p = P();
  void* d = Init();
  // Linking to all devices succeeds when there are none, but a control command for all of them
  // fails and warns.
  EXPECT_EQ(p.DvLink(d, -1, "NAME=none"), 1);  // no devices yet
  EXPECT_EQ(p.DvControl(d, -1, CTL_REQ_SET, 0x10), -1);
  EXPECT_TRUE(p.HasMessage(d, MSG_WARNING, "DevControl(): Unknown Device-1\n"));
  for (int id : {1, 2, 3}) ASSERT_EQ(p.DvLink(d, id, ("NAME=d" + std::to_string(id)).c_str()), 1);

  // Device -1 runs in list order (newest first) and stops at a refusal.
  EXPECT_EQ(p.DvLink(d, -1, "REFUSE=2"), 0);
  EXPECT_NE(p.Device(d, 3).find("REFUSE=2"), std::string::npos);
  EXPECT_NE(p.Device(d, 2).find("REFUSE=2"), std::string::npos);
  EXPECT_EQ(p.Device(d, 1).find("REFUSE=2"), std::string::npos);

  // The link text grows only while it stays under 255 characters.
  const std::string longText = "NAME=" + std::string(200, 'x');
  EXPECT_EQ(p.DvLink(d, 1, longText.c_str()), 1);
  EXPECT_EQ(p.DvLink(d, 1, "NAME=short"), 1);
  // The two additions before this take 207 and 12 characters. Another 207 would pass the limit, so
  // the text is left out, yet the call still returns 1.
  EXPECT_EQ(p.DvLink(d, 1, longText.c_str()), 1);
  const std::string dev1 = p.Device(d, 1);
  const std::string tail = "\n " + longText + "\n NAME=short";
  ASSERT_GT(dev1.size(), tail.size());
  EXPECT_EQ(dev1.substr(dev1.size() - tail.size()), tail);

  // Empties the queue so that each case below sees only its own message.
  p.Messages(d);
  struct Case {
    int dev, cmd;
    intptr_t arg;
    int result;
    uint32_t msgType;  // of the one message expected, or 99 for none
    const char* msg;
  };
  // The cases run in order on one instance and build up state. Most set commands return -1 whether
  // or not they worked, so their effect is checked after the loop.
  const Case cases[] = {
      {17, CTL_STATUS, 0, -1, MSG_WARNING, "DevControl(): Unknown Device17\n"},
      {kCtlDriver, 77, 0, -1, MSG_WARNING, "DevControl(): Unknown port command 77\n"},
      {kCtlDriver, CTL_PORT_STATE, 0, PORT_CLOSED, 99, nullptr},
      {kCtlDriver, CTL_PROBE, 0, 1, 99, nullptr},
      {kCtlDriver, CTL_FLAGS_SET, 0x12, -1, 99, nullptr},
      {kCtlDriver, CTL_FLAGS_CLEAR, 0x02, -1, 99, nullptr},
      {2, CTL_REQ_SET, 0x18, -1, 99, nullptr},
      {-1, CTL_REQ_CLEAR, 0x08, -1, 99, nullptr},
      {2, CTL_READ_PTR, 1435708800, -1, MSG_NOTE, "DevControl(): Device2 set ptr to 07/01/15 00:00:00\n"},
      {3, CTL_STRING, reinterpret_cast<intptr_t>("JOB=100,1000"), -1, MSG_INFO, "DevString(3,JOB=100,1000)"},
      {1, CTL_PASSWORD, reinterpret_cast<intptr_t>("newpass"), -1, 99, nullptr},
      {3, 8, 0, -1, 99, nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(p.DvControl(d, c.dev, c.cmd, c.arg), c.result) << c.dev << "/" << c.cmd;
    auto msgs = p.Messages(d);
    if (c.msg) {
      ASSERT_EQ(msgs.size(), 1u) << c.dev << "/" << c.cmd;
      EXPECT_EQ(msgs[0], std::make_pair(c.msgType, std::string(c.msg)));
    } else {
      EXPECT_TRUE(msgs.empty()) << c.dev << "/" << c.cmd << ": " << msgs[0].second;
    }
  }
  // 0x12 was set and 0x02 cleared, which leaves 0x10. In the same way device 2 got 0x18 and lost
  // 0x08, hence req=16.
  EXPECT_EQ(p.flags(d), 0x10u);
  EXPECT_EQ(p.Device(d, 2).substr(0, 26), "req=16 status=0 ptr=143570");
  EXPECT_EQ(p.Device(d, 3).substr(0, 6), "req=0 ");
  EXPECT_NE(p.Device(d, 1).find("passw=newpass link="), std::string::npos);
  const std::string longPass(100, 'p');
  p.DvControl(d, 1, CTL_PASSWORD, reinterpret_cast<intptr_t>(longPass.c_str()));
  // Of the 100 characters the first 63 are kept.
  EXPECT_NE(p.Device(d, 1).find("passw=" + std::string(63, 'p') + " link="), std::string::npos);

  // Status: one device, or with -1 the last in list order (the oldest).
  p.setStatus(d, 1, 0x06);
  p.setStatus(d, 3, 0x02);
  EXPECT_EQ(p.DvControl(d, 3, CTL_STATUS, 0), 2);
  EXPECT_EQ(p.DvControl(d, -1, CTL_STATUS, 0), 6);

  // Writes from the host: every object with the code and letter.
  ASSERT_EQ(p.DvVarLink(d, 1, 1000, 0, 'A', 10), 1);
  ASSERT_EQ(p.DvVarLink(d, 1, 1000, 0, 'D', 11), 1);
  EXPECT_EQ(p.DvPutVar(d, 1, 1000, 0, 'A', 5), 1);
  // -3 means the device exists but has no such object, -1 that the device itself is unknown.
  EXPECT_EQ(p.DvPutVar(d, 1, 2000, 0, 'A', 5), -3);
  EXPECT_EQ(p.DvPutVar(d, 9, 1000, 0, 'A', 5), -1);
  uint32_t value = 0, flags = 0;
  ASSERT_EQ(p.var(d, 1, 1000, 'A', &value, &flags), 1);
  EXPECT_EQ(value, 5u);
  EXPECT_EQ(flags & VAR_WRITE, uint32_t{VAR_WRITE});
  ASSERT_EQ(p.var(d, 1, 1000, 'D', &value, &flags), 1);
  EXPECT_EQ(flags & VAR_WRITE, 0u);
  EXPECT_EQ(p.DvStopDrv(d), 1);
}

TEST_F(PluginEntry, ControlBelongsToTheThreadThatMadeTheInstance) {
  Plugin& p = P();
  void* d = Init();
  int other = 0, put = 0, probe = 0;
  // The pointer is valid, yet the calls fail, because the instance is also tied to the thread that
  // made it. The join comes before the results are read.
  std::thread([&] {
    other = p.DvControl(d, kCtlDriver, CTL_PROBE, 0);
    put = p.DvPutVar(d, 1, 1000, 0, 'A', 1);
    probe = p.DevControl(kCtlDriver, CTL_PROBE, 0);  // no instance on this thread
  }).join();
  EXPECT_EQ(other, -1);
  EXPECT_EQ(put, -1);
  EXPECT_EQ(probe, -1);
  EXPECT_TRUE(K().Has("GetClass() error"));
  EXPECT_EQ(p.DvControl(d, kCtlDriver, CTL_PROBE, 0), 1);

  // Stopping nothing clears this thread's slot all the same.
  EXPECT_EQ(p.DvStopDrv(nullptr), 0);
  // With the slot empty even the maker's thread is refused control, but DvStopDrv still accepts
  // the pointer, so the instance can be ended.
  EXPECT_EQ(p.DvControl(d, kCtlDriver, CTL_PROBE, 0), -1);
  EXPECT_EQ(p.DvStopDrv(d), 1);
}

TEST_F(PluginEntry, OlderEntryPointsWorkOnTheThreadsInstance) {
  Plugin& p = P();
  const int destroyed = p.destroyed();
  // A new thread starts with no current instance, which the first four calls rely on. These entry
  // points take no instance pointer and find it through the calling thread.
  std::thread([&] {
    _msgdef m;
    EXPECT_EQ(p.DevGetMess(&m, sizeof m), 0);  // none on this thread yet
    EXPECT_EQ(p.DevStartDrv(), 0);
    EXPECT_EQ(p.DevStopDrv(), 0);
    EXPECT_EQ(p.DevPutVar(1, 1000, 0, 'A', 1), -1);
    void* d = p.DevInit(K().lib, nullptr);
    ASSERT_NE(d, nullptr);
    // The same kind of refusal makes DvLink return 0.
    EXPECT_EQ(p.DevLink(4, "REFUSE=4"), 1);  // the driver's refusal is ignored
    EXPECT_TRUE(p.HasMessage(d, MSG_INFO, "Set Device4\n"));
    EXPECT_EQ(p.DevControl(kCtlDriver, CTL_PROBE, 0), 1);
    EXPECT_EQ(p.DevSynch(0, 0), 1);
    ASSERT_EQ(p.DevStartDrv(), 1);
    EXPECT_EQ(p.DevStopDrv(), 1);  // raises the flag only
    EXPECT_EQ(p.destroyed(), destroyed);
    EXPECT_EQ(p.DvStopDrv(d), 1);  // the cooperative thread saw the flag and ended
    // Its instance goes on the thread's way out.
    EXPECT_TRUE(tk::WaitFor([&] { return p.destroyed() == destroyed + 1; })) << p.destroyed();
  }).join();
}

}  // namespace
