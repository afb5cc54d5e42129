#include "drivers/RunDLL.h"

#include <dirent.h>
#include <dlfcn.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "cache/CashQue.h"
#include "cache/PostRing.h"
#include "Clock.h"
#include "DynLib.h"
#include "drivers/PendingValues.h"
#include "KeyText.h"
#include "db/ODBC.h"
#include "drivers/ReadPointers.h"
#include "base/Log.h"
#include "base/Portable.h"
#include "base/Settings.h"
#include "base/Tesmora.h"
#include "TsError.h"
#include "base/mem.h"

namespace {

RemoteSessionHooks g_remote;

std::mutex g_liveLock;
std::unordered_set<const _dlldef*>& Live() {
  static auto* live = new std::unordered_set<const _dlldef*>;  // outlives late callers
  return *live;
}
void AddLive(const _dlldef* s) {
  std::lock_guard<std::mutex> g(g_liveLock);
  Live().insert(s);
}
void ForgetLive(const _dlldef* s) {
  std::lock_guard<std::mutex> g(g_liveLock);
  Live().erase(s);
}

void Copy(char* out, size_t size, const char* text) {
  std::snprintf(out, size, "%s", text ? text : "");
}

bool EndsWithNoCase(const std::string& s, const char* tail) {
  const size_t n = std::strlen(tail);
  return s.size() >= n && strcasecmp(s.c_str() + s.size() - n, tail) == 0;
}

// The kernel as plug-ins bind it: a handle whose symbols are this module's
// exports (libTesmora.so, or a program that links the kernel and exports it).
void* KernelHandle() {
  static void* const handle = [] {
    void* self = reinterpret_cast<void*>(&DLL_Open);
    Dl_info info{};
    if (dladdr(self, &info) && info.dli_fname) {
      if (void* h = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD)) {
        if (dlsym(h, "DLL_Open") == self) return h;
        dlclose(h);
      }
    }
    void* program = dlopen(nullptr, RTLD_NOW);
    return program && dlsym(program, "DLL_Open") == self ? program : nullptr;
  }();
  return handle;
}

