// The PELVAR driver: one plug-in for meters of many protocol families. This
// header holds its core: the per-device record PelvarPlc, the driver class
// with the configuration parser, the kernel's text commands, the job queue
// and the publishing of values. The protocol families add their readers
// as members of PelvarDriver (in their own files and subfolders) and their
// state as members of PelvarPlc.
//
// Every value a reader obtains goes to the kernel through PrintLG (or
// PrintV): the object is found by its MemInd (MemInd.h), named from the
// catalogue (PelvarNames.h), sent as a value of a linked object or as a
// NEWOBJ= line, and the jobs it answers are marked done.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "JobQueue.h"
#include "Jobs.h"
#include "devface.h"
#include "link/Link.h"

class PelvarDriver;
class ReportFile;
struct _COS_DATA;

// Value attribute bits that travel with a value.
enum : uint32_t { ATTR_OK = 1, ATTR_NOINFO = 0x10 };

// One WRITE= request: a value for the meter's object, carried out by the
// poll loop.
struct WriteReq {
  uint32_t active;
  uint32_t id;  // MemInd
  double value;
  uint32_t refused = 0;  // sessions in which the device refused the write
};

// The per-device record, created zero-filled with the defaults below at the
// first link of the device and kept (re-linking applies only the keys
// given). plc holds what the framework reads too: DEVNUM, the internal type
// (`type`, a DevTypes code chosen per session), ECHO, SERNUMB (default
// "???"), the detected serial (`serial`), the one-shot overrides, the clock
// offset and whether it is known, the reference time of the session
// (`sessionStart`) and FLAGS (default 3; 0x4000 reference time as "now",
// 0x10000 accept an incomplete multi-block answer).
struct PelvarPlc : plc {
  static constexpr int kWrites = 16;

  explicit PelvarPlc(PelvarDriver* owner);
  // A record of the keys' defaults.
  static const PelvarPlc& Defaults();

  _devdef* device = nullptr;  // set at the end of every AddDevInfoEx
  PelvarDriver* drv;
  int32_t lineSwitch = 0;  // one of MX16START, PIK16START, MX16STOP configured
  int32_t mx16 = 0;  // MX16START or MX16STOP configured
  int32_t pik16 = 0;  // PIK16START configured
  int32_t NEWRATE = -1;  // baud-rate code of the option select; -1 the meter's
  int32_t PROTMODE = 0;  // protocol selector (50, 51 stored as 10, 11)
  int32_t TRYCONN = 3;  // identification attempts; NAK repetitions of a block
  int32_t WAITPIK16 = 5000;  // ms before the PIK16 commands
  int32_t AUTOSYNCH = 0;  // clock-synchronisation mode
  char MX16START[128] = {};
  char MX16STOP[128] = {};
  char PIK16START[128] = {};
  char manufacturer[16] = {};  // three letters of the identification, upper case
  char GROUP[32] = {};
  char DEVADDR[32] = {};  // device address of the sign-on request
  char model[32] = {};  // identification after the manufacturer and baud character
  char optionSelect[6] = {};  // protocol, baud and mode character, CR, LF
  int32_t HIST = -1;  // billing periods to read, at most 100
  int32_t PCOUNT = -1;  // parameterisation counter to use, -1 the meter's
  int32_t DEVTYPE = 0;  // sub-kind of a family
  int32_t kernelJobs = 0;  // a JOB= came: read by jobs, not by request bits
  // A gas corrector's archive jobs are its own (CorrectorJobs queued them
  // from the read pointer, no kernel job came): each archive is walked from
  // where the kernel keeps it (ArchiveStart).
  bool ownArcJobs = false;
  JobQueue jobs;
  WriteReq writes[kWrites] = {};
  uint32_t nwrites = 0;
  int32_t lineQuality = 0;  // 0..1000, kept by ChkLQ
  int32_t synch = 0;  // synchronisation request (AUTOSYNCH > 0, or SYNCH=)
  std::vector<unsigned char> dataSet;  // assembled multi-block answer
  // The session's walk was cut by its step bound: what the session's end
  // says ("bound reached, ..."); empty otherwise.
  std::string walkCut;
  // The days set aside (of any archive) that this session set aside or
  // tried: a walk run again in the same session tries none of them again,
  // so that each counts one try a session.
  std::vector<WalkDay> asideSeen;
  // The data set holds an answer that came in part: its parse files the
  // values, never a read mark. Set only around such a parse.
  bool partAnswer = false;
  // The last readout came in part (and FLAGS let the opening go on).
  bool readoutInPart = false;
  // The mode characters of the readouts that came whole in this session.
  char wholeReadouts[16] = {};
  uint32_t readoutTime = 0;  // when the meter's readout or identification began
  int32_t sessionOpen = 0;  // the meter answered the sign-on
  int32_t VR = 0, VS = 0;  // HDLC receive and send sequence numbers
  uint8_t lastRxControl = 0, lastTxControl = 0;
  uint8_t CLIENT = 3;  // HDLC client address byte
  uint16_t TERM = 17;  // HDLC upper server address
  int32_t protMode5x = 0;  // PROTMODE was 50 or 51: N(S) is not advanced
  char PATH[512] = {};  // folder for the readers' own files, ends in a separator
  // ---- DLMS receiving (dlms/)
  uint16_t rxServerLower = 0;  // server lower address of the last HDLC frame received

