// The parameter catalogue and the ELVIN multimeter code table. Rows that
// follow a rule (tariff blocks, phases) are generated from it.
#include "PelvarNames.h"

#include <cstdio>

namespace {

using Rows = std::vector<pelvarnames>;

// Packs the group into the high 16 bits and the index into the low 16, so Code(6, 24) is
// 0x00060018. The index must stay below 0x10000, or its upper bits would merge into the group and
// give another row's code.
constexpr uint32_t Code(uint32_t group, uint32_t index) { return group << 16 | index; }

// The name comes by value and is moved into the row, so callers can pass a literal, a temporary or
// a reused char buffer. In these tables period is 0 for current values, 1 for daily and 2 for
// monthly ones; load graphs carry 1 for type 7 and 1800 for type 1.
void Add(Rows& r, uint16_t type, uint32_t group, uint32_t index, std::string name, const char* unit,
         int32_t period) {
  r.push_back(pelvarnames{type, Code(group, index), std::move(name), unit, period});
}

// The position is the low digit of the index in the energy groups. "total" must stay last: the
// printed number is (k + 1) % 5, which turns positions 0 to 3 into 1 to 4 and the total into 0,
// and the maximum demand loop leaves it out by stopping at four.
const char* const kTariffs[5] = {"T1", "T2", "T3", "T4", "total"};

// LZQM (type 7), also read for EMP, EMS, EPQM and GEM.
void Lzqm(Rows& r) {
  // GetPelvarName folds types 8, 12, 13 and 35 into this number, so a changed row here changes
  // what those meters show too.
  constexpr uint16_t t = 7;
  // The position in the array is the index in group 1. A text inserted in the middle would shift
  // the codes of those after it.
  static const char* const status[16] = {
      "Новое значение пропаданий питания",
      "Новое значение числа фаз",
      "Новое значение других сбоев",
      "Состоялась связь для параметрирования через опт.головку",
      "Бит4",
      "Состоялась связь для считывания данных через опт.головку",
      "Отсутствие нагрузки",
      "Магнитное поле действует на счетчик",
      "Конец периода интегрирования",
      "Конец суток",
      "Конец месяца",
      "Конец года",
      "Выполняется коррекция времени",
      "Потрачен лимит коррекции времени",
      "Плохой массив констант пользователя",
      "Часы вышли из строя",
  };
  for (uint32_t i = 0; i < 16; ++i) Add(r, t, 1, i, std::string("Слово состояния//") + status[i], "", 0);
  static const char* const channels[4] = {"P+", "P-", "Q+", "Q-"};
  // Here the channel selects the group and the index stays 0: group 4 is "Q+", taken from
  // channels[2], in kVar.
  for (uint32_t g = 2; g <= 5; ++g)
    Add(r, t, g, 0, std::string("Графики нагрузки//Канал ") + channels[g - 2], g < 4 ? "kW" : "kVar", 1);

  static const char* const energyW[4] = {"W+", "W-", "Q+", "Q-"};
  static const char* const energyA[4] = {"A+", "A-", "R+", "R-"};
  // One buffer serves the loops below. Add receives it as a std::string, which copies the text
  // before the next pass overwrites it. snprintf cuts at the buffer size in bytes, and a Cyrillic
  // letter takes two in UTF-8, so long names fill it sooner than they seem to.
  char name[160];
  // Blocks start at steps of ten though only five indexes are used in each. b = 2, k = 4 gives
  // index 24, "Q+" total for the day in kVarh; indexes 5 to 9, 15 to 19 and so on have no row.
  for (uint32_t b = 0; b < 4; ++b)
    for (uint32_t k = 0; k < 5; ++k) {
      snprintf(name, sizeof name, "Отчетные параметры//Энергия %s за сутки %s", energyW[b], kTariffs[k]);
      Add(r, t, 6, 10 * b + k, name, b < 2 ? "kWh" : "kVarh", 1);
    }
  for (uint32_t b = 0; b < 4; ++b)
    for (uint32_t k = 0; k < 5; ++k) {
      // The printed number and the index differ on purpose: b = 0, k = 4 is stored at index 4 but
      // reads "1.7.0 ... total", while k = 0 reads "1.7.1 ... T1".
      snprintf(name, sizeof name, "Отчетные параметры//%u.7.%u Энергия %s за месяц %s", b + 1, (k + 1) % 5,
               energyW[b], kTariffs[k]);
      Add(r, t, 7, 10 * b + k, name, b < 2 ? "kWh" : "kVarh", 2);
    }
  for (uint32_t b = 0; b < 4; ++b)
    for (uint32_t k = 0; k < 5; ++k) {
      snprintf(name, sizeof name, "Текущие значения//%u.8.%u Суммарная энергия %s %s", b + 1, (k + 1) % 5,
               energyA[b], kTariffs[k]);
      Add(r, t, 8, 10 * b + k, name, b < 2 ? "kWh" : "kVarh", 0);
    }
  // The energy rows of group 8 end at 34 (b = 3, k = 4), so the telemetry sums can start at 40 and
  // 50 without a clash.
  for (uint32_t k = 0; k < 5; ++k)
    Add(r, t, 8, 40 + k,
        std::string("Текущие значения//Суммарная энергия по телеметрии с начала месяца ") + kTariffs[k], "", 0);
  // These monthly rows share group 8 with current values, so the period has to be read from the
  // row and can't be derived from the group.
  for (uint32_t k = 0; k < 5; ++k)
    Add(r, t, 8, 50 + k, std::string("Отчетные параметры//Суммарная энергия по телеметрии за месяц ") + kTariffs[k],
        "", 2);

  static const char* const misc[14] = {
      "Состояние счетчика (Вкл/Выкл)",
      "Общая продолжительность воздействия магн.поля(минуты)",
      "Число воздействий магн.поля",
      "Воздействие магн.поля",
      "Кол-во отключений от сети",
      "Рассинхронизация, ВремяСчетчика - ВремяПК, секунды",
      "Состояние фаз",
      "События",
      "Отключение питания",
      "Инициализация счетчика",
      "Сброс счетчика",
      "Кол-во сбросов счетчика",
      "Параметризация счетчика",
      "Кол-во параметризаций счетчика",
  };
  for (uint32_t i = 0; i < 14; ++i) Add(r, t, 9, i, std::string("Разное//") + misc[i], "", 0);

  static const char* const phases[3] = {"A", "B", "C"};
  // first is an index within group 0xA. The per-phase table adds the phase number to it, the other
  // table uses it unchanged.
  struct Inst {
    uint32_t first;
    const char* what;
    const char* unit;
  };
  // Steps of ten leave room for the phase: voltage starts at 20, so phase B is index 21.
  static const Inst perPhase[4] = {
      {0, "Active(P)", "kW"}, {10, "Reactive(Q)", "kVar"}, {20, "Voltage", "V"}, {30, "Current", "A"}};
  for (const Inst& q : perPhase)
    for (uint32_t p = 0; p < 3; ++p) {
      snprintf(name, sizeof name, "Мгновенные значения//%s фаза %s", q.what, phases[p]);
      Add(r, t, 0xA, q.first + p, name, q.unit, 0);
    }
  static const Inst single[7] = {{40, "Frequency", "Hz"}, {48, "Active(P) суммарная", "kW"},
                                 {49, "Коэф.мощности cosF", ""}, {50, "Напряжение", "V"},
                                 {51, "Ток", "A"},           {52, "Мощность", "W"},
                                 {53, "Знаки", ""}};
  for (const Inst& q : single) Add(r, t, 0xA, q.first, std::string("Мгновенные значения//") + q.what, q.unit, 0);
  Add(r, t, 0xA, 54, "Мгновенные значения//Квадрант", "", 0);

  static const char* const demand[4] = {"P+", "P-", "Q+", "Q-"};
  // Group 0xD holds the daily maxima and 0xE the monthly ones, with the same index layout. g =
  // 0xE, b = 1, k = 2 gives code 0x000E000C, "Month P- maximum demand T3", period 2.
  for (uint32_t g = 0xD; g <= 0xE; ++g)
    for (uint32_t b = 0; b < 4; ++b)
      for (uint32_t k = 0; k < 4; ++k) {
        snprintf(name, sizeof name, "Отчетные параметры//%s %s maximum demand %s", g == 0xD ? "24h" : "Month",
                 demand[b], kTariffs[k]);
        Add(r, t, g, 10 * b + k, name, b < 2 ? "kW" : "kVar", g == 0xD ? 1 : 2);
      }
}

// KASKAD (type 6): one register per group k << 8.
void Kaskad(Rows& r) {
  struct Q {
    const char* name;
    const char* unit;
  };
  // The order of the rows sets their codes, so a new quantity can only go at the end without
  // renumbering the others.
  static const Q rows[23] = {
      {"Ток фазы А", "A"},
      {"Ток фазы B", "A"},
      {"Ток фазы C", "A"},
      {"Напряжение фазы А", "V"},
      {"Напряжение фазы B", "V"},
      {"Напряжение фазы C", "V"},
      {"Активная мощность фазы А", "W"},
      {"Активная мощность фазы B", "W"},
      {"Активная мощность фазы C", "W"},
      {"Активная мощность линии", "W"},
      {"Реактивная мощность фазы А", "VAR"},
      {"Реактивная мощность фазы B", "VAR"},
      {"Реактивная мощность фазы C", "VAR"},
      {"Реактивная мощность линии", "VAR"},
      {"Полная мощность фазы А", "VA"},
      {"Полная мощность фазы B", "VA"},
      {"Полная мощность фазы C", "VA"},
      {"Полная мощность линии", "VA"},
      {"Коэфф.мощности фазы A", ""},
      {"Коэфф.мощности фазы B", ""},
      {"Коэфф.мощности фазы C", ""},
      {"Коэфф.мощности линии", ""},
      {"Частота сети", "Hz"},
  };
  // The row number ends up in the top byte, because Code shifts the group by 16 more bits: k = 22,
  // the mains frequency, becomes 0x16000000. Row 0 has code 0, so a zero code is a valid parameter
  // for type 6.
  for (uint32_t k = 0; k < 23; ++k)
    Add(r, 6, k << 8, 0, std::string("Текущие значения//") + rows[k].name, rows[k].unit, 0);
}

// ELVIN (type 1).
void Elvin(Rows& r) {
  constexpr uint16_t t = 1;
  static const char* const blocks[4] = {"A+", "A-", "R+", "R-"};
  // Blocks 0 and 1 are the A pair and blocks 2 and 3 the R pair, so the unit follows from the
  // block number alone, whatever the group.
  auto unit = [](uint32_t b) { return b < 2 ? "kWh" : "kVAh"; };
  for (uint32_t b = 0; b < 4; ++b)
    Add(r, t, 0, b, std::string("Текущие значения//") + blocks[b] + " total", unit(b), 0);
  Add(r, t, 0x10, 0, "Текущие значения//P current", "W", 0);
  Add(r, t, 0x10, 1, "Текущие значения//Q current", "VA", 0);
  char name[160];
  struct Tariffed {
    uint32_t group;
    const char* head;
    const char* what;
    int32_t period;
  };
  // One layout serves three groups; only the texts and the period differ.
  static const Tariffed tariffed[3] = {{0x20, "Текущие значения", "total", 0},
                                       {0x40, "Отчетные параметры", "day", 1},
                                       {0x50, "Отчетные параметры", "month", 2}};
  for (const Tariffed& g : tariffed) {
    for (uint32_t b = 0; b < 4; ++b)
      for (uint32_t k = 0; k < 4; ++k) {
        // Tariffs are printed from 1 but indexed from 0, and blocks are packed by four with no
        // gaps. In group 0x40, b = 2 and k = 1 give index 9, "R+ day tar.2".
        snprintf(name, sizeof name, "%s//%s %s tar.%u", g.head, blocks[b], g.what, k + 1);
        Add(r, t, g.group, 4 * b + k, name, unit(b), g.period);
      }
    // The all-tariff totals of the current values are already in group 0, so only the day and
    // month groups get the extra rows.
    if (g.group == 0x20) continue;
    // The sums follow straight after the sixteen tariff rows, at 16 to 19; "R+ day" is index 18.
    for (uint32_t b = 0; b < 4; ++b) {
      snprintf(name, sizeof name, "%s//%s %s", g.head, blocks[b], g.group == 0x40 ? "day" : "за месяц всего");
      Add(r, t, g.group, 16 + b, name, unit(b), g.period);
    }
  }
  // Index 0 is taken by the status byte, which is why the four channels below start at i + 1.
  Add(r, t, 0x80, 0, "Графики нагрузки//Байт состояния", "", 1800);
  static const char* const load[4] = {"P+", "P-", "Q+", "Q-"};
  for (uint32_t i = 0; i < 4; ++i) Add(r, t, 0x80, i + 1, std::string("Графики нагрузки//ГН ") + load[i], "W", 1800);
  Add(r, t, 0xC0, 0, "Разное//Питание счетчика (Вкл/Выкл)", "", 0);
  // The first letter is Cyrillic here but Latin in phaseLabel below. They look alike but differ in
  // bytes, which matters to code that searches or compares these names.
  static const char* const phaseText[3] = {"А", "B", "C"};
  for (uint32_t p = 0; p < 3; ++p)
    Add(r, t, 0xC0, p + 1, std::string("Разное//Состояние Фазы ") + phaseText[p] + " (Вкл/Выкл)", "", 0);

  // The multimeter: a label padded to six characters, then a description.
  struct M {
    const char* label;
    const char* unit;
    const char* what;
  };
  // The order sets the offset of a quantity within its phase. The loop relies on exactly twelve
  // entries, both in its bound and in the 12 * p step.
  static const M phase[12] = {
      {"U", "V", "действующее значение напряжения"},
      {"U1", "V", "напряжение основной гармоники"},
      {"ФU", "grad", "угол сдвига U1 относительно U1 фазы А"},
      {"KnsU", "KNS", "коэффициент несинусоидальности напряжения"},
      {"I", "A", "действующее значение тока"},
      {"I1", "A", "ток основной гармоники"},
      {"ФI", "grad", "угол сдвига I1 относительно U1"},
      {"KnsI", "KNS", "коэффициент несинусоидальности тока"},
      {"P", "W", "активная мощность"},
      {"Q", "VAR", "реактивная мощность"},
      {"S", "VA", "полная мощность"},
      {"CosFi", "cos", "коэффициент мощности"},
  };
  static const char* const phaseLabel[3] = {"A", "B", "C"};
  char label[32];
  for (uint32_t p = 0; p < 3; ++p)
    for (uint32_t i = 0; i < 12; ++i) {
      // Prefix and label are joined first so that the padding applies to the whole. The width is a
      // minimum counted in bytes: "A.U" is filled up to six, while the seven characters of
      // "A.CosFi" are kept uncut.
      snprintf(label, sizeof label, "%s.%s", phaseLabel[p], phase[i].label);
      snprintf(name, sizeof name, "Мультиметр//%-6s  Фаза %s, %s", label, phaseText[p], phase[i].what);
      // Phase C (p = 2) with i = 8 gives index 32, its active power, code 0xE1080020. The three
      // phases take 0 to 35.
      Add(r, t, 0xE108, 12 * p + i, name, phase[i].unit, 0);
    }
  static const M total[16] = {
      {"Sym.Up", "V", "напряжение прямой последовательности"},
      {"Sym.ФUp", "grad", "угол напряжения прямой последовательности"},
      {"Sym.Un", "V", "напряжение обратной последовательности"},
      {"Sym.фUn", "grad", "угол напряжения обратной последовательности"},
      {"Sym.Uz", "V", "напряжение нулевой последовательности"},
      {"Sym.ФUz", "grad", "угол напряжения нулевой последовательности"},
      {"Sym.Ip", "A", "ток прямой последовательности"},
      {"Sym.ФIp", "grad", "угол тока прямой последовательности"},
      {"Sym.In", "A", "ток обратной последовательности"},
      {"Sym.ФIn", "grad", "угол тока обратной последовательности"},
      {"Sym.Iz", "A", "ток нулевой последовательности"},
      {"Sym.ФIz", "grad", "угол тока нулевой последовательности"},
      {"Psum", "W", "суммарная активная мощность"},
      {"Qsum", "VAR", "суммарная реактивная мощность"},
      {"Ssum", "VA", "суммарная полная мощность"},
      {"Fx", "Hz", "частота сети"},
  };
  // Continues the numbering of the phase rows in the same group, from 36 for "Sym.Up" to 51 for
  // "Fx". Another quantity per phase would push into this range.
  for (uint32_t i = 0; i < 16; ++i) {
    snprintf(name, sizeof name, "Мультиметр//%-6s- %s", total[i].label, total[i].what);
    Add(r, t, 0xE108, 36 + i, name, total[i].unit, 0);
  }
}

// INDIGO (type 2).
void Indigo(Rows& r) {
  constexpr uint16_t t = 2;
  // This is the one INDIGO name with a section before "//"; the rest are plain names, so code that
  // splits on "//" must cope with its absence.
  Add(r, t, 0xC200, 0, "Разное//Battery life counter, Hour", "h", 0);
  struct Q {
    const char* name;
    const char* unit;
  };
  static const Q totals[11] = {
      {"Total import kWh", "kWh"},       {"Total export kWh", "kWh"},   {"Total import kVAh", "kVAh"},
      {"Total export kVAh", "kVAh"},     {"Total import kvarh", "kvarh"}, {"Total export kvarh", "kvarh"},
      {"Total configured kVAh", "kVAh"}, {"Total kvarh Q1", "kvarh"},  {"Total kvarh Q2", "kvarh"},
      {"Total kvarh Q3", "kvarh"},       {"Total kvarh Q4", "kvarh"},
  };
  for (uint32_t i = 0; i < 11; ++i) Add(r, t, 0xCA00, i, totals[i].name, totals[i].unit, 0);
  // The two power factors have the fixed indexes 8 and 9, and no other row exists in this group.
  Add(r, t, 0xCC00, 8, "Average power factor", "", 0);
  Add(r, t, 0xCC00, 9, "Minimum power factor", "", 0);
  static const Q defaults[4] = {
      {"Default import kWh", "kWh"}, {"Default export kWh", "kWh"}, {"Default kvarh", "kvarh"}, {"Default kVAh", "kVAh"}};
  for (uint32_t i = 0; i < 4; ++i) Add(r, t, 0xCD00, i, defaults[i].name, defaults[i].unit, 0);
  // Position is the index, so "Main frequency" at 15 has code 0xE400000F. Units are mixed: power
  // is in kW, kvar and kVA, but current in mA.
  static const Q inst[18] = {
      {"Instantaneous Watts", "kW"},   {"Instantaneous Vars", "kvar"},  {"Instantaneous VA", "kVA"},
      {"Phase 1 voltage", "V"},        {"Phase 2 voltage", "V"},        {"Phase 3 voltage", "V"},
      {"Phase 1 current", "mA"},       {"Phase 2 current", "mA"},       {"Phase 3 current", "mA"},
      {"Phase 1 voltage angle", "grad"}, {"Phase 2 voltage angle", "grad"}, {"Phase 3 voltage angle", "grad"},
      {"Phase 1 current angle", "grad"}, {"Phase 2 current angle", "grad"}, {"Phase 3 current angle", "grad"},
      {"Main frequency", "Hz"},        {"Power factor", ""},            {"Phase rotation", ""},
  };
  for (uint32_t i = 0; i < 18; ++i) Add(r, t, 0xE400, i, inst[i].name, inst[i].unit, 0);
}

// The order of the four builders doesn't affect lookups, since they use different types. The end
// row must be pushed last: GetPelvarName stops there, so a row added after it would never be
// found.
Rows Build() {
  Rows r;
  // The extra one is for the end row. The number only sets capacity, so a catalogue that outgrows
  // it still builds, at the cost of a reallocation.
  r.reserve(kPelvarNameRows + 1);
  Lzqm(r);
  Kaskad(r);
  Elvin(r);
  Indigo(r);
  r.push_back(pelvarnames{0, kPelvarEndCode, "Unknown parameter name", "", 0});
  return r;
}

}  // namespace