std::string PluginFolder() {
  if (const char* env = std::getenv("TESMORA_PLUGINS"); env && *env) return env;
  std::string path = ts::ModulePathOf(reinterpret_cast<const void*>(&DLL_Open));
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// ---- server definitions

// ---- opening

struct OpenError {
  int code;
  std::string text;
};

constexpr char kLoadError[] = "Ошибка загрузки";
constexpr char kOldDriver[] = "Необходимо обновить драйвер";
constexpr char kLinkError[] = "Exception in RunDLL.DvLink()...DvVarLink()";

char KindLetter(uint32_t type) {
  static constexpr char kType2ZEL[] = "?ADSE?????????";
  return type < sizeof kType2ZEL - 1 ? kType2ZEL[type] : '?';
}

std::string Str(uint32_t field) {
  const char* t = StrCash(static_cast<int>(field));
  return t ? t : "";
}

// Quotes in a text placed into a driver line become apostrophes.
std::string ChkString(std::string s) {
  for (char& c : s)
    if (c == '"') c = '\'';
  return s;
}

// Step of the open that reads the connection and its port.
void ReadConnection(_dlldef* s) {
  CASH_LOCK(lock);
  cashcnf* c = s->connid ? CashLive(kKindConn | (s->connid & kIdMask)) : nullptr;
  if (!c) throw OpenError{kDllNoConnection, ""};
  cashcnf* p = c->con.ModId ? CashLive(kKindPort | (c->con.ModId & kIdMask)) : nullptr;
  if (!p) throw OpenError{kDllNoConnection, ""};
  s->port = &p->mod;
  Copy(s->dll, sizeof s->dll, Str(c->con.oDll).c_str());
  Copy(s->iniStr, sizeof s->iniStr, Str(c->con.oIniStr).c_str());
}

// Whether a device string (or a part of one) reads alone as key=value pairs.
bool DeviceTextReads(const char* text) {
  std::vector<char> copy(text, text + std::strlen(text) + 1);
  std::vector<KeyPar> pairs(copy.size() / 2 + 2);
  return KeySyntax(copy.data(), pairs.data(), static_cast<int>(pairs.size()), kKeyDeviceString) >= 0;
}

// A device the open could not link: logged, and its session ends at once
// with its own 101 (DLL_CheckMsg gives it out first).
void NotLinked(_dlldef* s, int devId, const std::string& why) {
  char text[700];
  std::snprintf(text, sizeof text, "Session unsucessful, ERR=%d DEV=%d device %d (TB_Devices) %s", kDevNotLinked,
                devId, devId, why.c_str());
  DebugMsg("DLL_Open(connid=%u): device %d %s", s->connid, devId, why.c_str());
  if (!s->ends) s->ends = new std::vector<std::string>();
  s->ends->push_back(text);
}

// Hands every device of the connection and its linked parameters to the
// driver; the devices linked, with their serial numbers, in *linked.
void LinkDevices(_dlldef* s, std::vector<std::pair<int, std::string>>* linked) {
  const drvdef* d = s->drv;
  CASH_LOCK(lock);
  const uint32_t devHead = CashSentinel(kKindDevice);
  const uint32_t parHead = CashSentinel(kKindParam);
  uint32_t off = CashEntryAt(devHead)->oNext;
  for (uint32_t steps = 0; off != devHead && steps <= CashQue->nCash; ++steps) {
    cashcnf* dev = CashEntryAt(off);
    if (!dev || (dev->oid & kIdMask) == 0) break;
    off = dev->oNext;
    if (dev->flags & kCashDeleted) continue;
    const bool main = dev->dev.ConnId == s->connid;
    if (!main && dev->dev.ConnId2 != s->connid) continue;
    const int devId = static_cast<int>(dev->oid & kIdMask);
    // Each part is read alone before anything is appended: a quote left
    // open in one would take the kernel's keys behind it into its value.
    // The serial number and the name are written by the one writer, so a
    // blank in them starts no key.
    const std::string connStr = Str(main ? dev->dev.oConnStr : dev->dev.oConnStr2);
    std::string line;
    const char* why = nullptr;
    if (!DeviceTextReads(s->iniStr))
      why = "the connection's IniStr does not read as key=value pairs (a quote left open, a key without '=')";
    else if (!DeviceTextReads(connStr.c_str()))
      why = main ? "its ConnStr does not read as key=value pairs (a quote left open, a key without '=')"
                 : "its ConnStr2 does not read as key=value pairs (a quote left open, a key without '=')";
    if (!why) {
      line = std::string(s->iniStr) + " " + connStr + " ";
      if (!KeyAppend(&line, "SERNUMB", ChkString(Str(dev->dev.oSerial)).c_str()) ||
          !KeyAppend(&line, "NAME", ChkString(Str(dev->oName)).c_str()))
        why = "its serial number or name holds a control character";
    }
    if (why) {
      NotLinked(s, devId, std::string("not handed to the driver: ") + why);
      continue;
    }
    // The line ends with the name's item, without the writer's separator.
    if (!line.empty() && line.back() == ' ') line.pop_back();
    try {
      if (d->DvLink(s->context, devId, line.c_str()) != 1) {
        NotLinked(s, devId, "the driver refused its device string");
        continue;
      }
      linked->emplace_back(devId, Str(dev->dev.oSerial));
    } catch (...) {
      DebugMsg("Exception in DvLink(%p,%d,'%s')", s->context, devId, MaskPasswords(line.c_str()).c_str());
      throw OpenError{kDllOpenError, kLinkError};
    }
    uint32_t poff = CashEntryAt(parHead)->oNext;
    for (uint32_t pst = 0; poff != parHead && pst <= CashQue->nCash; ++pst) {
      cashcnf* e = CashEntryAt(poff);
      if (!e || (e->oid & kIdMask) == 0) break;
      poff = e->oNext;
      if ((e->flags & kCashDeleted) || !(e->flags2 & kF2Loaded) || e->DevId != static_cast<uint32_t>(devId))
        continue;
      const uint32_t mask = (e->flags2 & kF2NoTrend2) ? 0x8000FFFFu : 0xFFFFu;
      const char letter = KindLetter(e->Type);
      const uint32_t id = e->oid & kIdMask;
      try {
        d->DvVarLink(s->context, devId, e->MemInd, mask, letter, id);
      } catch (...) {
        DebugMsg("Exception in DvVarLink(%p,%d,%d,%X,'%c',%d)", s->context, devId, static_cast<int>(e->MemInd),
                 mask, letter, static_cast<int>(id));
        throw OpenError{kDllOpenError, kLinkError};
      }
    }
  }
}

// Steps 3 to 9 of a local open; throws OpenError.
void OpenLocal(_dlldef* s) {
  ReadConnection(s);
  s->drv = ListDLL().Load(s->dll);
  if (!s->drv) throw OpenError{kDllCantLoad, kLoadError};
  const drvdef* d = s->drv;
  void* kernel = KernelHandle();
  s->context = kernel ? d->DevInit(kernel, kernel) : nullptr;
  if (!s->context) {
    DebugMsg("RunDLL.DevInit() error");
    throw OpenError{kDllCantLoad, kLoadError};
  }
  if (d->DvControl(s->context, kCtlDriver, CTL_PROBE, 0) != 1) {
    DebugMsg("%s", kOldDriver);
    throw OpenError{kDllOldDriver, kOldDriver};
  }
  d->DvPortLink(s->context, s->port);
  std::vector<std::pair<int, std::string>> linked;
  LinkDevices(s, &linked);
  // Where each archive's walk of a device got to goes with the device to
  // every session, whoever opens it (an ACTION 5 poll hands the rest of the
  // walk, and the positions again, on its own).
  for (const auto& [devId, serial] : linked) {
    WalkState kept = KeptWalk(static_cast<uint32_t>(devId), serial);
    // The walk as the session found it: a re-opening after this holds its
    // reports behind the refused time, whether it is handed a pointer or
    // not (a pointer handed later takes its place).
    if (!s->walks) s->walks = new PendingWalks();
    s->walks->keptThen.try_emplace(static_cast<uint32_t>(devId), kept);
    // A re-opening this session reads again: its refusal counts the
    // session's try whenever it comes. The note goes to the server through
    // the ring, behind the values handed before (an earlier session's, which
    // the database may still refuse: that refusal is the earlier session's);
    // where the ring does not take it, it is kept at once.
    if (kept.hasReopen && kept.reopenTries < kWalkAsideSessions) {
      const std::string note = "REOPENED=" + std::to_string(devId);
      if (!Send2MainThread(s, note.c_str(), 0, 0)) ReopenHanded(static_cast<uint32_t>(devId), serial);
    }
    if (kept.pos.empty()) continue;
    WalkState only;
    only.pos = kept.pos;
    std::string walk = "WALK=" + std::to_string(devId) + WriteWalkState(only);
    d->DvControl(s->context, devId, CTL_STRING, reinterpret_cast<intptr_t>(walk.data()));
  }
  if (d->DvStartDrv(s->context) == 0) throw OpenError{kDllStartError, ""};
}

_dlldef* OpenRemote(_dlldef* s, const _srvdef* def, uint32_t connid, int* err) {
  const RemoteSessionHooks& h = g_remote;
  host* link = h.hostCreate ? h.hostCreate() : nullptr;
  if (!link || !h.hostConnectLink || h.hostConnectLink(link, def->link) != 1) {
    if (link && h.hostDelete) h.hostDelete(link);
    Free(s);
    *err = kDllCantConnect;
    return nullptr;
  }
  const uint32_t id = h.hostDLLOpen ? h.hostDLLOpen(link, connid, err) : 0;
  if (!h.hostDLLOpen) *err = kDllNoAnswer;
  if (id == 0) {
    if (h.hostDelete) h.hostDelete(link);
    Free(s);
    return nullptr;
  }
  s->link = link;
  s->remoteId = id;
  s->connid = connid;
  s->self = s;
  AddLive(s);
  return s;
}

}  // namespace

