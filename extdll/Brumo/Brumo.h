// The BRUMO driver: ANSI C12.21 meters over C12.18 packets. Sign-on with a
// DES-enciphered ticket, the C12.19 configuration, clock and register tables,
// their values under the driver's object ids.
#pragma once

#include <cstddef>
#include <cstdint>

#include "JobQueue.h"
#include "Jobs.h"
#include "Des.h"
#include "devface.h"

class BrumoDriver;

// ---- C12.18 packets

// The packet CRC is the framework's crc16 (CRC-16/X-25, devface.h).

// The packets of one answer, joined: each packet's data is appended once, in
// the meter's count-down order.
class PacketJoin {
 public:
  static constexpr int kPacketMax = 16384;  // one packet, header and CRC included
  static constexpr int kAnswerMax = 32768;  // the joined data
  static constexpr int kHeader = 6;

  enum Result {
    kMore = 0,  // appended; more packets follow
    kDone = 1,  // appended; the answer is complete
    kRepeat = 2,  // the packet before again (its ACK was lost): not appended
    kBreak = -1,  // out of order
    kTooLong = -2,  // the joined data would not fit
  };

  PacketJoin(unsigned char* out, int capacity) : out_(out), cap_(capacity) {}
  void Reset() {
    total_ = 0;
    last_ = -1;
  }
  // Bytes the packet in `p` (of which `have` are in) needs in all: the header
  // until it is in, then header, data and CRC.
  static int Need(const unsigned char* p, int have) {
    return have < kHeader ? kHeader : kHeader + ((p[4] << 8) | p[5]) + 2;
  }
  // The CRC behind the data of a complete packet matches.
  static bool CrcOk(const unsigned char* p, int n);
  // One complete, checked packet.
  Result Add(const unsigned char* p, int n);
  int total() const { return total_; }

 private:
  unsigned char* out_;
  int cap_;
  int total_ = 0;
  int last_ = -1;  // sequence number of the last packet appended
};

// ---- services and tables

// The name of a service code; "Unknown" for one not in the list.
const char* ServiceName(int code);
// The text of a response code; "???" above 0x0A.
const char* RespCode(int code);
// The name of a reference standard 0 to 3, else nullptr.
const char* RefStandarts(int standard);

struct TblRow {
  int table;
  int size;  // -1: not checked
  const char* name;
};
// The row of a known table; nullptr for another.
const TblRow* Tbl(int table);

// ---- number formats of table 0 (NI_FORMAT1 = which 1, NI_FORMAT2 = which 2)

// Bytes of a value of the format code.
int LenFormat(int code);
// A value of the format code (a float stays one); the no-value marker for
// the formats that are not decoded.
Reading ValFormat(int code, const unsigned char* bytes);
struct BrumoPlc;
int LenType(const BrumoPlc* p, int which);
Reading ValType(const BrumoPlc* p, int which, const unsigned char* bytes);
// The name of a source code, or "[%02X]"; out needs 64 bytes.
char* PrintName(int code, char* out);
uint16_t SwapW(uint16_t v);
uint32_t SwapDW(uint32_t v);

// ---- per-device record

// One channel of the first load-profile set.
struct LpChannel {
  uint8_t flags = 0;
  uint8_t source = 0;
  uint8_t endSource = 0;
  uint16_t scalar = 0;
  uint16_t divisor = 0;
};

struct BrumoPlc : plc {
  explicit BrumoPlc(extdll* owner);

  int32_t TRYCONN = 3;
  int32_t AUTOSYNCH = 0;  // correction mode
  int32_t synch = 0;  // correction request
  int32_t jobMode = 0;

  // the packet link
  uint8_t control = 0x20;  // bit 0x20 toggles with every request
  uint8_t identityKnown = 0;  // the session's first answer was seen

  // the identification's ticket
  uint8_t ticketLen = 0;
  uint8_t ticket[64] = {};

  // kept configuration tables
  uint8_t t0[20] = {};  // general configuration
  uint8_t t10[8] = {};  // data description
  uint8_t t21[10] = {};  // actual registers
  uint8_t t22[16] = {};  // summation sources
  int32_t n22 = 0;
  uint8_t t27[100] = {};  // present demand and value sources
  int32_t n27 = 0;
  uint8_t t55qual = 0;  // time-date qualifier

  // kernel jobs (JOB=), served by the next session
  JobQueue jobs;

