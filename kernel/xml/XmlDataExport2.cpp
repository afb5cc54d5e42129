// ACTION 10: export of stored values in volumes, read from the block store
// through sessions that outlive the call.
#include "xml/XmlDataExport2.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <set>
#include <string>

#include "Clock.h"
#include "base/KernelInfo.h"
#include "base/TIMES.h"
#include "base/ZelXML.h"
#include "cache/CashQue.h"
#include "db/quvdb.h"
#include "db/tesmoradb.h"
#include "drivers/PendingValues.h"
#include "TsError.h"
#include "xml/XmlReads.h"

namespace {

// Seconds of one stored block.
constexpr uint32_t kBlock = 65536;

uint32_t Now() { return static_cast<uint32_t>(ts::Now()); }

// The process's sessions; closed when the library is unloaded.
struct RoadList {
  // Guards the links as well as the ids, `inUse` and `lastUse` of listed sessions. The reading
  // state of a session is touched without it, by the one call that has it marked in use.
  std::mutex lock;
  _road* head = nullptr;
  uint32_t lastId = 0;

  // Deletes each listed session whatever its `inUse` says, so no call may still be reading one at
  // unload.
  ~RoadList() {
    while (_road* r = head) {
      head = r->next;
      delete r;
    }
  }
};

// Built at the first call rather than at load, so it does not depend on the order in which other
// statics are initialised.
RoadList& List() {
  static RoadList list;
  return list;
}

std::string Cash(uint32_t off) {
  const char* s = StrCash(static_cast<int>(off));
  return s ? s : "";
}

std::string Local(const char* fmt, uint32_t t) {
  char buf[128];
  FormatTime(buf, fmt, t);
  return buf;
}

void Tell(XmlCallback cb, void* context, const char* text) { Event(cb, nullptr, text, context); }

}  // namespace

// Constructor and destructor are defined here because the header only declares `quvdb`, and
// destroying a `unique_ptr` to it needs the full type.
_road::_road() = default;
_road::~_road() = default;

