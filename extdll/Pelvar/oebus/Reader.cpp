// The OE bus archive reader: one archive for one job kind, block after
// block, from the read position up to the moment it started; then the day
// markers of the event and intervention archives and the kind's jobs done.
// Each archive walks on its own: where it got to is reported behind its
// values (also when a block failed or the step's bound cut the read), and
// the next session (a new driver instance) goes on there. A block that
// fails is set aside with the period it starts (the kernel keeps it beside
// the position, steps::SetAside) and the walk goes on past it; a later
// session tries it once after the rest of the walk.
#include <algorithm>

#include "../Pelvar.h"
#include "Clock.h"
#include "OEBus.h"
#include "../session/Steps.h"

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
  // always, the value archives behind the corrector's own jobs. Neither
  // lies before the look-back (ArchiveStart, WalkStart): a position kept
  // before it goes on from the look-back's start.
  if (kind == 6 || kind == 7) {
    p->oePos = ArchiveStart(dev, archive);
  } else {
    // The oldest job of the kind (jobs of "now" do not place the window).
    for (const QueEntry& e : p->jobs.Snapshot(true))
      if (e.id / 1000 == archive && e.time > 1 && e.time < p->oePos) p->oePos = e.time;
    p->oePos = WalkStart(dev, p->oePos, now);
    if (p->ownArcJobs) p->oePos = std::max(p->oePos, ArchiveStart(dev, archive));
  }
  // A kept position after the corrector's clock (set back, or the
  // computer's) would hold the archive's walk until the clock passed it: the
  // walk starts no later than the start of the current day (the daily
  // archive: its last accounting day over), as the day walks do. The kept
  // position moves back there with it (ArchiveBehind), so that the periods
  // that end before the next session are read then.
  const uint32_t wanted = p->oePos;
  p->oePos = kind == 5 ? walk_aside::NotAheadOfMeter(this, p->oePos, now, 6, 1)
                       : walk_aside::NotAheadOfMeter(this, p->oePos, now, 1);
  if (p->oePos < wanted) ArchiveBehind(dev, archive, p->oePos, now);
  // A device time cannot lie before 2000.
  const uint32_t epoch = OEBusEpoch();
  if (p->oePos < epoch) p->oePos = epoch;
  if (p->oePos > p->oeEnd) p->oePos = p->oeEnd;
  const uint32_t end = p->oeEnd;

  // Every block brings a record, so the window holds no more blocks than
  // records of the archive's period (events: one a minute); a device that
  // keeps announcing more ends the read there.
  const uint32_t period = kind == 5 ? 86400 : kind == 4 ? 3600 : 60;
  ReduceSecond_t reduce = Kernel().ReduceSecond.load();
  // The values of the archives end with their period; the one running at
  // the window's end has no record yet. An event is read up to its moment.
  const auto whole = [&](uint32_t t) {
    t = std::min(t, end);
    if (kind == 6 || kind == 7 || !reduce) return t;
    return std::min(t, reduce(end, kind == 5 ? 6 : static_cast<int>(period), 0));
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
  // Whether the last request had its time before the step's bound: more
  // than half its row, as the first request of a step always has.
  bool wholeTry = true;
  // One chain of blocks over the window from `from` up to `to`: the first
  // block's request, then the continuations. Its records are filed as they
  // come; done, the window's days are marked. A device that answers the
  // window with "no data in the interval" (or "archive empty") holds no
  // record there: the window is read, wherever it starts (the read pointer,
  // the look-back's start or a kept position), and the walk moves past it.
  // The same answer to a continuation says that no record follows the ones
  // the chain brought: they are filed, and the window is read as well.
  const auto noData = [&](int x, const char* text) {
    if (x != -18 || !OEBusNoData(p->oeError)) return x;
    DLLMessage(MSG_INFO, "Архив (код %d): %s\n", code, text);
    p->oeError = 0;
    p->oeMore = 0;
    return 1;
  };
  const auto chain = [&](uint32_t from, uint32_t to) {
    p->oePos = from;
    p->oeEnd = to;
    p->oeMore = 0;
    p->oeReached = 0;
    p->oeError = 0;
    const uint32_t maxBlocks = (to - std::min(from, to)) / period + 2;
    wholeTry = LineLeft() > OEBusRequestMs() / 2;
    int x = noData(OE22Bus(dev, code, 0.0), "новых записей нет");
    for (uint32_t blocks = 1; x > 0 && p->oeMore != 0; ++blocks) {
      if (blocks >= maxBlocks) {
        p->oeReport.reset();
        x = SesErr(-4, "Архив длиннее %u блоков", maxBlocks);
        break;
      }
      wholeTry = LineLeft() > OEBusRequestMs() / 2;
      x = noData(OE22Bus(dev, code + 1, 0.0), "больше записей нет");
    }
    if (x > 0) marks(to);
    return x;
  };
  // The blocks of a failed chain that came are filed: the walk goes on after
  // the newest record they held, the days before its day marked read.
  const auto partly = [&](uint32_t from) {
    if (p->oeReached <= from) return;
    const uint32_t reached = whole(p->oeReached);
    if (reduce) marks(reduce(reached, 1, 0));
    ArchiveReached(dev, archive, reached);
  };
  // A window set aside spans one period of the archive from the failing
  // block's start: a minute, an hour or an accounting day of the value
  // archives, a day of the events and interventions (the unit their day
  // markers count in).
  const int asidePeriod = kind == 3 ? 60 : kind == 4 ? 3600 : kind == 5 ? 6 : 1;
  const auto asideEnd = [&](uint32_t t) {
    const uint32_t next = reduce ? reduce(t, asidePeriod, 1) : t + period;
    return next > t ? next : t + period;
  };
  steps::AsideOutOfReach(this, dev, asidePeriod, archive, 1);
  const std::vector<WalkDay> older = steps::AsideDays(this, dev, archive);
  std::vector<uint32_t> tried;  // windows set aside that the walk itself met
  const auto isOlder = [&](uint32_t t) {
    return std::any_of(older.begin(), older.end(), [&](const WalkDay& w) { return w.day == t; });
  };

  const uint32_t start = p->oePos;
  uint32_t from = start;
  bool silent = false;  // the last chain met silence
  int r = 1;
  for (;;) {
    unended = false;
    r = chain(from, end);
    if (r > 0) {
      if (isOlder(from)) {
        tried.push_back(from);
        steps::AsideRead(this, dev, from, archive);
      }
      ArchiveReached(dev, archive, whole(end));
      break;
    }
    partly(from);
    // Where the failing block starts: the chain's start for its first
    // block; for a continuation, at the newest record the chain reached
    // (what follows it). A continuation cannot be asked again on its own
    // (its byte belongs to the chain the device was answering), but a new
    // chain may start at any time: the walk goes on with one from the
    // period after the failing block's start, past the records that failed.
    const uint32_t failing = std::max(from, std::min(p->oeReached, end));
    const uint32_t next = asideEnd(failing);
    // Not asked (the bound passed), cut short by the bound (it failed as the
    // bound passed without its time: the next session asks it first, with
    // all of it), another meter, an answer that did not end, a second
    // silence in a row (the line is lost) or the device's own error answer
    // (it names the whole window, not a block): the walk ends with the
    // window due. So does a failing block whose period still runs.
    if (r == steps::kBoundReached || (!wholeTry && LineLeft() == 0) || r == steps::kOtherMeter || unended ||
        (steps::Silent(r) && silent) || p->oeError != 0 || next > whole(end))
      return r;
    silent = steps::Silent(r);
    if (isOlder(failing)) {
      tried.push_back(failing);
      steps::AsideFailed(this, dev, failing, next, r, r == -15, archive);
    } else if (r == -15) {
      steps::GaveUp(this, failing, next, archive);
    } else if (!steps::SetAside(this, dev, failing, r, archive, next)) {
      return r;
    }
    ArchiveReached(dev, archive, next);
    from = next;
  }
  // The windows set aside in earlier sessions, once each, after the rest of
  // the walk and within the step's bound.
  const int x = steps::RetryAside(
      this, dev, older, tried, archive, [&] { return LineLeft() == 0; },
      [&](uint32_t t) { return chain(t, std::min(asideEnd(t), end)); }, asideEnd,
      [](int y) { return y == -15; });
  p->oePos = from;
  p->oeEnd = end;
  if (x == steps::kOtherMeter) return x;
  for (uint32_t c = archive * 1000; c <= archive * 1000 + 10; ++c) QueDel(dev, c, 0);
  return r;
}
