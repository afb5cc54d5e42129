// The report-sheet dialog against an echoing computer on a pty: commands
// byte by byte after their echoes, the settings a sheet needs (sent once a
// session), gas-characteristic writes, and sheets read, checked, decoded,
// filed and announced.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "IzodrFixture.h"
#include "MeterClock.h"
#include "MeterLine.h"

namespace {

using namespace izt;

// An hourly sheet of layout 7 in the computer's code, for the computer
// OEiz_1234; the last line comes without its line end.
const std::vector<std::string> kHourly = {
    "oe-22la.01            1234",
    "zawod",
    "kotelxnaq",
    "",
    "  wedomostx",
    "", "", "", "", "",
    "!wremq ! t ! p ! dp ! v ! pauza !",
    "--------------------------------",
    "10:00 05:11:14 -2.5 -0.1 3.2 10.5 0",
    "11:00 05:11:14 -2.0 0.51 3.3 11.5 60",
    "--------------------------------",
};
const std::string kPartial = "12:00 05:11:14 9 9 9 9 9";

// The same lines as the driver keeps them.
const std::vector<std::string> kHourlyRead = {
    "ОЕ-22ЛА.Iz            1234",
    "ЗАВОД",
    "КОТЕЛЬНАЯ",
    "",
    "  ВЕДОМОСТЬ",
    "", "", "", "", "",
    "!ВРЕМЯ ! Т ! П ! ДП ! Ж ! ПАУЗА !",
    "--------------------------------",
    "10:00 05:11:14 -2.5 -0.1 3.2 10.5 0",
    "11:00 05:11:14 -2.0 0.51 3.3 11.5 60",
    "--------------------------------",
};

const std::string kHour = Command(1, 33, std::string("\x01\x00", 2));  // 10:00
const std::string kZa12 = Command(1, 34, DateParams("12:03:24"));
const std::string kHourlyRequest = Command(1, 56);

class IzodrSheetTest : public IzodrPty {};

TEST_F(IzodrSheetTest, EachByteWaitsForItsEcho) {
  std::string script;
  for (char c : kHour)
    script += "expect " + Hex(std::string(1, c)) + "\nsilence 100\nsend " + Hex(std::string(1, c)) + "\n";
  Open("SERNUMB=OEiz_1234", script);
  unsigned char frame[16] = {1, 0, 0, 1, 0};
  EXPECT_EQ(IzodrSend(&d, 33, frame, 5), 1);
  EXPECT_EQ(meter->received(), kHour);
  EXPECT_EQ(kHour.size(), 6u);
}

// A line-silence key typed as -1 keeps its default with a warning: the
// command goes out after 50 ms, not after 49 days.
TEST_F(IzodrSheetTest, ANegativeReversIsRefusedAndTheCommandGoesOut) {
  Open("SERNUMB=OEiz_1234", Echo(kHour));
  std::vector<std::string> info;
  Lines();
  d.AddDevInfo(1, "REVERS=-1");  // a later link with the slip
  Lines(&info);
  EXPECT_EQ(info, std::vector<std::string>{
                      "Ключ REVERS='-1' не принят (нужно число миллисекунд от 0 до 60000): действует 50 мс\n"});
  auto result = std::make_shared<std::promise<int>>();
  auto ended = result->get_future();
  std::thread([this, result] {
    unsigned char frame[16] = {1, 0, 0, 1, 0};
    result->set_value(IzodrSend(&d, 33, frame, 5));
  }).detach();
  // A sleep of the whole slip would outlast the test (and the stop).
  if (ended.wait_for(std::chrono::seconds(15)) != std::future_status::ready) {
    d.stop = 1;
    FAIL() << "the command still waits";
  }
  EXPECT_EQ(ended.get(), 1) << LastError();
  EXPECT_EQ(meter->received(), kHour);
}

TEST_F(IzodrSheetTest, WrongThirdEchoStopsTheCommand) {
  Open("SERNUMB=OEiz_1234",
       "expect 0x01\nsend 0x01\nexpect 0x03\nsend 0x03\nexpect 0x03\nsend 0x04\nsilence 300\n");
  unsigned char frame[16] = {1, 0, 0, 1, 0};
  EXPECT_EQ(IzodrSend(&d, 33, frame, 5), -10);
  EXPECT_EQ(LastError(), "[-10] Неправильный 3-й эхо-символ");
  EXPECT_EQ(meter->received(), std::string("\x01\x03\x03", 3));
}

TEST_F(IzodrSheetTest, NoEchoFailsWithTheReadsCode) {
  Open("SERNUMB=OEiz_1234", "expect 0x01\nsilence 700\n", 30, 600);
  unsigned char frame[16] = {1};
  EXPECT_EQ(IzodrSend(&d, 50, frame, 3), -8);
  EXPECT_EQ(LastError(), "[-8] Device not answer");
}

TEST_F(IzodrSheetTest, HourlySheetAfterItsSettingsOncePerSession) {
  std::string sheet = SheetScript(kHourly, false);
  sheet.insert(sheet.size() - 1, Hex(kPartial + "\x07").substr(2));  // a last line without its end
  Open("SERNUMB=OEiz_1234", Echo(kHour) + Echo(kZa12) + Echo(kHourlyRequest) + sheet +  // first session
                                Echo(kHourlyRequest) + sheet +  // the same session: nothing set again
                                Echo(kHour) + Echo(kZa12) + Echo(kHourlyRequest) + sheet);  // a new session
  const uint32_t mar12 = kNow - 2 * 86400, mar13 = kNow - 86400;  // 15:00 each
  d.QueAdd(dev, 4001, mar12);
  d.QueAdd(dev, 4005, mar13 - 6 * 3600);  // 09:00: still the operational day of 12 March
  d.QueAdd(dev, 4001, mar13 - 4 * 3600);  // 11:00: the next one
  tst::Drain(d);

  ASSERT_EQ(d.IzodrData(dev, 56, 0.0, 4), 1) << LastError();
  EXPECT_EQ(p->izodrHour, 10);
  std::vector<std::string> info;
  std::vector<std::string> lines = Lines(&info);
  EXPECT_NE(std::find(info.begin(), info.end(), "=== РАСЧ.ЧАС 10:00\n"), info.end());
  EXPECT_NE(std::find(info.begin(), info.end(), "=== ЗА 12:03:24\n"), info.end());
  EXPECT_NE(std::find(info.begin(), info.end(), "Чтение [56;ОГ-4]\n"), info.end());

  const uint32_t t9 = 1415167200;  // 2014-11-05 09:00 in Moscow
  const std::vector<Pub> pubs = iec::Parse(lines);
  struct Want {
    uint32_t mid;
    uint32_t time;
    double value;
  } wants[] = {{4001, t9, -2.5}, {4007, t9, 3.2},        {4005, t9, 10.5},        {4021, t9, 0},
               {4001, t9 + 3600, -2.0}, {4002, t9 + 3600, 0.51}, {4007, t9 + 3600, 3.3},
               {4005, t9 + 3600, 11.5}, {4021, t9 + 3600, 60}};
  ASSERT_EQ(pubs.size(), std::size(wants));
  for (size_t i = 0; i < pubs.size(); ++i) {
    EXPECT_EQ(pubs[i].mid, wants[i].mid) << i;
    EXPECT_EQ(pubs[i].time, wants[i].time) << i;
    EXPECT_DOUBLE_EQ(pubs[i].value, wants[i].value) << i;
    EXPECT_EQ(pubs[i].period, 3600) << i;
    EXPECT_TRUE(pubs[i].archive) << i;
  }
  EXPECT_EQ(Name(pubs[0]), "Сохраненные значения//Температура, почасово");
  EXPECT_EQ(pubs[0].unit, "grad.C");

  const std::string file = dir.path() + "/OEiz_1234_04_141105_090000.txt";
  std::vector<std::string> others;
  for (const std::string& l : lines)
    if (l.rfind("NEWOBJ=", 0) != 0) others.push_back(l);
  EXPECT_EQ(others, (std::vector<std::string>{
                        "MODEM=1 KEY=CMD TXT=\"=== РАСЧ.ЧАС 10:00\"",
                        "MODEM=1 KEY=CMD TXT=\"=== ЗА 12:03:24\"",
                        "MODEM=1 KEY=CMD TXT=\"Чтение [56;ОГ-4]\"",
                        "MODEM=1 KEY=DEVICE TXT=\"КОТЕЛЬНАЯ\"",
                        "KEY=TYPE    ID=1 VAL=\"ОЕ-22ЛА.Iz\" TYPE=S",
                        "KEY=SERIAL  ID=1 VAL=\"1234\" TYPE=S",
                        "KEY=FACTORY ID=1 VAL=\"ЗАВОД\" TYPE=S",
                        "KEY=PLACE1  ID=1 VAL=\"КОТЕЛЬНАЯ\" TYPE=S",
                        "LOGS=1 LOGTYPE=4 DT=1415167200 LOGDATA=\"" + file + "\"",
                        // The hourly sheets' walk goes on with the next
                        // operational day (13 March from 10:00).
                        "READPTR=1 POS=4:" + std::to_string(mar13 - 5 * 3600),
                    }));
  std::string golden;
  for (std::string l : kHourlyRead) golden += l + "\n";
  EXPECT_EQ(ReadFile(file), golden);
  // The day asked is the day filed.
  EXPECT_EQ(p->izodrAsked, mar13 - 5 * 3600 - 86400);
  EXPECT_EQ(p->izodrFiled, p->izodrAsked);
  // The jobs of 12 March's operational day are done, the next day's not.
  const std::vector<QueEntry> left = p->jobs.Snapshot(true);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].time, mar13 - 4 * 3600);

  // The same session: the settings stand, only the request goes out.
  d.QueAdd(dev, 4001, mar12);
  ASSERT_EQ(d.IzodrData(dev, 56, 0.0, 4), 1) << LastError();
  info.clear();
  lines = Lines(&info);
  EXPECT_NE(std::find(info.begin(), info.end(), "=== ЗА 12:03:24 (ранее установлено)\n"), info.end());
  for (const std::string& l : lines) EXPECT_EQ(l.find("KEY=TYPE"), std::string::npos) << l;

  // A new session sends them again.
  p->izodrOnce = 0;
  d.QueAdd(dev, 4001, mar12);
  ASSERT_EQ(d.IzodrData(dev, 56, 0.0, 4), 1) << LastError();
}