namespace roadlist {

// The id is taken from the counter under the lock, so two calls that create sessions at once get
// different ids although neither session is listed yet.
std::unique_ptr<_road> Create() {
  auto r = std::make_unique<_road>();
  r->created = Now();
  RoadList& l = List();
  std::lock_guard<std::mutex> g(l.lock);
  // An id no listed session carries.
  for (;;) {
    const uint32_t id = ++l.lastId;
    // Zero is never handed out: when `lastId` is 4294967295 the increment wraps to 0, which counts
    // as used, and the loop goes on to 1.
    bool used = id == 0;
    for (_road* p = l.head; p && !used; p = p->next) used = p->id == id;
    if (!used) {
      r->id = id;
      break;
    }
  }
  return r;
}

// From here the list owns the session and the caller holds a plain pointer. `inUse` is set before
// the session becomes reachable, so CheckActivity cannot delete it until Release.
_road* Add(std::unique_ptr<_road> r) {
  RoadList& l = List();
  std::lock_guard<std::mutex> g(l.lock);
  _road* p = r.release();
  p->lastUse = Now();
  p->inUse = 1;
  p->next = l.head;
  l.head = p;
  return p;
}

// Searching and marking happen under one lock, so two calls can't both obtain the same session.
// The creation time must match too, which keeps a reused id from opening a different session.
_road* Find(const char* sesid) {
  unsigned id = 0, created = 0;
  char tail = 0;
  // `%c` catches trailing text: "7:1700000000" converts two items and passes, "7:1700000000x"
  // converts three and "7" only one, and both are refused.
  if (!sesid || std::sscanf(sesid, "%u:%u%c", &id, &created, &tail) != 2) return nullptr;
  RoadList& l = List();
  std::lock_guard<std::mutex> g(l.lock);
  for (_road* p = l.head; p; p = p->next)
    if (p->id == id && p->created == created) {
      // The throw leaves the caller without a pointer, so its cleanup does not release a session
      // that belongs to the other call.
      if (p->inUse) TsThrow("sesid %u:%u is being read by another call", id, created);
      p->inUse = 1;
      p->lastUse = Now();
      return p;
    }
  return nullptr;
}

void Release(_road* r) {
  RoadList& l = List();
  std::lock_guard<std::mutex> g(l.lock);
  r->lastUse = Now();
  r->inUse = 0;
  // `out` and `log` point into the answer of the call that is ending; a kept pointer would outlive
  // that document.
  r->out = nullptr;
  r->log = nullptr;
}

void Prepare(_road* r, uint32_t from, uint32_t to) {
  r->from = from;
  r->to = to;
  r->line = -1;
  r->cursor = to + 1;
  r->lastTime = to;
  r->loaded = false;
  r->block.clear();
  r->index = 0;
  if (!r->store) r->store = std::make_unique<quvdb>();
  r->store->SetDB(r->db ? r->db->Block() : nullptr);
}

void Reset(_road* r) {
  // Swapping with an empty vector gives the memory back, where `clear()` would keep the capacity
  // for as long as the session lives.
  for (_roadline& l : r->lines) std::vector<xmlv::trend>().swap(l.values);
}

// Each pass does one of three things: hands out a value of the loaded block, moves to the next
// line that has data, or loads the next block. The place is kept in `line`, `cursor` and `index`,
// so a volume can stop in the middle of a block and the next call goes on with the value after it.
_roadline* Fetch(_road* r, XmlCallback cb, void* context) {
  for (;;) {
    if (r->loaded) {
      if (r->index < r->block.size()) {
        _roadline& l = r->lines[static_cast<size_t>(r->line)];
        try {
          // Requested capacity grows 0, 10, 30, 70 and so on. `index` moves only after the room is
          // there, so a failed reservation skips no value.
          if (l.values.size() == l.values.capacity()) l.values.reserve(l.values.capacity() * 2 + 10);
          l.values.push_back(r->block[r->index++]);
        } catch (const std::bad_alloc&) {
          throw TsError("Ошибка выделения памяти");
        }
        return &l;
      }
      r->loaded = false;
    }
    char text[256];
    if (r->line >= 0 && static_cast<size_t>(r->line) >= r->lines.size()) return nullptr;
    if (r->line < 0 || r->cursor > r->lastTime) {
      // The next line with values in the range.
      if (static_cast<size_t>(++r->line) >= r->lines.size()) {
        // Holds `line` at the end, so further calls return NULL from the check above without
        // counting on.
        r->line = static_cast<int>(r->lines.size());
        return nullptr;
      }
      const uint32_t oid = r->lines[static_cast<size_t>(r->line)].oid;
      // At least 1, also when `from` equals `to`.
      const uint32_t window = std::max<uint32_t>(r->to - r->from, 1);
      uint32_t before = 0, at = 0, after = 0, first = 0;
      r->store->GetNearest2(oid, r->to, &before, nullptr, nullptr, nullptr, &at, nullptr, window);
      // A value exactly at the bound wins over its neighbour; 0 stands for none found. `at` is
      // cleared afterwards because the second search reuses it.
      const uint32_t last = at ? at : before;
      at = 0;
      r->store->GetNearest2(oid, r->from, nullptr, nullptr, &after, nullptr, &at, nullptr, window);
      first = at ? at : after;
      // Neighbours may lie outside the range. With `from` 100000, `to` 200000 and values only at
      // 50000 and 250000, `first` would be 250000 and `last` 50000, which counts as no data.
      if (!first || !last || first > last || first < r->from || last > r->to) {
        std::snprintf(text, sizeof text, "ObjId=%u: Данных нет", oid);
        Tell(cb, context, text);
        // Puts the cursor past `lastTime`, so the next pass moves on to the following line.
        r->cursor = 0xFFFFFFFF;
        r->lastTime = 0;
        continue;
      }
      // Reading starts at a block boundary: a first value at 200000 gives 200000 - 3392 = 196608,
      // which is 3 * 65536.
      r->cursor = first - first % kBlock;
      r->lastTime = last;
      std::snprintf(text, sizeof text, "ObjId=%u: Данные [%s;%s]", oid, Local("%d/%m/%Y", first).c_str(),
                    Local("%d/%m/%Y", last).c_str());
      Tell(cb, context, text);
      continue;
    }
    const uint32_t oid = r->lines[static_cast<size_t>(r->line)].oid;
    const uint32_t at = r->cursor;
    // The cursor advances before the load, so a block that is missing or unreadable is passed over
    // instead of being tried again. At 4294901760 the sum wraps to 0 and the cursor stays at the
    // maximum instead.
    r->cursor = at + kBlock > at ? at + kBlock : 0xFFFFFFFF;
    if (r->store->LoadBlock(oid, at, 0)) {
      r->store->Move2MTrend();
      r->block.clear();
      // Only the values of the session's range: the first and the last block
      // reach beyond it.
      for (const QuvRec& v : r->store->Records())
        if (v.time >= r->from && v.time <= r->lastTime) r->block.push_back(xmlv::trend{v.value, v.time, v.flags});
      r->index = 0;
      r->loaded = true;
    } else if (r->store->ReadError()) {
      // A read error is reported and reading goes on with the next block; a block that is absent
      // without an error is passed over silently.
      std::snprintf(text, sizeof text, "ObjId=%u: Ошибка чтения блока %s", oid, Local("%c", at).c_str());
      if (r->out && r->log) r->out->AddMessage(r->log, "err", "%s", text);
      Tell(cb, context, text);
    }
    // Ends the line even when `lastTime` is the maximum, which the cursor could never exceed. It
    // must come after the filter above, which still needs the real `lastTime`.
    if (at + kBlock <= at) r->lastTime = 0;  // the last block of time
  }
}

// Sessions are unlinked under the lock but deleted after it is released, so closing their
// databases holds up no other call. One idle for exactly 120 seconds stays, at 121 it goes.
void CheckActivity() {
  std::vector<_road*> dead;
  {
    RoadList& l = List();
    std::lock_guard<std::mutex> g(l.lock);
    const uint32_t now = Now();
    for (_road** link = &l.head; *link;) {
      _road* r = *link;
      // After an unlink `link` stays where it is, because it already points at the following
      // session.
      if (!r->inUse && now - r->lastUse > kRoadIdle) {
        *link = r->next;
        dead.push_back(r);
      } else {
        link = &r->next;
      }
    }
  }
  for (_road* r : dead) delete r;
}

size_t Count() {
  RoadList& l = List();
  std::lock_guard<std::mutex> g(l.lock);
  size_t n = 0;
  for (_road* p = l.head; p; p = p->next) ++n;
  return n;
}

}  // namespace roadlist

