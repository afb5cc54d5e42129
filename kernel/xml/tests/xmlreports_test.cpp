// ACTIONs 9 and 15: text reports and the 80020/51070 messages of one day,
// their templates from the report settings document.
#include <dirent.h>
#include <libxml/parser.h>

#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "TestKit.h"
#include "TzPin.h"
#include "base/Settings.h"
#include "base/mem.h"
#include "cache/GetOIdInfo.h"
#include "tests/TesmoraXmlFixture.h"

namespace {

// Local midnights in Berlin: an ordinary day, the day of 23 and of 25 hours.
constexpr uint32_t kMar10 = 1425942000;
// Midnight is still winter time (UTC+1) on this day. The clock jumps from 02:00 to 03:00 at kMar29
// + 7200, so a value stored there belongs to 03:00 local time.
constexpr uint32_t kMar29 = 1427583600;
// Midnight is summer time (UTC+2) on this day. The hour from 02:00 runs twice: from kOct25 + 7200,
// and again in winter time from kOct25 + 10800.
constexpr uint32_t kOct25 = 1445724000;

// Runs report jobs against a settings file and a small database of one device. A test writes a
// template, stores values, runs the job and compares the text. The parameters differ by Period: 10
// has 3600 seconds, 11 has 1800, and 12 has 0 and holds counter readings at times of their own.
class Reports : public XmlJobTest {
 protected:
  void SetUp() override {
    XmlJobTest::SetUp();
    settings_ = Path("settings.xml");
    // TZoneBias is a global that some tests below change, so TearDown puts it back. Left at -120,
    // it would turn the GMT+0 that Package51070OffsetsAndSubPeriods expects into GMT+2.
    bias_ = TZoneBias;
    Sql(DbFile("TESMORACNF"), R"(
INSERT INTO TB_Devices(DevId,IsBranch,SerialNumb,Name,Type,ConnId,IsActive,Flags) VALUES
 (1,0,'S1','Meter one',7,0,1,0);
INSERT INTO TB_Objects(ObjId,Type,DevId,Name,ShortName,MemInd,Period,Parent,Koeff,Time1,Time2) VALUES
 (100,0,0,'Meter one','S1',0,0,0,1,0,0),
 (10,1,1,'Energy hourly','E1',1,3600,100,1,0,0),
 (11,1,1,'Energy half-hourly','H1',2,1800,100,1,0,0),
 (12,1,1,'Counter','C1',3,0,100,1,0,0);
)");
    tesmora cnf;
    cnf.Open("TesmoraCNF");
    for (uint32_t kind : {kKindDevice, kKindParam}) ASSERT_EQ(GetOIdInfo(&cnf, kind), 1);
  }
  void TearDown() override {
    TZoneBias = bias_;
    XmlJobTest::TearDown();
  }
  // Saves values of one object, at times in UTC seconds. Add has to return 0 for a value and Save
  // 1 for the whole. ASSERT leaves just this function, so after a failure the calling test runs on
  // with data missing.
  void Store(uint32_t oid, const std::vector<std::pair<uint32_t, double>>& values) {
    tesmora data;
    data.Open("Tesmora");
    quvdb store;
    store.SetDB(data.Block());
    for (const auto& [t, v] : values) ASSERT_EQ(store.Add(oid, t, v, 1, t), 0);
    ASSERT_EQ(store.Save(), 1);
  }
  // A text report of one day; the report text.
  std::string Text(const std::string& keys, int expect = 1) {
    // The path is the same for all calls within a test, so a second call meets the report of the
    // first, which MODES=512 then extends. The file is read back even where a failure is expected.
    const std::string out = Path("report.txt");
    EXPECT_EQ(Job(9, settings_.c_str(), out.c_str(), keys.c_str()), expect) << Last();
    return Read(out);
  }
  // A settings document with one text template.
  void Template(const std::string& maket) {
    Write(settings_, "<?xml version=\"1.0\" encoding=\"UTF-8\"?><tesmoraxml><profile><makets obj=\"O\">" + maket +
                         "</makets></profile></tesmoraxml>");
  }
  std::vector<std::string> Files(const char* prefix) const {
    std::vector<std::string> out;
    if (DIR* d = opendir(dir_.c_str())) {
      while (dirent* e = readdir(d))
        if (std::strncmp(e->d_name, prefix, std::strlen(prefix)) == 0) out.push_back(dir_ + "/" + e->d_name);
      closedir(d);
    }
    // readdir promises no order. Sorting makes files.back() in Run the file with the greatest
    // name; the comparison is of text, so a number 10 would stand before 2.
    std::sort(out.begin(), out.end());
    return out;
  }

