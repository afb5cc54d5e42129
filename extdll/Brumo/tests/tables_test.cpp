// C12.19 table decoders: configuration kept, KEY lines, the clock, register
// values under their id pairs, the number formats.
#include <cmath>
#include <ctime>

#include "BrumoFixture.h"

namespace brumo_test {
namespace {

// Hands table contents straight to the driver's decoders and checks what they return, keep and
// publish; no line is involved. Order matters, because the decoders are linked through the
// device's state: table 0 sets the number formats, table 21 the counts and optional fields, tables
// 22 and 27 the sources, and only with these can the register tables 23, 25, 26 and 28 be measured
// and split. Tests therefore decode the configuration first, then the data, and clear the
// publications before decoding a second time. A size that does not match the configuration gives
// -19.
class BrumoTables : public BrumoMem {
 protected:
  int Decode(int table, const Bytes& b) {
    // The bytes are the table's data alone, without the response code, count and checksum of a
    // real answer.
    return d.Decode(dev, table, reinterpret_cast<const unsigned char*>(b.data()), static_cast<int>(b.size()));
  }
  // Table 0 with the formats of NI_FORMAT1 and NI_FORMAT2 and binary times.
  void Formats(int ni1, int ni2) {
    Bytes t0(20, '\0');
    t0[1] = 2;
    // NI_FORMAT2 sits in the high half of the byte and NI_FORMAT1 in the low half: Formats(1, 8)
    // gives 0x81, floats for the first and 32-bit integers for the second.
    t0[2] = static_cast<char>(ni2 << 4 | ni1);
    ASSERT_EQ(Decode(0, t0), 1);
  }
  void Registers(int func1, int func2, int selfReads, int sums, int tiers, int presentDemands = 0,
                 int presentValues = 0) {
    // The zeros are the counts of demands, coincident values and occurrences, so a tier's block
    // holds summations only. Flags in func1 and func2 add fields to the records; a test that sets
    // them must lay out its data to match.
    ASSERT_EQ(Decode(21, B({func1, func2, selfReads, sums, 0, 0, 0, tiers, presentDemands, presentValues})), 1);
  }
  // A data block of `sums` 32-bit summations: tier t, summation j holds
  // (t + 1) * 1,000,000 + j * 1,000.
  static Bytes Block(int sums, int tier) {
    Bytes b;
    // Distinct values show a mixed-up tier or summation: tier 4, summation 1 is 5,001,000,
    // published as 5.001.
    for (int j = 0; j < sums; ++j) b += Le(static_cast<uint32_t>((tier + 1) * 1000000 + j * 1000), 4);
    return b;
  }
  static Bytes Tiers(int sums, int tiers) {
    Bytes b;
    // The bound is inclusive: block 0 is the total, then come the tiers. Tiers(2, 4) is 5 blocks
    // of 8 bytes, 40 in all.
    for (int t = 0; t <= tiers; ++t) b += Block(sums, t);
    return b;
  }
  static uint32_t Utc(int y, int mo, int day, int h, int mi) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = day;
    tm.tm_hour = h;
    tm.tm_min = mi;
    // timegm takes the fields as UTC, whatever the time zone of the process.
    return static_cast<uint32_t>(timegm(&tm));
  }
};

TEST_F(BrumoTables, ManufacturerIdentificationGivesSerialAndKeys) {
  Device("SERNUMB=ELS1204007090");
  p->DEVNUM = 7;
  // The serial is "ELS" and the last ten characters with blanks read as zeros: "12 4  7 9 "
  // becomes 1204007090. Of the four numbers, 3 and 1 go to the type line and 2 and 5 to the
  // version.
  Bytes t1 = "ELST" + Bytes("A1\"R    ") + B({3, 1, 2, 5}) + "ABCDEF12 4  7 9 ";
  ASSERT_EQ(t1.size(), 32u);
  Messages();
  ASSERT_EQ(Decode(1, t1), 1) << LastError();
  EXPECT_STREQ(p->serial, "ELS1204007090");
  EXPECT_EQ(p->type, 47u);
  const std::vector<std::string> lines = tst::KernelLines(d);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "KEY=SERIAL  ID=1 VAL=1204007090 TYPE=S");
  EXPECT_EQ(lines[1], "KEY=VERS SN=ELS1204007090 ID=1 VAL=2.5 TYPE=S");
  // The meter's text cannot end the quoted value.
  EXPECT_EQ(lines[2], "KEY=TYPE SN=ELS1204007090 ID=1 VAL=\"A1'R 3.1\" TYPE=S");
  EXPECT_EQ(lines[3], "KEY=DEVNUM SN=ELS1204007090 ID=1 VAL=7 TYPE=S");