namespace {

// The request's devices: serial number -> memory indexes of its `par`.
using Wanted = std::map<std::string, std::set<uint32_t>>;

// `unread`: "serial\tmemind" of each `par` whose memind is no memory index.
Wanted Requested(zelxml* in, xmlNodePtr select, std::vector<std::pair<std::string, std::string>>* unread) {
  Wanted w;
  for (xmlNodePtr d = zelxml::Children(select); d; d = zelxml::Next(d)) {
    if (!XmlIs(d, "device")) continue;
    const std::string serial = XmlSerial(in, d);
    // Makes an entry even for a device without any `par`; Selected and the warnings in Open rely
    // on the serial being there.
    std::set<uint32_t>& pars = w[serial];
    for (xmlNodePtr p = zelxml::Children(d); p; p = zelxml::Next(p)) {
      if (!XmlIs(p, "par")) continue;
      uint32_t memInd = 0;
      const char* text = zelxml::GetPropA(p, "memind");
      if (XmlMemInd(text, &memInd)) pars.insert(memInd);
      else unread->emplace_back(serial, text ? in->FromUTF8(text) : "");
    }
  }
  return w;
}

bool Plain(uint32_t calc) { return calc == 0 || calc == 5; }

// Whether the parameter belongs to a new session.
bool Selected(const cashcnf* e, const Wanted& w, unsigned fallpar) {
  const std::string serial = Cash(e->oSerial);
  if (!(fallpar & 0x01)) {
    auto it = w.find(serial);
    return it != w.end() && it->second.count(e->MemInd) != 0;
  }
  if ((fallpar & 0x02) && w.find(serial) == w.end()) return false;
  if (!(fallpar & (e->Period ? 0x04 : 0x08))) return false;
  return (fallpar & (Plain(e->Calc) ? 0x10 : 0x20)) != 0;
}

// The short name of a device type from the built-in strings, or its number.
std::string TypeName(uint32_t type) {
  // The table ends at the entry whose `Part` is 0.
  for (const tbstrings* s = TBStrings; s->Part; ++s)
    if (s->Part == 2 && s->TextId == static_cast<int32_t>(type) && s->SName && *s->SName) return s->SName;
  return std::to_string(type);
}

// One call's work. Run finds or opens the session, fetches values into its lines and then writes
// them to the answer; the list keeps owning the session.
class Export2 {
 public:
  Export2(zelxml* in, zelxml* out, XmlCallback cb, KeyPar* keys, void* ctx)
      : in_(in), out_(out), cb_(cb), keys_(keys), ctx_(ctx) {}
  // Runs on return and after an error alike, so a session is not left marked in use; `road_` is
  // still null when none was obtained.
  ~Export2() {
    if (road_) roadlist::Release(road_);
  }

