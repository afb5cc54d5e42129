// XMODEM-CRC receive: 128-byte blocks, acknowledged twenty at a time in
// advance, ended by the sender's EOT.
#include <algorithm>
#include <cstring>

#include "../Pelvar.h"
#include "../link/Link.h"
#include "Clock.h"
#include "Tavro.h"

namespace {

enum : unsigned char { SOH = 0x01, EOT = 0x04, ACK = 0x06, NAK = 0x15, CRC_START = 0x43 };
constexpr int kBlock = 133;  // SOH, number, complement, 128 data, CRC high, CRC low
constexpr int kData = 128;
constexpr int kBurst = 20;  // ACKs sent ahead of the blocks

}  // namespace

uint32_t PelvarDriver::XModemBlockMs(uint32_t resp) {
  return 3 * Receiving::AnswerLimit(*this, 2 * resp, kBlock + 1);
}

int PelvarDriver::XModemCRC(unsigned char* buf, int capacity, unsigned long timeout, int* nblocks) {
  _devdef* dev = curDev;
  const auto put = [this](unsigned char b) {
    reqStamp = ts::TickCount();
    Vwrite(&b, 1);
  };
  int block = 1, tries = 3, ahead = 1;
  const auto fail = [&](int code) {
    *nblocks = block - 1;
    return SesErr(code, "Ошибка приема");
  };
  // No transfer starts once the step's bound passed.
  if (LineLeft() == 0) {
    *nblocks = 0;
    return NoTryLeft(0);
  }
  Vctl(V_PURGE_INPUT, 0);
  DLLMessage(MSG_INFO, "Query [%02X] ", CRC_START);
  put(CRC_START);
  unsigned char b[kBlock];
  // A block that a read's deadline cut goes on in the next read: its rest
  // is never taken for the start of a block.
  int have = 0;
  for (;;) {
    // Once the step's bound passed no ACK asks for more blocks.
    if (LineLeft() == 0) return fail(-8);
    if (--ahead == 0) {
      ahead = kBurst;
      for (int i = 0; i < kBurst; ++i) put(ACK);
    }
    int r = 0;
    bool eot = false;
    // A block that does not come whole within its deadline counts as a
    // failed read.
    Receiving rx(*this, Receiving::AnswerLimit(*this, 2 * static_cast<uint32_t>(timeout), kBlock));
    while (have < kBlock) {
      if (rx.TimedOut()) {
        r = rx.NotEnded(-8, "Ошибка приема");
        break;
      }
      r = GateRead(dev, std::min(static_cast<uint32_t>(timeout), rx.Left()), b + have, kBlock - have, 0);
      if (r <= 0) break;
      have += r;
      if (b[0] == EOT) {
        eot = true;
        break;
      }
    }
    if (eot) break;
    if (have < kBlock) {
      DLLMessage(MSG_INFO, "err %d\n", r);
      if (--tries > 0) continue;
      return fail(r);
    }
    if (b[0] != SOH || b[1] != (block & 0xFF) || b[2] != 255 - b[1]) {
      DLLMessage(MSG_INFO, "bad\n");
      return fail(-10);
    }
    uint16_t crc = 0;
    for (int i = 0; i < kData; ++i) crc = UpdateCrc(b[3 + i], crc);
    if (crc != (b[131] << 8 | b[132])) {
      DLLMessage(MSG_INFO, "bad CRC\n");
      return fail(-7);
    }
    if (static_cast<long>(block) * kData > capacity) return fail(-10);
    DLLMessage(MSG_INFO, "block %d ACK\n", block);
    memcpy(buf + (block - 1) * kData, b + 3, kData);
    ++block;
    tries = 3;
    have = 0;
  }
  put(NAK);
  Sleep2(2000);
  put(ACK);
  *nblocks = block - 1;
  return block - 1;
}
