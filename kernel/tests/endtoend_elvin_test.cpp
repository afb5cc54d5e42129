// The whole road for an ELVIN meter in programming mode: the server program
// runs, `tesmora poll` opens a session on the Pelvar plug-in whose port is
// a pseudo-terminal, the meter signs on, answers its clock and the current
// registers with the summing block check, and the values end in the data
// database.
#include <cstdio>
#include <ctime>
#include <string>

#include "PlugInFixture.h"
#include "TzPin.h"

namespace {

// SOH head STX body ETX and the check the meter expects: the low seven
// bits of the sum of the bytes after SOH.
std::string Request(const std::string& body, const std::string& head = "R2") {
  unsigned sum = 0;
  for (unsigned char c : head + "\x02" + body + "\x03") sum += c;
  char check[8];
  snprintf(check, sizeof check, "0x%02X", sum & 0x7F);
  return "expect <SOH> \"" + head + "\" <STX> \"" + body + "\" <ETX> " + check + "\n";
}
std::string Answer(const std::string& data) { return "send <STX> \"(" + data + ")\" <ETX> bcc-sum\n"; }
std::string Le16(unsigned v) {
  char s[8];
  snprintf(s, sizeof s, "%02X%02X", v & 0xFF, (v >> 8) & 0xFF);
  return s;
}
std::string Le32(unsigned v) { return Le16(v & 0xFFFF) + Le16(v >> 16); }

class ElvinEndToEnd : public PlugInTest {
 protected:
  void SetUp() override {
    Prepare(R"(
INSERT INTO TB_Connections(ConnId,Name,ModId,DLL,IniStr) VALUES (1,'Meters',1,'Pelvar.dll','');
INSERT INTO TB_Devices(DevId,IsBranch,SerialNumb,Name,ConnId,ConnStr,IsActive,Flags) VALUES
 (31,0,'ELV123456','Elvin',1,'SERNUMB=ELV123456 RESP=1000',1,0);
)");
  }
};

TEST_F(ElvinEndToEnd, CurrentRegistersReachTheDatabase) {
  tk::TzPin tz("UTC");
  const time_t now = time(nullptr);
  struct tm f {};
  gmtime_r(&now, &f);
  // The meter's clock: time word (seconds of the day / 2), date word
  // (years since 1996, day of the year from 0).
  const std::string clock = Le16(static_cast<unsigned>(3600 * f.tm_hour + 60 * f.tm_min + f.tm_sec) / 2) +
                            Le16(static_cast<unsigned>((f.tm_year + 1900 - 1996) << 9 | f.tm_yday));
  const std::string tariffs = clock + Le32(100) + Le32(200) + Le32(300) + Le32(400);
  const std::string multimeter = std::string(13 * 8, '0');
  const std::string script = std::string("timeout 30000\nparity E\n") +
                             "expect \"/?!\\r\\n\"\nsend \"/ELV5123456 MP14 V1.02\\r\\n\"\n"
                             "expect <ACK> \"051\\r\\n\"\n" +
                             Request("D000()") + Answer(clock) +
                             Request("0000()") + Answer(Le32(123456) + Le32(0) + Le32(7890) + Le32(12)) +
                             Request("0010()") + Answer(Le32(0x44BB8000) + Le32(0)) +  // 1500.0 W
                             Request("0020()") + Answer(Le32(0) + Le32(500) + Le32(600) + Le32(700) + Le32(800)) +
                             Request("0040(0000)") + Answer(tariffs) + Request("0050(0000)") + Answer(tariffs) +
                             Request("E108()", "E2") + Answer(multimeter) + "expect <SOH> \"B0\" <ETX> ??\n";
  tk::ScriptedMeter meter(script);
  const Outcome r = Poll(meter);
  // A+ total: key "0", index 0, a current value.
  EXPECT_DOUBLE_EQ(CurrentOf(31, 1000, r), 1234.56);
}

}  // namespace
