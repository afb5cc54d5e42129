// The plug-in's entry points: DevInit binds the kernel and makes an instance;
// the Dv family works on the instance it is given, the Dev family on the
// calling thread's one.
#include <dlfcn.h>
#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_set>

#include "CLocale.h"
#include "DriverEntry.h"
#include "TsExport.h"
#include "devface.h"
#include "devface_impl.h"

namespace {

// DevInit fills this slot for the thread that called it and DvStopDrv empties it. An instance
// destroyed from another thread leaves its old address here, so readers check it against the live
// set before use.
thread_local driver* tlsClassInd = nullptr;

// Guards the set for one lookup or change at a time; it is released before the caller uses the
// answer.
std::mutex g_liveLock;
std::unordered_set<const void*>& Live() {
  static auto* live = new std::unordered_set<const void*>;  // outlives late threads
  return *live;
}

// The instance behind a pointer the kernel hands back; nullptr for one that
// DevInit never made or that is gone.
driver* Instance(void* drv) {
  // Only the address is looked up, so a stale pointer is turned away without being dereferenced.
  if (!drv || !extdll_impl::IsLive(drv)) return nullptr;
  return static_cast<driver*>(drv);
}

// Compares addresses only. DvPutVar and DvControl use it to refuse, with -1, an instance that is
// not the calling thread's own.
bool IsThreads(const driver* d) { return d && extdll_impl::ThreadSlot() == d; }

// The calling thread's instance for the Dev family.
driver* GetClass() {
  driver* d = extdll_impl::ThreadSlot();
  if (!d || !extdll_impl::IsLive(d)) {
    DebugMsg("GetClass() error");
    return nullptr;
  }
  return d;
}

// Runs one entry point's work and passes its result through. An exception is traced and becomes
// onError, so that none unwinds into the kernel's call; each caller picks the onError its own
// result codes use for failure.
template <class F>
int Guarded(int onError, F&& fn) {
  try {
    return fn();
  } catch (const std::exception& e) {
    DebugMsg("Exception: %s", e.what());
  } catch (...) {
    DebugMsg("Exception!");
  }
  return onError;
}

// ---- kernel settings

struct Group {
  // Matched at the start of a key and then cut off; the closing dot keeps one prefix from matching
  // part of a longer word.
  const char* prefix;
  // Handed to the kernel's GetSPS as its second argument to choose which settings line comes back.
  int kind;
};
constexpr Group kGroups[] = {
    {"SPS.", -1},   {"OVRA.", -2}, {"STANC.", -3}, {"MODEM.", -4},  {"USER.", -5},
    {"DIM.", -6},   {"VPLC.", -7}, {"RMATR.", -8}, {"ALARM.", -9}, {"KERNINFO.", -10},
};

// ---- the port and the devices

void PortLink(driver* d, void* portRef) {
  d->portRef = portRef;
  d->portLink[0] = 0;
  int avg = 0, max = 0;
  const intptr_t port = reinterpret_cast<intptr_t>(portRef);
  // The port reference doubles as the object id of the lookup. A missing setting counts as 0 and
  // is not an error.
  if (GetSPSkey(port, "MODEM.AVGOPEN", 'I', &avg) != 0) avg = 0;
  if (GetSPSkey(port, "MODEM.MAXOPEN", 'I', &max) != 0) max = 0;
  d->DLLMessage(MSG_INFO, "Статистика OpenPort: avg=%d max=%d сек\n", avg, max);
  // The longest open seen plus 20, capped at 120: max=45 gives 65, max=110 gives 130 and so 120.
  // With no statistics (max 0) the full 120 is used.
  const uint32_t wait = static_cast<uint32_t>(max) + 20u;
  d->openWait = max == 0 ? 120u : std::min(wait, 120u);
}

// One device from a device string, then the driver's own keys: the result
// of AddDevInfoEx, or -1 when the device could not be made.
int LinkDevice(driver* d, int devid, const char* devstr) {
  _devdef* dev = d->AddDevInfo(devid, devstr);
  if (!dev) return -1;
  // The device string can carry passwords, so only its masked form goes into the message.
  d->DLLMessage(MSG_DEBUG, "DvLink(%d,%s)\n", devid, extdll_impl::MaskSecrets(devstr).c_str());
  const size_t have = strlen(dev->linkText);
  // The 2 is for the newline and space that separate the strings. With 10 characters held and a
  // 5-character devstr, add is 7: the separator goes to 10 and 11, the text to 12 through 16, the
  // terminator to 17.
  const size_t add = 2 + strlen(devstr);
  // A string that does not fit is left out of linkText whole, never cut; the device is still
  // linked.
  if (have + add < sizeof dev->linkText - 1) {
    memcpy(dev->linkText + have, "\n ", 2);
    memcpy(dev->linkText + have + 2, devstr, add - 2);
    dev->linkText[have + add] = 0;
  }
  return d->AddDevInfoEx(dev);
}

// Returns 1 on success and 0 on failure. A devid of -1 applies the string to each device already
// in the list and stops at the first failure, leaving the earlier ones changed; with an empty list
// it returns 1.
int Link(driver* d, int devid, const char* devstr) {
  if (!devstr) devstr = "";
  ExtLock g(d, __LINE__);
  if (devid != -1) return LinkDevice(d, devid, devstr) >= 0 ? 1 : 0;
  for (_devdef* dev = d->devs; dev; dev = dev->next)
    if (LinkDevice(d, dev->id, devstr) < 0) return 0;
  return 1;
}

int VarLink(driver* d, int devid, uint32_t param, uint32_t flags, char type, uint32_t objid) {
  // A 0 from the check refuses the variable before anything is added; otherwise the caller gets
  // AddVarInfo's own result.
  const int ok = d->CheckVarInfo(devid, param, flags, type);
  if (ok == 0) return 0;
  return d->AddVarInfo(devid, param, flags, type, objid);
}

// Returns 1 when at least one variable took the value, -1 for an unknown device and -3 when no
// variable has both this param and this type.
int PutVar(driver* d, int devid, uint32_t param, char type, uint32_t value) {
  ExtLock g(d, __LINE__);
  _devdef* dev = d->FindDev(devid);
  if (!dev) return -1;
  int stored = 0;
  for (int i = 0; i < dev->nvars; ++i) {
    vardef& v = dev->vars[i];
    if (v.param != param || v.type != type) continue;
    // The 32 bits are stored as they come, whatever the type. The loop goes on after a match, so
    // duplicates of a variable all get the value.
    v.value.u = value;
    v.flags |= VAR_WRITE;
    ++stored;
  }
  return stored ? 1 : -3;
}

// One command for one device; its result.
int DeviceCommand(driver* d, _devdef* dev, int cmd, intptr_t arg) {
  switch (cmd) {
    case CTL_REQ_CLEAR:
      // Clears just the bits set in arg, of which the low 16 count: req 0x0007 with arg 0x0002
      // leaves 0x0005.
      dev->req &= static_cast<uint16_t>(~static_cast<uint16_t>(arg));
      break;
    case CTL_REQ_SET:
      dev->req |= static_cast<uint16_t>(arg);
      break;
    case CTL_READ_PTR: {
      dev->readPtr = static_cast<uint32_t>(arg);
      char when[64];
      FormatTime(when, "%x %X", dev->readPtr);
      d->DLLMessage(MSG_NOTE, "DevControl(): Device%d set ptr to %s\n", dev->id, when);
      break;
    }
    case CTL_STATUS:
      return dev->status;
    case CTL_STRING:
      if (arg) {
        // A private copy, because the parsers below take a writable buffer; the error message can
        // then still print the caller's text.
        std::string text(reinterpret_cast<const char*>(arg));
        // True only when the text begins with WALK=. Such a line is handled here and does not
        // reach DevString.
        if (text.rfind("WALK=", 0) == 0) {
          // The rest of the device's walk as the kernel keeps it.
          KeyPar pairs[8];
          // Filled apart from the device, so a line that cannot be read leaves dev->walk as it
          // was.
          WalkState w;
          if (Syntax(text.data(), pairs, 8) < 0 || !ReadWalkState(pairs, &w)) {
            d->DLLMessage(MSG_ERROR, "DevControl(): Device%d walk '%s' not read\n", dev->id,
                          reinterpret_cast<const char*>(arg));
            break;
          }
          // What the session was handed back is its own to say.
          w.ptr = w.back = w.evBack = 0;
          w.posBack.clear();
          dev->walk = w;
          // Only a line that says which days are set aside ("ASIDE=", "0"
          // for none) hands them: one that says no more than where the
          // archives got to leaves the days as the kernel keeps them.
          dev->walkHanded = w.hasAside;
          break;
        }
        d->DevString(dev, text.data());
      }
      break;
    case CTL_PASSWORD:
      extdll_impl::Copy(dev->PASSW, sizeof dev->PASSW, reinterpret_cast<const char*>(arg));
      break;
    default:
      break;
  }
  return -1;
}

int Control(driver* d, int devid, int cmd, intptr_t arg) {
  // Held for the whole command, so the device list cannot change under the loop. Commands that
  // wait for the driver thread must therefore be taken out before Control is called.
  ExtLock g(d, __LINE__);
  if (devid == kCtlDriver) {
    switch (cmd) {
      case CTL_FLAGS_SET:
        d->flags |= static_cast<uint16_t>(arg);
        return -1;
      case CTL_PORT_STATE:
        // Adds 128 to the port state once stop is 2, the mark of an ended thread: state 3 is then
        // reported as 131.
        return d->portState.load() + (d->stop.load() == 2 ? 128 : 0);
      case CTL_PROBE:
        return 1;
      case CTL_FLAGS_CLEAR:
        d->flags &= static_cast<uint16_t>(~static_cast<uint16_t>(arg));
        return -1;
      default:
        d->DLLMessage(MSG_WARNING, "DevControl(): Unknown port command %d\n", cmd);
        return -1;
    }
  }
  bool found = false;
  int result = -1;
  // For kCtlAllDevices the command goes to each device and the last one's result is returned. With
  // no match the result stays -1 and a warning is logged.
  for (_devdef* dev = d->devs; dev; dev = dev->next) {
    if (devid != kCtlAllDevices && dev->id != static_cast<uint16_t>(devid)) continue;
    found = true;
    result = DeviceCommand(d, dev, cmd, arg);
  }
  if (!found) d->DLLMessage(MSG_WARNING, "DevControl(): Unknown Device%d\n", devid);
  return result;
}

// Logs through the kernel's function directly, because no instance, and so no message ring, exists
// yet when DevInit refuses.
void LogDevInit(ThrLog_t log, const char* text) {
  if (!log) return;
  char line[1024];
  snprintf(line, sizeof line, "%s: %s\n", kDriverIdent.name ? kDriverIdent.name : "", text);
  log(4, line);
}

}  // namespace

