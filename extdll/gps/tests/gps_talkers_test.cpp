// The recommended-minimum sentence of every satellite system's talker, and a
// whole session with a multi-system receiver on a pseudo-terminal that sends
// its sentences back to back.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "Checks.h"
#include "ScriptedMeter.h"
#include "SessionHarness.h"
#include "Tavro.h"
#include "TestDriver.h"
#include "gps.h"

namespace {

using Messages = std::vector<std::pair<uint32_t, std::string>>;

// An RMC body of the talker at 12:35:ss on 23 March 2015 (NMEA 4.1 layout:
// hundredths in the time, mode and navigation status at the end).
std::string Rmc(const char* talker, int ss, char status = 'A') {
  char body[128];
  snprintf(body, sizeof body, "%sRMC,1235%02d.00,%c,4807.03800,N,01131.00000,E,0.012,,230315,,,A,V", talker, ss,
           status);
  return body;
}
uint32_t RmcTime(int ss) { return 1427114100u + static_cast<uint32_t>(ss); }

// A script token of bytes.
std::string Token(const std::string& bytes) { return tk::ScriptedMeter::HexToken(bytes); }

int Count(const Messages& msgs, uint32_t type, const std::string& part) {
  return static_cast<int>(std::count_if(msgs.begin(), msgs.end(), [&](const auto& m) {
    return m.first == type && m.second.find(part) != std::string::npos;
  }));
}
std::string Dump(const Messages& msgs) {
  std::string s;
  for (const auto& [t, text] : msgs) s += std::to_string(t) + " " + text + "\n";
  return s;
}

TEST(GpsTalkers, EveryTalkersRmcIsAFixAndNoOtherSentence) {
  struct Case {
    std::string sentence;
    bool rmc;
  } cases[] = {
      {Rmc("GP", 1), true},  {Rmc("GN", 1), true},  {Rmc("GL", 1), true},
      {Rmc("GA", 1), true},  {Rmc("BD", 1), true},  {Rmc("GB", 1), true},
      {Rmc("PG", 1), false},  // Garmin's proprietary PGRMC is no fix
      {"GPRMB,A,0.66,L,003,004,4917.24,N,12309.57,W,001.3,052.5,000.5,V", false},
      {"GNGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,", false},
      {"gprmc,123519,A,,,,,,,230315", false},
      {"RMC,123519,A,,,,,,,230315", false},
  };
  for (const Case& c : cases) EXPECT_EQ(GpsDriver::IsRmc(c.sentence.c_str()), c.rmc) << c.sentence;
  EXPECT_EQ(GpsDriver::FixTime(Rmc("GN", 19).c_str()), RmcTime(19));
}

// The gps driver whose purge of the input the test sees: the receiver starts
// after it, so nothing it sends is purged.
class WatchedGps : public GpsDriver {
 public:
  int Vctl(int code, intptr_t arg) override {
    const int r = GpsDriver::Vctl(code, arg);
    if (code == V_PURGE_INPUT) purged = true;
    return r;
  }
  std::atomic<bool> purged{false};
};

TEST(GpsTalkers, AMultiSystemReceiverSendingBackToBackGivesTheSixthFix) {
  tk::Pty pty;
  tst::SessionKernel kernel;
  kernel.LinkPty(pty, "SPEED=4800,FRAME=8N1,FLOW=NONE");
  WatchedGps d;
  d.openWait = 5;
  _devdef* dev = d.AddDevInfo(3, "SERNUMB=GPSDEV");
  ASSERT_EQ(d.AddDevInfoEx(dev), 1);
  dev->req = REQ_CUR;

  // Each write holds what a receiver sends in one go: the fix sentences of
  // several systems between others, a proprietary sentence, a stale fix; one
  // fix is split across two writes.
  const std::string gga = tk::NmeaSentence("GNGGA,123500.00,4807.03800,N,01131.00000,E,1,12,0.9,545.4,M,46.9,M,,");
  const std::string gsa = tk::NmeaSentence("GNGSA,A,3,04,05,09,12,24,,,,,,,,2.5,1.3,2.1,1");
  const std::string split = tk::NmeaSentence(Rmc("BD", 4));
  std::string script;
  script += "send " + Token(gga + tk::NmeaSentence(Rmc("GN", 1)) + gsa) + "\n";
  script += "send " + Token(tk::NmeaSentence(Rmc("GL", 2)) + tk::NmeaSentence(Rmc("GA", 3)) + split.substr(0, 30)) +
            " ~40 " + Token(split.substr(30) + tk::NmeaSentence(Rmc("GP", 5))) + "\n";
  script += "send " + Token(tk::NmeaSentence(Rmc("PG", 6)) + tk::NmeaSentence(Rmc("GN", 7, 'V')) +
                            tk::NmeaSentence(Rmc("GN", 8)) + tk::NmeaSentence(Rmc("GN", 9)) + gsa) +
            "\n";
  tk::ScriptedMeter receiver(script);

  std::thread thread([&d] { DLLTask(&d); });
  Messages msgs;
  bool started = false, ended = false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!ended && std::chrono::steady_clock::now() < until) {
    if (!started && d.purged) {
      receiver.Start(pty.master());
      started = true;
    }
    for (auto& m : tst::Drain(d)) {
      ended |= m.first == MSG_SESSION_OK || m.first == MSG_SESSION_FAIL;
      msgs.push_back(m);
    }
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  d.stop = 1;
  thread.join();
  for (auto& m : tst::Drain(d)) msgs.push_back(m);
  EXPECT_TRUE(receiver.Wait()) << receiver.report();

  // Fixes 1, 2, 3, 4, 5 and 8: the stale one and the proprietary sentence do
  // not count, and the ninth is not needed.
  EXPECT_EQ(Count(msgs, MSG_KERNEL, "CLOCKIS="), 1) << Dump(msgs);
  EXPECT_EQ(Count(msgs, MSG_KERNEL, "CLOCKIS=" + std::to_string(RmcTime(8))), 1) << Dump(msgs);
  EXPECT_EQ(Count(msgs, MSG_INFO, "GPS-время: "), 6) << Dump(msgs);
  EXPECT_EQ(Count(msgs, MSG_INFO, "Неактуальные данные в '" + Rmc("GN", 7, 'V') + "*"), 1) << Dump(msgs);
  for (const std::string& s : {gga.substr(1, 10), Rmc("BD", 4), Rmc("PG", 6)})
    EXPECT_EQ(Count(msgs, MSG_TRACE, s), 1) << s << "\n" << Dump(msgs);
  EXPECT_EQ(Count(msgs, MSG_INFO, "ERROR"), 0) << Dump(msgs);
  EXPECT_EQ(Count(msgs, MSG_SESSION_OK, "Session sucessful"), 1) << Dump(msgs);
  EXPECT_EQ(dev->req, 0);
}

}  // namespace
