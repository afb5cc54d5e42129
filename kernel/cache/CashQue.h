// The shared current-values cache "TesmoraDLL_CashQue": one pool per
// installation holding an entry `cashcnf` for every configured object, the
// post ring, the notification channels, the status and screen-message slots,
// the shared atom table and a string area. The byte layout is read by every
// kernel process; every position inside the pool is a 32-bit offset from the
// start of its user area (0 = none). Entries never move.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "TsExport.h"

struct mmappool;
struct rbtree;

// ---- layout constants ----

constexpr uint32_t kCashEntrySize = 220;
constexpr uint32_t kCashFirstEntry = 0x1B9A5C;  // offset of entry 0
constexpr uint32_t kCashFixed = 0x1B9B38;       // user area without the entries
constexpr uint32_t kCashMaxUser = 0x3FFFFFC;    // largest user area before the cap
constexpr uint32_t kCashCapEntries = 0x48770;   // entries when the cap applies
constexpr uint32_t kPostRing = 0x14000;         // slots of the post ring
constexpr uint32_t kSMsgRing = 1024;            // slots of the screen-message ring
constexpr uint32_t kAtomSlots = 8192;           // atom ids 1 .. 8191
constexpr uint32_t kNotifBitmap = 0x8001;       // bytes of a channel's bitmap
// Entry indexes at or above this have no bit in a channel's bitmap.
constexpr uint32_t kNotifEntries = kNotifBitmap * 8;
constexpr uint32_t kMaxCashString = 1015;       // longest text of a string block

// Object kinds: bits 28-31 of an object id.
enum : uint32_t {
  kKindParam = 0x00000000,
  kKindDevice = 0x10000000,
  kKindConn = 0x20000000,
  kKindPort = 0x30000000,
  kKindReact = 0x40000000,
  kKindReport = 0x50000000,
  kKindJob = 0x60000000,
  kKindUnit = 0x70000000,
  kKindMask = 0xF0000000,
  kIdMask = 0x0FFFFFFF,
};

// `flags` of an entry.
enum : uint32_t {
  kCashDeleted = 0x1,
  kCashDevFlag = 0x2,  // devices: bit 0 of the Flags column
};

// `flags2` of a parameter entry.
enum : uint32_t {
  kF2HasValue = 0x1,
  kF2Loaded = 0x2,
  kF2Changed = 0x4,
  kF2CalcBase = 0x8,
  kF2EnableReact = 0x10,
  kF2NoTrend = 0x20,
  kF2CalcError = 0x40,
  kF2NoTrend2 = 0x80,
  kF2Fill = 0x100,
  kF2Checked = 0x200,
};

#pragma pack(push, 4)

// The port record, from byte 36 of a port entry; drivers and the port broker
// keep its address for a whole session.
struct atmodem {
  uint32_t ModId;
  uint32_t OwnerStart;     // low 32 bits of the owner process's start (clock ticks since boot)
  uint32_t Share;          // SHARE
  uint32_t Com[4];         // COM numbers; the loader sets the first
  uint32_t nCom;
  uint32_t oInitStr;       // string
  uint32_t DialMode;       // dial-mode letter
  uint32_t Usage;          // usage letter
  uint32_t Speed;
  uint32_t NewSpeed;
  char Frame[8];
  uint32_t oFlow;          // string
  uint32_t oLogFile;       // string
  uint32_t InUse;          // in-use count
  uint32_t Owner;          // the port broker's own owner id (never an address)
  uint32_t OwnerPid;
  uint32_t OwnerTid;
  uint32_t tStart;
  uint32_t tActivity;
  uint32_t hDisconnect;    // index into the owner process's table of disconnect callbacks
  uint32_t DisconnectArg;  // index or id the owner's callback table gives back
  uint32_t nDisconnect;    // disconnect attempts
  uint16_t Lim1;
  uint16_t Lim2;
  uint32_t hReg;           // shared-registry item of the port
  uint32_t DisconnectReq;  // owner id a disconnect was asked of, served by the owner process; 0 none
  uint16_t Pool[16];       // member port ids (usage 'P')
  uint32_t nPool;
  uint32_t iPool;          // rotation index
  uint32_t PoolInUse;      // INUSE
  uint32_t LendPool;       // lending pool id
  uint32_t COUNTER;
  float USETIME;
  uint16_t MaxOpening;
  uint16_t AvgOpening;
  uint32_t Fault;
  uint32_t oEvent;         // string
};
static_assert(sizeof(atmodem) == 184);

