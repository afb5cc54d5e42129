// The server program started and stopped as an installation runs it.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>

#include <sql.h>
#include <sqlext.h>
#include <sqlite3.h>

#include "Frozen.h"
#include "ServerFixture.h"
#include "tests/CliRun.h"
#include "Clock.h"
#include "tests/FastClock.h"
#include "MariaServer.h"
#include "OdbcIni.h"
#include "PgServer.h"
#include "GlobalAtom.h"
#include "NamedLock.h"
#include "main/MainTred.h"
#include "db/Add2Trend.h"
#include "db/AggFunc.h"
#include "db/quvdb.h"
#include "db/TsEngine.h"
#include "drivers/ReadPointers.h"
#include "base/Tesmora.h"

// A poll's account of what it handed over (drivers/RunDLL.h, whose
// session-string MaskPasswords this file must not see beside the back end's).
extern "C" void DLL_RefusedCounts(uint32_t counts[3]);
extern "C" int DLL_AwaitFiled(const uint32_t before[3], uint32_t since[3]);

namespace {

// Stops a test's producer threads and waits for them, however the test ends.
struct JoinProducers {
  std::atomic<bool>& stop;
  std::vector<std::thread>& threads;
  ~JoinProducers() {
    stop.store(true);
    for (std::thread& t : threads) t.join();
  }
};

class ServerProgram : public ServerTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    Sql(DbFile("TESMORACNF"), R"(
INSERT INTO TB_Objects(ObjId,Type,DevId,Name,MemInd,Period,Koeff) VALUES (5,1,5,'Voltage',1,0,1),(6,1,5,'Energy',2,3600,1);
)");
    HandOver();
  }
  // The sum of the stored values of a parameter, read from the block store
  // while no server runs.
  double Stored(uint32_t oid) {
    static double sum;
    sum = 0;
    EXPECT_EQ(data_.Open("Tesmora"), 1);
    Quv.SetDB(data_.Block());
    Quv.ProcTrend(oid, 0, 0xFFFFFFF0, [](void*, uint32_t, uint32_t, double* x, uint32_t*) {
      sum += *x;
      return 0;
    }, nullptr);
    Quv.SetDB(nullptr);
    data_.Close();
    return sum;
  }
  // A block of `held` values of parameter 6, one a second from *start,
  // written while no server runs: later values into it wait for its spaced
  // write.
  void WriteLongBlock(uint32_t held, uint32_t* start) {
    const uint32_t b = (static_cast<uint32_t>(ts::Now()) & 0xFFFF0000) - 0x10000;
    *start = b;
    ASSERT_EQ(data_.Open("Tesmora"), 1);
    Quv.SetDB(data_.Block());
    for (uint32_t i = 0; i < held; ++i) Quv.Add(6, b + i, i, 0, b);
    ASSERT_EQ(Quv.Save(), 1);
    Quv.SetDB(nullptr);
    data_.Close();
  }
};

TEST_F(ServerProgram, RunsTheMainThreadAndKeepsEveryValuePostedBeforeTheStop) {
  Run();
  const pid_t pid = host_->pid();
  ASSERT_TRUE(tk::WaitFor([pid] { return MainThreadUp(pid); }, 30000)) << LogText();
  EXPECT_TRUE(ts::NamedLock::Held("TesmoraHostMutex0"));
  const uint32_t t = static_cast<uint32_t>(ts::Now()) / 3600 * 3600;
  ASSERT_EQ(CurCashPost(kPostCurrent | 5, t, 230.5, 0), 1);
  ASSERT_EQ(CurCashPost(kPostArchive | 6, t, 17.25, 0), 1);
  kill(pid, SIGTERM);
  EXPECT_EQ(host_->Wait(), 0);
  EXPECT_FALSE(ts::NamedLock::Held("TesmoraHostMutex0"));
  EXPECT_EQ(Data("SELECT DT,Val FROM Current WHERE ObjId=5"), std::vector<std::string>{std::to_string(t) + "|230.5"});
  EXPECT_EQ(Data("SELECT COUNT(*) FROM Trend2 WHERE ObjId=6"), std::vector<std::string>{"1"});
  const std::string log = LogText();
  EXPECT_NE(log.find("Tesmora.mainThread() START"), std::string::npos) << log;
  EXPECT_NE(log.find("Tesmora.mainThread() SHUTDOWN (не сохранено 0 значений)"), std::string::npos) << log;
  EXPECT_EQ(ts::GlobalFindAtom(0, "atomMainThread"), 0);
}

// Stopped as soon as it holds the server lock (its stop signals wait from
// then on), often before its main thread starts, which each round gives
// another chance: it ends as from a normal stop.
TEST_F(ServerProgram, AStopRightAfterTheStartEndsTheServer) {
  for (int round = 0; round < 5; ++round) {
    Run();
    ASSERT_TRUE(tk::WaitFor([] { return ts::NamedLock::Held("TesmoraHostMutex0"); }, 30000));
    kill(host_->pid(), SIGTERM);
    ASSERT_TRUE(tk::WaitFor([this] { return Ended(); }, 30000)) << round << LogText();
    EXPECT_EQ(host_->Wait(), 0) << LogText();
    host_.reset();
    EXPECT_FALSE(ts::NamedLock::Held("TesmoraHostMutex0"));
    EXPECT_EQ(ts::GlobalFindAtom(0, "atomMainThread"), 0);
  }
}

TEST_F(ServerProgram, PostsAndCurrentValuesOutliveAKilledServerWithNoOtherHolder) {
  Start();
  const uint32_t t = static_cast<uint32_t>(ts::Now()) / 3600 * 3600;
  // A current value taken (the Current table is written only once a
  // minute), then archive values left in the ring while the server pauses.
  ASSERT_EQ(CurCashPost(kPostCurrent | 5, t, 230.5, 0), 1);
  ASSERT_TRUE(tk::WaitFor([t] { return CashQue->nPost == 0 && CurCashGet(kKindParam, 5, 0)->tCur == t; }, 20000));
  EXPECT_EQ(RefreshCash(2), 1);
  constexpr uint32_t kValues = 1000;
  for (uint32_t i = 0; i < kValues; ++i) ASSERT_EQ(CurCashPost(kPostArchive | 6, t - i * 3600, i, 0), 1);
  EXPECT_EQ(CashQue->nPost, kValues);
  CurCashQueFree();  // the server is the last holder
  kill(host_->pid(), SIGKILL);
  host_->Wait();
  host_.reset();

  Start();
  ASSERT_TRUE(tk::WaitFor([] { return CashQue->nPost == 0; }, 30000));
  Stop();
  EXPECT_EQ(Data("SELECT SUM(Cnt) FROM Trend2 WHERE ObjId=6"), std::vector<std::string>{std::to_string(kValues)});
  EXPECT_EQ(Data("SELECT DT,Val FROM Current WHERE ObjId=5"), std::vector<std::string>{std::to_string(t) + "|230.5"});
  const std::string log = LogText();
  EXPECT_NE(log.find("От предыдущего запуска осталось 1000 несохранённых данных"), std::string::npos) << log;
}

TEST_F(ServerProgram, AValueTakenWhileNoServerRunsIsStoredOnceOneStarts) {
  const uint32_t t = static_cast<uint32_t>(ts::Now()) / 3600 * 3600;
  CurCashQueFree();  // the poster is the only holder, and it ends
  ASSERT_EQ(tk::RunInChild([t] {
              CurCashQueFree();
              return ODBC_Add2Trend2(nullptr, 6, t, 17.25, 0) == 1 ? 0 : 1;
            }),
            0);
  Start();
  ASSERT_TRUE(tk::WaitFor([] { return CashQue->nPost == 0; }, 30000));
  Stop();
  EXPECT_EQ(Data("SELECT SUM(Cnt) FROM Trend2 WHERE ObjId=6"), std::vector<std::string>{"1"});
}

TEST_F(ServerProgram, EndsWithAnErrorWhenTheDatabasesCannotBeChecked) {
  // The data database's file is a folder: it cannot be opened.
  std::remove(DbFile("TESMORA").c_str());
  mkdir(DbFile("TESMORA").c_str(), 0755);
  Run();
  EXPECT_EQ(host_->Wait(), 2);
  EXPECT_NE(LogText().find("_VerifyDB() : "), std::string::npos) << LogText();
  EXPECT_EQ(ts::GlobalFindAtom(0, "atomMainThread"), 0);
}

// A settings store the kernel cannot read: the message names the store file
// and what is wrong, not a log in a data path nobody knows.
TEST_F(ServerProgram, UnreadableSettingsStoreIsNamedWithTheReason) {
  const std::string store = dir_ + "/registry.ini";
  {
    std::ofstream reg(store, std::ios::trunc);
    reg << "this is no settings line\n";
  }
  tk::Program host({"/bin/sh", "-c", "exec " + tk::BuildFile("bin/TesmoraHost") + " 2>&1"});
  std::string all, line;
  while (host.ReadLine(&line, 30000)) all += line + "\n";
  EXPECT_EQ(host.Wait(), 2);
  EXPECT_NE(all.find("the settings store " + store + " cannot be read ("), std::string::npos) << all;
  EXPECT_EQ(all.find("see /Logs"), std::string::npos) << all;
}

// Another writer holds the data database: no save of the server gets
// through until it lets go.
class DataLock {
 public:
  explicit DataLock(const std::string& file) {
    if (sqlite3_open(file.c_str(), &db_) == SQLITE_OK) {
      sqlite3_busy_timeout(db_, 10000);
      ok_ = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
  }
  ~DataLock() {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
  }
  DataLock(const DataLock&) = delete;
  DataLock& operator=(const DataLock&) = delete;
  bool ok() const { return ok_; }

 private:
  sqlite3* db_ = nullptr;
  bool ok_ = false;
};

// A server that took values it could not save is killed: they are stored
// once saves succeed after a restart.
class ServerUnsaved : public ServerProgram {
 protected:
  static constexpr uint32_t kValues = 200;
  // The hour kValues hours ago: the first value's time.
  static uint32_t T0() { return (static_cast<uint32_t>(ts::Now()) / 3600 - kValues) * 3600; }
  // None of the values was stored; after a restart all are, once each.
  void RestartAndStoreAll() {
    EXPECT_EQ(Data("SELECT COUNT(*) FROM Trend2 WHERE ObjId=6"), std::vector<std::string>{"0"});
    Start();
    const std::vector<std::string> all{std::to_string(kValues)};
    ASSERT_TRUE(tk::WaitFor([&] { return Data("SELECT SUM(Cnt) FROM Trend2 WHERE ObjId=6") == all; }, 30000))
        << LogText();
    Stop();
    EXPECT_EQ(Data("SELECT SUM(Cnt) FROM Trend2 WHERE ObjId=6"), all);
  }
};

TEST_F(ServerUnsaved, ValuesTakenWhileSavesFailOutliveAKillAndAreStoredAfterARestart) {
  Start();
  const uint32_t t0 = T0();
  ASSERT_EQ(CurCashPost(kPostCurrent | 5, t0, 230.5, 0), 1);
  ASSERT_TRUE(tk::WaitFor([t0] { return CashQue->nPost == 0 && CurCashGet(kKindParam, 5, 0)->tCur == t0; }, 20000));
  {
    DataLock lock(DbFile("TESMORA"));
    ASSERT_TRUE(lock.ok());
    for (uint32_t i = 0; i < kValues; ++i) ASSERT_EQ(CurCashPost(kPostArchive | 6, t0 + i * 3600, i + 0.5, 0), 1);
    // Every value is taken by the server, none is saved.
    ASSERT_TRUE(tk::WaitFor([] { return CashQue->nPost == 0 && PostJournalUnsaved() >= kValues; }, 30000))
        << CashQue->nPost << " pending, " << PostJournalUnsaved() << " unsaved, rd " << CashQue->iPostRd << " wr "
        << CashQue->iPostWr << " done " << CashJournal()->iPostDone << " kept " << CashJournal()->bKept << "\n"
        << LogText();
    CurCashQueFree();  // the server is the last holder
    kill(host_->pid(), SIGKILL);
    host_->Wait();
    host_.reset();
  }
  RestartAndStoreAll();
  if (HasFatalFailure()) return;
  EXPECT_EQ(Data("SELECT DT,Val FROM Current WHERE ObjId=5"), std::vector<std::string>{std::to_string(t0) + "|230.5"});
  EXPECT_NE(LogText().find("Tesmora.mainThread() SHUTDOWN (не сохранено 0 значений)"), std::string::npos);
}

// Values taken while saves fail, then the sessions closed (as the minute's
// close does): once the database lets the saves through they are stored,
// with no further post to bind the store again.
TEST_F(ServerUnsaved, ValuesWaitingAcrossACloseOfTheSessionsAreStoredWithoutAFurtherPost) {
  InstallBeside("@PRAGMA=\"busy_timeout=50\"\n@DBRETRY=50\n");
  Start();
  const uint32_t t0 = T0();
  {
    DataLock lock(DbFile("TESMORA"));
    ASSERT_TRUE(lock.ok());
    for (uint32_t i = 0; i < kValues; ++i) ASSERT_EQ(CurCashPost(kPostArchive | 6, t0 + i * 3600, i + 0.5, 0), 1);
    ASSERT_TRUE(tk::WaitFor([] { return CashQue->nPost == 0 && PostJournalUnsaved() >= kValues; }, 30000))
        << LogText();
    ASSERT_EQ(RefreshCash(2), 1);
    ASSERT_EQ(RefreshCash(3), 1);
  }
  const std::vector<std::string> all{std::to_string(kValues)};
  ASSERT_TRUE(tk::WaitFor([&] { return Data("SELECT SUM(Cnt) FROM Trend2 WHERE ObjId=6") == all; }, 30000))
      << LogText();
  EXPECT_TRUE(tk::WaitFor([] { return PostJournalUnsaved() == 0; }, 30000)) << PostJournalUnsaved();
  Stop();
  EXPECT_NE(LogText().find("Tesmora.mainThread() SHUTDOWN (не сохранено 0 значений)"), std::string::npos)
      << LogText();
}

// A long block is written only once the values added to it are a share of
// it: until then the journal keeps their posts, and a killed server's
// successor stores them.
TEST_F(ServerUnsaved, ValuesWaitingForTheWriteOfTheirBlockOutliveAKill) {
  constexpr uint32_t kHeld = 20 * kQuvWriteShare, kMore = 10;
  uint32_t b = 0;
  ASSERT_NO_FATAL_FAILURE(WriteLongBlock(kHeld, &b));
  Start();
  auto stored = [&](uint32_t n) { return Data("SELECT SUM(Cnt) FROM Trend2 WHERE ObjId=6")[0] == std::to_string(n); };
  ASSERT_EQ(CurCashPost(kPostArchive | 6, b + kHeld, 0.5, 0), 1);
  ASSERT_TRUE(tk::WaitFor([&] { return stored(kHeld + 1); }, 30000)) << LogText();
  for (uint32_t i = 1; i <= kMore; ++i) ASSERT_EQ(CurCashPost(kPostArchive | 6, b + kHeld + i, i, 0), 1);
  // Taken: waiting in the journal, or written by the close of the minute.
  auto taken = [&] { return CashQue->nPost == 0 && (PostJournalUnsaved() >= kMore || stored(kHeld + 1 + kMore)); };
  ASSERT_TRUE(tk::WaitFor(taken, 30000)) << LogText();
  CurCashQueFree();  // the server is the last holder
  kill(host_->pid(), SIGKILL);
  host_->Wait();
  host_.reset();
  Start();
  ASSERT_TRUE(tk::WaitFor([&] { return stored(kHeld + 1 + kMore); }, 30000)) << LogText();
  Stop();
  EXPECT_TRUE(stored(kHeld + 1 + kMore));
}

// A long block is written only once the values added to it are a share of
// it, but a reader in another process asks the server for what waits: a
// value posted into a block of 3,000 values is read at once by SELECT= of
// this process, by an export and by `tesmora values`, each run right after
// its post.
TEST_F(ServerUnsaved, AValuePostedIntoALongBlockIsReadByOtherProgramsRightAfterThePost) {
  constexpr uint32_t kHeld = 3000;
  uint32_t b = 0;
  ASSERT_NO_FATAL_FAILURE(WriteLongBlock(kHeld, &b));
  Start();
  auto stored = [&](uint32_t n) { return Data("SELECT SUM(Cnt) FROM Trend2 WHERE ObjId=6")[0] == std::to_string(n); };
  // The first value after the start is written at once; the later ones wait.
  ASSERT_EQ(CurCashPost(kPostArchive | 6, b + kHeld, 0.5, 0), 1);
  ASSERT_TRUE(tk::WaitFor([&] { return stored(kHeld + 1); }, 30000)) << LogText();

  // SELECT= through a session of this process.
  QuvInstallOdbc();
  ASSERT_EQ(CurCashPost(kPostArchive | 6, b + kHeld + 1, 1.25, 0), 1);
  tesmora db;
  db.SetThrow(0);
  ASSERT_EQ(db.Open("Tesmora"), 1);
  ASSERT_EQ(db.Execute("SELECT=6 FROM=%u TO=%u", b + kHeld, b + 0x10000), 1) << db.Error();
  std::vector<std::string> rows;
  while (db.Fetch() == 0) rows.push_back(std::to_string(db.GetInt(1)) + "|" + db.GetString(2));
  db.Close();
  EXPECT_EQ(rows, (std::vector<std::string>{std::to_string(b + kHeld) + "|0.5", std::to_string(b + kHeld + 1) + "|1.25"}));

  // An export (ACTION 0) by the command-line host, of a value taken and
  // waiting for the write of its block.
  ASSERT_EQ(CurCashPost(kPostArchive | 6, b + kHeld + 2, 2.75, 0), 1);
  ASSERT_TRUE(tk::WaitFor([] { return CashQue->nPost == 0 && PostJournalUnsaved() >= 1; }, 30000)) << LogText();
  EXPECT_FALSE(stored(kHeld + 3));
  const std::string request = dir_ + "/request.xml", answer = dir_ + "/answer.xml";
  ASSERT_TRUE(tk::WriteFile(request,
                            "<?xml version=\"1.0\"?><tesmoraxml><query from=\"DAY3\" to=\"CURRENT\"><select>"
                            "<device serialnumb=\"555\"><par memind=\"2\"/></device></select></query></tesmoraxml>"));
  const Outcome exported = Tesmora("xml ACTION=0 INPUT=" + request + " OUTPUT=" + answer);
  const std::string text = tk::ReadFile(answer);
  EXPECT_NE(text.find(":2.75<"), std::string::npos) << exported.out << text;

  // The newest stored values of `tesmora values`.
  ASSERT_EQ(CurCashPost(kPostArchive | 6, b + kHeld + 3, 4.5, 0), 1);
  const Outcome values = Tesmora("values");
  const size_t newest = values.out.find("newest stored values");
  ASSERT_NE(newest, std::string::npos) << values.out;
  EXPECT_NE(values.out.find("  4.5 ", newest), std::string::npos) << values.out;
  ASSERT_TRUE(stored(kHeld + 4));

  // Values taken after the reads wait again; the journal keeps them across a kill.
  constexpr uint32_t kMore = 10;
  for (uint32_t i = 0; i < kMore; ++i) ASSERT_EQ(CurCashPost(kPostArchive | 6, b + kHeld + 4 + i, i, 0), 1);
  ASSERT_TRUE(tk::WaitFor([] { return CashQue->nPost == 0 && PostJournalUnsaved() >= kMore; }, 30000)) << LogText();
  CurCashQueFree();  // the server is the last holder
  kill(host_->pid(), SIGKILL);
  host_->Wait();
  host_.reset();
  Start();
  EXPECT_TRUE(tk::WaitFor([&] { return stored(kHeld + 4 + kMore); }, 30000)) << LogText();
  Stop();
}

// Another program reads the data database and holds its read open (a
// statement stepped once and not finished): the server goes on storing
// what is posted, and a third program's SELECT= answers with the newest
// value meanwhile.
TEST_F(ServerProgram, AReadHeldOpenInAnotherProgramHoldsNeitherTheServerNorOtherReaders) {
  Start();
  const uint32_t t0 = (static_cast<uint32_t>(ts::Now()) / 3600 - 20) * 3600;
  auto stored = [&](int n) {
    const std::vector<std::string> want{std::to_string(n)};
    return tk::WaitFor([&] { return Data("SELECT SUM(Cnt) FROM Trend2 WHERE ObjId=6") == want; }, 30000);
  };
  ASSERT_EQ(CurCashPost(kPostArchive | 6, t0, 0.5, 0), 1);
  ASSERT_TRUE(stored(1)) << LogText();
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open_v2(DbFile("TESMORA").c_str(), &reader, SQLITE_OPEN_READONLY | SQLITE_OPEN_PRIVATECACHE,
                            nullptr),
            SQLITE_OK);
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> closeReader(reader, sqlite3_close_v2);
  sqlite3_stmt* held = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(reader, "SELECT ObjId FROM Trend2", -1, &held, nullptr), SQLITE_OK);
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> finalize(held, sqlite3_finalize);
  ASSERT_EQ(sqlite3_step(held), SQLITE_ROW);
  for (uint32_t i = 1; i <= 10; ++i) ASSERT_EQ(CurCashPost(kPostArchive | 6, t0 + i * 3600, i, 0), 1);
  ASSERT_TRUE(stored(11)) << LogText();
  ASSERT_EQ(CurCashPost(kPostArchive | 6, t0 + 11 * 3600, 4.5, 0), 1);
  const Outcome values = Tesmora("values");
  const size_t newest = values.out.find("newest stored values");
  ASSERT_NE(newest, std::string::npos) << values.out;
  EXPECT_NE(values.out.find("  4.5 ", newest), std::string::npos) << values.out;
  // The read was held all along.
  EXPECT_TRUE(sqlite3_stmt_busy(held));
  finalize.reset();
  closeReader.reset();
  Stop();
  EXPECT_EQ(Data("SELECT SUM(Cnt) FROM Trend2 WHERE ObjId=6"), std::vector<std::string>{"12"});
}

