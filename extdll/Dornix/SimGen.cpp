// Value generation of a session: the pass over the catalogue or over the
// kernel's jobs, the drawing of each object's next value and its report.
#include <ctime>
#include <string>

#include "Clock.h"
#include "Dornix.h"


uint32_t PeriodStart(uint32_t time, int32_t period) {
  if (period == PERIOD_DAY || period == PERIOD_MONTH) {
    struct tm tm;
    if (!LocalFields(time, &tm)) return time;
    const uint32_t start =
        LocalToSec(tm.tm_year + 1900, tm.tm_mon + 1, period == PERIOD_DAY ? tm.tm_mday : 1, 0, 0, 0);
    return start ? start : time;
  }
  if (period > PERIOD_CALCMONTH) return time - time % static_cast<uint32_t>(period);
  return time;
}

uint32_t DornixDriver::ArchiveTime(_devdef* dev, uint32_t id, uint32_t time) {
  const DornixPlc* p = Plc(dev);
  if (!p || !(id & 1) || MemInd2Reg(id) == kNoGroup) return time;
  for (const SimPrm& row : SimCodePrm())
    if (row.kind == p->typeCode && row.code != kEndCode && row.period != 0 && Key2MemInd(row.code, 1) == id)
      return PeriodStart(time, row.period);
  return time;
}

void DornixDriver::CatalogueRow(_devdef* dev, const SimPrm& row, uint32_t time) {
  // A row with a period is linked under its archive id; once linked it gets
  // generated values like a current one.
  const uint32_t id = Key2MemInd(row.code, row.period != 0 ? 1 : 0);
  ExtLock g(this, __LINE__);
  if (vardef* obj = LookVar(dev, id, '?'))
    GenerateValue(dev, obj, time);
  else
    PutSimValue(dev, id, 1, row.name.c_str(), nullptr, row.unit, row.period, 0, NowSec());
}

void DornixDriver::CataloguePass(_devdef* dev) {
  const DornixPlc* p = Plc(dev);
  if (!p) return;
  uint32_t kind;
  {
    ExtLock g(this, __LINE__);
    kind = p->typeCode;
  }
  for (const SimPrm& row : SimCodePrm())
    if (row.kind == kind && row.code != kEndCode) CatalogueRow(dev, row, 0);
}

void DornixDriver::JobPass(_devdef* dev) {
  DornixPlc* p = Plc(dev);
  if (!p) return;
  // The pass works on the items queued so far; texts that come meanwhile
  // queue for the next session. The lock is held per step, not for the
  // whole pass, so that the kernel keeps draining the messages.
  std::vector<SimJob> pass;
  uint32_t kind;
  {
    ExtLock g(this, __LINE__);
    QuePack(dev);
    pass.swap(p->jobs);
    p->jobsPending = 0;
    p->passing = &pass;
    kind = p->typeCode;
  }
  for (size_t i = 0; i < pass.size(); ++i) {
    SimJob job;
    {
      ExtLock g(this, __LINE__);
      job = pass[i];
    }
    if (job.time == 0) continue;  // done by an earlier item of this pass
    const uint32_t group = MemInd2Reg(job.id);
    if (group != kNoGroup)
      for (const SimPrm& row : SimCodePrm())
        if (row.kind == kind && row.code != kEndCode && row.code >> 16 == group)
          CatalogueRow(dev, row, job.time);
    ExtLock g(this, __LINE__);
    if (vardef* obj = LookVar(dev, job.id, '?')) GenerateValue(dev, obj, job.time);
  }
  ExtLock g(this, __LINE__);
  if (p->passing == &pass) p->passing = nullptr;
}

void DornixDriver::GenerateValue(_devdef* dev, vardef* obj, uint32_t time) {
  if (!dev || !obj) return;
  ExtLock g(this, __LINE__);
  if (obj->param >= 500 && obj->param <= 502) return;
  if (time < 2) time = NowSec();
  const double last = obj->value.f;
  double x;
  int type;
  switch (obj->type) {
    case 'A': {
      const float u = static_cast<float>(random.Next()) * 4095.0f / 32767.0f;
      x = 0.98 * last + 0.02 * u;
      type = 1;
      break;
    }
    case 'C':
      if (random.Next() >= 3276) return;
      x = last + 1;
      type = 1;
      break;
    case 'D':
      if (random.Next() >= 16383) return;
      x = last == 0 ? 1 : 0;
      type = 2;
      break;
    case 'E':
    case 'S':
      if (!(obj->flags & VAR_WRITE)) return;
      x = obj->value.u;
      obj->flags &= ~uint32_t{VAR_WRITE};
      type = obj->type == 'E' ? 4 : 3;
      break;
    default:
      return;
  }
  PutSimValue(dev, obj->param, type, nullptr, nullptr, nullptr, -1, x, time);
}

int DornixDriver::PutSimValue(_devdef* dev, uint32_t id, int type, const char* name, const char* sname,
                              const char* unit, int period, double value, uint32_t time) {
  DornixPlc* p = Plc(dev);
  if (!p) return 1;
  ExtLock g(this, __LINE__);
  if (vardef* obj = LookVar(dev, id, '?')) {
    // One archive value per period: a day's value filed twice replaces itself.
    const uint32_t at = time != 0 ? ArchiveTime(dev, id, time) : 0;
    // A value of its own time (no period's) is current at the time it is
    // stored with; a period's value is read now.
    FreshVarFlt(obj, value, at == time ? time : 0);
    if (at != 0) AddArcFlt(dev, obj, value, at, 1);
  } else {
    char part[400];
    snprintf(part, sizeof part, "NEWOBJ=%d DEV=%s TYPE=%d", static_cast<int>(id), p->SERNUMB, type);
    std::string line = part;
    if (name) line += std::string(" NAME=\"") + name + "\"";
    if (sname) line += std::string(" SNAME=\"") + sname + "\"";
    if (period != -1) line += " PERIOD=" + std::to_string(period);
    if (unit && *unit) line += std::string(" UNIT=\"") + unit + "\"";
    DLLMessage(MSG_KERNEL, "%s", line.c_str());
  }
  QueDel(dev, id, period == 0 ? 1 : time);
  return 1;
}
