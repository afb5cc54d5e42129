// The whole road for a Landis+Gyr ZMD meter read by short name over DLMS:
// the server program runs, `tesmora poll` opens a session on the Pelvar
// plug-in whose port is a pseudo-terminal, the meter associates, names
// itself, gives its object list and capture lists, which the driver keeps
// in the map file of the data path's Settings folder, and answers the
// current values, which end in the data database.
#include <sys/stat.h>

#include <cmath>
#include <ctime>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Checks.h"
#include "PlugInFixture.h"
#include "ScriptedMeter.h"

#include "tests/CliRun.h"

namespace {

// Keeps the low eight bits of each number. Appending char by char lets zero bytes stay inside the
// frame, which a C string literal would cut off.
std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s += static_cast<char>(b);
  return s;
}
std::string Hex(const std::string& bytes) { return tk::ScriptedMeter::HexToken(bytes); }
// A-XDR.
std::string List(int tag, std::initializer_list<std::string> items) {
  // The count goes into a single byte, which A-XDR allows only up to 127 items. The items must
  // already be encoded; the count is of items, not of bytes.
  std::string s = B({tag, static_cast<int>(items.size())});
  for (const std::string& i : items) s += i;
  return s;
}
std::string Struct(std::initializer_list<std::string> items) { return List(2, items); }
std::string Array(std::initializer_list<std::string> items) { return List(1, items); }
// One length byte, so the text must stay under 128 bytes: the 11 characters of LGZ12345678 become
// 09 0B and then the text.
std::string Oct(const std::string& s) { return B({0x09, static_cast<int>(s.size())}) + s; }
std::string U8(int v) { return B({0x11, v}); }
// High byte first, so 2301 becomes 12 08 FD.
std::string U16(int v) { return B({0x12, v >> 8, v & 0xFF}); }
std::string U32(uint32_t v) { return B({0x06, int(v >> 24), int((v >> 16) & 0xFF), int((v >> 8) & 0xFF), int(v & 0xFF)}); }
std::string Ln(int a, int b, int c, int d, int e) { return Oct(B({a, b, c, d, e, 255})); }
// sn is the object's base name, and the scripted reads address its attributes by offset: for
// 0x3000 the value is read at 0x3008, the scaler and unit at 0x3010.
std::string Object(int sn, int cls, int a, int c, int d, int e) {
  return Struct({U16(sn), U16(cls), U8(0), Ln(a, 0, c, d, e)});
}
std::string Captured(int cls, int a, int c, int d, int e) { return Struct({U16(cls), Ln(a, 0, c, d, e), B({0x0F, 2}), U16(0)}); }
// The leading 0 marks one result of a ReadResponse as data rather than an error.
std::string Ok(const std::string& data) { return B({0}) + data; }

// A ZMD at TERM 17, DEVNUM 1 for client 3: the frames of both sides.
class Zmd {
 public:
  // Adds a frame the driver must send. The destination address comes first, so In passes the same
  // two addresses the other way round.
  Zmd& Out(uint8_t control, const std::string& info = "") {
    text += "expect " + Hex(tk::HdlcFrame(Server(), "\x03", control, info)) + "\n";
    return *this;
  }
  Zmd& In(uint8_t control, const std::string& info = "") {
    text += "send " + Hex(tk::HdlcFrame("\x03", Server(), control, info)) + "\n";
    return *this;
  }
  // A ReadRequest of the short names and its ReadResponse.
  Zmd& Read(std::initializer_list<int> names, std::initializer_list<std::string> results) {
    // LLC header, ReadRequest tag 5 and the count, then tag 2 with a two-byte name for each item.
    // The results must be given in the order of the names, since a response carries no names.
    std::string req = B({0xE6, 0xE6, 0x00, 0x05, static_cast<int>(names.size())});
    for (int n : names) req += B({2, n >> 8, n & 0xFF});
    // An information frame holds the send number from bit 1, the poll bit 0x10 and the receive
    // number from bit 5. The first read goes out as 0x32 and, with vs already raised to 2, is
    // answered by 0x52; the second goes out as 0x54.
    Out(static_cast<uint8_t>(0x10 | vs << 1 | vr << 5), req);
    // The numbers are three bits wide: the seventh read is sent with 7, the eighth with 0.
    vs = (vs + 1) & 7;
    std::string resp = B({0xE6, 0xE7, 0x00, 0x0C, static_cast<int>(results.size())});
    for (const std::string& r : results) resp += r;
    In(static_cast<uint8_t>(0x10 | vr << 1 | vs << 5), resp);
    vr = (vr + 1) & 7;
    return *this;
  }
  static std::string Server() { return tk::HdlcAddress((17u << 7) | 1, 2); }
  std::string text = "timeout 30000\n";
  // Both start at 1 because the association request (0x10) and its answer (0x30) have used number
  // 0 in each direction.
  int vs = 1, vr = 1;
};

