// OBIS packing, binary-code names and the readout names table.
#include "Obis.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>

// Converts OBIS codes between six bytes, a packed 32-bit id and readable names. Binary codes enter
// through LN2Name, which writes the numeric form and lets AbstractNames (A = 0) or
// ElectricityNames (A = 1) append words. Text codes enter through EDIS2Name, which cuts the string
// into parts, turns them into bytes with PartValue, packs these with Cosem2Memind and looks the
// text key up in Names, falling back to LN2Name when no row matches. Names are written through
// Appender, which keeps them within the caller's buffer. The functions share constant tables and
// no changing state.
uint32_t Cosem2Memind(int a, int b, int c, int d, int e, int) {
  // The masks drop high bits, so the packing is not one to one: A = 4 packs as 0, and E = 200
  // packs as 72. Only values that fit their field, and 255, survive the way back through
  // Memind2Cosem.
  const uint32_t A = (a == 255 ? 3u : static_cast<uint32_t>(a)) & 3u;
  const uint32_t B = (b == 255 ? 127u : static_cast<uint32_t>(b)) & 127u;
  const uint32_t E = (e == 255 ? 127u : static_cast<uint32_t>(e)) & 127u;
  const uint32_t C = static_cast<uint32_t>(c) & 255u, D = static_cast<uint32_t>(d) & 255u;
  // The fields fill all 32 bits without overlap: A in 31..30, B in 29..23, C in 22..15, D in
  // 14..7, E in 6..0. Example: 1-1:1.8.0 gives 1073741824 + 8388608 + 32768 + 1024, plus 1000 =
  // 1082165224. The offset keeps 0..999 free except where the unsigned sum wraps: all fields at
  // their maximum give 999.
  return 1000u + (A << 30 | B << 23 | C << 15 | D << 7 | E);
}

// Reads all six bytes, so the array must hold six even though F does not affect the result.
uint32_t Cosem2Memind(const unsigned char* obis) {
  return Cosem2Memind(obis[0], obis[1], obis[2], obis[3], obis[4], obis[5]);
}

// Example: (1, 8, 0) gives 1000 + 32768 + 1024 = 34792. A and B are 0 here, so the id differs from
// that of the same C.D.E with A = 1 and B = 1, the defaults EDIS2Name uses.
uint32_t EPQS2Memind(int c, int d, int e) { return Cosem2Memind(0, 0, c, d, e, 0); }

// Undoes the offset, then the shifts of Cosem2Memind. Example: 34792 - 1000 = 33792, where v >> 15
// is 1, (v >> 7) & 255 is 264 & 255 = 8 and v & 127 is 0, so C.D.E is 1.8.0. On a return of 0 the
// output bytes are left untouched, so the caller must check the result before reading them.
int Memind2Cosem(uint32_t memInd, unsigned char* obis) {
  if (memInd < 1000) return 0;
  const uint32_t v = memInd - 1000;
  const uint32_t a = v >> 30, b = (v >> 23) & 127, e = v & 127;
  obis[0] = static_cast<unsigned char>(a == 3 ? 255 : a);
  obis[1] = static_cast<unsigned char>(b == 127 ? 255 : b);
  obis[2] = static_cast<unsigned char>((v >> 15) & 255);
  obis[3] = static_cast<unsigned char>((v >> 7) & 255);
  obis[4] = static_cast<unsigned char>(e == 127 ? 255 : e);
  obis[5] = 255;
  return 1;
}

namespace {

// Appends to a text of fixed size, cutting what does not fit.
class Appender {
 public:
  // Ends the text at once, so the buffer holds a valid empty string even if nothing is appended.
  // With size 0 the buffer is never written.
  Appender(char* out, size_t size) : out_(out), size_(size) {
    if (size_) out_[0] = 0;
  }
  // The attribute lets the compiler check arguments against the format; the numbers are 2 and 3
  // because the hidden object pointer counts as argument 1.
  __attribute__((format(printf, 2, 3))) void operator()(const char* fmt, ...) {
    // Needs room for at least one character and the final zero. Written as a sum, the test also
    // holds for size 0, where size_ - 1 would wrap to a huge number.
    if (len_ + 1 >= size_) return;
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf(out_ + len_, size_ - len_, fmt, ap);
    va_end(ap);
    // vsnprintf returns the length the whole text would have had, not what was stored, so the sum
    // must be capped. Example: size 8, length 5 and a text of 6 store 2 characters, and min(7, 11)
    // sets the length to 7; later calls then return at once. An error or an empty text leaves the
    // length as it was.
    if (n > 0) len_ = std::min(size_ - 1, len_ + static_cast<size_t>(n));
  }

