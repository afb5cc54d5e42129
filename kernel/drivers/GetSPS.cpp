/*
 * Builds the one-line texts that drivers ask the kernel for, and the link strings that open a
 * port. GetSPS turns its id into a row, and Line picks the kind, finds the cache entry and formats
 * it while holding the cache lock. ATModemStr copies the port into a PortView under that lock and
 * lets LinkString assemble the layers after releasing it. Both exported functions work on a
 * std::string, catch exceptions and hand the result over through CopyOut, which cuts and
 * terminates it.
 */
#include "drivers/GetSPS.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>

#include "cache/CashQue.h"
#include "base/KernelInfo.h"
#include "base/Portable.h"
#include "base/TIMES.h"

namespace {

constexpr size_t kWork = 4096;
constexpr size_t kNameCut = 511;
// Stands for an apostrophe inside a single-quoted field of a link string.
constexpr char kQuoteMark = static_cast<char>(0x94);

// Formats into a fixed buffer first, so one call appends at most 4095 characters and drops the
// rest silently. Long lines are therefore built from several calls.
__attribute__((format(printf, 2, 3))) void Add(std::string* s, const char* format, ...) {
  char buf[kWork];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  s->append(buf);
}

// Offset 0 means no string and gives an empty one. The result is a copy, so it stays valid after
// the cache lock is released; the length bound stops a text without a terminator from running on.
std::string Field(uint32_t off) {
  const char* s = off ? StrCash(static_cast<int>(off)) : nullptr;
  return s ? std::string(s, strnlen(s, kMaxCashString)) : std::string();
}

// A text for a double-quoted item: its double quotes become apostrophes.
std::string DQ(std::string s, size_t cut = kNameCut) {
  if (s.size() > cut) s.resize(cut);
  for (char& c : s)
    if (c == '"') c = '\'';
  return s;
}

// A text for a single-quoted field of a link string: an apostrophe would end it.
std::string SQ(std::string s) {
  for (char& c : s)
    if (c == '\'') c = kQuoteMark;
  return s;
}

// Ends the parameter, device and unit lines. The mask strips the kind bits from the oid, leaving
// the id that GetSPS accepts.
void NameItem(std::string* s, const cashcnf* e) {
  Add(s, " ID=%d NAME=\"%s\"", static_cast<int>(e->oid & kIdMask), DQ(Field(e->oName)).c_str());
}

// A serial number as a value: quoted when it holds a blank or a separator,
// as the one writer of key=value texts quotes it.
std::string SerialWord(uint32_t off) {
  // npos switches the cut off, so a serial number is not shortened here. DQ has already replaced
  // inner double quotes, so the pair added around the value can't be closed early.
  const std::string serial = DQ(Field(off), std::string::npos);
  return !serial.empty() && KeyValueNeedsQuotes(serial.c_str()) ? "\"" + serial + "\"" : serial;
}

std::string ParamLine(const cashcnf* e) {
  std::string s;
  Add(&s, "PERIOD=%d MEMIND=%d SERIAL=%s CALC=%d DEVID=%d LASTT=%u LASTV=%f", static_cast<int>(e->Period),
      static_cast<int>(e->MemInd), SerialWord(e->oSerial).c_str(), static_cast<int>(e->Calc),
      static_cast<int>(e->DevId), e->tCur, static_cast<double>(e->vCur));
  NameItem(&s, e);
  return s;
}

std::string DeviceLine(const cashcnf* e) {
  const cashdev& d = e->dev;
  std::string s;
  Add(&s, "TYPE=%d SERIAL=%s", static_cast<int>(d.Type), SerialWord(d.oSerial).c_str());
  // The table ends at the row whose Part is 0. A type without a matching row simply gets no TYPEN
  // and TYPESN items.
  for (const tbstrings* t = TBStrings; t->Part; ++t)
    if (t->Part == 2 && t->TextId == static_cast<int32_t>(d.Type))
      Add(&s, " TYPEN=\"%s\" TYPESN=\"%s\"", DQ(t->Name).c_str(), DQ(t->SName).c_str());
  NameItem(&s, e);
  return s;
}

std::string UnitLine(const cashcnf* e) {
  std::string s;
  Add(&s, "CODE=%d LNAME=\"%s\"", static_cast<int>(e->dim.Code), DQ(Field(e->dim.oLongName)).c_str());
  NameItem(&s, e);
  return s;
}

// Reads only atomics and a constant, so it needs neither the cache nor its lock.
std::string KernelLine() {
  std::string s;
  Add(&s, "CALCDAYH=%d CALCMOND=%d BUILD=%d", CALCDAYH.load(), CALCMOND.load(), kKernelBuild);
  return s;
}

std::string Line(int id, int kind) {
  if (kind == -10) return KernelLine();
  uint32_t k;
  switch (kind) {
    case -1: k = kKindParam; break;
    case -2: k = kKindDevice; break;
    case -4:
    case -14: k = kKindPort; break;
    case -6: k = kKindUnit; break;
    default: return {};
  }
  const uint32_t row = static_cast<uint32_t>(id) & kIdMask;
  // Row 0 is no object. The cache must be attached before its lock is taken and an entry looked
  // up.
  if (row == 0 || !CurCashQueInit()) return {};
  // Held until the line is finished: the entry and the strings its offsets lead to lie in the
  // shared cache, and the returned text is a copy.
  CASH_LOCK(lock);
  const cashcnf* e = CurCashGet(k, row, 0);
  if (!e) return {};
  switch (kind) {
    case -1: return ParamLine(e);
    case -2: return DeviceLine(e);
    case -6: return UnitLine(e);
    // Only -4 and -14 arrive here, since the first switch has already returned for unknown kinds.
    default: return GenINI_MODEM(e);
  }
}

// What a link string reads of a port.
struct PortView {
  int id = 0;
  char usage = 0, dialMode = 0;
  int com = 0, speed = 0;
  std::string frame, flow, init, logFile;
};

// Copies everything LinkString needs, so the caller can drop the cache lock before building the
// string. Call it with the lock held.
PortView ViewOf(const cashcnf* e) {
  const atmodem& m = e->mod;
  PortView v;
  v.id = static_cast<int>(m.ModId);
  v.usage = static_cast<char>(m.Usage);
  v.dialMode = static_cast<char>(m.DialMode);
  v.com = static_cast<int>(m.Com[0]);
  v.speed = static_cast<int>(m.Speed);
  v.frame.assign(m.Frame, strnlen(m.Frame, sizeof m.Frame));
  v.flow = Field(m.oFlow);
  v.init = Field(m.oInitStr);
  v.logFile = Field(m.oLogFile);
  return v;
}

std::string LinkString(const PortView& h, const char* prefix, char letter, const std::string& phone) {
  std::string s = prefix ? prefix : "";
  const bool trace = !h.logFile.empty();
  const std::string lf = SQ(h.logFile);
  // T puts the trace layer in front of the layer that follows, T2 behind the one just written;
  // without a log file both add nothing.
  auto T = [&] {
    if (trace) Add(&s, "TRACE:'%s'/", lf.c_str());
  };
  auto T2 = [&] {
    if (trace) Add(&s, "/TRACE:'%s'", lf.c_str());
  };
  const char* frame = h.frame.c_str();
  const char* flow = h.flow.c_str();
  const std::string init = SQ(h.init), ph = SQ(phone);
  // Layers are joined by slashes. For 'N' with port 3, speed 9600, frame 8N1, flow NONE and no log
  // file the result is ASYNC/COM:3,SPEED=9600,FRAME=8N1,FLOW=NONE.
  switch (letter) {
    case 'N':
      T();
      Add(&s, "ASYNC/COM:%d,SPEED=%d,FRAME=%s,FLOW=%s", h.com, h.speed, frame, flow);
      break;
    case 'T':
      T();
      Add(&s, "TAPI:%s,DIRECTADDRESS=ON,DEVICENAME='%s'", phone.c_str(), init.c_str());
      break;
    case 'M':
      if (phone == "*") {
        Add(&s, "ATMODEM:*,OTIMEOUT=120000,INIT='%s'", init.c_str());
      } else {
        Add(&s, "ATMODEM:'%s',OTIMEOUT=90000,DIALMODE=%s,LINE=NONE,Dialprefix=''", ph.c_str(),
            h.dialMode == 'P' ? "PULSE" : "TONE");
        // A dialled number gets INIT only when one is set, while the "*" form above writes it even
        // when empty.
        if (!init.empty()) Add(&s, ",INIT='%s'", init.c_str());
      }
      T2();
      Add(&s, "/ASYNC/COM:%d,SPEED=%d,FLOW=%s,FRAME=%s", h.com, h.speed, flow, frame);
      break;
    case 'G':
      if (phone == "*") Add(&s, "GSM:*, OTIMEOUT=300000, INIT='%s'", init.c_str());
      else Add(&s, "GSM:'%s',SMSMODE=PDU7,INIT='%s'", ph.c_str(), init.c_str());
      T2();
      Add(&s, "/ASYNC/COM:%d,SPEED=%d,FLOW=%s", h.com, h.speed, flow);
      break;
    case 'L':
      // Without a phone the modem layer is left out and the string starts at the trace or TCP
      // layer.
      if (!phone.empty()) Add(&s, "ATMODEM:'%s',LINE=NONE,Dialprefix=''/", ph.c_str());
      T();
      Add(&s, "TCP:%d,otimeout=60000/SOCKET:%s", h.com, h.init.c_str());
      break;
    case 'R':
      T();
      Add(&s, "TCP:%d/RAS:%s", h.com, h.init.c_str());
      break;
    case 'U':
      Add(&s, "UDP:%d/SOCKET:%s", h.com, h.init.c_str());
      break;
    default:
      // Discards the prefix too, so the message stands alone.
      s.clear();
      Add(&s, "<Unsupported modem type '%c'>", h.usage);
      break;
  }
  return s;
}

// Needs outlen of at least 1, which both callers check. With outlen 8, a text of 10 characters is
// cut to 7 and the zero goes to out[7].
void CopyOut(char* out, int outlen, const std::string& s) {
  const size_t n = s.size() < static_cast<size_t>(outlen) ? s.size() : static_cast<size_t>(outlen) - 1;
  std::memcpy(out, s.data(), n);
  out[n] = 0;
}

}  // namespace