  tk::TzPin pin_{"Europe/Berlin"};
  std::string settings_;  // in the test's folder, named in SetUp
  int bias_ = 0;
};

// Builds n values one hour of elapsed time apart, the i-th being value(i). The steps are UTC
// seconds, so 25 of them fill the long October day. A lambda passed as value must have no
// captures.
std::vector<std::pair<uint32_t, double>> Hours(uint32_t t0, int n, double (*value)(int)) {
  std::vector<std::pair<uint32_t, double>> v;
  for (int i = 0; i < n; ++i) v.emplace_back(t0 + static_cast<uint32_t>(i) * 3600, value(i));
  return v;
}

// With an empty settings file and no keys the job still makes a report: code 30817 for the day
// before the clock's. It writes the settings it used back into the file.
TEST_F(Reports, EmptySettingsGetDefaultsAndYesterdaysHourlyReport) {
  Write(settings_, "");
  const std::string text = Text("");
  // Yesterday of the clock (2020-09-13), one line per hourly parameter.
  EXPECT_EQ(text.substr(0, 30), "((//30817:200912:obj:alpha:++\r");
  EXPECT_NE(text.find("\r\n(E1):0:"), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 6), "==))\r\n");
  const std::string saved = Read(settings_);
  EXPECT_NE(saved.find("<makets obj=\"obj\" subj=\"alpha\">"), std::string::npos) << saved;
  EXPECT_NE(saved.find("<maket code=\"30817\" koeff=\"1.0\" digits=\"-1\">"), std::string::npos);
  // The line made for the parameter takes its name from ShortName, par1 from ObjId and descr from
  // Name of the row inserted in SetUp.
  EXPECT_NE(saved.find("name=\"E1\" par1=\"10\" descr=\"Energy hourly\""), std::string::npos);
}

// Settings and report are both passed as mem blocks cast to char*. The empty input block receives
// the default settings, and the single XML declaration shows that they are in it once.
TEST_F(Reports, MemInputHoldsOneDocumentAfterDefaults) {
  mem in, out;
  MemInit(&in);
  MemInit(&out);
  ASSERT_EQ(TesmoraXML2(9, reinterpret_cast<char*>(&in), reinterpret_cast<char*>(&out), Record,
                        "CODE=30818 DATE=20150310T12", nullptr),
            1)
      << Last();
  const std::string doc(MemPtr(&in), MemLen(&in));
  EXPECT_EQ(Count(doc, "<?xml"), 1) << doc;
  EXPECT_NE(doc.find("par5=\"0\""), std::string::npos);
  const std::string text(MemPtr(&out), MemLen(&out));
  // Code 30818 writes the date as month and day, 0310, where 30817 writes 150310. Of the six
  // colons behind the name one opens the line and five close five empty fields.
  EXPECT_EQ(text, "((//30818:0310:obj:alpha:++\r\n(line1)::::::\r\n==))\r\n");
  MemFree(&in);
  MemFree(&out);
}

TEST_F(Reports, HourlySlotsOnDaysOf23And25Hours) {
  Template("<maket code=\"30817\"><line name=\"E\" par1=\"10\"/></maket>");
  Store(10, {{kMar29, 1.25}, {kMar29 + 3600, 2.5}});
  Store(10, Hours(kOct25, 25, [](int i) { return i + 1.0; }));
  // A local day has 24 slots. Three are written out in the March lines (00, 01 and the skipped
  // 02), which leaves 21 empty ones, a colon each. With MODES=128 the skipped slot is dropped and
  // 2 + 21 = 23 remain.
  const std::string empty21(21, ':');
  // The first number of a line is the total, then come the slots. In October hour i holds i + 1,
  // so the total is 1 + ... + 25 = 325 in all three lines. The value 4 of the repeated hour is
  // added to 3, kept in its place, or with MODES=64 moved behind 25.
  struct Case {
    const char* keys;
    std::string line;
  } cases[] = {
      // The skipped hour reads 0 without bit 8.
      {"DATE=20150329T12", "(E):3.75:1.25:2.5:0:" + empty21},
      {"DATE=20150329T12 MODES=8192", "(E):3.75:1.25:2.50:0.00:" + empty21},
      {"DATE=20150329T12 MODES=128", "(E):3.75:1.25:2.5:" + empty21},
      // Local slots sum the repeated hour (3 + 4), UTC slots keep it apart.
      {"DATE=20151025T12",
       "(E):325:1:2:7:5:6:7:8:9:10:11:12:13:14:15:16:17:18:19:20:21:22:23:24:25:"},
      {"DATE=20151025T12 MODES=32",
       "(E):325:1:2:3:4:5:6:7:8:9:10:11:12:13:14:15:16:17:18:19:20:21:22:23:24:25:"},
      {"DATE=20151025T12 MODES=64",
       "(E):325:1:2:3:5:6:7:8:9:10:11:12:13:14:15:16:17:18:19:20:21:22:23:24:25:4:"},
  };
  for (const Case& c : cases) {
    const std::string text = Text(c.keys);
    const size_t at = text.find("(E):");
    ASSERT_NE(at, std::string::npos) << c.keys << ": " << text;
    EXPECT_EQ(text.substr(at, text.find("\r\n", at) - at), c.line) << c.keys;
  }
}

