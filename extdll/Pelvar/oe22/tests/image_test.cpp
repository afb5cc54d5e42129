// The identification image of OE-22 correctors: kinds, identity, the event
// rings (ОГ-07, ОГ-08, device logs, objects, job marks) and the gas
// characteristics (ОГ-06), against reports and kernel lines written out
// here from the corrector's layout.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Clock.h"
#include "ImageBuilder.h"
#include "OE22Decoder.h"
#include "Pelvar.h"
#include "SessionHarness.h"
#include "TestDriver.h"
#include "TestKit.h"
#include "TzPin.h"

namespace {

using oe22test::DmImage;
using oe22test::LaImage;


// The names keep the padding of their fields, 31 characters for the factory and 15 for a place,
// and both reports and kernel lines must show the trailing spaces. Letters that look alike in both
// alphabets are typed in Latin, so a name retyped wholly in Cyrillic no longer matches.
const std::string kFactoryLA = "OAO ГAЗ" + std::string(24, ' ');
const std::string kPlace1LA = "KOTEЛЬHЯ 1" + std::string(5, ' ');
const std::string kPlace2LA = "KOTEЛЬHЯ 2" + std::string(5, ' ');
const std::string kFactoryDM = "ФAБPEKA" + std::string(24, ' ');
const std::string kPlace1DM = "XOHA 1" + std::string(9, ' ');
const std::string kPlace2DM = "XOHA 2" + std::string(9, ' ');

// Builds the lines that the three forms share, with only the first metering place. The ДМ form
// ОГ-06 also names the second one, which that test appends itself.
std::string Head(const char* form, const char* kind, const char* serial, const std::string& factory,
                 const std::string& place1) {
  return std::string("  Форма ОГ-") + form + "                         Обчислювач ОЕ-22" + kind + "   N " + serial +
         "\n\n  пiдприемство        " + factory + "\n  мiсце встановлення витратомiру 1   " + place1 + "\n";
}

const char kBorder[] = "  +--------------+-------------------------+------------------------+\n";
// Stands between two copies of the border in the event reports. With no events the foot follows at
// once, and the list of code names after it is empty.
const char kEventHead[] = "  | Код ситуацii |   Початок: час, дата    |   Кiнець: час, дата    |\n";
const char kEventFoot[] = "  -------------------------------------------------------------------\n";

// Runs the identification image through the decoder and builds the kernel lines it should give. An
// object first appears in an Announce line, which has no value, and later in Obj lines with a
// value and a time. For an event the value is 1 at its start and 0 at its end.
class OE22Image : public OE22Decoder {
 protected:
  // A size of -1 passes the whole image. A smaller one tells the decoder that fewer bytes came,
  // though the rest still lies in the buffer and must not be used.
  int Decode(const std::vector<unsigned char>& img, int size = -1) {
    return d.OE22Image(dev, img.data(), size < 0 ? static_cast<int>(img.size()) : size);
  }
  // A null unit leaves the UNIT field out altogether, as event objects have none.
  static std::string Obj(uint32_t id, const std::string& name, const char* unit, const std::string& value, uint32_t t,
                         const char* serial = kSerial) {
    return "NEWOBJ=" + std::to_string(id) + " DEV=" + serial + " DEVID=1 NAME=\"" + name + "\" PERIOD=0" +
           (unit ? std::string(" UNIT=\"") + unit + "\"" : "") + " CUR=" + value + " TM=" + std::to_string(t) +
           " ATTR=1";
  }
  static std::string Announce(uint32_t id, const std::string& name, const char* serial = kSerial) {
    return "NEWOBJ=" + std::to_string(id) + " DEV=" + serial + " DEVID=1 NAME=\"" + name + "\"";
  }
};

TEST_F(OE22Image, LaImageWritesTheThreeReportsAndTheKernelLines) {
  // Jobs the rings serve (time 1) and others they leave.
  for (auto [id, t] : {std::pair<uint32_t, uint32_t>{7048, 1}, {7050, 1}, {7010, 100}, {8030, 1}, {8049, 1}})
    ASSERT_EQ(d.QueAdd(dev, id, t), 1);
  ASSERT_EQ(Decode(LaImage().bytes()), 1);

  const uint32_t a50 = T(2015, 6, 30, 7, 0), a49 = T(2014, 12, 31, 22, 0), a49end = T(2015, 1, 2, 3, 0);
  const uint32_t a48 = T(2014, 6, 1, 10, 0);  // older than the one of 31 December
  const uint32_t b1 = T(2015, 6, 29, 10, 0), b1end = T(2015, 6, 29, 11, 30), b0 = T(2015, 6, 28, 0, 0);
  const uint32_t g = T(2015, 6, 30, 8, 0), g1 = T(2015, 6, 15, 10, 30), g0 = T(2014, 12, 31, 9, 0);
  const std::string alarm = "Аварийные ситуации//", abnormal = "Внештатные ситуации//";
  // The sequence is fixed: identity, alarm objects, alarms, abnormal events, then gas
  // characteristics. An event that has ended gives two pairs of lines, at its start and at its
  // end; an open one gives only the first. Code 125 is not among the announced objects and goes
  // out under the general name Событие. The reading marks 7099 and 8001 carry the current time,
  // while each LOGS line carries the time of the newest entry in its report.
  const std::vector<std::string> expect = {
      "KEY=TYPE  ID=1 VAL=\"OE22-ЛА\" TYPE=S",
      "KEY=NPIPE ID=1 VAL=\"2\" TYPE=I",
      "KEY=SERIAL  ID=1 VAL=\"1234\" TYPE=S",
      "KEY=FACTORY ID=1 VAL=\"" + kFactoryLA + "\" TYPE=S",
      "KEY=PLACE1  ID=1 VAL=\"" + kPlace1LA + "\" TYPE=S",
      "KEY=PLACE2  ID=1 VAL=\"" + kPlace2LA + "\" TYPE=S",
      "MODEM=-1 KEY=DEVICE TXT=\"" + kFactoryLA + "\"",
      Announce(7000, alarm + "[00] Перерыв питания"),
      Announce(7001, alarm + "[01] Сбой работы"),
      Announce(7010, alarm + "[10] Режим программирования"),
      Announce(7020, alarm + "[20] Неопред.зн-е давления в т/п 1"),
      Announce(7030, alarm + "[30] Неопред.зн-е температуры в т/п 1"),
      Announce(7050, alarm + "[50] Неопред.зн-е давления в т/п 2"),
      Announce(7060, alarm + "[60] Неопред.зн-е температуры в т/п 2"),
      // ОГ-07, newest first.
      "DEVLOGS=1 LEV=1 CODE=20 TM=" + std::to_string(a50) + " TEXT=\"НАЧАЛО: Неопред.зн-е давления в т/п 1\"",
      Obj(7020, alarm + "[20] Неопред.зн-е давления в т/п 1", nullptr, "1", a50),
      "DEVLOGS=1 LEV=1 CODE=0 TM=" + std::to_string(a49) + " TEXT=\"НАЧАЛО: Перерыв питания\"",
      Obj(7000, alarm + "[00] Перерыв питания", nullptr, "1", a49),
      "DEVLOGS=1 LEV=1 CODE=0 TM=" + std::to_string(a49end) + " TEXT=\"ЗАВЕРШ: Перерыв питания\"",
      Obj(7000, alarm + "[00] Перерыв питания", nullptr, "0", a49end),
      "DEVLOGS=1 LEV=1 CODE=125 TM=" + std::to_string(a48) + " TEXT=\"НАЧАЛО: Событие\"",
      Obj(7125, alarm + "[125] Событие", nullptr, "1", a48),
      Logs(7, a50, "OE22_001234_07_150630_070000.txt"),
      Obj(7099, "Аварийные ситуации//ЧТЕНИЕ АВАРИЙНЫХ СИТУАЦИЙ", nullptr, "1", now),
      // ОГ-08.
      "DEVLOGS=1 LEV=2 CODE=41 TM=" + std::to_string(b1) + " TEXT=\"НАЧАЛО: Нулевой расход газа в т/п 1\"",
      Obj(8041, abnormal + "[41] Нулевой расход газа в т/п 1", nullptr, "1", b1),
      "DEVLOGS=1 LEV=2 CODE=41 TM=" + std::to_string(b1end) + " TEXT=\"ЗАВЕРШ: Нулевой расход газа в т/п 1\"",
      Obj(8041, abnormal + "[41] Нулевой расход газа в т/п 1", nullptr, "0", b1end),
      "DEVLOGS=1 LEV=2 CODE=73 TM=" + std::to_string(b0) + " TEXT=\"НАЧАЛО: Повышение рабочего расхода газа в т/п 2\"",
      Obj(8073, abnormal + "[73] Повышение рабочего расхода газа в т/п 2", nullptr, "1", b0),
      Logs(8, b1, "OE22_001234_08_150629_100000.txt"),
      Obj(8001, "Внештатные ситуации//ЧТЕНИЕ ВНЕШТАТНЫХ СИТУАЦИЙ", nullptr, "1", now),
      Announce(6030, "Справочник//Запись Плотность газа"),
      Announce(6031, "Справочник//Запись Содержание CO2"),
      Announce(6032, "Справочник//Запись Содержание азота"),
      Announce(6033, "Справочник//Запись Атм.давление"),
      // ОГ-06: the current record, the ring from the newest; equal times once.
      Obj(6001, "Справочник//Плотность газа", "kg/m3", "0.6875", g),
      Obj(6002, "Справочник//Содержание CO2", "%", "1.5", g),
      Obj(6003, "Справочник//Содержание N2", "%", "2.25", g),
      Obj(6004, "Справочник//Атм.давление", "МПа", "0.125", g),
      Obj(6001, "Справочник//Плотность газа", "kg/m3", "0.703125", g1),
      Obj(6002, "Справочник//Содержание CO2", "%", "0.5", g1),
      Obj(6003, "Справочник//Содержание N2", "%", "1.25", g1),
      Obj(6001, "Справочник//Плотность газа", "kg/m3", "0.75", g0),
      Obj(6002, "Справочник//Содержание CO2", "%", "1", g0),
      Obj(6003, "Справочник//Содержание N2", "%", "3", g0),
      Obj(6004, "Справочник//Атм.давление", "МПа", "0.078125", g0),
      Logs(6, g, "OE22_001234_06_150630_080000.txt"),
  };
  const std::vector<std::string> got = KernelLines();
  // Runs to the longer of the two lists and fills the shorter with a marker, so that a missing or
  // extra line is reported with its index instead of being read past the end.
  for (size_t i = 0; i < std::max(got.size(), expect.size()); ++i)
    EXPECT_EQ(i < got.size() ? got[i] : "(none)", i < expect.size() ? expect[i] : "(none)") << "line " << i;

  // Rows go from newest to oldest, but the names below the table are sorted by code. Code 125 has
  // a row and no name there, and its third digit pushes the rest of the row one place to the
  // right.
  EXPECT_EQ(File("OE22_001234_07_150630_070000.txt"),
            Head("07", "ЛА", "1234", kFactoryLA, kPlace1LA) +
                "\n           Звiт про аварiйнi ситуацii на 12:00 30-06-15\n\n" + kBorder + kEventHead + kBorder +
                "        20             07:00 30-06-15\n"
                "        00             22:00 31-12-14           03:00 02-01-15\n"
                "        125             10:00 01-06-14\n" +
                kEventFoot +
                "[00] Перерыв питания\n"
                "[20] Неопред.зн-е давления в т/п 1\n");
  EXPECT_EQ(File("OE22_001234_08_150629_100000.txt"),
            Head("08", "ЛА", "1234", kFactoryLA, kPlace1LA) +
                "\n         Звiт про позаштатнi ситуацii на 12:00 30-06-15\n\n" + kBorder + kEventHead + kBorder +
                "        41             10:00 29-06-15           11:30 29-06-15\n"
                "        73             00:00 28-06-15\n" +
                kEventFoot +
                "[41] Нулевой расход газа в т/п 1\n"
                "[73] Повышение рабочего расхода газа в т/п 2\n");
  // The 08:00 record appears twice, as the current one and as the newest of the ring, though its
  // values are sent only once. A record without atmospheric pressure prints a dash and sends no
  // 6004. The report rounds, 0.703125 to 0.7031, while the kernel lines keep the full value.
  EXPECT_EQ(File("OE22_001234_06_150630_080000.txt"),
            Head("06", "ЛА", "1234", kFactoryLA, kPlace1LA) +
                "             Характеристики природного газу\n"
                "+--------------+--------+------+------+-------+\n"
                "|              |Густина | Вмiст| Вмiст|Атмоcф.|\n"
                "| Час введення |за н.у. |  CO2,|   N2,| тиск, |\n"
                "|              | кг/м3  |   %  |   %  |  МПа  |\n"
                "+--------------+--------+------+------+-------+\n"
                " 08:00 30-06-15   0.6875  1.500  2.250  0.125 \n"
                " 08:00 30-06-15   0.6875  1.500  2.250  0.125 \n"
                " 10:30 15-06-15   0.7031  0.500  1.250   -\n"
                " 09:00 31-12-14   0.7500  1.000  3.000  0.078 \n"
                "+---------------------------------------------+\n"
                "Час та дата довiдки 12:00 30-06-15\n");
  EXPECT_EQ(Files().size(), 3u);

  // The identity kept for the hourly image; the jobs of the rings done.
  EXPECT_EQ(p->DEVTYPE, 2);
  EXPECT_STREQ(p->serial, kSerial);
  // The hourly decoder needs this constant to turn pulses into volumes and fails with -4 while it
  // is zero.
  EXPECT_DOUBLE_EQ(p->oeConstant, 2.5);
  EXPECT_EQ(p->oeInitial, 12345678u);
  std::vector<std::pair<uint32_t, uint32_t>> pending;
  for (const QueEntry& e : p->jobs.Snapshot(true)) pending.emplace_back(e.id, e.time);
  // Sorted so that the check does not depend on the order in which the queue keeps its jobs.
  std::sort(pending.begin(), pending.end());
  EXPECT_EQ(pending, (std::vector<std::pair<uint32_t, uint32_t>>{{7010, 100}, {7050, 1}}));

  // A second call sends TYPE and NPIPE again, the identity lines not.
  ASSERT_EQ(Decode(LaImage().bytes()), 1);
  std::vector<std::string> keys;
  // The first KernelLines call emptied the queue, so these lines come from the second decoding
  // alone. Each is cut at its first space, which leaves just the key name.
  for (const std::string& l : KernelLines())
    if (l.rfind("KEY=", 0) == 0) keys.push_back(l.substr(0, l.find(' ')));
  EXPECT_EQ(keys, (std::vector<std::string>{"KEY=TYPE", "KEY=NPIPE"}));
}

TEST_F(OE22Image, DmImage) {
  // The device must bear the serial of the image beforehand; with another corrector's serial the
  // call would end with -2 before the events.
  ASSERT_EQ(d.AddDevInfo(1, "SERNUMB=OE22_005678"), dev);
  ASSERT_EQ(d.AddDevInfoEx(dev), 1);
  ASSERT_EQ(Decode(DmImage().bytes()), 1);
  const std::vector<std::string> got = KernelLines();
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got[0], "KEY=TYPE  ID=1 VAL=\"OE22-ДМ\" TYPE=S");
  EXPECT_EQ(got[1], "KEY=NPIPE ID=1 VAL=\"2\" TYPE=I");
  EXPECT_EQ(got[2], "KEY=SERIAL  ID=1 VAL=\"5678\" TYPE=S");
  // The ДМ table announces its own event objects.
  EXPECT_NE(std::find(got.begin(), got.end(),
                      Announce(7080, "Аварийные ситуации//[80] Неопред.зн-е температуры в т/п 2", "OE22_005678")),
            got.end());
  const uint32_t e = T(2015, 6, 30, 11, 15);
  EXPECT_NE(std::find(got.begin(), got.end(),
                      "DEVLOGS=1 LEV=2 CODE=92 TM=" + std::to_string(e) +
                          " TEXT=\"НАЧАЛО: Соотношение dP/P превышает 0.25 (т/п 2)\""),
            got.end());
  // No alarms: the report is stamped now and lists nothing.
  EXPECT_EQ(File("OE22_005678_07_150630_120000.txt"),
            Head("07", "ДМ", "5678", kFactoryDM, kPlace1DM) +
                "\n           Звiт про аварiйнi ситуацii на 12:00 30-06-15\n\n" + kBorder + kEventHead + kBorder +
                kEventFoot);
  // This form differs from the ЛА one in two ways: it names the second metering place and has no
  // column for atmospheric pressure. The closing border keeps the ЛА width, so it is longer than
  // the table above it.
  EXPECT_EQ(File("OE22_005678_06_150630_080000.txt"),
            Head("06", "ДМ", "5678", kFactoryDM, kPlace1DM) + "  мiсце встановлення витратомiру 2   " + kPlace2DM +
                "\n"
                "             Характеристики природного газу\n"
                "+--------------+--------+------+------+\n"
                "|              |Густина | Вмiст| Вмiст|\n"
                "| Час введення |за н.у. |  CO2,|   N2,|\n"
                "|              | кг/м3  |   %  |   %  |\n"
                "+--------------+--------+------+------+\n"
                " 08:00 30-06-15   0.6875  1.500  2.250 \n"
                " 00:00 01-05-15   0.7500  0.250  0.500 \n"
                "+---------------------------------------------+\n"
                "Час та дата довiдки 12:00 30-06-15\n");
  EXPECT_EQ(p->DEVTYPE, 1);
}

