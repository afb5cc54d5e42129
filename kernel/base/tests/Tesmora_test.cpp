/*
 * These tests drive library load and unload, the shared process table and the server start against
 * the real shared state. Each fixture test gets a temporary data folder and a settings file, then
 * calls DllMain directly, in forked children, or through an installed loader program. Results are
 * read back from the thread-log ring, the TsShared() table and the "AppData_" records, which name
 * a process by its id. An attach takes a slot and makes a record, and the matching detach gives
 * both up, so the order of calls matters within a test.
 */
#include "base/Tesmora.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cache/CashQue.h"
#include "Clock.h"
#include "base/HostExHnd.h"
#include "GlobalAtom.h"
#include "base/MMapPool.h"
#include "NamedLock.h"
#include "Process.h"
#include "base/Settings.h"
#include "Installation.h"
#include "TestKit.h"
#include "base/ThrLog.h"
#include "FreshProcess.h"

namespace fs = std::filesystem;

namespace {

// The record "AppData_%d" of process pid as a kernel process makes it, with
// startTime (real seconds since 1970) as the time it was made.
std::unique_ptr<mmappool, MMPoolCloser> Record(uint32_t pid, int64_t startTime) {
  // Static because the lambda below captures nothing and so cannot read startTime. It is assigned
  // on its own line since a static initializer would run on the first call only.
  static int64_t made;
  made = startTime;
  std::unique_ptr<mmappool, MMPoolCloser> pool(
      MMPoolInit(sizeof(appdata), ("AppData_" + std::to_string(pid)).c_str(), nullptr, [](mmappool* p) {
        auto* a = static_cast<appdata*>(MMPoolView(p));
        a->size = sizeof(appdata);
        a->version = 2;
        a->startTime = static_cast<uint32_t>(made);
      }));
  return pool;
}

// A private installation: own shared names, and settings whose folders all
// lie in a temporary data path.
class KernelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream reg(dir_.file("registry.ini"));
    reg << tk::InstallationStore(dir_.path());
    // Closed here so that the whole text is on disk before anything opens the file through the
    // environment variable.
    reg.close();
    registry_ = std::make_unique<tk::EnvGuard>("TESMORA_REGISTRY", dir_.file("registry.ini").c_str());
    LicenzNumb = 0;
    MaxObjects = 2000;
    // Set by hand because the VerifyDB tests look for the server program in the data path without
    // a DllMain attach before them.
    std::snprintf(DataPathVal, sizeof DataPathVal, "%s", dir_.path().c_str());
    mkdir(dir_.file("Logs").c_str(), 0755);
  }
  void TearDown() override { CurCashQueFree(); }

  // What this process's thread-log ring holds.
  std::string Ring() const {
    std::string path = dir_.file("ring.txt");
    // ThrPrintLog writes to a descriptor, so the ring goes through a file. O_TRUNC drops the text
    // of an earlier call, which makes each result a full snapshot rather than an addition.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ThrPrintLog(fd);
    close(fd);
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // A copy of a built program in the data path, as an installation has it.
  std::string Install(const std::string& program, const std::string& as) const {
    std::string to = dir_.file(as);
    fs::copy_file(tk::BuildFile("bin/" + program), to, fs::copy_options::overwrite_existing);
    return to;
  }

  static std::string Library() { return tk::BuildFile("lib/libTesmora.so"); }

  // A host program that loads the library: waits for its "loaded" line.
  static std::unique_ptr<tk::Program> Load(const std::string& loader) {
    // Once the "loaded" line is in, the caller may look at the program's slot and record straight
    // away. The checks are EXPECT, since ASSERT cannot be used in a function that returns a value,
    // so p is returned even when they fail.
    auto p = std::make_unique<tk::Program>(std::vector<std::string>{loader, Library()});
    std::string line;
    EXPECT_TRUE(p->ReadLine(&line, 30000));
    EXPECT_EQ(line.rfind("loaded ", 0), 0u) << line;
    return p;
  }

  // For commands answered by exactly one line. A read that fails is not reported here, but shows
  // up in the caller's comparison.
  static std::string Ask(tk::Program& p, const std::string& command) {
    std::string line;
    p.WriteLine(command);
    p.ReadLine(&line, 30000);
    return line;
  }

  static std::string RingOf(tk::Program& p) {
    p.WriteLine("ring");
    // The answer has any number of lines and ends with "end", which is left out of the result.
    // Reading also stops when a line does not come in time.
    std::string all, line;
    while (p.ReadLine(&line, 30000) && line != "end") all += line + "\n";
    return all;
  }

  static int SlotOf(uint32_t pid) {
    // Returns the lowest slot that holds pid, or -1. The loads are atomic because other processes
    // may be changing the table meanwhile. A free slot holds 0.
    TsSharedSection& s = TsShared();
    for (int i = 0; i < 64; ++i) {
      if (std::atomic_ref<uint32_t>(s.TsProcess[i]).load() == pid) return i;
    }
    return -1;
  }

  // Members are destroyed in reverse order: the environment is restored first, then the folder
  // goes, and the scope of the shared names ends last.
  tk::ShmScope scope_;
  tk::TempDir dir_;
  std::unique_ptr<tk::EnvGuard> registry_;
};

