// COSEM date-times: both conversions to seconds, the way back and the log
// form, on a computer pinned to UTC+3 without summer time.
#include <gtest/gtest.h>

#include <cstring>

#include "TzPin.h"
#include "cosem/CosemTime.h"

namespace {

// Year and deviation are stored high byte first, so 0x1234 becomes 0x12, 0x34. The weekday is
// fixed at 2.
utc Make(int year, int month, int day, int hour, int minute, int second, int hundredths, int deviation, int status) {
  utc t;
  t.year[0] = static_cast<uint8_t>(year >> 8);
  t.year[1] = static_cast<uint8_t>(year);
  t.month = static_cast<uint8_t>(month);
  t.day = static_cast<uint8_t>(day);
  t.weekday = 2;
  t.hour = static_cast<uint8_t>(hour);
  t.minute = static_cast<uint8_t>(minute);
  t.second = static_cast<uint8_t>(second);
  t.hundredths = static_cast<uint8_t>(hundredths);
  t.deviation[0] = static_cast<uint8_t>(deviation >> 8);
  t.deviation[1] = static_cast<uint8_t>(deviation);
  t.status = static_cast<uint8_t>(status);
  return t;
}

constexpr uint32_t k0800Utc = 1435651200;  // 2015-06-30 08:00:00 UTC
constexpr uint32_t k0900Utc = 1435654800;

class CosemTime : public ::testing::Test {
 protected:
  // In a POSIX zone string the sign is reversed: "MSK-3" is three hours ahead of UTC, so local
  // 12:00 is 09:00 UTC.
  tk::TzPin tz{"MSK-3"};
};

// With every byte 0xFF the result is 1992-01-01 00:00 local, three hours before UTC midnight; a
// null pointer gives 0.
TEST_F(CosemTime, UnspecifiedFieldsAreTheStartOf1992Local) {
  utc t;
  memset(&t, 0xFF, sizeof t);
  EXPECT_EQ(CosemTime2Mrk(&t), 694213200u);  // 1991-12-31 21:00 UTC
  EXPECT_EQ(CosemTime2Mrk(nullptr), 0u);
}

// At deviation 180 with status bit 0x80 set, 12:00 loses three hours and then the 60-minute shift,
// giving 08:00 UTC. At 120 the shift is not applied either.
TEST_F(CosemTime, DeviationFormAppliesTheMetersOffsetAndSummerShift) {
  struct {
    int deviation, status, shift;
    uint32_t want;
  } cases[] = {
      {180, 0x80, 60, k0800Utc},  // the meter's summer hour taken off
      {180, 0x00, 60, k0900Utc},
      {120, 0x80, 60, k0900Utc},  // not this computer's bias: read as local time
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.deviation * 1000 + c.status);
    const utc t = Make(2015, 6, 30, 12, 0, 0, 0, 0x8000, c.status);
    EXPECT_EQ(CosemTime2Mrk(&t, c.deviation, c.shift), c.want);
  }
}

TEST_F(CosemTime, ZoneFormConvertsWithTheGivenZone) {
  TIME_ZONE_INFORMATION zone = {};
  zone.Bias = -120;
  // SYSTEMTIME puts the weekday before the day, so 2 is the weekday and 30 the day.
  const SYSTEMTIME local = {2015, 6, 2, 30, 12, 0, 0, 0};
  // Bias is UTC minus local time in minutes, so -120 turns 12:00 into 10:00 UTC. A null zone falls
  // back to the computer's own.
  EXPECT_EQ(CosemTime2Mrk(&local, &zone), k0900Utc + 3600);
  EXPECT_EQ(CosemTime2Mrk(&local, nullptr), k0900Utc);
}

TEST_F(CosemTime, BackToBytesKeepsDeviationAndStatus) {
  // The old hundredths, 77, must come back as 0.
  utc t = Make(1999, 1, 1, 1, 1, 1, 77, 0x1234, 0x81);
  Mrk2CosemTime(k0900Utc, &t);
  const utc want = Make(2015, 6, 30, 12, 0, 0, 0, 0x1234, 0x81);
  EXPECT_EQ(t.weekday, 0xFF);
  // The weekday comes back as 0xFF, so it is levelled before the bytewise comparison.
  t.weekday = want.weekday;
  EXPECT_EQ(memcmp(&t, &want, sizeof t), 0);
}

// Hundredths of 0 and 255 are left out, while 254 is printed. Deviation 0x8000 prints no Dev;
// 0xFFC4 is read as signed, -60.
TEST_F(CosemTime, LogForm) {
  struct {
    utc t;
    const char* want;
  } cases[] = {
      {Make(2015, 6, 30, 12, 0, 0, 0, 0x8000, 0x81), "30/06/2015 12:00:00 [ INVALID DAYLIGHT]"},
      {Make(2015, 6, 30, 12, 0, 0, 255, 0x8000, 0x81), "30/06/2015 12:00:00 [ INVALID DAYLIGHT]"},
      {Make(2015, 6, 30, 12, 0, 5, 7, 0xFFC4, 0x06), "30/06/2015 12:00:05.07 [ Dev=-60 DOUBTFUL DIFFRNT]"},
      {Make(0xFFFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 254, 0, 0), "255/255/65535 255:255:255.254 [ Dev=0]"},
  };
  for (const auto& c : cases) {
    char text[96];
    EXPECT_STREQ(PrintCosemTime(&c.t, text), c.want);
  }
}

}  // namespace
