// Whole ELVIN sessions on a pseudo-terminal: the poll thread signs the
// meter on, reads its clock, the stored values (archives, power journal,
// load profile) and the current values, and ends the session; a bad answer
// ends the session with its code.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ElvinScript.h"
#include "MemInd.h"
#include "progmode/tests/SessionRig.h"
#include "times.h"

namespace {

using namespace elv;
using pm::Value;

constexpr int kYday = 74;  // 14 March 2024, the rig's day

uint32_t Mid(uint32_t reg, uint32_t index, int kind) { return Key2MemInd(reg << 16 | index, kind); }

std::string Counts(std::initializer_list<uint32_t> counts) {
  std::string s;
  for (uint32_t c : counts) s += Le32(c);
  return s;
}

// A power journal of 80 records: power off and on again yesterday, the
// rest all phases present.
std::string Journal() {
  std::string s = Stamp(2024, kYday - 1, 10, 0, 0) + Le16(0) + Stamp(2024, kYday - 1, 10, 5, 0) + Le16(1);
  for (int r = 2; r < 80; ++r) s += Stamp(2024, kYday - 2, r % 24, 0, 0) + Le16(0x000E);
  return s;
}

// A newer-form profile answer: n records of two channels from a time.
std::string Profile(int yday, int h, int n) {
  std::string s = Stamp(2024, yday, h, 0, 0) + Le16(static_cast<uint16_t>(n)) + Le16(30);
  for (int r = 0; r < n; ++r) s += Le16(static_cast<uint16_t>(100 + r)) + Le16(static_cast<uint16_t>(200 + r));
  return "(" + s + ")";
}

class ElvinSession : public ::testing::Test, public pm::SessionRig {};

// An MP14 meter (newer load profile) signed on by the session opener, read
// for stored and current values from a read pointer two days back.
TEST_F(ElvinSession, StoredAndCurrentValues) {
  signedOn = false;
  const std::string tariffs = Stamp(2024, kYday, 0, 0, 0) + Counts({1000, 2000, 3000, 4000});
  std::string multimeter;
  for (int i = 0; i < 13; ++i) multimeter += LeFloat(220.0f + static_cast<float>(i));
  const std::string tariffsBefore = Stamp(2024, kYday - 1, 0, 0, 0) + Counts({500, 600, 700, 800});
  const std::string dateToday = Le16(DateWord(2024, kYday)), dateYesterday = Le16(DateWord(2024, kYday - 1)),
                    dateBefore = Le16(DateWord(2024, kYday - 2));
  const std::string script =
      pm::SignOn("/ELV5123456 MP14 V1.02") +
      // session start: the clock
      Reg(0xD000, -1, Stamp(2024, kYday, 9, 0, 2)) +
      // stored values: two months with the journal, then the days from the
      // read pointer's on, oldest first: each day's energy and profile, and
      // today's profile so far
      Reg(0x0050, 1, tariffs) + Reg(0x00D0, -1, Journal()) + Reg(0x0050, 2, tariffs) + Reg(0x00D0, -1, Journal()) +
      Reg(0x0040, 2, tariffsBefore) + SumReq("R2", "0200(0000" + dateBefore + "3200)") +
      Ans(Profile(kYday - 2, 23, 2)) + Reg(0x0040, 1, tariffs) + SumReq("R2", "0200(0000" + dateYesterday + "3200)") +
      Ans(Profile(kYday - 1, 23, 2)) + SumReq("R2", "0200(0000" + dateToday + "3200)") + Ans(Profile(kYday, 7, 2)) +
      // current values
      Reg(0x0000, -1, Counts({123456, 0, 7890, 12})) + Reg(0x0010, -1, LeFloat(1500.0f) + LeFloat(-300.0f)) +
      Reg(0x0020, -1, Counts({0, 500, 600, 700, 800})) + Reg(0x0040, 0, tariffs) + Reg(0x0050, 0, tariffs) +
      SumReq("E2", "E108()") + Ans("(" + multimeter + ")") + Close();
  EXPECT_EQ(Session("SERNUMB=ELV123456", 1, REQ_ARC | REQ_CUR, kAt - 2 * 86400, script), "Session sucessful, DEV=1");
  EXPECT_EQ(p->type, 1u);
  EXPECT_STREQ(p->serial, "ELV123456");
  EXPECT_EQ(p->elvinOptions, 0x03u);
  EXPECT_TRUE(p->clockKnown);
  // The meter is 2 s ahead; before its clock is read the opener waited one
  // time-out for a password prompt this meter does not send.
  EXPECT_NEAR(p->clockOffset, 2 - kRespMs / 1000, 3);

  const auto values = Published();
  const auto of = [&](uint32_t mid) {
    std::vector<Value> out;
    for (const Value& v : values)
      if (v.mid == mid) out.push_back(v);
    return out;
  };
  // The days' energy by tariff and its sum, archived at each day's start.
  ASSERT_EQ(of(Mid(0x40, 16, 1)).size(), 2u);
  EXPECT_EQ(of(Mid(0x40, 16, 1))[0].value, 26);
  EXPECT_EQ(of(Mid(0x40, 16, 1))[0].time, MakeSec(2024, 3, 12, 0, 0, 0));
  EXPECT_EQ(of(Mid(0x40, 16, 1))[1].value, 100);
  EXPECT_EQ(of(Mid(0x40, 16, 1))[1].time, MakeSec(2024, 3, 13, 0, 0, 0));
  // Both monthly reads archive at the start of February.
  EXPECT_EQ(of(Mid(0x50, 3, 1)).size(), 2u);
  // The journal: power off yesterday at 10:00 on every index, on at 10:05.
  const auto power = of(Mid(0xC0, 0, 0));
  ASSERT_GE(power.size(), 2u);
  EXPECT_EQ(power[0].value, 0);
  EXPECT_EQ(power[0].time, MakeSec(2024, 3, 13, 10, 0, 0));
  EXPECT_EQ(power[1].value, 1);
  // The load profile: two records of each day, oldest first.
  const auto channel1 = of(Mid(0x80, 1, 1));
  ASSERT_EQ(channel1.size(), 6u);
  EXPECT_EQ(channel1[0].time, MakeSec(2024, 3, 12, 23, 0, 0));
  EXPECT_EQ(channel1[3].time, MakeSec(2024, 3, 13, 23, 30, 0));
  EXPECT_EQ(channel1[3].value, 101);
  EXPECT_EQ(channel1[5].time, MakeSec(2024, 3, 14, 7, 30, 0));
  // Current values.
  ASSERT_EQ(of(Mid(0, 0, 0)).size(), 1u);
  EXPECT_EQ(of(Mid(0, 0, 0))[0].value, 1234.56);
  EXPECT_EQ(of(Mid(0x10, 1, 0))[0].value, -300);
  EXPECT_EQ(of(Mid(0x20, 3, 0))[0].value, 8);
  const auto last = of(Mid(0xE108, 51, 0));
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].value, 232);
  EXPECT_EQ(of(Mid(0xE108, 12, 0)).size(), 0u);

  int devlogs = 0;
  for (const auto& [type, text] : messages) devlogs += type == MSG_KERNEL && text.rfind("DEVLOGS=1 ", 0) == 0;
  EXPECT_EQ(devlogs, 2 * 80);
}

