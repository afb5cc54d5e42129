// The HOLMVAT driver thread: every 400 ms a walk over the devices, one meter
// session per device the kernel wants read (sign-on, the configuration
// classes, the clock, then the kernel's jobs or the TOU, measurement, event
// and profile reads), the kernel's commands, the job queue and the clock
// setting.
#include <cstdio>
#include <cstring>
#include <exception>

#include "Clock.h"
#include "ClockRule.h"
#include "Holmvat.h"
#include "Jobs.h"
#include "SessionEnds.h"

int DLLTask(driver* drv) { return static_cast<HolmvatDriver*>(drv)->Task(); }

namespace {

constexpr uint16_t kAnyRequest = REQ_CUR | REQ_ARC | REQ_LINK;
constexpr uint8_t kInitialClasses[] = {0, 14, 9, 10, 2, 15, 8};
// Measurement codes: 100 + 30 * phase + index.
constexpr uint32_t kFirstMeasurement = 101, kLastMeasurement = 189;
constexpr uint32_t kMeasurementFlag = 0x400;

}  // namespace

// ---- kernel commands

int HolmvatDriver::DevString(_devdef* dev, char* text) {
  HolmvatPlc* p = Plc(dev);
  if (!p || !text) return 0;
  ExtLock g(this, __LINE__);
  long long t = 0, id = 0;
  if (sscanf(text, "JOB=%lld,%lld", &t, &id) == 2) {
    p->kernelJobs = 1;
    if (t == 0) {
      DLLMessage(MSG_DEBUG, "DevString(%s): ignore\n", text);
      return 1;
    }
    uint32_t time = static_cast<uint32_t>(t);
    uint32_t key = static_cast<uint32_t>(id);
    // One job stands for a whole class; ids below the object keys serve no read.
    if (key >= 1000) {
      key = MemIndReduce(key, 0);
    } else {
      key = 1;
      time = Reduce(time, 1, 0);
    }
    DLLMessage(MSG_DEBUG, "DevString(%s): use ind %d\n", text, static_cast<int>(key));
    QueAdd(dev, key, time);
    return 1;
  }
  long long v = 0;
  if (sscanf(text, "SYNCH=%lld", &v) == 1) {
    p->synch = static_cast<int32_t>(v);
    p->AUTOSYNCH = 0;
    return 1;
  }
  return 0;
}

// ---- the job queue

int HolmvatDriver::QueAdd(_devdef* dev, uint32_t id, uint32_t time) {
  HolmvatPlc* p = Plc(dev);
  return p ? p->jobs.Add(id, time) : 0;
}

int HolmvatDriver::QueDelClass(_devdef* dev, uint32_t id, uint32_t from, uint32_t to) {
  HolmvatPlc* p = Plc(dev);
  if (!p) return 0;
  const uint32_t key = MemIndReduce(id, 0);
  DLLMessage(MSG_DEBUG, "QueDelClass(): reduce %d to %d\n", static_cast<int>(id), static_cast<int>(key));
  ExtLock g(this, __LINE__);
  int n = 0;
  for (const QueEntry& e : p->jobs.Snapshot(true)) {
    if (MemIndReduce(e.id, 0) != key || e.time < from || e.time >= to) continue;
    n += p->jobs.Del(e.id, e.time);
    DLLMessage(MSG_DEBUG, "QueDelClass(): delete %d\n", static_cast<int>(e.id));
  }
  return n;
}

int HolmvatDriver::QuePack(_devdef* dev) {
  HolmvatPlc* p = Plc(dev);
  return p ? jobs::Pack(p->jobs) : 1;
}

// ---- the poll thread

