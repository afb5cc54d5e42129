// ACTION 12: one day of an upload group sent to a UPPD data server as one
// standard-data message per group definition; each point's outcome recorded
// in the report settings document.
#include <strings.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Clock.h"
#include "TsError.h"
#include "base/Portable.h"
#include "base/TIMES.h"
#include "base/ZelXML.h"
#include "base/mem.h"
#include "db/tesmoradb.h"
#include "links/uppd.h"
#include "xml/TesmoraXML.h"
#include "xml/XmlReports.h"

namespace {

// Bits of the section's 'flags' (or 'flag') attribute, combined by OR: 0x24 skips points already
// sent and also records each try. With neither attribute present flags_ stays 0.
enum : int {
  kMoveRepeated = 0x1,
  kBaseStatus = 0x2,
  kSkipSent = 0x4,
  kUtc23 = 0x8,
  kForce = 0x10,
  kTries = 0x20,
};

// Definition refuses a 17th point, and 52 slots leave room for the 50 half-hours of a 25-hour day.
// Raising either limit means checking kMessageSize too: 16 points of 52 slots, at 8 bytes a value
// and 1 a status, take 7488 bytes before ids and header.
constexpr int kMaxPoints = 16;
constexpr int kMaxSlots = 52;
constexpr int kMessageSize = 8096;
constexpr uint32_t kWaitMs = 60000;  // sign-on and sending each
// Thirty days in seconds (30 * 86400), compared with the day of a record in Records.
constexpr uint32_t kKeepRecords = 2592000;

// One point on its way through an upload: Definition fills the ids, Gather the slots and the sum,
// Build the text. The result starts as 1 in Gather and becomes -1 if the message is not sent.
struct Point {
  xmlNodePtr node = nullptr;
  uint32_t id = 0, dbid = 0;
  double value[kMaxSlots] = {};
  uint8_t status[kMaxSlots] = {};
  double sum = 0;
  uint8_t sumStatus = 0;
  int result = 0;
  std::string text;
};

// The completion word of a queued message: cleared once the client wrote it.
struct Pending {
  int32_t pending = 0;
  int32_t result = 0;
};

// The result is stored before the flag is cleared, because Send reads it as soon as pending is 0.
uint32_t cbf_data(_data* d) {
  Pending* p = static_cast<Pending*>(d->arg);
  p->result = d->result;
  p->pending = 0;
  return 0;
}

// A piece of a force text: up to the next ':' or '*' or the end.
const char* ScanData(const char* p, std::string* piece) {
  // The returned pointer stands on the delimiter, not past it, so Gather can tell '*', ':' and the
  // end apart.
  const char* e = p;
  while (*e && *e != ':' && *e != '*') ++e;
  piece->assign(p, static_cast<size_t>(e - p));
  return e;
}

[[noreturn]] void BadForce() { throw TsError("Нарушен синтаксис свойства 'force'"); }

// One object serves one request. Run fixes the day, the group and the connection settings, then
// Definition takes each matching definition through Gather, Connect, Build, Send and Records. The
// slot layout (period_, utc_, first_, m_) is set by Definition and shared by the others, so Slot
// and Build may be used only after it.
class Upload {
 public:
  Upload(zelxml* doc, XmlCallback cb, void* ctx) : doc_(doc), cb_(cb), ctx_(ctx) {}

  int Run(KeyPar* keys);

