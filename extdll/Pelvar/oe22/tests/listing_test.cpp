// The OE-22 printed listings: golden CP866 listings of every form, laid
// out at the corrector's positions, against the CP1251 listing files, the
// values and kernel lines and the jobs they serve.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "OE22Decoder.h"
#include "oe22/OE22.h"

namespace {

using oe22test::ListingBuilder;

// These labels are part of the expected object names, so they must match the driver's text byte
// for byte. The first label is expected even from a corrector with one computer. The second
// belongs to listings built with "Вхiд Б" as the third builder argument.
const std::string kLabel1 = "Вычисл1: Вхiд А", kLabel2 = "Вычисл2: Вхiд Б";

// Feeds ready-made listings straight to the driver's method of the same name, with no command and
// no XMODEM transfer in between. A test builds a listing, decodes it, takes the kernel lines, has
// the file checked and then compares what is left.
class OE22Listing : public OE22Decoder {
 protected:
  // The driver gets a block count, not a byte count, so the built image is divided by 128. A
  // `requested` of 0 stands for `now`, so a test cannot pass 0 itself as the request time.
  // `blocks` is a named local because the driver reads through its pointer during the call.
  int Decode(int k, const ListingBuilder& b, uint32_t requested = 0) {
    const std::string blocks = b.Blocks();
    return d.OE22Listing(dev, k, reinterpret_cast<const unsigned char*>(blocks.data()),
                         static_cast<int>(blocks.size() / 128), requested ? requested : now);
  }
  // The kernel lines without the announcements of objects (no period).
  std::vector<std::string> Values() {
    // A NEWOBJ line is dropped only if it has no PERIOD= field. An announcement that also carries
    // a stored value has one and is kept, and lines of other kinds pass unchanged.
    std::vector<std::string> out;
    for (const std::string& l : KernelLines())
      if (l.find(" PERIOD=") != std::string::npos || l.rfind("NEWOBJ", 0) != 0) out.push_back(l);
    return out;
  }
  // Checks the file and the log line of form `k`, then removes that log line, which must be the
  // last one, so the caller compares only the values. Exactly one file may exist. A failed ASSERT
  // here leaves only this helper and the calling test goes on.
  void ExpectFile(int k, uint32_t t, const ListingBuilder& b, std::vector<std::string>* lines) {
    char stamp[32];
    // gmtime_r takes a pointer to time_t, which may be wider than the uint32_t argument, hence the
    // copy. The stamp is in UTC: form 1 at 09:05 on 30-06-15 gives
    // OE22_001234_01_150630_090500.txt.
    const time_t at = t;
    struct tm f {};
    gmtime_r(&at, &f);
    strftime(stamp, sizeof stamp, "%y%m%d_%H%M%S", &f);
    char name[64];
    snprintf(name, sizeof name, "OE22_001234_%02d_%s.txt", k, stamp);
    EXPECT_EQ(Files(), std::vector<std::string>{name});
    EXPECT_EQ(File(name), b.File());
    ASSERT_FALSE(lines->empty());
    EXPECT_EQ(lines->back(), Logs(k, t, name));
    lines->pop_back();
  }
};

// Form 1 of an ЛА with a second computer: every position one line lower,
// the second computer's values under its label; words that do not begin a
// number are left out, a row of dashes is 0.
TEST_F(OE22Listing, InstantValuesOfTwoComputers) {
  ListingBuilder b("ЛА", 1234, "Вхiд Б");
  b.Put(6, 2, "Миттевi покази на").Put(6, 41, "09:05 30-06-15");
  const struct {
    int line;
    const char* a;
    const char* b;
  } rows[] = {{10, "12.5", "-1.5"},   {11, "0.10325", "?.?????"}, {12, "0.998", "n/a"}, {13, "125", "-----"},
              {14, "34.5", "0"},      {15, "40.25", ".5"},        {23, "1234.5", "+7"}, {27, "99999.125", "12"}};
  for (const auto& r : rows) b.Put(r.line, 2, "...").Put(r.line, 39, r.a).Put(r.line, 59, r.b);
  // The gas characteristics have a stamp of their own. It differs from the listing stamp so that
  // the test shows which of the two each value gets.
  b.Put(17, 2, "Характеристики газу введенi").Put(17, 61, "08:00 30-06-15");
  b.Put(18, 5, "0.6875").Put(18, 25, "1.5").Put(18, 39, "2.25");
  // The jobs have different times on purpose: 1001 at time 1 and 1005 at time 5 are both served,
  // so the job's time does not matter for form 1. What counts is whether the object was published.
  for (auto [id, t] : {std::pair<uint32_t, uint32_t>{1001, 1}, {1005, 5}, {1010, 1}, {1012, 1}, {4001, 1}})
    ASSERT_EQ(d.QueAdd(dev, id, t), 1);
  ASSERT_EQ(Decode(1, b), 1) << LastError();

  const uint32_t t = T(2015, 6, 30, 9, 5), gas = T(2015, 6, 30, 8, 0);
  // The lines are taken before ExpectFile, which needs the log line still at their end.
  std::vector<std::string> lines = Values();
  ExpectFile(1, t, b, &lines);
  const auto cur = [&](uint32_t id, const std::string& label, const char* name, const char* unit, const char* v) {
    return Cur(id, "Мгновенные//" + label + ". " + name, unit, v, t);
  };
  // The order is part of the check: within a row the first computer comes before the second, and
  // the gas values come last. Object 1009 precedes 1008 because the order does not follow the
  // object numbers.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       cur(1001, kLabel1, "Температура газа", "grad.C", "12.5"),
                       cur(1011, kLabel2, "Температура газа", "grad.C", "-1.5"),
                       cur(1002, kLabel1, "Абсолютное давление газа", "MPa", "0.10325"),
                       cur(1003, kLabel1, "Коэффициент сжимаемости газа", nullptr, "0.998"),
                       cur(1004, kLabel1, "Частота входного сигнала", "Hz", "125"),
                       cur(1014, kLabel2, "Частота входного сигнала", "Hz", "0"),
                       cur(1005, kLabel1, "Рабочий расход газа", "m3/h", "34.5"),
                       cur(1015, kLabel2, "Рабочий расход газа", "m3/h", "0"),
                       cur(1006, kLabel1, "Нормированный расход газа", "m3/h", "40.25"),
                       cur(1016, kLabel2, "Нормированный расход газа", "m3/h", "0.5"),
                       cur(1009, kLabel1, "Обьем при норм.условиях", "m3", "1234.5"),
                       cur(1019, kLabel2, "Обьем при норм.условиях", "m3", "7"),
                       cur(1008, kLabel1, "Показания счетчика", "m3", "99999.125"),
                       cur(1018, kLabel2, "Показания счетчика", "m3", "12"),
                       Cur(6001, "Справочник//Плотность газа", "kg/m3", "0.6875", gas),
                       Cur(6002, "Справочник//Содержание CO2", "%", "1.5", gas),
                       Cur(6003, "Справочник//Содержание азота", "%", "2.25", gas),
                   }));
  // The device type is taken from the listing's heading: ЛА gives 2 here, and ТМ gives 0 in the
  // next test.
  EXPECT_EQ(p->DEVTYPE, 2);
  // The offset is signed, the corrector's time minus ours. The unsigned difference wraps when the
  // listing is older than `now`, and the cast turns it back into a negative number.
  EXPECT_EQ(p->clockOffset, static_cast<int32_t>(t - now));
  EXPECT_EQ(p->clockKnown, 1);
  for (uint32_t id : {1001u, 1005u, 1010u}) EXPECT_TRUE(Pending(id).empty()) << id;
  EXPECT_EQ(Pending(1012), std::vector<uint32_t>{1});  // not published, not a form-1 job
  EXPECT_EQ(Pending(4001), std::vector<uint32_t>{1});
}