  // ---- IEC 1142 meters (iec1142/)
  // Energy by tariff at one moment: the time read, the total, T1..T4.
  struct EmpBlock {
    uint32_t time;
    double total;
    double value[4];
  };
  uint16_t profilePeriod = 0;  // load-profile period, s; 0 until the meter told it
  uint32_t absentMask = 0;  // bits 0..3: tables or zones that answered "no data"
  uint32_t pulseConst = 0;  // EMS or GEM constant
  int32_t evContinue = 0;  // the event reading goes on
  uint32_t evFrom = 0;  // oldest time the event reading must reach
  uint32_t evOldest = 0;  // oldest event time read in this pass
  int32_t evLimit = 0;  // record limit of the event reading
  // The events a read files: from evFloor on and before evTo (a read going
  // on files nothing from the oldest one read before on).
  uint32_t evFloor = 0, evTo = UINT32_MAX;
  uint32_t evNewest = 0;  // newest event time filed in this pass (0: none)
  int32_t evNext = 0;  // record index of the block that failed (0: none)
  // The walk's read of the events since the newest one kept (EpqsEvents):
  // the kernel's dated event jobs do not set where it starts.
  bool evWalk = false;
  // Where a walk's read went back to when the newest event kept (or the
  // pointer) lay after the meter's clock (0: it did not).
  uint32_t evBack = 0;
  // Such a read: the newest event kept (`evAbove`, 0: none) and the meter's
  // time when the read began. The records after the first one stamped
  // after that time were written before its clock was set back: of those
  // only the ones after `evAbove` are new, and the first one at or before
  // it ends the read (`evPast`, `evDone`). `evNewest` counts the records
  // before them only.
  uint32_t evAbove = 0, evClock = 0;
  bool evPast = false, evDone = false;
  int32_t freePeriod = 0;  // period of the free programmable channels, s
  uint8_t summerWinter[8] = {};  // summer and winter time switch record
  int32_t Es = 0;  // decimal exponent of EPQM profile values
  double Ki = 0, Ku = 0;  // current and voltage transformer factors
  uint16_t Cmom = 0;  // divisor of the GEM power
  int32_t dayDecimals = 0;
  int32_t cumDecimals = 0;  // decimals of the cumulative registers
  EmpBlock cum[4] = {}, prevCum[4] = {};  // latest and previous cumulative reads
  EmpBlock daily[4] = {}, monthly[4] = {};  // energy of the current day and month
  uint8_t savedBlocks = 0;  // profile merge: blocks of the first half answer
  uint16_t mergeBuf[1440] = {};  // profile merge: records of the first half answer

  // ---- poll thread, job requests and clock rule (session/)
  uint32_t groupMask = 0;  // INDIGO: register groups the stored-values step reads
  int32_t a1140Correcting = 0;  // A1140/A1700: the meter reported a clock correction running

  // ---- session steps by device type (session/)
  uint32_t elvinOptions = 0;  // ELVIN option bits of the meter model
  int32_t indigoHist = 0;  // INDIGO: maximum-demand resets reported, at most 16
  int32_t nikTariffs = 0;  // NIK: tariffs of the parametrisation data
  int32_t metcomRegistered = 0;  // METCOM: the device was registered ("E3")
  int32_t izodrOnce = 0;  // Izodr: the once-per-session work was done
  uint32_t ektDay = 0;  // EKT: the day being read
  // POTOK-DN: the oldest time the session's step files (its look-back,
  // MAXDAYS); 0 outside a step: everything the answer holds.
  uint32_t potokOldest = 0;

  // ---- programming-mode register reads (progmode/)
  // INDIGO: the "Meter Data" of one billing set as the meter sent it, with
  // its time (UTC) and its two factors decoded.
  struct IndigoSet {
    unsigned char raw[38];
    uint32_t time;
    uint16_t factor[2];
  };
  uint16_t channelMask = 0;  // INDIGO: load-profile channels (bit c: channel c)
  // profilePeriod (above) holds the INDIGO load-profile period in minutes.
  IndigoSet indigoSets[17] = {};  // INDIGO: set 0 the current data, 1..16 historical
  unsigned char ctvt[25] = {};  // INDIGO: CT/VT definition
  uint16_t ctFactor = 0, vtFactor = 0;  // INDIGO: its first two words
  // indigoHist (below the session steps) is the INDIGO MD reset count.
  uint32_t blockCount = 0;  // Elster: 64-byte load-profile blocks to read
  // A1700: the start of the first day that a profile request the step's
  // bound cut did not file (the days before it came whole and were filed);
  // 0 when it filed none.
  uint32_t profileFiledTo = 0;
  uint32_t billingTime = 0;  // Elster: time of the billing set being read
  unsigned char touSources[16] = {};  // Elster: source of each time-of-use register
  int32_t timeAdjust = 0;  // Elster: time adjustment control value
  // elvinOptions (below the session steps) are the ELVIN model flags.
  uint32_t multiCount = 0;  // ELVIN: multimeter parameters defined
  unsigned char multimeter[48] = {};  // ELVIN: parameter profile definition
  // Iskra clock parts between the date and the time read: DST flag, year,
  // month, day, hour, minute, second.
  int32_t iskraDate[7] = {};
  // ---- COSEM logical-name reads (cosem/)
  // One load-profile channel: its logical name, the scaler and unit code of
  // its values (0 and 0xFF until the layout was read).
  struct LpChannel {
    unsigned char ln[6];
    int8_t scaler;
    uint8_t unit;
  };
  // One logbook event while a scan runs: the completion by the voltage-
  // quality logs finds it by its number.
  struct LogBookRecord {
    uint8_t type;
    uint8_t param;
    uint16_t number;  // 0: unusable
    uint32_t time;
    unsigned char dateTime[12];
    uint32_t duration;  // s, 0 when none
    double magnitude;  // V
  };
  unsigned char meterClock[12] = {};  // the clock object's last COSEM date-time
  uint16_t meterYear = 0;  // the date object's fields (type 125)
  uint8_t meterMonth = 0, meterDay = 0;
  uint32_t paramCounter = 0;  // parameterisation counter the meter reported
  uint32_t billingSets = 0;  // billing sets the meter holds
  int32_t billingPeriod = 0;  // period code of the billing sets
  uint16_t lpPeriod[2] = {};  // load-profile periods, s
  int32_t lpChannels[2] = {};  // load-profile channel counts, 0..8
  LpChannel lpChannel[2][8] = {};
  TIME_ZONE_INFORMATION meterZone = {};  // this computer's zone with the meter's change rules
  int32_t zoneDiffers = 0;  // the meter's daylight-saving rules differ from this computer's
  // Max-demand capture pass: the values of a billing set's demand profile,
  // handed to the nested read of that profile's capture objects.
  const _COS_DATA* mdValues = nullptr;
  int32_t captureDepth = 0;  // capture-object lists being followed
  std::vector<LogBookRecord>* logBook = nullptr;  // the records while a logbook scan runs

  // ---- session opening (open/)
  int32_t idLower = 0;  // the third letter of the manufacturer ID came in lower case

