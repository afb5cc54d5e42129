// A stop of the server while a driver session hands values over: what the
// server took before the stop is stored, what the session took from its
// driver is posted (never dropped) and filed by the next server.
#include <signal.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>

#include "Clock.h"
#include "tests/FastClock.h"
#include "TestKit.h"
#include "drivers/RunDLL.h"
#include "base/Tesmora.h"
#include "cache/PostRing.h"
#include "db/quvblock.h"
#include "db/quvdb.h"
#include "main/MainTred.h"
#include "tests/DriverSessionFixture.h"
#include "tests/ServerFixture.h"

namespace {

class SessionStop : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    QuvInstallOdbc();
    ASSERT_NE(S().lib, nullptr) << dlerror();
    S().reset();
    Sql(DbFile("TESMORACNF"), R"(
INSERT INTO TB_Modems(ModId,Name,Port,Speed,Mode,UsageType) VALUES (3,'Port three',1,9600,'T','N');
INSERT INTO TB_Connections(ConnId,Name,ModId,DLL,IniStr) VALUES (20,'Script',3,'DrvScript.dll','');
INSERT INTO TB_Devices(DevId,IsBranch,SerialNumb,Name,ConnId,ConnStr,IsActive,Flags) VALUES
 (30,0,'SN30','Meter',20,'ADDR=1',1,0);
INSERT INTO TB_Objects(ObjId,Type,DevId,Name,MemInd,Period,Koeff,DisableTrend) VALUES (40,1,30,'Voltage',1,0,1,0);
)");
    HandOver();
    plugins_ = std::make_unique<tk::EnvGuard>("TESMORA_PLUGINS", (tk::BuildDir() + "/lib").c_str());
  }
  void TearDown() override {
    plugins_.reset();
    ServerTest::TearDown();
  }
  // Archive values i of parameter 40 at t0 + i, for i in [from, to).
  void Values(uint32_t from, uint32_t to) const {
    for (uint32_t i = from; i < to; ++i) S().value(TREND_ARC, 40, i, t0_ + i);
  }
  static void Pump(_dlldef* s) {
    int code = 0;
    char buf[256];
    while (S().pending() > 0) ASSERT_GE(DLL_CheckMsg(s, &code, buf, sizeof buf), 0);
  }
  // The stored values of parameter 40 in [t0, t0 + n), value by time.
  std::map<uint32_t, double> Stored(uint32_t n) const { return StoredFrom(t0_, n); }
  // The same in [from, from + n).
  static std::map<uint32_t, double> StoredFrom(uint32_t from, uint32_t n) {
    std::map<uint32_t, double> out;
    tesmora d;
    EXPECT_EQ(d.Open("Tesmora"), 1);
    EXPECT_EQ(d.Trend(40u, from, from + n, 0), 1);
    while (d.Fetch() == 0) out[static_cast<uint32_t>(d.GetInt(1))] = d.GetDouble(2);
    d.Close();
    return out;
  }
  std::map<uint32_t, double> Expected(uint32_t from, uint32_t to) const {
    std::map<uint32_t, double> out;
    for (uint32_t i = from; i < to; ++i) out[t0_ + i] = i;
    return out;
  }

  const uint32_t t0_ = static_cast<uint32_t>(ts::Now()) / 3600 * 3600 - 86400;
  std::unique_ptr<tk::EnvGuard> plugins_;
};

