// The ЦBase link: a frame goes out after line silence, its answer is
// collected byte by byte and checked, and one read exchange runs up to the
// decoding of the answer's data.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "Clock.h"
#include "Zavek.h"

namespace {

constexpr uint32_t kLongestWaitMs = 120000;  // a line that never falls silent
constexpr uint32_t kGapMs = 500;  // silence that ends an answer
constexpr uint32_t kAnswerWaitMs = 10000;

uint32_t Since(uint32_t tick) { return ts::TicksSince(tick); }

}  // namespace

void ZavekDriver::WaitSilence() {
  const uint32_t revers = curDev ? static_cast<uint32_t>(std::max(curDev->REVERS, 0)) : 50;
  const uint32_t start = ts::TickCount();
  uint32_t lastByte = start;
  for (;;) {
    if (Vstat(0x202001) > 0) {
      lastByte = ts::TickCount();
      Vctl(0x202015, 0);
    } else if (revers == 0 || Since(lastByte) > revers) {
      return;
    }
    // A stop, or a step's bound that passed: nothing is sent anyway.
    if (!MaySend()) return;
    if (Since(start) >= kLongestWaitMs) {
      neverQuiet = true;
      return;
    }
    ts::SleepMs(10);
  }
}

uint32_t ZavekDriver::RequestRowMs() { return kLongestWaitMs + 2 * kAnswerWaitMs; }

void ZavekDriver::WriteBuffer() {
  // A stop, or a step's bound that the wait for silence passed, sends
  // nothing.
  if (sendLen > 0 && MaySend()) {
    TraceBytes("--> ", sendBuf, sendLen);
    if (Vwrite(sendBuf, sendLen) > 0) answerOwed = true;
  }
  sendLen = 0;
  lastSend = ts::TickCount();
  reqStamp = lastSend;
}

void ZavekDriver::SendAfterSilence() {
  WaitSilence();
  WriteBuffer();
}

int ZavekDriver::ReadAnswer(uint32_t wait) {
  answerLen = 0;
  bool hunting = true;
  // The answer begins within `wait` and is whole within as long again,
  // whatever the line keeps sending.
  Receiving rx(*this, 2 * wait);
  const uint32_t start = ts::TickCount();
  uint32_t last = start;  // of the last byte of the answer
  for (;;) {
    if (rx.Stopped()) return -5;
    if (flags.load() & DRV_LINKDOWN) return -1;
    if (rx.TimedOut()) return 0;
    unsigned char b;
    while (!rx.Over() && Vstat(0x202001) > 0 && Vread(&b, 1) == 1) {
      if (hunting) {
        if (b != 0x55) {  // noise before the start byte
          if (Since(start) >= wait) break;
          continue;
        }
        hunting = false;
      }
      last = ts::TickCount();
      if (answerLen >= kAnswerMax) {
        answerLen = 0;
        hunting = true;
        continue;
      }
      answer[answerLen++] = b;
      // The length byte and the answer code are in: the answer ends at L + 3.
      if (answerLen >= 8 && answerLen >= answer[2] + 3) {
        TraceBytes("<-- ", answer, answerLen);
        const int L = answer[2];
        return FrameSum(answer, L) == answer[L + 2] ? 1 : -7;
      }
    }
    if (rx.Stopped()) return -5;
    if (hunting ? Since(start) >= wait : Since(last) >= kGapMs) return 0;
    ts::SleepMs(20);
  }
}

int ZavekDriver::ReadPar(_devdef* dev, int param, int firstObject, int archiveIndex, int count) {
  ZavekPlc* p = Plc(dev);
  if (!p) return 0;
  const short ri = ParIndex(param);
  if (ri < 0) {
    DLLMessage(MSG_INFO, "ERR: unknown parameter\n");
    return 0;
  }
  if (p->TERM < 0) {
    DLLMessage(MSG_INFO, "ERR: unknown terminal number. Use 'TERM=n' in device decription\n");
    return 0;
  }
  const CBaseParam& row = CBaseParams[ri];
  const int lastObject = p->N + 32;
  if (firstObject + count - 1 > lastObject) count = lastObject - firstObject + 1;
  if (count < 1) {
    for (int o = firstObject; o <= 96; ++o) {
      QueDelAll(dev, CalcMemInd(param, o, 0));
      QueDelAll(dev, CalcMemInd(param, o, 1));
    }
    return 1;
  }
  DLLMessage(MSG_INFO, "Par%d_Obj%d_Ind%d_Cnt%d-->\n", param, firstObject, archiveIndex, count);
  unsigned char frame[12];
  const uint8_t seq = static_cast<uint8_t>(p->counter);
  if (!BuildRead(frame, p->TERM, row, archiveIndex, firstObject, count, seq)) {
    DLLMessage(MSG_INFO, "ERR: index too long\n");
    return 0;
  }
  ++p->counter;
  curDev = dev;
  memcpy(sendBuf, frame, sizeof frame);
  sendLen = sizeof frame;
  SendAfterSilence();
  if (ReadAnswer(kAnswerWaitMs) < 1) {
    DLLMessage(MSG_INFO, "ERR: answer absent or bad\n");
    p->lineQuality = static_cast<int32_t>(p->lineQuality * 0.95);
    return SesErr(-8, "нет ответа");
  }
  if (answer[5] != seq || answer[1] != static_cast<uint8_t>(p->TERM)) {
    DLLMessage(MSG_INFO, "ERR: answer mistake\n");
    return SesErr(-19, "коллизия ответа");
  }
  const int code = answer[7];
  if (code != 0) {
    DLLMessage(MSG_INFO, "ERR: answer code 0x%02X\n", code);
    if (code == 3 && firstObject > 32) {
      const int end = firstObject + count - 1;
      for (int o = end; o <= 96; ++o) {
        QueDelAll(dev, CalcMemInd(param, o, 0));
        QueDelAll(dev, CalcMemInd(param, o, 1));
      }
      p->N = std::max(end - 33, 0);
    }
    return 1;
  }
  DLLMessage(MSG_INFO, "OK\n");
  p->lineQuality = static_cast<int32_t>(p->lineQuality * 0.95 + 50);
  if (!p->serial[0]) snprintf(p->serial, sizeof p->serial, "ZVK%04d", p->TERM);
  p->type = CBASE_TYPE;
  const int r = CheckDevice(dev, nullptr);
  if (r < 1) return r;
  const int L = answer[2];
  return DecodeAnswer(dev, param, firstObject, archiveIndex, count, answer + 8, L + 2 - 8);
}

int ZavekDriver::SendClock(_devdef* dev, int32_t shift) {
  ZavekPlc* p = Plc(dev);
  if (!p) return 0;
  curDev = dev;
  const uint8_t seq = static_cast<uint8_t>(p->counter++);
  // The time is taken when the line allows the frame out.
  WaitSilence();
  unsigned char frame[18];
  BuildSetClock(frame, p->TERM, seq, static_cast<uint32_t>(ts::Now() + shift));
  memcpy(sendBuf, frame, sizeof frame);
  sendLen = sizeof frame;
  WriteBuffer();
  if (ReadAnswer(kAnswerWaitMs) < 1) {
    DLLMessage(MSG_INFO, "ERR: answer absent or bad\n");
    p->lineQuality = static_cast<int32_t>(p->lineQuality * 0.95);
    return 0;
  }
  return 1;
}
