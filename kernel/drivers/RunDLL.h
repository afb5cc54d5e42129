// Driver sessions: a configured connection served by a driver plug-in loaded
// into this process (or by a remote kernel), its messages carried out or
// handed to the opener, and its values filed in the current-values cache
// through a sorted batch.
//
// How a host program runs a session (all calls on the thread that opened it):
//   int err = 0;
//   _dlldef* s = DLL_Open(connId, &err, nullptr);   // nullptr: DLL_GetError(err)
//   DLL_Control(s, devId, 1, (void*)0x08);            // e.g. ask for current values
//   for (;;) {                                        // pump
//     int code; char text[1024];
//     int r = DLL_CheckMsg(s, &code, text, sizeof text);
//     if (r < 0) break;                               // shutdown or a fault
//     if (r == 0) { sleep 100 ms; continue; }         // nothing for the caller
//     ... code 0-5 texts, 6 lines such as "PORTCONNECTED=1", 100/101 session end
//   }
//   DLL_Close(s);                                     // drains, files, stops
#pragma once

#include <libxml/tree.h>

#include <cstdint>
#include <vector>
#include <mutex>
#include <string>

#include "DriverEntry.h"
#include "main/OidStr.h"
#include "TsExport.h"

struct atmodem;
class host;
class zelxml;

// ---- the loaded plug-ins ----

constexpr int kMaxDriverFiles = 16;

// One loaded plug-in file.
struct drvdef {
  char name[32];  // as the connection names it
  int32_t use;    // sessions that named it
  void* handle;
  DevInit_t DevInit;
  DvPortLink_t DvPortLink;
  DvGetMess_t DvGetMess;
  DvGetVar_t DvGetVar;
  DvVarLink_t DvVarLink;
  DvLink_t DvLink;
  DvStartDrv_t DvStartDrv;
  DvStopDrv_t DvStopDrv;
  DvControl_t DvControl;
};

// The plug-ins of this process. Entries are never removed, and the files stay
// loaded until the process ends: a driver thread may outlive its session.
class drvlist {
 public:
  // The entry of `file` (a plug-in base name such as "Pelvar.dll", any
  // letter case); NULL when it cannot be loaded or the list is full.
  drvdef* Load(const char* file);
  int Count();

 private:
  std::mutex cs_;
  int n_ = 0;
  drvdef list_[kMaxDriverFiles] = {};
};

drvlist& ListDLL();

// The file a plug-in name stands for: the base name with ".dll" turned into
// ".so" (".so" added when it has neither), in $TESMORA_PLUGINS or else the
// folder of the kernel library; a file of the same name in another letter
// case is taken when the exact one is missing. Empty for a name that is not a
// plain base name (a folder part, "..", empty).
std::string PluginPath(const char* name);

// ---- sessions ----

constexpr int kBatchSlots = 1000;
constexpr int kBatchMax = 999;          // slots filled before a flush
constexpr uint32_t kBatchAgeMs = 5000;  // oldest value waits at most this long
// DLL_Close pumps messages, and waits for room in the ring, at most this
// long; the values its driver holds are all taken whatever the time.
constexpr uint32_t kCloseDrainMs = 5000;

// Session flags.
enum : uint32_t {
  kDllKeepArcBit = 1,  // archive values keep bit 28 of their id
  kDllEchoXml = 2,     // forwarded lines are echoed into the XML document
  // The session reads again what is stored from a time of its own (a poll
  // with `fsmart` 0): its reports leave the kept read pointer as it was,
  // unless the pointer a device was handed lies at or before it (its walk
  // then covers the kept pointer, and moves it on as any walk does).
  kDllKeepNoPointer = 0x100,
  // The flags a remote session's kernel is told (DLL_Control -5): what it
  // files and keeps; the echo and the callback are the caller's side.
  kDllRemoteFlags = kDllKeepArcBit | kDllKeepNoPointer,
};

// Result callback: every value as it arrives, before batching.
using DllResultCb = void (*)(void* context, uint32_t id, uint32_t time, double value, uint32_t attr);
// DLL_Control(s, -3, 0, &DllResultHook{...}): sets (or with a null callback
// clears) the result callback. Pointers do not fit the control word.
struct DllResultHook {
  DllResultCb callback;
  void* context;
};
// DLL_Control(s, -4, 0, &DllXmlEcho{...}): the document and node forwarded
// lines are echoed into (node NULL: "data/select" below the root, made on use).
struct DllXmlEcho {
  zelxml* doc;
  xmlNodePtr node;
};

struct dllresult {
  uint32_t time;
  uint32_t id;
  double value;
  uint32_t attr;
};

