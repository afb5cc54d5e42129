// One IEC 1142 table read against a scripted meter: the request frame, the
// retries, the answer codes, the series one call expands into and the
// exceptions that pass through.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "Checks.h"
#include "Iec1142Fixture.h"
#include "link/tests/LinkFixture.h"
#include "link/Link.h"

namespace {

using namespace iec;

class Iec1142Exchange : public PelvarLinkTest {
 protected:
  void Open(uint32_t type, const std::string& script, const char* more = "") {
    const std::string devstr = std::string("SERNUMB=EMP12345678 DEVNUM=12345678 PROTMODE=20 RESP=300 REVERS=0 ") + more;
    Link(devstr.c_str(), type);
    meter = std::make_unique<tk::ScriptedMeter>(script);
    meter->Start(pty.master(), [this] { pty.HangUp(); });
    ASSERT_EQ(tst::SessionKernel::Open(d, dev), 1);
    tst::Drain(d);
  }
  void TearDown() override {
    d.stop = 0;
    Finish(5000);
  }
  std::string LastError() {
    char text[1024];
    d.GetLastError(text, sizeof text);
    return text;
  }
  // Messages of a type since the last look.
  std::vector<std::string> Messages(uint32_t type) {
    std::vector<std::string> out;
    for (auto& [t, text] : tst::Drain(d))
      if (t == type) out.push_back(text);
    return out;
  }
};

TEST(Iec1142Frames, TestkitCheckMatchesTheProtocolExamples) {
  EXPECT_EQ(tk::CrcArc(std::string("\x0E\x78\x56\x34\x12\x00\x00\x00\x01\x80\x0C\x00", 12)), 0x2869);
  EXPECT_EQ(tk::CrcArc(std::string("\x0D\x78\x56\x34\x12\x00\x00\x00\x01\x01\x00", 11)), 0x780F);
}

TEST_F(Iec1142Exchange, EpqsRequestCarriesTheSecondIndex) {
  Open(11, "expect 0x0E7856341200000001800C006928\n" + Ans(2, "\x01\x02"));
  EXPECT_EQ(d.IEC1142Data(dev, 0x80, 0x0C, 0), 1) << LastError();
  const auto log = Messages(2);
  EXPECT_NE(std::find(log.begin(), log.end(), "ЗАПРОС [tab=0x80,idx0=12,idx1=0] Параметры EPQS\n"), log.end());
}

TEST_F(Iec1142Exchange, EmpRequestHasNoSecondIndex) {
  Open(8, "expect 0x0D78563412000000010100 0x0F78\n" + Ans(2, std::string(29, '\0')));
  EXPECT_EQ(d.IEC1142Data(dev, 1, 0, -1), 1) << LastError();
  const auto all = tst::Drain(d);
  bool traced = false, ok = false;
  for (auto& [type, text] : all) {
    traced |= type == MSG_TRACE && text.rfind("<-- 28 78 56 34 12 00 00 00 02 00 ", 0) == 0;
    ok |= type == 2 && text == "OK 29 bytes\n";
  }
  EXPECT_TRUE(traced);
  EXPECT_TRUE(ok);
}

// One call against a meter that answers as scripted: its result and the
// session error, on a fresh link each.
struct ReadCase {
  const char* name;
  uint32_t type;
  const char* more;  // device keys
  int period;  // profile period; the free-channel period for tables 0x40 .. 0x4F
  int tab, idx0;
  std::string script;
  int result;
  const char* error = nullptr;
};

const std::string kOk = Ans(2, "");
const std::string kBad = Req(1, 0) + BadAns(2, std::string(29, '\0'));

const ReadCase kReads[] = {
    // retries of bad checks, silence and short frames
    {"ThirdTrySucceeds", 8, "TRYCONN=3", 0, 1, 0, kBad + kBad + Req(1, 0) + Ans(2, std::string(29, '\0')), 1},
    {"TwoBadChecks", 8, "TRYCONN=2", 0, 1, 0, kBad + kBad, -7, "[-7] Device not answer"},
    // a length byte too small for any frame counts as a corrupt frame
    {"LengthTooSmall", 8, "TRYCONN=1", 0, 1, 0, Req(1, 0) + "send 0x05 0x01020304\n", -7, "[-7] Device not answer"},
    // a frame whose length byte came too small (40 bytes sent, 16 named):
    // its rest is thrown away before the next try, never read as its answer
    {"LengthByteTooSmallIsDrained", 8, "TRYCONN=2", 0, 1, 0,
     Req(1, 0) + "send 0x10" + kAddress + "0002" + Hex(std::string(29, '\0')) + " 0x0000\n" + Req(1, 0) +
         Ans(2, std::string(29, '\0')),
     1},
    {"Silence", 8, "TRYCONN=2", 0, 9, 0, Req(9, 0) + Req(9, 0), -8, "[-8] Device not answer"},
    {"ShortFrames", 8, "TRYCONN=2", 0, 9, 0,
     Req(9, 0) + "send 0x14785634120000000200\n" + Req(9, 0) + "send 0x1478\n", -8, "[-8] Device not answer"},
    // answer codes: no retry
    {"NoData", 8, "", 0, 8, 0, Req(8, 0) + Ans(0x0A), -18, "[-18] Код ответа 0x0A, данные отсутствуют?"},
    {"ErrorCode", 8, "", 0, 8, 0, Req(8, 0) + Ans(0x05), -18, "[-18] Answer have error code 05"},
    // the series by type
    {"LzqmProfileHalves", 7, "", 900, 3, 2, Req(3, 2) + kOk + Req(3, 0x82) + kOk, 1},
    {"EpqmFirstHalfFails", 13, "", 900, 3, 0, Req(3, 0) + Ans(0x0A), -18},
    {"LzqmHourlyProfile", 7, "", 3600, 4, 1, Req(4, 1) + kOk, 1},
    {"LzqmTodaysEnergy", 7, "", 900, 6, 0, Req(8, 0) + kOk + Req(6, 0) + kOk, 1},
    {"GemRegisters", 35, "", 0, 8, 3, Req(8, 0, 0) + kOk, 1},
    {"GemMonth", 35, "", 0, 7, 0, Req(8, 0, 0) + kOk + Req(7, 0, 0) + kOk, 1},
    {"GemInstant", 35, "", 0, 9, 0, Req(1, 0) + kOk + Req(1, 1) + kOk, 1},
    {"GemJournalStops", 35, "", 0, 10, 0, Req(1, 0) + Ans(5), -18},
    {"EmsDay", 12, "SERNUMB=EMS12345678", 900, 6, 0, "", 1},
    {"EmsNoPeriod", 12, "SERNUMB=EMS12345678", 0, 2, 0, "", 1},
    {"EpqsProfile1800", 11, "", 1800, 0x10, 2, Req(0x10, 1, 0) + kOk, 1},
    {"EpqsProfile900", 11, "", 900, 0x17, 3, Req(0x17, 1, 0x80) + kOk + Req(0x17, 1, 0x81) + kOk, 1},
    {"EpqsNoPeriod", 11, "", 0, 0x18, 0, "", 1},
    {"EpqsFreeChannel", 11, "", 1800, 0x4F, 1, Req(0x4F, 0, 0x80) + kOk, 1},
    {"EpqsMonthEnd", 11, "", 0, 0x20, 1,
     Req(0x20, 1, 0) + kOk + Req(0x20, 1, 1) + kOk + Req(0x20, 1, 2) + kOk + Req(0x20, 1, 3) + kOk + Req(0x20, 1, 4) +
         kOk + Req(0x20, 1, 5) + kOk + Req(0x20, 1, 6) + Ans(0x0A),
     -18},
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class Iec1142Read : public Iec1142Exchange, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(Iec1142Read, ResultAndError) {
  const ReadCase& c = GetParam();
  Open(c.type, c.script + "silence 400\n", c.more);
  p->profilePeriod = static_cast<uint16_t>(c.tab >= 0x40 ? 0 : c.period);
  p->freePeriod = c.tab >= 0x40 ? c.period : 0;
  EXPECT_EQ(d.IEC1142Data(dev, c.tab, c.idx0, -1), c.result) << LastError();
  if (c.error) {
    EXPECT_EQ(LastError(), c.error);
  }
  if (c.result < 0) {
    EXPECT_TRUE(Published(d).empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Iec1142Read, ::testing::ValuesIn(kReads),
                         [](const ::testing::TestParamInfo<ReadCase>& i) { return std::string(i.param.name); });


TEST_F(Iec1142Exchange, EmsDailyProfileBlocksAndAbsentTable) {
  std::string script;
  for (int b = 0; b < 12; b++) script += Req(3, 0, b) + (b == 2 ? Ans(0x0A) : Ans(2, Le16(1)));
  Open(12, script + "silence 400\n", "SERNUMB=EMS12345678");
  p->profilePeriod = 900;
  p->pulseConst = 1;
  EXPECT_EQ(d.IEC1142Data(dev, 3, 0, -1), 1) << LastError();
  EXPECT_EQ(p->absentMask, 2u);
  // Known absent: no request at all.
  EXPECT_EQ(d.IEC1142Data(dev, 3, 0, -1), 1);
}

TEST_F(Iec1142Exchange, EmsZoneWithoutDataDropsItsJobs) {
  std::string bcd(16, '\0');
  const std::string script = Req(7, 1, 0) + Ans(2, bcd) + Req(7, 1, 1) + Ans(0x0A) + Req(7, 1, 2) + Ans(2, bcd) +
                             Req(7, 1, 3) + Ans(2, bcd) + "silence 300\n";
  Open(12, script, "SERNUMB=EMS12345678");
  for (uint32_t k = 0; k < 4; k++) ASSERT_EQ(d.QueAdd(dev, Mid(7, 10 + k, true), 1700000000 + k), 1);
  ASSERT_EQ(d.QueAdd(dev, Mid(7, 14, true), 1700000000), 1);  // the zone's total is not among them
  EXPECT_EQ(d.IEC1142Data(dev, 7, 1, -1), 1) << LastError();
  EXPECT_EQ(p->absentMask, 2u);
  const auto pending = p->jobs.Snapshot(true);
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].id, Mid(7, 14, true));
}


TEST_F(Iec1142Exchange, EpqsSixtySecondProfileHasThirtyBlocks) {
  std::string script;
  for (int b = 0; b < 30; b++) script += Req(0x11, 0, b) + (b == 4 ? Ans(0x0A) : Ans(2, ""));
  Open(11, script + "silence 400\n");
  p->profilePeriod = 60;
  EXPECT_EQ(d.IEC1142Data(dev, 0x11, 0, -1), 1);  // a failed block does not stop the series
}

// A block that fails (a bad check on every try) ends no series, but the
// series fails with it: a day with a block missing is not taken as read.
TEST_F(Iec1142Exchange, EpqsProfileWithAFailedBlockFails) {
  std::string script;
  for (int b = 0; b < 30; b++) {
    script += Req(0x11, 0, b);
    script += b == 4 ? BadAns(2, "") + Req(0x11, 0, b) + BadAns(2, "") : Ans(2, "");
  }
  Open(11, script + "silence 400\n", "TRYCONN=2");
  p->profilePeriod = 60;
  EXPECT_EQ(d.IEC1142Data(dev, 0x11, 0, -1), -7);
}

// The same for the seven channels' energies: each is asked, one that
// failed is the result.
TEST_F(Iec1142Exchange, EpqsEnergiesWithAFailedChannelFail) {
  std::string script;
  for (int c = 0; c < 7; c++) {
    script += Req(0x20, 0, c);
    script += c == 2 ? BadAns(2, "") + Req(0x20, 0, c) + BadAns(2, "") : Ans(0x0A);
  }
  Open(11, script + "silence 400\n", "TRYCONN=2");
  EXPECT_EQ(d.IEC1142Data(dev, 0x20, 0, -1), -7);
}

TEST_F(Iec1142Exchange, EmsJournalSeries) {
  std::string script;
  int requests = 0;
  for (const auto& [part, count] : {std::pair{0, 32}, {1, 10}, {2, 4}, {3, 1}})
    for (int i = 0; i < count; i++, requests++) script += Req(10, i, part) + Ans(2, "");
  ASSERT_EQ(requests, 47);
  Open(12, script + Req(10, 0, 0) + Ans(2, "") + Req(10, 1, 0) + Ans(0x0A) + "silence 400\n", "SERNUMB=EMS12345678");
  EXPECT_EQ(d.IEC1142Data(dev, 10, 9, -1), 1);
  // The first failure ends the series.
  EXPECT_EQ(d.IEC1142Data(dev, 10, 0, -1), -18);
}

// The event series: two-byte record indexes from 11 in steps of 12 until
// the meter's record count is passed, then a day mark for every day back to
// the oldest wanted time.
TEST_F(Iec1142Exchange, EpqsEventSeries) {
  tk::TzPin tz("UTC");
  const uint32_t today = static_cast<uint32_t>(ts::Now()) / 86400 * 86400;
  const auto packed = PackedUtc;
  // The meter holds 20 records: one this morning in the first block, none
  // in the second.
  const std::string head = Le32(packed(today + 3600)) + Le16(20);
  const std::string record = Le32(packed(today + 1800)) + Le16(0x0001) + Le16(0x0004);
  Open(11, Req(0x50, 0, 11) + Ans(2, head + record) + Req(0x50, 0, 23) + Ans(2, head) + "silence 400\n");
  dev->readPtr = today - 2 * 86400 + 3600;
  p->kernelJobs = 1;
  ASSERT_EQ(d.QueAdd(dev, 8000, today - 3 * 86400), 1);
  ASSERT_EQ(d.QueAdd(dev, 8000, today - 86400), 1);
  EXPECT_EQ(d.IEC1142Data(dev, 0x50, 0, -1), 1) << LastError();
  EXPECT_EQ(p->evLimit, 20);
  const auto pubs = Published(d);
  const auto marks = Of(pubs, 8000);
  ASSERT_EQ(marks.size(), 4u);
  EXPECT_EQ(marks[0].time, today);  // first pass: back to the oldest record read
  EXPECT_EQ(marks[1].time, today - 3 * 86400);  // the oldest job decides
  EXPECT_EQ(marks[3].time, today - 86400);
  EXPECT_NE(marks[0].line.find("NAME=\"Разное//ЧТЕНИЕ ПРОФИЛЯ СОБЫТИЙ И СОСТОЯНИЙ\""), std::string::npos);
  EXPECT_EQ(Of(pubs, 8030).at(0).time, today + 1800);  // the record itself
  EXPECT_TRUE(p->jobs.Snapshot(true).empty());
}

// An EPQS meter whose event series holds one event of today: the series
// head and its record, then the head alone for the next series.
std::string EpqsEventsOfToday(uint32_t today) {
  const std::string head = Le32(PackedUtc(today + 3600)) + Le16(20);
  const std::string record = Le32(PackedUtc(today + 1800)) + Le16(0x0001) + Le16(0x0004);
  return Req(0x50, 0, 11) + Ans(2, head + record) + Req(0x50, 0, 23) + Ans(2, head) + "silence 400\n";
}

// A meter never read before (read pointer 0, no jobs) gets day marks no
// further back than 63 days.
TEST_F(Iec1142Exchange, EpqsEventsOfAFreshDevice) {
  tk::TzPin tz("UTC");
  const uint32_t now = static_cast<uint32_t>(ts::Now());
  const uint32_t today = now / 86400 * 86400;
  Open(11, EpqsEventsOfToday(today));
  ASSERT_EQ(dev->readPtr, 0u);
  EXPECT_EQ(d.IEC1142Data(dev, 0x50, 0, -1), 1) << LastError();
  const auto marks = Of(Published(d), 8000);
  EXPECT_GE(marks.size(), 63u);
  EXPECT_LE(marks.size(), 65u);
  for (const auto& m : marks) EXPECT_GE(m.time, now - 64 * 86400);
}

// An event job a year back reads and marks no further back than 63 days.
TEST_F(Iec1142Exchange, EpqsEventJobAYearBack) {
  tk::TzPin tz("UTC");
  const uint32_t now = static_cast<uint32_t>(ts::Now());
  const uint32_t today = now / 86400 * 86400;
  Open(11, EpqsEventsOfToday(today));
  dev->readPtr = today - 86400;
  p->kernelJobs = 1;
  ASSERT_EQ(d.QueAdd(dev, 8000, today - 365 * 86400), 1);
  EXPECT_EQ(d.IEC1142Data(dev, 0x50, 0, -1), 1) << LastError();
  std::vector<std::string> other;
  const auto marks = Of(Published(d, &other), 8000);
  EXPECT_GE(marks.size(), 63u);
  EXPECT_LE(marks.size(), 65u);
  for (const auto& m : marks) EXPECT_GE(m.time, now - 64 * 86400);
}

// A profile the meter answers in two halves: the first is kept, the
// second asked for with bit 6 and laid over it from the position the block
// counts give; the day is published whole.
TEST_F(Iec1142Exchange, EpqsSplitProfileIsMerged) {
  tk::TzPin tz("UTC");
  const uint32_t now = static_cast<uint32_t>(ts::Now()), yesterday = now / 86400 * 86400 - 86400;
  const auto answer = [&](int nBack, const std::vector<int>& records) {
    std::string data = Le32(PackedUtc(now)) + Le16(1800) + Bytes({48, nBack}) + Le16(0) + Le32(0) + Le16(1) +
                       Bytes({0, ' '});
    for (int r : records) data += Le16(static_cast<uint32_t>(r));
    return Ans(2, data);
  };
  Open(11, Req(0x10, 0, 0x80) + answer(10, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}) + Req(0x10, 0, 0xC0) +
               answer(2, {0, 0, 100, 101, 102, 103}) + "silence 400\n");
  p->profilePeriod = 1800;
  EXPECT_EQ(d.IEC1142Data(dev, 0x10, 1, -1), 1) << LastError();
  const auto values = Of(Published(d), 1616);
  ASSERT_EQ(values.size(), 13u);  // the first half's 9 records, then the second's 4
  for (size_t i = 0; i < values.size(); i++) {
    EXPECT_EQ(values[i].time, yesterday + 1800 * i);
    EXPECT_DOUBLE_EQ(values[i].value, i < 9 ? static_cast<double>(i + 1) : 100.0 + static_cast<double>(i - 9));
  }
}

TEST_F(Iec1142Exchange, DecoderFaultEndsTheReadWithZero) {
  // Decimals 7 + 3 cannot be rounded to: the start-of-day interpolation fails.
  std::string data = Bytes({7}) + Bytes({1, 0, 0, 0, 0, 0}) + std::string(90, '\0');
  Open(8, Req(8, 0) + Ans(2, data));
  const uint32_t now = d.CurTime(dev);
  p->cum[0] = {now - 100, 0, {2, 0, 0, 0}};
  p->daily[0] = {now - 50, 0, {0, 0, 0, 0}};
  EXPECT_EQ(d.IEC1142Data(dev, 8, 0, -1), 0);
  EXPECT_EQ(LastError(), "[0] IEC1142Data() exception");
  const auto log = Messages(2);
  EXPECT_NE(std::find(log.begin(), log.end(), "OK 97 bytes\n"), log.end());
}

TEST_F(Iec1142Exchange, StopDuringANestedReadPassesThrough) {
  std::string daily = Bytes({0}) + std::string(48, '\0');
  Open(8, Req(6, 0) + Ans(2, daily) + Req(8, 0) + "reply stop\n");
  meter->On("stop", [this](const std::string&) {
    d.stop = 1;
    return std::string();
  });
  EXPECT_THROW(d.IEC1142Data(dev, 6, 0, -1), TsError);
  d.stop = 0;
}

TEST(Iec1142Link, LostPortPassesThrough) {
  tst::SessionKernel kernel;
  PelvarDriver d;
  _devdef* dev = d.AddDevInfo(1, "DEVNUM=12345678 PROTMODE=20");
  ASSERT_EQ(d.AddDevInfoEx(dev), 1);
  PelvarDriver::Plc(dev)->type = 8;
  d.curDev = dev;
  EXPECT_THROW(d.IEC1142Data(dev, 0, 0, -1), LinkLost);
}

}  // namespace
