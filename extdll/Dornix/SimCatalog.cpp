// The meter kinds a simulated device may be and the parameters each offers.
#include <string>
#include <tuple>
#include <vector>

#include "Dornix.h"

// Codes are no array positions, as 8 is left out, so a row is found by comparing. Kinds 3, 4, 5
// and 9 have no rows in the catalogue below.
const SimDevType SimDevTypes[] = {
    {1, "ELV"}, {2, "PELVAR"}, {3, "PELVAR2"}, {4, "LGZ"}, {5, "ABB"},
    {6, "KPC"}, {7, "EMH"},    {9, "LGZ2"},    {0, nullptr},
};

namespace {

// The kinds that have rows; the values must equal their codes in SimDevTypes, or a device type
// would find another meter's parameters.
enum Kind : uint16_t { ELV = 1, PELVAR = 2, KPC = 6, EMH = 7 };

// Appends rows to a vector it merely refers to, which must outlive it.
class Table {
 public:
  explicit Table(std::vector<SimPrm>& rows) : rows_(rows) {}
  void Row(uint16_t kind, uint32_t group, uint32_t index, std::string name, const char* unit,
           int32_t period) {
    // Group 0x20 and index 5 pack to 0x00200005. The index has to stay below 100, since CalcMemInd
    // gives a name just 100 index places.
    rows_.push_back(SimPrm{kind, group << 16 | index, std::move(name), unit, period});
  }

