// Kamstrup Multical heat meters: the records of the data groups from a
// scripted meter, and the readout's lines.
#include <cstdio>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "../../link/tests/LinkFixture.h"
#include "../../readout/ScanUtil.h"
#include "../../readout/tests/NewObj.h"
#include "../../readout/tests/ReadoutFixture.h"
#include "MemInd.h"
#include "times.h"

namespace {

// The code is cut to 15 characters, the same limit the driver's CodeKey uses, so a test looks an
// object up under the number the driver files it under.
uint32_t Key(const char* code) {
  char text[16];
  snprintf(text, sizeof text, "%s", code);
  return CalcInd(text);
}

// Fields of eight characters, right-aligned.
std::string Fields(std::initializer_list<double> values) {
  std::string out;
  char t[16];
  for (double v : values) {
    // Eight is a minimum width: a value such as 100000.00 takes nine characters and would push the
    // later fields off the positions in the driver's tables. The largest value used here, 3006.00,
    // takes seven.
    snprintf(t, sizeof t, "%8.2f", v);
    out += t;
  }
  return out;
}

// A record of `length` bytes: the text padded with blanks, CR at the end.
std::string Record(std::string text, size_t length) {
  // Too long a text is cut here without a word. ReadKamstrup overwrites the last byte of a record
  // with 0, so the CR never reaches a field.
  text.resize(length - 1, ' ');
  return text + "\r";
}

// A script line that sends the bytes as they are.
std::string Send(const std::string& bytes) {
  std::string out = "send";
  char t[8];
  // Read as unsigned, a byte above 0x7F stays two hex digits instead of being sign-extended.
  for (unsigned char b : bytes) {
    snprintf(t, sizeof t, " 0x%02X", b);
    out += t;
  }
  return out + "\n";
}

// The year before the computer's: every day of it lies within the longest
// look-back (MAXDAYS 3650).
int LastYear() {
  const time_t now = time(nullptr);
  struct tm l;
  localtime_r(&now, &l);
  return l.tm_year + 1900 - 1;
}

// A record of group '5' (without the serial in front): the date
// "yyymmdd " (years since 1900) and seven fields.
std::string Dated(int year, int month, int day, double base) {
  char date[48];
  // The year 2024 gives "1240101 " for 1 January. These eight characters put the first field at
  // position 8 and the last at 56, where kGroup5 looks for them; with the seven fields the text is
  // 64 characters, 65 with the CR.
  snprintf(date, sizeof date, "%03d%02d%02d ", year - 1900, month, day);
  return date + Fields({base, base + 1, base + 2, base + 3, base + 4, base + 5, base + 6});
}
std::string Month(int month, double base) { return Dated(LastYear(), month, 1, base); }

class KamstrupGroupTest : public PelvarLinkTest {
 protected:
  // The serial is the one most scripts here start with: the driver builds KAM12345678 from the
  // digits 12345678 and compares it before it publishes. The long look-back keeps last year's
  // records from being skipped.
  void SetUp() override {
    Link("SERNUMB=KAM12345678", 36);
    dev->RESP = 1000;
    dev->MAXDAYS = 3650;
  }
  // Call it before any read. The failed ASSERT leaves this helper but not the test that called it.
  // The drain at the end lets Values see what the reads publish and nothing of the opening.
  void Play(const std::string& script) {
    meter = std::make_unique<tk::ScriptedMeter>(script);
    meter->Start(pty.master());
    ASSERT_EQ(tst::SessionKernel::Open(d, dev), 1);
    tst::Drain(d);  // the port's opening
  }
  // The messages are taken out of the driver here, so a test that also needs the traces or the
  // kernel lines passes `messages` and gets them from the same call.
  std::vector<tst::NewObj> Values(std::vector<std::pair<uint32_t, std::string>>* messages = nullptr) {
    std::vector<std::string> lines;
    for (auto& m : tst::Drain(d)) {
      if (m.first == MSG_KERNEL) lines.push_back(m.second);
      if (messages) messages->push_back(m);
    }
    return tst::NewObjs(lines);
  }
};

TEST_F(KamstrupGroupTest, MonthlyRecords) {
  // Twelve characters of serial, 64 of date and fields and the CR make 77. The driver drops the
  // twelve after the serial check, so this record then reads like the 65-byte ones.
  std::string script = Send(Record("12345678    " + Month(1, 10), 77));
  for (int i = 1; i < 31; ++i) script += Send(Record(Month(i % 12 + 1, 100 * i), 65));
  Play(script);
  EXPECT_EQ(d.ReadKamstrup(dev, '5'), 1);
  Finish(5000);
  const auto v = Values();
  ASSERT_EQ(v.size(), 31u * 7u);
  const char* const codes[] = {"6.8", "6.26", "6.50", "6.51", "6.52", "6.53", "6.54"};
  for (int k = 0; k < 7; ++k) {
    EXPECT_EQ(v[k].mid, Key(codes[k])) << k;
    EXPECT_DOUBLE_EQ(v[k].value, 10 + k);
    EXPECT_EQ(v[k].time, MakeSec(LastYear(), 1, 2, 0, 0, 0));  // the day after the date
    // Field 6.54 is the one the driver publishes with period 2; the others go out with period 0
    // and are not archive values.
    EXPECT_EQ(v[k].archive, k == 6) << k;
  }
  EXPECT_EQ(v[6].name, "Отчетные параметры//Параметр Пик мощности");
  EXPECT_EQ(v[6].period, 2);
  EXPECT_EQ(v[0].name, "Параметр 6.8 (E1-E2)");
  // The last record: i = 30, month 7.
  EXPECT_DOUBLE_EQ(v[30 * 7 + 6].value, 3006);
  EXPECT_EQ(v[30 * 7].time, MakeSec(LastYear(), 7, 2, 0, 0, 0));
}

// The records of the last 31 days (group '5') and a report (group '3')
// against the device's look-back: a day's record is filed from the
// look-back's first day on, the report from the month that holds it;
// nothing older, whatever the meter keeps.
TEST_F(KamstrupGroupTest, NothingBeforeTheLookBackIsFiled) {
  struct Case {
    int maxDays;
    int reportMonthsBack;  // the report's date: the 1st, this many months before today's
    bool reportFiled;
  };
  // The cases hold on whatever day the test runs. The 1st of last month is at most 61 days back
  // (31 August to 1 July), inside 63. Ten days reach no further than last month, and 40 days no
  // further than the month before it.
  const Case cases[] = {{63, 1, true}, {10, 0, true}, {10, 2, false}, {40, 3, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.maxDays);
    dev->MAXDAYS = c.maxDays;
    const uint32_t now = NowSec(), today = readout::Reduce(now, 1, 0);
    const auto fields = [](uint32_t t, int* y, int* m, int* dd) {
      const time_t tt = t;
      struct tm l;
      localtime_r(&tt, &l);
      *y = l.tm_year + 1900, *m = l.tm_mon + 1, *dd = l.tm_mday;
    };
    int y, m, dd;
    std::string script;
    std::vector<uint32_t> stamps;  // each record's: the start of the day after its date
    for (int i = 0; i < 31; ++i) {
      // The newest record is yesterday's, stamped at the start of today; the oldest, i = 30, is
      // dated 31 days back and stamped 30 days back.
      const uint32_t day = readout::Reduce(today, 1, -1 - i);
      fields(day, &y, &m, &dd);
      script += Send(i == 0 ? Record("12345678    " + Dated(y, m, dd, 100 * i), 77) : Record(Dated(y, m, dd, 100 * i), 65));
      stamps.push_back(readout::Reduce(day, 1, 1));
    }
    // From here y and m hold the report's month, and the expected stamp further down is built from
    // them, so no other call to `fields` may come between.
    fields(readout::Reduce(today, 2, -c.reportMonthsBack), &y, &m, &dd);
    char report[48];
    snprintf(report, sizeof report, "%03d%02d01 ", y - 1900, m);
    // Serial 12 and date 8 put field 6.8 at position 20. Field 6.26 has just four characters at
    // 28, so 6.50 starts at 32.
    script += Send(Record(std::string("12345678    ") + report + Fields({11.5}) + "  22" + Fields({1, 2, 3, 4}), 77));
    Play(script);
    EXPECT_EQ(d.ReadKamstrup(dev, '5'), 1);
    EXPECT_EQ(d.ReadKamstrup(dev, '3'), 1);
    Finish(5000);
    // The driver's limit for group '5'. With ten days, and no clock change between, the stamps
    // from today to ten days ago pass: 11 records, 77 values.
    const uint32_t first = readout::Reduce(now - static_cast<uint32_t>(c.maxDays) * 86400, 1, 0);
    size_t expected = 0;
    for (uint32_t t : stamps) expected += t >= first ? 7 : 0;
    const uint32_t reportStamp = readout::Reduce(MakeSec(y, m, 1, 0, 0, 0), 1, 1);
    std::map<uint32_t, int> filed;
    for (const auto& x : Values()) ++filed[x.time];
    size_t daily = 0;
    for (const auto& [t, n] : filed) {
      // The report's limit is the start of the month holding the look-back's first day. It is
      // never later than the daily limit, so it bounds both groups.
      EXPECT_GE(t, readout::Reduce(first, 2, 0));
      if (t != reportStamp) daily += static_cast<size_t>(n);
    }
    EXPECT_EQ(daily, expected);
    if (c.maxDays < 31) {
      EXPECT_LT(expected, 31u * 7u);
    }
    EXPECT_EQ(filed.count(reportStamp) > 0, c.reportFiled);
  }
}

TEST_F(KamstrupGroupTest, CurrentAndReportGroups) {
  const uint32_t before = NowSec();
  Play(Send(Record(Fields({1.5, 2.5, 3.5, 70, 40, 30}), 81)) +
       Send(Record("12345678    " + Fields({4, 5, 6, 7, 8, 9}), 85)) +
       Send(Record("12345678    " + std::to_string(LastYear() - 1900) + "1031 " + Fields({11.5}) + "  22" + Fields({1, 2, 3, 4}), 77)));
  // ReadKamstrup sends no request; it takes the next bytes by the group's record length. The calls
  // must therefore follow the order of the script.
  EXPECT_EQ(d.ReadKamstrup(dev, '1'), 1);
  EXPECT_EQ(d.ReadKamstrup(dev, '2'), 1);
  EXPECT_EQ(d.ReadKamstrup(dev, '3'), 1);
  Finish(5000);
  const auto v = Values();
  ASSERT_EQ(v.size(), 18u);
  EXPECT_EQ(v[0].mid, Key("6.8"));
  EXPECT_EQ(v[2].name, "Параметр 6.32 (Эксплуатация,ч)");
  EXPECT_DOUBLE_EQ(v[5].value, 30);
  // Groups '1' and '2' carry no date, so their values get the clock's time at reading.
  EXPECT_GE(v[5].time, before);
  EXPECT_EQ(v[6].mid, Key("6.50"));
  EXPECT_EQ(v[11].mid, Key("6.53"));
  EXPECT_DOUBLE_EQ(v[11].value, 9);
  // Group '3': 6.26 four bytes before 6.50, stamped the day after the date.
  EXPECT_EQ(v[13].mid, Key("6.26"));
  EXPECT_DOUBLE_EQ(v[13].value, 22);
  EXPECT_EQ(v[14].mid, Key("6.50"));
  EXPECT_DOUBLE_EQ(v[14].value, 1);
  // The report is dated 31 October, so the day after also crosses into the next month.
  EXPECT_EQ(v[17].time, MakeSec(LastYear(), 11, 1, 0, 0, 0));
  for (const auto& x : v) EXPECT_FALSE(x.archive);
}

// Groups '4' and '9' have no field table, so their records are read and traced but nothing is
// published, and the serial is not checked either.
TEST_F(KamstrupGroupTest, VerificationAndArchiveGroupsAreOnlyTraced) {
  std::string script = Send(Record("12345678    4711", 73));
  for (int i = 0; i < 15; ++i) script += Send(Record("year " + std::to_string(i), 105));
  Play(script);
  EXPECT_EQ(d.ReadKamstrup(dev, '4'), 1);
  EXPECT_EQ(d.ReadKamstrup(dev, '9'), 1);
  Finish(5000);
  std::vector<std::pair<uint32_t, std::string>> messages;
  EXPECT_TRUE(Values(&messages).empty());
  std::vector<std::string> traced;
  for (const auto& [type, text] : messages)
    if (type == MSG_INFO) traced.push_back(text);
  // A heading and one record for group '4', a heading and 15 records for group '9'. Index 17 is
  // thus record 14.
  ASSERT_EQ(traced.size(), 2u + 1u + 15u);
  EXPECT_EQ(traced[0], "---- Данные для поверки\n");
  EXPECT_EQ(traced[1], "#000  " + Record("12345678    4711", 73).substr(0, 72) + "\n");
  EXPECT_EQ(traced[2], "---- Годовой архив\n");
  EXPECT_EQ(traced[17].substr(0, 13), "#014  year 14");
}

TEST_F(KamstrupGroupTest, ShortRecordEndsTheGroupAndKeepsTheEarlierOnes) {
  dev->RESP = 300;
  Play(Send(Record("12345678    " + Month(1, 10), 77)) + Send(Record(Month(2, 20), 65)) +
       Send(Record(Month(3, 30), 65).substr(0, 30)) + "silence 400\n");
  // The third record stops after 30 of its 65 bytes, and the failed wait's code is returned as it
  // is. Values go out record by record, so the 2 * 7 before it stand.
  EXPECT_EQ(d.ReadKamstrup(dev, '5'), -8);
  Finish(5000);
  EXPECT_EQ(Values().size(), 14u);
}

TEST_F(KamstrupGroupTest, AnotherMeterPublishesNothing) {
  Play(Send(Record("87654321    " + Fields({4, 5, 6, 7, 8, 9}), 85)));
  // The serial is checked before the field loop, so a foreign meter is announced as a new device
  // but none of its six values goes out.
  EXPECT_EQ(d.ReadKamstrup(dev, '2'), -2);
  Finish(5000);
  std::vector<std::pair<uint32_t, std::string>> messages;
  EXPECT_TRUE(Values(&messages).empty());
  bool newdev = false;
  for (const auto& [type, text] : messages)
    if (type == MSG_KERNEL && text.rfind("NEWDEV=KAM87654321 TYPE=", 0) == 0) newdev = true;
  EXPECT_TRUE(newdev);
}

// The group is checked before it indexes the nine rows of KD: '0' would give row -1 and 'A' row
// 16.
TEST_F(KamstrupGroupTest, UnknownGroup) {
  Play("silence 100\n");
  EXPECT_EQ(d.ReadKamstrup(dev, '0'), -14);
  EXPECT_EQ(d.ReadKamstrup(dev, 'A'), -14);
  Finish(5000);
}

// ---- the readout

class KamstrupReadoutTest : public ReadoutTest {
 protected:
  void SetUp() override {
    Device("SERNUMB=KAM12345678", 36);
    p->clockKnown = 1;
    // A readout time that is set takes the place of the clock; seven seconds off, the two can be
    // told apart in the stamps.
    p->readoutTime = kNow - 7;
  }
};

TEST_F(KamstrupReadoutTest, CodesValuesAndUnits) {
  // The code ends at its '*', the unit follows the '*' in the value, and a line ends at '!'. The
  // last line has no line end and is still parsed.
  const std::string text = "0.0(12345678)\r\n6.8*1(123.4*MWh)\r\n6.26(1.5)!\r\n6.31(77)";  // no '!' line
  p->dataSet.assign(text.begin(), text.end());
  ASSERT_EQ(d.Kamstrup_Data(dev), 1);
  EXPECT_STREQ(p->serial, "KAM12345678");
  std::vector<std::string> lines, traced;
  for (const auto& [type, t] : Messages()) {
    if (type == MSG_KERNEL) lines.push_back(t);
    if (type == MSG_TRACE) traced.push_back(t);
  }
  const auto v = tst::NewObjs(lines);
  // The 0.0 line sets the serial and publishes no value, yet it is traced: three values, four
  // traces.
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[0].mid, Key("6.8"));
  EXPECT_DOUBLE_EQ(v[0].value, 123.4);
  EXPECT_EQ(v[0].unit, "MWh");
  EXPECT_EQ(v[0].name, "Параметр 6.8");
  EXPECT_EQ(v[0].time, kNow - 7);
  EXPECT_EQ(v[1].unit, "");
  EXPECT_EQ(v[2].mid, Key("6.31"));
  EXPECT_EQ(traced.size(), 4u);
  EXPECT_EQ(traced[1], "<== 6.8*1(123.4*MWh)");
}

