// The OE-22 identification image (command 34): the kind and identity of
// the corrector, its rings of alarm and abnormal situations (reports ОГ-07,
// ОГ-08, device logs, event objects) and its gas characteristics (report
// ОГ-06, values 6001..6004).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>

#include "../Codecs.h"
#include "../Pelvar.h"
#include "OE22.h"
#include "times.h"

namespace {

// The offsets below fit this size exactly: the abnormal ring starts at 1922 and 51 slots of 10
// bytes end at 2432. The alarm ring ends at 1920, just before it.
constexpr int kImage = 2432;
constexpr int kEventSlots = 51;
constexpr int kEventSize = 10;
constexpr int kAlarmRing = 1410;
constexpr int kAbnormalRing = 1922;
constexpr int kGasRing = 384;
constexpr int kGasCurrent = 354;
const char kTimeFormat[] = "%H:%M %d-%m-%y";

// The image as received; what was not received reads as zero bytes, and a
// record or text not received whole counts as absent.
class Image {
 public:
  // A negative size counts as nothing received and a larger one is cut to the buffer. With nothing
  // received, p is not touched.
  Image(const unsigned char* p, int n) : n_(std::clamp(n, 0, kImage)) {
    if (n_) memcpy(buf_, p, static_cast<size_t>(n_));
  }
  // Ask this before trusting a record, since at() and operator[] return zeros for bytes that did
  // not arrive. With 2000 bytes received, the abnormal ring has slots 0 to 6 whole and slot 7,
  // which needs 2002, is absent.
  bool has(int off, int len) const { return off + len <= n_; }
  const unsigned char* at(int off) const { return buf_ + off; }
  unsigned char operator[](int off) const { return buf_[off]; }

