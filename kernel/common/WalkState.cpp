/*
 * Turns the state of a walk into blank-separated KEY=value text and back, and decides what stays
 * kept when a session's report meets the stored state. Reading is strict: lists are checked for
 * range and order while they are parsed, and one bad item rejects the whole line. The pointer and
 * the archive positions are merged through KeptAfter, event reads through MergeWalkEvents. No
 * state is held here; position lists belong to the caller and stay sorted by archive, which the
 * readers demand and SetWalkPos preserves.
 */
#include "WalkState.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// A whole decimal number of 32 bits, nothing else.
bool Number(const char* text, const char** end, uint32_t* out) {
  // strtoull alone would skip leading blanks and take a sign, so that "-1" would wrap to a huge
  // value; demanding a digit first rules both out.
  if (!text || *text < '0' || *text > '9') return false;
  errno = 0;
  char* e = nullptr;
  const unsigned long long v = std::strtoull(text, &e, 10);
  // errno catches what overflows 64 bits, the comparison what overflows only 32, such as
  // 4294967296.
  if (errno || v > UINT32_MAX) return false;
  *out = static_cast<uint32_t>(v);
  *end = e;
  return true;
}

bool WholeNumber(const char* text, uint32_t* out) {
  const char* end = nullptr;
  return Number(text, &end, out) && *end == 0;
}

// "5:2/9:0:3" reads as day 5 of the day walk, tried twice, then day 9 of archive 3, not tried yet.
// Empty text or a trailing "/" fails, because Number then finds no digit.
bool ReadAside(const char* text, std::vector<WalkDay>* out) {
  out->clear();
  if (std::strcmp(text, "0") == 0) return true;
  const char* p = text;
  for (;;) {
    WalkDay w;
    if (!Number(p, &p, &w.day) || w.day == 0 || *p != ':') return false;
    if (!Number(p + 1, &p, &w.tries) || w.tries > kWalkTriesMost) return false;
    // The archive, when the entry names one (never 0: the day walk's
    // entries name none).
    if (*p == ':' && (!Number(p + 1, &p, &w.archive) || w.archive < 1 || w.archive > kWalkArchiveLast))
      return false;
    // The order is strict, so a repeated day of the same archive fails here too.
    if (!out->empty() && !WalkDayBefore(out->back(), w)) return false;
    if (out->size() >= kWalkAsideMost) return false;
    out->push_back(w);
    if (*p == 0) return true;
    if (*p != '/') return false;
    ++p;
  }
}

bool ReadPos(const char* text, std::vector<WalkPos>* out) {
  out->clear();
  const char* p = text;
  for (;;) {
    WalkPos w;
    if (!Number(p, &p, &w.archive) || w.archive < 1 || w.archive > kWalkArchiveLast || *p != ':') return false;
    if (!Number(p + 1, &p, &w.t) || w.t == 0) return false;
    if (!out->empty() && out->back().archive >= w.archive) return false;
    out->push_back(w);
    if (*p == 0) return true;
    if (*p != '/') return false;
    ++p;
  }
}

std::string WritePos(const std::vector<WalkPos>& pos) {
  std::string list;
  for (const WalkPos& p : pos)
    list += (list.empty() ? "" : "/") + std::to_string(p.archive) + ":" + std::to_string(p.t);
  return list;
}

}  // namespace

uint32_t WalkPosOf(const std::vector<WalkPos>& pos, uint32_t archive) {
  for (const WalkPos& w : pos)
    if (w.archive == archive) return w.t;
  return 0;
}

bool MoveWalkPos(std::vector<WalkPos>* pos, uint32_t archive, uint32_t t) {
  // An archive without a position counts as 0, so its first nonzero time is taken.
  if (WalkPosOf(*pos, archive) >= t) return false;
  return SetWalkPos(pos, archive, t);
}

bool SetWalkPos(std::vector<WalkPos>* pos, uint32_t archive, uint32_t t) {
  if (archive < 1 || archive > kWalkArchiveLast || t == 0) return false;
  auto at = pos->begin();
  while (at != pos->end() && at->archive < archive) ++at;
  if (at != pos->end() && at->archive == archive)
    at->t = t;
  else
    pos->insert(at, WalkPos{archive, t});
  return true;
}

std::vector<WalkPosBack> KeepWalkPos(std::vector<WalkPos>* kept, const WalkState& reported) {
  std::vector<WalkPosBack> back;
  for (const WalkPos& p : reported.pos) {
    const uint32_t was = WalkPosOf(*kept, p.archive);
    // With 500 kept and handed, a report of 300 moves the position back to 300; had another
    // session moved it to 600 meanwhile, 600 would stay.
    const uint32_t next = KeptAfter(was, p.t, WalkPosOf(reported.posBack, p.archive));
    if (next == was || !SetWalkPos(kept, p.archive, next)) continue;
    if (next < was) back.push_back({p.archive, was, next});
  }
  return back;
}

