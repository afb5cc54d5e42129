// Load profiles and logbooks of ZxD/EMH meters, METCOM blocks and the
// interval buffer.
#include <algorithm>
#include <string>
#include <vector>

#include "readout/Obis.h"
#include "ReadoutFixture.h"

namespace {

// Feeds meter answers as text to the profile, logbook and block scanners and compares the kernel
// lines they emit. The cash tests check the interval buffer alone; the ZxdTest cases fill the data
// set, then call ScanLP_ZxD or ScanLP_Metcom directly, or LG_Data, which chooses the scanner and
// turns a refusal into -4. The device type has to be set before the scan, since EMH and L&G
// answers are read differently. The constants are 1 November 2006, 10:00 to 10:45 CET, so expected
// times can be written as offsets from them.
constexpr uint32_t k1000 = 1162371600, k1007 = 1162372020, k1015 = 1162372500, k1030 = 1162373400,
                   k1045 = 1162374300;

// Add takes time, key, value, flags and a replace switch. Without the switch, values of one time
// and key are summed, their flags ORed and the count raised: 1.5 + 2.5 = 4.0 with flags 1 | 8 = 9.
// With it the value is overwritten and the count stays 1.
TEST(ReadoutCash, SumsReplacesAndSorts) {
  cash c(3);
  EXPECT_EQ(c.Add(20, 1, 1.5, 1, 0), 1);
  EXPECT_EQ(c.Add(10, 1, 2.0, 8, 0), 1);
  EXPECT_EQ(c.Add(20, 1, 2.5, 8, 0), 1);  // the same entry
  EXPECT_EQ(c.Add(30, 0, 9.0, 1, 1), 1);
  EXPECT_EQ(c.Add(30, 0, 7.0, 0, 1), 1);  // replaced
  // Capacity limits distinct entries, not calls: a fourth time and key pair is refused with 0, and
  // the buffer keeps its three.
  EXPECT_EQ(c.Add(40, 0, 1.0, 1, 0), 0);  // full
  EXPECT_EQ(c.Add(10, 1, 1.0, 0, 0), 1);  // an existing entry still takes values
  ASSERT_EQ(c.size(), 3);
  c.Sort();
  // The key sorts before the time, so the key 0 entry comes first although its time, 30, is the
  // latest.
  EXPECT_EQ(c[0].key, 0);
  EXPECT_EQ(c[0].value, 7.0);
  EXPECT_EQ(c[0].count, 1);
  EXPECT_EQ(c[1].time, 10u);
  EXPECT_EQ(c[1].value, 3.0);
  EXPECT_EQ(c[1].count, 2);
  EXPECT_EQ(c[1].flags, 8u);
  EXPECT_EQ(c[2].time, 20u);
  EXPECT_EQ(c[2].value, 4.0);
  EXPECT_EQ(c[2].flags, 9u);
  // Found again after sorting.
  EXPECT_EQ(c.Add(20, 1, 1.0, 0, 0), 1);
  EXPECT_EQ(c[2].count, 3);
  // A buffer of capacity 0 refuses its first value instead of failing.
  cash none(0);
  EXPECT_EQ(none.Add(1, 1, 1, 1, 0), 0);
}

// Adds to the readout fixture a filter that reduces kernel lines to id, value and time, so that
// tests can compare whole series without repeating names and units.
class ZxdTest : public ReadoutTest {
 protected:
  // The value lines ("NEWOBJ=<id> ... ARC=v TM=t ...") as "id v t", the
  // profile status objects 96 and 98 left out.
  static std::vector<std::string> Values(const std::vector<std::string>& lines, uint32_t from = 1,
                                         uint32_t to = 99) {
    std::vector<std::string> out;
    for (const std::string& l : lines) {
      if (l.rfind("NEWOBJ=", 0) != 0) continue;
      const uint32_t id = static_cast<uint32_t>(std::stoul(l.substr(7)));
      // A line carries ARC or CUR. A missing token gives npos, the largest size_t, so min picks
      // the one present; npos from both means a line without a value, which is skipped. Both
      // tokens are five characters long, hence v + 5 below.
      const size_t v = std::min(l.find(" ARC="), l.find(" CUR="));
      if (id < from || id > to || id == 96 || id == 98 || v == std::string::npos) continue;
      const size_t tm = l.find(" TM=");
      // The value ends where " TM=" begins. The search for the end of the time starts at tm + 1,
      // because " TM=" itself begins with a space.
      out.push_back(std::to_string(id) + " " + l.substr(v + 5, tm - v - 5) + " " +
                    l.substr(tm + 4, l.find(' ', tm + 1) - tm - 4));
    }
    return out;
  }
};

TEST_F(ZxdTest, ProfileIntervalsAndTheirTimes) {
  // 10:07 with 15 minutes: the first interval starts at 10:15. Average
  // power (D 5) belongs to the interval before; energy (D 8) to its start.
  Data({"P.01(0061101100700)(00)(15)(2)(1.5)(kW)(1.8)(kWh)", "(0.5)(100.0)", "(0.7)(101.0)"});
  abgfile abg;
  // The header brackets give the start with a leading season digit, the status, the minutes per
  // interval, the channel count, then an address and unit for each channel. Each following line is
  // one interval.
  ASSERT_EQ(ScanLP_ZxD(&d, dev, &abg), 1);
  const auto lines = Lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "NEWOBJ=99 DEV=LGZ12345678 DEVID=1 PERIOD=900 NAME=\"Графики нагрузки//ЧТЕНИЕ ГН1\"");
  EXPECT_EQ(lines[1], "NEWOBJ=98 DEV=LGZ12345678 DEVID=1 NAME=\"Графики нагрузки//Статус1\" PERIOD=0 CUR=0 TM=" +
                          std::to_string(k1007) + " ATTR=1");
  EXPECT_EQ(lines[2], "NEWOBJ=1 DEV=LGZ12345678 DEVID=1 NAME=\"Графики нагрузки//1.5  Последняя средняя активная "
                      "мощность (прием)\" PERIOD=900 UNIT=\"kW\" ARC=0.5 TM=" +
                          std::to_string(k1000) + " ATTR=1");
  // The first row starts at 10:15, so its 0.5 kW is filed at 10:00 and its 100 kWh at 10:15; the
  // second row is 15 minutes later for both. Object 99 also gets a 1 at each row's start, while
  // its opening line has no value and is dropped by Values.
  EXPECT_EQ(Values(lines), (std::vector<std::string>{
                               "1 0.5 " + std::to_string(k1000), "1 0.7 " + std::to_string(k1015),
                               "2 100 " + std::to_string(k1015), "2 101 " + std::to_string(k1030),
                               "99 1 " + std::to_string(k1015), "99 1 " + std::to_string(k1030)}));
}

