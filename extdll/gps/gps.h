// The gps driver: an NMEA 0183 receiver on the port is the system's
// reference clock. A session reads sentences, takes the time of the sixth
// valid recommended-minimum fix (RMC of any talker: "GPRMC", "GNRMC" ...),
// hands it to the kernel as
// "CLOCKIS=" and files the computer's clock difference as object 500. It
// writes nothing to the receiver.
#pragma once

#include <cstddef>
#include <cstdint>

#include "devface.h"

struct GpsPlc : plc {
  GpsPlc() { Reset(); }
  // The defaults of a new link.
  void Reset();

  int32_t AUTOSYNCH = 0;
  char GROUP[32] = {};
  char MX16START[64] = {};
  char PIK16START[64] = {};
  char MX16STOP[64] = {};
  int32_t lineSwitch = 0, mx16 = 0, pik16 = 0;  // kept, without effect here
  int32_t zavekWeb = 0;
  int32_t NEWRATE = -1;
};

class GpsDriver : public driver {
 public:
  // RESP: 0 to 600000 ms, at least 500, 4000 by default.
  // A failed session's end says "Session unsucessful", then the device.
  GpsDriver() {
    respRule = {0, kLongestRespMs, 4000, 500};
    endNamesCode = false;
  }
  static constexpr uint32_t kLoopMs = 400;
  static constexpr uint32_t kPollMs = 20;  // the port is looked at this often
  static constexpr uint32_t kWindowMs = 120000;  // a session's time for its fixes
  static constexpr int kFixes = 6;  // the fix whose time is taken
  static constexpr int kSentence = 512;  // room for one sentence
  static constexpr int kChunk = 511;  // bytes taken from the port at once

  int CheckVarInfo(int, uint32_t, uint32_t, char) override { return 1; }
  int AddDevInfoEx(_devdef* dev) override;
  // No kernel commands: jobs, clock setting and writes are refused.
  int DevString(_devdef*, char*) override { return 0; }
  void QueDestroy(_devdef*) override {}
  // Nothing is published through the framework's standard objects.
  uint32_t PrintLG(_devdef*, uint32_t, uint32_t, uint32_t, Reading, uint32_t) override { return 0; }
  // The receiver has no session to end.
  int CloseDev(_devdef*) { return 0; }

  // ---- the thread (DLLTask: Begin, then Turn every 400 ms until it ends)

  void Begin();
  // One turn: false once the stop request was answered.
  bool Turn();
  // One session of the current device: the result.
  int Session(_devdef* dev);
  void Shutdown();

  // ---- reading

  // What arrived on the port within timeoutMs (at most size bytes, then a
  // zero byte): the count; -8 time-out, -9 port error, -5 stop asked.
  int PortRead(uint32_t timeoutMs, char* buf, int size);
  // One sentence without its '$' and CR LF into buf (kSentence bytes): its
  // length, *startTick the tick at which its '$' came; or a failure code.
  // What followed the sentence in the same read is kept for the next call.
  // The whole sentence within RESP, or withinMs when that is shorter: no
  // read waits past it.
  int ReadSentence(_devdef* dev, char* buf, uint32_t* startTick, uint32_t withinMs = UINT32_MAX);
  // Forgets what was read past the last sentence (with a purge of the input).
  void DropPending() { pendingLen_ = 0; }
  // Field n (0 is the sentence type) of a sentence into out: 1, or 0 when
  // the sentence has fewer fields.
  static int Field(const char* sentence, int n, char* out, size_t size);
  // The UTC time of a valid RMC sentence; 0 when it holds none.
  static uint32_t FixTime(const char* sentence);
  // A recommended-minimum sentence of any talker ("GPRMC", "GNRMC",
  // "GLRMC", "GARMC", "BDRMC" ...); proprietary sentences ('P') are not.
  static bool IsRmc(const char* sentence);

  static GpsPlc* Plc(_devdef* dev) { return dev ? static_cast<GpsPlc*>(dev->plc) : nullptr; }

 private:
  _devdef* NextDevice(_devdef* dev);
  // The bytes of the last read that followed a sentence, and the tick at
  // which they came.
  char pending_[kChunk] = {};
  int pendingLen_ = 0;
  uint32_t pendingTick_ = 0;
  void EndOfSession(_devdef* dev, int result);
};
