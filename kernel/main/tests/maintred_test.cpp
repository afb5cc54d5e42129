#include "main/MainTred.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <thread>

#include "Clock.h"
#include "tests/CommandFixture.h"
#include "tests/DataAway.h"
#include "tests/FastClock.h"
#include "cache/CurCashProcess.h"
#include "calc/Depend.h"
#include "GlobalAtom.h"
#include "base/Log.h"
#include "base/MltLang.h"
#include "base/React.h"
#include "SharedSection.h"
#include "base/UiHost.h"
#include "cache/hrConfig.h"
#include "cache/Notif.h"
#include "calc/vplc.h"
#include "base/KernelInfo.h"
#include "base/Settings.h"
#include "db/OdbcBackend.h"
#include "db/quvdb.h"
#include "drivers/PendingValues.h"
#include "drivers/ReadPointers.h"
#include "main/OidStr.h"

namespace {

struct Calls {
  static inline std::atomic<int> restore{0}, fill{0}, ports{0};
  static MainThreadHooks Hooks() {
    MainThreadHooks h;
    h.restoreDepends = [](tesmora*) { ++restore; };
    h.fillDepend = [](int) { ++fill; };
    h.checkPorts = [] { ++ports; };
    return h;
  }
};

// The dependency read of a load, held in the first load until released.
struct HeldLoad {
  static inline std::atomic<int> calls{0};
  static inline std::atomic<bool> release{false};
  static void Restore(tesmora*) {
    if (++calls == 1)
      while (!release) usleep(1000);
  }
};

// A database driver that stops answering inside SQLFetch until released.
struct StalledDriver {
  static inline std::atomic<bool> inside{false}, release{false};
  static SQLRETURN Fetch(SQLHSTMT) {
    inside = true;
    while (!release) usleep(1000);
    return SQL_NO_DATA;
  }
  // What the main thread reads through the ODBC back-end.
  static void Read(tesmora*) {
    _qodbc q{};
    q.self = &q;
    q.hstmt = reinterpret_cast<void*>(1);
    q.colCount = 1;
    PumpODBC_odbc(&q);
    std::free(q.data);
  }
};

class MainThread : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    Sql(DbFile("TESMORACNF"), R"(
INSERT INTO TB_Objects(ObjId,Type,DevId,Name,MemInd,Period,Koeff) VALUES (5,1,5,'Voltage',1,0,1),(6,1,5,'Energy',2,3600,1);
)");
    // The main thread's sessions are the only ones open.
    data_.Close();
    cnf_.Close();
    Calls::restore = Calls::fill = Calls::ports = 0;
    SetMainThreadHooks(Calls::Hooks());
  }
  void TearDown() override {
    StalledDriver::release = true;
    HeldLoad::release = true;
    Stop();
    OdbcCalls() = DefaultOdbcCalls();
    clock_.reset();
    SetMainThreadHooks(MainThreadHooks{});
    SetConsumerSeams(ConsumerSeams{});
    SetLogSeams(LogSeams{});
    CCResetJobs();
    ReactDetach();
    MltLangDetach();
    CommandTest::TearDown();
  }

  void UseClock(int factor) {
    fast_ = std::make_unique<FastClock>(factor);
    clock_ = std::make_unique<ts::ScopedClock>(fast_.get());
  }
  // Starts the main thread; waits until its first reload is done.
  void Start(bool waitReady = true) {
    result_ = -1;
    thread_ = std::thread([this] { result_ = mainThread(-1); });
    if (waitReady) {
      ASSERT_TRUE(tk::WaitFor([] { return Ready(); }, 20000)) << LogText();
    }
  }
  static bool Ready() {
    return CashQue && CashQue->pidMain == ts::CurrentProcessId() && CashQue->bRefreshCash == 0 &&
           CurCashGet(kKindParam, 5, 0) != nullptr;
  }
  void Stop() {
    if (!thread_.joinable()) return;
    RefreshCash(1);
    thread_.join();
    RefreshCash(4);
  }
  static TsSharedSection& Shared() { return *ts::AttachSharedSection(LicenzNumb); }
  static bool Posted(uint32_t oid, uint32_t t, double v) { return CurCashPost(oid, t, v, 0) == 1; }
  static bool Consumed() { return CashQue->nPost == 0; }

  std::unique_ptr<FastClock> fast_;
  std::unique_ptr<ts::ScopedClock> clock_;
  std::thread thread_;
  std::atomic<int> result_{-1};
};

TEST_F(MainThread, HeadlessStartOnAnEmptyDataPathPublishesItselfAndEndsCleanly) {
  // No data database yet, nor had the installation one here: the start-up
  // check makes it.
  std::remove(DbFile("TESMORA").c_str());
  RgStore().DeleteValue(RgSettingsKey().path + "\\Databases", "TESMORA");
  ResetVerifyDB();
  UseClock(20);
  Start(false);
  ASSERT_TRUE(tk::WaitFor([] { return CashQue && CashQue->pidMain == ts::CurrentProcessId(); }, 20000)) << LogText();
  EXPECT_FALSE(Schema(DbFile("TESMORA")).empty());
  EXPECT_EQ(CashQue->tidMain != 0, true);
  EXPECT_EQ(Shared().MainPID, ts::CurrentProcessId());
  EXPECT_EQ(CashQue->bNoGui, 1u);
  ASSERT_TRUE(tk::WaitFor([] { return Ready(); }, 20000));
  EXPECT_TRUE(tk::WaitFor([] { return ts::GlobalFindAtom(LicenzNumb, "atomMainThread") != 0; }, 20000));
  EXPECT_GE(Calls::restore.load(), 1);
  EXPECT_GE(Calls::fill.load(), 1);
  // The heartbeat moves and the rates are published.
  const uint32_t beat = Shared().StartTime;
  EXPECT_TRUE(tk::WaitFor([&] { return Shared().StartTime > beat; }, 20000));
  EXPECT_TRUE(tk::WaitFor([] { return MyRegOpen(MyRegOpen(0, "COMMON", 0), "Live", 0) != 0; }, 20000));

  Stop();
  EXPECT_EQ(result_, 1);
  EXPECT_EQ(CashQue->pidMain, 0u);
  EXPECT_EQ(ts::GlobalFindAtom(LicenzNumb, "atomMainThread"), 0);
  const std::string log = LogText();
  EXPECT_NE(log.find("Tesmora.mainThread() START"), std::string::npos) << log;
  EXPECT_NE(log.find("Tesmora.mainThread() SHUTDOWN (не сохранено 0 значений)"), std::string::npos) << log;
}

