// The driver framework that every driver plug-in is built on: the class
// ladder Vport -> Sport -> extdll -> driver, the device and object tables,
// the message ring and value records handed to the kernel, the two locks and
// the small helpers drivers call.
//
// A driver deliverable derives its own class from `driver`, supplies the
// slots CheckVarInfo, AddDevInfoEx, DevString and the hooks QueDestroy and
// PrintLG, hangs its per-device record (derived from `plc`) on each device,
// and defines kDriverIdent and DLLTask.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "KeyText.h"
#include "WalkState.h"
#include "DevRecords.h"
#include "times.h"
#include "zelque.h"

class driver;
class LineBound;
class Receiving;

// A value as a meter gave it. One that came as a 32-bit float keeps that
// width to the value line: it is written with the shortest text that reads
// back the same float (0.10125, not the widened 0.10125000029802322).
// Passing a float makes one; doubles and integers are plain values.
struct Reading {
  Reading(double v) : value(v) {}
  Reading(float v) : value(v), single(true) {}
  template <class T>
    requires std::is_integral_v<T>
  Reading(T v) : value(static_cast<double>(v)) {}
  double value;
  bool single = false;
};

// ---- what each driver deliverable supplies

struct DriverIdent {
  const char* name;  // upper case, as in trace lines ("PELVAR")
  uint16_t version[4];
  const char* built;  // build date
  // DevInit refuses a kernel older than kMinKernelBuild (else it only logs).
  bool refuseOldKernel = false;
};
extern const DriverIdent kDriverIdent;

// A new instance of the deliverable's own driver class (DevInit calls it).
driver* CreateDriver();

// The driver's thread body: looks at the stop flag between its steps and
// sets it to 2 as its last act; the result is the thread's exit code.
int DLLTask(driver* drv);

// ---- kernel services

// The id is an object id, or for the port group a port reference.
using GetSPS_t = int (*)(intptr_t id, int kind, char* buf, int len);
using AllocPort_t = int (*)(void* owner, void* port, uint32_t timeoutMs);
using PortDisconnect_t = uint32_t (*)(void* arg);
using AllocPort2_t = int (*)(void* owner, void* port, uint32_t timeoutMs, PortDisconnect_t cb,
                             void* arg);
using DeallocPort_t = int (*)(void* owner, int id);
using ActivityPort_t = int (*)(void* owner, int id);
// 1 once after the port was taken back from a holder that died holding it,
// 2 once after one gave it back while an answer was on its way.
using PortTakenFromDead_t = int (*)(int id);
// Notes with the held port that an answer may still arrive on it.
using PortLeftUnsettled_t = int (*)(int id);
using ATModemStr_t = void (*)(char* out, const char* prefix, const char* phone, void* requested,
                              int heldId, int outLen);
using ReduceSecond_t = uint32_t (*)(uint32_t seconds, int period, int shift);
using Second2Ind_t = int (*)(uint32_t seconds, int period);
using ThrLog_t = void (*)(uint32_t code, const char* text);
using RgGet_t = int (*)(const char* name, char* buf, uint32_t len);
// The communications library's optional trace entry.
using Vtrace_t = int (*)(int handle, const char* text);

// The kernel exports a plug-in binds by name (a missing one is null).
struct KernelExports {
  GetSPS_t GetSPS;
  AllocPort_t AllocPort;
  AllocPort2_t AllocPort2;
  DeallocPort_t DeallocPort;
  ActivityPort_t ActivityPort;
  PortTakenFromDead_t PortTakenFromDead;  // optional
  PortLeftUnsettled_t PortLeftUnsettled;  // optional
  ATModemStr_t ATModemStr;
  ReduceSecond_t ReduceSecond;
  Second2Ind_t Second2Ind;
  ThrLog_t ThrLog;
  RgGet_t RgGet;
};

// The process-wide table of the plug-in: every DevInit fills it (the last
// one wins); read without a lock. Second2Ind defaults to Second_to_Ind.
struct KernelServices {
  std::atomic<GetSPS_t> GetSPS{nullptr};
  std::atomic<AllocPort_t> AllocPort{nullptr};
  std::atomic<AllocPort2_t> AllocPort2{nullptr};
  std::atomic<DeallocPort_t> DeallocPort{nullptr};
  std::atomic<ActivityPort_t> ActivityPort{nullptr};
  std::atomic<PortTakenFromDead_t> PortTakenFromDead{nullptr};
  std::atomic<PortLeftUnsettled_t> PortLeftUnsettled{nullptr};
  std::atomic<ATModemStr_t> ATModemStr{nullptr};
  std::atomic<ReduceSecond_t> ReduceSecond{nullptr};
  std::atomic<Second2Ind_t> Second2Ind{&Second_to_Ind};
  std::atomic<ThrLog_t> ThrLog{nullptr};
  std::atomic<RgGet_t> RgGet{nullptr};
};
KernelServices& Kernel();
// Stores every entry; a null Second2Ind stores Second_to_Ind.
void SetKernelServices(const KernelExports& k);

// ---- bits and codes

// Object flags (vardef::flags).
enum : uint32_t {
  VAR_FRESH = 1,  // a current value waits for DvGetVar
  VAR_WRITE = 8,  // the kernel asked for a write
  VAR_FLOAT = 64,  // the value is a float32
  VAR_SPECIAL = 0x400,  // linked with bit 31 of the kernel's flags
};
// Device request bits (set and cleared by the kernel).
enum : uint16_t { REQ_CUR = 0x08, REQ_ARC = 0x10, REQ_LINK = 0x20 };
// Device status bits.
enum : uint16_t { DEV_SESSION = 0x02 };
// Driver flags.
enum : uint16_t { DRV_CONNECT = 0x02, DRV_LINKDOWN = 0x04, DRV_DEBUG = 0x40 };
// Port states.
enum : uint16_t {
  PORT_CLOSED = 0,
  PORT_CONNECTED = 1,
  PORT_CONNECTING = 2,
  PORT_ERROR = 3,
  PORT_DISCONNECTING = 4
};
// plc::FLAGS bits.
enum : uint32_t {
  PLC_ANY_SERIAL = 0x40,  // accept a serial-number mismatch
  PLC_SESSION_NOW = 0x4000,  // the session start time is the device's "now"
  PLC_KEEP_REVERS = 0x8000,  // a GSM gateway leaves REVERS alone
};
// The thread message that breaks a driver thread's wait for its port.
constexpr uint32_t TV_DISCONNECT = 0x8002;
// A stored value's status 'F': its period is polled again by a smart poll.
constexpr uint32_t ATTR_REPOLL = 0x400;
// The oldest kernel build the framework works with.
constexpr int kMinKernelBuild = 8200;

// The result of an operation on a port object that is no longer usable.
constexpr int kTrapResult = -23001;
// A link operation the communications library does not offer.
constexpr int kNoLibraryEntry = -10099;

// The kernel line an opener sends when the link is up (1) or failed (0).
inline constexpr char kLinePortConnected[] = "PORTCONNECTED=%d";

// ---- records

