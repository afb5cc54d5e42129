// The kernel library's shared data section: 292 bytes that every process of
// one installation (instance) sees, zero when the first process maps it.
#pragma once

#include <cstddef>
#include <cstdint>

struct TsSharedSection {
  uint32_t bShutdown;          // system-wide shutdown flag
  uint32_t AdjustTimeStop;     // end of a running clock slew (seconds since 1970)
  int32_t AdjustTimeActive;    // a clock slew runs
  int32_t TsProcessCounter;    // processes holding a slot (interlocked changes only)
  uint32_t TsProcess[64];      // process ids of the kernel processes; 0 = free
  uint32_t MainPID;            // process that runs the main thread
  int32_t CntOpenDB;           // open database sessions
  int32_t CntOpenDBmax;        // highest CntOpenDB seen
  int32_t fCheckTZone;         // the time-zone warning was shown
  uint32_t StartTime;          // the main thread's sign of life
};
static_assert(sizeof(TsSharedSection) == 292);
static_assert(offsetof(TsSharedSection, AdjustTimeStop) == 4);
static_assert(offsetof(TsSharedSection, AdjustTimeActive) == 8);
static_assert(offsetof(TsSharedSection, TsProcessCounter) == 12);
static_assert(offsetof(TsSharedSection, TsProcess) == 16);
static_assert(offsetof(TsSharedSection, MainPID) == 272);
static_assert(offsetof(TsSharedSection, CntOpenDB) == 276);
static_assert(offsetof(TsSharedSection, CntOpenDBmax) == 280);
static_assert(offsetof(TsSharedSection, fCheckTZone) == 284);
static_assert(offsetof(TsSharedSection, StartTime) == 288);

namespace ts {

// Maps the section of an instance for the rest of the process; the same
// pointer on every call for that instance. nullptr (with *sysError) on failure.
TsSharedSection* AttachSharedSection(int instance, int* sysError = nullptr);

}  // namespace ts