 private:
  unsigned char buf_[kImage] = {};
  int n_;
};

// Where the kinds ЛА and ДМ keep their identification and gas records.
struct Layout {
  int factory, place1, place2, serial;
  int gasSize, gasSlots;
};
// An ЛА gas record is 4 bytes longer because it also carries the atmospheric pressure at offset
// 16. Both rings, 51 * 20 and 64 * 16 bytes from 384, end before the alarm ring at 1410.
constexpr Layout kLA{162, 194, 210, 260, 20, 51};
constexpr Layout kDM{256, 288, 304, 322, 16, 64};

// What every part of the decoding needs.
struct Ctx {
  PelvarDriver& d;
  _devdef* dev;
  PelvarPlc* p;
  const Image& img;
  int kind;
  // The event table of this kind; a row with code -1 ends it.
  const OE22Event* table;
  char serial4[5];
  // Read once, so that the reports and the reference dates of one image agree on the present.
  uint32_t now;
};

SYSTEMTIME LocalDate(uint32_t t) {
  const time_t at = t;
  struct tm f {};
  localtime_r(&at, &f);
  SYSTEMTIME st;
  // localtime_r counts years from 1900 and months from 0: tm_year 124 and tm_mon 2 become 2024 and
  // 3.
  Date2SYSTEMTIME(f.tm_year + 1900, f.tm_mon + 1, f.tm_mday, f.tm_hour, f.tm_min, f.tm_sec, &st);
  return st;
}

std::string TimeText(uint32_t t) {
  char s[64];
  FormatTime(s, kTimeFormat, t);
  return s;
}

// A KOI-7 text field of n codes; empty when not received whole.
void Text(const Image& img, int off, int n, char* out) {
  if (img.has(off, n)) {
    FromKOI7(out, n, img.at(off));
  } else {
    out[0] = 0;
  }
}

// formLine is used as a format and must take exactly two strings, the kind and then the serial.
void Head(ReportFile& f, const Ctx& c, const char* formLine) {
  f.Printf(formLine, OETypes[c.kind], c.serial4);
  f.Printf("  пiдприемство        %s\n", c.p->oeFactory);
  f.Printf("  мiсце встановлення витратомiру 1   %s\n", c.p->oePlace1);
}

// The report ОГ-07 (form 7, the alarm ring) or ОГ-08 (form 8, the
// abnormal ring), with the device logs and objects of the events.
void Events(const Ctx& c, int form) {
  const bool alarms = form == 7;
  const int base = alarms ? kAlarmRing : kAbnormalRing;
  const unsigned objects = alarms ? 7000 : 8000;
  const char* group = alarms ? "Аварийные ситуации" : "Внештатные ситуации";
  const auto rec = [&](int i) { return c.img.at(base + kEventSize * i); };
  // A slot that was cut off by a short image counts as free, so the walk does not decode its zero
  // bytes as an event.
  const auto isFree = [&](int i) { return !c.img.has(base + kEventSize * i, kEventSize) || rec(i)[0] == 0xFF; };

  // The first free slot marks where the ring goes on. In a full ring n stays 51, which is no slot
  // at all.
  int n = 0;
  while (n < kEventSlots && !isFree(n)) ++n;
  // The newest record lies just before the free slot, with wrap-around: n = 5 gives 4, n = 0 gives
  // 50, and a full ring with n = 51 also gives 50.
  const int newest = (n + kEventSlots - 1) % kEventSlots;
  SYSTEMTIME ref = LocalDate(c.now);
  uint32_t reportTime = c.now;
  if (!isFree(newest)) {
    // A copy serves this early look at the newest record, because OE22BCDDate4 may change its
    // reference and the loop below must start from the present.
    SYSTEMTIME first = ref;
    reportTime = OE22BCDDate4(rec(newest) + 2, &first);
    if (!reportTime) reportTime = c.now;
  }
  ReportFile f(c.d, c.dev->id, c.p->PATH, c.p->serial, form, reportTime);
  Head(f, c,
       alarms ? "  Форма ОГ-07                         Обчислювач ОЕ-22%s   N %s\n\n"
              : "  Форма ОГ-08                         Обчислювач ОЕ-22%s   N %s\n\n");
  f.Printf(alarms ? "\n           Звiт про аварiйнi ситуацii на %s\n\n" : "\n         Звiт про позаштатнi ситуацii на %s\n\n",
           TimeText(c.now).c_str());
  const char border[] = "  +--------------+-------------------------+------------------------+\n";
  f.Printf("%s", border);
  f.Printf("  | Код ситуацii |   Початок: час, дата    |   Кiнець: час, дата    |\n");
  f.Printf("%s", border);

  // Collects the codes met, for the legend under the table.
  bool seen[100] = {};
  // Goes from the newest event back to the free slot. In a full ring i never equals n, and k ends
  // the walk after 51 slots.
  for (int k = 0, i = newest; k < kEventSlots && i != n; ++k, i = (i + kEventSlots - 1) % kEventSlots) {
    if (isFree(i)) continue;
    const unsigned char* r = rec(i);
    // The low halves of two bytes are the decimal digits: 0x81 0x07 is code 17, and the high bit
    // of the first byte says the event has ended. Bad digits can reach 165, hence the range check
    // before seen.
    const int code = (r[0] & 0x0F) * 10 + (r[1] & 0x0F);
    if (code < 100) seen[code] = true;
    const OE22Event& row = FindEvent(c.table, code);
    const uint32_t memind = objects + static_cast<uint32_t>(code);
    char text[256];
    snprintf(text, sizeof text, "[%02d] %s", code, row.text);
    // ref is passed from record to record, so the order from newest to oldest matters for the
    // dating.
    const uint32_t start = OE22BCDDate4(r + 2, &ref);
    // A date that does not exist is shown as such and files nothing.
    f.Printf("        %02d             %s", code, TimeText(start).c_str());
    if (start) {
      OE22EventLog(c.d, c.dev, form, code, start, false, row.text);
      if (!OE22ReadMark(memind)) c.d.PrintV(c.dev, memind, 0, nullptr, 1.0, start, "%s//%s", group, text);
    }
    if (r[0] & 0x80) {
      // An end month smaller than the start month means the event ran into the next year. A start
      // in December 2023 with an end in January gets the reference 31 December 2024, 23:59. ref
      // itself stays at the start for the next older record.
      const int month = FromBcd(r[6]);
      SYSTEMTIME endRef = ref;
      endRef.wYear = static_cast<uint16_t>(ref.wYear + (month < ref.wMonth ? 1 : 0));
      endRef.wMonth = 12;
      endRef.wDay = 31;
      endRef.wHour = 23;
      endRef.wMinute = 59;
      // Without a valid start the reference year means nothing, so the end is not dated either.
      const uint32_t end = start ? OE22BCDDate4(r + 6, &endRef) : 0;
      f.Printf("           %s\n", TimeText(end).c_str());
      if (!end) continue;
      OE22EventLog(c.d, c.dev, form, code, end, true, row.text);
      // The object is 1 from the start time and 0 from the end time. Codes that fall on a read
      // mark get the log entry alone.
      if (!OE22ReadMark(memind)) c.d.PrintV(c.dev, memind, 0, nullptr, 0.0, end, "%s//%s", group, text);
    } else {
      f.Printf("\n");
    }
  }
  f.Printf("  -------------------------------------------------------------------\n");
  for (int code = 0; code < 100; ++code)
    if (seen[code]) f.Printf("[%02d] %s\n", code, FindEvent(c.table, code).text);
  f.Close();
  {
    ExtLock g(&c.d, __LINE__);
    // Jobs are dropped after the events have been filed and the report closed.
    for (unsigned id = objects + 1; id <= objects + 49; ++id) c.d.QueDel(c.dev, id, 1);
  }
  // The read mark is published even when the ring is empty, so a finished reading shows without
  // any event.
  c.d.PrintV(c.dev, alarms ? 7099 : 8001, 0, nullptr, 1.0, c.now, "%s",
             alarms ? "Аварийные ситуации//ЧТЕНИЕ АВАРИЙНЫХ СИТУАЦИЙ" : "Внештатные ситуации//ЧТЕНИЕ ВНЕШТАТНЫХ СИТУАЦИЙ");
  c.d.DLLMessage(MSG_INFO, "%s", alarms ? "Сгенерирован Листинг ОГ-7\r" : "Сгенерирован Листинг ОГ-8\r");
}

// The report ОГ-06 and the values of the gas characteristics.
void Gas(const Ctx& c, const Layout& L) {
  const bool la = c.kind == OE_LA;
  const auto rec = [&](int i) { return c.img.at(kGasRing + L.gasSize * i); };
  const auto isEmpty = [&](int i) { return !c.img.has(kGasRing + L.gasSize * i, L.gasSize) || rec(i)[0] == 0; };
  int n = 0;
  while (n < L.gasSlots && !isEmpty(n)) ++n;
  if (n == L.gasSlots) n = 0;

  // The current record first, then the ring from the newest back.
  std::vector<const unsigned char*> rows;
  // rows keeps pointers into the image, not copies. The report time below compares such a pointer
  // to learn whether the current record was present.
  if (c.img.has(kGasCurrent, L.gasSize) && c.img[kGasCurrent] != 0) rows.push_back(c.img.at(kGasCurrent));
  for (int k = 0, i = (n + L.gasSlots - 1) % L.gasSlots; k < L.gasSlots && i != n;
       ++k, i = (i + L.gasSlots - 1) % L.gasSlots)
    if (!isEmpty(i)) rows.push_back(rec(i));

  SYSTEMTIME ref = LocalDate(c.now);
  std::vector<uint32_t> times;
  // times runs parallel to rows. The dates are worked out in this order, newest first, because
  // they share one reference.
  for (const unsigned char* r : rows) times.push_back(OE22BCDDate4(r, &ref));
  const uint32_t reportTime = !times.empty() && times[0] && rows[0] == c.img.at(kGasCurrent) ? times[0] : c.now;

  ReportFile f(c.d, c.dev->id, c.p->PATH, c.p->serial, 6, reportTime);
  Head(f, c, "  Форма ОГ-06                         Обчислювач ОЕ-22%s   N %s\n\n");
  // Byte 1 has its high bit set for two pipes, the same test that OE22Image uses for NPIPE.
  if (!la && (c.img[1] & 0x80)) f.Printf("  мiсце встановлення витратомiру 2   %s\n", c.p->oePlace2);
  f.Printf("             Характеристики природного газу\n");
  if (la) {
    const char border[] = "+--------------+--------+------+------+-------+\n";
    f.Printf("%s", border);
    f.Printf("|              |Густина | Вмiст| Вмiст|Атмоcф.|\n");
    f.Printf("| Час введення |за н.у. |  CO2,|   N2,| тиск, |\n");
    f.Printf("|              | кг/м3  |   %%  |   %%  |  МПа  |\n");
    f.Printf("%s", border);
  } else {
    const char border[] = "+--------------+--------+------+------+\n";
    f.Printf("%s", border);
    f.Printf("|              |Густина | Вмiст| Вмiст|\n");
    f.Printf("| Час введення |за н.у. |  CO2,|   N2,|\n");
    f.Printf("|              | кг/м3  |   %%  |   %%  |\n");
    f.Printf("%s", border);
  }
  uint32_t prev = 0;
  for (size_t k = 0; k < rows.size(); ++k) {
    const unsigned char* r = rows[k];
    const uint32_t t = times[k];
    const float density = OE22flt(Oe22At(r + 4)), co2 = OE22flt(Oe22At(r + 8)), n2 = OE22flt(Oe22At(r + 12));
    // The kind is tested first because the 16-byte ДМ record ends before offset 16 and the next
    // record's bytes would be read.
    const bool atmValid = la && IsOE22flt(Oe22At(r + 16));
    const float atm = atmValid ? OE22flt(Oe22At(r + 16)) : 0.0f;
    f.Printf(" %s ", TimeText(t).c_str());
    f.Printf("%8.4f ", density);
    f.Printf("%6.3f ", co2);
    f.Printf("%6.3f ", n2);
    if (la) {
      if (atmValid) {
        f.Printf("%6.3f ", atm);
      } else {
        f.Printf("  -");
      }
    }
    f.Printf("\n");
    // The report shows both of two neighbouring records with the same time, but the values are
    // filed once, from the first. This covers a current record that is also the newest in the
    // ring.
    if (t == prev || !t) continue;
    prev = t;
    c.d.PrintV(c.dev, 6001, 0, "kg/m3", density, t, "%s//Плотность газа", "Справочник");
    c.d.PrintV(c.dev, 6002, 0, "%", co2, t, "%s//Содержание CO2", "Справочник");
    c.d.PrintV(c.dev, 6003, 0, "%", n2, t, "%s//Содержание N2", "Справочник");
    if (atmValid) c.d.PrintV(c.dev, 6004, 0, "МПа", atm, t, "%s//Атм.давление", "Справочник");
  }
  f.Printf("+---------------------------------------------+\n");
  f.Printf("Час та дата довiдки %s\n", TimeText(c.now).c_str());
  f.Close();
  c.d.DLLMessage(MSG_INFO, "%s", "Сгенерирован Листинг ОГ-6\r");
}

}  // namespace

