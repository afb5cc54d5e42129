// The message ring and the value records, as the kernel's polling sees them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "Clock.h"
#include "TestDriver.h"

namespace {

using tst::Drain;
using tst::KernelLines;
using tst::TestDriver;

constexpr uint32_t kNow = 1700000000;

uint32_t Word(const unsigned char* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

class ExtdllRing : public ::testing::Test {
 protected:
  ExtdllRing() : clock_(kNow), use_(&clock_) {}
  ts::FakeClock clock_;  // the writer's pauses cost nothing
  ts::ScopedClock use_;
  TestDriver d_;
};

TEST_F(ExtdllRing, LongTextIsCutAndSmallBuffersStillConsume) {
  std::string longText(2100, 'a');
  d_.DLLMessage(MSG_INFO, "%s", longText.c_str());
  d_.DLLMessage(MSG_NOTE, "%s", std::string(1990, 'b').c_str());
  d_.DLLMessage(MSG_NOTE, "last");

  unsigned char buf[kMsgBuffer];
  ASSERT_EQ(d_.GetDLLMsg(reinterpret_cast<_msgdef*>(buf), sizeof buf), 1);
  EXPECT_EQ(Word(buf), 2055u);
  EXPECT_EQ(Word(buf + 4), uint32_t{MSG_INFO});
  EXPECT_EQ(strlen(reinterpret_cast<char*>(buf + 8)), 2045u);

  // A 512-byte buffer takes 512 bytes of the 2,000-byte record, terminated.
  memset(buf, 0x55, sizeof buf);
  ASSERT_EQ(d_.GetDLLMsg(reinterpret_cast<_msgdef*>(buf), 512), 1);
  EXPECT_EQ(Word(buf), 2000u);
  EXPECT_EQ(strlen(reinterpret_cast<char*>(buf + 8)), 503u);
  EXPECT_EQ(buf[512], 0x55);
  // ... and the record is gone.
  auto rest = Drain(d_);
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].second, "last");
  // A buffer without room for a text takes nothing.
  d_.DLLMessage(MSG_NOTE, "kept");
  EXPECT_EQ(d_.GetDLLMsg(reinterpret_cast<_msgdef*>(buf), 8), 0);
  EXPECT_EQ(Drain(d_).size(), 1u);
}

std::string Numbered(int i, size_t len) {
  char head[16];
  snprintf(head, sizeof head, "%04d", i);
  return head + std::string(len - 4, 'x');
}

TEST_F(ExtdllRing, FullRingWithoutReaderDropsAndFailsTheSession) {
  tst::TraceCapture trace;
  d_.ringWaitMs = 20;  // nobody reads: the wait runs out
  // 127 records of 2,055 bytes fill all but 1,159 bytes of the ring.
  for (int i = 0; i < 127; ++i) d_.DLLMessage(MSG_NOTE, "%s", Numbered(i, 2045).c_str());
  EXPECT_EQ(d_.RingUnread(), 127 * 2055);
  EXPECT_FALSE(trace.Has("ignore"));

  d_.DLLMessage(MSG_NOTE, "%s", Numbered(127, 2045).c_str());  // no room, nothing read: dropped
  EXPECT_TRUE(trace.Has("4 TESTDRV: DLLMessage(): ignore '0127xxx"));
  EXPECT_EQ(d_.RingUnread(), 127 * 2055);
  d_.DLLMessage(MSG_NOTE, "short");  // still fits behind the newest
  EXPECT_EQ(d_.RingUnread(), 127 * 2055 + 15);

  // Once the oldest was read, the unread part moves to the start.
  unsigned char buf[kMsgBuffer];
  ASSERT_EQ(d_.GetDLLMsg(reinterpret_cast<_msgdef*>(buf), sizeof buf), 1);
  EXPECT_STREQ(reinterpret_cast<char*>(buf + 8), Numbered(0, 2045).c_str());
  d_.DLLMessage(MSG_NOTE, "%s", Numbered(128, 2045).c_str());

  auto msgs = Drain(d_);
  ASSERT_EQ(msgs.size(), 128u);
  for (int i = 1; i < 127; ++i) ASSERT_EQ(msgs[static_cast<size_t>(i - 1)].second, Numbered(i, 2045));
  EXPECT_EQ(msgs[126].second, "short");
  EXPECT_EQ(msgs[127].second, Numbered(128, 2045));

  // The lost record makes the session's end a failure, once.
  d_.DLLMessage(MSG_SESSION_OK, "Session sucessful");
  msgs = Drain(d_);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0], std::make_pair(uint32_t{MSG_ERROR}, std::string("DLLMessage(): утеряно 1 сообщений")));
  EXPECT_EQ(msgs[1], std::make_pair(uint32_t{MSG_SESSION_FAIL}, std::string("Session unsucessful")));
  d_.DLLMessage(MSG_SESSION_OK, "Session sucessful");
  EXPECT_EQ(Drain(d_), (std::vector<std::pair<uint32_t, std::string>>{{MSG_SESSION_OK, "Session sucessful"}}));
}

