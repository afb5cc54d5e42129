// The tries of a logical-name read after an RR share one bound. A meter
// that walks its answer's blocks up to just before the walk's deadline and
// then answers with an RR is asked again, but that try gets only what is
// left: the read holds the line no longer than docs/drivers.md's row for one
// object (5.1 min at 9600 Bd, 64.2 min at 300 Bd), where each of its four
// tries took a whole walk's time before.
#include <gtest/gtest.h>

#include <string>

#include "MeterClock.h"
#include "cosem/tests/CosemFixture.h"
#include "tests/SlowLine.h"

using namespace cosemtest;

namespace {

TEST(ReadDlmsBound, TriesAfterAnRRShareTheBound) {
  struct Case {
    int baud;
    uint64_t usPerByte;
    uint64_t readmeMs;
  };
  for (const Case& c : {Case{9600, pelvartest::kUsPerByte9600, 51 * 6000},
                        Case{300, pelvartest::kUsPerByte300, 642 * 6000}}) {
    SCOPED_TRACE(c.baud);
    pelvartest::SlowLine d;
    d.readMax = 8;
    _devdef* dev = d.OneDevice("SERNUMB=S1 REVERS=0");  // RESP 7000
    d.meterBaud = c.baud;
    PelvarPlc* p = PelvarDriver::Plc(dev);
    p->type = 3;
    const uint64_t walk = d.CosemAnswerLimit(7000, PelvarDriver::kCosemObjectAnswer);
    const std::string get("\xE6\xE6\x00\xC0\x01", 5), next("\xE6\xE6\x00\xC0\x02", 5);
    int ns = 0;
    const auto frame = [&](uint32_t block) {
      const std::string apdu = B({0xC4, 0x02, 0x81, 0x00}) +
                               B({int(block >> 24), int(block >> 16) & 0xFF, int(block >> 8) & 0xFF, int(block & 0xFF)}) +
                               B({0x00, 0x82, 0x00, 200}) + std::string(200, 'p');
      return In(3, static_cast<uint8_t>(((p->VS & 7) << 5) | ((ns++ & 7) << 1) | 0x10), kLLC + apdu);
    };
    // About 250 blocks of 200 bytes fill the walk's deadline (64 KiB hold 327).
    const uint64_t blockMs = frame(1).size() * c.usPerByte / 1000;
    ns = 0;
    const uint32_t turnMs = static_cast<uint32_t>(walk / 250 - blockMs);
    uint32_t block = 0;
    int requests = 0;
    uint64_t asked = 0;
    d.answer = [&](const std::string& written) {
      d.Messages();
      const uint64_t now = ts::GetClock().MonotonicMs();
      if (written.find(get) != std::string::npos) {
        ++requests;
        asked = now;
        block = 0;
      } else if (written.find(next) == std::string::npos) {
        return std::string();
      }
      // Ten blocks before the deadline an RR comes instead of a block.
      if (block > 0 && now - asked + 10 * (turnMs + blockMs) > walk) {
        d.Queue(In(3, static_cast<uint8_t>(((p->VS & 7) << 5) | 0x11)), turnMs);
        return std::string();
      }
      d.Queue(frame(++block), turnMs);
      return std::string();
    };
    tk::MeterClock clock{[&d] { return d.Quiet(); }, [&d] { return d.Taken(); }, c.usPerByte};
    ts::ScopedClock useClock{&clock};
    const uint64_t t0 = clock.MonotonicMs();
    const unsigned char obis[6] = {0, 0, 96, 1, 255, 255};
    EXPECT_LT(d.ReadDlms(dev, obis, 1, 2), 0);
    const uint64_t took = clock.MonotonicMs() - t0;
    EXPECT_LE(took, c.readmeMs);
    EXPECT_EQ(requests, 2);
    EXPECT_EQ(d.Count("NEWOBJ="), 0);
  }
}

}  // namespace