TEST_F(ZxdTest, SameIntervalTwice) {
  // Two answers of the same interval: D 4 averaged, D 5 summed, D 8 the
  // last; status bit 0x04 marks the header's first interval.
  Data({"P.01(00611011000)(04)(15)(3)(1.4)(kW)(1.5)(kW)(1.8)(kWh)", "(1.0)(2.0)(10)",
        "P.01(00611011000)(00)(15)(3)(1.4)(kW)(1.5)(kW)(1.8)(kWh)", "(3.0)(4.0)(20)"});
  abgfile abg;
  ASSERT_EQ(ScanLP_ZxD(&d, dev, &abg), 1);
  const auto lines = Lines();
  // Both headers start at 10:00. Channel 1 gives (1 + 3) / 2 = 2 and channel 2 gives 2 + 4 = 6,
  // both filed 900 seconds earlier, at 09:45; channel 3 keeps 20 at 10:00.
  EXPECT_EQ(Values(lines, 1, 3),
            (std::vector<std::string>{"1 2 " + std::to_string(k1000 - 900), "2 6 " + std::to_string(k1000 - 900),
                                      "3 20 " + std::to_string(k1000)}));
  int marked = 0;
  for (const std::string& l : lines)
    if (l.rfind("NEWOBJ=1 ", 0) == 0 || l.rfind("NEWOBJ=2 ", 0) == 0 || l.rfind("NEWOBJ=3 ", 0) == 0) {
      // The second header has status 00, yet the merged values still carry the mark: flags are
      // gathered over both answers, not taken from the last.
      EXPECT_NE(l.find(" ATTR=9"), std::string::npos) << l;
      ++marked;
    }
  // Without this count the loop would also pass if no value line had been published.
  EXPECT_EQ(marked, 3);
}

