// Readouts: records, time stamps, the parse of a data set and the values
// LG_Data publishes from it.
#include <string>
#include <vector>

#include "MemInd.h"
#include "readout/Obis.h"
#include "ReadoutFixture.h"

namespace {

// Checks the readout path from single records up to published lines. ScanRec and GetDateTime are
// tried on bare strings; ScanABG then parses a whole data set into an abgfile, and LG_Data runs
// the parse, settles the serial number and the meter clock and publishes the values. The tests of
// LG_Data share the device's state in p: clockKnown, readoutTime, FLAGS, type and serial decide
// what comes out, so a test sets those it depends on before the call.
constexpr uint32_t kMeter = 1162372830;  // 2006-11-01 10:20:30 CET
constexpr uint32_t kEnergy181 = 1082165225;  // MemInd of 1.1.1.8.1.255
const char kName181[] = "1.8.1  Суммарная активная энергия (прием) Тариф1";

// Takes a record with all its optional parts, then shorter ones, and checks what stands in for a
// part that is absent.
TEST(ReadoutRecord, Parts) {
  _abgrec r;
  ASSERT_EQ(ScanRec("1.8.1*12(012000.000*kWh)(06-11-01 00:00) \"Tag\"@1", &r), 1);
  EXPECT_STREQ(r.address, "1.8.1");
  EXPECT_EQ(r.index, 1);
  EXPECT_EQ(r.separator, '*');
  EXPECT_EQ(r.storage, 12);
  EXPECT_STREQ(r.value, "012000.000");
  EXPECT_STREQ(r.unit, "kWh");
  EXPECT_STREQ(r.timeText, "06-11-01 00:00");
  EXPECT_EQ(r.name, "Tag");
  EXPECT_EQ(r.period, 1);
  char key[] = "1.8";
  // The last address part is split off as the index, so the identifier comes from "1.8" and 1. The
  // final argument is 1 because the record names a storage.
  EXPECT_EQ(r.MemInd, CalcMemInd(key, 1, 1));

  ASSERT_EQ(ScanRec("C.1.0(00123)", &r), 1);
  // Absent parts have marks of their own: a blank separator for no storage, -1 for no period and
  // an empty unit. As r is used again, this also shows that nothing of the first record remains.
  EXPECT_EQ(r.separator, ' ');
  EXPECT_EQ(r.index, 0);
  EXPECT_EQ(r.period, -1);
  EXPECT_STREQ(r.unit, "");
  char key2[] = "C.1";
  EXPECT_EQ(r.MemInd, CalcMemInd(key2, 0, 0));

  ASSERT_EQ(ScanRec("F.F&3(00)", &r), 1);
  EXPECT_EQ(r.separator, '&');
  EXPECT_EQ(r.storage, 3);
  char key3[] = "F";
  // The second F is no number, so the index is 0, and the key is the part before the dot.
  EXPECT_EQ(r.MemInd, CalcMemInd(key3, 0, 1));

  // Texts longer than their members are cut.
  ASSERT_EQ(ScanRec("1.8.0(" + std::string(100, '7') + "*" + std::string(30, 'u') + ")", &r), 1);
  EXPECT_EQ(std::string(r.value), std::string(71, '7'));
  EXPECT_EQ(std::string(r.unit), std::string(15, 'u'));

  // Refused are a record without a value bracket, one with an open first or second bracket, a
  // storage without a value, an open name and an empty string.
  for (const char* bad : {"1.8.1", "1.8.1(12", "1.8.1*12", "1.8.1(1)(2", "1.8.1(1)\"name", ""})
    EXPECT_EQ(ScanRec(bad, &r), 0) << bad;
}

TEST(ReadoutTime, Forms) {
  // The texts are local times, so the expected seconds hold only while the zone is fixed.
  tk::TzPin tz("Europe/Berlin");
  // A result of 0 means unreadable. It covers all-zero stamps, digit strings of another length, a
  // letter among the digits and a date without a time. The leading digit of the 11-digit form
  // chooses the zone: 10:20 with 2 is UTC and lies 3600 seconds after 10:20 with 0, which is CET.
  const struct {
    const char* text;
    uint32_t time;
  } cases[] = {
      {"01.11.2006 10:20", 1162372800},
      {"2006-11-01 10:20", 1162372800},
      {"06-11-01;10:20", 1162372800},
      {"00611011020", 1162372800},  // season digit 0: standard time
      {"10607011020", 1151742000},  // 1: summer time
      {"20611011020", 1162376400},  // 2: UTC
      {"0061101102030", 1162372830},
      {"0611011020", 1162372800},
      {"30-01-01 00:00", 1893452400},  // two-digit years below 70 are 20yy
      {"70-01-02 00:00", 82800},
      {"00000000000", 0},
      {"0000000000000", 0},
      {"061101102", 0},
      {"x06110110200", 0},
      {"", 0},
      {"2006-11-01", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(GetDateTime(c.text), c.time) << c.text;
}

TEST_F(ReadoutTest, CurrentValueAtTheMeterTime) {
  Data({"/LGZ5ZMD3104107.B32", "0.0.0(12345678)", "0.9.1(10:20:30)", "0.9.2(06-11-01)", "1.8.1(012345.678*kWh)",
        "!"});
  p->clockKnown = 0;
  // The computer's time is set five seconds behind the meter's, so the offset, meter minus
  // computer, must come out as +5. It is measured because clockKnown is 0.
  p->readoutTime = kMeter - 5;
  ASSERT_EQ(d.LG_Data(dev, 0), 1);
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "NEWOBJ=500 DEV=LGZ12345678 DEVID=1 NAME=\"Разное//Рассинхронизация, ВремяУстройства - "
                         "ВремяПК, секунды\" PERIOD=0 UNIT=\"s\" CUR=5 TM=1162380000 ATTR=1",
                         "NEWOBJ=1082165225 DEV=LGZ12345678 DEVID=1 NAME=\"Текущие значения//" + std::string(kName181) +
                             " (текущ.)\" PERIOD=0 UNIT=\"kWh\" CUR=12345.678 TM=1162372830 ATTR=1"}));
  EXPECT_EQ(p->clockOffset, 5);
  EXPECT_STREQ(p->serial, "LGZ12345678");
  // A second readout keeps the offset of the session.
  Data({"0.9.1(10:21:30)", "0.9.2(06-11-01)"});
  // Measured again, 10:21:30 against the same readout time would give 65. The offset stays 5, and
  // a readout with just the clock lines publishes nothing.
  ASSERT_EQ(d.LG_Data(dev, 0), 1);
  EXPECT_TRUE(Lines().empty());
  EXPECT_EQ(p->clockOffset, 5);
}