TEST_F(MainThread, ASecondMainThreadOfTheInstallationDoesNotStart) {
  Start();
  EXPECT_EQ(mainThread(-1), 0);
  EXPECT_NE(LogText().find("another main thread of this installation runs"), std::string::npos) << LogText();
  // The first one goes on taking posts.
  EXPECT_EQ(CashQue->pidMain, ts::CurrentProcessId());
  ASSERT_TRUE(Posted(kPostCurrent | 5, 1700000000, 2.5));
  EXPECT_TRUE(tk::WaitFor([] { return Consumed() && CurCashGet(kKindParam, 5, 0)->tCur == 1700000000; }, 20000));
  Stop();
  EXPECT_EQ(result_, 1);
}

TEST_F(MainThread, ValuesOfAnotherProcessReachTheCurrentTableAndTheStore) {
  UseClock(20);
  Start();
  const uint32_t t = static_cast<uint32_t>(ts::Now()) / 3600 * 3600;
  ASSERT_EQ(tk::RunInChild([t] {
              if (!Remap()) return 1;
              return Posted(kPostCurrent | 5, t, 230.5) && Posted(kPostArchive | 6, t, 17.25) ? 0 : 2;
            }),
            0);
  // Written within the minute of the main loop, without stopping it.
  EXPECT_TRUE(tk::WaitFor([&] { return !Data("SELECT Val FROM Current WHERE ObjId=5").empty(); }, 20000)) << LogText();
  EXPECT_GE(Calls::ports.load(), 1);
  EXPECT_EQ(Data("SELECT DT,Val,EvState FROM Current WHERE ObjId=5"),
            std::vector<std::string>{std::to_string(t) + "|230.5|0"});
  // A later value updates the row; the shutdown writes it.
  ASSERT_TRUE(Posted(kPostCurrent | 5, t + 60, 231));
  ASSERT_TRUE(tk::WaitFor(Consumed, 20000));
  Stop();
  EXPECT_EQ(Data("SELECT DT,Val FROM Current WHERE ObjId=5"), std::vector<std::string>{std::to_string(t + 60) + "|231"});
  EXPECT_EQ(Data("SELECT Val FROM Current WHERE ObjId=6"), std::vector<std::string>{"17.25"});
  EXPECT_EQ(Data("SELECT COUNT(*) FROM Trend2 WHERE ObjId=6"), std::vector<std::string>{"1"});
}

TEST_F(MainThread, StartTakesTheCurrentValuesBackWithoutWritingThemAgain) {
  Sql(DbFile("TESMORA"), "INSERT INTO Current(ObjId,DT,Val,Attr,EvState,EvText,EvDT) VALUES (5,4000,99.5,3,0,'old',3900)");
  UseClock(20);
  Start();
  cashcnf* e = CurCashGet(kKindParam, 5, 0);
  EXPECT_EQ(e->tCur, 4000u);
  EXPECT_EQ(e->vCur, 99.5);
  EXPECT_EQ(e->aCur, 3u);
  EXPECT_EQ(e->flags2 & kF2Changed, 0u) << "nothing to write back";
  Stop();
  EXPECT_EQ(Data("SELECT DT,Val,EvText FROM Current"), std::vector<std::string>{"4000|99.5|old"});
}

// Current values are stored as they were and come back unchanged after a
// restart; a no-value is a NULL and comes back as a no-value.
TEST_F(MainThread, CurrentValuesAreKeptExactlyAcrossARestart) {
  Sql(DbFile("TESMORACNF"), "INSERT INTO TB_Objects(ObjId,Type,DevId,Name,MemInd,Period,Koeff) VALUES (7,1,5,'Spare',3,0,1)");
  UseClock(20);
  Start();
  double ni;
  SetNI(&ni);
  ASSERT_TRUE(Posted(kPostCurrent | 5, 1000, 1.2e16));
  ASSERT_TRUE(Posted(kPostCurrent | 6, 1000, 1.23e-7));
  ASSERT_TRUE(Posted(kPostCurrent | 7, 1000, ni));
  ASSERT_TRUE(tk::WaitFor(Consumed, 20000));
  Stop();
  EXPECT_EQ(Data("SELECT ObjId,Val=1.2e16,Val=1.23e-7,Val IS NULL FROM Current ORDER BY ObjId"),
            (std::vector<std::string>{"5|1|0|0", "6|0|1|0", "7|NULL|NULL|1"}))
      << LogText();
  EXPECT_EQ(LogText().find("NAN"), std::string::npos) << LogText();

  // A new main process reads them back as they were written.
  for (uint32_t oid : {5u, 6u, 7u}) {
    cashcnf* e = CurCashGet(kKindParam, oid, 0);
    e->tCur = 0;
    e->vCur = 0;
  }
  Start();
  const double v5 = CurCashGet(kKindParam, 5, 0)->vCur, v6 = CurCashGet(kKindParam, 6, 0)->vCur,
               v7 = CurCashGet(kKindParam, 7, 0)->vCur;  // packed fields: copied out
  const uint32_t t7 = CurCashGet(kKindParam, 7, 0)->tCur;
  EXPECT_EQ(v5, 1.2e16);
  EXPECT_EQ(v6, 1.23e-7);
  EXPECT_TRUE(std::isnan(v7));
  EXPECT_EQ(t7, 1000u);
}