  // Another meter on the line: the serial check's result, no KEY lines.
  Device("SERNUMB=ELS9999999999");
  EXPECT_EQ(Decode(1, t1), -2);
  for (const std::string& l : tst::KernelLines(d)) EXPECT_EQ(l.rfind("KEY=", 0), std::string::npos) << l;
}

TEST_F(BrumoTables, PlaceIsQuoted) {
  Messages();
  // Inner quotes turn into apostrophes and trailing blanks are dropped, so the ID=9 stays part of
  // the value and cannot pass for a field of the KEY line.
  ASSERT_EQ(Decode(5, Bytes("Sub \"7\" ID=9        ")), 1);
  const std::vector<std::string> lines = tst::KernelLines(d);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "KEY=PLACE SN=ELS0000123456 ID=1 VAL=\"Sub '7' ID=9\" TYPE=S");
}

TEST_F(BrumoTables, GeneralConfigurationRefusesWhatWouldBeMisread) {
  Bytes t0(20, '\0');
  t0[0] = 1;  // big-endian data
  EXPECT_EQ(Decode(0, t0), -14);
  t0[0] = 0;
  t0[1] = 1;  // BCD times
  EXPECT_EQ(Decode(0, t0), -14);
  t0[1] = 2;
  t0[2] = 0x81;
  EXPECT_EQ(Decode(0, t0), 1);
  EXPECT_EQ(LenType(p, 1), 4);
  EXPECT_EQ(LenType(p, 2), 4);
  // Two bytes end before the formats byte, t0[2].
  EXPECT_EQ(Decode(0, Bytes(2, '\0')), -19);
}