// An installation in the rollback journal (its engine option in the
// Tesmora.ini beside the server) and a program without that file (this
// one: the default options) reading its data database, the connection held
// open: the file keeps its journal, the server goes on filing once it let
// go of its databases and opened them again, and a restart starts.
TEST_F(ServerProgram, AProgramWithoutTheInstallationsOptionsLeavesItsRollbackJournalAndTheServerFiling) {
  InstallBeside("@PRAGMA=\"journal_mode=DELETE\"\n");
  Start();
  const uint32_t t0 = (static_cast<uint32_t>(ts::Now()) / 3600 - 20) * 3600;
  auto stored = [&](int n) {
    const std::vector<std::string> want{std::to_string(n)};
    return tk::WaitFor([&] { return Data("SELECT SUM(Cnt) FROM Trend2 WHERE ObjId=6") == want; }, 30000);
  };
  const std::string file = DbFile("TESMORA");
  auto mode = [&file] {
    std::string m;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_PRIVATECACHE, nullptr) == SQLITE_OK)
      sqlite3_exec(
          db, "PRAGMA journal_mode",
          [](void* out, int, char** v, char**) {
            *static_cast<std::string*>(out) = v[0] ? v[0] : "";
            return 0;
          },
          &m, nullptr);
    sqlite3_close(db);
    return m;
  };
  ASSERT_EQ(CurCashPost(kPostArchive | 6, t0, 0.5, 0), 1);
  ASSERT_TRUE(stored(1)) << LogText();
  EXPECT_EQ(mode(), "delete");
  int err = 0;
  _qodbc* reader = ODBC_Open("Tesmora", &err);
  ASSERT_NE(reader, nullptr) << err;
  EXPECT_EQ(ODBC_Execute(reader, "SELECT ObjId FROM Trend2"), 1) << reader->error;
  ODBC_Flush(reader);
  EXPECT_EQ(mode(), "delete");
  // The server lets go of its databases; its next save opens them again.
  ASSERT_EQ(RefreshCash(2), 1);
  ASSERT_EQ(RefreshCash(3), 1);
  for (uint32_t i = 1; i <= 10; ++i) ASSERT_EQ(CurCashPost(kPostArchive | 6, t0 + i * 3600, i, 0), 1);
  EXPECT_TRUE(stored(11)) << LogText();
  Stop();
  Start();
  ASSERT_EQ(CurCashPost(kPostArchive | 6, t0 + 11 * 3600, 4.5, 0), 1);
  EXPECT_TRUE(stored(12)) << LogText();
  Stop();
  ODBC_Close(reader);
  EXPECT_EQ(mode(), "delete");
  const std::string log = LogText();
  EXPECT_EQ(log.find("недоступна"), std::string::npos) << log;
  EXPECT_EQ(log.find("database is locked"), std::string::npos) << log;
}

// A raw value is filed with the factor of the time it was taken: taken again
// after a restart, it does not meet a factor changed meanwhile.
TEST_F(ServerUnsaved, ARawValueTakenAgainAfterARestartKeepsTheFactorItWasTakenWith) {
  Sql(DbFile("TESMORACNF"), "UPDATE TB_Objects SET Koeff=2 WHERE ObjId=6;");
  Start();
  const uint32_t t0 = T0();
  {
    DataLock lock(DbFile("TESMORA"));
    ASSERT_TRUE(lock.ok());
    for (uint32_t i = 0; i < kValues; ++i) ASSERT_EQ(CurCashPost(kPostArchive | 6, t0 + i * 3600, i, kAttrRaw), 1);
    ASSERT_TRUE(tk::WaitFor([] { return CashQue->nPost == 0 && PostJournalUnsaved() >= kValues; }, 30000))
        << LogText();
    CurCashQueFree();  // the server is the last holder
    kill(host_->pid(), SIGKILL);
    host_->Wait();
    host_.reset();
  }
  Sql(DbFile("TESMORACNF"), "UPDATE TB_Objects SET Koeff=3 WHERE ObjId=6;");
  RestartAndStoreAll();
  if (HasFatalFailure()) return;
  EXPECT_EQ(Stored(6), 2.0 * kValues * (kValues - 1) / 2);  // each value i stored as 2i
}

// Producers keep the post ring full while a program reads back a value it
// posted behind them into a long block (whose write waits): the server
// serves the read's ask once the posts before it are taken, so the read
// sees the value; while another writer holds the data database the value
// cannot be written, and the read's handle says that the newest values may
// be missing.
TEST_F(ServerProgram, WithTheRingHeldFullAReadSeesTheValuePostedBeforeItOrIsTold) {
  constexpr uint32_t kHeld = 3000;
  uint32_t b = 0;
  ASSERT_NO_FATAL_FAILURE(WriteLongBlock(kHeld, &b));
  Start();
  QuvInstallOdbc();
  // The first value after the start is written at once; the later ones wait.
  ASSERT_EQ(CurCashPost(kPostArchive | 6, b + kHeld, 0.5, 0), 1);
  ASSERT_TRUE(tk::WaitFor([&] { return Data("SELECT SUM(Cnt) FROM Trend2 WHERE ObjId=6")[0] == "3001"; }, 30000))
      << LogText();
  std::atomic<bool> stop{false};
  std::vector<std::thread> producers;
  // They post whenever the ring has room, in batches, so that it stays full.
  for (int i = 0; i < 2; ++i)
    producers.emplace_back([&stop, i] {
      std::vector<cashpost> batch(500);
      for (uint32_t t = 1; !stop.load();) {
        if (std::atomic_ref<uint32_t>(CashQue->nPost).load() + batch.size() >= kPostHigh) {
          std::this_thread::yield();
          continue;
        }
        for (cashpost& p : batch) p = cashpost{kPostCurrent | 5, t++, {.d = double(i)}, 0};
        CurCashPostN(batch.data(), static_cast<int>(batch.size()));
      }
    });
  const JoinProducers join{stop, producers};
  ASSERT_TRUE(tk::WaitFor([] { return CashQue->nPost >= kPostHigh - 1000; }, 30000)) << CashQue->nPost;
  int err = 0;
  _qodbc* q = ODBC_Open("Tesmora", &err);
  ASSERT_NE(q, nullptr) << err;
  // Posts a value behind the others and reads it back: what was read, and
  // what the handle said.
  auto postAndRead = [&](uint32_t t, double v, double* got, std::string* said) {
    ASSERT_EQ(CurCashPost(kPostArchive | 6, t, v, 0), 1);
    const uint32_t ahead = CashQue->nPost;
    ASSERT_EQ(ODBC_Execute(q, ("SELECT=6 FROM=" + std::to_string(t) + " TO=" + std::to_string(t + 1)).c_str()), 1)
        << q->error;
    *said = q->error;
    *got = -1;
    if (ODBC_Fetch(q) == 0) {
      uint32_t len = sizeof *got;
      ASSERT_EQ(ODBC_GetData(q, 2, &len, got), 0);
    }
    *said += " (behind " + std::to_string(ahead) + " posts)";
  };
  const std::string told = "the newest stored values may be missing";
  double got;
  std::string said;
  {
    // Another writer holds the data database: nothing can be written.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open_v2(DbFile("TESMORA").c_str(), &other, SQLITE_OPEN_READWRITE | SQLITE_OPEN_PRIVATECACHE,
                              nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    postAndRead(b + kHeld + 1, 1.25, &got, &said);
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    if (HasFatalFailure()) return;
    EXPECT_NE(said.find(told), std::string::npos) << "read " << got << ", said '" << said << "'";
  }
  // Until that ask is served, a read of this program does not wait again.
  ASSERT_TRUE(tk::WaitFor([] { return CashStoreAsk()->served == CashStoreAsk()->asked; }, 30000));
  int seen = 0;
  for (uint32_t round = 2; round <= 4; ++round) {
    SCOPED_TRACE(round);
    const double v = round + 0.25;
    postAndRead(b + kHeld + round, v, &got, &said);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(got == v || said.find(told) != std::string::npos) << "read " << got << ", said '" << said << "'";
    if (got == v) ++seen;
  }
  EXPECT_GE(seen, 1);
  ODBC_Close(q);
}

// The server stopped (SIGSTOP, while paused, so that it holds no lock) with
// values waiting for it: `tesmora values` asks once, waits once, lists what
// is stored and says on stderr that the newest values may be missing; an
// export says so in its answer's log.
TEST_F(ServerProgram, ValuesWithTheServerStoppedEndsSoonAndSaysTheNewestMayBeMissing) {
  // Twelve parameters with stored values: one wait each would take 12 s.
  std::string rows;
  for (int id = 10; id < 22; ++id)
    rows += std::string(rows.empty() ? "" : ",") + "(" + std::to_string(id) + ",1,5,'P" + std::to_string(id) + "'," +
            std::to_string(id) + ",3600,1)";
  Sql(DbFile("TESMORACNF"),
      ("INSERT INTO TB_Objects(ObjId,Type,DevId,Name,MemInd,Period,Koeff) VALUES " + rows + ";").c_str());
  Start();
  const uint32_t t = (static_cast<uint32_t>(ts::Now()) / 3600 - 1) * 3600;
  for (uint32_t id = 10; id < 22; ++id) ASSERT_EQ(CurCashPost(kPostArchive | id, t, id, 0), 1);
  const std::vector<std::string> all{"12"};
  ASSERT_TRUE(tk::WaitFor([&] { return Data("SELECT SUM(Cnt) FROM Trend2 WHERE ObjId>=10") == all; }, 30000))
      << LogText();
  ASSERT_EQ(RefreshCash(2), 1);
  ASSERT_EQ(kill(host_->pid(), SIGSTOP), 0);
  for (uint32_t id = 10; id < 22; ++id) ASSERT_EQ(CurCashPost(kPostArchive | id, t + 3600, id + 0.5, 0), 1);
  const std::string err = dir_ + "/values.err";
  const auto begin = std::chrono::steady_clock::now();
  const Outcome values = RunCommand("{ " + tk::BuildFile("bin/tesmora") + " values 2>" + err + "; }");
  const auto took = std::chrono::steady_clock::now() - begin;
  const std::string request = dir_ + "/request.xml", answer = dir_ + "/answer.xml";
  ASSERT_TRUE(tk::WriteFile(request,
                            "<?xml version=\"1.0\"?><tesmoraxml><query from=\"DAY3\" to=\"CURRENT\"><select>"
                            "<device serialnumb=\"555\"><par memind=\"10\"/></device></select></query></tesmoraxml>"));
  const Outcome exported = Tesmora("xml ACTION=0 INPUT=" + request + " OUTPUT=" + answer);
  kill(host_->pid(), SIGCONT);
  ASSERT_EQ(RefreshCash(3), 1);
  const std::string said = tk::ReadFile(err);
  EXPECT_EQ(values.code, 0) << values.out << said;
  EXPECT_NE(values.out.find("newest stored values (12):"), std::string::npos) << values.out;
  EXPECT_NE(said.find("tesmora values: the server did not answer in time"), std::string::npos) << said;
  EXPECT_LT(took, std::chrono::seconds(6));
  const std::string text = tk::ReadFile(answer);
  EXPECT_NE(text.find("<warn>"), std::string::npos) << exported.out << text;
  EXPECT_NE(text.find("the newest stored values may be missing"), std::string::npos) << exported.out << text;
  // Once the server goes on, the values are stored.
  const std::vector<std::string> twice{"24"};
  EXPECT_TRUE(tk::WaitFor([&] { return Data("SELECT SUM(Cnt) FROM Trend2 WHERE ObjId>=10") == twice; }, 30000))
      << LogText();
  Stop();
}

// Producers keep the post ring full: `tesmora values` waits for the server
// at most 10 s in all, not 10 s per parameter, ends within the bound its
// docs/operations.md states and, when a read did not get what the server took, says on
// stderr that the newest values may be missing.
TEST_F(ServerProgram, ValuesUnderAFullRingWaitsAtMostItsBoundAndSaysOnlyWhatIsTrue) {
  constexpr uint32_t kPars = 60;
  std::string rows;
  for (uint32_t id = 10; id < 10 + kPars; ++id)
    rows += std::string(rows.empty() ? "" : ",") + "(" + std::to_string(id) + ",1,5,'P" + std::to_string(id) + "'," +
            std::to_string(id) + ",3600,1)";
  Sql(DbFile("TESMORACNF"),
      ("INSERT INTO TB_Objects(ObjId,Type,DevId,Name,MemInd,Period,Koeff) VALUES " + rows + ";").c_str());
  Start();
  const uint32_t t = (static_cast<uint32_t>(ts::Now()) / 3600 - 1) * 3600;
  for (uint32_t id = 10; id < 10 + kPars; ++id) ASSERT_EQ(CurCashPost(kPostArchive | id, t, id, 0), 1);
  const std::vector<std::string> all{std::to_string(kPars)};
  ASSERT_TRUE(tk::WaitFor([&] { return Data("SELECT SUM(Cnt) FROM Trend2 WHERE ObjId>=10") == all; }, 30000))
      << LogText();
  std::atomic<bool> stop{false};
  std::vector<std::thread> producers;
  for (int i = 0; i < 8; ++i)
    producers.emplace_back([&stop, i] {
      std::vector<cashpost> batch(500);
      for (uint32_t n = 1; !stop.load();) {
        if (std::atomic_ref<uint32_t>(CashQue->nPost).load() + batch.size() >= kPostHigh) {
          std::this_thread::yield();
          continue;
        }
        for (cashpost& p : batch) p = cashpost{kPostCurrent | 5, n++, {.d = double(i)}, 0};
        CurCashPostN(batch.data(), static_cast<int>(batch.size()));
      }
    });
  const JoinProducers join{stop, producers};
  ASSERT_TRUE(tk::WaitFor([] { return CashQue->nPost >= kPostHigh - 4000; }, 30000)) << CashQue->nPost;
  const std::string err = dir_ + "/values.err";
  const auto begin = std::chrono::steady_clock::now();
  const Outcome values = RunCommand("{ " + tk::BuildFile("bin/tesmora") + " values 2>" + err + "; }");
  const auto took = std::chrono::steady_clock::now() - begin;
  stop.store(true);
  const std::string said = tk::ReadFile(err);
  EXPECT_EQ(values.code, 0) << values.out << said;
  EXPECT_NE(values.out.find("newest stored values (" + std::to_string(kPars) + "):"), std::string::npos)
      << values.out;
  // Every read answered, nothing is said; else it is told that the server
  // did not answer an ask, or that the reading's time was spent.
  EXPECT_TRUE(said.empty() || said.find("tesmora values: the server did not answer in time") != std::string::npos ||
              said.find(std::string("tesmora values: ") + kStoreAskNotWaited) != std::string::npos)
      << said;
  EXPECT_LT(took, std::chrono::milliseconds(kStoreAskMaxMs + 5000));
}