int HolmvatDriver::Task() {
  {
    ExtLock g(this, __LINE__);
    for (_devdef* dev = devs; dev; dev = dev->next)
      if (HolmvatPlc* p = Plc(dev)) {
        p->serial[0] = 0;
        p->clockKnown = 0;
      }
  }
  int last = 1;
  for (;;) {
    Sleep2(400);
    {
      ExtLock g(this, __LINE__);
      curDev = devs;
    }
    if (stop.load() != 0) break;
    if (curDev && (flags.load() & DRV_CONNECT)) {
      flags &= static_cast<uint16_t>(~DRV_CONNECT);
      OpenPort();
    }
    if ((flags.load() & DRV_LINKDOWN) || portState.load() == PORT_ERROR) {
      flags &= static_cast<uint16_t>(~DRV_LINKDOWN);
      ClosePort();
    }
    for (_devdef* dev = NextDevice(nullptr); dev && stop.load() == 0; dev = NextDevice(dev)) {
      uint16_t req;
      {
        ExtLock g(this, __LINE__);
        req = dev->req;
      }
      if (req && Plc(dev)) last = Session(dev);
    }
  }
  Shutdown();
  return last;
}

_devdef* HolmvatDriver::NextDevice(_devdef* dev) {
  ExtLock g(this, __LINE__);
  return dev ? dev->next : devs;
}

void HolmvatDriver::Shutdown() {
  DLLMessage(MSG_LOG, "Shutdown, initiate to ClosePort()");
  ClosePort();
  for (int i = 0; i < 100 && portState.load() != PORT_CLOSED; ++i) Sleep2(100);
  if (portState.load() != PORT_CLOSED) {
    DebugMsg("Can't wait PORT_DISCONNECTED");
    char use = portKind;
    if (!use) GetSPSkey(reinterpret_cast<intptr_t>(portRef), "MODEM.USE", 'C', &use);
    if (use == 'M' || use == 'G') {
      // Back to the modem's command mode, then hang up; a command ends with CR.
      // The escape's guard times hold whole although a stop was asked.
      ts::SleepMs(1100);
      Vwrite("+++", 3);
      ts::SleepMs(1100);
      Vwrite("ATH\r", 4);
      Sleep2(100);
    }
  }
  Sclose();
  stop = 2;
}

int HolmvatDriver::Session(_devdef* dev) {
  HolmvatPlc* p = Plc(dev);
  if (!p) return 0;
  if (!SessionBegin(dev)) return 0;  // the stop came: no session begins
  {
    ExtLock g(this, __LINE__);
    curDev = dev;
    dev->status |= DEV_SESSION;
    // The clock difference is measured in every session.
    p->clockKnown = 0;
    p->unended.reset();
    p->profileReach = 0;
    p->profileWait = 0;
    p->profileFailed = 0;
    p->profileBegun = 0;
    p->profileNotWritten = false;
    p->asideTold = false;
    p->asideTried.clear();
  }
  int r = OpenPort();
  p->sessionStart = NowSec();
  const bool portUp = r > 0;
  bool signedOn = false;
  try {
    if (portUp) r = OpenDev(dev, static_cast<char>(p->PROTMODE & 0xFF));
    CheckStdParameter(dev, static_cast<uint32_t>(-1), 502);
    if (r > 0) {
      signedOn = true;
      r = Reads(dev);
    }
  } catch (const std::exception& e) {
    r = SesErr(-9, "%s", e.what());
    signedOn = portUp;
  } catch (...) {
    r = SesErr(-9, "Аппаратный сбой");
    signedOn = portUp;
  }
  if (signedOn) {
    try {
      EndAlphaSession(dev);
    } catch (...) {
      DebugMsg("DLLTask(): the end of the session of device %d failed", dev->id);
    }
  }
  {
    ExtLock g(this, __LINE__);
    dev->req &= static_cast<uint16_t>(~kAnyRequest);
  }
  const int code = session_ends::Result(this, dev, r);
  CheckStdParameter(dev, 0, 501);
  CheckStdParameter(dev, static_cast<uint32_t>(code), 502);
  if (code < 1) {
    char text[kErrText];
    GetLastError(text, sizeof text);
    if (text[0]) DLLMessage(MSG_WARNING, "%s", text);
  }
  SessionEnd(dev, r);
  // A failed session withdraws every request on the port; the devices that
  // waited for theirs are told so.
  if (code < 1) session_ends::WithdrawRequests(this, dev, code, kAnyRequest);
  return code;
}

