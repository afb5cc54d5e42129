// Kernel information lists, the self-test and the link quality of devices,
// with real shared pools and forked kernel processes.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "tests/CashFixture.h"
#include "Clock.h"
#include "base/KernelInfo.h"
#include "base/Log.h"
#include "base/MMapPool.h"
#include "base/React.h"
#include "base/Registry.h"
#include "base/TIMES.h"
#include "base/Tesmora.h"

namespace {

struct Lines {
  std::vector<std::string> got;
  int stopAfter = 0;  // 0: never stop
};
// Keeps a copy of the line, then answers 0 for stop once stopAfter lines are in. With stopAfter 2
// the first call gives 1 and the second 0, so the line that reaches the limit is kept as well.
int Collect(char* line, uintptr_t, void* user) {
  auto* l = static_cast<Lines*>(user);
  l->got.push_back(line);
  return l->stopAfter && static_cast<int>(l->got.size()) >= l->stopAfter ? 0 : 1;
}
// result receives the return value of the enumeration, which is separate from the number of lines:
// an empty list can still return 1.
std::vector<std::string> List(int list, uintptr_t arg = 0, int* result = nullptr) {
  Lines l;
  int r = TesmoraEnum2(Collect, list, arg, &l);
  if (result) *result = r;
  return l.got;
}

class KernelInfo : public CashTest {
 protected:
  void SetUp() override {
    CashTest::SetUp();
    setenv("TZ", "UTC", 1);
    tzset();
    std::memcpy(savedSrv_, SrvDef, sizeof savedSrv_);
    savedN_ = nSrvDef;
  }
  // Runs after a failed ASSERT too, so fakes and overwritten server definitions are put back here
  // and not at the end of each test.
  void TearDown() override {
    SetKernelInfoSeams(KernelInfoSeams{});
    std::memcpy(SrvDef, savedSrv_, sizeof savedSrv_);
    nSrvDef = savedN_;
    ReactDetach();
    MyRegDetach();
    CashTest::TearDown();
  }
  // A parameter of the cache.
  static cashcnf* Param(uint32_t id, uint32_t calc, uint32_t period, uint32_t dev = 0, uint32_t memInd = 0) {
    CASH_LOCK(g);
    cashcnf* e = CurCashGet(kKindParam, id, 1);
    e->Calc = calc;
    e->Period = static_cast<uint16_t>(period);
    e->DevId = dev;
    CashSetMemInd(e, memInd);
    return e;
  }
  static cashcnf* Device(uint32_t id, const char* serial, const char* name) {
    CASH_LOCK(g);
    cashcnf* e = CurCashGet(kKindDevice, id, 1);
    LetString(&e->dev.oSerial, serial);
    LetString(&e->oName, name);
    return e;
  }

