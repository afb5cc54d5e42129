// The load profile (class 17): day records of the type-5 meters asked for
// by the number of days, the type-123 stream of interval words with time
// marks asked for by the number of bytes.
#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "Holmvat.h"
#include "WalkAside.h"

namespace {

constexpr int kHeader = 5;
constexpr int kProfileClass = 17;
// The class read's byte count and offset: 16 bits each.
constexpr int64_t kMaxCount = 0xFFFF;

// Type 5: bit 15 flags the interval, the rest is the value or a marker.
constexpr uint16_t kNoValue5 = 0x7FFE, kUnknown5 = 0x7FFF;
// Type 123: bit 14 flags the interval; all 14 value bits set mark a time.
constexpr uint16_t kValue123 = 0x3FFF, kOverflow123 = 0x3FE0;

std::string Time(const char* format, uint32_t t) {
  char out[80];
  FormatTime(out, format, t);
  return out;
}

uint16_t Word(const unsigned char* b) { return static_cast<uint16_t>(b[0] << 8 | b[1]); }

}  // namespace

const char* ChannelName(int flag) {
  static const char* const kNames[13] = {"Channel disabled", "kW delivered",      "kW received",
                                         "reactive delivered", "reactive received", "qudrant 4",
                                         "qudrant 3",        "qudrant 2",         "qudrant 1",
                                         "TOU block 1",      "TOU block 2",       "TOU block 3",
                                         "TOU block 4"};
  return flag >= 0 && flag <= 12 ? kNames[flag] : "unknown";
}

std::string ChannelUnit(const HolmvatPlc* p, int flag) {
  if (flag == 1 || flag == 2) return "kW";
  if (flag >= 3 && flag <= 8) return "kVA";
  if (flag >= 9 && flag <= 15) return QuantityUnit(p->blkcf[flag - 9]);
  return "";
}

std::vector<int> HolmvatDriver::ActiveChannels(const HolmvatPlc* p) {
  std::vector<int> positions;
  for (int i = 0; i < 8 && static_cast<int>(positions.size()) < p->NChan; ++i)
    if (p->IOFLG[i]) positions.push_back(i);
  return positions;
}

void HolmvatDriver::PublishInterval(_devdef* dev, int channel, int position, uint32_t raw, uint32_t time) {
  HolmvatPlc* p = Plc(dev);
  const int flag = p->IOFLG[position];
  char name[128];
  snprintf(name, sizeof name, "Графики нагрузки//График нагрузки канал %d (%s)", position + 1, ChannelName(flag));
  const double value = raw * (60.0 / p->LPLEN) * p->LPSCALE * p->UKE;
  PrintNamed(dev, 0, channel, 1, value, time, name, ChannelUnit(p, flag), p->LPLEN * 60);
}

int HolmvatDriver::SendClassRead(int length, int offset, uint8_t cls) {
  const uint8_t request[] = {0x05,
                             0x00,
                             static_cast<uint8_t>(length >> 8),
                             static_cast<uint8_t>(length),
                             static_cast<uint8_t>(offset >> 8),
                             static_cast<uint8_t>(offset),
                             cls};
  return SendCommand(request, sizeof request);
}

