// The set-up the end-to-end tests of the driver plug-ins share: the server
// program's data path, one direct line on COM7 (which the settings map to a
// pseudo-terminal where a scripted meter answers), the connection and device
// rows a test gives, and the plug-ins of the build; a device on the pty that
// answers request frames, and the on-demand query of one object.
#pragma once

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Peers.h"
#include "ScriptedMeter.h"
#include "ServerFixture.h"
#include "TestKit.h"
#include "tests/CliRun.h"

// A device on the pty's master side: each request frame (from the bytes
// `start` to the length its byte at `lengthAt` tells, counted from the
// start) goes to `answer`, whose bytes are written back.
class FrameAnswerer {
 public:
  using Answer = std::function<std::string(const std::string& request)>;
  FrameAnswerer(int fd, std::string start, size_t lengthAt, Answer answer)
      : fd_(fd), start_(std::move(start)), lengthAt_(lengthAt), answer_(std::move(answer)), thread_([this] { Run(); }) {}
  // Requests of a fixed length (no length byte), from `start` on.
  struct Fixed {
    size_t length;
  };
  FrameAnswerer(int fd, std::string start, Fixed fixed, Answer answer)
      : fd_(fd), start_(std::move(start)), lengthAt_(0), fixed_(fixed.length), answer_(std::move(answer)),
        thread_([this] { Run(); }) {}
  ~FrameAnswerer() {
    stop_ = true;
    thread_.join();
  }
  FrameAnswerer(const FrameAnswerer&) = delete;
  FrameAnswerer& operator=(const FrameAnswerer&) = delete;
  // The byte at `at` of every request so far, in hexadecimal.
  std::string Bytes(size_t at) const {
    std::lock_guard<std::mutex> g(m_);
    std::string out;
    char b[8];
    for (const std::string& r : requests_)
      if (r.size() > at) out += (snprintf(b, sizeof b, "%02X ", static_cast<unsigned char>(r[at])), b);
    return out;
  }

 private:
  void Run() {
    std::string in;
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char buf[256];
      const ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) continue;
      in.append(buf, static_cast<size_t>(n));
      for (;;) {
        const size_t at = in.find(start_);
        if (at == std::string::npos || in.size() <= at + lengthAt_) break;
        const size_t len = fixed_ ? fixed_ : static_cast<unsigned char>(in[at + lengthAt_]);
        if (in.size() < at + len) break;
        const std::string request = in.substr(at, len);
        in.erase(0, at + (len ? len : 1));
        {
          std::lock_guard<std::mutex> g(m_);
          requests_.push_back(request);
        }
        const std::string a = answer_(request);
        if (write(fd_, a.data(), a.size()) < 0) return;
      }
    }
  }

  int fd_;
  std::string start_;
  size_t lengthAt_;
  size_t fixed_ = 0;
  Answer answer_;
  std::atomic<bool> stop_{false};
  mutable std::mutex m_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

