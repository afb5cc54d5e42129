// The read pointers the kernel keeps for its devices.
#include "drivers/ReadPointers.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/Log.h"
#include "base/Portable.h"
#include "base/Settings.h"
#include "base/TIMES.h"
#include "SettingsStore.h"

namespace {

std::string Key() { return RgSettingsKey().path + "\\ReadPointers"; }
// The value beside the pointer that holds the rest of the walk.
std::string WalkName(uint32_t devId) { return std::to_string(devId) + ".walk"; }

// The value beside the pointer that holds the mark of the last re-opening.
std::string ReopenName(uint32_t devId) { return std::to_string(devId) + ".reopen"; }

// A kept pointer: the time (4 bytes, little-endian) and the serial number.
std::string Pack(uint32_t t, const std::string& serial) {
  std::string data(4, '\0');
  for (int i = 0; i < 4; ++i) data[static_cast<size_t>(i)] = static_cast<char>((t >> (8 * i)) & 0xFF);
  return data + serial;
}

// What a kept value holds for a meter: its own state, another meter's (one
// that had the id before), or nothing that reads.
enum class Kept { kOurs, kOther, kBad };

// A kept value as the log shows it: the bytes below a blank as \xNN.
std::string Shown(const ts::RegValue& v) {
  std::string out;
  for (const char c : v.data) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b != 0x7F) {
      out += c;
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", b);
      out += hex;
    }
  }
  return out;
}

// The time kept for the serial number in a value (0 when it holds none or
// another serial number's).
Kept Unpack(const ts::RegValue& v, const std::string& serial, uint32_t* t) {
  *t = 0;
  if (v.type != ts::kRegBinary || v.data.size() < 4) return Kept::kBad;
  if (v.data.compare(4, std::string::npos, serial) != 0) return Kept::kOther;
  uint32_t at = 0;
  for (int i = 0; i < 4; ++i)
    at |= static_cast<uint32_t>(static_cast<unsigned char>(v.data[static_cast<size_t>(i)])) << (8 * i);
  *t = at;
  return Kept::kOurs;
}

// The mark of a re-opening: its count, the span of refused times it holds
// and the sessions whose values of that span were refused (4 bytes each,
// little-endian), then the serial number. The top bit of the sessions' word
// says that a session opened with the mark since it was last counted
// (`handed`, ReopenHanded).
constexpr uint32_t kReopenHandedBit = 0x80000000u;
struct ReopenMark {
  uint32_t gen = 0, at = 0, until = 0, tries = 0;
  bool handed = false;
};
std::string PackReopen(const ReopenMark& m, const std::string& serial) {
  return Pack(m.gen, "") + Pack(m.at, "") + Pack(m.until, "") +
         Pack(m.tries | (m.handed ? kReopenHandedBit : 0), serial);
}
Kept UnpackReopen(const ts::RegValue& v, const std::string& serial, ReopenMark* m) {
  *m = ReopenMark{};
  if (v.type != ts::kRegBinary || v.data.size() < 16) return Kept::kBad;
  ts::RegValue rest = v;
  rest.data = v.data.substr(12);
  const Kept k = Unpack(rest, serial, &m->tries);
  if (k != Kept::kOurs) {
    m->tries = 0;
    return k;
  }
  m->handed = (m->tries & kReopenHandedBit) != 0;
  m->tries &= ~kReopenHandedBit;
  uint32_t* const fields[] = {&m->gen, &m->at, &m->until};
  for (size_t i = 0; i < 3; ++i) {
    rest.data = v.data.substr(4 * i, 4);
    Unpack(rest, "", fields[i]);
  }
  return Kept::kOurs;
}
// The mark kept under the device for the serial number: false when none is
// (or one of another meter).
bool KeptReopen(const ts::RegNode* node, uint32_t devId, const std::string& serial, ReopenMark* m) {
  const ts::RegValue* v = node ? node->Value(ReopenName(devId)) : nullptr;
  return v && UnpackReopen(*v, serial, m) == Kept::kOurs;
}