  _srvdef savedSrv_[kMaxSrvDef];
  int savedN_ = 0;
};

// ---- lists ----

TEST_F(KernelInfo, NoCallbackOrUnknownListGivesZero) {
  int r = -1;
  EXPECT_TRUE(List(13, 0, &r).empty());
  EXPECT_EQ(r, 0);
  EXPECT_TRUE(List(-1, 0, &r).empty());
  EXPECT_EQ(r, 0);
  EXPECT_EQ(TesmoraEnum2(nullptr, 0, 0, nullptr), 0);
  EXPECT_EQ(TesmoraEnum(nullptr, 0, 0), 0);
  // These lists are known but have no lines here: the result is 1, unlike the 0 for the numbers 13
  // and -1 above.
  for (int empty : {5, 7, 12}) {
    EXPECT_TRUE(List(empty, 0, &r).empty());
    EXPECT_EQ(r, 1);
  }
}

TEST_F(KernelInfo, ServerDefinitions) {
  std::memset(SrvDef, 0, sizeof SrvDef);
  std::snprintf(SrvDef[0].name, sizeof SrvDef[0].name, "LOCAL");
  std::snprintf(SrvDef[0].sqltype, sizeof SrvDef[0].sqltype, "SQLITE");
  std::snprintf(SrvDef[1].name, sizeof SrvDef[1].name, "NORD");
  std::snprintf(SrvDef[1].link, sizeof SrvDef[1].link, "TCP:5000/SOCKET:nord");
  SrvDef[1].flags = 0x08;
  std::snprintf(SrvDef[2].name, sizeof SrvDef[2].name, "SUED");
  SrvDef[2].flags = 0x09;
  nSrvDef = 3;
  EXPECT_EQ(List(0), (std::vector<std::string>{"NAME=\"LOCAL\" FLAG=0 SQL=\"SQLITE\" LINK=\"\"",
                                               "NAME=\"NORD\" FLAG=8 SQL=\"\" LINK=\"TCP:5000/SOCKET:nord\"",
                                               "NAME=\"SUED\" FLAG=9 SQL=\"\" LINK=\"\""}));
  EXPECT_EQ(List(1), (std::vector<std::string>{"LOCAL", "NORD", "SUED"}));
  // Flag 9 is picked and flag 8 is not, so bit 0 decides. When no definition has that bit, the
  // list falls back to the first one, as the next check of list 3 shows.
  EXPECT_EQ(List(3), std::vector<std::string>{"SUED"});
  SrvDef[1].flags = SrvDef[2].flags = 0;
  EXPECT_EQ(List(3), std::vector<std::string>{"LOCAL"});

  // A callback that says stop at the first line stops the list; the result is still 1.
  Lines l;
  l.stopAfter = 1;
  EXPECT_EQ(TesmoraEnum2(Collect, 0, 0, &l), 1);
  EXPECT_EQ(l.got.size(), 1u);

  // The two-argument form through its adapter, with the argument handed back.
  static std::vector<std::string> seen;
  // The two-argument callback gets no user pointer and must be a plain function, hence the
  // statics. seen is cleared because the test may run again in the same process.
  static uintptr_t seenArg;
  seen.clear();
  EXPECT_EQ(TesmoraEnum(
                [](char* line, uintptr_t arg) {
                  seen.push_back(line);
                  seenArg = arg;
                  return 1;
                },
                1, 77),
            1);
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_EQ(seenArg, 77u);
}

TEST_F(KernelInfo, KernelInformationLine) {
  std::snprintf(InstallName, sizeof InstallName, "Werk 2");
  std::vector<std::string> got = List(2);
  ASSERT_EQ(got.size(), 1u);
  ASSERT_NE(CashQue, nullptr);  // the list attaches the cache
  char want[400];
  std::snprintf(want, sizeof want,
                "ISSERVICE=0 NPROC=%d MAXOBJ=2000 VERSHI=3 VERSLO=1 BUILD=9200 CALCDAYH=%d CALCMOND=%d "
                "NAME=\"Werk 2\" COPYRIGHT=\"Copyright (C) Halvik GmbH\"",
                Shared()->TsProcessCounter, CALCDAYH.load(), CALCMOND.load());
  EXPECT_EQ(got[0], want);
  CashQue->bNoGui = 1;
  EXPECT_EQ(List(2)[0].substr(0, 12), "ISSERVICE=1 ");
}

TEST_F(KernelInfo, ReactionQueueLinesFromAnotherProcess) {
  EXPECT_TRUE(List(4).empty());  // nothing queued: no callback
  ASSERT_EQ(tk::RunInChild([] {
              ReactAddList("TXT=\"first\"");
              ReactAddList("TXT=\"second\"");
              ReactAddList("TXT=\"third\"");
              return 0;
            }),
            0);
  Lines l;
  l.stopAfter = 2;
  EXPECT_EQ(TesmoraEnum2(Collect, 4, 0, &l), 1);
  EXPECT_EQ(l.got, (std::vector<std::string>{"TXT=\"first\"", "TXT=\"second\""}));
  // Reading removes lines, which the child left in shared memory. The second one was taken
  // although its callback answered stop, so just the third is left.
  EXPECT_EQ(List(4), std::vector<std::string>{"TXT=\"third\""});
  EXPECT_TRUE(List(4).empty());
}

// A channel whose changed entries are scripted.
std::vector<cashcnf*> gPending;
notif* gAsked;
// Hands out gPending from the front, one entry a call, and null when it is empty, which ends the
// list. gAsked keeps the channel asked for last.
cashcnf* FakeNotifChk(notif* ch) {
  gAsked = ch;
  if (gPending.empty()) return nullptr;
  cashcnf* e = gPending.front();
  gPending.erase(gPending.begin());
  return e;
}

TEST_F(KernelInfo, ChangedValuesOfAChannel) {
  ASSERT_NE(Map(), nullptr);
  cashcnf* a = Param(5, 0, 0);
  cashcnf* b = Param(6, 0, 0);
  a->vCur = 1.5;
  a->tCur = 1000;
  b->vCur = -2e-7;
  b->tCur = 2000;
  KernelInfoSeams s;
  s.notifChk = FakeNotifChk;
  SetKernelInfoSeams(s);
  gPending = {a, b};
  // The argument may be a channel number, as here, or the address of a channel, as below. 12345 is
  // neither and must end before the channel is asked, which is why gAsked is cleared first.
  EXPECT_EQ(List(6, 2), (std::vector<std::string>{"OID=5 CUR=1.5 TM=1000", "OID=6 CUR=-2e-07 TM=2000"}));
  EXPECT_EQ(gAsked, &CashQue->Notif[2]);
  gPending = {a};
  EXPECT_EQ(List(6, reinterpret_cast<uintptr_t>(&CashQue->Notif[1])).size(), 1u);
  EXPECT_EQ(gAsked, &CashQue->Notif[1]);
  gAsked = nullptr;
  gPending = {a};
  EXPECT_TRUE(List(6, 12345).empty());  // not a channel
  EXPECT_EQ(gAsked, nullptr);

  // By default the channel's own queue is read.
  SetKernelInfoSeams(KernelInfoSeams{});
  notif* ch = NotifCreate();
  ASSERT_NE(ch, nullptr);
  ASSERT_EQ(NotifSet(ch, b, 1), 1);
  EXPECT_EQ(List(6, NotifNumber(ch)), std::vector<std::string>{"OID=6 CUR=-2e-07 TM=2000"});
  EXPECT_TRUE(List(6, NotifNumber(ch)).empty());
  NotifClose(ch);
}

// Calc picks the outcome: 1 passes, another value fails with a text that contains quotes, which
// would end the TEXT field early if the list copied them as they are.
int FakeCalcTest(cashcnf* par, char* err) {
  std::strcpy(err, par->Calc == 1 ? "OK" : "bad \"formula\"");
  return par->Calc == 1;
}

TEST_F(KernelInfo, CalculationCheckOfAParameter) {
  ASSERT_NE(Map(), nullptr);
  Param(7, 1, 0);
  Param(8, 2, 0);
  KernelInfoSeams s;
  s.calcTest = FakeCalcTest;
  SetKernelInfoSeams(s);
  EXPECT_EQ(List(9, 7), std::vector<std::string>{"RZ=1 TEXT=\"OK\""});
  // Inner quotes come out as byte 0x94. The literal is split behind it because f is a hex digit
  // and would become part of the escape.
  EXPECT_EQ(List(9, 8), std::vector<std::string>{"RZ=0 TEXT=\"bad \x94" "formula\x94\""});
  EXPECT_EQ(List(9, 99), std::vector<std::string>{"RZ=0 TEXT=\"parameter 99 is not in the cache\""});
}

// The dependency table as the pool holds it.
void MakeDepends(const std::vector<DependRow>& rows) {
  // Room for 666 rows of nine 4-byte words and nine words more, 24012 bytes. Count and capacity
  // take the first eight bytes and the rows follow directly; rows may hold at most 666 entries.
  mmappool* pool = MMPoolInit((666 * 9 + 9) * 4, "TesmoraDLL_Depends", nullptr, nullptr);
  ASSERT_NE(pool, nullptr);
  char* base = static_cast<char*>(MMPoolView(pool));
  int32_t count = static_cast<int32_t>(rows.size()), capacity = 666;
  std::memcpy(base, &count, 4);
  std::memcpy(base + 4, &capacity, 4);
  if (!rows.empty()) std::memcpy(base + 8, rows.data(), rows.size() * sizeof(DependRow));
  // The pool stays open for the test (closed with the process).
}

TEST_F(KernelInfo, DependencyRowsAndSourcesOfACalculatedValue) {
  ASSERT_NE(Map(), nullptr);
  Device(1, "SN-1", "Meter");
  Param(1, 0, 3600, 1, 1001);  // primary, hourly
  Param(2, 5, 0, 1, 1002);     // manual input
  Param(3, 2, 1);              // daily aggregate of 1
  Param(4, 3, 1);              // daily group of 3 and 2 (2 until t=1,000,000)
  Param(6, 1, 0);              // 6 and 7 feed each other
  Param(7, 1, 0);
  Param(9, 1, 0);              // its base is valid only before t=500
  const uint32_t kEnd = 0xFFFFFFFF;
  // A row holds parent, child, VARNUM, from, to, child period, parent period and a last value that
  // the list does not print. Thus {2, 4, 2, 0, 1000000, 1, 0, 1.0} comes out below as PARENTID=2
  // CHILDID=4 VARNUM=2 FROM=0 TO=1000000 CHILDPER=1 PARENTPER=0.
  MakeDepends({{1, 3, 1, 0, kEnd, 1, 3600, 1.0},
               {2, 4, 2, 0, 1000000, 1, 0, 1.0},
               {2, 9, 1, 0, 500, 0, 0, 1.0},
               {3, 4, 1, 0, kEnd, 1, 1, 1.0},
               {0, 4, 3, 0, kEnd, 0, 0, 1.0},  // being removed
               {6, 7, 1, 0, kEnd, 0, 0, 1.0},
               {7, 6, 1, 0, kEnd, 0, 0, 1.0}});

  EXPECT_EQ(List(8, 4), (std::vector<std::string>{
                            "PARENTID=2 CHILDID=4 VARNUM=2 FROM=0 TO=1000000 CHILDPER=1 PARENTPER=0",
                            "PARENTID=3 CHILDID=4 VARNUM=1 FROM=0 TO=4294967295 CHILDPER=1 PARENTPER=1"}));
  // Argument 0 does not filter by child; of the seven rows, the one with parent 0 is left out.
  EXPECT_EQ(List(8).size(), 6u);

  // The range goes in as an address inside the integer argument, so it has to live until List()
  // returns, as this local does.
  auto sources = [](uint32_t oid, uint32_t from, uint32_t to, int* r) {
    TsEnumRange range{oid, from, to, 0};
    return List(11, reinterpret_cast<uintptr_t>(&range), r);
  };
  // The periods of the sources move the start, not that of the value asked for. For 3, the time
  // 7300 lies 100 s into an hour of parameter 1, so FROM becomes 7200. For 4, parameter 2 has
  // period 0 and keeps 7300, while the other path passes the daily value 3 and goes back to 0, the
  // start of the day in UTC. TO is not rounded.
  int r = 0;
  // 3 <- 1: from goes back to the start of the hourly base's period.
  EXPECT_EQ(sources(3, 7300, 90000, &r),
            std::vector<std::string>{"SERIAL=SN-1 MEMIND=1001 PERIOD=3600 FROM=7200 TO=90000 OID=1"});
  EXPECT_EQ(r, 1);
  // 4 <- 2 and 4 <- 3 (daily) <- 1.
  EXPECT_EQ(sources(4, 7300, 90000, &r),
            (std::vector<std::string>{"SERIAL=SN-1 MEMIND=1002 PERIOD=0 FROM=7300 TO=90000 OID=2",
                                      "SERIAL=SN-1 MEMIND=1001 PERIOD=3600 FROM=0 TO=90000 OID=1"}));
  // After t=1,000,000 only the row of 3 is valid.
  EXPECT_EQ(sources(4, 2000000, 2100000, &r).size(), 1u);
  // Rows outside the range: no line, result 1.
  EXPECT_TRUE(sources(9, 600, 900, &r).empty());
  EXPECT_EQ(r, 1);
  // A loop ends.
  EXPECT_TRUE(sources(6, 0, 100, &r).empty());
  EXPECT_EQ(r, 1);
  // An unknown parameter and a missing range give 0. In the last call the user pointer is null as
  // well, so Collect must not be reached: it would write through it.
  EXPECT_TRUE(sources(55, 0, 100, &r).empty());
  EXPECT_EQ(r, 0);
  EXPECT_EQ(TesmoraEnum2(Collect, 11, 0, nullptr), 0);
}

// A kernel process of its own: its record "AppData_%d", then it waits.
struct KernelChild {
  // The lambda runs in the forked child, where getpid() gives the child's own number for the
  // record's name. It writes r once the record is filled, then blocks until the parent writes to
  // pipeFd. Failures become exit codes: 1 for no record, 2 for no ready signal, 3 for a pipe that
  // ended or failed before the go.
  explicit KernelChild(const std::string& path) : child([this, path] {
      close(pipeFd[1]);
      snprintf(ModuleFileName, sizeof ModuleFileName, "%s", path.c_str());
      mmappool* p = MMPoolInit(sizeof(appdata), ("AppData_" + std::to_string(getpid())).c_str(), nullptr,
                               [](mmappool* pool) {
                                 auto* a = static_cast<appdata*>(MMPoolView(pool));
                                 a->size = sizeof(appdata);
                                 a->version = 2;
                                 a->startTime = static_cast<uint32_t>(ts::Now());
                                 snprintf(a->modulePath, sizeof a->modulePath, "%s", ModuleFileName);
                               });
      if (!p) return 1;
      char c;
      if (write(readyFd[1], "r", 1) != 1) return 2;
      return read(pipeFd[0], &c, 1) == 1 ? 0 : 3;  // until the parent says go
    }) {}
  static int* Fds(int* fds) {
    if (pipe(fds) != 0) fds[0] = fds[1] = -1;
    return fds;
  }
  // True once the child's record can be read. The parent first closes its own write end; with that
  // open, the read could not report a child that ended without writing. Call it once, as it closes
  // the descriptor.
  bool Ready() {
    close(readyFd[1]);
    char c;
    return read(readyFd[0], &c, 1) == 1;
  }
  ~KernelChild() {
    // The parent still holds the read end here, so writing to a child that has already died raises
    // no SIGPIPE. If the write fails the child is killed, as Wait() might not return otherwise.
    if (write(pipeFd[1], "g", 1) != 1) child.Kill(SIGKILL);
    close(pipeFd[1]);
    child.Wait();
    close(pipeFd[0]);
    close(readyFd[0]);
  }
  int pipeFd[2];
  int readyFd[2];
  // Members are initialised in declaration order: the pipes have to exist before child, declared
  // last, forks and uses them.
  bool fdsMade = Fds(pipeFd) && Fds(readyFd);
  tk::Child child;
};

TEST_F(KernelInfo, ProcessList) {
  // 310 characters, more than a line may hold. The line is cut to 255 while its closing quote and
  // time stay, so the regex still matches and the name is a prefix of the path.
  const std::string longPath = "/opt/" + std::string(300, 'x') + "/host";
  KernelChild a("/usr/bin/TesmoraHost");
  KernelChild b(longPath);
  ASSERT_TRUE(a.Ready());
  ASSERT_TRUE(b.Ready());
  std::vector<std::string> got = List(10);
  std::regex line("PID=(\\d+) NAME=\"(.*)\" AT=\\d\\d/\\d\\d:\\d\\d:\\d\\d");
  int seen = 0;
  for (const std::string& l : got) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << l;
    EXPECT_LE(l.size(), 255u);
    if (std::stoi(m[1]) == a.child.pid()) {
      EXPECT_EQ(m[2], "/usr/bin/TesmoraHost");
      ++seen;
    }
    if (std::stoi(m[1]) == b.child.pid()) {
      EXPECT_EQ(l.size(), 255u);
      EXPECT_EQ(m[2].str(), longPath.substr(0, m[2].length()));
      ++seen;
    }
  }
  EXPECT_EQ(seen, 2);
  Lines l;
  l.stopAfter = 1;
  EXPECT_EQ(TesmoraEnum2(Collect, 10, 0, &l), 1);
  EXPECT_EQ(l.got.size(), 1u);
}