TEST_F(Reports, CarryConditionTotalsAndOptions) {
  // 0.4 rounds to 0, but three of them sum to 1.2. With MODES=16 the remainder goes on to the next
  // hour: 0.4 gives 0, 0.8 gives 1 and leaves -0.2, then 0.2 gives 0. Without it the hours all
  // give 0, and the total is that of the rounded hours, 0 and not 1.
  Store(10, {{kMar10, 0.4}, {kMar10 + 3600, 0.4}, {kMar10 + 7200, 0.4}});
  // Object 12 is par2 of the fourth case, where its first reading of the day replaces the total:
  // 120.5 * 10 = 1205. The hours give 0.4 * 10 = 4, so the line's factor stands in place of the
  // template's 3 and is not multiplied by it.
  Store(12, {{kMar10 + 60, 120.5}, {kMar10 + 7200, 130}});
  struct Case {
    const char* maket;
    const char* keys;
    const char* line;
  } cases[] = {
      {"<maket code=\"30817\" digits=\"0\"><line name=\"E\" par1=\"10\"/></maket>", "MODES=16", "(E):1:0:1:0:"},
      {"<maket code=\"30817\" digits=\"0\"><line name=\"E\" par1=\"10\"/></maket>", "", "(E):0:0:0:0:"},
      {"<maket code=\"30817\" cond=\"0\"><line name=\"E\" par1=\"10\"/></maket>", "MODES=256", "(E):0:0:0:0:0:"},
      {"<maket code=\"30817\" koeff=\"3\"><line name=\"E\" par1=\"10\" par2=\"12\" koeff=\"10\"/></maket>", "",
       "(E):1205:4:4:4:"},
      {"<maket code=\"30817\"><line name=\"E\" par1=\"10\"/></maket>", "MODES=3", "(E):1,2:0,4[A=O;]:0,4[A=O;]"},
  };
  for (const Case& c : cases) {
    Template(c.maket);
    const std::string text = Text(std::string("DATE=20150310T12 ") + c.keys);
    EXPECT_NE(text.find(std::string("\r\n") + c.line), std::string::npos) << c.maket << " " << c.keys << "\n"
                                                                           << text;
  }
}

TEST_F(Reports, ReadingsAndFirstValues) {
  Store(10, {{kMar10 + 3600, 7}, {kMar10 + 7200, 8.25}});
  Store(12, {{kMar10 - 600, 99}, {kMar10 + 600, 12.5}});
  Template(
      "<maket code=\"30818\"><line name=\"L\" par1=\"12\" par2=\"10\" par4=\"10\"/></maket>"
      "<maket code=\"817\"><line name=\"F\" par1=\"10\"/></maket>");
  // Takes the first value from midnight on: 12.5 of 00:10 for par1 and 7 of 01:00 for par2. The
  // line ends after these two fields although par4 is set.
  EXPECT_NE(Text("CODE=30818 DATE=20150310T12").find("\r\n(L):12.5:7:\r\n"), std::string::npos);
  // The counter now gives its last reading before midnight, 99, with the time 23:50 behind it.
  // Object 10 has nothing before midnight and still gives 7 of 01:00. 4097 is 4096 + 1.
  EXPECT_NE(Text("CODE=30818 DATE=20150310T12 MODES=4097").find("\r\n(L):99[T=23_50]:7[T=01_00]:\r\n"),
            std::string::npos);
  EXPECT_NE(Text("CODE=817 DATE=20150310T12").find("\r\n(F):7:\r\n"), std::string::npos);
  EXPECT_NE(Text("CODE=817 DATE=20150310T12 MODES=8").find("\r\n(F):8.25:\r\n"), std::string::npos);
}

TEST_F(Reports, AppendingKeepsOneEnvelope) {
  Template("<maket code=\"30817\"><line name=\"E\" par1=\"10\"/></maket>");
  Text("DATE=20150310T12");
  // MODES=512 adds the second day inside the envelope of the first report: one opening and one
  // closing remain, while the header lines, which end in ++, are two.
  const std::string text = Text("DATE=20150311T12 MODES=512");
  EXPECT_EQ(Count(text, "(("), 1) << text;
  EXPECT_EQ(Count(text, "))"), 1);
  EXPECT_EQ(Count(text, "++\r\n"), 2);
  EXPECT_LT(text.find("150310"), text.find("150311"));
}

// docs/xml.md writes the option bits in hexadecimal: they are taken so.
TEST_F(Reports, HexadecimalModesAppendToTheReport) {
  Template("<maket code=\"30817\"><line name=\"E\" par1=\"10\"/></maket>");
  Text("DATE=20150310T12");
  const std::string text = Text("DATE=20150311T12 MODES=0x200");
  EXPECT_EQ(Count(text, "(("), 1) << text;
  EXPECT_EQ(Count(text, "++\r\n"), 2) << text;
  // 0X2000 is 8192, and CODE may carry a plus sign. Neither call has the bit 512, so the report is
  // replaced, and the order in which the arguments are evaluated does not matter.
  EXPECT_EQ(Text("DATE=20150311T12 MODES=0X2000 CODE=+30817"), Text("DATE=20150311T12 MODES=8192"));
}

