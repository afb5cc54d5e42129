// What the OE bus tests share: answer frames as the corrector lays them out
// (the check by CRC-16/MODBUS from testkit), its number and time encodings
// built from their definitions, and a corrector (type 28) of the Pelvar
// driver on a pseudo-terminal where a scripted corrector answers.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "Checks.h"
#include "Clock.h"
#include "Pelvar.h"
#include "ScriptedMeter.h"
#include "SessionHarness.h"
#include "TestDriver.h"
#include "TestKit.h"
#include "TzPin.h"
#include "link/tests/LinkFixture.h"
#include "tests/FastClock.h"
#include "tests/Published.h"

namespace oebt {

// 2000-01-01 00:00 in UTC, the zone of these tests.
constexpr uint32_t kEpoch = 946684800;

inline std::string B(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s += static_cast<char>(b);
  return s;
}
inline std::string Le32(uint32_t v) {
  return B({static_cast<int>(v & 0xFF), static_cast<int>(v >> 8 & 0xFF), static_cast<int>(v >> 16 & 0xFF),
            static_cast<int>(v >> 24)});
}
inline std::string Hex(const std::string& bytes) { return tk::ScriptedMeter::HexToken(bytes); }

// Minutes since 2000 in bits 31..8, seconds in 7..0.
inline std::string DevTime(uint32_t t) {
  const uint32_t s = t - kEpoch;
  return Le32((s / 60) << 8 | s % 60);
}
// A float of `bytes` bytes: exponent x 2 + sign, then the mantissa (its
// top bit set) least significant byte first; value m x 2^(e - bias).
inline std::string Sf(double v, int bytes, int bias) {
  if (v == 0) return std::string(static_cast<size_t>(bytes), '\0');
  const int bits = 8 * (bytes - 1);
  const int top = static_cast<int>(std::floor(std::log2(std::fabs(v))));
  const uint64_t m = static_cast<uint64_t>(std::llround(std::ldexp(std::fabs(v), bits - 1 - top)));
  std::string s(1, static_cast<char>((top - (bits - 1) + bias) * 2 + (v < 0 ? 1 : 0)));
  for (int i = 0; i < bytes - 1; ++i) s += static_cast<char>(m >> (8 * i) & 0xFF);
  return s;
}
inline std::string Sf3(double v) { return Sf(v, 4, 87); }
inline std::string Sf5(double v) { return Sf(v, 6, 103); }

// A whole answer: 0x55, three bytes of anything, the length, the code, the
// body (from position 6), the check low byte first.
inline std::string Answer(int code, const std::string& body) {
  std::string f = B({0x55, 0x01, 0x00, 0x7E, static_cast<int>(body.size()) + 8, code}) + body;
  return f + tk::Le16(tk::CrcModbus(f));
}
// Places bytes at a position of an answer (positions count from 0x55).
inline void Put(std::string* body, int pos, const std::string& bytes) {
  const size_t at = static_cast<size_t>(pos - 6);
  if (body->size() < at + bytes.size()) body->resize(at + bytes.size(), '\0');
  body->replace(at, bytes.size(), bytes);
}

// The identification answer's body: type, version, number, object name
// (CP866 bytes, 14), meter model, and a pulse price of 0.1 m3.
inline std::string Ident(int number, const std::string& object) {
  std::string b;
  Put(&b, 10, B({1}));  // OE-VPT
  Put(&b, 12, B({0x05, 0x02}));  // version 2.5
  Put(&b, 14, B({number & 0xFF, number >> 8}));
  Put(&b, 16, (object + std::string(14, '\0')).substr(0, 14));
  Put(&b, 30, std::string("RVG G16       "));
  Put(&b, 44, B({0x34, 0x12, 30, 1, 9, 3}));
  Put(&b, 86, Sf3(0.1));
  Put(&b, 114, Sf3(0));  // the last row: 120 bytes in all
  return b;
}

// A record of the daily, hourly or minute archive (30 bytes).
inline std::string ValueRecord(uint32_t t, double vs, double vw, double pressure, double temperature) {
  return DevTime(t) + Sf5(vs) + Sf5(vw) + std::string(4, '\0') + Sf3(pressure) + Sf3(temperature) +
         std::string(2, '\0');
}
// An intervention record: code, old and new fields of four bytes.
inline std::string Intervention(uint32_t t, int code, const std::string& before, const std::string& after) {
  return DevTime(t) + Sf5(1000) + Sf5(1200) + std::string(4, '\0') + B({code, 0}) + before + after;
}
// An event record: the flow, pressure, temperature and battery states.
inline std::string EventRecord(uint32_t t, int flow, int pressure, int temperature, int battery) {
  return DevTime(t) + Sf5(1000) + Sf5(1200) + std::string(6, '\0') + B({flow, pressure, temperature, battery}) +
         std::string(4, '\0');
}
// An archive block: the count, the continuation byte, the records.
inline std::string Block(int more, const std::vector<std::string>& records) {
  std::string b = B({static_cast<int>(records.size()), more});
  for (const std::string& r : records) b += r;
  return b;
}

// A request of the code to device 1 as the corrector must receive it, with
// its data and check as any bytes.
inline std::string ExpectAny(int code) {
  static const int kLen[15] = {0, 8, 8, 8, 8, 16, 10, 16, 10, 16, 10, 16, 10, 16, 10};
  std::string s = "expect " + Hex(B({0xAA, 0xAA, 1, 0, kLen[code], code}));
  for (int i = 6; i < kLen[code]; ++i) s += " ??";
  return s + "\n";
}
inline std::string Send(int code, const std::string& body) { return "send " + Hex(Answer(code, body)) + "\n"; }

// The files of a folder.
inline std::vector<std::string> Files(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') out.push_back(e->d_name);
    closedir(d);
  }
  return out;
}

