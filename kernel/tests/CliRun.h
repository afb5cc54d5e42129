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

// Runs a shell command line: its exit code and what it wrote.
inline Outcome RunCommand(const std::string& command) {
  Outcome r{};
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) return Outcome{-1, ""};
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int status = pclose(p);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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

