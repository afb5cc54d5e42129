// ACTION 0: stored values of the block store exported as value lines.
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "Cp1251.h"
#include "base/mem.h"
#include "cache/GetOIdInfo.h"
#include "db/Add2Trend.h"
#include "db/quvdb.h"
#include "tests/TesmoraXmlFixture.h"

namespace {

// 2015-07-02 10:00:00 UTC
constexpr uint32_t kH10 = 1435795200 + 10 * 3600;

// Devices and parameters in the configuration database and values in the
// block store; saved after each value when `saveEach`, else once.
class ExportFixture : public XmlJobTest {
 protected:
  // One value to store: parameter id, time in seconds since 1970, and the value itself.
  struct Point {
    uint32_t oid, t;
    double v;
  };
  // The order matters: GetOIdInfo() reads the configuration, so the SQL has to be in the database
  // first, and the values come last. A failed ASSERT leaves only this function, but since Load()
  // runs from SetUp(), googletest then skips the test body.
  void Load(const char* configuration, const std::vector<Point>& values, bool saveEach) {
    Sql(DbFile("TESMORACNF"), configuration);
    tesmora cnf;
    cnf.Open("TesmoraCNF");
    ASSERT_EQ(GetOIdInfo(&cnf, kKindDevice), 1);
    ASSERT_EQ(GetOIdInfo(&cnf, kKindParam), 1);
    tesmora data;
    data.Open("Tesmora");
    quvdb store;
    store.SetDB(data.Block());
    for (const Point& v : values) {
      // The time is passed twice, as the value's own time and again as the last argument. The
      // status argument is the same for all values, so no test here can depend on differing ones.
      ASSERT_EQ(store.Add(v.oid, v.t, v.v, 3, v.t), 0);
      // DataExport saves after each value and ExportBytes once after all of them. Both must export
      // the same kind of lines, so the export may not depend on how the values were grouped when
      // saved.
      if (saveEach) {
        ASSERT_EQ(store.Save(), 1);
      }
    }
    if (!saveEach) {
      ASSERT_EQ(store.Save(), 1);
    }
  }
};

// Tests that look for fragments of the answer, converted back to CP1251. ExportBytes further down
// compares whole answers byte for byte instead.
class DataExport : public ExportFixture {
 protected:
  void SetUp() override {
    ExportFixture::SetUp();
    // The data is chosen for the value lines. Parameter 5 has a period of 1800 s and values at
    // 10:00, 10:30 and 11:30, so 11:00 is a gap. Parameter 6 has period 0 and values at 10:15 and
    // 10:25. Parameter 7 has no values. SN''2 is SQL quoting for the serial SN'2.
    Load(R"(
INSERT INTO TB_Devices(DevId,IsBranch,SerialNumb,Name,Type,ConnId,TmFrom) VALUES
 (1,0,'SN-1','Meter one',7,0,0), (2,0,'SN''2','Quote',8,0,0);
INSERT INTO TB_Dim(DimId,IsBranch,Name) VALUES (1,0,'kWh');
INSERT INTO TB_Objects(ObjId,Type,DevId,Name,ShortName,MemInd,Period,Calc,Formula,DimId,Parent,Koeff) VALUES
 (100,0,0,'Plant','',0,0,0,'',0,0,1),
 (101,0,1,'Meter one','SN-1',0,0,0,'',0,100,1),
 (5,1,1,'Energy','',1000,1800,0,'',1,100,1),
 (6,1,1,'Voltage','',1004,0,0,'',0,100,1),
 (7,1,1,'Calc','',1008,3600,1,'x+1',0,101,1),
 (8,1,2,'Other','',1000,1800,0,'',0,0,1);
)",
         {
        // half hours with one missing, then the next day
        {5, kH10, 1}, {5, kH10 + 1800, 2}, {5, kH10 + 5400, 4}, {5, kH10 + 86400, 5},
        // current values at any time
        {6, kH10 + 900, 7}, {6, kH10 + 1500, 7.25},
        {8, kH10, 9},
         },
         true);
  }

