// ACTION 10: export sessions read from the block store in volumes.
#include <stdlib.h>

#include <string>
#include <vector>

#include "Cp1251.h"
#include "base/mem.h"
#include "cache/GetOIdInfo.h"
#include "tests/TesmoraXmlFixture.h"
#include "xml/XmlDataExport2.h"

namespace {

// 2015-07-02 00:00:00 UTC
constexpr uint32_t kT0 = 1435795200;

// The search restarts one character after each hit, so overlapping matches count too. The tests
// pass "<p " with its trailing space, which keeps longer tag names starting with p out of the
// count.
size_t Occurs(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Value of the first attribute of that name, whichever element holds it. The leading space in the
// pattern stops a name from matching the tail of a longer one, and the 3 skips that space, the
// equals sign and the opening quote. A missing attribute gives "-", so it differs from one that is
// present but empty.
std::string Attr(const std::string& text, const std::string& name) {
  const size_t at = text.find(" " + name + "=\"");
  if (at == std::string::npos) return "-";
  const size_t from = at + name.size() + 3;
  return text.substr(from, text.find('"', from) - from);
}

class DataExport2 : public XmlJobTest {
 protected:
  void SetUp() override {
    XmlJobTest::SetUp();
    // Run before the clock is set back to day 100. Sessions outlive a single fixture object, and
    // some tests expect an exact roadlist::Count().
    roadlist::CheckActivity();
    clock_.SetWall(kT0 + 100 * 86400);
    // The tests rely on these differences: object 5 is periodic (1800 s), 6 has period 0, and 7 is
    // periodic but calculated. Parent 100 supplies the group name "Plant", and only object 5 has a
    // unit, through DimId 1.
    Sql(DbFile("TESMORACNF"), R"(
INSERT INTO TB_Devices(DevId,IsBranch,SerialNumb,Name,Type,ConnId,TmFrom) VALUES (1,0,'SN-1','Meter one',7,0,0);
INSERT INTO TB_Dim(DimId,IsBranch,Name) VALUES (1,0,'kWh');
INSERT INTO TB_Objects(ObjId,Type,DevId,Name,ShortName,MemInd,Period,Calc,Formula,DimId,Parent,Koeff) VALUES
 (100,0,0,'Plant','',0,0,0,'',0,0,1),
 (5,1,1,'Energy','',1000,1800,0,'',1,100,1),
 (6,1,1,'Voltage','',1004,0,0,'',0,100,1),
 (7,1,1,'Calc','',1008,3600,1,'x+1',0,100,1);
)");
    tesmora cnf;
    cnf.Open("TesmoraCNF");
    // Must follow the inserts, since both calls work on the configuration just written.
    ASSERT_EQ(GetOIdInfo(&cnf, kKindDevice), 1);
    ASSERT_EQ(GetOIdInfo(&cnf, kKindParam), 1);
  }
  void TearDown() override {
    // Day 1000 is far past the idle limit of any session a test left open at about day 100, so the
    // sweep that follows leaves none for the next test.
    clock_.SetWall(kT0 + 1000 * 86400);
    roadlist::CheckActivity();
    XmlJobTest::TearDown();
  }

  // n half-hour values of the energy from kT0 (value i), and one voltage value.
  void Store(int n) {
    tesmora data;
    data.Open("Tesmora");
    quvdb store;
    store.SetDB(data.Block());
    // Value and time share the index: value 20 lies at kT0 + 36000 s, that is 10:00 on the first
    // day. A failed ASSERT leaves only this helper, not the calling test.
    for (int i = 0; i < n; ++i) ASSERT_EQ(store.Add(5, kT0 + 1800u * i, i, 3, kT0), 0);
    ASSERT_EQ(store.Save(), 1);
  }

  // Both arguments are pasted in as raw attribute text. root follows the tag name directly, so it
  // must bring its own leading space. The date range is wide enough for the largest store used
  // here, 2500 half hours or about 52 days.
  static std::string Request(const std::string& query, const std::string& root = "") {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><tesmoraxml" + root + "><query from=\"20150701\" to=\"20151231\" " +
           query + "><select><device serialnumb=\"SN-1\"><par memind=\"1000\"/><par memind=\"1004\"/></device>" +
           "</select></query></tesmoraxml>";
  }
  // One volume into a memory buffer: the result and the answer's text.
  int Volume(const std::string& request, const char* keys, std::string* answer) {
    // The buffer travels through the parameter that otherwise takes the output file name, hence
    // the cast. It has to be freed here after its text has been copied out.
    mem m;
    MemInit(&m);
    // Emptied so that a later texts.back() can't pick up a message of an earlier call.
    texts.clear();
    const int r = Job(10, request.c_str(), reinterpret_cast<const char*>(&m), keys);
    *answer = Utf8ToCp1251(std::string(MemPtr(&m), MemLen(&m)));
    MemFree(&m);
    return r;
  }
  // Progress of a call that reads a session: 200 s pass, idle sessions are
  // swept and another call tries the same session.
  static int Slow(const char* text, void*) {
    // The step runs at this message because the outer call has then found its session but not yet
    // returned. 200 s is beyond the 120 s idle limit, so a session not marked as in use would be
    // swept. The inner call reports to Record, not Slow, and so can't recurse.
    if (std::string(text) == "detect sesid, try it..") {
      self_->clock_.SetWall(self_->clock_.WallSeconds() + 200);
      roadlist::CheckActivity();
      mem m;
      MemInit(&m);
      inner_ = TesmoraXML2(10, Request("", " sesid=\"" + sesid_ + "\"").c_str(), reinterpret_cast<const char*>(&m),
                           Record, nullptr, nullptr);
      MemFree(&m);
    }
    return 0;
  }
  // Static because Slow is a plain callback and gets no context pointer from its caller. A test
  // sets all three before it passes Slow on.
  static inline DataExport2* self_ = nullptr;
  static inline std::string sesid_;
  static inline int inner_ = 0;

  // The volumes of a file output: name, name_001, ...
  std::vector<std::string> Files(int n) {
    // A volume that doesn't exist yields an empty string, so the result has n entries and callers
    // can ask for one more than they expect.
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, i ? "vol_%03d.xml" : "vol.xml", i);
      out.push_back(Exists(Path(name)) ? Utf8ToCp1251(Read(Path(name))) : "");
    }
    return out;
  }
};