  // ---- OE-22 correctors (oe22/)
  double oeConstant = 0;  // flowmeter constant, pulses per m3 (ЛА image)
  uint32_t oeInitial = 0;  // initial counter reading (ЛА image)
  char oeFactory[32] = {};  // enterprise name
  char oePlace1[16] = {};  // installation places of flowmeters 1 and 2
  char oePlace2[16] = {};
  int32_t oeIdentSent = 0;  // the identification KEY lines went out (once a driver run)
  // ---- Izodr flow computers (izodr/)
  int32_t izodrHour = 0;  // settlement hour 0..23 handled this session (izodrOnce set)
  // The settings last sent in this session: hour, C date, ПО date, ЗА date.
  char izodrSent[4][16] = {};
  char izodrIdent[2][64] = {};  // identification texts of the binary answer, for the report
  int32_t izodrKeysSent = 0;  // the identity KEY lines went out in this driver run
  // The operational day (ЗА) the last hourly sheet asked for, and the one
  // it filed (0: none): the hourly walk sets a day asked but not filed aside.
  uint32_t izodrAsked = 0, izodrFiled = 0;
  // The step's bound cut the last hourly sheet while the computer sent it.
  bool izodrCut = false;
  // ---- FLOWTEK flow computers (flowtek/)
  int32_t flowPipes = 0;  // measuring pipelines of the computer
  uint8_t flowSubstance[3] = {};  // substance codes of pipelines 1 to 3
  uint8_t flowPressureUnit = 0;  // 0 "кгс/см2", any other "mPa"
  uint8_t flowAtmUnit = 0;  // atmospheric-pressure unit code, 0 to 3
  uint32_t flowInterval = 0;  // operative interval, s; 0 until the computer told it
  uint32_t flowPos = 0;  // archive read position; 0 none
  // ---- NIK meters and ZigBee collectors (nik/)
  // The radio profile header of the day being read, as the meter sent it:
  // year (two digits), month, day, period in minutes, channel count, 18
  // channel descriptors (least significant byte first); and the OBIS code
  // derived for each channel. The tariff count is nikTariffs (above).
  unsigned char nikProfile[41] = {};
  unsigned char nikChannel[18][6] = {};
  // ---- OE bus correctors (oebus/)
  uint32_t oeNumber = 0;  // factory number of the identification
  char oeObject[15] = {};  // object name of the identification
  std::shared_ptr<ReportFile> oeReport;  // the report of the exchanges under way
  int32_t oeForm = 0;  // form of its header; 0 none written
  uint32_t oeReportTime = 0;  // time in its name
  uint32_t oePos = 0, oeEnd = 0;  // archive window: read position and end
  uint32_t oeMore = 0;  // continuation byte of the last archive answer
  uint32_t oeReached = 0;  // the archive read so far: the newest record's end
  int32_t oeError = 0;  // the device's error code of the last answer; 0 none
  // ---- Landis+Gyr short-name DLMS (lgz/)
  // One object of the meter's register view: its base short name
  // (attribute n at base + 8 * (n - 1)), class, scaler and unit code of its
  // value, IEC scalar (the readout shows thousands), IEC display code (empty:
  // formed from the OBIS code) and logical name.
  struct __attribute__((packed)) uaview {
    uint16_t name;
    uint16_t classId;
    int8_t scaler;
    uint8_t unit;
    uint8_t scal2;
    char display[16];
    unsigned char obis[6];
  };
  std::vector<uaview> view;  // the register view, in the meter's order
  // Capture lists of the historical values, the load profile and the
  // standard event log: the view entry of each column, -1 none.
  std::vector<int> hvList, lpList, evList;
  // The load-profile windows of this session: the longest one (seconds)
  // after one whose answer did not fit a frame chain (0 none yet), and
  // the longest record an answer held, bytes (0 none yet), and whether a
  // window's answer ended or brought whole records.
  uint32_t lpSpanCap = 0;
  uint32_t lpRecordBytes = 0;
  bool lpAnswered = false;
  // The last window's answer that did not end: the time of the last record
  // it brought whole, those records in the data set (0 none).
  uint32_t lpTakenTo = 0;
  // The window being read holds the records stamped after this time only
  // (its range's first limit: a record stamped there or before it was
  // filed by the window before, whether the meter includes that limit in
  // its answer or not); 0 none.
  uint32_t lpAfter = 0;
  int32_t meterTimeZone = 0;  // clock attribute time_zone, minutes
  int32_t dstDeviation = 0;  // clock attribute daylight_savings_deviation, minutes
  int32_t snStage = 0;  // what the value reads stand for: 1 values, 2 scaler_unit, 3 display, 4 IEC scalar
  int32_t dataSetFailed = 0;  // an append to the data set failed
};

// The line-quality filter: 0.85 of the old figure and 0.15 of the sample
// (1000 for a result > 0, else 0); true when the line is too bad to go on.
bool LineQuality(int32_t* quality, int result);
bool ChkLQ(PelvarPlc* p, int result);

class PelvarDriver : public driver {
 public:
  // The longest single answer of the protocols served: a register readout
  // (a programming-mode day comes in acknowledged blocks).
  PelvarDriver() { longestAnswer = kReadoutAnswer.bytes; }
  // ---- slots the framework calls

  // Accepts every object.
  int CheckVarInfo(int devid, uint32_t param, uint32_t flags, char type) override;
  // Creates the record (defaults) and applies the device string's keys: 1;
  // 0 when the record cannot be had.
  int AddDevInfoEx(_devdef* dev) override;
  // JOB=time,id; SYNCH=n; WRITE=value,id: 1 taken, 0 not.
  int DevString(_devdef* dev, char* text) override;
  // Frees the job queue and the data set.
  void QueDestroy(_devdef* dev) override;

  // ---- publishing (driver thread)

  // Publishes one value of register `code` and `index` (current, or archive
  // with isArchive set; time 0 with a current value: read now), consuming
  // the record's one-shot overrides: the MemInd used.
  uint32_t PrintLG(_devdef* dev, uint32_t code, uint32_t index, uint32_t isArchive, Reading value,
                   uint32_t time) override;
  // Publishes under the reader's own MemInd, unit and name (printf format,
  // none when nullptr); period 0 is a current value, any other an archive.
  __attribute__((format(printf, 8, 9))) uint32_t PrintV(_devdef* dev, uint32_t memind, int period,
                                                        const char* unit, Reading value, uint32_t time,
                                                        const char* nameFormat, ...);

