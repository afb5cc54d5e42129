// Short-name DLMS of Landis+Gyr ZMD meters: the ReadRequest of a list of
// short names and the handling of each result, which fills the register
// view and turns values, buffers and events into readout lines of the data
// set; the WriteRequest that sets the clock.
#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "../cosem/Cosem.h"
#include "../dlms/Dlms.h"
#include "../readout/ScanUtil.h"
#include "Lgz.h"
#include "times.h"

namespace {

using Node = _COS_DATA;

constexpr char kNoArray[] = "The code ARRAY was expected";
constexpr char kNoStructure[] = "The code STRUCTURE was expected";
constexpr char kBadTime[] = "Не распознана метка времени";

// A value of a readout line: every digit of the double, and always a point
// or an exponent, so that no number is read back as a time stamp.
std::string ValueText(double v) {
  char text[64];
  Dbl2Str(text, v);
  std::string s = text;
  if (s.find_first_of(".eEnN") == std::string::npos) s += ".0";
  return s;
}

bool IsString(const Node& n) { return n.tag == COS_OCTETS || n.tag == COS_VISIBLE; }
const utc* Time(const Node& n) {
  return n.tag == COS_OCTETS && n.bytes.size() >= sizeof(utc) ? reinterpret_cast<const utc*>(n.bytes.data())
                                                               : nullptr;
}
// The number as a 32-bit integer (unsigned values keep their bits); 0
// when it does not fit.
int Int(const Node& n) {
  const double v = GetVal(&n, nullptr);
  if (!(v >= -2147483648.0 && v < 4294967296.0)) return 0;
  return static_cast<int>(static_cast<uint32_t>(static_cast<int64_t>(v)));
}

// The number a buffer column holds by its tag; other tags give 0.
double Number(const Node& n) {
  switch (n.tag) {
    case COS_INT32: case COS_UINT32: case COS_INT8: case COS_INT16:
    case COS_UINT8: case COS_UINT16: case COS_INT64:
      return GetVal(&n, nullptr);
    default:
      return 0;
  }
}

// A negative scaler divides: 2301 with scaler -1 is 230.1 exactly as a
// double, where a product with 0.1 is not.
double Scaled(double v, int scaler) { return ScaledTen(v, scaler).value; }

// The readout form of a COSEM date-time: season digit and YYMMDDhhmmss.
std::string TimeText(const utc* t) {
  char s[40];
  snprintf(s, sizeof s, "%c%02d%02d%02d%02d%02d%02d", (t->status & 0x80) ? '1' : '0',
           ((t->year[0] << 8) | t->year[1]) % 100, t->month, t->day, t->hour, t->minute, t->second);
  return s;
}

// A capture-object element {class id, logical name, attribute, data index}
// or an object-list element {base name, class id, version, logical name}:
// the logical name's six bytes, nullptr when the element has another form.
const unsigned char* LogicalName(const Node& n, size_t at) {
  if (n.tag != COS_STRUCTURE || n.items.size() < 4) return nullptr;
  const Node& ln = n.items[at];
  return ln.tag == COS_OCTETS && ln.bytes.size() == 6 ? reinterpret_cast<const unsigned char*>(ln.bytes.data())
                                                      : nullptr;
}

// The handling of the results of one ReadRequest.
class Results {
 public:
  Results(PelvarDriver* d, _devdef* dev) : d_(d), dev_(dev), p_(PelvarDriver::Plc(dev)) {}

  int Handle(uint16_t name, const Node& r);
  // The time of the last record a buffer's result held (0 none).
  uint32_t LastRecord() const { return lastRecord_; }
  // The records of a buffer's result that went to the data set.
  int Records() const { return records_; }

