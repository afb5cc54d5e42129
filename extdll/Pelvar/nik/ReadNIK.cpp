// NIK meters over DLMS/COSEM: one read (or write) of an attribute, the
// group codes that stand for series of reads, and the handling of what the
// meters pack in octet-strings of their own layout: serial, profile header
// and radio profile blocks, registers by their D, daily snapshots, half-hour
// profile days, event logs; a ZigBee collector's own objects and its list
// of meters.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "../Pelvar.h"
#include "../cosem/Cosem.h"
#include "../dlms/Dlms.h"
#include "../readout/Obis.h"
#include "../session/Steps.h"

namespace {

using Node = _COS_DATA;
using steps::Ok;
using steps::Reduce;

constexpr int kDay = 1;  // the kernel's day period
constexpr uint32_t kRetryPauseMs = 300;  // before a read is asked again
constexpr size_t kMeterText = 127;  // texts of the meter are kept up to this length
constexpr char kBytes[] = "must be BYTES";
constexpr char kString[] = "must be STRING";

// Compares A to E and leaves F out, so codes that differ in their last byte share one test and the
// handler reads F itself where it matters.
bool Is(const unsigned char* o, int a, int b, int c, int d, int e) {
  return o[0] == a && o[1] == b && o[2] == c && o[3] == d && o[4] == e;
}

const unsigned char* Bytes(const Node& n) { return reinterpret_cast<const unsigned char*>(n.bytes.data()); }

// The sum wraps modulo 2^32, so a negative offset moves the time back.
uint32_t DeviceNow(const PelvarPlc* p) { return NowSec() + static_cast<uint32_t>(p->clockOffset); }

std::string Name(const unsigned char* o) {
  char text[512];
  return LN2Name(o, text);
}

uint32_t Le(const unsigned char* b, int n) { return static_cast<uint32_t>(Reverse(0, b, n)); }

// n bytes most significant first, as a number (no overflow for long ones).
double BigNumber(const unsigned char* b, size_t n) {
  // A double is exact up to 2^53, so six bytes keep every digit and a longer number loses its low
  // ones instead of wrapping. The bytes 01 02 03 give 66051; no bytes give 0.
  double v = 0;
  for (size_t i = 0; i < n; ++i) v = v * 256 + b[i];
  return v;
}

// A negative scaler divides: 2301 with scaler -1 is 230.1 exactly as a
// double, where a product with 0.1 is not.
double Scaled(double v, int scaler) { return ScaledTen(v, scaler).value; }

// A register text of the meter: decimal commas read as points.
double TextNumber(const std::string& s) {
  // Going through c_str() cuts the text at its first zero byte. "12,5" becomes 12.5, and a text
  // that does not start with a number gives 0.
  std::string t = s.c_str();
  std::replace(t.begin(), t.end(), ',', '.');
  return strtod(t.c_str(), nullptr);
}

// The OBIS code of a profile channel descriptor: 1.0.C.29.E.0.
void ChannelCode(uint16_t d, unsigned char* code) {
  // The low byte picks the base C, bits 8 to 11 are E, and the top four bits shift C by 32, 64 or
  // 96. 0x1205 gives C = 1 + 64 and E = 2, so 1.0.65.29.2.0. A low byte outside the table starts
  // from 99, and a top part above 2 adds nothing.
  const int low = d & 0xFF, e = (d >> 8) & 0x0F, h = d >> 12;
  int c = 99;
  switch (low) {
    case 5: c = 1; break;
    case 13: c = 2; break;
    case 16: c = 3; break;
    case 17: c = 4; break;
    default: break;
  }
  switch (h) {
    case 0: c += 32; break;
    case 1: c += 64; break;
    case 2: c += 96; break;
    default: break;
  }
  const unsigned char out[6] = {1, 0, static_cast<unsigned char>(c), 29, static_cast<unsigned char>(e), 0};
  memcpy(code, out, sizeof out);
}

// The handling of one decoded answer by the code read.
class Handling {
 public:
  // `asked`: the meter's time as the request went out (0: now).
  Handling(PelvarDriver* d, _devdef* dev, const unsigned char* req, unsigned char* caller, int attr,
           uint32_t asked = 0)
      : d_(d), dev_(dev), p_(PelvarDriver::Plc(dev)), o_(req), caller_(caller), attr_(attr),
        memind_(Cosem2Memind(req)), name_(Name(req)), asked_(asked) {}

  // The handling's result; *final set when the read must not be repeated.
  int Run(const Node& n, bool* final);

 private:
  // -10 without *final leaves the read open to another try in ReadNIK.
  int Bad(const char* text) { return d_->SesErr(-10, "%s", text); }
  // A minimum length: surplus bytes are accepted, so a handler that needs whole records must check
  // the size itself.
  bool Octets(const Node& n, size_t atLeast) const { return n.tag == COS_OCTETS && n.bytes.size() >= atLeast; }
  int Serial(const Node& n, bool* final);
  int RadioBlock(const Node& n);
  int ProfileHeader(const Node& n);
  int Collector(const Node& n, bool* final);
  int Nodes(const Node& n);
  int Events(const Node& n, size_t size);
  int Type(const Node& n);
  int Interface(const Node& n);
  int Register(const Node& n);
  int ProfileDay(const Node& n);
  // The current value of the register 1.0.C.8.E.255 of a daily snapshot.
  void Current(double v, uint32_t t);

