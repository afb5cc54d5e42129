// The ZAVEK poll thread: one session per device the kernel wants read, its
// job queue worked in up to three passes, and the clock correction.
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <exception>
#include <map>
#include <string>
#include <numeric>
#include <set>
#include <utility>
#include <vector>

#include "Clock.h"
#include "ClockRule.h"
#include "WalkAside.h"
#include "Zavek.h"

namespace {

constexpr int kPasses = 3;
constexpr int kMaxIndex = 255;  // periods back a request can address
constexpr int32_t kMinDelta = 5;
constexpr int32_t kMaxDelta = 360;

uint32_t Reduce(uint32_t t, int period, int shift) {
  ReduceSecond_t f = Kernel().ReduceSecond.load();
  return f ? f(t, period, shift) : t;
}

int Ind(uint32_t t, int period) {
  Second2Ind_t f = Kernel().Second2Ind.load();
  return f ? f(t, period) : 0;
}

}  // namespace

int DLLTask(driver* drv) {
  auto* d = static_cast<ZavekDriver*>(drv);
  for (_devdef* dev = d->devs; dev; dev = dev->next)
    d->DLLMessage(MSG_INFO, "Device %d: %d variables\n", dev->id, dev->nvars);
  d->curDev = d->devs;
  int last = 0;
  while (d->stop.load() == 0) {
    if (d->flags.load() & DRV_CONNECT) {
      d->flags &= static_cast<uint16_t>(~DRV_CONNECT);
      d->OpenPort();
    }
    if ((d->flags.load() & DRV_LINKDOWN) || d->portState.load() == PORT_ERROR) {
      d->flags &= static_cast<uint16_t>(~DRV_LINKDOWN);
      d->ClosePort();
    }
    for (_devdef* dev = d->devs; dev && d->stop.load() == 0; dev = dev->next)
      if (dev->req & (REQ_CUR | REQ_ARC)) last = d->Session(dev);
    d->Sleep2(400);
  }
  DebugMsg("Shutdown");
  d->DLLMessage(MSG_LOG, "Shutdown, initiate to ClosePort()");
  d->ClosePort();
  int i = 0;
  for (; i < 100 && d->portState.load() != PORT_CLOSED; ++i) d->Sleep2(100);
  if (d->portState.load() != PORT_CLOSED) DebugMsg("Can't wait PORT_DISCONNECTED");
  d->stop = 2;
  return last;
}

