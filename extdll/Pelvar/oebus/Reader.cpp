// The OE bus archive reader: one archive for one job kind, block after
// block, from the read position up to the moment it started; then the day
// markers of the event and intervention archives and the kind's jobs done.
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
  const uint32_t now = static_cast<uint32_t>(ts::Now());
  p->oeEnd = p->oePos = now;
  QuePack(dev);
  if (kind == 6 || kind == 7) {
    p->oePos = ReadPointer(dev);
  } else {
    // The oldest job of the kind (jobs of "now" do not place the window).
    for (const QueEntry& e : p->jobs.Snapshot(true))
      if (e.id / 1000 == static_cast<uint32_t>(kind) && e.time > 1 && e.time < p->oePos) p->oePos = e.time;
    p->oePos = WalkStart(dev, p->oePos, now);
  }
  // A device time cannot lie before 2000.
  const uint32_t epoch = OEBusEpoch();
  if (p->oePos < epoch) p->oePos = epoch;

  // Every block brings a record, so the window holds no more blocks than
  // records of the archive's period (events: one a minute); a device that
  // keeps announcing more ends the read there.
  const uint32_t period = kind == 5 ? 86400 : kind == 4 ? 3600 : 60;
  const uint32_t maxBlocks = (p->oeEnd - p->oePos) / period + 2;
  p->oeMore = 0;
  int r = OE22Bus(dev, code, 0.0);
  for (uint32_t blocks = 1; r > 0 && p->oeMore != 0; ++blocks) {
    if (blocks >= maxBlocks) {
      p->oeReport.reset();
      return SesErr(-4, "Архив длиннее %u блоков", maxBlocks);
    }
    r = OE22Bus(dev, code + 1, 0.0);
  }
  if (r <= 0) return r;

  if (kind == 6 || kind == 7) {
    ReduceSecond_t reduce = Kernel().ReduceSecond.load();
    for (uint32_t t = p->oePos; t < p->oeEnd;) {
      if (kind == 7)
        PrintV(dev, 7000, 1, nullptr, 1.0, t, "Архив//ЧТЕНИЕ АРХИВА СОБЫТИЙ");
      else
        PrintV(dev, 6000, 1, nullptr, 1.0, t, "%s//ЧТЕНИЕ АРХИВА ВМЕШАТЕЛЬСТВ", "Справочник");
      const uint32_t next = reduce ? reduce(t, 1, 1) : p->oeEnd;
      if (next <= t) break;
      t = next;
    }
  }
  for (uint32_t c = static_cast<uint32_t>(kind) * 1000; c <= static_cast<uint32_t>(kind) * 1000 + 10; ++c)
    QueDel(dev, c, 0);
  return r;
}
