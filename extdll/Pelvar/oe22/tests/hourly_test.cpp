// The OE-22 hourly image: the report ОГ-04, the counter readings and the
// hourly values of the accumulator, for ЛА and ДМ correctors, against
// reports and kernel lines written out here from the corrector's layout.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "OE22Decoder.h"
#include "oe22/OE22.h"

namespace {

using oe22test::HourlyBuilder;

// The last line runs on past the right edge of the others: the counter reading has a column in the
// rows but no title above it. The text is compared byte for byte, so each space and the uneven
// border count.
const char kLaHead[] =
    "+--+--------+------------------------------------------------+\n"
    "|  |        |                 TPУБOПPOBIД N1                 |\n"
    "|  | День/  +------+--------+----------+----------+----------+\n"
    "|NN|   Час  |  t1, |  Ра1,  |   Vру1,  |    Vр1,  |    Vн1,  |\n"
    "|  |        |  oC  |   МПа  |    м3    |    м3    |    м3    |\n"
    "+--+--------+------+--------+----------+----------+----------+---------\n";
// Both lines have the same four columns here, and the flow takes the place of the three volumes of
// the ЛА table. Only the top border has a long unbroken run of dashes after the hour column; the
// ДМ test finds the start of the table by it.
const char kDmHead[] =
    "+--+--------+-----------------------------------------------------------------------+\n"
    "|  |        |          TPУБOПPOBIД N1           |          TPУБOПPOBIД N2           |\n"
    "|  | День/  +--------+------+--------+----------+--------+------+--------+----------|\n"
    "|NN|   Час  |   dР1, |  t1, |   Ра1, |    Q1,   |   dР2, |  t2, |   Ра2, |    Q2,   |\n"
    "|  |        |   кПа  |  oC  |   МПа  |  м3/год. |   кПа  |  oC  |   МПа  |  м3/год. |\n"
    "+--+--------+--------+------+--------+----------+--------+------+--------+----------|\n";

// Builds the text above the table, with serial 1234 and the names from SetUp fixed in it, so it
// fits only reports made with those. The ДМ test, which has another serial, compares its first
// line separately.
std::string Head(const char* kind, const char* from, const char* to) {
  return std::string("  Форма ОГ-04                         Обчислювач ОЕ-22") + kind +
         "   N 1234\n\n  пiдприемство        OAO ГAЗ\n  мiсце встановлення витратомiру 1   KOTEЛЬHЯ 1\n"
         "\n Вiдомiсть  облiку споживання природного газу (погодиннi покази)\n        (з " +
         from + "  по " + to + " )\n";
}

// Gives the decoder what it otherwise takes from the identification image: the kind, the counter's
// constant and initial reading, and the names. An hourly image carries pulses, so the expected
// volumes below depend on these values. With 2.5 pulses per m3, 250 pulses are 100 m3, and a
// counter of 5000 pulses reads 2000 m3, or 3000 with the initial 1000 added.
class OE22Hourly : public OE22Decoder {
 protected:
  void SetUp() override {
    OE22Decoder::SetUp();
    // 2 selects ЛА, 1 ДМ and 0 ТМ; the hourly decoder refuses the last.
    p->DEVTYPE = 2;
    p->oeConstant = 2.5;
    p->oeInitial = 1000;
    snprintf(p->oeFactory, sizeof p->oeFactory, "OAO ГAЗ");
    snprintf(p->oePlace1, sizeof p->oePlace1, "KOTEЛЬHЯ 1");
  }
  // Passes the image as a count of 128-byte blocks, not as bytes. The local string keeps the bytes
  // alive during the call.
  int Decode(const HourlyBuilder& b) {
    const std::string blocks = b.Blocks();
    return d.OE22Hourly(dev, reinterpret_cast<const unsigned char*>(blocks.data()),
                        static_cast<int>(blocks.size() / 128));
  }
  std::string Saved(const char* name) { return std::string("Сохраненные значения//") + name; }
};

TEST_F(OE22Hourly, LaReportCounterReadingsAndHourlyValues) {
  const uint32_t h8 = T(2015, 6, 30, 8, 0), h9 = h8 + 3600, h10 = h9 + 3600;
  // The times are mixed on purpose: 1, the hour of a record, and 77, which matches no record. 4006
  // and 1001 are ids this image must not serve, 4006 even though its time is that of a record.
  for (auto [id, t] : {std::pair<uint32_t, uint32_t>{4001, 1}, {4005, h8}, {4003, 77}, {4006, h8}, {1001, 1}})
    ASSERT_EQ(d.QueAdd(dev, id, t), 1);
  HourlyBuilder b;
  // After the record come pressure, temperature, minutes worked, the pulses' companion value for
  // Vн, then pulses of Vр, of Vру and of the counter. Thus 250 and 25 pulses give 100 and 10 m3,
  // and 60 minutes leave a pause of 0 seconds.
  HourlyBuilder::La(b.Record(h8), 0.25, 10.5, 60, 0.0025, 250, 25, 5000);
  auto& r9 = b.Record(h9);
  HourlyBuilder::La(r9, 0.5, 1, 50, 0, 500, 50, 5250);
  HourlyBuilder::Word(r9, 11, 0x7F000000);  // temperature sum without bit 23
  // Zero minutes make the whole hour a pause, 3600 seconds, while the 50 minutes of the record
  // before leave 600.
  HourlyBuilder::La(b.Record(h10), 0.125, 12, 0, 0.005, 0, 0, 5500);
  ASSERT_EQ(Decode(b), 1) << LastError();

  const std::string name = "OE22_001234_04_150630_080000.txt";
  EXPECT_EQ(Files(), std::vector<std::string>{name});
  // A zero Vн leaves its column out, as at 09:00, whereas zero Vру and Vр at 10:00 print as 0.000.
  // In the total line temperature and pressure are means, such as 0.875 / 3 = 0.29167, and the
  // volumes are sums.
  EXPECT_EQ(File(name), Head("ЛА", "08:00 30-06-15", "10:00 30-06-15") + kLaHead +
                            "001 30/08:00  10.50 0.25000      10.000    100.000      2.893|   2000.000\n"
                            "002 30/09:00  ??.?? 0.50000      20.000    200.000 |   2100.000\n"
                            "003 30/10:00  12.00 0.12500       0.000      0.000      5.787|   2200.000\n"
                            "+--+--------+------+--------+----------+----------+----------+---------\n"
                            "ЗАГАЛОМ     | -82.83  0.29167     30.000    300.000      8.680|    200.000\n");
  const std::vector<std::string> lines = KernelLines();
  // The order is part of the check: both counter readings of each record, then the line naming the
  // report, then the hourly values by hour. 1009 is the pulses divided by the constant, 1008 the
  // same plus the initial reading. The 09:00 group has five values instead of six, as a zero Vн
  // sends no 4005.
  const std::vector<std::string> expect = {
      Cur(1009, "Мгновенные//Обьем при норм.условиях", "m3", "2000", h8),
      Cur(1008, "Мгновенные//Показания счетчика", "m3", "3000", h8),
      Cur(1009, "Мгновенные//Обьем при норм.условиях", "m3", "2100", h9),
      Cur(1008, "Мгновенные//Показания счетчика", "m3", "3100", h9),
      Cur(1009, "Мгновенные//Обьем при норм.условиях", "m3", "2200", h10),
      Cur(1008, "Мгновенные//Показания счетчика", "m3", "3200", h10),
      Logs(4, h8, name),
      Arc(4001, Saved("Трубопровод1. Температура газа, почасово"), 3600, "grad.C", "10.5", h8),
      Arc(4002, Saved("Трубопровод1. Абс.давление газа, почасово"), 3600, "Mpa", "0.25", h8),
      Arc(4003, Saved("Трубопровод1. Расход газа Vpy, почасово"), 3600, "m3", "10", h8),
      Arc(4004, Saved("Трубопровод1. Расход газа Vp, почасово"), 3600, "m3", "100", h8),
      Arc(4005, Saved("Трубопровод1. Расход газа Vн, почасово"), 3600, "m3", "2.893253109930752", h8),
      Arc(4021, Saved("Продолжительность паузы за час, секунд"), 3600, "s", "0", h8),
      Arc(4001, Saved("Трубопровод1. Температура газа, почасово"), 3600, "grad.C", "-271", h9),
      Arc(4002, Saved("Трубопровод1. Абс.давление газа, почасово"), 3600, "Mpa", "0.5", h9),
      Arc(4003, Saved("Трубопровод1. Расход газа Vpy, почасово"), 3600, "m3", "20", h9),
      Arc(4004, Saved("Трубопровод1. Расход газа Vp, почасово"), 3600, "m3", "200", h9),
      Arc(4021, Saved("Продолжительность паузы за час, секунд"), 3600, "s", "600", h9),
  };
  // Must stop the test on a short list, since the next line would otherwise build a range past its
  // end.
  ASSERT_GE(lines.size(), expect.size());
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + static_cast<long>(expect.size())), expect);
  EXPECT_EQ(lines.size(), expect.size() + 6);  // the 10:00 values
  EXPECT_EQ(lines.back(), Arc(4021, Saved("Продолжительность паузы за час, секунд"), 3600, "s", "3600", h10));
  // Every hourly job is served, whatever its time; others stay.
  for (uint32_t id : {4001u, 4003u, 4005u}) EXPECT_TRUE(Pending(id).empty()) << id;
  EXPECT_EQ(Pending(4006), std::vector<uint32_t>{h8});
  EXPECT_EQ(Pending(1001), std::vector<uint32_t>{1});
  EXPECT_STREQ(p->serial, "OE22_001234");
}

