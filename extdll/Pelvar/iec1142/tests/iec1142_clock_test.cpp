// Elgama clock setting and correction against a scripted meter that holds
// the key: it proves the key by enciphering the driver's challenge (with
// mbed TLS directly) and checks the driver's answer to its own.
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "Checks.h"
#include "Clock.h"
#include "Iec1142Fixture.h"
#include "TzPin.h"
#include "tests/DeviceRig.h"
#include "tests/FastClock.h"

namespace {

const std::string kKey = "tesmora1";
const std::string kAddress = "785634120000";  // DEVNUM 12345678 in packed BCD, low pair first
const std::string kM = "\x11\x22\x33\x44\x55\x66\x77\x88";

std::string Des(const std::string& block) { return iec::MeterDes(kKey, block); }

// An answer frame: L, the address, 0x10, the code, two 8-byte fields and
// the CRC-16/ARC, low byte first.
std::string Answer(int code, const std::string& f1 = std::string(8, '\0'), const std::string& f2 = std::string(8, '\0'),
                   bool goodCrc = true) {
  std::string a = std::string("\x1B\x78\x56\x34\x12\x00\x00\x10", 8) + static_cast<char>(code) + f1 + f2;
  const uint16_t crc = tk::CrcArc(a);
  return a + tk::Le16(static_cast<uint16_t>(goodCrc ? crc : crc ^ 1));
}

// The frame the driver must send, as a script line: ?? where the driver's
// random challenge or its response goes.
std::string Frame(int step, const std::string& f1, const std::string& f2, const std::string& record) {
  const int len = 1 + 6 + 2 + 16 + static_cast<int>(record.size() / 2) + 2;
  char head[8];
  snprintf(head, sizeof head, "0x%02X", len);
  return "expect " + std::string(head) + kAddress + "10" + (step == 3 ? "03 " : "05 ") + f1 + " " + f2 +
         (record.empty() ? "" : " 0x" + record) + " ?? ??\n";
}
const std::string kAny = "?? ?? ?? ?? ?? ?? ?? ??";
const std::string kZero = "0x0000000000000000";

struct ClockRig : pelvartest::DeviceRig {
  explicit ClockRig(uint32_t type, const char* devstr = "DEVNUM=12345678 PASSW=tesmora1 PROTMODE=21 REVERS=0 RESP=2000")
      : DeviceRig(devstr, type) {}
  // The meter's side of the challenge: proves the key on the driver's C
  // (or not), and keeps the driver's answer R to M.
  std::string FirstAnswer(const std::string& frame, int code, bool proveKey) {
    challenge = frame.substr(9, 8);
    return Answer(code, proveKey ? Des(challenge) : std::string(8, '\x5A'), kM);
  }
  int Run(const std::string& script, const std::function<int(PelvarDriver&, _devdef*)>& op) {
    tk::ScriptedMeter meter(script);
    meter.On("first", [&](const std::string& f) { return FirstAnswer(f, firstCode, proveKey); });
    meter.On("second", [&](const std::string& f) {
      response = f.substr(17, 8);
      return Answer(secondCode);
    });
    meter.Start(pty.master());
    EXPECT_EQ(tst::SessionKernel::Open(d, dev), 1);
    tst::Drain(d);
    const int r = op(d, dev);
    EXPECT_TRUE(meter.Wait(5000)) << meter.report();
    d.ClosePort();
    return r;
  }
  // Every message the driver wrote, one text.
  std::string AllMessages() {
    std::string all;
    for (auto& [type, text] : tst::Drain(d)) all += text + "\n";
    return all;
  }

