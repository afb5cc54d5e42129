// The DORNIX driver thread, its device configuration, kernel texts, invented
// sessions with their serial-number check and standard objects.
#include "Dornix.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "Clock.h"

const DriverIdent kDriverIdent = {"DORNIX", {1, 0, 0, 1}, __DATE__, true};

driver* CreateDriver() { return new DornixDriver(); }

// Begin runs once before the loop, and each turn follows a pause, so the first device is looked at
// about 400 ms after the start. The loop ends when Turn returns false.
int DLLTask(driver* drv) {
  auto* d = static_cast<DornixDriver*>(drv);
  d->Begin();
  for (;;) {
    d->Sleep2(DornixDriver::kLoopMs);
    if (!d->Turn()) return 1;
  }
}


void DornixPlc::Reset() {
  // Assigning a fresh plc resets just the base part, so the fields of this struct are set by hand
  // below; a new field needs its own line here.
  static_cast<plc&>(*this) = plc{};
  terminal = 1;
  device = nullptr;
  owner = nullptr;
  typeCode = 1;
  snprintf(typeName, sizeof typeName, "ELV");
  group[0] = 0;
  detected[0] = 0;
  jobsPending = 0;
  jobs.clear();
  jobs.shrink_to_fit();
  synch = 0;
  passing = nullptr;
}

// ---- slots the framework calls

int DornixDriver::CheckVarInfo(int, uint32_t, uint32_t, char) { return 1; }

int DornixDriver::AddDevInfoEx(_devdef* dev) {
  if (!dev) return 0;
  ExtLock g(this, __LINE__);
  // The record stays in place (the driver thread may be in a session with
  // it); a new link sets it back to the defaults.
  DornixPlc* p = Plc(dev);
  if (!p) {
    p = new DornixPlc();
    dev->plc = p;
  } else {
    p->Reset();
  }
  const char* text = dev->devstr ? dev->devstr : "";
  DLLMessage(MSG_LOG, "Pelvar.AddDevInfoEx(%d,%s)\n", dev->id, MaskDevString(text).c_str());

  GetKeyValue(text, "GROUP", p->group);
  char buf[256];
  ReadKey(text, "TERM", INT32_MIN, INT32_MAX, kKeyWhole, &p->terminal);
  GetKeyValue(text, "SERNUMB", p->SERNUMB);
  if (GetKeyValue(text, "DEVTYPE", buf)) {
    for (char* c = buf; *c; ++c)
      if (*c >= 'a' && *c <= 'z') *c = static_cast<char>(*c - 'a' + 'A');
    // The search stops at the row with code 0. "lgz" has become "LGZ" and finds code 4; an unknown
    // name leaves the ELV defaults that Reset put there.
    const SimDevType* row = SimDevTypes;
    while (row->code && strcmp(row->name, buf) != 0) ++row;
    if (row->code) {
      p->typeCode = row->code;
      snprintf(p->typeName, sizeof p->typeName, "%s", row->name);
    } else {
      DLLMessage(MSG_WARNING, "DORNIX.DLL: key DEVTYPE=, unsupported value %s", buf);
    }
  }
  p->device = dev;
  p->owner = this;
  return 1;
}

int DornixDriver::DevString(_devdef* dev, char* text) {
  DornixPlc* p = Plc(dev);
  if (!p || !text) return 0;
  ExtLock g(this, __LINE__);
  // "JOB=1700000000,5000" queues object 5000 for that time. Time 0 queues nothing, yet still sets
  // jobsPending, which makes Session take JobPass instead of the catalogue.
  if (strncmp(text, "JOB=", 4) == 0) {
    char* end = nullptr;
    const unsigned long time = strtoul(text + 4, &end, 10);
    if (end == text + 4 || *end != ',') return 0;
    const char* idText = end + 1;
    const unsigned long id = strtoul(idText, &end, 10);
    if (end == idText) return 0;
    p->jobsPending = 1;
    if (time != 0) QueAdd(dev, static_cast<uint32_t>(id), static_cast<uint32_t>(time));
    return 1;
  }
  if (strncmp(text, "SYNCH=", 6) == 0) {
    char* end = nullptr;
    const long v = strtol(text + 6, &end, 10);
    if (end == text + 6) return 0;
    // Where long has 64 bits the value must be clamped before it is narrowed: 3000000000 is kept
    // as 2147483647 instead of wrapping.
    p->synch = static_cast<int32_t>(v < INT_MIN ? INT_MIN : v > INT_MAX ? INT_MAX : v);
    return 1;
  }
  return 0;
}

// ---- the thread

void DornixDriver::Begin() {
  random.Seed(NowSec());
  ExtLock g(this, __LINE__);
  for (_devdef* dev = devs; dev; dev = dev->next) {
    dev->status = 0;
    for (int i = 0; i < dev->nvars; ++i) {
      vardef& v = dev->vars[i];
      if (v.type != 'E') continue;
      v.value.u = 0;
      FreshVar(&v, 0);
    }
  }
}