  // ---- job queue (each under the instance lock)

  int QueAdd(_devdef* dev, uint32_t id, uint32_t time);
  int QueDel(_devdef* dev, uint32_t id, uint32_t time);
  int QueFindMID(_devdef* dev, uint32_t id, bool pendingOnly);
  uint32_t QueFindTm(_devdef* dev, uint32_t id, bool oldest);
  int QueDelAllPeriod(_devdef* dev, uint32_t id, uint32_t time, int period);
  int QuePack(_devdef* dev);
  // Whether billing registers are read this session: the request bit for
  // current data, or in job mode a pending job of an object whose kernel
  // period is below 10.
  int IsNeedBilling(_devdef* dev);

  static PelvarPlc* Plc(_devdef* dev) { return dev ? static_cast<PelvarPlc*>(dev->plc) : nullptr; }

  // ---- the link layer (link/): the send buffer of the current device

  // Appends one byte with the line's parity and the type's running check:
  // 1, or -10 when the buffer is full.
  int Send(char byte);
  int Say(const char* bytes, int n);
  int Say(const char* text);
  __attribute__((format(printf, 2, 3))) int SAY(const char* format, ...);
  // Transmits the buffer; a port not connected throws LinkLost.
  void Say();
  // Transmits the last frame again.
  void SayRetry();
  // Appends the type's trailer (or HDLC framing) and transmits: 1, or -10
  // when the frame does not fit (nothing sent).
  int SendBCC();
  // One byte straight to the port.
  void SendNow(char byte);

  // ---- receiving (link/): negative results are session errors

  // Reads until the terminator text came (bit 7 cleared), copying what came
  // into out when given: 1, a failed read's result, or -8.
  int WaitEOD(uint32_t timeoutMs, const char* term, char* out, int size);
  // One answer block STX .. ETX/EOT BCC, or a lone ACK or NAK, into out
  // (room for size bytes, terminated): 1; -6 parity, -7 check, -8 silence,
  // -10 longer than out. Silence ends it after twice timeoutMs; an answer
  // that began may take its longest bytes at the meter's speed more; neither
  // passes withinMs. An answer that did not end, or broke off (-6, -10),
  // is marked cut (CutAnswer).
  int WaitAnsw(uint32_t timeoutMs, char* out, int size, uint32_t withinMs = UINT32_MAX);
  // An answer cut short (its deadline or the step's bound passed while it
  // came) may go on arriving: CutAnswer notes that its rest may come for
  // restMs more; DrainCut, before the next request (a try, or another
  // read of the session), throws away what comes until then, so that the
  // rest is never read as the next answer's start. DrainCut is false once
  // the step's bound passed, before or during the drain: no request may
  // follow (what is still to come waits for the next request's drain).
  // (Both are the framework's: driver::CutAnswer, driver::DrainLineCut.)
  bool DrainCut(_devdef* dev) { return DrainLineCut(dev); }
  // A reader's try starts only while the step's bound (LineLeft) has time
  // left; once it passed, what the reader ends with: the last try's
  // failure, or -12 (the bound's code) when none was made, so that a walk
  // keeps a read the bound stopped before it asked the meter due rather
  // than take it for a silent one.
  int NoTryLeft(int last);
  // Starts a reader's next try of one request within its tries' own bound
  // and the step's: true once the rest of an answer cut before it was
  // thrown away; false when no try is left, with *last the try's failure,
  // or NoTryLeft's when the step's bound passed first (-12 when no try was
  // made). Every try loop over TryBound starts each try so.
  bool NextTry(_devdef* dev, TryBound& tries, int* last);
  // A message SOH .. ETX BCC: 1; -6, -7 (no error text), -10, or a failed
  // read's result.
  int WaitCmd(char* out, int size);
  // From startCh through endCh: the characters before endCh; -6, -8, -10.
  int WaitStr(char startCh, char* out, char endCh, int size);
  // A multi-block answer into the data set, each good block acknowledged;
  // NAK repetitions of a bad block only when text is nullptr: 1 complete,
  // 2 partial, else the failure. The whole answer within the deadline of
  // `size` and its counts, and within withinMs and the step's bound when
  // they are shorter, else -10; no ACK or NAK asks for more once that
  // passed.
  int ReadLong(_devdef* dev, const char* text, const AnswerSize& size = kReadoutAnswer,
               uint32_t withinMs = UINT32_MAX);
  // ReadLong's answer came in part: 2 (its good blocks) or -25 (every block
  // that came, with FLAGS bit 0x10000).
  static bool PartAnswer(int r) { return r == 2 || r == kPartRead; }
  // The result of a read whose answer came in part: what came is filed, yet
  // the read is no success, so that nothing marks it read and it stays due.
  // kPartRead with the text of a part answer.
  int PartRead();
  static constexpr int kPartRead = -25;

  // ---- line switches and the end of a session (link/)

  // One PIK16 command framed as text, three tries 3 s apart: 1 acknowledged.
  int PIK16Command(char command, int n, int p1, int p2);
  // One MX16 command after the escape sequence: 1 acknowledged, 0 not,
  // -14 an unknown command.
  int MX16Command(_devdef* dev, int command, int address, int p1, int p2);
  // An MX16 list "@cmd!address[,p1[,p2]]..." item by item: 1 all
  // acknowledged, 0 a syntax error, -13 a refused command.
  int RunMX16List(_devdef* dev, const char* list);
  // Ends the meter's session (break or disconnect by type, MX16STOP): 0.
  virtual int CloseDev(_devdef* dev);

  // ---- DLMS receiving (dlms/): negative results are session errors

