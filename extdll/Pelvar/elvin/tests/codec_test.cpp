// ELVIN date and time words and the value codings of the profiles.
#include <gtest/gtest.h>

#include <string>

#include "TzPin.h"
#include "elvin/Elvin.h"
#include "times.h"

namespace {

TEST(ElvinCodings, LoadProfileValues) {
  EXPECT_EQ(ElvRc0200(0x0000), 0);
  EXPECT_EQ(ElvRc0200(0x1FFF), 8191);
  EXPECT_EQ(ElvRc0200(0x2000), 8192);
  EXPECT_EQ(ElvRc0200(0x3FFF), 16383);
  EXPECT_EQ(ElvRc0200(0x4000), 16384);  // exponent 2: 0x2000 doubled
  EXPECT_EQ(ElvRc0200(0xFFFF), 16383.0 * 64);
}

TEST(ElvinCodings, ParameterProfileValues) {
  EXPECT_EQ(ElvRc0220(0x9000), -4096);
  EXPECT_EQ(ElvRc0220(0x0000), 2048);  // no special value for zero
  EXPECT_EQ(ElvRc0220(0x1000), 4096);
  EXPECT_EQ(ElvRc0220(0x7FFF), 8191.0 * 64);
  EXPECT_EQ(ElvRc0220(0x8FFF), -4095.5);
}

TEST(ElvinCodings, DateAndTimeWords) {
  tk::TzPin tz("Europe/Berlin");
  // 0x3B + 1: the 60th day of 2017.
  EXPECT_EQ(TmElvin(0x2A3B, 0), MakeSec(2017, 3, 1, 0, 0, 0));
  EXPECT_EQ(TmElvin(28 << 9 | 73, 43199), MakeSec(2024, 3, 14, 23, 59, 58));
  // Summer time: the local wall clock counts.
  EXPECT_EQ(TmElvin(28 << 9 | 181, 6 * 1800), MakeSec(2024, 6, 30, 6, 0, 0));

  pkdata date = 0;
  uint16_t time = 0;
  EXPECT_EQ(Tm2Elvin(MakeSec(2017, 3, 1, 13, 0, 1), &date, &time), 1);
  EXPECT_EQ(date, 0x2A3B);
  EXPECT_EQ(time, 23400);
  Tm2Elvin(MakeSec(2024, 12, 31, 23, 59, 59), &date, nullptr);
  EXPECT_EQ(date, 28 << 9 | 365);
}

TEST(ElvinCodings, RequestWordsAndTables) {
  char w[5];
  elvin::Wire(0x1234, w);
  EXPECT_STREQ(w, "3412");
  elvin::Wire(0x0032, w);
  EXPECT_STREQ(w, "3200");
  EXPECT_EQ(Tprm[0], 1);
  EXPECT_EQ(Tprm[4], 10);
  EXPECT_EQ(Tprm[7], 60);
  EXPECT_STREQ(PhOnOff[0], "нет");
  EXPECT_STREQ(PhOnOff[5], "A,C");
  EXPECT_STREQ(PhOnOff[7], "A,B,C");
  EXPECT_STREQ(EndOfDataLP_ELV, ")\x03");
}

}  // namespace