TEST_F(MainThread, PauseClosesTheDatabasesUntilResumedOrForAtMostHalfAMinute) {
  UseClock(10);
  Start();
  EXPECT_EQ(RefreshCash(2), 1);
  EXPECT_EQ(Shared().CntOpenDB, 0) << "both sessions closed";
  ASSERT_TRUE(Posted(kPostCurrent | 5, 1000, 1));
  usleep(100000);
  EXPECT_FALSE(Consumed());
  EXPECT_EQ(RefreshCash(3), 1);
  EXPECT_TRUE(tk::WaitFor(Consumed, 20000));

  // Not resumed: the main thread goes on by itself after 30 s.
  EXPECT_EQ(RefreshCash(2), 1);
  ASSERT_TRUE(Posted(kPostCurrent | 5, 1001, 2));
  EXPECT_TRUE(tk::WaitFor(Consumed, 20000));
  EXPECT_EQ(CashQue->tPause, 0u);
}

TEST_F(MainThread, ReloadRequests) {
  UseClock(20);
  Start();
  const int fills = Calls::fill;
  // A full reload brings a device added meanwhile.
  Sql(DbFile("TESMORACNF"), "INSERT INTO TB_Devices(DevId,IsBranch,SerialNumb,Name,IsActive) VALUES (9,0,'S9','Nine',1)");
  EXPECT_EQ(RefreshCash(0), 1);
  EXPECT_TRUE(tk::WaitFor([] { return CurCashGet(kKindDevice, 9, 0) != nullptr && CashQue->bRefreshCash == 0; }, 20000));
  EXPECT_GT(Calls::fill.load(), fills);
  // One parameter.
  Sql(DbFile("TESMORACNF"), "INSERT INTO TB_Objects(ObjId,Type,DevId,Name,MemInd,Period) VALUES (12,1,9,'New',3,0)");
  EXPECT_EQ(RefreshCash(12), 0);
  EXPECT_TRUE(tk::WaitFor([] { return CurCashGet(kKindParam, 12, 0) != nullptr && CashQue->bRefreshCash == 0; }, 20000));
  // Codes nobody serves are refused and leave no request behind.
  for (uint32_t code : {6u, 7u, 10u, 0xFFFFFFFFu, 0x80000005u}) {
    EXPECT_EQ(RefreshCash(code), 0) << code;
    EXPECT_EQ(CashQue->bRefreshCash, 0u) << code;
  }
  // A request word left by another process is cleared by the loop.
  CashQue->bRefreshCash = 7;
  EXPECT_TRUE(tk::WaitFor([] { return CashQue->bRefreshCash == 0; }, 20000));
  EXPECT_EQ(RefreshCash(5), 1);
}

// The main thread counts as up only once its first load is done; a reload
// asked while a load runs (the configuration written meanwhile) is carried
// out after it, and one object asked after it does not replace it.
TEST_F(MainThread, AReloadAskedWhileALoadRunsIsCarriedOutAfterIt) {
  HeldLoad::calls = 0;
  HeldLoad::release = false;
  MainThreadHooks h = Calls::Hooks();
  h.restoreDepends = HeldLoad::Restore;
  SetMainThreadHooks(h);
  UseClock(20);
  Start(false);
  ASSERT_TRUE(tk::WaitFor([] { return HeldLoad::calls.load() == 1; }, 20000)) << LogText();
  EXPECT_EQ(ts::GlobalFindAtom(LicenzNumb, "atomMainThread"), 0);
  Sql(DbFile("TESMORACNF"), "INSERT INTO TB_Devices(DevId,IsBranch,SerialNumb,Name,IsActive) VALUES (9,0,'S9','Nine',1)");
  EXPECT_EQ(RefreshCash(0), 1);
  EXPECT_EQ(RefreshCash(12), 0);
  HeldLoad::release = true;
  ASSERT_TRUE(tk::WaitFor([] { return HeldLoad::calls.load() == 2 && CashQue->bRefreshCash == 0; }, 20000))
      << HeldLoad::calls.load();
  EXPECT_NE(CurCashGet(kKindDevice, 9, 0), nullptr);
  EXPECT_NE(ts::GlobalFindAtom(LicenzNumb, "atomMainThread"), 0);
}

// A poll thread whose session still closes when the stop is done: held
// until the test lets it end.
struct ClosingPoll {
  static inline std::atomic<bool> began{false}, release{false};
  static void Thread(uint32_t* running) {
    began = true;
    tk::WaitFor([] { return release.load(); }, 60000);
    std::atomic_ref<uint32_t>(*running).store(0);
  }
};

// The poll thread's sessions close behind the stop: the main thread, and
// with it the program, ends only once that thread ended, so that a close
// still taking what its driver holds is not cut off by the program's end.
TEST_F(MainThread, AStopEndsOnlyOnceThePollThreadEnded) {
  ClosingPoll::began = ClosingPoll::release = false;
  MainThreadHooks h = Calls::Hooks();
  h.queryThread = ClosingPoll::Thread;
  SetMainThreadHooks(h);
  Start();
  Check_hrConfig();
  const uint32_t on = 1, off = 0;
  MyRegCrKey(hrConfigNotif, "Active", kRegInt32, &on);
  ASSERT_EQ(NotifSet(&CashQue->Notif[0], CurCashGet(kKindParam, 5, 0), 0), 1);
  ASSERT_TRUE(tk::WaitFor([] { return ClosingPoll::began.load(); }, 20000)) << LogText();
  RefreshCash(1);
  ASSERT_TRUE(tk::WaitFor([this] { return LogText().find("SHUTDOWN (не сохранено") != std::string::npos; }, 20000))
      << LogText();
  // The stop is done, the poll thread still closes: the main thread waits.
  EXPECT_FALSE(tk::WaitFor([this] { return result_.load() != -1; }, 200));
  ClosingPoll::release = true;
  thread_.join();
  EXPECT_EQ(result_.load(), 1);
  MyRegCrKey(hrConfigNotif, "Active", kRegInt32, &off);
}