// The name runs from the last slash to the last dot, so "name.tar.gz" gives "name.tar", while a
// leading dot starts a name and not an extension. The reporter is left out for two exact names in
// any letter case: "TesmoraHost2" still gets it.
TEST(KernelLoadNames, ModulePathAndCrashReporterChoice) {
  struct Case {
    const char* path;
    const char* name;
    const char* folder;
    bool reporter;
  } cases[] = {
      {"/opt/tesmora/TesmoraHost", "TesmoraHost", "/opt/tesmora", false},
      {"/opt/tesmora/tesmorahost.exe", "tesmorahost", "/opt/tesmora", false},
      {"/srv/TESMORASERVICE", "TESMORASERVICE", "/srv", false},
      {"/opt/tesmora/TesmoraHost2.exe", "TesmoraHost2", "/opt/tesmora", true},
      {"/prog", "prog", "", true},  // a program in the root: an empty folder
      {"/a.b/name.tar.gz", "name.tar", "/a.b", true},
      {"/a/.hidden", ".hidden", "/a", true},
  };
  for (const Case& c : cases) {
    char name[260], folder[260];
    SplitModulePath(c.path, name, sizeof name, folder, sizeof folder);
    EXPECT_STREQ(name, c.name) << c.path;
    EXPECT_STREQ(folder, c.folder) << c.path;
    EXPECT_EQ(InstallsCrashReporter(name), c.reporter) << c.path;
  }
}

TEST_F(KernelTest, AttachRegistersTheProcessAndDetachFreesIt) {
  uint32_t self = ts::CurrentProcessId();
  // A fixed time lets the record's startTime be compared exactly below.
  ts::FakeClock fake(1700000000);
  ts::ScopedClock clock(&fake);
  ASSERT_EQ(DllMain(reinterpret_cast<void*>(0x7f0000), DLL_PROCESS_ATTACH, nullptr), 1);
  EXPECT_EQ(TsStartError(), nullptr);
  EXPECT_EQ(PID, self);
  EXPECT_EQ(std::string(ModuleFileName), fs::read_symlink("/proc/self/exe").string());
  const std::string program = fs::read_symlink("/proc/self/exe").filename().string();
  EXPECT_EQ(std::string(ModuleName), program);
  EXPECT_EQ(std::string(CurPathVal), fs::read_symlink("/proc/self/exe").parent_path().string());
  EXPECT_STREQ(DataPathVal, dir_.path().c_str());  // from the settings
  EXPECT_STREQ(UName, getpwuid(getuid())->pw_name);
  ASSERT_NE(CrashReporter(), nullptr);
  EXPECT_EQ(std::string(MSJExceptionHandler::LogFileName()), dir_.path() + "/Logs/" + program + "_crash.log");
  EXPECT_NE(Ring().find(program + ".Tesmora.DllMain(7f0000,DLL_PROCESS_ATTACH), user '"), std::string::npos);

  TsSharedSection& s = TsShared();
  // The table starts empty and the lowest free slot is taken, hence slot 0.
  EXPECT_EQ(s.TsProcess[0], self);
  EXPECT_EQ(s.TsProcessCounter, 1);
  ASSERT_NE(AppData, nullptr);
  // A literal and not sizeof(appdata), so that a change to the layout of the record shows up here.
  EXPECT_EQ(AppData->size, 280u);
  EXPECT_EQ(AppData->version, 2u);
  EXPECT_EQ(AppData->closeRoutine, kCloseApplRoutine);
  EXPECT_EQ(AppData->startTime, 1700000000u);
  EXPECT_STREQ(AppData->modulePath, ModuleFileName);

  ASSERT_EQ(DllMain(reinterpret_cast<void*>(0x7f0000), DLL_PROCESS_DETACH, nullptr), 1);
  EXPECT_EQ(s.TsProcess[0], 0u);
  EXPECT_EQ(s.TsProcessCounter, 0);
  char pool[32];
  std::snprintf(pool, sizeof pool, "AppData_%u", self);
  EXPECT_EQ(MMPoolGet(pool), nullptr);  // the record goes with the process

  // Without a slot the detach logs a line and leaves the counter alone, so it stays at 0 instead
  // of going to -1.
  DllMain(nullptr, DLL_PROCESS_DETACH, nullptr);  // no slot any more
  EXPECT_NE(Ring().find("Tesmora.DllMain(DLL_PROCESS_DETACH): can't find PID"), std::string::npos);
  EXPECT_EQ(s.TsProcessCounter, 0);
}

