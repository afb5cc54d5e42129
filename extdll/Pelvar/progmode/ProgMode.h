// Register reads of the meters in IEC 62056-21 programming mode: what
// ReadData (ReadData.cpp) shares with the family decoders - the clock and
// identification rules - and the decoders of the families with their
// tables (LandisGyr.cpp, Indigo.cpp, Families.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include "../Pelvar.h"

namespace progmode {

using Answer = PelvarDriver::ProgAnswer;

// SOH, the command, ETX and the type's block check, sent and traced.
void SendCommand(PelvarDriver& d, const char* cmd);
// Whether a request may still go out within the step's bound: the line
// falls quiet (REVERS) before it, so a bound with no more than that left
// would pass before the request reached the meter; the rest of it is then
// let go by, and the bound has passed (false).
bool RoomToAsk(PelvarDriver& d, _devdef* dev);
// The clock rule: the meter's clock t (seconds since 1970) goes to the
// standard object 500, logged first as " Meter time ..." when asked: 1.
int ClockRule(PelvarDriver& d, _devdef* dev, uint32_t t, bool log);
// The identification rule: the detected serial is compared with the
// configured one (name: the new device's name, nullptr the serial):
// CheckDevice's result when it is 0 or below, else 1.
int IdentRule(PelvarDriver& d, _devdef* dev, const char* name);
// The data with a trailing ")" cut off, at most size - 1 characters.
void DataText(const Answer& a, char* out, size_t size);
// The characters are all decimal digits.
bool Digits(const char* text, int n);

// Family decoders: 1 taken, else the failure (after SesErr).
int Kaskad(PelvarDriver& d, const Answer& a);
int PulseReader(PelvarDriver& d, const Answer& a);
int Epqs(PelvarDriver& d, const Answer& a);
int Lzqj(PelvarDriver& d, const Answer& a);
int Iskra(PelvarDriver& d, const Answer& a);
int LandisGyr(PelvarDriver& d, const Answer& a);
// INDIGO: -14 for a register without a handler.
int Indigo(PelvarDriver& d, const Answer& a);

}  // namespace progmode

// The end text of a profile answer: no block repetitions.
extern const char EndOfDataLP[];

// ZMR event texts by code; the end row {0, "неизвесно"}.
struct EvZMRRow {
  int code;
  const char* text;
};
extern const EvZMRRow EvZMR[];
// The text of an event code (the end row's text when unknown).
const char* EvZMRText(int code);

// INDIGO: a register value of `digits` decimals (codes 0 to 5 give five
// down to none); any other code gives 0.
double Dig2Float(uint32_t v, uint8_t digits);
// Units and texts of the INDIGO map codes 0 to 6.
extern const char* const PelvarUnits0[7];
extern const char* const PelvarUnits1[7];
// Names and units of the INDIGO load-profile channels 0 to 14.
extern const char* const ChNames[15];
extern const char* const ChUnits[15];
// The description of an INDIGO register for the request log (empty for
// other types and registers), at most size - 1 characters.
void PrintQuery(_devdef* dev, uint32_t reg, int arg, uint32_t func, char* out, size_t size);