  // One HDLC frame, or a chain of segments acknowledged with RR where they
  // ask for it, checked and with the sequence numbers kept: the length of
  // the joined information fields in out (0 for a frame without one).
  // Three failed attempts (each followed by RR, or the last frame again
  // under PROTMODE 50/51) give the last one's code: -7 a check, -19 no
  // valid frame, or the read's own result. A chain that goes on past the
  // longest answer (its bytes, its frames or its deadline) ends the call
  // at once with -19. The whole call, its attempts and their pauses, keeps
  // to one deadline (the longest chain and two more waits), and to the
  // caller's `bound` when given: past that, -8 with no line of its own.
  // A chain that did not end leaves the information fields of the frames
  // it took whole in `chainTaken` (empty after any other end), for a
  // reader that takes the elements at the answer's head that arrived whole.
  int WaitHDLC(std::vector<unsigned char>* out, uint32_t timeoutMs, const Receiving* bound = nullptr);
  std::vector<unsigned char> chainTaken;
  // The longest response data of a GET: one object's attribute (a register,
  // the clock, a capture list or the object list) fits one APDU of the
  // 16-bit receive size; a day of load profile (1,440 entries of a clock, a
  // status and up to sixteen values of at most nine bytes, with their
  // structure) is longer.
  static constexpr size_t kCosemObjectAnswer = 65535;
  // The tries of a logical-name read answered by RR frames (ReadDlms).
  static constexpr int kDlmsTries = 4;

  // ---- the most a request of a family may hold the line, its tries
  // included, at a RESP and the meter's speed as the driver reckons it:
  // the bounds the readers hold to, and the rows of docs/drivers.md's table of
  // waits.
  struct TryShape {
    int tries;
    uint32_t answerMs, silentMs, requestMs;
    uint64_t Total() const { return TryBound::Total(tries, answerMs, silentMs, requestMs); }
    TryBound Start() const { return TryBound(tries, answerMs, silentMs, requestMs); }
  };
  // ReadDlms: one object, its tries after an RR.
  TryShape DlmsReadTries(uint32_t resp);
  // ReadNIK: a day's GET walk, its TRYCONN tries.
  TryShape NikReadTries(uint32_t resp, int tryconn);
  // ReadLP_SL7000: a day (two with FLAGS 4) at the doubled RESP, two tries.
  TryShape Sl7000DayTries(uint32_t resp, bool twoDays);
  // ReadLP_ElvinPar: a day of the parameter profile, its four tries.
  TryShape ElvinParamTries(uint32_t resp);
  // WaitHDLC: one frame chain, its listening passes and attempts.
  uint32_t HdlcChainMs(uint32_t timeoutMs);
  // ReadMETCOM: the readout (current) or the profile of [from, to).
  uint32_t MetcomAnswerMs(uint32_t resp, bool current, uint32_t from, uint32_t to);
  // An Izodr report sheet, and an answer over binary frames.
  uint32_t IzodrSheetMs(uint32_t resp);
  uint32_t IzodrFramesMs(uint32_t resp);
  // IEC1142Data (IEC 1142 and EPQS): one request, each of its tries.
  uint64_t Iec1142RequestMs(uint32_t resp, int tries);
  // FlowData (FLOWTEK): one request, each of its tries.
  uint64_t FlowRequestMs(int tries);
  // OE22Bus (OE bus correctors): one request, asked once.
  uint64_t OEBusRequestMs();
  // ReadPotokDN: one gas day, its three tries.
  uint64_t PotokDayMs(uint32_t resp);
  // The gas day (the kernel's operational day) a POTOK-DN read of time `t`
  // asks, by its start (steps::JobDay): the time its averages are filed
  // at, and whose calendar date the meter is asked for. A current-value
  // time (0 or 1) and a time after the meter's clock stand for the gas day
  // running on the meter. Every read goes through it: walk, jobs and
  // current values.
  uint32_t PotokGasDay(_devdef* dev, uint32_t t);
  // ReadData of a KASKAD register: its tries, each the pause, the command
  // and the longest answer.
  uint64_t KaskadReadMs(uint32_t resp);
  static constexpr size_t kCosemDayAnswer = 192u << 10;
  // An xDLMS GET or SET response, its data blocks fetched with
  // GET-Request-Next: the length of the response data in out (> 0), 0 for
  // a response without data, else the session error (-8, -10, -11, -18).
  // All its blocks within one deadline and the block count of an answer of
  // `longest` bytes (and within withinMs when that is shorter), else -10.
  int WaitHDLC1(std::vector<unsigned char>* out, uint32_t timeoutMs, size_t longest = kCosemDayAnswer,
                uint32_t withinMs = UINT32_MAX);
  // The deadline of WaitHDLC1's answer of `longest` bytes.
  uint32_t CosemAnswerLimit(uint32_t timeoutMs, size_t longest);
  // How long WaitHDLC1 listens to a silent meter: its listening passes and
  // the pauses between them.
  static uint32_t HdlcSilenceMs(uint32_t timeoutMs);
  // A request frame of a GET or SET with its data, and the RR frames of
  // the listening passes after it, on the line.
  static constexpr size_t kCosemRequestBytes = 64;

  // ---- IEC 62056-21 readouts (readout/)

  // Parses the data set (mode 'M' a METCOM profile block, '1' a profile
  // or logbook answer of types 9, 10 and 42, else a readout) and publishes
  // its values: 1; -4 with the parser's reason; CheckDevice's result when
  // the meter is not the configured one.
  int LG_Data(_devdef* dev, char mode);
  // ---- IEC 1142 meters (iec1142/)

  // Reads one table of the meter and publishes it; with idx1 -1 the type's
  // series of reads. 1; -18 no data or an error code of the meter; -14 an
  // unknown identification; -2 a foreign meter; 0 a decoder failed; else
  // the link's failure. A lost link and a stop request throw.
  virtual int IEC1142Data(_devdef* dev, int tab, int idx0, int idx1);
  // The request of one read with its tries, its answer left in `a`
  // (kAnswerMax bytes): 1, or the failure of the last try.
  int IEC1142Request(_devdef* dev, int tab, int idx0, int sent1, bool withIdx1, unsigned char* a);
  // The answer in `a` to a read of (tab, idx0, sent1), checked and decoded;
  // `asked` the meter's time as its request went out (0: now).
  int IEC1142Answer(_devdef* dev, int tab, int idx0, int sent1, unsigned char* a, uint32_t asked = 0);
  // EPQS events (table 0x50) newest first from record index k (the answer
  // to k holds the records k - 11 to k) until one older than `from` or the
  // meter's last record: the records from `floor` on and before `to` are
  // filed (UINT32_MAX: no end) and
  // the days from the oldest read up to `end` get their event marker. The
  // last result; a block that failed leaves its index in the plc's evNext.
  int EpqsEventSeries(_devdef* dev, uint32_t from, uint32_t floor, uint32_t to, int k, uint32_t end);
  // ---- poll thread, session steps, job requests and clock rule (session/)

