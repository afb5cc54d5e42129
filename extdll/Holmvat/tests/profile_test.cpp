// The load profile read from a scripted meter: type-5 day records asked
// for by days, type-123 interval streams with time marks asked for by
// bytes, the value formula, markers and the profile jobs.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>

#include "Clock.h"
#include "HolmvatFixture.h"
#include "TzPin.h"

namespace {

using hv::Frame;
using hv::Hex;
using hv::Answer;
using hv::Packet;

std::string W(uint16_t w) { return std::string{static_cast<char>(w >> 8), static_cast<char>(w & 0xFF)}; }

uint32_t Utc(int y, int mo, int d, int h = 0, int mi = 0) {
  struct tm t {};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  return static_cast<uint32_t>(timegm(&t));
}

std::string ClassRead(int length) {
  return "expect " + Hex(Frame(std::string("\x05\x00", 2) + W(static_cast<uint16_t>(length)) + std::string(2, '\0') + "\x11")) +
         "\n";
}

// A type-5 day record of 96 quarter hours and two channels: the words
// given for the first intervals, zeros after, the sum made 0xFF in byte 4.
std::string DayRecord(int yy, int mm, int dd, bool dst, const std::vector<uint16_t>& words) {
  auto bcd = [](int v) { return static_cast<char>((v / 10) << 4 | v % 10); };
  std::string r{bcd(yy), bcd(mm), bcd(dd), static_cast<char>(dst ? 1 : 0), 0, 0};
  for (int i = 0; i < 96 * 2; ++i) r += W(i < static_cast<int>(words.size()) ? words[static_cast<size_t>(i)] : 0);
  unsigned sum = 0;
  for (unsigned char c : r) sum += c;
  r[4] = static_cast<char>(0xFF - (sum & 0xFF));
  return r;
}

class HolmvatProfile : public hv::HolmvatTest {
 protected:
  void Configure(uint32_t type, int lplen, int scale, double uke) {
    p->type = type;
    p->LPLEN = lplen;
    p->LPSCALE = scale;
    p->UKE = uke;
    p->NChan = 2;
    p->IOFLG[0] = 1;
    p->IOFLG[2] = type == ALPHA_TYPE5 ? 4 : 2;
  }
  tk::TzPin tz{"UTC"};
};

TEST_F(HolmvatProfile, Type5DayRecords) {
  const std::string day1 = DayRecord(24, 3, 10, false, {0x8123, 0x7FFE, 0x0005, 0x7FFF});
  const std::string day2 = DayRecord(24, 3, 11, true, {0x0001});
  ASSERT_EQ(day1.size(), 390u);
  Open("SERNUMB=A1 RESP=1000", ClassRead(1) + Answer(day1 + day2));
  Configure(ALPHA_TYPE5, 15, 2, 0.5);
  // A job of the profile is done by the read.
  ASSERT_EQ(d.QueAdd(dev, CalcMemInd(0, 0, 1), Utc(2024, 3, 10)), 1);
  ASSERT_EQ(d.ReadLP(dev, NowSec()), 1);

  const auto ch1 = d.Of(0, 1);
  ASSERT_EQ(ch1.size(), 96u * 2);
  EXPECT_EQ(ch1[0].time, Utc(2024, 3, 10));
  EXPECT_DOUBLE_EQ(ch1[0].value, 291 * (60.0 / 15) * 2 * 0.5);
  EXPECT_EQ(ch1[0].name, "Графики нагрузки//График нагрузки канал 1 (kW delivered)");
  EXPECT_EQ(ch1[0].unit, "kW");
  EXPECT_EQ(ch1[0].period, 900);
  EXPECT_EQ(ch1[0].archive, 1u);
  EXPECT_EQ(ch1[1].time, Utc(2024, 3, 10, 0, 15));
  EXPECT_DOUBLE_EQ(ch1[1].value, 5 * 4.0);
  // The daylight-saving bit starts the day at 01:00.
  EXPECT_EQ(ch1[96].time, Utc(2024, 3, 11, 1));
  EXPECT_DOUBLE_EQ(ch1[96].value, 4.0);
  // Channel 2 sits at flag position 3; its markers publish nothing.
  const auto ch2 = d.Of(0, 2);
  ASSERT_EQ(ch2.size(), 96u * 2 - 2);
  EXPECT_EQ(ch2[0].time, Utc(2024, 3, 10, 0, 30));
  EXPECT_EQ(ch2[0].name, "Графики нагрузки//График нагрузки канал 3 (reactive received)");
  EXPECT_EQ(ch2[0].unit, "kVA");
  const auto m = Messages();
  EXPECT_TRUE(Has(m, "for last 1 days"));
  EXPECT_TRUE(Has(m, "  [*]00291  [ ]XXXXX"));
  EXPECT_TRUE(Has(m, "  [ ]00005  [ ]?????"));
  EXPECT_TRUE(p->jobs.Snapshot(true).empty());
}

TEST_F(HolmvatProfile, Type5ChecksumAndNak) {
  std::string bad = DayRecord(24, 3, 11, false, {0x0002});
  bad[4] = static_cast<char>(bad[4] + 1);
  Open("SERNUMB=A1 RESP=1000", ClassRead(3) + Answer(DayRecord(24, 3, 10, false, {0x0001}) + bad) + ClassRead(1) +
                                   "send " + Hex(Frame(std::string("\x05\x03\x00", 3))) + "\n");
  Configure(ALPHA_TYPE5, 15, 1, 1);
  // Two days back asks for three.
  EXPECT_EQ(d.ReadLP(dev, NowSec() - 2 * 86400), -7);
  EXPECT_EQ(LastError(), "[-7] DAYREC checksum error");
  // The records before the bad one are filed.
  EXPECT_EQ(d.Of(0, 1).size(), 96u);
  d.published.clear();
  EXPECT_EQ(d.ReadLP(dev, NowSec()), -18);
  EXPECT_EQ(LastError(), "[-18] NAK(3)");
  EXPECT_TRUE(d.published.empty());
}

TEST_F(HolmvatProfile, NoChannelsOrNoIntervalLengthReadNothing) {
  Open("SERNUMB=A1", "silence 300\n");
  Configure(ALPHA_TYPE5, 15, 1, 1);
  p->NChan = 0;
  EXPECT_EQ(d.ReadLP(dev, NowSec()), 1);
  p->type = ALPHA_TYPE123;
  EXPECT_EQ(d.ReadLPBlocks(dev, NowSec()), 1);
  p->NChan = 2;
  p->LPLEN = 0;
  EXPECT_EQ(d.ReadLPBlocks(dev, NowSec()), 1);
  p->type = ALPHA_TYPE5;
  EXPECT_EQ(d.ReadLP(dev, NowSec()), 1);
  EXPECT_TRUE(d.published.empty());
}

TEST_F(HolmvatProfile, Type123StreamEndsAtItsTimeMark) {
  const std::string mark = W(0x3FFF) + std::string("\x24\x03\x15\x10\x00\x00", 6);
  const std::string stream = W(0x4005) + W(0x0006) + W(0x0007) + W(0x3FE0) + mark + W(0x0009) + W(0x0009);
  Open("SERNUMB=A1 RESP=1000", ClassRead(12) + Answer(stream) + ClassRead(4) + Answer(W(1) + W(2)) + ClassRead(4) +
                                   "send " + Hex(Frame(std::string("\x05\x06\x00", 3))) + "\n");
  Configure(ALPHA_TYPE123, 30, 1, 1);
  memcpy(p->ACCTID, "ACC-7", 6);
  ASSERT_EQ(d.QueAdd(dev, CalcMemInd(0, 0, 1), Utc(2024, 3, 15, 9)), 1);
  // Three whole intervals up to now: twelve bytes.
  ASSERT_EQ(d.ReadLPBlocks(dev, NowSec() - 3 * 1800 - 10), 1);
  const auto ch1 = d.Of(0, 1);
  ASSERT_EQ(ch1.size(), 2u);
  EXPECT_EQ(ch1[0].time, Utc(2024, 3, 15, 9, 0));
  EXPECT_DOUBLE_EQ(ch1[0].value, 5 * 2.0);
  EXPECT_EQ(ch1[1].time, Utc(2024, 3, 15, 9, 30));
  EXPECT_DOUBLE_EQ(ch1[1].value, 7 * 2.0);
  EXPECT_EQ(ch1[1].period, 1800);
  // The overflow of channel 2 is traced, not filed.
  const auto ch2 = d.Of(0, 2);
  ASSERT_EQ(ch2.size(), 1u);
  EXPECT_EQ(ch2[0].name, "Графики нагрузки//График нагрузки канал 3 (kW received)");
  const auto m = Messages();
  EXPECT_TRUE(Has(m, "  [*]00005  [ ]00006"));
  EXPECT_TRUE(Has(m, "ACC-7 (Channel 2): overflow for "));
  EXPECT_TRUE(p->jobs.Snapshot(true).empty());

  // A stream without a mark has no times: nothing is filed.
  d.published.clear();
  EXPECT_EQ(d.ReadLPBlocks(dev, NowSec() - 1800), 1);
  EXPECT_TRUE(d.published.empty());
  EXPECT_EQ(d.ReadLPBlocks(dev, NowSec() - 1800), -15);
  EXPECT_EQ(LastError(), "[-15] NAK(6)\n");
}

}  // namespace