// The beginning of every driver's per-device record; the framework reads
// and writes these members. A driver derives its own record from it.
struct plc {
  virtual ~plc() = default;
  uint32_t DEVNUM = 1;  // meter number
  uint32_t type = 0;  // a DevTypes code
  uint32_t ECHO = 0;  // nonzero: the port echoes what is sent
  char SERNUMB[32] = {};  // configured serial; "NEWDEV_..." while undefined
  char serial[32] = {};  // serial read from the meter
  // One-shot overrides of the next object PrintLG publishes (consumed by it).
  uint32_t ovMemInd = 0;
  const char* ovUnit = nullptr;
  const char* ovName = nullptr;
  int32_t ovPeriod = 0;
  int32_t ovAttr = 0;
  int32_t ovNoNewObj = 0;
  // Nonzero: the value is of a period the device has not ended yet; it is
  // filed with the 'F' status (ATTR_REPOLL), so that a smart poll asks the
  // period again, and serves no job (the period's job stays due for its
  // final value, which replaces it).
  int32_t ovKeepJob = 0;
  uint32_t clockKnown = 0;  // the clock offset was published this session
  int32_t clockOffset = 0;  // device minus computer, seconds
  uint32_t sessionStart = 0;  // seconds since 1970
  uint32_t FLAGS = 0;
};

// Closes a gateway's file.
struct GateFileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using GateFile = std::unique_ptr<std::FILE, GateFileCloser>;

// One gateway of a device, newest first (the gateway layer fills them).
struct gate {
  int32_t type = 0;  // 0 none, 1 MERK228, 2 CDMA, 3 IPT, 4 DASKO, 5 RDM, 6 FILE, 7 KYL, 8 METCOM
  char text[64] = {};  // the GATE value as given
  int32_t p1 = 0;
  unsigned char p2[64] = {};  // a number or bytes or text, by type
  char p3[64] = {};
  int32_t p4 = 0;
  uint16_t sent = 0, expected = 0;
  int32_t S = 0, R = 0, lastBlock = 0;
  unsigned char rx[512] = {};
  int32_t rxCount = 0;
  char iptPassword[64] = {};
  char iptNumber[64] = {};
  int32_t escPending = 0;  // IPT: the last byte read was an ESC
  int32_t blockAsked = 0;  // METCOM: an acknowledgement asked for a block not read yet
  GateFile in, out;  // FILE: input and output
};

// One kernel object linked to a device.
struct vardef {
  uint32_t flags;  // VAR_*
  uint32_t param;  // the kernel's MemInd
  uint16_t devid;
  char type;  // the kernel's type letter ('A', 'D', 'S', 'E', '?' ...)
  unsigned char drv[16];  // the driver's own
  uint32_t objid;  // kernel object id
  union {
    uint32_t u;
    float f;  // with VAR_FLOAT
  } value;
  uint32_t time;  // of the value
  uint32_t refreshed;  // set whenever a value is stored
};

// How a numeric device key is written and named in its warning.
struct KeyForm {
  const char* what;  // "целое число", "число миллисекунд" ...
  const char* unit;  // behind the value in force: "", " мс" ...
  bool hex;  // 0x and hexadecimal digits are taken too
};
extern const KeyForm kKeyWhole, kKeyMillis, kKeySeconds, kKeyDays, kKeyBits;

// A device key's number: a whole number from lo to hi, written in decimal
// digits (a minus before them), or (hex) as 0x and hexadecimal digits. False
// for any other text: blanks, letters behind the digits, out of range.
bool KeyNumber(const char* text, int64_t lo, int64_t hi, bool hex, int64_t* out);

// How many days back a reader of stored values walks at most, unless the
// device key MAXDAYS says otherwise (a plain decimal count up to
// kMaxDaysMost; any other text keeps kMaxDaysBack).
constexpr int32_t kMaxDaysBack = 63;
constexpr int32_t kMaxDaysMost = 3650;
// The longest answer wait (RESP) and line silence (REVERS, WSILENT) a device
// key may ask for, in milliseconds.
constexpr int32_t kLongestRespMs = 600000;
constexpr int32_t kLongestQuietMs = 60000;
// The longest single answer of a family that sets none of its own
// (driver::longestAnswer).
constexpr size_t kLongestAnswerDefault = 2048;
// The most connection attempts (TRYCONN) a device key may ask for.
constexpr int32_t kMostTries = 100;
// A numeric device key as a driver takes it through the framework's reader:
// a text outside lo..hi keeps the default, a number in range below `least`
// is raised to it; either says so in one line naming the value in force.
struct KeyRule {
  int32_t lo, hi, def, least;
};
// The slowest line speed of the meter protocols (IEC 62056-21 signs on at
// it), in Bd: an answer's deadline holds at it while the meter's own speed
// is not known.
constexpr int32_t kSlowestBaud = 300;
constexpr int32_t kFastestBaud = 115200;

// One device of an instance.
struct _devdef {
  _devdef* next = nullptr;  // the list is newest first
  uint16_t id = 0;  // kernel device id
  uint16_t req = 0;  // REQ_*
  uint16_t status = 0;  // DEV_*
  uint16_t result = 0;  // of the last session
  uint32_t readPtr = 0;  // archives are wanted from this time on
  // The rest of the walk the kernel keeps for the device ("WALK=", the days
  // set aside, a reach given up and where each archive's walk got to; its
  // `ptr` unused), and whether the kernel handed it in this session: only
  // then, or once the session set a day aside itself, does a pointer line
  // say which days are set aside (ReportWalk).
  WalkState walk;
  bool walkHanded = false;
  uint32_t arcTime = 0;  // newest time queued by AddArc
  int32_t TOUT = 10;
  int32_t TOUTCNT = 20;
  char PASSW[64] = {};  // without its mode character
  int32_t passwMode = 1;  // 2 after '@', 0 after '#'
  char NAME[256] = {};
  char* devstr = nullptr;  // own copy of the last device string
  vardef* vars = nullptr;
  int32_t nvars = 0;
  int32_t capvars = 0;
  ::plc* plc = nullptr;
  gate gates[3];
  int32_t ngates = 0;
  int32_t WSILENT = 0;  // ms of line silence before the device
  int32_t REVERS = 50;  // ms of line silence before a request
  int32_t RESP = 7000;  // ms allowed for an answer
  int32_t gateMode = 0;
  char linkText[256] = {};  // device strings received, each behind "\n "
  int32_t MINDELTA = 5;
  int32_t MAXCORR = 8;
  int32_t MAXDELTA = 360;
  int32_t MAXDAYS = kMaxDaysBack;  // days back a reader walks at most
  // The speed the meter runs at when its protocol does not agree on one
  // (METERBAUD, kFastestBaud at most); 0: the protocol's slowest.
  int32_t METERBAUD = 0;
  uint32_t sessionEndTick = 0;
  int32_t published = 0;  // values published in the session
  int32_t rxTrace = 1;  // trace received bytes
  // ---- the end of the device's session (driver::SessionBegin, SessionEnd)
  int32_t endState = 0;  // 0 no session begun; 1 running; 2 its end message sent
  int32_t endCode = 0;  // the code of the reason stated (EndReason)
  char endReason[512] = {};  // why the running session ends short, as stated
  // ---- queued requests (power-line concentrators)
  // Set when the device's gateway takes several requests before their
  // answers are read; no gateway sets it yet.
  int32_t queuedRequests = 0;
};