  // The thread body: turns every 400 ms until the stop flag is set; the
  // result of the last session that ended (1 when none did).
  int Task();
  // The opener and the session steps by device type (-14 until built):
  // step 1 starts with OpenDev's result, steps 4 and 5 with the result so
  // far; each hands on its result.
  virtual int OpenDev(_devdef* dev, char ExchType);
  virtual int SessionStart(_devdef* dev, int r);
  virtual int StoredValues(_devdef* dev, int r);
  virtual int CurrentValues(_devdef* dev, int r);
  // The families' set-time commands (-14 until built): above 0 when the
  // meter's clock was set to the time, or set back by the seconds.
  virtual int SetTime_SL7000(_devdef* dev, uint32_t time);
  virtual int SetTime_LGZ(_devdef* dev, uint32_t time);
  virtual int IEC1142SetTime(_devdef* dev, uint32_t time);
  virtual int IEC1142CorrTime(_devdef* dev, int seconds);
  // A register read of the programming-mode families (-14 until built).
  virtual int ReadData(_devdef* dev, uint32_t code, int index, int mode);
  // Step 2: the clock rule and its report when a synchronisation is asked
  // for. r is the result so far; the step's result, with *end set when the
  // session ends with it.
  int ClockStep(_devdef* dev, int r, bool* end);
  // The set-time command of the meter's family for a correction of corr
  // seconds (the meter set back) to the time T: the command's result.
  int SetClock(_devdef* dev, int corr, uint32_t T);
  // Step 3: the kernel's jobs become request bits (and the INDIGO group mask).
  void JobRequests(_devdef* dev);
  // The gas correctors' own job codes for their requests (session start).
  void CorrectorJobs(_devdef* dev);
  // The corrector pattern of the stored-values step: the write list written
  // with `write` (an entry leaves it once the device confirmed it, and after
  // the third refusal), then the loop on the first queued job while the
  // line quality holds. An entry `takes` refuses is not written and leaves
  // the list without counting against the line.
  int CorrectorWrites(_devdef* dev, const std::function<int(const WriteReq&)>& write,
                      const std::function<bool(const WriteReq&)>& takes = nullptr);

  // ---- readers the session steps call (-14 until their families are built)
  // DLMS: the object as a six-byte OBIS code or as six numbers, class and
  // attribute; -17 object absent, -18 not readable.
  virtual int ReadDlms(_devdef* dev, const unsigned char* obis, int cls, int attr);
  virtual int ReadDlms(_devdef* dev, int a, int b, int c, int d, int e, int f, int cls, int attr);
  virtual int ReadNIK(_devdef* dev, const unsigned char* obis, int cls, int attr);
  virtual int DlmsGroupLGZ(_devdef* dev, int kind, uint32_t time);
  // ELVIN: a day's load profile (-15 none), parameters from a time, multimeter.
  virtual int ReadLP_Elvin(_devdef* dev, uint32_t day);
  virtual int ReadLP_ElvinNew(_devdef* dev, uint32_t day);
  virtual int ReadLP_ElvinPar(_devdef* dev, uint32_t from);
  // The parameter profile of the day holding `day` (up to the open slot when
  // that comes first), as a walk from the read pointer reads it day by day.
  virtual int ReadLP_ElvinParDay(_devdef* dev, uint32_t day);
  // The parameter profile from start up to the open slot, or up to `until`
  // when that is earlier (0: no such end): 1, or the failure.
  int ParamWalk(_devdef* dev, PelvarPlc* p, uint32_t start, uint32_t until = 0);
  virtual int GetMultimeter(_devdef* dev);
  // Landis+Gyr profiles and logbooks of [from, to] on a channel.
  virtual int ReadLP_LG(_devdef* dev, uint32_t from, uint32_t to, int channel);
  virtual int ReadLP_SL7000(_devdef* dev, uint32_t day, int channel);
  virtual int ReadHist_SL7000(_devdef* dev, uint32_t from);
  virtual int ReadLogBook_SL7000(_devdef* dev);
  virtual int QueryGrpSL7000(_devdef* dev);
  // Elster load profile: an A1140's day holding `day`, an A1700's days from
  // it up to the meter's today in one request. An A1700 request the step's
  // bound cut files the whole days that came (profileFiledTo) and ends with
  // the read's failure.
  virtual int ReadLP_A1140(_devdef* dev, uint32_t day);
  virtual int ReadHist_A1140(_devdef* dev);
  // INDIGO load profile from a time up to now (the channels the kernel's
  // jobs name, when it queued any), or with `oneDay` of the meter's day
  // holding `from` only, every channel of it.
  virtual int ReadLoad(_devdef* dev, uint32_t from, bool oneDay = false);
  // Gas correctors, flow computers and other devices.
  virtual int OE22Data(_devdef* dev, int k, double value);
  virtual int OE22Bus(_devdef* dev, int k, double value);
  virtual int OE22BusLP(_devdef* dev, int kind);
  virtual int FlowData(_devdef* dev, int k, double value);
  virtual int FlowDataLP(_devdef* dev, int kind);
  virtual int IzodrData(_devdef* dev, int form, double value, int kind);
  virtual int IzodrDataFFFF(_devdef* dev, int form);
  virtual int ReadMETCOM(_devdef* dev, const char* command, uint32_t from, uint32_t to);
  virtual int ReadEKT(_devdef* dev, uint32_t id, const char* key, const char* date);
  virtual int ReadPotokDN(_devdef* dev, int kind, int index, uint32_t time);
  // ZMD: the OBIS group D of the register-view entry whose readout code
  // gives the MemInd, 0 when none.
  virtual int FindViewByMemInd(_devdef* dev, uint32_t memind);

  // ---- programming-mode register reads (progmode/)