// A sheet is traced by its lines, not byte by byte; each echo of a
// command byte is a receive of its own and one trace line.
TEST_F(IzodrSheetTest, ASheetIsTracedByItsLines) {
  Open("SERNUMB=OEiz_1234", Echo(kHour) + Echo(kZa12) + Echo(kHourlyRequest) + SheetScript(kHourly));
  d.QueAdd(dev, 4001, kNow - 2 * 86400);
  tst::Drain(d);
  ASSERT_EQ(d.IzodrData(dev, 56, 0.0, 4), 1) << LastError();
  size_t received = 0, sheetLines = 0;
  for (auto& [type, text] : tst::Drain(d)) {
    if (type != MSG_TRACE) continue;
    received += text.rfind("<-- ", 0) == 0;
    sheetLines += text.find("ВЕДОМОСТЬ") != std::string::npos;
  }
  EXPECT_EQ(received, kHour.size() + kZa12.size() + kHourlyRequest.size());
  EXPECT_EQ(sheetLines, 1u);
}

TEST_F(IzodrSheetTest, SettlementHourZeroGoesOutAsTwentyFour) {
  Open("SERNUMB=OEiz_1234", Echo(Command(1, 33, std::string("\x02\x04", 2))));
  EXPECT_EQ(d.IzodrData(dev, 33, 0, 4), 1);
  EXPECT_STREQ(p->izodrSent[0], "24");
}

