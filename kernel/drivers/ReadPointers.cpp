// The read pointers the kernel keeps for its devices.
#include "drivers/ReadPointers.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "base/Portable.h"
#include "base/Settings.h"
#include "SettingsStore.h"

namespace {

std::string Key() { return RgSettingsKey().path + "\\ReadPointers"; }
// The value beside the pointer that holds the rest of the walk.
std::string WalkName(uint32_t devId) { return std::to_string(devId) + ".walk"; }

// A kept pointer: the time (4 bytes, little-endian) and the serial number.
std::string Pack(uint32_t t, const std::string& serial) {
  std::string data(4, '\0');
  for (int i = 0; i < 4; ++i) data[static_cast<size_t>(i)] = static_cast<char>((t >> (8 * i)) & 0xFF);
  return data + serial;
}

// The time kept for the serial number in a value; 0 when it holds none or
// another serial number's.
uint32_t Unpack(const ts::RegValue& v, const std::string& serial) {
  if (v.type != ts::kRegBinary || v.data.size() < 4 || v.data.compare(4, std::string::npos, serial) != 0) return 0;
  uint32_t t = 0;
  for (int i = 0; i < 4; ++i)
    t |= static_cast<uint32_t>(static_cast<unsigned char>(v.data[static_cast<size_t>(i)])) << (8 * i);
  return t;
}

// The rest of a walk: the serial number, a zero byte and the pairs as
// WriteWalkState writes them.
std::string PackWalk(const WalkState& w, const std::string& serial) {
  WalkState rest = w;
  rest.ptr = 0;
  return serial + std::string(1, '\0') + WriteWalkState(rest);
}

bool UnpackWalk(const ts::RegValue& v, const std::string& serial, WalkState* out) {
  if (v.type != ts::kRegBinary || v.data.size() < serial.size() + 1 || v.data.compare(0, serial.size(), serial) != 0 ||
      v.data[serial.size()] != '\0')
    return false;
  std::string text = v.data.substr(serial.size() + 1);
  KeyPar pairs[8];
  if (KeySyntax(text.data(), pairs, 8) < 0) return false;
  return ReadWalkState(pairs, out);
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
                                const std::vector<WalkDay>& base) {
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
    DebugMsg("Отложенных дней больше %zu: %zu старейших пропущены, с %u", kWalkAsideMost, n, all.front().day);
    all.erase(all.begin(), all.begin() + static_cast<ptrdiff_t>(n));
  }
  std::sort(all.begin(), all.end(), WalkDayBefore);
  return all;
}

}  // namespace

uint32_t KeptReadPointer(uint32_t devId, const std::string& serial) {
  if (devId == 0) return 0;
  ts::RegValue v;
  if (RgStore().GetValue(Key(), std::to_string(devId), &v) != ts::kRegOk) return 0;
  return Unpack(v, serial);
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
  if (RgStore().GetValue(Key(), WalkName(devId), &v) == ts::kRegOk && UnpackWalk(v, serial, &rest)) {
    w.hasAside = rest.hasAside;
    w.aside = rest.aside;
    w.reach = rest.reach;
    w.pos = rest.pos;
    w.hasEvents = !rest.events.empty();
    w.events = rest.events;
  }
  return w;
}

int KeepWalk(uint32_t devId, const std::string& serial, const WalkState& w, const std::vector<WalkDay>* base,
             const WalkEvents* handedEvents) {
  if (devId == 0) return 0;
  const std::string key = Key(), name = std::to_string(devId), walk = WalkName(devId);
  const int rc = RgStore().Update([&](ts::RegNode& root, bool& changed) {
    ts::RegNode* node = root.Find(key);
    if (!node) node = &root.Make(key);
    if (w.ptr) {
      const ts::RegValue* v = node->Value(name);
      if (!v || Unpack(*v, serial) < w.ptr) {
        node->Set(name, ts::kRegBinary, Pack(w.ptr, serial));
        changed = true;
      }
    }
    if (!w.hasAside && !w.reach && w.pos.empty() && !w.hasEvents) return ts::kRegOk;
    WalkState kept;
    if (const ts::RegValue* v = node->Value(walk); !v || !UnpackWalk(*v, serial, &kept)) kept = WalkState{};
    WalkState next = kept;
    if (w.hasAside) {
      next.hasAside = true;
      next.aside = base ? MergeAside(w.aside, kept.aside, *base) : w.aside;
    }
    next.reach = std::max(kept.reach, w.reach);
    // Each archive's position only moves on; those not said stay.
    for (const WalkPos& p : w.pos) MoveWalkPos(&next.pos, p.archive, p.t);
    // An event read goes on from where the report put it ("EVENTS=0" or no
    // `from`: done) when the kept one is still the one the session was
    // handed; one another session of the device said meanwhile stays,
    // covered together with the report's. The newest event read only moves
    // on (a session handed none, as one that reads the stored periods again
    // is, may report a cut read before it read any newer one).
    if (w.hasEvents) {
      if (handedEvents) {
        next.events = MergeWalkEvents(w.events, kept.events, *handedEvents);
      } else {
        next.events = w.events;
        next.events.top = std::max(w.events.top, kept.events.top);
      }
    }
    next.hasEvents = !next.events.empty();
    if (next == kept && node->Value(walk)) return ts::kRegOk;
    node->Set(walk, ts::kRegBinary, PackWalk(next, serial));
    changed = true;
    return ts::kRegOk;
  });
  return rc == ts::kRegOk ? 1 : 0;
}
