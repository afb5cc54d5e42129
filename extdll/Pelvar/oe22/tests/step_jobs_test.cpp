// The stored-values step of an OE-22 corrector marks a job done only when
// its read served it: a job whose read failed stays due for the next
// session, one the corrector has no operation for is dropped.
#include <gtest/gtest.h>

#include <string>

#include "MeterClock.h"
#include "session/Steps.h"
#include "tests/SlowLine.h"

namespace {

TEST(OE22StepJobs, AJobWhoseReadFailedStaysDue) {
  struct Case {
    const char* name;
    uint32_t job;
    bool due;
  };
  for (const Case& c : {Case{"SilentCorrector", 1000, true}, Case{"NoSuchOperation", 2000, false}}) {
    SCOPED_TRACE(c.name);
    pelvartest::SlowLine d;
    _devdef* dev = d.OneDevice("SERNUMB=OE1 RESP=1000");
    PelvarPlc* p = PelvarDriver::Plc(dev);
    p->type = 31;
    ASSERT_EQ(p->jobs.Add(c.job, 1), 1);  // time 1: a current value
    d.answer = [&](const std::string&) {
      d.Messages();
      return std::string();
    };
    tk::MeterClock clock{[&d] { return d.Quiet(); }, [&d] { return d.Taken(); }, pelvartest::kUsPerByte9600};
    ts::ScopedClock useClock{&clock};
    EXPECT_LT(steps::StoredOther(&d, dev, 1), 0);
    QueEntry first{};
    EXPECT_EQ(p->jobs.First(&first), c.due);
    if (c.due) {
      EXPECT_EQ(first.id, c.job);
    }
  }
}

}  // namespace

namespace {

// An XMODEM block: SOH, number, complement, 128 bytes, CRC-16/XMODEM.
std::string XBlock(int n) {
  std::string b = {'\x01', static_cast<char>(n & 0xFF), static_cast<char>(255 - (n & 0xFF))};
  uint16_t crc = 0;
  for (int i = 0; i < 128; ++i) {
    const unsigned char c = static_cast<unsigned char>(n + i);
    b += static_cast<char>(c);
    crc = static_cast<uint16_t>(crc ^ (c << 8));
    for (int k = 0; k < 8; ++k) crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  b += static_cast<char>(crc >> 8);
  b += static_cast<char>(crc & 0xFF);
  return b;
}

// A corrector at 300 Bd that answers every transfer with more blocks than
// it may hold (each block in time, the transfer never ending) and one that
// stays silent: a step of five jobs holds the line no longer than the
// docs/drivers.md's transfer row, and the jobs stay due.
TEST(OE22StepJobs, TheStepHoldsTheLineNoLongerThanTheTransferRow) {
  for (const bool endless : {true, false}) {
    SCOPED_TRACE(endless ? "Endless" : "Silent");
    pelvartest::SlowLine d;
    d.readMax = 16;
    _devdef* dev = d.OneDevice("SERNUMB=OE1 RESP=1000");
    d.meterBaud = 300;
    PelvarPlc* p = PelvarDriver::Plc(dev);
    p->type = 31;
    // Five jobs, each a transfer.
    for (uint32_t id : {1000u, 6000u, 7000u, 8000u, 9000u}) ASSERT_EQ(p->jobs.Add(id, 1), 1);
    std::string blocks;
    for (int n = 1; n <= 1001; ++n) blocks += XBlock(n);
    std::string line;
    int transfers = 0;
    d.answer = [&](const std::string& written) {
      d.Messages();
      if (!endless) return std::string();
      for (char c : written) {
        if (c == '\r') {
          d.Queue(line.empty() ? ">" : "XMODEM CRC\r\n>", 50);
          line.clear();
        } else if (c == 'C' && line.empty()) {
          ++transfers;
          d.rx.clear();
          d.Queue(blocks, 50);
        } else if (c != '\x06' && c != '\x15') {
          line += c;
        }
      }
      return std::string();
    };
    tk::MeterClock clock{[&d] { return d.Quiet(); }, [&d] { return d.Taken(); }, pelvartest::kUsPerByte300};
    ts::ScopedClock useClock{&clock};
    const uint64_t t0 = clock.MonotonicMs();
    EXPECT_LT(steps::StoredOther(&d, dev, 1), 0);
    // The bound, and the bytes of the read that passed it.
    EXPECT_LE(clock.MonotonicMs() - t0, d.OE22TransferMs(1000) + 16 * pelvartest::kUsPerByte300 / 1000 + 1);
    if (endless) {
      EXPECT_GE(transfers, 1);
    }
    QueEntry first{};
    EXPECT_TRUE(p->jobs.First(&first));
  }
}

}  // namespace
