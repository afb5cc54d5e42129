// The gps driver's identity, thread, device records and its reading of
// NMEA 0183 sentences.
#include "gps.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "Clock.h"
#include "StopGrace.h"
#include "Tavro.h"

// Turns the sentences of a satellite receiver into a reference time for the kernel. The thread
// calls Turn in a loop; for a device with a data request Turn opens the port and runs Session,
// which takes sentences from ReadSentence, and that in turn takes bytes from PortRead. Session
// counts valid time fixes and reports the last one needed, with its difference from the computer's
// clock. Bytes read beyond one sentence are kept in the driver for the next call, so a session
// must drop them before its first read. Device records and the device list are touched under the
// driver's lock, mostly in short scopes.
const DriverIdent kDriverIdent = {"GPS", {1, 0, 0, 1}, __DATE__};

driver* CreateDriver() { return new GpsDriver(); }

int DLLTask(driver* drv) {
  auto* d = static_cast<GpsDriver*>(drv);
  d->Begin();
  for (;;) {
    d->Sleep2(GpsDriver::kLoopMs);
    if (!d->Turn()) return 1;
  }
}

namespace {

// Gives -1 for a character that is no hex digit, the string's terminator included; the checksum
// test relies on this to stop at the end of a short sentence.
int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}

// Three two-digit numbers at the start of a field.
bool ThreePairs(const char* f, int* a, int* b, int* c) {
  // The test stops at the first non-digit, so a short field is not read past its terminator.
  // Whatever follows the six digits is ignored: "123519.00" gives 12, 35 and 19.
  for (int i = 0; i < 6; ++i)
    if (!isdigit(static_cast<unsigned char>(f[i]))) return false;
  *a = (f[0] - '0') * 10 + (f[1] - '0');
  *b = (f[2] - '0') * 10 + (f[3] - '0');
  *c = (f[4] - '0') * 10 + (f[5] - '0');
  return true;
}

}  // namespace

void GpsPlc::Reset() {
  // This assignment replaces only the base part of the record. A field added to the derived record
  // keeps its old value on a new link unless it is also set here.
  static_cast<plc&>(*this) = plc{};
  Copy(SERNUMB, sizeof SERNUMB, "???");
  ovPeriod = -1;
  AUTOSYNCH = 0;
  GROUP[0] = MX16START[0] = PIK16START[0] = MX16STOP[0] = 0;
  lineSwitch = mx16 = pik16 = 0;
  zavekWeb = 0;
  NEWRATE = -1;
}

// ---- slots

int GpsDriver::AddDevInfoEx(_devdef* dev) {
  if (!dev) return 0;
  ExtLock g(this, __LINE__);
  // A new link of a known device sets its record back in place.
  GpsPlc* p = Plc(dev);
  if (!p) {
    p = new (std::nothrow) GpsPlc();
    if (!p) return 0;
    dev->plc = p;
  } else {
    p->Reset();
  }
  const char* text = dev->devstr ? dev->devstr : "";
  DLLMessage(MSG_LOG, "Pelvar.AddDevInfoEx(%d,%s)\n", dev->id, MaskDevString(text).c_str());

  char buf[256];
  if (GetKeyValue(text, "MX16START", p->MX16START)) p->lineSwitch = p->mx16 = 1;
  ReadKey(text, "ECHO", INT32_MIN, INT32_MAX, kKeyWhole, &p->ECHO);
  ReadKey(text, "AUTOSYNCH", INT32_MIN, INT32_MAX, kKeyWhole, &p->AUTOSYNCH);
  if (GetKeyValue(text, "PIK16START", p->PIK16START)) p->lineSwitch = p->pik16 = 1;
  if (GetKeyValue(text, "MX16STOP", p->MX16STOP)) p->lineSwitch = p->mx16 = 1;
  GetKeyValue(text, "GROUP", p->GROUP);
  GetKeyValue(text, "PHB", phone);
  GetKeyValue(text, "SERNUMB", p->SERNUMB);
  ReadKey(text, "DEVNUM", INT32_MIN, INT32_MAX, kKeyWhole, &p->DEVNUM);
  if (GetKeyValue(text, "ZAVEKWEB", buf)) p->zavekWeb = 1;
  // Larger values are lowered to 5; negative ones pass unchanged.
  if (ReadKey(text, "NEWRATE", INT32_MIN, INT32_MAX, kKeyWhole, &p->NEWRATE)) p->NEWRATE = std::min(p->NEWRATE, 5);
  uint32_t bits = p->FLAGS;
  if (ReadKey(text, "FLAGS", 0, UINT32_MAX, kKeyBits, &bits)) p->FLAGS |= bits;
  bits = p->FLAGS;
  // FLAGS0 is applied after FLAGS, so a bit named in both ends up clear: 6 in FLAGS and 2 in
  // FLAGS0 leave 4 in a record that had no bits set.
  if (ReadKey(text, "FLAGS0", 0, UINT32_MAX, kKeyBits, &bits)) p->FLAGS &= ~bits;
  return 1;
}

