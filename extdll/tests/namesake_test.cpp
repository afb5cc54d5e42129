// A plug-in keeps its own functions where the kernel exports namesakes that
// behave differently.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "TestDriver.h"
#include "FreshProcess.h"
#include "TestKit.h"
#include "times.h"

namespace {

class Lib {
 public:
  Lib(const std::string& name, int mode) : h_(dlopen(tk::BuildFile("lib/" + name).c_str(), mode)) {}
  ~Lib() {
    if (h_) dlclose(h_);
  }
  Lib(const Lib&) = delete;
  Lib& operator=(const Lib&) = delete;
  void* handle() const { return h_; }
  template <class F>
  F Get(const char* name) const {
    return reinterpret_cast<F>(dlsym(h_, name));
  }

 private:
  void* h_;
};

TEST(ExtdllNamesakes, PluginBindsItsOwnFunctions) {
  // The kernel loaded globally stays in the process and would bind the
  // names of whatever is loaded after it: this runs in a process of its own.
  if (!tk::InFreshProcess()) return;
  tst::TzPin pin("Asia/Tokyo");
  // The kernel's exports in the global scope, where they could interpose.
  Lib kernel("libTesmora.so", RTLD_NOW | RTLD_GLOBAL);
  ASSERT_NE(kernel.handle(), nullptr) << dlerror();
  Lib probe("extdll_probe.so", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(probe.handle(), nullptr) << dlerror();

  // The framework's names are not visible outside the plug-in.
  for (const char* name : {"Second2IndGmt", "Mrk2CP", "DebugMsg", "Syntax", "GetKeyValue", "CheckTick"})
    EXPECT_EQ(dlsym(probe.handle(), name), nullptr) << name;

  const uint32_t t = 1435780800;  // 2015-07-01 20:00 UTC, July 2 in Tokyo
  auto kernelGmt = kernel.Get<int (*)(uint32_t, int)>("Second2IndGmt");
  auto probeGmt = probe.Get<int (*)(uint32_t, int)>("ProbeSecond2IndGmt");
  ASSERT_TRUE(kernelGmt && probeGmt);
  EXPECT_EQ(kernelGmt(t, 1), static_cast<int>(t / 86400));  // the kernel's: UTC days
  EXPECT_EQ(probeGmt(t, 1), static_cast<int>(t / 86400) + 1);  // the drivers': local days

  // The fallback period index agrees with the kernel's Second2Ind.
  auto kernelInd = kernel.Get<int (*)(uint32_t, int)>("Second2Ind");
  auto probeInd = probe.Get<int (*)(uint32_t, int)>("ProbeSecondToInd");
  ASSERT_TRUE(kernelInd && probeInd);
  for (uint32_t at : {t, t + 3600 * 5, t - 86400 * 40})
    for (int period : {1, 2, 6, 7}) EXPECT_EQ(probeInd(at, period), kernelInd(at, period)) << at << " " << period;

  // Trace lines go through the kernel's ThrLog bound by name, with the
  // plug-in's name and code 4.
  auto bind = probe.Get<int (*)(void*)>("ProbeBind");
  auto debug = probe.Get<void (*)(const char*)>("ProbeDebugMsg");
  auto print = kernel.Get<void (*)(int)>("ThrPrintLog");
  ASSERT_TRUE(bind && debug && print);
  ASSERT_EQ(bind(kernel.handle()), 1);
  debug("namesake probe line");
  tk::TempDir dir;
  std::string path = dir.file("thrlog.txt");
  int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  print(fd);
  close(fd);
  std::stringstream log;
  log << std::ifstream(path).rdbuf();
  std::string line;
  for (std::string l; std::getline(log, l);)
    if (l.find("PROBE: namesake probe line") != std::string::npos) line = l;
  ASSERT_FALSE(line.empty()) << log.str();
  std::istringstream fields(line);
  std::string when;
  int code = 0;
  fields >> when >> code;
  EXPECT_EQ(code, 4) << line;

  // The drivers' CP56 field counts years since 1900 (the kernel's: modulo 100).
  auto cp = probe.Get<void (*)(uint32_t, cp56*)>("ProbeMrk2CP");
  ASSERT_TRUE(cp);
  cp56 f{};
  cp(t, &f);
  EXPECT_EQ(f.year, 115);
  EXPECT_EQ(f.day, 2);
  // C++ namesakes in both libraries stay inside them.
  for (const char* mangled : {"_Z6Mrk2CPP4cp56j", "_Z8DebugMsgPKcz", "_Z9CheckTickj"}) {
    EXPECT_EQ(dlsym(kernel.handle(), mangled), nullptr) << mangled;
    EXPECT_EQ(dlsym(probe.handle(), mangled), nullptr) << mangled;
  }
}

}  // namespace
