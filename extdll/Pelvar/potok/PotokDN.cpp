// POTOK-DN gas meter: one gas day per request, CRC-16/MODBUS protected:
// current values, the day's averages once it is over, and its hours.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "Clock.h"
#include "../Pelvar.h"
#include "../link/Link.h"
#include "../readout/ScanUtil.h"
#include "../session/Steps.h"
#include "times.h"

namespace {

constexpr int kBodyLen = 426;  // the length field of the one layout known
constexpr int kMaxAnswer = 1024;
constexpr int kPeriodGasDay = 6;  // the kernel's operational day
constexpr int kTries = 3;
constexpr size_t kRequestBytes = 14;

float F32(const unsigned char* p) {
  uint32_t v = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
               static_cast<uint32_t>(p[3]) << 24;
  float f;
  memcpy(&f, &v, 4);
  return f;
}

const char* const kUnits[4] = {"кПа", "МПа", "grad", "m3"};

}  // namespace

namespace {

// RESP (7000 ms when unset) and the answer's bytes at the meter's speed.
uint32_t AnswerMs(PelvarDriver& d, int32_t resp) {
  return Receiving::AnswerLimit(d, static_cast<uint32_t>(resp > 0 ? resp : 7000), kBodyLen + 10);
}

}  // namespace

uint64_t PelvarDriver::PotokDayMs(uint32_t resp) {
  return kTries * (static_cast<uint64_t>(Receiving::AnswerLimit(*this, 0, kRequestBytes)) +
                   AnswerMs(*this, static_cast<int32_t>(std::min<uint32_t>(resp, INT32_MAX))));
}

uint32_t PelvarDriver::PotokGasDay(_devdef* dev, uint32_t t) { return steps::JobDay(this, dev, t, kPeriodGasDay); }

int PelvarDriver::PotokExchange(_devdef* dev, int group, int sub, uint32_t day, std::vector<unsigned char>* ans) {
  uint8_t dt[6];
  Mrk2DtTm(day, dt);  // day, month, year - 1900 ...
  unsigned char req[kRequestBytes] = {0xFF, 0xFF, 0xFF, 0x00, static_cast<unsigned char>(group), 0x00, 0x05,
                           static_cast<unsigned char>(sub), 0x00, dt[0], static_cast<unsigned char>(dt[1] - 1),
                           static_cast<unsigned char>(dt[2] % 100)};
  const uint16_t crc = CheckCRC(req + 3, 9);
  req[12] = static_cast<unsigned char>(crc);
  req[13] = static_cast<unsigned char>(crc >> 8);
  const int w = GateWrite(dev, req, sizeof req, 1, 0);
  if (w <= 0) return w;

  ans->assign(kMaxAnswer, 0);
  unsigned char* a = ans->data();
  const uint32_t resp = AnswerMs(*this, dev->RESP);
  const uint32_t t0 = ts::TickCount();
  int got = 0, need = 8;
  // An answer that began and is left: its rest may still come, for what its
  // deadline had left or its bytes' time at the meter's speed.
  const auto cut = [&](int r) {
    if (got > 0)
      CutAnswer(std::max(resp - std::min(resp, ts::TicksSince(t0)),
                         Receiving::AnswerLimit(*this, 0, static_cast<size_t>(kBodyLen + 10 - std::min(got, kBodyLen + 10)))));
    return r;
  };
  while (got < need) {
    const uint32_t used = ts::TicksSince(t0);
    if (used >= resp) break;
    const int r = GateRead(dev, resp - used, a + got, need - got, 0);
    if (r == -8) break;  // what came is checked below
    if (r < 0) return cut(r);
    const int before = got;
    got += r;
    if (before < 3 && got >= 3 && (a[0] != 0xFF || a[1] != 0xFF || a[2] != 0xFF))
      return cut(SesErr(-10, "Не распознан открывающий флаг 0xFF"));
    if (need == 8 && got >= 8) {
      const int n = a[6] | a[7] << 8;
      if (n != kBodyLen) return cut(SesErr(-4, "Неизвестная длина ответа N=%d", n));
      need = n + 10;
    }
  }
  if (got < kBodyLen + 10)  // the answer did not come whole: its rest may still come
    return cut(SesErr(-7, "ошибка контр.суммы принимаемых данных"));
  if (CheckCRC(a + 3, kBodyLen + 5) != static_cast<uint16_t>(a[kBodyLen + 8] | a[kBodyLen + 9] << 8))
    return SesErr(-7, "ошибка контр.суммы принимаемых данных");
  return 1;
}

