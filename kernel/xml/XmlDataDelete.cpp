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

namespace {

struct Param {
  uint32_t oid;
  std::string name;
};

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
  for (uint32_t steps = 0; off != head && steps <= CashQue->nCash; ++steps) {
    cashcnf* e = CashEntryAt(off);
    if (!e || (e->oid & kIdMask) == 0) break;
    off = e->oNext;
    if (e->flags & kCashDeleted) continue;
    const char* sn = StrCash(static_cast<int>(e->oSerial));
    if (serial == (sn ? sn : "")) out.push_back({e->oid & kIdMask, Name(e)});
  }
  return out;
}

class Delete {
 public:
  Delete(zelxml* in, zelxml* out, XmlCallback cb, KeyPar* keys, void* ctx)
      : in_(in), out_(out), cb_(cb), keys_(keys), ctx_(ctx) {}

  void Run() {
    xmlNodePtr query = zelxml::FindChild(in_->Root(), "query");
    if (!query) throw TsError("section 'query' absent");
    const char* fromText = TesmoraXmlAttr(query, keys_, "from");
    const char* toText = TesmoraXmlAttr(query, keys_, "to");
    from_ = XmlRequestTime("from", fromText ? fromText : "MONTH0");
    to_ = XmlRequestTime("to", toText ? toText : "CURRENT");
    xmlNodePtr data = out_->NodeCreate(out_->Root(), "data");
    out_->SetTimeProp(data, "from", from_);
    out_->SetTimeProp(data, "to", to_);
    log_ = out_->NodeCreate(data, "log");
    if (to_ < from_) throw TsError("Неверный диапазон: from > to");
    out_->NodeCreate(data, "select");
    xmlNodePtr select = zelxml::FindChild(query, "select");
    if (!select) throw TsError("section 'select' absent");
    const bool all = XmlSwitch(query, keys_, "fallpar", false);
    CurCashQueInit();
    for (xmlNodePtr d = zelxml::Children(select); d; d = zelxml::Next(d))
      if (XmlIs(d, "device")) Device(d, all);
    out_->SetTimeProp(out_->Root(), "modified", ts::Now());
  }

  void Finish(int result) { out_->AddMessage(Log(), "msg", "Импорт завершен. Код %d", result); }

  xmlNodePtr Log() {
    if (!log_) log_ = out_->NodeCreate(out_->NodeCreate(out_->Root(), "data"), "log");
    return log_;
  }

 private:
  void Device(xmlNodePtr d, bool all) {
    const std::string serial = XmlSerial(in_, d);
    if (all) {
      for (const Param& p : DeviceParams(serial)) Post(p);
      return;
    }
    for (xmlNodePtr p = zelxml::Children(d); p; p = zelxml::Next(p)) {
      if (!XmlIs(p, "par")) continue;
      const char* memText = zelxml::GetPropA(p, "memind");
      if (!memText) throw TsError("select.device.par: property 'memind' absent");
      uint32_t memInd = 0;
      Param found{0, ""};
      if (XmlMemInd(memText, &memInd)) {
        CASH_LOCK(lock);
        if (cashcnf* e = FindByMemInd(memInd, serial.c_str())) found = {e->oid & kIdMask, Name(e)};
      }
      // Posted outside the cache lock: a full ring waits for the main thread.
      if (found.oid) {
        Post(found);
      } else if (cb_) {
        char text[512];
        std::snprintf(text, sizeof text, "Параметр %s.%.31s отсутствует", serial.c_str(), in_->FromUTF8(memText));
        cb_(text, ctx_);
      }
    }
  }

  void Post(const Param& p) {
    if (!ODBC_Delete(p.oid, from_, to_)) TsThrow("[oid=%u] '%s': the delete request was not queued", p.oid, p.name.c_str());
    char text[512];
    std::snprintf(text, sizeof text, "Выдана команда для [oid=%u] '%s'", p.oid, p.name.c_str());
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