// Device types: code and the key name of TYPE= in kernel lines.
struct devtypes {
  uint8_t code;
  const char* name;
};
constexpr int kDevTypeRows = 47;
extern const devtypes DevTypes[kDevTypeRows];
// The name of the first row with the code; "UNKNOWN" when none.
const char* DevTypeName(uint32_t code);

// ---- classes

// One link of the communications library; the slots are its events.
class Vport {
 public:
  Vport() = default;
  virtual ~Vport() = default;
  Vport(const Vport&) = delete;
  Vport& operator=(const Vport&) = delete;

  virtual void OnCONNECT() {}
  virtual void OnCANREAD() {}
  virtual void OnCANWRITE() {}
  virtual void OnDISCONNECT() {}
  virtual void OnERROR() {}
  virtual void OnNONSTD() {}
  virtual void OnPROTOCOL() {}

  // Opens the link unless one is open (then 0): Vopen's result; an open link
  // gets its event callbacks and time-outs.
  int _internal_vopen(const char* link);
  // Registers the seven event callbacks and sets the three time-outs to 1000 ms.
  void _initport();

  int handle = -1;  // below 0: closed
};

// A port lent by the kernel's broker, with its last event and activity.
class Sport : public Vport {
 public:
  static constexpr uint32_t kValid = 0x12345678;
  static constexpr int kEventText = 64;  // room for GetEvent's text

  Sport() = default;
  ~Sport() override;

  virtual void OnMESSAGE(const char* text);

  bool Usable() const { return valid.load(std::memory_order_acquire) == kValid; }
  // Records the operation attempted on an unusable port; kTrapResult.
  int Trap(const char* op);
  // The port's last event: its first 31 characters, stamped now.
  void Event(const char* text);
  // "%H:%M:%S " and the last event, or "Trap at " and the trap text when no
  // event is there; clears what it gave. false when there is neither.
  bool GetEvent(char* out, size_t size);
  // The activity time := now (a read that returned data, a write while a
  // kernel port is held).
  void Touch();
  // Reports a changed activity time to the kernel's ActivityPort: 1 reported.
  int CheckPortActive();

  // Link operations over the communications library (virtual, so a test
  // can put an in-memory line underneath).
  // Takes the port from the kernel's broker and opens its link: the handle,
  // or a port-layer code (-20100 busy, -20106 unknown, -20107 broken off ...).
  int Sopen(const char* prefix, const char* phone, void* portRef, uint32_t timeoutMs);
  // Vopen under the machine-wide open lock (5 s wait); the lock is given
  // back after the open and the caller then waits 100 ms before it returns.
  int _internal_vopen(const char* link);
  // The broker's callback when the link outlived its limits.
  static uint32_t ForceDisconnect(void* port);
  int Sclose();
  virtual int Vread(void* buf, int n);
  virtual int Vwrite(const void* buf, int n);
  virtual int Vctl(int code, intptr_t arg);
  virtual int Vstat(int what);
  virtual int Vsetpar(const char* text);
  virtual int Vgetpar(const char* name, char* out);
  int Verror(char* out);
  int Vtrace(const char* text);

  std::atomic<uint32_t> valid{kValid};
  // Bytes the driver took from its link (reads that returned data) and
  // bytes it handed to it (counted before the write, less what the write
  // did not take), for the life of the port: a test's clock compares them
  // with what its scripted peer wrote and read.
  std::atomic<uint64_t> bytesTaken{0};
  std::atomic<uint64_t> bytesGiven{0};
  Vtrace_t vtraceEntry = nullptr;  // when the library offers one
  int openError = 0;  // last error of Sopen
  bool openErrorPending = false;
  std::atomic<uint32_t> activity{0};  // seconds since 1970
  uint32_t activityReported = 0;
  void* portTask = nullptr;
  int portId = -1;  // kernel port id
  // The broker took this port back from a holder that died holding it (1),
  // or one gave it back while an answer was on its way (2); the open settles
  // the line before the first request (driver::SettleDeadHolder).
  int takenFromDead = 0;
  // A stop ended a receive of this port's holding, the settle before its
  // first request, or the session end's wait for a cut answer's rest: the
  // answer may still come, and the port is given back with a note saying so
  // (Sclose, or the instance as it goes).
  std::atomic<bool> answerOnItsWay{false};
  // A request went out on this port whose answer no receive has read yet
  // (nor waited its whole time for): a stop or the step's bound that ends
  // the session before then leaves the answer on its way, and the port is
  // given back with the same note (Sclose).
  std::atomic<bool> answerOwed{false};
  void* portRef = nullptr;
  char linkString[512] = {};
  zelque queue;

 protected:
  std::mutex opLock_;  // the last event and its time
  char lastOp_[32] = {};
  uint32_t lastOpTime_ = 0;
  char trap_[32] = {};
};

// The framework's part of a driver instance: devices, objects, the message
// ring, the value buffers and the instance lock.
class extdll : public Sport {
 public:
  static constexpr uint32_t kValid = 0x98765432;
  static constexpr int kRingSize = 262144;
  static constexpr int kRingSlow = 174762;  // two thirds: the writer slows down
  static constexpr int kArcStep = 100;
  static constexpr int kVarStep = 100;

  extdll();
  ~extdll() override;

  virtual int CheckVarInfo(int devid, uint32_t param, uint32_t flags, char type) = 0;
  virtual int AddDevInfoEx(_devdef* dev) = 0;
  virtual int DevString(_devdef* dev, char* text) = 0;

  // The instance lock: re-entrant for its holder; after 200 tries 5 ms
  // apart it logs the holder's tag once and waits.
  void _Lock(int tag);
  void UnLock();

  // ---- device and object tables (each under the instance lock)

