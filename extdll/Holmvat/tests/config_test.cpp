// The device keys, object ids, codecs, tables and the publishing of values.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Clock.h"
#include "HolmvatFixture.h"
#include "TsError.h"

namespace {

// Checks how device strings become driver settings, how ids, BCD fields and table texts are
// computed, and which lines a value puts out. The device tests go through Link, which registers a
// string, applies it and hands back the settings object; they then set one-shot overrides on that
// object, print values and compare the resulting lines. A fake clock fixed at 1700000000 and the
// UTC zone make the times exact. Messages are queued in the driver, so a test drains what linking
// said before it counts lines.
class HolmvatConfig : public ::testing::Test {
 protected:
  // Device number 1 is used each time, so a second call in one test configures that number again
  // on the same driver. The fixture's dev is replaced too, and a check on it reads the newest
  // result.
  HolmvatPlc* Link(const char* devstr) {
    dev = d.AddDevInfo(1, devstr);
    EXPECT_EQ(d.AddDevInfoEx(dev), 1);
    return HolmvatDriver::Plc(dev);
  }
  // Reading takes the lines off the queue: after a second value, index 0 is that value's line and
  // not the first one's.
  std::vector<std::string> Lines() { return tst::KernelLines(d); }

  // Declaration order matters: zone and clock are in place before the driver is built, and the
  // driver is destroyed before either is withdrawn.
  tst::TzPin tz{"UTC"};
  ts::FakeClock clock{1700000000};
  ts::ScopedClock use{&clock};
  HolmvatDriver d;
  _devdef* dev = nullptr;
};

TEST_F(HolmvatConfig, Defaults) {
  HolmvatPlc* p = Link("");
  EXPECT_EQ(p->DEVNUM, 1u);
  EXPECT_EQ(p->TRYCONN, 5);
  EXPECT_EQ(dev->RESP, 5000);
  EXPECT_EQ(p->NEWRATE, -1);
  EXPECT_STREQ(p->SERNUMB, "???");
  EXPECT_EQ(p->FLAGS, 0u);
  EXPECT_EQ(p->synch, 0);
}

TEST_F(HolmvatConfig, KeysAndClamps) {
  // Out-of-range numbers are moved to the nearest limit here, not refused: TRYCONN 0 becomes 1,
  // RESP 50 becomes 200 and NEWRATE 9 becomes 5. PROTMODE 259 is 0x103, so its low byte is 3. The
  // 40 letters of GROUP are cut to fit the field and its closing zero.
  HolmvatPlc* p = Link((
      "TRYCONN=0 RESP=50 NEWRATE=9 AUTOSYNCH=2 PROTMODE=259 DEVNUM=12 FLAGS=1024 TERM=1 ZAVEKWEB=x "
      "PIK16START=@C!1 DEVADDR=0042 PHB=5551234 SERNUMB=ABB0012345678 PASSW=secret GROUP=" +
      std::string(40, 'g')).c_str());
  EXPECT_EQ(p->TRYCONN, 1);
  EXPECT_EQ(dev->RESP, 200);
  EXPECT_EQ(p->NEWRATE, 5);
  EXPECT_EQ(p->AUTOSYNCH, 2);
  EXPECT_EQ(p->synch, 1);
  EXPECT_EQ(p->PROTMODE & 0xFF, 3);
  EXPECT_EQ(p->DEVNUM, 12u);
  EXPECT_EQ(p->FLAGS, 1024u);
  EXPECT_EQ(p->TERM, 1);
  EXPECT_EQ(p->zavekWeb, 1);
  EXPECT_EQ(p->pik16, 1);
  EXPECT_EQ(p->lineSwitch, 1);
  EXPECT_STREQ(p->DEVADDR, "0042");
  EXPECT_STREQ(d.phone, "5551234");
  EXPECT_EQ(strlen(p->GROUP), sizeof p->GROUP - 1);
  // The logged configuration keeps the password out.
  bool logged = false;
  for (auto& [type, text] : tst::Drain(d)) {
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    logged |= text.find("Pelvar.AddDevInfoEx(1,") == 0;
  }
  // Without this the loop above would also pass if nothing had been logged.
  EXPECT_TRUE(logged);
  // AUTOSYNCH=0 on a new link leaves the request as it was raised.
  p = Link("AUTOSYNCH=0");
  EXPECT_EQ(p->AUTOSYNCH, 0);
  EXPECT_EQ(p->TRYCONN, 5);
  // A separate driver, because AUTOSYNCH=2 has already raised synch on the first one.
  HolmvatDriver other;
  _devdef* fresh = other.AddDevInfo(2, "AUTOSYNCH=0");
  ASSERT_EQ(other.AddDevInfoEx(fresh), 1);
  EXPECT_EQ(HolmvatDriver::Plc(fresh)->synch, 0);
}

// RESP has one reader, one range, one default and one least value: a text
// it refuses or raises gives one line, naming the value the driver uses.
TEST_F(HolmvatConfig, RespIsReadOnceAndSaysWhatHolds) {
  // Refusing and raising differ: text that is no number, or 600001, falls back to the default of
  // 5000, while 0 and 50 are valid but low and become 200.
  struct Case {
    const char* text;
    int32_t resp;
    const char* line;  // "" for none
  } cases[] = {
      {"RESP=abc", 5000,
       "Ключ RESP='abc' не принят (нужно число миллисекунд от 0 до 600000): действует 5000 мс\n"},
      {"RESP=0", 200, "Ключ RESP='0' меньше наименьшего: действует 200 мс\n"},
      {"RESP=50", 200, "Ключ RESP='50' меньше наименьшего: действует 200 мс\n"},
      {"RESP=600001", 5000,
       "Ключ RESP='600001' не принят (нужно число миллисекунд от 0 до 600000): действует 5000 мс\n"},
      {"RESP=3000", 3000, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    HolmvatDriver h;
    _devdef* one = h.AddDevInfo(1, c.text);
    ASSERT_EQ(h.AddDevInfoEx(one), 1);
    EXPECT_EQ(one->RESP, c.resp);
    std::vector<std::string> said;
    // The AddDevInfoEx line is skipped because it repeats the configuration, RESP included.
    for (auto& [type, text] : tst::Drain(h))
      if (text.find("RESP") != std::string::npos && text.find("AddDevInfoEx") == std::string::npos) said.push_back(text);
    if (*c.line)
      EXPECT_EQ(said, std::vector<std::string>{c.line});
    else
      EXPECT_TRUE(said.empty());
    // The wait for a frame is the value in force.
    h.curDev = one;
    EXPECT_EQ(h.Resp(), static_cast<uint32_t>(c.resp));
  }
}

// A second configuration string starts from the defaults: a key it refuses
// does not keep the first string's value.
TEST_F(HolmvatConfig, ASecondStringWithRefusedKeysGetsTheDefaults) {
  HolmvatPlc* p = Link("RESP=3000 TRYCONN=7 FLAGS=1024 DEVNUM=12");
  EXPECT_EQ(dev->RESP, 3000);
  // These hold the letter O, not zeros. A parser that stopped at the first bad character would
  // read RESP as 3 and raise it to 200, and FLAGS as 4; the whole text has to be refused.
  p = Link("RESP=3OOO TRYCONN=x FLAGS=0x4OO DEVNUM=-");
  EXPECT_EQ(dev->RESP, 5000);
  EXPECT_EQ(p->TRYCONN, 5);
  EXPECT_EQ(p->FLAGS, 0u);
  EXPECT_EQ(p->DEVNUM, 1u);
}

TEST(HolmvatIds, MemIndRoundTrips) {
  // The key fits 1000 + 400 * 12 + 4 * 3 + 1 = 5813: code 11 is "0B", worth 12 in base 40, then
  // come index 3 and the archive bit.
  EXPECT_EQ(CalcMemInd(11, 3, 1), 5813u);
  EXPECT_EQ(MemInd2Reg(5813), 11u);
  EXPECT_EQ(CalcMemInd(0, 5, 0), 1020u);
  EXPECT_EQ(MemInd2Reg(1020), 0u);
  char name[8];
  EXPECT_STREQ(MemInd2Name(CalcMemInd(0x1C, 0, 0), name), "1C");
  // A code of six hexadecimal digits shares the key of code 0.
  EXPECT_EQ(CalcMemInd(0x123456, 2, 0), CalcMemInd(0, 2, 0));
  // The archive bit stays when the index changes.
  EXPECT_EQ(MemIndReduce(5813, 0), 5801u);
  EXPECT_EQ(MemIndReduce(5812, 0), 5800u);
  // CalcInd writes capitals back into its argument, so it gets arrays and not literals. A
  // character outside its alphabet, here the minus, makes the result 0.
  char bad[] = "A-1";
  EXPECT_EQ(CalcInd(bad), 0u);
  char lower[] = "ab";
  // Base 40 with A as 11 and B as 12, giving 452; '_' holds the value 10 between the digits and
  // the letters.
  EXPECT_EQ(CalcInd(lower), 11u * 40 + 12);
  EXPECT_STREQ(lower, "AB");
  EXPECT_EQ(Int2Symb(10), '_');
}

TEST(HolmvatCodecs, BcdSumsAndParity) {
  const unsigned char bcd[] = {0x00, 0x12, 0x34, 0x56, 0x78};
  EXPECT_EQ(Bcd2Int64(bcd, 5), 12345678);
  EXPECT_EQ(Byte2BCD(59), 0x59);
  EXPECT_THROW(Byte2BCD(100), TsError);
  const unsigned char sum[] = {0xF0, 0x0E, 0x01};
  EXPECT_EQ(ByteSum(sum, 3), 0xFF);
  // '1' is 0x31 with three bits set, so bit 7 is added to make four; '0' is 0x30 with two and
  // stays as it is. The cast keeps a signed char from comparing as negative.
  EXPECT_EQ(static_cast<unsigned char>(EvenParity('1')), 0xB1);
  EXPECT_EQ(EvenParity('0'), '0');
  EXPECT_STREQ(Pass("0123abc"), "abc");
  unsigned char rev[3];
  ReverseBytes(bcd, rev, 3);
  EXPECT_EQ(rev[0], 0x34);
  EXPECT_EQ(rev[2], 0x00);
}

TEST(HolmvatCodecs, BcdTimes) {
  tst::TzPin tz("UTC");
  const unsigned char t[] = {0x24, 0x03, 0x15, 0x10, 0x20, 0x30};
  EXPECT_EQ(BcdTime(t), 1710498030u);
  const unsigned char zero[6] = {};
  // 0 is the result for no date, so a caller must test for it before using the time.
  EXPECT_EQ(BcdTime(zero), 0u);
  // No valid date: 31 April, month 13, a nibble above 9, 29 February 2023.
  const unsigned char bad[][6] = {{0x24, 0x04, 0x31, 0, 0, 0},
                                  {0x24, 0x13, 0x01, 0, 0, 0},
                                  {0x24, 0x01, 0x1A, 0, 0, 0},
                                  {0x23, 0x02, 0x29, 0, 0, 0},
                                  {0x24, 0x01, 0x01, 0x24, 0, 0}};
  // The fifth entry has a valid date but hour 24, which is refused as well.
  for (const auto& b : bad) EXPECT_EQ(BcdTime(b), 0u);
  const unsigned char leap[] = {0x24, 0x02, 0x29};
  EXPECT_EQ(BcdDate(leap), 1709164800u);
}

TEST(HolmvatTables, QuantitiesAndStatus) {
  EXPECT_STREQ(QuantityUnit(128), "kW");
  EXPECT_STREQ(QuantityUnit(0), "");
  EXPECT_STREQ(QuantityUnit(77), "");
  // An unknown code yields an entry named "unknown", not null, so the result can be dereferenced.
  EXPECT_STREQ(FindQuantity(77)->name, "unknown");
  char name[96];
  EXPECT_STREQ(BlockName(name, sizeof name, 9, 2), "block 2 (VARh (Q1+Q4))");
  EXPECT_DOUBLE_EQ(kScale[3], 0.001);
  char buf[16];
  // The 22 characters do not fit the 16-byte buffer, so callers must use the returned pointer and
  // not buf. Codes without a text give just the number in hexadecimal.
  EXPECT_STREQ(StatusText(6, buf, sizeof buf), "[06h] Invalid password");
  EXPECT_STREQ(StatusText(15, buf, sizeof buf), "[0Fh]");
  EXPECT_STREQ(StatusText(0x21, buf, sizeof buf), "[21h]");
}

TEST_F(HolmvatConfig, UnlinkedValueIsOneNewObjectLine) {
  HolmvatPlc* p = Link("SERNUMB=ABB0000000001");
  tst::Drain(d);
  p->ovPeriod = 1800;
  p->ovName = "Энергия//A+";
  p->ovUnit = "kWh";
  // No variable is linked to this id, hence NEWOBJ. Time 0 takes the clock's time, and a current
  // value is announced with PERIOD=0 despite the override of 1800. Of the override name only the
  // part after "//" is kept.
  const uint32_t id = d.PrintLG(dev, 0x1C, 2, 0, 12.5, 0);
  EXPECT_EQ(id, CalcMemInd(0x1C, 2, 0));
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "NEWOBJ=" + std::to_string(id) +
                          " DEV=ABB0000000001 DEVID=1 NAME=\"Текущие значения//A+ (текущ.)\" PERIOD=0 UNIT=\"kWh\" "
                          "CUR=12.5 TM=1700000000 ATTR=1");
  // The overrides were the one value's.
  EXPECT_EQ(p->ovPeriod, -1);
  EXPECT_EQ(p->ovName, nullptr);
  // With the overrides spent, this line carries no PERIOD or UNIT; the archive flag and a given
  // time make it ARC.
  d.PrintLG(dev, 5, 0, 1, 3, 1699990000);
  EXPECT_EQ(Lines()[0], "NEWOBJ=" + std::to_string(CalcMemInd(5, 0, 1)) +
                            " DEV=ABB0000000001 DEVID=1 NAME=\"Отчетные параметры//\" ARC=3 TM=1699990000 ATTR=1");
}

TEST_F(HolmvatConfig, LinkedValuesAndJobs) {
  HolmvatPlc* p = Link("SERNUMB=S");
  const uint32_t cur = CalcMemInd(9, 1, 0);
  const uint32_t arc = CalcMemInd(11, 0, 1);
  ASSERT_EQ(d.AddVarInfo(1, cur, 0, 'A', 71), 1);
  ASSERT_EQ(d.AddVarInfo(1, arc, 0, 'A', 72), 1);
  ASSERT_EQ(p->jobs.Add(arc, 1699000000), 1);
  // Time 1 equals no value printed below, yet this job is closed by the end: a period-0 job does
  // not wait for a matching time.
  ASSERT_EQ(p->jobs.Add(cur, 1), 1);
  tst::Drain(d);
  d.PrintLG(dev, 9, 1, 0, 4, 0);
  p->ovPeriod = 2;
  d.PrintLG(dev, 11, 0, 1, 7, 1699000000);
  p->ovPeriod = 0;
  // The id is that of a current value, but the time given makes the line ARC instead of CUR.
  d.PrintLG(dev, 9, 1, 0, 1, 1699000500);
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].rfind("CUR=4", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find(" OID=71 "), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1].rfind("ARC=7 OID=72 TM=1699000000 ATTR=1", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2].rfind("ARC=1 OID=71 TM=1699000500 ATTR=1", 0), 0u) << lines[2];
  // The archive job of that time and the period-0 job are done.
  EXPECT_EQ(p->jobs.FindMID(arc, true), -1);
  EXPECT_EQ(p->jobs.FindMID(cur, true), -1);
}

