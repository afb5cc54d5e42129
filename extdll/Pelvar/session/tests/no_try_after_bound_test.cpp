// A reader's tries look at its step's bound: once the bound passed no try,
// no request after a pause and no second request of a read starts, whatever
// tries the reader still had of its own. The meter answers at 300 Bd on the
// meter clock and notes when each byte the driver wrote came; none comes at
// or after the bound, and a read the bound stopped before it asked anything
// ends -12 with nothing sent and nothing filed.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "MeterClock.h"
#include "tests/SlowLine.h"

namespace {

struct Case {
  const char* name;
  int type;
  const char* dev;
  // The step's bound from the read's start: 0 when it already passed.
  uint32_t boundMs;
  // What the meter answers to what it was sent (nothing: silent).
  std::function<std::string(const std::string& written)> meter;
  std::function<int(pelvartest::SlowLine&, _devdef*)> read;
  // The read asked nothing: it ends with the bound's -12.
  bool nothingSent;
  // When given, the bound falls boundMs before the second request (the
  // bytes that mark one) of the same read without a bound: in the pause
  // before that try.
  std::string request = {};
};

std::string Silent(const std::string&) { return {}; }
// A lone ACK to every request and acknowledgement: no data comes.
std::string Acks(const std::string&) { return "\x06"; }

const unsigned char kObject[6] = {1, 0, 1, 8, 0, 255};

struct Outcome {
  int r = 0;
  uint64_t t0 = 0;
  std::vector<std::pair<uint64_t, std::string>> sent;  // when, what
  int filed = 0;
  bool passed = false;
};

// The case's read on the meter clock, within a step's bound of boundMs
// (none when UINT32_MAX).
Outcome Read(const Case& c, uint32_t boundMs) {
  Outcome run;
  pelvartest::SlowLine d;
  _devdef* dev = d.OneDevice(c.dev);
  d.meterBaud = 300;
  PelvarDriver::Plc(dev)->type = c.type;
  d.answer = [&](const std::string& written) {
    d.Messages();
    run.sent.emplace_back(ts::GetClock().MonotonicMs(), written);
    const std::string reply = c.meter(written);
    if (!reply.empty()) d.Queue(reply, 20);
    return std::string();
  };
  tk::MeterClock clock{[&d] { return d.Quiet(); }, [&d] { return d.Taken(); }, pelvartest::kUsPerByte300};
  ts::ScopedClock useClock{&clock};
  run.t0 = clock.MonotonicMs();
  if (boundMs == UINT32_MAX) {
    run.r = c.read(d, dev);
  } else {
    LineBound bound(d, boundMs);
    run.r = c.read(d, dev);
    run.passed = bound.Passed();
  }
  run.filed = d.Count("ARC=") + d.Count("CUR=");
  return run;
}

TEST(NoTryAfterTheBound, NoByteIsSentOnceTheStepsBoundPassed) {
  const std::string get("\xE6\xE6\x00\xC0", 4);
  const Case cases[] = {
      {"DLMS object, the bound passed before it", 3, "SERNUMB=S1 REVERS=0 RESP=500", 0, Silent,
       [](pelvartest::SlowLine& d, _devdef* dev) { return d.ReadDlms(dev, kObject, 3, 2); }, true},
      {"SL7000 day of profile, the bound passed before it", 3, "SERNUMB=S1 REVERS=0 RESP=500", 0, Silent,
       [](pelvartest::SlowLine& d, _devdef* dev) {
         PelvarDriver::Plc(dev)->lpChannels[0] = 1;
         return d.ReadLP_SL7000(dev, NowSec() - 86400, 0);
       },
       true},
      {"NIK read, the bound passed before it", 38, "SERNUMB=N1 RESP=500 TRYCONN=5", 0, Silent,
       [](pelvartest::SlowLine& d, _devdef* dev) { return d.ReadNIK(dev, kObject, 3, 2); }, true},
      // A silent try ends within the bound; the pause before the next one
      // runs past it.
      {"NIK read, the bound passes in the pause before a try", 38, "SERNUMB=N1 RESP=500 TRYCONN=5",
       150, Silent, [](pelvartest::SlowLine& d, _devdef* dev) { return d.ReadNIK(dev, kObject, 3, 2); }, false, get},
      {"ELVIN parameter profile, the bound passed before it", 1, "SERNUMB=E1 RESP=500", 0, Silent,
       [](pelvartest::SlowLine& d, _devdef* dev) {
         PelvarPlc* p = PelvarDriver::Plc(dev);
         p->multiCount = 1;
         p->multimeter[32] = 30;
         return d.ReadLP_ElvinPar(dev, NowSec() - 86400);
       },
       true},
      {"ELVIN day of profile, the bound passed before it", 1, "SERNUMB=E1 RESP=500", 0, Silent,
       [](pelvartest::SlowLine& d, _devdef* dev) { return d.ReadLP_Elvin(dev, NowSec() - 86400); }, true},
      {"Landis+Gyr day of profile, the bound passed before it", 9, "SERNUMB=L1 RESP=500", 0, Silent,
       [](pelvartest::SlowLine& d, _devdef* dev) { return d.ReadLP_LG(dev, NowSec() - 86400, NowSec(), 1); }, true},
      {"ZMD readout (short names), the bound passed before it", 10, "SERNUMB=Z1 RESP=500", 0, Silent,
       [](pelvartest::SlowLine& d, _devdef* dev) { return d.DlmsGroupLGZ(dev, 3, 0); }, true},
      {"OE-22 transfer, the bound passed before it", 30, "SERNUMB=X1 RESP=500", 0, Silent,
       [](pelvartest::SlowLine& d, _devdef*) {
         std::vector<unsigned char> buf(1280);
         int blocks = -1;
         return d.XModemCRC(buf.data(), 1280, 500, &blocks);
       },
       true},
      // The meter acknowledges without data; the pause before asking again
      // runs past the bound.
      {"ELVIN multimeter, the bound passes in the pause after an ACK", 1, "SERNUMB=E1 RESP=500",
       300, Acks, [](pelvartest::SlowLine& d, _devdef* dev) { return d.GetMultimeter(dev); }, false},
      // KASKAD's pause before its command runs past the bound.
      {"KASKAD register, the bound passes in the pause before the command", 6, "SERNUMB=K1 RESP=500",
       100, Silent, [](pelvartest::SlowLine& d, _devdef* dev) { return d.ReadData(dev, 0x10, 0, 1); },
       true},
      // KASKAD's clock: the command is acknowledged, and the real request
      // after the pause would come past the bound.
      {"KASKAD clock, the bound passes in the pause after the acknowledgement", 6, "SERNUMB=K1 RESP=500",
       800, Acks, [](pelvartest::SlowLine& d, _devdef* dev) { return d.ReadData(dev, 0xD000, 0, 4); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t boundMs = c.boundMs;
    if (!c.request.empty()) {
      const Outcome unbound = Read(c, UINT32_MAX);
      std::vector<uint64_t> asked;
      for (const auto& [at, bytes] : unbound.sent)
        if (bytes.find(c.request) != std::string::npos) asked.push_back(at - unbound.t0);
      ASSERT_GE(asked.size(), 2u);
      ASSERT_GT(asked[1], asked[0] + c.boundMs);
      boundMs = static_cast<uint32_t>(asked[1] - c.boundMs);
    }
    const Outcome run = Read(c, boundMs);
    EXPECT_LT(run.r, 0);
    if (c.nothingSent) {
      EXPECT_TRUE(run.passed);
      EXPECT_EQ(run.r, -12);
      EXPECT_TRUE(run.sent.empty()) << run.sent.size() << " writes, the first at " << run.sent.front().first - run.t0
                                    << " ms";
    }
    for (const auto& [at, bytes] : run.sent)
      EXPECT_LT(at, run.t0 + boundMs) << "a write of " << bytes.size() << " bytes";
    EXPECT_EQ(run.filed, 0);
  }
}

// The rest of an answer a bound cut still comes when the next read's bound
// passes: the drain ends with that bound, and no request follows it.
TEST(NoTryAfterTheBound, ADrainTheBoundEndsIsFollowedByNoRequest) {
  pelvartest::SlowLine d;
  d.readMax = 8;  // the bytes come as on a slow line
  _devdef* dev = d.OneDevice("SERNUMB=E1 RESP=500");
  d.meterBaud = 300;
  PelvarDriver::Plc(dev)->type = 119;  // EKT
  std::vector<std::pair<uint64_t, std::string>> sent;
  d.answer = [&](const std::string& written) {
    d.Messages();
    sent.emplace_back(ts::GetClock().MonotonicMs(), written);
    // The first request's answer goes on for minutes at 300 Bd.
    if (sent.size() == 1) d.Queue("\x02(" + std::string(4000, '0'), 20);
    return std::string();
  };
  tk::MeterClock clock{[&d] { return d.Quiet(); }, [&d] { return d.Taken(); }, pelvartest::kUsPerByte300};
  ts::ScopedClock useClock{&clock};
  {
    LineBound first(d, 2000);
    EXPECT_LT(d.ReadEKT(dev, 0, "SNUMB", nullptr), 0);
    EXPECT_TRUE(first.Passed());
  }
  const uint64_t t1 = clock.MonotonicMs();
  {
    LineBound second(d, 3000);
    EXPECT_EQ(d.ReadEKT(dev, 0, "TAVER", nullptr), -12);
    EXPECT_TRUE(second.Passed());
  }
  ASSERT_FALSE(sent.empty());
  for (size_t i = 1; i < sent.size(); ++i) EXPECT_LT(sent[i].first, t1 + 3000) << "request " << i + 1;
  EXPECT_EQ(sent.size(), 1u);
  // The rest still to come waits for the next request's drain.
  EXPECT_GT(d.Count("Выброшено"), 0);
}

}  // namespace
