// A driver plug-in for the tests of the entry points and the driver thread:
// its thread body cooperates, stops slowly, throws or ignores the stop flag,
// as the test chooses. The exports named Test* steer and inspect it.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "Clock.h"
#include "TsExport.h"
#include "devface.h"

#ifdef DRVTEST_STRICT
const DriverIdent kDriverIdent = {"DRVSTRICT", {2, 3, 4, 5}, "Dec 14 2026", true};
#else
const DriverIdent kDriverIdent = {"DRVTEST", {2, 3, 4, 5}, "Dec 14 2026", false};
#endif

namespace {

enum Mode { kCooperative, kSlow, kThrowText, kThrowOther, kStubborn, kWaitPort };

std::atomic<int> g_mode{kCooperative};
std::atomic<bool> g_release{false};
std::atomic<int> g_destroyed{0};
std::atomic<int> g_queDestroyed{0};

class DrvTestDriver : public driver {
 public:
  ~DrvTestDriver() override { ++g_destroyed; }
  int CheckVarInfo(int, uint32_t param, uint32_t, char) override { return param == 999 ? 0 : 1; }
  int AddDevInfoEx(_devdef* dev) override {
    if (!dev->plc) dev->plc = new plc();
    char buf[16];
    return GetKeyValue(dev->devstr, "REFUSE", buf) && atoi(buf) == dev->id ? -1 : 0;
  }
  int DevString(_devdef* dev, char* text) override {
    DLLMessage(MSG_INFO, "DevString(%d,%s)", dev->id, text);
    return 1;
  }
  void QueDestroy(_devdef*) override { ++g_queDestroyed; }
  uint32_t PrintLG(_devdef*, uint32_t, uint32_t, uint32_t, Reading, uint32_t) override { return 1; }
};

void WaitReal(const std::atomic<bool>& until) {
  while (!until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void Publish(driver* drv) {
  ExtLock g(drv, __LINE__);
  uint32_t n = 0;
  for (_devdef* dev = drv->devs; dev; dev = dev->next)
    for (int i = 0; i < dev->nvars; ++i) drv->FreshVar(&dev->vars[i], 42 + n++);
  drv->DLLMessage(MSG_KERNEL, "LOG=\"working\"");
}

}  // namespace

driver* CreateDriver() { return new DrvTestDriver(); }

int DLLTask(driver* drv) {
  switch (g_mode.load()) {
    case kThrowText:
      throw "meter gone";
    case kThrowOther:
      throw 42;
    case kStubborn:
      WaitReal(g_release);
      return 9;
    case kWaitPort: {
      // Waits at the kernel's broker until the stop breaks the wait.
      const int r = Kernel().AllocPort.load()(drv, drv->portRef, 5000);
      drv->stop = 2;
      return r == -3 ? 3 : r;
    }
    default:
      break;
  }
  Publish(drv);
  while (drv->stop.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (g_mode.load() == kSlow) drv->Sleep2(60000);  // closing the link takes a minute
  drv->stop = 2;
  return g_mode.load() == kSlow ? 8 : 7;
}

TS_EXPORT void TestSetMode(int mode) {
  g_mode = mode;
  g_release = false;
}
TS_EXPORT void TestRelease() { g_release = true; }
TS_EXPORT int TestDestroyed() { return g_destroyed.load(); }
TS_EXPORT int TestQueDestroyed() { return g_queDestroyed.load(); }
// Installs the clock of the plug-ins and the kernel (nullptr: the system's).
TS_EXPORT void TestUseClock(void* clock) { ts::SetClock(static_cast<ts::Clock*>(clock)); }
TS_EXPORT uint32_t TestOpenWait(void* drv) { return static_cast<driver*>(drv)->openWait; }
TS_EXPORT uint32_t TestFlags(void* drv) { return static_cast<driver*>(drv)->flags.load(); }
TS_EXPORT void* TestCurTask() { return GetCurTask(); }
TS_EXPORT int TestSPSkey(intptr_t id, const char* key, char type, void* out) {
  return GetSPSkey(id, key, type, out);
}

// "req=%u status=%u ptr=%u passw=%s link=%s" of a device; 0 when unknown.
TS_EXPORT int TestDevice(void* drv, int id, char* out, int size) {
  auto* d = static_cast<driver*>(drv);
  _devdef* dev = d->FindDev(id);
  if (!dev) return 0;
  snprintf(out, static_cast<size_t>(size), "req=%u status=%u ptr=%u passw=%s link=%s", dev->req, dev->status,
           dev->readPtr, dev->PASSW, dev->linkText);
  return 1;
}

TS_EXPORT void TestSetStatus(void* drv, int id, uint16_t status) {
  if (_devdef* dev = static_cast<driver*>(drv)->FindDev(id)) dev->status = status;
}

// The value and flags of a device's object; 0 when not linked.
TS_EXPORT int TestVar(void* drv, int id, uint32_t param, char type, uint32_t* value, uint32_t* flags) {
  auto* d = static_cast<driver*>(drv);
  vardef* v = d->LookVar(d->FindDev(id), param, type);
  if (!v) return 0;
  *value = v->value.u;
  *flags = v->flags;
  return 1;
}