// Form 1 of a ТМ with one computer: the rows of its own table, the first
// computer only; box drawing becomes plain characters in the file.
TEST_F(OE22Listing, InstantValuesOfOneComputer) {
  ListingBuilder b("ТМ", 1234);
  b.Put(5, 2, "Миттевi покази на").Put(5, 41, "23:59 29-06-15");
  // Raw bytes bypass the builder's text conversion, so the driver sees the box characters as the
  // corrector sends them. Each byte becomes one character and the columns behind it do not shift.
  b.Raw(7, "\xDA\xC4\xC4\xC2\xC4\xBF \xB3 \xC0\xC4\xD9\r\n");
  // The 5.5 at column 59 stands where a second computer would print. With one computer in the
  // heading it must not be published.
  b.Put(9, 39, "4.5").Put(9, 59, "5.5").Put(10, 39, "11").Put(11, 39, "0.2").Put(12, 39, "300");
  int traced = 0;
  ASSERT_EQ(Decode(1, b), 1) << LastError();
  // Draining takes the kernel messages along with the traces, so the first decoding leaves nothing
  // for Values().
  for (auto& [type, text] : tst::Drain(d)) {
    traced += type == MSG_TRACE;
    if (type == MSG_TRACE && text[0] == '+') {
      EXPECT_EQ(text, "+--+-+ | +-+");
    }
  }
  EXPECT_EQ(traced, 9);  // the lines that are not empty
  // Drained above: decode again for the kernel lines.
  ASSERT_EQ(Decode(1, b), 1);
  const uint32_t t = T(2015, 6, 29, 23, 59);
  std::vector<std::string> lines = Values();
  ListingBuilder file = b;
  file.Put(7, 0, "+--+-+ | +-+");
  ExpectFile(1, t, file, &lines);
  const auto cur = [&](uint32_t id, const char* name, const char* unit, const char* v) {
    return Cur(id, "Мгновенные//" + kLabel1 + ". " + name, unit, v, t);
  };
  EXPECT_EQ(lines, (std::vector<std::string>{cur(1001, "Температура газа", "grad.C", "11"),
                                             cur(1002, "Абсолютное давление газа", "MPa", "0.2"),
                                             cur(1005, "Расход газа", "m3/h", "300"),
                                             cur(1007, "Перепад давления на диафрагме dP1", "kPa", "4.5")}));
  EXPECT_EQ(p->DEVTYPE, 0);
}