struct PendingWalks;

struct _dlldef {
  _dlldef* self;  // validity: the record's address while open
  uint32_t connid;
  char dll[128];
  void* context;  // from DevInit
  char iniStr[256];
  drvdef* drv;
  atmodem* port;  // the port record in the cache
  host* link;     // remote kernel, NULL for a local session
  uint32_t remoteId;
  void* cbContext;
  DllResultCb callback;
  uint32_t flags;  // kDll...
  zelxml* xml;
  xmlNodePtr node;
  uint32_t batchStart;  // tick of the oldest value waiting
  dllresult batch[kBatchSlots];
  int count;
  uint32_t closing;  // DLL_Close drains: its start tick with bit 0 set, 0 otherwise (DrainedMs)
  uint32_t opened;   // when a local session was opened (seconds since 1970)
  uint32_t since;    // earliest time it may still hand over: opened, or the earliest value waiting in the batch
  // Values read while the batch was full and could not be handed over (the
  // ring full and no server taking): kept in the order read, handed over
  // after the batch; nullptr while none waits. Freed by DLL_Close.
  std::vector<dllresult>* held;
  bool refused;  // the last hand-over was not taken whole: the next is tried after the batch's age
  // End messages (101) of devices the open did not hand to the driver or
  // the driver refused, given out first by DLL_CheckMsg; nullptr while none
  // waits. Freed by DLL_Close.
  std::vector<std::string>* ends;
  // Walk states the driver reported, kept once the values read before them
  // are in the ring (ReadPointers.h); nullptr while none waits. Freed by
  // DLL_Close: what was not kept then is read again by the next session.
  PendingWalks* walks;
  // A line for the main thread was lost on the way (the ring did not take
  // it): no walk state of the session is kept from then on.
  bool linesLost;
};

// The code of a device the session could not link (its 101).
constexpr int kDevNotLinked = -22;

// Values the last DLL_Close on the calling thread could not hand over (it
// answered 0 then); 0 after a close that handed everything over, or one
// that failed otherwise (a remote kernel that did not answer, a driver cut
// off while it still handed values over). A remote session's close gives
// the remote kernel's count.
TS_EXPORT uint32_t DLL_CloseLeft();

// A poll's account of what its sessions handed over. DLL_RefusedCounts gives
// the installation's counts of values the way into the database refused
// (taken from the ring, then refused): [0] by a full block, [1] Trend rows
// the database refused, [2] values for a parameter the configuration lacks.
// DLL_AwaitFiled, called after the sessions closed, waits until the server
// took every post placed before it and wrote what waits (10 s at most while
// the server lives, also while it takes nothing because a statement takes
// long: not given up after a quiet second as a reader's wait is), then
// gives in `since` the values refused since the counts `before`: 1 filed,
// and then every refusal of the values posted before the call is in
// `since`; 0 not in time or with no server alive to write them (the values
// wait in the ring; refusals may follow, said in the server's log).
// The counts are the installation's: refusals of other programs' values
// filed meanwhile count too. Sessions of this process on a remote kernel
// store their values in the remote installation: the refusals each remote
// close told (its server's since the remote session opened, once it filed
// what the session handed over; see HostDLL_Close) are added into this
// process's counts by cause as the close returns, so that a poll through a
// remote kernel finds them in `since` as well.
TS_EXPORT void DLL_RefusedCounts(uint32_t counts[3]);
TS_EXPORT int DLL_AwaitFiled(const uint32_t before[3], uint32_t since[3]);
// The same for the installation alone, without what remote closes told: the
// remote kernel's side of a session takes its counts at the open and
// answers the close with its refusals since (HostDLL_CloseAnswer).
void InstallationRefused(uint32_t counts[3]);
int AwaitInstallationFiled(const uint32_t before[3], uint32_t since[3]);

// Milliseconds since DLL_Close began to drain session s. The tick is taken
// with bit 0 set on both sides, so that the difference never wraps.
uint32_t DrainedMs(const _dlldef* s);

// Why a device session the close cut ended (the reason of its 101).
constexpr char kEndServerStopped[] = "the server stopped";
constexpr char kEndSessionClosed[] = "the session was closed";
// The stop before a local session's close (DLL_Close calls it; a caller
// may first, with DLL_Control(s, kCtlDriver, CTL_STOP_SESSIONS, reason), to
// show the ends): the driver's thread stops, and each device session under
// way ends with its 101 (`why`, or kEndServerStopped once the server's stop
// is set, else kEndSessionClosed) and its end code, queued for the drain. 1
// when the driver thread finished; 0 when it did not in its bound, or for a
// remote session.
int StopSessions(_dlldef* s, const char* why = nullptr);