// A request asked while another one waits: nothing that waits is dropped.
TEST_F(MainThread, AReloadRequestNeverReplacesAWaitingOne) {
  ASSERT_TRUE(CurCashQueInit());
  const struct {
    uint32_t waiting, asked, then;
  } cases[] = {
      {0, 12, 12},          // none waits
      {2, 12, 12},          // a load runs that no one asked again
      {1, 12, 1},           // a full reload covers the object
      {12, 12, 12},         // the same object
      {12, 13, 1},          // two objects: all of them
      {0x10000005, 12, 1},  // an object of another kind
      {12, 0, 1},           // a full reload replaces an object
  };
  for (const auto& c : cases) {
    CashQue->bRefreshCash = c.waiting;
    RefreshCash(c.asked);
    EXPECT_EQ(CashQue->bRefreshCash, c.then) << c.waiting << " " << c.asked;
  }
  CashQue->bRefreshCash = 0;
}

TEST_F(MainThread, ShutdownFlagOfAnEarlierRunHoldsTheStartUntilCleared) {
  UseClock(20);
  // The earlier run's stop was asked by another process.
  ASSERT_EQ(tk::RunInChild([] { return RefreshCash(1) == 1 ? 0 : 1; }), 0);
  ASSERT_NE(Shared().bShutdown, 0u);
  Start(false);
  usleep(200000);
  EXPECT_TRUE(CashQue == nullptr || CashQue->pidMain == 0);
  EXPECT_EQ(RefreshCash(4), 1);
  EXPECT_TRUE(tk::WaitFor([] { return Ready(); }, 20000));
}

// The process that runs the main thread asked a stop before it started: it
// ends at once, having taken nothing; a main thread that already ran
// consumed its stop, and the next one waits for the flag to clear.
TEST_F(MainThread, AStopAskedHereBeforeTheStartEndsTheMainThreadUnstarted) {
  UseClock(20);
  RefreshCash(1);
  Start(false);
  const bool ended = tk::WaitFor([this] { return result_ != -1; }, 20000);
  if (!ended) {  // let the thread run so that it can be stopped
    RefreshCash(4);
    tk::WaitFor([] { return Ready(); }, 20000);
  }
  ASSERT_TRUE(ended);
  thread_.join();
  EXPECT_EQ(result_, 1);
  EXPECT_TRUE(CashQue == nullptr || CashQue->pidMain == 0);
  EXPECT_EQ(LogText().find("Tesmora.mainThread() START"), std::string::npos) << LogText();
  RefreshCash(4);
  Start();
  RefreshCash(1);
  thread_.join();
  Start(false);
  usleep(200000);
  EXPECT_EQ(result_, -1);
  EXPECT_EQ(RefreshCash(4), 1);
  EXPECT_TRUE(tk::WaitFor([] { return Ready(); }, 20000));
}

TEST_F(MainThread, SelfTestNamesTheDatabaseCallAStalledDriverHoldsItIn) {
  StalledDriver::inside = StalledDriver::release = false;
  OdbcCalls().Fetch = StalledDriver::Fetch;
  MainThreadHooks h = Calls::Hooks();
  h.restoreDepends = StalledDriver::Read;  // in the first reload
  SetMainThreadHooks(h);
  UseClock(100);
  Start(false);
  ASSERT_TRUE(tk::WaitFor([] { return StalledDriver::inside.load(); }, 20000)) << LogText();
  // No heartbeat for more than two minutes.
  ASSERT_TRUE(tk::WaitFor([] { return ts::Now() - Shared().StartTime > 121; }, 20000));
  static std::vector<std::string> lines;
  lines.clear();
  const int alarms = SelfTest(0, [](int, char* line) {
    lines.push_back(line);
    return 1;
  });
  EXPECT_GE(alarms, 1);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.rfind("ALARM=MTHREAD TXT=", 0) == 0; }),
            1);
  EXPECT_EQ(CashQue->TrapMT, 14u);  // SQLFetch
  EXPECT_NE(LogText().find("MainThread не проявляет активность, строка кода 14"), std::string::npos) << LogText();

  StalledDriver::release = true;
  EXPECT_TRUE(tk::WaitFor([] { return Ready(); }, 20000));
  EXPECT_EQ(CashQue->TrapMT, 14u | 0x8000) << "left the call";
}

// Another thread's database calls leave the mark alone.
TEST_F(MainThread, OtherThreadsDatabaseCallsLeaveTheMarkAlone) {
  OdbcCalls().Fetch = [](SQLHSTMT) -> SQLRETURN { return SQL_NO_DATA; };
  UseClock(20);
  Start();
  CashQue->TrapMT = 0;
  StalledDriver::Read(nullptr);
  EXPECT_EQ(CashQue->TrapMT, 0u);
}