TEST_F(IzodrSheetTest, WritesSendSixCharactersAndPublishTheValue) {
  Open("SERNUMB=OEiz_1234", Echo(Command(1, 41, "0.6800")) + Echo(Command(1, 38, "123.45")));
  p->izodrOnce = 1;
  tst::Drain(d);
  EXPECT_EQ(d.IzodrData(dev, 41, 0.68, 0), 1);
  EXPECT_EQ(d.IzodrData(dev, 38, 123.456, 0), 1);
  const std::vector<Pub> pubs = iec::Parse(Lines());
  ASSERT_EQ(pubs.size(), 2u);
  EXPECT_EQ(pubs[0].mid, 6030u);
  EXPECT_DOUBLE_EQ(pubs[0].value, 0.68);
  EXPECT_FALSE(pubs[0].archive);
  EXPECT_EQ(pubs[1].mid, 6032u);
  EXPECT_DOUBLE_EQ(pubs[1].value, 123.456);
}

TEST_F(IzodrSheetTest, ShortOrMissingSheetIsNoSheet) {
  struct Case {
    const char* what;
    std::string answer;
  } cases[] = {
      {"four lines", SheetScript({kHourly[0], kHourly[1], kHourly[2], kHourly[3]})},
      {"silence", "silence 200\n"},
  };
  std::string script;
  for (const Case& c : cases) script += Echo(kHourlyRequest) + c.answer;
  Open("SERNUMB=OEiz_1234", script, 30, 1500);
  p->izodrOnce = 1;
  Copy(p->izodrSent[3], sizeof p->izodrSent[3], "14:03:24");  // today's ЗА date stands
  d.QueAdd(dev, 4001, kNow);
  for (const Case& c : cases) {
    d.QueAdd(dev, 4001, kNow);
    tst::Drain(d);
    EXPECT_EQ(d.IzodrData(dev, 56, 0.0, 4), 1) << c.what;
    EXPECT_EQ(LastError(), "[1] Неполный ответ") << c.what;
    EXPECT_TRUE(iec::Parse(Lines()).empty()) << c.what;
    EXPECT_TRUE(Reports().empty()) << c.what;
    EXPECT_TRUE(p->jobs.Snapshot(true).empty()) << c.what;  // the day's hourly jobs are given up
    // The step's walk sees a day asked but not filed (it sets it aside).
    EXPECT_EQ(p->izodrAsked, izt::OpReduce(kNow, 6, 0)) << c.what;
    EXPECT_EQ(p->izodrFiled, 0u) << c.what;
  }
}

