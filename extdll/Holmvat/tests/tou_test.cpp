// The TOU classes of both meter families decoded: names, units, times,
// periods and indexes of the published values, the stored sets of class 12,
// and the jobs the decoders mark done.
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "Clock.h"
#include "HolmvatFixture.h"
#include "MeterClock.h"
#include "MeterLine.h"
#include "TzPin.h"

namespace {

using hv::Published;

bool Has(const std::vector<std::pair<uint32_t, std::string>>& m, const std::string& part) {
  for (auto& e : m)
    if (e.second.find(part) != std::string::npos) return true;
  return false;
}

// n packed-BCD bytes of v, most significant first.
std::string Bcd(uint64_t v, int n) {
  std::string out(static_cast<size_t>(n), '\0');
  for (int i = n - 1; i >= 0; --i, v /= 100) out[static_cast<size_t>(i)] = static_cast<char>((v % 100 / 10) << 4 | v % 10);
  return out;
}

// A type-5 rate record: energy, maximum demand and its time (five BCD
// bytes, "" none), cumulative and coincident demand.
std::string Rate5(uint64_t energy, uint32_t demand, const std::string& at, uint32_t cum, uint32_t coinc) {
  return Bcd(energy, 7) + Bcd(demand, 3) + (at.empty() ? std::string(5, '\0') : at) + Bcd(cum, 3) + Bcd(coinc, 3);
}

std::string At(int yy, int mo, int dd, int hh, int mi) {
  return Bcd(static_cast<uint64_t>(yy), 1) + Bcd(static_cast<uint64_t>(mo), 1) + Bcd(static_cast<uint64_t>(dd), 1) +
         Bcd(static_cast<uint64_t>(hh), 1) + Bcd(static_cast<uint64_t>(mi), 1);
}

uint32_t Utc(int y, int mo, int d, int h = 0, int mi = 0) {
  struct tm t {};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  return static_cast<uint32_t>(timegm(&t));
}

// A type-5 data set of `blocks` blocks: block 1 rate A carries `first`,
// every other rate zeros; the quadrant energies 100, 200, 300, 400.
std::string Set5(int blocks, const std::string& first, const std::string& rateB = std::string(21, '\0')) {
  std::string s = first + rateB + std::string(2 * 21, '\0');
  for (int b = 1; b < blocks; ++b) s += Rate5(static_cast<uint64_t>(b) * 1000, 0, "", 0, 0) + std::string(3 * 21, '\0');
  for (int q = 1; q <= 4; ++q) s += Bcd(static_cast<uint64_t>(q) * 100, 7);
  if (blocks == 4) s += Bcd(987, 2);
  return s;
}

class HolmvatTou : public ::testing::Test {
 protected:
  void SetUp() override {
    dev = d.AddDevInfo(1, "SERNUMB=ABB0012345678");
    ASSERT_EQ(d.AddDevInfoEx(dev), 1);
    p = HolmvatDriver::Plc(dev);
    p->type = ALPHA_TYPE5;
    p->DPLOCE = 2;
    p->DPLOCD = 3;
    p->blkcf[0] = 128;
    p->blkcf[1] = 64;
    tst::Drain(d);
  }
  int Decode(uint8_t cls, const std::string& data) {
    d.published.clear();
    return d.DecodeClass(dev, cls, reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  }
  std::string LastError() {
    char text[1024];
    d.GetLastError(text, sizeof text);
    return text;
  }
  int Job(const std::string& line) {
    std::string text = line;
    return d.DevString(dev, text.data());
  }

  tk::TzPin tz{"UTC"};
  ts::FakeClock clock{1710504000};  // 2024-03-15 12:00 UTC
  ts::ScopedClock use{&clock};
  tst::SessionKernel kernel;
  hv::Recorder d;
  _devdef* dev = nullptr;
  HolmvatPlc* p = nullptr;
};

TEST_F(HolmvatTou, Type5TwoBlocksWithoutGroup1Bit2) {
  const std::string data = Set5(2, Rate5(12345678, 1234, "", 5, 7), Rate5(1, 2000, At(24, 3, 10, 14, 30), 0, 0));
  ASSERT_EQ(data.size(), 196u);
  ASSERT_EQ(Decode(11, data), 1);
  // Two blocks of four rates (energy, cumulative, coincident), one maximum
  // with a time, four quadrants, no power factor.
  EXPECT_EQ(d.published.size(), 2u * 4 * 3 + 1 + 4);

  const auto energy = d.Of(11, 0);
  ASSERT_EQ(energy.size(), 1u);
  EXPECT_NEAR(energy[0].value, 0.12345678, 1e-15);
  EXPECT_EQ(energy[0].name, "TOU текущего чтения//Rate A energy, kWh delivered (block 1)");
  EXPECT_EQ(energy[0].unit, "kWh");
  EXPECT_EQ(energy[0].time, 1710504000u);
  EXPECT_EQ(energy[0].period, 0);
  EXPECT_EQ(energy[0].archive, 0u);
  EXPECT_EQ(energy[0].id, CalcMemInd(11, 0, 0));
  // A zero maximum time: no maximum.
  EXPECT_TRUE(d.Of(11, 1).empty());
  ASSERT_EQ(d.Of(11, 2).size(), 1u);
  EXPECT_DOUBLE_EQ(d.Of(11, 2)[0].value, 0.005);
  EXPECT_EQ(d.Of(11, 2)[0].name, "TOU текущего чтения//Rate A cumulative demand, block 1 (kWh delivered)");
  EXPECT_EQ(d.Of(11, 2)[0].unit, "kW");
  EXPECT_EQ(d.Of(11, 3)[0].name, "TOU текущего чтения//Rate A Coincident demand, block 1 (kWh delivered)");
  EXPECT_DOUBLE_EQ(d.Of(11, 3)[0].value, 0.007);

  const auto max = d.Of(11, 5);
  ASSERT_EQ(max.size(), 1u);
  EXPECT_DOUBLE_EQ(max[0].value, 2.0);
  EXPECT_EQ(max[0].time, Utc(2024, 3, 10, 14, 30));
  EXPECT_EQ(max[0].name, "TOU текущего чтения//Rate B max demand, block 1 (kWh delivered)");

  EXPECT_EQ(d.Of(11, 16)[0].name, "TOU текущего чтения//Rate A energy, kWh received (block 2)");
  // The quadrants follow the two blocks at byte 168, named 4 down to 1.
  ASSERT_EQ(d.Of(11, 65).size(), 1u);
  EXPECT_NEAR(d.Of(11, 65)[0].value, 100 * 0.01 * 1e-6, 1e-18);
  EXPECT_EQ(d.Of(11, 65)[0].name, "TOU текущего чтения//Total energy in Quadrant 4");
  EXPECT_EQ(d.Of(11, 65)[0].unit, "kVARh");
  EXPECT_EQ(d.Of(11, 68)[0].name, "TOU текущего чтения//Total energy in Quadrant 1");
  EXPECT_NEAR(d.Of(11, 68)[0].value, 4e-6, 1e-18);
  EXPECT_TRUE(d.Of(11, 69).empty());

  // Data that do not hold the blocks and quadrants publish nothing.
  EXPECT_EQ(Decode(11, data.substr(0, 195)), -10);
  EXPECT_TRUE(d.published.empty());
  EXPECT_EQ(LastError(), "[-10] Unsupported Class11 length");
}

// Energies and demands are filed as the meter's digits at its decimal
// places: 1000000012 at eight places as 10.00000012, never
// 10.000000120000001.
TEST_F(HolmvatTou, ScaledValuesFileTheMetersDigits) {
  ASSERT_EQ(Decode(11, Set5(2, Rate5(1000000012, 0, "", 9, 13))), 1);
  const auto text = [&](int index) {
    const auto v = d.Of(11, index);
    char out[64] = "(none)";
    if (v.size() == 1) Dbl2Str(out, v[0].value);
    return std::string(out);
  };
  EXPECT_EQ(text(0), "10.00000012");  // DPLOCE 2, in millionths
  EXPECT_EQ(text(2), "0.009");  // DPLOCD 3
  EXPECT_EQ(text(3), "0.013");
}

TEST_F(HolmvatTou, Group1Bit2ReadsFourBlocksAndThePowerFactor) {
  p->GROUP1 = 4;
  const std::string data = Set5(4, Rate5(5, 0, "", 0, 0));
  ASSERT_EQ(data.size(), 366u);
  ASSERT_EQ(Decode(11, data), 1);
  EXPECT_NEAR(d.Of(11, 48)[0].value, 3000 * 0.01 * 1e-6, 1e-15);  // block 4, rate A
  EXPECT_EQ(d.Of(11, 65)[0].name, "TOU текущего чтения//Total energy in Quadrant 4");
  ASSERT_EQ(d.Of(11, 69).size(), 1u);
  EXPECT_DOUBLE_EQ(d.Of(11, 69)[0].value, 0.987);
  EXPECT_EQ(d.Of(11, 69)[0].name, "TOU текущего чтения//Average power factor since last demand reset");
  EXPECT_EQ(d.Of(11, 69)[0].unit, "");
  EXPECT_EQ(Decode(11, data.substr(0, 365)), -10);
  EXPECT_TRUE(d.published.empty());
}

TEST_F(HolmvatTou, PreviousSeasonIsStampedAtTheNextPeriodsStart) {
  const std::string data = Set5(2, Rate5(10, 0, "", 0, 0));
  ASSERT_EQ(Decode(13, data), 1);
  ASSERT_FALSE(d.published.empty());
  for (const Published& v : d.published) {
    EXPECT_EQ(v.time, Utc(2024, 3, 1)) << v.name;
    EXPECT_EQ(v.period, 2) << v.name;
    EXPECT_EQ(v.archive, 1u) << v.name;
  }
  EXPECT_EQ(d.Of(13, 0)[0].name, "TOU предыдущего сезона//Rate A energy, kWh delivered (block 1)");
  // With TERM a quarter: the one before ends where this one starts.
  p->TERM = 1;
  ASSERT_EQ(Decode(13, data), 1);
  EXPECT_EQ(d.Of(13, 0)[0].time, Utc(2024, 1, 1));
  EXPECT_EQ(d.Of(13, 0)[0].period, 3);
}

TEST_F(HolmvatTou, Class12StoredSets) {
  auto set = [](uint64_t energy, const std::string& at = "") { return Set5(2, Rate5(energy, 7, at, 0, 0)) + std::string(170, '\0'); };
  auto head = [](int msndx, int msstat) { return std::string{static_cast<char>(msndx), static_cast<char>(msstat)}; };
  auto energies = [&] {
    std::vector<std::pair<double, uint32_t>> out;
    for (const Published& v : d.Of(12, 0)) out.emplace_back(v.value / (0.01 * 1e-6), v.time);
    return out;
  };
  // No stored sets: one at byte 2, the previous day.
  ASSERT_EQ(Decode(12, head(0, 0) + set(10)), 1);
  EXPECT_EQ(energies(), (std::vector<std::pair<double, uint32_t>>{{10, Utc(2024, 3, 15)}}));
  EXPECT_EQ(d.Of(12, 0)[0].period, 1);
  EXPECT_EQ(d.Of(12, 0)[0].name, "TOU предыдущего чтения//Rate A energy, kWh delivered (block 1)");

  // Two daily sets, the index at set 1: set 1 holds the older day.
  ASSERT_EQ(Decode(12, head(0x01, 0x20) + set(10) + set(20)), 1);
  EXPECT_EQ(energies(), (std::vector<std::pair<double, uint32_t>>{{20, Utc(2024, 3, 14)}, {10, Utc(2024, 3, 15)}}));

  // Monthly sets with TERM: each at the month after its first maximum.
  p->TERM = 1;
  ASSERT_EQ(Decode(12, head(0x20, 0x30) + set(10, At(24, 1, 20, 8, 0)) + set(20, At(24, 2, 3, 9, 15)) + set(30)), 1);
  EXPECT_EQ(energies(), (std::vector<std::pair<double, uint32_t>>{{10, Utc(2024, 2, 1)}, {20, Utc(2024, 3, 1)}}));
  EXPECT_EQ(d.Of(12, 0)[0].period, 2);

  // An index of 12 is never reached: the walk ends after twelve sets,
  // reading only the sets the answer holds.
  ASSERT_EQ(Decode(12, head(0xC0, 0x10) + set(10, At(24, 1, 20, 8, 0))), 1);
  EXPECT_EQ(energies(), (std::vector<std::pair<double, uint32_t>>{{10, Utc(2024, 2, 1)}}));
  p->TERM = 0;
  ASSERT_EQ(Decode(12, head(0x0F, 0x30) + set(10)), 1);
  EXPECT_EQ(energies().size(), 1u);

  EXPECT_EQ(Decode(12, head(0, 0)), -10);
  EXPECT_EQ(Decode(12, "\x01"), -10);
}

// A meter whose clock runs ahead (three days) or behind (an hour): its
// present registers (class 11) are stamped at its time but never after the
// computer's (12:00 on 15 March); a stored set (class 12) keeps the meter's
// own day.
TEST_F(HolmvatTou, PresentRegistersOfAMeterAheadAreNotFiledInTheFuture) {
  const std::string present = Set5(2, Rate5(10, 0, "", 0, 0));
  const std::string stored = std::string(2, '\0') + Set5(2, Rate5(10, 7, "", 0, 0)) + std::string(170, '\0');
  const struct {
    int32_t offset;
    uint32_t present, stored;
  } cases[] = {
      {3 * 86400, 1710504000u, Utc(2024, 3, 18)},
      {-3600, 1710504000u - 3600, Utc(2024, 3, 15)},
  };
  for (const auto& c : cases) {
    p->clockOffset = c.offset;
    ASSERT_EQ(Decode(11, present), 1);
    ASSERT_EQ(d.Of(11, 0).size(), 1u);
    EXPECT_EQ(d.Of(11, 0)[0].time, c.present) << c.offset;
    ASSERT_EQ(Decode(12, stored), 1);
    ASSERT_EQ(d.Of(12, 0).size(), 1u);
    EXPECT_EQ(d.Of(12, 0)[0].time, c.stored) << c.offset;
  }
  p->type = ALPHA_TYPE123;
  p->blkcf[1] = 0;
  p->clockOffset = 3 * 86400;
  ASSERT_EQ(Decode(11, std::string(496, '\0')), 1);
  ASSERT_FALSE(d.Of(11, 0).empty());
  EXPECT_EQ(d.Of(11, 0)[0].time, 1710504000u);
}

TEST_F(HolmvatTou, Type123Blocks) {
  p->type = ALPHA_TYPE123;
  p->blkcf[1] = 0;
  p->blkcf[5] = 64;
  std::string data(496, '\0');
  // Block 1: total, rate A without a maximum time, rate B with one.
  data.replace(0, 3, Bcd(1234, 3));
  data.replace(3, 14, Bcd(100, 3) + Bcd(500, 3) + std::string(3, '\0') + std::string(5, '\0'));
  data.replace(17, 14, Bcd(200, 3) + Bcd(600, 3) + std::string(3, '\0') + At(24, 3, 14, 8, 15));
  // Block 2 has quantity 0; block 6 a total.
  data.replace(62, 3, Bcd(999, 3));
  data.replace(5 * 62, 3, Bcd(42, 3));
  ASSERT_EQ(Decode(11, data), 1);
  ASSERT_EQ(d.Of(11, 0).size(), 1u);
  EXPECT_DOUBLE_EQ(d.Of(11, 0)[0].value, 12.34);
  EXPECT_EQ(d.Of(11, 0)[0].name, "TOU текущего чтения//Total energy, block 1 (kWh delivered)");
  EXPECT_EQ(d.Of(11, 0)[0].unit, "kWh");
  EXPECT_EQ(d.Of(11, 1)[0].name, "TOU текущего чтения//Rate A energy, [1] block 1 (kWh delivered)");
  EXPECT_DOUBLE_EQ(d.Of(11, 1)[0].value, 1.0);
  EXPECT_TRUE(d.Of(11, 2).empty());
  ASSERT_EQ(d.Of(11, 5).size(), 1u);
  EXPECT_DOUBLE_EQ(d.Of(11, 5)[0].value, 0.6);
  EXPECT_EQ(d.Of(11, 5)[0].time, Utc(2024, 3, 14, 8, 15));
  EXPECT_EQ(d.Of(11, 5)[0].unit, "kW");
  // Quantity 0 gives nothing.
  EXPECT_TRUE(d.Of(11, 13).empty());
  EXPECT_DOUBLE_EQ(d.Of(11, 65)[0].value, 0.42);
  EXPECT_EQ(d.Of(11, 65)[0].name, "TOU текущего чтения//Total energy, block 6 (kWh received)");

  // The previous reading: archive values of the day, and copies under
  // class 11 without name, unit or period.
  ASSERT_EQ(Decode(12, data), 1);
  ASSERT_EQ(d.Of(12, 0).size(), 1u);
  EXPECT_EQ(d.Of(12, 0)[0].time, Utc(2024, 3, 15));
  EXPECT_EQ(d.Of(12, 0)[0].period, 1);
  EXPECT_EQ(d.Of(12, 0)[0].archive, 1u);
  ASSERT_EQ(d.Of(11, 0).size(), 1u);
  EXPECT_EQ(d.Of(11, 0)[0].archive, 0u);
  EXPECT_EQ(d.Of(11, 0)[0].name, "");
  EXPECT_EQ(d.Of(11, 0)[0].period, -1);
  EXPECT_EQ(d.Of(11, 0)[0].time, Utc(2024, 3, 15));
  EXPECT_EQ(d.Of(11, 4).size(), 1u);  // rate B energy
  ASSERT_EQ(Decode(13, data), 1);
  EXPECT_EQ(d.Of(13, 0)[0].time, Utc(2024, 3, 1));
  EXPECT_EQ(d.Of(13, 0)[0].period, 2);

  EXPECT_EQ(Decode(11, data.substr(1)), -10);
  EXPECT_EQ(LastError(), "[-10] Unsupported Class11 length");
  EXPECT_TRUE(d.published.empty());
}

TEST_F(HolmvatTou, KernelJobsOfAClass) {
  d.flags |= DRV_DEBUG;
  EXPECT_EQ(Job("JOB=0,5800"), 1);
  EXPECT_EQ(p->kernelJobs, 1);
  EXPECT_TRUE(Has(tst::Drain(d), "DevString(JOB=0,5800): ignore"));
  EXPECT_EQ(p->jobs.Count(), 0u);

  const uint32_t t = 1710400000;
  EXPECT_EQ(Job("JOB=" + std::to_string(t) + ",5812"), 1);
  EXPECT_EQ(Job("JOB=" + std::to_string(t) + ",5812"), 1);
  EXPECT_EQ(Job("JOB=" + std::to_string(t) + ",5813"), 1);
  // An id below the object keys: the start of its day, serving no read.
  EXPECT_EQ(Job("JOB=" + std::to_string(t) + ",600"), 1);
  EXPECT_TRUE(Has(tst::Drain(d), "DevString(JOB=1710400000,5812): use ind 5800"));
  EXPECT_EQ(Job("WRITE=1.5,5800"), 0);
  std::vector<QueEntry> q = p->jobs.Snapshot(false);
  ASSERT_EQ(q.size(), 3u);
  EXPECT_EQ(q[0].id, 5800u);
  EXPECT_EQ(q[0].time, t);
  EXPECT_EQ(q[1].id, 5801u);
  EXPECT_EQ(q[2].id, 1u);
  EXPECT_EQ(q[2].time, Utc(2024, 3, 14));

  // Class 11 publishes without the archive bit: 5800 done, 5801 stays.
  ASSERT_EQ(Decode(11, Set5(2, Rate5(1, 0, "", 0, 0))), 1);
  q = p->jobs.Snapshot(true);
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0].id, 5801u);
  EXPECT_EQ(q[1].id, 1u);

