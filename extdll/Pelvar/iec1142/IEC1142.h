// Elgama meters over IEC 1142: the table catalogue, the value codecs the
// table decoders share, and the decoders' entry (the exchange itself is
// PelvarDriver::IEC1142Data).
#pragma once

#include <cstddef>
#include <cstdint>

#include "TsError.h"

class PelvarDriver;
struct PelvarPlc;
struct _devdef;

// ---- table catalogue

struct iec1142tp {
  uint32_t number;
  const char* name;
};
constexpr int kIec1142Tables = 55;
// kIec1142Tables rows, then the end row {0xFFFFFFFF, "???"}.
extern const iec1142tp IEC1142Tp[kIec1142Tables + 1];
// The name of the first row with the number, or "???".
const char* IEC1142Types(int tab);

// ---- codecs

// A packed date-time (little-endian u32): year in bits 25-31 (below 50:
// 2000 + year, else 1900 + year), month 21-24, day 16-20, hour 11-15,
// minute 5-10, seconds / 2 in 0-4; as local seconds since 1970.
uint32_t EmpDTime(uint32_t v);
// Day and year fields of a packed date-time.
inline uint32_t EmpDay(uint32_t v) { return (v >> 16) & 0x1F; }
inline uint32_t EmpYear(uint32_t v) { return v >> 25; }

// A value format: raw x (W + F / 2^32) / 10^E, the unit prefix beside.
struct mltplf {
  uint32_t F;
  uint16_t W;
  uint8_t E;
  char prefix;  // ' ' none
} __attribute__((packed));
static_assert(sizeof(mltplf) == 8);

double ValEPQS(int32_t raw, const mltplf& m);
// The prefix of m and the unit into out (size bytes); returns out.
char* DimEPQS(const char* unit, const mltplf& m, char* out, size_t size);

// The meters' float: the top byte of x is the binary exponent, the low 23
// bits the mantissa (bit 23 unused), read as IEEE single precision.
float ExpFloat(uint32_t x);

// The powers of ten 1e-10 .. 1e9.
extern const double Mlt[20];
// x rounded to `digits` decimals (-9 .. 9): half up for mode 0, down for
// any other mode. Other digit counts throw RoundError.
double Round(double x, int digits, int mode);
class RoundError : public TsError {
 public:
  RoundError() : TsError("Round(x,n) error") {}
};

// The kernel's period function: the start of the period (1 day, 2 month)
// holding t, moved by shift periods. Throws when the kernel gave none.
uint32_t ReducePeriod(uint32_t t, int period, int shift);

// Packed BCD of n bytes, the last most significant, in 64 bits.
uint64_t BCD2Int64(const unsigned char* bytes, int n);

// Channel names and units.
extern const char* const EN[4];
extern const char* const ChanEPQS[8];
extern const char* const ChanEPQSdim[8];
extern const char* const ChanEPQSdimLP[16];
// Element i = 1 << i.
extern const uint16_t BtMsk[16];

// ---- decoding (PelvarDriver::IEC1142Data step 5)

// Publishes what the answer data d[0 .. n-1] of one read holds for the
// device's type; now is the device's clock, `asked` its time as the
// request went out (0: now): a profile's interval is over in the answer
// only when it was then. 1, or the decoder's own result (-14, -2 ...).
// Throws on a decoder fault.
int IEC1142Decode(PelvarDriver& drv, _devdef* dev, int tab, int idx0, int idx1, unsigned char* d, int n,
                  uint32_t now, uint32_t asked = 0);

// The same for an EPQS meter (type 11): what each table holds, published
// under the meter's own keys. -17 for an energy answer without values or
// tariffs, -10 for a profile half that does not fit the first, the device
// check's result for a refused serial.
int EpqsDecode(PelvarDriver& drv, _devdef* dev, int tab, int idx0, int idx1, const unsigned char* d, int n,
               uint32_t now);

// The register readings at the start of the day and month of channel c
// (0 .. 3), from the family's blocks after a read of the cumulative
// registers.
void CheckBOF(PelvarPlc* p, int c);
