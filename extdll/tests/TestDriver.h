// A driver for the framework's tests: records what the framework asks of it.
#pragma once

#include <cstdlib>
#include <cstring>
#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "devface.h"
#include "TzPin.h"

namespace tst {

struct TestPlc : plc {
  int extra = 0;
};

struct Published {
  uint32_t mid;
  std::string unit;
  std::string name;
  double value;
  uint32_t time;
};

class TestDriver : public driver {
 public:
  int CheckVarInfo(int, uint32_t param, uint32_t, char) override { return param == 999 ? 0 : 1; }

  // Reads SERNUMB, TYPE and FLAGS into the device's record; REFUSE=1 refuses.
  int AddDevInfoEx(_devdef* dev) override {
    if (!dev->plc) dev->plc = new TestPlc();
    char buf[64];
    GetKeyValue(dev->devstr, "SERNUMB", dev->plc->SERNUMB);
    if (GetKeyValue(dev->devstr, "TYPE", buf)) dev->plc->type = static_cast<uint32_t>(atoi(buf));
    if (GetKeyValue(dev->devstr, "FLAGS", buf)) dev->plc->FLAGS = static_cast<uint32_t>(strtoul(buf, nullptr, 0));
    return GetKeyValue(dev->devstr, "REFUSE", buf) ? -1 : 0;
  }

  // Runs under the instance lock and locks again, as drivers do.
  int DevString(_devdef*, char* text) override {
    ExtLock g(this, __LINE__);
    strings.emplace_back(text);
    return 1;
  }

  void QueDestroy(_devdef*) override { ++*queDestroyed; }

  uint32_t PrintLG(_devdef* dev, uint32_t, uint32_t, uint32_t, Reading value, uint32_t time) override {
    plc* p = dev->plc;
    published.push_back({p->ovMemInd, p->ovUnit ? p->ovUnit : "", p->ovName ? p->ovName : "", value.value, time});
    p->ovMemInd = 0;
    p->ovUnit = p->ovName = nullptr;
    return 1;
  }

  std::vector<std::string> strings;
  std::vector<Published> published;
  int ownCount = 0;
  int* queDestroyed = &ownCount;
};

// Takes every message out of the driver's ring: (type, text). The PORT line
// that follows when the ring is empty is left out unless asked for.
inline std::vector<std::pair<uint32_t, std::string>> Drain(extdll& d, bool withPort = false,
                                                             int bufSize = kMsgBuffer) {
  std::vector<std::pair<uint32_t, std::string>> out;
  std::vector<unsigned char> buf(static_cast<size_t>(bufSize));
  auto* m = reinterpret_cast<_msgdef*>(buf.data());
  while (d.GetDLLMsg(m, bufSize)) {
    uint32_t type;
    memcpy(&type, buf.data() + 4, 4);
    std::string text(reinterpret_cast<const char*>(buf.data() + 8));
    if (!withPort && type == MSG_KERNEL && text.rfind("PORT=", 0) == 0) continue;
    out.emplace_back(type, text);
  }
  return out;
}

// Runs the driver's poll thread `task` until a session's result line came
// (at most `ms`), every message appended to `messages`; then stops it. The
// result line, empty when none came.
inline std::string RunSession(driver& d, int (*task)(driver*), std::vector<std::pair<uint32_t, std::string>>* messages,
                              int ms = 30000) {
  std::thread thread([&d, task] { task(&d); });
  std::string result;
  for (int waited = 0; waited < ms && result.empty(); waited += 10) {
    for (auto& m : Drain(d)) {
      if (m.first == MSG_SESSION_OK || m.first == MSG_SESSION_FAIL) result = m.second;
      messages->push_back(m);
    }
    if (result.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  d.stop = 1;
  thread.join();
  return result;
}

// The kernel lines (type 6) among the messages.
inline std::vector<std::string> KernelLines(extdll& d) {
  std::vector<std::string> lines;
  for (auto& [type, text] : Drain(d))
    if (type == MSG_KERNEL) lines.push_back(text);
  return lines;
}

using tk::TzPin;

// Captures the plug-in's trace lines (ThrLog) for a scope.
class TraceCapture {
 public:
  TraceCapture();
  ~TraceCapture();
  TraceCapture(const TraceCapture&) = delete;
  TraceCapture& operator=(const TraceCapture&) = delete;
  std::vector<std::string> Lines();
  bool Has(const std::string& part);
};

}  // namespace tst
