// The HOLMVAT driver: ABB Alpha and EuroAlpha meters. This header holds the
// per-device record, the object ids and small codecs, the driver class with
// its configuration parser and publishing, the Alpha link layer (frames with
// a CRC-16, short answers, data answers of several packets), the session
// opening and the class reads.
//
// Two meter families are told apart by the record's type code: 5 (signed on
// through IEC 62056-21 or "Who are you?" in mode 3) and 123 (FLAG sequence
// or "Who are you?" in mode 2); the class decoders branch on it.
#pragma once

#include <algorithm>
#include <bitset>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "JobQueue.h"
#include "devface.h"

class HolmvatDriver;

// Type codes of the two meter families.
enum : uint32_t { ALPHA_TYPE5 = 5, ALPHA_TYPE123 = 123 };

// ---- object ids (MemInd): a code written "%X" and read in base 40, an
// index and an archive flag:  id = flag + 400 * CalcInd(code) + 4 * index + 1000

// '0'..'9' 0..9, 'A'..'Z' 11..36, '.' 37, any other character -1.
int Symb2Int(char c);
// 0..9 digits, 11..36 'A'..'Z', 37 '.', anything else '_'.
char Int2Symb(int d);
// Base-40 value of a text of at most five characters (upper-cased in
// place); 0 for a longer text or one with a character outside the alphabet.
uint32_t CalcInd(char* text);
uint32_t CalcMemInd(uint32_t code, int index, int flag);
// The code text of an id in base 40; out needs 8 bytes.
char* MemInd2Name(uint32_t id, char* out);
// The code of an id: its text read as hexadecimal.
uint32_t MemInd2Reg(uint32_t id);
// The same code with another index; the archive bit stays.
uint32_t MemIndReduce(uint32_t id, int index);

// ---- codecs

// n packed-BCD bytes, most significant first.
int64_t Bcd2Int64(const unsigned char* bytes, int n);
// 0..99 as packed BCD; any other value throws TsError "Byte2BCD() bad argument".
unsigned char Byte2BCD(int v);
// Six packed-BCD bytes year (two digits), month, day, hour, minute, second
// as seconds since 1970 (local time); 0 when all six are zero or they make
// no valid date and time.
uint32_t BcdTime(const unsigned char* bytes);
// Three packed-BCD bytes year, month, day as the local midnight; 0 when
// they make no valid date.
uint32_t BcdDate(const unsigned char* bytes);
void ReverseBytes(const unsigned char* src, unsigned char* dst, int n);
unsigned char ByteSum(const unsigned char* bytes, int n);
// The character with bit 7 set when its count of one bits is odd.
char EvenParity(char c);
// Skips leading decimal digits.
const char* Pass(const char* text);

// ---- quantities of the TOU blocks and load-profile channels

struct AlphaQuantity {
  uint8_t index;
  uint8_t code;
  const char* unit;  // nullptr: none
  const char* name;
};
constexpr int kQuantityRows = 21;
// Ended by the row with code 255, the answer for an unknown code.
extern const AlphaQuantity kQuantities[kQuantityRows];
const AlphaQuantity* FindQuantity(int code);
// The row's unit; "" when it has none.
const char* QuantityUnit(int code);
// "block %d (%s)" with the block number and the row's name.
char* BlockName(char* out, size_t size, int code, int block);
// Ten to the power -n, n = 0..6: the meter's decimal-point positions.
extern const double kScale[7];
// Ten to the power -n through the scale table (any n).
double Scale(int n);
// The meter's digits with `places` decimal places: divided by the exact
// power of ten, so the value reads as those digits.
double Scaled(double digits, int places);

// ---- load-profile channels by their flag (class 14)

// "kW delivered" ... ; "unknown" above the table.
const char* ChannelName(int flag);

// ---- kernel time functions

// ReduceSecond of the kernel (the time unchanged without one).
uint32_t Reduce(uint32_t t, int period, int shift);

// ---- link constants