// A numeric key that is no whole number refuses the report: nothing is
// written, the settings stay as they were.
TEST_F(Reports, KeysThatAreNoNumberRefuseTheReport) {
  Template("<maket code=\"30817\"><line name=\"E\" par1=\"10\"/></maket>");
  const std::string settings = Read(settings_);
  // Some cases look like numbers and are still refused. 0x7861 is 30817, so it fails for its form
  // and not its value; 0x has no digits; 99999999999 is beyond 4294967295, the largest value of 32
  // bits.
  const struct {
    const char* keys;
    const char* error;
  } cases[] = {
      {"CODE=abc", "CODE='abc' is no number"},
      {"CODE=30817x", "CODE='30817x' is no number"},
      {"CODE=0x7861", "CODE='0x7861' is no number"},  // decimal only
      {"MODES=zz", "MODES='zz' is no number"},
      {"MODES=0x200g", "MODES='0x200g' is no number"},
      {"MODES=1.5", "MODES='1.5' is no number"},
      {"MODES=0x", "MODES='0x' is no number"},
      {"MODES=99999999999", "MODES='99999999999' is no number"},
      // A code no report is made for: the file stays as it was.
      {"CODE=4711", "CODE=4711: no such report (817, 30817, 30818, 30900 or 30917)"},
      {"CODE=80020", "CODE=80020: no such report (817, 30817, 30818, 30900 or 30917)"},
  };
  for (const auto& c : cases) {
    // The word old is a marker: if the file were opened for writing before the keys are checked,
    // it would be gone.
    Write(Path("report.txt"), "old");
    texts.clear();
    EXPECT_EQ(Job(9, settings_.c_str(), Path("report.txt").c_str(), (std::string("DATE=20150310T12 ") + c.keys).c_str()),
              -1)
        << c.keys;
    EXPECT_EQ(Last(), c.error);
    EXPECT_EQ(Read(Path("report.txt")), "old") << c.keys;
    EXPECT_EQ(Read(settings_), settings) << c.keys;
  }
}

// The numbers of the templates are whole (a factor a decimal number):
// "10abc" read as object 10, or a code "30817x" as 30817, would report
// something else. One that is not refuses the report as a bad key does:
// nothing is written, the settings stay as they were.
TEST_F(Reports, TemplateNumbersThatAreNoNumberRefuseTheReport) {
  Store(10, {{kMar10, 0.4}, {kMar10 + 3600, 0.4}});
  // Numbers are checked in templates the run does not use as well: 30817 is asked for, and a bad
  // code in another template before or behind it still refuses. A space behind the digits, a
  // decimal comma, a hexadecimal factor and inf count as no number.
  const struct {
    const char* makets;  // attributes of the section
    const char* maket;
    const char* keys;
    const char* error;
  } cases[] = {
      {"", "<maket code=\"30817x\"><line name=\"E\" par1=\"10\"/></maket>", "", "maket.code='30817x' is no number"},
      {"", "<maket code=\"x\"/><maket code=\"30817\"><line name=\"E\" par1=\"10\"/></maket>", "",
       "maket.code='x' is no number"},
      {"", "<maket code=\"30817\"><line name=\"E\" par1=\"10\"/></maket><maket code=\"817 \"/>", "",
       "maket.code='817 ' is no number"},
      {"", "<maket code=\"30817\"><line name=\"E\" par1=\"10abc\"/></maket>", "", "line.par1='10abc' is no number"},
      {"", "<maket code=\"30817\"><line name=\"E\" par1=\"10\" par2=\"12x\"/></maket>", "",
       "line.par2='12x' is no number"},
      {"", "<maket code=\"30818\"><line name=\"L\" par1=\"12\" par2=\"1x\"/></maket>", "CODE=30818",
       "line.par2='1x' is no number"},
      {"", "<maket code=\"30817\"><line name=\"E\" par1=\"10\" koeff=\"0x10\"/></maket>", "",
       "line.koeff='0x10' is no number"},
      {"", "<maket code=\"30817\" koeff=\"2,5\"><line name=\"E\" par1=\"10\"/></maket>", "",
       "maket.koeff='2,5' is no number"},
      {"", "<maket code=\"30817\" digits=\"1.5\"><line name=\"E\" par1=\"10\"/></maket>", "",
       "maket.digits='1.5' is no number"},
      {" digits=\"-1x\"", "<maket code=\"30817\"><line name=\"E\" par1=\"10\"/></maket>", "",
       "makets.digits='-1x' is no number"},
      {" koeff=\"inf\"", "<maket code=\"30817\"><line name=\"E\" par1=\"10\"/></maket>", "",
       "makets.koeff='inf' is no number"},
  };
  for (const auto& c : cases) {
    Write(settings_, std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><tesmoraxml><profile><makets obj=\"O\"") +
                         c.makets + ">" + c.maket + "</makets></profile></tesmoraxml>");
    const std::string settings = Read(settings_);
    Write(Path("report.txt"), "old");
    texts.clear();
    EXPECT_EQ(Job(9, settings_.c_str(), Path("report.txt").c_str(), (std::string("DATE=20150310T12 ") + c.keys).c_str()),
              -1)
        << c.maket;
    EXPECT_EQ(Last(), c.error);
    EXPECT_EQ(Read(Path("report.txt")), "old") << c.maket;
    EXPECT_EQ(Read(settings_), settings) << c.maket;
  }
  // Whole numbers and decimal factors stand; an empty object id of a
  // reading is an empty field, as before.
  Template("<maket code=\"30817\" koeff=\"2.5\" digits=\"1\"><line name=\"E\" par1=\"10\"/></maket>"
           "<maket code=\"30818\"><line name=\"L\" par1=\"\" par2=\"10\"/></maket>");
  // 0.4 * 2.5 = 1 for both hours, so the total is 2. With digits=1 and MODES=8192 they are written
  // as 1.0 and 2.0.
  EXPECT_NE(Text("DATE=20150310T12 MODES=8192").find("\r\n(E):2.0:1.0:1.0:"), std::string::npos)
      << Read(Path("report.txt"));
  EXPECT_NE(Text("CODE=30818 DATE=20150310T12").find("\r\n(L)::0.4:\r\n"), std::string::npos)
      << Read(Path("report.txt"));
}

