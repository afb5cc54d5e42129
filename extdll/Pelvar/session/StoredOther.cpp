// Step 4 of the IEC 1142 meters, the readout meters, the gas correctors and
// the other device families: their own jobs queued where the kernel sent
// none, then the job queue worked through.
#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "../MemInd.h"
#include "../PelvarNames.h"
#include "Steps.h"
#include "times.h"

using steps::JobLoop;
using steps::Now;
using steps::Ok;
using steps::Reduce;

namespace {

int EpqsEvents(PelvarDriver* d, _devdef* dev, PelvarPlc* p, const LineBound& share);

int EpqsJob(PelvarDriver* d, _devdef* dev, const QueEntry& q, int r) {
  // Days and months count back from the meter's clock; a job after it has
  // nothing stored yet.
  const uint32_t now = steps::MeterNow(d, dev);
  const uint32_t g = q.id / 100, s = q.id % 100;
  if (q.time > 1) {
    // A dated job of a profile interval, a day's or a month's energy whose
    // period is not over on the meter's clock: nothing final is stored for
    // it yet. Not asked, it stays due.
    const PelvarPlc* p = PelvarDriver::Plc(dev);
    uint32_t end = 0;
    if (g == 16 && p->profilePeriod) end = q.time + p->profilePeriod;
    if (g == 64 && p->freePeriod) end = q.time + p->freePeriod;
    if (g == 49) end = Reduce(q.time, 1, 1);
    if (g == 33) end = Reduce(q.time, 2, 1);
    if (end > now) {
      d->DLLMessage(MSG_INFO, "Период с %s не закончился на часах счётчика при запросе, задание остаётся\n",
                    walk_aside::DayText(q.time).c_str());
      return int{jobs::kSetAside};
    }
    if (q.time > now) {
      d->QueDel(dev, q.id, q.time);
      return r;
    }
  }
  // A current-value job (time 0 or 1) asks the running day and month.
  const uint32_t t = steps::JobDay(d, dev, q.time, 1);
  const int dd = steps::Index(now, 1) - steps::Index(t, 1);
  const int mm = steps::Index(now, 2) - steps::Index(t, 2);
  const auto iec = [&](int code, int a, int b) { return d->IEC1142Data(dev, code, a, b); };
  switch (g) {
    case 16: case 64: {
      // The day goes out as one byte: a day it cannot name is not read,
      // lest the meter take it for another.
      if (dd > 255) {
        d->QueDel(dev, q.id, q.time);
        return r;
      }
      const int first = g == 16 ? 0x10 : 0x40;
      if (s != 0) return iec(g == 16 ? s : s - 1, dd, -1);
      int x = 1;  // a series of its own, whatever the job before gave
      for (int code = first; code < first + 16 && Ok(x); ++code) x = iec(code, dd, -1);
      return x;
    }
    case 32: case 33: case 49: case 58: case 47: {
      const int base = g == 32 ? mm + 1 : g == 33 ? mm : g == 47 ? 0 : dd;
      const int code = g == 47 ? 0x20 : static_cast<int>(g);
      const auto one = [&](int j) {
        const uint16_t w = static_cast<uint16_t>(base * 8 + j);
        return iec(code, w >> 8, w & 0xFF);
      };
      if (s != 0) return one((s / 10) % 8);
      int x = 1;
      for (int j = 0; j < 8 && Ok(x); ++j) x = one(j);
      return x;
    }
    case 80: {
      // The events of "now" (time 1) are those since the newest one read,
      // read and kept as the walk reads them (its share of the step), not
      // the whole look-back again in every session.
      if (q.time > 1) return iec(0x50, 0, -1);
      LineBound share(*d, d->LineLeft() / 2);
      return EpqsEvents(d, dev, PelvarDriver::Plc(dev), share);
    }
    case 112: return iec(0x70, 2, 0);
    case 144: return iec(0x90, 0, 0);
    default: return r;
  }
}

// The IEC 1142 and EPQS steps hold the line no longer than one request.
uint32_t Iec1142RowMs(PelvarDriver* d, _devdef* dev, PelvarPlc* p) {
  return steps::Ms(d->Iec1142RequestMs(static_cast<uint32_t>(std::max(dev->RESP, 0)), p->TRYCONN));
}

// The month of day t is read with its last day, and the current one with
// today.
bool MonthEnds(uint32_t t) { return Reduce(t, 1, 1) >= Reduce(t, 2, 1) || Reduce(t, 1, 1) > Now(); }

std::string Day(uint32_t t) {
  char text[32];
  FormatTime(text, "%d.%m.%Y %H:%M", t);
  return text;
}

// The EPQS events of a walk within their share of the step. The kernel
// keeps where the read got to ("EVENTS=" with the pointer, behind the
// values): the newest event read, and the events a share cut (from the
// pointer of then up to the oldest one read) with the record index to go
// on from. A session first goes on with those (older ones first, lest the
// meter's log drop them; the records newer than the oldest read are passed
// over), then reads the events newer than the newest read back to the
// pointer; a cut read is said and goes on in the next session, so no event
// the meter still holds is lost, and none is filed twice.
int EpqsEvents(PelvarDriver* d, _devdef* dev, PelvarPlc* p, const LineBound& share) {
  WalkEvents kept;
  {
    ExtLock g(d, __LINE__);
    kept = dev->walk.events;
  }
  WalkEvents next = kept;
  int events = 1;
  if (kept.next) {
    const uint32_t look = d->LookBackStart(dev);
    if (kept.to <= look) {
      d->DLLMessage(MSG_WARNING, "События с %s до %s не прочитаны: старше глубины опроса (MAXDAYS), пропущены\n",
                    Day(kept.from).c_str(), Day(kept.to).c_str());
      next.from = next.to = 0;
      next.next = 0;
    } else {
      const uint32_t from = std::max(kept.from, look);
      events = d->EpqsEventSeries(dev, from, from, kept.to, static_cast<int>(kept.next), Reduce(kept.to, 1, 0));
      if (events > 0) {
        d->DLLMessage(MSG_INFO, "События с %s до %s дочитаны\n", Day(from).c_str(), Day(kept.to).c_str());
        next.from = next.to = 0;
        next.next = 0;
      } else if (p->evNext && from < std::min(kept.to, p->evOldest)) {
        next.from = from;
        next.to = std::min(kept.to, p->evOldest);
        next.next = static_cast<uint32_t>(p->evNext);
      } else if (p->evNext) {
        // The read got back to its `from` before the block that failed:
        // nothing of it is left (a read from `from` to itself is none the
        // kernel would take), and the step goes on as after a whole read.
        events = 1;
        d->DLLMessage(MSG_INFO, "События с %s до %s дочитаны\n", Day(from).c_str(), Day(kept.to).c_str());
        next.from = next.to = 0;
        next.next = 0;
      }
    }
  }
  if (events > 0 && !next.next && !share.Passed()) {
    p->evWalk = true;
    events = d->IEC1142Data(dev, 0x50, 0, -1);
    p->evWalk = false;
    if (p->evBack && events <= 0) {
      // A read gone back from a mark after the meter's clock and cut: it is
      // not gone on with (its records reach into those written before the
      // clock was set back), the mark stays, and the next session reads
      // back again; what this one filed is filed again at its own times.
      p->evBack = 0;
    } else if (p->evBack) {
      // The newest event kept lay after the meter's clock: the read went
      // back to the meter's time and read every event written since the
      // clock was set back. The newest one read moves back to the newest
      // of those (none: to just before the meter's time when the read
      // began), from which the next session reads the events the meter
      // writes on.
      // The report names the newest event it was handed (EVBACK), so
      // that the kernel keeps the earlier one while that is still its own.
      const uint32_t was = next.top;
      // A clock of 0 or 1 is never read back from (the read refuses it); the
      // mark stays where it was rather than wrap past the epoch.
      next.top = p->evNewest ? p->evNewest : was && p->evClock > 2 ? p->evClock - 2 : was;
      if (was && next.top < was) {
        d->DLLMessage(MSG_WARNING, "Последнее прочитанное событие перенесено назад: %s -> %s\n", Day(was).c_str(),
                      Day(next.top).c_str());
        ExtLock g(d, __LINE__);
        if (!dev->walk.evBack) dev->walk.evBack = kept.top ? kept.top : was;
      }
    } else {
      next.top = std::max(next.top, p->evNewest);
      if (events <= 0 && p->evNext && p->evFrom < p->evOldest) {
        next.from = p->evFrom;
        next.to = p->evOldest;
        next.next = static_cast<uint32_t>(p->evNext);
      } else if (events <= 0 && p->evNext) {
        // The read got back to its `from` (an event at that very time)
        // before the block that failed: nothing of it is left, as after a
        // whole read.
        events = 1;
      }
    }
  }
  if (events <= 0 && share.Passed()) {
    // What the share did not reach is read in the next session.
    const uint32_t from = next.next ? next.from : p->evFrom, to = next.next ? next.to : p->evOldest;
    d->DLLMessage(MSG_WARNING,
                  "События с %s до %s не прочитаны: журнал длиннее доли шага, дочитываются в следующем сеансе\n",
                  Day(from).c_str(), Day(to).c_str());
  }
  if (next != kept) {
    {
      ExtLock g(d, __LINE__);
      dev->walk.events = next;
      dev->walk.hasEvents = true;
    }
    d->ReportWalk(dev);
  }
  return events;
}

int Epqs(PelvarDriver* d, _devdef* dev, PelvarPlc* p, int r) {
  if (p->PROTMODE != 21) return r;
  if (!steps::KernelJobs(d, p)) {
    // Without kernel jobs: the events back to the read pointer, then the
    // days from it in parts: the 16 profiles, the 16 free channels, the 8
    // daily energies, and with a month's last day (and today) its 8 end of
    // month and 8 monthly energies.
    LineBound bound(*d, Iec1142RowMs(d, dev, p));
    int events;
    {
      // The events come newest first and take at most half of the step, so
      // that a log longer than a session reads cannot hold the walk.
      LineBound share(*d, bound.Left() / 2);
      events = EpqsEvents(d, dev, p, share);
    }
    if (events <= 0 && bound.Passed()) return steps::BoundReached(d, dev, Reduce(d->ReadPointer(dev), 1, 0), Now(), 1);
    const auto ok = [](int x) { return Ok(x) ? 1 : x; };
    return steps::PartWalk(d, dev, bound, r, [](uint32_t t) { return MonthEnds(t) ? 56 : 40; },
                    [&](uint32_t t, int k) {
      // The index counts back on the meter's clock, as a job's does.
      const uint32_t now = steps::MeterNow(d, dev);
      const int dd = steps::Index(now, 1) - steps::Index(t, 1);
      const int mm = steps::Index(now, 2) - steps::Index(t, 2);
      // The day goes out as one byte: a day it cannot name is not read.
      if (k < 40 && dd > 255) return 1;
      const auto sel = [&](int code, int base, int j) {
        const uint16_t w = static_cast<uint16_t>(base * 8 + j);
        return ok(d->IEC1142Data(dev, code, w >> 8, w & 0xFF));
      };
      if (k < 16) return ok(d->IEC1142Data(dev, 0x10 + k, dd, -1));
      if (k < 32) return ok(d->IEC1142Data(dev, 0x40 + k - 16, dd, -1));
      if (k < 40) return sel(0x31, dd, k - 32);
      if (k < 48) return sel(32, mm + 1, k - 40);
      return sel(33, mm, k - 48);
    });
  }
  return JobLoop(d, p, r, [&](const QueEntry& q) {
    const int x = EpqsJob(d, dev, q, r);
    return Ok(x) ? 1 : x;
  }, Iec1142RowMs(d, dev, p));
}

// The METCOM load profile from the read pointer up to the next hour, a day
// at most per request, walked as the other day walks (steps::DayWalk): each
// day filed moves the read pointer past it, so a gateway that fails or
// never ends keeps what came before it, and holds the line for one day's
// answer at most; a day that fails is set aside and the walk goes on past
// it. Within today the pointer moves only up to the last whole hour on the
// meter's clock when the request went out: the hour still running is asked
// again next time, the whole ones are not. The step holds the line no
// longer than one day's request: no request starts once that bound passed,
// and the days left are said (BoundReached) and read in the next session.
int Metcom(PelvarDriver* d, _devdef* dev) {
  // A device number the command cannot carry fails every request alike:
  // said once, no day set aside for it.
  if (const PelvarPlc* p = PelvarDriver::Plc(dev); p && p->DEVNUM > 9) return d->ReadMETCOM(dev, "E6", 0, 0);
  const uint32_t resp = static_cast<uint32_t>(dev->RESP > 0 ? dev->RESP : 7000);
  LineBound bound(*d, steps::Ms(d->MetcomAnswerMs(resp, false, 0, 86400)));
  // A request from t asks up to the day's end, a day at most, and no
  // further than the next hour.
  const auto upTo = [](uint32_t t) {
    const uint32_t midnight = Reduce(t, 1, 1), day = t + 86400;
    return std::min({midnight > t ? midnight : day, day, Reduce(Now(), 3600, 1)});
  };
  return steps::DayWalk(
      d, dev, bound, d->ReadPointer(dev), 1, 1,
      [&](uint32_t t) { return d->ReadMETCOM(dev, "E6", t, upTo(t)); },
      [&](uint32_t t, uint32_t begun) { return std::min(upTo(t), Reduce(begun, 3600, 0)); });
}

int Iec1142(PelvarDriver* d, _devdef* dev, PelvarPlc* p, int r) {
  const auto MeterClockNow = [&] {
    return static_cast<uint32_t>(std::max<int64_t>(int64_t{Now()} + p->clockOffset, 1));
  };
  // {table, period start} of the jobs whose period was running on the
  // meter's clock as it answered.
  std::set<std::pair<int, uint32_t>> running;
  const auto notOver = [&](const QueEntry& q) {
    d->DLLMessage(MSG_INFO, "Период с %s не закончился на часах счётчика при запросе, задание остаётся\n",
                  walk_aside::DayText(q.time).c_str());
    return int{jobs::kSetAside};
  };
  const auto serve = [&](const QueEntry& q) {
    const uint32_t key = MemInd2Key(q.id);
    char name[16];
    int code = 0;
    sscanf(MemInd2Name(q.id, name), "%x", &code);
    const pelvarnames* row = GetPelvarName(7, key);
    int depth = 0;
    // A dated job's period (a profile's interval) ends at `end`: until then
    // on the meter's clock its values are not final, or not there at all.
    uint32_t end = 0;
    const std::pair<int, uint32_t> period{code, row && row->period ? Reduce(q.time, row->period, 0) : 0};
    if (row && row->period != 0 && q.time > 1) {
      const uint32_t meterNow = MeterClockNow();
      const bool interval = code >= 2 && code <= 5 && p->profilePeriod != 0;
      end = interval ? q.time + p->profilePeriod : Reduce(q.time, row->period, 1);
      // One after the meter's clock, or of a period this session found
      // running already: not asked.
      if ((q.time > meterNow || running.count(period)) && steps::StillDue(p, q))
        return notOver(q);
      depth = Second2IndGmt(meterNow, row->period) - Second2IndGmt(q.time, row->period);
    }
    depth = std::max(depth, 0);
    if (depth > 255) {  // further back than the one-byte index names
      d->QueDel(dev, q.id, q.time);
      return int{jobs::kNoVerdict};
    }
    if (code == 9) {
      code = 10;
      if (p->type == 7 || p->type == 13) {
        const uint32_t m = key % 16;
        if (m == 1 || m == 2 || m == 3 || (m >= 9 && m <= 13)) code = 1;
        if (m == 6) code = 11;
      }
    } else if (code == 10) {
      code = 9;
    }
    // A profile's interval is over in the answer when it was as the
    // request went out (the meter wrote the answer then); a day or a month
    // when it was as the answer came (one that turned while the request
    // was on its way is asked again, in the new period).
    const uint32_t askedAt = MeterClockNow();
    const int x = d->IEC1142Data(dev, code, depth, -1);
    // The period still running (not turned while the request was on its
    // way): what came is no final value of it.
    const bool interval = code >= 2 && code <= 5 && p->profilePeriod != 0;
    if (x > 0 && end > (interval ? askedAt : MeterClockNow()) && steps::StillDue(p, q)) {
      running.insert(period);
      return notOver(q);
    }
    return x == -18 ? 1 : x;
  };
  if (!steps::KernelJobs(d, p)) {
    LineBound bound(*d, Iec1142RowMs(d, dev, p));
    if (p->type == 35) {
      // The GEM's month energies (key 7) from the read pointer, a month a
      // request, walked as the days are: each month read moves the pointer
      // past it, so the next session, a new driver instance, goes on after
      // it, and no month before the pointer's is asked.
      r = steps::DayWalk(d, dev, bound, Reduce(d->ReadPointer(dev), 2, 0), 2, r, [&](uint32_t t) {
        const int x = serve(QueEntry{t, steps::KeyId("7") + 1});
        return x == jobs::kNoVerdict ? 1 : x;
      });
      steps::ClearJobs(d, p);
      return r;
    }
    // The days from the read pointer in parts: the profiles of the keys
    // 2 to 5, the day's energy (key 6) for the last six days, and with a
    // month's last day (and today) the month's energy (key 7).
    static const char* const kDayKeys[] = {"2", "3", "4", "5", "6"};
    const auto dayParts = [](uint32_t t) { return steps::Index(Now(), 1) - steps::Index(t, 1) < 6 ? 5 : 4; };
    r = steps::PartWalk(d, dev, bound, r, [&](uint32_t t) { return dayParts(t) + (MonthEnds(t) ? 1 : 0); },
                        [&](uint32_t t, int k) {
      const bool month = k == dayParts(t);
      const int x = serve(QueEntry{month ? Reduce(t, 2, 0) : t, steps::KeyId(month ? "7" : kDayKeys[k]) + 1});
      return x == jobs::kNoVerdict ? 1 : x;
    });
    steps::ClearJobs(d, p);
    return r;
  }
  r = JobLoop(d, p, r, serve, Iec1142RowMs(d, dev, p));
  if (!p->jobs.Snapshot(true).empty()) d->SesErr(-12, "Список работ не выполнен");
  steps::ClearJobs(d, p);
  return r;
}

int Readout(PelvarDriver* d, _devdef* dev, PelvarPlc* p) {
  if (!steps::KernelJobs(d, p)) {
    std::vector<const char*> keys = {"2", "3", "4", "5"};
    if (p->type == 7) keys.insert(keys.end(), {"6", "D"});
    keys.insert(keys.end(), {"7", "E"});
    for (const char* key : keys) d->QueAdd(dev, steps::KeyId(key), 1);
  }
  return steps::ReadoutTries(d, dev, p, -12);
}

void LogFailure(PelvarDriver* d, int r) {
  if (r >= 0) return;
  char text[driver::kErrText];
  d->GetLastError(text, sizeof text);
  d->DLLMessage(MSG_INFO, "%s\n", text);
}

// The loop on the first queued job while jobs remain, the line holds and
// the step's bound (milliseconds) has not passed; serve reports whether the
// step ends at once. An answer that did not end ends it too: that job would
// come first again, and the jobs left stay due. A loop the bound ended
// with jobs due says so and ends -12 (JobsBoundReached); jobs left
// otherwise fail the session all the same (JobsLeft).
template <class Serve>
int FirstJobLoop(PelvarDriver* d, PelvarPlc* p, int& r, Serve serve, uint32_t stepMs = UINT32_MAX) {
  LineBound bound(*d, stepMs);
  QueEntry first;
  while (!bound.Passed() && p->lineQuality > kPoorLine && p->jobs.First(&first)) {
    bool end = false;
    d->unended = false;
    r = serve(first, &end);
    if (end || d->unended) break;
  }
  if (bound.Passed()) return steps::JobsBoundReached(d, p, r);
  return steps::JobsLeft(d, p, r);
}

// A job the handler did not mark although it reported no failure would be
// offered for ever: it is set aside.
void NotServedTwice(PelvarDriver* d, _devdef* dev, PelvarPlc* p, const QueEntry& q) {
  QueEntry first;
  if (p->jobs.First(&first) && first.id == q.id && first.time == q.time) d->QueDel(dev, q.id, q.time);
}

// The end of a step whose readers walk the meter's archives each on its own
// (FLOWTEK, OE bus): windows still set aside of the archives it walked
// (`walked`) leave work undone, so a step that succeeded or that its bound
// cut ends -12 saying which (steps::WalkEnd); a failure stays the failure it
// was. Another archive's windows wait for a step of its own.
int ArchivesEnd(PelvarDriver* d, _devdef* dev, int r, const std::vector<uint32_t>& walked) {
  return r > 0 || r == steps::kBoundReached ? steps::WalkEnd(d, dev, r, &walked) : r;
}

// The walk of an Izodr computer's hourly sheets (archive 4), a sheet an
// operational day (ЗА): a day over on the computer's clock as its request
// went out that the sheet did not file (a failed answer, or an incomplete
// one, which the reader takes as read) is set aside and its jobs marked
// done, so the walk moves past it and the later days are read; the kernel
// keeps it with the archive's position. A second silence in a row or an
// answer that did not end leave the day due and end the walk. The days set
// aside in earlier sessions get one try each after the rest (Retry); read,
// they are done, else given up once enough sessions tried them.
class HourlySheets {
 public:
  static constexpr uint32_t kArchive = 4;
  HourlySheets(PelvarDriver* d, _devdef* dev, PelvarPlc* p) : d_(d), dev_(dev), p_(p) {
    steps::AsideOutOfReach(d, dev, 6, kArchive);
    older_ = steps::AsideDays(d, dev, kArchive);
  }
  // After a sheet of the walk (`x` its result, `begun` the computer's time
  // as it went out): false when the walk ends there with the day due.
  bool Met(int& x, uint32_t begun) {
    const uint32_t day = p_->izodrAsked;
    if (!day) return true;
    walked = true;
    const uint32_t next = steps::Reduce(day, 6, 1);
    const bool older = IsOlder(day);
    if (older) tried_.push_back(day);
    if (x > 0 && p_->izodrFiled == day) {
      silent_ = false;
      if (older) steps::AsideRead(d_, dev_, day, kArchive);
      return true;
    }
    if (next > begun) return true;  // the day running: asked again next time
    // The bound stopped the sheet before it was asked: the day stays due.
    if (x == steps::kBoundReached) return true;
    const int why = x > 0 ? -8 : x;  // an incomplete sheet as no answer
    if (d_->unended || (steps::Silent(why) && silent_)) return false;
    silent_ = steps::Silent(why);
    // A sheet the step's bound cut while the computer sent it: the try
    // counts for nothing (silence still counts).
    const bool cut = p_->izodrCut;
    if (older && cut) {
      steps::AsideCut(d_, dev_, day, kArchive);
    } else if (older) {
      steps::AsideFailed(d_, dev_, day, next, why, why == -15, kArchive);
    } else if (why == -15) {
      steps::GaveUp(d_, day, next, kArchive);
    } else if (!steps::SetAside(d_, dev_, day, why, kArchive, next, !cut)) {
      return false;
    }
    Pass(day);
    d_->ArchiveReached(dev_, kArchive, next);
    x = why;
    return true;
  }
  // The days set aside in earlier sessions that the walk did not meet, one
  // try each while the bound allows.
  void Retry(const LineBound& bound) {
    steps::RetryAside(
        d_, dev_, older_, tried_, kArchive, [&] { return bound.Passed(); },
        [&](uint32_t day) {
          d_->QueAdd(dev_, 4001, day);
          p_->izodrAsked = p_->izodrFiled = 0;
          const int x = d_->IzodrData(dev_, 0x38, 0.0, 4);
          Pass(day);
          return x > 0 && p_->izodrFiled == day ? x : x > 0 ? -8 : x;
        },
        [](uint32_t day) { return steps::Reduce(day, 6, 1); }, [](int y) { return y == -15; });
    d_->QuePack(dev_);
  }
  bool walked = false;  // a sheet of the walk was asked

