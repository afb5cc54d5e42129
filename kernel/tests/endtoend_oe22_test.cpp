// The whole road for an OE-22 gas volume corrector (type 31, an ЛА): the
// server program runs, a poll opens a session on the Pelvar plug-in whose
// port is a pseudo-terminal where the corrector answers its terminal
// dialog and sends its data with lrzsz's sx (XMODEM-CRC). Asked for hourly
// values, it sends its identification image (ОГ-06, ОГ-07, ОГ-08, device
// logs) and its hourly image (ОГ-04, hourly values, counter readings);
// with FLAGS 8 its printed listings, whose form 1 gives current values.
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "PlugInFixture.h"
#include "Sx.h"
#include "TzPin.h"

#include "tests/CliRun.h"

namespace {

// A float of the corrector: m x 2^(e - 87), m with bit 23 set, little-endian.
std::string Oe22(double v) {
  int x;
  const double f = std::frexp(v, &x);
  const uint32_t w = static_cast<uint32_t>(x + 63) << 25 | static_cast<uint32_t>(std::ldexp(f, 24));
  return std::string{static_cast<char>(w), static_cast<char>(w >> 8), static_cast<char>(w >> 16),
                     static_cast<char>(w >> 24)};
}
char Bcd(int v) { return static_cast<char>((v / 10) << 4 | (v % 10)); }
void Put(std::string* s, size_t at, const std::string& bytes) { s->replace(at, bytes.size(), bytes); }

// The identification image of an ЛА "1234": flowmeter constant 2.5, one
// alarm situation (code 20, begun an hour ago).
std::string IdentificationImage(time_t now) {
  std::string img(2432, '\0');
  for (size_t i = 1410; i < img.size(); ++i) img[i] = '\xFF';  // free event slots
  Put(&img, 20, Oe22(2.5));
  Put(&img, 84, std::string{'\x00', '\x10', '\x00', '\x00'});  // initial reading 1000
  Put(&img, 162, std::string(32, '\x2A'));  // blanks
  Put(&img, 194, std::string(16, '\x2A'));
  Put(&img, 210, std::string(16, '\x2A'));
  Put(&img, 260, "1234");
  img[381] = '\xA7';
  img[382] = 'M';
  struct tm f {};
  const time_t begun = now - 3600;
  gmtime_r(&begun, &f);
  Put(&img, 1410, std::string{'\x02', '\x00', Bcd(f.tm_mon + 1), Bcd(f.tm_mday), Bcd(f.tm_hour), Bcd(f.tm_min)});
  img.resize(19 * 128, '\0');
  return img;
}

// Hourly records of the hours from `first` on, `n` of them: Vн 0.0025
// pulses x 2893.2531746 / 2.5, Vр 250 pulses, the counter 5000 + 250 k.
std::string HourlyImage(time_t first, int n) {
  std::string out;
  for (int k = 0; k < n; ++k) {
    std::string r(64, '\0');
    const time_t t = first + 3600 * k;
    struct tm f {};
    gmtime_r(&t, &f);
    Put(&r, 0, std::string{Bcd(f.tm_year % 100), Bcd(f.tm_mon + 1), Bcd(f.tm_mday), Bcd(f.tm_hour), 0});
    r[5] = 60;
    Put(&r, 6, Oe22(0.25 * 60));
    r[10] = 60;
    Put(&r, 11, Oe22(10.0 * 60));
    r[15] = 60;
    Put(&r, 16, Oe22(0.0025));
    Put(&r, 20, std::string{'\xFA', '\x00', '\x19', '\x00'});
    const uint32_t counter = 5000 + 250 * static_cast<uint32_t>(k);
    Put(&r, 45, std::string{static_cast<char>(counter), static_cast<char>(counter >> 8), 0, 0});
    Put(&r, 53, "1234");
    out += r;
  }
  if (n % 2) out += std::string(64, '\xFF');
  return out;
}

// A printed listing of an ЛА "N 1234" that serves every form: the time of
// the instant values and of the reports at (5, 41), of the programming at
// (8, 40), the gas temperature 12.5 at (9, 39). One 128-byte block a line.
std::string Listing(time_t at) {
  std::vector<std::string> lines(30);
  const auto put = [&](size_t line, size_t col, const std::string& text) {
    std::string& s = lines[line];
    if (s.size() < col) s.resize(col, ' ');
    s.replace(col, std::min(text.size(), s.size() - col), text);
  };
  put(0, 2, "\x8E\x85-22\x8B\x80   N 1234");  // ОЕ-22ЛА in CP866
  put(2, 16, "KOTELNYA");
  put(3, 35, "Vhid A");
  char when[32];
  struct tm f {};
  gmtime_r(&at, &f);
  strftime(when, sizeof when, "%H:%M %d-%m-%y", &f);
  put(5, 41, when);
  put(8, 40, when);
  put(9, 39, "12.5");
  put(16, 61, when);
  put(17, 5, "0.6875");
  std::string out;
  for (std::string l : lines) {
    l += "\r\n";
    l.resize(128, '\0');
    out += l;
  }
  return out;
}

// The corrector on the pty's master side: '>' to every empty line, and the
// data of a command sent by sx once "XMODEM CRC" is announced.
class Corrector {
 public:
  Corrector(int fd, const std::string& dir) : fd_(fd), dir_(dir), thread_([this] { Run(); }) {}
  ~Corrector() {
    stop_ = true;
    thread_.join();
  }
  std::vector<std::string> commands() const {
    std::lock_guard<std::mutex> g(m_);
    return commands_;
  }

