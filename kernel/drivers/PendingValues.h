// From which time open driver sessions may still hand values over. A session
// keeps what it reads until its device session ends or for a few seconds
// (OnResult), and its driver stamps values while it reads them; an export
// promises no time from which such values may still come. Each kernel process
// with open sessions publishes the earliest such time of its own in a place of
// the pool "TesmoraDLL_Pending", and lets go of the place when its last
// session ends; a process that died holds nothing back. One that finds every
// place taken holds a shared mark instead (said once in the log), and while
// any live process holds it, exports promise nothing after their start.
#pragma once

#include <cstddef>
#include <cstdint>

// One process's word in the pool.
struct pendingslot {
  uint32_t pid;      // 0 free
  uint32_t startLo;  // the process's start (clock ticks since boot), low word first
  uint32_t startHi;
  uint32_t since;    // earliest time its open sessions may still hand over; 0 none
};
static_assert(sizeof(pendingslot) == 16);

constexpr uint32_t kPendingSlots = 256;

// The pool: the slots, then where the post ring's writing stood when a
// process let go of its slot (its last open session closed, everything it
// read posted), and how many times that happened.
struct pendingpool {
  pendingslot slot[kPendingSlots];
  uint32_t closedWr;  // the ring's write index then
  uint32_t closes;    // counts the closes
  uint32_t spare[2];
};
static_assert(sizeof(pendingpool) == sizeof(pendingslot) * kPendingSlots + 16);
static_assert(offsetof(pendingpool, closedWr) == sizeof(pendingslot) * kPendingSlots);

// Session `session` of this process may still hand over values stamped at or
// after `since`; 0 forgets it (everything it read is posted). Never throws.
void PendingMark(const void* session, uint32_t since);

// The earliest time from which a session open in a live kernel process of the
// installation may still hand values over; 0xFFFFFFFF when none is open (or
// the pool cannot be read: as if none were); 0 while a process holds
// sessions that no place publishes.
uint32_t PendingSince();

// The last close of a process's sessions: how many closes the installation
// counted, and where the post ring's writing stood at the last one. False
// when the pool cannot be read.
struct PendingClose {
  uint32_t closes;
  uint32_t wr;
};
bool PendingLastClose(PendingClose* out);

// The earliest time of a stored value that is posted and not yet written (in
// the post ring, or taken by the main thread and not yet saved);
// 0xFFFFFFFF when none waits or the cache is not mapped in this process.
uint32_t PendingPosted();

// What a reader of stored values up to `to` (0: no end) is told while no
// server runs and a value posted before has not been written yet, with a
// time before `to`; nullptr when it sees everything posted.
const char* PendingUnstored(uint32_t to);
constexpr char kPendingNoServer[] =
    "no server runs: values it took wait to be stored, the newest stored values may be missing";

// What a reader of stored values up to `to` (0: no end) outside the main
// thread is told while a driver session open in a live kernel process may
// still hand over values at or after a time before `to` (PendingSince): they
// wait in the session, not in the store; nullptr when none may.
const char* PendingOpen(uint32_t to);
constexpr char kPendingSessions[] =
    "driver sessions are open: values they read may not be handed over yet, the newest stored values may be "
    "missing";

// For a reader of stored values, before it reads: the end of [from, to) up to
// which it sees every value for good. Reads the open sessions, asks the main
// thread to write what waits (CurCashSeeStored), then bounds `to` by what
// still waits and by what the sessions may still hand over, never before
// `from`.
uint32_t PendingTo(uint32_t from, uint32_t to);