TEST_F(KernelTest, SettingsThatCannotBeUsedFailTheLoadAndEveryExport) {
  // A failed load stays failed for the life of the process.
  if (!tk::InFreshProcess()) return;
  // Replaces the fixture's setting until the test ends. Folders cannot be made under /proc, so the
  // settings file can be neither read nor created.
  tk::EnvGuard broken("TESMORA_REGISTRY", "/proc/no-such-folder/registry.ini");
  EXPECT_EQ(DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr), 0);
  EXPECT_STREQ(TsStartError(), "Tesmora.dll can't start, Windows registry problem");
  EXPECT_NE(Ring().find("RgInit(): can't work with Windows registry.."), std::string::npos);
  EXPECT_EQ(VerifyDB(), 0);
  EXPECT_EQ(TsShared().TsProcessCounter, 0);  // no slot taken
  // The position is npos while the text is absent. An unchanged position after the detach means
  // that no first line of this kind was added.
  size_t before = Ring().find("DLL_PROCESS_DETACH): can't find PID");
  EXPECT_EQ(DllMain(nullptr, DLL_PROCESS_DETACH, nullptr), 1);
  EXPECT_EQ(Ring().find("DLL_PROCESS_DETACH): can't find PID"), before);  // no slot was looked for
}

TEST_F(KernelTest, FullTableIsLoggedAndASlotOfADeadProcessIsTakenOver) {
  // A live kernel process: it has made its record.
  tk::Child alive([] {
    // The record must stay open while the child pauses, since it is what marks the child as a
    // kernel process.
    auto record = Record(ts::CurrentProcessId(), time(nullptr));
    if (!record) return 1;
    pause();
    return 0;
  });
  // The child runs on its own time, so its record may not exist yet. A pool that was found is
  // given back at once, and afterwards r is only compared with null.
  ASSERT_TRUE(tk::WaitFor([&] {
    const _mmaphdr* r = MMPoolGet(("AppData_" + std::to_string(alive.pid())).c_str());
    if (r) MMPoolUnget(r);
    return r != nullptr;
  }));
  TsSharedSection& s = TsShared();
  // One live holder in all 64 slots leaves nothing free and nothing to take over. The counter is
  // set by hand to agree with the table.
  for (int i = 0; i < 64; ++i) s.TsProcess[i] = static_cast<uint32_t>(alive.pid());
  s.TsProcessCounter = 64;
  ASSERT_EQ(DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr), 1);
  EXPECT_NE(Ring().find("Tesmora.DllMain(DLL_PROCESS_ATTACH) MXPROCESS(64) limit"), std::string::npos);
  EXPECT_NE(AppData, nullptr);  // loaded all the same
  EXPECT_EQ(s.TsProcessCounter, 64);
  DllMain(nullptr, DLL_PROCESS_DETACH, nullptr);

  // Holders that are no kernel process any more: one that died, and live
  // processes that carry a holder's id without being that holder.
  pid_t dead = fork();
  // _exit ends the child without running the exit handlers it copied from the test program.
  if (dead == 0) _exit(0);
  // Collecting the child removes its process entry, so the id no longer belongs to a zombie.
  waitpid(dead, nullptr, 0);
  tk::Child stranger([] {
    pause();
    return 0;
  });
  tk::Child reused([] {
    pause();
    return 0;
  });
  // The record below needs a real start time. With 0, the time 0 - 60 would be stored as
  // 4294967236, which is far later and not earlier.
  ASSERT_TRUE(tk::WaitFor([&] { return ts::ProcessStartTime(static_cast<uint32_t>(reused.pid())) > 0; }));
  // The record of the process that had the id before, made long before this one started.
  auto earlier = Record(static_cast<uint32_t>(reused.pid()), ts::ProcessStartTime(static_cast<uint32_t>(reused.pid())) - 60);
  ASSERT_TRUE(earlier);
  struct Case {
    const char* what;
    pid_t holder;
  } cases[] = {{"died", dead}, {"no record", stranger.pid()}, {"record of an earlier process", reused.pid()}};
  for (const Case& c : cases) {
    // The other 63 slots still name the live holder, so slot 37 is the only one that can be taken
    // over.
    s.TsProcess[37] = static_cast<uint32_t>(c.holder);
    ASSERT_EQ(DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr), 1) << c.what;
    EXPECT_EQ(s.TsProcess[37], ts::CurrentProcessId()) << c.what;
    // The old holder was still counted, so a takeover leaves 64. The detach then makes it 63, and
    // the counter is put back for the next case.
    EXPECT_EQ(s.TsProcessCounter, 64) << c.what;
    DllMain(nullptr, DLL_PROCESS_DETACH, nullptr);
    EXPECT_EQ(s.TsProcessCounter, 63) << c.what;
    s.TsProcessCounter = 64;
  }
}

