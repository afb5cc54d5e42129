// Reading a COSEM object by logical name: the GET request, the decoding of
// the answer and the handling that the object's logical name selects
// (registers published, the device record filled, further reads started).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "../Pelvar.h"
#include "../dlms/Dlms.h"
#include "../readout/Obis.h"
#include "Cosem.h"

namespace {

using Node = _COS_DATA;

// The sixth byte of the logical name is not compared.
bool Is(const unsigned char* o, int a, int b, int c, int d, int e) {
  return o[0] == a && o[1] == b && o[2] == c && o[3] == d && o[4] == e;
}

bool IsOctets(const Node& n, size_t atLeast) { return n.tag == COS_OCTETS && n.bytes.size() >= atLeast; }
const unsigned char* Bytes(const Node& n) { return reinterpret_cast<const unsigned char*>(n.bytes.data()); }
// Does no check itself: the caller must have made sure that the node holds all twelve bytes. The
// struct consists of single bytes, so alignment does not matter.
const utc* Time(const Node& n) { return reinterpret_cast<const utc*>(n.bytes.data()); }

std::string Formatted(uint32_t t) {
  char text[64];
  FormatTime(text, "%x %X", t);
  return text;
}

const char* MonthName(int m) {
  static const char* const kNames[] = {"Янв", "Фвр", "Мрт", "Апр", "Май", "Июн",
                                       "Июл", "Авг", "Снт", "Окт", "Ноя", "Дек"};
  return m >= 1 && m <= 12 ? kNames[m - 1] : "---";
}

// Counts from Sunday: 0 is "Вск" and 6 is "Сбт", the numbering SYSTEMTIME uses for wDayOfWeek.
const char* WeekdayName(int d) {
  static const char* const kNames[] = {"Вск", "Пнд", "Втр", "Срд", "Чтв", "Птн", "Сбт"};
  return d >= 0 && d <= 6 ? kNames[d] : "---";
}

// Restores a counter or clears a pointer of the device record however a
// nested read ends.
template <typename T>
struct Restore {
  T& slot;
  T saved;
  // The old value is taken in the initialiser list, before the body overwrites the slot.
  explicit Restore(T& s, T value) : slot(s), saved(s) { slot = value; }
  ~Restore() { slot = saved; }
};

// The handling of one answer.
class Answer {
 public:
  Answer(PelvarDriver* d, _devdef* dev, const unsigned char* obis, int attr)
      : d_(d), dev_(dev), p_(PelvarDriver::Plc(dev)), o_(obis), attr_(attr) {}

  // The handling's result; *finished false when it ended before its end.
  int Handle(const Node& n, bool* finished, bool* serialRefused);

 private:
  int MaxDemandPass(const Node& n);
  int LogBookCompletion(const Node& n);
  int CaptureObjects(const Node& n);
  int DstRules(const Node& n);
  int Clock(const Node& n);
  int Serial125(const Node& n);
  int Firmware(const Node& n);
  int Serial(const Node& n, bool* refused);
  int BillingSets(const Node& n, bool* finished);
  int Layout(const Node& n, int profile);
  int Limits(const Node& n);