 private:
  bool IsOlder(uint32_t day) const {
    return std::any_of(older_.begin(), older_.end(), [&](const WalkDay& w) { return w.day == day; });
  }
  // The day's hourly jobs are done: the walk goes on with the next day.
  void Pass(uint32_t day) {
    for (uint32_t id = 4000; id <= 4030; ++id) d_->QueDelAllPeriod(dev_, id, day, 6);
  }
  PelvarDriver* d_;
  _devdef* dev_;
  PelvarPlc* p_;
  std::vector<WalkDay> older_;
  std::vector<uint32_t> tried_;
  bool silent_ = false;  // the last day asked met silence
};

int Correctors(PelvarDriver* d, _devdef* dev, PelvarPlc* p, int r) {
  switch (p->type) {
    case 28: {
      r = d->CorrectorWrites(dev, [&](const WriteReq& w) { return d->OE22Bus(dev, w.id % 100, w.value); });
      std::vector<uint32_t> walked;
      r = FirstJobLoop(d, p, r, [&](const QueEntry& q, bool*) {
        const uint32_t kind = q.id / 1000;
        int x = r;
        if (kind >= 3 && kind <= 7) {
          walked.push_back(kind);
          x = d->OE22BusLP(dev, static_cast<int>(kind));
        }
        else if (kind == 1) x = d->OE22Bus(dev, 4, 0.0);
        else if (kind == 9) x = d->OE22Bus(dev, 1, 0.0);
        else d->QueDel(dev, q.id, q.time);
        LogFailure(d, x);
        if (x >= 0) NotServedTwice(d, dev, p, q);
        d->QuePack(dev);
        ChkLQ(p, x);
        return x;
      }, steps::Ms(d->OEBusRequestMs()));
      r = ArchivesEnd(d, dev, r, walked);
      break;
    }
    case 30: {
      r = d->CorrectorWrites(
          dev,
          [&](const WriteReq& w) { return d->IzodrData(dev, w.id == 6030 ? 41 : w.id == 6031 ? 39 : 38, w.value, 0); },
          // the settings this computer takes
          [](const WriteReq& w) { return w.id == 6030 || w.id == 6031 || w.id == 6032; });
      // The hourly sheets walked without kernel jobs (CorrectorJobs queued
      // them from the archive's kept position): a day over that did not
      // file (a failed or an incomplete sheet) is set aside and passed, and
      // the days set aside in earlier sessions get their try after the rest.
      const uint32_t sheetMs = d->IzodrSheetMs(static_cast<uint32_t>(std::max(dev->RESP, 1)));
      LineBound bound(*d, sheetMs);
      HourlySheets hourly(d, dev, p);
      r = FirstJobLoop(d, p, r, [&](const QueEntry& q, bool* end) {
        const int kind = static_cast<int>(q.id / 1000);
        int form = 0x38;
        switch (kind) {
          case 1: case 3: form = 0x32; break;
          case 5: form = 0x37; break;
          case 6: form = 0x30; break;
          case 7: form = (p->FLAGS & 0x20) ? 0x2B : 0x43; break;
          case 8: form = (p->FLAGS & 0x20) ? 0x2C : 0x39; break;
          case 9: form = 0x2F; break;
          default: break;
        }
        const bool walked = kind == 4 && p->ownArcJobs;
        const uint32_t begun = steps::MeterNow(d, dev);
        // A kernel job of an hour not over on the computer's clock: its row
        // is not in the sheet yet, and no sheet serves it. It stays due (the
        // step ends with it left; a session after the hour files it). The
        // sheet is still asked for an older hour's job of the archive (the
        // sheet is the oldest job's day), once.
        const auto hourOver = [&](uint32_t t) { return t > 1 && uint64_t{t} + 3600 <= begun; };
        const bool notOver = kind == 4 && !walked && q.time > 1 && !hourOver(q.time);
        const auto notOverSaid = [&] {
          d->DLLMessage(MSG_INFO, "Период с %s не закончился на часах счётчика при запросе, задание остаётся\n",
                        walk_aside::DayText(q.time).c_str());
          *end = true;
        };
        if (notOver) {
          const std::vector<QueEntry> due = p->jobs.Snapshot(true);
          const auto olderHour = [&](const QueEntry& e) { return e.id / 1000 == 4 && hourOver(e.time); };
          if (std::none_of(due.begin(), due.end(), olderHour)) {
            notOverSaid();
            return r;
          }
        }
        p->izodrAsked = p->izodrFiled = 0;
        int x = d->IzodrData(dev, form, 0.0, kind);
        LogFailure(d, x);
        if (x == -2) {
          *end = true;
          return x;
        }
        if (walked && !hourly.Met(x, begun)) {
          *end = true;
          return x;
        }
        // The kernel's jobs of a day whose sheet came incomplete (too short,
        // a garbled row, the bound): the jobs of the hours it did not file
        // stay due, asked again next session; the step ends here rather than
        // ask the sheet again, or take such a job as served.
        if (kind == 4 && !walked && x > 0 && p->izodrAsked && p->izodrFiled != p->izodrAsked) {
          *end = true;
          d->QuePack(dev);
          return x;
        }
        if (x >= 0) {
          if (kind != 4)
            for (uint32_t id = static_cast<uint32_t>(kind) * 1000; id <= static_cast<uint32_t>(kind) * 1000 + 20; ++id)
              d->QueDel(dev, id, 0);
          if (notOver)
            notOverSaid();
          else
            NotServedTwice(d, dev, p, q);
        }
        d->QuePack(dev);
        ChkLQ(p, x);
        return x;
      }, sheetMs);
      if (hourly.walked) {
        if (r != steps::kOtherMeter && !d->unended) hourly.Retry(bound);
        r = ArchivesEnd(d, dev, r, {4});
      }
      break;
    }
    case 31: {
      r = d->CorrectorWrites(dev, [&](const WriteReq& w) { return d->OE22Data(dev, w.id % 100, w.value); });
      // Each pending job once, in the queue's order, while the line holds
      // and within the transfer's bound; an answer that did not end ends
      // the step.
      LineBound bound(*d, steps::Ms(d->OE22TransferMs(static_cast<uint32_t>(std::max(dev->RESP, 0)))));
      // A read serves the oldest dated job of its archive kind first
      // (PrepareOE), and a current-value job (time 1) only once none is left:
      // the kind's current-value jobs come after its dated ones, and one
      // waits while a dated job of its kind is still due (it failed).
      std::vector<QueEntry> due = p->jobs.Snapshot(true);
      const auto order = [](const QueEntry& q) { return q.time <= 1 ? UINT32_MAX : q.time; };
      std::sort(due.begin(), due.end(), [&](const QueEntry& a, const QueEntry& b) {
        if (a.id / 1000 != b.id / 1000) return a.id / 1000 < b.id / 1000;
        if (order(a) != order(b)) return order(a) < order(b);
        return a.id < b.id;
      });
      const auto datedDue = [&](uint32_t kind) {
        for (const QueEntry& e : p->jobs.Snapshot(true))
          if (e.id / 1000 == kind && e.time > 1) return true;
        return false;
      };
      const auto queued = [&](const QueEntry& q) {
        for (const QueEntry& e : p->jobs.Snapshot(true))
          if (e.id == q.id && e.time == q.time) return true;
        return false;
      };
      for (const QueEntry& q : due) {
        if (bound.Passed() || p->lineQuality <= kPoorLine) break;
        const uint32_t kind = q.id / 1000;
        if (q.time <= 1 && kind >= 3 && kind <= 5 && datedDue(kind)) continue;
        // A job of "now" an earlier read of its kind served.
        if (q.time <= 1 && !queued(q)) continue;
        d->unended = false;
        const int x = d->OE22Data(dev, static_cast<int>(q.id / 1000), 0.0);
        LogFailure(d, x);
        // Done once served; one the corrector has no operation for is
        // dropped; any other failure leaves it due. One read of a kind
        // serves every job of "now" of it: the form, or the period running.
        if (x > 0 || x == -14) d->QueDel(dev, q.id, q.time);
        if (x > 0 && q.time <= 1)
          for (const QueEntry& e : p->jobs.Snapshot(true))
            if (e.id / 1000 == kind && e.time <= 1) d->QueDel(dev, e.id, e.time);
        ChkLQ(p, x);
        r = x;
        if (d->unended) break;
      }
      d->QuePack(dev);
      // Jobs the bound or the line left undone: the session does not end
      // as if it had served them.
      r = bound.Passed() ? steps::JobsBoundReached(d, p, r) : steps::JobsLeft(d, p, r);
      break;
    }
    default:
      break;
  }
  steps::SetReq(d, dev, 0, REQ_CUR);
  return r;
}

std::string Date(uint32_t t) {
  char text[64];
  FormatTime(text, "%d.%m.%y", t);
  return text;
}

// The EKT step holds the line no longer than one readout, its sign-on
// request included.
int Ekt(PelvarDriver* d, _devdef* dev, PelvarPlc* p, int r) {
  const uint32_t row = steps::ReadoutRowMs(d, dev);
  LineBound bound(*d, row);
  r = d->ReadEKT(dev, 0, "TAVER", nullptr);
  if (r < 0) return r;
  if (steps::KernelJobs(d, p))
    return JobLoop(d, p, r, [&](const QueEntry& q) {
      const uint32_t kind = q.id / 10000;
      // The day's energies and profile are stamped from the job's own day
      // (the meter's today for a current-value job or one after its clock),
      // as the walk stamps the days it reads.
      const uint32_t day = steps::JobDay(d, dev, q.time, 1);
      if (kind != 3 && kind != 4) return d->ReadEKT(dev, q.id, nullptr, nullptr);
      // What was over as the read went out, on the meter's clock and on the
      // computer's alike (the profile files no later period).
      const uint32_t begun = std::min(steps::MeterNow(d, dev), Now());
      p->ektDay = day;
      const int x = d->ReadEKT(dev, q.id, nullptr, Date(kind == 3 ? Reduce(day, 1, -1) : day).c_str());
      // A dated job of a profile period not over then, or of a day's
      // end-of-day energies for a day not begun then (after the meter's
      // clock): the read filed nothing of it. Not served, it stays due.
      const uint64_t end = uint64_t{q.time} + (kind == 4 ? p->profilePeriod : 0);
      if (x > 0 && q.time > 1 && end > begun && steps::StillDue(p, q)) {
        d->DLLMessage(MSG_INFO, "Период с %s не закончился на часах счётчика при запросе, задание остаётся\n",
                      walk_aside::DayText(q.time).c_str());
        return int{jobs::kSetAside};
      }
      return x;
    }, row);
  return steps::DayWalk(d, dev, bound, d->ReadPointer(dev), 1, r, [&](uint32_t t) {
    p->ektDay = Reduce(t, 1, 0);  // the profile starts at midnight, not at the read pointer
    int x = d->ReadEKT(dev, 30000, nullptr, Date(Reduce(t, 1, -1)).c_str());
    if (x > 0) x = d->ReadEKT(dev, 40000, nullptr, Date(t).c_str());
    return x;
  });
}

// The POTOK-DN step holds the line no longer than one gas day's request.
// Jobs, the walk and current values alike ask a gas day by PotokGasDay: a
// current-value job (time 1) or one after the meter's clock the gas day
// running on the meter, a job between midnight and the gas day's start
// hour the gas day begun the day before, a job further back than the
// look-back the gas day holding the look-back (WalkStart logs the move).
// A gas day read once in the step serves every job that falls into it.
int Potok(PelvarDriver* d, _devdef* dev, PelvarPlc* p, int r) {
  const uint32_t row = steps::Ms(d->PotokDayMs(static_cast<uint32_t>(std::max(dev->RESP, 0))));
  // Nothing older than the look-back is filed, for the step's reads only.
  struct Oldest {
    PelvarPlc* p;
    ~Oldest() { p->potokOldest = 0; }
  } oldest{p};
  p->potokOldest = d->LookBackStart(dev);
  if (steps::KernelJobs(d, p)) {
    // {group, gas day} read whole, with the meter's time its request went
    // out at.
    std::map<std::pair<int, uint32_t>, uint32_t> read;
    r = JobLoop(d, p, r, [&](const QueEntry& q) {
      const int group = static_cast<int>(q.id / 10000);
      const uint32_t day = d->PotokGasDay(dev, q.time > 1 ? d->WalkStart(dev, q.time) : q.time);
      const auto key = std::make_pair(group, day);
      auto it = read.find(key);
      int x = 1;
      if (it == read.end()) {
        const uint32_t begun = steps::MeterNow(d, dev);
        x = d->ReadPotokDN(dev, group, 0, day);
        if (x <= 0) return x;
        it = read.emplace(key, begun).first;
      }
      // A dated hour's or gas day's job whose period was not over on the
      // meter's clock as the read went out: not filed, it stays due.
      const uint32_t k = q.id % 1000;
      const uint32_t end = k >= 8 && k <= 11 ? q.time + 3600 : k >= 4 && k <= 7 ? Reduce(day, 6, 1) : 0;
      if (q.time > 1 && end > it->second && steps::StillDue(p, q)) {
        d->DLLMessage(MSG_INFO, "Период с %s не закончился на часах счётчика при запросе, задание остаётся\n",
                      walk_aside::DayText(q.time).c_str());
        return int{jobs::kSetAside};
      }
      return x;
    }, row);
    // The current values' read would ask the running gas day again: once
    // read here, its current values are filed already.
    if (read.count(std::make_pair(10, d->PotokGasDay(dev, 1)))) steps::SetReq(d, dev, 0, REQ_CUR);
    return r;
  }
  LineBound bound(*d, row);
  if (r <= 0) return r;
  return steps::DayWalk(d, dev, bound, Reduce(d->ReadPointer(dev), 6, 0), 6, r,
                        [&](uint32_t t) { return d->ReadPotokDN(dev, 10, 0, t); });
}

}  // namespace

