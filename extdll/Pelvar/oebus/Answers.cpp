// What the OE bus answers hold: the identification with the programming
// protocol (code 1), the gas characteristics (2), the current and
// calculated values (4) and the blocks of the five archives (5 to 14).
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "../Pelvar.h"
#include "../oe22/OE22.h"
#include "Clock.h"
#include "OEBus.h"
#include "times.h"

namespace {

constexpr const char* kCur = "Текущие значения";
constexpr const char* kSaved = "Сохраненные значения";
constexpr const char* kBook = "Справочник";
constexpr int kRecord = 30;  // bytes of an archive record
constexpr int kRecords = 8;  // position of the first record

uint32_t Now() { return static_cast<uint32_t>(ts::Now()); }
// The reduction is a kernel function pointer that may be unset. The time then comes back
// unchanged, so the day, month and end-of-period stamps below equal the time of the answer or
// record itself.
uint32_t Reduce(uint32_t t, int period, int shift) {
  ReduceSecond_t f = Kernel().ReduceSecond.load();
  return f ? f(t, period, shift) : t;
}
std::string TimeText(const char* format, uint32_t t) {
  char s[64];
  FormatTime(s, format, t);
  return s;
}

// Bytes an answer of the code must hold (check included), for an archive
// block its records too.
int Needed(int code, const unsigned char* a, int len) {
  switch (code) {
    case 1: return 120;
    case 2: return 28;
    case 4: return 98;
    default:
      if (code < 5 || code > 14) return 8;
      // The record count in a[6] is read only when ten bytes are there; anything shorter is
      // measured against ten and refused. Three records need 8 + 30 * 3 + 2 = 100 bytes, so a
      // count larger than the answer holds is refused before the record loop runs past its end.
      return len < kRecords + 2 ? kRecords + 2 : kRecords + kRecord * a[6] + 2;
  }
}

// The decoded field of a programming-protocol row: its text, its value.
double PrgField(const OEBusPrgRow& row, const unsigned char* a, char* text, size_t size) {
  // The text goes to the report, the returned number to PrintV. A text field returns 0, and a form
  // outside the switch gives an empty text and 0.
  const unsigned char* f = a + row.pos;
  switch (row.form) {
    case kType: {
      static const struct {
        int code;
        const char* text;
      } kTypes[] = {{1, "OE-VPT"},   {2, "OE-VT"},    {3, "OE-VPTf"},  {4, "OE-22ЛА"},
                    {11, "ОЕ-22ДМ"}, {12, "ОЕ-22ДА"}, {13, "ОЕ-22ТМ"}, {14, "ЩУ-22ТА"}};
      const char* name = "???";
      for (const auto& t : kTypes)
        if (t.code == f[0]) name = t.text;
      snprintf(text, size, "%s", name);
      return f[0];
    }
    // The part after the dot comes first in the answer: bytes 5, 2 print as 2.5, while the value
    // is the whole word.
    case kVersion: snprintf(text, size, "%d.%d", f[1], f[0]); return OeWord(f);
    case kNumber: snprintf(text, size, "%06d", OeWord(f)); return OeWord(f);
    case kText: {
      // Dos2Win converts in place and the answer is const, hence the copy. The fifteenth byte ends
      // a name that fills all 14.
      char s[15];
      memcpy(s, f, 14);
      Dos2Win(s, 14);
      s[14] = 0;
      snprintf(text, size, "%s", s);
      return 0;
    }
    case kHex: snprintf(text, size, "0x%04X", OeWord(f)); return OeWord(f);
    case kByte: snprintf(text, size, "%d", f[0]); return f[0];
    case kSf3: {
      const double v = OE22flt(Sf3At(f));
      snprintf(text, size, "%.3f", v);
      return v;
    }
  }
  text[0] = 0;
  return 0;
}

// The value archives by code: form, title, date format, period of their
// values and of the end of a record's period, their MemInds and names.
struct ValueArchive {
  // The base numbers the reading mark, base + 1 the temperature, base + 2 the pressure. A period
  // of 6 is a code for the day, as 7 is for the month in the code 4 answer, while 3600 and 60 are
  // seconds. The last three texts are formats with one %s for the group name.
  int form;
  const char* title;
  const char* date;
  int period;
  uint32_t base;
  const char* mark;
  const char* temperature;
  const char* pressure;
};
const ValueArchive kDaily{5,
                          "\n               Архiв подобових показникiв\n\n",
                          "%d.%m.%y",
                          6,
                          5000,
                          "%s//ЧТЕНИЕ ПОСУТОЧНЫХ ЗНАЧЕНИЙ",
                          "%s//Температура газа, посуточно",
                          "%s//Давление газа, посуточно"};
const ValueArchive kHourly{4,
                           "\n               Архiв погодинних показникiв\n\n",
                           "%d.%m.%y %H:%M",
                           3600,
                           4000,
                           "%s//ЧТЕНИЕ ПОЧАСОВЫХ ЗНАЧЕНИЙ",
                           "%s//Температура газа, почасово",
                           "%s//Давление газа, почасово"};
const ValueArchive kMinute{3,
                           "\n               Архiв похвилинних показникiв\n\n",
                           "%d.%m.%y %H:%M",
                           60,
                           3000,
                           "%s//ЧТЕНИЕ ПОМИНУТНЫХ ЗНАЧЕНИЙ",
                           "%s//Температура газа, поминутно",
                           "%s//Давление газа, поминутно"};

}  // namespace