// With the ring kept half full by a producer the server keeps up with, the
// reads after an answered ask ask again: each gets the value posted before
// it, or is told truly, that it did not wait (its reading's time is spent)
// or that its ask went unanswered.
TEST_F(ServerProgram, UnderAHalfFullRingReadsAfterAnAnsweredAskGetTheNewValueOrATrueText) {
  Start();
  QuvInstallOdbc();
  std::atomic<bool> stop{false};
  std::thread producer([&stop] {
    std::vector<cashpost> batch(500);
    for (uint32_t n = 1; !stop.load();) {
      if (std::atomic_ref<uint32_t>(CashQue->nPost).load() >= kPostHigh / 2 + 2000) {
        std::this_thread::yield();
        continue;
      }
      for (cashpost& p : batch) p = cashpost{kPostCurrent | 5, n++, {.d = 1.0}, 0};
      CurCashPostN(batch.data(), static_cast<int>(batch.size()));
    }
  });
  struct Join {
    std::atomic<bool>& stop;
    std::thread& thread;
    ~Join() {
      stop.store(true);
      thread.join();
    }
  } join{stop, producer};
  ASSERT_TRUE(tk::WaitFor([] { return CashQue->nPost >= kPostHigh / 2; }, 30000)) << CashQue->nPost;
  int err = 0;
  _qodbc* q = ODBC_Open("Tesmora", &err);
  ASSERT_NE(q, nullptr) << err;
  const uint32_t b = (static_cast<uint32_t>(ts::Now()) / 3600 - 2) * 3600;
  const std::string unanswered = "the server did not answer in time";
  int seen = 0;
  for (uint32_t round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    const double v = round + 0.5;
    ASSERT_EQ(CurCashPost(kPostArchive | 6, b + round, v, 0), 1);
    const std::string select = "SELECT=6 FROM=" + std::to_string(b + round) + " TO=" + std::to_string(b + round + 1);
    ASSERT_EQ(ODBC_Execute(q, select.c_str()), 1) << q->error;
    const std::string said = q->error;
    cashstoreask* a = CashStoreAsk();
    const bool open = std::atomic_ref<uint32_t>(a->served).load() != std::atomic_ref<uint32_t>(a->asked).load();
    double got = -1;
    if (ODBC_Fetch(q) == 0) {
      uint32_t len = sizeof got;
      ASSERT_EQ(ODBC_GetData(q, 2, &len, &got), 0);
    }
    if (got == v) {
      ++seen;
    } else if (said.find(unanswered) != std::string::npos) {
      EXPECT_TRUE(open) << "no ask of it was left unanswered: '" << said << "'";
      ASSERT_TRUE(tk::WaitFor([a] { return a->served == a->asked; }, 30000));
    } else {
      EXPECT_NE(said.find(kStoreAskNotWaited), std::string::npos) << "read " << got << ", said '" << said << "'";
    }
  }
  EXPECT_GE(seen, 2);
  ODBC_Close(q);
}

// The server stopped with values waiting for it: an aggregate passes on that
// the server did not answer, whether it read through the handle's own
// connection or beside it, and a program's own SELECT= keeps saying that the
// newest values may be missing while its rows are read.
TEST_F(ServerProgram, AnAggregateAndTheRowsOfASelectKeepTheServersSilence) {
  Start();
  QuvInstallOdbc();
  const uint32_t t = (static_cast<uint32_t>(ts::Now()) / 3600 - 2) * 3600;
  ASSERT_EQ(CurCashPost(kPostArchive | 6, t, 4.5, 0), 1);
  const std::vector<std::string> one{"1"};
  ASSERT_TRUE(tk::WaitFor([&] { return Data("SELECT SUM(Cnt) FROM Trend2 WHERE ObjId=6") == one; }, 30000))
      << LogText();
  ASSERT_EQ(RefreshCash(2), 1);
  ASSERT_EQ(kill(host_->pid(), SIGSTOP), 0);
  ASSERT_EQ(CurCashPost(kPostArchive | 6, t + 3600, 5.5, 0), 1);
  const std::string told = "the server did not answer in time";
  int err = 0;
  _qodbc* data = ODBC_Open("Tesmora", &err);
  _qodbc* cnf = ODBC_Open("TesmoraCNF", &err);
  std::string said[4];
  double v = 0;
  uint32_t at = 0;
  if (data && cnf) {
    EXPECT_EQ(ODBC_Aggregate(data, 6, t, t + 7200, kAggFirst, &at, &v), 1);
    said[0] = data->error;
    EXPECT_EQ(v, 4.5);
    EXPECT_EQ(ODBC_Aggregate(cnf, 6, t, t + 7200, kAggSum, &at, &v), 1);
    said[1] = cnf->error;
    EXPECT_EQ(ODBC_Execute(data, ("SELECT=6 FROM=" + std::to_string(t) + " TO=" + std::to_string(t + 7200)).c_str()), 1);
    said[2] = data->error;
    EXPECT_EQ(ODBC_Fetch(data), 0);
    uint32_t len = sizeof v;
    EXPECT_EQ(ODBC_GetData(data, 2, &len, &v), 0);
    EXPECT_EQ(ODBC_Fetch(data), 100);
    said[3] = data->error;
    // The next statement starts afresh.
    EXPECT_EQ(ODBC_Execute(data, "SELECT COUNT(*) FROM Trend2"), 1);
    EXPECT_EQ(ODBC_Fetch(data), 0);
    char count[16];
    len = sizeof count;
    EXPECT_EQ(ODBC_GetData(data, 1, &len, count), 0);
    EXPECT_STREQ(data->error, "OK");
  }
  kill(host_->pid(), SIGCONT);
  ASSERT_EQ(RefreshCash(3), 1);
  ASSERT_NE(data, nullptr);
  ASSERT_NE(cnf, nullptr);
  ODBC_Close(data);
  ODBC_Close(cnf);
  // The read that asked is told the server did not answer; the reads after
  // it ask no more and are told they did not wait for it.
  EXPECT_NE(said[0].find(told), std::string::npos) << said[0];
  for (const std::string& s : said)
    EXPECT_TRUE(s.find(told) != std::string::npos || s.find("not waited for the busy server") != std::string::npos)
        << s;
}

// Values posted while another writer holds the data database: the server
// takes them, its saves fail, a stop ends without waiting for the writer
// and keeps them in the ring; once the writer lets go, a restart stores
// each of them once.
class ServerStopUnsaved : public ServerUnsaved {
 protected:
  // Posts the values under a held lock and stops the server; `failed`
  // says when the saves have failed (the server then waits in none).
  void PostLockedAndStop(const std::function<bool()>& failed) {
    const uint32_t t0 = T0();
    DataLock lock(DbFile("TESMORA"));
    ASSERT_TRUE(lock.ok());
    for (uint32_t i = 0; i < kValues; ++i) ASSERT_EQ(CurCashPost(kPostArchive | 6, t0 + i * 3600, i + 0.5, 0), 1);
    ASSERT_TRUE(tk::WaitFor([&] { return CashQue->nPost == 0 && PostJournalUnsaved() >= kValues && failed(); },
                            30000))
        << CashQue->nPost << " pending, " << PostJournalUnsaved() << " unsaved\n"
        << LogText();
    kill(host_->pid(), SIGTERM);
    // The stop does not wait for the writer, which holds on until after it.
    ASSERT_TRUE(tk::WaitFor([this] { return Ended(); }, 60000)) << LogText();
    EXPECT_EQ(host_->Wait(), 0);
    host_.reset();
    // The changed current values could not be written either: the line says so.
    EXPECT_NE(LogText().find("Tesmora.mainThread() SHUTDOWN (не сохранено " + std::to_string(kValues) +
                             " значений; таблица Current не записана: "),
              std::string::npos)
        << LogText();
  }
  // The values are stored once after a restart, which says it found them.
  void RestartAndCheck() {
    RestartAndStoreAll();
    if (HasFatalFailure()) return;
    EXPECT_NE(LogText().find("От предыдущего запуска осталось " + std::to_string(kValues) + " несохранённых данных"),
              std::string::npos)
        << LogText();
  }
};

// An installation with a short busy time-out (an engine option in
// Tesmora.ini): saves give up soon, the wait for the other writer is logged
// as such (no damage is suspected), and the values wait in the ring.
TEST_F(ServerStopUnsaved, ValuesPostedWhileSavesFailOutliveAStopAndAreStoredOnceSavesSucceed) {
  InstallBeside("@PRAGMA=\"busy_timeout=50\"\n");
  Start();
  PostLockedAndStop([this] {
    return LogText().find("БД Tesmora занята другой программой: ожидают записи") != std::string::npos;
  });
  EXPECT_EQ(LogText().find("Проверьте целостность БД Tesmora"), std::string::npos) << LogText();
  RestartAndCheck();
}

// With the default busy time-out of minutes, a stop ends the wait of a save
// blocked on another writer's lock.
TEST_F(ServerStopUnsaved, AStopEndsASaveBlockedOnAnotherWritersLockAndLosesNothing) {
  Start();
  PostLockedAndStop([] { return true; });
  RestartAndCheck();
}

// A lock another program lets go of soon after the stop began is waited
// for, in either journal: the stop stores every value the server took and
// leaves nothing in the ring.
TEST_F(ServerStopUnsaved, AStopWaitsForALockLetGoOfSoonAndStoresEveryValueTaken) {
  uint32_t stored = 0;
  for (const std::string journal : {"WAL", "DELETE"}) {
    SCOPED_TRACE(journal);
    InstallBeside("@PRAGMA=\"journal_mode=" + journal + "\"\n");
    Start();
    const uint32_t t0 = T0() - (kValues - stored) * 3600;
    {
      DataLock lock(DbFile("TESMORA"));
      ASSERT_TRUE(lock.ok());
      for (uint32_t i = 0; i < kValues; ++i) ASSERT_EQ(CurCashPost(kPostArchive | 6, t0 + i * 3600, i + 0.5, 0), 1);
      ASSERT_TRUE(tk::WaitFor([] { return CashQue->nPost == 0 && PostJournalUnsaved() >= kValues; }, 30000))
          << LogText();
      kill(host_->pid(), SIGTERM);
      // The lock goes a second into the stop, or as soon as the stop ended
      // without waiting for it.
      EXPECT_FALSE(tk::WaitFor([this] { return Ended(); }, 1000)) << LogText();
    }
    EXPECT_EQ(host_->Wait(), 0);
    host_.reset();
    stored += kValues;
    EXPECT_EQ(Data("SELECT SUM(Cnt) FROM Trend2 WHERE ObjId=6"), std::vector<std::string>{std::to_string(stored)})
        << LogText();
    const std::string log = LogText();
    const std::string line = "Tesmora.mainThread() SHUTDOWN (не сохранено ";
    ASSERT_NE(log.rfind(line), std::string::npos) << log;
    EXPECT_EQ(log.substr(log.rfind(line) + line.size(), 2), "0 ") << log;
  }
}

// Another program reads the data database, one read right after the
// other, each held a while: `stop` ends the reads.
int HoldReadsBackToBack(const std::string& file, std::atomic<int>* stop, std::atomic<int>* reads) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_PRIVATECACHE, nullptr) != SQLITE_OK)
    return 1;
  sqlite3_busy_timeout(db, 60000);
  int rc = 0;
  while (!stop->load() && rc == 0) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT ObjId FROM Trend2", -1, &st, nullptr) != SQLITE_OK) rc = 2;
    else if (const int r = sqlite3_step(st); r != SQLITE_ROW && r != SQLITE_DONE) rc = 3;
    else usleep(400000);  // the read holds its lock
    sqlite3_finalize(st);
    reads->fetch_add(1);
  }
  sqlite3_close(db);
  return rc;
}

// In the rollback journal another program's reads, held back to back, are
// waited for: no save is taken for damage, and a stop that meets a save
// waiting for a read ends in time; what it could not write waits in the
// ring and is stored after a restart.
TEST_F(ServerUnsaved, InTheRollbackJournalAnotherProgramsReadsAreWaitedForAndAStopEndsInTime) {
  InstallBeside("@PRAGMA=\"journal_mode=DELETE\"\n");
  Start();
  auto* shared = static_cast<std::atomic<int>*>(tk::SharedScratch(2 * sizeof(std::atomic<int>)));
  const std::string file = DbFile("TESMORA");
  tk::Child reader([&] { return HoldReadsBackToBack(file, &shared[0], &shared[1]); });
  ASSERT_TRUE(tk::WaitFor([&] { return shared[1].load() >= 1; }, 10000));
  // Values are posted without a pause through several reads, so that saves
  // wait for the reads all along, the stop's too.
  constexpr uint32_t kMost = 20000;
  const uint32_t t0 = (static_cast<uint32_t>(ts::Now()) / 3600 - kMost) * 3600;
  uint32_t posted = 0;
  for (const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
       posted < kMost && (std::chrono::steady_clock::now() < end || shared[1].load() < 5); ++posted) {
    ASSERT_EQ(CurCashPost(kPostArchive | 6, t0 + posted * 3600, posted + 0.5, 0), 1);
    if (posted % 20 == 19) usleep(5000);
  }
  const auto begin = std::chrono::steady_clock::now();
  kill(host_->pid(), SIGTERM);
  EXPECT_TRUE(tk::WaitFor([this] { return Ended(); }, 60000)) << LogText();
  const auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_EQ(host_->Wait(), 0);
  host_.reset();
  EXPECT_LT(took, std::chrono::seconds(5)) << LogText();
  shared[0].store(1);
  EXPECT_EQ(reader.Wait(), 0);
  EXPECT_GE(shared[1].load(), 5);
  std::string log = LogText();
  EXPECT_EQ(log.find("Проверьте целостность"), std::string::npos) << log;
  // Whatever was left in the ring is stored after a restart.
  Start();
  const std::vector<std::string> all{std::to_string(posted)};
  EXPECT_TRUE(tk::WaitFor([&] { return Data("SELECT SUM(Cnt) FROM Trend2 WHERE ObjId=6") == all; }, 30000))
      << LogText();
  Stop();
  log = LogText();
  EXPECT_EQ(log.find("Проверьте целостность"), std::string::npos) << log;
  tk::FreeSharedScratch(shared, 2 * sizeof(std::atomic<int>));
}

// The server started while another program holds the data database locked
// (the rollback journal, a write under way): its start waits for the lock
// and says so while it waits, then starts once the lock is let go.
TEST_F(ServerProgram, AStartUnderAnotherProgramsLockSaysItWaitsAndStartsOnceItIsLetGo) {
  InstallBeside("@PRAGMA=\"journal_mode=DELETE\"\n");
  Start();
  Stop();  // the file keeps the installation's journal
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open_v2(DbFile("TESMORA").c_str(), &other, SQLITE_OPEN_READWRITE | SQLITE_OPEN_PRIVATECACHE,
                            nullptr),
            SQLITE_OK);
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> closeOther(other, sqlite3_close_v2);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  Run();
  const std::string line = "занята другой программой: ожидают записи 0 значений (database is locked)";
  EXPECT_TRUE(tk::WaitFor([&] { return LogText().find(line) != std::string::npos; }, 30000)) << LogText();
  EXPECT_FALSE(MainThreadUp(host_->pid()));
  ASSERT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  closeOther.reset();
  const pid_t pid = host_->pid();
  EXPECT_TRUE(tk::WaitFor([pid] { return MainThreadUp(pid); }, 30000)) << LogText();
  Stop();
  const std::string log = LogText();
  EXPECT_EQ(log.find("_VerifyDB() :"), std::string::npos) << log;
  EXPECT_EQ(log.find("недоступна"), std::string::npos) << log;
}

// Another program's one read of the data database, one row fetched of
// several and held until `release`; `holding` says it holds it.
int HoldOneRead(const std::string& file, std::atomic<int>* release, std::atomic<int>* holding) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_PRIVATECACHE, nullptr) != SQLITE_OK)
    return 1;
  sqlite3_busy_timeout(db, 60000);
  sqlite3_stmt* st = nullptr;
  int rc = 0;
  if (sqlite3_prepare_v2(db, "SELECT * FROM Trend2", -1, &st, nullptr) != SQLITE_OK) rc = 2;
  else if (sqlite3_step(st) != SQLITE_ROW) rc = 3;
  holding->store(rc == 0 ? 1 : -1);
  if (rc == 0) tk::WaitFor([&] { return release->load() != 0; }, 120000);
  sqlite3_finalize(st);
  sqlite3_close(db);
  return rc;
}

// Whether the server's save holds the write lock of the file (its commit
// waits for the read): another writer is refused at once.
bool SaveWaitsForTheRead(const std::string& file) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_PRIVATECACHE, nullptr) != SQLITE_OK)
    return false;
  const int rc = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  return rc == SQLITE_BUSY;
}