// A minute listing over midnight: the lines after 00:00 on the next day;
// '?' gives a value without information; the records end where the
// numbering does.
TEST_F(OE22Listing, MinutesOverMidnight) {
  ListingBuilder b("ДМ", 1234);
  // Only this heading has a date. The rows below print hours and minutes, so their day has to be
  // derived from the start.
  b.Put(6, 2, "Поминутнi покази з 23:58 30-06-15");
  const char* times[] = {"23:58", "23:59", "00:00", "00:01"};
  for (int i = 0; i < 4; ++i)
    b.Put(14 + i, 1, std::to_string(i + 1)).Put(14 + i, 4, times[i]).Put(14 + i, 11, "1.25").Put(14 + i, 19, "10.5")
        .Put(14 + i, 27, i == 1 ? "??.??" : "0.25").Put(14 + i, 36, "3.5").Put(14 + i, 47, "9");
  // This line begins with a digit too, but after record 4 only a 5 would continue the numbering.
  // The 6 ends the records, so the total line is not taken for a fifth one.
  b.Put(18, 1, "6  Всього");
  ASSERT_EQ(Decode(3, b), 1) << LastError();
  const uint32_t t0 = T(2015, 6, 30, 23, 58);
  std::vector<std::string> lines = Values();
  ExpectFile(3, t0, b, &lines);
  const std::string saved = "Сохраненные значения//" + kLabel1 + ". ";
  // Four records of five values each. Value v of record i is therefore at index 5 * i + v, which
  // the checks below rely on.
  ASSERT_EQ(lines.size(), 4u * 5);
  EXPECT_EQ(lines[0], Arc(3007, saved + "Перепад давления на диафрагме dP1, поминутно", 60, "kPa", "1.25", t0));
  EXPECT_EQ(lines[4], Arc(3005, saved + "Расход газа Q1, поминутно", 60, "m3", "3.5", t0));
  EXPECT_EQ(lines[7], Arc(3002, saved + "Абсолютное давление газа Pa1, поминутно", 60, "MPa", "", 0));
  // 23:58 and 23:59 stay on 30 June. At 00:00 the clock runs backwards against the row before, so
  // that row and 00:01 belong to 1 July.
  const uint32_t expect[] = {t0, t0 + 60, T(2015, 7, 1, 0, 0), T(2015, 7, 1, 0, 1)};
  for (int i = 0; i < 4; ++i) {
    if (i == 1) continue;
    // The blanks around the TM field make the match exact; without the one behind it, a longer
    // number with the same beginning would match too.
    EXPECT_NE(lines[static_cast<size_t>(5 * i + 1)].find(" TM=" + std::to_string(expect[i]) + " "), std::string::npos)
        << i;
  }
}