// The kind is read from bytes 381 and 382. For ЛА the first byte decides and the second may be
// anything. ТМ is recognised and its type line sent before the call fails, whereas an unknown pair
// fails without sending a line; both return -14.
TEST_F(OE22Image, Kinds) {
  const struct {
    const char* name;
    unsigned char b381, b382;
    int result;
    const char* typeLine;  // nullptr: none
  } cases[] = {
      {"LaWhateverFollows", 0xA7, 'X', 1, "KEY=TYPE  ID=1 VAL=\"OE22-ЛА\" TYPE=S"},
      {"TN", 'T', 'N', -14, nullptr},
      {"Tm", 0xE0, 'm', -14, nullptr},
      {"TM", 'T', 'M', -14, "KEY=TYPE ID=1 VAL=\"OE22-ТМ\" TYPE=S"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    oe22test::ImageBuilder b = LaImage();
    b.Byte(381, c.b381);
    b.Byte(382, c.b382);
    EXPECT_EQ(Decode(b.bytes()), c.result);
    const std::vector<std::string> lines = KernelLines();
    if (c.result < 0) {
      ASSERT_EQ(lines.size(), c.typeLine ? 1u : 0u);
      if (c.typeLine) {
        EXPECT_EQ(lines[0], c.typeLine);
      }
      EXPECT_TRUE(Files().empty());
    } else {
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines[0], c.typeLine);
      // The directory serves all the cases, so the reports of the ЛА case must go, or the later
      // checks for an empty directory would fail.
      for (const std::string& f : Files()) unlink(dir.file(f).c_str());
    }
  }
  char text[256];
  d.GetLastError(text, sizeof text);
  // This is the error left by the last case of the table, so ТМ has to stay last.
  EXPECT_STREQ(text, "[-14] Образ вычислителя ОЕ-22ТМ не расшифровывается");
  oe22test::ImageBuilder b = LaImage();
  // Decoded once more because both refusals return -14 and only the message tells an unknown kind
  // from one that is known but not decoded.
  b.Byte(381, 'T');
  b.Byte(382, 'N');
  EXPECT_EQ(Decode(b.bytes()), -14);
  d.GetLastError(text, sizeof text);
  EXPECT_STREQ(text, "[-14] Неподдерживаемый тип вычислителя, можно ТМ, ДМ, ЛА");
}

