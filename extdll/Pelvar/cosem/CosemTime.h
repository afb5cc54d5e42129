// The COSEM date-time (twelve bytes as the meter sends them) and the
// driver's time (seconds since 1970, UTC): conversion both ways and the log
// form.
#pragma once

#include <cstddef>
#include <cstdint>

#include "SystemTime.h"

// A COSEM date-time as on the wire; 0xFF (0xFFFF, 0x8000 for the
// deviation) in a field means "not specified".
struct utc {
  uint8_t year[2];  // most significant first
  uint8_t month;  // 1..12; 0xFD, 0xFE daylight saving end and begin
  uint8_t day;
  uint8_t weekday;  // 1..7
  uint8_t hour;
  uint8_t minute;
  uint8_t second;
  uint8_t hundredths;
  uint8_t deviation[2];  // minutes, signed, most significant first
  uint8_t status;  // bit 0 invalid, 1 doubtful, 2 different clock base, 7 daylight saving
};
static_assert(sizeof(utc) == 12);

// The reading taken as local time of this computer: a year with a 0xFF
// byte is 1992, a month or day of 0xFF is 1, an hour, minute or second of
// 0xFF is 0.
uint32_t CosemTime2Mrk(const utc* t);
// The reading taken with the meter's deviation (minutes east of UTC) and
// daylight-saving shift (minutes), when this computer's standard bias is
// that deviation; else the local form.
uint32_t CosemTime2Mrk(const utc* t, int deviation, int dstShift);
// A local time of the zone (this computer's current zone when the zone's
// rules cannot convert it).
uint32_t CosemTime2Mrk(const SYSTEMTIME* local, const TIME_ZONE_INFORMATION* zone);
// The date and time bytes of the local time of `seconds` (day of week not
// specified, hundredths 0); the deviation and status stay as they were.
void Mrk2CosemTime(uint32_t seconds, utc* t);
// "dd/mm/yyyy hh:mm:ss[.hh] [ Dev=n INVALID DOUBTFUL DIFFRNT DAYLIGHT]".
char* PrintCosemTime(const utc* t, char* text, size_t size);
template <size_t N>
char* PrintCosemTime(const utc* t, char (&text)[N]) {
  return PrintCosemTime(t, text, N);
}
