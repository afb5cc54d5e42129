// Driver instances: construction and destruction, the instance lock, the
// device and object tables, the serial-number check and the standard objects.
#include "devface.h"

#include <sched.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "Clock.h"
#include "Cp1251.h"
#include "devface_impl.h"
#include "times.h"

namespace {

bool StartsWith(const char* text, const char* prefix) {
  return strncmp(text, prefix, strlen(prefix)) == 0;
}

// Bytes of 0x80 and above are negative as signed char, so Cyrillic letters in CP1251 count as
// separators here, just like spaces and control characters.
bool WordStart(const std::string& s, size_t i) {
  return i == 0 || static_cast<signed char>(s[i - 1]) <= 32;
}

// The upper-case word stands at i (any case).
bool TextAt(const std::string& s, size_t i, const char* word) {
  size_t n = strlen(word);
  // The length test comes first, so the loop never indexes past the end of s; a word cut short by
  // the end of the string is no match.
  if (s.size() < i + n) return false;
  for (size_t k = 0; k < n; ++k)
    if (Cp1251Upper(static_cast<unsigned char>(s[i + k])) != static_cast<unsigned char>(word[k]))
      return false;
  return true;
}

// The '=' must follow the key directly, so "GATE=" matches while "GATE =" and "GATES=" do not.
bool KeyAt(const std::string& s, size_t i, const char* key) {
  return TextAt(s, i, key) && s.size() > i + strlen(key) && s[i + strlen(key)] == '=';
}

// The n bytes from `from` replaced by one mask, the same whatever they
// were: a secret's length is not told either. The index past the mask.
size_t Stars(std::string& s, size_t from, size_t n) {
  static const char kMask[] = "***";
  // The count is clamped to what is left of s, and the mask may be longer or shorter than the
  // bytes it replaces. Callers must therefore go on from the returned index, as offsets taken
  // earlier past `from` no longer hold.
  s.replace(from, std::min(n, s.size() - std::min(from, s.size())), kMask);
  return from + sizeof kMask - 1;
}

}  // namespace

namespace extdll_impl {

// Walks the text word by word and rewrites it in place. Null gives an empty string. It works on
// raw text and not on parsed pairs, so it can also mask a string that Syntax has refused, as
// AddDevInfo does in its error message.
std::string MaskSecrets(const char* text) {
  std::string s = text ? text : "";
  for (size_t i = 0; i < s.size(); ++i) {
    if (!WordStart(s, i)) continue;
    size_t eq = i;
    while (eq < s.size() && s[eq] != '=' && static_cast<signed char>(s[eq]) > 32) ++eq;
    // Skips a word with an empty key or with no '=' before the next separator; the scan then moves
    // on one byte, and WordStart passes over the rest of the word.
    if (eq == i || eq >= s.size() || s[eq] != '=') continue;
    const bool passw = SecretKey(s.substr(i, eq - i).c_str());
    if (!passw && !KeyAt(s, i, "GATE")) continue;
    size_t v = eq + 1;
    bool quoted;
    size_t n = ValueLength(s.c_str() + v, &quoted);
    // Moves past the opening quote, so that the quote stays in the text and only the value itself
    // is masked.
    if (quoted) ++v;
    if (passw) {
      // Stars returns the index past the mask; the -1 cancels the loop's ++i, so the scan resumes
      // exactly there and does not read the mask as a key.
      i = Stars(s, v, n) - 1;
      continue;
    }
    // GATE=IPT:usr,passw,number
    if (n < 4 || !TextAt(s, v, "IPT:")) continue;
    size_t c1 = s.find(',', v + 4);
    // The search for a comma runs on through the whole string, so one found past the end of this
    // value belongs to later text and means there is no password field.
    if (c1 == std::string::npos || c1 >= v + n) continue;
    size_t c2 = s.find(',', c1 + 1);
    // Without a second comma inside the value the mask runs to the value's end. For
    // "GATE=IPT:usr,pw,12" v is 5, c1 is 12 and c2 is 15, so two bytes from index 13 are replaced,
    // giving "GATE=IPT:usr,***,12".
    size_t end = c2 == std::string::npos || c2 > v + n ? v + n : c2;
    i = Stars(s, c1 + 1, end - c1 - 1) - 1;
  }
  return s;
}

}  // namespace extdll_impl

