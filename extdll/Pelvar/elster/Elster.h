// Elster A1140 (type 39) and A1700 (type 41) meters in IEC 62056-21
// programming mode: their register tables, the value and time encodings
// the register decoder (Registers.cpp), the load-profile reader
// (Profile.cpp) and the billing-set reader (History.cpp) share.
#pragma once

#include <cstdint>

#include "../Pelvar.h"

// One value of a cumulative register: the register, the byte offset of the
// value in its data, unit (none: nullptr) and name. Tables end with a row
// whose register is 0.
struct a1140def {
  uint32_t reg;
  uint32_t offset;
  const char* unit;
  const char* name;
};
extern const a1140def A1140DF[];
extern const a1140def A1700DF[];
// The row of the type's table (A1140DF for 39, A1700DF otherwise) for the
// register and offset; the end row when there is none.
const a1140def* FindElsterDef(int type, uint32_t reg, uint32_t offset);

// Name and unit of a profile channel or register source, by number 0..15.
struct a1140cnf {
  const char* name;
  const char* unit;
};
extern const a1140cnf A1140RegCnf[16];
extern const a1140cnf A1700RegCnf[16];

// Profile periods in minutes by the period code 0..10.
extern const int PeriodA1140[11];

// The meter's time (seconds of its wall clock since 1970) as true seconds,
// the zone deciding on daylight saving; 0xFFFFFFFF when it cannot be
// converted. The flag is not used.
uint32_t MrkOfA1140(uint32_t time, int flag);
// A profile value: five BCD digits (byte 0, byte 1, the high digit of
// byte 2) times ten to the power of (the low digit of byte 2) - 6.
double DblOfA1140(const unsigned char* p);

namespace elster {

constexpr uint32_t kUnconvertible = 0xFFFFFFFF;

// An energy value: 8 packed-BCD bytes, the lowest first, in thousandths.
double Energy(const unsigned char* p);
// Little-endian words of the meter's data.
uint32_t Le32(const unsigned char* p);
uint16_t Le16(const unsigned char* p);
// The table of the type's profile channels and register sources.
const a1140cnf* RegCnf(int type);

}  // namespace elster
