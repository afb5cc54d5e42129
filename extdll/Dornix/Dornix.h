// The DORNIX driver: a simulator that stands in for real meters. It opens no
// port; for every device the kernel asks to read it runs an invented session
// with a serial-number check, generates values for the device's catalogue
// parameters or the kernel's jobs, and reports the standard objects 501/502.
#pragma once

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "devface.h"

class DornixDriver;

// ---- object ids (MemInd) of catalogue parameters

// Base-40 digit of a character: '0'..'9' 0..9, 'A'..'Z' 11..36, '.' 37, else -1.
int Symb2Int(char c);
// Character of a base-40 digit; '_' for a digit without one (10 among them).
char Int2Symb(int d);
// Base-40 value of a name of at most five characters (upper-cased in place);
// 0 for a longer name, an empty one or one with a character outside the alphabet.
uint32_t CalcInd(char* name);
uint32_t CalcMemInd(char* name, int index, int flag);
// The id of a catalogue code: register group in the high 16 bits ("%X"),
// index in the low 16 bits.
uint32_t Key2MemInd(uint32_t code, int flag);
// The name part of an id in base 40 (at least one digit); out needs 8 bytes.
char* MemInd2Name(uint32_t id, char* out);
// What MemInd2Reg gives for an id whose name is no hexadecimal number (and
// for the standard ids below 1000): it matches no catalogue group.
constexpr uint32_t kNoGroup = 0xFFFFFFFFu;
// The register group of an id: its name read as a hexadecimal number.
uint32_t MemInd2Reg(uint32_t id);
// The id of the same name with another index and no archive flag.
uint32_t MemIndReduce(uint32_t id, int index);

// ---- meter kinds and the parameter catalogue

struct SimDevType {
  uint8_t code;
  const char* name;
};
// Ended by a row with code 0.
extern const SimDevType SimDevTypes[];

struct SimPrm {
  uint16_t kind;  // a SimDevTypes code
  uint32_t code;  // group << 16 | index
  std::string name;  // "folder//name"
  const char* unit;  // nullptr: none
  int32_t period;  // -1 none, 0 current, 1 day, 2 month, else seconds
};
constexpr uint32_t kEndCode = 0xFFFFFFFFu;
constexpr int kCatalogueRows = 318;
// The catalogue: kCatalogueRows rows and the end row.
const std::vector<SimPrm>& SimCodePrm();
// The first row of that kind and code, else the end row.
const SimPrm& FindCodePrm(int kind, uint32_t code);
// The start of the period that holds `time`: the local day (period 1), the
// local month (2), a span of that many seconds (above 7); else `time`.
uint32_t PeriodStart(uint32_t time, int32_t period);

// ---- per-device record

struct SimJob {
  uint32_t time;  // 0: done
  uint32_t id;  // MemInd
};
// Sort order: pending items by object id, done items last.
bool CmpQue(const SimJob& a, const SimJob& b);

struct DornixPlc : plc {
  DornixPlc() { Reset(); }
  // Back to the defaults of a new link, the job queue emptied.
  void Reset();

  int32_t terminal = 1;  // TERM; part of the detected serial
  _devdef* device = nullptr;
  DornixDriver* owner = nullptr;
  uint32_t typeCode = 1;  // a SimDevTypes code
  char typeName[16] = {};
  char group[32] = {};  // GROUP (kept only)
  char detected[80] = {};  // "SIM_%s%04d" of the session; emptied after a mismatch
  uint32_t jobsPending = 0;
  std::vector<SimJob> jobs;
  int32_t synch = 0;  // SYNCH= (kept only)
  // The items of a running job pass (done marks go to them), else nullptr.
  std::vector<SimJob>* passing = nullptr;
};

// The random source: integers 0 to 32767, seeded once per thread start; a
// test may put its own source in place.
class SimRandom {
 public:
  void Seed(uint32_t seed) { gen_.seed(seed); }
  int Next() { return source_ ? source_() : dist_(gen_); }
  void Inject(std::function<int()> source) { source_ = std::move(source); }

 private:
  std::mt19937 gen_;
  std::uniform_int_distribution<int> dist_{0, 32767};
  std::function<int()> source_;
};

class DornixDriver : public driver {
 public:
  static constexpr uint32_t kLoopMs = 400;
  static constexpr uint32_t kSessionMs = 2000;

  // A failed session's end says "Session unsucessful", then the device.
  DornixDriver() { endNamesCode = false; }

  int CheckVarInfo(int devid, uint32_t param, uint32_t flags, char type) override;
  int AddDevInfoEx(_devdef* dev) override;
  int DevString(_devdef* dev, char* text) override;
  void QueDestroy(_devdef* dev) override;
  // Values go through PutSimValue; nothing here publishes through this slot.
  uint32_t PrintLG(_devdef*, uint32_t, uint32_t, uint32_t, Reading, uint32_t) override { return 0; }

  // ---- the thread (DLLTask runs Begin, then Turn every 400 ms)

  // Seeds the random source and reports every command object as 0.
  void Begin();
  // One turn after the pause: false once the stop request was answered.
  bool Turn();
  // One session of a device whose request bits are set.
  void Session(_devdef* dev);

  // ---- the session's checks and standard objects (driver thread)

  int CheckDevice(_devdef* dev, const char* name);
  int CheckStdParameter(_devdef* dev, int32_t value, uint32_t id);
  // A session the stop cut ends with the same standard objects.
  void PostEndCode(_devdef* dev, int code) override;

  // ---- job queue (under the instance lock)

  int QueAdd(_devdef* dev, uint32_t id, uint32_t time);
  int QueDel(_devdef* dev, uint32_t id, uint32_t time);
  int QuePack(_devdef* dev);

  // ---- value generation (driver thread)

  void CataloguePass(_devdef* dev);
  void JobPass(_devdef* dev);
  void GenerateValue(_devdef* dev, vardef* obj, uint32_t time);
  int PutSimValue(_devdef* dev, uint32_t id, int type, const char* name, const char* sname,
                  const char* unit, int period, double value, uint32_t time);

  static DornixPlc* Plc(_devdef* dev) { return dev ? static_cast<DornixPlc*>(dev->plc) : nullptr; }

  SimRandom random;

 private:
  // One catalogue row: generated when its object is linked, else announced.
  void CatalogueRow(_devdef* dev, const SimPrm& row, uint32_t time);
  // When an archive value of object `id` is stamped: at the start of its
  // period when the id is a catalogue row's archive object, else at `time`.
  uint32_t ArchiveTime(_devdef* dev, uint32_t id, uint32_t time);
  _devdef* NextDevice(_devdef* dev);
};