// A report of a session handed an earlier re-opening than the one kept (the
// database refused values after it was handed its walk): nothing of it moves
// past the refused time, so that whichever walk filed the values reads them
// again.
void HoldBehindReopen(WalkState* w, uint32_t at) {
  if (w->ptr > at) w->ptr = at;
  if (w->back > at) w->back = 0;
  for (WalkPos& p : w->pos)
    if (p.t > at) p.t = at;
  std::erase_if(w->posBack, [&](const WalkPos& b) { return b.t > at; });
  if (w->hasEvents && w->events.top >= at) {
    w->events.top = at - 1;
    w->evBack = 0;
  }
}

// The rest of a walk: the serial number, a zero byte and the pairs as
// WriteWalkState writes them.
std::string PackWalk(const WalkState& w, const std::string& serial) {
  WalkState rest = w;
  rest.ptr = rest.back = 0;
  rest.posBack.clear();
  rest.evBack = 0;
  return serial + std::string(1, '\0') + WriteWalkState(rest);
}

Kept UnpackWalk(const ts::RegValue& v, const std::string& serial, WalkState* out) {
  const size_t zero = v.data.find('\0');
  if (v.type != ts::kRegBinary || zero == std::string::npos) return Kept::kBad;
  if (v.data.compare(0, zero, serial) != 0) return Kept::kOther;
  std::string text = v.data.substr(zero + 1);
  KeyPar pairs[8];
  if (KeySyntax(text.data(), pairs, 8) < 0 || !ReadWalkState(pairs, out)) return Kept::kBad;
  return Kept::kOurs;
}

// A kept pointer or walk that does not read is dropped, and the log names
// the device and what was kept; one another meter left under the id is
// dropped when this meter's own replaces it, saying so too. The text for
// the log ("" when nothing is dropped), said once out of the store's lock.
std::string Dropped(uint32_t devId, const char* what, Kept k, const ts::RegValue& v) {
  if (k == Kept::kOurs) return "";
  return std::string(what) + " устройства " + std::to_string(devId) +
         (k == Kept::kBad ? " не читается и отброшен: '" : " принадлежал другому счётчику и заменён: '") + Shown(v) +
         "'";
}
void Say(const std::string& text) {
  if (!text.empty()) FormatLog(7, "@2%.900s", text.c_str());
}
// A kept time as the log shows it.
std::string TimeText(uint32_t t) {
  char text[128];
  FormatTime(text, "%d.%m.%Y %H:%M:%S", t);
  return text;
}
constexpr const char* kPointerWhat = "Сохранённый указатель чтения";
constexpr const char* kWalkWhat = "Сохранённый обход";

// Drops a kept value that does not read, saying so, unless it changed
// meanwhile: said once, not in every session.
void DropBad(uint32_t devId, const std::string& name, const char* what, const ts::RegValue& bad) {
  const std::string key = Key();
  bool dropped = false;
  const int rc = RgStore().Update([&](ts::RegNode& root, bool& changed) {
    ts::RegNode* node = root.Find(key);
    const ts::RegValue* v = node ? node->Value(name) : nullptr;
    if (v && v->type == bad.type && v->data == bad.data) dropped = changed = node->Unset(name);
    return ts::kRegOk;
  });
  // A store that cannot be written keeps it: said in each session then.
  if (dropped || rc != ts::kRegOk) Say(Dropped(devId, what, Kept::kBad, bad));
}

bool HasDay(const std::vector<WalkDay>& days, const WalkDay& day) {
  return std::any_of(days.begin(), days.end(), [&](const WalkDay& w) { return SameWalkDay(w, day); });
}