TEST_F(ReadoutTest, WhatTheParseKeeps) {
  Data({"/EMH5\\@01LZQJ", "\\first(5)", "\\second(1)", "F(17)", "00(0815)", "C.1.0(99)", "0.0.0(AB12)",
        "C.90.1(1234567890)", "0.0.0(1234567890)", "0.1.0(4)"});
  abgfile abg;
  ASSERT_EQ(ScanABG(&d, dev, &abg), 1);
  EXPECT_STREQ(abg.ident, "EMH5\\@01LZQJ");
  // The first backslash line is kept, without its backslash; the second does not replace it but
  // still becomes a record.
  EXPECT_STREQ(abg.backslash, "first(5)");
  EXPECT_EQ(abg.errorCode, 17);
  EXPECT_STREQ(abg.rec00, "0815");
  // C.1.0 first; C.90.1 only while none is known; 0.0.0 always (when a
  // number).
  EXPECT_STREQ(abg.serialText, "34567890");
  // The number keeps all ten digits, while the serial text is cut to the last eight. The earlier
  // 0.0.0(AB12) is not a number and leaves no trace.
  EXPECT_EQ(abg.serialNumber, 1234567890);
  // What is published: the backslash lines' records and the reset count.
  ASSERT_EQ(abg.records.size(), 3u);
  EXPECT_STREQ(abg.records[0].address, "\\first");
  EXPECT_STREQ(abg.records[1].address, "\\second");
  EXPECT_STREQ(abg.records[2].address, "0.1.0");
  FreeAbg(&abg);
  EXPECT_TRUE(abg.records.empty());
}

