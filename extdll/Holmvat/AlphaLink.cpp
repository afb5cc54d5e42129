// The ABB Alpha link: request frames with a CRC-16 (polynomial 0x1021, from
// 0, high byte first), short answer frames, data answers of one or more
// packets, the identification text, the end of a session and the PIK16
// line switch.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <string>

#include "Clock.h"
#include "Holmvat.h"
#include "TsError.h"

namespace {

constexpr uint8_t STX = 0x02;
// The packets of a data answer of at most `most` bytes: every packet but
// the last carries at least 64 data bytes (the meters' packet size).
size_t AnswerPackets(size_t most) { return most / 64 + 2; }
// A packet's bytes besides its data (header and CRC) and the request for it.
constexpr size_t kPacketOverhead = 7 + 4;
// The meter's turnaround for each packet asked for.
constexpr uint32_t kPacketTurnMs = 100;
// The longest packet: STX, command, status, a byte, the length byte, 127
// data bytes and the CRC.
constexpr size_t kPacketMost = 5 + 127 + 2;
constexpr int kChunk = 512;
constexpr uint32_t kTextReadMs = 3000;

uint16_t Crc(const unsigned char* p, int n) {
  unsigned short crc = 0;
  for (int i = 0; i < n; ++i) CalcCRC(&crc, p[i]);
  return crc;
}

}  // namespace

void HolmvatDriver::PutByte(uint8_t b) {
  CalcCRC(&sendCheck, b);
  if (sendLen < static_cast<int>(sizeof sendBuf)) sendBuf[sendLen++] = b;
}

void HolmvatDriver::PutText(const char* text, int parity) {
  for (const char* c = text; *c; ++c) PutByte(static_cast<uint8_t>(parity == 1 ? EvenParity(*c) : *c));
}

int HolmvatDriver::Flush() {
  const int r = GateWrite(curDev, sendBuf, sendLen, 1, 0);
  sendLen = 0;
  return r;
}

int HolmvatDriver::SendFrame() {
  const uint16_t crc = sendCheck;
  PutByte(static_cast<uint8_t>(crc >> 8));
  PutByte(static_cast<uint8_t>(crc & 0xFF));
  return Flush();
}

int HolmvatDriver::SendCommand(const uint8_t* bytes, int n) {
  sendLen = 0;
  sendCheck = 0;
  PutByte(STX);
  for (int i = 0; i < n; ++i) PutByte(bytes[i]);
  return SendFrame();
}

int HolmvatDriver::WaitFrame(unsigned char* buf, uint8_t command, int length) {
  int have = -1;  // bytes after STX; -1 before STX
  int L = std::clamp(length, 1, kFrameMax - 3);
  // A frame that may carry a length byte may be the longest one.
  PieceWait rx(*this, Resp(), static_cast<size_t>(L > 3 ? kFrameMax : L + 3));
  int crcBytes = 0;
  unsigned char chunk[kChunk];
  for (;;) {
    // A stop ends the session in GateRead, as every read's does.
    if (rx.TimedOut()) return SesErr(-8, "Нет ответа");
    const int r = GateRead(curDev, rx.Left(), chunk, kChunk, 0);
    if (r <= 0) return r;
    rx.Began();
    for (int i = 0; i < r; ++i) {
      const unsigned char b = chunk[i];
      if (have < 0) {
        if (b != STX) continue;
        buf[0] = b;
        have = 0;
        continue;
      }
      if (have < L) {
        if (have == 0 && command != 0xFF && b != command) return -10;
        if (have == 3) L = std::min((b & 0x7F) + 4, kFrameMax - 3);
        buf[1 + have++] = b;
        continue;
      }
      buf[1 + have + crcBytes++] = b;
      if (crcBytes == 2) {
        const uint16_t want = static_cast<uint16_t>(buf[1 + have] << 8 | buf[2 + have]);
        return Crc(buf, 1 + have) == want ? 1 : -7;
      }
    }
  }
}

