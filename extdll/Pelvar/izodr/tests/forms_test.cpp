// The sheet decoders on golden sheets (lines as the dialog keeps them):
// which value goes out under which object, name, unit, period and time.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Checks.h"
#include "IzodrFixture.h"

namespace {

using namespace izt;

constexpr uint32_t k0905 = 1415167200;  // 2014-11-05 09:00 in Moscow
// The two identities differ in the letters ЛА and ДМ, and these decide how an hourly sheet of
// eight columns is read.
const char kIdent[] = "ОЕ-22ЛА.01            1234";
const char kIdentDm[] = "ОЕ-22ДМ.01            1234";

// A line with texts at their columns.
std::string At(std::initializer_list<std::pair<size_t, std::string>> parts) {
  std::string line;
  for (const auto& [col, text] : parts) {
    // Without the padding, replace would throw for a column behind the end of the line. Parts are
    // applied in the given order, so a later one overwrites what it overlaps.
    if (line.size() < col) line.resize(col, ' ');
    line.replace(col, text.size(), text);
  }
  return line;
}

// A sheet: the identity lines, blank lines up to the table header at
// line 10 with `columns` '!' characters, a rule, then the rows.
std::vector<std::string> Table(const char* ident, int columns, const std::vector<std::string>& rows) {
  std::vector<std::string> s = {ident, "ЗАВОД", "КОТЕЛЬНАЯ", "", "", "", "", "", "", ""};
  s.push_back(std::string(static_cast<size_t>(columns), '!'));
  s.push_back("------");
  for (const std::string& r : rows) s.push_back(r);
  s.push_back("------");
  return s;
}

class IzodrForms : public ::testing::Test {
 protected:
  void SetUp() override {
    // With this reduction, period 6 starts at 10:00; the test of the day's jobs takes its day from
    // it.
    Kernel().ReduceSecond.store(&OpReduce);
    dev = d.AddDevInfo(1, "SERNUMB=OEiz_1234");
    ASSERT_EQ(d.AddDevInfoEx(dev), 1);
    p = PelvarDriver::Plc(dev);
    p->type = 30;
    d.curDev = dev;
  }
  // Decodes the lines as a sheet of the kind: the decoder's result.
  int Decode(int kind, const std::vector<std::string>& lines, int hour = 10) {
    // A fresh sheet for each call, so that no times or line counts of an earlier decoding carry
    // over within a test.
    sheet = IzodrSheet();
    sheet.lines = lines;
    sheet.count = static_cast<int>(lines.size());
    sheet.AddBlankLines();
    sheet.fileLines = sheet.count;
    sheet.hour = hour;
    // A preset that the decoders replace with a time from the sheet; it stays at kNow when they
    // take none, as with an incomplete sheet of gas characteristics.
    sheet.reportTime = kNow;
    // The protocol of kind 9 is built without identity lines, so there is nothing to identify.
    if (kind != 9) {
      IzodrIdentity id;
      EXPECT_TRUE(IzodrIdentify(&sheet, &id));
    }
    // Drops the messages written so far, so that the tests see the decoder's own.
    tst::Drain(d);
    return IzodrDecode(&d, dev, kind, &sheet);
  }
  std::vector<Pub> Published(std::vector<std::string>* other = nullptr) { return iec::Published(d, other); }
  // The (object, value) pairs published, in order.
  std::vector<std::pair<uint32_t, double>> Values(const std::vector<Pub>& pubs) {
    std::vector<std::pair<uint32_t, double>> v;
    for (const Pub& x : pubs) v.emplace_back(x.mid, x.value);
    return v;
  }
  using Values_t = std::vector<std::pair<uint32_t, double>>;