TEST_F(KamstrupReadoutTest, FailuresEndTheParse) {
  Data({"6.8(1)", "6.26 2", "6.31(3)"});
  EXPECT_EQ(d.Kamstrup_Data(dev), -4);
  EXPECT_EQ(LastError(), "[-4] В строке #2 отсутствует '(' либо ')'");
  // The first line was published before the second one failed; the third is not reached.
  EXPECT_EQ(tst::NewObjs(Lines()).size(), 1u);
  Data({"0.0(87654321)", "6.8(1)"});
  EXPECT_EQ(d.Kamstrup_Data(dev), -2);
  EXPECT_TRUE(tst::NewObjs(Lines()).empty());
  // Long codes and values are cut.
  const std::string line = std::string(20, '6') + "(" + std::string(600, '1') + ")";
  Data({line.c_str()});
  EXPECT_EQ(d.Kamstrup_Data(dev), 1);
  const auto v = tst::NewObjs(Lines());
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].name, "Параметр " + std::string(15, '6'));
}

// The readout block as it comes over the line: its summing check is the
// link layer's, a wrong one leaves nothing to parse.
class KamstrupLineTest : public PelvarLinkTest {
 protected:
  void SetUp() override {
    Link("SERNUMB=KAM12345678", 36);
    d.parity = 'E';
    dev->RESP = 500;
  }
};