// The lock covers just this one step, so Turn can walk the list without holding it through a
// session; dev must still be linked when its successor is read.
_devdef* DornixDriver::NextDevice(_devdef* dev) {
  ExtLock g(this, __LINE__);
  return dev ? dev->next : devs;
}

bool DornixDriver::Turn() {
  if (stop.load() != 0) {
    DLLMessage(MSG_LOG, "Shutdown");
    portState = PORT_CLOSED;
    stop = 2;
    return false;
  }
  if (flags.load() & DRV_CONNECT) {
    flags &= static_cast<uint16_t>(~DRV_CONNECT);
    portState = PORT_CONNECTED;
    DLLMessage(MSG_KERNEL, kLinePortConnected, 1);
  }
  for (_devdef* dev = NextDevice(nullptr); dev; dev = NextDevice(dev)) {
    bool wanted;
    {
      ExtLock g(this, __LINE__);
      // The low two bits are rebuilt from the current requests, so both requests give 3 and none
      // gives 0, while the higher bits survive.
      uint16_t status = dev->status & static_cast<uint16_t>(~3u);
      if (dev->req & REQ_ARC) status |= 2;
      if (dev->req & REQ_CUR) status |= 1;
      dev->status = status;
      wanted = (status & 3) != 0 && dev->plc;
    }
    // Called without the lock, because a session sleeps for two seconds and DevString or
    // AddDevInfoEx would have to wait for it.
    if (wanted) Session(dev);
  }
  return true;
}

// Identifies the device, generates values if the serial fits, then clears the requests and reports
// the end on both paths. Turn has checked that dev->plc is set, so p is used without a test.
void DornixDriver::Session(_devdef* dev) {
  DornixPlc* p = Plc(dev);
  int result = 1;
  if (!SessionBegin(dev)) return;  // the stop came: no session begins
  {
    ExtLock g(this, __LINE__);
    // Terminal 7 of type ELV gives SIM_ELV0007. The text is rebuilt for each session because
    // CheckDevice empties it after a mismatch.
    snprintf(p->detected, sizeof p->detected, "SIM_%s%04d", p->typeName, p->terminal);
  }
  result = CheckDevice(dev, "Симуляция Elvin");
  if (result < 1) {
    EndSession(dev, 1);
  } else {
    {
      ExtLock g(this, __LINE__);
      p->sessionStart = NowSec();
    }
    CheckStdParameter(dev, -1, 502);
    DLLMessage(MSG_INFO, "Выполняется генерация данных..\n");
    bool jobs;
    {
      ExtLock g(this, __LINE__);
      jobs = p->jobsPending != 0;
    }
    if (jobs)
      JobPass(dev);
    else
      CataloguePass(dev);
    Sleep2(kSessionMs);
    ExtLock g(this, __LINE__);
    dev->sessionEndTick = ts::TickCount();
  }
  {
    ExtLock g(this, __LINE__);
    // A failed session drops its requests too, so the device is not tried again until its request
    // bits are set anew.
    dev->req &= static_cast<uint16_t>(~(REQ_CUR | REQ_ARC));
  }
  result = FailureCode(result);  // the end code as the end message says it
  CheckStdParameter(dev, 0, 501);
  CheckStdParameter(dev, result, 502);
  if (result < 1) {
    char err[kErrText];
    GetLastError(err, sizeof err);
    DLLMessage(MSG_WARNING, "%s", err);
  }
  // The end message leaves the device's status values (1 current, 2 stored
  // values asked) as this turn set them.
  uint16_t asked;
  {
    ExtLock g(this, __LINE__);
    asked = dev->status & 3u;
  }
  SessionEnd(dev, result);
  ExtLock g(this, __LINE__);
  dev->status = static_cast<uint16_t>((dev->status & ~3u) | asked);
}

// ---- serial number and standard objects

int DornixDriver::CheckDevice(_devdef* dev, const char* name) {
  // Gives 1 when the serials agree, or when a serial starting with NEWDEV_ is replaced by the
  // detected one; else -2, which Session treats as a failure.
  DornixPlc* p = Plc(dev);
  if (!p) return 0;
  ExtLock g(this, __LINE__);
  if (strcmp(p->detected, p->SERNUMB) == 0) return 1;
  Quoted shown(name && *name ? name : p->detected);
  if (strncmp(p->SERNUMB, "NEWDEV_", 7) == 0) {
    DLLMessage(MSG_KERNEL, "DEFDEV=%d SN=%s NEWSN=%s TYPE=ELVIN NAME=\"%s\"", dev->id, p->SERNUMB,
               p->detected, shown.buf);
    Copy(p->SERNUMB, sizeof p->SERNUMB, p->detected);
    return 1;
  }
  DLLMessage(MSG_KERNEL, "NEWDEV=%s TYPE=ELVIN NAME=\"%s\"", p->detected, shown.buf);
  DLLMessage(MSG_INFO, "Обнаружено новое устройство %s (ожидалось %s)", p->detected, p->SERNUMB);
  SesErr(-2, "Обнаружено новое устройство %s (ожидалось %s)", p->detected, p->SERNUMB);
  p->detected[0] = 0;
  return -2;
}

