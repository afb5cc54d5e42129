// FLOWTEK archives: the operative, hourly and daily records and the
// interventions of one answer, and the reader that requests them window by
// window from the read position up to the present. Each of the operative,
// hourly and daily archives walks on its own: where it got to is reported
// behind its values, and the next session (a new driver instance) goes on
// there. A window whose read fails is set aside (the kernel keeps it beside
// the position, steps::SetAside) and the walk goes on with the next one; a
// later session tries it once after the rest of the walk.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "../Pelvar.h"
#include "Flowtek.h"
#include "../session/Steps.h"

namespace {

using flowtek::Float;

constexpr const char* kSaved = "Сохраненные значения";

// The parameters whose changes the computer records, by intervention code.
struct Param {
  int code;
  const char* name;
};
constexpr Param kParams[] = {
    {0, "Наименование трубопровода"},
    {1, "Плотность"},
    {2, "Молярная доля CO2"},
    {3, "Молярная доля N2"},
    {4, "Диаметр трубопровода"},
    {5, "Диаметр СУ"},
    {6, "Атмосферное давление"},
    {7, "Нижняя отсечка ПД"},
    {8, "НПИ расхода (Qmin)"},
    {9, "ВПИ расхода (Qmax)"},
    {11, "Порог переключения ПРД"},
    {12, "Тип отбора перепада давления"},
    {13, "Удельная теплота сгорания"},
    {19, "Шероховатость трубопровода"},
    {20, "Коэф. Aе для расчета Ктлр СУ"},
    {21, "Коэф. Bе для расчета Ктлр СУ"},
    {22, "Kтлр материала СУ"},
    {23, "Коэф. Cе для расчета Ктлр СУ"},
    {24, "Kтлр материала трубы"},
    {28, "Когда на летнее время (месяц, день, час)"},
    {29, "Когда на зимнее время (месяц, день, час)"},
    {30, "Время - переход на летнее"},
    {31, "Время - переход на зимнее"},
    {32, "Оперативный интервал"},
    {33, "Коэф. Aе для расчета Ктлр трубы"},
    {34, "Коэф. Bе для расчета Ктлр трубы"},
    {35, "Коэф. Cе для расчета Ктлр трубы"},
    {36, "Счетчик десятков млн. м3 объема при р.у."},
    {37, "Объем при р.у. (значение меньше 10 млн)"},
    {38, "Тип ОНТ"},
    {39, "Модель ITABAR"},
    {40, "Ширина зонда в свету"},
    {45, "Необходимость пароля для чтения данных"},
    {46, "Период калибровки АЦП при работе"},
    {47, "Период калибровки АЦП при калибровке"},
    {48, "ВПИ перепада давления"},
    {49, "НПИ давления"},
    {50, "ВПИ давления"},
    {51, "НПИ температуры"},
    {52, "ВПИ температуры"},
    {53, "Кол. импульсов на 1 м3"},
    {54, "Макс.возможное давление"},
    {55, "Расход (р.у.), при котором счетчик останавливается"},
    {56, "Макс.допускаемый расход через счетчик при р.у."},
    {57, "Макс.возможный ПД"},
    {58, "НПИ перепада давления"},
    {128, "Время (часы, минуты, секунды)"},
    {129, "Калибровочный коэф. ОНТ"},
    {130, "Период цикла опроса (расчета)"},
    {131, "Контрактный час"},
    {132, "Мин. допускаемое число Re (ОНТ)"},
    {133, "Константа коэф. расширения ОНТ"},
};

const char* ParamName(int code) {
  for (const Param& e : kParams)
    if (e.code == code) return e.name;
  return nullptr;
}

// The old and new value of an intervention in the form of its code.
void Change(int code, const unsigned char* o, const unsigned char* n, char* out, size_t size) {
  switch (code) {
    case 12: case 32: case 38: case 39: case 40: case 45: case 130: case 131:
      snprintf(out, size, "Стар.='%d' Нов.='%d'", static_cast<signed char>(o[0]), static_cast<signed char>(n[0]));
      return;
    case 36: case 46: case 47:
      snprintf(out, size, "Стар.='%d' Нов.='%d'", flowtek::Int(o), flowtek::Int(n));
      return;
    case 28: case 29:
      snprintf(out, size, "Стар.='%02d/%02d %02d:00' Нов.='%02d/%02d %02d:00'", o[0], o[1], o[2], n[0], n[1], n[2]);
      return;
    case 30: case 31: case 128:
      snprintf(out, size, "Стар.='%02d:%02d:%02d' Нов.='%02d:%02d:%02d'", o[0], o[1], o[2], n[0], n[1], n[2]);
      return;
    case 0: {
      char a[4], b[4];
      FromKOI8(a, sizeof a, o);
      FromKOI8(b, sizeof b, n);
      snprintf(out, size, "Стар.='%s' Нов.='%s'", a, b);
      return;
    }
    default:
      snprintf(out, size, "Стар.=%f Нов.=%f", Float(o), Float(n));
      return;
  }
}

// What one archive's records are and how they move the read position.
struct Kind {
  int period;  // of the published values; the operative interval when 0
  uint32_t base;  // MemInd of the temperature; +1 pressure, +3 and +4 the volumes
  const char* suffix;  // of the names
};

void Values(PelvarDriver& d, _devdef* dev, const PelvarPlc* p, const Kind& k, int period, const unsigned char* r,
            uint32_t t) {
  d.PrintV(dev, k.base, period, "град.Целс", Float(r + 21), t, "%s//Температура, %s", kSaved, k.suffix);
  d.PrintV(dev, k.base + 1, period, flowtek::PressureUnit(p), Float(r + 17), t, "%s//Давление, %s", kSaved,
           k.suffix);
  d.PrintV(dev, k.base + 3, period, "m3", Float(r + 9), t, "%s//Обьем СУ, %s", kSaved, k.suffix);
  d.PrintV(dev, k.base + 4, period, "m3", Float(r + 13), t, "%s//Обьем РУ, %s", kSaved, k.suffix);
}

}  // namespace

