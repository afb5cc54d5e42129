// The Dasko driver: every device is a PLC-II power-line concentrator reached
// through the framework's DASKO gateway. Each poll pass scans the
// concentrators: address, clock (filed as object 500), registration,
// configuration, segment count, the pages of meter addresses and each
// meter's version, all reported in the session log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "devface.h"

// A meter a concentrator knows.
struct DaskoMeter {
  uint32_t address;
  uint8_t hardware;
};

// A meter request sent before its answer was read.
struct DaskoPending {
  uint8_t command;
  uint32_t address;
  uint32_t value;
};

// A kernel job (kept; the scan serves none). Time 0: done.
struct DaskoJob {
  uint32_t time;
  uint32_t id;
};

struct DaskoPlc : plc {
  DaskoPlc() { Reset(); }
  // The defaults of a new link; lists emptied.
  void Reset();

  // The concentrator's address is DEVNUM; kUnknownAddress asks it for it.
  uint32_t lastAddress = 0;  // the address last used
  int32_t segments = 0;  // SNUM
  std::vector<DaskoMeter> meters;  // found by the last scan
  std::vector<DaskoPending> pending;  // queued meter requests
  int32_t TRYCONN = 3;
  int32_t AUTOSYNCH = 0;
  int32_t PROTMODE = 0;
  int32_t NEWRATE = -1;
  int32_t zavekWeb = 0;
  int32_t lineSwitch = 0, mx16 = 0, pik16 = 0;
  uint8_t password[6] = {};  // the digits of PASSW (never sent)
  char GROUP[32] = {};
  char MX16START[64] = {};
  char PIK16START[64] = {};
  char MX16STOP[64] = {};
  int32_t jobMode = 0;
  std::vector<DaskoJob> jobs;
};

class DaskoDriver : public driver {
 public:
  // A failed session's end says "Session unsucessful", then the device.
  // Its longest answer: a frame of 255 payload bytes in the envelope.
  DaskoDriver() {
    endNamesCode = false;
    longestAnswer = kFrameBytes + 255;
  }
  static constexpr uint32_t kLoopMs = 400;
  static constexpr uint32_t kUnknownAddress = 0x3FFF;
  static constexpr uint32_t kDeviceType = 117;
  static constexpr int kGateDasko = 4;  // the DASKO gateway's record type
  static constexpr size_t kMaxPending = 10;
  static constexpr int kPages = 256;
  static constexpr size_t kJobStep = 200;
  static constexpr uint32_t kFrameBytes = 9;  // the gateway's envelope around a payload
  // Concentrator commands.
  enum : uint8_t { CMD_CONFIG = 0x80, CMD_CLOCK = 0x81, CMD_UART = 0x86, CMD_PAGE = 0x90, CMD_METER = 0x97,
                   CMD_SEGMENTS = 0x99 };
  // Meter query modes: send and collect, send and queue, collect one answer.
  enum { QUERY_NOW = 0, QUERY_QUEUE = 1, QUERY_COLLECT = 2 };

  int CheckVarInfo(int, uint32_t, uint32_t, char) override { return 1; }
  int AddDevInfoEx(_devdef* dev) override;
  // "JOB=" is queued (1); clock setting and writes are not done here (0).
  int DevString(_devdef* dev, char* text) override;
  void QueDestroy(_devdef* dev) override;
  uint32_t PrintLG(_devdef* dev, uint32_t code, uint32_t index, uint32_t isArchive, Reading value,
                   uint32_t time) override;

  // ---- job queue (under the instance lock)

  // 1 queued or already there; 0 out of memory (the queue is dropped).
  int QueAdd(_devdef* dev, uint32_t id, uint32_t time);
  // Marks done the first job of exactly this id and time: 1.
  int QueDel(_devdef* dev, uint32_t id, uint32_t time);

  // ---- the thread (DLLTask: Begin, then Turn every 400 ms until it ends)

  void Begin();
  bool Turn();
  void Shutdown();
  // Ends a concentrator's session with its own result and message.
  void EndConcentrator(_devdef* dev, int result);
  // Scans one concentrator: 1, or the failure.
  int Scan(_devdef* dev);
  // A meter request (QUERY_NOW, QUERY_QUEUE) or the collection of one answer
  // (QUERY_COLLECT): the answer's length, 1 for a request left queued, or a
  // failure.
  int Query(_devdef* dev, uint8_t command, uint32_t address, uint32_t value, int mode);

  // One meter's request and answer on the line: its RESP and the frames'
  // bytes at the meter's speed.
  uint32_t MeterMs(_devdef* dev);
  // The most the meter requests of a listing of `meters` may hold the line.
  uint32_t ListingMs(_devdef* dev, size_t meters);

  static DaskoPlc* Plc(_devdef* dev) { return dev ? static_cast<DaskoPlc*>(dev->plc) : nullptr; }

 private:
  void ApplyKey(_devdef* dev, DaskoPlc* p, const char* key, const char* value);
  // One command with its answer in buf (256 bytes): the answer's length.
  int Command(_devdef* dev, unsigned char* buf, int n);
  _devdef* NextDevice(_devdef* dev);
  void LogLastError(int type);
};