  // Runs ACTION 0 on a request; the answer's text.
  std::string Export(const std::string& query, const std::string& select, int want = 0) {
    // Both files are reused by each call, so a test that exports twice has to keep the first
    // answer's text, not its path.
    const std::string in = Path("req.xml"), out = Path("ans.xml");
    // The default range is added unless the query has its own `from`. A query that sets `to` must
    // therefore set `from` as well, or the element would carry `to` twice and not be well-formed.
    const std::string range = query.find("from=") == std::string::npos ? "from=\"20150701\" to=\"20150705\" " : "";
    // The text is written as it stands, without the conversion to UTF-8 that
    // ExportBytes::Request() makes, so queries and selections given here have to be ASCII.
    Write(in, "<?xml version=\"1.0\" encoding=\"UTF-8\"?><tesmoraxml><query " + range + query + "><select>" + select +
                  "</select></query></tesmoraxml>");
    // Emptied so that `texts` afterwards holds the messages of this job alone;
    // DescribedAnswerWithValueLines compares the whole list.
    texts.clear();
    // EXPECT and not ASSERT: the function has to return a string, and the caller can still print
    // the answer when the result code is wrong.
    EXPECT_EQ(Job(0, in.c_str(), out.c_str(), nullptr), want) << query << select << " " << Last();
    // Needs xmllint on the PATH. It runs for failed jobs too, so an answer that reports an error
    // has to be well-formed XML like any other.
    EXPECT_EQ(system(("xmllint --noout " + out).c_str()), 0);
    // Converted back so that the Russian texts can be compared with the literals of this source.
    return Utf8ToCp1251(Read(out));
  }
  // A plain substring search: attributes must stand next to each other in the expected order, and
  // a part that begins with '<' also pins where its element starts.
  static bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
};

// The request mixes three known parameters with two unknown ones (77 and 1x) and an unknown
// device, to show that the unknown ones cost a warning each and not the result code.
TEST_F(DataExport, DescribedAnswerWithValueLines) {
  const std::string a = Export("",
                               "<device serialnumb=\"SN-1\"><par memind=\"1000\"/><par memind=\"1004\"/>"
                               "<par memind=\"1008\"/><par memind=\"77\"/><par memind=\"1x\"/></device>"
                               "<device serialnumb=\"SN-9\"/>");
  // For a periodic parameter each comma is one period: 20150702T10:1,2,,4 puts 1 at 10:00, 2 at
  // 10:30, nothing at 11:00 and 4 at 11:30; the next day starts a line of its own. Without a
  // period the item carries its distance in seconds: 600:7.25 is 10:15 plus 600 s, so 10:25.
  // `group` is the name of the parent object, so Calc under object 101 gets "Meter one". Voltage
  // has period 0 and no `period` attribute.
  for (const char* part : {
           "<tesmoraxml modified=\"20200913T122640\">",
           "<data from=\"20150701\" to=\"20150705\">",
           "<device serialnumb=\"SN-1\" name=\"Meter one\" type=\"7\" group=\"Plant\">",
           "<par memind=\"1000\" objid=\"5\" period=\"1800\" name=\"Energy\" unit=\"kWh\" group=\"Plant\">",
           "<v>20150702T10:1,2,,4</v>",
           "<v>20150703T10:5</v>",
           "<par memind=\"1004\" objid=\"6\" name=\"Voltage\" group=\"Plant\">",
           "<v>20150702T1015:7,600:7.25</v>",
           "<par memind=\"1008\" objid=\"7\" period=\"3600\" name=\"Calc\" calc=\"1\" formula=\"x+1\" group=\"Meter one\"/>",
       })
    EXPECT_TRUE(Has(a, part)) << part << "\n" << a;
  // Missing devices and parameters are warnings; the export still succeeds.
  EXPECT_TRUE(Has(a, "Параметр SerNumb='SN-1' MemInd=77 отсутствует в БД")) << a;
  // The message repeats the requested text, which shows that 1x was not cut down to the number 1.
  EXPECT_TRUE(Has(a, "Параметр SerNumb='SN-1' MemInd=1x отсутствует в БД")) << a;
  EXPECT_TRUE(Has(a, "Устройство SerNumb='SN-9' отсутствует в БД")) << a;
  EXPECT_FALSE(Has(a, "<err>"));
  // The closing tag is part of the search, so code 0 has to end the message. rfind() gives the
  // last such line, and the check below uses its position.
  const size_t msg = a.rfind("Экспорт завершен. Код 0</msg>");
  ASSERT_NE(msg, std::string::npos);
  EXPECT_EQ(a.find("<warn>", msg), std::string::npos);  // the result line is the last
  // Comparing the whole vector pins the order and excludes other messages: a parameter with values
  // reports its count once, while Calc without values reports nothing.
  EXPECT_EQ(texts, (std::vector<std::string>{"Energy : экспортировано 4 значений",
                                            "Voltage : экспортировано 2 значений"}));
}