// Two records of one hour make one item per object: temperature and
// pressure their mean, the volumes their sum.
TEST_F(OE22Hourly, RecordsOfOneHourAddUp) {
  const uint32_t h8 = T(2015, 6, 30, 8, 0);
  HourlyBuilder b;
  HourlyBuilder::La(b.Record(h8), 0.2, 10, 60, 0.0025, 250, 25, 5000);
  // With the first record this gives a mean pressure of 0.30000000000000004, printed at full
  // double precision, and volumes of 100 + 200 = 300 and 10 + 20 = 30 m3. The pauses add up too: 0
  // + 1800 seconds, not their mean of 900.
  HourlyBuilder::La(b.Record(h8), 0.4, 12, 30, 0.0025, 500, 50, 5500);
  ASSERT_EQ(Decode(b), 1) << LastError();
  std::vector<std::string> hourly;
  // Keeps the id and everything from the value on, dropping name and unit. The first 12 characters
  // end in a space and the second part starts with one, hence the two spaces in the expected
  // strings.
  for (const std::string& l : KernelLines())
    if (l.find(" PERIOD=3600 ") != std::string::npos) hourly.push_back(l.substr(0, 12) + l.substr(l.find(" ARC=")));
  const std::string tm = " TM=" + std::to_string(h8) + " ATTR=1";
  EXPECT_EQ(hourly, (std::vector<std::string>{"NEWOBJ=4001  ARC=11" + tm, "NEWOBJ=4002  ARC=0.30000000000000004" + tm,
                                              "NEWOBJ=4003  ARC=30" + tm, "NEWOBJ=4004  ARC=300" + tm,
                                              "NEWOBJ=4005  ARC=5.786506219861504" + tm, "NEWOBJ=4021  ARC=1800" + tm}));
}

