/*
 * Converts between UTC seconds, calendar fields, packed records and text, on top of shared
 * calendar routines such as LocalFields, UtcFields and AbsDay0. For text and six-byte records,
 * seconds are first broken into a tm, which goes to one common writer, Format or tm2DtTm. A null
 * tm is how a failed conversion reaches these writers, and they then put out a placeholder or
 * zeros. In the other direction MakeSec3 counts the fields as 64-bit seconds, applies the zone's
 * biases and narrows the sum last. Nothing is kept here between calls.
 */
#include "times.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

#include "Clock.h"

namespace {

// Kernel defaults of the accounting day and month.
constexpr int kCalcDayHour = 9;
constexpr int kCalcMonthDay = 1;

// The % operator takes the sign of the dividend, so days before day 0 need the correction: -3 % 7
// is -3, which becomes 4.
int FloorMod(int64_t a, int b) {
  int64_t r = a % b;
  return static_cast<int>(r < 0 ? r + b : r);
}

// Seconds of calendar fields counted without a zone, as 64 bits.
int64_t WallSeconds(int year, int month, int day, int hour, int minute, int second) {
  return ((int64_t{AbsDay0(day, month, year)} * 24 + hour) * 60 + minute) * 60 + second;
}

// A time outside 32 bits becomes 0, the failure value, and not the nearest bound.
uint32_t Clamp32(int64_t t) {
  return t < 0 || t > int64_t{UINT32_MAX} ? 0 : static_cast<uint32_t>(t);
}

int Format(char* out, size_t size, const char* format, const struct tm* tm) {
  if (!out || size == 0) return 0;
  size = std::min<size_t>(size, 64);
  size_t n = 0;
  if (tm) {
    n = strftime(out, size, format, tm);
    // strftime returns 0 when the text does not fit and leaves the buffer undefined, so it is
    // terminated here.
    if (n == 0) out[0] = 0;
  } else {
    n = static_cast<size_t>(snprintf(out, size, "(none)"));
    // snprintf returns the length it wanted: with size 4 it writes "(no" and returns 6, which is
    // cut to 3.
    n = std::min(n, size - 1);
  }
  return static_cast<int>(n);
}

}  // namespace

uint32_t ConvToSec(const SYSTEMTIME* st) {
  if (!st) return static_cast<uint32_t>(ts::Now());
  return LocalToSec(st->wYear, st->wMonth, st->wDay, st->wHour, st->wMinute, st->wSecond);
}

void Date2SYSTEMTIME(int year, int month, int day, int hour, int minute, int second,
                     SYSTEMTIME* out) {
  *out = SYSTEMTIME{static_cast<uint16_t>(year),  static_cast<uint16_t>(month),
                    0,
                    static_cast<uint16_t>(day),   static_cast<uint16_t>(hour),
                    static_cast<uint16_t>(minute), static_cast<uint16_t>(second),
                    0};
}

int GetLastSunday(int year, int month) {
  year = FullYear(year);
  const int last = DTMonthLen(month, year);
  // Day 0 was a Thursday, hence the 4. April 2024 ends on day 19843: 19843 mod 7 is 5, (5 + 4) % 7
  // is 2 (Tuesday), and 30 - 2 gives the 28th.
  const int weekday = (FloorMod(AbsDay0(last, month, year), 7) + 4) % 7;  // 0 = Sunday
  return last - weekday;
}

uint32_t MakeSec3(int year, int month, int day, int hour, int minute, int second,
                  const TIME_ZONE_INFORMATION* tz) {
  if (!tz) return MakeSec(year, month, day, hour, minute, second);
  year = FullYear(year);
  const int64_t local = WallSeconds(year, month, day, hour, minute, second);
  // Biases are minutes to add to local time to reach UTC, so a zone one hour east has Bias -60.
  int64_t t = local + int64_t{tz->Bias} * 60;
  const SYSTEMTIME& on = tz->DaylightDate;
  const SYSTEMTIME& off = tz->StandardDate;
  // Month 0 in either record means that the zone has no daylight saving.
  if (on.wMonth == 0 || off.wMonth == 0) return Clamp32(t + int64_t{tz->StandardBias} * 60);
  const int64_t start = WallSeconds(year, on.wMonth, GetLastSunday(year, on.wMonth), on.wHour,
                                    on.wMinute, on.wSecond);
  const int64_t end = WallSeconds(year, off.wMonth, GetLastSunday(year, off.wMonth), off.wHour,
                                  off.wMinute, off.wSecond);
  // With Bias and DaylightBias -60 and the end at 03:00, on that day 01:59 gets the daylight bias
  // (23:59 UTC the day before), while 02:30 gets neither and is 01:30 UTC.
  if (local < start || local >= end)
    t += int64_t{tz->StandardBias} * 60;
  else if (local < end + int64_t{tz->DaylightBias} * 60)
    t += int64_t{tz->DaylightBias} * 60;
  // The last stretch before the end occurs twice: read as standard time.
  return Clamp32(t);
}

