// Helpers shared by the session steps by device type.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "../Pelvar.h"
#include "WalkAside.h"

namespace steps {

// The session is in IEC 62056-21 programming mode.
inline bool ProgMode(const PelvarPlc* p) { return p->optionSelect[2] == '1'; }
// The IEC 1142 and NIK chains go on over an absent or unreadable object.
inline bool Ok(int r) { return r > 0 || r == -17 || r == -18; }
// A six-byte OBIS code.
struct Obis {
  unsigned char b[6];
  Obis(int a, int bb, int c, int d, int e, int f)
      : b{static_cast<unsigned char>(a), static_cast<unsigned char>(bb), static_cast<unsigned char>(c),
          static_cast<unsigned char>(d), static_cast<unsigned char>(e), static_cast<unsigned char>(f)} {}
  const unsigned char* data() const { return b; }
};
uint32_t Now();
// The kernel's period functions (the identity and 0 without a kernel).
uint32_t Reduce(uint32_t t, int period, int shift);
int Index(uint32_t t, int period);
// Marks done every pending job the predicate picks (under the lock); the count.
int DropJobs(PelvarDriver* d, PelvarPlc* p, bool (*pick)(uint32_t id));
// Marks done the pending jobs of `id` in the day holding `day` whose
// intervals (from the job's time, `period` seconds long) were over on the
// meter's clock at `begun` (its time as the day's read began): the whole
// day's when the day was over then; the jobs of intervals still running or
// to come stay due (their values are not written yet). The count.
int DayJobsOver(PelvarDriver* d, _devdef* dev, uint32_t id, uint32_t day, uint32_t period, uint32_t begun);
// Whether the job is still pending in the queue.
bool StillDue(PelvarPlc* p, const QueEntry& job);
// Empties the queue and clears the kernel-jobs flag (under the lock).
void ClearJobs(PelvarDriver* d, PelvarPlc* p);
void SetReq(PelvarDriver* d, _devdef* dev, uint16_t set, uint16_t clear);
// The meter's time now (the computer's clock moved by the clock offset the
// session measured): what a read that starts now can find complete.
uint32_t MeterNow(PelvarDriver* d, _devdef* dev);
// The start of the period (`period` as ReduceSecond counts it, 1 a day, 6
// the kernel's operational day) that a job of time `t` asks the meter for:
// the one holding `t`; for a current-value job (time 0 or 1) and for a time
// after the meter's clock (nothing is stored for it yet) the one running on
// the meter's clock. Jobs, walks and current values ask a day by it.
uint32_t JobDay(PelvarDriver* d, _devdef* dev, uint32_t t, int period);
// The time a job of time `t` reads from: `t` itself, or for a
// current-value job and one after the meter's clock the start of the period
// running on the meter (JobDay).
uint32_t JobTime(PelvarDriver* d, _devdef* dev, uint32_t t, int period);
// A walk from the read pointer moves it to `next` (the start of the day after
// one it read) when that day was over on the meter's clock when its read
// began (`begun`, from MeterNow), and reports the walk to the kernel
// (ReportWalk), which keeps it for the device: the next session, a new
// driver instance, goes on there. False when the day was not over (the
// pointer stays; the day is read again next time).
bool PastDay(PelvarDriver* d, _devdef* dev, uint32_t next, uint32_t begun);
// The device's read pointer as the session holds it now.
uint32_t Pointer(PelvarDriver* d, _devdef* dev);
// What a walk cut by its step bound says: the log line "bound reached, N days
// from <first day left> left", counting the days (or periods) from `left` up
// to `end`, and the step's result -12 with that text, which the session then
// ends with (its current values are still read).
constexpr int kBoundReached = -12;
int BoundReached(PelvarDriver* d, _devdef* dev, uint32_t left, uint32_t end, int period);
// The logbooks of a meter whose profiles come back as readout data
// (Landis+Gyr, LZQJ-XC: the profile numbers `books`, each the meter's whole
// record in one request), read once its profile walk from the read pointer
// `from` got through, within the walk's bound: each asked over the span the
// walk read, from its start up to the meter's time now (not the
// computer's). The first that fails ends them with its failure (none
// after it is read, and the session does not succeed); one the bound
// stopped or cut ends them with -12 "bound reached, N logbooks left"
// (read next session), which the session ends with. 1 when all were read.
// The logbook asked longest ago goes first: the kernel keeps when each was
// last read whole or failed as the position of its archive
// (kLogbookArchive on, the logbooks in the order given), so that logbooks
// that do not all fit in one bound are all read in turn over the sessions,
// and one that fails in every session stops the others in none.
constexpr uint32_t kLogbookArchive = 90;
int Logbooks(PelvarDriver* d, _devdef* dev, const LineBound& bound, uint32_t from, std::initializer_list<int> books);
// A step whose bound passed before its `n` logbooks (event logs) read
// after its walk: -12 "bound reached, N logbooks left", which the session
// ends with (they are read next session).
int LogbooksLeft(PelvarDriver* d, _devdef* dev, int n);
// A walk whose bound passed while only the day (period) still running on
// the meter's clock was left: every day that was over is read, and the
// running one is read again in the next session whatever this one got of
// it, so the cut is no failure of the walk: logged ("today's read cut by
// the bound, read again next session"), and the walk ends with `r`, the
// result it had before that day.
int TodayCut(PelvarDriver* d, uint32_t day, int r);
// The sessions that try a day set aside before it is given up.
constexpr uint32_t kAsideSessions = walk_aside::kSessions;
// The days set aside are the day walk's (archive 0) or, for a meter that
// walks each of its archives on its own (FLOWTEK, OE bus), the windows of
// one archive (its number, as WalkPos has it) whose read failed, each by
// its start and spanning up to `until`. Each helper below takes the
// archive; what it logs names the archive and the span.
//
// A day whose read failed, set aside so that the walk proceeds: logged and
// added to the device's days set aside (tried once), which the kernel keeps
// with the pointer. False when the list is full: the walk ends there. An
// archive's window is reported to the kernel at once, before its walk's
// position moves past it (the day walk's goes with its pointer, PastDay).
// `counted` false: the step's bound cut the read while the meter answered
// it (CutAnswering), and the day is kept with no try counted.
bool SetAside(PelvarDriver* d, _devdef* dev, uint32_t day, int r, uint32_t archive = 0, uint32_t until = 0,
              bool counted = true);
// The days set aside of the archive as the kernel handed them, oldest
// first, but for those this session set aside or tried already (one try a
// session).
std::vector<WalkDay> AsideDays(PelvarDriver* d, _devdef* dev, uint32_t archive = 0);
// A day set aside read now: no longer set aside; reported to the kernel.
void AsideRead(PelvarDriver* d, _devdef* dev, uint32_t day, uint32_t archive = 0);
// A day set aside that failed again in this session (or that the meter
// refused, `refused`): one more session tried it; given up once
// kAsideSessions tried it or at once when refused, logged with its span up
// to `next`. Reported to the kernel.
void AsideFailed(PelvarDriver* d, _devdef* dev, uint32_t day, uint32_t next, int r, bool refused,
                 uint32_t archive = 0);
// Logs the days from `first` up to `until` set aside and given up.
void GaveUp(PelvarDriver* d, uint32_t first, uint32_t until, uint32_t archive = 0);
// Gives up the days set aside of the archive that lie wholly before the
// device's look-back (MAXDAYS), a day spanning `periods` periods: nothing
// older is filed, so they are not asked again. Each is said (GaveUp) and the
// kernel told the list without them.
void AsideOutOfReach(PelvarDriver* d, _devdef* dev, int period, uint32_t archive = 0, int periods = 1);
// The kernel's jobs dated before the device's look-back (MAXDAYS) read
// from the look-back on, as a walk from the read pointer does: each such
// job is moved to the look-back's start (jobs of one object that meet
// there are one), so no reader asks for or files a value older; logged
// once for the session's jobs. Current-value jobs (time 1) stay as they are.
void JobsFromLookBack(PelvarDriver* d, _devdef* dev, PelvarPlc* p);
// Where a walk from the kept pointer `t` starts: from the start of the
// meter's current period when the pointer lies after the meter's time now
// (its clock set back, or the computer's), else from `t`
// (walk_aside::NotAheadOfMeter; `back` periods before it).
uint32_t WalkFrom(PelvarDriver* d, _devdef* dev, uint32_t t, int period, int back = 0);
// How a walk ends: with days still set aside (of any archive, or of those
// `archives` names), "N days set aside: <day>, ..." (an archive's window as
// "archive <n> <day>") is logged and told: a walk that read on ends -12
// with it, after the bound's text when `r` is the bound's, which the
// session ends with once its current values are read; a walk that ended
// for a reason of its own (another meter, a second silence, an answer that
// did not end) keeps its code, its error text first and the days set aside
// after it ("; "). No day set aside: r as it is.
int WalkEnd(PelvarDriver* d, _devdef* dev, int r, const std::vector<uint32_t>* archives = nullptr);
// A read that met silence or a lost line.
inline bool Silent(int r) { return r == -8 || r == -9 || r == 0; }
// The meter on the line is another one (its serial number): the walk ends.
constexpr int kOtherMeter = -2;

// Whether a read asked the meter: the driver wrote to the line since
// `written` (driver::bytesWritten as it stood before the read).
inline bool Asked(const PelvarDriver* d, uint32_t written) { return d->bytesWritten != written; }

// Whether a read the bound cut met a meter that was answering it: the
// bound passed (`passed`), the read ended on no failure of the meter's own
// (a wait the bound cut short, or no request left to ask, kBoundReached),
// its answers so far were good and the meter sent bytes since `taken`
// (driver::LineBytes as it stood before the read). A silent meter sends
// none, so its silence still counts.
inline bool CutAnswering(const PelvarDriver* d, uint64_t taken, int x, bool passed) {
  return passed && !d->unended && (Silent(x) || x == kBoundReached) && d->LineBytes() != taken;
}
// A day set aside whose try the bound cut while the meter answered it: the
// try counts for nothing (logged); the day stays set aside, tried no more
// in this session.
void AsideCut(PelvarDriver* d, _devdef* dev, uint32_t day, uint32_t archive = 0);

// The tries of a walk's days set aside in earlier sessions (`older`, of one
// archive), after the rest of the walk: each that the walk did not meet
// itself (`tried`) gets one try while the bound (`passed`) allows, r =
// read(day). Read: no longer set aside (AsideRead). Failed: AsideFailed,
// given up at once when the meter refused it (`refused(r)`), its span up to
// `until(day)`. A try counts for the session only when the meter failed it
// (silence, a bad or refused answer, an answer that did not end): a day
// whose silence fills what is left of the bound in every session is given
// up after kAsideSessions like any other. A read the bound stopped before
// it asked anything, or cut while the meter was answering it (CutAnswering),
// counts for nothing (AsideCut): the day stays set aside as it was. The
// bound passed, silence or an answer that did not end ends the tries (the
// line is no use for more); another meter ends them with kOtherMeter, which
// the walk ends with; else 1.
template <class Read, class Passed, class Until, class Refused>
int RetryAside(PelvarDriver* d, _devdef* dev, const std::vector<WalkDay>& older, const std::vector<uint32_t>& tried,
               uint32_t archive, Passed passed, Read read, Until until, Refused refused) {
  for (const WalkDay& w : older) {
    if (std::find(tried.begin(), tried.end(), w.day) != tried.end()) continue;
    if (passed()) break;
    d->unended = false;
    const uint32_t written = d->bytesWritten;
    const uint64_t taken = d->LineBytes();
    const int x = read(w.day);
    if (x > 0) {
      AsideRead(d, dev, w.day, archive);
      continue;
    }
    if (x == kOtherMeter) return x;
    if (!Asked(d, written) && (passed() || x == kBoundReached)) break;  // nothing asked: no try
    if (CutAnswering(d, taken, x, passed())) {
      AsideCut(d, dev, w.day, archive);
      break;
    }
    AsideFailed(d, dev, w.day, until(w.day), x, refused(x), archive);
    if (passed() || d->unended || Silent(x)) break;
  }
  return 1;
}

}  // namespace steps

