// The whole road for a Landis+Gyr meter: the server program runs, `tesmora
// poll` opens a session on the Pelvar plug-in whose port is a loopback TCP
// connection to a scripted meter, the meter signs on, sends its readout,
// and its current and billing values end in the data database and the
// block store.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "Checks.h"
#include "OdbcFixture.h"
#include "TcpPlugInFixture.h"
#include "db/quvdb.h"

namespace {

class PelvarEndToEnd : public TcpPlugInTest {
 protected:
  void SetUp() override {
    Prepare(31, "LGZ12345678", "SERNUMB=LGZ12345678 PASSW=secret RESP=3000");
  }
};

TEST_F(PelvarEndToEnd, AReadoutFilesCurrentAndBillingValues) {
  tk::TzPin tz("UTC");
  const time_t now = time(nullptr);
  struct tm f {};
  gmtime_r(&now, &f);
  char clock[64];
  snprintf(clock, sizeof clock, "0.9.1(%02d:%02d:%02d)\\r\\n0.9.2(%02d-%02d-%02d)\\r\\n", f.tm_hour, f.tm_min, f.tm_sec,
           f.tm_year % 100, f.tm_mon + 1, f.tm_mday);
  // A ZMB in readout mode: identification, option select, the readout with
  // the present register and its last billing value, the closing break.
  std::string script =
      "timeout 30000\nparity E\n"
      "expect \"/?!\\r\\n\"\n"
      "send \"/LGZ5ZMB120\\r\\n\"\n"
      "expect <ACK> \"050\\r\\n\"\n"
      "send <STX> \"0.0.0(12345678)\\r\\n";
  script += clock;
  script +=
      "1.8.1(012345.678*kWh)\\r\\n1.8.1*01(012000.5*kWh)\\r\\n!\\r\\n\" "
      "<ETX> bcc\n"
      "expect <SOH> \"B0\" <ETX> bcc\n";
  const std::string out = PollOnce(script);
  EXPECT_EQ(out.find("secret"), std::string::npos) << out;

  // The present value in Current: the register's object also holds its
  // billing values (period 2).
  bool present = false;
  for (const std::string& oid : Cnf("SELECT ObjId FROM TB_Objects WHERE DevId=31"))
    for (const std::string& row : Data(("SELECT Val FROM Current WHERE ObjId=" + oid).c_str()))
      present |= std::stod(row) == 12345.678;
  std::string dbg;
  for (const std::string& row : Cnf("SELECT ObjId,MemInd,Period,Name FROM TB_Objects WHERE DevId=31")) dbg += row + "\n";
  for (const std::string& row : Data("SELECT * FROM Current")) dbg += row + "\n";
  EXPECT_TRUE(present) << dbg;

  // The billing value in the block store.
  QuvInstallOdbc();
  tesmora data;
  data.SetThrow(0);
  ASSERT_EQ(data.Open("Tesmora"), 1);
  bool billing = false;
  const auto archives = Cnf("SELECT ObjId FROM TB_Objects WHERE DevId=31 AND Period<>0 AND MemInd>=1000");
  for (const std::string& oid : archives) {
    const OdbcRows rows = ReadRows(data.Block(), ("SELECT=" + oid + " FROM=0 TO=0").c_str());
    // A point's value column holds its double as stored.
    for (const std::vector<std::string>& row : rows.rows)
      for (const std::string& col : row)
        if (col.size() == sizeof(double)) {
          double v;
          memcpy(&v, col.data(), sizeof v);
          billing |= v == 12000.5;
        }
  }
  EXPECT_TRUE(billing) << dbg;
}

}  // namespace