// One job writes all volumes. With 2000 values the second volume is exactly full, and a third
// without values follows to carry flast 1. Value 1000 lies 500 hours after kT0, that is 20 days
// and 20 hours, hence 20150722T20.
TEST_F(DataExport2, FileVolumesOfBoundedSize) {
  const struct {
    int stored;
    std::vector<size_t> values;
  } cases[] = {{2500, {1000, 1000, 500}}, {2000, {1000, 1000, 0}}};
  for (const auto& c : cases) {
    // Clears the values of the previous case, or the 2000 case would still find 2500.
    Sql(DbFile("TESMORA"), "DELETE FROM Trend2;");
    Store(c.stored);
    const std::string out = Path("vol.xml");
    ASSERT_EQ(Job(10, Request("fallpar=\"64\" limit=\"1000\"").c_str(), out.c_str(), nullptr), 1) << Last();
    const std::vector<std::string> files = Files(4);
    EXPECT_EQ(files[3], "") << "no fourth volume";
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(Occurs(files[i], "<p "), c.values[i]) << c.stored << " volume " << i;
      EXPECT_EQ(Attr(files[i], "flast"), i < 2 ? "0" : "1") << c.stored << " volume " << i;
      // A volume names a session only while more is to come, so the last one has none.
      EXPECT_EQ(Attr(files[i], "sesid") != "-", i < 2) << files[i];
    }
    // The first value of each volume follows the last of the one before.
    EXPECT_NE(files[1].find("t=\"20150722T20\" v=\"1000\""), std::string::npos) << files[1];
    EXPECT_NE(files[1].find("v=\"1999\""), std::string::npos);
    // Needs xmllint on the search path; without it the status isn't 0 either. Only the first
    // volume is checked.
    EXPECT_EQ(system(("xmllint --noout " + out).c_str()), 0);
    // Otherwise files of the first case could pass for output of the second.
    for (int i = 0; i < 3; ++i) std::remove(Path(i ? ("vol_00" + std::to_string(i) + ".xml").c_str() : "vol.xml").c_str());
  }
}