TEST_F(ReadoutTest, RecordsAfterEachHash) {
  // The text before the first '#' is dropped, an empty line is skipped, and a '!' directly behind
  // a record does not spoil it. Nothing after the '!' is read.
  Data({"4711#1.8.1(1*kWh)#2.8.1(2*kWh)", "", "3.8.1(3)!", "!", "4.8.1(4)"});
  abgfile abg;
  ASSERT_EQ(ScanABG(&d, dev, &abg), 1);
  ASSERT_EQ(abg.records.size(), 3u);
  EXPECT_STREQ(abg.records[0].address, "1.8.1");
  EXPECT_STREQ(abg.records[1].address, "2.8.1");
  EXPECT_STREQ(abg.records[2].address, "3.8.1");
  // A NUL or ETX ends the text as '!' does.
  for (char end : {'\0', '\x03'}) {
    // Adding end as a char puts even a NUL inside the string, and the iterator assignment below
    // copies it; a C string would stop there and hide the second record from the test.
    std::string text = std::string("1.8.1(1)\r\n") + end + "2.8.1(2)\r\n";
    p->dataSet.assign(text.begin(), text.end());
    // The abgfile still holds three records from the first parse, so a count of one shows that
    // ScanABG starts afresh.
    ASSERT_EQ(ScanABG(&d, dev, &abg), 1);
    EXPECT_EQ(abg.records.size(), 1u);
  }
}

TEST_F(ReadoutTest, BillingValueAtItsBillingTime) {
  // The 0.1.2 record with the same storage number gives the billing time, although it comes after
  // the value it dates.
  Data({"0.9.1(10:20:30)", "0.9.2(06-11-01)", "1.8.1(012345.678*kWh)", "1.8.1*12(012000.000)",
        "0.1.2*12(0611010000)"});
  ASSERT_EQ(d.LG_Data(dev, 0), 1);
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  // The stored record has no unit of its own, yet it is published in kWh. Its time is midnight of
  // 1 November, not the meter's current time.
  EXPECT_EQ(lines[1], "NEWOBJ=1082165225 DEV=LGZ12345678 DEVID=1 NAME=\"Отчетные параметры//" + std::string(kName181) +
                          "\" PERIOD=2 UNIT=\"kWh\" ARC=12000 TM=1162335600 ATTR=1");
}

TEST_F(ReadoutTest, BillingTimesByOrderAndUnreadable) {
  // Two records of one storage take the first and second entry; an
  // unreadable time is logged and its record is not published.
  Data({"0.9.1(10:20:30)", "0.9.2(06-11-01)", "1.6.1*5(1.5*kW)", "1.6.1*5(2.5*kW)", "1.6.1*6(3.5*kW)",
        "0.1.2*5(0611010000)", "0.1.2*5(0610010000)", "0.1.2*6(garbage-time)"});
  ASSERT_EQ(d.LG_Data(dev, 0), 1);
  std::vector<std::string> published;
  bool logged = false;
  for (const auto& [type, text] : Messages()) {
    if (type == MSG_KERNEL && text.find(" ARC=") != std::string::npos)
      published.push_back(text.substr(text.find(" ARC=")));
    if (type == MSG_WARNING && text == "Не распознана метка времени 'garbage-time'\n") logged = true;
  }
  // The value 1.5 gets 1 November and 2.5 gets 1 October, the order in which the 0.1.2*5 records
  // came. The 3.5 of storage 6 is left out, and LG_Data still succeeds.
  EXPECT_EQ(published, (std::vector<std::string>{" ARC=1.5 TM=1162335600 ATTR=1", " ARC=2.5 TM=1159653600 ATTR=1"}));
  EXPECT_TRUE(logged);
}