// ---- shared by the framework's files

namespace extdll_impl {

// Returns a reference so that the thread code can also clear the slot.
driver*& ThreadSlot() { return tlsClassInd; }

bool IsLive(const void* drv) {
  std::lock_guard<std::mutex> g(g_liveLock);
  return Live().count(drv) != 0;
}

void AddLive(driver* drv) {
  std::lock_guard<std::mutex> g(g_liveLock);
  Live().insert(drv);
}

// DestroyInstance calls this before it joins the thread and destroys the object, so that new calls
// with the pointer are already refused meanwhile.
void ForgetLive(driver* drv) {
  std::lock_guard<std::mutex> g(g_liveLock);
  Live().erase(drv);
}

}  // namespace extdll_impl

// ---- helpers for drivers

int GetSPSkey(intptr_t objid, const char* key, char type, void* out) {
  // Returns 0 on success, -4 for a null argument, missing service or unknown type, -2 for an empty
  // or one-character line and -3 when the key is not in it. Out is written only on 0, so a
  // caller's default survives a failure.
  GetSPS_t sps = Kernel().GetSPS.load();
  if (!key || !out || !sps) return -4;
  // Used for a key without a known prefix, which is thus read like one under "SPS.".
  int kind = -1;
  for (const Group& g : kGroups) {
    if (strncmp(key, g.prefix, strlen(g.prefix)) == 0) {
      kind = g.kind;
      // "MODEM.MAXOPEN" becomes kind -4 and key "MAXOPEN".
      key += strlen(g.prefix);
      break;
    }
  }
  // Zeroed so that a service that writes nothing yields an empty line and so -2.
  char line[1024] = {};
  sps(objid, kind, line, sizeof line);
  line[sizeof line - 1] = 0;
  if (strlen(line) < 2) return -2;
  char value[1024];
  if (!GetKeyValue(line, key, value)) return -3;
  switch (type) {
    case 'C':
      *static_cast<char*>(out) = value[0];
      return 0;
    case 'I': {
      const int32_t v = static_cast<int32_t>(strtol(value, nullptr, 10));
      // Copied bytewise, so out needs no particular alignment.
      memcpy(out, &v, sizeof v);
      return 0;
    }
    case 'F': {
      float v;
      {
        // strtof follows the locale's decimal sign; the C locale makes it a point, and the block
        // ends the switch right after the conversion.
        ScopedCLocale c;
        v = strtof(value, nullptr);
      }
      memcpy(out, &v, sizeof v);
      return 0;
    }
    case 'S':
      strcpy(static_cast<char*>(out), value);  // both hold 1,024 bytes
      return 0;
    default:
      return -4;
  }
}

