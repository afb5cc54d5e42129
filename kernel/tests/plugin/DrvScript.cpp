// A driver plug-in for the session tests: no thread of its own; what its
// entry points answer, the messages and value records it hands out and the
// calls it saw are steered and read through the Script* exports. Built a
// second time with SCRIPT_PART, lacking DvStopDrv.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Clock.h"
#include "DriverEntry.h"

#define SCRIPT_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct Settings {
  bool initNull = false;
  bool initThrow = false;
  int probe = 1;
  int start = 1;
  int linkThrow = 0;  // device id whose DvLink throws
  int linkRefuse = 0;  // device id whose DvLink refuses its device string (0)
  int varThrow = 0;   // parameter id whose DvVarLink throws
  bool chatty = false;  // a message on every call, 10 ms of the clock each
  bool chattyValues = false;  // 100 values on every call, 10 ms of the clock each
  // Values of parameter 40 the driver's "thread" still makes after its
  // queue was found empty, until CTL_HALT stops it.
  int late = 0;
  int halt = -1;  // CTL_HALT's answer (-1: a driver without it)
  bool halted = false;
};

std::mutex g_lock;
Settings g_set;
std::deque<std::pair<uint32_t, std::string>> g_msgs;
std::deque<trend> g_vars;
std::vector<std::string> g_calls;
std::set<void*> g_live;
uint32_t g_portModId = 0;

void Call(const std::string& text) { g_calls.push_back(text); }

bool Live(void* drv) { return g_live.count(drv) != 0; }

}  // namespace

SCRIPT_EXPORT void* DevInit(void* kernel, void*) {
  std::lock_guard<std::mutex> g(g_lock);
  Call("DevInit");
  if (g_set.initThrow) throw std::runtime_error("DevInit failed");
  if (g_set.initNull || !kernel) return nullptr;
  void* d = new int(0);
  g_live.insert(d);
  return d;
}

SCRIPT_EXPORT int DvPortLink(void* drv, void* port) {
  std::lock_guard<std::mutex> g(g_lock);
  if (!Live(drv)) return 0;
  g_portModId = port ? *static_cast<uint32_t*>(port) : 0;
  Call("DvPortLink " + std::to_string(g_portModId));
  return 0;
}

SCRIPT_EXPORT int DvGetMess(void* drv, _msgdef* buf, int size) {
  std::unique_lock<std::mutex> g(g_lock);
  if (!Live(drv) || size < kMsgHeader + 1) return 0;
  std::pair<uint32_t, std::string> m;
  if (g_set.chatty) {
    m = {MSG_INFO, "still talking"};
    g.unlock();
    ts::SleepMs(10);
    g.lock();
  } else {
    if (g_msgs.empty()) return 0;
    m = g_msgs.front();
    g_msgs.pop_front();
  }
  buf->type = m.first;
  std::snprintf(buf->text, static_cast<size_t>(size - kMsgHeader), "%s", m.second.c_str());
  buf->size = static_cast<uint32_t>(std::strlen(buf->text) + 10);
  return 1;
}

SCRIPT_EXPORT int DvGetVar(void* drv, trend* buf, int max) {
  std::lock_guard<std::mutex> g(g_lock);
  if (!Live(drv)) return 0;
  int n = 0;
  if (g_set.chattyValues) {
    for (; n < max; ++n) buf[n] = trend{TREND_CUR, 40, static_cast<uint32_t>(n), 1000};
    ts::SleepMs(10);
    return n;
  }
  while (n < max && !g_vars.empty()) {
    buf[n++] = g_vars.front();
    g_vars.pop_front();
  }
  if (n == 0 && !g_set.halted) {
    // Made right after this answer, as a thread still running would.
    for (; g_set.late > 0; --g_set.late)
      g_vars.push_back(trend{TREND_ARC, 40, static_cast<uint32_t>(g_set.late), 1000u + g_set.late});
  }
  return n;
}

SCRIPT_EXPORT int DvLink(void* drv, int devid, const char* line) {
  std::lock_guard<std::mutex> g(g_lock);
  if (!Live(drv)) return 0;
  Call("DvLink " + std::to_string(devid) + " " + (line ? line : ""));
  if (devid == g_set.linkThrow) throw std::runtime_error("no such meter");
  return devid == g_set.linkRefuse ? 0 : 1;
}

