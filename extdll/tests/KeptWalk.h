// What the kernel keeps of a device's walk, taken from a session's pointer
// lines ("READPTR=<device> TM=... REACH=... ASIDE=..."), and handed to the
// device of the next session, a new driver instance, as an ACTION 5 poll
// hands it: the reach only moves on, and so does the pointer, unless a line
// says its walk started behind the pointer it was handed (BACK=,
// KeptPointerAfter).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "WalkState.h"
#include "devface.h"

namespace tst {

struct KeptWalk {
  uint32_t ptr = 0, reach = 0;
  std::vector<WalkDay> aside;  // the days set aside, as the last line said
  int lines = 0;  // pointer lines taken

  // The pointer lines of device 1 among the messages.
  void Take(const std::vector<std::pair<uint32_t, std::string>>& m) {
    for (const auto& [type, text] : m) {
      if (type != MSG_KERNEL || text.rfind("READPTR=1", 0) != 0) continue;
      if (text.size() > 9 && text[9] != ' ') continue;  // another device
      std::string line = text;
      KeyPar pairs[8];
      WalkState w;
      ASSERT_GE(Syntax(line.data(), pairs, 8), 1) << text;
      ASSERT_TRUE(ReadWalkState(pairs, &w)) << text;
      ptr = KeptPointerAfter(ptr, w);
      reach = std::max(reach, w.reach);
      if (w.hasAside) aside = w.aside;
      ++lines;
    }
  }
  // The read pointer is the later of the poll's `from` and the kept one.
  void Hand(_devdef* dev, uint32_t from) const {
    dev->readPtr = std::max(from, ptr);
    dev->walk.reach = reach;
    dev->walk.aside = aside;
    dev->walkHanded = true;
  }
};

}  // namespace tst
