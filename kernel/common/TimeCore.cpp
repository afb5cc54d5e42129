/*
 * Converts between calendar fields, day numbers counted from 1970-01-01, DT stamps and unsigned
 * 32-bit seconds since 1970. Day numbers are the common ground: DT stamps and the GMT conversion
 * are built on them by plain arithmetic, with no time zone involved. Local conversions go through
 * the C library and so follow the zone it is set to. Failure is reported in the result: DT_ERROR
 * from the stamp functions, 0 from those that make seconds, so a 0 there cannot be told from the
 * epoch itself. The period and daylight-saving functions at the end build on both halves.
 */
#include "TimeCore.h"

#include <cstring>

#include "Clock.h"

namespace {

constexpr int kMonthLen[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
constexpr int kMonthStart[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
// Days from 0000-01-01 (as counted by DaysFromCivil's formula) to 1970-01-01.
constexpr int64_t kEpochDays = 719528;

// Rounds toward minus infinity where '/' rounds toward zero: FloorDiv(-1, 12) is -1, not 0. Months
// below 1 and times before 1970 depend on it. `b` must not be 0.
constexpr int64_t FloorDiv(int64_t a, int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

constexpr bool InDtRange(int64_t t) { return t >= -int64_t{DT_LIMIT} && t < DT_LIMIT; }

// Months outside 1..12 carried into the year.
void CarryMonth(int64_t* month, int64_t* year) {
  // Month 0 of 2024 gives m0 = -1 and becomes month 12 of 2023; month 14 of 2023 becomes month 2
  // of 2024.
  int64_t m0 = *month - 1;
  *year += FloorDiv(m0, 12);
  *month = m0 - FloorDiv(m0, 12) * 12 + 1;
}

void Set(int* p, int v) {
  if (p) *p = v;
}

}  // namespace

int FullYear(int year) {
  if (year < 0) return year;
  if (year < 100) return year < kTwoDigitYearPivot ? 2000 + year : 1900 + year;
  // Three digits count from 1900, as tm_year does: 124 is 2024.
  if (year < 1000) return 1900 + year;
  return year;
}

int DTIsLeapYear(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// Counts the leap years from year 1 up to but not including `year`: 2000 gives 484 and 2001 gives
// 485.
int numleapyears(int year) {
  int64_t y = int64_t{year} - 1;
  return static_cast<int>(FloorDiv(y, 4) - FloorDiv(y, 100) + FloorDiv(y, 400));
}

int DTMonthLen(int month, int year) {
  int64_t m = month, y = year;
  CarryMonth(&m, &y);
  if (m == 2 && DTIsLeapYear(static_cast<int>(y))) return 29;
  return kMonthLen[m - 1];
}

int DTyy2yyyy(int year) { return FullYear(year); }

void InitAbsDay() {}

// The day is not checked and simply adds on, so January 32 is February 1. `leaps` covers the years
// before this one; this year's own leap day counts only from March. For 1970-01-01: 719050 + 477 +
// 0 + 1 - 719528 = 0.
int64_t DaysFromCivil(int64_t year, int64_t month, int64_t day) {
  CarryMonth(&month, &year);
  int64_t y1 = year - 1;
  int64_t leaps = FloorDiv(y1, 4) - FloorDiv(y1, 100) + FloorDiv(y1, 400);
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return year * 365 + leaps + kMonthStart[month - 1] + (leap && month > 2) + day - kEpochDays;
}

void CivilFromDays(int64_t days, int* year, int* month, int* day) {
  // Estimate the year, then correct it against the exact year starts.
  int64_t y = 1970 + FloorDiv(days * 10000, 3652425);
  while (DaysFromCivil(y, 1, 1) > days) --y;
  while (DaysFromCivil(y + 1, 1, 1) <= days) ++y;
  int64_t left = days - DaysFromCivil(y, 1, 1);
  int m = 1;
  // `left` is the zero-based day of the year; whole months are taken off until it falls inside
  // month m.
  for (int len; left >= (len = DTMonthLen(m, static_cast<int>(y))); ++m) left -= len;
  Set(year, static_cast<int>(y));
  Set(month, m);
  Set(day, static_cast<int>(left) + 1);
}

int AbsDay0(int day, int month, int year) {
  return static_cast<int>(DaysFromCivil(FullYear(year), month, day));
}

// ---- DT stamps

int DTValid(int32_t t) { return InDtRange(t); }

int32_t DTDefDate(int day, int month, int year) {
  return DTFromFields(DTyy2yyyy(year), month, day);
}

int32_t DTFromFields(int64_t year, int64_t month, int64_t day) {
  int64_t y = year, m = month;
  if (y < DT_MIN_YEAR || y > DT_MAX_YEAR) return DT_ERROR;
  CarryMonth(&m, &y);
  // Checked again because carrying the month can move the year over either limit.
  if (y < DT_MIN_YEAR || y > DT_MAX_YEAR) return DT_ERROR;
  int64_t t = DaysFromCivil(y, m, day) * 86400;
  return InDtRange(t) ? static_cast<int32_t>(t) : DT_ERROR;
}

int32_t DTDefTime(int hour, int minute, int second) {
  return static_cast<int32_t>((int64_t{hour} * 60 + minute) * 60 + second);
}

int32_t DTDef(int day, int month, int year, int hour, int minute, int second) {
  int32_t date = DTDefDate(day, month, year);
  if (date == DT_ERROR) return DT_ERROR;
  // Added in 64 bits and checked afterwards. The time fields are not limited, so hour 25 of
  // 1970-01-01 gives 90000, which is 01:00 the next day.
  int64_t t = int64_t{date} + DTDefTime(hour, minute, second);
  return InDtRange(t) ? static_cast<int32_t>(t) : DT_ERROR;
}

int32_t DTDefDays(int days) {
  // Checked before multiplying, as the product below is computed in int.
  if (days < -DT_MAX_DAYS || days >= DT_MAX_DAYS) return DT_ERROR;
  return days * 86400;
}

int32_t DT2Days(int32_t t) {
  if (!DTValid(t)) return DT_ERROR;
  // Floored so that a stamp before 1970 falls in the day that contains it: -1 is day -1, not day
  // 0.
  return static_cast<int32_t>(FloorDiv(t, 86400));
}

int32_t DTGetDate(int32_t t) {
  if (!DTValid(t)) return DT_ERROR;
  return DT2Days(t) * 86400;
}

int32_t DTGetTime(int32_t t) {
  if (!DTValid(t)) return DT_ERROR;
  // Not negative even before 1970: -1 lies in the day starting at -86400, which leaves 86399, or
  // 23:59:59.
  return t - DTGetDate(t);
}

void DT2Date(int32_t t, int* day, int* month, int* year) {
  if (!DTValid(t)) {
    Set(day, 0);
    Set(month, 0);
    Set(year, 0);
    return;
  }
  CivilFromDays(DT2Days(t), year, month, day);
}

void DT2Time(int32_t t, int* hour, int* minute, int* second, int* hundredths) {
  int s = DTValid(t) ? DTGetTime(t) : 0;
  Set(hour, s / 3600);
  Set(minute, s / 60 % 60);
  Set(second, s % 60);
  // Hundredths of an hour, not of a second: half past gives 1800 / 36 = 50.
  Set(hundredths, s % 3600 / 36);
}

void DT2DateAndTime(int32_t t, int* day, int* month, int* year, int* hour, int* minute,
                    int* second, int* hundredths) {
  DT2Date(t, day, month, year);
  DT2Time(t, hour, minute, second, hundredths);
}

// ---- Seconds

bool LocalFields(uint32_t seconds, struct tm* out) {
  time_t t = seconds;
  return localtime_r(&t, out) != nullptr;
}

bool UtcFields(uint32_t seconds, struct tm* out) {
  time_t t = seconds;
  return gmtime_r(&t, out) != nullptr;
}

// Fields outside their usual ranges are left to mktime, which rolls them over;
// IsDaylightChangingAt relies on this when it asks for the day after the last of a month.
uint32_t LocalToSec(int year, int month, int day, int hour, int minute, int second, int isdst) {
  // Far outside the range of seconds: refuse before mktime sees the fields.
  if (year < 1800 || year > 2200) return 0;
  struct tm tm = {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = isdst;
  time_t t = mktime(&tm);
  // Also catches mktime's error value, -1.
  if (t < 0 || static_cast<int64_t>(t) > int64_t{UINT32_MAX}) return 0;
  return static_cast<uint32_t>(t);
}

bool CalendarFields(int* year, int* month, int day, int hour, int minute, int second) {
  *year = FullYear(*year);
  // Carries one year at most: month 13 becomes January of the next year, while 25 becomes 13 and
  // is refused below. The caller's year and month are changed even when the answer is false.
  if (*month > 12) {
    *month -= 12;
    ++*year;
  } else if (*month < 1) {
    *month += 12;
    --*year;
  }
  return *month >= 1 && *month <= 12 && day >= 1 && day <= DTMonthLen(*month, *year) && hour >= 0 && hour <= 23 &&
         minute >= 0 && minute <= 59 && second >= 0 && second <= 59;
}

uint32_t MakeSec2(int year, int month, int day, int hour, int minute, int second, int isdst) {
  // Fields that name no moment give 0; mktime would roll them over.
  if (!CalendarFields(&year, &month, day, hour, minute, second)) return 0;
  return LocalToSec(year, month, day, hour, minute, second, isdst);
}

uint32_t MakeSec(int year, int month, int day, int hour, int minute, int second) {
  // -1 leaves it to the C library to decide whether daylight saving is in force at that time.
  return MakeSec2(year, month, day, hour, minute, second, -1);
}

uint32_t MakeSecGMT(int year, int month, int day, int hour, int minute, int second) {
  // The fields are not checked: excess days, hours, minutes or seconds carry over. The arithmetic
  // is in 64 bits so that the range check sees the true value.
  int64_t t = ((int64_t{AbsDay0(day, month, year)} * 24 + hour) * 60 + minute) * 60 + second;
  if (t < 0 || t > int64_t{UINT32_MAX}) return 0;
  return static_cast<uint32_t>(t);
}

uint32_t ToGrinv(int32_t dt) {
  if (!DTValid(dt)) return 0;
  int d, m, y, hh, mm, ss;
  DT2DateAndTime(dt, &d, &m, &y, &hh, &mm, &ss, nullptr);
  return MakeSec(y, m, d, hh, mm, ss);
}

void tm2SYSTEMTIME(uint32_t seconds, SYSTEMTIME* st) {
  struct tm tm;
  if (!LocalFields(seconds, &tm) || tm.tm_year + 1900 > 0xFFFF) {
    *st = SYSTEMTIME{1970, 1, 0, 1, 0, 0, 0, 0};
    return;
  }
  st->wYear = static_cast<uint16_t>(tm.tm_year + 1900);
  st->wMonth = static_cast<uint16_t>(tm.tm_mon + 1);
  st->wDayOfWeek = static_cast<uint16_t>(tm.tm_wday);
  st->wDay = static_cast<uint16_t>(tm.tm_mday);
  st->wHour = static_cast<uint16_t>(tm.tm_hour);
  st->wMinute = static_cast<uint16_t>(tm.tm_min);
  st->wSecond = static_cast<uint16_t>(tm.tm_sec);
  st->wMilliseconds = 0;
}

// ---- Date stepping

int NextDay(int* day, int* month, int* year) {
  // Read before the step, as NextMon changes the month; the length returned is that of the month
  // stepped from.
  int len = DTMonthLen(*month, *year);
  if (++*day > len) {
    *day = 1;
    NextMon(month, year);
  }
  return len;
}

void NextMon(int* month, int* year) {
  if (++*month > 12) {
    *month = 1;
    ++*year;
  }
}

void NextWeek(int* day, int* month, int* year) {
  for (int i = 0; i < 7; ++i) NextDay(day, month, year);
}

// The month steps back before its length is looked up, so March 1 of 2024 becomes February 29.
void PrevDay(int* day, int* month, int* year) {
  if (--*day < 1) {
    if (--*month < 1) {
      *month = 12;
      --*year;
    }
    *day = DTMonthLen(*month, *year);
  }
}

void PrevWeek(int* day, int* month, int* year) {
  for (int i = 0; i < 7; ++i) PrevDay(day, month, year);
}

void MakeCP56(cp56* cp, int year, int month, int day, int hour, int minute, int second) {
  // Whole seconds expressed in milliseconds; 59 gives 59000, which still fits in 16 bits.
  cp->ms = static_cast<uint16_t>(second * 1000);
  cp->min = static_cast<uint8_t>(minute);
  cp->hour = static_cast<uint8_t>(hour);
  cp->day = static_cast<uint8_t>(day);
  cp->mon = static_cast<uint8_t>(month);
  // A year below 256 is stored as it stands, a larger one as years since 1900: 2024 becomes 124.
  cp->year = static_cast<uint8_t>(year < 256 ? year : year - 1900);
}

// ---- Period indices

namespace {

// The local wall clock of the seconds as a DT stamp.
int32_t LocalStamp(uint32_t seconds) {
  struct tm tm;
  if (!LocalFields(seconds, &tm)) return DT_ERROR;
  return DTDef(tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

// Numbers the period a moment falls in, by the local wall clock, so equal results mean the same
// period. The hour that repeats when clocks go back therefore gets the same numbers twice.
int PeriodIndex(uint32_t seconds, int period, int dayHour, int monthDay) {
  // A `period` outside the named codes is itself a length in seconds: with 3600, local stamp 7200
  // gives 2.
  if (period < PERIOD_NONE || period > PERIOD_CALCMONTH) {
    int32_t local = LocalStamp(seconds);
    if (local == DT_ERROR) return DT_ERROR;
    return static_cast<int>(static_cast<uint32_t>(local) / static_cast<uint32_t>(period));
  }
  if (period == PERIOD_NONE) return LocalStamp(seconds);
  struct tm tm;
  if (!LocalFields(seconds, &tm)) return DT_ERROR;
  const int year = tm.tm_year + 1900, month = tm.tm_mon + 1, day = tm.tm_mday;
  const int dayNo = AbsDay0(day, month, year);
  // Months since January 1970: March 2024 is 54 * 12 + 2 = 650, and its quarter 650 / 3 = 216.
  const int monthNo = (year - 1970) * 12 + month - 1;
  switch (period) {
    case PERIOD_DAY:
      return dayNo;
    case PERIOD_MONTH:
      return monthNo;
    case PERIOD_QUARTER:
      return monthNo / 3;
    case PERIOD_YEAR:
      return year - 1970;
    case PERIOD_WEEK:  // weeks counted from Thursday 1970-01-01
      return dayNo / 7;
    case PERIOD_CALCDAY:
      // The day begins at dayHour, so earlier hours belong to the day before.
      return dayNo - (tm.tm_hour < dayHour);
    default:  // PERIOD_CALCMONTH
      // The month begins on monthDay at dayHour. With 25 and 10, March 25 of 2024 at 09:59 still
      // gives 649, and at 10:00 gives 650.
      return monthNo - (day < monthDay || (day == monthDay && tm.tm_hour < dayHour));
  }
}

// ---- Daylight saving

int IsDaylightChanging() { return IsDaylightChangingAt(static_cast<uint32_t>(ts::Now())); }

int IsDaylightChangingAt(uint32_t seconds) {
  struct tm now, first, last;
  if (!LocalFields(seconds, &now)) return 0;
  int y = now.tm_year + 1900;
  uint32_t start = LocalToSec(y, now.tm_mon + 1, now.tm_mday, 0, 0, 0);
  uint32_t next = LocalToSec(y, now.tm_mon + 1, now.tm_mday + 1, 0, 0, 0);
  // Compares the first and last second of the local day, so a change falling exactly on the next
  // midnight is not counted for this one.
  if (!start || !next || !LocalFields(start, &first) || !LocalFields(next - 1, &last)) return 0;
  return first.tm_gmtoff != last.tm_gmtoff;
}

int Is2SummerDay(int day, int month, int year) {
  uint32_t midnight = MakeSec(year, month, day, 0, 0, 0);
  uint32_t next = MakeSec(year, month, day + 1, 0, 0, 0);
  if (!midnight || !next || int64_t{next} - midnight >= 86400) return -1;
  // The first hour h whose h:00 is not h hours after midnight. Read from the
  // instants, not by mktime, which resolves a missing hour either way.
  for (int h = 1; h <= 23; ++h) {
    struct tm tm;
    if (!LocalFields(midnight + h * 3600, &tm)) return -1;
    // When the clock jumps from 2:00 to 3:00, two hours after midnight reads 3, so h = 2 returns
    // 1, the last hour before the gap.
    if (tm.tm_hour != h) return h - 1;
  }
  return -1;
}

namespace {

struct ZoneState {
  long offset;
  int dst;
};

ZoneState StateAt(int64_t t) {
  time_t tt = static_cast<time_t>(t);
  struct tm tm;
  // A time the library cannot convert counts as standard time at offset 0.
  if (!localtime_r(&tt, &tm)) return {0, 0};
  return {tm.tm_gmtoff, tm.tm_isdst > 0};
}

// The rule form of a wall-clock time: weekday of week (5 = last) of the month.
SYSTEMTIME RuleOf(int64_t wall) {
  struct tm tm;
  time_t tt = static_cast<time_t>(wall);
  // `wall` already includes the zone's offset, so it is split as UTC; localtime_r would apply the
  // offset a second time.
  gmtime_r(&tt, &tm);
  int len = DTMonthLen(tm.tm_mon + 1, tm.tm_year + 1900);
  SYSTEMTIME st{};
  st.wMonth = static_cast<uint16_t>(tm.tm_mon + 1);
  st.wDayOfWeek = static_cast<uint16_t>(tm.tm_wday);
  // A date within the month's last seven days is week 5 even if it is also the fourth: October 25
  // gives 32 > 31, so 5. March 10 gives 9 / 7 + 1 = 2.
  st.wDay = static_cast<uint16_t>(tm.tm_mday + 7 > len ? 5 : (tm.tm_mday - 1) / 7 + 1);
  st.wHour = static_cast<uint16_t>(tm.tm_hour);
  st.wMinute = static_cast<uint16_t>(tm.tm_min);
  st.wSecond = static_cast<uint16_t>(tm.tm_sec);
  return st;
}

void CopyName(char16_t* dst, int64_t t) {
  time_t tt = static_cast<time_t>(t);
  struct tm tm;
  const char* name = localtime_r(&tt, &tm) && tm.tm_zone ? tm.tm_zone : "";
  int i = 0;
  for (; i < 31 && name[i]; ++i) dst[i] = static_cast<unsigned char>(name[i]);
  dst[i] = 0;
}

}  // namespace

// Looks for the changes of offset or daylight flag in one year and returns 1 when they are exactly
// one start and one end of daylight saving. Otherwise it returns 0 and describes a zone with a
// single offset, its transition dates left zero.
int GetSystemZone(TIME_ZONE_INFORMATION* tz, int year) {
  std::memset(tz, 0, sizeof *tz);
  year = FullYear(year);
  // A day is added at both ends because the local year begins and ends hours away from the UTC
  // one; changes outside the local year are dropped below.
  const int64_t begin = DaysFromCivil(year, 1, 1) * 86400 - 86400;
  const int64_t end = DaysFromCivil(year + 1, 1, 1) * 86400 + 86400;
  constexpr int64_t kStep = 3 * 3600;
  int64_t dstStart = 0, dstEnd = 0;
  int starts = 0, ends = 0, others = 0;
  ZoneState prev = StateAt(begin);
  for (int64_t t = begin + kStep; t <= end; t += kStep) {
    ZoneState cur = StateAt(t);
    if (cur.offset == prev.offset && cur.dst == prev.dst) continue;
    // First second of the new state.
    int64_t lo = t - kStep, hi = t;
    // `lo` stays in the old state and `hi` outside it, so once they are one second apart `hi` is
    // the moment of change. Halving three hours takes at most 14 rounds.
    while (hi - lo > 1) {
      int64_t mid = lo + (hi - lo) / 2;
      ZoneState s = StateAt(mid);
      if (s.offset == prev.offset && s.dst == prev.dst)
        lo = mid;
      else
        hi = mid;
    }
    // Count only changes whose wall clock (before the change) lies in the year.
    struct tm wall;
    time_t w = static_cast<time_t>(hi + prev.offset);
    gmtime_r(&w, &wall);
    if (wall.tm_year + 1900 == year) {
      if (!prev.dst && cur.dst) {
        ++starts;
        dstStart = hi;
      } else if (prev.dst && !cur.dst) {
        ++ends;
        dstEnd = hi;
      } else {
        ++others;
      }
    }
    prev = cur;
  }
  if (starts == 1 && ends == 1 && others == 0) {
    ZoneState std = StateAt(dstStart - 1), dst = StateAt(dstStart);
    // A bias is what must be added to local time to get UTC, hence the minus sign: an offset of
    // 10800 seconds gives -180 minutes.
    tz->Bias = static_cast<int32_t>(-std.offset / 60);
    tz->DaylightBias = static_cast<int32_t>(-(dst.offset - std.offset) / 60);
    // Each date is written in the wall clock running just before its change. A start at 01:00 UTC
    // in a zone one hour ahead is 02:00 standard time; an end at 01:00 UTC there is 03:00 daylight
    // time.
    tz->DaylightDate = RuleOf(dstStart + std.offset);
    tz->StandardDate = RuleOf(dstEnd + StateAt(dstEnd - 1).offset);
    CopyName(tz->StandardName, dstStart - 1);
    CopyName(tz->DaylightName, dstStart);
    return 1;
  }
  // Uses the offset in force at the last UTC second of the year, since `end` lies one day past it.
  tz->Bias = static_cast<int32_t>(-StateAt(end - 86400 - 1).offset / 60);
  CopyName(tz->StandardName, end - 86400 - 1);
  return 0;
}