void* GetCurTask() {
  driver* d = tlsClassInd;
  return d && extdll_impl::IsLive(d) ? d->task : nullptr;
}

// ---- entry points

TS_EXPORT void* DevInit(void* kernelModule, void* task) {
  try {
    // A null handle must not reach dlsym, where on Linux it means a search of the whole process.
    // Here it gives null for each name and DevInit fails below.
    auto find = [&](const char* name) { return kernelModule ? dlsym(kernelModule, name) : nullptr; };
    KernelExports k{};
    k.GetSPS = reinterpret_cast<GetSPS_t>(find("GetSPS"));
    k.AllocPort = reinterpret_cast<AllocPort_t>(find("AllocPort"));
    k.AllocPort2 = reinterpret_cast<AllocPort2_t>(find("AllocPort2"));
    k.DeallocPort = reinterpret_cast<DeallocPort_t>(find("DeallocPort"));
    k.ActivityPort = reinterpret_cast<ActivityPort_t>(find("ActivityPort"));
    k.ATModemStr = reinterpret_cast<ATModemStr_t>(find("ATModemStr"));
    k.PortTakenFromDead = reinterpret_cast<PortTakenFromDead_t>(find("PortTakenFromDead"));
    k.PortLeftUnsettled = reinterpret_cast<PortLeftUnsettled_t>(find("PortLeftUnsettled"));
    k.ReduceSecond = reinterpret_cast<ReduceSecond_t>(find("ReduceSecond"));
    k.Second2Ind = reinterpret_cast<Second2Ind_t>(find("Second2Ind"));
    k.ThrLog = reinterpret_cast<ThrLog_t>(find("ThrLog"));
    k.RgGet = reinterpret_cast<RgGet_t>(find("RgGet"));
    // These six are required; the other services may be missing and stay null in the table.
    if (!k.GetSPS || !k.AllocPort || !k.DeallocPort || !k.ActivityPort || !k.ATModemStr ||
        !k.ReduceSecond) {
      LogDevInit(k.ThrLog, "!GetSPS || !AllocPort || !DeallocPort || !ActivityPort || !ATModemStr || ReduceSecond");
      return nullptr;
    }
    // Must come before the build check, since GetSPSkey takes its service from this table.
    SetKernelServices(k);

    // Stays -1 when the build cannot be read, and is compared as such.
    int build = -1;
    GetSPSkey(0, "KERNINFO.BUILD", 'I', &build);
    if (build < kMinKernelBuild) {
      DebugMsg("Необходимо обновить Ядро tesmora.dll");
      // An older kernel is refused only if the driver asks for that; otherwise the trace line is
      // all that happens.
      if (kDriverIdent.refuseOldKernel) {
        // No window here: the message box goes to the trace.
        std::string caption = std::string("Драйвер ") + (kDriverIdent.name ? kDriverIdent.name : "");
        DebugMsg("%s: %s", caption.c_str(), "Внимание!\r\nДрайвер требует более новую версию Ядра Tesmora.dll");
        return nullptr;
      }
    }

    DBLock g(__LINE__);
    driver* d = CreateDriver();
    if (!d) return nullptr;
    // Registered before the slot is set and the pointer returned, because the entry points reject
    // an instance that is not in the live set.
    extdll_impl::AddLive(d);
    tlsClassInd = d;
    d->task = task;
    return d;
  } catch (...) {
    return nullptr;  // out of memory
  }
}

