// The whole road for an Elster A1140: the server program runs, `tesmora
// poll` opens a session on the Pelvar plug-in whose port is a
// pseudo-terminal, the meter signs on with the response of the Elster
// library the settings name (a stand-in the build makes), answers the start
// registers and the current registers, and the energies end in the data
// database.
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "Peers.h"
#include "PlugInFixture.h"
#include "ScriptedMeter.h"

#include "tests/CliRun.h"

namespace {

class ElsterEndToEnd : public PlugInTest {
 protected:
  void SetUp() override {
    Prepare(R"(
INSERT INTO TB_Connections(ConnId,Name,ModId,DLL,IniStr) VALUES (1,'Elster',1,'Pelvar.dll','');
INSERT INTO TB_Devices(DevId,IsBranch,SerialNumb,Name,ConnId,ConnStr,IsActive,Flags) VALUES
 (31,0,'GEC12345678','A1140',1,'SERNUMB=GEC12345678 PASSW=PW12 RESP=3000',1,0);
)");
    // The library's path in the installation's settings key.
    std::ifstream in(dir_ + "/registry.ini");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string key = "[SOFTWARE\\Halvik GmbH\\Tesmora0]\n";
    const size_t at = text.find(key);
    ASSERT_NE(at, std::string::npos) << text;
    text.insert(at + key.size(), "ElsterEncrypt=sz:" + std::filesystem::absolute(tk::BuildFile("lib/libElsterEncryptStandIn.so")).string() + "\n");
    std::ofstream(dir_ + "/registry.ini") << text;
  }
};

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string s;
  for (unsigned char c : bytes) s += std::string{kDigits[c >> 4], kDigits[c & 15]};
  return s;
}
// A read "R1" STX register (thousands in decimal, the rest in three
// hexadecimal digits) of `bytes` bytes, and the meter's answer.
std::string Read(unsigned reg, int bytes, const std::string& data) {
  char body[32];
  snprintf(body, sizeof body, "%03u%03X(%02X)", reg / 1000, reg % 1000, static_cast<unsigned>(bytes));
  return "expect <SOH> \"R1\" <STX> \"" + std::string(body) + "\" <ETX> bcc\nsend <STX> \"(" + Hex(data) +
         ")\" <ETX> bcc\n";
}
// 8 packed-BCD bytes of thousandths, the lowest digits first.
std::string Energy(unsigned long long thousandths) {
  std::string s;
  for (int i = 0; i < 8; i++, thousandths /= 100)
    s += static_cast<char>((thousandths % 100 / 10) << 4 | thousandths % 10);
  return s;
}
char Bcd(int v) { return static_cast<char>((v / 10) << 4 | v % 10); }

TEST_F(ElsterEndToEnd, EnergiesOfASignedOnMeterReachTheDatabase) {
  tk::TzPin tz("UTC");
  const time_t now = time(nullptr);
  struct tm f {};
  gmtime_r(&now, &f);
  const std::string clock = {Bcd(f.tm_sec), Bcd(f.tm_min), Bcd(f.tm_hour), Bcd(f.tm_mday), Bcd(f.tm_mon + 1),
                             Bcd(f.tm_wday), Bcd(f.tm_year % 100)};
  std::string energies = Energy(12345678);
  for (int i = 1; i < 8; i++) energies += Energy(1000ull * i);
  const std::string script =
      "timeout 30000\nparity E\nexpect \"/?!\\r\\n\"\nsend \"/GEC5A1140\\r\\n\"\nexpect <ACK> \"056\\r\\n\"\n"
      "send <SOH> \"P0\" <STX> \"(SEED)\" <ETX> bcc\nexpect <SOH> \"P2\" <STX> \"(21WPDEES)\" <ETX> bcc\n"
      "send <ACK>\n" +
      Read(798001, 16, "12345678" + std::string(8, '\0')) + Read(861001, 7, clock) + Read(687001, 2, "\x05\x3E") +
      Read(507001, 0x40, energies) + Read(507002, 0x40, std::string(64, '\0')) +
      Read(508001, 0x40, energies) + Read(606001, 0x40, std::string(64, '\0')) +
      Read(606002, 0x40, std::string(64, '\0')) + "expect <SOH> \"B0\" <ETX> bcc\n";
  tk::ScriptedMeter meter(script);
  meter.Start(pty_.master());
  Start();
  const Outcome r = Tesmora("poll 1");
  Stop();
  EXPECT_TRUE(meter.Wait()) << meter.report();
  EXPECT_EQ(r.code, 0) << r.out << LogText();
  EXPECT_NE(r.out.find("Session sucessful"), std::string::npos) << r.out << LogText();
  EXPECT_EQ(r.out.find("PW12"), std::string::npos) << r.out;

  // Import Wh of 507001: its object key is the register's MemInd.
  const auto objects = Cnf("SELECT ObjId FROM TB_Objects WHERE DevId=31 AND MemInd=50700100");
  ASSERT_EQ(objects.size(), 1u) << r.out << LogText();
  const auto current = Data(("SELECT DT,Val FROM Current WHERE ObjId=" + objects[0]).c_str());
  ASSERT_EQ(current.size(), 1u) << r.out;
  EXPECT_DOUBLE_EQ(std::stod(current[0].substr(current[0].find('|') + 1)), 12345.678) << current[0];
}

}  // namespace