int ZavekDriver::Session(_devdef* dev) {
  ZavekPlc* p = Plc(dev);
  if (!p) return 0;
  constexpr uint16_t kReq = REQ_CUR | REQ_ARC;
  if (!SessionBegin(dev)) return 0;  // the stop came: no session begins
  int r = OpenPort();
  if (r < 1) {
    dev->req &= static_cast<uint16_t>(~kReq);
    EndReason(dev, -21, "can't open port");
    return SessionEnd(dev, r);
  }
  dev->status |= DEV_SESSION;
  curDev = dev;
  p->lineQuality = 1000;
  neverQuiet = false;
  p->serial[0] = 0;
  p->clockKnown = 0;
  p->sessionStart = NowSec();
  CheckStdParameter(dev, static_cast<uint32_t>(-1), 502);

  // Why the session ends short: said once, in its one end message.
  auto fail = [&](const char* text) {
    dev->req &= static_cast<uint16_t>(~kReq);
    EndReason(dev, -12, "%s", text);
  };

  try {
    r = StartLine(dev);
    if (r >= 1) {
      r = 0;
      for (int i = 0; i < 3 && r == 0 && !neverQuiet; ++i) {
        if (i) Sleep2(400);
        r = ReadPar(dev, 5, 1, 0, 1);
      }
      if (r < 1) {
        fail("can't read time");
        r = FailureCode(r);  // the end code as the end message says it
        CheckStdParameter(dev, 0, 501);
        CheckStdParameter(dev, static_cast<uint32_t>(r), 502);
        return SessionEnd(dev, r);
      }
      SetClock(dev);
      const bool stored = dev->req & REQ_ARC;
      const uint32_t deviceNow = static_cast<uint32_t>(int64_t{NowSec()} + p->clockOffset);
      const bool walk = stored && !p->kernelJobs;
      if (walk) WalkFrom(dev, deviceNow);
      if (!p->kernelJobs) QueueSession(dev, stored, deviceNow);

      bool broken = false;
      // The stored-values step's bound: no request starts unless a whole
      // request row is left of it.
      const uint32_t stepStart = ts::TickCount();
      bool cut = false;
      // Jobs older than a request can address, given up: by parameter, the
      // span they cover and how many.
      struct Given {
        uint32_t from = UINT32_MAX, to = 0;
        int jobs = 0;
      };
      std::map<int, Given> given;
      for (int pass = 1; pass <= kPasses && !broken; ++pass) {
        QuePack(dev);
        const uint32_t n = p->jobs.Count();
        if (n == 0) break;
        DLLMessage(MSG_INFO, "---- Try %d. Job list have %d items\n", pass, static_cast<int>(n));
        // Objects wanted at each time, for reads of several objects at once.
        std::set<std::pair<uint32_t, int>> wanted;
        // Oldest day first, whatever the parameter: a session cut short
        // leaves only newer days, and the read pointer moves over the rest.
        std::vector<uint32_t> order(n);
        std::iota(order.begin(), order.end(), 0u);
        std::vector<uint32_t> times(n);
        for (uint32_t i = 0; i < n; ++i) {
          const QueEntry e = p->jobs.At(i);
          times[i] = e.time;
          if (e.time) wanted.insert({e.time, MemInd2Index(e.id)});
        }
        std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return times[a] < times[b]; });
        for (uint32_t i : order) {
          if (stop.load() != 0 || (flags.load() & DRV_LINKDOWN) || portState.load() != PORT_CONNECTED) {
            fail("line break");
            broken = true;
            break;
          }
          if (neverQuiet) {
            fail("line never quiet");
            broken = true;
            break;
          }
          const QueEntry e = p->jobs.At(i);
          if (e.time == 0) continue;
          const int param = MemInd2Reg(e.id);
          const short ri = ParIndex(param);
          if (ri < 0) {
            QueDel(dev, e.id, e.time);
            continue;
          }
          const int object = MemInd2Index(e.id);
          // A stored value dated after the device's clock is not kept yet:
          // the job is dropped unasked, as the archives cannot name it.
          if (stored && e.time > 1 && e.time > deviceNow) {
            QueDel(dev, e.id, e.time);
            continue;
          }
          // A stored value further back than a request's index reaches (255
          // periods, the graph kGraphDays days) can never be asked: its job
          // is given up, never left due.
          if (stored && e.time > 1) {
            const int P = param == 49 ? 1 : PeriodCode(CBaseParams[ri]);
            if (Ind(deviceNow, P) - Ind(e.time, P) > (param == 49 ? kGraphDays : kMaxIndex)) {
              Given& g = given[param];
              g.from = std::min(g.from, e.time);
              g.to = std::max(g.to, Reduce(e.time, P, 1));
              ++g.jobs;
              QueDel(dev, e.id, e.time);
              continue;
            }
          }
          if (stored && ts::TicksSince(stepStart) + RequestRowMs() > StoredStepMs()) {
            cut = true;
            broken = true;
            break;
          }
          if (!stored) {
            r = param == 108 ? ReadPar(dev, 108, 1, 0, 1) : ReadPar(dev, param, object, 0, p->perRequest);
          } else if (param == 49) {
            // A current-value job asks the running entry (index 0).
            r = ReadPar(dev, 49, object, e.time == 1 ? 0 : Ind(deviceNow, 1) - Ind(e.time, 1), 1);
          } else {
            const int P = PeriodCode(CBaseParams[ri]);
            const int index = e.time == 1 ? 0 : Ind(deviceNow, P) - Ind(e.time, P);
            int count = 1;
            for (int dd = 1; dd <= 6; ++dd)
              if (wanted.count({e.time, object + dd})) count = dd + 1;
            r = ReadPar(dev, param, object, index, count);
          }
          if (r < 1 && p->lineQuality < 500) {
            fail("bad line");
            break;
          }
        }
      }
      for (const auto& [param, g] : given)
        DLLMessage(MSG_WARNING, "Пар%d: с %s до %s дальше, чем достаёт запрос, заданий снято: %d\n", param,
                   walk_aside::DayText(g.from).c_str(), walk_aside::DayText(g.to).c_str(), g.jobs);
      QuePack(dev);
      if (walk) WalkReached(dev, deviceNow);
      const uint32_t left = p->jobs.Count();
      if (left && cut) {
        uint32_t oldest = UINT32_MAX;
        for (const QueEntry& e : p->jobs.Snapshot(true))
          if (e.time > 1) oldest = std::min(oldest, e.time);
        const std::string from = oldest == UINT32_MAX ? "-" : walk_aside::DayText(oldest);
        dev->req &= static_cast<uint16_t>(~kReq);
        EndReason(dev, -12, "bound reached, %d jobs from %s left", static_cast<int>(left), from.c_str());
        r = SesErr(-12, "bound reached, %d jobs from %s left", static_cast<int>(left), from.c_str());
      } else if (left) {
        dev->req &= static_cast<uint16_t>(~kReq);
        EndReason(dev, -12, "%d unexecuted items", static_cast<int>(left));
        r = SesErr(-12, "Есть незавершенные задания");
      }
      {
        ExtLock g(this, __LINE__);
        p->jobs.Destroy();
        p->kernelJobs = 0;
      }
    }
  } catch (const std::exception& ex) {
    r = SesErr(-9, "%s", ex.what());
  } catch (...) {
    r = SesErr(-9, "Аппаратный сбой");
  }

  dev->req &= static_cast<uint16_t>(~kReq);
  r = FailureCode(r);  // the end code as the end message says it
  CheckStdParameter(dev, 0, 501);
  CheckStdParameter(dev, static_cast<uint32_t>(r), 502);
  SaveState(dev);
  if (r < 1) {
    char text[kErrText];
    GetLastError(text, sizeof text);
    DLLMessage(MSG_WARNING, "%s", text);
  }
  return SessionEnd(dev, r);
}