  // Creates or updates the device from a device string; nullptr when out
  // of memory.
  _devdef* AddDevInfo(int devid, const char* devstr);
  // The device with that id, or nullptr.
  _devdef* FindDev(int devid);
  // 1 linked; -1 unknown device; -2 out of memory.
  int AddVarInfo(int devid, uint32_t param, uint32_t flags, char type, uint32_t objid);
  // The first object of the device with the parameter code and type letter
  // (' ' and '?' match any letter); nullptr when none.
  vardef* LookVar(_devdef* dev, uint32_t param, char type);
  int EndSession(_devdef* dev, int code);
  // The device's clock: now (or the session start with PLC_SESSION_NOW) plus
  // the device clock offset.
  uint32_t CurTime(_devdef* dev);
  // Where a reader of stored values starts: the device's read pointer, but
  // no further back than MAXDAYS days before now (a pointer the kernel never
  // set, 0, starts there too). A driver that keeps the device's clock may
  // count the days from that.
  uint32_t ReadPointer(_devdef* dev);
  uint32_t ReadPointer(_devdef* dev, uint32_t now);
  // That look-back itself: MAXDAYS days before now (0 when that lies
  // before 1970). A reader files nothing older.
  uint32_t LookBackStart(_devdef* dev);
  // Reports the device's walk to the kernel, which keeps it for the next
  // session once the values sent before are in its ring: "READPTR=<device>"
  // with the read pointer, the days set aside (only when the kernel handed
  // them in this session), the reach given up and an event read to go on
  // (when the session said it). Without `withPointer` the line says no
  // pointer: a reader that walks its archives by their own positions and
  // never moves the read pointer says nothing of it. The archives'
  // positions (with POSBACK, ArchiveBehind) go with it, each on a line of its
  // own first when the whole would not fit one message.
  void ReportWalk(_devdef* dev, bool withPointer = true);
  // A walk that starts at `start`, before the read pointer it was handed,
  // because that lies after the meter's time (walk_aside::NotAheadOfMeter):
  // the pointer moves back to `start` and is reported at once, saying the
  // pointer it was handed ("BACK=", kept in the device's `walk` for every
  // later report of the session), so that the kernel keeps it even though it
  // is earlier and the next session goes on from where this walk got to.
  // Nothing when `start` is not before the pointer.
  void WalkBehind(_devdef* dev, uint32_t start);
  // Where a walk over stored values starts that a job's time (or the oldest
  // of several) places: that time, but no further back than the read
  // pointer's look-back. A start moved there is logged.
  uint32_t WalkStart(_devdef* dev, uint32_t from);
  uint32_t WalkStart(_devdef* dev, uint32_t from, uint32_t now);
  // Where the walk over one of the device's archives (a meter that keeps
  // several walks each on its own, by the archive's number) starts when no
  // job places it: the read pointer (ReadPointer, so no further back than
  // the look-back), or where that archive's walk got to in an earlier
  // session (the kernel keeps it and hands it over, "WALK=... POS=") when
  // that lies later.
  uint32_t ArchiveStart(_devdef* dev, uint32_t archive);
  // The walk over the archive got to `t`: every value before it was handed
  // out. When that moves its position on, it is reported to the kernel
  // ("READPTR=<device> POS=<archive>:<t>", with "POSBACK=<archive>:<handed>"
  // after ArchiveBehind), which keeps it once those values are in its ring
  // and hands it to the device's next session.
  void ArchiveReached(_devdef* dev, uint32_t archive, uint32_t t);
  // The archive's walk starts at `start`, before the position it was handed,
  // because that lies after the meter's time (walk_aside::NotAheadOfMeter):
  // as WalkBehind for the read pointer, the position moves back to `start`
  // and is reported at once with the position handed ("POSBACK=", kept in
  // the device's `walk` for every later report of the archive in the
  // session), so that the kernel keeps it even though it is earlier.
  // Nothing when the position does not lie after `meterNow` (the meter's
  // time now) or `start` is not before it.
  void ArchiveBehind(_devdef* dev, uint32_t archive, uint32_t start, uint32_t meterNow);
  // What both share: `move` changes the device's walk under the instance's
  // lock (false: nothing moved); what moved is reported with the archive's
  // position line.
  void ReportArchive(_devdef* dev, uint32_t archive, const std::function<bool(WalkState*)>& move);

  // ---- messages and values for the kernel

  __attribute__((format(printf, 3, 4))) void DLLMessage(int type, const char* fmt, ...);
  void vDLLMessage(int type, const char* fmt, va_list ap);
  // Copies the oldest message (at most size bytes, the text always
  // terminated) or a PORT line: 1; 0 when there is nothing.
  int GetDLLMsg(_msgdef* buf, int size);
  int FreshVar(vardef* v, uint32_t value);
  int FreshVarDbl(vardef* v, Reading value);
  // A current value, read now or (time given) the value of that time, so
  // that it is current at the time its archive value is filed with.
  int FreshVarFlt(vardef* v, Reading value, uint32_t time = 0);
  int AddArc(_devdef* dev, vardef* v, uint32_t value, uint32_t time);
  int AddArcFlt(_devdef* dev, vardef* v, Reading value, uint32_t time, uint32_t attr);
  // Fresh current values (device and object order), then queued archive
  // records: the number of records written.
  int GetVar(trend* buf, int max);

  // ---- helpers

  // Sleeps the driver thread; a stop request ends the sleep within 100 ms
  // (a sleep after the stop still takes up to 100 ms, so wait loops pace).
  void Sleep2(uint32_t ms);
  // A numeric device key: the number into *out when KeyNumber takes it in
  // lo..hi; otherwise *out keeps its value and one warning names the key,
  // the text and the value in force. True when taken.
  bool TakeKey(const char* key, const char* text, int64_t lo, int64_t hi, const KeyForm& form, int64_t* out);
  template <class T>
  bool TakeKey(const char* key, const char* text, int64_t lo, int64_t hi, const KeyForm& form, T* out) {
    int64_t v = static_cast<int64_t>(*out);
    if (!TakeKey(key, text, lo, hi, form, &v)) return false;
    *out = static_cast<T>(v);
    return true;
  }
  // The same for a key of a device string, only when it is present.
  template <class T>
  bool ReadKey(const char* devstr, const char* key, int64_t lo, int64_t hi, const KeyForm& form, T* out);
  // Heap blocks counted in heapBytes.
  void* m_malloc(size_t size);
  void m_free(void* p);
  // Takes the time from request to answer into the statistics.
  void Statistic();
  // Shortest := all ones, the rest 0.
  void ResetStatistic();

  // Bytes of the unread messages (for tests and the writer's pace).
  int RingUnread();
  // How long a writer waits for room in a full ring before the record is
  // lost, in milliseconds; a lost record turns the session's success into a
  // failure.
  std::atomic<uint32_t> ringWaitMs{600000};

  // ---- the driver thread (devface_thread.cpp)

  // The port's trap text, when it holds one.
  bool TrapText(char* out, size_t size);
  // The thread's record: its id, whether it ended and its exit code.
  std::shared_ptr<struct DrvThread> thread;