TEST_F(OE22Image, AForeignCorrectorEndsBeforeTheEvents) {
  ASSERT_EQ(d.AddDevInfo(1, "SERNUMB=OE22_009999"), dev);
  ASSERT_EQ(d.AddDevInfoEx(dev), 1);
  // The device is known under another serial, so the call stops with -2. Identity lines may have
  // gone out by then, but not even the announcements of the event objects, which also start with
  // NEWOBJ.
  EXPECT_EQ(Decode(LaImage().bytes()), -2);
  for (const std::string& l : KernelLines()) {
    EXPECT_EQ(l.find("DEVLOGS"), std::string::npos) << l;
    EXPECT_EQ(l.find("NEWOBJ"), std::string::npos) << l;
  }
  EXPECT_TRUE(Files().empty());
}

// Bytes not received hold no data: the rings beyond them are empty.
TEST_F(OE22Image, AShortImageReadsWhatCame) {
  // 383 is the least length that holds both bytes of the kind, 381 and 382. With 0 bytes the kind
  // cannot be read and the result is -14; from 383 on the image is accepted, however much of the
  // rest is absent.
  for (int size : {0, 383, 1420, 1930, 2431}) {
    SCOPED_TRACE(size);
    const int r = Decode(LaImage().bytes(), size);
    EXPECT_EQ(r, size < 383 ? -14 : 1);
    // Called only to empty the queue, so that lines of one length do not pile up under the next.
    KernelLines();
  }
}

