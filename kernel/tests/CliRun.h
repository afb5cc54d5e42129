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

inline Outcome Tesmora(const std::string& args) {
  Outcome r{};
  FILE* p = popen((tk::BuildFile("bin/tesmora") + " " + args + " 2>&1").c_str(), "r");
  if (!p) return Outcome{-1, ""};
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int status = pclose(p);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}
