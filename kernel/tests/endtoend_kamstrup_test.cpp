// The whole road for a Kamstrup Multical heat meter read by its data
// groups: the server program runs, `tesmora poll` opens a session on the
// Pelvar plug-in whose port is a pseudo-terminal, the meter answers group
// '2' at the session's start and group '1' for the current values, and the
// values end in the data database.
#include <fstream>
#include <memory>
#include <string>

#include "Peers.h"
#include "ScriptedMeter.h"
#include "PlugInFixture.h"

#include "tests/CliRun.h"

namespace {

class KamstrupEndToEnd : public PlugInTest {
 protected:
  void SetUp() override {
    Prepare(R"(
INSERT INTO TB_Connections(ConnId,Name,ModId,DLL,IniStr) VALUES (1,'Heat',1,'Pelvar.dll','');
INSERT INTO TB_Devices(DevId,IsBranch,SerialNumb,Name,ConnId,ConnStr,IsActive,Flags) VALUES
 (31,0,'KAM12345678','Multical',1,'SERNUMB=KAM12345678 PROTMODE=40',1,0);
)",
            "1200,'T','N','7E1'");
  }
};

TEST_F(KamstrupEndToEnd, DataGroupsReachTheDatabase) {
  // Group '2': serial, then TA2 ...; group '1': E1-E2 ... (fields of eight).
  const std::string group2 = "12345678       55.25   60.00   45.50   50.00    1.00    2.00";
  const std::string group1 = "  123.45   67.89 8760.00   70.50   40.25   30.25";
  std::string script = "timeout 30000\nparity E\nexpect \"/#2\"\nparity N\nsend \"" + group2 +
                       std::string(84 - group2.size(), ' ') + "\\r\"\nparity E\nexpect \"/#1\"\nparity N\nsend \"" +
                       group1 + std::string(80 - group1.size(), ' ') + "\\r\"\n";
  tk::ScriptedMeter meter(script);
  const Outcome r = Poll(meter);

  // 6.8 of group '1': its object key is the base-40 number of "6.8".
  EXPECT_DOUBLE_EQ(CurrentOf(31, 11088, r), 123.45);
}

}  // namespace
