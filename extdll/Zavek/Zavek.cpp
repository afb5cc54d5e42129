// The ZAVEK driver's identity, device records, configuration keys, job
// queue and the publishing of values.
#include "Zavek.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "Clock.h"

// Sets up device records from their key text, takes kernel commands as text, and turns answer
// bytes into published values. AddDevInfoEx creates or resets the record that the other methods
// reach through Plc(dev), and DevString feeds that record's job queue. DecodeAnswer, directly or
// through Telemetry, hands values to PrintLG, which stores them or announces a new object and then
// removes the job they satisfy. Overrides left in the record (the ov fields) steer one PrintLG
// call and are cleared by it.
const DriverIdent kDriverIdent = {"ZAVEK", {1, 0, 0, 1}, __DATE__};

driver* CreateDriver() { return new ZavekDriver(); }

namespace {

// Calls through the kernel's ReduceSecond slot. With the slot empty the time comes back unreduced,
// so callers must cope with getting t itself.
uint32_t Reduce(uint32_t t, int period, int shift) {
  ReduceSecond_t f = Kernel().ReduceSecond.load();
  return f ? f(t, period, shift) : t;
}

}  // namespace

ZavekPlc::ZavekPlc(ZavekDriver* owner) : jobs(owner) { ConfigDefaults(); }

// Runs for a reused record as well as a new one, so a key dropped from the device text falls back
// to its default. The synch field, job queue and telemetry state are not touched and survive a
// reconfiguration.
void ZavekPlc::ConfigDefaults() {
  Copy(SERNUMB, sizeof SERNUMB, "???");
  ECHO = 0;
  ovPeriod = -1;
  TERM = -1;
  WAITPIK16 = 5000;
  AUTOSYNCH = 0;
  pik16 = 0;
  PIK16START[0] = 0;
}

// Records are five bytes long, so most times lie unaligned and need memcpy: channel 1 has its time
// at bytes 5 to 8 and its state at byte 9. The channel must be 0 to 63; nothing checks it here.
uint32_t ZavekPlc::StateTime(int c) const {
  uint32_t t;
  memcpy(&t, state + c * 5, 4);
  return t;
}
uint8_t ZavekPlc::StateBit(int c) const { return state[c * 5 + 4]; }
void ZavekPlc::SetState(int c, uint8_t bit, uint32_t time) {
  memcpy(state + c * 5, &time, 4);
  state[c * 5 + 4] = bit;
}

// ---- slots

int ZavekDriver::CheckVarInfo(int, uint32_t, uint32_t, char) { return 1; }

int ZavekDriver::AddDevInfoEx(_devdef* dev) {
  if (!dev) return 0;
  ExtLock g(this, __LINE__);
  ZavekPlc* p = Plc(dev);
  if (!p) {
    p = new (std::nothrow) ZavekPlc(this);
    if (!p) {
      DLLMessage(MSG_ERROR, "Memory allocation error\n");
      return -1;
    }
    dev->plc = p;
  } else {
    p->ConfigDefaults();
  }
  const char* text = dev->devstr ? dev->devstr : "";
  char v[256];
  // Every lookup reuses v, so a value has to be copied or parsed before the next key is asked for.
  auto key = [&](const char* name) { return GetKeyValue(text, name, v) == 1; };
  if (key("PHB")) Copy(phone, sizeof phone, v);
  // Numbers are whole numbers in their range; a refused one keeps the
  // default with a warning.
  auto number = [&](const char* name, int64_t lo, int64_t hi, const KeyForm& form, auto* field) {
    return key(name) && TakeKey(name, v, lo, hi, form, field);
  };
  number("TERM", INT32_MIN, INT32_MAX, kKeyWhole, &p->TERM);
  if (key("SERNUMB")) Copy(p->SERNUMB, sizeof p->SERNUMB, v);
  if (number("AUTOSYNCH", INT32_MIN, INT32_MAX, kKeyWhole, &p->AUTOSYNCH) && p->AUTOSYNCH > 0) p->synch = 1;
  // The range admits 0, but an accepted value below 10 is raised: 3 is stored as 10.
  if (number("WAITPIK16", 0, kLongestQuietMs, kKeyMillis, &p->WAITPIK16)) p->WAITPIK16 = std::max(p->WAITPIK16, 10);
  if (key("PIK16START")) {
    Copy(p->PIK16START, sizeof p->PIK16START, v);
    p->pik16 = 1;
  }
  number("ECHO", INT32_MIN, INT32_MAX, kKeyWhole, &p->ECHO);
  return 1;
}