// ---- plug-in files

std::string PluginPath(const char* name) {
  if (!name || !*name || std::strchr(name, '/') || std::strchr(name, '\\')) return {};
  std::string file = name;
  if (file == "." || file == "..") return {};
  if (EndsWithNoCase(file, ".dll")) file.resize(file.size() - 4);
  if (!EndsWithNoCase(file, ".so")) file += ".so";
  const std::string folder = PluginFolder();
  std::string path = folder + "/" + file;
  struct stat st;
  if (stat(path.c_str(), &st) == 0) return path;
  // Configurations name files in any letter case.
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* e = readdir(dir))
      if (strcasecmp(e->d_name, file.c_str()) == 0) {
        path = folder + "/" + e->d_name;
        break;
      }
    closedir(dir);
  }
  return path;
}

drvlist& ListDLL() {
  static auto* list = new drvlist;  // never destroyed: driver threads may outlive the process's statics
  return *list;
}

int drvlist::Count() {
  std::lock_guard<std::mutex> g(cs_);
  return n_;
}

drvdef* drvlist::Load(const char* file) {
  std::lock_guard<std::mutex> g(cs_);
  if (!file) file = "";
  for (int i = 0; i < n_; ++i)
    if (strcasecmp(list_[i].name, file) == 0) {
      ++list_[i].use;
      return &list_[i];
    }
  if (n_ >= kMaxDriverFiles) {
    DebugMsg("Превышен размер списка");
    return nullptr;
  }
  const std::string path = std::strlen(file) < sizeof list_[0].name ? PluginPath(file) : std::string();
  void* h = path.empty() ? nullptr : dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* why = path.empty() ? "not a plug-in name" : dlerror();
    DebugMsg("LoadLibrary(%s) error %d (%s)", file, 2, why ? why : "");
    return nullptr;
  }
  drvdef& d = list_[n_];
  d = drvdef{};
  d.use = 1;
  d.handle = h;
  auto bind = [&](auto& fn, const char* sym) {
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(h, sym));
    return fn != nullptr;
  };
  bool all = bind(d.DevInit, "DevInit");
  all = bind(d.DvPortLink, "DvPortLink") && all;
  all = bind(d.DvGetMess, "DvGetMess") && all;
  all = bind(d.DvGetVar, "DvGetVar") && all;
  all = bind(d.DvVarLink, "DvVarLink") && all;
  all = bind(d.DvLink, "DvLink") && all;
  all = bind(d.DvStartDrv, "DvStartDrv") && all;
  all = bind(d.DvStopDrv, "DvStopDrv") && all;
  all = bind(d.DvControl, "DvControl") && all;
  if (!all) {
    DebugMsg("Не найдена т.входа в драйвере %s", file);
    d = drvdef{};
    return nullptr;  // the file stays loaded
  }
  Copy(d.name, sizeof d.name, file);
  ++n_;
  return &d;
}