 private:
  int Clock(const Node& r);
  int Serial(const Node& r);
  int Counter(const Node& r);
  int ObjectList(const Node& r);
  int Capture(const Node& r, std::vector<int>* list, size_t capacity);
  int Buffer(const Node& r, bool profile);
  int Events(const Node& r);
  int ByStage(uint16_t name, const Node& r);
  const uaview* Column(const std::vector<int>& list, size_t j) const {
    return j < list.size() && list[j] >= 0 && static_cast<size_t>(list[j]) < p_->view.size() ? &p_->view[list[j]]
                                                                                             : nullptr;
  }

  // A profile record's clock stamp (0 none that reads).
  uint32_t Stamp(const Node& rec) const;

  PelvarDriver* d_;
  _devdef* dev_;
  PelvarPlc* p_;
  uint32_t lastRecord_ = 0;
  int records_ = 0;
};

int Results::Handle(uint16_t name, const Node& r) {
  switch (name) {
    case 0x2BC8: return Clock(r);
    case 0x2BD0:
      p_->meterTimeZone = Int(r);
      d_->DLLMessage(MSG_INFO, "Свойство часов: time_zone=%d\n", p_->meterTimeZone);
      return 1;
    case 0x2BF0:
      p_->dstDeviation = Int(r);
      d_->DLLMessage(MSG_INFO, "Свойство часов: daylight_savings_deviation=%d\n", p_->dstDeviation);
      return 1;
    case 0xFD08: return Serial(r);
    case 0xFE08: return Counter(r);
    case 0x6288: p_->profilePeriod = static_cast<uint16_t>(Int(r)); return 1;
    case 0xFA08: return ObjectList(r);
    case 0x6410: return Capture(r, &p_->hvList, lgz::kHvCapacity);
    case 0x6280: return Capture(r, &p_->lpList, lgz::kLpCapacity);
    case 0x60F0: return Capture(r, &p_->evList, lgz::kEvCapacity);
    case 0x6278: return Buffer(r, true);
    case 0x6408: return Buffer(r, false);
    case 0x60E8: return Events(r);
    case 0x2C00: case 0xFF08: return 1;
    default: return ByStage(name, r);
  }
}

int Results::Clock(const Node& r) {
  const utc* t = Time(r);
  if (!t) return d_->SesErr(-10, "The code 9 was expected");
  const uint32_t mrk = CosemTime2Mrk(t, p_->meterTimeZone, p_->dstDeviation);
  p_->readoutTime = NowSec();
  d_->CheckStdParameter(dev_, mrk, 500);
  char text[96];
  d_->DLLMessage(MSG_INFO, "Время в счётчике %s\n", PrintCosemTime(t, text));
  return 1;
}

int Results::Serial(const Node& r) {
  if (!IsString(r)) return d_->SesErr(-10, "FD08: m.b. BYTES or STRING");
  snprintf(p_->serial, sizeof p_->serial, "%.*s", static_cast<int>(strnlen(r.bytes.c_str(), 63)), r.bytes.c_str());
  d_->DLLMessage(MSG_INFO, "Logical device name: %s\n", p_->serial);
  const int c = d_->CheckDevice(dev_, nullptr);
  return c <= 0 ? c : 1;
}

int Results::Counter(const Node& r) {
  if (r.tag != COS_NULL && r.tag != COS_UINT32) return d_->SesErr(-10, "The code UNSIGNED32 was expected");
  p_->paramCounter = r.tag == COS_NULL ? 0 : r.value;
  d_->DLLMessage(MSG_INFO, "Счётчик параметризаций: %d\n", static_cast<int>(p_->paramCounter));
  if (p_->PCOUNT != -1) {
    d_->DLLMessage(MSG_INFO, "(Действует ключ COUNT=%d)\n", p_->PCOUNT);
    p_->paramCounter = static_cast<uint32_t>(p_->PCOUNT);
  }
  return 1;
}

int Results::ObjectList(const Node& r) {
  if (r.tag != COS_ARRAY) return d_->SesErr(-10, kNoArray);
  if (r.items.size() > lgz::kViewMax)
    return d_->SesErr(-10, "Список объектов слишком велик (%d)", static_cast<int>(r.items.size()));
  p_->hvList.clear();
  p_->lpList.clear();
  p_->evList.clear();
  std::vector<uaview>& view = p_->view;
  view.clear();
  try {
    view.reserve(r.items.size());
  } catch (const std::bad_alloc&) {
    return d_->SesErr(-11, "Ошибка выделения памяти %d байт", static_cast<int>((r.items.size() + 1) * sizeof(uaview)));
  }
  for (const Node& e : r.items) {
    const unsigned char* ln = LogicalName(e, 3);
    if (!ln) return d_->SesErr(-10, kNoStructure);
    const int cls = Int(e.items[1]);
    if (cls > 100) continue;
    uaview v = {};
    v.name = static_cast<uint16_t>(Int(e.items[0]));
    v.classId = static_cast<uint16_t>(cls);
    memcpy(v.obis, ln, sizeof v.obis);
    view.push_back(v);
  }
  return 1;
}

int Results::Capture(const Node& r, std::vector<int>* list, size_t capacity) {
  if (r.tag != COS_ARRAY) return d_->SesErr(-10, kNoArray);
  list->clear();
  for (const Node& e : r.items) {
    const unsigned char* ln = LogicalName(e, 1);
    if (!ln) return d_->SesErr(-10, kNoStructure);
    if (list->size() + 1 >= capacity) continue;
    const uaview* v = FindView(p_, ln);
    list->push_back(v ? static_cast<int>(v - p_->view.data()) : -1);
  }
  return 1;
}

uint32_t Results::Stamp(const Node& rec) const {
  for (size_t j = 0; j < rec.items.size(); ++j)
    if (const uaview* e = Column(p_->lpList, j); e && e->classId == 8) {
      const utc* u = Time(rec.items[j]);
      return u ? CosemTime2Mrk(u, p_->meterTimeZone, p_->dstDeviation) : 0;
    }
  return 0;
}

int Results::Buffer(const Node& r, bool profile) {
  if (r.tag != COS_ARRAY) return d_->SesErr(-10, kNoArray);
  if (r.items.empty()) return d_->SesErr(2, "Запрашиваемые данные отсутствуют");
  const std::vector<int>& list = profile ? p_->lpList : p_->hvList;
  uint32_t prevStatus = 0, prevTime = 0;
  bool first = true;
  size_t before = 0;  // records at or before the window's first limit
  for (const Node& rec : r.items) {
    if (rec.tag != COS_STRUCTURE) return d_->SesErr(-10, kNoStructure);
    // A record the window before filed already (a meter that includes a
    // range's first limit sends it again): left out.
    if (profile && p_->lpAfter) {
      const uint32_t stamp = Stamp(rec);
      if (stamp && stamp <= p_->lpAfter) {
        ++before;
        continue;
      }
    }
    std::string line;
    uint32_t t = 0;
    int status = 0;
    std::string timeText;
    bool dropped = false;
    for (size_t j = 0; j < rec.items.size() && !dropped; ++j) {
      const uaview* e = Column(list, j);
      if (!e) continue;
      const Node& c = rec.items[j];
      if (e->classId == 8) {
        const utc* u = Time(c);
        t = u ? CosemTime2Mrk(u, p_->meterTimeZone, p_->dstDeviation) : 0;
        if (!t) return d_->SesErr(-10, kBadTime);
        timeText = TimeText(u);
        continue;
      }
      if (j == 1) status = Int(c);
      double value = Scaled(Number(c), e->scaler);
      char name[16], unit[16];
      ResizeDLMS2IEC(e, &value, unit, name);
      char part[128];
      if (profile && j == 1) {
        if (status & 0x80000) {
          dropped = true;
          break;
        }
        const bool goesOn = !first && (static_cast<uint32_t>(status) & 0xFFFF) == (prevStatus & 0xFFFF) &&
                            t == prevTime + p_->profilePeriod &&
                            readout::Reduce(t, 1, 0) == readout::Reduce(prevTime, 1, 0);
        first = false;
        prevStatus = static_cast<uint32_t>(status);
        prevTime = t;
        if (!goesOn) {
          std::string head;
          int columns = 0;
          for (size_t k = 2; k < list.size(); ++k) {
            const uaview* ve = Column(list, k);
            if (!ve) continue;
            char vn[16], vu[16];
            ResizeDLMS2IEC(ve, nullptr, vu, vn);
            head += std::string("(") + vn + ")(" + vu + ")";
            ++columns;
          }
          d_->Print2DataSet(dev_, 12, "P.01(%s)(%04X)(%02d)(%02d)%s\n", timeText.c_str(), status & 0xFFFF,
                            p_->profilePeriod / 60, columns, head.c_str());
        }
      } else if (profile) {
        snprintf(part, sizeof part, "(%s)", ValueText(value).c_str());
        line += part;
      } else if (j == 1) {
        d_->DLLMessage(MSG_KERNEL, "NEWOBJ=%d DEV=%s DEVID=%d PERIOD=0 ARC=1.0 TM=%u NAME=\"%s\"", 87,
                       LineWord(p_->SERNUMB).c_str(), dev_->id, t,
                       "Групповые запросы//ЧТЕНИЕ ОТЧЁТНЫХ ПАРАМЕТРОВ");
        d_->Print2DataSet(dev_, 13, "0.1.2*%d(%s)\n", status, timeText.c_str());
      } else if (e->classId == 3) {
        snprintf(part, sizeof part, "%s*%d(%s", name, status, ValueText(value).c_str());
        line += part;
        if (e->unit) line += std::string("*") + unit;
        line += ")\n";
      }
    }
    d_->Print2DataSet(dev_, profile ? 12 : 13, "%s\n", line.c_str());
    lastRecord_ = t;
    ++records_;
  }
  if (before == r.items.size()) return d_->SesErr(2, "Запрашиваемые данные отсутствуют");
  return 1;
}

int Results::Events(const Node& r) {
  if (r.tag != COS_ARRAY) return d_->SesErr(-10, kNoArray);
  const std::vector<int>& list = p_->evList;
  for (const Node& rec : r.items) {
    if (rec.tag != COS_STRUCTURE) return d_->SesErr(-10, kNoStructure);
    const utc* u = rec.items.empty() ? nullptr : Time(rec.items[0]);
    if (!u) return d_->SesErr(-10, kBadTime);
    const int code = rec.items.size() > 1 ? Int(rec.items[1]) & 0xFFFF : 0;
    std::string head, values;
    int columns = 0;
    for (size_t j = 2; j < rec.items.size(); ++j) {
      const uaview* e = Column(list, j);
      if (!e) continue;
      char text[64];
      const char* unit = UnitText(e->unit);
      snprintf(text, sizeof text, "(%d.%d.%d)(%s)", e->obis[2], e->obis[3], e->obis[4], unit ? unit : "");
      head += text;
      const Node& c = rec.items[j];
      values += "(";
      if (c.tag == COS_BITSTRING) {
        for (unsigned char b : c.bytes) {
          snprintf(text, sizeof text, "%02X", b);
          values += text;
        }
      } else {
        Dbl2Str(text, Scaled(Number(c), e->scaler));
        values += text;
      }
      values += ")";
      ++columns;
    }
    d_->Print2DataSet(dev_, 12, "P.98(%s)(%04X)()(%d)%s%s\n", TimeText(u).c_str(), code, columns, head.c_str(),
                      values.c_str());
  }
  return 1;
}

int Results::ByStage(uint16_t name, const Node& r) {
  switch (p_->snStage) {
    case 1: {
      // An access error is no value.
      const uaview* e = FindView(p_, static_cast<uint16_t>(name - lgz::kValue));
      if (!e || r.tag == COS_EXCODE) return 1;
      double value = Scaled(GetVal(&r, nullptr), e->scaler);
      char code[16], unit[16];
      ResizeDLMS2IEC(e, &value, unit, code);
      char line[128];
      int n = snprintf(line, sizeof line, "%s(%s", code, ValueText(value).c_str());
      if (e->unit && n > 0 && static_cast<size_t>(n) < sizeof line) snprintf(line + n, sizeof line - n, "*%s", unit);
      d_->Print2DataSet(dev_, 13, "%s)\n", line);
      return 1;
    }
    case 2: {
      if (r.tag != COS_STRUCTURE) return d_->SesErr(-10, kNoStructure);
      uaview* e = FindView(p_, static_cast<uint16_t>(name - lgz::kScalerUnit));
      if (!e || r.items.size() < 2) return 1;
      e->scaler = static_cast<int8_t>(Int(r.items[0]));
      const uint32_t unit = r.items[1].value;
      e->unit = static_cast<uint8_t>(unit < kUnits ? unit : 0);
      return 1;
    }
    case 3: {
      uaview* e = FindView(p_, static_cast<uint16_t>(name - lgz::kDisplay));
      if (!e || !IsString(r)) return 1;
      const char* s = r.bytes.c_str();
      size_t n = r.bytes.size();
      while (n && *s == ' ') ++s, --n;
      CleanDisplay(s, n, e->display);
      return 1;
    }
    case 4: {
      uaview* e = FindView(p_, static_cast<uint16_t>(name - lgz::kIecScalar));
      if (e && r.tag == COS_STRUCTURE && !r.items.empty()) e->scal2 = static_cast<uint8_t>(Int(r.items[0]));
      return 1;
    }
    default:
      return 1;
  }
}

// Appends the I-frame head of a request: control, room for the header
// check, LLC.
void FrameHead(PelvarDriver* d) {
  d->sendLen = 0;
  const char head[] = {0x10, 0, 0, static_cast<char>(0xE6), static_cast<char>(0xE6), 0};
  d->Say(head, sizeof head);
}

// The 12 bytes of a local time with the last three given.
void DateTimeBytes(PelvarDriver* d, uint32_t t, int dev0, int dev1, int status) {
  uint8_t f[6];
  Mrk2DtTm(t, f);
  const int year = f[2] + 1900;
  const char b[] = {static_cast<char>(year >> 8), static_cast<char>(year), static_cast<char>(f[1]),
                    static_cast<char>(f[0]), static_cast<char>(0xFF), static_cast<char>(f[3]),
                    static_cast<char>(f[4]), static_cast<char>(f[5]), 0, static_cast<char>(dev0),
                    static_cast<char>(dev1), static_cast<char>(status)};
  d->Say(b, sizeof b);
}

// The records at the head of a load-profile answer that did not end (the
// information its chain took whole: the LLC, a ReadResponse of one result,
// its data choice and the buffer's array), each decoded in full, as an
// array; the longest one's bytes in *longest. Empty when the head is not
// that of a buffer.
Node WholeRecords(const _devdef* dev, const std::vector<unsigned char>& a, uint32_t* longest) {
  Node out;
  out.tag = COS_ARRAY;
  *longest = 0;
  if (a.size() < 9 || a[0] != 0xE6 || a[1] != 0xE7 || a[2] != 0x00 || a[3] != 0x0C || a[4] != 1 || a[5] != 0 ||
      a[6] != COS_ARRAY)
    return out;
  const unsigned char *pos = a.data() + 7, *end = a.data() + a.size();
  size_t count = *pos++;
  if (count == 0x81 || count == 0x82) {
    const int n = count == 0x81 ? 1 : 2;
    if (end - pos < n) return out;
    count = static_cast<size_t>(Reverse(1, pos, n));
    pos += n;
  } else if (count > 0x80) {
    return out;
  }
  while (out.items.size() < count && pos < end) {
    Node record;
    const unsigned char* next = CosData(dev, &record, pos, end - 1);
    if (!next) break;
    *longest = std::max(*longest, static_cast<uint32_t>(next - pos));
    out.items.push_back(std::move(record));
    pos = next;
  }
  out.value = static_cast<uint32_t>(out.items.size());
  return out;
}

}  // namespace