 private:
  char* out_;
  size_t size_;
  size_t len_ = 0;
};

// Indexed by the quantity number 1..20 that ElectricityNames derives from C; entry 0 is a filler
// so that the number can be used directly. The order of the rows is therefore fixed.
const char* const kQuantity[21] = {nullptr,
                                   "Актив+",
                                   "Актив-",
                                   "Реактив+",
                                   "Реактив-",
                                   "Реактив QI",
                                   "Реактив QII",
                                   "Реактив QIII",
                                   "Реактив QIV",
                                   "Полная+",
                                   "Полная-",
                                   "Ток",
                                   "Напряжение",
                                   "AveragePowerFactor",
                                   "ЧастотаСети",
                                   "Актив QI+QIV+QII+QIII",
                                   "Актив QI+QIV-QII-QIII",
                                   "Актив QI",
                                   "Актив QII",
                                   "Актив QIII",
                                   "Актив QIV"};

// Indexed directly by D, 0..35. The nullptr rows 17..20 hold the place of values without a name
// and must stay, or the later rows would shift; ElectricityNames tests for them before printing.
const char* const kKind[36] = {"billing period average ",
                               "кумулят.минимум1 ",
                               "кумулят.максимум1 ",
                               "мinimum1 ",
                               "текущ.среднее1 ",
                               "последн.среднее1 ",
                               "мaximum1 ",
                               "мгнов.значение ",
                               "интеграл1 ",
                               "интеграл2 ",
                               "интеграл3 ",
                               "кумулят.минимум2 ",
                               "кумулят.максимум2 ",
                               "мinimum2 ",
                               "текущ.среднее2 ",
                               "последн.среднее2 ",
                               "мaximum2 ",
                               nullptr,
                               nullptr,
                               nullptr,
                               nullptr,
                               "кумулят.минимум3 ",
                               "кумулят.максимум3 ",
                               "мinimum3 ",
                               "текущ.среднее3 ",
                               "последн.среднее3 ",
                               "мaximum3 ",
                               "текущ.среднее5 ",
                               "текущ.среднее6 ",
                               "интеграл5 ",
                               "интеграл6 ",
                               "меньше лимита ",
                               "меньше лимита число событий ",
                               "меньше лимита длительность ",
                               "меньше лимита магнитуды ",
                               "больше лимита "};

// The phase-angle operands by digit (nullptr: none).
const char* const kAngle[8] = {"U(L1)", "U(L2)", "U(L3)", nullptr, "I(L1)", "I(L2)", "I(L3)", "I(L0)"};

void AbstractNames(Appender& add, int b, int c, int d, int e) {
  if (b == 1) {
    if (c == 98 && d == 1) add("Billing Data");
    return;
  }
  if (b != 0) return;
  // Picks a text by value, where `first` is the value of the first text. With first = 1, value 2
  // takes index 1, the second text; a value outside the list adds nothing.
  auto pick = [&](int value, std::initializer_list<const char*> texts, int first) {
    const int i = value - first;
    if (i >= 0 && i < static_cast<int>(texts.size())) add("%s", texts.begin()[i]);
  };
  switch (c) {
    case 0:
      if (d == 1) add("NumberOfAvailableHistoricalSets");
      break;
    case 1:
      if (d == 0) add("Time");
      break;
    case 96:
      if (d == 1) add("Logical device name");
      else if (d == 9 && e == 0) add("Текущая температура");
      else if (d == 54) pick(e, {"Время (сутки) без внешн.потребления", "Время (сутки) без внутр.потребления"}, 1);
      break;
    case 97:
      if (d == 97) pick(e, {"Фатальные ошибки", "Нефатальные ошибки"}, 1);
      break;
    case 98:
      if (d == 133) {
        if (e == 1) add("Energy rate registers");
        else if (e == 2) add("Total energy registers");
        else if (e == 5) add("Demand registers");
      } else if (d == 135 && e == 4) {
        add("AllConsumptions");
      }
      break;
    case 99:
      if (d == 98) add("LogBook");
      else if (d == 128) add("LoadProfileInformation");
      else if (d == 129) add("LoadProfileInformation2");
      break;
    case 128:
      if (d == 3 && e == 0) add("Миним.температура");
      else if (d == 6 && e == 0) add("Макс.температура");
      break;
    case 131:
      if (d == 0 && e == 6) add("GenericDSTParameters");
      break;
    case 136:
      if (d == 0) add("LoadProfilingParameters");
      else if (d == 1) add("LoadProfilingParameters2");
      break;
    case 142:
      if (d == 1) add("Firmware ID");
      break;
    default:
      break;
  }
}

// Builds the name from left to right: channel, phase and quantity from C, kind from D, then tariff
// or angle from E. The special C values 0 and 96..99 return inside the switch, because their D and
// E have meanings of their own and must not reach the general kind and tariff steps.
void ElectricityNames(Appender& add, int b, int c, int d, int e) {
  if (b >= 2) add("Кан.%d ", b);
  switch (c) {
    case 0:
      if (d == 0) {
        // ID numbers shown start at 1 while E starts at 0: E = 0 gives "Electricity ID1".
        add("Electricity ID%d ", e + 1);
      } else if (d == 1) {
        add("%s", e == 0 ? "Billing period counter"
                  : e == 1 ? "Number of available billing periods"
                           : "Time stamp of the billing period");
      } else if (d == 2) {
        static const char* const kPrograms[5] = {"Configuration program version number", "Parameter record number",
                                                 "Time switch program number", "RCR program number",
                                                 "Meter connection diagram ID"};
        add("%s", e >= 0 && e <= 4 ? kPrograms[e] : "???");
      } else {
        add("Electricity-related General purpose objects");
      }
      return;
    case 96: {
      static const char* const kOffsets[6] = {"L1 OffsetCurrent ", "L2 OffsetCurrent ", "L3 OffsetCurrent ",
                                              "L1 OffsetVoltage ", "L2 OffsetVoltage ", "L3 OffsetVoltage "};
      // "CCC " is the text for a C part without a name here, as "DDD " further down is for D, so
      // the result shows which part was not recognised.
      add("%s", d == 50 && e >= 1 && e <= 6 ? kOffsets[e - 1] : "CCC ");
      return;
    }
    case 97:
      add("CCC ");
      return;
    case 98:
      // Other D and E values under C = 98 add nothing, unlike C = 96 and 97, which fall back to
      // "CCC ".
      if (d == 128 && e >= 1 && e <= 6) {
        static const char* const kDetails[6] = {"phase angle ", "neutral ", "Power ", "RMS ", "Power factor ",
                                                "phase offset "};
        add("%s", kDetails[e - 1]);
      } else if (d == 134 && e == 3) {
        add("AllRmsMaxValue");
      } else if (d == 135 && (e == 1 || e == 2)) {
        add("%s", e == 1 ? "AllFrequencies" : "AllTemperatures");
      }
      return;
    case 99:
      if (d == 10 && e >= 1 && e <= 3) {
        static const char* const kElements[3] = {"sag element ", "swell element ", "cut element "};
        add("%s", kElements[e - 1]);
      }
      return;
    default:
      break;
  }
  if (c >= 1 && c <= 80) {
    // C runs in four blocks of 20: 1..20 total, 21..40 L1, 41..60 L2, 61..80 L3, with the same
    // quantities in each. Example: C = 32 gives part 31 / 20 = 1 and q = 31 % 20 + 1 = 12, so "L1
    // " and the voltage name.
    const int part = (c - 1) / 20, q = (c - 1) % 20 + 1;
    static const char* const kPhase[4] = {"Total ", "L1 ", "L2 ", "L3 "};
    // For the total block the word "Total " is left out before quantities 11..14 (current,
    // voltage, power factor, frequency); the phase blocks always show their phase. So C = 12
    // starts with the voltage name, C = 1 with "Total ".
    if (part > 0 || q < 11 || q > 14) add("%s", kPhase[part]);
    add("%s ", kQuantity[q]);
  } else if (c == 81) {
    add("Угол ");
  } else if (c == 82) {
    add("Внешн.суммарная энергия ");
  } else if (c == 91) {
    add("L0 Ток нейтрали ");
  } else if (c == 92) {
    add("L0 Напряжение нейтрали ");
  } else {
    add("CCC ");
  }
  // The range test must come before the table lookup, since D can be as high as 255 and the table
  // ends at 35.
  add("%s", d >= 0 && d <= 35 && kKind[d] ? kKind[d] : "DDD ");
  // E of 0 or 255 adds no suffix. For C = 81 this also means that E = 0 names no pair of angles.
  if (e == 0 || e == 255) return;
  if (c == 81) {
    // The two decimal digits of E each select an operand. Example: E = 40 gives "I(L1) to U(L1) ",
    // and E = 4 gives "U(L1) to I(L1) ". The limits keep both digits within 0..7, the size of
    // kAngle; digit 3 has no operand, so such a pair adds nothing.
    if (e <= 77 && e % 10 <= 7 && kAngle[e / 10] && kAngle[e % 10]) add("%s to %s ", kAngle[e / 10], kAngle[e % 10]);
  } else {
    add("Тариф%d", e);
  }
}

// The decimal value of a part's leading digits as an OBIS byte (255 for
// a part that does not begin with a digit).
unsigned char PartValue(const char* part) {
  // An empty part also ends up here, so a missing F becomes 255, as does a letter code such as "C"
  // or "F".
  if (*part < '0' || *part > '9') return 255;
  unsigned v = 0;
  // Stops at the first character that is no digit. The mask keeps a long run of digits from
  // growing without limit and does not change the low byte that is returned: "300" gives 300 & 255
  // = 44.
  for (; *part >= '0' && *part <= '9'; ++part) v = (v * 10 + static_cast<unsigned>(*part - '0')) & 0xFFFFu;
  return static_cast<unsigned char>(v);
}

}  // namespace

