// The OE-22 encodings: the corrector's float, BCD dates without a year,
// listing times, the display alphabet, DOS listings, words of a line.
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "../Pelvar.h"
#include "OE22.h"
#include "times.h"

// Turns what the OE-22 corrector sends into host values: packed numbers, moments, display codes,
// DOS text and event codes. The functions keep no state of their own, but two leave some behind
// through their arguments. OE22BCDDate4 moves the reference date it is given, and ParsOETime
// stores the clock offset from which PrepareOE places the archive windows. Both check the fields
// with OE22DateExists before MakeSec sees them. The two Dos2Win forms share one table, filled at
// compile time.
float OE22flt(oe22flt v) {
  const int e = static_cast<int>(v >> 25);
  // A zero exponent means 0.0 whatever the mantissa and sign bits hold.
  if (e == 0) return 0.0f;
  // 24 bits of mantissa from 2^-87 on: exactly a float.
  const double x = std::ldexp(static_cast<double>(v & 0xFFFFFFu), e - 87);
  // Bit 24 is the sign, between exponent and mantissa: 0x80800000 has exponent 64 and mantissa
  // 2^23, so 2^23 * 2^(64-87) = 1.0, and 0x81800000 is -1.0.
  return static_cast<float>((v & 0x1000000u) ? -x : x);
}

// Tests the top mantissa bit, which a normalised number has set; an all-zero word therefore fails
// here although OE22flt converts it to 0.0.
int IsOE22flt(oe22flt v) { return (v & 0x800000u) ? 1 : 0; }

bool OE22DateExists(int year, int month, int day, int hour, int minute) {
  static const int kDays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is checked first because it indexes kDays, where February has 29 days until the
  // leap-year test below.
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1]) return false;
  const int y = year < 100 ? 2000 + year : year;
  if (month == 2 && day == 29 && (y % 4 != 0 || (y % 100 == 0 && y % 400 != 0))) return false;
  return hour >= 0 && hour < 24 && minute >= 0 && minute < 60;
}

// The record has no year, so ref supplies it and then receives the moment found, becoming the
// reference for the next call with the same ref. A date that cannot exist returns 0 and leaves ref
// untouched.
uint32_t OE22BCDDate4(const unsigned char* bcd4, SYSTEMTIME* ref) {
  const int month = FromBcd(bcd4[0]), day = FromBcd(bcd4[1]);
  const int hour = FromBcd(bcd4[2]), minute = FromBcd(bcd4[3]);
  int year = ref->wYear;
  if (!OE22DateExists(year, month, day, hour, minute)) {
    // 29 February of a common year: the leap year before.
    if (!OE22DateExists(year - 1, month, day, hour, minute)) return 0;
    --year;
  }
  uint32_t t = MakeSec(year, month, day, hour, minute, 0);
  // More than three hours past the reference must be last year's: with ref at 1 January 2024
  // 00:30, a record of 31 December 23:00 becomes 2023.
  if (t > ConvToSec(ref) + 10800u) t = MakeSec(--year, month, day, hour, minute, 0);
  ref->wYear = static_cast<uint16_t>(year);
  ref->wMonth = static_cast<uint16_t>(month);
  ref->wDay = static_cast<uint16_t>(day);
  ref->wHour = static_cast<uint16_t>(hour);
  ref->wMinute = static_cast<uint16_t>(minute);
  return t;
}


// Takes "hour:minute day-month-year"; both p and t may be null, and neither is written unless the
// whole text is valid.
int ParsOETime(PelvarPlc* p, const char* text, uint32_t* t) {
  while (*text == ' ') ++text;
  int hour, minute, day, month, year;
  if (sscanf(text, "%02d:%02d %02d-%02d-%02d", &hour, &minute, &day, &month, &year) != 5) return -4;
  // Two characters can also read as "-5", which OE22DateExists would take for 1995, hence the
  // separate sign test.
  if (year < 0 || !OE22DateExists(year, month, day, hour, minute)) return -4;
  const uint32_t at = MakeSec(year, month, day, hour, minute, 0);
  if (at == 0) return -4;
  if (t) *t = at;
  if (p) {
    // The unsigned difference wraps and the cast restores its sign: a device 600 s behind gives
    // -600.
    p->clockOffset = static_cast<int32_t>(at - NowSec());
    p->clockKnown = 1;
  }
  return 1;
}