// With fallpar="1" a device without `par` children answers with its parameters, and finfo="0"
// leaves out names, ids, units and groups. `period` stays where there are values, since a reader
// needs it to place them: 1000 keeps it, while 1008 has period 3600 in the database but no values
// and goes without.
TEST_F(DataExport, WithoutInformationAndWithEveryParameter) {
  const std::string a = Export("finfo=\"0\" fallpar=\"1\"", "<device serialnumb=\"SN-1\"/><device serialnumb=\"SN'2\"/>");
  EXPECT_TRUE(Has(a, "<device serialnumb=\"SN-1\">")) << a;
  EXPECT_TRUE(Has(a, "<par memind=\"1000\" period=\"1800\">")) << a;
  EXPECT_TRUE(Has(a, "<par memind=\"1004\">")) << a;
  EXPECT_TRUE(Has(a, "<par memind=\"1008\"/>")) << a;
  // A serial number with a quote is a value, not statement text.
  EXPECT_TRUE(Has(a, "<device serialnumb=\"SN'2\">")) << a;
  EXPECT_TRUE(Has(a, "<v>20150702T10:9</v>")) << a;
  // Searched in the whole answer, so neither a device nor a parameter may carry a name.
  EXPECT_FALSE(Has(a, "name=")) << a;
}

// The range cuts inside a day: 10:00 lies before `from` and the next day's value after `to`. The
// line then starts at the first value left, 10:30, and still shows the gap at 11:00.
TEST_F(DataExport, RangeLimitsTheValues) {
  const std::string a = Export("from=\"20150702T1030\" to=\"20150702T12\"",
                               "<device serialnumb=\"SN-1\"><par memind=\"1000\"/></device>");
  EXPECT_TRUE(Has(a, "<v>20150702T1030:2,,4</v>")) << a;
  // The next day's line would read 20150703T10:5, so its value would show up as ":5".
  EXPECT_FALSE(Has(a, ":5")) << a;
}

// Each case has to end with -1, name its reason in an <err> and still close the log with the
// result line.
TEST_F(DataExport, RequestErrorsEndTheExport) {
  // The range cases leave `select` empty, which is an error by itself (see the next test); finding
  // the range message shows that the range is what was refused. The 128 character serial is one
  // over the limit of 127.
  struct Case {
    std::string query, select, error;
  } cases[] = {
      {"from=\"20150703\" to=\"20150702\"", "", "Неверный диапазон: from &gt; to"},
      {"from=\"20151345\"", "", "from='20151345': no such time"},
      {"from=\"20150701\" to=\"2015-07-02T10:61\"", "", "to='2015-07-02T10:61': no such time"},
      {"", "<device/>", "select.device: property 'serialnumb' absent"},
      {"", "<device serialnumb=\"SN-1\"><par/></device>", "select.device.par: property 'memind' absent"},
      {"", "<device serialnumb=\"" + std::string(128, 's') + "\"/>",
       "select.device: 'serialnumb' longer than 127 characters"},
  };
  for (const Case& c : cases) {
    const std::string a = Export(c.query, c.select, -1);
    // With the closing tag attached, the expected text has to be the end of the message; what
    // stands before it, such as the 1.0 prefix, is left open.
    EXPECT_TRUE(Has(a, c.error + "</err>")) << a;
    EXPECT_TRUE(Has(a, "Экспорт завершен. Код -1</msg>")) << a;
    // `modified` appears on answers of successful exports, so its absence marks a failed one.
    EXPECT_FALSE(Has(a, "modified=")) << a;
  }
  // No query at all.
  const std::string out = Path("ans.xml");
  // Called through Job() directly because Export() puts a `query` and a `select` into each
  // request. The request is given here as XML text in place of a file name.
  EXPECT_EQ(Job(0, "<?xml version=\"1.0\"?><tesmoraxml/>", out.c_str(), nullptr), -1);
  EXPECT_TRUE(Has(Read(out), "section 'query' absent</err>"));
  EXPECT_EQ(Job(0, "<?xml version=\"1.0\"?><tesmoraxml><query/></tesmoraxml>", out.c_str(), nullptr), -1);
  EXPECT_TRUE(Has(Read(out), "section 'select' absent</err>"));
}