// The kernel's period function with the accounting day (6) starting at
// dayHour (the zone is UTC in these tests).
inline int dayHour = 0;
inline uint32_t Reduce(uint32_t t, int period, int shift) {
  if (period != 6) return tst::SessionKernel::ReduceSecond(t, period, shift);
  const uint32_t h = static_cast<uint32_t>(dayHour) * 3600;
  return tst::SessionKernel::ReduceSecond(t - h, 1, shift) + h;
}

// A corrector at address 1 on the pty, the report folder in PATH, the wall
// clock from 2015-03-10 12:30 UTC.
class OEBusPty : public PelvarLinkTest {
 protected:
  static constexpr uint32_t kNow = 1425990600;  // 2015-03-10 12:30 UTC

  void Open(const std::string& script, const std::string& keys = "") {
    Kernel().ReduceSecond.store(&Reduce);
    dayHour = 0;
    devstr = "SERNUMB=OEVP_001234 REVERS=0 PATH=" + folder.path() + "/ " + keys;
    Link(devstr.c_str(), 28);
    strcpy(p->serial, p->SERNUMB);
    meter = std::make_unique<tk::ScriptedMeter>("timeout 5000\n" + script);
    meter->Start(pty.master(), [this] { pty.HangUp(); });
    ASSERT_EQ(tst::SessionKernel::Open(d, dev), 1);
    tst::Drain(d);
  }
  void TearDown() override { Finish(5000); }
  std::vector<pelvartest::Pub> Published(std::vector<std::string>* other = nullptr) {
    std::vector<std::string> lines;
    Texts(&lines);
    return pelvartest::Parse(lines, other);
  }
  // The report files of the folder.
  std::vector<std::string> Reports() { return Files(folder.path()); }

  tk::TzPin tz{"UTC"};
  FastClock clock{1, kNow};
  ts::ScopedClock scoped{&clock};
  tk::TempDir folder;
  std::string devstr;
};

}  // namespace oebt