// Twelve blocks whose 24th record starts with 0xFF: 23 rows, averaged
// over 23.
TEST_F(OE22Hourly, ALastRecordStartingFFIsDropped) {
  const uint32_t h0 = T(2015, 6, 29, 9, 0);
  HourlyBuilder b;
  // Temperatures 1 to 23 have the mean 12; counting a 24th record would shift it and the pressure.
  // The counter rises by 250 pulses, 100 m3, an hour.
  for (int i = 0; i < 23; ++i)
    HourlyBuilder::La(b.Record(h0 + 3600u * static_cast<uint32_t>(i)), 0.25, i + 1, 60, 0.0025, 250, 25,
                      5000 + 250 * static_cast<uint32_t>(i));
  // Two records of 64 bytes fill a block, so 23 records still take 12 blocks and leave half a
  // block over.
  ASSERT_EQ(b.Blocks().size(), 12u * 128);
  ASSERT_EQ(Decode(b), 1) << LastError();
  const std::string text = File("OE22_001234_04_150629_090000.txt");
  int rows = 0;
  // Row numbers have three digits, so rows up to 099 start with a zero after the line break; no
  // other line of the report does.
  for (size_t at = 0; (at = text.find("\n0", at)) != std::string::npos; ++at) ++rows;
  EXPECT_EQ(rows, 23);
  EXPECT_NE(text.find("(з 09:00 29-06-15  по 07:00 30-06-15 )"), std::string::npos) << text;
  // The readings run from 2000 to 4200 m3, yet the last total is 2300: the figures fit last
  // reading minus first plus the volume of the last hour, here 100. In the three-row report above
  // that hour adds 0, which gives 200.
  EXPECT_NE(text.find("ЗАГАЛОМ     | 12.00  0.25000    230.000   2300.000     66.545|   2300.000\n"),
            std::string::npos)
      << text;
}

