// The stored-values step of a readout meter holds the line no longer than
// one readout may (docs/drivers.md's readout row), whatever the meter does: a
// silent meter, or a readout that never ends (STX, then a byte within each
// wait). It asked each of its eight keys' readouts three times before.
#include <gtest/gtest.h>

#include <string>

#include "MeterClock.h"
#include "tests/SlowLine.h"

namespace {

// The byte with an even parity bit, as the meter sends at 7E1.
char Even(char c) {
  const int ones = __builtin_popcount(static_cast<unsigned char>(c) & 0x7F);
  return static_cast<char>((c & 0x7F) | (ones % 2 ? 0x80 : 0));
}

std::string Even(const std::string& s) {
  std::string out;
  for (char c : s) out += Even(c);
  return out;
}

std::string Plain(const std::string& s) {
  std::string out;
  for (char c : s) out += static_cast<char>(c & 0x7F);
  return out;
}

// A meter that, once its readout began, sends one more byte shortly before
// each of the driver's waits would end.
class Trickle : public pelvartest::SlowLine {
 public:
  void Refill() {
    if (endless && rx.empty()) Queue(Even("0"), gapMs);
  }
  int Vstat(int what) override {
    Refill();
    return SlowLine::Vstat(what);
  }
  bool endless = false;
  uint32_t gapMs = 0;
};

struct Case {
  int baud;
  char baudChar;
  uint64_t usPerByte;
  uint64_t readmeMs;  // docs/drivers.md's readout row
};

const Case kCases[] = {{9600, '5', pelvartest::kUsPerByte9600, 46 * 6000},
                       {300, '0', pelvartest::kUsPerByte300, 824 * 6000}};

TEST(ReadoutStepBound, AnEndlessReadoutIsAskedOnceWithinTheReadoutRow) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.baud);
    Trickle d;
    d.readMax = 8;
    _devdef* dev = d.OneDevice("SERNUMB=E12345678");  // RESP 7000
    d.meterBaud = c.baud;
    PelvarPlc* p = PelvarDriver::Plc(dev);
    p->type = 7;
    int idents = 0, readouts = 0;
    d.answer = [&](const std::string& written) {
      d.Messages();
      const std::string w = Plain(written);
      if (w.find("/?") != std::string::npos) {
        ++idents;
        d.Queue(Even(std::string("/EMH") + c.baudChar + "LZQM\r\n"), 200);
      } else if (w.size() >= 5 && w[0] == '\x06') {
        ++readouts;
        d.gapMs = 6900;
        d.Queue(Even("\x02"), 300);
        d.endless = true;
      }
      return std::string();
    };
    tk::MeterClock clock{[&d] {
                           d.Refill();
                           return d.Quiet();
                         },
                         [&d] { return d.Taken(); }, c.usPerByte};
    ts::ScopedClock useClock{&clock};
    const uint64_t t0 = clock.MonotonicMs();
    EXPECT_EQ(d.StoredValues(dev, 1), -12);
    const uint64_t took = clock.MonotonicMs() - t0;
    EXPECT_LE(took, c.readmeMs);
    EXPECT_EQ(idents, 1);
    EXPECT_EQ(readouts, 1);
    EXPECT_EQ(d.Unended().size(), 1u);
    EXPECT_EQ(p->jobs.Count(), 0u);
  }
}

TEST(ReadoutStepBound, ASilentMeterEndsTheStepWithinTheReadoutRow) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.baud);
    pelvartest::SlowLine d;
    _devdef* dev = d.OneDevice("SERNUMB=E12345678");
    d.meterBaud = c.baud;
    PelvarDriver::Plc(dev)->type = 7;
    int idents = 0;
    d.answer = [&](const std::string& written) {
      d.Messages();
      idents += Plain(written).find("/?") != std::string::npos;
      return std::string();
    };
    tk::MeterClock clock{[&d] { return d.Quiet(); }, [&d] { return d.Taken(); }, c.usPerByte};
    ts::ScopedClock useClock{&clock};
    const uint64_t t0 = clock.MonotonicMs();
    EXPECT_EQ(d.StoredValues(dev, 1), -12);
    const uint64_t took = clock.MonotonicMs() - t0;
    EXPECT_LE(took, c.readmeMs);
    // Five sign-ons that found no meter end the step (each of TRYCONN
    // identification requests).
    EXPECT_LE(idents, 5 * 3);
  }
}

}  // namespace
