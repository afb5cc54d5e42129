// "Reading a real meter" (docs/drivers.md) followed on a fresh installation: its
// configuration document and request (docs/examples, which the manual shows
// verbatim) loaded and run with the command lines it gives, against scripted
// meters: an IEC 62056-21 readout meter and an M-Bus heat meter on serial
// lines (pseudo-terminals behind the COM numbers), and a DLMS/COSEM meter on
// a loopback TCP connection in place of the network address; the stored
// values of the request reach the data database.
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
#include "CliInstallation.h"
#include "CosemBytes.h"
#include "Peers.h"
#include "ScriptedMeter.h"
#include "TestKit.h"
#include "TzPin.h"
#include "tests/CliRun.h"

namespace {

const std::string kSource = TESMORA_SOURCE_DIR;

using namespace cosem_bytes;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
void Replace(std::string* text, const std::string& from, const std::string& to) {
  const size_t at = text->find(from);
  ASSERT_NE(at, std::string::npos) << from;
  text->replace(at, from.size(), to);
}

// A Landis+Gyr ZMB in readout mode (IEC 62056-21) behind the optical head:
// the sign-on at 300 Bd, identification offering 9600 Bd ('5'), option
// select, the switch to 9600 Bd, the readout with serial, clock, a register
// and its last billing value, the closing break.
std::string ReadoutSession() {
  const time_t now = time(nullptr);
  struct tm f {};
  gmtime_r(&now, &f);
  char clock[64];
  snprintf(clock, sizeof clock, "0.9.1(%02d:%02d:%02d)\\r\\n0.9.2(%02d-%02d-%02d)\\r\\n", f.tm_hour, f.tm_min, f.tm_sec,
           f.tm_year % 100, f.tm_mon + 1, f.tm_mday);
  return std::string("expect \"/?!\\r\\n\"\n"
                     "speed 300\n"
                     "send \"/LGZ5ZMB120\\r\\n\"\n"
                     "expect <ACK> \"050\\r\\n\"\n"
                     "baud 9600\n"
                     "send <STX> \"0.0.0(12345678)\\r\\n") +
         clock +
         "1.8.1(012345.678*kWh)\\r\\n1.8.1*01(012000.5*kWh)\\r\\n!\\r\\n\" <ETX> bcc\n"
         "expect <SOH> \"B0\" <ETX> bcc\n";
}

// The same meter polled for its stored values: the readout again, then,
// after the break, the programming mode (option select 051, the meter's P0
// password request) and one R2 profile request per day from the start of the
// day before yesterday, each answered with a load profile in the form of
// IEC 62056-21 data sets: the P.01 header (season digit 0, YYMMDDhhmm, status,
// period in minutes, channel count, per channel the OBIS code and unit) and
// one line per interval.
std::string StoredSession(const std::vector<std::string>& days, const std::vector<std::string>& profiles) {
  std::string s = ReadoutSession() +
                  "expect \"/?!\\r\\n\"\n"
                  "speed 300\n"
                  "send \"/LGZ5ZMB120\\r\\n\"\n"
                  "expect <ACK> \"051\\r\\n\"\n"
                  "baud 9600\n"
                  "send <SOH> \"P0\" <STX> \"(12345678)\" <ETX> bcc\n";
  for (size_t k = 0; k < days.size(); ++k)
    s += "expect <SOH> \"R2\" <STX> \"9040(" + days[k] + days[k] + ")\" <ETX> bcc\n" + "send <STX> \"" + profiles[k] +
         "\" <ETX> bcc\n";
  return s + "expect <SOH> \"B0\" <ETX> bcc\n";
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

// An Apator heat meter at M-Bus address 5 on its 2400 Bd line answering
// REQ_UD2 with an RSP_UD long frame (EN 13757-3).
std::string HeatSession() { return "expect 0x107B058016\nspeed 2400\nsend " + Hex(ApatorFrame()) + "\n"; }

class ReadmeMeters : public CliInstallation {};

TEST_F(ReadmeMeters, TheExamplesReadTheirMeters) {
  tk::TzPin tz("UTC");
  // docs/drivers.md shows the documents as they stand and the commands that use them.
  const std::string readme = tk::ReadFile(kSource + "/docs/drivers.md");
  const std::string meters = tk::ReadFile(kSource + "/docs/examples/meters.xml");
  const std::string stored = tk::ReadFile(kSource + "/docs/examples/stored.xml");
  ASSERT_FALSE(meters.empty());
  ASSERT_FALSE(stored.empty());
  EXPECT_TRUE(Has(readme, "```xml\n" + meters + "```\n"));
  EXPECT_TRUE(Has(readme, "```xml\n" + stored + "```\n"));
  for (const char* line :
       {"`COM3=sz:/dev/ttyUSB0` and `COM4=sz:/dev/ttyUSB1`", "\nexport TESMORA_REGISTRY=/etc/tesmora/registry.ini TESMORA_SHM_PREFIX=tesmora_\n"
        "tesmora setup /var/lib/tesmora\nbuild/bin/TesmoraHost &\n",
        "\ntesmora xml ACTION=2 INPUT=docs/examples/meters.xml\ntesmora poll 1\ntesmora poll 2\ntesmora poll 3\n"
        "tesmora values\nkill $!; wait $!\n",
        "\ntesmora xml ACTION=5 INPUT=docs/examples/stored.xml OUTPUT=stored-answer.xml\n"})
    EXPECT_TRUE(Has(readme, line)) << line;

  // A fresh installation; its serial ports are pseudo-terminals, its
  // network meter listens on a loopback port.
  ASSERT_EQ(Tesmora("setup " + data()).code, 0);
  tk::Pty readoutLine, heatLine;
  std::ofstream(tmp_.file("registry.ini"), std::ios::app)
      << "[SOFTWARE\\Tavro]\nCOM3=sz:" << readoutLine.slavePath() << "\nCOM4=sz:" << heatLine.slavePath() << "\n";
  // The stored values: two days of an hourly profile with two channels, an
  // average power (1.5.0) and an energy register (1.8.0), and today's
  // answer with no interval yet. Per day: the request's date, the profile,
  // and the value lines the export must show: the average power belongs to
  // the interval before its time stamp, the register to its time stamp.
  const time_t now = time(nullptr);
  std::vector<std::string> days, profiles, exported;
  for (int k = 2; k >= 0; --k) {
    const time_t day = now / 86400 * 86400 - k * 86400;
    struct tm f {};
    gmtime_r(&day, &f);
    char date[32], full[32], lines[160];
    snprintf(date, sizeof date, "%02d%02d%02d", f.tm_year % 100, f.tm_mon + 1, f.tm_mday);
    snprintf(full, sizeof full, "%04d%02d%02d", f.tm_year + 1900, f.tm_mon + 1, f.tm_mday);
    days.push_back(date);
    snprintf(lines, sizeof lines, "(%d.25)(00%d00.25)\\r\\n(%d.50)(00%d01.00)\\r\\n", k, k, k, k);
    profiles.push_back(std::string("P.01(0") + date + (k ? "0100" : "0000") + ")(00)(60)(2)(1.5.0)(kW)(1.8.0)(kWh)\\r\\n" +
                       (k ? lines : ""));
    if (!k) continue;
    exported.push_back("<v>" + std::string(full) + "T:" + std::to_string(k) + ".25," + std::to_string(k) + ".5</v>");
    exported.push_back("<v>" + std::string(full) + "T01:" + std::to_string(k) + "00.25," + std::to_string(k) + "01</v>");
  }
  tk::ScriptedMeter readout("timeout 30000\nparity E\n" + ReadoutSession() + StoredSession(days, profiles));
  tk::ScriptedMeter heat("timeout 30000\n" + HeatSession());
  tk::ScriptedMeter dlms("timeout 30000\n" + DlmsSession());
  tk::TcpPeer network([&](int fd) { dlms.Play(fd); });
  std::string config = meters;
  Replace(&config, "4059,", std::to_string(network.port()) + ",");
  Replace(&config, "'192.168.1.50'", "'127.0.0.1'");
  std::ofstream(tmp_.file("meters.xml")) << config;
  readout.Start(readoutLine.master());
  heat.Start(heatLine.master());

  // As docs/drivers.md's lines run: the load is asked while the server may still
  // be loading the setup's configuration.
  StartServerAtOnce();
  Outcome r = Tesmora("xml ACTION=2 INPUT=" + tmp_.file("meters.xml"));
  ASSERT_TRUE(Has(r.out, "result=0")) << r.out;
  for (int connection = 1; connection <= 3; ++connection) {
    r = Tesmora("poll " + std::to_string(connection));
    EXPECT_EQ(r.code, 0) << connection << "\n" << r.out;
    EXPECT_TRUE(Has(r.out, "Session sucessful")) << connection << "\n" << r.out;
    EXPECT_FALSE(Has(r.out, "@1234")) << r.out;
  }
  EXPECT_TRUE(heat.Wait()) << heat.report();
  EXPECT_TRUE(dlms.Wait()) << dlms.report();
  r = Tesmora("values");
  EXPECT_EQ(r.code, 0) << r.out;
  for (const char* meter : {"Feeder 1 / ", "Feeder 2 / ", "Boiler house / "}) EXPECT_TRUE(Has(r.out, meter)) << r.out;

  // The stored values through ACTION 5 with docs/drivers.md's request.
  r = Tesmora("xml ACTION=5 INPUT=" + kSource + "/docs/examples/stored.xml OUTPUT=" + tmp_.file("stored-answer.xml"));
  EXPECT_TRUE(Has(r.out, "result=1")) << r.out;
  EXPECT_TRUE(readout.Wait()) << readout.report();
  EXPECT_TRUE(Has(r.out, "DEV=LGZ12345678 CODE=1")) << r.out;
  // In the data database: the export of the meter's stored values.
  std::ofstream(tmp_.file("export.xml"))
      << "<?xml version=\"1.0\"?><tesmoraxml><query from=\"DAY3\" to=\"CURRENT\" fallpar=\"1\"><select>"
         "<device serialnumb=\"LGZ12345678\"/></select></query></tesmoraxml>";
  std::string exportedText;
  auto all = [&] {
    Tesmora("xml ACTION=0 INPUT=" + tmp_.file("export.xml") + " OUTPUT=" + tmp_.file("export-answer.xml"));
    exportedText = tk::ReadFile(tmp_.file("export-answer.xml"));
    for (const std::string& line : exported)
      if (!Has(exportedText, line)) return false;
    return true;
  };
  EXPECT_TRUE(tk::WaitFor(all, 20000)) << exportedText;
  const size_t power = exportedText.find("<par memind=\"1\" "), energy = exportedText.find("<par memind=\"2\" ");
  ASSERT_NE(power, std::string::npos) << exportedText;
  ASSERT_NE(energy, std::string::npos) << exportedText;
  for (size_t k = 0; k < exported.size(); ++k) {
    const size_t at = exportedText.find(exported[k]);
    EXPECT_GT(at, k % 2 ? energy : power) << exported[k];
    EXPECT_LT(at, exportedText.find("</par>", k % 2 ? energy : power)) << exported[k];
  }

  // A quote dropped by mistake: the escaped form refuses the document (the
  // docs/drivers.md's reason for it), and the configuration stays as it was.
  std::string broken = config;
  Replace(&broken, "'Optical head',", "'Optical head,");
  std::ofstream(tmp_.file("broken.xml")) << broken;
  r = Tesmora("xml ACTION=2 INPUT=" + tmp_.file("broken.xml"));
  EXPECT_TRUE(Has(r.out, "result=-1")) << r.out;
  EXPECT_TRUE(Has(r.out, "Optical head")) << r.out;
  std::ofstream(tmp_.file("ports.xml")) << "<?xml version=\"1.0\"?><tesmoraxml/>";
  r = Tesmora("xml ACTION=1 INPUT=" + tmp_.file("ports.xml") + " OUTPUT=" + tmp_.file("saved.xml"));
  const std::string saved = tk::ReadFile(tmp_.file("saved.xml"));
  EXPECT_TRUE(Has(saved, "'Optical head',")) << r.out << saved.substr(0, 3000);
  EXPECT_FALSE(Has(saved, "'Optical head,")) << saved.substr(0, 3000);
}

}  // namespace