// A constant cut to a whole number would turn 250 pulses into 125 m3 instead of 100.
TEST_F(OE22Hourly, ConstantOfTwoAndAHalfPulses) {
  HourlyBuilder b;
  HourlyBuilder::La(b.Record(T(2015, 6, 30, 8, 0)), 0.25, 10, 60, 0.0025, 250, 0, 0);
  ASSERT_EQ(Decode(b), 1);
  EXPECT_NE(File("OE22_001234_04_150630_080000.txt").find("       0.000    100.000 "), std::string::npos);
}

TEST_F(OE22Hourly, DmWithLineTwoInvalid) {
  p->DEVTYPE = 1;
  const uint32_t h8 = T(2015, 6, 30, 8, 0);
  HourlyBuilder b;
  HourlyBuilder::Dm(b.Record(h8, "5678"), 1, 1.5, 0.25, 10, 3);
  HourlyBuilder::Dm(b.Record(h8 + 3600, "5678"), 1, 2.5, 0.5, 20, 5);
  // Must match the serial in the records before decoding, or the image counts as another
  // corrector's and ends with -2.
  snprintf(p->SERNUMB, sizeof p->SERNUMB, "OE22_005678");
  ASSERT_EQ(Decode(b), 1) << LastError();
  const std::string text = File("OE22_005678_04_150630_080000.txt");
  const std::string dash = "  ?.????  ??.??  ?.?????    ?.???  \n";
  EXPECT_EQ(text.substr(text.find("+--+--------+--------------")),
            std::string(kDmHead) + "001 30/08:00  1.5000  10.00  0.25000     3.000  " + dash +
                "002 30/09:00  2.5000  20.00  0.50000     5.000  " + dash +
                "+--+--------+--------+------+--------+----------+\n"
                "ЗАГАЛОМ     | 2.0000  15.00  0.37500      8.000\n");
  EXPECT_EQ(text.rfind("  Форма ОГ-04                         Обчислювач ОЕ-22ДМ   N 5678\n\n", 0), 0u);
  // Line 2's values go out without a value; line 1's with theirs.
  std::vector<std::string> lines;
  // The two prefixes take in the eight values of both lines for each hour and leave out the pause,
  // 4021.
  for (const std::string& l : KernelLines())
    if (l.rfind("NEWOBJ=401", 0) == 0 || l.rfind("NEWOBJ=400", 0) == 0) lines.push_back(l);
  ASSERT_EQ(lines.size(), 8u * 2);
  const std::string dev = " DEV=OE22_005678 DEVID=1 NAME=\"";
  EXPECT_EQ(lines[0], "NEWOBJ=4001" + dev + Saved("Трубопровод1. Температура газа, почасово") +
                          "\" PERIOD=3600 UNIT=\"grad.C\" ARC=10 TM=" + std::to_string(h8) + " ATTR=1");
  EXPECT_EQ(lines[5], "NEWOBJ=4012" + dev + Saved("Трубопровод2. Абсолютное давление газа Pa1, почасово") +
                          "\" PERIOD=3600 UNIT=\"MPa\"");
  EXPECT_EQ(lines[7], "NEWOBJ=4017" + dev + Saved("Трубопровод2. Перепад давления на диафрагме dP, почасово") +
                          "\" PERIOD=3600 UNIT=\"kPa\"");
}

