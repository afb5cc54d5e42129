// ACTION 7: the main thread deletes the stored values of the selected
// parameters over a range.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "db/Add2Trend.h"
#include "cache/CashQue.h"
#include "Clock.h"
#include "xml/TesmoraXML.h"
#include "TsError.h"
#include "base/ZelXML.h"
#include "xml/XmlReads.h"

namespace {

// The oid is stored with kIdMask already applied, and the name is a copy, so an entry stays usable
// after the cache lock is released.
struct Param {
  uint32_t oid;
  std::string name;
};

// Both callers hold the cache lock here; a missing string becomes "" because std::string cannot be
// built from null.
std::string Name(const cashcnf* e) {
  const char* n = StrCash(static_cast<int>(e->oName));
  return n ? n : "";
}

// Every live parameter of the device with that serial number.
std::vector<Param> DeviceParams(const std::string& serial) {
  std::vector<Param> out;
  CASH_LOCK(lock);
  const uint32_t head = CashSentinel(kKindParam);
  uint32_t off = CashEntryAt(head)->oNext;
  // The list is circular, so reaching the sentinel ends the walk. The step count bounds it if the
  // links never lead back: with nCash = 3, steps runs 0 to 3 and at most four entries are visited.
  for (uint32_t steps = 0; off != head && steps <= CashQue->nCash; ++steps) {
    cashcnf* e = CashEntryAt(off);
    if (!e || (e->oid & kIdMask) == 0) break;
    // Advance before the deleted check, otherwise `continue` would revisit the same entry until
    // the steps ran out.
    off = e->oNext;
    if (e->flags & kCashDeleted) continue;
    const char* sn = StrCash(static_cast<int>(e->oSerial));
    if (serial == (sn ? sn : "")) out.push_back({e->oid & kIdMask, Name(e)});
  }
  return out;
}

// Run works in two phases: it collects the selected parameters into a list, then posts one delete
// request per entry. An exception while collecting therefore leaves nothing posted.
class Delete {
 public:
  Delete(zelxml* in, zelxml* out, XmlCallback cb, KeyPar* keys, void* ctx)
      : in_(in), out_(out), cb_(cb), keys_(keys), ctx_(ctx) {}

  void Run() {
    xmlNodePtr query = XmlOne(in_->Root(), "query");
    if (!query) throw TsError("section 'query' absent");
    const char* fromText = TesmoraXmlAttr(query, keys_, "from");
    const char* toText = TesmoraXmlAttr(query, keys_, "to");
    from_ = XmlRequestTime("from", fromText ? fromText : "MONTH0");
    to_ = XmlRequestTime("to", toText ? toText : "CURRENT");
    xmlNodePtr data = out_->NodeCreate(out_->Root(), "data");
    // The range goes into the answer before it is checked, so a rejected request still shows the
    // times its texts resolved to.
    out_->SetTimeProp(data, "from", from_);
    out_->SetTimeProp(data, "to", to_);
    // Device, Warn and Post use log_ directly, so it must exist before any of them runs.
    log_ = out_->NodeCreate(data, "log");
    // Equal bounds pass: from = to = 100 is accepted, from = 101 with to = 100 is not.
    if (to_ < from_) throw TsError("Неверный диапазон: from > to");
    out_->NodeCreate(data, "select");
    xmlNodePtr select = XmlOne(query, "select");
    if (!select) throw TsError("section 'select' absent");
    // Read from `query`, so one setting applies to every device of the request.
    const bool all = XmlSwitch(query, keys_, "fallpar", false);
    CurCashQueInit();
    // The whole request is read and checked before the first deletion.
    std::vector<Param> chosen;
    for (xmlNodePtr d = zelxml::Children(select); d; d = zelxml::Next(d))
      if (XmlIs(d, "device")) Device(d, all, &chosen);
    if (chosen.empty()) throw TsError("nothing in the request matches a parameter: nothing was deleted");
    // A throw from Post ends the loop; requests already posted for earlier entries are not taken
    // back.
    for (const Param& p : chosen) Post(p);
    out_->SetTimeProp(out_->Root(), "modified", ts::Now());
  }

  void Finish(int result) { out_->AddMessage(Log(), "msg", "Импорт завершен. Код %d", result); }

  // Run can throw before it creates the log, for example when `query` is absent; the nodes are
  // then made here so the closing message has a place.
  xmlNodePtr Log() {
    if (!log_) log_ = out_->NodeCreate(out_->NodeCreate(out_->Root(), "data"), "log");
    return log_;
  }

 private:
  // The parameters one request device selects, added to `chosen`; what
  // matches nothing is said.
  void Device(xmlNodePtr d, bool all, std::vector<Param>* chosen) {
    const std::string serial = XmlSerial(in_, d);
    if (all) {
      const std::vector<Param> params = DeviceParams(serial);
      if (params.empty()) Warn("device SerNumb='%s': no parameter of it is known: nothing to delete", serial.c_str());
      chosen->insert(chosen->end(), params.begin(), params.end());
      return;
    }
    // Set by any `par` element, even one that matches nothing, so the final warning appears only
    // for a device that lists none.
    bool listed = false;
    for (xmlNodePtr p = zelxml::Children(d); p; p = zelxml::Next(p)) {
      if (!XmlIs(p, "par")) continue;
      listed = true;
      const char* memText = zelxml::GetPropA(p, "memind");
      if (!memText) throw TsError("select.device.par: property 'memind' absent");
      uint32_t memInd = 0;
      // An oid of 0 means not found, whether the text was no valid index or the cache had no
      // match.
      Param found{0, ""};
      if (XmlMemInd(memText, &memInd)) {
        // The lock covers only the look-up and the copy; it is released before Warn runs the
        // callback.
        CASH_LOCK(lock);
        if (cashcnf* e = FindByMemInd(memInd, serial.c_str())) found = {e->oid & kIdMask, Name(e)};
      }
      if (found.oid) chosen->push_back(found);
      else Warn("Параметр %s.%.31s отсутствует", serial.c_str(), in_->FromUTF8(memText));
    }
    if (!listed) Warn("device SerNumb='%s': no 'par' listed and fallpar not set: nothing to delete", serial.c_str());
  }

  // A line that matched nothing: to the callback and as a warning of the answer.
  __attribute__((format(printf, 2, 3))) void Warn(const char* fmt, ...) {
    // Longer text is cut to 1023 characters plus the terminator.
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    // Passed as an argument, since the text holds request data and a '%' in it must not be read as
    // a format.
    out_->AddMessage(log_, "warn", "%s", text);
    if (cb_) cb_(text, ctx_);
  }

  // Posted outside the cache lock: a full ring waits for the main thread.
  void Post(const Param& p) {
    if (!ODBC_Delete(p.oid, from_, to_)) TsThrow("[oid=%u] '%s': the delete request was not queued", p.oid, p.name.c_str());
    char text[512];
    std::snprintf(text, sizeof text, "Выдана команда для [oid=%u] '%s'", p.oid, p.name.c_str());
    XmlJobChanged(text);
    out_->AddMessage(log_, "msg", "%s", text);
    if (cb_) cb_(text, ctx_);
  }

  zelxml* in_;
  zelxml* out_;
  XmlCallback cb_;
  KeyPar* keys_;
  void* ctx_;
  uint32_t from_ = 0, to_ = 0;
  xmlNodePtr log_ = nullptr;
};

}  // namespace

int XmlDataDelete(zelxml* in, zelxml* out, XmlCallback cb, KeyPar* keys, void* context) {
  Delete job(in, out, cb, keys, context);
  return RunXmlJob(job, out, 1);
}
