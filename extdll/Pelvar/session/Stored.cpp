// Step 4 of a meter session: the stored values (archives, load profiles,
// billing history, logbooks) of the electricity and DLMS meters, by the
// meter's internal type; with kernel jobs through the job queue, without
// them from the read pointer up to now.
#include <algorithm>
#include <cstring>
#include <map>
#include <string>

#include "../MemInd.h"
#include "../PelvarNames.h"
#include "../lgz/Lgz.h"
#include "../readout/Obis.h"
#include "Steps.h"

using steps::JobLoop;
using steps::Now;
using steps::Obis;
using steps::Ok;
using steps::Reduce;

namespace {

void EndOfJobs(PelvarDriver* d, _devdef* dev, PelvarPlc* p) {
  steps::ClearJobs(d, p);
  steps::SetReq(d, dev, 0, REQ_CUR);
}

// The furthest day back (counted from today) that the older ELVIN load
// profile names.
constexpr int kElvinOldestDay = 70;

// The days (their starts, each with the jobs of its profile given up, -1
// for a walk's day) whose older-form profile lies further back than the
// meter names: not asked, nothing filed for them. Said once the step
// ended, one line for each run of days in a row.
void ElvinTooFar(PelvarDriver* d, const std::map<uint32_t, int>& days) {
  for (auto it = days.begin(); it != days.end();) {
    const uint32_t from = it->first;
    uint32_t until = from;
    int given = 0;
    bool jobs = false;
    do {
      if (it->second >= 0) {
        jobs = true;
        given += it->second;
      }
      until = Reduce(it->first, 1, 1);
      ++it;
    } while (it != days.end() && it->first == until);
    const std::string a = walk_aside::DayText(from), b = walk_aside::DayText(until);
    if (jobs)
      d->DLLMessage(MSG_INFO, "ГН с %s до %s: дальше %d суток счётчик не называет, не прочитан, заданий снято: %d\n",
                    a.c_str(), b.c_str(), kElvinOldestDay, given);
    else
      d->DLLMessage(MSG_INFO, "ГН с %s до %s: дальше %d суток счётчик не называет, не прочитан\n", a.c_str(),
                    b.c_str(), kElvinOldestDay);
  }
}

// paramFailed: a parameter-profile read of the step failed; the others,
// which the same read would serve, stay due unasked.
// tooFar: the days whose older-form profile jobs were given up (ElvinTooFar).
int ElvinJob(PelvarDriver* d, _devdef* dev, PelvarPlc* p, const QueEntry& q, int r, bool* paramFailed,
             std::map<uint32_t, int>* tooFar) {
  const uint32_t o = p->elvinOptions;
  const uint32_t key = MemInd2Key(q.id);
  const uint32_t reg = MemInd2Reg(q.id);
  // A current-value job (time 1) or one after the meter's clock asks the
  // period running on the meter; days are counted back from its today.
  const uint32_t now = steps::MeterNow(d, dev);
  if (reg == 0x80) {
    const uint32_t day = steps::JobDay(d, dev, q.time, 1);
    if (!(o & 0x02) && steps::Index(now, 1) - steps::Index(day, 1) > kElvinOldestDay) {
      // The older profile names no day further back: the day's profile
      // jobs can never be served, so they are given up, said.
      int& given = (*tooFar)[day];
      for (uint32_t i = 0; i <= 4; ++i) given += d->QueDelAllPeriod(dev, Key2MemInd(0x80u << 16 | i, 1), day, 1);
      return jobs::kNoVerdict;
    }
    const int x = (o & 0x02) ? d->ReadLP_ElvinNew(dev, day) : d->ReadLP_Elvin(dev, day);
    // A job of a half hour still being filled (or to come) stays due: not
    // served by the day's read.
    return x > 0 && q.time > 1 && steps::StillDue(p, q) ? int{jobs::kSetAside} : x;
  }
  if ((q.id >> 16) == 0x0220) {
    if (*paramFailed) return jobs::kSetAside;
    const int x = d->ReadLP_ElvinPar(dev, steps::JobTime(d, dev, q.time, 1));
    *paramFailed = x <= 0;
    return x;
  }
  const pelvarnames* row = GetPelvarName(1, key);
  if (!row) return r;
  if (row->period != 0 && q.time != 1) {
    const int n = steps::Index(now, row->period) - steps::Index(steps::JobTime(d, dev, q.time, row->period), row->period);
    r = d->ReadData(dev, reg, n, 0);
    if (r > 0 && (o & 0x08) && (reg == 0x40 || reg == 0x50)) r = d->ReadData(dev, reg + 4, n, 0);
    return r;
  }
  switch (reg) {
    case 0x40: case 0x50: return d->ReadData(dev, reg, 0, 0);
    case 0: case 0x10: case 0x20: return d->ReadData(dev, reg, -1, 0);
    case 0xC0: return d->ReadData(dev, (o & 0x10) ? 0xC0 : 0xD0, -1, 0);
    case 0xE108: return d->GetMultimeter(dev);
    default: return r;
  }
}

int Elvin(PelvarDriver* d, _devdef* dev, PelvarPlc* p, int r) {
  const uint32_t o = p->elvinOptions;
  if (steps::KernelJobs(d, p)) {
    // Within the bound of its longest request, the parameter profile's.
    bool paramFailed = false;
    std::map<uint32_t, int> tooFar;
    r = JobLoop(
        d, p, r, [&](const QueEntry& q) { return ElvinJob(d, dev, p, q, r, &paramFailed, &tooFar); },
        steps::Ms(d->ElvinParamTries(static_cast<uint32_t>(dev->RESP)).Total()));
    ElvinTooFar(d, tooFar);
    EndOfJobs(d, dev, p);
    return r;
  }
  if (o & 0x04) return r;
  // The monthly registers and the power journal first: no day series.
  for (int k = 1; k <= 2 && r > 0; ++k) {
    r = d->ReadData(dev, 0x50, k, 0);
    if (r > 0) r = d->ReadData(dev, (o & 0x10) ? 0xC0 : 0xD0, -1, 0);
  }
  const bool fresh = (o & 0x02) != 0;
  if (!fresh && r == -15) r = 1;
  if (r <= 0) return r;
  // The days from the read pointer, oldest first, walked as the other day
  // walks: a day in parts, one reader call each (its daily register, with
  // option 0x08 the pair at its start, its load profile, with option 0x100
  // its parameter profile), within the bound of the job step; one whose part
  // failed is set aside, and the pointer moves past each part read. The
  // registers name a past day by how many days back it lies from the
  // meter's today (its clock, not the computer's): today has no
  // archive record yet (its profile so far is read), and the older profile
  // names no day further back than 70: that day's profile is not asked, the
  // log says so (ElvinTooFar) and the pointer moves past the day once its
  // other parts were read. A record or profile the meter does not keep
  // (NAK) is none to read.
  enum Part { kDayRegister, kStartOfDay, kStartOfMonth, kProfile, kParams };
  const auto index = [&](uint32_t t) { return steps::Index(steps::MeterNow(d, dev), 1) - steps::Index(t, 1); };
  const auto partsOf = [&](uint32_t t) {
    std::vector<Part> parts;
    if (index(t) > 0) parts.push_back(kDayRegister);
    if (index(t) > 0 && (o & 0x08)) parts.insert(parts.end(), {kStartOfDay, kStartOfMonth});
    parts.push_back(kProfile);
    if (o & 0x100) parts.push_back(kParams);
    return parts;
  };
  // The days whose older-form profile lies further back than the meter
  // names: not asked, and said once the walk ended (its other parts are
  // read as any day's, and the pointer moves past the day).
  std::map<uint32_t, int> tooFar;
  LineBound bound(*d, steps::Ms(d->ElvinParamTries(static_cast<uint32_t>(dev->RESP)).Total()));
  const int walk = steps::PartWalk(
      d, dev, bound, r, [&](uint32_t t) { return static_cast<int>(partsOf(t).size()); },
      [&](uint32_t t, int k) {
        const int n = index(t);
        const Part part = partsOf(t)[static_cast<size_t>(k)];
        if (part == kDayRegister || part == kStartOfDay || part == kStartOfMonth) {
          const int x = d->ReadData(dev, part == kDayRegister ? 0x40 : part == kStartOfDay ? 0x44 : 0x54, n, 0);
          return x == -15 ? 1 : x;
        }
        if (part == kParams) return d->ReadLP_ElvinParDay(dev, t);
        if (!fresh && n > kElvinOldestDay) {
          tooFar.emplace(Reduce(t, 1, 0), -1);
          return 1;
        }
        const int x = fresh ? d->ReadLP_ElvinNew(dev, t) : d->ReadLP_Elvin(dev, t);
        if (x != -15) return x;
        d->DLLMessage(MSG_INFO, "NAK : вероятно ГН отсутсвует\n");
        return 1;
      });
  ElvinTooFar(d, tooFar);
  return walk;
}

int Indigo(PelvarDriver* d, _devdef* dev, PelvarPlc* p, int r) {
  const uint32_t mask = p->groupMask;
  const int H = (mask & 0x40) ? std::clamp(p->indigoHist, 0, 16) : 0;
  if (mask & 0x01) r = d->ReadData(dev, 0xE400, -1, 0);
  for (int i = 0; i <= H && r > 0; ++i)
    if ((r = d->ReadData(dev, 0xCE00 + i, -1, 0)) == -17) {
      r = 1;
      break;
    }
  for (int i = 0; i <= H; ++i) {
    if (r <= 0) return r;
    if (mask & 0x02) r = d->ReadData(dev, 0xCA00 + i, -1, 0);
    if (r > 0 && (mask & 0x04) && i > 0) r = d->ReadData(dev, 0xCB00 + i, -1, 0);
    if (r > 0 && (mask & 0x08)) r = d->ReadData(dev, 0xCC00 + i, -1, 0);
    if (r > 0 && (mask & 0x10)) r = d->ReadData(dev, 0xCD00 + i, -1, 0);
  }
  if (r <= 0 || !(mask & 0x20)) return r;
  // The profile is read from the read pointer, with kernel jobs as without
  // them: walked day by day as the other day walks, within the bound of a
  // day in programming mode, the pointer moved past each day read that was
  // over on the meter's clock, so that the next session goes on after it.
  // A day is read with every channel, whatever channels the jobs name: the
  // pointer passes it for all of them.
  LineBound bound(*d, steps::ProgDayRowMs(d, dev));
  return steps::DayWalk(d, dev, bound, Reduce(d->ReadPointer(dev), 1, 0), 1, r,
                        [&](uint32_t t) { return d->ReadLoad(dev, t, true); });
}

// A profile job stamped after the meter's clock as its day's request went
// out: its record is not written yet, so the job stays due (said).
void NotWritten(PelvarDriver* d, uint32_t stamp) {
  d->DLLMessage(MSG_INFO, "Интервал ГН до %s не закончился на часах счётчика при запросе, задание остаётся\n",
                walk_aside::DayText(stamp).c_str());
}

// A dated profile job after its day's read that succeeded (begun at `begun`
// on the meter's clock): one whose interval ended after that (a record
// stamped at its interval's end: its time; one dated at its interval's
// start: its time and `length` seconds) and whose record the read did not
// file stays due, set aside; the others as the read ended.
int ProfileVerdict(PelvarDriver* d, PelvarPlc* p, const QueEntry& q, uint32_t begun, int x, uint32_t length = 0) {
  const uint64_t end = uint64_t{q.time} + length;
  if (x <= 0 || q.time <= 1 || end <= begun || !steps::StillDue(p, q)) return x;
  NotWritten(d, static_cast<uint32_t>(std::min<uint64_t>(end, UINT32_MAX)));
  return jobs::kSetAside;
}

// Types 4, 9, 52 and 120: Landis+Gyr profiles by day, in programming mode.
int LandisGyr(PelvarDriver* d, _devdef* dev, PelvarPlc* p, int r) {
  const bool zmb = p->type == 4;
  const auto clockRead = [&] {
    if (zmb && r > 0 && !p->clockKnown && dev->PASSW[0]) r = d->ReadData(dev, 0xC003, -1, 2);
  };
  if (!steps::KernelJobs(d, p)) {
    // Day by day from the read pointer, as the other day walks: the step
    // (its opening included) within the bound of a day in programming mode,
    // the pointer moved past each day read (with FLAGS 4 past both days of
    // a request when the second was over as it went out), a failed day set
    // aside; the logbook once the walk got through.
    LineBound bound(*d, steps::ProgDayRowMs(d, dev));
    if (!steps::ProgMode(p) && (r = steps::Reopen(d, dev, p)) <= 0) return r;
    const uint32_t from = d->ReadPointer(dev);
    r = steps::DayWalk(d, dev, bound, from, 1, r, [&](uint32_t t) {
      const uint32_t begun = steps::MeterNow(d, dev), next = Reduce(t, 1, 1);
      const int x = d->ReadLP_LG(dev, t, next, 1);
      // An answer that came in part: the day stays due.
      if (x == PelvarDriver::kPartRead) d->unended = true;
      if (x > 0 && (p->FLAGS & 4)) steps::PastDay(d, dev, Reduce(t, 1, 2), begun);
      return x;
    });
    // The logbook once the walk got through (a walk that ended 0, silent,
    // failed: no later read hides it); one the bound left (today's read
    // cut, the walk done) ends the step -12.
    if (!zmb && r > 0) r = steps::Logbooks(d, dev, bound, from, {98});
    clockRead();
    return r;
  }
  if (zmb)
    steps::DropJobs(d, p, [](uint32_t id) { return id > 100; });
  else
    steps::DropJobs(d, p, [](uint32_t id) { return static_cast<int32_t>(id) > 100; });
  d->QuePack(dev);
  std::vector<QueEntry> list = p->jobs.Snapshot(true);
  if (list.empty()) return r;
  // The step (its opening included) holds the line no longer than a day in
  // programming mode; the days it left are said, and stay due.
  bool cut = false;
  {
    LineBound bound(*d, steps::ProgDayRowMs(d, dev));
    if (!steps::ProgMode(p) && (r = steps::Reopen(d, dev, p)) <= 0) return r;
    for (size_t i = 0; i < list.size() && r >= 0 && !bound.Passed(); ++i) {
      const QueEntry q = list[i];
      if (q.time == 0) continue;
      // The logbook's jobs read channel 98, the others the load profile: a
      // day's read serves the jobs of its own channel only.
      const auto channelOf = [&](uint32_t id) { return !zmb && (id == 0xFFFFFFA1u || id == 90) ? 98 : 1; };
      const int channel = channelOf(q.id);
      // A current-value job (time 1) or one after the meter's clock reads
      // the meter's today.
      const uint32_t t = steps::JobTime(d, dev, q.time, 1);
      const uint32_t begun = steps::MeterNow(d, dev);
      r = d->ReadLP_LG(dev, t, Reduce(t, 1, 1), channel);
      // Only a day read whole is done: one read in part, failed or not ended
      // stays due. Of a day read whole, the jobs whose records the meter had
      // written as the request went out (a record is stamped at its
      // interval's end) and the current-value jobs are done; a job stamped
      // after the meter's clock then stays due, its record not written yet.
      const uint32_t day = Reduce(t, 1, 0);
      const auto ofDay = [&](const QueEntry& e) {
        return e.time && channelOf(e.id) == channel && steps::JobDay(d, dev, e.time, 1) == day;
      };
      if (r > 0)
        for (const QueEntry& e : p->jobs.Snapshot(true)) {
          if (e.time == 0 || !ofDay(e)) continue;
          if (e.time == 1 || e.time <= begun)
            d->QueDel(dev, e.id, e.time);
          else
            NotWritten(d, e.time);
        }
      for (QueEntry& e : list)
        if (ofDay(e)) e.time = 0;
    }
    // Cut by the bound, whatever the last read gave: the bound's end.
    cut = bound.Passed();
  }
  if (cut) return steps::JobsBoundReached(d, p, r);
  clockRead();
  return steps::JobsLeft(d, p, r);
}

int Lzqjxc(PelvarDriver* d, _devdef* dev, PelvarPlc* p, int r) {
  if (!steps::ProgMode(p) && (r = steps::Reopen(d, dev, p)) <= 0) return r;
  d->QuePack(dev);
  // Without kernel jobs the meter is opened once more as well.
  if ((p->jobs.Count() || !steps::KernelJobs(d, p)) && (r = steps::Reopen(d, dev, p)) <= 0) return r;
  if (!steps::KernelJobs(d, p)) {
    // The days from the read pointer, as the other day walks, each in two
    // parts, its profiles 1 and 2, one request each, within the bound of a
    // day in programming mode: the pointer moves past each part read of a
    // day that was over on the meter's clock, so the next session goes on
    // with the next part; a day whose profile failed is set aside, and one
    // whose answer came in part stays due. With FLAGS 4 a request asks two
    // days: once both profiles of a day were asked in this session, the
    // pointer moves past the second day too when it was over as the first
    // request went out, and the walk goes on after it. The logbooks (98,
    // 200, 210, 211) once the walk got through, within the same bound.
    LineBound bound(*d, steps::ProgDayRowMs(d, dev));
    const uint32_t from = d->ReadPointer(dev);
    uint32_t firstOf = 1, firstBegun = 0;  // the day whose profile 1 this session asked, and when
    r = steps::PartWalk(
        d, dev, bound, r, [](uint32_t) { return 2; },
        [&](uint32_t t, int k) {
          const uint32_t begun = steps::MeterNow(d, dev);
          const int x = d->ReadLP_LG(dev, t, Reduce(t, 1, 1), k + 1);
          if (x == PelvarDriver::kPartRead) d->unended = true;
          if (x > 0 && k == 0) {
            firstOf = t;
            firstBegun = begun;
          }
          if (x > 0 && k == 1 && firstOf == t && (p->FLAGS & 4)) steps::PastDay(d, dev, Reduce(t, 1, 2), firstBegun);
          return x;
        });
    if (r > 0) r = steps::Logbooks(d, dev, bound, from, {98, 200, 210, 211});
    return r;
  }
  steps::DropJobs(d, p, [](uint32_t id) { return id > 100; });
  // The profile days (by channel) read whole in this step, each with the
  // meter's time its request went out at: a later job of such a day is
  // served by that read, not asked again.
  std::map<std::pair<uint32_t, int>, uint32_t> read;
  return JobLoop(d, p, r, [&](const QueEntry& q) {
    if (q.id == 95) {
      // A readout that came in part and was let pass serves no job.
      p->readoutInPart = false;
      const int x = d->OpenDev(dev, '7');
      return x > 0 && p->readoutInPart ? int{jobs::kSetAside} : x;
    }
    int c = 1;
    switch (q.id) {
      case 97: c = 2; break;
      case 90: c = 98; break;
      case 92: c = 200; break;
      case 93: c = 210; break;
      case 94: c = 211; break;
      default: break;
    }
    const uint32_t t = steps::JobTime(d, dev, q.time, 1);
    if (c > 2) return d->ReadLP_LG(dev, t, Reduce(t, 1, 1), c);
    const auto key = std::make_pair(Reduce(t, 1, 0), c);
    if (const auto it = read.find(key); it != read.end()) return ProfileVerdict(d, p, q, it->second, 1);
    const uint32_t begun = steps::MeterNow(d, dev);
    const int x = d->ReadLP_LG(dev, t, Reduce(t, 1, 1), c);
    if (x > 0 && !d->unended) read.emplace(key, begun);
    return ProfileVerdict(d, p, q, begun, x);
  }, steps::ProgDayRowMs(d, dev));
}

// One request of the A1700 covers every day from the read pointer: once
// it was read, the pointer moves past the days that were over on the
// meter's clock when it went out (today is asked again next time). A
// request the step's bound cut moves it past the days that came whole and
// were filed, so that the next session asks fewer days and the walk reaches
// today; the step then ends -12 "bound reached, N days from <day> left",
// unless only the meter's today was left (read again next session anyway).
int A1700Walk(PelvarDriver* d, _devdef* dev, PelvarPlc* p, const LineBound& bound, uint32_t from, int r) {
  if (from >= Now()) return r;
  const uint32_t begun = steps::MeterNow(d, dev);
  r = d->ReadLP_A1140(dev, from);
  if (r > 0) {
    steps::PastDay(d, dev, Reduce(begun, 1, 0), begun);
    return r;
  }
  if (!bound.Passed()) return r;
  uint32_t left = Reduce(from, 1, 0);
  if (p->profileFiledTo > left && steps::PastDay(d, dev, p->profileFiledTo, begun)) left = p->profileFiledTo;
  if (Reduce(left, 1, 1) > begun) return steps::TodayCut(d, left, 1);
  return steps::BoundReached(d, dev, left, Now(), 1);
}

// An A1140 step holds the line no longer than a day in programming mode,
// an A1700's no longer than its row (its billing sets and one request of
// up to 999 blocks).
int Elster(PelvarDriver* d, _devdef* dev, PelvarPlc* p, int r) {
  const uint32_t row = p->type == 39 ? steps::ProgDayRowMs(d, dev) : steps::A1700RowMs(d, dev);
  LineBound bound(*d, row);
  if (steps::KernelJobs(d, p)) {
    // A request the bound cut served the jobs of the days that came whole;
    // the others stay due (JobLoop).
    // The profile days read whole in this step, each with the meter's time
    // its request went out at: a later job of such a day is served by that
    // read, not asked again.
    std::map<uint32_t, uint32_t> read;
    r = JobLoop(d, p, r, [&](const QueEntry& q) {
      const uint32_t x = q.id / 100;
      if (x == 5500) {
        const uint32_t t = steps::JobTime(d, dev, q.time, 1), day = Reduce(t, 1, 0);
        // A job is dated at its interval's start: its record is written at
        // the interval's end, a period (as the day's records told it) later.
        const auto length = [&] { return uint32_t{p->profilePeriod}; };
        if (const auto it = read.find(day); it != read.end()) return ProfileVerdict(d, p, q, it->second, 1, length());
        const uint32_t begun = steps::MeterNow(d, dev);
        const int y = d->ReadLP_A1140(dev, t);
        if (y > 0 && !d->unended) read.emplace(day, begun);
        return ProfileVerdict(d, p, q, begun, y, length());
      }
      if (x == 543000) return d->ReadHist_A1140(dev);
      return d->ReadData(dev, x, 0x40, '1');
    }, row);
    d->QuePack(dev);
    EndOfJobs(d, dev, p);
    return r;
  }
  r = d->ReadHist_A1140(dev);
  // An A1700 history the bound cut leaves every day of the walk due.
  if (r <= 0 && p->type == 41 && bound.Passed())
    return steps::BoundReached(d, dev, Reduce(d->ReadPointer(dev), 1, 0), Now(), 1);
  if (r <= 0) return r;
  const uint32_t from = d->ReadPointer(dev);
  if (p->type == 41) return A1700Walk(d, dev, p, bound, from, r);
  return steps::DayWalk(d, dev, bound, from, 1, r, [&](uint32_t t) { return d->ReadLP_A1140(dev, t); });
}

bool SameAE(const unsigned char* a, const unsigned char* b) { return memcmp(a, b, 5) == 0; }

int Sl7000(PelvarDriver* d, _devdef* dev, PelvarPlc* p, int r) {
  r = d->ReadDlms(dev, Obis(0, 0, 99, 128, 1, 255).data(), 7, 2);
  if (r > 0) r = d->ReadDlms(dev, Obis(0, 0, 99, 129, 1, 255).data(), 7, 2);
  if (r > 0 || r == -18) {
    r = d->ReadDlms(dev, Obis(0, 0, 136, 0, 1, 255).data(), 1, 2);
    if (r > 0) r = d->ReadDlms(dev, Obis(0, 0, 136, 1, 1, 255).data(), 1, 2);
  }
  if (r == -18) r = 1;
  if (r <= 0) return r;
  if (steps::KernelJobs(d, p)) {
    r = JobLoop(d, p, r, [&](const QueEntry& q) {
      unsigned char o[6];
      if (!Memind2Cosem(q.id, o)) return r;
      const unsigned char lp1[5] = {0, 0, 99, 1, 0}, lp2[5] = {0, 0, 99, 2, 0}, hist[5] = {0, 1, 98, 1, 0},
                          book[5] = {0, 0, 99, 98, 0};
      // A profile day by the job's time: a current-value job (time 1) or one
      // after the meter's clock reads the meter's today.
      const uint32_t day = steps::JobTime(d, dev, q.time, 1);
      // A dated job whose interval was not over on the meter's clock stays
      // due after its day's read: not served.
      const auto verdict = [&](int x) {
        return x > 0 && q.time > 1 && steps::StillDue(p, q) ? int{jobs::kSetAside} : x;
      };
      if (SameAE(o, lp1) || SameAE(o, lp2)) return verdict(d->ReadLP_SL7000(dev, day, o[3] - 1));
      if (SameAE(o, hist)) return d->ReadHist_SL7000(dev, q.time);
      if (SameAE(o, book)) return d->ReadLogBook_SL7000(dev);
      // A capture object of a load profile: the profile's day first. Its
      // jobs are done whatever it gave, so a day it failed is no success
      // of the job: the step ends with that failure.
      int profile = 1;
      for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < std::clamp(p->lpChannels[ch], 0, 8); ++i)
          if (SameAE(o, p->lpChannel[ch][i].ln)) {
            const int x = d->ReadLP_SL7000(dev, day, ch);
            if (x <= 0 && profile > 0) profile = x;
            break;
          }
      const int x = o[2] == 98 ? d->ReadDlms(dev, o, 7, 2) : d->ReadDlms(dev, o, 3, 0);
      return profile > 0 ? verdict(x) : profile;
    }, steps::Ms(d->Sl7000DayTries(2 * static_cast<uint32_t>(dev->RESP), p->FLAGS & 4).Total()));
    EndOfJobs(d, dev, p);
    return r;
  }
  d->DLLMessage(MSG_INFO, "Чтение сохраненных данных\n");
  for (const Obis& o : {Obis(1, 1, 98, 134, 3, 255), Obis(1, 1, 98, 135, 1, 255), Obis(1, 1, 98, 135, 2, 255),
                        Obis(0, 0, 98, 135, 4, 255)})
    if (r > 0 && (r = d->ReadDlms(dev, o.data(), 7, 2)) == -18) r = 1;
  if (r > 0) r = d->ReadLogBook_SL7000(dev);
  const uint32_t from = d->ReadPointer(dev);
  if (r > 0) r = d->ReadHist_SL7000(dev, from);
  if (r <= 0) return r;
  // The load profiles' days from the read pointer, each in two parts (its
  // profiles 1 and 2), walked as the other days read in parts: a day is
  // read once both profiles were, and one whose profile failed (either) is
  // set aside. The step holds the line no longer than a day's row (two days
  // with FLAGS 4); no profile is asked once the bound passed.
  LineBound bound(*d, steps::Ms(d->Sl7000DayTries(2 * static_cast<uint32_t>(dev->RESP), p->FLAGS & 4).Total()));
  // With FLAGS 4 a request asks two days: once both profiles of a day were
  // read in this session, the pointer moves past both days when the second
  // was over as the first request went out, and the walk goes on after it.
  uint32_t firstOf = 1, firstBegun = 0;  // the day whose profile 1 this session read, and when
  return steps::PartWalk(d, dev, bound, r, [](uint32_t) { return 2; }, [&](uint32_t t, int k) {
    const uint32_t day = Reduce(t, 1, 0), begun = steps::MeterNow(d, dev);
    const int x = d->ReadLP_SL7000(dev, day, k);
    if (x > 0 && k == 0) {
      firstOf = day;
      firstBegun = begun;
    }
    if (x > 0 && k == 1 && firstOf == day && (p->FLAGS & 4)) steps::PastDay(d, dev, Reduce(day, 1, 2), firstBegun);
    return x;
  });
}