// The catalogue is built on the first call, and C++ guarantees this happens once even with
// concurrent callers. It is const afterwards, so references and row pointers stay valid until
// static objects are destroyed at exit.
const std::vector<pelvarnames>& PelvarNames() {
  static const Rows rows = Build();
  return rows;
}

// Linear search that never returns null: an unmatched pair gives the end row, "Unknown parameter
// name". Type 8 with code 0x000A0015 is looked up as type 7, group 0xA, index 21, and yields the
// phase B voltage. The returned row then says type 7, not the type asked for.
const pelvarnames* GetPelvarName(uint16_t type, uint32_t code) {
  if (type == 8 || type == 12 || type == 13 || type == 35) type = 7;
  const Rows& rows = PelvarNames();
  for (const pelvarnames& row : rows) {
    // The end row is recognised by both fields, so a meter row that happened to share its code
    // under another type would not end the search.
    if (row.code == kPelvarEndCode && row.type == 0) return &row;
    if (row.type == type && row.code == code) return &row;
  }
  return &rows.back();
}

// Not sorted by code, so it can only be searched in sequence. Related codes share the high byte:
// Ua is 0x100, Ua1 0x101, FiUa1 0x181 and KnsUa 0x17F. The last row has code 0 and ends the
// search, so no real parameter may use 0. With too many rows for the declared size the array won't
// compile.
const tCodePrm CodePrm[kCodePrmRows + 1] = {
    {"Ua", 0x100, 0.001, "V"},      {"Ub", 0x200, 0.001, "V"},      {"Uc", 0x300, 0.001, "V"},
    {"Up", 0x401, 0.001, "V"},      {"Psum", 0x1000, 0.1, "W"},     {"Ua1", 0x101, 0.001, "V"},
    {"Ub1", 0x201, 0.001, "V"},     {"Uc1", 0x301, 0.001, "V"},     {"FiUp", 0x481, 0.001, "grad"},
    {"Qsum", 0x1400, 0.1, "VAr"},   {"FiUa1", 0x181, 0.001, "grad"}, {"FiUb1", 0x281, 0.001, "grad"},
    {"FiUc1", 0x381, 0.001, "grad"}, {"Un", 0x501, 0.001, "V"},     {"Ssum", 0x1800, 0.1, "VA"},
    {"KnsUa", 0x17F, 0.001, "%"},   {"KnsUb", 0x27F, 0.001, "%"},   {"KnsUc", 0x37F, 0.001, "%"},
    {"FiUn", 0x581, 0.001, "grad"}, {"Fx", 0x0001, 0.001, "Hz"},    {"Ia", 0x900, 0.001, "A"},
    {"Ib", 0xA00, 0.001, "A"},      {"Ic", 0xB00, 0.001, "A"},      {"Uz", 0x601, 0.001, "V"},
    {"Ia1", 0x901, 0.001, "A"},     {"Ib1", 0xA01, 0.001, "A"},     {"Ic1", 0xB01, 0.001, "A"},
    {"FiUz", 0x681, 0.001, "grad"}, {"FiIa1", 0x981, 0.001, "grad"}, {"FiIb1", 0xA81, 0.001, "grad"},
    {"FiIc1", 0xB81, 0.001, "grad"}, {"Ip", 0xC01, 0.001, "A"},     {"KnsIa", 0x97F, 0.001, "%"},
    {"KnsIb", 0xA7F, 0.001, "%"},   {"KnsIc", 0xB7F, 0.001, "%"},   {"FiIp", 0xC81, 0.001, "grad"},
    {"Pa", 0x1100, 0.1, "W"},       {"Pb", 0x1200, 0.1, "W"},       {"Pc", 0x1300, 0.1, "W"},
    {"In", 0xD01, 0.001, "A"},      {"Qa", 0x1500, 0.1, "VAr"},     {"Qb", 0x1600, 0.1, "VAr"},
    {"Qc", 0x1700, 0.1, "VAr"},     {"FiIn", 0xD81, 0.001, "grad"}, {"Sa", 0x1900, 0.1, "VA"},
    {"Sb", 0x1A00, 0.1, "VA"},      {"Sc", 0x1B00, 0.1, "VA"},      {"Iz", 0xE01, 0.001, "A"},
    {"KPa", 0x1D00, 0.0001, ""},    {"KPb", 0x1E00, 0.0001, ""},    {"KPc", 0x1F00, 0.0001, ""},
    {"FiIz", 0xE81, 0.001, "grad"}, {"Unknown", 0, 1.0, ""},
};

// Takes the 16-bit codes of CodePrm, not the group and index codes of the catalogue. The result is
// never null: 0x1D00 finds "KPa", while 0x1C00 runs to the "Unknown" row with 1.0 and no unit. A
// caller can tell a miss by code == 0 in the result.
const tCodePrm* FindCodePrm(uint16_t code) {
  // Testing for code 0 first keeps the pointer inside the array; asking for code 0 itself also
  // ends at the "Unknown" row.
  const tCodePrm* row = CodePrm;
  while (row->code != 0 && row->code != code) ++row;
  return row;
}