void AnnounceObject(PelvarDriver& d, _devdef* dev, uint32_t memind, const char* name) {
  {
    // The lock covers the lookup alone and is released before the message goes out. An object that
    // is already known is not announced again.
    ExtLock g(&d, __LINE__);
    if (d.LookVar(dev, memind, '?')) return;
  }
  // The result of Plc is used without a test, so callers must have made sure the device has one.
  d.DLLMessage(MSG_KERNEL, "NEWOBJ=%u DEV=%s DEVID=%d NAME=\"%s\"", memind,
               LineWord(PelvarDriver::Plc(dev)->SERNUMB).c_str(), dev->id, Quoted(name).c_str());
}

void OE22EventLog(PelvarDriver& d, _devdef* dev, int form, int code, uint32_t time, bool end, const char* text) {
  d.DLLMessage(MSG_KERNEL, "DEVLOGS=%u LEV=%d CODE=%d TM=%u TEXT=\"%s: %s\"", dev->id, form == 7 ? 1 : 2, code, time,
               end ? "ЗАВЕРШ" : "НАЧАЛО", Quoted(text).c_str());
}

// Announces the flagged rows of the table under 7000 plus their code, before any such event has
// been read.
void AnnounceEvents(PelvarDriver& d, _devdef* dev, const OE22Event* table) {
  for (const OE22Event* e = table; e->code != -1; ++e) {
    if (!e->flag) continue;
    char name[512];
    snprintf(name, sizeof name, "Аварийные ситуации//[%02d] %s", e->code, e->text);
    AnnounceObject(d, dev, 7000 + static_cast<uint32_t>(e->code), name);
  }
}

