// What the kernel keeps of the pointer lines among a session's messages, for
// tests that chain sessions (each a new driver instance) through it alone.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "DevRecords.h"
#include "WalkState.h"
#include "devface.h"

namespace tst {

// Each archive's position of the device's pointer lines
// ("READPTR=<device> ... POS=... POSBACK=..."), taken as the kernel takes
// it (KeepWalkPos: it only moves on, unless the walk started behind the
// position handed, and that is still the one kept), into *walk.
template <class Messages>
void KeepPositions(const Messages& messages, int device, WalkState* walk) {
  const std::string head = "READPTR=" + std::to_string(device) + " ";
  for (const auto& [type, text] : messages) {
    if (type != MSG_KERNEL || text.rfind(head, 0) != 0) continue;
    std::string line = text;
    KeyPar pairs[8];
    WalkState w;
    ASSERT_GE(Syntax(line.data(), pairs, 8), 2) << line;
    ASSERT_TRUE(ReadWalkState(pairs, &w)) << line;
    KeepWalkPos(&walk->pos, w);
  }
}

}  // namespace tst