// Status texts of the status byte 0..15; above 15 "[%02Xh]".
const char* StatusText(int status, char* buf, size_t size);
// Baud rates of the option select's baud character.
extern const int kBaudTable[6];
// The most data bytes ReceiveBlock collects without a limit of its own: a
// meter that never marks its last packet ends there with -10.
constexpr int kMaxAnswer = 65536;
// The longest single answer: a type-5 load profile of the most days a walk
// asks and one more, 8 channels at 5 min (6 + 2 x intervals x channels bytes
// a day).
constexpr size_t kLongestProfileAnswer = static_cast<size_t>(kMaxDaysBack + 1) * (6 + 2 * 288 * 8);
// The longest type-5 load profile asked for in one answer: the days asked
// are cut to what fits.
constexpr size_t kMaxProfileAnswer = 16u << 20;
// Room a WaitFrame buffer needs: STX, 131 bytes, CRC.
constexpr int kFrameMax = 136;

// ---- the per-device record

struct HolmvatPlc : plc {
  explicit HolmvatPlc(HolmvatDriver* owner);
  // Every configuration member back to its default.
  void ConfigDefaults();

  _devdef* device = nullptr;
  HolmvatDriver* drv;

  // configuration
  int32_t lineSwitch = 0;  // MX16START, PIK16START or MX16STOP configured
  int32_t mx16 = 0;
  int32_t pik16 = 0;  // run the PIK16START list at the opening
  int32_t zavekWeb = 0;
  int32_t NEWRATE = -1;  // baud index of the option select; -1 the meter's
  char MX16START[128] = {};
  char MX16STOP[128] = {};
  char PIK16START[128] = {};
  char GROUP[32] = {};
  char DEVADDR[32] = {};  // address of the IEC identification request
  int32_t PROTMODE = 0;  // the low byte is the sign-on mode 0..3
  int32_t AUTOSYNCH = 0;
  int32_t TERM = 0;
  int32_t TRYCONN = 5;

  // kernel requests
  int32_t synch = 0;  // a clock correction is due
  int32_t kernelJobs = 0;
  JobQueue jobs;
  int32_t lineQuality = 0;
  // Classes whose answer did not end in this session: not asked again.
  std::bitset<256> unended;
  // The oldest time this session's load-profile read could ask for (0: no
  // such limit met): a look-back from before it is not asked again.
  uint32_t profileReach = 0;
  // From this time on the load profile's intervals had no time yet in this
  // session (0: none): a look-back from it waits for a later session.
  uint32_t profileWait = 0;
  // The failure of this session's load-profile request whose answer did
  // not come whole (0: none): the profile is not asked for again in the
  // session, each of its requests being asked once.
  int32_t profileFailed = 0;
  // The meter's time as the session's first load-profile read began (0: none
  // yet): a job of an interval not ended by then has no record written.
  uint32_t profileBegun = 0;
  // A profile job stayed due, its record not written yet on the meter.
  bool profileNotWritten = false;
  // The session's end already says the days set aside (AsideEnd).
  bool asideTold = false;
  // The days set aside that this session's profile reads set aside or
  // tried: a later read of the session (a job pass) counts no second try.
  std::vector<uint32_t> asideTried;
  // The meter's time when the class read being decoded was asked for (0:
  // none): what the meter answered is stamped from it.
  uint32_t classAsked = 0;

  // what the class reads found
  double UKH = 0, UKE = 0;
  int32_t UPR = 0, DPLOCE = 0, DPLOCD = 0;
  int32_t INTNORM = 0, INTTEST = 0;  // minutes
  char ACCTID[15] = {};
  uint8_t blkcf[8] = {};  // TOU block quantities
  uint8_t GROUP1 = 0;  // bit 2: four TOU blocks, power factor, measurements
  uint32_t DATREP = 0;  // date of the reference values
  int32_t LPLEN = 0, LPSCALE = 0, NChan = 0;
  uint8_t IOFLG[8] = {};  // load-profile channel flags
};

class HolmvatDriver : public driver {
 public:
  // RESP: 0 to 600000 ms, at least 200, 5000 by default.
  // A failed session's end says "Session unsucessful", then the device.
  HolmvatDriver() {
    respRule = {0, kLongestRespMs, 5000, 200};
    endNamesCode = false;
    longestAnswer = kLongestProfileAnswer;
  }
  // The current device's answer time-out, ms.
  uint32_t Resp() const { return curDev ? static_cast<uint32_t>(std::max(curDev->RESP, 0)) : 5000; }
  static HolmvatPlc* Plc(_devdef* dev) { return dev ? static_cast<HolmvatPlc*>(dev->plc) : nullptr; }

