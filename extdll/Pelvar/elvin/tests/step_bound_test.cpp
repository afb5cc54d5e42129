// The stored-values step of an ELVIN meter with a kernel job for a day of
// load profile: an answer that never ends is not asked again in the step,
// so the job holds the line no longer than docs/drivers.md's row for a day of
// profile in programming mode (8.7 min at 9600 Bd, 164.3 min at 300 Bd).
// The job stays due. It was asked three times before.
#include <gtest/gtest.h>

#include <string>

#include "MemInd.h"
#include "MeterClock.h"
#include "tests/SlowLine.h"

namespace {

TEST(ElvinStepBound, ADayJobWhoseAnswerNeverEndsIsAskedOnce) {
  struct Case {
    int baud;
    uint64_t usPerByte;
    uint64_t readmeMs;
  };
  for (const Case& c : {Case{9600, pelvartest::kUsPerByte9600, 87 * 6000},
                        Case{300, pelvartest::kUsPerByte300, 1643 * 6000}}) {
    SCOPED_TRACE(c.baud);
    pelvartest::SlowLine d;
    d.readMax = 64;
    _devdef* dev = d.OneDevice("SERNUMB=ELV123456");  // RESP 7000
    d.meterBaud = c.baud;
    PelvarPlc* p = PelvarDriver::Plc(dev);
    p->type = 1;
    p->kernelJobs = 1;
    const uint32_t yesterday = NowSec() - 86400;
    const uint32_t job = Key2MemInd(0x80u << 16, 1);
    ASSERT_EQ(p->jobs.Add(job, yesterday), 1);
    // Every request and acknowledgement is answered with one more block:
    // STX, the data, EOT and the summing check of everything after STX.
    std::string block = "\x02(" + std::string(2000, '0') + "\x04";
    unsigned sum = 0;
    for (size_t i = 1; i < block.size(); ++i) sum += static_cast<unsigned char>(block[i]);
    block += static_cast<char>(sum & 0x7F);
    int requests = 0;
    d.answer = [&](const std::string& written) {
      d.Messages();
      const bool request = written[0] == '\x01';
      requests += request;
      if (request) d.rx.clear();  // a new request starts a new answer
      if (request || written == "\x06") d.Queue(block, 300);
      return std::string();
    };
    tk::MeterClock clock{[&d] { return d.Quiet(); }, [&d] { return d.Taken(); }, c.usPerByte};
    ts::ScopedClock useClock{&clock};
    const uint64_t t0 = clock.MonotonicMs();
    EXPECT_EQ(d.StoredValues(dev, 1), -10);
    const uint64_t took = clock.MonotonicMs() - t0;
    EXPECT_LE(took, c.readmeMs);
    EXPECT_EQ(requests, 1);
    EXPECT_EQ(d.Unended().size(), 1u);
    EXPECT_EQ(d.Count("*** Незавершено, iQue=1"), 1);
    EXPECT_EQ(d.Count("NEWOBJ="), 0);
  }
}

}  // namespace
