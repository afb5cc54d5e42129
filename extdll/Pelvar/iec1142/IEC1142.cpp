// The IEC 1142 table catalogue and the value codecs of the Elgama decoders.
#include "IEC1142.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "devface.h"
#include "times.h"

// The bound kIec1142Tables + 1 has to move with the rows. A row added without raising the constant
// does not compile; one removed without lowering it leaves a zeroed last element, whose null name
// IEC1142Types would then return for unknown numbers.
const iec1142tp IEC1142Tp[kIec1142Tables + 1] = {
    {0x00, "Дата и время счетчика"},
    {0x01, "Служебные параметры"},
    {0x02, "Суточный профиль, актив прямой"},
    {0x03, "Суточный профиль, актив обратный"},
    {0x04, "Суточный профиль, реактив прямой"},
    {0x05, "Суточный профиль, реактив обратный"},
    {0x06, "Суточный расход энергии по зонам"},
    {0x07, "Месячный расход энергии"},
    {0x08, "Суммарный расход энергии по зонам"},
    {0x09, "Мгновенные значения"},
    {0x0A, "Журнал"},
    {0x0B, "Журнал переключения фаз"},
    {0x0C, "Получасовая мощность"},
    {0x0D, "Максимальная мощность за сутки"},
    {0x0E, "Максимальная мощность за месяц"},
    {0x10, "Профиль мощности A+"},
    {0x11, "Профиль мощности A-"},
    {0x12, "Профиль мощности Q1"},
    {0x13, "Профиль мощности Q2"},
    {0x14, "Профиль мощности Q3"},
    {0x15, "Профиль мощности Q4"},
    {0x16, "Профиль мощности S+"},
    {0x17, "Профиль мощности S-"},
    {0x18, "Профиль энергии A+"},
    {0x19, "Профиль энергии A-"},
    {0x1A, "Профиль энергии Q1"},
    {0x1B, "Профиль энергии Q2"},
    {0x1C, "Профиль энергии Q3"},
    {0x1D, "Профиль энергии Q4"},
    {0x1E, "Профиль энергии S+"},
    {0x1F, "Профиль энергии S-"},
    {0x20, "Энергия на конец месяца"},
    {0x21, "Энергия за месяц"},
    {0x31, "Энергия за сутки"},
    {0x3A, "Энергия на конец суток (EPQSim)"},
    {0x40, "Профиль своб.прогр.канала №1"},
    {0x41, "Профиль своб.прогр.канала №2"},
    {0x42, "Профиль своб.прогр.канала №3"},
    {0x43, "Профиль своб.прогр.канала №4"},
    {0x44, "Профиль своб.прогр.канала №5"},
    {0x45, "Профиль своб.прогр.канала №6"},
    {0x46, "Профиль своб.прогр.канала №7"},
    {0x47, "Профиль своб.прогр.канала №8"},
    {0x48, "Профиль своб.прогр.канала №9"},
    {0x49, "Профиль своб.прогр.канала №10"},
    {0x4A, "Профиль своб.прогр.канала №11"},
    {0x4B, "Профиль своб.прогр.канала №12"},
    {0x4C, "Профиль своб.прогр.канала №13"},
    {0x4D, "Профиль своб.прогр.канала №14"},
    {0x4E, "Профиль своб.прогр.канала №15"},
    {0x4F, "Профиль своб.прогр.канала №16"},
    {0x50, "События и состояния"},
    {0x70, "Моментные величины"},
    {0x80, "Параметры EPQS"},
    {0x90, "Таймеры EPQS"},
    {0xFFFFFFFFu, "???"},
};

const char* IEC1142Types(int tab) {
  // The scan takes in the end row too: a tab of -1 casts to 0xFFFFFFFF, matches there and gives
  // the same name as a miss.
  for (const iec1142tp& r : IEC1142Tp)
    if (r.number == static_cast<uint32_t>(tab)) return r.name;
  return IEC1142Tp[kIec1142Tables].name;
}

