// The whole road for an OE bus gas corrector (PROTMODE 33): the server
// program runs, an on-demand query asks for hourly values, the Pelvar
// plug-in whose port is a pseudo-terminal identifies the corrector and
// reads its hourly archive, and the hourly values end in the block store
// and the programming protocol and the hourly report in the Logs table.
#include <ctime>
#include <string>

#include "Checks.h"
#include "PlugInFixture.h"

namespace {

constexpr uint32_t kEpoch = 946684800;  // 2000-01-01 00:00 UTC

std::string B(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s += static_cast<char>(b);
  return s;
}
std::string Le32(uint32_t v) {
  return B({static_cast<int>(v & 0xFF), static_cast<int>(v >> 8 & 0xFF), static_cast<int>(v >> 16 & 0xFF),
            static_cast<int>(v >> 24)});
}
std::string DevTime(uint32_t t) { return Le32(((t - kEpoch) / 60) << 8 | (t - kEpoch) % 60); }
// m x 2^(e - bias), m with its top bit set, least significant byte first.
std::string Sf(uint64_t m, int bits, int e, int bytes) {
  std::string s(1, static_cast<char>(e * 2));
  for (int i = 0; i < bytes - 1; ++i) s += static_cast<char>(m << (8 * (bytes - 1) - bits) >> (8 * i) & 0xFF);
  return s;
}
// Whole numbers below 2^16 as four- and six-byte floats.
std::string Sf3(int v) { return v ? Sf(static_cast<uint64_t>(v), 16, 87 - 8, 4) : std::string(4, '\0'); }
std::string Sf5(int v) { return v ? Sf(static_cast<uint64_t>(v), 16, 103 - 24, 6) : std::string(6, '\0'); }

// A corrector at address 1: it answers each request (0xAA 0xAA, address,
// length, code, data, CRC-16/MODBUS) by its code; its hourly archive holds
// a record for every whole hour.
std::string Answer(const std::string& request) {
  const int code = static_cast<unsigned char>(request[5]);
  std::string body;
  if (code == 1) {
    body.assign(112, '\0');
    body[10 - 6] = 1;
    body[14 - 6] = static_cast<char>(1234 & 0xFF);
    body[15 - 6] = static_cast<char>(1234 >> 8);
    body.replace(16 - 6, 5, "Kotel");
  } else if (code == 7 && request.size() >= 10) {
    const uint32_t v = static_cast<uint8_t>(request[6]) | static_cast<uint8_t>(request[7]) << 8 |
                       static_cast<uint32_t>(static_cast<uint8_t>(request[8])) << 16 |
                       static_cast<uint32_t>(static_cast<uint8_t>(request[9])) << 24;
    const uint32_t from = kEpoch + (v >> 8) * 60 + (v & 0xFF);
    const uint32_t now = static_cast<uint32_t>(time(nullptr));
    std::string records;
    int n = 0;
    for (uint32_t h = (from + 3599) / 3600 * 3600; h <= now && n < 8; h += 3600, ++n)
      records += DevTime(h) + Sf5(1000 + n) + Sf5(900 + n) + std::string(4, '\0') + Sf3(1) + Sf3(12 + n) +
                 std::string(2, '\0');
    body = B({n, 0}) + records;
  } else {
    body = B({0, 0});
  }
  std::string f = B({0x55, 1, 0, 0, static_cast<int>(body.size()) + 8, code}) + body;
  return f + tk::Le16(tk::CrcModbus(f));
}

class OEBusEndToEnd : public PlugInTest {
 protected:
  void SetUp() override {
    Prepare(R"(
INSERT INTO TB_Connections(ConnId,Name,ModId,DLL,IniStr) VALUES (1,'Correctors',1,'Pelvar.dll','');
INSERT INTO TB_Devices(DevId,IsBranch,SerialNumb,Name,ConnId,ConnStr,IsActive,Flags) VALUES
 (31,0,'OEVP_001234','Corrector',1,'',1,0);
)");
    SpoolReports(31, "PROTMODE=33 SERNUMB=OEVP_001234 REVERS=0");
  }
};

TEST_F(OEBusEndToEnd, HourlyValuesAndTheReportsReachTheDatabases) {
  tk::TzPin tz("UTC");
  FrameAnswerer corrector(pty_.master(), "\xAA\xAA", 4, Answer);
  Start();
  const time_t hour = time(nullptr) / 3600 * 3600;
  std::string doc;
  const Outcome r = Query("OEVP_001234", 4001, 3600, hour - 3 * 3600, hour - 3600, &doc);
  Stop();
  EXPECT_EQ(r.code, 0) << r.out << LogText();
  // The identification first, then the hourly archive.
  const std::string codes = corrector.Bytes(5);
  EXPECT_EQ(codes.rfind("01 ", 0), 0u) << codes;
  EXPECT_NE(codes.find(" 07 "), std::string::npos) << codes;

  const auto objects = Cnf("SELECT ObjId FROM TB_Objects WHERE MemInd=4001 AND DevId=31");
  ASSERT_EQ(objects.size(), 1u) << r.out << doc << codes << LogText();
  const auto stored = Data(("SELECT SUM(Cnt) FROM Trend2 WHERE ObjId=" + objects[0]).c_str());
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_GE(std::atoi(stored[0].c_str()), 3) << r.out << doc << codes << LogText();
  EXPECT_EQ(Data("SELECT DevId,LogType FROM Logs ORDER BY LogType"), (std::vector<std::string>{"31|4", "31|9"}))
      << r.out << codes << LogText();
}

}  // namespace
