// The OE bus values and archives with a corrector played on a
// pseudo-terminal: current and calculated values, gas characteristics, the
// value archives read block after block by the archive reader, events and
// interventions with their day markers, and the report files they leave.
#include <algorithm>

#include "OEBusFixture.h"
#include "oebus/OEBus.h"

namespace {

using namespace oebt;
using pelvartest::Of;
using pelvartest::Pub;

constexpr uint32_t kHour = 3600, kDay = 86400;
constexpr uint32_t kToday = 1425945600;  // 2015-03-10 00:00 UTC

class OEBusArchives : public OEBusPty {
 protected:
  std::vector<uint32_t> Pending(uint32_t id) {
    std::vector<uint32_t> out;
    for (const QueEntry& e : p->jobs.Snapshot(true))
      if (e.id == id) out.push_back(e.time);
    return out;
  }
  // Two jobs of the kind, the older at `job`: the request of the archive
  // `code` asks from `days` back up to now.
  void OldJobs(uint32_t kind, int code, uint32_t job, const std::string& keys, uint32_t days) {
    const uint32_t from = kNow - days * kDay;
    const std::string request = "expect " + Hex(B({0xAA, 0xAA, 1, 0, 16, code})) + " " +
                                Hex(DevTime(from) + DevTime(kNow)) + " ?? ??\n";
    Open(request + Send(code, Block(0, {ValueRecord(from + kHour, 1, 1, 1, 1)})) + "silence 300\n", keys);
    d.QueAdd(dev, kind * 1000 + 1, job);
    d.QueAdd(dev, kind * 1000 + 1, job + kDay);
    EXPECT_EQ(d.OE22BusLP(dev, static_cast<int>(kind)), 1) << LastError();
    EXPECT_EQ(p->oeEnd - p->oePos, days * kDay);
    int moved = 0;
    for (const std::string& t : Texts()) moved += t.find("перенесено") != std::string::npos;
    EXPECT_EQ(moved, 1);
    EXPECT_TRUE(Pending(kind * 1000 + 1).empty());
  }
  static int Count(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }
};

TEST_F(OEBusArchives, CurrentValuesAndGasCharacteristics) {
  const uint32_t t = kNow - 20;
  std::string cur;
  Put(&cur, 6, DevTime(t));
  Put(&cur, 20, Sf3(0.25) + Sf3(-3.5));
  Put(&cur, 48, Sf5(120) + Sf5(100));
  Put(&cur, 72, Sf5(3600) + Sf5(3000));
  Put(&cur, 84, Sf5(56789.5) + Sf5(45678.25));
  std::string gas;
  Put(&gas, 6, DevTime(t));
  Put(&gas, 10, Sf3(0.68) + Sf3(1.5) + Sf3(0.75) + Sf3(0.1));
  Open(ExpectAny(4) + Send(4, cur) + ExpectAny(2) + Send(2, gas) + "silence 300\n");
  dayHour = 9;
  d.QueAdd(dev, 1001, 1);
  d.QueAdd(dev, 1001, kNow - kHour);
  d.QueAdd(dev, 1019, 1);
  d.QueAdd(dev, 1020, 1);
  EXPECT_EQ(d.OE22Bus(dev, 4, 0.0), 1);
  // Only the jobs of "now" among 1000..1019 are done.
  EXPECT_EQ(Pending(1001), std::vector<uint32_t>{kNow - kHour});
  EXPECT_TRUE(Pending(1019).empty());
  EXPECT_EQ(Pending(1020), std::vector<uint32_t>{1});
  std::vector<std::string> other;
  auto pubs = Published(&other);
  ASSERT_EQ(Of(pubs, 500).size(), 1u);
  EXPECT_EQ(Of(pubs, 500)[0].value, -20);
  const struct {
    uint32_t mid;
    double value;
    uint32_t time;
    int period;
    const char* unit;
  } want[] = {
      {4004, 120, kToday + 9 * kHour - kDay, 6, "m3"},  // the accounting day before
      {4005, 100, kToday + 9 * kHour - kDay, 6, "m3"},
      {4014, 3600, 0, 7, "m3"},
      {4015, 3000, 0, 7, "m3"},
      {1001, -3.5, t, 0, "°C"},
      {1002, 0.25, t, 0, "MPa"},
      {1004, 56789.5, t, 0, "m3"},
      {1005, 45678.25, t, 0, "m3"},
      {1000, 1, t, 0, ""},
  };
  for (const auto& w : want) {
    const auto v = Of(pubs, w.mid);
    ASSERT_EQ(v.size(), 1u) << w.mid;
    EXPECT_DOUBLE_EQ(v[0].value, w.value) << w.mid;
    if (w.time) {
      EXPECT_EQ(v[0].time, w.time) << w.mid;
    }
    EXPECT_EQ(v[0].period, w.period) << w.mid;
    EXPECT_EQ(v[0].unit, w.unit) << w.mid;
    EXPECT_EQ(v[0].archive, w.period != 0) << w.mid;
  }
  EXPECT_EQ(Of(pubs, 4014)[0].time, tst::SessionKernel::ReduceSecond(t, 7, -1));

  EXPECT_EQ(d.OE22Bus(dev, 2, 0.0), 1);
  std::vector<std::string> texts = Texts(&other);
  pubs = pelvartest::Parse(other);
  EXPECT_NE(std::find(texts.begin(), texts.end(),
                      "[Tue Mar 10 12:29:40 2015] R=0.680000 kg/m3 CO2=1.500000 % N2=0.750000 % P=0.100000 MPa\n"),
            texts.end());
  const struct {
    uint32_t mid;
    double value;
    const char* unit;
  } gasWant[] = {{6000, 1, ""}, {6001, 0.68, "kg/m3"}, {6002, 1.5, "%"}, {6003, 0.75, "%"}, {6004, 0.1, "МПа"}};
  for (const auto& w : gasWant) {
    const auto v = Of(pubs, w.mid);
    ASSERT_EQ(v.size(), 1u) << w.mid;
    EXPECT_NEAR(v[0].value, w.value, 1e-6) << w.mid;
    EXPECT_EQ(v[0].time, t);
    EXPECT_EQ(v[0].unit, w.unit);
  }
  std::vector<std::string> reports = Reports();
  std::sort(reports.begin(), reports.end());
  EXPECT_EQ(reports, (std::vector<std::string>{"OEVP_001234_01_150310_122940.txt", "OEVP_001234_06_150310_122940.txt"}));
  const std::string gasReport = tk::ReadFile(folder.file(reports[1]));
  EXPECT_NE(gasReport.find("\n               Поточнi характеристики газу\n\n[Tue Mar 10 12:29:40 2015] R=0.680000"),
            std::string::npos)
      << gasReport;
}

// Without a folder for the report the values still go out.
TEST_F(OEBusArchives, NoReportFolderStillPublishes) {
  std::string cur;
  Put(&cur, 6, DevTime(kNow));
  Put(&cur, 90, Sf5(12) + Sf3(0));
  Open(ExpectAny(4) + Send(4, cur) + "silence 300\n");
  snprintf(p->PATH, sizeof p->PATH, "%s/missing/", folder.path().c_str());
  EXPECT_EQ(d.OE22Bus(dev, 4, 0.0), 1);
  std::vector<std::string> lines;
  const auto msgs = tst::Drain(d);
  int errors = 0;
  for (const auto& [type, text] : msgs) {
    errors += type == MSG_ERROR;
    if (type == MSG_KERNEL) lines.push_back(text);
  }
  EXPECT_EQ(errors, 1);
  std::vector<std::string> other;
  const auto pubs = pelvartest::Parse(lines, &other);
  EXPECT_EQ(Of(pubs, 1005).size(), 1u);
  for (const std::string& l : other) EXPECT_NE(l.rfind("LOGS=", 0), 0u) << l;
  EXPECT_TRUE(Reports().empty());
}

TEST_F(OEBusArchives, ADailyRecordBeforeTheDayHour) {
  // Accounting days start at 09:00: the record of 10 March 08:00 ends its
  // day at 09:00 of 10 March.
  const uint32_t t = kToday + 8 * kHour;
  Open(ExpectAny(5) + Send(5, Block(0, {ValueRecord(t, 1500.5, 1300.25, 0.10125, -2.5)})) + "silence 300\n");
  dayHour = 9;
  d.QueAdd(dev, 5001, kToday - 15 * kHour);
  d.QueAdd(dev, 5001, kToday + 9 * kHour);
  EXPECT_EQ(d.OE22BusLP(dev, 5), 1);
  std::vector<std::string> other;
  const auto texts = Texts(&other);
  const auto pubs = pelvartest::Parse(other);
  for (uint32_t mid : {5000u, 5001u, 5002u}) {
    ASSERT_EQ(Of(pubs, mid).size(), 1u) << mid;
    EXPECT_EQ(Of(pubs, mid)[0].time, t) << mid;
    EXPECT_EQ(Of(pubs, mid)[0].period, 6) << mid;
  }
  EXPECT_DOUBLE_EQ(Of(pubs, 5001)[0].value, -2.5);
  EXPECT_EQ(Of(pubs, 5002)[0].value, 0.10125);  // the float the record holds, as it reads
  ASSERT_EQ(Of(pubs, 1004).size(), 1u);
  EXPECT_EQ(Of(pubs, 1004)[0].time, kToday + 9 * kHour);
  EXPECT_DOUBLE_EQ(Of(pubs, 1004)[0].value, 1500.5);
  EXPECT_DOUBLE_EQ(Of(pubs, 1005)[0].value, 1300.25);
  EXPECT_NE(std::find(texts.begin(), texts.end(), "10.03.15  0.10125  -2.50    1300.250    1500.500\n"), texts.end());
  EXPECT_TRUE(Pending(5001).empty());
  EXPECT_EQ(Reports(), std::vector<std::string>{"OEVP_001234_05_150310_090000.txt"});
}

TEST_F(OEBusArchives, AnHourlyChainOfThreeBlocksMakesOneReport) {
  const uint32_t h = kToday + 9 * kHour;
  Open("expect 0xAAAA01001007 " + Hex(DevTime(h)) + " ?? ?? ?? ?? ?? ??\n" +
       Send(7, Block(5, {ValueRecord(h, 100, 90, 0.1, 1), ValueRecord(h + kHour, 110, 99, 0.1, 1.5)})) +
       "expect 0xAAAA01000A080005 crc-modbus\n" + Send(8, Block(9, {ValueRecord(h + 2 * kHour, 120, 108, 0.1, 2)})) +
       "expect 0xAAAA01000A080009 crc-modbus\n" + Send(8, Block(0, {ValueRecord(h + 3 * kHour, 130, 117, 0.1, 2.5)})) +
       "silence 300\n");
  for (uint32_t k = 0; k < 4; ++k) d.QueAdd(dev, 4001, h + k * kHour);
  d.QueAdd(dev, 4001, 1);  // "now" places no window
  d.QueAdd(dev, 5001, h - kDay);  // another kind
  EXPECT_EQ(d.OE22BusLP(dev, 4), 1);
  EXPECT_TRUE(Pending(4001).empty());
  EXPECT_EQ(Pending(5001).size(), 1u);
  const auto pubs = Published();
  ASSERT_EQ(Of(pubs, 4001).size(), 4u);
  for (uint32_t k = 0; k < 4; ++k) {
    EXPECT_EQ(Of(pubs, 4001)[k].time, h + k * kHour);
    EXPECT_EQ(Of(pubs, 4001)[k].period, 3600);
    EXPECT_EQ(Of(pubs, 1004)[k].time, h + (k + 1) * kHour);  // at the end of the hour
  }
  const std::string name = "OEVP_001234_04_150310_130000.txt";
  ASSERT_EQ(Reports(), std::vector<std::string>{name});
  const std::string text = tk::ReadFile(folder.file(name));
  EXPECT_EQ(Count(text, "Форма ОГ-04"), 1) << text;
  EXPECT_EQ(Count(text, "Архiв погодинних показникiв"), 1) << text;
  EXPECT_NE(text.find("10.03.15 09:00  0.10000   1.00      90.000     100.000\n"
                      "10.03.15 10:00  0.10000   1.50      99.000     110.000\n"
                      "10.03.15 11:00  0.10000   2.00     108.000     120.000\n"
                      "10.03.15 12:00  0.10000   2.50     117.000     130.000\n"),
            std::string::npos)
      << text;
}

// A corrector that announces more blocks than the window holds records
// (09:00 to 12:30: four hours): the read ends after one block more and
// leaves no file.
TEST_F(OEBusArchives, AnEndlessChainEndsAtTheWindowsBlocks) {
  const uint32_t h = kToday + 9 * kHour;
  std::string script = ExpectAny(7) + Send(7, Block(1, {ValueRecord(h, 1, 1, 1, 1)}));
  for (uint32_t k = 1; k < 5; ++k) script += ExpectAny(8) + Send(8, Block(1, {ValueRecord(h + k * kHour, 1, 1, 1, 1)}));
  Open(script + "silence 300\n");
  d.QueAdd(dev, 4001, h);
  EXPECT_EQ(d.OE22BusLP(dev, 4), -4);
  EXPECT_NE(LastError().find("Архив длиннее 5 блоков"), std::string::npos) << LastError();
  EXPECT_TRUE(Reports().empty());
}

// A chain failing in a block leaves no report file; the failing block is
// set aside (the hour after the newest record that came, or the window's
// first hour when its first block failed) and the walk goes on with a new
// chain past it, which the corrector answers "the archive is empty": nothing
// more there. A later read tries the window set aside once after its walk.
// The device's own error answer to the first chain of a walk is a failure.
TEST_F(OEBusArchives, AChainFailingInItsSecondBlockLeavesNoFile) {
  const uint32_t h = kToday + 9 * kHour;
  std::string corrupt = Answer(8, Block(0, {ValueRecord(h + kHour, 1, 1, 1, 1)}));
  corrupt[10] = static_cast<char>(corrupt[10] ^ 0x40);
  Open(ExpectAny(7) + Send(7, Block(3, {ValueRecord(h, 1, 1, 1, 1)})) + ExpectAny(8) + "send " + Hex(corrupt) + "\n" +
       ExpectAny(7) + Send(0xE4, "") +  // the chain after the hour set aside
       ExpectAny(7) + Send(7, Block(3, {})) +  // no record, more announced
       ExpectAny(7) + Send(0xE4, "") +  // the chain after it
       ExpectAny(7) + Send(0xE4, "") +  // the hour set aside before: nothing there
       ExpectAny(5) + Send(0xE4, "") +  // "the archive is empty"
       "silence 300\n");
  d.QueAdd(dev, 4001, h - kHour);
  EXPECT_EQ(d.OE22BusLP(dev, 4), 1);
  EXPECT_TRUE(Reports().empty());
  EXPECT_TRUE(Pending(4001).empty());
  EXPECT_EQ(dev->walk.aside, (std::vector<WalkDay>{{h + kHour, 1, 4}}));
  // A later session (its stored values' step forgets what this one tried).
  PelvarDriver::Plc(dev)->asideSeen.clear();
  d.QueAdd(dev, 4001, h - kHour);
  EXPECT_EQ(d.OE22BusLP(dev, 4), 1);
  EXPECT_TRUE(Reports().empty());
  EXPECT_EQ(dev->walk.aside, (std::vector<WalkDay>{{h - kHour, 1, 4}}));
  // "The archive is empty" in the window: nothing there, read.
  EXPECT_EQ(d.OE22BusLP(dev, 5), 1);
  EXPECT_EQ(d.OE22BusLP(dev, 8), -20);
  EXPECT_NE(LastError().find("OE22BusLP(): неподдерживаемый reg=8"), std::string::npos);
  EXPECT_TRUE(Reports().empty());
}

TEST_F(OEBusArchives, InterventionsWithTheirFormsAndDayMarkers) {
  const uint32_t t = kNow - 2 * kHour;
  Open(ExpectAny(13) +
       Send(13, Block(1, {Intervention(t, 31, B({0x40, 0, 0, 0}), B({0x80, 0, 0, 0})),
                          Intervention(t + 60, 47, B({0x0E, 0x12, 0x1F, 0}), B({0x0F, 0x03, 0x1C, 0}))})) +
       ExpectAny(14) +
       Send(14, Block(0, {Intervention(t + 120, 3, Sf3(1), Sf3(2)), Intervention(t + 180, 200, Sf3(1), Sf3(2)),
                          Intervention(t + 240, 0, Sf3(0.68), Sf3(0.7))})) +
       "silence 300\n");
  dev->readPtr = kToday - kDay + 6 * kHour;  // 9 March 06:00
  EXPECT_EQ(d.OE22BusLP(dev, 6), 1);
  const auto pubs = Published();
  ASSERT_EQ(Of(pubs, 6032).size(), 1u);
  EXPECT_DOUBLE_EQ(Of(pubs, 6032)[0].value, 0.01);
  EXPECT_EQ(Of(pubs, 6032)[0].unit, "m3");
  EXPECT_EQ(Of(pubs, 6032)[0].time, t);
  EXPECT_NE(Of(pubs, 6032)[0].line.find("NAME=\"Справочник//Дискретность представл. объема газа\""), std::string::npos);
  ASSERT_EQ(Of(pubs, 6048).size(), 1u);
  EXPECT_EQ(Of(pubs, 6048)[0].value, 0);
  EXPECT_TRUE(Of(pubs, 6004).empty());  // the reserved code 3
  ASSERT_EQ(Of(pubs, 6201).size(), 1u);
  EXPECT_EQ(Of(pubs, 6201)[0].value, 0);
  EXPECT_NEAR(Of(pubs, 6001)[0].value, 0.7, 1e-6);
  EXPECT_EQ(Of(pubs, 1004).size(), 5u);
  // Day markers from the read pointer up to now.
  const auto marks = Of(pubs, 6000);
  ASSERT_EQ(marks.size(), 2u);
  EXPECT_EQ(marks[0].time, dev->readPtr);
  EXPECT_EQ(marks[1].time, kToday);
  EXPECT_EQ(marks[0].period, 1);
  const std::string name = "OEVP_001234_06_150310_103400.txt";
  ASSERT_EQ(Reports(), std::vector<std::string>{name});
  const std::string text = tk::ReadFile(folder.file(name));
  EXPECT_NE(text.find("\n               Архiв втручань\n\n[Tue Mar 10 10:30:00 2015] Qru=1200.000000 Qsu=1000.000000"
                      "   [31] Дискретность представл. объема газа  old='0.100' new='0.010'\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("   [47] Ввод текущей даты  old='2014/18/31' new='2015/03/28'\n"), std::string::npos);
  EXPECT_NE(text.find("   [200] Неизвестное вмешательство  old='' new=''\n"), std::string::npos);
}

TEST_F(OEBusArchives, EventsWithADayMarkerPerDay) {
  const uint32_t t = kNow - kHour;
  Open(ExpectAny(11) + Send(11, Block(0, {EventRecord(t, 1, 0, 2, 3)})) + "silence 300\n");
  dev->readPtr = kNow - 3 * kDay;
  d.QueAdd(dev, 7001, 1);
  EXPECT_EQ(d.OE22BusLP(dev, 7), 1);
  std::vector<std::string> other;
  const auto texts = Texts(&other);
  const auto pubs = pelvartest::Parse(other);
  const auto marks = Of(pubs, 7000);
  ASSERT_EQ(marks.size(), 4u);
  EXPECT_EQ(marks[0].time, kNow - 3 * kDay);
  for (uint32_t k = 1; k < 4; ++k) EXPECT_EQ(marks[k].time, kToday - (3 - k) * kDay);
  EXPECT_NE(marks[0].line.find("NAME=\"Архив//ЧТЕНИЕ АРХИВА СОБЫТИЙ\""), std::string::npos);
  EXPECT_EQ(Of(pubs, 1005).size(), 1u);
  EXPECT_NE(std::find(texts.begin(), texts.end(), "   Канал температуры 2\n"), texts.end());
  EXPECT_TRUE(Pending(7001).empty());
  EXPECT_EQ(Reports(), std::vector<std::string>{"OEVP_001234_07_150310_113000.txt"});
}

// A corrector never read before: day markers for 63 days back, not from 2000.
TEST_F(OEBusArchives, AFreshDeviceMarksAtMost63Days) {
  Open(ExpectAny(11) + Send(11, Block(0, {EventRecord(kNow - kHour, 1, 0, 2, 3)})) + "silence 300\n");
  ASSERT_EQ(dev->readPtr, 0u);
  d.QueAdd(dev, 7001, 1);
  EXPECT_EQ(d.OE22BusLP(dev, 7), 1);
  std::vector<std::string> other;
  Texts(&other);
  const auto marks = Of(pelvartest::Parse(other), 7000);
  ASSERT_EQ(marks.size(), 64u);
  EXPECT_EQ(marks[0].time, kNow - 63 * kDay);
  EXPECT_EQ(marks[1].time, kToday - 62 * kDay);
  EXPECT_EQ(marks.back().time, kToday);
}

// Jobs of long ago start the window no further back than the read
// pointer's look-back, so that an archive holds no more blocks than the
// look-back's records; the moved start is logged once.
TEST_F(OEBusArchives, AMinuteJobAYearBackReadsTheLookBack) { OldJobs(3, 9, kNow - 365 * kDay, "", 63); }
TEST_F(OEBusArchives, TheLookBackOfTheDeviceKey) { OldJobs(3, 9, kNow - 365 * kDay, "MAXDAYS=2", 2); }
TEST_F(OEBusArchives, ADayJobOf1970ReadsTheLookBack) { OldJobs(5, 5, 100, "", 63); }

}  // namespace
