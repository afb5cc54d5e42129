// The Izodr link: commands sent byte by byte against the computer's echo,
// and the binary answer frames behind their 'F' preamble.
#include <algorithm>

#include "Clock.h"
#include "Izodr.h"
#include "../link/Link.h"

int IzodrSend(PelvarDriver* d, unsigned char cmd, unsigned char* frame, int n) {
  _devdef* dev = d->curDev;
  frame[1] = static_cast<unsigned char>((cmd / 10) & 0x0F);
  frame[2] = static_cast<unsigned char>(cmd % 10);
  frame[n++] = 0x10;
  // The command starts only when it reaches the computer whole before the
  // step's bound: the quiet before it, then each byte and its echo at the
  // computer's speed with the pause between them.
  const uint32_t revers = static_cast<uint32_t>(std::max(dev ? dev->REVERS : 0, 0));
  const long baud = std::max(Receiving::AnswerBaud(*d), 1L);
  const uint64_t byteMs = (2 * 11 * 1000 + static_cast<uint64_t>(baud) - 1) / static_cast<uint64_t>(baud);
  const uint64_t trip = revers + static_cast<uint64_t>(n) * (byteMs + d->izodrPauseMs);
  if (!d->MaySend(static_cast<uint32_t>(std::min<uint64_t>(trip, UINT32_MAX - 1)))) return d->NoTryLeft(0);
  d->Sleep2(revers);
  d->Vctl(0x202015, 0);
  for (int i = 0; i < n; ++i) {
    // A stop, or a bound the computer's slow echoes passed, ends the
    // command: no byte goes out after it.
    if (!d->MaySend()) return d->stop ? d->SesErr(-5, "break") : d->NoTryLeft(0);
    d->reqStamp = ts::TickCount();
    d->Vwrite(frame + i, 1);
    unsigned char echo = 0;
    const int r = d->WaitByte(static_cast<uint32_t>(dev ? dev->RESP : 7000), &echo, 1, 0);
    if (r <= 0) return d->SesErr(r, "Device not answer");
    if (echo != frame[i]) return d->SesErr(-10, "Неправильный %d-й эхо-символ", i + 1);
    if (i + 1 < n) d->Sleep2(d->izodrPauseMs);
  }
  // The echoes came; the command's own answer is still owed.
  d->answerOwed = true;
  return 1;
}

int PelvarDriver::WaitFFFF(unsigned char* buf, int size, uint32_t withinMs) {
  const uint32_t given = static_cast<uint32_t>(curDev ? curDev->RESP : 7000);
  const uint32_t resp = std::min(given, withinMs);
  // A frame whose length came may take its bytes at the meter's speed more.
  const uint32_t whole = std::min(Receiving::AnswerLimit(*this, given, static_cast<size_t>(size)), withinMs);
  // The frame is read byte by byte and traced as one line.
  Receiving rx(*this, whole);
  const uint32_t start = LinkMs();
  int state = 0, pos = 0, left = 0, length = 0;
  uint32_t limit = resp;
  for (;;) {
    if (state >= 5) limit = whole;
    const uint32_t spent = ts::TicksSince(start);
    if (spent >= limit) break;
    unsigned char c;
    const int r = GateRead(curDev, limit - spent, &c, 1, 0);
    if (r <= 0) return SesErr(r, "rcv error");
    if (pos >= size) return SesErr(-10, "Длина ответа превышает ожидаемое");
    buf[pos] = c;
    switch (state) {
      case 0: case 1: case 2:
        if (c == 'F') ++state;
        break;
      case 3:
        if (c != 'F') {
          pos = 1;
          state = 4;
        }
        break;
      case 4:
        if (c < 2) {
          pos = 0;
          state = 0;
        } else {
          length = left = c;
          pos = 2;
          state = 5;
        }
        break;
      case 5:
        ++pos;
        if (--left == 0) state = 6;
        break;
      case 6:
        state = 7;
        break;
      default:
        return SesErr(1, "Принято %d инф.байт", length);
    }
  }
  return SesErr(-8, "За время %d mc принято %d байт", static_cast<int>(limit), pos);
}
