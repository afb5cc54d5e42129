// XML jobs through `tesmora xml` that must check all they were given before
// their first change, say what they changed when they then fail, and end
// non-zero, the reason on stderr, when they did not do what was asked.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "CliInstallation.h"
#include "TestKit.h"
#include "tests/CliRun.h"

namespace {

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
// A UTF-8 text as the programs print it (plain literals are CP1251 here).
std::string U8(const char8_t* text) { return reinterpret_cast<const char*>(text); }

// A folder made immutable for the test's length (nothing in it can be
// deleted, not even by root); false when the file system does not allow it.
class Immutable {
 public:
  explicit Immutable(std::string dir) : dir_(std::move(dir)) {
    ok_ = RunCommand("chattr +i '" + dir_ + "'").code == 0;
  }
  ~Immutable() {
    if (ok_) RunCommand("chattr -i '" + dir_ + "'");
  }
  Immutable(const Immutable&) = delete;
  Immutable& operator=(const Immutable&) = delete;
  bool ok() const { return ok_; }

 private:
  std::string dir_;
  bool ok_ = false;
};

class XmlJobOutcome : public CliInstallation {
 protected:
  void SetUp() override {
    CliInstallation::SetUp();
    ASSERT_EQ(Tesmora("setup " + data()).code, 0);
    StartServer();
    work_ = tmp_.file("work");
    std::filesystem::create_directories(work_);
  }
  std::string cnf() const { return data() + "/TESMORACNF"; }
  int Objects() const { return CountRows(cnf(), "SELECT COUNT(*) FROM TB_Objects"); }
  int Devices() const { return CountRows(cnf(), "SELECT COUNT(*) FROM TB_Devices"); }
  std::string work_;
};

// A dump whose rows file lost its tail at a row boundary, or gained a row,
// or lost the file, loads nothing: the table is named with both counts
// before any table is emptied.
TEST_F(XmlJobOutcome, ADumpWhoseRowsFileDisagreesWithItsCountLoadsNothing) {
  ASSERT_EQ(TesmoraXml(work_, "ACTION=4 OUTPUT=dump.xml").code, 0);
  const std::string rowsFile = work_ + "/dump.files/TB_Objects";
  const std::string whole = tk::ReadFile(rowsFile);
  std::vector<std::string> lines;
  for (size_t at = 0; at < whole.size();) {
    const size_t end = whole.find('\n', at);
    lines.push_back(whole.substr(at, end == std::string::npos ? std::string::npos : end + 1 - at));
    at = end == std::string::npos ? whole.size() : end + 1;
  }
  ASSERT_GT(lines.size(), 3u) << whole;
  const int objects = Objects();
  ASSERT_EQ(objects, static_cast<int>(lines.size()));
  const std::string stated = std::to_string(lines.size());
  const struct {
    std::string rows;  // the rows file, or "-" for none
    std::string said;
  } cases[] = {
      {lines[0] + lines[1], "TB_Objects: 2 rows in the file, " + stated + " in the dump: nothing was loaded"},
      {whole + lines[0], "TB_Objects: " + std::to_string(lines.size() + 1) + " rows in the file, " + stated +
                             " in the dump: nothing was loaded"},
      {"-", "TB_Objects: the rows file " + rowsFile + " is missing: nothing was loaded"},
  };
  for (const auto& c : cases) {
    if (c.rows == "-") std::filesystem::remove(rowsFile);
    else ASSERT_TRUE(tk::WriteFile(rowsFile, c.rows));
    const XmlRun r = TesmoraXml(work_, "ACTION=13 INPUT=dump.xml OUTPUT=loaded.xml");
    EXPECT_EQ(r.code, 1) << c.said << "\n" << r.out << r.err;
    EXPECT_TRUE(Has(r.err, c.said)) << r.err;
    EXPECT_FALSE(Has(r.err, "changed, then failed")) << r.err;
    EXPECT_EQ(Objects(), objects) << c.said;
  }
  ASSERT_TRUE(tk::WriteFile(rowsFile, whole));
  const XmlRun r = TesmoraXml(work_, "ACTION=13 INPUT=dump.xml OUTPUT=loaded.xml");
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(Objects(), objects);
}

// An import reads every device, parameter, time and value before it creates
// or files anything: a malformed second device, parameter or value changes
// nothing.
TEST_F(XmlJobOutcome, AnImportChecksItsWholeRequestFirst) {
  const std::string first = "<device serialnumb=\"SIM_NEW1\"><par memind=\"9001\" period=\"3600\">"
                            "<p t=\"20260101T01\" v=\"1.5\"/><p t=\"20260101T02\" v=\"2.5\"/></par></device>";
  auto request = [&](const std::string& rest) {
    return "<?xml version=\"1.0\"?><tesmoraxml><data><select>" + first + rest + "</select></data></tesmoraxml>";
  };
  const int objects = Objects(), devices = Devices();
  const struct {
    std::string second;
    std::string said;
  } cases[] = {
      {"<device><par memind=\"1\"><p t=\"20260101T01\" v=\"1\"/></par></device>",
       "select.device: property 'serialnumb' absent"},
      {"<device serialnumb=\"SIM_NEW2\"><par memid=\"1\"><p t=\"20260101T01\" v=\"1\"/></par></device>",
       "ACTION=3 does not read the attribute 'memid' of the request's 'par'"},
      {"<device serialnumb=\"SIM_NEW2\"><par><p t=\"20260101T01\" v=\"1\"/></par></device>",
       "select.device.par: property 'memind' absent"},
      {"<device serialnumb=\"SIM_NEW2\"><par memind=\"1\" period=\"3600\"><p t=\"20261345\" v=\"1\"/></par></device>",
       "par.p: content error - time '20261345' absent or out of range"},
      {"<device serialnumb=\"SIM_NEW2\"><par memind=\"1\" t=\"20261345\" period=\"3600\"><v>1,2</v></par></device>",
       "no such time"},
      {"<device serialnumb=\"SIM_NEW2\"><par memind=\"1\" period=\"3600\"><v>1;2</v></par></device>",
       "par.v: content error"},
      {"<device serialnumb=\"SIM_NEW2\"/>", "select.device 'SIM_NEW2' holds no 'par': nothing to import"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(tk::WriteFile(work_ + "/import.xml", request(c.second)));
    const XmlRun r = TesmoraXml(work_, "ACTION=3 INPUT=import.xml OUTPUT=answer.xml");
    EXPECT_EQ(r.code, 1) << c.said << "\n" << r.out << r.err;
    EXPECT_TRUE(Has(r.err, c.said)) << r.err;
    EXPECT_FALSE(Has(r.out, c.said)) << r.out;
    EXPECT_FALSE(Has(r.err, "changed, then failed")) << r.err;
    EXPECT_EQ(Objects(), objects) << c.said;
    EXPECT_EQ(Devices(), devices) << c.said;
  }
  // An empty select imports nothing.
  ASSERT_TRUE(tk::WriteFile(work_ + "/import.xml",
                            "<?xml version=\"1.0\"?><tesmoraxml><data><select/></data></tesmoraxml>"));
  XmlRun r = TesmoraXml(work_, "ACTION=3 INPUT=import.xml OUTPUT=answer.xml");
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_TRUE(Has(r.err, "section 'select' holds no 'device' and no 'signal': nothing to import")) << r.err;
}

// A job that did nothing it was asked ends non-zero, its reason on stderr.
TEST_F(XmlJobOutcome, JobsThatDidNothingAskedEndNonZeroWithTheReasonOnStderr) {
  // A refresh of a device the configuration lacks.
  ASSERT_TRUE(tk::WriteFile(work_ + "/refresh.xml", "<?xml version=\"1.0\"?><tesmoraxml><query><select>"
                                                    "<device serialnumb=\"SIM_NONE\"/></select></query></tesmoraxml>"));
  XmlRun r = TesmoraXml(work_, "ACTION=6 INPUT=refresh.xml OUTPUT=answer.xml FROM=DAY1 TO=CURRENT");
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_TRUE(Has(r.err, U8(u8"warn: Устройство SerNumb='SIM_NONE' отсутствует в БД"))) << r.err;
  EXPECT_TRUE(Has(r.err, "nothing in the request matches a parameter: nothing was refreshed")) << r.err;

  // An upload whose settings name no server.
  ASSERT_TRUE(tk::WriteFile(work_ + "/uppd.xml", "<?xml version=\"1.0\"?><tesmoraxml><profile><uppds/></profile>"
                                                 "</tesmoraxml>"));
  r = TesmoraXml(work_, "ACTION=12 INPUT=uppd.xml OUTPUT=up.txt");
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_TRUE(Has(r.err, "Server address (key 'srv') unknown!")) << r.err;
  EXPECT_FALSE(Has(r.out, "Server address")) << r.out;

  // FDELETE that could not delete its input (an immutable folder): the
  // export ran, the input stays, the job ends with 1; a merge alike.
  const std::string kept = work_ + "/kept";
  std::filesystem::create_directories(kept);
  ASSERT_TRUE(tk::WriteFile(kept + "/request.xml",
                            "<?xml version=\"1.0\"?><tesmoraxml><query><select><device serialnumb=\"SIM_ELV0001\"/>"
                            "</select></query></tesmoraxml>"));
  ASSERT_EQ(TesmoraXml(work_, "ACTION=0 INPUT=kept/request.xml OUTPUT=kept/answer.xml").code, 0);
  Immutable lock(kept);
  if (!lock.ok()) GTEST_SKIP() << "no immutable folders here";
  r = TesmoraXml(work_, "ACTION=0 INPUT=kept/request.xml OUTPUT=export.xml FDELETE=1");
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_TRUE(Has(r.err, "error 1: '" + std::string("kept/request.xml") + "' could not be deleted (Operation not permitted)"))
      << r.err;
  EXPECT_FALSE(Has(r.out, "error 1")) << r.out;
  EXPECT_TRUE(std::filesystem::exists(kept + "/request.xml"));
  r = TesmoraXml(work_, "ACTION=14 'INPUT=kept/answer.xml' OUTPUT=all.xml FDELETE=1");
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_TRUE(Has(r.err, "could not be deleted (Operation not permitted)")) << r.err;
  EXPECT_TRUE(std::filesystem::exists(kept + "/answer.xml"));
}

// Jobs that carried out nothing end non-zero and say why: an export or a
// session export that names no device the installation knows, an import
// whose only line would be refused. Each part that names nothing known is
// said on stderr.
TEST_F(XmlJobOutcome, JobsThatCarriedOutNothingEndNonZero) {
  auto query = [](const std::string& select) {
    return "<?xml version=\"1.0\"?><tesmoraxml><query><select>" + select + "</select></query></tesmoraxml>";
  };
  const struct {
    const char* args;
    std::string request;
    std::vector<std::string> said;
  } cases[] = {
      {"ACTION=0", query("<device serialnumb=\"SIM_NONE\"><par memind=\"1\"/></device>"),
       {U8(u8"warn: Устройство SerNumb='SIM_NONE' отсутствует в БД"),
        "err: nothing in the request matches a parameter: nothing was exported"}},
      {"ACTION=0", query(""), {"err: nothing in the request matches a parameter: nothing was exported"}},
      {"ACTION=10", query("<device serialnumb=\"SIM_NONE\"><par memind=\"1\"/></device>"),
       {U8(u8"warn: Устройство SerNumb='SIM_NONE' отсутствует в БД"),
        "err: nothing in the request matches a parameter: no session was made"}},
      {"ACTION=3",
       "<?xml version=\"1.0\"?><tesmoraxml><data><select><signal>TESMORACNF=\"DELETE FROM TB_Objects\"</signal></select>"
       "</data></tesmoraxml>",
       {"signal 'TESMORACNF=\"DELETE FROM TB_Objects\"' refused: only NEWDEV, DEFDEV, NEWOBJ, DEVLOGS, LOGS and KEY lines "
        "are taken"}},
      {"ACTION=3",
       "<?xml version=\"1.0\"?><tesmoraxml><data><select><signal>NEWDEV=\"open</signal></select></data></tesmoraxml>",
       {"it does not read as key=value pairs"}},
  };
  const int objects = Objects(), devices = Devices();
  for (const auto& c : cases) {
    ASSERT_TRUE(tk::WriteFile(work_ + "/request.xml", c.request));
    const XmlRun r = TesmoraXml(work_, std::string(c.args) + " INPUT=request.xml OUTPUT=answer.xml");
    EXPECT_EQ(r.code, 1) << c.args << "\n" << r.out << r.err;
    for (const std::string& said : c.said) EXPECT_TRUE(Has(r.err, said)) << said << "\n" << r.err;
    EXPECT_FALSE(Has(r.err, "changed, then failed")) << r.err;
  }
  EXPECT_EQ(Objects(), objects);
  EXPECT_EQ(Devices(), devices);
}

// A merge takes each file whole or refuses the job: an answer with a value
// line that does not read, or with a device without its serial number, and
// a configuration save caught by the mask are refused by name, nothing is
// saved and nothing deleted, the reason on stderr.
TEST_F(XmlJobOutcome, AMergeDeletesNothingItCouldNotTakeWhole) {
  const std::string answers = work_ + "/ans";
  std::filesystem::create_directories(answers);
  const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><tesmoraxml><data><select>";
  const std::string tail = "</select></data></tesmoraxml>";
  const std::string good = head + "<device serialnumb=\"S1\"><par memind=\"1\" period=\"3600\"><v>20261210T00:1,2</v>"
                                  "</par></device>" + tail;
  ASSERT_EQ(TesmoraXml(work_, "ACTION=1 OUTPUT=cnf.xml").code, 0);
  const struct {
    std::string bad;
    std::string said;
  } cases[] = {
      {head + "<device serialnumb=\"S2\"><par memind=\"1\"><v>20261210T00:1,2,x,4</v><v>20261211T00:5</v></par></device>" +
           tail,
       "par.v: content error"},
      {head + "<device><par memind=\"1\"><v>20261210T00:1</v></par></device><device serialnumb=\"S3\"><par memind=\"2\">"
              "<v>20261210T00:7</v></par></device>" + tail,
       U8(u8"в тэге 'device' отсутствует ключевое свойство 'serialnumb'")},
      {tk::ReadFile(work_ + "/cnf.xml"), "is no answer: the merge does not read the element 'profile'"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(tk::WriteFile(answers + "/a.xml", good));
    ASSERT_TRUE(tk::WriteFile(answers + "/b.xml", c.bad));
    std::filesystem::remove(work_ + "/all.xml");
    const XmlRun r = TesmoraXml(work_, "ACTION=14 'INPUT=ans/*.xml' OUTPUT=all.xml FDELETE=1");
    EXPECT_EQ(r.code, 1) << c.said << "\n" << r.out << r.err;
    EXPECT_TRUE(Has(r.err, "XmlMerge(): INPUT 'ans/b.xml'")) << r.err;
    EXPECT_TRUE(Has(r.err, c.said)) << r.err;
    EXPECT_TRUE(Has(r.err, "the merge is refused, nothing was saved or deleted")) << r.err;
    EXPECT_TRUE(std::filesystem::exists(answers + "/a.xml"));
    EXPECT_TRUE(std::filesystem::exists(answers + "/b.xml"));
    EXPECT_FALSE(std::filesystem::exists(work_ + "/all.xml"));
  }
  // Taken whole, both go once the output holds them.
  ASSERT_TRUE(tk::WriteFile(answers + "/b.xml", head + "<device serialnumb=\"S2\"><par memind=\"1\"><v>20261210T00:9</v>"
                                                       "</par></device>" + tail));
  const XmlRun r = TesmoraXml(work_, "ACTION=14 'INPUT=ans/*.xml' OUTPUT=all.xml FDELETE=1");
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_FALSE(std::filesystem::exists(answers + "/a.xml"));
  EXPECT_FALSE(std::filesystem::exists(answers + "/b.xml"));
  const std::string all = tk::ReadFile(work_ + "/all.xml");
  EXPECT_TRUE(Has(all, "<p t=\"20261210T01\" v=\"2\"/>")) << all;
  EXPECT_TRUE(Has(all, "<p t=\"20261210\" v=\"9\"/>")) << all;
}

// A host on the C interface learns why a job failed from its callback also
// where the job's answer held the reason; `tesmora xml` names a key typed
// in UTF-8 as it was typed.
TEST_F(XmlJobOutcome, AFailureReachesTheCallbackAndAKeyIsNamedAsTyped) {
  // "FRЁM" in UTF-8 bytes; named back double-encoded it would read "FRР\u0081M".
  const XmlRun r = TesmoraXml(work_, "ACTION=7 FR\xD0\x81M=DAY1 OUTPUT=answer.xml INPUT=none.xml");
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_TRUE(Has(r.err, "'FR\xD0\x81M'")) << r.err;
  EXPECT_FALSE(Has(r.err, "FR\xD0\xA0")) << r.err;
}

// The XML report keeps its settings document (no FDELETE), counts its
// message number only once a message was written, and takes each key once.
TEST_F(XmlJobOutcome, TheXmlReportKeepsItsSettingsAndCountsOnlyWrittenMessages) {
  const std::string settings = work_ + "/rus.xml";
  ASSERT_TRUE(tk::WriteFile(settings, "<?xml version=\"1.0\" encoding=\"UTF-8\"?><tesmoraxml><profile>"
                                      "<makrus inn=\"777\" number=\"2\"/></profile></tesmoraxml>"));
  auto number = [&] {
    const std::string doc = tk::ReadFile(settings);
    const size_t at = doc.find(" number=\"", doc.find("<makrus"));
    return at == std::string::npos ? std::string("none") : doc.substr(at + 9, doc.find('"', at + 9) - at - 9);
  };
  XmlRun r = TesmoraXml(work_, "ACTION=15 INPUT=rus.xml OUTPUT=out/r.xml FDELETE=1");
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_TRUE(Has(r.err, "FDELETE=1: ACTION=15 keeps its settings document INPUT (templates, INN, message counter): "
                         "the job is refused, nothing was done"))
      << r.err;
  EXPECT_TRUE(std::filesystem::exists(settings));
  EXPECT_EQ(number(), "2");

  r = TesmoraXml(work_, "ACTION=15 INPUT=rus.xml OUTPUT=/dev/full CODE=80020");
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_TRUE(Has(r.err, "No space left on device")) << r.err;
  EXPECT_EQ(number(), "2");
  const std::string ro = work_ + "/ro";
  std::filesystem::create_directories(ro);
  {
    Immutable lock(ro);
    if (lock.ok()) {
      r = TesmoraXml(work_, "ACTION=15 INPUT=rus.xml OUTPUT=ro/r.xml");
      EXPECT_EQ(r.code, 1) << r.out << r.err;
      EXPECT_EQ(number(), "2");
    }
  }

  r = TesmoraXml(work_, "ACTION=15 INPUT=rus.xml OUTPUT=r.xml CODE=51070 CODE=80020");
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_TRUE(Has(r.err, "ACTION=15: the key 'CODE' is given more than once: the job is refused, nothing was done"))
      << r.err;
  EXPECT_EQ(number(), "2");

  r = TesmoraXml(work_, "ACTION=15 INPUT=rus.xml OUTPUT=r.xml CODE=80020");
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(number(), "3");
}

class SetupOfAStore : public CliInstallation {};

// A store that named another data path is moved only with a word: setup
// names both paths; a setup of the same path says nothing of it.
TEST_F(SetupOfAStore, SaysWhenItMovesTheStoreToAnotherDataPath) {
  ASSERT_EQ(Tesmora("setup " + data()).code, 0);
  const std::string other = tmp_.file("other");
  Outcome r = Tesmora("setup " + other);
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_TRUE(Has(r.out, "tesmora setup: the settings store " + tmp_.file("registry.ini") + " named the data path " +
                             data() + "; it now names " + other + " (what " + data() + " holds is left as it was)\n"))
      << r.out;
  r = Tesmora("setup " + other);
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_FALSE(Has(r.out, "named the data path")) << r.out;
}

}  // namespace