int HolmvatDriver::Reads(_devdef* dev) {
  HolmvatPlc* p = Plc(dev);
  int r = 1;
  for (uint8_t cls : kInitialClasses) {
    r = ReadClass(dev, 0, 0, cls);
    if (r <= 0) return r;
  }
  r = ReadClass(dev, 0, 0, 33);
  if (r <= 0) {
    DLLMessage(MSG_INFO, "[%d] Sorry, cant detect rspeed, devnum\n", r);
    r = 1;
  }
  SyncClock(dev);
  p->lineQuality = 1000;
  bool jobMode;
  uint16_t req;
  {
    ExtLock g(this, __LINE__);
    jobMode = p->kernelJobs != 0;
    req = dev->req;
  }
  r = jobMode ? RunJobs(dev) : ReadData(dev, req);
  SyncClock(dev);
  return r;
}

int HolmvatDriver::RunJobs(_devdef* dev) {
  HolmvatPlc* p = Plc(dev);
  int r = 1;
  jobs it;
  // The readers mark what they served; a good read of another object
  // leaves its job pending.
  it.markServed = false;
  uint32_t pass = 0;
  // `x` the verdict the iterator is given, `r` the last read's result.
  int x = 1;
  for (const QueEntry* q = it.Start(p->jobs); q; q = it.Next(p->jobs, x)) {
    if (it.tries != pass) {
      pass = it.tries;
      DLLMessage(MSG_INFO, "---- Try %d. Job list have %d items\n", static_cast<int>(pass),
                 static_cast<int>(p->jobs.Count()));
    }
    const QueEntry job = *q;
    const uint32_t cls = MemInd2Reg(job.id);
    DLLMessage(MSG_INFO, "Query to class %d (ind=%d)...\n", static_cast<int>(cls), static_cast<int>(job.id));
    if (cls == 0) {
      // A job of an interval the meter had not ended as the session's
      // profile read began: its record was not written then, and the read
      // filed what was. Not asked again (nothing is filed twice); it stays
      // due.
      const uint32_t written = ProfileWrittenTo(p);
      if (job.time > 1 && written && job.time >= written) {
        NotWritten(dev, job);
        x = jobs::kSetAside;
        p->lineQuality = it.quality;
        continue;
      }
      // A job of "now" (time 1) or one after the meter's clock asks the day
      // running on the meter: nothing is stored for a later one yet, and
      // time 1 is no day of 1970.
      const uint32_t meterNow = MeterNow(p);
      const uint32_t asked = job.time <= 1 || job.time > meterNow ? Reduce(meterNow, 1, 0) : job.time;
      const uint32_t from = WalkStart(dev, asked);
      r = p->type == ALPHA_TYPE123 ? ReadLPBlocks(dev, from) : ReadLP(dev, from);
      x = r;
      // The readers mark the jobs dated within what they filed; the job of
      // "now" is served by the read. One of an interval the meter had not
      // ended as the read began stays due: its record was not written.
      if (job.time <= 1 && r > 0) QueDel(dev, job.id, job.time);
      if (r > 0 && job.time > 1 && ProfileWrittenTo(p) && job.time >= ProfileWrittenTo(p)) {
        NotWritten(dev, job);
        x = jobs::kSetAside;
      }
    } else if (cls == 11 || cls == 12 || cls == 13 || cls == 16) {
      r = x = ReadClass(dev, 0, 0, static_cast<uint8_t>(cls));
      // The event log publishes at the time of reading, not the job's.
      if (cls == 16 && r > 0) QueDel(dev, job.id, job.time);
    } else if (cls >= kFirstMeasurement && cls <= kLastMeasurement) {
      if (p->FLAGS & kMeasurementFlag) {
        r = x = ReadMeasurement(dev, static_cast<int>((cls - 100) % 30), static_cast<int>((cls - 100) / 30));
        if (r > 0) QueDel(dev, job.id, job.time);
      } else {
        QueDel(dev, job.id, job.time);
      }
    }
    p->lineQuality = it.quality;
  }
  if (it.quality < kPoorLine) DLLMessage(MSG_INFO, "Bad line quality, break...\n");
  p->lineQuality = it.quality;
  QuePack(dev);
  // Jobs a bad line left undone end the session short of its work; so do
  // jobs a failed load-profile request left due (a later job of the session
  // finds their span not asked again and succeeds, so the last result
  // would not say it), and profile jobs whose records the meter had not
  // written yet.
  if (const uint32_t left = p->jobs.Count()) {
    if (it.quality < kPoorLine)
      EndReason(dev, -12, "bad line, %d unexecuted items", static_cast<int>(left));
    else if (p->profileFailed < 0 || p->profileNotWritten)
      EndReason(dev, -12, "%d unexecuted items", static_cast<int>(left));
  }
  ExtLock g(this, __LINE__);
  p->jobs.Destroy();
  p->kernelJobs = 0;
  return r;
}

