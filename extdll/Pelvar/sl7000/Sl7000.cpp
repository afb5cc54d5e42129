// The SL7000 readers the session steps call for particular jobs: the clock
// setting, the last billing sets, a day of a load profile read by range,
// the grouped registers and the logbook (the NIK meters' event objects in
// its place).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "../Pelvar.h"
#include "../cosem/Cosem.h"
#include "../dlms/Dlms.h"
#include "../readout/Obis.h"
#include "../session/Steps.h"
#include "Sl7000.h"
#include "times.h"

namespace {

using Node = _COS_DATA;

constexpr int kSlots = 1440;

std::string Formatted(uint32_t t) {
  char text[64];
  FormatTime(text, "%x %X", t);
  return text;
}

// The device's answer time-out doubled for one read.
class LongWait {
 public:
  LongWait(PelvarDriver* d, _devdef* dev) : d_(d), dev_(dev) {
    ExtLock g(d_, __LINE__);
    saved_ = dev_->RESP;
    dev_->RESP = saved_ > INT32_MAX / 2 ? INT32_MAX : saved_ * 2;
  }
  ~LongWait() {
    ExtLock g(d_, __LINE__);
    dev_->RESP = saved_;
  }
  LongWait(const LongWait&) = delete;
  LongWait& operator=(const LongWait&) = delete;

 private:
  PelvarDriver* d_;
  _devdef* dev_;
  int32_t saved_;
};

bool Known(PelvarDriver* d, _devdef* dev, uint32_t memind, uint32_t* objid = nullptr) {
  ExtLock g(d, __LINE__);
  const vardef* v = d->LookVar(dev, memind, '?');
  if (v && objid) *objid = v->objid;
  return v != nullptr;
}

// A COSEM date-time of the local date of t, every other field unspecified.
std::string DateOnly(uint32_t t, int* y, int* m, int* dd) {
  uint8_t dt[6];
  Mrk2DtTm(t, dt);
  *y = 1900 + dt[2];
  *m = dt[1];
  *dd = dt[0];
  std::string s(12, '\xFF');
  s[0] = static_cast<char>(*y >> 8);
  s[1] = static_cast<char>(*y);
  s[2] = static_cast<char>(*m);
  s[3] = static_cast<char>(*dd);
  return s;
}

// A channel whose logical name says what it holds (no 0xFF in A to E).
bool Valid(const PelvarPlc::LpChannel& c) { return std::find(c.ln, c.ln + 5, 0xFF) == c.ln + 5; }

double Number(const Node& n) {
  switch (n.tag) {
    case COS_INT32: case COS_UINT32: case COS_INT8: case COS_INT16: case COS_UINT8: case COS_UINT16:
      return GetVal(&n, nullptr);
    default:
      return 0;
  }
}

double Scaled(double v, int scaler) {
  for (; scaler > 0; --scaler) v *= 10;
  for (; scaler < 0; ++scaler) v /= 10;
  return v;
}

// Units whose interval value is the mean of the entries (power, current,
// voltage); every other unit is summed.
bool Averaged(uint8_t unit) { return (unit >= 27 && unit <= 29) || (unit >= 33 && unit <= 35); }

// A status stamp: null, or {date-time, status}.
bool StampForm(const Node& s) {
  return s.tag == COS_NULL || (s.tag == COS_STRUCTURE && s.items.size() >= 2 && s.items[0].tag == COS_OCTETS &&
                               s.items[0].bytes.size() == 12);
}

// The running date of a profile answer: the fields of each stamp that are
// given replace its own.
struct Running {
  int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  void Apply(const std::string& b) {
    const auto u = [&](int i) { return static_cast<unsigned char>(b[i]); };
    if (!(u(0) == 0xFF && u(1) == 0xFF)) year = (u(0) << 8) | u(1);
    if (u(2) != 0xFF) month = u(2);
    if (u(3) != 0xFF) day = u(3);
    if (u(5) != 0xFF) hour = u(5);
    if (u(6) != 0xFF) minute = u(6);
    if (u(7) != 0xFF) second = u(7);
  }
};

struct Slot {
  uint32_t time;
  uint32_t entries;
  double sum[8];
};

}  // namespace

