// ELVIN load profiles of one day: the older form (half-hour slots of four
// channels with a status and a range factor) and the newer one (records of
// a period the meter tells, values in the 0x0200 coding).
#include <cstdio>
#include <string>
#include <vector>

#include "../MemInd.h"
#include "../progmode/ProgMode.h"
#include "../session/Steps.h"
#include "Clock.h"
#include "Elvin.h"
#include "times.h"

using elvin::U16;

namespace {

constexpr int kDay = 1;
constexpr uint32_t kHalfHour = 1800;

// Sends the request and reads its multi-block answer into the data set:
// ReadLong's result. No request once the step's bound passed (-12), and the
// rest of an answer cut short before is not taken for this one's.
int Ask(PelvarDriver& d, _devdef* dev, const char* command) {
  // No request once the step's bound passed; a cut answer's rest goes first.
  if (!d.DrainCut(dev)) return d.NoTryLeft(0);
  progmode::SendCommand(d, command);
  d.DLLMessage(MSG_INFO, "\n*** Чтение ГН : %s\n", command);
  return d.ReadLong(dev, EndOfDataLP_ELV, kProfileDayAnswer);
}

}  // namespace

int PelvarDriver::ReadLP_Elvin(_devdef* dev, uint32_t from) {
  PelvarPlc* p = Plc(dev);
  if (!p) return 0;
  if (const int r = ElvinModelCheck(dev, 0x80); r != 0) return r;
  // The meter names a day by how many days back from its own today it lies.
  const uint32_t now = steps::MeterNow(this, dev);
  int days = steps::Index(now, kDay) - steps::Index(from, kDay);
  if (days > 70) return SesErr(0, "Too far time (%d)", static_cast<int>(from));
  if (days < 0) days = 0;  // a day to come: the meter has today's at most

  char command[32];
  snprintf(command, sizeof command, "R2%c0080(%04X)", 2, static_cast<unsigned>(days));
  if (const int r = Ask(*this, dev, command); r <= 0) return r;
  std::vector<unsigned char> b;
  const int n = elvin::AnswerBytes(*this, p, 4, &b);
  if (n <= 0) return n;

  const uint32_t t = TmElvin(U16(&b[2]), U16(&b[0]));
  char text[64];
  FormatTime(text, "%y-%m-%d %H:%M", t);
  DLLMessage(MSG_INFO, "time marker %s\n", text);
  const uint32_t D = steps::Reduce(t, kDay, days == 0 ? 0 : -1);
  const uint32_t open = steps::Reduce(t, kHalfHour, 0);  // the slot still being filled
  static const double kFactor[4] = {0.1, 0.4, 1.6, 6.4};
  for (int i = 0; i < (n - 4) / 8; ++i) {
    const uint32_t T = D + kHalfHour * static_cast<uint32_t>(i);
    if (T >= open) break;
    uint16_t w[4];
    for (int j = 0; j < 4; ++j) w[j] = U16(&b[4 + 8 * i + 2 * j]);
    const int status = (w[0] >> 15) + 2 * (w[1] >> 15);
    const double factor = kFactor[(w[2] >> 15) + 2 * (w[3] >> 15)];
    PrintLG(dev, 0x80, 0, 1, status, T);
    for (uint32_t j = 0; j < 4; ++j) PrintLG(dev, 0x80, j + 1, 1, (w[j] & 0x7FFF) * factor, T);
  }
  // The day's jobs of the half hours that ended; those of the one still
  // being filled and of those to come stay due (nothing of them is written).
  for (uint32_t i = 0; i <= 4; ++i)
    steps::DayJobsOver(this, dev, Key2MemInd(0x80u << 16 | i, 1), D, kHalfHour, open);
  return 1;
}

int PelvarDriver::ReadLP_ElvinNew(_devdef* dev, uint32_t from) {
  PelvarPlc* p = Plc(dev);
  if (!p) return 0;
  const double factor = (p->elvinOptions & 0x80) ? 0.1 : 1.0;
  p->profilePeriod = kHalfHour;
  pkdata date;
  Tm2Elvin(steps::Reduce(from, kDay, 0), &date, nullptr);
  char dateText[5], count[5];
  elvin::Wire(date, dateText);
  elvin::Wire(0x0032, count);
  char command[40];
  snprintf(command, sizeof command, "R2%c0200(0000%s%s)", 2, dateText, count);
  if (const int r = Ask(*this, dev, command); r <= 0) return r;
  std::vector<unsigned char> b;
  const int n = elvin::AnswerBytes(*this, p, 8, &b);
  if (n <= 0) return n;

  const int N = U16(&b[4]);
  const int minutes = U16(&b[6]);
  if (N == 0) return SesErr(-17, "данных нет");
  // Every record would fall on the same time.
  if (minutes == 0) return SesErr(-10, "Неправильный период ГН (%d мин)", minutes);
  const uint32_t period = 60u * static_cast<uint32_t>(minutes);
  p->profilePeriod = static_cast<uint16_t>(period);
  const uint32_t T0 = steps::Reduce(TmElvin(U16(&b[2]), U16(&b[0])), static_cast<int>(period), 0);
  const int K = (n - 8) / (2 * N);
  const uint32_t open = steps::Reduce(NowSec() + static_cast<uint32_t>(p->clockOffset), static_cast<int>(period), 0);
  const unsigned char* v = &b[8];
  for (int r = 0; r < N; ++r) {
    const uint32_t T = T0 + static_cast<uint32_t>(r) * period;
    if (T >= open) break;
    char line[512];
    FormatTime(line, "%y-%m-%d %H:%M  ", T);
    std::string text = line;
    for (int c = 0; c < K; ++c, v += 2) {
      const double value = ElvRc0200(U16(v)) * factor;
      PrintLG(dev, 0x80, static_cast<uint32_t>(c + 1), 1, value, T);
      snprintf(line, sizeof line, "  %g", value);
      text += line;
    }
    DLLMessage(MSG_INFO, "%s\n", text.c_str());
  }
  return 1;
}