  PelvarDriver* d_;
  _devdef* dev_;
  PelvarPlc* p_;
  // Borrowed from ReadNIK for the length of one Run: o_ is its private copy of the code asked,
  // caller_ the caller's own array, which Events writes to.
  const unsigned char* o_;
  unsigned char* caller_;
  int attr_;
  uint32_t memind_;
  std::string name_;
  uint32_t asked_;
};

// The choice goes by the code that was asked, not by what came back, so each handler has to check
// the tag and length before it touches the bytes. The general test for 1.0.* stands after the
// special codes, and a code nobody claims is just printed.
int Handling::Run(const Node& n, bool* final) {
  *final = false;
  const unsigned char* o = o_;
  if (Is(o, 0, 0, 96, 1, 4)) return Serial(n, final);
  if (o[0] == 0 && o[1] == 1 && o[2] == 141) return RadioBlock(n);
  if (Is(o, 0, 0, 141, 0, 0)) return ProfileHeader(n);
  if (Is(o, 0, 0, 101, 0, 0) || Is(o, 0, 128, 101, 0, 0)) {
    d_->DLLMessage(MSG_INFO, "Данные параметризации:\n");
    if (!Octets(n, 1)) return Bad(kBytes);
    // RunGroup takes its tariff count for type 55 from here, so this object has to be read before
    // the tariff group; with 0 that group reads no register.
    p_->nikTariffs = Bytes(n)[0];
    d_->DLLMessage(MSG_INFO, "  Кол-во тарифов %d\n", p_->nikTariffs);
    return 1;
  }
  if (Is(o, 0, 0, 130, 130, 130)) return Collector(n, final);
  // These two logs carry a seventh byte in each record, a duration or a set of phase bits; the
  // logs below end after the six bytes of date and time.
  if (Is(o, 0, 0, 140, 0, 9) || Is(o, 0, 0, 140, 0, 1)) return Events(n, 7);
  if (Is(o, 0, 0, 140, 0, 30) || Is(o, 0, 0, 140, 0, 7) || Is(o, 0, 0, 140, 0, 14) || Is(o, 0, 0, 140, 0, 16) ||
      Is(o, 0, 0, 96, 70, 5) || Is(o, 0, 0, 140, 0, 13))
    return Events(n, 6);
  if (Is(o, 0, 0, 96, 1, 2)) return Type(n);
  if (Is(o, 0, 0, 22, 0, 0)) return Interface(n);
  if (Is(o, 0, 0, 1, 0, 0)) return MeterClock(d_, dev_, n, attr_);
  if (o[0] == 1 && o[1] == 0) return Register(n);
  return d_->PrintTag(dev_, &n, nullptr, 0, o);
}

int Handling::Serial(const Node& n, bool* final) {
  if (n.tag != COS_OCTETS) return Bad(kBytes);
  std::string hex;
  char b[4];
  // The comma expression formats one byte into b and then appends b: 01 2A becomes "012A", and the
  // serial "NIK_012A".
  for (unsigned char c : n.bytes) hex += (snprintf(b, sizeof b, "%02X", c), b);
  d_->DLLMessage(MSG_INFO, "Серийный№ %s\n", hex.c_str());
  snprintf(p_->serial, sizeof p_->serial, "NIK_%s", hex.c_str());
  // The check needs p_->serial filled in first. The kernel gets the serial number whatever the
  // check says; a refusal is final, because asking again would bring the same number.
  const int r = d_->CheckDevice(dev_, nullptr);
  d_->DLLMessage(MSG_KERNEL, "KEY=SERIAL  ID=%d VAL=%s TYPE=S", dev_->id, hex.c_str());
  if (r > 0) return 1;
  *final = true;
  return r;
}

// Layout: year, month, day, period in minutes, number of channels, then a two-byte descriptor for
// each channel. It is checked before it is stored, so a bad header leaves the former one in place
// and RadioBlock can rely on nikChannel being filled for as many channels as the header names.
int Handling::ProfileHeader(const Node& n) {
  if (!Octets(n, sizeof p_->nikProfile)) return Bad(kBytes);
  const unsigned char* b = Bytes(n);
  const int period = b[3], channels = b[4];
  if (period == 0 || channels == 0 || channels > 18) return Bad(kBytes);
  memcpy(p_->nikProfile, b, sizeof p_->nikProfile);
  d_->DLLMessage(MSG_INFO, "ГН за %02d/%02d/%04d\n", b[2], b[1], b[0]);
  d_->DLLMessage(MSG_INFO, "Период %dмин\n", period);
  d_->DLLMessage(MSG_INFO, "Количество каналов %d\n", channels);
  for (int k = 0; k < channels; ++k) {
    const uint16_t descriptor = static_cast<uint16_t>(Le(b + 5 + 2 * k, 2));
    ChannelCode(descriptor, p_->nikChannel[k]);
    d_->DLLMessage(MSG_INFO, "[%04X] %s\n", descriptor, Name(p_->nikChannel[k]).c_str());
  }
  return 1;
}

// A block has an hour, a minute and then records of three bytes per channel; date, period and
// channels come from the header that ProfileHeader stored. A block read before its header is
// refused.
int Handling::RadioBlock(const Node& n) {
  if (!Octets(n, 2)) return Bad(kBytes);
  const unsigned char* h = p_->nikProfile;
  const int channels = h[4];
  const uint32_t step = h[3] * 60u;
  // Without this day's header the records have no time.
  if (step == 0 || channels == 0 || channels > 18) return Bad("profile header not read");
  const unsigned char* b = Bytes(n);
  // The block's time names the end of its first record, and values are filed at the start of their
  // period: 10:30 with a period of 30 minutes is filed from 10:00.
  const uint32_t t0 = Reduce(MakeSec(h[0], h[1], h[2], b[0], b[1], 0), static_cast<int>(step), -1);
  // Whole records only: with two channels a record is 6 bytes, so 14 bytes hold (14 - 2) / 6 = 2
  // records, and a cut tail is dropped.
  const size_t records = (n.bytes.size() - 2) / (3 * static_cast<size_t>(channels));
  for (size_t r = 0; r < records; ++r)
    for (int k = 0; k < channels; ++k) {
      // Records follow one another with their channels side by side: with two channels, record 1
      // of channel 0 starts at byte 2 + 3 * 2 = 8. The value counts in 0.00001, so 01 86 A0 is
      // 100000 and is filed as 1.
      const unsigned char* v = b + 2 + 3 * (r * static_cast<size_t>(channels) + static_cast<size_t>(k));
      d_->PrintV(dev_, Cosem2Memind(p_->nikChannel[k]), static_cast<int>(step), nullptr, Scaled(BigNumber(v, 3), -5),
                 t0 + static_cast<uint32_t>(r) * step, "Графики нагрузки//%s", Name(p_->nikChannel[k]).c_str());
    }
  return 1;
}

// F tells the collector's objects apart: 0 is a text, 2 its address, 3 is accepted without a look,
// and 200 and up are parts of the meter list.
int Handling::Collector(const Node& n, bool* final) {
  const int f = o_[5];
  if (f == 0) {
    if (n.tag != COS_VISIBLE) return Bad(kString);
    d_->DLLMessage(MSG_INFO, "ZigBee: Верс. ПО '%s'\n", std::string(n.bytes.c_str()).substr(0, kMeterText).c_str());
    return 1;
  }
  if (f == 2) {
    if (!Octets(n, 7)) return Bad(kBytes);
    const unsigned char* b = Bytes(n);
    const uint32_t devnum = Le(b, 2), term = Le(b + 2, 2), net = Le(b + 4, 2), channel = b[6];
    // The address the collector reports replaces the one held for the device.
    p_->DEVNUM = devnum;
    p_->TERM = static_cast<uint16_t>(term);
    d_->DLLMessage(MSG_INFO, "ZigBee: DEVNUM=%u TERM=%u NetID=%u Канал=%u\n", devnum, term, net, channel);
    // The collector is identified by network and channel in place of a serial number: network 513
    // on channel 11 gives "NIK_513_11". As with a meter's serial, a failed check ends the tries.
    snprintf(p_->serial, sizeof p_->serial, "NIK_%u_%u", net, channel);
    const int r = d_->CheckDevice(dev_, nullptr);
    if (r > 0) return 1;
    *final = true;
    return r;
  }
  if (f == 3) return 1;
  if (f >= 200) return Nodes(n);
  return d_->PrintTag(dev_, &n, nullptr, 0, o_);
}

int Handling::Nodes(const Node& n) {
  if (n.tag != COS_OCTETS) return Bad(kBytes);
  // An empty answer or one shorter than an entry gives -17, which ReadNIK takes as no data and
  // does not repeat; 17 bytes are a malformed list and give -10.
  const size_t size = n.bytes.size();
  // No whole entry: the list ended.
  if (size < 12) return -17;
  if (size % 12 != 0) return Bad(kBytes);
  const uint32_t now = NowSec();
  for (size_t at = 0; at < size; at += 12) {
    const unsigned char* e = Bytes(n) + at;
    const uint32_t term = Le(e, 2), devnum = Le(e + 2, 2);
    d_->DLLMessage(MSG_INFO, "Доступен счётчик TERM=%u DEVNUM=%u\n", term, devnum);
    // TERM and DEVNUM are packed into one id for the meter's status: TERM 2 with DEVNUM 5 is 2 *
    // 4096 + 5 = 8197.
    const uint32_t id = term * 4096 + devnum;
    d_->PrintV(dev_, id, 0, nullptr, 1.0, now, "Статус счётчика TERM=%u DEVNUM=%u", term, devnum);
    // The variable is looked up and marked under one lock, so the pointer is not used after the
    // lock is gone. It can be missing, hence the test.
    ExtLock g(d_, __LINE__);
    if (vardef* v = d_->LookVar(dev_, id, '?')) v->refreshed = 1;
  }
  return 1;
}

// Files each record as a value and as a line of the device log. An empty log passes the length
// check, files nothing and still succeeds.
int Handling::Events(const Node& n, size_t size) {
  if (n.tag != COS_OCTETS || n.bytes.size() % size != 0) return Bad(kBytes);
  // A working copy: two of the cases below change E so that opposite events, which the meter tells
  // apart by F alone, are filed under codes of their own. The request's code stays as it was.
  unsigned char code[6];
  memcpy(code, o_, sizeof code);
  const int f = code[5];
  const char* text;
  enum { kPlain, kDuration, kPhases } kind = kPlain;
  // The voltage log 0.0.96.70.5.F is known by its C, the others by their E.
  switch (code[2] == 96 ? 96 : code[4]) {
    case 13: text = "Срабатывание датчика съема клемной крышки"; break;
    case 7: text = "Срабатывание WDT счетчика"; break;
    case 14: text = "Установка времени счётчика"; break;
    case 16: text = "Параметризация счётчика"; break;
    case 30: text = "Срабатывание датчика вскрытия счётчика"; break;
    case 96:
      text = f == 0 ? "Пропадание напряжения по всем фазам" : "Появление напряжения по всем фазам";
      // The return of voltage, 0.0.96.70.5.1, is filed as 0.0.96.70.6.1, apart from its loss.
      if (f != 0) code[4] = 6;
      break;
    case 9:
      text = "Срабатывание датчика Холла";
      kind = kDuration;
      break;
    default:  // 1
      text = f == 0 ? "Cнижение напряжения по фазам" : "Повышение напряжения по фазам";
      // A rise of voltage, 0.0.140.0.1.1, is filed as 0.0.140.0.2.1, apart from a drop.
      if (f != 0) code[4] = 2;
      kind = kPhases;
      break;
  }
  const uint32_t memind = Cosem2Memind(code);
  for (size_t at = 0; at < n.bytes.size(); at += size) {
    const unsigned char* b = Bytes(n) + at;
    // No month is 0, so a zero here marks an unused place in the log; later records are still
    // looked at.
    if (b[1] == 0) continue;  // an empty record
    const uint32_t t = MakeSec(b[0], b[1], b[2], b[3], b[4], b[5]);
    // A six-byte record has no value of its own and is filed as 1, the mere fact of the event.
    const double value = size == 7 ? b[6] : 1.0;
    d_->PrintV(dev_, memind, 0, "s", value, t, "Разное//%s", text);
    if (kind == kDuration) {
      d_->DLLMessage(MSG_KERNEL, "DEVLOGS=%u LEV=1 CODE=%d TM=%u TEXT=\"%s, длительность %ds\"", dev_->id,
                     static_cast<int>(memind), t, text, b[6]);
    } else if (kind == kPhases) {
      // Bits 1, 3 and 5 stand for the phases: 0x0A gives " L1 L2".
      std::string phases;
      if (b[6] & 0x02) phases += " L1";
      if (b[6] & 0x08) phases += " L2";
      if (b[6] & 0x20) phases += " L3";
      d_->DLLMessage(MSG_KERNEL, "DEVLOGS=%u LEV=1 CODE=%d TM=%u TEXT=\"%s %s\"", dev_->id, static_cast<int>(memind),
                     t, text, phases.c_str());
    } else {
      d_->DLLMessage(MSG_KERNEL, "DEVLOGS=%u LEV=1 CODE=%d TM=%u TEXT=\"%s\"", dev_->id, static_cast<int>(memind), t,
                     text);
    }
  }
  // Tells the caller under which code the events were filed. A caller that keeps its array for
  // another read has to set the code again.
  memcpy(caller_, code, sizeof code);
  return 1;
}

int Handling::Type(const Node& n) {
  // The type is optional: an answer that is no text counts as read and leaves p_->type alone.
  if (n.tag != COS_VISIBLE) return 1;
  const std::string text = std::string(n.bytes.c_str()).substr(0, kMeterText);
  d_->DLLMessage(MSG_INFO, "Тип %s\n", text.c_str());
  d_->DLLMessage(MSG_KERNEL, "KEY=TYPE  ID=%d VAL=\"%s\" TYPE=S", dev_->id, Quoted(text.c_str()).c_str());
  // Type 55 changes what follows: how Register scales, which registers RunGroup asks for and how a
  // past profile day is fetched.
  if (text.find("2303I") != std::string::npos) p_->type = 55;
  return 1;
}

int Handling::Interface(const Node& n) {
  static const int kSpeeds[] = {300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};
  const int f = o_[5];
  // The value is an index into kSpeeds, so 5 means 9600. An attribute or tag not handled here is
  // accepted without a message.
  if (attr_ == 2 && n.tag == COS_ENUM) {
    if (n.value > 9) return Bad(kBytes);
    const int speed = kSpeeds[n.value];
    d_->DLLMessage(MSG_INFO, "СКОРОСТЬ В ИНТЕРФЕЙСЕ %d - %d bod\n", f, speed);
    d_->DLLMessage(MSG_KERNEL, "KEY=RATE%d  ID=%d VAL=%d TYPE=S", f, dev_->id, speed);
  } else if ((attr_ == 9 || attr_ == 10) && n.tag == COS_UINT16) {
    const int v = static_cast<int>(n.value & 0xFFFF);
    const char* what = attr_ == 9 ? "DEVNUM" : "TERM";
    d_->DLLMessage(MSG_INFO, "device_address(%s) В ИНТЕРФЕЙСЕ %d - %d (0x%04X)\n", what, f, v, v);
    d_->DLLMessage(MSG_KERNEL, "KEY=%s%d  ID=%d VAL=%d TYPE=S", what, f, dev_->id, v);
  }
  return 1;
}

void Handling::Current(double v, uint32_t t) {
  // C and E are kept, D becomes 8 and F 255: a snapshot 1.0.1.10.2.0 also feeds 1.0.1.8.2.255.
  const unsigned char reg[6] = {1, 0, o_[2], 8, o_[4], 255};
  d_->PrintV(dev_, Cosem2Memind(reg), 0, nullptr, v, t, "%s", Name(reg).c_str());
}

// D selects the meaning and the meter type the layout. In D = 10 one answer is filed twice, as the
// value of a day and, through Current, as the state of the plain register at a moment.
int Handling::Register(const Node& n) {
  const int D = o_[3];
  const uint32_t type = p_->type;
  const auto text = [&](double* v) {
    if (n.tag != COS_VISIBLE) return false;
    *v = TextNumber(n.bytes);
    return true;
  };
  // A daily record {year, month, day, u32 least significant first[, scaler]}.
  const auto record9 = [&](double* v) {
    // With exactly 8 bytes the last one is a signed scaler: 12345 with 0xFF, which is -1, gives
    // 1234.5. A longer record is multiplied by ten instead.
    if (!Octets(n, 8)) return false;
    const unsigned char* b = Bytes(n);
    *v = Le(b + 3, 4);
    *v = n.bytes.size() == 8 ? Scaled(*v, static_cast<int8_t>(b[7])) : *v * 10;
    return true;
  };
  if (D == 7 || D == 8) {
    double v;
    if (n.tag == COS_OCTETS) {
      const size_t size = n.bytes.size();
      const unsigned char* b = Bytes(n);
      // Type 55 puts a signed scaler behind the number: 08 FD FF is 2301 with -1, so 230.1. The
      // other types send the number alone, in hundredths: 30 39 is 12345, so 123.45.
      if (type == 55) {
        if (size < 1) return Bad(kBytes);
        v = Scaled(BigNumber(b, size - 1), static_cast<int8_t>(b[size - 1]));
      } else {
        v = Scaled(BigNumber(b, size), -2);
      }
    } else if (!text(&v)) {
      return Bad(kBytes);
    }
    d_->PrintV(dev_, memind_, 0, "", v, ReadingTime(DeviceNow(p_)), "%s", name_.c_str());
    return 1;
  }
  if (D == 9) {
    double v;
    if (!record9(&v)) return Bad(kBytes);
    // The date may be read here because record9 has already made sure of at least 8 bytes.
    const unsigned char* b = Bytes(n);
    d_->PrintV(dev_, memind_, 0, nullptr, v, MakeSec(b[0], b[1], b[2], 0, 0, 0), "%s", name_.c_str());
    return 1;
  }
  if (D == 10) {
    double v;
    if (type == 38 || type == 55) {
      if (type == 38) {
        if (!record9(&v)) return Bad(kBytes);
        v /= 1000;
      } else {
        // Type 55 sends the date, six bytes most significant first and a signed scaler, ten bytes
        // in all.
        if (!Octets(n, 10)) return Bad(kBytes);
        v = Scaled(BigNumber(Bytes(n) + 3, 6), static_cast<int8_t>(Bytes(n)[9]));
      }
      const unsigned char* b = Bytes(n);
      // The record is dated by the midnight that closes the day. One dated the 14th is filed as
      // the day value of the 13th, and as the register's state at 00:00 on the 14th.
      const uint32_t t = MakeSec(b[0], b[1], b[2], 0, 0, 0);
      d_->PrintV(dev_, memind_, kDay, nullptr, v, Reduce(t, kDay, -1), "%s", name_.c_str());
      Current(v, t);
      return 1;
    }
    if (!text(&v)) return Bad(kString);
    // These meters send no date, so F supplies it: 0 is the state now, 1 is today, 2 is yesterday.
    // With F = 2 the value is filed for yesterday and the register's state at today's 00:00.
    const int f = o_[5];
    if (f == 0) {
      Current(v, ReadingTime(DeviceNow(p_)));
      return 1;
    }
    const uint32_t t = Reduce(DeviceNow(p_), kDay, 1 - f);
    d_->PrintV(dev_, memind_, kDay, nullptr, v, t, "%s", name_.c_str());
    Current(v, Reduce(t, kDay, 1));
    return 1;
  }
  // E = 255 is the marker that MarkedDay writes, which must not be taken for a day of profile. It
  // and any other D are accepted with nothing filed.
  if (D == 29 && o_[4] != 255) return ProfileDay(n);
  return 1;
}

// Takes three bytes of date and 48 half hours of two bytes, 99 bytes in all, and files the half
// hours that had ended on the meter's clock.
int Handling::ProfileDay(const Node& n) {
  constexpr int kSlots = 48;
  constexpr uint32_t kSlot = 1800;
  if (!Octets(n, 3 + 2 * kSlots)) return Bad(kBytes);
  const unsigned char* b = Bytes(n);
  d_->DLLMessage(MSG_INFO, "LP for %02d/%02d/%02d\n", b[2], b[1], b[0]);
  const uint32_t t0 = MakeSec(b[0], b[1], b[2], 0, 0, 0);
  // What was over on the meter's clock as the request went out: the meter
  // wrote the answer then, a slot that ended while it was on its way still
  // running in it.
  const uint32_t now = asked_ ? asked_ : DeviceNow(p_);
  for (int s = 0; s < kSlots; ++s) {
    const unsigned char* w = b + 3 + 2 * s;
    // Type 38 sends the high byte first, the others the low one: 01 2C is 300 for type 38 and
    // 11265 for the rest. 0xFFFF, no data, reads the same both ways.
    const uint32_t raw = p_->type == 38 ? (w[0] << 8 | w[1]) : (w[1] << 8 | w[0]);
    const bool none = raw == 0xFFFF;
    const double v = none ? 0 : raw;
    const uint32_t t = t0 + kSlot * static_cast<uint32_t>(s);
    char line[96];
    FormatTime(line, "%H:%M  ", t);
    std::string shown = line;
    if (none) {
      shown += "нет данных";
    } else {
      snprintf(line, sizeof line, "%g", v);
      shown += line;
    }
    d_->DLLMessage(MSG_INFO, "%s\n", shown.c_str());
    // With the clock at 10:10 the slot from 09:30 is filed and the one from 10:00 is shown in the
    // trace but not filed. A slot that ends exactly now counts as over.
    if (t + kSlot > now) continue;
    {
      // Set before PrintV files the value: a slot without data is filed as 0, and this mark is
      // what tells it from a true zero.
      ExtLock g(d_, __LINE__);
      p_->ovAttr = none ? ATTR_NOINFO : ATTR_OK;
    }
    d_->PrintV(dev_, memind_, static_cast<int>(kSlot), nullptr, v, t, "Графики нагрузки//%s", name_.c_str());
  }
  // The day's jobs of the slots that ended; those of a slot still running
  // or to come stay due (nothing of them is written yet).
  steps::DayJobsOver(d_, dev_, memind_, t0, kSlot, now);
  return 1;
}

// ---- reads that are no single object of the meter

// Type 51: the profile day F - 1 days back is chosen by writing its date
// into the marker object, then read as day 0.
int MarkedDay(PelvarDriver* d, _devdef* dev, const unsigned char* date3) {
  Node date;
  date.tag = COS_OCTETS;
  date.bytes.assign(reinterpret_cast<const char*>(date3), 3);
  date.value = 3;
  unsigned char marker[6] = {1, 0, 1, 29, 255, 255};
  // A refused marker is reported but does not stop the read: ProfileDay takes the date from the
  // answer, so the values go to the day the meter really sent.
  if (d->ReadNIK(dev, marker, 3, 2, &date) == -18)
    d->DLLMessage(MSG_INFO, "ВНИМАНИЕ!: Команда установки маркера ГН отвергнута!\nВозможно, неправильный пароль\n");
  // F = 0 keeps this inner ReadNIK from coming back to MarkedDay.
  unsigned char day[6] = {1, 0, 1, 29, 0, 0};
  return d->ReadNIK(dev, day, 3, 2, nullptr);
}

// Type 55: the day's date into the radio marker, then the profile header
// and the record blocks of the day.
int RadioDay(PelvarDriver* d, _devdef* dev, PelvarPlc* p, const unsigned char* date3) {
  Node date;
  date.tag = COS_OCTETS;
  date.bytes.assign(reinterpret_cast<const char*>(date3), 3);
  // The radio marker takes five bytes, the date and two zeros, and date.value has to match that
  // length.
  date.bytes.append(2, '\0');
  date.value = 5;
  unsigned char marker[6] = {1, 0, 1, 29, 254, 255};
  int r = d->ReadNIK(dev, marker, 3, 2, &date);
  // Unlike MarkedDay, this stops when the marker fails, since the blocks that follow could belong
  // to another day.
  if (!Ok(r)) {
    d->DLLMessage(MSG_INFO, "ВНИМАНИЕ!: Команда установки маркера ГН отвергнута!\nВозможно, неправильный пароль\n");
    return r;
  }
  // The blocks carry no date: only this day's header may time them.
  memset(p->nikProfile, 0, sizeof p->nikProfile);
  unsigned char header[6] = {0, 0, 141, 0, 0, 0};
  r = d->ReadNIK(dev, header, 3, 2, nullptr);
  const int period = p->nikProfile[3];
  // A block stands for two periods: 30 minutes give 86400 / 1800 / 2 = 24 blocks. If the header
  // did not come, the period is still 0, no block is asked and the header's result is returned.
  const int blocks = period ? 86400 / (period * 60) / 2 : 0;
  for (int i = 0; i < blocks && Ok(r); ++i) {
    // The block number is split over D and E, so block 300 is 0.1.141.1.44.0. The first result
    // that is not Ok ends the loop.
    unsigned char block[6] = {0, 1, 141, static_cast<unsigned char>(i / 256), static_cast<unsigned char>(i % 256), 0};
    r = d->ReadNIK(dev, block, 3, 2, nullptr);
  }
  return r;
}

enum class Group { None, Totals, Tariffs, Instant, Events };

Group GroupOf(const unsigned char* o) {
  if (Is(o, 255, 255, 98, 133, 2)) return Group::Totals;
  if (Is(o, 255, 255, 98, 133, 1)) return Group::Tariffs;
  if (Is(o, 1, 1, 98, 128, 1)) return Group::Instant;
  if (Is(o, 0, 0, 99, 98, 0)) return Group::Events;
  return Group::None;
}

// Turns a group code into single reads by way of ReadNIK and files the outcome under the group's
// own code. The lists differ by meter type.
int RunGroup(PelvarDriver* d, _devdef* dev, PelvarPlc* p, Group g, const unsigned char* code, int cls, int attr) {
  static const int kEnergy55[] = {1, 21, 41, 61, 2, 22, 42, 62, 5, 25, 45, 65, 8, 28, 48, 68};
  static const int kInstant55[] = {1, 3, 31, 51, 71, 32, 52, 72, 33, 53, 73};
  static const int kInstant38[] = {1, 3, 31, 32, 33, 51, 52, 53, 71, 72, 73};
  static const int kInstant[] = {1, 11, 12};
  const uint32_t type = p->type;
  int r = 1;
  bool normalised = false;
  const auto read = [&](int a, int b, int c, int dd, int e, int f, int cl, int at) {
    // After the first result that is not Ok the remaining reads of the group are skipped and that
    // result is kept.
    if (!Ok(r)) return;
    // A fresh array for each read, as Events may rewrite the code it is given.
    unsigned char o[6] = {static_cast<unsigned char>(a), static_cast<unsigned char>(b), static_cast<unsigned char>(c),
                          static_cast<unsigned char>(dd), static_cast<unsigned char>(e), static_cast<unsigned char>(f)};
    r = d->ReadNIK(dev, o, cl, at, nullptr);
    // Where normalised is set, a register the meter lacks counts as read, so the series goes on to
    // the next one.
    if (normalised && (r == -17 || r == -18)) r = 1;
  };
  const char* word = nullptr;
  switch (g) {
    case Group::Totals:
      d->DLLMessage(MSG_INFO, "Чтение регистров суммарной энергии\n");
      word = "Регистры суммарной энергии";
      if (type == 55) {
        for (int c : kEnergy55) read(1, 0, c, 8, 0, 255, cls, attr);
      } else {
        for (int c = 1; c <= (type == 38 ? 8 : 1); ++c) read(1, 0, c, 8, 0, 255, cls, attr);
      }
      break;
    case Group::Tariffs:
      d->DLLMessage(MSG_INFO, "Чтение тарифных регистров суммарной энергии\n");
      word = "Тарифные регистры энергии";
      if (type == 55) {
        // The tariff count comes from the parameter object; the other types are asked for four
        // tariffs, and missing ones are passed over.
        for (int e = 1; e <= p->nikTariffs; ++e)
          for (int c : kEnergy55) read(1, 0, c, 8, e, 255, cls, attr);
      } else {
        normalised = true;
        for (int c = 1; c <= (type == 38 ? 8 : 1); ++c)
          for (int e = 1; e <= 4; ++e) read(1, 0, c, 8, e, 255, cls, attr);
      }
      break;
    case Group::Instant:
      d->DLLMessage(MSG_INFO, "Чтение мгновенных данных\n");
      word = "Мгновенные данные";
      normalised = true;
      if (type == 55) {
        // C = 1 and C = 3 are asked with F = 254, the rest with 255.
        for (int c : kInstant55) read(1, 0, c, 7, 0, c > 10 ? 255 : 254, cls, attr);
      } else if (type == 38) {
        for (int c : kInstant38) read(1, 0, c, 7, 0, 0, cls, attr);
      } else {
        for (int c : kInstant) read(1, 0, c, 7, 0, 0, cls, attr);
      }
      break;
    case Group::Events: {
      // The logs are read as class 3, attribute 2, whatever class and attribute the group was
      // called with. F = 0 and F = 1 of one code are opposite events.
      static const unsigned char kLogs[][6] = {{0, 0, 140, 0, 1, 0},  {0, 0, 140, 0, 1, 1},  {0, 0, 140, 0, 7, 0},
                                               {0, 0, 140, 0, 9, 0},  {0, 0, 140, 0, 13, 0}, {0, 0, 140, 0, 14, 0},
                                               {0, 0, 140, 0, 16, 0}, {0, 0, 140, 0, 30, 0}, {0, 0, 96, 70, 5, 0},
                                               {0, 0, 96, 70, 5, 1}};
      for (const auto& o : kLogs) read(o[0], o[1], o[2], o[3], o[4], o[5], 3, 2);
      break;
    }
    case Group::None:
      break;
  }
  const uint32_t id = Cosem2Memind(code);
  if (g == Group::Events)
    d->PrintV(dev, id, 0, nullptr, r, NowSec(), "ЧТЕНИЕ Журнала событий");
  else
    d->PrintV(dev, id, 0, nullptr, r, NowSec(), "ЧТЕНИЕ ПО СПИСКУ %s", word);
  return r;
}

}  // namespace

