// What a driver session reports: key=value lines carried out by the kernel,
// other messages handed to the opener, value records filed through the
// session's sorted batch; lines forwarded to the main thread.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cache/Atoms.h"
#include "CLocale.h"
#include "DevRecords.h"
#include "cache/CashQue.h"
#include "Clock.h"
#include "cache/CurCashProcess.h"
#include "base/Log.h"
#include "base/Portable.h"
#include "cache/PostRing.h"
#include "base/Registry.h"
#include "drivers/PendingValues.h"
#include "drivers/ReadPointers.h"
#include "drivers/RunDLL.h"
#include "base/Tesmora.h"
#include "base/ThrLog.h"
#include "base/ZelXML.h"

namespace {

constexpr int kLineCopy = kMsgMaxText + 3;  // a message's whole text, and room to tell a longer one
constexpr int kLinePairs = 20;  // 19 pairs and the closing one
constexpr int kVarBatch = 100;
constexpr uint32_t kSendWaitMs = 30000;
// How long the server may still answer a line once a stop came.
constexpr uint32_t kStopGraceMs = 1000;
// When a wait for the server first saw the stop (its tick with bit 0 set),
// 0 while none did.
std::atomic<uint32_t> gStopSeen{0};
constexpr uint32_t kArcBit = 0x10000000;

uint32_t NowSec() { return static_cast<uint32_t>(ts::Now()); }

uint32_t U32(const char* text) { return text ? static_cast<uint32_t>(std::strtoul(text, nullptr, 10)) : 0; }

double Number(const char* text) {
  ScopedCLocale c;
  return text ? std::atof(text) : 0.0;
}

bool StartsWith(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

std::string Str(uint32_t field) {
  const char* t = StrCash(static_cast<int>(field));
  return t ? t : "";
}

struct Line {
  char text[kLineCopy];
  KeyPar pairs[kLinePairs];
  bool reads = false;
  explicit Line(const char* from) {
    const size_t n = strnlen(from, sizeof text - 1);  // longer lines are cut
    std::memcpy(text, from, n);
    text[n] = 0;
    // A cut line does not read: a number cut short could.
    reads = Syntax(text, pairs, kLinePairs) > 0 && from[n] == 0;
  }
  const char* Get(const char* key) const { return GetPar(pairs, key); }
  const char* First() const { return pairs[0].value; }
};

// The log says a lost line once a minute per kind of line and reason, the
// others of that kind counted: one kind said hides no other (a line the walk
// relies on is never hidden behind a new device's).
uint32_t LostKind(const char* text, const char* why) {
  uint32_t h = 2166136261u;
  const auto mix = [&](unsigned char c) { h = (h ^ c) * 16777619u; };
  for (const char* p = text; *p && *p != '=' && *p != ' '; ++p) mix(static_cast<unsigned char>(*p));
  mix(0);
  for (const char* p = why; *p; ++p) mix(static_cast<unsigned char>(*p));
  return h;
}

// No walk state of the session is kept from now on (the states not kept yet
// are dropped too): the next session reads again what this one lost.
void KeepNoWalk(_dlldef* s) {
  s->linesLost = true;
  if (s->walks) {
    s->walks->reported.clear();
    s->walks->due.clear();
  }
}

// A value the driver handed over in a line the kernel cannot file (no
// object, no time, a line that does not read whole): said, once a minute
// with the count of the others, and counted with the values the
// configuration lacks, so that the poll that read it fails naming it. A
// stored value lost keeps no walk past it either: the next session reads
// it again.
void ValueLineLost(_dlldef* s, const char* text, const char* why, bool archive) {
  FormatLogRepeats("Driver value line lost", LostKind(text, why), 7,
                   "@2DLL_CheckMsg(): строка драйвера '%.200s' %s: её значение не сохранено%s",
                   MaskPasswords(text).c_str(), why, archive ? ", обход устройства в этой сессии не запоминается" : "");
  CurCashRefuse(&cashrefused::dropped, 1);
  if (archive) KeepNoWalk(s);
}

// A line the kernel carries out through the main thread that did not get
// carried out (`why`: the ring did not take it, or the main thread did not
// answer that it did): said, once a minute with the count of the others.
// One that carries what the walk relies on (an event of the meter's log, a
// report file, a device key) also ends the keeping of the session's walk
// (KeepNoWalk), so that the next session reads those again.
void LineLost(_dlldef* s, const char* text, const char* why, bool walk) {
  FormatLogRepeats("Driver line lost", LostKind(text, why), 7, "@2DLL_CheckMsg(): строка драйвера '%.200s' %s%s",
                   MaskPasswords(text).c_str(), why, walk ? ", обход устройства в этой сессии не запоминается" : "");
  if (walk) KeepNoWalk(s);
}

// "ARC=" and "CUR=" lines: one value of an object.
void ValueLine(_dlldef* s, const char* text, const Line& l, bool archive) {
  const uint32_t oid = U32(l.Get("OID"));
  const uint32_t tm = U32(l.Get("TM"));
  if (oid == 0 || tm == 0) {
    DebugMsg("Uncomplete '%s'", MaskPasswords(text).c_str());
    ValueLineLost(s, text, oid == 0 ? "не называет параметр (OID)" : "не называет время (TM)", archive);
    return;
  }
  const char* attr = l.Get("ATTR");
  OnResult(s, archive ? oid | kArcBit : oid, tm, Number(text + 4), attr ? U32(attr) : 1);
}

struct ParamRef {
  uint32_t id = 0, devId = 0, memInd = 0, type = 0, period = 0;
};

bool FindParam(uint32_t memInd, const char* serial, ParamRef* out) {
  CASH_LOCK(lock);
  cashcnf* e = FindByMemInd(memInd, serial);
  if (!e) return false;
  *out = {e->oid & kIdMask, e->DevId, e->MemInd, e->Type, e->Period};
  return true;
}

// The device a NEWOBJ line's DEV names ("group//serial" or the serial).
uint32_t DeviceOfText(const char* devText) {
  if (!devText) return 0;
  const char* cut = std::strstr(devText, "//");
  return DetectDevId(nullptr, cut ? cut + 2 : devText);
}

// "NEWOBJ=": a parameter the driver offers; made by the main thread when new.
void NewObjLine(_dlldef* s, const char* text, const Line& l) {
  const uint32_t memInd = U32(l.First());
  const char* serial = l.Get("DEV");
  ParamRef p;
  bool found = FindParam(memInd, serial, &p);
  const char* period = l.Get("PERIOD");
  if (!found) {
    const int made = Send2MainThread(s, text, 0, 1);
    found = FindParam(memInd, serial, &p);
    // (a value it carries is said below, counted with those the
    // configuration lacks; a device that forbids new parameters answers
    // that it is done)
    if (!found && !made && !l.Get("ARC") && !l.Get("CUR"))
      LineLost(s, text, "не выполнена сервером: параметр не создан", false);
  } else if (period && U32(period) != p.period) {
    if (!Send2MainThread(s, text, 0, 1))
      LineLost(s, text, "не выполнена сервером: период параметра не изменён", false);
  }
  if (!found) {
    // The value the line carries has no parameter to go to: said and
    // counted with the values the configuration lacks, never dropped untold
    // (unless its device forbids new parameters: dropped on purpose).
    if ((l.Get("ARC") || l.Get("CUR")) && !DevCreationForbidden(DeviceOfText(serial))) {
      const bool archive = l.Get("ARC") != nullptr;
      // (said apart from a current value's, which keeps the walk)
      FormatLogRepeats(archive ? "NEWOBJ not made, walk dropped" : "NEWOBJ not made", memInd, 7,
                       "@2NEWOBJ=%u DEV=%s: параметр не создан, его значение (TM=%s) не сохранено%s", memInd,
                       serial ? serial : "", l.Get("TM") ? l.Get("TM") : "",
                       archive ? ", обход устройства в этой сессии не запоминается" : "");
      CurCashRefuse(&cashrefused::dropped, 1);
      if (archive) KeepNoWalk(s);
    }
    return;
  }
  static constexpr char kType2ZEL[] = "?ADSE?????????";
  const char letter = p.type < sizeof kType2ZEL - 1 ? kType2ZEL[p.type] : '?';
  s->drv->DvVarLink(s->context, static_cast<int>(p.devId), p.memInd, 0xFFFF, letter, p.id);
  const char* tm = l.Get("TM");
  if (!tm) {
    if (l.Get("ARC") || l.Get("CUR")) ValueLineLost(s, text, "не называет время (TM)", l.Get("ARC") != nullptr);
    return;
  }
  const char* attrText = l.Get("ATTR");
  const uint32_t attr = attrText ? U32(attrText) : 1;
  if (const char* arc = l.Get("ARC"))
    OnResult(s, p.id | kArcBit, U32(tm), Number(arc), attr);
  else if (const char* cur = l.Get("CUR"))
    OnResult(s, p.id, U32(tm), Number(cur), attr);
}

// "MODEM=": the port as the driver sees it, kept in the shared registry.
void ModemLine(const Line& l) {
  const uint32_t modId = U32(l.First());
  const char* key = l.Get("KEY");
  if (!key || modId == 0) return;
  const char* txt = l.Get("TXT");
  uint32_t hReg = 0;
  std::string name;
  {
    CASH_LOCK(lock);
    cashcnf* p = CashLive(kKindPort | (modId & kIdMask));
    if (!p) return;
    hReg = p->mod.hReg;
    name = Str(p->oName);
  }
  const std::string path = std::string("DRV%") + key;
  MyRegCrKey(hReg, path.c_str(), kRegText, "%s", txt ? txt : "");
  const uint32_t portOid = kKindPort | (modId & kIdMask);
  if (std::strcmp(key, "TMOPEN") == 0) {
    bool fault = false;
    uint32_t maxOpen = 0, avgOpen = 0;
    bool newMax = false;
    {
      CASH_LOCK(lock);
      cashcnf* p = CashLive(portOid);
      if (!p) return;
      atmodem& m = p->mod;
      if (txt) {
        const long n = std::clamp(std::strtol(txt, nullptr, 10), 0L, 65535L);
        if (n > m.MaxOpening) {
          m.MaxOpening = static_cast<uint16_t>(n);
          newMax = true;
        }
        m.AvgOpening = static_cast<uint16_t>((2 * static_cast<long>(m.AvgOpening) + 8 * n) / 10);
      }
      maxOpen = m.MaxOpening;
      avgOpen = m.AvgOpening;
      fault = m.Fault != 0;
    }
    if (txt) {
      if (newMax) MyRegCrKey(hReg, "MaxOpening", kRegInt32, &maxOpen);
      MyRegCrKey(hReg, "AvgOpening", kRegInt32, &avgOpen);
    }
    if (fault) {
      MsgAlarm(nullptr, portOid, 1, NowSec(), nullptr);
      CASH_LOCK(lock);
      if (cashcnf* p = CashLive(portOid)) p->mod.Fault = 0;
    }
  } else if (std::strcmp(key, "ERR") == 0) {
    bool fault = true;
    {
      CASH_LOCK(lock);
      cashcnf* p = CashLive(portOid);
      if (!p) return;
      fault = p->mod.Fault != 0;
    }
    if (!fault) {
      char text[512];
      std::snprintf(text, sizeof text, "%s: возможны проблемы с работоспособностью модема", name.c_str());
      MsgAlarm(nullptr, portOid, 1, NowSec(), text);
      FormatLog(5, "@1%s", text);
    }
    CASH_LOCK(lock);
    if (cashcnf* p = CashLive(portOid)) p->mod.Fault = 1;
  }
}

// Whether the device is a live one of the session's connection (main or
// second), as the session linked it; its serial number.
bool SessionDevice(const _dlldef* s, uint32_t devId, std::string* serial) {
  CASH_LOCK(lock);
  const cashcnf* d = CashLookup(kKindDevice | (devId & kIdMask));
  if (!d || (devId & ~kIdMask) || !s->connid || (d->dev.ConnId != s->connid && d->dev.ConnId2 != s->connid))
    return false;
  *serial = Str(d->dev.oSerial);
  return true;
}

// Where the session's walk of an archive began: where it reported it began
// behind the position it was handed ("POSBACK="), else the read pointer
// handed or the archive's position handed when that lies later (as the
// driver starts it).
uint32_t ArchiveBegan(const PendingWalks& walks, uint32_t devId, uint32_t handed, uint32_t archive) {
  if (const auto it = walks.posStart.find(devId); it != walks.posStart.end())
    if (const uint32_t t = WalkPosOf(it->second, archive)) return t;
  const auto it = walks.posHanded.find(devId);
  return std::max(handed, it == walks.posHanded.end() ? 0 : WalkPosOf(it->second, archive));
}

// A report whose walk began behind the pointer it was handed ("BACK=": that
// lay after the meter's clock) says where the walk began. One that began
// before the pointer kept when the session was handed its own began behind
// that one too (it lay after the meter's clock as well, or the walk reads
// over it): the report moves that one back (KeptAfter, while it is still
// the one kept), whichever pointer the session was handed (a `from` of its
// own included). The same for each archive's position ("POSBACK=").
void WalkBegan(PendingWalks* walks, uint32_t devId, WalkState* w) {
  const auto handed = walks->handed.find(devId);
  if (handed == walks->handed.end()) return;
  const auto then = walks->keptThen.find(devId);
  const WalkState kept = then == walks->keptThen.end() ? WalkState{} : then->second;
  if (w->back && w->ptr) {
    const auto began = walks->started.find(devId);
    if (began == walks->started.end() || w->ptr < began->second) walks->started[devId] = w->ptr;
    if (w->ptr < kept.ptr) w->back = kept.ptr;
  }
  for (WalkPos& b : w->posBack) {
    const uint32_t t = WalkPosOf(w->pos, b.archive);
    if (t < ArchiveBegan(*walks, devId, handed->second, b.archive)) SetWalkPos(&walks->posStart[devId], b.archive, t);
    if (const uint32_t was = WalkPosOf(kept.pos, b.archive); t < was) b.t = was;
  }
}

// What a session handed a read pointer reports of its walk and may keep:
// the pointer, and each archive's position, only where its walk began at
// or before where a walk would go on (the kept pointer; for an archive its
// position, or the kept pointer when that lies later): one begun later
// left the days between unread, and a later walk reads them. A session
// that reads again what is stored from a time of its own (`fsmart` 0,
// kDllKeepNoPointer) keeps none where none is kept, nor any when it was
// handed no pointer; its events are read back to its `from`: it keeps none.
void KeepCovered(const _dlldef* s, uint32_t devId, const std::string& serial, WalkState* w) {
  const bool again = (s->flags & kDllKeepNoPointer) != 0;
  const PendingWalks* walks = s->walks;
  const auto handed = walks ? walks->handed.find(devId) : decltype(walks->handed)::const_iterator{};
  const bool wasHanded = walks && handed != walks->handed.end();
  if (!wasHanded && !again) return;
  const WalkState kept = KeptWalk(devId, serial);
  const auto covers = [&](uint32_t began, uint32_t at) { return wasHanded && (at ? began <= at : !again); };
  uint32_t began = wasHanded ? handed->second : 0;
  if (wasHanded)
    if (const auto it = walks->started.find(devId); it != walks->started.end()) began = std::min(began, it->second);
  if (!covers(began, kept.ptr) && (w->ptr || w->back)) {
    DebugMsg("Указатель чтения устройства %u оставлен на %u: обход начат с %u, позже него", devId, kept.ptr, began);
    w->ptr = w->back = 0;
  }
  std::erase_if(w->pos, [&](const WalkPos& p) {
    const uint32_t at = std::max(kept.ptr, WalkPosOf(kept.pos, p.archive));
    return !covers(wasHanded ? ArchiveBegan(*walks, devId, handed->second, p.archive) : 0, at);
  });
  std::erase_if(w->posBack, [&](const WalkPos& p) { return WalkPosOf(w->pos, p.archive) == 0; });
  if (again) {
    w->hasEvents = false;
    w->evBack = 0;
  }
}

// Carries out a type-6 line; false when it is not one of the kernel's.
bool KernelLine(_dlldef* s, const char* text) {
  static constexpr const char* kKeys[] = {"ARC=", "CUR=",     "NEWDEV=", "PORT=", "DEFDEV=", "NEWOBJ=", "LOG=",
                                          "ALARM", "DEVLOGS=", "LOGS=",  "KEY=",  "CLOCKIS=", "MODEM=",
                                          "READPTR="};
  const char* const* hit = std::find_if(std::begin(kKeys), std::end(kKeys),
                                        [&](const char* k) { return StartsWith(text, k); });
  if (hit == std::end(kKeys)) return false;
  const std::string key = *hit;
  const Line l(text);
  // A line that does not read whole (a quote left open) carries nothing out.
  if (!l.reads && key != "LOG=" && key != "CLOCKIS=") {
    DebugMsg("Driver line '%s' error", MaskPasswords(text).c_str());
    // (a new parameter's line may carry its first value as well)
    const bool stored = key == "ARC=" || (key == "NEWOBJ=" && std::strstr(text, " ARC="));
    const bool value = stored || key == "CUR=" || (key == "NEWOBJ=" && std::strstr(text, " CUR="));
    if (value)
      ValueLineLost(s, text, "не читается целиком", stored);
    else
      LineLost(s, text, "не читается целиком: она не выполнена",
               key == "DEVLOGS=" || key == "LOGS=" || key == "KEY=");
    return true;
  }
  if (key == "ARC=" || key == "CUR=") {
    ValueLine(s, text, l, key == "ARC=");
  } else if (key == "NEWDEV=" || key == "DEFDEV=") {
    if (!Send2MainThread(s, text, s->connid, 1))
      LineLost(s, text,
               key == "NEWDEV=" ? "не выполнена сервером: устройство не создано"
                                : "не выполнена сервером: описание устройства не записано",
               false);
  } else if (key == "PORT=") {
    const char* ev = l.Get("EV");
    const uint32_t modId = U32(l.First());
    if (ev && modId) {
      CASH_LOCK(lock);
      if (cashcnf* p = CashLive(kKindPort | (modId & kIdMask))) LetString(&p->mod.oEvent, ev);
    }
  } else if (key == "NEWOBJ=") {
    NewObjLine(s, text, l);
  } else if (key == "LOG=") {
    Log(5, text + 4);
  } else if (key == "ALARM") {
    const uint32_t oid = U32(l.First());
    const char* txt = l.Get("TXT");
    if (oid == 0)
      Log(5, txt ? txt : "");
    else
      MsgAlarm(nullptr, oid, std::atoi(l.Get("LEV") ? l.Get("LEV") : "0"), NowSec(), txt);
  } else if (key == "DEVLOGS=" || key == "LOGS=" || key == "KEY=") {
    if (!Send2MainThread(s, text, 0, 0)) LineLost(s, text, "не передана серверу: она не сохранена", true);
  } else if (key == "CLOCKIS=") {
    AdjustTime(U32(text + 8));
  } else if (key == "MODEM=") {
    ModemLine(l);
  } else if (key == "READPTR=") {
    // Where the device's walk got to, the days it set aside, the reach it
    // gave up: kept for its next session, for a device of this session's
    // connection only, with its serial number, and only once the values
    // read before the line are in the ring.
    const uint32_t devId = U32(l.First());
    PendingWalk w;
    std::string serial;
    const bool ours = devId && SessionDevice(s, devId, &serial);
    if (!ReadWalkState(l.pairs, &w.state))
      // The walk's state it reports is lost: the kept one stays, and the
      // next session walks again from there.
      FormatLog(7, "@2DLL_CheckMsg(): строка указателя чтения '%.600s' не читается: состояние обхода не сохранено",
                MaskPasswords(text).c_str());
    else if (devId && !ours)
      DebugMsg("Указатель чтения для устройства не из сессии не принят '%s'", text);
    else if (ours && s->linesLost)
      DebugMsg("Указатель чтения после утерянной строки драйвера не принят '%s'", text);
    else if (ours && !(s->flags & kDllKeepArcBit))
      // A session that files no stored value (a poll that saves nothing, or
      // only answers): what it read is not kept, so neither is its walk,
      // and the next session reads those days again.
      DebugMsg("Указатель чтения сессии без записи архивов не принят '%s'", text);
    else if (ours) {
      w.devId = devId;
      w.serial = serial;
      if (!s->walks) s->walks = new PendingWalks();
      // A walk may have begun after the kept pointer, an archive's position
      // or the newest event kept (a `from` after them, a read again from a
      // time of its own): it moves none it began after (an event read it
      // cut goes on from the newest event kept). One begun at or before
      // them (the poll thread's, from its default `from`, once a walk got
      // past that; one that began behind a pointer after the meter's clock)
      // moves them on, or back, as any walk does.
      WalkBegan(s->walks, devId, &w.state);
      KeepCovered(s, devId, serial, &w.state);
      // The re-opening the session's walk started from: the one kept when
      // it was handed its pointer, else when it opened (else the one kept
      // now). A later one (the database refused values meanwhile) holds its
      // report behind the refused time (KeepWalk).
      const auto then = s->walks->keptThen.find(devId);
      const WalkState mark = then != s->walks->keptThen.end() ? then->second : KeptWalk(devId, serial);
      w.state.hasReopen = true;
      w.state.reopenGen = mark.reopenGen;
      // The days the session knew of, for a state said of them, are taken
      // as it is kept (KeepDueWalks).
      w.hasBase = w.state.hasAside;
      if (w.state.hasEvents) {
        WalkEvents& known = s->walks->events[devId];
        w.handedEvents = known;
        known = w.state.events;
      }
      s->walks->reported.push_back(std::move(w));
    }
  }
  return true;
}

bool Before(const dllresult& a, uint32_t id, uint32_t time) {
  const int32_t x = static_cast<int32_t>(a.id), y = static_cast<int32_t>(id);
  return x < y || (x == y && a.time < time);
}

void Echo(_dlldef* s, const char* line) {
  try {
    if (!s->node) {
      xmlNodePtr data = s->xml->NodeCreate(nullptr, "data");
      s->node = s->xml->NodeCreate(data, "select");
    }
    xmlNodePtr n = s->xml->NodeCreate(s->node, "signal", kXmlAlwaysNew);
    s->xml->SetContent(n, line);
  } catch (...) {
  }
}

// Keeps the walk states whose values are all in the ring: every one due
// when nothing waits in the batch.
void KeepDueWalks(_dlldef* s) {
  if (!s->walks || s->count > 0 || s->held || s->refused) return;
  for (PendingWalk& w : s->walks->due) {
    // The days the session knew of: what it was handed (none when it was
    // handed no walk, as a `tesmora poll` session is: the days kept stay
    // beside those it set aside), then what it said in its last state kept
    // (one the store did not take is not known to be kept).
    std::vector<WalkDay>* known = w.hasBase ? &s->walks->known[w.devId] : nullptr;
    if (known) w.base = *known;
    if (!KeepWalk(w.devId, w.serial, w.state, known ? &w.base : nullptr, &w.handedEvents))
      FormatLog(7, "@2Указатель чтения не сохранён (устройство %u): хранилище настроек не записано", w.devId);
    else if (known)
      *known = w.state.aside;
  }
  s->walks->due.clear();
  if (s->walks->reported.empty() && s->walks->known.empty() && s->walks->events.empty() &&
      s->walks->handed.empty() && s->walks->posHanded.empty() && s->walks->keptThen.empty()) {
    delete s->walks;
    s->walks = nullptr;
  }
}

}  // namespace

void WalkHanded(_dlldef* s, int dev, const char* text) {
  if (dev <= 0 || !text || std::strncmp(text, "WALK=", 5) != 0) return;
  std::string line = text;
  KeyPar pairs[8];
  WalkState w;
  if (KeySyntax(line.data(), pairs, 8) < 0 || !ReadWalkState(pairs, &w)) return;
  if (!s->walks) s->walks = new PendingWalks();
  // The driver takes the line whole: a line that says no event read hands
  // none.
  s->walks->events[static_cast<uint32_t>(dev)] = w.events;
  if (w.hasAside) s->walks->known[static_cast<uint32_t>(dev)] = w.aside;
  s->walks->posHanded[static_cast<uint32_t>(dev)] = w.pos;
}

void PointerHanded(_dlldef* s, int dev, uint32_t t) {
  if (dev <= 0) return;
  const auto devId = static_cast<uint32_t>(dev);
  std::string serial;
  if (!SessionDevice(s, devId, &serial)) return;
  if (!s->walks) s->walks = new PendingWalks();
  s->walks->handed[devId] = t;
  s->walks->started.erase(devId);
  s->walks->posStart.erase(devId);
  WalkState kept = KeptWalk(devId, serial);
  // The pointer was read before it was handed: a re-opening since the open
  // that the handed pointer lies after (the database refused values in
  // between) is not one the session's walk starts from, and holds its
  // reports behind the refused time, as one after the handing does.
  const auto then = s->walks->keptThen.find(devId);
  if (then != s->walks->keptThen.end() && kept.hasReopen && kept.reopenGen != then->second.reopenGen &&
      t > kept.reopenAt)
    kept.reopenGen = then->second.reopenGen;
  s->walks->keptThen[devId] = kept;
  // (the positions the open handed, unless a "WALK=" said others)
  s->walks->posHanded.try_emplace(devId, kept.pos);
}

// Every value the driver held when the states were reported is in the
// batch now: they are due once it is in the ring.
void WalksTaken(_dlldef* s) {
  if (!s->walks || s->walks->reported.empty()) return;
  auto& from = s->walks->reported;
  s->walks->due.insert(s->walks->due.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
  from.clear();
  KeepDueWalks(s);
}

namespace {

}  // namespace

void FlushResults(_dlldef* s) {
  // Refused before and still no server to take them: not waited for again
  // until one runs.
  if (s->refused && !CashMainAlive()) {
    s->batchStart = ts::TickCount();
    return;
  }
  // In order, under one taking of the cache lock while the ring has room.
  cashpost posts[kBatchSlots];
  for (int i = 0; i < s->count; ++i) {
    const dllresult& r = s->batch[i];
    posts[i] = cashpost{r.id, r.time, {}, r.attr | kAttrRaw};
    posts[i].value.d = r.value;
  }
  const int placed = std::max(CurCashPostN(posts, s->count), 0);
  // Not taken (the ring full with no server taking): kept, in order, for the
  // next flush, tried after the batch's age; the close says how many it
  // could not hand over.
  s->refused = true;
  s->batchStart = ts::TickCount();
  if (placed < s->count) {
    std::memmove(s->batch, s->batch + placed, static_cast<size_t>(s->count - placed) * sizeof *s->batch);
    s->count -= placed;
    return;
  }
  s->count = 0;
  // Then what was read while the batch was full, in the order read.
  if (std::vector<dllresult>* held = s->held) {
    size_t done = 0;
    while (done < held->size()) {
      const int n = static_cast<int>(std::min<size_t>(held->size() - done, kBatchSlots));
      for (int i = 0; i < n; ++i) {
        const dllresult& r = (*held)[done + static_cast<size_t>(i)];
        posts[i] = cashpost{r.id, r.time, {}, r.attr | kAttrRaw};
        posts[i].value.d = r.value;
      }
      const int k = std::max(CurCashPostN(posts, n), 0);
      done += static_cast<size_t>(k);
      if (k < n) break;
    }
    held->erase(held->begin(), held->begin() + static_cast<std::ptrdiff_t>(done));
    if (!held->empty()) return;
    delete held;
    s->held = nullptr;
  }
  s->refused = false;
  // Posted: only what the driver may still stamp is pending.
  if (s->opened && s->since != s->opened) PendingMark(s, s->since = s->opened);
  KeepDueWalks(s);
}

void FileRecords(_dlldef* s, const trend* vars, int n) {
  for (int i = 0; i < n; ++i) {
    const trend& v = vars[i];
    double value;
    if (v.kind & TREND_FLOAT) {
      float f;
      const uint32_t bits = v.value;
      std::memcpy(&f, &bits, sizeof f);
      value = FloatAsRead(f);
    } else {
      value = static_cast<double>(v.value);  // counters keep every digit
    }
    OnResult(s, (v.kind & TREND_ARC) ? v.oid | kArcBit : v.oid, v.time, value, 1);
  }
}

uint32_t HeldValues(const _dlldef* s) {
  return static_cast<uint32_t>(s->count) + (s->held ? static_cast<uint32_t>(s->held->size()) : 0);
}

void OnResult(_dlldef* s, uint32_t id, uint32_t time, double value, uint32_t attr) {
  if (id) {
    if (!(s->flags & kDllKeepArcBit) && (id & kKindMask) == kArcBit) id &= kIdMask;
    if (s->callback) s->callback(s->cbContext, id, time, value, attr);
    if (s->count == 0 && !s->refused) s->batchStart = ts::TickCount();
    // An older value waits (an archive record, a meter's clock behind ours).
    if (s->opened && time < s->since) PendingMark(s, s->since = std::max<uint32_t>(time, 1));
    if (s->count >= kBatchSlots || s->held || s->refused) {
      // The batch could not be handed over and is full: the value waits
      // behind it, in the order read, never dropped.
      if (!s->held) s->held = new std::vector<dllresult>();
      s->held->push_back({time, id, value, attr});
      return;
    }
    dllresult* end = s->batch + s->count;
    dllresult* at = std::lower_bound(s->batch, end, 0, [&](const dllresult& a, int) { return Before(a, id, time); });
    if (at != end && at->id == id && at->time == time) {
      at->value = value;  // the later value of the same id and time wins
      at->attr = attr;
    } else {
      std::memmove(at + 1, at, static_cast<size_t>(end - at) * sizeof *at);
      *at = {time, id, value, attr};
      ++s->count;
    }
  }
  const bool aged = ts::TicksSince(s->batchStart) >= kBatchAgeMs;
  if (s->refused ? aged : s->count >= kBatchMax || (s->count > 0 && aged)) FlushResults(s);
}

TS_EXPORT int DLL_CheckMsg(_dlldef* s, int* code, char* buf, int len) {
  int spare = 0;
  if (!code) code = &spare;
  *code = MSG_DEBUG;
  if (buf && len > 0) buf[0] = 0;
  if (!IsSession(s)) return kDllBadSession;
  if (s->link) {
    const RemoteSessionHooks& h = GetRemoteSessionHooks();
    return h.hostDLLCheckMsg ? h.hostDLLCheckMsg(s->link, s->remoteId, code, buf, len) : -1;
  }
  int result = 0;
  // A device the open could not link ends first, with its own 101.
  if (s->ends && !s->ends->empty()) {
    *code = MSG_SESSION_FAIL;
    if (buf && len > 0) std::snprintf(buf, static_cast<size_t>(len), "%s", s->ends->front().c_str());
    s->ends->erase(s->ends->begin());
    return 1;
  }
  try {
    _msgdef m;
    while (s->drv->DvGetMess(s->context, &m, sizeof m)) {
      m.text[sizeof m.text - 1] = 0;
      *code = static_cast<int>(m.type);
      if (buf && len > 0) std::snprintf(buf, static_cast<size_t>(len), "%s", m.text);
      if (m.type == MSG_KERNEL && KernelLine(s, m.text)) continue;
      result = 1;
      break;
    }
    trend vars[kVarBatch];
    // The walk states reported so far are due once every value the driver
    // holds now is taken (it hands them out before the line that follows).
    const bool walks = s->walks && !s->walks->reported.empty();
    bool taken = false;
    for (;;) {
      const int n = std::min(s->drv->DvGetVar(s->context, vars, kVarBatch), kVarBatch);
      if (n <= 0) {
        taken = true;
        break;
      }
      const bool drained = s->closing && DrainedMs(s) >= kCloseDrainMs;
      // At a stop what was taken from the driver is still handed over; a
      // closing session drains on, for its drain time at most.
      const bool stop = !s->closing && std::atomic_ref<uint32_t>(TsShared().bShutdown).load() != 0;
      FileRecords(s, vars, n);
      if (stop) {
        FlushResults(s);
        DebugMsg("Exception in DLL_CheckMsg(): %s", "break by 'bShutdown==TRUE'");
        // A message taken in this call still reaches the caller; the next
        // call says the stop.
        return result == 1 ? 1 : -1;
      }
      if (drained) break;  // a closing session stops taking values at the end of its drain time
    }
    if (walks && taken) WalksTaken(s);
    // A device's session counts as ended only once its values are handed
    // over: the batch goes before the caller sees the end. At a stop it
    // goes at once, so that the server may still file it.
    if ((result == 1 && (*code == MSG_SESSION_OK || *code == MSG_SESSION_FAIL)) ||
        std::atomic_ref<uint32_t>(TsShared().bShutdown).load() != 0)
      FlushResults(s);
    else
      OnResult(s, 0, 0, 0, 0);
  } catch (const std::exception& e) {
    DebugMsg("Exception in DLL_CheckMsg(): %s", e.what());
    return -1;
  } catch (const char* text) {
    DebugMsg("Exception in DLL_CheckMsg(): %s", text ? text : "");
    return -1;
  } catch (...) {
    DebugMsg("Exception in DLL_CheckMsg()");
    return -1;
  }
  return result;
}

TS_EXPORT int Send2MainThread(_dlldef* s, const char* line, uint32_t id, int wait) {
  if (!line || TsStartError()) return 0;
  if (s && !IsSession(s)) s = nullptr;
  int result = 1;
  try {
    const uint16_t atom = MyAddAtom(line);
    if (!atom) {
      // Not posted: never said carried out (nor handed over).
      DebugMsg("Send2MainThread().AddAtom('%s') error", MaskPasswords(line).c_str());
      result = 0;
    } else {
      cashval v;
      v.lo = atom;
      v.hi = wait ? 1 : 0;
      if (!CurCashPost2(kPostString | (id & kIdMask), 0, v, 0)) {
        DebugMsg("Send2MainThread(): post refused");
        MyDeleteAtom(atom);
        result = 0;
      } else if (wait) {
        const uint32_t start = ts::TickCount();
        bool present = true, answered = false;
        for (;;) {
          char text[512] = "";
          if (MyGetAtomName(atom, text, sizeof text) == 0) {
            DebugMsg("Send2MainThread(): myatom absent");
            present = false;
            result = 0;
            break;
          }
          if (AtomAnswer(text, &result)) {
            answered = true;
            break;
          }
          if (ts::TicksSince(start) > kSendWaitMs) {
            DebugMsg("Send2MainThread(): wait timeout");
            result = 0;
            break;
          }
          // A server that ended (killed) answers no more, and a stop (the
          // server's, or the host program's) waits for no answer: the line
          // is not carried out, as after the wait's bound.
          if (CashMainEnded()) {
            DebugMsg("Send2MainThread(): the server ended");
            result = 0;
            break;
          }
          if (const char* why = SessionStopped()) {
            // A server that lives answers within the stop's grace; the waits
            // after a stop share it, counted from the first that saw it.
            uint32_t seen = gStopSeen.load();
            if (!seen) {
              const uint32_t now = ts::TickCount() | 1;
              if (gStopSeen.compare_exchange_strong(seen, now)) seen = now;
            }
            if (ts::TicksSince(seen) >= kStopGraceMs) {
              DebugMsg("Send2MainThread(): break by %s", why);
              result = 0;
              break;
            }
          } else {
            gStopSeen.store(0);
          }
          ts::SleepMs(10);
        }
        if (answered) {
          MyDeleteAtom(atom);
        } else if (present) {
          // The post may still be in the ring: the atom is left to the main
          // thread, which frees it as it takes the post and carries nothing
          // out, so that no newer line gets its id meanwhile. An answer that
          // came at the last moment counts.
          char text[512] = "";
          if (MyGiveUpAtom(atom, text, sizeof text) == AtomGiveUp::kAnswered && !AtomAnswer(text, &result))
            result = 0;
        }
      }
    }
  } catch (const std::exception& e) {
    DebugMsg("Send2MainThread(): %s", e.what());
    result = 0;
  }
  if (s && (s->flags & kDllEchoXml) && s->xml) Echo(s, line);
  return result;
}
