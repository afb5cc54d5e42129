// Object ids of the simulator's parameters and its catalogue of meter kinds.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "Dornix.h"

namespace {

// Pins down the numeric object ids built from parameter codes, and the table those codes come
// from. A code holds a group in its upper 16 bits and a parameter number in its lower 16; the
// group's hexadecimal text is read as a base-40 name, which the id combines with the parameter
// number and a flag. The first tests fix this arithmetic with worked values and run it backwards,
// then repeat that over the table's rows. The later ones check the table itself: its terminator,
// uniqueness within a kind, row counts, chosen rows and a failed lookup.
TEST(DornixMemInd, WorkedExamples) {
  struct Case {
    const char* name;
    uint32_t ind;
    const char* upper;  // the name after CalcInd
  };
  // Digits are base 40 with 10 left out, so A is 11 and E is 15: "E108" is 15*64000 + 1*1600 +
  // 0*40 + 8 = 961608. Six characters, or one that is no digit, give 0, the same as an empty name.
  const Case cases[] = {
      {"40", 160, "40"},   {"ABCDEF", 0, "ABCDEF"}, {"A-B", 0, "A-B"}, {"", 0, ""},
      {"e108", 961608, "E108"}, {"Z", 36, "Z"},   {".", 37, "."},     {"ZZZZZ", 94523076, "ZZZZZ"},
  };
  for (const Case& c : cases) {
    char name[16];
    // CalcInd upper-cases its argument in place, so it needs a writable copy, not the literal.
    snprintf(name, sizeof name, "%s", c.name);
    EXPECT_EQ(CalcInd(name), c.ind) << c.name;
    EXPECT_STREQ(name, c.upper);
  }
  // The id is 1000 + 400*name + 4*parameter + flag: "40" is 160, so 1000 + 64000 + 0 + 1 = 65001.
  EXPECT_EQ(Key2MemInd(0x00400000, 1), 65001u);
  EXPECT_EQ(Key2MemInd(0, 0), 1000u);
  EXPECT_EQ(Key2MemInd(0x00400003, 0), 65012u);
  char out[8];
  EXPECT_STREQ(MemInd2Name(65001, out), "40");
  EXPECT_STREQ(MemInd2Name(1000, out), "0");
  EXPECT_EQ(MemInd2Reg(65001), 0x40u);
  // Reducing drops the old parameter and flag before putting in the new parameter: 65000 + 4*3 =
  // 65012.
  EXPECT_EQ(MemIndReduce(65001, 3), 65012u);
  // The standard objects and names that are no hexadecimal number have no group.
  char gName[] = "G1";
  for (uint32_t id : {501u, 502u, 999u, CalcMemInd(gName, 0, 0)}) EXPECT_EQ(MemInd2Reg(id), kNoGroup) << id;
  // Leading hexadecimal digits only: "1G" is group 1.
  char mixed[] = "1G";
  EXPECT_EQ(MemInd2Reg(CalcMemInd(mixed, 5, 1)), 1u);
}

TEST(DornixMemInd, DigitsRoundTrip) {
  for (int d = -1; d <= 40; ++d) {
    const char c = Int2Symb(d);
    // 10 has no symbol of its own, so '_' stands for it as for values out of range, and it cannot
    // be turned back.
    if (d == 10 || d < 0 || d > 37)
      EXPECT_EQ(c, '_') << d;
    else
      EXPECT_EQ(Symb2Int(c), d) << d;
  }
  // Lower case is refused here, so names must be upper-cased first; '\xC0' is negative where char
  // is signed.
  for (char c : {'a', '-', ' ', '_', '\xC0'}) EXPECT_EQ(Symb2Int(c), -1) << c;
}

TEST(DornixMemInd, EveryCatalogueIdGivesBackItsGroup) {
  for (const SimPrm& r : SimCodePrm()) {
    if (r.code == kEndCode) continue;
    for (int flag : {0, 1}) {
      const uint32_t id = Key2MemInd(r.code, flag);
      EXPECT_EQ(MemInd2Reg(id), r.code >> 16) << r.name;
      EXPECT_EQ(MemIndReduce(id, static_cast<int>(r.code & 0xFFFF)), Key2MemInd(r.code, 0)) << r.name;
    }
  }
}

TEST(DornixCatalogue, RowsByKind) {
  const std::vector<SimPrm>& rows = SimCodePrm();
  // ASSERT stops the test here, since back() below needs at least the terminating row.
  ASSERT_EQ(rows.size(), size_t{kCatalogueRows} + 1);
  EXPECT_EQ(rows.back().code, kEndCode);
  std::map<int, int> perKind;
  std::set<std::pair<int, uint32_t>> ids;
  std::set<std::pair<int, std::string>> names;
  for (size_t i = 0; i + 1 < rows.size(); ++i) {
    const SimPrm& r = rows[i];
    ++perKind[r.kind];
    // Ids need to be unique only within a kind, hence the pair as the key.
    EXPECT_TRUE(ids.insert({r.kind, Key2MemInd(r.code, 0)}).second) << r.name;
    EXPECT_TRUE(names.insert({r.kind, r.name}).second) << r.name;
    EXPECT_TRUE(r.period == -1 || r.period == 0 || r.period == 1 || r.period == 2 || r.period == 1800) << r.name;
  }
  EXPECT_EQ(perKind, (std::map<int, int>{{1, 111}, {2, 60}, {6, 23}, {7, 124}}));

  // Kinds in search order; no code 8.
  std::string kinds;
  // Joining the entries into one string makes a changed order fail as well as a changed entry;
  // code 0 ends the list.
  for (const SimDevType* t = SimDevTypes; t->code; ++t) kinds += std::to_string(t->code) + t->name + " ";
  EXPECT_EQ(kinds, "1ELV 2PELVAR 3PELVAR2 4LGZ 5ABB 6KPC 7EMH 9LGZ2 ");
}

TEST(DornixCatalogue, SampleRows) {
  struct Case {
    int kind;
    uint32_t code;
    const char* name;
    const char* unit;  // nullptr: none
    int period;
  };
  const Case cases[] = {
      {1, 0x00000002, "Текущие значения//R+ total", "kVAh", 0},
      {1, 0x00200007, "Текущие значения//A- total tar.4", "kWh", 0},
      {1, 0x00400000, "Отчетные параметры//A+ day tar.1", "kWh", 1},
      {1, 0x0050000F, "Отчетные параметры//R- month tar.4", "kVAh", 2},
      {1, 0x00800000, "Графики нагрузки//Байт состояния", nullptr, -1},
      {1, 0x00800004, "Графики нагрузки//Канал 4", "W", 1800},
      {1, 0xE1080000, "Мгновенные значения//Multimeter PhaseA.U.Z", "V", 0},
      {1, 0xE1080006, "Мгновенные значения//Multimeter PhaseA.I.FiZ1", "grad", 0},
      {1, 0xE1080017, "Мгновенные значения//Multimeter PhaseB.P.CosFi", "cos", 0},
      {1, 0xE1080023, "Мгновенные значения//Multimeter PhaseC.P.CosFi", "cos", 0},
      {1, 0xE108001B, "Мгновенные значения//Multimeter PhaseC.U.KnsZ", "KNS", 0},
      {1, 0xE108002F, "Мгновенные значения//Multimeter Sym.FiIz", "grad", 0},
      {1, 0xE1080031, "Мгновенные значения//Multimeter Qsum", "var", 0},
      {7, 0x00050000, "Графики нагрузки//Канал Q-", "kVarh", -1},
      {7, 0x00060022, "Отчетные параметры//Энергия Q- за сутки total", "kVarh", 1},
      {7, 0x00070000, "Отчетные параметры//Энергия W+ за месяц T1", "kWh", 2},
      {7, 0x00080021, "Текущие значения//Суммарная энергия R- T4", "kVarh", 0},
      {7, 0x0008002C, "Текущие значения//Суммарная энергия по телеметрии с начала месяца total", nullptr, 0},
      {7, 0x00080032, "Отчетные параметры//Суммарная энергия по телеметрии за месяц T1", nullptr, 2},
      {7, 0x00090001, "Разное//Общая продолжительность воздействия магн.поля(минуты)", nullptr, 0},
      {7, 0x000A001F, "Мгновенные значения//Current фаза B", "A", 0},
      {7, 0x000A0028, "Мгновенные значения//Frequency", "Hz", 0},
      {7, 0x000D000D, "Отчетные параметры//24h P- maximum demand T4", "kW", 1},
      {7, 0x000E001E, "Отчетные параметры//Month Q- maximum demand T1", "kVar", 2},
      {2, 0xC2000000, "Разное//Battery life counter, Hour", "h", 0},
      {2, 0xCA00000A, "Total kvarh Q4", "kvarh", 0},
      {2, 0xCB000009, "Tarrif Register three rate 2", nullptr, 0},
      {2, 0xCC000007, "Cumulative Maximum demand 4", nullptr, 0},
      {2, 0xCD000003, "Default kVAh", "kVAh", 0},
      {2, 0xE4000007, "Phase 2 current", "mA", 0},
      {2, 0xE400000E, "Phase 3 current angle", "grad", 0},
      {2, 0xE4000011, "Phase rotation", nullptr, 0},
      {6, 0x00000000, "Текущие значения//Ток фазы А", "A", 0},
      {6, 0x12000000, "Текущие значения//Коэфф.мощности фазы A", nullptr, 0},
      {6, 0x16000000, "Текущие значения//Частота сети", "Hz", 0},
      {6, 0x0E000000, "Текущие значения//Полная мощность фазы А", "VA", 0},
  };
  for (const Case& c : cases) {
    const SimPrm& r = FindCodePrm(c.kind, c.code);
    // Names are compared byte by byte, so this file's Cyrillic literals must keep the table's
    // encoding.
    EXPECT_EQ(r.name, c.name) << std::hex << c.code;
    EXPECT_STREQ(r.unit ? r.unit : "<none>", c.unit ? c.unit : "<none>") << c.name;
    EXPECT_EQ(r.period, c.period) << c.name;
  }
  // Cyrillic А in the five "фазы А" names of KPC, the Latin A in the power factor.
  int cyrillic = 0;
  // In Windows-1251 the Cyrillic letter is the single byte C0, while the Latin one is 41; saved as
  // UTF-8, the names would no longer match. The size test keeps the subtraction from wrapping.
  for (const SimPrm& r : SimCodePrm())
    if (r.kind == 6 && r.name.size() > 2 && r.name.substr(r.name.size() - 2) == " \xC0") ++cyrillic;
  EXPECT_EQ(cyrillic, 5);

  // A miss returns a placeholder row, not an error, so a caller has to compare its code with
  // kEndCode.
  const SimPrm& none = FindCodePrm(1, 0xCA000000);  // a PELVAR code asked as ELV
  EXPECT_EQ(none.code, kEndCode);
  EXPECT_EQ(none.name, "Unknown parameter name");
  EXPECT_EQ(none.unit, nullptr);
  EXPECT_EQ(none.period, -1);
}

}  // namespace
