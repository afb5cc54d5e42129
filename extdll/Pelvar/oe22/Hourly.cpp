// The OE-22 hourly image (command 35): the report ОГ-04, the counter
// readings of every hour and the hourly archive values, collected in the
// report accumulator and published at the end.
#include <cstdarg>
#include <cstring>

#include "../Pelvar.h"
#include "OE22.h"
#include "times.h"

// ---- the accumulator

hdata::hd* hdata::Find(uint32_t memind, uint32_t time) {
  // emplace stores items_.size() only when the key is new, so the index it records is the slot
  // push_back fills next. For a known key the old position stays and nothing is appended. The two
  // containers must therefore grow together.
  const auto [it, added] = index_.emplace(Key(memind, time), items_.size());
  if (added) {
    hd item{};
    item.memind = memind;
    item.time = time;
    items_.push_back(item);
  }
  // The pointer leads into items_, so use it before another Find appends an item and possibly
  // moves the storage.
  return &items_[it->second];
}

// Merges one value into the item of this memind and time. The name is built printf-style and, like
// the unit, is rewritten on each call, so the last caller's text is the one printed.
void hdata::Add(uint32_t memind, uint32_t time, double value, const char* unit, const char* nameFormat, ...) {
  hd* item = Find(memind, time);
  va_list ap;
  va_start(ap, nameFormat);
  vsnprintf(item->name, sizeof item->name, nameFormat, ap);
  va_end(ap);
  snprintf(item->unit, sizeof item->unit, "%s", unit ? unit : "");
  // A value without information leaves the item without one.
  if (NoInfo(&value) || NoInfo(&item->sum)) {
    // The mark sticks: once the sum is without information, later numbers do not bring it back.
    // Adding 5, then a value without information, then 7 leaves the item without one and with
    // count 3.
    NoInfoSet(&item->sum);
  } else {
    item->sum += value;
  }
  ++item->count;
}

// Publishes one value per item in the order the items were first added. The listed ids are
// averaged and the rest stay totals: 10 and 14 added under 4001 print as 12, under 4003 as 24.
void hdata::Print(PelvarDriver& d, _devdef* dev) const {
  for (const hd& item : items_) {
    const uint32_t m = item.memind;
    const bool mean = m == 4001 || m == 4002 || m == 4007 || m == 4011 || m == 4012 || m == 4017;
    double value = item.sum;
    // The mark for no information must reach PrintV unchanged, so it is not divided.
    if (mean && item.count && !NoInfo(&value)) value /= item.count;
    d.PrintV(dev, item.memind, period_, item.unit, value, item.time, "%s", item.name);
  }
}

// Both containers are emptied together, because index_ holds positions in items_ and would
// otherwise point at slots that are gone.
void hdata::Clear() {
  items_.clear();
  index_.clear();
}

// ---- the hourly image