// In the rollback journal (the installation's option) another program holds
// one read of the data database for long; the server's saves write many
// blocks. A stop, before the server's save began or while that save waits
// in its commit for the read, ends within the stop's bound for a lock
// (5 s), says why and counts what it left; the next start files it.
class RollbackStop : public ServerUnsaved, public ::testing::WithParamInterface<bool> {};

TEST_P(RollbackStop, AStopDuringAnotherProgramsHeldReadEndsWithinItsBoundAndTheNextStartFilesWhatItLeft) {
  const bool saveBegun = GetParam();
  InstallBeside("@PRAGMA=\"journal_mode=DELETE\"\n");
  Start();
  constexpr uint32_t kBlocks = 8;
  const uint32_t b0 = (static_cast<uint32_t>(ts::Now()) & 0xFFFF0000) - (kBlocks + 4) * 0x10000;
  auto stored = [&](uint32_t n) {
    const std::vector<std::string> want{std::to_string(n)};
    return tk::WaitFor([&] { return Data("SELECT SUM(Cnt) FROM Trend2 WHERE ObjId=6") == want; }, 30000);
  };
  // Rows for the read to stand in.
  for (uint32_t b = 0; b < 2; ++b) ASSERT_EQ(CurCashPost(kPostArchive | 6, b0 + b * 0x10000, b, 0), 1);
  ASSERT_TRUE(stored(2)) << LogText();
  auto* shared = static_cast<std::atomic<int>*>(tk::SharedScratch(2 * sizeof(std::atomic<int>)));
  const std::string file = DbFile("TESMORA");
  tk::Child reader([&] { return HoldOneRead(file, &shared[0], &shared[1]); });
  ASSERT_TRUE(tk::WaitFor([&] { return shared[1].load() != 0; }, 10000));
  ASSERT_EQ(shared[1].load(), 1);
  // One value in each of many blocks: a save writes them one after another.
  for (uint32_t b = 2; b < 2 + kBlocks; ++b)
    ASSERT_EQ(CurCashPost(kPostArchive | 6, b0 + b * 0x10000, b, 0), 1);
  if (saveBegun) {
    ASSERT_TRUE(tk::WaitFor([&] { return SaveWaitsForTheRead(file); }, 60000)) << LogText();
  }
  const auto begin = std::chrono::steady_clock::now();
  kill(host_->pid(), SIGTERM);
  EXPECT_TRUE(tk::WaitFor([this] { return Ended(); }, 120000)) << LogText();
  const auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_EQ(host_->Wait(), 0);
  host_.reset();
  shared[0].store(1);
  EXPECT_EQ(reader.Wait(), 0);
  tk::FreeSharedScratch(shared, 2 * sizeof(std::atomic<int>));
  EXPECT_LT(took, std::chrono::milliseconds(6000)) << LogText();
  std::string log = LogText();
  EXPECT_NE(log.find("mainThread(): запись в БД Tesmora прекращена: database is locked"), std::string::npos) << log;
  const std::string line = "Tesmora.mainThread() SHUTDOWN (не сохранено ";
  ASSERT_NE(log.rfind(line), std::string::npos) << log;
  EXPECT_NE(log.substr(log.rfind(line) + line.size(), 2), "0 ") << log;
  EXPECT_EQ(log.find("Проверьте целостность"), std::string::npos) << log;
  Start();
  EXPECT_TRUE(stored(2 + kBlocks)) << LogText();
  Stop();
}

INSTANTIATE_TEST_SUITE_P(Save, RollbackStop, ::testing::Bool(),
                         [](const auto& info) { return info.param ? std::string("Begun") : std::string("NotBegun"); });

// Another program holds a read of the data database (a transaction that
// read and stays open) while it is in the rollback journal, and the
// server's save of a new value waits for it: that waiting write bars every
// new read of the file. A reader started meanwhile waits at most its bound
// for the lock (@READWAIT, small here) and is told: `tesmora values`, an
// ACTION 0 export, a read of a program of the C interface.
TEST_F(ServerUnsaved, InTheRollbackJournalAReaderDuringAnotherProgramsLongReadEndsWithinItsBoundTold) {
  constexpr int kReadWaitMs = 300;
  InstallBeside("@PRAGMA=\"journal_mode=DELETE\"\n@READWAIT=" + std::to_string(kReadWaitMs) + "\n");
  const std::string cli = dir_ + "/tesmora";
  std::filesystem::copy_file(tk::BuildFile("bin/tesmora"), cli, std::filesystem::copy_options::overwrite_existing);
  Start();
  const uint32_t t = (static_cast<uint32_t>(ts::Now()) / 3600 - 2) * 3600;
  ASSERT_EQ(CurCashPost(kPostArchive | 6, t, 1.5, 0), 1);
  const std::vector<std::string> one{"1"};
  ASSERT_TRUE(tk::WaitFor([&] { return Data("SELECT SUM(Cnt) FROM Trend2 WHERE ObjId=6") == one; }, 30000))
      << LogText();
  // A program of the C interface (this test's own process) connected before
  // the hold.
  ASSERT_EQ(data_.Open("Tesmora"), 1);
  // The test's own read, held until the end of the test.
  const std::string file = DbFile("TESMORA");
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open_v2(file.c_str(), &holder, SQLITE_OPEN_READWRITE | SQLITE_OPEN_PRIVATECACHE, nullptr),
            SQLITE_OK);
  sqlite3_stmt* held = nullptr;
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_prepare_v2(holder, "SELECT COUNT(*) FROM Trend2", -1, &held, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(held), SQLITE_ROW);
  // The hold ends at the test's end, whatever it found; the save then ends.
  struct Release {
    sqlite3* db;
    sqlite3_stmt* st;
    void Now() {
      if (!db) return;
      sqlite3_finalize(st);
      sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      sqlite3_close(db);
      db = nullptr;
    }
    ~Release() { Now(); }
  } release{holder, held};
  // A save waiting for the read (another connection's, standing for the
  // server's, which waits so whenever it writes during such a read): it
  // bars every new read of the file until the read ends.
  std::thread save([&file] {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_PRIVATECACHE, nullptr) == SQLITE_OK) {
      sqlite3_busy_timeout(db, 120000);
      sqlite3_exec(db, "BEGIN IMMEDIATE; UPDATE Trend2 SET Cnt=Cnt WHERE ObjId=6; COMMIT", nullptr, nullptr, nullptr);
    }
    sqlite3_close(db);
  });
  auto barred = [&file] {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_PRIVATECACHE, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_exec(db, "SELECT COUNT(*) FROM Trend2", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return rc == SQLITE_BUSY;
  };
  struct Join {
    std::thread& t;
    Release& r;
    ~Join() {
      r.Now();
      t.join();
    }
  } join{save, release};
  ASSERT_TRUE(tk::WaitFor(barred, 20000)) << LogText();
  // The reader's bound: its ask of the busy server (a second with nothing
  // taken), its wait for the lock, the program's own start and end.
  const auto bound = std::chrono::milliseconds(1000 + kReadWaitMs + 3000);
  auto timed = [](const std::function<Outcome()>& run, std::chrono::steady_clock::duration* took) {
    const auto begin = std::chrono::steady_clock::now();
    Outcome o = run();
    *took = std::chrono::steady_clock::now() - begin;
    return o;
  };
  std::chrono::steady_clock::duration took{};
  const Outcome values = timed([&] { return RunCommand(cli + " values"); }, &took);
  EXPECT_LT(took, bound) << values.out;
  EXPECT_NE(values.code, 0) << values.out;
  EXPECT_NE(values.out.find("database is locked"), std::string::npos) << values.out;

  const std::string request = dir_ + "/request.xml", answer = dir_ + "/answer.xml";
  ASSERT_TRUE(tk::WriteFile(request,
                            "<?xml version=\"1.0\"?><tesmoraxml><query from=\"DAY3\" to=\"CURRENT\"><select>"
                            "<device serialnumb=\"555\"><par memind=\"2\"/></device></select></query></tesmoraxml>"));
  const Outcome exported =
      timed([&] { return RunCommand(cli + " xml ACTION=0 INPUT=" + request + " OUTPUT=" + answer); }, &took);
  const std::string text = tk::ReadFile(answer);
  EXPECT_LT(took, bound) << exported.out << text;
  EXPECT_NE(exported.code, 0) << exported.out << text;
  EXPECT_NE((exported.out + text).find("database is locked"), std::string::npos) << exported.out << text;

  // The program of the C interface, with the bound set.
  const uint32_t keep = ReadWaitMs;
  ReadWaitMs = kReadWaitMs;
  const auto begin = std::chrono::steady_clock::now();
  const int selected = ODBC_Execute(data_.Block(), "SELECT ObjId,DT FROM Trend2");
  took = std::chrono::steady_clock::now() - begin;
  const std::string why = data_.Block()->error;
  data_.Close();
  ReadWaitMs = keep;
  EXPECT_LT(took, bound) << why;
  EXPECT_EQ(selected, 0) << why;
  EXPECT_NE(why.find("database is locked"), std::string::npos) << why;
}

// Another program keeps the ring full while the server stops: the stop files
// what the ring held when it began and ends while the posting goes on; what
// came later waits in the ring, and the next server stores every value that
// was accepted.
TEST_F(ServerProgram, AStopUnderSteadyPostingEndsWithWhatWasPostedBeforeItAndLosesNothing) {
  Start();
  constexpr int kThreads = 4;
  constexpr auto kPostingAtMost = std::chrono::seconds(60);
  // Half a minute apart, so that no block of the store fills; a year and a
  // half back, room for 300,000 posts a thread.
  constexpr uint32_t kPerThread = 300000, kApart = 30;
  const uint32_t t0 = static_cast<uint32_t>(ts::Now()) - 550 * 86400;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> accepted{0};
  std::atomic<int> running{kThreads};
  std::vector<std::thread> producers;
  const auto posting = std::chrono::steady_clock::now();
  for (int i = 0; i < kThreads; ++i)
    producers.emplace_back([&, i] {
      // Distinct times, each thread its own: every accepted post is one
      // stored value. They post whenever the ring has room, so that it
      // stays nearly full without a producer waiting in it.
      std::vector<cashpost> batch(100);
      for (uint32_t n = 0;
           n < kPerThread && !stop.load() && std::chrono::steady_clock::now() - posting < kPostingAtMost;) {
        if (std::atomic_ref<uint32_t>(CashQue->nPost).load() + PostJournalUnsaved() + kThreads * batch.size() >=
            kPostHigh) {
          std::this_thread::yield();
          continue;
        }
        for (cashpost& p : batch) p = cashpost{kPostArchive | 6, t0 + (n++ * kThreads + i) * kApart, {.d = 1.0}, 0};
        accepted.fetch_add(static_cast<uint64_t>(CurCashPostN(batch.data(), static_cast<int>(batch.size()))));
      }
      running.fetch_sub(1);
    });
  const JoinProducers join{stop, producers};
  ASSERT_TRUE(tk::WaitFor([] { return CashQue->nPost >= kPostHigh / 2; }, 30000)) << CashQue->nPost;
  const auto begin = std::chrono::steady_clock::now();
  kill(host_->pid(), SIGTERM);
  ASSERT_TRUE(tk::WaitFor([this] { return Ended(); }, 120000)) << LogText();
  const auto took = std::chrono::steady_clock::now() - begin;
  const bool stillPosting = running.load() == kThreads;
  stop.store(true);
  for (std::thread& t : producers) t.join();
  producers.clear();
  EXPECT_EQ(host_->Wait(), 0);
  host_.reset();
  // The posting went on all through the stop, which ended well within the
  // docs/operations.md's bound.
  EXPECT_TRUE(stillPosting) << LogText();
  EXPECT_LT(took, std::chrono::seconds(30)) << LogText();
  const std::string log = LogText();
  EXPECT_EQ(log.find("сохранение прервано"), std::string::npos) << log;
  // The next server stores every accepted post, once.
  Start();
  const std::vector<std::string> all{std::to_string(accepted.load())};
  EXPECT_TRUE(tk::WaitFor([&] { return Data("SELECT SUM(Cnt) FROM Trend2 WHERE ObjId=6") == all; }, 120000))
      << Data("SELECT SUM(Cnt) FROM Trend2 WHERE ObjId=6")[0] << " of " << all[0] << "\n"
      << LogText();
  Stop();
}

// The data database cannot be opened (its file put aside, a folder of its
// name in its place) from a pause of the server on, while which the server
// lets go of its databases: the values posted meanwhile wait in the ring.
class ServerDataAway : public ServerProgram {
 protected:
  static constexpr uint32_t kValues = 100;
  std::string Aside() { return DbFile("TESMORA") + ".aside"; }
  void PostWhileAway() {
    const uint32_t t0 = (static_cast<uint32_t>(ts::Now()) / 3600 - kValues) * 3600;
    ASSERT_EQ(RefreshCash(2), 1);
    ASSERT_EQ(rename(DbFile("TESMORA").c_str(), Aside().c_str()), 0);
    ASSERT_EQ(mkdir(DbFile("TESMORA").c_str(), 0755), 0);
    for (uint32_t i = 0; i < kValues; ++i) ASSERT_EQ(CurCashPost(kPostArchive | 6, t0 + i * 3600, i + 0.5, 0), 1);
    ASSERT_EQ(RefreshCash(3), 1);
    ASSERT_TRUE(tk::WaitFor(
        [this] { return LogText().find("БД Tesmora недоступна: ожидают записи 100 значений") != std::string::npos; },
        30000))
        << LogText();
  }
  void PutBack() {
    ASSERT_EQ(rmdir(DbFile("TESMORA").c_str()), 0);
    ASSERT_EQ(rename(Aside().c_str(), DbFile("TESMORA").c_str()), 0);
  }
  std::vector<std::string> Stored() { return Data("SELECT SUM(Cnt) FROM Trend2 WHERE ObjId=6"); }
  // Posts kValues hourly values of object 6 from the from-th on; the hours
  // are fixed at the first post, three rounds of them before its hour.
  bool Post(uint32_t from) {
    if (!t0_) t0_ = (static_cast<uint32_t>(ts::Now()) / 3600 - 3 * kValues) * 3600;
    const uint32_t t0 = t0_;
    for (uint32_t i = from; i < from + kValues; ++i)
      if (CurCashPost(kPostArchive | 6, t0 + i * 3600, i + 0.5, 0) != 1) return false;
    return true;
  }
  // Waits until n values of object 6 are stored.
  bool StoredCount(uint32_t n) {
    const std::vector<std::string> want{std::to_string(n)};
    const bool ok = tk::WaitFor([&] { return Stored() == want; }, 30000);
    if (!ok) ADD_FAILURE() << "want " << n << "\n" << LogText();
    return ok;
  }

 private:
  uint32_t t0_ = 0;
};

// Tries again after a short pause, without a restart.
TEST_F(ServerDataAway, ValuesPostedWhileTheDataDatabaseCannotBeOpenedAreStoredOnceItCan) {
  InstallBeside("@DBRETRY=50\n");
  Start();
  PostWhileAway();
  if (HasFatalFailure()) return;
  PutBack();
  const std::vector<std::string> all{std::to_string(kValues)};
  ASSERT_TRUE(tk::WaitFor([&] { return Stored() == all; }, 30000)) << LogText();
  EXPECT_NE(LogText().find("БД Tesmora снова доступна"), std::string::npos) << LogText();
  Stop();
  EXPECT_EQ(Stored(), all);
  EXPECT_NE(LogText().find("Tesmora.mainThread() SHUTDOWN (не сохранено 0 значений)"), std::string::npos);
}

TEST_F(ServerDataAway, AStopWhileTheValuesWaitCountsThemAndTheNextServerStoresThem) {
  Start();
  PostWhileAway();
  if (HasFatalFailure()) return;
  Stop();
  EXPECT_NE(LogText().find("Tesmora.mainThread() SHUTDOWN (не сохранено 100 значений)"), std::string::npos)
      << LogText();
  PutBack();
  Start();
  const std::vector<std::string> all{std::to_string(kValues)};
  ASSERT_TRUE(tk::WaitFor([&] { return Stored() == all; }, 30000)) << LogText();
  Stop();
  EXPECT_NE(LogText().find("От предыдущего запуска осталось 100 несохранённых данных"), std::string::npos);
}

// The data database's file moved away with nothing in its place while the
// server runs (its sessions closed by a pause, as the minute's close does),
// then put back: no empty database is made in its place, and every value
// posted before, while and after is stored without a restart.
TEST_F(ServerDataAway, AFileMovedAwayAndPutBackIsNotMadeAnewAndEveryValueIsStoredWithoutARestart) {
  InstallBeside("@DBRETRY=50\n");
  Start();
  ASSERT_TRUE(Post(0));
  ASSERT_TRUE(StoredCount(kValues));
  ASSERT_EQ(RefreshCash(2), 1);
  ASSERT_EQ(rename(DbFile("TESMORA").c_str(), Aside().c_str()), 0);
  ASSERT_TRUE(Post(kValues));
  ASSERT_EQ(RefreshCash(3), 1);
  // The server meets the missing file: it says so and makes nothing in its place.
  ASSERT_TRUE(tk::WaitFor(
      [this] {
        return LogText().find("TESMORA: связь с базой данных потеряна") != std::string::npos ||
               access(DbFile("TESMORA").c_str(), F_OK) == 0;
      },
      30000))
      << LogText();
  EXPECT_NE(access(DbFile("TESMORA").c_str(), F_OK), 0);
  ASSERT_EQ(rename(Aside().c_str(), DbFile("TESMORA").c_str()), 0);
  ASSERT_TRUE(Post(2 * kValues));
  ASSERT_TRUE(StoredCount(3 * kValues));
  const std::string log = LogText();
  EXPECT_NE(log.find("TESMORA: связь с базой данных потеряна"), std::string::npos) << log;
  EXPECT_NE(log.find("БД Tesmora недоступна"), std::string::npos) << log;
  EXPECT_NE(log.find("TESMORA: связь с базой данных восстановлена"), std::string::npos) << log;
  EXPECT_NE(log.find("БД Tesmora снова доступна"), std::string::npos) << log;
  EXPECT_EQ(log.find("no such table"), std::string::npos) << log;
  Stop();
  EXPECT_EQ(Stored(), std::vector<std::string>{std::to_string(3 * kValues)});
  EXPECT_NE(LogText().find("Tesmora.mainThread() SHUTDOWN (не сохранено 0 значений)"), std::string::npos)
      << LogText();
}