// The length is checked before any field is read, so the offsets below need no checks of their
// own. A result of 0 or less makes OE22Bus drop the open report; a positive one closes it, or
// keeps it open while an archive has more blocks.
int PelvarDriver::OEBusAnswer(_devdef* dev, int code, const unsigned char* a, int len) {
  PelvarPlc* p = Plc(dev);
  if (!p) return SesErr(-14, "OE22Bus(): нет устройства");
  const int need = Needed(code, a, len);
  if (len < need) return SesErr(-4, "Ответ на код %d: %d байт, нужно %d", code, len, need);

  if (code == 1) {
    // The number and the object name must be stored before PrintOEBusHdr, which prints both. The
    // lock covers only the writing of the serial (number 123 gives OEVP_000123) and is released
    // before CheckDevice is called.
    p->oeNumber = OeWord(a + 14);
    {
      ExtLock g(this, __LINE__);
      snprintf(p->serial, sizeof p->serial, "OEVP_%06u", p->oeNumber);
    }
    memcpy(p->oeObject, a + 16, 14);
    Dos2Win(p->oeObject, 14);
    p->oeObject[14] = 0;
    // A device that CheckDevice does not accept ends here, before anything is published or put
    // into the report.
    const int r = CheckDevice(dev, p->oeObject);
    if (r <= 0) return r;
    PrintOEBusHdr(p, 9);
    OEBusReport(p, "\n               Протокол програмування обчислювача\n\n");
    PrintV(dev, 9000, 0, nullptr, 1.0, Now(), "%s//ЧТЕНИЕ ПРОТОКОЛА ПРОГРАММИРОВАНИЯ", kBook);
    // The settings carry the fixed start of 2000 as their time, and so does the report; only the
    // reading mark above has the current time.
    const uint32_t at = OEBusEpoch();
    // The row at position 0 ends the table. A row's index gives its number (the serial number, row
    // 2, is 9003), so a row put in the middle renumbers all that follow.
    for (int i = 0; OEBusPrg[i].pos; ++i) {
      const OEBusPrgRow& row = OEBusPrg[i];
      char text[64];
      const double v = PrgField(row, a, text, sizeof text);
      PrintV(dev, 9001 + static_cast<uint32_t>(i), 0, row.unit, v, at, "%s//%s", kBook, row.name);
      OEBusReport(p, "%45s %8s  %s\n", row.name, row.unit ? row.unit : "", text);
    }
    p->oeReportTime = at;
    return r;
  }

  if (code == 2) {
    PrintOEBusHdr(p, 6);
    OEBusReport(p, "\n               Поточнi характеристики газу\n\n");
    const uint32_t t = OEVPTime(OeLong(a + 6));
    const float density = OE22flt(Sf3At(a + 10)), co2 = OE22flt(Sf3At(a + 14)), n2 = OE22flt(Sf3At(a + 18)),
                 pa = OE22flt(Sf3At(a + 22));
    char line[256];
    snprintf(line, sizeof line, "[%s] R=%f kg/m3 CO2=%f %% N2=%f %% P=%f MPa\n", TimeText("%c", t).c_str(), density,
             co2, n2, pa);
    // The finished line contains percent signs of its own, so it is passed as an argument and not
    // as the format.
    DLLMessage(MSG_INFO, "%s", line);
    OEBusReport(p, "%s", line);
    PrintV(dev, 6000, 0, nullptr, 1.0, t, "%s//ЧТЕНИЕ ХАРАКТЕРИСТИК ГАЗА", kCur);
    // The intervention archive publishes its codes 0, 1 and 2 under these same numbers 6001 to
    // 6003, there in the reference group.
    PrintV(dev, 6001, 0, "kg/m3", density, t, "%s//Плотность газа", kCur);
    PrintV(dev, 6002, 0, "%", co2, t, "%s//Содержание CO2", kCur);
    PrintV(dev, 6003, 0, "%", n2, t, "%s//Содержание азота", kCur);
    PrintV(dev, 6004, 0, "МПа", pa, t, "%s//Атм.давление", kCur);
    p->oeReportTime = t;
    return 1;
  }

  if (code == 4) {
    PrintOEBusHdr(p, 1);
    OEBusReport(p, "\n               Поточнi та розрахунковi показники\n\n");
    const uint32_t t = OEVPTime(OeLong(a + 6));
    CheckStdParameter(dev, t, 500);
    // The volumes of the last closed day and month are stamped with the time moved back one
    // period, not with the time of the answer.
    const uint32_t day = Reduce(t, 6, -1), month = Reduce(t, 7, -1);
    PrintV(dev, 4004, 6, "m3", OE22flt(Sf5At(a + 48)), day, "%s//Обьем СУ, за расч.сутки", kSaved);
    PrintV(dev, 4005, 6, "m3", OE22flt(Sf5At(a + 54)), day, "%s//Обьем РУ, за расч.сутки", kSaved);
    PrintV(dev, 4014, 7, "m3", OE22flt(Sf5At(a + 72)), month, "%s//Обьем СУ, за расч.месяц", kSaved);
    PrintV(dev, 4015, 7, "m3", OE22flt(Sf5At(a + 78)), month, "%s//Обьем РУ, за расч.месяц", kSaved);
    PrintV(dev, 1001, 0, "°C", OE22flt(Sf3At(a + 24)), t, "%s//Температура газа", kCur);
    PrintV(dev, 1002, 0, "MPa", OE22flt(Sf3At(a + 20)), t, "%s//Давление газа", kCur);
    PrintV(dev, 1004, 0, "m3", OE22flt(Sf5At(a + 84)), t, "%s//Обьем станд.усл., нараст.итогом", kCur);
    PrintV(dev, 1005, 0, "m3", OE22flt(Sf5At(a + 90)), t, "%s//Обьем раб.усл., нараст.итогом", kCur);
    PrintV(dev, 1000, 0, nullptr, 1.0, t, "%s//ЧТЕНИЕ МГНОВЕННЫХ И РАСЧ.ДАННЫХ", kCur);
    // The range is wider than the five numbers from 1000 to 1005 printed here: QueDel is called
    // for all twenty.
    for (uint32_t c = 1000; c <= 1019; ++c) QueDel(dev, c, 1);
    p->oeReportTime = t;
    return 1;
  }

  // Of the codes OE22Bus lets through, only 3 ends here; Needed asks eight bytes of it.
  if (code < 5 || code > 14) return 1;  // accepted, nothing read from it

  // An archive block: N records, the continuation byte, the records.
  const int n = a[6];
  // No records and no continuation is a valid empty archive: the first block still writes its
  // header and the loop does nothing. With a continuation the chain would go on without bringing
  // anything, so it is refused.
  if (n == 0 && a[7] != 0) return SesErr(-4, "Блок архива (код %d) без записей, но с продолжением", code);
  // Codes go in pairs, the odd one opening an archive and the even one continuing it: 9 and 10
  // both give (code - 5) / 2 = 2, the minute archive.
  const int archive = (code - 5) / 2;  // 0 daily, 1 hourly, 2 minute, 3 events, 4 interventions
  const bool first = code % 2 == 1;
  const ValueArchive* va = archive == 0 ? &kDaily : archive == 1 ? &kHourly : archive == 2 ? &kMinute : nullptr;
  // Header and title are written once per chain; later blocks add their records to the report
  // still open.
  if (first) {
    if (va) {
      PrintOEBusHdr(p, va->form);
      OEBusReport(p, "%s", va->title);
    } else if (archive == 3) {
      PrintOEBusHdr(p, 7);
      OEBusReport(p, "\n               Архiв подiй\n\n");
    } else {
      PrintOEBusHdr(p, 6);
      OEBusReport(p, "\n               Архiв втручань\n\n");
    }
    // This time stands only if no record follows; each record replaces it with its own.
    p->oeReportTime = Now();
  }
  // OE22Bus sends this byte back in the request for the next block and keeps the report open while
  // it is not zero.
  p->oeMore = a[7];
  const unsigned char* rec = a + kRecords;
  for (int i = 0; i < n; ++i, rec += kRecord) {
    // Both kinds of record begin alike: time at 0, then two six-byte volumes at 4 and 10. From
    // byte 20 on the layout depends on the archive.
    const uint32_t t = OEVPTime(OeLong(rec));
    const double vs = OE22flt(Sf5At(rec + 4)), vw = OE22flt(Sf5At(rec + 10));
    if (va) {
      const float pressure = OE22flt(Sf3At(rec + 20)), temperature = OE22flt(Sf3At(rec + 24));
      // Temperature and pressure belong to the period and are stamped with its start t; the
      // running totals are readings at its end and get e.
      const uint32_t e = Reduce(t, va->period, 1);
      char line[256];
      snprintf(line, sizeof line, "%s  %7.5f  %5.2f  %10.3f  %10.3f\n", TimeText(va->date, t).c_str(), pressure,
               temperature, vw, vs);
      DLLMessage(MSG_INFO, "%s", line);
      OEBusReport(p, "%s", line);
      PrintV(dev, va->base, va->period, nullptr, 1.0, t, va->mark, kSaved);
      PrintV(dev, va->base + 1, va->period, "°C", temperature, t, va->temperature, kSaved);
      PrintV(dev, va->base + 2, va->period, "MPa", pressure, t, va->pressure, kSaved);
      PrintV(dev, 1004, 0, "m3", vs, e, "%s//Обьем СУ, нараст.итогом", kCur);
      PrintV(dev, 1005, 0, "m3", vw, e, "%s//Обьем РУ, нараст.итогом", kCur);
      p->oeReportTime = e;
      // The report time follows the last record, whereas oeReached only moves forward, so an older
      // record later in a block cannot pull it back.
      p->oeReached = std::max(p->oeReached, e);
      continue;
    }
    // Events and interventions are moments, not periods, so their totals take the record's own
    // time.
    PrintV(dev, 1004, 0, "m3", vs, t, "%s//Обьем СУ, нараст.итогом", kCur);
    PrintV(dev, 1005, 0, "m3", vw, t, "%s//Обьем РУ, нараст.итогом", kCur);
    p->oeReportTime = t;
    p->oeReached = std::max(p->oeReached, t);
    const std::string when = TimeText("%c", t);
    if (archive == 3) {
      // Events go to the log only, so their report holds just header and title; interventions
      // below go to the report instead.
      DLLMessage(MSG_INFO, "[%s] Qru=%f Qsu=%f\n", when.c_str(), vw, vs);
      DLLMessage(MSG_INFO, "   Канал расхода     %d\n", rec[22]);
      DLLMessage(MSG_INFO, "   Канал давления    %d\n", rec[23]);
      DLLMessage(MSG_INFO, "   Канал температуры %d\n", rec[24]);
      DLLMessage(MSG_INFO, "   Канал батареи     %d\n", rec[25]);
      continue;
    }
    OEBusReport(p, "[%s] Qru=%f Qsu=%f", when.c_str(), vw, vs);
    const int c = rec[20];
    // An unknown code gets the catch-all row, but the number published below comes from the
    // received code: 200 becomes 6201.
    const OEBusActRow& row = OEBusActOf(c);
    char before[64], after[64];
    // The old value lies in bytes 22 to 25 and the new one in 26 to 29, the end of the record.
    // Both are reported, only the new one is published.
    OEBusActField(row.form, rec + 22, before, sizeof before);
    const double v = OEBusActField(row.form, rec + 26, after, sizeof after);
    OEBusReport(p, "   [%02d] %s  old='%s' new='%s'\n", c, row.name, before, after);
    // The reserved codes stand for no parameter (code 3 would land on the
    // atmospheric pressure of the gas characteristics).
    if (strcmp(row.name, "Резерв") != 0)
      PrintV(dev, 6001 + static_cast<uint32_t>(c), 0, row.unit, v, t, "%s//%s", kBook, row.name);
  }
  return 1;
}