  tk::TzPin tz{"UTC"};
  FastClock fast{10};
  ts::ScopedClock useClock{&fast};
  int firstCode = 0, secondCode = 6;
  bool proveKey = true;
  std::string challenge, response;
};

std::string Hex(const std::string& b) {
  std::string s;
  char x[4];
  for (unsigned char c : b) s += (snprintf(x, sizeof x, "%02X ", c), x);
  return s;
}

uint32_t Sunday28June2015() {
  struct tm f {};
  f.tm_year = 115, f.tm_mon = 5, f.tm_mday = 28, f.tm_hour = 13, f.tm_min = 45, f.tm_sec = 30, f.tm_isdst = -1;
  return static_cast<uint32_t>(mktime(&f));
}

TEST(Iec1142Clock, SettingProvesTheKeyBothWays) {
  struct Case {
    uint32_t type;
    const char* record;
  } cases[] = {{11, "801F0030451307280615"}, {8, "1015062813453007"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    ClockRig rig(c.type);
    const std::string script = Frame(3, kAny, kZero, c.record) + "reply first\n" + Frame(5, kZero, kAny, "") + "reply second\n";
    EXPECT_EQ(rig.Run(script, [](PelvarDriver& d, _devdef* dev) { return d.IEC1142SetTime(dev, Sunday28June2015()); }), 1)
        << rig.LastError();
    EXPECT_EQ(rig.response, Des(kM));
    // Neither the challenge nor the response shows in a trace.
    const std::string all = rig.AllMessages();
    EXPECT_NE(all.find("УСТАНОВКА ВРЕМЕНИ"), std::string::npos);
    EXPECT_NE(all.find("78 56 34 12 00 00 10 03 2A 2A"), std::string::npos) << all;  // the frame, masked
    EXPECT_EQ(all.find(Hex(rig.challenge)), std::string::npos) << all;
    EXPECT_EQ(all.find(Hex(rig.response)), std::string::npos) << all;
    EXPECT_EQ(all.find(kKey), std::string::npos);
  }
}

// The meter may take its answer time (RESP) for the key step's answer, as
// for every other answer: 6,000 ms of 7,000 (on the rig's clock, ten times
// the real one).
TEST(Iec1142Clock, TheKeyStepsAnswerMayTakeTheAnswerTime) {
  ClockRig rig(11, "DEVNUM=12345678 PASSW=tesmora1 PROTMODE=21 REVERS=0 RESP=7000");
  const std::string script = Frame(3, kAny, kZero, "801F0030451307280615") + "pause 600\nreply first\n" +
                             Frame(5, kZero, kAny, "") + "reply second\n";
  EXPECT_EQ(rig.Run(script, [](PelvarDriver& d, _devdef* dev) { return d.IEC1142SetTime(dev, Sunday28June2015()); }), 1)
      << rig.LastError();
  EXPECT_EQ(rig.response, Des(kM));
}

TEST(Iec1142Clock, SettingFailures) {
  const std::string step1 = Frame(3, kAny, kZero, "1015062813453007");
  struct Case {
    const char* name;
    std::string script;
    bool proveKey;
    int secondCode;
    int result;
    const char* error;
  } cases[] = {
      {"wrong proof: no second step", step1 + "reply first\nsilence 300\n", false, 6, -15, "Устройство не подтвердило ключ NA1"},
      {"refused at the end", step1 + "reply first\n" + Frame(5, kZero, kAny, "") + "reply second\n", true, 0x15, -18,
       "Конечный отрицательный ответ 15"},
      {"bad CRC", step1 + "send 0x" + [] {
         std::string h;
         char x[3];
         for (unsigned char c : Answer(0, Des(std::string(8, 'x')), kM, false)) h += (snprintf(x, sizeof x, "%02X", c), x);
         return h;
       }() + "\n",
       true, 6, -7, "Answer bad CRC"},
      {"silence", step1, true, 6, -8, "Device not answer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClockRig rig(8);
    rig.proveKey = c.proveKey;
    rig.secondCode = c.secondCode;
    EXPECT_EQ(rig.Run(c.script, [](PelvarDriver& d, _devdef* dev) { return d.IEC1142SetTime(dev, Sunday28June2015()); }),
              c.result);
    EXPECT_NE(rig.LastError().find(c.error), std::string::npos) << rig.LastError();
  }
}

TEST(Iec1142Clock, CorrectionRecords) {
  struct Case {
    const char* name;
    uint32_t type;
    int c;
    std::string script;
    int firstCode;
    int result;
  } cases[] = {
      {"EMP", 8, 3, Frame(3, kAny, kZero, "21FD") + "reply first\n", 4, 1},
      {"EPQS, both steps", 11, 3,
       Frame(3, kAny, kZero, "A000FD") + "reply first\n" + Frame(5, kZero, kAny, "") + "reply second\n", 4, 1},
      {"EMS: no challenge, at most 5 s", 12, 8, Frame(3, "0xFFFFFFFFFFFFFFFF", kZero, "06FB") + "reply first\n", 4, 1},
      {"EMS back", 12, -2, Frame(3, "0xFFFFFFFFFFFFFFFF", kZero, "0602") + "reply first\n", 4, 1},
      {"refused", 8, 3, Frame(3, kAny, kZero, "21FD") + "reply first\n", 5, -18},
      {"EMS refused", 12, 8, Frame(3, "0xFFFFFFFFFFFFFFFF", kZero, "06FB") + "reply first\n", 6, -18},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClockRig rig(c.type);
    rig.firstCode = c.firstCode;
    const int corr = c.c;
    EXPECT_EQ(rig.Run(c.script, [corr](PelvarDriver& d, _devdef* dev) { return d.IEC1142CorrTime(dev, corr); }), c.result)
        << rig.LastError();
    if (c.result == -18) {
      EXPECT_NE(rig.LastError().find(c.type == 12 ? "Answer have error code 06" : "Answer have error code 05"),
                std::string::npos);
    }
    if (c.type == 11) {
      EXPECT_EQ(rig.response, Des(kM));
    }
  }
}

}  // namespace
