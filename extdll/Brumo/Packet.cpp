// C12.18 packets: the request wrapped, sent, acknowledged and retried; the
// answer's packets collected, checked, acknowledged and joined.
#include <algorithm>
#include <cstring>
#include <memory>

#include "Brumo.h"
#include "Clock.h"

namespace {

constexpr unsigned char kStart = 0xEE;
constexpr unsigned char kAck = 0x06;
constexpr unsigned char kMultiPacket = 0x80;
constexpr unsigned char kToggle = 0x20;

}  // namespace

bool PacketJoin::CrcOk(const unsigned char* p, int n) {
  if (n < kHeader + 2) return false;
  const uint16_t crc = crc16(p, n - 2);
  return p[n - 2] == (crc >> 8) && p[n - 1] == (crc & 0xFF);
}

PacketJoin::Result PacketJoin::Add(const unsigned char* p, int n) {
  const int seq = p[3];
  const int len = n - kHeader - 2;
  if (last_ >= 0) {
    // Inside a multi-packet answer the numbers count down to 0.
    if (seq == last_) return kRepeat;
    if (seq != last_ - 1) return kBreak;
  }
  if (len > cap_ - total_) return kTooLong;
  memcpy(out_ + total_, p + kHeader, static_cast<size_t>(len));
  total_ += len;
  const bool more = (p[2] & kMultiPacket) && seq != 0;
  last_ = more ? seq : -1;
  return more ? kMore : kDone;
}

int BrumoDriver::SendPacket(const unsigned char* request, int length, unsigned char* answer, int secret) {
  _devdef* dev = curDev;
  BrumoPlc* p = Plc(dev);
  if (!p || length < 1 || length > kRequestMax - 8) return SesErr(-14, "Недопустимая длина запроса %d", length);

  p->control ^= kToggle;
  unsigned char pkt[kRequestMax];
  pkt[0] = kStart;
  pkt[1] = static_cast<unsigned char>(p->DEVNUM & 0xFF);
  pkt[2] = p->control;
  pkt[3] = 0;
  pkt[4] = static_cast<unsigned char>(length >> 8);
  pkt[5] = static_cast<unsigned char>(length & 0xFF);
  memcpy(pkt + 6, request, static_cast<size_t>(length));
  const uint16_t crc = crc16(pkt, length + 6);
  pkt[length + 6] = static_cast<unsigned char>(crc >> 8);
  pkt[length + 7] = static_cast<unsigned char>(crc & 0xFF);
  secret = std::clamp(secret, 0, length);
  std::unique_ptr<TraceSecret> hide;
  if (secret > 0) hide = std::make_unique<TraceSecret>(this, pkt + 6 + length - secret, secret + 2);

  std::unique_ptr<unsigned char[]> buf(new unsigned char[PacketJoin::kPacketMax]);
  PacketJoin join(answer, PacketJoin::kAnswerMax);
  const uint32_t resp = static_cast<uint32_t>(dev->RESP > 0 ? dev->RESP : 0);

  // One answer packet into buf within its own window (begun within RESP,
  // ended within that and the longest packet's bytes at the meter's speed;
  // withinMs when that is shorter): its length, or a code.
  auto collect = [&](uint32_t withinMs) -> int {
    int have = 0;
    int readError = 0;
    PieceWait piece(*this, resp, PacketJoin::kPacketMax, false);
    const uint32_t t0 = ts::TickCount();
    const auto left = [&] {
      const uint32_t spent = ts::TicksSince(t0);
      return std::min(piece.Left(), spent >= withinMs ? 0 : withinMs - spent);
    };
    for (;;) {
      if (left() == 0) break;
      Sleep2(std::min<uint32_t>(20, left()));
      const uint32_t wait = left();
      if (wait == 0) break;
      const int need = PacketJoin::Need(buf.get(), have);
      if (need > PacketJoin::kPacketMax) return SesErr(-10, "Длина ответа превышает ожидаемое");
      const int got = GateRead(dev, wait, buf.get() + have, need - have, 0);
      if (got < 1) {
        readError = got;
        break;
      }
      piece.Began();
      have += got;
      SesErr(-8, "Сообщение принято не полностью");
      if (have >= PacketJoin::kHeader && have == PacketJoin::Need(buf.get(), have)) return have;
    }
    if (readError < 0 && readError != -8 && have == 0) return readError;
    if (have > 0) {
      // The packet began: the rest of it may still come, within RESP and
      // its bytes at the meter's speed, but not past what the answer's
      // deadline had left (the request's tries keep their bound).
      const int need = std::min(PacketJoin::Need(buf.get(), have), int{PacketJoin::kPacketMax});
      const uint32_t spent = ts::TicksSince(t0);
      CutAnswer(std::min(Receiving::AnswerLimit(*this, resp, static_cast<size_t>(std::max(need - have, 1))),
                         spent >= withinMs ? 0 : withinMs - spent));
    }
    return SesErr(-8, "Сообщение принято не полностью");
  };

  int result = -8;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    DrainLineCut(dev);
    GateClear(dev, 50);
    const int w = GateWrite(dev, pkt, length + 8, 0, 0);
    if (w < 1) return SesErr(w, "Ошибка передачи");

    unsigned char ack = 0;
    const int r = GateRead(dev, resp, &ack, 1, 0);
    if (r < 1) {
      result = r;
      continue;
    }
    if (ack != kAck) {
      result = SesErr(-16, "Не получена ACK-квитанция");
      continue;
    }

    join.Reset();
    // The whole answer within its deadline: packets that never make it
    // whole (repeated ones among them) are a bad answer.
    Receiving answerRx(*this, Receiving::AnswerLimit(*this, 4 * resp, PacketJoin::kAnswerMax + PacketJoin::kPacketMax));
    for (;;) {
      if (answerRx.TimedOut()) return answerRx.NotEnded(-10, "Длина ответа превышает ожидаемое");
      // Each packet within what is left of the answer's deadline.
      const int n = collect(answerRx.Left());
      if (n < 1) {
        if (answerRx.TimedOut()) return answerRx.NotEnded(-10, "Длина ответа превышает ожидаемое");
        result = n;
        break;
      }
      if (!PacketJoin::CrcOk(buf.get(), n)) {
        result = SesErr(-7, "Ошибка передачи");
        break;
      }
      if (!p->identityKnown) {
        p->identityKnown = 1;
        if (buf[1] != (p->DEVNUM & 0xFF)) {
          DLLMessage(MSG_INFO, "ВНИМАНИЕ! используйте ключ DEVNUM=%d\n", buf[1]);
          p->DEVNUM = buf[1];
        }
      }
      const PacketJoin::Result step = join.Add(buf.get(), n);
      if (step == PacketJoin::kBreak) {
        result = SesErr(-10, "Нарушен порядок пакетов ответа");
        break;
      }
      if (step == PacketJoin::kTooLong) {
        result = SesErr(-10, "Длина ответа превышает ожидаемое");
        break;
      }
      const int a = GateWrite(dev, &kAck, 1, 0, 0);
      if (a < 1) return SesErr(a, "Ошибка передачи");
      if (step == PacketJoin::kDone) {
        if (join.total() > 0) return SesErr(join.total(), "OK");
        result = SesErr(-10, "Пустой ответ");
        break;
      }
    }
  }
  return result;
}