 private:
  void Tell(const char* text) const {
    if (cb_) cb_(text, ctx_);
  }
  __attribute__((format(printf, 2, 3))) void Say(const char* fmt, ...) const {
    // Longer text is cut to 1023 bytes, but only in the log: Point::text, which Records stores,
    // stays whole.
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    Tell(text);
  }
  std::string Attr(xmlNodePtr n, const char* name) const { return ReportAttr(doc_, n, name); }
  int Definition(xmlNodePtr def);
  void Check();
  uint32_t Obj(xmlNodePtr def) const {
    // The definition's own 'obj' wins, then the one of the enclosing section, then this default.
    int64_t v = 123456;
    if (!ReportAttrInt(def, "obj", 0, UINT32_MAX, &v)) ReportAttrInt(uppds_, "obj", 0, UINT32_MAX, &v);
    return static_cast<uint32_t>(v);
  }
  // A point's channel id and object id; false when it lacks either.
  static bool PointIds(xmlNodePtr n, int64_t* id, int64_t* dbid) {
    // Both attributes are read even if the first is missing, so that Check also meets a malformed
    // 'dbid'.
    const bool hasId = ReportAttrInt(n, "id", 0, UINT32_MAX, id);
    return ReportAttrInt(n, "dbid", 0, UINT32_MAX, dbid) && hasId;
  }
  void Gather(Point* pt, xmlNodePtr mRec);
  void Connect();
  _data* Build(std::vector<Point>& points, uint32_t obj);
  bool Send(_data* msg, Pending* pending);
  void Records(std::vector<Point>& points);
  // Turns a time into a slot number relative to the start of the day. The result may be negative
  // or beyond m_, so the caller must check the range. Group 102 takes a single reading, and only
  // the one stamped exactly t0_.
  int Slot(uint32_t t) const {
    if (group_ == 102) return t == t0_ ? 0 : -1;
    return (utc_ ? Second2IndGmt(t, static_cast<int>(period_)) : Second2Ind(t, static_cast<int>(period_))) - first_;
  }
  uint8_t StatusOf(uint32_t attr) const;