 private:
  std::vector<SimPrm>& rows_;
};

// Folder prefixes, built during static initialisation. SimCodePrm reads them on its first call, so
// it must not be called from another source file's static initialiser.
const std::string kCur = "Текущие значения//";
const std::string kRep = "Отчетные параметры//";
const std::string kLoad = "Графики нагрузки//";
const std::string kInst = "Мгновенные значения//";
const std::string kMisc = "Разное//";

void Elv(Table& t) {
  const char* q[] = {"A+", "A-", "R+", "R-"};
  const char* qUnit[] = {"kWh", "kWh", "kVAh", "kVAh"};
  for (int k = 0; k < 4; ++k) t.Row(ELV, 0x0, k, kCur + q[k] + " total", qUnit[k], 0);
  t.Row(ELV, 0x10, 0, kCur + "P current", "W", 0);
  t.Row(ELV, 0x10, 1, kCur + "Q current", "VA", 0);
  struct Tariffs {
    uint32_t group;
    const std::string& folder;
    const char* what;
    int32_t period;
  };
  // Indexes count tariffs within a quantity: R+ (k = 2) with tariff 3 is 4 * 2 + 3 - 1 = 10, so
  // its day value has code 0x0040000A. The folder is held by reference, which works because the
  // prefixes outlive the loop.
  for (const Tariffs& g : {Tariffs{0x20, kCur, " total tar.", 0}, Tariffs{0x40, kRep, " day tar.", 1},
                           Tariffs{0x50, kRep, " month tar.", 2}})
    for (int k = 0; k < 4; ++k)
      for (int n = 1; n <= 4; ++n)
        t.Row(ELV, g.group, 4 * k + n - 1, g.folder + q[k] + g.what + std::to_string(n), qUnit[k],
              g.period);
  // The status byte takes index 0, so channel n can use n itself; the channels are half-hour
  // values of 1800 seconds.
  t.Row(ELV, 0x80, 0, kLoad + "Байт состояния", nullptr, -1);
  for (int n = 1; n <= 4; ++n) t.Row(ELV, 0x80, n, kLoad + "Канал " + std::to_string(n), "W", 1800);

  const char* phase[] = {"A", "B", "C"};
  const char* measure[] = {"U", "I", "P"};
  const char* uiPart[] = {"Z", "Z1", "FiZ1", "KnsZ"};
  const char* pPart[] = {"Pact", "Preact", "Psum", "CosFi"};
  const char* pUnit[] = {"W", "VA", "grad", "cos"};
  // The three nested counters fill 0 to 35 without gaps: phase B, I, FiZ1 is 12 + 4 + 2 = 18.
  for (int p = 0; p < 3; ++p)
    for (int m = 0; m < 3; ++m)
      for (int j = 0; j < 4; ++j) {
        const char* part = m == 2 ? pPart[j] : uiPart[j];
        const char* unit = m == 2 ? pUnit[j] : j < 2 ? (m == 0 ? "V" : "A") : j == 2 ? "grad" : "KNS";
        t.Row(ELV, 0xE108, 12 * p + 4 * m + j,
              kInst + "Multimeter Phase" + phase[p] + "." + measure[m] + "." + part, unit, 0);
      }
  const char* sym[] = {"Usp", "FiUp", "Usn", "FiUn", "Usz", "FiUz",
                       "Isp", "FiIp", "Isn", "FiIn", "Isz", "FiIz"};
  // Continues at 36, right behind the phases, up to 47; the four rows after it then take 48 to 51.
  for (int i = 0; i < 12; ++i) t.Row(ELV, 0xE108, 36 + i, kInst + "Multimeter Sym." + sym[i], "grad", 0);
  t.Row(ELV, 0xE108, 48, kInst + "Multimeter Psum", "W", 0);
  t.Row(ELV, 0xE108, 49, kInst + "Multimeter Qsum", "var", 0);
  t.Row(ELV, 0xE108, 50, kInst + "Multimeter Ssum", "VA", 0);
  t.Row(ELV, 0xE108, 51, kInst + "Multimeter Fx", "Hz", 0);
}

void Emh(Table& t) {
  t.Row(EMH, 0x2, 0, kLoad + "Канал P+", "kWh", -1);
  t.Row(EMH, 0x3, 0, kLoad + "Канал P-", "kWh", -1);
  t.Row(EMH, 0x4, 0, kLoad + "Канал Q+", "kVarh", -1);
  t.Row(EMH, 0x5, 0, kLoad + "Канал Q-", "kVarh", -1);

  const char* tariff[] = {"T1", "T2", "T3", "T4", "total"};
  const char* w[] = {"W+", "W-", "Q+", "Q-"};
  const char* wUnit[] = {"kWh", "kWh", "kVarh", "kVarh"};
  // Quantities lie 10 apart and use five places each: W- (k = 1), T3 (i = 2) for the month is 12,
  // code 0x0007000C.
  for (auto [group, what, period] : {std::tuple{0x6u, " за сутки ", 1}, std::tuple{0x7u, " за месяц ", 2}})
    for (int k = 0; k < 4; ++k)
      for (int i = 0; i < 5; ++i)
        t.Row(EMH, group, 10 * k + i, kRep + "Энергия " + w[k] + what + tariff[i], wUnit[k], period);

  const char* a[] = {"A+", "A-", "R+", "R-"};
  for (int k = 0; k < 4; ++k)
    for (int i = 0; i < 5; ++i)
      t.Row(EMH, 0x8, 10 * k + i, kCur + "Суммарная энергия " + a[k] + " " + tariff[i], wUnit[k], 0);
  for (int i = 0; i < 5; ++i)
    t.Row(EMH, 0x8, 40 + i, kCur + "Суммарная энергия по телеметрии с начала месяца " + tariff[i], nullptr, 0);
  for (int i = 0; i < 5; ++i)
    t.Row(EMH, 0x8, 50 + i, kRep + "Суммарная энергия по телеметрии за месяц " + tariff[i], nullptr, 2);

  const char* misc[] = {"Состояние счетчика (Вкл/Выкл)", "Общая продолжительность воздействия магн.поля(минуты)",
                        "Число воздействий магн.поля", "Воздействие магн.поля", "Кол-во отключений от сети"};
  for (int i = 0; i < 5; ++i) t.Row(EMH, 0x9, i, kMisc + misc[i], nullptr, 0);

  const char* inst[] = {"Active(P)", "Reactive(Q)", "Voltage", "Current"};
  const char* instUnit[] = {"kW", "kVar", "V", "A"};
  const char* phase[] = {"A", "B", "C"};
  // Voltage of phase C is 10 * 2 + 2 = 22. The last phase value is 32, so 40 is free for the
  // frequency.
  for (int k = 0; k < 4; ++k)
    for (int i = 0; i < 3; ++i)
      t.Row(EMH, 0xA, 10 * k + i, kInst + inst[k] + " фаза " + phase[i], instUnit[k], 0);
  t.Row(EMH, 0xA, 40, kInst + "Frequency", "Hz", 0);

  const char* dq[] = {"P+", "P-", "Q+", "Q-"};
  const char* dqUnit[] = {"kW", "kW", "kVar", "kVar"};
  for (auto [group, what, period] : {std::tuple{0xDu, "24h ", 1}, std::tuple{0xEu, "Month ", 2}})
    for (int k = 0; k < 4; ++k)
      for (int n = 1; n <= 4; ++n)
        t.Row(EMH, group, 10 * k + n - 1, kRep + what + dq[k] + " maximum demand T" + std::to_string(n),
              dqUnit[k], period);
}

void Pelvar(Table& t) {
  t.Row(PELVAR, 0xC200, 0, kMisc + "Battery life counter, Hour", "h", 0);

  struct Named {
    const char* name;
    const char* unit;
  };
  const Named totals[] = {
      {"Total import kWh", "kWh"},     {"Total export kWh", "kWh"},     {"Total import kVAh", "kVAh"},
      {"Total export kVAh", "kVAh"},   {"Total import kvarh", "kvarh"}, {"Total export kvarh", "kvarh"},
      {"Total configured kVAh", "kVAh"}, {"Total kvarh Q1", "kvarh"},   {"Total kvarh Q2", "kvarh"},
      {"Total kvarh Q3", "kvarh"},     {"Total kvarh Q4", "kvarh"},
  };
  // From here on the PELVAR names have no folder part, so code that splits at "//" must accept a
  // bare name. The bound 11 is the length of totals.
  for (int i = 0; i < 11; ++i) t.Row(PELVAR, 0xCA00, i, totals[i].name, totals[i].unit, 0);

  const char* reg[] = {"one", "two", "three", "four"};
  for (int r = 0; r < 4; ++r)
    for (int n = 1; n <= 4; ++n)
      t.Row(PELVAR, 0xCB00, 4 * r + n - 1,
            std::string("Tarrif Register ") + reg[r] + " rate " + std::to_string(n), nullptr, 0);

  for (int n = 1; n <= 4; ++n) t.Row(PELVAR, 0xCC00, n - 1, "Maximum demand " + std::to_string(n), nullptr, 0);
  // n + 3 continues after the maximum demands at 0 to 3, filling 4 to 7 before the power factors
  // at 8 and 9.
  for (int n = 1; n <= 4; ++n)
    t.Row(PELVAR, 0xCC00, n + 3, "Cumulative Maximum demand " + std::to_string(n), nullptr, 0);
  t.Row(PELVAR, 0xCC00, 8, "Average power factor", nullptr, 0);
  t.Row(PELVAR, 0xCC00, 9, "Minimum power factor", nullptr, 0);

  const Named defaults[] = {{"Default import kWh", "kWh"}, {"Default export kWh", "kWh"},
                            {"Default kvarh", "kvarh"},     {"Default kVAh", "kVAh"}};
  for (int i = 0; i < 4; ++i) t.Row(PELVAR, 0xCD00, i, defaults[i].name, defaults[i].unit, 0);

  t.Row(PELVAR, 0xE400, 0, "Instantaneous Watts", "kW", 0);
  t.Row(PELVAR, 0xE400, 1, "Instantaneous Vars", "kvar", 0);
  t.Row(PELVAR, 0xE400, 2, "Instantaneous VA", "kVA", 0);
  struct Phased {
    const char* what;
    const char* unit;
  };
  const Phased phased[] = {{" voltage", "V"}, {" current", "mA"}, {" voltage angle", "grad"}, {" current angle", "grad"}};
  // Starts behind the three rows above: the voltage angle of phase 2 (k = 2) is 3 + 6 + 1 = 10,
  // and the last one is 14, just below the frequency.
  for (int k = 0; k < 4; ++k)
    for (int n = 1; n <= 3; ++n)
      t.Row(PELVAR, 0xE400, 3 + 3 * k + n - 1, "Phase " + std::to_string(n) + phased[k].what, phased[k].unit, 0);
  t.Row(PELVAR, 0xE400, 15, "Main frequency", "Hz", 0);
  t.Row(PELVAR, 0xE400, 16, "Power factor", nullptr, 0);
  t.Row(PELVAR, 0xE400, 17, "Phase rotation", nullptr, 0);
}

void Kpc(Table& t) {
  // "фазы А" with a Cyrillic А in the first five; the Latin A in the power factor.
  const SimPrm rows[] = {
      {KPC, 0, "Ток фазы А", "A", 0},
      {KPC, 0, "Ток фазы B", "A", 0},
      {KPC, 0, "Ток фазы C", "A", 0},
      {KPC, 0, "Напряжение фазы А", "V", 0},
      {KPC, 0, "Напряжение фазы B", "V", 0},
      {KPC, 0, "Напряжение фазы C", "V", 0},
      {KPC, 0, "Активная мощность фазы А", "W", 0},
      {KPC, 0, "Активная мощность фазы B", "W", 0},
      {KPC, 0, "Активная мощность фазы C", "W", 0},
      {KPC, 0, "Активная мощность линии", "W", 0},
      {KPC, 0, "Реактивная мощность фазы А", "VAR", 0},
      {KPC, 0, "Реактивная мощность фазы B", "VAR", 0},
      {KPC, 0, "Реактивная мощность фазы C", "VAR", 0},
      {KPC, 0, "Реактивная мощность линии", "VAR", 0},
      {KPC, 0, "Полная мощность фазы А", "VA", 0},
      {KPC, 0, "Полная мощность фазы B", "VA", 0},
      {KPC, 0, "Полная мощность фазы C", "VA", 0},
      {KPC, 0, "Полная мощность линии", "VA", 0},
      {KPC, 0, "Коэфф.мощности фазы A", nullptr, 0},
      {KPC, 0, "Коэфф.мощности фазы B", nullptr, 0},
      {KPC, 0, "Коэфф.мощности фазы C", nullptr, 0},
      {KPC, 0, "Коэфф.мощности линии", nullptr, 0},
      {KPC, 0, "Частота сети", "Hz", 0},
  };
  uint32_t n = 0;
  // Position decides the code, so inserting a row shifts the ones after it: the frequency, n = 22,
  // is in group 0x1600. The first row gets code 0, as does ELV's "A+ total", so a code identifies
  // a row only together with its kind.
  for (const SimPrm& r : rows) t.Row(KPC, 0x100 * n++, 0, kCur + r.name, r.unit, r.period);
}

std::vector<SimPrm> Build() {
  std::vector<SimPrm> rows;
  // Room for 111 ELV, 124 EMH, 60 PELVAR and 23 KPC rows plus the end row, so the vector does not
  // reallocate while filling. Adding or removing rows must be matched in kCatalogueRows.
  rows.reserve(kCatalogueRows + 1);
  Table t(rows);
  Elv(t);
  Emh(t);
  Pelvar(t);
  Kpc(t);
  rows.push_back(SimPrm{0, kEndCode, "Unknown parameter name", nullptr, -1});
  return rows;
}

}  // namespace

const std::vector<SimPrm>& SimCodePrm() {
  // Built on the first call, with the language guarding against two threads building it at once;
  // references to rows stay valid because the vector is const.
  static const std::vector<SimPrm> rows = Build();
  return rows;
}

const SimPrm& FindCodePrm(int kind, uint32_t code) {
  const std::vector<SimPrm>& rows = SimCodePrm();
  // A linear search. The end row matches whatever was asked, so a miss gives that row, recognised
  // by kEndCode, and callers have no null case.
  for (const SimPrm& r : rows)
    if (r.code == kEndCode || (r.kind == kind && r.code == code)) return r;
  return rows.back();
}