// ---- sessions

bool IsSession(const _dlldef* s) {
  if (!s) return false;
  std::lock_guard<std::mutex> g(g_liveLock);
  return Live().count(s) != 0 && s->self == s;
}

void SetRemoteSessionHooks(const RemoteSessionHooks& hooks) { g_remote = hooks; }
const RemoteSessionHooks& GetRemoteSessionHooks() { return g_remote; }

std::string MaskPasswords(const char* text) {
  std::string s = text ? text : "";
  for (size_t i = 0; i < s.size(); ++i) {
    // A key starts the text or follows a separator of a device string (a
    // blank, a byte below 32, '&'), a quote that opens it in a row or a ','.
    const unsigned char before = i ? static_cast<unsigned char>(s[i - 1]) : ' ';
    const bool start = before <= ' ' || before == '"' || before == '\'' || before == ',' || before == '&';
    if (!start) continue;
    // A gateway's password: GATE=IPT:user,password,number.
    const bool gate = strncasecmp(s.c_str() + i, "GATE=", 5) == 0;
    if (!gate && strncasecmp(s.c_str() + i, "PASSW", 5) != 0) continue;
    size_t v = i + 5;
    if (!gate) {
      while (v < s.size() && (std::isalnum(static_cast<unsigned char>(s[v])) || s[v] == '_')) ++v;
      if (v >= s.size() || s[v] != '=') continue;
      ++v;
    }
    const bool quoted = v < s.size() && s[v] == '"';
    if (quoted) ++v;
    size_t end = v;
    while (end < s.size() && !(quoted ? s[end] == '"' : (static_cast<unsigned char>(s[end]) <= ' ' || s[end] == '&')))
      ++end;
    if (gate) {
      const size_t user = v + 4;
      if (end < user || strncasecmp(s.c_str() + v, "IPT:", 4) != 0) continue;
      const size_t c1 = s.find(',', user);
      if (c1 == std::string::npos || c1 >= end) continue;
      v = c1 + 1;
      end = std::min(s.find(',', v), end);
    }
    // One mask whatever the secret: its length is not told either.
    s.replace(v, end - v, kPasswordMask);
    i = v + std::strlen(kPasswordMask);
  }
  return s;
}

