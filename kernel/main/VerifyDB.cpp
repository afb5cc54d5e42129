// VerifyDB and the small process utilities of the load module.
#include <errno.h>
#include <signal.h>
#include <unistd.h>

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
#include "base/Log.h"
#include "base/Tesmora.h"

namespace {

constexpr int kStillActive = 259;
// How long VerifyDB waits for a server program it started to load its
// configuration (as the command-line host waits for a starting server).
constexpr uint64_t kStartWaitMs = 30000;

// The server program this process started last.
std::atomic<uint32_t> gStarted{0};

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

// The same, quietly: the main thread is up (its atom published by a live
// main process).
bool MainThreadUp() {
  if (!CashQue || ts::GlobalFindAtom(LicenzNumb, "atomMainThread") == 0) return false;
  const uint32_t pid = CashMainAlive();
  return pid != 0 && KernelProcessAlive(pid);
}

// Starts the data path's server program with none of this process's
// descriptors: its standard input is /dev/null and its output goes to the
// installation's log, so that a caller's pipe or terminal is never held by
// it. 0 when it could not be started.
uint32_t StartServerProgram() {
  const std::string program = std::string(DataPathVal) + "/TesmoraHost";
  ts::ChildIo io;
  io.in = "/dev/null";
  const std::string logs = std::string(DataPathVal) + "/Logs";
  io.out = access(logs.c_str(), W_OK) == 0 ? logs + "/Tesmora.log" : "/dev/null";
  io.closeRest = true;
  const ts::SpawnResult r = ts::SpawnDetached({program}, false, io);
  if (!r.started) {
    DebugMsg("VerifyDB(): can't start %s: %s", program.c_str(), std::strerror(r.error));
    return 0;
  }
  FormatLog(7, "VerifyDB(): no server ran; started %s (pid %u)", program.c_str(), r.pid);
  return r.pid;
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

    const uint32_t pid = StartServerProgram();
    if (!pid) return 1;
    gStarted = pid;
    // Ready once its main thread is up; not waited for once it ended (and
    // no other server holds the lock), nor beyond the bound.
    const uint64_t t0 = ts::GetClock().MonotonicMs();
    while (!MainThreadUp() && ts::GetClock().MonotonicMs() - t0 < kStartWaitMs) {
      if (!ts::ProcessAlive(pid) && !ts::NamedLock::Held(lock)) break;
      ts::SleepMs(20);
    }
  } catch (const std::exception& e) {
    DebugMsg("VerifyDB(): %s", e.what());
  }
  return 1;
}

TS_EXPORT uint32_t VerifyDBStarted() { return gStarted.load(); }

TS_EXPORT int MainThreadReady() {
  if (TsStartError()) return 0;
  try {
    CurCashQueInit();
    return MainThreadUp() ? 1 : 0;
  } catch (const std::exception& e) {
    DebugMsg("MainThreadReady(): %s", e.what());
    return 0;
  }
}

int RunCommand(const char* program, int wait) {
  if (!program || !*program) return 0;
  // The standard streams are handed over; no other descriptor is.
  ts::ChildIo io;
  io.closeRest = true;
  ts::SpawnResult r = ts::SpawnDetached({program}, wait != 0, io);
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