  // load profile, first set (tables 61 to 63)
  static constexpr int kChannels = 16;
  uint32_t lpMemoryLen = 0;
  uint16_t lpFlags = 0;
  uint8_t lpFmats = 0;
  uint16_t nbrBlks = 0;
  uint16_t nbrBlkInts = 0;
  uint8_t nbrChns = 0;
  uint8_t maxIntTime = 0;  // minutes
  uint32_t intervalLen = 0;  // seconds
  uint32_t endReadSize = 0;
  uint32_t blockHeader = 0;
  uint32_t entrySize = 0;
  uint32_t blockSize = 0;
  uint8_t intFmt = 0;
  LpChannel chn[kChannels];
  uint8_t lpSetStatus = 0;
  uint16_t nbrValidBlocks = 0;
  uint16_t lastBlockElement = 0;
  uint32_t lastBlockSeq = 0;
  uint16_t nbrUnreadBlocks = 0;
  uint16_t nbrValidInt = 0;
  uint32_t oldest = 0;  // oldest interval time of the running profile read
  uint32_t readStart = 0;  // when the running profile read began
  uint32_t lpFloor = 0;  // no interval before it is filed: the look-back's first day
  uint8_t lpHeadOnly = 0;  // table 64 is read for a block's end time only
  uint32_t headEnd = 0;  // that end time (0: not a valid time)
  uint32_t blockEnd = 0;  // the end of the last interval of the block filed last (0: none)

  // event log (table 71)
  uint8_t logFlags = 0;
  uint8_t nbrStdEvents = 0;
  uint8_t nbrMfgEvents = 0;
  uint8_t histDataLen = 0;
  uint8_t eventDataLen = 0;
  uint16_t nbrHistEntries = 0;
  uint16_t nbrEventEntries = 0;
  uint32_t eventEntry = 0;
  uint8_t logKnown = 0;  // table 71 was read
};

// The text and level of an event code (the low 12 bits of the code field);
// out needs 64 bytes.
int EventText(int code, char* out);

// Table 21 fields.
enum : int {
  T21_FUNC1 = 0,
  T21_FUNC2,
  T21_SELF_READS,
  T21_SUMMATIONS,
  T21_DEMANDS,
  T21_COIN_VALUES,
  T21_OCCUR,
  T21_TIERS,
  T21_PRESENT_DEMANDS,
  T21_PRESENT_VALUES
};

class BrumoDriver : public driver {
 public:
  // Its longest answer: the joined data and a packet more.
  BrumoDriver() { longestAnswer = PacketJoin::kAnswerMax + PacketJoin::kPacketMax; }
  static constexpr int kLoopMs = 400;
  static constexpr int kAttempts = 3;
  static constexpr int kRequestMax = 256;  // request packet, header and CRC included
  static constexpr int kMaxTier = 9;  // higher tiers would reach other ids
  static constexpr int kMaxPosition = 49;

  // Services the driver builds.
  enum : int {
    SVC_IDENT = 0x20,
    SVC_TERMINATE = 0x21,
    SVC_READ = 0x30,
    SVC_PREAD_OFFSET = 0x3F,
    SVC_WRITE = 0x40,
    SVC_LOGON = 0x50,
    SVC_AUTHENTICATE = 0x53,
    SVC_NEGOTIATE = 0x60,
    SVC_WAIT = 0x70,
  };

  int CheckVarInfo(int devid, uint32_t param, uint32_t flags, char type) override;
  int AddDevInfoEx(_devdef* dev) override;
  int DevString(_devdef* dev, char* text) override;
  void QueDestroy(_devdef* dev) override;

  // ---- job queue (each under the instance lock)

  // 1 queued or already there; 0 refused (500 to 504, out of memory).
  int QueAdd(_devdef* dev, uint32_t id, uint32_t time);
  // Marks done the jobs of the id (and that time unless 0): how many.
  int QueDel(_devdef* dev, uint32_t id, uint32_t time);
  // Sorts and cuts the done jobs off: 1.
  int QuePack(_devdef* dev);

  // ---- the poll thread

  int Task();
  // One device's turn: false when it has no session.
  bool Session(_devdef* dev, int* r);
  // The session's reads after the sign-on.
  int Reads(_devdef* dev);
  void SessionEnd(_devdef* dev, int r, bool terminate);
  // The clock correction of a session that asked for it.
  void CorrectClock(_devdef* dev);
  void Shutdown();

  // ---- load profile and event log