// '.', the letters (Latin where the shape is Latin), the digits, N, blank, '-'.
const char KOI7Tb[44] = {
    '.',    'A',    '\xC1', 'B',    '\xC3', '\xC4', 'E',    '\xC6', '\xC7', '\xC8', 'I',
    '\xC9', 'K',    '\xCB', 'M',    'H',    'O',    '\xCF', 'P',    'C',    'T',    '\xD3',
    '\xD4', 'X',    '\xD6', '\xD7', '\xD8', '\xD9', '\xDE', '\xDF', '\xDC', '0',    '1',
    '2',    '3',    '4',    '5',    '6',    '7',    '8',    '9',    'N',    ' ',    '-'};

// n is the size of dst with its terminator, so n - 1 source bytes are read. A zero byte does not
// end the source, being the code of '.'; codes past the table become '?'.
int FromKOI7(char* dst, int n, const unsigned char* src) {
  if (n < 1) return 0;
  int i = 0;
  for (; i < n - 1; ++i) dst[i] = src[i] < sizeof KOI7Tb ? KOI7Tb[src[i]] : '?';
  dst[i] = 0;
  return i;
}

namespace {

// The order of the tests matters: the frame characters 0xB4 and 0xBF must be taken out before the
// range up to 0xBE, or 0xB4 would come out as the letter 0xF4.
constexpr unsigned char DosByte(int b) {
  if (b < 0xB0) return static_cast<unsigned char>(b - 0x80 + 0xC0);  // А..Я, а..п
  if (b <= 0xB2) return static_cast<unsigned char>(b - 0xB0 + 0xF0);  // р, с, т
  if (b == 0xB3) return '|';
  if (b == 0xB4 || b == 0xBF || (b >= 0xC0 && b <= 0xC3) || b == 0xC5 || b == 0xD9 || b == 0xDA) return '+';
  if (b <= 0xBE) return static_cast<unsigned char>(b - 0xB5 + 0xF5);  // х..ю
  if (b == 0xC4) return '-';
  if (b >= 0xE0 && b <= 0xEF) return static_cast<unsigned char>(b - 0xE0 + 0xF0);  // р..я
  return '?';
}

struct DosTable {
  unsigned char t[128];
  constexpr DosTable() : t() {
    for (int i = 0; i < 128; ++i) t[i] = DosByte(0x80 + i);
  }
};
constexpr DosTable kDos;

}  // namespace

// Each R(i) spreads eight entries, so sixteen of them fill the 128; the index is the DOS byte less
// 0x80.
const unsigned char Tbl[128] = {
#define R(i) kDos.t[i], kDos.t[i + 1], kDos.t[i + 2], kDos.t[i + 3], kDos.t[i + 4], kDos.t[i + 5], kDos.t[i + 6], kDos.t[i + 7]
    R(0), R(8), R(16), R(24), R(32), R(40), R(48), R(56), R(64), R(72), R(80), R(88), R(96), R(104), R(112), R(120)
#undef R
};

// Converts in place and must run once per text: 0x80 becomes 0xC0, which a second pass would turn
// into '+'.
void Dos2Win(char* text) {
  for (; *text; ++text) {
    const unsigned char b = static_cast<unsigned char>(*text);
    if (b >= 0x80) *text = static_cast<char>(Tbl[b - 0x80]);
  }
}

// For buffers with a known length: zero bytes inside do not stop it.
void Dos2Win(char* buf, int n) {
  for (int i = 0; i < n; ++i) {
    const unsigned char b = static_cast<unsigned char>(buf[i]);
    if (b >= 0x80) buf[i] = static_cast<char>(Tbl[b - 0x80]);
  }
}

// Returns the position just after the word, so calls can be chained along a line; at the end of
// the text the word is empty. Bytes are compared unsigned, otherwise Cyrillic letters would count
// as blanks.
const char* ScanWord(const char* src, char* word, size_t size) {
  const auto u = [](const char* p) { return static_cast<unsigned char>(*p); };
  while (*src && u(src) <= 0x20) ++src;
  size_t n = 0;
  // An overlong word is cut but still skipped whole: with size 4, "ABCDEF 12" gives "ABC" and
  // returns at " 12".
  for (; u(src) > 0x20; ++src)
    if (n + 1 < size) word[n++] = *src;
  if (size) word[n] = 0;
  return src;
}