int PelvarDriver::SetTime_SL7000(_devdef* dev, uint32_t t) {
  PelvarPlc* p = Plc(dev);
  if (!p) return SesErr(-14);
  const time_t tt = t;
  struct tm tm = {};
  localtime_r(&tt, &tm);
  const time_t now = time(nullptr);
  struct tm nowTm = {};
  localtime_r(&now, &nowTm);
  unsigned char* c = p->meterClock;
  const int year = 1900 + tm.tm_year;
  c[0] = static_cast<unsigned char>(year >> 8);
  c[1] = static_cast<unsigned char>(year);
  c[2] = static_cast<unsigned char>(tm.tm_mon + 1);
  c[3] = static_cast<unsigned char>(tm.tm_mday);
  c[4] = p->type == 38 || p->type == 51 ? static_cast<unsigned char>(tm.tm_wday) : 0xFF;
  c[5] = static_cast<unsigned char>(tm.tm_hour);
  c[6] = static_cast<unsigned char>(tm.tm_min);
  c[7] = static_cast<unsigned char>(tm.tm_sec);
  c[8] = 0;
  c[11] = nowTm.tm_isdst > 0 ? 0x80 : 0x00;
  sendLen = 0;
  const unsigned char head[] = {0x10, 0, 0, 0xE6, 0xE6, 0x00, 0xC1, 0x01, 0x81, 0x00, 0x08,
                                0,    0, 1, 0,    0,    255,  2,    0x00, 0x09, 12};
  Say(reinterpret_cast<const char*>(head), sizeof head);
  Say(reinterpret_cast<const char*>(c), 12);
  int r = SendBCC();
  if (r > 0) {
    std::vector<unsigned char> answer;
    r = WaitHDLC1(&answer, static_cast<uint32_t>(dev->RESP), kCosemObjectAnswer);
  }
  return r < 0 ? r : 1;
}

int PelvarDriver::ReadHist_SL7000(_devdef* dev, uint32_t from) {
  PelvarPlc* p = Plc(dev);
  if (!p) return SesErr(-14);
  DLLMessage(MSG_INFO, "Query Historical sets from %s\n", Formatted(from).c_str());
  const unsigned char set[6] = {0, 1, 98, 1, 0, 255};
  const uint32_t id = Cosem2Memind(set);
  int period = 1;
  uint32_t objid = 0;
  if (Known(this, dev, id, &objid)) {
    int32_t kernelPeriod = 0;
    if (GetSPSkey(static_cast<intptr_t>(objid), "PERIOD", 'I', &kernelPeriod) == 0 && kernelPeriod != 0)
      period = kernelPeriod;
  } else {
    DLLMessage(MSG_KERNEL, "NEWOBJ=%u DEV=%s DEVID=%d NAME=\"%s//ЧТЕНИЕ BillingData\" PERIOD=1 TYPE=2", id,
               LineWord(p->SERNUMB).c_str(), dev->id, "Billing Data");
  }
  {
    ExtLock g(this, __LINE__);
    p->billingPeriod = period;
  }
  // The oldest job's period, else that of `from`. Sets are counted back from
  // the meter's clock; a current-value job (time 1) or one after the meter's
  // clock asks the set of the period running on it (steps::JobTime).
  std::vector<uint32_t> times;
  {
    ExtLock g(this, __LINE__);
    for (const QueEntry& e : p->jobs.Snapshot(true))
      if (e.id == id && e.time != 0) times.push_back(e.time);
  }
  uint32_t start = 0;
  for (const uint32_t t : times) {
    const uint32_t job = steps::JobTime(this, dev, t, period);
    if (start == 0 || job < start) start = job;
  }
  if (!start) start = steps::JobTime(this, dev, from, period);
  int n = p->HIST >= 0 ? p->HIST
                       : steps::Index(steps::MeterNow(this, dev), period) - steps::Index(start, period);
  int r = ReadDlms(dev, 0, 0, 0, 1, 1, 255, 3, 0);
  if (r < 1) return r;
  DLLMessage(MSG_INFO, "Meter have %d historical sets\n", static_cast<int>(p->billingSets));
  if (static_cast<int64_t>(p->billingSets) < n) {
    DLLMessage(MSG_INFO, "Historical set: reduse from %d to %d\n", n, static_cast<int>(p->billingSets));
    n = static_cast<int>(p->billingSets);
  }
  // F = 100 + N names the last N sets: at least one, and within the byte.
  n = std::clamp(n, 1, 155);
  DLLMessage(MSG_INFO, "====== Query last %d historical sets\n", n);
  {
    LongWait wait(this, dev);
    r = ReadDlms(dev, 0, 1, 98, 1, 0, 100 + n, 7, 2);
  }
  QueDel(dev, id, 0);
  return r;
}