int HolmvatDriver::ReadLP(_devdef* dev, uint32_t from) {
  HolmvatPlc* p = Plc(dev);
  curDev = dev;
  DLLMessage(MSG_INFO, "\rRead class 17.. ");
  if (p->NChan <= 0) {
    DLLMessage(MSG_INFO, "NChan=0 .. LP absent?\r");
    return 1;
  }
  if (p->LPLEN <= 0) {
    DLLMessage(MSG_INFO, "LPLEN=0 .. LP absent?\r");
    return 1;
  }
  if (ProfileOutOfReach(dev, from)) return 1;
  if (!p->profileBegun) p->profileBegun = MeterNow(p);
  // The pointer moves past what is filed only for a read from it (or from
  // before it), never for one a later job began.
  const bool fromPointer = from <= ReadPointer(dev);
  // A reach an earlier session gave up: nothing older is asked again.
  from = FromKeptReach(dev, from);
  // The meter gives the records of its newest days, counted from its own
  // date.
  const uint32_t now = MeterNow(p);
  // A walk from the pointer: the pointer (never after the meter's day) and
  // the days set aside in earlier sessions, asked in the same request.
  uint32_t walkFrom = from;
  std::vector<WalkDay> older;
  if (fromPointer) walkFrom = WalkBegin(dev, now, &from, &older);
  const uint32_t walkDay = Reduce(walkFrom, 1, 0);
  const std::vector<int> active = ActiveChannels(p);
  const int nchan = std::min(p->NChan, 8);
  const int perDay = 1440 / p->LPLEN;
  const int D = 6 + 2 * perDay * nchan;
  // The answer holds a day record for each day asked; one day more (the
  // meter's date may be ahead of the computer's) and never less than a
  // class read may hold. A look-back that would not fit is cut to the
  // latest days that do.
  const int64_t fits = std::min<int64_t>(
      static_cast<int64_t>((kMaxProfileAnswer - kHeader) / static_cast<size_t>(D)) - 1, kMaxCount);
  Second2Ind_t ind = Kernel().Second2Ind.load();
  int64_t days = std::max<int64_t>(int64_t{ind(now, 1)} - ind(from, 1) + 1, 1);
  // The start of the oldest day asked when the look-back was cut; 0 when not.
  uint32_t reached = 0;
  if (days > fits) {
    DLLMessage(MSG_WARNING, "Read class 17: %d дней не помещаются в ответ, запрошено %d\n", static_cast<int>(days),
               static_cast<int>(fits));
    days = fits;
    const int64_t noon = int64_t{Reduce(now, 1, 0)} - (days - 1) * 86400 + 43200;
    reached = Reduce(static_cast<uint32_t>(std::max<int64_t>(noon, 0)), 1, 0);
  }
  DLLMessage(MSG_INFO, "for last %d days\r", static_cast<int>(days));
  if (const int r = Unended(p, kProfileClass)) return r;
  if (const int r = ProfileFailed(p)) return r;
  const size_t records = static_cast<size_t>(days + 1) * static_cast<size_t>(D);
  const size_t most = std::max(static_cast<size_t>(kMaxAnswer), kHeader + records);
  // No request once the bound of the step above passed; a silence that
  // ran into it is that bound's, not the meter's: -12, work left.
  if (LineLeft() == 0) return SesErr(-12, "bound reached, class 17 not asked");
  SendClassRead(static_cast<int>(days), 0, kProfileClass);
  int status = 0;
  AnswerEnd end = AnswerEnd::Failed;
  std::vector<unsigned char> a = ReceiveBlock(&status, 0, &end, UINT32_MAX, most);
  if (end == AnswerEnd::Unended) p->unended.set(kProfileClass);
  if (status <= 0) {
    if (LineLeft() == 0) status = -12;
    p->profileFailed = status < 0 ? status : -8;
    return SesErr(status, "bad answer");
  }
  if (a[2] != 0) {
    DLLMessage(MSG_INFO, " NAK(%d)\n", a[2]);
    return SesErr(-18, "NAK(%d)", a[2]);
  }
  const unsigned char* data = a.data() + kHeader;
  const int L = status - kHeader;
  // The starts of the days whose records were filed.
  std::set<uint32_t> filed;
  // What tells a day the meter lost from one it holds: the meter answers
  // its newest records, one for each day it recorded, oldest first, each
  // with its date and summed to 0xFF. A date missing between the dates
  // that came is a day it holds no record for (power off the whole day, or
  // a record it lost): nothing says whether a later read finds it, so it
  // is set aside and given up after its sessions. A record that came with
  // a wrong sum or without a valid date is a day the meter holds but the
  // answer spoiled (its date cannot be trusted): its day is missing from
  // those filed and set aside the same way. Days before the oldest record
  // of an answer holding fewer records than asked lie outside the meter's
  // memory: no read can bring them, and the walk passes them at once.
  int why = -18;
  const uint32_t today = Reduce(now, 1, 0);
  bool firstDated = false;
  // The newest record came without a valid date.
  bool lastUndated = false;
  for (int at = 0; at + D <= L; at += D) {
    const unsigned char* rec = data + at;
    const int dst = rec[3] & 1;
    const unsigned char start[6] = {rec[0], rec[1], rec[2], static_cast<unsigned char>(dst), 0, 0};
    const uint32_t day = BcdTime(start);
    DLLMessage(MSG_INFO, " == LP for %s == (DST=%d)\n", Time("%x", day).c_str(), dst);
    if (ByteSum(rec, D) != 0xFF) {
      // A walk files the records after a spoiled one and sets its day aside.
      if (!fromPointer) return SesErr(-7, "DAYREC checksum error");
      DLLMessage(MSG_WARNING, "Read class 17: DAYREC checksum error\n");
      why = -7;
      continue;
    }
    // A record without a valid date has no times for its intervals.
    if (day == 0) {
      why = -7;
      lastUndated = true;
      continue;
    }
    lastUndated = false;
    if (at == 0) firstDated = true;
    filed.insert(Reduce(day, 1, 0));
    // A day before the walk's own days, not set aside: filed by an earlier
    // session (asked again only for the days set aside before it).
    if (from < walkFrom && Reduce(day, 1, 0) < walkDay && !walk_aside::Holds(older, Reduce(day, 1, 0))) continue;
    // Of the running day's record only the intervals ended on the meter's
    // clock when the read began are written; those after it are not (their
    // words say nothing yet) and are filed by a later session, which reads
    // the day again. A record of a later day (the meter turned over its day
    // while it answered) holds none yet.
    const bool running = Reduce(day, 1, 0) >= today;
    for (int i = 0; i < perDay; ++i) {
      const uint32_t t = day + static_cast<uint32_t>(i * p->LPLEN * 60);
      if (running && int64_t{t} + p->LPLEN * 60 > int64_t{now}) break;
      std::string line = Time("%x %X", t);
      for (int c = 0; c < nchan; ++c) {
        const uint16_t w = Word(rec + 6 + 2 * (i * nchan + c));
        const uint16_t v = w & 0x7FFF;
        line += (w & 0x8000) ? "  [*]" : "  [ ]";
        if (v == kNoValue5) {
          line += "XXXXX";
        } else if (v == kUnknown5) {
          line += "?????";
        } else {
          char num[16];
          snprintf(num, sizeof num, "%05d", v);
          line += num;
          if (c < static_cast<int>(active.size())) PublishInterval(dev, c + 1, active[c], v, t);
        }
      }
      DLLMessage(MSG_INFO, "%s\n", line.c_str());
    }
  }
  // A day asked for whose record did not come with its date keeps its jobs.
  // Days before the oldest record are not held when the answer holds fewer
  // records than asked; days after the newest are not written yet.
  std::vector<std::pair<uint32_t, uint32_t>> missing;
  // The days before the meter's date when the read began were over: the
  // pointer moves past those filed, never into the day still running, which
  // the next session reads again. The days before a cut look-back's oldest
  // one can never be asked for: the kernel keeps that reach.
  // The oldest day the meter holds when its answer held fewer records than
  // asked (0: it held every day asked).
  uint32_t held = 0;
  if (L / D < days) {
    if (filed.empty()) {
      // None dated (or none whole): the newest record is the running day's,
      // not dated yet, and those before it are the days just before it.
      const int64_t before = std::max(L / D, 1) - 1;
      held = Reduce(static_cast<uint32_t>(std::max<int64_t>(int64_t{today} + 43200 - before * 86400, 0)), 1, 0);
    } else {
      held = firstDated ? *filed.begin() : Reduce(*filed.begin() - 43200, 1, 0);
    }
  }
  const auto walkTo = [&] {
    if (!fromPointer) return uint32_t{0};
    const uint32_t to = WalkDays(dev, std::max(walkFrom, reached), today, filed, held, older, why);
    AsideEnd(dev);
    return to;
  };
  if (filed.empty() && L >= D) {
    // Records came, none with a date: nothing of the look-back was filed.
    DLLMessage(MSG_WARNING, "Read class 17: с %s до %s не прочитано, задания остаются\n",
               Time("%x %X", from).c_str(), Time("%x %X", now).c_str());
    p->profileReach = std::max(p->profileReach, now);
    KeepProfileWalk(dev, reached, walkTo());
    return 1;
  }
  if (!filed.empty()) {
    const bool shorter = L / D < days;
    const uint32_t lo = *filed.begin(), hi = *filed.rbegin();
    for (uint32_t t = Reduce(std::max(walkFrom, reached), 1, 0); t < hi; t = Reduce(t + 36 * 3600, 1, 0)) {
      if (filed.count(t) || (shorter && t < lo)) continue;
      const uint32_t next = Reduce(t + 36 * 3600, 1, 0);
      if (!missing.empty() && missing.back().second == t)
        missing.back().second = next;
      else
        missing.emplace_back(t, next);
    }
  }
  if (missing.empty()) {
    // The running day's record not dated yet: its jobs wait for a later
    // session, which reads the day again, and no later job asks it now.
    uint32_t filedTo = 0;
    if (lastUndated && !filed.count(today)) {
      filedTo = today;
      p->profileWait = p->profileWait ? std::min(p->profileWait, today) : today;
    }
    ProfileServed(dev, from, reached, filedTo);
    // Every day asked is filed up to the newest record (a meter that holds
    // none has none to give); the days after it are not written yet.
    KeepProfileWalk(dev, reached, walkTo());
    return 1;
  }
  if (reached > from)
    DLLMessage(MSG_WARNING, "Read class 17: с %s до %s не прочитано, задания остаются\n",
               Time("%x %X", from).c_str(), Time("%x %X", reached).c_str());
  ProfileJobsDone(dev, reached > from ? reached : 0, missing.front().first);
  for (size_t i = 0; i < missing.size(); ++i) {
    DLLMessage(MSG_WARNING, "Read class 17: с %s до %s не прочитано, задания остаются\n",
               Time("%x %X", missing[i].first).c_str(), Time("%x %X", missing[i].second).c_str());
    ProfileJobsDone(dev, missing[i].second, i + 1 < missing.size() ? missing[i + 1].first : UINT32_MAX);
  }
  p->profileReach = std::max({p->profileReach, reached, missing.back().second});
  // A walk sets the days not filed aside and moves the pointer past them.
  KeepProfileWalk(dev, reached, walkTo());
  return 1;
}

