// Whole sessions of meters in programming mode on a pseudo-terminal: the
// poll thread runs the start reads, the stored and current values and the
// session end against a scripted meter; the meter is signed on as the
// session opener leaves it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "SessionRig.h"
#include "session/Steps.h"
#include "times.h"

namespace {

using namespace pm;

std::string Hex32Text(uint32_t v) {
  char s[12];
  snprintf(s, sizeof s, "%08X", v);
  return s;
}

class ProgSession : public ::testing::Test, public SessionRig {};

TEST_F(ProgSession, ZmdProfileAndLogbookFromTheReadPointer) {
  const uint32_t from = MakeSec(2024, 3, 13, 10, 7, 0);
  const std::string script =
      Req("R2", "D110()") + Ans("D110(12345678)") + Req("R2", "C003()") + Ans("C003(240314090010)") +
      Req("R5", "P.01(02403131007;02403140000)") +
      Ans("P.01(0240313101500)(00)(15)(1)(1.5)(kW)\\r\\n(0.5)\\r\\n(0.7)\\r\\n") +
      Req("R5", "P.01(02403140000;02403150000)") + Ans("P.01(0240314000000)(00)(15)(1)(1.5)(kW)\\r\\n(0.9)\\r\\n") +
      Req("R5", "P.98(;)") + Ans("P.98(0240313100800)(00)()(1)(0.0.0)()(17)\\r\\n") + kClose;
  EXPECT_EQ(Session("SERNUMB=LGZ12345678", 9, REQ_ARC, from, script), "Session sucessful, DEV=1");
  EXPECT_STREQ(p->serial, "LGZ12345678");
  EXPECT_TRUE(p->clockKnown);
  const auto values = Published();
  std::vector<double> profile;
  for (const Value& v : values)
    if (v.mid == 1) profile.push_back(v.value);
  EXPECT_EQ(profile, (std::vector<double>{0.5, 0.7, 0.9}));
  bool logbook = false;
  for (auto& [type, text] : messages) logbook |= type == MSG_KERNEL && text.rfind("DEVLOGS=1 ", 0) == 0;
  EXPECT_TRUE(logbook);
}

// An LZQJ-XC read from the pointer (13 March, 00:00 in Berlin) walks the
// days on the meter's clock: each day its profiles 1 and 2 (UTC times), a
// day passed only once it was over on the meter, none asked that is still
// to come on it; then its four logbooks, each once. With the meter's clock
// ten hours behind (13 March, 23:00) that day is read so far and stays due,
// and 14 March is not asked; an hour behind, both days are read and the
// pointer moves past each profile of 13 March. A logbook the meter refuses
// ends the session failed, and none is asked after it. The logbooks a
// later session was handed as read last time (98 and 200) are asked after
// the others. A profile 1 that does not read hides not profile 2 of its
// day: it is asked and filed, and the day is set aside.
TEST(ProgSessionLzqjxc, ProfilesDayByDayOnTheMetersClockThenEachLogbook) {
  struct Case {
    const char* what;
    const char* clock;  // the meter's clock, YYMMDDhhmmss
    bool fourteenth;    // 14 March asked
    std::vector<std::string> pointers;  // the pointer lines, in order
    const char* refused;  // the logbook the meter refuses ("" none)
    bool ok;
    std::vector<WalkPos> handed = {};  // the logbooks' turns the kernel keeps
    std::vector<std::string> books = {"98", "200", "210", "211"};  // in the order asked
    bool badFirst = false;  // profile 1 of 13 March answers with a wrong check byte
  };
  // Midnight of 13 and 14 March in Berlin.
  const uint32_t d13 = 1710284400, d14 = 1710370800;
  const std::string ptr = "READPTR=1 TM=";
  const Case cases[] = {
      {"ten hours behind", "240313230000", false, {}, "", true},
      {"an hour behind", "240314080000", true,
       {ptr + std::to_string(d14 - 1), ptr + std::to_string(d14)}, "", true},
      {"an hour behind, logbook 200 refused", "240314080000", true,
       {ptr + std::to_string(d14 - 1), ptr + std::to_string(d14)}, "200", false},
      {"an hour behind, 98 and 200 read last time", "240314080000", true,
       {ptr + std::to_string(d14 - 1), ptr + std::to_string(d14)}, "", true,
       {{steps::kLogbookArchive, d13 + 100}, {steps::kLogbookArchive + 1, d13 + 200}},
       {"210", "211", "98", "200"}},
      // Profile 1 unreadable: profile 2 of the day is still asked and
      // filed, the pointer never stands past profile 1 before the day is
      // set aside, and the session ends -12 naming the day.
      {"an hour behind, profile 1 of 13 March unreadable", "240314080000", true, {ptr + std::to_string(d14)}, "",
       false, {}, {}, true},
  };
  const auto profile = [](int n, const std::string& day) {
    return Ans("P.0" + std::to_string(n) + "(0" + day + "000000)(00)(15)(1)(1.5)(kW)\\r\\n(0.5)\\r\\n");
  };
  size_t allFour = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    struct R : ::testing::Test, SessionRig {
      void TestBody() override {}
    } r;
    r.walk.pos = c.handed;
    std::string script = Req("R5", "0.0.0()") + Ans("0.0.0(12345678)") + Req("R2", "C003()") +
                         Ans(std::string("C003(") + c.clock + ")") + kClose;  // opened once more
    for (int n : {1, 2}) {
      const std::string ask = Req("R5", "P.0" + std::to_string(n) + "(22403122300;22403132300)");
      if (n == 1 && c.badFirst)
        script += ask + "send <STX> \"P.01(0240313000000)(00)(15)(1)(1.5)(kW)\\r\\n(0.5)\\r\\n\" <ETX> 0x00\n";
      else
        script += ask + profile(n, "240313");
    }
    if (c.fourteenth)
      for (int n : {1, 2})
        script += Req("R5", "P.0" + std::to_string(n) + "(22403132300;22403142300)") + profile(n, "240314");
    // A walk that set a day aside asks no logbook.
    for (const std::string& book : c.books) {
      if (c.badFirst) break;
      script += Req("R5", "P." + book + "(;)");
      if (book == c.refused) {
        script += "send <NAK>\n";
        break;
      }
      script += Ans("P." + book + "(0240313100800)(00)()(1)(0.0.0)()(17)\\r\\n");
    }
    const std::string result = r.Session("SERNUMB=EMH12345678", 42, REQ_ARC, d13, script + kClose);
    if (c.ok) {
      EXPECT_EQ(result, "Session sucessful, DEV=1");
    } else {
      EXPECT_EQ(result.rfind("Session unsucessful, ", 0), 0u) << result;
    }
    size_t filed = 0;
    for (const Value& v : r.Published()) filed += v.value == 0.5 ? 1 : 0;
    if (!c.badFirst && c.ok && c.fourteenth) allFour = filed;  // the four profiles read
    if (c.badFirst) {
      EXPECT_NE(result.find("ERR=-12"), std::string::npos) << result;
      bool said = false;
      for (auto& [type, text] : r.messages) said |= text.find("1 days set aside: 13.03.2024") != std::string::npos;
      EXPECT_TRUE(said);
      // Profile 2 of 13 March filed beside both of 14 March.
      EXPECT_GT(filed, 0u);
      EXPECT_EQ(filed * 4, allFour * 3);
    }
    std::vector<std::string> pointers;
    for (auto& [type, text] : r.messages)
      if (type == MSG_KERNEL && text.rfind(ptr, 0) == 0) pointers.push_back(text.substr(0, text.find(' ', ptr.size())));
    EXPECT_EQ(pointers, c.pointers);
  }
}

