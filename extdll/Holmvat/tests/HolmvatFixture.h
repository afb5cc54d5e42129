// What the Holmvat tests share: a driver on a pseudo-terminal whose other end
// plays a scripted Alpha meter, frames built from the CRC-16/XMODEM of the
// test kit, and the port's settings line the stand-in kernel gives.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "Checks.h"
#include "Holmvat.h"
#include "KeptWalk.h"
#include "ScriptedMeter.h"
#include "SessionHarness.h"
#include "Tavro.h"
#include "TestDriver.h"

namespace hv {

// Each script starts so: an expect waits for the driver as long as a busy
// machine may keep it from its turn.
inline const std::string kPatient = "timeout 30000\n";

// Bytes as one hexadecimal script token.
inline std::string Hex(const std::string& bytes) {
  return tk::ScriptedMeter::HexToken(bytes);
}

// A frame as the Alpha protocol defines it: STX, the bytes, CRC high first.
inline std::string Frame(const std::string& body) {
  const std::string f = "\x02" + body;
  return f + tk::Be16(tk::CrcXmodem(f));
}

// A data-answer packet: STX, command, status 0, a byte, the length byte
// (data count, bit 7 on the last packet), the data, CRC.
inline std::string Packet(const std::string& data, bool last, uint8_t command = 0x05) {
  std::string body;
  body += static_cast<char>(command);
  body += '\0';
  body += '\0';
  body += static_cast<char>(data.size() | (last ? 0x80 : 0));
  return Frame(body + data);
}

// The script of a data answer: packets of up to 127 data bytes, each but
// the last continued by the driver's 02 81.
inline std::string Answer(const std::string& data, uint8_t command = 0x05) {
  std::string s;
  size_t at = 0;
  for (;;) {
    const bool last = at + 127 >= data.size();
    s += "send " + Hex(Packet(data.substr(at, 127), last, command)) + "\n";
    if (last) return s;
    s += "expect " + Hex(Frame("\x81")) + "\n";
    at += 127;
  }
}

// Class data whose 8-bit sum, the last byte included, is 0xFF.
inline std::string Summed(std::string data) {
  unsigned s = 0;
  for (size_t i = 0; i + 1 < data.size(); ++i) s += static_cast<unsigned char>(data[i]);
  data.back() = static_cast<char>(0xFF - (s & 0xFF));
  return data;
}

// One value the driver published, with the overrides in force for it.
struct Published {
  uint32_t code, index, archive;
  double value;
  uint32_t time;
  std::string name, unit;
  int32_t period;
  uint32_t id;  // the object id used
};

// The driver with every published value recorded; a line that can be told
// not to close (its disconnect request is swallowed).
class Recorder : public HolmvatDriver {
 public:
  uint32_t PrintLG(_devdef* dev, uint32_t code, uint32_t index, uint32_t isArchive, Reading value,
                   uint32_t time) override {
    const plc* q = dev->plc;
    Published v{code, index, isArchive, value.value, time, q->ovName ? q->ovName : "", q->ovUnit ? q->ovUnit : "",
                q->ovPeriod, 0};
    v.id = HolmvatDriver::PrintLG(dev, code, index, isArchive, value, time);
    published.push_back(v);
    return v.id;
  }
  int Vctl(int code, intptr_t arg) override {
    if (holdLine && code == V_DISCONNECT) return 0;
    return HolmvatDriver::Vctl(code, arg);
  }
  // The values published under the code and index.
  std::vector<Published> Of(uint32_t code, uint32_t index) const {
    std::vector<Published> out;
    for (const Published& v : published)
      if (v.code == code && v.index == index) out.push_back(v);
    return out;
  }

  std::vector<Published> published;
  bool holdLine = false;
};

// The port line GetSPS gives for the port group while a test sets one.
inline std::string& PortLine() {
  static std::string line;
  return line;
}
inline GetSPS_t& InnerSps() {
  static GetSPS_t inner = nullptr;
  return inner;
}
inline int PortSps(intptr_t id, int kind, char* buf, int len) {
  if (kind == -4 && !PortLine().empty()) {
    snprintf(buf, static_cast<size_t>(len), "%s", PortLine().c_str());
    return static_cast<int>(strlen(buf));
  }
  return InnerSps()(id, kind, buf, len);
}

using KeptWalk = tst::KeptWalk;

class HolmvatTest : public ::testing::Test {
 protected:
  ~HolmvatTest() override { PortLine().clear(); }

  // A device from its configuration string; the port is the pty.
  void Link(const char* devstr, uint32_t type = ALPHA_TYPE5) {
    dev = d.AddDevInfo(1, devstr);
    ASSERT_EQ(d.AddDevInfoEx(dev), 1);
    p = HolmvatDriver::Plc(dev);
    p->type = type;
    kernel.LinkPty(pty);
    if (Kernel().GetSPS.load() != &PortSps) InnerSps() = Kernel().GetSPS.load();
    Kernel().GetSPS.store(&PortSps);
  }
  // Links, starts the meter's script and opens the port.
  void Open(const char* devstr, const std::string& script, uint32_t type = ALPHA_TYPE5) {
    Link(devstr, type);
    meter = std::make_unique<tk::ScriptedMeter>(kPatient + script);
    meter->Start(pty.master());
    ASSERT_EQ(tst::SessionKernel::Open(d, dev), 1);
    tst::Drain(d);
  }
  // The meter's script has `ms` to end; the port is closed after it.
  void Finish(int ms = 30000) {
    if (meter) {
      EXPECT_TRUE(meter->Wait(ms)) << meter->report();
    }
    d.ClosePort();
  }
  void TearDown() override { Finish(); }
  // The next session: a new driver instance in the place of the last one,
  // which knows nothing of it; link and open it again.
  void Renew() {
    Finish();
    meter.reset();
    d.~Recorder();
    new (&d) Recorder();
    dev = nullptr;
    p = nullptr;
  }

  // Messages since the last call (type, text).
  std::vector<std::pair<uint32_t, std::string>> Messages() { return tst::Drain(d); }
  static bool Has(const std::vector<std::pair<uint32_t, std::string>>& m, const std::string& part,
                  int type = -1) {
    for (auto& [t, s] : m)
      if ((type < 0 || t == static_cast<uint32_t>(type)) && s.find(part) != std::string::npos) return true;
    return false;
  }
  std::string LastError() {
    char text[1024];
    d.GetLastError(text, sizeof text);
    return text;
  }

  tst::SessionKernel kernel;
  tk::Pty pty;
  Recorder d;
  _devdef* dev = nullptr;
  HolmvatPlc* p = nullptr;
  std::unique_ptr<tk::ScriptedMeter> meter;
};

}  // namespace hv