uint32_t HolmvatDriver::WalkDays(_devdef* dev, uint32_t from, uint32_t today, const std::set<uint32_t>& filed,
                                 uint32_t held, const std::vector<WalkDay>& older, int why) {
  uint32_t to = Reduce(from, 1, 0);
  uint32_t outFrom = 0, outTo = 0;  // the days outside the meter's memory
  for (uint32_t t = to; t < today;) {
    const uint32_t next = Reduce(t + 36 * 3600, 1, 0);
    if (next <= t) break;
    if (!filed.count(t) && !walk_aside::Holds(older, t)) {
      if (t < held) {
        if (!outFrom) outFrom = t;
        outTo = next;
      } else if (!walk_aside::SetAside(this, dev, t, why)) {
        break;  // the list is full: the pointer stops at the day
      }
    }
    to = t = next;
  }
  if (outFrom)
    DLLMessage(MSG_INFO, "Read class 17: с %s до %s записей в памяти счётчика нет, пропущено\n",
               Time("%x %X", outFrom).c_str(), Time("%x %X", outTo).c_str());
  // Each day set aside in an earlier session had its one try.
  for (const WalkDay& w : older) {
    if (filed.count(w.day))
      walk_aside::Read(this, dev, w.day);
    else
      walk_aside::Failed(this, dev, w.day, Reduce(w.day + 36 * 3600, 1, 0), why, w.day < held);
  }
  return to;
}

