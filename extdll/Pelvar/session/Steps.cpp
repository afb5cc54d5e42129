// Helpers shared by the session steps by device type.
#include "Steps.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "../MemInd.h"
#include "../link/Link.h"
#include "Clock.h"
#include "WalkAside.h"

namespace steps {

uint32_t Now() { return static_cast<uint32_t>(ts::Now()); }

uint32_t Reduce(uint32_t t, int period, int shift) {
  ReduceSecond_t f = Kernel().ReduceSecond.load();
  return f ? f(t, period, shift) : t;
}

int Index(uint32_t t, int period) {
  Second2Ind_t f = Kernel().Second2Ind.load();
  return f ? f(t, period) : 0;
}

int DropJobs(PelvarDriver* d, PelvarPlc* p, bool (*pick)(uint32_t id)) {
  ExtLock g(d, __LINE__);
  int n = 0;
  for (const QueEntry& e : p->jobs.Snapshot(true))
    if (pick(e.id)) n += p->jobs.Del(e.id, e.time);
  return n;
}

void ClearJobs(PelvarDriver* d, PelvarPlc* p) {
  ExtLock g(d, __LINE__);
  p->jobs.Destroy();
  p->kernelJobs = 0;
}

void SetReq(PelvarDriver* d, _devdef* dev, uint16_t set, uint16_t clear) {
  ExtLock g(d, __LINE__);
  dev->req = static_cast<uint16_t>((dev->req | set) & ~clear);
}

uint32_t MeterNow(PelvarDriver* d, _devdef* dev) {
  (void)d;
  const int64_t offset = dev->plc ? dev->plc->clockOffset : 0;
  return static_cast<uint32_t>(static_cast<int64_t>(Now()) + offset);
}

uint32_t JobDay(PelvarDriver* d, _devdef* dev, uint32_t t, int period) {
  return Reduce(JobTime(d, dev, t, period), period, 0);
}

uint32_t JobTime(PelvarDriver* d, _devdef* dev, uint32_t t, int period) {
  const uint32_t now = MeterNow(d, dev);
  return t <= 1 || t > now ? Reduce(now, period, 0) : t;
}

bool PastDay(PelvarDriver* d, _devdef* dev, uint32_t next, uint32_t begun) {
  if (next > begun) return false;
  {
    ExtLock g(d, __LINE__);
    if (dev->readPtr >= next) return true;
    dev->readPtr = next;
  }
  d->ReportWalk(dev);
  return true;
}

int DayJobsOver(PelvarDriver* d, _devdef* dev, uint32_t id, uint32_t day, uint32_t period, uint32_t begun) {
  const uint32_t start = Reduce(day, 1, 0), end = Reduce(day, 1, 1);
  if (end <= begun) return d->QueDelAllPeriod(dev, id, day, 1);
  PelvarPlc* p = PelvarDriver::Plc(dev);
  if (!p) return 0;
  int n = 0;
  for (const QueEntry& e : p->jobs.Snapshot(true))
    if (e.id == id && e.time >= start && e.time < end && uint64_t{e.time} + period <= begun)
      n += d->QueDel(dev, id, e.time);
  return n;
}

bool StillDue(PelvarPlc* p, const QueEntry& job) {
  const std::vector<QueEntry> due = p->jobs.Snapshot(true);
  return std::any_of(due.begin(), due.end(), [&](const QueEntry& e) { return e.id == job.id && e.time == job.time; });
}

uint32_t Pointer(PelvarDriver* d, _devdef* dev) {
  ExtLock g(d, __LINE__);
  return dev->readPtr;
}

using walk_aside::DayText;

namespace {

// "bound reached, N <what> from <left> left", or without a time (left 0)
// for reads that are not dated ("bound reached, N logbooks left").
int Cut(PelvarDriver* d, PelvarPlc* p, int n, const char* what, uint32_t left) {
  char text[160];
  if (left)
    snprintf(text, sizeof text, "bound reached, %d %s from %s left", n, what, DayText(left).c_str());
  else
    snprintf(text, sizeof text, "bound reached, %d %s left", n, what);
  d->DLLMessage(MSG_INFO, "%s\n", text);
  if (p) p->walkCut = text;
  return d->SesErr(kBoundReached, "%s", text);
}

}  // namespace

int TodayCut(PelvarDriver* d, uint32_t day, int r) {
  d->DLLMessage(MSG_INFO, "today's read cut by the bound, read again next session (%s)\n", DayText(day).c_str());
  return r;
}

int BoundReached(PelvarDriver* d, _devdef* dev, uint32_t left, uint32_t end, int period) {
  int n = 0;
  for (uint32_t t = left; t < end && n < 100000; ++n) {
    const uint32_t next = Reduce(t, period, 1);
    if (next <= t) break;
    t = next;
  }
  return Cut(d, PelvarDriver::Plc(dev), n, period == 2 ? "months" : "days", left);
}

int LogbooksLeft(PelvarDriver* d, _devdef* dev, int n) { return Cut(d, PelvarDriver::Plc(dev), n, "logbooks", 0); }

int Logbooks(PelvarDriver* d, _devdef* dev, const LineBound& bound, uint32_t from, std::initializer_list<int> books) {
  const uint32_t meterNow = MeterNow(d, dev);
  // The walk's start (not said again: the walk said it).
  const uint32_t start = walk_aside::NotAhead(from, meterNow, 1);
  // Each logbook is the meter's whole record, read whole or not at all; the
  // kernel keeps, as the position of the logbook's archive, the meter's
  // time its last read that came to an end (whole or failed) began at, and
  // always later than the other logbooks' then. The one asked longest ago
  // goes first, so that logbooks that do not all fit
  // in one bound are read in turn over the sessions, and one that fails
  // in every session stops no other: none is left behind for good.
  struct Book {
    int n;
    uint32_t archive, read;
  };
  std::vector<Book> order;
  uint32_t latest = 0;  // the last asked of them
  {
    ExtLock g(d, __LINE__);
    uint32_t archive = kLogbookArchive;
    for (const int n : books) {
      order.push_back({n, archive, WalkPosOf(dev->walk.pos, archive)});
      latest = std::max(latest, order.back().read);
      ++archive;
    }
  }
  std::stable_sort(order.begin(), order.end(), [](const Book& a, const Book& b) { return a.read < b.read; });
  int left = static_cast<int>(order.size());
  for (const Book& b : order) {
    if (bound.Passed()) return LogbooksLeft(d, dev, left);
    d->unended = false;
    const uint32_t begun = MeterNow(d, dev);
    const int x = d->ReadLP_LG(dev, start, std::max(meterNow, start + 1), b.n);
    const bool cut = x <= 0 && bound.Passed() && x != kOtherMeter;
    // Asked now: the latest of them, whatever the meter's clock says; one
    // the bound cut or another meter keeps its turn.
    if (!cut && x != kOtherMeter) {
      latest = std::max({begun, latest + 1, uint32_t{1}});
      d->ArchiveReached(dev, b.archive, latest);
    }
    if (x <= 0) return cut ? LogbooksLeft(d, dev, left) : x;
    --left;
  }
  return 1;
}

int JobsBoundReached(PelvarDriver* d, PelvarPlc* p, int r) {
  int n = 0;
  uint32_t oldest = 0;
  {
    ExtLock g(d, __LINE__);
    for (const QueEntry& e : p->jobs.Snapshot(true)) {
      ++n;
      // Current-value jobs (time 1) are due now.
      const uint32_t t = e.time > 1 ? e.time : Now();
      if (!oldest || t < oldest) oldest = t;
    }
  }
  return n ? Cut(d, p, n, "jobs", oldest) : r;
}

int JobsLeft(PelvarDriver* d, PelvarPlc* p, int r) {
  size_t n = 0;
  _devdef* dev = nullptr;
  {
    ExtLock g(d, __LINE__);
    for (const QueEntry& e : p->jobs.Snapshot(true)) n += e.time != 0;
    if (d->curDev && d->curDev->plc == p) dev = d->curDev;
  }
  if (n && dev && r > 0) d->EndReason(dev, -12, "%zu unexecuted items", n);
  return r;
}

namespace {

// The day set aside or tried in this session (under the lock): one try a
// session, also when a job loop runs the walk again.
void Seen(PelvarDriver* d, _devdef* dev, uint32_t day, uint32_t archive) {
  ExtLock g(d, __LINE__);
  if (PelvarPlc* p = PelvarDriver::Plc(dev)) p->asideSeen.push_back(WalkDay{day, 0, archive});
}

}  // namespace

bool SetAside(PelvarDriver* d, _devdef* dev, uint32_t day, int r, uint32_t archive, uint32_t until, bool counted) {
  Seen(d, dev, day, archive);
  return walk_aside::SetAside(d, dev, day, r, archive, until, counted);
}

std::vector<WalkDay> AsideDays(PelvarDriver* d, _devdef* dev, uint32_t archive) {
  std::vector<WalkDay> out = walk_aside::Days(d, dev, archive);
  ExtLock g(d, __LINE__);
  if (const PelvarPlc* p = PelvarDriver::Plc(dev))
    out.erase(std::remove_if(out.begin(), out.end(),
                             [&](const WalkDay& w) {
                               return std::any_of(p->asideSeen.begin(), p->asideSeen.end(),
                                                  [&](const WalkDay& s) { return SameWalkDay(s, w); });
                             }),
              out.end());
  return out;
}

void AsideRead(PelvarDriver* d, _devdef* dev, uint32_t day, uint32_t archive) {
  Seen(d, dev, day, archive);
  walk_aside::Read(d, dev, day, archive);
}

void AsideFailed(PelvarDriver* d, _devdef* dev, uint32_t day, uint32_t next, int r, bool refused, uint32_t archive) {
  Seen(d, dev, day, archive);
  walk_aside::Failed(d, dev, day, next, r, refused, archive);
}

void AsideCut(PelvarDriver* d, _devdef* dev, uint32_t day, uint32_t archive) {
  Seen(d, dev, day, archive);
  walk_aside::Cut(d, day, archive);
}

void GaveUp(PelvarDriver* d, uint32_t first, uint32_t until, uint32_t archive) {
  walk_aside::GaveUp(d, first, until, archive);
}

void AsideOutOfReach(PelvarDriver* d, _devdef* dev, int period, uint32_t archive, int periods) {
  walk_aside::OutOfReach(d, dev, period, archive, periods);
}

uint32_t WalkFrom(PelvarDriver* d, _devdef* dev, uint32_t t, int period, int back) {
  return walk_aside::NotAheadOfMeter(d, t, MeterNow(d, dev), period, back);
}

void JobsFromLookBack(PelvarDriver* d, _devdef* dev, PelvarPlc* p) {
  const uint32_t oldest = d->LookBackStart(dev);
  int moved = 0;
  uint32_t first = 0;
  {
    ExtLock g(d, __LINE__);
    for (const QueEntry& e : p->jobs.Snapshot(true)) {
      if (e.time <= 1 || e.time >= oldest) continue;
      p->jobs.Del(e.id, e.time);
      p->jobs.Add(e.id, oldest);
      if (!first || e.time < first) first = e.time;
      ++moved;
    }
  }
  if (!moved) return;
  d->QuePack(dev);
  // Said once, from the oldest job, as a walk's start is (WalkStart).
  d->WalkStart(dev, first);
}

int WalkEnd(PelvarDriver* d, _devdef* dev, int r, const std::vector<uint32_t>* archives) {
  std::string text = walk_aside::Text(d, dev, archives);
  if (text.empty()) return r;
  PelvarPlc* p = PelvarDriver::Plc(dev);
  d->DLLMessage(MSG_INFO, "%s\n", text.c_str());
  if (r <= 0 && r != kBoundReached) {
    // A walk that ended for a reason of its own (another meter, a second
    // silence, an answer that did not end) ends with it: its code and its
    // text first, the days set aside behind.
    char last[PelvarDriver::kErrText];
    d->GetLastError(last, sizeof last);
    const char* reason = last;
    if (*reason == '[' && strchr(reason, ']')) reason = strchr(reason, ']') + 1;
    while (*reason == ' ') ++reason;
    return *reason ? d->SesErr(r, "%s; %s", reason, text.c_str()) : d->SesErr(r, "%s", text.c_str());
  }
  if (r == kBoundReached && p && !p->walkCut.empty()) text = p->walkCut + "; " + text;
  if (p) p->walkCut = text;
  return d->SesErr(kBoundReached, "%s", text.c_str());
}

}  // namespace steps

