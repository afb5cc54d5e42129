// Elgama clocks over IEC 1142: setting and correction, each behind the
// mutual DES challenge (the driver's 8 bytes come back enciphered from the
// meter, the meter's 8 bytes go back enciphered from the driver).
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "../Codecs.h"
#include "../Pelvar.h"
#include "../link/Link.h"
#include "Des.h"
#include "times.h"

namespace {

// Setting and correction both send a type-dependent record with eight random bytes C in a step
// 0x03 frame. The answer brings C enciphered at offset 9 and the meter's own eight bytes at offset
// 17; these go back enciphered as R in a step 0x05 frame. Setting runs both steps, while
// correction ends after the first answer unless the type is 11.
constexpr int kAnswerMax = 256;
constexpr int kFrameMin = 11;
constexpr int kTrace = 2;

// Eight bytes from the system's random source; false when it fails.
bool Challenge(unsigned char c[8]) {
  size_t got = 0;
  // getrandom may give fewer bytes than asked or be interrupted by a signal, so the loop goes on
  // from what it has.
  while (got < 8) {
    const ssize_t n = getrandom(c + got, 8 - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

// Pairs of decimal digits as packed-BCD bytes.
int PackDigits(const char* digits, unsigned char* out) {
  int n = 0;
  // "26" becomes 0x26; an odd last digit is dropped. The text must hold digits alone.
  for (; digits[0] && digits[1]; digits += 2) out[n++] = static_cast<unsigned char>((digits[0] - '0') << 4 | (digits[1] - '0'));
  return n;
}

}  // namespace

int PelvarDriver::IEC1142Frame(_devdef* dev, int step, const unsigned char* first8, const unsigned char* second8,
                               const unsigned char* record, int recordLen) {
  PelvarPlc* p = Plc(dev);
  unsigned char address[6];
  Int2BCD(p->DEVNUM, address);
  sendLen = 0;
  // Holds the place of the length byte: with a three-byte record the frame counts 1 + 6 + 2 + 16 +
  // 3 + 2 = 30, the 0x1E the session test expects.
  Send(0);
  Say(reinterpret_cast<const char*>(address), 6);
  Send(0x10);
  Send(static_cast<char>(step));
  Say(reinterpret_cast<const char*>(first8), 8);
  Say(reinterpret_cast<const char*>(second8), 8);
  if (recordLen > 0) Say(reinterpret_cast<const char*>(record), recordLen);
  return SendBCC();
}

// The buffer must hold kAnswerMax bytes; the length byte is at most 255, so a whole frame fits.
// Clearing it first makes the bytes past a short answer read as 0, not as the previous exchange.
int PelvarDriver::IEC1142ClockAnswer(unsigned char* a, uint32_t firstMs, bool checkCrc) {
  memset(a, 0, kAnswerMax);
  // The meter's answer time (RESP) where it is longer than the exchange's
  // own waits, as for every other answer.
  const uint32_t resp = curDev ? static_cast<uint32_t>(std::max(curDev->RESP, 0)) : 0;
  int r = WaitByte(std::max(firstMs, resp), a, 1, 0);
  const int len = a[0];
  if (r > 0 && len > 1)
    r = WaitByte(Receiving::AnswerLimit(*this, std::max<uint32_t>(4000, resp), static_cast<size_t>(len - 1)), a + 1,
                 len - 1, 0);
  if (r <= 0) return SesErr(r, "Device not answer");
  // The length is tested first, since a shorter frame could put the CRC offsets before the buffer.
  if (checkCrc && (len < kFrameMin || CRC_A001(a, len - 2) != (a[len - 2] | a[len - 1] << 8)))
    return SesErr(-7, "Answer bad CRC");
  return 1;
}

int PelvarDriver::IEC1142SetTime(_devdef* dev, uint32_t t) {
  PelvarPlc* p = Plc(dev);
  if (!p) return 0;
  DLLMessage(kTrace, "УСТАНОВКА ВРЕМЕНИ\n");
  unsigned char C[8], E[8], R[8], zero[8] = {};
  if (!Challenge(C)) return SesErr(-14, "Нет случайных чисел для ключа");
  DES(C, dev->PASSW, E);

  // The time record from the local time; the weekday 1..7, Sunday 7.
  char digits[32];
  unsigned char record[12];
  int n = 0;
  if (p->type == 11) {
    record[n++] = 0x80;
    record[n++] = 0x1F;
    FormatTime(digits, "00%S%M%H0%w%d%m%y", t);
    // %w gives Sunday as 0. The weekday digit is at index 9 here and at 13 in the other format, so
    // a changed format must move its index too.
    if (digits[9] == '0') digits[9] = '7';
  } else {
    record[n++] = 0x10;
    FormatTime(digits, "%y%m%d%H%M%S0%w", t);
    if (digits[13] == '0') digits[13] = '7';
  }
  n += PackDigits(digits, record + n);

  unsigned char a[kAnswerMax];
  {
    TraceSecret hide(this, C, 8);
    const int w = IEC1142Frame(dev, 0x03, C, zero, record, n);
    if (w <= 0) return w;
    const int r = IEC1142ClockAnswer(a, 5000, true);
    if (r <= 0) return r;
  }
  if (memcmp(a + 9, E, 8) != 0) return SesErr(-15, "Устройство не подтвердило ключ NA1");
  // R must be made before the next IEC1142ClockAnswer, which clears and refills the buffer.
  DES(a + 17, dev->PASSW, R);
  {
    TraceSecret hide(this, R, 8);
    const int w = IEC1142Frame(dev, 0x05, zero, R, nullptr, 0);
    if (w <= 0) return w;
    const int r = IEC1142ClockAnswer(a, 10000, true);
    if (r <= 0) return r;
  }
  if (a[8] != 6) return SesErr(-18, "Конечный отрицательный ответ %02X", a[8]);
  return 1;
}

int PelvarDriver::IEC1142CorrTime(_devdef* dev, int c) {
  PelvarPlc* p = Plc(dev);
  if (!p) return 0;
  DLLMessage(kTrace, "СИНХРОНИЗАЦИЯ ВРЕМЕНИ\n");
  unsigned char C[8], E[8] = {}, R[8], zero[8] = {};
  if (p->type == 12) {
    memset(C, 0xFF, sizeof C);  // no challenge
  } else {
    if (!Challenge(C)) return SesErr(-14, "Нет случайных чисел для ключа");
    DES(C, dev->PASSW, E);
  }
  unsigned char record[3];
  int n = 0;
  if (p->type == 11) {
    record[n++] = 0xA0;
    record[n++] = 0x00;
    // A meter 6 seconds ahead gets 0xFA, that is -6. The cast keeps one byte, so c must lie in
    // -127..128.
    record[n++] = static_cast<unsigned char>(-c);
  } else if (p->type == 12) {
    record[n++] = 0x06;
    // Held within five seconds either way: c = 8 is cut to 5 and sent as 0xFB.
    record[n++] = static_cast<unsigned char>(-(c < -5 ? -5 : c > 5 ? 5 : c));
  } else {
    record[n++] = 0x21;
    record[n++] = static_cast<unsigned char>(-c);
  }

  unsigned char a[kAnswerMax];
  {
    TraceSecret hide(this, C, 8);
    const int w = IEC1142Frame(dev, 0x03, C, zero, record, n);
    if (w <= 0) return w;
    const int r = IEC1142ClockAnswer(a, 5000, true);
    if (r <= 0) return r;
  }
  if (a[8] != 4) return SesErr(-18, "Answer have error code %02X", a[8]);
  // For the other types code 4 completes the correction; E is compared for type 11 alone.
  if (p->type != 11) return 1;
  if (memcmp(a + 9, E, 8) != 0) return SesErr(-15, "Устройство не подтвердило ключ NA1");
  DES(a + 17, dev->PASSW, R);
  TraceSecret hide(this, R, 8);
  const int w = IEC1142Frame(dev, 0x05, zero, R, nullptr, 0);
  if (w <= 0) return w;
  // The second answer is read, not examined.
  const int r = IEC1142ClockAnswer(a, 10000, false);
  return r > 0 ? 1 : r;
}