// Device fields, from byte 36 of a device entry.
struct cashdev {
  uint32_t Type;
  uint32_t ConnId;
  uint32_t oSerial;       // string
  uint32_t oConnStr;      // string
  uint32_t ConnId2;
  uint32_t oConnStr2;     // string
  uint32_t ReactOFF;
  uint32_t ReactON;
  uint32_t LQlim0;
  uint32_t LQ;
  uint32_t OK;
  uint32_t hReg;          // shared-registry item of the device
  uint32_t hRegAlterConn; // item "AlterConn" (ConnId2 != 0 only)
  uint32_t hRegLQ;        // item "LQ"
  uint32_t hRegOK;        // item "OK"
  uint32_t EnableAuto;
  uint32_t IsActive;
  uint32_t TmFrom;
  uint32_t oParams;       // first parameter, chained through oDevNext; 48 = none
  uint32_t reserved[27];
};
static_assert(sizeof(cashdev) == 184);

// Connection fields, from byte 36.
struct cashcon {
  uint32_t ModId;
  uint32_t oDll;     // string: driver plug-in
  uint32_t oIniStr;  // string
  uint32_t reserved[43];
};
static_assert(sizeof(cashcon) == 184);

// Unit fields, from byte 36.
struct cashdim {
  uint32_t Code;
  uint32_t oLongName;  // string
  uint32_t reserved[44];
};
static_assert(sizeof(cashdim) == 184);

// One cache entry. The parameter fields are the entry's own (kind 0); other
// kinds read theirs through dev, con, mod and dim.
struct cashcnf {
  uint32_t oNext;      // next entry of the same kind (the sentinel after the last)
  uint32_t oPrev;
  uint32_t oid;        // kind in bits 28-31, row id in bits 0-27
  uint32_t flags;      // kCashDeleted, kCashDevFlag
  uint32_t oName;      // string
  uint32_t oNotif[4];  // next pending entry per notification channel
  union {
    struct {
      uint32_t flags2;      // kF2...
      uint32_t tCur;
      double vCur;
      uint32_t aCur;
      uint32_t EvState;     // 0 normal, 1 warning, 2 alarm
      uint32_t EvDT;
      uint32_t oEvText;     // string
      uint32_t MemInd;      // write with CashSetMemInd
      uint32_t DevId;
      uint16_t Period;
      uint16_t Type;
      uint32_t Calc;
      uint32_t CalcId;
      double Koeff;
      uint32_t oSerial;     // string
      uint32_t oShortName;  // string
      uint32_t oFormula;    // string
      uint32_t pJobs;       // index into the main process's own table of job lists; 0 none
      uint32_t nJobs;
      uint32_t szJobs;
      uint32_t ReactAlrm;
      uint32_t ReactWarn;
      uint32_t ReactNorm;
      float Min1;
      float Min2;
      float Max1;
      float Max2;
      uint32_t Time1;
      uint32_t Time2;
      uint16_t DimId;
      uint16_t FuncId;
      uint32_t oUnit;       // string
      uint32_t Parent;
      uint32_t TmFrom;
      uint32_t CountMod;
      uint32_t DcPoint;
      uint32_t EnCarry;
      uint32_t reserved184;
      uint32_t oDevNext;    // next parameter of the same device
      double CountHi;
      double FillVal;
      uint32_t hFormula[2]; // the main thread's own handles of the parsed formula; 0 none
      uint32_t reserved216;
    };
    cashdev dev;
    cashcon con;
    atmodem mod;
    cashdim dim;
  };
};

// The eight bytes of a post's value: a double, or the words lo and hi.
union cashval {
  double d;
  struct {
    uint32_t lo;
    uint32_t hi;
  };
};

