// The FLOWTEK exchange: a request, the answer collected and checked, the
// address learnt, the device checked, then the answer's data by code.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "../Pelvar.h"
#include "../link/Link.h"
#include "../session/Steps.h"
#include "Clock.h"
#include "Flowtek.h"
#include "times.h"

namespace {

// Answer frames: the length at byte 2, at least the header and the check.
constexpr Frame55 kAnswer{2, 6, 5000, 100};
// The length field is one byte and can name at most 255, which this buffer holds.
constexpr int kFrame = 256;
// 10 + 4 + 14 + 2 bytes. FlowRequestMs reckons its time from this, so it has to grow along with
// the longest data Request can build.
constexpr size_t kRequestBytes = 30;  // ten 0xFF, 0xAA, address, length, code, up to 14 data bytes, CRC

}  // namespace

namespace flowtek {

float Float(const unsigned char* b) {
  // Built by shifts, so the result does not depend on the host's byte order. The casts come first
  // because a byte of 0x80 or more shifted by 24 would overflow a signed int. The bytes 3F 80 00
  // 00 give 1.0.
  const uint32_t u = static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 |
                     static_cast<uint32_t>(b[2]) << 8 | b[3];
  float f;
  memcpy(&f, &u, sizeof f);
  return f;
}

int32_t Int(const unsigned char* b) {
  const uint32_t u = static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 |
                     static_cast<uint32_t>(b[2]) << 8 | b[3];
  return static_cast<int32_t>(u);
}

uint32_t Time(const unsigned char* b) {
  const int month = b[0], day = b[1] & 0x1F, year = b[2], hour = b[3], minute = b[4], second = b[5];
  // The five-bit mask already limits the day to 31; the length of the month is not checked here.
  // Zero is the mark for no valid time that Identification and Instant test for.
  if (month < 1 || month > 12 || day < 1 || year > 99 || hour > 23 || minute > 59 || second > 59) return 0;
  return MakeSec(year, month, day, hour, minute, second);
}

void PutTime(uint32_t t, unsigned char* out) {
  uint8_t dt[6];
  Mrk2DtTm(t, dt);  // day, month, year - 1900, hour, minute, second
  // Day and month change places between the two layouts, and the year loses its century: 2026
  // arrives as 126 and is sent as 26.
  out[0] = dt[1];
  out[1] = dt[0];
  out[2] = static_cast<unsigned char>(dt[2] % 100);
  out[3] = dt[3];
  out[4] = dt[4];
  out[5] = dt[5];
}

uint32_t Reduce(uint32_t t, int period, int shift) { return steps::Reduce(t, period, shift); }
uint32_t Now() { return steps::Now(); }

const char* PressureUnit(const PelvarPlc* p) { return p->flowPressureUnit ? "mPa" : "кгс/см2"; }

// Works from flowPos and changes nothing on the device, so FlowData can call it again for each
// attempt. A title too long for its buffer is cut.
int Request(const PelvarPlc* p, int code, char* title, int titleSize, unsigned char* data) {
  const auto named = [&](const char* text) { snprintf(title, static_cast<size_t>(titleSize), "%s", text); };
  // The title names the start: day, month, year, then the hour and minute.
  const auto dated = [&](const char* format, uint32_t t) {
    uint8_t dt[6];
    Mrk2DtTm(t, dt);
    // The daily format uses only three of the five values; snprintf ignores the surplus arguments.
    snprintf(title, static_cast<size_t>(titleSize), format, dt[0], dt[1], dt[2] + 1900, dt[3], dt[4]);
  };
  const uint32_t pos = p->flowPos;
  switch (code) {
    case 1: named("Параметры идентификации"); return 0;
    case 2: named("Статические параметры"); data[0] = 1; return 1;
    case 4: named("Мгновенные данные"); data[0] = 1; return 1;
    case 6: named("Основные расчетные данные"); data[0] = 1; return 1;
    case 0x22: named("Системные параметры"); return 0;
    case 0x10: case 0x11: {
      dated(code == 0x10 ? "Архив оперативных с %02d/%02d/%04d %02d:%02d" : "Архив вмешательств с %02d/%02d/%04d %02d:%02d",
            pos);
      // The operative archive is asked for ten intervals on from the one holding pos: 12:07 at 900
      // s gives an end of 14:30. Interventions are asked for up to the start of the day after
      // today.
      const uint32_t end = code == 0x10 ? Reduce(pos, static_cast<int>(p->flowInterval), 10) : Reduce(Now(), 1, 1);
      data[0] = 1;
      data[1] = 0;
      PutTime(pos, data + 2);
      PutTime(end, data + 8);
      return 14;
    }
    case 0x24: case 0x25: {
      const bool hourly = code == 0x25;
      dated(hourly ? "Архив почасовок с %02d/%02d/%04d %02d:00" : "Архив суточных с %02d/%02d/%04d", pos);
      const uint32_t end = hourly ? Reduce(pos, 3600, 10) : Reduce(pos, 1, 10);
      unsigned char from[6], to[6];
      PutTime(pos, from);
      PutTime(end, to);
      // PutTime writes month, day, year and hour first, so a prefix of its six bytes is enough.
      // The hourly request has 1 + 2 * 4 = 9 data bytes, the daily one 7.
      const int n = hourly ? 4 : 3;  // month, day, year and the hour of the hourly archive
      data[0] = 1;
      memcpy(data + 1, from, static_cast<size_t>(n));
      memcpy(data + 1 + n, to, static_cast<size_t>(n));
      return 1 + 2 * n;
    }
    default: title[0] = 0; return 0;
  }
}

}  // namespace flowtek

