// The HOLMVAT driver's identity, thread, device records, configuration keys
// and the publishing of values.
#include "Holmvat.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "Clock.h"

// The date is that of this file's compilation, not of the whole driver's build.
const DriverIdent kDriverIdent = {"HOLMVAT", {1, 0, 0, 1}, __DATE__};

driver* CreateDriver() { return new HolmvatDriver(); }

namespace {

// The leading signed decimal digits; 0 when there are none.
bool IsStandardObject(uint32_t id) { return id >= 500 && id <= 510; }

}  // namespace

HolmvatPlc::HolmvatPlc(HolmvatDriver* owner) : drv(owner), jobs(owner) { ConfigDefaults(); }

// Runs for a new record and again when AddDevInfoEx meets an existing one, so a key missing from
// the new device string falls back to its default. Session state such as synch, the jobs and what
// the class reads found is left alone.
void HolmvatPlc::ConfigDefaults() {
  DEVNUM = 1;
  ECHO = 0;
  FLAGS = 0;
  Copy(SERNUMB, sizeof SERNUMB, "???");
  // -1 stands for no override, because 0 is a period PrintLG can be given.
  ovPeriod = -1;
  lineSwitch = mx16 = pik16 = zavekWeb = 0;
  NEWRATE = -1;
  MX16START[0] = MX16STOP[0] = PIK16START[0] = GROUP[0] = DEVADDR[0] = 0;
  PROTMODE = 0;
  AUTOSYNCH = 0;
  TERM = 0;
  TRYCONN = 5;
}

// ---- slots

int HolmvatDriver::CheckVarInfo(int, uint32_t, uint32_t, char) { return 1; }

int HolmvatDriver::AddDevInfoEx(_devdef* dev) {
  if (!dev) return 0;
  // Held until the return, so PrintLG, which takes the same lock, cannot run on a half-filled
  // configuration.
  ExtLock g(this, __LINE__);
  // A record in use by a session stays in place; a new link sets its
  // configuration back to the defaults.
  HolmvatPlc* p = Plc(dev);
  if (!p) {
    // The nothrow form returns null when memory runs out, which the test below turns into -1.
    p = new (std::nothrow) HolmvatPlc(this);
    if (!p) {
      DLLMessage(MSG_ERROR, "Memory allocation error\n");
      return -1;
    }
    dev->plc = p;
  } else {
    p->ConfigDefaults();
  }
  const char* text = dev->devstr ? dev->devstr : "";
  DLLMessage(MSG_LOG, "Pelvar.AddDevInfoEx(%d,%s)\n", dev->id, MaskDevString(text).c_str());

  char v[256];
  // All keys share the buffer v, so a value must be copied or parsed before the next key is looked
  // up.
  auto key = [&](const char* name) { return GetKeyValue(text, name, v) == 1; };
  if (key("MX16START")) {
    Copy(p->MX16START, sizeof p->MX16START, v);
    p->lineSwitch = p->mx16 = 1;
  }
  // Numbers are whole numbers in their range; a refused one keeps the
  // default with a warning.
  auto number = [&](const char* name, int64_t lo, int64_t hi, const KeyForm& form, auto* field) {
    // A missing key ends here without a warning and leaves the field alone. True means that the
    // field was set.
    return key(name) && TakeKey(name, v, lo, hi, form, field);
  };
  // 0 is accepted as input but raised to 1, so at least one try is made.
  if (number("TRYCONN", 0, kMostTries, kKeyWhole, &p->TRYCONN)) p->TRYCONN = std::max(p->TRYCONN, 1);
  number("ECHO", INT32_MIN, INT32_MAX, kKeyWhole, &p->ECHO);
  // synch is set here but not cleared: a correction already due stays due when the new string has
  // no AUTOSYNCH.
  if (number("AUTOSYNCH", INT32_MIN, INT32_MAX, kKeyWhole, &p->AUTOSYNCH) && p->AUTOSYNCH > 0) p->synch = 1;
  number("PROTMODE", INT32_MIN, INT32_MAX, kKeyWhole, &p->PROTMODE);
  if (key("PIK16START")) {
    Copy(p->PIK16START, sizeof p->PIK16START, v);
    p->lineSwitch = p->pik16 = 1;
  }
  if (key("MX16STOP")) {
    Copy(p->MX16STOP, sizeof p->MX16STOP, v);
    p->lineSwitch = p->mx16 = 1;
  }
  if (key("GROUP")) Copy(p->GROUP, sizeof p->GROUP, v);
  if (key("PHB")) Copy(phone, sizeof phone, v);
  if (key("SERNUMB")) Copy(p->SERNUMB, sizeof p->SERNUMB, v);
  if (key("DEVADDR")) Copy(p->DEVADDR, sizeof p->DEVADDR, v);
  number("DEVNUM", INT32_MIN, INT32_MAX, kKeyWhole, &p->DEVNUM);
  number("FLAGS", 0, UINT32_MAX, kKeyBits, &p->FLAGS);
  // Only the key's presence counts; its value is not looked at.
  if (key("ZAVEKWEB")) p->zavekWeb = 1;
  // 5 is the last index of kBaudTable, so 9 becomes 5 (9600 baud). Negative values pass, -1
  // keeping the meter's speed.
  if (number("NEWRATE", INT32_MIN, INT32_MAX, kKeyWhole, &p->NEWRATE)) p->NEWRATE = std::min(p->NEWRATE, 5);
  number("TERM", INT32_MIN, INT32_MAX, kKeyWhole, &p->TERM);

  p->device = dev;
  p->drv = this;
  return 1;
}

