// The port side of a driver: the port object over the communications
// library (open through the kernel's broker under the machine-wide open
// lock, the wrapped link operations, close), its last event, trap text and
// activity, the event slots, OpenPort, ClosePort, WaitByte, session errors
// and MODEM lines.
#include <errno.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "CLocale.h"
#include "Clock.h"
#include "NamedLock.h"
#include "Tavro.h"
#include "TsError.h"
#include "devface.h"
#include "devface_impl.h"
#include "SessionEnds.h"
#include "StopGrace.h"

namespace {

// The machine-wide lock around opening a link, and how long an opener waits.
constexpr char kOpenLock[] = "Global\\TesmoraTAVRO_Ev";
constexpr uint32_t kOpenLockWaitMs = 5000;
constexpr uint32_t kOpenSpacingMs = 100;
// The broker's busy answers are retried this long.
constexpr uint32_t kBusyRetryMs = 1200000;
// A port's close waits for its disconnection up to its grace, less a margin
// that leaves the driver's shutdown time for its own last steps.
constexpr uint32_t kCloseGraceMs = 120000;
constexpr uint32_t kCloseMarginMs = 5000;

template <void (Vport::*Slot)()>
void Dispatch(int, void* context) {
  (static_cast<Vport*>(context)->*Slot)();
}

}  // namespace

// ---- Vport

int Vport::_internal_vopen(const char* link) {
  if (handle >= 0) return 0;
  const int h = ::Vopen(link);
  handle = h;
  if (h >= 0) _initport();
  return h;
}

void Vport::_initport() {
  ::Vsetevent(handle, V_EV_CONNECT, &Dispatch<&Vport::OnCONNECT>, this);
  ::Vsetevent(handle, V_EV_CANREAD, &Dispatch<&Vport::OnCANREAD>, this);
  ::Vsetevent(handle, V_EV_CANWRITE, &Dispatch<&Vport::OnCANWRITE>, this);
  ::Vsetevent(handle, V_EV_DISCONNECT, &Dispatch<&Vport::OnDISCONNECT>, this);
  ::Vsetevent(handle, V_EV_ERROR, &Dispatch<&Vport::OnERROR>, this);
  ::Vsetevent(handle, V_EV_NONSTD, &Dispatch<&Vport::OnNONSTD>, this);
  ::Vsetevent(handle, V_EV_PROTOCOL, &Dispatch<&Vport::OnPROTOCOL>, this);
  ::Vctl(handle, V_WRITE_TIMEOUT, 1000);
  ::Vctl(handle, V_DRAIN_TIMEOUT, 1000);
  ::Vctl(handle, V_ESCAPE_GUARD, 1000);
}

// ---- Sport

namespace {

// Gives the broker's port back (a close, or a holder that goes without
// one). The next holder settles the line before its first request when an
// answer may still come: also when this holder was to settle it and never
// connected (the broker's note is read only once).
void GiveBackPort(Sport& p) {
  if (p.portId <= 0) return;
  const bool unsettled = std::exchange(p.takenFromDead, 0) != 0;
  // A request went out whose answer was not read whole: it may still come.
  const bool owed = p.answerOwed.exchange(false);
  if (p.answerOnItsWay.exchange(false) || owed || unsettled)
    if (PortLeftUnsettled_t note = Kernel().PortLeftUnsettled.load()) note(p.portId);
  if (DeallocPort_t give = Kernel().DeallocPort.load()) give(&p, p.portId);
  p.portId = -1;
}

}  // namespace