  // ---- slots the framework calls

  int CheckVarInfo(int devid, uint32_t param, uint32_t flags, char type) override;
  // Creates or resets the record's configuration from the device string: 1.
  int AddDevInfoEx(_devdef* dev) override;
  // "JOB=time,id" queues a job (one per class), "SYNCH=n" asks for the
  // clock to be set: 1; anything else 0.
  int DevString(_devdef* dev, char* text) override;
  void QueDestroy(_devdef* dev) override;

  // ---- the poll thread and the job queue

  // The thread body: sessions of the devices the kernel wants read until
  // a stop is asked; the last session's result.
  int Task();
  // One meter session of the device, reported to the kernel: its result.
  int Session(_devdef* dev);
  // 1 queued or there already; 0 the queue could not grow.
  int QueAdd(_devdef* dev, uint32_t id, uint32_t time);
  // Marks done every job of the id's class (same key and archive bit, any
  // index) from the time `from` on and before `to`: the count.
  int QueDelClass(_devdef* dev, uint32_t id, uint32_t from = 0, uint32_t to = UINT32_MAX);
  // Sorts and drops the done jobs: 1.
  int QuePack(_devdef* dev);
  // Sets the meter's clock when asked: 0 not asked, 1 refused, postponed
  // or done, -14 the time unknown, -1 no answer, -15 refused by the meter.
  int SyncClock(_devdef* dev);

  // ---- publishing (driver thread)

  // Publishes one value (archive flag, or a time, makes it an archive
  // record), consuming the one-shot overrides: the object id used.
  uint32_t PrintLG(_devdef* dev, uint32_t code, uint32_t index, uint32_t isArchive, Reading value,
                   uint32_t time) override;
  // A reference value "Справочник//name" under its own id, stamped with the
  // date of the last class-9 read (none before: a current value).
  uint32_t PrintRef(_devdef* dev, uint32_t id, const char* name, const char* unit, double value);
  // Marks done the jobs of the id at that time: the count.
  int QueDel(_devdef* dev, uint32_t id, uint32_t time);

  // ---- the Alpha link layer (current device)

  // Adds the byte to the running CRC and the send buffer.
  void PutByte(uint8_t b);
  // Every character, with even parity when parity is 1.
  void PutText(const char* text, int parity);
  // Writes the send buffer through the gateway and empties it.
  int Flush();
  // Appends the CRC (high byte first) and writes.
  int SendFrame();
  // A request frame: STX, the bytes, CRC.
  int SendCommand(const uint8_t* bytes, int n);
  // A short answer of `length` bytes after STX (the fourth byte after STX
  // may extend it) into buf (kFrameMax bytes): begun within RESP, ended
  // within that and the frame's longest bytes at the meter's speed: 1, -7
  // CRC, -8 time-out, -10 another command, or the gateway's failure.
  int WaitFrame(unsigned char* buf, uint8_t command, int length);
  // How a data answer ended, for the retries of its request.
  enum class AnswerEnd {
    Whole,  // it came whole
    Failed,  // silence, a bad packet, a later packet's status, no memory
    Unended,  // it did not end within its deadline, packet count or length
  };
  // A data answer of one or more packets (each continued by 02 81 while
  // the bytes held do not exceed maxLength, or `most` when 0): the first
  // packet's header and every packet's data; *status the byte count, or no
  // bytes with a result of 0 or below (-7 CRC, -10 longer than `most`,
  // -11 no memory, -18 a later packet's status, the gateway's failure);
  // *end, when given, how it ended. The whole answer within
  // DataAnswerLimit(most), or withinMs when that is shorter.
  std::vector<unsigned char> ReceiveBlock(int* status, int maxLength, AnswerEnd* end = nullptr,
                                          uint32_t withinMs = UINT32_MAX, size_t most = kMaxAnswer);
  // The deadline of a data answer of at most `most` bytes on the current
  // device's line.
  uint32_t DataAnswerLimit(size_t most = kMaxAnswer);
  // From the start character through the end character (bit 7 cleared)
  // into buf (maxCount + 1 bytes, terminated): 1, 0 when maxCount bytes came
  // first, else the gateway's failure.
  int ReadText(char start, char* buf, char end, int maxCount);
  // The terminate frame, the answer times, 500 ms: 0.
  int EndAlphaSession(_devdef* dev);
  // One PIK16 line-switch command ("###" and a CRC frame), up to 120 tries:
  // 1 on "OK", 0 otherwise.
  int PIK16Command(char command, int n, int p1, int p2);

