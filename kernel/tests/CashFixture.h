// What the cache, atom and post-ring tests share: an installation of their
// own (shared names, data path, settings) and readers of the log and trace.
#pragma once

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "cache/CashQue.h"
#include "cache/PostRing.h"
#include "base/SMsg.h"
#include "base/Settings.h"
#include "SharedSection.h"
#include "TestKit.h"
#include "base/ThrLog.h"

class CashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedInstance_ = LicenzNumb;
    savedMax_ = MaxObjects;
    std::memcpy(savedPath_, DataPathVal, sizeof savedPath_);
    LicenzNumb = 0;
    MaxObjects = 2000;
    std::snprintf(DataPathVal, sizeof DataPathVal, "%s", dir_.path().c_str());
    mkdir(dir_.file("Logs").c_str(), 0755);
    g_thrlog.Clear();  // the trace shows this test's lines only
    for (std::string line; SMsgTakeLocal(line);) {
    }  // screen lines earlier tests posted without a cache
  }
  void TearDown() override {
    CurCashQueFree();
    SetCashJobSink(nullptr);
    SetCashValueSink(nullptr);
    LicenzNumb = savedInstance_;
    MaxObjects = savedMax_;
    std::memcpy(DataPathVal, savedPath_, sizeof savedPath_);
  }

  static cashque* Map() {
    EXPECT_EQ(CurCashQueInit(), 1);
    return CashQue;
  }
  // In a forked child: forget the inherited mapping and map the cache anew,
  // as a process that starts on its own does.
  static cashque* Remap() {
    CurCashQueFree();
    return CurCashQueInit() ? CashQue : nullptr;
  }
  static TsSharedSection* Shared() { return ts::AttachSharedSection(LicenzNumb); }

  std::string LogText() const {
    std::ifstream in(dir_.file("Logs/Tesmora.log"));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // This process's trace ring as text.
  static std::string Trace() {
    int fd = memfd_create("trace", MFD_CLOEXEC);
    ThrPrintLog(fd);
    std::string out(static_cast<size_t>(lseek(fd, 0, SEEK_END)), '\0');
    if (pread(fd, out.data(), out.size(), 0) < 0) out.clear();
    close(fd);
    return out;
  }

  tk::ShmScope scope_;
  tk::TempDir dir_;

 private:
  int savedInstance_ = 0;
  int savedMax_ = 0;
  char savedPath_[260];
};

// Text of a string field, "" for none.
inline std::string Text(uint32_t field) {
  const char* s = StrCash(static_cast<int>(field));
  return s ? s : "";
}