// ---- self-test ----

struct SelfLines {
  std::vector<std::pair<int, std::string>> lines;
  bool Has(int code, const std::string& text) const {
    for (const auto& [c, t] : lines)
      if (c == code && t == text) return true;
    return false;
  }
  int Matching(const std::string& re) const {
    int n = 0;
    for (const auto& l : lines) n += std::regex_match(l.second, std::regex(re));
    return n;
  }
};
// The callback has no user pointer, so this must point to a live SelfLines before SelfTest() is
// called.
SelfLines* gSelf;
int SelfCb(int code, char* line) {
  gSelf->lines.emplace_back(code, line);
  return 1;
}

cashcnf* Port(uint32_t id, const char* name, uint32_t inUse, uint32_t activity) {
  CASH_LOCK(g);
  cashcnf* e = CurCashGet(kKindPort, id, 1);
  LetString(&e->oName, name);
  LetString(&e->mod.oEvent, "CONNECT 9600");
  e->mod.InUse = inUse;
  e->mod.tStart = activity - 10;
  e->mod.tActivity = activity;
  e->mod.OwnerPid = inUse ? 4242 : 0;
  return e;
}

TEST_F(KernelInfo, SelfTestReportsStuckLocksPortsAndMainThread) {
  ASSERT_NE(Map(), nullptr);
  ASSERT_EQ(MyRegInit(), 1);
  ReactInitList(0);
  MakeDepends({});
  const uint32_t t0 = static_cast<uint32_t>(ts::Now());

  // Another process takes the dependency pool's lock and keeps it.
  int go[2], held[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(held), 0);
  // held tells the parent that the lock is taken, go lets the holder release it. Waiting for the h
  // makes sure that SelfTest() meets a locked pool.
  tk::Child holder([&] {
    mmappool* p = MMPoolOpen("TesmoraDLL_Depends");
    if (!p) return 1;
    MMPoolEnter(p);
    if (write(held[1], "h", 1) != 1) return 2;
    char c;
    if (read(go[0], &c, 1) != 1) return 3;
    MMPoolLeave(p);
    return 0;
  });
  char c;
  ASSERT_EQ(read(held[0], &c, 1), 1);
  KernelChild proc("/usr/bin/tesmora");
  ASSERT_TRUE(proc.Ready());

  Port(1, "COM1", 1, t0 - 70);   // in use, 200 s idle at the test time
  Port(2, "COM2", 1, t0 - 270);  // 400 s
  Port(3, "COM3", 0, t0 - 970);  // not in use: no warning
  CashQue->tidMain = 31;
  CashQue->TrapMT = 77;
  TsSharedSection* shared = Shared();
  // The main thread's silence is measured from here: 131 s at the faked time of t0 + 130.
  shared->StartTime = t0 - 1;
  const uint32_t savedSlots[2] = {shared->TsProcess[62], shared->TsProcess[63]};
  // Slot 62 names a process that has a record, slot 63 a number that has none. Both are put back
  // right after SelfTest(), before a check can leave the test.
  shared->TsProcess[62] = static_cast<uint32_t>(proc.child.pid());
  shared->TsProcess[63] = 0x7FFFFFF0;  // no record

  const _mmaphdr* h = MMPoolGet("TesmoraDLL_Depends");
  ASSERT_NE(h, nullptr);
  // The lock was taken in real time, at or after t0, so the age is computed from the pool header:
  // a lock taken at t0 + 1 gives 129.
  const int lockAge = static_cast<int>(t0 + 130 - h->time);
  MMPoolUnget(h);
  ts::FakeClock clock(t0 + 130);
  ts::ScopedClock useClock(&clock);
  SelfLines got;
  gSelf = &got;
  const int alarms = SelfTest(0, SelfCb);
  shared->TsProcess[62] = savedSlots[0];
  shared->TsProcess[63] = savedSlots[1];
  ASSERT_EQ(write(go[1], "g", 1), 1);
  EXPECT_EQ(holder.Wait(), 0);
  for (int fd : {go[0], go[1], held[0], held[1]}) close(fd);

  EXPECT_TRUE(got.Has(1, "ALARM=MMPOOL TXT=\"Ошибка 2 при открытии TesmoraDLL_Dict\""));
  EXPECT_EQ(got.Matching("MMP=TesmoraDLL_CashQue ST=0 AT=.* PID=0"), 1);
  EXPECT_EQ(got.Matching("MMP=TesmoraDLL_Depends ST=1 AT=\\d\\d/\\d\\d:\\d\\d:\\d\\d PID=" +
                         std::to_string(holder.pid())),
            1);
  EXPECT_TRUE(got.Has(1, "ALARM=MMP TXT=\"TesmoraDLL_Depends занят " + std::to_string(lockAge) + "s\""));
  EXPECT_EQ(got.Matching("PROC=" + std::to_string(proc.child.pid()) + " AT=.* PATH=\"/usr/bin/tesmora\""), 1);
  EXPECT_TRUE(got.Has(0, "WARN=PROC PID=2147483632 TXT=\"Ошибка 2 открытия регистрационного блока\""));
  EXPECT_EQ(got.Matching("MDM=\"COM1\" ID=1 ST=1 AT=.* LV=.* PID=4242 EV=\"CONNECT 9600\""), 1);
  EXPECT_EQ(got.Matching("MDM=\"COM3\" ID=3 ST=0 AT=.* LV=.* EV=\"CONNECT 9600\""), 1);
  // 200 s of silence give a warning and 400 s an alarm. The code passed to the callback does not
  // tell them apart, as it is 1 for both.
  EXPECT_TRUE(got.Has(1, "WARN=MDM TXT=\"Модем COM1 неактивен  уже 200s\""));
  EXPECT_TRUE(got.Has(1, "ALARM=MDM TXT=\"Модем COM2 неактивен 400s\""));
  EXPECT_EQ(got.Matching(".*COM3 неактивен.*"), 0);
  EXPECT_EQ(got.Matching("MTHREAD=31 LIVE=.* WBUF=0"), 1);
  EXPECT_TRUE(got.Has(1, "ALARM=MTHREAD TXT=\"Не проявляет активность 131s\""));
  EXPECT_NE(LogText().find("MainThread не проявляет активность, строка кода 77"), std::string::npos);
  EXPECT_EQ(got.Matching("PINFO=" + std::to_string(getpid()) + " HANDLES=\\d+ MEM=\\d+M MAXMEM=\\d+M"), 1);
  EXPECT_EQ(got.lines.back().second.substr(0, 6), "PINFO=");
  // The four are the pool that cannot be opened, the lock held too long, COM2 with 400 s and the
  // main thread with 131 s.
  EXPECT_EQ(alarms, 4);  // warnings are not counted
  if (HasFailure())
    for (const auto& [c, t] : got.lines) ADD_FAILURE() << c << " " << t;

  // A live main thread, no stuck lock, quiet ports: only the missing pool.
  shared->StartTime = t0 + 125;
  for (uint32_t id : {1u, 2u}) CurCashGet(kKindPort, id, 0)->mod.InUse = 0;
  got.lines.clear();
  EXPECT_EQ(SelfTest(0, SelfCb), 1);
  EXPECT_EQ(got.Matching("ALARM=.*"), 1);
}