// The data database's file moved away, then deleted, while the server has
// it open (no pause): the saves that fail on it report the database away at
// once, never as damaged, and every value is stored once the file is back.
TEST_F(ServerDataAway, AFileMovedAwayWhileOpenIsReportedAwayAtOnceNeverAsDamaged) {
  InstallBeside("@DBRETRY=50\n");
  Start();
  auto away = [this](size_t from) {
    return tk::WaitFor([&] { return LogText().find("БД Tesmora недоступна", from) != std::string::npos; }, 20000);
  };
  ASSERT_TRUE(Post(0));
  ASSERT_TRUE(StoredCount(kValues));
  // Moved away: the server's connection still has the file.
  ASSERT_EQ(rename(DbFile("TESMORA").c_str(), Aside().c_str()), 0);
  ASSERT_TRUE(Post(kValues));
  EXPECT_TRUE(away(0)) << LogText();
  ASSERT_EQ(rename(Aside().c_str(), DbFile("TESMORA").c_str()), 0);
  ASSERT_TRUE(StoredCount(2 * kValues));
  EXPECT_TRUE(tk::WaitFor(
      [this] { return LogText().find("БД Tesmora: отложенные значения записаны") != std::string::npos; }, 20000))
      << LogText();
  // Deleted (a copy kept to put back): the same.
  const size_t mark = LogText().size();
  ASSERT_TRUE(std::filesystem::copy_file(DbFile("TESMORA"), Aside()));
  ASSERT_EQ(unlink(DbFile("TESMORA").c_str()), 0);
  ASSERT_TRUE(Post(2 * kValues));
  EXPECT_TRUE(away(mark)) << LogText();
  ASSERT_EQ(rename(Aside().c_str(), DbFile("TESMORA").c_str()), 0);
  ASSERT_TRUE(StoredCount(3 * kValues));
  const std::string log = LogText();
  EXPECT_EQ(log.find("Проверьте целостность БД Tesmora"), std::string::npos) << log;
  EXPECT_NE(log.find("TESMORA: связь с базой данных потеряна"), std::string::npos) << log;
  EXPECT_NE(log.find("TESMORA: связь с базой данных восстановлена"), std::string::npos) << log;
  Stop();
  EXPECT_EQ(Stored(), std::vector<std::string>{std::to_string(3 * kValues)});
  EXPECT_NE(LogText().find("Tesmora.mainThread() SHUTDOWN (не сохранено 0 значений)"), std::string::npos)
      << LogText();
}

// A value taken into a long block waits for the block's write (values are
// spaced) while the data database's file is moved away: readers of other
// programs ask for it meanwhile. The wait is said once, and the recovery
// once per return, when the waiting values are written.
TEST_F(ServerDataAway, AsksWhileTheFileIsAwayLeaveOneWrittenLinePerReturn) {
  constexpr uint32_t kHeld = 3000;
  uint32_t b = 0;
  ASSERT_NO_FATAL_FAILURE(WriteLongBlock(kHeld, &b));
  InstallBeside("@DBRETRY=50\n");
  Start();
  auto stored = [&](uint32_t n) { return Data("SELECT SUM(Cnt) FROM Trend2 WHERE ObjId=6")[0] == std::to_string(n); };
  // The first value after the start is written at once; the later ones wait.
  ASSERT_EQ(CurCashPost(kPostArchive | 6, b + kHeld, 0.5, 0), 1);
  ASSERT_TRUE(tk::WaitFor([&] { return stored(kHeld + 1); }, 30000)) << LogText();
  const std::string away = "БД Tesmora недоступна", written = "БД Tesmora: отложенные значения записаны";
  auto count = [](const std::string& log, const std::string& text) {
    int n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  };
  for (uint32_t round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(CurCashPost(kPostArchive | 6, b + kHeld + round, round, 0), 1);
    ASSERT_TRUE(tk::WaitFor([] { return CashQue->nPost == 0 && PostJournalUnsaved() >= 1; }, 30000)) << LogText();
    const size_t mark = LogText().size();
    ASSERT_EQ(rename(DbFile("TESMORA").c_str(), Aside().c_str()), 0);
    for (int reader = 0; reader < 3; ++reader)
      EXPECT_EQ(tk::RunInChild([] {
                  CurCashSeeStored();
                  return 0;
                }),
                0);
    const std::string meanwhile = LogText().substr(mark);
    EXPECT_EQ(count(meanwhile, away), 1) << meanwhile;
    EXPECT_EQ(count(meanwhile, written), 0) << meanwhile;
    ASSERT_EQ(rename(Aside().c_str(), DbFile("TESMORA").c_str()), 0);
    // Written at the next ask, or at the latest when the block is due.
    EXPECT_EQ(tk::RunInChild([] { return CurCashSeeStored() ? 0 : 1; }), 0) << LogText().substr(mark);
    ASSERT_TRUE(tk::WaitFor([&] { return stored(kHeld + 1 + round); }, 90000)) << LogText().substr(mark);
    ASSERT_TRUE(tk::WaitFor([&] { return count(LogText().substr(mark), written) == 1; }, 30000))
        << LogText().substr(mark);
  }
  Stop();
  EXPECT_EQ(count(LogText(), written), 2) << LogText();
  EXPECT_TRUE(stored(kHeld + 3));
}