// A day listing of an ЛА with two computers over New Year: the year moves
// at 01-01; the hour is the start date's.
TEST_F(OE22Listing, DaysOverNewYear) {
  ListingBuilder b("ЛА", 1234, "Вхiд Б");
  b.Put(6, 2, "Посуточнi покази з 10:00 29-12-14");
  // 30-12 is missing on purpose: the time of a record comes from its printed date, not from
  // counting days from the start. The rows have no year, so 01-01 after 31-12 must move from 2014
  // to 2015.
  const char* days[] = {"29-12", "31-12", "01-01", "02-01"};
  const int cols[] = {10, 17, 26, 37, 48, 59, 66, 75, 86, 97};
  for (int i = 0; i < 4; ++i) {
    b.Put(13 + i, 1, std::to_string(i + 1)).Put(13 + i, 4, days[i]);
    // Each column gets its own value, 1.5 up to 10.5, so a column assigned to the wrong object
    // shows up in the result.
    for (int c = 0; c < 10; ++c) b.Put(13 + i, cols[c], std::to_string(c + 1) + ".5");
  }
  // The first job matches the third row, 1 January at 10:00. The second lies a day behind the last
  // row, 2 January, and must stay due: archive jobs are matched by time as well as by object.
  ASSERT_EQ(d.QueAdd(dev, 5015, T(2015, 1, 1, 10, 0)), 1);
  ASSERT_EQ(d.QueAdd(dev, 5015, T(2015, 1, 3, 10, 0)), 1);
  ASSERT_EQ(Decode(5, b), 1) << LastError();
  const uint32_t t0 = T(2014, 12, 29, 10, 0);
  std::vector<std::string> lines = Values();
  ExpectFile(5, t0, b, &lines);
  ASSERT_EQ(lines.size(), 4u * 10);
  const std::string saved = "Сохраненные значения//";
  EXPECT_EQ(lines[0], Arc(5001, saved + kLabel1 + ". Температура газа, посуточно", 1, "grad.C", "1.5", t0));
  EXPECT_EQ(lines[9], Arc(5015, saved + kLabel2 + ". Расход газа Vн, посуточно", 1, "m3", "10.5", t0));
  const uint32_t expect[] = {t0, T(2014, 12, 31, 10, 0), T(2015, 1, 1, 10, 0), T(2015, 1, 2, 10, 0)};
  // Index 10 * i + 3 is the fourth value of day i, printed as 4.5. The value and the time are
  // checked together, so a record shifted by one column or one day fails.
  for (int i = 0; i < 4; ++i)
    EXPECT_NE(lines[static_cast<size_t>(10 * i + 3)].find(" ARC=4.5 TM=" + std::to_string(expect[i]) + " "),
              std::string::npos)
        << i;
  EXPECT_EQ(Pending(5015), std::vector<uint32_t>{T(2015, 1, 3, 10, 0)});
}

// An hour listing of one computer marks the jobs of the second computer's
// rows too.
TEST_F(OE22Listing, HoursMarkTheJobsOfSkippedRows) {
  ListingBuilder b("ТМ", 1234);
  b.Put(6, 2, "Погодиннi покази з 08:00 30-06-15");
  // The second record has a time but no values. It still counts as read: it gives five lines like
  // the first, and the job at 09:00 is served by it.
  b.Put(14, 1, "1").Put(14, 4, "08:00").Put(14, 19, "10").Put(15, 1, "2").Put(15, 4, "09:00");
  const uint32_t h8 = T(2015, 6, 30, 8, 0);
  // 4011 and 4017 are objects of the second computer, which this corrector does not have. If they
  // stayed due, they would be asked for again without ever being answered. 4001 at 10:00 is behind
  // the last record and has to wait.
  for (auto [id, t] : {std::pair<uint32_t, uint32_t>{4011, h8}, {4017, h8 + 3600}, {4001, h8 + 7200}, {4001, h8}})
    ASSERT_EQ(d.QueAdd(dev, id, t), 1);
  ASSERT_EQ(Decode(4, b), 1) << LastError();
  EXPECT_TRUE(Pending(4011).empty());
  EXPECT_TRUE(Pending(4017).empty());
  EXPECT_EQ(Pending(4001), std::vector<uint32_t>{h8 + 7200});
  std::vector<std::string> lines = Values();
  ExpectFile(4, h8, b, &lines);
  EXPECT_EQ(lines.size(), 2u * 5);
  EXPECT_EQ(lines[1], Arc(4001, "Сохраненные значения//" + kLabel1 + ". Температура газа, почасово", 3600, "grad.C",
                          "10", h8));
}

// An archive listing whose numbering does not start at 1 has no records:
// the file only, at the time of the request; a block without a zero byte
// is a line of 128 characters.
TEST_F(OE22Listing, NoRecordsOnlyTheFile) {
  ListingBuilder b("ТМ", 1234);
  // The numbering has to begin with 1. This row is otherwise well formed, but its 2 means that no
  // record is taken.
  b.Put(6, 2, "Погодиннi покази з 08:00 30-06-15").Put(14, 1, "2").Put(14, 4, "08:00");
  // A line normally ends at a zero byte within its block. This one fills all 128 bytes, so its
  // length must come from the block size, or the reading would run on into the next block.
  b.Raw(15, std::string(128, 'x'));
  const uint32_t requested = T(2015, 6, 30, 8, 0);
  ASSERT_EQ(Decode(4, b, requested), 1) << LastError();
  std::vector<std::string> lines = Values();
  ListingBuilder file = b;
  file.Put(15, 0, std::string(128, 'x'));
  ExpectFile(4, requested, file, &lines);
  EXPECT_TRUE(lines.empty());
}

