// The ZAVEK driver: ЦBase summators over a line, a modem or a PIK16
// multiplexer. This header holds the parameter table and the number
// formats, the object ids, the per-device record and the driver class with
// its link (frames summed modulo 256, sent after line silence), the line
// switch, the telemetry state and the poll thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "JobQueue.h"
#include "devface.h"

class ZavekDriver;

// Type code of a summator, set at its first answer.
constexpr uint32_t CBASE_TYPE = 111;

// ---- the parameter table

enum : uint16_t {
  ENC_INT32 = 0,  // four bytes, low first, signed
  ENC_FLT3 = 1,  // three-byte float
  ENC_FLT3_4 = 8,  // a three-byte float and four bytes copied behind it
  ENC_FLT3_1 = 9,  // a three-byte float and one byte copied behind it
  ENC_COUNTED = 12,  // a count byte n, then n bytes
};
constexpr uint16_t OPT_WIDE_INDEX = 0x80;  // the index's high byte replaces the code byte

struct CBaseParam {
  uint16_t number;  // 0xFFFF ends the table
  uint16_t format;  // bits 0-3 encoding, bits 4-6 period class
  uint16_t options;
  uint16_t size;  // bytes of one decoded element
  uint8_t code;  // code byte of the request
  uint16_t perObject;  // elements per object
  uint32_t span;  // seconds
  uint8_t kind;  // kind byte of the request
  const char* unit;  // nullptr: none
  const char* name;
};
constexpr int kParamRows = 35;
extern const CBaseParam CBaseParams[kParamRows + 1];

// Row of a parameter number; -1 when absent.
short ParIndex(int number);
// The row's period in the kernel's period codes: 0 current, 1 day, 2 month,
// 3 quarter, else seconds.
int PeriodCode(const CBaseParam& row);
// Three bytes as they arrive to a single-precision pattern; FF FF FF is the
// no-value pattern FFFFFFFF, 00 00 00 is 0.
uint32_t Flt3ToFloat(const unsigned char* b);
float Flt3Value(const unsigned char* b);
// Whether a decoded number is the no-value pattern.
bool NoValue(float v);
// Decodes perObject * objects elements of the parameter from `avail` bytes
// of answer data: the output bytes written, or -1 when the data end first
// or the output (outSize bytes) is too small.
int DecodeValues(void* out, size_t outSize, const unsigned char* data, int avail, int param, int objects);

// ---- object ids: kind + 400 * CalcInd(number in decimal) + 4 * index + 1000

// '0'..'9' 0..9, 'A'..'Z' 11..36, anything else -1.
int Symb2Int(char c);
// Base-40 value of a text of at most five characters (upper-cased in
// place); 0 for a longer text or one with a character outside the alphabet.
uint32_t CalcInd(char* text);
uint32_t CalcMemInd(int param, int index, int kind);
int MemInd2Index(uint32_t m);
int MemInd2Reg(uint32_t m);

// ---- line-switch helpers

// The character with bit 7 set when its count of one bits is odd.
unsigned char EvenParity(unsigned char c);
// Skips leading decimal digits.
const char* Pass(const char* text);

// ---- frames

constexpr int kAnswerMax = 300;  // room for the longest answer (L = 255)
// The sum modulo 256 of bytes 3 to L + 1 of a frame.
uint8_t FrameSum(const unsigned char* frame, int L);
// A read request (12 bytes); false when the index cannot be addressed.
bool BuildRead(unsigned char out[12], int term, const CBaseParam& row, int archiveIndex, int firstObject, int count,
               uint8_t sequence);
// A set-clock request (18 bytes) carrying the local fields of a time.
void BuildSetClock(unsigned char out[18], int term, uint8_t sequence, uint32_t time);

// Days back of half-hour graphs queued from an old read pointer.
constexpr int kGraphDays = 62;

// ---- the per-device record

constexpr int kChannels = 64;
constexpr int kStateBytes = kChannels * 5;  // u32 time and u8 state per channel, packed

struct ZavekPlc : plc {
  explicit ZavekPlc(ZavekDriver* owner);
  void ConfigDefaults();

  int32_t TERM = -1;  // -1: not configured
  int32_t N = 64;  // objects 33 .. N + 32
  int32_t perRequest = 8;
  uint32_t counter = 0;  // request counter, never reset
  int32_t lineQuality = 1000;
  JobQueue jobs;
  int32_t kernelJobs = 0;
  int32_t AUTOSYNCH = 0;
  int32_t synch = 0;
  int32_t WAITPIK16 = 5000;
  int32_t pik16 = 0;
  char PIK16START[128] = {};
  unsigned char state[kStateBytes] = {};  // telemetry state