uint32_t HolmvatDriver::WalkBegin(_devdef* dev, uint32_t now, uint32_t* from, std::vector<WalkDay>* older) {
  const uint32_t start = walk_aside::NotAheadOfMeter(this, *from, now, 1);
  // The pointer moves back with a walk that starts before it (WalkBehind).
  if (start < *from) WalkBehind(dev, start);
  walk_aside::OutOfReach(this, dev, 1);
  uint32_t kept;
  {
    ExtLock g(this, __LINE__);
    kept = dev->walk.reach;
  }
  // A day set aside before the reach kept can never be asked for: given up
  // now, not counted as a try it never had.
  for (const WalkDay& w : AsideUntried(dev))
    if (kept && w.day < Reduce(kept, 1, 0)) walk_aside::Failed(this, dev, w.day, Reduce(w.day + 36 * 3600, 1, 0), 0, true);
  *older = AsideUntried(dev);
  *from = start;
  for (const WalkDay& w : *older)
    if (w.day >= Reduce(kept, 1, 0)) *from = std::min(*from, w.day);
  return start;
}

std::vector<WalkDay> HolmvatDriver::AsideUntried(_devdef* dev) {
  const HolmvatPlc* p = Plc(dev);
  std::vector<WalkDay> out;
  for (const WalkDay& w : walk_aside::Days(this, dev))
    if (std::find(p->asideTried.begin(), p->asideTried.end(), w.day) == p->asideTried.end()) out.push_back(w);
  return out;
}

void HolmvatDriver::AsideEnd(_devdef* dev) {
  HolmvatPlc* p = Plc(dev);
  // Every day set aside now was set aside or tried by this session.
  for (const WalkDay& w : walk_aside::Days(this, dev)) p->asideTried.push_back(w.day);
  if (p->asideTold) return;
  const std::string text = walk_aside::Text(this, dev);
  if (text.empty()) return;
  p->asideTold = true;
  DLLMessage(MSG_INFO, "%s\n", text.c_str());
  EndReason(dev, -12, "%s", text.c_str());
}

void HolmvatDriver::ProfileServed(_devdef* dev, uint32_t from, uint32_t reached, uint32_t filedTo) {
  const uint32_t to = filedTo ? filedTo : UINT32_MAX;
  if (reached <= from) {
    ProfileJobsDone(dev, 0, to);
    return;
  }
  DLLMessage(MSG_WARNING, "Read class 17: с %s до %s не прочитано, задания остаются\n", Time("%x %X", from).c_str(),
             Time("%x %X", reached).c_str());
  ProfileJobsDone(dev, reached, to);
  HolmvatPlc* p = Plc(dev);
  p->profileReach = std::max(p->profileReach, reached);
}

int HolmvatDriver::ProfileJobsDone(_devdef* dev, uint32_t from, uint32_t to) {
  // Jobs of intervals the meter had not ended as the read began stay due.
  if (const uint32_t last = ProfileWrittenTo(Plc(dev)); last && to > last) to = last;
  return from < to ? QueDelClass(dev, CalcMemInd(0, 1, 1), from, to) : 0;
}

uint32_t HolmvatDriver::ProfileWrittenTo(const HolmvatPlc* p) {
  // An interval is filed at its start and written at its end.
  const int64_t step = int64_t{std::max(p->LPLEN, 1)} * 60;
  return p->profileBegun ? static_cast<uint32_t>(std::max<int64_t>(int64_t{p->profileBegun} - step + 1, 1)) : 0;
}

void HolmvatDriver::NotWritten(_devdef* dev, const QueEntry& job) {
  HolmvatPlc* p = Plc(dev);
  const std::vector<QueEntry> due = p->jobs.Snapshot(true);
  if (std::none_of(due.begin(), due.end(), [&](const QueEntry& e) { return e.id == job.id && e.time == job.time; }))
    return;
  p->profileNotWritten = true;
  DLLMessage(MSG_INFO, "Интервал ГН до %s не закончился на часах счётчика при запросе, задание остаётся\n",
             walk_aside::DayText(job.time).c_str());
}

bool HolmvatDriver::ProfileOutOfReach(_devdef* dev, uint32_t from) {
  const HolmvatPlc* p = Plc(dev);
  if (p->profileWait && from >= p->profileWait) {
    if (p->type == ALPHA_TYPE5)
      DLLMessage(MSG_INFO, "Read class 17: с %s запись дня ещё без даты, повторно не запрашивается\n",
                 Time("%x %X", from).c_str());
    else
      DLLMessage(MSG_INFO, "Read class 17: с %s интервалы ещё без метки времени, повторно не запрашивается\n",
                 Time("%x %X", from).c_str());
    return true;
  }
  if (p->profileReach == 0 || from >= p->profileReach) return false;
  DLLMessage(MSG_INFO, "Read class 17: с %s не достаётся, повторно не запрашивается\n", Time("%x %X", from).c_str());
  return true;
}

