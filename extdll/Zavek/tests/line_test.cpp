// The PIK16 line switch, telemetry published on change, the state kept per
// device across restarts, and the stamping of graphs and archive values.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "Clock.h"
#include "ClockSet.h"
#include "Tavro.h"
#include "TsError.h"
#include "TzPin.h"
#include "ZavekFixture.h"

namespace {

using zv::Answer;
using zv::Bytes;
using zv::Hex;
using zv::ReadRequest;

class ZavekLine : public zv::ZavekTest {};

// Real time for the line's short waits; a wait of a second or more passes
// at once.
class SkipLongWaits : public ts::Clock {
 public:
  uint64_t MonotonicMs() override { return real_.MonotonicMs() + skipped_; }
  int64_t WallSeconds() override { return real_.WallSeconds() + static_cast<int64_t>(skipped_ / 1000); }
  uint32_t WallMillis() override { return real_.WallMillis(); }
  void SleepMs(uint32_t ms) override {
    if (ms >= 1000)
      skipped_ += ms;
    else
      real_.SleepMs(ms);
  }
  uint64_t skipped() const { return skipped_; }

 private:
  ts::Clock& real_ = ts::GetClock();
  std::atomic<uint64_t> skipped_{0};
};

TEST_F(ZavekLine, LineSwitchCommand) {
  const std::string cmd = tk::PikCommand("05C0102");
  EXPECT_EQ(cmd, Bytes({0xA3, 0xA3, 0xA3, 0x82, 0x30, 0x35, 0xC3, 0x30, 0xB1, 0x30, 0xB2, 0x03, 0x44}));
  Open("TERM=5 WAITPIK16=10 PIK16START=@C!5,1,2@R!4", "expect " + Hex(cmd) + "\nsend \"OK\"\nexpect " +
                                                        Hex(tk::PikCommand("04R0000")) + "\nsend \"OK\"\n");
  EXPECT_EQ(d.StartLine(dev), 1);
  const zv::Msgs m = Messages();
  EXPECT_TRUE(zv::Has(m, "PIK16 command 05 C 01 02  "));
  EXPECT_TRUE(zv::Has(m, "PIK16 command 04 R 00 00  "));
}

TEST_F(ZavekLine, MalformedListsAndARefusingMultiplexer) {
  std::string script;
  for (int i = 0; i < 120; ++i) script += "expect " + Hex(tk::PikCommand("01C0000")) + "\nsend \"X\"\n";
  script += "silence 200\n";
  Open("TERM=5 REVERS=0 WAITPIK16=10 PIK16START=@C!1", script);
  {
    SkipLongWaits clock;
    ts::ScopedClock scoped(&clock);
    EXPECT_EQ(d.StartLine(dev), -13);
    EXPECT_EQ(clock.skipped(), 120000u);  // a second after every refusal
  }
  EXPECT_EQ(LastError(), "[-13] PIK16 command bad answer");
  strcpy(p->PIK16START, "C!1");
  EXPECT_EQ(d.StartLine(dev), 0);
  EXPECT_TRUE(zv::Has(Messages(), "Error in PIK16=..!1, Must be @cmd!n,p1,p2", MSG_WARNING));
  strcpy(p->PIK16START, "@C1");
  EXPECT_EQ(d.StartLine(dev), 0);
  EXPECT_TRUE(zv::Has(Messages(), "Error in MX16=..", MSG_WARNING));
}

// The line in front of the switch, played by the port calls: one that never
// falls silent, or one on which the switch answers each command with a byte
// that acknowledges nothing.
class SwitchLine : public ZavekDriver {
 public:
  explicit SwitchLine(bool busy) : busy_(busy) {}
  int Vstat(int what) override {
    if (what == V_STAT_LINKUP) return 1;
    return busy_ || pending_ ? 1 : 0;
  }
  int Vread(void* buf, int n) override {
    if (n <= 0 || !(busy_ || pending_)) return 0;
    static_cast<unsigned char*>(buf)[0] = 'X';
    pending_ = false;
    return 1;
  }
  int Vctl(int, intptr_t) override { return 0; }
  int Vwrite(const void*, int n) override {
    ++writes;
    pending_ = true;
    return n;
  }
  int writes = 0;