TEST_F(ExtdllRing, FullRingWaitsForTheReaderWhileTheWriterHoldsTheLock) {
  tst::TraceCapture trace;
  constexpr int kCount = 600;  // about four rings of 2,055-byte records
  std::atomic<bool> done{false};
  std::thread writer([&] {
    ExtLock g(&d_, __LINE__);  // a driver writes its values under the lock
    for (int i = 0; i < kCount; ++i) d_.DLLMessage(MSG_NOTE, "%s", Numbered(i, 2045).c_str());
    d_.DLLMessage(MSG_SESSION_OK, "Session sucessful");
    done = true;
  });
  std::vector<int> got;
  uint32_t last = 0;
  unsigned char buf[kMsgBuffer];
  trend recs[8];
  for (bool finished = false; !finished;) {
    finished = done.load();
    d_.GetVar(recs, 8);  // the poller takes the lock for the values as well
    while (d_.GetDLLMsg(reinterpret_cast<_msgdef*>(buf), sizeof buf)) {
      const uint32_t type = Word(buf + 4);
      if (type == MSG_NOTE) got.push_back(atoi(reinterpret_cast<char*>(buf + 8)));
      if (type != MSG_KERNEL) last = type;  // PORT lines come between
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the kernel polls at its own pace
  }
  writer.join();
  ASSERT_EQ(got.size(), size_t{kCount});
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(got[static_cast<size_t>(i)], i);
  EXPECT_EQ(last, uint32_t{MSG_SESSION_OK});
  EXPECT_FALSE(trace.Has("ignore"));
}

TEST_F(ExtdllRing, TypesTraceAndDebugFlag) {
  tst::TraceCapture trace;
  struct Case {
    int type;
    uint32_t recorded;
    bool traced;
  };
  const Case cases[] = {
      {MSG_ERROR, MSG_ERROR, true},      {MSG_WARNING, MSG_WARNING, true}, {MSG_INFO, MSG_INFO, false},
      {MSG_NOTE, MSG_NOTE, false},       {MSG_LOG, MSG_LOG, true},         {MSG_KERNEL, MSG_KERNEL, false},
      {MSG_TRACE | MSG_VTRACE, MSG_TRACE, false}, {-3, static_cast<uint32_t>(-3), true},
  };
  for (const Case& c : cases) {
    std::string text = "type " + std::to_string(c.type);
    d_.DLLMessage(c.type, "%s", text.c_str());
    auto msgs = Drain(d_);
    ASSERT_EQ(msgs.size(), 1u) << c.type;
    EXPECT_EQ(msgs[0].first, c.recorded);
    EXPECT_EQ(trace.Has("4 TESTDRV: " + text + "\n"), c.traced) << c.type;
  }

  // A debug message without the driver flag changes nothing, not even the
  // port's last event.
  d_.DLLMessage(MSG_NOTE, "before");
  unsigned char buf[kMsgBuffer];
  ASSERT_EQ(d_.GetDLLMsg(reinterpret_cast<_msgdef*>(buf), sizeof buf), 1);
  d_.DLLMessage(MSG_DEBUG, "hidden");
  auto port = Drain(d_, true);
  ASSERT_EQ(port.size(), 1u);
  EXPECT_NE(port[0].second.find("before"), std::string::npos);
  d_.flags |= DRV_DEBUG;
  d_.DLLMessage(MSG_DEBUG, "shown");
  EXPECT_EQ(Drain(d_)[0], std::make_pair(uint32_t{MSG_DEBUG}, std::string("shown")));

  // Numbers are printed the C way.
  d_.DLLMessage(MSG_KERNEL, "V=%f", 1.5);
  EXPECT_EQ(Drain(d_)[0].second, "V=1.500000");

  // An instance being destroyed writes nothing.
  d_.dvalid = 0;
  d_.DLLMessage(MSG_INFO, "gone");
  EXPECT_TRUE(Drain(d_).empty());
}

TEST_F(ExtdllRing, PortLineWhenTheRingIsEmpty) {
  tst::TzPin tz("UTC");
  clock_.SetWall(kNow);  // 22:13:20 UTC
  d_.portId = 12;
  d_.DLLMessage(MSG_INFO, "Ждем \"соединения\" от модема GSM на COM1");
  auto msgs = Drain(d_, true);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[1].first, MSG_KERNEL);
  // The first 31 characters of the last text, quotes made apostrophes.
  EXPECT_EQ(msgs[1].second, "PORT=12 EV=\"22:13:20 Ждем 'соединения' от модема GSM\"");
  EXPECT_TRUE(Drain(d_, true).empty());  // the event was cleared

  d_.Trap("Vread");
  msgs = Drain(d_, true);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].second, "PORT=12 EV=\"Trap at Vread\"");

  // The record size counts the text and 10 bytes.
  d_.Event("x");
  unsigned char buf[64];
  ASSERT_EQ(d_.GetDLLMsg(reinterpret_cast<_msgdef*>(buf), sizeof buf), 1);
  EXPECT_EQ(Word(buf), strlen(reinterpret_cast<char*>(buf + 8)) + 10);
}