TS_EXPORT const char* DLL_GetError(int code) {
  switch (code) {
    case kDllOk: return "No error";
    case kDllNoMemory: return "Memory allocation  error";
    case kDllCantLoad: return "Can't load DLL. Check DLL-name in TB_Connections";
    case kDllNoEntry: return "DLL don't have entry point";
    case kDllCnfRead: return "DB TesmoraCNF read error";
    case kDllBadSession: return "Bad dlldef";
    case kDllNoConnection: return "Connection info absent in TesmoraCNF";
    case kDllCantConnect: return "Can't connect to remote host";
    case kDllBadHost: return "Bad remote host name";
    case kDllNoAnswer: return "No answer from host";
    case kDllBadAnswer: return "Bad answer from host";
    case kDllOpenError: return "DLL_Open() error";
    case kDllStartError: return "Error while start driver";
    case kDllOldDriver: return "Необходимо обновить драйвер";
    default: return "Unknown error";
  }
}

TS_EXPORT _dlldef* DLL_Open(uint32_t connid, int* err, const char* server) {
  int dummy = 0;
  if (!err) err = &dummy;
  *err = kDllOk;
  if (const char* why = TsStartError()) {
    DebugMsg("DLL_Open(connid=%u): %s", connid, why);
    *err = kDllOpenError;
    return nullptr;
  }
  auto* s = static_cast<_dlldef*>(CALLOC_DBG(1, sizeof(_dlldef)));
  if (!s) {
    *err = kDllNoMemory;
    return nullptr;
  }
  s->flags = kDllKeepArcBit | kDllEchoXml;
  if (server && *server) {
    const _srvdef* def = GetServer(server);
    if (!def) {
      Free(s);
      *err = kDllBadHost;
      return nullptr;
    }
    if (def->addr[0] && def != &SrvDef[0]) return OpenRemote(s, def, connid, err);
  }
  s->connid = connid;
  // Whatever the driver stamps from now on may reach the cache only later.
  s->opened = s->since = std::max<uint32_t>(static_cast<uint32_t>(ts::Now()), 1);
  PendingMark(s, s->since);
  OpenError fail{kDllOk, ""};
  try {
    if (!CurCashQueInit()) throw OpenError{kDllNoConnection, ""};
    OpenLocal(s);
  } catch (const OpenError& e) {
    fail = e;
  } catch (const std::exception& e) {
    fail = {kDllOpenError, e.what()};
  } catch (...) {
    fail = {kDllOpenError, ""};
  }
  if (fail.code == kDllOk && !fail.text.empty()) fail.code = kDllOpenError;
  if (fail.code == kDllOk) {
    s->self = s;
    AddLive(s);
    return s;
  }
  PendingMark(s, 0);
  delete s->ends;
  s->ends = nullptr;
  *err = fail.code;
  const std::string text = fail.text.empty() ? DLL_GetError(fail.code) : MaskPasswords(fail.text.c_str());
  char line[600];
  std::snprintf(line, sizeof line, "DLL_Open(connid=%u) error '%s'", connid, text.c_str());
  DebugMsg("%s", line);
  // A connection that keeps failing alike is said once a minute, with a count.
  FormatLogRepeats(("DLL_Open " + text).c_str(), connid, 7, "%s", line);
  // The driver instance made for this session goes with it.
  if (s->context && s->drv) {
    try {
      s->drv->DvStopDrv(s->context);
    } catch (...) {
      DebugMsg("DLL_Open(connid=%u): exception in DvStopDrv()", connid);
    }
  }
  Free(s);
  return nullptr;
}

