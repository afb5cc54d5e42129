// The message ring and the value records the kernel drains through
// DvGetMess and DvGetVar.
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "CLocale.h"
#include "devface.h"

namespace {

uint32_t Word(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

void PutWord(unsigned char* p, uint32_t v) { std::memcpy(p, &v, sizeof v); }

}  // namespace

// ---- ring

int extdll::RingUnread() {
  ExtLock g(this, __LINE__);
  if (read_ < 0) return 0;
  return last_ + static_cast<int>(Word(&ring_[last_])) - read_;
}

bool extdll::PlaceRecord(uint32_t type, const char* text, int len) {
  const int size = len + 10;
  unsigned char* ring = ring_.get();
  for (;;) {
    int at = 0;
    if (read_ >= 0) {
      const int end = last_ + static_cast<int>(Word(&ring[last_]));
      if (kRingSize - end >= size) {
        at = end;
      } else if (read_ > 0) {
        // Move the unread records to the start and try again.
        std::memmove(ring, ring + read_, static_cast<size_t>(end - read_));
        last_ -= read_;
        read_ = 0;
        continue;
      } else {
        return false;
      }
    }
    PutWord(ring + at, static_cast<uint32_t>(size));
    PutWord(ring + at + 4, type);
    std::memcpy(ring + at + kMsgHeader, text, static_cast<size_t>(len));
    ring[at + kMsgHeader + len] = 0;
    ring[at + kMsgHeader + len + 1] = 0;
    if (read_ < 0) read_ = at;
    last_ = at;
    return true;
  }
}

void extdll::DLLMessage(int type, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vDLLMessage(type, fmt, ap);
  va_end(ap);
}

void extdll::vDLLMessage(int type, const char* fmt, va_list ap) {
  const bool vtrace = type >= 0 && (type & MSG_VTRACE);
  if (type >= 0) type &= ~static_cast<int>(MSG_VTRACE);
  if (type == MSG_DEBUG && !(flags & DRV_DEBUG)) return;
  if (dvalid.load() != kValid) return;

  char text[kMsgMaxText + 1];
  {
    ScopedCLocale c;
    vsnprintf(text, sizeof text, fmt ? fmt : "", ap);
  }
  Event(text);
  const int len = static_cast<int>(strlen(text));
  if (len == 0) return;
  if (type < static_cast<int>(MSG_INFO) || type == static_cast<int>(MSG_LOG)) DebugMsg("%s", text);
  if (vtrace && vtraceEntry) Vtrace(text);

  if (type == static_cast<int>(MSG_SESSION_OK) && ringLost_.load() > 0) {
    // What the kernel did not get makes the session a failed one.
    const int lost = ringLost_.exchange(0);
    DLLMessage(MSG_ERROR, "DLLMessage(): утеряно %d сообщений", lost);
    // The device the end message names stays named.
    const char* dev = strstr(text, "DEV=");
    if (dev && endNamesCode)
      DLLMessage(MSG_SESSION_FAIL, "Session unsucessful, ERR=-9 DEV=%d утеряно %d сообщений", atoi(dev + 4), lost);
    else if (dev)
      DLLMessage(MSG_SESSION_FAIL, "Session unsucessful, DEV=%d ERR=-9 утеряно %d сообщений", atoi(dev + 4), lost);
    else
      DLLMessage(MSG_SESSION_FAIL, "Session unsucessful");
    return;
  }
  if (type == static_cast<int>(MSG_SESSION_FAIL)) ringLost_.store(0);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ringWaitMs.load());
  bool placed;
  int unread = 0;
  for (;;) {
    {
      ExtLock g(this, __LINE__);
      placed = PlaceRecord(static_cast<uint32_t>(type), text, len);
      if (placed) unread = RingUnread();
    }
    if (placed || !WaitRingRoom(deadline)) break;
  }
  if (!placed) {
    ringLost_.fetch_add(1);
    DebugMsg("DLLMessage(): ignore '%s'", text);
    sched_yield();
  } else if (unread > kRingSlow) {
    // The kernel polls slower than we write: a pause on the real clock (the
    // kernel's time, not the line's), with the instance lock let go so that
    // the kernel can read meanwhile.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(10);
    if (!WaitRingRoom(until))
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    else
      while (WaitRingRoom(until)) {
      }
  } else {
    sched_yield();
  }
}

bool extdll::WaitRingRoom(std::chrono::steady_clock::time_point deadline) {
  if (reader_.load() == std::this_thread::get_id()) return false;  // nobody else would read
  if (dvalid.load() != kValid || std::chrono::steady_clock::now() >= deadline) return false;
  // Levels of the instance lock this thread holds: all of them go, so that
  // the reader (which takes the lock) is not shut out while we wait.
  int depth = 0;
  if (lock_.try_lock()) {
    depth = holds_.load();
    lock_.unlock();
  }
  const int tag = holderTag_.load();
  for (int i = 0; i < depth; ++i) UnLock();
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  for (int i = 0; i < depth; ++i) _Lock(tag);
  return true;
}