void HolmvatDriver::QueDestroy(_devdef* dev) {
  HolmvatPlc* p = Plc(dev);
  if (!p) return;
  ExtLock g(this, __LINE__);
  p->jobs.Destroy();
}

// Takes no lock itself; PrintLG calls it with ExtLock held. Without a record there is nothing to
// mark and the count is 0.
int HolmvatDriver::QueDel(_devdef* dev, uint32_t id, uint32_t time) {
  HolmvatPlc* p = Plc(dev);
  return p ? p->jobs.Del(id, time) : 0;
}

// ---- publishing

uint32_t HolmvatDriver::PrintLG(_devdef* dev, uint32_t code, uint32_t index, uint32_t isArchive, Reading value,
                                uint32_t time) {
  HolmvatPlc* p = Plc(dev);
  if (!p) return 0;
  // The kernel's thread may link objects (moving the object table) meanwhile.
  ExtLock g(this, __LINE__);
  // Any nonzero isArchive is reduced to 1, so it touches only bit 0 of the id.
  uint32_t id = CalcMemInd(code, static_cast<int>(index), isArchive ? 1 : 0);
  int32_t period = -1;
  std::string unit, name;
  if (p->ovPeriod != -1) period = p->ovPeriod;
  // The texts are copied before the pointers are cleared, so the caller's strings need to live
  // only until this call returns.
  if (p->ovUnit) unit = p->ovUnit;
  if (p->ovName) name = p->ovName;
  if (p->ovMemInd) id = p->ovMemInd;
  // The overrides are cleared before anything is published, whichever branch follows; otherwise
  // the next value would inherit this one's name, unit, period or id.
  p->ovPeriod = -1;
  p->ovUnit = nullptr;
  p->ovName = nullptr;
  p->ovMemInd = 0;
  p->ovAttr = 0;
  const bool keepJob = p->ovKeepJob != 0;
  p->ovKeepJob = 0;
  const uint32_t attr = keepJob ? 1 | ATTR_REPOLL : 1;

  // A current value given with a period is filed as a current one: "X//Energy" with period 30
  // becomes "Текущие значения//Energy (текущ.)" with period 0. The changed period also decides the
  // job time used in QueDel below.
  if (!isArchive && period > 0) {
    const size_t group = name.find("//");
    name = "Текущие значения//" + (group == std::string::npos ? name : name.substr(group + 2)) + " (текущ.)";
    period = 0;
  } else if (isArchive && name.find("//") == std::string::npos) {
    // A name that already carries a group keeps it. An empty name becomes the bare group prefix.
    name = "Отчетные параметры//" + name;
  }

  // A known object takes the value directly. For an unknown one the NEWOBJ line carries the value
  // along with the object's description, so the first value is not lost.
  if (vardef* v = LookVar(dev, id, '?')) {
    if (!isArchive && time == 0)
      FreshVarDbl(v, value);
    else
      AddArcFlt(dev, v, value, time, attr);
  } else {
    const bool current = !isArchive && time == 0;
    // From here on time is nonzero, so the job step below runs for a new current object too, while
    // it is skipped for a known one.
    if (current) time = NowSec();
    std::string line = "NEWOBJ=" + std::to_string(static_cast<int>(id)) + " DEV=" + LineWord(p->SERNUMB) +
                       " DEVID=" + std::to_string(dev->id);
    if (!name.empty()) line += std::string(" NAME=\"") + Quoted(name.c_str()).c_str() + "\"";
    if (period != -1) line += " PERIOD=" + std::to_string(period);
    if (!unit.empty()) line += std::string(" UNIT=\"") + Quoted(unit.c_str()).c_str() + "\"";
    char num[400];
    Dbl2Str(num, value);
    line += std::string(current ? " CUR=" : " ARC=") + num + " TM=" + std::to_string(static_cast<int>(time)) +
            " ATTR=" + std::to_string(attr);
    // The line goes through "%s" because a name or unit may contain a percent sign, which would
    // otherwise be read as a format.
    DLLMessage(MSG_KERNEL, "%s", line.c_str());
  }
  // A value of a period not over yet leaves its job due.
  if (time != 0 && !keepJob) QueDel(dev, id, period != 0 ? time : 1);
  // Ids built by CalcMemInd start at 1000, so one from 500 to 510 comes in through ovMemInd. Such
  // objects are not counted as published data.
  if (!IsStandardObject(id)) ++dev->published;
  return id;
}

// Hands its name, unit and id to PrintLG through the one-shot overrides. The zero code and index
// are placeholders that ovMemInd replaces, so id must not be 0: that reads as no override and
// would give object 1000.
uint32_t HolmvatDriver::PrintRef(_devdef* dev, uint32_t id, const char* name, const char* unit, double value) {
  HolmvatPlc* p = Plc(dev);
  if (!p) return 0;
  // ovName will point into this string, so it must outlive the PrintLG call below.
  const std::string full = std::string("Справочник//") + (name ? name : "");
  {
    // The inner block releases the lock before PrintLG takes its own.
    ExtLock g(this, __LINE__);
    p->ovName = full.c_str();
    // Without a unit, an ovUnit set earlier stays in force for this value.
    if (unit) p->ovUnit = unit;
    p->ovMemInd = id;
  }
  return PrintLG(dev, 0, 0, 0, value, p->DATREP);
}
