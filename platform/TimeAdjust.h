// Rate control of the system clock (the system's "time adjustment"): the
// clock advances `adjustment` per tick instead of the normal `increment`.
// Changing it needs the right to set the time; refusals come back as errno.
#pragma once

#include <cstdint>

namespace ts {

class TimeAdjuster {
 public:
  virtual ~TimeAdjuster() = default;
  // Current adjustment, the normal increment per tick (same unit) and whether
  // the clock runs at its normal rate. 0 or errno.
  virtual int Get(uint32_t* adjustment, uint32_t* increment, bool* normal) = 0;
  // Sets the adjustment, or the normal rate when `normal`. 0 or errno.
  virtual int Set(uint32_t adjustment, bool normal) = 0;
  // 0 when this process may change the clock, else errno (EPERM).
  virtual int CheckPrivilege() = 0;
  // Sets the clock to its own current time. 0 or errno.
  virtual int SetToItself() = 0;
};

// The adjuster in force: the system's unless a test installed another.
TimeAdjuster& GetTimeAdjuster();
// Installs an adjuster for this process; nullptr restores the system's.
void SetTimeAdjuster(TimeAdjuster* adjuster);

}  // namespace ts
