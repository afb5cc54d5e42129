// The drivers' time library: the shared core (TimeCore.h) plus what the
// drivers have in addition, and the drivers' own forms of functions whose
// kernel namesakes behave differently.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "SystemTime.h"
#include "TimeCore.h"

// ---- only the drivers have these

// Local fields through mktime (daylight saving decided by the zone); 0 on
// failure; no record gives the current time.
uint32_t ConvToSec(const SYSTEMTIME* st);
// Fills the record; day of week and milliseconds 0.
void Date2SYSTEMTIME(int year, int month, int day, int hour, int minute, int second,
                     SYSTEMTIME* out);
// Day of the month's last Sunday.
int GetLastSunday(int year, int month);
// UTC seconds of a wall-clock time under the zone's rules; both daylight
// changes fall on last Sundays. No zone: the local zone. 0 out of range.
uint32_t MakeSec3(int year, int month, int day, int hour, int minute, int second,
                  const TIME_ZONE_INFORMATION* tz);
// DT stamp of a CP56 field (none: the current time); *ms := its
// milliseconds. The stamp is also stored in *dt.
int32_t SetDatum(int32_t* dt, uint16_t* ms, const cp56* cp);
// The period index of the kernel's Second2Ind, with the kernel's default
// accounting hour and day.
int Second_to_Ind(uint32_t seconds, int period);
// Periods 1 to 4 from the local fields, 5 = seconds / 604,800, 0 = the
// seconds, any other period seconds / period.
int Second2IndGmt(uint32_t seconds, int period);

// ---- namesakes of kernel functions, in the drivers' form

// The distance between the tick count and tick0, in either direction.
uint32_t CheckTick(uint32_t tick0);
// strftime of the local (UTC) time into out (size bytes, at most 64 used);
// "(none)" for a time that cannot be converted (FormatTimeGMT: from 2^31 up).
int FormatTime(char* out, size_t size, const char* format, uint32_t seconds);
int FormatTimeGMT(char* out, size_t size, const char* format, uint32_t seconds);
template <size_t N>
int FormatTime(char (&out)[N], const char* format, uint32_t seconds) {
  return FormatTime(out, N, format, seconds);
}
template <size_t N>
int FormatTimeGMT(char (&out)[N], const char* format, uint32_t seconds) {
  return FormatTimeGMT(out, N, format, seconds);
}
// Six bytes: day, month, year - 1900, hour, minute, second; zeros for no
// fields or a time that cannot be converted.
void tm2DtTm(uint8_t* dt, const struct tm* tm);
void Mrk2DtTm(uint32_t seconds, uint8_t* dt);
// The same in UTC; zeros from 2^31 up.
void Mrk2DtTmGMT(uint32_t seconds, uint8_t* dt);
// The local wall-clock time counted as seconds; 0 for an invalid time.
uint32_t ToLocal(uint32_t seconds);
// CP56 field of the local time: year byte = years since 1900, no summer-time
// bit, milliseconds = second x 1000; all zeros for an invalid time.
void Mrk2CP(cp56* cp, uint32_t seconds);
