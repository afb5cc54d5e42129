// What the kernel keeps of a device's walk over its stored data beyond the
// read pointer: the days set aside with the number of sessions that tried
// each, how far back a profile read can reach at all, where the walk of
// each of the device's own archives got to, and an event read to go on. The
// driver reports it in its pointer line ("READPTR=<device> TM=<time>
// ASIDE=... REACH=... POS=... POSBACK=... EVENTS=..."), the kernel keeps it and hands
// it to the device's next session ("WALK=<device> ASIDE=... REACH=... POS=...
// EVENTS=..."). One writer and one reader
// serve all.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "KeyText.h"

// A day set aside: its start and the sessions that tried it so far (0 for a
// day whose first read the step's bound cut while the meter answered), and the
// archive whose walk set it aside (0: the device's day walk; else one of its
// own archives, 1..kWalkArchiveLast, whose window starting at `day` failed).
// A device's day 5 of archive 3 is another entry than its day 5 of archive 4
// or of the day walk.
struct WalkDay {
  uint32_t day = 0;
  uint32_t tries = 0;
  uint32_t archive = 0;
  bool operator==(const WalkDay&) const = default;
};
// The order the days set aside are kept in: by archive (the day walk's
// first), then oldest first.
inline bool WalkDayBefore(const WalkDay& a, const WalkDay& b) {
  return a.archive != b.archive ? a.archive < b.archive : a.day < b.day;
}
inline bool SameWalkDay(const WalkDay& a, const WalkDay& b) { return a.archive == b.archive && a.day == b.day; }

// The most days a walk keeps set aside, and the most sessions a day is tried.
constexpr size_t kWalkAsideMost = 40;
constexpr uint32_t kWalkTriesMost = 99;
// The sessions that try a day set aside before it is given up, and the
// sessions whose values of one time the database refuses before that time
// no longer re-opens the walk (ReopenWalk, ReadPointers.h).
constexpr uint32_t kWalkAsideSessions = 3;

// Where the walk of one of a device's archives got to (a meter that keeps
// several archives walks each on its own): the archive's number (the job
// kind that reads it, 1..kWalkArchiveLast) and the time its next read
// starts at.
struct WalkPos {
  uint32_t archive = 0;
  uint32_t t = 0;
  bool operator==(const WalkPos&) const = default;
};
constexpr uint32_t kWalkArchiveLast = 99;

// An event log read newest first (by record index counted from the newest):
// `top` is the newest event time read so far (0: none), and when a
// session's share cut the read, the events from `from` up to `to` (the
// oldest one read) are still to read from record index `next` on (0: no
// read to go on). All 0: nothing kept.
struct WalkEvents {
  uint32_t from = 0, to = 0, next = 0, top = 0;
  bool empty() const { return next == 0 && top == 0; }
  bool operator==(const WalkEvents&) const = default;
};

// The event read a session reports, kept beside the one kept now, for a
// session that was handed `handed` (none when it was handed none). When the
// kept read to go on is still the one handed (no other session of the
// device said another meanwhile), the report says where it goes on (none:
// done). Otherwise both are kept as one read that covers them: from the
// older `from` to the later `to`, from the smaller record index (records
// newer than `to` are passed over, so a smaller index only reads more). It
// may read again events already filed, which are filed again at their own
// times with the same values, but never leaves one out. The newest event
// read only moves on.
WalkEvents MergeWalkEvents(const WalkEvents& reported, const WalkEvents& kept, const WalkEvents& handed);

