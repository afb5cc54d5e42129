// The README's "Reading a real meter" followed on a fresh installation: its
// configuration document and request (docs/examples, which the README shows
// verbatim) loaded and run with the command lines it gives, against scripted
// meters: an IEC 62056-21 readout meter and an M-Bus heat meter on serial
// lines (pseudo-terminals behind the COM numbers), and a DLMS/COSEM meter on
// a loopback TCP connection in place of the network address.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ApatorFrame.h"
#include "Checks.h"
#include "Peers.h"
#include "ScriptedMeter.h"
#include "TestKit.h"
#include "TzPin.h"
#include "tests/CliRun.h"

namespace {

const std::string kSource = TESMORA_SOURCE_DIR;

std::string B(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s += static_cast<char>(b);
  return s;
}
std::string Hex(const std::string& bytes) { return tk::ScriptedMeter::HexToken(bytes); }
std::string Oct(const std::string& s) { return B({0x09, static_cast<int>(s.size())}) + s; }
std::string Vis(const std::string& s) { return B({0x0A, static_cast<int>(s.size())}) + s; }
std::string Ln(int a, int b, int c, int d, int e, int f) { return B({a, b, c, d, e, f}); }
bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
void Replace(std::string* text, const std::string& from, const std::string& to) {
  const size_t at = text->find(from);
  ASSERT_NE(at, std::string::npos) << from;
  text->replace(at, from.size(), to);
}

// A Landis+Gyr ZMB in readout mode (IEC 62056-21): identification, option
// select, the readout with serial, clock, a register and its last billing
// value, the closing break.
std::string ReadoutSession() {
  const time_t now = time(nullptr);
  struct tm f {};
  gmtime_r(&now, &f);
  char clock[64];
  snprintf(clock, sizeof clock, "0.9.1(%02d:%02d:%02d)\\r\\n0.9.2(%02d-%02d-%02d)\\r\\n", f.tm_hour, f.tm_min, f.tm_sec,
           f.tm_year % 100, f.tm_mon + 1, f.tm_mday);
  return std::string("expect \"/?!\\r\\n\"\n"
                     "send \"/LGZ5ZMB120\\r\\n\"\n"
                     "expect <ACK> \"050\\r\\n\"\n"
                     "send <STX> \"0.0.0(12345678)\\r\\n") +
         clock +
         "1.8.1(012345.678*kWh)\\r\\n1.8.1*01(012000.5*kWh)\\r\\n!\\r\\n\" <ETX> bcc\n"
         "expect <SOH> \"B0\" <ETX> bcc\n";
}

// A NIK2303 at TERM 17, DEVNUM 1 for the client address byte 3: the
// association with the password, identification, clock, and the registers.
std::string DlmsSession() {
  const std::string server = tk::HdlcAddress((17u << 14) | 1, 4), client = "\x03";
  std::string s;
  auto expect = [&](uint8_t control, const std::string& info = "") {
    s += "expect " + Hex(tk::HdlcFrame(server, client, control, info)) + "\n";
  };
  auto send = [&](uint8_t control, const std::string& info = "") {
    s += "send " + Hex(tk::HdlcFrame(client, server, control, info)) + "\n";
  };
  auto get = [&](const std::string& obis, int cls, int attr, const std::string& data) {
    expect(0x10, B({0xE6, 0xE6, 0, 0xC0, 1, 0x81, cls >> 8, cls & 0xFF}) + obis + B({attr, 0}));
    send(0x30, B({0xE6, 0xE7, 0, 0xC4, 1, 0x81, 0}) + data);
  };
  expect(0x93);
  send(0x73, B({0x81, 0x80, 0x14, 0x05, 0x02, 0x00, 0x80, 0x06, 0x02, 0x00, 0x80, 0x07, 0x04, 0x00, 0x00, 0x00, 0x01,
                0x08, 0x04, 0x00, 0x00, 0x00, 0x01}));
  const std::string body = B({0xA1, 0x09, 0x06, 0x07, 0x60, 0x85, 0x74, 0x05, 0x08, 0x01, 0x01, 0x8A, 0x02, 0x07, 0x80,
                              0x8B, 0x07, 0x60, 0x85, 0x74, 0x05, 0x08, 0x02, 0x01, 0xAC, 0x06, 0x80, 0x05, 0x01}) +
                           "1234" +
                           B({0xBE, 0x10, 0x04, 0x0E, 0x01, 0x00, 0x00, 0x00, 0x06, 0x5F, 0x1F, 0x04, 0x00, 0x00, 0x08,
                              0xCB, 0x00, 0x80});
  expect(0x10, B({0xE6, 0xE6, 0x00, 0x60, static_cast<int>(body.size())}) + body);
  send(0x30, B({0xE6, 0xE7, 0x00, 0x61, 0x12, 0xBE, 0x10, 0x04, 0x0E, 0x08, 0x00, 0x06, 0x5F, 0x1F, 0x04, 0x00, 0x1C,
                0x1B, 0x20, 0x00, 0x80, 0x00, 0x07}));
  const time_t now = time(nullptr);
  struct tm f {};
  gmtime_r(&now, &f);
  const int y = f.tm_year + 1900;
  get(Ln(0, 0, 96, 1, 4, 0), 3, 2, Oct(B({0x01, 0x23, 0x45, 0x67})));
  get(Ln(0, 0, 96, 1, 2, 0), 3, 2, Vis("NIK2303 ARTT"));
  get(Ln(0, 0, 1, 0, 0, 255), 8, 2,
      Oct(B({y >> 8, y & 0xFF, f.tm_mon + 1, f.tm_mday, 0xFF, f.tm_hour, f.tm_min, f.tm_sec, 0, 0x80, 0, 0})));
  get(Ln(0, 0, 101, 0, 0, 1), 3, 2, Oct(B({2})));
  for (int k = 1; k <= 2; ++k) {
    get(Ln(0, 0, 22, 0, 0, k), 23, 2, B({0x16, 5}));
    get(Ln(0, 0, 22, 0, 0, k), 23, 9, B({0x12, 1, 0}));
    get(Ln(0, 0, 22, 0, 0, k), 23, 10, B({0x12, 17, 0}));
  }
  get(Ln(1, 0, 1, 8, 0, 255), 3, 2, Oct(B({0x00, 0x01, 0xE2, 0x40})));
  for (int c = 2; c <= 8; ++c) get(Ln(1, 0, c, 8, 0, 255), 3, 2, "");
  for (int c = 1; c <= 8; ++c)
    for (int e = 1; e <= 4; ++e) get(Ln(1, 0, c, 8, e, 255), 3, 2, "");
  get(Ln(1, 0, 1, 7, 0, 0), 3, 2, Vis("1,25"));
  for (int c : {3, 31, 32, 33, 51, 52, 53, 71, 72, 73}) get(Ln(1, 0, c, 7, 0, 0), 3, 2, "");
  expect(0x53);
  return s;
}

// An Apator heat meter at M-Bus address 5 answering REQ_UD2 with an RSP_UD
// long frame (EN 13757-3).
std::string HeatSession() { return "expect 0x107B058016\nsend " + Hex(ApatorFrame()) + "\n"; }

class ReadmeMeters : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_ = std::make_unique<tk::EnvGuard>("TESMORA_REGISTRY", tmp_.file("registry.ini").c_str());
    plugins_ = std::make_unique<tk::EnvGuard>("TESMORA_PLUGINS", (tk::BuildDir() + "/lib").c_str());
  }
  void TearDown() override {
    if (host_) {
      kill(host_->pid(), SIGTERM);
      EXPECT_EQ(host_->Wait(), 0);
      host_.reset();
    }
    plugins_.reset();
    registry_.reset();
  }
  std::string data() const { return tmp_.file("data"); }
  void StartServer() {
    const std::string log = data() + "/Logs/Tesmora.log";
    auto starts = [log] {
      const std::string text = tk::ReadFile(log);
      int count = 0;
      for (size_t at = text.find("mainThread() START"); at != std::string::npos;
           at = text.find("mainThread() START", at + 1))
        ++count;
      return count;
    };
    const int before = starts();
    host_ = std::make_unique<tk::Program>(std::vector<std::string>{tk::BuildDir() + "/bin/TesmoraHost"});
    ASSERT_TRUE(tk::WaitFor([&] { return starts() > before; }, 30000));
  }

  tk::TempDir tmp_;
  tk::ShmScope scope_;
  std::unique_ptr<tk::EnvGuard> registry_, plugins_;
  std::unique_ptr<tk::Program> host_;
};

