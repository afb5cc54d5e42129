// The OE bus archive reader: one archive for one job kind, block after
// block, from the read position up to the moment it started; then the day
// markers of the event and intervention archives and the kind's jobs done.
// Each archive walks on its own: where it got to is reported behind its
// values (also when a block failed or the step's bound cut the read), and
// the next session (a new driver instance) goes on there.
#include <algorithm>

#include "../Pelvar.h"
#include "Clock.h"
#include "OEBus.h"

int PelvarDriver::OE22BusLP(_devdef* dev, int kind) {
  PelvarPlc* p = Plc(dev);
  if (!p) return SesErr(-14, "OE22BusLP(): нет устройства");
  int code;
  switch (kind) {
    case 3: code = 9; break;
    case 4: code = 7; break;
    case 5: code = 5; break;
    case 6: code = 13; break;
    case 7: code = 11; break;
    default: return SesErr(-20, "OE22BusLP(): неподдерживаемый reg=%d", kind);
  }
  const uint32_t archive = static_cast<uint32_t>(kind);
  const uint32_t now = static_cast<uint32_t>(ts::Now());
  p->oeEnd = p->oePos = now;
  QuePack(dev);
  // Where the walk over the archive got to in an earlier session, when no
  // job the kernel dated places the window: the events and interventions
  // always, the value archives behind the corrector's own jobs.
  uint32_t kept = 0;
  if (kind == 6 || kind == 7) {
    p->oePos = kept = ArchiveStart(dev, archive);
  } else {
    // The oldest job of the kind (jobs of "now" do not place the window).
    for (const QueEntry& e : p->jobs.Snapshot(true))
      if (e.id / 1000 == archive && e.time > 1 && e.time < p->oePos) p->oePos = e.time;
    p->oePos = WalkStart(dev, p->oePos, now);
    if (p->ownArcJobs) {
      kept = ArchiveStart(dev, archive);
      p->oePos = std::max(p->oePos, kept);
    }
  }
  // The window starts where an earlier session's walk got to.
  const bool goesOn = kept && kept > ReadPointer(dev);
  // A device time cannot lie before 2000.
  const uint32_t epoch = OEBusEpoch();
  if (p->oePos < epoch) p->oePos = epoch;
  if (p->oePos > p->oeEnd) p->oePos = p->oeEnd;

  // Every block brings a record, so the window holds no more blocks than
  // records of the archive's period (events: one a minute); a device that
  // keeps announcing more ends the read there.
  const uint32_t period = kind == 5 ? 86400 : kind == 4 ? 3600 : 60;
  const uint32_t maxBlocks = (p->oeEnd - p->oePos) / period + 2;
  ReduceSecond_t reduce = Kernel().ReduceSecond.load();
  // The values of the archives end with their period; the one running at
  // the window's end has no record yet. An event is read up to its moment.
  const auto whole = [&](uint32_t t) {
    t = std::min(t, p->oeEnd);
    if (kind == 6 || kind == 7 || !reduce) return t;
    return std::min(t, reduce(p->oeEnd, kind == 5 ? 6 : static_cast<int>(period), 0));
  };
  // The day markers of the events and interventions, for the days from the
  // read position up to `until`.
  const auto marks = [&](uint32_t until) {
    if (kind != 6 && kind != 7) return;
    for (uint32_t t = p->oePos; t < until;) {
      if (kind == 7)
        PrintV(dev, 7000, 1, nullptr, 1.0, t, "Архив//ЧТЕНИЕ АРХИВА СОБЫТИЙ");
      else
        PrintV(dev, 6000, 1, nullptr, 1.0, t, "%s//ЧТЕНИЕ АРХИВА ВМЕШАТЕЛЬСТВ", "Справочник");
      const uint32_t next = reduce ? reduce(t, 1, 1) : until;
      if (next <= t) break;
      t = next;
    }
  };
  p->oeMore = 0;
  p->oeReached = 0;
  p->oeError = 0;
  int r = OE22Bus(dev, code, 0.0);
  if (r == -18 && goesOn && (p->oeError == 0x05 || p->oeError == 0xE4)) {
    // Nothing came into the archive since the walk got here: read.
    DLLMessage(MSG_INFO, "Архив (код %d): новых записей нет\n", code);
    r = 1;
  }
  for (uint32_t blocks = 1; r > 0 && p->oeMore != 0; ++blocks) {
    if (blocks >= maxBlocks) {
      p->oeReport.reset();
      r = SesErr(-4, "Архив длиннее %u блоков", maxBlocks);
      break;
    }
    r = OE22Bus(dev, code + 1, 0.0);
  }
  if (r <= 0) {
    // The blocks that came are filed: the walk goes on after the newest
    // record they held, the days before its day marked read.
    if (p->oeReached > p->oePos) {
      const uint32_t reached = whole(p->oeReached);
      if (reduce) marks(reduce(reached, 1, 0));
      ArchiveReached(dev, archive, reached);
    }
    return r;
  }
  marks(p->oeEnd);
  ArchiveReached(dev, archive, whole(p->oeEnd));
  for (uint32_t c = archive * 1000; c <= archive * 1000 + 10; ++c) QueDel(dev, c, 0);
  return r;
}
