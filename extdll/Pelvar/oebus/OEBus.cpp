// The OE bus encodings, the device's tables and the report header.
#include "OEBus.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>

#include "../Pelvar.h"
#include "../oe22/OE22.h"
#include "Clock.h"
#include "times.h"

namespace {

// The lowest bit of the first byte is the sign and the upper seven are the exponent; the mantissa
// follows, low byte first, with no implied leading bit. For four bytes 80 00 00 80 (hex) the
// mantissa is 2^23 and the exponent 64 - 87 = -23, which gives 1.0; a first byte of 81 gives -1.0.
double Float(const unsigned char* b, int bytes, int bias) {
  // A zero exponent means zero, whatever the sign bit and the mantissa hold.
  if (b[0] < 2) return 0.0;
  double m = 0;
  for (int i = bytes - 1; i >= 1; --i) m = m * 256 + b[i];
  const double v = std::ldexp(m, (b[0] >> 1) - bias);
  return (b[0] & 1) ? -v : v;
}

}  // namespace

// The biases differ by 16 because the longer mantissa has two more bytes: 87 goes with 24 bits,
// 103 with 40. A float holds 24 bits exactly, but the six-byte form needs a double, or large meter
// totals would lose their last digits.
float OE22flt(const sf3& v) { return static_cast<float>(Float(v.b, 4, 87)); }
double OE22flt(const sf5& v) { return Float(v.b, 6, 103); }

// Copying byte by byte lets a field start at any offset of a frame. The caller must have checked
// that four bytes are there, or six for Sf5At.
sf3 Sf3At(const unsigned char* p) {
  sf3 v;
  for (int i = 0; i < 4; ++i) v.b[i] = p[i];
  return v;
}
sf5 Sf5At(const unsigned char* p) {
  sf5 v;
  for (int i = 0; i < 6; ++i) v.b[i] = p[i];
  return v;
}

uint32_t OEBusEpoch() { return MakeSec(2000, 1, 1, 0, 0, 0); }

// The upper 24 bits count minutes since the start of 2000 and the low byte holds seconds: 0x0A1E
// is 10 minutes 30 seconds, so 630 seconds are added. The minutes last for almost 32 years.
uint32_t OEVPTime(uint32_t v) { return OEBusEpoch() + (v >> 8) * 60 + (v & 0xFF); }

// The reverse of OEVPTime: 630 seconds after the epoch give 0x0A1E again. Zero stays zero instead
// of being counted from the epoch. Any other time must not lie before 2000, since the unsigned
// difference would wrap, and t % 60 relies on the epoch being a multiple of 60.
uint32_t OEVPTime2(uint32_t t) {
  if (t == 0) return 0;
  return ((t - OEBusEpoch()) / 60) << 8 | t % 60;
}

// Indexed by function code, the length of the whole request. Six bytes of prefix, address, length
// and code plus a two-byte check make 8; the two times of a first archive block add 8, the
// continuation pair adds 2. A change to what OE22Bus sends must be matched here.
const uint8_t OEBusLen[16] = {0, 8, 8, 8, 8, 16, 10, 16, 10, 16, 10, 16, 10, 16, 10, 0};