// Needs at least five readable bytes in `obis`; F is neither read nor shown. The returned pointer
// is `text` itself.
char* LN2Name(const unsigned char* obis, char* text, size_t size) {
  Appender add(text, size);
  // Written before any words, so codes with an A other than 0 or 1, or without a known name, still
  // yield their numbers.
  add("%d-%d:%d.%d.%d ", obis[0], obis[1], obis[2], obis[3], obis[4]);
  if (obis[0] == 0) AbstractNames(add, obis[1], obis[2], obis[3], obis[4]);
  else if (obis[0] == 1) ElectricityNames(add, obis[1], obis[2], obis[3], obis[4]);
  return text;
}

// `code` must not lie inside `text`: the original string is read again after Appender has begun to
// overwrite the buffer. A null `code` is treated as an empty one, and both outputs are set on
// every path.
char* EDIS2Name(const char* code, char* text, size_t size, uint32_t* memInd, unsigned char* obis) {
  char copy[128];
  // Parsing cuts the string by writing zeros into it, so it works on a copy. Only the first 127
  // bytes are parsed, while the name shows `code` itself.
  snprintf(copy, sizeof copy, "%s", code ? code : "");
  char* s = copy;
  while (*s == ' ') ++s;
  // Defaults for parts the code leaves out. "1.8.1" is read as A = 1, B = 1, and "1.8" gets E = 0,
  // so it finds the row "1.8.0".
  const char *a = "1", *b = "1", *c = "", *d = "", *e = "0", *f = "";
  // Each separator is replaced by a zero that ends the part before it, and `s` moves past it. The
  // dash must be handled before the colon: in "1-2:1.8.0" B would otherwise be "1-2".
  if (char* dash = strchr(s, '-')) {
    *dash = 0;
    a = s;
    s = dash + 1;
  }
  if (char* colon = strchr(s, ':')) {
    *colon = 0;
    b = s;
    s = colon + 1;
  }
  char* dot = strchr(s, '.');
  // Without a dot C and D cannot be told apart, so the code is shown as given and nothing is
  // looked up. A null or empty code takes this way too, which is why `code` is known to be
  // non-null below.
  if (!dot) {
    Appender(text, size)("Параметр %s", code ? code : "");
    if (memInd) *memInd = 0xFFFFFFFFu;
    if (obis) memset(obis, 0, 6);
    return text;
  }
  *dot = 0;
  c = s;
  s = dot + 1;
  d = s;
  // D ends at a dot or an asterisk, whichever comes first, because E may be missing. In "1.8*03"
  // it stops at the asterisk, E keeps its default "0" and F becomes "03".
  s += strcspn(s, ".*");
  if (*s == '.') {
    *s++ = 0;
    e = s;
    s += strcspn(s, "*");
  }
  if (*s == '*') {
    *s++ = 0;
    f = s;
  }
  // Example: "1-1:1.8.1*02" gives the bytes 1, 1, 1, 8, 1, 2. They are computed before the lookup
  // because the outputs need them whether or not a row is found, and LN2Name needs them when none
  // is.
  unsigned char bytes[6] = {PartValue(a), PartValue(b), PartValue(c), PartValue(d), PartValue(e), PartValue(f)};
  if (memInd) *memInd = Cosem2Memind(bytes);
  if (obis) memcpy(obis, bytes, 6);

  // The lookup uses the text and not the bytes, since letters all become 255 in the bytes and
  // "C.1.0" could not be told from "F.1.0". The match is exact: "1.08.0" does not find "1.8.0".
  std::string key = std::string(c) + '.' + d + '.' + e;
  // B is left out of the key when A is "1", so "1-2:1.8.0" finds the same row as "1.8.0" and the
  // channel is added to the name below. For another A both go into the key; no row of Names has
  // such a key at present, so these codes get their name from LN2Name.
  if (strcmp(a, "1") != 0) key = std::string(a) + '-' + b + ':' + key;
  const EdisName* row = Names;
  while (row->key && key != row->key) ++row;
  // The search ends at the first match or at the row without a key; reaching that row means the
  // code is not in the table.
  if (!row->key) return LN2Name(bytes, text, size);
  Appender add(text, size);
  // Example: "0.9.1" gives "Разное//0.9.1  Текущее время", while a row without a group begins with
  // the code.
  if (row->group) add("%s//", row->group);
  add("%s  ", code);
  if (strcmp(b, "1") != 0) add("Канал %s ", b);
  add("%s", row->name);
  return text;
}