std::string MaskDevString(const char* text) { return extdll_impl::MaskSecrets(text); }

// ---- construction and destruction

extdll::extdll() : ring_(new unsigned char[kRingSize]) { ResetStatistic(); }

extdll::~extdll() {
  dvalid = 0;
  {
    // The inner block ends the guard's life before the members are destroyed, so the lock is let
    // go while lock_ still exists.
    ExtLock g(this, __LINE__);
    FreeDevices();
    std::free(arc_);
    arc_ = nullptr;
    narc_ = caparc_ = 0;
    read_ = last_ = -1;
  }
}

// Frees each device with what it owns: the plc, the variable array and the device string. The node
// is unlinked before it is deleted, because its next pointer is needed first. Arrays set aside by
// AddVarInfo go here too, and curDev is cleared so that it does not point at a freed device.
void extdll::FreeDevices() {
  while (_devdef* dev = devs) {
    devs = dev->next;
    delete dev->plc;
    std::free(dev->vars);
    std::free(dev->devstr);
    delete dev;
  }
  for (vardef* v : retiredVars_) std::free(v);
  retiredVars_.clear();
  curDev = nullptr;
}

driver::driver() { snprintf(lastErr_, sizeof lastErr_, "<error text>"); }

driver::~driver() = default;

void driver::Destroy(driver* drv) {
  // The loop reads dev->next after QueDestroy returns, so QueDestroy must leave the list node in
  // place; the nodes themselves are freed later by FreeDevices.
  if (!drv) return;
  // The driver's buffers first, while its own part still exists.
  for (_devdef* dev = drv->devs; dev; dev = dev->next) drv->QueDestroy(dev);
  delete drv;
}

// ---- instance lock

void extdll::_Lock(int tag) {
  extdll_impl::TakeLock(lock_, holds_, holderTag_, tag, "_Lock() timeout, locked at line %d");
}

void extdll::UnLock() { extdll_impl::DropLock(lock_, holds_); }

// ---- device and object tables

_devdef* extdll::FindDev(int devid) {
  // AddDevInfo and AddVarInfo call this with the lock already held, so the instance lock must let
  // the same thread take it again.
  ExtLock g(this, __LINE__);
  for (_devdef* dev = devs; dev; dev = dev->next)
    if (dev->id == static_cast<uint16_t>(devid)) return dev;
  return nullptr;
}

