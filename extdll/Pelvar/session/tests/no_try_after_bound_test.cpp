// A reader's tries look at its step's bound: once the bound passed no try,
// no request after a pause and no second request of a read starts, whatever
// tries the reader still had of its own. The meter answers at 300 Bd on the
// meter clock and notes when each byte the driver wrote came; none comes at
// or after the bound, and a read the bound stopped before it asked anything
// ends -12 with nothing sent and nothing filed.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "MeterClock.h"
#include "dlms/tests/DlmsFixture.h"
#include "tests/MetcomFrames.h"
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
  // Which of those requests (0: the first; the bound falls boundMs before
  // it, in the answer that it would ask more of).
  size_t nth = 1;
  // What came before the bound is filed (a profile's first block).
  bool filesFirst = false;
};

std::string Silent(const std::string&) { return {}; }
// A lone ACK to every request and acknowledgement: no data comes.
std::string Acks(const std::string&) { return "\x06"; }

const unsigned char kObject[6] = {1, 0, 1, 8, 0, 255};
const uint16_t kShortNames[] = {0x2FA0, 0};

// An IEC 62056-21 data block: STX, the data, ETX (the last block) or EOT
// (more follow on an ACK), and the block check (the exclusive or of the
// bytes after STX through ETX or EOT); with even parity, or none.
std::string Block(const std::string& data, char end, bool even = true) {
  const auto put = [even](char c) { return even ? pelvartest::EvenParity(c) : c; };
  std::string b(1, put(0x02));
  char bcc = 0;
  for (char c : data + end) {
    b += put(c);
    bcc = static_cast<char>(bcc ^ c);
  }
  return b + put(static_cast<char>(bcc & 0x7F));
}
const std::string kFirstBlock = Block("0.0.0(" + std::string(200, '3') + ")", 0x04);

// A COSEM GET answered in data blocks: the first block (more to come) for
// the GET, the last one for GET-Request-Next.
std::string Blocks(const std::string& written) {
  static const std::string get("\xE6\xE6\x00\xC0\x01", 5), next("\xE6\xE6\x00\xC0\x02", 5);
  const auto block = [](int control, int last, int number) {
    const std::string data(100, '\x33');
    return dlmstest::In(3, static_cast<uint8_t>(control),
                        std::string("\xE6\xE7\x00\xC4\x02\x81", 6) + static_cast<char>(last) + std::string(3, '\0') +
                            static_cast<char>(number) + std::string(1, '\0') + static_cast<char>(data.size()) + data);
  };
  if (written.find(get) != std::string::npos) return block(0x30, 0, 1);
  if (written.find(next) != std::string::npos) return block(0x52, 1, 2);
  return {};
}
// A block of the METCOM gateway of device 42.
std::string MetcomBlock(bool last, char s, char r, const std::string& payload, bool withData = true) {
  return metcomtest::Block(last, 42, s, r, payload, withData);
}
// A METCOM readout in two gateway blocks, the second one on the
// gateway's acknowledgement of the first.
const std::string kMetcomAck = MetcomBlock(false, '1', '1', "", false);
std::string MetcomBlocks(const std::string& written) {
  if (written.find("E313") != std::string::npos) return MetcomBlock(false, '1', '1', std::string(300, '0'));
  if (written == kMetcomAck) return MetcomBlock(true, '2', '1', "1.8.0(1*kWh)\r\n!");
  return {};
}

// The same GET answered in two HDLC segments: the first (poll bit set)
// for the GET, the last for the RR that asks for it.
const std::string kSegmentRr = dlmstest::Out(3, 0x31);
std::string Segments(const std::string& written) {
  static const std::string get("\xE6\xE6\x00\xC0\x01", 5);
  // GET-Response-Normal: an octet string of 200 bytes, 140 of them in the
  // first segment.
  if (written.find(get) != std::string::npos)
    return dlmstest::In(3, 0x30, std::string("\xE6\xE7\x00\xC4\x01\x81\x00\x09\x81\xC8", 10) + std::string(140, '\x33'), true);
  if (written == kSegmentRr) return dlmstest::In(3, 0x32, std::string(60, '\x33'));
  return {};
}