  // ---- session opening and class reads

  // Speed, line switch, sign-on of PROTMODE's mode: 1; -13 a PIK16 command
  // failed, 0 a malformed PIK16START list, -14 a foreign maker, -15 the
  // password refused, else the last failure ("OpenDev() error").
  int OpenDev(_devdef* dev, char mode);
  // One class read and decoded: 1; the last receive failure; -18 NAK; -10 a
  // wrong length or checksum; CheckDevice's refusal. Up to TRYCONN tries
  // within one bound (DataAnswerLimit, and RESP with the request for each
  // other try); a class whose answer did not end is not asked for again in
  // the session (-10 at once).
  int ReadClass(_devdef* dev, int length, int offset, uint8_t cls);
  // Decodes class data (the answer without its 5-byte header): 1, or -10
  // with the last error text, or CheckDevice's refusal.
  int DecodeClass(_devdef* dev, uint8_t cls, const unsigned char* d, int L);
  // The class-read request 05 00 len(2) offs(2) class.
  int SendClassRead(int length, int offset, uint8_t cls);
  // For a class whose answer did not end in this session: a line saying it
  // is not asked for again, and -10 with the error; else 0.
  int Unended(HolmvatPlc* p, uint8_t cls);

  // ---- TOU data, measurements and the load profile

  // One type-5 TOU data set of the class (len bytes) at the time (moved
  // to the next period's start for the previous readings), then the
  // class's jobs done: their count, or -10 for too short data.
  int ReadTOU(_devdef* dev, int cls, const unsigned char* data, int len, uint32_t time, int period, int archive);
  // The first of the month of a set's first maximum demand; 0 when none.
  static uint32_t FirstDemandTime(const HolmvatPlc* p, const unsigned char* set);
  // One measurement (1..24) of a phase (0..2), with GROUP1 bit 2 only: 1,
  // also for a refusal; the receive failure.
  int ReadMeasurement(_devdef* dev, int index, int phase);
  // Type 5: day records from the day of `from`; 1, -18 NAK, -7 checksum,
  // or the receive failure.
  int ReadLP(_devdef* dev, uint32_t from);
  // Type 123: the interval stream from `from`; 1, -15 NAK, or the receive
  // failure.
  int ReadLPBlocks(_devdef* dev, uint32_t from);
  // The computer's time plus the clock difference.
  static uint32_t MeterNow(const HolmvatPlc* p);
  // After a load-profile read that asked from `from`: its jobs are done when
  // the read reached back that far (`reached` not after `from`); else the
  // log names the span not read, the jobs before `reached` stay due, and a
  // look-back from before it is not asked again in the session.
  // Jobs from `filedTo` on stay due as well (0: every job after `reached`
  // is done).
  void ProfileServed(_devdef* dev, uint32_t from, uint32_t reached, uint32_t filedTo = 0);
  // Marks done the load-profile jobs from `from` to before `to` whose records
  // the meter had written as the session's first profile read began.
  int ProfileJobsDone(_devdef* dev, uint32_t from, uint32_t to);
  // The first job time whose interval the meter had not ended as the
  // session's first profile read began; 0 before that read.
  static uint32_t ProfileWrittenTo(const HolmvatPlc* p);
  // Says that a profile job stays due, its record not written yet (a job
  // still in the queue only).
  void NotWritten(_devdef* dev, const QueEntry& job);
  // A look-back from before what this session's profile read could reach:
  // a line saying so and true.
  bool ProfileOutOfReach(_devdef* dev, uint32_t from);
  // After a load-profile request whose answer failed in this session: a
  // line saying it is not asked for again, and that failure; else 0.
  int ProfileFailed(HolmvatPlc* p);
  // Where a load-profile read from `from` starts: at the reach an earlier
  // session gave up (the kernel keeps it) when `from` lies before it, the
  // jobs before it given up and the log saying so; else `from`.
  uint32_t FromKeptReach(_devdef* dev, uint32_t from);
  // After the values of a load-profile read are published: the reach it
  // gave up (0: none) and, for a read from the read pointer, the pointer
  // moved on to `to` (0: not moved) go to the kernel, which keeps them for
  // the device's next session.
  void KeepProfileWalk(_devdef* dev, uint32_t reach, uint32_t to);
  // The days of a load-profile walk from the read pointer `from` up to the
  // meter's day `today` after its answer: `filed` the starts of the days
  // filed, `held` the start of the oldest day the meter holds (0: it held
  // every day asked). A day not filed that the meter holds is set aside
  // (failure `why`) and the days set aside in earlier sessions (`older`)
  // each count this session's try. The time the pointer may move to: past
  // every day filed, set aside or outside the meter's memory, never into
  // `today`.
  uint32_t WalkDays(_devdef* dev, uint32_t from, uint32_t today, const std::set<uint32_t>& filed, uint32_t held,
                    const std::vector<WalkDay>& older, int why);
  // A load-profile walk from the read pointer *from, the meter's time `now`:
  // where its own days start (never after the meter's day), the days set
  // aside that it tries (*older) and in *from the oldest time it asks for
  // (the oldest of them within the kept reach).
  uint32_t WalkBegin(_devdef* dev, uint32_t now, uint32_t* from, std::vector<WalkDay>* older);
  // The days set aside that this session's profile reads have not tried
  // yet, oldest first.
  std::vector<WalkDay> AsideUntried(_devdef* dev);
  // A walk that leaves days set aside ends the session -12 with "N days set
  // aside: ..." (said once a session).
  void AsideEnd(_devdef* dev);