TEST_F(KernelTest, SixtyFifthProcessLogsMxprocessAndStillLoads) {
  constexpr int kHolders = 64;
  // Shared memory, because the children are separate processes and would not see a change to
  // ordinary memory of the parent.
  auto* release = static_cast<std::atomic<int>*>(tk::SharedScratch(sizeof(std::atomic<int>) * kHolders));
  std::vector<std::unique_ptr<tk::Child>> holders;
  for (int i = 0; i < kHolders; ++i) {
    holders.push_back(std::make_unique<tk::Child>([release, i] {
      // A child that fails to attach leaves at once, and the wait for a counter of 64 then runs
      // out.
      if (!DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr)) return 1;
      while (release[i].load() == 0) usleep(2000);
      DllMain(nullptr, DLL_PROCESS_DETACH, nullptr);
      return 0;
    }));
  }
  TsSharedSection& s = TsShared();
  ASSERT_TRUE(tk::WaitFor([&] { return std::atomic_ref<int32_t>(s.TsProcessCounter).load() == kHolders; }, 60000));

  std::string loader = Install("tsloader", "tsloader");
  auto p65 = Load(loader);
  uint32_t pid65 = static_cast<uint32_t>(p65->pid());
  EXPECT_NE(RingOf(*p65).find("Tesmora.DllMain(DLL_PROCESS_ATTACH) MXPROCESS(64) limit"), std::string::npos);
  EXPECT_EQ(SlotOf(pid65), -1);
  EXPECT_EQ(Ask(*p65, "int LicenzNumb"), "LicenzNumb=0");  // loaded and working
  char pool[32];
  std::snprintf(pool, sizeof pool, "AppData_%u", pid65);
  const _mmaphdr* record = MMPoolGet(pool);
  // A process without a slot still has its record.
  EXPECT_NE(record, nullptr);
  MMPoolUnget(record);

  // One process unloads: the next one gets its slot, the lowest free one.
  int slot = SlotOf(static_cast<uint32_t>(holders[10]->pid()));
  // Children attach in any order, so the slot is looked up by process id and not assumed to be 10.
  // A result of -1 must not be used as an index below.
  ASSERT_GE(slot, 0);
  release[10] = 1;
  // Waiting for the exit makes sure that the detach is done before the slot is read.
  EXPECT_EQ(holders[10]->Wait(), 0);
  EXPECT_EQ(s.TsProcess[slot], 0u);
  auto p66 = Load(loader);
  EXPECT_EQ(SlotOf(static_cast<uint32_t>(p66->pid())), slot);
  EXPECT_EQ(p66->Wait(), 0);
  EXPECT_EQ(s.TsProcess[slot], 0u);  // its unload freed the slot again
  EXPECT_EQ(p65->Wait(), 0);

  for (int i = 0; i < kHolders; ++i) release[i] = 1;
  for (auto& h : holders) h->Wait();
  // The count went from 64 to 63 when holder 10 left, to 64 with p66 and back to 63. p65 had no
  // slot and changed nothing, and the other 63 holders bring it to 0.
  EXPECT_EQ(s.TsProcessCounter, 0);
  tk::FreeSharedScratch(release, sizeof(std::atomic<int>) * kHolders);
}

