// A register answer as long as a read may take, from a meter at 300 and
// 1200 Bd: its bytes take longer than twice the answer time, and it is read
// on the first request. A meter that stays silent is still asked three
// times, each wait twice the answer time.
#include <gtest/gtest.h>

#include <string>

#include "MeterClock.h"
#include "tests/SlowLine.h"

namespace {

// STX, the text, ETX and the exclusive-or of everything after STX.
std::string Block(const std::string& text) {
  std::string b = "\x02" + text + "\x03";
  char bcc = 0;
  for (size_t i = 1; i < b.size(); ++i) bcc = static_cast<char>(bcc ^ b[i]);
  return b + bcc;
}

TEST(ReadDataSpeed, AnAnswerOfTwoThousandBytesIsReadAtTheMetersSpeed) {
  struct Case {
    int baud;
    uint64_t usPerByte;
  };
  // 2,000 bytes: the KASKAD value behind spaces.
  const std::string text = "0100(" + std::string(1987, ' ') + "12.5)";
  ASSERT_EQ(Block(text).size(), 2000u);
  for (const Case& c : {Case{300, pelvartest::kUsPerByte300}, Case{1200, pelvartest::kUsPerByte300 / 4}}) {
    SCOPED_TRACE(c.baud);
    pelvartest::SlowLine d;
    d.readMax = 16;
    _devdef* dev = d.OneDevice("SERNUMB=K1");  // RESP 7000
    d.meterBaud = c.baud;
    PelvarDriver::Plc(dev)->type = 6;
    int requests = 0;
    d.answer = [&](const std::string& written) {
      d.Messages();
      if (written[0] == '\x01') {
        ++requests;
        d.rx.clear();
        d.Queue(Block(text), 200);
      }
      return std::string();
    };
    tk::MeterClock clock{[&d] { return d.Quiet(); }, [&d] { return d.Taken(); }, c.usPerByte};
    ts::ScopedClock useClock{&clock};
    EXPECT_EQ(d.ReadData(dev, 0x100, 1, 0x101), 1);
    EXPECT_EQ(requests, 1);
    EXPECT_EQ(d.Count("NEWOBJ="), 1);
  }
}

TEST(ReadDataSpeed, ASilentMeterIsAskedThreeTimesTwiceTheAnswerTimeEach) {
  pelvartest::SlowLine d;
  _devdef* dev = d.OneDevice("SERNUMB=K1 RESP=1000");
  d.meterBaud = 300;
  PelvarDriver::Plc(dev)->type = 6;
  int requests = 0;
  d.answer = [&](const std::string& written) {
    d.Messages();
    requests += written[0] == '\x01';
    return std::string();
  };
  tk::MeterClock clock{[&d] { return d.Quiet(); }, [&d] { return d.Taken(); }, pelvartest::kUsPerByte300};
  ts::ScopedClock useClock{&clock};
  const uint64_t t0 = clock.MonotonicMs();
  EXPECT_EQ(d.ReadData(dev, 0x100, 1, 0x101), -8);
  EXPECT_EQ(requests, 3);
  // Three waits of 2 s, the pauses before the requests and their bytes.
  EXPECT_LE(clock.MonotonicMs() - t0, 3 * 2000 + 3 * 300 + 3 * 1000u);
}

}  // namespace