// Adds a device or updates the one that already has this id, and returns null if the string is
// refused or memory runs out. On an update, a key missing from the new string leaves its field as
// it was, while a key that is present but refused resets it.
_devdef* extdll::AddDevInfo(int devid, const char* devstr) {
  ExtLock g(this, __LINE__);
  if (!devstr) devstr = "";
  {
    // A string the reader refuses (a quote left open, a key without '=', a
    // ';') is refused whole: no key of it, nor one it would swallow, is used.
    std::vector<char> copy(devstr, devstr + strlen(devstr) + 1);
    // A pair needs at least two characters, so half the length plus a margin is enough room: a
    // 10-character string gives 11 / 2 + 2 = 7 entries. Syntax gets its own writable copy, and the
    // key lookups below read devstr itself.
    std::vector<KeyPar> pairs(copy.size() / 2 + 2);
    if (Syntax(copy.data(), pairs.data(), static_cast<int>(pairs.size())) < 0) {
      DLLMessage(MSG_ERROR, "Ошибка в строке устройства %d: %s\n", devid, extdll_impl::MaskSecrets(devstr).c_str());
      return nullptr;
    }
  }
  _devdef* dev = FindDev(devid);
  const bool created = !dev;
  if (created) dev = new (std::nothrow) _devdef{};
  // The new string is duplicated before anything is replaced, so a failed allocation leaves an
  // existing device with its old string and values. Only a node created in this call is deleted.
  char* copy = dev ? strdup(devstr) : nullptr;
  if (!copy) {
    if (created) delete dev;
    DLLMessage(MSG_ERROR, "Memory allocation error\n");
    return nullptr;
  }
  if (created) {
    dev->id = static_cast<uint16_t>(devid);
    // These two defaults come from the driver's rules and not from _devdef's initial values, so
    // they must be set even if the string names neither key.
    dev->RESP = respRule.def;
    dev->REVERS = reversRule.def;
    dev->next = devs;
    devs = dev;
  }
  std::free(dev->devstr);
  dev->devstr = copy;
  if (flags & DRV_DEBUG)
    DLLMessage(MSG_DEBUG, "DLL.AddDevInfo(%d,%s)\n", devid, extdll_impl::MaskSecrets(devstr).c_str());

  // A refused key goes back to its default, not to an earlier link's value.
  static const _devdef kDefault{};
  auto number = [&](const char* key, int64_t lo, int64_t hi, const KeyForm& form, int32_t _devdef::*field) {
    char value[256];
    // An absent key returns before the field is touched; the default is loaded only once the key
    // is known to be there.
    if (!GetKeyValue(devstr, key, value)) return;
    int32_t v = kDefault.*field;
    TakeKey(key, value, lo, hi, form, &v);
    dev->*field = v;
  };
  number("TOUT", 0, INT32_MAX, kKeyWhole, &_devdef::TOUT);
  number("TOUTCNT", 0, INT32_MAX, kKeyWhole, &_devdef::TOUTCNT);
  char station[256];
  if (GetKeyValue(devstr, "NSTANC", station)) {
    // NSTANC belongs to the instance and not to the device, so the last device string that carries
    // the key decides it; a refused value gives -1.
    int32_t n = -1;
    TakeKey("NSTANC", station, -1, INT32_MAX, kKeyWhole, &n);
    NSTANC = n;
  }
  char name[sizeof dev->NAME];
  if (GetKeyValue(devstr, "NAME", name)) extdll_impl::Copy(dev->NAME, sizeof dev->NAME, name);
  char passw[256];
  if (GetKeyValue(devstr, "PASSW", passw)) {
    const char* p = passw;
    // The first character picks the mode and is not part of the stored password: '@' gives mode 2,
    // '#' gives mode 0, anything else mode 1 with the text kept whole. "#123" is stored as "123"
    // with mode 0.
    dev->passwMode = 1;
    if (*p == '@') {
      dev->passwMode = 2;
      ++p;
    } else if (*p == '#') {
      dev->passwMode = 0;
      ++p;
    }
    extdll_impl::Copy(dev->PASSW, sizeof dev->PASSW, p);
  }
  // Waits a user would accept: an answer within ten minutes, a quiet line
  // within a minute.
  number("WSILENT", 0, kLongestQuietMs, kKeyMillis, &_devdef::WSILENT);
  // The driver's own range, default and least value.
  auto ruled = [&](const char* key, const KeyRule& rule, int32_t _devdef::*field) {
    char value[256];
    if (!GetKeyValue(devstr, key, value)) return;
    int32_t v = rule.def;
    // A value within lo..hi but under `least` is accepted, then raised with a warning: if least is
    // 50, a permitted 20 acts as 50. A refused value skips this branch and leaves the rule's
    // default.
    if (TakeKey(key, value, rule.lo, rule.hi, kKeyMillis, &v) && v < rule.least) {
      v = rule.least;
      DLLMessage(MSG_WARNING, "Ключ %s='%s' меньше наименьшего: действует %d%s\n", key, value, v, kKeyMillis.unit);
    }
    dev->*field = v;
  };
  ruled("RESP", respRule, &_devdef::RESP);
  ruled("REVERS", reversRule, &_devdef::REVERS);
  number("MINDELTA", 0, INT32_MAX, kKeySeconds, &_devdef::MINDELTA);
  number("MAXCORR", 0, INT32_MAX, kKeySeconds, &_devdef::MAXCORR);
  number("MAXDELTA", 0, INT32_MAX, kKeySeconds, &_devdef::MAXDELTA);
  number("MAXDAYS", 1, kMaxDaysMost, kKeyDays, &_devdef::MAXDAYS);
  number("METERBAUD", kSlowestBaud, kFastestBaud, kKeyWhole, &_devdef::METERBAUD);
  return dev;
}

