// ELVIN registers as the programming-mode read hands their answers over:
// energies, powers, daily and monthly archives, the power journal, the
// clock and the configuration tables; and the registers a model refuses.
#include <cstdio>
#include <cstring>
#include <vector>

#include "../Codecs.h"
#include "../progmode/ProgMode.h"
#include "../session/Steps.h"
#include "Elvin.h"
#include "times.h"

using elvin::F32;
using elvin::I32;
using elvin::U16;

namespace {

using Answer = PelvarDriver::ProgAnswer;

constexpr int kDay = 1, kMonth = 2;

// The answer's data as bytes; false (after SesErr) when a character is no
// hexadecimal digit.
bool Decode(PelvarDriver& d, const Answer& a, std::vector<unsigned char>* out) {
  out->assign(static_cast<size_t>(a.n), 0);
  if (Hex2Bin(out->data(), a.n, a.data)) return true;
  d.SesErr(-10, "Не hex-цифры!");
  return false;
}

int Energies(PelvarDriver& d, const Answer& a) {
  if (a.n != 4 && a.n != 8 && a.n != 16)
    return d.SesErr(-10, "Неправильный размер сегмента данных DataEx (%d b)\n", a.n);
  std::vector<unsigned char> b;
  if (!Decode(d, a, &b)) return -10;
  for (int i = 0; i < a.n / 4; ++i) d.PrintLG(a.dev, 0, static_cast<uint32_t>(i), 0, I32(&b[4 * i]) / a.D, a.now);
  return 1;
}

int Powers(PelvarDriver& d, const Answer& a) {
  if (a.n != 4 && a.n != 8) return d.SesErr(-10, "Неправильный размер сегмента данных DataPx (%d b)\n", a.n);
  std::vector<unsigned char> b;
  if (!Decode(d, a, &b)) return -10;
  for (int i = 0; i < a.n / 4; ++i) d.PrintLG(a.dev, 0x10, static_cast<uint32_t>(i), 0, F32(&b[4 * i]), a.now);
  return 1;
}

// The rows of four tariff counts (one or four) of a tariff answer, decoded;
// 0 after SesErr when the size or a character is wrong.
int TariffRows(PelvarDriver& d, const Answer& a, std::vector<unsigned char>* b) {
  if (a.n != 20 && a.n != 68) return d.SesErr(-10, "Неправильный размер сегмента данных CntTrf (%d b)\n", a.n);
  if (!Decode(d, a, b)) return 0;
  return (a.n - 4) / 16;
}

// 0x0040, 0x0050: the day's or month's energy by tariff at the meter's
// time stamp; with an argument, archive values of the period before it.
int DayOrMonth(PelvarDriver& d, const Answer& a) {
  std::vector<unsigned char> b;
  const int rows = TariffRows(d, a, &b);
  if (rows <= 0) return -10;
  const bool day = a.reg == 0x40;
  const uint32_t t = TmElvin(U16(&b[2]), U16(&b[0]));
  char when[64];
  FormatTime(when, "%x %X", t);
  d.DLLMessage(MSG_DEBUG, day ? "GetBlkEDay: %s\n" : "GetBlkEmm: %s\n", when);
  const bool archive = a.arg != 0;
  const uint32_t at = archive ? steps::Reduce(t, day ? kDay : kMonth, -1) : t;
  for (int k = 0; k < rows; ++k) {
    double sum = 0;
    for (int j = 0; j < 4; ++j) {
      const double v = I32(&b[4 + 16 * k + 4 * j]) / a.D;
      sum += v;
      d.PrintLG(a.dev, a.reg, static_cast<uint32_t>(4 * k + j), archive, v, at);
    }
    a.p->ovAttr = 5;
    d.PrintLG(a.dev, a.reg, static_cast<uint32_t>(16 + k), archive, sum, at);
  }
  return 1;
}

// 0x0020, 0x0044, 0x0054: energy by tariff now, at the start of a day or
// of a month some periods back.
int TariffTotals(PelvarDriver& d, const Answer& a) {
  std::vector<unsigned char> b;
  const int rows = TariffRows(d, a, &b);
  if (rows <= 0) return -10;
  uint32_t base = a.now;
  // The meter counts the days (months) back from its own clock.
  if (a.reg != 0x20)
    base = steps::Reduce(steps::MeterNow(&d, a.dev), a.reg == 0x44 ? kDay : kMonth, 1 - a.arg);
  for (int k = 0; k < rows; ++k) {
    double sum = 0;
    for (int j = 0; j < 4; ++j) {
      const double v = I32(&b[4 + 16 * k + 4 * j]) / a.D;
      sum += v;
      d.PrintLG(a.dev, 0x20, static_cast<uint32_t>(4 * k + j), 0, v, base);
    }
    if (a.reg == 0x20) continue;
    a.p->ovAttr = 2;
    d.PrintLG(a.dev, 0, static_cast<uint32_t>(k), 0, sum, base);
  }
  return 1;
}

// 0x00C0, 0x00D0: the power journal, records {time, date, status}.
int PowerJournal(PelvarDriver& d, const Answer& a) {
  const int records = a.reg == 0xC0 ? 20 : 80;
  if (a.n != 6 * records)
    return d.SesErr(-10, "'DataOnOff[%d]' size is %d, m.b. %d\n", records, a.n, 6 * records);
  std::vector<unsigned char> b;
  if (!Decode(d, a, &b)) return -10;
  const unsigned id = a.dev->id;
  for (int r = 0; r < records; ++r) {
    const unsigned char* rec = &b[6 * r];
    const uint32_t t = TmElvin(U16(rec + 2), U16(rec));
    const unsigned s = U16(rec + 4);
    char when[64];
    FormatTime(when, "%x %X", t);
    d.DLLMessage(MSG_DEBUG, "%s  %04x\n", when, s);
    if ((s & 0x0E) == 0) {
      d.PrintLG(a.dev, 0xC0, 0, 0, s ? 1 : 0, t);
      d.DLLMessage(MSG_KERNEL, "DEVLOGS=%u LEV=1 CODE=%d TM=%u TEXT=\"Питание счётчика %s\"", id,
                   static_cast<int>(12582912 + s), t, s ? "ВКЛ" : "ВЫКЛ");
      if (s == 0)
        for (uint32_t i = 1; i <= 3; ++i) d.PrintLG(a.dev, 0xC0, i, 0, 0, t);
    } else {
      for (uint32_t i = 1; i <= 3; ++i) d.PrintLG(a.dev, 0xC0, i, 0, (s >> i) & 1, t);
      d.DLLMessage(MSG_KERNEL, "DEVLOGS=%u LEV=1 CODE=%d TM=%u TEXT=\"Включены фазы %s\"", id,
                   static_cast<int>(12582912 + s), t, PhOnOff[(s >> 1) & 7]);
    }
  }
  return 1;
}

int MeterClock(PelvarDriver& d, const Answer& a) {
  if (a.n != 4) return d.SesErr(-10, "'tRTC' data size is %d, m.b. %d\n", a.n, 4);
  std::vector<unsigned char> b;
  if (!Decode(d, a, &b)) return -10;
  const uint32_t t = TmElvin(U16(&b[2]), U16(&b[0]));
  d.CheckStdParameter(a.dev, t, 500);
  char text[64];
  FormatTime(text, " Meter time %x %X\n", t);
  d.DLLMessage(MSG_INFO, "%s", text);
  return 1;
}

int UserConfig(PelvarDriver& d, const Answer& a) {
  if (a.n != 8) return d.SesErr(-10, "'tUserCfg' data size is %d, m.b. %d\n", a.n, 8);
  std::vector<unsigned char> b;
  if (!Decode(d, a, &b)) return -10;
  const int16_t dltT = static_cast<int16_t>(U16(&b[2]));
  d.DLLMessage(MSG_INFO, "UserConfig=%04X DltT=%g TGrn=%d TPmax=%d", U16(&b[0]), dltT * 0.01, b[5], b[4]);
  return 1;
}

// 0xD220: the multimeter's parameter profile: up to 16 codes and a period.
int MultimeterList(PelvarDriver& d, const Answer& a) {
  if (a.n != 48) return d.SesErr(-10, "'tListRegPrnCEE' data size is %d, m.b. %d\n", a.n, 48);
  std::vector<unsigned char> b;
  if (!Decode(d, a, &b)) return -10;
  PelvarPlc* p = a.p;
  p->multiCount = 0;
  const unsigned code = b[32];
  if (code >= sizeof Tprm / sizeof Tprm[0]) return d.SesErr(-10, "Неизвестный код периода профиля (%u)", code);
  memcpy(p->multimeter, b.data(), sizeof p->multimeter);
  uint32_t count = 0;
  for (int j = 0; j < 16; ++j) {
    const uint16_t c = U16(&b[2 * j]);
    if (c != 0 && c != 0xFFFF) ++count;
  }
  p->multimeter[32] = static_cast<unsigned char>(Tprm[code]);
  p->multiCount = count;
  d.DLLMessage(MSG_INFO, "Профиль %d параметров Мультиметра, период %d минут", static_cast<int>(count), Tprm[code]);
  return 1;
}

}  // namespace

int PelvarDriver::ElvinModelCheck(_devdef* dev, uint32_t reg) {
  const PelvarPlc* p = Plc(dev);
  if (!p || p->model[0] == 0 || p->model[1] != 'S') return 0;
  if (reg == 0x0000 || reg == 0x0010 || reg == 0xE108 || reg == 0xE109) return 0;
  return SesErr(1, "Команда не поддерживается");
}

int PelvarDriver::ElvinRegister(const ProgAnswer& a) {
  switch (a.reg) {
    case 0x0000: return Energies(*this, a);
    case 0x0010: return Powers(*this, a);
    case 0x0040: case 0x0050: return DayOrMonth(*this, a);
    case 0x0020: case 0x0044: case 0x0054: return TariffTotals(*this, a);
    case 0x00C0: case 0x00D0: return PowerJournal(*this, a);
    case 0xD000: return MeterClock(*this, a);
    case 0xD120: return UserConfig(*this, a);
    case 0xD220: return MultimeterList(*this, a);
    default: return SesErr(-14);
  }
}
