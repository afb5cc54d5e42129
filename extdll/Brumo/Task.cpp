// The BRUMO driver thread: every 400 ms a walk over the devices, one meter
// session per device the kernel wants read (sign-on, clock correction, jobs
// or the register, profile and event reads), the kernel commands and the job
// queue they fill.
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <exception>
#include <vector>

#include "Brumo.h"
#include "Clock.h"
#include "ClockRule.h"
#include "TsError.h"
#include "StopGrace.h"

int DLLTask(driver* drv) { return static_cast<BrumoDriver*>(drv)->Task(); }

namespace {

constexpr uint16_t kAnyRequest = REQ_CUR | REQ_ARC | REQ_LINK;

// The device after dev (the head for nullptr), under the lock: the kernel's
// thread may link devices meanwhile.
_devdef* NextDevice(BrumoDriver* d, _devdef* dev) {
  ExtLock g(d, __LINE__);
  return dev ? dev->next : d->devs;
}

uint16_t Requests(BrumoDriver* d, _devdef* dev) {
  ExtLock g(d, __LINE__);
  return dev->req;
}

}  // namespace

// ---- kernel commands and the job queue

int BrumoDriver::DevString(_devdef* dev, char* text) {
  DLLMessage(MSG_DEBUG, "DevString(%d,%s)\n", dev ? dev->id : 0, text ? text : "");
  BrumoPlc* p = Plc(dev);
  if (!p || !text) return 0;
  ExtLock g(this, __LINE__);
  long long a = 0, b = 0;
  if (sscanf(text, "JOB=%lld,%lld", &a, &b) == 2) {
    p->jobMode = 1;
    if (a != 0) QueAdd(dev, static_cast<uint32_t>(b), static_cast<uint32_t>(a));
    return 1;
  }
  if (sscanf(text, "SYNCH=%lld", &a) == 1) {
    p->synch = a != 0 ? 1 : 0;
    p->AUTOSYNCH = 0;
    return 1;
  }
  // "WRITE=" too: nothing writes values to this meter, so no write is
  // confirmed.
  return 0;
}

void BrumoDriver::QueDestroy(_devdef* dev) {
  if (BrumoPlc* p = Plc(dev)) p->jobs.Destroy();
}

int BrumoDriver::QueAdd(_devdef* dev, uint32_t id, uint32_t time) {
  BrumoPlc* p = Plc(dev);
  return p ? p->jobs.Add(id, time) : 0;
}

int BrumoDriver::QueDel(_devdef* dev, uint32_t id, uint32_t time) {
  BrumoPlc* p = Plc(dev);
  return p ? p->jobs.Del(id, time) : 0;
}

int BrumoDriver::QuePack(_devdef* dev) {
  BrumoPlc* p = Plc(dev);
  return p ? p->jobs.Sort() : 1;
}

// ---- the poll thread

int BrumoDriver::Task() {
  int last = 1;
  for (;;) {
    Sleep2(kLoopMs);
    if (stop.load() != 0) break;
    if ((flags.load() & DRV_LINKDOWN) || portState.load() == PORT_ERROR) {
      flags &= static_cast<uint16_t>(~DRV_LINKDOWN);
      ClosePort();
    }
    for (_devdef* dev = NextDevice(this, nullptr); dev; dev = NextDevice(this, dev)) {
      if (stop.load() != 0) break;
      if (!Plc(dev)) continue;
      curDev = dev;
      int r = 1;
      if (!Session(dev, &r)) continue;
      last = r;
    }
  }
  Shutdown();
  return last;
}

void BrumoDriver::Shutdown() {
  DLLMessage(MSG_LOG, "Shutdown, initiate to ClosePort()");
  if (!curDev) curDev = NextDevice(this, nullptr);
  ClosePort();
  // Up to the stop's grace, less 3 s for the close that follows.
  while (portState.load() == PORT_DISCONNECTING && StopGraceLeft(*this) > 3000) Sleep2(100);
  if (portState.load() == PORT_CLOSED) ModemKey("STATE", "Рассоединен");
  Sleep2(500);
  Sclose();
  stop = 2;
}

