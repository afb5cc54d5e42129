// The PELVAR driver thread: every 400 ms a walk over the devices, one meter
// session per device the kernel wants read (opener, then the five steps), and
// the session end with the kernel's result lines and the device's one end
// message. A failed session withdraws every request on the port; each device
// that waited ends with the reason it was not polled.
#include <cstring>
#include <exception>

#include "../Pelvar.h"
#include "Steps.h"
#include "Clock.h"
#include "SessionEnds.h"
#include "TsError.h"

int DLLTask(driver* drv) { return static_cast<PelvarDriver*>(drv)->Task(); }

namespace {

constexpr uint32_t kTurnMs = 400;
constexpr uint32_t kIdleLineMs = 30000;
constexpr uint16_t kAnyRequest = REQ_CUR | REQ_ARC | REQ_LINK;

// The device after dev (the head for nullptr), read under the lock: the
// kernel's thread may link new devices meanwhile.
_devdef* NextDevice(PelvarDriver* d, _devdef* dev) {
  ExtLock g(d, __LINE__);
  return dev ? dev->next : d->devs;
}

// The request bits, read under the lock the kernel's thread changes them under.
uint16_t Requests(PelvarDriver* d, _devdef* dev) {
  ExtLock g(d, __LINE__);
  return dev->req;
}

void ClearRequests(PelvarDriver* d, _devdef* dev, uint16_t bits) {
  ExtLock g(d, __LINE__);
  dev->req &= static_cast<uint16_t>(~bits);
}

// Opening the port and the meter, then the steps. false (no session) for a
// device without requests or one that only keeps the port open; else true
// with the session's result in *r.
bool Session(PelvarDriver* d, _devdef* dev, PelvarPlc* p, int* r) {
  p->walkCut.clear();
  if ((d->flags.load() & DRV_CONNECT) || (Requests(d, dev) & kAnyRequest)) {
    if (!d->SessionBegin(dev)) return false;  // the stop came: no session begins
    *r = d->OpenPort();
    if (*r != 1) return true;
  }
  if (!(Requests(d, dev) & kAnyRequest)) return false;
  if (d->portState != PORT_CONNECTED) {
    d->ClosePort();
    *r = d->SesErr(-21);
    return true;
  }
  if (!(Requests(d, dev) & (REQ_CUR | REQ_ARC))) return false;

  *r = d->OpenDev(dev, p->PROTMODE == 40 ? '2' : '1');
  d->CheckStdParameter(dev, static_cast<uint32_t>(-1), 502);
  if (*r < 1) {
    d->EndSession(dev, 1);
    return true;
  }
  *r = d->SessionStart(dev, *r);
  if (*r <= 0) return true;
  bool synch;
  {
    ExtLock g(d, __LINE__);
    synch = p->synch != 0;
  }
  if (synch) {
    bool end = false;
    *r = d->ClockStep(dev, *r, &end);
    if (end) return true;
  }
  d->JobRequests(dev);
  steps::JobsFromLookBack(d, dev, p);
  if (*r > 0 && (Requests(d, dev) & REQ_ARC)) {
    *r = d->StoredValues(dev, *r);
    ClearRequests(d, dev, REQ_ARC);
  }
  d->QuePack(dev);
  // A walk its bound cut still lets the current values be read; the session
  // then ends with the bound's reason, not with success nor with the error
  // of the read it cut.
  if (*r == steps::kBoundReached && !p->walkCut.empty()) {
    d->EndReason(dev, steps::kBoundReached, "%s", p->walkCut.c_str());
    *r = 1;
  }
  if (*r > 0 && (Requests(d, dev) & REQ_CUR)) *r = d->CurrentValues(dev, *r);
  return true;
}

// The guard around a device's turn: what is thrown inside ends the session
// with -9, a thrown text (a lost link, a stop inside a wait) as the error
// text, anything else as a hardware fault.
bool GuardedSession(PelvarDriver* d, _devdef* dev, PelvarPlc* p, int* r) {
  try {
    return Session(d, dev, p, r);
  } catch (const TsError& e) {
    *r = d->SesErr(-9, "%s", e.what());
  } catch (...) {
    *r = d->SesErr(-9, "Аппаратный сбой");
  }
  return true;
}

// The device's session end: its result published, the meter let go, its one
// end message. The session's result as it ended.
int EndDeviceSession(PelvarDriver* d, _devdef* dev, PelvarPlc* p, int r) {
  {
    ExtLock g(d, __LINE__);
    dev->req &= static_cast<uint16_t>(~kAnyRequest);
    p->jobs.Destroy();
    p->kernelJobs = 0;
  }
  const int code = session_ends::Result(d, dev, r);
  // What throws while the result is published or the meter let go (a line
  // that drops) is logged; the session still ends with its message.
  try {
    d->CheckStdParameter(dev, 0, 501);
    d->CheckStdParameter(dev, static_cast<uint32_t>(code), 502);
    d->CloseDev(dev);
  } catch (const std::exception& e) {
    DebugMsg("DLLTask(): session end of device %d: %s", dev->id, e.what());
  } catch (...) {
    DebugMsg("DLLTask(): session end of device %d failed", dev->id);
  }
  if (code < 1) {
    char text[driver::kErrText];
    d->GetLastError(text, sizeof text);
    if (text[0]) d->DLLMessage(MSG_INFO, "%s", text);
  }
  d->SessionEnd(dev, r);
  // A failed session withdraws every request on the port (the kernel starts
  // again from scratch); the devices that waited are told so.
  if (code < 1) session_ends::WithdrawRequests(d, dev, code, REQ_CUR | REQ_ARC);
  return code;
}

}  // namespace

int PelvarDriver::Task() {
  {
    // Every run of the thread identifies each meter and measures its clock again.
    ExtLock g(this, __LINE__);
    for (_devdef* dev = devs; dev; dev = dev->next)
      if (PelvarPlc* p = Plc(dev)) {
        p->serial[0] = 0;
        p->clockKnown = 0;
      }
  }
  int last = 1;
  uint32_t idle = ts::TickCount();
  for (;;) {
    Sleep2(kTurnMs);
    if (ts::TicksSince(idle) > kIdleLineMs) {
      DebugMsg("I'm live, но заданий нет");
      idle = ts::TickCount();
    }
    if (stop.load() != 0) {
      ClosePort();
      Sleep2(500);
      stop = 2;
      return last;
    }
    if ((flags.load() & DRV_LINKDOWN) || portState == PORT_ERROR) {
      flags &= static_cast<uint16_t>(~DRV_LINKDOWN);
      ClosePort();
    }
    for (_devdef* dev = NextDevice(this, nullptr); dev; dev = NextDevice(this, dev)) {
      if (stop.load() != 0) break;
      PelvarPlc* p = Plc(dev);
      if (!p) continue;
      curDev = dev;
      p->sessionStart = NowSec();
      memset(p->wholeReadouts, 0, sizeof p->wholeReadouts);  // a readout serves the session it was read in
      int r = 1;
      if (!GuardedSession(this, dev, p, &r)) {
        SessionUnbegun(dev);  // a connect alone is no device session
        continue;
      }
      // The end runs outside the guard; what it throws is logged and the
      // thread goes on with the next device.
      try {
        r = EndDeviceSession(this, dev, p, r);
      } catch (const std::exception& e) {
        DebugMsg("DLLTask(): session end of device %d: %s", dev->id, e.what());
      } catch (...) {
        DebugMsg("DLLTask(): session end of device %d failed", dev->id);
      }
      last = r;
      idle = ts::TickCount();
    }
  }
}