namespace {

constexpr int kRecord = 64;
const char kTimeFormat[] = "%H:%M %d-%m-%y";
const char kSaved[] = "Сохраненные значения";

std::string TimeText(uint32_t t) {
  char s[64];
  FormatTime(s, kTimeFormat, t);
  return s;
}

// Low byte first: the bytes 0x34 0x12 give 0x1234, that is 4660.
uint16_t U16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t U32(const unsigned char* p) { return Oe22At(p); }

// The hour a record covers: its five BCD bytes (year, month, day, hour,
// minute); 0 for a date that does not exist.
uint32_t RecordTime(const unsigned char* r) {
  // The year byte holds two digits and 2000 is added: bytes 0x24 0x03 0x15 0x07 0x00 give 07:00 on
  // 15 March 2024. Callers test the result for 0 before filing anything under it.
  const int year = FromBcd(r[0]), month = FromBcd(r[1]), day = FromBcd(r[2]);
  const int hour = FromBcd(r[3]), minute = FromBcd(r[4]);
  return OE22DateExists(year, month, day, hour, minute) ? MakeSec(2000 + year, month, day, hour, minute, 0) : 0;
}

// An averaged quantity: a count byte and the oe22flt sum behind it.
struct Mean {
  // When false, value is a placeholder 0.0 and not a reading, so test this first.
  bool valid;
  double value;
};
Mean MeanAt(const unsigned char* count) {
  const oe22flt sum = Oe22At(count + 1);
  if (!IsOE22flt(sum)) return {false, 0.0};
  // A zero count yields a valid mean of 0.0 instead of a division by zero. Count 12 with sum 240
  // yields 20.
  return {true, *count ? static_cast<double>(OE22flt(sum)) / *count : 0.0};
}

struct Report {
  // The struct borrows the file and the accumulator of OE22Hourly, so it must not outlive that
  // call.
  PelvarDriver& d;
  _devdef* dev;
  PelvarPlc* p;
  ReportFile& f;
  hdata& acc;
};

void LaHead(ReportFile& f) {
  f.Printf("+--+--------+------------------------------------------------+\n");
  f.Printf("|  |        |                 TPУБOПPOBIД N1                 |\n");
  f.Printf("|  | День/  +------+--------+----------+----------+----------+\n");
  f.Printf("|NN|   Час  |  t1, |  Ра1,  |   Vру1,  |    Vр1,  |    Vн1,  |\n");
  f.Printf("|  |        |  oC  |   МПа  |    м3    |    м3    |    м3    |\n");
  f.Printf("+--+--------+------+--------+----------+----------+----------+---------\n");
}

void DmHead(ReportFile& f) {
  f.Printf("+--+--------+-----------------------------------------------------------------------+\n");
  f.Printf("|  |        |          TPУБOПPOBIД N1           |          TPУБOПPOBIД N2           |\n");
  f.Printf("|  | День/  +--------+------+--------+----------+--------+------+--------+----------|\n");
  f.Printf("|NN|   Час  |   dР1, |  t1, |   Ра1, |    Q1,   |   dР2, |  t2, |   Ра2, |    Q2,   |\n");
  f.Printf("|  |        |   кПа  |  oC  |   МПа  |  м3/год. |   кПа  |  oC  |   МПа  |  м3/год. |\n");
  f.Printf("+--+--------+--------+------+--------+----------+--------+------+--------+----------|\n");
}

// The rows and totals of an ЛА image.
void LaRows(const Report& r, const unsigned char* data, int n) {
  // Counts are divided by this constant to get m3. OE22Hourly has already refused an ЛА device
  // whose constant is not positive, so the divisor is not zero here.
  const double k = r.p->oeConstant;
  double tSum = 0, pSum = 0, vruSum = 0, vrSum = 0, vnSum = 0;
  double firstCounter = 0, lastCounter = 0, lastVr = 0;
  for (int i = 0; i < n; ++i) {
    const unsigned char* rec = data + kRecord * i;
    const uint32_t t = RecordTime(rec);
    // The date fields are printed as received, even when they form no real date, so the row still
    // shows in the report.
    r.f.Printf("%03d %02d/%02d:%02d  ", i + 1, FromBcd(rec[2]), FromBcd(rec[3]), FromBcd(rec[4]));
    const Mean temp = MeanAt(rec + 10), pres = MeanAt(rec + 5);
    const double tv = temp.valid ? temp.value : -271.0;
    if (temp.valid) {
      r.f.Printf("%5.2f ", tv);
    } else {
      r.f.Printf("??.?? ");
    }
    const double pv = pres.valid ? pres.value : 0.0;
    if (pres.valid) {
      r.f.Printf("%7.5f  ", pv);
    } else {
      r.f.Printf("?.?????  ");
    }
    // With a constant of 10, a stored count of 1234 becomes 123.4 m3. Vру comes from offset 22 and
    // Vр from offset 20, the reverse of their order in the printed row.
    const double vru = U16(rec + 22) / k, vr = U16(rec + 20) / k;
    r.f.Printf("%10.3f ", vru);
    r.f.Printf("%10.3f ", vr);
    const oe22flt vnWord = Oe22At(rec + 16);
    const bool vnValid = IsOE22flt(vnWord) != 0;
    const double vn = vnValid ? OE22flt(vnWord) * 2893.2531746 / k : 0.0;
    if (vnValid) r.f.Printf("%10.3f", vn);
    const double counter = U32(rec + 45) / k;
    r.f.Printf("| %10.3f", counter);
    r.f.Printf("\n");

    tSum += tv;
    pSum += pv;
    vruSum += vru;
    vrSum += vr;
    if (vnValid) vnSum += vn;
    // The first and last readings are kept apart from the sums because the counter total is a
    // difference, not a sum.
    if (i == 0) firstCounter = counter;
    lastCounter = counter;
    lastVr = vr;

    // The row is already printed and counted in the totals at this point; what is skipped is the
    // accumulator and the direct values, which need a time as their key.
    if (!t) continue;  // a date that does not exist files nothing
    r.acc.Add(4001, t, tv, "grad.C", "%s//Трубопровод1. Температура газа, почасово", kSaved);
    if (pres.valid) r.acc.Add(4002, t, pv, "Mpa", "%s//Трубопровод1. Абс.давление газа, почасово", kSaved);
    r.acc.Add(4003, t, vru, "m3", "%s//Трубопровод1. Расход газа Vpy, почасово", kSaved);
    r.acc.Add(4004, t, vr, "m3", "%s//Трубопровод1. Расход газа Vp, почасово", kSaved);
    if (vnValid) r.acc.Add(4005, t, vn, "m3", "%s//Трубопровод1. Расход газа Vн, почасово", kSaved);
    // The byte at 15 is taken as the part of the hour's 60 minutes without a pause: 45 gives (60 -
    // 45) * 60 = 900 seconds.
    r.acc.Add(4021, t, (60 - rec[15]) * 60.0, "s", "%s//Продолжительность паузы за час, секунд", kSaved);
    // The counter readings bypass the accumulator and are published at once with period 0. The
    // second one adds oeInitial, which OE22Image sets, to get the meter's own reading.
    r.d.PrintV(r.dev, 1009, 0, "m3", counter, t, "Мгновенные//Обьем при норм.условиях");
    r.d.PrintV(r.dev, 1008, 0, "m3", counter + r.p->oeInitial, t, "Мгновенные//Показания счетчика");
  }
  r.f.Printf("+--+--------+------+--------+----------+----------+----------+---------\n");
  // n readings span n - 1 gaps, so the last row's Vр is added to the difference. Readings 100, 105
  // and 112 with a last Vр of 6 give 112 - 100 + 6 = 18.
  r.f.Printf("ЗАГАЛОМ     | %5.2f  %7.5f %10.3f %10.3f %10.3f| %10.3f\n", tSum / n, pSum / n, vruSum, vrSum, vnSum,
             lastCounter - firstCounter + lastVr);
}

// The rows and totals of a ДМ image: two measuring lines a record.
void DmRows(const Report& r, const unsigned char* data, int n) {
  double dpSum = 0, tSum = 0, pSum = 0, qSum = 0;
  for (int i = 0; i < n; ++i) {
    const unsigned char* rec = data + kRecord * i;
    const uint32_t t = RecordTime(rec);
    r.f.Printf("%03d %02d/%02d:%02d", i + 1, FromBcd(rec[2]), FromBcd(rec[3]), FromBcd(rec[4]));
    for (int l = 1; l <= 2; ++l) {
      // The second line's fields repeat the layout of the first, 21 bytes further on. Within a
      // block the order is dP, pressure, temperature, flow, which is not the order of the printed
      // columns.
      const unsigned char* b = rec + (l == 1 ? 5 : 26);
      const Mean dp = MeanAt(b), temp = MeanAt(b + 10), pres = MeanAt(b + 5), q = MeanAt(b + 16);
      r.f.Printf("  ");
      if (dp.valid) {
        r.f.Printf("%6.4f  ", dp.value);
      } else {
        r.f.Printf("?.????  ");
      }
      if (temp.valid) {
        r.f.Printf("%5.2f  ", temp.value);
      } else {
        r.f.Printf("??.??  ");
      }
      if (pres.valid) {
        r.f.Printf("%6.5f   ", pres.value);
      } else {
        r.f.Printf("?.?????   ");
      }
      if (q.valid) {
        r.f.Printf(" %6.3f  ", q.value);
      } else {
        r.f.Printf(" ?.???  ");
      }
      if (dp.valid) dpSum += dp.value;
      if (temp.valid) tSum += temp.value;
      if (pres.valid) pSum += pres.value;
      if (q.valid) qSum += q.value;
      if (!t) continue;
      // An unreadable quantity is still filed, but without information, so the hour gets an item
      // that shows the gap.
      double none;
      NoInfoSet(&none);
      const uint32_t base = 4000 + 10 * static_cast<uint32_t>(l - 1);
      r.acc.Add(base + 1, t, temp.valid ? temp.value : none, "grad.C",
                "%s//Трубопровод%d. Температура газа, почасово", kSaved, l);
      r.acc.Add(base + 2, t, pres.valid ? pres.value : none, "MPa",
                "%s//Трубопровод%d. Абсолютное давление газа Pa1, почасово", kSaved, l);
      r.acc.Add(base + 5, t, q.valid ? q.value : none, "m3", "%s//Трубопровод%d. Расход газа Q1, почасово", kSaved,
                l);
      r.acc.Add(base + 7, t, dp.valid ? dp.value : none, "kPa",
                "%s//Трубопровод%d. Перепад давления на диафрагме dP, почасово", kSaved, l);
    }
    r.f.Printf("\n");
  }
  r.f.Printf("+--+--------+--------+------+--------+----------+\n");
  r.f.Printf("ЗАГАЛОМ     | %6.4f  %5.2f  %7.5f %10.3f\n", dpSum / n, tSum / n, pSum / n, qSum);
}

}  // namespace