TEST_F(KernelTest, AppDataOfOneProcessIsVisibleToAnother) {
  std::string loader = Install("tsloader", "tsloader");
  auto p = Load(loader);
  char pool[32];
  std::snprintf(pool, sizeof pool, "AppData_%d", p->pid());
  std::unique_ptr<mmappool, MMPoolCloser> other(MMPoolOpen(pool));
  ASSERT_TRUE(other);
  const auto* a = static_cast<const appdata*>(MMPoolView(other.get()));
  EXPECT_EQ(a->size, 280u);
  EXPECT_EQ(a->version, 2u);
  EXPECT_EQ(a->closeRoutine, kCloseApplRoutine);
  // The loader runs on the real clock, so the time is compared with 30 seconds of leeway.
  EXPECT_NEAR(static_cast<double>(a->startTime), static_cast<double>(ts::Now()), 30);
  EXPECT_EQ(std::string(a->modulePath), loader);
  EXPECT_GE(SlotOf(static_cast<uint32_t>(p->pid())), 0);
  // This process gives up its own hold first, so that the last check shows what the program's exit
  // did to the record.
  other.reset();
  EXPECT_EQ(p->Wait(), 0);
  EXPECT_EQ(MMPoolGet(pool), nullptr);
}

// The server programs of the data path that run now.
std::vector<uint32_t> Running(const std::string& path) {
  // The full path is compared, so a program of the same name in another folder is not counted.
  std::vector<uint32_t> found;
  for (uint32_t pid : ts::ListProcesses()) {
    if (ts::ProcessExePath(pid) == path && ts::ProcessAlive(pid)) found.push_back(pid);
  }
  return found;
}

TEST_F(KernelTest, VerifyDBStartsTheServerProgramOnceAndNotWhileItRuns) {
  std::string host = Install("TesmoraHost", "TesmoraHost");
  ts::FakeClock fake;  // VerifyDB's 5 s wait takes no time
  ts::ScopedClock clock(&fake);
  EXPECT_EQ(VerifyDB(), 1);
  // Waiting for the lock makes sure that the second VerifyDB call meets a server that is up.
  ASSERT_TRUE(tk::WaitFor([] { return ts::NamedLock::Held("TesmoraHostMutex0"); }, 30000));
  EXPECT_EQ(Running(host).size(), 1u);
  EXPECT_EQ(VerifyDB(), 1);
  // A real pause, which the fake clock does not shorten. It gives a wrongly started second server
  // time to appear in the list.
  usleep(300000);
  std::vector<uint32_t> hosts = Running(host);
  ASSERT_EQ(hosts.size(), 1u);
  kill(static_cast<pid_t>(hosts[0]), SIGTERM);
  EXPECT_TRUE(tk::WaitFor([&] { return Running(host).empty(); }, 30000));
  EXPECT_FALSE(ts::NamedLock::Held("TesmoraHostMutex0"));
}