// The row with code 0 must stay last: OEBusErrText stops there and uses its text for any code not
// found before it.
const OEBusErrRow OEBusErr[26] = {
    {0x05, "В заданном интервале нет данных"},
    {0x07, "В заданном интервале нет данных"},
    {0x09, "В заданном интервале нет данных"},
    {0x0B, "В заданном интервале нет данных"},
    {0x0D, "В заданном интервале нет данных"},
    {0xE1, "Сбой при приеме пакета"},
    {0xE2, "Неправильный адрес"},
    {0xE3, "Неправильный номер функции"},
    {0xE4, "Архив пуст на заданном интервале"},
    {0xE5, "Неверный пароль"},
    {0xE6, "Неизвестный номер блока при запросе"},
    {0xE7, "Отказ памяти данных"},
    {0xE8, "Значение плотности газа при записи вне диапазона"},
    {0xE9, "Значение м.ч. CO2 при записи вне диапазона"},
    {0xEA, "Значение м.ч. N2 при записи вне диапазона"},
    {0xEB, "Значение константы по абс. давлении при записи вне диапазона"},
    {0xEC, "Значения плотности, м.ч. СО2, м.ч. N2 и Pабс не меняются"},
    {0xED, "Изменения заблокироованы. Реальное время меньше архивного"},
    {0xF1, "Потеря данных конфигурации"},
    {0xF2, "Потеря данных калибровки"},
    {0xF3, "Потеря данных конфигурации и калибровки"},
    {0xF4, "Потеря данных учета"},
    {0xF5, "Потеря данных конфигурации и учета"},
    {0xF6, "Потеря данных калибровки и учета"},
    {0xF7, "Потеря данных конфигурации, калибровки и учета"},
    {0x00, "Неизвестная ошибка"},
};
// Positions count from the start of the frame, not of its data. The last field takes bytes 114 to
// 117, and with the check that makes the 120 bytes Needed asks for code 1; a field further on
// needs that number raised too.
const OEBusPrgRow OEBusPrg[28] = {
    {10, kType, "Тип вычислителя", nullptr},
    {12, kVersion, "Версия ПО вычислителя", nullptr},
    {14, kNumber, "Заводской номер", nullptr},
    {16, kText, "Название объекта", nullptr},
    {30, kText, "Модель счетчика", nullptr},
    {44, kHex, "Конфигурация", nullptr},
    {46, kByte, "Цикл измерения", nullptr},
    {47, kByte, "Контрактные сутки", nullptr},
    {48, kByte, "Контрактный час", nullptr},
    {49, kByte, "Час изменения сезонного времени", nullptr},
    {50, kSf3, "Верхня границя вимірювання абс.тиску", "MPa"},
    {54, kSf3, "Максимальна уставка за абс.тиском", "MPa"},
    {58, kSf3, "Мінімальна уставка за абс.тиску", "MPa"},
    {62, kSf3, "Константа за абсолютним тиском", "MPa"},
    {66, kSf3, "Максимальна уставка за температурою", "°С"},
    {70, kSf3, "Мінімальна уставка за температурою", "°С"},
    {74, kSf3, "Константа за температурою", "°С"},
    {78, kSf3, "Опір термоперетворювача при 0 °C", "om"},
    {82, kSf3, "Опір термоперетворювача при 100 °C", "om"},
    {86, kSf3, "Ціна імпульсу", "m3/imp"},
    {90, kSf3, "Верхня гр.вимірювань витрати за роб.умов", "m3/h"},
    {94, kSf3, "Нижня гр.вимірювань витрати за роб.умов", "m3/h"},
    {98, kSf3, "Макс.уставка за витратою за роб.умов", "m3/h"},
    {102, kSf3, "Мінім.уставка за витратою за роб.умов", "m3/h"},
    {106, kSf3, "Уставка на відсічку 'самоходу'", "m3/h"},
    {110, kSf3, "Константа за робочою витратою", "m3/h"},
    {114, kSf3, "Початкові покази лічильника газу", "m3"},
    {0, kByte, nullptr, nullptr},
};
// The second column selects the decoding in OEBusActField, 0 meaning no value. OEBusAnswer
// compares the name with the reserved one to decide whether to publish, so renaming those rows
// changes what is published. Code 255 must stay last as the catch-all.
const OEBusActRow OEBusAct[59] = {
    {0, 1, "Плотность газа в СУ", "kg/m3"},
    {1, 1, "Молярная часть CO2", "%"},
    {2, 1, "Молярная часть N", "%"},
    {3, 0, "Резерв", nullptr},
    {4, 1, "Максимальная уставка по давлению", "MPa"},
    {5, 1, "Минимальная уставка по давлению", "MPa"},
    {6, 1, "Константа по давлению", "MPa"},
    {7, 1, "Максимальная уставка по температуре", "°С"},
    {8, 1, "Минимальная уставка по температуре", "°С"},
    {9, 1, "Константа по температуре", "°С"},
    {10, 0, "Резерв", nullptr},
    {11, 0, "Резерв", nullptr},
    {12, 1, "Цена импульса счетчика газа", "m3"},
    {13, 1, "Верхняя гр. измер.расхода в РУ", "m3/h"},
    {14, 1, "Нижняя гр. измер.расхода в РУ", "m3/h"},
    {15, 1, "Макс. уставка по расходу в РУ", "m3/h"},
    {16, 1, "Мин. уставка по расходу в РУ", "m3/h"},
    {17, 1, "Уставка на отсечку 'самохода'", "m3/h"},
    {18, 1, "Константа по расходу в РУ", "m3/h"},
    {19, 1, "Разница показаний счетчика газа", "m3"},
    {20, 2, "Имя объекта пользователя", nullptr},
    {21, 2, "Тип счетчика", nullptr},
    {22, 0, "Резерв", nullptr},
    {23, 3, "Скорость передачи данных по RS232", nullptr},
    {24, 4, "Адрес корректора", nullptr},
    {25, 3, "Методика вычисления Ксж", nullptr},
    {26, 3, "Признак канала абсолютного давления", nullptr},
    {27, 3, "Признак канала температуры", nullptr},
    {28, 3, "Признак канала расхода в РУ", nullptr},
    {29, 3, "Признак использования значения qнп", nullptr},
    {30, 3, "Признак режима работы табло", nullptr},
    {31, 5, "Дискретность представл. объема газа", "m3"},
    {32, 3, "Язык", nullptr},
    {33, 3, "Период опроса", "s"},
    {34, 3, "Час перехода на летнее/зимнее время", nullptr},
    {35, 3, "Контрактный час", nullptr},
    {36, 3, "Контрактные сутки", nullptr},
    {37, 0, "Измененный пароль оператора", nullptr},
    {38, 3, "Признак режима ЗПЗ", nullptr},
    {39, 3, "Признак использования значения Рнп", nullptr},
    {40, 3, "Признак 'ВЧ' входа", nullptr},
    {41, 3, "Признак частотного входа", nullptr},
    {42, 0, "Резерв", nullptr},
    {43, 0, "Неверно набран пароль", nullptr},
    {44, 0, "Резерв", nullptr},
    {45, 0, "Резерв", nullptr},
    {46, 0, "Выполнена команда 'Сброс'", nullptr},
    {47, 6, "Ввод текущей даты", nullptr},
    {48, 7, "Ввод текущего времени", nullptr},
    {49, 7, "Коррекция текущего времени", nullptr},
    {50, 0, "Градуировка по температуре при t=50°С", nullptr},
    {51, 0, "Градуировка по температуре при t=0°С", nullptr},
    {52, 0, "Градуировка по температуре при t=-20°С", nullptr},
    {53, 0, "Градуировка по давлению при t=50°С", nullptr},
    {54, 0, "Градуировка по давлению при t=20°С", nullptr},
    {55, 0, "Градуировка по давлению при t=0°С", nullptr},
    {56, 0, "Градуировка по давлению при t=-20°С", nullptr},
    {57, 0, "Градуировка по напряжению питания", nullptr},
    {255, 0, "Неизвестное вмешательство", nullptr},
};

