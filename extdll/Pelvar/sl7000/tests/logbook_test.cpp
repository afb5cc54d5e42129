// The SL7000 logbook read from a scripted meter: records inheriting their
// date fields, completion by the voltage-quality logs, device-log lines,
// error and power values, and the new lines of the meter's event file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "MemoryLine.h"
#include "TestKit.h"
#include "cosem/tests/CosemFixture.h"
#include "sl7000/Sl7000.h"

using namespace cosemtest;

namespace {

// Mirrors the form Walk accepts: {{type, parameter}, number, date-time}, with the date-time
// already encoded as 12 octets.
std::string Entry(int type, int param, int number, const std::string& dateTime) {
  return Struct({Struct({U8(type), U8(param)}), U16(number), dateTime});
}
// A date-time of 2024-03-01 10:mm:00 (UTC+3).
std::string At(int minute) { return DateTime(2024, 3, 1, 10, minute, 0); }
// Array tag 1 and a single length byte, so the list must stay below 128 items. It serves tests
// that build their entries in a loop.
std::string ListOf(const std::vector<std::string>& items) {
  std::string s = B({1, static_cast<int>(items.size())});
  for (const std::string& i : items) s += i;
  return s;
}

// Fixture for whole logbook reads. Book scripts the meter's answers, StartIn opens the device with
// its event file in a temporary folder, and Read runs the real read path down to ScanLogBook.
// Collect then gathers the lines that DevLogs, With and Count search.
class LogBook : public CosemRead {
 public:
  // The logbook read with its buffer, then the three voltage-quality logs.
  void Book(const std::string& buffer, const std::string& vq1 = Array({})) {
    // The order matches the requests of one scan: the buffer first, then the logs with E = 1, 2
    // and 3. A test that reads twice scripts this twice.
    Get(Ln(0, 0, 99, 98, 0), 7, 2, buffer);
    Get(Ln(1, 0, 99, 10, 1), 7, 2, vq1).Get(Ln(1, 0, 99, 10, 2), 7, 2, Array({})).Get(Ln(1, 0, 99, 10, 3), 7, 2, Array({}));
  }
  void StartIn(const std::string& folder, const char* serial = "SL7_12345678") {
    Start();
    // The slash is needed because the file name is joined to PATH as it stands.
    snprintf(p->PATH, sizeof p->PATH, "%s/", folder.c_str());
    snprintf(p->serial, sizeof p->serial, "%s", serial);
  }
  int Read() { return d.ReadDlms(dev, 0, 0, 99, 98, 0, 255, 7, 2); }
  std::vector<std::string> DevLogs() const { return With("DEVLOGS="); }
  // A file that cannot be opened gives an empty string, which lets tests check that a file was not
  // created.
  static std::string Slurp(const std::string& file) {
    std::ifstream in(file);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Holds only for the default serial of StartIn.
  std::string File() const { return dir.file("LogBook_SL7_12345678.txt"); }

  tk::TempDir dir;
};

TEST_F(LogBook, EntriesInheritTheDateFieldsTheyOmitFromTheEntryBehindThem) {
  // Only byte 7, the seconds, is given; all other fields must come from the entry after it in the
  // array.
  const std::string secondsOnly = Oct(B({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 7, 0xFF, 0xFF, 0xFF, 0xFF}));
  const std::string secondsOnly2 = Oct(B({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 9, 0xFF, 0xFF, 0xFF, 0xFF}));
  Book(Array({Entry(31, 0, 3, secondsOnly2), Entry(31, 0, 2, secondsOnly), Entry(31, 0, 1, At(30))}));
  StartIn(dir.path());
  EXPECT_EQ(Read(), 1);
  Collect();
  const auto lines = DevLogs();
  ASSERT_EQ(lines.size(), 3u);
  const long t = 1709278200;  // 2024-03-01 10:30:00 at UTC+3
  // The walk goes from the last entry (oldest) to the first.
  EXPECT_EQ(TM(lines[0]), t);
  // Seconds replace the inherited ones and are not added up: 10:30:07, then 10:30:09 and not
  // 10:30:16.
  EXPECT_EQ(TM(lines[1]), t + 7);
  EXPECT_EQ(TM(lines[2]), t + 9);
  // CODE is 31 * 256 + 0 = 7936, and LEV=2 is the level of a type that publishes nothing.
  EXPECT_EQ(lines[0], "DEVLOGS=1 LEV=2 CODE=7936 TM=1709278200 TEXT=\"00001 [31,00] УСТАНОВКА_ЧАСОВ\"");
}

TEST_F(LogBook, EventTypesSendTheirLinesAndPublishTheirObjects) {
  // Listed newest first, as the walk runs from the back; the lines therefore come out as numbers 1
  // to 7.
  Book(Array({Entry(70, 1, 7, At(7)), Entry(25, 0, 6, At(6)), Entry(37, 0, 5, At(5)), Entry(35, 2, 4, At(4)),
              Entry(34, 0, 3, At(3)), Entry(24, 12, 2, At(2)), Entry(23, 12, 1, At(1))}));
  StartIn(dir.path());
  EXPECT_EQ(Read(), 1);
  Collect();
  const auto lines = DevLogs();
  ASSERT_EQ(lines.size(), 7u);
  const auto text = [&](size_t k) { return lines[k].substr(lines[k].find(" TEXT=")); };
  // 23 * 256 + 12 = 5900.
  EXPECT_NE(lines[0].find("LEV=1 CODE=5900 "), std::string::npos) << lines[0];
  EXPECT_EQ(text(0), " TEXT=\"00001 [23,12] Начало ошибки 'ОТКРЫТИЕ_КРЫШКИ'\"");
  EXPECT_EQ(text(1), " TEXT=\"00002 [24,12] Конец ошибки 'ОТКРЫТИЕ_КРЫШКИ'\"");
  // 34 * 256 + 0 = 8704.
  EXPECT_NE(lines[2].find("LEV=1 CODE=8704 "), std::string::npos) << lines[2];
  EXPECT_EQ(text(2), " TEXT=\"00003 [34,00] Исчезновение ПерТ - лимит\"");
  EXPECT_EQ(text(3), " TEXT=\"00004 [35,02] Восстановление ПерТ - фаза есть\"");
  EXPECT_EQ(text(4), " TEXT=\"00005 [37,00] ВОССТАНОВЛЕНИЕ_ПИТАНИЯ\"");
  EXPECT_EQ(text(5), " TEXT=\"00006 [25,00] Начало фатальн.ошибки 'ВНУТР._ОШИБКА_RAM'\"");
  EXPECT_NE(lines[6].find("LEV=2 "), std::string::npos) << lines[6];
  // Type 70 has no row in the event table, so its text is the fallback with the number.
  EXPECT_EQ(text(6), " TEXT=\"00007 [70,01] неизвестное событие №70\"");

  // The error objects under B = parameter + 1, named by the alarm.
  const auto open = With("NEWOBJ=" + std::to_string(Mid(0, 13, 97, 97, 2)) + " ");
  // Start and end of parameter 12 share one object, B = 13; values 1 and 0 carry the times of
  // their entries, 10:01 and 10:02.
  ASSERT_EQ(open.size(), 2u);
  EXPECT_NE(open[0].find("NAME=\"ОТКРЫТИЕ_КРЫШКИ\""), std::string::npos) << open[0];
  EXPECT_NE(open[0].find(" CUR=1 TM=1709276460"), std::string::npos) << open[0];
  EXPECT_NE(open[1].find(" CUR=0 TM=1709276520"), std::string::npos) << open[1];
  // Parameter 0 gives B = 1, and a fatal error uses E = 1 instead of 2.
  const auto fatal = With("NEWOBJ=" + std::to_string(Mid(0, 1, 97, 97, 1)) + " ");
  ASSERT_EQ(fatal.size(), 1u);
  EXPECT_NE(fatal[0].find(" CUR=1 "), std::string::npos) << fatal[0];
  // The power object: 0, 1, 1 in the order of the walk.
  const auto power = With("NEWOBJ=503 ");
  // From types 34, 35 and 37 at 10:03, 10:04 and 10:05.
  ASSERT_EQ(power.size(), 3u);
  EXPECT_NE(power[0].find("NAME=\"Разное//Питание устройства\""), std::string::npos) << power[0];
  EXPECT_NE(power[0].find(" CUR=0 TM=1709276580"), std::string::npos) << power[0];
  EXPECT_NE(power[1].find(" CUR=1 TM=1709276640"), std::string::npos) << power[1];
  EXPECT_NE(power[2].find(" CUR=1 TM=1709276700"), std::string::npos) << power[2];
}

TEST_F(LogBook, DurationsAndMagnitudesFromTheVoltageQualityLogs) {
  // The duration is the third element and the magnitude the fifth, each followed by its scaler and
  // unit: 1875 with scaler -1 is 187.5 V. The number after them names the logbook entry to
  // complete.
  const auto vq = [](int number, uint32_t seconds, int decivolts) {
    return Struct({Struct({U8(0), U8(0), U32(seconds), ScalerUnit(0, 7), U16(decivolts), ScalerUnit(-1, 35)}),
                   U16(number), Null()});
  };
  // Entries with fewer than six elements in their first element are passed.
  Book(Array({Entry(36, 0, 3, At(3)), Entry(36, 0, 2, At(2)), Entry(36, 0, 1, At(1))}),
       Array({vq(1, 3725, 1875), vq(2, 90061, 2300), Struct({Struct({U8(0)}), U16(3), Null()})}));
  StartIn(dir.path());
  EXPECT_EQ(Read(), 1);
  Collect();
  const auto lines = DevLogs();
  ASSERT_EQ(lines.size(), 3u);
  // 3725 s is 1 h, 2 min and 5 s.
  EXPECT_NE(lines[0].find("ИСЧЕЗНОВЕНИЕ_ПИТАНИЯ (Длительность 01ч 02м 05с; 187.5V)\""), std::string::npos) << lines[0];
  // A day or more: the whole hours.
  EXPECT_NE(lines[1].find("(Длительность 25ч 01м 01с; 230V)\""), std::string::npos) << lines[1];
  // The quote straight after the text shows that no duration was added: the log's element for
  // entry 3 is too short to use.
  EXPECT_NE(lines[2].find("ИСЧЕЗНОВЕНИЕ_ПИТАНИЯ\""), std::string::npos) << lines[2];
  // The event file carries the same completed text as the device log.
  EXPECT_NE(Slurp(File()).find("00001  01/03/24 10:01:00  [36,00] ИСЧЕЗНОВЕНИЕ_ПИТАНИЯ (Длительность 01ч 02м 05с; 187.5V)\n"),
            std::string::npos);
}

TEST_F(LogBook, TheFileGetsOnlyTheEventsAfterItsLastLine) {
  {
    std::ofstream out(File());
    // The file ends at number 120, 10:20:00. The comment line's later 10:20:30 must not be taken
    // as the last event time.
    out << "; добавлено 01/03/24 10:20:30\n00119  01/03/24 10:19:00  [31,00] УСТАНОВКА_ЧАСОВ\n"
           "00120  01/03/24 10:20:00  [31,00] УСТАНОВКА_ЧАСОВ\n";
  }
  std::vector<std::string> entries;
  // Entry n is stamped 10:(n - 100), so 118 to 120 are no newer than the file's last line and 121
  // to 125 are. Number 118 is absent from the file yet is still not added.
  for (int n = 125; n >= 118; --n) entries.push_back(Entry(31, 0, n, At(n - 100)));
  Book(ListOf(entries));
  // A second script for the second Read.
  Book(ListOf(entries));
  StartIn(dir.path());
  EXPECT_EQ(Read(), 1);
  const std::string once = Slurp(File());
  EXPECT_EQ(Read(), 1);
  Collect();
  // Eight entries in each of two reads; the file's last line limits only what is written, not what
  // is sent.
  EXPECT_EQ(DevLogs().size(), 16u);  // every event is sent each time
  std::vector<std::string> lines;
  std::istringstream in(once);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // Three lines from before, one "; добавлено" line and the five new events.
  ASSERT_EQ(lines.size(), 3u + 1u + 5u) << once;
  EXPECT_EQ(lines[3].rfind("; добавлено ", 0), 0u) << lines[3];
  for (int k = 0; k < 5; ++k)
    EXPECT_EQ(lines[4 + k], "00" + std::to_string(121 + k) + "  01/03/24 10:" + std::to_string(21 + k) +
                                ":00  [31,00] УСТАНОВКА_ЧАСОВ");
  // The second scan found nothing new.
  EXPECT_EQ(Slurp(File()), once);
}

TEST_F(LogBook, ALaterTimeCountsAsNewWhenTheNumberWrapped) {
  {
    std::ofstream out(File());
    out << "65530  01/03/24 10:00:00  [31,00] УСТАНОВКА_ЧАСОВ\n";
  }
  // Entry 65530 equals the last line in both number and time, so it is not new. Entry 2 has a
  // lower number but is two minutes later, and is written for that.
  Book(Array({Entry(31, 0, 2, At(2)), Entry(31, 0, 65530, At(0))}));
  StartIn(dir.path());
  EXPECT_EQ(Read(), 1);
  Collect();
  const std::string text = Slurp(File());
  // The search starts at offset 5, past the number of the line already there, so a hit would be a
  // second copy.
  EXPECT_EQ(text.find("65530", 5), std::string::npos) << text;
  EXPECT_NE(text.find("\n00002  01/03/24 10:02:00  "), std::string::npos) << text;
}

TEST_F(LogBook, AnEntryNumberedZeroIsNeitherSentNorWritten) {
  // The zero entry is the older one and is walked first; skipping it must not stop the scan before
  // number 2.
  Book(Array({Entry(31, 0, 2, At(2)), Entry(31, 0, 0, At(1))}));
  StartIn(dir.path());
  EXPECT_EQ(Read(), 1);
  Collect();
  const auto lines = DevLogs();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("TEXT=\"00002 "), std::string::npos);
  const std::string text = Slurp(File());
  EXPECT_EQ(text.find("00000"), std::string::npos) << text;
  EXPECT_NE(text.find("00002  "), std::string::npos) << text;
}

TEST_F(LogBook, ABrokenEntryStopsTheWalkAndTheRecordsBehindItStay) {
  // The walk takes index 2, stops at the bare number at index 1, and never reaches index 0. Number
  // 1 is still sent and the read still returns 1.
  Book(Array({Entry(31, 0, 3, At(3)), U8(1), Entry(31, 0, 1, At(1))}));
  StartIn(dir.path());
  EXPECT_EQ(Read(), 1);
  Collect();
  EXPECT_EQ(Count("ALARM=0 LEV=1 TXT=\"ScanLogBook(): break at ind=1\""), 1u);
  const auto lines = DevLogs();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("TEXT=\"00001 "), std::string::npos);
}