uint32_t EmpDTime(uint32_t v) {
  // With a 7-bit year field, 24 gives 2024 and 99 gives 1999. Seconds are held halved, so a stored
  // 10 means 20 and odd seconds can't be expressed.
  const int y = static_cast<int>(EmpYear(v));
  return MakeSec(y < 50 ? 2000 + y : 1900 + y, static_cast<int>((v >> 21) & 0x0F), static_cast<int>(EmpDay(v)),
                 static_cast<int>((v >> 11) & 0x1F), static_cast<int>((v >> 5) & 0x3F), static_cast<int>(2 * (v & 0x1F)));
}

double ValEPQS(int32_t raw, const mltplf& m) {
  // F is the binary fraction of the multiplier: raw 1500 with W = 2, F = 0x80000000 and E = 3
  // gives 1500 * 2.5 / 1000 = 3.75. The raw value is signed, so negative readings keep their sign.
  return raw * (m.W + m.F / 4294967296.0) / std::pow(10.0, m.E);
}

char* DimEPQS(const char* unit, const mltplf& m, char* out, size_t size) {
  if (m.prefix == ' ')
    snprintf(out, size, "%s", unit);
  else
    snprintf(out, size, "%c%s", m.prefix, unit);
  return out;
}

float ExpFloat(uint32_t x) {
  // The shift brings the exponent byte down to bits 23-30 and leaves the sign bit 0, so the result
  // is never negative. 0x80400000 becomes 0x40400000, which is 3.0.
  const uint32_t bits = ((x >> 1) & 0x7F800000u) | (x & 0x007FFFFFu);
  float f;
  memcpy(&f, &bits, sizeof f);
  return f;
}

const double Mlt[20] = {1e-10, 1e-9, 1e-8, 1e-7, 1e-6, 1e-5, 1e-4, 1e-3, 1e-2, 1e-1,
                        1e0,   1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9};

double Round(double x, int digits, int mode) {
  if (digits < -9 || digits > 9) throw RoundError();
  // Index 10 holds 10^0, so digits = 2 picks 1e2 and digits = -2 picks 1e-2; the range check above
  // keeps the index within 1 to 19.
  const double m = Mlt[digits + 10];
  // Floor works towards minus infinity: with 0 digits and mode 0, 2.5 gives 3 but -2.5 gives -2.
  return std::floor(x * m + (mode == 0 ? 0.5 : 0.0)) / m;
}

uint32_t ReducePeriod(uint32_t t, int period, int shift) {
  // The pointer is loaded once, so the one tested is the one called.
  ReduceSecond_t reduce = Kernel().ReduceSecond.load();
  if (!reduce) throw TsError("ReduceSecond() is not available");
  return reduce(t, period, shift);
}

uint64_t BCD2Int64(const unsigned char* bytes, int n) {
  uint64_t v = 0;
  // Starts at the last byte: {0x34, 0x12} gives 12, then 1234. Nibbles above 9 are not rejected,
  // and nine bytes (18 digits) are the most that always fit.
  for (int i = n - 1; i >= 0; i--) v = v * 100 + (bytes[i] >> 4) * 10 + (bytes[i] & 0x0F);
  return v;
}

const char* const EN[4] = {"A+", "A-", "R+", "R-"};
const char* const ChanEPQS[8] = {"A+", "A-", "Q1", "Q2", "Q3", "Q4", "S+", "S-"};
const char* const ChanEPQSdim[8] = {"W*h", "W*h", "Var*h", "Var*h", "Var*h", "Var*h", "VA*h", "VA*h"};
// Same order as catalogue tables 0x10 to 0x1F: eight power channels, then the same eight as
// energy.
const char* const ChanEPQSdimLP[16] = {"W",     "W",     "Var",   "Var",   "Var",   "Var",  "VA",   "VA",
                                       "W*h",   "W*h",   "Var*h", "Var*h", "Var*h", "Var*h", "VA*h", "VA*h"};
const uint16_t BtMsk[16] = {0x1,   0x2,   0x4,   0x8,   0x10,  0x20,   0x40,   0x80,
                            0x100, 0x200, 0x400, 0x800, 0x1000, 0x2000, 0x4000, 0x8000};
