// Whole sessions of a readout meter (an L&G ZMB signed on by the session
// opener, readout mode) on the poll thread: every value is filed as the
// meter gave it, and a readout that cannot be filed says why.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "progmode/tests/SessionRig.h"
#include "readout/Obis.h"

namespace {

using namespace pm;

// The sign-on of a ZMB in readout mode, and its readout of the lines.
std::string Readout(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& l : lines) text += l + "\\r\\n";
  return "parity E\nexpect \"/?!\\r\\n\"\nsend \"/LGZ5ZMB120\\r\\n\"\nexpect <ACK> \"050\\r\\n\"\n"
         "send <STX> \"" + text + "!\\r\\n\" <ETX> bcc\n" + kClose;
}

class ReadoutValues : public ::testing::Test, public SessionRig {
 protected:
  ReadoutValues() { signedOn = false; }
  std::string Run(const std::vector<std::string>& lines) {
    return Session("SERNUMB=LGZ12345678", 4, REQ_CUR, kAt, Readout(lines));
  }
  // The value text of the NEWOBJ line of the readout code.
  std::string Text(const char* code) {
    char name[256];
    uint32_t mid = 0;
    EDIS2Name(code, name, &mid, nullptr);
    const std::string head = "NEWOBJ=" + std::to_string(mid) + " ";
    for (auto& [type, line] : messages)
      if (type == MSG_KERNEL && line.rfind(head, 0) == 0) return Field(line, "CUR");
    return "";
  }
  std::string Logged() { return Log(messages); }
};

const char kDate[] = "0.9.2(240314)", kTime[] = "0.9.1(090000)";

TEST_F(ReadoutValues, EveryDigitOfAValueReachesTheKernel) {
  ASSERT_EQ(Run({"0.0.0(12345678)", kDate, kTime, "1.8.1(012345.1234567*kWh)", "1.8.2(0.12345678*kWh)"}),
            "Session sucessful, DEV=1");
  EXPECT_EQ(Text("1.8.1"), "12345.1234567");
  EXPECT_EQ(Text("1.8.2"), "0.12345678");
}

// Ten or thirteen digits are a time stamp only when their fields name a
// moment; else they are the number they spell.
TEST_F(ReadoutValues, DigitsThatNameNoMomentAreNumbers) {
  ASSERT_EQ(Run({"0.0.0(12345678)", kDate, kTime, "96.1.0(1234567890)", "96.1.1(0012345678901)",
                 "96.1.2(2403140830)"}),
            "Session sucessful, DEV=1");
  EXPECT_EQ(Text("96.1.0"), "1234567890");
  EXPECT_EQ(Text("96.1.1"), "12345678901");
  EXPECT_EQ(Text("96.1.2"), std::to_string(MakeSec(2024, 3, 14, 8, 30, 0)));
}

TEST_F(ReadoutValues, AReadoutWithoutTheMeterClockFailsAndSaysWhy) {
  EXPECT_EQ(Run({"0.0.0(12345678)", "1.8.1(012345.678*kWh)", "1.8.2(000001.5*kWh)"}),
            "Session unsucessful, ERR=-17 DEV=1");
  EXPECT_TRUE(Published().empty());
  EXPECT_NE(Logged().find("Нет даты и времени счётчика (0.9.2, 0.9.1): не записано значений: 2"), std::string::npos)
      << Logged();
}

// Values with a time of their own are filed; the others are logged.
TEST_F(ReadoutValues, WithoutTheMeterClockValuesOfTheirOwnTimeAreFiled) {
  ASSERT_EQ(Run({"0.0.0(12345678)", "1.8.1(012345.678*kWh)", "1.6.1(0.75*kW)(2403130815)"}), "Session sucessful, DEV=1");
  const auto values = Published();
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].value, 0.75);
  EXPECT_EQ(values[0].time, MakeSec(2024, 3, 13, 8, 15, 0));
  EXPECT_NE(Logged().find("не записано значений: 1"), std::string::npos) << Logged();
}

// A reading the meter gives as its present value is filed at the meter's
// time but never after the computer's: a meter running ahead would leave it
// in the future as the object's current value, and every reading after the
// meter is set right would be refused as older. The values the meter stamps
// itself keep their stamps, ahead of the computer's clock or not.
struct MeterClockCase {
  const char *date, *time;
  int64_t ahead;  // of the computer's clock (09:00 on 14 March 2024)
};

class ReadoutMeterClock : public ReadoutValues, public ::testing::WithParamInterface<MeterClockCase> {};

TEST_P(ReadoutMeterClock, ARegisterIsNotFiledAfterTheComputersClock) {
  const MeterClockCase& c = GetParam();
  ASSERT_EQ(Run({"0.0.0(12345678)", c.date, c.time, "1.8.1(012345.678*kWh)", "1.6.1(0.75*kW)(2403140905)"}),
            "Session sucessful, DEV=1");
  const uint32_t pc = static_cast<uint32_t>(ts::Now());
  const auto values = Published();
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0].value, 12345.678);
  if (c.ahead > 0) {
    EXPECT_GE(values[0].time, kAt);
    EXPECT_LE(values[0].time, pc);
  } else {
    EXPECT_EQ(values[0].time, static_cast<uint32_t>(kAt + c.ahead));
  }
  // Its own stamp, five minutes after the computer's clock began.
  EXPECT_EQ(values[1].time, MakeSec(2024, 3, 14, 9, 5, 0));
}

INSTANTIATE_TEST_SUITE_P(AheadAndBehind, ReadoutMeterClock,
                         ::testing::Values(MeterClockCase{"0.9.2(240314)", "0.9.1(091000)", 600},
                                           MeterClockCase{"0.9.2(240315)", "0.9.1(010000)", 16 * 3600},
                                           MeterClockCase{"0.9.2(240317)", "0.9.1(090000)", 3 * 86400},
                                           MeterClockCase{"0.9.2(240314)", "0.9.1(080000)", -3600}));

}  // namespace