TEST_F(BrumoTables, NumberFormats) {
  // Low byte first: 0x000F4240 is 1,000,000.
  const unsigned char million[] = {0x40, 0x42, 0x0F, 0x00};
  EXPECT_EQ(ValFormat(8, million).value, 1000000.0);
  const unsigned char minus1[] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  // All bits set is -1 at any width, here 3, 4, 5, 6 and 8 bytes; a decoder that did not extend
  // the sign would give a large positive number.
  for (int code : {7, 8, 9, 10, 11}) EXPECT_EQ(ValFormat(code, minus1).value, -1.0) << code;
  const unsigned char pos24[] = {0x01, 0x00, 0x7F};
  // The counterpart for 24 bits: with the top bit clear the value must stay positive.
  EXPECT_EQ(ValFormat(7, pos24).value, 0x7F0001);
  const Bytes f = LeFloat(2300.0f);
  EXPECT_EQ(ValFormat(1, reinterpret_cast<const unsigned char*>(f.data())).value, 2300.0);
  const Bytes dbl = Le(0x4059000000000000ull, 8);  // 100.0
  EXPECT_EQ(ValFormat(0, reinterpret_cast<const unsigned char*>(dbl.data())).value, 100.0);
  const int lengths[] = {8, 4, 12, 6, 4, 6, 4, 3, 4, 5, 6, 8, 0};
  for (int code = 0; code <= 12; ++code) EXPECT_EQ(LenFormat(code), lengths[code]) << code;
  unsigned char any[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  // These formats yield the "no value" mark instead of a number. All but 12 still have a length,
  // so the fields after them can be found.
  for (int code : {2, 3, 4, 5, 6, 12}) {
    double v = ValFormat(code, any).value;
    EXPECT_TRUE(NoInfo(&v)) << code;
  }
  char name[64];
  EXPECT_STREQ(PrintName(54, name), "Напряжение по фазе 1");
  EXPECT_STREQ(PrintName(0x99, name), "[99]");
  EXPECT_EQ(SwapW(0x1234), 0x3412);
  EXPECT_EQ(SwapDW(0x12345678u), 0x78563412u);
}

TEST_F(BrumoTables, CurrentRegistersPublishTotalsAndTiers) {
  Formats(8, 8);
  Registers(0, 0, 0, 2, 4);
  ASSERT_EQ(Decode(22, B({0, 2})), 1);
  // The meter runs 30 s behind, so its registers are stamped 30 s before the computer's time.
  p->clockOffset = -30;
  const Bytes t23 = B({0}) + Tiers(2, 4);
  ASSERT_EQ(Decode(23, t23), 1) << LastError();
  // Two summations in five blocks make 10 values, and each goes out twice: by source (235000 +
  // source x 10 + tier) and by position (230000 + index x 100 + tier).
  ASSERT_EQ(d.pubs.size(), 20u);
  EXPECT_EQ(d.CountIn(235000, 236000), 10);
  EXPECT_EQ(d.CountIn(230000, 231000), 10);
  EXPECT_EQ(d.CountIn(240000, 250000), 0);
  const auto* total = d.Find(235000);
  ASSERT_TRUE(total);
  EXPECT_EQ(total->value, 1.0);
  EXPECT_EQ(total->time, 1700000000u - 30);
  EXPECT_FALSE(total->noNew);
  EXPECT_EQ(total->name, "Сумм.регистр Активная энергия приём A+, всего");
  const auto* tier = d.Find(230104);  // summation 2, tier 4
  ASSERT_TRUE(tier);
  EXPECT_EQ(tier->value, 5.001);
  EXPECT_TRUE(tier->noNew);
  EXPECT_EQ(tier->name, "Сумм.регистр2 Активная энергия отдача A-, Тариф4");
  EXPECT_TRUE(d.Find(235024));
  // Only the ids by source were announced as new objects.
  int newobj = 0;
  for (const std::string& l : tst::KernelLines(d)) {
    if (l.rfind("NEWOBJ=", 0) != 0) continue;
    ++newobj;
    EXPECT_EQ(l.rfind("NEWOBJ=235", 0), 0u) << l;
  }
  EXPECT_EQ(newobj, 10);
  // A meter three days ahead: its present registers are stamped at the
  // computer's time, never in the future.
  d.pubs.clear();
  p->clockOffset = 3 * 86400;
  ASSERT_EQ(Decode(23, t23), 1) << LastError();
  const auto* ahead = d.Find(235000);
  ASSERT_TRUE(ahead);
  EXPECT_EQ(ahead->time, 1700000000u);

  // One byte too many is refused as well: 1 + 2 x 5 x 4 = 41 is the only size accepted.
  EXPECT_EQ(Decode(23, t23 + "x"), -19);
  EXPECT_NE(LastError().find("Неправильный размер (42байт) таблицы ожидалось 41байт"), std::string::npos);
}

TEST_F(BrumoTables, DemandResetRegistersAddStoredCopiesAndMarker) {
  Formats(8, 8);
  Registers(0x02, 0, 0, 2, 4);  // with the end date-time
  ASSERT_EQ(Decode(22, B({0, 2})), 1);
  // The date-time takes five bytes, without seconds; the sixth byte is the count of demand resets.
  const Bytes t25 = B({23, 11, 14, 10, 30, 0}) + Tiers(2, 4);  // date-time, then demand resets
  ASSERT_EQ(Decode(25, t25), 1) << LastError();
  const auto* marker = d.Find(259999);
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->value, 1.0);
  EXPECT_EQ(marker->name, "Сохраненные значения//ЧТЕНИЕ РЕГИСТРОВ СБРОСА ПО ТРЕБОВАНИЮ");
  EXPECT_EQ(d.CountIn(235000, 236000), 10);
  EXPECT_EQ(d.CountIn(230000, 231000), 10);
  EXPECT_EQ(d.CountIn(245000, 246000), 10);
  EXPECT_EQ(d.CountIn(240000, 241000), 10);
  const auto* stored = d.Find(245021);
  ASSERT_TRUE(stored);
  // Source 2 is the second summation, so tier 1 holds 2,001,000. The time checked next comes from
  // the record, not from the computer's clock.
  EXPECT_EQ(stored->value, 2.001);
  EXPECT_EQ(stored->time, Utc(2023, 11, 14, 10, 30));
  EXPECT_EQ(stored->name, "Сохраненные значения//Сумм.регистр Активная энергия отдача A-, Тариф1");
  EXPECT_TRUE(d.Find(240101)->noNew);

  // Without a time stamp the record is left out; the marker still goes.
  d.pubs.clear();
  // Table 21 is decoded again to take the date-time out of the layout; the record now starts with
  // the reset count.
  Registers(0, 0, 0, 2, 4);
  ASSERT_EQ(Decode(25, B({0}) + Tiers(2, 4)), 1);
  ASSERT_EQ(d.pubs.size(), 1u);
  EXPECT_EQ(d.pubs[0].id, 259999u);
  EXPECT_EQ(Count(Messages(), "ОТСУТСВУЕТ МЕТКА ВРЕМЕНИ!"), 1);
}

