// COSEM date-time conversion and display.
#include "CosemTime.h"

#include <cstdio>
#include <ctime>

#include "times.h"

namespace {

struct Fields {
  int year, month, day, hour, minute, second;
};

Fields Substituted(const utc* t) {
  Fields f;
  // The bytes 07 E8 give 0x07E8 = 2024. One 0xFF byte is enough for the substitute year; 1992 is a
  // leap year, so 29 February remains a real date.
  f.year = t->year[0] == 0xFF || t->year[1] == 0xFF ? 1992 : (t->year[0] << 8) | t->year[1];
  f.month = t->month == 0xFF ? 1 : t->month;
  f.day = t->day == 0xFF ? 1 : t->day;
  f.hour = t->hour == 0xFF ? 0 : t->hour;
  f.minute = t->minute == 0xFF ? 0 : t->minute;
  f.second = t->second == 0xFF ? 0 : t->second;
  return f;
}

// The int16_t cast brings in the sign: FF 4C is -180.
int Deviation(const utc* t) { return static_cast<int16_t>((t->deviation[0] << 8) | t->deviation[1]); }

}  // namespace

uint32_t CosemTime2Mrk(const utc* t) {
  if (!t) return 0;
  const Fields f = Substituted(t);
  return MakeSec(f.year, f.month, f.day, f.hour, f.minute, f.second);
}

// The windows-style bias counts minutes west of UTC, the deviation minutes east, hence the minus
// in the comparison. With deviation 180, shift 60 and the daylight bit set, a reading of 12:00
// becomes 08:00 UTC.
uint32_t CosemTime2Mrk(const utc* t, int deviation, int dstShift) {
  if (!t) return 0;
  const Fields f = Substituted(t);
  // The standard bias of this computer's zone: the summer-time offset
  // must not count.
  TIME_ZONE_INFORMATION tz = {};
  GetSystemZone(&tz, f.year);
  if (tz.Bias + tz.StandardBias != -deviation) return CosemTime2Mrk(t);
  // The fields are first taken as if they were UTC and corrected below. Signed 64 bits let a
  // result before 1970 show as negative; it is returned as 0.
  int64_t s = MakeSecGMT(f.year, f.month, f.day, f.hour, f.minute, f.second);
  if (t->status & 0x80) s -= int64_t{dstShift} * 60;
  s -= int64_t{deviation} * 60;
  return s < 0 || s > UINT32_MAX ? 0 : static_cast<uint32_t>(s);
}

uint32_t CosemTime2Mrk(const SYSTEMTIME* local, const TIME_ZONE_INFORMATION* zone) {
  if (!local) return 0;
  // A 0 from MakeSec3 counts as "not converted" and leads to the local form.
  const uint32_t t = MakeSec3(local->wYear, local->wMonth, local->wDay, local->wHour, local->wMinute,
                              local->wSecond, zone);
  if (t) return t;
  return MakeSec(local->wYear, local->wMonth, local->wDay, local->wHour, local->wMinute, local->wSecond);
}

void Mrk2CosemTime(uint32_t seconds, utc* t) {
  uint8_t dt[6];
  Mrk2DtTm(seconds, dt);
  // The third byte counts years from 1900: 124 is 2024, stored as 07 E8.
  const int year = 1900 + dt[2];
  t->year[0] = static_cast<uint8_t>(year >> 8);
  t->year[1] = static_cast<uint8_t>(year);
  t->month = dt[1];
  t->day = dt[0];
  t->weekday = 0xFF;
  t->hour = dt[3];
  t->minute = dt[4];
  t->second = dt[5];
  t->hundredths = 0;
}

char* PrintCosemTime(const utc* t, char* text, size_t size) {
  if (!size) return text;
  int n = snprintf(text, size, "%02d/%02d/%04d %02d:%02d:%02d", t->day, t->month, (t->year[0] << 8) | t->year[1],
                   t->hour, t->minute, t->second);
  // snprintf returns the length it wanted, so n can pass size after a cut; later parts are then
  // skipped and the text stays terminated.
  const auto put = [&](const char* part) {
    if (n >= 0 && static_cast<size_t>(n) < size) n += snprintf(text + n, size - n, "%s", part);
  };
  char part[16];
  if (t->hundredths >= 1 && t->hundredths <= 254) put((snprintf(part, sizeof part, ".%02d", t->hundredths), part));
  put(" [");
  // 0x8000 means the deviation is not specified, so no Dev is shown.
  if (!(t->deviation[0] == 0x80 && t->deviation[1] == 0))
    put((snprintf(part, sizeof part, " Dev=%d", Deviation(t)), part));
  if (t->status & 0x01) put(" INVALID");
  if (t->status & 0x02) put(" DOUBTFUL");
  if (t->status & 0x04) put(" DIFFRNT");
  if (t->status & 0x80) put(" DAYLIGHT");
  put("]");
  return text;
}
