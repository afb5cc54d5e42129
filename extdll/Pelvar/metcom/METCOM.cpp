// ZxB-METCOM device behind the METCOM gateway: a command text, the whole
// answer collected into the data set, traced by line and parsed as a
// readout ('1') or a METCOM load profile ('M').
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "../Pelvar.h"
#include "../link/Link.h"
#include "times.h"

namespace {

// The longest answer to a METCOM request, in the gateway's blocks of up to
// 500 bytes.
AnswerSize MetcomSize(bool current, uint32_t from, uint32_t to) {
  AnswerSize size = current ? kReadoutAnswer : ProfileAnswer(from, to);
  size.blocks = static_cast<int>(size.bytes / 500 + 1);
  return size;
}

}  // namespace

uint32_t PelvarDriver::MetcomAnswerMs(uint32_t resp, bool current, uint32_t from, uint32_t to) {
  return AnswerDeadline(*this, 4 * resp, MetcomSize(current, from, to));
}

int PelvarDriver::ReadMETCOM(_devdef* dev, const char* command, uint32_t from, uint32_t to) {
  PelvarPlc* p = Plc(dev);
  if (!p) return 0;
  // The command carries the device number as one digit.
  if (p->DEVNUM > 9) return SesErr(-14, "METCOM: номер устройства %u вне 0..9", p->DEVNUM);
  const bool current = strcmp(command, "E3") == 0;
  const char digit = static_cast<char>('0' + p->DEVNUM);
  char text[64];
  if (current) {
    snprintf(text, sizeof text, "%s1%c", command, digit);
  } else {
    char a[16], b[16];
    FormatTime(a, "%y%m%d%H%M", from);
    FormatTime(b, "%y%m%d%H%M", to);
    snprintf(text, sizeof text, "%s0%c%s%s", command, digit, a, b);
  }
  const int w = GateWrite(dev, reinterpret_cast<const unsigned char*>(text), static_cast<int>(strlen(text)), 0, 0);
  if (w <= 0) return w < 0 ? w : SesErr(-9, "METCOM: запрос не передан");

  std::vector<unsigned char>& ds = p->dataSet;
  ds.clear();
  const uint32_t resp = static_cast<uint32_t>(dev->RESP > 0 ? dev->RESP : 7000);
  unsigned char piece[256];
  // The whole answer within the deadline and the length of the longest one
  // to what was asked (a readout, or a day of profile for each day of the
  // range), in the gateway's blocks of up to 500 bytes: one that does not
  // end is a bad answer, and nothing of it is kept.
  const AnswerSize size = MetcomSize(current, from, to);
  // No longer than what is left of the step's bound.
  Receiving rx(*this, std::min(MetcomAnswerMs(resp, current, from, to), LineLeft()));
  int r;
  for (;;) {
    if (rx.TimedOut() || ds.size() > size.bytes) {
      ds.clear();
      unended = true;
      return rx.NotEnded(-10, "Длина ответа превышает ожидаемое");
    }
    r = GateRead(dev, std::min(resp, rx.Left()), piece, sizeof piece, 0);
    if (r <= 0) break;
    const size_t want = ds.size() + static_cast<size_t>(r);
    if (want >= ds.capacity()) {
      try {
        if (want >= kDataSetCap) throw std::bad_alloc();
        ds.reserve(ds.capacity() + std::max<size_t>(static_cast<size_t>(r), 4096));
      } catch (const std::bad_alloc&) {
        ds.clear();
        ds.shrink_to_fit();
        return SesErr(-11, "realloc() error");
      }
    }
    ds.insert(ds.end(), piece, piece + r);
  }
  if (r < 0) return r;

  // The answer line by line, up to its end, a '!' or an ETX.
  const char* s = reinterpret_cast<const char*>(ds.data());
  const char* end = s + ds.size();
  while (s < end && *s != '!' && *s != 0x03) {
    const char* e = s;
    while (e < end && static_cast<unsigned char>(*e) >= 32) ++e;
    if (e == s) {
      ++s;
      continue;
    }
    DLLMessage(2, "%.*s\n", static_cast<int>(std::min<ptrdiff_t>(e - s, 511)), s);
    s = e;
    while (s < end && (*s == '\r' || *s == '\n')) ++s;
  }
  return LG_Data(dev, current ? '1' : 'M');
}