int32_t SetDatum(int32_t* dt, uint16_t* ms, const cp56* cp) {
  // Declared outside the branch because cp may point to it until the return.
  cp56 now;
  if (!cp) {
    Mrk2CP(&now, static_cast<uint32_t>(ts::Now()));
    cp = &now;
  }
  if (ms) *ms = cp->ms;
  // The field's milliseconds include the seconds: 37500 gives second 37.
  int32_t stamp = DTDef(cp->day, cp->mon, cp->year + 1900, cp->hour, cp->min, cp->ms / 1000);
  if (dt) *dt = stamp;
  return stamp;
}

int Second_to_Ind(uint32_t seconds, int period) {
  return PeriodIndex(seconds, period, kCalcDayHour, kCalcMonthDay);
}

int Second2IndGmt(uint32_t seconds, int period) {
  switch (period) {
    case PERIOD_NONE:
      return static_cast<int>(seconds);
    case PERIOD_DAY:
    case PERIOD_MONTH:
    case PERIOD_QUARTER:
    case PERIOD_YEAR: {
      struct tm tm;
      if (!LocalFields(seconds, &tm)) return DT_ERROR;
      const int year = tm.tm_year + 1900;
      // Months since January 1970: March 2024 gives 54 * 12 + 2 = 650, and quarter 216.
      const int months = (year - 1970) * 12 + tm.tm_mon;
      switch (period) {
        case PERIOD_DAY:
          return AbsDay0(tm.tm_mday, tm.tm_mon + 1, year);
        case PERIOD_MONTH:
          return months;
        case PERIOD_QUARTER:
          return months / 3;
        default:
          return year - 1970;
      }
    }
    case PERIOD_WEEK:
      // Counted from the epoch without a zone, so weeks change on Thursdays at 00:00 UTC, unlike
      // the local periods above.
      return static_cast<int>(seconds / 604800);
    default:
      return static_cast<int>(seconds / static_cast<uint32_t>(period));
  }
}

uint32_t CheckTick(uint32_t tick0) {
  const int32_t d = ts::TickDelta(tick0, ts::TickCount());
  // Widened before the negation, since -2^31 has no positive counterpart in 32 bits.
  return d < 0 ? static_cast<uint32_t>(-int64_t{d}) : static_cast<uint32_t>(d);
}

int FormatTime(char* out, size_t size, const char* format, uint32_t seconds) {
  struct tm tm;
  return Format(out, size, format, LocalFields(seconds, &tm) ? &tm : nullptr);
}

int FormatTimeGMT(char* out, size_t size, const char* format, uint32_t seconds) {
  struct tm tm;
  bool ok = seconds < 0x80000000u && UtcFields(seconds, &tm);
  return Format(out, size, format, ok ? &tm : nullptr);
}

void tm2DtTm(uint8_t* dt, const struct tm* tm) {
  if (!tm) {
    std::memset(dt, 0, 6);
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

void Mrk2DtTmGMT(uint32_t seconds, uint8_t* dt) {
  struct tm tm;
  tm2DtTm(dt, seconds < 0x80000000u && UtcFields(seconds, &tm) ? &tm : nullptr);
}

uint32_t ToLocal(uint32_t seconds) {
  struct tm tm;
  if (!LocalFields(seconds, &tm)) return 0;
  // The sum is signed and 64 bits wide: second 3600 in a zone five hours west is -14400, which
  // gives 0.
  return Clamp32(int64_t{seconds} + tm.tm_gmtoff);
}

void Mrk2CP(cp56* cp, uint32_t seconds) {
  struct tm tm;
  if (!LocalFields(seconds, &tm)) {
    std::memset(cp, 0, sizeof *cp);
    return;
  }
  // Even a leap second, 60 * 1000, fits the 16 bits.
  cp->ms = static_cast<uint16_t>(tm.tm_sec * 1000);
  cp->min = static_cast<uint8_t>(tm.tm_min);
  cp->hour = static_cast<uint8_t>(tm.tm_hour);
  cp->day = static_cast<uint8_t>(tm.tm_mday);
  cp->mon = static_cast<uint8_t>(tm.tm_mon + 1);
  cp->year = static_cast<uint8_t>(tm.tm_year);
}