  zelxml* doc_;
  XmlCallback cb_;
  void* ctx_;
  xmlNodePtr uppds_ = nullptr;
  int group_ = 100;
  uint32_t t0_ = 0, t1_ = 0, period_ = 0;
  bool utc_ = true;
  int first_ = 0, m_ = 0;
  int flags_ = 0, qcode_ = 100;
  std::string day_;
  std::string srv_, usr_, psw_, proxy_;
  int port_ = 7011;
  uppd client_;
  bool started_ = false;
};

uint8_t Upload::StatusOf(uint32_t attr) const {
  if (flags_ & kBaseStatus) return static_cast<uint8_t>(qcode_);
  // Builds the status from the base code and the attribute bits. With qcode_ 100 and attr 0xA:
  // 108, plus 1 for bit 0x8, plus 0x10 because the low two bits are 2, gives 125.
  int s = qcode_ + 8;
  if (attr & 0x8) s += 1;
  if (attr & 0x4) s += 0x20;
  if ((attr & 3) == 2) s += 0x10;
  if ((attr & 3) == 3) s += 6;
  return static_cast<uint8_t>(s);
}

void Upload::Gather(Point* pt, xmlNodePtr mRec) {
  // Slots that receive no data keep this status. Under kBaseStatus it equals the status of a
  // filled slot, so a gap can no longer be told from a measured zero.
  const uint8_t empty = static_cast<uint8_t>((flags_ & kBaseStatus) ? qcode_ : 201);
  for (int s = 0; s < kMaxSlots; ++s) pt->status[s] = empty;
  double k = 1;
  ReportAttrNum(pt->node, "koeff", &k);
  // With kForce the database is not read at all: values come from the day's record as written,
  // without the 'koeff' factor.
  if (!(flags_ & kForce)) {
    tesmora db;
    db.SetServer(Attr(pt->node, "dbsrv").c_str());
    db.Open("Tesmora");
    db.Trend(pt->dbid, t0_, t1_, 0);
    while (db.Fetch() == 0) {
      const uint32_t t = static_cast<uint32_t>(db.GetInt(1));
      const double v = db.GetDouble(2);
      const uint32_t attr = static_cast<uint32_t>(db.GetInt(3));
      const int s = Slot(t);
      if (s < 0 || s >= m_) continue;
      // Rows falling into the same slot add up, while the status is that of the last row.
      pt->value[s] += v * k;
      pt->status[s] = StatusOf(attr);
    }
    db.Close();
  } else if (const char* force = zelxml::GetPropA(mRec, "force")) {
    // The text is a list of value*status pairs for consecutive slots: "1.5*100:2*109" fills slot 0
    // with 1.5 and status 100, slot 1 with 2 and status 109. Slots past the end of the list stay
    // empty, and pairs beyond m_ are ignored.
    const char* p = force;
    for (int s = 0; *p && s < m_; ++s) {
      std::string value, status;
      p = ScanData(p, &value);
      if (value.empty() || *p != '*') BadForce();
      p = ScanData(p + 1, &status);
      if (status.empty() || (*p && *p != ':')) BadForce();
      char* end = nullptr;
      const double v = std::strtod(value.c_str(), &end);
      if (*end) BadForce();
      const long st = std::strtol(status.c_str(), &end, 10);
      if (*end) BadForce();
      pt->value[s] = v;
      pt->status[s] = static_cast<uint8_t>(st);
      // A trailing ':' is accepted, since the loop then ends at the terminator.
      if (*p == ':') ++p;
    }
  }
  pt->sum = 0;
  bool poor = false;
  for (int s = 0; s < m_; ++s) {
    pt->sum += pt->value[s];
    // An odd number in the last two digits marks a doubtful slot: 125 counts, 108 does not. One
    // such slot is enough to give the whole sum status 101.
    poor |= pt->status[s] == 201 || (pt->status[s] % 100) % 2 == 1;
  }
  pt->sumStatus = static_cast<uint8_t>(poor ? 101 : qcode_);
  pt->result = 1;
}

void Upload::Connect() {
  // The link is kept between definitions, so a later one signs on again only if the state has
  // changed.
  if (started_ && client_.GetState() == kUpLinked) return;
  if (proxy_.empty())
    Say("Connect to UPPD-server %s:%d user=%s ", srv_.c_str(), port_, usr_.c_str());
  else
    Say("Connect to UPPD-server %s:%d user=%s over %s", srv_.c_str(), port_, usr_.c_str(), proxy_.c_str());
  const int ok = proxy_.empty() ? client_.Start(srv_.c_str(), port_, usr_.c_str(), psw_.c_str())
                                : client_.Start(srv_.c_str(), port_, usr_.c_str(), psw_.c_str(), proxy_.c_str());
  started_ = true;
  if (ok != 1) throw TsError("Connection error");
  const uint32_t start = ts::TickCount();
  // Sign-on advances only inside Process, so it is polled here. A negative state fails at once,
  // any other state after kWaitMs.
  for (;;) {
    client_.Process();
    const int state = client_.GetState();
    if (state == kUpLinked) break;
    if (state < 0 || ts::TicksSince(start) >= kWaitMs) throw TsError("Connection error");
    ts::SleepMs(100);
  }
  Tell("Connected!");
}

_data* Upload::Build(std::vector<Point>& points, uint32_t obj) {
  const uint32_t c = static_cast<uint32_t>(points.size());
  // The repeated hour of a long day goes last.
  if ((group_ == 100 || group_ == 103) && (flags_ & kMoveRepeated) && (m_ == 25 || m_ == 50)) {
    // The repeated hour is one slot of hourly data but two of half-hourly data, which must move
    // together.
    const int width = group_ == 103 ? 2 : 1;
    for (int i = 1; i + width <= m_; ++i) {
      // The clock goes back: a slot whose local index is not above the one before.
      const int prev = Second2Ind(t0_ + static_cast<uint32_t>(i - 1) * period_, static_cast<int>(period_));
      if (Second2Ind(t0_ + static_cast<uint32_t>(i) * period_, static_cast<int>(period_)) > prev) continue;
      for (Point& p : points) {
        double v[2];
        uint8_t st[2];
        for (int w = 0; w < width; ++w) v[w] = p.value[i + w], st[w] = p.status[i + w];
        // With hourly data and the repeat at i = 3, slots 4 to 24 move down to 3 to 23 and the
        // saved slot becomes 24. The ids are untouched, as each point is shifted in the same way.
        for (int s = i; s + width < m_; ++s) p.value[s] = p.value[s + width], p.status[s] = p.status[s + width];
        for (int w = 0; w < width; ++w) p.value[m_ - width + w] = v[w], p.status[m_ - width + w] = st[w];
      }
      break;
    }
  }
  _data* d = DatAllocFnk(kMessageSize, cbf_data, nullptr);
  if (!d) throw TsError("Memory error");
  // Collects the outcome of the additions, so that one check at the end covers the whole message.
  bool ok = true;
  auto dw = [&](uint32_t v) { ok &= AddDW2(d, v) >= 0; };
  auto dbl = [&](double v) { ok &= AddDbl(d, v) != 0; };
  auto byte = [&](uint8_t v) { ok &= AddChar(d, v) != 0; };
  auto adj = [&] { AddAdj(d); };
  dw(kUpStdData);
  dw(0);
  dw(10000000);
  dw(client_.DataId());
  dw(static_cast<uint32_t>(group_));
  dw(obj);
  // The block count is written as 0 and its position kept; it is replaced by 1 once the block is
  // complete.
  const int countAt = AddDW2(d, 0);
  ok &= countAt >= 0;
  char when[96];
  if (group_ == 100 || group_ == 103) {
    dw(kDtypeLP);
    dw(c);
    dw(static_cast<uint32_t>(m_));
    dw(t0_);
    dw(group_ == 100 ? 7 : 6);
    // The data go column by column: all ids, then all values point after point, then all statuses
    // in the same order. The receiver has to match them by position, so the loops must keep the
    // same point order.
    for (const Point& p : points) dw(p.id);
    for (const Point& p : points)
      for (int s = 0; s < m_; ++s) dbl(p.value[s]);
    for (const Point& p : points)
      for (int s = 0; s < m_; ++s) byte(p.status[s]);
    adj();
    FormatTime(when, "DTYPE_LP for %x %X", t0_);
  } else {
    const bool energy = group_ == 101;
    dw(energy ? kDtypeEnergy : kDtypeMettVal);
    dw(c);
    dw(1);
    dw(t0_);
    if (energy) dw(8);
    for (const Point& p : points) dw(p.id);
    byte(0);
    adj();
    for (const Point& p : points) dbl(p.sum);
    for (const Point& p : points) byte(p.sumStatus);
    adj();
    FormatTime(when, energy ? "DTYPE_ENERGY for %x %X : " : "DTYPE_METTVAL for %x %X : ", t0_);
  }
  ok &= RplDW2(d, static_cast<uint32_t>(countAt), 1) != 0;
  if (!ok) {
    DatFree(d, -1);
    throw TsError("GEN_DTYPE_STDDATA: the message does not fit its buffer");
  }
  Tell(when);
  const bool slots = group_ == 100 || group_ == 103;
  for (Point& p : points) {
    std::string text;
    char num[kPrintF];
    // This is the value*status syntax that Gather reads from 'force'. Groups 101 and 102 have one
    // pair, made from the sum.
    for (int s = 0; s < (slots ? m_ : 1); ++s) {
      const double v = slots ? p.value[s] : p.sum;
      const int st = slots ? p.status[s] : p.sumStatus;
      if (!text.empty()) text += ':';
      text += PrintF(num, sizeof num, v);
      text += '*' + std::to_string(st);
    }
    p.text = text;
    Say("id=%u: %s", p.id, text.c_str());
  }
  Tell("GEN_DTYPE_STDDATA dump:");
  std::string line;
  for (int i = 0; i < d->len; ++i) {
    char hex[4];
    std::snprintf(hex, sizeof hex, " %02X", d->buf()[i]);
    line += hex;
    // Sixteen bytes to a line; the second condition flushes a shorter last line.
    if (i % 16 == 15 || i + 1 == d->len) {
      Tell(line.c_str());
      line.clear();
    }
  }
  return d;
}

bool Upload::Send(_data* msg, Pending* pending) {
  // The completion word must be attached and set before the message is queued, because cbf_data
  // writes through this pointer.
  msg->arg = pending;
  pending->pending = 1;
  client_.qMsgOut.Add(msg);
  const uint32_t start = ts::TickCount();
  while (pending->pending) {
    client_.Process();
    // Completion is tested before the link state, so a message finished in the same pass in which
    // the link drops still counts by its own result.
    if (!pending->pending) break;
    if (client_.GetState() != kUpLinked || ts::TicksSince(start) >= kWaitMs) return false;
    ts::SleepMs(100);
  }
  // Refused or not written: not sent.
  return pending->result >= 0;
}

void Upload::Records(std::vector<Point>& points) {
  const uint32_t now = static_cast<uint32_t>(ts::Now());
  for (Point& p : points) {
    for (xmlNodePtr r = zelxml::Children(p.node); r;) {
      // The successor is taken first, since NodeDelete may remove r.
      xmlNodePtr next = r->next;
      if (r->type == XML_ELEMENT_NODE) {
        const char* t = zelxml::GetPropA(r, "t");
        const uint32_t when = t ? ScanDate(t) : 0;
        // A record without a readable date gives 0 and is kept.
        if (when && when + kKeepRecords < now) doc_->NodeDelete(r);
      }
      r = next;
    }
    // Old records are pruned above whatever the flags; new ones are written only if one of these
    // bits needs them.
    if (!(flags_ & (kSkipSent | kTries))) continue;
    xmlNodePtr m = doc_->CreateChildByKey(p.node, "m", "t", day_.c_str());
    // Definition skips a point only when this is 1, so a day that failed with -1 is sent again by
    // the next request.
    doc_->SetPropA(m, "c", p.result);
    if (flags_ & kTries) {
      char at[32];
      FormatTimeGMT(at, "%Y%m%dT%H:%M", now);
      xmlNodePtr t = doc_->CreateChildByKey(m, "try", "at", at);
      doc_->SetPropA(t, "c", p.result);
      doc_->SetPropA(t, "data", p.text.c_str());
    }
  }
}

int Upload::Definition(xmlNodePtr def) {
  const uint32_t obj = Obj(def);
  Say("Prepare data for obj=%u group_id=%d", obj, group_);
  if (group_ < 100 || group_ > 103) return 1;

  if (group_ == 102) {
    period_ = 0;
    m_ = 1;
  } else {
    period_ = group_ == 103 ? 1800 : 3600;
    // Indexes are counted in UTC, where the two passes of a repeated hour have different numbers;
    // a 25-hour day therefore gives 25 separate slots.
    utc_ = true;
    first_ = Second2IndGmt(t0_, static_cast<int>(period_));
    int last = Second2IndGmt(t1_, static_cast<int>(period_));
    // A 23-hour day (46 half-hours) is recounted by local clock unless kUtc23 is set. The index
    // then jumps over the skipped hour, whose slots remain with the empty status.
    if (!(flags_ & kUtc23) && (last - first_ == 23 || last - first_ == 46)) {
      utc_ = false;
      first_ = Second2Ind(t0_, static_cast<int>(period_));
      last = Second2Ind(t1_, static_cast<int>(period_));
    }
    m_ = std::min(last - first_, kMaxSlots);
  }

  std::vector<Point> points;
  for (xmlNodePtr n = zelxml::Children(def); n; n = n->next) {
    if (n->type != XML_ELEMENT_NODE || strcasecmp(zelxml::Name(n), "point") != 0) continue;
    int64_t id = 0, dbid = 0;
    if (!PointIds(n, &id, &dbid)) continue;
    // Too many points refuse the definition rather than being split over several messages.
    if (points.size() == kMaxPoints)
      TsThrow("UPPD definition for GROUPID=%d: more than %d points in one message", group_, kMaxPoints);
    Point p;
    p.node = n;
    p.id = static_cast<uint32_t>(id);
    p.dbid = static_cast<uint32_t>(dbid);
    points.push_back(std::move(p));
  }
  std::vector<Point> message;
  for (Point& p : points) {
    Say("id=%u dbid=%u", p.id, p.dbid);
    xmlNodePtr mRec = doc_->FindChildByKey(p.node, "m", "t", day_.c_str());
    if ((flags_ & kSkipSent) && mRec) {
      const char* c = zelxml::GetPropA(mRec, "c");
      if (c && std::strcmp(c, "1") == 0) {
        Say("%u: данные за %s уже передавались, игнорируем", p.id, day_.c_str());
        continue;
      }
    }
    // The record goes along because 'force' is read from it.
    Gather(&p, mRec);
    message.push_back(std::move(p));
  }

  // Connecting comes before Build, which takes client_.DataId() into the message. If it throws,
  // Records is not reached and this definition leaves no trace in the settings.
  Connect();
  Pending pending;
  _data* msg = Build(message, obj);
  int result = 1;
  if (!Send(msg, &pending)) {
    // The message stands or falls as a whole, so each of its points gets the failure, and Records
    // below still notes it.
    for (Point& p : message) p.result = -1;
    result = -1;
  }
  Records(message);
  if (result < 0) Tell("Error while sending");
  return result;
}

// Reads the numbers of every definition of the group and of its points
// before the first message is sent: one that is no number refuses the
// upload before anything is sent or recorded.
void Upload::Check() {
  for (xmlNodePtr def = zelxml::Children(uppds_); def; def = def->next) {
    if (def->type != XML_ELEMENT_NODE || strcasecmp(zelxml::Name(def), "uppd") != 0) continue;
    if (!ReportKeyIs(def, "group", group_)) continue;
    Obj(def);
    for (xmlNodePtr n = zelxml::Children(def); n; n = n->next) {
      if (n->type != XML_ELEMENT_NODE || strcasecmp(zelxml::Name(n), "point") != 0) continue;
      int64_t id = 0, dbid = 0;
      double k = 0;
      PointIds(n, &id, &dbid);
      ReportAttrNum(n, "koeff", &k);
    }
  }
}

int Upload::Run(KeyPar* keys) {
  const char* dateText = GetPar(keys, "DATE");
  group_ = static_cast<int>(XmlNumberAttr(nullptr, keys, "GROUPID", 100, INT_MIN, INT_MAX));
  const uint32_t now = static_cast<uint32_t>(ts::Now());
  // Without DATE the previous day is sent.
  const uint32_t date = dateText ? XmlRequestTime("DATE", dateText) : ReduceSecond(now, PERIOD_DAY, -1);
  t0_ = ReduceSecond(date, PERIOD_DAY, 0);
  // Group 102 needs only the reading at midnight, hence a window of one second; the other groups
  // run to the start of the next day.
  t1_ = group_ == 102 ? t0_ + 1 : ReduceSecond(t0_, PERIOD_DAY, 1);
  char day[16];
  FormatTime(day, "%Y%m%d", t0_);
  day_ = day;

  xmlNodePtr profile = doc_ ? FindSection(doc_->Root(), "profile") : nullptr;
  uppds_ = FindSection(profile, "uppds");
  srv_ = Attr(uppds_, "srv");
  if (!uppds_ || srv_.empty()) throw TsError("Server address (key 'srv') unknown!");
  int64_t v = 0;
  if (ReportAttrInt(uppds_, "prt", 1, 65535, &v)) port_ = static_cast<int>(v);
  proxy_ = Attr(uppds_, "proxy");
  usr_ = Attr(uppds_, "usr");
  psw_ = Attr(uppds_, "psw");
  if (ReportAttrInt(uppds_, "qcode", 0, 255, &v)) qcode_ = static_cast<int>(v);
  // The name 'flags' is tried first and 'flag' only if it is absent; both accept decimal or
  // hexadecimal.
  if (ReportAttrInt(uppds_, "flags", 0, UINT32_MAX, &v, XmlNumForm::DecHex) ||
      ReportAttrInt(uppds_, "flag", 0, UINT32_MAX, &v, XmlNumForm::DecHex))
    flags_ = static_cast<int>(v);
  if (!FindUppd(doc_, uppds_, group_)) TsThrow("UPPD definition for GROUPID=%d absent", group_);
  Check();

  int result = 1;
  for (xmlNodePtr def = zelxml::Children(uppds_); def; def = def->next) {
    if (def->type != XML_ELEMENT_NODE || strcasecmp(zelxml::Name(def), "uppd") != 0) continue;
    if (!ReportKeyIs(def, "group", group_)) continue;
    // A failed sending does not stop the remaining definitions but makes the final result -1. An
    // exception, in contrast, ends the loop.
    if (Definition(def) < 0) result = -1;
  }
  return result;
}

}  // namespace

int XmlUppdGen(zelxml* settings, const char* output, XmlCallback cb, KeyPar* keys, void* ctx) {
  int result = 1;
  {
    // The inner block destroys the uploader and its client before the settings are saved.
    Upload up(settings, cb, ctx);
    try {
      result = up.Run(keys);
    } catch (const std::exception& e) {
      result = -1;
      XmlJobFailure(cb, ctx, e.what());
    } catch (...) {
      result = -1;
      XmlJobFailure(cb, ctx, "catch(...) trap");
    }
  }
  // Saved after a failure as well: definitions sent before the error have already left their
  // records, and kSkipSent relies on them.
  if (settings) SaveSettings(settings);
  // The output is written empty.
  if (output && MemIs(output)) {
    MemReset(reinterpret_cast<mem*>(const_cast<char*>(output)));
  } else if (output && *output && std::strcmp(output, "/dev/null") != 0) {
    // Opening with "wb" creates the file or cuts it to zero length.
    if (FILE* f = std::fopen(output, "wb")) std::fclose(f);
  }
  return result;
}