 private:
  // One sign-on attempt of the mode: 1, or the failure.
  int SignOn(_devdef* dev, HolmvatPlc* p, int mode, int attempt, int curIndex);
  int SignOnFlag(_devdef* dev, HolmvatPlc* p, int attempt);
  int SignOnIec(_devdef* dev, HolmvatPlc* p, int curIndex);
  int SignOnWho(_devdef* dev, HolmvatPlc* p, int mode);
  int TakeControl(HolmvatPlc* p);
  // Sends the password command with the four bytes masked in traces, then
  // reads the answer.
  int SendPassword(const unsigned char pw[4]);
  int PasswordAnswer();
  int RunPik16List(const char* list);
  // The power state 0 or 1 at a time.
  void PublishPower(_devdef* dev, int state, uint32_t time);
  int DecodeClass0(_devdef* dev, HolmvatPlc* p, const unsigned char* d, int L);
  int DecodeClass2(_devdef* dev, HolmvatPlc* p, const unsigned char* d, int L);
  int DecodeClass9(_devdef* dev, HolmvatPlc* p, const unsigned char* d, int L);
  int DecodeClass14(_devdef* dev, HolmvatPlc* p, const unsigned char* d, int L);
  int DecodeClass15(_devdef* dev, HolmvatPlc* p, const unsigned char* d, int L);
  int DecodeClass16(_devdef* dev, HolmvatPlc* p, const unsigned char* d, int L);
  int DecodeTou5(_devdef* dev, HolmvatPlc* p, int cls, const unsigned char* d, int L);
  int DecodeTou123(_devdef* dev, HolmvatPlc* p, int cls, const unsigned char* d, int L);
  // Publishes with a name, a unit ("" none) and a period (-1 none).
  void PrintNamed(_devdef* dev, uint32_t code, int index, int archive, double value, uint32_t time,
                  const std::string& name, const std::string& unit, int period);
  // Positions (0..7) of the channels in use, at most the channel count.
  static std::vector<int> ActiveChannels(const HolmvatPlc* p);
  // One interval value of an active channel (1..) at its flag position.
  void PublishInterval(_devdef* dev, int channel, int position, uint32_t raw, uint32_t time);
  _devdef* NextDevice(_devdef* dev);
  void Shutdown();
  // The classes, the clock, then jobs or the data the requests ask for.
  int Reads(_devdef* dev);
  int RunJobs(_devdef* dev);
  int ReadData(_devdef* dev, uint16_t req);
};

// AlphaPassword: four password bytes encrypted with the meter's four key bytes.
void AlphaPassword(const unsigned char password[4], const unsigned char key[4], unsigned char out[4]);
