// FLOWTEK answers outside the archives: identification (code 1), static
// parameters (2), instantaneous data (4) and system parameters (0x22); the
// letter table of the computer's texts.
#include <cstdio>
#include <string>

#include "../Pelvar.h"
#include "Flowtek.h"

// Code page 866 letters at 0x80..0xAF and 0xE0..0xEF as CP1251 bytes (А..Я,
// а..п, р..я), with А В Е К М Н О Р С Т Х as their Latin look-alikes;
// written as bytes so that the table does not hang on the compiler's
// execution character set.
const char KOI8Tb[65] =
    "A" "\xC1" "B" "\xC3" "\xC4" "E" "\xC6" "\xC7" "\xC8" "\xC9" "K" "\xCB" "M" "H" "O" "\xCF"
    "P" "C" "T" "\xD3" "\xD4" "X" "\xD6" "\xD7" "\xD8" "\xD9" "\xDA" "\xDB" "\xDC" "\xDD" "\xDE" "\xDF"
    "\xE0" "\xE1" "\xE2" "\xE3" "\xE4" "\xE5" "\xE6" "\xE7" "\xE8" "\xE9" "\xEA" "\xEB" "\xEC" "\xED" "\xEE" "\xEF"
    "\xF0" "\xF1" "\xF2" "\xF3" "\xF4" "\xF5" "\xF6" "\xF7" "\xF8" "\xF9" "\xFA" "\xFB" "\xFC" "\xFD" "\xFE" "\xFF";
static_assert(sizeof KOI8Tb == 65, "64 letters");

// Zero bytes in the field are copied like any other, so a C string reader sees the text end at the
// first one although the count returned is still size - 1. The caller provides size bytes at out
// and size - 1 at in.
int FromKOI8(char* out, int size, const unsigned char* in) {
  if (size < 1) return 0;
  const int n = size < 2 ? 0 : size - 1;
  for (int i = 0; i < n; ++i) {
    const unsigned char c = in[i];
    if (c < 0x80)
      out[i] = static_cast<char>(c);
    else if (c <= 0xAF)
      out[i] = KOI8Tb[c - 0x80];
    else if (c >= 0xE0 && c <= 0xEF)
      out[i] = KOI8Tb[48 + c - 0xE0];
    else
      out[i] = '?';
  }
  out[n] = 0;
  return n;
}