// One post of the post ring.
struct cashpost {
  uint32_t oid;  // post kind in bits 28-31, object id in bits 0-27
  uint32_t time;
  cashval value;
  uint32_t attr;
};

// One status-message slot of the kernel window.
struct vmsgslot {
  uint32_t tick;  // 0 free, 1 being filled, else the tick of the post
  uint32_t tid;
  uint32_t pid;
  char Text[80];
};

#pragma pack(pop)

#pragma pack(push, 1)
// One notification channel.
struct notif {
  uint32_t Active;
  uint32_t OwnerPid;
  uint32_t oFirst;  // first pending entry; 0 none
  uint32_t oLast;   // last pending entry; 0 none
  uint32_t nSubs;   // subscriptions
  uint8_t Bits[kNotifBitmap];  // bit i for entry index i, most significant bit first
};
#pragma pack(pop)

// The header of the user area; the entries follow it.
struct cashque {
  uint32_t iPostRd;       // post-ring read index
  uint32_t iPostWr;       // post-ring write index
  uint32_t nPost;         // pending posts (interlocked)
  uint32_t nCash;         // next free entry; entry 0 is never used
  uint32_t szCash;        // entry capacity; shrinks as the string area grows
  uint32_t oStrTop;       // lowest string block
  uint32_t nDust;         // freed string blocks not yet reclaimed
  uint32_t pidMain;       // process of the main thread, 0 when none runs
  uint32_t tidMain;       // the main thread
  uint32_t bRefreshCash;  // reload request: 0 none, 1 all, else an object id
  uint32_t bNoGui;        // the main thread runs without windows
  uint32_t tPause;        // pause handshake
  cashcnf Kinds[8];       // list head (sentinel) of each kind
  uint32_t nLostPost;     // posts of the main thread dropped on a full ring
  notif Notif[4];
  vmsgslot VMsg[8];
  cashpost Post[kPostRing];
  uint32_t SMsg[kSMsgRing];  // atom id in the low 16 bits
  uint32_t iSMsgRd;
  uint32_t iSMsgWr;
  uint32_t nSMsg;            // screen messages not yet taken (interlocked)
  uint32_t Atom[kAtomSlots]; // string offset of each atom; slot 0 unused
  uint32_t iAtomLast;
  uint32_t TrapMT;           // database call the main thread is in
};

static_assert(sizeof(cashcnf) == 220);
static_assert(offsetof(cashcnf, oNext) == 0 && offsetof(cashcnf, oPrev) == 4 && offsetof(cashcnf, oid) == 8);
static_assert(offsetof(cashcnf, flags) == 12 && offsetof(cashcnf, oName) == 16 && offsetof(cashcnf, oNotif) == 20);
static_assert(offsetof(cashcnf, flags2) == 36 && offsetof(cashcnf, tCur) == 40 && offsetof(cashcnf, vCur) == 44);
static_assert(offsetof(cashcnf, aCur) == 52 && offsetof(cashcnf, EvState) == 56 && offsetof(cashcnf, EvDT) == 60);
static_assert(offsetof(cashcnf, oEvText) == 64 && offsetof(cashcnf, MemInd) == 68 && offsetof(cashcnf, DevId) == 72);
static_assert(offsetof(cashcnf, Period) == 76 && offsetof(cashcnf, Type) == 78 && offsetof(cashcnf, Calc) == 80);
static_assert(offsetof(cashcnf, CalcId) == 84 && offsetof(cashcnf, Koeff) == 88 && offsetof(cashcnf, oSerial) == 96);
static_assert(offsetof(cashcnf, oShortName) == 100 && offsetof(cashcnf, oFormula) == 104);
static_assert(offsetof(cashcnf, pJobs) == 108 && offsetof(cashcnf, nJobs) == 112 && offsetof(cashcnf, szJobs) == 116);
static_assert(offsetof(cashcnf, ReactAlrm) == 120 && offsetof(cashcnf, ReactWarn) == 124);
static_assert(offsetof(cashcnf, ReactNorm) == 128 && offsetof(cashcnf, Min1) == 132 && offsetof(cashcnf, Min2) == 136);
static_assert(offsetof(cashcnf, Max1) == 140 && offsetof(cashcnf, Max2) == 144 && offsetof(cashcnf, Time1) == 148);
static_assert(offsetof(cashcnf, Time2) == 152 && offsetof(cashcnf, DimId) == 156 && offsetof(cashcnf, FuncId) == 158);
static_assert(offsetof(cashcnf, oUnit) == 160 && offsetof(cashcnf, Parent) == 164 && offsetof(cashcnf, TmFrom) == 168);
static_assert(offsetof(cashcnf, CountMod) == 172 && offsetof(cashcnf, DcPoint) == 176);
static_assert(offsetof(cashcnf, EnCarry) == 180 && offsetof(cashcnf, reserved184) == 184);
static_assert(offsetof(cashcnf, oDevNext) == 188 && offsetof(cashcnf, CountHi) == 192);
static_assert(offsetof(cashcnf, FillVal) == 200 && offsetof(cashcnf, hFormula) == 208);
static_assert(offsetof(cashcnf, dev) == 36 && offsetof(cashcnf, con) == 36 && offsetof(cashcnf, mod) == 36 &&
              offsetof(cashcnf, dim) == 36);