 private:
  void Write(const std::string& s) {
    if (write(fd_, s.data(), s.size()) < 0) stop_ = true;
  }
  // sx -X sending the data over the master side; its exit code.
  int Send(const std::string& bytes) {
    const std::string file = dir_ + "/send.bin";
    std::ofstream(file, std::ios::binary | std::ios::trunc).write(bytes.data(),
                                                                   static_cast<std::streamsize>(bytes.size()));
    tk::Sx sx(fd_, file);
    if (!sx.started()) return -1;
    // The driver's 'C' waits in sx's relay until sx reads it.
    Write("XMODEM CRC\r\n>");
    return sx.Wait();
  }
  void Run() {
    std::string line;
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char buf[256];
      const ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) continue;
      for (ssize_t i = 0; i < n; ++i) {
        const char c = buf[i];
        if (c != '\r') {
          if (static_cast<unsigned char>(c) >= 0x20) line += c;
          continue;
        }
        if (line.size() < 4) {
          Write(">");
        } else {
          {
            std::lock_guard<std::mutex> g(m_);
            commands_.push_back(line);
          }
          const time_t now = time(nullptr);
          const std::string code = line.substr(2, 2);
          const std::string data = code == "34"   ? IdentificationImage(now)
                                   : code == "35" ? HourlyImage(now / 3600 * 3600 - 5 * 3600, 6)
                                                  : Listing(now - 120);
          Send(data);
          Write("OK!\r\n>");
          line.clear();
          break;  // what came while sx ran was sx's
        }
        line.clear();
      }
    }
  }

  int fd_;
  std::string dir_;
  std::atomic<bool> stop_{false};
  mutable std::mutex m_;
  std::vector<std::string> commands_;
  std::thread thread_;
};

class OE22EndToEnd : public PlugInTest {
 protected:
  void SetUp() override {}  // each test sets up with its device's keys
  void Devices(const std::string& keys) {
    Prepare(R"(
INSERT INTO TB_Connections(ConnId,Name,ModId,DLL,IniStr) VALUES (1,'Correctors',1,'Pelvar.dll','');
INSERT INTO TB_Devices(DevId,IsBranch,SerialNumb,Name,ConnId,ConnStr,IsActive,Flags) VALUES
 (31,0,'OE22_001234','Corrector',1,'',1,0);
)");
    SpoolReports(31, "PROTMODE=31 SERNUMB=OE22_001234 DEVNUM=1 REVERS=0 RESP=3000 " + keys);
  }
};

// Asked for hourly values: the identification image first, then the hourly
// image of the hours asked for.
TEST_F(OE22EndToEnd, HourlyValuesAndTheReportsReachTheDatabases) {
  TK_NEED_SX()
  tk::TzPin tz("UTC");
  Devices("");
  Corrector corrector(pty_.master(), dir_);
  Start();
  const time_t hour = time(nullptr) / 3600 * 3600;
  std::string doc;
  const Outcome r = Query("OE22_001234", 4005, 3600, hour - 4 * 3600, hour - 2 * 3600, &doc, 90);
  Stop();
  EXPECT_EQ(r.code, 0) << r.out << LogText();
  const std::vector<std::string> commands = corrector.commands();
  ASSERT_GE(commands.size(), 2u) << r.out << LogText();
  EXPECT_EQ(commands[0], "1 34");
  EXPECT_EQ(commands[1].substr(0, 5), "1 35 ");

  // The hourly volumes in the stored-value blocks.
  const std::string vn = ObjId(31, 4005);
  ASSERT_FALSE(vn.empty()) << r.out << LogText();
  EXPECT_FALSE(Data(("SELECT DT FROM Trend2 WHERE ObjId=" + vn).c_str()).empty()) << r.out << LogText();
  // The counter reading of the newest hour: (5000 + 250 x 5) / 2.5 + 1000.
  const std::string counter = ObjId(31, 1008);
  ASSERT_FALSE(counter.empty()) << r.out;
  const auto val = Data(("SELECT Val FROM Current WHERE ObjId=" + counter).c_str());
  ASSERT_EQ(val.size(), 1u);
  EXPECT_DOUBLE_EQ(std::stod(val[0]), 3500.0);
  // ОГ-04 and the identification image's reports, and its alarm situation.
  EXPECT_EQ(Data("SELECT DISTINCT DevId,LogType FROM Logs ORDER BY LogType"),
            (std::vector<std::string>{"31|4", "31|6", "31|7", "31|8"}))
      << r.out << LogText();
  EXPECT_FALSE(Data("SELECT Code FROM DevLogs WHERE DevId=31 AND Code=20").empty()) << r.out << LogText();
}

// With FLAGS 8 the corrector is read by its printed listings: form 1's
// instant values end in Current.
TEST_F(OE22EndToEnd, AListingsCorrectorFilesItsInstantValues) {
  TK_NEED_SX()
  tk::TzPin tz("UTC");
  Devices("FLAGS=8");
  Corrector corrector(pty_.master(), dir_);
  Start();
  const Outcome r = Tesmora("poll 1");
  Stop();
  EXPECT_EQ(r.code, 0) << r.out << LogText();
  EXPECT_NE(r.out.find("Session sucessful"), std::string::npos) << r.out << LogText();
  const std::vector<std::string> commands = corrector.commands();
  ASSERT_FALSE(commands.empty()) << r.out;
  EXPECT_EQ(commands[0], "1 01");
  const std::string temperature = ObjId(31, 1001);
  ASSERT_FALSE(temperature.empty()) << r.out << LogText();
  const auto val = Data(("SELECT Val FROM Current WHERE ObjId=" + temperature).c_str());
  ASSERT_EQ(val.size(), 1u);
  EXPECT_DOUBLE_EQ(std::stod(val[0]), 12.5);
  const auto logs = Data("SELECT LogType FROM Logs WHERE DevId=31 AND LogType=1");
  EXPECT_FALSE(logs.empty()) << r.out << LogText();
}

}  // namespace