Sport::~Sport() {
  valid = 0;
  if (handle >= 0) {
    DebugMsg("~Sport.Vclose");
    ::Vclose(handle);
    handle = -1;
    DebugMsg("~Sport.Vclose OK");
  }
  // A holder that goes without closing (its close timed out, the session
  // ended) passes its note on as a close does.
  GiveBackPort(*this);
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

uint32_t Sport::ForceDisconnect(void* port) {
  auto* p = static_cast<Sport*>(port);
  if (!p) return 1;
  p->OnMESSAGE("!!!! ForceDisconnect по ограничению длительности связи");
  if (p->Usable()) p->Vctl(V_DISCONNECT, 0);
  return 1;
}

int Sport::Sopen(const char* prefix, const char* phone, void* ref, uint32_t timeoutMs) {
  valid = kValid;
  if (handle >= 0) return 0;
  const KernelServices& k = Kernel();
  DebugMsg("Sopen.AllocPort");
  int id = -1;
  if (AllocPort2_t alloc2 = k.AllocPort2.load())
    id = alloc2(this, ref, timeoutMs, &Sport::ForceDisconnect, this);
  else if (AllocPort_t alloc = k.AllocPort.load())
    id = alloc(this, ref, timeoutMs);
  DebugMsg("Sopen.AllocPort OK");
  if (id < 1) {
    snprintf(linkString, sizeof linkString, "<Linkstr not prepared>");
    openError = id == -3 ? -20107 : id == -1 ? -20106 : -20100;
    openErrorPending = true;
    return openError;
  }
  portId = id;
  portRef = ref;
  openErrorPending = false;
  linkString[0] = 0;
  if (ATModemStr_t str = k.ATModemStr.load()) str(linkString, prefix, phone, ref, id, (int)sizeof linkString);
  linkString[sizeof linkString - 1] = 0;
  if (!linkString[0]) snprintf(linkString, sizeof linkString, "<Linkstr not prepared>");
  DebugMsg("Sopen.Vopen");
  const int h = _internal_vopen(linkString);
  DebugMsg("Sopen.Vopen OK");
  if (h < 0) {
    if (DeallocPort_t give = k.DeallocPort.load()) give(this, portId);
    portId = -1;
    return h;
  }
  // Kept until an open connects and settles the line: the broker's note is
  // read only once.
  answerOnItsWay = false;
  answerOwed = false;
  if (PortTakenFromDead_t dead = k.PortTakenFromDead.load()) {
    if (const int how = dead(portId); how != 0) takenFromDead = how;
  }
  return h;
}

int Sport::_internal_vopen(const char* link) {
  auto pending = [&](int code) {
    openError = code;
    openErrorPending = true;
    handle = code;
    return code;
  };
  const uint32_t t0 = ts::TickCount();
  std::unique_ptr<ts::NamedLock> lock;
  for (;;) {
    int err = 0;
    lock = ts::NamedLock::TryHold(kOpenLock, &err);
    if (lock) break;
    if (err != EWOULDBLOCK && err != EAGAIN) return pending(-20102);
    if (ts::TicksSince(t0) >= kOpenLockWaitMs) return pending(-20103);
    ts::SleepMs(10);
  }
  DebugMsg("Vopen.Vopen");
  int h;
  try {
    h = Vport::_internal_vopen(link);
  } catch (...) {
    h = pending(-20105);
  }
  if (h >= 0) vtraceEntry = &::Vtrace;
  DebugMsg("Vopen.Vopen OK");
  // The next opener may start at once; this one spaces its own next open.
  lock.reset();
  ts::SleepMs(kOpenSpacingMs);
  return h;
}

int Sport::Sclose() {
  valid = 0;
  int r = -10002;
  if (handle >= 0) {
    DebugMsg("Sclose.Vclose");
    r = ::Vclose(handle);
    DebugMsg("Sclose.Vclose OK");
  }
  handle = -1;
  GiveBackPort(*this);
  return r;
}

// ---- link operations

// Checks the port, notes the operation before and after the call.
#define PORT_CALL(name, call)          \
  if (!Usable()) return Trap(name);    \
  Event(name);                         \
  const int r = (call);                \
  Event(name " OK");

int Sport::Vread(void* buf, int n) {
  PORT_CALL("Vread", ::Vread(handle, buf, n));
  if (r > 0) {
    bytesTaken += static_cast<uint64_t>(r);
    Touch();
  }
  return r;
}

int Sport::Vwrite(const void* buf, int n) {
  if (!Usable()) return Trap("Vwrite");
  if (portId > 0) Touch();
  // Counted before the bytes can reach the peer.
  const uint64_t meant = n > 0 ? static_cast<uint64_t>(n) : 0;
  bytesGiven += meant;
  Event("Vwrite");
  const int r = ::Vwrite(handle, buf, n);
  Event("Vwrite OK");
  bytesGiven -= meant - std::min<uint64_t>(meant, r > 0 ? static_cast<uint64_t>(r) : 0);
  return r;
}

int Sport::Vctl(int code, intptr_t arg) {
  PORT_CALL("Vctl", ::Vctl(handle, code, arg));
  return r;
}

int Sport::Vstat(int what) {
  PORT_CALL("Vstat", ::Vstat(handle, what));
  return r;
}

int Sport::Vsetpar(const char* text) {
  PORT_CALL("Vsetpar", ::Vsetpar(handle, text));
  return r;
}

int Sport::Vgetpar(const char* name, char* out) {
  PORT_CALL("Vgetpar", ::Vgetpar(handle, name, out));
  return r;
}

#undef PORT_CALL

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
  if (!Usable()) return 0;
  // Callers keep 64 bytes for the text.
  char text[256] = {};
  Event("Verror");
  const int r = ::Verror(handle, text);
  Event("Verror OK");
  if (out) extdll_impl::Copy(out, 64, text);
  return r;
}

