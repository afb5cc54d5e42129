// ACTIONs 6 and 7: refresh and deletion requests posted to the main thread.
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <tuple>

#include "Cp1251.h"
#include "cache/GetOIdInfo.h"
#include "tests/TesmoraXmlFixture.h"

namespace {

// 2015-07-02 00:00:00 UTC
constexpr uint32_t kDay = 1435795200;

using Strings = std::vector<std::string>;
using Post = std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>;  // oid with kind, time, lo, hi

// Device 1 (SN-1) owns objects 5 and 6, and device 2 (SN-2) owns object 7. No request here selects
// SN-2, so a post for object 7 would show that a selection reached beyond its device.
class DataRequests : public XmlJobTest {
 protected:
  void SetUp() override {
    XmlJobTest::SetUp();
    Sql(DbFile("TESMORACNF"), R"(
INSERT INTO TB_Devices(DevId,IsBranch,SerialNumb,Name,Type,ConnId) VALUES (1,0,'SN-1','Meter one',7,0),(2,0,'SN-2','Two',7,0);
INSERT INTO TB_Objects(ObjId,Type,DevId,Name,MemInd,Period,Koeff) VALUES
 (5,1,1,'Energy',1000,1800,1),(6,1,1,'Voltage',1004,0,1),(7,1,2,'Other',1000,1800,1);
)");
    // The rows must be in place before GetOIdInfo runs for the two kinds. A failed ASSERT leaves
    // SetUp at once, and the test body is then skipped. TakeAll comes last to drop what setup may
    // have posted, so the first Posts() of a test holds only what its own job sent.
    tesmora cnf;
    cnf.Open("TesmoraCNF");
    for (uint32_t kind : {kKindDevice, kKindParam}) ASSERT_EQ(GetOIdInfo(&cnf, kind), 1);
    TakeAll();
  }

