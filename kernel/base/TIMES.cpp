/*
 * Converts between second counts since 1970, packed local DT stamps, broken-down fields, CP56 and
 * OLE dates, and finds the starts and indexes of periods. Most conversions go through LocalFields
 * or UtcFields to a struct tm and then into the target format. Period starts are computed on
 * calendar fields and turned back into seconds at the end, using the shared CALCDAYH and CALCMOND
 * for calculation days and months. Zone conversions treat wall-clock fields as if they were UTC
 * and then apply a bias in minutes. Failures are reported by value, such as 0, DT_ERROR or -100,
 * depending on the function.
 */
#include "base/TIMES.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "Clock.h"
#include "base/Portable.h"
#include "TsError.h"

// Hour and day of the month at which calculation days and months begin. SetCalcPeriods keeps them
// within 0..23 and 1..28, and the period functions read them on each call, so a change affects the
// next result at once.
std::atomic<int> CALCDAYH{9};
std::atomic<int> CALCMOND{1};

void SetCalcPeriods(int dayHour, int monthDay) {
  // Both values are checked before either is stored, so a refused pair leaves the current setting
  // as it was.
  if (dayHour < 0 || dayHour > 23) TsThrow("CALCDAYH=%d: the hour must be 0..23", dayHour);
  // Days beyond 28 do not exist in every month.
  if (monthDay < 1 || monthDay > 28) TsThrow("CALCMOND=%d: the day must be 1..28", monthDay);
  CALCDAYH = dayHour;
  CALCMOND = monthDay;
}

namespace {

void Set(int* p, int v) {
  if (p) *p = v;
}

// Rounds towards minus infinity where plain division rounds towards zero. One second before 1970
// must belong to day -1: -1 / 86400 is 0, and the correction makes it -1.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

bool FitsInt(int64_t v) { return v >= INT_MIN && v <= INT_MAX; }

}  // namespace

// ---- Kernel conversions

int Tm2DayOfWeek(uint32_t seconds) { return static_cast<int>((seconds / 86400 + 4) % 7); }