// Links an object to a device and returns 1, or -1 for an unknown device and -2 when memory runs
// out. Objects are told apart by objid: linking the same objid again overwrites its entry in
// place, so the table holds no duplicates.
int extdll::AddVarInfo(int devid, uint32_t param, uint32_t vflags, char type, uint32_t objid) {
  ExtLock g(this, __LINE__);
  _devdef* dev = FindDev(devid);
  if (!dev) {
    DLLMessage(MSG_WARNING, "VarLink(): unknown Device %d\n", devid);
    return -1;
  }
  vardef* v = nullptr;
  for (int i = 0; i < dev->nvars && !v; ++i)
    if (dev->vars[i].objid == objid) v = &dev->vars[i];
  if (!v) {
    if (dev->nvars == dev->capvars) {
      // Grows by a fixed step into a fresh block. realloc would not do, since it may free the old
      // array at once, and that array has to stay readable.
      size_t cap = static_cast<size_t>(dev->capvars) + kVarStep;
      auto* grown = static_cast<vardef*>(std::malloc(cap * sizeof(vardef)));
      if (!grown) {
        std::free(dev->vars);
        dev->vars = nullptr;
        dev->nvars = dev->capvars = 0;
        DLLMessage(MSG_ERROR, "VarLink(): Memory allocation error\n");
        return -2;
      }
      // The old array stays until the instance ends: a driver thread that
      // waits for ring room (with the lock let go) may still hold an object
      // of it.
      if (dev->vars) {
        std::memcpy(static_cast<void*>(grown), dev->vars, static_cast<size_t>(dev->nvars) * sizeof(vardef));
        retiredVars_.push_back(dev->vars);
      }
      dev->vars = grown;
      dev->capvars = static_cast<int32_t>(cap);
    }
    v = &dev->vars[dev->nvars++];
  }
  *v = vardef{};
  // Only the top bit of vflags is carried over, as VAR_SPECIAL; the other bits are dropped.
  v->flags = (vflags & 0x80000000u) ? uint32_t{VAR_SPECIAL} : 0u;
  v->param = param;
  v->devid = dev->id;
  v->type = type;
  v->objid = objid;
  return 1;
}

// Returns the first match in link order, or null; a type of ' ' or '?' matches any type. The
// pointer leads into the device's array, which growth replaces, so a pointer kept across
// AddVarInfo may show an outdated copy.
vardef* extdll::LookVar(_devdef* dev, uint32_t param, char type) {
  if (!dev) return nullptr;
  ExtLock g(this, __LINE__);
  const bool any = type == ' ' || type == '?';
  for (int i = 0; i < dev->nvars; ++i) {
    vardef& v = dev->vars[i];
    if (v.param == param && (any || v.type == type)) return &v;
  }
  return nullptr;
}

int extdll::EndSession(_devdef* dev, int code) {
  if (!dev) return 0;
  ExtLock g(this, __LINE__);
  dev->status &= static_cast<uint16_t>(~DEV_SESSION);
  // The code is kept in 16 bits, so -1 is stored as 65535.
  dev->result = static_cast<uint16_t>(code);
  return 0;
}

uint32_t extdll::CurTime(_devdef* dev) {
  const plc* p = dev ? dev->plc : nullptr;
  if (!p) return NowSec();
  // With PLC_SESSION_NOW the time stands still at the session's start; otherwise it follows the PC
  // clock. clockOffset, set by CheckStdParameter, is added to either, and the sum is made in 64
  // bits because the offset may be negative.
  int64_t base = (p->FLAGS & PLC_SESSION_NOW) ? p->sessionStart : NowSec();
  return static_cast<uint32_t>(base + p->clockOffset);
}

uint32_t extdll::ReadPointer(_devdef* dev) { return ReadPointer(dev, NowSec()); }