namespace steps {

// A job loop its bound ended with jobs left: BoundReached's line and result
// for the jobs still due ("bound reached, N jobs from <oldest> left"); r when
// none is left.
int JobsBoundReached(PelvarDriver* d, PelvarPlc* p, int r);
// A job loop that ended with jobs still due (failed in every pass, or
// whose answer did not end) left work undone: when the last read succeeded
// the session's device still ends -12 with "N unexecuted items"
// (EndReason); r as it is.
int JobsLeft(PelvarDriver* d, PelvarPlc* p, int r);

// One iteration of class jobs over the device's queue: r = read(job) for
// every job handed out (a read that leaves r as it is sees the last
// result); the last r. A job whose answer did not end is not asked again
// in the iteration; it stays due. With a step bound (milliseconds) no job
// starts once it passed, and each read waits no longer than what is left;
// a loop the bound ended with jobs due says so (JobsBoundReached); one that
// ended otherwise with jobs due fails the session (JobsLeft).
template <class Read>
int JobLoop(PelvarDriver* d, PelvarPlc* p, int& r, Read read, uint32_t stepMs = UINT32_MAX) {
  LineBound bound(*d, stepMs);
  jobs it;
  for (const QueEntry* q = it.Start(p->jobs); q && !bound.Passed();) {
    const QueEntry job = *q;
    d->unended = false;
    // kNoVerdict: the job was dropped; kSetAside: it stays due; r stays.
    const int x = read(job);
    if (x != jobs::kNoVerdict && x != jobs::kSetAside) r = x;
    q = it.Next(p->jobs, x, !d->unended);
  }
  if (bound.Passed()) return JobsBoundReached(d, p, r);
  return JobsLeft(d, p, r);
}

// A walk over the days (or other periods) from `t` up to now, r = read(t)
// for each, within `bound`: a day read whole moves the read pointer past it
// (PastDay); a day not over on the meter's clock when its read began ends
// the walk and is read again next time. A day that failed (a bad answer or
// silence) is set aside (SetAside) and the walk goes on past it; the kernel
// keeps it with the pointer. After the rest of the walk each day set aside
// in an earlier session gets one try: read, it is done; failed, it is given
// up once kAsideSessions sessions tried it (AsideFailed), and unasked once
// the look-back left it behind (AsideOutOfReach). A day the meter
// refuses (-15) is given up at once. A second silent day in a row (the line
// lost), another meter on the line or an answer that did not end ends the
// walk with the day due. A walk the bound cuts ends with BoundReached; a
// day whose read failed as the bound passed is set aside first, as any
// failed day; a walk that leaves days set aside ends -12 saying which
// (WalkEnd). A walk whose reads file part of a day not yet over gives
// `whole(t, begun)`: the time up to which a read of that day from `t` that
// succeeded (begun at `begun` on the meter's clock) may be passed; the
// pointer moves there (not past `begun`), and the rest of the day is read
// again next time. Without it such a day leaves the pointer where it was.
template <class Read, class Whole>
int DayWalk(PelvarDriver* d, _devdef* dev, const LineBound& bound, uint32_t t, int period, int r, Read read,
            Whole whole) {
  AsideOutOfReach(d, dev, period);
  // A pointer after the meter's time: the walk starts at the meter's day,
  // and the pointer moves back there with it (WalkBehind), so that the days
  // that end before the next session are read then.
  const uint32_t handed = t;
  t = WalkFrom(d, dev, t, period);
  if (t < handed) d->WalkBehind(dev, t);
  const std::vector<WalkDay> older = AsideDays(d, dev);
  std::vector<uint32_t> tried;  // days set aside that the walk itself met
  const auto isOlder = [&](uint32_t day) {
    return std::any_of(older.begin(), older.end(), [&](const WalkDay& w) { return w.day == day; });
  };
  bool silent = false;  // the last day read met silence
  bool retried = false;  // the days set aside got their tries
  const auto retry = [&] {
    return RetryAside(
        d, dev, older, tried, 0, [&] { return bound.Passed(); }, read,
        [&](uint32_t day) { return Reduce(day, period, 1); }, [](int y) { return y == -15; });
  };
  while (t < Now()) {
    // Caught up, only the day still running on the meter's clock is left:
    // the days set aside in earlier sessions get their tries before it,
    // while the bound has its time. The running day is read again next
    // session anyway; tries that always came after it would find the bound
    // used up, session after session.
    if (!retried && !bound.Passed() && Reduce(t, period, 1) > MeterNow(d, dev)) {
      retried = true;
      const int x = retry();
      for (const WalkDay& w : older) tried.push_back(w.day);
      if (x == kOtherMeter) return WalkEnd(d, dev, x);
      continue;
    }
    // Only the day still running is left: the walk is done (TodayCut).
    if (bound.Passed() && Reduce(t, period, 1) > MeterNow(d, dev)) return WalkEnd(d, dev, TodayCut(d, t, r));
    if (bound.Passed()) return WalkEnd(d, dev, BoundReached(d, dev, t, Now(), period));
    const uint32_t begun = MeterNow(d, dev), held = Pointer(d, dev);
    d->unended = false;
    const int before = r;
    const uint64_t taken = d->LineBytes();
    r = read(t);
    const uint32_t next = Reduce(t, period, 1);
    if (next <= t) break;
    // A read the bound cut (no try after it): the day still running is read
    // again next time anyway. A day over that failed as the bound passed
    // failed in this session like any other: set aside (or given up when
    // refused), so that the next session walks past it; a day whose tries
    // fill the bound (silence) holds the walk for no session. One the bound
    // cut while the meter answered it is set aside with no try counted
    // (CutAnswering), as a day set aside earlier would be. A read that
    // the bound stopped before it failed (kBoundReached), another meter, an
    // answer that did not end or a second silence in a row leave it due. A
    // day set aside earlier that the walk met again counts the session's
    // try as the tries after the walk do (RetryAside).
    if (r <= 0 && bound.Passed() && next > begun) return WalkEnd(d, dev, TodayCut(d, t, before));
    if (r <= 0 && bound.Passed()) {
      if (r != kBoundReached && r != kOtherMeter && !d->unended && !(Silent(r) && silent)) {
        if (isOlder(t)) {
          tried.push_back(t);
          if (CutAnswering(d, taken, r, true))
            AsideCut(d, dev, t);
          else
            AsideFailed(d, dev, t, next, r, r == -15);
        } else if (r == -15) {
          GaveUp(d, t, next);
        } else if (!SetAside(d, dev, t, r, 0, 0, !CutAnswering(d, taken, r, true))) {
          return WalkEnd(d, dev, BoundReached(d, dev, t, Now(), period));
        }
        PastDay(d, dev, next, begun);
        t = next;
      }
      return WalkEnd(d, dev, BoundReached(d, dev, t, Now(), period));
    }
    if (r > 0) {
      silent = false;
      if (isOlder(t)) {
        tried.push_back(t);
        AsideRead(d, dev, t);
      }
      if (!PastDay(d, dev, next, begun)) {
        // Not over: read again next time, from what the walk may pass of it.
        const uint32_t passed = whole(t, begun);
        if (passed > t && passed < next) PastDay(d, dev, passed, begun);
        break;
      }
      // A read that passed more than its day itself (a request of two
      // days) goes on after what it passed.
      const uint32_t moved = Pointer(d, dev);
      t = held < next && moved > next ? moved : next;
      continue;
    }
    // Another meter, an answer that did not end (not asked again in the
    // session) or a second silence in a row: the walk ends with the day due.
    if (r == kOtherMeter || d->unended || (Silent(r) && silent)) return WalkEnd(d, dev, r);
    if (next > begun) break;  // not over: read again next time
    silent = Silent(r);
    if (isOlder(t)) {
      tried.push_back(t);
      AsideFailed(d, dev, t, next, r, r == -15);
    } else if (r == -15) {
      GaveUp(d, t, next);
    } else if (!SetAside(d, dev, t, r)) {
      return WalkEnd(d, dev, r);
    }
    PastDay(d, dev, next, begun);
    t = next;
  }
  // The days set aside in earlier sessions, once each, within the bound.
  const int x = retry();
  return WalkEnd(d, dev, x == kOtherMeter ? x : r);
}

// A walk that passes no part of a day not yet over.
template <class Read>
int DayWalk(PelvarDriver* d, _devdef* dev, const LineBound& bound, uint32_t t, int period, int r, Read read) {
  return DayWalk(d, dev, bound, t, period, r, read, [](uint32_t, uint32_t) { return uint32_t{0}; });
}

// A walk over the days from the read pointer whose day is read in parts,
// one reader call each (parts(t) of them): within a day that was over on
// the meter's clock when its read began, the read pointer moves past each
// part read, to as many seconds before the day's end as parts are left
// (always later than a pointer the kernel handed in the day), and past the
// day once all its parts were read; the next session, a new driver
// instance, goes on with the part after the last one read. A part whose
// answer did not read hides no later part: they are still asked and filed,
// the pointer stays before the failed part, and the day's read ends with
// its failure (the day walk sets the day aside; read again whole, its
// values at the same times are stored once). Silence, an answer that did
// not end or another meter end the day's read at once. No part starts once
// the bound passed (the day's read then ends with a failure met before
// it, else kBoundReached).
template <class Parts, class Part>
int PartWalk(PelvarDriver* d, _devdef* dev, const LineBound& bound, int r, Parts parts, Part part) {
  const uint32_t from = d->ReadPointer(dev);
  const uint32_t first = Reduce(from, 1, 0), firstEnd = Reduce(first, 1, 1);
  const int n0 = parts(first);
  const int done = from < firstEnd && firstEnd - from < static_cast<uint32_t>(n0) ? n0 - static_cast<int>(firstEnd - from) : 0;
  return DayWalk(d, dev, bound, first, 1, r, [&](uint32_t t) {
    const uint32_t begun = MeterNow(d, dev), end = Reduce(t, 1, 1);
    const bool over = end <= begun;
    const int n = parts(t);
    int x = 1, failed = 1;
    for (int k = t == first ? done : 0; k < n; ++k) {
      if (bound.Passed()) return failed <= 0 ? failed : kBoundReached;
      x = part(t, k);
      if (x == kBoundReached) return failed <= 0 ? failed : x;
      // A wait the bound cut after a bad answer of the day: the day failed
      // by the bad answer, not by the cut.
      if (x <= 0 && Silent(x) && failed <= 0 && bound.Passed() && !d->unended) return failed;
      if (x <= 0 && (Silent(x) || d->unended || x == kOtherMeter)) return x;
      if (x <= 0 && failed > 0) failed = x;
      if (failed > 0 && over && k + 1 < n) PastDay(d, dev, end - static_cast<uint32_t>(n - k - 1), begun);
    }
    return failed <= 0 ? failed : x;
  });
}

bool KernelJobs(PelvarDriver* d, PelvarPlc* p);
// Reopens the meter session in programming mode: CloseDev when one is
// open, then OpenDev '1'.
int Reopen(PelvarDriver* d, _devdef* dev, PelvarPlc* p);
// The readouts of the readout meters: the queued jobs served by OpenDev
// '1' (its parsers mark them), a readout for the first job due unless one
// of the session in the same mode came whole and serves it, at most
// three passes over the queue, within the bound of one readout (the
// docs/drivers.md's row) and while the line-quality filter holds; a readout whose
// answer did not end ends the step. 1 when no job is left, else `fail`.
// The queue and the kernel-jobs flag are cleared.
int ReadoutTries(PelvarDriver* d, _devdef* dev, PelvarPlc* p, int fail);
// The most one readout may hold the line (docs/drivers.md's readout row): its
// answer's deadline.
uint32_t ReadoutRowMs(PelvarDriver* d, _devdef* dev);
// The most a day of profile in programming mode may hold the line.
uint32_t ProgDayRowMs(PelvarDriver* d, _devdef* dev);
// The most an Elster A1700's step may hold the line (docs/drivers.md's
// row): its twelve billing sets, then one load-profile request with the
// requests that fit its answer into 999 blocks (kA1700Requests), and its
// 999 blocks; each read a round trip (its command and its answer at the
// meter's speed) plus the meter's answer time (RESP).
uint32_t A1700RowMs(PelvarDriver* d, _devdef* dev);
// The most profile requests an A1700 step makes: the first, an estimate by
// the blocks a day, halving between the days that fit and those that did
// not over a day count up to the look-back's (kMaxDaysMost: twelve
// halvings), and the days that fit asked once more.
constexpr int kA1700Requests = 15;
// Milliseconds of a bound, clamped to what a LineBound takes.
inline uint32_t Ms(uint64_t ms) { return static_cast<uint32_t>(std::min<uint64_t>(ms, UINT32_MAX / 2)); }
// The current-value id (time 1) of a base-40 key; +1 the archive id.
uint32_t KeyId(const char* key);
// Step 4 of the IEC 1142 meters, the readout meters and the devices of the
// gas, heat and other families.
int StoredOther(PelvarDriver* d, _devdef* dev, int r);

// The meter's answer to a write command (set-time, profile request): the
// wait's result, or the failure with the command's texts (silence: the
// wait's code; not ACK: -16).
int AckCheck(PelvarDriver* d, _devdef* dev, const char* silent, const char* notAck);

}  // namespace steps
