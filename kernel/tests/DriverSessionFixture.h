// Driver sessions on a configuration of the tests' own: port 3, connections
// naming the scripted plug-in DrvScript.so (steered through its Script*
// exports) and the framework's DrvTest.so, devices and parameters loaded
// into the cache from TesmoraCNF.
#pragma once

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "Clock.h"
#include "CommandFixture.h"
#include "drivers/RunDLL.h"
#include "TestKit.h"
#include "base/ThrLog.h"

// The scripted plug-in's controls.
struct Script {
  Script() : lib(dlopen(tk::BuildFile("lib/DrvScript.so").c_str(), RTLD_NOW | RTLD_LOCAL)) {}
  template <class F>
  F Sym(const char* name) {
    return reinterpret_cast<F>(lib ? dlsym(lib, name) : nullptr);
  }
  std::string Calls() {
    std::string s(static_cast<size_t>(calls(nullptr, 0)) + 1, '\0');
    calls(s.data(), static_cast<int>(s.size()));
    s.resize(s.size() - 1);
    return s;
  }
  void* lib;  // never closed: the kernel holds the same handle
  void (*reset)() = Sym<void (*)()>("ScriptReset");
  void (*set)(const char*, int) = Sym<void (*)(const char*, int)>("ScriptSet");
  void (*message)(uint32_t, const char*) = Sym<void (*)(uint32_t, const char*)>("ScriptMessage");
  void (*value)(uint16_t, uint32_t, uint32_t, uint32_t) = Sym<void (*)(uint16_t, uint32_t, uint32_t, uint32_t)>("ScriptValue");
  int (*pending)() = Sym<int (*)()>("ScriptPending");
  int (*calls)(char*, int) = Sym<int (*)(char*, int)>("ScriptCalls");
  int (*live)() = Sym<int (*)()>("ScriptLive");
  void (*useClock)(void*) = Sym<void (*)(void*)>("ScriptUseClock");
};

// This process's trace ring as text.
inline std::string TraceRing() {
  int fd = memfd_create("trace", MFD_CLOEXEC);
  ThrPrintLog(fd);
  std::string out(static_cast<size_t>(lseek(fd, 0, SEEK_END)), '\0');
  if (pread(fd, out.data(), out.size(), 0) < 0) out.clear();
  close(fd);
  return out;
}

inline Script& S() {
  static Script s;
  return s;
}

class DriverSessionTest : public CommandTest {
 protected:
  // Connections: 20 the scripted plug-in, 21 the same in other letters,
  // 22 a missing port, 23 DrvTest.so, 24 a missing file, 25 a path,
  // 26 a plug-in lacking an entry point.
  void SetUp() override {
    CommandTest::SetUp();
    ASSERT_NE(S().lib, nullptr) << dlerror();
    S().reset();
    Sql(DbFile("TESMORACNF"), R"(
INSERT INTO TB_Modems(ModId,Name,Port,Speed,Mode,UsageType) VALUES (3,'Port three',1,9600,'T','N');
INSERT INTO TB_Connections(ConnId,Name,ModId,DLL,IniStr) VALUES
 (20,'Script',3,'DrvScript.dll','TOUT=5 PASSW=secret'),(21,'Script again',3,'DRVSCRIPT.DLL',''),
 (22,'No port',99,'DrvScript.dll',''),(23,'Framework',3,'DrvTest.dll',''),(24,'Missing',3,'Nowhere.dll',''),
 (25,'Path',3,'../lib/DrvScript.dll',''),(26,'Part',3,'DrvScriptPart.dll','');
INSERT INTO TB_Devices(DevId,IsBranch,SerialNumb,Name,ConnId,ConnStr,ConnId2,ConnStr2,IsActive,Flags) VALUES
 (30,0,'SN"30','Meter "A"',20,'ADDR=1',0,'',1,0),(31,0,'SN31','Meter B',7,'ADDR=main',20,'ADDR=second',1,0),
 (32,0,'SN32','Meter C',23,'ADDR=7',0,'',1,0);
INSERT INTO TB_Objects(ObjId,Type,DevId,Name,MemInd,Period,Koeff,DisableTrend) VALUES
 (40,1,30,'Voltage',1,0,1,0),(41,2,30,'State',2,0,1,2),(42,4,31,'Energy',5,3600,1,0),
 (44,1,32,'Current',3,0,1,0),(45,1,32,'Power',4,0,1,0);
)");
    Load();
    ASSERT_EQ(GetOIdInfo(&cnf_, kKindPort), 1);
    plugins_ = std::make_unique<tk::EnvGuard>("TESMORA_PLUGINS", (tk::BuildDir() + "/lib").c_str());
  }
  void TearDown() override {
    S().useClock(nullptr);
    plugins_.reset();
    CommandTest::TearDown();
  }

  _dlldef* Open(uint32_t conn) {
    err_ = 99;
    return DLL_Open(conn, &err_, nullptr);
  }
  // Posts of values (kinds 0 and 1) taken from the ring.
  static std::vector<cashpost> ValuePosts() {
    std::vector<cashpost> out;
    for (const cashpost& p : TakeAll())
      if ((p.oid & kKindMask) <= kKindDevice) out.push_back(p);
    return out;
  }

  static std::string Trace() { return TraceRing(); }

  int err_ = 0;
  std::unique_ptr<tk::EnvGuard> plugins_;
};
