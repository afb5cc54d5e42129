// The library's load and unload steps and the process table.
#include <errno.h>
#include <strings.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "Clock.h"
#include "base/HostExHnd.h"
#include "base/Log.h"
#include "base/MMapPool.h"
#include "base/Portable.h"
#include "Process.h"
#include "base/Settings.h"
#include "SharedMemory.h"
#include "base/Tesmora.h"

uint32_t PID;
void* hInstDLL;
char ModuleFileName[260];
char ModuleName[260];
char UName[257];
mmappool* mmAppData;
appdata* AppData;

namespace {

constexpr int kSlots = 64;
const char kStartError[] = "Tesmora.dll can't start, Windows registry problem";
std::atomic<bool> g_startFailed{false};

void Copy(char* dst, size_t size, const char* src) { std::snprintf(dst, size, "%s", src ? src : ""); }

void AppDataInitCB(mmappool* pool) {
  auto* a = static_cast<appdata*>(MMPoolView(pool));
  a->size = sizeof(appdata);
  a->version = 2;
  a->closeRoutine = kCloseApplRoutine;
  a->portRequest = 0;
  a->startTime = static_cast<uint32_t>(ts::Now());
  Copy(a->modulePath, sizeof a->modulePath, ModuleFileName);
}

// The first free slot; when all are taken, one whose process has ended
// without unloading (or whose id now belongs to a process that is not the
// holder). -1 when the table is full of live processes.
int ClaimSlot(TsSharedSection& s, uint32_t pid) {
  for (int i = 0; i < kSlots; ++i) {
    uint32_t expected = 0;
    if (std::atomic_ref<uint32_t>(s.TsProcess[i]).compare_exchange_strong(expected, pid)) {
      std::atomic_ref<int32_t>(s.TsProcessCounter).fetch_add(1);
      return i;
    }
  }
  for (int i = 0; i < kSlots; ++i) {
    uint32_t holder = std::atomic_ref<uint32_t>(s.TsProcess[i]).load();
    if (holder != 0 && holder != pid && !KernelProcessAlive(holder) &&
        std::atomic_ref<uint32_t>(s.TsProcess[i]).compare_exchange_strong(holder, pid)) {
      return i;  // the dead holder was never counted off: the counter stays
    }
  }
  return -1;
}

bool FreeSlot(TsSharedSection& s, uint32_t pid) {
  for (int i = 0; i < kSlots; ++i) {
    uint32_t expected = pid;
    if (std::atomic_ref<uint32_t>(s.TsProcess[i]).compare_exchange_strong(expected, 0)) {
      std::atomic_ref<int32_t>(s.TsProcessCounter).fetch_sub(1);
      return true;
    }
  }
  return false;
}

int Attach(void* hinst) {
  PID = ts::CurrentProcessId();
  hInstDLL = hinst;
  g_startFailed = false;
  Copy(ModuleFileName, sizeof ModuleFileName, ts::ProcessExePath(PID).c_str());
  SplitModulePath(ModuleFileName, ModuleName, sizeof ModuleName, CurPathVal, sizeof CurPathVal);
  GetUserNameFromProcessID(PID, UName);
  DebugMsg("%s.Tesmora.DllMain(%lx,DLL_PROCESS_ATTACH), user '%s'", ModuleName,
           static_cast<unsigned long>(reinterpret_cast<uintptr_t>(hinst)), UName);

  if (!RgInit()) {
    // Without a data path there is no log of the installation to write to.
    if (!RgNoInstallation()) Log(7, "@2Tesmora.dll can't start, Windows registry problem");
    DebugMsg("RgInit(): can't work with Windows registry..");
    g_startFailed = true;
    return 0;
  }

  if (InstallsCrashReporter(ModuleName)) {
    char report[600];
    std::snprintf(report, sizeof report, "%s/Logs/%s_crash.log", DataPathVal, ModuleName);
    CrashReporterInstall(report);
  }

  char pool[32];
  std::snprintf(pool, sizeof pool, "AppData_%u", PID);
  // Records of processes that died without unloading go first.
  char stale[48];
  std::snprintf(stale, sizeof stale, "MMPool_MMF%d_AppData_", LicenzNumb);
  ts::SharedMemory::RemoveOrphans(stale);
  mmAppData = MMPoolInit(sizeof(appdata), pool, nullptr, AppDataInitCB);
  AppData = mmAppData ? static_cast<appdata*>(MMPoolView(mmAppData)) : nullptr;
  // The slot is taken once the record is there: a holder without a live
  // record of its own is not a kernel process.
  if (ClaimSlot(TsShared(), PID) < 0) DebugMsg("Tesmora.DllMain(DLL_PROCESS_ATTACH) MXPROCESS(%d) limit", kSlots);
  return 1;
}

int Detach(void* hinst) {
  DebugMsg("DllMain(%lx,DLL_PROCESS_DETACH)", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(hinst)));
  if (g_startFailed) return 1;
  PID = ts::CurrentProcessId();
  if (!FreeSlot(TsShared(), PID)) DebugMsg("Tesmora.DllMain(DLL_PROCESS_DETACH): can't find PID");
  // The record goes with the process: its name would outlive the handle here.
  AppData = nullptr;
  if (mmAppData && MMPoolDelete(mmAppData)) mmAppData = nullptr;
  return 1;
}

}  // namespace