int DornixDriver::CheckStdParameter(_devdef* dev, int32_t value, uint32_t id) {
  DornixPlc* p = Plc(dev);
  if (!p) return 1;
  ExtLock g(this, __LINE__);
  const uint32_t now = NowSec();
  if (id == 501) {
    if (value != 0) return 1;
    // Two points draw the session as a pulse: one that lasts from 1000 to 1002 writes 1 stamped
    // 1000 and 0 stamped 1002.
    PutSimValue(dev, 501, 2, "Разное//Сеанс связи", "session", nullptr, 0, 1, p->sessionStart);
    PutSimValue(dev, 501, 2, "Разное//Сеанс связи", "session", nullptr, 0, 0, now);
  } else if (id == 502) {
    PutSimValue(dev, 502, 1, "Разное//Код завершения сеанса связи", "sessioncode", nullptr, 0, value,
                p->sessionStart);
    const vardef* v = LookVar(dev, 502, '?');
    if (!v) return 1;
    const int oid = static_cast<int>(v->objid);
    Quoted serial(p->SERNUMB);
    // -1 is tested first, since it would otherwise count as an error; 0 does fall into the error
    // branch.
    if (value == -1)
      DLLMessage(MSG_KERNEL, "ALARM=%d LEV=1 TXT=\"%s: Сеанс связи\"", oid, serial.buf);
    else if (value >= 1)
      DLLMessage(MSG_KERNEL, "ALARM=%d LEV=1", oid);
    else
      DLLMessage(MSG_KERNEL, "ALARM=%d LEV=2 TXT=\"%s: Ошибка сеанса связи %d\"", oid, serial.buf, value);
  }
  return 1;
}

void DornixDriver::PostEndCode(_devdef* dev, int code) {
  CheckStdParameter(dev, 0, 501);
  CheckStdParameter(dev, code, 502);
}

// ---- job queue

bool CmpQue(const SimJob& a, const SimJob& b) {
  // A done item {0, 1} sorts behind a pending {50, 9} in spite of its smaller id. Two done items
  // count as equal, which std::sort needs for a consistent order.
  if ((a.time == 0) != (b.time == 0)) return b.time == 0;
  if (a.time == 0) return false;
  return a.id < b.id;
}

int DornixDriver::QueAdd(_devdef* dev, uint32_t id, uint32_t time) {
  DornixPlc* p = Plc(dev);
  if (!p) return 0;
  ExtLock g(this, __LINE__);
  for (const SimJob& j : p->jobs)
    if (j.time == time && j.id == id) return 1;
  try {
    if (p->jobs.size() == p->jobs.capacity()) p->jobs.reserve(p->jobs.capacity() + 200);
    p->jobs.push_back(SimJob{time, id});
  } catch (const std::bad_alloc&) {
    p->jobs.clear();
    p->jobs.shrink_to_fit();
    return 0;
  }
  return 1;
}

int DornixDriver::QueDel(_devdef* dev, uint32_t id, uint32_t time) {
  DornixPlc* p = Plc(dev);
  if (!p) return 1;
  ExtLock g(this, __LINE__);
  // During a pass the mark goes to the pass's own items. The time is zeroed and nothing is erased,
  // so positions and iterators in the list stay valid.
  std::vector<SimJob>& items = p->passing ? *p->passing : p->jobs;
  for (SimJob& j : items)
    if (j.id == id && j.time == time) {
      j.time = 0;
      break;
    }
  return 1;
}

int DornixDriver::QuePack(_devdef* dev) {
  DornixPlc* p = Plc(dev);
  if (!p) return 1;
  ExtLock g(this, __LINE__);
  if (p->jobs.empty()) return 1;
  // Sorting moves the done items to the end, so popping from the back removes them all: times 50,
  // 0 and 70 leave two items.
  std::sort(p->jobs.begin(), p->jobs.end(), CmpQue);
  while (!p->jobs.empty() && p->jobs.back().time == 0) p->jobs.pop_back();
  return 1;
}

void DornixDriver::QueDestroy(_devdef* dev) {
  DornixPlc* p = Plc(dev);
  if (!p) return;
  ExtLock g(this, __LINE__);
  // jobsPending is not touched, so if it was set, a later session still takes JobPass, with an
  // empty queue.
  p->jobs.clear();
  p->jobs.shrink_to_fit();
}