namespace flowtek {

int Archive(PelvarDriver& d, _devdef* dev, int code, const unsigned char* a, int len) {
  PelvarPlc* p = PelvarDriver::Plc(dev);
  const bool events = code == 0x11;
  const int n = len > 5 ? a[5] : 0;
  const int first = code == 0x24 || code == 0x25 ? 6 : 7;
  const int size = events ? 18 : 31;
  const int need = n > 0 ? first + n * size : events ? 7 : 6;
  if (len - 2 < need) return d.SesErr(-4, "Ответ на код %d: %d записей не помещаются в %d байт", code, n, len);
  if (code == 0x10 && p->flowInterval == 0) return d.SesErr(-14, "Оперативный интервал вычислителя неизвестен");
  const unsigned char* rec = a + first;
  int skipped = 0;
  if (events) {
    const uint32_t past = Now() + 100;
    if (n == 0 || a[6] == 0) p->flowPos = past;
    for (int i = 0; i < n; ++i, rec += size) {
      const uint32_t t = Time(rec);
      if (!t) {
        ++skipped;
        continue;
      }
      if (t >= p->flowPos) p->flowPos = past;
      const int c = rec[6];
      char name[64], change[160], text[256];
      const char* known = ParamName(c);
      if (known)
        snprintf(name, sizeof name, "%s", known);
      else
        snprintf(name, sizeof name, "Вмешательство, код=%d", c);
      Change(known ? c : -1, rec + 8, rec + 12, change, sizeof change);
      snprintf(text, sizeof text, "%s %s", name, change);
      d.DLLMessage(MSG_KERNEL, "DEVLOGS=%u LEV=2 CODE=%d TM=%u TEXT=\"%s\"", dev->id, c, t, Quoted(text).c_str());
    }
  } else {
    static const Kind kOper{0, 3001, "за опер.период"}, kHour{3600, 4001, "почасово"}, kDay{6, 5001, "сутки"};
    const Kind& k = code == 0x10 ? kOper : code == 0x25 ? kHour : kDay;
    const int period = code == 0x10 ? static_cast<int>(p->flowInterval) : k.period;
    if (n == 0) p->flowPos = Reduce(p->flowPos, period, 10);
    for (int i = 0; i < n; ++i, rec += size) {
      uint32_t t = Time(rec);
      if (!t) {
        ++skipped;
        continue;
      }
      if (code == 0x25) t = Reduce(t, 3600, 0);
      if (t >= p->flowPos) p->flowPos = code == 0x25 ? t + 3600 : Reduce(t, period, 1);
      Values(d, dev, p, k, period, rec, t);
    }
  }
  if (skipped) d.DLLMessage(MSG_INFO, "Пропущено записей с неверной датой: %d\n", skipped);
  return 1;
}

}  // namespace flowtek