namespace {

// The oldest time a reader of the device goes back to.
int64_t LookBack(const _devdef* dev, uint32_t now) {
  // The clamp makes a MAXDAYS of zero or less count as one day. The result is signed and may be
  // negative when `now` is small, so callers must compare it before casting to uint32_t.
  const int64_t days = std::clamp<int32_t>(dev->MAXDAYS, 1, kMaxDaysMost);
  return static_cast<int64_t>(now) - days * 86400;
}

}  // namespace

// Gives the later of the stored pointer and the look-back limit, without changing the stored one.
// With now = 1000000 and a limit of 5 days the oldest time is 568000: a pointer of 500000 yields
// 568000, a pointer of 700000 stays.
uint32_t extdll::ReadPointer(_devdef* dev, uint32_t now) {
  ExtLock g(this, __LINE__);
  const int64_t oldest = LookBack(dev, now);
  return oldest > static_cast<int64_t>(dev->readPtr) ? static_cast<uint32_t>(oldest) : dev->readPtr;
}

uint32_t extdll::LookBackStart(_devdef* dev) {
  ExtLock g(this, __LINE__);
  const int64_t oldest = LookBack(dev, NowSec());
  return oldest > 0 ? static_cast<uint32_t>(oldest) : 0;
}

namespace {

// An archive's position as its pointer line says it ("POS=<archive>:<t>"),
// with the position its session was handed when its walk started behind it
// ("POSBACK=<archive>:<t>").
std::string ArchivePairs(const WalkState& walk, uint32_t archive) {
  WalkState w;
  w.pos = {{archive, WalkPosOf(walk.pos, archive)}};
  // A position of zero means that nothing was handed over, so no POSBACK part is added.
  if (const uint32_t handed = WalkPosOf(walk.posBack, archive)) w.posBack = {{archive, handed}};
  return WriteWalkState(w);
}

}  // namespace

void extdll::ReportWalk(_devdef* dev, bool withPointer) {
  // Lines lost on the way to the kernel in this session (the ring stayed
  // full) may have held values read before this point: the walk is not said
  // past them, and the next session reads them again.
  if (!dev) return;
  if (ringLost_.load() > 0) {
    DebugMsg("READPTR: сообщения утеряны, указатель чтения не передан (устройство %d)", dev->id);
    return;
  }
  WalkState w;
  int id;
  {
    ExtLock g(this, __LINE__);
    // The state is copied under the lock and sent after it is released, so the message is built
    // from one consistent snapshot.
    w = dev->walk;
    w.ptr = withPointer ? dev->readPtr : 0;
    // A session handed the days kept says which are set aside now; one
    // handed none (a `tesmora poll` session) says the days it set aside
    // itself, which the kernel keeps beside those it keeps.
    w.hasAside = dev->walkHanded || !dev->walk.aside.empty();
    id = dev->id;
  }
  // Archive positions alone do not cause a line here; ReportArchive sends those when they move.
  if (!w.ptr && !w.hasAside && !w.reach && !w.hasEvents) return;
  const std::string head = "READPTR=" + std::to_string(id);
  std::string text = WriteWalkState(w);
  if (head.size() + text.size() > static_cast<size_t>(kMsgMaxText)) {
    // Longer than a message may be (many archives, each moved back): each
    // archive's position goes on a line of its own, before the rest.
    for (const WalkPos& p : w.pos) DLLMessage(MSG_KERNEL, "%s%s", head.c_str(), ArchivePairs(w, p.archive).c_str());
    w.pos.clear();
    w.posBack.clear();
    text = WriteWalkState(w);
  }
  DLLMessage(MSG_KERNEL, "%s%s", head.c_str(), text.c_str());
}

// Moves the read pointer back only: a zero start, or one at or after the current pointer, changes
// nothing and sends nothing.
void extdll::WalkBehind(_devdef* dev, uint32_t start) {
  if (!dev || !start) return;
  {
    ExtLock g(this, __LINE__);
    if (start >= dev->readPtr) return;
    // Only the first move records where the pointer stood. From 900 to 600 and then to 400, back
    // stays 900 while readPtr ends at 400.
    if (!dev->walk.back) dev->walk.back = dev->readPtr;
    dev->readPtr = start;
  }
  ReportWalk(dev);
}

