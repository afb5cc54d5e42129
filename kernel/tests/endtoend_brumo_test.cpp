// The whole road for a C12.21 meter: the server program runs, `tesmora poll`
// opens a session on the Brumo plug-in whose port is a pseudo-terminal with a
// scripted meter, and the meter's registers end in the databases.
#include <mbedtls/des.h>
#include <sys/wait.h>

#include <cstdio>
#include <ctime>
#include <vector>
#include <memory>
#include <string>

#include "Checks.h"
#include "Peers.h"
#include "ScriptedMeter.h"
#include "PlugInFixture.h"

#include "tests/CliRun.h"

namespace {

using Bytes = std::string;

Bytes B(std::initializer_list<int> v) {
  Bytes s;
  for (int c : v) s += static_cast<char>(c);
  return s;
}

Bytes Le(uint64_t v, int n) {
  Bytes s;
  for (int i = 0; i < n; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

Bytes Hx(const Bytes& b) {
  Bytes s = "0x";
  char t[3];
  for (unsigned char c : b) s += (snprintf(t, sizeof t, "%02X", c), t);
  return s;
}

// A table read's answer data: OK, count, the data, its checksum.
Bytes TableAnswer(const Bytes& data) {
  unsigned char sum = 0;
  for (unsigned char c : data) sum = static_cast<unsigned char>(sum + c);
  return B({0, static_cast<int>(data.size() >> 8), static_cast<int>(data.size() & 0xFF)}) + data +
         static_cast<char>(-sum);
}

Bytes Enciphered(const Bytes& block, const Bytes& key8) {
  mbedtls_des_context ctx;
  mbedtls_des_init(&ctx);
  mbedtls_des_setkey_enc(&ctx, reinterpret_cast<const unsigned char*>(key8.data()));
  unsigned char out[8];
  mbedtls_des_crypt_ecb(&ctx, reinterpret_cast<const unsigned char*>(block.data()), out);
  mbedtls_des_free(&ctx);
  return Bytes(reinterpret_cast<char*>(out), 8);
}

class BrumoEndToEnd : public PlugInTest {
 protected:
  void SetUp() override {
    Prepare(R"(
INSERT INTO TB_Connections(ConnId,Name,ModId,DLL,IniStr) VALUES (1,'Meter',1,'Brumo.dll','');
INSERT INTO TB_Devices(DevId,IsBranch,SerialNumb,Name,ConnId,ConnStr,IsActive,Flags) VALUES
 (31,0,'ELS0000123456','Meter',1,'PASSW=@secret12345 RESP=3000',1,0);
)");
  }
  // One request and its answer, the packets numbered by the toggle bit.
  void Exchange(const Bytes& request, const Bytes& answer) {
    script_ += "expect " + Hx(tk::C1218Packet(0, control_, 0, request)) + "\n";
    script_ += "send 0x06" + Hx(tk::C1218Packet(0, 0, 0, answer)).substr(2) + "\n";
    script_ += "expect 0x06\n";
    control_ ^= 0x20;
  }
  void Table(int table, const Bytes& data) { Exchange(B({0x30, 0, table}), TableAnswer(data)); }
  // Identification, negotiation, logon, authentication and the configuration.
  void SignOn() {
    const Bytes ticket = B({0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88});
    Exchange(B({0x20}), B({0, 2, 1, 0, 2, 1, 2, 8}) + ticket + B({0}));
    Exchange(B({0x60, 0x08, 0x00, 0xFF}), B({0, 0x08, 0x00, 0xFF}));
    Exchange(B({0x50, 0, 0}) + Bytes("Brumo.dll") + B({0}), B({0}));
    Exchange(B({0x53, 0x09, 2}) + Enciphered(ticket, "secret12"), B({0}));
    Bytes t0(20, '\0');
    t0[1] = 2;
    t0[2] = static_cast<char>(0x88);  // 32-bit integers
    Table(0, t0);
    Table(1, "ELST" + Bytes("A3RL    ") + B({1, 2, 3, 4}) + "ABCDEF0000123456");
    Table(5, Bytes("Feeder 4            "));
    Table(10, B({0x0C, 3, 0, 0, 0, 2, 0, 16}));
    Table(15, B({1, 2, 3, 4}));
    const time_t now = time(nullptr);
    struct tm f {};
    gmtime_r(&now, &f);
    Table(55, B({f.tm_year % 100, f.tm_mon + 1, f.tm_mday, f.tm_hour, f.tm_min, f.tm_sec, 0, 0, 0}));
    // end date-times, two summations, one tier
    Table(21, B({0x02, 0, 0, 2, 0, 0, 0, 1, 0, 0}));
    Table(22, B({0, 2}));
    Table(27, B({}));
  }

  Bytes script_ = "timeout 30000\n";
  uint8_t control_ = 0;
};

TEST_F(BrumoEndToEnd, APollFilesTheRegisters) {
  tk::TzPin tz("UTC");
  SignOn();
  // the poll asks for the present values
  Table(23, B({0}) + Le(5000000, 4) + Le(6000000, 4) + Le(7000000, 4) + Le(8000000, 4));
  Table(28, B({}));
  Exchange(B({0x21}), B({0}));
  tk::ScriptedMeter meter(script_);
  const Outcome r = Poll(meter);

  // The summation of A+ under its source id.
  EXPECT_DOUBLE_EQ(CurrentOf(31, 235000, r), 5.0);
}

TEST_F(BrumoEndToEnd, AProfileRequestFilesItsIntervals) {
  tk::TzPin tz("UTC");
  SignOn();
  // One block of four 15-minute intervals whose last one ended at the
  // present quarter's start; the request asks for the two before it.
  const uint32_t quarter = static_cast<uint32_t>(time(nullptr)) / 900 * 900;
  const uint32_t from = quarter - 3 * 900;
  const Bytes t61 = Le(0, 4) + Le(0x800, 2) + B({0}) + Le(1, 2) + Le(4, 2) + B({1, 15});
  Table(61, t61);
  Table(62, B({0, 0, 0, 2}) + Le(1, 2) + Le(1, 2));
  Table(63, B({0}) + Le(1, 2) + Le(0, 2) + Le(1, 4) + Le(0, 2) + Le(4, 2));
  const time_t end = quarter;
  struct tm e {};
  gmtime_r(&end, &e);
  const Bytes block = B({e.tm_year % 100, e.tm_mon + 1, e.tm_mday, e.tm_hour, e.tm_min, 0x0F}) + Le(11, 2) +
                      Le(12, 2) + Le(13, 2) + Le(14, 2);
  // The block's end time alone, as the driver finds the block holding the
  // time asked, then the block.
  Exchange(B({0x3F, 0, 64, 0, 0, 0, 0, 5}), TableAnswer(block.substr(0, 5)));
  Exchange(B({0x3F, 0, 64, 0, 0, 0, 0, static_cast<int>(block.size())}), TableAnswer(block));
  Exchange(B({0x21}), B({0}));
  tk::ScriptedMeter meter(script_);
  meter.Start(pty_.master());
  Start();
  std::string doc;
  const Outcome r = Query("ELS0000123456", 645000, 900, from, from + 2 * 900, &doc);
  Stop();
  EXPECT_TRUE(meter.Wait()) << meter.report();
  EXPECT_EQ(r.code, 0) << r.out << LogText();
  const auto objects = Cnf("SELECT ObjId FROM TB_Objects WHERE MemInd=645000 AND DevId=31");
  ASSERT_EQ(objects.size(), 1u) << r.out << doc << LogText();
  size_t points = 0;
  for (size_t at = doc.find("<p t="); at != std::string::npos; at = doc.find("<p t=", at + 1)) ++points;
  EXPECT_GE(points, 2u) << doc;
}

}  // namespace