// ---- link quality ----

class LinkQuality : public KernelInfo {
 protected:
  void SetUp() override {
    KernelInfo::SetUp();
    ASSERT_NE(Map(), nullptr);
    ASSERT_EQ(MyRegInit(), 1);
    ts::SetClock(&clock_);
  }
  void TearDown() override {
    // clock_ dies with the fixture, so the global pointer to it is cleared first.
    ts::SetClock(nullptr);
    KernelInfo::TearDown();
  }
  cashcnf* Dev(bool backup, uint32_t lim, uint32_t enableAuto) {
    cashcnf* d = Device(1, "SN1", "Meter 1");
    CASH_LOCK(g);
    d->dev.ConnId = 10;
    d->dev.ConnId2 = backup ? 11 : 0;
    d->dev.ReactOFF = 3;
    d->dev.ReactON = 2;
    d->dev.LQlim0 = lim;
    d->dev.EnableAuto = enableAuto;
    d->dev.OK = 1;
    d->dev.LQ = 100;
    // The items as the loader makes them.
    int32_t v = 0;
    // hReg comes first, since the items are made under it. AlterConn is made just for a device
    // with a backup, so Item() gives -1 for one without.
    d->dev.hReg = MyRegCrKey(0, "DEVICES%SN1", kRegInt, &v);
    v = 100;
    MyRegCrKey(d->dev.hReg, "LQ", kRegInt32, &v);
    const float ok = 1;
    MyRegCrKey(d->dev.hReg, "OK", kRegFloat, &ok);
    v = 0;
    if (backup) MyRegCrKey(d->dev.hReg, "AlterConn", kRegInt32, &v);
    return d;
  }
  static int32_t Item(cashcnf* d, const char* name) {
    int32_t v = -1;
    MyRegGetVal(d->dev.hReg, name, &v, 4, nullptr);
    return v;
  }
  static uint32_t State(cashcnf* d) {
    MyRegInit();
    return MyRegItem(d->dev.hReg)->state;
  }
  size_t LogCount(const std::string& what) const {
    std::string text = LogText();
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  ts::FakeClock clock_{1600000000};
};

TEST_F(LinkQuality, WithoutBackupTheLinkIsLostAndRestoredOnce) {
  cashcnf* d = Dev(false, 98, 1);
  // The limit of 98 works with a gap. On the way down 98 still counts as connected and 97 loses
  // the link; on the way up 98 is not enough and 99 restores it. The state is 21 at full quality,
  // 24 from the limit up to 99 and 22 below it.
  struct Step {
    int delta;
    int lq;
    uint32_t state;
    uint32_t ok;
  } steps[] = {
      {0, 100, 21, 1},  // as the loader calls it
      {-1, 99, 24, 1}, {-1, 98, 24, 1}, {-1, 97, 22, 0}, {-1, 96, 22, 0},
      {+1, 97, 22, 0}, {+1, 98, 24, 0}, {+1, 99, 24, 1}, {+1, 100, 21, 1},
  };
  for (const Step& s : steps) {
    LineQuality(d, s.delta, 10);
    EXPECT_EQ(static_cast<int>(d->dev.LQ), s.lq) << s.delta << " " << s.lq;
    EXPECT_EQ(Item(d, "LQ"), s.lq);
    EXPECT_EQ(State(d), s.state) << s.lq;
    EXPECT_EQ(d->dev.OK, s.ok) << s.lq;
  }
  EXPECT_EQ(Item(d, "AlterConn"), -1);
  EXPECT_EQ(LogCount("Потеря связи с 'Meter 1'"), 1u);
  EXPECT_EQ(LogCount("Восстановление связи с 'Meter 1'"), 1u);
}

TEST_F(LinkQuality, SwitchesToTheBackupAndBack) {
  cashcnf* d = Dev(true, 50, 1);
  // The registry item, not the 100 that Dev() put into the device, is the starting point: 50 - 1 =
  // 49 falls below the limit of 50. The switch then starts the backup with a fresh 100, and OK
  // stays 0 until the backup has a success.
  int32_t v = 50;
  MyRegCrKey(d->dev.hReg, "LQ", kRegInt32, &v);
  LineQuality(d, -1, 10);  // below the limit: the backup takes over
  EXPECT_EQ(Item(d, "AlterConn"), 1);
  EXPECT_EQ(d->dev.LQ, 100u);
  EXPECT_EQ(State(d), 26u);
  EXPECT_EQ(d->dev.OK, 0u);
  EXPECT_EQ(LogCount("SN1 : Установлен режим резервного соединения"), 1u);
  EXPECT_EQ(LogCount("Потеря связи с 'Meter 1'"), 1u);

  LineQuality(d, +1, 11);  // a success on the backup restores the link
  EXPECT_EQ(d->dev.OK, 1u);
  EXPECT_EQ(State(d), 26u);
  EXPECT_EQ(LogCount("Восстановление связи с 'Meter 1'"), 1u);
  LineQuality(d, -1, 10);  // the main connection's failures don't count now
  EXPECT_EQ(d->dev.LQ, 100u);
  LineQuality(d, -1, 11);
  EXPECT_EQ(d->dev.LQ, 99u);
  EXPECT_EQ(State(d), 27u);

  LineQuality(d, +1, 10);  // a success on the main connection switches back
  EXPECT_EQ(Item(d, "AlterConn"), 0);
  EXPECT_EQ(d->dev.LQ, 100u);
  EXPECT_EQ(State(d), 21u);
  EXPECT_EQ(d->dev.OK, 1u);
  EXPECT_EQ(LogCount("SN1 : Установлен режим основного соединения"), 1u);
  EXPECT_EQ(LogCount("Потеря связи с 'Meter 1'"), 1u);  // no loss reported for the switch back
  LineQuality(d, -1, 11);  // the backup's results don't count now
  EXPECT_EQ(d->dev.LQ, 100u);
}

TEST_F(LinkQuality, BackupWithoutAutomaticSwitchStays) {
  cashcnf* d = Dev(true, 50, 0);
  int32_t v = 50;
  MyRegCrKey(d->dev.hReg, "LQ", kRegInt32, &v);
  // Again 49, but with EnableAuto 0 the device stays on the main connection and counts as below
  // the limit.
  LineQuality(d, -1, 10);
  EXPECT_EQ(Item(d, "AlterConn"), 0);
  EXPECT_EQ(d->dev.LQ, 49u);
  EXPECT_EQ(State(d), 22u);
}

// ---- built-in tables ----

TEST(BuiltInTables, UnitsByName) {
  // Code 0 stands for no match. Latin case does not matter, and kWh without the dot finds the same
  // unit as kW.h.
  struct Case {
    const char* name;
    int code;
  } cases[] = {{"kW.h", 245}, {"KW.H", 245}, {"kw.H", 245}, {"kWh", 245}, {"квт.ч", 245}, {"min", 355},
               {"°c", 280},   {"%", 744},    {"VAr.h", 1002}, {"furlong", 0}, {"", 0}};
  for (const Case& c : cases) {
    const dimens* d = FindDimens(c.name);
    EXPECT_EQ(d ? d->Code : 0, c.code) << c.name;
  }
  EXPECT_EQ(FindDimens(nullptr), nullptr);
  EXPECT_EQ(FindDimens(std::string(200, 'W').c_str()), nullptr);
}

TEST(BuiltInTables, TextsByShortName) {
  const tbstrings* s = SeekStringsBySName(2, "zmd");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->TextId, 13);
  EXPECT_STREQ(s->Name, "L&G ZxD");
  // In list 2 an unknown name gives a record with TextId 0 and not null, while list 3 gives null
  // below, so callers have to be ready for both.
  EXPECT_EQ(SeekStringsBySName(2, "unknown")->TextId, 0);
  EXPECT_EQ(SeekStringsBySName(2, nullptr), nullptr);
  EXPECT_EQ(SeekStringsBySName(4, ""), nullptr);  // records without a short name never match
  EXPECT_EQ(SeekStringsBySName(3, "ZMD"), nullptr);
}

