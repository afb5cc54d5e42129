// What the DLMS tests share: a Pelvar driver on a pseudo-terminal whose
// other end plays a scripted meter, with the frames of both sides built by
// the testkit from the HDLC standard.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "Checks.h"
#include "Pelvar.h"
#include "ScriptedMeter.h"
#include "link/tests/LinkFixture.h"

namespace dlmstest {

inline std::string Hex(const std::string& bytes) { return tk::ScriptedMeter::HexToken(bytes); }

inline std::string Server(uint32_t type, uint32_t lower = 1) {
  return type == 10 || type == 125 ? tk::HdlcAddress((17u << 7) | lower, 2) : tk::HdlcAddress((17u << 14) | lower, 4);
}
inline const std::string kClient = "\x03";

// A frame of the meter and one the driver must send.
inline std::string In(uint32_t type, uint8_t control, const std::string& info = "", bool segment = false,
               uint32_t lower = 1) {
  return tk::HdlcFrame(kClient, Server(type, lower), control, info, segment);
}
inline std::string Out(uint32_t type, uint8_t control, const std::string& info = "") {
  return tk::HdlcFrame(Server(type), kClient, control, info);
}

// A meter's script, and every byte the driver must send in it.
struct Script {
  Script& Send(const std::string& bytes) {
    text += "send " + Hex(bytes) + "\n";
    return *this;
  }
  Script& Expect(const std::string& bytes) {
    text += "expect " + Hex(bytes) + "\n";
    sent += bytes;
    return *this;
  }
  Script& Step(const std::string& line) {
    text += line + "\n";
    return *this;
  }
  std::string text, sent;
};

inline std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s += static_cast<char>(b);
  return s;
}
inline const std::string kLLC = B({0xE6, 0xE7, 0x00});

class DlmsLink : public PelvarLinkTest {
 protected:
  void Open(uint32_t type, const Script& s, const char* devstr = "SERNUMB=S1 REVERS=0") {
    Link(devstr, type);
    p->VR = p->VS = 0;  // as a new connection starts
    sent_ = s.sent;
    ASSERT_EQ(tst::SessionKernel::Open(d, dev), 1);
    tst::Drain(d);
    // The meter starts once the port is open: opening it drops what waits.
    StartMeter(s.text, [this] { pty.HangUp(); });
  }
  // The meter's script ended, and the driver sent exactly what it expected,
  // nothing after it (however long it would have waited before).
  void Done() {
    ASSERT_TRUE(meter->Wait(5000)) << meter->report();
    EXPECT_EQ(Hex(meter->received()), Hex(sent_));
    EXPECT_EQ(line.Given(), meter->BytesRead()) << "the driver sent more than the script took";
  }
  std::string Error() {
    char text[1024];
    d.GetLastError(text, sizeof text);
    return text;
  }
  std::vector<std::string> Traces() {
    std::vector<std::string> out;
    for (auto& [type, text] : tst::Drain(d))
      if (type == MSG_TRACE && text.rfind("<-- ", 0) != 0 && text.rfind("--> ", 0) != 0) out.push_back(text);
    return out;
  }
  void TearDown() override { Finish(5000); }

  std::vector<unsigned char> got;
  std::string sent_;
};

inline std::string Str(const std::vector<unsigned char>& v) { return std::string(v.begin(), v.end()); }

}  // namespace dlmstest
