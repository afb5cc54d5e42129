// A whole session of the poll thread with a FLOWTEK computer on a
// pseudo-terminal: the opener (PROTMODE 26), start reads, the computer's own
// jobs for current and stored values, the archives read up to the present,
// and the session's end.
#include <ctime>
#include <memory>

#include "FlowtekFixture.h"
#include "ScriptedMeter.h"
#include "tests/FastClock.h"

namespace {

using namespace flt;

std::string Now6(time_t t) {
  struct tm f {};
  gmtime_r(&t, &f);
  return Date(f.tm_year + 1900, f.tm_mon + 1, f.tm_mday, f.tm_hour, f.tm_min, f.tm_sec);
}

// The computer at address 3: answers every request by its code; its
// archives hold one record of the present interval, so that one window
// reaches the present.
std::string Computer(const std::string& w) {
  const int code = static_cast<unsigned char>(w[13]);
  const time_t now = static_cast<time_t>(ts::Now());
  std::string data;
  switch (code) {
    case 1:
      Put(&data, 4, Bytes({1}));
      Put(&data, 5, "Gas 1");
      Put(&data, 56, Now6(now));
      Put(&data, 63, Bytes({5}));
      Put(&data, 102, Bytes({2}));
      break;
    case 2:
      Put(&data, 21, F(0.68f) + F(0.1f) + F(1.2f));
      Put(&data, 41, F(100.1f));
      break;
    case 0x22: data = Bytes({60}); break;
    case 4:
      Put(&data, 9, F(3.5f) + F(7.25f));
      Put(&data, 29, F(123) + F(45678));
      Put(&data, 133, Now6(now));
      break;
    case 0x10: case 0x25:
      data = Bytes({0, 1}) + (code == 0x10 ? Bytes({0}) : "") + Record(Now6(now), 10, 11, 2.5f, 6.5f);
      break;
    case 0x11:
      data = Bytes({0, 1, 1}) + Event(Now6(now - 600), 131, Bytes({9, 0, 0, 0}), Bytes({10, 0, 0, 0}));
      break;
    default: break;
  }
  return Answer(code, data, 3);
}

// A request line of the script: the preamble, start, address and code,
// then its data and check as any bytes.
std::string Req(int address, int code) {
  const int data = code == 2 || code == 4 ? 1 : code == 0x10 || code == 0x11 ? 14 : code == 0x25 ? 9 : 0;
  char s[96];
  snprintf(s, sizeof s, "expect 0xFFFFFFFFFFFFFFFFFFFFAA%02X ?? 0x%02X", address, code);
  std::string line = s;
  for (int i = 0; i < data + 2; ++i) line += " ??";
  return line + "\nreply computer\n";
}

TEST(FlowtekSession, StartReadsJobsAndArchivesUpToThePresent) {
  tk::TzPin tz("UTC");
  // A real-time clock from 2026-03-10 12:30 UTC: the computer's own jobs
  // (from the read pointer two hours back) are the same every run.
  FastClock clock(1, 1773145800);
  ts::ScopedClock scoped(&clock);
  tst::SessionKernel kernel;
  Kernel().ReduceSecond.store(&Reduce);
  dayHour = 0;
  tk::Pty pty;
  kernel.LinkPty(pty);
  // Identification, static and system parameters; then the jobs:
  // instantaneous data (1001), the operative archive from the read pointer
  // two hours back (3001), the interventions (7001: the static parameters'
  // object 6001 has answered job 6001 already); the reader packs the queue,
  // so the hourly archive (4001) comes in the pass after.
  std::string script = "timeout 10000\n" + Req(0xFF, 1);
  for (int code : {2, 0x22, 4, 0x10, 0x11, 0x25}) script += Req(3, code);
  tk::ScriptedMeter meter(script + "silence 300\n");
  meter.On("computer", Computer);
  meter.Start(pty.master());

  PelvarDriver d;
  _devdef* dev = d.AddDevInfo(1, "SERNUMB=FLT_000003 DEVNUM=255 PROTMODE=26 REVERS=0");
  ASSERT_EQ(d.AddDevInfoEx(dev), 1);
  const time_t now = static_cast<time_t>(ts::Now());
  dev->readPtr = static_cast<uint32_t>(now - 2 * 3600);
  dev->req = REQ_CUR | REQ_ARC;
  std::vector<std::pair<uint32_t, std::string>> messages;
  const bool ended = !tst::RunSession(d, DLLTask, &messages).empty();
  for (auto& m : tst::Drain(d)) messages.push_back(m);
  EXPECT_TRUE(meter.Wait(2000)) << meter.report();
  ASSERT_TRUE(ended);

  std::vector<std::string> lines, infos;
  bool ok = false;
  for (auto& [type, text] : messages) {
    if (type == MSG_KERNEL) lines.push_back(text);
    if (type == MSG_SESSION_OK) ok = true;
  }
  EXPECT_TRUE(ok);
  const auto count = [&](const std::string& prefix) {
    int n = 0;
    for (const std::string& l : lines) n += l.rfind(prefix, 0) == 0;
    return n;
  };
  EXPECT_EQ(count("KEY=TYPE SN=FLT_000003 ID=1 VAL=ФЛОУТЕК"), 1);
  EXPECT_EQ(count("KEY=PLACE1 SN=FLT_000003 ID=1 VAL=\"Gas 1\""), 1);
  for (uint32_t mid : {6001u, 6004u, 1001u, 1002u, 1004u, 5004u, 3001u, 3005u, 4001u, 4005u})
    EXPECT_EQ(count("NEWOBJ=" + std::to_string(mid) + " "), 1) << mid;
  EXPECT_EQ(count("DEVLOGS=1 LEV=2 CODE=131 "), 1);
  EXPECT_EQ(PelvarDriver::Plc(dev)->DEVNUM, 3u);
  EXPECT_EQ(PelvarDriver::Plc(dev)->flowInterval, 3600u);
  EXPECT_TRUE(PelvarDriver::Plc(dev)->jobs.Snapshot(true).empty());
}

}  // namespace
