// A test that must start from a process in which nothing ran before it: a
// library it loads is loaded for the first time (its constructor reads this
// test's settings), the heap is new, no other test's thread or global load
// is there. Header only: programs that must not link testkit use it too.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>

namespace tk {

// How long the caller waits for that process: as for the kit's other
// children, far beyond any test's need, well within CTest's limit.
constexpr int kFreshBoundMs = 180000;

// Runs the current test again, alone, in a new process of this program:
// true in that process (the test's body goes on there); false in the caller
// once that process has ended, its failure failing the test here. One that
// has not ended within timeoutMs is killed, and fails the test.
//   if (!tk::InFreshProcess()) return;
inline bool InFreshProcess(int timeoutMs = kFreshBoundMs) {
  static constexpr char kMark[] = "TESMORA_FRESH_TEST";
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (!info) return true;
  const std::string name = std::string(info->test_suite_name()) + "." + info->name();
  if (const char* mark = std::getenv(kMark); mark && name == mark) return true;
  char exe[4096];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) {
    ADD_FAILURE() << "cannot find this program to run " << name << " alone";
    return false;
  }
  exe[n] = 0;
  const std::string filter = "--gtest_filter=" + name;
  const pid_t pid = fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork failed for " << name;
    return false;
  }
  if (pid == 0) {
    setenv(kMark, name.c_str(), 1);
    unsetenv("GTEST_OUTPUT");  // the caller writes the report
    execl(exe, exe, filter.c_str(), "--gtest_also_run_disabled_tests", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  pid_t got = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while ((got = waitpid(pid, &status, WNOHANG)) == 0 || (got < 0 && errno == EINTR)) {
    if (std::chrono::steady_clock::now() >= until) {
      kill(pid, SIGKILL);
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      ADD_FAILURE() << name << " did not end within " << timeoutMs << " ms in its own process: killed";
      return false;
    }
    usleep(2000);
  }
  if (got != pid) {
    ADD_FAILURE() << "lost the process of " << name;
    return false;
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << name << " failed in its own process (status " << status << ")";
  return false;
}

}  // namespace tk
