// The kernel's main thread: one per installation, in the main process (the
// server program). It loads the configuration into the shared cache,
// consumes the post ring, saves stored-value blocks, writes the Current
// table and publishes its state in the shared registry. Any process steers
// it with RefreshCash.
#pragma once

#include <cstdint>
#include <string>

#include "TsExport.h"

class tesmora;

// Runs the main thread on the calling thread until the system shuts down.
// Other processes take it as up (the atom "atomMainThread") once its first
// configuration load is done.
// mode -1: no windows (service); -2: screen messages only, never returns;
// 0 or a host window: with windows (here: screen messages carried out).
// 1 after a shutdown, 0 when the start failed (reported to the UiHost and
// the log). A shutdown flag set when it starts holds the start until it is
// cleared, unless this process asked the stop: then it ends at once (1).
TS_EXPORT int mainThread(int mode);

// Steers the main thread from any process: 0 full reload, 1 shutdown,
// 2 pause (waits for the main thread to close its databases), 3 resume,
// 4 clear the shutdown flag, 5 raise the alarm window, above 10 reload that
// object (result 0). Codes the main thread does not serve are refused (0).
// A reload asked while one runs is served after it; one asked while another
// waits joins it (an object and a full reload, or two objects, make a full
// reload).
TS_EXPORT int RefreshCash(uint32_t code);

// The installation stops and this process runs its main thread: the stop
// is this process's (from the shared flag until the main thread ends).
// Other processes' work goes on as before, a program that only asked the
// stop included.
bool StopsHere();
// The time limit of each statement while the stop runs here, in ms (the
// setting @STOPLIMIT, 5000 by default): a statement that waits for another
// session's lock or runs longer fails after it, and the stop's writing to
// that database ends there (StopWritingEnded).
uint32_t StopStatementLimitMs();
// The back-ends say so when a statement of the stop failed on another
// session's lock or on its time limit (`why`): the stop writes nothing more
// to database `dsn`; what is left stays in the post ring.
void StopWritingEnded(const char* dsn, const char* why);
// The stop's writing to `dsn` ended (case ignored); `why` receives the reason.
bool StopWritingEndedFor(const char* dsn, std::string* why = nullptr);
// Tests of a back-end alone: this process counts as running its stop while
// the shared flag is set, with no main thread.
void StopHereForTests(bool on);
// The main thread runs in this process (it is the installation's server).
bool MainThreadHere();
// The calling thread is the main thread (or, in tests of a back-end alone,
// stands in for it while StopHereForTests is on): its saves try again what
// a lock refused.
bool OnMainThread();

// Records the database call the main thread is in (only on the main thread).
void _TrapMT(uint32_t code);
// Mirrors the remote-server definitions into the shared registry; a "Link"
// value there overrides the definition's link.
void CheckRemoteDB();

// What the main thread calls in modules built beside it. A missing entry
// is left out.
struct MainThreadHooks {
  // Port checks of the port broker (reclaims ports of dead owners), once a minute.
  void (*checkPorts)() = nullptr;
  // The dependency table: read from the configuration (cnf open), then
  // rebuilt; both at start, after a full reload and after a parameter reload.
  void (*restoreDepends)(tesmora* cnf) = nullptr;
  void (*fillDepend)(int full) = nullptr;
  // Body of the continuous-poll thread; it clears *running when it ends.
  void (*queryThread)(uint32_t* running) = nullptr;
};
void SetMainThreadHooks(const MainThreadHooks& hooks);
const MainThreadHooks& GetMainThreadHooks();

// Puts the command lines, the screen messages and the log's cache and
// database reads behind the consumer and the log (idempotent; the main
// thread runs it at start).
void InstallMainThreadSeams();