// ---- reading

int GpsDriver::PortRead(uint32_t timeoutMs, char* buf, int size) {
  // Returns the count of bytes, or -9 when the port fails, -8 on timeout and -5 on a stop. The
  // port is polled before the time is checked, so even a zero timeout gets one look at the input.
  const uint32_t t0 = ts::TickCount();
  const plc* p = curDev ? curDev->plc : nullptr;
  while (!stop) {
    Sleep2(kPollMs);
    const int waiting = Vstat(V_STAT_INPUT);
    if (waiting < 0) return -9;
    if (waiting > 0 && size > 0) {
      Touch();
      int r = Vread(buf, std::min(waiting, size));
      if (r < 0) return -9;
      if (p && p->ECHO && echoLeft_ > 0 && r > 0) {
        // Echoed bytes come first and are cut from the front: with 8 still expected and 12 read, 4
        // remain. A read that was all echo returns nothing and the waiting goes on.
        const int drop = std::min(echoLeft_, r);
        echoLeft_ -= drop;
        memmove(buf, buf + drop, static_cast<size_t>(r - drop));
        r -= drop;
      }
      if (r > 0) {
        // The terminator lands after the data, so the buffer must hold one byte more than the size
        // passed in.
        buf[r] = 0;
        return r;
      }
    }
    if (ts::TicksSince(t0) >= timeoutMs) return -8;
  }
  return -5;
}

int GpsDriver::ReadSentence(_devdef* dev, char* buf, uint32_t* startTick, uint32_t withinMs) {
  // One limit covers the whole sentence, not each read. A RESP of zero or less becomes 1 ms, and
  // the caller's remaining time can only shorten it.
  const uint32_t window = std::min(static_cast<uint32_t>(std::max(dev ? dev->RESP : 4000, 1)), withinMs);
  const uint32_t t0 = ts::TickCount();
  int stored = 0;
  bool inside = false;
  buf[0] = 0;
  // Receivers send sentences back to back: first what the last read brought
  // after its sentence.
  char chunk[kChunk + 1];
  int r = pendingLen_;
  // Kept bytes retain the tick of the read that brought them, so a sentence found in them is not
  // dated by this later call.
  uint32_t arrived = pendingTick_;
  if (r > 0) memcpy(chunk, pending_, static_cast<size_t>(r));
  pendingLen_ = 0;
  for (;;) {
    if (r == 0) {
      const uint32_t used = ts::TicksSince(t0);
      if (used >= window) break;
      r = PortRead(window - used, chunk, kChunk);
      if (r <= 0) return SesErr(r, "rcv error");
      arrived = ts::TickCount();
    }
    for (int i = 0; i < r; ++i) {
      const char c = chunk[i];
      if (!inside) {
        // Bytes before the dollar sign are skipped, which also finds the next sentence after a
        // broken one. The sign itself is not stored, since the checksum does not cover it.
        if (c == '$') {
          inside = true;
          *startTick = arrived;
        }
        continue;
      }
      // Only CR LF after at least two characters ends a sentence; a lone line feed is stored as
      // data. IsRmc relies on those two characters being there.
      const bool end = c == '\n' && stored > 2 && buf[stored - 1] == '\r';
      const bool full = !end && stored >= kSentence - 1;
      if (end || full) {
        // The rest of the read waits for the next sentence.
        pendingLen_ = r - i - (end ? 1 : 0);
        pendingTick_ = arrived;
        // With 10 bytes read and the line feed at index 6, the 3 bytes from index 7 are kept. When
        // the buffer is full instead, the current byte was not stored and is kept too, making 4.
        memcpy(pending_, chunk + r - pendingLen_, static_cast<size_t>(pendingLen_));
      }
      if (full) {
        buf[stored] = 0;
        return SesErr(-10, "Длина ответа превышает ожидаемое");
      }
      if (end) {
        buf[--stored] = 0;
        const char* star = strrchr(buf, '*');
        if (star) {
          // The sum is the XOR of the characters before the last asterisk, so "AB" needs "*03".
          // The second digit is looked at only after a valid first one, and nothing may follow
          // them. A sentence without an asterisk is accepted unchecked.
          const int hi = Hex(star[1]), lo = hi < 0 ? -1 : Hex(star[2]);
          unsigned char sum = 0;
          for (const char* q = buf; q < star; ++q) sum ^= static_cast<unsigned char>(*q);
          if (lo < 0 || star[3] || sum != hi * 16 + lo)
            return SesErr(-7, "Ошибка контрольной суммы в '%s'", buf);
        }
        return stored;
      }
      buf[stored++] = c;
    }
    r = 0;
  }
  return SesErr(-8, "За время %d mc принято %d байт", static_cast<int>(window), stored);
}