TEST_F(MainThread, RestartLogsLostJobsAndConsumesLeftPosts) {
  UseClock(20);
  // Jobs and posts an earlier main process left behind.
  CurCashGet(kKindParam, 5, 0);
  ASSERT_EQ(GetOIdInfo(&cnf_, kKindParam), 1);
  CurCashGet(kKindParam, 6, 0)->nJobs = 3;
  cnf_.Close();
  ASSERT_TRUE(Posted(kPostCurrent | 5, 2000, 7));
  ASSERT_TRUE(Posted(kPostCurrent | 5, 2001, 8));
  Start();
  // The ring is empty once a post is taken, a little before its value is filed.
  EXPECT_TRUE(tk::WaitFor([] { return Consumed() && CurCashGet(kKindParam, 5, 0)->vCur == 8; }, 20000))
      << CurCashGet(kKindParam, 5, 0)->vCur;
  EXPECT_EQ(CurCashGet(kKindParam, 6, 0)->nJobs, 0u);
  const std::string log = LogText();
  EXPECT_NE(log.find("Вследствии перезапуска потеряно 3 заданий для CalcJob()"), std::string::npos) << log;
  EXPECT_NE(log.find("От предыдущего запуска осталось 2 несохранённых данных"), std::string::npos) << log;
}

// Lines whose senders stopped waiting before an earlier main process
// answered: one whose post still waits in the ring is not carried out and
// its atom is freed as it is taken; one whose post that process had taken
// before it ended is freed at the start. Neither device is made.
TEST_F(MainThread, RestartFreesTheAtomsOfLinesGivenUpAndCarriesNoneOut) {
  UseClock(20);
  const uint16_t pending = MyAddAtom("NEWDEV=941");
  cashval v;
  v.lo = pending;
  v.hi = 1;
  ASSERT_EQ(CurCashPost2(kPostString | 7, 0, v, 0), 1);
  const uint16_t taken = MyAddAtom("NEWDEV=942");
  char buf[32];
  ASSERT_EQ(MyGiveUpAtom(pending, buf, sizeof buf), AtomGiveUp::kLeft);
  ASSERT_EQ(MyGiveUpAtom(taken, buf, sizeof buf), AtomGiveUp::kLeft);
  Start();
  EXPECT_TRUE(tk::WaitFor(
      [&] {
        return Consumed() && MyGetAtomName(pending, buf, sizeof buf) == 0 &&
               MyGetAtomName(taken, buf, sizeof buf) == 0;
      },
      20000));
  EXPECT_EQ(Send2MainThread(nullptr, "NEWDEV=943", 7, 1), 1);  // the main thread answers after them
  EXPECT_EQ(Cnf("SELECT SerialNumb FROM TB_Devices WHERE SerialNumb IN ('941','942','943')"),
            std::vector<std::string>{"943"});
}

TEST_F(MainThread, StopFilesEverythingPostedToABaseWithCalculatedChildren) {
  // A formula and a group computed from one hourly base.
  Sql(DbFile("TESMORACNF"), R"(
INSERT INTO TB_Objects(ObjId,Type,DevId,Name,MemInd,Period,Calc,CalcId,Koeff,Formula) VALUES
 (7,1,5,'Base',3,3600,0,0,1,''),(8,1,5,'Twice',4,3600,1,0,1,'FORMULA(@) := @1*2'),(9,1,5,'Group',5,3600,3,0,1,'+7');
INSERT INTO TB_Depend(ObjId,VarNumb,BaseId,DT,Koef) VALUES (8,1,7,0,0),(9,1,7,0,0);
)");
  MainThreadHooks h = Calls::Hooks();
  h.restoreDepends = [](tesmora* cnf) { RestoreDepends(cnf); };
  h.fillDepend = [](int full) { FillDepend(full); };
  SetMainThreadHooks(h);
  // A slow clock: the stop's drain limit must not be what ends the drain
  // under a sanitizer on a loaded machine.
  UseClock(2);
  Start();
  constexpr uint32_t kValues = 3000;
  const uint32_t t0 = (static_cast<uint32_t>(ts::Now()) / 3600 - kValues) * 3600;
  for (uint32_t i = 0; i < kValues; ++i) ASSERT_TRUE(Posted(kPostArchive | 7, t0 + i * 3600, i));
  Stop();  // at once: the stop files what is posted
  EXPECT_EQ(CashQue->nPost, 0u);
  EXPECT_EQ(Data("SELECT SUM(Cnt) FROM Trend2 WHERE ObjId=7"), std::vector<std::string>{std::to_string(kValues)});
  const std::string log = LogText();
  EXPECT_NE(log.find("Tesmora.mainThread() SHUTDOWN (не сохранено 0 значений)"), std::string::npos) << log;
  FreeDepends();
}

// A producer keeps the ring full while the main thread stops: the stop files
// what the ring held when it began, and nothing placed after that, however
// fast the producer fills the room the stop makes.
TEST_F(MainThread, AStopWithAProducerGoingOnFilesNothingPlacedAfterItBegan) {
  Start();
  constexpr uint32_t kBefore = 20000;
  const uint32_t t0 = (static_cast<uint32_t>(ts::Now()) / 86400 - 9000) * 86400;
  const uint32_t t1 = t0 + 1000 * 86400;     // the producer's hours,
  const uint32_t split = t0 + 900 * 86400;  // in blocks apart from the others
  ASSERT_EQ(RefreshCash(2), 1);  // paused: the posts wait in the ring
  for (uint32_t i = 0; i < kBefore; ++i) ASSERT_TRUE(Posted(kPostArchive | 6, t0 + i * 3600, i));
  std::atomic<bool> done{false};
  std::atomic<uint32_t> produced{0};
  std::thread producer([&] {
    for (uint32_t j = 0; !done.load() && j < 100000;)
      if (CurCashPost(kPostArchive | 6, t1 + j * 3600, j, 0) == 1) produced.store(++j);
  });
  // The ring is full: the producer waits for room.
  ASSERT_TRUE(tk::WaitFor([&] { return produced.load() + kBefore >= kPostHigh - 64; }, 20000)) << produced.load();
  RefreshCash(1);
  const uint32_t atStop = produced.load();
  RefreshCash(3);
  thread_.join();
  done = true;
  producer.join();
  RefreshCash(4);
  const std::vector<std::string> before =
      Data(("SELECT SUM(Cnt) FROM Trend2 WHERE ObjId=6 AND DT<" + std::to_string(split)).c_str());
  EXPECT_EQ(before, std::vector<std::string>{std::to_string(kBefore)});
  const std::vector<std::string> after =
      Data(("SELECT COALESCE(SUM(Cnt),0) FROM Trend2 WHERE ObjId=6 AND DT>=" + std::to_string(split)).c_str());
  ASSERT_EQ(after.size(), 1u);
  // The ring was full when the stop was asked: what it held then is filed.
  EXPECT_LE(std::stoul(after[0]), atStop + 64u) << produced.load();
  EXPECT_GE(std::stoul(after[0]), atStop) << produced.load();
  const std::string log = LogText();
  EXPECT_EQ(log.find("SHUTDOWN (не сохранено 0 значений)"), std::string::npos) << log;
}

