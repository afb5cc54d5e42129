// The whole road for a ЦBase summator: the server program runs, `tesmora
// poll` opens a session on the Zavek plug-in whose port is a
// pseudo-terminal, the summator's clock and current values are read and
// the values end in the data database.
#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>

#include <sys/wait.h>

#include "Checks.h"
#include "OdbcFixture.h"
#include "Peers.h"
#include "ScriptedMeter.h"
#include "PlugInFixture.h"

#include "tests/CliRun.h"

namespace {

std::string B(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s += static_cast<char>(b);
  return s;
}

// A summator with terminal 5 answering every read: its clock for
// parameter 5, telemetry channel 1 on, 2.0 for three-byte floats and 7 for
// the 32-bit totals, for every object asked for.
std::string Summator(const std::string& request) {
  const int seq = static_cast<unsigned char>(request[5]);
  const int code = static_cast<unsigned char>(request[8]);
  const int kind = static_cast<unsigned char>(request[7]);
  const int count = static_cast<unsigned char>(request[3]) + 1;
  std::string data;
  if (kind == 7) {
    const time_t t = time(nullptr);
    struct tm f {};
    localtime_r(&t, &f);
    data = B({f.tm_min, f.tm_hour, f.tm_mday, f.tm_mon + 1, f.tm_year % 100, f.tm_sec});
  } else if (code == 108) {
    data = B({0x80, 0, 0, 0, 0, 0, 0, 0});
  } else {
    for (int k = 0; k < count; ++k) data += code == 105 ? B({7, 0, 0, 0}) : B({0, 0, 0x42});
  }
  return tk::CbaseFrame(5, B({0, 0x12, seq, 0, 0}) + data);
}

class ZavekEndToEnd : public PlugInTest {
 protected:
  void SetUp() override {
    Prepare(R"(
INSERT INTO TB_Connections(ConnId,Name,ModId,DLL,IniStr) VALUES (1,'Summators',1,'Zavek.dll','');
INSERT INTO TB_Devices(DevId,IsBranch,SerialNumb,Name,ConnId,ConnStr,IsActive,Flags) VALUES
 (31,0,'ZVK0005','Summator',1,'TERM=5 SERNUMB=ZVK0005 REVERS=0',1,0);
)");
  }
};

TEST_F(ZavekEndToEnd, ASummatorsCurrentValuesReachTheDatabase) {
  // The clock, telemetry, then four parameters of 64 objects, 8 a read.
  std::string script = "timeout 30000\n";
  for (int i = 0; i < 1 + 1 + 4 * 8; ++i) script += "expect 0x550509 ?? ?? ?? ?? ?? ?? ?? ?? ??\nreply summator\n";
  tk::ScriptedMeter meter(script);
  meter.On("summator", Summator);
  const Outcome r = Poll(meter);

  // Object 33 of parameter 21 (MemInd 1000 + 400 * (2 * 40 + 1) + 4 * 33).
  EXPECT_EQ(CurrentOf(31, 33532, r), 2.0);
  // Telemetry channel 1 (MemInd 1000 + 400 * 1608 + 4).
  const auto tele = Cnf("SELECT ObjId FROM TB_Objects WHERE DevId=31 AND MemInd=644204");
  ASSERT_EQ(tele.size(), 1u) << r.out << LogText();
}

}  // namespace
