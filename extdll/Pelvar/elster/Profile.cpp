// The load profile of the Elster meters: the day's request, its blocks
// gathered in the data set, and the parse of the profile's records.
#include <algorithm>
#include <cstdio>
#include <iterator>
#include <string>

#include "../iec1142/IEC1142.h"
#include "../progmode/ProgMode.h"
#include "../session/Steps.h"
#include "Elster.h"
#include "times.h"

namespace {

enum : char { SOH = 1, STX = 2 };

// The low `bytes` bytes of v, the lowest first, as hexadecimal.
std::string LeHex(uint32_t v, int bytes) {
  std::string s;
  char two[4];
  for (int i = 0; i < bytes; i++) s += (snprintf(two, sizeof two, "%02X", (v >> (8 * i)) & 0xFF), two);
  return s;
}

// The first byte of an interval record (its status): any byte that does
// not open a record of another kind.
bool IntervalStatus(unsigned char b) { return b < 0xE2 || b == 0xE3 || (b >= 0xEF && b < 0xFF); }

// The parse of the profile in the data set, up to `end` bytes of it. A
// scan (`publish` false) files and logs nothing: it notes where each
// new-day record lies (days).
class ProfileParse {
 public:
  ProfileParse(PelvarDriver& d, _devdef* dev, bool publish = true)
      : d_(d), dev_(dev), p_(PelvarDriver::Plc(dev)), s_(p_->dataSet), publish_(publish) {}

  // A new-day record: its offset and the start of its day.
  struct Day {
    size_t at;
    uint32_t start;
  };
  std::vector<Day> days;

  void Run(size_t end = SIZE_MAX) {
    end_ = std::min(end, s_.size());
    for (size_t at = 0; at < end_;) {
      const unsigned char kind = s_[at];
      int len = 0;
      switch (kind) {
        case 0xE4:
          if (!NewDay(at)) return;
          len = 8;
          break;
        case 0xE5: case 0xE6:
          if (!Power(at, kind == 0xE5)) return;
          len = 5;
          break;
        case 0xE8:
          len = 8;
          break;
        case 0xEA: case 0xEB: case 0xED:
          len = 5;
          break;
        case 0xFF:
          return;
        case 0xE2: case 0xE7: case 0xE9: case 0xEC: case 0xEE:
          if (publish_)
            d_.DLLMessage(MSG_WARNING, "Запись профиля 0x%02X неизвестной длины: разбор окончен\n", kind);
          return;
        default:
          if (!dayKnown_) {
            len = SkipToRecord(at);
            break;
          }
          Interval(at);
          len = 1 + 3 * channels_;
          break;
      }
      at += static_cast<size_t>(len);
    }
  }

 private:
  // A record of `len` bytes at `at` lies wholly in the data set; else the
  // parse ends with a log line.
  bool Whole(size_t at, size_t len) {
    if (at + len <= end_) return true;
    if (publish_) d_.DLLMessage(MSG_WARNING, "Запись профиля 0x%02X обрезана: разбор окончен\n", s_[at]);
    return false;
  }

  bool NewDay(size_t at) {
    if (!Whole(at, 8)) return false;
    unsigned char r[8];
    std::copy(s_.begin() + static_cast<long>(at), s_.begin() + static_cast<long>(at) + 8, r);
    bool dst;
    if (p_->type == 39) {
      dst = r[7] & 0x80;
    } else {
      dst = r[6] & 0x80;
      r[6] &= 0x7F;
    }
    const uint32_t t = MrkOfA1140(elster::Le32(r + 1), 0);
    const unsigned code = r[7] & 0x0F;
    if (code >= std::size(PeriodA1140) || t == elster::kUnconvertible) {
      if (publish_)
        d_.DLLMessage(MSG_WARNING, "Запись нового дня с неверным временем или периодом (%02X): разбор окончен\n",
                      r[7]);
      return false;
    }
    mask_ = static_cast<uint16_t>(r[5] << 8 | r[6]);
    period_ = static_cast<uint32_t>(PeriodA1140[code]) * 60;
    days.push_back({at, steps::Reduce(t, 1, 0)});
    if (publish_) {
      p_->profilePeriod = static_cast<uint16_t>(period_);
      char when[64];
      FormatTime(when, "%x %X", t);
      d_.DLLMessage(MSG_INFO, "NEW DAY %s (DST %s) Period=%u\n", when, dst ? "ON" : "OFF", period_);
    }
    T_ = steps::Reduce(t, static_cast<int>(period_), 0);
    channels_ = 0;
    for (uint16_t m : BtMsk)
      if (mask_ & m) channels_++;
    dayKnown_ = true;
    return true;
  }