int PelvarDriver::ReadDlmsLGZ(_devdef* dev, const uint16_t* names, uint32_t from, uint32_t to) {
  PelvarPlc* p = Plc(dev);
  if (!p || !names) return SesErr(-14);
  // No request once the step's bound passed (a group's next list, a
  // profile's next window).
  if (LineLeft() == 0) return NoTryLeft(0);
  int n = 0;
  while (names[n]) ++n;
  FrameHead(this);
  Send(0x05);
  Send(static_cast<char>(n));
  for (int i = 0; i < n; ++i) {
    Send(from ? 0x04 : 0x02);
    Send(static_cast<char>(names[i] >> 8));
    Send(static_cast<char>(names[i]));
  }
  if (from) {
    static const unsigned char kRange[] = {0x01, 0x02, 0x04, 0x02, 0x04, 0x12, 0x00, 0x08, 0x09, 0x06, 0x00, 0x00,
                                           0x01, 0x00, 0x00, 0xFF, 0x0F, 0x02, 0x12, 0x00, 0x00};
    Say(reinterpret_cast<const char*>(kRange), sizeof kRange);
    for (uint32_t t : {from, to}) {
      Send(0x09);
      Send(0x0C);
      DateTimeBytes(this, t, 0xFF, 0xFF, 0xFF);
    }
    Send(0x01);
    Send(0x00);
  }
  if (SendBCC() < 0) return SesErr(-10, "ReadDlmsLGZ(): the request does not fit a frame");
  DLLMessage(MSG_INFO, "Query %d SN (%04X,...)", n, names[0]);

  std::vector<unsigned char> a;
  p->lpTakenTo = 0;
  const int got = WaitHDLC(&a, static_cast<uint32_t>(dev->RESP));
  if (got < 0) {
    // A load-profile window whose answer did not end (longer than a frame
    // chain, or cut by the step's bound): the records that arrived whole
    // go to the data set, and they tell how long the records are.
    uint32_t longest = 0;
    const Node whole = names[0] == 0x6278 && n == 1 && from ? WholeRecords(dev, chainTaken, &longest) : Node{};
    if (!whole.items.empty()) {
      p->lpRecordBytes = std::max(p->lpRecordBytes, longest);
      p->lpAnswered = true;
      p->dataSet.clear();
      p->dataSetFailed = 0;
      Results results(this, dev);
      if (results.Handle(names[0], whole) == 1 && !p->dataSetFailed) {
        p->lpTakenTo = results.LastRecord();
        DLLMessage(MSG_INFO, "Из неполного ответа ГН приняты %d записей\n", results.Records());
      } else {
        p->dataSet.clear();
      }
    }
    return SesErr(got, "ReadDlmsLGZ(): Error while rcv answer");
  }
  if (p->lastRxControl & 1) {
    if (p->lastRxControl == 0x1F) {
      // The meter left its mode: the session is opened anew for the reads
      // after this one, unless the step's bound passes in the pause.
      CloseDev(dev);
      Sleep2(std::min<uint32_t>(3000, LineLeft()));
      if (LineLeft() > 0) OpenDev(dev, 0);
    }
    return SesErr(-10, "Не получен полный DLMS-ответ");
  }
  if (a.size() < 3 || a[0] != 0xE6 || a[1] != 0xE7 || a[2] != 0x00) {
    unsigned char h[6] = {};
    if (!a.empty()) memcpy(h, a.data(), std::min(a.size(), sizeof h));
    return SesErr(-10, "I-frame answer is %02X %02X %02X %02X %02X %02X", h[0], h[1], h[2], h[3], h[4], h[5]);
  }
  DLLMessage(MSG_INFO, "rcv %d bytes:\n", static_cast<int>(a.size()));
  Node tree;
  if (a.size() < 4 || !CosData(dev, &tree, a.data() + 3, a.data() + a.size() - 1))
    return SesErr(-10, "Не распознан (не полный) DLMS-ответ");
  CDPrint(this, 0, &tree);
  if (tree.tag != COS_ARRAY) return SesErr(-10, "The code 1 was expected");
  p->dataSetFailed = 0;
  int r = 1;
  Results results(this, dev);
  for (size_t i = 0; i < tree.items.size() && i < static_cast<size_t>(n); ++i) {
    r = results.Handle(names[i], tree.items[i]);
    if (r != 1) break;
  }
  if (p->dataSetFailed) return SesErr(-11, "Ошибка в Print2DataSet()");
  // The load profile's records as long as the meter sends them, so that
  // later windows ask no more than fits a frame chain (the answer's head:
  // LLC, the response, its choice and the array's tag and length).
  if (names[0] == 0x6278 && !tree.items.empty() && tree.items[0].tag == COS_ARRAY && !tree.items[0].items.empty()) {
    const size_t n = tree.items[0].items.size(), body = a.size() > 7 ? a.size() - 7 : 0;
    p->lpRecordBytes = std::max(p->lpRecordBytes, static_cast<uint32_t>((body + n - 1) / n));
  }
  return r;
}