int ZavekDriver::DevString(_devdef* dev, char* text) {
  ZavekPlc* p = Plc(dev);
  if (!p || !text) return 0;
  long long a = 0, b = 0;
  if (sscanf(text, "JOB=%lld,%lld", &a, &b) == 2) {
    // Set even by JOB=0, which queues nothing but still marks the device as driven by kernel jobs.
    p->kernelJobs = 1;
    if (a == 0) return 1;
    // Parsing as 64-bit accepts both signed and unsigned spellings of a 32-bit number. The cast
    // keeps the low 32 bits, so an id that PrintLG wrote as a negative number comes back as the
    // same id.
    uint32_t t = static_cast<uint32_t>(a);
    const uint32_t id = static_cast<uint32_t>(b);
    if (MemInd2Reg(id) == 49) t = Reduce(t, 1, 0);
    QueAdd(dev, id, t);
    return 1;
  }
  if (sscanf(text, "SYNCH=%lld", &a) == 1) {
    p->synch = static_cast<int32_t>(a);
    // An explicit command replaces the configured setting until the device is configured again.
    p->AUTOSYNCH = 0;
    return 1;
  }
  return 0;
}

void ZavekDriver::QueDestroy(_devdef* dev) {
  ZavekPlc* p = Plc(dev);
  if (!p) return;
  ExtLock g(this, __LINE__);
  p->jobs.Destroy();
}

int ZavekDriver::QueAdd(_devdef* dev, uint32_t id, uint32_t time) {
  ZavekPlc* p = Plc(dev);
  return p ? p->jobs.Add(id, time) : 0;
}

int ZavekDriver::QueDel(_devdef* dev, uint32_t id, uint32_t time) {
  ZavekPlc* p = Plc(dev);
  // Time 0 is turned away because Del(id, 0) is the form QueDelAll uses.
  return p && time != 0 ? p->jobs.Del(id, time) : 0;
}

int ZavekDriver::QueDelAll(_devdef* dev, uint32_t id) {
  ZavekPlc* p = Plc(dev);
  return p ? p->jobs.Del(id, 0) : 0;
}

int ZavekDriver::QuePack(_devdef* dev) {
  ZavekPlc* p = Plc(dev);
  return p ? p->jobs.Sort() : 0;
}

// ---- publishing

uint32_t ZavekDriver::PrintLG(_devdef* dev, uint32_t param, uint32_t object, uint32_t archive, Reading value,
                              uint32_t time) {
  ZavekPlc* p = Plc(dev);
  if (!p) return 0;
  ExtLock g(this, __LINE__);
  const bool noValue = std::isnan(value.value) || NoInfo(&value.value);
  // Archive depth collapses to 0 or 1, so all depths of a value share one object and differ only
  // by time.
  uint32_t id = CalcMemInd(static_cast<int>(param), static_cast<int>(object), archive ? 1 : 0);
  const short ri = ParIndex(static_cast<int>(param));
  // An unknown parameter falls on the table's terminating row, which keeps the reference valid.
  const CBaseParam& row = CBaseParams[ri < 0 ? kParamRows : ri];
  int period = PeriodCode(row);
  std::string unit = row.unit ? row.unit : "";
  char nm[256];
  snprintf(nm, sizeof nm, "%s кан.%02u", row.name, object);
  std::string name = nm;
  if (p->ovMemInd) id = p->ovMemInd;
  if (p->ovPeriod != -1) period = p->ovPeriod;
  if (p->ovUnit) unit = p->ovUnit;
  if (p->ovName) name = p->ovName;
  // Cleared before the no-value return below, so a skipped value cannot pass its overrides on to
  // the next one.
  p->ovMemInd = 0;
  p->ovPeriod = -1;
  p->ovUnit = nullptr;
  p->ovName = nullptr;
  p->ovAttr = 0;
  const bool keepJob = p->ovKeepJob != 0;
  p->ovKeepJob = 0;
  const uint32_t attr = keepJob ? 1 | ATTR_REPOLL : 1;
  if (noValue) return 0;

  if (archive) {
    if (name.find("//") == std::string::npos) name = "Отчетные параметры//" + name;
  } else if (period > 0) {
    // A current reading of a periodic parameter changes group: "A//B" becomes "Текущие значения//B
    // (текущ.)". Its period becomes 0, which also selects the job time used at the end.
    const size_t group = name.find("//");
    name = "Текущие значения//" + (group == std::string::npos ? name : name.substr(group + 2)) + " (текущ.)";
    period = 0;
  }

  if (vardef* v = LookVar(dev, id, '?')) {
    if (archive) {
      AddArcFlt(dev, v, value, time, attr);
    } else {
      // Current at the time it is stored with.
      FreshVarFlt(v, value, time);
      if (time != 0) AddArcFlt(dev, v, value, time, attr);
    }
  } else {
    // A new object carries its value, so the kernel files it at once.
    const bool current = !archive;
    const uint32_t at = time ? time : NowSec();
    std::string line = "NEWOBJ=" + std::to_string(static_cast<int>(id)) + " DEV=" + LineWord(p->SERNUMB) +
                       " DEVID=" + std::to_string(dev->id);
    line += std::string(" NAME=\"") + Quoted(name.c_str()).c_str() + "\"";
    line += " PERIOD=" + std::to_string(period);
    if (!unit.empty()) line += std::string(" UNIT=\"") + Quoted(unit.c_str()).c_str() + "\"";
    char num[400];
    Dbl2Str(num, value);
    line += std::string(current ? " CUR=" : " ARC=") + num + " TM=" + std::to_string(static_cast<int>(at)) +
            " ATTR=" + std::to_string(attr);
    DLLMessage(MSG_KERNEL, "%s", line.c_str());
  }
  if (id < 500 || id > 510) ++dev->published;
  // A value of a period not over yet leaves its job due.
  if (time != 0 && !keepJob) QueDel(dev, id, period == 0 ? 1 : time);
  return 1;
}

