// The register, channel and period tables of the Elster meters and the
// encodings of their values and times.
#include <cstring>

#include "../Codecs.h"
#include "Elster.h"
#include "times.h"

// Turns raw bytes of Elster meters into register names, numbers and times. A register number and
// byte offset select a row through FindElsterDef, while RegCnf returns a table read by position.
// In both, type 39 selects the A1140 tables and every other type the A1700 ones. The decoders hold
// no state and take no length, so the caller must supply enough bytes.
const a1140def A1140DF[] = {
    {507001, 0, "Wh", "Import Wh"},
    {507001, 8, "Wh", "Export Wh"},
    {507001, 16, "varh", "Q1 varh"},
    {507001, 24, "varh", "Q2 varh"},
    {507001, 32, "varh", "Q3 varh"},
    {507001, 40, "varh", "Q4 varh"},
    {507001, 48, "VAh", "VAh 1"},
    {507001, 56, "VAh", "VAh 2"},
    {507002, 0, nullptr, "Reserved 1"},
    {507002, 8, nullptr, "Reserved 2"},
    {507002, 16, nullptr, "Reserved 3"},
    {507002, 24, nullptr, "Reserved 4"},
    {507002, 32, nullptr, "Reserved 5"},
    {507002, 40, nullptr, "Reserved 6"},
    {507002, 48, nullptr, "Custom defined 1"},
    {507002, 56, nullptr, "Custom defined 2"},
    {0, 0, nullptr, nullptr},
};

const a1140def A1700DF[] = {
    {507001, 0, "Wh", "Кумулятивный регистр Import Wh"},
    {507001, 8, "Wh", "Кумулятивный регистр Export Wh"},
    {507001, 16, "varh", "Кумулятивный регистр Q1"},
    {507001, 24, "varh", "Кумулятивный регистр Q2"},
    {507001, 32, "varh", "Кумулятивный регистр Q3"},
    {507001, 40, "varh", "Кумулятивный регистр Q4"},
    {507001, 48, "VAh", "Кумулятивный регистр VA"},
    {507001, 56, nullptr, "Кум.регистр Customer defined 1"},
    {507002, 0, nullptr, "Кум.регистр Customer defined 2"},
    {507002, 8, nullptr, "Кум.регистр Customer defined 3"},
    {0, 0, nullptr, nullptr},
};

const a1140cnf A1140RegCnf[16] = {
    {"Импорт Wh", "kW"},
    {"Экспорт Wh", "kW"},
    {"Q1 varh", "kVar"},
    {"Q2 varh", "kVar"},
    {"Q3 varh", "kVar"},
    {"Q4 varh", "kVar"},
    {"Apparent Energy 1 VAh", "kVA"},
    {"Apparent Energy 2 VAh", "kVA"},
    {"Reserved 1 Import Wh Phase A", "kW"},
    {"Reserved 2 Import Wh Phase A", "kW"},
    {"Reserved 3 Import Wh Phase A", "kW"},
    {"Reserved 4 Import Wh Phase A", "kW"},
    {"Reserved 5 Import Wh Phase A", "kW"},
    {"Reserved 6 Import Wh Phase A", "kW"},
    {"Customer Defined 1", nullptr},
    {"Customer Defined 2", nullptr},
};

// The same position can mean something else than in A1140RegCnf: index 7 is "DLS UTC" here and an
// apparent energy there. The unit may be null.
const a1140cnf A1700RegCnf[16] = {
    {"Импорт Wh", "Wh"},
    {"Экспорт Wh", "Wh"},
    {"Q1 varh", "varh"},
    {"Q2 varh", "varh"},
    {"Q3 varh", "varh"},
    {"Q4 varh", "varh"},
    {"График mVA", "VAh"},
    {"DLS UTC", "DLS"},
    {"Customer Defined 1", nullptr},
    {"Customer Defined 2", nullptr},
    {"Customer Defined 3", nullptr},
    {"External Input 1", nullptr},
    {"External Input 2", nullptr},
    {"External Input 3", nullptr},
    {"External Input 4", nullptr},
    {"not used", nullptr},
};

// Minutes by the meter's period code, counted from zero: code 7 gives 15. Codes above 10 have no
// entry.
const int PeriodA1140[11] = {1, 2, 3, 4, 5, 6, 10, 15, 20, 30, 60};

const a1140def* FindElsterDef(int type, uint32_t reg, uint32_t offset) {
  const a1140def* row = type == 39 ? A1140DF : A1700DF;
  // The row with register 0 ends the search and is returned when nothing matches, so the result is
  // never null but its name and unit can be.
  for (; row->reg; row++)
    if (row->reg == reg && row->offset == offset) break;
  return row;
}

uint32_t MrkOfA1140(uint32_t time, int) {
  const int32_t dt = static_cast<int32_t>(time);
  if (!DTValid(dt)) return elster::kUnconvertible;
  int day, month, year, hour, minute, second, hundredths;
  DT2DateAndTime(dt, &day, &month, &year, &hour, &minute, &second, &hundredths);
  const uint32_t t = MakeSec(year, month, day, hour, minute, second);
  // A zero from MakeSec becomes kUnconvertible, so both failures reach the caller as one value.
  return t ? t : elster::kUnconvertible;
}

// Five BCD digits, then a power of ten stored plus 6: bytes 12 34 53 hex give 12345 and exponent
// -3, so 12.345.
double DblOfA1140(const unsigned char* p) {
  const int digits = Bcd(p[0]) * 1000 + Bcd(p[1]) * 10 + (p[2] >> 4);
  static const double kPow10[] = {1, 10, 100, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};
  // The low four bits give -6 to 9, which keeps either index inside kPow10.
  const int exponent = (p[2] & 0x0F) - 6;
  return exponent < 0 ? digits / kPow10[-exponent] : digits * kPow10[exponent];
}

namespace elster {

double Energy(const unsigned char* p) { return BCD2dbl(p, 8) / 1000.0; }

uint32_t Le32(const unsigned char* p) {
  // The cast comes before the shift because a top byte of 0x80 or more would overflow a signed
  // int.
  return p[0] | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

uint16_t Le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

const a1140cnf* RegCnf(int type) { return type == 39 ? A1140RegCnf : A1700RegCnf; }

}  // namespace elster