TEST_F(ReadoutTest, BillingTimesFromTheMeterClock) {
  // With the meter at 15 November and 12 the largest storage, storage 10 is two months before
  // October: August. With 0x800 the number is the month itself, so 12 falls in 2005, as December
  // 2006 is still to come. With 0x200 as well it is a day: 3 has passed this month, 20 has not and
  // falls in October.
  const struct {
    uint32_t flags;
    int storage;
    uint32_t time;
  } cases[] = {
      // Months back from the meter's month: storage 12 (the largest) is
      // the month before.
      {3, 12, 1159653600},  // 2006-10-01
      {3, 11, 1157061600},  // 2006-09-01
      {3, 10, 1154383200},  // 2006-08-01
      // Calendar positions: month s of this or the previous year.
      {3 | 0x800, 3, 1141167600},  // 2006-03-01
      {3 | 0x800, 12, 1133391600},  // 2005-12-01
      // Daily: day s of this or the previous month.
      {3 | 0x800 | 0x200, 3, 1162508400},  // 2006-11-03
      {3 | 0x800 | 0x200, 20, 1161295200},  // 2006-10-20
  };
  for (const auto& c : cases) {
    p->FLAGS = c.flags;
    const std::string rec = "1.8.1*" + std::to_string(c.storage) + "(7)";
    // Storage 12 has to be present in each case, since the counting starts from the largest
    // number. The second record supplies it, or 10 when 12 itself is tested.
    const std::string other = "1.8.1*" + std::to_string(c.storage == 12 ? 10 : 12) + "(8)";
    Data({"0.9.1(10:20:30)", "0.9.2(06-11-15)", rec.c_str(), other.c_str()});
    ASSERT_EQ(d.LG_Data(dev, 0), 1);
    std::string time;
    // The value 7 marks the tested record; the other one carries 8.
    for (const std::string& l : Lines())
      if (l.find(" ARC=7 ") != std::string::npos) time = l.substr(l.find(" TM="));
    EXPECT_EQ(time, " TM=" + std::to_string(c.time) + " ATTR=1") << c.flags << " " << c.storage;
  }
}

TEST_F(ReadoutTest, MeterTimeFromSevenDigitForms) {
  Data({"0.9.1(1230005)", "0.9.2(1061101)"});
  p->clockKnown = 0;
  // This is 23:00:00 CET on the meter's date.
  p->readoutTime = 1162418400;
  ASSERT_EQ(d.LG_Data(dev, 0), 1);
  EXPECT_EQ(p->clockOffset, 5);  // 23:00:05 on 2006-11-01
  abgfile abg;
  ASSERT_EQ(ScanABG(&d, dev, &abg), 1);
  // The leading digit is split off and kept in lead. It did not move the clock: taken as summer
  // time, the offset would have been 5 - 3600 = -3595.
  EXPECT_EQ(abg.lead, 1);
}

TEST_F(ReadoutTest, BadDatesAndTimesFailThePublication) {
  // The first case fails by its minute 61, not by its hour, as the check after the loop shows.
  // Addresses 11 and 12 are a second pair of names for time and date and are checked by the same
  // rules.
  const struct {
    const char* record;
    const char* error;
  } cases[] = {
      {"0.9.1(25:61:00)", "[-4] Формат времени '25:61:00'. д.б. HH:MM:SS или [z]HHMMSS"},
      {"11(10.20)", "[-4] Формат времени '10.20'. д.б. HH:MM:SS или [z]HHMMSS"},
      {"0.9.2(06-13-01)", "[-4] Формат даты '06-13-01'. д.б. [YY]YY-MM-DD, DD.MM.YYYY или [z]YYMMDD"},
      {"12(32.01.2006)", "[-4] Формат даты '32.01.2006'. д.б. [YY]YY-MM-DD, DD.MM.YYYY или [z]YYMMDD"},
  };
  for (const auto& c : cases) {
    // The bad record comes last, after a valid clock and a good value. It replaces what was read
    // before and stops the whole publication, 1.8.1 included.
    Data({"0.0.0(12345678)", "1.8.1(1*kWh)", "0.9.2(06-11-01)", "0.9.1(10:00:00)", c.record});
    EXPECT_EQ(d.LG_Data(dev, 0), -4) << c.record;
    EXPECT_EQ(LastError(), c.error);
    EXPECT_TRUE(Lines().empty()) << c.record;
  }
  // Hours up to 59 pass.
  Data({"0.9.1(25:00:00)", "0.9.2(06-11-01)"});
  EXPECT_EQ(d.LG_Data(dev, 0), 1);
}