  // Runs the action on a request; the answer's text.
  std::string Run(int action, const std::string& query, const std::string& select, int want) {
    // The query argument holds attributes of the query element and select holds its device
    // elements, both pasted in as raw XML.
    const std::string in = Path("req.xml"), out = Path("ans.xml");
    Write(in, "<?xml version=\"1.0\"?><tesmoraxml><query " + query + "><select>" + select +
                  "</select></query></tesmoraxml>");
    // Cleared for each run, so texts holds only what this job told the callback. The answer is
    // converted to CP1251 to compare with the same literals that texts is compared with. The check
    // below is an EXPECT because an ASSERT cannot stand in a function that returns a value.
    texts.clear();
    EXPECT_EQ(Job(action, in.c_str(), out.c_str(), nullptr), want) << query << select << " " << Last();
    return Utf8ToCp1251(Read(out));
  }
  // Taking the posts also removes them: a second call sees only what was posted since the first.
  // Order is kept, so the comparisons below check the sequence as well as the content.
  static std::vector<Post> Posts() {
    std::vector<Post> out;
    for (const cashpost& p : TakeAll()) out.emplace_back(p.oid, p.time, p.value.lo, p.value.hi);
    return out;
  }
  static bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
};

TEST_F(DataRequests, RefreshPostsTheRangeOfEverySelectedParameter) {
  // One known parameter is enough for code 1: memind 1004 of SN-1 is object 6, while memind 77 and
  // device SN-9 are unknown and only give warnings.
  std::string a = Run(6, "", "<device serialnumb=\"SN-1\"><par memind=\"1004\"/><par memind=\"77\"/></device>"
                            "<device serialnumb=\"SN-9\"/>", 1);
  // Without a range the request asks for 0 to 0.
  EXPECT_EQ(Posts(), (std::vector<Post>{{kPostRefresh | 6, 0, 0, 3}}));
  // The whole list is compared, so an additional message fails the test. The warning about SN-9
  // and the closing line with the code are therefore expected in the answer but not through the
  // callback.
  EXPECT_EQ(texts, (Strings{"Параметр SerNumb='SN-1' MemInd=77 отсутствует в БД", "REFRESH variable 'Voltage'"}));
  for (const char* part : {"<msg>", "REFRESH variable 'Voltage'</msg>",
                           "Параметр SerNumb='SN-1' MemInd=77 отсутствует в БД</warn>",
                           "Устройство SerNumb='SN-9' отсутствует в БД</warn>", "Обновление завершено. Код 1</msg>",
                           "modified="})
    EXPECT_TRUE(Has(a, part)) << part << "\n" << a;

  // Nothing of the request known: nothing refreshed, and the job says so.
  a = Run(6, "", "<device serialnumb=\"SN-1\"><par memind=\"77\"/></device><device serialnumb=\"SN-9\"/>", -1);
  EXPECT_TRUE(Posts().empty());
  EXPECT_TRUE(Has(a, "nothing in the request matches a parameter: nothing was refreshed</err>")) << a;

  // With fallpar set and no par listed, both parameters of SN-1 are taken. The end of the range
  // travels in lo: 20150703 becomes kDay + 86400, the first second of that day, so the day named
  // by "to" is not itself added.
  a = Run(6, "from=\"20150702\" to=\"20150703\" fallpar=\"1\"", "<device serialnumb=\"SN-1\"/>", 1);
  EXPECT_EQ(Posts(), (std::vector<Post>{{kPostRefresh | 5, kDay, kDay + 86400, 3},
                                        {kPostRefresh | 6, kDay, kDay + 86400, 3}}));
  EXPECT_TRUE(Has(a, "<data from=\"20150702\" to=\"20150703\">")) << a;
}

// A deletion reads its whole request before it posts; what matches nothing
// is warned of, to the caller and in the answer, and one that matches
// nothing at all posts nothing and fails.
TEST_F(DataRequests, DeletePostsForKnownParametersAndWarnsOfUnknownOnes) {
  // Memind 1000 exists on both devices, as object 5 and object 7. Only object 5 may be posted,
  // since the serial number narrows the search.
  std::string a = Run(7, "from=\"20150702\" to=\"20150703\"",
                      "<device serialnumb=\"SN-1\"><par memind=\"1000\"/><par memind=\"1008\"/></device>", 1);
  EXPECT_EQ(Posts(), (std::vector<Post>{{kPostDelete | 5, kDay, kDay + 86400, 0}}));
  // The warning comes first although the unknown parameter stands second in the request: the
  // command for object 5 is issued only after the reading is done.
  EXPECT_EQ(texts, (Strings{"Параметр SN-1.1008 отсутствует", "Выдана команда для [oid=5] 'Energy'"}));
  EXPECT_TRUE(Has(a, "Выдана команда для [oid=5] 'Energy'</msg>")) << a;
  EXPECT_TRUE(Has(a, "Параметр SN-1.1008 отсутствует</warn>")) << a;
  EXPECT_TRUE(Has(a, "<select/>")) << a;
  EXPECT_TRUE(Has(a, "Импорт завершен. Код 1</msg>")) << a;

  // Every parameter of the device, from the start of the month until now.
  Run(7, "fallpar=\"1\"", "<device serialnumb=\"SN-1\"/>", 1);
  const uint32_t month = XmlTime("MONTH0", "t"), now = XmlTime("CURRENT", "t");
  EXPECT_EQ(Posts(), (std::vector<Post>{{kPostDelete | 5, month, now, 0}, {kPostDelete | 6, month, now, 0}}));

  // Three ways to select nothing, each with its own warning: an unknown device, a known device
  // with neither par nor fallpar, and a known device with an unknown par.
  struct Case {
    std::string query, select, warn;
  } nothing[] = {
      {"fallpar=\"1\"", "<device serialnumb=\"SN-9\"/>",
       "device SerNumb='SN-9': no parameter of it is known: nothing to delete"},
      {"", "<device serialnumb=\"SN-1\"/>", "device SerNumb='SN-1': no 'par' listed and fallpar not set: nothing to delete"},
      {"", "<device serialnumb=\"SN-1\"><par memind=\"1008\"/></device>", "Параметр SN-1.1008 отсутствует"},
  };
  for (const Case& c : nothing) {
    // The answer must hold both the particular cause as a warning and the overall failure as an
    // error.
    a = Run(7, c.query, c.select, -1);
    EXPECT_TRUE(Posts().empty()) << c.select;
    EXPECT_TRUE(Has(a, c.warn + "</warn>")) << a;
    EXPECT_TRUE(Has(a, "nothing in the request matches a parameter: nothing was deleted</err>")) << a;
  }
  // A malformed second device or parameter: nothing is posted for the first.
  for (const char* select : {"<device serialnumb=\"SN-1\"><par memind=\"1000\"/></device><device/>",
                             "<device serialnumb=\"SN-1\"><par memind=\"1000\"/><par/></device>"}) {
    // The first parameter is valid on its own, so a post made while still reading would show up
    // here.
    Run(7, "", select, -1);
    EXPECT_TRUE(Posts().empty()) << select;
  }
}

TEST_F(DataRequests, TimesThatNameNoMomentAndSwitchesThatAreNoNumbersPostNothing) {
  // Several dates would still form a valid range if their excess were carried over: 20150145 would
  // become 14 February, which is before 20150301. The error must therefore come from the date
  // itself, not from the order of the two ends. Where keys is set, the query holds a valid value
  // for the same name, and the error quotes the key's value: the key wins over the attribute.
  struct Case {
    int action;
    std::string query;
    const char* keys;
    std::string error;
  } cases[] = {
      {7, "from=\"20261345\"", nullptr, "from='20261345': no such time"},
      {7, "from=\"20151301\" to=\"20151231\"", nullptr, "from='20151301': no such time"},
      {7, "from=\"20150145\" to=\"20150301\"", nullptr, "from='20150145': no such time"},
      {7, "from=\"20150701\" to=\"2015-07-02T25:00\"", nullptr, "to='2015-07-02T25:00': no such time"},
      {7, "from=\"20150701\" to=\"20150702\"", "to=2015x", "to='2015x': no such time"},
      {6, "from=\"20150701\" to=\"20150732\"", nullptr, "to='20150732': no such time"},
      {6, "from=\"DAY2x\"", nullptr, "from='DAY2x': no such time"},
      // Switches are whole numbers too.
      {7, "", "fallpar=1x", "fallpar='1x' is no number"},
      {6, "", "fallpar=yes", "fallpar='yes' is no number"},
  };
  // The request selects both parameters of SN-1 through fallpar, so the bad value is the only
  // reason for it to fail. Job is called directly because Run passes no keys.
  for (const Case& c : cases) {
    const std::string in = Path("req.xml"), out = Path("ans.xml");
    Write(in, "<?xml version=\"1.0\"?><tesmoraxml><query fallpar=\"1\" " + c.query +
                  "><select><device serialnumb=\"SN-1\"/></select></query></tesmoraxml>");
    EXPECT_EQ(Job(c.action, in.c_str(), out.c_str(), c.keys), -1) << c.query;
    const std::string a = Utf8ToCp1251(Read(out));
    EXPECT_TRUE(Has(a, c.error + "</err>")) << a;
    EXPECT_TRUE(Has(a, std::string(c.action == 7 ? "Импорт завершен" : "Обновление завершено") + ". Код -1</msg>"))
        << a;
    EXPECT_TRUE(Posts().empty()) << c.query;
  }
}

// The table of numeric keys (docs/xml.md) names the actions that read each
// switch: every one of them refuses a malformed value before it changes
// anything; any other action refuses the key itself when it changes stored
// data (nothing changes either), else passes it over and runs.
TEST_F(DataRequests, TheReadmeNamesTheActionsThatReadEachSwitch) {
  const std::string readme = Read(std::string(TESMORA_SOURCE_DIR) + "/docs/xml.md");
  // The table is found by its exact header row, so rewording that row in the document fails the
  // test. The position must be valid before the arithmetic below, as npos + 1 would wrap to 0.
  const size_t table = readme.find("\n| keys | form |\n");
  ASSERT_NE(table, std::string::npos);
  std::map<std::string, std::set<int>> readers;  // key -> actions
  // The text starts after the leading newline and ends at the first blank line. Without a blank
  // line the count is larger than what remains, and substr stops at the end of the document.
  std::istringstream rows(readme.substr(table + 1, readme.find("\n\n", table + 1) - table - 1));
  // A group is a run of names in backticks, then a space and a list in parentheses. From "`a`, `b`
  // (6, 7)" both a and b get the actions 6 and 7.
  const std::regex group(R"(((?:`\w+`(?:, )?)+) \(([^)]*)\))"), key("`(\\w+)`"), number("\\d+");
  for (std::string row; std::getline(rows, row);) {
    // Only the first column is searched, so parentheses in the form column are not taken for
    // actions.
    const std::string keys = row.substr(0, row.find(" | "));
    for (std::sregex_iterator g(keys.begin(), keys.end(), group), end; g != end; ++g) {
      // Copies with names of their own, because the regex iterators below point into these strings
      // and need them alive throughout the loops.
      const std::string names = (*g)[1], actions = (*g)[2];
      for (std::sregex_iterator k(names.begin(), names.end(), key); k != end; ++k)
        for (std::sregex_iterator n(actions.begin(), actions.end(), number); n != end; ++n)
          readers[(*k)[1]].insert(std::stoi(n->str()));
    }
  }
  // Guards against a table that parsed to nothing. Indexing the map with an absent key yields an
  // empty set, which would quietly count as a switch that no action reads.
  ASSERT_FALSE(readers["fallpar"].empty());
  const std::string in = Path("req.xml"), out = Path("ans.xml");
  Write(in, "<?xml version=\"1.0\"?><tesmoraxml><query><select><device serialnumb=\"SN-1\"><par memind=\"1000\"/>"
            "</device></select></query></tesmoraxml>");
  const char* objects = "SELECT ObjId FROM TB_Objects ORDER BY ObjId";
  for (const char* name : {"finfo", "fallpar"})
    for (int action : {0, 6, 7, 17}) {
      const bool reads = readers[name].count(action) > 0;
      // Taken anew for each action, so a change is blamed on the job that made it. The list of ids
      // shows rows added or removed.
      const Strings before = Column("TESMORACNF", objects);
      const std::string keys = std::string(name) + "=1x";
      const int result = Job(action, in.c_str(), out.c_str(), keys.c_str());
      const std::string a = Utf8ToCp1251(Read(out));
      // Here the key is passed over and the job runs, so it may post. Those posts are dropped, or
      // the next round would find them in its own check.
      if (!reads && action == 0) {
        EXPECT_NE(result, -1) << keys << " ACTION " << action << "\n" << a;
        TakeAll();
        continue;
      }
      // Both remaining outcomes fail with -1 but differ in where the reason is looked for: a
      // malformed value in the answer, a refused key in Last().
      EXPECT_EQ(result, -1) << keys << " ACTION " << action;
      if (reads)
        EXPECT_TRUE(Has(a, std::string(name) + "='1x' is no number</err>")) << keys << " ACTION " << action << "\n" << a;
      else
        EXPECT_NE(Last().find("does not read the key '" + std::string(name) + "'"), std::string::npos) << Last();
      EXPECT_TRUE(Posts().empty()) << keys << " ACTION " << action;
      EXPECT_EQ(Column("TESMORACNF", objects), before) << keys << " ACTION " << action;
    }
}

TEST_F(DataRequests, RequestErrorsAreLoggedWithTheCode) {
  // The error is written as it stands in the answer, XML escapes included. The reversed range
  // comes with an empty select, yet the range is what must be reported, not that nothing matched.
  struct Case {
    int action;
    std::string query, select, error, last;
  } cases[] = {
      {6, "", "<device/>", "select.device: property 'serialnumb' absent", "Обновление завершено. Код -1"},
      {6, "", "<device serialnumb=\"SN-1\"><par/></device>", "select.device.par: property 'memind' absent",
       "Обновление завершено. Код -1"},
      {7, "from=\"20150703\" to=\"20150702\"", "", "Неверный диапазон: from &gt; to", "Импорт завершен. Код -1"},
      {7, "", "<device serialnumb=\"SN-1\"><par/></device>", "select.device.par: property 'memind' absent",
       "Импорт завершен. Код -1"},
  };
  for (const Case& c : cases) {
    const std::string a = Run(c.action, c.query, c.select, -1);
    EXPECT_TRUE(Has(a, c.error + "</err>")) << a;
    EXPECT_TRUE(Has(a, c.last + "</msg>")) << a;
    EXPECT_FALSE(Has(a, "modified=")) << a;
    // The failure the answer holds reaches the host's callback too, once.
    std::string told = c.error;
    // The callback gets plain text, so the escape is undone before comparing. Replacing one
    // occurrence is enough, as no case holds more.
    if (const size_t at = told.find("&gt;"); at != std::string::npos) told.replace(at, 4, ">");
    EXPECT_EQ(texts, std::vector<std::string>{told}) << c.error;
  }
  // Nothing has taken the posts since the loop began, so this one check covers all its cases.
  EXPECT_TRUE(Posts().empty());
  const std::string out = Path("ans.xml");
  // The request is given here as XML text instead of a path. The answer needs no conversion, since
  // the text looked for is plain ASCII.
  for (int action : {6, 7}) {
    EXPECT_EQ(Job(action, "<?xml version=\"1.0\"?><tesmoraxml/>", out.c_str(), nullptr), -1);
    EXPECT_TRUE(Has(Read(out), "section 'query' absent</err>"));
    EXPECT_EQ(Job(action, "<?xml version=\"1.0\"?><tesmoraxml><query/></tesmoraxml>", out.c_str(), nullptr), -1);
    EXPECT_TRUE(Has(Read(out), "section 'select' absent</err>"));
  }
}

}  // namespace