TEST_F(ReadmeMeters, TheExamplesReadTheirMeters) {
  tk::TzPin tz("UTC");
  // The README shows the documents as they stand and the commands that use them.
  const std::string readme = tk::ReadFile(kSource + "/README.md");
  const std::string meters = tk::ReadFile(kSource + "/docs/examples/meters.xml");
  const std::string stored = tk::ReadFile(kSource + "/docs/examples/stored.xml");
  ASSERT_FALSE(meters.empty());
  ASSERT_FALSE(stored.empty());
  EXPECT_TRUE(Has(readme, "```xml\n" + meters + "```\n"));
  EXPECT_TRUE(Has(readme, "```xml\n" + stored + "```\n"));
  for (const char* line :
       {"`COM3=sz:/dev/ttyUSB0` and `COM4=sz:/dev/ttyUSB1`", "\ntesmora setup /var/lib/tesmora\nbuild/bin/TesmoraHost &\n",
        "\ntesmora xml ACTION=2 INPUT=docs/examples/meters.xml\ntesmora poll 1\ntesmora poll 2\ntesmora poll 3\n"
        "tesmora values\n",
        "\ntesmora xml ACTION=5 INPUT=docs/examples/stored.xml OUTPUT=stored-answer.xml\n"})
    EXPECT_TRUE(Has(readme, line)) << line;

  // A fresh installation; its serial ports are pseudo-terminals, its
  // network meter listens on a loopback port.
  ASSERT_EQ(Tesmora("setup " + data()).code, 0);
  tk::Pty readoutLine, heatLine;
  std::ofstream(tmp_.file("registry.ini"), std::ios::app)
      << "[SOFTWARE\\Tavro]\nCOM3=sz:" << readoutLine.slavePath() << "\nCOM4=sz:" << heatLine.slavePath() << "\n";
  tk::ScriptedMeter readout("timeout 30000\nparity E\n" + ReadoutSession());
  tk::ScriptedMeter heat("timeout 30000\n" + HeatSession());
  tk::ScriptedMeter dlms("timeout 30000\n" + DlmsSession());
  tk::TcpPeer network([&](int fd) { dlms.Play(fd); });
  // The scripted meter answers the option select at once, without the pause
  // a meter keeps for the baud switch: its line starts at the speed it offers.
  std::string config = meters;
  Replace(&config, "'Optical head',3,300,", "'Optical head',3,9600,");
  Replace(&config, "4059,", std::to_string(network.port()) + ",");
  Replace(&config, "'192.168.1.50'", "'127.0.0.1'");
  std::ofstream(tmp_.file("meters.xml")) << config;
  readout.Start(readoutLine.master());
  heat.Start(heatLine.master());

  StartServer();
  Outcome r = Tesmora("xml ACTION=2 INPUT=" + tmp_.file("meters.xml"));
  ASSERT_TRUE(Has(r.out, "result=0")) << r.out;
  for (int connection = 1; connection <= 3; ++connection) {
    r = Tesmora("poll " + std::to_string(connection));
    EXPECT_EQ(r.code, 0) << connection << "\n" << r.out;
    EXPECT_TRUE(Has(r.out, "Session sucessful")) << connection << "\n" << r.out;
    EXPECT_FALSE(Has(r.out, "secret")) << r.out;
  }
  EXPECT_TRUE(heat.Wait(5000)) << heat.report();
  EXPECT_TRUE(dlms.Wait(5000)) << dlms.report();
  r = Tesmora("values");
  EXPECT_EQ(r.code, 0) << r.out;
  for (const char* meter : {"Feeder 1 / ", "Feeder 2 / ", "Boiler house / "}) EXPECT_TRUE(Has(r.out, meter)) << r.out;

  EXPECT_TRUE(readout.Wait(5000)) << readout.report();
  // The stored values of ACTION 5 (stored.xml) read a readout meter's load
  // profile in programming mode: not scripted here.
}

}  // namespace