// A text report reads one template of its code: a second of the same code
// (in any case of `maket`) refuses the report by name before the report or
// the settings are touched, instead of being passed over. Templates of other
// codes stand beside it.
TEST_F(Reports, ASecondTemplateOfTheCodeRefusesTheReport) {
  Store(10, {{kMar10, 0.4}});
  const std::string line = "<line name=\"E\" par1=\"10\"/>";
  // The count in the error takes in the capital MAKET, which makes three in the second case. In
  // the last case three templates stand together, but one of them has the code asked for, 30817 by
  // default.
  const struct {
    const char* keys;
    std::string makets;
    const char* error;  // "" when the report is made
  } cases[] = {
      {"", "<maket code=\"30817\">" + line + "</maket><maket code=\"30817\" koeff=\"2\">" + line + "</maket>",
       "ACTION=9 reads one 'maket' of code 30817; the section 'makets' holds 2: the job is refused, nothing was done"},
      {"CODE=30818 ", "<maket code=\"30818\"/><MAKET code=\"30818\"/><maket code=\"30818\"/>",
       "ACTION=9 reads one 'maket' of code 30818; the section 'makets' holds 3: the job is refused, nothing was done"},
      {"", "<maket code=\"30817\">" + line + "</maket><maket code=\"30818\"/><maket code=\"817\"/>", ""},
  };
  for (const auto& c : cases) {
    Template(c.makets);
    const std::string settings = Read(settings_);
    Write(Path("report.txt"), "old");
    texts.clear();
    const int r = Job(9, settings_.c_str(), Path("report.txt").c_str(), (std::string(c.keys) + "DATE=20150310T12").c_str());
    if (*c.error) {
      EXPECT_EQ(r, -1) << c.makets;
      EXPECT_EQ(Last(), c.error);
      EXPECT_EQ(Read(Path("report.txt")), "old") << c.makets;
      EXPECT_EQ(Read(settings_), settings) << c.makets;
    } else {
      EXPECT_EQ(r, 1) << c.makets << " " << Last();
      EXPECT_NE(Read(Path("report.txt")).find("\r\n(E):0.4:"), std::string::npos) << Read(Path("report.txt"));
    }
  }
}

// These errors differ from the refusals above: the job returns -1 as well, but the report file is
// written and ends with the error text. Object 77 is not in TB_Objects.
TEST_F(Reports, FailuresEndTheReportWithTheirText) {
  struct Case {
    const char* maket;
    const char* keys;
    const char* error;
  } cases[] = {
      {"<maket code=\"30817\"><line par1=\"10\"/></maket>", "", "ERROR attribute 'name' absent in shablon"},
      {"<maket code=\"30817\"><line name=\"E\"/></maket>", "", "ERROR attribute 'par1' absent in shablon"},
      {"<maket code=\"30817\"><line name=\"E\" par1=\"77\"/></maket>", "", "ERROR unknown ObjId"},
  };
  for (const Case& c : cases) {
    Template(c.maket);
    const std::string text = Text(std::string("DATE=20150310T12 ") + c.keys, -1);
    EXPECT_EQ(Last(), c.error);
    EXPECT_EQ(text.substr(text.size() - std::strlen(c.error)), c.error);
  }
}

// ---- 80020 and 51070

class RusReports : public Reports {
 protected:
  void Settings(const std::string& makets) {
    Write(settings_, "<?xml version=\"1.0\" encoding=\"UTF-8\"?><tesmoraxml><profile><makrus inn=\"777\">" +
                         makets + "</makrus></profile></tesmoraxml>");
  }
  // The job makes up its own file name in the folder of out.xml, so the file is found by its
  // prefix. With several matches the last by name is read, so a test with more runs puts the
  // message number into the prefix.
  std::string Run(const std::string& keys, const char* prefix) {
    EXPECT_EQ(Job(15, settings_.c_str(), Path("out.xml").c_str(), keys.c_str()), 1) << Last();
    std::vector<std::string> files = Files(prefix);
    EXPECT_FALSE(files.empty());
    if (files.empty()) return "";
    // xmllint has to be installed. Its exit code 0 means that the XML is well-formed; no schema is
    // checked here.
    const std::string cmd = "xmllint --noout '" + files.back() + "' 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << files.back();
    return Read(files.back());
  }
};

constexpr char k80020[] =
    "<maket code=\"80020\" inn=\"A1\" name=\"Area\"><measuringpoint code=\"5\" name=\"P\">"
    "<measuringchannel code=\"01\" desc=\"Ch\" par1=\"11\"/></measuringpoint></maket>";

