// A whole PROTMODE 20 session of an EMP meter on a loopback connection: the
// test makes the reads the poll loop makes (start, current values, the
// queued jobs) and the scripted meter answers them, then fails them.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "Iec1142Fixture.h"
#include "PinnedWall.h"
#include "ScriptedMeter.h"

namespace {

using namespace iec;

using tst::PinnedWall;

constexpr uint32_t kAt = 1710403200;  // 2024-03-14 10:00:00 in Vilnius
constexpr uint32_t kToday = 1710367200;  // 2024-03-14 00:00 in Vilnius
constexpr uint32_t kFeb = 1706738400;  // 2024-02-01 00:00 in Vilnius

std::string Cumulative(int t1) {
  std::string data = Bytes({2});
  for (int r = 0; r < 16; r++)
    data += r == 0 ? Bytes({t1, 0x56, 0x34, 0x12, 0, 0}) : Bytes({0, 0x01, 0, 0, 0, 0});
  return data;
}

TEST(Iec1142Session, EmpMeterOnTcp) {
  tk::TzPin tz("Europe/Vilnius");
  PinnedWall wall(kAt);
  ts::ScopedClock useWall(&wall);
  tst::SessionKernel kernel;

  const std::string ident = Le32(Packed(24, 3, 14, 10, 0, 0)) + Le16(0x0200) + Bytes({4, 1, 3});
  const std::string names = Bytes({5}) + std::string("EMP-3F") + std::string(10, '\0') + "Plant 7" +
                            std::string(9, '\0');
  std::string instant = Bytes({0, 0});
  for (int i = 0; i < 12; i++) instant += Le32(0x7F000000u);  // 1.0 in the meters' float
  instant += Le16(4998) + Bytes({0, 0});
  const uint32_t on = Packed(24, 3, 13, 22, 0, 0), off = Packed(24, 3, 13, 22, 30, 0);
  const std::string journal = Le32(on) + Le32(off) + Le32(Packed(24, 3, 14, 1, 0, 0)) + Le32(0);
  const std::string service = std::string(14, '\0') + Bytes({2}) + std::string(14, '\0');
  std::string firstHalf = Bytes({3}), secondHalf = Bytes({3});
  for (int i = 0; i < 48; i++) {
    firstHalf += Le16(static_cast<uint32_t>(i + 1));
    secondHalf += Le16(0x0FFF);
  }
  std::string daily = Bytes({0});
  for (int r = 0; r < 16; r++) daily += Bytes({0xE8, 0x03, 0});  // 1.0 each
  std::string monthly = Bytes({0});
  for (int r = 0; r < 16; r++) monthly += Bytes({0x00, 0x20, 0, 0});  // 2.0 each

  tk::ScriptedMeter meter(
      // session start
      Req(0, 0) + Ans(2, ident) + Req(0, 1) + Ans(2, names) +
      // current values: tables 8, 9, 10, 11, 1
      Req(8, 0) + Ans(2, Cumulative(0x78)) + Req(9, 0) + Ans(2, instant) + Req(0x0A, 0) + Ans(2, journal) +
      Req(0x0B, 0) + Ans(0x0A) + Req(1, 0) + Ans(2, service) +
      // jobs: today's profile in two halves, yesterday's energy, last month's
      Req(2, 0) + Ans(2, firstHalf) + Req(2, 0x80) + Ans(2, secondHalf) + Req(6, 1) + Ans(2, daily) + Req(7, 1) +
      Ans(2, monthly) +
      // today's energy between two cumulative reads
      Req(8, 0) + Ans(2, Cumulative(0x78)) + Req(6, 0) + Ans(2, daily) + Req(8, 0) + Ans(2, Cumulative(0x78)) +
      // bad checks, short frames, silence: three tries each
      Req(8, 0) + BadAns(2, Cumulative(0x78)) + Req(8, 0) + BadAns(2, Cumulative(0x78)) + Req(8, 0) +
      BadAns(2, Cumulative(0x78)) + Req(8, 0) + "send 0x6C785634\n" + Req(8, 0) + "send 0x6C785634\n" + Req(8, 0) +
      "send 0x6C785634\n" + Req(8, 0) + Req(8, 0) + Req(8, 0) + "silence 600\n");
  tk::TcpPeer peer([&](int fd) { meter.Play(fd); });
  kernel.LinkTcp(peer.port());

  PelvarDriver d;
  _devdef* dev = d.AddDevInfo(1, "SERNUMB=EMP12345678 DEVNUM=12345678 PROTMODE=20 RESP=300 REVERS=0");
  ASSERT_EQ(d.AddDevInfoEx(dev), 1);
  PelvarPlc* p = PelvarDriver::Plc(dev);
  p->type = 8;  // as the session opener leaves it for PROTMODE 20
  p->kernelJobs = 1;
  const uint32_t profileJob = Mid(2, 0, true), dayJob = Mid(6, 4, true), monthJob = Mid(7, 4, true);
  ASSERT_EQ(d.QueAdd(dev, profileJob, kToday), 1);
  ASSERT_EQ(d.QueAdd(dev, dayJob, kToday - 86400), 1);
  ASSERT_EQ(d.QueAdd(dev, monthJob, kFeb), 1);
  ASSERT_EQ(tst::SessionKernel::Open(d, dev), 1);
  tst::Drain(d);
  const auto error = [&] {
    char text[1024];
    d.GetLastError(text, sizeof text);
    return std::string(text);
  };

  // A meter that stopped early says where.
  struct Report {
    tk::ScriptedMeter& m;
    ~Report() {
      if (m.finished() && !m.ok()) ADD_FAILURE() << m.report();
    }
  } report{meter};
  ASSERT_EQ(d.IEC1142Data(dev, 0, 0, -1), 1) << error();
  EXPECT_EQ(p->type, 7u);
  EXPECT_EQ(p->profilePeriod, 900);
  EXPECT_EQ(d.IEC1142Data(dev, 0, 1, 0), 1) << error();
  std::vector<std::string> lines;
  auto pubs = Published(d, &lines);
  EXPECT_EQ(lines.front(), "KEY=SERIAL SN=EMP12345678 ID=1 VAL=12345678 TYPE=S");
  EXPECT_EQ(lines.back(), "KEY=USER SN=EMP12345678 ID=1 VAL=\"Plant 7\" TYPE=S");
  EXPECT_DOUBLE_EQ(Of(pubs, Mid(1, 9, false)).at(0).value, 1);
  EXPECT_EQ(Of(pubs, 500).size(), 1u);  // the clock difference

  for (int tab : {8, 9, 0x0A, 0x0B, 1}) EXPECT_EQ(d.IEC1142Data(dev, tab, 0, -1), tab == 0x0B ? -18 : 1) << tab;
  pubs = Published(d);
  EXPECT_DOUBLE_EQ(Of(pubs, Mid(8, 0, false)).at(0).value, 1234567.8);
  EXPECT_NEAR(Of(pubs, Mid(0xA, 40, false)).at(0).value, 49.98, 1e-9);
  const auto onOff = Of(pubs, Mid(9, 0, false));
  ASSERT_EQ(onOff.size(), 3u);
  EXPECT_EQ(onOff[0].time, EmpDTime(on));
  EXPECT_DOUBLE_EQ(Of(pubs, Mid(9, 11, false)).at(0).value, 2);

  EXPECT_EQ(d.IEC1142Data(dev, 2, 0, -1), 1) << error();
  EXPECT_EQ(d.IEC1142Data(dev, 6, 1, -1), 1) << error();
  EXPECT_EQ(d.IEC1142Data(dev, 7, 1, -1), 1) << error();
  pubs = Published(d);
  const auto profile = Of(pubs, profileJob);
  ASSERT_EQ(profile.size(), 40u);  // 00:00 to 09:45; the afternoon has not come
  EXPECT_EQ(profile[0].time, kToday);
  EXPECT_DOUBLE_EQ(profile[39].value, 40);
  EXPECT_EQ(Of(pubs, dayJob).at(0).time, kToday - 86400);
  EXPECT_DOUBLE_EQ(Of(pubs, dayJob).at(0).value, 4);
  EXPECT_EQ(Of(pubs, monthJob).at(0).time, kFeb);
  EXPECT_DOUBLE_EQ(Of(pubs, monthJob).at(0).value, 8);
  EXPECT_TRUE(p->jobs.Snapshot(true).empty()) << "jobs left";

  // Equal registers at both reads: today's start is the register less the
  // day's energy, stamped at midnight.
  EXPECT_EQ(d.IEC1142Data(dev, 6, 0, -1), 1) << error();
  pubs = Published(d);
  std::vector<Pub> startOfDay;
  for (const Pub& v : Of(pubs, Mid(8, 0, false)))
    if (v.time == kToday) startOfDay.push_back(v);
  ASSERT_EQ(startOfDay.size(), 1u);
  EXPECT_DOUBLE_EQ(startOfDay[0].value, 1234567.8 - 1);
  EXPECT_EQ(startOfDay[0].attr, 2);

  for (const char* failure : {"[-7] Device not answer", "[-8] Device not answer", "[-8] Device not answer"}) {
    EXPECT_EQ(d.IEC1142Data(dev, 8, 0, -1), failure[2] == '7' ? -7 : -8);
    EXPECT_EQ(error(), failure);
    EXPECT_TRUE(Published(d).empty());
  }
  EXPECT_TRUE(meter.Wait(5000)) << meter.report();
  d.ClosePort();
}

}  // namespace
