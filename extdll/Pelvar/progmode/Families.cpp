// The register decoders of the smaller programming-mode families: KASKAD,
// the ZAVEKWEB pulse reader, Elgama EPQS, EMH LZQJ-XC and Iskra.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../Codecs.h"
#include "../readout/Obis.h"
#include "ProgMode.h"
#include "times.h"

namespace progmode {

// Turns one programming-mode answer into an identity check, a clock check or published values,
// with one function per meter family. Serials go to IdentRule, clock times to ClockRule and
// readings to PrintLG, while malformed data leaves through SesErr. Where a family has several
// registers, the register numbers in the Answer select the branch, and a register without a branch
// returns 1. Some branches leave state on the PelvarPlc for a later answer: the EPQS model
// accompanies the serial check, and the Iskra date completes the Iskra time, so those registers
// have to be read in that order.
int Kaskad(PelvarDriver& d, const Answer& a) {
  if (a.func == 4 && a.reg == 0) {
    if (a.n != 7) return d.SesErr(-10, "Len(time)!=7");
    const char* s = a.data;
    // The seven BCD bytes arrive as fourteen characters with seconds first and the year last. The
    // byte at characters 6 and 7 is skipped.
    const uint32_t t = MakeSec(Bcd2(s + 12), Bcd2(s + 10), Bcd2(s + 8), Bcd2(s + 4), Bcd2(s + 2), Bcd2(s));
    if (t == 0) return d.SesErr(-17, "date/time integrity error");
    return ClockRule(d, a.dev, t, true);
  }
  if (a.func == 0x101) {
    d.DLLMessage(MSG_INFO, "%f", a.number);
    d.PrintLG(a.dev, a.reg, 0, 0, a.number, a.now);
  }
  return 1;
}

int PulseReader(PelvarDriver& d, const Answer& a) {
  PelvarPlc* p = a.p;
  // The serial is built from the configured DEVNUM, not taken from the answer: DEVNUM 12 gives
  // ZAVEKWEB0012.
  snprintf(p->serial, sizeof p->serial, "ZAVEKWEB%04u", p->DEVNUM);
  if (const int r = IdentRule(d, a.dev, nullptr); r <= 0) return r;
  // Each counter takes four bytes, that is eight hexadecimal characters. With a.n = 8 and a.arg =
  // 4 the loop publishes two values, with arguments 4 and 5, named channels 05 and 06.
  for (int i = 0; i < a.n / 4; i++) {
    const uint32_t counter = static_cast<uint32_t>(Hex2Int64(a.data + 8 * i, 8));
    char name[64];
    snprintf(name, sizeof name, "Параметр %02u канал %02d", a.reg + 1, a.arg + i + 1);
    p->ovUnit = nullptr;
    p->ovPeriod = 0;
    p->ovName = name;
    d.PrintLG(a.dev, a.reg + 1, static_cast<uint32_t>(a.arg + i), 0, counter, a.now);
  }
  return 1;
}

int Epqs(PelvarDriver& d, const Answer& a) {
  PelvarPlc* p = a.p;
  unsigned char obis[6];
  Memind2Cosem(a.reg, obis);
  int c, dd, e;
  // The answer repeats the C.D.E of its register. Comparing it with the code derived from a.reg
  // keeps the answer of another register from being decoded as this one.
  if (sscanf(a.block + 1, "%d.%d.%d", &c, &dd, &e) != 3 || c != obis[2] || dd != obis[3] || e != obis[4])
    return d.SesErr(-10, "Неправильный формат ответа C.D.E(data)");
  if (a.reg == EPQS2Memind(96, 1, 4)) {
    unsigned char b[4];
    if (!isxdigit(static_cast<unsigned char>(a.data[0])) || !Hex2Bin(b, 4, a.data))
      return d.SesErr(-10, "Не hex-цифры!");
    snprintf(p->serial, sizeof p->serial, "%.3s%06u", p->manufacturer, BCD2Int(b, 4));
    // The model passed here is whatever p->model holds now; the 96.1.6 branch below fills it.
    return IdentRule(d, a.dev, p->model);
  }
  if (a.reg == EPQS2Memind(96, 1, 6)) {
    unsigned char text[512];
    const int n = a.n < static_cast<int>(sizeof text) ? a.n : static_cast<int>(sizeof text);
    if (!Hex2Bin(text, n, a.data)) return d.SesErr(-10, "Не hex-цифры!");
    // Trailing blanks are cut from the end. The comparison uses signed char, so bytes from 0x80 up
    // are cut there too, along with spaces and control codes.
    int k = n;
    while (k > 0 && static_cast<signed char>(text[k - 1]) <= 0x20) k--;
    const int keep = k < static_cast<int>(sizeof p->model) ? k : static_cast<int>(sizeof p->model) - 1;
    memcpy(p->model, text, static_cast<size_t>(keep));
    p->model[keep] = 0;
    return 1;
  }
  if (a.reg == EPQS2Memind(1, 0, 0)) {
    // The time stands in the second pair of parentheses, after the status, so the search starts
    // from the data of the first.
    const char* second = strchr(a.data, '(');
    int y, mo, dy, h, mi, s;
    if (!second || sscanf(second + 1, "%02d-%02d-%02d %02d:%02d:%02d", &y, &mo, &dy, &h, &mi, &s) != 6)
      return d.SesErr(-10, "Неправильный формат ответа 1.0.0(статус)(YY-MM-DD HH:MM:SS)");
    const uint32_t t = MakeSec(y, mo, dy, h, mi, s);
    if (t == 0) return d.SesErr(-17, "date/time integrity error");
    return ClockRule(d, a.dev, t, false);
  }
  return 1;
}

int Lzqj(PelvarDriver& d, const Answer& a) {
  char data[64];
  DataText(a, data, sizeof data);
  if (a.reg == 0xC003) {
    int f[6];
    // Data that does not start with twelve digits is accepted without a clock check; twelve digits
    // that form no valid date are an error.
    if (strlen(data) < 12 || !Digits(data, 12) ||
        sscanf(data, "%02d%02d%02d%02d%02d%02d", &f[0], &f[1], &f[2], &f[3], &f[4], &f[5]) != 6)
      return 1;
    const uint32_t t = MakeSec(f[0], f[1], f[2], f[3], f[4], f[5]);
    if (t == 0) return d.SesErr(-17, "date/time integrity error");
    return ClockRule(d, a.dev, t, false);
  }
  if (a.reg == 0 && a.arg == 0 && a.func == 0) {
    // Reading the text as a number drops leading zeros before padding to eight digits: 0012345
    // becomes EMH00012345.
    snprintf(a.p->serial, sizeof a.p->serial, "EMH%08ld", strtol(data, nullptr, 10));
    return IdentRule(d, a.dev, nullptr);
  }
  return 1;
}

int Iskra(PelvarDriver& d, const Answer& a) {
  PelvarPlc* p = a.p;
  // Kept on the PelvarPlc because date and time come in separate answers: 0.9.2 fills elements 0
  // to 3, and 0.9.1 adds 4 to 6 and converts the whole.
  int32_t* part = p->iskraDate;  // DST flag, year, month, day, hour, minute, second
  char data[64];
  DataText(a, data, sizeof data);
  const int len = static_cast<int>(strlen(data));
  char key[48];
  snprintf(key, sizeof key, "%u.%d.%u", a.reg, a.arg, a.func);
  if (strcmp(key, "0.0.0") == 0) {
    // The serial holds eight characters: a longer value keeps its last eight.
    const char* tail = len > 8 ? data + len - 8 : data;
    const int n = len > 8 ? 8 : len;
    // A short serial is padded on the left: 12345 becomes ISK00012345, while 1234567890 becomes
    // ISK34567890.
    snprintf(p->serial, sizeof p->serial, "ISK%.*s%s", 8 - n, "00000000", tail);
    return IdentRule(d, a.dev, nullptr);
  }
  if (strcmp(key, "0.9.1") == 0) {
    if (len != 6 || !Digits(data, 6)) return d.SesErr(-10, "Не распознано время (HHMMSS)");
    sscanf(data, "%02d%02d%02d", &part[4], &part[5], &part[6]);
    const uint32_t t = MakeSec2(part[1], part[2], part[3], part[4], part[5], part[6], part[0]);
    if (t == 0) return d.SesErr(-17, "date/time integrity error");
    return ClockRule(d, a.dev, t, false);
  }
  if (strcmp(key, "0.9.2") == 0) {
    // -1 stands for an unknown DST flag and remains for a six-digit date. A seven-digit date
    // carries the flag as its first digit.
    part[0] = -1;
    if (len == 6 && Digits(data, 6)) {
      sscanf(data, "%02d%02d%02d", &part[1], &part[2], &part[3]);
    } else if (len == 7 && Digits(data, 7)) {
      sscanf(data, "%01d%02d%02d%02d", &part[0], &part[1], &part[2], &part[3]);
    } else {
      return d.SesErr(-10, "Не распознана дата (YYMMDD)");
    }
    return 1;
  }
  return 1;
}

}  // namespace progmode