namespace {

// Publishes a profile answer (the tree of the range read): the markers of
// its entries and the interval values of its channels, of the intervals
// that start before `end` (the range's last limit: an entry stamped there,
// which a meter may include, starts the next day, whose own read files
// it); 1, or -10 when the answer has another form (nothing published).
int ProfileValues(PelvarDriver* d, _devdef* dev, int profile, const Node& tree, uint32_t end) {
  PelvarPlc* p = PelvarDriver::Plc(dev);
  const uint32_t profileId = Cosem2Memind(0, 0, 99, 1 + profile, 0, 255);
  const int period = p->lpPeriod[profile];
  const int nchan = std::clamp(p->lpChannels[profile], 0, 8);
  const PelvarPlc::LpChannel* ch = p->lpChannel[profile];
  const size_t width = 4 + static_cast<size_t>(nchan);
  bool form = tree.tag == COS_ARRAY;
  for (size_t k = 0; form && k < tree.items.size(); ++k) {
    const Node& e = tree.items[k];
    if (e.tag == COS_NULL) continue;
    form = e.tag == COS_STRUCTURE && e.items.size() == width &&
           std::all_of(e.items.begin(), e.items.begin() + 4, StampForm);
  }
  if (!form) return d->SesErr(-10, "must be ARRAY[*].STRUCTURE[4+nchan]");

  char profileName[16];
  snprintf(profileName, sizeof profileName, "%s", profile ? "2" : "");
  const auto stampTime = [&](const Running& d, bool ownZone) {
    return ownZone ? MakeSec3(d.year, d.month, d.day, d.hour, d.minute, d.second, &p->meterZone)
                   : MakeSec(d.year, d.month, d.day, d.hour, d.minute, d.second);
  };
  std::vector<Slot> slots;
  Running running;
  uint32_t last = 0;
  int dropped = 0;
  for (const Node& e : tree.items) {
    if (e.tag == COS_NULL) continue;
    Running shown = running;
    uint32_t t = 0;
    bool after = false;  // the entry starts at or after the range's end
    for (int k = 0; k < 4; ++k) {
      const Node& s = e.items[k];
      if (s.tag == COS_NULL) continue;
      const std::string& b = s.items[0].bytes;
      const unsigned status = s.items[1].tag == COS_OCTETS || s.items[1].tag == COS_BITSTRING
                                  ? (s.items[1].bytes.empty() ? 0u : static_cast<unsigned char>(s.items[1].bytes[0]))
                                  : (s.items[1].value & 0xFF);
      shown.Apply(b);
      d->DLLMessage(MSG_INFO, "[T%d] %02d/%02d/%04d %02d:%02d:%02d   0x%02X\n", k, shown.day, shown.month, shown.year,
                 shown.hour, shown.minute, shown.second, status);
      if (k == 0) {
        running.Apply(b);
        t = stampTime(running, p->zoneDiffers != 0);
        after = (period > 0 ? steps::Reduce(t, period, 0) : t) >= end;
        if ((status & 0x40) && !after) d->PrintV(dev, 503, 0, nullptr, 1.0, t, "%s", "Разное//Питание устройства");
      } else if (k == 1) {
        running.Apply(b);
        if ((status & 0x40) && !after)
          d->PrintV(dev, 503, 0, nullptr, 0.0, stampTime(running, false), "%s", "Разное//Питание устройства");
      }
    }
    if (e.items[0].tag == COS_NULL) {
      // Without a time of its own an entry follows the one before it.
      if (!last) {
        d->DLLMessage(MSG_INFO, "entry without a time skipped\n");
        continue;
      }
      t = last + static_cast<uint32_t>(period);
    }
    last = t;
    const uint32_t start = period > 0 ? steps::Reduce(t, period, 0) : t;
    if (start >= end) continue;
    auto slot = std::find_if(slots.begin(), slots.end(), [&](const Slot& s) { return s.time == start; });
    if (slot == slots.end()) {
      if (slots.size() >= kSlots) {
        ++dropped;
        continue;
      }
      slots.push_back(Slot{start, 0, {}});
      slot = slots.end() - 1;
    }
    char hm[16];
    FormatTimeGMT(hm, "%H:%M  ", start);
    std::string values = hm;
    for (int c = 0; c < nchan; ++c) {
      if (!Valid(ch[c])) continue;
      const double v = Scaled(Number(e.items[4 + c]), ch[c].scaler);
      slot->sum[c] += v;
      char num[64];
      snprintf(num, sizeof num, "%g  ", v);
      values += num;
    }
    d->DLLMessage(MSG_INFO, "%s\n", values.c_str());
    ++slot->entries;
    d->PrintV(dev, profileId, period, nullptr, 1.0, start, "Графики нагрузки//ЧТЕНИЕ ГН%s", profileName);
  }
  if (dropped) d->DLLMessage(MSG_WARNING, "Графики нагрузки: %d записей сверх %d интервалов отброшено\n", dropped, kSlots);
  for (const Slot& s : slots)
    for (int c = 0; c < nchan; ++c) {
      if (!Valid(ch[c]) || !s.entries) continue;
      const double v = Averaged(ch[c].unit) ? s.sum[c] / s.entries : s.sum[c];
      char name[512];
      LN2Name(ch[c].ln, name);
      d->PrintV(dev, Cosem2Memind(ch[c].ln), period, UnitText(ch[c].unit), v, s.time, "Графики нагрузки//%s", name);
    }
  return 1;
}

}  // namespace