// Stores two of the 48 half-hours, one of them with the value 0. A stored 0 has status 0, while a
// missing value is written as 0 with status 1, so the status tells them apart: 48 - 2 = 46 are
// missing.
TEST_F(RusReports, Message80020OfAnOrdinaryDay) {
  Settings(k80020);
  Store(11, {{kMar10, 0}, {kMar10 + 1800, 1.5}});
  const std::string m = Run("DATE=2015-03-10", "80020_777_20150310_1_AIIS");
  EXPECT_NE(m.find("<message class=\"80020\" xmlns:ms=\"urn:schemas-microsoft-com:xslt\" version=\"2\" number=\"1\""),
            std::string::npos) << m;
  EXPECT_EQ(Count(m, "<period "), 48);
  EXPECT_EQ(Count(m, "summer="), 0);
  EXPECT_NE(m.find("<daylightsavingtime>0</daylightsavingtime>"), std::string::npos);
  EXPECT_NE(m.find("<period end=\"0030\" start=\"0000\">"), std::string::npos) << m;
  EXPECT_EQ(Count(m, "<value status=\"0\">0</value>"), 1);
  EXPECT_EQ(Count(m, "<value status=\"0\">1.5</value>"), 1);
  EXPECT_EQ(Count(m, "<value status=\"1\">0</value>"), 46);
  EXPECT_NE(m.find("<period end=\"0000\" start=\"2330\">"), std::string::npos);
  EXPECT_NE(m.find("subject=\"777_1\""), std::string::npos);
  // The next run has the next number and a file of its own.
  Run("DATE=2015-03-10", "80020_777_20150310_2_AIIS");
  EXPECT_EQ(Files("80020_").size(), 2u);
  // The settings hold the number of the next message: after the messages 1 and 2 it is 3.
  EXPECT_NE(Read(settings_).find("number=\"3\""), std::string::npos) << Read(settings_);
}

// The XML report reads every template of its code: two of code 80020 are
// two areas of one message, none passed over.
TEST_F(RusReports, EveryTemplateOfTheCodeIsAnArea) {
  Settings(std::string(k80020) + k80020);
  const std::string m = Run("DATE=2015-03-10", "80020_777_20150310_1_AIIS");
  EXPECT_EQ(Count(m, "<area"), 2) << m;
}

TEST_F(RusReports, Message80020OfTheLongDayCountsInUtc) {
  Settings(k80020);
  const std::string m = Run("DATE=2015-10-25", "80020_777_20151025");
  EXPECT_EQ(Count(m, "<period "), 50);
  EXPECT_NE(m.find("<daylightsavingtime>2</daylightsavingtime>"), std::string::npos);
  // 00:00 to 02:30 summer time, then the repeated hour again.
  EXPECT_EQ(Count(m, "summer=\"1\""), 6);
  EXPECT_EQ(Count(m, "start=\"0200\""), 2);
}

TEST_F(RusReports, Message80020OfTheShortDayHasNoValuesForTheSkippedHour) {
  Settings(k80020);
  // 00:00 and 01:00 winter time, 03:00 summer time.
  Store(11, {{kMar29, 1.0}, {kMar29 + 3600, 2.0}, {kMar29 + 7200, 3.0}});
  std::string m = Run("DATE=2015-03-29", "80020_777_20150329");
  m = std::regex_replace(m, std::regex(">\\s+<"), "><");
  // 23 hours have 46 half-hours, yet the message has 48: the skipped ones from 0200 and 0230 are
  // written too, with status 1.
  EXPECT_EQ(Count(m, "<period "), 48);
  EXPECT_NE(m.find("<daylightsavingtime>2</daylightsavingtime>"), std::string::npos);
  for (const char* start : {"0200", "0230"})
    EXPECT_NE(m.find(std::string("start=\"") + start + "\"><value status=\"1\">0</value>"), std::string::npos)
        << start << "\n" << m;
  EXPECT_NE(m.find("start=\"0300\" summer=\"1\"><value status=\"0\">3</value>"), std::string::npos) << m;
  EXPECT_EQ(Count(m, "<value status=\"0\">"), 3);
  EXPECT_EQ(Count(m, "<value status=\"1\">0</value>"), 45);
}

TEST_F(RusReports, Package51070Flows) {
  // The bias counts minutes west of UTC, so -120 is written as GMT+2. The text follows this
  // variable and not the pinned zone, where this midnight is UTC+1.
  TZoneBias = -120;
  Store(10, Hours(kMar29, 23, [](int) { return 2.0; }));
  Settings(
      "<maket code=\"51070\"><group code=\"G1\" par1=\"10\"><flow period=\"3600\" koeff=\"3\"/></group>"
      "<group code=\"G2\" mask=\"1\" par1=\"10\"><flow/></group></maket>");
  // SELECTOR=2 shares no bit with the mask 1, so group G2 is passed over, while G1 has no mask and
  // stays. Its hours give 2 * 3 = 6.
  const std::string m = Run("CODE=51070 DATE=2015-03-29 SELECTOR=2", "d51070777");
  EXPECT_NE(m.find("<package class=\"51070\" version=\"1\" sender=\"777\""), std::string::npos) << m;
  EXPECT_EQ(Count(m, "<flow "), 23) << m;
  // One zone text stands outside the flows, and the 23 flows have two apiece, in begin and in end.
  EXPECT_EQ(Count(m, "GMT+2\""), 1 + 2 * 23);
  EXPECT_EQ(Count(m, "code=\"G2\""), 0);
  EXPECT_EQ(Count(m, "power=\"6\""), 23);
  EXPECT_NE(m.find("<flow begin=\"201503290000GMT+2\" end=\"201503290100GMT+2\""), std::string::npos) << m;
  bool skipped = false;
  for (const std::string& t : texts) skipped |= t == "Пропускаем 'group', несовпадение маски";
  EXPECT_TRUE(skipped);
}