int PelvarDriver::CorrectorWrites(_devdef* dev, const std::function<int(const WriteReq&)>& write,
                                  const std::function<bool(const WriteReq&)>& takes) {
  PelvarPlc* p = Plc(dev);
  int r = 1;
  p->lineQuality = 1000;
  std::vector<WriteReq> list;
  {
    ExtLock g(this, __LINE__);
    for (uint32_t i = 0; i < p->nwrites; ++i)
      if (p->writes[i].active) list.push_back(p->writes[i]);
  }
  if (!list.empty()) {
    for (const WriteReq& w : list) {
      if (p->lineQuality <= kPoorLine) break;
      if (takes && !takes(w)) {
        ExtLock g(this, __LINE__);
        for (uint32_t i = 0; i < p->nwrites; ++i)
          if (p->writes[i].active && p->writes[i].id == w.id) p->writes[i].active = 0;
        continue;
      }
      r = write(w);
      LogFailure(this, r);
      ChkLQ(p, r);
      ExtLock g(this, __LINE__);
      for (uint32_t i = 0; i < p->nwrites; ++i) {
        WriteReq& e = p->writes[i];
        if (!e.active || e.id != w.id || e.value != w.value || e.refused != w.refused) continue;
        if (r > 0) {
          e.active = 0;
        } else if (++e.refused >= 3) {
          DLLMessage(MSG_INFO, "WRITE=%g,%u: отказано трижды, запись снята\n", e.value, e.id);
          e.active = 0;
        }
        break;
      }
    }
    char job[] = "JOB=1,6001";
    DevString(dev, job);
  }
  QuePack(dev);
  return r;
}