uint64_t PelvarDriver::FlowRequestMs(int tries) {
  // Takes at least one try, as FlowData does, and allows each the full wait for an answer to the
  // longest request plus the time of the answer frame.
  return static_cast<uint64_t>(std::max(tries, 1)) *
         (static_cast<uint64_t>(Receiving::AnswerLimit(*this, 0, kRequestBytes)) + Frame55Ms(kAnswer));
}

int PelvarDriver::FlowData(_devdef* dev, int code, double) {
  PelvarPlc* p = Plc(dev);
  if (!p) return SesErr(-14, "FlowData(): нет устройства");
  // Request would otherwise reduce the position by a period of zero.
  if (code == 0x10 && p->flowInterval == 0)
    return SesErr(-14, "Оперативный интервал вычислителя неизвестен");
  curDev = dev;
  const int tries = p->TRYCONN < 1 ? 1 : p->TRYCONN;
  unsigned char frame[kFrame];
  int len = 0;
  for (int attempt = 1;; ++attempt) {
    // No try once the step's bound passed; the rest of a cut answer is not
    // taken for this one's.
    if (!DrainCut(dev)) return attempt > 1 ? SesErr(len, "Не принят ответ") : NoTryLeft(0);
    char title[128];
    unsigned char data[14];
    const int n = flowtek::Request(p, code, title, sizeof title, data);
    sendLen = 0;
    Send(static_cast<char>(0xAA));
    Send(static_cast<char>(p->DEVNUM & 0xFF));
    // Place of the length byte. A finished request counts its data plus 6 here: 6 for code 1, 20
    // for code 0x10.
    Send(0);
    Send(static_cast<char>(code));
    Say(reinterpret_cast<const char*>(data), n);
    SendBCC();
    DLLMessage(MSG_INFO | MSG_VTRACE, "ЗАПРОС [%d] %s", code, title);
    len = WaitFrame55(*this, dev, kAnswer, frame);
    // The check covers all bytes but the last two and arrives low byte first. The minimum frame of
    // 6 in kAnswer keeps len - 2 within the frame. A mismatch turns len negative and so counts as
    // a failed attempt.
    if (len > 0 && CheckCRC(frame, len - 2) != (frame[len - 2] | frame[len - 1] << 8))
      len = SesErr(-7, "Ошибка контрольной суммы ответа");
    if (len > 0) break;
    DLLMessage(MSG_INFO, " - ОШИБКА %d\n", len);
    if (attempt >= tries) return SesErr(len, "Не принят ответ");
  }
  DLLMessage(MSG_INFO, " - ответ %d байт\n", len);
  // A device set to 255 takes its address from the answer. This has to precede the serial below,
  // which is made from DEVNUM.
  if (p->DEVNUM == 255) {
    p->DEVNUM = frame[1];
    DLLMessage(MSG_INFO, "DEVNUM=%u\n", p->DEVNUM);
  }
  // An empty serial marks a device not yet checked, so this runs on its first good answer; address
  // 1 becomes FLT_000001.
  if (!p->serial[0]) {
    {
      // The inner block ends the lock before CheckDevice is called.
      ExtLock g(this, __LINE__);
      snprintf(p->serial, sizeof p->serial, "FLT_%06u", p->DEVNUM);
    }
    const int r = CheckDevice(dev, nullptr);
    if (r <= 0) return r;
    DLLMessage(MSG_KERNEL, "KEY=TYPE SN=%s ID=%d VAL=ФЛОУТЕК TYPE=S", LineWord(p->SERNUMB).c_str(), dev->id);
  }
  // The answer's code is the request's plus 0x80, so 0x10 must come back as 0x90. It is compared
  // after the loop, so a wrong code is not retried.
  if (frame[3] != ((code + 0x80) & 0xFF)) return SesErr(-18, "Неправильный код функции (%d) ответа", frame[3]);
  return FlowAnswer(dev, code, frame, len);
}