TEST_F(ZxdTest, EmhProfilePublishesRegisterAndArchive) {
  // The type makes the scanner publish under COSEM identifiers, once as a current register and
  // once as an archive value, instead of under channel numbers.
  p->type = 42;
  Data({"P.01(1061101101500)(00)(15)(1)(1.5)(kW)", "(0.5)"});
  abgfile abg;
  ASSERT_EQ(ScanLP_ZxD(&d, dev, &abg), 1);
  const auto lines = Lines();
  // The two identifiers differ in the E field: 0 for the register, 127 for the archive series.
  const uint32_t reg = Cosem2Memind(1, 1, 1, 5, 0, 255), arc = Cosem2Memind(1, 1, 1, 5, 127, 255);
  std::vector<std::string> seen;
  for (const std::string& l : lines)
    if (l.rfind("NEWOBJ=" + std::to_string(reg) + " ", 0) == 0 || l.rfind("NEWOBJ=" + std::to_string(arc) + " ", 0) == 0)
      seen.push_back(l.substr(l.find(" NAME=")));
  // Summer time header: 10:15 CEST of 1 November is 09:15 CET.
  const std::string t = std::to_string(k1015 - 3600 - 900);
  // The average belongs to the interval before the start, so both lines stand at 09:15 less 15
  // minutes, 09:00 CET.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      " NAME=\"1.5  Последняя средняя активная мощность (прием)\" PERIOD=0 UNIT=\"kW\" CUR=0.5 TM=" +
                          t + " ATTR=1",
                      " NAME=\"Графики нагрузки//1.5  Последняя средняя активная мощность (прием)\" PERIOD=900 "
                      "UNIT=\"kW\" ARC=0.5 TM=" + t + " ATTR=1"}));
}

TEST_F(ZxdTest, MalformedAnswers) {
  // Bad1 to Bad3 are channel pairs that are missing, lack a unit or are not closed; Bad4 is text
  // between pairs; Bad5 is text left after the last pair, or 101 channels. An unreadable start or
  // a period of 0 gives no header at all, so the next data row is what fails. A meter's own error
  // answer has its own result, -18.
  const struct {
    std::vector<const char*> lines;
    int result;
    const char* error;
  } cases[] = {
      {{"P.01(0061101100700)(00)(15)(1)"}, -10, "Bad1 LP header"},
      {{"P.01(0061101100700)(00)(15)(1)(1.5)"}, -10, "Bad2 LP header"},
      {{"P.01(0061101100700)(00)(15)(1)(1.5)(kW"}, -10, "Bad3 LP header"},
      {{"P.01(0061101100700)(00)(15)(2)(1.5)(kW)x(1.8)(kWh)"}, -10, "Bad4 LP header"},
      {{"P.01(0061101100700)(00)(15)(1)(1.5)(kW)(x)"}, -10, "Bad5 LP header"},
      {{"P.01(0061101100700)(00)(15)(101)(1.5)(kW)"}, -10, "Bad5 LP header"},
      {{"(0.5)"}, -10, "Отсутствует заголовок ГН"},
      {{"P.01(garbage)", "(0.5)"}, -10, "Отсутствует заголовок ГН"},
      {{"P.01(0061101100700)(00)(0)(1)(1.5)(kW)", "(0.5)"}, -10, "Отсутствует заголовок ГН"},
      {{"P.01(0061101100700)(00)(15)(2)(1.5)(kW)(1.8)(kWh)", "(0.5)(1"}, -10, "Не распознаны данные ГН"},
      {{"P.01(0061101100700)(00)(15)(1)(1.5)(kW)", "(ERROR)"}, -18, "Счётчик вернул код ошибки"},
  };
  for (const auto& c : cases) {
    std::string text;
    for (const char* l : c.lines) text += std::string(l) + "\r\n";
    p->dataSet.assign(text.begin(), text.end());
    // A new abgfile for each case keeps an error text of the case before from satisfying the
    // comparison.
    abgfile abg;
    EXPECT_EQ(ScanLP_ZxD(&d, dev, &abg), c.result) << c.lines[0];
    EXPECT_STREQ(abg.error, c.error) << c.lines[0];
  }
  // Through LG_Data a failed parse is -4 with the reason.
  Data({"P.01(0061101100700)(00)(15)(1)"});
  EXPECT_EQ(d.LG_Data(dev, '1'), -4);
  EXPECT_EQ(LastError(), "[-4] Bad1 LP header");
}