int PelvarDriver::SetTime_LGZ(_devdef* dev, uint32_t time) {
  PelvarPlc* p = Plc(dev);
  if (!p) return SesErr(-14);
  FrameHead(this);
  const char apdu[] = {0x06, 0x01, 0x02, 0x2B, static_cast<char>(0xC8), 0x01, 0x09, 0x0C};
  Say(apdu, sizeof apdu);
  DateTimeBytes(this, time, 0x80, 0x00, 0xFF);
  if (SendBCC() < 0) return SesErr(-10, "SetTime_LGZ(): the request does not fit a frame");
  std::vector<unsigned char> a;
  const int got = WaitHDLC(&a, static_cast<uint32_t>(dev->RESP));
  if (got < 0) return SesErr(got, "Error while rcv confirm");
  Node tree;
  if (a.size() < 4 || !CosData(dev, &tree, a.data() + 3, a.data() + a.size() - 1))
    return SesErr(-10, "Не распознан (не полный) DLMS-ответ");
  CDPrint(this, 0, &tree);
  if (tree.tag != COS_ARRAY) return SesErr(-10, "The code 1 was expected");
  if (tree.items.empty() || tree.items[0].tag != COS_EXCODE) return SesErr(-10, "The code EXCODE was expected");
  const uint8_t code = static_cast<uint8_t>(tree.items[0].value);
  if (code == 0) return 1;
  const std::string text = GetCOS_err(code);
  DLLMessage(MSG_WARNING, "%s\n", text.c_str());
  return SesErr(-18, "%s", text.c_str());
}

int PelvarDriver::Print2DataSet(_devdef* dev, int level, const char* format, ...) {
  PelvarPlc* p = Plc(dev);
  if (!p) return 1;
  char text[2048] = {};
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, 2046, format, ap);
  va_end(ap);
  const size_t n = strlen(text);
  if (!n) return 0;
  try {
    std::vector<unsigned char>& ds = p->dataSet;
    if (ds.size() + n + 9 >= ds.capacity()) ds.reserve(ds.capacity() + std::max<size_t>(n + 9, 4096));
    ds.insert(ds.end(), text, text + n);
  } catch (const std::bad_alloc&) {
    std::vector<unsigned char>().swap(p->dataSet);
    DebugMsg("Print2DataSet(): realloc() error");
    p->dataSetFailed = 1;
    return 1;
  }
  if (level != 12) DLLMessage(MSG_INFO, "%s", text);
  return 0;
}