  PelvarDriver* d_;
  _devdef* dev_;
  PelvarPlc* p_;
  // Points at the caller's name bytes without copying them, so they must outlive the handling.
  const unsigned char* o_;
  int attr_;
};

// Picks the handler by logical name, the first match winning; a name not listed is treated as a
// single register. Unless a branch clears *finished, ReadDlms takes the object's job off the
// queue, even when the result is an error.
int Answer::Handle(const Node& n, bool* finished, bool* serialRefused) {
  *finished = true;
  *serialRefused = false;
  const unsigned char* o = o_;
  // Tested before the names, because in a max-demand pass the answer describes the values of a
  // billing set and not the object asked for. *finished is false so that this inner read closes no
  // job.
  if (p_->mdValues) {
    *finished = false;
    return MaxDemandPass(n);
  }
  if (o[0] == 1 && o[1] == 0 && o[2] == 99 && o[3] == 10 && o[4] >= 1 && o[4] <= 3) return LogBookCompletion(n);
  if (Is(o, 0, 0, 21, 0, 0)) return CaptureObjects(n);
  if (Is(o, 0, 0, 21, 0, 1) || Is(o, 0, 0, 41, 0, 0) || Is(o, 0, 0, 42, 0, 0)) return 1;
  if (Is(o, 0, 0, 96, 2, 0)) {
    p_->paramCounter = n.value;
    d_->DLLMessage(MSG_INFO, "Счётчик параметризаций = %d\n", static_cast<int>(n.value));
    return 1;
  }
  if (Is(o, 0, 0, 99, 98, 0)) return ScanLogBook(d_, dev_, const_cast<Node*>(&n));
  if (Is(o, 0, 0, 0, 1, 1)) {
    if (n.tag != COS_STRUCTURE || n.items.size() != 3 || n.items[0].tag != COS_OCTETS ||
        n.items[1].tag != COS_UINT8)
      return d_->SesErr(-10, "m.b. STRUCT{BYTES;BYTE;scaler_unit}");
    p_->billingSets = n.items[1].value & 0xFF;
    return 1;
  }
  if (Is(o, 0, 0, 131, 0, 6)) return DstRules(n);
  if (Is(o, 0, 0, 1, 0, 0)) return Clock(n);
  if (Is(o, 1, 0, 0, 0, 0) || Is(o, 1, 0, 0, 9, 2) || Is(o, 1, 0, 0, 9, 1)) {
    // Other device types accept these three objects without using them.
    if (p_->type != 125) return 1;
    if (o[3] == 0) return Serial125(n);
    if (o[4] == 2) {
      if (!IsOctets(n, 5)) return d_->SesErr(-10, "m.b. BYTES YY YY MM DD WD");
      const unsigned char* b = Bytes(n);
      p_->meterYear = static_cast<uint16_t>((b[0] << 8) | b[1]);
      p_->meterMonth = b[2];
      p_->meterDay = b[3];
      d_->DLLMessage(MSG_INFO, "Дата: %02d/%02d/%04d\n", p_->meterDay, p_->meterMonth, p_->meterYear);
      return 1;
    }
    if (!IsOctets(n, 3)) return d_->SesErr(-10, "m.b. BYTES HH MM SS St");
    const unsigned char* b = Bytes(n);
    // The answer holds only the time of day. The date comes from the device record, so 1.0.0.9.2
    // has to be read before 1.0.0.9.1.
    const uint32_t t = MakeSec(p_->meterYear, p_->meterMonth, p_->meterDay, b[0], b[1], b[2]);
    d_->CheckStdParameter(dev_, t, 500);
    d_->DLLMessage(MSG_INFO, "Время: %02d:%02d:%02d\n", b[0], b[1], b[2]);
    return 1;
  }
  if (Is(o, 0, 0, 142, 0, 3)) {
    if (n.tag == COS_VISIBLE) d_->DLLMessage(MSG_INFO, "Manufactured ID %s\n", n.bytes.c_str());
    return 1;
  }
  if (Is(o, 0, 0, 142, 1, 1)) return Firmware(n);
  if (Is(o, 0, 0, 96, 1, 255)) return Serial(n, serialRefused);
  if (Is(o, 0, 1, 98, 1, 0)) return BillingSets(n, finished);
  if (Is(o, 255, 255, 98, 133, 2)) return d_->PrintCOSEM(dev_, &n, "Регистры суммарной энергии", 0);
  if (o[0] == 1 && o[1] == 1 && o[2] == 98 && o[3] == 128 && o[4] >= 1 && o[4] <= 6)
    return d_->PrintCOSEM(dev_, &n, "Мгновенные данные", 0);
  if (Is(o, 1, 1, 98, 134, 3) || Is(o, 1, 1, 98, 135, 1) || Is(o, 1, 1, 98, 135, 2) || Is(o, 1, 1, 98, 133, 31) ||
      Is(o, 0, 0, 98, 135, 4))
    return Limits(n);
  if (Is(o, 0, 0, 98, 133, 5)) return d_->PrintCOSEM(dev_, &n, "Demand registers", 0);
  if (Is(o, 255, 255, 98, 133, 1)) return d_->PrintCOSEM(dev_, &n, "Тарифные регистры энергии", 0);
  if (Is(o, 0, 0, 97, 97, 1) || Is(o, 0, 0, 97, 97, 2)) return d_->PrintAlarm(dev_, &n, "Alarms");
  if (Is(o, 0, 0, 99, 128, 1)) return Layout(n, 0);
  if (Is(o, 0, 0, 99, 129, 1)) return Layout(n, 1);
  if (Is(o, 0, 0, 136, 0, 1) || Is(o, 0, 0, 136, 1, 1)) {
    if (n.tag != COS_STRUCTURE || n.items.empty() || n.items[0].tag != COS_UINT16)
      return d_->SesErr(-10, "must be STRUCTURE[](Unsigned16;Unsigned8;Unsigned8)");
    // The test above admits only 0 and 1 here, so the byte can serve as the profile index.
    const int profile = o[3];
    // The meter gives minutes and the record keeps seconds: 30 is stored as 1800.
    p_->lpPeriod[profile] = static_cast<uint16_t>((n.items[0].value & 0xFFFF) * 60);
    d_->DLLMessage(MSG_INFO, profile ? "Период ГН2 = %d секунд\n" : "Период ГН = %d секунд\n",
                   p_->lpPeriod[profile]);
    return 1;
  }
  // The name goes along as the hint, so a register the meter answers with a null name is still
  // published, marked by its attribute.
  return d_->PrintTag(dev_, &n, "Мгновенные данные", 0, o);
}

// Joins two sources: the register's name from this answer's first entry and the values from the
// billing set that BillingSets left in mdValues.
int Answer::MaxDemandPass(const Node& n) {
  const Node& values = *p_->mdValues;
  d_->SesErr(-10, "m.b. ARRAY[]");
  if (n.tag != COS_ARRAY) return -10;
  if (n.items.empty()) {
    d_->DLLMessage(MSG_INFO, "---end---\n");
    // The 2 tells BillingSets that there are no further demand registers to ask for.
    return d_->SesErr(2, "Нет данных");
  }
  d_->SesErr(-10, "m.b. ARRAY[3]STRUCT{WORD;BYTES;BYTE;WORD}");
  const Node& first = n.items[0];
  if (n.items.size() != 3 || first.tag != COS_STRUCTURE || first.items.size() != 4) return -10;
  int r = 1;
  for (const Node& v : values.items) {
    if (v.tag != COS_STRUCTURE || v.items.size() != 3) return -10;
    Node reg;
    reg.tag = COS_STRUCTURE;
    // Arranged as the five elements PrintTag expects: name, value, scaler with unit, an unused
    // null, and the time of the maximum.
    reg.items = {first.items[1], v.items[0], v.items[1], Node(), v.items[2]};
    reg.value = 5;
    // A refused register does not stop the loop; the result is that of the last one.
    r = d_->PrintTag(dev_, &reg, "Demand registers", 0, nullptr);
  }
  return r;
}

int Answer::LogBookCompletion(const Node& n) {
  const auto refuse = [&] { return d_->SesErr(-10, "m.b. ARRAY[10].STRUCT[3]{...}"); };
  if (n.tag != COS_ARRAY) return refuse();
  // The whole answer is checked before any record is changed, so a refused answer leaves the
  // logbook as it was.
  for (const Node& e : n.items)
    if (e.tag != COS_STRUCTURE || e.items.size() != 3) return refuse();
  if (!p_->logBook) return 1;
  for (const Node& e : n.items) {
    const Node& q = e.items[0];
    // Value and scaler pairs are taken from places 2 to 5, so shorter entries are passed over
    // rather than refused.
    if (q.tag != COS_STRUCTURE || q.items.size() < 6 || e.items[1].tag != COS_UINT16) continue;
    const uint16_t number = static_cast<uint16_t>(e.items[1].value);
    for (PelvarPlc::LogBookRecord& rec : *p_->logBook)
      if (rec.number == number && number != 0) {
        const double duration = GetVal(&q.items[2], &q.items[3]);
        // The range test comes before the cast because converting a double outside the target's
        // range is undefined. Zero, negative and NaN durations all end as 0.
        rec.duration = duration > 0 && duration < 4294967296.0 ? static_cast<uint32_t>(duration) : 0;
        rec.magnitude = GetVal(&q.items[4], &q.items[5]);
        break;
      }
  }
  return 1;
}

int Answer::CaptureObjects(const Node& n) {
  const auto refuse = [&] { return d_->SesErr(-10, "Unknown structure"); };
  if (n.tag != COS_ARRAY) return refuse();
  // All entries are checked first, so a malformed list starts no reads at all.
  for (const Node& e : n.items)
    if (e.tag != COS_STRUCTURE || e.items.size() != 4 || e.items[0].tag != COS_UINT16 || !IsOctets(e.items[1], 6))
      return refuse();
  // A list naming itself would be followed without end.
  if (p_->captureDepth > 0) return 1;
  // Raised while the listed objects are read, so a capture list found among them is accepted
  // without being followed.
  Restore<int32_t> depth(p_->captureDepth, p_->captureDepth + 1);
  // Results are not looked at: one object that fails does not keep the rest from being read.
  // Attribute 0 is asked for throughout.
  for (const Node& e : n.items) d_->ReadDlms(dev_, Bytes(e.items[1]), static_cast<int>(e.items[0].value & 0xFFFF), 0);
  return 1;
}

int Answer::DstRules(const Node& n) {
  TIME_ZONE_INFORMATION pc = {};
  uint8_t dt[6];
  Mrk2DtTm(NowSec(), dt);
  GetSystemZone(&pc, 1900 + dt[2]);
  // The computer's own zone is the starting point, so meterZone is filled even when the meter's
  // rules are not recognised. That case returns 1 and leaves zoneDiffers unchanged.
  p_->meterZone = pc;
  const bool form = n.tag == COS_STRUCTURE && n.items.size() >= 2 && n.items[1].tag == COS_ARRAY &&
                    n.items[1].items.size() == 2 &&
                    std::all_of(n.items[1].items.begin(), n.items[1].items.end(), [](const Node& r) {
                      return r.tag == COS_STRUCTURE && !r.items.empty() && IsOctets(r.items[0], 5);
                    });
  if (!form) return d_->SesErr(1, "не распознан GenericDSTParameters");
  d_->DLLMessage(MSG_INFO, "DSTvalue=%d\n", static_cast<int>(n.items[0].value));
  bool differs = false;
  for (int k = 0; k < 2; ++k) {
    const unsigned char* b = Bytes(n.items[1].items[k].items[0]);
    d_->DLLMessage(MSG_INFO, "%s: Год=%d Месяц=%s Дата=%d День=%s Час=%d\n", k ? "На зимнее" : "На летнее",
                   b[0] == 0x7F ? 0 : b[0], b[1] == 0x7F ? "---" : MonthName(b[1]), b[2],
                   b[3] == 0x7F ? "---" : WeekdayName(b[3]), b[4]);
    // The first rule is the change to summer time, the second the change back. Only hour, month
    // and weekday are taken from the meter; the remaining date fields and the biases stay the
    // computer's.
    SYSTEMTIME& date = k ? p_->meterZone.StandardDate : p_->meterZone.DaylightDate;
    const SYSTEMTIME& mine = k ? pc.StandardDate : pc.DaylightDate;
    date.wHour = b[4];
    date.wMonth = b[1];
    date.wDayOfWeek = b[3];
    differs = differs || date.wHour != mine.wHour || date.wMonth != mine.wMonth || date.wDayOfWeek != mine.wDayOfWeek;
  }
  p_->zoneDiffers = differs;
  if (differs) d_->DLLMessage(MSG_WARNING, "ВНИМАНИЕ! Различие настроек часового пояса в счётчике и компьютере!");
  return 1;
}

int Answer::Clock(const Node& n) { return MeterClock(d_, dev_, n, attr_); }

int Answer::Serial125(const Node& n) {
  if (n.tag != COS_VISIBLE) return d_->SesErr(-10, "m.b. STRING");
  // Right-aligned in eight places; a longer text keeps its last eight.
  const std::string& s = n.bytes;
  // "12345" becomes "00012345" and "1234567890" becomes "34567890".
  const std::string tail = s.size() > 8 ? s.substr(s.size() - 8) : std::string(8 - s.size(), '0') + s;
  snprintf(p_->serial, sizeof p_->serial, "ISK%s", tail.c_str());
  return d_->CheckDevice(dev_, nullptr);
}

int Answer::Firmware(const Node& n) {
  std::string text;
  if (n.tag == COS_VISIBLE) {
    text = n.bytes.c_str();
  } else if (n.tag == COS_STRUCTURE && n.items.size() == 2 && n.items[0].tag == COS_UINT8 &&
             n.items[1].tag == COS_UINT8) {
    // Two bytes 3 and 17 give "3.17".
    text = std::to_string(n.items[0].value & 0xFF) + "." + std::to_string(n.items[1].value & 0xFF);
  } else {
    return d_->SesErr(-10, "must be STRUCTURE[2](UNSIGNED8,UNSIGNED8)");
  }
  d_->DLLMessage(MSG_INFO, "Firmware Version %s\n", text.c_str());
  d_->DLLMessage(MSG_KERNEL, "KEY=VERS SN=%s ID=%d VAL=\"%s\" TYPE=S", LineWord(p_->SERNUMB).c_str(), dev_->id,
                 Quoted(text.c_str()).c_str());
  return 1;
}

// A result of zero or less from CheckDevice is passed on through *refused, so that ReadDlms ends
// without another try. The KEY line goes to the kernel either way.
int Answer::Serial(const Node& n, bool* refused) {
  if (n.tag != COS_VISIBLE) return d_->SesErr(-10, "must be STRING");
  const char* text = n.bytes.c_str();
  d_->DLLMessage(MSG_INFO, "Серийный номер %s\n", text);
  snprintf(p_->serial, sizeof p_->serial, "SL7_%s", text);
  const int r = d_->CheckDevice(dev_, nullptr);
  d_->DLLMessage(MSG_KERNEL, "KEY=SERIAL  ID=%d VAL=%s TYPE=S", dev_->id, LineWord(text).c_str());
  *refused = r <= 0;
  return r;
}

// Goes through the billing sets in order. In a set, item 0 holds the time stamp, 1 the total
// registers, 2 the tariff registers, 3 to 50 the 24 pairs of demand name and values, and the rest
// further registers. A failure that clears *finished keeps the job queued; sets handled before it
// stay published.
int Answer::BillingSets(const Node& n, bool* finished) {
  const auto unknown = [&] {
    *finished = false;
    return d_->SesErr(-10, "Unknown EOBData structure");
  };
  if (n.tag != COS_ARRAY) return unknown();
  const unsigned char marker[6] = {0, 1, 98, 1, 0, 255};
  const uint32_t markerId = Cosem2Memind(marker);
  int number = 0;
  for (const Node& set : n.items) {
    ++number;
    if (set.tag != COS_STRUCTURE || set.items.size() < 59 || set.items[0].tag != COS_STRUCTURE ||
        set.items[0].items.size() != 5)
      return unknown();
    const Node& stamp = set.items[0].items[4];
    if (stamp.tag != COS_OCTETS || stamp.bytes.empty()) return unknown();
    // An unspecified first year byte marks an unused set, which is skipped but still counted in
    // the numbering.
    if (static_cast<unsigned char>(stamp.bytes[0]) == 0xFF) {
      d_->DLLMessage(MSG_INFO, "Набор данных №%d пустой!\n", number);
      continue;
    }
    if (stamp.bytes.size() != sizeof(utc)) return unknown();
    const uint32_t t = CosemTime2Mrk(Time(stamp));
    d_->DLLMessage(MSG_INFO, "Набор данных №%d : %s\n", number, Formatted(t).c_str());
    int period;
    {
      ExtLock g(d_, __LINE__);
      period = p_->billingPeriod;
      // Publishes a 1.0 under the marker's id as the record that this set was read; the overrides
      // hold for the PrintLG call below.
      p_->ovMemInd = markerId;
      p_->ovPeriod = period;
    }
    ReduceSecond_t reduce = Kernel().ReduceSecond.load();
    // The marker is stamped with the time reduced to the period, or with the set's own time when
    // the kernel offers no ReduceSecond. The registers below keep the unreduced time.
    const uint32_t t2 = reduce ? reduce(t, period, -1) : t;
    d_->PrintLG(dev_, 0, 0, 1, 1.0, t2);
    d_->QueDelAllPeriod(dev_, markerId, t2, period);
    int r = d_->PrintCOSEM(dev_, &set.items[1], "Регистры суммарной энергии", t);
    if (r > 0) r = d_->PrintCOSEM(dev_, &set.items[2], "Тарифные регистры энергии", t);
    if (r <= 0) {
      *finished = false;
      return r;
    }
    if (p_->FLAGS & 1) {
      // Names sit at the odd places and values at the even ones: j = 23 uses items 49 and 50.
      for (int j = 0; j < 24; ++j) {
        const Node& name = set.items[3 + 2 * j];
        const Node& values = set.items[4 + 2 * j];
        if (!(name.tag == COS_OCTETS && name.bytes.size() == 6) || values.tag != COS_ARRAY) {
          *finished = false;
          return d_->SesErr(-10, "EOBData structure: parse error in 'max Demands'");
        }
        {
          // Has to be set again for every pair, because ReadDlms clears mdValues whenever it
          // returns. The pointer leads into n, which outlives the inner read.
          ExtLock g(d_, __LINE__);
          p_->mdValues = &values;
        }
        r = d_->ReadDlms(dev_, Bytes(name), 7, 3);
        // An empty list (2) or -18 ends the demand part only; the set goes on with its remaining
        // registers.
        if (r == 2 || r == -18) break;
        if (r <= 0) {
          *finished = false;
          return r;
        }
      }
    }
    for (size_t k = 51; k < set.items.size(); ++k) {
      const Node& e = set.items[k];
      if (e.tag == COS_ARRAY)
        r = d_->PrintCOSEM(dev_, &e, "Billing Data", t);
      else if (e.tag == COS_STRUCTURE)
        r = d_->PrintTag(dev_, &e, "Billing Data", t, nullptr);
      else
        r = d_->SesErr(-10);
      // A failure among these last registers ends this set but not the reading: the next set
      // follows, and the result stays 1.
      if (r <= 0) break;
    }
  }
  return 1;
}

// Takes over the channel layout of a load profile: a name and a scaler with unit for each channel,
// then two times. Ten elements therefore mean four channels; the record has room for eight.
int Answer::Layout(const Node& n, int profile) {
  const auto refuse = [&] { return d_->SesErr(-10, "must be ARRAY[1].STRUCTURE[2*nchan+2]"); };
  if (n.tag != COS_ARRAY || n.items.size() != 1 || n.items[0].tag != COS_STRUCTURE) return refuse();
  const std::vector<Node>& e = n.items[0].items;
  if (e.size() < 2 || e.size() % 2 != 0 || (e.size() - 2) / 2 > 8) return refuse();
  const int count = static_cast<int>((e.size() - 2) / 2);
  // Checked before the record is touched, so a refused answer leaves the former layout in place.
  for (int c = 0; c < count; ++c)
    if (!IsOctets(e[2 * c], 6) || e[2 * c + 1].tag != COS_STRUCTURE || e[2 * c + 1].items.size() < 2) return refuse();
  PelvarPlc::LpChannel* ch = p_->lpChannel[profile];
  // All eight places are reset first, otherwise channels of an earlier, larger layout would remain
  // beyond the new count.
  for (int c = 0; c < 8; ++c) ch[c] = {{}, 0, 0xFF};
  for (int c = 0; c < count; ++c) {
    memcpy(ch[c].ln, e[2 * c].bytes.data(), 6);
    // The scaler is a signed power of ten, so a byte of 0xFF has to become -1.
    ch[c].scaler = static_cast<int8_t>(e[2 * c + 1].items[0].value);
    ch[c].unit = static_cast<uint8_t>(e[2 * c + 1].items[1].value);
    char text[512];
    d_->DLLMessage(MSG_INFO, "Канал %d - %s\n", c + 1, LN2Name(ch[c].ln, text));
  }
  p_->lpChannels[profile] = count;
  const Node& from = e[e.size() - 2];
  const Node& to = e[e.size() - 1];
  // The times are only logged; a layout without them in the expected form is still accepted.
  if (IsOctets(to, sizeof(utc)) && IsOctets(from, sizeof(utc)))
    d_->DLLMessage(MSG_INFO, "[%s  -  %s]\n", Formatted(CosemTime2Mrk(Time(to))).c_str(),
                   Formatted(CosemTime2Mrk(Time(from))).c_str());
  return 1;
}

int Answer::Limits(const Node& n) {
  static const char kGroup[] = "Предельные значения";
  const int r = d_->PrintCOSEM(dev_, &n, kGroup, 0);
  const uint32_t id = Cosem2Memind(o_);
  bool known;
  {
    ExtLock g(d_, __LINE__);
    known = d_->LookVar(dev_, id, '?') != nullptr;
  }
  // The first read declares an object for the logical name itself, beside the registers it
  // contains. This happens even when publishing them failed, and r still reports that failure.
  if (!known) {
    char text[512];
    LN2Name(o_, text);
    d_->DLLMessage(MSG_KERNEL, "NEWOBJ=%u DEV=%s DEVID=%d NAME=\"%s//ЧТЕНИЕ %s\" PERIOD=0 ARC=1.0 TM=%u", id,
                   LineWord(p_->SERNUMB).c_str(), dev_->id, kGroup, Quoted(text).c_str(), NowSec());
  }
  return r;
}

// In HDLC the low four bits 0001 mark a receive-ready frame; the upper ones hold the poll bit and
// N(R), so 0x31 and 0x51 both match.
bool RRFrame(uint8_t control) { return (control & 0x0F) == 0x01; }

}  // namespace