TEST_F(ZxdTest, ReadoutHandsProfileLinesOn) {
  Data({"0.0.0(12345678)", "1.8.1(1*kWh)", "P.01(0061101100700)(00)(15)(1)(1.5)(kW)", "(0.5)"});
  ASSERT_EQ(d.LG_Data(dev, 0), 1);
  const std::string head = "P.01(";
  // LG_Data has cut the register lines off the front of the data set, which now begins at the
  // profile header; the profile scanner then works on the rest.
  EXPECT_TRUE(std::equal(head.begin(), head.end(), p->dataSet.begin()));
  const auto values = Values(Lines(), 1, 99);
  EXPECT_EQ(values.front(), "1 0.5 " + std::to_string(k1000));
}

TEST_F(ZxdTest, P210Events) {
  // Three records: a known code, an unknown code and an unreadable header. The last two are logged
  // and skipped, so the scan still succeeds.
  Data({"P.210(1061101100700)(23AC)()(0)", "P.210(1061101100800)(1234)()(0)", "P.210(garbage)"});
  abgfile abg;
  ASSERT_EQ(ScanLP_ZxD(&d, dev, &abg), 1);
  const std::string tm = std::to_string(k1007 - 3600);
  const uint32_t state = Cosem2Memind(0, 1, 97, 97, 210, 255);
  std::vector<std::string> kernel, info;
  for (const auto& [type, text] : Messages()) (type == MSG_KERNEL ? kernel : info).push_back(text);
  // The season digit 1 puts 10:07 at 09:07 CET. The event and its state object carry that time,
  // whereas object 93, which tells that the log was read, carries the current time.
  EXPECT_EQ(kernel, (std::vector<std::string>{
                        "DEVLOGS=1 LEV=2 TM=" + tm + " CODE=21001 TEXT=\"P.210 Клемная крышка открыта\"",
                        "NEWOBJ=" + std::to_string(state) +
                            " DEV=LGZ12345678 DEVID=1 NAME=\"Состояния//Клемная крышка открыта\" PERIOD=0 CUR=1 TM=" +
                            tm + " ATTR=1",
                        "NEWOBJ=93 DEV=LGZ12345678 DEVID=1 NAME=\"Графики нагрузки//ЧТЕНИЕ Журнала P.210\" PERIOD=0 "
                        "CUR=1 TM=" + std::to_string(kNow) + " ATTR=1"}));
  EXPECT_NE(std::find(info.begin(), info.end(), "Не распознан код события P.210 0x1234\n"), info.end());
  EXPECT_NE(std::find(info.begin(), info.end(), "!!! Не распознан заголовок P.210 !!!\n"), info.end());
}