PelvarDriver::TryShape PelvarDriver::Sl7000DayTries(uint32_t resp, bool twoDays) {
  return {2, CosemAnswerLimit(resp, (twoDays ? 2 : 1) * kCosemDayAnswer), HdlcSilenceMs(resp),
          Receiving::AnswerLimit(*this, 0, kCosemRequestBytes)};
}

int PelvarDriver::ReadLP_SL7000(_devdef* dev, uint32_t from, int profile) {
  PelvarPlc* p = Plc(dev);
  if (!p || profile < 0 || profile > 1) return SesErr(-14);
  const unsigned char obis[6] = {0, 0, 99, static_cast<unsigned char>(1 + profile), 0, 255};
  const uint32_t profileId = Cosem2Memind(obis);
  const int nchan = std::clamp(p->lpChannels[profile], 0, 8);
  const PelvarPlc::LpChannel* ch = p->lpChannel[profile];
  // What was over on the meter's clock as the request went out: the answer
  // holds that of the range whole.
  uint32_t begun = steps::MeterNow(this, dev);
  // Whatever the outcome, the day's jobs of the profile and its channels
  // whose intervals were over then (all of a day over); those of intervals
  // still running or to come stay due, their values not written yet.
  struct DayJobs {
    PelvarDriver* d;
    _devdef* dev;
    uint32_t profileId, from, period;
    const uint32_t& begun;
    const PelvarPlc::LpChannel* ch;
    int nchan;
    ~DayJobs() {
      steps::DayJobsOver(d, dev, profileId, from, period, begun);
      for (int c = 0; c < nchan; ++c) steps::DayJobsOver(d, dev, Cosem2Memind(ch[c].ln), from, period, begun);
    }
  } dayJobs{this, dev, profileId, from, std::max<uint32_t>(p->lpPeriod[profile], 1), begun, ch, nchan};
  if (nchan == 0) return SesErr(1, "Графики нагрузки (группа %d) отсутствуют в счетчике", profile + 1);

  int y0, m0, d0, y1, m1, d1;
  Node range;
  range.tag = COS_STRUCTURE;
  range.value = 4;
  range.items.resize(4);
  range.items[1].tag = range.items[2].tag = COS_OCTETS;
  range.items[1].bytes = DateOnly(steps::Reduce(from, 1, 0), &y0, &m0, &d0);
  range.items[2].bytes = DateOnly(steps::Reduce(from, 1, (p->FLAGS & 4) ? 2 : 1), &y1, &m1, &d1);
  range.items[1].value = range.items[2].value = 12;
  DLLMessage(MSG_INFO, "====== Запрос ГН %04d/%02d/%02d - %04d/%02d/%02d\n", y0, m0, d0, y1, m1, d1);

  std::vector<unsigned char> answer;
  int r = 0;
  begun = steps::MeterNow(this, dev);
  // A profile is waited for twice as long. Asked again once after a
  // failure, but not after an answer that did not end within its bound; the
  // two tries share one bound: one answer's deadline, a silent meter's wait
  // and the requests' time on the line.
  {
    LongWait wait(this, dev);
    const uint32_t resp = static_cast<uint32_t>(dev->RESP);
    const size_t longest = ((p->FLAGS & 4) ? 2 : 1) * kCosemDayAnswer;
    TryBound tries = Sl7000DayTries(resp, (p->FLAGS & 4) != 0).Start();
    while (NextTry(dev, tries, &r)) {
      sendLen = 0;
      const unsigned char head[] = {0x10, 0, 0, 0xE6, 0xE6, 0x00, 0xC0, 0x01, 0x81, 0x00, 0x07};
      Say(reinterpret_cast<const char*>(head), sizeof head);
      Say(reinterpret_cast<const char*>(obis), sizeof obis);
      const unsigned char access[] = {2, 1, 1};  // attribute 2, selective access by range
      Say(reinterpret_cast<const char*>(access), sizeof access);
      r = SendCOSEM(this, &range);
      const int32_t sent = p->VS;  // the request's own N(S), for a retry
      if (r > 0) r = SendBCC();
      unended = false;
      if (r > 0) r = WaitHDLC1(&answer, resp, longest, tries.Left());
      // An answer that did not end within its bound is not asked for again.
      if (r > 0 || unended) break;
      if (r == -18) {
        char text[1024];
        GetLastError(text, sizeof text);
        DLLMessage(MSG_INFO, "%s\n", text);
        return 1;
      }
      if (r == 0) r = -19;
      if (tries.Tries() == 1) {
        DLLMessage(MSG_INFO, "error %d\n", r);
        // An RR answer moved V(S) to its N(R): the request goes again as it went.
        if (!p->protMode5x) p->VS = sent;
      }
    }
  }
  if (r <= 0) return SesErr(r, "Error while rcv answer");

  DLLMessage(MSG_INFO, "rcv %d bytes:\n", r);
  Node tree;
  if (!CosData(dev, &tree, answer.data(), answer.data() + answer.size() - 1))
    return SesErr(-19, "The unexpected end of DLMS data frame");
  CDPrint(this, 0, &tree);
  r = ProfileValues(this, dev, profile, tree, steps::Reduce(from, 1, (p->FLAGS & 4) ? 2 : 1));
  if (r > 0 && (p->FLAGS & 4)) {
    // Two days a request: the answer served the second day's jobs too when
    // that day was over as the request went out; else they stay due, and
    // the next request asks the day again.
    const uint32_t second = steps::Reduce(from, 1, 1), end = steps::Reduce(from, 1, 2);
    if (end <= begun) {
      QueDelAllPeriod(dev, profileId, second, 1);
      for (int c = 0; c < nchan; ++c) QueDelAllPeriod(dev, Cosem2Memind(ch[c].ln), second, 1);
    } else if (steps::KernelJobs(this, p)) {
      DLLMessage(MSG_INFO, "ГН за %s: день не закончился на часах счётчика при запросе, его задания остаются\n",
                 walk_aside::DayText(second).c_str());
    }
  }
  return r;
}