int MeterClock(PelvarDriver* d, _devdef* dev, const _COS_DATA& n, int attr) {
  PelvarPlc* p = PelvarDriver::Plc(dev);
  const _COS_DATA* t = &n;
  // Attribute 0 returns the whole clock object, in which the time is the second of nine elements;
  // another shape leaves t null and is refused below.
  if (attr == 0) t = n.tag == COS_STRUCTURE && n.items.size() == 9 ? &n.items[1] : nullptr;
  if (!t || t->tag != COS_OCTETS || t->bytes.size() != sizeof(utc))
    return d->SesErr(-10, "date/time absent in answer");
  memcpy(p->meterClock, t->bytes.data(), sizeof p->meterClock);
  const utc* c = Time(*t);
  // Uses the local form: the meter's deviation is logged but does not enter the conversion.
  const uint32_t s = CosemTime2Mrk(c);
  d->CheckStdParameter(dev, s, 500);
  d->DLLMessage(MSG_INFO, "Meter time %s\n", Formatted(s).c_str());
  // Logs the raw fields too, since the converted time hides unspecified ones behind substitutes.
  d->DLLMessage(MSG_INFO, "Meter time %02d.%02d.%04d %02d:%02d:%02d.%d deviation=%d status=0x%02X\n", c->day, c->month,
                 (c->year[0] << 8) | c->year[1], c->hour, c->minute, c->second,
                 c->hundredths == 0xFF ? 0 : c->hundredths,
                 static_cast<int16_t>((c->deviation[0] << 8) | c->deviation[1]), c->status);
  return 1;
}