// Form 6: two entries a line (46 columns apart for ЛА), values only where
// a digit starts them; the newest entry is the listing time.
TEST_F(OE22Listing, GasCharacteristics) {
  ListingBuilder b("ЛА", 1234);
  // The second entry repeats the columns of the first moved by 46: 1, 17, 25, 32, 39 become 47,
  // 63, 71, 78, 85. Its single "-" publishes nothing, unlike the dashes of form 1, which count as
  // 0.
  b.Put(11, 1, "10:30 15-06-15").Put(11, 17, "0.7031").Put(11, 25, "0.500").Put(11, 32, "1.250").Put(11, 39, "0.125");
  b.Put(11, 47, "08:00 30-06-15").Put(11, 63, "0.6875").Put(11, 71, "1.500").Put(11, 78, "2.250").Put(11, 85, "-");
  b.Put(12, 1, "------------------------------");
  b.Put(13, 1, "01:00 01-01-15   0.1");  // behind the end
  // Form 6 serves jobs of time 1, even for an object that gets no value, such as 6005. 6001 at
  // time 5 and 6010 are outside what it serves and stay due.
  for (auto [id, t] : {std::pair<uint32_t, uint32_t>{6001, 1}, {6005, 1}, {6010, 1}, {6001, 5}})
    ASSERT_EQ(d.QueAdd(dev, id, t), 1);
  ASSERT_EQ(Decode(6, b), 1) << LastError();
  const uint32_t t1 = T(2015, 6, 15, 10, 30), t2 = T(2015, 6, 30, 8, 0);
  std::vector<std::string> all = KernelLines();
  // Guards the indexing and the erase below, which need the four announcements 6030 to 6033 at the
  // front.
  ASSERT_GE(all.size(), 4u);
  EXPECT_EQ(all[0], "NEWOBJ=6030 DEV=OE22_001234 DEVID=1 NAME=\"Справочник//Запись Плотность газа\"");
  EXPECT_EQ(all[3], "NEWOBJ=6033 DEV=OE22_001234 DEVID=1 NAME=\"Справочник//Запись Атм.давление\"");
  all.erase(all.begin(), all.begin() + 4);
  // The file takes t2, the later of the two entry times, whatever their place in the line.
  ExpectFile(6, t2, b, &all);
  const std::string book = "Справочник//";
  EXPECT_EQ(all, (std::vector<std::string>{
                     Cur(6001, book + "Плотность газа", "kg/m3", "0.7031", t1),
                     Cur(6002, book + "Содержание CO2", "%", "0.5", t1),
                     Cur(6003, book + "Содержание азота", "%", "1.25", t1),
                     Cur(6004, book + "Атм.давление", "МПа", "0.125", t1),
                     Cur(6001, book + "Плотность газа", "kg/m3", "0.6875", t2),
                     Cur(6002, book + "Содержание CO2", "%", "1.5", t2),
                     Cur(6003, book + "Содержание азота", "%", "2.25", t2),
                 }));
  EXPECT_EQ(Pending(6001), std::vector<uint32_t>{5});
  EXPECT_TRUE(Pending(6005).empty());
  EXPECT_EQ(Pending(6010), std::vector<uint32_t>{1});
}

// Dashes on the first entry line end form 6 before any entry is read, so the well-formed entry
// below them is ignored. The jobs are served all the same, since the corrector has answered that
// it has nothing.
TEST_F(OE22Listing, GasCharacteristicsEndingAtOnce) {
  ListingBuilder b("ДМ", 1234);
  b.Put(11, 1, "-----------------------------------");
  b.Put(12, 1, "10:30 15-06-15  0.7031  0.500  1.250");
  ASSERT_EQ(d.QueAdd(dev, 6003, 1), 1);
  ASSERT_EQ(d.QueAdd(dev, 6009, 1), 1);
  // With no entry there is no newest time, and the file falls back to the request time. A minute
  // before `now` keeps the two apart.
  const uint32_t requested = now - 60;
  ASSERT_EQ(Decode(6, b, requested), 1) << LastError();
  std::vector<std::string> lines = Values();
  ExpectFile(6, requested, b, &lines);
  EXPECT_TRUE(lines.empty());
  EXPECT_TRUE(Pending(6003).empty());
  EXPECT_TRUE(Pending(6009).empty());
}

