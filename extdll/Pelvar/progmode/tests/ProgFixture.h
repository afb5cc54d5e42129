// What the programming-mode tests share: a Pelvar driver on a pseudo-terminal
// whose other end plays a scripted meter, requests and answers written as
// IEC 62056-21 frames (the check computed by the meter), a clock in Berlin
// time whose waits pass at once while the meter waits for the driver and
// every byte was taken, and the values and texts the driver gave the kernel.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "MeterClock.h"
#include "MeterLine.h"
#include "Pelvar.h"
#include "ScriptedMeter.h"
#include "SessionHarness.h"
#include "TestDriver.h"

namespace pm {

// A request SOH head STX body ETX BCC, as a script line.
inline std::string Req(const std::string& head, const std::string& body) {
  return "expect <SOH> \"" + head + "\" <STX> \"" + body + "\" <ETX> bcc\n";
}
// The same with the additive check of the Elgama and ELVIN meters: the sum
// of the bytes after SOH through ETX, its low seven bits.
inline std::string SumReq(const std::string& head, const std::string& body) {
  unsigned sum = 0;
  for (unsigned char c : head + "\x02" + body + "\x03") sum += c;
  char check[8];
  snprintf(check, sizeof check, "0x%02X", sum & 0x7F);
  return "expect <SOH> \"" + head + "\" <STX> \"" + body + "\" <ETX> " + check + "\n";
}
// An answer block STX text ETX BCC (EOT in place of ETX: more blocks follow).
inline std::string Ans(const std::string& text, bool last = true) {
  return "send <STX> \"" + text + "\" " + (last ? "<ETX>" : "<EOT>") + " bcc\n";
}
// Bytes as hexadecimal characters.
inline std::string HexOf(const std::string& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string s;
  for (unsigned char c : bytes) {
    s += kDigits[c >> 4];
    s += kDigits[c & 15];
  }
  return s;
}

// One value the driver gave the kernel as a NEWOBJ line.
struct Value {
  uint32_t mid;
  std::string name;
  std::string unit;
  std::string kind;  // "CUR" or "ARC"
  double value;
  uint32_t time;
};

// The value of KEY= (quoted or a plain word) in a kernel line; "" when none.
inline std::string Field(const std::string& line, const std::string& key) {
  const size_t at = line.find(" " + key + "=");
  if (at == std::string::npos) return "";
  size_t v = at + key.size() + 2;
  if (line[v] == '"') return line.substr(v + 1, line.find('"', v + 1) - v - 1);
  return line.substr(v, line.find(' ', v) - v);
}

// The driver, its device and the meter.
template <class Driver>
class RigOf {
 public:
  static constexpr uint32_t kAt = 1710403200;  // 2024-03-14 09:00:00 in Berlin
  // The device's answer time-out: long, as a wait for a silent meter passes
  // at once on the rig's clock, and a busy machine may be slow to answer.
  static constexpr int kRespMs = 5000;

  // A device of `type` from its configuration string, linked to the pty.
  void Device(const std::string& devstr, uint32_t type) {
    dev = d.AddDevInfo(1, (devstr + " RESP=" + std::to_string(kRespMs) + " REVERS=0").c_str());
    ASSERT_EQ(d.AddDevInfoEx(dev), 1);
    p = PelvarDriver::Plc(dev);
    p->type = type;
    Copy(p->optionSelect, sizeof p->optionSelect, "051\r\n");
    kernel.LinkPty(pty);
  }
  // Starts the meter's script and opens the port.
  void Play(const std::string& script) {
    StartMeter(script);
    ASSERT_EQ(tst::SessionKernel::Open(d, dev), 1);
    tst::Drain(d);
  }
  // A meter plays `script` from now on.
  void StartMeter(const std::string& script) {
    line.Follow(nullptr);
    meter = std::make_unique<tk::ScriptedMeter>(script);
    line.Follow(meter.get());
    meter->Start(pty.master());
  }
  // The meter's script must have ended; the port is closed.
  void Finish(int ms = 5000) {
    if (meter) {
      EXPECT_TRUE(meter->Wait(ms)) << meter->report();
    }
    d.ClosePort();
  }
  virtual ~RigOf() {
    if (meter) meter->Stop();
    d.ClosePort();
    line.Follow(nullptr);  // the meter goes before the driver
  }

  std::string LastError() {
    char text[driver::kErrText];
    d.GetLastError(text, sizeof text);
    return text;
  }
  // Every message since the last look: (type, text).
  std::vector<std::pair<uint32_t, std::string>> Messages() { return tst::Drain(d); }
  // The messages of one type since the last look.
  static std::vector<std::string> OfType(const std::vector<std::pair<uint32_t, std::string>>& m, uint32_t type) {
    std::vector<std::string> out;
    for (const auto& [t, text] : m)
      if (t == type) out.push_back(text);
    return out;
  }
  // The log texts (levels 0 to 5) joined.
  static std::string Log(const std::vector<std::pair<uint32_t, std::string>>& m) {
    std::string out;
    for (const auto& [t, text] : m)
      if (t <= 5) out += text;
    return out;
  }
  static std::vector<Value> Values(const std::vector<std::string>& lines) {
    std::vector<Value> out;
    for (const std::string& l : lines) {
      if (l.rfind("NEWOBJ=", 0) != 0) continue;
      Value v{};
      v.mid = static_cast<uint32_t>(std::stoul(l.substr(7)));
      v.name = Field(l, "NAME");
      v.unit = Field(l, "UNIT");
      v.kind = Field(l, "CUR").empty() ? "ARC" : "CUR";
      const std::string num = Field(l, v.kind);
      if (num.empty()) continue;
      v.value = std::stod(num);
      v.time = static_cast<uint32_t>(std::stoul(Field(l, "TM")));
      out.push_back(v);
    }
    return out;
  }
  std::vector<Value> Values() { return Values(OfType(Messages(), MSG_KERNEL)); }

  tk::TzPin tz{"Europe/Berlin"};
  tst::MeterLine line{d};
  tk::MeterClock wall{[this] { return line.Quiet(); }, kAt};
  ts::ScopedClock useWall{&wall};
  tst::SessionKernel kernel;
  tk::Pty pty;
  Driver d;
  _devdef* dev = nullptr;
  PelvarPlc* p = nullptr;
  std::unique_ptr<tk::ScriptedMeter> meter;
};

using Rig = RigOf<PelvarDriver>;

class ProgTest : public ::testing::Test, public Rig {};

}  // namespace pm