// ---- progress of the continuous poll ----

TEST_F(KernelInfo, PollProgressKeepsTheLastEventAndStopsAfter300s) {
  ASSERT_EQ(MyRegInit(), 1);
  ts::FakeClock clock(1600000000);
  ts::ScopedClock use(&clock);
  char text[64] = "";
  // The %s shows that the text is stored as it is and not used as a format. At 300 s after the
  // start the poll may go on; 301 s give 555, the sign to stop.
  EXPECT_EQ(EventProc2("Опрос 5%s of 10", 1600000000 - 300), 0);
  EXPECT_NE(MyRegGetVal(0, "CONFIG%NOTIF%LastEvent", text, sizeof text, nullptr), 0u);
  EXPECT_STREQ(text, "Опрос 5%s of 10");
  EXPECT_EQ(EventProc2("\n", 1600000000 - 301), 555);
  // An empty text and null, like the lone newline above, leave the last event alone.
  EXPECT_EQ(EventProc2("", 1600000000), 0);
  EXPECT_EQ(EventProc2(nullptr, 1600000000), 0);
  MyRegGetVal(0, "CONFIG%NOTIF%LastEvent", text, sizeof text, nullptr);
  EXPECT_STREQ(text, "Опрос 5%s of 10");
}

}  // namespace
