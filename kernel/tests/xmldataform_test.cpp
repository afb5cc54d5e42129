// An import (ACTION 3) and a poll (ACTION 5) through `tesmora xml` read
// only what they know: an attribute they do not read, a value without a
// time and a signal line with a key given twice, unknown or split at a ','
// refuse the whole document before anything is created, filed or deleted.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cctype>
#include <filesystem>
#include <string>

#include "CliInstallation.h"
#include "TestKit.h"
#include "tests/CliRun.h"

namespace {

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Runs statements on an SQLite database; false when one fails.
bool Exec(const std::string& file, const std::string& sql) {
  sqlite3* db = nullptr;
  bool ok = sqlite3_open(file.c_str(), &db) == SQLITE_OK;
  if (ok) {
    sqlite3_busy_timeout(db, 5000);
    ok = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  sqlite3_close(db);
  return ok;
}

// The one text a query on an SQLite database gives; "" when none.
std::string Text(const std::string& file, const std::string& sql) {
  sqlite3* db = nullptr;
  std::string text;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW &&
        sqlite3_column_text(st, 0))
      text = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return text;
}

class XmlDataForm : public CliInstallation {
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

std::string Refused(const std::string& text) { return text + ": the job is refused, nothing was done"; }

// A good device first, then the part at fault: the good one is neither
// created nor filed, the input stays though FDELETE asks its deletion, and
// the job ends non-zero naming the fault.
TEST_F(XmlDataForm, AnUnreadAttributeOrAValueWithoutATimeChangesNothing) {
  const std::string good = "<device serialnumb=\"SIM_NEW1\"><par memind=\"9001\" period=\"1800\">"
                           "<v>20260101T01:1,2,3</v><p t=\"20260101T03\" v=\"4\" a=\"O\"/></par></device>";
  auto doc = [&](const std::string& rest) {
    return "<?xml version=\"1.0\"?><tesmoraxml><data><select>" + good + rest + "</select></data></tesmoraxml>";
  };
  auto dev = [](const std::string& par) { return "<device serialnumb=\"SIM_NEW2\">" + par + "</device>"; };
  const std::string reads = " (it reads memind, t, h, period, name, group, unit, objid, calc, formula)";
  const struct {
    std::string rest, said;
  } cases[] = {
      // Bare values with no time to start from were filed at 1970.
      {dev("<par memind=\"1\" period=\"1800\"><v>1,2,3</v></par>"),
       "par.v: content error - time absent: no 't' or 'h' on the par and no absolute time before the value"},
      {dev("<par memind=\"1\" period=\"1800\"><v>,,5</v></par>"), "par.v: content error - time absent"},
      {dev("<par memind=\"1\" period=\"1800\" T=\"20260101T00\"><v>1,2,3</v></par>"),
       Refused("ACTION=3 does not read the attribute 'T' of the request's 'par'" + reads)},
      {dev("<par memind=\"1\"><p t=\"20260101T01\" V=\"5\"/></par>"),
       Refused("ACTION=3 does not read the attribute 'V' of the request's 'p' (it reads t, v, a)")},
      {"<device serialnumber=\"SIM_NEW2\"><par memind=\"1\"><p t=\"20260101T01\" v=\"5\"/></par></device>",
       Refused("ACTION=3 does not read the attribute 'serialnumber' of the request's 'device' (it reads "
               "serialnumb, name, group, type)")},
      {dev("<par memindex=\"1\"><p t=\"20260101T01\" v=\"5\"/></par>"),
       Refused("ACTION=3 does not read the attribute 'memindex' of the request's 'par'" + reads)},
      {"<signal serialnumb=\"SIM_ELV0001\">KEY=VERS SN=SIM_ELV0001 VAL=1</signal>",
       Refused("ACTION=3 does not read the attribute 'serialnumb' of the request's 'signal' (it reads none there)")},
      {dev("<par memind=\"1\"><p v=\"5\"/></par>"), "par.p: no 't': every value needs its time"},
      {dev("<par memind=\"1\"><p t=\"20260101T01\" v=\"5kWh\"/></par>"),
       "par.p: content error - value '5kWh' is not a number"},
      {dev("<par memind=\"1\"><p t=\"20261345\" v=\"5\"/></par>"),
       "par.p: content error - time '20261345' absent or out of range"},
      {dev("<par memind=\"1\"><p t=\"20260101T01\" v=\"5\" a=\"Q\"/></par>"),
       "par.p: content error - status 'Q' holds a letter other than O, C, H, ?, G, P, F and -"},
      // Signal lines: a key given twice, a key the line kind does not
      // carry, a value split at a ','.
      {"<signal>KEY=VERS SN=SIM_ELV0001 VAL=1 VAL=2</signal>",
       "signal 'KEY=VERS SN=SIM_ELV0001 VAL=1 VAL=2' refused: KEY line, key 'VAL' given twice"},
      {"<signal>KEY=VERS SN=SIM_ELV0001 val=1 VAL=2</signal>", "refused: KEY line, key 'VAL' given twice"},
      {"<signal>KEY=VERS SN=SIM_ELV0001 VALUE=1</signal>", "refused: KEY line, unknown key 'VALUE'"},
      {"<signal>KEY=VERS SN=SIM_ELV0001 VAL=a,NAME=b</signal>",
       "refused: a ',' separates its pairs or stands in a value out of quotes"},
      {"<signal>DEVLOGS=1 SN=SIM_ELV0001 TM=3000 LEV=1 CODE=2 CODE=3 TEXT=x</signal>",
       "refused: DEVLOGS line, key 'CODE' given twice"},
      {"<signal>QMSG=\"Planted message\"</signal>",
       "refused: only NEWDEV, DEFDEV, NEWOBJ, DEVLOGS, LOGS and KEY lines are taken"},
  };
  const int objects = Objects(), devices = Devices();
  const std::string params = "SELECT COUNT(*) FROM TB_Objects WHERE MemInd IN (1, 9001) AND Type<>0";
  const int paramsBefore = CountRows(cnf(), params);
  for (const auto& c : cases) {
    ASSERT_TRUE(tk::WriteFile(work_ + "/import.xml", doc(c.rest)));
    const XmlRun r = TesmoraXml(work_, "ACTION=3 INPUT=import.xml OUTPUT=answer.xml FDELETE=1");
    EXPECT_EQ(r.code, 1) << c.rest << "\n" << r.out << r.err;
    EXPECT_TRUE(Has(r.err, c.said)) << c.rest << "\n" << r.err;
    EXPECT_FALSE(Has(r.err, "changed")) << r.err;
    EXPECT_TRUE(std::filesystem::exists(work_ + "/import.xml")) << c.rest;
    EXPECT_EQ(Objects(), objects) << c.rest;
    EXPECT_EQ(Devices(), devices) << c.rest;
  }
  // The good part alone, with a time that has no value and the signal
  // lines the drivers write, imports whole.
  ASSERT_TRUE(tk::WriteFile(work_ + "/import.xml",
                            doc("<signal>KEY=VERS SN=SIM_ELV0001 ID=1 VAL=\"a,b\" TYPE=S</signal>"
                                "<device serialnumb=\"SIM_NEW2\" name=\"Two\" type=\"ELVIN\"><par memind=\"1\" "
                                "objid=\"7\" name=\"P\"><p t=\"20260101T01\" a=\"C-\"/></par></device>")));
  const XmlRun r = TesmoraXml(work_, "ACTION=3 INPUT=import.xml OUTPUT=answer.xml");
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(CountRows(cnf(), "SELECT COUNT(*) FROM TB_Devices WHERE SerialNumb IN ('SIM_NEW1', 'SIM_NEW2')"), 2);
  EXPECT_EQ(CountRows(cnf(), params), paramsBefore + 2);
}

// A poll's request with a mistyped attribute on `query`, `device` or `par`
// is refused before any meter is asked.
TEST_F(XmlDataForm, APollRefusesAnAttributeItDoesNotRead) {
  const struct {
    std::string body, said;
  } cases[] = {
      {"<query seslimit=\"5\"><select><device serialnumb=\"SIM_ELV0001\"/></select></query>",
       Refused("ACTION=5 does not read the attribute 'seslimit' of the request's 'query' (it reads from, to, fsmart, "
               "fallpar, fdebug, flog, save, force_conn, try, hold, seslim, opt)")},
      {"<query><select><device serialnumb=\"SIM_ELV0001\" snych=\"1\"/></select></query>",
       Refused("ACTION=5 does not read the attribute 'snych' of the request's 'device' (it reads serialnumb, from, "
               "to, name, synch, opt)")},
      {"<query><select><device serialnumb=\"SIM_ELV0001\"><par memind=\"1\" wirte=\"5\"/></device></select></query>",
       Refused("ACTION=5 does not read the attribute 'wirte' of the request's 'par' (it reads memind, from, to, "
               "period, write)")},
  };
  ASSERT_TRUE(tk::WriteFile(work_ + "/answer.xml", "kept"));
  for (const auto& c : cases) {
    ASSERT_TRUE(tk::WriteFile(work_ + "/poll.xml", "<?xml version=\"1.0\"?><tesmoraxml>" + c.body + "</tesmoraxml>"));
    const XmlRun r = TesmoraXml(work_, "ACTION=5 INPUT=poll.xml OUTPUT=answer.xml");
    EXPECT_EQ(r.code, 1) << c.body << "\n" << r.out << r.err;
    EXPECT_EQ(r.err, c.said + "\n") << c.body;
    EXPECT_EQ(tk::ReadFile(work_ + "/answer.xml"), "kept") << c.body;
  }
}

// A dump whose device or connection string does not read alone (a quote
// left open would take in the keys the kernel appends to it) is refused by
// ACTION 13 with the row named, as ACTION 2 refuses it: no table changes.
TEST_F(XmlDataForm, ADumpWithADeviceStringThatDoesNotReadChangesNothing) {
  const std::string good = Text(cnf(), "SELECT ConnStr FROM TB_Devices WHERE SerialNumb='SIM_ELV0001'");
  for (const char* column : {"ConnStr", "ConnStr2"}) {
    ASSERT_TRUE(Exec(cnf(), std::string("UPDATE TB_Devices SET ") + column +
                                "='TERM=3 DEVTYPE=KPC PASSW=\"s3cr3t' WHERE SerialNumb='SIM_ELV0001'"));
    ASSERT_EQ(TesmoraXml(work_, "ACTION=4 OUTPUT=dump.xml").code, 0);
    ASSERT_TRUE(Exec(cnf(), std::string("UPDATE TB_Devices SET ") + column + "=" +
                                (std::string(column) == "ConnStr" ? "'" + good + "'" : "NULL") +
                                ", Name='Renamed after the dump' WHERE SerialNumb='SIM_ELV0001'"));
    const int objects = Objects();
    const XmlRun r = TesmoraXml(work_, "ACTION=13 INPUT=dump.xml OUTPUT=loaded.xml");
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    // The dump names its columns in capitals.
    std::string upper = column;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_TRUE(Has(r.err, "'SIM_ELV0001'")) << r.err;
    // The password stands masked in the refusal.
    EXPECT_TRUE(Has(r.err, "(" + upper + " 'TERM=3 DEVTYPE=KPC PASSW=\"***' does not read as key=value pairs"))
        << r.err;
    EXPECT_FALSE(Has(r.out + r.err, "s3cr3t")) << r.out << r.err;
    EXPECT_TRUE(Has(r.err, "TB_Devices")) << r.err;
    EXPECT_TRUE(Has(r.err, "the database is unchanged")) << r.err;
    EXPECT_EQ(Text(cnf(), "SELECT Name FROM TB_Devices WHERE SerialNumb='SIM_ELV0001'"), "Renamed after the dump");
    EXPECT_EQ(Text(cnf(), "SELECT ConnStr FROM TB_Devices WHERE SerialNumb='SIM_ELV0001'"), good);
    EXPECT_EQ(Objects(), objects);
  }
}

// A refused row never shows a meter's password in the clear: not in the
// text the job ends with, its answer or the kernel's log, whether the
// configuration (ACTION 2) or a dump (ACTION 13) is loaded, the device string
// first in its row or after a blank or a '&'.
TEST_F(XmlDataForm, ARefusedRowShowsNoPassword) {
  struct Case {
    const char* save;
    const char* load;
    const char* connStr;
  };
  const Case cases[] = {
      {"ACTION=1 OUTPUT=saved.xml", "ACTION=2 INPUT=saved.xml OUTPUT=loaded.xml", "PASSW=s3cr3t TERM=\"3"},
      {"ACTION=1 OUTPUT=saved.xml", "ACTION=2 INPUT=saved.xml OUTPUT=loaded.xml", "TERM=3&PASSW=s3cr3t NAME=\"x"},
      {"ACTION=4 OUTPUT=saved.xml", "ACTION=13 INPUT=saved.xml OUTPUT=loaded.xml", "PASSW=s3cr3t TERM=\"3"},
      {"ACTION=4 OUTPUT=saved.xml", "ACTION=13 INPUT=saved.xml OUTPUT=loaded.xml", "TERM=3 PASSW=\"s3cr3t"},
  };
  const std::string good = Text(cnf(), "SELECT ConnStr FROM TB_Devices WHERE SerialNumb='SIM_ELV0001'");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.load) + " " + c.connStr);
    ASSERT_TRUE(Exec(cnf(), std::string("UPDATE TB_Devices SET ConnStr='") + c.connStr +
                                "' WHERE SerialNumb='SIM_ELV0001'"));
    ASSERT_EQ(TesmoraXml(work_, c.save).code, 0);
    ASSERT_TRUE(Exec(cnf(), "UPDATE TB_Devices SET ConnStr='" + good + "' WHERE SerialNumb='SIM_ELV0001'"));
    const XmlRun r = TesmoraXml(work_, c.load);
    EXPECT_NE(r.code, 0) << r.out << r.err;
    EXPECT_TRUE(Has(r.err, "PASSW=")) << r.err;
    EXPECT_FALSE(Has(r.out + r.err, "s3cr3t")) << r.out << r.err;
    std::string shown;
    for (const auto& e : std::filesystem::recursive_directory_iterator(data()))
      if (e.is_regular_file() && e.path().extension() == ".log") shown += tk::ReadFile(e.path().string());
    if (std::filesystem::exists(work_ + "/loaded.xml")) shown += tk::ReadFile(work_ + "/loaded.xml");
    EXPECT_FALSE(Has(shown, "s3cr3t")) << shown;
    EXPECT_EQ(Text(cnf(), "SELECT ConnStr FROM TB_Devices WHERE SerialNumb='SIM_ELV0001'"), good);
  }
}

}  // namespace