  // A type-123 class without a published total marks its class's jobs.
  p->type = ALPHA_TYPE123;
  for (uint8_t& q8 : p->blkcf) q8 = 0;
  EXPECT_EQ(Job("JOB=" + std::to_string(t) + ",6601"), 1);  // class 13
  EXPECT_EQ(MemInd2Reg(6601), 13u);
  ASSERT_EQ(Decode(13, std::string(496, '\0')), 1);
  EXPECT_TRUE(d.published.empty());
  EXPECT_EQ(p->jobs.Snapshot(true).size(), 2u);

  char sync[] = "SYNCH=1";
  p->AUTOSYNCH = 2;
  EXPECT_EQ(d.DevString(dev, sync), 1);
  EXPECT_EQ(p->synch, 1);
  EXPECT_EQ(p->AUTOSYNCH, 0);
}

TEST_F(HolmvatTou, EveryLengthOfEveryLayoutStaysInsideTheData) {
  // Under the sanitizers: no read past the answer, whatever its length and
  // whatever set indexes and counts it names.
  for (uint32_t type : {ALPHA_TYPE5, ALPHA_TYPE123})
    for (uint8_t group1 : {0, 4})
      for (int term : {0, 1})
        for (uint8_t cls : {11, 12, 13})
          for (char fill : {'\x00', '\x25', '\xFF'})
            for (int len = 0; len <= 1200; len += (len < 400 ? 1 : 37)) {
              p->type = type;
              p->GROUP1 = group1;
              p->TERM = term;
              std::string data(static_cast<size_t>(len), fill);
              if (len > 1) data[1] = static_cast<char>(fill | 0x30);
              const int r = Decode(cls, data);
              EXPECT_TRUE(r == 1 || r == -10) << r;
            }
}