// The meter's bad answers end the session with their codes; nothing of
// them is published.
TEST(ElvinSessionFailures, BadAnswersEndTheSession) {
  struct Case {
    const char* name;
    std::string script;  // after the sign-on
    const char* result;
    const char* error;
  };
  const std::string clock = Read(0xD000, -1), good = "(" + Stamp(2024, kYday, 9, 0, 0) + ")";
  const std::string badCheck = "send <STX> \"" + good + "\" <ETX> 0x00\n";
  const Case cases[] = {
      {"CorruptClock", clock + Ans("(00G00000)"), "Session unsucessful, ERR=-10 DEV=1", "[-10] Не hex-цифры!"},
      {"ShortClock", clock + Ans("(000000)"), "Session unsucessful, ERR=-10 DEV=1",
       "[-10] 'tRTC' data size is 3, m.b. 4\n"},
      {"WrongCheck", clock + badCheck + clock + badCheck + clock + badCheck, "Session unsucessful, ERR=-7 DEV=1", nullptr},
      {"Silent", clock + clock + clock,
       "Session unsucessful, ERR=-8 DEV=1", nullptr},
      {"ShortEnergies", clock + Ans(good) + Reg(0x0000, -1, Counts({1, 2, 3})), "Session unsucessful, ERR=-10 DEV=1",
       "[-10] Неправильный размер сегмента данных DataEx (12 b)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pm::SessionRig s;
    EXPECT_EQ(s.Session("SERNUMB=ELV123456", 1, REQ_CUR, pm::SessionRig::kAt, c.script + Close()), c.result);
    EXPECT_TRUE(s.Published().empty());
    if (c.error) {
      std::string log;
      for (const auto& [type, text] : s.messages) log += type <= 5 ? text : "";
      EXPECT_NE(log.find(c.error), std::string::npos) << log;
    }
  }
}

}  // namespace