int HolmvatDriver::ReadData(_devdef* dev, uint16_t req) {
  HolmvatPlc* p = Plc(dev);
  int r = 1;
  if (req & REQ_CUR) {
    r = ReadClass(dev, 0, 0, 11);
    if (r <= 0) return r;
    if (p->type == ALPHA_TYPE5 && (p->FLAGS & kMeasurementFlag)) {
      for (int index = 1; index <= 24 && p->lineQuality > kPoorLine; ++index)
        for (int phase = 0; phase < 3; ++phase) {
          r = ReadMeasurement(dev, index, phase);
          p->lineQuality = static_cast<int32_t>(0.05 * (r > 0 ? 1000 : 0) + 0.95 * p->lineQuality);
        }
    }
  }
  if (req & REQ_ARC) {
    for (uint8_t cls : {12, 13, 16}) {
      r = ReadClass(dev, 0, 0, cls);
      if (r <= 0) return r;
    }
    uint32_t from;
    {
      ExtLock g(this, __LINE__);
      from = ReadPointer(dev);
    }
    r = p->type == ALPHA_TYPE123 ? ReadLPBlocks(dev, from) : ReadLP(dev, from);
  }
  return r;
}

// ---- the meter's clock

int HolmvatDriver::SyncClock(_devdef* dev) {
  HolmvatPlc* p = Plc(dev);
  ClockInput in;
  {
    ExtLock g(this, __LINE__);
    if (!p->synch) return 0;
    p->synch = 0;
    in.AUTOSYNCH = p->AUTOSYNCH;
  }
  // After a correction the difference is measured again.
  if (!p->clockKnown) ReadClass(dev, 0, 0, 9);
  in.known = p->clockKnown != 0;
  in.d = p->clockOffset;
  in.MINDELTA = dev->MINDELTA;
  in.MAXCORR = dev->MAXCORR;
  in.MAXDELTA = dev->MAXDELTA;
  in.now = NowSec();
  ClockVariant variant;
  variant.limitCorr = false;
  variant.joinedLimits = true;
  const ClockDecision c = TimeCorrectionRule(in, variant);
  if (c.verdict != ClockVerdict::Correct) return SesErr(c.code, "%s", c.text);
  if (in.AUTOSYNCH == 0) {
    struct tm meter {}, pc {};
    LocalFields(static_cast<uint32_t>(int64_t{in.now} + in.d), &meter);
    LocalFields(in.now, &pc);
    if (meter.tm_year != pc.tm_year || meter.tm_yday != pc.tm_yday)
      return SesErr(1, "ОТКАЗ: корректировка даты не поддерживается");
  }
  SesErr(1, "%d секунд", c.corr);
  struct tm t {};
  LocalFields(c.T, &t);
  const uint8_t cmd[] = {0x18, 0x02, 0x00, 0x03, Byte2BCD(t.tm_hour), Byte2BCD(t.tm_min), Byte2BCD(t.tm_sec)};
  curDev = dev;
  SendCommand(cmd, sizeof cmd);
  unsigned char buf[kFrameMax];
  const int r = WaitFrame(buf, 0x18, 3);
  if (r != 1) {
    DLLMessage(MSG_INFO, "err [%d]\n", r);
    return -1;
  }
  if (buf[2] != 0) {
    char text[16];
    return SesErr(-15, "NAK(%s)", StatusText(buf[2], text, sizeof text));
  }
  ExtLock g(this, __LINE__);
  p->AUTOSYNCH = 0;
  // The reads after the correction count on the meter's new time until a
  // class-9 read measures it again.
  p->clockOffset = OffsetAfter(in, c);
  p->clockKnown = 0;
  return 1;
}