  int Run() {
    data_ = out_->NodeCreate(out_->Root(), "data");
    log_ = out_->NodeCreate(data_, "log");
    xmlNodePtr query = XmlOne(in_->Root(), "query");
    if (!query) throw TsError("section 'query' absent");
    const char* fromText = TesmoraXmlAttr(query, keys_, "from");
    const char* toText = TesmoraXmlAttr(query, keys_, "to");
    const uint32_t from = XmlRequestTime("from", fromText ? fromText : "MONTH0");
    const uint32_t to = XmlRequestTime("to", toText ? toText : "CURRENT");
    if (to < from) throw TsError("Неверный диапазон: from > to");
    // Every number is read before a session is made or continued.
    const auto fallpar =
        static_cast<unsigned>(XmlNumberAttr(query, keys_, "fallpar", 0, 0, UINT32_MAX, XmlNumForm::DecHex));
    const bool info = XmlSwitch(query, keys_, "finfo", true);
    // -1 marks an absent `limit`, which leaves a continued session with the one it had; an
    // explicit 0 removes it.
    const int64_t limit = XmlNumberAttr(query, keys_, "limit", -1, 0, UINT32_MAX);
    const char* sesid = TesmoraXmlAttr(in_->Root(), keys_, "sesid");
    // A continued session keeps its lines and reading range; `select` is not read again.
    if (!sesid) Open(query, fallpar, from, to);
    else {
      road_ = roadlist::Find(sesid);
      if (!road_) throw TsError("unknown sesid");
      Tell(cb_, ctx_, "detect sesid, try it..");
    }
    if (limit >= 0) road_->limit = static_cast<uint32_t>(limit);
    // Frees values left by a call that threw before its own last Reset, which would otherwise
    // appear in this answer.
    roadlist::Reset(road_);
    road_->out = out_;
    road_->log = log_;

    uint32_t n = 0, lo = 0, hi = 0;
    bool more = false;
    for (;;) {
      // Tested before Fetch, so no value is taken and then lost. With `limit` 3 and exactly three
      // values left, this volume still says `flast` 0 and the next one comes empty with 1.
      if (road_->limit && n >= road_->limit) {
        more = true;
        break;
      }
      _roadline* l = roadlist::Fetch(road_, cb_, ctx_);
      if (!l) break;
      const uint32_t t = l->values.back().time;
      // Times start again with each parameter, so the span needs a real minimum and maximum, not
      // the first and last value fetched.
      if (n == 0 || t < lo) lo = t;
      if (n == 0 || t > hi) hi = t;
      ++n;
    }
    char id[32];
    std::snprintf(id, sizeof id, "%u:%u", road_->id, road_->created);
    if (more) {
      Tell(cb_, ctx_, "stop DB reading by 'limit'");
      out_->SetPropA(out_->Root(), "sesid", id);
      out_->SetPropA(data_, "flast", "0");
    } else {
      out_->SetPropA(data_, "flast", "1");
      if (road_->db) {
        // The store is unbound before the database it reads from goes away. The session stays
        // listed, and continuing it again finds no `db` and no further line.
        road_->store->SetDB(nullptr);
        road_->db->Close();
        road_->db.reset();
      }
    }
    out_->SetTimeProp(data_, "from", from);
    // Claims no more than is certain to be posted: `from` 1000, `to` 5000 and `promised` 4200 give
    // 4200, while `promised` 800 gives 1000, never less than `from`.
    out_->SetTimeProp(data_, "to", std::max(from, std::min(to, road_->promised)));
    char text[512];
    const std::string first = n ? Local("%c", lo) : "(none)", last = n ? Local("%c", hi) : "(none)";
    std::snprintf(text, sizeof text, "Экспортировано %u элементов в [%s; %s]", n, first.c_str(), last.c_str());
    out_->AddMessage(log_, "inf", "%s", text);
    Tell(cb_, ctx_, text);
    Answer(info, (fallpar & 0x40) != 0);
    // The values live in the answer now; the session keeps only its place.
    roadlist::Reset(road_);
    out_->AddMessage(log_, "inf", "Экспорт данных %s", more ? "продолжен в следующий том" : "завершен");
    return 1;
  }