TEST_F(DataExport2, ValueLinesAndDescriptions) {
  Store(5);
  std::string a;
  ASSERT_EQ(Volume(Request(""), nullptr, &a), 1) << Last();
  EXPECT_EQ(Attr(a, "flast"), "1");
  EXPECT_EQ(Attr(a, "sesid"), "-");
  // Values that follow each other at the parameter's period share one line, with only the start
  // time written.
  EXPECT_NE(a.find("<v>20150702T:0,1,2,3,4</v>"), std::string::npos) << a;
  EXPECT_NE(a.find("<device serialnumb=\"SN-1\" name=\"Meter one\" type="), std::string::npos) << a;
  EXPECT_NE(a.find("memind=\"1000\" period=\"1800\" objid=\"5\" name=\"Energy\" unit=\"kWh\" group=\"Plant\""),
            std::string::npos)
      << a;
  // Without values the voltage shows only with descriptions.
  EXPECT_NE(a.find("memind=\"1004\" period=\"0\" objid=\"6\""), std::string::npos) << a;
  // The 2 counts the requested parameters, including the voltage without values; the 5 below
  // counts values.
  EXPECT_NE(a.find("Чтение для 2 параметров"), std::string::npos) << a;
  EXPECT_NE(a.find("Экспортировано 5 элементов"), std::string::npos) << a;
  EXPECT_NE(a.find("Экспорт данных завершен"), std::string::npos) << a;
  ASSERT_EQ(Volume(Request("finfo=\"0\""), nullptr, &a), 1) << Last();
  EXPECT_EQ(a.find("memind=\"1004\""), std::string::npos) << a;
  EXPECT_EQ(a.find("objid="), std::string::npos) << a;
}

// Every answer carries each value with all its digits, as lines and as `p`.
TEST_F(DataExport2, ValuesKeepEveryDigit) {
  {
    // The block closes store and database objects before the export reads the data.
    tesmora data;
    data.Open("Tesmora");
    quvdb store;
    store.SetDB(data.Block());
    ASSERT_EQ(store.Add(5, kT0, 0.12345678, 3, kT0), 0);
    ASSERT_EQ(store.Add(5, kT0 + 1800, 1234.000000123, 3, kT0), 0);
    ASSERT_EQ(store.Add(6, kT0 + 60, 1234.000000123, 3, kT0), 0);
    // As a double this sum is 0.30000000000000004. It takes 17 significant digits to show; 15
    // would print 0.3.
    ASSERT_EQ(store.Add(6, kT0 + 120, 0.1 + 0.2, 3, kT0), 0);
    ASSERT_EQ(store.Save(), 1);
  }
  std::string a;
  ASSERT_EQ(Volume(Request(""), nullptr, &a), 1) << Last();
  EXPECT_NE(a.find("<v>20150702T:0.12345678,1234.000000123</v>"), std::string::npos) << a;
  // With period 0 each later value carries its distance in seconds from the one before: 00:02 is
  // 60 s after 00:01.
  EXPECT_NE(a.find("<v>20150702T0001:1234.000000123,60:0.30000000000000004</v>"), std::string::npos) << a;
  ASSERT_EQ(Volume(Request("fallpar=\"64\""), nullptr, &a), 1) << Last();
  for (const char* v : {"v=\"0.12345678\"", "v=\"1234.000000123\"", "v=\"0.30000000000000004\""})
    EXPECT_NE(a.find(v), std::string::npos) << v << a;
}