uint32_t extdll::ArchiveStart(_devdef* dev, uint32_t archive) {
  const uint32_t from = ReadPointer(dev);
  ExtLock g(this, __LINE__);
  return std::max(from, WalkPosOf(dev->walk.pos, archive));
}

void extdll::ReportArchive(_devdef* dev, uint32_t archive, const std::function<bool(WalkState*)>& move) {
  // Checked before `move` runs, so after a loss the position stays unmoved in memory as well as
  // unreported.
  if (ringLost_.load() > 0) {  // as ReportWalk
    DebugMsg("READPTR: сообщения утеряны, позиция архива не передана (устройство %d)", dev->id);
    return;
  }
  std::string pairs;
  int id;
  {
    ExtLock g(this, __LINE__);
    // `move` runs under the lock and returns whether it changed anything; false ends the call
    // without a message.
    if (!move(&dev->walk)) return;
    id = dev->id;
    pairs = ArchivePairs(dev->walk, archive);
  }
  DLLMessage(MSG_KERNEL, "READPTR=%d%s", id, pairs.c_str());
}

void extdll::ArchiveReached(_devdef* dev, uint32_t archive, uint32_t t) {
  if (!dev) return;
  ReportArchive(dev, archive, [&](WalkState* w) { return MoveWalkPos(&w->pos, archive, t); });
}

void extdll::ArchiveBehind(_devdef* dev, uint32_t archive, uint32_t start, uint32_t meterNow) {
  if (!dev || !start) return;
  ReportArchive(dev, archive, [&](WalkState* w) {
    const uint32_t handed = WalkPosOf(w->pos, archive);
    // Goes back only from a position that lies ahead of the meter's clock. With meterNow = 1000
    // and start = 800, a position of 1500 becomes 800 and 1500 is noted in posBack; a position of
    // 900 is left alone.
    if (start >= handed || handed <= meterNow) return false;
    // The position handed to the session, not one this session moved back.
    if (!WalkPosOf(w->posBack, archive)) SetWalkPos(&w->posBack, archive, handed);
    SetWalkPos(&w->pos, archive, start);
    return true;
  });
}

uint32_t extdll::WalkStart(_devdef* dev, uint32_t from) { return WalkStart(dev, from, NowSec()); }

// Returns `from` unless it is older than the look-back limit, in which case the limit is returned
// with a warning to the user. The device's stored pointer is not changed.
uint32_t extdll::WalkStart(_devdef* dev, uint32_t from, uint32_t now) {
  int32_t days;
  int64_t oldest;
  {
    ExtLock g(this, __LINE__);
    // Days and limit are read under one lock, so the number in the warning is the one the limit
    // was computed from.
    days = std::clamp<int32_t>(dev->MAXDAYS, 1, kMaxDaysMost);
    oldest = LookBack(dev, now);
  }
  if (oldest <= static_cast<int64_t>(from) || oldest <= 0) return from;
  char was[32], is[32];
  FormatTime(was, "%d.%m.%Y %H:%M", from);
  FormatTime(is, "%d.%m.%Y %H:%M", static_cast<uint32_t>(oldest));
  DLLMessage(MSG_WARNING, "Чтение с %s перенесено на %s: не дальше %d дн. назад (MAXDAYS)\n", was, is, days);
  return static_cast<uint32_t>(oldest);
}

// ---- helpers

void extdll::Sleep2(uint32_t ms) { ts::GetClock().SleepMsUnless(ms, stop); }

namespace {
constexpr size_t kBlockHead = 16;  // the size, keeping the block 16-byte aligned
}

// Puts the requested size in front of the block so that m_free can take it off heapBytes again. A
// request for 100 bytes allocates 116 and counts 100; the header itself is not counted.
void* extdll::m_malloc(size_t size) {
  auto* p = static_cast<unsigned char*>(std::malloc(size + kBlockHead));
  if (!p) return nullptr;
  std::memcpy(p, &size, sizeof size);
  heapBytes += static_cast<int64_t>(size);
  return p + kBlockHead;
}

