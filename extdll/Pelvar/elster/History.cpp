// The billing sets of the Elster meters: twelve A1700 sets from the data
// set's slots, fifteen A1140 sets with a shared budget of repetitions.
#include <cstdio>

#include "../session/Steps.h"
#include "Elster.h"
#include "times.h"

namespace {

// The A1700 sets: 1, or the read that ended them.
int A1700History(PelvarDriver& d, _devdef* dev, PelvarPlc* p) {
  int r = 1;
  for (uint32_t j = 0; j < 12; j++) {
    const uint32_t reg = 543001 + 12 * j;
    // Register 11 of a set comes first because it holds the set's times. Billing in Registers.cpp
    // puts each answer at 64 * (k mod 12) in the data set, so this one starts at byte 704.
    if ((r = d.ReadData(dev, reg + 11, 39, '1')) != 1) break;
    const unsigned char* s = p->dataSet.data() + 64 * 11;
    const uint32_t times[3] = {MrkOfA1140(elster::Le32(s + 26), 0), MrkOfA1140(elster::Le32(s + 30), 0),
                               MrkOfA1140(elster::Le32(s + 35), 0)};
    char text[3][64];
    for (int i = 0; i < 3; i++) FormatTime(text[i], "%Y/%m/%d %H:%M", times[i]);
    // The second time stamps all ten values of the set.
    const uint32_t B = times[1];
    d.DLLMessage(MSG_INFO, "[%d]  %s   %s   %s   %02X\n", elster::Le16(s + 24), text[0], text[1], text[2], s[34]);

    if ((r = d.ReadData(dev, reg, 64, '1')) != 1) break;
    for (uint32_t off = 0; off < 64; off += 8) {
      // Values are paired with rows by position: rows 0 to 7 go with the first register, rows 8
      // and 9 with the second, so reordering A1700DF would misname them.
      const a1140def& row = A1700DF[off / 8];
      d.PrintV(dev, 50700100 + off, 0, row.unit, elster::Energy(p->dataSet.data() + off), B, "%s", row.name);
    }
    if ((r = d.ReadData(dev, reg + 1, 64, '1')) != 1) break;
    for (uint32_t off = 0; off < 16; off += 8) {
      const a1140def& row = A1700DF[8 + off / 8];
      d.PrintV(dev, 50700200 + off, 0, row.unit, elster::Energy(p->dataSet.data() + 64 + off), B, "%s", row.name);
    }
  }
  return r;
}

// The A1140 sets: ten repetitions of failed reads serve the whole history.
int A1140History(PelvarDriver& d, _devdef* dev, PelvarPlc* p) {
  int budget = 10;
  const auto read = [&](uint32_t reg, int bytes) {
    int r = d.ReadData(dev, reg, bytes, '1');
    while (r != 1 && budget > 0) {
      budget--;
      r = d.ReadData(dev, reg, bytes, '1');
    }
    return r;
  };
  int r = 1;
  for (uint32_t j = 0; j < 15 && r > 0; j++) {
    const uint32_t reg = 543001 + 8 * j;
    // Part 7 sets billingTime, which stamps the values of the parts after it. A time that cannot
    // be converted ends the history with r still 1.
    if ((r = read(reg + 7, 9)) != 1) break;
    if (p->billingTime == elster::kUnconvertible) break;
    p->billingTime = steps::Reduce(p->billingTime, 60, 0);
    // Part 4 must precede part 2: it fills touSources, by which TouBilling names the TOU values.
    static const struct {
      uint32_t k;
      int bytes;
    } kParts[] = {{0, 64}, {1, 64}, {4, 16}, {2, 64}};
    for (const auto& part : kParts) {
      if (budget == 0) break;
      if ((r = read(reg + part.k, part.bytes)) != 1) break;
    }
    // A part's read fails only once the budget is spent, so this check also ends the history after
    // such a failure.
    if (budget == 0) break;
  }
  return r;
}

}  // namespace

int PelvarDriver::ReadHist_A1140(_devdef* dev) {
  PelvarPlc* p = Plc(dev);
  if (!p) return 0;
  const int r = p->type == 39 ? A1140History(*this, dev, p) : A1700History(*this, dev, p);
  // The result is filed as a value of its own, whether the sets were read to the end or not.
  PrintV(dev, 54300000, 0, nullptr, r, NowSec(), "ЧТЕНИЕ СОХРАНЕННЫХ ЗНАЧЕНИЙ");
  return r;
}