TS_EXPORT int DLL_Control(_dlldef* s, int dev, int cmd, void* ptr) {
  if (!IsSession(s)) return kDllBadSession;
  try {
    switch (dev) {
      case -3: {
        const auto* hook = static_cast<const DllResultHook*>(ptr);
        s->callback = hook ? hook->callback : nullptr;
        s->cbContext = hook ? hook->context : nullptr;
        return 1;
      }
      case -4: {
        const auto* echo = static_cast<const DllXmlEcho*>(ptr);
        s->xml = echo ? echo->doc : nullptr;
        s->node = echo ? echo->node : nullptr;
        return 1;
      }
      case -5:
        s->flags = static_cast<uint32_t>(cmd);
        // A remote kernel files the session's values and keeps its walk: it
        // is told what to file and whether the walk moves the kept pointer
        // (the document and the callback stay here).
        if (s->link) {
          const RemoteSessionHooks& h = g_remote;
          const int remote = static_cast<int>(s->flags & kDllRemoteFlags);
          if (!h.hostDLLControl || h.hostDLLControl(s->link, s->remoteId, -5, remote, nullptr) <= 0)
            DebugMsg("DLL_Control(connid=%u): the remote kernel was not told the session flags %#x", s->connid,
                     static_cast<unsigned>(remote));
        }
        return 1;
      default:
        break;
    }
    // The stop before a close: a local session's driver only (the text
    // does not travel to a remote kernel, whose close stops its driver).
    if (dev == kCtlDriver && cmd == CTL_STOP_SESSIONS) return s->link ? 0 : StopSessions(s, static_cast<const char*>(ptr));
    if (s->link) {
      const RemoteSessionHooks& h = g_remote;
      return h.hostDLLControl ? h.hostDLLControl(s->link, s->remoteId, dev, cmd, ptr) : kDllNoAnswer;
    }
    if (cmd == CTL_STRING && ptr) WalkHanded(s, dev, static_cast<const char*>(ptr));
    if (cmd == CTL_READ_PTR) PointerHanded(s, dev, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ptr)));
    if (cmd == CTL_STATUS && (dev == kCtlAllDevices || dev > 0) && ptr) {
      // A string the driver refuses changes nothing: the caller is told.
      if (s->drv->DvLink(s->context, dev, static_cast<const char*>(ptr)) == 1) return 1;
      DebugMsg("DLL_Control(connid=%u): the driver refused the options of device %d", s->connid, dev);
      return 0;
    }
    s->drv->DvControl(s->context, dev, cmd, reinterpret_cast<intptr_t>(ptr));
  } catch (const std::exception& e) {
    DebugMsg("Exception in DLL_Control(%d,%d): %s", dev, cmd, e.what());
  } catch (...) {
    DebugMsg("Exception in DLL_Control(%d,%d)", dev, cmd);
  }
  return 1;
}

uint32_t DrainedMs(const _dlldef* s) { return ts::TicksSince(s->closing); }

namespace {
std::atomic<const volatile int*> g_stopWord{nullptr};
}  // namespace

TS_EXPORT void DLL_StopWord(const volatile int* stop) { g_stopWord.store(stop); }

