// What the OE-22 tests share: a corrector (type 31) of the Pelvar driver on
// a pseudo-terminal, a clock that runs ten times faster than the real one,
// XMODEM blocks for the scripted meter, and lrzsz's sx as a sender.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "Pelvar.h"
#include "PgServer.h"
#include "ScriptedMeter.h"
#include "Sx.h"
#include "SessionHarness.h"
#include "TestDriver.h"
#include "TestKit.h"
#include "Clock.h"
#include "TzPin.h"

namespace oe22test {

inline std::string Hex(const std::string& bytes) { return tk::ScriptedMeter::HexToken(bytes); }

// Block `n` of a file (its data 128 bytes) as a send step of the script;
// the CRC is the meter's (crc-xmodem over the data) unless `crc` is given.
inline std::string Block(int n, const std::string& data, const char* crc = nullptr, const char* split = nullptr) {
  char head[32];
  snprintf(head, sizeof head, "0x01%02X%02X", n & 0xFF, 255 - (n & 0xFF));
  const std::string half = split ? Hex(data.substr(0, 64)) + " " + split + " " + Hex(data.substr(64)) : Hex(data);
  return std::string("send ") + head + " | " + half + " " + (crc ? crc : "crc-xmodem") + "\n";
}

// The data of block n of a test file: 128 bytes that tell the blocks apart.
inline std::string BlockData(int n) {
  std::string d(128, '\0');
  for (int i = 0; i < 128; ++i) d[static_cast<size_t>(i)] = static_cast<char>((n * 7 + i * 13) & 0xFF);
  return d;
}


// "expect" of n ACK bytes.
inline std::string ExpectAcks(int n) {
  std::string s = "expect 0x";
  for (int i = 0; i < n; ++i) s += "06";
  return s + "\n";
}

// A clock `factor` times faster than the real one whose wall time starts
// where the test sets it.
class QuickClock : public ts::Clock {
 public:
  explicit QuickClock(int factor) : factor_(factor), start_(std::chrono::steady_clock::now()), base_(time(nullptr)) {}
  uint64_t MonotonicMs() override { return 1000 + Elapsed(); }
  int64_t WallSeconds() override { return base_ + static_cast<int64_t>(Elapsed() / 1000); }
  uint32_t WallMillis() override { return static_cast<uint32_t>(Elapsed() % 1000); }
  void SleepMs(uint32_t ms) override {
    std::this_thread::sleep_for(std::chrono::microseconds(static_cast<int64_t>(ms) * 1000 / factor_));
  }
  // The wall time is now `seconds`.
  void SetWall(int64_t seconds) { base_ = seconds - static_cast<int64_t>(Elapsed() / 1000); }

 private:
  uint64_t Elapsed() const {
    const auto real = std::chrono::steady_clock::now() - start_;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(real).count()) *
           static_cast<uint64_t>(factor_) / 1000;
  }
  int factor_;
  std::chrono::steady_clock::time_point start_;
  std::atomic<int64_t> base_;
};

// The kernel's period start with the accounting day (code 6) beginning at
// `dayHour` (time zone UTC); the other codes as the stand-in kernel has them.
inline int dayHour = 9;
inline uint32_t ReduceWithDay(uint32_t t, int period, int shift) {
  if (period != 6) return tst::SessionKernel::ReduceSecond(t, period, shift);
  const uint32_t h = static_cast<uint32_t>(dayHour) * 3600;
  return tst::SessionKernel::ReduceSecond(t - h, 1, shift) + h;
}

using tk::Sx;
using tk::SxPath;

