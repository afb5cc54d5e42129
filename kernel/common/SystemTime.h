// The Windows calendar records that host programs and drivers exchange with
// the kernel, with their Windows field layout.
#pragma once

#include <cstddef>
#include <cstdint>

struct SYSTEMTIME {
  uint16_t wYear;  // four digits
  uint16_t wMonth;  // 1..12
  uint16_t wDayOfWeek;  // 0 = Sunday
  uint16_t wDay;
  uint16_t wHour;
  uint16_t wMinute;
  uint16_t wSecond;
  uint16_t wMilliseconds;
};
static_assert(sizeof(SYSTEMTIME) == 16);
static_assert(offsetof(SYSTEMTIME, wDayOfWeek) == 4 && offsetof(SYSTEMTIME, wDay) == 6);
static_assert(offsetof(SYSTEMTIME, wMilliseconds) == 14);

// A zone's rules. Biases are minutes, UTC = local + bias. A transition date
// with wYear 0 means weekday wDayOfWeek of week wDay (5 = last) of wMonth;
// wMonth 0 in StandardDate means the zone has no daylight saving.
// DaylightDate is given in local standard time, StandardDate in local
// daylight time.
struct TIME_ZONE_INFORMATION {
  int32_t Bias;
  char16_t StandardName[32];
  SYSTEMTIME StandardDate;
  int32_t StandardBias;
  char16_t DaylightName[32];
  SYSTEMTIME DaylightDate;
  int32_t DaylightBias;
};
static_assert(sizeof(TIME_ZONE_INFORMATION) == 172);
static_assert(offsetof(TIME_ZONE_INFORMATION, StandardDate) == 68);
static_assert(offsetof(TIME_ZONE_INFORMATION, StandardBias) == 84);
static_assert(offsetof(TIME_ZONE_INFORMATION, DaylightDate) == 152);
static_assert(offsetof(TIME_ZONE_INFORMATION, DaylightBias) == 168);