std::string GenINI_MODEM(const cashcnf* e) {
  if (!e) return {};
  const atmodem& m = e->mod;
  std::string s;
  Add(&s, "MODEM=%d PORT=%d MODE=%c USE=%c SPEED=%d NEWSPEED=%d FRAME=%s FLOW=%s INIT=\"%s\"",
      static_cast<int>(m.ModId), static_cast<int>(m.Com[0]), static_cast<char>(m.DialMode),
      static_cast<char>(m.Usage), static_cast<int>(m.Speed), static_cast<int>(m.NewSpeed),
      std::string(m.Frame, strnlen(m.Frame, sizeof m.Frame)).c_str(), Field(m.oFlow).c_str(),
      DQ(Field(m.oInitStr), kWork).c_str());
  Add(&s, " SHARE=%d AVGOPEN=%d MAXOPEN=%d", static_cast<int>(m.Share), static_cast<int>(m.AvgOpening),
      static_cast<int>(m.MaxOpening));
  // Bounds the count to 4 entries of Com. PORT already shows the first, so a single port adds no
  // COM items; with nCom 3 all three are listed, the first one again.
  const uint32_t n = m.nCom < 4 ? m.nCom : 4;
  if (n > 1)
    for (uint32_t i = 0; i < n; ++i) Add(&s, " COM=%d", static_cast<int>(m.Com[i]));
  return s;
}