  tk::TzPin tz{"Europe/Moscow"};
  ts::FakeClock clock{kNow};
  ts::ScopedClock use{&clock};
  tst::SessionKernel kernel;
  PelvarDriver d;
  _devdef* dev = nullptr;
  PelvarPlc* p = nullptr;
  IzodrSheet sheet;
};

TEST_F(IzodrForms, CurrentValuesNarrowAndWide) {
  std::vector<std::string> lines = {kIdent, "ЗАВОД", "КОТЕЛЬНАЯ", "текст", "12:30 05:11:14 -3.5 0.52 1.5 100 200"};
  ASSERT_EQ(Decode(1, lines), 1);
  std::vector<Pub> pubs = Published();
  EXPECT_EQ(Values(pubs), (Values_t{{1001, -3.5}, {1002, 0.52}, {1007, 1.5}, {1003, 100}, {1005, 200}}));
  for (const Pub& x : pubs) {
    // A current value keeps the time of its line, 12:30, three and a half hours after k0905,
    // whereas an hourly row is moved back by an hour.
    EXPECT_EQ(x.time, k0905 + 3 * 3600 + 1800);
    EXPECT_EQ(x.period, 0);
    EXPECT_FALSE(x.archive);
  }
  EXPECT_EQ(Name(pubs[2]), "Текущие значения//Перепад давления");
  EXPECT_EQ(pubs[2].unit, "кПа");
  EXPECT_EQ(Name(pubs[3]), "Текущие значения//Расчетный расход газа (авар.режим)");

  // Six values now, and the x at column 100 stretches the line to 101 characters. The third value
  // becomes a flow in m3/h under 1006, and the last two go to 1005 and 1004 in that order.
  lines[4] = At({{0, "12:30 05:11:14 -3.5 0.52 1 2 3 4"}, {100, "x"}});
  ASSERT_EQ(Decode(1, lines), 1);
  pubs = Published();
  EXPECT_EQ(Values(pubs), (Values_t{{1001, -3.5}, {1002, 0.52}, {1006, 1}, {1003, 2}, {1005, 3}, {1004, 4}}));
  EXPECT_EQ(pubs[2].unit, "m3/h");

  lines[4] = "12:30 5a:11:14 1 2 3";
  // A date that can't be read is no failure of the decoder: it returns 1, publishes nothing and
  // leaves one message. The protocol of kind 9 returns -4 in the like case.
  ASSERT_EQ(Decode(1, lines), 1);
  std::vector<std::string> texts;
  for (auto& [type, text] : tst::Drain(d)) texts.push_back(text);
  EXPECT_EQ(texts, std::vector<std::string>{"ОШИБКА в строке 'Время изменения характеристик'"});
}

TEST_F(IzodrForms, HourlyLayoutSevenAndEight) {
  const std::string row = "10:00 05:11:14 -2.5 -0.1 3.2 10.5 7 9";
  ASSERT_EQ(Decode(4, Table(kIdentDm, 7, {row})), 1);
  std::vector<Pub> pubs = Published();
  // The temperature may be negative, but -0.1, in the place of 4002, is left out. The sixth value,
  // 9, has no object in this layout.
  EXPECT_EQ(Values(pubs), (Values_t{{4001, -2.5}, {4007, 3.2}, {4005, 10.5}, {4021, 7}}));
  // A row stamped 10:00 holds the hour that ends then, so its values go out at 09:00, and the
  // report takes the same time.
  EXPECT_EQ(pubs[0].time, k0905);
  EXPECT_EQ(pubs[0].period, 3600);
  EXPECT_EQ(sheet.reportTime, k0905);

  const std::string row8 = "10:00 05:11:14 -2.5 0.5 1 2 3 4";
  ASSERT_EQ(Decode(4, Table(kIdent, 8, {row8})), 1);  // ОЕ-22ЛА.Iz
  pubs = Published();
  EXPECT_EQ(Values(pubs), (Values_t{{4001, -2.5}, {4002, 0.5}, {4006, 1}, {4003, 2}, {4004, 3}, {4005, 4}}));
  EXPECT_EQ(Name(pubs[2]), "Сохраненные значения//Измеренный расход газа (авар.режим), почасово");

  // The same row under the other identity: the third value is now a pressure drop under 4007, the
  // fifth goes out twice, as 4004 and 4005, and the last is the pause under 4021. Six values give
  // seven objects.
  ASSERT_EQ(Decode(4, Table(kIdentDm, 8, {row8})), 1);
  pubs = Published();
  EXPECT_EQ(Values(pubs),
            (Values_t{{4001, -2.5}, {4002, 0.5}, {4007, 1}, {4003, 2}, {4004, 3}, {4005, 3}, {4021, 4}}));
  EXPECT_EQ(Name(pubs[5]), "Сохраненные значения//Обьем (станд.усл.), почасово");
  EXPECT_EQ(pubs[2].unit, "kПа");
}

TEST_F(IzodrForms, HourlyTwoLineLayouts) {
  const std::string row13 = "10:00 05:11:14 -1 2 3 4 5 6 -7 8 9 10 11";
  ASSERT_EQ(Decode(4, Table(kIdent, 13, {row13})), 1);
  // The first six values go to 4011 to 4016, with 4016 third. Of the other five, -7 is published
  // under no object.
  EXPECT_EQ(Values(Published()), (Values_t{{4011, -1}, {4012, 2}, {4016, 3}, {4013, 4}, {4014, 5}, {4015, 6},
                                          {4002, 8}, {4007, 9}, {4003, 10}, {4005, 11}}));

  const std::string row15 = "10:00 05:11:14 -1 2 3 0.7 5 01:02 -6 7 8 9 10 00:30 11";
  std::vector<std::string> lines = Table(kIdent, 15, {row15});
  for (int i = 0; i < 4; ++i) lines.push_back("хвост");
  ASSERT_EQ(Decode(4, lines), 1);
  // Pauses are written as minutes and seconds and go out in seconds: 01:02 gives 62 and 00:30
  // gives 30.
  EXPECT_EQ(Values(Published()), (Values_t{{4001, -1}, {4002, 2}, {4007, 3}, {4009, 0.7}, {4005, 5}, {4021, 62},
                                          {4011, -6}, {4012, 7}, {4013, 8}, {4014, 9}, {4015, 10}, {4022, 30},
                                          {4020, 11}}));
  EXPECT_EQ(sheet.lines[12], "\n");
  EXPECT_EQ(sheet.fileLines, 12);

  lines = Table(kIdent, 14, {"10:00 05:11:14 -1 2 3 5 01:02 -6 7 8 9 10 00:30 11"});
  ASSERT_EQ(Decode(4, lines), 1);
  EXPECT_EQ(Published().size(), 12u);
  EXPECT_EQ(sheet.fileLines, sheet.count);

  // An unknown number of columns is no error. The rows' times are still read: the report takes
  // 10:00 on 04.11 from the second row, 11:00 less an hour.
  ASSERT_EQ(Decode(4, Table(kIdent, 9, {row13, "11:00 04:11:14 1"})), 1);  // no such layout
  EXPECT_TRUE(Published().empty());
  EXPECT_EQ(sheet.reportTime, k0905 - 86400 + 3600);
}

TEST_F(IzodrForms, HourlySheetGivesUpTheDaysJobs) {
  // 15:00 on 13.03 falls in the operational day that began at 10:00 that morning, so day is 13.03
  // 10:00.
  const uint32_t day = OpReduce(kNow - 86400, 6, 0);
  d.QueAdd(dev, 4001, day + 3600);
  d.QueAdd(dev, 4030, day + 23 * 3600);
  d.QueAdd(dev, 4031, day + 3600);  // not an hourly value
  d.QueAdd(dev, 4001, day + 24 * 3600);  // the next day
  // The sheet has no rows, so the jobs are given up because the day's sheet was read, not because
  // values came for them.
  std::vector<std::string> lines = Table(kIdent, 7, {});
  sheet = IzodrSheet();
  sheet.lines = lines;
  sheet.count = static_cast<int>(lines.size());
  sheet.AddBlankLines();
  // The day whose jobs are given up, from its start up to but not including 24 hours later. Decode
  // doesn't set it, so this test builds its sheet by hand.
  sheet.zaDay = day;
  IzodrIdentity id;
  ASSERT_TRUE(IzodrIdentify(&sheet, &id));
  ASSERT_EQ(IzodrDecode(&d, dev, 4, &sheet), 1);
  const std::vector<QueEntry> left = p->jobs.Snapshot(true);
  ASSERT_EQ(left.size(), 2u);
  // Adding the two numbers makes the check independent of the order in which the jobs are listed.
  EXPECT_EQ(left[0].id + left[1].id, 4031u + 4001u);
}

TEST_F(IzodrForms, DailyLinesAtTheSettlementHour) {
  const std::string row = At({{0, "сут."}, {6, "05:11:14"}, {14, " -1 2 3 4 5 6"}});
  const std::string ends = At({{0, "итого"}, {14, " 1 1 1 1 1 1"}});
  // The line of totals ends the reading: the row behind it is good, yet one set of values comes
  // out. The fifth value is published twice, as 5004 and 5005.
  ASSERT_EQ(Decode(5, Table(kIdent, 6, {row, ends, row})), 1);
  std::vector<Pub> pubs = Published();
  EXPECT_EQ(Values(pubs), (Values_t{{5001, -1}, {5002, 2}, {5007, 3}, {5003, 4}, {5004, 5}, {5005, 5}, {5021, 6}}));
  // Midnight of the row's date plus the sheet's hour, here 10; with hour 0, as below, the values
  // go out at midnight.
  EXPECT_EQ(pubs[0].time, k0905 - 9 * 3600 + 10 * 3600);
  EXPECT_EQ(pubs[0].period, 6);
  EXPECT_EQ(Name(pubs[6]), "Сохраненные значения//Продолжительность паузы, за расч.сутки");

  ASSERT_EQ(Decode(5, Table(kIdent, 13, {row}), 0), 1);
  pubs = Published();
  EXPECT_EQ(Values(pubs), (Values_t{{5011, -1}, {5012, 2}, {5016, 3}, {5013, 4}, {5014, 5}, {5015, 6}}));
  EXPECT_EQ(pubs[0].time, k0905 - 9 * 3600);
  EXPECT_EQ(sheet.reportTime, k0905 - 9 * 3600);
}

TEST_F(IzodrForms, GasCharacteristicsNeedAllThreeBlocks) {
  // A block is a title line that starts with '!', a rule, its rows and a blank line: four lines
  // when it has one row.
  auto block = [](const char* head, std::initializer_list<std::string> rows) {
    std::vector<std::string> b = {std::string("!") + head, "------"};
    for (const std::string& r : rows) b.push_back(r);
    b.push_back("");
    return b;
  };
  std::vector<std::string> lines = {kIdent, "ЗАВОД", "КОТЕЛЬНАЯ", "", "", "", "", ""};
  for (auto b : {block("плотность", {At({{0, "10:00 05:11:14"}, {26, "0.6800"}}), At({{0, "11:00 05:11:14"}, {26, "-"}})}),
                 block("азот", {At({{0, "09:00 05:11:14"}, {26, "1.5"}})}),
                 block("CO2", {At({{0, "08:00 06:11:14"}, {26, "0.9"}})})})
    lines.insert(lines.end(), b.begin(), b.end());
  ASSERT_EQ(Decode(6, lines), 1);
  const std::vector<Pub> pubs = Published();
  std::vector<std::string> plain;
  for (const Pub& x : pubs)
    if (!x.hasValue) plain.push_back(x.line);
  // The lines without a value. 6001 is among them although it also has a value: its second row
  // holds a dash instead of a number. Nitrogen and CO2 have no such row and don't appear here.
  EXPECT_EQ(plain, (std::vector<std::string>{
                       "NEWOBJ=6030 DEV=OEiz_1234 DEVID=1 NAME=\"Справочник//Запись Плотность газа\"",
                       "NEWOBJ=6031 DEV=OEiz_1234 DEVID=1 NAME=\"Справочник//Запись Содержание CO2\"",
                       "NEWOBJ=6032 DEV=OEiz_1234 DEVID=1 NAME=\"Справочник//Запись Содержание азота\"",
                       "NEWOBJ=6033 DEV=OEiz_1234 DEVID=1 NAME=\"Справочник//Запись Атм.давление\"",
                       "NEWOBJ=6001 DEV=OEiz_1234 DEVID=1 NAME=\"Справочник//Плотность газа\"",
                   }));
  std::vector<Pub> values;
  for (const Pub& x : pubs)
    if (x.hasValue) values.push_back(x);
  // The order is that of the blocks in the sheet, not of the object numbers: nitrogen, 6003, comes
  // before CO2, 6002.
  EXPECT_EQ(Values(values), (Values_t{{6001, 0.68}, {6003, 1.5}, {6002, 0.9}}));
  EXPECT_EQ(values[0].time, k0905 + 3600);
  EXPECT_EQ(values[1].unit, "%");
  EXPECT_EQ(Name(values[1]), "Справочник//Содержание азота");
  EXPECT_EQ(sheet.reportTime, k0905 + 86400 - 3600);

  lines.resize(lines.size() - 4);  // the third block is gone
  // With one block gone, the two complete ones publish no values either, and the report keeps its
  // preset time, but the result is still 1.
  ASSERT_EQ(Decode(6, lines), 1);
  for (const Pub& x : Published()) EXPECT_FALSE(x.hasValue) << x.line;
  EXPECT_EQ(sheet.reportTime, kNow);
}

TEST_F(IzodrForms, EventsFollowTheirTexts) {
  const std::string a = At({{0, "12:30:15 05:11:14"}, {18, "ДАВЛЕНИЕ \"P1\""}, {62, "Авария датчика P1"}});
  const std::string b = At({{0, "13:00:00 05:11:14"}, {18, "снова"}, {62, "Авария датчика P1"}});
  const std::string c = At({{0, "14:00:00 05:11:14"}, {62, "Авария датчика P2"}});
  std::string shortLine = At({{0, "15:00:00 05:11:14"}, {62, "x"}});
  // The text would start at column 62, so this line has a single character of it. It is too short
  // to count as an event, and four objects are expected: the heading 7099 and the events a, b and
  // c.
  ASSERT_EQ(shortLine.size(), 63u);
  std::vector<std::string> lines = {kIdent, a, b, c, shortLine};
  std::vector<std::string> other;
  ASSERT_EQ(Decode(7, lines), 1);
  const std::vector<Pub> pubs = Published(&other);
  const std::string p1 = "Авария датчика P1";
  const uint16_t x25 = tk::CrcX25(p1);
  // The number of an event comes from its text: the CRC with its two bytes swapped, plus the top
  // bit. A CRC of 0x1234 would give 0x80003412. Equal texts therefore share an object, as a and b
  // do.
  const uint32_t id1 = 0x80000000u + static_cast<uint32_t>((x25 >> 8) | ((x25 & 0xFF) << 8));
  ASSERT_EQ(pubs.size(), 4u);
  EXPECT_EQ(pubs[0].mid, 7099u);
  EXPECT_EQ(Name(pubs[0]), "Аварийные ситуации//ЧТЕНИЕ АВАРИЙНЫХ СИТУАЦИЙ");
  EXPECT_EQ(pubs[1].mid, id1);
  EXPECT_EQ(pubs[2].mid, id1);
  EXPECT_NE(pubs[3].mid, id1);
  EXPECT_EQ(Name(pubs[1]), "Аварийные ситуации//Авария датчика P1");
  const uint32_t t1 = k0905 + 3 * 3600 + 1800 + 15;
  EXPECT_EQ(pubs[1].time, t1);
  ASSERT_EQ(other.size(), 3u);
  std::string shown = a.substr(18);
  for (char& ch : shown)
    if (ch == '"') ch = '_';
  // CODE is the same number printed as a signed int, so the top bit makes it negative. TEXT runs
  // from column 18 to the end of the line, with quotes turned into underscores because quotes
  // enclose it.
  EXPECT_EQ(other[0], "DEVLOGS=1 LEV=1 CODE=" + std::to_string(static_cast<int>(id1)) + " TM=" + std::to_string(t1) +
                          " TEXT=\"" + shown + "\"");
  // The report takes the time of the first event, not of the later ones.
  EXPECT_EQ(sheet.reportTime, t1);

  // ОГ-8: the time two columns in, the text from column 55.
  const std::string e = At({{2, "12:30:15 05:11:14"}, {20, "событие"}, {55, "Отказ \"X\""}});
  // Events of kind 8 have the heading 8001 and are logged with LEV=2 instead of 1.
  ASSERT_EQ(Decode(8, {kIdent, e}), 1);
  const std::vector<Pub> abnormal = Published(&other);
  ASSERT_EQ(abnormal.size(), 2u);
  EXPECT_EQ(abnormal[0].mid, 8001u);
  EXPECT_EQ(Name(abnormal[1]), "Внештатные ситуации//Отказ _X_");
  EXPECT_EQ(other.back().substr(0, 21), "DEVLOGS=1 LEV=2 CODE=");
}

TEST_F(IzodrForms, ProgrammingProtocolByLineNumber) {
  std::vector<std::string> lines(9, "заголовок");
  lines[5] = "   Атм.давление (кПа)  101.3";
  lines[6] = "   Без скобок 5";
  lines[7] = "   Плотность газа (кг/м3) 0.6800";
  lines[8] = "   Азот(% ) 1.5";
  lines.push_back(At({{0, "изменено"}, {62, "12:30 05:11:14"}}));
  lines.push_back("конец");
  ASSERT_EQ(Decode(9, lines), 1);
  const std::vector<Pub> pubs = Published();
  ASSERT_EQ(pubs.size(), 4u);
  EXPECT_EQ(pubs[0].mid, 9001u);
  EXPECT_EQ(Name(pubs[0]), "Справочник//ЧТЕНИЕ ПРОТОКОЛА ПРОГРАММИРОВАНИЯ");
  EXPECT_EQ(pubs[1].mid, 9005u);
  // The unit runs from the opening bracket to the next blank, so the closing bracket comes along
  // here; in "(% )" the blank comes first and leaves "%".
  EXPECT_EQ(pubs[1].unit, "кПа)");
  EXPECT_DOUBLE_EQ(pubs[1].value, 101.3);
  EXPECT_EQ(pubs[2].mid, 9007u);
  EXPECT_EQ(pubs[2].unit, "кг/м3)");
  EXPECT_DOUBLE_EQ(pubs[2].value, 0.68);
  EXPECT_EQ(Name(pubs[2]), "Справочник//Плотность газа");
  EXPECT_EQ(pubs[2].time, k0905 + 3 * 3600 + 1800);
  EXPECT_EQ(Name(pubs[3]), "Справочник//Азот(% ) 1.5");  // no blank before the bracket
  EXPECT_EQ(pubs[3].unit, "%");
  EXPECT_EQ(sheet.reportTime, k0905 + 3 * 3600 + 1800);

  // The last line but one carries the time for the whole protocol. Without it the decoder fails
  // with -4.
  lines[lines.size() - 2] = "изменено без времени";
  EXPECT_EQ(Decode(9, lines), -4);
  char text[256];
  d.GetLastError(text, sizeof text);
  EXPECT_STREQ(text, "[-4] ОШИБКА в строке 'Время изменения характеристик'");
}

}  // namespace