int ZavekDriver::DecodeAnswer(_devdef* dev, int param, int firstObject, int archiveIndex, int count,
                              const unsigned char* data, int avail) {
  ZavekPlc* p = Plc(dev);
  const short ri = ParIndex(param);
  if (!p || ri < 0) return 0;
  const CBaseParam& row = CBaseParams[ri];
  if (param == 0) return 1;
  if (param == 108) {
    if (avail < 8) return SesErr(-4, "короткий ответ");
    Telemetry(dev, data);
    return 1;
  }
  if (param == 5) {
    if (avail < 6) return SesErr(-4, "короткий ответ");
    // The answer holds minute, hour, day, month, year and second, in that order, while MakeSec
    // takes the year first.
    const uint32_t t = MakeSec(data[4], data[3], data[2], data[1], data[0], data[5]);
    if (t == 0) return SesErr(-4, "неверное время в ответе");
    CheckStdParameter(dev, t, 500);
    char text[64];
    FormatTime(text, "%x %X", t);
    DLLMessage(MSG_INFO, "Время в устройстве: %s\n", text);
    return 1;
  }
  const size_t outSize = size_t{row.size} * row.perObject * static_cast<size_t>(count) + 8;
  std::string out(outSize, '\0');
  if (DecodeValues(out.data(), outSize, data, avail, param, count) < 0) return SesErr(-4, "короткий ответ");
  const uint32_t now = NowSec();
  // Periods are counted back on the device's clock, while current values are stamped with the
  // computer's. The 64-bit sum lets a negative offset work.
  const uint32_t deviceNow = static_cast<uint32_t>(int64_t{now} + p->clockOffset);
  const int period = PeriodCode(row);
  for (int k = 0; k < count; ++k) {
    // Objects lie one after another, each with perObject elements of row.size bytes.
    const unsigned char* el = reinterpret_cast<const unsigned char*>(out.data()) + size_t{row.size} * row.perObject * k;
    const uint32_t object = static_cast<uint32_t>(firstObject + k);
    auto valueAt = [&](int slot) {
      float f;
      memcpy(&f, el + size_t{row.size} * slot, 4);
      return f;
    };
    if (param == 49) {
      const uint32_t D = Reduce(deviceNow, 1, -archiveIndex);
      // The half hours begun on the device's clock: a day over on it is
      // filed whole, also where the device's clock runs ahead of the
      // computer's (the walk then passes the day).
      for (int l = 0; l < 48 && D + 1800u * l < deviceNow; ++l) {
        const float f = valueAt(l);
        if (NoValue(f)) continue;
        // Half hours are numbered backwards from the end of the device's current day: for
        // archiveIndex 1, the first one (l = 0) is 95 and the last (l = 47) is 48.
        PrintLG(dev, 49, object, static_cast<uint32_t>(48 * archiveIndex + 47 - l), f, D + 1800u * l);
      }
      continue;
    }
    uint32_t time = now;
    if (archiveIndex > 0) time = Reduce(deviceNow, period, -archiveIndex);
    const float f = valueAt(0);
    if (NoValue(f)) continue;
    PrintLG(dev, static_cast<uint32_t>(param), object, static_cast<uint32_t>(archiveIndex), f, time);
  }
  return 1;
}

// Reads eight bytes, highest bit first: c = 10 is bit 5 of byte 1 and is published as object 11.
// The caller must have checked the length.
void ZavekDriver::Telemetry(_devdef* dev, const unsigned char* bits) {
  ZavekPlc* p = Plc(dev);
  if (!p) return;
  const uint32_t now = NowSec();
  for (int c = 0; c < kChannels; ++c) {
    const uint8_t bit = (bits[c / 8] >> (7 - c % 8)) & 1;
    // An unchanged state is repeated once more than 60 seconds have passed. The subtraction is
    // unsigned, so a clock set back wraps to a large number and publishes too.
    if (bit != p->StateBit(c) || now - p->StateTime(c) > 60) {
      PrintLG(dev, 108, static_cast<uint32_t>(c + 1), 0, bit, now);
      p->SetState(c, bit, now);
    }
    // Done for unchanged channels as well, since the answer has served their jobs even when
    // nothing was published.
    QueDelAll(dev, CalcMemInd(108, c + 1, 0));
  }
}