// The days a session reports, with those kept that it never knew of (set
// aside by another session of the device meanwhile), each day apart by its
// archive: in WalkDayBefore's order, the newest kWalkAsideMost. A day it knew of that is no longer kept was
// settled by another session meanwhile (read, or given up): it is not
// asked again. A day kept and reported counts the sessions either says
// tried it, so that one which did not try it takes no try back.
std::vector<WalkDay> MergeAside(const std::vector<WalkDay>& reported, const std::vector<WalkDay>& kept,
                                const std::vector<WalkDay>& base, uint32_t devId, std::vector<std::string>* said) {
  std::vector<WalkDay> all;
  for (const WalkDay& r : reported) {
    const auto k = std::find_if(kept.begin(), kept.end(), [&](const WalkDay& w) { return SameWalkDay(w, r); });
    if (k != kept.end())
      all.push_back({r.day, std::max(r.tries, k->tries), r.archive});
    else if (!HasDay(base, r))
      all.push_back(r);
  }
  for (const WalkDay& k : kept)
    if (!HasDay(base, k) && !HasDay(reported, k)) all.push_back(k);
  if (all.size() > kWalkAsideMost) {
    // The oldest go, whatever their archive.
    std::sort(all.begin(), all.end(), [](const WalkDay& a, const WalkDay& b) {
      return a.day != b.day ? a.day < b.day : a.archive < b.archive;
    });
    const size_t n = all.size() - kWalkAsideMost;
    said->push_back("Отложенных дней устройства " + std::to_string(devId) + " больше " +
                    std::to_string(kWalkAsideMost) + ": " + std::to_string(n) + " старейших пропущены, с " +
                    std::to_string(all.front().day));
    all.erase(all.begin(), all.begin() + static_cast<ptrdiff_t>(n));
  }
  std::sort(all.begin(), all.end(), WalkDayBefore);
  return all;
}

}  // namespace

uint32_t KeptReadPointer(uint32_t devId, const std::string& serial) {
  if (devId == 0) return 0;
  ts::RegValue v;
  const std::string name = std::to_string(devId);
  if (RgStore().GetValue(Key(), name, &v) != ts::kRegOk) return 0;
  uint32_t t = 0;
  if (Unpack(v, serial, &t) == Kept::kBad) DropBad(devId, name, kPointerWhat, v);
  return t;
}

int KeepReadPointer(uint32_t devId, const std::string& serial, uint32_t t) {
  if (devId == 0 || t == 0) return 0;
  WalkState w;
  w.ptr = t;
  return KeepWalk(devId, serial, w);
}

WalkState KeptWalk(uint32_t devId, const std::string& serial) {
  WalkState w;
  if (devId == 0) return w;
  w.ptr = KeptReadPointer(devId, serial);
  ts::RegValue v;
  WalkState rest;
  const std::string walk = WalkName(devId);
  Kept k = Kept::kOther;
  if (RgStore().GetValue(Key(), walk, &v) == ts::kRegOk && (k = UnpackWalk(v, serial, &rest)) == Kept::kBad)
    DropBad(devId, walk, kWalkWhat, v);
  if (k == Kept::kOurs) {
    w.hasAside = rest.hasAside;
    w.aside = rest.aside;
    w.reach = rest.reach;
    w.pos = rest.pos;
    w.hasEvents = !rest.events.empty();
    w.events = rest.events;
  }
  ts::RegValue mark;
  ReopenMark m;
  if (RgStore().GetValue(Key(), ReopenName(devId), &mark) == ts::kRegOk &&
      UnpackReopen(mark, serial, &m) == Kept::kOurs) {
    w.hasReopen = true;
    w.reopenGen = m.gen;
    w.reopenAt = m.at;
    w.reopenTries = m.tries;
  }
  return w;
}