TEST_F(ZxdTest, P98OfBothForms) {
  // EMH: clock setting with the text of the last bracket (a meter's text
  // cannot end the value), then the power failure with its state object.
  p->type = 42;
  Data({"P.98(1061101100700)(A0)()(1)(0.9.1)(10:07\"00)"});
  abgfile abg;
  ASSERT_EQ(ScanLP_ZxD(&d, dev, &abg), 1);
  const std::string tm = std::to_string(k1007 - 3600);
  const uint32_t power = Cosem2Memind(0, 6, 97, 97, 98, 255);
  // The status A0 has bits 5 and 7 set, and each gives an event coded 9800 plus its bit: 9805 and
  // 9807. The double quote in the meter's text became an apostrophe, since a quote would close
  // TEXT early.
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "DEVLOGS=1 LEV=1 TM=" + tm + " CODE=9805 TEXT=\"Установка часов 10:07'00\"",
                         "DEVLOGS=1 LEV=1 TM=" + tm + " CODE=9807 TEXT=\"Отключение напряжения\"",
                         "NEWOBJ=" + std::to_string(power) +
                             " DEV=LGZ12345678 DEVID=1 NAME=\"Отключение напряжения\" PERIOD=0 CUR=1 TM=" + tm +
                             " ATTR=1",
                         "NEWOBJ=90 DEV=LGZ12345678 DEVID=1 NAME=\"Графики нагрузки//ЧТЕНИЕ Журнала P.98\" PERIOD=0 "
                         "CUR=1 TM=" + std::to_string(kNow) + " ATTR=1"}));

  // L&G: the code after the (2 * count + 3)-th bracket from the first "()".
  p->type = 9;
  // With count 1 the code is in bracket 2 * 1 + 3 = 5, counting "()" as the first: 17. The third
  // record has count 2 and would need a seventh bracket, and the fourth has no "()", so neither
  // gives an event.
  Data({"P.98(00611011007)(00)()(1)(0.0.0)()(17)", "P.98(0061101100800)(00)()(1)(0.0.0)()(99)",
        "P.98(0061101100900)(00)()(2)(0.0.0)()(17)", "P.98(0061101101000)(00)(1)(17)"});
  ASSERT_EQ(ScanLP_ZxD(&d, dev, &abg), 1);
  // The log object follows the first event and is not repeated after the second. An unknown code
  // such as 99 is still published, with a general text.
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "DEVLOGS=1 LEV=1 TM=" + std::to_string(k1007) +
                             " CODE=17 TEXT=\"Снижение напряжения ниже допустимого по фазе А\"",
                         "NEWOBJ=90 DEV=LGZ12345678 DEVID=1 NAME=\"Графики нагрузки//ЧТЕНИЕ Журнала\" PERIOD=0 CUR=1 "
                         "TM=" + std::to_string(kNow) + " ATTR=1",
                         "DEVLOGS=1 LEV=1 TM=" + std::to_string(k1007 + 60) + " CODE=99 TEXT=\"Событие 99\""}));
}

TEST_F(ZxdTest, P200AndP211) {
  Data({"P.200(0061101100700)(8001)()(0)", "P.211(0061101100700)(4711)()(1)(C.86.1)()(00000005)",
        "P.211(0061101100700)(23A6)()(0)"});
  abgfile abg;
  ASSERT_EQ(ScanLP_ZxD(&d, dev, &abg), 1);
  const std::string tm = std::to_string(k1007);
  std::vector<std::string> logs, names;
  for (const std::string& l : Lines()) {
    if (l.rfind("DEVLOGS=", 0) == 0) logs.push_back(l.substr(l.find(" CODE=")));
    if (l.rfind("NEWOBJ=", 0) == 0) names.push_back(l.substr(0, l.find(" DEV=")) + l.substr(l.find(" NAME=")));
  }
  // The P.200 code is a bit mask: 8001 has bits 0 and 15, giving events 20000 and 20015. The P.211
  // code is matched as a whole; 4711 is not known, so its text carries the code with the address
  // and value that followed.
  EXPECT_EQ(logs, (std::vector<std::string>{" CODE=20000 TEXT=\"P.200 Сбой фазы1\"",
                                            " CODE=20015 TEXT=\"P.200 Асимметрия напряжения\"",
                                            " CODE=21108 TEXT=\"P.211 Код 4711   OBIS=C.86.1 Val=00000005\"",
                                            " CODE=21101 TEXT=\"P.211 Event in the voltage quality register C.86.1\""}));
  // The B field of a P.200 state object is the bit number plus one, 1 and 16 here. The unknown
  // P.211 code gets no state object.
  EXPECT_EQ(names, (std::vector<std::string>{
                       "NEWOBJ=" + std::to_string(Cosem2Memind(0, 1, 97, 97, 200, 255)) +
                           " NAME=\"События//Сбой фазы1\" PERIOD=0 CUR=1 TM=" + tm + " ATTR=1",
                       "NEWOBJ=" + std::to_string(Cosem2Memind(0, 16, 97, 97, 200, 255)) +
                           " NAME=\"События//Асимметрия напряжения\" PERIOD=0 CUR=1 TM=" + tm + " ATTR=1",
                       "NEWOBJ=92 NAME=\"Графики нагрузки//ЧТЕНИЕ Журнала P.200\" PERIOD=0 CUR=1 TM=" +
                           std::to_string(kNow) + " ATTR=1",
                       "NEWOBJ=" + std::to_string(Cosem2Memind(0, 1, 97, 97, 211, 255)) +
                           " NAME=\"Voltage quality register C.86.1 event\" PERIOD=0 CUR=-1 TM=" + tm + " ATTR=1"}));
}