// Returns 1 on success and otherwise the result of SesErr or CheckDevice. DEVTYPE must already be
// set, by OE22Image or OE22Listing; an ЛА device also needs the constant that OE22Image reads.
int PelvarDriver::OE22Hourly(_devdef* dev, const unsigned char* data, int blocks) {
  PelvarPlc* p = Plc(dev);
  if (!p) return SesErr(-14);
  const int kind = p->DEVTYPE;
  if (kind != OE_LA && kind != OE_DM) return SesErr(-14, "Почасовой образ вычислителя ОЕ-22ТМ не расшифровывается");
  // A block carries two 64-byte records, so 3 blocks give 6. If the last record starts with 0xFF
  // it is filler and 5 remain. The n > 0 test keeps the index from going negative.
  int n = blocks > 0 ? 2 * blocks : 0;
  if (n > 0 && data[kRecord * (n - 1)] == 0xFF) --n;
  if (n == 0) return SesErr(-4, "Почасовой образ не содержит записей");
  // Pulses become m3 through the constant of the identification image.
  if (kind == OE_LA && !(p->oeConstant > 0))
    return SesErr(-4, "Константа расходомера неизвестна (образ идентификации не прочитан): почасовые значения не "
                      "расшифровываются");

  const unsigned char* s = data + 53;
  char serial4[5] = {};
  // A zero byte becomes a blank so that it does not cut the serial short; the fifth byte stays
  // zero and ends the string.
  for (int i = 0; i < 4; ++i) serial4[i] = s[i] ? static_cast<char>(s[i]) : ' ';
  snprintf(p->serial, sizeof p->serial, "OE22_00%s", serial4);
  // The serial must be in place before this call, and the call comes before any report or value,
  // so a refused device leaves nothing behind.
  const int checked = CheckDevice(dev, nullptr);
  if (checked <= 0) return checked;

  const uint32_t t0 = RecordTime(data), t1 = RecordTime(data + kRecord * (n - 1));
  hdata acc;
  {
    ReportFile f(*this, dev->id, p->PATH, p->serial, 4, t0);
    f.Printf(kind == OE_LA ? "  Форма ОГ-04                         Обчислювач ОЕ-22ЛА   N %s\n\n"
                           : "  Форма ОГ-04                         Обчислювач ОЕ-22ДМ   N %s\n\n",
             serial4);
    f.Printf("  пiдприемство        %s\n", p->oeFactory);
    f.Printf("  мiсце встановлення витратомiру 1   %s\n", p->oePlace1);
    f.Printf("\n Вiдомiсть  облiку споживання природного газу (погодиннi покази)\n");
    f.Printf("        (з %s", TimeText(t0).c_str());
    f.Printf("  по %s )\n", TimeText(t1).c_str());
    const Report r{*this, dev, p, f, acc};
    if (kind == OE_LA) {
      LaHead(f);
      LaRows(r, data, n);
    } else {
      DmHead(f);
      DmRows(r, data, n);
    }
    f.Close();
  }
  // Values go out after the report has been written and closed.
  acc.Print(*this, dev);
  {
    ExtLock g(this, __LINE__);
    // Jobs leave the queue last, so the error returns above keep them queued. Time 0 matches a job
    // of any time.
    for (uint32_t id = 4000; id <= 4005; ++id) QueDel(dev, id, 0);
  }
  return 1;
}