TEST_F(ReadoutTest, RefusedRecord) {
  Data({"0.0.0(12345678)", "0.9.1(10:20:30)", "0.9.2(06-11-01)", "1.8.1(1*kWh)", "2.8.1", "3.8.1(3*kvarh)"});
  // A record without a bracket ends the parse, and by default the good 1.8.1 before it is held
  // back too.
  EXPECT_EQ(d.LG_Data(dev, 0), -4);
  EXPECT_EQ(LastError(), "[-4] Error in '2.8.1'");
  EXPECT_TRUE(Lines().empty());
  // With FLAGS bit 0x10000 what came before is published.
  p->FLAGS |= 0x10000;
  // The same data set is parsed again, as LG_Data left it in place. The single line is 1.8.1; the
  // 3.8.1 behind the broken record is not reached.
  EXPECT_EQ(d.LG_Data(dev, 0), 1);
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" CUR=1 TM=1162372830 "), std::string::npos) << lines[0];
}

TEST_F(ReadoutTest, DefaultSerials) {
  // A readout without a serial number gets eight zeros behind a prefix chosen by type. A short
  // number is filled up to eight digits, 4711 to 00004711, and a longer one keeps its last eight.
  const struct {
    uint32_t type;
    const char* lines;
    const char* serial;
    bool logged;
  } cases[] = {
      {9, "1.8.0(1)", "LGZ00000000", true},
      {120, "1.8.0(1)", "ISK00000000", true},
      {42, "C.1.0(4711)", "EMH00004711", false},
      {9, "0.0.0(123456789012)", "LGZ56789012", false},
  };
  for (const auto& c : cases) {
    // The configured serial is set to the expected one, because LG_Data stops with -2 when the two
    // differ. The session's serial is emptied so that it is formed anew from this readout.
    snprintf(p->SERNUMB, sizeof p->SERNUMB, "%s", c.serial);
    p->type = c.type;
    p->serial[0] = 0;
    Data({c.lines});
    EXPECT_EQ(d.LG_Data(dev, 0), 1) << c.serial;
    bool logged = false;
    for (const auto& [type, text] : Messages())
      if (type == MSG_WARNING &&
          text == std::string("Отсутствует информация о серийном номере, используется ") + c.serial)
        logged = true;
    EXPECT_EQ(logged, c.logged) << c.serial;
  }
  // Another meter than the configured one: nothing is published.
  p->type = 9;
  p->serial[0] = 0;
  // The configured serial is still LGZ56789012 from the last case, so this readout belongs to
  // another meter. It is announced with NEWDEV, and its value is dropped.
  Data({"0.0.0(87654321)", "0.9.1(10:20:30)", "0.9.2(06-11-01)", "1.8.0(1)"});
  EXPECT_EQ(d.LG_Data(dev, 0), -2);
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("NEWDEV=LGZ87654321 ", 0), 0u) << lines[0];
}