// sx -X sending `file` on a socket whose far end is joined to the pty's
// master side by a relay that passes on only the first `limit` bytes sx
// sends, then kills sx: a sender that breaks off mid-transfer.
class CutSx {
 public:
  CutSx(int master, const std::string& file, size_t limit) : master_(master), limit_(limit) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
    sx_ = std::make_unique<Sx>(sv[1], file);
    close(sv[1]);
    sock_ = sv[0];
    ok_ = sx_->started();
    if (ok_) relay_ = std::thread([this] { Relay(); });
  }
  ~CutSx() {
    stop_ = true;
    if (relay_.joinable()) relay_.join();
    if (sx_) sx_->Kill();
    if (sock_ >= 0) close(sock_);
  }
  bool started() const { return ok_; }
  // Waits until the limit was passed on (and sx killed): true in time.
  bool WaitCut(int ms) {
    for (int i = 0; i < ms / 10 && !cut_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return cut_;
  }

 private:
  void Relay() {
    size_t passed = 0;
    while (!stop_) {
      pollfd p[2] = {{master_, POLLIN, 0}, {cut_ ? -1 : sock_, POLLIN, 0}};
      if (poll(p, 2, 20) <= 0) continue;
      char buf[512];
      if (p[0].revents & POLLIN) {
        const ssize_t n = read(master_, buf, sizeof buf);
        if (n > 0 && !cut_ && send(sock_, buf, static_cast<size_t>(n), MSG_NOSIGNAL) < 0) cut_ = true;
      }
      if (p[1].revents & (POLLIN | POLLHUP)) {
        const ssize_t n = read(sock_, buf, sizeof buf);
        if (n <= 0) {
          cut_ = true;
          continue;
        }
        const size_t pass = std::min(static_cast<size_t>(n), limit_ - std::min(limit_, passed));
        if (pass && write(master_, buf, pass) < 0) return;
        passed += pass;
        if (passed >= limit_ && !cut_) {
          sx_->Kill();
          cut_ = true;
        }
      }
    }
  }

  int master_;
  size_t limit_;
  int sock_ = -1;  // sx's standard input and output
  std::unique_ptr<Sx> sx_;
  bool ok_ = false;
  std::atomic<bool> stop_{false}, cut_{false};
  std::thread relay_;
};

// One table case's corrector on a pty of its own, its port open, with a
// scripted meter on the other side.
struct CaseLine {
  CaseLine(const char* devstr, const std::string& script) : meter(script) {
    dev = d.AddDevInfo(1, devstr);
    EXPECT_EQ(d.AddDevInfoEx(dev), 1);
    PelvarDriver::Plc(dev)->type = 31;
    dev->REVERS = 0;
    kernel.LinkPty(pty);
    meter.Start(pty.master());
    opened = tst::SessionKernel::Open(d, dev);
  }
  ~CaseLine() {
    EXPECT_TRUE(meter.Wait(20000)) << meter.report();
    d.ClosePort();
  }
  std::string LastError() {
    char text[1024];
    d.GetLastError(text, sizeof text);
    return text;
  }
  tst::SessionKernel kernel;
  tk::Pty pty;
  PelvarDriver d;
  _devdef* dev = nullptr;
  tk::ScriptedMeter meter;
  int opened = 0;
};

// Records what the dialog hands to the decoders of the listings and of the
// hourly image (and, with `decode` set, hands them on to them).
class OE22Driver : public PelvarDriver {
 public:
  int OE22Listing(_devdef* dev, int k, const unsigned char* data, int blocks, uint32_t requested) override {
    calls.push_back("Listing " + std::to_string(k) + " " + std::to_string(blocks) + " " + std::to_string(requested));
    return decode ? PelvarDriver::OE22Listing(dev, k, data, blocks, requested) : 1;
  }
  int OE22Hourly(_devdef* dev, const unsigned char* data, int blocks) override {
    calls.push_back("Hourly " + std::to_string(blocks));
    return decode ? PelvarDriver::OE22Hourly(dev, data, blocks) : 1;
  }
  std::vector<std::string> calls;
  bool decode = false;
};

}  // namespace oe22test

#define OE22_NEED_SX() TK_NEED_SX()

class OE22Test : public ::testing::Test {
 protected:
  // A corrector from its device string on the pty, its session open.
  void Link(const char* devstr = "SERNUMB=OE22_001234 DEVNUM=11 PROTMODE=31") {
    dev = d.AddDevInfo(1, devstr);
    ASSERT_EQ(d.AddDevInfoEx(dev), 1);
    p = PelvarDriver::Plc(dev);
    p->type = 31;
    dev->REVERS = 0;
    kernel.LinkPty(pty);
  }
  void Play(const std::string& script) {
    meter = std::make_unique<tk::ScriptedMeter>(script);
    meter->Start(pty.master());
  }
  int Open() { return tst::SessionKernel::Open(d, dev); }
  void Finish(int ms = 20000) {
    if (meter) {
      EXPECT_TRUE(meter->Wait(ms)) << meter->report();
    }
    d.ClosePort();
  }
  std::string LastError() {
    char text[1024];
    d.GetLastError(text, sizeof text);
    return text;
  }
  std::vector<std::pair<uint32_t, std::string>> Messages() { return tst::Drain(d); }

  void SetUp() override { Kernel().ReduceSecond.store(&oe22test::ReduceWithDay); }

  tk::TzPin tz{"UTC"};
  oe22test::QuickClock fast{10};
  ts::ScopedClock scoped{&fast};
  tst::SessionKernel kernel;
  tk::Pty pty;
  oe22test::OE22Driver d;
  _devdef* dev = nullptr;
  PelvarPlc* p = nullptr;
  std::unique_ptr<tk::ScriptedMeter> meter;
};