namespace {

using flowtek::Float;

// The highest byte a code-1 answer's fields reach for the software version.
int IdentNeed(int version) {
  // Tested from the newest version down, since each layout keeps the fields of the older ones. A
  // result is the offset just past the last field: IDCODE6 at 153 gives 154, DREVERS3 at 148 gives
  // 149, the atmospheric unit at 102 gives 103.
  if (version >= 19) return 154;
  if (version >= 14) return 153;
  if (version >= 10) return 149;
  if (version >= 9) return 146;
  return 103;
}

// Reads the frame by fixed offsets without a length check of its own; FlowAnswer must have passed
// it against IdentNeed first.
void Identification(PelvarDriver& d, _devdef* dev, PelvarPlc* p, const unsigned char* a) {
  // A date out of range costs only the clock check; the rest of the answer is still stored and
  // published.
  if (const uint32_t t = flowtek::Time(a + 56))
    d.CheckStdParameter(dev, t, 500);
  else
    d.DLLMessage(MSG_INFO, "Неверные дата и время вычислителя\n");
  // Kept on the device because later answers hold bare numbers: Static takes its unit from
  // flowAtmUnit, PressureUnit reads flowPressureUnit and Instant names the pressure by
  // flowSubstance[0].
  p->flowPipes = a[4];
  for (int i = 0; i < 3; ++i) p->flowSubstance[i] = a[71 + i];
  p->flowPressureUnit = a[100];
  p->flowAtmUnit = a[102];

  const std::string sn = LineWord(p->SERNUMB);
  const int id = dev->id;
  const auto key = [&](const char* name, int value) {
    d.DLLMessage(MSG_KERNEL, "KEY=%s SN=%s ID=%d VAL=%d TYPE=I", name, sn.c_str(), id, value);
  };
  // The size counts the closing zero, so 16 reads 15 bytes; it must not exceed the 64 bytes of s.
  // Quoted keeps a double quote in the device's text from ending VAL early.
  const auto text = [&](const char* name, const unsigned char* field, int size) {
    char s[64];
    FromKOI8(s, size, field);
    d.DLLMessage(MSG_KERNEL, "KEY=%s SN=%s ID=%d VAL=\"%s\" TYPE=S", name, sn.c_str(), id, Quoted(s).c_str());
  };
  key("NPIPE", a[4]);
  // The first pipeline is published whatever the count says, and a count above 3 still gives
  // three.
  for (int n = 1; n <= 3; ++n) {
    if (n > 1 && a[4] < n) break;
    // Pipeline blocks lie 17 bytes apart: the second has its name at 22 and its type at 38, the
    // third at 39 and 55. The substances stand together at 71..73 instead.
    const int at = 17 * (n - 1);
    char name[16];
    snprintf(name, sizeof name, "PLACE%d", n);
    text(name, a + 5 + at, 16);
    snprintf(name, sizeof name, "TYPE%d", n);
    key(name, a[21 + at]);
    snprintf(name, sizeof name, "SUBSTANCE%d", n);
    key(name, a[70 + n]);
  }
  const int version = a[63];
  key("DAYH", a[62] & 0x1F);
  key("SOFTVERS", version);
  for (int i = 0; i < 4; ++i) {
    char name[16];
    snprintf(name, sizeof name, "IDCODE%d", i + 1);
    key(name, a[67 + i]);
  }
  if (version >= 9) text("SOFTDATE", a + 106, 40);
  if (version >= 10)
    for (int i = 0; i < 3; ++i) {
      char name[16];
      snprintf(name, sizeof name, "DREVERS%d", i + 1);
      key(name, a[146 + i]);
    }
  if (version >= 14) key("IDCODE5", a[152]);
  if (version >= 19) key("IDCODE6", a[153]);
}

void Static(PelvarDriver& d, _devdef* dev, const PelvarPlc* p, const unsigned char* a) {
  static const char* const kAtm[4] = {"мм рт.ст.", "кгс/см2", "кПа", "гПа"};
  const char* group = "Справочник";
  // No time is read from this answer, so the values carry the device's current time as the driver
  // reckons it.
  const uint32_t t = d.CurTime(dev);
  d.PrintV(dev, 6001, 0, "kg/m3", Float(a + 21), t, "%s//Плотность газа", group);
  d.PrintV(dev, 6002, 0, "%", Float(a + 25), t, "%s//Содержание CO2", group);
  // A unit code beyond the table is published without a unit rather than read past kAtm.
  d.PrintV(dev, 6003, 0, "%", Float(a + 29), t, "%s//Содержание азота", group);
  d.PrintV(dev, 6004, 0, p->flowAtmUnit < 4 ? kAtm[p->flowAtmUnit] : nullptr, Float(a + 41), t,
           "%s//Атм.давление", group);
}

int Instant(PelvarDriver& d, _devdef* dev, const PelvarPlc* p, const unsigned char* a) {
  const uint32_t t = flowtek::Time(a + 133);
  // Checked before the first PrintV, so a bad date publishes none of the four values.
  if (!t) return d.SesErr(-4, "Неверные дата и время мгновенных данных");
  d.PrintV(dev, 1002, 0, flowtek::PressureUnit(p), Float(a + 9), t, "%s давление",
           (p->flowSubstance[0] & 0x20) ? "Избыточное" : "Абсолютное");
  d.PrintV(dev, 1001, 0, "град.Целс", Float(a + 13), t, "Температура");
  // This volume belongs to the accounting day before the one holding t. With days starting at
  // 09:00, an answer of 08:15 on the 10th files it at 09:00 on the 8th.
  d.PrintV(dev, 5004, 6, "m3", Float(a + 29), flowtek::Reduce(t, 6, -1), "%s//Обьем СУ, за расч.сутки",
           "Сохраненные значения");
  d.PrintV(dev, 1004, 0, "m3", Float(a + 33), t, "Обьем СУ, нараст.итогом");
  return 1;
}

}  // namespace

int PelvarDriver::FlowAnswer(_devdef* dev, int code, const unsigned char* a, int len) {
  PelvarPlc* p = Plc(dev);
  if (!p) return SesErr(-14, "FlowData(): нет устройства");
  // Bytes the code reads, from the frame's start; the check bytes are not data.
  int need = 0;
  // For code 1 the need depends on the version byte at 63, which may be read only if the frame
  // reaches it; a shorter frame gets 64 and fails below. The other needs end at the last byte
  // read, as 133 + 6 = 139 for the time of code 4.
  switch (code) {
    case 1: need = len > 63 ? IdentNeed(a[63]) : 64; break;
    case 2: need = 45; break;
    case 4: need = 139; break;
    case 0x22: need = 5; break;
    case 0x10: case 0x11: case 0x24: case 0x25: return flowtek::Archive(*this, dev, code, a, len);
    default: return 1;
  }
  // The length includes the two check bytes: code 2 needs 45 bytes, so a frame of 46 is refused
  // and one of 47 passes.
  if (len - 2 < need) return SesErr(-4, "Ответ на код %d короче ожидаемого (%d байт)", code, len);
  switch (code) {
    case 1: Identification(*this, dev, p, a); return 1;
    case 2: Static(*this, dev, p, a); return 1;
    case 4: return Instant(*this, dev, p, a);
    default:
      DLLMessage(MSG_INFO, "Оперативный интервал времени - %dмин\n", a[4]);
      // Minutes become seconds, 15 giving 900. FlowData refuses code 0x10 while this is zero, so
      // code 0x22 has to be answered before the operative archive is read.
      p->flowInterval = 60u * a[4];
      return 1;
  }
}