TEST_F(LogBook, ABufferThatIsNoArrayIsRefused) {
  // No voltage-quality answers are scripted, since the scan returns before asking for them.
  Get(Ln(0, 0, 99, 98, 0), 7, 2, U8(1));
  StartIn(dir.path());
  EXPECT_EQ(Read(), -10);
  Collect();
  EXPECT_TRUE(DevLogs().empty());
}

TEST_F(LogBook, AnUnwritableFolderStillSendsTheEvents) {
  Book(Array({Entry(31, 0, 1, At(1))}));
  // The folder does not exist, and opening with O_CREAT makes a file but no folder, so the open
  // fails. The events are sent all the same and the result stays 1.
  StartIn(dir.file("missing"));
  EXPECT_EQ(Read(), 1);
  Collect();
  EXPECT_EQ(DevLogs().size(), 1u);
}

TEST_F(LogBook, TheSerialCannotLeadTheFileOutOfItsFolder) {
  ASSERT_EQ(mkdir(dir.file("meters").c_str(), 0700), 0);
  Book(Array({Entry(31, 0, 1, At(1))}));
  StartIn(dir.file("meters"), "../x");
  EXPECT_EQ(Read(), 1);
  Collect();
  // "../x" turns into ".__x": the first dot stays, the second dot and the slash each become '_'.
  EXPECT_NE(Slurp(dir.file("meters/LogBook_.__x.txt")).find("00001  "), std::string::npos);
  EXPECT_TRUE(Slurp(dir.file("x.txt")).empty());
}

