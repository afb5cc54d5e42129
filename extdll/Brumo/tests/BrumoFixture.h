// What the Brumo tests share: a driver whose line is in memory (every write
// takes the next scripted reply into the input) on a fake clock, and the
// C12.18/C12.19 bytes a meter sends, built from the testkit's checks.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "Brumo.h"
#include "Checks.h"
#include "Clock.h"
#include "Tavro.h"
#include "TestDriver.h"
#include "TzPin.h"

namespace brumo_test {

using Bytes = std::string;

inline Bytes B(std::initializer_list<int> v) {
  Bytes s;
  for (int c : v) s += static_cast<char>(c);
  return s;
}

inline Bytes Hex(const Bytes& b) {
  Bytes s;
  char t[4];
  for (unsigned char c : b) s += (snprintf(t, sizeof t, "%02X ", c), t);
  return s;
}

const Bytes kAck = "\x06";

// A table read's answer data: OK, count, the data, its checksum.
inline Bytes TableAnswer(const Bytes& data) {
  unsigned char sum = 0;
  for (unsigned char c : data) sum = static_cast<unsigned char>(sum + c);
  return B({0, static_cast<int>(data.size() >> 8), static_cast<int>(data.size() & 0xFF)}) + data +
         static_cast<char>(-sum);
}

// Little-endian integers and floats, as C12.19 tables hold them.
inline Bytes Le(uint64_t v, int n) {
  Bytes s;
  for (int i = 0; i < n; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}
inline Bytes LeFloat(float f) {
  uint32_t u;
  memcpy(&u, &f, 4);
  return Le(u, 4);
}

class MemBrumo : public BrumoDriver {
 public:
  int Vread(void* buf, int n) override {
    int r = 0;
    while (r < n && !rx.empty()) {
      static_cast<char*>(buf)[r++] = static_cast<char>(rx.front());
      rx.pop_front();
    }
    return r;
  }
  int Vwrite(const void* buf, int n) override {
    writes.emplace_back(static_cast<const char*>(buf), static_cast<size_t>(n));
    if (!replies.empty()) {
      rx.insert(rx.end(), replies.front().begin(), replies.front().end());
      replies.pop_front();
    }
    return n;
  }
  int Vstat(int what) override { return what == V_STAT_LINKUP ? 1 : static_cast<int>(rx.size()); }
  int Vctl(int code, intptr_t) override {
    if (code == V_PURGE_INPUT) rx.clear();
    return 0;
  }
  int Vsetpar(const char*) override { return 0; }

  // Every publication as the overrides gave it, then published as usual.
  struct Pub {
    uint32_t id;
    std::string name;
    bool noNew;
    double value;
    uint32_t time;
  };
  uint32_t PrintLG(_devdef* dev, uint32_t code, uint32_t index, uint32_t isArchive, Reading value,
                   uint32_t time) override {
    plc* q = dev->plc;
    pubs.push_back({q->ovMemInd, q->ovName ? q->ovName : "", q->ovNoNewObj != 0, value.value, time});
    return BrumoDriver::PrintLG(dev, code, index, isArchive, value, time);
  }
  const Pub* Find(uint32_t id) const {
    for (const Pub& x : pubs)
      if (x.id == id) return &x;
    return nullptr;
  }
  int CountIn(uint32_t from, uint32_t to) const {
    int n = 0;
    for (const Pub& x : pubs) n += x.id >= from && x.id < to;
    return n;
  }

  std::vector<Pub> pubs;
  std::deque<unsigned char> rx;
  std::vector<Bytes> writes;
  std::deque<Bytes> replies;  // one per write, in order ("" for nothing)
};

class BrumoMem : public ::testing::Test {
 protected:
  void SetUp() override {
    d.portState = PORT_CONNECTED;
    Device("SERNUMB=ELS0000123456");
  }
  void Device(const char* devstr) {
    dev = d.AddDevInfo(1, devstr);
    ASSERT_EQ(d.AddDevInfoEx(dev), 1);
    p = BrumoDriver::Plc(dev);
    d.curDev = dev;
  }
  // The packet a meter answers with.
  static Bytes Answer(const Bytes& data, int control = 0, int seq = 0, int identity = 0) {
    return tk::C1218Packet(static_cast<uint8_t>(identity), static_cast<uint8_t>(control), static_cast<uint8_t>(seq),
                           data);
  }
  int Send(const Bytes& request) {
    answer.assign(PacketJoin::kAnswerMax, 0);
    return d.SendPacket(reinterpret_cast<const unsigned char*>(request.data()), static_cast<int>(request.size()),
                        answer.data());
  }
  Bytes Answered(int n) const { return Bytes(reinterpret_cast<const char*>(answer.data()), static_cast<size_t>(n)); }
  std::string LastError() {
    char text[1024];
    d.GetLastError(text, sizeof text);
    return text;
  }
  std::vector<std::pair<uint32_t, std::string>> Messages() { return tst::Drain(d); }
  int Count(const std::vector<std::pair<uint32_t, std::string>>& m, const std::string& part) {
    int n = 0;
    for (auto& [type, text] : m) n += text.find(part) != std::string::npos;
    return n;
  }

  ts::FakeClock clock{1700000000};
  ts::ScopedClock scoped{&clock};
  tk::TzPin tz{"UTC"};
  MemBrumo d;
  _devdef* dev = nullptr;
  BrumoPlc* p = nullptr;
  std::vector<unsigned char> answer;
};

}  // namespace brumo_test