  // Creates the log on demand, since the error path needs one even when Run threw before making
  // it.
  xmlNodePtr Log() {
    if (!log_) log_ = out_->NodeCreate(out_->NodeCreate(out_->Root(), "data"), "log");
    return log_;
  }

 private:
  // The session stays in a local `unique_ptr` until its database is open, so an error before Add
  // frees it and leaves nothing in the list.
  void Open(xmlNodePtr query, unsigned fallpar, uint32_t from, uint32_t to) {
    xmlNodePtr select = XmlOne(query, "select");
    if (!select) throw TsError("section 'select' absent");
    std::vector<std::pair<std::string, std::string>> unread;
    const Wanted wanted = Requested(in_, select, &unread);
    std::unique_ptr<_road> r = roadlist::Create();
    CurCashQueInit();
    std::set<std::string> devices;
    std::set<std::pair<std::string, uint32_t>> pars;
    {
      // Ids and strings are copied out under the cache lock; no cache entry is used after it ends.
      CASH_LOCK(lock);
      CashForEach(kKindDevice, [&](cashcnf* d) { devices.insert(Cash(d->dev.oSerial)); });
      CashForEach(kKindParam, [&](cashcnf* e) {
        pars.emplace(Cash(e->oSerial), e->MemInd);
        if (Selected(e, wanted, fallpar)) r->lines.push_back(_roadline{e->oid & kIdMask, e->MemInd, {}});
      });
    }
    // Each part of the request that names nothing the installation knows is
    // warned about; a request that names nothing known makes no session.
    bool known = false;
    for (const auto& [serial, memInds] : wanted) {
      known = known || devices.count(serial) != 0;
      if (!devices.count(serial)) {
        out_->AddMessage(log_, "warn", "Устройство SerNumb='%s' отсутствует в БД", serial.c_str());
        continue;
      }
      // With bit 0x01 the listed `par` do not choose anything, so missing ones are not worth a
      // warning.
      if (fallpar & 0x01) continue;
      for (uint32_t m : memInds)
        if (!pars.count({serial, m}))
          out_->AddMessage(log_, "warn", "Параметр SerNumb='%s' MemInd=%u отсутствует в БД", serial.c_str(), m);
    }
    if (!(fallpar & 0x01))
      for (const auto& [serial, text] : unread)
        out_->AddMessage(log_, "warn", "Параметр SerNumb='%s' MemInd=%.31s отсутствует в БД", serial.c_str(),
                         text.c_str());
    // A known device is enough: the session is then made without lines and its volume ends at
    // once.
    if (r->lines.empty() && !known) throw TsError("nothing in the request matches a parameter: no session was made");
    r->db = std::make_unique<tesmora>();
    r->db->Open("Tesmora");
    const size_t lines = r->lines.size();
    road_ = roadlist::Add(std::move(r));
    char text[128];
    std::snprintf(text, sizeof text, "Чтение для %zu параметров", lines);
    out_->AddMessage(log_, "inf", "%s", text);
    Tell(cb_, ctx_, text);
    // Before the first read: what a session posts later is stamped at or after it.
    road_->promised = PendingTo(from, to);
    roadlist::Prepare(road_, from, to);
  }