TEST_F(ProgSession, IndigoCurrentData) {
  std::string e400;
  for (int i = 0; i < 9; i++) e400 += Hex32Text(100000 * (i + 1));
  for (int k = 0; k < 7; k++) e400 += "0064";
  e400 += "32";
  const std::string set0 = HexOf(std::string(10, '\0') + "\x03" + std::string(18, '\0') +
                                 std::string("\xFF\xFF\xFF\x00", 4) + std::string(5, '\xFF'));
  std::string regs;
  for (int i = 0; i < 12; i++) regs += Hex32Text(12345);
  const auto read = [](const char* reg, const std::string& data) {
    return Req("R1", std::string(reg) + "(0001)") + Ans(std::string(reg) + "(" + data + ")");
  };
  const std::string script =
      read("C100", HexOf(std::string("SN0000012345") + "INDIGO+        ")) + read("C200", "00001C20") +
      read("C600", "0123") + read("C701", HexOf("240314100000")) + read("C900", "00000000") +
      read("D300", std::string(50, '0')) + read("DF00", "05") + read("E400", e400) + read("CE00", set0) +
      read("CA00", regs.substr(0, 88)) + read("CC00", regs.substr(0, 96)) + read("CD00", regs.substr(0, 32)) + kClose;
  EXPECT_EQ(Session("SERNUMB=SN0000012345", 2, REQ_CUR, kAt, script), "Session sucessful, DEV=1");
  EXPECT_STREQ(p->model, "INDIGO+");
  EXPECT_NEAR(p->clockOffset, 3600, 3);
  const auto values = Published();
  // C200: 2 hours; E400: 17; CA00: 11; CC00: the fourth demand register and
  // indexes 8 and 9; CD00: 4.
  EXPECT_EQ(values.size(), 1u + 17 + 11 + 4 + 4);
  ASSERT_FALSE(values.empty());
  EXPECT_EQ(values[0].value, 2);
  EXPECT_EQ(values[1].value, 1.0);  // 100000 with no set read yet: five decimals
}