  uint32_t StateTime(int c) const;
  uint8_t StateBit(int c) const;
  void SetState(int c, uint8_t bit, uint32_t time);
};

class ZavekDriver : public driver {
 public:
  // RESP: 0 to 600000 ms, at least 500, 5000 by default.
  // A failed session's end leads with its own text ("can't open port",
  // "line break" ...), else with "ERR=<code>".
  ZavekDriver() {
    respRule = {0, kLongestRespMs, 5000, 500};
    endReasonLeads = true;
    longestAnswer = kAnswerMax;
  }
  static ZavekPlc* Plc(_devdef* dev) { return dev ? static_cast<ZavekPlc*>(dev->plc) : nullptr; }

  // ---- slots the framework calls
  int CheckVarInfo(int devid, uint32_t param, uint32_t flags, char type) override;
  int AddDevInfoEx(_devdef* dev) override;
  int DevString(_devdef* dev, char* text) override;
  void QueDestroy(_devdef* dev) override;

  // ---- job queue
  int QueAdd(_devdef* dev, uint32_t id, uint32_t time);
  int QueDel(_devdef* dev, uint32_t id, uint32_t time);
  int QueDelAll(_devdef* dev, uint32_t id);
  int QuePack(_devdef* dev);

  // ---- publishing: 0 for a no-value, else 1
  uint32_t PrintLG(_devdef* dev, uint32_t param, uint32_t object, uint32_t archive, Reading value,
                   uint32_t time) override;
  // The data of an answer with code 0 (from byte 8, `avail` bytes): 1, or
  // -4 when the answer holds fewer than the objects asked for.
  int DecodeAnswer(_devdef* dev, int param, int firstObject, int archiveIndex, int count, const unsigned char* data,
                   int avail);
  // Telemetry channels from eight bytes.
  void Telemetry(_devdef* dev, const unsigned char* bits);

  // ---- link (current device)
  void SendAfterSilence();
  // Purges the input until the line was silent for REVERS ms (120 s at most;
  // a line that did not fall silent sets neverQuiet).
  void WaitSilence();
  // The most one request holds the line: the wait for silence and its answer.
  static uint32_t RequestRowMs();
  // The most a stored-values step (its requests over the parameters,
  // objects and periods) holds the line: kStoredRows request rows. A request
  // starts only while a whole request row is left of it.
  static constexpr int kStoredRows = 20;
  static uint32_t StoredStepMs() { return kStoredRows * RequestRowMs(); }
  // The line did not fall silent before a request of this session: the
  // session makes no further request.
  bool neverQuiet = false;
  // Writes the send buffer and empties it.
  void WriteBuffer();
  int ReadAnswer(uint32_t wait);
  int ReadPar(_devdef* dev, int param, int firstObject, int archiveIndex, int count);
  // The set-clock exchange: the device is set to the time of sending plus
  // shift seconds: 1 on a valid answer.
  int SendClock(_devdef* dev, int32_t shift);

  // ---- line switch and state file
  int StartLine(_devdef* dev);
  int PIK16Command(char letter, int number, int p1, int p2);
  void SendByte(unsigned char c);
  void SendText(const char* text);
  void SendEtxBcc();
  void LoadState(_devdef* dev);
  void SaveState(_devdef* dev);
  // The device's state file under the data path.
  std::string StatePath(_devdef* dev) const;

  // ---- session
  int SetClock(_devdef* dev);
  // Queues what a session reads without kernel jobs: the current values,
  // or every period of the stored values from the read pointer on (no
  // further back than a request can address: 255 periods, graphs
  // kGraphDays days).
  void QueueSession(_devdef* dev, bool stored, uint32_t deviceNow);
  // Where the stored-values walk starts: a pointer after the device's clock
  // moves back to the newest day over.
  void WalkFrom(_devdef* dev, uint32_t deviceNow);
  // Moves the read pointer past the days the stored-values walk filed.
  void WalkReached(_devdef* dev, uint32_t deviceNow);
  // One session of a device: the final result.
  int Session(_devdef* dev);

  unsigned char answer[kAnswerMax] = {};
  int answerLen = 0;
  uint8_t bcc = 0;
  uint32_t lastSend = 0;  // tick of the last transmission
};
