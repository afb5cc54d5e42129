// Per-process ring of recent trace lines (debug traces, log lines, driver
// traces), printed into crash reports and stop dumps; the stop dump written on
// a close request; the slewing of the system clock toward a reference time.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "TsExport.h"

// Appends text to the ring with the caller's code (2 debug trace, 3 log line).
// The text is stored as it is, never used as a format.
TS_EXPORT void ThrLog(uint32_t code, const char* text);
// Writes the ring to an open file descriptor.
TS_EXPORT void ThrPrintLog(int fd);
// Writes the ring without taking its lock: for the crash reporter, from a
// signal handler (async-signal-safe).
void ThrPrintLogUnlocked(int fd);

class thrlog {
 public:
  static constexpr uint32_t kRingSize = 256000;
  static constexpr uint32_t kHead = 12;
  static constexpr uint32_t kMaxText = 239;
  static constexpr uint32_t kPrintLimitMs = 3000;

  constexpr thrlog() = default;
  thrlog(const thrlog&) = delete;
  thrlog& operator=(const thrlog&) = delete;

  // Formats at most 4,095 characters and appends one record.
  __attribute__((format(printf, 3, 4))) void Log(uint32_t code, const char* fmt, ...);
  // Appends `text` as one record (control characters become blanks, cut
  // at 239 characters).
  void Append(uint32_t code, const char* text);
  // Writes the records, oldest first, to `fd`; the ring stays as it is.
  void PrintLogs(int fd);
  // The same without the lock and without anything that is not
  // async-signal-safe; a record torn by a writer ends the listing.
  void PrintLogsUnlocked(int fd);
  // Formats at most 4,095 characters to the output file; the count written.
  __attribute__((format(printf, 2, 3))) int _tprintf(const char* fmt, ...);

  // Bytes held by records (for tests).
  uint32_t Used() const;
  // Drops every record (tests start from an empty ring).
  void Clear();

 private:
  int fd_ = -1;  // output file while printing
  std::mutex cs_;
  std::atomic<uint32_t> write_{0};
  std::atomic<uint32_t> read_{0};
  unsigned char ring_[kRingSize] = {};
};

extern thrlog g_thrlog;

// ---- close requests ----

// Set once this process has written its stop dump.
extern std::atomic<int> bLogPrinted;
// Writes the stop dump "%s/Logs/%s_stop_%s.log" (data path, module name,
// time): version and file-date lines, the heap listing, then the ring.
// 1 written, 0 the file could not be made.
int WriteStopDump();
// Close routine that this process publishes: writes the stop dump the first
// time, then asks the process to end as a close request would (the process
// has no windows here: it raises SIGTERM at itself). Returns 0.
uint32_t CloseAppl(void* arg);

// ---- clock slew ----

// Where the slew state and the time-zone flag live: the shared section of the
// instance, unless words were set here (tests); words of this process when
// the section can't be mapped. All-null words restore the shared section.
struct ClockSlewWords {
  uint32_t* AdjustTimeStop;
  int32_t* AdjustTimeActive;
  int32_t* fCheckTZone;
};
void SetClockSlewWords(const ClockSlewWords& words);
ClockSlewWords GetClockSlewWords();

// Starts slewing the clock toward `reference` (seconds since 1970): 1/30
// faster or slower until the difference is gone. 0, or the system error;
// EINVAL (logged, the clock left alone) for a difference over 4 hours.
int AdjustTime(uint32_t reference);
// Ends a running slew when its stop time has come, or at once with `force`.
void AdjustTimeCheckStop(int force);
// 1 when the system's time-zone bias equals the configured one; else warns
// once per system and returns 0.
int CheckTZone();
