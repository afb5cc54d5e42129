// Whole sessions of the poll thread with an EPQS meter (PROTMODE 21) on a
// loopback connection: the parameters read at the start, the meter's clock
// corrected by the clock rule behind the DES challenge (the meter enciphers
// with mbed TLS directly), the current values, and in a second session a
// kernel job for the load profile of two days back.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "Checks.h"
#include "Iec1142Fixture.h"
#include "ScriptedMeter.h"
#include "tests/FastClock.h"

namespace {

using namespace iec;

const std::string kKey = "epqs-key";
const std::string kAddr = std::string("\x78\x56\x34\x12\x00\x00", 6);
const std::string kM = "\x21\x43\x65\x87\xA9\xCB\xED\x0F";
constexpr int kMeterAhead = 6;  // seconds the meter's clock is ahead

std::string Des(const std::string& block) { return iec::MeterDes(kKey, block); }

// An answer frame: L, the address, the header byte, the code, the data, the
// CRC-16/ARC low byte first.
std::string Frame(int header, int code, const std::string& data) {
  std::string a = static_cast<char>(data.size() + 11) + kAddr + static_cast<char>(header) + static_cast<char>(code) + data;
  return a + tk::Le16(tk::CrcArc(a));
}

std::string Fmt(uint16_t W, uint8_t E, char prefix) { return Le32(0) + Le16(W) + Bytes({E, prefix}); }

uint32_t MeterNow() { return static_cast<uint32_t>(ts::Now()) + kMeterAhead; }

// The parameters the session starts with.
std::string StartChain() {
  const std::pair<int, std::string> params[] = {
      {0x0C, Bytes({0x78, 0x56, 0x34, 0x00})},
      {0x0A, "EPQS 3x230/400V "},
      {0x0B, "v1.07.003   "},
      {0x0D, std::string("North plant") + std::string(5, '\0')},
      {0x0E, std::string("Feeder 4") + std::string(8, '\0')},
      {0x12, Bytes({0xFF, 0xFF, 0xFF, 1, 0xFF, 0xFF, 0xFF, 0})},
      {0x14, Le16(1800)},
      {0x16, Le16(900)},
  };
  std::string s;
  for (const auto& [idx, data] : params) s += Req(0x80, idx, 0) + Ans(2, data);
  return s;
}

TEST(EpqsSession, StartClockCurrentValuesThenAProfileJob) {
  tk::TzPin tz("UTC");
  // 2026-03-10 12:30:20 UTC, running in real time: the meter's clock is
  // then in the middle of its minute when the rule looks at it.
  FastClock clock(1, 1773145820);
  ts::ScopedClock scoped(&clock);
  tst::SessionKernel kernel;
  const uint32_t today = 1773100800, twoDaysBack = today - 2 * 86400;

  std::string script = "timeout 10000\n" + StartChain() + Req(0x90, 0, 0) + "reply timers\n";
  // The correction: C and zeros, the record 0xA0 0x00 and -c; then zeros and R.
  script += "expect 0x1E" + Hex(kAddr) + "1003 ?? ?? ?? ?? ?? ?? ?? ?? 0x0000000000000000 0xA000 ?? ?? ??\n";
  script += "reply challenge\n";
  script += "expect 0x1B" + Hex(kAddr) + "1005 0x0000000000000000 ?? ?? ?? ?? ?? ?? ?? ?? ?? ??\n";
  script += "reply response\n";
  script += Req(0x70, 2, 0) + "reply momentary\n" + Req(0x90, 0, 0) + "reply timers\n";
  for (int c = 0; c < 7; c++) script += Req(0x20, 0, c) + "reply energy\n";
  // The second session: the kernel's job for the profile of two days back
  // reads each of the sixteen profile tables for that day.
  script += StartChain();
  for (int tab = 0x10; tab <= 0x1F; tab++) script += Req(tab, 1, 0) + "reply profile\n";
  tk::ScriptedMeter meter(script + "silence 300\n");

  std::string challenge, response;
  int corrByte = 0;
  meter.On("timers", [](const std::string&) {
    std::string data = Le32(PackedUtc(MeterNow()));
    for (uint32_t i = 0; i < 4; i++) data += Le32(3600 * (i + 1));
    for (uint32_t i = 0; i < 15; i++) data += Le16(i);
    return Frame(0, 2, data);
  });
  meter.On("challenge", [&](const std::string& f) {
    challenge = f.substr(9, 8);
    corrByte = static_cast<unsigned char>(f[27]);
    return Frame(0x10, 4, Des(challenge) + kM);
  });
  meter.On("response", [&](const std::string& f) {
    response = f.substr(17, 8);
    return Frame(0x10, 6, std::string(16, '\0'));
  });
  meter.On("momentary", [](const std::string&) {
    std::string data = Le32(PackedUtc(MeterNow())) + Fmt(1, 2, ' ') + Fmt(1, 1, ' ') + Fmt(1, 3, ' ') +
                       Fmt(1, 0, 'k') + Fmt(1, 3, ' ') + Fmt(1, 1, ' ') + Le16(4999);
    for (int i = 0; i < 21; i++) data += Le16(2300);
    return Frame(0, 2, data);
  });
  meter.On("energy", [](const std::string& f) {
    const int c = static_cast<unsigned char>(f[11]);
    // Two tariffs of this month only: the cumulative readings.
    return Frame(0, 2, Le32(PackedUtc(MeterNow())) + Bytes({2, 0, 0}) + Fmt(1, 3, 'k') + Le32(1000u * (c + 1)) +
                           Le32(2000u * (c + 1)));
  });
  meter.On("profile", [](const std::string& f) {
    const int tab = static_cast<unsigned char>(f[9]);
    std::string data = Le32(PackedUtc(MeterNow())) + Le16(1800) + Bytes({48, 0}) + Le16(0) + Fmt(1, 0, ' ');
    for (int i = 0; i < 48; i++) data += Le16(static_cast<uint32_t>(tab * 100 + i));
    return Frame(0, 2, data);
  });
  tk::TcpPeer peer([&](int fd) { meter.Play(fd); });
  kernel.LinkTcp(peer.port());

  PelvarDriver d;
  const std::string devstr = "SERNUMB=EPQ345678 DEVNUM=12345678 PROTMODE=21 PASSW=" + kKey +
                             " AUTOSYNCH=1 MINDELTA=2 RESP=2000 REVERS=0";
  _devdef* dev = d.AddDevInfo(1, const_cast<char*>(devstr.c_str()));
  ASSERT_EQ(d.AddDevInfoEx(dev), 1);
  PelvarPlc* p = PelvarDriver::Plc(dev);
  dev->req = REQ_CUR;

  std::vector<std::pair<uint32_t, std::string>> messages;
  int sessions = 0, failed = 0;
  const auto await = [&](int count) {
    for (int i = 0; i < 3000 && sessions + failed < count; ++i) {
      for (auto& m : tst::Drain(d)) {
        sessions += m.first == MSG_SESSION_OK;
        failed += m.first == MSG_SESSION_FAIL;
        messages.push_back(m);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
  std::thread thread([&] { DLLTask(&d); });
  await(1);
  std::string job = "JOB=" + std::to_string(twoDaysBack) + ",1600";
  EXPECT_EQ(d.DevString(dev, job.data()), 1);
  {
    ExtLock g(&d, __LINE__);
    dev->req = REQ_ARC;
  }
  await(2);
  d.stop = 1;
  thread.join();
  for (auto& m : tst::Drain(d)) messages.push_back(m);
  EXPECT_TRUE(meter.Wait(2000)) << meter.report();
  ASSERT_EQ(sessions, 2) << "failed sessions: " << failed;

  std::vector<std::string> lines;
  for (auto& [type, text] : messages)
    if (type == MSG_KERNEL) lines.push_back(text);
  std::vector<std::string> other;
  const auto pubs = Parse(lines, &other);
  const auto has = [&](const std::string& prefix) {
    int n = 0;
    for (const std::string& l : other) n += l.rfind(prefix, 0) == 0;
    return n;
  };

  // The start chain: the meter's texts (twice, one per session) and periods.
  EXPECT_EQ(has("KEY=VERS ID=1 VAL=\"v1.07.003   \" TYPE=S"), 2);
  EXPECT_EQ(has("KEY=USER ID=1 VAL=\"North plant\" TYPE=S"), 2);
  EXPECT_EQ(has("KEY=PLACE ID=1 VAL=\"Feeder 4\" TYPE=S"), 2);
  EXPECT_EQ(p->profilePeriod, 1800);
  EXPECT_EQ(p->freePeriod, 900);
  EXPECT_EQ(p->summerWinter[1], 29);  // the last Sunday of March 2026
  EXPECT_EQ(p->summerWinter[5], 25);  // and of October

  // The clock: ahead by about kMeterAhead (the meter counts in two seconds),
  // corrected by the rule's figure behind the challenge.
  const auto diff = Of(pubs, 500);
  ASSERT_FALSE(diff.empty());
  EXPECT_NEAR(diff[0].value, kMeterAhead, 2);
  const int corr = static_cast<signed char>(corrByte);
  EXPECT_LE(corr, -3);
  EXPECT_GE(corr, -kMeterAhead);
  EXPECT_EQ(response, Des(kM));
  EXPECT_EQ(has("ALARM=0 LEV=1 TXT=\"EPQ345678: Выполнена Корректировка времени (" + std::to_string(corr) +
                " секунд)\""),
            1);
  EXPECT_EQ(has("DEVLOGS=1 LEV=1 "), 1);

  // Current values at the meter's time.
  EXPECT_DOUBLE_EQ(Of(pubs, 11201).at(0).value, 49.99);
  EXPECT_DOUBLE_EQ(Of(pubs, 11272).at(0).value, 230);
  EXPECT_DOUBLE_EQ(Of(pubs, 14401).at(0).value, 3600);
  for (int c = 0; c < 7; c++) {
    const auto total = Of(pubs, 4709 + 10 * c);
    ASSERT_EQ(total.size(), 1u) << c;
    EXPECT_DOUBLE_EQ(total[0].value, 3.0 * (c + 1));
    EXPECT_EQ(total[0].attr, 5);
  }
  EXPECT_TRUE(Of(pubs, 4779).empty());  // S- is not among the current values

  // The profile job of two days back: every table's 48 intervals.
  for (int tab = 0x10; tab <= 0x1F; tab++) {
    const auto values = Of(pubs, 1600 + tab);
    ASSERT_EQ(values.size(), 48u) << tab;
    EXPECT_EQ(values[0].time, twoDaysBack);
    EXPECT_EQ(values[47].time, twoDaysBack + 47 * 1800);
    EXPECT_DOUBLE_EQ(values[47].value, tab * 100 + 47);
    EXPECT_TRUE(values[0].archive);
  }
  EXPECT_EQ(Of(pubs, 1600).size(), 16u * 48u);
  EXPECT_EQ(peer.accepted(), 1);
  EXPECT_TRUE(p->jobs.Snapshot(true).empty());
}

}  // namespace