// A ZMD meter that answers its first short-name read with DM (disconnected
// mode) and keeps silent after.
std::string Disconnects(const std::string& written) {
  static const std::string read("\xE6\xE6\x00\x05", 4);
  return written.find(read) != std::string::npos ? dlmstest::In(10, 0x1F) : std::string();
}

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
      {"ZMD event log, the bound passed before it", 10, "SERNUMB=Z1 RESP=500", 0, Silent,
       [](pelvartest::SlowLine& d, _devdef* dev) { return d.DlmsGroupLGZ(dev, 5, 0); }, true},
      {"OE-22 transfer, the bound passed before it", 30, "SERNUMB=X1 RESP=500", 0, Silent,
       [](pelvartest::SlowLine& d, _devdef*) {
         std::vector<unsigned char> buf(1280);
         int blocks = -1;
         return d.XModemCRC(buf.data(), 1280, 500, &blocks);
       },
       true},
      // The meter leaves its mode at once: the pause before the session is
      // opened anew runs past the bound, and no sign-on follows it.
      {"ZMD short-name read, the bound passes in the pause before the reopen", 10,
       "SERNUMB=Z1 PROTMODE=11 TERM=17 CLIENT=3 RESP=500", 2500, Disconnects,
       [](pelvartest::SlowLine& d, _devdef* dev) { return d.ReadDlmsLGZ(dev, kShortNames, 0, 0); }, false},
      // The session is opened anew and the meter stays silent: the bound
      // passes while the first SNRM is waited for, and no second one goes.
      {"ZMD short-name read, the bound passes in the reopen's first SNRM wait", 10,
       "SERNUMB=Z1 PROTMODE=11 TERM=17 CLIENT=3 RESP=500", 100, Disconnects,
       [](pelvartest::SlowLine& d, _devdef* dev) { return d.ReadDlmsLGZ(dev, kShortNames, 0, 0); }, false,
       dlmstest::Server(10) + dlmstest::kClient + "\x93"},
      // A readout meter that does not answer its sign-on: the pause before
      // the next sign-on runs past the bound.
      {"readout sign-on, the bound passes in the pause before the next sign-on", 0,
       "SERNUMB=R1 RESP=500 TRYCONN=3", 100, Silent,
       [](pelvartest::SlowLine& d, _devdef* dev) { return d.OpenDev(dev, '1'); }, false, "?!"},
      // A readout of two blocks: the bound passes while the first one comes,
      // and no ACK asks for the second.
      {"readout blocks, the bound passes in the first block", 0, "SERNUMB=R1 RESP=500", 1000,
       [](const std::string& written) { return written == "\x06" ? Block("1.8.0(5)", 0x03) : std::string(); },
       [](pelvartest::SlowLine& d, _devdef* dev) {
         d.Queue(kFirstBlock, 20);
         return d.ReadLong(dev, nullptr);
       },
       false, "\x06", 0},
      // A COSEM object in data blocks: the bound passes while the first
      // block comes, and no GET-Request-Next asks for the second.
      {"DLMS object in blocks, the bound passes in the first block", 3, "SERNUMB=S1 REVERS=0 RESP=500", 1000,
       Blocks, [](pelvartest::SlowLine& d, _devdef* dev) { return d.ReadDlms(dev, kObject, 3, 2); }, false,
       std::string("\xE6\xE6\x00\xC0\x02", 5), 0},
      // The same object in HDLC segments: no RR asks for the second.
      {"DLMS object in segments, the bound passes in the first segment", 3, "SERNUMB=S1 REVERS=0 RESP=500", 1000,
       Segments, [](pelvartest::SlowLine& d, _devdef* dev) { return d.ReadDlms(dev, kObject, 3, 2); }, false,
       kSegmentRr, 0},
      // A METCOM readout in gateway blocks: the bound passes while the first
      // block comes, and the gateway acknowledges it no more.
      {"METCOM readout in gateway blocks, the bound passes in the first block", 56,
       "SERNUMB=S1 DEVNUM=3 GATE=METCOM:42,2,30,6 RESP=3000 REVERS=0", 1000, MetcomBlocks,
       [](pelvartest::SlowLine& d, _devdef* dev) { return d.ReadMETCOM(dev, "E3", 0, 0); }, false, kMetcomAck, 0},
      // A Landis+Gyr ZMR journal of two entries, each in a block of its own:
      // the bound passes while the first comes, and no ACK asks for the
      // second.
      {"ZMR journal, the bound passes in the first entry", 52, "SERNUMB=L1 RESP=500", 1000,
       [](const std::string& written) {
         std::string plain;
         for (char ch : written) plain += static_cast<char>(ch & 0x7F);
         if (plain.find("C100(") != std::string::npos) return Block("(2403140900000101" + std::string(60, '0') + ")", 0x04, false);
         return plain == "\x06" ? Block("(2403140905000101)", 0x03, false) : std::string();
       },
       [](pelvartest::SlowLine& d, _devdef* dev) { return d.ReadLP_LG(dev, NowSec() - 86400, NowSec(), 2); }, false,
       "\x06", 0},
      // An Indigo load profile of a quarter hour, four blocks a day: the
      // bound passes while the first block comes, and no ACK asks for the
      // second.
      {"Indigo load profile, the bound passes in the first block", 2, "SERNUMB=SN0000012345 RESP=500", 300,
       [](const std::string& written) {
         std::string plain;
         for (char ch : written) plain += static_cast<char>(ch & 0x7F);
         // The profile's definition: channel 0 at 15 minutes.
         if (plain.find("D000(0001)") != std::string::npos) return Block("D000(00000000000000000001000F)", 0x03, false);
         // 14.03.2024, two quarter hours.
         if (plain.find("0000(0001)") != std::string::npos) return Block("000(3074000A0014)", 0x04, false);
         return plain == "\x06" ? Block("001(001E)", 0x04, false) : std::string();
       },
       [](pelvartest::SlowLine& d, _devdef* dev) {
         PelvarDriver::Plc(dev)->indigoSets[0].factor[0] = 50;
         return d.ReadLoad(dev, NowSec());
       },
       false, "\x06", 0, true},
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
      ASSERT_GT(asked.size(), c.nth) << unbound.sent.size() << " writes, r " << unbound.r << (unbound.sent.empty() ? std::string() : " first: " + unbound.sent.front().second);
      ASSERT_GT(asked[c.nth], (c.nth ? asked[c.nth - 1] : 0) + c.boundMs);
      boundMs = static_cast<uint32_t>(asked[c.nth] - c.boundMs);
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
    if (!c.filesFirst) {
      EXPECT_EQ(run.filed, 0);
    }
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