TEST_F(ReadoutTest, ValuesByKind) {
  p->type = 42;
  snprintf(p->SERNUMB, sizeof p->SERNUMB, "EMH00000001");
  p->serial[0] = 0;
  // One record for each way of reading a value: hexadecimal (00FF is 255), a date turned into
  // seconds, and signed power, both current and stored.
  Data({"0.0.0(1)", "0.9.1(10:20:30)", "0.9.2(06-11-01)", "C.86.0(00FF)", "C.2.1(01.11.2006 10:00)",
        "1.25(-2.5*kW)", "3.25(1.5*kvar)", "3.25*1(1.5)(06-11-01 00:00)"});
  ASSERT_EQ(d.LG_Data(dev, 0), 1);
  std::vector<std::string> tails;
  for (const std::string& l : Lines()) tails.push_back(l.substr(l.find(" NAME=")));
  // A signed power value also fills the register of the opposite direction: -2.5 kW gives 2.5
  // there, while a positive 1.5 gives 0. The stored value takes its time from its second bracket,
  // and its opposite zero is published at that same time.
  EXPECT_EQ(tails, (std::vector<std::string>{
                       " NAME=\"C.86.0  Регистр контроля установок\" PERIOD=0 CUR=255 TM=1162372830 ATTR=1",
                       " NAME=\"Разное//C.2.1  Дата последнего перепрограммирования\" PERIOD=0 CUR=1162371600 "
                       "TM=1162372830 ATTR=1",
                       " NAME=\"1-1:2.25.0 Total Актив- последн.среднее3 \" PERIOD=0 UNIT=\"kW\" CUR=2.5 TM=1162372830 "
                       "ATTR=1",
                       " NAME=\"1-1:1.25.0 Total Актив+ последн.среднее3 \" PERIOD=0 UNIT=\"kW\" CUR=-2.5 "
                       "TM=1162372830 ATTR=1",
                       " NAME=\"1-1:4.25.0 Total Реактив- последн.среднее3 \" PERIOD=0 UNIT=\"kvar\" CUR=0 "
                       "TM=1162372830 ATTR=1",
                       " NAME=\"1-1:3.25.0 Total Реактив+ последн.среднее3 \" PERIOD=0 UNIT=\"kvar\" CUR=1.5 "
                       "TM=1162372830 ATTR=1",
                       " NAME=\"1-1:4.25.0 Total Реактив- последн.среднее3 \" PERIOD=0 UNIT=\"kvar\" CUR=0 "
                       "TM=1162335600 ATTR=1",
                       " NAME=\"Отчетные параметры//1-1:3.25.0 Total Реактив+ последн.среднее3 \" PERIOD=0 "
                       "UNIT=\"kvar\" ARC=1.5 TM=1162335600 ATTR=1"}));
}

TEST_F(ReadoutTest, ProfileRecords) {
  // Sixteen channels (status bit 0x40), 15 minutes; the start time, then
  // two intervals of four hexadecimal digits per channel.
  std::string values;
  // Each channel carries its own number in hexadecimal, so channel 16 is "0010" and must come back
  // as 16, not 10.
  for (int ch = 1; ch <= 16; ++ch) {
    char v[5];
    snprintf(v, sizeof v, "%04X", ch);
    values += v;
  }
  const std::string line = "0(" + values + ")";
  Data({"0.0.0(12345678)", "80(40FFFF15)", "(06-11-01 10:00)", line.c_str(), line.c_str()});
  abgfile abg;
  ASSERT_EQ(ScanABG(&d, dev, &abg), 1);
  // In 40FFFF15 the bit 0x40 widens the channel mask to four digits. FFFF then names 16 channels,
  // and the last two digits are the minutes.
  EXPECT_EQ(abg.nchannels, 16);
  EXPECT_EQ(abg.profilePeriod, 900u);
  ASSERT_EQ(abg.entries.size(), 2u);
  EXPECT_EQ(abg.entries[0].time, 1162371600u);
  EXPECT_EQ(abg.entries[1].time, 1162372500u);
  ASSERT_EQ(abg.entries[1].values.size(), 16u);
  EXPECT_EQ(abg.entries[1].values[15], 16);

  ASSERT_EQ(d.LG_Data(dev, 0), 1);
  const auto lines = Lines();
  // Two intervals of 16 channels; the last line is channel 16 of the interval at 10:15.
  ASSERT_EQ(lines.size(), 32u);
  EXPECT_EQ(lines[31], "NEWOBJ=16 DEV=LGZ12345678 DEVID=1 NAME=\"Отчетные параметры//График нагрузки канал 16\" "
                       "PERIOD=900 UNIT=\"W\" ARC=16 TM=1162372500 ATTR=1");

  // Eight channels of a narrow header: mask 0x05 gives channels 1 and 3.
  Data({"80(000530)", "(06-11-01 10:00)", "0(00010002)"});
  ASSERT_EQ(ScanABG(&d, dev, &abg), 1);
  // Without bit 0x40 the mask is two digits: 05 has bits 0 and 2, channels 1 and 3, and 30 minutes
  // follow. A row holds values for the named channels alone, so the second value belongs to
  // channel 3.
  EXPECT_EQ(abg.nchannels, 2);
  EXPECT_EQ(abg.channels[1], 3);
  EXPECT_EQ(abg.profilePeriod, 1800u);
  ASSERT_EQ(abg.entries.size(), 1u);
  EXPECT_EQ(abg.entries[0].values, (std::vector<int32_t>{1, 2}));
}