// The server on a database server of the testkit, reached through ODBC; the
// database server is stopped and started again while the server runs.
class ServerOverOdbc : public ServerTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    if (HasFatalFailure()) return;
    ini_ = &tk::OdbcIni::Get();
    ini_->Reset();
  }
  bool HaveDriver(const char* file) {
    if (!tk::OdbcIni::DriverLibrary(file).empty()) return true;
    if (tk::InCi()) ADD_FAILURE() << "ODBC driver " << file << " not installed";
    return false;
  }
  // Hands the installation to a server program of database kind `kind`,
  // whose TesmoraCNF and Tesmora are data sources of `driver`.
  void HandOverTo(const char* kind, const char* driver, const tk::OdbcIni::Attrs& attrs, const std::string& user,
                  const std::string& password) {
    for (const char* dsn : {"TesmoraCNF", "Tesmora"}) ini_->AddSource(dsn, driver, attrs);
    HandOver();
    std::ofstream(dir_ + "/registry.ini", std::ios::app) << "User=sz:" << user << "\nPassword=sz:" << password
                                                          << "\n";
    InstallBeside(std::string("@SQL=") + kind + "\n@DBRETRY=50\n");
  }
  // Hands the installation to a fresh database of the process's PostgreSQL
  // server (false: the test is skipped or failed).
  bool OnPg() {
    if (!HaveDriver("psqlodbca.so")) return false;
    std::string why;
    pg_ = tk::PgServer::Shared(&why);
    if (!pg_) {
      if (tk::InCi()) ADD_FAILURE() << "PostgreSQL server: " << why;
      return false;
    }
    db_ = "tshost_" + std::to_string(getpid());
    std::string out;
    EXPECT_TRUE(pg_->Psql("CREATE DATABASE " + db_, &out)) << out;
    if (HasFailure()) return false;
    HandOverTo("POSTGRE", tk::OdbcIni::kPgDriver,
               {{"Servername", pg_->socketDir()},
                {"Port", std::to_string(pg_->port())},
                {"Database", db_},
                {"ConnSettings", "SET client_encoding TO 'WIN1251'"}},
               pg_->user(), "unused");
    return true;
  }
  // The same on the process's MariaDB server.
  bool OnMaria() {
    if (!HaveDriver("libmaodbc.so")) return false;
    std::string why;
    maria_ = tk::MariaServer::Shared(&why);
    if (!maria_) {
      if (tk::InCi()) ADD_FAILURE() << "MariaDB server: " << why;
      return false;
    }
    db_ = "tshost_" + std::to_string(getpid());
    std::string out;
    EXPECT_TRUE(maria_->Sql("CREATE DATABASE " + db_ + " CHARACTER SET cp1251", &out)) << out;
    if (HasFailure()) return false;
    HandOverTo("MYSQL", tk::OdbcIni::kMariaDriver,
               {{"SERVER", "localhost"}, {"SOCKET", maria_->socket()}, {"DATABASE", db_}, {"CHARSET", "cp1251"}},
               maria_->user(), "");
    return true;
  }
  // Drops the test's database; keeps the server's logs of a failed test.
  void DropDatabase() {
    if (pg_ && HasFailure()) ADD_FAILURE() << pg_->Keep();
    if (maria_ && HasFailure()) ADD_FAILURE() << maria_->Keep();
    if (db_.empty()) return;
    if (pg_) pg_->Psql("DROP DATABASE IF EXISTS " + db_ + " WITH (FORCE)");
    if (maria_) maria_->Sql("DROP DATABASE IF EXISTS " + db_);
  }

  // Runs SQL on the test's database: its output.
  virtual bool Exec(const std::string& sql, std::string* out) = 0;
  virtual bool Halt(std::string* why) = 0;
  virtual bool Resume(std::string* why) = 0;

  // The objects the values are posted to, loaded by the server.
  void AddEnergy() {
    std::string out;
    for (const char* sql : {"INSERT INTO TB_DEVICES(DEVID,ISBRANCH,SERIALNUMB,NAME,CONNID,ISACTIVE,FLAGS) VALUES "
                            "(5,0,'555','Meter five',0,1,0)",
                            "INSERT INTO TB_OBJECTS(OBJID,TYPE,DEVID,NAME,MEMIND,PERIOD,KOEFF) VALUES "
                            "(6,1,5,'Energy',2,3600,1)"})
      ASSERT_TRUE(Exec(sql, &out)) << out;
    ASSERT_EQ(RefreshCash(0), 1);
    ASSERT_TRUE(tk::WaitFor([] { return CashQue->bRefreshCash == 0 && CurCashGet(kKindParam, 6, 0) != nullptr; },
                            30000))
        << LogText();
  }
  // Ten hourly values of parameter 6 from the `from`th hour after t0.
  static bool Post(uint32_t t0, uint32_t from) {
    for (uint32_t i = from; i < from + 10; ++i)
      if (CurCashPost(kPostArchive | 6, t0 + i * 3600, i + 0.5, 0) != 1) return false;
    return true;
  }
  // Waits until parameter 6 holds n stored values.
  bool Stored(int n) {
    const std::string want = "v=" + std::to_string(n) + ";";
    std::string text;
    const bool ok = tk::WaitFor(
        [&] { return Exec("SELECT CONCAT('v=', COALESCE(SUM(CNT),0), ';') FROM TREND2 WHERE OBJID=6", &text) &&
                     text.find(want) != std::string::npos; },
        30000);
    if (!ok) ADD_FAILURE() << text << LogText();
    return ok;
  }

  // With TREND=2, values a walk files again at their own times (a meter
  // whose answer holds every record of its look-back, read again in each
  // session) are neither refused nor stored twice: the Trend table keeps
  // one row a time, the block store one value, a value changed since takes
  // its row's place, nothing is counted for the poll and the device's walk
  // is not re-opened.
  void ValuesFiledAgainAreNeitherRefusedNorStoredTwice() {
    std::ofstream(dir_ + "/Tesmora.ini", std::ios::app) << "@TREND=2\n";
    Start();
    AddEnergy();
    if (HasFatalFailure()) return;
    const uint32_t t0 = (static_cast<uint32_t>(ts::Now()) / 3600 - 40) * 3600;
    uint32_t before[3] = {}, since[3] = {};
    DLL_RefusedCounts(before);
    ASSERT_TRUE(Post(t0, 0));
    EXPECT_EQ(DLL_AwaitFiled(before, since), 1) << LogText();
    WalkState walk;
    walk.ptr = t0 + 30 * 3600;
    ASSERT_EQ(KeepWalk(5, "555", walk), 1);
    for (int session = 0; session < 2; ++session) {
      DLL_RefusedCounts(before);
      ASSERT_TRUE(Post(t0, 0));
      EXPECT_EQ(DLL_AwaitFiled(before, since), 1) << LogText();
      EXPECT_EQ(since[0] + since[1] + since[2], 0u) << session << LogText();
    }
    DLL_RefusedCounts(before);
    ASSERT_EQ(CurCashPost(kPostArchive | 6, t0 + 3600, 7.25, 0), 1);  // a newer run's value
    EXPECT_EQ(DLL_AwaitFiled(before, since), 1) << LogText();
    EXPECT_EQ(since[0] + since[1] + since[2], 0u) << LogText();
    std::string out;
    EXPECT_TRUE(tk::WaitFor(
        [&] {
          return Exec("SELECT CONCAT('n=', COUNT(*), ';s=', SUM(VAL), ';') FROM TREND WHERE OBJID=6", &out) &&
                 out.find("n=10;s=55.75;") != std::string::npos;
        },
        30000))
        << out << LogText();
    EXPECT_TRUE(Stored(10));
    EXPECT_EQ(LogText().find("таблица Trend не приняла"), std::string::npos) << LogText();
    EXPECT_EQ(KeptReadPointer(5, "555"), t0 + 30 * 3600) << LogText();
    Stop();
  }

  // With TREND=2 every stored value is also a row of the Trend table. Rows
  // the database server refuses once the server took their values (a
  // trigger) are counted where a poll finds them: a poll's wait for what it
  // handed over ends with the count grown by each refused row. Once the
  // table takes rows again, no more is counted and the rows are there.
  void RefusedTrendRowsAreCountedForAPoll(const std::string& refuse, const std::string& allow) {
    std::ofstream(dir_ + "/Tesmora.ini", std::ios::app) << "@TREND=2\n";
    Start();
    AddEnergy();
    if (HasFatalFailure()) return;
    std::string out;
    ASSERT_TRUE(Exec(refuse, &out)) << out;
    uint32_t before[3] = {}, since[3] = {};
    DLL_RefusedCounts(before);
    const uint32_t t0 = (static_cast<uint32_t>(ts::Now()) / 3600 - 40) * 3600;
    // The device's walk got past the values: the refusal re-opens it at the
    // first refused one, for the next session to read them again.
    WalkState walk;
    walk.ptr = t0 + 30 * 3600;
    ASSERT_EQ(KeepWalk(5, "555", walk), 1);
    ASSERT_TRUE(Post(t0, 0));
    // One wait after the posts: once it says filed, every refusal is counted.
    EXPECT_EQ(DLL_AwaitFiled(before, since), 1) << LogText();
    EXPECT_EQ(since[1], 10u) << LogText();
    EXPECT_EQ(since[0] + since[2], 0u);
    EXPECT_NE(LogText().find("таблица Trend не приняла"), std::string::npos) << LogText();
    EXPECT_EQ(KeptReadPointer(5, "555"), t0) << LogText();
    EXPECT_NE(LogText().find("Обход устройства 5 открыт заново"), std::string::npos) << LogText();
    ASSERT_TRUE(Exec(allow, &out)) << out;
    DLL_RefusedCounts(before);
    walk.ptr = t0 + 30 * 3600;
    ASSERT_EQ(KeepWalk(5, "555", walk), 1);
    const uint32_t reopened = KeptWalk(5, "555").reopenGen;
    ASSERT_TRUE(Post(t0, 10));
    EXPECT_TRUE(tk::WaitFor(
        [&] {
          return Exec("SELECT CONCAT('n=', COUNT(*), ';') FROM TREND WHERE OBJID=6", &out) &&
                 out.find("n=10;") != std::string::npos;
        },
        30000))
        << out << LogText();
    EXPECT_EQ(DLL_AwaitFiled(before, since), 1);
    EXPECT_EQ(since[0] + since[1] + since[2], 0u);
    // Filed: the walk stays where it got to.
    EXPECT_EQ(KeptReadPointer(5, "555"), t0 + 30 * 3600);
    EXPECT_EQ(KeptWalk(5, "555").reopenGen, reopened);
    Stop();
  }

  // Values posted before, while and after the database server is down are
  // stored, the loss and the recovery logged once each.
  void StoresAcrossARestartOfTheDatabaseServer() {
    Start();
    AddEnergy();
    if (HasFatalFailure()) return;
    std::string out;
    const uint32_t t0 = (static_cast<uint32_t>(ts::Now()) / 3600 - 30) * 3600;
    ASSERT_TRUE(Post(t0, 0));
    ASSERT_TRUE(Stored(10));
    ASSERT_TRUE(Halt(&out)) << out;
    ASSERT_TRUE(Post(t0, 10));
    ASSERT_TRUE(tk::WaitFor([this] { return LogText().find("TESMORA: связь с базой данных потеряна") != std::string::npos; },
                            30000))
        << LogText();
    ASSERT_TRUE(Resume(&out)) << out;
    ASSERT_TRUE(Post(t0, 20));
    ASSERT_TRUE(Stored(30));
    const std::string log = LogText();
    auto count = [&log](const std::string& text) {
      int n = 0;
      for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
      return n;
    };
    EXPECT_EQ(count("TESMORA: связь с базой данных потеряна"), 1) << log;
    EXPECT_EQ(count("TESMORA: связь с базой данных восстановлена"), 1) << log;
    Stop();
    EXPECT_NE(LogText().find("Tesmora.mainThread() SHUTDOWN (не сохранено 0 значений)"), std::string::npos);
  }

  // The rows of the Trend table (`TREND=2`) in the database.
  int TrendRows() {
    std::string out;
    if (!Exec("SELECT CONCAT('n=', COUNT(*), ';') FROM TREND WHERE OBJID=6", &out)) return -1;
    const size_t at = out.find("n=");
    return at == std::string::npos ? -1 : std::atoi(out.c_str() + at + 2);
  }
  // With TREND=2 every value also gets its row of the Trend table: the
  // values taken before, while and after the database server is down each
  // get theirs once it is back (those the server took in while it went away
  // too), and none is counted as refused, nor re-opens its device's walk.
  void TrendRowsOutliveARestartOfTheDatabaseServer() {
    std::ofstream(dir_ + "/Tesmora.ini", std::ios::app) << "@TREND=2\n";
    Start();
    AddEnergy();
    if (HasFatalFailure()) return;
    std::string out;
    uint32_t before[3] = {}, since[3] = {};
    DLL_RefusedCounts(before);
    const uint32_t t0 = (static_cast<uint32_t>(ts::Now()) / 3600 - 30) * 3600;
    WalkState walk;
    walk.ptr = t0 + 40 * 3600;
    ASSERT_EQ(KeepWalk(5, "555", walk), 1);
    ASSERT_TRUE(Post(t0, 0));
    ASSERT_TRUE(Stored(10));
    ASSERT_TRUE(Halt(&out)) << out;
    ASSERT_TRUE(Post(t0, 10));
    ASSERT_TRUE(tk::WaitFor([this] { return LogText().find("TESMORA: связь с базой данных потеряна") != std::string::npos; },
                            30000))
        << LogText();
    ASSERT_TRUE(Resume(&out)) << out;
    ASSERT_TRUE(Post(t0, 20));
    ASSERT_TRUE(Stored(30));
    EXPECT_EQ(DLL_AwaitFiled(before, since), 1) << LogText();
    EXPECT_EQ(TrendRows(), 30) << LogText();
    EXPECT_EQ(since[0] + since[1] + since[2], 0u) << LogText();
    EXPECT_EQ(KeptReadPointer(5, "555"), t0 + 40 * 3600) << LogText();
    Stop();
    EXPECT_EQ(TrendRows(), 30) << LogText();
  }

  // The server killed (-9) while the Trend rows of values it took wait for
  // the database server (in its batch, or in the ring): the next server,
  // with the database server back, files every one from the ring's journal,
  // none counted as refused, no walk re-opened.
  void TrendRowsWaitingForTheDatabaseServerOutliveAKill() {
    std::ofstream(dir_ + "/Tesmora.ini", std::ios::app) << "@TREND=2\n";
    Start();
    AddEnergy();
    if (HasFatalFailure()) return;
    std::string out;
    uint32_t before[3] = {}, since[3] = {};
    DLL_RefusedCounts(before);
    const uint32_t t0 = (static_cast<uint32_t>(ts::Now()) / 3600 - 30) * 3600;
    WalkState walk;
    walk.ptr = t0 + 40 * 3600;
    ASSERT_EQ(KeepWalk(5, "555", walk), 1);
    ASSERT_TRUE(Post(t0, 0));
    ASSERT_TRUE(Stored(10));
    ASSERT_TRUE(Halt(&out)) << out;
    ASSERT_TRUE(Post(t0, 10));
    ASSERT_TRUE(tk::WaitFor([this] { return LogText().find("TESMORA: связь с базой данных потеряна") != std::string::npos; },
                            30000))
        << LogText();
    ASSERT_EQ(kill(host_->pid(), SIGKILL), 0);
    host_->Wait();
    host_.reset();
    ASSERT_TRUE(Resume(&out)) << out;
    Start();
    ASSERT_TRUE(Post(t0, 20));
    ASSERT_TRUE(Stored(30));
    EXPECT_EQ(DLL_AwaitFiled(before, since), 1) << LogText();
    EXPECT_EQ(TrendRows(), 30) << LogText();
    EXPECT_EQ(since[0] + since[1] + since[2], 0u) << LogText();
    EXPECT_EQ(KeptReadPointer(5, "555"), t0 + 40 * 3600) << LogText();
    Stop();
  }

  // End to end on the database server: `tesmora setup` puts the simulator's
  // meters into the configuration, and `tesmora poll 1` polls them while
  // `refuse` makes the Trend table refuse rows (TREND=2): the poll ends with
  // code 1 naming the count, the rows are not there; with `allow` the next
  // poll ends with 0, refusing nothing, and every meter's rows are there.
  void APollWhoseRowsTheDatabaseServerRefusesFailsAndTheNextFilesThem(const std::string& refuse,
                                                                       const std::string& allow) {
    std::ofstream(dir_ + "/Tesmora.ini", std::ios::app) << "@TREND=2\n";
    const std::string cli = dir_ + "/tesmora";
    std::filesystem::copy_file(tk::BuildFile("bin/tesmora"), cli, std::filesystem::copy_options::overwrite_existing);
    const tk::EnvGuard plugins("TESMORA_PLUGINS", (tk::BuildDir() + "/lib").c_str());
    const Outcome setup = RunCommand(cli + " setup " + dir_);
    ASSERT_EQ(setup.code, 0) << setup.out;
    Start();
    if (HasFatalFailure()) return;
    // The first poll makes the meters' parameters.
    const Outcome made = RunCommand(cli + " poll 1");
    ASSERT_EQ(made.code, 0) << made.out << LogText();
    std::string out;
    ASSERT_TRUE(Exec(refuse, &out)) << out;
    const auto rows = [this] {
      std::string text;
      if (!Exec("SELECT CONCAT('n=', COUNT(*), ';') FROM TREND", &text)) return -1;
      const size_t at = text.find("n=");
      return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + 2);
    };
    const int before = rows();
    const Outcome refused = RunCommand(cli + " poll 1");
    EXPECT_EQ(refused.code, 1) << refused.out << LogText();
    const size_t at = refused.out.find("tesmora poll: the server refused ");
    ASSERT_NE(at, std::string::npos) << refused.out;
    EXPECT_GT(std::atoi(refused.out.c_str() + at + 33), 0) << refused.out;
    EXPECT_NE(refused.out.find(" as Trend rows the database refused); they are not stored"), std::string::npos)
        << refused.out;
    EXPECT_EQ(rows(), before) << LogText();
    // The same through `tesmora xml ACTION=5`: the answer names the count.
    ASSERT_TRUE(tk::WriteFile(dir_ + "/in.xml",
                              "<?xml version=\"1.0\"?><tesmoraxml><query from=\"HOUR1\" to=\"CURRENT\" seslim=\"60\" "
                              "fallpar=\"1\"><select><device serialnumb=\"SIM_ELV0001\"/></select></query></tesmoraxml>"));
    const std::string job = cli + " xml ACTION=5 INPUT=" + dir_ + "/in.xml OUTPUT=" + dir_ + "/out.xml";
    const Outcome xmlRefused = RunCommand(job);
    const std::string answer = tk::ReadFile(dir_ + "/out.xml");
    EXPECT_EQ(xmlRefused.code, 1) << xmlRefused.out << answer;
    EXPECT_NE(answer.find(reinterpret_cast<const char*>(u8" значений при записи в БД (таблица Trend не приняла: ")),
              std::string::npos)
        << answer;
    EXPECT_EQ(rows(), before) << LogText();
    ASSERT_TRUE(Exec(allow, &out)) << out;
    const Outcome taken = RunCommand(cli + " poll 1");
    EXPECT_EQ(taken.code, 0) << taken.out << LogText();
    EXPECT_EQ(taken.out.find("refused"), std::string::npos) << taken.out;
    EXPECT_GT(rows(), before) << LogText();
    const Outcome xmlTaken = RunCommand(job);
    EXPECT_EQ(xmlTaken.code, 0) << xmlTaken.out << tk::ReadFile(dir_ + "/out.xml");
    Stop();
  }

  // The stop's limit of a statement, small for the tests.
  static constexpr int kStopLimitMs = 500;
  void SetStopLimit() {
    std::ofstream(dir_ + "/Tesmora.ini", std::ios::app) << "@STOPLIMIT=" << kStopLimitMs << "\n";
  }

  // Another program's session holds a write lock on the value table (`lock`,
  // in a transaction when `transaction`) for longer than the stop: the
  // server's save waits for it (`waiting` counts such waits), and a SIGTERM
  // ends the server within the stop's limit of a statement all the same,
  // however many values wait: the lock ends the stop's writing. What it
  // could not write waits in the ring and is stored after the next start.
  void AStopEndsAWaitForAnotherSessionsLock(const char* lock, bool transaction, const char* waiting) {
    SetStopLimit();
    Start();
    AddEnergy();
    if (HasFatalFailure()) return;
    constexpr uint32_t kHours = 3000;
    const uint32_t t0 = (static_cast<uint32_t>(ts::Now()) / 3600 - kHours - 30) * 3600;
    ASSERT_TRUE(Post(t0, 0));
    ASSERT_TRUE(Stored(10));
    auto other = std::make_unique<OtherSession>(OtherLink(), transaction);
    std::string out;
    ASSERT_TRUE(other->Exec(lock, &out)) << out;
    for (uint32_t from = 10; from < 10 + kHours; from += 10) ASSERT_TRUE(Post(t0, from));
    ASSERT_TRUE(tk::WaitFor([&] { return Exec(waiting, &out) && out.find("w=") != std::string::npos &&
                                         out.find("w=0;") == std::string::npos; },
                            30000))
        << out << LogText();
    const auto begin = std::chrono::steady_clock::now();
    kill(host_->pid(), SIGTERM);
    EXPECT_TRUE(tk::WaitFor([this] { return Ended(); }, 120000)) << LogText();
    const auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_EQ(host_->Wait(), 0);
    host_.reset();
    EXPECT_LT(took, std::chrono::milliseconds(kStopLimitMs + kStopSlackMs)) << LogText();
    RecordStop(took);
    std::string log = LogText();
    EXPECT_EQ(log.find("Проверьте целостность"), std::string::npos) << log;
    EXPECT_NE(log.find("mainThread(): запись в БД Tesmora прекращена"), std::string::npos) << log;
    EXPECT_EQ(log.find("SHUTDOWN (не сохранено 0 значений"), std::string::npos) << log;
    other.reset();  // the lock ends only now
    Start();
    ASSERT_TRUE(Stored(10 + kHours));
    Stop();
    log = LogText();
    EXPECT_EQ(log.find("Проверьте целостность"), std::string::npos) << log;
  }
  // The stop's duration beside the test's result (the manual's figures).
  static void RecordStop(std::chrono::steady_clock::duration took) {
    ::testing::Test::RecordProperty(
        "stop_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  }
  // What a stop takes beside the limit of the statement that met the lock:
  // the server's own end, on a busy machine.
  static constexpr int kStopSlackMs = 2500;

  // Another program's session holds the Current table (`lock`, in a
  // transaction when `transaction`) when the server stops: the stop ends
  // within its limit of a statement and its line says that Current was not
  // written; the next start takes the value from the ring's journal and
  // writes it.
  void ALockOnCurrentIsSaidInTheStopLine(const char* lock, bool transaction) {
    SetStopLimit();
    Start();
    AddEnergy();
    if (HasFatalFailure()) return;
    const uint32_t now = static_cast<uint32_t>(ts::Now());
    ASSERT_EQ(CurCashPost(kPostCurrent | 6, now - 60, 41.5, 0), 1);
    ASSERT_TRUE(tk::WaitFor([] { return CashQue->nPost == 0; }, 30000));
    auto other = std::make_unique<OtherSession>(OtherLink(), transaction);
    std::string out;
    ASSERT_TRUE(other->Exec(lock, &out)) << out;
    const auto begin = std::chrono::steady_clock::now();
    kill(host_->pid(), SIGTERM);
    EXPECT_TRUE(tk::WaitFor([this] { return Ended(); }, 120000)) << LogText();
    const auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_EQ(host_->Wait(), 0);
    host_.reset();
    EXPECT_LT(took, std::chrono::milliseconds(kStopLimitMs + kStopSlackMs)) << LogText();
    RecordStop(took);
    const std::string log = LogText();
    EXPECT_NE(log.find("SHUTDOWN (не сохранено 0 значений; таблица Current не записана: 1 значений)"),
              std::string::npos)
        << log;
    other.reset();
    // With no server the command-line host compares the table with the
    // cache file, shows the newer value and says so.
    const std::string cli = dir_ + "/tesmora";
    std::filesystem::copy_file(tk::BuildFile("bin/tesmora"), cli, std::filesystem::copy_options::overwrite_existing);
    const Outcome r = RunCommand(cli + " values");
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("41.5"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("tesmora values: 1 current values are newer in the cache than in the Current table"),
              std::string::npos)
        << r.out;
  }
  // A session hands `n` hourly values over (as a driver session's batch
  // does) while the ring is full and the server stops, the session's clock
  // ticking at `parity`: the stopping server still takes posts, so the
  // session's wait goes on and every value is placed; the next start stores
  // every one.
  void AStopWithAFullRingTakesASessionsValues(uint64_t parity) {
    Start();
    AddEnergy();
    if (HasFatalFailure()) return;
    ParityClock clock(parity);
    ts::ScopedClock scoped(&clock);
    ASSERT_EQ(RefreshCash(2), 1);
    auto occupied = [] { return std::atomic_ref<uint32_t>(CashQue->nPost).load() + PostJournalUnsaved(); };
    while (occupied() < kPostHigh) ASSERT_EQ(CurCashPost(6, 1, 0.0, 0), 1);
    const uint32_t t0 = (static_cast<uint32_t>(ts::Now()) / 3600 - 400) * 3600;
    constexpr int n = 300;
    std::vector<cashpost> posts;
    for (int i = 0; i < n; ++i) {
      posts.push_back(cashpost{kPostArchive | 6, t0 + static_cast<uint32_t>(i) * 3600, {}, kAttrRaw});
      posts.back().value.d = i + 0.5;
    }
    std::atomic<int> placed{-1};
    std::thread session([&] { placed = CurCashPostN(posts.data(), n); });
    struct Join {
      std::thread& t;
      ~Join() {
        if (t.joinable()) t.join();
      }
    } join{session};
    const uint64_t s0 = clock.sleeps.load();
    ASSERT_TRUE(tk::WaitFor([&] { return clock.sleeps.load() >= s0 + 100; }, 30000));  // it waits for room
    ASSERT_EQ(kill(host_->pid(), SIGTERM), 0);
    ASSERT_TRUE(tk::WaitFor([] { return std::atomic_ref<uint32_t>(TsShared().bShutdown).load() != 0; }, 30000));
    const uint64_t s1 = clock.sleeps.load();
    ASSERT_TRUE(tk::WaitFor([&] { return clock.sleeps.load() >= s1 + 300; }, 30000));  // it saw the stop
    ASSERT_EQ(RefreshCash(3), 1);
    session.join();
    EXPECT_EQ(placed.load(), n) << LogText();
    EXPECT_EQ(host_->Wait(), 0) << LogText();
    host_.reset();
    Start();
    EXPECT_TRUE(Stored(n));
    Stop();
  }

  // A connection string to the database the server's values go to.
  virtual std::string OtherLink() { return ""; }

  // A session of another program on a data source, one connection.
  class OtherSession {
   public:
    // `link`: a connection string naming the driver's library.
    OtherSession(const std::string& link, bool transaction) {
      SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env_);
      SQLSetEnvAttr(env_, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
      SQLAllocHandle(SQL_HANDLE_DBC, env_, &dbc_);
      connected_ = SQL_SUCCEEDED(SQLDriverConnect(dbc_, nullptr, (SQLCHAR*)link.c_str(), SQL_NTS, nullptr, 0, nullptr,
                                                  SQL_DRIVER_NOPROMPT));
      if (!connected_) why_ = Diag(SQL_HANDLE_DBC, dbc_);
      if (connected_ && transaction)
        SQLSetConnectAttr(dbc_, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0);
    }
    ~OtherSession() {
      if (connected_) {
        SQLEndTran(SQL_HANDLE_DBC, dbc_, SQL_ROLLBACK);
        SQLDisconnect(dbc_);
      }
      SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
      SQLFreeHandle(SQL_HANDLE_ENV, env_);
    }
    OtherSession(const OtherSession&) = delete;
    OtherSession& operator=(const OtherSession&) = delete;
    // Runs `sql`: true when it succeeded, else the driver's text in *why.
    bool Exec(const char* sql, std::string* why) {
      if (!connected_) {
        *why = "not connected: " + why_;
        return false;
      }
      SQLHSTMT st = SQL_NULL_HSTMT;
      SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &st);
      const bool ok = SQL_SUCCEEDED(SQLExecDirect(st, (SQLCHAR*)sql, SQL_NTS));
      if (!ok) *why = Diag(SQL_HANDLE_STMT, st);
      SQLFreeHandle(SQL_HANDLE_STMT, st);
      return ok;
    }
    static std::string Diag(SQLSMALLINT type, SQLHANDLE h) {
      SQLCHAR state[6] = "", text[512] = "";
      SQLINTEGER native = 0;
      SQLSMALLINT len = 0;
      SQLGetDiagRec(type, h, 1, state, &native, text, sizeof text, &len);
      return reinterpret_cast<char*>(text);
    }

   private:
    SQLHENV env_ = SQL_NULL_HENV;
    SQLHDBC dbc_ = SQL_NULL_HDBC;
    bool connected_ = false;
    std::string why_;
  };
  tk::OdbcIni* ini_ = nullptr;
  tk::PgServer* pg_ = nullptr;
  tk::MariaServer* maria_ = nullptr;
  std::string db_;
};