// Device entry offsets.
static_assert(36 + offsetof(cashdev, ConnId) == 40 && 36 + offsetof(cashdev, oSerial) == 44);
static_assert(36 + offsetof(cashdev, oConnStr) == 48 && 36 + offsetof(cashdev, ConnId2) == 52);
static_assert(36 + offsetof(cashdev, oConnStr2) == 56 && 36 + offsetof(cashdev, ReactOFF) == 60);
static_assert(36 + offsetof(cashdev, ReactON) == 64 && 36 + offsetof(cashdev, LQlim0) == 68);
static_assert(36 + offsetof(cashdev, LQ) == 72 && 36 + offsetof(cashdev, OK) == 76);
static_assert(36 + offsetof(cashdev, hReg) == 80 && 36 + offsetof(cashdev, hRegAlterConn) == 84);
static_assert(36 + offsetof(cashdev, hRegLQ) == 88 && 36 + offsetof(cashdev, hRegOK) == 92);
static_assert(36 + offsetof(cashdev, EnableAuto) == 96 && 36 + offsetof(cashdev, IsActive) == 100);
static_assert(36 + offsetof(cashdev, TmFrom) == 104 && 36 + offsetof(cashdev, oParams) == 108);
// Connection and unit entry offsets.
static_assert(36 + offsetof(cashcon, oDll) == 40 && 36 + offsetof(cashcon, oIniStr) == 44);
static_assert(36 + offsetof(cashdim, oLongName) == 40);
// Port entry offsets (from the entry start).
static_assert(36 + offsetof(atmodem, OwnerStart) == 40 && 36 + offsetof(atmodem, Share) == 44);
static_assert(36 + offsetof(atmodem, Com) == 48 && 36 + offsetof(atmodem, nCom) == 64);
static_assert(36 + offsetof(atmodem, oInitStr) == 68 && 36 + offsetof(atmodem, DialMode) == 72);
static_assert(36 + offsetof(atmodem, Usage) == 76 && 36 + offsetof(atmodem, Speed) == 80);
static_assert(36 + offsetof(atmodem, NewSpeed) == 84 && 36 + offsetof(atmodem, Frame) == 88);
static_assert(36 + offsetof(atmodem, oFlow) == 96 && 36 + offsetof(atmodem, oLogFile) == 100);
static_assert(36 + offsetof(atmodem, InUse) == 104 && 36 + offsetof(atmodem, Owner) == 108);
static_assert(36 + offsetof(atmodem, OwnerPid) == 112 && 36 + offsetof(atmodem, OwnerTid) == 116);
static_assert(36 + offsetof(atmodem, tStart) == 120 && 36 + offsetof(atmodem, tActivity) == 124);
static_assert(36 + offsetof(atmodem, hDisconnect) == 128 && 36 + offsetof(atmodem, DisconnectArg) == 132);
static_assert(36 + offsetof(atmodem, nDisconnect) == 136 && 36 + offsetof(atmodem, Lim1) == 140);
static_assert(36 + offsetof(atmodem, Lim2) == 142 && 36 + offsetof(atmodem, hReg) == 144);
static_assert(36 + offsetof(atmodem, DisconnectReq) == 148 && 36 + offsetof(atmodem, Pool) == 152);
static_assert(36 + offsetof(atmodem, nPool) == 184 && 36 + offsetof(atmodem, iPool) == 188);
static_assert(36 + offsetof(atmodem, PoolInUse) == 192 && 36 + offsetof(atmodem, LendPool) == 196);
static_assert(36 + offsetof(atmodem, COUNTER) == 200 && 36 + offsetof(atmodem, USETIME) == 204);
static_assert(36 + offsetof(atmodem, MaxOpening) == 208 && 36 + offsetof(atmodem, AvgOpening) == 210);
static_assert(36 + offsetof(atmodem, Fault) == 212 && 36 + offsetof(atmodem, oEvent) == 216);
// Posts, status slots, channels.
static_assert(sizeof(cashval) == 8 && sizeof(cashpost) == 20);
static_assert(offsetof(cashpost, time) == 4 && offsetof(cashpost, value) == 8 && offsetof(cashpost, attr) == 16);
static_assert(sizeof(vmsgslot) == 92 && offsetof(vmsgslot, tid) == 4 && offsetof(vmsgslot, pid) == 8 &&
              offsetof(vmsgslot, Text) == 12);
