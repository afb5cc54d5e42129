// Runs the command-line host of the build with its arguments: its exit code
// and what it wrote on stdout and stderr.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "TempName.h"
#include "TestKit.h"

struct Outcome {
  int code;
  std::string out;
};

// Runs a shell command line: its exit code and what it wrote. The output
// goes through a file, not a pipe, so that a server the command leaves
// running (which keeps its output open) does not hold the test. One that
// has not ended after two minutes is killed with its process group (code
// 124, said in the output), so that a hung command fails its test well
// within CTest's limit.
inline Outcome RunCommand(const std::string& command) {
  std::string name = tk::TempName("tscmd_XXXXXX");
  const int fd = mkstemp(name.data());
  if (fd < 0) return Outcome{-1, "can't make a file for the output"};
  close(fd);
  const pid_t pid = tk::SpawnLogged({"/bin/sh", "-c", command + " 2>&1"}, name, true);
  if (pid < 0) {
    unlink(name.c_str());
    return Outcome{-1, "can't start the command"};
  }
  int status = 0;
  bool ended = tk::WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 120000);
  if (!ended) {
    kill(-pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  Outcome r{ended && WIFEXITED(status) ? WEXITSTATUS(status) : ended ? -1 : 124, tk::ReadFile(name)};
  unlink(name.c_str());
  if (!ended) r.out += "\n[the command did not end within 120 s: killed by the test]\n";
  return r;
}

inline Outcome Tesmora(const std::string& args) { return RunCommand(tk::BuildFile("bin/tesmora") + " " + args); }

// Runs `tesmora xml ARGS` in `folder`: its exit code, its stdout and its
// stderr apart.
struct XmlRun {
  int code;
  std::string out, err;
};
inline XmlRun TesmoraXml(const std::string& folder, const std::string& args) {
  const std::string err = folder + "/.stderr";
  const Outcome r =
      RunCommand("cd '" + folder + "' && (" + tk::BuildFile("bin/tesmora") + " xml " + args + " 2>'" + err + "')");
  XmlRun run{r.code, r.out, tk::ReadFile(err)};
  unlink(err.c_str());
  return run;
}

// How many times the main thread logged its start in the log file.
inline int MainThreadStarts(const std::string& log) {
  const std::string text = tk::ReadFile(log);
  int count = 0;
  for (size_t at = text.find("mainThread() START"); at != std::string::npos; at = text.find("mainThread() START", at + 1))
    ++count;
  return count;
}