// The host program's stop (the word its handler of ^C and SIGTERM sets):
// once the word is non-zero, a session's wait for the server (a line for the
// main thread awaiting its answer) ends at once, the line not carried out.
// The word must outlive the process's sessions; nullptr forgets it.
TS_EXPORT void DLL_StopWord(const volatile int* stop);
// Why a session's wait for the server ends now: the server's stop, or the
// host program's; nullptr while neither was asked.
const char* SessionStopped();

// Error codes of DLL_Open (texts: DLL_GetError).
enum : int {
  kDllOk = 0,
  kDllNoMemory = -1,
  kDllCantLoad = -2,
  kDllNoEntry = -3,
  kDllCnfRead = -4,
  kDllBadSession = -5,
  kDllNoConnection = -6,
  kDllCantConnect = -7,
  kDllBadHost = -8,
  kDllNoAnswer = -9,
  kDllBadAnswer = -10,
  kDllOpenError = -11,
  kDllStartError = -12,
  kDllOldDriver = -13,
};

// server NULL or "": the local kernel.
TS_EXPORT _dlldef* DLL_Open(uint32_t connid, int* err, const char* server);
TS_EXPORT int DLL_Close(_dlldef* s);
TS_EXPORT int DLL_Control(_dlldef* s, int dev, int cmd, void* ptr);
TS_EXPORT const char* DLL_GetError(int code);
// 1 a message for the caller in *code/buf, 0 none, -5 bad session, -1 broken off.
TS_EXPORT int DLL_CheckMsg(_dlldef* s, int* code, char* buf, int len);
// Send2MainThread (OidStr.h) posts a line to the main thread for a session.

// Adds one value to the session's batch and files the batch when due; id 0
// only checks whether it is due.
void OnResult(_dlldef* s, uint32_t id, uint32_t time, double value, uint32_t attr);
// Adds the driver's value records to the session (OnResult), in order.
void FileRecords(_dlldef* s, const trend* vars, int n);
// Files every value waiting in the batch.
void FlushResults(_dlldef* s);
// Every value the driver held when its walk states were reported is taken:
// they are kept once the batch is in the ring.
void WalksTaken(_dlldef* s);
// The rest of a walk handed to the session's device `dev` ("WALK=..."):
// the days set aside and the event read it knows of, which its reports are
// kept against.
void WalkHanded(_dlldef* s, int dev, const char* text);
// The read pointer `t` handed to the session's device `dev`: one after the
// pointer kept for it leaves the days between unread, so the session's walk
// does not move the kept pointer, nor an archive's position its walk began
// after (its other state is kept as usual), unless the walk reports it
// began before them (behind a pointer after the meter's clock: "BACK=",
// "POSBACK="); such a walk moves them back while they are still those kept
// now. A read again of what is stored (kDllKeepNoPointer) moves the kept
// pointer only when its walk began at or before it.
void PointerHanded(_dlldef* s, int dev, uint32_t t);
// Values the session read and has not handed over yet.
uint32_t HeldValues(const _dlldef* s);
// True while `s` is an open session of this process.
bool IsSession(const _dlldef* s);

// A text with the value of each password key (PASSW...) replaced by
// kPasswordMask, which tells nothing of the secret, its length included.
std::string MaskPasswords(const char* text);

// ---- remote sessions ----

// What a remote session calls in the remote-kernel client. A server is
// remote when its definition has a host name; without hostCreate it cannot
// be reached (-7).
struct RemoteSessionHooks {
  host* (*hostCreate)() = nullptr;
  int (*hostConnectLink)(host* h, const char* link) = nullptr;  // 1 connected
  void (*hostDelete)(host* h) = nullptr;
  // The remote session id, 0 with the code in *err.
  uint32_t (*hostDLLOpen)(host* h, uint32_t connid, int* err) = nullptr;
  // 1 answered (*closed the remote close's result, *left its count of
  // values not handed over, refused the remote server's refusals by cause
  // since the session opened), 0 not answered.
  int (*hostDLLClose)(host* h, uint32_t id, int* closed, uint32_t* left, uint32_t refused[3]) = nullptr;
  int (*hostDLLControl)(host* h, uint32_t id, int dev, int cmd, void* ptr) = nullptr;
  int (*hostDLLCheckMsg)(host* h, uint32_t id, int* code, char* buf, int len) = nullptr;
};
void SetRemoteSessionHooks(const RemoteSessionHooks& hooks);
const RemoteSessionHooks& GetRemoteSessionHooks();
