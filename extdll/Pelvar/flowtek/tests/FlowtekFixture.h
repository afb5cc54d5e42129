// What the FLOWTEK tests share: answer frames as the computer lays them out
// (the check by CRC-16/MODBUS from testkit), its field encodings, a kernel
// whose accounting day starts at a chosen hour, and a driver whose line
// lies in memory so that a test computer can answer its requests.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Checks.h"
#include "Clock.h"
#include "Pelvar.h"
#include "ScriptedMeter.h"
#include "SessionHarness.h"
#include "TestDriver.h"
#include "TzPin.h"
#include "flowtek/Flowtek.h"
#include "tests/MemoryLine.h"

namespace flt {

inline std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s += static_cast<char>(v);
  return s;
}

// An IEEE single float, most significant byte first.
inline std::string F(float v) {
  uint32_t u;
  memcpy(&u, &v, sizeof u);
  return Bytes({static_cast<int>(u >> 24), static_cast<int>(u >> 16 & 0xFF), static_cast<int>(u >> 8 & 0xFF),
                static_cast<int>(u & 0xFF)});
}
inline std::string I32(int32_t v) {
  const uint32_t u = static_cast<uint32_t>(v);
  return Bytes({static_cast<int>(u >> 24), static_cast<int>(u >> 16 & 0xFF), static_cast<int>(u >> 8 & 0xFF),
                static_cast<int>(u & 0xFF)});
}
// Month, day, two-digit year, hour, minute, second.
inline std::string Date(int year, int month, int day, int hour, int minute, int second = 0) {
  return Bytes({month, day, year % 100, hour, minute, second});
}

// A whole answer: 0x55, address, length, code + 0x80, data, the check low
// byte first.
inline std::string Answer(int code, const std::string& data, int address = 1) {
  std::string f = Bytes({0x55, address, static_cast<int>(data.size()) + 6, (code + 0x80) & 0xFF}) + data;
  return f + tk::Le16(tk::CrcModbus(f));
}

// A request as the computer must receive it.
inline std::string Request(int code, const std::string& data, int address = 1) {
  std::string f = Bytes({0xAA, address, static_cast<int>(data.size()) + 6, code}) + data;
  return std::string(10, '\xFF') + f + tk::Le16(tk::CrcModbus(f));
}

inline std::string Hex(const std::string& bytes) {
  return tk::ScriptedMeter::HexToken(bytes);
}

// Places bytes at an offset of a frame's data (offsets count from 0x55).
inline void Put(std::string* data, int offset, const std::string& bytes) {
  const size_t at = static_cast<size_t>(offset - 4);
  if (data->size() < at + bytes.size()) data->resize(at + bytes.size(), '\0');
  data->replace(at, bytes.size(), bytes);
}

// A value record of the archives (31 bytes).
inline std::string Record(const std::string& date, float vs, float vw, float pressure, float temperature) {
  return date + std::string(3, '\0') + F(vs) + F(vw) + F(pressure) + F(temperature) + std::string(6, '\0');
}
// An intervention record (18 bytes).
inline std::string Event(const std::string& date, int code, const std::string& oldField, const std::string& newField) {
  return date + Bytes({code, 0}) + oldField + newField + std::string(2, '\0');
}

// The kernel's period function with the accounting day (6) starting at
// dayHour (the zone is UTC in these tests).
inline int dayHour = 0;
inline uint32_t Reduce(uint32_t t, int period, int shift) {
  if (period != 6) return tst::SessionKernel::ReduceSecond(t, period, shift);
  const uint32_t h = static_cast<uint32_t>(dayHour) * 3600;
  return tst::SessionKernel::ReduceSecond(t - h, 1, shift) + h;
}

// One published value: a NEWOBJ= line.
struct Pub {
  uint32_t mid = 0;
  std::string line;
  std::string Field(const std::string& key) const {
    const size_t at = line.find(" " + key + "=");
    if (at == std::string::npos) return "";
    const size_t from = at + key.size() + 2;
    if (line[from] == '"') return line.substr(from + 1, line.find('"', from + 1) - from - 1);
    return line.substr(from, line.find(' ', from) - from);
  }
  uint32_t time() const { return static_cast<uint32_t>(strtoul(Field("TM").c_str(), nullptr, 10)); }
  double value() const {
    const std::string v = Field("ARC").empty() ? Field("CUR") : Field("ARC");
    return strtod(v.c_str(), nullptr);
  }
};

// A driver on an in-memory line at a stopped clock in UTC; `computer`
// answers each request written (nothing: silence).
class FlowtekMemory : public ::testing::Test {
 protected:
  static constexpr uint32_t kNow = 1773145800;  // 2026-03-10 12:30 UTC

  void SetUp() override {
    Kernel().ReduceSecond.store(&Reduce);
    dayHour = 0;
    d.portState = PORT_CONNECTED;
    dev = d.AddDevInfo(1, "SERNUMB=FLT_000001 REVERS=0");
    ASSERT_EQ(d.AddDevInfoEx(dev), 1);
    p = PelvarDriver::Plc(dev);
    p->type = 26;
    strcpy(p->serial, p->SERNUMB);  // checked already
    d.curDev = dev;
    d.answer = [this](const std::string& w) {
      requests.push_back(w);
      return computer ? computer(w) : std::string();
    };
  }

  // What the driver sent to the kernel since the last look: NEWOBJ= lines
  // in *values, the other kernel lines in *keys, every text in *all.
  void Take(std::vector<Pub>* values, std::vector<std::string>* keys = nullptr,
            std::vector<std::string>* all = nullptr) {
    for (auto& [type, text] : tst::Drain(d)) {
      if (all) all->push_back(text);
      if (type != MSG_KERNEL) continue;
      if (text.rfind("NEWOBJ=", 0) == 0) {
        if (values) values->push_back({static_cast<uint32_t>(strtoul(text.c_str() + 7, nullptr, 10)), text});
      } else if (keys) {
        keys->push_back(text);
      }
    }
  }
  std::string LastError() {
    char text[1024];
    d.GetLastError(text, sizeof text);
    return text;
  }
  // Processes a frame's data as the answer to code (no link).
  int Process(int code, const std::string& data) {
    const std::string f = Answer(code, data);
    std::vector<unsigned char> buf(f.begin(), f.end());
    return d.FlowAnswer(dev, code, buf.data(), static_cast<int>(buf.size()));
  }

  tk::TzPin tz{"UTC"};
  ts::FakeClock clock{kNow};
  ts::ScopedClock scoped{&clock};
  tst::SessionKernel kernel;
  MemoryLine<PelvarDriver> d;
  _devdef* dev = nullptr;
  PelvarPlc* p = nullptr;
  std::function<std::string(const std::string&)> computer;
  std::vector<std::string> requests;
};

}  // namespace flt