class PlugInTest : public ServerTest {
 protected:
  // The line (its speed, mode, usage and frame as SQL values), then the
  // rows (TB_Connections on ModId 1, TB_Devices); "$DATA" in the rows
  // stands for the data path.
  void Prepare(std::string rows, const std::string& speedModeFrame = "9600,'T','N','8N1'") {
    CommandTest::SetUp();
    for (size_t at = rows.find("$DATA"); at != std::string::npos; at = rows.find("$DATA", at + dir_.size()))
      rows.replace(at, 5, dir_);
    const std::string line =
        "INSERT INTO TB_Modems(ModId,Name,Port,Speed,Mode,UsageType,Frame,Flow) VALUES "
        "(1,'Line',7," + speedModeFrame + ",'NONE');\n";
    Sql(DbFile("TESMORACNF"), (line + rows).c_str());
    HandOver();
    std::ofstream reg(dir_ + "/registry.ini", std::ios::app);
    reg << "[SOFTWARE\\Tavro]\nCOM7=sz:" << pty_.slavePath() << "\n";
    reg.close();
    plugins_ = std::make_unique<tk::EnvGuard>("TESMORA_PLUGINS", (tk::BuildDir() + "/lib").c_str());
  }
  // The server started, one poll while the scripted meter answers on the
  // line, the server stopped: the meter's script, the command and the
  // session must all succeed.
  Outcome Poll(tk::ScriptedMeter& meter, const std::string& command = "poll 1") {
    meter.Start(pty_.master());
    Start();
    Outcome r = Tesmora(command);
    Stop();
    EXPECT_TRUE(meter.Wait()) << meter.report();
    EXPECT_EQ(r.code, 0) << r.out << LogText();
    EXPECT_NE(r.out.find("Session sucessful"), std::string::npos) << r.out << LogText();
    return r;
  }
  // An on-demand query (ACTION 5) of one parameter of one device over
  // [from, to] while the server runs, within `seslim` seconds: its outcome;
  // the answer in `doc`.
  Outcome Query(const std::string& serial, uint32_t memind, int period, time_t from, time_t to, std::string* doc,
                int seslim = 60) {
    const std::string request = dir_ + "/query.xml", answer = dir_ + "/answer.xml";
    std::ofstream(request) << "<?xml version=\"1.0\"?><tesmoraxml><query from=\"" << Stamp(from) << "\" to=\""
                           << Stamp(to) << "\" seslim=\"" << seslim << "\"><select><device serialnumb=\"" << serial
                           << "\"><par memind=\"" << memind << "\" period=\"" << period
                           << "\"/></device></select></query></tesmoraxml>";
    Outcome r = Tesmora("xml ACTION=5 INPUT=" + request + " OUTPUT=" + answer);
    *doc = tk::ReadFile(answer);
    return r;
  }
  // A time as the XML documents write it (UTC).
  static std::string Stamp(time_t t) {
    struct tm f {};
    gmtime_r(&t, &f);
    char s[32];
    strftime(s, sizeof s, "%Y-%m-%dT%H:%M:%S", &f);
    return s;
  }
  // Reports of the device go to the data path's Spool folder (the kernel
  // takes a LOGS file only from there): its connection string then.
  void SpoolReports(int devid, const std::string& connStr) {
    spool_ = dir_ + "/Spool";
    mkdir(spool_.c_str(), 0770);
    Sql(DbFile("TESMORACNF"), ("UPDATE TB_Devices SET ConnStr='" + connStr + " PATH=" + spool_ +
                               "/' WHERE DevId=" + std::to_string(devid) + ";")
                                  .c_str());
  }
  void TearDown() override {
    host_.reset();
    plugins_.reset();
    ServerTest::TearDown();
  }
  // The object id of a device's MemInd; empty when there is not exactly one.
  std::string ObjId(int devid, int memind) {
    const auto ids = Cnf(("SELECT ObjId FROM TB_Objects WHERE DevId=" + std::to_string(devid) +
                          " AND MemInd=" + std::to_string(memind)).c_str());
    return ids.size() == 1 ? ids[0] : "";
  }
  // The value in Current of the device's object with that MemInd; NaN
  // (with a test failure) when there is not exactly one such object and value.
  double CurrentOf(int devId, uint32_t memInd, const Outcome& r) {
    const std::string id = ObjId(devId, static_cast<int>(memInd));
    EXPECT_NE(id, "") << memInd << "\n" << r.out << LogText();
    if (id.empty()) return std::nan("");
    const auto current = Data(("SELECT DT,Val FROM Current WHERE ObjId=" + id).c_str());
    EXPECT_EQ(current.size(), 1u) << memInd << "\n" << r.out;
    if (current.size() != 1) return std::nan("");
    return std::stod(current[0].substr(current[0].find('|') + 1));
  }

  tk::Pty pty_;
  std::string spool_;
  std::unique_ptr<tk::EnvGuard> plugins_;
};
