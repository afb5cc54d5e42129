// The whole road for an EPQS meter read over IEC 1142 (PROTMODE 21): the
// server program runs, `tesmora poll` opens a session on the Pelvar plug-in
// whose port is a loopback TCP connection to a scripted meter, the driver
// reads the meter's parameters and its current values (momentary values,
// timers, cumulative energies), and they end in the data database.
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>

#include "Checks.h"
#include "OdbcFixture.h"
#include "TcpPlugInFixture.h"

namespace {

const std::string kAddr = std::string("\x78\x56\x34\x12\x00\x00", 6);  // DEVNUM 12345678

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s += static_cast<char>(v);
  return s;
}
std::string Le16(uint32_t v) { return Bytes({static_cast<int>(v & 0xFF), static_cast<int>(v >> 8 & 0xFF)}); }
std::string Le32(uint32_t v) { return Le16(v & 0xFFFF) + Le16(v >> 16); }

// The request the driver must send, with its CRC-16/ARC.
std::string Req(int tab, int idx0, int idx1) {
  return "expect " + tk::ScriptedMeter::HexToken(Bytes({14}) + kAddr + Bytes({0, 1, tab, idx0, idx1})) +
         " crc-arc\n";
}
// An answer with data: L, the address, 0x00, code 2, the data, the CRC.
std::string Ans(const std::string& data) {
  const std::string a = static_cast<char>(data.size() + 11) + kAddr + Bytes({0, 2}) + data;
  return "send " + tk::ScriptedMeter::HexToken(a + tk::Le16(tk::CrcArc(a))) + "\n";
}
// The meter's packed time: years from 2000, month, day, hour, minute, seconds / 2.
uint32_t Packed(time_t t) {
  struct tm f {};
  gmtime_r(&t, &f);
  return static_cast<uint32_t>(f.tm_year % 100) << 25 | static_cast<uint32_t>(f.tm_mon + 1) << 21 |
         static_cast<uint32_t>(f.tm_mday) << 16 | static_cast<uint32_t>(f.tm_hour) << 11 |
         static_cast<uint32_t>(f.tm_min) << 5 | static_cast<uint32_t>(f.tm_sec / 2);
}
std::string Fmt(uint16_t W, uint8_t E) { return Le32(0) + Le16(W) + Bytes({E, ' '}); }

class EpqsEndToEnd : public TcpPlugInTest {
 protected:
  void SetUp() override {
    Prepare(32, "EPQ345678", "SERNUMB=EPQ345678 DEVNUM=12345678 PROTMODE=21 RESP=3000");
  }
  // The present value of the device's object by its MemInd, or "" when none.
  std::string Present(uint32_t memInd) {
    for (const std::string& oid :
         Cnf(("SELECT ObjId FROM TB_Objects WHERE DevId=32 AND MemInd=" + std::to_string(memInd)).c_str()))
      for (const std::string& row : Data(("SELECT Val FROM Current WHERE ObjId=" + oid).c_str())) return row;
    return "";
  }
};

TEST_F(EpqsEndToEnd, ParametersAndCurrentValuesReachTheDatabase) {
  tk::TzPin tz("UTC");
  const uint32_t meterTime = Packed(time(nullptr));
  std::string script = "timeout 30000\n";
  // The session start: serial, type, version, user, place, summer time,
  // profile periods.
  const std::pair<int, std::string> params[] = {
      {0x0C, Bytes({0x78, 0x56, 0x34, 0x00})}, {0x0A, "EPQS 3x230/400V "}, {0x0B, "v1.07.003   "},
      {0x0D, "North plant     "},               {0x0E, "Feeder 4        "}, {0x12, Bytes({0xFF, 0xFF, 0xFF, 1, 0xFF, 0xFF, 0xFF, 0})},
      {0x14, Le16(1800)},                       {0x16, Le16(900)},
  };
  for (const auto& [idx, data] : params) script += Req(0x80, idx, 0) + Ans(data);
  // Current values: momentary values, timers, then channels A+ .. S+.
  std::string momentary = Le32(meterTime) + Fmt(1, 2) + Fmt(1, 1) + Fmt(1, 3) + Fmt(1, 0) + Fmt(1, 3) + Fmt(1, 1) +
                          Le16(4999);
  for (int i = 0; i < 21; i++) momentary += Le16(2300);
  script += Req(0x70, 2, 0) + Ans(momentary);
  std::string timers = Le32(meterTime);
  for (uint32_t i = 0; i < 4; i++) timers += Le32(3600 * (i + 1));
  for (uint32_t i = 0; i < 15; i++) timers += Le16(i);
  script += Req(0x90, 0, 0) + Ans(timers);
  for (int c = 0; c < 7; c++)
    script += Req(0x20, 0, c) + Ans(Le32(meterTime) + Bytes({2, 0, 0}) + Fmt(1, 3) + Le32(1000u * (c + 1)) +
                                     Le32(2000u * (c + 1)));
  // The meter closes the link as soon as its last answer is sent.
  PollOnce(script);

  std::string dbg;
  for (const std::string& row : Cnf("SELECT ObjId,MemInd,Period,Name FROM TB_Objects WHERE DevId=32")) dbg += row + "\n";
  EXPECT_DOUBLE_EQ(std::stod("0" + Present(11201)), 49.99) << dbg;  // frequency
  EXPECT_DOUBLE_EQ(std::stod("0" + Present(11270)), 230) << dbg;  // U L12
  EXPECT_DOUBLE_EQ(std::stod("0" + Present(14401)), 3600) << dbg;  // operating time
  EXPECT_DOUBLE_EQ(std::stod("0" + Present(4709)), 3) << dbg;  // A+ of both tariffs
  EXPECT_DOUBLE_EQ(std::stod("0" + Present(4762)), 14) << dbg;  // S+, tariff 2
}

}  // namespace