class HolmvatTouOnTheLine : public hv::HolmvatTest {
 protected:
  tk::TzPin tz{"UTC"};
};

// A type-123 meter asked for its previous reading (class 12, 496 bytes) at
// 300 Bd ten seconds before midnight: the answer is on the line past it,
// and the values are those the meter held when asked, so they are filed at
// the start of the day they were asked on, not of the next.
TEST_F(HolmvatTouOnTheLine, ValuesAreStampedWhenTheMeterWasAsked) {
  const uint32_t asked = Utc(2024, 3, 15, 23, 59) + 50;
  tst::MeterLine line{d};
  tk::MeterClock clock{[&line] { return line.Quiet(); }, [this] { return d.bytesTaken.load(); }, 36667, asked};
  tk::UseClock use{&clock};
  std::string data(496, '\0');
  data.replace(0, 3, Bcd(1234, 3));
  Open("SERNUMB=A1 RESP=3000",
       "expect " + hv::Hex(hv::Frame(std::string("\x05\x00\x00\x00\x00\x00\x0C", 7))) + "\n" + hv::Answer(data),
       ALPHA_TYPE123);
  line.Follow(meter.get());
  p->DPLOCE = 2;
  p->blkcf[0] = 128;
  EXPECT_EQ(d.ReadClass(dev, 0, 0, 12), 1) << LastError();
  Finish();
  line.Follow(nullptr);
  // The answer ended after midnight.
  EXPECT_GE(NowSec(), Utc(2024, 3, 16));
  ASSERT_EQ(d.Of(12, 0).size(), 1u);
  EXPECT_DOUBLE_EQ(d.Of(12, 0)[0].value, 12.34);
  EXPECT_EQ(d.Of(12, 0)[0].time, Utc(2024, 3, 15));
}

}  // namespace
