// ELVIN register reads against a scripted meter on a pseudo-terminal: the
// decoding of each register, the model check and the answers refused.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "ElvinScript.h"
#include "MemInd.h"
#include "times.h"

namespace {

using namespace elv;
using pm::Value;

// Days are counted from 1 and 2024 is a leap year: 31 + 29 + 14 = 74.
constexpr int kYday = 74;  // 14 March 2024, the rig's day

class ElvinRegister : public pm::ProgTest {
 protected:
  void SetUp() override {
    Device("SERNUMB=ELV123456", 1);
    // The model decides which registers may be read, so a test that needs another one overwrites
    // this before its first read.
    Copy(p->model, sizeof p->model, "MP14");
  }
  // The kernel lines and values since the last look.
  void Take() {
    // One fetch feeds all three fields. A second call would see only later messages, so the lines,
    // the log and the values would no longer belong together.
    const auto m = Messages();
    lines = OfType(m, MSG_KERNEL);
    log = Log(m);
    values = Values(lines);
  }
  // The ATTR of the value line of a MemInd ("" when none).
  std::string Attr(uint32_t mid) const {
    // The space after the number ends the match, so that MemInd 12 does not also find the line of
    // 123.
    for (const std::string& l : lines)
      if (l.rfind("NEWOBJ=" + std::to_string(mid) + " ", 0) == 0) return pm::Field(l, "ATTR");
    return "";
  }
  // Gives the first match or null. The pointer leads into `values`, so the next Take() makes it
  // invalid.
  const Value* Find(uint32_t mid) const {
    for (const Value& v : values)
      if (v.mid == mid) return &v;
    return nullptr;
  }
  // The register fills the upper 16 bits of the key and the index the lower 16: register 0x40 with
  // index 16 gives 0x00400010. Kind 0 goes with CUR values and kind 1 with ARC values.
  static uint32_t Mid(uint32_t reg, uint32_t index, int kind) { return Key2MemInd(reg << 16 | index, kind); }