// Nothing is stored here, so parameters show up through their descriptions alone.
TEST_F(DataExport2, ParametersByFilterBits) {
  const struct {
    const char* fallpar;
    const char* present;
    const char* absent;
  } cases[] = {
      {"1", "", "memind="},                                 // no kind chosen: nothing
      {"0x1d", "memind=\"1004\"", "memind=\"1008\""},       // any period, plain only
      {"0x25", "memind=\"1008\"", "memind=\"1000\""},       // periodic, calculated only
      {"0x1b", "memind=\"1004\"", "memind=\"1000\""},       // current values of listed devices
  };
  for (const auto& c : cases) {
    std::string a;
    ASSERT_EQ(Volume(Request(std::string("fallpar=\"") + c.fallpar + "\""), nullptr, &a), 1) << c.fallpar;
    if (*c.present) {
      EXPECT_NE(a.find(c.present), std::string::npos) << c.fallpar << a;
    }
    EXPECT_EQ(a.find(c.absent), std::string::npos) << c.fallpar << a;
  }
}

// Numbers are whole: a filter that reads as other bits, or a switch that
// reads as off, would select or describe something else.
TEST_F(DataExport2, KeysThatAreNoNumberExportNothing) {
  // Values must exist, or the check for a missing <v> would prove nothing.
  Store(3);
  // Settings come from the query attributes or the key string, and both pass the same check. The
  // error uses the lower-case name and quotes the text as given. Hexadecimal is accepted for
  // fallpar but not for finfo.
  const struct {
    const char* query;
    const char* keys;
    const char* error;
  } cases[] = {
      {"fallpar=\"1x\"", nullptr, "fallpar='1x' is no number"},
      {"", "FALLPAR=0x4g", "fallpar='0x4g' is no number"},
      {"", "FALLPAR=-1", "fallpar='-1' is no number"},
      {"finfo=\"zz\"", nullptr, "finfo='zz' is no number"},
      {"finfo=\"0x1\"", nullptr, "finfo='0x1' is no number"},
      {"limit=\"10k\"", nullptr, "limit='10k' is no number"},
      {"limit=\"-5\"", nullptr, "limit='-5' is no number"},
  };
  for (const auto& c : cases) {
    std::string a;
    EXPECT_EQ(Volume(Request(c.query), c.keys, &a), -1) << c.query << c.keys;
    EXPECT_EQ(Last(), c.error);
    EXPECT_NE(a.find(std::string("<err>") ), std::string::npos) << a;
    EXPECT_EQ(a.find("<v>"), std::string::npos) << a;
    // A refused request must not leave a session behind.
    EXPECT_EQ(roadlist::Count(), 0u) << c.query;
  }
  // The forms that stand: a decimal or hexadecimal filter, a decimal switch.
  std::string a;
  ASSERT_EQ(Volume(Request("fallpar=\"0\" finfo=\"0\""), nullptr, &a), 1) << Last();
  EXPECT_NE(a.find("<v>"), std::string::npos) << a;
  EXPECT_EQ(a.find("objid="), std::string::npos) << a;
  ASSERT_EQ(Volume(Request("fallpar=\"0x1d\""), nullptr, &a), 1) << Last();
  EXPECT_NE(a.find("memind=\"1004\""), std::string::npos) << a;
}

