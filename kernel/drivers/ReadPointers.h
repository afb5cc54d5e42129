// The read pointers the kernel keeps for its devices: where a device's walk
// over its stored data got to. A driver instance lives for one session; the
// driver reports each move of its pointer ("READPTR=<device> TM=<time>"),
// the kernel keeps it in the settings store and hands it to the next
// session of the device, whichever process opens it.
//
// A pointer is kept with the serial number of the device it belongs to: a
// device deleted and made again under the same id with another meter does
// not inherit the old meter's pointer.
//
// Beside the pointer the kernel keeps the rest of the walk's state (the days
// set aside with their tries, a profile's reach given up, where the walk of
// each of the device's archives got to, an event read to go on;
// WalkState.h), with the serial number too. A session reports its state in the pointer line; the
// kernel keeps it only once the values the session read before it are in
// the ring (RunDLLMsg.cpp), so that a session cut in between reads them again.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "WalkState.h"

// The pointer kept for the device with that serial number; 0 when none (or
// when the one kept belongs to another meter that had the id).
uint32_t KeptReadPointer(uint32_t devId, const std::string& serial);
// Keeps `t` for the device when it lies after the one kept for the same
// serial number (a pointer only moves on); the check and the write are one
// step under the store's lock, so that processes that keep pointers at once
// never move one back. 1 kept or already there, 0 when the store could not
// be written.
int KeepReadPointer(uint32_t devId, const std::string& serial, uint32_t t);

// The walk kept for the device with that serial number: its pointer and the
// days set aside (`hasAside` true, the list maybe empty), reach and archive
// positions, as kept.
WalkState KeptWalk(uint32_t devId, const std::string& serial);
// Keeps a state the device's session reported: the pointer as
// KeepReadPointer does (or, for a report whose walk started behind the
// pointer it was handed, or behind the one kept when it was handed its own
// (RunDLLMsg.cpp), BACK, moved back to the reported one while the kept
// one is still that: KeptPointerAfter, logged), the days set aside as said (when said), the reach
// when later than the one kept, each archive position said when later than
// the one kept for it (the others as kept). With `base`, the days the session knew of
// (those handed to it, then those it reported before): the days set aside
// kept beside them by another session of the device (not in `base`) stay
// too, so that two sessions at once lose none of each other's days, and one
// it knew of that another settled meanwhile (no longer kept) is not taken
// back; a day both keep counts the tries either says; the newest
// kWalkAsideMost are kept. An event read said replaces the kept
// one, and with `handedEvents` (the event read the session knew of: the one
// handed to it, then the one it reported before) only while the kept one is
// still that: otherwise both are kept as one (MergeWalkEvents), so that two
// sessions at once lose none of each other's events; the newest event read
// only moves on. One step under the store's lock; 1 kept, 0 when the store
// could not be written.
int KeepWalk(uint32_t devId, const std::string& serial, const WalkState& w,
             const std::vector<WalkDay>* base = nullptr, const WalkEvents* handedEvents = nullptr);

// The server could not file values of the device from `t` on after they
// reached the ring (the database refused them): the kept walk goes back to
// `t` (the pointer, each archive's position and the newest event read that
// lie after it), and a mark is kept so that a session handed its walk
// before (whose report says an earlier mark: `hasReopen`) moves none of
// them past `t` again. The log says so, once a minute per device. The
// mark counts the sessions whose values of `t` were refused (a refusal at
// `t` after a walk got past it again, or after a session opened with the
// mark (ReopenHanded), counts one more, unless `counts` is false: the
// database was out of reach, which says nothing of the values);
// once
// kWalkAsideSessions did, the values from `t` up to `until` (the latest
// refused) are given up: the walk is not sent back (values the database
// always refuses hold it for no session), and the log says so with the
// span ("Значения устройства N с <time> до <time> база данных не приняла,
// сеансов: 3; …пропущены"). One step under the store's lock; 1 done, 0
// when the store could not be written.
int ReopenWalk(uint32_t devId, const std::string& serial, uint32_t t, uint32_t until = 0, bool counts = true);
// A session of the device opened while a re-opening not yet given up is
// kept: the next refusal of the mark's span counts one more session, even
// when it comes before the session reported a pointer past the span (a
// read longer than a batch files its first values before its report, and
// the report is then held behind the span). Nothing when no such mark is
// kept, or the session is already noted.
void ReopenHanded(uint32_t devId, const std::string& serial);

// Pointer lines a session reported, waiting for the values before them.
struct PendingWalk {
  uint32_t devId = 0;
  std::string serial;
  WalkState state;
  // Whether the state says the days set aside, and the days the session
  // knew of as it is kept (KeepWalk).
  bool hasBase = false;
  std::vector<WalkDay> base;
  // The event read the session knew of when it reported (KeepWalk).
  WalkEvents handedEvents;
};
struct PendingWalks {
  // Reported, while values the driver handed out before them may not yet
  // be taken from it.
  std::vector<PendingWalk> reported;
  // Every value before them taken into the session's batch: kept once the
  // batch is in the ring.
  std::vector<PendingWalk> due;
  // By device: the days set aside the session was handed ("WALK="), then
  // those of its last state kept.
  std::map<uint32_t, std::vector<WalkDay>> known;
  // By device: the event read the session was handed (none unless a
  // "WALK=" line said one), then the one it last reported.
  std::map<uint32_t, WalkEvents> events;
  // By device: the read pointer the session was handed (CTL_READ_PTR), and
  // where it reported its walk began behind that ("BACK=": the meter's
  // clock behind it), when it did.
  std::map<uint32_t, uint32_t> handed;
  std::map<uint32_t, uint32_t> started;
  // By device: the walk kept when the session was handed its pointer (until
  // then, when it opened), its re-opening mark included.
  std::map<uint32_t, WalkState> keptThen;
  // By device: the archive positions the session was handed (the last
  // "WALK=", else those kept when it was handed its pointer), and where
  // an archive's walk reported it began behind its own ("POSBACK=").
  std::map<uint32_t, std::vector<WalkPos>> posHanded;
  std::map<uint32_t, std::vector<WalkPos>> posStart;
};