int HolmvatDriver::ProfileFailed(HolmvatPlc* p) {
  if (p->profileFailed >= 0) return 0;
  DLLMessage(MSG_INFO, "Read class 17: ответ не получен в этом сеансе (%d), повторно не запрашивается\n",
             p->profileFailed);
  return SesErr(p->profileFailed, "Ответ класса 17 не получен");
}

uint32_t HolmvatDriver::FromKeptReach(_devdef* dev, uint32_t from) {
  uint32_t kept;
  {
    ExtLock g(this, __LINE__);
    kept = dev->walk.reach;
  }
  if (kept <= from) return from;
  const int given = ProfileJobsDone(dev, 0, kept);
  DLLMessage(MSG_INFO, "Read class 17: с %s не достаётся, чтение с %s, заданий снято: %d\n",
             Time("%x %X", from).c_str(), Time("%x %X", kept).c_str(), given);
  return kept;
}

void HolmvatDriver::KeepProfileWalk(_devdef* dev, uint32_t reach, uint32_t to) {
  if (!reach && !to) return;
  {
    ExtLock g(this, __LINE__);
    dev->walk.reach = std::max(dev->walk.reach, reach);
    dev->readPtr = std::max(dev->readPtr, to);
  }
  ReportWalk(dev);
}

namespace {

// How far a type-123 stream reaches: its runs of intervals, each ended by a
// time mark (or by the stream's end), oldest first.
struct Run {
  size_t first = 0;  // slot index of its first interval
  size_t count = 0;  // intervals
  uint32_t end = 0;  // the end of its last interval; 0: no valid time
  bool marked = false;  // a mark ends it (else the stream's end does)
};

// The runs of a stream of slots of `width` bytes, intervals of `step` s.
// Of the first `unsure` slots, those that do not begin a mark are passed
// over: a stream cut at its start may begin inside a mark, whose tail is no
// interval. *cutEnd tells whether the stream ends inside a mark.
std::vector<Run> Runs(const std::vector<unsigned char>& stream, int width, int markSlots, int step, size_t unsure,
                      bool* cutEnd) {
  std::vector<Run> runs;
  const size_t slots = stream.size() / static_cast<size_t>(width);
  Run run;
  *cutEnd = false;
  for (size_t i = 0; i < slots;) {
    const unsigned char* iv = stream.data() + i * static_cast<size_t>(width);
    const bool mark = (Word(iv) & kValue123) == kValue123;
    if (!mark && i < unsure && run.count == 0 && runs.empty()) {
      run.first = ++i;
      continue;
    }
    if (!mark) {
      ++run.count;
      ++i;
      continue;
    }
    if (i * static_cast<size_t>(width) + 8 > stream.size()) {
      *cutEnd = true;
      break;
    }
    const uint32_t t = BcdTime(iv + 2);
    run.marked = true;
    // A time that cannot hold the intervals before it is no time.
    run.end = uint64_t{t} > uint64_t{static_cast<uint32_t>(step)} * run.count ? t : 0;
    runs.push_back(run);
    i += static_cast<size_t>(markSlots);
    run = Run{};
    run.first = i;
  }
  if (run.count) runs.push_back(run);
  return runs;
}

}  // namespace