static_assert(sizeof(notif) == 32789 && offsetof(notif, OwnerPid) == 4 && offsetof(notif, oFirst) == 8 &&
              offsetof(notif, oLast) == 12 && offsetof(notif, nSubs) == 16 && offsetof(notif, Bits) == 20);
// The header.
static_assert(offsetof(cashque, iPostWr) == 4 && offsetof(cashque, nPost) == 8 && offsetof(cashque, nCash) == 12);
static_assert(offsetof(cashque, szCash) == 16 && offsetof(cashque, oStrTop) == 20 && offsetof(cashque, nDust) == 24);
static_assert(offsetof(cashque, pidMain) == 28 && offsetof(cashque, tidMain) == 32);
static_assert(offsetof(cashque, bRefreshCash) == 36 && offsetof(cashque, bNoGui) == 40);
static_assert(offsetof(cashque, tPause) == 44 && offsetof(cashque, Kinds) == 48);
static_assert(offsetof(cashque, Kinds) + 7 * sizeof(cashcnf) == 1588);
static_assert(offsetof(cashque, nLostPost) == 1808 && offsetof(cashque, Notif) == 1812);
static_assert(offsetof(cashque, VMsg) == 0x20768 && offsetof(cashque, Post) == 0x20A48);
static_assert(offsetof(cashque, SMsg) == 0x1B0A48 && offsetof(cashque, iSMsgRd) == 0x1B1A48);
static_assert(offsetof(cashque, iSMsgWr) == 0x1B1A4C && offsetof(cashque, nSMsg) == 0x1B1A50);
static_assert(offsetof(cashque, Atom) == 0x1B1A54 && offsetof(cashque, iAtomLast) == 0x1B9A54);
static_assert(offsetof(cashque, TrapMT) == 0x1B9A58 && sizeof(cashque) == kCashFirstEntry);
static_assert(kCashFixed == kCashFirstEntry + kCashEntrySize);

// The post ring's journal: a taken post keeps its slot until the save that
// holds it has committed. It lives in the spare bytes above the string area,
// after the key generation word; a file made before it was kept has no mark
// there and starts with nothing unsaved.
struct cashjournal {
  uint32_t magic;      // kJournalMagic once the words below are kept
  uint32_t iPostDone;  // first post not yet stored; [iPostDone, iPostRd) taken, unsaved
  uint32_t bKept;      // a consumer keeps the journal (or left unsaved posts): the ring's
                       // room counts from iPostDone, else from iPostRd
};
static_assert(sizeof(cashjournal) == 12 && offsetof(cashjournal, iPostDone) == 4 &&
              offsetof(cashjournal, bKept) == 8);