// Shorthand for the group name shared by many rows, undefined again after the table so that it
// does not leak into later code.
#define MISC "Разное"
// Searched from the top by key text, so the first of two equal keys would win and the order
// matters for nothing else. Keys must be spelled as EDIS2Name builds them, with E always present.
// A letter prefix takes the place of C: "A.31.7" is C = "A", D = "31", E = "7". When adding a row,
// raise kEdisNameRows too; the last row must keep a null key, because the search has no other end.
const EdisName Names[kEdisNameRows + 1] = {
    {"F.F.1", MISC, "Код ошибки", 0},
    {"0.0.0", MISC, "Заводской серийный номер", 0},
    {"0.1.0", MISC, "Число сбросов (обнулений)", 0},
    {"0.9.1", MISC, "Текущее время", 0},
    {"0.9.2", MISC, "Текущая дата", 0},
    {"1.3.7", nullptr, "Минимальная активная мощность (прием) Тариф7", 0},
    {"1.5.0", nullptr, "Последняя средняя активная мощность (прием)", 0},
    {"1.6.0", nullptr, "TotalActivePower+ Maximum1 BillingAverage", 0},
    {"1.6.1", nullptr, "Максимальная активная мощность по тарифу 1 (прием)", 0},
    {"1.6.2", nullptr, "Максимальная активная мощность по тарифу 2 (прием)", 0},
    {"1.6.3", nullptr, "Максимальная активная мощность по тарифу 3 (прием)", 0},
    {"1.6.4", nullptr, "Максимальная активная мощность по тарифу 4 (прием)", 0},
    {"1.8.0", nullptr, "Суммарная активная энергия (прием)", 0},
    {"1.8.1", nullptr, "Суммарная активная энергия (прием) Тариф1", 0},
    {"1.8.2", nullptr, "Суммарная активная энергия (прием) Тариф2", 0},
    {"1.8.3", nullptr, "Суммарная активная энергия (прием) Тариф3", 0},
    {"1.8.4", nullptr, "Суммарная активная энергия (прием) Тариф4", 0},
    {"2.5.0", nullptr, "Последняя средняя активная мощность (отдача)", 0},
    {"2.6.0", nullptr, "Максимальная активная мощность (отдача)", 0},
    {"2.6.1", nullptr, "Максимальная активная мощность по тарифу 1 (отдача)", 0},
    {"2.6.2", nullptr, "Максимальная активная мощность по тарифу 2 (отдача)", 0},
    {"2.6.3", nullptr, "Максимальная активная мощность по тарифу 3 (отдача)", 0},
    {"2.6.4", nullptr, "Максимальная активная мощность по тарифу 4 (отдача)", 0},
    {"2.8.0", nullptr, "Суммарная активная энергия (отдача)", 0},
    {"2.8.1", nullptr, "Суммарная активная энергия (отдача) Тариф1", 0},
    {"2.8.2", nullptr, "Суммарная активная энергия (отдача) Тариф2", 0},
    {"2.8.3", nullptr, "Суммарная активная энергия (отдача) Тариф3", 0},
    {"2.8.4", nullptr, "Суммарная активная энергия (отдача) Тариф4", 0},
    {"3.5.0", nullptr, "Последняя средняя реактивная мощность (прием)", 0},
    {"3.6.0", nullptr, "Максимальная реактивная мощность (прием)", 0},
    {"3.6.1", nullptr, "Максимальная реактивная мощность по тарифу 1 (прием)", 0},
    {"3.6.2", nullptr, "Максимальная реактивная мощность по тарифу 2 (прием)", 0},
    {"3.6.3", nullptr, "Максимальная реактивная мощность по тарифу 3 (прием)", 0},
    {"3.6.4", nullptr, "Максимальная реактивная мощность по тарифу 4 (прием)", 0},
    {"3.8.0", nullptr, "Суммарная реактивная энергия (прием)", 0},
    {"3.8.1", nullptr, "Суммарная реактивная энергия (прием) Тариф1", 0},
    {"3.8.2", nullptr, "Суммарная реактивная энергия (прием) Тариф2", 0},
    {"3.8.3", nullptr, "Суммарная реактивная энергия (прием) Тариф3", 0},
    {"3.8.4", nullptr, "Суммарная реактивная энергия (прием) Тариф4", 0},
    {"4.5.0", nullptr, "Последняя средняя реактивная мощность (отдача)", 0},
    {"4.6.0", nullptr, "Максимальная реактивная мощность (отдача)", 0},
    {"4.6.1", nullptr, "Максимальная реактивная мощность по тарифу 1 (отдача)", 0},
    {"4.6.2", nullptr, "Максимальная реактивная мощность по тарифу 2 (отдача)", 0},
    {"4.6.3", nullptr, "Максимальная реактивная мощность по тарифу 3 (отдача)", 0},
    {"4.6.4", nullptr, "Максимальная реактивная мощность по тарифу 4 (отдача)", 0},
    {"4.8.0", nullptr, "Суммарная реактивная энергия (отдача)", 0},
    {"4.8.1", nullptr, "Суммарная реактивная энергия (отдача) Тариф1", 0},
    {"4.8.2", nullptr, "Суммарная реактивная энергия (отдача) Тариф2", 0},
    {"4.8.3", nullptr, "Суммарная реактивная энергия (отдача) Тариф3", 0},
    {"4.8.4", nullptr, "Суммарная реактивная энергия (отдача) Тариф4", 0},
    {"5.5.0", nullptr, "Последняя средняя реактивная мощность, квадрант I", 0},
    {"5.8.0", nullptr, "Суммарная реактивная энергия, квадрант I", 0},
    {"6.5.0", nullptr, "Последняя средняя реактивная мощность, квадрант II", 0},
    {"6.8.0", nullptr, "Суммарная реактивная энергия, квадрант II", 0},
    {"7.5.0", nullptr, "Последняя средняя реактивная мощность, квадрант III", 0},
    {"7.8.0", nullptr, "Суммарная реактивная энергия, квадрант III", 0},
    {"8.5.0", nullptr, "Последняя средняя реактивная мощность, квадрант IV", 0},
    {"8.8.0", nullptr, "Суммарная реактивная энергия, квадрант IV", 0},
    {"11.7.0", nullptr, "Ток, мгновенное значение", 0},
    {"12.7.0", nullptr, "Напряжение, мгновенное значение", 0},
    {"14.7.1", nullptr, "Частота сети", 0},
    {"33.7.1", nullptr, "Коэффициент мощности фазы А", 0},
    {"53.7.1", nullptr, "Коэффициент мощности фазы В", 0},
    {"73.7.1", nullptr, "Коэффициент мощности фазы С", 0},
    {"81.7.0", nullptr, "Угол UA - UA", 0},
    {"81.7.1", nullptr, "Угол UB - UA", 0},
    {"81.7.2", nullptr, "Угол UC - UA", 0},
    {"81.7.4", nullptr, "Угол IA - UA", 0},
    {"81.7.5", nullptr, "Угол IB - UA", 0},
    {"81.7.6", nullptr, "Угол IC - UA", 0},
    {"91.7.1", nullptr, "Ток нейтрали", 0},
    {"A.31.7", nullptr, "Ток фазы А", 0},
    {"B.51.7", nullptr, "Ток фазы В", 0},
    {"C.71.7", nullptr, "Ток фазы С", 0},
    {"A.32.7", nullptr, "Напряжение фазы А", 0},
    {"B.52.7", nullptr, "Напряжение фазы В", 0},
    {"C.72.7", nullptr, "Напряжение фазы С", 0},
    {"PF.13.7", nullptr, "Суммарный коэффициент мощности", 0},
    {"13.7.1", nullptr, "Коэффициент мощности", 0},
    {"16.7.0", nullptr, "Суммарная активная мощность, мгновенное значение", 0},
    {"32.7.1", nullptr, "Напряжение фазы А, мгновенное значение", 0},
    {"32.32.0", nullptr, "Число провалов напряжения фазы А", 0},
    {"32.36.0", nullptr, "Число перенапряжений фазы А", 0},
    {"36.7.0", nullptr, "Активная мощность фазы А, мгновенное значение", 0},
    {"52.7.1", nullptr, "Напряжение фазы В, мгновенное значение", 0},
    {"52.32.0", nullptr, "Число провалов напряжения фазы В", 0},
    {"52.36.0", nullptr, "Число перенапряжений фазы В", 0},
    {"56.7.0", nullptr, "Активная мощность фазы В, мгновенное значение", 0},
    {"72.7.1", nullptr, "Напряжение фазы С, мгновенное значение", 0},
    {"72.32.0", nullptr, "Число провалов напряжения фазы С", 0},
    {"72.36.0", nullptr, "Число перенапряжений фазы С", 0},
    {"76.7.0", nullptr, "Активная мощность фазы С, мгновенное значение", 0},
    {"82.8.1", nullptr, "Число вскрытий клеммной крышки", 0},
    {"82.8.2", nullptr, "Число вскрытий кожуха счётчика", 0},
    {"82.8.3", nullptr, "Число воздействий магнитным полем", 0},
    {"82.9.1", nullptr, "Длительность вскрытия клеммной крышки", 0},
    {"82.9.2", nullptr, "Длительность вскрытия кожуха счётчика", 0},
    {"82.9.3", nullptr, "Длительность воздействия магнитным полем", 0},
    {"82.9.10", nullptr, "Общая длительность вскрытия клеммной крышки", 0},
    {"82.9.20", nullptr, "Общая длительность вскрытия кожуха счётчика", 0},
    {"82.9.30", nullptr, "Общая длительность воздействия магнитным полем", 0},
    {"128.8.0", nullptr, "Суммарная энергия потерь", 0},
    {"131.7.0", nullptr, "Коэффициент гармоник тока фазы А", 0},
    {"151.7.0", nullptr, "Коэффициент гармоник тока фазы В", 0},
    {"171.7.0", nullptr, "Коэффициент гармоник тока фазы С", 0},
    {"191.7.0", nullptr, "Коэффициент гармоник тока нейтрали", 0},
    {"C.1.0", MISC, "Device ID1", 0},
    {"C.1.1", MISC, "Device ID2", 0},
    {"C.2.0", MISC, "Кол-во перепрограммирований", 0},
    {"C.2.1", MISC, "Дата последнего перепрограммирования", 0},
    {"C.2.2", MISC, "Дата активации текущих тарифных зон", 0},
    {"C.2.7", MISC, "Дата чего-то", 0},
    {"C.5.0", MISC, "Рабочее состояние", 0},
    {"C.6.0", MISC, "Счетчик использования батареи", 0},
    {"C.6.3", MISC, "Напряжение батареи", 0},
    {"C.7.0", nullptr, "Число исчезновений напряжения по всем фазам", 0},
    {"C.7.1", nullptr, "Число исчезновений напряжения фазы А", 0},
    {"C.7.2", nullptr, "Число исчезновений напряжения фазы В", 0},
    {"C.7.3", nullptr, "Число исчезновений напряжения фазы С", 0},
    {"C.8.0", MISC, "Время работы", 0},
    {"C.8.1", MISC, "Время работы Rate1", 0},
    {"C.8.2", MISC, "Время работы Rate2", 0},
    {"C.8.3", MISC, "Время работы Rate3", 0},
    {"C.86.0", nullptr, "Регистр контроля установок", 0},
    {"C.86.1", nullptr, "Регистр качества напряжения 1", 0},
    {"C.86.2", nullptr, "Регистр качества напряжения 2", 0},
    {nullptr, nullptr, nullptr, 0},
};
#undef MISC