TS_EXPORT int DvPortLink(void* drv, void* portRef) {
  driver* d = Instance(drv);
  if (!d) return 0;
  return Guarded(0, [&] {
    PortLink(d, portRef);
    return 0;
  });
}

TS_EXPORT int DvGetMess(void* drv, _msgdef* buf, int size) {
  driver* d = Instance(drv);
  if (!d) return 0;
  // Gives other threads a turn before the ring is read, as the kernel polls this call.
  sched_yield();
  return Guarded(0, [&] { return d->GetDLLMsg(buf, size); });
}

TS_EXPORT int DvLink(void* drv, int devid, const char* devstr) {
  driver* d = Instance(drv);
  if (!d) return 0;
  return Guarded(0, [&] { return Link(d, devid, devstr); });
}

TS_EXPORT int DvVarLink(void* drv, int devid, uint32_t param, uint32_t flags, char type, uint32_t objid) {
  driver* d = Instance(drv);
  if (!d) return 0;
  return Guarded(0, [&] { return VarLink(d, devid, param, flags, type, objid); });
}

TS_EXPORT int DvGetVar(void* drv, trend* buf, int max) {
  driver* d = Instance(drv);
  if (!d) return 0;
  return Guarded(0, [&] { return d->GetVar(buf, max); });
}