TEST_F(BrumoTables, SelfReadsWalkTheValidEntries) {
  Formats(8, 8);
  Registers(0x02, 0x02, 12, 2, 4);
  ASSERT_EQ(Decode(22, B({0, 2})), 1);
  // The last entry is number 2 and three are valid, so entries 0 to 2 are walked, oldest first.
  Bytes t26 = B({0, 3, 2, 3, 0, 0});  // status, 3 valid, last, sequence, unread
  for (int r = 0; r < 12; ++r) {
    const int month = r == 1 ? 0 : 10;  // the second record holds no data
    // An entry is 2 bytes of sequence number, 5 of date-time, 1 of reset count and 40 of
    // registers: 48.
    t26 += Le(static_cast<uint32_t>(r + 1), 2) + B({23, month, r + 1, 0, 0, 0}) + Tiers(2, 4);
  }
  ASSERT_EQ(t26.size(), 6u + 12u * 48u);
  ASSERT_EQ(Decode(26, t26), 1) << LastError();
  EXPECT_TRUE(d.Find(269999));
  EXPECT_EQ(d.CountIn(245000, 246000), 20);  // records 1 and 3
  // The marker is published first, so index 1 is the first value of the oldest record.
  EXPECT_EQ(d.pubs[1].time, Utc(2023, 10, 1, 0, 0));
  const auto m = Messages();
  // The record without data is reported too, though it publishes nothing.
  EXPECT_EQ(Count(m, "SELF_READ_SEQ_NBR="), 3);
  EXPECT_EQ(Count(m, "ДАННЫЕ ОТСУТСВУЮТ!"), 1);
  // The size is checked against all entries.
  EXPECT_EQ(Decode(26, t26.substr(0, t26.size() - 48)), -19);
}

TEST_F(BrumoTables, IdsThatWouldCollideAreNotPublished) {
  Formats(8, 8);
  // Tier 10 of source 5 would get 235060, the id of source 6's total. Tiers 10 and 11 are
  // therefore left out with one message for the table, and the decode still succeeds.
  Registers(0, 0, 0, 1, 11);
  ASSERT_EQ(Decode(22, B({5})), 1);
  Messages();
  ASSERT_EQ(Decode(23, B({0}) + Tiers(1, 11)), 1);
  EXPECT_EQ(d.CountIn(235000, 236000), 10);  // tiers 0 to 9
  EXPECT_TRUE(d.Find(235059));
  EXPECT_EQ(Count(Messages(), "Таблица 23: опубликованы"), 1);
}

