// The Apator heat meter on a scripted M-Bus line, and the record decoder
// on records laid out as EN 13757-3 defines them.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "Pelvar.h"
#include "ScriptedMeter.h"
#include "SessionHarness.h"
#include "TestDriver.h"
#include "tests/DeviceRig.h"

namespace {

using Bytes = std::vector<unsigned char>;

using pelvartest::HexToken;

// A RSP_UD long frame (EN 13757-2) of L = 100 whose records line up with
// the meter's fixed positions; CI 0x72 gives the records least significant
// byte first.
Bytes ApatorFrame() {
  // 106 is L = 100 plus four start bytes, the checksum and the stop byte; the last two stay zero
  // until Seal. The records below fill bytes 19 to 103 without a gap, and one of another length
  // would throw the scan off those that follow.
  Bytes f(106, 0);
  f[0] = f[3] = 0x68;
  f[1] = f[2] = 100;
  f[4] = 0x08;  // C: RSP_UD
  f[5] = 0x05;  // A
  f[6] = 0x72;  // CI: variable data
  // Read most significant byte first even under CI 0x72, so the serial number comes out as
  // 12345678.
  const Bytes id = {0x12, 0x34, 0x56, 0x78};
  std::copy(id.begin(), id.end(), f.begin() + 7);
  f[11] = 0x01, f[12] = 0x06;  // manufacturer
  f[13] = 0x01;  // version
  f[14] = 0x04;  // medium: heat
  f[15] = 0x2A;  // access number
  f[16] = 0x00;  // status
  auto put = [&](int at, Bytes b) { std::copy(b.begin(), b.end(), f.begin() + at); };
  put(19, {0x02, 0x6C, 0xE5, 0x13});  // date (type G) 05/03/15
  // The fixed positions and the record scan read the same data bytes in opposite orders: 123456
  // from position 25, but 56341200 * 10^3 Wh in the record's trace.
  put(23, {0x0C, 0x06, 0x00, 0x12, 0x34, 0x56});  // energy, 8 BCD
  put(29, {0x8C, 0x10, 0x06, 0x00, 0x00, 0x07, 0x89});  // energy, tariff 1
  put(36, {0x0C, 0x14, 0x00, 0x00, 0x45, 0x67});  // volume
  // The data bytes are 0x00010000 = 65536 to the scan, 65.536 m3 after dividing by 10^3, and 0x100
  // in the Imp1 trace.
  put(42, {0x84, 0x40, 0x13, 0x00, 0x00, 0x01, 0x00});  // volume, unit 1
  put(49, {0x04, 0xFD, 0x17, 0x00, 0x00, 0x00, 0x02});  // extended VIF with its VIFE
  put(56, {0x84, 0x10, 0x13, 0x00, 0x00, 0x00, 0x03});
  put(63, {0x84, 0x20, 0x13, 0x00, 0x00, 0x00, 0x04});
  put(70, {0x0A, 0x2B, 0x12, 0x34});  // power
  put(74, {0x0A, 0x3B, 0x00, 0x56});  // flow
  put(78, {0x0A, 0x5A, 0x02, 0x15});  // flow temperature
  put(82, {0x0A, 0x5E, 0x01, 0x98});  // return temperature
  put(86, {0x0C, 0x22, 0x00, 0x00, 0x87, 0x65});  // on-time, hours
  put(92, {0x04, 0x24, 0x00, 0x00, 0x10, 0x00});  // operating time, seconds
  put(98, {0x04, 0x6D, 0x1E, 0x0E, 0xE5, 0x13});  // date and time (type F)
  return f;
}

// The 8-bit sum of C, A, CI and the user data.
void Seal(Bytes* f) {
  unsigned char sum = 0;
  // The sum wraps at 8 bits and must be redone after a change to the bytes it covers. The frame
  // needs its full 106 bytes here.
  for (int i = 4; i < 104; ++i) sum = static_cast<unsigned char>(sum + (*f)[static_cast<size_t>(i)]);
  (*f)[104] = sum;
  (*f)[105] = 0x16;
}

// A Pelvar driver whose device (DEVNUM 5) is an Apator meter on a pty.
struct ApatorRig : pelvartest::DeviceRig {
  // SERNUMB is APT plus the eight digits of the frame's id; another number ends the reading with
  // -2. RESP=600 replaces the reader's default wait of 7000 ms.
  ApatorRig() : DeviceRig("SERNUMB=APT12345678 DEVNUM=5 RESP=600 REVERS=0 PROTMODE=46", 53) {}
  int Run(const Bytes& answer) {
    // The request carries the address 5 and the sum 0x7B + 5 = 0x80.
    return Play("expect 0x107B058016\nsend " + HexToken(answer) + "\n",
                [](PelvarDriver& d, _devdef* dev) { return d.ReadApator(dev); });
  }
};

TEST(Apator, ReadsTheFixedValuesAndTracesEveryRecord) {
  ApatorRig rig;
  Bytes f = ApatorFrame();
  Seal(&f);
  ASSERT_EQ(rig.Run(f), 1) << rig.LastError();
  std::vector<pelvartest::Pub> pubs;
  const std::vector<std::string> traces = rig.Traces(&pubs);
  EXPECT_STREQ(rig.p->serial, "APT12345678");
  struct Want {
    uint32_t mid;
    double value;
    const char* name;
  } want[] = {{1, 123456, "Тепло"}, {2, 789, "Тепло2"},       {8, 4567, "Vol"},     {3, 1234, "Prz"},
              {4, 56, "Moc"},       {5, 21.5, "Температура1"}, {7, 19.8, "Температура2"}, {6, 8765, "Время работы"}};
  // With the total fixed and exactly one value found for each number, no further value can have
  // been published.
  ASSERT_EQ(pubs.size(), std::size(want));
  for (const Want& w : want) {
    const auto of = pelvartest::Of(pubs, w.mid);
    ASSERT_EQ(of.size(), 1u) << w.mid;
    EXPECT_NEAR(of[0].value, w.value, 1e-9) << w.mid;
    EXPECT_FALSE(of[0].archive);
    EXPECT_EQ(pelvartest::Field(of[0].line, "NAME"), w.name);
  }
  auto traced = [&](const std::string& line) {
    for (const std::string& t : traces)
      if (t == line) return true;
    return false;
  };
  // Whole lines are compared, so scale, unit and line end count. The brackets show the bytes ahead
  // of a value: [C,6] are the DIF and VIF at 23 and 24.
  for (const char* line :
       {"DEVNUM=5\n", "SN=12345678\n", "Err=0\n", "Дата 05/03/15\n", "Энергия=56341200000.000000 , Wh\n",
        "Энергия Тариф1=89070000000.000000 , Wh\n", "Объём Unit1=65.536000 , m3\n", "AnyVIF=33554432.000000 , \n",
        "Мощность=3412.000000 , Wt\n", "Дата 05/03/15 14:30\n", "Teplo=123456 [C,6]\n", "Teplo2=789 [8C,10,6]\n",
        "Imp1=100  [84,40,13]\n", "Temp1=215 [A,5A]\n"})
    EXPECT_TRUE(traced(line)) << line;
}

// Tenths of a degree are filed as the meter's digits: 3 as 0.3, never
// 0.30000000000000004.
TEST(Apator, TemperaturesFileTheMetersDigits) {
  ApatorRig rig;
  Bytes f = ApatorFrame();
  // Positions 80 and 84 hold the data of the two temperatures, two BCD bytes each: 0x00 0x14 is
  // 14, filed as 1.4. They are set before Seal because the sum covers them.
  f[80] = 0x00, f[81] = 0x03;
  f[84] = 0x00, f[85] = 0x14;
  Seal(&f);
  ASSERT_EQ(rig.Run(f), 1) << rig.LastError();
  std::vector<pelvartest::Pub> pubs;
  rig.Traces(&pubs);
  for (const auto& [mid, text] : {std::pair<uint32_t, const char*>{5, "0.3"}, {7, "1.4"}}) {
    const auto of = pelvartest::Of(pubs, mid);
    ASSERT_EQ(of.size(), 1u) << mid;
    // The published text is compared, as a numeric tolerance would let a rounding tail through.
    EXPECT_EQ(pelvartest::Field(of[0].line, "CUR"), text) << of[0].line;
  }
}

TEST(Apator, BadAnswersEndTheReadingAndPublishNothing) {
  // Resealing lets a change inside the summed bytes get past the checksum to the check it is meant
  // for, such as CI 0x70. It is off where Seal would undo the damage (stop byte, sum) or write
  // past a frame cut to 60 bytes.
  struct Case {
    const char* name;
    std::function<void(Bytes*)> spoil;
    bool reseal;  // the sum made right again after the change
    int result;
    const char* error;
  } cases[] = {
      {"start byte", [](Bytes* f) { (*f)[3] = 0x10; }, true, -10, "Не распознан открывающий флаг 0x68"},
      {"L fields differ", [](Bytes* f) { (*f)[2] = 99; }, true, -10, "Длины кадра M-Bus различны"},
      {"L 99", [](Bytes* f) { (*f)[1] = (*f)[2] = 99; }, true, -14, "длина кадра M-Bus L=99"},
      {"stop byte", [](Bytes* f) { (*f)[105] = 0x17; }, false, -10, "Не распознан закрывающий флаг 0x16"},
      {"sum", [](Bytes* f) { (*f)[104] ^= 1; }, false, -7, "Нарушена контрольная сумма"},
      {"short", [](Bytes* f) { f->resize(60); }, false, -10, "Не распознан закрывающий флаг 0x16"},
      {"error answer", [](Bytes* f) { (*f)[6] = 0x70; }, true, -14, "CI=0x70"},
      {"storage number", [](Bytes* f) { (*f)[30] = 0x11; }, true, -14, "(НомерПамяти)"},
      {"foreign meter", [](Bytes* f) { (*f)[10] = 0x79; }, true, -2, "Обнаружено новое устройство APT12345679"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ApatorRig rig;
    Bytes f = ApatorFrame();
    Seal(&f);
    c.spoil(&f);
    if (c.reseal) Seal(&f);
    // The short frame runs out the wait with the rest of the reader's buffer still zero, so it
    // fails on the stop byte.
    EXPECT_EQ(rig.Run(f), c.result);
    EXPECT_NE(rig.LastError().find(c.error), std::string::npos) << rig.LastError();
    std::vector<pelvartest::Pub> pubs;
    rig.Traces(&pubs);
    // This holds for the storage number too: the record scan finishes before the first value is
    // published.
    EXPECT_TRUE(pubs.empty());
  }
}

// ---- the record decoder

struct Rec {
  const char* name;
  Bytes bytes;
  int msbFirst;
  // Bytes the record takes up, 0 where the scan has to stop, or the negative error code.
  int result;
  const char* trace;  // the trace line, or the error text
};

// The expected numbers follow from the bytes. 0x78 is 120 minutes, shown as 2 hours; DIFE 0x60 has
// bit 6 set for unit 1 and 2 in bits 4 and 5 for the tariff; the VIFE chain takes 1 + 3 + 4 = 8
// bytes. A record without data is traced as 1 times its scale.
TEST(MBusScan, RecordsAsTheStandardCodesThem) {
  const Rec cases[] = {
      {"4 BCD, most significant first", {0x0A, 0x5A, 0x01, 0x23}, 1, 4, "Температура прямого потока=12.300000 , gradC\n"},
      {"4 BCD, least significant first", {0x0A, 0x5A, 0x23, 0x01}, 0, 4, "Температура прямого потока=12.300000 , gradC\n"},
      {"tariff", {0x8C, 0x10, 0x13, 0x78, 0x56, 0x34, 0x12}, 0, 7, "Объём Тариф1=12345.678000 , m3\n"},
      {"unit and tariff 2", {0x84, 0x60, 0x2B, 0x10, 0x00, 0x00, 0x00}, 0, 7, "Мощность Unit1 Тариф2=16.000000 , Wt\n"},
      {"no data shows the scale", {0x00, 0x13}, 0, 2, "Объём=0.001000 , m3\n"},
      {"16 bits other than a date", {0x02, 0x3B, 0x01, 0x00}, 0, 4, "Объемный расход=0.001000 , m3/ч\n"},
      {"date", {0x02, 0x6C, 0xE5, 0x13}, 0, 4, "Дата 05/03/15\n"},
      {"date and time", {0x04, 0x6D, 0x1E, 0x0E, 0xE5, 0x13}, 0, 6, "Дата 05/03/15 14:30\n"},
      {"VIFE chain", {0x04, 0x93, 0x80, 0x05, 0x01, 0x00, 0x00, 0x00}, 0, 8, "Объём=0.001000 , m3\n"},
      {"on-time in minutes", {0x04, 0x21, 0x78, 0x00, 0x00, 0x00}, 0, 6, "Время во включенном состоянии=2.000000 , час\n"},
      {"operating time in days", {0x04, 0x27, 0x02, 0x00, 0x00, 0x00}, 0, 6, "Время работы=48.000000 , час\n"},
      {"pressure", {0x0A, 0x69, 0x15, 0x00}, 0, 4, "Давление=15.000000 , кПа\n"},
      {"filler", {0x2F, 0x2F}, 0, 1, nullptr},
      {"manufacturer data", {0x0F, 0x01, 0x02}, 0, 0, nullptr},
      {"more records follow", {0x1F}, 0, 0, nullptr},
      {"storage number", {0x84, 0x01, 0x13, 0, 0, 0, 0}, 0, -14, "Не распознан DIF=0x84 DIFE=0x01 (НомерПамяти)"},
      {"second DIFE", {0x84, 0x80, 0x00, 0x13, 0, 0, 0, 0}, 0, -14, "Не распознан DIF=0x84 DIFE=0x80"},
      {"plain-text VIF", {0x04, 0x7C, 0, 0, 0, 0}, 0, -14, "Не распознан VIF=0x7C"},
      {"VIF the family lacks", {0x04, 0x41, 0, 0, 0, 0}, 0, -14, "Не распознан VIF=0x41"},
      {"8-bit data", {0x01, 0x13, 0x05}, 0, -14, "Не распознан DIF"},
      {"real data", {0x05, 0x13, 0, 0, 0, 0}, 0, -14, "Не распознан DIF"},
      {"data past the end", {0x0C, 0x13, 0x01, 0x02}, 0, -14, "выходит за пределы данных"},
      {"VIFE past the end", {0x04, 0x93, 0x80}, 0, -14, "выходит за пределы данных"},
  };
  tst::SessionKernel kernel;
  PelvarDriver d;
  // MBusScan makes no use of the device it is given, so no port is opened.
  _devdef* dev = d.AddDevInfo(1, const_cast<char*>("PROTMODE=46"));
  ASSERT_EQ(d.AddDevInfoEx(dev), 1);
  // Messages from the setup are taken out here and each case drains its own, so a trace line
  // belongs to the record just decoded.
  tst::Drain(d);
  for (const Rec& c : cases) {
    SCOPED_TRACE(c.name);
    const int r = d.MBusScan(dev, c.bytes.data(), static_cast<int>(c.bytes.size()), c.msbFirst);
    EXPECT_EQ(r, c.result);
    std::vector<std::string> traces;
    for (auto& [type, text] : tst::Drain(d))
      if (type == 2) traces.push_back(text);
    // A filler byte returns 1 but traces nothing, so it goes to the last branch together with the
    // zero results.
    if (c.result > 0 && c.trace) {
      ASSERT_EQ(traces.size(), 1u);
      EXPECT_EQ(traces[0], c.trace);
    } else if (c.result < 0) {
      char text[512];
      d.GetLastError(text, sizeof text);
      EXPECT_NE(std::string(text).find(c.trace), std::string::npos) << text;
    } else {
      EXPECT_TRUE(traces.empty());
    }
  }
}

}  // namespace
