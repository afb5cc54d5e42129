/*
 * Checks the process helpers against what the kernel itself reports: getpid, gettid, /proc,
 * getpwuid and the exit status of real children. The first tests ask about the test process, a
 * forked child and a thread; the later ones start small system programs with SpawnDetached and
 * look at the result, the session, the descriptors and the files they leave. Tests that depend on
 * another process ending poll with tk::WaitFor, so they do not rely on timing.
 */
#include "Process.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "TestKit.h"

namespace {

TEST(Process, IdsAreRightAlsoInAForkedChild) {
  EXPECT_EQ(ts::CurrentProcessId(), static_cast<uint32_t>(getpid()));
  EXPECT_EQ(ts::CurrentThreadId(), static_cast<uint32_t>(syscall(SYS_gettid)));
  // Ids remembered from before the fork would still be the parent's here, so the child compares
  // afresh with the system calls.
  int code = tk::RunInChild([] {
    bool ok = ts::CurrentProcessId() == static_cast<uint32_t>(getpid()) &&
              ts::CurrentThreadId() == static_cast<uint32_t>(syscall(SYS_gettid));
    return ok ? 0 : 1;
  });
  EXPECT_EQ(code, 0);
}

TEST(Process, LivenessEndsWithTheProcessAndIgnoresAReusedPid) {
  uint32_t self = ts::CurrentProcessId();
  // Pid and start ticks together name one process, since the kernel hands out a pid again once it
  // is free.
  uint64_t start = ts::ProcessStartTicks(self);
  EXPECT_TRUE(ts::ProcessAlive(self));
  EXPECT_TRUE(ts::ProcessAlive(self, start));
  EXPECT_FALSE(ts::ProcessAlive(self, start + 1));  // same pid, other start: another process
  EXPECT_TRUE(ts::ProcessAlive(self, 0));           // no start kept: the pid alone
  EXPECT_FALSE(ts::ProcessAlive(0));
  EXPECT_GT(ts::ProcessStartTime(self), 1500000000);

  pid_t child = fork();
  if (child == 0) _exit(0);
  // The child is not reaped yet, so its pid can't be reused while this polls; the kill with signal
  // 0 below relies on that.
  ASSERT_TRUE(tk::WaitFor([&] { return !ts::ProcessAlive(static_cast<uint32_t>(child)); }));
  EXPECT_EQ(kill(child, 0), 0);  // still a zombie, yet not alive
  waitpid(child, nullptr, 0);
  EXPECT_FALSE(ts::ProcessAlive(static_cast<uint32_t>(child)));
  EXPECT_FALSE(ts::ProcessAlive(static_cast<uint32_t>(child), 0));
  // A process that is gone has 0 as its start, the same value that ProcessAlive takes as no start
  // kept.
  EXPECT_EQ(ts::ProcessStartTicks(static_cast<uint32_t>(child)), 0u);
}

TEST(Process, ThreadLivenessEndsWithTheThread) {
  const uint32_t self = ts::CurrentProcessId();
  uint32_t tid = 0;
  std::thread([&] {
    tid = ts::CurrentThreadId();
    EXPECT_TRUE(ts::ThreadAlive(self, tid));
  }).join();
  // After join the thread has ended while its process runs on, so the thread id must be looked up,
  // not just the process.
  EXPECT_FALSE(ts::ThreadAlive(self, tid));
  EXPECT_TRUE(ts::ThreadAlive(self, ts::CurrentThreadId()));
  EXPECT_FALSE(ts::ThreadAlive(self, 0));
  // The thread id is a live one here, so it is process 0 that makes the answer false.
  EXPECT_FALSE(ts::ThreadAlive(0, self));
}

TEST(Process, ProcListsAndCounters) {
  uint32_t self = ts::CurrentProcessId();
  auto pids = ts::ListProcesses();
  // The binary search also needs the list to be in ascending order.
  EXPECT_TRUE(std::binary_search(pids.begin(), pids.end(), self));

  uint64_t ws = 0, peak = 0;
  ASSERT_TRUE(ts::ProcessMemory(self, &ws, &peak));
  EXPECT_GT(ws, 0u);
  EXPECT_GE(peak, ws);

  int before = ts::ProcessHandleCount(self);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // A pipe opens exactly two descriptors, and the count must not include one that the counting
  // itself opens for a moment.
  EXPECT_EQ(ts::ProcessHandleCount(self), before + 2);
  close(fds[0]);
  close(fds[1]);

  EXPECT_EQ(ts::ProcessExePath(self), std::filesystem::read_symlink("/proc/self/exe").string());
  // The pid is far above the largest that Linux gives out, so no process can have it; the count is
  // then -1, which differs from a process with 0 handles.
  EXPECT_EQ(ts::ProcessHandleCount(0x7ffffff0), -1);
}

TEST(Process, UserName) {
  std::string name;
  ASSERT_TRUE(ts::ProcessUserName(ts::CurrentProcessId(), &name));
  passwd* pw = getpwuid(getuid());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(name, pw->pw_name);
  EXPECT_FALSE(ts::ProcessUserName(0x7ffffff0, &name));
}

TEST(Process, SpawnWaitsAndReportsTheExitCode) {
  auto r = ts::SpawnDetached({"/bin/sh", "-c", "exit 7"}, true);
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.exitCode, 7);