TEST_F(BrumoTables, CountsBeyondAnyAnswerAreRefused) {
  Formats(0, 0);
  // The summations alone would need 255 x 8 bytes x 256 blocks x 255 entries = 133,171,200 bytes.
  // The expected size must be worked out without overflow and compared before any record is read.
  ASSERT_EQ(Decode(21, B({0x33, 0x02, 255, 255, 255, 255, 255, 255, 255, 255})), 1);
  EXPECT_EQ(Decode(26, Bytes(600, '\0')), -19);
  EXPECT_NE(LastError().find("Неправильный размер (600байт)"), std::string::npos) << LastError();
  EXPECT_EQ(d.pubs.size(), 1u);  // the marker only
}

TEST_F(BrumoTables, PresentValues) {
  Formats(1, 8);
  Registers(0x40, 0, 0, 0, 0, 1, 2);  // one demand with time remaining, two values
  ASSERT_EQ(Decode(27, B({0x99, 54, 55})), 1);
  // Seven bytes for the demand and its time remaining, then two floats. The demand is stepped over
  // and not published.
  const Bytes t28 = Le(0, 4) + Le(0, 3) + LeFloat(2300.0f) + LeFloat(100.0f);
  ASSERT_EQ(Decode(28, t28), 1) << LastError();
  ASSERT_EQ(d.pubs.size(), 4u);
  EXPECT_EQ(d.pubs[0].id, 285054u);
  // The raw 2300 is divided by 10,000. The ids are 285000 + source and 280000 + position x 100.
  EXPECT_DOUBLE_EQ(d.pubs[0].value, 0.23);
  EXPECT_EQ(d.pubs[0].name, "Мгновенные//Пар-р Напряжение по фазе 1");
  EXPECT_EQ(d.pubs[1].id, 280000u);
  EXPECT_TRUE(d.pubs[1].noNew);
  EXPECT_EQ(d.pubs[2].id, 285055u);
  EXPECT_EQ(d.pubs[3].id, 280100u);
  EXPECT_EQ(d.pubs[3].name, "Мгновенные//Параметр Напряжение по фазе 2");

  d.pubs.clear();
  // Unlike tables 25 and 26, a refused table 28 leaves no marker behind.
  EXPECT_EQ(Decode(28, t28.substr(0, t28.size() - 1)), -19);
  EXPECT_TRUE(d.pubs.empty());
}

TEST_F(BrumoTables, ClockStateMeasuresTheDifference) {
  // The computer's clock stands at 22:13:20, so the meter is 60 s ahead. Flag byte 0x18 says
  // summer time is in force but not applied to the time given, so no hour is taken off.
  ASSERT_EQ(Decode(55, B({23, 11, 14, 22, 14, 20, 0x18, 0, 0})), 1);  // 1700000060 in UTC
  EXPECT_EQ(p->clockKnown, 1u);
  EXPECT_EQ(p->clockOffset, 60);
  ASSERT_TRUE(d.Find(500));
  EXPECT_EQ(Count(Messages(), "Met.time 14/11/2023 22:14:20 DST=1 GMT=1 TmZnApplied=0 DSTApplied=0"), 1);

  // An invalid time is not taken for the meter's clock.
  p->clockKnown = 0;
  d.pubs.clear();
  // Month 13 is still a successful decode, but the clock stays unknown and no difference is
  // published.
  ASSERT_EQ(Decode(55, B({23, 13, 14, 22, 14, 20, 0, 0, 0})), 1);
  EXPECT_EQ(p->clockKnown, 0u);
  EXPECT_TRUE(d.pubs.empty());
}

}  // namespace
}  // namespace brumo_test
