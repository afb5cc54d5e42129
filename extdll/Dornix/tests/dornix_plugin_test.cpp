// Dornix.so as the kernel sees it: loaded with dlopen beside a stand-in
// kernel, linked, started, asked for sessions, pumped and stopped through its
// entry points by name.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "Clock.h"
#include "DriverEntry.h"
#include "LibLoad.h"
#include "TestKit.h"

namespace {

using Messages = std::vector<std::pair<uint32_t, std::string>>;

using tk::Sym;
void* Load(const char* name) { return tk::LoadBuildLib(name); }

struct Kernel {
  void* lib = Load("FakeKernel.so");
  void (*setBuild)(int) = Sym<void (*)(int)>(lib, "FakeSetBuild");
  void (*clear)() = Sym<void (*)()>(lib, "FakeTraceClear");
  int (*trace)(char*, int) = Sym<int (*)(char*, int)>(lib, "FakeTrace");
  void (*useClock)(void*) = Sym<void (*)(void*)>(lib, "FakeUseClock");
  std::string Trace() {
    std::string s(static_cast<size_t>(trace(nullptr, 0)) + 1, '\0');
    trace(s.data(), static_cast<int>(s.size()));
    s.resize(s.size() - 1);
    return s;
  }
};

struct Plugin {
  void* lib = Load("Dornix.so");
  DevInit_t DevInit = Sym<DevInit_t>(lib, "DevInit");
  DvGetMess_t DvGetMess = Sym<DvGetMess_t>(lib, "DvGetMess");
  DvLink_t DvLink = Sym<DvLink_t>(lib, "DvLink");
  DvVarLink_t DvVarLink = Sym<DvVarLink_t>(lib, "DvVarLink");
  DvGetVar_t DvGetVar = Sym<DvGetVar_t>(lib, "DvGetVar");
  DvPutVar_t DvPutVar = Sym<DvPutVar_t>(lib, "DvPutVar");
  DvControl_t DvControl = Sym<DvControl_t>(lib, "DvControl");
  DvStartDrv_t DvStartDrv = Sym<DvStartDrv_t>(lib, "DvStartDrv");
  DvStopDrv_t DvStopDrv = Sym<DvStopDrv_t>(lib, "DvStopDrv");
};

Kernel& K() {
  static Kernel k;
  return k;
}
Plugin& P() {
  static Plugin p;
  return p;
}

long Key(const std::string& line, const std::string& key) {
  const size_t at = line.find(" " + key + "=");
  return at == std::string::npos ? -1 : strtol(line.c_str() + at + key.size() + 2, nullptr, 10);
}

int Count(const Messages& m, const std::string& prefix, uint32_t type = MSG_KERNEL) {
  int n = 0;
  for (auto& [t, s] : m)
    if (t == type && s.rfind(prefix, 0) == 0) ++n;
  return n;
}

class DornixPlugin : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(K().lib && P().lib);
    K().useClock(&clock);  // one clock for the kernel and its plug-ins
    K().clear();
    K().setBuild(9200);
  }
  void TearDown() override { K().useClock(nullptr); }

  // Pumps the messages as the kernel does until a session of the device
  // ended (message 100 or 101) and the ring is empty.
  Messages Session(void* d, int devid) {
    EXPECT_EQ(P().DvControl(d, devid, CTL_REQ_SET, 0x08), -1);
    Messages got;
    bool ended = false;
    EXPECT_TRUE(tk::WaitFor([&] {
      _msgdef m;
      while (P().DvGetMess(d, &m, sizeof m)) {
        if (m.type == MSG_KERNEL && strncmp(m.text, "PORT=", 5) == 0) continue;
        const uint32_t type = m.type;
        got.emplace_back(type, m.text);
        if (type == MSG_SESSION_OK || type == MSG_SESSION_FAIL) ended = true;
      }
      return ended;
    }));
    return got;
  }

  ts::FakeClock clock{1700000000};
};

TEST_F(DornixPlugin, RefusesAnOldKernel) {
  for (int build : {8199, -1}) {
    K().clear();
    K().setBuild(build);
    EXPECT_EQ(P().DevInit(K().lib, nullptr), nullptr) << build;
    const std::string trace = K().Trace();
    EXPECT_NE(trace.find("DORNIX: Необходимо обновить Ядро tesmora.dll\n"), std::string::npos) << trace;
    EXPECT_NE(trace.find("DORNIX: Драйвер DORNIX: Внимание!\r\nДрайвер требует более новую версию Ядра Tesmora.dll\n"),
              std::string::npos)
        << trace;
  }
}

