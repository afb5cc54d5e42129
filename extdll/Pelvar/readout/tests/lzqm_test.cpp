// LZQM readouts: numeric fields, daily and monthly keys, the load profile
// and its period, events, totals and the jobs of the mode.
#include <cmath>
#include <string>
#include <vector>

#include "MemInd.h"
#include "NewObj.h"
#include "ReadoutFixture.h"
#include "readout/MeterTexts.h"
#include "times.h"

namespace {

// A field of `bytes` bytes as the meter writes it: BCD least significant
// byte first, then the biased exponent.
std::string Field(long v, int bytes, int exponent = 0x40) {
  std::string out;
  char t[4];
  for (int b = 0; b < bytes - 1; ++b, v /= 100) {
    snprintf(t, sizeof t, "%02ld", v % 100);
    out += t;
  }
  snprintf(t, sizeof t, "%02X", exponent);
  return out + t;
}

uint32_t Mid(uint32_t code, uint32_t index, int archive) { return Key2MemInd(code << 16 | index, archive); }

class LzqmTest : public ReadoutTest {
 protected:
  void SetUp() override {
    Device("SERNUMB=E12345678", 7);
    snprintf(p->manufacturer, sizeof p->manufacturer, "EMH");
    p->clockKnown = 1;
  }
  // The serial and clock lines, then the mode's lines.
  void Readout(const std::vector<std::string>& lines) {
    std::string text = "0(12345678&1)\r\nDT(061101122000)\r\n";
    for (const std::string& l : lines) text += l + "\r\n";
    text += "!\r\n";
    p->dataSet.assign(text.begin(), text.end());
  }
  std::vector<tst::NewObj> Values() { return tst::NewObjs(Lines()); }
  std::vector<uint32_t> PendingJobs() {
    std::vector<uint32_t> ids;
    for (const QueEntry& e : p->jobs.Snapshot(true)) ids.push_back(e.id);
    return ids;
  }
};

TEST(LzqmFields, Values) {
  const struct {
    const char* text;
    int bytes;
    double value;  // NAN: the no-value marker
  } cases[] = {
      {"56341240", 4, 123456},   {"5634123E", 4, 1234.56}, {"56341242", 4, 12345600},
      {"7856341240", 5, 12345678}, {"0000000040", 5, 0},    {"5634A240", 4, NAN},
      {"563412 0", 4, NAN},        {"5634124G", 4, NAN},
  };
  for (const auto& c : cases) {
    const double v = GetDataLZQM(c.text, c.bytes);
    if (std::isnan(c.value))
      EXPECT_TRUE(NoInfo(&v)) << c.text;
    else
      EXPECT_DOUBLE_EQ(v, c.value) << c.text;
  }
  // Sign 0, exponent from the top byte, bit 23 dropped.
  EXPECT_EQ(DecodeDataLZQM(0x7F000000ul), 1.0f);
  EXPECT_EQ(DecodeDataLZQM(0x7F800000ul), 1.0f);
  EXPECT_EQ(DecodeDataLZQM(0x80400000ul), 3.0f);
  EXPECT_EQ(DecodeDataLZQM(0x7E000000ul), 0.5f);
}

TEST_F(LzqmTest, DayKeysCountSixteenDaysEach) {
  std::vector<std::string> lines;
  for (int d = 0; d < 16; ++d) {
    char head[8];
    snprintf(head, sizeof head, "D0%X(", d);
    std::string l = head;
    for (int i = 0; i < 4; ++i) l += Field(10 * d + i, 4);
    lines.push_back(l + ")");
  }
  lines.push_back("D00(" + Field(500, 4) + Field(501, 4) + Field(502, 4) + Field(503, 4) + ")");
  Readout(lines);
  // A job of the mode's group that nothing answers, and one of another.
  ASSERT_EQ(d.QueAdd(dev, Mid(0xD, 33, 1), kNow - 86400), 1);
  ASSERT_EQ(d.QueAdd(dev, Mid(6, 0, 1), kNow - 86400), 1);
  ASSERT_EQ(d.EMH_LZQM_Data(dev, 'D'), 1);
  const auto v = Values();
  ASSERT_EQ(v.size(), 68u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(v[i].mid, Mid(0xD, i, 0));
    EXPECT_FALSE(v[i].archive);
    EXPECT_EQ(v[i].time, kNow);
    EXPECT_EQ(v[i].value, i);
  }
  // Key 03: three days back, over the change to standard time.
  EXPECT_EQ(v[12].mid, Mid(0xD, 0, 1));
  EXPECT_TRUE(v[12].archive);
  EXPECT_EQ(v[12].time, MakeSec(2006, 10, 29, 0, 0, 0));
  EXPECT_EQ(v[12].value, 30);
  // Key 00 again: 16 days back.
  EXPECT_EQ(v[64].time, MakeSec(2006, 10, 16, 0, 0, 0));
  EXPECT_TRUE(v[64].archive);
  EXPECT_EQ(v[67].mid, Mid(0xD, 3, 1));
  EXPECT_EQ(v[67].value, 503);
  EXPECT_EQ(PendingJobs(), std::vector<uint32_t>{Mid(6, 0, 1)});
}

TEST_F(LzqmTest, MonthlyKeysAndTheClock) {
  p->clockKnown = 0;
  Readout({"E12(" + Field(7, 5) + ")"});
  ASSERT_EQ(d.EMH_LZQM_Data(dev, '7'), 1);
  const auto v = Values();
  ASSERT_EQ(v.size(), 2u);
  // The meter's clock (12:20:00 on the meter, now 12:20:00).
  EXPECT_EQ(v[0].mid, 500u);
  EXPECT_EQ(v[0].value, 0);
  // Mode '7': 5-byte fields, g 1, age 2: the month two back.
  EXPECT_EQ(v[1].mid, Mid(7, 10, 1));
  EXPECT_EQ(v[1].time, MakeSec(2006, 9, 1, 0, 0, 0));
  EXPECT_EQ(v[1].value, 7);
}

// Days and months are named by how far back they lie on the meter's clock
// (its DT line): a meter already in another day or month than the computer
// (12:20 on 1 November) has them filed by its own day, ahead or behind.
TEST_F(LzqmTest, DaysAndMonthsCountBackFromTheMetersClock) {
  const struct {
    const char* clock;  // DT line
    char mode;
    const char* head;
    uint32_t time;  // of the stored values
  } cases[] = {
      {"061101122000", 'D', "D01(", MakeSec(2006, 10, 31, 0, 0, 0)},
      {"061102001000", 'D', "D01(", MakeSec(2006, 11, 1, 0, 0, 0)},   // ahead, past midnight
      {"061104122000", 'D', "D01(", MakeSec(2006, 11, 3, 0, 0, 0)},   // three days ahead
      {"061031235000", 'D', "D01(", MakeSec(2006, 10, 30, 0, 0, 0)},  // behind
      {"061031235000", 'E', "E11(", MakeSec(2006, 9, 1, 0, 0, 0)},    // behind, in the month before
      {"061201001000", 'E', "E11(", MakeSec(2006, 11, 1, 0, 0, 0)},   // ahead, in the next month
  };
  for (const auto& c : cases) {
    const std::string text = std::string("0(12345678&1)\r\nDT(") + c.clock + ")\r\n" + c.head + Field(1, 4) +
                             Field(2, 4) + Field(3, 4) + Field(4, 4) + ")\r\n!\r\n";
    p->dataSet.assign(text.begin(), text.end());
    ASSERT_EQ(d.EMH_LZQM_Data(dev, c.mode), 1) << c.clock;
    std::vector<tst::NewObj> v;
    for (const auto& x : Values())
      if (x.mid != 500) v.push_back(x);
    ASSERT_EQ(v.size(), 4u) << c.clock;
    for (const auto& x : v) {
      EXPECT_TRUE(x.archive) << c.clock;
      EXPECT_EQ(x.time, c.time) << c.clock << " " << c.mode;
    }
  }
}

// The load profile of a meter already past midnight: its today (one
// interval begun, none ended) files nothing, its yesterday is the
// computer's today.
TEST_F(LzqmTest, TheProfileOfAMeterPastMidnightIsFiledByItsDays) {
  std::string today = "P00(", yesterday = "P01(";
  for (int j = 0; j < 96; ++j) {
    today += Field(j, 4);
    yesterday += Field(1000 + j, 4);
  }
  const std::string text = "0(12345678&1)\r\nDT(061102001000)\r\n" + today + ")\r\n" + yesterday + ")\r\n!\r\n";
  p->dataSet.assign(text.begin(), text.end());
  ASSERT_EQ(d.EMH_LZQM_Data(dev, '2'), 1);
  std::vector<tst::NewObj> v;
  for (const auto& x : Values())
    if (x.mid != 500) v.push_back(x);
  ASSERT_EQ(v.size(), 96u);
  EXPECT_EQ(v[0].time, MakeSec(2006, 11, 1, 0, 0, 0));
  EXPECT_EQ(v[0].value, 1000);
  EXPECT_EQ(v[95].time, MakeSec(2006, 11, 1, 23, 45, 0));
  EXPECT_EQ(v[95].value, 1095);
}

TEST_F(LzqmTest, WithoutTheDateLineNothingIsPublishedButTheJobsAreDone) {
  p->dataSet.clear();
  const std::string text = "0(12345678&1)\r\nXX(1)\r\nD00(" + Field(1, 4) + ")\r\n";
  p->dataSet.assign(text.begin(), text.end());
  ASSERT_EQ(d.QueAdd(dev, Mid(0xD, 0, 0), 1), 1);
  ASSERT_EQ(d.EMH_LZQM_Data(dev, 'D'), 1);
  EXPECT_TRUE(Values().empty());
  EXPECT_TRUE(PendingJobs().empty());
}

TEST_F(LzqmTest, ProfilePeriodFromTheLinesOfToday) {
  const auto line = [](const char* head, int count, int base) {
    std::string l = head;
    for (int j = 0; j < count; ++j) l += Field(base + j, 4);
    return l + ")";
  };
  const uint32_t today = MakeSec(2006, 11, 1, 0, 0, 0), yesterday = MakeSec(2006, 10, 31, 0, 0, 0);
  {
    // One line of 96 values today: 15 minutes; today's values up to the
    // running quarter (12:15), then yesterday's.
    Readout({line("P00(", 96, 0), line("P01(", 96, 1000)});
    ASSERT_EQ(d.EMH_LZQM_Data(dev, '2'), 1);
    const auto v = Values();
    ASSERT_EQ(v.size(), 49u + 96u);
    for (const auto& x : v) {
      EXPECT_EQ(x.mid, Mid(2, 0, 1));
      EXPECT_EQ(x.period, 900);
    }
    EXPECT_EQ(v[0].time, today);
    EXPECT_EQ(v[48].time, today + 48 * 900);
    EXPECT_EQ(v[48].value, 48);
    EXPECT_EQ(v[49].time, yesterday);
    EXPECT_EQ(v[49].value, 1000);
    EXPECT_EQ(v[144].time, yesterday + 95 * 900);
  }
  {
    // Two lines a day: the second one goes on from the first.
    Readout({line("P00(", 48, 0), line("P00(", 48, 48), line("P01(", 48, 1000), line("P01(", 48, 2000)});
    ASSERT_EQ(d.EMH_LZQM_Data(dev, '3'), 1);
    const auto v = Values();
    ASSERT_EQ(v.size(), 49u + 96u);
    EXPECT_EQ(v[0].mid, Mid(3, 0, 1));
    EXPECT_EQ(v[49 + 48].time, yesterday + 48 * 900);
    EXPECT_EQ(v[49 + 48].value, 2000);
  }
  const struct {
    std::vector<std::string> lines;
    const char* error;
  } bad[] = {
      {{line("P00(", 97, 0), line("P01(", 97, 0)}, "[-4] Невозможно определить период ГН (14.845361 минут)"},
      {{line("P01(", 96, 0)}, "[-4] Невозможно определить период ГН (0.000000 минут)"},
      {{line("P00(", 96, 0), "P01(1234567)"}, "[-4] В строке #4 некорректная длина данных"},
      {{"P00(" + Field(1, 4), "P01()"}, "[-4] В строке #3 отсутствует '(' либо ')'"},
  };
  for (const auto& c : bad) {
    Readout(c.lines);
    EXPECT_EQ(d.EMH_LZQM_Data(dev, '2'), -4);
    EXPECT_EQ(LastError(), c.error);
    EXPECT_TRUE(Values().empty());
  }
}

TEST_F(LzqmTest, EventsTotalsAndInstantaneousValues) {
  Readout({"M1(061031080000061031093000)", "ML(1.30.30)", "MS(7)", "ML(2)"});
  ASSERT_EQ(d.EMH_LZQM_Data(dev, '9'), 1);
  auto v = Values();
  ASSERT_EQ(v.size(), 5u);
  EXPECT_EQ(v[0].mid, Mid(9, 0, 0));
  EXPECT_EQ(v[0].value, 0);
  EXPECT_EQ(v[0].time, MakeSec(2006, 10, 31, 8, 0, 0));
  EXPECT_EQ(v[1].value, 1);
  EXPECT_EQ(v[1].time, MakeSec(2006, 10, 31, 9, 30, 0));
  EXPECT_EQ(v[2].mid, Mid(9, 1, 0));
  EXPECT_DOUBLE_EQ(v[2].value, 90.5);
  EXPECT_EQ(v[2].time, kNow);
  EXPECT_EQ(v[3].mid, Mid(9, 2, 0));
  EXPECT_EQ(v[3].value, 7);
  EXPECT_EQ(v[4].value, 120);

  const std::string four = Field(1, 5) + Field(2, 5) + Field(3, 5) + Field(4, 5);
  Readout({"X20(" + four + ")", "X11(" + four + ")", "X12(" + four + ")", "X13(" + four + ")"});
  ASSERT_EQ(d.EMH_LZQM_Data(dev, '8'), 1);
  v = Values();
  ASSERT_EQ(v.size(), 12u);
  EXPECT_EQ(v[0].mid, Mid(8, 20, 0));
  EXPECT_EQ(v[3].mid, Mid(8, 23, 0));
  EXPECT_EQ(v[4].mid, Mid(8, 40, 0));
  EXPECT_EQ(v[4].time, kNow);
  EXPECT_EQ(v[8].mid, Mid(8, 50, 1));
  EXPECT_EQ(v[8].time, MakeSec(2006, 10, 1, 0, 0, 0));
  EXPECT_EQ(v[11].value, 4);

  Readout({"P(" + Field(1, 4) + Field(2, 4) + Field(3, 4) + ")", "F(" + Field(50, 4) + ")", "Z(" + Field(1, 4) + ")"});
  ASSERT_EQ(d.EMH_LZQM_Data(dev, 'A'), 1);
  v = Values();
  ASSERT_EQ(v.size(), 4u);
  EXPECT_EQ(v[2].mid, Mid(0xA, 2, 0));
  EXPECT_EQ(v[3].mid, Mid(0xA, 40, 0));
  EXPECT_EQ(v[3].value, 50);

  Readout({"47(15)"});
  ASSERT_EQ(d.EMH_LZQM_Data(dev, 'F'), 1);
  EXPECT_EQ(p->profilePeriod, 900);
}

TEST_F(LzqmTest, SerialFromTheFirstLine) {
  const struct {
    const char* line;
    int result;
    const char* serial;
  } cases[] = {
      {"0(12345678&1)", 1, "E12345678"},
      {"0(4711&1)", -2, ""},  // EMH000004711 is another meter
      {"0(1234567890&1)", -4, ""},
      {"1(12345678&1)", 1, ""},  // not a serial line
  };
  for (const auto& c : cases) {
    p->serial[0] = 0;
    const std::string text = std::string(c.line) + "\r\nDT(061101122000)\r\n";
    p->dataSet.assign(text.begin(), text.end());
    EXPECT_EQ(d.EMH_LZQM_Data(dev, 'C'), c.result) << c.line;
    if (c.result != -2) {
      EXPECT_STREQ(p->serial, c.serial) << c.line;
    }
  }
  EXPECT_EQ(LastError(), "[-4] В строке #1 серийный номер длиннее 9 символов");
}

}  // namespace