namespace {

// The kind's jobs, every one, are done.
void DoneJobs(PelvarDriver& d, PelvarPlc* p, int kind) {
  ExtLock g(&d, __LINE__);
  for (uint32_t c = static_cast<uint32_t>(kind) * 1000; c <= static_cast<uint32_t>(kind) * 1000 + 10; ++c)
    p->jobs.Del(c, 0);
}

}  // namespace

int PelvarDriver::FlowDataLP(_devdef* dev, int kind) {
  PelvarPlc* p = Plc(dev);
  if (!p) return SesErr(-14, "FlowDataLP(): нет устройства");
  QuePack(dev);
  p->flowPos = 0;
  int code;
  switch (kind) {
    case 3: code = 0x10; break;
    case 4: code = 0x25; break;
    case 5: code = 0x24; break;
    case 6: case 7: code = 0x11; break;
    default: return SesErr(-20, "FlowDataLP(): неподдерживаемый reg=%d", kind);
  }
  if (code == 0x10 && p->flowInterval == 0)
    return SesErr(-14, "FlowDataLP(): оперативный интервал вычислителя неизвестен");
  const int period = code == 0x10 ? static_cast<int>(p->flowInterval) : code == 0x25 ? 3600 : 6;
  if (code == 0x11) {
    p->flowPos = flowtek::Reduce(flowtek::Now(), 2, -36);
  } else {
    // The oldest pending job of the kind (the snapshot is taken under the
    // lock). Unless the kernel dated it, the archive's own walk goes on
    // where the kernel keeps it, when that lies later.
    for (const QueEntry& e : p->jobs.Snapshot(true))
      if (e.id / 1000 == static_cast<uint32_t>(kind) && e.time > 1 && (!p->flowPos || e.time < p->flowPos))
        p->flowPos = e.time;
    if (p->flowPos) p->flowPos = WalkStart(dev, p->flowPos);
    if (!p->flowPos || p->ownArcJobs) p->flowPos = std::max(p->flowPos, ArchiveStart(dev, static_cast<uint32_t>(kind)));
  }
  if (!p->flowPos) p->flowPos = ReadPointer(dev);
  // A kept position after the flow computer's clock (set back, or the
  // computer's) would hold the archive's walk until the clock passed it: the
  // walk starts no later than the start of its current day (the daily
  // archive: its last accounting day over), as the day walks do, and the
  // kept position moves back there with it (ArchiveBehind), so that the
  // periods that end before the next session are read then.
  if (code != 0x11) {
    const uint32_t wanted = p->flowPos;
    p->flowPos = code == 0x24 ? steps::WalkFrom(this, dev, p->flowPos, 6, 1) : steps::WalkFrom(this, dev, p->flowPos, 1);
    if (p->flowPos < wanted) ArchiveBehind(dev, static_cast<uint32_t>(kind), p->flowPos, steps::MeterNow(this, dev));
  }
  if (code == 0x11) {
    // The interventions: one window from three years back, read whole each
    // time; a failure leaves the jobs due.
    int r = 1;
    while (p->flowPos < flowtek::Now()) {
      const uint32_t before = p->flowPos;
      r = FlowData(dev, code, 0.0);
      if (r <= 0) return r;
      if (p->flowPos <= before) p->flowPos = flowtek::Now() + 100;
    }
    DoneJobs(*this, p, kind);
    return r;
  }
  const uint32_t archive = static_cast<uint32_t>(kind);
  // A request window: ten periods from its start. A window whose read
  // failed is set aside whole and the walk goes on with the next one.
  const auto windowEnd = [&](uint32_t t) { return flowtek::Reduce(t, period, 10); };
  steps::AsideOutOfReach(this, dev, period, archive, 10);
  const std::vector<WalkDay> older = steps::AsideDays(this, dev, archive);
  std::vector<uint32_t> tried;  // windows set aside that the walk itself met
  const auto isOlder = [&](uint32_t t) {
    return std::any_of(older.begin(), older.end(), [&](const WalkDay& w) { return w.day == t; });
  };
  // The windows from `from` up to `until`, request after request: the
  // answers' records move the position on. 1, or the failed request's
  // result.
  const auto read = [&](uint32_t from, uint32_t until) {
    p->flowPos = from;
    int x = 1;
    while (p->flowPos < until) {
      const uint32_t before = p->flowPos;
      x = FlowData(dev, code, 0.0);
      if (x <= 0) return x;
      // Nothing newer than the read position came: on by one request
      // window, as after an empty answer, so that a computer repeating old
      // records cannot hold the reader.
      if (p->flowPos <= before) p->flowPos = std::max(windowEnd(before), before + 1);
    }
    return x;
  };
  bool silent = false;  // the last window met silence
  int r = 1;
  while (p->flowPos < flowtek::Now()) {
    const uint32_t before = p->flowPos;
    // What the answer holds complete is what was over on the computer's
    // clock when the request went out: the period running then may still
    // gain its record.
    const uint32_t begun = static_cast<uint32_t>(static_cast<int64_t>(flowtek::Now()) + p->clockOffset);
    const uint32_t running = flowtek::Reduce(begun, period, 0);
    // Whether the request has its time before the step's bound: more than
    // half its row (its first tries whole), as the first request of a step
    // always has.
    const bool whole = LineLeft() > FlowRequestMs(p->TRYCONN) / 2;
    unended = false;
    r = FlowData(dev, code, 0.0);
    if (r <= 0) {
      // Not asked (the bound passed), cut short by the bound (it failed as
      // the bound passed without its time: the next session asks it first,
      // with all of it), another meter, an answer that did not end
      // or a second silence in a row (the line is lost): the walk ends with
      // the window due. So does a window whose first period was still
      // running: it is asked again next time anyway.
      const uint32_t next = std::min(windowEnd(before), running);
      if (r == steps::kBoundReached || (!whole && LineLeft() == 0) || r == steps::kOtherMeter || unended ||
          (steps::Silent(r) && silent) || next <= before)
        return r;
      // Any other failure (a bad answer, a wrong check sum, silence) would
      // hold the archive's walk for ever: the window is set aside and the
      // walk goes on with the next one, before the position moves past it.
      silent = steps::Silent(r);
      if (isOlder(before)) {
        tried.push_back(before);
        steps::AsideFailed(this, dev, before, windowEnd(before), r, r == -15, archive);
      } else if (r == -15) {
        steps::GaveUp(this, before, windowEnd(before), archive);
      } else if (!steps::SetAside(this, dev, before, r, archive, windowEnd(before))) {
        return r;
      }
      p->flowPos = next;
      ArchiveReached(dev, archive, next);
      // The walk goes on past the window: its failure is the set-aside
      // list's to tell (the step ends -12 naming it, steps::WalkEnd), not
      // the walk's result, also when it was the last window the step asked.
      r = 1;
      continue;
    }
    silent = false;
    if (isOlder(before)) {
      tried.push_back(before);
      steps::AsideRead(this, dev, before, archive);
    }
    if (p->flowPos <= before) {
      // Nothing newer than the read position came (see `read`).
      p->flowPos = windowEnd(before);
      if (p->flowPos <= before) p->flowPos = flowtek::Now();
    }
    // The archive's walk got this far: the next session goes on there.
    ArchiveReached(dev, archive, std::min(p->flowPos, running));
  }
  // The windows set aside in earlier sessions, once each, after the rest of
  // the walk and within the step's bound (each read up to its end or to
  // where the walk got to, what comes first).
  const uint32_t reached = p->flowPos;
  const int x = steps::RetryAside(
      this, dev, older, tried, archive, [&] { return LineLeft() == 0; },
      [&](uint32_t t) { return read(t, std::min(windowEnd(t), reached)); }, windowEnd,
      [](int y) { return y == -15; });
  p->flowPos = reached;
  if (x == steps::kOtherMeter) return x;
  DoneJobs(*this, p, kind);
  return r;
}