TEST_F(IzodrSheetTest, SheetWithoutSerialLineIsRefusedExceptTheProtocol) {
  std::vector<std::string> sheet(8, "text");
  sheet[7] = std::string(62, ' ') + "12:30 01:02:24";
  sheet.push_back("last");
  Open("SERNUMB=OEiz_1234", Echo(Command(1, 50)) + SheetScript(sheet) + Echo(Command(1, 47)) + SheetScript(sheet));
  p->izodrOnce = 1;
  EXPECT_EQ(d.IzodrData(dev, 50, 0.0, 1), -8);
  EXPECT_EQ(LastError(), "[-8] Отсутствует строка с сер.номером!");
  EXPECT_TRUE(Reports().empty());
  EXPECT_EQ(d.IzodrData(dev, 47, 0.0, 9), 1) << LastError();
  EXPECT_EQ(Reports().size(), 1u);
}

TEST_F(IzodrSheetTest, OverlongSheetIsRefused) {
  std::vector<std::string> sheet = kHourly;
  while (sheet.size() <= kIzodrSheetLines) sheet.push_back("-");
  Open("SERNUMB=OEiz_1234", Echo(kHourlyRequest) + SheetScript(sheet));
  p->izodrOnce = 1;
  Copy(p->izodrSent[3], sizeof p->izodrSent[3], "14:03:24");
  d.QueAdd(dev, 4001, kNow);
  tst::Drain(d);
  EXPECT_EQ(d.IzodrData(dev, 56, 0.0, 4), -4);
  EXPECT_TRUE(iec::Parse(Lines()).empty());
  EXPECT_TRUE(Reports().empty());
  EXPECT_EQ(p->jobs.Snapshot(true).size(), 1u);
  EXPECT_STREQ(p->izodrSent[3], "");  // sent again next time
}

// A sheet whose bytes keep coming, each well within the time-out, ends at
// the sheet's deadline (three time-outs and the longest sheet at the line's
// speed) as one beyond the limits, nothing of it decoded or filed; the next
// sheet on the same line is read.
TEST_F(IzodrSheetTest, ASheetWithoutEndEndsAtItsDeadline) {
  // Each byte the driver takes costs 100 ms: a computer that trickles.
  tst::MeterLine line{d};
  tk::MeterClock slow{[&line] { return line.Quiet(); }, [this] { return d.bytesTaken.load(); }, 100000, kNow};
  tk::UseClock use{&slow};
  std::vector<std::string> endless = kHourly;
  while (endless.size() < 60) endless.push_back("12:00 05:11:14 9 9 9 9 9");
  // The computer runs at 9600 Bd, as its device key states.
  Open("SERNUMB=OEiz_1234 METERBAUD=9600",
       Echo(kHourlyRequest) + SheetScript(endless) + Echo(Command(1, 34, DateParams("14:03:24"))) +
           Echo(kHourlyRequest) + SheetScript(kHourly),
       30, 1000);
  line.Follow(meter.get());
  p->izodrOnce = 1;
  Copy(p->izodrSent[3], sizeof p->izodrSent[3], "14:03:24");
  d.QueAdd(dev, 4001, kNow);
  tst::Drain(d);
  const uint64_t before = d.bytesTaken.load();
  EXPECT_EQ(d.IzodrData(dev, 56, 0.0, 4), -4);
  EXPECT_EQ(LastError(), "[-4] Ответ длиннее 36864 байт или 518 строк");
  EXPECT_LT(d.bytesTaken.load() - before, 1000u);  // the sheet is longer
  std::vector<std::string> info;
  EXPECT_TRUE(iec::Parse(Lines(&info)).empty());
  EXPECT_NE(std::find_if(info.begin(), info.end(),
                         [](const std::string& t) { return t.find("Ответ не закончился") != std::string::npos; }),
            info.end());
  EXPECT_TRUE(Reports().empty());

  EXPECT_EQ(d.IzodrData(dev, 56, 0.0, 4), 1) << LastError();
  EXPECT_EQ(Reports().size(), 1u);
}

}  // namespace
