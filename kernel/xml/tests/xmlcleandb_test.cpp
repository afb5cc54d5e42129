// ACTION 17: parameters cleaned out of the configuration, their devices
// closed to new parameters.
#include "cache/Atoms.h"
#include "Cp1251.h"
#include "cache/GetOIdInfo.h"
#include "main/OidStr.h"
#include "tests/TesmoraXmlFixture.h"

namespace {

using Strings = std::vector<std::string>;

// Fixture for the clean-up job. Each test starts from the same four devices and eight parameters,
// loaded both into the configuration database and into the in-memory cache, so a test can check
// rows, answer text and cache separately.
class CleanDB : public XmlJobTest {
 protected:
  void SetUp() override {
    XmlJobTest::SetUp();
    // Devices A and B of type 7, C of type 8, Z of type 0; each with 1000 and 1004.
    Sql(DbFile("TESMORACNF"), R"(
INSERT INTO TB_Devices(DevId,IsBranch,SerialNumb,Name,Type,ConnId,Flags) VALUES
 (1,0,'A','Meter A',7,0,4),(2,0,'B','Meter B',7,0,0),(3,0,'C','Meter C',8,0,0),(4,0,'Z','Meter Z',0,0,0);
INSERT INTO TB_Objects(ObjId,Type,DevId,Name,MemInd,Period,Koeff) VALUES
 (11,1,1,'A1000',1000,0,1),(12,1,1,'A1004',1004,0,1),(21,1,2,'B1000',1000,0,1),(22,1,2,'B1004',1004,0,1),
 (31,1,3,'C1000',1000,0,1),(32,1,3,'C1004',1004,0,1),(41,1,4,'Z1000',1000,0,1),(42,1,4,'Z1004',1004,0,1);
)");
    // Runs after the inserts, so that the cache is filled from the rows just written.
    Load();
  }
  // Rereads devices, then parameters, from the configuration database into the cache. A failed
  // ASSERT ends only this function; the calling test goes on.
  void Load() {
    tesmora cnf;
    cnf.Open("TesmoraCNF");
    for (uint32_t kind : {kKindDevice, kKindParam}) ASSERT_EQ(GetOIdInfo(&cnf, kind), 1);
  }
  // Runs job 17 on a request built around the two arguments and returns the answer. Both are
  // pasted in unescaped: query is the attribute text of the query tag, select the XML inside it.
  // The answer is converted from UTF-8 to match the Cyrillic literals the tests search for.
  std::string Clean(const std::string& query, const std::string& select, int want) {
    const std::string in = Path("req.xml"), out = Path("ans.xml");
    Write(in, "<?xml version=\"1.0\"?><tesmoraxml><query " + query + "><select>" + select +
                  "</select></query></tesmoraxml>");
    // Emptied per call, so that a later check of texts covers this job alone.
    texts.clear();
    EXPECT_EQ(Job(17, in.c_str(), out.c_str(), nullptr), want) << query << select << " " << Last();
    return Utf8ToCp1251(Read(out));
  }
  // Carries out a command line as the main thread does; its answer.
  std::string Command(const char* line) {
    tesmora data, cnf;
    data.Open("Tesmora");
    const uint16_t atom = MyAddAtom(line);
    cashpost p{};
    p.oid = kPostString;
    p.value.lo = atom;
    p.value.hi = 1;
    OidStrProcess(&data, &cnf, p);
    char buf[32] = "";
    // The answer comes back under the same atom that carried the command in, so it must be read
    // before the atom is deleted.
    MyGetAtomName(atom, buf, sizeof buf);
    MyDeleteAtom(atom);
    return buf;
  }
  Strings Cnf(const char* sql) { return Column("TESMORACNF", sql); }
  static bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
};

TEST_F(CleanDB, EveryDeviceOfTheTypeLosesTheParameterAndGetsNoNewOnes) {
  const std::string a = Clean("fallpar=\"1\"", "<device serialnumb=\"A\"><par memind=\"1000\"/></device>", 0);
  // The request names only A, yet 21 of B goes with 11 because both devices are of type 7. 31 has
  // the same MemInd 1000 but stays, as C is of type 8.
  EXPECT_EQ(Cnf("SELECT ObjId FROM TB_Objects ORDER BY ObjId"), (Strings{"12", "22", "31", "32", "41", "42"}));
  // The ban is added as bit 0 and keeps the other flags: A goes from 4 to 5, B from 0 to 1.
  EXPECT_EQ(Cnf("SELECT SerialNumb||'='||Flags FROM TB_Devices ORDER BY DevId"),
            (Strings{"A=5", "B=1", "C=0", "Z=0"}));
  for (const char* part : {
           "Для удаления выбрано 2 параметров</msg>",
           "<device serialnumb=\"A\">", "<par memind=\"1000\" objid=\"11\"/>",
           "<device serialnumb=\"B\">", "<par memind=\"1000\" objid=\"21\"/>",
           "Для [A] Meter A установлен запрет создания параметров</msg>",
           "Для [B] Meter B установлен запрет создания параметров</msg>",
           "Чистка завершена. Код 0</msg>", "modified=",
       })
    EXPECT_TRUE(Has(a, part)) << part << "\n" << a;
  EXPECT_FALSE(Has(a, "<device serialnumb=\"C\"")) << a;
  EXPECT_TRUE(texts.empty());
  // The main thread is asked to reload; once it has, the parameter is not made again.
  EXPECT_EQ(CashQue->bRefreshCash, 1u);
  Load();
  // B gets back neither the parameter just removed nor, on the next line, does A get 1008, which
  // it never had: the ban covers new parameters in general.
  EXPECT_EQ(Command("NEWOBJ=1000 DEV=B NAME=\"Back\" PERIOD=0"), "EXIT=1");
  EXPECT_EQ(Command("NEWOBJ=1008 DEV=A PERIOD=0"), "EXIT=1");
  // Only 12 and 22 may remain on A and B, both with MemInd 1004, so any other row would be one the
  // commands had created.
  EXPECT_TRUE(Cnf("SELECT ObjId FROM TB_Objects WHERE Type<>0 AND DevId IN (1,2) AND MemInd<>1004").empty());
  EXPECT_EQ(CurCashGet(kKindParam, 21, 0), nullptr);
}

// What matches nothing is warned of; a clean-up that selects nothing fails.
TEST_F(CleanDB, WithoutFallparOnlyTheListedDeviceAndUnknownDevicesSelectNothing) {
  std::string a = Clean("", "<device serialnumb=\"C\"><par memind=\"1004\"/><par memind=\"2000\"/></device>", 0);
  // Only 32 is gone; the missing 2000 beside it gives a warning and does not fail the job.
  EXPECT_EQ(Cnf("SELECT ObjId FROM TB_Objects WHERE MemInd=1004 ORDER BY ObjId"), (Strings{"12", "22", "42"}));
  EXPECT_EQ(Cnf("SELECT Flags FROM TB_Devices WHERE SerialNumb='C'"), Strings{"1"});
  EXPECT_TRUE(Has(a, "Для удаления выбрано 1 параметров</msg>")) << a;
  EXPECT_TRUE(Has(a, "Параметр SerNumb='C' MemInd=2000 отсутствует в БД</warn>")) << a;

  // A device that is not in the database is not taken as a device of type 0.
  a = Clean("fallpar=\"1\"", "<device serialnumb=\"NOPE\"><par memind=\"1000\"/></device>", -1);
  // Z is the type 0 device, and its 41 has the requested MemInd 1000.
  EXPECT_EQ(Cnf("SELECT ObjId FROM TB_Objects WHERE DevId=4 ORDER BY ObjId"), (Strings{"41", "42"}));
  EXPECT_TRUE(Has(a, "Для удаления выбрано 0 параметров</msg>")) << a;
  EXPECT_TRUE(Has(a, "Устройство SerNumb='NOPE' отсутствует в БД</warn>")) << a;
  EXPECT_TRUE(Has(a, "nothing in the request matches a parameter: nothing was cleaned</err>")) << a;
  // C is left out because the first request set its flag to 1; the 4 is A's original value.
  EXPECT_EQ(Cnf("SELECT SUM(Flags) FROM TB_Devices WHERE SerialNumb<>'C'"), Strings{"4"});
  a = Clean("", "<device serialnumb=\"A\"/>", -1);
  EXPECT_TRUE(Has(a, "device SerNumb='A': no 'par' listed: nothing to clean</warn>")) << a;
  EXPECT_EQ(Cnf("SELECT COUNT(*) FROM TB_Objects"), Strings{"7"});
}

TEST_F(CleanDB, RequestErrorsChangeNothing) {
  struct Case {
    std::string query, select, error;
  } cases[] = {
      {"", "<device/>", "select.device: property 'serialnumb' absent"},
      {"", "<device serialnumb=\"A\"><par/></device>", "select.device.par: property 'memind' absent"},
      // Not "every device of the type" by a number that is none.
      {"fallpar=\"1x\"", "<device serialnumb=\"A\"><par memind=\"1000\"/></device>", "fallpar='1x' is no number"},
  };
  for (const Case& c : cases) {
    const std::string a = Clean(c.query, c.select, -1);
    EXPECT_TRUE(Has(a, c.error + "</err>")) << a;
    EXPECT_TRUE(Has(a, "Чистка завершена. Код -1</msg>")) << a;
    EXPECT_FALSE(Has(a, "modified=")) << a;
  }
  // The database is not reset between the cases, so these totals cover all three requests.
  EXPECT_EQ(Cnf("SELECT COUNT(*) FROM TB_Objects"), Strings{"8"});
  EXPECT_EQ(Cnf("SELECT SUM(Flags) FROM TB_Devices"), Strings{"4"});
}

}  // namespace