std::vector<std::pair<int, std::string>> g_vtrace;
int RecordVtrace(int handle, const char* text) {
  g_vtrace.emplace_back(handle, text);
  return 0;
}

TEST_F(ExtdllRing, TraceFlagReachesTheLibrarysTrace) {
  g_vtrace.clear();
  d_.DLLMessage(MSG_TRACE | MSG_VTRACE, "--> 01 02");  // no entry: nothing
  d_.vtraceEntry = &RecordVtrace;
  d_.handle = 5;
  d_.DLLMessage(MSG_TRACE | MSG_VTRACE, "<-- 03");
  d_.DLLMessage(MSG_TRACE, "<-- 04");
  ASSERT_EQ(g_vtrace.size(), 1u);
  EXPECT_EQ(g_vtrace[0], std::make_pair(5, std::string("<-- 03")));
  EXPECT_EQ(Drain(d_).size(), 3u);
  d_.handle = -1;
}

std::vector<std::pair<void*, int>> g_activity;
int RecordActivity(void* owner, int id) {
  g_activity.emplace_back(owner, id);
  return 1;
}

TEST_F(ExtdllRing, ActivityReportedOnlyWhenChanged) {
  g_activity.clear();
  Kernel().ActivityPort = &RecordActivity;
  d_.portId = 3;
  EXPECT_TRUE(Drain(d_, true).empty());
  EXPECT_TRUE(g_activity.empty());
  d_.Touch();
  EXPECT_TRUE(Drain(d_, true).empty());
  ASSERT_EQ(g_activity.size(), 1u);
  EXPECT_EQ(g_activity[0], std::make_pair(static_cast<void*>(static_cast<Sport*>(&d_)), 3));
  Drain(d_, true);
  clock_.Advance(5000);
  d_.Touch();
  Drain(d_, true);
  EXPECT_EQ(g_activity.size(), 2u);
  Kernel().ActivityPort = nullptr;
}