// ---- driver: messages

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

// ---- driver: the end of a device's session

bool driver::SessionBegin(_devdef* dev) {
  if (!dev) return false;
  ExtLock g(this, __LINE__);
  if (stop.load() != 0) return false;
  dev->endState = 1;
  dev->endCode = 0;
  dev->endReason[0] = 0;
  // An earlier session's error is no reason of this one.
  lastErr_[0] = 0;
  return true;
}

void driver::SessionUnbegun(_devdef* dev) {
  if (!dev) return;
  ExtLock g(this, __LINE__);
  if (dev->endState == 1) dev->endState = 0;
}

void driver::EndReason(_devdef* dev, int code, const char* fmt, ...) {
  if (!dev) return;
  char text[sizeof dev->endReason];
  va_list ap;
  va_start(ap, fmt);
  {
    ScopedCLocale c;
    vsnprintf(text, sizeof text, fmt ? fmt : "", ap);
  }
  va_end(ap);
  ExtLock g(this, __LINE__);
  if (!dev->endReason[0]) {
    dev->endCode = code;
    extdll_impl::Copy(dev->endReason, sizeof dev->endReason, text);
    return;
  }
  const size_t used = strlen(dev->endReason);
  snprintf(dev->endReason + used, sizeof dev->endReason - used, "; %s", text);
}

int driver::FailureCode(int result) {
  if (result != 0) return result;
  int code = 0;
  {
    ExtLock g(this, __LINE__);
    if (lastErr_[0] == '[') code = atoi(lastErr_ + 1);
  }
  return code < 0 ? code : kNoAnswerCode;
}

int driver::SessionEnd(_devdef* dev, int result) {
  if (!dev) return result;
  char stated[sizeof dev->endReason];
  char err[kErrText];
  result = FailureCode(result);
  int code = result;
  {
    ExtLock g(this, __LINE__);
    if (dev->endState == 2) {
      DebugMsg("SessionEnd(Device%d): the session already ended", dev->id);
      return dev->result ? static_cast<int16_t>(dev->result) : result;
    }
  }
  // The line goes to the next session only without the rest of an answer
  // this one cut short.
  SettleLine(dev);
  {
    ExtLock g(this, __LINE__);
    if (dev->endState == 2) {  // ended meanwhile (the stop before a close)
      DebugMsg("SessionEnd(Device%d): the session already ended", dev->id);
      return dev->result ? static_cast<int16_t>(dev->result) : result;
    }
    if (dev->endState == 1) dev->endState = 2;
    extdll_impl::Copy(stated, sizeof stated, dev->endReason);
    // Work left undone is no success, whatever the last read gave.
    if (stated[0] && code > 0) code = dev->endCode < 0 ? dev->endCode : -12;
    // The last error says why a failed read failed; a reason alone stands
    // for a session whose own result was a success.
    extdll_impl::Copy(err, sizeof err, result < 1 ? lastErr_ : "");
    dev->endReason[0] = 0;
    dev->endCode = 0;
  }
  // Messages the kernel never got make the session a failed one; the end
  // code already posted says so too.
  if (code > 0 && ringLost_.load() > 0) {
    const int lost = ringLost_.exchange(0);
    DLLMessage(MSG_ERROR, "DLLMessage(): утеряно %d сообщений", lost);
    code = -9;
    snprintf(stated, sizeof stated, "утеряно %d сообщений", lost);
    bool posted;
    {
      ExtLock g(this, __LINE__);
      posted = endCodeDev_ == dev->id;
    }
    if (posted) CheckStdParameter(dev, static_cast<uint32_t>(code), 502);
  }
  EndSession(dev, code);
  char reason[sizeof stated + kErrText + 2];
  if (stated[0] && err[0])
    snprintf(reason, sizeof reason, "%s; %s", stated, err);
  else
    snprintf(reason, sizeof reason, "%s", stated[0] ? stated : err);
  if (code > 0)
    DLLMessage(MSG_SESSION_OK, "Session sucessful, DEV=%d", dev->id);
  else if (endReasonLeads && stated[0])
    DLLMessage(MSG_SESSION_FAIL, "Session unsucessful, %s, DEV=%d ERR=%d %s", stated, dev->id, code, err);
  else if (endNamesCode)
    DLLMessage(MSG_SESSION_FAIL, "Session unsucessful, ERR=%d DEV=%d %s", code, dev->id, reason);
  else
    DLLMessage(MSG_SESSION_FAIL, "Session unsucessful, DEV=%d ERR=%d %s", dev->id, code, reason);
  return code;
}