  std::atomic<uint32_t> dvalid{kValid};
  std::atomic<int64_t> heapBytes{0};
  _devdef* curDev = nullptr;  // the device whose session runs
  void* task = nullptr;
  std::atomic<int> stop{0};  // 0 run, 1 stop asked, 2 thread finished
  // How a failed session's end message begins: "Session unsucessful,
  // ERR=<code>" (drivers whose failures name their code), else "Session
  // unsucessful" with the device and the code behind it. Set by the driver's
  // constructor.
  bool endNamesCode = true;
  // Drivers whose failures are told by a text of their own ("Session
  // unsucessful, can't open port"): a stated reason (EndReason) leads, then
  // the device and the code.
  bool endReasonLeads = false;
  std::atomic<uint32_t> stopDeadline{0};  // a tick, 0 none (StopGrace.h)
  int32_t NSTANC = -1;
  // RESP and REVERS of this driver's devices (a driver's constructor may set
  // its own range, default and least value; AddDevInfo reads them so).
  KeyRule respRule{1, kLongestRespMs, 7000, 1};
  KeyRule reversRule{0, kLongestQuietMs, 50, 0};
  // The longest single answer (bytes) a meter of this family may send to one
  // request, unacknowledged: what a holder of the port that died may have
  // left on its way (SettleDeadHolder). Set by the family's constructor.
  size_t longestAnswer = kLongestAnswerDefault;
  std::atomic<uint16_t> portState{PORT_CLOSED};
  std::atomic<uint16_t> flags{0};  // DRV_*
  char portLink[32] = {};  // empty when linked through DvPortLink
  uint32_t openWait = 120;  // seconds
  _devdef* devs = nullptr;  // newest first
  std::atomic<int> connectEvent{0};
  std::atomic<int> disconnectAsked{0};
  // Answer times, ms.
  uint32_t reqStamp = 0, ansStamp = 0;
  uint32_t longest = 0, shortest = 0xFFFFFFFFu, answers = 0;
  uint64_t answerSum = 0;

 protected:
  // Places one record; false when the ring was full.
  bool PlaceRecord(uint32_t type, const char* text, int len);
  // Waits for the reader to make room in a full ring, with every level of
  // the instance lock this thread holds released meanwhile (the reader
  // takes it); false when the record can't wait (the waiting thread is the
  // reader, the instance is going, or the wait ran out).
  bool WaitRingRoom(std::chrono::steady_clock::time_point deadline);
  void FreeDevices();

  std::recursive_mutex lock_;
  std::atomic<int> holds_{0};
  std::atomic<int> holderTag_{0};

  trend* arc_ = nullptr;
  int narc_ = 0;
  int caparc_ = 0;

  std::unique_ptr<unsigned char[]> ring_;
  int read_ = -1;  // oldest unread record, -1 empty
  int last_ = -1;  // newest record
  std::atomic<std::thread::id> reader_{};  // the thread that last took a message
  std::atomic<int> ringLost_{0};           // records lost since the last session end
  std::vector<vardef*> retiredVars_;       // object arrays that grew, freed with the devices
};

class driver : public extdll {
 public:
  static constexpr int kErrText = 1024;

  driver();
  ~driver() override;

  // Each driver supplies these.
  virtual void QueDestroy(_devdef* dev) = 0;
  // Publishes one value of the register code and index (current, or an
  // archive value with isArchive set); the object id it used.
  virtual uint32_t PrintLG(_devdef* dev, uint32_t code, uint32_t index, uint32_t isArchive,
                           Reading value, uint32_t time) = 0;

  void OnMESSAGE(const char* text) override;

  // "[code] text" as the last error text; returns the code.
  __attribute__((format(printf, 3, 4))) int SesErr(int code, const char* fmt, ...);
  int SesErr(int code);
  // The last error text (copied under the lock).
  void GetLastError(char* out, size_t size);
  // "MODEM=%d KEY=%s TXT=\"%s\"" as a kernel line.
  __attribute__((format(printf, 3, 4))) void ModemKey(const char* key, const char* fmt, ...);
  int ToDisconnectModem() { return 0; }

  // Adds a received byte to the running check recvCheck (by the current
  // device's type) and, unless the parity is 'N', strips bit 7: 0 when the
  // byte broke the parity, else 1.
  int CheckParity(char* byte);

  // ---- the port (opening waits for the broker and for the connection)

  // 1 connected; -9 with the reason as session error.
  int OpenPort();
  // 1 closed; 0 not closed in time or no current device.
  int ClosePort();
  // Exactly n bytes through the current device's gateways: n, or -9 (port
  // not connected), -8 (time-out), a read error; a stop request throws.
  int WaitByte(uint32_t timeoutMs, unsigned char* buf, int n, int gate);
  void OnCONNECT() override;
  void OnCANREAD() override;
  void OnCANWRITE() override;
  void OnDISCONNECT() override;
  void OnERROR() override;
  void OnNONSTD() override;
  // The port's last error text.
  void GetPortError(char* out, size_t size);

  // Gateways of a device (the port level: a device without GATE= records).
  // One GATE= value into the device's records: 1, or -22 with the reason.
  int GateSyntax(_devdef* dev, const char* text);
  // The device's first record of the type, or nullptr.
  gate* GateFind(_devdef* dev, int type);
  // Starts records k and behind after the link is up: 1, or the failing result.
  int GateOpenPort(_devdef* dev, int k);
  // Line silence, then starts the device's records from k: 1, or the failing result.
  int GateOpenDev(_devdef* dev, int k);
  int GateClose(_devdef* dev, int k);
  // Bytes of the device through records k and behind: the count, or a
  // negative session error (-8 when nothing came in time); 0 after the last
  // block of a METCOM answer. A stop request or a closed link throws.
  int GateRead(_devdef* dev, uint32_t timeoutMs, unsigned char* buf, int n, int k);
  // A request at the port level goes out only while MaySend allows it: first
  // with room for the device's REVERS, again once the line was quiet (noise
  // may have held it past the bound); -12 otherwise, -5 on a stop.
  int GateWrite(_devdef* dev, const unsigned char* buf, int n, int mode, int k);
  // Whether a request may start now: no stop was asked and the step's line
  // bound leaves more than `tripMs` (the quiet before it and its round trip
  // as the caller reckons it), so that none of its bytes reaches the line
  // after the bound. Every path that writes a request to the line asks it.
  bool MaySend(uint32_t tripMs = 0) const { return stop.load() == 0 && LineLeft() > tripMs; }
  // Set when an answer did not end within its bound (Receiving::NotEnded,
  // or a receiver's own count): such a request is not asked again in the
  // session, as a silent line's may be. Who would ask again clears it first.
  bool unended = false;
  // Milliseconds left of the line bound a step set (LineBound): every read
  // waits no longer; UINT32_MAX without one, 0 once it passed.
  uint32_t LineLeft() const;
  // Answer bytes the port level handed up (echo removed) so far: a caller
  // compares two counts to see whether the meter sent anything between.
  uint64_t LineBytes() const { return lineBytes_; }
  // Throws away what arrives for ms milliseconds.
  void GateClear(_devdef* dev, uint32_t ms);
  // A gateway's envelope (a METCOM block, a MERK228 packet, an RDM or DASKO
  // frame, an IPT message) cut short after it began (its time or the step's
  // bound passed while it came): up to `bytes` more of it may still come on
  // the line below the record (`level`), within those bytes at the meter's
  // speed and the device's answer time (RESP) from now. `bytes` 0: nothing
  // is left (what was noted came and was read as it should).
  void GateCutRest(_devdef* dev, int level, int bytes);
  // Before the next request on the line (of this device or another): what
  // comes of that rest is read under the gateway and thrown away, until all
  // of it came, its time passed or the line stayed silent for RESP. false,
  // with the rest still noted, once the step's bound passed: no request may
  // go out (the next step's request drains it).
  bool GateDrainRest(_devdef* dev);
  // The end of a device's session, before it says so and the port may go to
  // another session (a new driver instance, another process or driver):
  // what is still to come of an answer the session cut short (a gateway's
  // envelope noted by GateCutRest, or a plain answer a step's bound cut or
  // that did not end, Receiving) is read and thrown away here, past the
  // step's bound, within that rest's own time (its bytes at the meter's
  // speed and RESP; a plain answer's: what was left of its own deadline and
  // RESP), ending early once the line stayed silent for RESP. A stop ends
  // it at once. The session's last error stays as it was.
  void SettleLine(_devdef* dev);
  // A port the broker took back from a holder that died holding it (Sopen
  // notes it): the answer that holder asked for may still come. Before the
  // first request, what arrives is read and thrown away until the line
  // stayed silent for RESP, at most the family's longest answer
  // (longestAnswer) at the meter's speed and RESP; a stop ends it at once.
  // A port opened normally waits nothing. The same after a holder that was
  // stopped while an answer came (`stopped`: so the log says).
  void SettleDeadHolder(_devdef* dev, bool stopped = false);
  // A plain answer cut short (its deadline or the step's bound passed while
  // it came) may go on arriving for restMs more: noted with the line, where
  // DrainLineCut (before a reader's next try) and SettleLine (at the
  // session's end) find it. A receive cut so notes it itself (Receiving).
  void CutAnswer(uint32_t restMs);
  // Throws away what comes of that rest through the device's gateways,
  // until its time passed or the meter stayed silent for RESP; what came
  // in its time and waits is taken without a wait. false, with the rest
  // still noted, once the step's bound passed (before or during the drain):
  // no request may follow, the next request's drain takes it.
  bool DrainLineCut(_devdef* dev);
  // One exchange with a DASKO concentrator (what: 2 send, 1 receive, 3 both):
  // the answer's payload length, or a session error. The answer goes to buf:
  // at most n bytes when only receiving; up to 255 bytes (the largest
  // payload) with what = 3, so such a buffer must hold 255 bytes.
  int WR225(_devdef* dev, unsigned char* buf, int n, int k, int what);