TEST_F(ZxdTest, MetcomBlock) {
  Device("SERNUMB=M1 GATE=METCOM:5,3,15,8", 9);
  std::string block = "0611011030" + std::string(10, ' ');
  for (int r = 0; r < 3; ++r) {
    block += "0000";
    for (int j = 0; j < 3; ++j) {
      char v[16];
      // Ten characters a value: eight digits and two blanks. The number tells row and channel, so
      // 23 is row 2, channel 3.
      snprintf(v, sizeof v, "%08d  ", 10 * r + j + 1);
      block += v;
    }
  }
  // The scanner checks the block by its length, so the test first makes sure of its own: a
  // 20-character head and three records of 4 + 3 * 10 characters, 122 in all.
  ASSERT_EQ(block.size(), 20u + 3 * 34);
  p->dataSet.assign(block.begin(), block.end());
  abgfile abg;
  ASSERT_EQ(ScanLP_Metcom(&d, dev, &abg), 1);
  EXPECT_STREQ(p->serial, "M1");
  EXPECT_EQ(abg.profilePeriod, 900u);
  ASSERT_EQ(abg.entries.size(), 3u);
  // The head says 10:30, but the first record is filed one period earlier, at 10:15; the third is
  // then at 10:45.
  EXPECT_EQ(abg.entries[0].time, k1015);
  EXPECT_EQ(abg.entries[2].time, k1045);
  EXPECT_EQ(abg.entries[2].values, (std::vector<int32_t>{21, 22, 23}));

  p->clockKnown = 1;
  ASSERT_EQ(d.LG_Data(dev, 'M'), 1);
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 9u);
  // Three records of three channels give nine lines, in record order, so the last is channel 3 of
  // the 10:45 record.
  EXPECT_EQ(lines[8], "NEWOBJ=3 DEV=M1 DEVID=1 NAME=\"Отчетные параметры//График нагрузки канал 3\" PERIOD=900 "
                      "UNIT=\"W\" ARC=23 TM=" + std::to_string(k1045) + " ATTR=1");

  // One character more than whole records.
  block += "x";
  p->dataSet.assign(block.begin(), block.end());
  // This scanner reports a refusal with 0, not with a negative code as ScanLP_ZxD does; LG_Data
  // turns both into -4 and passes the text on.
  EXPECT_EQ(ScanLP_Metcom(&d, dev, &abg), 0);
  EXPECT_STREQ(abg.error, "ERR03: несоответствие размера блока параметрам GATE");
  EXPECT_EQ(d.LG_Data(dev, 'M'), -4);
  EXPECT_EQ(LastError(), "[-4] ERR03: несоответствие размера блока параметрам GATE");
}

TEST_F(ZxdTest, MetcomWithoutGateway) {
  // Twenty characters would be a complete head, yet without GATE parameters there is no record
  // size to check against, and the block is refused.
  p->dataSet.assign(20, '0');
  abgfile abg;
  EXPECT_EQ(ScanLP_Metcom(&d, dev, &abg), 0);
  EXPECT_STREQ(abg.error, "ERR03: несоответствие размера блока параметрам GATE");
}

}  // namespace