// A command line whose answer waits until released: holds the stop's first
// take while the test acts.
struct HeldCommand {
  static inline std::atomic<bool> inside{false}, release{false};
  static void Command(tesmora*, tesmora*, const cashpost&) {
    inside = true;
    while (!release) usleep(1000);
  }
};

// A driver session open when the stop begins closes while the stop still
// files what the ring held then, and another producer goes on posting after
// that close: the stop files the ring's first part and what the session
// handed over, and nothing the producer placed after the session closed.
TEST_F(MainThread, AStopWithASessionOpenFilesUpToItsCloseAndNothingPlacedAfter) {
  HeldCommand::inside = HeldCommand::release = false;
  Start();
  // The main thread's own command seam is installed at its start.
  ConsumerSeams seams = GetConsumerSeams();
  seams.command = HeldCommand::Command;
  SetConsumerSeams(seams);
  constexpr uint32_t kBefore = 20000, kSession = 100;
  const uint32_t t0 = (static_cast<uint32_t>(ts::Now()) / 86400 - 9000) * 86400;
  const uint32_t ts0 = t0 + 3000 * 86400;  // the session's hours,
  const uint32_t tp0 = t0 + 4000 * 86400;  // the producer's, in blocks apart
  ASSERT_EQ(RefreshCash(2), 1);  // paused: the posts wait in the ring
  ASSERT_EQ(PostCommandLine(0, "HOLD=1"), 1);
  for (uint32_t i = 0; i < kBefore; ++i) ASSERT_TRUE(Posted(kPostArchive | 6, t0 + i * 3600, i));
  int session = 0;
  PendingMark(&session, static_cast<uint32_t>(ts::Now()));
  RefreshCash(1);
  RefreshCash(3);
  // The stop has begun: it takes the held command first.
  ASSERT_TRUE(tk::WaitFor([] { return HeldCommand::inside.load(); }, 20000)) << LogText();
  for (uint32_t i = 0; i < kSession; ++i) ASSERT_TRUE(Posted(kPostArchive | 6, ts0 + i * 3600, i));
  PendingMark(&session, 0);  // the session closed
  std::atomic<bool> done{false};
  std::atomic<uint32_t> produced{0};
  std::thread producer([&] {
    // Never so many that it would wait for room after the stop.
    for (uint32_t j = 0; !done.load() && j < 30000;)
      if (CurCashPost(kPostArchive | 6, tp0 + j * 3600, j, 0) == 1) produced.store(++j);
  });
  // The producer places posts while the stop still files the first part.
  ASSERT_TRUE(tk::WaitFor([&] { return produced.load() >= 1000; }, 20000));
  HeldCommand::release = true;
  thread_.join();
  done = true;
  producer.join();
  RefreshCash(4);
  auto count = [this](uint32_t from, uint32_t to) {
    const std::vector<std::string> n = Data(("SELECT COALESCE(SUM(Cnt),0) FROM Trend2 WHERE ObjId=6 AND DT>=" +
                                             std::to_string(from) + " AND DT<" + std::to_string(to))
                                                .c_str());
    return n.size() == 1 ? n[0] : "";
  };
  // A block's row is dated at the start of its period, up to a day before its first value.
  EXPECT_EQ(count(t0 - 86400, ts0 - 86400), std::to_string(kBefore)) << LogText();
  EXPECT_EQ(count(ts0 - 86400, tp0 - 86400), std::to_string(kSession));
  EXPECT_EQ(count(tp0 - 86400, 0xFFFFFFFF), "0") << produced.load();
  const std::string log = LogText();
  EXPECT_EQ(log.find("SHUTDOWN (не сохранено 0 значений)"), std::string::npos) << log;
}

// The data database is removed between two main threads of one process and
// made anew at its place (the file system gives the new file the old one's
// inode number): the values the second main thread takes, the same as the
// first one stored, are stored in the new database all the same.
TEST_F(MainThread, ADatabaseMadeAnewWhereTheOldOneWasGetsTheValuesTheOldOneHeld) {
  const uint32_t t0 = (static_cast<uint32_t>(ts::Now()) / 86400 - 400) * 86400;
  constexpr uint32_t kValues = 48;
  auto run = [&] {
    Start();
    for (uint32_t i = 0; i < kValues; ++i) ASSERT_TRUE(Posted(kPostArchive | 6, t0 + i * 3600, i));
    Stop();
    EXPECT_EQ(Data("SELECT SUM(Cnt) FROM Trend2 WHERE ObjId=6"), std::vector<std::string>{std::to_string(kValues)})
        << LogText();
  };
  run();
  struct stat before {};
  ASSERT_EQ(stat(DbFile("TESMORA").c_str(), &before), 0);
  for (const char* end : {"-wal", "-shm", "-journal", ""}) std::remove((DbFile("TESMORA") + end).c_str());
  // An empty file made at once mostly takes the inode number let go of
  // (ext4); the start-up check makes the database in it.
  ASSERT_TRUE(tk::WriteFile(DbFile("TESMORA"), ""));
  struct stat after {};
  ASSERT_EQ(stat(DbFile("TESMORA").c_str(), &after), 0);
  if (after.st_ino != before.st_ino) GTEST_SKIP() << "the file system gave the new database another inode";
  RgStore().DeleteValue(RgSettingsKey().path + "\\Databases", "TESMORA");
  ResetVerifyDB();
  run();
}