void driver::PostEndCode(_devdef* dev, int code) {
  CheckStdParameter(dev, 0, 501);
  CheckStdParameter(dev, static_cast<uint32_t>(code), 502);
}

void driver::EndCutSessions(const char* reason) {
  std::vector<_devdef*> cut;
  {
    ExtLock g(this, __LINE__);
    for (_devdef* x = devs; x; x = x->next)
      if (x->endState == 1) {
        cut.push_back(x);
        x->req &= static_cast<uint16_t>(~(REQ_CUR | REQ_ARC | REQ_LINK));
      }
  }
  for (_devdef* x : cut) {
    EndReason(x, kStoppedCode, "%s", reason ? reason : "");
    PostEndCode(x, kStoppedCode);
    SessionEnd(x, kStoppedCode);
  }
}

int session_ends::Result(driver* d, _devdef* dev, int result) {
  if (d) result = d->FailureCode(result);
  if (!d || !dev || result < 1) return result;
  ExtLock g(d, __LINE__);
  if (dev->endState == 2 || !dev->endReason[0]) return result;
  return dev->endCode < 0 ? dev->endCode : -12;
}

void session_ends::WithdrawRequests(driver* d, _devdef* failed, int code, uint16_t asked) {
  constexpr uint16_t kAll = REQ_CUR | REQ_ARC | REQ_LINK;
  char why[driver::kErrText];
  d->GetLastError(why, sizeof why);
  std::vector<_devdef*> waiting;
  {
    ExtLock g(d, __LINE__);
    for (_devdef* x = d->devs; x; x = x->next) {
      if (x != failed && x->plc && (x->req & asked)) waiting.push_back(x);
      x->req &= static_cast<uint16_t>(~kAll);
    }
    d->flags &= static_cast<uint16_t>(~DRV_CONNECT);
  }
  // Each device that waited for its session is told why it gets none.
  const int id = failed ? failed->id : 0;
  const int ended = code < 1 ? code : -12;
  for (_devdef* x : waiting) {
    if (!d->SessionBegin(x)) continue;  // the stop ends what is under way
    d->EndReason(x, ended, "not polled, device %d failed: %s", id, why[0] ? why : "error code");
    d->SessionEnd(x, ended);
  }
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

void driver::SetPortError(const char* text) {
  std::lock_guard<std::mutex> g(opLock_);
  extdll_impl::Copy(portError_, sizeof portError_, text);
}

void driver::GetPortError(char* out, size_t size) {
  std::lock_guard<std::mutex> g(opLock_);
  extdll_impl::Copy(out, size, portError_);
}

// ---- driver: event slots (on the library's thread; they only set words)

void driver::OnCONNECT() {
  if (!Usable()) return;
  connectEvent = 1;
  Event("OnCONNECT");
}

void driver::OnCANREAD() {}

void driver::OnCANWRITE() {
  if (!Usable()) return;
  uint16_t connecting = PORT_CONNECTING;
  portState.compare_exchange_strong(connecting, PORT_CONNECTED);
}

void driver::OnDISCONNECT() {
  if (!Usable()) return;
  flags |= DRV_LINKDOWN;
  portState = PORT_CLOSED;
  connectEvent = 0;
  Event("OnDISCONNECT");
}

void driver::OnERROR() {
  if (!Usable()) return;
  char text[256] = {};
  ::Verror(handle, text);
  SetPortError(text);
  flags |= DRV_LINKDOWN;
  portState = PORT_ERROR;
  Event(text);
}

void driver::OnNONSTD() {
  if (!Usable()) return;
  char name[64] = {}, value[64] = {};
  if (::Vgetpar(handle, "NONSTD", name) >= 0) ::Vgetpar(handle, name, value);
}

// ---- driver: OpenPort, ClosePort, WaitByte

int driver::OpenPort() {
  flags &= static_cast<uint16_t>(~DRV_CONNECT);
  sendLen = 0;
  if (portState == PORT_CONNECTED) return 1;
  DLLMessage(MSG_INFO, "OpenPort() start, wait %ds\n", static_cast<int>(openWait));
  portState = PORT_CONNECTING;
  SetPortError("");
  disconnectAsked = 0;
  connectEvent = 0;
  bytesWritten = 0;
  meterBaud = 0;
  Sclose();
  flags &= static_cast<uint16_t>(~DRV_LINKDOWN);
  if (!portTask) portTask = task;

  // The broker's busy answers are retried, but a stop request ends the wait.
  const char* number = portLink[0] ? portLink : phone;
  const uint32_t t0 = ts::TickCount();
  int r;
  for (;;) {
    try {
      r = Sopen(nullptr, number, portRef, 200);
    } catch (...) {
      DebugMsg("OpenPort(): exception while Sopen()");
      r = -1;
    }
    if (r != -20100 || ts::TicksSince(t0) >= kBusyRetryMs) break;
    if (stop) {
      r = openError = -20107;
      openErrorPending = true;
      break;
    }
    Sleep2(50);
  }
  if (r < 0) {
    char text[256] = {};
    Verror(text);
    SetPortError(text);
    DLLMessage(MSG_WARNING, "Sopen(%s) return %ld %s\n", linkString, static_cast<long>(r), text);
    portState = PORT_CLOSED;
    DLLMessage(MSG_KERNEL, kLinePortConnected, 0);
    return SesErr(-9, "%s", text);
  }

  ModemKey("LINK", "%s", linkString);
  ModemKey("STATE", "Ждем соединения");
  // On the tick clock: a computer clock set back or forward meanwhile
  // neither holds the wait nor cuts it short.
  const uint32_t start = ts::TickCount();
  while (portState == PORT_CONNECTING) {
    if (flags & DRV_LINKDOWN) break;
    if (stop) {
      SetPortError("Break connection by shutdown");
      break;
    }
    if (ts::TicksSince(start) > openWait * 1000) {
      ModemKey("TMOPEN", "%d", static_cast<int>(openWait));
      DLLMessage(MSG_INFO, "Ожидание увеличено до %d+20c. Попробуйте ещё раз\n", static_cast<int>(openWait));
      SetPortError("Break connection by timeout");
      break;
    }
    Sleep2(100);
  }

  char text[256];
  uint16_t state = portState;
  if (state == PORT_CONNECTED) {
    ModemKey("STATE", "Соединение установлено");
    Vctl(V_CONNECTED, 0);
    Vctl(V_WRITE_TIMEOUT, 1000);
    Vctl(V_DRAIN_TIMEOUT, 1000);
    Vctl(V_ESCAPE_GUARD, 1000);
    sendLen = 0;
    if (takenFromDead) {
      const int how = std::exchange(takenFromDead, 0);
      SettleDeadHolder(curDev, how == 2);
    }
    if (GateOpenPort(curDev, 0) == 1) {
      const int took = static_cast<int>(std::max<uint32_t>(1, ts::TicksSince(start) / 1000));
      ModemKey("TMOPEN", "%d", took);
      DLLMessage(MSG_KERNEL, kLinePortConnected, 1);
      return 1;
    }
    SetPortError("Нет подключения к GATE-устройству");
    state = PORT_ERROR;
  }
  GetPortError(text, sizeof text);
  if (state == PORT_ERROR) {
    ModemKey("ERR", "%s", text);
    ModemKey("STATE", "%s", text);
  } else {
    ModemKey("STATE", "%s; рассоединение..", text);
    DebugMsg("%s  ==> Vctl(V_ABORT,0)\n", text);
    const int a = Vctl(V_ABORT, 0);
    ModemKey("STATE", "%s; соединение прервано [%d]", text, a);
    DebugMsg("Vctl(V_ABORT,0) return %d\n", a);
    portState = PORT_CLOSED;
  }
  DebugMsg("OpenPort(): %s", text);
  DLLMessage(MSG_INFO, "%s", text);
  DLLMessage(MSG_KERNEL, kLinePortConnected, 0);
  return SesErr(-9, "%s", text);
}

void driver::SettleDeadHolder(_devdef* dev, bool stopped) {
  // Which device the dead holder served is not known: the longest answer of
  // this family may still be on its way; behind a gateway, in its envelopes,
  // which at worst double it (an IPT server's escaped bytes).
  const uint32_t resp = static_cast<uint32_t>(std::max(dev ? dev->RESP : 7000, 1));
  const size_t longest = dev && dev->ngates > 0 ? 2 * longestAnswer : longestAnswer;
  const uint32_t bound = Receiving::AnswerLimit(*this, resp, longest);
  const uint32_t t0 = ts::TickCount();
  uint32_t quietSince = t0;
  int dropped = 0;
  for (;;) {
    if (stop || portState != PORT_CONNECTED) break;
    const int waiting = Vstat(V_STAT_INPUT);
    int r = 0;
    if (waiting > 0) {
      unsigned char junk[256];
      r = Vread(junk, std::min<int>(waiting, sizeof junk));
      if (r > 0) {
        dropped += r;
        quietSince = ts::TickCount();
      }
    }
    const uint32_t now = ts::TickCount();
    if (ts::TicksSince(quietSince, now) >= resp || ts::TicksSince(t0, now) >= bound) break;
    if (r <= 0) Sleep2(10);
  }
  // A stop ends the settle, not the old answer: the note goes on with the
  // port to its next holder (Sclose).
  if (stop) answerOnItsWay = true;
  DLLMessage(MSG_INFO, "Линия успокоена после %s: выброшено %d байт за %u мс\n",
             stopped ? "прерванного ответа" : "умершего владельца порта", dropped, ts::TicksSince(t0));
}

int driver::ClosePort() {
  if (!curDev) {
    DebugMsg("ClosePort(): CurDev==NULL !!");
    return 0;
  }
  const uint32_t t0 = ts::TickCount();
  SetStopGrace(*this, kCloseGraceMs);
  GateClose(curDev, 0);
  while (StopGraceLeft(*this) > kCloseMarginMs) {
    switch (portState.load()) {
      case PORT_CLOSED: {
        ModemKey("STATE", "Рассоединен");
        const int r = Sclose();
        DebugMsg("Sclose() return %d; ClosePort() %dms", r, static_cast<int>(ts::TicksSince(t0)));
        return 1;
      }
      case PORT_CONNECTED:
        portState = PORT_DISCONNECTING;
        ModemKey("STATE", "Рассоединение..");
        if (!disconnectAsked.exchange(1)) {
          if (bytesWritten == 0) {
            const unsigned char zero = 0;
            Vwrite(&zero, 1);
          }
          Vctl(V_DISCONNECT, 0);
          DebugMsg("ClosePort(): Vctl(V_DISCONNECT,0)\n");
        }
        break;
      default:
        if (!connectEvent) {
          portState = PORT_CLOSED;
        } else if (portState.exchange(PORT_DISCONNECTING) != PORT_DISCONNECTING) {
          ModemKey("STATE", "Рассоединение..");
          if (!disconnectAsked.exchange(1)) {
            Vctl(V_DISCONNECT, 0);
            DebugMsg("ClosePort(): Vctl(V_DISCONNECT)\n");
          }
        }
        break;
    }
    Sleep2(50);
  }
  DebugMsg("ClosePort() timed out %dms\n", static_cast<int>(ts::TicksSince(t0)));
  return 0;
}

int driver::WaitByte(uint32_t timeoutMs, unsigned char* buf, int n, int gate) {
  // A peer that closed right after its answer: what it sent is read first.
  if (portState != PORT_CONNECTED && Vstat(V_STAT_INPUT) <= 0)
    return SesErr(-9, "Порт не скоммутирован, чтение невозможно");
  if (n <= 0) return 0;
  const uint32_t t0 = ts::TickCount();
  Receiving rx(*this, timeoutMs);
  int got = 0;
  for (;;) {
    if (stop) throw TsError("Shutdown signal in WaitByte()");
    const uint32_t elapsed = ts::TicksSince(t0);
    if (elapsed > timeoutMs) return SesErr(-8, "Истёкло время ожидания ответа");
    const int r = GateRead(curDev, timeoutMs - elapsed, buf + got, n - got, gate);
    if (r < 0) return r;
    if (r == 0) {
      Sleep2(20);
      continue;
    }
    ansStamp = ts::TickCount();
    Statistic();
    got += r;
    if (got >= n) return got;
  }
}

// ---- Receiving

Receiving::Receiving(driver& d, uint32_t limitMs, bool collects)
    : d_(d),
      start_(ts::TickCount()),
      limit_(limitMs),
      taken0_(d.bytesTaken.load()),
      line0_(d.lineBytes_),
      outer_(collects && d.receiving_ == nullptr) {
  if (outer_) d_.receiving_ = this;
}

Receiving::~Receiving() {
  // A stop ends the receive, not the answer: it may still come.
  if (Stopped()) d_.answerOnItsWay = true;
  // The request's answer is no longer owed once bytes of it came (what was
  // cut of it is noted below) or the meter stayed silent for the receive's
  // whole time; a wait the step's bound cut short leaves it owed.
  else if (d_.lineBytes_ != line0_ || (TimedOut() && d_.LineLeft() > 0))
    d_.answerOwed = false;
  // An answer that began and was cut (it did not end, or the step's bound
  // passed while it came) may still come: its rest is noted for a reader's
  // next try or the session's end (driver::CutAnswer). A reader that noted
  // it itself during this receive knows it better.
  const bool noted = d_.lineCut_.pending && ts::TicksSince(start_, d_.lineCut_.at) <= ts::TicksSince(start_);
  if (d_.lineBytes_ != line0_ && (notEnded_ || d_.LineLeft() == 0) && !noted) {
    const uint32_t resp = static_cast<uint32_t>(d_.curDev ? std::max(d_.curDev->RESP, 1) : 1);
    d_.CutAnswer(Left() + resp);
  }
  if (!outer_) return;
  d_.receiving_ = nullptr;
  Flush();
}

void Receiving::Flush() {
  if (!seen_.empty()) d_.TraceBytes("<-- ", seen_.data(), static_cast<int>(seen_.size()));
  if (unseen_) d_.DLLMessage(MSG_TRACE, "<-- ... и ещё %zu байт", unseen_);
  seen_.clear();
  unseen_ = 0;
}

long Receiving::AnswerBaud(driver& d) {
  long speed = d.slowestBaud > 0 ? d.slowestBaud : kSlowestBaud;
  if (d.meterBaud > 0)
    speed = d.meterBaud;
  else if (d.curDev && d.curDev->METERBAUD > 0)
    speed = d.curDev->METERBAUD;
  char text[64] = {};
  if (d.Vgetpar("SPEED", text) > 0) {
    const long s = strtol(text, nullptr, 10);
    if (s > 0) speed = std::min(speed, s);
  }
  return speed;
}

uint32_t Receiving::AnswerLimit(driver& d, uint32_t waitMs, size_t longest) {
  constexpr long kBitsPerByte = 11;  // start, eight data bits, parity, stop
  const long speed = AnswerBaud(d);
  const uint64_t ms = static_cast<uint64_t>(waitMs) +
                      (static_cast<uint64_t>(longest) * kBitsPerByte * 1000 + static_cast<uint64_t>(speed) - 1) /
                          static_cast<uint64_t>(speed);
  return static_cast<uint32_t>(std::min<uint64_t>(ms, UINT32_MAX / 2));
}

int Receiving::NotEnded(int code, const char* text) {
  // The time the answer held the line, which may pass the deadline.
  const uint32_t spent = ts::TicksSince(start_);
  d_.unended = true;
  notEnded_ = true;
  d_.DLLMessage(MSG_WARNING, "Ответ не закончился за %u мс, принято %llu байт\n", spent,
                static_cast<unsigned long long>(d_.bytesTaken.load() - taken0_));
  return d_.SesErr(code, "%s", text);
}

uint32_t Receiving::Left() const {
  const uint32_t used = ts::TicksSince(start_);
  return used >= limit_ ? 0 : limit_ - used;
}

void Receiving::Keep(const unsigned char* p, int n) {
  constexpr size_t kShown = 1024;  // a trace line shows fewer
  const size_t all = static_cast<size_t>(std::max(n, 0));
  const size_t take = std::min(all, kShown - std::min(kShown, seen_.size()));
  seen_.insert(seen_.end(), p, p + take);
  unseen_ += all - take;
}

bool Receiving::Stopped() const { return d_.stop.load() != 0; }

// ---- PieceWait

PieceWait::PieceWait(driver& d, uint32_t silentMs, size_t longest, bool collects)
    : limit_(Receiving::AnswerLimit(d, silentMs, longest)),
      silent_(std::min(silentMs, limit_)),
      rx_(d, limit_, collects) {}

uint32_t PieceWait::Left() const {
  const uint32_t left = rx_.Left();
  if (began_) return left;
  // The part of the piece's time that its bytes take at the meter's speed.
  const uint32_t bytes = limit_ - silent_;
  return left > bytes ? left - bytes : 0;
}

// ---- LineBound

LineBound::LineBound(driver& d, uint32_t ms)
    : d_(d), outer_(d.lineBound_), start_(ts::TickCount()), limit_(std::min(ms, d.LineLeft())) {
  d_.lineBound_ = this;
}

LineBound::~LineBound() { d_.lineBound_ = outer_; }

uint32_t LineBound::Left() const {
  const uint32_t used = ts::TicksSince(start_);
  return used >= limit_ ? 0 : limit_ - used;
}

uint32_t driver::LineLeft() const { return lineBound_ ? lineBound_->Left() : UINT32_MAX; }

BoundsLifted::BoundsLifted(driver& d) : d_(d), held_(std::exchange(d.lineBound_, nullptr)) {}

BoundsLifted::~BoundsLifted() { d_.lineBound_ = held_; }

// ---- the stop's grace

void SetStopGrace(extdll& d, uint32_t ms) {
  // 0 marks no grace: a deadline that falls on tick 0 is a tick later.
  const uint32_t at = ts::TickCount() + ms;
  d.stopDeadline = at ? at : 1;
}

uint32_t StopGraceLeft(const extdll& d) {
  const uint32_t at = d.stopDeadline.load();
  if (at == 0) return 0;
  const int32_t left = ts::TickDelta(ts::TickCount(), at);
  return left > 0 ? static_cast<uint32_t>(left) : 0;
}

// ---- TryBound

uint64_t TryBound::Total(int tries, uint32_t answerMs, uint32_t silentMs, uint32_t requestMs) {
  return answerMs + static_cast<uint64_t>(std::max(tries, 1) - 1) * silentMs +
         static_cast<uint64_t>(std::max(tries, 1)) * requestMs;
}

TryBound::TryBound(int tries, uint32_t answerMs, uint32_t silentMs, uint32_t requestMs)
    : max_(tries), bound_(Total(tries, answerMs, silentMs, requestMs)), start_(ts::TickCount()) {}

bool TryBound::Next() {
  if (tries_ >= max_ || (tries_ > 0 && Left() == 0)) return false;
  ++tries_;
  return true;
}

uint32_t TryBound::Left() const {
  const uint64_t used = Spent();
  return used >= bound_ ? 0 : static_cast<uint32_t>(std::min<uint64_t>(bound_ - used, UINT32_MAX / 2));
}

uint32_t TryBound::Spent() const { return ts::TicksSince(start_); }