// Form 7: an event without an end raises an alarm and publishes no 0; one
// with an end publishes 0 and clears its alarm.
TEST_F(OE22Listing, AlarmSituations) {
  // Makes two objects known to the kernel under the numbers 55 and 56. Their events then go out as
  // ARC lines with that OID and may raise or clear alarms; code 95 is left unknown for contrast.
  ASSERT_EQ(d.AddVarInfo(1, 7020, 0, 'D', 55), 1);
  ASSERT_EQ(d.AddVarInfo(1, 7041, 0, 'D', 56), 1);
  ListingBuilder b("ДМ", 1234);
  b.Put(5, 2, "Звiт про аварiйнi ситуацii на").Put(5, 41, "11:00 30-06-15");
  // A row has the code at column 8, the start at 23 and the end at 48. A blank end means that the
  // situation still lasts.
  b.Put(10, 8, "20").Put(10, 23, "07:00 30-06-15");
  b.Put(11, 8, "41").Put(11, 23, "06:00 29-06-15").Put(11, 48, "06:30 29-06-15");
  b.Put(12, 8, "95").Put(12, 23, "05:00 28-06-15").Put(12, 48, "05:10 28-06-15");
  b.Put(13, 2, "------");
  // Jobs of time 1 are served for 7001 and 7049 but not for 7050. 7020 at time 9 stays due
  // although an event of that object is published.
  for (auto [id, t] : {std::pair<uint32_t, uint32_t>{7001, 1}, {7049, 1}, {7050, 1}, {7020, 9}})
    ASSERT_EQ(d.QueAdd(dev, id, t), 1);
  ASSERT_EQ(Decode(7, b), 1) << LastError();
  const uint32_t s20 = T(2015, 6, 30, 7, 0), s41 = T(2015, 6, 29, 6, 0), e41 = T(2015, 6, 29, 6, 30);
  const uint32_t s95 = T(2015, 6, 28, 5, 0), e95 = T(2015, 6, 28, 5, 10);
  std::vector<std::string> all = KernelLines();
  // The own-object events the kernel does not know, and the read marks.
  std::vector<std::string> announced;
  // Only leading NEWOBJ lines without a TM field are taken off. One with a TM field carries a
  // value and is left for the checks below.
  while (!all.empty() && all.front().find(" TM=") == std::string::npos && all.front().rfind("NEWOBJ", 0) == 0) {
    announced.push_back(all.front().substr(0, 11));
    all.erase(all.begin());
  }
  EXPECT_EQ(announced, (std::vector<std::string>{"NEWOBJ=7000", "NEWOBJ=7001", "NEWOBJ=7010", "NEWOBJ=7030",
                                                 "NEWOBJ=7040", "NEWOBJ=7060", "NEWOBJ=7070", "NEWOBJ=7080", "NEWOBJ=7099", "NEWOBJ=8001"}));
  // The file is named after the newest start, 07:00 on 30 June, not after the 11:00 of the report
  // heading.
  ExpectFile(7, s20, b, &all);
  const std::string alarm = "Аварийные ситуации//";
  // Eight lines: value and alarm for code 20; start, end and cleared alarm for 41; start and end
  // for 95, which has no alarm; and the read mark.
  ASSERT_EQ(all.size(), 8u);
  // The comparison stops at the MID field, leaving the rest of the line unchecked.
  EXPECT_EQ(all[0].substr(0, all[0].find(" MID=")), "ARC=1 OID=55 TM=" + std::to_string(s20) + " ATTR=1");
  EXPECT_EQ(all[1], "ALARM=55 LEV=1 TXT=\"OE22_001234: [20] Неопред.зн-е перепада давления в т/п 1\"");
  EXPECT_EQ(all[2].substr(0, all[2].find(" MID=")), "ARC=1 OID=56 TM=" + std::to_string(s41) + " ATTR=1");
  EXPECT_EQ(all[3].substr(0, all[3].find(" MID=")), "ARC=0 OID=56 TM=" + std::to_string(e41) + " ATTR=1");
  EXPECT_EQ(all[4], "ALARM=56 LEV=2");
  EXPECT_EQ(all[5], Cur(7095, alarm + "[95] Событие", nullptr, "1", s95));
  EXPECT_EQ(all[6], Cur(7095, alarm + "[95] Событие", nullptr, "0", e95));
  EXPECT_EQ(all[7], Cur(7099, alarm + "ЧТЕНИЕ АВАРИЙНЫХ СИТУАЦИЙ", nullptr, "1", now));
  EXPECT_TRUE(Pending(7001).empty());
  EXPECT_TRUE(Pending(7049).empty());
  EXPECT_EQ(Pending(7050), std::vector<uint32_t>{1});
  EXPECT_EQ(Pending(7020), std::vector<uint32_t>{9});
}

// Form 8 of a second-computer listing: objects 8000 + code, the alarm of
// an ended situation at level 1.
TEST_F(OE22Listing, AbnormalSituations) {
  ASSERT_EQ(d.AddVarInfo(1, 8052, 0, 'D', 57), 1);
  ListingBuilder b("ЛА", 1234, "Вхiд Б");
  b.Put(6, 41, "11:00 30-06-15");
  // Code 52 becomes object 8052. The end, 07:05, is later than the start, yet the file below is
  // named after 07:00: only starts count for the listing time.
  b.Put(11, 8, "52").Put(11, 23, "07:00 30-06-15").Put(11, 48, "07:05 30-06-15");
  ASSERT_EQ(Decode(8, b), 1) << LastError();
  std::vector<std::string> all = KernelLines();
  ExpectFile(8, T(2015, 6, 30, 7, 0), b, &all);
  ASSERT_GE(all.size(), 2u);
  // The lines are counted from the end because the announcements in front are not of interest
  // here. The cleared alarm has level 1, where form 7 gives level 2.
  EXPECT_EQ(all[all.size() - 2], "ALARM=57 LEV=1");
  EXPECT_EQ(all.back(), Cur(8001, "Внештатные ситуации//ЧТЕНИЕ ВНЕШТАТНЫХ СИТУАЦИЙ", nullptr, "1", now));
}