int steps::StoredOther(PelvarDriver* d, _devdef* dev, int r) {
  PelvarPlc* p = PelvarDriver::Plc(dev);
  switch (p->type) {
    case 11: return Epqs(d, dev, p, r);
    case 7: case 8: case 12: case 13: case 35:
      return p->PROTMODE == 20 ? Iec1142(d, dev, p, r) : Readout(d, dev, p);
    case 26: {
      std::vector<uint32_t> walked;
      r = JobLoop(d, p, r, [&](const QueEntry& q) {
        const uint32_t kind = q.id / 1000;
        int x = r;
        if (kind >= 3 && kind <= 7) {
          walked.push_back(kind);
          x = d->FlowDataLP(dev, static_cast<int>(kind));
        }
        else if (kind == 1) x = d->FlowData(dev, 4, 0.0);
        else d->QueDel(dev, q.id, q.time);
        LogFailure(d, x);
        return x;
      }, steps::Ms(d->FlowRequestMs(p->TRYCONN)));
      steps::SetReq(d, dev, 0, REQ_CUR);
      return ArchivesEnd(d, dev, r, walked);
    }
    case 27: return d->IzodrDataFFFF(dev, 0x34);
    case 28: case 30: case 31: return Correctors(d, dev, p, r);
    case 36: return d->OpenDev(dev, '5');
    case 56: return Metcom(d, dev);
    case 119: return Ekt(d, dev, p, r);
    case 122: return Potok(d, dev, p, r);
    default: return r;
  }
}