TEST_F(MainThread, AStopWhileACalculatedValueWaitsForTheDatabaseCountsItAndTheNextMainThreadStoresIt) {
  DataAway::Name(DbFile("TESMORA"));
  // The job's result is queued, then the data database goes away.
  ConsumerSeams seams;
  seams.calcJob = DataAway::QueueThenGo;
  SetConsumerSeams(seams);
  Start();
  const uint32_t t = (static_cast<uint32_t>(ts::Now()) / 3600 - 2) * 3600;
  CCAddJob1(CurCashGet(kKindParam, 6, 0), t);
  ASSERT_TRUE(tk::WaitFor([this] { return LogText().find("БД Tesmora недоступна: ожидают записи") != std::string::npos; },
                          20000))
      << LogText();
  Stop();
  EXPECT_NE(LogText().find("Tesmora.mainThread() SHUTDOWN (не сохранено 1 значений)"), std::string::npos)
      << LogText();

  ASSERT_TRUE(DataAway::Back());
  Start();
  Stop();
  EXPECT_EQ(Data("SELECT SUM(Cnt) FROM Trend2 WHERE ObjId=6"), std::vector<std::string>{"1"});
  EXPECT_NE(LogText().find("Tesmora.mainThread() SHUTDOWN (не сохранено 0 значений)"), std::string::npos)
      << LogText();
}

// The data session writes its Trend rows in batches (as on MariaDB): a
// calculation job of the test switches that on in the main thread's session.
struct Batched {
  static int Job(tesmora* data, cashcnf*, uint32_t) {
    if (data && data->Block()) data->Block()->enableMultiInsert = 1;
    return 1;
  }
  // The most posts the journal held while a value was filed.
  static inline std::atomic<uint32_t> mostHeld{0};
  static int Filed(void*, uint32_t, uint32_t, quvdb*) {
    const uint32_t held = PostJournalUnsaved();
    if (held > mostHeld) mostHeld = held;
    return 1;
  }
};

// While one device's rows are refused in every turn (they keep coming, as
// from a long walk, with another device's values between them), the turns
// are still committed: the journal holds no more than the store keeps
// waiting, far less than the ring.
TEST_F(MainThread, RowsRefusedInEveryTurnDoNotFillTheJournal) {
  TREND = 2;
  Sql(DbFile("TESMORACNF"), "INSERT INTO TB_Objects(ObjId,Type,DevId,Name,MemInd,Period,Koeff) "
                            "VALUES (9,1,4,'Energy four',3,3600,1);");
  Sql(DbFile("TESMORA"), "CREATE TRIGGER refuse BEFORE INSERT ON Trend WHEN NEW.ObjId=6 BEGIN "
                         "SELECT RAISE(ABORT, 'refused by the test'); END;");
  ConsumerSeams seams;
  seams.calcJob = Batched::Job;
  seams.checkDepend3 = Batched::Filed;
  Batched::mostHeld = 0;
  SetConsumerSeams(seams);
  Start();
  const uint32_t t0 = (static_cast<uint32_t>(ts::Now()) / 3600 - 20000) * 3600;
  CCAddJob1(CurCashGet(kKindParam, 6, 0), t0);
  constexpr uint32_t kPairs = 20000;
  for (uint32_t i = 0; i < kPairs; ++i) {
    ASSERT_TRUE(Posted(kPostArchive | 9, t0 + i * 3600, i));
    ASSERT_TRUE(Posted(kPostArchive | 6, t0 + i * 3600, i));
  }
  ASSERT_TRUE(tk::WaitFor(Consumed, 60000)) << LogText();
  // (a turn takes at most 0x4000 posts before it commits)
  EXPECT_LT(Batched::mostHeld.load(), 2u * 0x4000) << LogText();
}

// A Trend table that keeps refusing one device's rows (a trigger) holds no
// turn: each turn's refused rows are counted and re-open that device's walk,
// and the posts of the turn, the other device's filed values among them,
// leave the ring's journal, so the ring never fills with them and a restart
// files nothing again.
TEST_F(MainThread, RowsTheTrendTableKeepsRefusingHoldNoTurnsPostsInTheJournal) {
  TREND = 2;
  Sql(DbFile("TESMORACNF"), "INSERT INTO TB_Objects(ObjId,Type,DevId,Name,MemInd,Period,Koeff) "
                            "VALUES (9,1,4,'Energy four',3,3600,1);");
  Sql(DbFile("TESMORA"), "CREATE TRIGGER refuse BEFORE INSERT ON Trend WHEN NEW.ObjId=6 BEGIN "
                         "SELECT RAISE(ABORT, 'refused by the test'); END;");
  const uint32_t t0 = (static_cast<uint32_t>(ts::Now()) / 3600 - 200) * 3600;
  WalkState kept;
  kept.ptr = t0 + 300 * 3600;
  ASSERT_EQ(KeepWalk(5, "555", kept), 1);
  ConsumerSeams seams;
  seams.calcJob = Batched::Job;
  SetConsumerSeams(seams);
  const cashrefused before = CurCashRefused();
  Start();
  constexpr uint32_t kTurns = 20;
  for (uint32_t i = 0; i < kTurns; ++i) {
    // The job first: the rows after it go into the batch.
    CCAddJob1(CurCashGet(kKindParam, 6, 0), t0);
    ASSERT_TRUE(Posted(kPostArchive | 9, t0 + i * 3600, i));
    ASSERT_TRUE(Posted(kPostArchive | 6, t0 + i * 3600, i));
    ASSERT_TRUE(tk::WaitFor(Consumed, 20000)) << LogText();
  }
  // Every turn is committed: nothing of them stays in the journal.
  EXPECT_TRUE(tk::WaitFor([] { return PostJournalUnsaved() == 0; }, 20000))
      << PostJournalUnsaved() << " posts held\n"
      << LogText();
  EXPECT_EQ(Data("SELECT COUNT(*) FROM Trend WHERE ObjId=9"), std::vector<std::string>{std::to_string(kTurns)});
  EXPECT_EQ(Data("SELECT COUNT(*) FROM Trend WHERE ObjId=6"), std::vector<std::string>{"0"});
  EXPECT_EQ(CurCashRefused().trend - before.trend, kTurns) << LogText();
  EXPECT_EQ(KeptWalk(5, "555").ptr, t0);
  EXPECT_GE(Count(LogText(), "таблица Trend не приняла 1 значений (refused by the test)"), 1u) << LogText();
  Stop();

  // A restart has nothing to file again.
  const cashrefused stopped = CurCashRefused();
  Start();
  Stop();
  EXPECT_EQ(CurCashRefused().trend, stopped.trend) << LogText();
  EXPECT_EQ(Data("SELECT COUNT(*) FROM Trend WHERE ObjId=9"), std::vector<std::string>{std::to_string(kTurns)});
}