TEST_F(RusReports, Package51070OffsetsAndSubPeriods) {
  Settings(
      "<maket code=\"51070\"><adjacent code-from=\"G1\" code-to=\"G3\" mask=\"6\" par1=\"10\">"
      "<flow ofs_begin=\"HOUR0\" ofs_end=\"HOUR3\" period=\"7200\"/></adjacent></maket>");
  // The mask 6 is 4 + 2 and shares the bit 2 with SELECTOR. HOUR0 to HOUR3 spans 01:00 to 04:00,
  // counted from the time in DATE, and periods of two hours start at 01:00 and 03:00. The second
  // is not cut at 04:00.
  const std::string m = Run("CODE=51070 DATE=2015-03-10T01:00 SELECTOR=2", "d51070777");
  EXPECT_EQ(Count(m, "<flow "), 2) << m;
  // The second sub-period ends past the interval's end.
  EXPECT_NE(m.find("<flow begin=\"201503100300GMT+0\" end=\"201503100500GMT+0\" power=\"\"/>"), std::string::npos);
  EXPECT_EQ(Count(m, "power=\"\""), 2);
}

TEST_F(RusReports, ZoneTextWestOfUtc) {
  TZoneBias = 300;
  Settings("<maket code=\"51070\"/>");
  EXPECT_NE(Run("CODE=51070 DATE=2015-03-10", "d51070777").find("GMT-5\""), std::string::npos);
}

// DATE names one day, and the numbers are whole: anything else refuses the
// message before it is numbered or written.
TEST_F(RusReports, BadDatesAndNumbersWriteNothing) {
  Settings(k80020);
  const std::string settings = Read(settings_);
  // 20250230 has the form of a date, but February has no 30th; 2025 and 202501 name no day. The
  // keyword is wanted in capitals, so day1 is refused.
  const struct {
    const char* keys;
    const char* error;
  } cases[] = {
      {"DATE=20250101xyz", "DATE='20250101xyz': no such time"},
      {"DATE=2025", "DATE='2025': no such time"},
      {"DATE=20251", "DATE='20251': no such time"},
      {"DATE=202501", "DATE='202501': no such time"},
      {"DATE=2025-01", "DATE='2025-01': no such time"},
      {"DATE=20250230", "DATE='20250230': no such time"},
      {"DATE=day1", "DATE='day1': no such time"},
      {"DATE=DAY1x", "DATE='DAY1x': no such time"},
      {"CODE=abc DATE=20250101", "CODE='abc' is no number"},
      {"MODES=32x DATE=20250101", "MODES='32x' is no number"},
      {"CODE=51070 SELECTOR=2x DATE=20250101", "SELECTOR='2x' is no number"},
  };
  for (const auto& c : cases) {
    texts.clear();
    EXPECT_EQ(Job(15, settings_.c_str(), Path("out.xml").c_str(), c.keys), -1) << c.keys;
    EXPECT_EQ(Last(), c.error);
    EXPECT_TRUE(Files("80020_").empty()) << c.keys;
    EXPECT_TRUE(Files("d51070").empty()) << c.keys;
    EXPECT_EQ(Read(settings_), settings) << c.keys;
  }
  // The day's forms that remain: a whole date, a keyword, hexadecimal bits.
  Run("DATE=20150310", "80020_777_20150310_1_AIIS");
  // The message numbers run on over different days. That the run before this one got 1 shows that
  // no refused run took a number.
  Run("DATE=2015.03.10T12:00 MODES=0x20", "80020_777_20150310_2_AIIS");
  Run("DATE=LASTDAY", "80020_777_20200912_3_AIIS");
  Run("DATE=DAY2", "80020_777_20200911_4_AIIS");
}