  std::vector<std::string> lines;
  std::string log;
  std::vector<Value> values;
};

TEST_F(ElvinRegister, AModelWithSSecondReadsOnlyItsRegisters) {
  Copy(p->model, sizeof p->model, "US2");
  // Only the energy register is scripted, so the two refusals that come first must be decided
  // without a request to the meter.
  Play(Reg(0x0000, -1, Le32(12345)));
  // An unsupported read returns 1 just as a successful one does; only the error text tells them
  // apart.
  EXPECT_EQ(d.ReadData(dev, 0x0040, 0, 0), 1);
  EXPECT_EQ(LastError(), "[1] Команда не поддерживается");
  EXPECT_EQ(d.ReadLP_Elvin(dev, kAt), 1);
  EXPECT_EQ(LastError(), "[1] Команда не поддерживается");
  ASSERT_EQ(d.ReadData(dev, 0x0000, -1, 0), 1) << LastError();
  Take();
  ASSERT_EQ(values.size(), 1u);
  EXPECT_DOUBLE_EQ(values[0].value, 123.45);
  Finish();
}

TEST_F(ElvinRegister, EnergiesByCountAndScale) {
  // The answers are used up in this order, one per read: 1, 2, 4, 1 and 3 counts. The -250 shows
  // that counts are signed.
  Play(Reg(0x0000, -1, Le32(12345)) + Reg(0x0000, -1, Le32(1) + Le32(static_cast<uint32_t>(-250))) +
       Reg(0x0000, -1, Le32(1) + Le32(2) + Le32(3) + Le32(4)) + Reg(0x0000, -1, Le32(7)) +
       Reg(0x0000, -1, Le32(1) + Le32(2) + Le32(3)));
  ASSERT_EQ(d.ReadData(dev, 0, -1, 0), 1) << LastError();
  ASSERT_EQ(d.ReadData(dev, 0, -1, 0), 1) << LastError();
  ASSERT_EQ(d.ReadData(dev, 0, -1, 0), 1) << LastError();
  // Taken once after three reads, so the 1 + 2 + 4 = 7 values stand together in the order they
  // were published.
  Take();
  std::vector<double> got;
  for (const Value& v : values) {
    got.push_back(v.value);
    EXPECT_EQ(v.kind, "CUR");
  }
  EXPECT_EQ(got, (std::vector<double>{123.45, 0.01, -2.5, 0.01, 0.02, 0.03, 0.04}));
  // Indexes start again at 0 with each answer, so the last of four counts has index 3 although it
  // is the seventh value.
  EXPECT_EQ(values.back().mid, Mid(0, 3, 0));

  p->FLAGS |= 0x100;  // counts in thousandths
  ASSERT_EQ(d.ReadData(dev, 0, -1, 0), 1) << LastError();
  Take();
  ASSERT_EQ(values.size(), 1u);
  EXPECT_DOUBLE_EQ(values[0].value, 0.007);

  // One, two and four counts were accepted above. Three make 12 bytes, and the answer is refused
  // whole: not even its first counts are published.
  EXPECT_EQ(d.ReadData(dev, 0, -1, 0), -10);
  EXPECT_EQ(LastError(), "[-10] Неправильный размер сегмента данных DataEx (12 b)\n");
  Take();
  EXPECT_TRUE(values.empty());
  Finish();
}

TEST_F(ElvinRegister, TheReadmesFlagsLineCountsInThousandths) {
  // FLAGS as docs/drivers.md writes it, on a later link of the device.
  ASSERT_EQ(d.AddDevInfo(1, "FLAGS=0x100"), dev);
  // Id 1 is the device SetUp linked, hence the same pointer. The flag has to reach the read
  // through these calls, as the test never sets p->FLAGS itself.
  ASSERT_EQ(d.AddDevInfoEx(dev), 1);
  Play(Reg(0x0000, -1, Le32(7)));
  ASSERT_EQ(d.ReadData(dev, 0, -1, 0), 1) << LastError();
  Take();
  ASSERT_EQ(values.size(), 1u);
  EXPECT_DOUBLE_EQ(values[0].value, 0.007);
  Finish();
}

TEST_F(ElvinRegister, PowersAsSingleFloats) {
  // Both numbers are exact in binary, so widening them from float to double leaves nothing to
  // round and they can be compared as doubles.
  Play(Reg(0x0010, -1, LeFloat(1500.5f) + LeFloat(-20.25f)));
  ASSERT_EQ(d.ReadData(dev, 0x10, -1, 0), 1) << LastError();
  Take();
  ASSERT_EQ(values.size(), 2u);
  EXPECT_DOUBLE_EQ(values[0].value, 1500.5);
  EXPECT_DOUBLE_EQ(values[1].value, -20.25);
  EXPECT_EQ(values[1].mid, Mid(0x10, 1, 0));
  Finish();
}

// The day's energy: current values at the record's time, or with an
// argument archive values of the day before it; the row sums flagged.
TEST_F(ElvinRegister, DailyEnergyCurrentAndArchived) {
  const std::string row = Stamp(2024, kYday, 0, 0, 0) + Le32(100) + Le32(200) + Le32(300) + Le32(400);
  Play(Reg(0x0040, 0, row) + Reg(0x0040, 1, row));
  const uint32_t t = MakeSec(2024, 3, 14, 0, 0, 0);

  ASSERT_EQ(d.ReadData(dev, 0x40, 0, 0), 1) << LastError();
  Take();
  // Four tariffs and their sum. The sum has index 16 because a register of this form can hold four
  // rows of four, which take 0 to 15.
  ASSERT_EQ(values.size(), 5u);
  for (uint32_t j = 0; j < 4; ++j) {
    const Value* v = Find(Mid(0x40, j, 0));
    ASSERT_NE(v, nullptr) << j;
    EXPECT_EQ(v->kind, "CUR");
    EXPECT_EQ(v->time, t);
    EXPECT_DOUBLE_EQ(v->value, j + 1.0);
  }
  ASSERT_NE(Find(Mid(0x40, 16, 0)), nullptr);
  EXPECT_DOUBLE_EQ(Find(Mid(0x40, 16, 0))->value, 10);
  EXPECT_EQ(Attr(Mid(0x40, 16, 0)), "5");

  // The same row again, now with an argument: the stamp of 14 March 00:00 closes the day, so the
  // values are dated 13 March.
  ASSERT_EQ(d.ReadData(dev, 0x40, 1, 0), 1) << LastError();
  Take();
  ASSERT_EQ(values.size(), 5u);
  for (const Value& v : values) {
    EXPECT_EQ(v.kind, "ARC");
    EXPECT_EQ(v.time, MakeSec(2024, 3, 13, 0, 0, 0));
  }
  EXPECT_EQ(values[4].mid, Mid(0x40, 16, 1));
  EXPECT_EQ(Attr(Mid(0x40, 16, 1)), "5");
  Finish();
}

TEST_F(ElvinRegister, MonthlyEnergyOfFourRows) {
  // The time of day must not matter: from 14 March 08:30 the date goes to the start of March and,
  // with argument 1, one month back to 1 February.
  std::string data = Stamp(2024, kYday, 8, 30, 0);
  for (int k = 0; k < 4; ++k)
    for (int j = 0; j < 4; ++j) data += Le32(static_cast<uint32_t>(1000 * (k + 1) + 100 * j));
  Play(Reg(0x0050, 1, data));
  ASSERT_EQ(d.ReadData(dev, 0x50, 1, 0), 1) << LastError();
  Take();
  // Sixteen cells and one sum for each of the four rows.
  ASSERT_EQ(values.size(), 20u);
  for (const Value& v : values) EXPECT_EQ(v.time, MakeSec(2024, 2, 1, 0, 0, 0));
  ASSERT_NE(Find(Mid(0x50, 4 * 3 + 2, 1)), nullptr);
  EXPECT_DOUBLE_EQ(Find(Mid(0x50, 4 * 3 + 2, 1))->value, 42);
  ASSERT_NE(Find(Mid(0x50, 19, 1)), nullptr);
  // The last row holds 4000, 4100, 4200 and 4300 counts, that is 40 + 41 + 42 + 43 = 166.
  EXPECT_DOUBLE_EQ(Find(Mid(0x50, 19, 1))->value, 4 * 40 + 6);
  Finish();
}

// Totals by tariff: now (0x0020), at a day's start (0x0044) or a month's
// start (0x0054) some periods back, the latter two with their row sums.
TEST_F(ElvinRegister, TariffTotalsAtTheirBaseTimes) {
  // Five counts give four tariff values: the leading one is not published, and the rest become
  // 1.5, 2.5, 3.5 and 4.5, with the sum 12.
  const std::string row = Le32(0) + Le32(150) + Le32(250) + Le32(350) + Le32(450);
  // These answers carry no stamp, so the times come from the clock and the argument. Argument 1
  // means the start of the current period and 2 the one before: 14 March for the day read, 1
  // February for the month read.
  Play(Reg(0x0020, -1, row) + Reg(0x0044, 1, row) + Reg(0x0054, 2, row));
  ASSERT_EQ(d.ReadData(dev, 0x20, -1, 0), 1) << LastError();
  Take();
  ASSERT_EQ(values.size(), 4u);
  EXPECT_NEAR(static_cast<double>(values[0].time), kAt, 5);
  EXPECT_DOUBLE_EQ(values[3].value, 4.5);

  ASSERT_EQ(d.ReadData(dev, 0x44, 1, 0), 1) << LastError();
  Take();
  ASSERT_EQ(values.size(), 5u);
  for (const Value& v : values) EXPECT_EQ(v.time, MakeSec(2024, 3, 14, 0, 0, 0));
  // The day's totals are filed under the keys of register 0x20 and their sum under register 0,
  // index 0, not under 0x44.
  EXPECT_EQ(values[3].mid, Mid(0x20, 3, 0));
  EXPECT_EQ(values[4].mid, Mid(0, 0, 0));
  EXPECT_DOUBLE_EQ(values[4].value, 12);
  EXPECT_EQ(Attr(Mid(0, 0, 0)), "2");

  ASSERT_EQ(d.ReadData(dev, 0x54, 2, 0), 1) << LastError();
  Take();
  ASSERT_EQ(values.size(), 5u);
  for (const Value& v : values) EXPECT_EQ(v.time, MakeSec(2024, 2, 1, 0, 0, 0));
  Finish();
}

TEST_F(ElvinRegister, PowerJournal) {
  // A record is a stamp and a status word, 6 bytes in all. Status 0 is power off, 1 is power on,
  // and bits 1 to 3 stand for phases A, B and C, so 0x000A is A and C.
  std::string data = Stamp(2024, kYday, 1, 0, 0) + Le16(0) + Stamp(2024, kYday, 2, 0, 0) + Le16(1) +
                     Stamp(2024, kYday, 3, 0, 0) + Le16(0x000A);
  // Seventeen more records fill the journal up to the 20 this register answers with.
  for (int r = 3; r < 20; ++r) data += Stamp(2024, kYday - 1, r, 0, 0) + Le16(0x000E);
  Play(Reg(0x00C0, -1, data));
  ASSERT_EQ(d.ReadData(dev, 0xC0, -1, 0), 1) << LastError();
  Take();
  // Published states are 0 or 1, so -1 can stand for "no value at this index and time".
  const auto at = [&](uint32_t index, uint32_t t) {
    for (const Value& v : values)
      if (v.mid == Mid(0xC0, index, 0) && v.time == t) return v.value;
    return -1.0;
  };
  const uint32_t off = MakeSec(2024, 3, 14, 1, 0, 0), on = MakeSec(2024, 3, 14, 2, 0, 0),
                 phases = MakeSec(2024, 3, 14, 3, 0, 0);
  // A power-off is published on all four indexes: the supply and each phase.
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(at(i, off), 0) << i;
  EXPECT_EQ(at(0, on), 1);
  EXPECT_EQ(at(1, on), -1);  // nothing of the phases at a power-on
  EXPECT_EQ(at(0, phases), -1);
  EXPECT_EQ(at(1, phases), 1);
  EXPECT_EQ(at(2, phases), 0);
  EXPECT_EQ(at(3, phases), 1);
  std::vector<std::string> logs;
  for (const std::string& l : lines)
    if (l.rfind("DEVLOGS=", 0) == 0) logs.push_back(l);
  ASSERT_EQ(logs.size(), 20u);
  // CODE is the register in the upper 16 bits and the status word in the lower: 0xC0 << 16 is
  // 12582912, and status 0x000A makes it 12582922.
  EXPECT_EQ(logs[0], "DEVLOGS=1 LEV=1 CODE=12582912 TM=" + std::to_string(off) +
                         " TEXT=\"Питание счётчика ВЫКЛ\"");
  EXPECT_EQ(logs[1], "DEVLOGS=1 LEV=1 CODE=12582913 TM=" + std::to_string(on) + " TEXT=\"Питание счётчика ВКЛ\"");
  EXPECT_EQ(logs[2], "DEVLOGS=1 LEV=1 CODE=12582922 TM=" + std::to_string(phases) + " TEXT=\"Включены фазы A,C\"");
  EXPECT_NE(logs[3].find("\"Включены фазы A,B,C\""), std::string::npos);
  Finish();
}

TEST_F(ElvinRegister, ClockConfigurationAndMultimeterList) {
  // Sixteen words take 64 hex digits. Only three count as parameters, since 0 and 0xFFFF mark
  // unused places. Byte 32 is the period code, and 04 means 10 minutes.
  std::string list = Le16(0x0100) + Le16(0x1000) + Le16(0) + Le16(0xFFFF) + Le16(0x1D00);
  list += std::string(4 * 11, '0') + "04" + std::string(30, 'F');
  std::string badPeriod = list;
  // Two digits make a byte, so byte 32 starts at digit 64.
  badPeriod.replace(64, 2, "08");
  Play(Reg(0xD000, -1, Stamp(2024, kYday, 9, 0, 10)) +
       Reg(0xD120, -1, Le16(0x1234) + Le16(static_cast<uint16_t>(-150)) + "0907" + "0000") + Reg(0xD220, -1, list) +
       Reg(0xD220, -1, badPeriod));
  ASSERT_EQ(d.ReadData(dev, 0xD000, -1, 0), 1) << LastError();
  EXPECT_TRUE(p->clockKnown);
  EXPECT_NEAR(p->clockOffset, 10, 3);
  ASSERT_EQ(d.ReadData(dev, 0xD120, -1, 0), 1) << LastError();
  ASSERT_EQ(d.ReadData(dev, 0xD220, -1, 0), 1) << LastError();
  Take();
  EXPECT_NE(log.find(" Meter time "), std::string::npos) << log;
  EXPECT_NE(log.find("UserConfig=1234 DltT=-1.5 TGrn=7 TPmax=9"), std::string::npos) << log;
  EXPECT_NE(log.find("Профиль 3 параметров Мультиметра, период 10 минут"), std::string::npos) << log;
  EXPECT_EQ(p->multiCount, 3u);
  EXPECT_EQ(p->multimeter[32], 10);
  // The second entry, 0x1000, is kept low byte first, as it came.
  EXPECT_EQ(p->multimeter[2], 0x00);
  EXPECT_EQ(p->multimeter[3], 0x10);

  // A period code outside the table: the list is refused and left empty.
  EXPECT_EQ(d.ReadData(dev, 0xD220, -1, 0), -10);
  // The three parameters of the earlier good list are gone too, so the profile read that follows
  // has nothing to ask for.
  EXPECT_EQ(p->multiCount, 0u);
  EXPECT_EQ(d.ReadLP_ElvinPar(dev, kAt), 1);  // nothing to read
  Finish();
}

// Answers of the wrong size or with characters that are no hexadecimal
// digits end the read with -10 and publish nothing.
TEST(ElvinRegisterRefusals, SizesAndDigits) {
  struct Case {
    uint16_t reg;
    int arg;
    std::string data;
    const char* error;
  };
  // Sizes in the texts are bytes, half the number of digits. Size is checked before digits: the
  // first case also holds a G, but its 10 digits are reported as 5 bytes. The digit cases
  // therefore have the right length.
  const Case cases[] = {
      {0x0000, -1, Le32(1) + "1G", "[-10] Неправильный размер сегмента данных DataEx (5 b)\n"},
      {0x0000, -1, Le32(1) + "000G0000", "[-10] Не hex-цифры!"},
      {0x0010, -1, Le32(1) + Le32(2) + Le32(3), "[-10] Неправильный размер сегмента данных DataPx (12 b)\n"},
      {0x0040, 0, std::string(32, '0'), "[-10] Неправильный размер сегмента данных CntTrf (16 b)\n"},
      {0x0020, -1, std::string(38, '0') + "X0", "[-10] Не hex-цифры!"},
      {0x00D0, -1, std::string(120 * 2, '0'), "[-10] 'DataOnOff[80]' size is 120, m.b. 480\n"},
      {0xD000, -1, Le32(0) + "00", "[-10] 'tRTC' data size is 5, m.b. 4\n"},
      {0xD000, -1, "0000000G", "[-10] Не hex-цифры!"},
      {0xD120, -1, Le32(0), "[-10] 'tUserCfg' data size is 4, m.b. 8\n"},
      {0xD220, -1, std::string(94, '0'), "[-10] 'tListRegPrnCEE' data size is 47, m.b. 48\n"},
      {0xD220, -1, std::string(95, '0') + "Z", "[-10] Не hex-цифры!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // A new rig for each case keeps the error text and values of one from showing up in the next.
    pm::Rig r;
    r.Device("SERNUMB=ELV123456", 1);
    r.Play(Reg(c.reg, c.arg, c.data));
    EXPECT_EQ(r.d.ReadData(r.dev, c.reg, c.arg, 0), -10);
    EXPECT_EQ(r.LastError(), c.error);
    EXPECT_TRUE(r.Values().empty());
    r.Finish();
  }
}

TEST_F(ElvinRegister, ARegisterWithoutAHandler) {
  // The scripted answer is well formed, so -14 speaks of the register and not, as -10 does, of a
  // bad answer.
  Play(Reg(0x0120, -1, "0000"));
  EXPECT_EQ(d.ReadData(dev, 0x0120, -1, 0), -14);
  Finish();
}

}  // namespace
