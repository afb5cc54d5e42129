// What the kernel keeps of a device's walk over its stored data beyond the
// read pointer: the days set aside with the number of sessions that tried
// each, and how far back a profile read can reach at all. The driver reports
// it in its pointer line ("READPTR=<device> TM=<time> ASIDE=... REACH=..."),
// the kernel keeps it and hands it to the device's next session
// ("WALK=<device> ASIDE=... REACH=..."). One writer and one reader serve all.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "KeyText.h"

// A day set aside: its start and the sessions that tried it so far.
struct WalkDay {
  uint32_t day = 0;
  uint32_t tries = 0;
  bool operator==(const WalkDay&) const = default;
};

// The most days a walk keeps set aside, and the most sessions a day is tried.
constexpr size_t kWalkAsideMost = 40;
constexpr uint32_t kWalkTriesMost = 99;

struct WalkState {
  uint32_t ptr = 0;  // TM: where the walk got to (0: not said)
  // ASIDE: the days set aside, oldest first; `hasAside` false when the line
  // says nothing of them (the kept ones stay as they are).
  bool hasAside = false;
  std::vector<WalkDay> aside;
  uint32_t reach = 0;  // REACH: a profile's oldest reachable time (0: not said)
  bool operator==(const WalkState&) const = default;
};

// "TM=<t> ASIDE=<day>:<tries>/... REACH=<t>": the pairs that are set (TM and
// REACH when not 0, ASIDE when `hasAside`, "ASIDE=0" for none), each behind
// a blank; empty when none is.
std::string WriteWalkState(const WalkState& w);
// Reads TM, ASIDE and REACH from parsed pairs (others are left to the
// caller). False when one of them does not read: not a number, a day twice
// or out of order, a count of tries outside 1..kWalkTriesMost, more than
// kWalkAsideMost days.
bool ReadWalkState(const KeyPar* pairs, WalkState* out);
