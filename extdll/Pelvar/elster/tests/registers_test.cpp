// The Elster registers as ReadData decodes them, against a scripted meter:
// energies, TOU and MultiUtility registers, network values, clock, serial,
// time adjustment, billing sets, and the answers that are refused.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "ElsterFixture.h"
#include "elster/Elster.h"

namespace {

using namespace pm;
using namespace elstertest;

// Three packed bytes hold five BCD digits and, in the last low nibble, the power of ten plus 6. So
// 12 34 56 is 12345 times ten to the 6-6, 00 00 13 is 1 times ten to the 3-6, and 99 99 98 is
// 99999 times 100.
TEST(ElsterCodecs, ProfileValuesTimesAndTables) {
  const unsigned char a[] = {0x12, 0x34, 0x56}, b[] = {0x00, 0x00, 0x13}, c[] = {0x99, 0x99, 0x98};
  EXPECT_EQ(DblOfA1140(a), 12345.0);
  EXPECT_EQ(DblOfA1140(b), 0.001);
  EXPECT_EQ(DblOfA1140(c), 9999900.0);

  // The zone is pinned because the conversions depend on its daylight-saving rules: the March time
  // goes in with flag 0, the July one with flag 1, and both must come back as the same wall time.
  tk::TzPin tz("Europe/Berlin");
  EXPECT_EQ(MrkOfA1140(Wall(2024, 3, 14, 10, 0, 0), 0), MakeSec(2024, 3, 14, 10, 0, 0));
  EXPECT_EQ(MrkOfA1140(Wall(2024, 7, 1, 0, 30, 0), 1), MakeSec(2024, 7, 1, 0, 30, 0));
  // A raw time that cannot be converted gives all ones, a value to test for before using the
  // result as a time.
  EXPECT_EQ(MrkOfA1140(0x90000000u, 0), 0xFFFFFFFFu);

  // A1700's 507002 has rows at offsets 0 and 8 only; A1140's at all eight.
  EXPECT_STREQ(FindElsterDef(41, 507002, 8)->name, "Кум.регистр Customer defined 3");
  // A miss is a row whose reg is 0, not a null pointer, which is why the result can be
  // dereferenced here without a check.
  EXPECT_EQ(FindElsterDef(41, 507002, 16)->reg, 0u);
  EXPECT_STREQ(FindElsterDef(39, 507002, 56)->name, "Custom defined 2");
  EXPECT_STREQ(FindElsterDef(39, 507001, 48)->unit, "VAh");
  EXPECT_EQ(FindElsterDef(39, 508001, 0)->reg, 0u);
}

// One read on a fresh device of `type`: the result, what was published and
// logged, and the last error.
struct Outcome {
  int result;
  std::vector<Value> values;
  std::string log;
  std::string error;
  // Copies of the device's state, since the rig that owns it is gone when ReadOn returns. The
  // braces zero the fields until they are filled.
  struct {
    int32_t clockKnown, clockOffset, timeAdjust, a1140Correcting;
    uint32_t billingTime;
    unsigned char touSources[16];
    char serial[32];
  } plc{};
};
// Runs one call against the script. The script must be loaded before the call, and the messages
// are gathered only after Finish. The call may make several reads on the same device, as the
// billing set test does, so that state set by one read reaches the next.
Outcome ReadOn(uint32_t type, const std::string& script, const std::function<int(PelvarDriver&, _devdef*)>& call,
               const std::string& devstr = "SERNUMB=GEC12345678") {
  Rig rig;
  rig.Device(devstr, type);
  rig.Play(script);
  Outcome o;
  o.result = call(rig.d, rig.dev);
  rig.Finish();
  const auto m = rig.Messages();
  o.values = Rig::Values(Rig::OfType(m, MSG_KERNEL));
  o.log = Rig::Log(m);
  o.error = rig.LastError();
  o.plc.clockKnown = rig.p->clockKnown;
  o.plc.clockOffset = rig.p->clockOffset;
  o.plc.timeAdjust = rig.p->timeAdjust;
  o.plc.a1140Correcting = rig.p->a1140Correcting;
  o.plc.billingTime = rig.p->billingTime;
  memcpy(o.plc.touSources, rig.p->touSources, 16);
  // The length comes from the destination, so the device's serial field must hold at least 32
  // bytes.
  memcpy(o.plc.serial, rig.p->serial, sizeof o.plc.serial);
  return o;
}
// The same register and length go into the script and into the call, so the scripted request is
// the one ReadData is expected to send.
Outcome ReadReg(uint32_t type, uint32_t reg, int bytes, const std::string& data) {
  return ReadOn(type, Read(reg, bytes, data),
                [&](PelvarDriver& d, _devdef* dev) { return d.ReadData(dev, reg, bytes, '1'); });
}

// Leaves out mids 500 to 510, both ends included, so that only register values are compared.
// Indexes into the unfiltered vector agree with this list only while no such value comes before
// them.
std::vector<uint32_t> Mids(const std::vector<Value>& values) {
  std::vector<uint32_t> out;
  for (const Value& v : values)
    if (v.mid < 500 || v.mid > 510) out.push_back(v.mid);
  return out;
}

TEST(ElsterRegisters, CumulativeRegistersByTheTypesTable) {
  std::string data;
  // Energies are in thousandths, so the eight registers read 1.005, 2.005 and so on to 8.005. A
  // mid is the register times 100 plus the byte offset: the second one, at offset 8, is 50700208.
  // Type 41 has only two rows here, so the other six registers are not published.
  for (int i = 0; i < 8; i++) data += Energy(1000u * (i + 1) + 5);
  Outcome a = ReadReg(41, 507002, 0x40, data);
  ASSERT_EQ(a.result, 1) << a.error;
  EXPECT_EQ(Mids(a.values), (std::vector<uint32_t>{50700200, 50700208}));
  EXPECT_EQ(a.values[0].name, "Кум.регистр Customer defined 2");
  EXPECT_EQ(a.values[1].value, 2.005);
  EXPECT_EQ(a.values[1].kind, "CUR");

  // Dropping eight bytes removes the first register of the shared data, and the new energy takes
  // its place, keeping the answer at 64 bytes.
  Outcome b = ReadReg(39, 507001, 0x40, Energy(12345678) + data.substr(8));
  ASSERT_EQ(b.result, 1) << b.error;
  ASSERT_EQ(b.values.size(), 8u);
  EXPECT_EQ(b.values[0].mid, 50700100u);
  EXPECT_EQ(b.values[0].value, 12345.678);
  EXPECT_EQ(b.values[0].unit, "Wh");
  EXPECT_EQ(b.values[0].name, "Import Wh");
  EXPECT_EQ(b.values[7].mid, 50700156u);
  EXPECT_EQ(b.values[7].name, "VAh 2");
  // With no billing time read on this device, the values carry the time of the reading itself.
  EXPECT_EQ(b.values[7].time, Rig::kAt);

  Outcome tou = ReadReg(39, 508001, 0x40, data);
  ASSERT_EQ(tou.values.size(), 8u);
  EXPECT_EQ(tou.values[2].mid, 50800116u);
  EXPECT_EQ(tou.values[2].name, "TOU3");
  EXPECT_EQ(tou.values[2].value, 3.005);

  // Four signed eight-byte little-endian counters lead the block. Their mids end in the counter's
  // number, 01 to 04, not in its byte offset, and the remaining 32 bytes publish nothing.
  Outcome mu = ReadReg(41, 516001, 0x40, Le(7, 8) + Le(static_cast<uint64_t>(-2), 8) + Le(0, 16) + std::string(32, '\0'));
  ASSERT_EQ(mu.result, 1) << mu.error;
  EXPECT_EQ(Mids(mu.values), (std::vector<uint32_t>{51600101, 51600102, 51600103, 51600104}));
  EXPECT_EQ(mu.values[1].value, -2);
  EXPECT_EQ(mu.values[1].name, "MultiUtility регистр №2");
  EXPECT_NE(mu.log.find("MultiUtility регистр №1 = 7\n"), std::string::npos);
}

TEST(ElsterRegisters, NetworkValues) {
  // Big-endian fields of four bytes: powers in thousandths, currents in tenths, each group's total
  // before its phases where it has one. The frequency, two bytes at offset 62, is in tenths, so
  // 500 is 50 Hz.
  std::string n1 = Be(12345, 4) + Be(4000, 4) + Be(4000, 4) + Be(4345, 4);  // P
  n1 += Be(static_cast<uint32_t>(-1500), 4) + std::string(12, '\0');  // Q
  n1 += Be(20000, 4) + std::string(12, '\0');  // S
  n1 += Be(52, 4) + Be(static_cast<uint32_t>(-1000), 4) + Be(0, 4);  // I
  n1 += Be(0, 2) + Be(500, 2);  // 60-61 not used, the frequency
  Outcome a = ReadReg(39, 606001, 0x40, n1);
  ASSERT_EQ(a.result, 1) << a.error;
  ASSERT_EQ(a.values.size(), 16u);
  // The frequency is published first although it is last in the data. The others keep data order,
  // so index 5 is the total at offset 16 and index 14 the second current.
  EXPECT_EQ(a.values[0].mid, 60600162u);
  EXPECT_EQ(a.values[0].value, 50);
  EXPECT_EQ(a.values[0].unit, "Hz");
  EXPECT_EQ(a.values[1].value, 12.345);
  EXPECT_EQ(a.values[5].mid, 60600116u);
  EXPECT_EQ(a.values[5].value, -1.5);
  EXPECT_EQ(a.values[5].unit, "kVar");
  EXPECT_EQ(a.values[9].unit, "kVar");  // the apparent powers: the reactive unit
  EXPECT_EQ(a.values[9].name, "Полная мощность");
  EXPECT_EQ(a.values[14].value, -100);
  EXPECT_EQ(a.values[14].name, "Ток ф2");
  EXPECT_NE(a.log.find("P=12.345 Pa=4 Pb=4 Pc=4.345\n"), std::string::npos);

  // The first angle begins 00 FF: logged, not published.
  std::string n2 = Be(2305, 2) + Be(2310, 2) + Be(2299, 2);
  // Signed two-byte factors in thousandths follow the voltages in tenths. Of the angles, the
  // four-byte ones are in tenths (1200 is 120) but the last two, of two bytes, are in whole
  // degrees (-120 stays -120).
  n2 += Be(static_cast<uint16_t>(-900), 2) + Be(1000, 2) + Be(950, 2) + Be(800, 2);
  n2 += Be(0x00FF0010, 4) + Be(1200, 4) + Be(2400, 4) + Be(120, 2) + Be(static_cast<uint16_t>(-120), 2);
  Outcome b = ReadReg(39, 606002, 0x40, n2 + std::string(34, '\0'));
  ASSERT_EQ(b.result, 1) << b.error;
  EXPECT_EQ(Mids(b.values), (std::vector<uint32_t>{60600200, 60600202, 60600204, 60600206, 60600208, 60600210,
                                                  60600212, 60600218, 60600222, 60600226, 60600228}));
  EXPECT_EQ(b.values[0].value, 230.5);
  EXPECT_EQ(b.values[3].value, -0.9);
  EXPECT_EQ(b.values[7].value, 120);
  EXPECT_EQ(b.values[10].value, -120);
  EXPECT_EQ(b.values[10].unit, "grad");
  EXPECT_NE(b.log.find("PHIa=1.67117e+06 PHIb=120 PHIc=240\n"), std::string::npos) << b.log;
}

TEST(ElsterRegisters, ClockSerialAndTimeAdjustment) {
  // 2024-03-14 09:00:05 on the meter's wall clock: second, minute, hour,
  // day (with the weekday bits above), month, a byte not used, year.
  Outcome clock = ReadReg(39, 861001, 7, std::string("\x05\x00\x09\x54\x03\x04\x24", 7));
  ASSERT_EQ(clock.result, 1) << clock.error;
  EXPECT_TRUE(clock.plc.clockKnown);
  // The offset is positive when the meter is ahead; the tolerance leaves room for the time the
  // exchange takes.
  EXPECT_NEAR(clock.plc.clockOffset, 5, 2);
  EXPECT_NE(clock.log.find(" Meter time "), std::string::npos);

  // Year byte FF, taken as two decimal digits of 15 each, makes 165 and so 2165. The reading is
  // refused and the clock stays unknown.
  Outcome bad = ReadReg(39, 861001, 7, std::string("\x00\x00\x00\x01\x01\x00\xFF", 7));  // 2165
  EXPECT_EQ(bad.result, -17);
  EXPECT_FALSE(bad.plc.clockKnown);

  Outcome serial = ReadReg(41, 798001, 16, "12345678" + std::string(8, '\0'));
  EXPECT_EQ(serial.result, 1) << serial.error;
  EXPECT_STREQ(serial.plc.serial, "GEC12345678");

  // The top bit is a sign and the rest a big-endian magnitude, not two's complement: 80 05 is -5
  // and 01 02 is 258. Zero must leave the correcting flag clear.
  const struct {
    std::string data;
    int value;
  } adjust[] = {{std::string("\x80\x05", 2), -5}, {std::string("\x01\x02", 2), 258}, {std::string(2, '\0'), 0}};
  for (const auto& c : adjust) {
    Outcome o = ReadReg(41, 862001, 2, c.data);
    EXPECT_EQ(o.result, 1);
    EXPECT_EQ(o.plc.timeAdjust, c.value);
    EXPECT_EQ(o.plc.a1140Correcting != 0, c.value != 0);
    EXPECT_NE(o.log.find("Time Adjustment Control " + std::to_string(c.value) + "\n"), std::string::npos);
  }

  Outcome port = ReadReg(39, 687001, 2, "\x05\x3E");
  EXPECT_NE(port.log.find("Communication port option: Local 0x05 (max 9600bod) Remote 0x3E (enable, 19200bod, 8E)\n"),
            std::string::npos)
      << port.log;
  Outcome zone = ReadReg(39, 778001, 1, "\x01");
  EXPECT_NE(zone.log.find("Данные ГН хранятся относительно 'localtime'\n"), std::string::npos);
}

// Answers the decoder refuses publish nothing; a register without a
// decoder is taken.
TEST(ElsterRegisters, RefusedAnswersAndUnknownRegisters) {
  // A null error means that only the result code is checked.
  struct Case {
    const char* name;
    uint32_t reg;
    std::string answer;
    int result;
    const char* error;
  } cases[] = {
      {"NotHex", 507001, "(" + std::string(126, '0') + "G0)", -10, "[-10] Не hex-цифры!"},
      {"Short", 507001, "(" + HexOf(Energy(1) + Energy(2)) + ")", -10, nullptr},
      {"ShortNetwork", 606002, "(" + std::string(58, '0') + ")", -10, nullptr},
      {"ShortBillingTime", 543008, "(" + std::string(16, '0') + ")", -10, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char body[32];
    // The first three digits of the register go out in decimal and the last three as a hexadecimal
    // number, so a register ending in 012 would be sent as 00C.
    snprintf(body, sizeof body, "%03u%03X(40)", c.reg / 1000, c.reg % 1000);
    Outcome o = ReadOn(39, Req("R1", body) + Ans(c.answer),
                       [&](PelvarDriver& d, _devdef* dev) { return d.ReadData(dev, c.reg, 0x40, '1'); });
    EXPECT_EQ(o.result, c.result);
    if (c.error) {
      EXPECT_EQ(o.error, c.error);
    }
    EXPECT_TRUE(o.values.empty());
  }
  // One byte answers a request for 64, yet the result is still 1: without a decoder the length is
  // not judged, and the log line is the only trace.
  Outcome o = ReadReg(39, 999001, 0x40, "\x01");
  EXPECT_EQ(o.result, 1);
  EXPECT_NE(o.log.find("Обработка регистра 999001 не поддерживается\n"), std::string::npos);
}

// An A1140 billing set: its time, TOU sources, the cumulative registers at
// that time, and TOU registers 1 to 8 and 9 to 16 by their sources.
TEST(ElsterRegisters, A1140BillingSet) {
  tk::TzPin tz("Europe/Berlin");
  const uint32_t B = MakeSec(2024, 3, 1, 0, 0, 0);
  // Byte n names the quantity behind TOU n+1. Here 02 in fourth place makes TOU4 Q1 varh, and 0F
  // in the last makes TOU16 Customer Defined 2.
  std::string sources = std::string("\x00\x01\xFF\x02\x20\x0E\x05\x04", 8) + std::string("\x03\xFF\xFF\xFF\xFF\xFF\xFF\x0F", 8);
  std::string tou;
  for (int i = 0; i < 8; i++) tou += Energy(1000u * (i + 1));
  const std::string script = Read(543008, 9, Le(0, 4) + "\x02" + Le(Wall(2024, 3, 1, 0, 0, 0), 4)) +
                             Read(543005, 16, sources) + Read(543001, 0x40, tou) + Read(543003, 0x40, tou) +
                             Read(543004, 0x40, tou) + Read(543006, 0x40, tou);
  // The order matters: the billing time dates everything read after it, and the sources decide
  // which TOU registers are published and under what names. The first failure stops the chain and
  // becomes the result.
  Outcome o = ReadOn(39, script, [](PelvarDriver& d, _devdef* dev) {
    int r = d.ReadData(dev, 543008, 9, '1');
    if (r > 0) r = d.ReadData(dev, 543005, 16, '1');
    for (uint32_t reg : {543001, 543003, 543004, 543006})
      if (r > 0) r = d.ReadData(dev, reg, 0x40, '1');
    return r;
  });
  ASSERT_EQ(o.result, 1) << o.error;
  EXPECT_EQ(o.plc.billingTime, B);
  EXPECT_NE(o.log.find("Billing set 1 ["), std::string::npos);
  EXPECT_NE(o.log.find("] Trig=0x02\n"), std::string::npos);
  EXPECT_NE(o.log.find("TOU Sources: 00 01 FF 02 20 0E 05 04 03 FF FF FF FF FF FF 0F\n"), std::string::npos);
  EXPECT_NE(o.log.find("Q4 varh (TOU7) = 7\n"), std::string::npos);
  for (const Value& v : o.values) EXPECT_EQ(v.time, B) << v.mid;
  // 507001 at the billing time; TOU 3 (source FF) and 5 (source 0x20) are
  // left out; TOU 9 to 16 follow those of 1 to 8; 543006 publishes nothing.
  EXPECT_EQ(Mids(o.values), (std::vector<uint32_t>{50700100, 50700108, 50700116, 50700124, 50700132, 50700140,
                                                  50700148, 50700156, 50800100, 50800108, 50800124, 50800140,
                                                  50800148, 50800156, 50800164, 50800220}));
  EXPECT_EQ(o.values[10].name, "Q1 varh (TOU4)");
  EXPECT_EQ(o.values[10].unit, "kVar");
  EXPECT_EQ(o.values[11].name, "Customer Defined 1 (TOU6)");
  EXPECT_EQ(o.values[14].name, "Q2 varh (TOU9)");
  // 543004 starts again from the same data, so TOU9 reads 1, not 9. Its mid continues the offsets
  // of 508001: eight registers of eight bytes give 64, and TOU16 gets 120.
  EXPECT_EQ(o.values[14].value, 1);
  EXPECT_EQ(o.values[15].name, "Customer Defined 2 (TOU16)");
}

}  // namespace