namespace steps {

bool KernelJobs(PelvarDriver* d, PelvarPlc* p) {
  ExtLock g(d, __LINE__);
  return p->kernelJobs != 0;
}

int Reopen(PelvarDriver* d, _devdef* dev, PelvarPlc* p) {
  if (p->sessionOpen) d->CloseDev(dev);
  return d->OpenDev(dev, '1');
}

uint32_t ReadoutRowMs(PelvarDriver* d, _devdef* dev) {
  return AnswerDeadline(*d, 4 * static_cast<uint32_t>(dev->RESP), kReadoutAnswer);
}

uint32_t ProgDayRowMs(PelvarDriver* d, _devdef* dev) {
  return AnswerDeadline(*d, 4 * static_cast<uint32_t>(dev->RESP), kProfileDayAnswer);
}

namespace {

// A programming-mode read of `n` data bytes: SOH, "R1", STX, the register
// and its argument, ETX and the check out; STX, the data in hexadecimal in
// brackets, ETX and the check back; and RESP.
uint64_t RegisterReadMs(PelvarDriver* d, uint32_t resp, size_t n) {
  constexpr size_t kCommand = 1 + 2 + 1 + 10 + 1 + 1;
  return Receiving::AnswerLimit(*d, resp, kCommand + 2 * n + 5);
}

}  // namespace

uint32_t A1700RowMs(PelvarDriver* d, _devdef* dev) {
  const uint32_t resp = static_cast<uint32_t>(std::max(dev->RESP, 0));
  // Each billing set: its record (39 bytes) and two registers of 64.
  const uint64_t history = 12 * (RegisterReadMs(d, resp, 39) + 2 * RegisterReadMs(d, resp, 64));
  // A profile request: W1, the register and the day count out, ACK back
  // within RESP, then the block count (4 bytes).
  constexpr size_t kW1 = 1 + 2 + 1 + 16 + 1 + 1;
  const uint64_t request = Receiving::AnswerLimit(*d, resp, kW1 + 1) + RegisterReadMs(d, resp, 4);
  return Ms(history + RegisterReadMs(d, resp, 1) + kA1700Requests * request + 999 * RegisterReadMs(d, resp, 64));
}

int ReadoutTries(PelvarDriver* d, _devdef* dev, PelvarPlc* p, int fail) {
  LineBound bound(*d, ReadoutRowMs(d, dev));
  int32_t quality = 1000;
  const auto goOn = [&] { return !bound.Passed() && quality >= kPoorLine && !d->unended; };
  d->unended = false;
  for (int attempt = 1; attempt <= 3 && goOn(); ++attempt) {
    d->QuePack(dev);
    const uint32_t n = p->jobs.Count();
    if (n == 0) break;
    d->DLLMessage(MSG_INFO, "---- Try %d. Job list have %d items\n", attempt, static_cast<int>(n));
    // A readout of this session that came whole serves what the same
    // readout asked again would.
    for (uint32_t i = 0; i < n && goOn() && !p->jobs.Snapshot(true).empty(); ++i)
      if (!d->ServedByReadout(dev)) quality = LineQualityStep(quality, d->OpenDev(dev, '1'));
  }
  d->QuePack(dev);
  const int r = p->jobs.Count() ? fail : 1;
  ClearJobs(d, p);
  return r;
}

uint32_t KeyId(const char* key) {
  char k[8];
  snprintf(k, sizeof k, "%s", key);
  return 1000 + 400 * CalcInd(k);
}

}  // namespace steps