TEST_F(DornixPlugin, SessionsThroughTheEntryPoints) {
  void* d = P().DevInit(K().lib, nullptr);
  ASSERT_NE(d, nullptr) << K().Trace();
  ASSERT_EQ(P().DvLink(d, 1, "SERNUMB=SIM_EMH0007 DEVTYPE=EMH TERM=7"), 1);
  ASSERT_EQ(P().DvLink(d, 2, "SERNUMB=OTHER"), 1);
  ASSERT_EQ(P().DvStartDrv(d), 1);

  // The connect request is answered at the next turn.
  EXPECT_EQ(P().DvControl(d, kCtlDriver, CTL_FLAGS_SET, 0x02), -1);
  ASSERT_TRUE(tk::WaitFor([&] { return P().DvControl(d, kCtlDriver, CTL_PORT_STATE, 0) == 1; }));

  // The first session announces the catalogue of the kind and the session's objects.
  const Messages first = Session(d, 1);
  EXPECT_EQ(Count(first, "PORTCONNECTED=1"), 1);
  EXPECT_EQ(Count(first, "NEWOBJ="), 124 + 4);
  EXPECT_EQ(Count(first, "Session sucessful", MSG_SESSION_OK), 1);
  EXPECT_EQ(Count(first, "Start DORNIX v.", MSG_INFO), 1);

  // The kernel links them; the next session reports every one.
  uint32_t oid = 1;
  for (auto& [t, s] : first) {
    if (t != MSG_KERNEL || s.rfind("NEWOBJ=", 0) != 0) continue;
    const uint32_t id = static_cast<uint32_t>(strtoul(s.c_str() + 7, nullptr, 10));
    const char letter = Key(s, "TYPE") == 2 ? 'D' : 'A';
    ASSERT_EQ(P().DvVarLink(d, 1, id, 0, letter, oid++), 1) << s;  // 501 and 502 twice: linked once
  }
  ASSERT_EQ(P().DvVarLink(d, 1, 9001, 0, 'E', 900), 1);
  ASSERT_EQ(P().DvPutVar(d, 1, 9001, 0, 'E', 7), 1);
  ASSERT_EQ(P().DvControl(d, 1, CTL_STRING, reinterpret_cast<intptr_t>("JOB=1,9001")), -1);
  const Messages second = Session(d, 1);
  EXPECT_EQ(Count(second, "NEWOBJ="), 0);
  // The job: the host's write comes back once, as the command object's value.
  EXPECT_EQ(Count(second, "CUR=7 OID=900 "), 1);
  EXPECT_EQ(Count(second, "ALARM="), 2);  // the start of the session and its end
  EXPECT_EQ(second.back().first, uint32_t{MSG_SESSION_OK});
  EXPECT_EQ(second.back().second.rfind("Session sucessful, DEV=", 0), 0u) << second.back().second;
  const Messages third = Session(d, 1);
  EXPECT_EQ(Count(third, "CUR="), 124 + 4);
  EXPECT_EQ(Count(third, "ARC="), 124 + 4);
  trend rec[400];
  EXPECT_EQ(P().DvGetVar(d, rec, 400), 124 + 2 + 1);

  // Another device answers for the configured serial.
  const Messages wrong = Session(d, 2);
  EXPECT_EQ(Count(wrong, "NEWDEV=SIM_ELV0001 TYPE=ELVIN NAME=\"Симуляция Elvin\""), 1);
  EXPECT_EQ(Count(wrong, "[-2] Обнаружено новое устройство SIM_ELV0001 (ожидалось OTHER)", MSG_WARNING), 1);
  EXPECT_EQ(Count(wrong, "NEWOBJ=502 DEV=OTHER TYPE=1 ", MSG_KERNEL), 1);
  EXPECT_EQ(wrong.back().first, uint32_t{MSG_SESSION_FAIL});
  EXPECT_EQ(wrong.back().second.rfind("Session unsucessful, DEV=", 0), 0u) << wrong.back().second;

  EXPECT_EQ(P().DvStopDrv(d), 1);
  EXPECT_NE(K().Trace().find("DvStopDrv(): ExitCode=1 (TID="), std::string::npos) << K().Trace();
}

}  // namespace
