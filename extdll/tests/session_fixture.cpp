// The stand-in kernel for driver sessions (SessionHarness.h).
#include <cstdio>
#include <cstring>
#include <ctime>

#include "SessionHarness.h"
#include "SettingsStore.h"

namespace tst {

// The exports below are static and find the fixture through this pointer, so one SessionKernel may
// live at a time: a second would take over the calls, and destroying either clears the pointer.
SessionKernel* SessionKernel::current_ = nullptr;

SessionKernel::SessionKernel() : registry_("TESMORA_REGISTRY", dir_.file("registry.ini").c_str()) {
  // Set before the services are bound, because each export dereferences it without a null check.
  current_ = this;
  KernelExports k{};
  k.AllocPort2 = &AllocPort2;
  k.DeallocPort = &DeallocPort;
  k.ATModemStr = &ATModemStr;
  k.GetSPS = &GetSPS;
  k.ReduceSecond = &ReduceSecond;
  SetKernelServices(k);
}

SessionKernel::~SessionKernel() {
  // The services go first, so that no export is still bound once current_ is null.
  SetKernelServices(KernelExports{});
  current_ = nullptr;
}

void SessionKernel::Link(const std::string& link) {
  std::lock_guard<std::mutex> g(m_);
  link_ = link;
}

void SessionKernel::LinkPty(const tk::Pty& pty, const std::string& params) {
  ts::SettingsStore store(dir_.file("registry.ini"));
  // The registry value ties COM7 to the pty's slave path, and the link text then names the same
  // port as COM:7.
  store.CreateKey("SOFTWARE\\Tavro");
  store.SetValue("SOFTWARE\\Tavro", "COM7", ts::kRegSz, pty.slavePath());
  Link("ASYNC/COM:7," + params);
}

void SessionKernel::LinkTcp(int port) { Link("TCP:" + std::to_string(port) + "/SOCKET:127.0.0.1"); }

void SessionKernel::Port(const std::string& line) {
  std::lock_guard<std::mutex> g(m_);
  port_ = line;
}

void SessionKernel::Object(uint32_t objid, const std::string& line) {
  std::lock_guard<std::mutex> g(m_);
  objects_[objid] = line;
}

int SessionKernel::Open(driver& d, _devdef* dev) {
  d.curDev = dev;
  d.openWait = 5;
  return d.OpenPort();
}

int SessionKernel::allocs() const {
  std::lock_guard<std::mutex> g(m_);
  return allocs_;
}

int SessionKernel::deallocs() const {
  std::lock_guard<std::mutex> g(m_);
  return deallocs_;
}

// The handle is the running count: the first is 1, and a released one is not given out again.
int SessionKernel::AllocPort2(void*, void*, uint32_t, PortDisconnect_t, void*) {
  std::lock_guard<std::mutex> g(current_->m_);
  return ++current_->allocs_;
}

// Ignores which port is released, so deallocs() counts calls, not distinct ports.
int SessionKernel::DeallocPort(void*, int) {
  std::lock_guard<std::mutex> g(current_->m_);
  ++current_->deallocs_;
  return 1;
}

void SessionKernel::ATModemStr(char* out, const char*, const char*, void*, int, int outLen) {
  std::lock_guard<std::mutex> g(current_->m_);
  snprintf(out, static_cast<size_t>(outLen), "%s", current_->link_.c_str());
}

// Kind -1 looks the id up among the objects, while -4 gives the port line whatever the id. An
// unknown id or other kind leaves an empty string and returns 0. The result is the length after
// any cut: "ABCDEF" with len 4 gives 3.
int SessionKernel::GetSPS(intptr_t id, int kind, char* buf, int len) {
  if (!buf || len <= 0) return 0;
  buf[0] = 0;
  std::lock_guard<std::mutex> g(current_->m_);
  if (kind == -1) {
    auto it = current_->objects_.find(static_cast<uint32_t>(id));
    if (it != current_->objects_.end()) snprintf(buf, static_cast<size_t>(len), "%s", it->second.c_str());
  } else if (kind == -4) {
    snprintf(buf, static_cast<size_t>(len), "%s", current_->port_.c_str());
  }
  return static_cast<int>(strlen(buf));
}

uint32_t SessionKernel::ReduceSecond(uint32_t t, int period, int shift) {
  struct tm f {};
  const time_t at = t;
  localtime_r(&at, &f);
  const int hour = f.tm_hour;
  f.tm_sec = f.tm_min = f.tm_hour = 0;
  // Lets mktime choose summer or standard time for the new date; t's own flag could put the start
  // an hour off.
  f.tm_isdst = -1;
  switch (period) {
    case 6:  // the operational day, from kCalcDayHour
      // An hour before kCalcDayHour still belongs to the operational day begun the day before.
      // mktime carries a day of 0 into the previous month.
      f.tm_mday += shift - (hour < kCalcDayHour ? 1 : 0);
      f.tm_hour = kCalcDayHour;
      break;
    case 0:
      return t;
    case 1:
      f.tm_mday += shift;
      break;
    case 2:
      f.tm_mday = 1;
      f.tm_mon += shift;
      break;
    case 3:
      f.tm_mday = 1;
      // August is tm_mon 7, and 7 / 3 * 3 is 6, July; shift -1 gives 3, April.
      f.tm_mon = f.tm_mon / 3 * 3 + 3 * shift;
      break;
    case 4:
      f.tm_mday = 1;
      f.tm_mon = 0;
      f.tm_year += shift;
      break;
    case 5:
      // Weeks start on Monday: Wednesday (3) goes back 2 days and Sunday (0) goes back 6.
      f.tm_mday -= (f.tm_wday + 6) % 7 - 7 * shift;
      break;
    default:
      if (period < 0) return t;
      // Other periods are seconds counted from the UTC epoch, not from local midnight: t 1000,
      // period 900, shift -1 gives 0.
      return static_cast<uint32_t>(static_cast<int64_t>(t) / period * period + int64_t{shift} * period);
  }
  return static_cast<uint32_t>(mktime(&f));
}

}  // namespace tst
