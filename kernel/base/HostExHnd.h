// Crash reporter: when a thread of a host process faults, appends a
// plain-text report (signal, fault address, thread-log ring, registers, stack
// dump, call stack) to a report file, then lets the process end.
#pragma once

#include <string>

class MSJExceptionHandler {
 public:
  // Installs the fatal-signal handlers (on an alternate stack of the calling
  // thread; other threads report on their own stacks), remembering
  // the ones in place, and sets the default report path: the executable's
  // path with its extension (three characters or more) replaced by "RPT".
  MSJExceptionHandler();
  // Puts the previous handlers back.
  ~MSJExceptionHandler();
  MSJExceptionHandler(const MSJExceptionHandler&) = delete;
  MSJExceptionHandler& operator=(const MSJExceptionHandler&) = delete;

  // Sets the report file ("%s/Logs/%s_crash.log" at load) and opens it when
  // it is there: a crash makes it otherwise.
  void SetLogFileName(const char* path);
  // Installs the handlers again where something else replaced them.
  void Reset();
  // Puts the previous handlers back.
  void SetDefHandler();

  static const char* LogFileName();
};

// The default report path for an executable path: "" when its extension is
// shorter than three characters.
std::string CrashReportDefaultPath(const std::string& exePath);

// The load step's interface: creates the process's reporter (once) and sets
// its report file.
MSJExceptionHandler* CrashReporterInstall(const char* reportPath);
// The process's reporter, or nullptr when none is installed.
MSJExceptionHandler* CrashReporter();

// The name written on the report's code line for a signal and its si_code:
// "SIGSEGV SEGV_MAPERR", the system's description for other signals, or "".
// Async-signal-safe.
void GetExceptionString(int sig, int code, char* out, size_t capacity);