// Abnormal situation 1 is numbered as the read mark 8001: the mark's object
// gets neither its values nor an alarm; the situation goes to the device log.
TEST_F(OE22Listing, AnEventNumberedAsTheReadMark) {
  // 8000 + 1 is 8001, the read mark. Making it known to the kernel as 58 is what would let a
  // wrongly routed event appear as a value or an alarm of the mark.
  ASSERT_EQ(d.AddVarInfo(1, 8001, 0, 'D', 58), 1);
  ListingBuilder b("ЛА", 1234, "Вхiд Б");
  b.Put(6, 41, "11:00 30-06-15");
  b.Put(11, 8, "01").Put(11, 23, "07:00 30-06-15").Put(11, 48, "07:05 30-06-15");
  // A second event of the same code without an end: on an ordinary object it would raise an alarm,
  // so this row tests that the mark gets none.
  b.Put(12, 8, "01").Put(12, 23, "08:00 30-06-15");
  ASSERT_EQ(Decode(8, b), 1) << LastError();
  std::vector<std::string> all = KernelLines();
  ExpectFile(8, T(2015, 6, 30, 8, 0), b, &all);
  std::vector<std::string> mark;
  for (const std::string& l : all)
    if (l.find("OID=58 ") != std::string::npos || l.find("ALARM=58") != std::string::npos) mark.push_back(l);
  // The one line allowed is the read mark itself, at `now`. An event's value would have the
  // event's time, 07:00, 07:05 or 08:00.
  ASSERT_EQ(mark.size(), 1u);
  EXPECT_EQ(mark[0].substr(0, mark[0].find(" MID=")), "ARC=1 OID=58 TM=" + std::to_string(now) + " ATTR=1");
  std::vector<std::string> logged;
  for (const std::string& l : all)
    if (l.rfind("DEVLOGS=", 0) == 0) logged.push_back(l);
  const auto log = [](int h, int m, const char* what) {
    return "DEVLOGS=1 LEV=2 CODE=1 TM=" + std::to_string(T(2015, 6, 30, h, m)) + " TEXT=\"" + what + ": Сбой работы\"";
  };
  // An ended situation gives two log entries, one still lasting gives only its start, in the order
  // of the rows.
  EXPECT_EQ(logged, (std::vector<std::string>{log(7, 0, "НАЧАЛО"), log(7, 5, "ЗАВЕРШ"), log(8, 0, "НАЧАЛО")}));
}

// Form 9: the programming protocol as archive values without a period.
TEST_F(OE22Listing, ProgrammingProtocol) {
  ListingBuilder b("ЛА", 1234);
  b.Put(8, 2, "Час та дата програмування").Put(8, 40, "14:20 01-06-15");
  b.Put(24, 63, "0.6812");
  const char* v[] = {"2.5", "0.6", "0.1", "0.2", "0.5", "-20", "40", "?", "250", "1000"};
  for (int i = 0; i < 10; ++i) b.Put(28 + i, 57, v[i]);
  ASSERT_EQ(d.QueAdd(dev, 9001, 1), 1);
  ASSERT_EQ(d.QueAdd(dev, 9050, 1), 1);
  ASSERT_EQ(Decode(9, b), 1) << LastError();
  const uint32_t t = T(2015, 6, 1, 14, 20);
  std::vector<std::string> lines = Values();
  ExpectFile(9, t, b, &lines);
  const std::string book = "Справочник//" + kLabel1 + ". ";
  // Eleven values, 9002 to 9012, and the read mark 9001, which comes last and has the time of
  // reading instead of the programming time.
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_EQ(lines[0], Arc(9002, book + "Плотность газа н.у.", 0, "кг/м3", "0.6812", t));
  EXPECT_EQ(lines[1], Arc(9003, book + "Константа расходомера", 0, "имп/м3", "2.5", t));
  EXPECT_EQ(lines[6], Arc(9008, book + "Min рабочая температура газа", 0, "grad.C", "-20", t));
  EXPECT_EQ(lines[8], Arc(9010, book + "Min расход при раб.условиях", 0, "m3/час", "", 0));
  EXPECT_EQ(lines[10], Arc(9012, book + "Нач.показания счетного устр-ва", 0, "m3", "1000", t));
  EXPECT_EQ(lines[11], Cur(9001, "Справочник//ЧТЕНИЕ ПРОТОКОЛА ПРОГРАММИРОВАНИЯ", nullptr, "1", now));
  EXPECT_TRUE(Pending(9001).empty());
  EXPECT_EQ(Pending(9050), std::vector<uint32_t>{1});
}