PelvarDriver::TryShape PelvarDriver::NikReadTries(uint32_t resp, int tryconn) {
  // At least one try, even when the device's setting is 0 or negative.
  return {std::max(tryconn, 1), CosemAnswerLimit(resp, kCosemDayAnswer), HdlcSilenceMs(resp) + kRetryPauseMs,
          Receiving::AnswerLimit(*this, 0, kCosemRequestBytes)};
}

int PelvarDriver::ReadNIK(_devdef* dev, const unsigned char* obis, int cls, int attr) {
  if (!obis) return SesErr(-14);
  unsigned char o[6];
  // The other overload can write a changed code back, so it gets a copy; a caller of this one does
  // not learn of the change.
  memcpy(o, obis, sizeof o);
  return ReadNIK(dev, o, cls, attr, nullptr);
}

int PelvarDriver::ReadNIK(_devdef* dev, unsigned char* obis, int cls, int attr, const _COS_DATA* setData) {
  PelvarPlc* p = Plc(dev);
  if (!p || !obis) return SesErr(-14);
  // The logical-name reader's max-demand pass never spans a NIK read.
  CapturePassEnd passEnd{this, dev};
  const int f = obis[5];
  // F = 0 is read directly, and a write goes straight on, which lets the two day readers call
  // ReadNIK again without looping.
  if (!setData && Is(obis, 1, 0, 1, 29, 0) && f != 0 && (p->type == 51 || p->type == 55)) {
    uint8_t dt[6];
    // F = 1 is today and F = 2 yesterday. The date is sent as year, month, day with a two-digit
    // year: 14.03.2024 goes out as 24, 3, 14.
    Mrk2DtTm(Reduce(NowSec(), kDay, 1 - f), dt);
    const unsigned char date[3] = {static_cast<unsigned char>(dt[2] % 100), dt[1], dt[0]};
    return p->type == 51 ? MarkedDay(this, dev, date) : RadioDay(this, dev, p, date);
  }
  if (!setData) {
    const Group g = GroupOf(obis);
    if (g != Group::None) return RunGroup(this, dev, p, g, obis, cls, attr);
  }

  // The request works on its own copy, as Events may change obis while a later step still needs
  // the code that was asked.
  unsigned char req[6];
  memcpy(req, obis, sizeof req);
  const uint32_t memind = Cosem2Memind(req);
  char name[512];
  LN2Name(req, name);
  // Asked again after a failure, but not after an answer that did not end
  // within its bound. The tries share one bound: one answer's deadline, a
  // silent meter's wait and the pause for each other try, and the requests'
  // time on the line.
  const uint32_t resp = static_cast<uint32_t>(dev->RESP);
  TryBound tries = NikReadTries(resp, p->TRYCONN).Start();
  int r = 0;
  while (NextTry(dev, tries, &r)) {
    // The pause before a try ends with the step's bound as well; a try
    // starts only while the bound has time left.
    if (tries.Tries() > 1) Sleep2(std::min({kRetryPauseMs, tries.Left(), LineLeft()}));
    // Checked again after the pause, which may have used up the step's last time.
    if (LineLeft() == 0) {
      r = NoTryLeft(r);
      break;
    }
    DLLMessage(MSG_INFO, "=== Запрос classid=%d attrid=%d (%s)\n", cls, attr, name);
    // Taken before the request leaves, so that ProfileDay does not count a half hour as over that
    // was still running when the meter answered.
    const uint32_t asked = DeviceNow(p);
    // The frame is built up in the send buffer, so what an earlier request left there has to go
    // first.
    sendLen = 0;
    // After the bytes E6 E6 00 of the link layer comes a GET (C0) or SET (C1) request, then the
    // class with its high byte first: class 3 is 00 03.
    const unsigned char head[] = {0x10, 0, 0, 0xE6, 0xE6, 0x00, static_cast<unsigned char>(setData ? 0xC1 : 0xC0),
                                  0x01, 0x81, static_cast<unsigned char>(cls >> 8), static_cast<unsigned char>(cls)};
    Say(reinterpret_cast<const char*>(head), sizeof head);
    Say(reinterpret_cast<const char*>(req), sizeof req);
    Send(static_cast<char>(attr));
    // No selective access: the whole attribute is meant.
    Send(0);
    // A value that does not fit ends here with -10 and the frame is not sent.
    r = setData && SendCOSEM(this, setData) < 0 ? SesErr(-10, "request too long") : SendBCC();
    std::vector<unsigned char> answer;
    bool final = false;
    // Cleared for each try, so that the test at the end of the loop speaks of this answer alone.
    unended = false;
    if (r > 0) r = WaitHDLC1(&answer, resp, kCosemDayAnswer, tries.Left());
    // An empty answer is treated as absent data.
    if (r == 0) r = -17;
    if (r == -17 || r == -18) {
      DLLMessage(MSG_INFO, " - Данные отсутствуют?\n");
    } else if (r > 0) {
      _COS_DATA tree;
      if (!CosData(dev, &tree, answer.data(), answer.data() + answer.size() - 1)) {
        r = SesErr(-19, "The unexpected end of DLMS data frame");
      } else {
        CDPrint(this, 0, &tree);
        r = Handling(this, dev, req, obis, attr, asked).Run(tree, &final);
        // The job is removed once the answer could be decoded, even if its handling failed, and by
        // the code asked rather than the one Events may have put in obis.
        QueDel(dev, memind, 1);
      }
    }
    // Success, absent data and a final refusal would not change if asked again; other errors are
    // traced and lead to the next try.
    if (r >= 0 || r == -17 || r == -18 || final) break;
    char text[kErrText];
    GetLastError(text, sizeof text);
    DLLMessage(MSG_INFO, "%s\n", text);
    if (unended) break;
  }
  // For type 38 a -18 is handed on as -17, so callers see missing data rather than a refusal.
  if (p->type == 38 && r == -18) r = -17;
  return r;
}