uint32_t HolmvatDriver::DataAnswerLimit(size_t most) {
  const uint64_t resp = Resp();
  const size_t packets = AnswerPackets(most);
  const uint64_t wait = 2 * resp + static_cast<uint64_t>(packets) * kPacketTurnMs;
  return Receiving::AnswerLimit(*this, static_cast<uint32_t>(std::min<uint64_t>(wait, UINT32_MAX / 4)),
                                most + packets * kPacketOverhead);
}

std::vector<unsigned char> HolmvatDriver::ReceiveBlock(int* status, int maxLength, AnswerEnd* end, uint32_t withinMs,
                                                       size_t most) {
  AnswerEnd unused;
  if (!end) end = &unused;
  const uint32_t resp = Resp();
  most = std::max<size_t>(most, 1);
  const size_t limit = maxLength > 0 ? static_cast<size_t>(maxLength) : most;
  // The whole answer, every packet of it, within one deadline and the
  // packet count of the longest answer; each packet begins within RESP of
  // the call's start or of the request for it, and ends within that and the
  // longest packet's bytes at the meter's speed.
  Receiving answer(*this, std::min(DataAnswerLimit(most), withinMs), false);
  const size_t mostPackets = AnswerPackets(most);
  size_t packets = 0;
  std::optional<PieceWait> rx(std::in_place, *this, resp, kPacketMost);
  std::vector<unsigned char> held;
  // The packet being read: header (STX, command, status, fourth byte and,
  // with status 0, the length byte), data and CRC.
  enum State { Start, Command, Status, Fourth, Length, Data, Crc1, Crc2 } state = Start;
  unsigned char pkt[5 + 127 + 2];
  int n = 0, header = 0, count = 0;
  // A packet that began and did not end: what is left of it may still come,
  // and the next request's write throws it away first, so that it is never
  // read as the start of that request's answer.
  const auto noteRest = [&] {
    if (state == Start) return;
    const int whole = state >= Data ? header + count + 2 : static_cast<int>(sizeof pkt);
    GateCutRest(curDev, 0, std::max(whole - n, 1));
  };
  const auto overlong = [&] {
    noteRest();
    char text[64];
    snprintf(text, sizeof text, "Ответ длиннее %zu байт", most);
    *status = answer.NotEnded(-10, text);
    *end = AnswerEnd::Unended;
    return std::vector<unsigned char>();
  };
  const auto failed = [&](int code) {
    noteRest();
    *status = code;
    *end = AnswerEnd::Failed;
    return std::vector<unsigned char>();
  };
  bool more = false, first = true;
  unsigned char chunk[kChunk];
  try {
    for (;;) {
      if (answer.TimedOut()) return overlong();
      if (rx->TimedOut()) return failed(SesErr(-8, "Нет ответа"));
      const int r = GateRead(curDev, std::min(rx->Left(), answer.Left()), chunk, kChunk, 0);
      if (r <= 0) return failed(r);
      rx->Began();
      for (int i = 0; i < r; ++i) {
        const unsigned char b = chunk[i];
        switch (state) {
          case Start:
            if (b != STX) continue;
            n = 0;
            pkt[n++] = b;
            state = Command;
            continue;
          case Command:
            pkt[n++] = b;
            state = Status;
            continue;
          case Status:
            pkt[n++] = b;
            state = Fourth;
            continue;
          case Fourth:
            pkt[n++] = b;
            if (pkt[2] == 0) {
              state = Length;
            } else {
              header = n;
              count = 0;
              more = false;
              state = Crc1;
            }
            continue;
          case Length:
            pkt[n++] = b;
            header = n;
            count = b & 0x7F;
            more = (b & 0x80) == 0;
            state = count ? Data : Crc1;
            continue;
          case Data:
            pkt[n++] = b;
            if (n == header + count) state = Crc1;
            continue;
          case Crc1:
            pkt[n++] = b;
            state = Crc2;
            continue;
          case Crc2:
            pkt[n++] = b;
            state = Start;
            break;
        }
        // A whole packet.
        const int body = n - 2;
        if (Crc(pkt, body) != static_cast<uint16_t>(pkt[body] << 8 | pkt[body + 1])) return failed(-7);
        if (first) {
          held.insert(held.end(), pkt, pkt + body);
          first = false;
        } else {
          if (pkt[2] != 0) return failed(-18);
          held.insert(held.end(), pkt + header, pkt + body);
        }
        if (more && ++packets >= mostPackets) return overlong();
        if (more && held.size() <= limit) {
          const uint8_t next = 0x81;
          rx.reset();
          SendCommand(&next, 1);
          rx.emplace(*this, resp, kPacketMost);
          continue;
        }
        // The meter went on past every class and profile it has.
        if (more && maxLength <= 0) return overlong();
        *status = static_cast<int>(held.size());
        *end = AnswerEnd::Whole;
        std::string line;
        char item[4];
        for (unsigned char c : Shown(held.data(), static_cast<int>(held.size()))) {
          snprintf(item, sizeof item, "%02X ", c);
          line += item;
          if (line.size() > 502) {
            DLLMessage(MSG_TRACE, "<<< %s\n", line.c_str());
            line.clear();
          }
        }
        if (!line.empty()) DLLMessage(MSG_TRACE, "<<< %s\n", line.c_str());
        return held;
      }
    }
  } catch (const std::bad_alloc&) {
    return failed(-11);
  }
}