// Header and format errors: the code and text, and no file.
TEST_F(OE22Listing, Errors) {
  // Each case holds its own copy of the builder, so later changes to a listing do not reach it.
  struct Case {
    const char* name;
    int k;
    ListingBuilder b;
    int result;
    const char* error;
  };
  ListingBuilder noMark("ЛА", 1234);
  noMark.Put(0, 0, std::string(60, ' '));
  ListingBuilder badKind("ГМ", 1234);
  ListingBuilder noNumber("ЛА", 1234);
  // The digits 1234 are still printed, but in this wording they are not accepted as the device
  // number.
  noNumber.Put(0, 2, "Обчислювач ОЕ-22ЛА   No 1234");
  ListingBuilder la("ЛА", 1234), tm("ТМ", 1234);
  ListingBuilder form1 = la;
  // One stamp is cut short and the other is complete, here and in the next case the other way
  // round, so the message shows which of the two was refused.
  form1.Put(5, 41, "09:05 30-06").Put(16, 61, "08:00 30-06-15");
  ListingBuilder gas = la;
  gas.Put(5, 41, "09:05 30-06-15").Put(16, 61, "08:00");
  ListingBuilder noStamp = tm;
  noStamp.Put(6, 2, "Поминутнi покази з 2358 30-06-15");
  ListingBuilder badHour = tm;
  badHour.Put(6, 2, "з 08:00 30-06-15").Put(14, 1, "1").Put(14, 4, "08:00").Put(15, 1, "2").Put(15, 4, "xx");
  ListingBuilder badDay = tm;
  badDay.Put(6, 2, "з 08:00 30-06-15").Put(13, 1, "1").Put(13, 4, "3006");
  ListingBuilder badEntry = la;
  badEntry.Put(11, 1, "10:30 15/06/15  0.7031  0.500  1.250");
  ListingBuilder noReport = tm;
  ListingBuilder badEnd = tm;
  // A blank end is allowed, a malformed one is not: the whole listing is refused instead of taking
  // the situation as still lasting.
  badEnd.Put(5, 41, "11:00 30-06-15").Put(10, 8, "20").Put(10, 23, "07:00 30-06-15").Put(10, 48, "07:xx 30-06-15");
  ListingBuilder foreign("ЛА", 99);
  const std::vector<Case> cases = {
      {"NoMark", 1, noMark, -14, "[-14] Не распознан тип вычислителя ОЕ-22хх"},
      {"BadKind", 1, badKind, -14, "[-14] Неподдерживаемый тип вычислителя, можно ТМ, ДМ, ЛА"},
      {"NoNumber", 1, noNumber, -4, "[-4] Не обнаружен номер устройства"},
      {"Form1Time", 1, form1, -4, "[-4] ОШИБКА в строке 'Миттевi покази на'"},
      {"Form1GasTime", 1, gas, -4, "[-4] ОШИБКА в строке 16"},
      {"NoTimeStamp", 3, noStamp, -4, "[-4] Не обнаружена метка времени в строке 6"},
      {"BadHour", 4, badHour, -4, "[-4] ОШИБКА в строке 15"},
      {"BadDay", 5, badDay, -4, "[-4] ОШИБКА в Строка[13][4]"},
      {"BadEntry", 6, badEntry, -4, "[-4] ОШИБКА в строке 11"},
      {"NoReportTime", 7, noReport, -4, "[-4] ОШИБКА в строке 'Звiт про ... на'"},
      {"BadEnd", 7, badEnd, -4, "[-4] ОШИБКА в строке 10"},
      {"NoProgrammingTime", 9, la, -4, "[-4] ОШИБКА в строке 'Час та дата програмування'"},
      {"Foreign", 1, foreign, -2, "[-2] Обнаружено новое устройство OE22_000099 (ожидалось OE22_001234)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Decode(c.k, c.b), c.result);
    EXPECT_EQ(LastError(), c.error);
  }
  // No blocks at all give the same code as a heading without a known corrector type, and the null
  // pointer must not be read.
  EXPECT_EQ(d.OE22Listing(dev, 1, nullptr, 0, now), -14);  // nothing came
  // One check after the loop covers all the cases, since none of them may write a file.
  EXPECT_TRUE(Files().empty());
  // The foreign corrector is announced with its name.
  bool newdev = false;
  for (const std::string& l : KernelLines())
    newdev |= l == "NEWDEV=OE22_000099 TYPE=OE22 NAME=\"КОТЕЛЬНЯ (99)\"";
  EXPECT_TRUE(newdev);
}

}  // namespace
