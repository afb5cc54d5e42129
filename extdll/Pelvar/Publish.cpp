// Publishing values: PrintLG and PrintV, and the job queue they mark.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "Clock.h"
#include "MemInd.h"
#include "Pelvar.h"
#include "PelvarNames.h"

namespace {

// Both ends count, so ids 500 to 510 are the ones PrintLG leaves out of the device's published
// counter.
bool IsStandardObject(uint32_t memind) { return memind >= 500 && memind <= 510; }

}  // namespace

// Builds the name, unit, period and object id from the catalogue row, lays the reader's overrides
// over them, then either stores the value in an object already known or announces a new one with a
// NEWOBJ line. Returns the object id, or 0 when the device has no driver record.
uint32_t PelvarDriver::PrintLG(_devdef* dev, uint32_t code, uint32_t index, uint32_t isArchive, Reading value,
                               uint32_t time) {
  PelvarPlc* p = Plc(dev);
  if (!p) return 0;
  // The kernel's thread may link objects (moving the object table) or
  // re-link the device meanwhile.
  ExtLock g(this, __LINE__);
  // The lookup falls back to the end row, so row can be read without a null test; an unlisted
  // register is named "Unknown parameter name".
  const pelvarnames* row = GetPelvarName(static_cast<uint16_t>(p->type), (code << 16) + index);
  std::string name = row->name;
  const char* unit = row->unit;
  int32_t period = row->period;
  char key[16];
  snprintf(key, sizeof key, "%X", code);
  // Register and index share one number, with a step of four between neighbours: if CalcInd gives
  // 5, index 2 becomes 1000 + 4 * 502 = 3008, and its archive 3009. An index of 100 or more would
  // run into the next CalcInd value.
  uint32_t memind = 1000u + 4u * (100u * CalcInd(key) + index) + (isArchive ? 1u : 0u);

  // The overrides are the reader's for this one publication.
  uint32_t attr = ATTR_OK;
  // Period uses -1 for "not set" because 0 is a real period, the current value; the other
  // overrides use null or 0.
  if (p->ovPeriod != -1) period = p->ovPeriod;
  if (p->ovUnit) unit = p->ovUnit;
  if (p->ovName) name = p->ovName;
  if (p->ovMemInd) memind = p->ovMemInd;
  if (p->ovAttr) attr = static_cast<uint32_t>(p->ovAttr);
  const bool keepJob = p->ovKeepJob != 0;
  // Cleared before any output, so the next publication starts from the catalogue again. The name
  // was copied, but unit still points at the reader's text, which must live until this call
  // returns.
  p->ovPeriod = -1;
  p->ovUnit = nullptr;
  p->ovName = nullptr;
  p->ovMemInd = 0;
  p->ovAttr = 0;
  p->ovKeepJob = 0;
  if (keepJob) attr |= ATTR_REPOLL;

  if (!isArchive && period > 0) {
    // The current reading of a periodic register is an object of its own.
    const size_t group = name.find("//");
    name = "Текущие значения//" + (group == std::string::npos ? name : name.substr(group + 2)) + " (текущ.)";
    period = 0;
  } else if (isArchive && name.find("//") == std::string::npos) {
    name = "Отчетные параметры//" + name;
  }
  const bool noInfo = NoInfo(&value.value) != 0;
  if (noInfo) attr |= ATTR_NOINFO;

  bool markJobs = time != 0;
  if (vardef* v = LookVar(dev, memind, '?')) {
    // Objects flagged VAR_SPECIAL are stamped with the session's start on the device's clock,
    // whatever time the caller gave.
    if (v->flags & VAR_SPECIAL) time = p->sessionStart + static_cast<uint32_t>(p->clockOffset);
    markJobs = time != 0;
    if (!noInfo) {
      // A current value without a time only refreshes the object and leaves its jobs in the queue.
      if (!isArchive && time == 0) {
        FreshVarDbl(v, value);
        markJobs = false;
      } else {
        AddArcFlt(dev, v, value, time, attr);
      }
    }
  } else {
    if (!isArchive && time == 0) time = NowSec();
    markJobs = time != 0;
    std::string line = "NEWOBJ=" + std::to_string(memind) + " DEV=" + LineWord(p->SERNUMB) +
                       " DEVID=" + std::to_string(dev->id);
    if (!name.empty()) line += std::string(" NAME=\"") + Quoted(name.c_str()).c_str() + "\"";
    if (period != -1) line += " PERIOD=" + std::to_string(period);
    if (unit && *unit) line += std::string(" UNIT=\"") + Quoted(unit).c_str() + "\"";
    // Without a value the object is still declared, but CUR or ARC, TM and ATTR are left out
    // together.
    if (!noInfo) {
      char num[400];
      Dbl2Str(num, value);
      line += std::string(isArchive ? " ARC=" : " CUR=") + num + " TM=" + std::to_string(static_cast<int>(time));
      if (attr) line += " ATTR=" + std::to_string(static_cast<int>(attr));
    }
    DLLMessage(MSG_KERNEL, "%s", line.c_str());
  }
  // A value of a period not over yet leaves its job due.
  if (markJobs && !keepJob) QueDel(dev, memind, period == 0 ? 1 : time);
  if (!IsStandardObject(memind)) ++dev->published;
  return memind;
}