const char* SessionStopped() {
  if (std::atomic_ref<uint32_t>(TsShared().bShutdown).load() != 0) return "bShutdown";
  const volatile int* word = g_stopWord.load();
  return word && *word ? "the host program's stop" : nullptr;
}

int StopSessions(_dlldef* s, const char* why) {
  if (!s || s->link || !s->drv || !s->context) return 0;
  const bool server = std::atomic_ref<uint32_t>(TsShared().bShutdown).load() != 0;
  if (!why || !*why) why = server ? kEndServerStopped : kEndSessionClosed;
  try {
    return s->drv->DvControl(s->context, kCtlDriver, CTL_STOP_SESSIONS, reinterpret_cast<intptr_t>(why)) == 1 ? 1 : 0;
  } catch (...) {
    DebugMsg("DLL_Close(connid=%u): exception in the driver's stop", s->connid);
    return 0;
  }
}

namespace {
thread_local uint32_t tCloseLeft = 0;

// Takes what the driver holds into the session until it hands over no more;
// false when it still did after kCloseDrainMs of taking.
bool TakeDriverValues(_dlldef* s) {
  constexpr int kTake = 100;
  const uint32_t start = ts::TickCount();
  trend vars[kTake];
  for (;;) {
    const int n = std::min(s->drv->DvGetVar(s->context, vars, kTake), kTake);
    if (n <= 0) return true;
    FileRecords(s, vars, n);
    if (ts::TicksSince(start) >= kCloseDrainMs) return false;
  }
}
}  // namespace

TS_EXPORT uint32_t DLL_CloseLeft() { return tCloseLeft; }

void InstallationRefused(uint32_t counts[3]) {
  if (!counts) return;
  const cashrefused r = CurCashQueInit() ? CurCashRefused() : cashrefused{};
  counts[0] = r.block;
  counts[1] = r.trend;
  counts[2] = r.dropped;
}

namespace {
// Refusals remote closes of this process told, by cause (they wrap as the
// installation's counts do).
std::atomic<uint32_t> gRemoteRefused[3];

// Waits for the server to file, then gives the counts of `counts` since
// `before`.
int AwaitFiledWith(void (*counts)(uint32_t[3]), const uint32_t before[3], uint32_t since[3]) {
  const int filed = CurCashQueInit() ? CurCashAwaitFiled() : 1;
  uint32_t now[3];
  counts(now);
  // Counts wrap as words do: the difference is what came since.
  for (int i = 0; i < 3 && since; ++i) since[i] = before ? now[i] - before[i] : 0;
  return filed;
}
}  // namespace

int AwaitInstallationFiled(const uint32_t before[3], uint32_t since[3]) {
  return AwaitFiledWith(InstallationRefused, before, since);
}

TS_EXPORT void DLL_RefusedCounts(uint32_t counts[3]) {
  if (!counts) return;
  InstallationRefused(counts);
  for (int i = 0; i < 3; ++i) counts[i] += gRemoteRefused[i].load();
}

TS_EXPORT int DLL_AwaitFiled(const uint32_t before[3], uint32_t since[3]) {
  return AwaitFiledWith(DLL_RefusedCounts, before, since);
}

