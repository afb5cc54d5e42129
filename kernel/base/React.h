// The shared reaction pool "TesmoraDLL_ReactLst": reaction records and the
// queue of lines for the host programs, shared by every process.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/Log.h"

constexpr int kReactMaxRecords = 100;  // 99 in use plus the ending record
constexpr int kReactSlots = 1000;      // slot 0 is never used
constexpr int kReactSlotText = 128;

#pragma pack(push, 1)
struct ReactSlot {
  uint16_t link;  // next slot, 0 = end
  char text[kReactSlotText];
};
struct realst {
  uint16_t head;      // first queued slot, 0 = empty
  uint16_t tail;      // last queued slot (stale while empty)
  uint16_t freeHead;  // first free slot, 0 = none
  int32_t count;      // reaction records loaded
  uint32_t loaded;    // 1 once read from the database
  tbr recs[kReactMaxRecords];
  ReactSlot slots[kReactSlots];
};
#pragma pack(pop)
static_assert(sizeof(ReactSlot) == 130);
static_assert(offsetof(realst, freeHead) == 4);
static_assert(offsetof(realst, count) == 6);
static_assert(offsetof(realst, loaded) == 10);
static_assert(offsetof(realst, recs) == 14);
static_assert(offsetof(realst, slots) == 28014);
static_assert(sizeof(realst) == 158014);

// Reader of TB_Reactions (LogSeams::readReactions).
void ReactSetReader(int (*reader)(tbr* out, int max));

// Forgets this process's pool (at unload).
void ReactDetach();

// Queue operations on a pool view; the caller holds the pool lock.
void ReactLinkFree(realst& r);
// Appends; false when no slot is free.
bool ReactPush(realst& r, const char* text);
// Takes the head line into out (128 bytes); false when the queue is empty.
bool ReactPop(realst& r, char* out);
