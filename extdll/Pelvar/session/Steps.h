// Helpers shared by the session steps by device type.
#pragma once

#include <algorithm>
#include <cstdint>

#include "../Pelvar.h"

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
// Empties the queue and clears the kernel-jobs flag (under the lock).
void ClearJobs(PelvarDriver* d, PelvarPlc* p);
void SetReq(PelvarDriver* d, _devdef* dev, uint16_t set, uint16_t clear);
// The meter's time now (the computer's clock moved by the clock offset the
// session measured): what a read that starts now can find complete.
uint32_t MeterNow(PelvarDriver* d, _devdef* dev);
// A walk from the read pointer moves it to `next` (the start of the day after
// one it read) when that day was over on the meter's clock when its read
// began (`begun`, from MeterNow), and hands the new pointer to the kernel,
// which keeps it for the device: the next session, a new driver instance,
// goes on there. False when the day was not over (the pointer stays; the day
// is read again next time).
bool PastDay(PelvarDriver* d, _devdef* dev, uint32_t next, uint32_t begun);
// What a walk cut by its step bound says: the log line "bound reached, N days
// from <first day left> left", counting the days (or periods) from `left` up
// to `end`, and the step's result -12 with that text, which the session then
// ends with (its current values are still read).
constexpr int kBoundReached = -12;
int BoundReached(PelvarDriver* d, _devdef* dev, uint32_t left, uint32_t end, int period);
// A walk whose bound passed while only the day (period) still running on
// the meter's clock was left: every day that was over is read, and the
// running one is read again in the next session whatever this one got of
// it, so the cut is no failure of the walk: logged ("today's read cut by
// the bound, read again next session"), and the walk ends with `r`, the
// result it had before that day.
int TodayCut(PelvarDriver* d, uint32_t day, int r);
// A day whose read failed, set aside so that the walk proceeds: logged; the
// walk gives it up (moves the pointer past it) once a later day was read.
// False when the failure ends the walk instead: silence or a lost line, where
// the next day would fail the same way.
bool SetAside(PelvarDriver* d, uint32_t day, int r);
// Logs the days from `first` up to `until` set aside and given up.
void GaveUp(PelvarDriver* d, uint32_t first, uint32_t until);

}  // namespace steps

namespace steps {

// A job loop its bound ended with jobs left: BoundReached's line and result
// for the jobs still due ("bound reached, N jobs from <oldest> left"); r when
// none is left.
int JobsBoundReached(PelvarDriver* d, PelvarPlc* p, int r);

// One iteration of class jobs over the device's queue: r = read(job) for
// every job handed out (a read that leaves r as it is sees the last
// result); the last r. A job whose answer did not end is not asked again
// in the iteration; it stays due. With a step bound (milliseconds) no job
// starts once it passed, and each read waits no longer than what is left;
// a loop the bound ended with jobs due says so (JobsBoundReached).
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
  return r;
}

// A walk over the days (or other periods) from `t` up to now, r = read(t)
// for each, within `bound`: a day read whole moves the read pointer past it
// (PastDay); a day not over on the meter's clock when its read began ends
// the walk and is read again next time; a day that failed is set aside
// (SetAside) and given up once a later day was read, or at once when the
// meter refused it (-15); silence, a lost line or an answer that did not end
// ends the walk with the day due. A walk the bound cuts, also while a
// day's read failed as it passed, ends with BoundReached. The last r.
template <class Read>
int DayWalk(PelvarDriver* d, _devdef* dev, const LineBound& bound, uint32_t t, int period, int r, Read read) {
  uint32_t aside = 0;  // the first day set aside and not given up
  while (t < Now()) {
    // Only the day still running is left: the walk is done (TodayCut).
    if (bound.Passed() && !aside && Reduce(t, period, 1) > MeterNow(d, dev)) return TodayCut(d, t, r);
    if (bound.Passed()) return BoundReached(d, dev, aside ? aside : t, Now(), period);
    const uint32_t begun = MeterNow(d, dev);
    d->unended = false;
    const int before = r;
    r = read(t);
    const uint32_t next = Reduce(t, period, 1);
    if (next <= t) break;
    // A read the bound cut (no try after it): the day stays due; the day
    // still running is read again next time anyway.
    if (r <= 0 && bound.Passed() && !aside && next > begun) return TodayCut(d, t, before);
    if (r <= 0 && bound.Passed()) return BoundReached(d, dev, aside ? aside : t, Now(), period);
    if (r <= 0) {
      // An answer that did not end is not asked again in the session.
      if (d->unended || !SetAside(d, t, r)) break;
      if (r == -15 && !aside)
        PastDay(d, dev, next, begun);
      else if (!aside)
        aside = t;
      t = next;
      continue;
    }
    if (!PastDay(d, dev, next, begun)) break;
    if (aside) GaveUp(d, aside, t);
    aside = 0;
    t = next;
  }
  return r;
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