  // ---- the end of a device's session: one message for each session
  //
  //   SessionBegin(dev);
  //   ... if (bound.Passed()) EndReason(dev, -12, "bound reached, %d days from %s left", n, day);
  //   SessionEnd(dev, r);
  //
  // Begins the device's session: no reason stated, no end message sent.
  // false, with nothing begun, once the stop is asked: no session begins
  // after it.
  bool SessionBegin(_devdef* dev);
  // A turn that began a session and then holds none (a connect alone, no
  // values asked): nothing is left under way for a stop to end.
  void SessionUnbegun(_devdef* dev);
  // States why the session ends short of its work (a bound reached, jobs
  // left, a line that broke): the session then ends failed, with `code` when
  // its own result was a success, and its end message leads with the text.
  // A later reason of the same session is added behind the first ("; ").
  __attribute__((format(printf, 4, 5))) void EndReason(_devdef* dev, int code, const char* fmt, ...);
  // Ends the device's session with its one end message: 100 "Session
  // sucessful, DEV=<id>" for a result above 0 and no reason stated, else 101
  // (the code of a result of 0 as FailureCode gives it)
  // "Session unsucessful, ERR=<code> DEV=<id> <reason>" (endNamesCode),
  // "Session unsucessful, <stated>, DEV=<id> ERR=<code> <last error>"
  // (endReasonLeads and a reason stated) or
  // "Session unsucessful, DEV=<id> ERR=<code> <reason>", the reason being the
  // ones stated, else the last error text. A second call for the same
  // session sends nothing. The result as ended (the code of a failure).
  int SessionEnd(_devdef* dev, int result);
  // The code a session cut by the stop ends with.
  static constexpr int kStoppedCode = -12;
  // The code of a failure that names none of its own (a result of 0, such
  // as a read that lost the line): a session never ends with 0.
  static constexpr int kNoAnswerCode = -8;
  // The code a session ends with for `result`: the result itself, except 0,
  // which takes the last error's code ("[code] ...") when that is a failure's,
  // else kNoAnswerCode.
  int FailureCode(int result);
  // Ends every device session still under way (begun, its end not sent):
  // its requests withdrawn, its end code posted (PostEndCode), then its 101
  // with `reason`. The stop before a close calls it once the driver thread
  // finished (or its wait ran out).
  void EndCutSessions(const char* reason);
  // Posts the end of a device's session as the driver's standard objects
  // show it (the session pulse 501, the end code 502).
  virtual void PostEndCode(_devdef* dev, int code);

  // Compares the serial read from the device with the configured one.
  int CheckDevice(_devdef* dev, const char* name);
  // Publishes the standard objects 500 to 504.
  int CheckStdParameter(_devdef* dev, uint32_t value, uint32_t mid);
  // Warns of a device key the driver does not know; its value is shown only
  // when the key cannot hold a secret (SecretKey).
  void UnknownKey(const char* key, const char* value);
  // One value under an explicit object id through the driver's PrintLG: the
  // id, period, unit and the formatted name (none without a format) as its
  // one-shot overrides; period 0 a current value, any other an archive value
  // of that period. PrintLG's result.
  uint32_t PrintVa(_devdef* dev, uint32_t id, int period, const char* unit, Reading value, uint32_t time,
                   const char* nameFormat, va_list ap);

  // Ends an instance: QueDestroy for every device, then the object itself.
  static void Destroy(driver* drv);

  unsigned char sendBuf[1024] = {};
  int sendLen = 0;
  uint16_t sendCheck = 0;  // running check of the send buffer
  uint16_t recvCheck = 0;  // running check of received bytes (CheckParity)
  char parity = 'N';  // 'N', 'E' or 'O'
  char portKind = 0;  // MODEM.USE of the port: 'N' direct line, 'M' and 'G' modems
  // The speed the meter itself runs at, as its session learned it (IEC
  // 62056-21 agrees on it in the option select); 0 while not known. A meter
  // behind a modem or a converter may run slower than its port.
  int32_t meterBaud = 0;
  // The slowest speed the device's protocol allows: an answer's deadline is
  // reckoned at it while the meter's own speed is not known (neither agreed
  // in the session nor given by the device key METERBAUD).
  int32_t slowestBaud = kSlowestBaud;
  char phone[64] = {};  // the number the port dials (device key PHB)
  uint32_t bytesWritten = 0;  // since the link was opened
  int lastReqLen = 0;  // for echo removal
  int signalLevel = 0;  // reported by a GSM gateway, dBm
  // While set, frame traces and FILE recordings show these bytes as '*'.
  char gateSecret[64] = {};
  // ---- binary secrets (Holmvat password frames)
  // Above 0: gateSecret holds that many bytes, zero bytes among them.
  int gateSecretLen = 0;
  // Set: everything from the secret to the frame's end is masked, so that
  // no check of the frame tests a guessed password.
  bool gateSecretToEnd = false;
  // The bytes as traces, logs and recordings may show them: the secret set
  // by TraceSecret masked. Every path that shows a driver's bytes uses it.
  std::vector<unsigned char> Shown(const unsigned char* p, int n) const;

