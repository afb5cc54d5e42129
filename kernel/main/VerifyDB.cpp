// VerifyDB and the small process utilities of the load module.
#include <errno.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cache/CashQue.h"
#include "Clock.h"
#include "GlobalAtom.h"
#include "base/MMapPool.h"
#include "NamedLock.h"
#include "base/Portable.h"
#include "Process.h"
#include "base/Settings.h"
#include "base/Tesmora.h"

namespace {

constexpr int kStillActive = 259;

// Whether the main process still runs: the very process named lives (a
// later process given its id does not count) and is still a kernel process.
bool MainProcessRuns() {
  const uint32_t named = std::atomic_ref<uint32_t>(CashQue->pidMain).load();
  const uint32_t pid = CashMainAlive();
  if (pid == 0) {
    DebugMsg("VerifyDB(): OpenProcess(PID=%d) error %d", static_cast<int>(named), named == 0 ? EINVAL : ESRCH);
    return false;
  }
  return KernelProcessAlive(pid);
}

}  // namespace

TS_EXPORT int VerifyDB() {
  if (TsStartError()) return 0;
  try {
    CurCashQueInit();
    if (CashQue && ts::GlobalFindAtom(LicenzNumb, "atomMainThread") != 0 && MainProcessRuns()) return 1;

    char lock[48];
    std::snprintf(lock, sizeof lock, "TesmoraHostMutex%d", LicenzNumb);
    if (ts::NamedLock::Held(lock)) return 1;  // the server program starts or runs

    std::string program = std::string(DataPathVal) + "/TesmoraHost";
    RunCommand(program.c_str(), 0);
    ts::SleepMs(5000);
  } catch (const std::exception& e) {
    DebugMsg("VerifyDB(): %s", e.what());
  }
  return 1;
}

int RunCommand(const char* program, int wait) {
  if (!program || !*program) return 0;
  ts::SpawnResult r = ts::SpawnDetached({program}, wait != 0);
  if (!r.started) return 0;
  return wait ? r.exitCode : kStillActive;
}

uint32_t EnablePriviledge(const char* name) {
  constexpr uint32_t kNotAllAssigned = 1300, kNoSuchPrivilege = 1313;
  constexpr int kCapSysTime = 25;
  if (!name || std::strcmp(name, "SeSystemtimePrivilege") != 0) return kNoSuchPrivilege;
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return kNotAllAssigned;
  char line[256];
  unsigned long long caps = 0;
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, "CapEff:", 7) == 0) caps = std::strtoull(line + 7, nullptr, 16);
  }
  std::fclose(f);
  return (caps >> kCapSysTime) & 1 ? 0 : kNotAllAssigned;
}

int GetUserNameFromProcessID(uint32_t pid, char* buf) {
  if (!buf) return 0;
  std::strcpy(buf, "(unknown)");
  std::string name;
  if (!ts::ProcessUserName(pid, &name)) return 0;
  std::snprintf(buf, 257, "%s", name.c_str());
  return 1;
}