constexpr uint32_t kJournalMagic = 0x4C4E524A;
constexpr uint32_t kJournalAt = 4;  // from the end of the string area
static_assert(kJournalAt + sizeof(cashjournal) <= kCashFixed - kCashFirstEntry);
// The main process's start (clock ticks since boot, two words, low first),
// beside pidMain, in the spare bytes above the string area after the client
// channels' owner starts; 0 in a file made before it was kept.
constexpr uint32_t kMainStartAt = 48;
static_assert(kMainStartAt + 8 <= kCashFixed - kCashFirstEntry);
// Readers of stored values and the main thread, in the spare bytes after the
// main process's start: the main thread spaces the writes of long blocks, so
// a reader outside it asks for the blocks that wait to be written before it
// reads; 0 in a file made before it was kept.
struct cashstoreask {
  uint32_t asked;    // asks of readers, counted (interlocked)
  uint32_t served;   // the last ask served: what was posted before it is taken and written
  uint32_t waiting;  // non-zero while values taken may wait to be written (main thread)
};
static_assert(sizeof(cashstoreask) == 12 && offsetof(cashstoreask, served) == 4 &&
              offsetof(cashstoreask, waiting) == 8);
constexpr uint32_t kStoreAskAt = 56;
static_assert(kStoreAskAt + sizeof(cashstoreask) <= kCashFixed - kCashFirstEntry);
// Values taken from the ring that the way into the database refused,
// counted by cause (interlocked), in the spare bytes after the readers'
// asks: a poll compares them before its session and once what it handed
// over is filed; 0 in a file made before they were kept.
struct cashrefused {
  uint32_t block;    // a full block ("блок ... заполнен")
  uint32_t trend;    // a Trend row the database refused ("таблица Trend не приняла")
  uint32_t dropped;  // a value for a parameter the configuration lacks
};
static_assert(sizeof(cashrefused) == 12 && offsetof(cashrefused, trend) == 4 &&
              offsetof(cashrefused, dropped) == 8);
constexpr uint32_t kRefusedAt = kStoreAskAt + sizeof(cashstoreask);
static_assert(kRefusedAt == 68 && kRefusedAt + sizeof(cashrefused) <= kCashFixed - kCashFirstEntry);

// ---- this process's view of the cache ----

extern cashque* CashQue;     // the user area in this process; NULL until mapped
extern mmappool* mmCashQue;  // the pool
extern int szCash;           // entries the pool was made for (szCash0)
// Per-process indexes, touched only under the cache lock: object id -> entry
// offset, and (parameters) memory index -> entry offset with repeated keys.
extern rbtree* CurCash;
extern rbtree* MemIndCash;
extern uint32_t nCashLocal;  // entries [0, nCashLocal) are indexed here
// The main process's set of entries whose current value changed: entry
// offsets in ascending order without repetitions.
extern uint32_t* pNewCur;
extern int nNewCur;
extern int szNewCur;

// Entries and user-area bytes for a maximum of `maxObjects` objects.
uint32_t CashEntryCount(int maxObjects);
uint32_t CashPoolSize(int maxObjects);

