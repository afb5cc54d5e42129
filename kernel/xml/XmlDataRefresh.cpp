// ACTION 6: the main thread recomputes the stored values of the selected
// parameters over a range.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "db/Add2Trend.h"
#include "Clock.h"
#include "main/NewObj.h"
#include "xml/TesmoraXML.h"
#include "TsError.h"
#include "base/ZelXML.h"
#include "db/tesmoradb.h"
#include "xml/XmlReads.h"

namespace {

struct Param {
  uint32_t oid;
  std::string name;
};

// Run does the work in two stages: it first turns the request into a flat list of parameters
// through Params, then queues one refresh for each. Finish closes the database handle and writes
// the closing line. Failures leave Run as exceptions, so Log must work at whatever point Run
// stopped.
class Refresh {
 public:
  Refresh(zelxml* in, zelxml* out, XmlCallback cb, KeyPar* keys, void* ctx)
      : in_(in), out_(out), cb_(cb), keys_(keys), ctx_(ctx) {}

  void Run() {
    xmlNodePtr query = XmlOne(in_->Root(), "query");
    if (!query) throw TsError("section 'query' absent");
    // Params runs its queries on this handle, so it is opened before the device loop.
    cnf_.Open("TesmoraCNF");
    // No range given asks for 0 to 0.
    const char* fromText = TesmoraXmlAttr(query, keys_, "from");
    const char* toText = TesmoraXmlAttr(query, keys_, "to");
    const uint32_t from = fromText ? XmlRequestTime("from", fromText) : 0;
    const uint32_t to = toText ? XmlRequestTime("to", toText) : 0;
    xmlNodePtr data = out_->NodeCreate(out_->Root(), "data");
    out_->SetTimeProp(data, "from", from);
    out_->SetTimeProp(data, "to", to);
    // Params and Tell write to log_ directly, without the fallback in Log, so the node must exist
    // before either is called.
    log_ = out_->NodeCreate(data, "log");
    xmlNodePtr select = XmlOne(query, "select");
    if (!select) throw TsError("section 'select' absent");
    const bool all = XmlSwitch(query, keys_, "fallpar", false);
    // The whole request is read and checked before the first refresh.
    std::vector<Param> chosen;
    for (xmlNodePtr d = zelxml::Children(select); d; d = zelxml::Next(d)) {
      if (!XmlIs(d, "device")) continue;
      const std::vector<Param> params = Params(d, all);
      // An unknown device adds nothing and the loop goes on: with one unknown device and one
      // yielding three parameters, chosen ends with three entries. Duplicates in the request are
      // kept and refreshed again.
      chosen.insert(chosen.end(), params.begin(), params.end());
    }
    // A request whose devices and parameters the configuration lacks (each
    // warned of) refreshed nothing it asked for.
    if (chosen.empty()) throw TsError("nothing in the request matches a parameter: nothing was refreshed");
    for (const Param& p : chosen) {
      Tell("msg", "REFRESH variable '%s'", p.name.c_str());
      // A refusal ends the loop at once. Parameters queued before it stay queued, and each was
      // already reported through XmlJobChanged.
      if (!ODBC_Refresh(p.oid, from, to, 3))
        TsThrow("[oid=%u] '%s': the refresh request was not queued", p.oid, p.name.c_str());
      XmlJobChanged("REFRESH variable '" + p.name + "'");
    }
    out_->SetTimeProp(out_->Root(), "modified", ts::Now());
  }

  void Finish(int result) {
    cnf_.Close();
    out_->AddMessage(Log(), "msg", "Обновление завершено. Код %d", result);
  }

  xmlNodePtr Log() {
    // Covers a Run that threw before creating its log, for example when 'query' is absent, so the
    // closing message still has a node.
    if (!log_) log_ = out_->NodeCreate(out_->NodeCreate(out_->Root(), "data"), "log");
    return log_;
  }

 private:
  // The selected parameters of one request device.
  std::vector<Param> Params(xmlNodePtr d, bool all) {
    const std::string serial = XmlSerial(in_, d);
    // The result goes into the SQL without surrounding quotes, so it has to bring its own. The
    // messages use the plain serial.
    const std::string sn = SqlQuote(serial.c_str());
    std::vector<Param> out;
    cnf_.Execute("SELECT DevId,Name FROM TB_Devices WHERE SerialNumb=%s", sn.c_str());
    if (cnf_.Fetch() != 0) {
      out_->AddMessage(log_, "warn", "Устройство SerNumb='%s' отсутствует в БД", serial.c_str());
      return out;
    }
    // Copied out before the same handle runs the next query.
    const int devId = cnf_.GetInt(1);
    // With fallpar set, the device's own par elements are not looked at.
    if (all) {
      cnf_.Execute("SELECT ObjId,Name FROM TB_Objects WHERE DevId=%d AND Type<>0 ORDER BY MemInd", devId);
      while (cnf_.Fetch() == 0) out.push_back({static_cast<uint32_t>(cnf_.GetInt(1)), cnf_.GetString(2)});
      return out;
    }
    for (xmlNodePtr p = zelxml::Children(d); p; p = zelxml::Next(p)) {
      if (!XmlIs(p, "par")) continue;
      const char* memText = zelxml::GetPropA(p, "memind");
      // A par without memind refuses the whole request, while one that is malformed or unknown
      // only gets the warning below.
      if (!memText) throw TsError("select.device.par: property 'memind' absent");
      uint32_t memInd = 0;
      if (XmlMemInd(memText, &memInd)) {
        cnf_.Execute("SELECT ObjId,Name FROM TB_Objects WHERE DevId=%d AND Type<>0 AND MemInd=%u", devId, memInd);
        if (cnf_.Fetch() == 0) {
          out.push_back({static_cast<uint32_t>(cnf_.GetInt(1)), cnf_.GetString(2)});
          continue;
        }
      }
      Tell("warn", "Параметр SerNumb='%s' MemInd=%.31s отсутствует в БД", serial.c_str(), in_->FromUTF8(memText));
    }
    return out;
  }

  // A line for the log and the callback.
  __attribute__((format(printf, 3, 4))) void Tell(const char* kind, const char* fmt, ...) {
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    // Text beyond 1023 characters is cut off.
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    // Passed as an argument, so a percent sign in a parameter name is not taken as a format.
    out_->AddMessage(log_, kind, "%s", text);
    if (cb_) cb_(text, ctx_);
  }

  zelxml* in_;
  zelxml* out_;
  XmlCallback cb_;
  KeyPar* keys_;
  void* ctx_;
  tesmora cnf_;
  xmlNodePtr log_ = nullptr;
};

}  // namespace

int XmlDataRefresh(zelxml* in, zelxml* out, XmlCallback cb, KeyPar* keys, void* context) {
  Refresh job(in, out, cb, keys, context);
  return RunXmlJob(job, out, 1);
}