// The devices of fuzz targets and tests write their files into a folder of
// their own, never into the working folder; a PATH given is kept.
TEST(LogBookFile, FuzzAndTestDevicesWriteIntoATemporaryFolder) {
  MemoryLine<PelvarDriver> d;
  PelvarPlc* p = PelvarDriver::Plc(d.OneDevice("REVERS=0 SERNUMB=SL7_1"));
  const std::string folder = DeviceFolder();
  EXPECT_EQ(std::string(p->PATH), folder);
  EXPECT_EQ(folder.back(), '/');
  EXPECT_TRUE(std::filesystem::is_directory(folder)) << folder;
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // rfind from position 0 is a prefix test: the folder must not begin with the working folder's
  // path.
  EXPECT_NE(folder.rfind(std::string(cwd) + "/", 0), 0u) << folder;
  EXPECT_EQ(LogBookFileName(p->PATH, "SL7_1"), folder + "LogBook_SL7_1.txt");
  MemoryLine<PelvarDriver> given;
  // An explicit PATH is taken as given; the temporary folder stands in only when none is set.
  EXPECT_STREQ(PelvarDriver::Plc(given.OneDevice("SERNUMB=SL7_1 PATH=/srv/meters/"))->PATH, "/srv/meters/");
}

TEST(LogBookFile, NamesKeepToTheFolder) {
  struct {
    const char* serial;
    const char* name;
  } cases[] = {
      {"SL7_12345678", "/d/LogBook_SL7_12345678.txt"},
      {"../x", "/d/LogBook_.__x.txt"},
      {"a/b\\c d\"e", "/d/LogBook_a_b_c_d_e.txt"},
      {"...", "/d/LogBook_.__.txt"},
      {"", "/d/LogBook_.txt"},
  };
  // The serial is printed on a mismatch, to tell which row failed.
  for (const auto& c : cases) EXPECT_EQ(LogBookFileName("/d/", c.serial), c.name) << c.serial;
}

}  // namespace
