// The end of a device's session as a reader of the log or of `tesmora
// poll`'s output finds it: each family's own text first, then the device and
// the reason; and the stop: no session begins once it is asked, and a
// session under way ends with its end code and its one 101.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Clock.h"
#include "TestDriver.h"

namespace {

using tst::TestDriver;

// The number of end messages in the ring.
int Ends(TestDriver& d) {
  int n = 0;
  for (auto& m : tst::Drain(d)) n += m.first == MSG_SESSION_OK || m.first == MSG_SESSION_FAIL;
  return n;
}

// The one end message the driver sent.
std::pair<uint32_t, std::string> TheEnd(TestDriver& d) {
  std::pair<uint32_t, std::string> end{0, ""};
  int n = 0;
  for (auto& m : tst::Drain(d))
    if (m.first == MSG_SESSION_OK || m.first == MSG_SESSION_FAIL) {
      end = m;
      ++n;
    }
  EXPECT_EQ(n, 1);
  return end;
}

TEST(SessionEndTexts, EachFamilysTextComesFirst) {
  ts::FakeClock clock(1700000000);
  ts::ScopedClock use(&clock);
  enum Form { kCode, kPlain, kReason };
  struct Case {
    Form form;
    const char* reason;  // stated with EndReason, or none
    const char* expected;
  } cases[] = {
      {kCode, nullptr, "Session unsucessful, ERR=-10 DEV=5 [-10] Нет ответа"},
      {kCode, "line never quiet", "Session unsucessful, ERR=-10 DEV=5 line never quiet; [-10] Нет ответа"},
      {kPlain, nullptr, "Session unsucessful, DEV=5 ERR=-10 [-10] Нет ответа"},
      {kReason, "can't open port", "Session unsucessful, can't open port, DEV=5 ERR=-10 [-10] Нет ответа"},
      {kReason, nullptr, "Session unsucessful, ERR=-10 DEV=5 [-10] Нет ответа"},
  };
  for (const Case& c : cases) {
    TestDriver d;
    d.endNamesCode = c.form != kPlain;
    d.endReasonLeads = c.form == kReason;
    _devdef* dev = d.AddDevInfo(5, "");
    d.AddDevInfoEx(dev);
    ASSERT_TRUE(d.SessionBegin(dev));
    if (c.reason) d.EndReason(dev, -12, "%s", c.reason);
    d.SesErr(-10, "Нет ответа");
    d.SessionEnd(dev, -10);
    const auto end = TheEnd(d);
    EXPECT_EQ(end.first, MSG_SESSION_FAIL);
    EXPECT_EQ(end.second, c.expected);
    // A reader that looks for the family's own text finds it at the start.
    int code = 0;
    if (c.form == kCode || (c.form == kReason && !c.reason)) {
      EXPECT_EQ(std::sscanf(end.second.c_str(), "Session unsucessful, ERR=%d", &code), 1) << end.second;
      EXPECT_EQ(code, -10);  // a failed read's code stands; a reason only turns a success into -12
    } else if (c.form == kReason) {
      EXPECT_EQ(end.second.rfind(std::string("Session unsucessful, ") + c.reason, 0), 0u) << end.second;
    } else {
      EXPECT_EQ(end.second.rfind("Session unsucessful, DEV=5 ", 0), 0u) << end.second;
    }
  }
  // A success names its device behind the family's text as well.
  TestDriver d;
  _devdef* dev = d.AddDevInfo(6, "");
  d.AddDevInfoEx(dev);
  d.SessionBegin(dev);
  d.SessionEnd(dev, 1);
  EXPECT_EQ(TheEnd(d), std::make_pair(uint32_t{MSG_SESSION_OK}, std::string("Session sucessful, DEV=6")));
}

// A session whose messages the kernel did not all get fails, and the end
// code it posted (object 502) says the same as its end message; a family
// that posts no end code gets none.
TEST(SessionEndTexts, AnEndThatLostMessagesFailsAndItsPostedCodeSaysSo) {
  ts::FakeClock clock(1700000000);
  ts::ScopedClock use(&clock);
  for (const bool posts : {true, false}) {
    SCOPED_TRACE(posts ? "posts its end code" : "posts none");
    TestDriver d;
    _devdef* dev = d.AddDevInfo(5, "SERNUMB=A");
    d.AddDevInfoEx(dev);
    ASSERT_TRUE(d.SessionBegin(dev));
    d.ringWaitMs = 1;  // nobody reads: the wait runs out
    for (int i = 0; i < 128; ++i) d.DLLMessage(MSG_NOTE, "%s", std::string(2045, 'x').c_str());  // the last is lost
    tst::Drain(d);
    if (posts) d.CheckStdParameter(dev, 1, 502);  // the family's own result: done
    EXPECT_EQ(d.SessionEnd(dev, 1), -9);
    const auto end = TheEnd(d);
    EXPECT_EQ(end.first, MSG_SESSION_FAIL);
    EXPECT_EQ(end.second.rfind("Session unsucessful, ERR=-9 DEV=5 ", 0), 0u) << end.second;
    std::vector<double> codes;
    for (const tst::Published& p : d.published)
      if (p.mid == 502) codes.push_back(p.value);
    if (posts) {
      ASSERT_FALSE(codes.empty());
      EXPECT_EQ(codes.back(), -9);
    } else {
      EXPECT_TRUE(codes.empty());
    }
  }
}

// Once the stop is asked no session begins; a session under way ends with
// its end code posted (501 pulse, 502 code) and its one 101 saying why.
TEST(SessionEndTexts, TheStopEndsWhatIsUnderWayAndBeginsNothing) {
  ts::FakeClock clock(1700000000);
  ts::ScopedClock use(&clock);
  TestDriver d;
  _devdef* under = d.AddDevInfo(1, "SERNUMB=A");
  d.AddDevInfoEx(under);
  _devdef* idle = d.AddDevInfo(2, "SERNUMB=B");
  d.AddDevInfoEx(idle);
  under->req = REQ_CUR;
  ASSERT_TRUE(d.SessionBegin(under));
  d.stop = 1;
  EXPECT_FALSE(d.SessionBegin(idle));
  d.EndCutSessions("the server stopped");
  EXPECT_EQ(under->req, 0);
  EXPECT_EQ(TheEnd(d), std::make_pair(uint32_t{MSG_SESSION_FAIL},
                                      std::string("Session unsucessful, ERR=-12 DEV=1 the server stopped")));
  bool code = false;
  for (const tst::Published& p : d.published)
    if (p.mid == 502) code = p.value == -12;
  EXPECT_TRUE(code);
  // Ended once: the driver's own end later sends nothing more.
  d.SessionEnd(under, 1);
  EXPECT_EQ(Ends(d), 0);
  d.EndCutSessions("again");
  EXPECT_EQ(Ends(d), 0);
}

}  // namespace
