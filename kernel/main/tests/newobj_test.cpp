/*
 * Calls CheckParam and CheckDevice on the fixture's configuration database, then reads the
 * resulting TB_Devices, TB_Objects and TB_Dim rows back with SQL. Folders and parameters share
 * TB_Objects: a folder has Type 0, a parameter a nonzero Type, and Parent holds the ObjId of the
 * folder above, 0 at the top. Both calls return an ObjId and hand the device's DevId back through
 * a pointer. The tests depend on fixture rows such as device 5 with serial 555 and folder 100, so
 * changing those rows changes the expected results.
 */
#include "main/NewObj.h"

#include "tests/CommandFixture.h"

namespace {

using NewObj = CommandTest;

TEST_F(NewObj, UnknownDeviceGetsDeviceGroupFoldersAndParameter) {
  // With a null or empty folder the period picks the folder name: 0 gives the current-values
  // folder, 3600 the report folder. A given name is used as it is. The period also decides Time1
  // and Time2, so 1800 gets 1095|1825 although its folder is named explicitly.
  struct Case {
    int period;
    const char* folder;
    const char* expectFolder;
    const char* retention;
  } cases[] = {
      {0, nullptr, "Текущие значения", "93|186"},
      {3600, "", "Отчетные параметры", "1095|1825"},
      {1800, "Профили", "Профили", "1095|1825"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expectFolder);
    // A fresh serial for each case (NEW1, NEW2, NEW3) makes every pass create a device instead of
    // finding the previous one.
    const std::string serial = "NEW" + std::to_string(++n);
    uint32_t dev = 0;
    const uint32_t oid =
        CheckParam(&cnf_, 1004, "Meter", serial.c_str(), "Voltage", c.folder, nullptr, c.period, nullptr, 1, &dev);
    ASSERT_NE(oid, 0u);
    ASSERT_NE(dev, 0u);
    const std::string d = std::to_string(dev);
    EXPECT_EQ(Cnf(("SELECT SerialNumb,Name,IsActive,DevNum,SubType FROM TB_Devices WHERE DevId=" + d).c_str()),
              std::vector<std::string>{serial + "|Meter|1|" + d + "|0"});
    // parameter -> its folder -> the device's folder -> the group folder
    const std::string o = std::to_string(oid);
    // The inner joins climb one Parent link at a time, so a missing level yields no row and the
    // comparison fails. As no short name is passed, the parameter gets "oid" followed by its own
    // ObjId.
    auto p = Cnf(("SELECT p.Name,p.ShortName,p.DevId,p.MemInd,p.Period,p.Calc,p.Accu,p.Time1||'|'||p.Time2,f.Name,"
                  "d.ShortName,d.Name,g.Name,g.Parent,g.ShortName FROM TB_Objects p JOIN TB_Objects f ON "
                  "f.ObjId=p.Parent JOIN TB_Objects d ON d.ObjId=f.Parent JOIN TB_Objects g ON g.ObjId=d.Parent "
                  "WHERE p.ObjId=" + o).c_str());
    EXPECT_EQ(p, std::vector<std::string>{"Voltage|oid" + o + "|" + d + "|1004|" + std::to_string(c.period) +
                                          "|0|1|" + c.retention + "|" + c.expectFolder + "|" + serial + "|Meter|" +
                                          kNewDevicesGroup + "|0|Group"});
    cashcnf* e = CurCashGet(kKindDevice, dev, 0);
    ASSERT_NE(e, nullptr) << "the new device is loaded";
    EXPECT_EQ(Text(e->dev.oSerial), serial);
  }
  // Three new devices must share one group folder, not get one each.
  EXPECT_EQ(Cnf("SELECT COUNT(*) FROM TB_Objects WHERE Type=0 AND Parent=0 AND ShortName='Group'"),
            std::vector<std::string>{"1"});
}

TEST_F(NewObj, KnownParameterOnlyFollowsThePeriodAlsoWithAGroupInTheDeviceText) {
  uint32_t dev = 0;
  // The text before "//" names the group folder and the text after it is the serial, so the device
  // is GRP1 below "Site A".
  const uint32_t oid = CheckParam(&cnf_, 77, nullptr, "Site A//GRP1", "Energy", nullptr, nullptr, 3600, "E", 1, &dev);
  ASSERT_NE(oid, 0u);
  ASSERT_EQ(GetOIdInfo(&cnf_, oid), 1);
  EXPECT_EQ(Cnf("SELECT g.Name,g.Parent FROM TB_Objects d JOIN TB_Objects g ON g.ObjId=d.Parent "
                "WHERE d.Type=0 AND d.ShortName='GRP1'"),
            std::vector<std::string>{"Site A|0"});
  uint32_t again = 0;
  // Index 77 on the same device finds the existing parameter: the period goes from 3600 to 900,
  // while the name stays "Energy" despite "Other".
  EXPECT_EQ(CheckParam(&cnf_, 77, nullptr, "Site A//GRP1", "Other", nullptr, nullptr, 900, nullptr, 1, &again), oid);
  EXPECT_EQ(again, dev);
  EXPECT_EQ(Cnf(("SELECT COUNT(*),MAX(Period),MAX(Name) FROM TB_Objects WHERE Type<>0 AND DevId=" +
                 std::to_string(dev)).c_str()),
            std::vector<std::string>{"1|900|Energy"});
  // The serial alone finds the same device, and the pointer for the DevId may be null.
  EXPECT_EQ(CheckParam(&cnf_, 77, nullptr, "GRP1", nullptr, nullptr, nullptr, 900, nullptr, 1, nullptr), oid);
}

TEST_F(NewObj, TypesAboveThousandAndUnits) {
  struct Case {
    // A type from 1000 up is split into thousands and remainder: 6003 is stored as Type 6 with
    // CountLim 3, 6000 as 6 with 0. A smaller one such as 1 is kept, with CountLim 0.
    int type;
    const char* expect;  // Type|CountLim
  } cases[] = {{6003, "6|3"}, {2005, "2|0"}, {1, "1|0"}, {6000, "6|0"}};
  uint32_t memInd = 10;
  for (const Case& c : cases) {
    // The index advances on every pass (11 to 14), because a repeated one would return the
    // parameter already made.
    const uint32_t oid = CheckParam(&cnf_, ++memInd, nullptr, "555", nullptr, nullptr, "kWh", 0, nullptr, c.type, nullptr);
    ASSERT_NE(oid, 0u) << c.type;
    const std::string o = std::to_string(oid);
    EXPECT_EQ(Cnf(("SELECT Type||'|'||CountLim FROM TB_Objects WHERE ObjId=" + o).c_str()),
              std::vector<std::string>{c.expect});
    EXPECT_EQ(Cnf(("SELECT Name FROM TB_Objects WHERE ObjId=" + o).c_str()),
              std::vector<std::string>{"Параметр " + std::to_string(memInd)});
  }
  EXPECT_EQ(Cnf("SELECT COUNT(*) FROM TB_Dim WHERE Name='kWh'"), std::vector<std::string>{"1"});
  EXPECT_EQ(Cnf("SELECT COUNT(DISTINCT DimId) FROM TB_Objects WHERE Type<>0"), std::vector<std::string>{"1"});
  // The existing folder 555 of device 5 got one parameter folder.
  EXPECT_EQ(Cnf("SELECT COUNT(*) FROM TB_Objects WHERE Type=0 AND Parent=100"), std::vector<std::string>{"1"});
}

TEST_F(NewObj, ParameterFolderIsFoundBelowTheDeviceFolderOnly) {
  // A folder of that name below another device, and one two levels below device 5.
  Sql(DbFile("TESMORACNF"), R"(
INSERT INTO TB_Objects(ObjId,Type,Parent,Name,ShortName) VALUES (200,0,0,'Other','OTHER'),
 (201,0,200,'Profiles','Profiles'),(300,0,100,'Mid','Mid'),(301,0,300,'Profiles','Profiles');
)");
  // Folder 301 qualifies because its parents lead through 300 to 100, the folder of device 5.
  // Folder 201 ends at 200, below another device.
  const uint32_t oid = CheckParam(&cnf_, 5, nullptr, "555", "P", "Profiles", nullptr, 60, nullptr, 1, nullptr);
  EXPECT_EQ(Cnf(("SELECT Parent FROM TB_Objects WHERE ObjId=" + std::to_string(oid)).c_str()),
            std::vector<std::string>{"301"});
}

TEST_F(NewObj, CycleOfFolderParentsEndsTheSearch) {
  // Folders 400 and 401 name each other as parent: the walk gives up and a
  // folder is made below the device's folder.
  Sql(DbFile("TESMORACNF"), R"(
INSERT INTO TB_Objects(ObjId,Type,Parent,Name,ShortName) VALUES (400,0,401,'Loop','Loop'),
 (401,0,400,'Profiles','Profiles');
)");
  const uint32_t oid = CheckParam(&cnf_, 5, nullptr, "555", "P", "Profiles", nullptr, 60, nullptr, 1, nullptr);
  ASSERT_NE(oid, 0u);
  // Parent 100 distinguishes the newly made folder from 401, which has the same name but Parent
  // 400.
  EXPECT_EQ(Cnf(("SELECT f.Parent,f.Name FROM TB_Objects p JOIN TB_Objects f ON f.ObjId=p.Parent WHERE p.ObjId=" +
                 std::to_string(oid)).c_str()),
            std::vector<std::string>{"100|Profiles"});
}

TEST_F(NewObj, DeviceThatForbidsNewParametersGetsNone) {
  uint32_t dev = 0;
  // The refusal shows only in the returned 0; the DevId of the device found is still handed back.
  EXPECT_EQ(CheckParam(&cnf_, 1, nullptr, "LOCKED", "P", nullptr, nullptr, 0, nullptr, 1, &dev), 0u);
  EXPECT_EQ(dev, 6u);
  EXPECT_EQ(Cnf("SELECT COUNT(*) FROM TB_Objects WHERE DevId=6"), std::vector<std::string>{"0"});
}

TEST_F(NewObj, CheckDeviceNamesFoldersOfKnownDevicesAndKeepsQuotes) {
  uint32_t dev = 0;
  // Device 4 exists without a folder: "Устройство SN4" when no name is given.
  const uint32_t folder = CheckDevice(&cnf_, nullptr, "SN4", nullptr, &dev, 0);
  EXPECT_EQ(dev, 4u);
  EXPECT_EQ(Cnf(("SELECT Name FROM TB_Objects WHERE ObjId=" + std::to_string(folder)).c_str()),
            std::vector<std::string>{"Устройство SN4"});
  // An existing folder is returned as it is, here 100, even when a name is passed.
  EXPECT_EQ(CheckDevice(&cnf_, nullptr, "555", "x", &dev, 0), 100u);
  EXPECT_EQ(dev, 5u);
  // Names reach the database as they are.
  CheckDevice(&cnf_, "G'1", "Q'1", "O'Brien", &dev, 3);
  EXPECT_EQ(Cnf(("SELECT SerialNumb,Name,Type FROM TB_Devices WHERE DevId=" + std::to_string(dev)).c_str()),
            std::vector<std::string>{"Q'1|O'Brien|3"});
  // The doubled quote is SQL escaping, so this looks for the name G'1 in a top-level folder.
  EXPECT_EQ(Cnf("SELECT COUNT(*) FROM TB_Objects WHERE Name='G''1' AND Parent=0"), std::vector<std::string>{"1"});
}

}  // namespace