TEST_F(DataExport2, SessionsAreContinuedFinishedAndSwept) {
  Store(30);
  std::string a;
  ASSERT_EQ(Volume(Request("limit=\"20\""), nullptr, &a), 1);
  const std::string sesid = Attr(a, "sesid");
  ASSERT_NE(sesid, "-") << a;
  EXPECT_NE(a.find("продолжен в следующий том"), std::string::npos) << a;
  // The bracketed part varies and is taken from the message itself. The fixed text before it is 31
  // characters, which equals 31 bytes only in a single-byte encoding such as CP1251.
  EXPECT_EQ(texts.back(), "Экспортировано 20 элементов в [" + texts.back().substr(31));
  // The session keeps its own range; the next call finishes it.
  ASSERT_EQ(Volume(Request("", " sesid=\"" + sesid + "\""), "FROM=20150801", &a), 1) << Last();
  // FROM=20150801 lies after all stored values and would select none, yet the remaining 30 - 20 =
  // 10 arrive, starting with value 20 at 10:00.
  EXPECT_EQ(Attr(a, "flast"), "1");
  EXPECT_NE(a.find("Экспортировано 10 элементов"), std::string::npos) << a;
  EXPECT_NE(a.find("20150702T10:20,21"), std::string::npos) << a;
  // A finished session answers at once, without values.
  ASSERT_EQ(Volume(Request("", " sesid=\"" + sesid + "\""), ("SESID=" + sesid).c_str(), &a), 1);
  EXPECT_EQ(Attr(a, "flast"), "1");
  EXPECT_EQ(a.find("<v>"), std::string::npos) << a;
  EXPECT_NE(a.find("Экспортировано 0 элементов в [(none); (none)]"), std::string::npos) << a;
  // Idle for 121 s: gone after the next job of any kind.
  clock_.SetWall(clock_.WallSeconds() + 121);
  // The job itself is irrelevant; it is run for the sweep it brings.
  Job(8, nullptr, nullptr, nullptr);
  // A swept id and ids that never existed, well formed or not, get the same answer.
  for (const std::string& id : {sesid, std::string("99:1"), std::string("1"), std::string("x:y")}) {
    EXPECT_EQ(Volume(Request("", " sesid=\"" + id + "\""), nullptr, &a), -1) << id;
    EXPECT_EQ(Last(), "unknown sesid");
    EXPECT_NE(a.find("<err>"), std::string::npos) << a;
  }
}

// A session read longer than the idle time while other jobs sweep: it stays
// until the call ends, and no other call reads it meanwhile.
TEST_F(DataExport2, SessionInUseIsNeitherSweptNorShared) {
  // Enough for two volumes of 10 with values left over, so the session is still open after the
  // second call.
  Store(40);
  std::string a;
  ASSERT_EQ(Volume(Request("limit=\"10\""), nullptr, &a), 1);
  self_ = this;
  sesid_ = Attr(a, "sesid");
  // Differs from the expected -1, which therefore proves that the inner call really ran.
  inner_ = 0;
  mem m;
  MemInit(&m);
  texts.clear();
  const std::string req = Request("limit=\"10\"", " sesid=\"" + sesid_ + "\"");
  EXPECT_EQ(TesmoraXML2(10, req.c_str(), reinterpret_cast<const char*>(&m), Slow, nullptr, nullptr), 1) << Last();
  a = Utf8ToCp1251(std::string(MemPtr(&m), MemLen(&m)));
  MemFree(&m);
  EXPECT_NE(a.find("Экспортировано 10 элементов"), std::string::npos) << a;
  EXPECT_EQ(inner_, -1);
  // Slow records nothing of the outer call, so the last text is the inner call's refusal.
  EXPECT_EQ(texts.back(), "sesid " + sesid_ + " is being read by another call");
  EXPECT_EQ(roadlist::Count(), 1u);
  // Idle again past 120 s: swept.
  clock_.SetWall(clock_.WallSeconds() + 121);
  roadlist::CheckActivity();
  EXPECT_EQ(roadlist::Count(), 0u);
}

// Written by hand because Request() always adds a query and a select. Each error must reach both
// the message log and the answer.
TEST_F(DataExport2, RequestErrors) {
  const struct {
    std::string request;
    const char* error;
  } cases[] = {
      {"<?xml version=\"1.0\"?><tesmoraxml/>", "section 'query' absent"},
      {"<?xml version=\"1.0\"?><tesmoraxml><query/></tesmoraxml>", "section 'select' absent"},
      {"<?xml version=\"1.0\"?><tesmoraxml><query from=\"20150702\" to=\"20150701\"><select/></query></tesmoraxml>",
       "Неверный диапазон: from > to"},
  };
  for (const auto& c : cases) {
    std::string a;
    EXPECT_EQ(Volume(c.request, nullptr, &a), -1);
    EXPECT_EQ(Last(), c.error);
    EXPECT_NE(a.find(std::string("<err>")), std::string::npos) << a;
  }
}

}  // namespace
