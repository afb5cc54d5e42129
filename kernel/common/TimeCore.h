// The time library shared by the kernel and the drivers.
//
// Time forms:
//  seconds      unsigned 32-bit seconds since 1970-01-01 00:00 UTC; 0 also
//               means "no time" and is what a failed conversion gives
//  local fields the runtime's broken-down local time (tzdata rules of TZ)
//  DT stamp     signed 32-bit seconds of a calendar without time zone,
//               0 = 1970-01-01 00:00, valid for 1902..2037, error DT_ERROR
//  day number   days since 1970-01-01 (AbsDay0)
//  CP56Time2a   IEC 60870-5-4 seven-byte time
//
// Years: every function that takes a year reads it through FullYear, so
// four-digit years, two-digit years and the runtime's years since 1900 all
// name the same year.
#pragma once

#include <cstdint>
#include <ctime>

#include "SystemTime.h"

// Two-digit years below the pivot are 20yy, the others 19yy.
constexpr int kTwoDigitYearPivot = 70;

constexpr int32_t DT_ERROR = INT32_MIN;  // 0x80000000
constexpr int32_t DT_LIMIT = 2145916800;  // valid stamps: -DT_LIMIT <= t < DT_LIMIT
constexpr int DT_MIN_YEAR = 1902;
constexpr int DT_MAX_YEAR = 2037;
constexpr int DT_MAX_DAYS = 24837;  // DT_LIMIT / 86400

// IEC 60870-5-4 CP56Time2a, as it stands in a frame.
struct cp56 {
  uint16_t ms;  // second x 1000 + milliseconds
  uint8_t min;  // bit 7: invalid
  uint8_t hour;  // bit 7: summer time
  uint8_t day;
  uint8_t mon;
  uint8_t year;
} __attribute__((packed));
static_assert(sizeof(cp56) == 7);

// The one year rule: below 100 a two-digit year (pivot above), 100..999 the
// runtime's years since 1900, from 1000 on the year itself. Negative years
// are returned as they are (and are invalid everywhere).
int FullYear(int year);

// Calendar basics.
int DTIsLeapYear(int year);
int numleapyears(int year);  // leap years before the year
int DTMonthLen(int month, int year);  // months outside 1..12 carry into years
int DTyy2yyyy(int year);  // FullYear
void InitAbsDay();  // kept for callers: year starts are computed, not tabled
// Day number of a date (year through FullYear; months and days carry).
int AbsDay0(int day, int month, int year);
// Days since 1970-01-01 of a Gregorian date with a four-digit year; months
// outside 1..12 and days outside the month carry.
int64_t DaysFromCivil(int64_t year, int64_t month, int64_t day);
void CivilFromDays(int64_t days, int* year, int* month, int* day);

// DT stamps.
int DTValid(int32_t t);
// Year read through DTyy2yyyy; a year or carried month outside 1902..2037
// gives DT_ERROR.
int32_t DTDefDate(int day, int month, int year);
// The same for a year taken as it is (no two-digit reading), for sums.
int32_t DTFromFields(int64_t year, int64_t month, int64_t day);
int32_t DTDefTime(int hour, int minute, int second);
int32_t DTDef(int day, int month, int year, int hour, int minute, int second);
int32_t DTDefDays(int days);
int32_t DT2Days(int32_t t);  // rounded towards minus infinity
int32_t DTGetDate(int32_t t);  // start of the day
int32_t DTGetTime(int32_t t);  // seconds into the day
// Any output may be null; an invalid stamp gives zeros.
void DT2Date(int32_t t, int* day, int* month, int* year);
// hundredths: hundredths of the hour, (seconds into the hour) / 36.
void DT2Time(int32_t t, int* hour, int* minute, int* second, int* hundredths);
void DT2DateAndTime(int32_t t, int* day, int* month, int* year, int* hour, int* minute,
                    int* second, int* hundredths);

// Local and UTC fields of seconds; false when the runtime cannot convert.
bool LocalFields(uint32_t seconds, struct tm* out);
bool UtcFields(uint32_t seconds, struct tm* out);
// Local wall-clock fields (four-digit year) to seconds through mktime; isdst
// -1 lets the zone decide. 0 when the time is not representable.
uint32_t LocalToSec(int year, int month, int day, int hour, int minute, int second,
                    int isdst = -1);

// Calendar fields that name a moment: the year through FullYear, a month
// of 13 to 24 (or 0 to -11) carried once into the next (previous) year, the
// day within its month, hour 0-23, minute and second 0-59.
bool CalendarFields(int* year, int* month, int day, int hour, int minute, int second);
// Local calendar time to seconds (fields as CalendarFields takes them).
// 0 for fields that name no moment (no rolling over) and on failure.
uint32_t MakeSec(int year, int month, int day, int hour, int minute, int second);
uint32_t MakeSec2(int year, int month, int day, int hour, int minute, int second, int isdst);
// The same fields read as UTC; 0 outside the range of seconds.
uint32_t MakeSecGMT(int year, int month, int day, int hour, int minute, int second);
// A DT stamp read as local time; 0 for an invalid stamp.
uint32_t ToGrinv(int32_t dt);
// Local fields, milliseconds 0; unconvertible seconds give 1970-01-01 00:00:00.
void tm2SYSTEMTIME(uint32_t seconds, SYSTEMTIME* st);

// Date stepping on fields held by the caller.
int NextDay(int* day, int* month, int* year);  // returns the old month's length
void NextMon(int* month, int* year);
void NextWeek(int* day, int* month, int* year);
void PrevDay(int* day, int* month, int* year);
void PrevWeek(int* day, int* month, int* year);

// Year byte: the year when below 256, else year - 1900.
void MakeCP56(cp56* cp, int year, int month, int day, int hour, int minute, int second);

// Period codes of ReduceSecond and Second2Ind; any other value is a period
// of that many seconds.
enum TimePeriod {
  PERIOD_NONE = 0,
  PERIOD_DAY = 1,
  PERIOD_MONTH = 2,
  PERIOD_QUARTER = 3,
  PERIOD_YEAR = 4,
  PERIOD_WEEK = 5,
  PERIOD_CALCDAY = 6,
  PERIOD_CALCMONTH = 7,
};

// Index of the local period that holds the time (Second2Ind): 0 the local
// wall clock as a DT stamp; 1 the day number, 2 months since 1970-01,
// 3 quarters, 4 years since 1970, 5 day number / 7; 6 and 7 the day and
// month numbers of accounting periods starting at dayHour:00 (on monthDay);
// any other period divides the stamp (unsigned). DT_ERROR when the local
// time has no DT stamp.
int PeriodIndex(uint32_t seconds, int period, int dayHour, int monthDay);

// 1 when today (local date) is a day on which the zone's offset changes.
int IsDaylightChanging();
// The same for the local date of the given time.
int IsDaylightChangingAt(uint32_t seconds);
// For a day shorter than 24 h: the hour before the clocks jump (h - 1 for the
// first hour h whose local h:00 is not h x 3600 s after midnight); else -1.
int Is2SummerDay(int day, int month, int year);

// Fills a zone record with the rules of the local zone (tzdata) in force in
// the given year: transition dates as weekday-of-week rules (wYear 0).
// Returns 1 when the zone has daylight saving that year, else 0 (StandardDate
// and DaylightDate zero, Bias the offset at the end of the year).
int GetSystemZone(TIME_ZONE_INFORMATION* tz, int year);