// Maps the cache into this process (once); 1 when mapped, 0 when it can't be.
// A pool made for another maximum number of objects is refused.
int CurCashQueInit();
// The initialiser of a new pool (run only by its creator).
void CurCashQueInitCB(mmappool* pool);
// Takes over the pool left in its file by processes that are all gone:
// checks its indexes, recounts the rings and clears what named a running
// process; 0 when it can't be used (it is then made afresh).
int CurCashQueRecoverCB(mmappool* pool);
// The journal of the post ring in the mapped cache.
cashjournal* CashJournal();
// The first post the journal holds unsaved, by the ring's read and write
// indexes: `rd` when it holds none (a file made before the journal, or not
// kept). A mark that cannot be right is given up for `rd` as well; `lost`
// then receives the warning to log, with the number of posts it claimed.
uint32_t CashJournalFirst(const cashjournal& j, uint32_t rd, uint32_t wr, std::string* lost);
// Names process pid (0: none) as the one that runs the main thread, with its
// start, so that a later process given the same id is not taken for it.
void CashMainSet(uint32_t pid);
// The process that runs the main thread while it lives; 0 when none does
// (none named, ended, or its id now belongs to another process).
uint32_t CashMainAlive();
// A process was named as the one that runs the main thread and it no longer
// lives (killed: it set no stop flag); false while none was named.
bool CashMainEnded();
// The words readers of stored values share with the main thread.
cashstoreask* CashStoreAsk();
// A reader of stored values outside the main thread, before it reads: when
// values the server took may wait to be written (or posts wait to be taken),
// asks the main thread to take what is posted and write every block that
// waits, and waits for it. The main thread serves an ask once it has taken
// the posts that were in the ring when the ask came; the reader waits while
// it takes them, at most kStoreAskMaxMs, and gives up once it took nothing
// for kStoreAskQuietMs (a server stopped, or held by the database). Returns
// at once when nothing waits, no main thread lives, the cache is not mapped
// in this process, or the caller holds the cache lock. False when the main
// thread did not answer in time (what is stored is read then). An ask that
// waited long (it found the ring half way to where producers wait or fuller,
// waited kStoreAskQuietMs or more, or was not answered) starts a reading of
// this process: the asks that follow within kStoreAskCoverMs of the one
// before belong to it, and all of them together wait at most
// kStoreAskMaxMs. A read of a reading whose time is spent, or while an
// earlier ask of the reading is not answered yet, does not ask, does not
// wait and is false at once, told that it did not wait (never that the
// server did not answer). A reading that a busy ring began ends once the
// ring is short again, and any reading kStoreAskReadingMs after it began:
// the next read asks anew. So a command that reads parameter by parameter
// waits for a busy server at most kStoreAskMaxMs in all, and a reader that
// keeps reading is served again once the server is.
constexpr uint32_t kStoreAskQuietMs = 1000;
constexpr uint32_t kStoreAskMaxMs = 10000;
constexpr uint32_t kStoreAskCoverMs = 10000;
// A reading ends once the ring is short again (when a busy ring began it),
// and at the latest this long after it began.
constexpr uint32_t kStoreAskReadingMs = 30000;
bool CurCashSeeStored();
// Counts `n` values refused for `cause` (a member of cashrefused); nothing
// while the cache is not mapped.
void CurCashRefuse(uint32_t cashrefused::*cause, uint32_t n);
// The counts as they stand (all 0 while the cache is not mapped).
cashrefused CurCashRefused();
// A poll's wait for what its sessions handed over: asks the main thread, as
// a reader does, to take every post placed before the call and write every
// block that waits, and waits for it while the server lives, kStoreAskMaxMs
// at most (not given up after kStoreAskQuietMs in which the server took
// nothing as a reader's wait is: a statement the database takes long over,
// a refused one among them, is waited for); a fresh ask of its own,
// whatever reads of this process waited before. Once served, every refusal of the values posted before the call
// is counted (CurCashRefused). 1 served (or
// nothing waits, nothing this process placed waits (CurCashPlacedHere: none
// since its last served wait), called on the main thread), 0 not in time or no main
// thread lives (or it died during the wait) while values wait: the values
// wait in the ring to be written.
int CurCashAwaitFiled();
// Reads of the calling thread that were not told everything (their ask was
// not answered in time, or they did not wait), counted: a job compares the
// count before and after its reads.
uint32_t CurCashUnanswered();
// What a reader is told for its reads since the count was `before`
// (CurCashUnanswered): kStoreAskUnanswered when an ask of them went
// unanswered, else kStoreAskNotWaited; nullptr when all were told everything.
const char* CurCashAskText(uint32_t before);
// What a reader is told when its ask was not answered.
constexpr char kStoreAskUnanswered[] =
    "the server did not answer in time: values it took may not be stored yet, the newest stored values may be "
    "missing";
// What a reader is told when it did not wait (its reading had waited its
// bound for a server that answered).
constexpr char kStoreAskNotWaited[] =
    "not waited for the busy server (this reading already waited 10 s for it): values it took may not be stored "
    "yet, the newest stored values may be missing";