TEST_F(SessionStop, ASigtermWhileADriverHandsValuesOverLeavesEveryValueTakenBeforeItInTheStore) {
  Start();
  int err = 0;
  _dlldef* s = DLL_Open(20, &err, nullptr);
  ASSERT_NE(s, nullptr) << err;
  // Handed over to the server before the stop (a device's session end files them).
  Values(0, 300);
  S().message(MSG_SESSION_OK, "Session sucessful");
  Pump(s);
  // Taken from the driver, waiting in the session's batch.
  Values(300, 600);
  Pump(s);
  // Still in the driver when the stop comes: more than one take.
  Values(600, 850);
  ASSERT_EQ(kill(host_->pid(), SIGTERM), 0);
  ASSERT_TRUE(tk::WaitFor([] { return std::atomic_ref<uint32_t>(TsShared().bShutdown).load() != 0; }, 30000));
  int code = 0;
  char buf[256];
  EXPECT_EQ(DLL_CheckMsg(s, &code, buf, sizeof buf), -1);  // the pump ends at the stop
  // What the driver hands over until the session is closed is taken too.
  Values(850, 1100);
  EXPECT_EQ(DLL_Close(s), 1);
  EXPECT_EQ(S().pending(), 0) << TraceRing();
  EXPECT_EQ(host_->Wait(), 0) << LogText();
  host_.reset();
  // What the server took before the stop is stored; the rest may wait in
  // the ring for the next start.
  const std::map<uint32_t, double> first = Stored(300);
  EXPECT_EQ(first, Expected(0, 300)) << LogText();

  Start();
  ASSERT_TRUE(tk::WaitFor([] { return CashQue->nPost == 0 && CurCashSeeStored(); }, 30000));
  Stop();
  const std::map<uint32_t, double> all = Stored(1100);
  EXPECT_EQ(all.size(), 1100u);
  EXPECT_EQ(all, Expected(0, 1100));
}

class SessionStopTick : public SessionStop, public ::testing::WithParamInterface<uint64_t> {};

// The server stops while the session waits for room in a full ring: the
// stopping server still takes posts, so the session's wait goes on (whatever
// the tick's parity) and it hands every value over; the next start files them.
TEST_P(SessionStopTick, ASessionWaitingForRoomAtAStopHandsEveryValueOver) {
  ParityClock clock(GetParam());
  ts::ScopedClock scoped(&clock);
  Start();
  int err = 0;
  _dlldef* s = DLL_Open(20, &err, nullptr);
  ASSERT_NE(s, nullptr) << err;
  ASSERT_EQ(RefreshCash(2), 1);
  auto occupied = [] { return std::atomic_ref<uint32_t>(CashQue->nPost).load() + PostJournalUnsaved(); };
  while (occupied() < kPostHigh) ASSERT_EQ(CurCashPost(40, t0_ - 1, 0.0, 0), 1);
  Values(0, 1500);  // more than a batch holds
  S().message(MSG_SESSION_OK, "Session sucessful");
  int result = -2;
  std::thread session([&] {
    int code = 0;
    char buf[256];
    result = DLL_CheckMsg(s, &code, buf, sizeof buf);
  });
  struct Join {
    std::thread& t;
    ~Join() {
      if (t.joinable()) t.join();
    }
  } join{session};
  // Its first full batch waits for room.
  const uint64_t waits = clock.sleeps.load();
  ASSERT_TRUE(tk::WaitFor([&] { return clock.sleeps.load() >= waits + 100; }, 30000));
  ASSERT_EQ(kill(host_->pid(), SIGTERM), 0);
  ASSERT_TRUE(tk::WaitFor([] { return std::atomic_ref<uint32_t>(TsShared().bShutdown).load() != 0; }, 30000));
  // The session has seen the stop (a few of its 50-ms steps) before room is made.
  const uint64_t seen = clock.sleeps.load();
  ASSERT_TRUE(tk::WaitFor([&] { return clock.sleeps.load() >= seen + 300; }, 30000));
  ASSERT_EQ(RefreshCash(3), 1);
  session.join();
  EXPECT_EQ(DLL_Close(s), 1) << TraceRing();
  EXPECT_EQ(DLL_CloseLeft(), 0u);
  EXPECT_EQ(host_->Wait(), 0) << LogText();
  host_.reset();

  Start();
  ASSERT_TRUE(tk::WaitFor([] { return CashQue->nPost == 0 && CurCashSeeStored(); }, 30000));
  Stop();
  EXPECT_EQ(Stored(1500), Expected(0, 1500));
}

INSTANTIATE_TEST_SUITE_P(Ticks, SessionStopTick, ::testing::Values(uint64_t{0}, uint64_t{1}),
                         [](const auto& info) { return info.param ? std::string("Odd") : std::string("Even"); });

