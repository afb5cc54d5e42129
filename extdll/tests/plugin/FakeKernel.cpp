// A stand-in for the kernel library: the exports a driver plug-in binds by
// name, answering from settings the test gives, and a trace it can read.
// Built a second time with FAKE_KERNEL_PART, lacking most of them.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "Clock.h"
#include "ThreadMsg.h"

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::mutex g_lock;
std::vector<std::string> g_trace;
int g_build = 9200;
int g_avg = 0, g_max = 0;
intptr_t g_portAsked = 0;

}  // namespace

FAKE_EXPORT int GetSPS(intptr_t id, int kind, char* buf, int len) {
  if (!buf || len <= 0) return 0;
  std::lock_guard<std::mutex> g(g_lock);
  char line[512] = "";
  if (kind == -10) {
    snprintf(line, sizeof line, "CALCDAYH=9 CALCMOND=1 BUILD=%d", g_build);
  } else if (kind == -4) {
    g_portAsked = id;
    snprintf(line, sizeof line, "MODEM=3 PORT=1 MODE=T USE=N SPEED=9600 SHARE=0 AVGOPEN=%d MAXOPEN=%d", g_avg,
             g_max);
  } else if (kind == -1 && id != 0) {
    snprintf(line, sizeof line, "PERIOD=3 MEMIND=1000 RATE=2.5 ID=%d NAME=\"Obj\"", static_cast<int>(id));
  }
  snprintf(buf, static_cast<size_t>(len), "%s", line);
  return static_cast<int>(strlen(buf));
}

FAKE_EXPORT void ThrLog(uint32_t code, const char* text) {
  std::lock_guard<std::mutex> g(g_lock);
  g_trace.push_back(std::to_string(code) + " " + (text ? text : ""));
}

// Waits as the broker does for a port that stays busy: a disconnect message
// queued before the call is dropped, one that comes during the wait breaks
// it (-3); -2 after the time-out.
FAKE_EXPORT int AllocPort(void*, void*, uint32_t timeoutMs) {
  ts::ThreadMessage m;
  while (ts::PeekThreadMessage(&m, 0x8002, 0x8003, true)) {
  }
  ThrLog(4, "AllocPort: waiting\n");
  for (uint32_t waited = 0; waited < timeoutMs; waited += 10) {
    if (ts::PeekThreadMessage(&m, 0x8002, 0x8003, true)) return -3;
    usleep(10000);
  }
  return -2;
}

#ifndef FAKE_KERNEL_PART
int g_activity = 0;

FAKE_EXPORT int AllocPort2(void*, void*, uint32_t, void*, void*) { return -1; }
FAKE_EXPORT int DeallocPort(void*, int) { return 1; }
FAKE_EXPORT int ActivityPort(void*, int) {
  std::lock_guard<std::mutex> g(g_lock);
  return ++g_activity;
}
FAKE_EXPORT void ATModemStr(char* out, const char*, const char*, void*, int) {
  if (out) strcpy(out, "ASYNC/COM:1");
}
FAKE_EXPORT uint32_t ReduceSecond(uint32_t t, int, int) { return t; }
FAKE_EXPORT int Second2Ind(uint32_t t, int) { return static_cast<int>(t / 86400); }
FAKE_EXPORT int RgGet(const char*, char* buf, uint32_t len) {
  if (buf && len) buf[0] = 0;
  return 0;
}
#endif

// ---- for the tests

FAKE_EXPORT void FakeSetBuild(int build) {
  std::lock_guard<std::mutex> g(g_lock);
  g_build = build;
}

FAKE_EXPORT void FakeSetOpen(int avg, int max) {
  std::lock_guard<std::mutex> g(g_lock);
  g_avg = avg;
  g_max = max;
}

FAKE_EXPORT intptr_t FakePortAsked() {
  std::lock_guard<std::mutex> g(g_lock);
  return g_portAsked;
}

// Installs the clock of the kernel and its plug-ins (nullptr: the system's).
FAKE_EXPORT void FakeUseClock(void* clock) { ts::SetClock(static_cast<ts::Clock*>(clock)); }

// The time by the kernel's clock.
FAKE_EXPORT int64_t FakeNow() { return ts::Now(); }

FAKE_EXPORT void FakeTraceClear() {
  std::lock_guard<std::mutex> g(g_lock);
  g_trace.clear();
}

// The trace lines so far, each ending in a line feed, cut to the buffer.
FAKE_EXPORT int FakeTrace(char* out, int size) {
  std::lock_guard<std::mutex> g(g_lock);
  std::string all;
  for (const std::string& l : g_trace) all += l;
  if (out && size > 0) snprintf(out, static_cast<size_t>(size), "%s", all.c_str());
  return static_cast<int>(all.size());
}