int KeepWalk(uint32_t devId, const std::string& serial, const WalkState& reported, const std::vector<WalkDay>* base,
             const WalkEvents* handedEvents) {
  if (devId == 0) return 0;
  const std::string key = Key(), name = std::to_string(devId), walk = WalkName(devId);
  std::vector<std::string> said;
  const int rc = RgStore().Update([&](ts::RegNode& root, bool& changed) {
    said.clear();
    ts::RegNode* node = root.Find(key);
    if (!node) node = &root.Make(key);
    WalkState w = reported;
    ReopenMark m;
    if (w.hasReopen && KeptReopen(node, devId, serial, &m) && m.gen != w.reopenGen) HoldBehindReopen(&w, m.at);
    if (w.ptr) {
      const ts::RegValue* v = node->Value(name);
      uint32_t t = 0;
      const Kept k = v ? Unpack(*v, serial, &t) : Kept::kOurs;
      const uint32_t next = KeptPointerAfter(t, w);
      if (next != t) {
        if (v) said.push_back(Dropped(devId, kPointerWhat, k, *v));
        if (next < t)
          said.push_back("Указатель чтения перенесён назад: устройство " + std::to_string(devId) + ", " +
                         TimeText(t) + " -> " + TimeText(next));
        node->Set(name, ts::kRegBinary, Pack(next, serial));
        changed = true;
      }
    }
    if (!w.hasAside && !w.reach && w.pos.empty() && !w.hasEvents) return ts::kRegOk;
    WalkState kept;
    if (const ts::RegValue* v = node->Value(walk)) {
      if (const Kept k = UnpackWalk(*v, serial, &kept); k != Kept::kOurs) {
        said.push_back(Dropped(devId, kWalkWhat, k, *v));
        kept = WalkState{};
      }
    }
    WalkState next = kept;
    if (w.hasAside) {
      next.hasAside = true;
      next.aside = base ? MergeAside(w.aside, kept.aside, *base, devId, &said) : w.aside;
    }
    next.reach = std::max(kept.reach, w.reach);
    // Each archive's position only moves on, unless the session's walk of
    // it started behind the position it was handed and that is still the
    // one kept (POSBACK); those not said stay.
    for (const WalkPosBack& b : KeepWalkPos(&next.pos, w))
      said.push_back("Позиция архива перенесена назад: устройство " + std::to_string(devId) + ", архив " +
                     std::to_string(b.archive) + ", " + TimeText(b.from) + " -> " + TimeText(b.to));
    // An event read goes on from where the report put it ("EVENTS=0" or no
    // `from`: done) when the kept one is still the one the session was
    // handed; one another session of the device said meanwhile stays,
    // covered together with the report's. The newest event read only moves
    // on (a session handed none, as one that reads the stored periods again
    // is, may report a cut read before it read any newer one), unless the
    // session saw the meter's clock before the one it was handed (EVBACK)
    // and that is still the one kept: then it moves back to the report's.
    if (w.hasEvents) {
      if (handedEvents) {
        next.events = MergeWalkEvents(w.events, kept.events, *handedEvents);
      } else {
        next.events = w.events;
      }
      next.events.top = KeptAfter(kept.events.top, w.events.top, w.evBack);
      if (next.events.top < kept.events.top)
        said.push_back("Последнее прочитанное событие перенесено назад: устройство " + std::to_string(devId) + ", " +
                       TimeText(kept.events.top) + " -> " + TimeText(next.events.top));
    }
    next.hasEvents = !next.events.empty();
    if (next == kept && node->Value(walk)) return ts::kRegOk;
    node->Set(walk, ts::kRegBinary, PackWalk(next, serial));
    changed = true;
    return ts::kRegOk;
  });
  if (rc == ts::kRegOk)
    for (const std::string& text : said) Say(text);
  return rc == ts::kRegOk ? 1 : 0;
}