class ZmdEndToEnd : public PlugInTest {
 protected:
  void SetUp() override {
    // TERM=17 must agree with the upper address in Zmd::Server, and the serial number with the
    // meter's first answer and the map file's name.
    Prepare(R"(
INSERT INTO TB_Connections(ConnId,Name,ModId,DLL,IniStr) VALUES (1,'Meters',1,'Pelvar.dll','');
INSERT INTO TB_Devices(DevId,IsBranch,SerialNumb,Name,ConnId,ConnStr,IsActive,Flags) VALUES
 (31,0,'LGZ12345678','ZMD',1,'SERNUMB=LGZ12345678 PROTMODE=11 TERM=17 CLIENT=3 RESP=3000',1,0);
)");
    mkdir((dir_ + "/Settings").c_str(), 0770);
  }
};

TEST_F(ZmdEndToEnd, CurrentValuesOfAShortNameMeterReachTheDatabase) {
  // The meter's clock is filled from UTC below and carries no zone offset (0x8000 means
  // unspecified), so local time has to be UTC as well.
  tk::TzPin tz("UTC");
  const time_t now = time(nullptr);
  struct tm f {};
  gmtime_r(&now, &f);
  const int y = f.tm_year + 1900;
  const std::string clock = Oct(B({y >> 8, y & 0xFF, f.tm_mon + 1, f.tm_mday, 0xFF, f.tm_hour, f.tm_min, f.tm_sec, 0,
                                   0x80, 0x00, 0x00}));
  // The application context name ending in 2 asks for short-name referencing, which the
  // ReadRequests that follow depend on.
  const std::string aarqBody = B({0x80, 0x02, 0x07, 0x80, 0xA1, 0x09, 0x06, 0x07, 0x60, 0x85, 0x74, 0x05, 0x08, 0x01,
                                  0x02, 0x8A, 0x02, 0x07, 0x80, 0x8B, 0x07, 0x60, 0x85, 0x74, 0x05, 0x08, 0x02, 0x01,
                                  0xBE, 0x0F, 0x04, 0x0D, 0x01, 0x00, 0x00, 0x00, 0x06, 0x5F, 0x04, 0x00, 0x1C, 0x1B,
                                  0x20, 0x00, 0x00});
  const std::string aareBody = B({0xA1, 0x09, 0x06, 0x07, 0x60, 0x85, 0x74, 0x05, 0x08, 0x01, 0x02, 0xA2, 0x03, 0x02,
                                  0x01, 0x00, 0xA3, 0x05, 0xA1, 0x03, 0x02, 0x01, 0x00});
  // The script is one fixed sequence, so the calls must follow the order in which the driver asks.
  // The same name can get different answers at different steps: 0x3068 first gives a display text,
  // then a structure.
  Zmd m;
  m.Out(0x93, B({0x81, 0x80, 0x0C, 0x05, 0x01, 0x80, 0x06, 0x01, 0x80, 0x07, 0x01, 0x01, 0x08, 0x01, 0x04}))
      .In(0x73, B({0x81, 0x80, 0x14, 0x05, 0x02, 0x00, 0x80, 0x06, 0x02, 0x00, 0x80, 0x07, 0x04, 0x00, 0x00, 0x00, 0x01,
                   0x08, 0x04, 0x00, 0x00, 0x00, 0x01}))
      .Out(0x10, B({0xE6, 0xE6, 0x00, 0x60, static_cast<int>(aarqBody.size())}) + aarqBody)
      .In(0x30, B({0xE6, 0xE7, 0x00, 0x61, static_cast<int>(aareBody.size())}) + aareBody)
      .Out(0x31)
      .In(0x31);
  // Session start: identity and clock, then the configuration.
  m.Read({0xFD08, 0x2BD0, 0x2BF0, 0x2BC8, 0xFE08, 0x6288},
         {Ok(Oct("LGZ12345678")), Ok(B({0x10, 0, 0})), Ok(B({0x0F, 0})), Ok(clock), Ok(U32(12)), Ok(U16(900))})
      .Read({0xFA08}, {Ok(Array({Object(0x2BC0, 8, 0, 1, 0, 0), Object(0x3000, 3, 1, 1, 8, 0),
                                 Object(0x3020, 3, 1, 32, 7, 0)}))})
      .Read({0x3010, 0x3030}, {Ok(Struct({B({0x0F, 0}), B({0x16, 30})})), Ok(Struct({B({0x0F, 0xFF}), B({0x16, 35})}))})
      .Read({0x3048, 0x3068}, {Ok(B({0x0A, 5}) + "1.8.0"), Ok(B({0x0A, 6}) + "32.7.0")})
      .Read({0x3068, 0x3088}, {Ok(Struct({U8(1)})), Ok(Struct({U8(0)}))})
      .Read({0x6410, 0x6280}, {Ok(Array({Captured(8, 0, 1, 0, 0), Captured(3, 1, 1, 8, 0)})),
                               Ok(Array({Captured(8, 0, 1, 0, 0), Captured(3, 1, 1, 8, 0)}))});
  // Current values: the register of D = 8, of D = 7, the billing values.
  m.Read({0x3008}, {Ok(U32(1234567))})
      .Read({0x3028}, {Ok(U16(2301))})
      .Read({0x6408}, {Ok(Array({}))})
      .Out(0x53);
  tk::ScriptedMeter meter(m.text);
  // The meter takes the master side before the server runs, so it is ready for the first frame.
  meter.Start(pty_.master());
  Start();
  const Outcome r = Tesmora("poll 1");
  Stop();
  // The script's last step expects the driver's disconnect (0x53), so a session that breaks off
  // early leaves steps undone.
  EXPECT_TRUE(meter.Wait()) << meter.report();
  EXPECT_EQ(r.code, 0) << r.out << LogText();
  EXPECT_NE(r.out.find("Session sucessful"), std::string::npos) << r.out << LogText();

  // If the file is missing, the text stays empty and the check below fails.
  std::ifstream map(dir_ + "/Settings/Map_LGZ12345678_0012");
  std::stringstream file;
  file << map.rdbuf();
  EXPECT_NE(file.str().find("RG=3000 CLASSID=3 SCALER=0 UNIT=30 DISPLAY=\"1.8.0\" SCAL2=1"), std::string::npos)
      << file.str();

  // Gathers the current values of all the device's objects, so the checks do not depend on which
  // object holds a register.
  std::vector<double> values;
  for (const std::string& oid : Cnf("SELECT ObjId FROM TB_Objects WHERE DevId=31"))
    for (const std::string& row : Data(("SELECT Val FROM Current WHERE ObjId=" + oid).c_str()))
      values.push_back(std::stod(row));
  std::string dbg;
  for (const std::string& row : Cnf("SELECT ObjId,MemInd,Period,Name FROM TB_Objects WHERE DevId=31")) dbg += row + "\n";
  const auto has = [&](double v) {
    for (double x : values)
      if (std::abs(x - v) < 1e-6) return true;
    return false;
  };
  // The raw 1234567 has scaler 0 and unit 30 (Wh) and is stored in thousands: 1234.567.
  EXPECT_TRUE(has(1234.567)) << dbg << r.out;
  // Scaler 0xFF is -1 as a signed byte, so the raw 2301 becomes 230.1.
  EXPECT_TRUE(has(230.1)) << dbg;
}

}  // namespace