// The server killed (no stop) while a session waits for room in a full ring:
// the wait ends within its bound, the session keeps what it could not hand
// over (none dropped, more than a batch holds), and its close fails, naming
// the count.
TEST_F(SessionStop, AKilledServerEndsTheSessionsWaitForRoomAndItsCloseFails) {
  Start();
  int err = 0;
  _dlldef* s = DLL_Open(20, &err, nullptr);
  ASSERT_NE(s, nullptr) << err;
  ASSERT_EQ(RefreshCash(2), 1);
  auto occupied = [] { return std::atomic_ref<uint32_t>(CashQue->nPost).load() + PostJournalUnsaved(); };
  while (occupied() < kPostHigh) ASSERT_EQ(CurCashPost(40, t0_ - 1, 0.0, 0), 1);
  ASSERT_EQ(kill(host_->pid(), SIGKILL), 0);
  EXPECT_EQ(host_->Wait(), 128 + SIGKILL);
  host_.reset();
  ts::FakeClock clock(ts::Now());
  ts::ScopedClock scoped(&clock);
  Values(0, 2500);
  Pump(s);
  S().message(MSG_SESSION_OK, "Session sucessful");
  int code = 0;
  char buf[256];
  EXPECT_EQ(DLL_CheckMsg(s, &code, buf, sizeof buf), 1);
  const uint64_t t0 = clock.MonotonicMs();
  EXPECT_EQ(DLL_Close(s), 0);
  EXPECT_EQ(DLL_CloseLeft(), 2500u);
  // Each hand-over tried waits 10 s for a server at most (the close's own
  // drain and pauses besides).
  EXPECT_LE(clock.MonotonicMs() - t0, 3 * 10000u + kCloseDrainMs + 1000) << TraceRing();
  EXPECT_NE(LogText().find("DLL_Close(connid=20): сервер не принял 2500 значений"), std::string::npos) << LogText();
}

// A session closed at once while its driver still holds more values than
// the ring has room for (as `tesmora poll` closes at a signal): the close
// takes all of them from the driver; its drain time bounds only its wait for
// room in the ring. Every value is then stored, counted by the close, or
// refused by a full block and counted for the installation: the values come
// one a second, and a block spans one second more than it holds. Where the
// first value falls in its block is fixed, never the hour the test runs at.
struct DrainCase {
  const char* name;
  bool ringFull;  // the main thread paused with the ring full, until the drain time has passed
  uint32_t into;  // seconds from the start of a block to the first value
};

class SessionDrain : public SessionStop, public ::testing::WithParamInterface<DrainCase> {};

TEST_P(SessionDrain, TheCloseTakesEveryValueTheDriverHoldsAndCountsWhatTheRingDidNotTake) {
  constexpr uint32_t kHeld = 100000;  // more than the ring's room
  const uint32_t span = kQuv3.period;  // seconds of one block of the stored values
  // A block of the stored values before t0, so that no value lies ahead of it.
  const uint32_t block = (t0_ - span) & ~(span - 1);
  const uint32_t first = block + GetParam().into;
  Start();
  int err = 0;
  _dlldef* s = DLL_Open(20, &err, nullptr);
  ASSERT_NE(s, nullptr) << err;
  const uint32_t refusedBefore = CurCashRefused().block;
  auto occupied = [] { return std::atomic_ref<uint32_t>(CashQue->nPost).load() + PostJournalUnsaved(); };
  if (GetParam().ringFull) {
    ASSERT_EQ(RefreshCash(2), 1);
    while (occupied() < kPostHigh) ASSERT_EQ(CurCashPost(40, t0_ - 1, 0.0, 0), 1);
  }
  for (uint32_t i = 0; i < kHeld; ++i) S().value(TREND_ARC, 40, i, first + i);
  int closed = -2;
  uint32_t left = 0;
  {
    ts::FakeClock clock(ts::Now());
    ts::ScopedClock scoped(&clock);
    const uint64_t begin = clock.MonotonicMs();
    // A full ring gets room only once the close's drain time has passed.
    std::atomic<bool> done{false};
    std::thread resume([&] {
      if (!GetParam().ringFull) return;
      while (!done.load() && clock.MonotonicMs() < begin + kCloseDrainMs) std::this_thread::yield();
      RefreshCash(3);
    });
    closed = DLL_Close(s);
    left = DLL_CloseLeft();
    done.store(true);
    resume.join();
  }
  EXPECT_EQ(S().pending(), 0) << "values left in the driver";
  EXPECT_EQ(closed == 1, left == 0) << closed << " " << left;
  if (GetParam().ringFull) {
    EXPECT_EQ(closed, 0);
  }
  if (left) {
    EXPECT_NE(LogText().find("DLL_Close(connid=20): сервер не принял " + std::to_string(left) + " значений"),
              std::string::npos)
        << LogText();
  }
  Stop();
  Start();
  ASSERT_TRUE(tk::WaitFor([] { return CashQue->nPost == 0 && CurCashSeeStored(); }, 60000));
  Stop();
  ASSERT_LE(left, kHeld);
  // The ring took the values in the order read: the first ones. Each block
  // they fill whole refuses the one value it has no room for.
  const uint32_t handed = kHeld - left;
  uint32_t full = 0;
  for (uint32_t b = block; b + span <= first + handed; b += span)
    if (b >= first) ++full;
  const uint32_t refused = CurCashRefused().block - refusedBefore;
  EXPECT_EQ(refused, full * (span - QuvStore::kMaxPoints)) << handed << " handed over";
  const std::map<uint32_t, double> stored = StoredFrom(first, kHeld);
  EXPECT_EQ(stored.size() + left + refused, kHeld) << left << " counted by the close, " << refused << " by the blocks";
  for (const auto& [t, v] : stored) {
    ASSERT_EQ(v, t - first) << t;
    ASSERT_LT(t - first, handed) << "a value the close counted as not taken was stored";
  }
  if (refused) {
    EXPECT_NE(LogText().find("заполнен (65535 значений)"), std::string::npos) << LogText();
  }
}

