// Object ids, the parameter catalogue and the multimeter code table.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>

#include "MemInd.h"
#include "PelvarNames.h"

namespace {

// Pins the arithmetic that packs a register key, a sub-number and a flag into one object id, then
// the two lookup tables searched by code. The id tests go both ways: key to id, and id back to
// name, key or register. The table tests check row counts, uniqueness of codes, sample rows and
// the end row that a failed lookup returns. The tests share no state and can run in any order.
TEST(PelvarMemInd, WorkedValues) {
  char key[16] = "1A";
  EXPECT_EQ(CalcInd(key), 51u);
  // The ids here fit 1000 + 400 * index + 4 * sub-number + flag. For "1A" the index is 1 * 40 + 11
  // = 51, so 1000 + 20400 + 8 + 1 = 21409.
  EXPECT_EQ(CalcMemInd(key, 2, 1), 21409u);
  char name[8];
  EXPECT_STREQ(MemInd2Name(21409, name), "1A");
  // The upper half holds the key's characters read as hexadecimal, the lower half the sub-number;
  // the flag is dropped, so Key2MemInd needs it passed again.
  EXPECT_EQ(MemInd2Key(21409), 0x001A0002u);
  EXPECT_EQ(Key2MemInd(0x001A0002, 1), 21409u);
  EXPECT_EQ(MemInd2Reg(21409), 0x1Au);
  // Reducing keeps the index, replaces the sub-number 2 with 7 and clears the flag.
  EXPECT_EQ(MemIndReduce(21409, 7), CalcMemInd(key, 7, 0));
  // Index 0 gives the name "0" and not an empty string, whatever the flag.
  EXPECT_STREQ(MemInd2Name(1000, name), "0");
  EXPECT_STREQ(MemInd2Name(1001, name), "0");
  // The catalogue's register keys.
  EXPECT_EQ(Key2MemInd(0x80004, 0), 4216u);
  EXPECT_EQ(Key2MemInd(0x70004, 1), 3817u);
  EXPECT_EQ(MemInd2Key(3817), 0x70004u);
}

TEST(PelvarMemInd, KeysCountAllCharacters) {
  char lower[] = "abc", upper[] = "ABC";
  EXPECT_EQ(CalcInd(lower), CalcInd(upper));
  // CalcInd upper-cases the caller's buffer in place, so keys must be writable arrays, not
  // literals.
  EXPECT_STREQ(lower, "ABC");
  char a[] = "X_Y", b[] = "X-Y", c[] = "X\xADY";  // bit 7 ignored: '-'
  EXPECT_EQ(CalcInd(a), CalcInd(b));
  EXPECT_EQ(CalcInd(a), CalcInd(c));
  EXPECT_EQ(CalcInd(a), 34u * 1600 + 10 * 40 + 35);
  char longKey[] = "abcdefg", tail[] = "CDEFG";
  // Only the last five characters count, so longer keys that share them share an index.
  EXPECT_EQ(CalcInd(longKey), CalcInd(tail));
  EXPECT_STREQ(longKey, "abCDEFG");  // only the counted characters change
  // Digits and their characters.
  const std::map<char, int> digits = {{'0', 0}, {'9', 9}, {'_', 10}, {'-', 10}, {'A', 11},
                                      {'z', 36}, {'.', 37}, {static_cast<char>('.' | 0x80), 37}, {static_cast<char>(0xC9), 19}};
  // 0xC9 is 'I' with bit 7 set, and 'I' is 11 + 8 = 19. Both '_' and '-' read as 10.
  for (auto [c, d] : digits) EXPECT_EQ(Symb2Int(c), d) << c;
  const std::map<int, char> chars = {{0, '0'}, {10, '_'}, {11, 'A'}, {36, 'Z'}, {37, '.'}, {38, '_'}, {39, '_'}, {-1, '_'}};
  // Digit 10 comes back as '_', so a '-' does not survive the round trip. Values outside 0 to 37
  // also give '_'.
  for (auto [d, c] : chars) EXPECT_EQ(Int2Symb(d), c) << d;
  // Name and key of a key with a non-hexadecimal character.
  char dotted[] = "1.8";
  // The index is 1 * 1600 + 37 * 40 + 8 = 3088, which makes the id 1000 + 1235200 + 20 + 1 =
  // 1236221.
  const uint32_t id = CalcMemInd(dotted, 5, 1);
  char name[8];
  EXPECT_STREQ(MemInd2Name(id, name), "1.8");
  // The register number stops at the '.', while the key below goes on past it and keeps the 8.
  EXPECT_EQ(MemInd2Reg(id), 1u);
  EXPECT_EQ(MemInd2Key(id), (0x108u << 16) + 5);  // '.' reads as 0
}

TEST(PelvarCatalogue, RowsPerType) {
  const auto& rows = PelvarNames();
  // Fatal on purpose: the loop and rows.back() below rely on the end row being there.
  ASSERT_EQ(rows.size(), static_cast<size_t>(kPelvarNameRows + 1));
  std::map<int, int> perType;
  std::set<std::pair<int, uint32_t>> keys;
  for (size_t i = 0; i + 1 < rows.size(); ++i) {
    ++perType[rows[i].type];
    // A code may recur under another type, but the pair of type and code must name one row.
    EXPECT_TRUE(keys.insert({rows[i].type, rows[i].code}).second) << rows[i].name;
    EXPECT_FALSE(rows[i].name.empty());
  }
  EXPECT_EQ(perType, (std::map<int, int>{{1, 123}, {2, 36}, {6, 23}, {7, 156}}));
  const pelvarnames& end = rows.back();
  EXPECT_EQ(end.code, kPelvarEndCode);
  EXPECT_EQ(end.name, "Unknown parameter name");
  EXPECT_STREQ(end.unit, "");
  EXPECT_EQ(end.period, 0);
}

TEST(PelvarCatalogue, GoldenRows) {
  struct Row {
    uint16_t type;
    // Unsigned, because codes such as 0xE1080000 do not fit a signed 32-bit integer.
    uint32_t code;
    const char* name;
    const char* unit;
    int period;
  };
  // Types 8, 12, 13 and 35 own no rows by the counts in RowsPerType, so their entries here show
  // that they resolve to the rows of type 7.
  const Row golden[] = {
      {12, 0x80004, "Текущие значения//1.8.0 Суммарная энергия A+ total", "kWh", 0},
      {7, 0x70004, "Отчетные параметры//1.7.0 Энергия W+ за месяц total", "kWh", 2},
      {8, 0x7001F, "Отчетные параметры//4.7.2 Энергия Q- за месяц T2", "kVarh", 2},
      {7, 0x60014, "Отчетные параметры//Энергия Q+ за сутки T1", "kVarh", 1},
      {13, 0x80022, "Текущие значения//4.8.0 Суммарная энергия R- total", "kVarh", 0},
      {35, 0x80036, "Отчетные параметры//Суммарная энергия по телеметрии за месяц total", "", 2},
      {7, 0x1000F, "Слово состояния//Часы вышли из строя", "", 0},
      {7, 0x30000, "Графики нагрузки//Канал P-", "kW", 1},
      {7, 0x50000, "Графики нагрузки//Канал Q-", "kVar", 1},
      {7, 0x9000D, "Разное//Кол-во параметризаций счетчика", "", 0},
      {7, 0xA0016, "Мгновенные значения//Voltage фаза C", "V", 0},
      {7, 0xA0031, "Мгновенные значения//Коэф.мощности cosF", "", 0},
      {7, 0xA0036, "Мгновенные значения//Квадрант", "", 0},
      {7, 0xD0015, "Отчетные параметры//24h Q+ maximum demand T2", "kVar", 1},
      {7, 0xE0003, "Отчетные параметры//Month P+ maximum demand T4", "kW", 2},
      {6, 0x00000000, "Текущие значения//Ток фазы А", "A", 0},
      {6, 0x12000000, "Текущие значения//Коэфф.мощности фазы A", "", 0},
      {6, 0x16000000, "Текущие значения//Частота сети", "Hz", 0},
      {1, 0x00003, "Текущие значения//R- total", "kVAh", 0},
      {1, 0x200005, "Текущие значения//A- total tar.2", "kWh", 0},
      {1, 0x400013, "Отчетные параметры//R- day", "kVAh", 1},
      {1, 0x500010, "Отчетные параметры//A+ за месяц всего", "kWh", 2},
      {1, 0x800004, "Графики нагрузки//ГН Q-", "W", 1800},
      {1, 0xC00001, "Разное//Состояние Фазы А (Вкл/Выкл)", "", 0},
      {1, 0xC00002, "Разное//Состояние Фазы B (Вкл/Выкл)", "", 0},
      {1, 0xE1080000, "Мультиметр//A.U     Фаза А, действующее значение напряжения", "V", 0},
      {1, 0xE1080006, "Мультиметр//A.ФI    Фаза А, угол сдвига I1 относительно U1", "grad", 0},
      {1, 0xE1080033, "Мультиметр//Fx    - частота сети", "Hz", 0},
      {1, 0xE1080017, "Мультиметр//B.CosFi  Фаза B, коэффициент мощности", "cos", 0},
      {2, 0xC2000000, "Разное//Battery life counter, Hour", "h", 0},
      {2, 0xCA00000A, "Total kvarh Q4", "kvarh", 0},
      {2, 0xE4000008, "Phase 3 current", "mA", 0},
      {2, 0xE4000011, "Phase rotation", "", 0},
  };
  for (const Row& r : golden) {
    // The result can be dereferenced even for a failed lookup, which yields the end row and not
    // null.
    const pelvarnames* row = GetPelvarName(r.type, r.code);
    EXPECT_EQ(row->name, r.name) << std::hex << r.code;
    EXPECT_STREQ(row->unit, r.unit) << r.name;
    EXPECT_EQ(row->period, r.period) << r.name;
  }
  // No row: the end row; type 7 rows are not another type's.
  for (auto [type, code] : {std::pair<uint16_t, uint32_t>{3, 0}, {7, 0x80005}, {1, 0x80004}, {0, kPelvarEndCode}})
    EXPECT_EQ(GetPelvarName(type, code), &PelvarNames().back()) << type << " " << code;
}

TEST(PelvarCatalogue, MultimeterCodes) {
  // The end row sits just past the kCodePrmRows counted rows and carries code 0.
  EXPECT_EQ(CodePrm[kCodePrmRows].code, 0);
  EXPECT_STREQ(FindCodePrm(0x1A00)->name, "Sb");
  EXPECT_DOUBLE_EQ(FindCodePrm(0x1A00)->scale, 0.1);
  EXPECT_STREQ(FindCodePrm(0x1E00)->name, "KPb");
  EXPECT_DOUBLE_EQ(FindCodePrm(0x1E00)->scale, 0.0001);
  EXPECT_STREQ(FindCodePrm(0x1E00)->unit, "");
  EXPECT_STREQ(FindCodePrm(0x0001)->unit, "Hz");
  EXPECT_STREQ(FindCodePrm(0x37F)->unit, "%");
  // Code 0 matches the end row itself and 0x1234 matches no row; both must give that same address.
  for (uint16_t none : {0, 0x1234})
    EXPECT_EQ(FindCodePrm(none), &CodePrm[kCodePrmRows]);
  EXPECT_STREQ(FindCodePrm(0x1234)->name, "Unknown");
  std::set<uint16_t> seen;
  // The end row stays out of this loop; a repeated code would make its lookup ambiguous.
  for (int i = 0; i < kCodePrmRows; ++i) EXPECT_TRUE(seen.insert(CodePrm[i].code).second) << CodePrm[i].name;
}

}  // namespace
