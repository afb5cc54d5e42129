// The kernel library in its host process: the load and unload steps, the
// process table in the shared section, each process's record "AppData_%d",
// VerifyDB and three small process utilities.
#pragma once

#include <cstddef>
#include <cstdint>

#include "SharedSection.h"
#include "TsExport.h"

struct mmappool;

// The record in the pool "AppData_%d" (the process id), read by other processes.
struct appdata {
  uint32_t size;          // 280
  uint32_t version;       // 2
  uint32_t closeRoutine;  // kCloseApplRoutine: the process has a close routine (CloseAppl)
  uint32_t portRequest;   // raised (interlocked, futex word) by a process that asks this one to serve a port request
  uint32_t startTime;     // seconds since 1970 when the pool was made
  char modulePath[260];   // the host program's path
};
static_assert(sizeof(appdata) == 280);
static_assert(offsetof(appdata, closeRoutine) == 8 && offsetof(appdata, portRequest) == 12);
static_assert(offsetof(appdata, startTime) == 16);
static_assert(offsetof(appdata, modulePath) == 20);
// An address means nothing in another process: the record names the routine.
constexpr uint32_t kCloseApplRoutine = 1;

// ---- this process (set by the load step) ----
extern uint32_t PID;
extern void* hInstDLL;               // load address of the library
extern char ModuleFileName[260];     // full path of the host program
extern char ModuleName[260];         // its file name without folder and extension
extern char UName[257];              // account name of the process's user
extern mmappool* mmAppData;          // this process's pool "AppData_%d"
extern appdata* AppData;             // its record

constexpr uint32_t DLL_PROCESS_DETACH = 0;
constexpr uint32_t DLL_PROCESS_ATTACH = 1;
// The library's load (attach) and unload (detach) steps; 0 when the load fails.
int DllMain(void* hinstDLL, uint32_t reason, void* reserved);

// The record of kernel process pid; false (with *error when given) when it
// has none, or when the process of that id started after the record was made
// (the id was reused).
bool ReadAppData(uint32_t pid, appdata* out, int* error);
// True while pid is a live kernel process: it runs, has its record, and is
// the process that made it.
bool KernelProcessAlive(uint32_t pid);

// NULL while the library has started; else the text every export fails with.
const char* TsStartError();

// The shared section of this installation (a zeroed block of this process
// when it cannot be mapped).
TsSharedSection& TsShared();

// Makes sure the server program runs: starts "%s/TesmoraHost" of the data
// path when no main thread lives and the server lock is free (with standard
// input /dev/null, its output into the installation's log and none of this
// process's other descriptors), and waits, bounded, until its main thread is
// up or it ended. Always 1 (0 when the library could not start).
TS_EXPORT int VerifyDB();
// The process id of the server program that VerifyDB of this process
// started last; 0 when it started none.
TS_EXPORT uint32_t VerifyDBStarted();
// 1 when the installation's main thread is up: its first configuration load
// done, published by a main process that lives (not left by one that was
// killed); else 0.
TS_EXPORT int MainThreadReady();
// Starts a program (a path, no arguments, no shell) detached; with wait its
// exit code, else 259 while it runs; 0 when it could not be started.
int RunCommand(const char* program, int wait);
// Makes sure the process holds a privilege ("SeSystemtimePrivilege": setting
// the clock); 0, 1300 when it does not hold it, 1313 for an unknown name.
uint32_t EnablePriviledge(const char* name);
// Account name of a process's user into buf (at least 257 bytes); 1, or 0
// with "(unknown)" in buf.
int GetUserNameFromProcessID(uint32_t pid, char* buf);

// Splits a program path into its file name without extension and its folder
// without the trailing '/'.
void SplitModulePath(const char* path, char* name, size_t nameSize, char* folder, size_t folderSize);

// Whether a host program of that name gets the crash reporter: all but the
// server program and the service (names compared ignoring case).
bool InstallsCrashReporter(const char* moduleName);
