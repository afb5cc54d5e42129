// What the answers of EPQS meters hold, and how their values are published:
// every value under the meter's own object key (table x 100 + 10 x channel
// + tariff) through PrintV, converted by the value format the answer
// carries.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

#include "../Codecs.h"
#include "../Pelvar.h"
#include "../readout/Obis.h"
#include "IEC1142.h"
#include "times.h"

namespace {

constexpr int kMergeWords = static_cast<int>(sizeof PelvarPlc::mergeBuf / sizeof PelvarPlc::mergeBuf[0]);
static_assert(kMergeWords == 1440);
constexpr uint32_t kMissing = 0xFFFFFFFFu;
// One-shot attributes of a publication.
constexpr int kValue = 1, kNoValue = 0x11, kTotal = 5, kUnfinished = 8;

// One answer of one read, with the publishing shortcuts.
struct Epqs {
  PelvarDriver& drv;
  _devdef* dev;
  PelvarPlc* p;
  const unsigned char* d;
  int n;
  uint32_t now;  // the device's clock
  int tab;
  uint32_t P;  // the request parameter idx0 << 8 | idx1

  uint32_t U16(int k) const { return d[k] | d[k + 1] << 8; }
  uint32_t U32(int k) const { return U16(k) | U16(k + 2) << 16; }
  mltplf Format(int k) const {
    mltplf m;
    memcpy(&m, d + k, sizeof m);
    return m;
  }
  uint32_t MeterTime() const { return EmpDTime(U32(0)); }
  // Whether the answer holds the bytes the table needs; logs when not.
  bool Has(int bytes) const {
    if (n >= bytes) return true;
    drv.DLLMessage(2, "Таблица 0x%02X: ожидалось %d байт, пришло %d\n", tab, bytes, n);
    return false;
  }
  // The one-shot attribute of the next publication. A value of a period
  // the device has not ended (`running`) is filed but serves no job: its
  // job stays due, and the period's final value is read once it is over.
  void Attr(int attr, bool running = false) const {
    ExtLock g(&drv, __LINE__);
    p->ovAttr = attr;
    p->ovKeepJob = running ? 1 : 0;
  }
  // A text of up to `size` characters at d[0], cut at the answer's end.
  std::string Text(int size) const {
    const int len = std::min(size, n);
    if (len <= 0) return std::string();
    const char* s = reinterpret_cast<const char*>(d);
    return std::string(s, strnlen(s, static_cast<size_t>(len)));
  }
};

// ---- load profiles (tables 0x10 .. 0x1F)

// The records of the summer-time change day that the meter leaves empty:
// [*from, *from + *len) in positions of the day; false when the day read
// is not that day or the meter filled them.
bool SummerGap(const Epqs& a, uint32_t t0, uint32_t period, int first, int m, int* from, int* len) {
  const uint8_t* sw = a.p->summerWinter;
  uint8_t f[6];
  Mrk2DtTm(t0, f);
  if (sw[1] == 0 || f[0] != sw[1] || f[1] != sw[2]) return false;
  const int perHour = static_cast<int>(3600 / period);
  *len = perHour * sw[3];
  *from = perHour * sw[0];
  if (*len <= 0) return false;
  // The gap's records this answer holds must all be empty; an answer that
  // starts behind the gap (a later block of the day) takes it as it is.
  for (int j = std::max(*from, first); j < std::min(*from + *len, first + m); j++)
    if (a.U16(18 + 2 * (j - first)) != 0) return false;
  return true;
}

int Profile(const Epqs& a) {
  PelvarDriver& drv = a.drv;
  PelvarPlc* p = a.p;
  if (!a.Has(18)) return 1;
  const uint32_t meterTime = a.MeterTime();
  drv.CheckStdParameter(a.dev, meterTime, 500);
  const uint32_t period = a.U16(4);
  const mltplf fmt = a.Format(10);
  const int m = (a.n - 18) / 2, nBack = a.d[7];
  drv.DLLMessage(2, "K=%f nAnsw=%d NBack=%d nPer=%d nLP=%d\n", ValEPQS(1, fmt), m, nBack, a.d[6],
                 static_cast<int>(a.U16(8)));
  if (period == 0) {
    drv.DLLMessage(2, "Период профиля не известен, профиль не разбирается\n");
    return 1;
  }
  const uint32_t t0 = ReducePeriod(meterTime, 1, -static_cast<int>(a.P >> 7));
  const uint32_t end = ReducePeriod(meterTime, static_cast<int>(period), 0);
  const int c = a.tab & 7;
  char unit[32];
  DimEPQS(ChanEPQSdimLP[a.tab - 0x10], fmt, unit, sizeof unit);
  const char* kind = a.tab < 0x18 ? "мощность" : "энергия";

  const auto publish = [&](uint32_t t, uint32_t record) {
    // An interval not ended on the meter's clock: its jobs stay due.
    if (t >= end) return;
    drv.QueDel(a.dev, 1600, t);
    drv.QueDel(a.dev, 1600u + static_cast<uint32_t>(a.tab), t);
    if (record == 0xFFFF) return;
    const double v = ValEPQS(static_cast<int32_t>(record), fmt);
    drv.PrintV(a.dev, 1600, static_cast<int>(period), nullptr, 1.0, t, "Графики нагрузки//ЧТЕНИЕ ГН");
    drv.PrintV(a.dev, 1600u + static_cast<uint32_t>(a.tab), static_cast<int>(period), unit, v, t,
               "Графики нагрузки//Профиль %s %s", kind, ChanEPQS[c]);
    char when[64];
    FormatTime(when, "%m/%d %H:%M", t);
    drv.DLLMessage(2, "%s  %g\n", when, v);
  };

  const bool secondHalf = (a.P & 0x40) != 0;
  if (!secondHalf && nBack != 0) {
    // The first half of a split answer: kept until the second comes.
    p->savedBlocks = static_cast<uint8_t>(nBack);
    std::fill(std::begin(p->mergeBuf), std::end(p->mergeBuf), 0xFFFF);
    for (int i = 0; i < std::min(m, kMergeWords); i++) p->mergeBuf[i] = static_cast<uint16_t>(a.U16(18 + 2 * i));
    const uint32_t next = a.P | 0x40;
    const int r = drv.IEC1142Data(a.dev, a.tab, static_cast<int>(next >> 8), static_cast<int>(next & 0xFF));
    return r == 1 ? 1 : r;
  }
  if (secondHalf && nBack != 0) {
    const int o = p->savedBlocks - nBack - 1;
    // Both counts come from the meter: a position outside the buffer is a
    // broken answer, and nothing of it is taken.
    if (o + nBack < 0 || o + m > kMergeWords)
      return drv.SesErr(-10, "Профиль 0x%02X: позиции слияния %d..%d вне буфера", a.tab, o + nBack, o + m - 1);
    for (int i = nBack; i < m; i++) p->mergeBuf[o + i] = static_cast<uint16_t>(a.U16(18 + 2 * i));
    for (int i = 0; i < m + o; i++) publish(t0 + period * static_cast<uint32_t>(i), p->mergeBuf[i]);
    return 1;
  }
  const int first = static_cast<int>(a.P & 0x3F) * 48;
  int gapFrom = 0, gap = 0;
  if (!SummerGap(a, t0, period, first, m, &gapFrom, &gap)) gap = 0;
  for (int i = 0; i < m; i++) {
    int j = first + i;
    if (gap && j >= gapFrom) {
      if (j < gapFrom + gap) continue;
      j -= gap;
    }
    publish(t0 + period * static_cast<uint32_t>(j), a.U16(18 + 2 * i));
  }
  return 1;
}

// ---- energies (tables 0x20, 0x21, 0x31, 0x3A)

int Energy(const Epqs& a) {
  PelvarDriver& drv = a.drv;
  _devdef* dev = a.dev;
  if (a.tab == 0x3A) {
    if (!a.Has(15)) return 1;
  } else if (a.n < 19) {
    return drv.SesErr(-17, "Пустой ответ");
  } else if (a.d[4] == 0) {
    return drv.SesErr(-17, "Нет тарифов");
  }
  const int c = static_cast<int>(a.P & 7), b = static_cast<int>(a.P >> 3);
  const uint32_t tariffs = a.d[4];
  const mltplf fmt = a.Format(7);
  char unit[32];
  DimEPQS(ChanEPQSdim[c], fmt, unit, sizeof unit);
  const char* chan = ChanEPQS[c];
  const uint32_t meterTime = a.MeterTime();
  const int count = (a.n - 15) / 4;
  const uint32_t cc = 10u * static_cast<uint32_t>(c);

  if (a.tab == 0x3A) {
    drv.DLLMessage(2, "K=%f\n", ValEPQS(1, fmt));
    const uint32_t base = ReducePeriod(meterTime, 1, 1 - b);
    for (int i = 0; i < count; i++) {
      const uint32_t raw = a.U32(15 + 4 * i);
      // Stamped with the start of the next day: a day not over by the
      // device's clock has no end-of-day reading yet, only a running one.
      const uint32_t t = ReducePeriod(base, 1, i);
      const bool running = t > a.now;
      a.Attr((raw == kMissing ? kNoValue : kValue) | (running ? kUnfinished : 0), running);
      drv.PrintV(dev, 4700 + cc, 1, unit, raw == kMissing ? 0.0 : ValEPQS(static_cast<int32_t>(raw), fmt), t,
                 "Энергия %s нарастающим итогом (всего)", chan);
    }
    return 1;
  }
  if (a.tab == 0x31) drv.DLLMessage(2, "K=%f\n", ValEPQS(1, fmt));

  const int period = a.tab == 0x31 ? 1 : 2;
  uint32_t base;
  switch (a.tab) {
    case 0x20: base = ReducePeriod(meterTime, 2, 1 - b); break;
    case 0x21: base = ReducePeriod(meterTime, 2, -b); break;
    default: base = ReducePeriod(meterTime, 1, -b); break;
  }
  const uint32_t current = ReducePeriod(a.now, period, 0);
  double total = 0;
  int totalAttr = kTotal;
  for (int i = 0; i < count; i++) {
    const int j = i / static_cast<int>(tariffs);
    const uint32_t k = static_cast<uint32_t>(i) % tariffs + 1;
    if (k == 1) {
      total = 0;
      totalAttr = kTotal;
    }
    const uint32_t raw = a.U32(15 + 4 * i);
    double v = 0;
    int attr = kValue;
    if (raw == kMissing) {
      attr = kNoValue;
      totalAttr |= kUnfinished;
    } else {
      v = ValEPQS(static_cast<int32_t>(raw), fmt);
    }
    total += v;
    const bool last = k == tariffs;
    const uint32_t t0 = ReducePeriod(base, period, j);

    if (a.tab == 0x20) {
      const uint32_t t = j == b ? meterTime : t0;
      if (j != b) {
        drv.PrintV(dev, 3200, 2, nullptr, 1.0, t, "ЧТЕНИЕ ЭНЕРГИИ НА КОНЕЦ МЕСЯЦА");
        a.Attr(attr);
        drv.PrintV(dev, 3200 + cc + k, 2, unit, v, t, "Энергия %s на начало месяца (тариф %u)", chan, k);
        if (last) {
          a.Attr(totalAttr);
          drv.PrintV(dev, 3209 + cc, 2, unit, total, t, "Энергия %s на начало месяца (всего)", chan);
        }
      }
      a.Attr(attr);
      drv.PrintV(dev, 4700 + cc + k, 0, unit, v, t, "Энергия %s нарастающим итогом (тариф %u)", chan, k);
      if (last) {
        a.Attr(totalAttr);
        drv.PrintV(dev, 4709 + cc, 0, unit, total, t, "Энергия %s нарастающим итогом (всего)", chan);
      }
      continue;
    }

    // Energy of a month (0x21) or a day (0x31): a period not finished by
    // the device's clock is filed flagged and serves no job, its read mark
    // neither: its jobs stay due for the final value, filed at the same
    // time once the period is over.
    const uint32_t key = a.tab == 0x21 ? 3300 : 4900;
    const bool running = t0 >= current;
    const int flag = running ? kUnfinished : 0;
    const char* span = a.tab == 0x21 ? "месяц" : "сутки";
    a.Attr(attr | flag, running);
    drv.PrintV(dev, key + cc + k, period, unit, v, t0, "Энергия %s за %s (тариф %u)", chan, span, k);
    a.Attr(totalAttr | flag, running);
    drv.PrintV(dev, key + 9 + cc, period, unit, total, t0, "Энергия %s за %s (всего)", chan, span);
    if (!running)
      drv.PrintV(dev, key, period, nullptr, 1.0, t0, "%s",
                 a.tab == 0x21 ? "ЧТЕНИЕ ЭНЕРГИИ ЗА МЕСЯЦ" : "ЧТЕНИЕ СУТОЧНОЙ ЭНЕРГИИ");
  }
  return 1;
}

// ---- free programmable channels (tables 0x40 .. 0x4F)

int FreeChannel(const Epqs& a) {
  PelvarDriver& drv = a.drv;
  if (!a.Has(12)) return 1;
  const int h = a.tab & 0x0F;
  const uint32_t key = 6401u + static_cast<uint32_t>(a.tab);
  const unsigned char obis[6] = {1, 0, a.d[9], a.d[10], a.d[11], 255};
  char name[128];
  LN2Name(obis, name);
  if (a.n >= 20)
    drv.DLLMessage(2, "Канал%d %s K=%f nPer=%d\n", h + 1, name, ValEPQS(1, a.Format(12)), static_cast<int>(a.U16(6)));
  const uint32_t meterTime = a.MeterTime();
  const uint32_t t0 = ReducePeriod(meterTime, 1, -static_cast<int>(a.P >> 7));
  if (a.d[9] == 0xFF) {
    // The channel's own jobs are all done; the shared marker's only for the
    // day read, so that the other channels are still read on other days.
    drv.QueDel(a.dev, key, 0);
    drv.QueDelAllPeriod(a.dev, 6400, t0, 1);
    drv.DLLMessage(2, "КАНАЛ НЕ ЗАПРОГРАММИРОВАН!\n");
    return 1;
  }
  if (!a.Has(20)) return 1;
  drv.CheckStdParameter(a.dev, meterTime, 500);
  const uint32_t period = a.U16(4);
  if (period == 0) {
    drv.DLLMessage(2, "Период профиля не известен, профиль не разбирается\n");
    return 1;
  }
  const mltplf fmt = a.Format(12);
  const uint32_t end = ReducePeriod(meterTime, static_cast<int>(period), 0);
  const uint32_t first = (a.P & 0x3F) * 48;
  for (int i = 0; i < (a.n - 20) / 2; i++) {
    const uint32_t t = (first + static_cast<uint32_t>(i)) * period + t0;
    // An interval not ended on the meter's clock: its jobs stay due.
    if (t >= end) continue;
    drv.QueDel(a.dev, 6400, t);
    drv.QueDel(a.dev, key, t);
    const uint32_t record = a.U16(20 + 2 * i);
    if (record == 0x7FFF) continue;
    drv.PrintV(a.dev, 6400, static_cast<int>(period), nullptr, 1.0, t, "Графики нагрузки//ЧТЕНИЕ СВОБОДНОПРОГР.КАНАЛОВ");
    drv.PrintV(a.dev, key, static_cast<int>(period), nullptr, ValEPQS(static_cast<int16_t>(record), fmt), t,
               "Графики нагрузки//Профиль%02d %s", h + 1, name);
  }
  return 1;
}

// ---- events and states (table 0x50)

const char* const kStateBits[16] = {
    "Состояния//Фазное напряжение L1",
    "Состояния//Фазное напряжение L2",
    "Состояния//Фазное напряжение L3",
    "Состояния//Влияние магнитным полем",
    "Состояния//Неблагоприятная температура",
    "Состояния//Связь блокирована (четыре неверных пароля)",
    "Состояния//Разрешена заводсткая параметризация (нажата кнопка)",
    "Состояния//Обратная последовательность фаз",
    "Состояния//Отказ часов",
    "Состояния//Проблемы 'железа' (fatal error)",
    "Состояния//Состояние реле 1",
    "Состояния//Состояние реле 2",
    nullptr,
    nullptr,
    "Состояния//Низкое напряжение батареи",
    "Состояния//Летнее время",
};

const char* const kEventBits[16] = {
    "События//Открытие корпуса",
    nullptr,
    "События//Установка часов",
    "События//Кумуляция + обнуление",
    "События//Параметризация из сети",
    "События//Локальная параметризация",
    "События//Обнуление суточных максимальных мощностей",
    "События//Обнуление месячных максимальных мощностей",
    "События//Обнуление суточной энергии",
    "События//Обнуление месячной энергии",
    nullptr,
    "События//Ошибка не требующая reset",
    "События//Ошибка требующая reset",
    "События//Watchdog reset",
    "События//illegal operation",
    nullptr,
};

int Events(const Epqs& a) {
  PelvarDriver& drv = a.drv;
  PelvarPlc* p = a.p;
  if (!a.Has(6)) {
    p->evContinue = 0;
    return 1;
  }
  p->evLimit = static_cast<int32_t>(a.U16(4));
  drv.CheckStdParameter(a.dev, a.MeterTime(), 500);
  const int count = (a.n - 6) / 8;
  if (count == 0) p->evContinue = 0;
  for (int r = 0; r < count; r++) {
    const int at = 6 + 8 * r;
    const uint32_t packed = a.U32(at);
    // A record without a date was never written.
    if (EmpDay(packed) == 0) continue;
    const uint32_t t = EmpDTime(packed);
    if (p->evAbove) {
      // A read after the meter's clock was set back: past the first record
      // stamped after the clock, the records were written before; those at
      // or before the newest event kept were read then.
      if (p->evDone) continue;
      if (t > p->evClock) p->evPast = true;
      if (p->evPast && t <= p->evAbove) {
        p->evDone = true;
        p->evContinue = 0;
        continue;
      }
    }
    if (t < p->evOldest) p->evOldest = t;
    if (t < p->evFrom) p->evContinue = 0;
    // Outside what the read files: read by an earlier pass (or session).
    if (t < p->evFloor || t >= p->evTo) continue;
    if (!p->evPast) p->evNewest = std::max(p->evNewest, t);
    const uint32_t state = a.U16(at + 4), event = a.U16(at + 6);
    drv.PrintV(a.dev, 8001, 0, nullptr, state, t, "Разное//Слово состояний");
    for (uint32_t bit = 0; bit < 16; bit++)
      if (kStateBits[bit]) drv.PrintV(a.dev, 8030 + bit, 0, nullptr, (state >> bit) & 1, t, "%s", kStateBits[bit]);
    drv.PrintV(a.dev, 8002, 0, nullptr, event, t, "Разное//Слово событий");
    for (uint32_t bit = 0; bit < 16; bit++)
      if (kEventBits[bit] && (event >> bit & 1)) drv.PrintV(a.dev, 8010 + bit, 0, nullptr, 1.0, t, "%s", kEventBits[bit]);
  }
  return 1;
}

// ---- momentary values (table 0x70)

int Momentary(const Epqs& a) {
  if (a.P >> 8 != 2) return 1;
  if (!a.Has(96)) return 1;
  const uint32_t t = a.MeterTime();
  a.drv.CheckStdParameter(a.dev, t, 500);
  struct Group {
    int format;  // offset of its value format
    int at;  // offset of its first value
    int count;
    uint32_t key;
    const char* unit;
    const char* names[3];
  };
  static const Group kGroups[] = {
      {4, 52, 1, 11201, "Hz", {"Частота"}},
      {12, 54, 3, 11210, "V", {"Напряжение U_L1", "Напряжение U_L2", "Напряжение U_L3"}},
      {20, 60, 3, 11220, "A", {"Ток I_L1", "Ток I_L2", "Ток I_L3"}},
      {28, 66, 3, 11230, "W", {"Мощность P_L1", "Мощность P_L2", "Мощность P_L3"}},
      {28, 72, 3, 11240, "Var", {"Мощность Q_L1", "Мощность Q_L2", "Мощность Q_L3"}},
      {28, 78, 3, 11250, "VA", {"Мощность S_L1", "Мощность S_L2", "Мощность S_L3"}},
      {36, 84, 3, 11260, "", {"Cos_L1", "Cos_L2", "Cos_L3"}},
      {44, 90, 3, 11270, "V", {"Напряжение U_L12", "Напряжение U_L13", "Напряжение U_L23"}},
  };
  for (const Group& g : kGroups) {
    const mltplf fmt = a.Format(g.format);
    char unit[32];
    DimEPQS(g.unit, fmt, unit, sizeof unit);
    for (int i = 0; i < g.count; i++) {
      const int16_t raw = static_cast<int16_t>(a.U16(g.at + 2 * i));
      a.drv.PrintV(a.dev, g.key + static_cast<uint32_t>(i), 0, unit, ValEPQS(raw, fmt), t, "%s", g.names[i]);
    }
  }
  return 1;
}

// ---- parameters (table 0x80)

void SummerWinter(const Epqs& a) {
  PelvarDriver& drv = a.drv;
  uint8_t* sw = a.p->summerWinter;
  memcpy(sw, a.d, 8);
  uint8_t f[6];
  Mrk2DtTm(a.now, f);
  const int year = f[2] + 1900;
  // The date bytes are packed BCD; 0xFF leaves the European rule.
  const auto bcd = [&](int k, int otherwise) { return a.d[k] == 0xFF ? otherwise : static_cast<int>(BCD2Int(a.d + k, 1)); };
  sw[0] = static_cast<uint8_t>(bcd(0, 2));
  sw[2] = static_cast<uint8_t>(bcd(2, 3));
  sw[1] = static_cast<uint8_t>(bcd(1, GetLastSunday(year, sw[2])));
  drv.DLLMessage(2, "to summer at %02d:00 %02d/%02d shift=%d deviation=%d", sw[0], sw[1], sw[2], a.d[3], a.d[7]);
  sw[4] = static_cast<uint8_t>(bcd(4, 3));
  sw[6] = static_cast<uint8_t>(bcd(6, 10));
  sw[5] = static_cast<uint8_t>(bcd(5, GetLastSunday(year, sw[6])));
  drv.DLLMessage(2, "to winter at %02d:00 %02d/%02d", sw[4], sw[5], sw[6]);
}

int Parameters(const Epqs& a) {
  PelvarDriver& drv = a.drv;
  PelvarPlc* p = a.p;
  const int id = a.dev->id;
  switch (a.P >> 8) {
    case 0x0A:
      drv.DLLMessage(2, "TYPE=%s\n", a.Text(16).c_str());
      break;
    case 0x0B:
      drv.DLLMessage(MSG_KERNEL, "KEY=VERS ID=%d VAL=\"%s\" TYPE=S", id, Quoted(a.Text(12).c_str()).c_str());
      break;
    case 0x0C: {
      if (!a.Has(4)) return 1;
      snprintf(p->serial, sizeof p->serial, "EPQ%06u", BCD2Int(a.d, 4));
      const int r = drv.CheckDevice(a.dev, nullptr);
      if (r <= 0) return r;
      break;
    }
    case 0x0D:
      drv.DLLMessage(MSG_KERNEL, "KEY=USER ID=%d VAL=\"%s\" TYPE=S", id, Quoted(a.Text(16).c_str()).c_str());
      break;
    case 0x0E:
      drv.DLLMessage(MSG_KERNEL, "KEY=PLACE ID=%d VAL=\"%s\" TYPE=S", id, Quoted(a.Text(16).c_str()).c_str());
      break;
    case 0x12:
      if (a.Has(8)) SummerWinter(a);
      break;
    case 0x14:
      if (a.Has(2)) p->profilePeriod = static_cast<uint16_t>(a.U16(0));
      break;
    case 0x16:
      if (!a.Has(2)) break;
      p->freePeriod = static_cast<int32_t>(a.U16(0));
      drv.DLLMessage(2, "Период своб.прогр.каналов %ds\n", p->freePeriod);
      break;
    default:
      break;
  }
  return 1;
}

// ---- timers and counters (table 0x90)

int Timers(const Epqs& a) {
  static const char* const kNames[19] = {
      "Счетчики и таймеры//таймер времени работы",
      "Счетчики и таймеры//таймер батареи",
      "Счетчики и таймеры//таймер воздействия магн.полем",
      "Счетчики и таймеры//таймер работы при неблагоприятной температуре",
      "Счетчики и таймеры//счетчик прерываний напряжения",
      "Счетчики и таймеры//счетчик воздействия магн.полем",
      "Счетчики и таймеры//счетчик воздействий неблагоприятной температуры",
      "Счетчики и таймеры//счетчик рассчетных периодов",
      "Счетчики и таймеры//счетчик открытия корпуса",
      "Счетчики и таймеры//счетчик кол-ва блокировок связи",
      "Счетчики и таймеры//счетчик кол-ва установок времени",
      "Счетчики и таймеры//счетчик кол-ва сбросов аккумулированной энергии",
      "Счетчики и таймеры//счетчик кол-ва параметризаций по сети",
      "Счетчики и таймеры//счетчик кол-ва локальных параметризаций",
      "Счетчики и таймеры//счетчик кол-ва watchdog reset",
      "Счетчики и таймеры//счетчик кол-ва illegal operation",
      "Счетчики и таймеры//счетчик кол-ва ошибочных ситуаций с reset",
      "Счетчики и таймеры//счетчик кол-ва ошибочных ситуаций без reset",
      "Счетчики и таймеры//таймер общей продолжительности подстройки часов",
  };
  if (!a.Has(50)) return 1;
  const uint32_t t = a.MeterTime();
  a.drv.CheckStdParameter(a.dev, t, 500);
  for (int i = 0; i < 19; i++) {
    const double v = i < 4 ? a.U32(4 + 4 * i) : a.U16(20 + 2 * (i - 4));
    a.drv.PrintV(a.dev, 14401u + static_cast<uint32_t>(i), 0, nullptr, v, t, "%s", kNames[i]);
  }
  return 1;
}

}  // namespace

int EpqsDecode(PelvarDriver& drv, _devdef* dev, int tab, int idx0, int idx1, const unsigned char* d, int n,
               uint32_t now) {
  const Epqs a{drv, dev, PelvarDriver::Plc(dev), d, n, now, tab,
               static_cast<uint32_t>((idx0 & 0xFF) << 8 | (idx1 & 0xFF))};
  if (tab >= 0x10 && tab <= 0x1F) return Profile(a);
  if (tab >= 0x40 && tab <= 0x4F) return FreeChannel(a);
  switch (tab) {
    case 0x20: case 0x21: case 0x31: case 0x3A: return Energy(a);
    case 0x50: return Events(a);
    case 0x70: return Momentary(a);
    case 0x80: return Parameters(a);
    case 0x90: return Timers(a);
    default: return 1;
  }
}