bool BrumoDriver::Session(_devdef* dev, int* r) {
  BrumoPlc* p = Plc(dev);
  if (!(flags.load() & DRV_CONNECT) && !(Requests(this, dev) & kAnyRequest)) return false;
  OpenPort();
  if (!(Requests(this, dev) & kAnyRequest)) return false;
  if (!SessionBegin(dev)) return false;  // the stop came: no session begins
  p->sessionStart = NowSec();
  if (portState.load() != PORT_CONNECTED) {
    ClosePort();
    *r = SesErr(-21);
    SessionEnd(dev, *r, false);
    return true;
  }
  if (!(Requests(this, dev) & (REQ_CUR | REQ_ARC))) {
    SessionUnbegun(dev);  // a connect alone is no device session
    return false;
  }
  try {
    *r = OpenDev(dev);
    if (*r >= 1) {
      CheckStdParameter(dev, static_cast<uint32_t>(-1), 502);
      bool synch;
      {
        ExtLock g(this, __LINE__);
        synch = p->synch != 0;
      }
      // The correction's outcome never fails the session.
      if (synch) CorrectClock(dev);
      *r = Reads(dev);
    }
  } catch (const TsError& e) {
    *r = SesErr(-9, "%s", e.what());
  } catch (...) {
    *r = SesErr(-9, "Аппаратный сбой");
  }
  try {
    SessionEnd(dev, *r, true);
  } catch (const std::exception& e) {
    DebugMsg("DLLTask(): session end of device %d: %s", dev->id, e.what());
  } catch (...) {
    DebugMsg("DLLTask(): session end of device %d failed", dev->id);
  }
  return true;
}

int BrumoDriver::Reads(_devdef* dev) {
  BrumoPlc* p = Plc(dev);
  int r = 1;
  bool jobMode;
  {
    ExtLock g(this, __LINE__);
    jobMode = p->jobMode != 0;
  }
  if (jobMode) {
    // The step's reads share the load-profile step's bound: none starts
    // once what is left would not hold its round trip.
    LineBound bound(*this, LpStepMs(dev));
    bool cut = false;
    jobs it;
    for (const QueEntry* q = it.Start(p->jobs); q; q = it.Next(p->jobs, r)) {
      if (q->time == 0) {
        r = jobs::kNoVerdict;
        continue;
      }
      if (bound.Left() < TripMs(dev, kRequestMax)) {
        cut = true;
        break;
      }
      const uint32_t table = q->id / 10000;
      if (table == 64) {
        // A current-value job (time 1) reads from now: the newest block.
        r = ReadLP(dev, q->time == 1 ? NowSec() : WalkStart(dev, q->time), bound.Left(), false);
        if (r == -12) {
          cut = true;
          break;
        }
      } else if (table == 76) {
        r = Read(dev, SVC_READ, 71);
        if (r > 0) r = Read(dev, SVC_READ, 76);
      } else {
        r = Read(dev, SVC_READ, static_cast<int>(table));
      }
    }
    QuePack(dev);
    const std::vector<QueEntry> due = p->jobs.Snapshot(true);
    const auto left = static_cast<int>(due.size());
    uint32_t oldest = UINT32_MAX;
    for (const QueEntry& e : due)
      if (e.time > 1) oldest = std::min(oldest, e.time);
    {
      ExtLock g(this, __LINE__);
      p->jobs.Destroy();
      p->jobMode = 0;
    }
    // Jobs left undone fail the session whatever the last read gave: they
    // stay due with the kernel.
    if (left > 0 && cut) {
      char when[64] = "-";
      if (oldest != UINT32_MAX) FormatTime(when, "%d.%m.%Y %H:%M", oldest);
      EndReason(dev, -12, "bound reached, %d jobs from %s left", left, when);
      return SesErr(-12, "bound reached, %d jobs from %s left", left, when);
    }
    if (left > 0) {
      EndReason(dev, -12, "%d unexecuted items", left);
      return SesErr(-12, "Есть незавершенные задания");
    }
    return r > 0 || r == jobs::kNoVerdict ? 1 : r;
  }
  const uint16_t req = Requests(this, dev);
  if (req & REQ_CUR)
    for (int table : {23, 28}) {
      r = Read(dev, SVC_READ, table);
      if (r < 1) return r;
    }
  if (req & REQ_ARC) {
    for (int table : {24, 25, 26, 61, 62, 63, 71, 76}) {
      r = Read(dev, SVC_READ, table);
      if (r < 1) return r;
    }
    r = WalkLP(dev);
  }
  return r;
}