int HolmvatDriver::ReadLPBlocks(_devdef* dev, uint32_t from) {
  HolmvatPlc* p = Plc(dev);
  curDev = dev;
  DLLMessage(MSG_INFO, "\nRead class 17: ");
  if (p->NChan <= 0) {
    DLLMessage(MSG_INFO, "\nNChan=0 .. LP absent?\n");
    return 1;
  }
  if (p->LPLEN <= 0) {
    DLLMessage(MSG_INFO, "\nLPLEN=0 .. LP absent?\n");
    return 1;
  }
  if (ProfileOutOfReach(dev, from)) return 1;
  if (!p->profileBegun) p->profileBegun = MeterNow(p);
  // The pointer moves past what is filed only for a read from it (or from
  // before it), never for one a later job began.
  const bool fromPointer = from <= ReadPointer(dev);
  // A reach an earlier session gave up: nothing older is asked again.
  from = FromKeptReach(dev, from);
  // A walk from the pointer: the pointer (never after the meter's time) and
  // the days an earlier session set aside, read in the same request; of
  // the days before the pointer only those set aside are filed.
  uint32_t walkFrom = from;
  std::vector<WalkDay> older;
  if (fromPointer) walkFrom = WalkBegin(dev, MeterNow(p), &from, &older);
  const std::vector<int> active = ActiveChannels(p);
  const int nchan = std::min(p->NChan, 8);
  const int step = p->LPLEN * 60;
  const int width = 2 * nchan;
  // A time mark: its first word and six BCD bytes, in as many interval
  // slots as they need.
  const int markSlots = (8 + width - 1) / width;
  // Time marks inside the look-back (a clock set, an outage) and a clock set
  // back take slots that the time since `from` does not count: the read
  // asks for an hour and two marks more, files only what is dated at or
  // after `from`, and asks for older data while it has not reached back
  // that far.
  const int64_t margin = std::max(3600 / step, 4) + 2 * markSlots;
  // Parts after the first overlap the data held by this many slots, and by
  // the intervals the meter wrote since the first request: the overlap
  // aligns them.
  const int64_t overlap = std::max(8, 2 * markSlots);
  // The meter's clock is known to a second and it writes an interval a
  // moment after its end: the intervals written between two requests are
  // counted with this tolerance either way.
  constexpr int64_t kTolerance = 30;
  const int64_t partMost = kMaxCount / width;  // slots
  if (const int r = Unended(p, kProfileClass)) return r;
  if (const int r = ProfileFailed(p)) return r;

  // One part: true with its data; else *failed is the receive failure, or
  // -15 with the status byte in *nak.
  int nak = 0;
  const auto ask = [&](int length, int offset, std::vector<unsigned char>* data, int* failed) {
    // No request once the bound of the step above passed: the part is as
    // one not answered (its days stay due, or a walk sets them aside).
    if (LineLeft() == 0) {
      DLLMessage(MSG_INFO, "Read class 17 (offs=%d, len=%d): bound reached, not asked\n", offset, length);
      *failed = -12;
      return false;
    }
    if (offset > 0) DLLMessage(MSG_INFO, "Read class 17 (offs=%d, len=%d): ", offset, length);
    SendClassRead(length, offset, kProfileClass);
    int status = 0;
    AnswerEnd end = AnswerEnd::Failed;
    std::vector<unsigned char> a = ReceiveBlock(&status, 0, &end);
    if (end == AnswerEnd::Unended) p->unended.set(kProfileClass);
    if (status <= 0) {
      if (LineLeft() == 0) status = -12;  // the bound's, not the meter's
      p->profileFailed = status < 0 ? status : -8;
      DLLMessage(MSG_INFO, " ERROR %d\n", status);
      *failed = status;
      return false;
    }
    if (a[2] != 0) {
      DLLMessage(MSG_INFO, " NAK(%d)\n", a[2]);
      *failed = -15;
      nak = a[2];
      return false;
    }
    DLLMessage(MSG_INFO, "Прочитан блок, %d байт\n", status - kHeader);
    if (status > kHeader) data->assign(a.begin() + kHeader, a.begin() + status);
    return true;
  };

  // The newest part.
  const uint32_t t0 = MeterNow(p);
  const int64_t slots = std::max<int64_t>((int64_t{t0} - from) / step, 1) + markSlots + margin;
  std::vector<unsigned char> stream;  // the parts joined, oldest first
  int failed = 0;
  {
    const int length = static_cast<int>(std::min(slots, partMost) * width);
    if (!ask(length, 0, &stream, &failed)) {
      if (failed == -15) return SesErr(-15, "NAK(%d)\n", nak);
      return SesErr(failed, "нет ответа");
    }
  }
  // A shorter answer: the meter holds nothing older.
  bool whole = static_cast<int64_t>(stream.size()) < std::min(slots, partMost) * width;
  // An older part lies past the offset's reach.
  bool outOfReach = false;
  int stopped = 0;  // the failure of an older part (0: none)

  // Where the held data are complete back to: `good` is the oldest time
  // from which on every interval the stream holds up to its last mark is
  // dated (a span without intervals is an outage, not a gap); `undated`
  // when a run without a valid time stops that walk, `undatedFrom` the end
  // of the dated run before it (0: none).
  std::vector<Run> runs;
  bool cutEnd = false;
  uint32_t good = 0, last = 0, undatedFrom = 0;
  bool undated = false;
  const auto survey = [&] {
    const size_t unsure = whole ? 0 : static_cast<size_t>(markSlots - 1);
    runs = Runs(stream, width, markSlots, step, unsure, &cutEnd);
    // `last`: the newest dated mark the meter wrote, where the stream's
    // dated intervals end. After a clock set back an older run may hold
    // later times; the pointer must not move past the newest mark to them,
    // or the intervals the meter writes up to those times would never be
    // asked again.
    last = 0;
    for (const Run& run : runs)
      if (run.marked && run.end) last = run.end;
    int64_t oldest = INT64_MAX;
    undated = false;
    undatedFrom = 0;
    for (size_t r = runs.size(); r-- > 0;) {
      const Run& run = runs[r];
      if (!run.marked) continue;  // after the last mark: no time yet
      if (run.end == 0) {
        if (run.count == 0) continue;
        // The span it holds ends where the next dated run begins; it began
        // after the dated run before it, if any.
        undated = true;
        for (size_t q = r; q-- > 0;)
          if (runs[q].marked && runs[q].end) {
            undatedFrom = runs[q].end;
            break;
          }
        if (oldest == INT64_MAX) oldest = t0;
        break;
      }
      oldest = std::min(oldest, int64_t{run.end} - static_cast<int64_t>(run.count) * step);
    }
    good = oldest == INT64_MAX ? 0 : static_cast<uint32_t>(std::max<int64_t>(oldest, 0));
  };
  survey();

  // Older parts while the held data do not reach back to `from`.
  while (!whole && !undated && good > from) {
    const int64_t held = static_cast<int64_t>(stream.size()) / width;
    const int64_t offsetSlots = held - overlap;
    if (offsetSlots * width > kMaxCount) {
      outOfReach = true;
      break;
    }
    const uint32_t t = MeterNow(p);
    const auto boundary = [&](int64_t at) { return at / step; };
    const int64_t dLo = std::max<int64_t>(boundary(int64_t{t} - kTolerance) - boundary(int64_t{t0} + kTolerance), 0);
    const int64_t dHi = std::max<int64_t>(boundary(int64_t{t} + kTolerance) - boundary(int64_t{t0} - kTolerance), 0);
    const int64_t need = (int64_t{good} - from + step - 1) / step + margin + overlap + dHi;
    const int length = static_cast<int>(std::min(need, partMost) * width);
    std::vector<unsigned char> part;
    if (!ask(length, static_cast<int>(offsetSlots * width), &part, &failed)) {
      stopped = failed;
      break;
    }
    const bool shorter = static_cast<int>(part.size()) < length;
    // Whole slots only: the part ends on a slot's end.
    part.erase(part.begin(), part.begin() + static_cast<long>(part.size() % static_cast<size_t>(width)));
    // The part ends `overlap` and d slots inside the data held, d the
    // intervals the meter wrote since the first request: exactly one d the
    // clock allows must make the overlap equal.
    int64_t found = -1, matches = 0;
    for (int64_t d = dLo; d <= dHi; ++d) {
      const size_t n = static_cast<size_t>((overlap + d) * width);
      if (n > part.size() || n > stream.size()) continue;
      if (std::equal(part.end() - static_cast<long>(n), part.end(), stream.begin())) {
        found = d;
        ++matches;
      }
    }
    if (matches != 1) {
      DLLMessage(MSG_WARNING,
                 "Read class 17: часть со смещением %d не совпала с прочитанной (записано интервалов %d..%d, "
                 "совпадений %d), не присоединена\n",
                 static_cast<int>(offsetSlots * width), static_cast<int>(dLo), static_cast<int>(dHi),
                 static_cast<int>(matches));
      break;
    }
    const size_t n = static_cast<size_t>((overlap + found) * width);
    stream.insert(stream.begin(), part.begin(), part.end() - static_cast<long>(n));
    whole = shorter;
    survey();
  }

  // File each dated interval at or after `from`, newest run first: a time
  // a newer run holds already (a clock set back) is not filed again.
  std::vector<std::vector<uint32_t>> times(runs.size());
  std::unordered_set<uint32_t> filed;
  int twice = 0;
  uint32_t twiceFrom = UINT32_MAX, twiceTo = 0;
  for (size_t r = runs.size(); r-- > 0;) {
    const Run& run = runs[r];
    if (!run.marked || run.end == 0) continue;
    times[r].assign(run.count, 0);
    for (size_t k = run.count; k-- > 0;) {
      const int64_t t = int64_t{run.end} - static_cast<int64_t>(run.count - k) * step;
      if (t < from) break;
      // Filed by an earlier session: only a day set aside is filed again.
      if (t < walkFrom && !walk_aside::Holds(older, Reduce(static_cast<uint32_t>(t), 1, 0))) continue;
      if (!filed.insert(static_cast<uint32_t>(t)).second) {
        ++twice;
        twiceFrom = std::min(twiceFrom, static_cast<uint32_t>(t));
        twiceTo = std::max(twiceTo, static_cast<uint32_t>(t + step));
        continue;
      }
      times[r][k] = static_cast<uint32_t>(t);
    }
  }
  for (size_t r = 0; r < runs.size(); ++r) {
    const Run& run = runs[r];
    if (!run.marked) continue;
    if (run.end == 0) {
      DLLMessage(MSG_INFO, "  - метка без времени, интервалов перед ней: %d\n", static_cast<int>(run.count));
      continue;
    }
    DLLMessage(MSG_INFO, "%s\n", Time("  - метка %x %X", run.end).c_str());
    for (size_t k = 0; k < run.count; ++k) {
      const uint32_t t = times[r][k];
      if (t == 0) continue;
      const unsigned char* iv = stream.data() + (run.first + k) * static_cast<size_t>(width);
      std::string line = Time("%x %X", t);
      for (int c = 0; c < nchan; ++c) {
        const uint16_t w = Word(iv + 2 * c);
        const uint16_t v = w & kValue123;
        char item[32];
        snprintf(item, sizeof item, "  [%c]%05d", (w & 0x4000) ? '*' : ' ', v);
        line += item;
        if (v == kOverflow123) {
          line +=
              std::string(p->ACCTID) + " (Channel " + std::to_string(c + 1) + "): overflow for " + Time("%x %X", t);
          continue;
        }
        if (c < static_cast<int>(active.size())) PublishInterval(dev, c + 1, active[c], v, t);
      }
      DLLMessage(MSG_INFO, "%s\n", line.c_str());
    }
  }
  if (twice)
    DLLMessage(MSG_WARNING, "Read class 17: с %s до %s интервалы повторяют время более новых (%d), не записаны\n",
               Time("%x %X", twiceFrom).c_str(), Time("%x %X", twiceTo).c_str(), twice);
  if (last == 0) {
    // Intervals without a time are not filed, and no job is done.
    size_t n = 0;
    for (const Run& run : runs) n += run.count;
    DLLMessage(MSG_INFO, "No time mark: %d intervals not filed\n", static_cast<int>(n));
    DLLMessage(MSG_WARNING, "Read class 17: с %s до %s не прочитано (нет метки времени), задания остаются\n",
               Time("%x %X", from).c_str(), Time("%x %X", t0).c_str());
    return stopped && stopped != -15 ? SesErr(stopped, "нет ответа") : 1;
  }
  DLLMessage(MSG_INFO, "%s\n", Time("Read LP up to %x %X", last - static_cast<uint32_t>(step)).c_str());
  // The intervals after the last mark wait for a later read: the jobs of
  // their day stay due.
  uint32_t filedTo = 0;
  if ((!runs.empty() && !runs.back().marked) || cutEnd) {
    filedTo = Reduce(last, 1, 0);
    p->profileWait = p->profileWait ? std::min(p->profileWait, filedTo) : filedTo;
    DLLMessage(MSG_WARNING, "Read class 17: с %s до %s не прочитано (интервалов после метки: %d), задания остаются\n",
               Time("%x %X", last).c_str(), Time("%x %X", t0).c_str(),
               runs.back().marked ? 0 : static_cast<int>(runs.back().count));
  }
  if (undated && good > from) {
    // Intervals before a mark without a valid time have no time: not filed,
    // and the jobs of their span stay due in this session. No later read
    // can date them either: the kernel keeps the reach, so that no later
    // session asks for that span again, and the pointer moves past what
    // was filed.
    const uint32_t a = std::max(from, undatedFrom);
    DLLMessage(MSG_WARNING, "Read class 17: с %s до %s интервалы перед меткой без времени не записаны, задания остаются\n",
               Time("%x %X", a).c_str(), Time("%x %X", good).c_str());
    ProfileJobsDone(dev, good, filedTo ? filedTo : UINT32_MAX);
    p->profileReach = std::max(p->profileReach, good);
    KeepProfileWalk(dev, good, fromPointer ? last : 0);
    return 1;
  }
  const uint32_t reached = whole ? 0 : good;
  if (outOfReach && reached > from) {
    // Past the offset's reach: what lies before it can never be asked for.
    const int given = ProfileJobsDone(dev, 0, std::min(reached, filedTo ? filedTo : UINT32_MAX));
    DLLMessage(MSG_WARNING, "Read class 17: с %s до %s вне досягаемости запроса, заданий снято: %d\n",
               Time("%x %X", from).c_str(), Time("%x %X", reached).c_str(), given);
    p->profileReach = std::max(p->profileReach, reached);
    ProfileJobsDone(dev, reached, filedTo ? filedTo : UINT32_MAX);
    // The kernel keeps the reach given up, and the pointer moves past what
    // was filed: a later session asks neither again.
    KeepProfileWalk(dev, reached, fromPointer ? last : 0);
    return 1;
  }
  ProfileServed(dev, from, reached, filedTo);
  if (fromPointer) {
    // The days set aside before: read once the data reach back to their
    // start, else one more session tried them (given up at once when the
    // meter holds nothing older).
    for (const WalkDay& w : older) {
      if (good <= w.day)
        walk_aside::Read(this, dev, w.day);
      else
        walk_aside::Failed(this, dev, w.day, Reduce(w.day + 36 * 3600, 1, 0), stopped ? stopped : -18, whole);
    }
    if (stopped && reached > walkFrom) {
      // An older part refused or unanswered: the newer part is filed, and
      // the pointer moves past it, so that no later session files it again.
      // A part refused is given up as one out of the offset's reach (the
      // kernel keeps the reach); the days of one unanswered are set aside,
      // each tried again by the next sessions.
      if (stopped == -15) {
        const int given = ProfileJobsDone(dev, 0, reached);
        DLLMessage(MSG_WARNING, "Read class 17: с %s до %s часть отклонена счётчиком, заданий снято: %d\n",
                   Time("%x %X", walkFrom).c_str(), Time("%x %X", reached).c_str(), given);
        KeepProfileWalk(dev, reached, last);
      } else {
        uint32_t to = Reduce(walkFrom, 1, 0);
        for (uint32_t t = to; t < reached; t = Reduce(t + 36 * 3600, 1, 0)) {
          if (!walk_aside::Holds(older, t) && !walk_aside::SetAside(this, dev, t, stopped)) break;
          to = Reduce(t + 36 * 3600, 1, 0);
        }
        // The list full: the pointer stops at the first day not set aside.
        KeepProfileWalk(dev, 0, to >= reached ? last : to);
      }
    } else if (reached <= walkFrom) {
      // Every interval from the pointer up to the last mark is filed.
      KeepProfileWalk(dev, 0, last);
    }
    AsideEnd(dev);
  }
  // An older part unanswered: what came whole is filed, the rest stays due,
  // and the caller is told. A walk from the pointer set its days aside (or
  // counted their try) and goes on: nothing is lost, and the session ends
  // -12 naming them (AsideEnd), not with the silence's code.
  if (stopped && stopped != -15) {
    if (!fromPointer) return SesErr(stopped, "нет ответа");
    DLLMessage(MSG_INFO, "Read class 17: часть не получена (%d), её дни отложены\n", stopped);
  }
  return 1;
}