// Field 0 is the sentence's name. An empty field counts as found and gives an empty text; 0 is
// returned only when there are fewer than n commas. In "GPRMC,123519,A" field 1 is "123519" and
// field 3 is missing.
int GpsDriver::Field(const char* sentence, int n, char* out, size_t size) {
  if (size) out[0] = 0;
  const char* p = sentence;
  for (int i = 0; i < n; ++i) {
    p = strchr(p, ',');
    if (!p) return 0;
    ++p;
  }
  const size_t len = strcspn(p, ",");
  if (size) Copy(out, size, std::string(p, len).c_str());
  return 1;
}

bool GpsDriver::IsRmc(const char* s) {
  const auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  // The first two letters name the talker, so both "GPRMC" and "GNRMC" pass; a leading P marks a
  // proprietary sentence.
  return upper(s[0]) && s[0] != 'P' && upper(s[1]) && strncmp(s + 2, "RMC", 3) == 0;
}

uint32_t GpsDriver::FixTime(const char* sentence) {
  char clock[32], date[32];
  int hh, mm, ss, day, month, year;
  if (!Field(sentence, 1, clock, sizeof clock) || !Field(sentence, 9, date, sizeof date)) return 0;
  if (!ThreePairs(clock, &hh, &mm, &ss) || !ThreePairs(date, &day, &month, &year)) return 0;
  // Second 60 is let through for a leap second. Zero means no time, and Session tests for it.
  if (hh > 23 || mm > 59 || ss > 60 || day < 1 || day > 31 || month < 1 || month > 12) return 0;
  return MakeSecGMT(year, month, day, hh, mm, ss);
}

// ---- the thread

void GpsDriver::Begin() {
  ExtLock g(this, __LINE__);
  for (_devdef* dev = devs; dev; dev = dev->next)
    if (dev->plc) dev->plc->serial[0] = 0;
}

// The lock is held only for the step to the next device, so a long session does not block other
// users of the list.
_devdef* GpsDriver::NextDevice(_devdef* dev) {
  ExtLock g(this, __LINE__);
  return dev ? dev->next : devs;
}

bool GpsDriver::Turn() {
  if (stop.load() != 0) {
    Shutdown();
    return false;
  }
  if ((flags.load() & DRV_LINKDOWN) || portState.load() == PORT_ERROR) {
    flags &= static_cast<uint16_t>(~DRV_LINKDOWN);
    ClosePort();
  }
  for (_devdef* dev = NextDevice(nullptr); dev && !stop.load(); dev = NextDevice(dev)) {
    GpsPlc* p = Plc(dev);
    if (!p) continue;
    // PortRead takes the echo setting from the current device, so this must be set before any
    // reading.
    curDev = dev;
    const uint16_t req = dev->req;
    const bool wanted = (req & (REQ_CUR | REQ_ARC | REQ_LINK)) != 0;
    // A device without a request gets this far only when a connect is asked for, and then just the
    // port is opened.
    if (!wanted && !(flags.load() & DRV_CONNECT)) continue;
    if (wanted && !SessionBegin(dev)) break;  // the stop came: no session begins
    OpenPort();
    if (!wanted) continue;
    if (!(req & (REQ_CUR | REQ_ARC)) && portState.load() == PORT_CONNECTED) {
      SessionUnbegun(dev);  // a connect alone is no device session
      continue;
    }
    {
      ExtLock g(this, __LINE__);
      p->sessionStart = NowSec();
    }
    if (portState.load() != PORT_CONNECTED) {
      EndOfSession(dev, -21);
      continue;
    }
    EndOfSession(dev, Session(dev));
  }
  return true;
}