// The serial comes from the device: it names no other folder, and a new
// device takes it as read.
TEST_F(OE22Image, TheSerialOfANewDeviceNamesOnlyItsOwnFiles) {
  ASSERT_EQ(d.AddDevInfo(1, "SERNUMB=NEWDEV_1"), dev);
  ASSERT_EQ(d.AddDevInfoEx(dev), 1);
  oe22test::ImageBuilder b = LaImage();
  // The four characters of the serial start at byte 260. These include a path separator and a
  // quote, which would break a file name and a quoted kernel value.
  b.Bytes(260, {'.', '/', 'A', '"'});
  ASSERT_EQ(Decode(b.bytes()), 1);
  // One serial takes three forms: the device record keeps it as read after the prefix OE22_00, the
  // kernel line turns the quote into an apostrophe, and the file names drop the dot, the slash and
  // the quote, which leaves OE22_00A.
  EXPECT_STREQ(p->serial, "OE22_00./A\"");
  const std::vector<std::string> lines = KernelLines();
  ASSERT_GE(lines.size(), 9u);
  EXPECT_EQ(lines[2], "KEY=SERIAL  ID=1 VAL=\"./A'\" TYPE=S");
  // Unlike the foreign corrector above, a device still named NEWDEV_1 is not refused: it is given
  // the new serial. The line follows the six KEY lines and the MODEM line, hence index 7.
  EXPECT_EQ(lines[7].rfind("DEFDEV=1 SN=NEWDEV_1 NEWSN=", 0), 0u) << lines[7];
  EXPECT_EQ(Files(), (std::vector<std::string>{"OE22_00A_06_150630_080000.txt", "OE22_00A_07_150630_070000.txt",
                                               "OE22_00A_08_150629_100000.txt"}));
}

