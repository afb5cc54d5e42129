// The port side of a driver: the port object's last event, trap text and
// activity, session errors and MODEM lines. The link operations answer
// kNoLibraryEntry until the communications library is bound.
#include <cstdio>
#include <cstring>

#include "CLocale.h"
#include "Clock.h"
#include "devface.h"
#include "devface_impl.h"

namespace {

uint32_t NowSec() { return static_cast<uint32_t>(ts::Now()); }

}  // namespace

// ---- Sport

Sport::~Sport() {
  valid = 0;
  if (handle >= 0) {
    DebugMsg("~Sport.Vclose");
    handle = -1;
    DebugMsg("~Sport.Vclose OK");
  }
  if (portId > 0)
    if (DeallocPort_t give = Kernel().DeallocPort.load()) give(this, portId);
}

void Sport::OnMESSAGE(const char* text) { DebugMsg("%s", text ? text : ""); }

int Sport::Trap(const char* op) {
  std::lock_guard<std::mutex> g(opLock_);
  extdll_impl::Copy(trap_, sizeof trap_, op);
  return kTrapResult;
}

void Sport::Event(const char* text) {
  std::lock_guard<std::mutex> g(opLock_);
  extdll_impl::Copy(lastOp_, sizeof lastOp_, text);
  lastOpTime_ = NowSec();
}

bool Sport::GetEvent(char* out, size_t size) {
  std::lock_guard<std::mutex> g(opLock_);
  if (lastOp_[0]) {
    char hms[16];
    FormatTime(hms, "%H:%M:%S ", lastOpTime_);
    if (out && size) snprintf(out, size, "%s%s", hms, lastOp_);
    lastOp_[0] = 0;
    return true;
  }
  if (trap_[0]) {
    if (out && size) snprintf(out, size, "Trap at %s", trap_);
    trap_[0] = 0;
    return true;
  }
  return false;
}

void Sport::Touch() { activity.store(NowSec()); }

int Sport::CheckPortActive() {
  const uint32_t a = activity.load();
  if (a == activityReported) return 0;
  activityReported = a;
  ActivityPort_t report = Kernel().ActivityPort.load();
  if (!report) return 0;
  report(this, portId);
  return 1;
}

// ---- link operations

namespace {

int Unbound(Sport* port, const char* op) {
  if (!port->Usable()) return port->Trap(op);
  return kNoLibraryEntry;
}

}  // namespace

int Sport::Sopen(const char*, const char*, void*, uint32_t) {
  valid = kValid;
  if (handle >= 0) return 0;
  snprintf(linkString, sizeof linkString, "<Linkstr not prepared>");
  openError = kNoLibraryEntry;
  openErrorPending = true;
  return openError;
}

int Sport::Sclose() {
  valid = 0;
  int r = -10002;
  if (handle >= 0) {
    DebugMsg("Sclose.Vclose");
    r = kNoLibraryEntry;
    handle = -1;
    DebugMsg("Sclose.Vclose OK");
  }
  if (portId > 0) {
    if (DeallocPort_t give = Kernel().DeallocPort.load()) give(this, portId);
    portId = -1;
  }
  return r;
}

int Sport::Vread(void*, int) { return Unbound(this, "Vread"); }
int Sport::Vwrite(const void*, int) { return Unbound(this, "Vwrite"); }
int Sport::Vctl(int, intptr_t) { return Unbound(this, "Vctl"); }
int Sport::Vstat(int) { return Unbound(this, "Vstat"); }
int Sport::Vsetpar(const char*) { return Unbound(this, "Vsetpar"); }
int Sport::Vgetpar(const char*, char*) { return Unbound(this, "Vgetpar"); }
int Sport::Vtrace(const char* text) {
  if (!Usable()) return Trap("Vtrace");
  return vtraceEntry ? vtraceEntry(handle, text) : kNoLibraryEntry;
}

int Sport::Verror(char* out) {
  if (openErrorPending) {
    const int code = openError;
    const char* fmt;
    switch (code) {
      case -20100: fmt = "%d: Ports is busy by other task"; break;
      case -20101: fmt = "%d: Try to reallocate by other task"; break;
      case -20102: fmt = "%d: CreateEvent() error"; break;
      case -20103: fmt = "%d: WaitForSingleObject() time-out"; break;
      case -20104: fmt = "%d: WaitForSingleObject() error"; break;
      case -20105: fmt = "%d: exception in Vopen()"; break;
      case -20106: fmt = "%d: port not found"; break;
      case -20107: fmt = "%d: break by user"; break;
      default: fmt = "%d: Unknown error"; break;
    }
    if (out) snprintf(out, 64, fmt, code);
    openErrorPending = false;
    return code;
  }
  if (out) snprintf(out, 64, "Already Vclose()!");
  return Usable() ? kNoLibraryEntry : 0;
}

// ---- driver

void driver::OnMESSAGE(const char* text) { DLLMessage(MSG_INFO, "%s\n", text ? text : ""); }

int driver::SesErr(int code, const char* fmt, ...) {
  char text[kErrText];
  va_list ap;
  va_start(ap, fmt);
  {
    ScopedCLocale c;
    vsnprintf(text, sizeof text, fmt, ap);
  }
  va_end(ap);
  ExtLock g(this, __LINE__);
  int n = snprintf(lastErr_, sizeof lastErr_, "[%d] ", code);
  extdll_impl::Copy(lastErr_ + n, sizeof lastErr_ - static_cast<size_t>(n), text);
  return code;
}

int driver::SesErr(int code) {
  ExtLock g(this, __LINE__);
  snprintf(lastErr_, sizeof lastErr_, "[%d] error code", code);
  return code;
}

void driver::GetLastError(char* out, size_t size) {
  if (!out || !size) return;
  ExtLock g(this, __LINE__);
  snprintf(out, size, "%s", lastErr_);
}

void driver::ModemKey(const char* key, const char* fmt, ...) {
  char text[kMsgMaxText + 1];
  va_list ap;
  va_start(ap, fmt);
  {
    ScopedCLocale c;
    vsnprintf(text, sizeof text, fmt, ap);
  }
  va_end(ap);
  ChkString(text);
  DLLMessage(MSG_KERNEL, "MODEM=%d KEY=%s TXT=\"%s\"", portId, key ? key : "", text);
}