int PelvarDriver::ReadPotokDN(_devdef* dev, int group, int sub, uint32_t day) {
  PelvarPlc* p = Plc(dev);
  if (!p) return 0;
  // The gas day holding `day` is asked by its own date and filed at its
  // start: a time between midnight and the gas day's start hour belongs to
  // the gas day begun the day before.
  const uint32_t start = PotokGasDay(dev, day);
  const uint32_t next = readout::Reduce(start, kPeriodGasDay, 1);
  // No value older than the session's look-back (MAXDAYS) is filed.
  const uint32_t oldest = p->potokOldest;
  std::vector<unsigned char> ans;
  int r = 0;
  // What the answer holds complete is what was over on the meter's clock
  // when the request went out.
  const uint32_t begun = static_cast<uint32_t>(static_cast<int64_t>(NowSec()) + p->clockOffset);
  // No try once the step's bound passed.
  for (int attempt = 0; attempt < kTries && r <= 0; ++attempt) {
    // What is left to come of an answer cut before (a bad opening or
    // length, a deadline or bound passed while it came) is not taken for
    // this one's; a drain the bound ended leaves no try.
    if (!DrainCut(dev)) return NoTryLeft(r);
    r = PotokExchange(dev, group, sub, start, &ans);
  }
  if (r <= 0) return r;
  // The meter tells no serial: one meter per line.
  snprintf(p->serial, sizeof p->serial, "POTOK%04d", 0);
  const int c = CheckDevice(dev, nullptr);
  if (c < 1) return c;

  const uint32_t now = NowSec();
  if (sub != 0) return 1;
  const uint32_t base = static_cast<uint32_t>((group * 10 + sub) * 1000);
  const unsigned char* a = ans.data();
  static const char* const kCurrent[4] = {"Газ. Перепад давления", "Газ. Абсолютное давление", "Газ. Температура",
                                          "Газ. Объём"};
  static const char* const kDaily[4] = {"Газ. Перепад давления, средн. за сутки",
                                        "Газ. Абсолютное давление, средн. за сутки", "Газ. Температура, средн. за сутки",
                                        "Газ. Объём за сутки"};
  for (int k = 0; k < 4; ++k) PrintV(dev, base + k, 0, kUnits[k], F32(a + 15 + 4 * k), now, "%s", kCurrent[k]);
  if (next <= begun && start >= oldest)
    for (int k = 0; k < 4; ++k)
      PrintV(dev, base + 4 + k, kPeriodGasDay, kUnits[k], F32(a + 418 + 4 * k), start, "%s", kDaily[k]);

  auto hour = [&](const unsigned char* rec, uint32_t h, double share) {
    if (h < oldest) return;
    for (int k = 0; k < 4; ++k) {
      // Halving a float (the volume of a repeated hour) keeps it exact.
      const float v = F32(rec + 4 * k) * (k == 3 ? static_cast<float>(share) : 1.0f);
      PrintV(dev, base + 8 + k, 3600, kUnits[k], v, h, "Почасовки//%s", kCurrent[k]);
    }
  };
  // Record k holds the local hour k of the gas day.
  const uint32_t wall0 = ToLocal(start);
  uint32_t h = start;
  for (int k = 0; k < 24 && h + 3600 <= begun && h < next; ++k) {
    const unsigned char* rec = a + 34 + 16 * k;
    if (ToLocal(h) > wall0 + 3600u * k) continue;  // the hour skipped when summer time begins
    if (ToLocal(h) == ToLocal(h + 3600)) {  // the hour repeated when summer time ends
      hour(rec, h, 0.5);
      h += 3600;
      if (h + 3600 > begun) break;
      hour(rec, h, 0.5);
    } else {
      hour(rec, h, 1.0);
    }
    h += 3600;
  }
  return 1;
}