int GpsDriver::Session(_devdef* dev) {
  GpsPlc* p = Plc(dev);
  if (!p) return 0;
  Vctl(V_PURGE_INPUT, 0);
  // Without this, a sentence left from an earlier session could supply an old time as a fresh fix.
  DropPending();
  int sentences = 0, fixes = 0;
  uint32_t reference = 0;
  int result = 0;
  const uint32_t t0 = ts::TickCount();
  for (;;) {
    if (stop.load()) {
      result = SesErr(-5, "Прервано пользователем");
      break;
    }
    const uint32_t used = ts::TicksSince(t0);
    if (used >= kWindowMs) {
      result = SesErr(-17, "За время %dсек не получено сообщение с меткой времени", static_cast<int>(used / 1000));
      break;
    }
    char s[kSentence];
    uint32_t at = 0;
    // No sentence waits past the session's window.
    const int n = ReadSentence(dev, s, &at, kWindowMs - used);
    if (n <= 0) {
      char err[kErrText];
      GetLastError(err, sizeof err);
      DLLMessage(MSG_INFO, "ERROR %02d : %s", n, err);
      // A port that fails fails every later read at once.
      if (n == -9) {
        result = n;
        break;
      }
      continue;
    }
    DLLMessage(MSG_TRACE, "%s", s);
    // The device is checked once, on the first intact sentence of whatever kind.
    if (++sentences == 1) {
      {
        ExtLock g(this, __LINE__);
        Copy(p->serial, sizeof p->serial, "GPSDEV");
      }
      const int checked = CheckDevice(dev, "GPS-приемник");
      if (checked < 1) {
        result = checked;
        break;
      }
    }
    if (!IsRmc(s)) continue;
    char status[8];
    if (!Field(s, 2, status, sizeof status) || status[0] != 'A') {
      DLLMessage(MSG_INFO, "Неактуальные данные в '%s'", s);
      continue;
    }
    const uint32_t fix = FixTime(s);
    if (!fix) {
      DLLMessage(MSG_INFO, "Не обнаружена метка времени в '%s'", s);
      continue;
    }
    char shown[64];
    FormatTime(shown, "%c", fix);
    DLLMessage(MSG_INFO, "GPS-время: %s (%d) -%dms", shown, static_cast<int>(int64_t{fix} - ts::Now()),
               static_cast<int>(ts::TicksSince(at)));
    // Fixes need not follow one another: errors and other sentences between them do not reset the
    // count.
    if (++fixes == kFixes) {
      reference = fix;
      break;
    }
  }
  if (!reference) return result;

  // Positive when the computer's clock is behind: a reference of 1000 against a clock of 1003
  // gives -3.
  const int32_t difference = static_cast<int32_t>(int64_t{reference} - ts::Now());
  DLLMessage(MSG_KERNEL, "CLOCKIS=%d", static_cast<int>(reference));
  DLLMessage(MSG_INFO, "Эталонное время передано в Ядро Тесмора");
  result = SesErr(1, "Эталонное время");
  ExtLock g(this, __LINE__);
  // The difference goes into the archive of object 500 if it exists; otherwise the kernel is asked
  // to create it, with this difference as its first value.
  if (vardef* v = LookVar(dev, 500, '?')) {
    AddArcFlt(dev, v, difference, reference, 1);
  } else {
    DLLMessage(MSG_KERNEL, "NEWOBJ=%u DEV=%s DEVID=%d NAME=\"Рассинхронизация\" PERIOD=0 UNIT=s ARC=%d TM=%d", 500u,
               LineWord(p->SERNUMB).c_str(), dev->id, static_cast<int>(difference), static_cast<int>(reference));
  }
  return result;
}

void GpsDriver::EndOfSession(_devdef* dev, int result) {
  {
    ExtLock g(this, __LINE__);
    dev->req &= static_cast<uint16_t>(~(REQ_CUR | REQ_ARC | REQ_LINK));
  }
  CloseDev(dev);
  if (result < 1) {
    char err[kErrText];
    GetLastError(err, sizeof err);
    DLLMessage(MSG_WARNING, "%s", err);
  }
  SessionEnd(dev, result);
}

void GpsDriver::Shutdown() {
  DebugMsg("DLLTask(): begin Shutdown");
  DLLMessage(MSG_LOG, "DLLTask(): begin Shutdown");
  if (!curDev) curDev = NextDevice(nullptr);
  ClosePort();
  // Up to the stop's grace, less 3 s for the close that follows.
  while (portState.load() != PORT_CLOSED && StopGraceLeft(*this) > 3000) Sleep2(100);
  if (portState.load() != PORT_CLOSED) {
    DebugMsg("Can't wait PORT_DISCONNECTED");
    Sclose();
  }
  // Set last, once the closing has been dealt with.
  stop = 2;
}