struct WalkState {
  uint32_t ptr = 0;  // TM: where the walk got to (0: not said)
  // ASIDE: the days set aside, in WalkDayBefore's order; `hasAside` false
  // when the line says nothing of them (the kept ones stay as they are).
  bool hasAside = false;
  std::vector<WalkDay> aside;
  uint32_t reach = 0;  // REACH: a profile's oldest reachable time (0: not said)
  // POS: the archives' positions, by archive number; those not said stay
  // as kept.
  std::vector<WalkPos> pos;
  // EVENTS: an event read still to go on; `hasEvents` false when the line
  // says nothing of it (the kept one stays as it is), "EVENTS=0" for none.
  bool hasEvents = false;
  WalkEvents events;
  // BACK: the pointer the session was handed when its walk started before
  // it (the meter's clock behind it, or the computer's set back): the kernel
  // then keeps an earlier TM (KeptPointerAfter). 0: not said.
  uint32_t back = 0;
  // POSBACK: the same for an archive's position, by archive number: the
  // position the session was handed for an archive whose walk started
  // before it; the kernel then keeps an earlier POS of that archive
  // (KeepWalkPos). Each archive named has its POS on the same line. Like
  // BACK, only a session's own report says it, never the kernel's "WALK=".
  std::vector<WalkPos> posBack{};
  // EVBACK: the same for the newest event read: the newest event time the
  // session was handed (EVENTS' `top`) when the meter's clock lay before it
  // (set back: events newer than the set-back bear earlier times). The
  // kernel then keeps the earlier `top` the line's EVENTS says (KeptAfter),
  // so that the next read starts just after it. Only beside EVENTS with a
  // `top`; never kept, never handed.
  uint32_t evBack = 0;
  // The mark the server leaves when the database refused values of the
  // device after they reached the ring (ReopenWalk, ReadPointers.h): the
  // count of such re-openings so far and the earliest refused time still to
  // read again, and the sessions whose values of that time were refused
  // (`reopenTries`). Never written in a line: kept beside the walk. A report
  // with `hasReopen` says which count the session was handed; one handed an
  // earlier count moves nothing past `reopenAt`.
  bool hasReopen = false;
  uint32_t reopenGen = 0;
  uint32_t reopenAt = 0;
  uint32_t reopenTries = 0;
  bool operator==(const WalkState&) const = default;
};

// "TM=<t> BACK=<t> ASIDE=<day>:<tries>[:<archive>]/... REACH=<t> POS=<archive>:<t>/...
// POSBACK=<archive>:<t>/... EVENTS=<from>:<to>:<next>:<top> EVBACK=<t>" (an ASIDE entry
// names its archive only when it is not 0, so that a day walk's line reads
// as it always did): the pairs that are set (TM, BACK and REACH
// when not 0, ASIDE when `hasAside`, "ASIDE=0" for none, POS and POSBACK
// when they hold a position, EVENTS when `hasEvents`, "EVENTS=0" for none,
// EVBACK when not 0),
// each behind a blank; empty when none is.
std::string WriteWalkState(const WalkState& w);
// Reads TM, BACK, ASIDE, REACH, POS, POSBACK, EVENTS and EVBACK from parsed pairs
// (others are left to the caller); a line without one of them (one written
// before it existed) reads as not saying it. False when one of them does not
// read: not a number, a day (of the same archive) or an archive twice or out
// of order, a count of tries above kWalkTriesMost, more than
// kWalkAsideMost days, an archive outside 1..kWalkArchiveLast (an ASIDE
// entry's written 0 included) or at time 0, a POSBACK archive without its
// POS, an event read not of four numbers (`from` before `to` when `next` is
// not 0, both 0 when it is), an EVBACK of 0 or without an EVENTS `top`.
bool ReadWalkState(const KeyPar* pairs, WalkState* out);
// The position of an archive in `pos`; 0 when none is.
uint32_t WalkPosOf(const std::vector<WalkPos>& pos, uint32_t archive);
// Sets an archive's position in `pos` (kept in archive order) when it lies
// after the one there (a position only moves on); true when it moved.
bool MoveWalkPos(std::vector<WalkPos>* pos, uint32_t archive, uint32_t t);
// Sets an archive's position in `pos` whatever it was (a walk that starts
// behind it); false for an archive or a time that is none.
bool SetWalkPos(std::vector<WalkPos>* pos, uint32_t archive, uint32_t t);
// What to keep when a session reports `reported` (0: not said), was handed
// `handed` (0: its walk did not start behind it) and `kept` is kept: it only
// moves on, unless the walk started behind what it was handed and that is
// still what is kept (no other session of the device moved it meanwhile):
// then it moves back to where the walk really got to.
uint32_t KeptAfter(uint32_t kept, uint32_t reported, uint32_t handed);
// The pointer to keep (TM, BACK): KeptAfter.
uint32_t KeptPointerAfter(uint32_t kept, const WalkState& reported);
// An archive's position a report moved back: the archive, where it was kept
// and where it is now.
struct WalkPosBack {
  uint32_t archive = 0, from = 0, to = 0;
  bool operator==(const WalkPosBack&) const = default;
};
// Takes the positions a session reports (POS, with POSBACK) into `kept`,
// each archive by KeptAfter; those not said stay. Returns the positions
// moved back.
std::vector<WalkPosBack> KeepWalkPos(std::vector<WalkPos>* kept, const WalkState& reported);
// The value of EVENTS alone ("0" for none), and its reader.
std::string WriteWalkEvents(const WalkEvents& e);
bool ReadWalkEvents(const char* text, WalkEvents* out);