TEST_F(OE22Image, AReportThatCannotBeCreatedStillPublishes) {
  // Points the reports at a folder that does not exist, so each of the three files fails to open.
  ASSERT_EQ(d.AddDevInfo(1, ("PATH=" + dir.path() + "/missing").c_str()), dev);
  ASSERT_EQ(d.AddDevInfoEx(dev), 1);
  ASSERT_EQ(Decode(LaImage().bytes()), 1);
  int errors = 0, logs = 0, values = 0;
  // Reads the messages directly, as the error messages have to be counted along with the kernel
  // lines.
  for (auto& [type, text] : tst::Drain(d)) {
    errors += type == MSG_ERROR && text.find("OE22_001234_0") != std::string::npos;
    logs += type == MSG_KERNEL && text.rfind("LOGS=", 0) == 0;
    values += type == MSG_KERNEL && text.find(" CUR=") != std::string::npos;
  }
  // One error for each report, and no LOGS line, since that would name a file that was never
  // written.
  EXPECT_EQ(errors, 3);
  EXPECT_EQ(logs, 0);
  // Nothing is lost with the files: five alarm values, four abnormal ones and eleven gas values,
  // each group of events counted with its reading mark, make the same 20 as in the full test.
  EXPECT_EQ(values, 20);
}

}  // namespace
