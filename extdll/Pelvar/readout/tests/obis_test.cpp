// OBIS codes: packing into object ids and back, and the names of binary
// and readout codes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "readout/Obis.h"

namespace {

// F is fixed at 255, so the table below needs only A to E. Returning std::string copies the name
// before the local buffer goes out of scope.
std::string Ln(int a, int b, int c, int d, int e) {
  const unsigned char obis[6] = {static_cast<unsigned char>(a), static_cast<unsigned char>(b),
                                 static_cast<unsigned char>(c), static_cast<unsigned char>(d),
                                 static_cast<unsigned char>(e), 255};
  char text[256];
  return LN2Name(obis, text);
}

// The expected ids fit A in bits 30-31, B in 23-29, C in 15-22, D in 7-14 and E in 0-6, plus 1000.
// For 1-0:1.8.0 that is 1073741824 + 32768 + 1024 + 1000 = 1073776616.
TEST(Obis, PackingKeepsTheLowBitsOfAAndBAndIgnoresF) {
  const unsigned char energy[6] = {1, 0, 1, 8, 0, 255};
  EXPECT_EQ(Cosem2Memind(energy), 1073776616u);
  EXPECT_EQ(Cosem2Memind(0, 0, 96, 1, 0, 255), 3146856u);
  // 7 and 255 share the low two bits 11, so these A values collide; below, 128 has its low seven
  // bits clear and packs like B 0.
  EXPECT_EQ(Cosem2Memind(7, 0, 1, 8, 0, 255), Cosem2Memind(255, 0, 1, 8, 0, 255));
  EXPECT_EQ(Cosem2Memind(1, 128, 1, 8, 0, 255), Cosem2Memind(1, 0, 1, 8, 0, 255));
  EXPECT_EQ(Cosem2Memind(1, 0, 1, 8, 0, 0), Cosem2Memind(1, 0, 1, 8, 0, 255));
  EXPECT_NE(Cosem2Memind(1, 0, 1, 8, 0, 255), Cosem2Memind(2, 0, 1, 8, 0, 255));
  EXPECT_EQ(EPQS2Memind(96, 1, 0), 3146856u);
  // The sum wraps at 32 bits.
  EXPECT_EQ(Cosem2Memind(255, 255, 255, 255, 255, 255), 999u);
}

TEST(Obis, UnpackingGivesNoCodeBelow1000AndReadsBack255) {
  // Filled with 9s so that a byte the unpacking leaves unwritten shows up in the comparison.
  unsigned char obis[6] = {9, 9, 9, 9, 9, 9};
  EXPECT_EQ(Memind2Cosem(999, obis), 0);
  ASSERT_EQ(Memind2Cosem(1000, obis), 1);
  // The explicit length 6 is needed because the expected bytes contain zeros, which would end a
  // plain C string.
  EXPECT_EQ(std::string(obis, obis + 6), std::string("\0\0\0\0\0\xFF", 6));
  // A, B and E are too narrow for 255; a field of all ones reads back as 255. F is not stored, so
  // the 0 given here returns as 255.
  ASSERT_EQ(Memind2Cosem(Cosem2Memind(255, 255, 96, 1, 255, 0), obis), 1);
  EXPECT_EQ(std::string(obis, obis + 6), std::string("\xFF\xFF\x60\x01\xFF\xFF", 6));
  ASSERT_EQ(Memind2Cosem(1073776616u, obis), 1);
  EXPECT_EQ(std::string(obis, obis + 6), std::string("\x01\x00\x01\x08\x00\xFF", 6));
}

TEST(Obis, NamesOfBinaryCodes) {
  const struct {
    int a, b, c, d, e;
    const char* name;
  } cases[] = {
      {1, 0, 1, 8, 0, "1-0:1.8.0 Total Актив+ интеграл1 "},
      {1, 2, 32, 7, 0, "1-2:32.7.0 Кан.2 L1 Напряжение мгнов.значение "},
      {1, 0, 1, 8, 3, "1-0:1.8.3 Total Актив+ интеграл1 Тариф3"},
      {1, 0, 81, 7, 40, "1-0:81.7.40 Угол мгнов.значение I(L1) to U(L1) "},
      {1, 0, 81, 7, 5, "1-0:81.7.5 Угол мгнов.значение U(L1) to I(L2) "},
      {1, 0, 81, 7, 3, "1-0:81.7.3 Угол мгнов.значение "},
      {1, 0, 81, 7, 78, "1-0:81.7.78 Угол мгнов.значение "},
      {1, 0, 81, 7, 18, "1-0:81.7.18 Угол мгнов.значение "},  // a units digit past the table
      {1, 0, 83, 7, 0, "1-0:83.7.0 CCC мгнов.значение "},
      {1, 0, 11, 7, 0, "1-0:11.7.0 Ток мгнов.значение "},
      {1, 0, 71, 19, 0, "1-0:71.19.0 L3 Ток DDD "},
      {1, 0, 0, 0, 1, "1-0:0.0.1 Electricity ID2 "},
      {1, 0, 0, 1, 7, "1-0:0.1.7 Time stamp of the billing period"},
      {1, 0, 0, 2, 9, "1-0:0.2.9 ???"},
      {1, 0, 96, 50, 4, "1-0:96.50.4 L1 OffsetVoltage "},
      {1, 0, 98, 135, 2, "1-0:98.135.2 AllTemperatures"},
      {1, 0, 99, 10, 3, "1-0:99.10.3 cut element "},
      {0, 0, 99, 98, 0, "0-0:99.98.0 LogBook"},
      {0, 1, 98, 1, 0, "0-1:98.1.0 Billing Data"},
      {0, 0, 96, 54, 2, "0-0:96.54.2 Время (сутки) без внутр.потребления"},
      {0, 0, 98, 133, 3, "0-0:98.133.3 "},
      {2, 0, 1, 8, 0, "2-0:1.8.0 "},
  };
  // Names are compared whole, trailing blanks included. For the 81.7 angles the tens digit of E
  // picks the first quantity and the units digit the second: 40 gives I(L1) to U(L1), 5 gives
  // U(L1) to I(L2). If either digit has no entry, as in 3, 78 and 18, both are left out.
  for (const auto& c : cases) EXPECT_EQ(Ln(c.a, c.b, c.c, c.d, c.e), c.name) << c.name;
}

TEST(Obis, NamesOfReadoutCodes) {
  const struct {
    const char* code;
    const char* name;
    unsigned char obis[6];
  } cases[] = {
      {"1.8.1", "1.8.1  Суммарная активная энергия (прием) Тариф1", {1, 1, 1, 8, 1, 255}},
      {"1-2:1.8.0*12", "1-2:1.8.0*12  Канал 2 Суммарная активная энергия (прием)", {1, 2, 1, 8, 0, 12}},
      {"C.1.0", "Разное//C.1.0  Device ID1", {1, 1, 255, 1, 0, 255}},
      {"F.F", "1-1:255.255.0 CCC DDD ", {1, 1, 255, 255, 0, 255}},
      {"1.8", "1.8  Суммарная активная энергия (прием)", {1, 1, 1, 8, 0, 255}},
      {"0-0:96.1.0", "0-0:96.1.0 Logical device name", {0, 0, 96, 1, 0, 255}},
      {"  1-1:0.9.1", "Разное//  1-1:0.9.1  Текущее время", {1, 1, 0, 9, 1, 255}},
  };
  // Parts absent from the text get defaults: A and B become 1, E becomes 0 and F becomes 255. A
  // letter C or F in the code is read as 255, and "*12" sets F to 12.
  for (const auto& c : cases) {
    char text[256];
    uint32_t mi = 0;
    unsigned char obis[6] = {};
    EXPECT_EQ(std::string(EDIS2Name(c.code, text, &mi, obis)), c.name) << c.code;
    EXPECT_EQ(std::string(obis, obis + 6), std::string(c.obis, c.obis + 6)) << c.code;
    // The id leaves F out, so 1-2:1.8.0*12 has the same id as 1-2:1.8.0; only the obis bytes tell
    // them apart.
    EXPECT_EQ(mi, Cosem2Memind(c.obis)) << c.code;
  }
  // F.F names the bytes as LN2Name does.
  char text[256], ln[256];
  const unsigned char ff[6] = {1, 1, 255, 255, 0, 255};
  // Both output pointers may be null when only the name is wanted.
  EXPECT_STREQ(EDIS2Name("F.F", text, nullptr, nullptr), LN2Name(ff, ln));

  // Text that is no code still yields a name, but the id becomes 0xFFFFFFFF and the bytes are
  // zeroed. The nonzero start values prove that both outputs are overwritten.
  uint32_t mi = 0;
  unsigned char obis[6] = {1, 1, 1, 1, 1, 1};
  EXPECT_STREQ(EDIS2Name("12345", text, &mi, obis), "Параметр 12345");
  EXPECT_EQ(mi, 0xFFFFFFFFu);
  EXPECT_EQ(std::string(obis, obis + 6), std::string(6, '\0'));
}

TEST(Obis, NamesAreCutToTheBuffer) {
  // No size is passed, so the limit must come from the array type. Twelve bytes leave 11
  // characters and the terminator, which the Cyrillic result meets only with one byte per letter.
  char small[12];
  EXPECT_STREQ(EDIS2Name("1.8.1", small, nullptr, nullptr), "1.8.1  Сумм");
  EXPECT_STREQ(LN2Name(reinterpret_cast<const unsigned char*>("\x01\x00\x01\x08\x00\xFF"), small), "1-0:1.8.0 T");
}

TEST(Obis, TheNamesTableHasEveryRowOnce) {
  for (int i = 0; i < kEdisNameRows; ++i) {
    ASSERT_NE(Names[i].key, nullptr) << i;
    ASSERT_NE(Names[i].name, nullptr) << i;
    EXPECT_EQ(Names[i].word, 0u);
    // Comparing each row with the earlier ones covers every pair once.
    for (int j = 0; j < i; ++j) EXPECT_STRNE(Names[i].key, Names[j].key);
  }
  // The row after the last counted one has a null key, so kEdisNameRows excludes this end mark.
  // The first and last keys checked next pin both ends of the table.
  EXPECT_EQ(Names[kEdisNameRows].key, nullptr);
  EXPECT_STREQ(Names[0].key, "F.F.1");
  EXPECT_STREQ(Names[kEdisNameRows - 1].key, "C.86.2");
}

}  // namespace