// The numbers of the 80020 and 51070 templates are whole (factors of a
// channel decimal): one that is not refuses the message before it is
// numbered or written, and the settings stay as they were.
TEST_F(RusReports, TemplateNumbersThatAreNoNumberWriteNothing) {
  // The base of the 51070 cases. A case breaks one number in it with replace: find gives the
  // place, and a length of 0 inserts an attribute without removing anything.
  const std::string flow51070 = "<maket code=\"51070\"><group code=\"G1\" par1=\"10\"><flow period=\"3600\"/></group></maket>";
  // 2147483647 is a whole number, but the largest of a signed 32-bit int, so the number after it
  // would not fit. A flow factor of 2.5 is refused because flows take whole factors.
  const struct {
    const char* makrus;  // attributes of the section
    std::string makets;
    const char* keys;
    const char* error;
  } cases[] = {
      {" number=\"5x\"", k80020, "", "makrus.number='5x' is no number"},
      {" number=\"2147483647\"", k80020, "", "makrus.number='2147483647' is no number"},
      {" koeff=\"1x\"", k80020, "", "makrus.koeff='1x' is no number"},
      {"", std::string(k80020).replace(std::string(k80020).find("80020"), 5, "80020x"), "",
       "maket.code='80020x' is no number"},
      {"", std::string(k80020).replace(std::string(k80020).find("par1=\"11\""), 9, "par1=\"11x\""), "",
       "measuringchannel.par1='11x' is no number"},
      {"", std::string(k80020).replace(std::string(k80020).find("par1="), 0, "koeff=\"abc\" "), "",
       "measuringchannel.koeff='abc' is no number"},
      {"", std::string(k80020).replace(std::string(k80020).find("name=\"P\""), 0, "digits=\"2x\" "), "",
       "measuringpoint.digits='2x' is no number"},
      {"", std::string(flow51070).replace(flow51070.find("par1"), 0, "mask=\"1x\" "), "CODE=51070",
       "group.mask='1x' is no number"},
      {"", std::string(flow51070).replace(flow51070.find("\"10\""), 4, "\"10x\""), "CODE=51070",
       "group.par1='10x' is no number"},
      {"", std::string(flow51070).replace(flow51070.find("3600"), 4, "3600s"), "CODE=51070",
       "flow.period='3600s' is no number"},
      {"", std::string(flow51070).replace(flow51070.find("/>"), 0, " koeff=\"3x\""), "CODE=51070",
       "flow.koeff='3x' is no number"},
      {"", std::string(flow51070).replace(flow51070.find("/>"), 0, " koeff=\"2.5\""), "CODE=51070",
       "flow.koeff='2.5' is no number"},
      {"", std::string(flow51070).replace(flow51070.find("par1"), 0, "koeff=\"0x3\" "), "CODE=51070",
       "group.koeff='0x3' is no number"},
  };
  for (const auto& c : cases) {
    Write(settings_, "<?xml version=\"1.0\" encoding=\"UTF-8\"?><tesmoraxml><profile><makrus inn=\"777\"" +
                         std::string(c.makrus) + ">" + c.makets + "</makrus></profile></tesmoraxml>");
    const std::string settings = Read(settings_);
    texts.clear();
    EXPECT_EQ(Job(15, settings_.c_str(), Path("out.xml").c_str(), (std::string("DATE=20150310 ") + c.keys).c_str()),
              -1)
        << c.error;
    EXPECT_EQ(Last(), c.error);
    EXPECT_TRUE(Files("80020_").empty()) << c.error;
    EXPECT_TRUE(Files("d51070").empty()) << c.error;
    EXPECT_EQ(Read(settings_), settings) << c.error;
  }
  // Whole numbers stand: a flow takes the template's "1.0" as the factor 1.
  Store(10, Hours(kMar10, 24, [](int) { return 2.0; }));
  Write(settings_, "<?xml version=\"1.0\" encoding=\"UTF-8\"?><tesmoraxml><profile><makrus inn=\"777\" number=\"7\">"
                   "<maket code=\"51070\" koeff=\"1.0\"><group code=\"G1\" mask=\"3\" par1=\"10\">"
                   "<flow period=\"3600\"/></group></maket>" +
                       std::string(k80020) + "</makrus></profile></tesmoraxml>");
  EXPECT_EQ(Count(Run("CODE=51070 DATE=2015-03-10 SELECTOR=2", "d51070777"), "power=\"2\""), 24);
  // Both codes draw on the one counter of the section: the 51070 package took 7, so this message
  // gets 8.
  Run("DATE=2015-03-10", "80020_777_20150310_8_AIIS");
}

// The sender and system codes hold slashes and double dots. In the file name a slash and the first
// dot of a pair become underscores: ../x gives _._x and a/../b gives a__._b.
TEST_F(RusReports, MemOutputAndSafeFileNames) {
  Write(settings_, "<?xml version=\"1.0\" encoding=\"UTF-8\"?><tesmoraxml><profile>"
                   "<makrus inn=\"../x\" aiis=\"a/../b\"/></profile></tesmoraxml>");
  mem out;
  MemInit(&out);
  // With a mem block as output the message goes into the block. It still takes number 1, which is
  // why the file further down has 2.
  ASSERT_EQ(TesmoraXML2(15, settings_.c_str(), reinterpret_cast<char*>(&out), Record, "DATE=2015-03-10", nullptr), 1)
      << Last();
  const std::string doc(MemPtr(&out), MemLen(&out));
  EXPECT_NE(doc.find("<message class=\"80020\""), std::string::npos) << doc;
  MemFree(&out);
  // A file beside the output, whatever the sender code and system code say.
  ASSERT_EQ(Job(15, settings_.c_str(), Path("out.xml").c_str(), "DATE=2015-03-10"), 1) << Last();
  EXPECT_EQ(Files("80020_").size(), 1u);
  EXPECT_TRUE(Exists(Path("80020__._x_20150310_2_a__._b.xml")));
}

}  // namespace