// Needs a writable string, as backslashes are replaced for good and each later slash is briefly a
// terminator. For "/a/b/c" it makes "/a", "/a/b", then the whole path.
int CreatePath(char* path) {
  for (char* c = path; *c; ++c)
    if (*c == '\\') *c = '/';
  char* first = strchr(path, '/');
  for (char* c = first ? strchr(first + 1, '/') : nullptr; c; c = strchr(c + 1, '/')) {
    *c = 0;
    // Fails harmlessly for a directory that already exists, so the walk simply goes on.
    mkdir(path, 0770);
    *c = '/';
  }
  mkdir(path, 0770);
  return 0;
}

// ---- kinds and tables

const char* const OETypes[3] = {"ТМ", "ДМ", "ЛА"};

// Indexed by operation number less 30 in OE22Data, so the order must follow operations 30 to 33.
const char* const OE22Wr[4] = {"Плотность газа", "Содержание CO2", "Содержание азота", "Атм.давление"};

// The row with code -1 ends the table for FindEvent and must stay last.
const OE22Event OE22LA_Ev[] = {
    {0, 1, "Перерыв питания"},
    {1, 1, "Сбой работы"},
    {10, 1, "Режим программирования"},
    {20, 1, "Неопред.зн-е давления в т/п 1"},
    {21, 0, "Снижение рабочего давления в т/п 1"},
    {22, 0, "Повышение рабочего давления в т/п 1"},
    {30, 1, "Неопред.зн-е температуры в т/п 1"},
    {31, 0, "Снижение рабочей температуры в т/п 1"},
    {32, 0, "Повышение рабочей температуры в т/п 1"},
    {41, 0, "Нулевой расход газа в т/п 1"},
    {42, 0, "Снижение рабочего расхода газа в т/п 1"},
    {43, 0, "Повышение рабочего расхода газа в т/п 1"},
    {50, 1, "Неопред.зн-е давления в т/п 2"},
    {51, 0, "Снижение рабочего давления в т/п 2"},
    {52, 0, "Повышение рабочего давления в т/п 2"},
    {60, 1, "Неопред.зн-е температуры в т/п 2"},
    {61, 0, "Снижение рабочей температуры в т/п 2"},
    {62, 0, "Повышение рабочей температуры в т/п 2"},
    {71, 0, "Нулевой расход газа в т/п 2"},
    {72, 0, "Снижение рабочего расхода газа в т/п 2"},
    {73, 0, "Повышение рабочего расхода газа в т/п 2"},
    {-1, 0, "Событие"},
};

// Codes are not shared with the table above: 60 is an undefined temperature there and an undefined
// pressure difference here, so the table must match the device kind.
const OE22Event OE22DM_Ev[] = {
    {0, 1, "Перерыв питания"},
    {1, 1, "Сбой работы"},
    {10, 1, "Режим программирования"},
    {20, 1, "Неопред.зн-е перепада давления в т/п 1"},
    {21, 0, "Значение перепада давления принято равным 0 (т/п 1)"},
    {22, 0, "Снижение перепада давления в т/п 1"},
    {23, 0, "Повышение перепада давления в т/п 1"},
    {30, 1, "Неопред.зн-е давления в т/п 1"},
    {31, 0, "Снижение давления в т/п 1"},
    {32, 0, "Повышение давления в т/п 1"},
    {40, 1, "Неопред.зн-е температуры в т/п 1"},
    {41, 0, "Снижение температуры в т/п 1"},
    {42, 0, "Повышение температуры в т/п 1"},
    {51, 0, "Нулевой расход газа в т/п 1"},
    {52, 0, "Соотношение dP/P превышает 0.25 (т/п 1)"},
    {60, 1, "Неопред.зн-е перепада давления в т/п 2"},
    {61, 0, "Значение перепада давления принято равным 0 (т/п 2)"},
    {62, 0, "Снижение перепада давления в т/п 2"},
    {63, 0, "Повышение перепада давления в т/п 2"},
    {70, 1, "Неопред.зн-е давления в т/п 2"},
    {71, 0, "Снижение давления в т/п 2"},
    {72, 0, "Повышение давления в т/п 2"},
    {80, 1, "Неопред.зн-е температуры в т/п 2"},
    {81, 0, "Снижение температуры в т/п 2"},
    {82, 0, "Повышение температуры в т/п 2"},
    {91, 0, "Нулевой расход газа в т/п 2"},
    {92, 0, "Соотношение dP/P превышает 0.25 (т/п 2)"},
    {-1, 0, "Событие"},
};

// An unknown code gets the closing row, "Событие", so the result is always a valid reference into
// the table.
const OE22Event& FindEvent(const OE22Event* table, int code) {
  while (table->code != -1 && table->code != code) ++table;
  return *table;
}