 protected:
  void SetPortError(const char* text);
  // "--> " or "<-- " and the bytes in hex as a trace line (type 102).
  void TraceBytes(const char* dir, const unsigned char* p, int n);

  friend class Receiving;
  friend class LineBound;
  friend class BoundsLifted;
  char lastErr_[kErrText];
  char portError_[256] = {};  // under opLock_
  Receiving* receiving_ = nullptr;  // the outermost receive running
  const LineBound* lineBound_ = nullptr;  // the innermost line bound
  int echoLeft_ = 0;  // echo bytes of the last request still to drop
  // GateCutRest's note: the line's, whichever device is served next.
  struct GateRest {
    bool pending = false;
    int level = 0;
    int bytes = 0;
    uint32_t at = 0, ms = 0;
  } gateRest_;
  // CutAnswer's note: its rest may come for `ms` from `at`, until
  // DrainLineCut or the session's end drains it (once its time passed, only
  // what waits on the line is taken).
  struct LineCut {
    bool pending = false;
    uint32_t at = 0, ms = 0;
  } lineCut_;
  // Answer bytes the port level handed up (echo removed), for the life of
  // the instance: a receive compares it to see whether its answer began.
  uint64_t lineBytes_ = 0;
  // The device whose end code (object 502) was posted last, 0 for none: a
  // session end that turns into a failure posts the failure's code over it.
  int endCodeDev_ = 0;
};

// One receive call of a driver, from its start to its end: its overall
// deadline on the framework's clock, the stop flag, and its trace. What the
// port level reads meanwhile is traced as one line when the call ends (with
// the device's receive-trace switch on), not one line per read. A receive
// inside another belongs to the outer one's trace.
class Receiving {
 public:
  // `collects` false: a deadline over receives that trace on their own (an
  // answer of many frames, each traced as one line).
  Receiving(driver& d, uint32_t limitMs, bool collects = true);
  ~Receiving();
  Receiving(const Receiving&) = delete;
  Receiving& operator=(const Receiving&) = delete;

  // The deadline of an answer of at most `longest` bytes: `waitMs` (a small
  // multiple of the device's time-out) plus the time its bytes take at the
  // meter's speed (driver::meterBaud, else the protocol's slowest), or at
  // the port's where that is slower. A network link has no speed of its own.
  // The meter's speed: agreed in the session, else the current device's
  // METERBAUD, else the protocol's slowest (driver::slowestBaud).
  static uint32_t AnswerLimit(driver& d, uint32_t waitMs, size_t longest);
  // The speed AnswerLimit reckons with.
  static long AnswerBaud(driver& d);

  // Milliseconds left before the deadline; 0 once it passed.
  uint32_t Left() const;
  bool TimedOut() const { return Left() == 0; }
  bool Stopped() const;
  // The call must end: the deadline passed or a stop was asked.
  bool Over() const { return Stopped() || TimedOut(); }
  // The answer did not end within the deadline: one line says so, and the
  // session error `code` with `text` is stored. The code.
  int NotEnded(int code, const char* text);

 private:
  // Traces what was received so far (before a write of the same call).
  void Flush();
  friend class driver;
  // Bytes for the trace; beyond what a trace line shows they are counted.
  void Keep(const unsigned char* p, int n);
  driver& d_;
  const uint32_t start_;
  const uint32_t limit_;
  const uint64_t taken0_;  // the link's byte count at the start
  const uint64_t line0_;  // the port level's answer bytes at the start
  bool outer_;  // this receive collects the trace
  bool notEnded_ = false;  // NotEnded said so
  std::vector<unsigned char> seen_;
  size_t unseen_ = 0;  // bytes beyond what the trace keeps
};

// The wait for one piece of an answer (a packet, a frame): it must begin
// within `silentMs` of the start, as a silent meter's wait, and end within
// that and its longest bytes at the meter's speed (Receiving::AnswerLimit),
// so that a slow meter's whole piece is never cut short.
class PieceWait {
 public:
  PieceWait(driver& d, uint32_t silentMs, size_t longest, bool collects = true);
  // What a read may wait now: before the first byte what is left of
  // silentMs, after it what is left of the whole piece's time.
  uint32_t Left() const;
  bool TimedOut() const { return Left() == 0; }
  // A byte of the piece came.
  void Began() { began_ = true; }
  bool Begun() const { return began_; }
  // The whole piece's time in milliseconds.
  uint32_t Limit() const { return limit_; }

 private:
  const uint32_t limit_;
  const uint32_t silent_;
  Receiving rx_;
  bool began_ = false;
};

// The tries of one request within one bound: the longest answer's deadline
// once, a silent try's wait for each try after the first, and the request's
// time on the line for each. The first try always starts, a later one only
// while time is left, and each try's answer waits no longer than what is
// left: an answer that ends badly near its deadline leaves the tries after
// it only the rest.
class TryBound {
 public:
  TryBound(int tries, uint32_t answerMs, uint32_t silentMs, uint32_t requestMs);
  // The bound of such tries in milliseconds.
  static uint64_t Total(int tries, uint32_t answerMs, uint32_t silentMs, uint32_t requestMs);
  // Starts the next try: false once every try was made or the bound passed.
  bool Next();
  // Milliseconds left of the bound; 0 once it passed.
  uint32_t Left() const;
  // The tries started so far.
  int Tries() const { return tries_; }
  // Milliseconds since the bound began.
  uint32_t Spent() const;

 private:
  const int max_;
  const uint64_t bound_;
  const uint32_t start_;
  int tries_ = 0;
};

// The most a step may hold the line, for its scope: every read of the
// driver waits no longer than what is left of it (a read past it fails
// with -8 at once), and the step starts no request once it passed. A bound
// within another ends no later than the outer one.
//
//   LineBound bound(d, StepRowMs());
//   while (bound.Left() && ...) read(...);
class LineBound {
 public:
  LineBound(driver& d, uint32_t ms);
  ~LineBound();
  LineBound(const LineBound&) = delete;
  LineBound& operator=(const LineBound&) = delete;
  // Milliseconds left; 0 once it passed.
  uint32_t Left() const;
  bool Passed() const { return Left() == 0; }

 private:
  driver& d_;
  const LineBound* outer_;
  const uint32_t start_;
  const uint32_t limit_;
};

// The steps' line bounds lifted for a scope: what ends the meter's session
// (a terminate command) is no request of a step, and goes out whatever
// bound passed; a stop still holds.
class BoundsLifted {
 public:
  explicit BoundsLifted(driver& d);
  ~BoundsLifted();
  BoundsLifted(const BoundsLifted&) = delete;
  BoundsLifted& operator=(const BoundsLifted&) = delete;

 private:
  driver& d_;
  const LineBound* held_;
};

// Holds the instance lock for a scope.
class ExtLock {
 public:
  ExtLock(extdll* d, int tag) : d_(d) { d_->_Lock(tag); }
  ~ExtLock() { d_->UnLock(); }
  ExtLock(const ExtLock&) = delete;
  ExtLock& operator=(const ExtLock&) = delete;