void BrumoDriver::SessionEnd(_devdef* dev, int r, bool terminate) {
  BrumoPlc* p = Plc(dev);
  {
    ExtLock g(this, __LINE__);
    dev->req &= static_cast<uint16_t>(~kAnyRequest);
    p->jobs.Destroy();
    p->jobMode = 0;
  }
  r = FailureCode(r);  // the end code as the end message says it
  CheckStdParameter(dev, 0, 501);
  CheckStdParameter(dev, static_cast<uint32_t>(r), 502);
  // A port that never connected has no meter to say goodbye to.
  if (terminate) CloseDev(dev);
  if (r < 1) {
    char text[kErrText];
    GetLastError(text, sizeof text);
    DLLMessage(MSG_INFO, "%s", text);
  }
  driver::SessionEnd(dev, r);
}

// ---- clock correction

void BrumoDriver::CorrectClock(_devdef* dev) {
  BrumoPlc* p = Plc(dev);
  SesErr(1, "Выполнено");
  ClockInput in;
  {
    ExtLock g(this, __LINE__);
    p->synch = 0;
    in.known = p->clockKnown != 0;
    in.d = p->clockOffset;
    in.AUTOSYNCH = p->AUTOSYNCH;
  }
  in.MINDELTA = dev->MINDELTA;
  in.MAXCORR = dev->MAXCORR;
  in.MAXDELTA = dev->MAXDELTA;
  in.now = NowSec();
  ClockVariant variant;
  variant.limitCorr = false;
  variant.joinedLimits = true;
  const ClockDecision c = TimeCorrectionRule(in, variant);
  SesErr(c.code, "%s", c.text);
  if (c.verdict == ClockVerdict::Correct) {
    // Procedure 10 (set date and time) through table 7: the time only for a
    // correction, date and time when the clock is set to the computer's.
    struct tm tm {};
    LocalFields(c.T, &tm);
    const bool setDate = in.AUTOSYNCH == 0;
    unsigned char proc[14] = {0x0A, 0x00, 0x01, static_cast<unsigned char>(setDate ? 0x03 : 0x01)};
    if (setDate) {
      proc[4] = static_cast<unsigned char>(tm.tm_year % 100);
      proc[5] = static_cast<unsigned char>(tm.tm_mon + 1);
      proc[6] = static_cast<unsigned char>(tm.tm_mday);
    }
    proc[7] = static_cast<unsigned char>(tm.tm_hour);
    proc[8] = static_cast<unsigned char>(tm.tm_min);
    proc[9] = static_cast<unsigned char>(tm.tm_sec);
    const int w = Read(dev, SVC_WRITE, 7, sizeof proc, 0, proc);
    Quoted serial(p->SERNUMB);
    if (w > 0) {
      {
        ExtLock g(this, __LINE__);
        p->clockOffset = OffsetAfter(in, c);
      }
      SesErr(1, "%d секунд", c.corr);
      DLLMessage(MSG_KERNEL, "ALARM=0 LEV=1 TXT=\"%s: Выполнена Корректировка времени (%d секунд)\"", serial.c_str(),
                 c.corr);
    } else {
      DLLMessage(MSG_KERNEL, "ALARM=0 LEV=1 TXT=\"%s: Корректировка времени не выполнена, ошибка (%d)\"",
                 serial.c_str(), w);
    }
  }
  char text[kErrText];
  GetLastError(text, sizeof text);
  DLLMessage(MSG_INFO, "*** КОРРЕКТИРОВКА ВРЕМЕНИ: %s", text);
  ExtLock g(this, __LINE__);
  p->clockKnown = 0;
}