WalkEvents MergeWalkEvents(const WalkEvents& reported, const WalkEvents& kept, const WalkEvents& handed) {
  // The range counts only while there is a read to go on, and `top` is not compared: it may differ
  // without making this another read.
  const auto sameRead = [](const WalkEvents& a, const WalkEvents& b) {
    return a.next == b.next && (a.next == 0 || (a.from == b.from && a.to == b.to));
  };
  WalkEvents out = reported;
  if (!sameRead(kept, handed) && kept.next) {
    if (!out.next) {
      out.from = kept.from;
      out.to = kept.to;
      out.next = kept.next;
    } else {
      // A kept read 100 to 200 from index 8 and a reported one 150 to 300 from index 5 become 100
      // to 300 from index 5.
      out.from = std::min(out.from, kept.from);
      out.to = std::max(out.to, kept.to);
      out.next = std::min(out.next, kept.next);
    }
  }
  // ReadWalkEvents refuses a range without a `next`, so a finished read must not leave one behind.
  if (!out.next) out.from = out.to = 0;
  out.top = std::max(reported.top, kept.top);
  return out;
}

uint32_t KeptAfter(uint32_t kept, uint32_t reported, uint32_t handed) {
  if (!reported) return kept;
  if (reported > kept) return reported;
  if (handed && handed == kept) return reported;
  return kept;
}

uint32_t KeptPointerAfter(uint32_t kept, const WalkState& reported) {
  return KeptAfter(kept, reported.ptr, reported.back);
}

std::string WriteWalkEvents(const WalkEvents& e) {
  if (e.empty()) return "0";
  return std::to_string(e.from) + ":" + std::to_string(e.to) + ":" + std::to_string(e.next) + ":" +
         std::to_string(e.top);
}

bool ReadWalkEvents(const char* text, WalkEvents* out) {
  if (!text) return false;
  if (std::strcmp(text, "0") == 0) {
    *out = WalkEvents{};
    return true;
  }
  WalkEvents e;
  const char* p = text;
  uint32_t* fields[] = {&e.from, &e.to, &e.next, &e.top};
  for (size_t i = 0; i < 4; ++i) {
    if (!Number(p, &p, fields[i])) return false;
    if (*p != (i < 3 ? ':' : 0)) return false;
    if (i < 3) ++p;
  }
  // "0:0:0:0" is refused as well: the empty state has the single spelling "0".
  if (e.next ? e.from >= e.to : e.from || e.to || !e.top) return false;
  *out = e;
  return true;
}

std::string WriteWalkState(const WalkState& w) {
  std::string out;
  if (w.ptr) out += " TM=" + std::to_string(w.ptr);
  if (w.back) out += " BACK=" + std::to_string(w.back);
  if (w.hasAside) {
    std::string list;
    for (const WalkDay& d : w.aside) {
      list += (list.empty() ? "" : "/") + std::to_string(d.day) + ":" + std::to_string(d.tries);
      if (d.archive) list += ":" + std::to_string(d.archive);
    }
    out += " ASIDE=" + (list.empty() ? std::string("0") : list);
  }
  if (w.reach) out += " REACH=" + std::to_string(w.reach);
  if (!w.pos.empty()) out += " POS=" + WritePos(w.pos);
  if (!w.posBack.empty()) out += " POSBACK=" + WritePos(w.posBack);
  if (w.hasEvents) out += " EVENTS=" + WriteWalkEvents(w.events);
  if (w.evBack) out += " EVBACK=" + std::to_string(w.evBack);
  return out;
}

bool ReadWalkState(const KeyPar* pairs, WalkState* out) {
  // Filled aside and copied only at the end, so a line that fails leaves the caller's state
  // untouched.
  WalkState w;
  if (const char* tm = GetPar(pairs, "TM"); tm && !WholeNumber(tm, &w.ptr)) return false;
  // BACK=0 is an error, while TM=0 passes and reads as not said.
  if (const char* back = GetPar(pairs, "BACK"); back && (!WholeNumber(back, &w.back) || !w.back)) return false;
  if (const char* aside = GetPar(pairs, "ASIDE")) {
    if (!ReadAside(aside, &w.aside)) return false;
    w.hasAside = true;
  }
  if (const char* reach = GetPar(pairs, "REACH"); reach && !WholeNumber(reach, &w.reach)) return false;
  if (const char* pos = GetPar(pairs, "POS"); pos && !ReadPos(pos, &w.pos)) return false;
  // A position handed is said only beside the position it moved back.
  if (const char* back = GetPar(pairs, "POSBACK"); back && !ReadPos(back, &w.posBack)) return false;
  for (const WalkPos& b : w.posBack)
    if (!WalkPosOf(w.pos, b.archive)) return false;
  if (const char* events = GetPar(pairs, "EVENTS")) {
    if (!ReadWalkEvents(events, &w.events)) return false;
    w.hasEvents = true;
  }
  // The newest event time handed is said only beside the earlier one read.
  if (const char* back = GetPar(pairs, "EVBACK");
      back && (!WholeNumber(back, &w.evBack) || !w.evBack || !w.hasEvents || !w.events.top))
    return false;
  *out = w;
  return true;
}