  bool Power(size_t at, bool up) {
    if (!Whole(at, 5)) return false;
    if (!publish_) return true;
    const uint32_t t = MrkOfA1140(elster::Le32(&s_[at + 1]), 0);
    char when[64];
    FormatTime(when, "%x %X", t);
    d_.DLLMessage(MSG_INFO, "%s %s\n", up ? "POWER UP" : "POWER DOWN", when);
    d_.PrintV(dev_, 503, 0, nullptr, up ? 1.0 : 0.0, t, "Разное//Питание устройства");
    return true;
  }

  // Interval records before the first new-day record have no channel
  // count: they are passed over up to the next record of another kind.
  int SkipToRecord(size_t at) {
    size_t end = at;
    while (end < end_ && IntervalStatus(s_[end])) end++;
    if (publish_)
      d_.DLLMessage(MSG_WARNING, "Записи интервалов до записи нового дня пропущены (%u байт)\n",
                    static_cast<unsigned>(end - at));
    return static_cast<int>(end - at);
  }

  void Interval(size_t at) {
    if (!publish_) {
      T_ += period_;
      return;
    }
    const a1140cnf* cnf = elster::RegCnf(static_cast<int>(p_->type));
    char text[32];
    std::string line = (snprintf(text, sizeof text, "(%02X)", s_[at]), text);
    int i = 0;
    for (uint32_t c = 0; c < 16; c++) {
      if (!(mask_ & BtMsk[c])) continue;
      const size_t v = at + 1 + 3 * static_cast<size_t>(i++);
      if (v + 3 > end_) {
        line += " ----";
        continue;
      }
      const double value = DblOfA1140(&s_[v]);
      line += (snprintf(text, sizeof text, " %g", value), text);
      d_.PrintV(dev_, 550000 + c, static_cast<int>(period_), cnf[c].unit, value, T_, "Графики нагрузки//%s",
                cnf[c].name);
    }
    {
      ExtLock g(&d_, __LINE__);
      for (uint32_t c = 0; c < 16; c++) p_->jobs.Del(550000 + c, T_);
    }
    d_.DLLMessage(MSG_INFO, "%s\n", line.c_str());
    T_ += period_;
  }

  PelvarDriver& d_;
  _devdef* dev_;
  PelvarPlc* p_;
  const std::vector<unsigned char>& s_;
  const bool publish_;
  size_t end_ = 0;
  bool dayKnown_ = false;
  uint16_t mask_ = 0;
  int channels_ = 0;
  uint32_t period_ = 0;
  uint32_t T_ = 0;
};

// What an A1700 request the step's bound cut leaves: the days whose blocks
// came whole, those before the last day that began in them (the blocks hold
// the days oldest first, each opened by its new-day record), are filed, and
// profileFiledTo says where they end; nothing is filed when no day came
// whole. `got` blocks of `count` came.
void FileWholeDays(PelvarDriver& d, _devdef* dev, PelvarPlc* p, uint32_t got, uint32_t count) {
  ProfileParse scan(d, dev, false);
  scan.Run();
  size_t end = 0;
  uint32_t next = 0;
  int begun = 0;  // days begun, a day's records in a row counted once
  for (const ProfileParse::Day& day : scan.days)
    if (!begun || day.start != next) end = day.at, next = day.start, ++begun;
  if (begun < 2) {
    d.DLLMessage(MSG_INFO, "ГН: запрос прерван границей шага (принято %u блоков из %u), целых суток нет\n", got,
                 count);
    return;
  }
  ProfileParse(d, dev).Run(end);
  p->profileFiledTo = next;
  char day[32];
  FormatTime(day, "%d.%m.%Y", next);
  d.DLLMessage(MSG_INFO, "ГН: запрос прерван границей шага (принято %u блоков из %u), записаны сутки до %s\n", got,
               count, day);
}

}  // namespace