  // One answer of a register read as ReadData hands it to a family's
  // decoder: the block from STX, the data between the first "(" and the
  // ")" after it (len characters, n = len / 2 bytes), the PC time of the
  // answer and the scale divisor (100, or 1000 with FLAGS bit 0x100).
  struct ProgAnswer {
    _devdef* dev;
    PelvarPlc* p;
    uint32_t reg;
    int arg;
    uint32_t func;
    const char* block;
    const char* data;
    int len;
    int n;
    double number;  // KASKAD: the data as a decimal number
    uint32_t now;
    double D;
  };
  // The pulse reader's alternative request ("###", then the framed
  // command); reads no answer: 1.
  int ZAVEKWEB_Data(_devdef* dev, int a, int b);
  // Part of every attempt of an ELVIN read before anything is sent: 0 to
  // go on, else the read's result (a register the model refuses).
  virtual int ElvinModelCheck(_devdef* dev, uint32_t reg);
  // The ELVIN and Elster decoders of an answer: 1 taken, -14 a register
  // without a handler, else the failure.
  virtual int ElvinRegister(const ProgAnswer& a);
  virtual int ElsterRegister(const ProgAnswer& a);
  // ---- COSEM logical-name reads (cosem/)
  // ReadDlms (above) reads one attribute and hands the answer to the
  // handling its logical name selects. The publishers of registers:
  // a structure {logical name, value, scaler_unit[, status, capture time]}
  // at `time` (0: the device's now), the hint's name published as "no
  // value" when the logical name is null: 1, or -10 on a form error.
  int PrintTag(_devdef* dev, const _COS_DATA* node, const char* group, uint32_t time,
               const unsigned char* hint);
  // An array of one structure of such registers: 1, or the first failure.
  int PrintCOSEM(_devdef* dev, const _COS_DATA* node, const char* group, uint32_t time);
  // An alarm register {logical name, bit-string, ...} as one 0/1 object per
  // alarm: 1, or -10.
  int PrintAlarm(_devdef* dev, const _COS_DATA* node, const char* group);

  // ---- session opening (open/)

  // The baud rates of the IEC 62056-21 baud characters '0' to '7'.
  static const int IECrates[8];
  // The port of this session: its speed and that speed's baud index
  // (0 when the speed is none of IECrates), and whether it is a direct
  // serial line.
  int openSpeed = 300;
  int openBaud = 0;
  bool openDirect = false;
  // What StartByMode and SignOn answer besides a result: go on with the
  // sign-on; sign on again (no identification came).
  static constexpr int kSignOn = -1001, kAgain = -1000;
  // Speed, parity, line switches and gateway: GateOpenDev's result, 0 after
  // a malformed switch list, -13 a refused switch command.
  int OpenLine(_devdef* dev, PelvarPlc* p);
  // The internal type by PROTMODE and its start exchange: the result, or
  // kSignOn.
  int StartByMode(_devdef* dev, PelvarPlc* p, char ExchType);
  // The TRITON3000 counter unit: its four counters.
  int Triton(_devdef* dev, PelvarPlc* p);
  // One byte straight to the port, the write time kept.
  void WriteRaw(char byte);
  // The sign-on (identification, option select, baud switch) and what
  // follows it: a readout, a password or the DLMS association; kAgain
  // while attempts remain.
  int SignOn(_devdef* dev, char ExchType, int* attempts);
  // The mode character of an LZQJ-XC readout by the kernel's wants.
  char LzqjMode(_devdef* dev, PelvarPlc* p, char ExchType);
  // The mode character of an EMS meter by its first job (kSignOn), or 1
  // when no job is left that a readout serves.
  int EmsMode(_devdef* dev, PelvarPlc* p, char* Y);
  // The EMS readout mode that serves a job's key; 0 none.
  static char EmsKeyMode(uint32_t id);
  // The LZQM readout mode: the first job's key, else 'C'.
  static char LzqmMode(PelvarPlc* p);
  // The mode of the readout an opening of a readout meter (LZQM, EMS)
  // would ask for by the queue; 0 when it asks none.
  static char ReadoutMode(PelvarPlc* p);
  // What a whole readout in the mode does to the queue: its jobs are done.
  void ReadoutServes(_devdef* dev, char mode);
  // A readout of this session in the mode the next opening would ask for
  // came whole: it serves the queued jobs, and true when it served any.
  bool ServedByReadout(_devdef* dev);
  // The readout after the option select, parsed by the meter's type.
  int ReadoutData(_devdef* dev, char mode);
  // The password answer to the meter's request; KASKAD's password unasked.
  int Password(_devdef* dev);
  int KaskadPassword(_devdef* dev);
  // SNRM/UA, AARQ/AARE and the closing RR, three attempts.
  int Associate(_devdef* dev);
  // The ZigBee collector's objects, then its nodes one by one.
  virtual int ZigBee(_devdef* dev);

  // ---- LZQM, EMS and EKT readouts (readout/), Kamstrup heat meters (kamstrup/)

  // Parse the data set of an LZQM readout of mode Y, of an EMS or GEM
  // readout and of an EKT answer or readout, and publish its values: 1;
  // -4 a line without its brackets (LZQM: also a malformed profile line or
  // serial); CheckDevice's result when the meter is another one.
  virtual int EMH_LZQM_Data(_devdef* dev, char mode);
  virtual int EMH_EMS_Data(_devdef* dev, char mode);
  virtual int EKT_Data(_devdef* dev, char mode);
  // (ReadEKT, declared with the readers above, asks an EKT meter for one
  // parameter or a group of them: EKT.cpp.)
  // Reads the records of a Kamstrup data group (requested by the opener, the
  // port at 1200 Bd) and publishes what the group holds: 1; the failed
  // read's result; -2 another meter; -14 a group outside '1'..'9'.
  virtual int ReadKamstrup(_devdef* dev, char group);
  // Parses the data set of a Kamstrup readout: 1; -4 a line without its
  // brackets; CheckDevice's result when the meter is another one.
  virtual int Kamstrup_Data(_devdef* dev);

  // ---- M-Bus heat meter, POTOK-DN, people counter (mbus/, potok/, counter/)

