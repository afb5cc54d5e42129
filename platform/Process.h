// Processes and threads: ids, liveness that survives pid reuse, lists and
// counters from /proc, and the detached start of a program.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ts {

// Ids of the calling process and thread (also right in a forked child).
uint32_t CurrentProcessId();
uint32_t CurrentThreadId();

// Start of a process in clock ticks since boot; 0 when it does not exist.
uint64_t ProcessStartTicks(uint32_t pid);
// Start of a process in seconds since 1970; 0 when it does not exist.
int64_t ProcessStartTime(uint32_t pid);
// True while the process exists and has not ended (a zombie has ended).
bool ProcessAlive(uint32_t pid);
// True while the very process that started at startTicks lives: a reused pid
// is not it. A startTicks of 0 (a record that kept no start) checks the pid alone.
bool ProcessAlive(uint32_t pid, uint64_t startTicks);

// True while thread tid of process pid exists and has not ended.
bool ThreadAlive(uint32_t pid, uint32_t tid);

// Ids of every process of the machine, in ascending order.
std::vector<uint32_t> ListProcesses();
// Resident and peak resident memory in bytes; false when unknown.
bool ProcessMemory(uint32_t pid, uint64_t* workingSet, uint64_t* peakWorkingSet);
// Number of open descriptors of the process; -1 when unknown.
int ProcessHandleCount(uint32_t pid);
// Account name of the process's real user; false when unknown.
bool ProcessUserName(uint32_t pid, std::string* name);
// Full path of the process's executable; empty when unknown.
std::string ProcessExePath(uint32_t pid);

// What SpawnDetached reports.
struct SpawnResult {
  bool started = false;  // the program was found and executed
  int error = 0;         // errno when it was not
  uint32_t pid = 0;      // the started process
  int exitCode = 259;    // exit code when waited for (128 + signal when killed); 259 while it runs
};

// What a started program gets of this process's descriptors.
struct ChildIo {
  std::string in;    // opened read-only as its standard input; "" keeps ours
  std::string out;   // opened for appending (made 0660 less the umask) as its
                     // standard output and error; "" keeps ours
  bool closeRest = false;  // none of our other descriptors reaches it
};

// Starts argv[0] with the argument vector argv (no shell, PATH not searched)
// in a session of its own, with this process's standard streams unless `io`
// names others; signals are reset to their defaults. With wait the call
// returns when the program ends; without, the program is detached and never
// becomes a zombie of ours. A file of `io` that can't be opened fails the
// start (error set).
SpawnResult SpawnDetached(const std::vector<std::string>& argv, bool wait, const ChildIo& io = {});

// For a child just forked (async-signal-safe): puts the files opened by
// PrepareChildIo in place of its standard streams and marks every other
// descriptor to close on exec. False (errno set) on a failure.
struct ChildFds {
  int in = -1, out = -1;
  bool closeRest = false;
};
bool PrepareChildIo(const ChildIo& io, ChildFds* fds);  // before the fork; false with errno
bool ApplyChildIo(const ChildFds& fds);                  // in the child
void ReleaseChildIo(ChildFds* fds);                      // in the parent, after the fork

}  // namespace ts
