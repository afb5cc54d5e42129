// What the kernel's jobs ask for, as request bits of the session steps, and
// the job codes the gas correctors' steps are driven by.
#include <cstdio>

#include "../MemInd.h"
#include "../Pelvar.h"
#include "Clock.h"
#include "Steps.h"

namespace {

// INDIGO register groups and their bits in the group mask.
uint32_t IndigoGroup(uint32_t id) {
  const uint32_t group = MemInd2Reg(id) & 0xFF00;
  if (group == 0xE400) return 0x01;
  if (id < 1000) return 0x20;
  uint32_t mask = 0;
  switch (group) {
    case 0xCA00: mask = 0x02; break;
    case 0xCB00: mask = 0x04; break;
    case 0xCC00: mask = 0x08; break;
    case 0xCD00: mask = 0x10; break;
    default: break;
  }
  if (id & 1) mask |= 0x40;  // stored billing periods beyond the current one
  return mask;
}

bool IsCorrector(uint32_t type) { return type == 26 || type == 28 || type == 30 || type == 31; }

}  // namespace

void PelvarDriver::JobRequests(_devdef* dev) {
  PelvarPlc* p = Plc(dev);
  if (!p) return;
  ExtLock g(this, __LINE__);
  uint16_t req = dev->req;
  const auto set = [&req](uint16_t bits) { req |= bits; };
  const auto clear = [&req](uint16_t bits) { req &= static_cast<uint16_t>(~bits); };
  if (!p->kernelJobs) {
    if (p->type == 2) {
      p->groupMask = 0;
      if (req & REQ_ARC) p->groupMask = 0x7E;
      if (req & REQ_CUR) {
        p->groupMask = 0x1B;
        set(REQ_ARC);
      }
      clear(REQ_CUR);
      dev->req = req;
    }
    return;
  }
  const std::vector<QueEntry> pending = p->jobs.Snapshot(true);
  const bool iec1142 = p->PROTMODE == 20;
  switch (p->type) {
    case 1: case 119:
      set(REQ_ARC);
      break;
    case 2:
      clear(REQ_CUR | REQ_ARC);
      p->groupMask = 0;
      for (const QueEntry& e : pending) {
        p->groupMask |= IndigoGroup(e.id);
        set(REQ_ARC);
      }
      break;
    case 4: case 9: case 52: case 120:
      clear(REQ_CUR | REQ_ARC);
      for (const QueEntry& e : pending) set(static_cast<int32_t>(e.id) >= 500 ? REQ_CUR : REQ_ARC);
      break;
    case 7: case 8: case 12: case 13: case 35:
      if (iec1142) {
        clear(REQ_CUR);
        set(REQ_ARC);
      }
      break;
    case 10:
      clear(REQ_ARC);
      set(REQ_CUR);
      break;
    case 11:
      if (p->PROTMODE == 21) {
        clear(REQ_CUR);
        set(REQ_ARC);
      }
      break;
    case 38: case 51: case 55:
      clear(REQ_CUR);
      set(REQ_ARC);
      break;
    case 42:
      if (!pending.empty())
        set(REQ_ARC);
      else
        clear(REQ_CUR | REQ_ARC);
      break;
    default:
      break;
  }
  dev->req = req;
}

void PelvarDriver::CorrectorJobs(_devdef* dev) {
  PelvarPlc* p = Plc(dev);
  if (!p || !IsCorrector(p->type)) return;
  bool idle;
  uint16_t req;
  {
    ExtLock g(this, __LINE__);
    bool writes = false;
    for (uint32_t i = 0; i < p->nwrites; ++i) writes |= p->writes[i].active != 0;
    idle = !p->kernelJobs && !writes;
    req = dev->req;
  }
  // Each archive from where its walk got to in an earlier session (the
  // kernel keeps it), else from the read pointer; never after the start of
  // the meter's current day (the daily archive's: the day before, as its
  // jobs are dated by calendar day): a clock set back would leave the
  // archive no job until it passed the kept position. The archive's walk
  // starts no later either.
  const uint32_t meterNow = steps::MeterNow(this, dev);
  const auto from = [&](uint32_t kind) {
    return walk_aside::NotAhead(ArchiveStart(dev, kind), meterNow, 1, kind == 5 ? 1 : 0);
  };
  char text[48];
  const auto job = [&](uint32_t time, uint32_t code) {
    snprintf(text, sizeof text, "JOB=%u,%u", time, code);
    DevString(dev, text);
  };
  ReduceSecond_t reduce = Kernel().ReduceSecond.load();
  if (idle && (req & REQ_ARC)) {
    // The OE-22 hourly sheets have no walk of their own (they read the days
    // these jobs date), so their archive's position, kept after the meter's
    // time, moves back here to where the jobs start (ArchiveBehind), said
    // once; the FLOWTEK and OE bus readers move theirs as their walks start.
    if (p->type == 30) {
      const uint32_t kept = ArchiveStart(dev, 4);
      ArchiveBehind(dev, 4, walk_aside::NotAheadOfMeter(this, kept, meterNow, 1), meterNow);
    }
    if (p->type != 30) job(from(3), 3001);
    // One job per whole hour and one per day back to the read pointer. The
    // period starts never go below 0, so the walk also ends where they stop
    // moving back (or come out after now).
    const struct {
      int period;
      uint32_t code;
    } walks[] = {{3600, 4001}, {1, 5001}};
    for (const auto& w : walks) {
      uint32_t prev = UINT32_MAX;
      const uint32_t start = from(w.code / 1000);
      for (int k = 1; reduce; ++k) {
        const uint32_t now = static_cast<uint32_t>(ts::Now());
        const uint32_t t = reduce(now, w.period, -k);
        if (t < start || t >= prev || t > now) break;
        job(t, w.code);
        prev = t;
      }
      // An archive caught up still walks while it has windows set aside:
      // its walk tries them once after the rest, so that they are read or
      // given up, not left set aside (the session ending -12) for ever.
      if (prev == UINT32_MAX && start > 1 && !walk_aside::Days(this, dev, w.code / 1000).empty()) job(start, w.code);
    }
  }
  if (idle && (req & REQ_CUR))
    for (uint32_t code : {1001u, 6001u, 7001u, 8001u, 9001u}) job(1, code);
  // The OE bus corrector walks its interventions (6) and events (7) with the
  // current values; a session that reads only stored values walks them all
  // the same while they have windows set aside, so that each later session
  // gives those their try (read or given up), as the value archives' walks
  // do, and no such session ends -12 naming them untried.
  if (idle && (req & REQ_ARC) && !(req & REQ_CUR) && p->type == 28)
    for (uint32_t kind : {6u, 7u})
      if (!walk_aside::Days(this, dev, kind).empty()) job(1, kind * 1000 + 1);
  ExtLock g(this, __LINE__);
  p->ownArcJobs = idle && (req & REQ_ARC);
  dev->req = static_cast<uint16_t>((dev->req | REQ_ARC) & ~REQ_CUR);
}