int PelvarDriver::QueryGrpSL7000(_devdef* dev) {
  PelvarPlc* p = Plc(dev);
  if (!p) return SesErr(-14);
  int r = 1;
  bool reading = true;
  for (const GrpSL7000Row* g = GrpSL7000; g->group; ++g) {
    if (reading) {
      r = ReadDlms(dev, g->obis, 7, 2);
      reading = r > 0;
    }
    const uint32_t id = Cosem2Memind(g->obis);
    if (Known(this, dev, id)) continue;
    std::string name = std::string(g->group) + "//ЧТЕНИЕ ПО СПИСКУ " + g->group;
    if (g->name) name += std::string(" (") + g->name + ")";
    DLLMessage(MSG_KERNEL, "NEWOBJ=%u DEV=%s DEVID=%d NAME=\"%s\"", id, LineWord(p->SERNUMB).c_str(), dev->id,
               Quoted(name.c_str()).c_str());
  }
  return r;
}

int PelvarDriver::ReadLogBook_SL7000(_devdef* dev) {
  PelvarPlc* p = Plc(dev);
  if (!p) return SesErr(-14);
  const unsigned char book[6] = {0, 0, 99, 98, 0, 255};
  const uint32_t id = Cosem2Memind(book);
  if (!Known(this, dev, id))
    DLLMessage(MSG_KERNEL, "NEWOBJ=%u DEV=%s DEVID=%d NAME=\"%s//ЧТЕНИЕ LogBook\" PERIOD=0", id,
               LineWord(p->SERNUMB).c_str(), dev->id, "Billing Data");
  DLLMessage(MSG_INFO, "====== Query LogBook\n");
  if (p->type == 3) {
    LongWait wait(this, dev);
    return ReadDlms(dev, book, 7, 2);
  }
  int r = 1;
  for (int k = 0; k < kNikEvRead && r > 0; ++k) r = ReadNIK(dev, NikEv[k], 3, 2);
  return r;
}
