// Runs the command-line host of the build with its arguments: its exit code
// and what it wrote on stdout and stderr.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "TestKit.h"

struct Outcome {
  int code;
  std::string out;
};

// Runs a shell command line: its exit code and what it wrote. One that has
// not ended after two minutes is ended (code 124, said in the output), so
// that a hung command fails its test well within CTest's limit.
inline Outcome RunCommand(const std::string& command) {
  Outcome r{};
  FILE* p = popen(("timeout --kill-after=10 120 " + command + " 2>&1").c_str(), "r");
  if (!p) return Outcome{-1, ""};
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int status = pclose(p);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (r.code == 124 || r.code == 137) r.out += "\n[the command did not end within 120 s: ended by the test]\n";
  return r;
}

inline Outcome Tesmora(const std::string& args) { return RunCommand(tk::BuildFile("bin/tesmora") + " " + args); }

// How many times the main thread logged its start in the log file.
inline int MainThreadStarts(const std::string& log) {
  const std::string text = tk::ReadFile(log);
  int count = 0;
  for (size_t at = text.find("mainThread() START"); at != std::string::npos; at = text.find("mainThread() START", at + 1))
    ++count;
  return count;
}