// A request that names nothing the installation knows exports nothing: no
// success, the reason in the answer and, for a host that reads no answer,
// through its callback, marked as the answer's own failure.
TEST_F(DataExport, NothingKnownInTheRequestIsNoSuccessAndTheCallbackIsTold) {
  // Two ways to match nothing: a device that is not in the configuration, and a selection without
  // any element.
  for (const std::string& select : {std::string("<device serialnumb=\"SN-9\"><par memind=\"1\"/></device>"),
                                   std::string("")}) {
    const std::string a = Export("", select, -1);
    EXPECT_TRUE(Has(a, "nothing in the request matches a parameter: nothing was exported</err>")) << a;
    // Static because a lambda that is passed as a plain function pointer cannot capture. It
    // outlives the pass of the loop, hence the clear().
    static std::vector<std::pair<std::string, int>> told;
    told.clear();
    const std::string in = Path("req.xml"), out = Path("ans.xml");
    // TesmoraXML2() is called without the fixture's Job() so that the test can hand in a callback
    // of its own.
    EXPECT_EQ(TesmoraXML2(0, in.c_str(), out.c_str(),
                          [](const char* text, void*) {
                            // TesmoraXmlFailureText() is read inside the callback, while this very
                            // text is being delivered, so that each text is stored with its own
                            // mark.
                            told.emplace_back(text, TesmoraXmlFailureText());
                            return 0;
                          },
                          nullptr, nullptr),
              -1);
    // A search and not a comparison of the whole list: other texts may come through the callback
    // as well, but this one has to be there with mark 2.
    EXPECT_NE(std::find(told.begin(), told.end(),
                        std::make_pair(std::string("nothing in the request matches a parameter: nothing was exported"),
                                       2)),
              told.end())
        << select;
  }
  // A known device alone is an answer (its element), with a warning for what is not known.
  const std::string a = Export("", "<device serialnumb=\"SN-1\"><par memind=\"77\"/></device>");
  EXPECT_TRUE(Has(a, "<device serialnumb=\"SN-1\"")) << a;
}

// A value posted and not yet stored (no server takes it) is not promised:
// the answer's `to` stops at its time, and a chain from there will hold it.
TEST_F(DataExport, AValueNotYetStoredIsNotPromised) {
  // The posts stay pending because no main thread takes them. The first lies at 12:00 and the
  // second, for another parameter, at 12:30.
  ASSERT_EQ(ODBC_Add2Trend2(nullptr, 5, kH10 + 7200, 8, 3), 1);
  ASSERT_EQ(ODBC_Add2Trend2(nullptr, 6, kH10 + 9000, 9, 3), 1);
  const std::string a = Export("", "<device serialnumb=\"SN-1\"><par memind=\"1000\"/></device>");
  // The request asked up to 20150705, but the answer says 20150702T12, the time of the earliest
  // pending value. The next line shows that the pending 8 itself is not exported.
  EXPECT_TRUE(Has(a, "<data from=\"20150701\" to=\"20150702T12\">")) << a;
  EXPECT_TRUE(Has(a, "<v>20150702T10:1,2,,4</v>")) << a;
  // Before the range it promises nothing past `from`.
  ASSERT_EQ(ODBC_Add2Trend2(nullptr, 5, kH10 - 86400 * 5, 7, 3), 1);
  // The new post lies five days before 10:00 on 2 July, so on 27 June, ahead of the range. `to`
  // does not go below `from`: both are 20150701, an empty promise rather than a reversed range.
  const std::string b = Export("", "<device serialnumb=\"SN-1\"><par memind=\"1000\"/></device>");
  EXPECT_TRUE(Has(b, "<data from=\"20150701\" to=\"20150701\">")) << b;
}

// Frees the cache and removes the file that keeps it over restarts, so the
// next mapping starts empty.
void FreshCache() {
  // The mapping is released before its file is removed. The error code keeps a missing directory
  // or a file that cannot be removed from throwing here.
  CurCashQueFree();
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(DataPathVal, ec))
    if (e.path().filename().string().find("TesmoraDLL_CashQue") != std::string::npos)
      std::filesystem::remove(e.path(), ec);
}

// No server runs and nobody loaded the cache: the export loads the
// parameters it reads, or fails saying which one it could not load.
TEST_F(DataExport, WithoutAServerLoadsWhatItReadsOrFails) {
  // Remembered before InstallCurrentReads() and set again at the end of the test, because the
  // source is shared by the whole process and later tests rely on it.
  const QuvParamSource saved = GetQuvParamSource();
  InstallCurrentReads();
  FreshCache();  // a cache of its own, empty, without a main thread
  ASSERT_EQ(CurCashQueInit(), 1);
  ASSERT_FALSE(CacheServed());
  // Precondition of the check after the export: the parameter is not cached yet, so finding it
  // there later proves that the export loaded it.
  ASSERT_EQ(CurCashGet(kKindParam, 5, 0), nullptr);
  const std::string a = Export("", "<device serialnumb=\"SN-1\"><par memind=\"1000\"/><par memind=\"1004\"/></device>");
  EXPECT_TRUE(Has(a, "<v>20150702T10:1,2,,4</v>")) << a;
  EXPECT_TRUE(Has(a, "<v>20150702T1015:7,600:7.25</v>")) << a;
  EXPECT_TRUE(Has(a, "Экспорт завершен. Код 0</msg>")) << a;
  EXPECT_NE(CurCashGet(kKindParam, 5, 0), nullptr);

  // A cache too small for the parameter: a failure, not an answer without values.
  FreshCache();
  // Set between FreshCache() and CurCashQueInit(), so that the new cache is created with room for
  // too few objects.
  MaxObjects = 1;
  ASSERT_EQ(CurCashQueInit(), 1);
  const std::string b = Export("", "<device serialnumb=\"SN-1\"><par memind=\"1000\"/></device>", -1);
  // The message has to name the parameter by id and name, so that it cannot be mistaken for one
  // that simply has no values.
  EXPECT_TRUE(Has(b, "parameter ObjId=5 'Energy' could not be loaded into the cache (see the log): its values were "
                     "not read</err>"))
      << b;
  EXPECT_TRUE(Has(b, "Экспорт завершен. Код -1</msg>")) << b;
  EXPECT_TRUE(Has(LogText(), "Cash[] overflow?")) << LogText();
  SetQuvParamSource(saved);
}