// The meter's bad answers end the session with the read's code, and nothing
// of that answer is published.
TEST(ProgSessionFailures, BadAnswersEndTheSession) {
  struct Case {
    const char* name;
    std::string answer;  // to the C003 read
    const char* result;
  };
  const std::string req = Req("R2", "C003()");
  const Case cases[] = {
      {"Short", req + Ans("C003(2403141000)"), "Session unsucessful, ERR=-10 DEV=1"},
      {"Corrupt", req + Ans("C003 240314100000"), "Session unsucessful, ERR=-10 DEV=1"},
      {"WrongBcc", req + "send <STX> \"C003(240314100000)\" <ETX> 0x00\n" + req +
                       "send <STX> \"C003(240314100000)\" <ETX> 0x00\n" + req +
                       "send <STX> \"C003(240314100000)\" <ETX> 0x00\n",
       "Session unsucessful, ERR=-7 DEV=1"},
      {"Silent", req + req + req,
       "Session unsucessful, ERR=-8 DEV=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionRig s;
    const std::string script = Req("R2", "D110()") + Ans("D110(12345678)") + c.answer + kClose;
    EXPECT_EQ(s.Session("SERNUMB=LGZ12345678", 9, REQ_ARC, SessionRig::kAt, script), c.result);
    EXPECT_FALSE(s.p->clockKnown);
    EXPECT_TRUE(s.Published().empty());
  }
}

// The same sessions with the session opener signing the meter on.
TEST_F(ProgSession, ZmdSignedOnByTheOpener) {
  signedOn = false;
  const std::string script = SignOn("/LGZ5ZMR110CR.K53") + Req("R2", "D110()") + Ans("D110(12345678)") +
                             Req("R2", "C003()") + Ans("C003(240314090010)") +
                             Req("R5", "P.01(02403140000;02403150000)") +
                             Ans("P.01(0240314000000)(00)(15)(1)(1.5)(kW)\\r\\n(0.9)\\r\\n") + Req("R5", "P.98(;)") +
                             Ans("P.98(0240313100800)(00)()(1)(0.0.0)()(17)\\r\\n") + kClose;
  EXPECT_EQ(Session("SERNUMB=LGZ12345678", 9, REQ_ARC, MakeSec(2024, 3, 14, 0, 0, 0), script), "Session sucessful, DEV=1");
  EXPECT_EQ(p->type, 9u);
  std::vector<double> profile;
  for (const Value& v : Published())
    if (v.mid == 1) profile.push_back(v.value);
  EXPECT_EQ(profile, (std::vector<double>{0.9}));
}

TEST_F(ProgSession, IndigoWithoutPasswordSignedOnByTheOpener) {
  signedOn = false;
  const auto read = [](const char* reg, const std::string& data) {
    return Req("R1", std::string(reg) + "(0001)") + Ans(std::string(reg) + "(" + data + ")");
  };
  std::string e400;
  for (int i = 0; i < 9; i++) e400 += Hex32Text(100000);
  e400 += std::string(28, '0') + "32";
  const std::string script =
      SignOn("/SLB5IND") + read("C100", HexOf(std::string("SN0000012345") + "INDIGO+        ")) +
      read("C200", "00001C20") + read("C600", "0123") + read("C701", HexOf("240314100000")) +
      read("C900", "00000000") + read("D300", std::string(50, '0')) + read("DF00", "05") + read("E400", e400) +
      read("CE00", std::string(76, '0')) + read("CA00", std::string(88, '0')) + read("CC00", std::string(96, '0')) +
      read("CD00", std::string(32, '0')) + kClose;
  EXPECT_EQ(Session("SERNUMB=SN0000012345", 2, REQ_CUR, kAt, script), "Session sucessful, DEV=1");
  EXPECT_EQ(p->type, 2u);
  EXPECT_STREQ(p->model, "INDIGO+");
  const auto values = Published();
  ASSERT_FALSE(values.empty());
  EXPECT_EQ(values[0].value, 2);  // C200: two hours
}

}  // namespace

