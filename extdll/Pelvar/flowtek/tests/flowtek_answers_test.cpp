// What the FLOWTEK answers publish: identification as device properties,
// static parameters and instantaneous data as values, the archives as
// stored values with the read position they leave, interventions as device
// log lines; answers too short for what they hold publish nothing.
#include <iconv.h>

#include <algorithm>

#include "FlowtekFixture.h"

namespace {

using namespace flt;

constexpr uint32_t kDay10 = 1773100800;  // 2026-03-10 00:00 UTC
constexpr uint32_t kH = 3600;

// The key names of KEY= lines, in order.
std::vector<std::string> KeyNames(const std::vector<std::string>& lines) {
  // Takes the text between "KEY=" and the first space; kernel lines of another kind, such as
  // DEVLOGS, are passed over.
  std::vector<std::string> out;
  for (const std::string& l : lines)
    if (l.rfind("KEY=", 0) == 0) out.push_back(l.substr(4, l.find(' ') - 4));
  return out;
}

// The first match, or null. The pointer goes into v and is void once Take adds to that vector.
const Pub* Find(const std::vector<Pub>& v, uint32_t mid) {
  for (const Pub& p : v)
    if (p.mid == mid) return &p;
  return nullptr;
}

// "Курск" and "Линия 1" in the computer's letters (code page 866).
const std::string kKursk = Bytes({0x8A, 0xE3, 0xE0, 0xE1, 0xAA});
const std::string kLine1 = Bytes({0x8B, 0xA8, 0xAD, 0xA8, 0xEF}) + " 1";

// An identification answer's data, up to offset `end` (exclusive).
std::string Ident(int pipes, int version, int end = 154) {
  // Offsets count from the frame's 0x55, so the data starts at 4 and an end of 154 leaves 150 data
  // bytes. The names, types and codes differ from field to field, so a value read from a
  // neighbour's offset shows up.
  std::string data;
  Put(&data, 4, Bytes({pipes}));
  Put(&data, 5, kKursk);
  Put(&data, 21, Bytes({7}));
  Put(&data, 22, kLine1);
  Put(&data, 38, Bytes({8}));
  Put(&data, 39, "P3");
  Put(&data, 55, Bytes({9}));
  // 40 seconds ahead of the stopped clock at 12:30:00, the difference the identification test
  // expects as value 500.
  Put(&data, 56, Date(2026, 3, 10, 12, 30, 40));
  Put(&data, 62, Bytes({0xE9}));  // contract hour 9 in the low five bits
  Put(&data, 63, Bytes({version}));
  Put(&data, 67, Bytes({11, 12, 13, 14}));
  // 0x21 is published as the decimal 33.
  Put(&data, 71, Bytes({0x21, 2, 3}));
  Put(&data, 100, Bytes({1}));
  Put(&data, 102, Bytes({2}));
  Put(&data, 106, "v2.1 " + Bytes({0xAE, 0xE2}) + " 2019");  // "от" in the computer's letters
  Put(&data, 146, Bytes({21, 22, 23}));
  Put(&data, 152, Bytes({15, 16}));
  // Done last, so that it pads what Put left short and also cuts fields already placed, which is
  // how the too-short answers are made.
  data.resize(static_cast<size_t>(end - 4), '\0');
  return data;
}

using FlowtekAnswers = FlowtekMemory;

// The whole list of keys is compared in order, so a key missing, added or moved fails the test.
TEST_F(FlowtekAnswers, IdentificationKeysFollowPipelinesAndSoftwareVersion) {
  const std::vector<std::string> base = {"DAYH", "SOFTVERS", "IDCODE1", "IDCODE2", "IDCODE3", "IDCODE4"};
  const std::vector<std::string> pipe1 = {"NPIPE", "PLACE1", "TYPE1", "SUBSTANCE1"};
  const std::vector<std::string> pipes3 = {"NPIPE", "PLACE1", "TYPE1", "SUBSTANCE1", "PLACE2", "TYPE2",
                                           "SUBSTANCE2", "PLACE3", "TYPE3", "SUBSTANCE3"};
  // The first list is taken by value, so base and pipe1 stay whole for the later cases.
  const auto join = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // Version 1 has the base keys only, 9 adds the date, 14 also the DREVERS keys and IDCODE5, 19
  // IDCODE6. The two-pipeline case shows that publishing stops before PLACE3.
  const struct {
    int pipes, version;
    std::vector<std::string> keys;
  } cases[] = {
      {1, 1, join(pipe1, base)},
      {3, 9, join(join(pipes3, base), {"SOFTDATE"})},
      {2, 14, join(join({"NPIPE", "PLACE1", "TYPE1", "SUBSTANCE1", "PLACE2", "TYPE2", "SUBSTANCE2"}, base),
                   {"SOFTDATE", "DREVERS1", "DREVERS2", "DREVERS3", "IDCODE5"})},
      {1, 19, join(join(pipe1, base), {"SOFTDATE", "DREVERS1", "DREVERS2", "DREVERS3", "IDCODE5", "IDCODE6"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("version " + std::to_string(c.version));
    // The device is shared by all cases; cleared so that the clock difference learnt in one does
    // not carry into the next.
    p->clockKnown = 0;
    std::vector<Pub> values;
    std::vector<std::string> keys;
    ASSERT_EQ(Process(1, Ident(c.pipes, c.version)), 1) << LastError();
    Take(&values, &keys);
    EXPECT_EQ(KeyNames(keys), c.keys);
    EXPECT_EQ(p->flowPipes, c.pipes);
    // The computer's clock is 40 s ahead.
    const Pub* clockDiff = Find(values, 500);
    ASSERT_NE(clockDiff, nullptr);
    EXPECT_EQ(clockDiff->value(), 40);
    EXPECT_EQ(p->clockOffset, 40);
    const auto has = [&](const std::string& line) {
      EXPECT_NE(std::find(keys.begin(), keys.end(), line), keys.end()) << line;
    };
    has("KEY=NPIPE SN=FLT_000001 ID=1 VAL=" + std::to_string(c.pipes) + " TYPE=I");
    has("KEY=PLACE1 SN=FLT_000001 ID=1 VAL=\"Kурск\" TYPE=S");  // К as the Latin K
    has("KEY=TYPE1 SN=FLT_000001 ID=1 VAL=7 TYPE=I");
    has("KEY=SUBSTANCE1 SN=FLT_000001 ID=1 VAL=33 TYPE=I");
    has("KEY=DAYH SN=FLT_000001 ID=1 VAL=9 TYPE=I");
    has("KEY=IDCODE4 SN=FLT_000001 ID=1 VAL=14 TYPE=I");
    if (c.pipes == 3) {
      has("KEY=PLACE2 SN=FLT_000001 ID=1 VAL=\"Линия 1\" TYPE=S");
      has("KEY=SUBSTANCE3 SN=FLT_000001 ID=1 VAL=3 TYPE=I");
    }
    if (c.version >= 9) has("KEY=SOFTDATE SN=FLT_000001 ID=1 VAL=\"v2.1 от 2019\" TYPE=S");
    if (c.version >= 19) has("KEY=IDCODE6 SN=FLT_000001 ID=1 VAL=16 TYPE=I");
  }
  EXPECT_EQ(p->flowSubstance[0], 0x21);
  EXPECT_EQ(p->flowPressureUnit, 1);
  EXPECT_EQ(p->flowAtmUnit, 2);
}

// With the quote left as it is, the value would end after "a" and X=1 would read as a field of its
// own. The quote must come out as an apostrophe and the carriage return must be gone.
TEST_F(FlowtekAnswers, DeviceTextsCannotEndTheirValue) {
  std::string data = Ident(1, 9);
  Put(&data, 5, "a\" X=1\r");
  ASSERT_EQ(Process(1, data), 1);
  std::vector<std::string> keys;
  Take(nullptr, &keys);
  EXPECT_NE(std::find(keys.begin(), keys.end(), "KEY=PLACE1 SN=FLT_000001 ID=1 VAL=\"a' X=1\" TYPE=S"), keys.end());
}

TEST_F(FlowtekAnswers, LetterTableOfTheComputer) {
  // The first and last byte of both letter ranges, the step from capitals to small letters at 0x9F
  // and 0xA0, and the bytes just outside the ranges, which must become question marks.
  const std::string in = Bytes({0x80, 0x81, 0x82, 0x9F, 0xA0, 0xAF, 0xE0, 0xEF, 0xB0, 0xDF, 0xF0, 0xFF, 'Z'});
  char out[32];
  EXPECT_EQ(FromKOI8(out, static_cast<int>(in.size()) + 1, reinterpret_cast<const unsigned char*>(in.data())), 13);
  EXPECT_STREQ(out, "AБBЯапря????Z");
  // Exactly size - 1 bytes, always terminated.
  EXPECT_EQ(FromKOI8(out, 3, reinterpret_cast<const unsigned char*>(in.data())), 2);
  EXPECT_STREQ(out, "AБ");
  // Spoilt on purpose, so that the zero found below must have been written by the call with size
  // 1.
  out[0] = 'x';
  EXPECT_EQ(FromKOI8(out, 1, reinterpret_cast<const unsigned char*>(in.data())), 0);
  EXPECT_EQ(out[0], 0);
  // Every letter as code page 866 has it, converted by iconv, but for the
  // eleven capitals that look like Latin ones.
  const std::string lookAlike = "АВЕКМНОРСТХ", latin = "ABEKMHOPCTX";
  iconv_t cv = iconv_open("CP1251", "CP866");
  ASSERT_NE(cv, reinterpret_cast<iconv_t>(-1));
  for (int c = 0x80; c <= 0xFF; ++c) {
    char want = '?';
    // The bytes the table does not cover keep the question mark and are never given to iconv.
    if (c < 0xB0 || (c >= 0xE0 && c < 0xF0)) {
      // Fresh variables on each turn, because iconv moves the pointers and counts down the lengths
      // it is given.
      char in1 = static_cast<char>(c), out1 = 0;
      char *ip = &in1, *op = &out1;
      size_t il = 1, ol = 1;
      ASSERT_NE(iconv(cv, &ip, &il, &op, &ol), static_cast<size_t>(-1)) << c;
      // The two strings are matched by position, which works only while each Cyrillic letter is a
      // single byte in the execution character set.
      const size_t at = lookAlike.find(out1);
      want = at == std::string::npos ? out1 : latin[at];
    }
    char got[2];
    const unsigned char b = static_cast<unsigned char>(c);
    FromKOI8(got, 2, &b);
    EXPECT_EQ(got[0], want) << c;
  }
  iconv_close(cv);
}

TEST_F(FlowtekAnswers, StaticParametersWithTheAtmosphericUnit) {
  std::string data;
  Put(&data, 21, F(0.68f) + F(1.5f) + F(2.25f));
  Put(&data, 41, F(101.3f));
  // Code 4 is the first past the table of four and must give an empty unit.
  const struct {
    int code;
    const char* unit;
  } units[] = {{0, "мм рт.ст."}, {1, "кгс/см2"}, {2, "кПа"}, {3, "гПа"}, {4, ""}};
  // The computer's clock is 20 s behind, so the values are expected at kNow - 20 and not at the
  // kernel's time.
  p->clockOffset = -20;
  for (const auto& u : units) {
    p->flowAtmUnit = static_cast<uint8_t>(u.code);
    ASSERT_EQ(Process(2, data), 1) << LastError();
    std::vector<Pub> v;
    Take(&v);
    ASSERT_EQ(v.size(), 4u);
    const Pub* atm = Find(v, 6004);
    ASSERT_NE(atm, nullptr);
    EXPECT_EQ(atm->Field("UNIT"), u.unit) << u.code;
    EXPECT_EQ(atm->Field("NAME"), "Справочник//Атм.давление");
    EXPECT_NEAR(atm->value(), 101.3, 1e-4);
    EXPECT_EQ(atm->time(), kNow - 20);
  }
  std::vector<Pub> v;
  ASSERT_EQ(Process(2, data), 1);
  Take(&v);
  EXPECT_EQ(Find(v, 6001)->Field("UNIT"), "kg/m3");
  EXPECT_NEAR(Find(v, 6001)->value(), 0.68, 1e-6);
  EXPECT_EQ(Find(v, 6002)->Field("NAME"), "Справочник//Содержание CO2");
  // 2.25 has an exact binary form and can be compared for equality; 0.68 and 101.3 have none and
  // need a tolerance.
  EXPECT_EQ(Find(v, 6003)->value(), 2.25);
}

// 0.10125 and 101.3 are not exact as floats. Widened to double and printed in full they would show
// stray digits, so the text of CUR is compared and not the number.
TEST_F(FlowtekAnswers, FloatsAreFiledWithTheTextTheyRead) {
  std::string data;
  Put(&data, 21, F(0.10125f) + F(1.5f) + F(2.25f));
  Put(&data, 41, F(101.3f));
  ASSERT_EQ(Process(2, data), 1) << LastError();
  std::vector<Pub> v;
  Take(&v);
  ASSERT_NE(Find(v, 6001), nullptr);
  EXPECT_EQ(Find(v, 6001)->Field("CUR"), "0.10125") << Find(v, 6001)->line;
  EXPECT_EQ(Find(v, 6004)->Field("CUR"), "101.3") << Find(v, 6004)->line;
}

TEST_F(FlowtekAnswers, InstantaneousDataAtTheComputersTime) {
  dayHour = 9;
  const uint32_t t = kDay10 + 8 * kH + 15 * 60;  // 08:15, before the accounting day turns
  // Only the fields that Instant reads are placed; Put fills the gaps between them with zeros.
  std::string data;
  Put(&data, 9, F(4.5f) + F(12.25f));
  Put(&data, 29, F(1200.5f) + F(98765.f));
  Put(&data, 133, Date(2026, 3, 10, 8, 15));
  // Bit 0x20 of the first substance selects the name of the pressure, and the flag its unit. Both
  // are set on the device directly, as an earlier identification would have left them.
  const struct {
    uint8_t substance, unitFlag;
    const char* name;
    const char* unit;
  } cases[] = {{0x21, 1, "Избыточное давление", "mPa"}, {0x01, 0, "Абсолютное давление", "кгс/см2"}};
  for (const auto& c : cases) {
    p->flowSubstance[0] = c.substance;
    p->flowPressureUnit = c.unitFlag;
    ASSERT_EQ(Process(4, data), 1) << LastError();
    std::vector<Pub> v;
    Take(&v);
    ASSERT_EQ(v.size(), 4u);
    EXPECT_EQ(v[0].mid, 1002u);
    EXPECT_NE(v[0].Field("NAME").find(c.name), std::string::npos) << v[0].line;
    EXPECT_EQ(v[0].Field("UNIT"), c.unit);
    EXPECT_EQ(v[0].value(), 4.5);
    EXPECT_EQ(v[0].time(), t);
    EXPECT_EQ(v[1].mid, 1001u);
    EXPECT_EQ(v[1].Field("UNIT"), "град.Целс");
    EXPECT_EQ(v[1].value(), 12.25);
    EXPECT_EQ(v[1].time(), t);
    // The accounting day before the one holding 08:15 of the 10th began
    // on the 8th at 09:00.
    EXPECT_EQ(v[2].mid, 5004u);
    EXPECT_EQ(v[2].Field("NAME"), "Сохраненные значения//Обьем СУ, за расч.сутки");
    EXPECT_EQ(v[2].Field("PERIOD"), "6");
    EXPECT_EQ(v[2].Field("UNIT"), "m3");
    EXPECT_EQ(v[2].time(), kDay10 - 2 * 86400 + 9 * kH);
    EXPECT_EQ(v[2].value(), 1200.5);
    EXPECT_EQ(v[3].mid, 1004u);
    EXPECT_EQ(v[3].value(), 98765);
    EXPECT_EQ(v[3].time(), t);
  }
}

TEST_F(FlowtekAnswers, OperativeIntervalOfTheSystemParameters) {
  // The fifth byte of the frame holds minutes, and 15 of them must be stored as 900 seconds.
  ASSERT_EQ(Process(0x22, Bytes({15})), 1);
  EXPECT_EQ(p->flowInterval, 900u);
  std::vector<std::string> all;
  Take(nullptr, nullptr, &all);
  EXPECT_NE(std::find(all.begin(), all.end(), "Оперативный интервал времени - 15мин\n"), all.end());
}

TEST_F(FlowtekAnswers, AnswersShorterThanWhatTheyHoldPublishNothing) {
  // Set so that the short answer of code 0x10 fails for its length and not with the -14 of an
  // unknown interval.
  p->flowInterval = 900;
  std::string instant;
  Put(&instant, 133, Date(2026, 3, 10, 8, 15));
  const std::string day = Record(Date(2026, 3, 9, 10, 0), 1, 2, 3, 4);
  // Most cases stop a single byte short, to catch a limit that is off by one. Forty bytes for code
  // 2 fill offsets 4..43 while the last float ends at 44; the instantaneous data lacks the seconds
  // at 138.
  const struct {
    int code;
    std::string data;
  } cases[] = {
      {1, Ident(1, 1, 102)},  // the atmospheric unit at 102 is missing
      {1, Ident(1, 19, 153)},  // version 19 holds IDCODE6 at 153
      {1, Ident(1, 9, 145)},
      {2, std::string(40, '\1')},  // 6004 at 41..44
      {4, instant.substr(0, instant.size() - 1)},
      {0x22, ""},
      {0x24, Bytes({0, 2}) + day + day.substr(0, 30)},  // N = 2, the second record cut
      {0x25, Bytes({0, 1}) + day.substr(0, 30)},
      {0x10, Bytes({0, 1, 0}) + day.substr(0, 30)},
      {0x11, Bytes({0, 1, 1}) + std::string(17, '\0')},
      {0x11, Bytes({0})},  // no flag byte
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // Remembered because a refused answer must leave the read position alone; moving it would skip
    // records that were never filed.
    const uint32_t pos = p->flowPos = kNow - kH;
    EXPECT_EQ(Process(c.code, c.data), -4);
    std::vector<Pub> v;
    std::vector<std::string> keys;
    Take(&v, &keys);
    EXPECT_TRUE(v.empty());
    EXPECT_TRUE(keys.empty());
    EXPECT_EQ(p->flowPos, pos);
  }
}

// ---- archives

TEST_F(FlowtekAnswers, EmptyOperativeAnswerMovesTenIntervalsOn) {
  // 12:07 falls back to 12:00, and ten intervals of 15 minutes lead to 14:30. Without this step an
  // empty stretch of the archive would be asked for again and again.
  p->flowInterval = 900;
  p->flowPos = kDay10 + 12 * kH + 7 * 60;  // 12:07, in the interval from 12:00
  ASSERT_EQ(Process(0x10, Bytes({0, 0, 0})), 1);
  EXPECT_EQ(p->flowPos, kDay10 + 14 * kH + 30 * 60);
}

TEST_F(FlowtekAnswers, OperativeRecordsAsStoredValues) {
  p->flowInterval = 900;
  p->flowPressureUnit = 0;
  p->flowPos = kDay10 + 11 * kH + 30 * 60;
  // Two records of 31 bytes follow the three leading bytes, of which the second is the count.
  const std::string data = Bytes({0, 2, 0}) + Record(Date(2026, 3, 10, 11, 30), 10, 11, 2.5f, -3.5f) +
                           Record(Date(2026, 3, 10, 11, 45), 20, 21, 2.75f, -4);
  ASSERT_EQ(Process(0x10, data), 1) << LastError();
  // One interval after the later record: 11:45 plus 15 minutes.
  EXPECT_EQ(p->flowPos, kDay10 + 12 * kH);
  std::vector<Pub> v;
  Take(&v);
  ASSERT_EQ(v.size(), 8u);
  const uint32_t mids[] = {3001, 3002, 3004, 3005};
  // In the order of publishing, not that of the record: Record takes the two volumes first, then
  // pressure and temperature.
  const double first[] = {-3.5, 2.5, 10, 11};
  const char* names[] = {"Температура, за опер.период", "Давление, за опер.период", "Обьем СУ, за опер.период",
                         "Обьем РУ, за опер.период"};
  const char* units[] = {"град.Целс", "кгс/см2", "m3", "m3"};
  // Each record gives four values in a row, so v[i + 4] is the same quantity from the second
  // record.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(v[i].mid, mids[i]);
    EXPECT_EQ(v[i].value(), first[i]);
    EXPECT_EQ(v[i].time(), kDay10 + 11 * kH + 30 * 60);
    EXPECT_EQ(v[i].Field("PERIOD"), "900");
    EXPECT_EQ(v[i].Field("NAME"), std::string("Сохраненные значения//") + names[i]);
    EXPECT_EQ(v[i].Field("UNIT"), units[i]);
    EXPECT_EQ(v[i + 4].time(), kDay10 + 11 * kH + 45 * 60);
  }
}

TEST_F(FlowtekAnswers, DailyRecordsMoveToTheNextAccountingDay) {
  dayHour = 9;
  p->flowPressureUnit = 1;
  const uint32_t day9 = kDay10 - 86400;
  p->flowPos = day9 + 9 * kH;
  // 10:00 on the 9th lies in the accounting day that began at 09:00, so the position moves to
  // 09:00 on the 10th. The value itself keeps the record's own 10:00.
  ASSERT_EQ(Process(0x24, Bytes({0, 1}) + Record(Date(2026, 3, 9, 10, 0), 5, 6, 7, 8)), 1) << LastError();
  EXPECT_EQ(p->flowPos, kDay10 + 9 * kH);
  std::vector<Pub> v;
  Take(&v);
  ASSERT_EQ(v.size(), 4u);
  EXPECT_EQ(v[0].mid, 5001u);
  EXPECT_EQ(v[0].Field("NAME"), "Сохраненные значения//Температура, сутки");
  EXPECT_EQ(v[1].Field("UNIT"), "mPa");
  EXPECT_EQ(v[2].mid, 5004u);
  EXPECT_EQ(v[2].Field("PERIOD"), "6");
  EXPECT_EQ(v[2].time(), day9 + 10 * kH);

  // Records older than the read position are published and leave it.
  ASSERT_EQ(Process(0x24, Bytes({0, 1}) + Record(Date(2026, 3, 8, 10, 0), 5, 6, 7, 8)), 1);
  EXPECT_EQ(p->flowPos, kDay10 + 9 * kH);
  // Take appends, so v holds the four values from before and four new ones.
  Take(&v);
  EXPECT_EQ(v.size(), 8u);
  // None at all: ten accounting days on.
  ASSERT_EQ(Process(0x24, Bytes({0, 0})), 1);
  EXPECT_EQ(p->flowPos, kDay10 + 10 * 86400 + 9 * kH);
}

TEST_F(FlowtekAnswers, HourlyRecordsAtTheStartOfTheirHour) {
  p->flowPos = kDay10 + 13 * kH;
  // A record of 14:37:12 is filed at 14:00 and the position moves on to 15:00. The empty answer
  // afterwards adds ten hours to that, which is 01:00 the next day, written as 25 hours.
  ASSERT_EQ(Process(0x25, Bytes({0, 1}) + Record(Date(2026, 3, 10, 14, 37, 12), 1, 2, 3, 4)), 1);
  EXPECT_EQ(p->flowPos, kDay10 + 15 * kH);
  std::vector<Pub> v;
  Take(&v);
  ASSERT_EQ(v.size(), 4u);
  EXPECT_EQ(v[0].mid, 4001u);
  EXPECT_EQ(v[0].time(), kDay10 + 14 * kH);
  EXPECT_EQ(v[0].Field("PERIOD"), "3600");
  EXPECT_EQ(v[3].mid, 4005u);
  EXPECT_EQ(v[3].Field("NAME"), "Сохраненные значения//Обьем РУ, почасово");
  ASSERT_EQ(Process(0x25, Bytes({0, 0})), 1);
  EXPECT_EQ(p->flowPos, kDay10 + 25 * kH);
}

TEST_F(FlowtekAnswers, RecordsWithAnImpossibleDateAreNotFiled) {
  p->flowPos = kDay10;
  // Month 13 and hour 25 both make flowtek::Time return 0. The answer as a whole still counts as
  // good, but nothing is filed and the position stays.
  ASSERT_EQ(Process(0x25, Bytes({0, 2}) + Record(Date(2026, 13, 10, 14, 0), 1, 2, 3, 4) +
                              Record(Date(2026, 3, 10, 25, 0), 1, 2, 3, 4)),
            1);
  std::vector<Pub> v;
  Take(&v);
  EXPECT_TRUE(v.empty());
  EXPECT_EQ(p->flowPos, kDay10);
}

// The same four bytes are read by the intervention's code as a date, a float, a single signed
// byte, an integer, a time of day or letters; one case stands for each form, and code 200 for one
// without a name of its own.
TEST_F(FlowtekAnswers, InterventionsInTheFormsOfTheirCodes) {
  const uint32_t t = kDay10 + 9 * kH;
  const std::string at = Date(2026, 3, 10, 9, 0);
  const std::string pad = Bytes({0});
  // In the first case 0x1A is the day 26 in plain binary. For code 12 only the first byte counts
  // and 0xFF reads as -1. For code 0 three of the four bytes are shown: the quote becomes an
  // apostrophe, 0xF0 a question mark, and the fourth byte is dropped.
  const struct {
    int code;
    std::string oldField, newField, text;
  } cases[] = {
      {28, Bytes({3, 0x1A, 2, 0}), Bytes({3, 0x1B, 3, 0}),
       "Когда на летнее время (месяц, день, час) Стар.='03/26 02:00' Нов.='03/27 03:00'"},
      {200, F(1.5f), F(-2.25f), "Вмешательство, код=200 Стар.=1.500000 Нов.=-2.250000"},
      {1, F(0.68f), F(0.7f), "Плотность Стар.=0.680000 Нов.=0.700000"},
      {12, Bytes({0xFF, 9, 9, 9}), Bytes({2, 9, 9, 9}), "Тип отбора перепада давления Стар.='-1' Нов.='2'"},
      {36, I32(-5), I32(70000), "Счетчик десятков млн. м3 объема при р.у. Стар.='-5' Нов.='70000'"},
      {128, Bytes({23, 59, 1, 0}), Bytes({0, 0, 2, 0}), "Время (часы, минуты, секунды) Стар.='23:59:01' Нов.='00:00:02'"},
      {0, Bytes({0x8A, 0xA2, '"', 0xFF}), Bytes({'1', 0xF0, '2', 'x'}),
       "Наименование трубопровода Стар.='Kв'' Нов.='1?2'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // A day before the event, so that it counts as new; reset for each case because the answer
    // moves it.
    p->flowPos = t - 86400;
    ASSERT_EQ(Process(0x11, Bytes({0, 1, 1}) + Event(at, c.code, c.oldField, c.newField)), 1) << LastError();
    std::vector<std::string> keys;
    Take(nullptr, &keys);
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0], "DEVLOGS=1 LEV=2 CODE=" + std::to_string(c.code) + " TM=" + std::to_string(t) + " TEXT=\"" +
                           c.text + "\"");
    // 100 s past the stopped clock, so the position lies ahead of the present once the
    // interventions are read.
    EXPECT_EQ(p->flowPos, kNow + 100);
  }
}

TEST_F(FlowtekAnswers, InterventionAnswersEndTheReading) {
  const std::string old = Event(Date(2026, 3, 1, 9, 0), 1, F(1), F(2));
  // With no records or a zero flag the position goes past the present. A record of 1 March with
  // the flag set is older than the position of the 10th and leaves it where it was.
  const struct {
    std::string data;
    uint32_t pos;
  } cases[] = {
      {Bytes({0, 0, 1}), kNow + 100},  // none
      {Bytes({0, 1, 0}) + old, kNow + 100},  // flag 0
      {Bytes({0, 1, 1}) + old, kDay10},  // older than the read position
  };
  for (const auto& c : cases) {
    p->flowPos = kDay10;
    ASSERT_EQ(Process(0x11, c.data), 1);
    EXPECT_EQ(p->flowPos, c.pos);
  }
}

TEST_F(FlowtekAnswers, OperativeArchiveNeedsTheInterval) {
  p->flowInterval = 0;
  // The record is complete, so -14 can only come from the missing interval; a cut record would
  // give -4. The request side has its own check in FlowData, which Process goes round.
  EXPECT_EQ(Process(0x10, Bytes({0, 1, 0}) + Record(Date(2026, 3, 10, 11, 30), 1, 2, 3, 4)), -14);
  std::vector<Pub> v;
  Take(&v);
  EXPECT_TRUE(v.empty());
}

}  // namespace