// The answer's exact bytes, file and buffer alike: layout, attribute
// escaping, CP1251 text as UTF-8, value texts, devices and parameters named
// twice, parameters without values, an error half-way.
class ExportBytes : public ExportFixture {
 protected:
  // Names and serials hold quotes, '&', '<', '>', Cyrillic text, a line break and a tab, to
  // exercise escaping and conversion. The values exercise the number texts: tiny and huge ones, a
  // negative that rounds to zero, and some that need rounding in the sixth decimal.
  void SetUp() override {
    ExportFixture::SetUp();
    Load(R"(
INSERT INTO TB_Devices(DevId,IsBranch,SerialNumb,Name,Type,ConnId,TmFrom) VALUES
 (1,0,'SN-1','Meter one',7,0,0), (2,0,'A&B<"Ж">','Счётчик №2 & <co>',8,0,0), (3,0,'SN-3','Empty',9,0,0);
INSERT INTO TB_Dim(DimId,IsBranch,Name) VALUES (1,0,'kWh'), (2,0,'кВт·ч');
INSERT INTO TB_Objects(ObjId,Type,DevId,Name,ShortName,MemInd,Period,Calc,Formula,DimId,Parent,Koeff) VALUES
 (100,0,0,'Plant "Север" & <Co>','',0,0,0,'',0,0,1),
 (101,0,1,'Meter one','SN-1',0,0,0,'',0,100,1),
 (102,0,2,'Folder','A&B<"Ж">',0,0,0,'',0,100,1),
 (5,1,1,'Energy','',1000,1800,0,'',1,100,1),
 (6,1,1,'Напряжение'||char(13)||char(10)||'фаза'||char(9)||'A','',1004,0,0,'',2,101,1),
 (7,1,1,'Calc','',1008,3600,1,'a<b && c>"d"',0,101,1),
 (8,1,2,'Other','',1000,1800,0,'',2,102,1),
 (9,1,3,'Nothing','',1,1800,0,'',0,0,1),
 (10,1,3,'Big','',2,1800,0,'',1,0,1);
)",
         {
        {5, kH10, 1}, {5, kH10 + 1800, 2.5}, {5, kH10 + 5400, -0.125}, {5, kH10 + 86400, 123456.789},
        {6, kH10 + 900, 0.1}, {6, kH10 + 1500, 1e-7}, {6, kH10 + 7200, 1e15},
        {8, kH10, 3.14159265358979}, {8, kH10 + 1800, -5e-7}, {8, kH10 + 3600, 0.0000015},
        {10, kH10, 1e300}, {10, kH10 + 1800, -2.0000005}, {10, kH10 + 3600, 7.1234567},
         },
         false);
  }

  // The range is fixed, so `query` may add other attributes but not `from` or `to`. The literals
  // are CP1251 while the declaration says UTF-8, hence the conversion of the whole text.
  std::string Request(const std::string& query, const std::string& select) {
    return Cp1251ToUtf8("<?xml version=\"1.0\" encoding=\"UTF-8\"?><tesmoraxml><query from=\"20150701\" "
                        "to=\"20150705\" " + query + "><select>" + select + "</select></query></tesmoraxml>");
  }
  // The answer in a file.
  std::string ToFile(const std::string& query, const std::string& select, int want) {
    // Unlike Export(), the answer is returned unconverted, because these tests compare the exact
    // UTF-8 bytes.
    const std::string in = Path("req.xml"), out = Path("ans.xml");
    Write(in, Request(query, select));
    EXPECT_EQ(Job(0, in.c_str(), out.c_str(), nullptr), want) << Last();
    return Read(out);
  }
  // The answer added to a buffer holding `before`.
  std::string ToBuffer(const std::string& query, const std::string& select, int want, const std::string& before = "") {
    const std::string in = Path("req.xml");
    Write(in, Request(query, select));
    mem m;
    MemInit(&m);
    if (!before.empty()) MemAdd(&m, before.data(), static_cast<uint32_t>(before.size()));
    // The address of the buffer goes in the place of the output file name, so the buffer has to be
    // initialised before the call and stay in scope until it returns.
    EXPECT_EQ(Job(0, in.c_str(), reinterpret_cast<const char*>(&m), nullptr), want) << Last();
    // Copied by length before the buffer is freed, so nothing depends on a terminating zero.
    std::string text(MemPtr(&m), MemLen(&m));
    MemFree(&m);
    return text;
  }
};