class ServerOverPg : public ServerOverOdbc {
 protected:
  void SetUp() override {
    ServerOverOdbc::SetUp();
    if (HasFatalFailure()) return;
    if (!OnPg()) GTEST_SKIP() << "no PostgreSQL server or driver";
  }
  void TearDown() override {
    ServerOverOdbc::TearDown();
    DropDatabase();
  }
  bool Exec(const std::string& sql, std::string* out) override { return pg_->Psql(sql, out, db_); }
  std::string OtherLink() override {
    return "DRIVER=" + tk::OdbcIni::DriverLibrary("psqlodbca.so") + ";Servername=" + pg_->socketDir() +
           ";Port=" + std::to_string(pg_->port()) + ";Database=" + db_ + ";UID=" + pg_->user() + ";PWD=unused;";
  }
  bool Halt(std::string* why) override { return pg_->Halt(why); }
  bool Resume(std::string* why) override { return pg_->Resume(why); }
};

TEST_F(ServerOverPg, StoresValuesPostedBeforeWhileAndAfterTheDatabaseServerIsDown) {
  StoresAcrossARestartOfTheDatabaseServer();
}

TEST_F(ServerOverPg, ValuesFiledAgainAreNeitherRefusedNorStoredTwice) { ValuesFiledAgainAreNeitherRefusedNorStoredTwice(); }

TEST_F(ServerOverPg, TrendRowsOfValuesTakenWhileTheDatabaseServerIsDownAreStoredOnceItIsBack) {
  TrendRowsOutliveARestartOfTheDatabaseServer();
}

TEST_F(ServerOverPg, TrendRowsWaitingForTheDatabaseServerOutliveAKilledServer) {
  TrendRowsWaitingForTheDatabaseServerOutliveAKill();
}

TEST_F(ServerOverPg, APollWhoseRowsTheDatabaseServerRefusesFailsAndTheNextFilesThem) {
  APollWhoseRowsTheDatabaseServerRefusesFailsAndTheNextFilesThem(
      "CREATE FUNCTION refuse() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'refused by the test'; END $$ LANGUAGE "
      "plpgsql; CREATE TRIGGER refuse BEFORE INSERT OR UPDATE ON trend FOR EACH ROW EXECUTE FUNCTION refuse()",
      "DROP TRIGGER refuse ON trend");
}

TEST_F(ServerOverPg, TrendRowsTheDatabaseServerRefusesAreCountedForThePoll) {
  RefusedTrendRowsAreCountedForAPoll(
      "CREATE FUNCTION refuse_trend() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'refused by the test'; END $$ "
      "LANGUAGE plpgsql; CREATE TRIGGER refuse BEFORE INSERT ON trend FOR EACH ROW EXECUTE FUNCTION refuse_trend();",
      "DROP TRIGGER refuse ON trend;");
}

// The database server takes its time to refuse a row (a trigger that
// sleeps first, for one hour in ten of the rows inserted one by one): the
// server takes no post meanwhile, and the poll's one wait still ends with
// every refusal counted.
TEST_F(ServerOverPg, TrendRowsTheDatabaseServerRefusesSlowlyAreCountedForThePoll) {
  RefusedTrendRowsAreCountedForAPoll(
      "CREATE FUNCTION refuse_trend() RETURNS trigger AS $$ BEGIN IF (NEW.dt / 3600) % 10 = 0 THEN PERFORM "
      "pg_sleep(1.5); END IF; RAISE EXCEPTION 'refused by the test'; END $$ LANGUAGE plpgsql; CREATE TRIGGER refuse "
      "BEFORE INSERT ON trend FOR EACH ROW EXECUTE FUNCTION refuse_trend();",
      "DROP TRIGGER refuse ON trend;");
}

TEST_F(ServerOverPg, AStopWithAFullRingTakesASessionsValuesOnAnEvenTick) { AStopWithAFullRingTakesASessionsValues(0); }
TEST_F(ServerOverPg, AStopWithAFullRingTakesASessionsValuesOnAnOddTick) { AStopWithAFullRingTakesASessionsValues(1); }

TEST_F(ServerOverPg, AStopEndsAWaitForAnotherSessionsLockAndTheNextStartStoresEveryValue) {
  AStopEndsAWaitForAnotherSessionsLock("LOCK TABLE trend2 IN EXCLUSIVE MODE", true,
                                       "SELECT CONCAT('w=', COUNT(*), ';') FROM pg_locks WHERE NOT granted");
}

TEST_F(ServerOverPg, ALockOnCurrentIsSaidInTheStopLine) {
  ALockOnCurrentIsSaidInTheStopLine("LOCK TABLE current IN EXCLUSIVE MODE", true);
}

// A login that the database server refuses: the server program's log and
// the command-line host name the server's reason, never the password.
class WrongPgPassword : public ServerOverOdbc {
 protected:
  void SetUp() override {
    ServerOverOdbc::SetUp();
    if (HasFatalFailure()) return;
    if (!HaveDriver("psqlodbca.so")) GTEST_SKIP() << "the PostgreSQL ODBC driver is not installed";
    TK_REQUIRE_PG(pg);
    pg_ = pg;
    role_ = "tsrole_" + std::to_string(getpid());
    std::string out;
    ASSERT_TRUE(pg_->Psql("CREATE ROLE " + role_ + " LOGIN PASSWORD 'Right-pass-1'", &out)) << out;
    // This role alone has to give its password.
    ASSERT_TRUE(pg_->Psql("COPY (SELECT setting FROM pg_settings WHERE name='hba_file') TO STDOUT", &out)) << out;
    hba_ = out.substr(0, out.find('\n'));
    rules_ = tk::ReadFile(hba_);
    ASSERT_FALSE(rules_.empty()) << hba_;
    ASSERT_TRUE(tk::WriteFile(hba_, "local all " + role_ + " scram-sha-256\n" + rules_));
    auto loaded = [this] {
      std::string t;
      pg_->Psql("COPY (SELECT pg_conf_load_time()) TO STDOUT", &t);
      return t;
    };
    const std::string before = loaded();
    ASSERT_TRUE(pg_->Psql("SELECT pg_reload_conf()", &out)) << out;
    ASSERT_TRUE(tk::WaitFor([&] { return loaded() != before; }, 10000));
    HandOverTo("POSTGRE", tk::OdbcIni::kPgDriver,
               {{"Servername", pg_->socketDir()}, {"Port", std::to_string(pg_->port())}, {"Database", "postgres"}},
               role_, kWrong);
  }
  void TearDown() override {
    if (pg_ && HasFailure()) ADD_FAILURE() << pg_->Keep();
    ServerOverOdbc::TearDown();
    if (!hba_.empty() && !rules_.empty()) {
      tk::WriteFile(hba_, rules_);
      pg_->Psql("SELECT pg_reload_conf()");
    }
    if (pg_ && !role_.empty()) pg_->Psql("DROP ROLE IF EXISTS " + role_);
  }
  bool Exec(const std::string&, std::string*) override { return false; }
  bool Halt(std::string*) override { return false; }
  bool Resume(std::string*) override { return false; }

  static constexpr const char* kWrong = "Wrong-pass-2";
  std::string role_, hba_, rules_;
};

TEST_F(WrongPgPassword, TheServersReasonIsLoggedAndPrintedWithoutThePassword) {
  const std::string reason = "password authentication failed for user \"" + role_ + "\"";
  Run();
  EXPECT_EQ(host_->Wait(), 2);
  host_.reset();
  const std::string log = LogText();
  const size_t at = log.find("_VerifyDB() : ");
  ASSERT_NE(at, std::string::npos) << log;
  const std::string line = log.substr(at, log.find('\n', at) - at);
  EXPECT_NE(line.find("Can't connect to local DB: "), std::string::npos) << line;
  EXPECT_NE(line.find("SQL ErrState:08"), std::string::npos) << line;
  EXPECT_NE(line.find(reason), std::string::npos) << line;
  EXPECT_EQ(log.find(kWrong), std::string::npos) << log;

  // The command-line host beside it reads the same settings file.
  const std::string cli = dir_ + "/tesmora";
  std::filesystem::copy_file(tk::BuildFile("bin/tesmora"), cli);
  const Outcome r = RunCommand(cli + " values");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out.rfind("tesmora values: can't open the database TesmoraCNF: Can't connect to local DB: ", 0), 0u)
      << r.out;
  EXPECT_NE(r.out.find(reason), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("SQL ErrState:08"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(kWrong), std::string::npos) << r.out;
}

// Passwords are masked in what a back-end says, also inside a connection
// string; one too short to mask safely stays.
TEST(DiagnosticTexts, PasswordsAreMasked) {
  char keep[sizeof DBPassword], keepAdmin[sizeof DBAdminPassword];
  std::memcpy(keep, DBPassword, sizeof keep);
  std::memcpy(keepAdmin, DBAdminPassword, sizeof keepAdmin);
  std::snprintf(DBPassword, sizeof DBPassword, "s3cret");
  std::snprintf(DBAdminPassword, sizeof DBAdminPassword, "Adm1n");
  EXPECT_EQ(MaskPasswords("login s3cret refused; DSN=x;UID=u;PWD=other;pwd=two password=three Adm1n"),
            "login *** refused; DSN=x;UID=u;PWD=***;pwd=*** password=*** ***");
  std::snprintf(DBPassword, sizeof DBPassword, "ab");
  EXPECT_EQ(MaskPasswords("table ab"), "table ab");
  std::memcpy(DBPassword, keep, sizeof keep);
  std::memcpy(DBAdminPassword, keepAdmin, sizeof keepAdmin);
}

class ServerOverMaria : public ServerOverOdbc {
 protected:
  void SetUp() override {
    ServerOverOdbc::SetUp();
    if (HasFatalFailure()) return;
    if (!OnMaria()) GTEST_SKIP() << "no MariaDB server or driver";
    server_ = maria_;
  }
  void TearDown() override {
    ServerOverOdbc::TearDown();
    DropDatabase();
  }
  bool Exec(const std::string& sql, std::string* out) override { return server_->Sql(sql, out, db_); }
  std::string OtherLink() override {
    return "DRIVER=" + tk::OdbcIni::DriverLibrary("libmaodbc.so") + ";SERVER=localhost;SOCKET=" + server_->socket() +
           ";DATABASE=" + db_ + ";UID=" + server_->user() + ";PWD=;";
  }
  bool Halt(std::string* why) override { return server_->Halt(why); }
  bool Resume(std::string* why) override { return server_->Resume(why); }

  tk::MariaServer* server_ = nullptr;
};

TEST_F(ServerOverMaria, StoresValuesPostedBeforeWhileAndAfterTheDatabaseServerIsDown) {
  StoresAcrossARestartOfTheDatabaseServer();
}

TEST_F(ServerOverMaria, ValuesFiledAgainAreNeitherRefusedNorStoredTwice) {
  ValuesFiledAgainAreNeitherRefusedNorStoredTwice();
}

TEST_F(ServerOverMaria, TrendRowsOfValuesTakenWhileTheDatabaseServerIsDownAreStoredOnceItIsBack) {
  TrendRowsOutliveARestartOfTheDatabaseServer();
}

TEST_F(ServerOverMaria, TrendRowsWaitingForTheDatabaseServerOutliveAKilledServer) {
  TrendRowsWaitingForTheDatabaseServerOutliveAKill();
}

TEST_F(ServerOverMaria, APollWhoseRowsTheDatabaseServerRefusesFailsAndTheNextFilesThem) {
  APollWhoseRowsTheDatabaseServerRefusesFailsAndTheNextFilesThem(
      "CREATE TRIGGER refuse BEFORE INSERT ON TREND FOR EACH ROW SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = "
      "'refused by the test'",
      "DROP TRIGGER refuse");
}

TEST_F(ServerOverMaria, TrendRowsTheDatabaseServerRefusesAreCountedForThePoll) {
  RefusedTrendRowsAreCountedForAPoll("CREATE TRIGGER refuse BEFORE INSERT ON TREND FOR EACH ROW SIGNAL SQLSTATE "
                                     "'45000' SET MESSAGE_TEXT = 'refused by the test'",
                                     "DROP TRIGGER refuse");
}

// One row MariaDB refuses (a value out of the table's range) takes no other
// with it: the batch it refused whole goes again row by row, the other nine
// rows are filed, one refusal is counted and the walk re-opens at that row.
TEST_F(ServerOverMaria, ARowTheDatabaseServerRefusesTakesNoOtherRowOfItsBatch) {
  std::ofstream(dir_ + "/Tesmora.ini", std::ios::app) << "@TREND=2\n";
  Start();
  AddEnergy();
  if (HasFatalFailure()) return;
  std::string out;
  ASSERT_TRUE(Exec("ALTER TABLE TREND ADD CONSTRAINT val_range CHECK (VAL < 3 OR VAL > 4)", &out))
      << out;
  uint32_t before[3] = {}, since[3] = {};
  DLL_RefusedCounts(before);
  const uint32_t t0 = (static_cast<uint32_t>(ts::Now()) / 3600 - 40) * 3600;
  WalkState walk;
  walk.ptr = t0 + 30 * 3600;
  ASSERT_EQ(KeepWalk(5, "555", walk), 1);
  ASSERT_TRUE(Post(t0, 0));  // the value of hour 3 is 3.5
  EXPECT_EQ(DLL_AwaitFiled(before, since), 1) << LogText();
  EXPECT_EQ(since[1], 1u) << LogText();
  EXPECT_TRUE(Exec("SELECT CONCAT('n=', COUNT(*), ';') FROM TREND WHERE OBJID=6", &out) &&
              out.find("n=9;") != std::string::npos)
      << out;
  EXPECT_EQ(KeptReadPointer(5, "555"), t0 + 3 * 3600) << LogText();
  Stop();
}

// The rows go in as one statement, refused whole, then one by one (so that
// only the rows refused are): the refusal of a row of one hour in ten takes
// 1.5 s, in the statement and again on its own.
TEST_F(ServerOverMaria, TrendRowsTheDatabaseServerRefusesSlowlyAreCountedForThePoll) {
  RefusedTrendRowsAreCountedForAPoll("CREATE TRIGGER slow BEFORE INSERT ON TREND FOR EACH ROW SET @slept = "
                                     "IF(NEW.DT DIV 3600 MOD 10 = 0, SLEEP(1.5), 0); "
                                     "CREATE TRIGGER refuse BEFORE INSERT ON TREND FOR EACH ROW FOLLOWS slow SIGNAL "
                                     "SQLSTATE '45000' SET MESSAGE_TEXT = 'refused by the test'",
                                     "DROP TRIGGER refuse; DROP TRIGGER slow");
}

TEST_F(ServerOverMaria, AStopEndsAWaitForAnotherSessionsLockAndTheNextStartStoresEveryValue) {
  AStopEndsAWaitForAnotherSessionsLock("LOCK TABLES TREND2 WRITE", false,
                                       "SELECT CONCAT('w=', COUNT(*), ';') FROM information_schema.PROCESSLIST "
                                       "WHERE STATE LIKE 'Waiting for table%'");
}

TEST_F(ServerOverMaria, ALockOnCurrentIsSaidInTheStopLine) {
  ALockOnCurrentIsSaidInTheStopLine("LOCK TABLES CURRENT WRITE", false);
}

// A stop with a full ring and no lock anywhere: the server files every
// value and cancels none of its own statements (the database server counts
// every KILL it is sent).
TEST_F(ServerOverMaria, AStopWithAFullRingAndNoLockCancelsNoneOfItsStatements) {
  Start();
  AddEnergy();
  if (HasFatalFailure()) return;
  constexpr uint32_t kHours = 40000;
  const uint32_t t0 = (static_cast<uint32_t>(ts::Now()) / 3600 - kHours - 30) * 3600;
  std::string before;
  ASSERT_TRUE(server_->Sql("SHOW GLOBAL STATUS LIKE 'Com_kill'", &before)) << before;
  ASSERT_EQ(RefreshCash(2), 1);  // paused: the values wait in the ring
  for (uint32_t from = 0; from < kHours; from += 10) ASSERT_TRUE(Post(t0, from));
  RefreshCash(3);
  const auto begin = std::chrono::steady_clock::now();
  kill(host_->pid(), SIGTERM);
  EXPECT_EQ(host_->Wait(), 0);
  RecordStop(std::chrono::steady_clock::now() - begin);
  host_.reset();
  std::string after;
  ASSERT_TRUE(server_->Sql("SHOW GLOBAL STATUS LIKE 'Com_kill'", &after)) << after;
  EXPECT_EQ(after, before) << LogText();
  const std::string log = LogText();
  EXPECT_NE(log.find("SHUTDOWN (не сохранено 0 значений)"), std::string::npos) << log;
  EXPECT_EQ(log.find(kStopEndedWait), std::string::npos) << log;
  Start();
  ASSERT_TRUE(Stored(static_cast<int>(kHours)));
  Stop();
}

// The database server goes quiet (its processes frozen, as a host whose
// network went quiet) while the server holds a value the stop is to write,
// and its main thread waits in a call to it for values taken meanwhile, or
// (paused) holds no connection, so that the stop connects, or (resumed
// before the stop) waits in a connect to it when the stop begins:
// a SIGTERM still ends the server within the bound the manual states (the
// stop's limit of a statement and its watcher's 0.7 s; a connect made at the
// stop waits its login time-out, whole seconds, on PostgreSQL at least 2),
// its line says what it did not write, and the next start, with the
// database server going on, writes it.
struct FrozenCase {
  const char* name;
  bool pg;
  bool whole;      // every process of the database server, else the installation's backends
  bool connected;  // the main thread waits in a call, else it holds no connection
  bool begun;      // (holding none) it waits in a connect when the stop begins
};