// The search ends at the 0 row at the latest, so the caller gets a text for any code and never a
// null pointer.
const char* OEBusErrText(int code) {
  for (const OEBusErrRow& r : OEBusErr)
    if (r.code == code || r.code == 0) return r.text;
  return OEBusErr[25].text;
}

// OE22Bus uses this to tell the end of an archive from a failure. If such a code answers a
// continuation, the report gathered so far is closed and kept; with other codes it is dropped. The
// exchange returns -18 in both cases.
bool OEBusNoData(int code) {
  switch (code) {
    case 0x05: case 0x07: case 0x09: case 0x0B: case 0x0D: case 0xE4: return true;
    default: return false;
  }
}

// The reference points into the static table, so it stays valid after the call.
const OEBusActRow& OEBusActOf(int code) {
  for (const OEBusActRow& r : OEBusAct)
    if (r.code == code || r.code == 255) return r;
  return OEBusAct[58];
}

// Gives the text for the report and the number to publish. The text is emptied first, so form 0
// and unknown forms yield an empty string and 0; the buffer must hold at least one byte.
double OEBusActField(int form, const unsigned char* f, char* out, int size) {
  const size_t n = static_cast<size_t>(size);
  out[0] = 0;
  switch (form) {
    case 1: {
      const double v = OE22flt(Sf3At(f));
      snprintf(out, n, "%.3f", v);
      return v;
    }
    case 2:
      // A buffer under four bytes is left with the empty text.
      if (size >= 4) FromKOI7(out, 4, f);
      return 0;
    case 3: snprintf(out, n, "%.3f", static_cast<double>(f[0])); return f[0];
    case 4: snprintf(out, n, "%.3f", static_cast<double>(OeWord(f))); return OeWord(f);
    case 5: {
      // The whole byte is compared: 0x40 gives 0.1, but 0x41 matches nothing and gives 0.
      const double v = f[0] == 0x00 ? 1 : f[0] == 0x40 ? 0.1 : f[0] == 0x80 ? 0.01 : f[0] == 0xC0 ? 0.001 : 0;
      snprintf(out, n, "%.3f", v);
      return v;
    }
    // Dates and times exist only as text; the value published for them is 0. The year byte counts
    // from 2000.
    case 6: snprintf(out, n, "%04d/%02d/%02d", 2000 + f[0], f[1], f[2]); return 0;
    case 7: snprintf(out, n, "%02d:%02d:%02d", f[0], f[1], f[2]); return 0;
    default: return 0;
  }
}

// Without an open report the text is dropped silently. One call writes at most 1023 bytes, the
// rest is cut off. The finished text goes on through "%s", so percent signs in it are not read as
// a format again.
void OEBusReport(PelvarPlc* p, const char* fmt, ...) {
  if (!p->oeReport) return;
  char text[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  p->oeReport->Printf("%s", text);
}

int PrintOEBusHdr(PelvarPlc* p, int form) {
  char made[64];
  FormatTime(made, "Отчет составлен         %H:%M %d-%m-%y\n", static_cast<uint32_t>(ts::Now()));
  OEBusReport(p, "  Форма ОГ-%02d                         Вычислитель ОЕ-VPT   N %06u\n\n", form, p->oeNumber);
  OEBusReport(p, "  предприятие        %s\n", p->oeObject);
  OEBusReport(p, "%s", made);
  // The form is kept for ReportFile::Close, which OE22Bus calls after the last part; it is set
  // even when no report is open.
  p->oeForm = form;
  return form;
}