uint32_t PelvarDriver::PrintV(_devdef* dev, uint32_t memind, int period, const char* unit, Reading value,
                              uint32_t time, const char* nameFormat, ...) {
  va_list ap;
  va_start(ap, nameFormat);
  const uint32_t id = PrintVa(dev, memind, period, unit, value, time, nameFormat, ap);
  va_end(ap);
  return id;
}

// ---- job queue

int PelvarDriver::QueAdd(_devdef* dev, uint32_t id, uint32_t time) {
  PelvarPlc* p = Plc(dev);
  return p ? p->jobs.Add(id, time) : 0;
}

int PelvarDriver::QueDel(_devdef* dev, uint32_t id, uint32_t time) {
  PelvarPlc* p = Plc(dev);
  return p ? p->jobs.Del(id, time) : 0;
}

int PelvarDriver::QueFindMID(_devdef* dev, uint32_t id, bool pendingOnly) {
  PelvarPlc* p = Plc(dev);
  return p ? p->jobs.FindMID(id, pendingOnly) : -1;
}

uint32_t PelvarDriver::QueFindTm(_devdef* dev, uint32_t id, bool oldest) {
  PelvarPlc* p = Plc(dev);
  return p ? p->jobs.FindTm(id, oldest) : 0;
}

int PelvarDriver::QueDelAllPeriod(_devdef* dev, uint32_t id, uint32_t time, int period) {
  PelvarPlc* p = Plc(dev);
  return p ? p->jobs.DelAllPeriod(id, time, period) : 0;
}

int PelvarDriver::QuePack(_devdef* dev) {
  PelvarPlc* p = Plc(dev);
  return p ? p->jobs.Pack() : 1;
}

// Without kernel jobs the REQ_CUR bit decides. With them, one queued job whose object has a period
// below 10 is enough for 1.
int PelvarDriver::IsNeedBilling(_devdef* dev) {
  PelvarPlc* p = Plc(dev);
  if (!p) return 0;
  bool byJobs;
  uint16_t req;
  {
    ExtLock g(this, __LINE__);
    byJobs = p->kernelJobs != 0;
    req = dev->req;
  }
  if (!byJobs) return (req & REQ_CUR) ? 1 : 0;
  // A copy: the kernel's thread may add jobs while the kernel is asked.
  for (const QueEntry& e : p->jobs.Snapshot(true)) {
    if (e.id == 90 || e.id == 4294967201u) continue;
    uint32_t objid;
    {
      // The lock covers just the lookup: objid is copied out because v must not be used once the
      // object table can move again.
      ExtLock g(this, __LINE__);
      const vardef* v = LookVar(dev, e.id, '?');
      if (!v) continue;
      objid = v->objid;
    }
    int32_t period = 0;
    if (GetSPSkey(static_cast<intptr_t>(objid), "PERIOD", 'I', &period) != 0) continue;
    // Small numbers are period codes such as day or month, larger ones seconds. The unsigned cast
    // turns a negative period into a huge one, so it does not count.
    if (static_cast<uint32_t>(period) < 10) return 1;
  }
  return 0;
}