 private:
  extdll* d_;
};

// ---- the plug-in's process-wide lock

void _EnterDBLock(int tag);
void LeaveDBLock();

class DBLock {
 public:
  explicit DBLock(int tag) { _EnterDBLock(tag); }
  ~DBLock() { LeaveDBLock(); }
  DBLock(const DBLock&) = delete;
  DBLock& operator=(const DBLock&) = delete;
};

// ---- helpers

// The injectable clock's time in seconds since 1970.
uint32_t NowSec();
// The time of a reading that the meter gives as its present value (a
// register, an instantaneous value, a status), taken at `meterNow` on the
// meter's clock: that time, but never after the computer's clock. Filed in
// the future, a meter's reading would stay the object's current value, and
// every later reading would be refused as older until the computer's clock
// passed it (a meter set right after running ahead). The records the meter
// stamps itself (profile intervals, days, months, events) keep its stamps.
uint32_t ReadingTime(uint32_t meterNow);
// At most size - 1 characters of src into dst, terminated.
void Copy(char* dst, size_t size, const char* src);
// A decimal number with an optional sign, clamped to 32 bits; 0 for text
// that is none.
int32_t ToInt32(const char* text);

// One value of a kernel settings line: key "GROUP.NAME" (or a bare name for
// the object's own line), type 'C' (first character), 'I' (int32), 'F'
// (float) or 'S' (text, room for 1,024 bytes). 0; -2 no line, -3 no such
// key, -4 an unknown type (or no kernel).
int GetSPSkey(intptr_t objid, const char* key, char type, void* out);
// The task value of the calling thread's instance; nullptr when none.
void* GetCurTask();

// The plug-in's trace line "NAME: text" (at most 1,023 characters, a line
// feed added) to the kernel's thread log with code 4; dropped without one.
__attribute__((format(printf, 1, 2))) void DebugMsg(const char* fmt, ...);

// ---- parity and check helpers

// The byte with bit 7 set so that the eight bits have even ('E') or odd
// ('O') parity; any other mode leaves it. The byte itself is not changed.
char SetParity(const char* byte, char parity);
// One CRC-16 step, polynomial 0x1021, most significant bit first.
void CalcCRC(unsigned short* crc, unsigned char byte);
// CRC-16/X-25 (the HDLC FCS-16) with its two bytes swapped: writing the
// result high byte first sends the check least significant byte first.
uint16_t crc16(const unsigned char* data, int n);
// CRC-24 of OpenPGP (start 0xB704CE, polynomial 0x864CFB).
long crc_octets(const char* data, int n);
// The eight low decimal digits as packed BCD, least significant pair first.
void Int2BCD4(unsigned long v, unsigned char out[4]);

// "No value": all 64 bits set.
void NoInfoSet(double* v);
int NoInfo(const double* v);
// A device string with the password values (PASSW and every key SecretKey
// names, an IPT gateway's) shown as "***" whatever their length, for logs.
std::string MaskDevString(const char* text);
// Every '"' becomes '\'' in place; returns the text.
char* ChkString(char* text);
// A text for a quoted value of a kernel line: '"' becomes '\'', control
// characters are dropped, at most 1,023 bytes are kept. Every text a meter
// or a user gave goes through it, so it cannot end its value or add keys.
struct Quoted {
  explicit Quoted(const char* text);
  const char* c_str() const { return buf; }
  char buf[1024];
};
// The text as the value of an unquoted key: as it is when it is one plain
// word, else quoted (through Quoted); the kernel reads both forms.
std::string LineWord(const char* text);
// The shortest text that reads back to the same double, with a decimal
// point (12.5, 3, 0, 0.12345678); the exponent form when the fixed form
// does not fit. A value that came as a float: the same for that float.
char* Dbl2Str(char* out, size_t size, Reading v);
template <size_t N>
char* Dbl2Str(char (&out)[N], Reading v) {
  return Dbl2Str(out, N, v);
}
// The value times 10^exp10 (a negative power divides). A value that came as
// a float is scaled as the decimal its shortest text shows: the float
// 1234.567 times 10^-4 is 0.1234567, not 0.12345670166015625.
Reading ScaledTen(Reading v, int exp10);
// '+' or '-', whole days "%dдн " above 86,400 s, then "%Hч %Mм %Sс".
void PrintDiffTime(int seconds, char* out, size_t size);
// The value of KEY= (the last pair of that key, any case) as the one reader
// reads the text, cut to the buffer: 1 found, 0 not (also when the text does
// not parse: a quote left open swallows no key).
int GetKeyValue(const char* text, const char* key, char* out, size_t size);
template <size_t N>
int GetKeyValue(const char* text, const char* key, char (&out)[N]) {
  return GetKeyValue(text, key, out, N);
}

template <class T>
bool extdll::ReadKey(const char* devstr, const char* key, int64_t lo, int64_t hi, const KeyForm& form, T* out) {
  char value[256];
  return GetKeyValue(devstr, key, value) && TakeKey(key, value, lo, hi, form, out);
}

// One item of a line-switch list (PIK16START, MX16START, MX16STOP): '@',
// the command (one character, or with MX16 decimal digits), '!', then the
// decimal numbers n[,p1[,p2]], absent ones 0; the next item follows at once.
struct SwitchItem {
  char letter = 0;  // PIK16
  int command = 0;  // MX16
  int n = 0, p1 = 0, p2 = 0;
};
enum SwitchError {
  kSwitchOk = 0,
  kSwitchForm,  // an item that is not '@', command, '!' and its numbers
  kSwitchBang,  // a command that is not followed by '!'
};
// Reads a whole list before any of it is sent: every number one to five
// digits, nothing else between items. kSwitchOk with the items, or the
// error with *bad at the item that breaks the form.
SwitchError SwitchList(const char* list, bool numbered, std::vector<SwitchItem>* items, const char** bad);

// Splits a device string of KEY=value items in place (keys upper-cased) with
// the one reader of key=value texts (KeyText.h; ',' belongs to a value).
// `capacity` counts the pairs array including the closing {nullptr,
// nullptr}. The number of pairs, or -1 when a key has no '=', a quote is
// never closed, a ';' stands where a key would, or the pairs do not fit.
int Syntax(char* text, KeyPar* pairs, int capacity);
// Whether a device key may hold a secret: a password key, or one that looks
// like a mistyped one (PASSWD=, PASWORD=, PWD=, ...).
bool SecretKey(const char* key);

// Masks secret bytes (a password, a challenge or its answer) in the
// driver's frame traces while it lives; with toEnd also the rest of the
// frame after them, whose check would test a guessed password.
class TraceSecret {
 public:
  TraceSecret(driver* d, const unsigned char* bytes, int n, bool toEnd = false);
  ~TraceSecret();
  TraceSecret(const TraceSecret&) = delete;
  TraceSecret& operator=(const TraceSecret&) = delete;

 private:
  driver* d_;
};
