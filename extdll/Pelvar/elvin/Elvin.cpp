// ELVIN date and time words, value codings, tables and the helpers of the
// readers.
#include "Elvin.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "../Codecs.h"
#include "times.h"

const int Tprm[8] = {1, 2, 3, 5, 10, 15, 30, 60};
const char* const PhOnOff[8] = {"нет", "A", "B", "A,B", "C", "A,C", "B,C", "A,B,C"};
const char EndOfDataLP_ELV[] = ")\x03";

// Date 0x3849 is year 28 and day index 73: day 74 of January 2024, less 31 and 29, gives 14 March.
// Time word 43200 makes s 86400, so the result is midnight of the next day.
uint32_t TmElvin(pkdata date, uint16_t time) {
  const int s = 2 * time;
  // The day of the year as a day of January (and a time past midnight as
  // days), carried over into months and years.
  int year = 1996 + (date >> 9), month = 1, day = (date & 0x1FF) + 1 + s / 86400;
  while (day > DTMonthLen(month, year)) {
    day -= DTMonthLen(month, year);
    if (++month > 12) {
      month = 1;
      ++year;
    }
  }
  const int rest = s % 86400;
  return MakeSec(year, month, day, rest / 3600, rest / 60 % 60, rest % 60);
}

int Tm2Elvin(unsigned long t, pkdata* date, uint16_t* time) {
  struct tm f {};
  LocalFields(static_cast<uint32_t>(t), &f);
  // tm_yday counts from 0, as the date word does. Seven bits of year reach 2123 and then wrap.
  if (date) *date = static_cast<pkdata>(((f.tm_year + 1900 - 1996) & 0x7F) << 9 | (f.tm_yday & 0x1FF));
  // Halving lets 86399 fit 16 bits as 43199; an odd second is lost.
  if (time) *time = static_cast<uint16_t>((3600 * f.tm_hour + 60 * f.tm_min + f.tm_sec) / 2);
  return 1;
}

double ElvRc0200(uint16_t x) {
  const int e = x >> 13;
  if (e == 0) return x & 0x1FFF;
  // Above exponent 0 a leading bit 0x2000 is implied: 0x4001 gives 8193 * 2 = 16386.
  return std::ldexp(0x2000 + (x & 0x1FFF), e - 1);
}

double ElvRc0220(uint16_t x) {
  // The leading bit 0x1000 is implied for every exponent: 0x9001 gives -4097.
  const double v = std::ldexp(0x1000 + (x & 0x0FFF), ((x >> 12) & 7) - 1);
  return (x & 0x8000) ? -v : v;
}

namespace elvin {

float F32(const unsigned char* b) {
  // Shifts make the result independent of the host's byte order.
  const uint32_t u = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                     static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
  float f;
  static_assert(sizeof f == sizeof u);
  memcpy(&f, &u, sizeof f);
  return f;
}

void Wire(uint16_t w, char* out) { snprintf(out, 5, "%02X%02X", w & 0xFF, w >> 8); }

int AnswerBytes(PelvarDriver& d, PelvarPlc* p, int least, std::vector<unsigned char>* out) {
  d.DLLMessage(MSG_INFO, "BCC O.K.\n");
  const std::vector<unsigned char>& ds = p->dataSet;
  const unsigned char* begin = ds.size() > 1 ? ds.data() + 1 : nullptr;
  // The search is bounded by the size, so the data needs no terminating zero.
  const void* close = begin ? memchr(begin, ')', ds.size() - 1) : nullptr;
  if (!close) return d.SesErr(-19, "')' absent");
  const int n = static_cast<int>((static_cast<const unsigned char*>(close) - begin) / 2);
  // Testing n == 0 apart from least keeps a successful return positive, which callers rely on.
  if (n == 0 || n < least) return d.SesErr(-17, "empty answer (no info)");
  d.DLLMessage(MSG_INFO, "%d bytes\n", n);
  out->assign(static_cast<size_t>(n), 0);
  if (!Hex2Bin(out->data(), n, reinterpret_cast<const char*>(begin))) return d.SesErr(-10, "Не hex-цифры!");
  return n;
}

}  // namespace elvin