// SN-1 is named twice, the second time with its parameters in the other order, and SN-3 asks for 2
// before 1. An unknown parameter and an unknown device stand between them. The escaped serial is
// A&B<"Ж"> once parsed.
const char kSelect[] =
    "<device serialnumb=\"SN-1\"><par memind=\"1000\"/><par memind=\"1004\"/><par memind=\"1008\"/>"
    "<par memind=\"77\"/></device>"
    "<device serialnumb=\"A&amp;B&lt;&quot;Ж&quot;&gt;\"><par memind=\"1000\"/></device>"
    "<device serialnumb=\"SN-9\"/>"
    "<device serialnumb=\"SN-1\"><par memind=\"1004\"/><par memind=\"1000\"/></device>"
    "<device serialnumb=\"SN-3\"><par memind=\"2\"/><par memind=\"1\"/></device>";

// Devices without `par` children, for use with fallpar="1"; SN-1 is named twice here too.
const char kBare[] = "<device serialnumb=\"SN-1\"/><device serialnumb=\"SN-3\"/><device serialnumb=\"SN-1\"/>";

TEST_F(ExportBytes, FileLaidOut) {
  // Naming SN-1 again adds no second element: its value lines are appended to the existing `par`,
  // so they appear twice. Seconds count from the previous value, not from the line's start: values
  // at 10:15, 10:25 and 12:00 give 600 and then 5700. Numbers are rounded to six decimals without
  // trailing zeros, so 3.14159265358979 becomes 3.141593, 1e-7 becomes 0 and -5e-7 becomes -0; no
  // exponent is used, so 1e300 is written in full. CR and LF become character references and the
  // tab a dot.
  EXPECT_EQ(ToFile("", kSelect, 0), Cp1251ToUtf8(R"xml(<?xml version="1.0" encoding="UTF-8"?>
<tesmoraxml modified="20200913T122640">
  <data from="20150701" to="20150705">
    <log>
      <warn>1.0  Параметр SerNumb='SN-1' MemInd=77 отсутствует в БД</warn>
      <warn>1.0  Устройство SerNumb='SN-9' отсутствует в БД</warn>
      <msg>1.0  Экспорт завершен. Код 0</msg>
    </log>
    <select>
      <device serialnumb="SN-1" name="Meter one" type="7" group="Plant &quot;Север&quot; &amp; &lt;Co&gt;">
        <par memind="1000" objid="5" period="1800" name="Energy" unit="kWh" group="Plant &quot;Север&quot; &amp; &lt;Co&gt;">
          <v>20150702T10:1,2.5,,-0.125</v>
          <v>20150703T10:123456.789</v>
          <v>20150702T10:1,2.5,,-0.125</v>
          <v>20150703T10:123456.789</v>
        </par>
        <par memind="1004" objid="6" name="Напряжение&#13;&#10;фаза.A" unit="кВт·ч" group="Meter one">
          <v>20150702T1015:0.1,600:0,5700:1000000000000000</v>
          <v>20150702T1015:0.1,600:0,5700:1000000000000000</v>
        </par>
        <par memind="1008" objid="7" period="3600" name="Calc" calc="1" formula="a&lt;b &amp;&amp; c&gt;&quot;d&quot;" group="Meter one"/>
      </device>
      <device serialnumb="A&amp;B&lt;&quot;Ж&quot;&gt;" name="Счётчик №2 &amp; &lt;co&gt;" type="8" group="Plant &quot;Север&quot; &amp; &lt;Co&gt;">
        <par memind="1000" objid="8" period="1800" name="Other" unit="кВт·ч" group="Folder">
          <v>20150702T10:3.141593,-0,0.000002</v>
        </par>
      </device>
      <device serialnumb="SN-3" name="Empty" type="9">
        <par memind="2" objid="10" period="1800" name="Big" unit="kWh" group="">
          <v>20150702T10:1000000000000000052504760255204420248704468581108159154915854115511802457988908195786371375080447864043704443832883878176942523235360430575644792184786706982848387200926575803737830233794788090059368953234970799945081119038967640880074652742780142494579258788820056842838115669472196386865459400540160,-2.000001,7.123457</v>
        </par>
        <par memind="1" objid="9" period="1800" name="Nothing" group=""/>
      </device>
    </select>
  </data>
</tesmoraxml>
)xml"));
}

TEST_F(ExportBytes, BufferInOneLine) {
  // The same content as in the file without the indentation: the one line break inside is the one
  // after the XML declaration, and another ends the text.
  EXPECT_EQ(ToBuffer("", kSelect, 0), Cp1251ToUtf8(R"xml(<?xml version="1.0" encoding="UTF-8"?>
<tesmoraxml modified="20200913T122640"><data from="20150701" to="20150705"><log><warn>1.0  Параметр SerNumb='SN-1' MemInd=77 отсутствует в БД</warn><warn>1.0  Устройство SerNumb='SN-9' отсутствует в БД</warn><msg>1.0  Экспорт завершен. Код 0</msg></log><select><device serialnumb="SN-1" name="Meter one" type="7" group="Plant &quot;Север&quot; &amp; &lt;Co&gt;"><par memind="1000" objid="5" period="1800" name="Energy" unit="kWh" group="Plant &quot;Север&quot; &amp; &lt;Co&gt;"><v>20150702T10:1,2.5,,-0.125</v><v>20150703T10:123456.789</v><v>20150702T10:1,2.5,,-0.125</v><v>20150703T10:123456.789</v></par><par memind="1004" objid="6" name="Напряжение&#13;&#10;фаза.A" unit="кВт·ч" group="Meter one"><v>20150702T1015:0.1,600:0,5700:1000000000000000</v><v>20150702T1015:0.1,600:0,5700:1000000000000000</v></par><par memind="1008" objid="7" period="3600" name="Calc" calc="1" formula="a&lt;b &amp;&amp; c&gt;&quot;d&quot;" group="Meter one"/></device><device serialnumb="A&amp;B&lt;&quot;Ж&quot;&gt;" name="Счётчик №2 &amp; &lt;co&gt;" type="8" group="Plant &quot;Север&quot; &amp; &lt;Co&gt;"><par memind="1000" objid="8" period="1800" name="Other" unit="кВт·ч" group="Folder"><v>20150702T10:3.141593,-0,0.000002</v></par></device><device serialnumb="SN-3" name="Empty" type="9"><par memind="2" objid="10" period="1800" name="Big" unit="kWh" group=""><v>20150702T10:1000000000000000052504760255204420248704468581108159154915854115511802457988908195786371375080447864043704443832883878176942523235360430575644792184786706982848387200926575803737830233794788090059368953234970799945081119038967640880074652742780142494579258788820056842838115669472196386865459400540160,-2.000001,7.123457</v></par><par memind="1" objid="9" period="1800" name="Nothing" group=""/></device></select></data></tesmoraxml>
)xml"));
}

TEST_F(ExportBytes, WithoutInformation) {
  // With fallpar the parameters of SN-3 come as 1, 2, whereas kSelect gets them in the order it
  // asks for, 2, 1. Naming SN-1 twice still doubles the value lines, but Calc without values stays
  // a single empty element.
  EXPECT_EQ(ToFile("finfo=\"0\" fallpar=\"1\"", kBare, 0), Cp1251ToUtf8(R"xml(<?xml version="1.0" encoding="UTF-8"?>
<tesmoraxml modified="20200913T122640">
  <data from="20150701" to="20150705">
    <log>
      <msg>1.0  Экспорт завершен. Код 0</msg>
    </log>
    <select>
      <device serialnumb="SN-1">
        <par memind="1000" period="1800">
          <v>20150702T10:1,2.5,,-0.125</v>
          <v>20150703T10:123456.789</v>
          <v>20150702T10:1,2.5,,-0.125</v>
          <v>20150703T10:123456.789</v>
        </par>
        <par memind="1004">
          <v>20150702T1015:0.1,600:0,5700:1000000000000000</v>
          <v>20150702T1015:0.1,600:0,5700:1000000000000000</v>
        </par>
        <par memind="1008"/>
      </device>
      <device serialnumb="SN-3">
        <par memind="1"/>
        <par memind="2" period="1800">
          <v>20150702T10:1000000000000000052504760255204420248704468581108159154915854115511802457988908195786371375080447864043704443832883878176942523235360430575644792184786706982848387200926575803737830233794788090059368953234970799945081119038967640880074652742780142494579258788820056842838115669472196386865459400540160,-2.000001,7.123457</v>
        </par>
      </device>
    </select>
  </data>
</tesmoraxml>
)xml"));
  EXPECT_EQ(ToBuffer("finfo=\"0\" fallpar=\"1\"", kBare, 0), Cp1251ToUtf8(R"xml(<?xml version="1.0" encoding="UTF-8"?>
<tesmoraxml modified="20200913T122640"><data from="20150701" to="20150705"><log><msg>1.0  Экспорт завершен. Код 0</msg></log><select><device serialnumb="SN-1"><par memind="1000" period="1800"><v>20150702T10:1,2.5,,-0.125</v><v>20150703T10:123456.789</v><v>20150702T10:1,2.5,,-0.125</v><v>20150703T10:123456.789</v></par><par memind="1004"><v>20150702T1015:0.1,600:0,5700:1000000000000000</v><v>20150702T1015:0.1,600:0,5700:1000000000000000</v></par><par memind="1008"/></device><device serialnumb="SN-3"><par memind="1"/><par memind="2" period="1800"><v>20150702T10:1000000000000000052504760255204420248704468581108159154915854115511802457988908195786371375080447864043704443832883878176942523235360430575644792184786706982848387200926575803737830233794788090059368953234970799945081119038967640880074652742780142494579258788820056842838115669472196386865459400540160,-2.000001,7.123457</v></par></device></select></data></tesmoraxml>
)xml"));
}

// What was answered before an error stays in the answer.
TEST_F(ExportBytes, ErrorHalfWay) {
  // The first device is valid and answered in full before the second, with a serial one character
  // too long, ends the job.
  const std::string select = "<device serialnumb=\"SN-1\"><par memind=\"1000\"/></device><device serialnumb=\"" +
                             std::string(128, 's') + "\"/>";
  // The finished device stays under `select`, the log holds the error and then the result line,
  // and the root has no `modified`, which tells a reader that the answer is incomplete.
  EXPECT_EQ(ToFile("", select, -1), Cp1251ToUtf8(R"xml(<?xml version="1.0" encoding="UTF-8"?>
<tesmoraxml>
  <data from="20150701" to="20150705">
    <log>
      <err>1.0  select.device: 'serialnumb' longer than 127 characters</err>
      <msg>1.0  Экспорт завершен. Код -1</msg>
    </log>
    <select>
      <device serialnumb="SN-1" name="Meter one" type="7" group="Plant &quot;Север&quot; &amp; &lt;Co&gt;">
        <par memind="1000" objid="5" period="1800" name="Energy" unit="kWh" group="Plant &quot;Север&quot; &amp; &lt;Co&gt;">
          <v>20150702T10:1,2.5,,-0.125</v>
          <v>20150703T10:123456.789</v>
        </par>
      </device>
    </select>
  </data>
</tesmoraxml>
)xml"));
}

// A buffer that holds an answer already: the new answer is made from it
// (its devices kept) and added behind it.
TEST_F(ExportBytes, BufferHoldingAnAnswer) {
  // The earlier answer has its own declaration, an empty log and one device, so it is easy to see
  // which parts the new answer takes over.
  const std::string before =
      "<?xml version=\"1.0\"?>\n<tesmoraxml><data><log/><select><device serialnumb=\"old\"/></select></data>"
      "</tesmoraxml>\n";
  // The old text stays in front unchanged. The new document repeats the old device ahead of SN-1
  // and has its own declaration, range and log, so the buffer ends up with two XML documents in a
  // row and cannot be parsed as one.
  EXPECT_EQ(ToBuffer("", "<device serialnumb=\"SN-1\"><par memind=\"1000\"/></device>", 0, before),
            Cp1251ToUtf8(R"xml(<?xml version="1.0"?>
<tesmoraxml><data><log/><select><device serialnumb="old"/></select></data></tesmoraxml>
<?xml version="1.0" encoding="UTF-8"?>
<tesmoraxml modified="20200913T122640"><data from="20150701" to="20150705"><log><msg>1.0  Экспорт завершен. Код 0</msg></log><select><device serialnumb="old"/><device serialnumb="SN-1" name="Meter one" type="7" group="Plant &quot;Север&quot; &amp; &lt;Co&gt;"><par memind="1000" objid="5" period="1800" name="Energy" unit="kWh" group="Plant &quot;Север&quot; &amp; &lt;Co&gt;"><v>20150702T10:1,2.5,,-0.125</v><v>20150703T10:123456.789</v></par></device></select></data></tesmoraxml>
)xml"));
}

}  // namespace