namespace {

using namespace pm;

// A short serial in register 0xD110 is the serial the readout gives: zeros
// in front, so the meter is the configured one.
TEST_F(ProgSession, ShortSerialOfTheZmdIsPaddedWithZeros) {
  const std::string script = Req("R2", "D110()") + Ans("D110(1234)") + Req("R2", "C003()") +
                             Ans("C003(240314090010)") + Req("R5", "P.01(02403140000;02403150000)") +
                             Ans("P.01(0240314000000)(00)(15)(1)(1.5)(kW)\\r\\n(0.9)\\r\\n") + Req("R5", "P.98(;)") +
                             Ans("P.98(0240313100800)(00)()(1)(0.0.0)()(17)\\r\\n") + kClose;
  EXPECT_EQ(Session("SERNUMB=LGZ00001234", 9, REQ_ARC, MakeSec(2024, 3, 14, 0, 0, 0), script), "Session sucessful, DEV=1");
  EXPECT_STREQ(p->serial, "LGZ00001234");
}

// The line switch's stop list at the session end: its failure is logged,
// and the session keeps its own error.
TEST_F(ProgSession, AFailedStopListKeepsTheSessionsError) {
  const std::string script = Req("R2", "D110()") + Ans("D110(12345678)") + Req("R2", "C003()") +
                             Ans("C003(2403141000)") + kClose +
                             "expect 0x2440404024242440 0x0300\nsend \"@\" 0x0301\n";
  EXPECT_EQ(Session("SERNUMB=LGZ12345678 MX16STOP=@5!3", 9, REQ_ARC, kAt, script), "Session unsucessful, ERR=-10 DEV=1");
  const auto info = OfType(messages, MSG_INFO);
  ASSERT_FALSE(info.empty());
  EXPECT_EQ(info.back(), "[-10] Неправильный формат времени");
  EXPECT_NE(Log(messages).find("MX16 CLOSE /a3 - answer was 40 03 01"), std::string::npos);
}

}  // namespace
