// The kernel's time library: the shared core (TimeCore.h) plus the kernel's
// own conversions, and the period functions exported to hosts and drivers.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>

#include "SystemTime.h"
#include "TimeCore.h"
#include "TsExport.h"

// ---- Accounting periods (settings CALCDAYH and CALCMOND)

// The accounting day starts at CALCDAYH:00, the accounting month on day
// CALCMOND at CALCDAYH:00.
extern std::atomic<int> CALCDAYH;  // 0..23, default 9
extern std::atomic<int> CALCMOND;  // 1..28, default 1
// Sets both; throws TsError for an hour outside 0..23 or a day outside 1..28.
void SetCalcPeriods(int dayHour, int monthDay);

// ---- Exports

// Local fields of the seconds, milliseconds 0.
TS_EXPORT void Second2SystemTime(uint32_t seconds, SYSTEMTIME* st);
// Local fields to seconds (day of week and milliseconds ignored); 0 on
// failure; no record gives the current time.
TS_EXPORT uint32_t SystemTime2Second(const SYSTEMTIME* st);
// OLE automation date of the local time.
TS_EXPORT double Second2OLE(uint32_t seconds);
// Index of the period that holds the time, in local time.
TS_EXPORT int Second2Ind(uint32_t seconds, int period);
// The same with days, months, quarters, years and weeks counted in UTC.
TS_EXPORT int Second2IndGmt(uint32_t seconds, int period);
// Start of the period that holds the time, moved by shift whole periods;
// 0 when the result is not representable.
TS_EXPORT uint32_t ReduceSecond(uint32_t seconds, int period, int shift);
// A date keyword (CURDAY, LASTDAY, DAYn, LASTMON, MONTHn) or a date text
// to seconds; 0 when the text names no representable date.
TS_EXPORT uint32_t ScanDate(const char* text);

// ---- Used inside the kernel

constexpr uint32_t REDUCE_BAD_TEXT = 0xFFFFFFFFu;
// "HOURn", "DAYn" or "MONTHn" (any case): ReduceSecond by n hours, days or
// months; any other text gives REDUCE_BAD_TEXT.
uint32_t ReduceSecond2(uint32_t seconds, const char* text);
// Reads year/month/day and an optional time behind 'T'; returns the number
// of fields read (0..6). Unread fields: time 0, day 1, month 1, year 0; any
// output may be null.
int ParseDate(const char* text, int* year, int* month, int* day, int* hour, int* minute,
              int* second);
// 1 when every character is a decimal digit (also for an empty text).
int IsPureDigit(const char* text);

// ---- Kernel conversions

int Tm2DayOfWeek(uint32_t seconds);  // 0 = Sunday
// Local wall clock of the seconds as a DT stamp; DT_ERROR outside 1902..2037.
int32_t ToLocal(uint32_t seconds);
// The runtime's mktime and localtime (the latter into a per-thread record).
time_t mktime2(struct tm* tm);
struct tm* localtime2(const uint32_t* seconds);

// Six-byte date-time: day, month, year - 1900, hour, minute, second.
void tm2DtTm(uint8_t* dt, const struct tm* tm);
void Mrk2DtTm(uint32_t seconds, uint8_t* dt);
void _Mrk2DtTmGMT(uint32_t seconds, uint8_t* dt);

// strftime of the local (UTC) time into buf, which holds at least 128
// characters; returns the length. Unconvertible seconds give "(none)".
int FormatTime(char* buf, const char* format, uint32_t seconds);
int FormatTimeGMT(char* buf, const char* format, uint32_t seconds);

int std_diff(uint32_t t0, uint32_t t1);  // whole hours from t0 to t1
int vstd_diff(uint32_t t0, uint32_t t1);  // whole quarter hours
uint32_t CheckTick(uint32_t tick0);  // milliseconds since tick0
// 1 the clock was set back in the hour before t, -1 set forward, 0 an
// ordinary hour, -100 anything else.
int CheckShift(uint32_t seconds);

// CP56Time2a: local time, year modulo 100, bit 7 of the hour in summer time.
void Mrk2CP(cp56* cp, uint32_t seconds);
uint32_t CP2Mrk(const cp56* cp);

// OLE automation date of calendar fields (years as given); 0 and nothing
// stored for invalid fields.
int OleDateFromTm(int year, int month, int day, int hour, int minute, int second, double* out);
double Mrk2OLE(uint32_t seconds);

// DT stamp arithmetic. Parts: 0 year, 1 month, 2 day, 3 hour, 4 minute,
// 5 second, 6 hundredths of the hour.
int32_t DTInc(int32_t* t, int days, int months, int years, int hours, int minutes, int seconds,
              int hundredths);
int32_t DTDefPart(int32_t* t, int value, int part);
int DT2Part(int32_t t, int part);
int dt_rel(int32_t a, int32_t b);  // 1 a's day before b's, -1 after, 0 same
int32_t dt_diff(int32_t a, int32_t b);  // days of b minus days of a

// The platform's zone conversions: tz null means the local zone (tzdata).
// 0 with errno EINVAL for invalid fields or a malformed zone rule.
int SystemTimeToTzSpecificLocalTime2(const TIME_ZONE_INFORMATION* tz, const SYSTEMTIME* utc,
                                     SYSTEMTIME* local);
int TzSpecificLocalTimeToSystemTime2(const TIME_ZONE_INFORMATION* tz, const SYSTEMTIME* local,
                                     SYSTEMTIME* utc);