TS_EXPORT int DvPutVar(void* drv, int devid, uint32_t param, int, char type, uint32_t value) {
  driver* d = Instance(drv);
  // Being live is not enough here: the instance must also be the one in the calling thread's slot.
  if (!d || !IsThreads(d)) return -1;
  return Guarded(-1, [&] { return PutVar(d, devid, param, type, value); });
}

TS_EXPORT int DvControl(void* drv, int devid, int cmd, intptr_t arg) {
  driver* d = Instance(drv);
  if (!d || !IsThreads(d)) return -1;
  // The stop waits for the driver thread, which needs the instance lock.
  if (devid == kCtlDriver && cmd == CTL_STOP_SESSIONS)
    return Guarded(0, [&] { return extdll_impl::StopSessions(d, reinterpret_cast<const char*>(arg)); });
  // Waits for the thread's end: outside the instance's lock, which the
  // thread takes on its way out.
  if (devid == kCtlDriver && cmd == CTL_HALT)
    return Guarded(-1, [&] { return extdll_impl::HaltThread(d, arg > 0 ? static_cast<uint32_t>(arg) : 0); });
  return Guarded(-1, [&] { return Control(d, devid, cmd, arg); });
}

// DvStartDrv and DvStopDrv live beside the thread they start and stop.

TS_EXPORT int DevPortLink(void* portRef) {
  driver* d = GetClass();
  if (!d) return 0;
  return Guarded(0, [&] {
    PortLink(d, portRef);
    return 0;
  });
}

TS_EXPORT int DevGetMess(_msgdef* buf, int size) {
  driver* d = GetClass();
  if (!d) return 0;
  sched_yield();
  return Guarded(0, [&] { return d->GetDLLMsg(buf, size); });
}

// Unlike DvLink, this returns 1 even when the device could not be made, gives -1 no special
// meaning and does not extend linkText.
TS_EXPORT int DevLink(int devid, const char* devstr) {
  driver* d = GetClass();
  if (!d) return 0;
  return Guarded(0, [&] {
    ExtLock g(d, __LINE__);
    if (_devdef* dev = d->AddDevInfo(devid, devstr ? devstr : "")) d->AddDevInfoEx(dev);
    d->DLLMessage(MSG_INFO, "Set Device%d\n", devid);
    return 1;
  });
}

TS_EXPORT int DevVarLink(int devid, uint32_t param, uint32_t flags, char type, uint32_t objid) {
  driver* d = GetClass();
  if (!d) return 0;
  return Guarded(0, [&] { return VarLink(d, devid, param, flags, type, objid); });
}

TS_EXPORT int DevGetVar(trend* buf, int max) {
  driver* d = GetClass();
  if (!d) return 0;
  return Guarded(0, [&] { return d->GetVar(buf, max); });
}

TS_EXPORT int DevPutVar(int devid, uint32_t param, int, char type, uint32_t value) {
  driver* d = GetClass();
  if (!d) return -1;
  return Guarded(-1, [&] { return PutVar(d, devid, param, type, value); });
}

TS_EXPORT int DevSynch(int, int) { return 1; }

TS_EXPORT int DevControl(int devid, int cmd, intptr_t arg) {
  driver* d = GetClass();
  if (!d) return -1;
  // Taken before Control, which would hold the instance lock while StopSessions waits for a thread
  // that needs it.
  if (devid == kCtlDriver && cmd == CTL_STOP_SESSIONS)
    return Guarded(0, [&] { return extdll_impl::StopSessions(d, reinterpret_cast<const char*>(arg)); });
  return Guarded(-1, [&] { return Control(d, devid, cmd, arg); });
}

// Only raises the flag and returns at once: 1 means the stop was asked for, not that the thread
// has ended. The instance stays live and in the slot.
TS_EXPORT int DevStopDrv() {
  driver* d = GetClass();
  if (!d) return 0;
  d->stop = 1;
  return 1;
}