// From a block's start the values fill one block whole once the ring took
// 65,536 of them; 20,000 s into one they fill none.
INSTANTIATE_TEST_SUITE_P(Ring, SessionDrain,
                         ::testing::Values(DrainCase{"Full", true, 20000}, DrainCase{"Idle", false, 20000},
                                           DrainCase{"IdleFromABlocksStart", false, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionStop, ASigtermWhileASessionWaitsForRoomInAFullRingLosesNoneOfItsValues) {
  Start();
  int err = 0;
  _dlldef* s = DLL_Open(20, &err, nullptr);
  ASSERT_NE(s, nullptr) << err;
  // The main thread paused, the ring filled to where other threads wait:
  // current values that change nothing once taken.
  ASSERT_EQ(RefreshCash(2), 1);
  auto occupied = [] { return std::atomic_ref<uint32_t>(CashQue->nPost).load() + PostJournalUnsaved(); };
  while (occupied() < kPostHigh) ASSERT_EQ(CurCashPost(40, t0_ - 1, 0.0, 0), 1);
  // The session ends and hands its values over: it waits for room.
  Values(0, 500);
  S().message(MSG_SESSION_OK, "Session sucessful");
  int result = -2;
  std::thread session([&] {
    int code = 0;
    char buf[256];
    result = DLL_CheckMsg(s, &code, buf, sizeof buf);
  });
  struct Join {
    std::thread& t;
    ~Join() {
      if (t.joinable()) t.join();  // a failed step: its wait ends with the server
    }
  } join{session};
  ASSERT_TRUE(tk::WaitFor([] { return S().pending() == 0; }, 30000));
  ASSERT_EQ(kill(host_->pid(), SIGTERM), 0);
  ASSERT_TRUE(tk::WaitFor([] { return std::atomic_ref<uint32_t>(TsShared().bShutdown).load() != 0; }, 30000));
  ASSERT_EQ(RefreshCash(3), 1);  // the stop takes what waits and makes room
  session.join();
  EXPECT_EQ(result, 1);
  EXPECT_EQ(DLL_Close(s), 1);
  EXPECT_EQ(host_->Wait(), 0) << LogText();
  host_.reset();

  Start();
  ASSERT_TRUE(tk::WaitFor([] { return CashQue->nPost == 0 && CurCashSeeStored(); }, 30000));
  Stop();
  EXPECT_EQ(Stored(500), Expected(0, 500));
  EXPECT_EQ(LogText().find("Only the owning thread"), std::string::npos) << LogText();
}

}  // namespace