TEST_F(MainThread, CommandLinesAreAnsweredAndTheLogReachesTheDeviceLog) {
  UseClock(20);
  Start();
  const uint16_t atom = MyAddAtom("NEWDEV=321");
  cashval v;
  v.lo = atom;
  v.hi = 1;
  ASSERT_TRUE(CurCashPost2(kPostString | 7, 0, v, 0));
  char reply[32] = "";
  EXPECT_TRUE(tk::WaitFor([&] { return MyGetAtomName(atom, reply, sizeof reply) && std::string(reply) == "EXIT=1"; }));
  MyDeleteAtom(atom);
  EXPECT_EQ(Cnf("SELECT ConnId FROM TB_Devices WHERE SerialNumb='321'"), std::vector<std::string>{"7"});
  // A device-log reaction names parameter 5 of device 5.
  Sql(DbFile("TESMORACNF"), "INSERT INTO TB_Reactions(ReactId,Name,EvType,RFlags) VALUES (9,'Device log',1,16)");
  EXPECT_EQ(RefreshCash(0), 1);
  ASSERT_TRUE(tk::WaitFor([] { return CashQue->bRefreshCash == 0; }, 20000));
  Log(0, "@8$5&3000Door open");
  EXPECT_TRUE(tk::WaitFor([&] { return !Data("SELECT Text FROM DevLogs WHERE DevId=5").empty(); }, 20000));
  EXPECT_EQ(Data("SELECT DT,Lev,Code,Text FROM DevLogs"), std::vector<std::string>{"3000|1|5|Door open"});
}

TEST_F(MainThread, WindowsOnlyModeNeverTouchesTheEngine) {
  pid_t child = fork();
  if (child == 0) {
    mainThread(-2);
    _exit(3);
  }
  usleep(300000);
  EXPECT_EQ(waitpid(child, nullptr, WNOHANG), 0) << "still running";
  EXPECT_TRUE(CashQue == nullptr || CashQue->pidMain == 0);
  EXPECT_EQ(ts::GlobalFindAtom(LicenzNumb, "atomMainThread"), 0);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

TEST_F(MainThread, FailedStartupCheckReportsAndReturns) {
  struct Host : ts::UiHost {
    std::string title, text;
    void ShowMessage(const std::string& t, const std::string& x) override {
      title = t;
      text = x;
    }
  } host;
  ts::SetUiHost(&host);
  ResetVerifyDB();
  std::snprintf(SQLtypeVal, sizeof SQLtypeVal, "MYSQL");
  EXPECT_EQ(mainThread(-1), 0);
  std::snprintf(SQLtypeVal, sizeof SQLtypeVal, "SQLITE");
  ts::SetUiHost(nullptr);
  EXPECT_EQ(host.title, "Проблемы с запуском главного потока Tesmora.DLL");
  EXPECT_EQ(host.text.rfind("_VerifyDB() : ", 0), 0u) << host.text;
  EXPECT_EQ(ts::GlobalFindAtom(LicenzNumb, "atomMainThread"), 0);
}

}  // namespace

namespace {

using RemoteDefinitions = CommandTest;

TEST_F(RemoteDefinitions, AreMirroredAndALinkInTheRegistryWins) {
  const int saved = nSrvDef;
  nSrvDef = 2;
  std::snprintf(SrvDef[1].name, sizeof SrvDef[1].name, "north");
  std::snprintf(SrvDef[1].link, sizeof SrvDef[1].link, "TCP:5000/SOCKET:north");
  CheckRemoteDB();
  char link[512] = "";
  const uint32_t key = MyRegOpen(hrConfigRDB, "north", 0);
  ASSERT_NE(key, 0u);
  ASSERT_NE(MyRegGetVal(key, "Link", link, sizeof link, nullptr), 0u);
  EXPECT_STREQ(link, "TCP:5000/SOCKET:north");

  // A link set in the registry, longer than 32 characters, replaces the definition's.
  const char* longer = "TCP:5000/SOCKET:north-gateway.example.internal";
  MyRegCrKey(key, "Link", kRegText, "%s", longer);
  std::snprintf(SrvDef[1].link, sizeof SrvDef[1].link, "TCP:5000/SOCKET:north");
  CheckRemoteDB();
  EXPECT_STREQ(SrvDef[1].link, longer);
  nSrvDef = saved;
  std::memset(&SrvDef[1], 0, sizeof SrvDef[1]);
}

}  // namespace