bool ReadAppData(uint32_t pid, appdata* out, int* error) {
  char name[32];
  std::snprintf(name, sizeof name, "AppData_%u", pid);
  errno = 0;
  std::unique_ptr<mmappool, MMPoolCloser> pool(MMPoolOpen(name));
  if (!pool) {
    if (error) *error = errno ? errno : ENOENT;
    return false;
  }
  const void* view = MMPoolView(pool.get());
  if (!view || pool->view->size < sizeof(appdata)) {
    if (error) *error = EINVAL;
    return false;
  }
  std::memcpy(out, view, sizeof *out);
  out->modulePath[sizeof out->modulePath - 1] = 0;
  const int64_t started = ts::ProcessStartTime(pid);
  if (started > 0 && started > static_cast<int64_t>(out->startTime) + 1) {
    if (error) *error = ENOENT;
    return false;
  }
  return true;
}

bool KernelProcessAlive(uint32_t pid) {
  appdata a;
  return ts::ProcessAlive(pid) && ReadAppData(pid, &a, nullptr);
}

void SplitModulePath(const char* path, char* name, size_t nameSize, char* folder, size_t folderSize) {
  std::string p = path ? path : "";
  size_t slash = p.find_last_of('/');
  std::string dir = slash == std::string::npos ? "" : p.substr(0, slash);
  std::string file = slash == std::string::npos ? p : p.substr(slash + 1);
  size_t dot = file.rfind('.');
  if (dot != std::string::npos && dot > 0) file.resize(dot);
  Copy(name, nameSize, file.c_str());
  Copy(folder, folderSize, dir.c_str());
}

bool InstallsCrashReporter(const char* moduleName) {
  return moduleName && strcasecmp(moduleName, "TesmoraHost") != 0 && strcasecmp(moduleName, "TesmoraService") != 0;
}

int DllMain(void* hinstDLL, uint32_t reason, void*) {
  try {
    if (reason == DLL_PROCESS_ATTACH) return Attach(hinstDLL);
    if (reason == DLL_PROCESS_DETACH) return Detach(hinstDLL);
    return 1;
  } catch (const std::exception& e) {
    DebugMsg("DllMain(%u): %s", reason, e.what());
    return reason == DLL_PROCESS_ATTACH ? 0 : 1;
  }
}

const char* TsStartError() { return g_startFailed ? kStartError : nullptr; }

TsSharedSection& TsShared() {
  static TsSharedSection local;  // when the section cannot be mapped
  if (TsSharedSection* s = ts::AttachSharedSection(LicenzNumb)) return *s;
  static std::atomic<bool> told{false};
  if (!told.exchange(true)) DebugMsg("TsShared(): the shared section of instance %d can't be mapped", LicenzNumb);
  return local;
}