  // The profile from the block holding `from` up to the newest, oldest
  // block first, each filed whole, within `boundMs`: no request starts
  // that would not end within it. `walk`: a walk from the read pointer,
  // which files nothing before `from` and moves the pointer past each block
  // filed, to the interval running when the read began once the newest
  // was. 1, the first failing read's code, or -12 when the bound cut it.
  int ReadLP(_devdef* dev, uint32_t from, uint32_t boundMs, bool walk);
  // The stored-values walk of the load profile from the read pointer, within
  // the step's bound (LpStepMs).
  int WalkLP(_devdef* dev);
  // One read's round trip: the line cleared, the request packet and its
  // ACK, an answer of `data` table bytes (with its code, count and checksum)
  // in packets of kPacketSize, each acknowledged, at the meter's speed, and
  // RESP for the meter to begin.
  uint32_t TripMs(_devdef* dev, size_t data);
  // The load-profile step's bound: kLpStepReads reads, kLpStepData bytes
  // of profile blocks among them (docs/drivers.md's row).
  uint32_t LpStepMs(_devdef* dev);
  static constexpr int kPacketSize = 2048;  // the packet size the sign-on asks for
  static constexpr int kLpStepReads = 35;
  static constexpr size_t kLpStepData = 96 * 1024;
  uint32_t PrintLG(_devdef* dev, uint32_t code, uint32_t index, uint32_t isArchive, Reading value,
                   uint32_t time) override;
  // One value under an explicit id: period 0 current, else an archive value.
  __attribute__((format(printf, 8, 9))) uint32_t PrintV(_devdef* dev, uint32_t id, int period,
                                                        const char* unit, Reading value, uint32_t time,
                                                        const char* nameFormat, ...);

  // ---- packet link (on the current device)

  // The request's answer data joined into `answer` (kAnswerMax bytes): its
  // byte count, or a negative code. The last `secret` bytes of the request
  // (enciphered from the password) show as '*' in the frame trace, with the
  // CRC that would give them away.
  int SendPacket(const unsigned char* request, int length, unsigned char* answer, int secret = 0);

  // ---- services

  // One service: 1, or the code of the first failure. a, b, c by service:
  // reads a table, offset b, count c; write a table, b bytes of `data`;
  // logon a user id, `data` the user name; authenticate a key id, `data`
  // the password; negotiate a packet size, b packets; wait a seconds.
  int Read(_devdef* dev, int service, int a = 0, int b = 0, int c = 0, const void* data = nullptr);
  int OpenDev(_devdef* dev);
  void CloseDev(_devdef* dev);

  // ---- table decoders (the data checked by Read): 1 or a negative code

  int Decode(_devdef* dev, int table, const unsigned char* data, int n);

  static BrumoPlc* Plc(_devdef* dev) { return dev ? static_cast<BrumoPlc*>(dev->plc) : nullptr; }

 private:
  // A packet cut short (its window passed while it came) may go on
  // arriving: it is noted (driver::CutAnswer) and what comes of it is thrown
  // away before the next request (SendPacket, driver::DrainLineCut) or at
  // the session's end, until its time passed or the meter is silent for
  // RESP, so that it is never read as a request's acknowledgement.

  int Identification(_devdef* dev, const unsigned char* a, int n);
  int Table0(_devdef* dev, const unsigned char* d, int n);
  int Table1(_devdef* dev, const unsigned char* d, int n);
  int Table5(_devdef* dev, const unsigned char* d, int n);
  int Table10(_devdef* dev, const unsigned char* d, int n);
  int Table21(_devdef* dev, const unsigned char* d, int n);
  int Table55(_devdef* dev, const unsigned char* d, int n);
  int Registers(_devdef* dev, int table, const unsigned char* d, int n);
  int Table28(_devdef* dev, const unsigned char* d, int n);
  int Table61(_devdef* dev, const unsigned char* d, int n);
  int Table62(_devdef* dev, const unsigned char* d, int n);
  int Table63(_devdef* dev, const unsigned char* d, int n);
  int Table64(_devdef* dev, const unsigned char* d, int n);
  int Table71(_devdef* dev, const unsigned char* d, int n);
  int Table76(_devdef* dev, const unsigned char* d, int n);
  // One register value under its source id and (no new object) its position id.
  void PublishPair(_devdef* dev, uint32_t bySource, uint32_t byPosition, Reading value, uint32_t time,
                   const char* sourceName, const char* positionName);
};