// An ЛА image before any identification image: no constant, nothing
// written, the jobs stay.
TEST_F(OE22Hourly, AnUnknownConstantFailsBeforeWriting) {
  // Zero stands for a constant not yet known. Volumes are pulses divided by it, so there is
  // nothing to compute them with.
  p->oeConstant = 0;
  ASSERT_EQ(d.QueAdd(dev, 4001, T(2015, 6, 30, 8, 0)), 1);
  HourlyBuilder b;
  HourlyBuilder::La(b.Record(T(2015, 6, 30, 8, 0)), 0.25, 10, 60, 0.0025, 250, 25, 5000);
  EXPECT_EQ(Decode(b), -4);
  EXPECT_EQ(LastError(),
            "[-4] Константа расходомера неизвестна (образ идентификации не прочитан): почасовые значения не "
            "расшифровываются");
  EXPECT_TRUE(Files().empty());
  EXPECT_TRUE(KernelLines().empty());
  EXPECT_EQ(Pending(4001).size(), 1u);
}

// The foreign record is used under ТМ first: -14 rather than -2 shows that the kind is checked
// before the serial. An image with no records shares -4 with the unknown constant, and only the
// text tells them apart.
TEST_F(OE22Hourly, RefusedImages) {
  HourlyBuilder b;
  HourlyBuilder::La(b.Record(T(2015, 6, 30, 8, 0), "9999"), 0.25, 10, 60, 0.0025, 250, 25, 5000);
  p->DEVTYPE = 0;
  EXPECT_EQ(Decode(b), -14);
  EXPECT_EQ(LastError(), "[-14] Почасовой образ вычислителя ОЕ-22ТМ не расшифровывается");
  p->DEVTYPE = 2;
  EXPECT_EQ(Decode(HourlyBuilder()), -4);
  EXPECT_EQ(LastError(), "[-4] Почасовой образ не содержит записей");
  // Another corrector's image.
  EXPECT_EQ(Decode(b), -2);
  // The queue is read once, after all three calls, so this also shows that the first two sent
  // nothing. The foreign serial is announced as a device, but none of its values go out.
  EXPECT_EQ(KernelLines(), std::vector<std::string>{"NEWDEV=OE22_009999 TYPE=OE22 NAME=\"OE22_009999\""});
  EXPECT_TRUE(Files().empty());
}

// The accumulator's own rules: one item per key, names and units cut to
// their fields.
TEST(OE22Accumulator, FindAddAndClear) {
  hdata acc;
  acc.Add(4001, 100, 1.5, "grad.C", "%s", std::string(200, 'x').c_str());
  // The same id and time add to the first item: 1.5 + 2.5 = 4 with a count of 2. The later name
  // and unit replace the earlier ones, and the unit keeps 15 characters.
  acc.Add(4001, 100, 2.5, "a-unit-longer-than-fifteen", "n");
  acc.Add(4001, 200, 4.0, nullptr, "n");
  ASSERT_EQ(acc.count(), 2u);
  EXPECT_EQ(acc.at(0).sum, 4.0);
  EXPECT_EQ(acc.at(0).count, 2u);
  EXPECT_STREQ(acc.at(0).unit, "a-unit-longer-t");
  EXPECT_STREQ(acc.at(0).name, "n");
  EXPECT_EQ(acc.Find(4001, 200), &acc.at(1));
  // Find creates the item it does not find, with a count of 0, so a mere lookup raises the number
  // of items to 3.
  EXPECT_EQ(acc.Find(4002, 200)->count, 0u);
  EXPECT_EQ(acc.count(), 3u);
  double none;
  NoInfoSet(&none);
  acc.Add(4011, 100, 1.0, "", "n");
  // One value without information spoils the item for good: the 2.0 added after it does not bring
  // the sum back.
  acc.Add(4011, 100, none, "", "n");
  acc.Add(4011, 100, 2.0, "", "n");
  EXPECT_TRUE(NoInfo(&acc.Find(4011, 100)->sum));
  acc.Clear();
  EXPECT_EQ(acc.count(), 0u);
  // The key in use before Clear comes back as a new item, with nothing left of its old sum.
  EXPECT_EQ(acc.Find(4001, 100)->sum, 0.0);
}

}  // namespace