class ServerFrozen : public ServerOverOdbc, public ::testing::WithParamInterface<FrozenCase> {
 protected:
  void SetUp() override {
    ServerOverOdbc::SetUp();
    if (HasFatalFailure()) return;
    if (!(GetParam().pg ? OnPg() : OnMaria())) GTEST_SKIP() << "no database server or driver";
  }
  void TearDown() override {
    ServerOverOdbc::TearDown();
    DropDatabase();
  }
  bool Exec(const std::string& sql, std::string* out) override {
    return pg_ ? pg_->Psql(sql, out, db_) : maria_->Sql(sql, out, db_);
  }
  bool Halt(std::string*) override { return false; }
  bool Resume(std::string*) override { return false; }
  // The processes to freeze.
  std::vector<pid_t> Quiet() {
    if (!pg_) return {maria_->Pid()};
    if (GetParam().whole) {
      std::vector<pid_t> all = tk::ChildrenOf(pg_->Pid());
      all.insert(all.begin(), pg_->Pid());
      return all;
    }
    std::string out;
    EXPECT_TRUE(pg_->Psql("COPY (SELECT pid FROM pg_stat_activity WHERE datname = '" + db_ +
                              "' AND pid <> pg_backend_pid()) TO STDOUT",
                          &out));
    std::vector<pid_t> pids;
    std::istringstream in(out);
    for (pid_t p; in >> p;) pids.push_back(p);
    return pids;
  }
};

TEST_P(ServerFrozen, AStopEndsWithinItsBoundAndTheNextStartWritesWhatItLeft) {
  SetStopLimit();
  Start();
  AddEnergy();
  if (HasFatalFailure()) return;
  const uint32_t t0 = (static_cast<uint32_t>(ts::Now()) / 3600 - 30) * 3600;
  ASSERT_TRUE(Post(t0, 0));
  ASSERT_TRUE(Stored(10));
  // A current value taken: the stop writes it into Current.
  ASSERT_EQ(CurCashPost(kPostCurrent | 6, static_cast<uint32_t>(ts::Now()) - 60, 41.5, 0), 1);
  ASSERT_TRUE(tk::WaitFor([] { return CashQue->nPost == 0; }, 30000));
  const std::vector<pid_t> pids = Quiet();
  ASSERT_FALSE(pids.empty());
  for (pid_t p : pids) {
    ASSERT_GT(p, 0);
  }
  std::chrono::steady_clock::duration took{};
  const bool connected = GetParam().connected;
  if (!connected) {
    ASSERT_EQ(RefreshCash(2), 1);  // paused: its connections closed, the values wait
  }
  {
    tk::Frozen frozen(pids);
    ASSERT_TRUE(Post(t0, 10));
    if (connected) {
      // Values taken now are written at once: the main thread waits in a
      // call to the server (the self-test's mark: a call begun, not ended).
      ASSERT_TRUE(tk::WaitFor([] {
        const uint32_t trap = std::atomic_ref<uint32_t>(CashQue->TrapMT).load();
        return CashQue->nPost == 0 && trap != 0 && (trap & 0x8000) == 0;
      }, 30000));
    }
    if (GetParam().begun) {
      // Resumed, the main thread connects to the quiet server for the values
      // (the self-test's mark: SQLConnect begun, not ended).
      RefreshCash(3);
      ASSERT_TRUE(tk::WaitFor([] { return std::atomic_ref<uint32_t>(CashQue->TrapMT).load() == 11; }, 30000));
    }
    const auto begin = std::chrono::steady_clock::now();
    kill(host_->pid(), SIGTERM);
    if (!connected && !GetParam().begun) {
      ASSERT_TRUE(tk::WaitFor([] { return std::atomic_ref<uint32_t>(TsShared().bShutdown).load() != 0; }, 30000));
      RefreshCash(3);
    }
    EXPECT_TRUE(tk::WaitFor([this] { return Ended(); }, 60000)) << LogText();
    took = std::chrono::steady_clock::now() - begin;
  }
  EXPECT_EQ(host_->Wait(), 0);
  host_.reset();
  const int loginMs = std::max(pg_ ? 2000 : 1000, (kStopLimitMs + 999) / 1000 * 1000);
  EXPECT_LT(took, std::chrono::milliseconds(std::max(kStopLimitMs + 700, loginMs) + kStopSlackMs)) << LogText();
  RecordStop(took);
  std::string log = LogText();
  EXPECT_NE(log.find("mainThread(): запись в БД Tesmora прекращена"), std::string::npos) << log;
  EXPECT_NE(log.find("таблица Current не записана: 1 значений"), std::string::npos) << log;
  // The database server goes on: the next start writes what the stop left.
  Start();
  EXPECT_TRUE(Stored(20));
  Stop();
  std::string out;
  EXPECT_TRUE(Exec("SELECT CONCAT('v=', VAL, ';') FROM CURRENT WHERE OBJID=6", &out)) << out;
  EXPECT_NE(out.find("v=41.5;"), std::string::npos) << out << LogText();
}

INSTANTIATE_TEST_SUITE_P(Quiet, ServerFrozen,
                         ::testing::Values(FrozenCase{"PgWhole", true, true, true, false},
                                           FrozenCase{"PgWholeConnecting", true, true, false, false},
                                           FrozenCase{"PgWholeConnectBegun", true, true, false, true},
                                           FrozenCase{"PgBackends", true, false, true, false},
                                           FrozenCase{"MariaWhole", false, true, true, false},
                                           FrozenCase{"MariaWholeConnecting", false, true, false, false},
                                           FrozenCase{"MariaWholeConnectBegun", false, true, false, true}),
                         [](const ::testing::TestParamInfo<FrozenCase>& i) { return std::string(i.param.name); });

// A base parameter with a formula child and a group child: every value the
// producer hands over as fast as the ring takes it gives a value to each
// child, kept across a stop and a restart.
class ServerCalc : public ServerProgram {
 protected:
  static constexpr uint32_t kValues = 80000;
  void SetUp() override {
    ServerProgram::SetUp();
    Sql(DbFile("TESMORACNF"), R"(
INSERT INTO TB_Objects(ObjId,Type,DevId,Name,MemInd,Period,Calc,Koeff,Formula) VALUES
 (7,1,5,'Twice',3,3600,1,1,'FORMULA(@) := @1*2'),(8,1,5,'Group',4,3600,3,1,'+6');
INSERT INTO TB_Depend(ObjId,VarNumb,BaseId,DT,Koef) VALUES (7,1,6,0,0),(8,1,6,0,0);
)");
  }
  // Nothing waits in the ring or in the journal: every value and every
  // calculation it made due is saved.
  static bool Settled() { return CashQue->nPost == 0 && PostJournalUnsaved() == 0; }
  std::string Count(int oid) {
    const std::vector<std::string> n = Data(("SELECT SUM(Cnt) FROM Trend2 WHERE ObjId=" + std::to_string(oid)).c_str());
    return n.empty() ? "" : n[0];
  }
  void ExpectAll() {
    const std::string all = std::to_string(kValues);
    EXPECT_EQ(Count(6), all);
    EXPECT_EQ(Count(7), all);
    EXPECT_EQ(Count(8), all);
  }
};

TEST_F(ServerCalc, EveryValueOfABaseGivesAValueToEachCalculatedChildAcrossAStopAndARestart) {
  Start();
  const uint32_t t0 = (static_cast<uint32_t>(ts::Now()) / 3600 - kValues) * 3600;
  // Newest first: each value then makes the hours beside it due, not every
  // hour up to tomorrow.
  for (uint32_t i = kValues; i-- > 0;) ASSERT_EQ(ODBC_Add2Trend2(nullptr, 6, t0 + i * 3600, i % 1000, 0), 1) << i;
  ASSERT_TRUE(tk::WaitFor(Settled, 600000)) << LogText();
  ExpectAll();
  Stop();
  Start();
  ASSERT_TRUE(tk::WaitFor(Settled, 60000)) << LogText();
  Stop();
  ExpectAll();
  const std::string log = LogText();
  EXPECT_EQ(log.find("утеряно"), std::string::npos) << log;
  size_t stops = 0;
  for (size_t at = 0; (at = log.find("SHUTDOWN (не сохранено 0 значений)", at)) != std::string::npos; ++at) ++stops;
  EXPECT_EQ(stops, 2u) << log;
}

// A walk files a day's base values again at their own times in the next
// session (a meter whose answer holds its whole look-back), with the same
// values and once with one changed: each child keeps one value a time,
// computed from the base as it stands, none counted twice.
TEST_F(ServerCalc, BaseValuesFiledAgainGiveEachChildOneValueATime) {
  Start();
  constexpr uint32_t kHours = 24;
  const uint32_t t0 = (static_cast<uint32_t>(ts::Now()) / 3600 - 48) * 3600;
  const auto post = [&](uint32_t changed) {
    for (uint32_t i = kHours; i-- > 0;)
      ASSERT_EQ(ODBC_Add2Trend2(nullptr, 6, t0 + i * 3600, i == changed ? 100.0 : i + 0.5, 0), 1) << i;
    ASSERT_TRUE(tk::WaitFor(Settled, 60000)) << LogText();
  };
  post(UINT32_MAX);
  post(UINT32_MAX);
  post(5);  // a newer run's value of hour 5
  QuvInstallOdbc();
  const auto values = [&](int oid) {
    tesmora db;
    db.SetThrow(0);
    std::vector<std::string> rows;
    if (db.Open("Tesmora") != 1) return rows;
    if (db.Execute("SELECT=%d FROM=%u TO=%u", oid, t0, t0 + kHours * 3600) != 1) return rows;
    while (db.Fetch() == 0) rows.push_back(std::to_string(db.GetInt(1) - static_cast<int>(t0)) + "|" + db.GetString(2));
    db.Close();
    return rows;
  };
  std::vector<std::string> base, twice;
  for (uint32_t i = 0; i < kHours; ++i) {
    const double v = i == 5 ? 100.0 : i + 0.5;
    char text[64];
    snprintf(text, sizeof text, "%u|%g", i * 3600, v);
    base.push_back(text);
    snprintf(text, sizeof text, "%u|%g", i * 3600, 2 * v);
    twice.push_back(text);
  }
  EXPECT_EQ(values(6), base);
  EXPECT_EQ(values(7), twice) << LogText();
  EXPECT_EQ(values(8), base) << LogText();
  Stop();
  for (int oid : {6, 7, 8}) EXPECT_EQ(Count(oid), std::to_string(kHours)) << oid;
}

// The server program with the tests' seam around its calculations: 100
// values of the base, posted while it pauses, make 100 hours of a formula
// child due in one slice of jobs; after the first job the data database goes
// away (its file put aside, a folder of its name in its place).
class ServerCalcAway : public ServerProgram {
 protected:
  static constexpr uint32_t kValues = 100;
  void SetUp() override {
    ServerProgram::SetUp();
    Sql(DbFile("TESMORACNF"), R"(
INSERT INTO TB_Objects(ObjId,Type,DevId,Name,MemInd,Period,Calc,Koeff,Formula) VALUES
 (7,1,5,'Twice',3,3600,1,1,'FORMULA(@) := @1*2');
INSERT INTO TB_Depend(ObjId,VarNumb,BaseId,DT,Koef) VALUES (7,1,6,0,0);
)");
    away_ = std::make_unique<tk::EnvGuard>("TESMORA_DATA_AWAY", DbFile("TESMORA").c_str());
  }
  void TearDown() override {
    away_.reset();
    ServerProgram::TearDown();
  }
  // Starts the server with the seam (and `ini` beside it), posts the values
  // and waits until the server says that the database is away.
  void PostAndLoseTheDatabase(const std::string& ini = "") {
    InstallBeside(ini, "bin/TesmoraHostDataAway");
    Start();
    program_.clear();  // a restart runs the server program itself
    if (HasFatalFailure()) return;
    const uint32_t t0 = (static_cast<uint32_t>(ts::Now()) / 3600 - kValues) * 3600;
    ASSERT_EQ(RefreshCash(2), 1);
    for (uint32_t i = kValues; i-- > 0;) ASSERT_EQ(CurCashPost(kPostArchive | 6, t0 + i * 3600, i + 0.5, 0), 1);
    ASSERT_EQ(RefreshCash(3), 1);
    ASSERT_TRUE(tk::WaitFor([this] { return LogText().find("БД Tesmora недоступна") != std::string::npos; }, 30000))
        << LogText();
  }
  void PutBack() {
    ASSERT_EQ(rmdir(DbFile("TESMORA").c_str()), 0);
    ASSERT_EQ(rename((DbFile("TESMORA") + ".aside").c_str(), DbFile("TESMORA").c_str()), 0);
  }
  // The values each parameter holds, as "6:n 7:n".
  std::string Held() {
    std::string out;
    for (int oid : {6, 7}) {
      const std::vector<std::string> n =
          Data(("SELECT COALESCE(SUM(Cnt),0) FROM Trend2 WHERE ObjId=" + std::to_string(oid)).c_str());
      out += (out.empty() ? "" : " ") + std::to_string(oid) + ":" + (n.empty() ? "?" : n[0]);
    }
    return out;
  }
  // The running server stores every base value and the child's value of
  // every hour, and stops.
  void StoresAllAndStops() {
    const std::string all = std::to_string(kValues);
    ASSERT_TRUE(tk::WaitFor([&] { return Held() == "6:" + all + " 7:" + all; }, 60000)) << Held() << "\n"
                                                                                          << LogText();
    Stop();
    EXPECT_EQ(Stored(7), kValues * kValues);  // twice the base's values i + 0.5
    EXPECT_NE(LogText().find("Tesmora.mainThread() SHUTDOWN (не сохранено 0 значений)"), std::string::npos)
        << LogText();
  }
  std::unique_ptr<tk::EnvGuard> away_;
};

TEST_F(ServerCalcAway, ValuesComputedWhileTheDataDatabaseIsAwayAreStoredOnceItIsBack) {
  PostAndLoseTheDatabase("@DBRETRY=50\n");
  if (HasFatalFailure()) return;
  PutBack();
  StoresAllAndStops();
  // The wait is told once, not once per job.
  const std::string log = LogText();
  size_t waits = 0;
  for (size_t at = 0; (at = log.find("БД Tesmora недоступна", at)) != std::string::npos; ++at) ++waits;
  EXPECT_EQ(waits, 1u) << log;
  EXPECT_NE(log.find("БД Tesmora снова доступна"), std::string::npos) << log;
}

TEST_F(ServerCalcAway, ValuesComputedWhileTheDataDatabaseIsAwayOutliveAKillAndAreMadeAgainAfterARestart) {
  PostAndLoseTheDatabase();
  if (HasFatalFailure()) return;
  CurCashQueFree();  // the server is the last holder
  kill(host_->pid(), SIGKILL);
  host_->Wait();
  host_.reset();
  PutBack();
  Start();
  StoresAllAndStops();
}

TEST_F(ServerCalcAway, ValuesComputedWhileTheDataDatabaseIsAwayOutliveAStopAndAreMadeAgainAfterARestart) {
  PostAndLoseTheDatabase();
  if (HasFatalFailure()) return;
  Stop();
  EXPECT_EQ(LogText().find("SHUTDOWN (не сохранено 0 значений)"), std::string::npos) << LogText();
  PutBack();
  Start();
  StoresAllAndStops();
}

// Posts taken and not stored, behind a journal mark that cannot be right:
// the server starts with the mark given up, and the log says how many posts
// are not taken again.
TEST_F(ServerProgram, AJournalMarkThatCannotBeRightIsGivenUpWithAWarningThatCountsThePosts) {
  const uint32_t t = static_cast<uint32_t>(ts::Now()) / 3600 * 3600;
  cashque* q = CashQue;
  const uint32_t rd = q->iPostRd;
  for (uint32_t i = 0; i < 3; ++i) ASSERT_EQ(CurCashPost(kPostArchive | 6, t - i * 3600, i, 0), 1);
  // Taken by a server that ended before it saved them; its mark lies
  // beyond the ring.
  q->iPostRd = (rd + 3) % kPostRing;
  q->nPost = 0;
  *CashJournal() = cashjournal{kJournalMagic, kPostRing + rd, 1};
  CurCashQueFree();
  Start();
  Stop();
  EXPECT_EQ(Data("SELECT COUNT(*) FROM Trend2 WHERE ObjId=6"), std::vector<std::string>{"0"});
  const std::string log = LogText();
  EXPECT_NE(log.find("PRI=1 MSG=TesmoraDLL_CashQue: the journal's mark " + std::to_string(kPostRing + rd) +
                     " cannot be right (read " + std::to_string((rd + 3) % kPostRing) + ", write " +
                     std::to_string((rd + 3) % kPostRing) + "); 3 posts taken and not known to be stored"),
            std::string::npos)
      << log;
}

// The cache's file was made for another number of objects: the server that
// makes it anew first takes over the posts it holds that were not stored,
// those taken and not committed as well as those waiting.
TEST_F(ServerProgram, PostsLeftInACacheFileOfAnotherSizeAreStoredByTheServerThatMakesItAnew) {
  const uint32_t t0 = (static_cast<uint32_t>(ts::Now()) / 3600 - 100) * 3600;
  cashque* q = CashQue;
  const uint32_t rd = q->iPostRd;
  for (uint32_t i = 0; i < 100; ++i) ASSERT_EQ(CurCashPost(kPostArchive | 6, t0 + i * 3600, i, 0), 1);
  // The first 40 taken by a server that ended before it saved them.
  q->iPostRd = (rd + 40) % kPostRing;
  q->nPost = 60;
  *CashJournal() = cashjournal{kJournalMagic, rd, 1};
  CurCashQueFree();
  InstallBeside("TESMORA=0 OBJ=3000\n");
  MaxObjects = 3000;
  Start();
  ASSERT_TRUE(tk::WaitFor([] { return CashQue->nPost == 0 && PostJournalUnsaved() == 0; }, 30000)) << LogText();
  Stop();
  EXPECT_EQ(Data("SELECT SUM(Cnt) FROM Trend2 WHERE ObjId=6"), std::vector<std::string>{"100"});
  const std::string log = LogText();
  EXPECT_NE(log.find("made anew, 100 posts not yet stored carried over"), std::string::npos) << log;
}

TEST_F(ServerProgram, SecondServerOfTheInstallationRefusesToStart) {
  auto lock = ts::NamedLock::TryHold("TesmoraHostMutex0");
  ASSERT_TRUE(lock);
  Run();
  EXPECT_EQ(host_->Wait(), 1);
}

}  // namespace