void AnnounceWrites(PelvarDriver& d, _devdef* dev) {
  for (int i = 0; i < 4; ++i) {
    char name[512];
    snprintf(name, sizeof name, "%s//Запись %s", "Справочник", OE22Wr[i]);
    AnnounceObject(d, dev, 6030 + static_cast<uint32_t>(i), name);
  }
}

// Decodes in a fixed order: kind, identity, device check, events, gas. It leaves DEVTYPE and, for
// ЛА, the constant and initial reading in the PelvarPlc, where OE22Hourly picks them up.
int PelvarDriver::OE22Image(_devdef* dev, const unsigned char* image, int size) {
  PelvarPlc* p = Plc(dev);
  if (!p) return SesErr(-14);
  const Image img(image, size);
  int kind;
  // An image too short to reach these bytes reads zeros here and ends in the refusal below.
  if (img[381] == 0xA7) {
    kind = OE_LA;
  } else if (img[381] == 'T' && img[382] == 'M') {
    kind = OE_TM;
  } else if (img[381] == 0xE0 && img[382] == 'M') {
    kind = OE_DM;
  } else {
    return SesErr(-14, "Неподдерживаемый тип вычислителя, можно ТМ, ДМ, ЛА");
  }
  p->DEVTYPE = kind;
  // Indexed by kind, so the order of the texts must follow the values of OE_TM, OE_DM and OE_LA.
  static const char* const kTypeLine[3] = {"KEY=TYPE ID=%d VAL=\"OE22-ТМ\" TYPE=S",
                                           "KEY=TYPE  ID=%d VAL=\"OE22-ДМ\" TYPE=S",
                                           "KEY=TYPE  ID=%d VAL=\"OE22-ЛА\" TYPE=S"};
  DLLMessage(MSG_KERNEL, kTypeLine[kind], dev->id);
  // The kind is stored and announced before the refusal, so OE22Hourly will also recognise and
  // refuse this device.
  if (kind == OE_TM) return SesErr(-14, "Образ вычислителя ОЕ-22ТМ не расшифровывается");

  const Layout& L = kind == OE_LA ? kLA : kDM;
  // The empty braces zero all five bytes of serial4; the copy below fills four and the last one
  // ends the string.
  Ctx c{*this, dev, p, img, kind, kind == OE_LA ? OE22LA_Ev : OE22DM_Ev, {}, NowSec()};
  DLLMessage(MSG_KERNEL, "KEY=NPIPE ID=%d VAL=\"%d\" TYPE=I", dev->id, (img[1] & 0x80) ? 2 : 1);
  Text(img, L.factory, 32, p->oeFactory);
  Text(img, L.place1, 16, p->oePlace1);
  Text(img, L.place2, 16, p->oePlace2);
  if (img.has(L.serial, 4)) memcpy(c.serial4, img.at(L.serial), 4);
  snprintf(p->serial, sizeof p->serial, "OE22_00%s", c.serial4);
  if (kind == OE_LA) {
    // Rounds to three decimals: 16.38749 becomes floor(16387.99) / 1000 = 16.387.
    p->oeConstant = std::floor(static_cast<double>(OE22flt(Oe22At(img.at(20)))) * 1000 + 0.5) / 1000;
    p->oeInitial = BCD2Int(img.at(84), 4);
  }
  // The identity keys go out once per PelvarPlc, while the TYPE and NPIPE keys above are sent with
  // each image.
  if (!p->oeIdentSent) {
    p->oeIdentSent = 1;
    DLLMessage(MSG_KERNEL, "KEY=SERIAL  ID=%d VAL=\"%s\" TYPE=S", dev->id, Quoted(c.serial4).c_str());
    DLLMessage(MSG_KERNEL, "KEY=FACTORY ID=%d VAL=\"%s\" TYPE=S", dev->id, Quoted(p->oeFactory).c_str());
    DLLMessage(MSG_KERNEL, "KEY=PLACE1  ID=%d VAL=\"%s\" TYPE=S", dev->id, Quoted(p->oePlace1).c_str());
    DLLMessage(MSG_KERNEL, "KEY=PLACE2  ID=%d VAL=\"%s\" TYPE=S", dev->id, Quoted(p->oePlace2).c_str());
  }
  ModemKey("DEVICE", "%s", p->oeFactory);
  const int checked = CheckDevice(dev, p->oeFactory);
  // Nothing from the rings is published for a device that fails the check.
  if (checked <= 0) return checked;
  AnnounceEvents(*this, dev, c.table);
  Events(c, 7);
  Events(c, 8);
  AnnounceWrites(*this, dev);
  Gas(c, L);
  return 1;
}