  // Apator heat meter: one REQ_UD2 exchange, its records traced, eight
  // values published: 1; -10 a frame fault, -7 the sum, -14 a frame or
  // record coding not read; the read's or CheckDevice's failure.
  virtual int ReadApator(_devdef* dev);
  // Traces the EN 13757-3 data record at `record` (at most `avail` bytes):
  // its length; 0 at manufacturer data (the end of the records); -14 a
  // coding not read or a record running past `avail`.
  int MBusScan(_devdef* dev, const unsigned char* record, int avail, int msbFirst);
  // People counter: one command and its answer: 1; -10 no opening flag;
  // -4 an answer shorter than its code's fields; the write's or read's failure.
  virtual int ReadRSysNet(_devdef* dev, int command);
  // POTOK-DN: one request for the gas day of `day` and its checked answer
  // in *answer: 1; -10 no opening, -4 an unknown length, -7 the CRC or no
  // answer; the write's or read's failure.
  int PotokExchange(_devdef* dev, int group, int sub, uint32_t day, std::vector<unsigned char>* answer);

  // ---- IEC 1142 clock setting and correction (iec1142/)

  // One clock frame: byte 7 0x10, the step (0x03 or 0x05), two 8-byte
  // fields and the record; SendBCC's result.
  int IEC1142Frame(_devdef* dev, int step, const unsigned char* first8, const unsigned char* second8,
                   const unsigned char* record, int recordLen);
  // One answer to a clock frame into a (256 bytes): 1; the read's failure
  // with "Device not answer"; -7 a bad CRC when checked.
  int IEC1142ClockAnswer(unsigned char* a, uint32_t firstMs, bool checkCrc);

  // ---- OE-22 correctors (oe22/)

  // Receives an XMODEM-CRC file from the current device into buf (128-byte
  // blocks back to back, never beyond capacity); timeout bounds each read.
  // The blocks on EOT; else -10 (bad header or number, or no room), -7 (bad
  // CRC) or the third failed read's result, each with "Ошибка приема".
  // *nblocks holds the good blocks in every outcome.
  int XModemCRC(unsigned char* buf, int capacity, unsigned long timeout, int* nblocks);
  // The most an XMODEM block may take (its three reads, each within twice
  // RESP and the block's bytes with an acknowledgement) and the most a
  // transfer of the 1,000 blocks an OE-22 corrector holds may take.
  uint32_t XModemBlockMs(uint32_t resp);
  uint64_t OE22TransferMs(uint32_t resp);
  // The archive window of kind 3 (minutes), 4 (hours) or 5 (days): its
  // start in *from and the number of periods; 0 when nothing is due.
  int PrepareOE(_devdef* dev, int kind, uint32_t* from);
  // OE22Data (above) runs one operation of the terminal dialog: codes 1,
  // 3..9, 30..35 (a write takes value); 1, or the session error.
  // The identification image (command 34) of `size` bytes: 1; -14 a kind
  // not decoded; CheckDevice's result for a foreign device.
  int OE22Image(_devdef* dev, const unsigned char* image, int size);
  // The listing of operation k (codes 1, 3..9) and the hourly image
  // (command 35) in `blocks` 128-byte blocks; `requested` is the window
  // start (archives) or the call's time: 1, or the session error.
  virtual int OE22Listing(_devdef* dev, int k, const unsigned char* data, int blocks, uint32_t requested);
  virtual int OE22Hourly(_devdef* dev, const unsigned char* data, int blocks);

  // ---- Izodr flow computers (izodr/)
  // One binary answer frame behind its 'F' preamble into buf (size bytes,
  // 258 hold any frame): kind, length L, L data bytes, the second closing
  // byte. 1; -8 no frame within RESP (or withinMs when that is shorter);
  // the read's code ("rcv error"); -10 a frame larger than the buffer.
  int WaitFFFF(unsigned char* buf, int size, uint32_t withinMs = UINT32_MAX);
  uint32_t izodrPauseMs = 100;  // between the bytes of a command

  // ---- FLOWTEK flow computers (flowtek/)
  // Publishes what one checked answer frame of the function code holds
  // (frame: 0x55 through the check bytes): 1; -4 when the frame is shorter
  // than what its code reads (nothing published); -14 an operative archive
  // while the operative interval is unknown.
  int FlowAnswer(_devdef* dev, int code, const unsigned char* frame, int len);

  // ---- NIK meters and ZigBee collectors (nik/)
  // ReadNIK (above) reads one attribute of a NIK meter or collector, or
  // runs the group of reads a group code stands for, and publishes what
  // the answer holds: 1; -17 no data (also a write's success); -18 refused
  // (-17 on a NIK2303); else the failure. This form writes setData instead
  // of reading when given, and leaves in obis the code the values were
  // filed under (a voltage or power event of the second kind).
  int ReadNIK(_devdef* dev, unsigned char* obis, int cls, int attr, const _COS_DATA* setData);
  // ---- OE bus correctors (oebus/)
  // (OE22Bus and OE22BusLP are declared with the readers above.)
  // Publishes what one checked answer frame of the function code holds
  // (frame: 0x55 through the check bytes) and writes it into the open
  // report (when there is one): 1, for code 1 the device check's result;
  // -4 when the frame is shorter than what its code reads, or an archive
  // block holds no record but announces another (nothing published).
  int OEBusAnswer(_devdef* dev, int code, const unsigned char* frame, int len);
  // ---- Landis+Gyr short-name DLMS (lgz/)
  // One ReadRequest for the 0-ended short names (with a range from..to,
  // local seconds, when from is not 0) and the handling of each result:
  // 1; 2 a profile or billing buffer without entries; else the failure.
  int ReadDlmsLGZ(_devdef* dev, const uint16_t* names, uint32_t from, uint32_t to);
  // Appends one formatted text to the data set, logged unless level is 12:
  // 0, or 1 when the data set could not grow.
  __attribute__((format(printf, 4, 5))) int Print2DataSet(_devdef* dev, int level, const char* format, ...);

 private:
  enum class CheckKind { Xor, Crc, None, Sum };
  CheckKind SendCheckKind() const;
  int Hdlc(PelvarPlc* p, bool fourByte);
  void LogAnswer(const char* answer);
  unsigned char retryBuf_[1024] = {};
  int retryLen_ = 0;
  uint32_t lastWriteMs_ = 0;

  void ApplyKey(_devdef* dev, PelvarPlc* p, const char* key, char* value);
  // The HDLC addresses a refused TERM or CLIENT of the string keeps: those
  // of its protocol mode.
  uint16_t keyTerm_ = 17;
  uint8_t keyClient_ = 3;
  void LogSettings(_devdef* dev, const PelvarPlc* p);
};