int Nik(PelvarDriver* d, _devdef* dev, PelvarPlc* p, int r) {
  const auto nik = [&](const Obis& o) { return d->ReadNIK(dev, o.data(), 3, 2); };
  if (steps::KernelJobs(d, p)) {
    d->DLLMessage(MSG_INFO, "Чтение данных по КартеОпроса (%d элем)\n", static_cast<int>(p->jobs.Count()));
    bool p7 = false, p8 = false;
    {
      ExtLock g(d, __LINE__);
      p7 = p->jobs.FindMID(Cosem2Memind(1, 1, 98, 128, 1, 255), false) >= 0;
      p8 = p->jobs.FindMID(Cosem2Memind(255, 255, 98, 133, 2, 255), false) >= 0;
    }
    r = JobLoop(d, p, r, [&](const QueEntry& q) {
      unsigned char o[6];
      if (!Memind2Cosem(q.id, o)) return r;
      if (o[0] == 1 && o[1] == 0) {
        // Counted back from the meter's today; a current-value job or one
        // after the meter's clock asks the running day or month.
        const uint32_t now = steps::MeterNow(d, dev), t = steps::JobTime(d, dev, q.time, 1);
        int f = o[5];
        switch (o[3]) {
          case 9: f = steps::Index(now, 2) - steps::Index(t, 2); break;
          case 29: f = steps::Index(now, 1) - steps::Index(t, 1) + 1; break;
          case 10: f = steps::Index(now, 1) - steps::Index(t, 1); break;
          case 7: case 8:
            if (o[3] == 7 ? p7 : p8) {
              d->QueDel(dev, q.id, q.time);
              return int{jobs::kNoVerdict};
            }
            if (o[3] == 7) f = 0;
            break;
          default: break;
        }
        // The storage index is one byte: a day or month further back (or
        // ahead) than it can name is not read, lest index 0 (now) be.
        if (f < 0 || f > 255) {
          d->QueDel(dev, q.id, q.time);
          return int{jobs::kNoVerdict};
        }
        o[5] = static_cast<unsigned char>(f);
      }
      d->DLLMessage(MSG_INFO, "a[5] = %d\n", o[5]);
      const int x = d->ReadNIK(dev, o, 3, 2);
      // A profile day's job of a slot that had not ended stays due: not
      // served by the day's read.
      if (Ok(x) && o[0] == 1 && o[3] == 29 && o[4] != 255 && q.time > 1 && steps::StillDue(p, q))
        return int{jobs::kSetAside};
      return Ok(x) ? 1 : x;
    }, steps::Ms(d->NikReadTries(static_cast<uint32_t>(dev->RESP), p->TRYCONN).Total()));
    ExtLock g(d, __LINE__);
    p->jobs.Destroy();
    return r;
  }
  d->DLLMessage(MSG_INFO, "Чтение сохранённых данных\n");
  // The days from the read pointer, walked as the IEC 1142 days are: a day
  // in parts, one register each (an absent one counts as read), within the
  // bound of one read's row; one whose register failed is set aside. Today
  // is not stored yet, and a day further back than the one-byte storage
  // index names is not asked, lest index 0 (today) be.
  if (!Ok(r)) return r;
  const int n = std::max(p->nikTariffs, -1);  // -1: no tariff register, the profile day alone
  const int lastC = p->type == 38 ? 4 : 1;
  const int parts = p->type == 55 ? 4 * (n + 1) + 1 : lastC * 6;
  LineBound bound(*d, steps::Ms(d->NikReadTries(static_cast<uint32_t>(dev->RESP), p->TRYCONN).Total()));
  const auto index = [&](uint32_t t) { return steps::Index(steps::MeterNow(d, dev), 1) - steps::Index(t, 1); };
  const auto named = [&](uint32_t t) { return index(t) > 0 && index(t) <= 255; };
  const auto dayParts = [&](uint32_t t) { return named(t) ? parts : 1; };
  const int walk = steps::PartWalk(d, dev, bound, 1, dayParts, [&](uint32_t t, int k) {
    if (!named(t)) return 1;
    const int f = index(t);
    int x;
    if (p->type == 55) {
      static const int kChannels[] = {1, 2, 5, 8};
      x = k < parts - 1 ? nik(Obis(1, 0, kChannels[k / (n + 1)], 10, k % (n + 1), f)) : nik(Obis(1, 0, 1, 29, 0, f));
    } else {
      const int c = 1 + k / 6, e = k % 6;
      x = e < 5 ? nik(Obis(1, 0, c, 10, e, f)) : nik(Obis(1, 0, c, 29, 0, f));
    }
    return Ok(x) ? 1 : x;
  });
  if (walk <= 0 && walk != steps::kBoundReached) return walk;
  // The event log after the walk, within its bound: one the bound left (the
  // walk done, today's cut) ends the step -12, not successful.
  if (bound.Passed()) return walk > 0 ? steps::LogbooksLeft(d, dev, 1) : walk;
  const int x = nik(Obis(0, 0, 99, 98, 0, 255));
  if (!Ok(x)) return x;
  return walk;
}

}  // namespace

int PelvarDriver::StoredValues(_devdef* dev, int r) {
  PelvarPlc* p = Plc(dev);
  if (!p) return r;
  {
    // The stored values are read once a session: no day set aside was
    // tried in it yet.
    ExtLock g(this, __LINE__);
    p->asideSeen.clear();
  }
  steps::JobsFromLookBack(this, dev, p);
  switch (p->type) {
    case 1: return Elvin(this, dev, p, r);
    case 2: return Indigo(this, dev, p, r);
    case 3: return Sl7000(this, dev, p, r);
    case 4: case 9: case 52: case 120: return LandisGyr(this, dev, p, r);
    case 10:
      // The load profile's day walk, then the event log once it got through.
      return LgzStored(this, dev, ReadPointer(dev));
    case 38: case 51: case 55: return Nik(this, dev, p, r);
    case 39: case 41: return Elster(this, dev, p, r);
    case 42: return Lzqjxc(this, dev, p, r);
    default: return steps::StoredOther(this, dev, r);
  }
}