TEST_F(ExtdllRing, WriterAndPollerOnTwoThreads) {
  tst::TraceCapture trace;
  constexpr int kCount = 3000;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < kCount; ++i) d_.DLLMessage(MSG_NOTE, "%s", Numbered(i, 400).c_str());
    done = true;
  });
  std::vector<int> got;
  unsigned char buf[kMsgBuffer];
  for (;;) {
    bool finished = done.load();
    while (d_.GetDLLMsg(reinterpret_cast<_msgdef*>(buf), sizeof buf)) {
      if (Word(buf + 4) == MSG_NOTE) got.push_back(atoi(reinterpret_cast<char*>(buf + 8)));
    }
    if (finished) break;
    std::this_thread::yield();
  }
  writer.join();
  // All of them, in order.
  ASSERT_EQ(got.size(), size_t{kCount});
  for (size_t i = 1; i < got.size(); ++i) ASSERT_LT(got[i - 1], got[i]);
  EXPECT_FALSE(trace.Has("DLLMessage(): ignore"));
}

// ---- the slow writer and the reader

// A writer that holds the instance lock (as a driver publishing values
// does) pauses above two thirds of the ring without shutting the reader
// out: the reader takes messages before the writer lets its lock go.
TEST_F(ExtdllRing, SlowingWriterLetsTheReaderIn) {
  std::atomic<bool> start{false}, read{false};
  std::thread reader([&] {
    while (!start.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    unsigned char buf[kMsgBuffer];
    if (d_.GetDLLMsg(reinterpret_cast<_msgdef*>(buf), sizeof buf)) read = true;
  });
  {
    ExtLock g(&d_, __LINE__);
    const std::string text(2000, 'x');
    while (d_.RingUnread() <= extdll::kRingSlow) d_.DLLMessage(MSG_NOTE, "%s", text.c_str());
    start = true;
    for (int i = 0; i < 30 && !read.load(); ++i) d_.DLLMessage(MSG_NOTE, "%s", text.c_str());
    EXPECT_TRUE(read.load());
  }
  reader.join();
}

// ---- value records

class ExtdllValues : public ExtdllRing {
 protected:
  ExtdllValues() {
    first_ = d_.AddDevInfo(1, "");
    d_.AddVarInfo(1, 501, 0, 'A', 41);
    d_.AddVarInfo(1, 502, 0, 'A', 42);
    second_ = d_.AddDevInfo(2, "");
    d_.AddVarInfo(2, 600, 0, 'D', 43);
  }
  vardef* Var(_devdef* dev, int i) { return &dev->vars[i]; }
  _devdef* first_;
  _devdef* second_;
};

TEST_F(ExtdllValues, FloatValueGoesOutTwice) {
  EXPECT_EQ(d_.FreshVarFlt(Var(first_, 1), 12.5), 1);
  EXPECT_EQ(KernelLines(d_), std::vector<std::string>{"CUR=12.5 OID=42 TM=1700000000 MID=502"});
  EXPECT_EQ(Var(first_, 1)->refreshed, 1u);
  trend recs[4];
  ASSERT_EQ(d_.GetVar(recs, 4), 1);
  EXPECT_EQ(recs[0].kind, TREND_CUR_FLOAT);
  EXPECT_EQ(recs[0].oid, 42u);
  float f;
  uint32_t bits = recs[0].value;
  memcpy(&f, &bits, 4);
  EXPECT_EQ(f, 12.5f);
  EXPECT_EQ(recs[0].time, kNow);
  EXPECT_EQ(d_.GetVar(recs, 4), 0);

  // An integer stored after a float that was not yet taken is an integer.
  d_.FreshVarFlt(Var(first_, 1), 1.5);
  d_.FreshVar(Var(first_, 1), 7);
  ASSERT_EQ(d_.GetVar(recs, 4), 1);
  EXPECT_EQ(recs[0].kind, TREND_CUR);
  EXPECT_EQ(recs[0].value, 7u);

  // FreshVarDbl only sends the line.
  EXPECT_EQ(d_.FreshVarDbl(Var(second_, 0), -0.5), 1);
  EXPECT_EQ(KernelLines(d_).back(), "CUR=-0.5 OID=43 TM=1700000000 MID=600");
  EXPECT_EQ(d_.GetVar(recs, 4), 0);
  EXPECT_EQ(d_.FreshVar(nullptr, 1), 0);
  EXPECT_EQ(d_.FreshVarDbl(nullptr, 1), 0);
  EXPECT_EQ(d_.FreshVarFlt(nullptr, 1), 0);
}

TEST_F(ExtdllValues, CurrentThenArchiveInOrder) {
  clock_.Advance(1000);
  d_.FreshVar(Var(first_, 0), 1);
  d_.FreshVar(Var(first_, 1), 2);
  d_.FreshVar(Var(second_, 0), 3);
  d_.AddArc(first_, Var(first_, 0), 10, 500);
  d_.AddArc(first_, Var(first_, 0), 11, 900);
  d_.AddArc(first_, Var(first_, 1), 12, 700);
  EXPECT_EQ(first_->arcTime, 900u);

  // Capacity 1: one record a call; devices newest first, then object order.
  std::vector<std::pair<uint16_t, uint32_t>> seen;
  trend rec;
  for (int i = 0; i < 6; ++i) {
    ASSERT_EQ(d_.GetVar(&rec, 1), 1);
    seen.emplace_back(uint16_t{rec.kind}, uint32_t{rec.value});
  }
  EXPECT_EQ(d_.GetVar(&rec, 1), 0);
  const std::vector<std::pair<uint16_t, uint32_t>> want = {
      {TREND_CUR, 3}, {TREND_CUR, 1}, {TREND_CUR, 2}, {TREND_ARC, 10}, {TREND_ARC, 11}, {TREND_ARC, 12}};
  EXPECT_EQ(seen, want);

  // A larger array takes what fits; the rest stays in order.
  for (uint32_t i = 0; i < 250; ++i) d_.AddArc(second_, Var(second_, 0), i, kNow + i);
  trend recs[100];
  ASSERT_EQ(d_.GetVar(recs, 100), 100);
  EXPECT_EQ(recs[99].value, 99u);
  ASSERT_EQ(d_.GetVar(recs, 100), 100);
  EXPECT_EQ(recs[0].value, 100u);
  EXPECT_EQ(recs[0].oid, 43u);
  EXPECT_EQ(recs[0].time, kNow + 100);
  EXPECT_EQ(d_.GetVar(recs, 100), 50);
  EXPECT_EQ(d_.AddArc(nullptr, Var(second_, 0), 1, 1), 0);
}

TEST_F(ExtdllValues, ArchiveLine) {
  EXPECT_EQ(d_.AddArcFlt(first_, Var(first_, 0), 12.5, 1600000000, 16), 1);
  EXPECT_EQ(d_.AddArcFlt(first_, Var(first_, 1), -3.0, 1600000900, 0), 1);
  EXPECT_EQ(d_.AddArcFlt(first_, nullptr, 1, 1, 0), 0);
  EXPECT_EQ(KernelLines(d_), (std::vector<std::string>{"ARC=12.5 OID=41 TM=1600000000 ATTR=16 MID=501",
                                                       "ARC=-3 OID=42 TM=1600000900 ATTR=0 MID=502"}));
}

TEST_F(ExtdllValues, ValuesThatCameAsFloatsAreFiledWithTheirShortText) {
  d_.FreshVarDbl(Var(second_, 0), 0.10125f);
  d_.FreshVarFlt(Var(first_, 1), 0.10125f);
  d_.AddArcFlt(first_, Var(first_, 0), 0.10125f, 1600000000, 0);
  EXPECT_EQ(KernelLines(d_), (std::vector<std::string>{"CUR=0.10125 OID=43 TM=1700000000 MID=600",
                                                       "CUR=0.10125 OID=42 TM=1700000000 MID=502",
                                                       "ARC=0.10125 OID=41 TM=1600000000 ATTR=0 MID=501"}));
}

TEST_F(ExtdllValues, ModemLine) {
  d_.portId = 4;
  d_.ModemKey("STATE", "%s; соединение прервано [%d]", "Порт \"COM2\"", -3);
  EXPECT_EQ(KernelLines(d_),
            std::vector<std::string>{"MODEM=4 KEY=STATE TXT=\"Порт 'COM2'; соединение прервано [-3]\""});
  char line[32];
  snprintf(line, sizeof line, kLinePortConnected, 1);
  EXPECT_STREQ(line, "PORTCONNECTED=1");
}

}  // namespace