int PelvarDriver::ReadLP_A1140(_devdef* dev, uint32_t from) {
  PelvarPlc* p = Plc(dev);
  if (!p) return 0;
  p->profileFiledTo = 0;
  ReadData(dev, 778001, 1, '1');

  // An A1700's request counts the days back from the meter's today (the
  // meter's clock: a day counted by the computer's across midnight would
  // be another one): one whose answer holds more blocks than their
  // registers name is asked again with fewer days, the most that fit (an
  // estimate by the blocks a day, then halving between the days that fit
  // and those that did not), and the older days, which no request of the
  // meter can reach, are given up (said), lest the walk fail on them in
  // every session. A day from after the meter's today (the meter's clock
  // behind the pointer's) asks the meter's today: a count of none, or one
  // below, names no day the meter holds.
  const uint32_t meterNow = steps::MeterNow(this, dev);
  const int asked = p->type == 39 ? 0 : std::max(1, 1 + steps::Index(meterNow, 1) - steps::Index(from, 1));
  int days = asked, fits = 0, over = 0;  // days known to fit, and the fewest known not to (0: none)
  uint32_t count = 0;
  for (;;) {
    // Whatever the read before gave, no request once the step's bound
    // passed: its ACK would come into the next request's answer. The rest
    // of that read's answer, cut or broken off, is not taken for the
    // request's ACK. Nor once what is left of it would go by while the
    // line falls quiet (REVERS) before the request.
    if (!DrainCut(dev) || !progmode::RoomToAsk(*this, dev)) return NoTryLeft(1);
    char cmd[64];
    if (p->type == 39) {
      const uint32_t start = steps::Reduce(from, 1, 0);
      const uint32_t end = steps::Reduce(from, 1, 1) - 1;
      snprintf(cmd, sizeof cmd, "W1%c554001(%s%s)", STX, LeHex(ToLocal(start), 4).c_str(),
               LeHex(ToLocal(end), 4).c_str());
    } else {
      snprintf(cmd, sizeof cmd, "W1%c551001(%s0000)", STX, LeHex(static_cast<uint32_t>(days), 2).c_str());
    }
    DLLMessage(MSG_INFO, "*** send %s - ", cmd);
    Send(SOH);
    sendCheck = 0;
    Say(cmd);
    SendBCC();
    int r = steps::AckCheck(this, dev, "Not answer to W1 command", "Not ACK to W1 command");
    if (r <= 0) return r;

    r = p->type == 39 ? ReadData(dev, 554001, 8, '1') : ReadData(dev, 551001, 4, '1');
    if (r <= 0) return r;
    count = p->blockCount;
    DLLMessage(MSG_INFO, "необходимо прочесть %u блоков данных\n", count);
    if (p->type == 39) break;
    if (count <= 999) {
      // The meter's blocks are those of the last request: the days that
      // fit are asked last.
      fits = days;
      if (!over || over - fits <= 1) break;
      days = fits + (over - fits) / 2;
      continue;
    }
    if (fits >= days) fits = 0;  // the meter wrote meanwhile: what fitted no longer does
    const bool first = !over;
    over = days;
    if (days <= 1) break;
    if (first) {
      days = std::max(1, static_cast<int>(static_cast<uint64_t>(days) * 999 / count));
    } else {
      // The estimate did not fit either: halving from here on, so that
      // the requests stay few (A1700RowMs counts them).
      days = over - fits <= 1 ? std::max(fits, 1) : fits + (over - fits) / 2;
    }
  }
  if (fits && fits < asked) {
    const uint32_t first = steps::Reduce(meterNow, 1, 1 - asked), kept = steps::Reduce(meterNow, 1, 1 - fits);
    char a[32], b[32];
    FormatTime(a, "%d.%m.%Y", first);
    FormatTime(b, "%d.%m.%Y", kept);
    DLLMessage(MSG_WARNING, "ГН с %s до %s: ответ больше 999 блоков, эти дни не читаются и пропущены\n", a, b);
  }
  // The blocks have registers 550001 to 550999; a day without blocks
  // leaves nothing of an earlier answer to parse.
  if (count > 999) return SesErr(-10, "Число блоков профиля %u больше 999", count);
  int r = 1;
  p->dataSet.clear();
  for (uint32_t i = 0; i < count; i++) {
    r = ReadData(dev, 550001 + i, 64, '1');
    if (r > 0) continue;
    // A bad answer or a silent meter: nothing of the request is filed. An
    // A1700 request the step's bound cut files the days that came whole,
    // so that the walk goes on after them next session.
    if (p->type == 41 && LineLeft() == 0) FileWholeDays(*this, dev, p, i, count);
    return r;
  }
  ProfileParse(*this, dev).Run();
  return r;
}