// Unmaps the cache and drops this process's indexes (library unload). No
// thread of the process may use the cache meanwhile.
void CurCashQueFree();

// The cache lock: recursive, shared by every process. Taking it brings this
// process's indexes up to date. Throws TsError when the cache can't be mapped.
void _LockCash(const char* file, int line);
#define LockCash() _LockCash(__FILE__, __LINE__)
void UnLockCash();

// Holds the cache lock for one scope: CASH_LOCK(guard);
class CashLock {
 public:
  CashLock(const char* file, int line) { _LockCash(file, line); }
  ~CashLock();
  CashLock(const CashLock&) = delete;
  CashLock& operator=(const CashLock&) = delete;
};
#define CASH_LOCK(guard) CashLock guard(__FILE__, __LINE__)

// The entry of object kind | (id & kIdMask); NULL when absent or deleted and
// create is 0, when the cache is full, or for row id 0.
TS_EXPORT cashcnf* CurCashGet(uint32_t kind, uint32_t id, int create);
// Marks one object (id != 0) or every object of a kind (id 0) deleted and
// takes it out of its kind list.
int CurCashDel(uint32_t kind, uint32_t id);
// The live entry of `key` (kind bits included), as CurCashGet(key, 0).
cashcnf* CashLive(uint32_t key);
// The same for a caller that holds the cache lock.
cashcnf* CashLookup(uint32_t key);
// The loaded, live parameter with that memory index on the device with that
// serial number (NULL counts as the empty text).
cashcnf* FindByMemInd(uint32_t memInd, const char* serial);
// Sets a parameter's memory index; every process re-indexes before its next
// FindByMemInd. The only way MemInd may change once an entry exists.
void CashSetMemInd(cashcnf* e, uint32_t memInd);
// Row id of a device chosen by id text and serial number; 0 when none.
uint32_t DetectDevId(const char* idText, const char* serial);
// The live device `devId` forbids new parameters (bit 0 of its Flags, set
// by a clean-up): its new objects are not made, on purpose.
bool DevCreationForbidden(uint32_t devId);

// Text of the string block at `off`; NULL for 0 or an offset outside the pool.
TS_EXPORT char* StrCash(int off);
// Gives the string field `field` (inside the pool) the text, or frees it for
// NULL; 1 done, 0 refused (the field is then 0 or, for a text that is too
// long, unchanged). Throws TsError "LetString(): integrity error".
int LetString(uint32_t* field, const char* text);
// Reclaims freed string blocks; 0 (nothing moved) when a block and its
// owner field disagree.
int CheckStrings();

// Records an entry in the changed-entry set (main thread, lock held).
void AddNewCur(cashcnf* e);
void FreeNewCur();

// Offsets and entries.
uint32_t CashOffset(const void* p);
// The entry at `off`: a sentinel or an entry in use; NULL otherwise.
cashcnf* CashEntryAt(uint32_t off);
inline cashcnf* CashEntry(uint32_t index) {
  return reinterpret_cast<cashcnf*>(reinterpret_cast<char*>(CashQue) + kCashFirstEntry + kCashEntrySize * index);
}
inline uint32_t CashIndex(const cashcnf* e) { return (CashOffset(e) - kCashFirstEntry) / kCashEntrySize; }
inline uint32_t CashSentinel(uint32_t kind) { return 48 + kCashEntrySize * (kind >> 28); }

// Calls f(entry) for every entry of a kind's list that is not deleted, in
// list order (cache lock held). The walk ends at a broken link and never
// takes more steps than there are entries.
template <typename F>
void CashForEach(uint32_t kind, F&& f) {
  const uint32_t head = CashSentinel(kind);
  uint32_t off = CashEntryAt(head)->oNext;
  for (uint32_t steps = 0; off != head && steps <= CashQue->nCash; ++steps) {
    cashcnf* e = CashEntryAt(off);
    if (!e || (e->oid & kIdMask) == 0) break;
    off = e->oNext;
    if (!(e->flags & kCashDeleted)) f(e);
  }
}