SCRIPT_EXPORT int DvVarLink(void* drv, int devid, uint32_t param, uint32_t mask, char type, uint32_t objid) {
  std::lock_guard<std::mutex> g(g_lock);
  if (!Live(drv)) return 0;
  char text[128];
  std::snprintf(text, sizeof text, "DvVarLink %d %u %X %c %u", devid, param, mask, type, objid);
  Call(text);
  if (static_cast<int>(objid) == g_set.varThrow) throw 7;
  return 1;
}

SCRIPT_EXPORT int DvControl(void* drv, int dev, int cmd, intptr_t arg) {
  std::lock_guard<std::mutex> g(g_lock);
  if (!Live(drv)) return -1;
  // A line for a device is told by its text.
  if (cmd == CTL_STRING && arg)
    Call("DvControl " + std::to_string(dev) + " " + std::to_string(cmd) + " " + reinterpret_cast<const char*>(arg));
  else
    Call("DvControl " + std::to_string(dev) + " " + std::to_string(cmd) + " " + std::to_string(arg));
  if (dev == kCtlDriver && cmd == CTL_HALT) {
    g_set.halted = g_set.halt >= 0;
    return g_set.halt;
  }
  return dev == kCtlDriver && cmd == CTL_PROBE ? g_set.probe : -1;
}

SCRIPT_EXPORT int DvStartDrv(void* drv) {
  std::lock_guard<std::mutex> g(g_lock);
  if (!Live(drv)) return 0;
  Call("DvStartDrv");
  return g_set.start;
}

#ifndef SCRIPT_PART
SCRIPT_EXPORT int DvStopDrv(void* drv) {
  std::lock_guard<std::mutex> g(g_lock);
  if (!Live(drv)) return 0;
  Call("DvStopDrv");
  g_live.erase(drv);
  delete static_cast<int*>(drv);
  return 1;
}
#endif

// ---- for the tests

SCRIPT_EXPORT void ScriptReset() {
  std::lock_guard<std::mutex> g(g_lock);
  g_set = Settings{};
  g_msgs.clear();
  g_vars.clear();
  g_calls.clear();
}

// Keys: initNull, initThrow, probe, start, linkThrow, varThrow, chatty, chattyValues, late, halt.
SCRIPT_EXPORT void ScriptSet(const char* key, int value) {
  std::lock_guard<std::mutex> g(g_lock);
  const std::string k = key;
  if (k == "initNull") g_set.initNull = value != 0;
  if (k == "initThrow") g_set.initThrow = value != 0;
  if (k == "probe") g_set.probe = value;
  if (k == "start") g_set.start = value;
  if (k == "linkThrow") g_set.linkThrow = value;
  if (k == "linkRefuse") g_set.linkRefuse = value;
  if (k == "varThrow") g_set.varThrow = value;
  if (k == "chatty") g_set.chatty = value != 0;
  if (k == "chattyValues") g_set.chattyValues = value != 0;
  if (k == "late") g_set.late = value;
  if (k == "halt") g_set.halt = value;
}

SCRIPT_EXPORT void ScriptMessage(uint32_t type, const char* text) {
  std::lock_guard<std::mutex> g(g_lock);
  g_msgs.emplace_back(type, text);
}

SCRIPT_EXPORT void ScriptValue(uint16_t kind, uint32_t oid, uint32_t value, uint32_t time) {
  std::lock_guard<std::mutex> g(g_lock);
  g_vars.push_back(trend{kind, oid, value, time});
}

// Messages and values not yet taken.
SCRIPT_EXPORT int ScriptPending() {
  std::lock_guard<std::mutex> g(g_lock);
  return static_cast<int>(g_msgs.size() + g_vars.size());
}

// The calls so far, one a line.
SCRIPT_EXPORT int ScriptCalls(char* out, int size) {
  std::lock_guard<std::mutex> g(g_lock);
  std::string all;
  for (const std::string& c : g_calls) all += c + "\n";
  if (out && size > 0) std::snprintf(out, static_cast<size_t>(size), "%s", all.c_str());
  return static_cast<int>(all.size());
}

SCRIPT_EXPORT int ScriptLive() {
  std::lock_guard<std::mutex> g(g_lock);
  return static_cast<int>(g_live.size());
}

// Installs the clock of the plug-in (nullptr: the system's); a test passes the one it gave the kernel.
SCRIPT_EXPORT void ScriptUseClock(void* clock) { ts::SetClock(static_cast<ts::Clock*>(clock)); }