// Runs at the end of each ReadDlms, nested ones included. The device must have a driver record,
// which ReadDlms checks before creating this object.
CapturePassEnd::~CapturePassEnd() { PelvarDriver::Plc(dev)->mdValues = nullptr; }

PelvarDriver::TryShape PelvarDriver::DlmsReadTries(uint32_t resp) {
  return {kDlmsTries, CosemAnswerLimit(resp, kCosemObjectAnswer), HdlcSilenceMs(resp),
          Receiving::AnswerLimit(*this, 0, kCosemRequestBytes)};
}

// Sends a GET request, decodes the answer into a tree and lets Answer act on it, which may call
// back into this method. Returns the handler's result or a negative session error; -14 means there
// is no device record or no name.
int PelvarDriver::ReadDlms(_devdef* dev, const unsigned char* obis, int cls, int attr) {
  PelvarPlc* p = Plc(dev);
  if (!p || !obis) return SesErr(-14);
  // The max-demand pass lives only for this read.
  CapturePassEnd passEnd{this, dev};
  unsigned char o[6];
  // Copied because the second byte may change below. The job closed at the end is that of the
  // changed name.
  memcpy(o, obis, sizeof o);
  // The alarm registers are read with B = 0.
  if (o[1] != 0 && o[2] == 97 && o[3] == 97) o[1] = 0;
  int r = 0;
  // Asked again after an RR, at most four tries, but not after an answer
  // that did not end within its bound. The tries share one bound: one
  // answer's deadline, a silent meter's wait for each other try, and the
  // requests' time on the line.
  const uint32_t resp = static_cast<uint32_t>(dev->RESP);
  TryBound tries = DlmsReadTries(resp).Start();
  int32_t resend = -1;
  while (NextTry(dev, tries, &r)) {
    // The RR moved V(S) to its N(R): the request goes again as it went.
    if (resend >= 0) p->VS = resend;
    char name[512];
    DLLMessage(MSG_INFO, "=== Запрос classid=%d attrid=%d (%s)\n", cls, attr, LN2Name(o, name));
    sendLen = 0;
    // After the LLC header E6 E6 00 comes the DLMS GET-request-normal C0 01; the class id follows
    // high byte first, so class 7 goes out as 00 07.
    const unsigned char head[] = {0x10, 0, 0, 0xE6, 0xE6, 0x00, 0xC0, 0x01, 0x81,
                                  static_cast<unsigned char>(cls >> 8), static_cast<unsigned char>(cls)};
    Say(reinterpret_cast<const char*>(head), sizeof head);
    Say(reinterpret_cast<const char*>(o), sizeof o);
    Send(static_cast<char>(attr));
    // Zero says that no selective access follows.
    Send(0);
    // Tells an RR answer from silence below.
    p->lastRxControl = 0;
    // Taken before sending and kept in a local, so nested reads started by the handler cannot
    // change it.
    const int32_t sent = p->VS;  // the request's own N(S), for a retry
    r = SendBCC();
    std::vector<unsigned char> answer;
    bool finished = false, serialRefused = false;
    unended = false;
    if (r > 0) r = WaitHDLC1(&answer, resp, kCosemObjectAnswer, tries.Left());
    if (r > 0) {
      _COS_DATA tree;
      if (!CosData(dev, &tree, answer.data(), answer.data() + answer.size() - 1)) {
        r = SesErr(-19, "The unexpected end of DLMS data frame");
      } else {
        CDPrint(this, 0, &tree);
        // The handler works on this call's own tree, which stays intact while nested reads use the
        // shared send buffer.
        r = Answer(this, dev, o, attr).Handle(tree, &finished, &serialRefused);
      }
    } else if (r == 0) {
      r = SesErr(-19, "The unexpected end of DLMS data frame");
    }
    // The time 1 is the one PrintLG also uses to close the jobs of current values.
    if (finished) QueDel(dev, Cosem2Memind(o), 1);
    // Success, -18, a refused serial and an answer without an end leave the loop at once, without
    // logging the error text.
    if (r > 0 || r == -18 || serialRefused || unended) break;
    char text[1024];
    GetLastError(text, sizeof text);
    DLLMessage(MSG_INFO, "%s\n", text);
    // Only -8 together with a receive-ready frame leads to another try; other failures end the
    // read here.
    if (r != -8 || !RRFrame(p->lastRxControl)) break;
    // In protMode5x the number is not put back, and the next try uses V(S) as it then stands.
    if (!p->protMode5x) resend = sent;
  }
  return r;
}

// Packs the six numbers into a name, keeping the low byte of each, and reads it as above.
int PelvarDriver::ReadDlms(_devdef* dev, int a, int b, int c, int d, int e, int f, int cls, int attr) {
  const unsigned char o[6] = {static_cast<unsigned char>(a), static_cast<unsigned char>(b),
                              static_cast<unsigned char>(c), static_cast<unsigned char>(d),
                              static_cast<unsigned char>(e), static_cast<unsigned char>(f)};
  return ReadDlms(dev, o, cls, attr);
}
