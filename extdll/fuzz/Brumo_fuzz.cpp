// C12.18 answers and C12.19 tables from outside: the packet receiver, the
// services' answer checks and every table decoder end with data or a code,
// never a crash or an overrun. The first byte picks what the rest feeds.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "Brumo.h"
#include "Clock.h"
#include "Tavro.h"
#include "tests/DeviceFolder.h"

namespace {

// The line holds the fuzzer's bytes; every request write takes the next
// part into the input.
class LineBrumo : public BrumoDriver {
 public:
  int Vread(void* buf, int n) override {
    int r = 0;
    while (r < n && !rx.empty()) {
      static_cast<unsigned char*>(buf)[r++] = rx.front();
      rx.pop_front();
    }
    return r;
  }
  int Vwrite(const void*, int n) override {
    if (n > 1 && !parts.empty()) {
      rx.insert(rx.end(), parts.front().begin(), parts.front().end());
      parts.pop_front();
    }
    return n;
  }
  int Vstat(int what) override { return what == V_STAT_LINKUP ? 1 : static_cast<int>(rx.size()); }
  int Vctl(int, intptr_t) override { return 0; }
  int Vsetpar(const char*) override { return 0; }

  std::deque<unsigned char> rx;
  std::deque<std::deque<unsigned char>> parts;
};

// An ACK and one packet carrying `n` bytes of answer data with a good CRC.
std::deque<unsigned char> Packet(const uint8_t* data, size_t n) {
  std::deque<unsigned char> out = {0x06, 0xEE, 0, 0, 0, static_cast<unsigned char>(n >> 8),
                                   static_cast<unsigned char>(n & 0xFF)};
  out.insert(out.end(), data, data + n);
  std::vector<unsigned char> body(out.begin() + 1, out.end());
  const uint16_t crc = crc16(body.data(), static_cast<int>(body.size()));
  out.push_back(static_cast<unsigned char>(crc >> 8));
  out.push_back(static_cast<unsigned char>(crc & 0xFF));
  return out;
}

const int kTables[] = {0, 1, 5, 10, 15, 21, 22, 23, 24, 25, 26, 27, 28, 55, 60, 61, 62, 63, 64, 71, 76};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  ts::FakeClock clock;
  ts::ScopedClock scoped(&clock);
  LineBrumo d;
  d.portState = PORT_CONNECTED;
  _devdef* dev = d.AddDevInfo(1, WithPath("SERNUMB=NEWDEV_1 RESP=200 REVERS=0").c_str());
  d.AddDevInfoEx(dev);
  d.curDev = dev;
  const uint8_t mode = data[0];
  ++data;
  --size;

  if ((mode & 3) == 0) {
    // Raw bytes after a request: ACK, packets, noise.
    std::deque<unsigned char> all(data, data + size);
    for (int i = 0; i < BrumoDriver::kAttempts; ++i) d.parts.push_back(all);
    std::vector<unsigned char> answer(PacketJoin::kAnswerMax);
    const unsigned char ident = 0x20;
    d.SendPacket(&ident, 1, answer.data());
    return 0;
  }

  // A configuration from the first 40 bytes, then one answer in a packet.
  const size_t head = std::min<size_t>(size, 40);
  BrumoPlc* p = BrumoDriver::Plc(dev);
  std::copy(data, data + std::min<size_t>(head, 20), p->t0);
  if (head > 20) std::copy(data + 20, data + std::min<size_t>(head, 30), p->t21);
  if (head > 30) d.Decode(dev, 22, data + 30, static_cast<int>(std::min<size_t>(head - 30, 5)));
  if (head > 35) d.Decode(dev, 27, data + 35, static_cast<int>(head - 35));
  const uint8_t* rest = data + head;
  size_t left = size - head;
  const int table = kTables[(mode >> 2) % (sizeof kTables / sizeof kTables[0])];
  // A profile block or the event log needs its description first.
  auto describe = [&](int t, size_t len) {
    len = std::min(len, left);
    d.Decode(dev, t, rest, static_cast<int>(len));
    rest += len;
    left -= len;
  };
  if ((mode & 3) != 1 && table == 64) {
    describe(61, 13);
    describe(62, 7 * size_t{p->nbrChns} + 1);
  }
  if ((mode & 3) != 1 && table == 76) describe(71, 9);
  const size_t n = std::min<size_t>(left, PacketJoin::kPacketMax - 8);
  d.parts.push_back(Packet(rest, n));
  if ((mode & 3) == 1) {
    d.Read(dev, BrumoDriver::SVC_IDENT);
  } else if (table == 64) {
    d.Read(dev, BrumoDriver::SVC_PREAD_OFFSET, 64, 0, static_cast<int>(n > 3 ? n - 4 : 0));
  } else {
    d.Read(dev, BrumoDriver::SVC_READ, table);
  }
  return 0;
}