int32_t ToLocal(uint32_t seconds) {
  struct tm tm;
  if (!LocalFields(seconds, &tm)) return DT_ERROR;
  return DTDef(tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

time_t mktime2(struct tm* tm) { return mktime(tm); }

struct tm* localtime2(const uint32_t* seconds) {
  // One result per thread: the returned pointer stays valid, but its contents are replaced by the
  // next call on the same thread.
  static thread_local struct tm result;
  if (!seconds || !LocalFields(*seconds, &result)) return nullptr;
  return &result;
}

// Fills six bytes in the order day, month, year, hour, minute, second. The year counts from 1900,
// so 2024 is stored as 124. A null tm, which the callers pass when the conversion failed, gives 1
// January 1970, 00:00:00.
void tm2DtTm(uint8_t* dt, const struct tm* tm) {
  if (!tm) {
    const uint8_t none[6] = {1, 1, 70, 0, 0, 0};
    std::memcpy(dt, none, 6);
    return;
  }
  dt[0] = static_cast<uint8_t>(tm->tm_mday);
  dt[1] = static_cast<uint8_t>(tm->tm_mon + 1);
  dt[2] = static_cast<uint8_t>(tm->tm_year);
  dt[3] = static_cast<uint8_t>(tm->tm_hour);
  dt[4] = static_cast<uint8_t>(tm->tm_min);
  dt[5] = static_cast<uint8_t>(tm->tm_sec);
}

void Mrk2DtTm(uint32_t seconds, uint8_t* dt) {
  struct tm tm;
  tm2DtTm(dt, LocalFields(seconds, &tm) ? &tm : nullptr);
}

void _Mrk2DtTmGMT(uint32_t seconds, uint8_t* dt) {
  struct tm tm;
  tm2DtTm(dt, UtcFields(seconds, &tm) ? &tm : nullptr);
}

namespace {

int Format(char* buf, const char* format, const struct tm* tm) {
  if (!tm) {
    std::strcpy(buf, "(none)");
    return 6;
  }
  // The buffer has to hold 128 bytes, as that is the limit given to strftime. When strftime
  // returns 0 the buffer contents are undefined, so it is made an empty string.
  size_t n = format ? strftime(buf, 128, format, tm) : 0;
  if (n == 0) buf[0] = 0;  // empty, or did not fit
  return static_cast<int>(n);
}

}  // namespace

int FormatTime(char* buf, const char* format, uint32_t seconds) {
  struct tm tm;
  return Format(buf, format, LocalFields(seconds, &tm) ? &tm : nullptr);
}

int FormatTimeGMT(char* buf, const char* format, uint32_t seconds) {
  struct tm tm;
  return Format(buf, format, UtcFields(seconds, &tm) ? &tm : nullptr);
}

int std_diff(uint32_t t0, uint32_t t1) {
  // The subtraction is done in 64 bits, so an earlier t1 gives a negative number and not a huge
  // unsigned one. Division drops the incomplete hour in both directions: 3599 and -3599 seconds
  // both give 0.
  return static_cast<int>((int64_t{t1} - int64_t{t0}) / 3600);
}

int vstd_diff(uint32_t t0, uint32_t t1) {
  return static_cast<int>((int64_t{t1} - int64_t{t0}) / 900);
}

uint32_t CheckTick(uint32_t tick0) { return ts::TicksSince(tick0); }

// Tells whether the local clock was changed during the hour before the given moment, by comparing
// the local stamps at both ends. If clocks jump from 02:00 to 03:00, then at 03:30 the earlier
// stamp reads 01:30, the difference is 7200 and the result is -1. Clocks set back by an hour give
// equal stamps and 1. The value -100 stands for a failed conversion or some other difference.
int CheckShift(uint32_t seconds) {
  // Below one hour the subtraction that follows would wrap around to a date far in the future.
  if (seconds < 3600) return -100;
  int32_t now = ToLocal(seconds), before = ToLocal(seconds - 3600);
  if (now == DT_ERROR || before == DT_ERROR) return -100;
  switch (int64_t{now} - before) {
    case 0:
      return 1;
    case 3600:
      return 0;
    case 7200:
      return -1;
    default:
      return -100;
  }
}

void Mrk2CP(cp56* cp, uint32_t seconds) {
  struct tm tm;
  if (!LocalFields(seconds, &tm)) {
    *cp = cp56{0, 0x80, 0, 1, 1, 70};
    return;
  }
  // The field holds seconds and milliseconds together, so 59 seconds are stored as 59000, which
  // fits in 16 bits.
  cp->ms = static_cast<uint16_t>(tm.tm_sec * 1000);
  cp->min = static_cast<uint8_t>(tm.tm_min);
  // The top bit of the hour marks daylight time. CP2Mrk masks it off again, together with the
  // upper bits of the other fields.
  cp->hour = static_cast<uint8_t>(tm.tm_hour | (tm.tm_isdst > 0 ? 0x80 : 0));
  cp->day = static_cast<uint8_t>(tm.tm_mday);
  cp->mon = static_cast<uint8_t>(tm.tm_mon + 1);
  cp->year = static_cast<uint8_t>((tm.tm_year + 1900) % 100);
}

uint32_t CP2Mrk(const cp56* cp) {
  return MakeSec(cp->year, cp->mon & 15, cp->day & 31, cp->hour & 127, cp->min & 63,
                 cp->ms / 1000);
}

int OleDateFromTm(int year, int month, int day, int hour, int minute, int second, double* out) {
  if (year > 9999 || month < 1 || month > 12 || day < 1 || day > DTMonthLen(month, year) ||
      hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59)
    return 0;
  // Day 0 is 1899-12-30; before it the time of day counts backwards.
  int64_t days = DaysFromCivil(year, month, day) - DaysFromCivil(1899, 12, 30);
  // The time of day is a fraction of a day and is subtracted for negative day numbers: 29 December
  // 1899, 06:00, is day -1 with 0.25, giving -1.25. On refusal *out is not touched, which is why
  // Mrk2OLE starts from 0.
  double time = (hour * 3600 + minute * 60 + second) / 86400.0;
  *out = static_cast<double>(days) + (days >= 0 ? time : -time);
  return 1;
}

double Mrk2OLE(uint32_t seconds) {
  struct tm tm;
  double v = 0;
  if (LocalFields(seconds, &tm))
    OleDateFromTm(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  &v);
  return v;
}

// ---- DT stamp arithmetic

int32_t DTInc(int32_t* t, int days, int months, int years, int hours, int minutes, int seconds,
              int hundredths) {
  if (!t) return DT_ERROR;
  if (!DTValid(*t)) return *t = DT_ERROR;
  int d, m, y, hh, mm, ss;
  DT2DateAndTime(*t, &d, &m, &y, &hh, &mm, &ss, nullptr);
  // The date parts are added first and given to DTFromFields unnormalised, then the time parts are
  // added as seconds. The sums are 64-bit, so large arguments cannot overflow before the range
  // check. One hundredth of an hour is 36 seconds, so 25 hundredths add 900. Any failure also
  // replaces the caller's stamp with DT_ERROR.
  int64_t date = DTFromFields(int64_t{y} + years, int64_t{m} + months, int64_t{d} + days);
  if (date == DT_ERROR) return *t = DT_ERROR;
  int64_t r = date + (int64_t{hh} + hours) * 3600 + (int64_t{mm} + minutes) * 60 +
              (int64_t{ss} + seconds) + int64_t{hundredths} * 36;
  *t = FitsInt(r) && DTValid(static_cast<int32_t>(r)) ? static_cast<int32_t>(r) : DT_ERROR;
  return *t;
}

// Replaces one part of a stamp and stores the result in *t as well. With a null t the base is 0
// and only the return value carries the result. A part number outside 0..6 changes no field.
int32_t DTDefPart(int32_t* t, int value, int part) {
  int32_t base = t ? *t : 0;
  if (!DTValid(base)) {
    if (t) *t = DT_ERROR;
    return DT_ERROR;
  }
  int f[6];  // year, month, day, hour, minute, second
  DT2DateAndTime(base, &f[2], &f[1], &f[0], &f[3], &f[4], &f[5], nullptr);
  int64_t extra = 0;
  if (part == 0)
    f[0] = FullYear(value);
  else if (part >= 1 && part <= 5)
    f[part] = value;
  else if (part == 6)
    extra = int64_t{value} * 36;  // hundredths of the hour, on top
  int64_t date = DTFromFields(f[0], f[1], f[2]);
  int32_t r = DT_ERROR;
  if (date != DT_ERROR) {
    // Time fields are not limited to their usual range, they carry over: minute 90 set on 10:00
    // gives 11:30.
    int64_t v = date + (int64_t{f[3]} * 60 + f[4]) * 60 + f[5] + extra;
    if (FitsInt(v) && DTValid(static_cast<int32_t>(v))) r = static_cast<int32_t>(v);
  }
  if (t) *t = r;
  return r;
}

int DT2Part(int32_t t, int part) {
  int f[7];  // year, month, day, hour, minute, second, hundredths
  DT2DateAndTime(t, &f[2], &f[1], &f[0], &f[3], &f[4], &f[5], &f[6]);
  return part >= 0 && part <= 6 ? f[part] : 0;
}

// Compares calendar days and ignores the time of day. The sign is the reverse of strcmp: 1 means
// that a lies before b.
int dt_rel(int32_t a, int32_t b) {
  int32_t da = DT2Days(a), db = DT2Days(b);
  return da < db ? 1 : da > db ? -1 : 0;
}

int32_t dt_diff(int32_t a, int32_t b) {
  int32_t da = DT2Days(a), db = DT2Days(b);
  if (da == DT_ERROR || db == DT_ERROR) return DT_ERROR;
  return db - da;
}

// ---- Zone conversions

namespace {

// Seconds of the fields as if they were UTC; false for invalid fields.
bool FieldsToSec(const SYSTEMTIME& st, int64_t* s) {
  if (st.wMonth < 1 || st.wMonth > 12 || st.wDay < 1 || st.wDay > DTMonthLen(st.wMonth, st.wYear) ||
      st.wHour > 23 || st.wMinute > 59 || st.wSecond > 59 || st.wMilliseconds > 999)
    return false;
  *s = ((DaysFromCivil(st.wYear, st.wMonth, st.wDay) * 24 + st.wHour) * 60 + st.wMinute) * 60 +
       st.wSecond;
  return true;
}

bool SecToFields(int64_t s, uint16_t ms, SYSTEMTIME* st) {
  // Floor division keeps the rest within 0..86399 for moments before 1970 too: -1 becomes day -1
  // with rest 86399, which is 23:59:59. The output is written only after the year has passed its
  // check.
  int64_t days = FloorDiv(s, 86400), rest = s - days * 86400;
  int y, m, d;
  CivilFromDays(days, &y, &m, &d);
  if (y < 1 || y > 30827) return false;
  st->wYear = static_cast<uint16_t>(y);
  st->wMonth = static_cast<uint16_t>(m);
  int64_t dow = (days + 4) % 7;  // 1970-01-01 was a Thursday
  st->wDayOfWeek = static_cast<uint16_t>(dow < 0 ? dow + 7 : dow);
  st->wDay = static_cast<uint16_t>(d);
  st->wHour = static_cast<uint16_t>(rest / 3600);
  st->wMinute = static_cast<uint16_t>(rest / 60 % 60);
  st->wSecond = static_cast<uint16_t>(rest % 60);
  st->wMilliseconds = ms;
  return true;
}

// Wall-clock instant (as if UTC, whole minutes) of a transition rule in a year.
bool RuleInYear(const SYSTEMTIME& r, int64_t year, int64_t* wall) {
  if (r.wMonth < 1 || r.wMonth > 12 || r.wHour > 23 || r.wMinute > 59) return false;
  int len = DTMonthLen(r.wMonth, static_cast<int>(year));
  int day = r.wDay;
  if (r.wYear == 0) {
    // Weekday wDayOfWeek of week wDay, week 5 being the last.
    if (r.wDay < 1 || r.wDay > 5 || r.wDayOfWeek > 6) return false;
    int64_t first = DaysFromCivil(year, r.wMonth, 1);
    // Weekday of the first of the month with Sunday as 0, using a floor remainder so that dates
    // before 1970 do not give negative values.
    int firstDow = static_cast<int>(first + 4 - FloorDiv(first + 4, 7) * 7);
    // Takes the first matching weekday and adds whole weeks, then steps back while the day lies
    // past the month's end. The last Sunday of October 2026: the 1st is a Thursday (4), so 1 + 3 +
    // 28 = 32, which becomes 25.
    day = 1 + (r.wDayOfWeek - firstDow + 7) % 7 + (r.wDay - 1) * 7;
    while (day > len) day -= 7;
  } else if (day < 1 || day > len) {
    return false;
  }
  *wall = ((DaysFromCivil(year, r.wMonth, day) * 24 + r.wHour) * 60 + r.wMinute) * 60;
  return true;
}

// Bias in minutes (UTC = local + bias) for an instant given in UTC or as a
// local wall clock.
bool ZoneBias(const TIME_ZONE_INFORMATION& tz, int64_t t, bool local, int64_t* bias) {
  // A month of 0 in either rule means that the zone has no daylight time, so the plain bias
  // applies all year.
  if (tz.StandardDate.wMonth == 0 || tz.DaylightDate.wMonth == 0) {
    *bias = tz.Bias;
    return true;
  }
  const int64_t stdBias = int64_t{tz.Bias} + tz.StandardBias;
  const int64_t dstBias = int64_t{tz.Bias} + tz.DaylightBias;
  // The year of the wall clock in standard time.
  int y;
  CivilFromDays(FloorDiv(local ? t : t - stdBias * 60, 86400), &y, nullptr, nullptr);
  int64_t start, end;  // daylight starts in standard time, ends in daylight time
  if (!RuleInYear(tz.DaylightDate, y, &start) || !RuleInYear(tz.StandardDate, y, &end)) return false;
  // For a UTC instant the transitions are moved to UTC as well, each with the bias in force just
  // before it. With biases of -120 and -180 minutes, a start at 03:00 and an end at 04:00 both
  // fall at 01:00 UTC. A local time is compared with the wall-clock values directly, so one in the
  // repeated hour counts as daylight time.
  if (!local) {
    start += stdBias * 60;
    end += dstBias * 60;
  }
  int64_t at = FloorDiv(t, 60) * 60;  // transitions compare to the minute
  // South of the equator daylight time runs over the turn of the year, so its start lies after its
  // end. The test then accepts both outer parts of the year.
  bool dst = start < end ? at >= start && at < end : at >= start || at < end;
  *bias = dst ? dstBias : stdBias;
  return true;
}

int Refuse() {
  errno = EINVAL;
  return 0;
}

}  // namespace

int SystemTimeToTzSpecificLocalTime2(const TIME_ZONE_INFORMATION* tz, const SYSTEMTIME* utc,
                                     SYSTEMTIME* local) {
  int64_t s;
  if (!utc || !local || !FieldsToSec(*utc, &s)) return Refuse();
  // Without a zone description the system's own zone is used, and tm_gmtoff already contains the
  // daylight shift for that moment.
  if (!tz) {
    time_t tt = static_cast<time_t>(s);
    struct tm tm;
    if (!localtime_r(&tt, &tm)) return Refuse();
    int64_t wall = s + tm.tm_gmtoff;
    return SecToFields(wall, utc->wMilliseconds, local) ? 1 : Refuse();
  }
  int64_t bias;
  if (!ZoneBias(*tz, s, false, &bias)) return Refuse();
  return SecToFields(s - bias * 60, utc->wMilliseconds, local) ? 1 : Refuse();
}

int TzSpecificLocalTimeToSystemTime2(const TIME_ZONE_INFORMATION* tz, const SYSTEMTIME* local,
                                     SYSTEMTIME* utc) {
  int64_t s;
  if (!local || !utc || !FieldsToSec(*local, &s)) return Refuse();
  if (!tz) {
    struct tm tm = {};
    tm.tm_year = local->wYear - 1900;
    tm.tm_mon = local->wMonth - 1;
    tm.tm_mday = local->wDay;
    tm.tm_hour = local->wHour;
    tm.tm_min = local->wMinute;
    tm.tm_sec = local->wSecond;
    tm.tm_isdst = -1;
    // mktime returns -1 both for an error and for the last second of 1969, so errno is cleared
    // beforehand and consulted to tell them apart.
    errno = 0;
    time_t tt = mktime(&tm);
    if (tt == static_cast<time_t>(-1) && errno == EOVERFLOW) return Refuse();
    return SecToFields(tt, local->wMilliseconds, utc) ? 1 : Refuse();
  }
  int64_t bias;
  if (!ZoneBias(*tz, s, true, &bias)) return Refuse();
  return SecToFields(s + bias * 60, local->wMilliseconds, utc) ? 1 : Refuse();
}

// ---- Exported period functions

TS_EXPORT void Second2SystemTime(uint32_t seconds, SYSTEMTIME* st) {
  if (st) tm2SYSTEMTIME(seconds, st);
}

TS_EXPORT uint32_t SystemTime2Second(const SYSTEMTIME* st) {
  if (!st) return static_cast<uint32_t>(ts::Now());
  return LocalToSec(st->wYear, st->wMonth, st->wDay, st->wHour, st->wMinute, st->wSecond);
}

TS_EXPORT double Second2OLE(uint32_t seconds) { return Mrk2OLE(seconds); }

namespace {

// Local wall-clock fields to seconds with a year that may lie far away.
uint32_t FieldsToLocal(int64_t year, int64_t month, int64_t day, int hour) {
  // Keeps the year within the int range for the casts below and turns far shifts into the error
  // value 0.
  if (year < 1800 || year > 2200) return 0;
  return LocalToSec(static_cast<int>(year), static_cast<int>(month), static_cast<int>(day), hour, 0,
                    0);
}

}  // namespace

// Returns the start of the period containing the given moment, moved by shift periods. The first
// switch sets the fields to the period start and corrects the count k, the second moves by k, and
// the fields are then converted back. Working on calendar fields keeps the start at the right
// wall-clock hour even when a day lasts 23 or 25 hours.
TS_EXPORT uint32_t ReduceSecond(uint32_t seconds, int period, int shift) {
  if (period == PERIOD_NONE) return seconds;
  // Outside the named codes, period is a length in seconds counted from 1970. With 7300 seconds,
  // period 3600 and shift -1, the result is (2 - 1) * 3600 = 3600. Results that do not fit in 32
  // unsigned bits become 0.
  if (period < PERIOD_DAY || period > PERIOD_CALCMONTH) {
    uint32_t p = static_cast<uint32_t>(period);
    int64_t r = (int64_t{seconds / p} + shift) * int64_t{p};
    return r < 0 || r > int64_t{UINT32_MAX} ? 0 : static_cast<uint32_t>(r);
  }
  SYSTEMTIME st;
  Second2SystemTime(seconds, &st);
  int64_t year = st.wYear, month = st.wMonth, day = st.wDay, k = shift;
  int hour = st.wHour;
  const int dayHour = CALCDAYH, monthDay = CALCMOND;
  switch (period) {
    case PERIOD_DAY:
      hour = 0;
      break;
    case PERIOD_MONTH:
      day = 1, hour = 0;
      break;
    case PERIOD_QUARTER:
      month = (month - 1) / 3 * 3 + 1, day = 1, hour = 0;
      break;
    case PERIOD_YEAR:
      month = 1, day = 1, hour = 0;
      break;
    case PERIOD_WEEK:  // weeks start on Monday
      hour = 0;
      // From here k counts days, including the way back to Monday. A Wednesday (3) with shift 0
      // gives -2, and a Sunday counts as 7 and gives -6.
      k = k * 7 - (st.wDayOfWeek == 0 ? 7 : st.wDayOfWeek) + 1;
      break;
    case PERIOD_CALCDAY:
      // Before the starting hour the previous calculation day is still running: with hour 9, 08:30
      // on the 5th belongs to the day that began on the 4th at 09:00.
      if (hour < dayHour) --k;
      hour = dayHour;
      break;
    case PERIOD_CALCMONTH:
      if (day < monthDay || (day == monthDay && hour < dayHour)) --k;
      day = monthDay, hour = dayHour;
      break;
  }
  // Move by k whole periods at once.
  switch (period) {
    case PERIOD_DAY:
    case PERIOD_WEEK:
    case PERIOD_CALCDAY: {
      int64_t days = DaysFromCivil(year, month, day) + k;
      if (days < -100000 || days > 100000) return 0;
      int y, m, d;
      CivilFromDays(days, &y, &m, &d);
      year = y, month = m, day = d;
      break;
    }
    case PERIOD_MONTH:
    case PERIOD_CALCMONTH:
    case PERIOD_QUARTER: {
      // Months are counted continuously so that a shift crosses years correctly. January 2026
      // minus one is 24311, which splits into year 2025 and month 12.
      int64_t months = year * 12 + month - 1 + k * (period == PERIOD_QUARTER ? 3 : 1);
      year = FloorDiv(months, 12);
      month = months - year * 12 + 1;
      break;
    }
    case PERIOD_YEAR:
      year += k;
      break;
  }
  return FieldsToLocal(year, month, day, hour);
}

TS_EXPORT int Second2Ind(uint32_t seconds, int period) {
  return PeriodIndex(seconds, period, CALCDAYH, CALCMOND);
}

TS_EXPORT int Second2IndGmt(uint32_t seconds, int period) {
  struct tm tm;
  switch (period) {
    case PERIOD_NONE:
      return static_cast<int>(seconds);
    case PERIOD_DAY:
      return static_cast<int>(seconds / 86400);
    case PERIOD_MONTH:
    case PERIOD_QUARTER:
    case PERIOD_YEAR: {
      if (!UtcFields(seconds, &tm)) return DT_ERROR;
      // Months since January 1970: March 1971 is 14, its quarter is 14 / 3 = 4 and its year is 1.
      int months = (tm.tm_year - 70) * 12 + tm.tm_mon;
      return period == PERIOD_MONTH ? months : period == PERIOD_QUARTER ? months / 3 : tm.tm_year - 70;
    }
    case PERIOD_WEEK:
      return static_cast<int>(seconds / 86400 / 7);
    case PERIOD_CALCDAY:
    case PERIOD_CALCMONTH:
      return Second2Ind(seconds, period);
    default:
      return static_cast<int>(seconds / static_cast<uint32_t>(period));
  }
}

// ---- Date texts

namespace {

// A signed decimal number at p; with whole set, nothing may follow it.
bool ReadNumber(const char* p, bool whole, int* n) {
  // The first character is checked here because strtol would skip leading blanks and accept them.
  // The INT range is tested separately, since long can be wider than int.
  const char* q = p;
  if (*q == '+' || *q == '-') ++q;
  if (*q < '0' || *q > '9') return false;
  errno = 0;
  char* end;
  long v = std::strtol(p, &end, 10);
  if (errno == ERANGE || v < INT_MIN || v > INT_MAX || (whole && *end)) return false;
  *n = static_cast<int>(v);
  return true;
}

}  // namespace

// Accepts a word followed directly by a signed shift, such as "HOUR-1" for the start of the
// previous hour. Case is ignored, text after the number is allowed, and a word without a number
// gives REDUCE_BAD_TEXT.
uint32_t ReduceSecond2(uint32_t seconds, const char* text) {
  static const struct {
    const char* word;
    int period;
  } kWords[] = {{"HOUR", 3600}, {"DAY", PERIOD_DAY}, {"MONTH", PERIOD_MONTH}};
  if (!text) return REDUCE_BAD_TEXT;
  for (const auto& w : kWords) {
    size_t len = std::strlen(w.word);
    int n;
    if (strncasecmp(text, w.word, len) == 0 && ReadNumber(text + len, false, &n))
      return ReduceSecond(seconds, w.period, n);
  }
  return REDUCE_BAD_TEXT;
}

// An empty text counts as digits only and gives 1, while NULL gives 0.
int IsPureDigit(const char* text) {
  if (!text) return 0;
  for (; *text; ++text)
    if (*text < '0' || *text > '9') return 0;
  return 1;
}

// Reads a year-first date with an optional time after 'T' and returns how many fields were read:
// "2024.03.05T12:30" gives 5. Fields that are not reached keep their defaults, and null output
// pointers are skipped.
int ParseDate(const char* text, int* year, int* month, int* day, int* hour, int* minute,
              int* second) {
  char buf[129] = {};
  if (text) std::strncpy(buf, text, 128);
  for (char* p = buf; *p; ++p)
    if (*p == '.') *p = '/';
  // year, month, day, hour, minute, second; unread: 0, 1, 1, 0, 0, 0
  int f[6] = {0, 1, 1, 0, 0, 0};
  int fields = 0;
  // The time part is cut off first, so the choice of date format below looks at the date alone.
  if (char* t = std::strchr(buf, 'T')) {
    *t++ = 0;
    int got;
    if (std::strchr(t, ':')) {
      // These positions enclose the seconds text, because %n stores an offset and is not counted
      // in the result. "12:30:45123" has five digits there, so 45123 is divided by 1000 to give
      // 45.
      int secAt = -1, secEnd = -1;
      got = std::sscanf(t, "%d:%d:%n%d%n", &f[3], &f[4], &secAt, &f[5], &secEnd);
      // A seconds field of more than two digits carries milliseconds.
      if (got == 3) {
        int digits = 0;
        for (int i = secAt; i < secEnd; ++i) digits += t[i] >= '0' && t[i] <= '9';
        if (digits > 2) f[5] /= 1000;
      }
    } else {
      got = std::sscanf(t, "%2d%2d%2d", &f[3], &f[4], &f[5]);
    }
    // sscanf returns a negative value for empty input, which must not lower the count.
    fields += got > 0 ? got : 0;
  }
  int got;
  if (std::strchr(buf, '/'))
    got = std::sscanf(buf, "%d/%d/%d", &f[0], &f[1], &f[2]);
  else if (std::strchr(buf, '-'))
    got = std::sscanf(buf, "%d-%d-%d", &f[0], &f[1], &f[2]);
  else
    got = std::sscanf(buf, "%4d%2d%2d", &f[0], &f[1], &f[2]);
  fields += got > 0 ? got : 0;
  Set(year, f[0]);
  Set(month, f[1]);
  Set(day, f[2]);
  Set(hour, f[3]);
  Set(minute, f[4]);
  Set(second, f[5]);
  return fields;
}

// Turns a keyword or a date text into seconds, with 0 for failure. The number after DAY or MONTH
// counts backwards, so "DAY3" is midnight three days ago and "DAY-1" is tomorrow. These two words
// must be upper case, unlike the three fixed keywords. The catch-all keeps exceptions from leaving
// the exported function.
TS_EXPORT uint32_t ScanDate(const char* text) {
  if (!text) return 0;
  try {
    struct tm now;
    if (!LocalFields(static_cast<uint32_t>(ts::Now()), &now)) return 0;
    const int y = now.tm_year + 1900, m = now.tm_mon + 1, d = now.tm_mday;
    int n;
    if (strcasecmp(text, "CURDAY") == 0) return LocalToSec(y, m, d, 0, 0, 0);
    // On the first of a month this passes day 0, and LASTMON passes month 0 in January, so both
    // depend on LocalToSec carrying such values into the previous month or year.
    if (strcasecmp(text, "LASTDAY") == 0) return LocalToSec(y, m, d - 1, 0, 0, 0);
    if (strcasecmp(text, "LASTMON") == 0) return LocalToSec(y, m - 1, 1, 0, 0, 0);
    // Far shifts are refused here: mktime would overflow its fields.
    if (std::strncmp(text, "DAY", 3) == 0 && ReadNumber(text + 3, true, &n))
      return n > -1000000 && n < 1000000 ? LocalToSec(y, m, d - n, 0, 0, 0) : 0;
    if (std::strncmp(text, "MONTH", 5) == 0 && ReadNumber(text + 5, true, &n))
      return n > -100000 && n < 100000 ? LocalToSec(y, m - n, 1, 0, 0, 0) : 0;
    int year, month, day, hour, minute, second;
    ParseDate(text, &year, &month, &day, &hour, &minute, &second);
    // ParseDate leaves the year at 0 when it reads no date, so unknown words end here.
    if (year < 1) return 0;
    uint32_t t = MakeSec(year, month, day, hour, minute, second);
    if (!t)
      DebugMsg("MakeSec() error for year=%d mon=%d day=%d hour=%d min=%d sec=%d", year, month, day,
               hour, minute, second);
    return t;
  } catch (...) {
    return 0;
  }
}