// Accepts only null or a pointer from m_malloc: it steps back over the header, and for any other
// pointer would read a size that was never written.
void extdll::m_free(void* block) {
  if (!block) return;
  unsigned char* p = static_cast<unsigned char*>(block) - kBlockHead;
  size_t size;
  std::memcpy(&size, p, sizeof size);
  heapBytes -= static_cast<int64_t>(size);
  std::free(p);
}

void extdll::Statistic() {
  // Zero in reqStamp means no request is waiting. It is cleared at the end, so a second call for
  // the same answer is not counted.
  if (!reqStamp) return;
  const uint32_t ms = ts::TicksSince(reqStamp, ansStamp);
  longest = std::max(longest, ms);
  shortest = std::min(shortest, ms);
  ++answers;
  answerSum += ms;
  reqStamp = 0;
}

void extdll::ResetStatistic() {
  reqStamp = ansStamp = 0;
  longest = answers = 0;
  // Starts at the largest value so that the first answer always becomes the minimum; while answers
  // is 0 this is not a measured time.
  shortest = 0xFFFFFFFFu;
  answerSum = 0;
}

// ---- serial numbers and standard objects

int driver::CheckDevice(_devdef* dev, const char* name) {
  if (!dev || !dev->plc) return 0;
  ExtLock g(this, __LINE__);
  plc* p = dev->plc;
  if (strcmp(p->SERNUMB, p->serial) == 0) return 1;
  Quoted shown(name && *name ? name : p->serial);
  const char* type = DevTypeName(p->type);
  if (StartsWith(p->SERNUMB, "NEWDEV_")) {
    // Sent before the copy below, because the message needs the placeholder and the real serial
    // side by side; afterwards SERNUMB holds the real one and the next check passes at once.
    DLLMessage(MSG_KERNEL, "DEFDEV=%d SN=%s NEWSN=%s TYPE=%s NAME=\"%s\"", dev->id,
               LineWord(p->SERNUMB).c_str(), LineWord(p->serial).c_str(), type, shown.buf);
    extdll_impl::Copy(p->SERNUMB, sizeof p->SERNUMB, p->serial);
    return 1;
  }
  if (p->FLAGS & PLC_ANY_SERIAL) {
    p->serial[0] = 0;
    return 1;
  }
  DLLMessage(MSG_KERNEL, "NEWDEV=%s TYPE=%s NAME=\"%s\"", LineWord(p->serial).c_str(), type, shown.buf);
  DLLMessage(MSG_INFO, "Обнаружено новое устройство %s (ожидалось %s)", p->serial, p->SERNUMB);
  SesErr(-2, "Обнаружено новое устройство %s (ожидалось %s)", p->serial, p->SERNUMB);
  // Cleared last, since the messages above still print it.
  p->serial[0] = 0;
  return -2;
}

uint32_t driver::PrintVa(_devdef* dev, uint32_t id, int period, const char* unit, Reading value, uint32_t time,
                         const char* nameFormat, va_list ap) {
  if (!dev || !dev->plc) return 0;
  char name[1024];
  if (nameFormat) vsnprintf(name, sizeof name, nameFormat, ap);
  {
    ExtLock g(this, __LINE__);
    plc* p = dev->plc;
    p->ovMemInd = id;
    p->ovPeriod = period;
    p->ovUnit = unit;
    // Points to the local buffer, so the name is valid only until this function returns; PrintLG
    // has to use it within the call below. Names longer than 1023 bytes are cut.
    p->ovName = nameFormat ? name : nullptr;
  }
  return PrintLG(dev, 0, 0, period != 0, value, time);
}

void driver::UnknownKey(const char* key, const char* value) {
  // For a secret key only the name is logged, never the value.
  if (SecretKey(key))
    DLLMessage(MSG_WARNING, "НЕИЗВЕСТНЫЙ КЛЮЧ  '%s'", key);
  else
    DLLMessage(MSG_WARNING, "НЕИЗВЕСТНЫЙ КЛЮЧ  '%s = %s'", key, value);
}

