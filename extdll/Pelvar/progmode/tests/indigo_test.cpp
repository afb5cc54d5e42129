// INDIGO meters: value scaling, the registers of identity, clock and the
// billing sets, and the load profile, against a scripted meter.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "ProgFixture.h"
#include "progmode/ProgMode.h"
#include "times.h"

namespace {

using namespace pm;

// Builds the hex register contents a scripted INDIGO meter sends, then checks what the driver
// makes of them. The helpers pack numbers high byte first, turn them into hex text and wrap them
// in request and answer frames, which Play hands to the meter in one script. The calls to ReadData
// and ReadLoad must follow the order of that script. What one read leaves in the device, such as
// the scale and register map of a billing set, decides how later answers are decoded, so a set is
// read or filled in before its registers.
std::string Be(uint32_t v, int bytes) {
  std::string s;
  for (int i = bytes - 1; i >= 0; i--) s += static_cast<char>(v >> (8 * i));
  return s;
}
std::string Hex32(uint32_t v) { return HexOf(Be(v, 4)); }

// The "Meter Data" of a billing set.
std::string SetRecord(uint32_t wall, uint16_t f1, uint16_t f2, uint8_t digits, const std::string& demandMap,
                      const std::string& rateMap) {
  // These fields take 4 + 2 + 2 + 2 + 1 = 11 bytes, which puts the digits code at offset 10.
  std::string r = Be(wall, 4) + Be(f1, 2) + Be(f2, 2) + std::string(2, '\0') + std::string(1, static_cast<char>(digits));
  // The demand map starts at offset 29 and the rate map follows it. Together they may take at most
  // 9 bytes, or the unsigned padding count in the return below wraps around.
  r += std::string(29 - r.size(), '\0') + demandMap + rateMap;
  return r + std::string(38 - r.size(), '\0');
}

// An INDIGO request and its answer echoing the register.
std::string Read(const char* reg, const std::string& data) {
  return Req("R1", std::string(reg) + "(0001)") + Ans(std::string(reg) + "(" + data + ")");
}

// The code counts down from five decimals: code n divides by 10^(5 - n), so 3 turns 123456 into
// 1234.56 and 5 leaves it whole. A code above 5 gives 0. The last case shows that a raw value with
// its top bit set stays positive.
TEST(Dig2Float, DigitsCodes) {
  EXPECT_DOUBLE_EQ(Dig2Float(123456, 3), 1234.56);
  EXPECT_DOUBLE_EQ(Dig2Float(123456, 0), 1.23456);
  EXPECT_DOUBLE_EQ(Dig2Float(123456, 5), 123456);
  EXPECT_EQ(Dig2Float(123456, 6), 0);
  EXPECT_EQ(Dig2Float(0xFFFFFFFFu, 5), 4294967295.0);
}

TEST(PrintQuery, DescriptionsOfIndigoRegisters) {
  tst::SessionKernel kernel;
  PelvarDriver d;
  _devdef* dev = d.AddDevInfo(1, "SERNUMB=S");
  ASSERT_EQ(d.AddDevInfoEx(dev), 1);
  PelvarDriver::Plc(dev)->type = 2;
  // The number in a text is the register's low byte in decimal, as 0x10 gives #16, but for 0xD130
  // it is the high digit of that byte, 3. Registers next to a known one, such as 0xD131 and
  // 0xE401, must give an empty text.
  const std::pair<uint32_t, const char*> rows[] = {
      {0xC100, "Meter Identity"},           {0xC60F, "Command #15"},
      {0xC701, "Date & Time (local)"},      {0xCA10, "Total Registers #16"},
      {0xCB05, "Historical Rate Registers #5"}, {0xCEFF, "Meter Data #255"},
      {0xD130, "Tariff Description #3"},    {0xD131, ""},
      {0xD80A, "Billing Period Definition #10"}, {0xE400, "RealTime Data"},
      {0xE401, ""},
  };
  char out[64];
  for (const auto& [reg, text] : rows) {
    PrintQuery(dev, reg, -1, 0, out, sizeof out);
    EXPECT_STREQ(out, text) << std::hex << reg;
  }
  // The descriptions depend on the meter type: the register that was named for type 2 has no text
  // for type 9.
  PelvarDriver::Plc(dev)->type = 9;
  PrintQuery(dev, 0xC100, -1, 0, out, sizeof out);
  EXPECT_STREQ(out, "");
}

class Indigo : public ProgTest {
 protected:
  // The serial equals the first 12 characters of the identity the meter sends in IdentityAndClock.
  void SetUp() override { Device("SERNUMB=SN0000012345", 2); }
};

TEST_F(Indigo, IdentityAndClock) {
  // The quote inside the model and the blanks after it are deliberate: the stored model loses the
  // blanks but keeps the quote, while the kernel line, which quotes its values, carries an
  // apostrophe instead.
  const std::string identity = HexOf(std::string("SN0000012345") + "IND\"GO 3F      ");
  // The clock answers are text sent as hex, so the X in the third one arrives as the valid hex
  // pair 58 and fails only once decoded, as it is no digit.
  Play(Read("C100", identity) + Read("C701", HexOf("990101000000")) + Read("C701", HexOf("890101000000")) +
       Read("C701", HexOf("89010100000X")) + Read("C600", "0123") + Read("C900", "00140007") +
       Read("DF00", "05") + Read("C300", "0000") + Read("C900", "001"));
  ASSERT_EQ(d.ReadData(dev, 0xC100, -1, 0), 1) << LastError();
  EXPECT_STREQ(p->serial, "SN0000012345");
  EXPECT_STREQ(p->model, "IND\"GO 3F");
  auto m = Messages();
  EXPECT_EQ(OfType(m, MSG_KERNEL), (std::vector<std::string>{
                                       "KEY=VERS SN=SN0000012345 ID=1 VAL=\"IND'GO 3F\" TYPE=S",
                                       "KEY=SERIAL SN=SN0000012345 ID=1 VAL=\"SN0000012345\" TYPE=S"}));
  EXPECT_NE(Log(m).find("*** send R1\x02" "C100(0001)  Meter Identity - "), std::string::npos) << Log(m);

  ASSERT_EQ(d.ReadData(dev, 0xC701, -1, 0), 1) << LastError();
  // The offset is the meter's time less the computer's. Two-digit years fall in two centuries: 99
  // is read as 1999 and 89 as 2089. The unsigned difference wraps for 1999, and the cast makes it
  // negative again.
  EXPECT_NEAR(p->clockOffset, static_cast<int>(MakeSec(1999, 1, 1, 0, 0, 0) - kAt), 3);
  p->clockKnown = 0;
  ASSERT_EQ(d.ReadData(dev, 0xC701, -1, 0), 1) << LastError();
  EXPECT_NEAR(p->clockOffset, static_cast<int>(MakeSec(2089, 1, 1, 0, 0, 0) - kAt), 3);
  EXPECT_EQ(d.ReadData(dev, 0xC701, -1, 0), -10);
  EXPECT_EQ(LastError(), "[-10] Не hex-цифры!");

  ASSERT_EQ(d.ReadData(dev, 0xC600, -1, 0), 1);
  EXPECT_STREQ(p->DEVADDR, "123");
  ASSERT_EQ(d.ReadData(dev, 0xC900, -1, 0), 1);
  EXPECT_EQ(p->indigoHist, 16);
  // Empties the queue, so that the text searched for below can come only from the 0xDF00 read.
  Messages();
  ASSERT_EQ(d.ReadData(dev, 0xDF00, -1, 0), 1);
  EXPECT_NE(Log(Messages()).find("ИНТЕРФЕЙС RS232 9600 bod"), std::string::npos);
  // A register without a handler, and an answer too short for its register.
  EXPECT_EQ(d.ReadData(dev, 0xC300, -1, 0), -14);
  // The answer has three digits, 001. The count from the good answer before it must survive the
  // failure.
  EXPECT_EQ(d.ReadData(dev, 0xC900, -1, 0), -10);
  EXPECT_EQ(p->indigoHist, 16);
  Finish();
}

TEST_F(Indigo, DemandRegistersOfTheCurrentAndAHistoricalSet) {
  // Encoded as if the wall clock were UTC. The driver is expected to turn it into Berlin time, one
  // hour less in February, as the check against MakeSec shows.
  const uint32_t setWall = MakeSecGMT(2024, 2, 29, 23, 59, 0);  // the meter's wall clock
  const uint32_t demandWall = MakeSecGMT(2024, 2, 10, 18, 15, 0);
  std::string current, historical;
  // Eight values, 12345 to 12352, come first and four times follow. With digits code 3 the first
  // reads as 123.45.
  for (uint32_t j = 0; j < 8; j++) current += Hex32(12345 + j);
  historical = current;
  for (uint32_t j = 0; j < 4; j++) {
    current += Hex32(0);
    // The second demand gets no time, which is why the historical set yields one value fewer than
    // the current one.
    historical += Hex32(j == 1 ? 0 : demandWall);
  }
  // The first two demands are mapped to import kWh and import kvarh; the entries FF and 07 yield
  // no values. Two demands in three groups of registers make the six values expected below.
  const std::string map = std::string("\x00\x04\xFF\x07", 4);
  Play(Read("CE00", HexOf(SetRecord(0, 50, 0, 3, map, std::string(4, '\0')))) + Read("CC00", current) +
       Read("CE05", HexOf(SetRecord(setWall, 50, 0, 3, map, std::string("\xFF\x00\xFF\xFF", 4)))) +
       Read("CC05", historical) + Read("CB05", historical + std::string(32, '0')));
  ASSERT_EQ(d.ReadData(dev, 0xCE00, -1, 0), 1) << LastError();
  // The meter's clock three days ahead: its present registers are stamped at
  // the computer's time, never in the future.
  p->clockOffset = 3 * 86400;
  ASSERT_EQ(d.ReadData(dev, 0xCC00, -1, 0), 1) << LastError();
  const uint32_t now = NowSec();
  auto values = Values();
  ASSERT_EQ(values.size(), 6u);
  EXPECT_EQ(values[0].name, "Maximum demand 1 (Import kWh) - текущее");
  EXPECT_EQ(values[0].unit, "kWh");
  EXPECT_DOUBLE_EQ(values[0].value, 123.45);
  EXPECT_EQ(values[1].name, "Maximum demand 2 (Import kvarh) - текущее");
  EXPECT_EQ(values[2].name, "Cumulative Maximum demand 1 (Import kWh) - текущее");
  EXPECT_DOUBLE_EQ(values[2].value, 123.49);
  EXPECT_DOUBLE_EQ(values[4].value, 123.45);  // index 8: the value at offset 0 again
  EXPECT_DOUBLE_EQ(values[5].value, 123.46);
  for (const Value& v : values) {
    EXPECT_EQ(v.kind, "CUR");
    EXPECT_NEAR(v.time, now, 2);
    EXPECT_LE(v.time, now);
  }

  ASSERT_EQ(d.ReadData(dev, 0xCE05, -1, 0), 1) << LastError();
  EXPECT_EQ(p->indigoSets[5].time, MakeSec(2024, 2, 29, 23, 59, 0));
  EXPECT_EQ(p->indigoSets[5].factor[0], 50);
  Messages();
  ASSERT_EQ(d.ReadData(dev, 0xCC05, -1, 0), 1) << LastError();
  values = Values();
  ASSERT_EQ(values.size(), 5u);
  EXPECT_EQ(values[0].name, "Отчетные параметры//Maximum demand 1 (Import kWh)");
  EXPECT_EQ(values[0].time, demandWall);  // taken as it stands
  EXPECT_EQ(values[1].name, "Отчетные параметры//Cumulative Maximum demand 1 (Import kWh)");
  // A cumulative register has no time of its own in the answer and takes that of its billing set.
  EXPECT_EQ(values[1].time, p->indigoSets[5].time);
  for (const Value& v : values) EXPECT_EQ(v.kind, "ARC");

  ASSERT_EQ(d.ReadData(dev, 0xCB05, -1, 0), 1) << LastError();
  const auto m = Messages();
  EXPECT_NE(Log(m).find("Tarrif Register 1 rate1  OFF"), std::string::npos);
  values = Values(OfType(m, MSG_KERNEL));
  ASSERT_EQ(values.size(), 4u);
  EXPECT_EQ(values[0].name, "Отчетные параметры//Tarrif Register 2 rate1 (Import kWh)");
  // Each tariff register holds four rates, so register 2 starts at the fifth word: 12345 + 4 =
  // 12349, or 123.49. Register 1 is mapped to FF and is only logged as OFF.
  EXPECT_DOUBLE_EQ(values[0].value, 123.49);
  Finish();
}

class IndigoLoad : public Indigo {
 protected:
  // Channel 0 (kWh import) with the period in minutes; scale 1.
  std::string Definition(int minutes) {
    char data[32];
    // The digits before the scale and period are a channel mask: 1 selects the first channel, 3
    // the first two. A period of 15 minutes is sent as 0F.
    snprintf(data, sizeof data, "00000000000000000001%02X%02X", 0, minutes);
    // Set 0 is filled in by hand because these scripts never read 0xCE00.
    p->indigoSets[0].factor[0] = 50;
    return Read("D000", data);
  }
  // The year since 2000 sits above bit 9, the month above bit 5 and the day below: 12288 + 96 + 14
  // = 12398, sent as 306E.
  static constexpr uint32_t kDate = (24u << 9) | (3u << 5) | 14u;  // 14 March 2024
};

// Only the first block carries the date; the later ones continue the same run of intervals, 10 and
// 20 followed by 30, 40 and 50. Each block ended by EOT must be acknowledged, and the closing
// silence checks that nothing is sent after the last one.
TEST_F(IndigoLoad, FourBlocksOfAQuarterHourProfile) {
  char first[32];
  snprintf(first, sizeof first, "000(%04X000A0014)", kDate);
  Play(Definition(15) + Req("R3", "0000(0001)") + Ans(first, false) + "expect <ACK>\n" + Ans("001(001E)", false) +
       "expect <ACK>\n" + Ans("002(0028)", false) + "expect <ACK>\n" + Ans("003(0032)") + "silence 300\n");
  ASSERT_EQ(d.ReadLoad(dev, kAt), 1) << LastError();
  EXPECT_EQ(p->profilePeriod, 15);
  const auto values = Values();
  ASSERT_EQ(values.size(), 5u);
  // Although the read asks for 09:00, the intervals count from local midnight of the date in the
  // block.
  const uint32_t midnight = MakeSec(2024, 3, 14, 0, 0, 0);
  for (size_t i = 0; i < values.size(); i++) {
    EXPECT_EQ(values[i].mid, 1u);
    EXPECT_EQ(values[i].kind, "ARC");
    EXPECT_EQ(values[i].time, midnight + 900 * i);
    EXPECT_EQ(values[i].value, 10.0 * (i + 1));
    EXPECT_EQ(values[i].name, "Графики нагрузки//Канал 1  kWh Import");
    EXPECT_EQ(values[i].unit, "kWh");
  }
  Finish();
}

// A day of the profile walk reads every channel of the profile before the
// walk passes it, with kernel jobs as without: a session whose jobs name
// channel 1 alone leaves no day of channel 2 unread behind the read pointer
// for a later session without jobs to miss.
TEST_F(IndigoLoad, AWalkDayReadsEveryChannelWhateverTheJobsName) {
  char data[32];
  snprintf(data, sizeof data, "00000000000000000003%02X%02X", 0, 60);  // channels 1 and 2, hourly
  p->indigoSets[0].factor[0] = 50;
  char text[64];
  snprintf(text, sizeof text, "JOB=%u,1", kAt);
  ASSERT_EQ(d.DevString(dev, text), 1);
  char day[32];
  snprintf(day, sizeof day, "000(%04X000A)", kDate);
  // Both channels get the same day, so only the object numbers 1 and 2 can tell whether the second
  // request was made.
  Play(Read("D000", data) + Req("R3", "0000(0001)") + Ans(day) + Req("R3", "0001(0001)") + Ans(day) +
       "silence 300\n");
  ASSERT_EQ(d.ReadLoad(dev, kAt, true), 1) << LastError();
  std::vector<uint32_t> mids;
  for (const Value& v : Values()) mids.push_back(v.mid);
  EXPECT_EQ(mids, (std::vector<uint32_t>{1, 2}));
  Finish();
}

// Each ReadLoad reads the definition again, so the script repeats it before every case. An FFF
// block is a normal end and returns 1, whereas a missing bracket, a value cut to three digits and
// a silent meter each return an error.
TEST_F(IndigoLoad, EndOfDataAndBadBlocks) {
  char noClose[32], oddLength[32];
  snprintf(noClose, sizeof noClose, "000(%04X000A", kDate);
  snprintf(oddLength, sizeof oddLength, "000(%04X000)", kDate);
  Play(Definition(60) + Req("R3", "0000(0001)") + Ans("FFF()") + Definition(60) + Req("R3", "0000(0001)") +
       Ans(noClose) + Definition(60) + Req("R3", "0000(0001)") + Ans(oddLength) + Definition(60) +
       Req("R3", "0000(0001)") + "silence 1300\n");
  EXPECT_EQ(d.ReadLoad(dev, kAt), 1);
  EXPECT_EQ(LastError(), "[1] end data");
  EXPECT_EQ(d.ReadLoad(dev, kAt), -10);
  EXPECT_EQ(LastError(), "[-10] absent ')' in interval recording data");
  EXPECT_EQ(d.ReadLoad(dev, kAt), -10);
  EXPECT_EQ(LastError(), "[-10] bad data len in interval recording data");
  EXPECT_EQ(d.ReadLoad(dev, kAt), -8);
  EXPECT_EQ(LastError(), "[-8] no answer while wait interval recording data");
  EXPECT_TRUE(Values().empty());
  Finish();
}

}  // namespace
