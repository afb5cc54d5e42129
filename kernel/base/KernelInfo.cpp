// Kernel information lists, the self-test, device link quality and the
// continuous poll's progress callback.
#include "base/KernelInfo.h"

#include <errno.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "CLocale.h"
#include "cache/CashQue.h"
#include "Clock.h"
#include "base/Log.h"
#include "base/MMapPool.h"
#include "base/Portable.h"
#include "Process.h"
#include "base/React.h"
#include "base/Registry.h"
#include "base/Settings.h"
#include "base/TIMES.h"
#include "base/Tesmora.h"
#include "cache/hrConfig.h"

namespace {

// Answers questions about the running kernel with text lines handed one at a time to a caller's
// callback, reports its health and tracks the link quality of devices. TesmoraEnum wraps its
// callback for TesmoraEnum2, which checks the arguments and lets Enum pick the list. The cache
// lists read entries under the cache lock and call back after releasing it, while SelfTest reads
// the cache without that lock. LineQuality holds the lock throughout and writes its result to both
// registry and cache entry. gSeams carries the replaceable functions that lists 6, 8, 9 and 11
// depend on.
KernelInfoSeams gSeams;

constexpr int kVersHi = 3, kVersLo = 1, kBuild = 9200;
constexpr const char* kCopyright = "Copyright (C) Halvik GmbH";
constexpr const char* kDependsPool = "TesmoraDLL_Depends";
constexpr int kMaxLine = 255;
constexpr int kMaxSourceDepth = 64;

// Text beyond 1023 bytes is cut, so a long name or link shortens the line instead of overrunning
// the buffer.
__attribute__((format(printf, 1, 2))) std::string Fmt(const char* fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

// Hands a copy of the line to the callback (which may write into it).
int Emit(TsEnum2Cb cb, uintptr_t arg, void* user, const std::string& line) {
  // The copy dies when this call returns, so a callback that needs the line later must store its
  // own.
  std::string copy = line;
  return cb(copy.data(), arg, user);
}

// The length is bounded by kMaxCashString, so a string without a terminator cannot run on; an
// offset that yields no string gives an empty one.
std::string CashText(uint32_t off) {
  const char* s = StrCash(static_cast<int>(off));
  return s ? std::string(s, strnlen(s, kMaxCashString)) : std::string();
}

// ---- list 11 ----

struct SourceWalk {
  // List 4 uses this struct too, but only for these three callback fields; its rows and path stay
  // empty.
  TsEnum2Cb cb;
  uintptr_t arg;
  void* user;
  // Copied once before the walk, so every level of the recursion sees the same table and needs no
  // pool lock.
  std::vector<DependRow> rows;
  std::vector<uint32_t> path;  // parameters being expanded (cycle guard)
};

// 0 when the parameter is not in the cache.
int Sources(SourceWalk& w, uint32_t oid, uint32_t from, uint32_t to) {
  uint32_t calc = 0, memInd = 0, period = 0;
  std::string serial;
  {
    // The block copies what is needed and then drops the lock, so neither the callback nor the
    // recursion below runs while holding it.
    CASH_LOCK(guard);
    cashcnf* e = CurCashGet(kKindParam, oid & kIdMask, 0);
    if (!e) return 0;
    calc = e->Calc;
    memInd = e->MemInd;
    period = e->Period;
    // The device's serial comes first; the parameter's own is used when there is no device or its
    // serial is empty.
    cashcnf* dev = e->DevId ? CurCashGet(kKindDevice, e->DevId, 0) : nullptr;
    serial = dev ? CashText(dev->dev.oSerial) : std::string();
    if (serial.empty()) serial = CashText(e->oSerial);
  }
  // Calc 0 or 5 ends the descent: the parameter itself is reported as a source. Other values are
  // followed down through the dependency rows.
  if (calc == 0 || calc == 5) {
    Emit(w.cb, w.arg, w.user,
         Fmt("SERIAL=%s MEMIND=%u PERIOD=%d FROM=%u TO=%u OID=%d", serial.c_str(), memInd, static_cast<int>(period),
             from, to, static_cast<int>(oid & kIdMask)));
    return 1;
  }
  const uint32_t self = oid & kIdMask;
  // The path holds only the ancestors of the current parameter. One reached through two separate
  // branches is therefore reported twice, while one that depends on itself is cut here. The size
  // check also bounds the recursion for very long chains.
  if (std::find(w.path.begin(), w.path.end(), self) != w.path.end() || w.path.size() >= kMaxSourceDepth) {
    DebugMsg("TesmoraEnum2(11): dependency loop at %u", self);
    return 1;
  }
  w.path.push_back(self);
  for (const DependRow& r : w.rows) {
    // Rows being removed, rows of other parameters and rows outside the time range are passed
    // over. The end of the request is exclusive, the end of a row inclusive: for 100 to 200, a row
    // of 50 to 100 is followed and a row of 200 to 300 is not.
    if (r.BaseId == 0 || r.ObjId != self || !(r.from < to && from <= r.to)) continue;
    // The start is adjusted to the source's own period and carried down to deeper levels; the end
    // stays as asked. A source missing from the cache adds no line, and the walk goes on.
    Sources(w, r.BaseId, ReduceSecond(from, static_cast<int>(r.basePeriod), 0), to);
  }
  w.path.pop_back();
  return 1;
}

// The channel a list-6 argument names; NULL when none.
notif* Channel(uintptr_t arg) {
  if (!CashQue) return nullptr;
  // Small values are channel numbers. Anything else is only compared with the channels' addresses
  // and never dereferenced, so a stray pointer just finds no channel.
  if (arg < 4) return &CashQue->Notif[arg];
  for (notif& ch : CashQue->Notif)
    if (reinterpret_cast<uintptr_t>(&ch) == arg) return &ch;
  return nullptr;
}

int Drain(const char* line, void* ctx) {
  auto* w = static_cast<SourceWalk*>(ctx);
  return Emit(w->cb, w->arg, w->user, line);
}

// The two-argument callback travels in the user pointer, which is why it is cast back here.
int EnumAdapter(char* line, uintptr_t arg, void* user) {
  return reinterpret_cast<TsEnumCb>(user)(line, arg);
}

int Enum(TsEnum2Cb cb, int list, uintptr_t arg, void* user) {
  switch (list) {
    case 0:
      for (int i = 0; i < nSrvDef && i < kMaxSrvDef; ++i) {
        const _srvdef& s = SrvDef[i];
        if (!Emit(cb, arg, user,
                  Fmt("NAME=\"%s\" FLAG=%d SQL=\"%s\" LINK=\"%s\"", s.name, s.flags, s.sqltype, s.link)))
          break;
      }
      return 1;
    case 1:
      for (int i = 0; i < nSrvDef && i < kMaxSrvDef; ++i)
        if (!Emit(cb, arg, user, SrvDef[i].name)) break;
      return 1;
    case 2: {
      CurCashQueInit();
      // The line is given even without a cache; ISSERVICE is then 0.
      const int noGui = CashQue ? static_cast<int>(std::atomic_ref<uint32_t>(CashQue->bNoGui).load()) : 0;
      const int nproc = std::atomic_ref<int32_t>(TsShared().TsProcessCounter).load();
      Emit(cb, arg, user,
           Fmt("ISSERVICE=%d NPROC=%d MAXOBJ=%d VERSHI=%d VERSLO=%d BUILD=%d CALCDAYH=%d CALCMOND=%d NAME=\"%s\" "
               "COPYRIGHT=\"%s\"",
               noGui ? 1 : 0, nproc, MaxObjects, kVersHi, kVersLo, kBuild, CALCDAYH.load(), CALCMOND.load(),
               InstallName, kCopyright));
      return 1;
    }
    case 3: {
      // The last definition with flag 0x08 wins, and the first one serves when none has it: flags
      // on entries 1 and 3 pick entry 3.
      int pick = 0;
      for (int i = 0; i < nSrvDef && i < kMaxSrvDef; ++i)
        if (SrvDef[i].flags & 0x08) pick = i;
      Emit(cb, arg, user, SrvDef[pick].name);
      return 1;
    }
    case 4: {
      SourceWalk w{cb, arg, user, {}, {}};
      ReactDrain(Drain, &w);
      return 1;
    }
    case 6: {
      if (!gSeams.notifChk || !CurCashQueInit()) return 1;
      notif* ch = Channel(arg);
      if (!ch) return 1;
      for (;;) {
        // The line is built under the lock because the entry belongs to the shared cache, then
        // handed over after the lock is released. The C locale keeps the decimal point of CUR
        // independent of the user's settings.
        std::string line;
        {
          CASH_LOCK(guard);
          cashcnf* e = gSeams.notifChk(ch);
          if (!e) break;
          ScopedCLocale c;
          line = Fmt("OID=%d CUR=%g TM=%d", static_cast<int>(e->oid & kIdMask), e->vCur, static_cast<int>(e->tCur));
        }
        if (!Emit(cb, arg, user, line)) break;
      }
      return 1;
    }
    case 8: {
      std::vector<DependRow> rows;
      CopyDepends(&rows);
      for (const DependRow& r : rows) {
        // An argument of 0 lists the rows of all parameters; otherwise only those whose ObjId
        // equals it.
        if (r.BaseId == 0 || (arg != 0 && r.ObjId != static_cast<uint32_t>(arg))) continue;
        if (!Emit(cb, arg, user,
                  Fmt("PARENTID=%u CHILDID=%u VARNUM=%d FROM=%u TO=%u CHILDPER=%d PARENTPER=%d", r.BaseId, r.ObjId,
                      static_cast<int>(r.VarNumb), r.from, r.to, static_cast<int>(r.childPeriod),
                      static_cast<int>(r.basePeriod))))
          break;
      }
      return 1;
    }
    case 9: {
      if (!gSeams.calcTest || !CurCashQueInit()) return 1;
      // Twice the 256 bytes that the calcTest contract asks for. A parameter not in the cache
      // leaves RZ at 0 and puts the reason here.
      char err[512] = "";
      int rz = 0;
      {
        CASH_LOCK(guard);
        cashcnf* e = CurCashGet(kKindParam, static_cast<uint32_t>(arg) & kIdMask, 0);
        if (e) rz = gSeams.calcTest(e, err);
        else std::snprintf(err, sizeof err, "parameter %u is not in the cache", static_cast<uint32_t>(arg) & kIdMask);
      }
      Emit(cb, arg, user, Fmt("RZ=%d TEXT=\"%s\"", rz, SafeStr(err)));
      return 1;
    }
    case 10:
      TesmoraEnumProcess(cb, arg, user);
      return 1;
    case 11: {
      if (!arg || !CurCashQueInit()) return 0;
      TsEnumRange range;
      // Copying the record means the caller's address need not be aligned.
      std::memcpy(&range, reinterpret_cast<const void*>(arg), sizeof range);
      SourceWalk w{cb, arg, user, {}, {}};
      CopyDepends(&w.rows);
      return Sources(w, range.oid, range.from, range.to);
    }
    default:
      return 1;  // 5, 7, 12
  }
}

// ---- self-test ----

struct Report {
  TsSelfTestCb cb;
  int alarms = 0;
  void Line(int code, const std::string& text) {
    if (!cb) return;
    std::string copy = text;
    cb(code, copy.data());
  }
  void Alarm(const std::string& text) {
    // Counted even without a callback, so SelfTest still returns the number of alarms when nobody
    // reads the lines.
    ++alarms;
    Line(1, text);
  }
};

// Signed 64-bit arithmetic makes a time in the future negative instead of huge: now 1000 and t
// 1005 give -5, which passes no age limit.
int64_t Age(int64_t now, uint32_t t) { return now - static_cast<int64_t>(t); }

}  // namespace

// Replaces all entries at once; those the caller leaves unset take the struct's defaults, so
// notifChk goes back to NotifChk.
void SetKernelInfoSeams(const KernelInfoSeams& seams) { gSeams = seams; }
const KernelInfoSeams& GetKernelInfoSeams() { return gSeams; }

bool CopyDepends(std::vector<DependRow>* rows) {
  // Cleared first, so a failed copy by the default reader leaves no stale rows behind.
  rows->clear();
  if (gSeams.copyDepends) return gSeams.copyDepends(rows);
  std::unique_ptr<mmappool, MMPoolCloser> pool(MMPoolOpen(kDependsPool));
  if (!pool) return false;
  MMPOOL_LOCK(guard, pool.get());
  const char* base = static_cast<const char*>(MMPoolView(pool.get()));
  const uint32_t size = pool->view->size;
  if (!base || size < 8) return false;
  // The pool starts with a 4-byte row count, and the rows begin at byte 8.
  int32_t count = 0;
  std::memcpy(&count, base, 4);
  // The stored count is limited to what the pool can hold: 368 bytes have room for (368 - 8) / 36
  // = 10 rows, so a count of 12 copies 10 and a negative one copies none.
  const uint32_t room = (size - 8) / sizeof(DependRow);
  const uint32_t n = count > 0 ? std::min(static_cast<uint32_t>(count), room) : 0;
  rows->resize(n);
  if (n) std::memcpy(rows->data(), base + 8, n * sizeof(DependRow));
  return true;
}

// Up to four results can be used in one expression; a fifth call on the same thread overwrites the
// first. A time that cannot be converted gives an empty string.
const char* Tm2Str(uint32_t time) {
  thread_local char bufs[4][32];
  thread_local unsigned next = 0;
  char* buf = bufs[next++ & 3];
  const time_t t = static_cast<time_t>(time);
  struct tm tm;
  if (!localtime_r(&t, &tm) || !std::strftime(buf, 32, "%d/%H:%M:%S", &tm)) buf[0] = 0;
  return buf;
}

void TesmoraEnumProcess(TsEnum2Cb callback, uintptr_t arg, void* user) {
  if (!callback) return;
  for (uint32_t pid : ts::ListProcesses()) {
    appdata a;
    if (!ReadAppData(pid, &a, nullptr)) continue;
    std::string head = Fmt("PID=%d NAME=\"", static_cast<int>(pid));
    std::string tail = Fmt("\" AT=%s", Tm2Str(a.startTime));
    std::string path = a.modulePath;
    // Only the path is shortened, so the closing quote and AT always survive. A 15-character head
    // and a 16-character tail leave 224 of the 255 characters for it.
    const size_t room = kMaxLine - head.size() - tail.size();
    if (path.size() > room) path.resize(room);
    if (!Emit(callback, arg, user, head + path + tail)) break;
  }
}

TS_EXPORT int TesmoraEnum2(TsEnum2Cb callback, int list, uintptr_t arg, void* user) {
  if (!callback || list < 0 || list > 12 || TsStartError()) return 0;
  try {
    return Enum(callback, list, arg, user);
  } catch (const std::exception& e) {
    // An exception must not leave the exported function; the list ends where it was and still
    // counts as accepted.
    DebugMsg("TesmoraEnum2(%d): %s", list, e.what());
    return 1;
  }
}

TS_EXPORT int TesmoraEnum(TsEnumCb callback, int list, uintptr_t arg) {
  // Checked here because TesmoraEnum2 sees only EnumAdapter, which is never null.
  if (!callback) return 0;
  return TesmoraEnum2(EnumAdapter, list, arg, reinterpret_cast<void*>(callback));
}

TS_EXPORT int SelfTest(int, TsSelfTestCb callback) {
  if (TsStartError()) return 0;
  Report r{callback};
  try {
    const int64_t now = ts::Now();
    bool cacheThere = false;
    for (const char* name : {"TesmoraDLL_CashQue", "TesmoraDLL_Depends", "TesmoraDLL_ReactLst", "TesmoraDLL_Dict",
                             "TesmoraDLL_Registry"}) {
      // Cleared so that an old error is not blamed on this pool; if the failed open sets none,
      // ENOENT is reported.
      errno = 0;
      const _mmaphdr* h = MMPoolGet(name);
      if (!h) {
        r.Alarm(Fmt("ALARM=MMPOOL TXT=\"Ошибка %d при открытии %s\"", errno ? errno : ENOENT, name));
        continue;
      }
      _mmaphdr copy;
      // The header is copied so that the pool can be released before the callback runs.
      std::memcpy(&copy, h, sizeof copy);
      MMPoolUnget(h);
      if (std::strcmp(name, "TesmoraDLL_CashQue") == 0) cacheThere = true;
      r.Line(0, Fmt("MMP=%s ST=%d AT=%s PID=%d", name, copy.lockCount, Tm2Str(copy.time),
                    static_cast<int>(copy.ownerProcess)));
      if (copy.lockCount > 0 && Age(now, copy.time) > 120)
        r.Alarm(Fmt("ALARM=MMP TXT=\"%s занят %ds\"", name, static_cast<int>(Age(now, copy.time))));
    }

    TsSharedSection& shared = TsShared();
    for (uint32_t& slot : shared.TsProcess) {
      const uint32_t pid = std::atomic_ref<uint32_t>(slot).load();
      if (!pid) continue;
      appdata a;
      int err = 0;
      if (!ReadAppData(pid, &a, &err)) {
        r.Line(0, Fmt("WARN=PROC PID=%d TXT=\"Ошибка %d открытия регистрационного блока\"", static_cast<int>(pid), err));
        continue;
      }
      r.Line(0, Fmt("PROC=%d AT=%s PATH=\"%s\"", static_cast<int>(pid), Tm2Str(a.startTime), a.modulePath));
    }

    if (cacheThere && CurCashQueInit()) {
      // Read without the lock: the self-test must work while a lock is stuck.
      const uint32_t used = std::min(std::atomic_ref<uint32_t>(CashQue->nCash).load(),
                                     std::atomic_ref<uint32_t>(CashQue->szCash).load());
      // The used count is capped by the table size, which keeps the index inside the table. Entry
      // 0 is skipped.
      for (uint32_t i = 1; i < used; ++i) {
        cashcnf e;
        std::memcpy(&e, CashEntry(i), sizeof e);
        if ((e.oid & kKindMask) != kKindPort || (e.flags & kCashDeleted) || !e.mod.tActivity) continue;
        const atmodem& m = e.mod;
        const std::string name = CashText(e.oName);
        std::string line = Fmt("MDM=\"%s\" ID=%d ST=%d AT=%s LV=%s", name.c_str(), static_cast<int>(e.oid & kIdMask),
                               static_cast<int>(m.InUse), Tm2Str(m.tStart), Tm2Str(m.tActivity));
        if (m.OwnerPid) line += Fmt(" PID=%d", static_cast<int>(m.OwnerPid));
        if (m.OwnerTid) line += Fmt(" TID=%d", static_cast<int>(m.OwnerTid));
        line += Fmt(" EV=\"%s\"", CashText(m.oEvent).c_str());
        r.Line(0, line);
        const int64_t idle = Age(now, m.tActivity);
        // Only modems in use are judged. Idle for 361 seconds or more is a counted alarm; 181 to
        // 360 seconds gives a warning line with code 1 that does not raise the returned number.
        if (m.InUse > 0 && idle > 360)
          r.Alarm(Fmt("ALARM=MDM TXT=\"Модем %s неактивен %ds\"", name.c_str(), static_cast<int>(idle)));
        else if (m.InUse > 0 && idle > 180)
          r.Line(1, Fmt("WARN=MDM TXT=\"Модем %s неактивен  уже %ds\"", name.c_str(), static_cast<int>(idle)));
      }
    }

    const uint32_t live = std::atomic_ref<uint32_t>(shared.StartTime).load();
    const uint32_t tid = CashQue ? std::atomic_ref<uint32_t>(CashQue->tidMain).load() : 0;
    const uint32_t waiting = CashQue ? std::atomic_ref<uint32_t>(CashQue->nPost).load() : 0;
    r.Line(0, Fmt("MTHREAD=%d LIVE=%s WBUF=%d", static_cast<int>(tid), Tm2Str(live), static_cast<int>(waiting)));
    // A StartTime of 0 means there is no sign of life to judge, so no alarm is raised.
    if (live && Age(now, live) > 120) {
      const uint32_t mark = CashQue ? std::atomic_ref<uint32_t>(CashQue->TrapMT).load() : 0;
      FormatLog(7, "@2MainThread не проявляет активность, строка кода %d", static_cast<int>(mark));
      r.Alarm(Fmt("ALARM=MTHREAD TXT=\"Не проявляет активность %ds\"", static_cast<int>(Age(now, live))));
    }

    const uint32_t pid = ts::CurrentProcessId();
    uint64_t mem = 0, peak = 0;
    ts::ProcessMemory(pid, &mem, &peak);
    const int handles = std::max(ts::ProcessHandleCount(pid), 0);
    r.Line(0, Fmt("PINFO=%d HANDLES=%d MEM=%dM MAXMEM=%dM", static_cast<int>(pid), handles,
                  static_cast<int>(mem / 1000000), static_cast<int>(peak / 1000000)));
  } catch (const std::exception& e) {
    DebugMsg("SelfTest(): %s", e.what());
  }
  return r.alarms;
}

// ---- link quality ----

void LineQuality(cashcnf* device, int delta, uint32_t connId) {
  if (!device || (device->oid & kKindMask) != kKindDevice) return;
  try {
    CASH_LOCK(guard);
    cashdev& d = device->dev;
    const uint32_t key = d.hReg;
    int32_t alt = 0, lq = static_cast<int32_t>(d.LQ);
    // The mere presence of AlterConn in the registry marks a device with a backup connection; its
    // value, 0 or 1, tells which one is active.
    const bool backup = key && MyRegGetVal(key, "AlterConn", &alt, 4, nullptr) != 0;
    if (key) MyRegGetVal(key, "LQ", &lq, 4, nullptr);
    const std::string serial = CashText(d.oSerial), name = CashText(device->oName);

    bool forcedBack = false;
    if (connId == d.ConnId && alt == 1) {
      // A success on the main connection while the backup is active forces the switch back. With
      // LQ 90 and a limit of 20, 90 - 100 is clamped to 0, falls below the limit, and the branch
      // below sets alt to 0 and the quality to 100. Without EnableAuto the result is ignored.
      forcedBack = delta >= 1 && d.EnableAuto;
      delta = forcedBack ? -100 : 0;
    } else if (connId == d.ConnId2 && alt == 0) {
      // A result from the backup connection says nothing about the active main one, so the quality
      // stays as it is.
      delta = 0;
    }
    int q = std::clamp(lq + delta, 0, 100);
    const int lim = static_cast<int>(d.LQlim0);
    int state;
    if (q == 100) {
      state = 21;
    } else if (q < lim) {
      if (!backup || !d.EnableAuto) {
        state = 22;
      } else {
        if (alt == 0) {
          alt = 1;
          // Log adds 1 to the number after '@' to find the reaction, hence the subtraction:
          // ReactOFF 7 is written as @6 and looked up as 7.
          FormatLog(5, "@%d %s : Установлен режим резервного соединения", static_cast<int>(d.ReactOFF) - 1,
                    serial.c_str());
        } else {
          alt = 0;
          FormatLog(5, "@%d %s : Установлен режим основного соединения", static_cast<int>(d.ReactON) - 1,
                    serial.c_str());
        }
        MyRegCrKey(key, "AlterConn", kRegInt32, &alt);
        // The newly chosen connection starts with full quality; otherwise the next failure would
        // switch straight back.
        q = 100;
        state = 21;
      }
      // A switch back after a success on the main connection is no loss of link.
      if (d.OK == 1 && !forcedBack) {
        // Clearing OK makes the loss be logged once, not at every further failure.
        d.OK = 0;
        if (d.ReactOFF) FormatLog(5, "@%dПотеря связи с '%s'", static_cast<int>(d.ReactOFF) - 1, name.c_str());
      }
    } else {
      state = 24;
    }
    // On the backup connection, 21 becomes 26 and 24 becomes 27; 22 stays the same.
    if (backup && alt == 1) state = state == 21 ? 26 : state == 24 ? 27 : state;
    if (key) {
      // The items keep the types the loader gives them, so a reload reads them back.
      const float ok = d.OK ? 1.0f : 0.0f;
      MyRegCrKey(key, "OK", kRegFloat, &ok);
      MyRegCrKey(key, "LQ", kRegInt32, &q);
      MyRegCntrl(key, 0x1000000u + static_cast<uint32_t>(state));
    }
    d.LQ = static_cast<uint32_t>(q);
    // Recovery needs a real success and a quality strictly above the limit. With a limit of 20, 19
    // loses the link, 20 changes nothing and 21 after a success restores it.
    if (q > lim && delta > 0 && d.OK == 0) {
      d.OK = 1;
      if (d.ReactON) FormatLog(5, "@%dВосстановление связи с '%s'", static_cast<int>(d.ReactON) - 1, name.c_str());
    }
  } catch (const std::exception& e) {
    DebugMsg("LineQuality(): %s", e.what());
  }
}

// ---- progress of the continuous poll ----

int EventProc2(const char* text, uint32_t startTime) {
  // Beside the other values of continuous polling (Active, Info …).
  if (text && *text && std::strcmp(text, "\n") != 0) {
    // Must come before hrConfigNotif is used as the key. Empty text or a lone line break leaves
    // the last event as it was.
    Check_hrConfig();
    // The text goes through "%s" so that percent signs in it are not read as format directives.
    MyRegCrKey(hrConfigNotif, "LastEvent", kRegText, "%s", text);
  }
  return ts::Now() - static_cast<int64_t>(startTime) > 300 ? 555 : 0;
}
