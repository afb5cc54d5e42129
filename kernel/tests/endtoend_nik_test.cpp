// The whole road for a NIK2303 meter: the server program runs, `tesmora
// poll` opens a session on the Pelvar plug-in whose port is a
// pseudo-terminal where the meter answers over HDLC, the meter is
// associated, identified and read, and its current values end in the data
// database.
#include <cstdio>
#include <ctime>
#include <string>

#include "Checks.h"
#include "CosemBytes.h"
#include "PlugInFixture.h"
#include "ScriptedMeter.h"

#include "tests/CliRun.h"

namespace {

using namespace cosem_bytes;

// A NIK2303 at TERM 17, DEVNUM 1 for client 3: every request is the first
// I-frame of a fresh window; the answers are GET responses.
struct Nik {
  const std::string server = tk::HdlcAddress((17u << 14) | 1, 4), client = "\x03";
  std::string script = "timeout 30000\n";
  void Expect(uint8_t control, const std::string& info = "") {
    script += "expect " + Hex(tk::HdlcFrame(server, client, control, info)) + "\n";
  }
  void Send(uint8_t control, const std::string& info = "") {
    script += "send " + Hex(tk::HdlcFrame(client, server, control, info)) + "\n";
  }
  // A GET of the attribute, answered with the data (none: no data, -17).
  void Get(const std::string& obis, int cls, int attr, const std::string& data) {
    Expect(0x10, B({0xE6, 0xE6, 0, 0xC0, 1, 0x81, cls >> 8, cls & 0xFF}) + obis + B({attr, 0}));
    Send(0x30, B({0xE6, 0xE7, 0, 0xC4, 1, 0x81, 0}) + data);
  }
};

class NikEndToEnd : public PlugInTest {
 protected:
  void SetUp() override {
    Prepare(R"(
INSERT INTO TB_Connections(ConnId,Name,ModId,DLL,IniStr) VALUES (1,'Meters',1,'Pelvar.dll','');
INSERT INTO TB_Devices(DevId,IsBranch,SerialNumb,Name,ConnId,ConnStr,IsActive,Flags) VALUES
 (31,0,'NIK_01234567','Meter',1,'PROTMODE=12 SERNUMB=NIK_01234567 TERM=17 CLIENT=3 PASSW=@1234 RESP=3000 REVERS=0',1,0);
)");
  }
  // The current value of the device's object, -1 when there is none.
  double Value(uint32_t memind) {
    const auto ids = Cnf(("SELECT ObjId FROM TB_Objects WHERE DevId=31 AND MemInd=" + std::to_string(memind)).c_str());
    if (ids.size() != 1) return -1;
    const auto v = Data(("SELECT Val FROM Current WHERE ObjId=" + ids[0]).c_str());
    return v.size() == 1 ? std::stod(v[0]) : -1;
  }
};

TEST_F(NikEndToEnd, APollFilesTheEnergyAndTheInstantaneousValues) {
  tk::TzPin tz("UTC");
  Nik m;
  // SNRM/UA, then the AARQ with the password in access mode 2 and the AARE.
  m.Expect(0x93);
  m.Send(0x73, B({0x81, 0x80, 0x14, 0x05, 0x02, 0x00, 0x80, 0x06, 0x02, 0x00, 0x80, 0x07, 0x04, 0x00, 0x00, 0x00, 0x01,
                  0x08, 0x04, 0x00, 0x00, 0x00, 0x01}));
  const std::string body = B({0xA1, 0x09, 0x06, 0x07, 0x60, 0x85, 0x74, 0x05, 0x08, 0x01, 0x01, 0x8A, 0x02, 0x07, 0x80,
                              0x8B, 0x07, 0x60, 0x85, 0x74, 0x05, 0x08, 0x02, 0x01, 0xAC, 0x06, 0x80, 0x05, 0x01}) +
                           "1234" +
                           B({0xBE, 0x10, 0x04, 0x0E, 0x01, 0x00, 0x00, 0x00, 0x06, 0x5F, 0x1F, 0x04, 0x00, 0x00, 0x08,
                              0xCB, 0x00, 0x80});
  m.Expect(0x10, B({0xE6, 0xE6, 0x00, 0x60, static_cast<int>(body.size())}) + body);
  m.Send(0x30, B({0xE6, 0xE7, 0x00, 0x61, 0x12, 0xBE, 0x10, 0x04, 0x0E, 0x08, 0x00, 0x06, 0x5F, 0x1F, 0x04, 0x00, 0x1C,
                  0x1B, 0x20, 0x00, 0x80, 0x00, 0x07}));
  // Identification, clock, parameterisation, the two interfaces.
  const time_t now = time(nullptr);
  struct tm f {};
  gmtime_r(&now, &f);
  const int y = f.tm_year + 1900;
  m.Get(Ln(0, 0, 96, 1, 4, 0), 3, 2, Oct(B({0x01, 0x23, 0x45, 0x67})));
  m.Get(Ln(0, 0, 96, 1, 2, 0), 3, 2, Vis("NIK2303 ARTT"));
  m.Get(Ln(0, 0, 1, 0, 0, 255), 8, 2,
        Oct(B({y >> 8, y & 0xFF, f.tm_mon + 1, f.tm_mday, 0xFF, f.tm_hour, f.tm_min, f.tm_sec, 0, 0x80, 0, 0})));
  m.Get(Ln(0, 0, 101, 0, 0, 1), 3, 2, Oct(B({2})));
  for (int k = 1; k <= 2; ++k) {
    m.Get(Ln(0, 0, 22, 0, 0, k), 23, 2, B({0x16, 5}));
    m.Get(Ln(0, 0, 22, 0, 0, k), 23, 9, B({0x12, 1, 0}));
    m.Get(Ln(0, 0, 22, 0, 0, k), 23, 10, B({0x12, 17, 0}));
  }
  // Current data: the totals, the tariff registers, the instantaneous values.
  m.Get(Ln(1, 0, 1, 8, 0, 255), 3, 2, Oct(B({0x00, 0x01, 0xE2, 0x40})));
  for (int c = 2; c <= 8; ++c) m.Get(Ln(1, 0, c, 8, 0, 255), 3, 2, "");
  for (int c = 1; c <= 8; ++c)
    for (int e = 1; e <= 4; ++e) m.Get(Ln(1, 0, c, 8, e, 255), 3, 2, "");
  m.Get(Ln(1, 0, 1, 7, 0, 0), 3, 2, Vis("1,25"));
  for (int c : {3, 31, 32, 33, 51, 52, 53, 71, 72, 73}) m.Get(Ln(1, 0, c, 7, 0, 0), 3, 2, "");
  m.Expect(0x53);
  tk::ScriptedMeter meter(m.script);
  meter.Start(pty_.master());
  Start();
  const Outcome r = Tesmora("poll 1");
  Stop();
  EXPECT_TRUE(meter.Wait()) << meter.report();
  EXPECT_EQ(r.code, 0) << r.out << LogText();
  EXPECT_NE(r.out.find("Session sucessful"), std::string::npos) << r.out << LogText();
  // 1.0.1.8.0.255 and 1.0.1.7.0.255 by the driver's packing of OBIS codes.
  const auto mid = [](int c, int d) { return 1000u + (1u << 30 | uint32_t(c) << 15 | uint32_t(d) << 7); };
  EXPECT_NEAR(Value(mid(1, 8)), 1234.56, 1e-9) << LogText();
  EXPECT_NEAR(Value(mid(1, 7)), 1.25, 1e-9) << LogText();
}

}  // namespace