int ReopenWalk(uint32_t devId, const std::string& serial, uint32_t t, uint32_t until, bool counts) {
  if (devId == 0 || t == 0) return 0;
  until = std::max(until, t);
  const std::string key = Key(), name = std::to_string(devId), walk = WalkName(devId), reopen = ReopenName(devId);
  uint32_t was = 0;
  ReopenMark mark;
  bool givenUp = false;
  const int rc = RgStore().Update([&](ts::RegNode& root, bool& changed) {
    ts::RegNode* node = root.Find(key);
    if (!node) node = &root.Make(key);
    uint32_t ptr = 0;
    const ts::RegValue* v = node->Value(name);
    const bool ours = v && Unpack(*v, serial, &ptr) == Kept::kOurs;
    was = ours ? ptr : 0;
    // The mark: a re-opening not yet walked past (the pointer still at or
    // before it) stays the earliest time held, and its span takes in the
    // later refusals; so does one whose span the refusal meets (the same
    // values refused again).
    WalkState kept;
    const ts::RegValue* rest = node->Value(walk);
    const bool walkOurs = rest && UnpackWalk(*rest, serial, &kept) == Kept::kOurs;
    // Whether the walk kept lies past a time: its pointer, an archive's
    // position or the newest event read.
    const auto pastOf = [&](uint32_t at) {
      if (ours && ptr > at) return true;
      if (!walkOurs) return false;
      return std::any_of(kept.pos.begin(), kept.pos.end(), [&](const WalkPos& p) { return p.t > at; }) ||
             kept.events.top >= at;
    };
    ReopenMark m;
    const bool marked = KeptReopen(node, devId, serial, &m);
    // A mark given up holds nothing.
    const bool pending = marked && m.tries < kWalkAsideSessions && !pastOf(m.at);
    const bool same = marked && t <= m.until && until >= m.at;
    mark = ReopenMark{m.gen + 1, t, until, 1};
    if (same || pending) {
      mark.at = std::min(t, m.at);
      mark.until = std::max(until, m.until);
      mark.tries = std::max<uint32_t>(m.tries, 1);
    }
    WalkState next = kept;
    for (WalkPos& p : next.pos)
      if (p.t > mark.at) p.t = mark.at;
    if (next.events.top >= mark.at) next.events.top = mark.at - 1;
    next.hasEvents = !next.events.empty();
    // A walk got past the span since it was last held there, or a session
    // opened with the mark since it was last counted (its values may reach
    // the server before its report past them, and that report is held
    // behind the span): one more session read those values again and had
    // them refused. Once kWalkAsideSessions did, they are given up: the
    // walk is not sent back, so that values the database always refuses
    // hold it for no session. A refusal of the span takes the session's
    // note; one at another time, or while the database was out of reach,
    // leaves it for the refusal of the span to come.
    const bool past = pastOf(mark.at);
    if (counts && same && (past || m.handed) && mark.tries < kWalkAsideSessions) ++mark.tries;
    mark.handed = (same || pending) && m.handed && !(counts && same);
    if (mark.tries >= kWalkAsideSessions) {
      givenUp = true;
      mark.gen = m.gen;  // a session running now is not held by it
      node->Set(reopen, ts::kRegBinary, PackReopen(mark, serial));
      changed = true;
      return ts::kRegOk;
    }
    if (ours && ptr > mark.at) node->Set(name, ts::kRegBinary, Pack(mark.at, serial));
    if (walkOurs && !(next == kept)) node->Set(walk, ts::kRegBinary, PackWalk(next, serial));
    node->Set(reopen, ts::kRegBinary, PackReopen(mark, serial));
    changed = true;
    return ts::kRegOk;
  });
  if (rc != ts::kRegOk) return 0;
  if (givenUp) {
    FormatLogRepeats("Refused values given up", devId, 7,
                     "@2Значения устройства %u с %s до %s база данных не приняла, сеансов: %u; обход с них не "
                     "открывается заново, они пропущены",
                     devId, TimeText(mark.at).c_str(), TimeText(mark.until).c_str(), mark.tries);
    return 1;
  }
  FormatLogRepeats("Walk re-opened", devId, 7,
                   "@2Обход устройства %u открыт заново с %s: база данных не приняла значения (указатель был %s)",
                   devId, TimeText(mark.at).c_str(), was ? TimeText(was).c_str() : "не сохранён");
  return 1;
}

void ReopenHanded(uint32_t devId, const std::string& serial) {
  if (devId == 0) return;
  const std::string key = Key();
  RgStore().Update([&](ts::RegNode& root, bool& changed) {
    ts::RegNode* node = root.Find(key);
    ReopenMark m;
    if (!KeptReopen(node, devId, serial, &m) || m.handed || m.tries >= kWalkAsideSessions) return ts::kRegOk;
    m.handed = true;
    node->Set(ReopenName(devId), ts::kRegBinary, PackReopen(m, serial));
    changed = true;
    return ts::kRegOk;
  });
}