int extdll::GetDLLMsg(_msgdef* buf, int size) {
  // Room for the header and at least the terminator.
  if (!buf || size <= kMsgHeader) return 0;
  auto* out = reinterpret_cast<unsigned char*>(buf);
  reader_.store(std::this_thread::get_id());
  ExtLock g(this, __LINE__);
  if (read_ >= 0) {
    const int rec = static_cast<int>(Word(&ring_[read_]));
    const int n = std::min(size, rec);
    std::memcpy(out, &ring_[read_], static_cast<size_t>(n));
    if (n < rec) out[n - 1] = 0;
    if (read_ == last_)
      read_ = last_ = -1;
    else
      read_ += rec;
    return 1;
  }
  CheckPortActive();
  char ev[kEventText];
  if (!GetEvent(ev, sizeof ev)) return 0;
  ChkString(ev);
  char* text = reinterpret_cast<char*>(out + kMsgHeader);
  const int room = size - kMsgHeader;
  const int len = std::min(snprintf(text, static_cast<size_t>(room), "PORT=%d EV=\"%s\"", portId, ev), room - 1);
  PutWord(out, static_cast<uint32_t>(len + 10));
  PutWord(out + 4, MSG_KERNEL);
  return 1;
}

// ---- values

int extdll::FreshVar(vardef* v, uint32_t value) {
  if (!v) return 0;
  ExtLock g(this, __LINE__);
  v->value.u = value;
  v->time = NowSec();
  // An integer now: a float waiting from before must not colour it.
  v->flags = (v->flags | VAR_FRESH) & ~VAR_FLOAT;
  v->refreshed = 1;
  return 1;
}

int extdll::FreshVarDbl(vardef* v, Reading value) {
  if (!v) return 0;
  char num[400];
  Dbl2Str(num, value);
  DLLMessage(MSG_KERNEL, "CUR=%s OID=%d TM=%d MID=%u", num, static_cast<int>(v->objid),
             static_cast<int>(NowSec()), v->param);
  return 1;
}

int extdll::FreshVarFlt(vardef* v, Reading value, uint32_t time) {
  if (!v) return 0;
  const uint32_t now = time ? time : NowSec();
  uint32_t objid, param;
  {
    // Stored before the line: the line may wait for ring room, and the
    // object's array may grow meanwhile.
    ExtLock g(this, __LINE__);
    v->value.f = static_cast<float>(value.value);
    v->time = now;
    v->flags |= VAR_FRESH | VAR_FLOAT;
    v->refreshed = 1;
    objid = v->objid;
    param = v->param;
  }
  char num[400];
  Dbl2Str(num, value);
  DLLMessage(MSG_KERNEL, "CUR=%s OID=%d TM=%d MID=%u", num, static_cast<int>(objid), static_cast<int>(now), param);
  return 1;
}

int extdll::AddArc(_devdef* dev, vardef* v, uint32_t value, uint32_t time) {
  if (!dev || !v) return 0;
  ExtLock g(this, __LINE__);
  if (narc_ == caparc_) {
    const size_t cap = static_cast<size_t>(caparc_) + kArcStep;
    auto* grown = static_cast<trend*>(std::realloc(arc_, cap * sizeof(trend)));
    if (!grown) {
      // The values held and this one are lost: counted as lost lines are,
      // so that the session fails and says no walk past them.
      ringLost_.fetch_add(narc_ + 1);
      std::free(arc_);
      arc_ = nullptr;
      narc_ = caparc_ = 0;
      DLLMessage(MSG_ERROR, "Memory error. Archive data lost");
      return 0;
    }
    arc_ = grown;
    caparc_ = static_cast<int>(cap);
  }
  arc_[narc_++] = trend{TREND_ARC, v->objid, value, time};
  dev->arcTime = std::max(dev->arcTime, time);
  return 1;
}

int extdll::AddArcFlt(_devdef* dev, vardef* v, Reading value, uint32_t time, uint32_t attr) {
  if (!dev || !v) return 0;
  char num[400];
  Dbl2Str(num, value);
  DLLMessage(MSG_KERNEL, "ARC=%s OID=%d TM=%d ATTR=%d MID=%d", num, static_cast<int>(v->objid),
             static_cast<int>(time), static_cast<int>(attr), static_cast<int>(v->param));
  return 1;
}

int extdll::GetVar(trend* buf, int max) {
  if (!buf || max <= 0) return 0;
  ExtLock g(this, __LINE__);
  int n = 0;
  for (_devdef* dev = devs; dev && n < max; dev = dev->next) {
    for (int i = 0; i < dev->nvars && n < max; ++i) {
      vardef& v = dev->vars[i];
      if (!(v.flags & VAR_FRESH)) continue;
      const uint16_t kind = (v.flags & VAR_FLOAT) ? TREND_CUR_FLOAT : TREND_CUR;
      buf[n++] = trend{kind, v.objid, v.value.u, v.time};
      v.flags &= ~(VAR_FRESH | VAR_FLOAT);
    }
  }
  const int take = std::min(max - n, narc_);
  if (take > 0) {
    std::memcpy(buf + n, arc_, static_cast<size_t>(take) * sizeof(trend));
    std::memmove(arc_, arc_ + take, static_cast<size_t>(narc_ - take) * sizeof(trend));
    narc_ -= take;
    n += take;
  }
  return n;
}