// A value of a period the meter has not ended (the one-shot ovKeepJob) is
// filed but leaves its job due; the next value of that time serves it.
TEST_F(HolmvatConfig, AValueOfARunningPeriodLeavesItsJobDue) {
  HolmvatPlc* p = Link("SERNUMB=S");
  const uint32_t arc = CalcMemInd(11, 0, 1);
  ASSERT_EQ(d.AddVarInfo(1, arc, 0, 'A', 72), 1);
  ASSERT_EQ(p->jobs.Add(arc, 1699000000), 1);
  tst::Drain(d);
  p->ovPeriod = 2;
  p->ovKeepJob = 1;
  d.PrintLG(dev, 11, 0, 1, 7, 1699000000);
  EXPECT_EQ(p->ovKeepJob, 0);
  EXPECT_NE(p->jobs.FindMID(arc, true), -1);
  // Set again because the previous PrintLG used the override up.
  p->ovPeriod = 2;
  d.PrintLG(dev, 11, 0, 1, 9, 1699000000);
  EXPECT_EQ(p->jobs.FindMID(arc, true), -1);
  EXPECT_EQ(Lines().size(), 2u);
}

TEST_F(HolmvatConfig, ReferenceValuesTakeTheReportDate) {
  HolmvatPlc* p = Link("SERNUMB=S");
  tst::Drain(d);
  // DATREP is still unset, so the value is CUR at the clock's time; once it is set below, the same
  // call gives ARC at that date. A null unit leaves UNIT out.
  d.PrintRef(dev, 605, "INTNORM - длина интервала в норм.режиме", "s", 900);
  EXPECT_EQ(Lines()[0], "NEWOBJ=605 DEV=S DEVID=1 NAME=\"Справочник//INTNORM - длина интервала в норм.режиме\" "
                        "UNIT=\"s\" CUR=900 TM=1700000000 ATTR=1");
  p->DATREP = 1699920000;
  d.PrintRef(dev, 608, "LPSCALE", nullptr, 2);
  EXPECT_EQ(Lines()[0], "NEWOBJ=608 DEV=S DEVID=1 NAME=\"Справочник//LPSCALE\" ARC=2 TM=1699920000 ATTR=1");
}

}  // namespace