TS_EXPORT int DLL_Close(_dlldef* s) {
  tCloseLeft = 0;
  if (!IsSession(s)) return kDllBadSession;
  int ok = 1;
  try {
    if (s->link) {
      s->self = nullptr;
      ForgetLive(s);
      const RemoteSessionHooks& h = g_remote;
      // A close the remote kernel did not answer may have left what its
      // session read unstored: the caller is told, the count is not known.
      // One it answered gives its own close's result and count, told here
      // as the local close tells them.
      int closed = 0;
      uint32_t left = 0, refused[3] = {};
      const int answered = h.hostDLLClose ? h.hostDLLClose(s->link, s->remoteId, &closed, &left, refused) : 0;
      if (answered == 1) {
        // What the remote server refused of the values once it took them
        // is this process's to tell, as the installation's own refusals.
        const uint64_t n = uint64_t{refused[0]} + refused[1] + refused[2];
        for (int i = 0; i < 3; ++i) gRemoteRefused[i].fetch_add(refused[i]);
        if (n)
          FormatLog(7, "@2DLL_Close(connid=%u): удалённый сервер не сохранил %llu значений при записи в БД", s->connid,
                    static_cast<unsigned long long>(n));
      }
      if (answered != 1) {
        FormatLog(7, "@2DLL_Close(connid=%u): удалённое ядро не ответило на закрытие сессии", s->connid);
        closed = 0;
        left = 0;
      } else if (closed != 1 && left) {
        FormatLog(7, "@2DLL_Close(connid=%u): сервер не принял %u значений", s->connid, left);
        tCloseLeft = left;
      } else if (closed != 1) {
        FormatLog(7, "@2DLL_Close(connid=%u): удалённое ядро закрыло сессию с ошибкой", s->connid);
      }
      if (h.hostDelete) h.hostDelete(s->link);
      Free(s);
      return closed == 1 ? 1 : 0;
    }
    // The driver stops first: a device session under way ends (its end
    // message and end code queued) before the drain takes what it holds,
    // and no session begins behind it.
    StopSessions(s);
    // Pending messages and values are handled; a driver that keeps talking
    // cannot hold the close for longer than the drain time, and neither can
    // a ring without room: its posts wait for room until then at most.
    s->closing = ts::TickCount() | 1;
    PostWaitBound bound(s->closing + kCloseDrainMs);
    int code = 0;
    char buf[512];
    while (DLL_CheckMsg(s, &code, buf, sizeof buf) > 0)
      if (DrainedMs(s) >= kCloseDrainMs) break;
    if (DrainedMs(s) >= kCloseDrainMs)
      DebugMsg("DLL_Close(connid=%u): driver still talking after %u ms", s->connid, kCloseDrainMs);
    // Then every value the driver still holds is taken into the session
    // (stopping the driver would throw them away): what the ring does not
    // take is counted below. Only a driver that never runs dry is cut off,
    // after another drain time of taking, and the close says so.
    bool dry = TakeDriverValues(s);
    // Its thread may still make values until it stops, and the stop throws
    // away what it holds: a driver that can be stopped apart is stopped
    // first, for the drain time at most, and what it made by then is taken.
    if (dry && s->drv->DvControl(s->context, kCtlDriver, CTL_HALT, kCloseDrainMs) >= 0) dry = TakeDriverValues(s);
    // The walk states the driver reported are kept once what it read before
    // them is in the ring (FlushResults).
    if (dry) WalksTaken(s);
    if (!dry)
      FormatLog(7, "@2DLL_Close(connid=%u): драйвер передавал значения ещё %u мс после опроса, остальные не приняты",
                s->connid, kCloseDrainMs);
    FlushResults(s);
    if (!dry) ok = 0;
  } catch (const std::exception& e) {
    DebugMsg("Exception in DLL_Close(): %s", e.what());
    ok = 0;
  } catch (...) {
    DebugMsg("Exception in DLL_Close()");
    ok = 0;
  }
  // Also after a fault on the way: what the session holds is not handed over.
  if (const uint32_t left = HeldValues(s)) {
    // The ring had no room within the drain time (or the server stopped
    // or is gone): the session failed, and its caller is told how many.
    FormatLog(7, "@2DLL_Close(connid=%u): сервер не принял %u значений", s->connid, left);
    tCloseLeft = left;
    ok = 0;
  }
  s->self = nullptr;
  ForgetLive(s);
  PendingMark(s, 0);  // what it read is posted; later values are not taken
  try {
    s->drv->DvStopDrv(s->context);
  } catch (...) {
    DebugMsg("Exception in DvStopDrv()");
  }
  ts::SleepMs(200);
  ts::SleepMs(300);
  delete s->held;  // what the server did not take is counted above
  s->held = nullptr;
  delete s->ends;
  s->ends = nullptr;
  delete s->walks;  // a state whose values were not handed over is not kept
  s->walks = nullptr;
  std::memset(static_cast<void*>(s), 0, sizeof *s);
  Free(s);
  return ok;
}