TEST_F(KamstrupLineTest, ReadoutBlockCheck) {
  const char* block = "send <STX> \"0.0(12345678)\\r\\n6.8(5.5*GJ)\\r\\n!\\r\\n\" <ETX> ";
  // The first block carries a matching check byte, the second a wrong one. The meter holds the
  // second back until it gets '?', so the two reads cannot run together.
  meter = std::make_unique<tk::ScriptedMeter>(std::string("parity E\n") + block + "bcc-sum20\nexpect \"?\"\n" + block + "0x7F\n");
  meter->Start(pty.master());
  ASSERT_EQ(tst::SessionKernel::Open(d, dev), 1);
  ASSERT_EQ(d.ReadLong(dev, "!\r\n\x03"), 1);
  EXPECT_EQ(d.Kamstrup_Data(dev), 1);
  auto v = tst::NewObjs(tst::KernelLines(d));
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].unit, "GJ");
  d.SendNow('?');  // the meter's cue for the next block
  EXPECT_EQ(d.ReadLong(dev, "!\r\n\x03"), -7);
  EXPECT_TRUE(p->dataSet.empty());
  // With no lines to parse the result is still 1, so the failure shows in ReadLong's code and not
  // here.
  EXPECT_EQ(d.Kamstrup_Data(dev), 1);
  EXPECT_TRUE(tst::NewObjs(tst::KernelLines(d)).empty());
  Finish(5000);
}

}  // namespace