int HolmvatDriver::ReadText(char start, char* buf, char end, int maxCount) {
  int stored = 0;
  bool started = false;
  unsigned char chunk[511];
  // Each read within 3 s, the whole text within twice that and its longest
  // bytes at the meter's speed.
  Receiving rx(*this, Receiving::AnswerLimit(*this, 2 * kTextReadMs, static_cast<size_t>(std::max(maxCount, 0)) + 1));
  for (;;) {
    if (rx.TimedOut()) {
      buf[stored] = 0;
      return SesErr(-8, "Нет ответа");
    }
    const int r = GateRead(curDev, std::min(kTextReadMs, rx.Left()), chunk, sizeof chunk, 0);
    if (r <= 0) {
      buf[stored] = 0;
      return r;
    }
    for (int i = 0; i < r; ++i) {
      const char c = static_cast<char>(chunk[i] & 0x7F);
      if (!started) {
        if (c != start) continue;
        started = true;
      }
      if (stored >= maxCount) {
        buf[stored] = 0;
        return 0;
      }
      buf[stored++] = c;
      if (c == end) {
        buf[stored] = 0;
        return 1;
      }
    }
  }
}

int HolmvatDriver::EndAlphaSession(_devdef*) {
  const uint8_t terminate = 0x80;
  {
    // The meter's session ends also after a step's bound passed.
    BoundsLifted lifted(*this);
    SendCommand(&terminate, 1);
  }
  if (answers > 0)
    DLLMessage(MSG_INFO, "Время ответа, ms: min=%d avg=%d max=%d\n", static_cast<int>(shortest),
               static_cast<int>(answerSum / answers), static_cast<int>(longest));
  Sleep2(500);
  return 0;
}

int HolmvatDriver::PIK16Command(char command, int n, int p1, int p2) {
  for (int attempt = 0; attempt < 120; ++attempt) {
    // A stop sends no further command.
    if (stop.load() != 0) throw TsError("Shutdown signal in PIK16Command()");
    sendLen = 0;
    PutText("###", 0);
    sendCheck = 0;
    PutByte(STX);
    char text[32];
    snprintf(text, sizeof text, "%02d%c%02d%02d", n, command, p1, p2);
    PutText(text, 0);
    SendFrame();
    unsigned char b = 0;
    if (WaitByte(2000, &b, 1, 0) != 1) return 0;
    if (b == 'O') {
      if (WaitByte(2000, &b, 1, 0) != 1) return 0;
      if (b == 'K') return 1;
    }
    Sleep2(1000);
  }
  return 0;
}