  // Copies of the cache strings, so the answer is written without holding the cache lock.
  struct Entry {
    std::string serial, devName, name, formula, unit;
    uint32_t devType = 0, period = 0, calc = 0, parent = 0;
  };

  // False when the parameter or its device has left the cache since the session was made; Answer
  // then leaves that line out.
  bool Describe(uint32_t oid, Entry* d) {
    CASH_LOCK(lock);
    cashcnf* e = CurCashGet(kKindParam, oid, 0);
    if (!e) return false;
    cashcnf* dev = CurCashGet(kKindDevice, e->DevId, 0);
    if (!dev) return false;
    d->serial = Cash(dev->dev.oSerial);
    d->devName = Cash(dev->oName);
    d->devType = dev->dev.Type;
    d->name = Cash(e->oName);
    d->formula = Cash(e->oFormula);
    d->unit = Cash(e->oUnit);
    d->period = e->Period;
    d->calc = e->Calc;
    d->parent = e->Parent;
    return true;
  }

  std::string Group(uint32_t parent) {
    // Opened at the first group asked for and kept for the rest of the call, so an answer without
    // `finfo` never connects.
    if (!cnf_) {
      cnf_ = std::make_unique<tesmora>();
      cnf_->Open("TesmoraCNF");
    }
    cnf_->Execute("SELECT Name FROM TB_Objects WHERE ObjId=%u", parent);
    return cnf_->Fetch() == 0 ? cnf_->GetString(1) : "";
  }

  void Answer(bool info, bool simple) {
    xmlNodePtr select = out_->NodeCreate(data_, "select");
    for (_roadline& l : road_->lines) {
      Entry d;
      if (!Describe(l.oid, &d)) continue;
      // With `finfo` a parameter without values is still described; without it, it is left out.
      if (l.values.empty() && !info) continue;
      xmlNodePtr dev = out_->CreateChildByKey(select, "device", "serialnumb", d.serial.c_str());
      out_->SetPropA(dev, "name", d.devName.c_str());
      if (info) out_->SetPropA(dev, "type", TypeName(d.devType).c_str());
      xmlNodePtr par = out_->CreateChildByKey(dev, "par", "memind", std::to_string(l.memInd).c_str());
      out_->SetPropA(par, "period", d.period);
      if (info) {
        out_->SetPropA(par, "objid", l.oid);
        out_->SetPropA(par, "name", d.name.c_str());
        if (d.calc) {
          out_->SetPropA(par, "calc", d.calc);
          out_->SetPropA(par, "formula", d.formula.c_str());
        }
        if (!d.unit.empty()) out_->SetPropA(par, "unit", d.unit.c_str());
        out_->SetPropA(par, "group", Group(d.parent).c_str());
      }
      if (l.values.empty()) continue;
      const uint32_t n = static_cast<uint32_t>(l.values.size());
      // The simple form goes first and applies whatever the period is.
      if (simple) PrintSimple(out_, par, l.values.data(), n);
      else if (d.period == 0) PrintNonPeriodicalV(out_, par, l.values.data(), n);
      else PrintPeriodicalV(out_, par, d.period, l.values.data(), n);
    }
  }

  zelxml* in_;
  zelxml* out_;
  XmlCallback cb_;
  KeyPar* keys_;
  void* ctx_;
  _road* road_ = nullptr;
  xmlNodePtr data_ = nullptr;
  xmlNodePtr log_ = nullptr;
  std::unique_ptr<tesmora> cnf_;
};

}  // namespace

int XmlDataExport2(zelxml* in, zelxml* out, XmlCallback cb, KeyPar* keys, void* context) {
  // Declared outside the `try` so that its log is still reachable after an error; the session is
  // released only when this function returns.
  Export2 job(in, out, cb, keys, context);
  std::string error;
  try {
    return job.Run();
  } catch (const std::exception& e) {
    error = e.what();
  } catch (...) {
    error = "UNKNOWN EXEPTION";
  }
  out->AddMessage(job.Log(), "err", "%s", error.c_str());
  XmlJobFailure(cb, context, error.c_str());
  return -1;
}