 private:
  const bool busy_;
  bool pending_ = false;
};

// A switch's command list sends no command the switch cannot take: on a
// line that never falls silent the first command goes after the longest
// wait for silence and none follows it (the opening fails -13 within one
// request's row, not 120 such waits), and a stop in the pause after a
// refusal sends no further command.
TEST(ZavekSwitch, NoCommandOnALineThatNeverFellSilentNorAfterAStop) {
  for (const bool busy : {true, false}) {
    SCOPED_TRACE(busy ? "a line never silent" : "a stop in the pause");
    SwitchLine d(busy);
    _devdef* dev = d.AddDevInfo(1, "TERM=5 REVERS=0 WAITPIK16=10 PIK16START=@C!1");
    ASSERT_EQ(d.AddDevInfoEx(dev), 1);
    d.curDev = dev;
    d.portState = PORT_CONNECTED;
    d.neverQuiet = false;
    if (busy) {
      ts::FakeClock clock;
      ts::ScopedClock scoped(&clock);
      const uint64_t t0 = clock.MonotonicMs();
      EXPECT_EQ(d.StartLine(dev), -13);
      EXPECT_TRUE(d.neverQuiet);
      EXPECT_LE(clock.MonotonicMs() - t0, ZavekDriver::RequestRowMs());
    } else {
      tk::StopInAPause clock(&d.stop, 1000);  // after a refusal
      ts::ScopedClock scoped(&clock);
      EXPECT_THROW(d.StartLine(dev), TsError);
    }
    EXPECT_EQ(d.writes, 1);
    d.stop = 0;
  }
}

// The list is read whole before its first command: bad digits in any item
// send nothing.
TEST_F(ZavekLine, BadDigitsSendNothing) {
  Open("TERM=5 REVERS=0 WAITPIK16=10 PIK16START=@C!1O,2", "silence 200\n");
  EXPECT_EQ(d.StartLine(dev), 0);
  EXPECT_TRUE(zv::Has(Messages(), "Error in PIK16=..@C!1O,2, Must be @cmd!n,p1,p2", MSG_WARNING));
  strcpy(p->PIK16START, "@C!1,0,0@R!4,x");
  EXPECT_EQ(d.StartLine(dev), 0);
  EXPECT_TRUE(zv::Has(Messages(), "Error in PIK16=..@R!4,x, Must be @cmd!n,p1,p2", MSG_WARNING));
  Finish();
  EXPECT_EQ(meter->received(), "");
}

// Telemetry bytes: channel 0 on, the rest off.
const std::string kTele = Bytes({0x80, 0, 0, 0, 0, 0, 0, 0});

TEST_F(ZavekLine, TelemetryPublishesChangesAndKeepsItsState) {
  Open("TERM=5 SERNUMB=ZVK0005", "expect " + Hex(ReadRequest(5, 1, 0, 5, 108, 0, 1)) + "\nsend " +
                                     Hex(Answer(5, 0, 0, kTele)) + "\nexpect " +
                                     Hex(ReadRequest(5, 1, 1, 5, 108, 0, 1)) + "\nsend " +
                                     Hex(Answer(5, 1, 0, Bytes({0x40, 0, 0, 0, 0, 0, 0, 0}))) + "\n");
  d.StartLine(dev);  // no file yet: every channel is published
  for (int c = 1; c <= 64; ++c) d.QueAdd(dev, CalcMemInd(108, c, 0), 1);
  EXPECT_EQ(d.ReadPar(dev, 108, 1, 0, 1), 1);
  zv::Msgs m = Messages();
  EXPECT_TRUE(zv::Has(m, "NEWOBJ=" + std::to_string(CalcMemInd(108, 1, 0)) + " DEV=ZVK0005 DEVID=1 NAME=\"Телеметрия кан.01\" PERIOD=0 CUR=1 "));
  for (int c = 2; c <= 8; ++c) {
    char name[64];
    snprintf(name, sizeof name, "Телеметрия кан.%02d\" PERIOD=0 CUR=0 ", c);
    EXPECT_TRUE(zv::Has(m, name)) << c;
  }
  EXPECT_EQ(zv::CountOf(m, "NEWOBJ="), 64);
  d.QuePack(dev);
  EXPECT_EQ(p->jobs.Count(), 0u);  // the job for object 64 too
  d.SaveState(dev);

  // A new instance of the driver starts from the saved state: only the two
  // channels that changed are published within the minute.
  ZavekDriver d2;
  _devdef* dev2 = d2.AddDevInfo(1, "TERM=5 SERNUMB=ZVK0005");
  ASSERT_EQ(d2.AddDevInfoEx(dev2), 1);
  d2.LoadState(dev2);
  d.LoadState(dev);
  EXPECT_EQ(d.ReadPar(dev, 108, 1, 0, 1), 1);
  m = Messages();
  EXPECT_EQ(zv::CountOf(m, "NEWOBJ="), 2);
  EXPECT_TRUE(zv::Has(m, "кан.01\" PERIOD=0 CUR=0 "));
  EXPECT_TRUE(zv::Has(m, "кан.02\" PERIOD=0 CUR=1 "));
  EXPECT_EQ(ZavekDriver::Plc(dev2)->StateBit(0), 1);
}

TEST_F(ZavekLine, DevicesKeepTheirOwnStates) {
  Link("TERM=5 SERNUMB=ZVK0005", 1);
  _devdef* a = dev;
  _devdef* b = d.AddDevInfo(2, "TERM=6 SERNUMB=ZVK0006");
  ASSERT_EQ(d.AddDevInfoEx(b), 1);
  ZavekDriver::Plc(a)->SetState(3, 1, 1234);
  ZavekDriver::Plc(b)->SetState(3, 0, 99);
  d.SaveState(a);
  d.SaveState(b);
  ZavekDriver::Plc(a)->SetState(3, 0, 0);
  d.LoadState(a);
  d.LoadState(b);
  EXPECT_EQ(ZavekDriver::Plc(a)->StateBit(3), 1);
  EXPECT_EQ(ZavekDriver::Plc(a)->StateTime(3), 1234u);
  EXPECT_EQ(ZavekDriver::Plc(b)->StateTime(3), 99u);
  // A short file is no state.
  std::FILE* f = std::fopen(d.StatePath(a).c_str(), "wb");
  std::fputs("x", f);
  std::fclose(f);
  d.LoadState(a);
  EXPECT_EQ(ZavekDriver::Plc(a)->StateTime(3), 0u);
}

TEST_F(ZavekLine, GraphAndArchiveStamps) {
  tk::TzPin tz("UTC");
  Link("TERM=5 SERNUMB=ZVK0005");
  const uint32_t midnight = 1700006400;  // 2023-11-15 00:00 UTC
  ts::FakeClock clock(midnight + 12 * 3600 + 600);  // 12:10
  ts::ScopedClock scoped(&clock);
  std::string g;
  for (int l = 0; l < 48; ++l) g += Bytes({0, 0, 0x41});
  EXPECT_EQ(d.DecodeAnswer(dev, 49, 33, 0, 1, reinterpret_cast<const unsigned char*>(g.data()),
                           static_cast<int>(g.size())),
            1);
  zv::Msgs m = Messages();
  EXPECT_EQ(zv::CountOf(m, "NEWOBJ="), 25);
  EXPECT_EQ(zv::CountOf(m, " ARC=1 "), 25);
  EXPECT_TRUE(zv::Has(m, "TM=" + std::to_string(midnight + 12 * 3600) + " "));
  EXPECT_FALSE(zv::Has(m, "TM=" + std::to_string(midnight + 12 * 3600 + 1800) + " "));
  EXPECT_TRUE(zv::Has(m, "NAME=\"Отчетные параметры//Суточный график кан.33\" PERIOD=1800 ARC=1 TM=" +
                             std::to_string(midnight)));

  // A daily total two days back.
  const std::string v = Bytes({0, 0x40, 0x42});
  EXPECT_EQ(d.DecodeAnswer(dev, 24, 40, 2, 1, reinterpret_cast<const unsigned char*>(v.data()), 3), 1);
  m = Messages();
  EXPECT_TRUE(zv::Has(m, "NEWOBJ=" + std::to_string(CalcMemInd(24, 40, 1)) +
                             " DEV=ZVK0005 DEVID=1 NAME=\"Отчетные параметры//Учет за сутки кан.40\" PERIOD=1 ARC=3 TM=" +
                             std::to_string(midnight - 2 * 86400)));
  // The no-value marker is not published and leaves the job queued.
  d.QueAdd(dev, CalcMemInd(24, 41, 1), midnight - 86400);
  const std::string none = Bytes({0xFF, 0xFF, 0xFF});
  EXPECT_EQ(d.DecodeAnswer(dev, 24, 41, 1, 1, reinterpret_cast<const unsigned char*>(none.data()), 3), 1);
  EXPECT_FALSE(zv::Has(Messages(), "NEWOBJ="));
  EXPECT_EQ(p->jobs.Count(), 1u);
  // A name-less parameter's names begin with a blank.
  const std::string one = Bytes({0, 0, 0x41});
  EXPECT_EQ(d.DecodeAnswer(dev, 52, 33, 0, 1, reinterpret_cast<const unsigned char*>(one.data()), 3), 1);
  EXPECT_TRUE(zv::Has(Messages(), "NAME=\" кан.33\""));
}

}  // namespace