void ZavekDriver::QueueSession(_devdef* dev, bool stored, uint32_t deviceNow) {
  ZavekPlc* p = Plc(dev);
  if (!p) return;
  if (!stored) {
    QueAdd(dev, CalcMemInd(108, 1, 0), 1);
    for (int param : {21, 43, 103, 105})
      for (int o = 33; o <= p->N + 32; ++o) QueAdd(dev, CalcMemInd(param, o, 0), 1);
    return;
  }
  for (int param : {24, 25, 26, 27, 49}) {
    const short ri = ParIndex(param);
    if (ri < 0) continue;
    const int P = param == 49 ? 1 : PeriodCode(CBaseParams[ri]);
    const uint32_t end = Reduce(deviceNow, P, 0);
    // No period older than a request can address.
    const uint32_t oldest = Reduce(deviceNow, P, param == 49 ? -kGraphDays : -kMaxIndex);
    uint32_t t = Reduce(ReadPointer(dev, deviceNow), P, 0);
    if (t < oldest) t = oldest;
    while (t < end) {
      for (int o = 33; o <= p->N + 32; ++o) QueAdd(dev, CalcMemInd(param, o, 1), t);
      const uint32_t next = Reduce(t, P, 1);
      if (next <= t) break;
      t = next;
    }
  }
}

void ZavekDriver::WalkFrom(_devdef* dev, uint32_t deviceNow) {
  // A pointer after the device's clock (set back since) would hold the walk
  // until the clock passed it: the walk starts from yesterday instead, the
  // newest day over, and the pointer moves back there.
  const uint32_t kept = ReadPointer(dev, deviceNow);
  const uint32_t start = walk_aside::NotAheadOfMeter(this, kept, deviceNow, 1, 1);
  if (start < kept) WalkBehind(dev, start);
}

void ZavekDriver::WalkReached(_devdef* dev, uint32_t deviceNow) {
  ZavekPlc* p = Plc(dev);
  if (!p) return;
  // Every day before the oldest one left unread is filed: the next session
  // goes on from there (from today when none was left).
  uint32_t next = Reduce(deviceNow, 1, 0);
  const std::vector<QueEntry> left = p->jobs.Snapshot(true);
  for (const QueEntry& e : left)
    if (e.time > 1) next = std::min(next, e.time);
  {
    ExtLock g(this, __LINE__);
    if (next <= dev->readPtr) return;
    dev->readPtr = next;
  }
  ReportWalk(dev);
}

int ZavekDriver::SetClock(_devdef* dev) {
  ZavekPlc* p = Plc(dev);
  if (!p || (p->AUTOSYNCH == 0 && p->synch == 0)) return 0;
  const uint32_t now = NowSec();
  if (IsDaylightChangingAt(now) || !p->clockKnown) return 0;
  DLLMessage(MSG_INFO, "=== Попытка корректировки времени");
  const int32_t d = p->clockOffset;
  ClockInput in;
  in.known = true;
  in.d = d;
  in.MINDELTA = kMinDelta;
  in.MAXDELTA = kMaxDelta;
  // With the request the device is set to the computer's time.
  in.AUTOSYNCH = p->synch ? 0 : p->AUTOSYNCH;
  in.now = now;
  ClockVariant variant;
  variant.limitCorr = false;
  const ClockDecision c = TimeCorrectionRule(in, variant);
  const int32_t size = std::abs(d);
  switch (c.verdict) {
    case ClockVerdict::Unknown: return 0;
    case ClockVerdict::Refused:
      p->AUTOSYNCH = 0;
      if (size <= kMinDelta)
        DLLMessage(MSG_INFO, "ОТКАЗ 'разность в пределах нормы'");
      else if (size > kMaxDelta)
        DLLMessage(MSG_INFO, "ОТКАЗ 'слишком большая разность' %dc", d);
      else
        DLLMessage(MSG_INFO, "ОТКАЗ 'невозможно провести однократную корректировку'");
      return 0;
    case ClockVerdict::Postponed:
      if (strstr(c.text, "окончание минуты"))
        DLLMessage(MSG_INFO, "ОТЛОЖЕНО 'слишком близко к минутной метке'");
      else
        DLLMessage(MSG_INFO, "ОТЛОЖЕНО 'в данный момент корректировка малорезультативна'");
      return 0;
    case ClockVerdict::Correct: break;
  }
  const int32_t delta = -c.corr;
  int hour = 0, minute = 0, second = 0;
  DT2Time(static_cast<int32_t>(ToLocal(c.T)), &hour, &minute, &second, nullptr);
  DLLMessage(MSG_INFO, "Установка времени %02d:%02d:%02d (%c%d секунд)", hour, minute, second,
             delta > 0 ? '+' : '-', std::abs(delta));
  if (SendClock(dev, d - c.corr) < 1) return 0;
  ExtLock g(this, __LINE__);
  p->AUTOSYNCH = 0;
  p->clockOffset = OffsetAfter(in, c);
  return 1;
}