TEST_F(ReadoutTest, Helpers) {
  Data({"1.8.1*3(1)", "1.8.1*7(2)", "1.8.1(3)", "2.8.1(4)", "0.1.2*7(0611010000)", "0.1.2*7(0610010000)"});
  abgfile abg;
  ASSERT_EQ(ScanABG(&d, dev, &abg), 1);
  EXPECT_EQ(GetMaxNum(&abg, "1.8.1"), 7);
  EXPECT_EQ(GetMinNum(&abg, "1.8.1"), 3);
  // With no stored record the largest number is 0 and the smallest 1000, so an address without
  // storages gives a minimum above its maximum.
  EXPECT_EQ(GetMaxNum(&abg, "2.8.1"), 0);
  EXPECT_EQ(GetMinNum(&abg, "2.8.1"), 1000);
  uint32_t t = 0;
  // The third argument counts from 0 among the time records of one storage: 1 is the second, 1
  // October. A position past the last, or storage -1, finds nothing and returns 0.
  EXPECT_EQ(FindTmSave(&abg, 7, 1, &t), 1);
  EXPECT_EQ(t, 1159653600u);
  EXPECT_EQ(FindTmSave(&abg, 7, 2, &t), 0);
  EXPECT_EQ(FindTmSave(&abg, -1, 0, &t), 0);
  // The period is monthly, 2, by default and daily, 1, with FLAGS bit 0x200. A period given in the
  // record itself goes before both.
  EXPECT_EQ(GetPeriod(dev, &abg.records[0]), 2);
  p->FLAGS |= 0x200;
  EXPECT_EQ(GetPeriod(dev, &abg.records[0]), 1);
  abg.records[0].period = 5;
  EXPECT_EQ(GetPeriod(dev, &abg.records[0]), 5);

  char text[] = " 1. 8 .1 ";
  EXPECT_STREQ(DelSpace(text), "1.8.1");
  char out[8];
  // The copy is cut to seven characters and a terminator, but the search for '#' goes on, so the
  // next record is still found whole. Without a '#' the result is null.
  const char* rest = SelectRec("1.8.1(12345)#2.8.1(1)", out, sizeof out);
  EXPECT_STREQ(out, "1.8.1(1");
  EXPECT_STREQ(rest, "2.8.1(1)");
  EXPECT_EQ(SelectRec("x", out, sizeof out), nullptr);
  // The character found first in the text counts, not the first of the set: the '*' stands before
  // the '('.
  EXPECT_EQ(SeekChar("1.8.1*3(1)", "(*"), '*');
  EXPECT_EQ(SeekChar("1.8.1", "(*"), 0);
  const unsigned char d8[6] = {1, 0, 1, 8, 0, 255}, d5[6] = {1, 0, 1, 5, 0, 255};
  // The shift is in intervals: 0 files energy (D 8) at the interval's start, -1 files average
  // power (D 5) one interval earlier, as the profile scanner does.
  EXPECT_EQ(Shift4obis(d8), 0);
  EXPECT_EQ(Shift4obis(d5), -1);
  EXPECT_EQ(GetShift(), 0);
  EXPECT_EQ(GetFirstDay(), 0);
}

TEST_F(ReadoutTest, MissingDataSet) {
  // Swapping with an empty vector gives up the storage as well, which clear() need not do. The
  // reserve below then brings storage without data, so the two errors can be told apart.
  std::vector<unsigned char>().swap(p->dataSet);
  EXPECT_EQ(d.LG_Data(dev, 0), -4);
  EXPECT_EQ(LastError(), "[-4] PLC->pDataSet==NULL");
  p->dataSet.reserve(16);
  EXPECT_EQ(d.LG_Data(dev, 0), -4);
  EXPECT_EQ(LastError(), "[-4] PLC->iDataSet==0");
}

}  // namespace