  // The shell puts its own pid for $$ and so kills itself; an end by signal is reported as 128
  // plus the signal, here 128 + 9 = 137.
  auto killed = ts::SpawnDetached({"/bin/sh", "-c", "kill -9 $$"}, true);
  EXPECT_EQ(killed.exitCode, 128 + SIGKILL);

  auto missing = ts::SpawnDetached({"/no/such/program"}, true);
  EXPECT_FALSE(missing.started);
  // The failed exec has to come back to the caller as an error, apart from a program that started
  // and then exited with a code.
  EXPECT_EQ(missing.error, ENOENT);
  EXPECT_FALSE(ts::SpawnDetached({}, false).started);
}

TEST(Process, SpawnPassesArgumentsWithoutAShell) {
  tk::TempDir dir;
  // The space and the semicolon would split this path into two commands in a shell; passed as one
  // argument, it is one file name.
  std::string odd = dir.file("a b;touch c");
  auto r = ts::SpawnDetached({"/usr/bin/touch", odd}, true);
  ASSERT_TRUE(r.started);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(std::filesystem::exists(odd));
  EXPECT_FALSE(std::filesystem::exists(dir.file("c")));
}

TEST(Process, SpawnWithoutWaitDetachesTheProgram) {
  auto r = ts::SpawnDetached({"/bin/sleep", "30"}, false);
  ASSERT_TRUE(r.started);
  // Nothing waited for the program, so there is no exit status yet and 259 stands in its place.
  EXPECT_EQ(r.exitCode, 259);
  ASSERT_NE(r.pid, 0u);
  pid_t pid = static_cast<pid_t>(r.pid);
  EXPECT_TRUE(ts::ProcessAlive(r.pid));
  EXPECT_NE(getsid(pid), getsid(0));  // a session of its own
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);  // not our child: nothing to reap
  kill(pid, SIGKILL);
  EXPECT_TRUE(tk::WaitFor([&] { return !ts::ProcessAlive(r.pid); }));
}

// A program started with descriptors of its own gets those in place of its
// standard streams and none of ours beside them; without, it gets our
// standard streams.
TEST(Process, ASpawnedProgramGetsOnlyTheDescriptorsItIsGiven) {
  tk::TempDir dir;
  const std::string out = dir.file("out.log");
  int leak[2];
  ASSERT_EQ(pipe(leak), 0);  // inheritable, as a caller's pipe is
  ASSERT_TRUE(tk::WriteFile(out, "before\n"));
  // The links in /proc/self/fd show the resolved path, so the expected one is resolved too.
  const std::string real = std::filesystem::canonical(out).string();
  ts::ChildIo io;
  io.in = "/dev/null";
  io.out = out;
  io.closeRest = true;
  std::string want = "before\n";
  for (const bool wait : {true, false}) {
    // What its standard streams are, and every descriptor it has (ls adds
    // the one it reads the folder with).
    for (const std::vector<std::string>& argv : {std::vector<std::string>{"/usr/bin/readlink", "/proc/self/fd/0",
                                                                           "/proc/self/fd/1", "/proc/self/fd/2"},
                                                  std::vector<std::string>{"/bin/ls", "/proc/self/fd"}}) {
      const auto r = ts::SpawnDetached(argv, wait, io);
      ASSERT_TRUE(r.started) << r.error;
      // Without wait the two programs could write in either order; the first must be gone before
      // the next starts.
      ASSERT_TRUE(tk::WaitFor([&] { return !ts::ProcessAlive(r.pid); }));
    }
    // Each round appends seven lines: three link targets, then 0 to 3, where 3 is the folder that
    // ls reads. Standard error was given no file of its own and goes where the output goes. A 4 or
    // higher would be a descriptor passed on, such as an end of the pipe.
    want += "/dev/null\n" + real + "\n" + real + "\n0\n1\n2\n3\n";
    EXPECT_TRUE(tk::WaitFor([&] { return tk::ReadFile(out) == want; })) << wait << "\n" << tk::ReadFile(out);
  }
  // A file that can't be opened starts nothing.
  io.out = dir.file("no/such/folder/out.log");
  const auto refused = ts::SpawnDetached({"/bin/true"}, true, io);
  EXPECT_FALSE(refused.started);
  EXPECT_EQ(refused.error, ENOENT);
  close(leak[0]);
  close(leak[1]);
}

}  // namespace
