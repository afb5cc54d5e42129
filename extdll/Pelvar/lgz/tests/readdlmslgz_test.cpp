// Short-name reads of a ZMD meter on a pseudo-terminal: the ReadRequest
// with and without a range, the handling of each result by its short name
// and read stage, the readout lines of values, buffers and events, the
// malformed answers with their texts, and the clock write.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "LgzFixture.h"
#include "MemInd.h"
#include "dlms/Dlms.h"
#include "tests/FastClock.h"
#include "times.h"

using namespace lgztest;

namespace {

using Names = std::vector<uint16_t>;
using Results = std::vector<std::string>;

// Scripts a meter's side of the line and checks what the driver makes of its answers. A test of a
// read first lists the expected requests and their answers in order, then calls Start, fills the
// record p and runs ReadDlmsLGZ. The names asked for, the view entries and p->snStage decide
// whether an answer becomes a readout line, a block of records or a field of the record. Run
// closes a list of names with the 0 that ends it. Checks of the log come after Collect.
class LgzRead : public LgzTest {
 public:
  int Run(const uint16_t* names, uint32_t from = 0, uint32_t to = 0) {
    return d.ReadDlmsLGZ(dev, names, from, to);
  }
  int Run(Names names, uint32_t from = 0, uint32_t to = 0) {
    names.push_back(0);
    return Run(names.data(), from, to);
  }
};

TEST_F(LgzRead, FifteenValuesInOneRequestMatchedByPosition) {
  Names names;
  Results results;
  std::vector<uaview> view;
  for (int i = 0; i < 15; ++i) {
    // The entry holds the object's base name and the value is asked for at base + 8, so the object
    // 0x1020 is read as 0x1028.
    view.push_back(Entry(static_cast<uint16_t>(0x1000 + 0x20 * i), 3, 1, 1, 8, i, -1, 30));
    names.push_back(static_cast<uint16_t>(0x1008 + 0x20 * i));
    results.push_back(Ok(U32(100 + i)));
  }
  Read(names, results);
  Start();
  p->view = view;
  p->snStage = 1;
  EXPECT_EQ(Run(names), 1) << Error();
  const std::string ds = DataSet();
  // Scaler -1 moves the point by one digit: raw 100 prints as 10.0 and raw 114, the last one, as
  // 11.4.
  EXPECT_NE(ds.find("1.8.0(10.0*Wh)\n"), std::string::npos) << ds;
  EXPECT_NE(ds.find("1.8.14(11.4*Wh)\n"), std::string::npos) << ds;
  EXPECT_EQ(std::count(ds.begin(), ds.end(), '\n'), 15);
  Collect();
}

TEST_F(LgzRead, ValuesOfTheIecScalarAreInThousandsOfTheUnit) {
  Read({0x2008, 0x2028, 0x2048, 0x2068, 0x7777}, {Ok(U32(1234567)), Ok(U16(23012)), Ok(I32(-5)), Refused(3),
                                                  Ok(U8(1))});
  Start();
  p->view = {Entry(0x2000, 3, 1, 1, 8, 0, 0, 30, 1, "1.8.0"),
             Entry(0x2020, 3, 1, 32, 7, 0, -2, 35),  // no display: C.D.E
             Entry(0x2040, 3, 1, 99, 7, 0, 0, 0),  // no unit
             Entry(0x2060, 3, 1, 2, 8, 0)};  // refused: no line
  p->snStage = 1;
  EXPECT_EQ(Run({0x2008, 0x2028, 0x2048, 0x2068, 0x7777}), 1) << Error();
  // Five names give three lines: the refused result and 0x7777, which has no entry in the view,
  // are left out without failing the read. The IEC scalar turns 1234567 Wh into 1234.567 kWh,
  // while scaler -2 turns 23012 into 230.12.
  EXPECT_EQ(DataSet(), "1.8.0(1234.567*kWh)\n32.7.0(230.12*V)\n99.7.0(-5.0)\n");
  Collect();
  EXPECT_TRUE(Logged("1.8.0(1234.567*kWh)"));
}

TEST_F(LgzRead, ARangeReadSendsTheLocalLimitsAndAnEmptyBufferIsNoData) {
  const uint32_t from = MakeSec(2015, 7, 1, 0, 0, 0), to = MakeSec(2015, 7, 2, 0, 0, 0);
  const std::string range = Range(from, to);
  // The limits as the standard writes them, in local time.
  EXPECT_NE(range.find(B({0x07, 0xDF, 0x07, 0x01, 0xFF, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF})), std::string::npos);
  EXPECT_NE(range.find(B({0x07, 0xDF, 0x07, 0x02, 0xFF, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF})), std::string::npos);
  Read({0x6278}, {Ok(Array({}))}, range);
  Start();
  // An empty array is a well-formed answer without records, so the result is a positive 2 and not
  // a negative error.
  EXPECT_EQ(Run(lgz::IdLPBuff, from, to), 2);
  EXPECT_EQ(Error(), "[2] Запрашиваемые данные отсутствуют");
  Collect();
}

// The load-profile columns: clock, status, energy (Wh, IEC scalar) and
// voltage.
class LgzBuffers : public LgzRead {
 public:
  void StartWithColumns() {
    Start();
    p->view = {Entry(0x100, 8, 0, 1, 0, 0), Entry(0x120, 1, 0, 96, 240, 13), Entry(0x140, 3, 1, 1, 29, 0, 0, 30, 1),
               Entry(0x160, 3, 1, 32, 7, 0, -1, 35), Entry(0x180, 3, 1, 1, 8, 0, 0, 30, 1, "1.8.0")};
    // Both lists hold positions in view, in the order of a record's fields. They differ in the
    // energy column: the profile takes entry 2, 1.29.0, and the billing values entry 4, displayed
    // as 1.8.0.
    p->lpList = {0, 1, 2, 3};
    p->hvList = {0, 1, 4, 3};
    p->profilePeriod = 900;
  }
  static std::string Rec(int h, int m, uint32_t status, int energy, int d = 13) {
    return Struct({DateTime(2024, 3, d, h, m, 0), U32(status), U32(energy), U16(2301)});
  }
};

// A new P.01 head is due when the low 16 status bits change, when a record does not follow after
// one period, and at midnight. Here 22:30 changes 0000 to 0008, 23:00 comes 30 minutes after the
// record before it, and 00:00 starts the 14th. 23:15 and 23:30 change higher bits only and stay in
// their block. The last record still has the low bits 0008 but leaves no line.
TEST_F(LgzBuffers, ProfileBlocksFollowStatusGapsAndMidnight) {
  const std::string records = B({0x01, 10}) + Rec(22, 0, 0, 1000) + Rec(22, 15, 0, 2000) +
                              Rec(22, 30, 0x10008, 3000) +  // status change (low 16 bits)
                              Rec(23, 0, 0x10008, 4000) +  // a gap
                              Rec(23, 15, 0x20008, 5000) +  // same low 16 bits: goes on
                              Rec(23, 30, 8, 6000) + Rec(23, 45, 8, 7000) +
                              Rec(0, 0, 8, 8000, 14) +  // midnight
                              Rec(0, 15, 8, 9000, 14) + Rec(0, 30, 0x80008, 1, 14);  // dropped
  Read({0x6278}, {B({0}) + records});
  StartWithColumns();
  EXPECT_EQ(Run(lgz::IdLPBuff), 1) << Error();
  const std::string head = "(15)(02)(1.29.0)(kWh)(32.7.0)(V)\n";
  EXPECT_EQ(DataSet(), "P.01(0240313220000)(0000)" + head +
                           "(1.0)(230.1)\n(2.0)(230.1)\n"
                           "P.01(0240313223000)(0008)" + head +
                           "(3.0)(230.1)\n"
                           "P.01(0240313230000)(0008)" + head +
                           "(4.0)(230.1)\n(5.0)(230.1)\n(6.0)(230.1)\n"
                           "(7.0)(230.1)\n"
                           "P.01(0240314000000)(0008)" + head +
                           "(8.0)(230.1)\n(9.0)(230.1)\n\n");
  Collect();
  EXPECT_FALSE(Logged("P.01"));
}

// The second field, 12, is not printed as a status here but becomes the period number behind each
// name. The raw 4567000 Wh gives 4567.0 kWh and 2300 gives 230.0 V.
TEST_F(LgzBuffers, BillingValuesAnnounceTheGroupObjectAndCarryThePeriodNumber) {
  Read({0x6408}, {Ok(Array({Struct({DateTime(2024, 3, 1, 0, 0, 0), U32(12), U32(4567000), U16(2300)})}))});
  StartWithColumns();
  EXPECT_EQ(Run(lgz::IdHistBuff), 1) << Error();
  EXPECT_EQ(DataSet(), "0.1.2*12(0240301000000)\n1.8.0*12(4567.0*kWh)\n32.7.0*12(230.0*V)\n\n");
  Collect();
  const auto lines = With("NEWOBJ=87 ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "NEWOBJ=87 DEV=LGZ12345678 DEVID=1 PERIOD=0 ARC=1.0 TM=" +
                          std::to_string(MakeSec(2024, 3, 1, 0, 0, 0)) +
                          " NAME=\"Групповые запросы//ЧТЕНИЕ ОТЧЁТНЫХ ПАРАМЕТРОВ\"");
}

TEST_F(LgzBuffers, EventsBecomeLogbookLinesWithoutEmptyColumns) {
  Read({0x60E8}, {Ok(Array({Struct({DateTime(2024, 3, 13, 10, 8, 0, 0x8000, 0x80), U32(0x10017),
                                    B({4, 12, 0xAB, 0xC0}), U16(2299), B({4, 3, 0x05})})}))});
  StartWithColumns();
  // The -1 stands for a captured object without an entry in the view: its 12-bit string is passed
  // over and the channel count falls to 2. The other columns keep the list's order, so the voltage
  // comes before the energy column, which shows its bit string as 05.
  p->evList = {0, 1, -1, 3, 2};
  EXPECT_EQ(Run(lgz::IdEvStd), 1) << Error();
  EXPECT_EQ(DataSet(), "P.98(1240313100800)(0017)()(2)(32.7.0)(V)(1.29.0)(Wh)(229.9)(05)\n");
  Collect();
}

TEST_F(LgzBuffers, ABadTimeStampEndsTheBuffer) {
  // A date-time takes 12 bytes and this string has five, so the first record already ends the
  // read.
  Read({0x6278}, {Ok(Array({Struct({Oct("short"), U32(0), U32(1), U16(1)})}))});
  StartWithColumns();
  EXPECT_EQ(Run(lgz::IdLPBuff), -10);
  EXPECT_EQ(Error(), "[-10] Не распознана метка времени");
  Collect();
}

// The view has to be read first, because the captured objects are looked up in it and stored as
// positions. Leaving out the class 256 object puts 0x3000 at position 2. The captured 2.8.0 is not
// in the object list, and its -1 keeps the later columns in step with the record's fields.
TEST_F(LgzRead, TheObjectListBecomesTheViewAndTheCaptureListsPointIntoIt) {
  Read({0xFA08}, {Ok(Array({Object(0x2BC0, 8, 0, 0, 1, 0, 0), Object(0x6270, 7, 1, 0, 99, 1, 0),
                            Object(0x9000, 256, 1, 0, 1, 8, 0), Object(0x3000, 3, 1, 0, 1, 8, 0)}))})
      .Read({0x6410, 0x6280},
            {Ok(Array({Captured(8, 0, 0, 1, 0, 0), Captured(3, 1, 0, 2, 8, 0), Captured(3, 1, 0, 1, 8, 0)})),
             Ok(Array({Captured(8, 0, 0, 1, 0, 0), Captured(3, 1, 0, 1, 8, 0)}))});
  Start();
  EXPECT_EQ(Run(lgz::IdZUAView), 1) << Error();
  ASSERT_EQ(p->view.size(), 3u);  // class 256 is no object of the view
  EXPECT_EQ(p->view[1].name, 0x6270);
  EXPECT_EQ(p->view[1].classId, 7);
  EXPECT_EQ(p->view[2].name, 0x3000);
  EXPECT_EQ(d.ReadDlmsLGZ(dev, lgz::IdCapt, 0, 0), 1) << Error();
  EXPECT_EQ(p->hvList, (std::vector<int>{0, -1, 2}));
  EXPECT_EQ(p->lpList, (std::vector<int>{0, 2}));
  Collect();
}

TEST_F(LgzRead, HostileObjectListsAndTruncatedAnswersEndWithTheirTexts) {
  // 0x82 announces a length of two bytes, and 0x10 0x01 is 4097. All the elements follow, so it is
  // the count that is refused, not a short answer.
  std::string huge = B({0x01, 0x82, 0x10, 0x01});  // 4,097 elements
  for (int i = 0; i < 4097; ++i) huge += B({0});
  struct Case {
    std::string answer;  // the I-frame's information
    const char* text;
  } cases[] = {
      {kLLC + B({0x0C, 1, 0}) + huge, "[-10] Список объектов слишком велик (4097)"},
      {kLLC + B({0x0C, 1, 0}) + Array({U8(1)}), "[-10] The code STRUCTURE was expected"},
      {kLLC + B({0x0C, 1, 0}) + Array({Struct({U16(1), U16(3)})}), "[-10] The code STRUCTURE was expected"},
      {kLLC + B({0x0C, 1, 0}) + Struct({}), "[-10] The code ARRAY was expected"},
      {kLLC + B({0x0C, 1, 0}) + B({0x01, 3}) + Object(0x100, 3, 1, 0, 1, 8, 0), "[-10] Не распознан (не полный) DLMS-ответ"},
      {kLLC, "[-10] Не распознан (не полный) DLMS-ответ"},
      {B({0xE6, 0xE6, 0x00, 0x0C, 0x01}), "[-10] I-frame answer is E6 E6 00 0C 01 00"},
      {kLLC + U8(5), "[-10] The code 1 was expected"},
  };
  for (const Case& c : cases) {
    s.Expect(Out(type, I(vs, vr), B({0xE6, 0xE6, 0x00, 0x05, 1, 2, 0xFA, 0x08})));
    // These frames do not go through Read, so the three-bit send number is advanced by hand. The
    // eight cases carry it once round, all within one session that each bad answer leaves usable.
    vs = (vs + 1) & 7;
    Answer(c.answer);
  }
  Start();
  for (const Case& c : cases) {
    EXPECT_EQ(d.ReadDlmsLGZ(dev, lgz::IdZUAView, 0, 0), -10);
    EXPECT_EQ(Error(), c.text);
  }
  Collect();
}

TEST_F(LgzRead, SessionStartNamesFillTheRecord) {
  Read({0xFD08, 0x2BD0, 0x2BF0, 0x2BC8, 0xFE08, 0x6288},
       {Ok(Oct("LGZ12345678")), Ok(I16(-180)), Ok(I8(60)), Ok(DateTime(2024, 3, 13, 10, 0, 0)), Ok(Null()),
        Ok(U16(900))})
      .Read({0xFE08, 0x2C00, 0xFF08}, {Ok(U32(13)), Ok(U8(1)), Ok(U8(1))})
      .Read({0x2BC8}, {Ok(U32(1))})
      .Read({0xFE08}, {Ok(U8(1))})
      .Read({0xFD08}, {Ok(U32(1))});
  Start("SERNUMB=LGZ12345678 RESP=1000");
  EXPECT_EQ(Run(lgz::IdZD1), 1) << Error();
  EXPECT_STREQ(p->serial, "LGZ12345678");
  EXPECT_EQ(p->meterTimeZone, -180);
  EXPECT_EQ(p->dstDeviation, 60);
  EXPECT_EQ(p->paramCounter, 0u);
  EXPECT_EQ(p->profilePeriod, 900);
  EXPECT_EQ(p->clockKnown, 1u);
  EXPECT_NE(p->readoutTime, 0u);
  p->PCOUNT = 7;
  EXPECT_EQ(d.ReadDlmsLGZ(dev, Names{0xFE08, 0x2C00, 0xFF08, 0}.data(), 0, 0), 1);
  // The meter's own count of 13 appears in the log, but the PCOUNT set above takes its place in
  // the record.
  EXPECT_EQ(p->paramCounter, 7u);
  // Each name accepts its own types: the clock needs an octet string (code 9), the counter an
  // UNSIGNED32, the serial number bytes or a string.
  struct {
    uint16_t name;
    const char* text;
  } bad[] = {{0x2BC8, "[-10] The code 9 was expected"},
             {0xFE08, "[-10] The code UNSIGNED32 was expected"},
             {0xFD08, "[-10] FD08: m.b. BYTES or STRING"}};
  for (const auto& b : bad) {
    const uint16_t names[] = {b.name, 0};
    EXPECT_EQ(d.ReadDlmsLGZ(dev, names, 0, 0), -10);
    EXPECT_EQ(Error(), b.text);
  }
  Collect();
  EXPECT_TRUE(Logged("Счётчик параметризаций: 13"));
  EXPECT_TRUE(Logged("(Действует ключ COUNT=7)"));
}

TEST_F(LgzRead, AForeignMeterEndsTheRead) {
  Read({0xFD08, 0x2BD0}, {Ok(Vis("LGZ99999999")), Ok(I16(1))});
  Start("SERNUMB=LGZ12345678 RESP=1000");
  EXPECT_EQ(Run({0xFD08, 0x2BD0}), -2);
  // Results are handled in order, and a serial number other than SERNUMB stops at once, so the
  // time zone in the same answer is not stored.
  EXPECT_EQ(p->meterTimeZone, 0);
  Collect();
}

// snStage tells which attribute the names stand for and so which field of the entry is filled. The
// names lie at fixed distances from the entry's own: 0x10 for scaler and unit at stage 2, 0x48 for
// the display text at stage 3, 0x68 for scal2 at stage 4. So 0x188 belongs to the entry 0x120.
TEST_F(LgzRead, TheStagesEnrichTheViewEntries) {
  Read({0x110, 0x130}, {Ok(ScalerUnit(-2, 30)), Ok(ScalerUnit(1, 200))})
      .Read({0x148, 0x168}, {Ok(Vis("  1.8.0(*#!\"=) ")), Ok(U8(1))})
      .Read({0x188}, {Ok(Struct({U8(1)}))})
      .Read({0x110}, {Ok(U8(1))});
  Start();
  p->view = {Entry(0x100, 3, 1, 1, 8, 0), Entry(0x120, 3, 1, 2, 8, 0)};
  p->snStage = 2;
  EXPECT_EQ(Run({0x110, 0x130}), 1) << Error();
  EXPECT_EQ(p->view[0].scaler, -2);
  EXPECT_EQ(p->view[0].unit, 30);
  EXPECT_EQ(p->view[1].unit, 0);  // no such unit code
  p->snStage = 3;
  EXPECT_EQ(d.ReadDlmsLGZ(dev, Names{0x148, 0x168, 0}.data(), 0, 0), 1);
  EXPECT_STREQ(p->view[0].display, "1.8.0");
  // A result that is no string leaves the text empty and the read succeeds, whereas a wrong type
  // at stage 2 fails it.
  EXPECT_STREQ(p->view[1].display, "");
  p->snStage = 4;
  EXPECT_EQ(d.ReadDlmsLGZ(dev, Names{0x188, 0}.data(), 0, 0), 1);
  EXPECT_EQ(p->view[1].scal2, 1);
  p->snStage = 2;
  EXPECT_EQ(d.ReadDlmsLGZ(dev, Names{0x110, 0}.data(), 0, 0), -10);
  EXPECT_EQ(Error(), "[-10] The code STRUCTURE was expected");
  Collect();
}

// The control byte 0x1F is the meter's disconnected mode in place of an answer. The driver sends
// DISC, which stays unanswered here, then SNRM and the association request, and acknowledges the
// accepted association. The object list is not asked for again, so the call fails although the
// session is open.
TEST_F(LgzRead, ADisconnectReopensTheSessionAndStillFails) {
  FastClock fast(10);
  ts::SetClock(&fast);
  s.Expect(Out(type, I(0, 0), B({0xE6, 0xE6, 0x00, 0x05, 1, 2, 0xFA, 0x08})))
      .Send(In(type, 0x1F))
      .Expect(Out(type, 0x53))
      .Expect(Out(type, 0x93, assocframes::Snrm(0x80, 0x04)))
      .Send(In(type, 0x73, assocframes::kUa))
      .Expect(Out(type, 0x10, kAarqSN))
      .Send(In(type, 0x30, assocframes::Aare(assocframes::kAccepted)))
      .Expect(Out(type, 0x31))
      .Send(In(type, 0x31));
  Start("SERNUMB=LGZ12345678 PROTMODE=11 TERM=17 CLIENT=3 RESP=3000");
  const int r = d.ReadDlmsLGZ(dev, lgz::IdZUAView, 0, 0);
  // The clock object lives on this function's stack, so it is taken out of use before the function
  // can end.
  ts::SetClock(nullptr);
  EXPECT_EQ(r, -10);
  EXPECT_EQ(Error(), "[-10] Не получен полный DLMS-ответ");
  Collect();
}

TEST_F(LgzRead, TheClockIsWrittenAndARefusalGivesItsText) {
  // Writes one variable, 0x2BC8, as a 12-byte octet string: 0x07E8 is 2024, then month 3, day 13,
  // an unspecified weekday 0xFF, and 0A 1E 05 for 10:30:05.
  const std::string write = B({0xE6, 0xE6, 0x00, 0x06, 0x01, 0x02, 0x2B, 0xC8, 0x01, 0x09, 0x0C, 0x07, 0xE8, 0x03,
                               0x0D, 0xFF, 0x0A, 0x1E, 0x05, 0x00, 0x80, 0x00, 0xFF});
  s.Expect(Out(type, I(vs, vr), write));
  vs = (vs + 1) & 7;
  Answer(kLLC + B({0x0D, 1, 0}));
  s.Expect(Out(type, I(vs, vr), write));
  vs = (vs + 1) & 7;
  Answer(kLLC + B({0x0D, 1, 1, 3}));
  s.Expect(Out(type, I(vs, vr), write));
  vs = (vs + 1) & 7;
  // The result byte 0 reports success, but further bytes follow it, and that makes the whole
  // answer a bad one.
  Answer(kLLC + B({0x0D, 1, 0, 0x11, 1}));
  Start();
  const uint32_t t = MakeSec(2024, 3, 13, 10, 30, 5);
  EXPECT_EQ(d.SetTime_LGZ(dev, t), 1) << Error();
  EXPECT_EQ(d.SetTime_LGZ(dev, t), -18);
  EXPECT_EQ(Error(), "[-18] " + GetCOS_err(3));
  EXPECT_EQ(d.SetTime_LGZ(dev, t), -10);
  EXPECT_EQ(Error(), "[-10] The code EXCODE was expected");
  Collect();
  EXPECT_TRUE(Logged(GetCOS_err(3)));
}

TEST_F(LgzRead, Print2DataSetLogsUnlessLevelTwelve) {
  Start();
  EXPECT_EQ(d.Print2DataSet(dev, 12, "P.01(%s)\n", "x"), 0);
  EXPECT_EQ(d.Print2DataSet(dev, 13, "1.8.0(%d)\n", 5), 0);
  EXPECT_EQ(d.Print2DataSet(dev, 13, "%s", ""), 0);
  Collect();
  EXPECT_EQ(DataSet(), "P.01(x)\n1.8.0(5)\n");
  EXPECT_FALSE(Logged("P.01(x)"));
  EXPECT_TRUE(Logged("1.8.0(5)"));
}

TEST(LgzView, ReadoutNamesUnitsAndMemInds) {
  PelvarDriver d;
  PelvarPlc p(&d);
  p.view = {Entry(0x100, 3, 1, 1, 8, 0, 0, 30, 1, "1.8.0"), Entry(0x120, 3, 1, 32, 7, 0, 0, 35),
            Entry(0x140, 3, 1, 0, 0, 0, 0, 0, 0, "F.F"), Entry(0x160, 3, 1, 0, 0, 0, 0, 0, 0, "C")};
  double v = 12345;
  char unit[16], name[16];
  ResizeDLMS2IEC(&p.view[0], &v, unit, name);
  EXPECT_EQ(v, 12.345);
  EXPECT_STREQ(unit, "kWh");
  EXPECT_STREQ(name, "1.8.0");
  // The value may be null when only unit and name are wanted. Without a display text the name is
  // built from the object's C.D.E.
  ResizeDLMS2IEC(&p.view[1], nullptr, unit, name);
  EXPECT_STREQ(unit, "V");
  EXPECT_STREQ(name, "32.7.0");
  char k18[] = "1.8", k32[] = "32.7", kF[] = "F", kC[] = "C";
  EXPECT_EQ(FindViewByMemInd(&p, CalcMemInd(k18, 0, 0)), &p.view[0]);
  EXPECT_EQ(FindViewByMemInd(&p, CalcMemInd(k32, 0, 0)), &p.view[1]);
  EXPECT_EQ(FindViewByMemInd(&p, CalcMemInd(kF, 0, 0)), &p.view[2]);
  EXPECT_EQ(FindViewByMemInd(&p, CalcMemInd(kC, 0, 0)), &p.view[3]);
  EXPECT_EQ(FindViewByMemInd(&p, CalcMemInd(k18, 1, 0)), nullptr);
  EXPECT_EQ(FindView(&p, 0x120), &p.view[1]);
  // Names must match exactly: an attribute's name does not lead back to its entry here.
  EXPECT_EQ(FindView(&p, 0x121), nullptr);
  EXPECT_EQ(FindView(&p, p.view[1].obis), &p.view[1]);
  PelvarPlc empty(&d);
  EXPECT_EQ(FindView(&empty, 0x120), nullptr);
}

}  // namespace