TEST_F(KernelTest, VerifyDBTrustsALiveMainThreadAndTheServerLock) {
  // A server program that only says it was started.
  std::string marker = dir_.file("started");
  {
    std::ofstream script(dir_.file("TesmoraHost"));
    // Each start appends one line, so the number of lines is the number of starts. The script ends
    // at once and never takes the server lock, so a later VerifyDB call does not find it running.
    script << "#!/bin/sh\necho x >> '" << marker << "'\n";
  }
  fs::permissions(dir_.file("TesmoraHost"), fs::perms::owner_all);
  // A marker file that does not exist yet reads as empty and counts as 0 starts.
  auto starts = [&] {
    std::ifstream in(marker);
    return static_cast<int>(std::count(std::istreambuf_iterator<char>(in), {}, '\n'));
  };
  ts::FakeClock fake;
  ts::ScopedClock clock(&fake);
  ASSERT_EQ(CurCashQueInit(), 1);
  // A reference into the queue, which lets the cases below change the id alone, without going
  // through CashMainSet.
  uint32_t& pidMain = CashQue->pidMain;

  // The atom is there and the main process lives: nothing is started.
  char pool[32];
  std::snprintf(pool, sizeof pool, "AppData_%u", ts::CurrentProcessId());
  auto self = Record(ts::CurrentProcessId(), time(nullptr));
  ASSERT_TRUE(self);
  ASSERT_NE(ts::GlobalAddAtom(0, "atomMainThread"), 0);
  CashMainSet(ts::CurrentProcessId());
  EXPECT_EQ(VerifyDB(), 1);
  // Nothing signals that a start did not happen, so the test waits a moment before it checks the
  // count.
  usleep(200000);
  EXPECT_EQ(starts(), 0);

  // The atom is there but the main process is gone: the server is started.
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  pidMain = static_cast<uint32_t>(gone);
  EXPECT_EQ(VerifyDB(), 1);
  EXPECT_TRUE(tk::WaitFor([&] { return starts() == 1; }));

  // The main process's id now belongs to a later kernel process: the server is started.
  CashMainSet(ts::CurrentProcessId());
  // CashMainSet was called for this process, and the id is then swapped for that of a child
  // started later. That child is alive and has a record, so only its later start tells it from the
  // main process.
  std::unique_ptr<tk::Child> later = tk::ChildStartedAfter(getpid());
  ASSERT_TRUE(later);
  auto laterRecord = Record(static_cast<uint32_t>(later->pid()), time(nullptr));
  ASSERT_TRUE(laterRecord);
  pidMain = static_cast<uint32_t>(later->pid());
  EXPECT_EQ(VerifyDB(), 1);
  EXPECT_TRUE(tk::WaitFor([&] { return starts() == 2; }));

  // A live main process without the atom does not count; the server lock does.
  CashMainSet(ts::CurrentProcessId());
  ts::GlobalDeleteAtom(0, ts::GlobalFindAtom(0, "atomMainThread"));
  {
    // The lock is held only inside this block. The call after it finds neither atom nor lock,
    // which gives the third start.
    auto lock = ts::NamedLock::TryHold("TesmoraHostMutex0");
    ASSERT_TRUE(lock);
    EXPECT_EQ(VerifyDB(), 1);
    usleep(200000);
    EXPECT_EQ(starts(), 2);
  }
  EXPECT_EQ(VerifyDB(), 1);
  EXPECT_TRUE(tk::WaitFor([&] { return starts() == 3; }));
}

TEST_F(KernelTest, ProcessUtilities) {
  EXPECT_EQ(RunCommand("/bin/true", 1), 0);
  EXPECT_EQ(RunCommand("/bin/false", 1), 1);
  // The second argument decides whether the call waits: with 1 the result is the exit code, with 0
  // it is 259 even for a program that exits with 0.
  EXPECT_EQ(RunCommand("/bin/true", 0), 259);
  // A program that cannot be started gives 0, the same result as one that ran and exited with 0.
  EXPECT_EQ(RunCommand("/no/such/program", 1), 0);
  EXPECT_EQ(RunCommand("/bin/echo unquoted words", 1), 0);  // a path, never split into words

  char buf[257];
  EXPECT_EQ(GetUserNameFromProcessID(ts::CurrentProcessId(), buf), 1);
  EXPECT_STREQ(buf, getpwuid(getuid())->pw_name);
  // No process has this id. The call returns 0 but still fills the buffer, so a caller can print
  // it either way.
  EXPECT_EQ(GetUserNameFromProcessID(0x7ffffff0, buf), 0);
  EXPECT_STREQ(buf, "(unknown)");

  EXPECT_EQ(EnablePriviledge("SeNoSuchPrivilege"), 1313u);
  // The result depends on the rights of the account that runs the tests, so both values are
  // accepted.
  uint32_t r = EnablePriviledge("SeSystemtimePrivilege");
  EXPECT_TRUE(r == 0 || r == 1300) << r;
}

}  // namespace