TS_EXPORT int GetSPS(intptr_t id, int kind, char* buf, int len) {
  if (!buf || len <= 0) return 0;
  std::string s;
  try {
    // Drivers name their port by the reference they were linked with; row
    // ids stay below 2^28, so anything larger is that reference.
    int row = static_cast<int>(id);
    // A reference is followed directly, so it must point to a mapped port record. Id 0 stays a row
    // and yields an empty line.
    if (kind == -4 && (id < 0 || static_cast<uintptr_t>(id) > kIdMask))
      row = static_cast<int>(reinterpret_cast<const atmodem*>(id)->ModId);
    s = Line(row, kind);
  } catch (const std::exception& ex) {
    DebugMsg("GetSPS(%ld,%d): %s", static_cast<long>(id), kind, ex.what());
    s.clear();
  }
  if (s.size() >= kWork) s.resize(kWork - 1);
  CopyOut(buf, len, s);
  // Counts what reached the buffer after both cuts, not the length of the full line.
  return static_cast<int>(std::strlen(buf));
}

TS_EXPORT void ATModemStr(char* out, const char* prefix, const char* phone, atmodem* requested, int heldid,
                          int outlen) {
  if (!out || outlen <= 0) return;
  std::string s;
  try {
    const int reqId = requested ? static_cast<int>(requested->ModId) : 0;
    const char reqLetter = requested ? static_cast<char>(requested->Usage) : 0;
    PortView held;
    bool found = false;
    // The lock ends with this block. An id of 0 or less skips the lookup and gets the unknown-port
    // text.
    if (heldid > 0 && CurCashQueInit()) {
      CASH_LOCK(lock);
      if (const cashcnf* e = CurCashGet(kKindPort, static_cast<uint32_t>(heldid), 0)) {
        held = ViewOf(e);
        found = true;
      }
    }
    if (!found) {
      Add(&s, "<MdmPool %d - unknown ModId %d for allocated modem", reqId, heldid);
    } else {
      // Only the letter may come from the requested port; number, speed and strings are still
      // those of the held one.
      const char letter = prefix ? reqLetter : held.usage;
      s = LinkString(held, prefix, letter, phone ? phone : "");
    }
  } catch (const std::exception& ex) {
    DebugMsg("ATModemStr(%d): %s", heldid, ex.what());
    s.clear();
  }
  CopyOut(out, outlen, s);
}