// Publishes the standard objects 500, 501, 502 and 504 and raises or clears their alarms. Returns
// 0 without device state or while the serial is still a NEWDEV_ placeholder, and 1 otherwise, also
// for a mid it does not handle.
int driver::CheckStdParameter(_devdef* dev, uint32_t value, uint32_t mid) {
  if (!dev || !dev->plc) return 0;
  ExtLock g(this, __LINE__);
  plc* p = dev->plc;
  if (StartsWith(p->SERNUMB, "NEWDEV_")) return 0;
  if (mid < 500 || mid > 504 || mid == 503) return 1;
  const vardef* v = LookVar(dev, mid, '?');
  // Zero stands for an object that is not linked; several alarms below are sent only when it is
  // nonzero.
  const int oid = v ? static_cast<int>(v->objid) : 0;
  const uint32_t now = NowSec();
  auto publish = [&](const char* unit, const char* name, double x, uint32_t at) {
    p->ovMemInd = mid;
    p->ovUnit = unit;
    p->ovName = name;
    PrintLG(dev, 0, 0, 0, x, at);
  };
  switch (mid) {
    case 500: {
      // The first clock reading wins: once clockKnown is set, later values neither change the
      // offset nor publish again.
      if (p->clockKnown) break;
      const int64_t offset = int64_t{value} - now;
      p->clockOffset = static_cast<int32_t>(offset);
      p->clockKnown = 1;
      publish("s", "Разное//Рассинхронизация, ВремяУстройства - ВремяПК, секунды",
              static_cast<double>(offset), now);
      // Exactly 180 seconds either way still counts as in step. A device at 1000 against a PC at
      // 1200 gives -200 and an alarm with text; at 1100 it gives -100 and, if the object is
      // linked, a line without text.
      const bool far = offset > 180 || offset < -180;
      Quoted serial(p->serial);
      if (far)
        DLLMessage(MSG_KERNEL, "ALARM=%d LEV=1 TXT=\"%s: ВремяУстройства - ВремяПК = %ds\"", oid,
                   serial.buf, p->clockOffset);
      else if (oid)
        DLLMessage(MSG_KERNEL, "ALARM=%d LEV=1", oid);
      break;
    }
    case 501:
      // Two points make the session visible as an interval: 1 at its start and 0 now.
      publish("", "Разное//Сеанс связи", 1, p->sessionStart);
      publish("", "Разное//Сеанс связи", 0, now);
      break;
    case 502: {
      const int code = static_cast<int32_t>(value);
      publish("", "Разное//Код завершения сеанса связи", code, p->sessionStart);
      // Set before the oid test, so the device is noted even when object 502 is not linked; -1
      // resets it to 0.
      endCodeDev_ = code == -1 ? 0 : dev->id;
      if (!oid) break;
      Quoted serial(p->SERNUMB);
      // Three outcomes: -1 names the session, a positive code sends a line without text, and zero
      // or any other negative code is reported as an error with LEV=2.
      if (code == -1) {
        Quoted name(dev->NAME);
        DLLMessage(MSG_KERNEL, "ALARM=%d LEV=1 TXT=\"%s (%s): Сеанс связи\"", oid, name.buf,
                   serial.buf);
      } else if (code > 0) {
        DLLMessage(MSG_KERNEL, "ALARM=%d LEV=1", oid);
      } else {
        DLLMessage(MSG_KERNEL, "ALARM=%d LEV=2 TXT=\"%s: Ошибка сеанса связи %d\"", oid,
                   serial.buf, code);
      }
      break;
    }
    case 504: {
      // The unsigned argument carries a signed correction: 4294967291 is read as -5.
      const int corr = static_cast<int32_t>(value);
      publish("s", "Разное//Корректировки времени", corr, now);
      Quoted serial(p->SERNUMB);
      DLLMessage(MSG_KERNEL, "ALARM=0 LEV=1 TXT=\"%s : Корректировка времени (%d)\"", serial.buf,
                 corr);
      DLLMessage(MSG_INFO, "=== Корректировка произведена");
      break;
    }
  }
  return 1;
}
